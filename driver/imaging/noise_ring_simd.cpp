// SSSE3 rows of the noise filter's colour conversions for 3-byte pixels: 16 pixels at a
// time, the channels separated and joined by byte shuffles. Each 20-bit coefficient is
// split as hi x 256 + lo (lo 0..255) so that 16-bit multiply-adds give the very sums of
// the scalar converters, shifted and clamped the same way: the bytes are theirs.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "driver/imaging/noise_filter_priv.h"
#include "ostra/pell/pell-core/gos/gsi.h"

namespace {

constexpr int kVec = 16;
constexpr uint8_t kZeroLane = 0x80;  // pshufb: this lane becomes 0
using Mask = std::array<uint8_t, kVec>;

// [byte of the pixel][source block]: lane j takes byte `offset` of pixel j.
constexpr std::array<std::array<Mask, 3>, 3> MakeGatherMasks() {
  std::array<std::array<Mask, 3>, 3> t{};
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < kVec; ++j) {
        const int s = 3 * j + c - kVec * i;
        t[c][i][j] = (s >= 0 && s < kVec) ? static_cast<uint8_t>(s) : kZeroLane;
      }
    }
  }
  return t;
}
// [byte of the pixel][output block]: output byte 16k + j from lane (16k + j) / 3 of that channel.
constexpr std::array<std::array<Mask, 3>, 3> MakeScatterMasks() {
  std::array<std::array<Mask, 3>, 3> t{};
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < kVec; ++j) {
        const int b = kVec * k + j;
        t[c][k][j] = b % 3 == c ? static_cast<uint8_t>(b / 3) : kZeroLane;
      }
    }
  }
  return t;
}
constexpr auto kGather = MakeGatherMasks();
constexpr auto kScatter = MakeScatterMasks();

__attribute__((target("ssse3"))) inline __m128i Load(const Mask& m) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data()));
}

template <int c>
__attribute__((target("ssse3"))) inline __m128i Gather(const __m128i a[3]) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a[0], Load(kGather[c][0])), _mm_shuffle_epi8(a[1], Load(kGather[c][1]))),
                      _mm_shuffle_epi8(a[2], Load(kGather[c][2])));
}

// A weighted sum c0 x u + c1 x v + c2 x w in 32 bits, for pairs (u, v) and (w, 0) of
// 16-bit lanes, with the coefficients split into 16-bit halves.
struct Weights {
  __m128i hi01, lo01, hi2, lo2;
};

constexpr int32_t Lo(int32_t c) { return c & 0xFF; }
constexpr int32_t Hi(int32_t c) { return (c - Lo(c)) / 256; }

__attribute__((target("ssse3"))) inline __m128i Pair(int32_t a, int32_t b) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xFFFF)));
}

__attribute__((target("ssse3"))) Weights MakeWeights(int32_t c0, int32_t c1, int32_t c2) {
  return {Pair(Hi(c0), Hi(c1)), Pair(Lo(c0), Lo(c1)), Pair(Hi(c2), 0), Pair(Lo(c2), 0)};
}

__attribute__((target("ssse3"))) inline __m128i Sum(const Weights& w, __m128i uv, __m128i w0) {
  const __m128i hi = _mm_add_epi32(_mm_madd_epi16(uv, w.hi01), _mm_madd_epi16(w0, w.hi2));
  const __m128i lo = _mm_add_epi32(_mm_madd_epi16(uv, w.lo01), _mm_madd_epi16(w0, w.lo2));
  return _mm_add_epi32(_mm_slli_epi32(hi, 8), lo);
}

// 16 results: (sum >> 20) + bias, clamped to 0..255 by the saturating packs.
__attribute__((target("ssse3"))) inline __m128i Bytes(const Weights& w, const __m128i uv[4], const __m128i w0[4],
                                                      int32_t bias) {
  const __m128i b = _mm_set1_epi32(bias);
  __m128i r[4];
  for (int g = 0; g < 4; ++g) r[g] = _mm_add_epi32(_mm_srai_epi32(Sum(w, uv[g], w0[g]), 20), b);
  return _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
}

