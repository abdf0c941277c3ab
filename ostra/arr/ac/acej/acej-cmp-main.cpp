// The lossy compressor: instance and colour products, quantisation tables, the
// compression engine and its tile coders, hole filling and channel inversion.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

const uint8_t kAcejZigzag[kAcejZigzagEntries] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

const uint8_t kAcejLumaBase[kAcejBlock] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

const uint8_t kAcejChromaBase[kAcejBlock] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

namespace {

constexpr const char* kSourceFile = "ostra\\arr\\ac\\acej\\acej-cmp-main";
constexpr const char* kRevision = "$Revision: 32687 $";
constexpr uint32_t kCreateLine = 306;
constexpr uint32_t kChannel = 0;

// Coefficients x 1,000,000 of the eight colour products, in table order.
constexpr int32_t kProductCoefficients[kAcejProductTables] = {299000,  587000, 114000,  -168736,
                                                             -331264, 500000, -418688, -81312};
constexpr double kWiden8 = 8.027450980392157;  // 2047 / 255
constexpr double kProductScale = 8192.0;
constexpr double kMillion = 1000000.0;
constexpr double kHalfMillion = 500000.0;

constexpr uint32_t kPercent = 100;
constexpr uint32_t kPercentRound = 50;
constexpr uint32_t kMaxQuantiser8 = 255;
constexpr uint32_t kFineUnit = 256;
constexpr uint32_t kMaxQuantiser16 = 65535;
constexpr uint32_t kFineExactPositions = 6;  // zigzag 0..5 keep the unit quantiser
constexpr uint8_t kLastSlot = kAchdQTableSlots - 1;
constexpr uint32_t kSizeDivisor = 10;
constexpr float kScaleExponent = 0.18f;
constexpr float kScaleSteps = 10.0f;
constexpr int32_t kQualityStep = 5;
constexpr uint8_t kRefinementChannel = 2;
constexpr uint8_t kLossyChannel = 1;

void products_fill(ACEJ_CmpInst* inst) {
  for (uint32_t k = 0; k < kAcejProductTables; ++k) {
    const double c = kProductCoefficients[k];
    const double h = c >= 0 ? kHalfMillion : -kHalfMillion;
    for (uint32_t i = 0; i < kAcejSampleValues; ++i) {
      inst->aci_Products[k][i] = static_cast<int32_t>(std::trunc((i * kWiden8 * kProductScale * c + h) / kMillion));
    }
  }
  acej_fit_linear_products(inst);
}

uint32_t scaled(uint32_t base, uint32_t q) { return (base * q + kPercentRound) / kPercent; }

uint32_t clamp8(uint32_t x) { return x == 0 ? 1 : std::min(x, kMaxQuantiser8); }

bool engine_nop(ACHD_Engine*) { return true; }

// The job's samples of a pixel start this many bytes into it.
uint32_t bytes_per_sample(const ACHD_ImgJob* job) { return job->aij_BitsPerSample == 16 ? 2 : 1; }

std::atomic<bool> g_remember_repeats{true};

// Whether every sample of the block is its first.
bool flat_block(const int32_t* block) {
  uint32_t k = 1;
  while (k < kAcejBlock && block[k] == block[0]) ++k;
  return k == kAcejBlock;
}

__attribute__((target("avx2"))) bool flat_block_avx2(const int32_t* block) {
  const __m256i v = _mm256_set1_epi32(block[0]);
  __m256i d = _mm256_setzero_si256();
  constexpr uint32_t kLanes = 8;
  for (uint32_t i = 0; i < kAcejBlock; i += kLanes) {
    d = _mm256_or_si256(d, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i)), v));
  }
  return _mm256_testz_si256(d, d) != 0;
}

// DCT and quantiser of one block, or the slot's last result when the block is flat with
// the value of the slot's last flat block. A block that is not flat costs a compare or two.
// With avx2 the eight-lane transform runs.
void dct_quantise_remembered(ACEJ_CmpEngine* e, int32_t* block, uint8_t slot, bool avx2) {
  const uint8_t m = std::min(slot, kLastSlot);
  constexpr size_t kBytes = sizeof(int32_t) * kAcejBlock;
  const int32_t v = block[0];
  const bool flat = (avx2 ? flat_block_avx2(block) : flat_block(block)) && g_remember_repeats.load(std::memory_order_relaxed);
  if (flat && e->ace_MemoValid[m] != 0 && e->ace_MemoValue[m] == v) {
    std::memcpy(block, e->ace_MemoOut[m], kBytes);
    return;
  }
  if (avx2) {
    acej_fdct_quantise_avx2_w(block, e->ace_W[m]);
  } else {
    acej_fdct(block);
    acej_quantise(block, ACEJ_cmp_qtable(e, slot), ACEJ_cmp_qrecip(e, slot));
  }
  if (flat) {
    std::memcpy(e->ace_MemoOut[m], block, kBytes);
    e->ace_MemoValue[m] = v;
    e->ace_MemoValid[m] = 1;
  }
}

