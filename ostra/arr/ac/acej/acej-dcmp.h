// ACEJ: the lossy codec's decompressor. The instance holds the read-only tables that
// every decoder stream of one manager shares: range limits and the chroma parts of the
// YCbCr-to-RGB conversion.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-settings.h"

struct TIMM_Inst;
struct GER_Inst;

inline constexpr int32_t kAcejRange8Low = -256;     // first index of the 8-bit range table
inline constexpr uint32_t kAcejRange8Entries = 896;
inline constexpr int32_t kAcejRange11Low = -2048;
inline constexpr uint32_t kAcejRange11Entries = 9216;
inline constexpr uint32_t kAcejChromaEntries = 2048; // 11-bit chroma samples
inline constexpr int32_t kAcejChromaNeutral = 1024;

struct ACEJ_DcmpInst {
  TIMM_Inst* adi_Alloc;
  const ACEJ_Settings* adi_Settings;            // the manager's; not owned
  uint16_t adi_Range8[kAcejRange8Entries];      // v + 256 -> v held to 0..255
  uint16_t adi_Range11[kAcejRange11Entries];    // v + 2048 -> v held to 0..2047
  int32_t adi_CrToRed[kAcejChromaEntries];      // 1.402 x, rounded half away from zero
  int32_t adi_CbToGreen[kAcejChromaEntries];    // -0.34414 x scaled by 8192
  int32_t adi_CrToGreen[kAcejChromaEntries];    // -0.71414 x scaled by 8192
  int32_t adi_CbToBlue[kAcejChromaEntries];     // 1.772 x, rounded half away from zero
};

// The decompressor instance with its tables, from alloc's allocator. Null with
// "ARR_ErrNum" 1 raised into err when memory is lacking.
ACEJ_DcmpInst* ACEJ_dcmp_inst_create(TIMM_Inst* alloc, GER_Inst* err, const ACEJ_Settings* settings);
// Frees the instance; null is ignored.
void ACEJ_dcmp_inst_destroy(ACEJ_DcmpInst* inst);

// Range-limited values of v (v inside each table's index range).
inline uint16_t acej_range8(const ACEJ_DcmpInst* inst, int32_t v) { return inst->adi_Range8[v - kAcejRange8Low]; }
inline uint16_t acej_range11(const ACEJ_DcmpInst* inst, int32_t v) { return inst->adi_Range11[v - kAcejRange11Low]; }
