// The page-file store against real files under the stand-in root, with the spool output's
// direct path writing the job file the spooler stand-in keeps.
#include "driver/ddi/page_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver/ddi/spool_output.h"
#include "driver/settings/work_folders.h"
#include "platform/win_file.h"
#include "platform/wide_string.h"
#include "platform/win_path.h"
#include "tests/driver/ddi/spool_fixture.h"
#include "tests/support/spawn_self.h"

namespace {

class PageFiles : public PrinterJobFixture {
 protected:
  void SetUp() override {
    PrinterJobFixture::SetUp();
    driver_path_ = u"C:\\drivers\\x64\\3\\zorkw64.dll";
    info_.pDriverPath = driver_path_.data();
    pdev_.pd_DriverInfo = &info_;
    pdev_.pd_Printer = printer_;
    pdev_.pd_BandCount = 1;
    ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, folder_, sizeof folder_, 1), kWorkFolderOk);
    handles_ = PlatformOpenFileCount();
  }
  void TearDown() override {
    if (pdev_.pd_Spool != nullptr) SpoolDestroy(&pdev_);
    PlatformFailFileCalls(nullptr, 0);
    PlatformStopAtWrite(nullptr, 0, 0, FALSE);
    PlatformSetDiskFreeSpace(ULLONG_MAX);
    PlatformGrowFreeSpaceOnDelete(FALSE);
    PlatformSparseWrites(nullptr);
    PlatformSetCommonAppData(nullptr);
    PrinterJobFixture::TearDown();
  }

  // Names of the "*.tmp" files in the page-file folder (or in folder).
  std::vector<std::u16string> TempFiles(const WCHAR* folder = nullptr) const {
    std::vector<std::u16string> names;
    const std::u16string pattern = std::u16string(folder != nullptr ? folder : folder_) + u"\\*.tmp";
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      names.emplace_back(data.cFileName);
    } while (FindNextFileW(find, &data) != FALSE);
    FindClose(find);
    return names;
  }
  std::string HostFile(const std::u16string& name) const {
    std::ifstream in(WinPathToHost(std::u16string(folder_) + u"\\" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void MakeFile(const std::u16string& name) const {
    std::ofstream(WinPathToHost(std::u16string(folder_) + u"\\" + name)) << "stale";
  }
  bool Write(const std::string& bytes) {
    uint32_t written = 0;
    return SpoolWrite(&pdev_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) &&
           written == bytes.size();
  }
  // The job so far: the spool output's buffer sent, the job file read back.
  std::string Sent() {
    EXPECT_TRUE(SpoolPoll(&pdev_, kSpoolPollStop));
    return JobBytes(job_);
  }
  // A page recorded under key with the given bytes, complete.
  void Record(int32_t key, const std::string& bytes, uint32_t render_ms) {
    ASSERT_TRUE(SpoolPageFileOpen(&pdev_, key));
    ASSERT_TRUE(Write(bytes));
    pdev_.pd_RenderMs = render_ms;
    ASSERT_TRUE(SpoolPageFileClose(&pdev_));
  }

  std::u16string driver_path_;
  DRIVER_INFO_3W info_{};
  WCHAR folder_[kWorkPathChars] = {};
  DWORD handles_ = 0;
};

TEST(PageFilePrefix, TwoLettersOrDigitsOfTheFileNameOnly) {
  struct Case {
    const char16_t* path;
    const char16_t* prefix;  // null: none
  };
  const Case cases[] = {
      {u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\zorkw64.dll", u"D64"},
      {u"C:\\d\\zorkw64.v2.dll", u"Dv2"},
      {u"C:\\d\\ab.dll", u"Dab"},
      {u"C:\\d\\zorkw64", nullptr},       // no '.'
      {u"C:\\a.b\\zorkw64", nullptr},     // the '.' of a folder
      {u"C:\\d\\z*?.dll", nullptr},       // wildcards would widen the cleanup
      {u"C:\\d\\z.dll", nullptr},         // one character
      {u"C:\\d\\a\\.dll", nullptr},
      {u"C:\\d\\k-1.dll", nullptr},
      {u"C:\\d\\x\xE9" u"1.dll", nullptr},  // not ASCII
  };
  for (const Case& c : cases) {
    std::u16string path = c.path;
    DRIVER_INFO_3W info{};
    info.pDriverPath = path.data();
    Pdev pdev{};
    pdev.pd_DriverInfo = &info;
    WCHAR out[8] = {u'?', u'?', u'?', u'?', 0};
    const bool ok = SpoolTempPrefix(out, 8, &pdev);
    EXPECT_EQ(ok, c.prefix != nullptr) << WideToUtf8(c.path);
    const std::u16string want = ok && c.prefix != nullptr ? c.prefix : u"????";
    EXPECT_EQ(std::u16string(out), want) << WideToUtf8(c.path);
    EXPECT_FALSE(SpoolTempPrefix(out, 3, &pdev));
  }
}

// Copies: the first copy's bytes go to the spooler and into a hidden file named by the
// prefix; each replay sends a slice per band; nothing is left once the job ends.
TEST_F(PageFiles, RecordReplaySlicesAndTeardown) {
  ASSERT_TRUE(SpoolCreate(&pdev_));
  ASSERT_NE(*SpoolPageListSlot(&pdev_), nullptr);
  EXPECT_TRUE(SpoolPageFileMayCreate(&pdev_, 0, 0));
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 1));
  EXPECT_TRUE(SpoolPageFileIsOpen(&pdev_));
  EXPECT_FALSE(SpoolPageFileIsComplete(&pdev_, 1));
  const std::string page = RandomBytes(10000, 7);
  for (size_t at = 0; at < page.size(); at += 999) ASSERT_TRUE(Write(page.substr(at, 999)));
  const std::vector<std::u16string> files = TempFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(0, 3), u"D64");
  EXPECT_EQ(files[0].substr(files[0].size() - 4), u".tmp");
  const DWORD attributes = GetFileAttributesW((std::u16string(folder_) + u"\\" + files[0]).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  pdev_.pd_BandCount = 7;
  pdev_.pd_ErasedLeft = 12;
  pdev_.pd_ErasedTop = 34;
  ASSERT_TRUE(SpoolPageFileClose(&pdev_));
  EXPECT_FALSE(SpoolPageFileIsOpen(&pdev_));
  EXPECT_TRUE(SpoolPageFileIsComplete(&pdev_, 1));
  EXPECT_EQ(SpoolPageFileBandOrigin(&pdev_, 1), (uint64_t{34} << 32) | 12);
  EXPECT_EQ(SpoolPageFileBandOrigin(&pdev_, 2), 0u);
  EXPECT_EQ(HostFile(files[0]), page);
  EXPECT_EQ(Sent(), page);

  // Seven bands: six slices of 1429 bytes, then the last 1426; twice over.
  std::string expected = page;
  for (int copy = 0; copy < 2; ++copy) {
    for (int band = 0; band < 7; ++band) {
      bool done = true;
      ASSERT_TRUE(SpoolPageFileReplay(&pdev_, 1, &done));
      EXPECT_EQ(done, band == 6) << band;
      expected += page.substr(band * 1429, band == 6 ? 1426 : 1429);
      EXPECT_EQ(Sent(), expected) << copy << " " << band;
    }
  }
  EXPECT_EQ(PlatformOpenFileCount(), handles_);
  // Monochrome pages replay whole.
  pdev_.pd_Monochrome = 1;
  Record(2, page.substr(0, 7000), 5);
  bool done = false;
  ASSERT_TRUE(SpoolPageFileReplay(&pdev_, 2, &done));
  EXPECT_TRUE(done);
  EXPECT_EQ(Sent(), expected + page.substr(0, 7000) + page.substr(0, 7000));
  EXPECT_FALSE(SpoolPageFileReplay(&pdev_, 3, &done));
  EXPECT_TRUE(SpoolPageFileDelete(&pdev_, 1));
  EXPECT_FALSE(SpoolPageFileDelete(&pdev_, 1));
  EXPECT_EQ(TempFiles().size(), 1u);
  // An open file and a complete one: the teardown removes both.
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 3));
  ASSERT_TRUE(Write("open"));
  EXPECT_EQ(TempFiles().size(), 2u);
  ASSERT_TRUE(SpoolDestroy(&pdev_));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(PlatformOpenFileCount(), handles_);
}

