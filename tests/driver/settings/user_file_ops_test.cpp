/*
 * Exercises file operations that take an impersonation holder, and opens of user-named paths,
 * under different thread identities. The fixture first builds a driver work folder and a Drvlog
 * folder inside it as SYSTEM. A test then picks an identity with RunAs, calls the operations, and
 * inspects the results through host paths, bypassing the calls under test. Besides the return
 * value, the tests compare the last error, the thread identity, the holder and the reference count
 * of spoolss.dll, so that a leaked resource or a wrong identity shows up. Denied writes, the
 * hidden export and the thread token are platform state outside the fixture object, so teardown
 * must reset them.
 */
#include "driver/settings/user_file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver/settings/work_folders.h"
#include "platform/win_file.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr char16_t kSystem[] = u"SYSTEM";
constexpr char16_t kUser[] = u"PrintUser";

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The spooler runs as SYSTEM and impersonates the printing user while it calls the driver.
class UserFileOps : public SettingsFixture {
 protected:
  // The process identity is set before the folders are built, so they are made by SYSTEM and not
  // by the printing user. The path builder takes its capacity in bytes, hence sizeof. A failed
  // ASSERT here makes GoogleTest skip the test body, so the tests can rely on both folders.
  void SetUp() override {
    SettingsFixture::SetUp();
    RarivaSpoolerSetProcessIdentity(kSystem);
    WCHAR out[kWorkPathChars] = {};
    ASSERT_EQ(BuildWorkFolderPathCreate(kTestDriver, out, sizeof out, 3), kWorkFolderOk);
    folder_ = out;
    drvlog_ = folder_ + u"\\Drvlog";
    ASSERT_TRUE(CreateDirectoryW(drvlog_.c_str(), nullptr));
  }
  // A test that stops at a failed ASSERT never reaches its own clean-up. Resetting the token, the
  // denial and the hidden export here keeps them from leaking into the next test.
  void TearDown() override {
    SetThreadToken(nullptr, nullptr);
    PlatformDenyWrites(nullptr, nullptr);
    PlatformHideExport("spoolss.dll", "ImpersonatePrinterClient", FALSE);
    SettingsFixture::TearDown();
  }
  // The old token is dropped first, so switching from one user to another never impersonates on
  // top of the earlier user. For SYSTEM that is all that is needed, because a thread without a
  // token has the process identity. The ASSERT only leaves this helper, not the calling test.
  void RunAs(const char16_t* who) {
    SetThreadToken(nullptr, nullptr);
    if (std::u16string(who) == kSystem) return;  // the spooler did not impersonate
    ASSERT_TRUE(ImpersonateUser(who));
  }
  // Gives the identity under which the platform recorded the creation. Without a record the result
  // is empty and matches neither kUser nor kSystem.
  static std::u16string Creator(const std::u16string& win) {
    WCHAR id[64] = {};
    if (!PlatformCreationRecord(win.c_str(), id, 64, nullptr, 0)) return u"";
    return id;
  }
  std::string Host(const std::u16string& win) const { return WinPathToHost(win); }

  std::u16string folder_, drvlog_;
  // GoogleTest builds a new fixture object for each test, so this starts out null every time. The
  // operations receive its address, and the tests expect it to be null again after a call.
  ImpersonationHolder holder_ = nullptr;
};

enum class Op { CreateFile, CreateDirectory, DeleteFile, TempFile, MoveFile };

}  // namespace

