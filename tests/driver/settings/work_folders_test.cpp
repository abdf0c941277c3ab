#include "driver/settings/work_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_file.h"
#include "platform/win_security.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

// Each constant is the previous one plus one level, and the digit is the depth passed to the
// builder. The third level follows from the Windows folder and the last from the driver name.
constexpr char16_t kDepth0[] = u"C:\\ProgramData\\MirelKW";
constexpr char16_t kDepth1[] = u"C:\\ProgramData\\MirelKW\\VQPrinter";
constexpr char16_t kDepth2[] = u"C:\\ProgramData\\MirelKW\\VQPrinter\\ZORWindows";
constexpr char16_t kDepth3[] = u"C:\\ProgramData\\MirelKW\\VQPrinter\\ZORWindows\\Rariva Inkjet Driver";

class WorkFolders : public SettingsFixture {
 protected:
  // The switches belong to the platform layer and outlive the fixture object, so they return to
  // their defaults even when a test stops halfway.
  void TearDown() override {
    PlatformSetVersion(10, 0);
    PlatformSetWindowsDirectory(nullptr, FALSE);
    PlatformFailFolderPath(FALSE);
    PlatformFailSecurityDescriptors(FALSE);
    PlatformDenyWrites(nullptr, nullptr);
    SettingsFixture::TearDown();
  }
  static std::string Host(const std::u16string& win) { return WinPathToHost(win); }
  // Uses lstat, so a link that points to a folder does not count as a folder.
  static bool IsDir(const std::u16string& win) {
    struct stat st{};
    return lstat(Host(win).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static bool Exists(const std::u16string& win) {
    struct stat st{};
    return lstat(Host(win).c_str(), &st) == 0;
  }
  // Every name under the stand-in root, for "nothing else was made" checks.
  std::set<std::string> Tree() const {
    std::set<std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) all.insert(e.path().string());
    return all;
  }
  // The marker text tells a folder for which the platform recorded no creation apart from one that
  // has a recorded descriptor. The creator is filled in only when there is a record.
  static std::u16string Descriptor(const std::u16string& win, std::u16string* who = nullptr) {
    WCHAR id[64] = {}, sd[512] = {};
    if (!PlatformCreationRecord(win.c_str(), id, 64, sd, 512)) return u"<no record>";
    if (who != nullptr) *who = id;
    return sd;
  }
  static int Build(const WCHAR* name, WCHAR* out, uint32_t bytes, uint32_t depth, uint32_t flags) {
    return BuildWorkFolderPathEx(name, out, bytes, depth, flags);
  }
};

}  // namespace

TEST_F(WorkFolders, TreeAtEachDepthIsMadeHiddenWithTheAccessListOfTheVersion) {
  struct Case {
    DWORD major, minor;
    const char16_t* sddl;
  };
  // Only version 5.0 gets the shorter list. Versions 5.1, 6.0 and 10.0 share the one that adds the
  // local service account.
  const Case kCases[] = {{10, 0, kWorkFolderSddl51}, {5, 1, kWorkFolderSddl51}, {6, 0, kWorkFolderSddl51},
                         {5, 0, kWorkFolderSddl50}};
  const char16_t* const kPaths[] = {kDepth0, kDepth1, kDepth2, kDepth3};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.major * 10 + c.minor);
    // Existing levels are left as they are, so without this the later versions would find the
    // folders and access lists of the first one.
    std::filesystem::remove_all(Host(u"C:\\ProgramData"));
    PlatformSetVersion(c.major, c.minor);
    // Depths run upwards from an empty tree, so each call adds exactly one level and the checks
    // below look at a folder that was just made.
    for (uint32_t depth = 0; depth <= 3; ++depth) {
      WCHAR out[kWorkPathChars];
      // With a buffer full of markers, the comparison succeeds only if the call writes its own
      // terminator.
      std::fill(std::begin(out), std::end(out), u'#');
      // The two trailing spaces of the driver name must not reach the folder name: the expected
      // path ends right after Driver.
      ASSERT_EQ(BuildWorkFolderPathCreate(u"Rariva Inkjet Driver  ", out, sizeof out, depth), kWorkFolderOk);
      EXPECT_EQ(std::u16string(out), kPaths[depth]);
      EXPECT_TRUE(IsDir(kPaths[depth]));
      EXPECT_NE(GetFileAttributesW(kPaths[depth]) & FILE_ATTRIBUTE_HIDDEN, 0u);
      std::u16string who;
      EXPECT_EQ(Descriptor(kPaths[depth], &who), c.sddl);
      EXPECT_EQ(who, u"PrintUser");
    }
  }
  // The two lists differ only by the local service account.
  EXPECT_EQ(std::u16string(kWorkFolderSddl51), std::u16string(kWorkFolderSddl50) + u"(A;OICI;GA;;;LS)");
}

