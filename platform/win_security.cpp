// Security descriptors in their string form, the thread's user name, the shell's
// machine-wide folder.
#include "platform/win_security.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/spooler/spool_testing.h"
#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_file.h"
#include "platform/win_path.h"

namespace {

// Four characters without a terminator; copy and compare it by sizeof, not as a C string.
constexpr char kDescriptorMagic[4] = {'S', 'D', 'S', 'T'};

// The opaque block: a magic, the length, then the string it was made from.
struct DescriptorBlock {
  char magic[4];
  // Length of text without its terminator.
  DWORD chars;
  // First element of a longer array: the block is allocated with room for the whole string and its
  // terminator.
  WCHAR text[1];
};

// Atomic so that a test can flip the switch while other threads are inside the calls that read it.
std::atomic<bool> g_fail_descriptors{false};
std::atomic<bool> g_fail_folder_path{false};
// The common application-data folder SHGetFolderPathW answers (PlatformSetCommonAppData).
std::mutex g_app_data_lock;
// Read and written under g_app_data_lock. Kept shorter than MAX_PATH by PlatformSetCommonAppData.
std::u16string g_app_data = u"C:\\ProgramData";

// Compares the whole text with case, so "bu" is refused.
bool IsKnownSid(std::u16string_view sid) {
  static constexpr const char16_t* kSids[] = {u"IU", u"SY", u"BA", u"BG", u"BU", u"PU",
                                              u"BO", u"RE", u"LS", u"WD", u"CO"};
  for (const char16_t* k : kSids) {
    if (sid == k) return true;
  }
  return false;
}

// "D:" then one or more "(A;OICI;GR|GA;;;SID)".
bool ValidDescriptorText(std::u16string_view s) {
  // substr shortens its result when the text is too short, so short input fails the comparison
  // without a separate length check.
  if (s.substr(0, 2) != u"D:") return false;
  s.remove_prefix(2);
  // "D:" with no entry after it is refused.
  if (s.empty()) return false;
  // Each pass consumes one entry. For "(A;OICI;GR;;;BU)" it removes the 8-character head, "GR",
  // ";;;" and then "BU)". Text left over starts another pass and must be a full entry too.
  while (!s.empty()) {
    constexpr std::u16string_view kHead = u"(A;OICI;";
    if (s.substr(0, kHead.size()) != kHead) return false;
    s.remove_prefix(kHead.size());
    const std::u16string_view right = s.substr(0, 2);
    if (right != u"GR" && right != u"GA") return false;
    s.remove_prefix(2);
    if (s.substr(0, 3) != u";;;") return false;
    s.remove_prefix(3);
    const size_t close = s.find(u')');
    // The npos test comes first, as an unclosed entry has no SID to cut out.
    if (close == std::u16string_view::npos || !IsKnownSid(s.substr(0, close))) return false;
    s.remove_prefix(close + 1);
  }
  return true;
}

}  // namespace

// For the file calls: the string a block was made from; false for anything else.
bool SecurityDescriptorText(const void* descriptor, std::u16string* text) {
  if (descriptor == nullptr) return false;
  const auto* b = static_cast<const DescriptorBlock*>(descriptor);
  // Reads four bytes before anything is known about the block, so the pointer must have at least
  // that many readable. chars and text are used only after a match.
  if (std::memcmp(b->magic, kDescriptorMagic, sizeof kDescriptorMagic) != 0) return false;
  text->assign(b->text, b->chars);
  return true;
}

RARIVA_EXPORT void PlatformFailSecurityDescriptors(BOOL fail) { g_fail_descriptors.store(fail != FALSE); }
RARIVA_EXPORT void PlatformFailFolderPath(BOOL fail) { g_fail_folder_path.store(fail != FALSE); }

RARIVA_EXPORT BOOL PlatformSetCommonAppData(LPCWSTR folder) {
  const std::u16string f = folder != nullptr ? std::u16string(folder) : std::u16string(u"C:\\ProgramData");
  // The strict limit leaves room for the terminator in a MAX_PATH buffer, which SHGetFolderPathW
  // fills without a length check. On FALSE the former folder stays.
  if (f.empty() || f.size() >= MAX_PATH) return FALSE;
  std::lock_guard<std::mutex> lk(g_app_data_lock);
  g_app_data = f;
  return TRUE;
}

