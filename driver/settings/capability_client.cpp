/*
 * Carries capability questions from the settings code to the driver's data-file library and brings
 * the answers back as heap blocks. A handle is opened by locating the data file, loading it,
 * resolving four exports and checking the version; its catalogue id then decides both the word
 * counts in requests and how answers are counted. A query picks the database from the item number,
 * builds a request that points into the handle, and calls the export once for the size and once
 * for the data. Callers that pass no handle get a general one opened and closed around the call.
 * The last functions build on these queries, apart from the registry folder and port name helpers,
 * which stand alone.
 */
#include "driver/settings/capability_client.h"

#include <cstring>

#include "driver/settings/spooler_utils.h"
#include "driver/settings/wide_text.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kAnswerSlack = 2;  // zero bytes after every answer: wide answers always end
// Tied to the DRIVER_INFO_2W cast in GetDriverDataFilePath: the level and the structure must
// change together.
constexpr uint32_t kDriverInfoLevel2 = 2;
constexpr char16_t kProfileKey[] = u"SOFTWARE\\Mirel\\VQ";
constexpr char16_t kProfileValue[] = u"ProfilePath";
constexpr char16_t kWsdPrefix[] = u"WSD-";

// The zero fill matters: null exports, a null module and a clear ownership flag let
// CloseCapabilityDatabase run on a handle at whatever point loading stopped.
CapabilityDatabase* AllocDatabase(CapabilityCatalogueId catalogue) {
  auto* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  if (db != nullptr) db->cd_Catalogue = catalogue;
  return db;
}

// A null handle, or one whose catalogue field was left at zero, counts as general.
CapabilityCatalogueId CatalogueOf(const CapabilityDatabase* db) {
  return db != nullptr && db->cd_Catalogue == kCatalogueFeatureTests ? kCatalogueFeatureTests : kCatalogueGeneral;
}

// Resolves the exports in order (stopping at the first missing one) and checks the version.
bool ResolveAndCheck(HANDLE printer, CapabilityDatabase* db) {
  for (int i = 0; i < 4; ++i) {
    FARPROC p = GetProcAddress(db->cd_Module, kCapabilityExportNames[i]);
    if (p == nullptr) return false;
    db->cd_Entries[i] = ProcAs<CapabilityEntry>(p);
  }
  // Only -1 refuses the library. A result of 0, meaning the version item was not answered, is
  // accepted.
  return CheckCapabilityDatabaseVersion(printer, db, kCapabilityVersionMax, kCapabilityVersionItem) != -1;
}

CapabilityDatabase* OpenWithCatalogue(HANDLE printer, CapabilityCatalogueId catalogue) {
  CapabilityDatabase* db = AllocDatabase(catalogue);
  if (db == nullptr) return nullptr;
  if (!LoadCapabilityDatabase(printer, db)) {
    // Loading can fail after the module is already in the handle, so a full close is needed here,
    // not just a free of the block.
    CloseCapabilityDatabase(db);
    return nullptr;
  }
  return db;
}

}  // namespace

// Range ends are inclusive. An item outside the four ranges gives kCapabilityDbNone, which
// QueryCapabilityItemEx takes as a reason to stop before it opens a library.
CapabilityDatabaseKind CapabilityDatabaseForItem(uint32_t item) {
  if (item >= kRootItemFirst && item <= kRootItemLast) return kCapabilityDbRoot;
  if (item >= kDriverItemFirst && item <= kDriverItemLast) return kCapabilityDbDriver;
  if (item >= kMaintenanceItemFirst && item <= kMaintenanceItemLast) return kCapabilityDbMaintenance;
  if (item >= kUjItemFirst && item <= kUjItemLast) return kCapabilityDbUj;
  return kCapabilityDbNone;
}

