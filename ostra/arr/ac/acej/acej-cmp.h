// ACEJ: the lossy codec's compressor. Image tiles are coded with the baseline DCT
// process of ITU-T T.81 (colour transform and subsampling, 8 x 8 forward DCT and
// quantisation, Huffman coding) into the partition channels of the job, as bare
// entropy-coded bytes with FF 00 stuffing and optional restart markers.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-engine.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd-settings.h"
#include "ostra/arr/as/asbd/asbd.h"

struct TIMM_Inst;
struct GER_Inst;
struct ACEJ_CmpEngine;

inline constexpr uint32_t kAcejProductTables = 8;
inline constexpr uint32_t kAcejSampleValues = 256;
inline constexpr uint32_t kAcejBlock = 64;
inline constexpr uint32_t kAcejChannels = 15;
inline constexpr uint32_t kAcejZigzagEntries = 80;   // 64, then 16 entries of 63
inline constexpr uint32_t kAcejFeatureSse41 = 0x20;  // bits of the GSI feature mask
inline constexpr uint32_t kAcejFeatureAvx2 = 0x100;
inline constexpr uint16_t kAcejFirstRestart = 0xFFD0;
inline constexpr uint16_t kAcejLastRestart = 0xFFD7;
inline constexpr int32_t kAcejMaxDcDiff = 2048;      // a DC difference must stay below

inline constexpr int kAcejLinearShift = 22;

// The product tables as linear forms, Pk[i] = i x whole + ((i x frac + bias) >> 22),
// checked against every entry when the tables are filled: the AVX2 colour stage
// multiplies instead of looking up, and runs only when exact is set.
struct ACEJ_LinearProducts {
  int32_t alp_Whole[kAcejProductTables];
  int32_t alp_Frac[kAcejProductTables];
  int32_t alp_Bias[kAcejProductTables];
  uint8_t alp_Exact;
};

// The colour products: Pk[i] = i x 2047/255 x 8192 x coefficient k, rounded.
struct ACEJ_CmpInst {
  TIMM_Inst* aci_Alloc;
  const ACEJ_Settings* aci_Settings;  // the manager's; not owned
  int32_t aci_Products[kAcejProductTables][kAcejSampleValues];
  ACEJ_LinearProducts aci_Linear;
  uint8_t aci_MaxBlocks;   // largest blocks per MCU of any engine
  uint8_t aci_Fine16;      // an engine codes 16-bit samples at full precision
};

// The Huffman byte writer of one partition channel for one tile.
struct ACEJ_ChannelWriter {
  ASBD_PartitionWriter* acw_Writer;  // null when the channel is not open for this tile
  uint8_t acw_Channel;
  uint32_t acw_WindowSize;  // bytes of the current window when it was taken
  ASBD_StreamPos acw_Pos;   // the channel's position as last committed or saved
  uint8_t* acw_Next;        // next byte of the window; null until the first window
  uint32_t acw_Left;        // bytes left in the window
  uint64_t acw_Buffer;      // pending bits, the last acw_Count of them (fewer than 32 between puts)
  uint32_t acw_Count;       // bits in the buffer
  uint8_t acw_Direct;       // written only through ASBD_put_bits (the refinement channel)
};

using ACEJ_InputStage = void (*)(ACEJ_CmpEngine* engine, const uint8_t* mcu, uint32_t row_step);
using ACEJ_TileCoder = bool (*)(ACEJ_CmpEngine* engine, uint8_t* tile, uint32_t row_step, uint8_t* mask,
                                uint32_t mask_row_step, uint8_t hole_fill);

struct ACEJ_CmpEngine {
  ACHD_Engine ace_Ops;
  ACEJ_CmpInst* ace_Inst;
  ASBD_PartitionWriter* ace_Writer;
  ACEJ_ChannelWriter ace_Channels[kAcejChannels];
  const ACEJ_Settings* ace_Settings;  // the cluster's copy; its default q-factor is the job's
  ACHD_ImgJob* ace_Job;
  TIMM_Inst* ace_Alloc;
  uint8_t ace_Slots[kAchdMaxBlocksPerMcu];  // q-table slot of each block
  uint8_t ace_BytesPerPixel;
  uint16_t ace_Q[kAchdQTableSlots][kAcejBlock];
  float ace_R[kAchdQTableSlots][kAcejBlock];
  float ace_W[kAchdQTableSlots][kAcejBlock];  // the widened quantisers as floats, for the AVX2 quantiser
  int32_t ace_Pred[kAchdMaxBlocksPerMcu];   // DC predictors by component
  int32_t ace_Blocks[kAchdMaxBlocksPerMcu][kAcejBlock];
  uint32_t ace_McuStep;                     // bytes from one MCU to the next in a row
  ACEJ_InputStage ace_Input;
  ACEJ_TileCoder ace_Coder;
  uint16_t ace_Restart;                     // next restart marker
  uint8_t ace_RestartFlag;
  // The last flat block (one sample value throughout) of each q-table slot and its
  // coefficients, within a tile: text pages are mostly flat blocks of a few values, and
  // the same samples give the same coefficients.
  uint8_t ace_MemoValid[kAchdQTableSlots];
  int32_t ace_MemoValue[kAchdQTableSlots];
  int32_t ace_MemoOut[kAchdQTableSlots][kAcejBlock];
};