// Every operation runs once as the caller: never as SYSTEM on behalf of the user, and the
// caller's identity is the same afterwards.
TEST_F(UserFileOps, RunOnceUnderTheCallersIdentity) {
  struct Case {
    Op op;
    bool denied;  // the printing user may not write under Drvlog
    const char16_t* who;
    bool ok;
    DWORD error;
  };
  // Five operations in three groups: the user with write access, the user denied, and SYSTEM while
  // only the user is denied. Error 5 is ERROR_ACCESS_DENIED. The third group matters for the
  // second: SYSTEM could write there, so an operation that retried as SYSTEM would succeed in a
  // denied row and fail the test.
  const Case kCases[] = {
      {Op::CreateFile, false, kUser, true, 0},      {Op::CreateFile, true, kUser, false, 5},
      {Op::CreateDirectory, false, kUser, true, 0}, {Op::CreateDirectory, true, kUser, false, 5},
      {Op::DeleteFile, false, kUser, true, 0},      {Op::DeleteFile, true, kUser, false, 5},
      {Op::TempFile, false, kUser, true, 0},        {Op::TempFile, true, kUser, false, 5},
      {Op::MoveFile, false, kUser, true, 0},        {Op::MoveFile, true, kUser, false, 5},
      {Op::CreateFile, true, kSystem, true, 0},     {Op::CreateDirectory, true, kSystem, true, 0},
      {Op::DeleteFile, true, kSystem, true, 0},     {Op::TempFile, true, kSystem, true, 0},
      {Op::MoveFile, true, kSystem, true, 0},
  };
  int row = 0;
  for (const Case& c : kCases) {
    // The trace shows the row number before the increment and the names use it afterwards, so the
    // first row traces as 0 and works on item1. Separate names keep what one row leaves behind
    // from affecting the next.
    SCOPED_TRACE(row++);
    const std::u16string target = drvlog_ + u"\\item" + Utf8ToWide(std::to_string(row));
    const std::u16string source = drvlog_ + u"\\source" + Utf8ToWide(std::to_string(row));
    // What delete and move work on exists beforehand, made by the spooler's own set-up.
    if (c.op == Op::DeleteFile) std::ofstream(Host(target)) << "old";
    if (c.op == Op::MoveFile) std::ofstream(Host(source)) << "moved";
    // Denied and permitted rows alternate, so the previous denial is lifted before a new one is
    // set. Otherwise the second row's denial would still hold in the third, which expects success.
    PlatformDenyWrites(nullptr, nullptr);
    if (c.denied) PlatformDenyWrites(drvlog_.c_str(), kUser);
    RunAs(c.who);
    // Counted after the row's files are prepared and right before the call, so a difference can
    // only come from the operation itself.
    const DWORD system_before = PlatformFileChangesBy(kSystem);
    const std::u16string before = ThreadIdentity();
    SetLastError(0);
    bool ok = false;
    // The temp file operation chooses its own name, so its case replaces this with the name
    // returned. The others work on the target.
    std::u16string made = target;
    switch (c.op) {
      case Op::CreateFile: {
        HANDLE h = CreateFileWithSelfFallback(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr, &holder_);
        ok = h != INVALID_HANDLE_VALUE;
        if (ok) CloseHandle(h);
        break;
      }
      case Op::CreateDirectory: ok = CreateDirectoryWithSelfFallback(target.c_str(), nullptr, &holder_); break;
      case Op::DeleteFile: ok = DeleteFileWithSelfFallback(target.c_str(), &holder_); break;
      case Op::TempFile: {
        WCHAR out[MAX_PATH] = {};
        const UINT n = GetTempFileNameWithSelfFallback(drvlog_.c_str(), u"zor", 0, out, &holder_);
        ok = n != 0;
        made = out;
        break;
      }
      case Op::MoveFile: ok = MoveFileWithSelfFallback(source.c_str(), target.c_str(), &holder_); break;
    }
    // Saved before the checks below make further calls that could replace it. It is compared only
    // in failing rows, since a successful call need not leave a particular code.
    const DWORD error = GetLastError();
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(ThreadIdentity(), before);
    // A null holder and a zero reference count are required after failures as well as successes,
    // so an early return that forgets to release is caught too.
    EXPECT_EQ(holder_, nullptr);
    EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 0u);
    // SYSTEM rows are left out because their own changes rightly raise this counter.
    if (std::u16string(c.who) != kSystem) {
      EXPECT_EQ(PlatformFileChangesBy(kSystem), system_before);
    }
    struct stat st{};
    // lstat looks at the entry itself, so a link in its place would not be followed.
    const bool exists = lstat(Host(made).c_str(), &st) == 0;
    switch (c.op) {
      case Op::CreateFile:
      case Op::CreateDirectory:
      case Op::TempFile:
        EXPECT_EQ(exists, c.ok);
        if (c.ok) {
      EXPECT_EQ(Creator(made), c.who);
    }
        break;
      // Deletion is the reverse of the others: the file must be gone after success and still be
      // there after a refusal.
      case Op::DeleteFile: EXPECT_EQ(exists, !c.ok); break;
      case Op::MoveFile:
        EXPECT_EQ(exists, c.ok);
        if (c.ok) {
      EXPECT_EQ(Slurp(Host(made)), "moved");
    }
        break;
    }
  }
}

