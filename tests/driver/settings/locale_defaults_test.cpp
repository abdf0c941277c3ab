/*
 * These tests check how the driver derives its defaults, Letter or A4, the custom size unit and
 * the Japan flag, from the locale of the right user. The fixture makes the process SYSTEM, loads
 * the helper DLL and names a console user; each test then picks who the thread impersonates and
 * which locale strings that user has. The driver has to find whose locale counts, read it and
 * leave the thread as it found it. Identity, versions and locales are set through platform hooks
 * that outlive a test, so teardown puts them back.
 */
#include "driver/settings/locale_defaults.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/settings/default_settings.h"
#include "platform/win_security.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr char16_t kSystem[] = u"SYSTEM";
constexpr char16_t kUser[] = u"PrintUser";
using ConsoleSetProc = void (*)(DWORD session, LPCWSTR user);

class LocaleDefaults : public SettingsFixture {
 protected:
  // The process identity is set before the helper is loaded and used. A failed assertion here
  // skips the test body but still runs TearDown, which is why helper_ starts as null and is
  // checked there. The console starts as session 1 with ConsoleUser logged on.
  void SetUp() override {
    SettingsFixture::SetUp();
    RarivaSpoolerSetProcessIdentity(kSystem);
    // Kept loaded, so that what the test sets stays while the driver loads and frees it.
    helper_ = LoadLibraryExW(HostPathToWin(BinFolder() + "/zorcs64.dll").c_str(), nullptr, 0);
    ASSERT_NE(helper_, nullptr);
    console_set_ = ProcAs<ConsoleSetProc>(GetProcAddress(helper_, "RarivaConsoleSet"));
    ASSERT_NE(console_set_, nullptr);
    console_set_(1, u"ConsoleUser");
  }
  // The thread token is dropped first, so the resets and the base teardown do not run under the
  // last impersonated user. console_set_ points into the helper and must not be called after
  // FreeLibrary.
  void TearDown() override {
    SetThreadToken(nullptr, nullptr);
    PlatformSetUserLocale(nullptr, nullptr, nullptr, nullptr);
    PlatformSetSystemLcid(0x0409);
    PlatformSetVersion(10, 0);
    if (helper_ != nullptr) FreeLibrary(helper_);
    SettingsFixture::TearDown();
  }
  // The spooler calling the driver: impersonating the printing user, impersonating nobody
  // (the process is SYSTEM), or after RevertToPrinterSelf (impersonating SYSTEM).
  enum class Thread { User, SystemProcess, SystemReverted };
  // The current token is cleared first, so every call starts from no impersonation whatever the
  // previous row left. SystemProcess stops there: the thread then acts with the identity of the
  // process itself. The assertion returns only from this method; the calling test goes on, marked
  // as failed.
  void Become(Thread t) {
    SetThreadToken(nullptr, nullptr);
    if (t == Thread::SystemProcess) return;
    ASSERT_TRUE(ImpersonateUser(t == Thread::User ? kUser : kSystem));
  }
  // OpenThreadToken fails when the thread has no token of its own, which tells SystemProcess from
  // SystemReverted although both act as SYSTEM. TRUE makes the access check use the process
  // identity instead of the impersonated one. The handle is closed because a test compares open
  // token counts around this call.
  static bool Impersonating() {
    HANDLE t = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) return false;
    CloseHandle(t);
    return true;
  }
  HMODULE helper_ = nullptr;
  ConsoleSetProc console_set_ = nullptr;
};

}  // namespace

// Kind 2 goes with a letter locale and kind 1 with an A4 one.
TEST_F(LocaleDefaults, SystemLocalePaperKind) {
  struct Case {
    LCID lcid;
    uint32_t kind;
  };
  // The whole LCID counts, not just its language part: 0x080A and 0x040A are both Spanish but give
  // 2 and 1, and the French 0x0C0C and 0x040C differ the same way. An LCID of 0 gives 2.
  const Case kCases[] = {{0x0409, 2}, {0x1009, 2}, {0x2809, 2}, {0x080A, 2}, {0x4C0A, 2}, {0x0C0C, 2},
                         {0, 2},      {0x0809, 1}, {0x1C0A, 1}, {0x500A, 1}, {0x040A, 1}, {0x040C, 1},
                         {0x100A, 2}, {0x0411, 1}, {0x0407, 1}};
  for (const Case& c : kCases) {
    PlatformSetSystemLcid(c.lcid);
    EXPECT_EQ(GetSystemLocalePaperKind(), c.kind) << std::hex << c.lcid;
  }
  // Before 5.1 the system locale decides, Japanese by its language.
  PlatformSetVersion(5, 0);
  PlatformSetSystemLcid(0x0411);
  EXPECT_EQ(IsJapaneseLocale(printer_, nullptr), 1);
  EXPECT_EQ(IsLetterLocale(printer_, nullptr), 0);
  // An LCID of 0 falls to letter and not Japan, in line with kind 2 in the table above.
  PlatformSetSystemLcid(0);
  EXPECT_EQ(IsJapaneseLocale(printer_, nullptr), 0);
  EXPECT_EQ(IsLetterLocale(printer_, nullptr), 1);
}

