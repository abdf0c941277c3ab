// Records the driver hands to the output module ("vovozez.dll" unless the capability
// database names another) and the module's seven entry points. Fixed little-endian
// layouts: fields not named are 0. The module copies what it keeps; every record and
// string is freed once the call returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

constexpr uint32_t kOutModRecordVersion = 0x20100;
constexpr size_t kOutModDocNameBytes = 256;
constexpr size_t kOutModUserNameBytes = 129;
constexpr size_t kOutModMachineNameBytes = 65;
constexpr size_t kOutModJobIdBytes = 65;
constexpr size_t kOutModEntryTextBytes = 65;

// The write callback: the module gives the printer's bytes back through it.
// context is the job record's +16 value; *written receives the count taken.
using OutModWriteCallback = BOOL (*)(void* context, const void* data, uint32_t count, uint32_t* written);

struct OutModJobEntry {
  char oje_Key[kOutModEntryTextBytes];    // "id1"
  char oje_Value[kOutModEntryTextBytes];  // job text 1 in UTF-8
};
static_assert(sizeof(OutModJobEntry) == 130);

struct OutModJobRecord {
  uint32_t ojr_Version;   // kOutModRecordVersion
  uint32_t ojr_TimeCode;  // 2, or a time stamp when item 4284 is set
  uint8_t ojr_Pad8[8];
  void* ojr_Context;                    // the output-module table's device-record slot
  OutModWriteCallback ojr_WriteCallback;
  char ojr_DocumentName[kOutModDocNameBytes];  // UTF-8, NUL-terminated
  char ojr_UserName[kOutModUserNameBytes];
  char ojr_MachineName[kOutModMachineNameBytes];  // without leading backslashes
  uint8_t ojr_Pad482[2];
  uint32_t ojr_Word484;
  uint32_t ojr_Word488;
  uint32_t ojr_Word492;  // 1
  uint32_t ojr_FeatureA;
  uint32_t ojr_FeatureB;
  uint32_t ojr_FeatureC;
  uint32_t ojr_FeatureD;
  uint32_t ojr_FeatureE;
  uint8_t ojr_Pad516[4];
  char* ojr_JobId;  // kOutModJobIdBytes of GUID text
  uint32_t ojr_Word528;  // 0x0401A768
  uint16_t ojr_Half532;
  uint16_t ojr_Half534;  // 13, 14 with print flags 1
  uint16_t ojr_EntryCount;
  uint8_t ojr_Pad538[6];
  OutModJobEntry* ojr_Entries;
  uint8_t ojr_Pad552[4];
  uint32_t ojr_Word556;
  uint16_t ojr_Half560;
  uint8_t ojr_Pad562[2];
  uint16_t ojr_Half564;
  uint16_t ojr_Half566;
  uint32_t ojr_Word568;  // 3000
  uint8_t ojr_Pad572[12];
  char* ojr_JobText2;
  char* ojr_JobText3;
  uint8_t ojr_Pad600[8];
};
static_assert(sizeof(OutModJobRecord) == 608);
static_assert(offsetof(OutModJobRecord, ojr_Context) == 16 && offsetof(OutModJobRecord, ojr_WriteCallback) == 24);
static_assert(offsetof(OutModJobRecord, ojr_DocumentName) == 32 && offsetof(OutModJobRecord, ojr_UserName) == 288);
static_assert(offsetof(OutModJobRecord, ojr_MachineName) == 417 && offsetof(OutModJobRecord, ojr_Word484) == 484);
static_assert(offsetof(OutModJobRecord, ojr_FeatureA) == 496 && offsetof(OutModJobRecord, ojr_FeatureE) == 512);
static_assert(offsetof(OutModJobRecord, ojr_JobId) == 520 && offsetof(OutModJobRecord, ojr_Word528) == 528);
static_assert(offsetof(OutModJobRecord, ojr_Half532) == 532 && offsetof(OutModJobRecord, ojr_EntryCount) == 536);
static_assert(offsetof(OutModJobRecord, ojr_Entries) == 544 && offsetof(OutModJobRecord, ojr_Word556) == 556);
static_assert(offsetof(OutModJobRecord, ojr_Half560) == 560 && offsetof(OutModJobRecord, ojr_Half564) == 564);
static_assert(offsetof(OutModJobRecord, ojr_Half566) == 566 && offsetof(OutModJobRecord, ojr_Word568) == 568);
static_assert(offsetof(OutModJobRecord, ojr_JobText2) == 584 && offsetof(OutModJobRecord, ojr_JobText3) == 592);