TEST_F(WorkFolders, CapacityInBytesMustHoldPathAndTerminator) {
  // Depth 0 is 22 characters: 46 bytes hold it, 45 and 44 do not.
  struct Case {
    uint32_t bytes;
    int result;
  };
  // The limit is (22 + 1) * 2 = 46 bytes. With 45 bytes only 22 whole characters fit, leaving no
  // room for the terminator, and the odd byte in 47 does no harm.
  for (const Case& c : {Case{46, 0}, Case{47, 0}, Case{45, -1}, Case{44, -1}, Case{0, -1}}) {
    WCHAR out[kWorkPathChars];
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_EQ(BuildWorkFolderPathCreate(nullptr, out, c.bytes, 0), c.result) << c.bytes;
    if (c.result == 0) {
      EXPECT_EQ(std::u16string(out), kDepth0);
    } else {
      EXPECT_EQ(out[0], u'#');
    }
  }
  WCHAR out[kWorkPathChars];
  EXPECT_EQ(BuildWorkFolderPathCreate(nullptr, nullptr, 100, 0), kWorkFolderFailed);
  // Depths run from 0 to 3, so 4 is refused although the buffer is large enough.
  EXPECT_EQ(BuildWorkFolderPathCreate(nullptr, out, sizeof out, 4), kWorkFolderFailed);
  EXPECT_EQ(BuildWorkFolderPathCreate(nullptr, out, sizeof out, 3), kWorkFolderFailed);  // depth 3 needs a name
  // A depth-3 path of 260 characters or more is refused whole.
  const std::u16string long_name(260 - std::u16string(kDepth2).size() - 1, u'n');
  EXPECT_EQ(BuildWorkFolderPathEx(long_name.c_str(), out, sizeof out, 3, 0), kWorkFolderFailed);
  const std::u16string fits(259 - std::u16string(kDepth2).size() - 1, u'n');
  EXPECT_EQ(BuildWorkFolderPathEx(fits.c_str(), out, sizeof out, 3, 0), kWorkFolderOk);
  EXPECT_EQ(std::u16string(out).size(), 259u);
}

TEST_F(WorkFolders, WithoutCreationNothingIsMadeAndServicesFailingGiveMinusThree) {
  WCHAR out[kWorkPathChars] = {};
  // The machine folder itself exists on every machine; the tree below does not yet.
  ASSERT_TRUE(MakeHostDirectories(Host(u"C:\\ProgramData")));
  const auto before = Tree();
  // Without the create flag the full path is still returned, even though none of its levels exist
  // yet.
  ASSERT_EQ(Build(u"Rariva Inkjet Driver", out, sizeof out, 3, 0), kWorkFolderOk);
  EXPECT_EQ(std::u16string(out), kDepth3);
  EXPECT_EQ(Tree(), before);

  PlatformFailFolderPath(TRUE);
  EXPECT_EQ(BuildWorkFolderPathCreate(u"Rariva Inkjet Driver", out, sizeof out, 3), kWorkFolderFailed);
  PlatformFailFolderPath(FALSE);
  EXPECT_EQ(Tree(), before);

  // A level that cannot be made stops the build with -2.
  PlatformDenyWrites(u"C:\\ProgramData", u"PrintUser");
  EXPECT_EQ(BuildWorkFolderPathCreate(nullptr, out, sizeof out, 1), kWorkFolderNotMade);
  EXPECT_EQ(Tree(), before);
  PlatformDenyWrites(nullptr, nullptr);

  // Levels above the installation level are made before the Windows folder is asked.
  PlatformSetWindowsDirectory(nullptr, TRUE);
  std::fill(std::begin(out), std::end(out), u'#');
  EXPECT_EQ(BuildWorkFolderPathCreate(u"Rariva Inkjet Driver", out, sizeof out, 2), kWorkFolderFailed);
  EXPECT_EQ(out[0], u'#');
  EXPECT_FALSE(Exists(kDepth2));
}