// Asks for the bytes of one row of MCUs ahead of their use: the rows of a tile lie a page's
// row apart, too far apart for the processor to fetch them ahead by itself. A hint only; it
// reads nothing and never faults.
void prefetch_mcu_row(const uint8_t* first, uint32_t row_step, uint32_t rows, uint32_t bytes) {
  constexpr uint32_t kLine = 64;
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* row = first + uint64_t{y} * row_step;
    for (uint32_t at = 0; at < bytes; at += kLine) _mm_prefetch(reinterpret_cast<const char*>(row + at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(row + bytes - 1), _MM_HINT_T0);
  }
}

bool encode_tile(ACEJ_CmpEngine* e, uint8_t* tile, uint32_t row_step, uint8_t* mask, uint32_t mask_row_step,
                 uint8_t hole_fill, bool spectral) {
  ACHD_ImgJob* job = e->ace_Job;
  ASBD_PartitionWriter* w = e->ace_Writer;
  const uint32_t b = bytes_per_sample(job);
  const bool fine = job->aij_BitsPerSample == 16 && !e->ace_Settings->ajs_SecondLossy;
  std::memset(e->ace_Pred, 0, sizeof e->ace_Pred);
  std::memset(e->ace_Channels, 0, sizeof e->ace_Channels);
  std::memset(e->ace_MemoValid, 0, sizeof e->ace_MemoValid);
  const uint8_t room = static_cast<uint8_t>(std::min<uint32_t>(w->apw_ChannelRoom, kAcejChannels));
  uint8_t refinement = kRefinementChannel;
  if (!spectral) {
    // Every lossy code goes to channel 1; without it there is nowhere to code.
    if (!acej_channel_open(e, kLossyChannel, 0)) return false;
    if (job->aij_BitsPerSample == 16 && room > kRefinementChannel && job->aij_Partition.asj_Present[kRefinementChannel] &&
        !acej_channel_open(e, kRefinementChannel, 1)) {
      return false;
    }
  } else {
    refinement = job->aij_SplitLevel;
    if (!w->apw_Job->asj_Present[kLossyChannel]) return false;
    for (uint8_t n = 1; n < room; ++n) {
      if (!w->apw_Job->asj_Present[n]) continue;
      const uint8_t direct = job->aij_BitsPerSample == 16 && n == refinement ? 1 : 0;
      if (!acej_channel_open(e, n, direct)) return false;
    }
  }
  const uint32_t mcu_w = job->aij_McuWidth;
  const uint32_t mcu_h = job->aij_McuHeight;
  const bool invert = job->aij_DescFlag == 0 && job->aij_Channels == 4;
  // The eight-lane transform gives the SSE4.1 path's results, so it stands in for that one only.
  const bool avx2 = !fine && acej_use_vector() && acej_use_avx2();
  const bool avx2_coder = acej_use_avx2();
  const uint32_t row_bytes = job->aij_McusPerRow * e->ace_McuStep;
  if (row_bytes > 0) prefetch_mcu_row(tile, row_step, mcu_h, row_bytes);
  for (uint32_t r = 0; r < job->aij_McuRows; ++r) {
    if (r + 1 < job->aij_McuRows && row_bytes > 0) {
      prefetch_mcu_row(tile + uint64_t{r + 1} * mcu_h * row_step, row_step, mcu_h, row_bytes);
    }
    for (uint32_t c = 0; c < job->aij_McusPerRow; ++c) {
      uint8_t* origin = tile + uint64_t{r} * mcu_h * row_step + uint64_t{c} * e->ace_McuStep;
      if (hole_fill && mask) {
        acej_fill_holes(origin, row_step, mask + uint64_t{r} * mcu_h * mask_row_step + c * mcu_w, mask_row_step,
                        static_cast<uint8_t>(mcu_w), static_cast<uint8_t>(mcu_h), e->ace_BytesPerPixel,
                        static_cast<uint8_t>(job->aij_SamplesBefore * b), static_cast<uint8_t>(job->aij_SamplesAfter * b),
                        0);
      }
      if (invert) ACEJ_invert_mcu_colours(job, origin, row_step);
      e->ace_Input(e, origin, row_step);
      for (uint8_t k = 0; k < job->aij_BlocksPerMcu; ++k) {
        const uint8_t s = e->ace_Slots[k];
        if (fine) {
          if (!acej_fdct_quant_fine(e, k, refinement)) return false;
        } else {
          dct_quantise_remembered(e, e->ace_Blocks[k], s, avx2);
        }
        const bool ok = spectral ? acej_huff_block_spectral(e, e->ace_Blocks[k], s)
                        : avx2_coder ? acej_huff_block_baseline_avx2(e, e->ace_Blocks[k], s)
                                     : acej_huff_block_baseline(e, e->ace_Blocks[k], s);
        if (!ok) return false;
      }
    }
  }
  return true;
}

}  // namespace

