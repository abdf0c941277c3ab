#include "platform/win_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/spooler/spool_testing.h"
#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_file.h"
#include "platform/win_path.h"

namespace {

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rariva-security-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    PlatformSetRoot(root_.c_str());
    RarivaSpoolerReset();
  }
  void TearDown() override {
    PlatformSetVersion(10, 0);
    PlatformFailFolderPath(FALSE);
    RarivaSpoolerReset();
    PlatformSetRoot(nullptr);
    (void)std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string root_;
};

}  // namespace

TEST_F(Security, DescriptorStringsOfTheGrammarOnly) {
  struct Case {
    const char16_t* text;
    bool ok;
  };
  const Case kCases[] = {
      {u"D:(A;OICI;GA;;;SY)", true},
      {u"D:(A;OICI;GR;;;WD)(A;OICI;GA;;;BU)(A;OICI;GA;;;LS)(A;OICI;GA;;;IU)(A;OICI;GA;;;RE)(A;OICI;GA;;;BO)", true},
      {u"", false},
      {u"D:", false},
      {u"D:(A;OICI;GW;;;SY)", false},
      {u"D:(D;OICI;GA;;;SY)", false},
      {u"D:(A;OICI;GA;;;XX)", false},
      {u"D:(A;OICI;GA;;;SY", false},
      {u"O:SYD:(A;OICI;GA;;;SY)", false},
      {u"D:(A;OICI;GA;;;SY)x", false},
      {u"D:(A;CI;GA;;;SY)", false},
  };
  for (const Case& c : kCases) {
    void* sd = reinterpret_cast<void*>(1);
    ULONG size = 0;
    EXPECT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &sd, &size) != FALSE, c.ok)
        << WideToUtf8(c.text);
    if (c.ok) {
      EXPECT_NE(sd, nullptr);
      EXPECT_GT(size, 0u);
      EXPECT_EQ(LocalFree(sd), nullptr);
    } else {
      EXPECT_EQ(sd, nullptr);
    }
  }
  void* sd = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;OICI;GA;;;SY)", 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

  // A folder made with the block remembers the string and its maker.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;OICI;GA;;;SY)", 1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, TRUE};
  ASSERT_TRUE(CreateDirectoryW(u"C:\\made", &sa));
  LocalFree(sd);
  WCHAR who[32] = {}, text[64] = {};
  ASSERT_TRUE(PlatformCreationRecord(u"C:\\made", who, 32, text, 64));
  EXPECT_EQ(std::u16string(who), u"PrintUser");
  EXPECT_EQ(std::u16string(text), u"D:(A;OICI;GA;;;SY)");
  EXPECT_FALSE(PlatformCreationRecord(u"C:\\other", who, 32, text, 64));
}

TEST_F(Security, UserNameFollowsTheThreadsIdentity) {
  WCHAR name[64] = {};
  DWORD size = 64;
  ASSERT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(std::u16string(name), u"PrintUser");
  EXPECT_EQ(size, 10u);
  HANDLE token = RevertToPrinterSelf();
  size = 6;
  EXPECT_FALSE(GetUserNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 7u);
  EXPECT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(std::u16string(name), u"SYSTEM");
  ASSERT_TRUE(ImpersonatePrinterClient(token));
  size = 64;
  EXPECT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(std::u16string(name), u"PrintUser");
}

TEST_F(Security, VersionTestAgreesWithTheReportedVersion) {
  struct Case {
    DWORD major, minor;
    bool at_least_51;
  };
  for (const Case& c : {Case{5, 0, false}, Case{5, 1, true}, Case{6, 0, true}, Case{10, 0, true}, Case{4, 9, false}}) {
    PlatformSetVersion(c.major, c.minor);
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof want;
    want.dwMajorVersion = 5;
    want.dwMinorVersion = 1;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    EXPECT_EQ(VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE, c.at_least_51);
    OSVERSIONINFOW got{};
    got.dwOSVersionInfoSize = sizeof got;
    ASSERT_TRUE(GetVersionExW(&got));
    EXPECT_EQ(got.dwMajorVersion, c.major);
    EXPECT_EQ(got.dwMinorVersion, c.minor);
  }
}

TEST_F(Security, CommonAppDataAndLinks) {
  WCHAR path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), kHresultPathNotFound);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\ProgramData");
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x1A, nullptr, 0, path), E_INVALIDARG);
  PlatformFailFolderPath(TRUE);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), E_FAIL);
  PlatformFailFolderPath(FALSE);

  std::ofstream(root_ + "/target") << "bytes";
  ASSERT_EQ(symlink((root_ + "/target").c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink(root_.c_str(), (root_ + "/dirlink").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\link") & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
            FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesW(u"C:\\dirlink") & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
            FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\target") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(u"C:\\link", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  FindClose(find);
  // Opened without following, the link is refused; followed, it reaches its target.
  EXPECT_EQ(CreateFileW(u"C:\\link", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = CreateFileW(u"C:\\link", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  std::ifstream in(root_ + "/target");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "bytes");
}

TEST_F(Security, WriteRulesDenyOneIdentityBelowAFolder) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\shared", nullptr));
  PlatformDenyWrites(u"C:\\shared", u"PrintUser");
  EXPECT_EQ(CreateFileW(u"C:\\shared\\f", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\shared\\d", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CreateDirectoryW(u"C:\\sharedx", nullptr));  // a sibling with the same prefix is not below
  HANDLE token = RevertToPrinterSelf();
  const DWORD system_before = PlatformFileChangesBy(u"SYSTEM");
  HANDLE h = CreateFileW(u"C:\\shared\\f", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(PlatformFileChangesBy(u"SYSTEM"), system_before + 1);
  ASSERT_TRUE(ImpersonatePrinterClient(token));
  EXPECT_FALSE(DeleteFileW(u"C:\\shared\\f"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Reading stays allowed.
  h = CreateFileW(u"C:\\shared\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  PlatformDenyWrites(nullptr, nullptr);
  EXPECT_TRUE(DeleteFileW(u"C:\\shared\\f"));
}