// ---- instance and tables ----

// The compressor instance with its colour product tables, from alloc's allocator.
// Null, with "ARR_ErrNum" 1 raised into err, when memory is lacking.
ACEJ_CmpInst* ACEJ_cmp_inst_create(TIMM_Inst* alloc, GER_Inst* err, const ACEJ_Settings* settings);
void ACEJ_cmp_inst_destroy(ACEJ_CmpInst* inst);
// Fills the product tables again, as creation does.
void acej_cmp_inst_tables_init(ACEJ_CmpInst* inst);
// Fills the six quantisation tables (natural order) of a q-factor, and the reciprocals
// of the widened quantisers when r is given (8-bit-scale path only).
void acej_make_qtables(uint16_t q[kAchdQTableSlots][kAcejBlock], float r[kAchdQTableSlots][kAcejBlock],
                       uint8_t use_ycc, uint8_t fine16, uint16_t q_factor);
// The table and reciprocals of slot min(slot, 5).
const uint16_t* ACEJ_cmp_qtable(const ACEJ_CmpEngine* engine, uint8_t slot);
const float* ACEJ_cmp_qrecip(const ACEJ_CmpEngine* engine, uint8_t slot);
// A q-factor for a scale: 0 for a scale not above 0, NaN or infinite, else at least the
// minimum.
uint16_t ACEJ_quality_from_scale(const ACEJ_Settings* settings, float scale);
// The quantiser widened to the 11-bit scale: (q << 3) | (q >> 5).
constexpr uint32_t acej_widen(uint32_t q) { return (q << 3) | (q >> 5); }
// Zigzag index to natural index; entries 64..79 are 63.
extern const uint8_t kAcejZigzag[kAcejZigzagEntries];
// T.81 Tables K.1 and K.2 in natural order.
extern const uint8_t kAcejLumaBase[kAcejBlock];
extern const uint8_t kAcejChromaBase[kAcejBlock];

// ---- transform and quantisation ----

// Integer forward DCT in place: 11-bit samples in, T.81-scaled coefficients out.
void acej_fdct(int32_t block[kAcejBlock]);
void acej_fdct_scalar(int32_t block[kAcejBlock]);
void acej_fdct_vector(int32_t block[kAcejBlock]);  // SSE4.1; same results
// Rounding quantisation in place: vector form by division, scalar by the reciprocals.
void acej_quantise(int32_t block[kAcejBlock], const uint16_t q[kAcejBlock], const float r[kAcejBlock]);
void acej_quantise_scalar(int32_t block[kAcejBlock], const float r[kAcejBlock]);
void acej_quantise_vector(int32_t block[kAcejBlock], const uint16_t q[kAcejBlock]);
// The vector DCT on eight lanes (AVX2; the same results for 11-bit samples).
void acej_fdct_avx2(int32_t block[kAcejBlock]);
// The vector DCT and quantiser on eight lanes (AVX2; the same results for 11-bit samples).
void acej_fdct_quantise_avx2(int32_t block[kAcejBlock], const uint16_t q[kAcejBlock]);
// The same with the widened quantisers given as floats (acej_widened_floats of q).
void acej_fdct_quantise_avx2_w(int32_t block[kAcejBlock], const float w[kAcejBlock]);
// Each quantiser of q widened (acej_widen) as a float, the divisor of the vector quantisers.
void acej_widened_floats(const uint16_t q[kAcejBlock], float w[kAcejBlock]);
// The T.81 forward DCT in double precision.
void acej_fdct_double(double block[kAcejBlock]);
// Full-precision path for block k: truncating quantisation and, with a refinement
// channel, the six refinement bytes of zigzag positions 0..5. False when a byte
// cannot be written.
bool acej_fdct_quant_fine(ACEJ_CmpEngine* engine, uint8_t block, uint8_t channel);
void acej_dequantise_block(int16_t coef[kAcejBlock], const int16_t q[kAcejBlock]);
// Whether the vector forms are in use (the GSI mask's SSE4.1 bit, on a CPU that has it).
bool acej_use_vector();

