// The settings code's road to the capability database: finds and loads the data-file
// library, checks its version, builds every request, runs the two-step size protocol and
// counts the elements of each answer. Every query answers null or false on any failure;
// the caller applies its own default. Answers are GlobalAlloc blocks the caller frees.
#pragma once

#include <cstdint>

#include "driver/settings/capability_catalogue.h"
#include "driver/settings/capability_database.h"
#include "platform/win_file.h"
#include "platform/win_types.h"

constexpr uint32_t kMaxPath = MAX_PATH;  // wide characters of a path, terminator included
constexpr uint32_t kCapabilityVersionItem = 5;
constexpr uint32_t kCapabilityVersionMax = 145;
constexpr uint32_t kValueNameItem = 8;         // root: printer-data value name of a value id
constexpr uint32_t kValueSubkeyItem = 77;      // root: subkey id of a value id
constexpr uint32_t kSubkeyNameItem = 78;       // root: subkey name of a subkey id
constexpr uint32_t kEscapeAnswerItem = 325;    // root: answer of the private escape, 1 by default
constexpr uint32_t kBesideFileItem = 297;      // root: a file beside the data file
constexpr uint32_t kStrictRulesItem = 302;     // root: 1 selects the strict rules
constexpr uint32_t kValueIdBlockWords = 5;     // parameter block of the value-name items
constexpr uint32_t kRootWordCount = 5;
constexpr uint32_t kRootWordCountFeature = 1;  // the feature tests' copy of the builders
constexpr uint32_t kDriverWordCount = 236;
constexpr uint32_t kMaintenanceWordCount = 1;
constexpr uint32_t kUjWordCountGeneral = 4;
constexpr uint32_t kUjWordCountFeature = 3;

// The loaded data-file library. Zero-filled GlobalAlloc block.
struct CapabilityDatabase {
  CapabilityEntry cd_Entries[4];  // root, driver, maintenance, UJ
  HMODULE cd_Module;
  WCHAR cd_DataFilePath[kMaxPath];  // the request's path pointer points here
  uint32_t cd_Catalogue;            // CapabilityCatalogueId: which client copy this handle serves
  uint32_t cd_OwnsModule;           // 0 for a handle bound to a module its caller loaded
};

// Copies the printer driver's pDataFile into path (capacity in wide characters, at most
// kMaxPath used). False when the driver information cannot be read or the path does not fit.
bool GetDriverDataFilePath(HANDLE printer, WCHAR* path, uint32_t capacity);

// Loads the printer's data-file library into a zero-filled handle, resolves the four exports
// and checks the version. On failure the module may stay in the handle (Unload frees it).
bool LoadCapabilityDatabase(HANDLE printer, CapabilityDatabase* db);

// The same for a module the caller loaded and keeps: the handle borrows it, and releasing the
// handle never frees it. path null takes the driver's data-file path.
bool BindCapabilityDatabase(HANDLE printer, HMODULE module, const WCHAR* path, CapabilityDatabase* db);

// A new handle serving the general client, loaded; null on failure (nothing left loaded).
CapabilityDatabase* OpenCapabilityDatabase(HANDLE printer);
// The same for the feature tests' copy (its catalogue and UJ word count).
CapabilityDatabase* OpenFeatureCapabilityDatabase(HANDLE printer);

// Frees the module when the handle owns it; the handle stays allocated.
void UnloadCapabilityDatabase(CapabilityDatabase* db);
// Unload, then free the handle.
void CloseCapabilityDatabase(CapabilityDatabase* db);

// Asks the root database for the version item with a 4-byte buffer: 0 when not answered,
// -1 when above maximum or in another hundred, 1 otherwise.
int CheckCapabilityDatabaseVersion(HANDLE printer, CapabilityDatabase* db, uint32_t maximum, uint32_t item);

// Zeroes and fills a request for one database (fixed word count per database; the UJ
// database gets no second handle). False for an unknown database or a null request/handle.
bool BuildCapabilityRequest(CapabilityRequest* request, CapabilityDatabaseKind database, HANDLE printer,
                            HANDLE second_printer, const CapabilityDatabase* db, const void* parameters,
                            const void* status_list, uint32_t status_count);
bool InitCapabilityRequest(CapabilityRequest* request, CapabilityDatabaseKind database, HANDLE printer,
                           const CapabilityDatabase* db, const void* parameters);

// The two-step protocol: a probe with no buffer must answer 2 with a size; a zero-filled
// block of that size (plus 2 zero bytes, so wide answers always end) is filled by the second
// call. Returns the entry's result (0 on success, with *buffer, *count and *bytes set); a
// probe that claims success without a size is no answer (1).
uint32_t CallCapabilityEntry(uint32_t item, CapabilityDatabaseKind database, CapabilityRequest* request,
                             const CapabilityDatabase* db, void** buffer, uint32_t* count, uint32_t* bytes);

// An item's answer or null. Without a handle one is opened for the call. Items outside the
// four ranges are never sent. *count is the element count (kElementCountUnknown for items
// the catalogue lacks); bytes, when given, receives the answer's length, which bounds every
// read of the buffer.
void* QueryCapabilityItemEx(uint32_t item, HANDLE printer, HANDLE second_printer, CapabilityDatabase* db,
                            const void* parameters, uint32_t* count, const void* status_list, uint32_t status_count,
                            uint32_t* bytes = nullptr);
void* QueryCapabilityItem(uint32_t item, HANDLE printer, CapabilityDatabase* db, const void* parameters,
                          uint32_t* count, uint32_t* bytes = nullptr);

// Database numbering of QueryCapabilityByKind.
enum CapabilityQueryKind : uint32_t {
  kQueryKindRoot = 1,
  kQueryKindDriver = 2,
  kQueryKindUj = 3,
  kQueryKindMaintenance = 4,
};

// A single-word query with a 4-byte buffer. Answered: stores it, 1. Results 1 and 3 store 0
// and give 1. Anything else gives 0.
int QueryCapabilityByKind(uint32_t kind, uint32_t item, HANDLE printer, CapabilityDatabase* db,
                          const void* parameters, uint32_t* value);

// The entries of B, in B's order, whose value occurs in A (entries copied whole). Null when
// nothing matches or an argument is missing.
void* IntersectCapabilityLists(const void* a, uint32_t count_a, const void* b, uint32_t count_b, uint32_t* count);

// List item S (asked first) filtered through list item F: S's entries whose value F lists;
// a copy of F's list when S is unanswered or empty; null when F gives nothing.
void* QueryCapabilityIntersection(uint32_t item_f, uint32_t item_s, HANDLE printer, CapabilityDatabase* db,
                                  const void* parameters, uint32_t* count);

// Root item 325 as a word; 1 when not answered.
uint32_t QueryRootItem325(HANDLE printer);

// Writes a printer-data value (REG_BINARY) under the name the database gives a value id.
bool SetPrinterDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id,
                        const void* data, uint32_t size);

// True when a file named by a root item's wide answer exists in the data file's folder.
bool ItemFileExistsBesideDataFile(HANDLE printer, uint32_t item);
bool HasRootItem297File(HANDLE printer);
// Root item 302 answers 1.
bool IsRootItem302Set(HANDLE printer);

// The colour-profile folder from the registry, ending in a backslash. *size in bytes: the
// needed size (value + one character) replaces a smaller one with result 122; a buffer gives
// 0; a null buffer with enough room gives 87 (size only); missing or non-REG_SZ gives 87.
uint32_t GetColorProfileFolder(WCHAR* buffer, uint32_t* size);

// 0 when the name begins with "WSD-" and has at least one more character, else -1.
int IsWsdPortName(const WCHAR* name);