bool GetDriverDataFilePath(HANDLE printer, WCHAR* path, uint32_t capacity) {
  if (printer == nullptr || path == nullptr || capacity == 0) return false;
  DWORD needed = 0;
  // This probe passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER while
  // reporting the size; a success here leaves nothing to read and is treated as failure.
  if (GetPrinterDriverW(printer, nullptr, kDriverInfoLevel2, nullptr, 0, &needed)) return false;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
  auto* info = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (info == nullptr) return false;
  bool ok = false;
  if (GetPrinterDriverW(printer, nullptr, kDriverInfoLevel2, info, needed, &needed)) {
    // The string that pDataFile points to lies in the same block as the structure, so it has to be
    // copied out before info is freed. The caller's path is written only on success.
    const WCHAR* file = reinterpret_cast<const DRIVER_INFO_2W*>(info)->pDataFile;
    const uint32_t limit = capacity < kMaxPath ? capacity : kMaxPath;
    if (file != nullptr) {
      const size_t length = BoundedWideLength(file, limit);
      // One path limit everywhere: a path that does not fit with its terminator is refused.
      if (length < limit && length > 0) {
        std::memcpy(path, file, length * sizeof(WCHAR));
        path[length] = 0;
        ok = true;
      }
    }
  }
  GlobalFree(info);
  return ok;
}

// Expects a handle with no module in it, because cd_Module is overwritten without freeing an
// earlier one.
bool LoadCapabilityDatabase(HANDLE printer, CapabilityDatabase* db) {
  if (db == nullptr) return false;
  WCHAR path[kMaxPath] = {};
  if (!GetDriverDataFilePath(printer, path, kMaxPath)) return false;
  db->cd_Module = LoadLibraryExW(path, nullptr, 0);
  if (db->cd_Module == nullptr) return false;
  // Ownership is recorded right after the load, so that a later failure still lets
  // UnloadCapabilityDatabase free the module. The path has to be stored before ResolveAndCheck
  // too, because the version request points at cd_DataFilePath.
  db->cd_OwnsModule = 1;
  std::memcpy(db->cd_DataFilePath, path, sizeof path);
  return ResolveAndCheck(printer, db);
}

bool BindCapabilityDatabase(HANDLE printer, HMODULE module, const WCHAR* path, CapabilityDatabase* db) {
  if (db == nullptr || module == nullptr) return false;
  std::memset(db->cd_DataFilePath, 0, sizeof db->cd_DataFilePath);
  if (path != nullptr) {
    // The limit of kMaxPath - 1 leaves the last zeroed character as terminator, so a longer path
    // is cut short here, whereas GetDriverDataFilePath refuses one.
    const size_t length = BoundedWideLength(path, kMaxPath - 1);
    std::memcpy(db->cd_DataFilePath, path, length * sizeof(WCHAR));
  } else if (!GetDriverDataFilePath(printer, db->cd_DataFilePath, kMaxPath)) {
    return false;
  }
  // The caller keeps the module: releasing this handle must never unload it.
  db->cd_Module = module;
  db->cd_OwnsModule = 0;
  return ResolveAndCheck(printer, db);
}

CapabilityDatabase* OpenCapabilityDatabase(HANDLE printer) { return OpenWithCatalogue(printer, kCatalogueGeneral); }

CapabilityDatabase* OpenFeatureCapabilityDatabase(HANDLE printer) {
  return OpenWithCatalogue(printer, kCatalogueFeatureTests);
}

void UnloadCapabilityDatabase(CapabilityDatabase* db) {
  if (db == nullptr) return;
  if (db->cd_Module != nullptr && db->cd_OwnsModule != 0) FreeLibrary(db->cd_Module);
  db->cd_Module = nullptr;
  db->cd_OwnsModule = 0;
  // The entries point into the module and would dangle after FreeLibrary. Clearing them makes
  // later calls fail their null check, and clearing the module makes a second unload harmless. The
  // path and catalogue stay as they were.
  std::memset(db->cd_Entries, 0, sizeof db->cd_Entries);
}

void CloseCapabilityDatabase(CapabilityDatabase* db) {
  if (db == nullptr) return;
  UnloadCapabilityDatabase(db);
  GlobalFree(db);
}

// With a maximum of 145, versions 100 to 145 pass, 146 is too high, and 99 fails because 99 / 100
// is 0 and not 1.
int CheckCapabilityDatabaseVersion(HANDLE printer, CapabilityDatabase* db, uint32_t maximum, uint32_t item) {
  if (db == nullptr || db->cd_Entries[0] == nullptr) return 0;
  CapabilityRequest request;
  if (!InitCapabilityRequest(&request, kCapabilityDbRoot, printer, db, nullptr)) return 0;
  // Starts at 0 so that an entry which reports success but writes nothing is judged as version 0,
  // which the hundreds test refuses for a maximum of 145.
  uint32_t version = 0;
  uint32_t returned = 0;
  if (db->cd_Entries[0](item, &request, sizeof version, &version, &returned) != kCapabilityAnswered) return 0;
  if (version > maximum) return -1;
  if (version / 100 != maximum / 100) return -1;
  return 1;
}

