// Paper lists for the current settings: records built from a paper item of the capability
// database, each with its size and printable area, matched with the printer's forms for their
// names and form numbers, and the user's own forms added as custom-size records where custom
// sizes are allowed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"

enum PaperListKind : uint32_t {
  kPaperListDocument = 0,
  kPaperListOutput = 1,
};

enum PaperRecordFlag : uint32_t {
  kPaperFromItem = 0x1,
  kPaperMatchedForm = 0x2,
  kPaperCustom = 0x4,
  kPaperSpecial = 0x8,
  kPaperPrinterForm = 0x10,
  kPaperUserForm = 0x20,
};

constexpr uint32_t kPaperNameChars = 32;
constexpr uint32_t kCustomPaperId = 256;

struct PaperRecord {
  uint32_t pr_Flags;
  uint32_t pr_ListWord2;
  uint32_t pr_ListWord1;
  WCHAR pr_Name[kPaperNameChars];
  uint16_t pr_PaperNumber;  // list id's low 16 bits, or form index + 1 once matched
  uint16_t pr_Reserved;
  uint32_t pr_PaperId;  // 256 custom
  uint32_t pr_Width;    // 0.01 mm
  uint32_t pr_Height;
  int32_t pr_Left, pr_Top, pr_Right, pr_Bottom;  // printable rectangle on the paper
  uint32_t pr_DefaultMark;
};
static_assert(sizeof(PaperRecord) == 112);
static_assert(offsetof(PaperRecord, pr_Name) == 12 && offsetof(PaperRecord, pr_PaperNumber) == 76);
static_assert(offsetof(PaperRecord, pr_PaperId) == 80 && offsetof(PaperRecord, pr_Left) == 92);
static_assert(offsetof(PaperRecord, pr_DefaultMark) == 108);

// Results of SelectPaperList and BuildPaperList.
enum PaperListResult : int {
  kPaperListFilled = 0,
  kPaperListSizesOnly = 1,  // no buffer, or one too small: *bytes and *count say what is needed
  kPaperListFailed = 2,
};

// The list of the settings (item as SelectPaperListItem chooses) into buffer under the
// two-call convention; nothing is written into the buffer unless the whole list fits.
int SelectPaperList(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t list,
                    const PrivateSettings* settings, uint32_t buffer_size, PaperRecord* buffer, uint32_t* bytes,
                    uint32_t* count);
// The records of a paper item, matched with the printer's forms, then (fixed_list false) the
// user forms within the custom-size limits (items 4101, 4102) as custom records. db null loads
// one for the call.
int BuildPaperList(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t item, bool fixed_list,
                   const PrivateSettings* settings, uint32_t buffer_size, PaperRecord* buffer, uint32_t* bytes,
                   uint32_t* count);
// The item's records alone. 1 on success (without a buffer only the sizes), 0 on failure
// (a buffer below 112 x count among them, left untouched), -1 without settings.
int BuildPaperRecords(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings,
                      uint32_t buffer_size, PaperRecord* buffer, uint32_t* bytes, uint32_t* count);

// A copy of the context's cached form at index, its name in the same block; null past the end.
FORM_INFO_1W* CopyFormEntry(PrinterContext* context, HANDLE printer, uint32_t index);
// 1 when document custom width or height (words 25, 26) exceeds item 4101's maximum.
int IsCustomSizeBeyondMaximum(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
// Output custom size (words 29, 30) and its printable area (item 4100 with word 28 = 256) into
// record; 1 when the item answered.
int QueryCustomPrintableArea(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                             PaperRecord* record);

// The list's paper item for the settings: 4180 borderless, 4202 under the alternative duplex
// rule, else 4113 (document) or 4112 (output); 0 for an unknown list.
uint32_t SelectPaperListItem(PrinterContext* context, CapabilityDatabase* db, uint32_t list,
                             const PrivateSettings* settings, bool* fixed_list);

// A new array of the list's records (*count entries), or null on any failure.
PaperRecord* GetPaperList(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t list,
                          const PrivateSettings* settings, uint32_t* count);

// The record that stands for the default output paper of the settings; 1 when copied.
int GetDefaultOutputPaperRecord(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings,
                                PaperRecord* out);

// First record with that paper number, or with that paper id; null when none.
const PaperRecord* FindPaperByNumber(const PaperRecord* records, uint32_t count, uint32_t number);
const PaperRecord* FindPaperById(const PaperRecord* records, uint32_t count, uint32_t id);
