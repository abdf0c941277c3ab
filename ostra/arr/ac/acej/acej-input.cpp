// Lossy input stages: an MCU of the tile buffer into the engine's block buffers,
// through the colour transform and chroma subsampling where the job asks for them.
#include "ostra/arr/ac/acej/acej-cmp.h"

namespace {

constexpr uint32_t kBlockSide = 8;
constexpr int kProductShift = 13;
constexpr int32_t kChromaOffset8 = 1024;    // the 11-bit chroma zero
constexpr int32_t kChromaOffset16 = 32768;
constexpr int kFullShift = 14;
constexpr int32_t kFullRound = 8192;
constexpr uint32_t kMaxTransformChannels = 10;
enum Depth { kDepth8, kDepth16Reduced, kDepth16Full };

enum : uint32_t { P0, P1, P2, P3, P4, P5, P6, P7 };

inline uint32_t w8(uint32_t s) { return (s >> 5) | (s << 3); }
inline uint32_t r16(uint32_t s) { return s >> 5; }
inline uint32_t hi(uint32_t s) { return s >> 8; }

struct Mcu {
  const uint8_t* origin;
  uint32_t row_step;
  uint32_t pixel;  // bytes of a pixel
  uint32_t first;  // byte offset of the job's samples
};

template <Depth D>
inline uint32_t sample(const Mcu& m, uint32_t x, uint32_t y, uint32_t i) {
  const uint8_t* p = m.origin + uint64_t{y} * m.row_step + uint64_t{x} * m.pixel + m.first;
  if constexpr (D == kDepth8) {
    return p[i];
  } else {
    return uint32_t{p[2 * i]} | uint32_t{p[2 * i + 1]} << 8;
  }
}

// A further (non-colour) channel's sample as the DCT takes it.
template <Depth D>
inline int32_t further(uint32_t s) {
  if constexpr (D == kDepth8) return static_cast<int32_t>(w8(s));
  if constexpr (D == kDepth16Reduced) return static_cast<int32_t>(r16(s));
  return static_cast<int32_t>(s);
}

Mcu mcu_of(const ACEJ_CmpEngine* e, const uint8_t* origin, uint32_t row_step) {
  const ACHD_ImgJob* job = e->ace_Job;
  const uint32_t b = job->aij_BitsPerSample == 16 ? 2 : 1;
  return Mcu{origin, row_step, (uint32_t{job->aij_Channels} + job->aij_SamplesAfter) * b,
             uint32_t{job->aij_SamplesBefore} * b};
}

struct Ycc {
  int32_t y, cb, cr;
};

inline Ycc table_form(const int32_t (*p)[kAcejSampleValues], uint32_t r, uint32_t g, uint32_t b) {
  return Ycc{(p[P0][r] + p[P1][g] + p[P2][b]) >> kProductShift,
             ((p[P3][r] + p[P4][g] + p[P5][b]) >> kProductShift) + kChromaOffset8,
             ((p[P5][r] + p[P6][g] + p[P7][b]) >> kProductShift) + kChromaOffset8};
}

inline Ycc full_form(int32_t r, int32_t g, int32_t b) {
  return Ycc{(4899 * r + 9617 * g + 1868 * b + kFullRound) >> kFullShift,
             ((8191 * b - 5427 * g - 2764 * r + kFullRound) >> kFullShift) + kChromaOffset16,
             ((8191 * r - 6859 * g - 1332 * b) >> kFullShift) + kChromaOffset16};
}

template <Depth D>
inline Ycc convert(const ACEJ_CmpEngine* e, uint32_t r, uint32_t g, uint32_t b) {
  if constexpr (D == kDepth16Full) {
    return full_form(static_cast<int32_t>(r), static_cast<int32_t>(g), static_cast<int32_t>(b));
  } else {
    return table_form(e->ace_Inst->aci_Products, r, g, b);
  }
}

// Luma alone, for pixels whose chroma is averaged.
template <Depth D>
inline int32_t convert_luma(const ACEJ_CmpEngine* e, uint32_t r, uint32_t g, uint32_t b) {
  if constexpr (D == kDepth16Full) {
    return full_form(static_cast<int32_t>(r), static_cast<int32_t>(g), static_cast<int32_t>(b)).y;
  } else {
    const int32_t (*p)[kAcejSampleValues] = e->ace_Inst->aci_Products;
    return (p[P0][r] + p[P1][g] + p[P2][b]) >> kProductShift;
  }
}

// R, G, B of a pixel as the colour formula takes them (the high bytes for reduced 16-bit).
template <Depth D>
inline void rgb(const Mcu& m, uint32_t x, uint32_t y, uint32_t v[3]) {
  for (uint32_t i = 0; i < 3; ++i) {
    v[i] = sample<D>(m, x, y, i);
    if constexpr (D == kDepth16Reduced) v[i] = hi(v[i]);
  }
}

// The colour stage's luma and chroma of an MCU pixel by pixel.
template <uint32_t SX, uint32_t SY, Depth D, Depth kRead>
void mixed_colours(ACEJ_CmpEngine* e, const Mcu& m, int32_t* cb, int32_t* cr) {
  constexpr uint32_t kLuma = SX * SY;
  constexpr uint32_t kW = kBlockSide * SX, kH = kBlockSide * SY;
  // Subsampled chroma: the sums of each SX x SY group, gathered in the same pass.
  uint32_t sums[kBlockSide * kBlockSide][3] = {};
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      uint32_t v[3];
      rgb<kRead>(m, x, y, v);
      const uint32_t block = (y / kBlockSide) * SX + x / kBlockSide;
      const uint32_t at = (y % kBlockSide) * kBlockSide + x % kBlockSide;
      if constexpr (kLuma == 1) {
        const Ycc c = convert<D>(e, v[0], v[1], v[2]);
        e->ace_Blocks[block][at] = c.y;
        cb[at] = c.cb;
        cr[at] = c.cr;
      } else {
        e->ace_Blocks[block][at] = convert_luma<D>(e, v[0], v[1], v[2]);
        uint32_t* sum = sums[(y / SY) * kBlockSide + x / SX];
        for (uint32_t k = 0; k < 3; ++k) sum[k] += v[k];
      }
    }
  }
  if constexpr (kLuma > 1) {
    for (uint32_t at = 0; at < kBlockSide * kBlockSide; ++at) {
      uint32_t* sum = sums[at];
      for (uint32_t k = 0; k < 3; ++k) sum[k] = (sum[k] + kLuma / 2) / kLuma;
      const Ycc c = convert<D>(e, sum[0], sum[1], sum[2]);
      cb[at] = c.cb;
      cr[at] = c.cr;
    }
  }
}

