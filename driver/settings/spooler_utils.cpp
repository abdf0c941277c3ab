/*
 * Wraps the Win32 spooler calls that read printer information and data values, open printers by
 * port or name, and recognise the splwow64 process. Value names and subkeys are asked from the
 * capability database by numeric id and then handed to the readers that take plain names. Reads of
 * variable size first probe for the length, then fill a zeroed block, which the caller must
 * release with GlobalFree. Strings in a printer-info block point into that block, so they are used
 * or copied before it is freed. Opening tries the shared port first and then the printer's own
 * name, optionally while impersonating a token.
 */
#include "driver/settings/spooler_utils.h"

#include <cstring>

#include "driver/settings/wide_text.h"
#include "platform/win_base.h"
#include "platform/win_file.h"

namespace {

constexpr uint32_t kPrinterInfoLevel4 = 4;
constexpr uint32_t kPrinterInfoLevel5 = 5;
constexpr uint32_t kSubkeyIdWord = 2;  // word of the 5-word block that carries a subkey id
constexpr uint32_t kModuleNameChars = 261;
constexpr char16_t kPrintHostName[] = u"splwow64";
constexpr char16_t kPrintHostExtension[] = u".exe";

bool WideEquals(const WCHAR* a, size_t length, const char16_t* b) {
  // Comparing lengths first keeps a mere prefix from matching and keeps memcmp inside both
  // strings.
  size_t n = 0;
  while (b[n] != 0) ++n;
  return n == length && std::memcmp(a, b, length * sizeof(WCHAR)) == 0;
}

// A 5-word block with one word set, as the value-name items take it.
struct ValueIdBlock {
  uint32_t words[kValueIdBlockWords];
};

// A wide answer copied into a terminated block (answers are bounded by their length).
WCHAR* QueryWideAnswer(HANDLE printer, CapabilityDatabase* db, uint32_t item, const ValueIdBlock& block) {
  uint32_t count = 0;
  uint32_t bytes = 0;
  auto* answer = static_cast<WCHAR*>(QueryCapabilityItem(item, printer, db, &block, &count, &bytes));
  if (answer == nullptr) return nullptr;
  // The client leaves zero bytes after every answer, so the text always ends inside the block.
  if (BoundedWideLength(answer, bytes / sizeof(WCHAR)) == 0) {
    // An empty text counts as no answer, so callers need to test only for null.
    GlobalFree(answer);
    return nullptr;
  }
  return answer;
}

}  // namespace