// The pairs (u, v) and (w, 0) of 16 pixels, as four groups of four, from byte lanes
// (u and v signed 16-bit after subtracting sub).
__attribute__((target("ssse3"))) inline void Pairs(__m128i u, __m128i v, __m128i w, __m128i sub, __m128i uv[4],
                                                   __m128i w0[4]) {
  const __m128i z = _mm_setzero_si128();
  const __m128i ul = _mm_sub_epi16(_mm_unpacklo_epi8(u, z), sub), uh = _mm_sub_epi16(_mm_unpackhi_epi8(u, z), sub);
  const __m128i vl = _mm_sub_epi16(_mm_unpacklo_epi8(v, z), sub), vh = _mm_sub_epi16(_mm_unpackhi_epi8(v, z), sub);
  const __m128i wl = _mm_unpacklo_epi8(w, z), wh = _mm_unpackhi_epi8(w, z);
  uv[0] = _mm_unpacklo_epi16(ul, vl), uv[1] = _mm_unpackhi_epi16(ul, vl);
  uv[2] = _mm_unpacklo_epi16(uh, vh), uv[3] = _mm_unpackhi_epi16(uh, vh);
  w0[0] = _mm_unpacklo_epi16(wl, z), w0[1] = _mm_unpackhi_epi16(wl, z);
  w0[2] = _mm_unpacklo_epi16(wh, z), w0[3] = _mm_unpackhi_epi16(wh, z);
}

template <int kR, int kB>
__attribute__((target("ssse3"))) uint32_t ToYcc(uint8_t* line, const uint8_t* s, uint16_t width, uint32_t x,
                                                uint32_t end) {
  // Y = r kYR + g kYG + b kYB; Cr = r 2^19 - g kCrG - b kCrB; Cb = b 2^19 - r kCbR - g kCbG.
  const Weights wy = MakeWeights(kNoiseYR, kNoiseYG, kNoiseYB);
  const Weights wcr = MakeWeights(1 << 19, -kNoiseCrG, -kNoiseCrB);
  const Weights wcb = MakeWeights(-kNoiseCbR, -kNoiseCbG, 1 << 19);
  const __m128i none = _mm_setzero_si128();
  uint32_t i = x;
  for (; i + kVec <= end; i += kVec) {
    const uint8_t* p = s + static_cast<size_t>(3) * i;
    const __m128i a[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kVec)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * kVec))};
    __m128i rg[4], b0[4];
    Pairs(Gather<kR>(a), Gather<1>(a), Gather<kB>(a), none, rg, b0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i), Bytes(wy, rg, b0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(line + width + i), Bytes(wcr, rg, b0, 128));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 2 * width + i), Bytes(wcb, rg, b0, 128));
  }
  return i;
}

template <int kR, int kB>
__attribute__((target("ssse3"))) uint32_t FromYcc(uint8_t* line, uint32_t x, uint32_t end) {
  // r = cr kRCr + y 2^20; g = y 2^20 - cb kGCb - cr kGCr; b = cb kBCb + y 2^20 (cr, cb less 128).
  const Weights wr = MakeWeights(kNoiseRCr, 0, 1 << 20);
  const Weights wg = MakeWeights(-kNoiseGCr, -kNoiseGCb, 1 << 20);
  const Weights wb = MakeWeights(0, kNoiseBCb, 1 << 20);
  const __m128i centre = _mm_set1_epi16(128);
  uint32_t i = x;
  for (; i + kVec <= end; i += kVec) {
    uint8_t* p = line + static_cast<size_t>(3) * i;
    const __m128i a[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kVec)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * kVec))};
    __m128i crcb[4], y0[4];
    // The pair (cr, cb) less 128 each; y stands alone.
    Pairs(Gather<1>(a), Gather<2>(a), Gather<0>(a), centre, crcb, y0);
    const __m128i r = Bytes(wr, crcb, y0, 0), g = Bytes(wg, crcb, y0, 0), b = Bytes(wb, crcb, y0, 0);
    // r goes to byte kR of each pixel, g to byte 1, b to byte kB.
    for (int k = 0; k < 3; ++k) {
      const __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, Load(kScatter[kR][k])),
                                                  _mm_shuffle_epi8(g, Load(kScatter[1][k]))),
                                     _mm_shuffle_epi8(b, Load(kScatter[kB][k])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k * kVec), o);
    }
  }
  return i;
}

