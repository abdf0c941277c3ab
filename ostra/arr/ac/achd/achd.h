// ACHD: the compression manager, the one object through which the fillmap stores
// reach the codecs. This header holds the instance record that the manager, the edge
// codec (ACEE), the palette coder and the lossy coder (ACEJ) share; the constructors
// come with the manager's own module.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-settings.h"
#include "ostra/arr/as/asgs/asgs.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct ARCM_Inst;
struct ACEE_CmpInst;
struct ACEE_DcmpInst;
struct ACEJ_CmpInst;
struct ACEJ_DcmpInst;

// Source-file ids of the error locations of the codecs.
inline constexpr uint32_t kAchdFileId = 10800;
inline constexpr uint32_t kAchdCmpImgFileId = 10804;
inline constexpr uint32_t kAcejCmpMainFileId = 10884;

// What a constructor asks of the shared initialisation, in this order.
struct ACHD_Options {
  uint8_t aop_Edge;        // edge codec wanted
  uint8_t aop_Lossy;       // lossy codec and quantisation-table store wanted
  uint8_t aop_Compress;
  uint8_t aop_Decompress;
  uint8_t aop_LogData;     // read by nothing
  uint8_t aop_LogHead;     // read by nothing
  uint8_t aop_LargeJobs;   // 64-bit tile addresses
};


struct ACHD_Inst {
  TIMM_Inst* ahi_Alloc;    // the creating store's allocator: the manager's own memory
  TIOS_Inst* ahi_Os;       // clusters and engines allocate from thread slot 0 of it
  ACHD_CodecSettings ahi_Settings;
  ASGS_IdxInst ahi_QTablePool;
  uint32_t* ahi_HashIds;
  uint32_t* ahi_HashKeys;
  uint32_t ahi_HashCapacity;
  uint32_t ahi_HashFree;
  uint32_t ahi_QTableCount;
  uint8_t ahi_MaxBytesPerPixel;
  uint8_t ahi_PersistentDcmp;
  uint8_t ahi_EdgeOrPaletteUsed;
  uint8_t ahi_LossyUsed;
  ACEE_CmpInst* ahi_EdgeCmp;
  ACEJ_CmpInst* ahi_LossyCmp;
  void* ahi_Unfilled;      // no constructor fills it
  ACEE_DcmpInst* ahi_EdgeDcmp;
  ACEJ_DcmpInst* ahi_LossyDcmp;
};
