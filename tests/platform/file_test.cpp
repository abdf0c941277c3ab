/*
 * Tests the Windows file API layer against a real folder on the host. Names with drive letters are
 * mapped to host paths, with C: placed in a temporary folder that the fixture creates and removes
 * for each test. The tests act through the Windows calls and check the outcome on the host side,
 * or the other way round, so that an error in one direction is not hidden by the other. Along with
 * each refusal they mostly check the last error, as callers tell the cases apart by it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_file.h"
#include "platform/win_path.h"

namespace {

// Every test runs with "C:\" in a fresh temporary folder.
class WinFiles : public ::testing::Test {
 protected:
  // mkdtemp writes the generated name over the X characters, so the template must be a writable
  // array and not a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/rariva-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    PlatformSetRoot(root_.c_str());
  }
  // The root and the free space setting belong to the process, not to the fixture. Both are reset,
  // with ULLONG_MAX ending the override, so that no later test inherits them.
  void TearDown() override {
    PlatformSetRoot(nullptr);
    PlatformSetDiskFreeSpace(ULLONG_MAX);
    std::filesystem::remove_all(root_);
  }
  // Host path of a name under C:, for looking at files without going through the calls being
  // tested.
  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  std::string root_;
};

// Gives the bytes unchanged, and an empty string if the file cannot be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// C: is the test root, Z: is the host's own root, and D: becomes the folder .drive-D under the
// test root. The mapping back must produce the same Windows name again.
TEST_F(WinFiles, PathsMapBothWays) {
  struct Case { std::u16string win; std::string host; };
  const Case kCases[] = {
      {u"C:\\Windows\\System32", root_ + "/Windows/System32"},
      {u"c:\\Spool\\Job.TMP", root_ + "/Spool/Job.TMP"},  // the letter's case does not matter, names keep theirs
      {u"Z:\\work\\bin\\zorkw64.dll", "/work/bin/zorkw64.dll"},
      {u"D:\\data", root_ + "/.drive-D/data"},
      {u"C:\\", root_},
      {u"Z:\\", "/"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WinPathToHost(c.win), c.host) << WideToUtf8(c.win);
    std::u16string back = HostPathToWin(c.host);
    std::u16string want = c.win;
    // The way back gives an upper case drive letter, so c:\Spool\Job.TMP is expected as
    // C:\Spool\Job.TMP with the rest unchanged.
    want[0] = static_cast<char16_t>(want[0] == u'c' ? u'C' : want[0]);
    EXPECT_EQ(back, want) << c.host;
  }
  // A relative name gets no root, only its separators turned; a name with a leading backslash
  // counts as being on C:.
  EXPECT_EQ(WinPathToHost(u"relative\\name.txt"), "relative/name.txt");
  EXPECT_EQ(WinPathToHost(u"\\Temp"), root_ + "/Temp");
  // A digit is not a drive letter, and the empty result marks the name as unmappable.
  EXPECT_EQ(WinPathToHost(u"1:\\x"), "");
}

// Goes through the creation dispositions on one file in sequence, so each step relies on the state
// the previous one left.
TEST_F(WinFiles, DispositionsAndTheirLastErrors) {
  const char16_t* name = u"C:\\file.bin";
  HANDLE h = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing folder is reported differently from a missing file, and CREATE_ALWAYS does not
  // create the folder.
  EXPECT_EQ(CreateFileW(u"C:\\missing\\file.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // TRUNCATE_EXISTING needs a file to cut and does not create one.
  EXPECT_EQ(CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Success replaces the last error too; without that the ERROR_FILE_NOT_FOUND from above would
  // still be there.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &written, nullptr));
  EXPECT_EQ(written, 11u);
  CloseHandle(h);
  EXPECT_EQ(ReadAll(Host("file.bin")), "hello world");

  EXPECT_EQ(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  // The open succeeds and yet sets ERROR_ALREADY_EXISTS. That is how a caller learns whether the
  // file was found or made; the next open, on a new name, reports ERROR_SUCCESS.
  h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  CloseHandle(h);
  h = CreateFileW(u"C:\\other.bin", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);

  // CREATE_ALWAYS reports the existing file in the same way, but empties it.
  h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);  // truncated
  CloseHandle(h);
}

// A FIFO, a device or a folder is never opened as a file, and the refusal comes at once: a
// blocking open of a FIFO without a writer would hang this test.
TEST_F(WinFiles, OnlyPlainFilesOpenAndNothingElseBlocks) {
  ASSERT_EQ(mkfifo(Host("pipe").c_str(), 0666), 0);
  std::filesystem::create_directory(Host("folder"));
  ASSERT_EQ(symlink("/dev/null", Host("null-link").c_str()), 0);
  ASSERT_EQ(symlink(Host("pipe").c_str(), Host("pipe-link").c_str()), 0);
  // A FIFO, a folder and a device, followed by symbolic links to the last and the first kind,
  // since a link must not get round the check.
  const char16_t* kNames[] = {u"C:\\pipe", u"C:\\folder", u"Z:\\dev\\null", u"C:\\null-link", u"C:\\pipe-link"};
  const DWORD kAccess[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  const DWORD kDispositions[] = {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING};
  // Taken before the loop, so that a refused open which keeps its file open shows up as a higher
  // count.
  const DWORD files_before = PlatformOpenFileCount();
  for (const char16_t* name : kNames) {
    for (DWORD access : kAccess) {
      for (DWORD disposition : kDispositions) {
        // Truncating requires write access, so this pairing would be refused for a different
        // reason than the one tested. The other 11 pairings are tried on each name.
        if (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0) continue;
        SCOPED_TRACE(WideToUtf8(name) + " " + std::to_string(access) + " " + std::to_string(disposition));
        // Cleared so that the error read below comes from this call and not from the round before.
        SetLastError(0);
        EXPECT_EQ(CreateFileW(name, access, FILE_SHARE_READ, nullptr, disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      }
    }
  }
  EXPECT_EQ(PlatformOpenFileCount(), files_before);
  struct stat st{};
  // lstat looks at the name itself without following links. The FIFO must still be there, not
  // replaced by a plain file through CREATE_ALWAYS.
  ASSERT_EQ(lstat(Host("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A plain file beside them still opens, reads and writes as before (blocking mode is back).
  HANDLE h = CreateFileW(u"C:\\plain.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &done, nullptr));
  CloseHandle(h);
  EXPECT_EQ(ReadAll(Host("plain.bin")), "abc");
}

TEST_F(WinFiles, ReadSeekAndSizes) {
  // The temporary stream is closed at the end of the statement, so the ten bytes are in the file
  // before it is opened below.
  std::ofstream(Host("data.bin"), std::ios::binary) << "0123456789";
  HANDLE h = CreateFileW(u"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[16] = {};
  DWORD got = 0;
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  // From offset 4 of a 10 byte file only 6 of the 16 bytes asked for are there.
  EXPECT_TRUE(ReadFile(h, buf, 16, &got, nullptr));
  EXPECT_EQ(got, 6u);  // a short read at the end is success
  EXPECT_EQ(std::string(buf, got), "456789");
  // At the end of the file a read still succeeds and reports 0 bytes; callers detect the end by
  // the count, not by a failure.
  EXPECT_TRUE(ReadFile(h, buf, 16, &got, nullptr));
  EXPECT_EQ(got, 0u);
  LARGE_INTEGER pos{};
  // Three bytes before the end of 10 is position 7.
  EXPECT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{-3}, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 7);
  // From position 7 this would lead to -13. The seek fails and names the cause.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  EXPECT_FALSE(WriteFile(h, "x", 1, &got, nullptr));  // opened for reading only
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  // The handle was closed just above, so it must be refused rather than reach a descriptor that
  // may since belong to another file.
  EXPECT_FALSE(ReadFile(h, buf, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A second open has to agree with the first in both directions: its access must be allowed by the
// sharing of the first, and the access of the first by its own sharing.
TEST_F(WinFiles, ShareModesWithinTheProcess) {
  HANDLE a = CreateFileW(u"C:\\locked.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // Offering to share does not help here, because the first handle was opened with a share mode of
  // 0.
  EXPECT_EQ(CreateFileW(u"C:\\locked.tmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The refused CREATE_ALWAYS must not have truncated the open file.
  DWORD w = 0;
  WriteFile(a, "abc", 3, &w, nullptr);
  EXPECT_EQ(CreateFileW(u"C:\\locked.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadAll(Host("locked.tmp")), "abc");
  // An open handle that does not share deletion blocks the delete as well.
  EXPECT_FALSE(DeleteFileW(u"C:\\locked.tmp"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(a);

  // Two readers that both share reading can hold the file together.
  HANDLE r1 = CreateFileW(u"C:\\locked.tmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE r2 = CreateFileW(u"C:\\locked.tmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(r1, INVALID_HANDLE_VALUE);
  EXPECT_NE(r2, INVALID_HANDLE_VALUE);
  // The writer would tolerate the readers, but they share reading only, so it is refused until
  // both are closed.
  EXPECT_EQ(CreateFileW(u"C:\\locked.tmp", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  CloseHandle(r1);
  CloseHandle(r2);
  EXPECT_TRUE(DeleteFileW(u"C:\\locked.tmp"));
  EXPECT_FALSE(DeleteFileW(u"C:\\locked.tmp"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinFiles, FoldersMovesAndAttributes) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\Drvlog", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\Drvlog", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is created. C:\a is missing, so this fails and does not build the
  // chain.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Drvlog"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\nothing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The attribute given at creation must be remembered and reported later, although the name has
  // no leading dot that would mark it as hidden on the host.
  HANDLE h = CreateFileW(u"C:\\Drvlog\\dwxlog1", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Drvlog\\dwxlog1"), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(SetFileAttributesW(u"C:\\Drvlog\\dwxlog1", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(u"C:\\Drvlog\\dwxlog1"), FILE_ATTRIBUTE_NORMAL);

  std::ofstream(Host("src.txt")) << "S";
  std::ofstream(Host("dst.txt")) << "D";
  // A plain move refuses an existing target. Replacing it has to be asked for with
  // MOVEFILE_REPLACE_EXISTING.
  EXPECT_FALSE(MoveFileW(u"C:\\src.txt", u"C:\\dst.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(u"C:\\src.txt", u"C:\\dst.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadAll(Host("dst.txt")), "S");
  EXPECT_TRUE(MoveFileW(u"C:\\dst.txt", u"C:\\Drvlog\\moved.txt"));
  EXPECT_EQ(ReadAll(Host("Drvlog/moved.txt")), "S");
}

TEST_F(WinFiles, CopiesKeepTheSource) {
  std::ofstream(Host("form.dat")) << "FORM";
  // TRUE means fail if the target exists, so the same call works the first time and is refused the
  // second.
  EXPECT_TRUE(CopyFileW(u"C:\\form.dat", u"C:\\copy.dat", TRUE));
  EXPECT_EQ(ReadAll(Host("copy.dat")), "FORM");
  EXPECT_FALSE(CopyFileW(u"C:\\form.dat", u"C:\\copy.dat", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // A target that is the source under any name would be emptied before it is read.
  std::filesystem::create_directory(Host("Forms"));
  // A hard link is the same file under an unrelated name, so comparing path texts cannot detect
  // it.
  std::filesystem::create_hard_link(Host("form.dat"), Host("Forms/linked.dat"));
  struct Case { const char16_t* target; };
  // The same name, the same file by way of a folder and back, and the hard link. All three ask for
  // overwriting, so the refusal comes from the identity of the files and not from the exists flag.
  const Case kCases[] = {{u"C:\\form.dat"}, {u"C:\\Forms\\..\\form.dat"}, {u"C:\\Forms\\linked.dat"}};
  for (const Case& c : kCases) {
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(u"C:\\form.dat", c.target, FALSE)) << WideToUtf8(c.target);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << WideToUtf8(c.target);
    EXPECT_EQ(ReadAll(Host("form.dat")), "FORM") << WideToUtf8(c.target);
  }
}

TEST_F(WinFiles, FindWithWildcards) {
  CreateDirectoryW(u"C:\\spool", nullptr);
  // Each file holds its own name as content, which makes form.frm 8 bytes long for the size check
  // further down. The mixed case serves the matching tests.
  for (const char* n : {"D001.tmp", "d12345.TMP", "Dx.tmp", "form.frm", "E001.tmp"}) {
    std::ofstream(Host(std::string("spool/") + n)) << n;
  }
  // Collects the names in a set, since the order of a search is not fixed. An empty set means that
  // the search did not start; otherwise it has to end with ERROR_NO_MORE_FILES and not with some
  // other failure.
  auto find = [](const char16_t* pattern) {
    std::set<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      names.insert(WideToUtf8(data.cFileName));
    } while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  };
  // The two question marks need two characters before .tmp, so Dx.tmp drops out, while case is
  // ignored and d12345.TMP is found.
  EXPECT_EQ(find(u"C:\\spool\\D??*.tmp"), (std::set<std::string>{"D001.tmp", "d12345.TMP"}));
  EXPECT_EQ(find(u"C:\\spool\\*.frm"), (std::set<std::string>{"form.frm"}));
  // Four names end in .tmp when case is ignored: D001.tmp, d12345.TMP, Dx.tmp and E001.tmp.
  EXPECT_EQ(find(u"C:\\spool\\*.tmp").size(), 4u);
  WIN32_FIND_DATAW data;
  // A pattern without matches in an existing folder and a missing folder are told apart by the
  // last error.
  EXPECT_EQ(FindFirstFileW(u"C:\\spool\\*.xyz", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(u"C:\\nowhere\\*.tmp", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  HANDLE h = FindFirstFileW(u"C:\\spool\\form.frm", &data);
  EXPECT_EQ(data.nFileSizeLow, 8u);
  EXPECT_FALSE(CloseHandle(h));  // search handles close with FindClose only
  EXPECT_TRUE(FindClose(h));
}

TEST_F(WinFiles, TempFileNamesAreCreatedEmptyAndUnique) {
  WCHAR name1[MAX_PATH], name2[MAX_PATH];
  // A unique number of 0 asks the call to pick a free one and to create the file, so the second
  // call cannot return the same name. Three characters of the prefix are used: ZORPAGE becomes
  // ZOR.
  const UINT n1 = GetTempFileNameW(u"C:\\", u"ZORPAGE", 0, name1);
  const UINT n2 = GetTempFileNameW(u"C:\\", u"ZORPAGE", 0, name2);
  ASSERT_NE(n1, 0u);
  ASSERT_NE(n2, 0u);
  EXPECT_NE(n1, n2);
  const std::string s1 = WideToUtf8(name1);
  char want[32];
  std::snprintf(want, sizeof want, "C:\\ZOR%X.tmp", n1);
  EXPECT_EQ(s1, want);
  EXPECT_TRUE(std::filesystem::exists(WinPathToHost(name1)));
  EXPECT_EQ(std::filesystem::file_size(WinPathToHost(name1)), 0u);
  // A given number is cut to its low 16 bits, so 0x1234A becomes 0x234A. The name is then merely
  // built, which is why the missing folder C:\x does not matter.
  EXPECT_EQ(GetTempFileNameW(u"C:\\x", u"abc", 0x1234A, name1), 0x234Au);
  EXPECT_EQ(WideToUtf8(name1), "C:\\x\\abc234A.tmp");
  // With 0 the file has to be created, so a missing folder is an error and the result is 0.
  EXPECT_EQ(GetTempFileNameW(u"C:\\nowhere", u"abc", 0, name1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(WinFiles, DiskFreeSpaceCanBeSetForTests) {
  ULARGE_INTEGER free_bytes{}, total{};
  EXPECT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &free_bytes, &total, nullptr));
  EXPECT_GT(total.QuadPart, 0u);
  // From here the call reports this amount, 512 MiB or 536870912 bytes, whatever the host disk
  // holds; TearDown lifts it again.
  PlatformSetDiskFreeSpace(512ULL << 20);
  EXPECT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &free_bytes, nullptr, nullptr));
  EXPECT_EQ(free_bytes.QuadPart, 512ULL << 20);
  // The override does not hide a missing folder: the path is still checked.
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\nowhere", &free_bytes, nullptr, nullptr));
}

}  // namespace