// One table over who the thread is, whose locale is there and the console session.
TEST_F(LocaleDefaults, WhoseLocaleIsReadAndTheThreadComesBackAsItWas) {
  PlatformSetUserLocale(u"ConsoleUser", u"1", u"1", u"1");  // a letter user at the console
  PlatformSetUserLocale(kUser, u"9", u"0", u"81");          // the printing user: A4, metric, Japan
  PlatformSetUserLocale(kSystem, u"9", u"0", u"44");        // the service's own: A4, metric
  struct Case {
    DWORD major, minor;
    Thread thread;
    DWORD session;
    int letter, japan;
    uint32_t unit;  // words 27 and 31
  };
  // The three users have different strings, so a wrong source shows in the result. For SYSTEM at
  // version 10.0, session 1 gives the console user's letter and unit 1, while no session gives
  // SYSTEM's A4 and unit 0. The 5.0 row for the printing user yields letter and no Japan despite
  // the strings "9" and "81", because the system locale is asked instead.
  const Case kCases[] = {
      {10, 0, Thread::User, 1, 0, 1, 0},                 // the user's own locale, no token fetched
      {10, 0, Thread::SystemProcess, 1, 1, 0, 1},        // the console user's
      {10, 0, Thread::SystemReverted, 1, 1, 0, 1},
      {10, 0, Thread::SystemProcess, kNoConsoleSession, 0, 0, 0},  // nobody at the console: SYSTEM's own
      {10, 0, Thread::SystemReverted, kNoConsoleSession, 0, 0, 0},
      {5, 1, Thread::SystemReverted, 1, 1, 0, 1},
      // Before 5.1: the system locale (0x0409 letter) and measurement of the thread itself.
      {5, 0, Thread::SystemReverted, 1, 1, 0, 0},
      {5, 0, Thread::User, 1, 1, 0, 0},
  };
  int row = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(row++);
    PlatformSetVersion(c.major, c.minor);
    console_set_(c.session, u"ConsoleUser");
    Become(c.thread);
    // Identity, impersonation state and token count are taken after Become and before the first
    // driver call, so that the checks at the end of the row measure only what the driver did.
    const std::u16string who = ThreadIdentity();
    const bool impersonating = Impersonating();
    const DWORD tokens = RarivaSpoolerOpenTokens();
    EXPECT_EQ(IsLetterLocale(printer_, nullptr), c.letter);
    EXPECT_EQ(IsJapaneseLocale(printer_, nullptr), c.japan);
    PrivateSettings s = DefaultSettingsTable();
    EXPECT_EQ(SetCustomSizeUnitWords(printer_, nullptr, &s), 1);
    EXPECT_EQ(s.ps_Words[ps_CustomPaper27], c.unit);
    EXPECT_EQ(s.ps_Words[ps_OutputCustom31], c.unit);
    // Items 4217 "24 1 1 9 | 28 1 1 9" and 4218 "1 1 9" of the shipped model.
    s.ps_Words[ps_PaperSize] = s.ps_Words[ps_OutputPaperSize] = 0;
    // Each entry of item 4217 is a word index, a condition kind, the value if the condition holds
    // and the value if not. "24 1 1 9" thus writes 1 to word 24 in a letter locale and 9
    // elsewhere. The words are zeroed beforehand because a default already in place would hide a
    // missing write.
    EXPECT_EQ(ApplyLocaleDefaults(printer_, nullptr, &s), 1);
    EXPECT_EQ(s.ps_Words[ps_PaperSize], c.letter ? 1u : 9u);
    EXPECT_EQ(s.ps_Words[ps_OutputPaperSize], c.letter ? 1u : 9u);
    uint32_t paper = 0;
    EXPECT_EQ(GetLocaleDefaultPaper(printer_, nullptr, &s, &paper), 1);
    EXPECT_EQ(paper, c.letter ? 1u : 9u);
    // SystemProcess and SystemReverted have the same identity, so the name alone would not show a
    // token left on the thread or dropped from it; the next check does. The token and module
    // counts catch a handle not closed or a library not freed on any of the paths above.
    EXPECT_EQ(ThreadIdentity(), who);
    EXPECT_EQ(Impersonating(), impersonating);
    EXPECT_EQ(RarivaSpoolerOpenTokens(), tokens);
    EXPECT_EQ(PlatformModuleRefs("spoolss.dll"), 0u);
    EXPECT_EQ(PlatformModuleRefs("zorcs64.dll"), 1u);  // the test's own load
  }
}

