// Lossy input stages: an MCU of the tile buffer into the engine's block buffers,
// through the colour transform and chroma subsampling where the job asks for them.
#include <algorithm>
#include <cmath>

#include <immintrin.h>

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

// ---- AVX2 colour stage (8-bit samples, pixels of 3 or 4 bytes) ----
// The products come from the tables' linear forms, which equal the tables entry by
// entry, so every sum, shift and average is the scalar stage's.

template <uint32_t C>
__attribute__((target("avx2"))) inline __m256i channel_mask(uint32_t pixel) {
  // Lane 0 takes pixels 0..3 from the load at the group's start, lane 1 pixels 4..7 from
  // the load that ends at the group's last byte.
  const int lo = 0, hi = pixel == 3 ? 4 : 1;
  const int step = static_cast<int>(pixel);
  auto b = [&](int base, int j) { return static_cast<char>(base + j * step + static_cast<int>(C)); };
  constexpr char z = -128;
  return _mm256_setr_epi8(b(lo, 0), z, z, z, b(lo, 1), z, z, z, b(lo, 2), z, z, z, b(lo, 3), z, z, z,  //
                          b(hi, 0), z, z, z, b(hi, 1), z, z, z, b(hi, 2), z, z, z, b(hi, 3), z, z, z);
}

struct Lanes8 {
  __m256i r, g, b;
};

// Eight pixels' colour samples as 32-bit lanes; reads only the group's own bytes.
__attribute__((target("avx2"))) inline Lanes8 load_group(const uint8_t* p, uint32_t pixel, const __m256i masks[3]) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (pixel == 3 ? 8 : 15)));
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  return Lanes8{_mm256_shuffle_epi8(v, masks[0]), _mm256_shuffle_epi8(v, masks[1]), _mm256_shuffle_epi8(v, masks[2])};
}

__attribute__((target("avx2"))) inline __m256i product(const ACEJ_LinearProducts& l, uint32_t k, __m256i v) {
  const __m256i whole = _mm256_mullo_epi32(v, _mm256_set1_epi32(l.alp_Whole[k]));
  const __m256i part = _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(l.alp_Frac[k])), _mm256_set1_epi32(l.alp_Bias[k]));
  return _mm256_add_epi32(whole, _mm256_srai_epi32(part, kAcejLinearShift));
}

__attribute__((target("avx2"))) inline __m256i luma8(const ACEJ_LinearProducts& l, const Lanes8& c) {
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(product(l, P0, c.r), product(l, P1, c.g)), product(l, P2, c.b));
  return _mm256_srai_epi32(s, kProductShift);
}

__attribute__((target("avx2"))) inline void chroma8(const ACEJ_LinearProducts& l, const Lanes8& c, int32_t* cb, int32_t* cr) {
  const __m256i offset = _mm256_set1_epi32(kChromaOffset8);
  const __m256i b = _mm256_add_epi32(_mm256_add_epi32(product(l, P3, c.r), product(l, P4, c.g)), product(l, P5, c.b));
  const __m256i r = _mm256_add_epi32(_mm256_add_epi32(product(l, P5, c.r), product(l, P6, c.g)), product(l, P7, c.b));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb), _mm256_add_epi32(_mm256_srai_epi32(b, kProductShift), offset));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr), _mm256_add_epi32(_mm256_srai_epi32(r, kProductShift), offset));
}

// The pairs of neighbouring lanes of a (pixels 0..7) and b (8..15), summed, in order.
__attribute__((target("avx2"))) inline __m256i pair_sums(__m256i a, __m256i b) {
  constexpr int kQwordOrder = 0xD8;  // qwords 0, 2, 1, 3
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), kQwordOrder);
}

// mixed_colours of an 8-bit MCU, eight pixels at a time; chroma rows are averaged over
// SY rows and SX neighbours before their conversion.
template <uint32_t SX, uint32_t SY>
__attribute__((target("avx2"))) void mixed_colours_avx2(ACEJ_CmpEngine* e, const Mcu& m, int32_t* cb, int32_t* cr) {
  constexpr uint32_t kLuma = SX * SY;
  constexpr int kAverageShift = kLuma == 4 ? 2 : kLuma == 2 ? 1 : 0;
  const ACEJ_LinearProducts& l = e->ace_Inst->aci_Linear;
  const __m256i masks[3] = {channel_mask<0>(m.pixel), channel_mask<1>(m.pixel), channel_mask<2>(m.pixel)};
  const __m256i round = _mm256_set1_epi32(kLuma / 2);
  const uint8_t* base = m.origin + m.first;
  for (uint32_t cy = 0; cy < kBlockSide; ++cy) {
    Lanes8 sum{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (uint32_t dy = 0; dy < SY; ++dy) {
      const uint32_t y = cy * SY + dy;
      const uint8_t* row = base + uint64_t{y} * m.row_step;
      Lanes8 groups[SX];
      for (uint32_t g = 0; g < SX; ++g) {
        groups[g] = load_group(row + g * kBlockSide * m.pixel, m.pixel, masks);
        int32_t* luma = e->ace_Blocks[(y / kBlockSide) * SX + g] + (y % kBlockSide) * kBlockSide;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma), luma8(l, groups[g]));
      }
      if constexpr (kLuma == 1) {
        chroma8(l, groups[0], cb + cy * kBlockSide, cr + cy * kBlockSide);
      } else if constexpr (SX == 2) {
        sum.r = _mm256_add_epi32(sum.r, pair_sums(groups[0].r, groups[1].r));
        sum.g = _mm256_add_epi32(sum.g, pair_sums(groups[0].g, groups[1].g));
        sum.b = _mm256_add_epi32(sum.b, pair_sums(groups[0].b, groups[1].b));
      } else {
        sum.r = _mm256_add_epi32(sum.r, groups[0].r);
        sum.g = _mm256_add_epi32(sum.g, groups[0].g);
        sum.b = _mm256_add_epi32(sum.b, groups[0].b);
      }
    }
    if constexpr (kLuma > 1) {
      const Lanes8 average{_mm256_srli_epi32(_mm256_add_epi32(sum.r, round), kAverageShift),
                           _mm256_srli_epi32(_mm256_add_epi32(sum.g, round), kAverageShift),
                           _mm256_srli_epi32(_mm256_add_epi32(sum.b, round), kAverageShift)};
      chroma8(l, average, cb + cy * kBlockSide, cr + cy * kBlockSide);
    }
  }
}

