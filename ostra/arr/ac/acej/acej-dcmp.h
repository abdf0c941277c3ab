// ACEJ: the lossy codec's decompressor. The instance holds the read-only tables that
// every decoder stream of one manager shares: range limits and the chroma parts of the
// YCbCr-to-RGB conversion.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd-settings.h"
#include "ostra/arr/as/asbd/asbd.h"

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

// ---- decoder stream ----

struct ACEJ_CmpInst;
struct ACEJ_DcmpStream;

inline constexpr uint32_t kAcejHuffLengths = 18;   // code lengths 0..17
inline constexpr uint32_t kAcejDcmpBlock = 64;
inline constexpr uint32_t kAcejRefinementValues = 6;

// One Huffman decoding table (T.81 Annex C code assignment).
struct ACEJ_HuffDecode {
  int32_t ahd_MaxCode[kAcejHuffLengths];    // largest code of each length, -1 for none; 17: sentinel
  int32_t ahd_ValOffset[kAcejHuffLengths];  // index of the first symbol of a length minus its first code
  uint16_t ahd_Values[256];
};

// One partition channel's byte reader: its bits from the top of a 32-bit word.
struct ACEJ_ChannelReader {
  ASBD_PartitionWriter* acr_Handle;  // null when the channel is not read
  uint8_t acr_Channel;
  uint32_t acr_Bits;
  uint16_t acr_Count;
};

using ACEJ_OutputConverter = void (*)(ACEJ_DcmpStream* s, uint8_t* mcu, uint32_t row_step);

struct ACEJ_DcmpStream {
  ACEJ_DcmpInst* ads_Inst;
  ASBD_PartitionWriter* ads_Reader;
  const ACHD_ImgJob* ads_Job;
  TIMM_Inst* ads_Alloc;
  ACEJ_HuffDecode ads_Dc;
  ACEJ_HuffDecode ads_Ac;
  ACEJ_ChannelReader ads_Channels[kAsbdMaxChannels];
  uint8_t ads_Blocks;                                   // per MCU
  uint8_t ads_Slot[kAchdMaxBlocksPerMcu];               // q-table slot of each block
  int32_t ads_Pred[kAchdQTableSlots];                   // DC predictors by slot
  int32_t ads_Coef[kAchdMaxBlocksPerMcu][kAcejDcmpBlock];
  uint16_t ads_Samples[kAchdMaxBlocksPerMcu][kAcejDcmpBlock];
  uint16_t ads_Refine[kAcejDcmpBlock];
  const uint16_t* ads_Q[kAchdQTableSlots];
  uint32_t ads_McuStep;                                 // bytes from one MCU to the next in a row
  ACEJ_OutputConverter ads_Convert;
};

// A stream for one job from the calling thread's allocator; null when memory is lacking.
// The six q-table pointers are the caller's to set.
ACEJ_DcmpStream* ACEJ_dcmp_stream_create(ACEJ_DcmpInst* inst, ASBD_PartitionWriter* reader, const ACHD_ImgJob* job);
void ACEJ_dcmp_stream_delete(ACEJ_DcmpStream* s);
// Decodes the tile the reader stands at into rows from col, row_step bytes apart. False
// for damaged data or a failed read (rows already converted stay written).
bool ACEJ_dcmp_stream_decode(ACEJ_DcmpStream* s, uint8_t* col, uint32_t row_step);
// The transforms: 64 natural-order coefficients and quantisers to 64 samples.
void acej_idct_11bit(int32_t coef[kAcejDcmpBlock], const uint16_t q[kAcejDcmpBlock], uint16_t out[kAcejDcmpBlock],
                     const ACEJ_DcmpInst* inst);
void acej_idct_16bit(const int32_t coef[kAcejDcmpBlock], const uint16_t refine[kAcejDcmpBlock],
                     const uint16_t q[kAcejDcmpBlock], uint16_t out[kAcejDcmpBlock]);
// Chooses the stream's output converter for its job.
void acej_dcmp_select_converter(ACEJ_DcmpStream* s);
// Builds a decoding table from T.81 BITS and HUFFVAL lists.
void acej_huff_decode_build(ACEJ_HuffDecode* t, const uint8_t bits[16], const uint8_t* values);
