/*
 * Finds the accounting id of the printing user and puts it into a device mode's private part, and
 * separately turns file URLs into paths. ReadJobAccountingUserId chooses between printer data and
 * the user's registry key, whose path BuildAccountingKey derives from the printer's name; either
 * way StoreId does the final bounded write. The thread's identity is shared state: access checks,
 * registry and printer data are read as the caller, and just the account search runs as the
 * spooler. Returned texts are zero-filled GlobalAlloc blocks that the caller releases with
 * GlobalFree.
 */
#include "driver/settings/job_accounting.h"

#include <cstring>

#include "driver/settings/spooler_utils.h"
#include "driver/settings/user_file_ops.h"
#include "driver/settings/wide_text.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/win_spool.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_net.h"
#include "platform/win_security.h"

namespace {

constexpr char16_t kKeyPrefix[] = u"Software\\Mirel\\Dozor\\PrinterDriver\\Accounting\\";
constexpr char16_t kConnectionPrefix[] = u"\\\\CSR|";
constexpr char16_t kDsSpoolerKey[] = u"DsSpooler";
constexpr char16_t kDsPrinterName[] = u"printerName";
constexpr uint32_t kUrlChars = 260;
// Bounds the scan for a terminator; BuildAccountingKey doubles it for a name joined from server
// and printer.
constexpr uint32_t kNameLimit = 0x8000;  // printer and server names, in characters

// GPTR zeroes the block and one extra character is reserved, so the callers here fill in chars
// characters and never write a terminator.
WCHAR* NewText(size_t chars) { return static_cast<WCHAR*>(GlobalAlloc(GPTR, (chars + 1) * sizeof(WCHAR))); }

WCHAR* CopyText(const WCHAR* s, size_t n) {
  WCHAR* out = NewText(n);
  if (out != nullptr) std::memcpy(out, s, n * sizeof(WCHAR));
  return out;
}

// Asks for the size first, and that call has to fail with ERROR_INSUFFICIENT_BUFFER to count as an
// answer. The strings the structure points to lie in the same block, so a caller must finish with
// a name before freeing it.
BYTE* ReadPrinterLevel(HANDLE printer, DWORD level, DWORD* size) {
  DWORD needed = 0;
  if (GetPrinterW(printer, level, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    return nullptr;
  }
  auto* info = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (info != nullptr && !GetPrinterW(printer, level, info, needed, &needed)) {
    GlobalFree(info);
    return nullptr;
  }
  *size = needed;
  return info;
}

// The id from a 42-byte read: at most 20 characters, then the terminator, whatever was read.
void StoreId(const BYTE* read, DevmodePrivate* pv) {
  WCHAR id[kAccountingIdChars + 1] = {};
  std::memcpy(id, read, kAccountingIdChars * sizeof(WCHAR));
  const size_t n = BoundedWideLength(id, kAccountingIdChars);
  // Clearing the whole field first keeps the tail of a longer earlier id from surviving behind a
  // shorter new one.
  std::memset(pv->pv_JobText1, 0, sizeof pv->pv_JobText1);
  std::memcpy(pv->pv_JobText1, id, n * sizeof(WCHAR));
}

// The printer-data id (value 166 under "PrinterDriverData"); false when it does not fit.
bool ReadSharedId(HANDLE printer, CapabilityDatabase* db, BYTE* buffer) {
  uint32_t type = 0, size = 0;
  void* value = GetPrinterDataById(printer, db, kPrinterDriverDataKey, kAccountingValueId, &type, &size);
  if (value == nullptr) return false;
  // A longer value is refused, not cut. A shorter one leaves the rest of the caller's zeroed
  // buffer untouched, which ends the id.
  const bool fits = size <= kAccountingReadBytes;
  if (fits) std::memcpy(buffer, value, size);
  GlobalFree(value);
  return fits;
}

// The id in the accounting key of the calling thread's own hive; -1 when the key does not open.
int ReadUserKeyId(HANDLE printer, CapabilityDatabase* db, BYTE* buffer) {
  WCHAR* key_name = BuildAccountingKey(printer);
  if (key_name == nullptr) return -1;
  // The thread's own hive: HKEY_CURRENT_USER of a service is the service's.
  HKEY hive = nullptr;
  HKEY key = nullptr;
  int result = -1;
  if (RegOpenCurrentUser(KEY_READ, &hive) == ERROR_SUCCESS &&
      RegOpenKeyExW(hive, key_name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    result = 0;
    WCHAR* value_name = QueryPrinterDataValueName(printer, db, kAccountingValueId);
    DWORD type = 0, size = kAccountingReadBytes;
    if (value_name != nullptr && RegQueryValueExW(key, value_name, nullptr, &type, buffer, &size) == ERROR_SUCCESS) {
      result = 1;
    }
    if (value_name != nullptr) GlobalFree(value_name);
    RegCloseKey(key);
  }
  if (hive != nullptr) RegCloseKey(hive);
  GlobalFree(key_name);
  return result;
}

// Folds case for A to Z only; other letters must match exactly. Comparing the terminators too
// stops at the shorter name: "Bob" equals "bob" at index 3, while "bob" and "bobby" differ there,
// so neither is read past its end.
bool SameAccount(const WCHAR* a, const WCHAR* b) {
  auto fold = [](WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; };
  for (size_t i = 0; i <= UNLEN; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
    if (a[i] == 0) return true;
  }
  return false;
}

// Pages through the machine's accounts (as whoever the thread is now) for user.
bool IsListedAccount(const WCHAR* user) {
  DWORD index = 0;
  // The limit serves twice, as entries asked for per page and as the number of pages, so at most
  // 100 * 100 = 10,000 accounts are looked at.
  for (uint32_t page = 0; page < kAccountPageLimit; ++page) {
    DWORD returned = 0;
    void* buffer = nullptr;
    const NET_API_STATUS status =
        NetQueryDisplayInformation(nullptr, 1, index, kAccountPageLimit, 0xFFFFFFFF, &returned, &buffer);
    bool found = false;
    DWORD next = index;
    // ERROR_MORE_DATA still delivers a filled page; it only says that another follows.
    if ((status == NERR_Success || status == ERROR_MORE_DATA) && buffer != nullptr) {
      const auto* users = static_cast<const NET_DISPLAY_USER*>(buffer);
      for (DWORD i = 0; i < returned && !found; ++i) {
        found = users[i].usri1_name != nullptr && SameAccount(users[i].usri1_name, user);
      }
      // The last entry's index is where the next query resumes, and it must be copied out before
      // the buffer is freed.
      if (returned > 0) next = users[returned - 1].usri1_next_index;
    }
    if (buffer != nullptr) NetApiBufferFree(buffer);
    if (found) return true;
    // Access denied, another error, the end, or a list that does not move on.
    if (status != ERROR_MORE_DATA || returned == 0 || next <= index) return false;
    index = next;
  }
  return false;
}

}  // namespace

// Tests the rights of whoever the thread is at the moment, so the answer depends on being called
// before any change of identity.
bool CanOpenPrinterWithFullAccess(HANDLE printer) {
  DWORD size = 0;
  BYTE* info = ReadPrinterLevel(printer, 2, &size);
  if (info == nullptr) return false;
  const WCHAR* name = reinterpret_cast<const PRINTER_INFO_2W*>(info)->pPrinterName;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = nullptr;
  const bool ok = name != nullptr && OpenPrinterW(name, &h, &defaults);
  if (ok) ClosePrinter(h);
  GlobalFree(info);
  return ok;
}

WCHAR* BuildAccountingKey(HANDLE printer) {
  DWORD size = 0;
  BYTE* info = ReadPrinterLevel(printer, 4, &size);
  if (info == nullptr) return nullptr;
  const WCHAR* level4 = reinterpret_cast<const PRINTER_INFO_4W*>(info)->pPrinterName;
  WCHAR* name = nullptr;
  constexpr size_t kPrefix = sizeof kConnectionPrefix / sizeof(WCHAR) - 1;
  const size_t n = level4 != nullptr ? BoundedWideLength(level4, kNameLimit) : 0;
  bool failed = level4 == nullptr;
  // The length test comes first so that the six-character comparison stays inside the name.
  if (!failed && n >= 6 && std::memcmp(level4, kConnectionPrefix, kPrefix * sizeof(WCHAR)) == 0) {
    const WCHAR* server = level4 + kPrefix;
    size_t server_chars = 0;
    while (kPrefix + server_chars < n && server[server_chars] != u'\\') ++server_chars;
    if (kPrefix + server_chars >= n) {
      failed = true;  // no backslash after the server
    } else {
      DWORD type = 0, needed = 0;
      // Only a size answer leads to the joined name. With any other result, such as a missing
      // value, name stays null without failed being set, and the level 4 name is used whole
      // further down.
      const DWORD probe = GetPrinterDataExW(printer, kDsSpoolerKey, kDsPrinterName, &type, nullptr, 0, &needed);
      if (probe == ERROR_MORE_DATA && needed > 0) {
        auto* value = static_cast<BYTE*>(GlobalAlloc(GPTR, needed + sizeof(WCHAR)));  // room for a terminator
        DWORD read = 0;
        if (value == nullptr || GetPrinterDataExW(printer, kDsSpoolerKey, kDsPrinterName, &type, value, needed,
                                                  &read) != ERROR_SUCCESS) {
          failed = true;
        } else {
          const auto* ds = reinterpret_cast<const WCHAR*>(value);
          // Bounded by the bytes received, since registry-style data need not carry its own
          // terminator.
          const size_t ds_chars = BoundedWideLength(ds, needed / sizeof(WCHAR));
          // Two leading backslashes, the server, one backslash, the printer: server "srv" and
          // printer "Laser" take 2 + 3 + 1 + 5 = 11 characters.
          name = NewText(2 + server_chars + 1 + ds_chars);
          if (name != nullptr) {
            WCHAR* p = name;
            *p++ = u'\\';
            *p++ = u'\\';
            std::memcpy(p, server, server_chars * sizeof(WCHAR));
            p += server_chars;
            *p++ = u'\\';
            std::memcpy(p, ds, ds_chars * sizeof(WCHAR));
          } else {
            failed = true;
          }
        }
        if (value != nullptr) GlobalFree(value);
      }
    }
  }
  if (!failed && name == nullptr) name = CopyText(level4, n);
  GlobalFree(info);
  if (failed || name == nullptr) {
    if (name != nullptr) GlobalFree(name);
    return nullptr;
  }
  // Sized from the name it finally holds.
  constexpr size_t kPrefixChars = sizeof kKeyPrefix / sizeof(WCHAR) - 1;
  const size_t name_chars = BoundedWideLength(name, kNameLimit * 2);
  // The extra character is the closing backslash; NewText adds the terminator's.
  WCHAR* key = NewText(kPrefixChars + name_chars + 1);
  if (key != nullptr) {
    std::memcpy(key, kKeyPrefix, kPrefixChars * sizeof(WCHAR));
    std::memcpy(key + kPrefixChars, name, name_chars * sizeof(WCHAR));
    key[kPrefixChars + name_chars] = u'\\';
  }
  GlobalFree(name);
  return key;
}

int ReadJobAccountingUserId(HANDLE printer, CapabilityDatabase* db, DevmodePrivate* pv) {
  if (pv == nullptr) return 0;
  // Must start zeroed: the readers may fill only part of it, and StoreId then relies on the zeros
  // to find the end.
  auto* buffer = static_cast<BYTE*>(GlobalAlloc(GPTR, kAccountingReadBytes));
  if (buffer == nullptr) return 0;
  // A database opened here is closed at the end; one passed in stays open for its owner.
  CapabilityDatabase* own = db == nullptr ? OpenCapabilityDatabase(printer) : nullptr;
  if (own != nullptr) db = own;
  int result = 1;
  const bool admin = CanOpenPrinterWithFullAccess(printer);
  const bool local = IsLocalPrinter(printer) != 0;
  uint32_t shared = 0, missing = 0;
  // A value 167 that cannot be read counts as 0, that is, not shared.
  if (!GetPrinterDataDwordById(printer, db, nullptr, kAccountingSharedValueId, &shared, &missing)) shared = 0;
  // The user's own key is tried unless the id is shared or the caller is both administrator and
  // local. An administrator on a remote printer therefore still goes to the key.
  if (shared == 0 && (!admin || !local)) {
    const int from_key = ReadUserKeyId(printer, db, buffer);
    if (from_key == 1) {
      // A result of 0 matches neither branch: the user has a key without a usable id, so the field
      // stays as it was and no accounts are searched.
      StoreId(buffer, pv);
    } else if (from_key < 0) {
      // No key of the user's own: a user among the machine's accounts takes the shared id. The
      // name is the printing user's, read before the thread becomes the spooler.
      WCHAR user[UNLEN + 1] = {};
      DWORD size = UNLEN + 1;
      SpoolerImpersonation* spooler = GetUserNameW(user, &size) ? CreateSpoolerImpersonation() : nullptr;
      HANDLE token = spooler != nullptr ? RevertToPrinterSelfVia(spooler) : nullptr;
      // Without a token the identity never changed, so there is nothing to restore; the field is
      // left alone and the result stays 1.
      if (token != nullptr) {
        // The answer is only kept here and acted on after the switch back, because the printer
        // data are to be read as the user.
        const bool listed = IsListedAccount(user);
        if (!ImpersonatePrinterClientVia(spooler, token)) {
          result = 0;  // still the spooler: nothing more may run on this thread's behalf
        } else if (listed && ReadSharedId(printer, db, buffer)) {
          StoreId(buffer, pv);
        }
      }
      if (spooler != nullptr) FreeSpoolerImpersonation(spooler);
    }
  } else if (ReadSharedId(printer, db, buffer)) {
    StoreId(buffer, pv);
  }
  if (own != nullptr) CloseCapabilityDatabase(own);
  GlobalFree(buffer);
  return result;
}

// Counts the matches, allocates exactly, then writes, with the same test in both passes so that
// size and output agree. An empty replacement gives null, so this cannot delete text. Matches do
// not overlap: "aa" is found once in "aaa".
WCHAR* ReplaceAll(const WCHAR* text, uint32_t length, const WCHAR* find, const WCHAR* replacement) {
  if (text == nullptr || find == nullptr || replacement == nullptr) return nullptr;
  const size_t find_chars = WideLength(find), repl_chars = WideLength(replacement);
  if (find_chars == 0 || repl_chars == 0 || find_chars > length) return nullptr;
  const size_t text_chars = BoundedWideLength(text, length);  // never past the text's end
  auto matches = [&](size_t at) {
    return at + find_chars <= text_chars && std::memcmp(text + at, find, find_chars * sizeof(WCHAR)) == 0;
  };
  // Occurrences that end within the first length characters.
  uint64_t count = 0;
  for (size_t at = 0; at + find_chars <= text_chars;) {
    if (matches(at)) {
      ++count;
      at += find_chars;
    } else {
      ++at;
    }
  }
  // For "a%20b%20c" with "%20" replaced by a space: 9 + 2 * 1 - 2 * 3 = 5. Adding before
  // subtracting keeps the unsigned sum from dipping below zero.
  const uint64_t out_chars = uint64_t{text_chars} + count * repl_chars - count * find_chars;
  // Subtracting 1 leaves room for the terminator, so NewText's (chars + 1) * sizeof(WCHAR) cannot
  // wrap.
  if (out_chars > SIZE_MAX / sizeof(WCHAR) - 1) return nullptr;
  WCHAR* out = NewText(static_cast<size_t>(out_chars));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t at = 0; at < text_chars;) {
    if (matches(at)) {
      std::memcpy(out + o, replacement, repl_chars * sizeof(WCHAR));
      o += repl_chars;
      at += find_chars;
    } else {
      out[o++] = text[at++];
    }
  }
  return out;
}

WCHAR* FileUrlToPath(const WCHAR* text) {
  if (text == nullptr || text[0] == 0) return nullptr;
  static constexpr char16_t kScheme[] = u"file:///";
  constexpr size_t kSchemeChars = sizeof kScheme / sizeof(WCHAR) - 1;
  const WCHAR* start = text;
  // The length is checked first so a short text is not read past its end; the - 2 leaves the
  // terminator's bytes out of the comparison.
  if (BoundedWideLength(text, kSchemeChars) == kSchemeChars && std::memcmp(text, kScheme, sizeof kScheme - 2) == 0) {
    start = text + kSchemeChars;
  }
  WCHAR path[kUrlChars + 1] = {};
  // The limit applies after the scheme is dropped but before "%20" shrinks, so an escape cut by it
  // is kept as plain characters.
  const size_t n = BoundedWideLength(start, kUrlChars);
  // Reached when the text is the bare scheme.
  if (n == 0) return nullptr;
  for (size_t i = 0; i < n; ++i) path[i] = start[i] == u'/' ? u'\\' : start[i];
  constexpr size_t kEscapeChars = 3;  // "%20"
  // A text shorter than the escape holds none: ReplaceAll would refuse it.
  if (n < kEscapeChars) return CopyText(path, n);
  return ReplaceAll(path, static_cast<uint32_t>(n), u"%20", u" ");
}
