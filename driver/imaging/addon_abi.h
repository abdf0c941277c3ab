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