// Three paths are tried as both identities: a link as the file itself, an existing file behind a
// linked folder, and a new name behind that folder. The refusals alone would not prove that
// nothing happened first, so the end of the test inspects the contents, the folder listing and the
// link.
TEST_F(UserFileOps, LinksAnywhereOnThePathAreRefusedAndTheirTargetsKeepTheirBytes) {
  const std::string outside = root_ + "/outside";
  ASSERT_TRUE(MakeHostDirectories(outside));
  std::ofstream(outside + "/victim") << "precious";
  // A link as the last component (to a file) and as an inner folder (to a folder).
  const std::u16string last = drvlog_ + u"\\log";
  const std::u16string inner = drvlog_ + u"\\Office";
  ASSERT_EQ(symlink((outside + "/victim").c_str(), Host(last).c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), Host(inner).c_str()), 0);
  const std::u16string via_inner = inner + u"\\victim";
  const std::u16string via_inner_new = inner + u"\\new";
  const std::u16string plain = drvlog_ + u"\\plain";
  // Serves as the source of the refused moves. Finding its text under the old name at the end
  // shows that none of them went through.
  std::ofstream(Host(plain)) << "mine";
  for (const char16_t* who : {kUser, kSystem}) {
    RunAs(who);
    for (const std::u16string* path : {&last, &via_inner, &via_inner_new}) {
      // Followed through the link, CREATE_ALWAYS and TRUNCATE_EXISTING would empty the victim,
      // while OPEN_ALWAYS and CREATE_NEW could create the new name. The link must also win over
      // the usual answers, such as ERROR_FILE_EXISTS for CREATE_NEW on an existing file.
      for (DWORD disposition : {CREATE_ALWAYS, OPEN_ALWAYS, TRUNCATE_EXISTING, OPEN_EXISTING, CREATE_NEW}) {
        // Each round expects the same code, so without this reset one left over from the previous
        // round would satisfy the check.
        SetLastError(0);
        EXPECT_EQ(CreateFileWithSelfFallback(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0,
                                             nullptr, &holder_),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      }
      EXPECT_FALSE(DeleteFileWithSelfFallback(path->c_str(), &holder_));
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      EXPECT_FALSE(MoveFileWithSelfFallback(plain.c_str(), path->c_str(), &holder_));
      EXPECT_FALSE(MoveFileWithSelfFallback(path->c_str(), (drvlog_ + u"\\taken").c_str(), &holder_));
    }
    // A link to a folder does not count as a folder that already exists, although a real existing
    // folder makes this call succeed.
    EXPECT_FALSE(CreateDirectoryWithSelfFallback(inner.c_str(), nullptr, &holder_));
    EXPECT_FALSE(CreateDirectoryWithSelfFallback((inner + u"\\sub").c_str(), nullptr, &holder_));
    WCHAR out[MAX_PATH] = {};
    EXPECT_EQ(GetTempFileNameWithSelfFallback(inner.c_str(), u"zor", 0, out, &holder_), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(Slurp(outside + "/victim"), "precious");
  // The victim must be the only entry, so no new file, subfolder or temp file was made through the
  // link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
  EXPECT_EQ(Slurp(Host(plain)), "mine");
  struct stat st{};
  // The link must still be a link, neither deleted nor replaced by a regular file.
  EXPECT_TRUE(lstat(Host(last).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 0u);
}

// RunAs is not called and no denial is set, so the thread has the SYSTEM identity and a refusal
// must come from the arguments, not from missing rights.
TEST_F(UserFileOps, HostileNamesAndMissingHolderTouchNothing) {
  std::ofstream(Host(drvlog_ + u"\\keep")) << "k";
  // Covers dot components, wildcards, reserved and control characters, a stream colon, a forward
  // slash, empty components, relative and network paths, an empty name, and a component of 260
  // characters.
  const std::u16string kNames[] = {
      drvlog_ + u"\\..\\..\\x",  drvlog_ + u"\\.\\x", drvlog_ + u"\\a*", drvlog_ + u"\\a?b", drvlog_ + u"\\a|b",
      drvlog_ + u"\\a\"b",       drvlog_ + u"\\a<b",  drvlog_ + u"\\a>", drvlog_ + u"\\a:b", drvlog_ + u"\\a/b",
      drvlog_ + u"\\a\x01",      drvlog_ + u"\\\\x",  drvlog_ + u"\\",   u"relative\\x",      u"\\\\srv\\share\\x",
      u"",                       drvlog_ + u"\\" + std::u16string(260, u'x')};
  // Walks the whole root and not just Drvlog, because a name such as ..\..\x would land two levels
  // higher and go unnoticed in a narrower count.
  const auto count = [this] {
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root_); it != decltype(it)(); ++it) ++n;
    return n;
  };
  const size_t before = count();
  for (const std::u16string& name : kNames) {
    SetLastError(0);
    EXPECT_EQ(CreateFileWithSelfFallback(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr, &holder_),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << WideToUtf8(name);
    EXPECT_FALSE(CreateDirectoryWithSelfFallback(name.c_str(), nullptr, &holder_));
    EXPECT_FALSE(DeleteFileWithSelfFallback(name.c_str(), &holder_));
    // The source exists and has a good name, so only the target can be the reason for the refusal.
    EXPECT_FALSE(MoveFileWithSelfFallback((drvlog_ + u"\\keep").c_str(), name.c_str(), &holder_));
    WCHAR out[MAX_PATH] = {};
    EXPECT_EQ(GetTempFileNameWithSelfFallback(name.c_str(), u"z", 0, out, &holder_), 0u);
  }
  WCHAR out[MAX_PATH] = {};
  // Here the folder is good and the prefix is at fault. It becomes part of the file name, so dots
  // and separators in it are refused as well.
  EXPECT_EQ(GetTempFileNameWithSelfFallback(drvlog_.c_str(), u"..", 0, out, &holder_), 0u);
  EXPECT_EQ(GetTempFileNameWithSelfFallback(drvlog_.c_str(), u"a\\b", 0, out, &holder_), 0u);
  EXPECT_EQ(CreateFileWithSelfFallback(nullptr, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr, &holder_),
            INVALID_HANDLE_VALUE);
  // Without a holder nothing is tried.
  const std::u16string fine = drvlog_ + u"\\fine";
  // The name is valid and the identity may write there, which leaves the null holder as the only
  // reason. The code is therefore ERROR_INVALID_PARAMETER and not ERROR_INVALID_NAME.
  EXPECT_EQ(CreateFileWithSelfFallback(fine.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CreateDirectoryWithSelfFallback(fine.c_str(), nullptr, nullptr));
  EXPECT_EQ(GetTempFileNameWithSelfFallback(drvlog_.c_str(), u"z", 0, out, nullptr), 0u);
  EXPECT_EQ(count(), before);
  EXPECT_EQ(Slurp(Host(drvlog_ + u"\\keep")), "k");
}

TEST_F(UserFileOps, ExistingFolderTempNumbersAndPlainFiles) {
  RunAs(kUser);
  // An existing folder is made already; an existing file of that name is not a folder.
  EXPECT_TRUE(CreateDirectoryWithSelfFallback(drvlog_.c_str(), nullptr, &holder_));
  std::ofstream(Host(drvlog_ + u"\\file")) << "f";
  EXPECT_FALSE(CreateDirectoryWithSelfFallback((drvlog_ + u"\\file").c_str(), nullptr, &holder_));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The number GetTempFileNameW gave, and its file.
  WCHAR out[MAX_PATH] = {};
  // Only the first three characters of the prefix go into the name, so zorx gives zor, then the
  // number in upper-case hex without padding, then .tmp.
  const UINT n = GetTempFileNameWithSelfFallback(drvlog_.c_str(), u"zorx", 0, out, &holder_);
  ASSERT_NE(n, 0u);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", n);
  EXPECT_EQ(std::u16string(out), drvlog_ + u"\\zor" + Utf8ToWide(hex) + u".tmp");
  // Only the low 16 bits of a number supplied by the caller are used: 0x1ABCD becomes 0xABCD, and
  // that is what is returned.
  EXPECT_EQ(GetTempFileNameWithSelfFallback(drvlog_.c_str(), u"zor", 0x1ABCD, out, &holder_), 0xABCDu);
  // Plain files: write, read back, rename, delete.
  const std::u16string a = drvlog_ + u"\\a.dat", b = drvlog_ + u"\\b.dat";
  HANDLE h = CreateFileWithSelfFallback(a.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr, &holder_);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
  CloseHandle(h);
  // CREATE_NEW must refuse the name the second time. The read after the rename also shows that
  // this attempt left the three bytes alone.
  EXPECT_EQ(CreateFileWithSelfFallback(a.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr, &holder_),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_TRUE(MoveFileWithSelfFallback(a.c_str(), b.c_str(), &holder_));
  EXPECT_EQ(Slurp(Host(b)), "abc");
  EXPECT_TRUE(DeleteFileWithSelfFallback(b.c_str(), &holder_));
  EXPECT_FALSE(DeleteFileWithSelfFallback(b.c_str(), &holder_));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(holder_, nullptr);
}

// Follows the object's lifetime through the reference count of spoolss.dll: creating it takes one
// reference, and only a successful free gives it back. The second half checks the same for a
// holder that owns such an object.
TEST_F(UserFileOps, SpoolerImpersonationObject) {
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 0u);
  SpoolerImpersonation* object = CreateSpoolerImpersonation();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->si_Size, 32u);
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 1u);
  // Revert and restore through the library.
  RunAs(u"Anna");
  // Reverting hands back the token of the impersonated user, and the caller must pass that token
  // on to restore the identity. A name other than kUser shows that the identity comes from the
  // token.
  HANDLE token = RevertToPrinterSelfVia(object);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(ThreadIdentity(), kSystem);
  EXPECT_TRUE(ImpersonatePrinterClientVia(object, token));
  EXPECT_EQ(ThreadIdentity(), u"Anna");
  EXPECT_FALSE(ImpersonatePrinterClientVia(object, nullptr));
  // A wrong size field is refused by everything and frees nothing.
  object->si_Size = 31;
  EXPECT_EQ(RevertToPrinterSelfVia(object), nullptr);
  EXPECT_EQ(ThreadIdentity(), u"Anna");
  EXPECT_FALSE(FreeSpoolerImpersonation(object));
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 1u);
  // The size has to be put back, or the free below would be refused again and the library
  // reference would stay at 1.
  object->si_Size = 32;
  EXPECT_TRUE(FreeSpoolerImpersonation(object));
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 0u);
  EXPECT_FALSE(FreeSpoolerImpersonation(nullptr));

  // A library without one of the calls gives no object and is let go.
  PlatformHideExport("spoolss.dll", "ImpersonatePrinterClient", TRUE);
  EXPECT_EQ(CreateSpoolerImpersonation(), nullptr);
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 0u);
  ImpersonationHolder holder = nullptr;
  EXPECT_FALSE(CreatePdevImpersonation(&holder));
  EXPECT_EQ(holder, nullptr);
  PlatformHideExport("spoolss.dll", "ImpersonatePrinterClient", FALSE);

  // The holder keeps one object; releasing clears it and always answers 1.
  ASSERT_TRUE(CreatePdevImpersonation(&holder));
  // The second create must keep the same object and add no reference, so a single release is
  // enough to bring the count from 1 to 0.
  void* first = holder;
  EXPECT_TRUE(CreatePdevImpersonation(&holder));
  EXPECT_EQ(holder, first);
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 1u);
  EXPECT_EQ(ReleasePdevImpersonation(&holder), 1);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(ReleasePdevImpersonation(&holder), 1);
  EXPECT_EQ(ReleasePdevImpersonation(nullptr), 1);
  EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 0u);
}