// GetPrinterW at level 4 or 5 into a new block: the probe must fail with 122 and a size.
BYTE* ReadPrinterInfo(HANDLE printer, uint32_t level) {
  if (printer == nullptr) return nullptr;
  DWORD needed = 0;
  if (GetPrinterW(printer, level, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed == 0) {
    return nullptr;
  }
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (block == nullptr) return nullptr;
  // The data can grow between the two calls; the second then fails and the result is null, without
  // another try.
  if (!GetPrinterW(printer, level, block, needed, &needed)) {
    GlobalFree(block);
    return nullptr;
  }
  return block;
}

namespace {

HANDLE OpenByName(const WCHAR* name, PRINTER_DEFAULTSW* defaults) {
  // OpenPrinterW takes a null name as the local print server, which would yield a handle that is
  // not a printer.
  if (name == nullptr) return nullptr;
  HANDLE h = nullptr;
  if (!OpenPrinterW(name, &h, defaults)) return nullptr;
  return h;
}

// Opens the shared printer of the port, or else the printer itself by its name.
HANDLE OpenPortOrPrinter(HANDLE printer, PRINTER_DEFAULTSW* defaults) {
  HANDLE h = OpenPortPrinter(printer, defaults);
  if (h != nullptr) return h;
  BYTE* info = ReadPrinterInfo(printer, kPrinterInfoLevel4);
  if (info == nullptr) return nullptr;
  // The name lies inside info, so the printer is opened before the block is freed.
  h = OpenByName(reinterpret_cast<const PRINTER_INFO_4W*>(info)->pPrinterName, defaults);
  GlobalFree(info);
  return h;
}

// Runs open while the thread impersonates token. A thread whose identity cannot be given
// back must not go on: the handle is closed and the call fails.
template <typename Open>
HANDLE OpenImpersonating(HANDLE token, Open open) {
  const bool impersonating = SetThreadToken(nullptr, token) != FALSE;
  HANDLE h = open();
  // The identity is given back only when it was really taken on.
  if (impersonating && !SetThreadToken(nullptr, nullptr)) {
    if (h != nullptr) ClosePrinter(h);
    return nullptr;
  }
  return h;
}

}  // namespace

WCHAR* QueryPrinterDataValueName(HANDLE printer, CapabilityDatabase* db, uint16_t value_id) {
  // Zero-initialised, so every word but the one set below reaches the query as 0.
  ValueIdBlock block{};
  block.words[0] = value_id;
  return QueryWideAnswer(printer, db, kValueNameItem, block);
}

WCHAR* QueryRootTextWithWord(HANDLE printer, CapabilityDatabase* db, uint32_t item, uint32_t index, uint32_t value) {
  // The index comes from the caller; at or past the block's size it would write outside words.
  if (index >= kValueIdBlockWords) return nullptr;
  ValueIdBlock block{};
  block.words[index] = value;
  return QueryWideAnswer(printer, db, item, block);
}

// Probes with no buffer for the size, then reads into a block of that size. type and size are
// written only on success, so after a null result they keep whatever the caller had in them.
void* GetPrinterDataExAlloc(HANDLE printer, const WCHAR* key, const WCHAR* name, uint32_t* type, uint32_t* size) {
  if (printer == nullptr || size == nullptr || type == nullptr) return nullptr;
  DWORD t = REG_NONE;
  DWORD needed = 0;
  DWORD r = GetPrinterDataExW(printer, key, name, &t, nullptr, 0, &needed);
  // A probe without a buffer normally reports ERROR_MORE_DATA. A value of zero length gives null,
  // just like a failed read.
  if ((r != ERROR_SUCCESS && r != ERROR_MORE_DATA) || needed == 0) return nullptr;
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (block == nullptr) return nullptr;
  DWORD read = 0;
  if (GetPrinterDataExW(printer, key, name, &t, block, needed, &read) != ERROR_SUCCESS) {
    GlobalFree(block);
    return nullptr;
  }
  *type = t;
  *size = read < needed ? read : needed;
  return block;
}

// Same probe and read as GetPrinterDataExAlloc, but a value of any type other than REG_BINARY is
// refused, and a null key is refused before the spooler is asked.
void* GetPrinterBinaryDataAlloc(HANDLE printer, const WCHAR* key, const WCHAR* name, uint32_t* size) {
  if (printer == nullptr || size == nullptr || key == nullptr) return nullptr;
  DWORD t = REG_NONE;
  DWORD needed = 0;
  DWORD r = GetPrinterDataExW(printer, key, name, &t, nullptr, 0, &needed);
  if ((r != ERROR_SUCCESS && r != ERROR_MORE_DATA) || needed == 0 || t != REG_BINARY) return nullptr;
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (block == nullptr) return nullptr;
  DWORD read = 0;
  // The type is checked again because the value may have been replaced since the probe.
  if (GetPrinterDataExW(printer, key, name, &t, block, needed, &read) != ERROR_SUCCESS || t != REG_BINARY) {
    GlobalFree(block);
    return nullptr;
  }
  *size = read < needed ? read : needed;
  return block;
}

// The looked-up name is needed only for the read and is freed here; the returned data is a
// separate block that the caller frees.
void* GetPrinterDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id,
                         uint32_t* type, uint32_t* size) {
  WCHAR* name = QueryPrinterDataValueName(printer, db, value_id);
  if (name == nullptr) return nullptr;
  void* data = GetPrinterDataExAlloc(printer, key, name, type, size);
  GlobalFree(name);
  return data;
}

void* GetPrinterBinaryDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id,
                               uint32_t* size) {
  WCHAR* name = QueryPrinterDataValueName(printer, db, value_id);
  if (name == nullptr) return nullptr;
  void* data = GetPrinterBinaryDataAlloc(printer, key, name, size);
  GlobalFree(name);
  return data;
}