// Without the depth-1 folder, or with a driver path that gives no prefix, no file is made.
TEST_F(PageFiles, NoFolderOrNoPrefixMakesNoFile) {
  ASSERT_TRUE(SpoolCreate(&pdev_));
  std::u16string bad = u"C:\\a.b\\zorkw64";
  info_.pDriverPath = bad.data();
  EXPECT_FALSE(SpoolPageFileOpen(&pdev_, 1));
  info_.pDriverPath = driver_path_.data();
  pdev_.pd_CopyMode = 1;
  EXPECT_FALSE(SpoolPageFileOpen(&pdev_, 1));
  pdev_.pd_CopyMode = 0;
  ASSERT_TRUE(SpoolDestroy(&pdev_));
  ASSERT_TRUE(RemoveDirectoryW(folder_));
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_FALSE(SpoolPageFileOpen(&pdev_, 1));
  EXPECT_TRUE(Write("straight through"));
  EXPECT_EQ(Sent(), "straight through");
  EXPECT_EQ(PlatformOpenFileCount(), handles_);
}

TEST_F(PageFiles, AdmissionRoomAndEviction) {
  ASSERT_TRUE(SpoolCreate(&pdev_));
  constexpr ULONGLONG kRoom = 0x40000000ull + 0x100000ull;
  bool room = false;
  PlatformSetDiskFreeSpace(kRoom);
  ASSERT_TRUE(SpoolWorkVolumeHasRoom(&room));
  EXPECT_TRUE(room);
  PlatformSetDiskFreeSpace(kRoom - 1);
  ASSERT_TRUE(SpoolWorkVolumeHasRoom(&room));
  EXPECT_FALSE(room);

  // Keys 5, 7, then 5 again with the check: no more files for checked requests.
  PlatformSetDiskFreeSpace(kRoom);
  EXPECT_TRUE(SpoolPageFileMayCreate(&pdev_, 5, 1));
  EXPECT_TRUE(SpoolPageFileMayCreate(&pdev_, 7, 1));
  EXPECT_FALSE(SpoolPageFileMayCreate(&pdev_, 5, 1));
  EXPECT_FALSE(SpoolPageFileMayCreate(&pdev_, 9, 1));
  EXPECT_TRUE(SpoolPageFileMayCreate(&pdev_, 9, 0));
  ASSERT_TRUE(SpoolDestroy(&pdev_));

  // Complete pages of 30, 10 and "never" ms. Freed space grows by each deleted size.
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_TRUE(SpoolPageFileMayCreate(&pdev_, 0, 1));  // a first key of 0 stays 0
  Record(11, std::string(300, 'a'), 30);
  Record(12, std::string(100, 'b'), 10);
  Record(13, std::string(50, 'c'), kPageFileRenderNever);
  PlatformGrowFreeSpaceOnDelete(TRUE);
  PlatformSetDiskFreeSpace(kRoom - 100);
  EXPECT_TRUE(SpoolPageFileMayCreate(&pdev_, 14, 1));
  EXPECT_FALSE(SpoolPageFileIsComplete(&pdev_, 12));
  EXPECT_TRUE(SpoolPageFileIsComplete(&pdev_, 11));
  EXPECT_EQ(TempFiles().size(), 2u);
  // Constant free space: the 30-ms page goes too, the last never, and the answer is no.
  PlatformGrowFreeSpaceOnDelete(FALSE);
  PlatformSetDiskFreeSpace(0);
  EXPECT_FALSE(SpoolPageFileMayCreate(&pdev_, 15, 1));
  EXPECT_FALSE(SpoolPageFileIsComplete(&pdev_, 11));
  EXPECT_TRUE(SpoolPageFileIsComplete(&pdev_, 13));
  EXPECT_EQ(TempFiles().size(), 1u);
}

