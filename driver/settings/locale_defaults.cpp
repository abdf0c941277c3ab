#include "driver/settings/locale_defaults.h"

#include <cstring>

#include "driver/settings/capability_queries.h"
#include "driver/settings/user_file_ops.h"
#include "driver/settings/wide_text.h"
#include "driver/settings/work_folders.h"
#include "platform/win_base.h"
#include "platform/win_file.h"
#include "platform/win_security.h"

namespace {

constexpr uint32_t kItemLocaleDefaults = 4217;
constexpr uint32_t kItemLocalePaper = 4218;
constexpr uint32_t kItemConsoleHelper = 39;
constexpr uint32_t kLocaleEntryWords = 4;
constexpr uint32_t kLocalePaperEntryWords = 3;
constexpr uint32_t kKindLetter = 1;
constexpr uint32_t kKindJapan = 2;
constexpr int kShortLocaleChars = 7;
constexpr uint32_t kCountryJapan = 81;
constexpr uint16_t kLangEnglish = 0x09, kLangSpanish = 0x0A, kLangFrench = 0x0C, kLangJapanese = 0x11;

using ConsoleSessionProc = DWORD (*)();
using ConsoleTokenProc = BOOL (*)(DWORD session, HANDLE* token);

uint32_t ParseDecimal(const WCHAR* text, size_t limit) {
  uint32_t v = 0;
  for (size_t i = 0; i < limit && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    if (v > (UINT32_MAX - 9) / 10) break;
    v = v * 10 + static_cast<uint32_t>(text[i] - u'0');
  }
  return v;
}

// Impersonates the console user around a locale read when the thread is the spooler, and
// gives the thread back the token it had before (or none), not merely RevertToSelf.
struct ConsoleUserScope {
  HANDLE user = nullptr;
  HANDLE previous = nullptr;
  bool active = false;

  ConsoleUserScope(HANDLE printer, CapabilityDatabase* db, bool allowed) {
    if (!allowed || !IsRunningAsSystem() || !GetConsoleUserToken(printer, db, &user)) return;
    OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &previous);
    active = ImpersonateLoggedOnUser(user) != FALSE;
  }
  ~ConsoleUserScope() {
    if (active) {
      const bool back = previous != nullptr ? ImpersonateLoggedOnUser(previous) != FALSE : RevertToSelf() != FALSE;
      // Never stay the console user: the process's own identity is the lesser harm.
      if (!back) RevertToSelf();
    }
    if (previous != nullptr) CloseHandle(previous);
    if (user != nullptr) CloseHandle(user);
  }
  ConsoleUserScope(const ConsoleUserScope&) = delete;
  ConsoleUserScope& operator=(const ConsoleUserScope&) = delete;
};

// A user-locale value of at most chars - 1 characters; false when it cannot be read.
bool ReadUserLocale(DWORD type, WCHAR* out, int chars) {
  std::memset(out, 0, static_cast<size_t>(chars) * sizeof(WCHAR));
  const int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, out, chars);
  out[chars - 1] = 0;
  return n > 0;
}

bool IsPlainFileName(const WCHAR* name, size_t n) {
  if (n == 0 || (n == 1 && name[0] == u'.') || (n == 2 && name[0] == u'.' && name[1] == u'.')) return false;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] == u'\\' || !IsPathNameCharacter(name[i])) return false;
  }
  return true;
}

// The helper's two entries, loaded from beside the data-file library; null module on failure.
HMODULE LoadConsoleHelper(HANDLE printer, CapabilityDatabase* db, ConsoleSessionProc* session,
                          ConsoleTokenProc* query) {
  uint32_t count = 0, bytes = 0;
  auto* name = static_cast<WCHAR*>(QueryCapabilityItem(kItemConsoleHelper, printer, db, nullptr, &count, &bytes));
  if (name == nullptr) return nullptr;
  const size_t n = BoundedWideLength(name, bytes / sizeof(WCHAR));
  WCHAR path[kWorkPathChars] = {};
  HMODULE helper = nullptr;
  // Only a plain file name: a path in the item would load another library into the spooler.
  if (n < bytes / sizeof(WCHAR) && IsPlainFileName(name, n) &&
      BuildPathBesideModule(db->cd_Module, name, path, kWorkPathChars)) {
    helper = LoadLibraryExW(path, nullptr, 0);
  }
  GlobalFree(name);
  if (helper == nullptr) return nullptr;
  *session = ProcAs<ConsoleSessionProc>(GetProcAddress(helper, "MyWTSGetActiveConsoleSessionId"));
  *query = ProcAs<ConsoleTokenProc>(GetProcAddress(helper, "MyWTSQueryUserToken"));
  if (*session == nullptr || *query == nullptr) {
    FreeLibrary(helper);
    return nullptr;
  }
  return helper;
}