// Whether every pixel of the W x H MCU has the first one's colour samples.
template <Depth D>
bool uniform(const Mcu& m, uint32_t w, uint32_t h) {
  uint32_t first[3];
  rgb<D>(m, 0, 0, first);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t v[3];
      rgb<D>(m, x, y, v);
      if (v[0] != first[0] || v[1] != first[1] || v[2] != first[2]) return false;
    }
  }
  return true;
}

// One colour stage for an MCU of SX x SY blocks of luma with chroma averaged over
// SX x SY pixels. Luma blocks come first (row by row), then Cb, Cr, then the
// further channels: a full-resolution fourth channel in the luma block order for
// subsampled codes, or one block per further channel at 8 x 8.
template <uint32_t SX, uint32_t SY, Depth D>
void colour_stage(ACEJ_CmpEngine* e, const uint8_t* origin, uint32_t row_step) {
  const ACHD_ImgJob* job = e->ace_Job;
  const Mcu m = mcu_of(e, origin, row_step);
  constexpr uint32_t kLuma = SX * SY;
  constexpr uint32_t kW = kBlockSide * SX, kH = kBlockSide * SY;
  if constexpr (D == kDepth16Reduced && kLuma > 1) {
    // The reduced samples are stored back so that the averages are of them.
    uint8_t* base = const_cast<uint8_t*>(origin);
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        uint8_t* p = base + uint64_t{y} * row_step + uint64_t{x} * m.pixel + m.first;
        for (uint32_t i = 0; i < 3; ++i) {
          const uint32_t v = hi(uint32_t{p[2 * i]} | uint32_t{p[2 * i + 1]} << 8);
          p[2 * i] = static_cast<uint8_t>(v);
          p[2 * i + 1] = 0;
        }
      }
    }
  }
  constexpr Depth kRead = (D == kDepth16Reduced && kLuma > 1) ? kDepth16Full : D;
  int32_t* const cb = e->ace_Blocks[kLuma];
  int32_t* const cr = e->ace_Blocks[kLuma + 1];
  // An MCU of one colour (a page's background) converts once; finding that an MCU is not
  // takes a compare or two.
  if (acej_cmp_remembers_repeats() && uniform<kRead>(m, kW, kH)) {
    uint32_t v[3];
    rgb<kRead>(m, 0, 0, v);
    const Ycc c = convert<D>(e, v[0], v[1], v[2]);
    for (uint32_t k = 0; k < kLuma; ++k)
      for (uint32_t at = 0; at < kBlockSide * kBlockSide; ++at) e->ace_Blocks[k][at] = c.y;
    // The averages of equal samples are the samples.
    for (uint32_t at = 0; at < kBlockSide * kBlockSide; ++at) {
      cb[at] = c.cb;
      cr[at] = c.cr;
    }
  } else {
    mixed_colours<SX, SY, D, kRead>(e, m, cb, cr);
  }
  // Further channels.
  if constexpr (kLuma > 1) {
    if (job->aij_BlocksPerMcu < 2 * kLuma + 2) return;
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        const uint32_t block = kLuma + 2 + (y / kBlockSide) * SX + x / kBlockSide;
        e->ace_Blocks[block][(y % kBlockSide) * kBlockSide + x % kBlockSide] = further<D>(sample<D>(m, x, y, 3));
      }
    }
  } else {
    for (uint32_t k = 3; k < job->aij_BlocksPerMcu; ++k) {
      for (uint32_t y = 0; y < kBlockSide; ++y) {
        for (uint32_t x = 0; x < kBlockSide; ++x) e->ace_Blocks[k][y * kBlockSide + x] = further<D>(sample<D>(m, x, y, k));
      }
    }
  }
}