TEST_F(LocaleDefaults, LocaleStringsAndTheirFallbacks) {
  struct Case {
    const char16_t* paper;
    const char16_t* measure;
    const char16_t* country;
    uint32_t paper_kind, measure_kind;
    int japan;
  };
  // Paper "01" and country "081" count like "1" and "81", but measure "00" does not count like
  // "0": it gives 2, as a missing or empty string does. The fallbacks therefore differ, A4 for the
  // paper and 2 for the measure. "810" shows that a country merely starting with 81 is not Japan.
  const Case kCases[] = {
      {u"1", u"0", u"81", 2, 1, 1}, {u"9", u"1", u"1", 1, 2, 0},    {u"8", u"0", u"810", 1, 1, 0},
      {nullptr, nullptr, nullptr, 1, 2, 0}, {u"01", u"00", u"081", 2, 2, 1}, {u"", u"", u"", 1, 2, 0},
  };
  Become(Thread::User);
  for (const Case& c : kCases) {
    PlatformSetUserLocale(kUser, c.paper, c.measure, c.country);
    EXPECT_EQ(GetUserLocalePaperKind(printer_, nullptr), c.paper_kind);
    EXPECT_EQ(GetUserMeasurePaperKind(printer_, nullptr), c.measure_kind);
    EXPECT_EQ(IsUserCountryJapan(printer_, nullptr), c.japan);
  }
  // The thread's identity decides: the process is SYSTEM all along, yet the answer is 0 while the
  // printing user is impersonated.
  EXPECT_EQ(IsRunningAsSystem(), 0);
  Become(Thread::SystemReverted);
  EXPECT_EQ(IsRunningAsSystem(), 1);
  // A name that begins with SYSTEM catches a comparison by prefix. The test gives up its own hold
  // on the token once the thread has it.
  HANDLE token = RarivaSpoolerCreateToken(u"SYSTEMX");
  SetThreadToken(nullptr, token);
  RarivaSpoolerReleaseToken(token);
  EXPECT_EQ(IsRunningAsSystem(), 0);  // exactly "SYSTEM"
}

TEST_F(LocaleDefaults, LocaleItemsAppliedInOrderAndBounded) {
  struct Case {
    const char* items4217;
    int result;
    uint32_t w24, w28, w100;
  };
  // The printing user is in a letter locale, not in Japan.
  PlatformSetUserLocale(kUser, u"1", u"1", u"1");
  Become(Thread::User);
  // Kind 1 asks for a letter locale and kind 2 for Japan, so "24 2 43 9" yields 9 for this user
  // and "28 1 5 6" yields 5. An index out of range skips only its entry, and word 100 still gets
  // 3. An unknown kind ends the walk with result 0, but earlier writes stay: word 24 keeps its 2
  // while words 28 and 100 keep 0 and the default 127.
  const Case kCases[] = {
      {"drv 4217 : u32 24 1 1 9 | 28 1 1 9", 1, 1, 1, 127},
      {"drv 4217 : u32 24 2 43 9 | 28 1 5 6", 1, 9, 5, 127},
      {"drv 4217 : u32 236 1 7 7 | 100 1 3 4", 1, 0, 0, 3},  // word 236 lies outside: skipped
      {"drv 4217 : u32 24 1 2 3 | 28 3 1 1 | 100 1 5 5", 0, 2, 0, 127},  // kind 3 stops the walk
      {"drv 4217 : u32 4294967295 1 1 1", 1, 0, 0, 127},
      {"", 0, 0, 0, 127},  // no entries
  };
  for (const Case& c : kCases) {
    UseAlteredModel({{"drv 4217", c.items4217}});
    PrivateSettings s = DefaultSettingsTable();
    s.ps_Words[ps_PaperSize] = s.ps_Words[ps_OutputPaperSize] = 0;
    EXPECT_EQ(ApplyLocaleDefaults(printer_, nullptr, &s), c.result) << c.items4217;
    EXPECT_EQ(s.ps_Words[ps_PaperSize], c.w24);
    EXPECT_EQ(s.ps_Words[ps_OutputPaperSize], c.w28);
    EXPECT_EQ(s.ps_Words[100], c.w100);
  }
  struct PaperCase {
    const char* item;
    const char16_t* country;
    int result;
    uint32_t paper;
  };
  // The first entry decides: "1 1 9 | 2 5 5" gives 1, not 5. An unknown kind, an entry short of a
  // field and a missing item all return 0 and leave the output at its starting 77.
  const PaperCase kPapers[] = {{"drv 4218 : u32 2 43 9", u"81", 1, 43}, {"drv 4218 : u32 2 43 9", u"1", 1, 9},
                               {"drv 4218 : u32 1 1 9 | 2 5 5", u"1", 1, 1}, {"drv 4218 : u32 4 43 9", u"81", 0, 77},
                               {"drv 4218 : u32 2 43", u"81", 0, 77},         {"", u"81", 0, 77}};
  for (const PaperCase& c : kPapers) {
    UseAlteredModel({{"drv 4218", c.item}});
    PlatformSetUserLocale(kUser, u"1", u"1", c.country);
    uint32_t paper = 77;
    PrivateSettings s = DefaultSettingsTable();
    EXPECT_EQ(GetLocaleDefaultPaper(printer_, nullptr, &s, &paper), c.result) << c.item;
    EXPECT_EQ(paper, c.paper);
  }
}

