// The model's data-file library answers numbered capability items through four exports,
// one a database. Every call carries a 96-byte CapabilityRequest, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

// Results of a database call.
constexpr uint32_t kCapabilityAnswered = 0;
constexpr uint32_t kCapabilityBufferTooSmall = 2;  // returned size = length needed

constexpr uint32_t kCapabilityRequestSize = 96;
constexpr uint32_t kCapabilityRequestVersion = 3;

// Item ranges of the four databases; the gaps between them are never asked.
constexpr uint32_t kRootItemFirst = 1, kRootItemLast = 4095;
constexpr uint32_t kDriverItemFirst = 4097, kDriverItemLast = 8191;
constexpr uint32_t kMaintenanceItemFirst = 12289, kMaintenanceItemLast = 16383;
constexpr uint32_t kUjItemFirst = 16385, kUjItemLast = 20479;

enum CapabilityDatabaseKind : uint32_t {
  kCapabilityDbNone = 0,
  kCapabilityDbRoot = 1,
  kCapabilityDbDriver = 2,
  kCapabilityDbMaintenance = 3,
  kCapabilityDbUj = 4,
};

// Export names, in the order the client resolves them.
constexpr const char* kCapabilityExportNames[4] = {
    "QLD_Access2RootDataBase", "QLD_Access2DrvDataBase", "QLD_Access2MntDataBase", "QLD_Access2UJDataBase"};

struct CapabilityRequest {
  uint32_t cr_Size;     // 96
  uint32_t cr_Version;  // 3
  uint64_t cr_Printer;
  uint64_t cr_SecondPrinter;  // only for the printer-status item, else 0
  uint64_t cr_DataFilePath;   // pointer to the wide data-file path
  uint8_t cr_Reserved32[16];  // the log query sets the u32 at 32 to 1
  uint32_t cr_WordCount;      // words of the parameter block
  uint32_t cr_Reserved52;
  uint64_t cr_Parameters;  // parameter block or 0
  uint64_t cr_Reserved64;
  uint64_t cr_StatusList;  // status entries for the printer-status item, else 0
  uint32_t cr_StatusCount;
  uint8_t cr_Reserved84[12];
};
static_assert(sizeof(CapabilityRequest) == kCapabilityRequestSize);
static_assert(offsetof(CapabilityRequest, cr_Version) == 4 && offsetof(CapabilityRequest, cr_Printer) == 8);
static_assert(offsetof(CapabilityRequest, cr_SecondPrinter) == 16);
static_assert(offsetof(CapabilityRequest, cr_DataFilePath) == 24);
static_assert(offsetof(CapabilityRequest, cr_Reserved32) == 32 && offsetof(CapabilityRequest, cr_WordCount) == 48);
static_assert(offsetof(CapabilityRequest, cr_Parameters) == 56 && offsetof(CapabilityRequest, cr_StatusList) == 72);
static_assert(offsetof(CapabilityRequest, cr_StatusCount) == 80 && offsetof(CapabilityRequest, cr_Reserved84) == 84);

// (item, request, buffer size, buffer or null, returned size) -> 0, 2 or no answer.
using CapabilityEntry = uint32_t (*)(uint32_t item, CapabilityRequest* request, uint32_t size, void* buffer,
                                     uint32_t* returned);

// The database that serves an item, or kCapabilityDbNone for the gaps between the ranges.
CapabilityDatabaseKind CapabilityDatabaseForItem(uint32_t item);

// Allowed-value lists are arrays of 20-byte entries {value, w1, w2, w3, mark}.
constexpr uint32_t kCapabilityListEntryBytes = 20;
constexpr uint32_t kCapabilityListEntryWords = 5;
constexpr uint32_t kListMarkDefault = 1;
constexpr uint32_t kListMarkPreferred = 2;