// The console user's token, asked as the spooler; false leaves *token null.
bool QueryConsoleToken(ConsoleSessionProc session_of, ConsoleTokenProc query, HANDLE* token) {
  const DWORD session = session_of();
  if (session == kNoConsoleSession) return false;
  HANDLE queried = nullptr;
  if (!query(session, &queried) || queried == nullptr) return false;
  const BOOL ok = DuplicateTokenEx(queried, 0, nullptr, SecurityImpersonation, TokenPrimary, token);
  CloseHandle(queried);
  return ok != FALSE;
}

}  // namespace

int IsRunningAsSystem() {
  WCHAR name[UNLEN + 1] = {};
  DWORD size = UNLEN + 1;
  if (!GetUserNameW(name, &size)) return 0;
  static constexpr char16_t kSystem[] = u"SYSTEM";
  return std::memcmp(name, kSystem, sizeof kSystem) == 0 ? 1 : 0;
}

int BuildPathBesideModule(HMODULE module, const WCHAR* file, WCHAR* out, uint32_t capacity) {
  if (file == nullptr || out == nullptr) return 0;
  WCHAR path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  size_t folder = n;
  while (folder > 0 && path[folder - 1] != u'\\' && path[folder - 1] != u':') --folder;
  const size_t leaf = BoundedWideLength(file, kWorkPathChars);
  const size_t total = folder + leaf;
  if (total + 1 > kWorkPathChars || total + 1 > capacity) return 0;
  std::memcpy(out, path, folder * sizeof(WCHAR));
  std::memcpy(out + folder, file, leaf * sizeof(WCHAR));
  out[total] = 0;
  return 1;
}

int GetConsoleUserToken(HANDLE printer, CapabilityDatabase* db, HANDLE* token) {
  if (token == nullptr) return 0;
  *token = nullptr;
  if (!IsWindowsXpOrLater()) return 0;
  CapabilityDatabase* own = nullptr;
  if (db == nullptr) {
    own = OpenCapabilityDatabase(printer);
    if (own == nullptr) return 0;
    db = own;
  }
  ConsoleSessionProc session_of = nullptr;
  ConsoleTokenProc query = nullptr;
  HMODULE helper = LoadConsoleHelper(printer, db, &session_of, &query);
  SpoolerImpersonation* spooler = helper != nullptr ? CreateSpoolerImpersonation() : nullptr;
  bool ok = false;
  if (spooler != nullptr) {
    HANDLE client = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &client)) {
      CloseHandle(client);
      // The thread impersonates someone: ask as the spooler, then give the identity back.
      HANDLE kept = RevertToPrinterSelfVia(spooler);
      if (kept != nullptr) {
        ok = QueryConsoleToken(session_of, query, token);
        if (!ImpersonatePrinterClientVia(spooler, kept)) {
          // Still the spooler: hand out nothing, so no caller goes on as if restored.
          if (*token != nullptr) CloseHandle(*token);
          *token = nullptr;
          ok = false;
        }
      }
    } else {
      ok = QueryConsoleToken(session_of, query, token);  // already the spooler's own identity
    }
    FreeSpoolerImpersonation(spooler);
  }
  if (helper != nullptr) FreeLibrary(helper);
  if (own != nullptr) CloseCapabilityDatabase(own);
  return ok ? 1 : 0;
}

uint32_t GetSystemLocalePaperKind() {
  const LCID lcid = GetSystemDefaultLCID();
  if (lcid == 0) return kPaperKindLetter;
  const uint16_t primary = lcid & 0x3FF;
  const uint16_t sub = (lcid >> 10) & 0x3F;
  const bool letter = (primary == kLangEnglish && (sub == 1 || sub == 4 || sub == 10)) ||
                      (primary == kLangSpanish && (sub == 2 || (sub >= 4 && sub <= 19 && sub != 7))) ||
                      (primary == kLangFrench && sub == 3);
  return letter ? kPaperKindLetter : kPaperKindMetric;
}

