// The private escapes through which the driver's user interface and its companion programs
// reach the rendering library: per-job values in the device record, the user-interface
// library's device-mode, settings-manager and maintenance entries, and the paths those
// programs need. Every block comes from an application: each size, offset and length is
// checked in 64 bits against the block and the output before anything is written, loaded or
// called.
#pragma once

#include <cstdint>

#include "platform/spooler/win_spool.h"
#include "platform/win_types.h"

constexpr uint32_t kEscapeQuerySupport = 8;
constexpr uint32_t kEscapePageOption = 0xB272C2;
constexpr uint32_t kEscapeDevmodeCall = 0xB272C3;
constexpr uint32_t kEscapeAddonPath = 0xB272C4;
constexpr uint32_t kEscapeUsageLogFolder = 0xB272C5;
constexpr uint32_t kEscapeDevmodeExport = 0xB272C6;
constexpr uint32_t kEscapeDataCopy = 0xB272C7;
constexpr uint32_t kEscapeFilePathE = 0xB272C8;
constexpr uint32_t kEscapeFilePathF = 0xB272C9;
constexpr uint32_t kEscapeFilePathG = 0xB272CA;
constexpr uint32_t kEscapeSettingsManager = 0xB272CB;
constexpr uint32_t kEscapeMaintenance = 0xB272CC;
constexpr uint32_t kEscapeCopies = 0xB272CD;
constexpr uint32_t kEscapeRootQuery = 0xB272CE;
constexpr uint32_t kEscapePrintFlags = 0xB272D0;
constexpr uint32_t kEscapeSheetCounts = 0xB272D1;

// Four-character constants as the blocks hold them (little-endian u32, first letter highest).
constexpr uint32_t FourCc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

// What the escapes reach of the device record (filled by DrvEscape).
struct EscapeDevice {
  HANDLE printer;
  const DRIVER_INFO_3W* driver_info;  // pConfigFile names the user-interface library
  uint32_t* state_flags;
  uint32_t page_option_bit;  // the state bit 0xB272C2 sets
  const uint32_t* settings;  // the record's settings words
  uint32_t settings_count;
  uint32_t* replay_copies;
  uint32_t* job_copies;
  uint32_t* copy_number;
  uint16_t* print_flags;
  uint32_t* sheet_counts;  // three
};

// The escape's result. A code outside the table sets last error 1 and gives 0.
uint32_t HandlePrivateEscape(EscapeDevice* device, uint32_t code, uint32_t in_size, const void* in,
                             uint32_t out_size, void* out);