// The request stores raw addresses and copies nothing, so the handle, the parameters and the
// status list must outlive the calls made with it. On false the request is left untouched.
bool BuildCapabilityRequest(CapabilityRequest* request, CapabilityDatabaseKind database, HANDLE printer,
                            HANDLE second_printer, const CapabilityDatabase* db, const void* parameters,
                            const void* status_list, uint32_t status_count) {
  if (request == nullptr || db == nullptr) return false;
  // The handle's catalogue changes the word count for two databases: root takes 1 instead of 5 and
  // UJ 3 instead of 4. Driver and maintenance use the same count for both clients.
  const bool feature = CatalogueOf(db) == kCatalogueFeatureTests;
  uint32_t words = 0;
  switch (database) {
    case kCapabilityDbRoot: words = feature ? kRootWordCountFeature : kRootWordCount; break;
    case kCapabilityDbDriver: words = kDriverWordCount; break;
    case kCapabilityDbMaintenance: words = kMaintenanceWordCount; break;
    case kCapabilityDbUj:
      words = feature ? kUjWordCountFeature : kUjWordCountGeneral;
      second_printer = nullptr;
      break;
    default: return false;
  }
  std::memset(request, 0, sizeof *request);
  request->cr_Size = kCapabilityRequestSize;
  request->cr_Version = kCapabilityRequestVersion;
  request->cr_Printer = reinterpret_cast<uintptr_t>(printer);
  request->cr_SecondPrinter = reinterpret_cast<uintptr_t>(second_printer);
  request->cr_DataFilePath = reinterpret_cast<uintptr_t>(db->cd_DataFilePath);
  request->cr_WordCount = words;
  request->cr_Parameters = reinterpret_cast<uintptr_t>(parameters);
  request->cr_StatusList = reinterpret_cast<uintptr_t>(status_list);
  request->cr_StatusCount = status_count;
  return true;
}

bool InitCapabilityRequest(CapabilityRequest* request, CapabilityDatabaseKind database, HANDLE printer,
                           const CapabilityDatabase* db, const void* parameters) {
  return BuildCapabilityRequest(request, database, printer, nullptr, db, parameters, nullptr, 0);
}

// The request must come from BuildCapabilityRequest for the same database. On failure *buffer is
// null while *count and *bytes keep their old values, so callers preset those. The result 1 serves
// both for a missing entry and for failures found here, such as a failed allocation.
uint32_t CallCapabilityEntry(uint32_t item, CapabilityDatabaseKind database, CapabilityRequest* request,
                             const CapabilityDatabase* db, void** buffer, uint32_t* count, uint32_t* bytes) {
  constexpr uint32_t kNoEntry = 1;
  if (buffer != nullptr) *buffer = nullptr;
  if (db == nullptr || buffer == nullptr || database < kCapabilityDbRoot || database > kCapabilityDbUj) return kNoEntry;
  CapabilityEntry entry = db->cd_Entries[database - 1];
  if (entry == nullptr) return kNoEntry;
  uint32_t needed = 0;
  uint32_t result = entry(item, request, 0, nullptr, &needed);
  // An "answered but empty" reply counts as no answer: success always comes with a buffer.
  if (result == kCapabilityAnswered) return kNoEntry;
  if (result != kCapabilityBufferTooSmall) return result;
  if (needed == 0) return result;
  // Keeps the rounding and slack below from wrapping around to a tiny allocation for a huge
  // reported size.
  if (needed > UINT32_MAX - 2 * kAnswerSlack) return kNoEntry;
  // Whole wide characters, then a zero one: even an odd-sized text answer ends.
  const uint32_t allocated = (needed + 1) / 2 * 2 + kAnswerSlack;
  void* block = GlobalAlloc(GPTR, allocated);
  if (block == nullptr) return kNoEntry;
  uint32_t returned = 0;
  result = entry(item, request, needed, block, &returned);
  if (result != kCapabilityAnswered) {
    GlobalFree(block);
    return result;
  }
  // The library's second size may differ from the first: never trust more than was allocated.
  const uint32_t length = returned < needed ? returned : needed;
  *buffer = block;
  if (count != nullptr) *count = GetCapabilityElementCountIn(CatalogueOf(db), item, length);
  if (bytes != nullptr) *bytes = length;
  return kCapabilityAnswered;
}