// A page abandoned before its end (render time still 0): eviction leaves it, the next
// write lands in it, and a new open closes it first.
TEST_F(PageFiles, AnAbandonedPageIsNeverEvicted) {
  ASSERT_TRUE(SpoolCreate(&pdev_));
  Record(21, "cheap", 1);
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 22));
  ASSERT_TRUE(Write("half"));
  PlatformSetDiskFreeSpace(0);
  EXPECT_FALSE(SpoolPageFileMayCreate(&pdev_, 23, 1));
  EXPECT_FALSE(SpoolPageFileIsComplete(&pdev_, 21));
  EXPECT_TRUE(SpoolPageFileIsOpen(&pdev_));
  ASSERT_TRUE(Write(" a page"));
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 24));
  EXPECT_TRUE(SpoolPageFileIsComplete(&pdev_, 22));
  bool done = false;
  pdev_.pd_Monochrome = 1;
  const std::string before = Sent();
  ASSERT_TRUE(SpoolPageFileReplay(&pdev_, 22, &done));
  EXPECT_EQ(Sent(), before + "half a page");
  EXPECT_EQ(TempFiles().size(), 2u);
}

// Every file operation failing in turn: the page is dropped or the job fails cleanly, the
// handles come back, and no file is left after the job.
TEST_F(PageFiles, FailuresOnEveryFileOperation) {
  const std::string page = RandomBytes(9000, 3);
  // Writes stopping at the n-th chunk: the page file goes, every byte still reaches the spooler.
  for (DWORD stop : {1u, 2u, 5u, 9u}) {
    ASSERT_TRUE(SpoolCreate(&pdev_));
    PlatformStopAtWrite(u"VQPrinter", stop, 100, FALSE);
    ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 1));
    for (size_t at = 0; at < page.size(); at += 1000) ASSERT_TRUE(Write(page.substr(at, 1000))) << stop;
    PlatformStopAtWrite(nullptr, 0, 0, FALSE);
    EXPECT_FALSE(SpoolPageFileIsOpen(&pdev_)) << stop;
    EXPECT_FALSE(SpoolPageFileIsComplete(&pdev_, 1)) << stop;
    EXPECT_TRUE(TempFiles().empty()) << stop;
    EXPECT_EQ(Sent(), page) << stop;
    ASSERT_TRUE(SpoolDestroy(&pdev_));
    EXPECT_EQ(PlatformOpenFileCount(), handles_) << stop;
    StartJob();
  }
  // Create refused: no record, no file.
  WCHAR me[260] = {};
  RarivaSpoolerThreadIdentity(me, 260);
  PlatformDenyWrites(folder_, me);
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_FALSE(SpoolPageFileOpen(&pdev_, 1));
  PlatformDenyWrites(nullptr, nullptr);
  EXPECT_TRUE(TempFiles().empty());
  ASSERT_TRUE(SpoolDestroy(&pdev_));
  StartJob();
  // Open for reading, seek: the replay fails, sends nothing; a read failure fails the job.
  struct ReplayCase {
    DWORD mask;
    bool job_fails;
  };
  for (const ReplayCase c : {ReplayCase{kPlatformFailOpen, false}, ReplayCase{kPlatformFailSeek, false},
                             ReplayCase{kPlatformFailRead, true}}) {
    ASSERT_TRUE(SpoolCreate(&pdev_));
    Record(1, page, 3);
    const std::string before = Sent();
    PlatformFailFileCalls(u"VQPrinter", c.mask);
    bool done = false;
    EXPECT_FALSE(SpoolPageFileReplay(&pdev_, 1, &done)) << c.mask;
    PlatformFailFileCalls(nullptr, 0);
    EXPECT_EQ((pdev_.pd_StateFlags & kStateJobFailed) != 0, c.job_fails) << c.mask;
    EXPECT_EQ(PlatformOpenFileCount(), handles_) << c.mask;
    if (!c.job_fails) {
      EXPECT_EQ(Sent(), before) << c.mask;
    }
    SpoolDestroy(&pdev_);
    EXPECT_TRUE(TempFiles().empty()) << c.mask;
    pdev_.pd_StateFlags = 0;
    StartJob();
  }
  // A failed delete is ignored; the next first-instance job removes the file.
  ASSERT_TRUE(SpoolCreate(&pdev_));
  Record(1, page, 3);
  PlatformFailFileCalls(u"VQPrinter", kPlatformFailDelete);
  EXPECT_TRUE(SpoolPageFileDelete(&pdev_, 1));
  ASSERT_TRUE(SpoolDestroy(&pdev_));
  PlatformFailFileCalls(nullptr, 0);
  EXPECT_EQ(TempFiles().size(), 1u);
  EXPECT_EQ(PlatformOpenFileCount(), handles_);
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_TRUE(TempFiles().empty());
}