// Test seam: off, every pixel and flat block is converted and transformed afresh instead
// of repeating the last result for a repeated input (on by default).
void acej_cmp_remember_repeats(bool on);
bool acej_cmp_remembers_repeats();

// ---- entropy coding ----

// T.81 Table K.3 (DC) and K.5 (AC) as BITS (16 counts) and HUFFVAL lists.
extern const uint8_t kAcejDcBits[16];
extern const uint8_t kAcejDcValues[12];
extern const uint8_t kAcejAcBits[16];
extern const uint8_t kAcejAcValues[162];

bool acej_huff_block_baseline(ACEJ_CmpEngine* engine, const int32_t block[kAcejBlock], uint8_t slot);
// The same bytes, the sizes and magnitudes of the coefficients found eight at a time (AVX2).
bool acej_huff_block_baseline_avx2(ACEJ_CmpEngine* engine, const int32_t block[kAcejBlock], uint8_t slot);
bool acej_huff_block_spectral(ACEJ_CmpEngine* engine, const int32_t block[kAcejBlock], uint8_t slot);
// Ends the tile on every open channel: padding with 1 bits, bytes counted, positions restored.
bool acej_cmp_flush_channels(ACEJ_CmpEngine* engine);
// Counts the bytes a failed tile left in the open channel windows into the channels'
// tile sizes, so that the tile's abort clears every byte the tile wrote.
void acej_cmp_count_written(ACEJ_CmpEngine* engine);
bool acej_cmp_flush_channel(ACEJ_ChannelWriter* writers, ASBD_PartitionWriter* writer, uint8_t channel);
bool acej_write_restart_marker(ACEJ_CmpEngine* engine);
// Opens the writer of a channel at its current position; false when it has no block.
bool acej_channel_open(ACEJ_CmpEngine* engine, uint8_t channel, uint8_t direct);
// Puts n (1..16) bits of x, most significant first, with stuffing.
bool acej_put_bits(ACEJ_ChannelWriter* w, uint32_t x, uint32_t n);

// ---- input stages ----

// Fills inst's linear forms from its product tables; exact stays 0 when a table has none.
void acej_fit_linear_products(ACEJ_CmpInst* inst);
// Whether the AVX2 forms are in use (the GSI mask's AVX2 bit, on a CPU that has it).
bool acej_use_avx2();

void acej_select_input_stage(ACEJ_CmpEngine* engine);
void acej_in8_plain(ACEJ_CmpEngine* engine, const uint8_t* mcu, uint32_t row_step);
void acej_in16_plain_reduced(ACEJ_CmpEngine* engine, const uint8_t* mcu, uint32_t row_step);
void acej_in16_plain_full(ACEJ_CmpEngine* engine, const uint8_t* mcu, uint32_t row_step);
void acej_in8_ycc(ACEJ_CmpEngine* engine, const uint8_t* mcu, uint32_t row_step);
void acej_in16_ycc_reduced(ACEJ_CmpEngine* engine, const uint8_t* mcu, uint32_t row_step);
void acej_in16_ycc_full(ACEJ_CmpEngine* engine, const uint8_t* mcu, uint32_t row_step);

// ---- engine and tile coders ----

// An engine for one job, from the calling thread's allocator (slot 0 of the store's
// thread services). Null on failure, nothing raised.
ACEJ_CmpEngine* ACEJ_cmp_engine_create(ACEJ_CmpInst* inst, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                       const ACEJ_Settings* settings, uint8_t restart_flag);
void acej_cmp_engine_delete(ACHD_Engine* engine);
uint32_t acej_cmp_engine_size(ACHD_Engine* engine);
// Codes the whole tile of a kind-3 source, then ends it on every channel.
bool acej_cmp_engine_encode_tile(ACHD_Engine* engine, const ACHD_SourceDesc* src);
bool acej_encode_tile_baseline(ACEJ_CmpEngine* engine, uint8_t* tile, uint32_t row_step, uint8_t* mask,
                               uint32_t mask_row_step, uint8_t hole_fill);
bool acej_encode_tile_spectral(ACEJ_CmpEngine* engine, uint8_t* tile, uint32_t row_step, uint8_t* mask,
                               uint32_t mask_row_step, uint8_t hole_fill);
// Gives the pixels outside the mask the values of carried neighbours (in place).
void acej_fill_holes(uint8_t* mcu, uint32_t row_step, const uint8_t* mask, uint32_t mask_row_step, uint8_t mcu_w,
                     uint8_t mcu_h, uint8_t bytes_per_pixel, uint8_t offset, uint8_t not_carried, uint8_t grey);
// Complements colour samples 0..2 of every pixel of an MCU (four-channel jobs).
void ACEJ_invert_mcu_colours(const ACHD_ImgJob* job, uint8_t* mcu, uint32_t row_step);