void* QueryCapabilityItemEx(uint32_t item, HANDLE printer, HANDLE second_printer, CapabilityDatabase* db,
                            const void* parameters, uint32_t* count, const void* status_list, uint32_t status_count,
                            uint32_t* bytes) {
  if (count != nullptr) *count = 0;
  if (bytes != nullptr) *bytes = 0;
  const CapabilityDatabaseKind database = CapabilityDatabaseForItem(item);
  if (database == kCapabilityDbNone) return nullptr;
  CapabilityDatabase* own = nullptr;
  if (db == nullptr) {
    // The temporary handle uses the general catalogue, so a caller that needs the feature tests'
    // shapes or word counts must pass its own. Each call without a handle loads the library again,
    // which makes a shared handle worthwhile for a series of queries.
    own = OpenCapabilityDatabase(printer);
    if (own == nullptr) return nullptr;
    db = own;
  }
  void* answer = nullptr;
  CapabilityRequest request;
  if (BuildCapabilityRequest(&request, database, printer, second_printer, db, parameters, status_list,
                             status_count)) {
    uint32_t c = 0;
    uint32_t b = 0;
    if (CallCapabilityEntry(item, database, &request, db, &answer, &c, &b) == kCapabilityAnswered) {
      if (count != nullptr) *count = c;
      if (bytes != nullptr) *bytes = b;
    } else {
      answer = nullptr;
    }
  }
  // The answer is a separate heap block and does not point into the library, so it survives this
  // close.
  if (own != nullptr) CloseCapabilityDatabase(own);
  return answer;
}

void* QueryCapabilityItem(uint32_t item, HANDLE printer, CapabilityDatabase* db, const void* parameters,
                          uint32_t* count, uint32_t* bytes) {
  return QueryCapabilityItemEx(item, printer, nullptr, db, parameters, count, nullptr, 0, bytes);
}

// Skips the size probe and the item range check: the caller names the database and the item is
// sent as given. When 0 is returned, *value is unchanged.
int QueryCapabilityByKind(uint32_t kind, uint32_t item, HANDLE printer, CapabilityDatabase* db,
                          const void* parameters, uint32_t* value) {
  CapabilityDatabaseKind database = kCapabilityDbNone;
  // Kinds 3 and 4 are UJ and maintenance, the reverse of their order in cd_Entries, so a kind must
  // not be used as an index.
  switch (kind) {
    case kQueryKindRoot: database = kCapabilityDbRoot; break;
    case kQueryKindDriver: database = kCapabilityDbDriver; break;
    case kQueryKindUj: database = kCapabilityDbUj; break;
    case kQueryKindMaintenance: database = kCapabilityDbMaintenance; break;
    default: return 0;
  }
  if (value == nullptr) return 0;
  CapabilityDatabase* own = nullptr;
  if (db == nullptr) {
    own = OpenCapabilityDatabase(printer);
    if (own == nullptr) return 0;
    db = own;
  }
  int ok = 0;
  CapabilityRequest request;
  CapabilityEntry entry = db->cd_Entries[database - 1];
  if (entry != nullptr && InitCapabilityRequest(&request, database, printer, db, parameters)) {
    uint32_t word = 0;
    uint32_t returned = 0;
    const uint32_t result = entry(item, &request, sizeof word, &word, &returned);
    // Results 1 and 3 count as a valid zero, so a caller that sees 1 returned cannot tell them
    // from an answered 0. A library without the export gives 0 instead.
    if (result == kCapabilityAnswered) {
      *value = word;
      ok = 1;
    } else if (result == 1 || result == 3) {
      *value = 0;
      ok = 1;
    }
  }
  if (own != nullptr) CloseCapabilityDatabase(own);
  return ok;
}