// Hold-page: chunks go only into the file; the band end's zero byte reaches the spooler.
// Writes failing after three chunks: the three go first, in order, then the rest; the job
// goes on and no file remains.
TEST_F(PageFiles, HoldPageKeepsOrderWhenTheFileFails) {
  pdev_.pd_PageToTempFile = 1;
  ASSERT_TRUE(SpoolCreate(&pdev_));
  const std::string c1 = "chunk-1;", c2 = "chunk-2;", c3 = "chunk-3;", c4 = "chunk-4;", c5 = "chunk-5;";
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, -1));
  pdev_.pd_BandWritten = 0;
  ASSERT_TRUE(Write(c1));
  EXPECT_EQ(Sent(), "");
  pdev_.pd_BandWritten = 1;
  ASSERT_TRUE(Write(c2));
  EXPECT_EQ(pdev_.pd_BandWritten, 0);
  EXPECT_EQ(Sent(), std::string(1, '\0'));
  ASSERT_TRUE(Write(c3));
  PlatformStopAtWrite(u"VQPrinter", 1, 0, FALSE);
  ASSERT_TRUE(Write(c4));
  PlatformStopAtWrite(nullptr, 0, 0, FALSE);
  ASSERT_TRUE(Write(c5));
  EXPECT_EQ(Sent(), std::string(1, '\0') + c1 + c2 + c3 + c4 + c5);
  EXPECT_EQ(pdev_.pd_StateFlags & kStateJobFailed, 0u);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(PlatformOpenFileCount(), handles_);
}