void acej_cmp_remember_repeats(bool on) { g_remember_repeats.store(on, std::memory_order_relaxed); }
bool acej_cmp_remembers_repeats() { return g_remember_repeats.load(std::memory_order_relaxed); }

ACEJ_CmpInst* ACEJ_cmp_inst_create(TIMM_Inst* alloc, GER_Inst* err, const ACEJ_Settings* settings) {
  auto* inst = alloc ? static_cast<ACEJ_CmpInst*>(GMM_alloc(TIMM_get_gmm(alloc), sizeof(ACEJ_CmpInst), kChannel))
                     : nullptr;
  if (!inst) {
    GER_Diag diag{GER_location(kAcejCmpMainFileId, kCreateLine), "ACEJ: Failed to allocate memory for ACEJ comp instance.",
                  "ACEJ_cmp_inst_create", kSourceFile, kRevision};
    GER_raise(err, kAseuArrClass, 1, &diag);
    return nullptr;
  }
  inst->aci_Alloc = alloc;
  inst->aci_Settings = settings;
  inst->aci_MaxBlocks = 0;
  inst->aci_Fine16 = 0;
  products_fill(inst);
  return inst;
}

void ACEJ_cmp_inst_destroy(ACEJ_CmpInst* inst) {
  if (inst) GMM_free(TIMM_get_gmm(inst->aci_Alloc), inst);
}

void acej_cmp_inst_tables_init(ACEJ_CmpInst* inst) { products_fill(inst); }

void acej_make_qtables(uint16_t q[kAchdQTableSlots][kAcejBlock], float r[kAchdQTableSlots][kAcejBlock],
                       uint8_t use_ycc, uint8_t fine16, uint16_t q_factor) {
  const uint32_t qf = q_factor;
  if (fine16) {
    for (uint32_t p = 0; p < kAcejBlock; ++p) {
      uint32_t v = scaled(kAcejLumaBase[p], qf) * kFineUnit;
      v = v == 0 ? 1 : std::min(v, kMaxQuantiser16);
      for (uint32_t s = 0; s < kAchdQTableSlots; ++s) q[s][p] = static_cast<uint16_t>(v);
    }
    for (uint32_t z = 0; z < kFineExactPositions; ++z) {
      for (uint32_t s = 0; s < kAchdQTableSlots; ++s) q[s][kAcejZigzag[z]] = kFineUnit;
    }
    return;
  }
  for (uint32_t p = 0; p < kAcejBlock; ++p) {
    const uint16_t luma = static_cast<uint16_t>(clamp8(scaled(kAcejLumaBase[p], qf)));
    const uint16_t chroma = use_ycc ? static_cast<uint16_t>(clamp8(scaled(kAcejChromaBase[p], qf))) : luma;
    q[0][p] = luma;
    q[1][p] = q[2][p] = chroma;
    q[3][p] = q[4][p] = q[5][p] = luma;
  }
  if (!r) return;
  for (uint32_t s = 0; s < kAchdQTableSlots; ++s) {
    for (uint32_t p = 0; p < kAcejBlock; ++p) r[s][p] = 1.0f / static_cast<float>(acej_widen(q[s][p]));
  }
}

const uint16_t* ACEJ_cmp_qtable(const ACEJ_CmpEngine* e, uint8_t slot) { return e->ace_Q[std::min(slot, kLastSlot)]; }

const float* ACEJ_cmp_qrecip(const ACEJ_CmpEngine* e, uint8_t slot) { return e->ace_R[std::min(slot, kLastSlot)]; }