uint32_t GetUserLocalePaperKind(HANDLE printer, CapabilityDatabase* db) {
  ConsoleUserScope scope(printer, db, true);
  WCHAR text[kShortLocaleChars];
  if (!ReadUserLocale(LOCALE_IPAPERSIZE, text, kShortLocaleChars)) return kPaperKindMetric;
  return ParseDecimal(text, kShortLocaleChars) == 1 ? kPaperKindLetter : kPaperKindMetric;
}

uint32_t GetUserMeasurePaperKind(HANDLE printer, CapabilityDatabase* db) {
  ConsoleUserScope scope(printer, db, IsWindowsXpOrLater());
  const int size = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IMEASURE, nullptr, 0);
  if (size <= 0) return kPaperKindLetter;
  auto* text = static_cast<WCHAR*>(GlobalAlloc(GPTR, (static_cast<size_t>(size) + 1) * sizeof(WCHAR)));
  if (text == nullptr) return kPaperKindLetter;
  const bool read = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IMEASURE, text, size + 1) > 0;
  const bool metric = read && text[0] == u'0' && text[1] == 0;
  GlobalFree(text);
  return metric ? kPaperKindMetric : kPaperKindLetter;
}

int IsUserCountryJapan(HANDLE printer, CapabilityDatabase* db) {
  ConsoleUserScope scope(printer, db, true);
  WCHAR text[kShortLocaleChars];
  if (!ReadUserLocale(LOCALE_ICOUNTRY, text, kShortLocaleChars)) return 0;
  return ParseDecimal(text, kShortLocaleChars) == kCountryJapan ? 1 : 0;
}

int IsLetterLocale(HANDLE printer, CapabilityDatabase* db) {
  const uint32_t kind = IsWindowsXpOrLater() ? GetUserLocalePaperKind(printer, db) : GetSystemLocalePaperKind();
  return kind == kPaperKindLetter ? 1 : 0;
}

int IsJapaneseLocale(HANDLE printer, CapabilityDatabase* db) {
  if (IsWindowsXpOrLater()) return IsUserCountryJapan(printer, db);
  const LCID lcid = GetSystemDefaultLCID();
  return lcid != 0 && (lcid & 0x3FF) == kLangJapanese ? 1 : 0;
}

int ApplyLocaleDefaults(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings) {
  if (settings == nullptr) return 0;
  uint32_t count = 0, bytes = 0;
  auto* entries = static_cast<uint32_t*>(QueryCapabilityItem(kItemLocaleDefaults, printer, db, settings, &count, &bytes));
  if (entries == nullptr) return 0;
  const uint32_t n = bytes / (kLocaleEntryWords * sizeof(uint32_t));
  int result = 0;
  if (n > 0) {
    const int letter = IsLetterLocale(printer, db);
    const int japan = IsJapaneseLocale(printer, db);
    result = 1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t* e = entries + i * kLocaleEntryWords;
      if (e[1] != kKindLetter && e[1] != kKindJapan) {
        result = 0;
        break;
      }
      const bool first = e[1] == kKindLetter ? letter != 0 : japan != 0;
      if (e[0] < kPrivateSettingsWords) settings->ps_Words[e[0]] = first ? e[2] : e[3];
    }
  }
  GlobalFree(entries);
  return result;
}

int SetCustomSizeUnitWords(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings) {
  if (settings == nullptr) return 0;
  const uint32_t unit = GetUserMeasurePaperKind(printer, db) == kPaperKindMetric ? 0 : 1;
  settings->ps_Words[ps_CustomPaper27] = unit;
  settings->ps_Words[ps_OutputCustom31] = unit;
  return 1;
}

int GetLocaleDefaultPaper(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings, uint32_t* paper) {
  if (paper == nullptr) return 0;
  uint32_t count = 0, bytes = 0;
  auto* entries = static_cast<uint32_t*>(QueryCapabilityItem(kItemLocalePaper, printer, db, settings, &count, &bytes));
  if (entries == nullptr) return 0;
  int result = 0;
  if (bytes >= kLocalePaperEntryWords * sizeof(uint32_t) && (entries[0] == kKindLetter || entries[0] == kKindJapan)) {
    const bool first = entries[0] == kKindLetter ? IsLetterLocale(printer, db) != 0 : IsJapaneseLocale(printer, db) != 0;
    *paper = first ? entries[1] : entries[2];
    result = 1;
  }
  GlobalFree(entries);
  return result;
}