// Page data arriving on another thread (the engine's serialiser): a failed write there only
// drops the record; the file is closed and deleted on GDI's thread at the page's end.
TEST_F(PageFiles, AFailureOffGdisThreadIsCleanedAtThePagesEnd) {
  ASSERT_TRUE(SpoolCreate(&pdev_));
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 1));
  ASSERT_TRUE(Write("first;"));
  PlatformStopAtWrite(u"VQPrinter", 1, 0, FALSE);
  bool ok = false;
  std::thread serialiser([&] { ok = Write("second;"); });
  serialiser.join();
  PlatformStopAtWrite(nullptr, 0, 0, FALSE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(TempFiles().size(), 1u);  // still there: not deleted off GDI's thread
  ASSERT_TRUE(Write("third;"));        // goes straight on
  EXPECT_TRUE(SpoolPageFileIsOpen(&pdev_));
  ASSERT_TRUE(SpoolPageFileClose(&pdev_));
  EXPECT_FALSE(SpoolPageFileIsComplete(&pdev_, 1));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(PlatformOpenFileCount(), handles_);
  EXPECT_EQ(Sent(), "first;second;third;");
}

// Only the first instance cleans, and only its own prefix.
TEST_F(PageFiles, CleanupOfStaleFiles) {
  for (const char16_t* name : {u"D64A.tmp", u"D64B.tmp", u"d64c.tmp", u"X64D.tmp", u"D65E.tmp"}) MakeFile(name);
  HANDLE other = CreateMutexW(nullptr, FALSE, u"Global\\Rariva_Mutex");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_EQ(TempFiles().size(), 5u);  // another job runs: nothing goes
  ASSERT_TRUE(SpoolDestroy(&pdev_));
  CloseHandle(other);
  ASSERT_TRUE(SpoolCreate(&pdev_));
  std::vector<std::u16string> left = TempFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::u16string>{u"D65E.tmp", u"X64D.tmp"}));
  ASSERT_TRUE(SpoolDestroy(&pdev_));

  // A driver path without a prefix cleans nothing.
  MakeFile(u"D64F.tmp");
  std::u16string bad = u"C:\\d\\zorkw64";
  info_.pDriverPath = bad.data();
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_EQ(TempFiles().size(), 3u);
}