void* IntersectCapabilityLists(const void* a, uint32_t count_a, const void* b, uint32_t count_b, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (a == nullptr || b == nullptr || count == nullptr || count_a == 0 || count_b == 0) return nullptr;
  const auto* la = static_cast<const uint8_t*>(a);
  const auto* lb = static_cast<const uint8_t*>(b);
  // Copies the leading word of an entry rather than dereferencing it, so the lists need no
  // particular alignment.
  auto value_at = [](const uint8_t* list, uint32_t i) {
    uint32_t v;
    std::memcpy(&v, list + static_cast<size_t>(i) * kCapabilityListEntryBytes, sizeof v);
    return v;
  };
  // The first pass only counts, to size the block; the second repeats the same comparison, so it
  // fills exactly that many entries. With values 3, 5 in A and 5, 9, 3, 5 in B the result is 5, 3,
  // 5: repeats in B are kept, while the break stops repeats in A from adding more.
  uint32_t matches = 0;
  for (uint32_t j = 0; j < count_b; ++j) {
    for (uint32_t i = 0; i < count_a; ++i) {
      if (value_at(la, i) == value_at(lb, j)) {
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return nullptr;
  auto* out = static_cast<uint8_t*>(GlobalAlloc(GPTR, static_cast<size_t>(matches) * kCapabilityListEntryBytes));
  if (out == nullptr) return nullptr;
  uint32_t n = 0;
  for (uint32_t j = 0; j < count_b; ++j) {
    for (uint32_t i = 0; i < count_a; ++i) {
      if (value_at(la, i) == value_at(lb, j)) {
        std::memcpy(out + static_cast<size_t>(n++) * kCapabilityListEntryBytes,
                    lb + static_cast<size_t>(j) * kCapabilityListEntryBytes, kCapabilityListEntryBytes);
        break;
      }
    }
  }
  *count = n;
  return out;
}

void* QueryCapabilityIntersection(uint32_t item_f, uint32_t item_s, HANDLE printer, CapabilityDatabase* db,
                                  const void* parameters, uint32_t* count) {
  if (count == nullptr) return nullptr;
  *count = 0;
  // Entries are counted from the bytes returned, so a short or ragged answer is never over-read.
  uint32_t unused = 0;
  uint32_t bytes_s = 0;
  void* list_s = QueryCapabilityItem(item_s, printer, db, parameters, &unused, &bytes_s);
  const uint32_t count_s = bytes_s / kCapabilityListEntryBytes;
  uint32_t bytes_f = 0;
  void* list_f = QueryCapabilityItem(item_f, printer, db, parameters, &unused, &bytes_f);
  const uint32_t count_f = bytes_f / kCapabilityListEntryBytes;
  void* result = nullptr;
  // Falls back to F only when S has no whole entry. If S has entries but F has none, or they share
  // no value, the result is null and *count stays 0.
  if (list_s != nullptr && count_s > 0) {
    if (list_f != nullptr && count_f > 0) result = IntersectCapabilityLists(list_f, count_f, list_s, count_s, count);
    GlobalFree(list_f);
  } else if (list_f != nullptr && count_f > 0) {
    // Ownership of F's block passes to the caller, so this branch must not free it as the other
    // two do.
    result = list_f;
    *count = count_f;
  } else {
    GlobalFree(list_f);
  }
  GlobalFree(list_s);
  return result;
}

uint32_t QueryRootItem325(HANDLE printer) {
  uint32_t value = 1;
  uint32_t bytes = 0;
  uint32_t count = 0;
  void* answer = QueryCapabilityItem(kEscapeAnswerItem, printer, nullptr, nullptr, &count, &bytes);
  // An answer shorter than a word leaves the default of 1 in place.
  if (answer != nullptr && bytes >= kWordBytes) std::memcpy(&value, answer, sizeof value);
  GlobalFree(answer);
  return value;
}

// The size is in bytes. The value id is first turned into a name, and nothing is written when the
// database gives none.
bool SetPrinterDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id,
                        const void* data, uint32_t size) {
  if (printer == nullptr || data == nullptr) return false;
  WCHAR* name = QueryPrinterDataValueName(printer, db, value_id);
  if (name == nullptr) return false;
  const DWORD result = SetPrinterDataExW(printer, key, name, REG_BINARY, static_cast<const BYTE*>(data), size);
  GlobalFree(name);
  return result == ERROR_SUCCESS;
}

bool ItemFileExistsBesideDataFile(HANDLE printer, uint32_t item) {
  // The feature handle makes the root request carry 1 word instead of 5, and its catalogue lists
  // item 297 as a wide string.
  CapabilityDatabase* db = OpenFeatureCapabilityDatabase(printer);
  if (db == nullptr) return false;
  bool exists = false;
  WCHAR path[kMaxPath + 1] = {};
  const DWORD length = GetModuleFileNameW(db->cd_Module, path, kMaxPath);
  uint32_t folder = 0;
  for (uint32_t i = 0; i < length && i < kMaxPath; ++i) {
    // Ends as the index just after the last separator: 5 for C:\a\b.dll. It stays 0 when the
    // module name could not be read, and the result is then false.
    if (path[i] == u'\\' || path[i] == u'/') folder = i + 1;
  }
  uint32_t bytes = 0;
  uint32_t count = 0;
  auto* name = static_cast<WCHAR*>(QueryCapabilityItem(item, printer, db, nullptr, &count, &bytes));
  if (name != nullptr && folder > 0) {
    const size_t name_length = BoundedWideLength(name, bytes / sizeof(WCHAR));
    // The sum must leave room for the terminator within kMaxPath. The name then replaces the
    // library's file name in place, and its terminator cuts off whatever is left of a longer one.
    if (name_length > 0 && folder + name_length < kMaxPath) {
      std::memcpy(path + folder, name, name_length * sizeof(WCHAR));
      path[folder + name_length] = 0;
      exists = FileExists(path) != 0;
    }
  }
  GlobalFree(name);
  CloseCapabilityDatabase(db);
  return exists;
}

bool HasRootItem297File(HANDLE printer) { return ItemFileExistsBesideDataFile(printer, kBesideFileItem); }

bool IsRootItem302Set(HANDLE printer) {
  CapabilityDatabase* db = OpenFeatureCapabilityDatabase(printer);
  if (db == nullptr) return false;
  uint32_t bytes = 0;
  uint32_t count = 0;
  void* answer = QueryCapabilityItem(kStrictRulesItem, printer, db, nullptr, &count, &bytes);
  uint32_t value = 0;
  if (answer != nullptr && bytes >= kWordBytes) std::memcpy(&value, answer, sizeof value);
  GlobalFree(answer);
  CloseCapabilityDatabase(db);
  // The default is 0 here, unlike item 325, so an absent or short answer means not set, as does
  // any value other than 1.
  return value == 1;
}

uint32_t GetColorProfileFolder(WCHAR* buffer, uint32_t* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ERROR_INVALID_PARAMETER;
  }
  uint32_t result = ERROR_INVALID_PARAMETER;
  DWORD type = REG_NONE;
  DWORD value_size = 0;
  if (RegQueryValueExW(key, kProfileValue, nullptr, &type, nullptr, &value_size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    const uint32_t needed = value_size + sizeof(WCHAR);
    if (*size < needed) {
      *size = needed;
      result = ERROR_INSUFFICIENT_BUFFER;
    } else if (buffer != nullptr) {
      // Read into room for the value, a terminator and the backslash, whatever the value ends with.
      const uint32_t room = value_size + 2 * sizeof(WCHAR);
      auto* text = static_cast<WCHAR*>(GlobalAlloc(GPTR, room));
      DWORD read = value_size;
      if (text != nullptr &&
          RegQueryValueExW(key, kProfileValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &read) ==
              ERROR_SUCCESS &&
          type == REG_SZ) {
        size_t length = BoundedWideLength(text, read / sizeof(WCHAR));
        // An existing trailing backslash is not doubled, and an empty value becomes a lone
        // backslash.
        if (length == 0 || text[length - 1] != u'\\') text[length++] = u'\\';
        text[length] = 0;
        const size_t out_bytes = (length + 1) * sizeof(WCHAR);
        // The earlier size test can fall short when the value was stored without a terminator:
        // C:\P is then 8 bytes and needed is 10, but the finished text takes 12, so the true size
        // is reported.
        if (out_bytes <= *size) {
          std::memcpy(buffer, text, out_bytes);
          result = ERROR_SUCCESS;
        } else {
          *size = static_cast<uint32_t>(out_bytes);
          result = ERROR_INSUFFICIENT_BUFFER;
        }
      }
      GlobalFree(text);
    } else {
      *size = needed;
    }
  }
  RegCloseKey(key);
  return result;
}

// The comparison is case-sensitive and stops at the first difference, the terminator included, so
// a short name is not read past its end. WSD-1 gives 0, while WSD- alone and wsd-1 give -1.
int IsWsdPortName(const WCHAR* name) {
  if (name == nullptr) return -1;
  constexpr size_t kPrefix = sizeof kWsdPrefix / sizeof(WCHAR) - 1;
  for (size_t i = 0; i < kPrefix; ++i) {
    if (name[i] != kWsdPrefix[i]) return -1;
  }
  return name[kPrefix] != 0 ? 0 : -1;
}