TEST_F(WorkFolders, WindowsFolderNamesTheInstallationLevel) {
  struct Case {
    const char16_t* windows;
    const char16_t* level;
  };
  const Case kCases[] = {{u"C:\\.", u"ZOR"}, {u"C:\\", u"ZOR"}, {u"D:\\WINNT", u"ZORWINNT"},
                         {u"C:\\Windows\\", u"ZORWindows"}};
  for (const Case& c : kCases) {
    PlatformSetWindowsDirectory(c.windows, FALSE);
    WCHAR out[kWorkPathChars] = {};
    ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, out, sizeof out, 2), kWorkFolderOk);
    EXPECT_EQ(std::u16string(out), std::u16string(kDepth1) + u"\\" + c.level);
    EXPECT_TRUE(IsDir(out));
  }
}

TEST_F(WorkFolders, UnconvertibleAccessListGivesDefaultSecurityAndExistingLevelsKeepTheirAttributes) {
  // An access list that cannot be converted does not stop the build. The folder is made all the
  // same, without that list.
  PlatformFailSecurityDescriptors(TRUE);
  WCHAR out[kWorkPathChars] = {};
  ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, out, sizeof out, 0), kWorkFolderOk);
  EXPECT_EQ(Descriptor(kDepth0), u"");
  PlatformFailSecurityDescriptors(FALSE);

  // A level made by someone else stays as it is: not hidden, no record of ours.
  ASSERT_TRUE(MakeHostDirectories(Host(kDepth1)));
  ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, out, sizeof out, 2), kWorkFolderOk);
  EXPECT_EQ(GetFileAttributesW(kDepth1) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(Descriptor(kDepth1), u"<no record>");
  EXPECT_NE(GetFileAttributesW(kDepth2) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// Puts a link or a regular file at each of the four levels in turn and builds the full path across
// it. A link is refused even though it leads to a real folder.
TEST_F(WorkFolders, LevelThatIsNoPlainFolderIsRefused) {
  const char16_t* const kLevels[] = {kDepth0, kDepth1, kDepth2, kDepth3};
  const std::string target = root_ + "/elsewhere";
  for (int level = 0; level < 4; ++level) {
    for (const char* kind : {"link", "file"}) {
      SCOPED_TRACE(std::to_string(level) + kind);
      std::filesystem::remove_all(Host(u"C:\\ProgramData"));
      std::filesystem::remove_all(target);
      ASSERT_TRUE(MakeHostDirectories(target));
      WCHAR scratch[kWorkPathChars];
      if (level > 0) {
        // The levels above the tested one are made properly, so the planted entry is the first
        // obstacle the build meets.
        ASSERT_EQ(BuildWorkFolderPathCreate(u"Rariva Inkjet Driver", scratch, sizeof scratch, level - 1), 0);
      } else {
        ASSERT_TRUE(MakeHostDirectories(Host(u"C:\\ProgramData")));
      }
      const std::string planted = Host(kLevels[level]);
      if (std::strcmp(kind, "link") == 0) {
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
      } else {
        std::ofstream(planted) << "x";
      }
      // The check of existing levels does not depend on the create flag: merely asking for the
      // path is refused in the same way.
      for (uint32_t flags : {kWorkFolderCreate, 0u}) {
        WCHAR out[kWorkPathChars] = {u'#'};
        EXPECT_EQ(Build(u"Rariva Inkjet Driver", out, sizeof out, 3, flags), kWorkFolderNotMade);
        EXPECT_EQ(out[0], u'#');
      }
      // An empty target proves that no deeper level was made through the link before the refusal.
      EXPECT_TRUE(std::filesystem::is_empty(target));
    }
  }
}

TEST_F(WorkFolders, HostileNamesFormNoPathAndMakeNothing) {
  ASSERT_TRUE(MakeHostDirectories(Host(u"C:\\ProgramData")));
  const auto before = Tree();
  // Names are judged after trailing spaces are dropped, so three spaces count as no name and two
  // dots with a space count as two dots. Separators, colons, wildcards and control characters are
  // refused as well.
  const char16_t* const kNames[] = {u"", u"   ", u".", u"..", u".. ", u"..\\..\\x", u"a\\b", u"a/b", u"C:x",
                                    u"a*", u"a?", u"a\"b", u"a<b", u"a>b", u"a|b", u"a\tb", u"a\x01"};
  for (const char16_t* name : kNames) {
    WCHAR out[kWorkPathChars] = {u'#'};
    EXPECT_EQ(BuildWorkFolderPathCreate(name, out, sizeof out, 3), kWorkFolderFailed);
    EXPECT_EQ(out[0], u'#');
  }
  // The upper levels have good names but are missing too, so the driver name is checked before the
  // first folder is made.
  EXPECT_EQ(Tree(), before);

  // User names from outside: the path is left as given, nothing below Form is made.
  for (const char16_t* name : kNames) {
    WCHAR out[kWorkPathChars] = {u'#'};
    // The result is 1 even for a refused name, so a caller can recognise the refusal only by the
    // unchanged buffer.
    EXPECT_EQ(GetUserWorkFolder(printer_, name, out, kWorkPathChars), 1);
    EXPECT_EQ(out[0], u'#');
  }
  EXPECT_EQ(Tree(), before);
  const std::u16string too_long(257, u'u');
  WCHAR out[kWorkPathChars] = {u'#'};
  EXPECT_EQ(GetUserWorkFolder(printer_, too_long.c_str(), out, kWorkPathChars), 1);
  EXPECT_EQ(out[0], u'#');
}

TEST_F(WorkFolders, FormUserAndUsageLogFolders) {
  const std::u16string form = std::u16string(kDepth3) + u"\\Form";
  WCHAR out[kWorkPathChars] = {};
  ASSERT_TRUE(GetFormWorkFolder(printer_, out, kWorkPathChars));
  EXPECT_EQ(std::u16string(out), form);
  EXPECT_TRUE(IsDir(form));
  EXPECT_EQ(Descriptor(form), u"");  // default security below the tree's own levels

  // The calling thread's user, or the one given.
  std::fill(std::begin(out), std::end(out), 0);
  // A null name means the user of the calling thread. The impersonated token below changes the
  // answer from PrintUser to Anna without a change in the arguments.
  EXPECT_EQ(GetUserWorkFolder(printer_, nullptr, out, kWorkPathChars), 1);
  EXPECT_EQ(std::u16string(out), form + u"\\PrintUser");
  EXPECT_TRUE(IsDir(out));
  HANDLE token = RarivaSpoolerCreateToken(u"Anna");
  ASSERT_TRUE(SetThreadToken(nullptr, token));
  EXPECT_EQ(GetUserWorkFolder(printer_, nullptr, out, kWorkPathChars), 1);
  EXPECT_EQ(std::u16string(out), form + u"\\Anna");
  // The thread must let go of the token before it is released, or it would still be using it.
  SetThreadToken(nullptr, nullptr);
  RarivaSpoolerReleaseToken(token);
  EXPECT_EQ(GetUserWorkFolder(printer_, u"Bob  ", out, kWorkPathChars), 1);
  EXPECT_EQ(std::u16string(out), form + u"\\Bob");

  // A buffer too small for the whole path stays as given.
  WCHAR small[40];
  std::fill(std::begin(small), std::end(small), u'#');
  EXPECT_FALSE(GetFormWorkFolder(printer_, small, 40));
  EXPECT_EQ(GetUserWorkFolder(printer_, u"Bob", small, 40), 1);
  EXPECT_EQ(GetDrvlogFolderForPrinter(printer_, small, 40), 1);
  EXPECT_EQ(small[0], u'#');
  EXPECT_EQ(small[39], u'#');

  const std::u16string drvlog = std::u16string(kDepth3) + u"\\Drvlog";
  EXPECT_TRUE(GetDrvlogFolder(printer_, out, kWorkPathChars));
  EXPECT_EQ(std::u16string(out), drvlog);
  EXPECT_FALSE(Exists(drvlog));  // not made here

  struct Case {
    const char16_t* printer;
    const char16_t* server;
    const char16_t* folder;  // below Drvlog, or null for Drvlog itself
  };
  // A printer name becomes a subfolder only if it can serve as a single folder name. A server
  // name, a slash or a bare pair of dots falls back to Drvlog itself, while Dots.. keeps its own
  // folder because the dots are only part of the name.
  const Case kCases[] = {{u"Office", nullptr, u"\\Office"},
                         {u"\\\\srv\\p", u"\\\\srv", nullptr},
                         {u"a/b", nullptr, nullptr},
                         {u"..", nullptr, nullptr},
                         {u"Dots..", nullptr, u"\\Dots.."}};
  for (const Case& c : kCases) {
    InstallPrinter(c.printer, u"USB002", c.server);
    HANDLE p = nullptr;
    ASSERT_TRUE(OpenPrinterW(c.printer, &p, nullptr));
    WCHAR path[kWorkPathChars] = {};
    EXPECT_EQ(GetDrvlogFolderForPrinter(p, path, kWorkPathChars), 1);
    EXPECT_EQ(std::u16string(path), drvlog + (c.folder != nullptr ? c.folder : u"")) << WideToUtf8(c.printer);
    ClosePrinter(p);
  }
}

// Without a driver name the last level cannot be named, and the tree stays untouched as a whole.
// Two of the functions return FALSE and two still return 1, so the marker in the buffer is the
// sign common to all four.
TEST_F(WorkFolders, UnreadableDriverNameMakesNothing) {
  ASSERT_TRUE(MakeHostDirectories(Host(u"C:\\ProgramData")));
  const auto before = Tree();
  WCHAR out[kWorkPathChars] = {u'#'};
  HANDLE not_a_printer = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_FALSE(GetFormWorkFolder(not_a_printer, out, kWorkPathChars));
  EXPECT_EQ(GetUserWorkFolder(not_a_printer, nullptr, out, kWorkPathChars), 1);
  EXPECT_FALSE(GetDrvlogFolder(not_a_printer, out, kWorkPathChars));
  EXPECT_EQ(GetDrvlogFolderForPrinter(not_a_printer, out, kWorkPathChars), 1);
  EXPECT_EQ(out[0], u'#');
  EXPECT_EQ(Tree(), before);
}

TEST_F(WorkFolders, DriverNameCopiedOnlyWhenNameAndTerminatorFit) {
  // The test driver's name has 20 characters.
  struct Case {
    uint32_t capacity;
    bool buffer;
    uint32_t result;
    bool written;
  };
  // A copy returns the length without the terminator, 20. In the other rows the result is the
  // capacity needed, 21, and a null buffer is treated that way even with a capacity of 64.
  const Case kCases[] = {{0, false, 21, false}, {0, true, 21, false}, {20, true, 21, false},
                         {21, true, 20, true},  {64, true, 20, true}, {64, false, 21, false}};
  for (const Case& c : kCases) {
    WCHAR out[64];
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_EQ(GetPrinterDriverName(printer_, c.buffer ? out : nullptr, c.capacity), c.result) << c.capacity;
    if (c.written) {
      EXPECT_EQ(std::u16string(out), kTestDriver);
    } else {
      EXPECT_EQ(out[0], u'#');
    }
    // Index 20 is the place of the terminator after 20 characters. Index 21 must keep its marker
    // even when the capacity is 64, so nothing is written past the end of the string.
    EXPECT_EQ(out[20], c.written ? u'\0' : u'#');
    EXPECT_EQ(out[21], u'#');
  }
  // A handle whose driver name cannot be read gives 0, which differs from both the length and the
  // size needed.
  EXPECT_EQ(GetPrinterDriverName(reinterpret_cast<HANDLE>(0x1234), nullptr, 0), 0u);
}

TEST_F(WorkFolders, FileNamePartAndModuleFolder) {
  struct Case {
    const char16_t* path;
    uint32_t capacity;
    int result;
    const char16_t* part;
  };
  // A result of 0 means copied, a positive one is the capacity needed, and -1 means there is no
  // file name. For b.dll that is 5 characters plus the terminator, so 6 is enough and 5 is not. A
  // path that ends in a backslash has no name part.
  const Case kCases[] = {{u"C:\\a\\b.dll", 5, 6, nullptr}, {u"C:\\a\\b.dll", 6, 0, u"b.dll"},
                         {u"b.dll", 6, 0, u"b.dll"},       {u"C:\\a\\b.dll", 0, 6, nullptr},
                         {u"", 10, -1, nullptr},           {nullptr, 10, -1, nullptr},
                         {u"C:\\a\\", 10, -1, nullptr}};
  for (const Case& c : kCases) {
    WCHAR out[16];
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_EQ(GetFileNamePart(c.path, out, c.capacity), c.result);
    if (c.part != nullptr) {
      EXPECT_EQ(std::u16string(out), c.part);
    } else {
      EXPECT_EQ(out[0], u'#');
    }
  }
  // A null buffer only asks for the size, whatever capacity comes with it.
  EXPECT_EQ(GetFileNamePart(u"C:\\a\\b.dll", nullptr, 100), 6);

  WCHAR folder[MAX_PATH] = {};
  ASSERT_TRUE(GetModuleFolder(nullptr, folder));
  // The folder is returned with its trailing backslash, so a file name can be appended directly.
  EXPECT_EQ(std::u16string(folder), HostPathToWin(BinFolder()) + u"\\");
  EXPECT_TRUE(IsExistingDirectory(folder));
  EXPECT_FALSE(GetModuleFolder(reinterpret_cast<HMODULE>(0x1234), folder));
}

TEST_F(WorkFolders, ExistingDirectoryAndHiddenAttribute) {
  ASSERT_TRUE(MakeHostDirectories(root_ + "/d"));
  std::ofstream(root_ + "/f") << "x";
  struct Case {
    const char16_t* path;
    int result;
  };
  // A trailing backslash is accepted after a folder but does not turn a regular file into one.
  const Case kCases[] = {{u"C:\\d", 1}, {u"C:\\d\\", 1}, {u"C:\\", 1}, {u"C:\\f", 0}, {u"C:\\f\\", 0},
                         {u"C:\\none", 0}, {u"", 0}, {nullptr, 0}};
  for (const Case& c : kCases) EXPECT_EQ(IsExistingDirectory(c.path) != 0, c.result != 0);
  EXPECT_TRUE(SetHiddenAttribute(u"C:\\f"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\f") & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(SetHiddenAttribute(u"C:\\none"));
}

// Many jobs on many threads, and another process, make the same tree at once.
TEST_F(WorkFolders, ThreadsAndAProcessBuildTheSameTreeAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Failures are counted and returned instead of asserted, because a failed expectation in the
  // forked child would never reach the parent's test result.
  auto work = [this](int rounds) {
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
      WCHAR out[kWorkPathChars] = {};
      if (BuildWorkFolderPathCreate(u"Rariva Inkjet Driver", out, sizeof out, 3) != kWorkFolderOk ||
          std::u16string(out) != kDepth3) {
        ++failures;
      }
      WCHAR user[kWorkPathChars] = {};
      GetUserWorkFolder(printer_, u"Shared", user, kWorkPathChars);
      // GetUserWorkFolder can answer 1 without giving a path, so success is judged by the buffer,
      // which was zeroed beforehand.
      if (user[0] == 0) ++failures;
    }
    return failures;
  };
  // The fork comes before the threads start. A child copies only the calling thread, so a lock
  // held by another one at that moment would stay locked in the child forever.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the fixture's teardown or exit handlers, which would
  // otherwise work on the tree the parent is still using.
  if (child == 0) _exit(work(kRounds) == 0 ? 0 : 1);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  // Each thread writes only its own element, so no lock is needed, and the sums are read after the
  // joins. The index is captured by value because the loop goes on changing it.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { failures[t] = work(kRounds); });
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_TRUE(IsDir(std::u16string(kDepth3) + u"\\Form\\Shared"));
}