// The same rows 32 pixels at a time (AVX2): each 128-bit half of a register holds one block
// of 16 pixels and goes through the very steps above (shuffles, unpacks, multiply-adds and
// packs all work within halves), so each byte is again the scalar one.
#define NOISE_AVX2 __attribute__((target("avx2")))
struct Weights8 {
  __m256i hi01, lo01, hi2, lo2;
};

NOISE_AVX2 inline __m256i Load8(const Mask& m) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())));
}

NOISE_AVX2 inline __m256i Pair8(int32_t a, int32_t b) {
  return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xFFFF)));
}

NOISE_AVX2 Weights8 MakeWeights8(int32_t c0, int32_t c1, int32_t c2) {
  return {Pair8(Hi(c0), Hi(c1)), Pair8(Lo(c0), Lo(c1)), Pair8(Hi(c2), 0), Pair8(Lo(c2), 0)};
}

// Blocks p and p + 48 bytes (16 pixels each), 16 bytes at offset k * 16 of each.
NOISE_AVX2 inline __m256i TwoBlocks(const uint8_t* p, int k) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * kVec))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * kVec + k * kVec)), 1);
}

template <int c>
NOISE_AVX2 inline __m256i Gather8(const __m256i a[3]) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a[0], Load8(kGather[c][0])),
                                         _mm256_shuffle_epi8(a[1], Load8(kGather[c][1]))),
                         _mm256_shuffle_epi8(a[2], Load8(kGather[c][2])));
}

NOISE_AVX2 inline __m256i Sum8(const Weights8& w, __m256i uv, __m256i w0) {
  const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(uv, w.hi01), _mm256_madd_epi16(w0, w.hi2));
  const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(uv, w.lo01), _mm256_madd_epi16(w0, w.lo2));
  return _mm256_add_epi32(_mm256_slli_epi32(hi, 8), lo);
}

NOISE_AVX2 inline __m256i Bytes8(const Weights8& w, const __m256i uv[4], const __m256i w0[4], int32_t bias) {
  const __m256i b = _mm256_set1_epi32(bias);
  __m256i r[4];
  for (int g = 0; g < 4; ++g) r[g] = _mm256_add_epi32(_mm256_srai_epi32(Sum8(w, uv[g], w0[g]), 20), b);
  return _mm256_packus_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
}

NOISE_AVX2 inline void Pairs8(__m256i u, __m256i v, __m256i w, __m256i sub, __m256i uv[4], __m256i w0[4]) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i ul = _mm256_sub_epi16(_mm256_unpacklo_epi8(u, z), sub);
  const __m256i uh = _mm256_sub_epi16(_mm256_unpackhi_epi8(u, z), sub);
  const __m256i vl = _mm256_sub_epi16(_mm256_unpacklo_epi8(v, z), sub);
  const __m256i vh = _mm256_sub_epi16(_mm256_unpackhi_epi8(v, z), sub);
  const __m256i wl = _mm256_unpacklo_epi8(w, z), wh = _mm256_unpackhi_epi8(w, z);
  uv[0] = _mm256_unpacklo_epi16(ul, vl), uv[1] = _mm256_unpackhi_epi16(ul, vl);
  uv[2] = _mm256_unpacklo_epi16(uh, vh), uv[3] = _mm256_unpackhi_epi16(uh, vh);
  w0[0] = _mm256_unpacklo_epi16(wl, z), w0[1] = _mm256_unpackhi_epi16(wl, z);
  w0[2] = _mm256_unpacklo_epi16(wh, z), w0[3] = _mm256_unpackhi_epi16(wh, z);
}

