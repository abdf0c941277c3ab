// The printer's status at the start of a job: values the capability database names, read
// from printer data and over bidi, handed with the settings to driver item 4191, whose
// answer becomes the settings. Two words of the result are kept in the device record's
// JobStatusPair and fed back into every later gathering.
#pragma once

#include <cstdint>

#include "driver/settings/bidi.h"
#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "platform/win_types.h"

constexpr uint32_t kJobStatusNothing = 999;  // the printer reported nothing
constexpr uint32_t kGatherFirst = 1;         // the device record's first gathering
constexpr uint32_t kGatherLater = 0;

constexpr uint32_t kStartPrintingItem = 89;    // root: answered means read the start value
constexpr uint32_t kStatusValueIdsItem = 112;  // root: printer-data value ids to report
constexpr uint32_t kFsiEntriesItem = 281;      // root: an entry of 1 asks for the FSI status
constexpr uint32_t kPrinterStatusItem = 4191;  // driver: new settings from the status

constexpr uint32_t kWordStatusFirst = 106;        // first value after the update
constexpr uint32_t kWordStatusSecond = 109;       // second value after the update
constexpr uint32_t kWordStatusFirstBefore = 143;  // first value fed back
constexpr uint32_t kWordStatusSecondBefore = 108; // second value fed back

constexpr uint32_t kTrayStatusValueId = 334;   // read through the shared printer when there is one
constexpr uint32_t kPaperStatusValueId = 602;
constexpr uint32_t kDeviceIdValueId = 301;     // the printer's device-id text

constexpr char16_t kStartPrintingValue[] = u"ZorPI2_StartPrinting";

struct JobStatusPair {
  uint32_t jsp_First;
  uint32_t jsp_Second;
};

// A new pair {999, 999} (GlobalAlloc) or null.
JobStatusPair* AllocJobStatusPair();
// Frees the pair (null allowed); 1.
int FreeJobStatusPair(JobStatusPair* pair);

// Mode 1 (first gathering of a device record) or 0 (later). 1 on success; 0 without the
// module or the settings, without a pair, when the database cannot be bound, or for another
// mode. The settings change only by a whole answer of item 4191.
int GatherStartOfJobStatus(HANDLE printer, HMODULE data_file_library, const WCHAR* data_file, uint32_t mode,
                           JobStatusPair* pair, PrivateSettings* settings, HANDLE token);
// 1 when the capability database could be bound (whether item 4191 answered or not); 0 as
// well when, with a token, the thread's identity could not be given back.
int GatherPrinterStatus(HANDLE printer, HMODULE data_file_library, const WCHAR* data_file, PrivateSettings* settings,
                        HANDLE token);
// Reads "ZorPI2_StartPrinting" through read_handle when root item 89 answers; the read is the
// whole effect. 1 when the database could be bound.
int ReadStartPrintingValue(HANDLE printer, HANDLE read_handle, HMODULE data_file_library, const WCHAR* data_file,
                           PrivateSettings* settings);
// Records from printer data (a bare array of *count records) or null.
PrinterStatusRecord* GatherPrinterDataStatus(HANDLE printer, HANDLE first, HANDLE second, CapabilityDatabase* db,
                                             PrivateSettings* settings, uint16_t ids_item, uint32_t* count,
                                             uint16_t fsi_item);
// Records over bidi, sent to port_printer when given, else to printer; null when bidi is not
// allowed, fails or answers another number of records than asked.
PrinterStatusList* GatherBidiStatus(HANDLE printer, HANDLE port_printer, CapabilityDatabase* db,
                                    PrivateSettings* settings, uint16_t ids_item, uint16_t fsi_item, HANDLE token);
// Frees each record's data and the array; 1 (nothing for null).
int FreePrinterStatusRecords(PrinterStatusRecord* records, int32_t count);