// Returns a Win32 code, so 0 means deleted, unlike the 1-or-0 functions here.
// ERROR_INVALID_PARAMETER also stands for an id whose name the database does not give.
uint32_t DeletePrinterDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id) {
  WCHAR* name = QueryPrinterDataValueName(printer, db, value_id);
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  const uint32_t result = DeletePrinterDataExW(printer, key, name);
  GlobalFree(name);
  return result;
}

WCHAR* BuildPrinterDataKeyById(HANDLE printer, uint16_t subkey_id, CapabilityDatabase* db) {
  ValueIdBlock block{};
  block.words[kSubkeyIdWord] = subkey_id;
  WCHAR* subkey = QueryWideAnswer(printer, db, kSubkeyNameItem, block);
  if (subkey == nullptr) return nullptr;
  // sizeof counts the terminator, so 1 is taken off to get the characters alone.
  constexpr size_t kBase = sizeof kPrinterDriverDataKey / sizeof(WCHAR) - 1;
  size_t length = 0;
  while (subkey[length] != 0) ++length;
  // Room for the base, a backslash, the subkey and a terminator. With a subkey of 4 characters
  // that is kBase + 6: the subkey starts at kBase + 1, and the last character, kBase + 5, stays 0
  // from GPTR and ends the text.
  auto* key = static_cast<WCHAR*>(GlobalAlloc(GPTR, (kBase + 1 + length + 1) * sizeof(WCHAR)));
  if (key != nullptr) {
    std::memcpy(key, kPrinterDriverDataKey, kBase * sizeof(WCHAR));
    key[kBase] = u'\\';
    std::memcpy(key + kBase + 1, subkey, length * sizeof(WCHAR));
  }
  GlobalFree(subkey);
  return key;
}

// Only ERROR_FILE_NOT_FOUND counts as missing. Any other error, such as denied access, gives 0
// just as an existing value does, so 0 does not prove the value can be read. A null key asks
// GetPrinterDataW instead of the keyed call.
int IsPrinterDataMissing(HANDLE printer, const WCHAR* key, const WCHAR* name) {
  DWORD type = REG_NONE;
  DWORD needed = 0;
  const DWORD r = key != nullptr ? GetPrinterDataExW(printer, key, name, &type, nullptr, 0, &needed)
                                 : GetPrinterDataW(printer, name, &type, nullptr, 0, &needed);
  return r == ERROR_FILE_NOT_FOUND ? 1 : 0;
}

// Shared by the two DWORD readers below; a null key selects GetPrinterDataW. The probe must
// already show REG_DWORD and exactly 4 bytes, so a longer or differently typed value is never read
// into the word.
static int ReadDword(HANDLE printer, const WCHAR* key, const WCHAR* name, uint32_t* value) {
  if (printer == nullptr || value == nullptr) return 0;
  auto get = [&](DWORD* type, BYTE* buffer, DWORD size, DWORD* needed) {
    return key != nullptr ? GetPrinterDataExW(printer, key, name, type, buffer, size, needed)
                          : GetPrinterDataW(printer, name, type, buffer, size, needed);
  };
  DWORD type = REG_NONE;
  DWORD needed = 0;
  const DWORD r = get(&type, nullptr, 0, &needed);
  if ((r != ERROR_SUCCESS && r != ERROR_MORE_DATA) || type != REG_DWORD || needed != sizeof(uint32_t)) return 0;
  // Reading into a local leaves *value untouched when the second call fails or the type or size
  // has changed.
  uint32_t word = 0;
  if (get(&type, reinterpret_cast<BYTE*>(&word), sizeof word, &needed) != ERROR_SUCCESS || type != REG_DWORD ||
      needed != sizeof word) {
    return 0;
  }
  *value = word;
  return 1;
}

int GetPrinterDataDword(HANDLE printer, const WCHAR* name, uint32_t* value) {
  return ReadDword(printer, nullptr, name, value);
}