template <int kR, int kB>
NOISE_AVX2 uint32_t ToYcc8(uint8_t* line, const uint8_t* s, uint16_t width, uint32_t x, uint32_t end) {
  const Weights8 wy = MakeWeights8(kNoiseYR, kNoiseYG, kNoiseYB);
  const Weights8 wcr = MakeWeights8(1 << 19, -kNoiseCrG, -kNoiseCrB);
  const Weights8 wcb = MakeWeights8(-kNoiseCbR, -kNoiseCbG, 1 << 19);
  const __m256i none = _mm256_setzero_si256();
  uint32_t i = x;
  for (; i + 2 * kVec <= end; i += 2 * kVec) {
    const uint8_t* p = s + static_cast<size_t>(3) * i;
    const __m256i a[3] = {TwoBlocks(p, 0), TwoBlocks(p, 1), TwoBlocks(p, 2)};
    __m256i rg[4], b0[4];
    Pairs8(Gather8<kR>(a), Gather8<1>(a), Gather8<kB>(a), none, rg, b0);
    // The halves are pixels i..i+15 and i+16..i+31: one store a plane.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + i), Bytes8(wy, rg, b0, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + width + i), Bytes8(wcr, rg, b0, 128));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + 2 * width + i), Bytes8(wcb, rg, b0, 128));
  }
  return i;
}

template <int kR, int kB>
NOISE_AVX2 uint32_t FromYcc8(uint8_t* line, uint32_t x, uint32_t end) {
  const Weights8 wr = MakeWeights8(kNoiseRCr, 0, 1 << 20);
  const Weights8 wg = MakeWeights8(-kNoiseGCr, -kNoiseGCb, 1 << 20);
  const Weights8 wb = MakeWeights8(0, kNoiseBCb, 1 << 20);
  const __m256i centre = _mm256_set1_epi16(128);
  uint32_t i = x;
  for (; i + 2 * kVec <= end; i += 2 * kVec) {
    uint8_t* p = line + static_cast<size_t>(3) * i;
    const __m256i a[3] = {TwoBlocks(p, 0), TwoBlocks(p, 1), TwoBlocks(p, 2)};
    __m256i crcb[4], y0[4];
    Pairs8(Gather8<1>(a), Gather8<2>(a), Gather8<0>(a), centre, crcb, y0);
    const __m256i r = Bytes8(wr, crcb, y0, 0), g = Bytes8(wg, crcb, y0, 0), b = Bytes8(wb, crcb, y0, 0);
    for (int k = 0; k < 3; ++k) {
      const __m256i o = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, Load8(kScatter[kR][k])),
                                                        _mm256_shuffle_epi8(g, Load8(kScatter[1][k]))),
                                        _mm256_shuffle_epi8(b, Load8(kScatter[kB][k])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k * kVec), _mm256_castsi256_si128(o));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 3 * kVec + k * kVec), _mm256_extracti128_si256(o, 1));
    }
  }
  return i;
}

}  // namespace

bool NoiseFilterVectorOn() { return (GSI_feature_mask() & GSI_FEATURE_SSSE3) != 0; }

uint32_t NoiseFilterToYccSsse3(uint8_t* line, const uint8_t* s, uint16_t width, uint32_t x, uint32_t end, int r_at,
                               int b_at) {
  const bool rgb = r_at == 0 && b_at == 2;
  if (NoiseFilterAvx2On()) x = rgb ? ToYcc8<0, 2>(line, s, width, x, end) : ToYcc8<2, 0>(line, s, width, x, end);
  return rgb ? ToYcc<0, 2>(line, s, width, x, end) : ToYcc<2, 0>(line, s, width, x, end);
}

uint32_t NoiseFilterFromYccSsse3(uint8_t* line, uint32_t x, uint32_t end, int r_at, int b_at) {
  const bool rgb = r_at == 0 && b_at == 2;
  if (NoiseFilterAvx2On()) x = rgb ? FromYcc8<0, 2>(line, x, end) : FromYcc8<2, 0>(line, x, end);
  return rgb ? FromYcc<0, 2>(line, x, end) : FromYcc<2, 0>(line, x, end);
}