uint16_t ACEJ_quality_from_scale(const ACEJ_Settings* settings, float scale) {
  // Not above 0, NaN or infinite: no quality can follow.
  if (!(scale > 0.0f) || !std::isfinite(scale)) return 0;
  const float x = static_cast<float>(std::pow(static_cast<double>(scale), static_cast<double>(kScaleExponent)));
  // The steps saturate well past every quality range before they reach the integer's.
  constexpr float kMaxSteps = 1.0e6f;
  const int32_t c = static_cast<int32_t>(std::min(std::ceil(x * kScaleSteps), kMaxSteps));
  const int32_t q = std::max<int32_t>(int32_t{settings->ajs_QFactorMax} - kQualityStep * c, settings->ajs_QFactorMin);
  return static_cast<uint16_t>(q);
}

ACEJ_CmpEngine* ACEJ_cmp_engine_create(ACEJ_CmpInst* inst, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                       const ACEJ_Settings* settings, uint8_t restart_flag) {
  if (!inst || !writer || !job || !settings || !writer->apw_Store) return nullptr;
  // A layout the coders cannot hold, or a method without a coder, gets no engine.
  if (job->aij_BlocksPerMcu == 0 || job->aij_BlocksPerMcu > kAchdMaxBlocksPerMcu ||
      job->aij_BmpCmpMethod > ACHD_BMP_SPECTRAL || (job->aij_BitsPerSample != 8 && job->aij_BitsPerSample != 16) ||
      job->aij_McuWidth == 0 || job->aij_McuHeight == 0) {
    return nullptr;
  }
  auto* alloc = static_cast<TIMM_Inst*>(ASTS_get(writer->apw_Store->asi_Tios, 0));
  if (!alloc) return nullptr;
  auto* e = static_cast<ACEJ_CmpEngine*>(GMM_calloc(TIMM_get_gmm(alloc), sizeof(ACEJ_CmpEngine), kChannel));
  if (!e) return nullptr;
  inst->aci_MaxBlocks = std::max(inst->aci_MaxBlocks, job->aij_BlocksPerMcu);
  e->ace_Inst = inst;
  e->ace_Writer = writer;
  e->ace_BytesPerPixel = job->aij_BytesPerPixel;
  e->ace_Alloc = alloc;
  e->ace_Job = job;
  e->ace_Settings = settings;
  e->ace_RestartFlag = restart_flag;
  e->ace_Restart = kAcejFirstRestart;
  for (uint8_t k = 0; k < job->aij_BlocksPerMcu; ++k) e->ace_Slots[k] = job->aij_Components[k];
  e->ace_McuStep = (uint32_t{job->aij_Channels} + job->aij_SamplesAfter) * bytes_per_sample(job) * job->aij_McuWidth;
  acej_select_input_stage(e);
  const uint8_t fine16 = job->aij_BitsPerSample == 16 && !settings->ajs_SecondLossy ? 1 : 0;
  acej_make_qtables(e->ace_Q, e->ace_R, settings->ajs_UseYcc, fine16, settings->ajs_QFactorDefault);
  for (uint32_t s = 0; s < kAchdQTableSlots; ++s) acej_widened_floats(e->ace_Q[s], e->ace_W[s]);
  if (job->aij_BitsPerSample == 16 && inst->aci_Settings && !inst->aci_Settings->ajs_SecondLossy) inst->aci_Fine16 = 1;
  e->ace_Coder = job->aij_BmpCmpMethod == ACHD_BMP_BASELINE ? acej_encode_tile_baseline : acej_encode_tile_spectral;
  e->ace_Ops = ACHD_Engine{acej_cmp_engine_delete, engine_nop, acej_cmp_engine_encode_tile, acej_cmp_engine_size,
                           engine_nop, engine_nop};
  return e;
}

void acej_cmp_engine_delete(ACHD_Engine* engine) {
  auto* e = reinterpret_cast<ACEJ_CmpEngine*>(engine);
  if (e) GMM_free(TIMM_get_gmm(e->ace_Alloc), e);
}

uint32_t acej_cmp_engine_size(ACHD_Engine* engine) {
  const auto* e = reinterpret_cast<const ACEJ_CmpEngine*>(engine);
  const ACHD_ImgJob* job = e->ace_Job;
  return uint32_t{job->aij_TileWidth} * job->aij_TileHeight * e->ace_BytesPerPixel / kSizeDivisor;
}