// A page file's size is counted in 32 bits: the chunk that would take it past 0xFFFFFFFF
// drops the file like a failed write (the chunk still goes on to the spooler), while a file
// of exactly 0xFFFFFFFF bytes is kept and replays its slices from the right places. The
// writes leave holes, so no disk space is used.
TEST_F(PageFiles, AFileThatWouldPassFourGiBIsDropped) {
  ASSERT_TRUE(SpoolCreate(&pdev_));
  PlatformSparseWrites(u"/D64");
  constexpr uint32_t kChunk = 16u << 20;
  const std::vector<char> chunk(kChunk, 'x');
  for (const bool one_more : {true, false}) {
    ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 1));
    const std::vector<std::u16string> files = TempFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string host = WinPathToHost(std::u16string(folder_) + u"\\" + files[0]);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(SpoolPageFileTakeChunk(&pdev_, chunk.data(), kChunk), PageChunk::Onward);
    ASSERT_EQ(SpoolPageFileTakeChunk(&pdev_, chunk.data(), kChunk - 1), PageChunk::Onward);
    struct stat st{};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 0xFFFFFFFFull);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{kChunk});  // a hole
    EXPECT_TRUE(SpoolPageFileIsOpen(&pdev_));
    if (one_more) {
      EXPECT_EQ(SpoolPageFileTakeChunk(&pdev_, chunk.data(), 1), PageChunk::Onward);
      EXPECT_FALSE(SpoolPageFileIsOpen(&pdev_));
      EXPECT_FALSE(SpoolPageFileIsComplete(&pdev_, 1));
      EXPECT_TRUE(TempFiles().empty());
      EXPECT_EQ(PlatformOpenFileCount(), handles_);
      continue;
    }
    // 0xFFFF bands: slices of 65537 bytes, the second read from where the first ended.
    pdev_.pd_BandCount = 0xFFFF;
    ASSERT_TRUE(SpoolPageFileClose(&pdev_));
    EXPECT_TRUE(SpoolPageFileIsComplete(&pdev_, 1));
    {
      // Marks where the second slice starts and ends, written through the hole.
      std::fstream f(host, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(65537);
      f.put('A');
      f.seekp(2 * 65537 - 1);
      f.put('Z');
    }
    std::string expected = Sent();
    for (int slice = 0; slice < 2; ++slice) {
      bool done = true;
      ASSERT_TRUE(SpoolPageFileReplay(&pdev_, 1, &done));
      EXPECT_FALSE(done);
    }
    const std::string sent = Sent();
    ASSERT_EQ(sent.size(), expected.size() + 2 * 65537);
    EXPECT_EQ(sent[expected.size() + 65537], 'A');
    EXPECT_EQ(sent.back(), 'Z');
    EXPECT_TRUE(SpoolPageFileDelete(&pdev_, 1));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(PlatformOpenFileCount(), handles_);
  }
}