struct OutModDocRecord {
  uint32_t odr_Version;      // kOutModRecordVersion
  uint16_t odr_BandFormat;   // 6, 1, 3, 4 or 2
  uint16_t odr_Orientation;  // 0, 1 landscape, 5 landscape with long-edge flip
  uint32_t odr_Word8;
  uint32_t odr_ImageWidth;
  uint32_t odr_ImageHeight;
  uint32_t odr_OverhangY;
  uint32_t odr_OverhangX;
  uint32_t odr_Word28;  // 1
  uint32_t odr_Word32;
  uint32_t odr_FeatureF;
  uint32_t odr_FeatureG;
  uint32_t odr_Word44;
  uint16_t odr_Half48;
  uint8_t odr_Pad50[2];
  uint32_t odr_ResX;
  uint32_t odr_ResY;
  uint16_t odr_Half60;
  uint16_t odr_PaperCode;
  uint32_t odr_Margins[4];
  uint32_t odr_Word80;
  uint32_t odr_Word84;
  uint16_t odr_Halves88[7];  // 88 to 100
  uint8_t odr_Pad102[10];
  char* odr_MediaName;
  char* odr_CustomMediaName;
  uint16_t odr_Half128;
  uint8_t odr_Pad130[2];
  uint32_t odr_ImageSize[2];
  uint16_t odr_Halves140[4];  // 140 to 146
  uint32_t odr_Word148;
  uint16_t odr_Half152;
  uint8_t odr_Pad154[2];
  uint32_t odr_Word156;
  uint32_t odr_Word160;
  uint16_t odr_Half164;
  uint16_t odr_Half166;
  uint32_t odr_Word168;
  uint16_t odr_Half172;  // 5
  uint8_t odr_Pad174[14];
  uint16_t odr_Half188;
  uint8_t odr_Pad190[30];
  uint32_t odr_PaperWidth;
  uint32_t odr_PaperHeight;
  uint32_t odr_Words228[3];  // 228 to 236
  uint16_t odr_Half240;
  uint16_t odr_Half242;
  uint32_t odr_Word244;
  uint8_t odr_Pad248[4];
  uint16_t odr_Half252;
  uint8_t odr_Pad254[2];
  uint32_t odr_Word256;
  uint32_t odr_Word260;  // 1
  uint8_t odr_Pad264[96];
  uint16_t odr_Half360;
  uint16_t odr_Half362;
  uint8_t odr_Pad364[4];
  char* odr_MediaNameB;
  uint16_t odr_Half376;
  uint8_t odr_Pad378[22];
};
static_assert(sizeof(OutModDocRecord) == 400);
static_assert(offsetof(OutModDocRecord, odr_ImageWidth) == 12 && offsetof(OutModDocRecord, odr_FeatureF) == 36);
static_assert(offsetof(OutModDocRecord, odr_Half48) == 48 && offsetof(OutModDocRecord, odr_ResX) == 52);
static_assert(offsetof(OutModDocRecord, odr_Half60) == 60 && offsetof(OutModDocRecord, odr_Margins) == 64);
static_assert(offsetof(OutModDocRecord, odr_Word80) == 80 && offsetof(OutModDocRecord, odr_Halves88) == 88);
static_assert(offsetof(OutModDocRecord, odr_MediaName) == 112 && offsetof(OutModDocRecord, odr_Half128) == 128);
static_assert(offsetof(OutModDocRecord, odr_ImageSize) == 132 && offsetof(OutModDocRecord, odr_Halves140) == 140);
static_assert(offsetof(OutModDocRecord, odr_Word148) == 148 && offsetof(OutModDocRecord, odr_Half152) == 152);
static_assert(offsetof(OutModDocRecord, odr_Word156) == 156 && offsetof(OutModDocRecord, odr_Half164) == 164);
static_assert(offsetof(OutModDocRecord, odr_Word168) == 168 && offsetof(OutModDocRecord, odr_Half172) == 172);
static_assert(offsetof(OutModDocRecord, odr_Half188) == 188 && offsetof(OutModDocRecord, odr_PaperWidth) == 220);
static_assert(offsetof(OutModDocRecord, odr_Words228) == 228 && offsetof(OutModDocRecord, odr_Half240) == 240);
static_assert(offsetof(OutModDocRecord, odr_Word244) == 244 && offsetof(OutModDocRecord, odr_Half252) == 252);
static_assert(offsetof(OutModDocRecord, odr_Word256) == 256 && offsetof(OutModDocRecord, odr_Word260) == 260);
static_assert(offsetof(OutModDocRecord, odr_Half360) == 360 && offsetof(OutModDocRecord, odr_MediaNameB) == 368);
static_assert(offsetof(OutModDocRecord, odr_Half376) == 376);

struct OutModPageRecord {
  uint32_t opr_PageNumber;
  uint32_t opr_Turned;      // 1: turned by 180 degrees
  uint32_t opr_CopyNumber;
  uint32_t opr_MoreCopies;  // 1: more copies of the page follow
  uint8_t opr_FeedKind;     // 1, 2 or 0
  uint8_t opr_Pad17[7];
  uint8_t opr_Byte24;
  uint8_t opr_Pad25[3];
};
static_assert(sizeof(OutModPageRecord) == 28);
static_assert(offsetof(OutModPageRecord, opr_FeedKind) == 16 && offsetof(OutModPageRecord, opr_Byte24) == 24);

struct OutModDataDescriptor {
  uint8_t odd_Pad0[16];
  uint32_t odd_Count;
  uint8_t odd_Pad20[16];
  uint32_t odd_LastOfPage;  // 1 for a page's last chunk
};
static_assert(sizeof(OutModDataDescriptor) == 40);
static_assert(offsetof(OutModDataDescriptor, odd_Count) == 16 && offsetof(OutModDataDescriptor, odd_LastOfPage) == 36);

struct OutputModuleTable;

// The module's entry points, resolved by these names.
using ComDmpStartJobCmdFn = void* (*)(OutModJobRecord* job);
using ComDmpEndJobCmdFn = BOOL (*)(void* job);
using ComDmpStartDocCmdFn = BOOL (*)(OutModDocRecord* doc, void* job, void* reserved);
using ComDmpEndDocCmdFn = BOOL (*)(void* job, void* reserved);
using ComDmpStartPageCmdFn = BOOL (*)(OutModPageRecord* page, void* job, const uint32_t* settings,
                                      OutputModuleTable* table);
using ComDmpEndPageCmdFn = BOOL (*)(void* job);
using ComDmpFunctionCmdFn = uint64_t (*)(const void* data, void* job, OutModDataDescriptor* descriptor);