RARIVA_EXPORT BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                        void** descriptor, ULONG* size) {
  if (text == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *descriptor = nullptr;
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  const std::u16string_view s(text, WideLength(text));
  // The test switch reports the same error as malformed text, so callers cannot tell the two
  // apart.
  if (g_fail_descriptors.load() || !ValidDescriptorText(s)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // offsetof is used because sizeof would count the one declared element and any padding. For the
  // 18 characters of "D:(A;OICI;GR;;;BU)" this is the header plus 19 * 2 = 38 bytes.
  const size_t bytes = offsetof(DescriptorBlock, text) + (s.size() + 1) * sizeof(WCHAR);
  auto* b = static_cast<DescriptorBlock*>(GlobalAlloc(GPTR, bytes));
  if (b == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(b->magic, kDescriptorMagic, sizeof kDescriptorMagic);
  b->chars = static_cast<DWORD>(s.size());
  // Copies no terminator; the zeroed memory from GPTR supplies it.
  std::memcpy(b->text, s.data(), s.size() * sizeof(WCHAR));
  *descriptor = b;
  if (size != nullptr) *size = static_cast<ULONG>(bytes);
  return TRUE;
}

// Works for descriptors because they come from GlobalAlloc; keep the two allocators matched.
RARIVA_EXPORT HGLOBAL LocalFree(HGLOBAL block) { return GlobalFree(block); }

RARIVA_EXPORT BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WCHAR name[UNLEN + 1] = {};
  const DWORD n = RarivaSpoolerThreadIdentity(name, UNLEN + 1);
  // A null buffer serves as a size query. For the name "ann" n is 3, so *size must be at least 4,
  // and 4 is reported back.
  if (buffer == nullptr || *size < n + 1) {
    *size = n + 1;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name, (n + 1) * sizeof(WCHAR));
  *size = n + 1;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

RARIVA_EXPORT HRESULT SHGetFolderPathW(void*, int csidl, HANDLE, DWORD, LPWSTR path) {
  // The create flag is masked out first, so the folder number compares equal with or without it.
  if (path == nullptr || (csidl & ~CSIDL_FLAG_CREATE) != CSIDL_COMMON_APPDATA) return E_INVALIDARG;
  if (g_fail_folder_path.load()) return E_FAIL;
  std::u16string folder;
  {
    // Copied out so that the lock is not held during the file-system work below.
    std::lock_guard<std::mutex> lk(g_app_data_lock);
    folder = g_app_data;
  }
  const std::string host = WinPathToHost(folder);
  // Creation works on the Linux path, and a folder that already exists counts as success.
  if ((csidl & CSIDL_FLAG_CREATE) != 0) {
    if (!MakeHostDirectories(host)) return E_FAIL;
  } else if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return kHresultPathNotFound;
  }
  // path must hold MAX_PATH characters; nothing here can check it.
  std::memcpy(path, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
  return S_OK;
}

namespace {

struct UserLocale {
  // These separate a value given as null, for which GetLocaleInfoW fails, from one given as text.
  bool has_paper, has_measure, has_country;
  std::u16string paper, measure, country;
};

// lock guards both the rows and the system id.
struct LocaleTable {
  std::mutex lock;
  std::map<std::u16string, UserLocale> rows;
  LCID system = 0x0409;
};
LocaleTable& Locales() {
  static auto* table = new LocaleTable();
  return *table;
}

// Asks anew on each call, because the answer changes when the thread starts or ends impersonation.
std::u16string ThreadIdentity() {
  WCHAR name[UNLEN + 1] = {};
  const DWORD n = RarivaSpoolerThreadIdentity(name, UNLEN + 1);
  return std::u16string(name, n);
}

}  // namespace

RARIVA_EXPORT void PlatformSetUserLocale(LPCWSTR identity, LPCWSTR paper_size, LPCWSTR measure, LPCWSTR country) {
  LocaleTable& t = Locales();
  std::lock_guard<std::mutex> lk(t.lock);
  // Clears every user's row but leaves the system id as it is.
  if (identity == nullptr) {
    t.rows.clear();
    return;
  }
  // Building a string from a null pointer is undefined, so null becomes an empty string here and
  // the flag records the difference.
  auto text = [](LPCWSTR s) { return s != nullptr ? std::u16string(s) : std::u16string(); };
  // Replaces the whole row; nothing of an earlier call for this identity is kept. The order must
  // follow the fields of UserLocale.
  t.rows[identity] = {paper_size != nullptr, measure != nullptr, country != nullptr, text(paper_size), text(measure),
                      text(country)};
}

RARIVA_EXPORT void PlatformSetSystemLcid(LCID lcid) {
  LocaleTable& t = Locales();
  std::lock_guard<std::mutex> lk(t.lock);
  t.system = lcid;
}

RARIVA_EXPORT LCID GetSystemDefaultLCID() {
  LocaleTable& t = Locales();
  std::lock_guard<std::mutex> lk(t.lock);
  return t.system;
}

RARIVA_EXPORT int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int chars) {
  // Null data is allowed only with chars 0, the size query.
  if (locale != LOCALE_USER_DEFAULT || chars < 0 || (chars > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Taken before the table lock, so the spooler's code does not run while that lock is held.
  const std::u16string who = ThreadIdentity();
  UserLocale row{true, true, true, u"1", u"1", u"1"};
  {
    LocaleTable& t = Locales();
    std::lock_guard<std::mutex> lk(t.lock);
    auto it = t.rows.find(who);
    // A copy, so value below points into this local row and stays valid if another thread clears
    // the table.
    if (it != t.rows.end()) row = it->second;
  }
  const std::u16string* value = nullptr;
  bool present = false;
  switch (type) {
    case LOCALE_IPAPERSIZE: value = &row.paper; present = row.has_paper; break;
    case LOCALE_IMEASURE: value = &row.measure; present = row.has_measure; break;
    case LOCALE_ICOUNTRY: value = &row.country; present = row.has_country; break;
    default: break;
  }
  // An unknown type and a value set as null fail alike.
  if (value == nullptr || !present) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Counts the terminator: the value "1" needs 2, and the copy below includes it through c_str().
  const int needed = static_cast<int>(value->size()) + 1;
  if (chars == 0) return needed;
  if (chars < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, value->c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
  return needed;
}