// A path the application or the user names (a preview or form file): only a plain absolute
// name opens, nothing is made or opened for any other, and the checks come before any open.
TEST_F(UserFileOps, UserNamedPathsAreCheckedBeforeAnyOpen) {
  RunAs(kUser);
  std::ofstream(Host(drvlog_ + u"\\page.pv")) << "pv";
  const std::u16string good = drvlog_ + u"\\page.pv";
  struct Case {
    std::u16string path;
    bool ok;
  };
  const std::u16string pad(259 - 3, u'p');
  // Windows ignores a trailing dot or space, so such a name would silently mean another file.
  // Device names are matched without case, with an extension or trailing space, and in inner
  // folders too. The match covers the whole base name, so Com1 is refused while com10 and
  // console.pv pass.
  const Case kCases[] = {
      {good, true},
      {u"C:\\..\\x", false},
      {u"x.pv", false},
      {u"\\\\?\\C:\\x", false},
      {u"\\\\.\\C:\\x", false},
      {u"\\\\srv\\share\\x.pv", false},
      {u"C:\\a\\*.pv", false},
      {u"C:\\a\\?.pv", false},
      {u"C:x.pv", false},
      {drvlog_ + u"\\.\\page.pv", false},
      {drvlog_ + u"\\page.pv.", false},
      {drvlog_ + u"\\page.pv ", false},
      {drvlog_ + u"\\page.pv:stream", false},
      {u"C:\\NUL", false},
      {u"C:\\a\\con.txt", false},
      {u"C:\\a\\Com1", false},
      {u"C:\\a\\LPT9.pv", false},
      {u"C:\\a\\aux \\x", false},
      {u"C:\\a\\CONOUT$", false},
      {u"C:\\a\\console.pv", true},  // only the reserved names themselves
      {u"C:\\a\\com10", true},
      {u"C:\\" + pad, true},          // 259 characters: a name for that long a path
      {u"C:\\" + pad + u"p", false},  // 260
  };
  const DWORD files_before = PlatformOpenFileCount();
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.path));
    EXPECT_EQ(IsUserSuppliedPath(c.path.c_str()), c.ok ? 1 : 0);
    // Accepted names are not opened here, since OPEN_ALWAYS could create them. The one that exists
    // is opened after the loop.
    if (c.ok) continue;
    SetLastError(0);
    // OPEN_ALWAYS does not need an existing file, so a bad name that got past the check would not
    // be stopped merely because nothing is there.
    EXPECT_EQ(CreateUserNamedFile(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(IsUserSuppliedPath(nullptr), 0);
  // An unterminated name is refused without reading past MAX_PATH characters.
  WCHAR unterminated[MAX_PATH];
  std::fill(std::begin(unterminated), std::end(unterminated), u'a');
  std::memcpy(unterminated, u"C:\\", 6);
  EXPECT_EQ(IsUserSuppliedPath(unterminated), 0);
  EXPECT_EQ(PlatformOpenFileCount(), files_before);

  HANDLE h = CreateUserNamedFile(good.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A FIFO under a good name is refused by the open itself, at once.
  const std::u16string fifo = drvlog_ + u"\\fifo.pv";
  ASSERT_EQ(mkfifo(Host(fifo).c_str(), 0666), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none, so an open that did
  // not refuse it could hang the test.
  EXPECT_EQ(CreateUserNamedFile(fifo.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, nullptr, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(PlatformOpenFileCount(), files_before);
}

// The file opens only while the thread is the printing user: not the spooler, and the owner
// of the job when the job can be read.
TEST_F(UserFileOps, UserNamedFilesOpenOnlyAsThePrintingUser) {
  std::ofstream(Host(drvlog_ + u"\\page.pv")) << "pv";
  const std::u16string path = drvlog_ + u"\\page.pv";
  RunAs(kUser);
  DOC_INFO_1W doc{const_cast<LPWSTR>(u"doc"), nullptr, nullptr};
  // Started while the thread is kUser, so that user becomes the owner with whom the rows below are
  // compared.
  const DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
  ASSERT_NE(job, 0u);
  struct Case {
    const char16_t* who;
    HANDLE printer;
    DWORD job;
    bool ok;
  };
  // Two conditions are at work: the thread must not be SYSTEM, and it must match the job's owner
  // if the job can be read. So Other is refused with the real job but accepted without one, while
  // SYSTEM is refused either way.
  const Case kCases[] = {
      {kUser, printer_, job, true},      {u"printuser", printer_, job, true},  // names compare without case
      {u"Other", printer_, job, false},  {kSystem, printer_, job, false},
      {kSystem, nullptr, 0, false},      {u"Other", nullptr, 0, true},  // no job to compare with
      {kUser, printer_, job + 100, true},  // an unreadable job leaves only the spooler test
  };
  const DWORD files_before = PlatformOpenFileCount();
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.who));
    RunAs(c.who);
    EXPECT_EQ(IsPrintingUserThread(c.printer, c.job), c.ok ? 1 : 0);
    SetLastError(0);
    HANDLE h = CreateUserNamedFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, c.printer, c.job);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    } else {
      // The path itself is good, so the code must be the one for the wrong identity and not
      // ERROR_INVALID_NAME.
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(PlatformOpenFileCount(), files_before);
  }
  RunAs(kUser);
  EXPECT_TRUE(EndDocPrinter(printer_));
}
