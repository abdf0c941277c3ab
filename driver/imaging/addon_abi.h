// What passes between the driver and the add-on image-processing library: the ordinals
// of its entry points, their calling conventions and the blocks handed to them. The
// add-on library is a separate file of the driver package; both sides include this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

inline constexpr WORD kAddOnOrdStart = 300;
inline constexpr WORD kAddOnOrdStop = 301;
inline constexpr WORD kAddOnOrdUnused302 = 302;
inline constexpr WORD kAddOnOrdOpenSession = 306;
inline constexpr WORD kAddOnOrdSetParams = 307;
inline constexpr WORD kAddOnOrdProcess = 309;
inline constexpr WORD kAddOnOrdEndParams = 310;
inline constexpr WORD kAddOnOrdCloseSession = 313;
inline constexpr WORD kAddOnOrdUnused314 = 314;
inline constexpr WORD kAddOnOrdUnused315 = 315;
inline constexpr WORD kAddOnOrdBoundFirst = 510;  // 510 to 540: bound, never called
inline constexpr WORD kAddOnOrdBoundLast = 540;
inline constexpr WORD kAddOnOrdFinish = 542;
inline constexpr WORD kAddOnOrdUnused543 = 543;

// Start block handed to ordinal 300, with its fixed values.
inline constexpr uint32_t kAddOnStartBlockSize = 32;
inline constexpr uint32_t kAddOnStartKind = 2;
inline constexpr uint32_t kAddOnStartCode = 157;
inline constexpr size_t kAddOnStartConstantZeroBytes = 12;  // leading zero bytes of asb_Constant
struct AddOnStartBlock {
  uint32_t asb_Size;       // 32
  uint32_t asb_Kind;       // 2
  uint64_t asb_OpenValue;  // the value handed to AddOnDllOpen (0 at process attach)
  uint32_t asb_Code;       // 157
  uint32_t asb_Reserved;   // 0
  const void* asb_Constant;  // a constant block whose first twelve bytes are 0
};
static_assert(sizeof(AddOnStartBlock) == 32 && offsetof(AddOnStartBlock, asb_OpenValue) == 8 &&
              offsetof(AddOnStartBlock, asb_Code) == 16 && offsetof(AddOnStartBlock, asb_Constant) == 24);

// Parameter block handed to ordinal 307.
struct AddOnParamBlock {
  uint32_t apb_Size;  // 24
  uint32_t apb_PageWidth;
  uint32_t apb_PageHeight;
  uint32_t apb_ResX;
  uint32_t apb_ResY;
  uint32_t apb_Mode;  // from the orientation: 0 -> 0, 1 -> 2, 2 -> 1, 3 -> 3
};
static_assert(sizeof(AddOnParamBlock) == 24);

// Entry points, all returning 0 for success.
using AddOnStartProc = int32_t (*)(const AddOnStartBlock* start);
using AddOnStopProc = int32_t (*)(uint64_t zero);
using AddOnOpenSessionProc = int32_t (*)(void* area, uint64_t zero1, uint64_t zero2, uint64_t* handle);
using AddOnHandleProc = int32_t (*)(uint64_t handle);  // 310 end of parameters, 313 close
using AddOnSetParamsProc = int32_t (*)(uint64_t handle, const AddOnParamBlock* params);
using AddOnProcessProc = int32_t (*)(uint64_t handle, void* image_block, uint64_t zero);
using AddOnFinishProc = int32_t (*)(uint32_t* status, void* session, uint64_t handle);

// Image descriptor: the page, and for a band its bits, as the library reads them.
struct AddOnImageDescriptor {
  uint32_t aid_Drawn;  // 1: the band holds drawing
  uint32_t aid_Reserved0;
  const void* aid_DataFilePath;  // wide string
  uint16_t aid_Bits;             // bits per pixel
  uint16_t aid_Orientation;      // 0 to 3
  uint32_t aid_PaletteKind;
  uint32_t aid_Settings;  // bit 1: processing asked for
  uint32_t aid_Preview;
  uint32_t aid_ResX, aid_ResY;
  int32_t aid_PageWidth, aid_PageHeight;
  int32_t aid_BandX, aid_BandY;
  int32_t aid_BandWidth, aid_BandHeight;
  void* aid_Scan0;      // the band's first scan line
  int32_t aid_Delta;    // signed line step
  uint16_t aid_One;     // 1
  uint16_t aid_Reserved1;
  uint32_t* aid_Status;  // the session's status word
};
static_assert(sizeof(AddOnImageDescriptor) == 88 && offsetof(AddOnImageDescriptor, aid_Bits) == 16 &&
              offsetof(AddOnImageDescriptor, aid_Settings) == 24 && offsetof(AddOnImageDescriptor, aid_ResX) == 32 &&
              offsetof(AddOnImageDescriptor, aid_PageWidth) == 40 && offsetof(AddOnImageDescriptor, aid_BandX) == 48 &&
              offsetof(AddOnImageDescriptor, aid_BandWidth) == 56 && offsetof(AddOnImageDescriptor, aid_Scan0) == 64 &&
              offsetof(AddOnImageDescriptor, aid_Delta) == 72 && offsetof(AddOnImageDescriptor, aid_One) == 76 &&
              offsetof(AddOnImageDescriptor, aid_Status) == 80);

// Image block handed to ordinal 309: its size and the descriptor, nothing else.
inline constexpr uint32_t kAddOnImageBlockBytes = 192;
inline constexpr uint32_t kAddOnImageBlockSize = 184;
struct AddOnImageBlock {
  uint32_t aib_Size;  // 184
  uint8_t aib_Reserved[180];
  AddOnImageDescriptor* aib_Descriptor;
};
static_assert(sizeof(AddOnImageBlock) == kAddOnImageBlockBytes && offsetof(AddOnImageBlock, aib_Descriptor) == 184);

// The per-job session record; the library receives pointers into it.
inline constexpr uint32_t kAddOnSessionOpen = 0x1;
inline constexpr uint32_t kAddOnSessionParamsPending = 0x2;
inline constexpr uint32_t kAddOnSessionCloseNeeded = 0x20;
inline constexpr uint32_t kAddOnSessionEndParamsNeeded = 0x40;
inline constexpr uint32_t kAddOnSessionError = 0x80000000;  // set by the library
struct AddOnSession {
  uint32_t aos_Flags;
  uint32_t aos_Wanted;  // 1: the current page is processed
  uint64_t aos_Handle;  // written by ordinal 306
  uint8_t aos_Area[40];
  AddOnSession* aos_Self;
  uint32_t aos_Status;  // filled by the library
  uint32_t aos_Reserved;
};
static_assert(sizeof(AddOnSession) == 72 && offsetof(AddOnSession, aos_Area) == 16 &&
              offsetof(AddOnSession, aos_Self) == 56 && offsetof(AddOnSession, aos_Status) == 64);