bool avx2_colours_fit(const ACEJ_CmpEngine* e, const Mcu& m) {
  return e->ace_Inst->aci_Linear.alp_Exact != 0 && (m.pixel == 3 || m.pixel == 4) && acej_use_avx2();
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

// Whether n (at least 16) bytes at a equal those at b, 16 at a time; the last load ends at
// the last byte, so nothing past the n bytes is read.
__attribute__((target("sse4.1"))) inline bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  constexpr uint32_t kStep = 16;
  auto differ = [&](uint32_t i) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
  };
  __m128i d = differ(n - kStep);
  for (uint32_t i = 0; i + kStep < n; i += kStep) d = _mm_or_si128(d, differ(i));
  return _mm_testz_si128(d, d) != 0;
}

// uniform for pixels of three 8-bit samples and nothing else, by their bytes: the first
// row repeats its first pixel when it equals itself moved by a pixel, and every further
// row equals the first.
__attribute__((target("sse4.1"))) bool uniform_bytes(const Mcu& m, uint32_t w, uint32_t h) {
  const uint32_t n = w * m.pixel;
  const uint8_t* first = m.origin;
  if (!same_bytes(first, first + m.pixel, n - m.pixel)) return false;
  for (uint32_t y = 1; y < h; ++y) {
    if (!same_bytes(m.origin + uint64_t{y} * m.row_step, first, n)) return false;
  }
  return true;
}

// uniform, through the byte form where it gives the same answer and the vector forms are
// in use (W is at least 8, so a row holds at least 24 bytes).
template <Depth D>
bool mcu_uniform(const Mcu& m, uint32_t w, uint32_t h) {
  if (D == kDepth8 && m.pixel == 3 && m.first == 0 && acej_use_vector()) return uniform_bytes(m, w, h);
  return uniform<D>(m, w, h);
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
  if (acej_cmp_remembers_repeats() && mcu_uniform<kRead>(m, kW, kH)) {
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
  } else if (D == kDepth8 && avx2_colours_fit(e, m)) {
    mixed_colours_avx2<SX, SY>(e, m, cb, cr);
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

void acej_fit_linear_products(ACEJ_CmpInst* inst) {
  ACEJ_LinearProducts& l = inst->aci_Linear;
  l = ACEJ_LinearProducts{};
  constexpr int64_t kOne = int64_t{1} << kAcejLinearShift;
  constexpr int64_t kHalf = kOne / 2;
  // i x frac stays within 32 bits for every sample value.
  constexpr int64_t kMaxFrac = kOne * 2;
  constexpr uint32_t kLast = kAcejSampleValues - 1;
  constexpr int64_t kTries = 16;
  for (uint32_t k = 0; k < kAcejProductTables; ++k) {
    const int32_t* p = inst->aci_Products[k];
    const auto whole = static_cast<int64_t>(std::floor(static_cast<double>(p[kLast]) / kLast));
    // The slopes rounding every i x slope to its entry lie above lo (and below a bound the
    // check below stands for): the first candidate is the smallest fraction above lo.
    double lo = -static_cast<double>(kMaxFrac);
    for (uint32_t i = 1; i <= kLast; ++i) lo = std::max(lo, (static_cast<double>(p[i] - i * whole) - 0.5) / i);
    const auto start = static_cast<int64_t>(std::ceil(lo * static_cast<double>(kOne)));
    bool found = false;
    for (int64_t frac = start; !found && frac < start + kTries && std::abs(frac) < kMaxFrac; ++frac) {
      found = true;
      for (uint32_t i = 0; i <= kLast && found; ++i) found = i * whole + ((i * frac + kHalf) >> kAcejLinearShift) == p[i];
      if (found) {
        l.alp_Whole[k] = static_cast<int32_t>(whole);
        l.alp_Frac[k] = static_cast<int32_t>(frac);
        l.alp_Bias[k] = static_cast<int32_t>(kHalf);
      }
    }
    if (!found) return;
  }
  l.alp_Exact = 1;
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