// Long page-file folders: the cleanup builds its pattern for a folder of up to 256
// characters (265 with the pattern) and refuses a longer one, deleting nothing. Names must
// stay under MAX_PATH: a page file fits in a folder of 247 characters, not of 252 or more,
// so there is nothing of ours to find there, and names that long are left alone.
TEST_F(PageFiles, CleanupTakesAFolderOf256CharactersAndNoLonger) {
  const std::u16string tail = std::u16string(folder_).substr(std::u16string(u"C:\\ProgramData").size());
  struct Case {
    size_t length;
    bool cleans;     // the cleanup's result
    bool deletes;    // the stale file of ours goes
    bool page_file;  // a page file can be made there
  };
  const Case cases[] = {{247, true, true, true}, {252, true, false, false}, {256, true, false, false},
                        {257, false, false, false}};
  for (const Case& c : cases) {
    // A common application-data folder long enough, in components of at most 100 characters.
    std::u16string app = u"C:\\";
    const size_t filler = c.length - tail.size() - app.size();
    for (size_t i = 0; i < filler; ++i) app += (i % 101 == 100 && i + 1 < filler) ? u'\\' : u'a';
    ASSERT_TRUE(PlatformSetCommonAppData(app.c_str()));
    WCHAR folder[kWorkPathChars] = {};
    ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, folder, sizeof folder, 1), kWorkFolderOk);
    ASSERT_EQ(std::u16string(folder).size(), c.length);
    for (const char16_t* name : {u"D64A.tmp", u"X64B.tmp"}) {
      std::ofstream(WinPathToHost(std::u16string(folder) + u"\\" + name)) << "stale";
    }
    HANDLE mutex = nullptr;
    EXPECT_EQ(SpoolCleanStaleTempFiles(&pdev_, &mutex), c.cleans) << c.length;
    ASSERT_NE(mutex, nullptr);
    CloseHandle(mutex);
    std::vector<std::u16string> left = TempFiles(folder);
    std::sort(left.begin(), left.end());
    const std::vector<std::u16string> all = {u"D64A.tmp", u"X64B.tmp"}, theirs = {u"X64B.tmp"};
    EXPECT_EQ(left, c.deletes ? theirs : all) << c.length;
    ASSERT_TRUE(SpoolCreate(&pdev_));
    EXPECT_EQ(SpoolPageFileOpen(&pdev_, 1), c.page_file) << c.length;
    ASSERT_TRUE(SpoolDestroy(&pdev_));
    EXPECT_EQ(TempFiles(folder).size(), c.deletes ? 1u : 2u) << c.length;
    EXPECT_EQ(PlatformOpenFileCount(), handles_);
  }
}