TEST_F(LocaleDefaults, HelperOnlyAsAPlainFileBesideTheDataFile) {
  PlatformSetUserLocale(u"ConsoleUser", u"1", u"1", u"1");
  PlatformSetUserLocale(kSystem, u"9", u"0", u"44");
  Become(Thread::SystemReverted);
  struct Case {
    const char* item39;
    int token;
  };
  // Only a bare file name is accepted; a backslash, a slash, a drive prefix or ".." yields no
  // token. A bare name that cannot be loaded ends the same way.
  const Case kCases[] = {{"root 39 : wstr zorcs64.dll", 1},
                         {"root 39 : wstr ..\\bin\\zorcs64.dll", 0},
                         {"root 39 : wstr C:zorcs64.dll", 0},
                         {"root 39 : wstr sub/zorcs64.dll", 0},
                         {"root 39 : wstr ..", 0},
                         {"root 39 : wstr missing.dll", 0},
                         {"", 0}};
  for (const Case& c : kCases) {
    UseAlteredModel({{"root 39", c.item39}});
    HANDLE token = nullptr;
    EXPECT_EQ(GetConsoleUserToken(printer_, nullptr, &token), c.token) << c.item39;
    EXPECT_EQ(token != nullptr, c.token != 0);
    // The console user is letter and SYSTEM is A4, so the answer equals the token result: without
    // a token the locale falls back to SYSTEM's own.
    EXPECT_EQ(IsLetterLocale(printer_, nullptr), c.token);
    if (token != nullptr) {
      // A token of the console user, usable to impersonate.
      ASSERT_TRUE(ImpersonateLoggedOnUser(token));
      EXPECT_EQ(ThreadIdentity(), u"ConsoleUser");
      CloseHandle(token);
      Become(Thread::SystemReverted);
    }
    EXPECT_EQ(ThreadIdentity(), kSystem);
  }
  EXPECT_EQ(GetConsoleUserToken(printer_, nullptr, nullptr), 0);

  // The restore failing: no token, so nobody goes on as if the client were back.
  UseAlteredModel({});
  Become(Thread::User);
  // The test reverts by itself first and keeps the client's token, so that it can still restore
  // the client after the driver's own restore is made to fail.
  HANDLE kept = RevertToPrinterSelf();  // the spooler did revert, and keeps the client's token
  const DWORD tokens = RarivaSpoolerOpenTokens();
  RarivaSpoolerFailImpersonate(TRUE);
  HANDLE token = nullptr;
  EXPECT_EQ(GetConsoleUserToken(printer_, nullptr, &token), 0);
  EXPECT_EQ(token, nullptr);
  // The failure switch has to be off before ImpersonatePrinterClient below, or the test's own
  // restore would fail as well.
  RarivaSpoolerFailImpersonate(FALSE);
  EXPECT_LE(RarivaSpoolerOpenTokens(), tokens + 1);  // at most the kept client token of the failed restore
  ASSERT_TRUE(ImpersonatePrinterClient(kept));
  EXPECT_EQ(ThreadIdentity(), kUser);
}

TEST_F(LocaleDefaults, PathBesideModule) {
  const std::u16string folder = HostPathToWin(BinFolder()) + u"\\";
  const std::u16string want = folder + u"zorcs64.dll";
  WCHAR out[300];
  std::fill(std::begin(out), std::end(out), u'#');
  // The capacity is in characters and includes the terminator: size() + 1 is just enough, and
  // size() fails below without touching the buffer.
  ASSERT_EQ(BuildPathBesideModule(helper_, u"zorcs64.dll", out, static_cast<uint32_t>(want.size() + 1)), 1);
  EXPECT_EQ(std::u16string(out), want);
  std::fill(std::begin(out), std::end(out), u'#');
  EXPECT_EQ(BuildPathBesideModule(helper_, u"zorcs64.dll", out, static_cast<uint32_t>(want.size())), 0);
  EXPECT_EQ(out[0], u'#');
  EXPECT_EQ(BuildPathBesideModule(helper_, nullptr, out, 300), 0);
  // A handle that belongs to no loaded module has no path to build on, so the call fails.
  EXPECT_EQ(BuildPathBesideModule(reinterpret_cast<HMODULE>(0x1234), u"x.dll", out, 300), 0);
}