template <Depth D>
void colour_by_code(ACEJ_CmpEngine* e, const uint8_t* origin, uint32_t row_step) {
  switch (e->ace_Job->aij_Sampling) {
    case 0:
    case 1:
    case 12:
      colour_stage<1, 1, D>(e, origin, row_step);
      break;
    case 2:
    case 15:
      colour_stage<2, 1, D>(e, origin, row_step);
      break;
    case 3:
    case 14:
      colour_stage<1, 2, D>(e, origin, row_step);
      break;
    case 4:
    case 13:
      colour_stage<2, 2, D>(e, origin, row_step);
      break;
    default:
      break;  // no stage writes codes without a layout
  }
}

template <Depth D>
void plain_stage(ACEJ_CmpEngine* e, const uint8_t* origin, uint32_t row_step) {
  const Mcu m = mcu_of(e, origin, row_step);
  for (uint32_t k = 0; k < e->ace_Job->aij_BlocksPerMcu; ++k) {
    for (uint32_t y = 0; y < kBlockSide; ++y) {
      for (uint32_t x = 0; x < kBlockSide; ++x) e->ace_Blocks[k][y * kBlockSide + x] = further<D>(sample<D>(m, x, y, k));
    }
  }
}

}  // namespace

void acej_in8_plain(ACEJ_CmpEngine* e, const uint8_t* mcu, uint32_t row_step) { plain_stage<kDepth8>(e, mcu, row_step); }
void acej_in16_plain_reduced(ACEJ_CmpEngine* e, const uint8_t* mcu, uint32_t row_step) {
  plain_stage<kDepth16Reduced>(e, mcu, row_step);
}
void acej_in16_plain_full(ACEJ_CmpEngine* e, const uint8_t* mcu, uint32_t row_step) {
  plain_stage<kDepth16Full>(e, mcu, row_step);
}
void acej_in8_ycc(ACEJ_CmpEngine* e, const uint8_t* mcu, uint32_t row_step) { colour_by_code<kDepth8>(e, mcu, row_step); }
void acej_in16_ycc_reduced(ACEJ_CmpEngine* e, const uint8_t* mcu, uint32_t row_step) {
  colour_by_code<kDepth16Reduced>(e, mcu, row_step);
}
void acej_in16_ycc_full(ACEJ_CmpEngine* e, const uint8_t* mcu, uint32_t row_step) {
  colour_by_code<kDepth16Full>(e, mcu, row_step);
}

void acej_select_input_stage(ACEJ_CmpEngine* e) {
  ACHD_ImgJob* job = e->ace_Job;
  const ACEJ_Settings* s = e->ace_Settings;
  const bool b16 = job->aij_BitsPerSample == 16;
  job->aij_ColourTransform = 0;
  if (s->ajs_UseYcc && job->aij_Channels <= kMaxTransformChannels &&
      (job->aij_ColourChannels == 3 || job->aij_ColourChannels == 4)) {
    job->aij_ColourTransform = 1;
    e->ace_Input = !b16 ? acej_in8_ycc : (s->ajs_SecondLossy ? acej_in16_ycc_reduced : acej_in16_ycc_full);
    return;
  }
  e->ace_Input = !b16 ? acej_in8_plain : (s->ajs_SecondLossy ? acej_in16_plain_reduced : acej_in16_plain_full);
}