int GetPrinterDataExDword(HANDLE printer, const WCHAR* key, const WCHAR* name, uint32_t* value) {
  // ReadDword would take a null key as a request for the unkeyed value, so it is refused here.
  if (key == nullptr) return 0;
  return ReadDword(printer, key, name, value);
}

// Reads a DWORD by id: the database gives the name and perhaps a subkey, then the value is read
// with or without a key. A result of 1 with *missing set to 1 means the value is absent and *value
// was not written, so a caller passing missing must test it before using value. Without missing,
// an absent value simply gives 0.
int GetPrinterDataDwordById(HANDLE printer, CapabilityDatabase* db, HANDLE alternate, uint32_t value_id,
                            uint32_t* value, uint32_t* missing) {
  if (missing != nullptr) *missing = 0;
  if (printer == nullptr || db == nullptr || value == nullptr) return 0;
  ValueIdBlock block{};
  block.words[0] = value_id;
  // The same request, and so the same id block, serves both the name query and the subkey query.
  CapabilityRequest request;
  if (!InitCapabilityRequest(&request, kCapabilityDbRoot, printer, db, &block)) return 0;
  void* answer = nullptr;
  uint32_t count = 0;
  uint32_t bytes = 0;
  if (CallCapabilityEntry(kValueNameItem, kCapabilityDbRoot, &request, db, &answer, &count, &bytes) !=
      kCapabilityAnswered) {
    return 0;
  }
  auto* name = static_cast<WCHAR*>(answer);
  WCHAR* key = nullptr;
  uint32_t subkey = 0;
  uint32_t returned = 0;
  // An unanswered item or a subkey of 0 leaves key null, and the value is then read without a key.
  if (db->cd_Entries[0] != nullptr &&
      db->cd_Entries[0](kValueSubkeyItem, &request, sizeof subkey, &subkey, &returned) == kCapabilityAnswered &&
      subkey != 0) {
    // Only the low 16 bits are the subkey id: 0x00010005 asks for subkey 5.
    key = BuildPrinterDataKeyById(printer, static_cast<uint16_t>(subkey & 0xFFFF), db);
  }
  // Only the data comes from the alternate handle; the name and key were looked up for printer.
  HANDLE from = alternate != nullptr ? alternate : printer;
  int result = 0;
  if (missing != nullptr && IsPrinterDataMissing(from, key, name)) {
    *missing = 1;
    result = 1;
  } else {
    result = key != nullptr ? GetPrinterDataExDword(from, key, name, value) : GetPrinterDataDword(from, name, value);
  }
  // key is null when the value has no subkey; GlobalFree ignores null.
  GlobalFree(key);
  GlobalFree(name);
  return result;
}

// The entry count is dropped, so the caller must know the size of the answer from the item itself.
void* QueryCapabilityItemData(HANDLE printer, CapabilityDatabase* db, uint16_t item, const void* parameters) {
  uint32_t count = 0;
  return QueryCapabilityItem(item, printer, db, parameters, &count);
}

// A printer without a server name is local. 0 also results when the information cannot be read, so
// it does not prove a remote printer.
int IsLocalPrinter(HANDLE printer) {
  BYTE* info = ReadPrinterInfo(printer, kPrinterInfoLevel4);
  if (info == nullptr) return 0;
  const int local = reinterpret_cast<const PRINTER_INFO_4W*>(info)->pServerName == nullptr ? 1 : 0;
  GlobalFree(info);
  return local;
}

// A non-null port must have room for kPortNameChars characters; a longer name is cut to fit its
// terminator. With a null port this is only a test, and on 0 the buffer is left as it was.
int GetSharedConnectionPort(HANDLE printer, WCHAR* port) {
  BYTE* info = ReadPrinterInfo(printer, kPrinterInfoLevel5);
  if (info == nullptr) return 0;
  const WCHAR* name = reinterpret_cast<const PRINTER_INFO_5W*>(info)->pPortName;
  int shared = 0;
  // A port named as a network path, such as \\server\queue, passes; LPT1: does not. The first
  // character is tested first, so an empty name is not read past its end.
  if (name != nullptr && name[0] == u'\\' && name[1] == u'\\') {
    shared = 1;
    if (port != nullptr) {
      const size_t length = BoundedWideLength(name, kPortNameChars - 1);
      std::memcpy(port, name, length * sizeof(WCHAR));
      port[length] = 0;
    }
  }
  GlobalFree(info);
  return shared;
}