bool acej_cmp_engine_encode_tile(ACHD_Engine* engine, const ACHD_SourceDesc* src) {
  auto* e = reinterpret_cast<ACEJ_CmpEngine*>(engine);
  if (!e || !src || !src->asd_Record) return false;
  const auto* t = static_cast<const ACEJ_TileSource*>(src->asd_Record);
  if (!t->ajt_Origin) return false;
  if (!e->ace_Coder(e, t->ajt_Origin, t->ajt_RowStep, t->ajt_HoleMask, t->ajt_MaskRowStep, t->ajt_HoleFill)) {
    acej_cmp_count_written(e);
    return false;
  }
  if (!acej_cmp_flush_channels(e)) return false;
  if (e->ace_RestartFlag && !acej_write_restart_marker(e)) return false;
  return true;
}

bool acej_encode_tile_baseline(ACEJ_CmpEngine* e, uint8_t* tile, uint32_t row_step, uint8_t* mask,
                               uint32_t mask_row_step, uint8_t hole_fill) {
  return encode_tile(e, tile, row_step, mask, mask_row_step, hole_fill, false);
}

bool acej_encode_tile_spectral(ACEJ_CmpEngine* e, uint8_t* tile, uint32_t row_step, uint8_t* mask,
                               uint32_t mask_row_step, uint8_t hole_fill) {
  return encode_tile(e, tile, row_step, mask, mask_row_step, hole_fill, true);
}

void acej_fill_holes(uint8_t* mcu, uint32_t row_step, const uint8_t* mask, uint32_t mask_row_step, uint8_t mcu_w,
                     uint8_t mcu_h, uint8_t bpp, uint8_t offset, uint8_t not_carried, uint8_t grey) {
  const uint32_t step = uint32_t{bpp} + not_carried;
  auto px = [&](uint32_t x, uint32_t y) { return mcu + uint64_t{y} * row_step + uint64_t{x} * step + offset; };
  auto valid = [&](uint32_t x, uint32_t y) { return mask[uint64_t{y} * mask_row_step + x] != 0; };
  auto copy_px = [&](uint32_t dx, uint32_t dy, uint32_t sx, uint32_t sy) { std::memmove(px(dx, dy), px(sx, sy), bpp); };
  auto copy_row = [&](uint32_t dy, uint32_t sy) {
    for (uint32_t x = 0; x < mcu_w; ++x) copy_px(x, dy, x, sy);
  };
  int32_t last_done = -1;
  for (uint32_t y = 0; y < mcu_h; ++y) {
    int32_t last_valid = -1;
    for (uint32_t x = 0; x < mcu_w; ++x) {
      if (valid(x, y)) last_valid = static_cast<int32_t>(x);
    }
    if (last_valid < 0) continue;
    for (uint32_t x = static_cast<uint32_t>(last_valid) + 1; x < mcu_w; ++x) copy_px(x, y, last_valid, y);
    int32_t right = last_valid;
    for (int32_t x = last_valid - 1; x >= 0; --x) {
      if (valid(static_cast<uint32_t>(x), y)) {
        right = x;
      } else {
        copy_px(x, y, right, y);
      }
    }
    for (int32_t r = last_done + 1; r < static_cast<int32_t>(y); ++r) copy_row(r, y);
    last_done = static_cast<int32_t>(y);
  }
  if (last_done < 0) {
    if (grey) std::memset(px(0, 0), 128, bpp);
    for (uint32_t y = 0; y < mcu_h; ++y) {
      for (uint32_t x = 0; x < mcu_w; ++x) {
        if (x || y) copy_px(x, y, 0, 0);
      }
    }
    return;
  }
  for (uint32_t r = static_cast<uint32_t>(last_done) + 1; r < mcu_h; ++r) copy_row(r, last_done);
}

void ACEJ_invert_mcu_colours(const ACHD_ImgJob* job, uint8_t* mcu, uint32_t row_step) {
  const uint32_t b = bytes_per_sample(job);
  const uint32_t pixel = (uint32_t{job->aij_Channels} + job->aij_SamplesAfter) * b;
  const uint32_t first = uint32_t{job->aij_SamplesBefore} * b;
  constexpr uint32_t kColourSamples = 3;
  for (uint32_t y = 0; y < job->aij_McuHeight; ++y) {
    uint8_t* row = mcu + uint64_t{y} * row_step + first;
    for (uint32_t x = 0; x < job->aij_McuWidth; ++x) {
      // Complementing every byte complements 8-bit samples and little-endian u16s alike.
      for (uint32_t i = 0; i < kColourSamples * b; ++i) row[x * pixel + i] = static_cast<uint8_t>(~row[x * pixel + i]);
    }
  }
}