// Two device records printing copies on two threads at once keep their pages apart.
TEST_F(PageFiles, TwoRecordsOnTwoThreadsKeepTheirPagesApart) {
  struct Job {
    Pdev pdev{};
    HANDLE printer = nullptr;
    DWORD id = 0;
    std::string page;
    bool ok = false;
  };
  Job jobs[2];
  for (int i = 0; i < 2; ++i) {
    Job& j = jobs[i];
    PRINTER_DEFAULTSW use{nullptr, nullptr, PRINTER_ACCESS_USE};
    ASSERT_TRUE(OpenPrinterW(u"Spool Printer", &j.printer, &use));
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"Thread job"), nullptr, nullptr};
    j.id = StartDocPrinterW(j.printer, 1, reinterpret_cast<BYTE*>(&doc));
    ASSERT_NE(j.id, 0u);
    j.pdev.pd_Magic = kPdevMagic;
    j.pdev.pd_Version = kPdevVersion;
    j.pdev.pd_Printer = j.printer;
    j.pdev.pd_DriverInfo = &info_;
    j.pdev.pd_BandCount = 3;
    j.page = RandomBytes(20000 + 1000 * i, 40 + i);
  }
  auto run = [](Job* j) {
    Pdev* p = &j->pdev;
    bool ok = SpoolCreate(p);
    for (int page = 0; page < 20 && ok; ++page) {
      ok = SpoolPageFileOpen(p, 1);
      uint32_t written = 0;
      for (size_t at = 0; ok && at < j->page.size(); at += 4000) {
        const std::string part = j->page.substr(at, 4000);
        ok = SpoolWrite(p, part.data(), static_cast<uint32_t>(part.size()), &written);
      }
      ok = ok && SpoolPageFileClose(p);
      bool done = false;
      while (ok && !done) ok = SpoolPageFileReplay(p, 1, &done);
      ok = ok && SpoolPageFileDelete(p, 1);
    }
    j->ok = SpoolDestroy(p) && ok;
  };
  std::thread a(run, &jobs[0]);
  std::thread b(run, &jobs[1]);
  a.join();
  b.join();
  for (Job& j : jobs) {
    EXPECT_TRUE(j.ok);
    EndDocPrinter(j.printer);
    std::string expected;
    for (int page = 0; page < 20; ++page) expected += j.page + j.page;
    EXPECT_EQ(JobBytes(j.id), expected);
    ClosePrinter(j.printer);
  }
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(PlatformOpenFileCount(), handles_);
}

// A job starting while the first instance still sweeps the folder waits for the sweep, which
// would otherwise delete the page files it makes.
TEST_F(PageFiles, ALaterJobWaitsForTheFirstInstancesCleanup) {
  std::atomic<bool> owned{false}, swept{false};
  std::thread first([&] {
    HANDLE marker = CreateMutexW(nullptr, TRUE, u"Global\\Rariva_Mutex");
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    owned = true;
    Sleep(200);
    swept = true;
    ReleaseMutex(marker);
    CloseHandle(marker);
  });
  while (!owned) Sleep(1);
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_TRUE(swept);
  first.join();
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 1));
  EXPECT_EQ(TempFiles().size(), 1u);
}

// The child of TwoProcesses...: a job of the driver holding a page file in the parent's root,
// until the parent kills it.
TEST_F(PageFiles, ChildHoldsAJobWithAPageFile) {
  const char* root = std::getenv("RARIVA_PAGEFILE_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by TwoProcessesCleanOnlyAsTheFirstInstance";
  (void)std::system(("rm -rf '" + root_ + "'").c_str());
  root_ = root;
  PlatformSetRoot(root);
  ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, folder_, sizeof folder_, 1), kWorkFolderOk);
  ASSERT_TRUE(SpoolCreate(&pdev_));
  ASSERT_TRUE(SpoolPageFileOpen(&pdev_, 1));
  ASSERT_TRUE(Write("child's page"));
  std::ofstream(std::string(root) + "/child-ready") << "ready";
  for (;;) Sleep(1000);
}

// A child process holds a job with a page file: the parent's job cleans nothing. Once the child
// is killed mid-job, the next job, now the only one, removes the child's file.
TEST_F(PageFiles, TwoProcessesCleanOnlyAsTheFirstInstance) {
  const pid_t child = SpawnSelf("PageFiles.ChildHoldsAJobWithAPageFile", {"RARIVA_PAGEFILE_CHILD_ROOT=" + root_});
  ASSERT_GT(child, 0);
  const std::string ready = root_ + "/child-ready";
  for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; ++i) Sleep(10);
  const bool started = access(ready.c_str(), F_OK) == 0;
  std::vector<std::u16string> files;
  if (started) {
    files = TempFiles();
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(SpoolCreate(&pdev_));
    EXPECT_EQ(TempFiles(), files);
    EXPECT_TRUE(SpoolDestroy(&pdev_));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(TempFiles(), files);  // a killed job leaves its file behind...
  ASSERT_TRUE(SpoolCreate(&pdev_));
  EXPECT_TRUE(TempFiles().empty());  // ...which the next first instance removes
}

}  // namespace