int IsLocalPrinterOnSharedPort(HANDLE printer) {
  return IsLocalPrinter(printer) && GetSharedConnectionPort(printer, nullptr) ? 1 : 0;
}

int IsWsdPort(HANDLE printer) {
  BYTE* info = ReadPrinterInfo(printer, kPrinterInfoLevel5);
  if (info == nullptr) return 0;
  const WCHAR* name = reinterpret_cast<const PRINTER_INFO_5W*>(info)->pPortName;
  const int wsd = IsWsdPortName(name) == 0 ? 1 : 0;
  GlobalFree(info);
  return wsd;
}

int IsSplwow64FileName(const WCHAR* path) {
  if (path == nullptr) return 0;
  const size_t length = BoundedWideLength(path, kModuleNameChars);
  size_t start = 0;
  // Leaves start just after the last separator. For C:\Windows\splwow64.exe, start is 11 and
  // length 23; the search below puts dot at 19, giving a name of 8 characters and an extension of
  // 4.
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == u'\\' || path[i] == u'/' || path[i] == u':') start = i + 1;
  }
  // Without a dot in the file name, dot stays at length and the empty extension fails the match.
  // The search stops at start, so a dot in a folder name is not taken.
  size_t dot = length;
  for (size_t i = length; i > start; --i) {
    if (path[i - 1] == u'.') {
      dot = i - 1;
      break;
    }
  }
  return WideEquals(path + start, dot - start, kPrintHostName) &&
                 WideEquals(path + dot, length - dot, kPrintHostExtension)
             ? 1
             : 0;
}

int IsSplwow64Process() {
  WCHAR path[kModuleNameChars + 1] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, kModuleNameChars);
  // GetModuleFileNameW returns the buffer size when it cuts the path; a cut path may have lost the
  // file name, so it is refused.
  if (length == 0 || length >= kModuleNameChars) return 0;
  return IsSplwow64FileName(path);
}

// Tests by opening for reading, so 0 also covers a file that exists but cannot be opened, for
// example one another process holds open for writing.
int FileExists(const WCHAR* path) {
  if (path == nullptr) return 0;
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(h);
  return 1;
}

HANDLE OpenPortPrinter(HANDLE printer, PRINTER_DEFAULTSW* defaults) {
  // Sized for GetSharedConnectionPort, which writes up to kPortNameChars characters including the
  // terminator.
  WCHAR port[kPortNameChars] = {};
  if (!GetSharedConnectionPort(printer, port)) return nullptr;
  return OpenByName(port, defaults);
}

HANDLE OpenPortPrinterAsUser(HANDLE printer, PRINTER_DEFAULTSW* defaults, HANDLE token) {
  // The port lookup runs under the token as well as the open, so both depend on that user's
  // rights.
  return OpenImpersonating(token, [&] { return OpenPortPrinter(printer, defaults); });
}

HANDLE OpenPrinterAsSpooler(HANDLE printer, PRINTER_DEFAULTSW* defaults) {
  // The handle reads status and data and goes to the data-file library: use rights suffice,
  // and the thread keeps the printing user's identity.
  PRINTER_DEFAULTSW reading{};
  // Works on a copy: the caller's data type and device mode carry over, its requested access is
  // replaced, and its own structure stays unchanged.
  if (defaults != nullptr) reading = *defaults;
  reading.DesiredAccess = PRINTER_ACCESS_USE;
  return OpenPortOrPrinter(printer, &reading);
}

HANDLE OpenPrinterAsUser(HANDLE printer, PRINTER_DEFAULTSW* defaults, HANDLE token) {
  // The fallback to the printer's own name happens inside the same impersonation as the port
  // attempt.
  return OpenImpersonating(token, [&] { return OpenPortOrPrinter(printer, defaults); });
}

BOOL ClosePrinterHandle(HANDLE printer) { return ClosePrinter(printer); }
