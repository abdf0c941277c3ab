// Paper lists for the current settings: records built from a paper item of the capability
// database, each with its size and printable area, matched with the printer's built-in
// forms for their names and form numbers. This is the part of the paper lists that device-
// mode storage and the public fields need; user-form records are not added here.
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
