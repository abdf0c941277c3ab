// SSSE3 and AVX2 rows of the noise filter's colour conversions for 3-byte pixels: 16 or 32
// pixels at a time, the channels separated and joined by byte shuffles. Each 20-bit
// coefficient is split as hi x 256 + lo (lo 0..255) so that 16-bit multiply-adds give the
// very sums of the scalar converters, shifted and clamped the same way: the bytes are theirs.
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

constexpr int32_t Lo(int32_t c) { return c & 0xFF; }
constexpr int32_t Hi(int32_t c) { return (c - Lo(c)) / 256; }

#define NOISE_SSSE3 __attribute__((target("ssse3")))
#define NOISE_AVX2 __attribute__((target("avx2")))

// One block of 16 pixels a step (SSSE3).
struct Ssse3Rows {
  using Vec = __m128i;
  static constexpr uint32_t kStep = kVec;
  NOISE_SSSE3 static Vec Mask(const ::Mask& m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())); }
  // 16 bytes at offset k * 16 of the block at p.
  NOISE_SSSE3 static Vec Blocks(const uint8_t* p, int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * kVec));
  }
  NOISE_SSSE3 static void StoreBlocks(uint8_t* p, int k, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k * kVec), v); }
  NOISE_SSSE3 static void Store(uint8_t* to, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v); }
  NOISE_SSSE3 static Vec Shuffle(Vec a, Vec m) { return _mm_shuffle_epi8(a, m); }
  NOISE_SSSE3 static Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  NOISE_SSSE3 static Vec Zero() { return _mm_setzero_si128(); }
  NOISE_SSSE3 static Vec Splat16(int16_t v) { return _mm_set1_epi16(v); }
  NOISE_SSSE3 static Vec Splat32(int32_t v) { return _mm_set1_epi32(v); }
  NOISE_SSSE3 static Vec Sub16(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
  NOISE_SSSE3 static Vec Add32(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  NOISE_SSSE3 static Vec Madd(Vec a, Vec b) { return _mm_madd_epi16(a, b); }
  template <int n>
  NOISE_SSSE3 static Vec Shl32(Vec a) { return _mm_slli_epi32(a, n); }
  template <int n>
  NOISE_SSSE3 static Vec Sar32(Vec a) { return _mm_srai_epi32(a, n); }
  NOISE_SSSE3 static Vec Pack32(Vec a, Vec b) { return _mm_packs_epi32(a, b); }
  NOISE_SSSE3 static Vec PackU16(Vec a, Vec b) { return _mm_packus_epi16(a, b); }
  NOISE_SSSE3 static Vec Low8(Vec a, Vec b) { return _mm_unpacklo_epi8(a, b); }
  NOISE_SSSE3 static Vec High8(Vec a, Vec b) { return _mm_unpackhi_epi8(a, b); }
  NOISE_SSSE3 static Vec Low16(Vec a, Vec b) { return _mm_unpacklo_epi16(a, b); }
  NOISE_SSSE3 static Vec High16(Vec a, Vec b) { return _mm_unpackhi_epi16(a, b); }
};

// Two blocks of 16 pixels a step (AVX2), one in each 128-bit half: the blocks at p and
// p + 48 bytes, so the halves of a result are pixels i..i+15 and i+16..i+31.
struct Avx2Rows {
  using Vec = __m256i;
  static constexpr uint32_t kStep = 2 * kVec;
  NOISE_AVX2 static Vec Mask(const ::Mask& m) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())));
  }
  NOISE_AVX2 static Vec Blocks(const uint8_t* p, int k) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * kVec))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * kVec + k * kVec)), 1);
  }
  NOISE_AVX2 static void StoreBlocks(uint8_t* p, int k, Vec v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k * kVec), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 3 * kVec + k * kVec), _mm256_extracti128_si256(v, 1));
  }
  NOISE_AVX2 static void Store(uint8_t* to, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v); }
  NOISE_AVX2 static Vec Shuffle(Vec a, Vec m) { return _mm256_shuffle_epi8(a, m); }
  NOISE_AVX2 static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  NOISE_AVX2 static Vec Zero() { return _mm256_setzero_si256(); }
  NOISE_AVX2 static Vec Splat16(int16_t v) { return _mm256_set1_epi16(v); }
  NOISE_AVX2 static Vec Splat32(int32_t v) { return _mm256_set1_epi32(v); }
  NOISE_AVX2 static Vec Sub16(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  NOISE_AVX2 static Vec Add32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  NOISE_AVX2 static Vec Madd(Vec a, Vec b) { return _mm256_madd_epi16(a, b); }
  template <int n>
  NOISE_AVX2 static Vec Shl32(Vec a) { return _mm256_slli_epi32(a, n); }
  template <int n>
  NOISE_AVX2 static Vec Sar32(Vec a) { return _mm256_srai_epi32(a, n); }
  NOISE_AVX2 static Vec Pack32(Vec a, Vec b) { return _mm256_packs_epi32(a, b); }
  NOISE_AVX2 static Vec PackU16(Vec a, Vec b) { return _mm256_packus_epi16(a, b); }
  NOISE_AVX2 static Vec Low8(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
  NOISE_AVX2 static Vec High8(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
  NOISE_AVX2 static Vec Low16(Vec a, Vec b) { return _mm256_unpacklo_epi16(a, b); }
  NOISE_AVX2 static Vec High16(Vec a, Vec b) { return _mm256_unpackhi_epi16(a, b); }
};

namespace ssse3 {
using Ops = Ssse3Rows;
#define NOISE_LANES_TARGET NOISE_SSSE3
#include "driver/imaging/noise_ring_lanes.inc"
#undef NOISE_LANES_TARGET
}  // namespace ssse3

namespace avx2 {
using Ops = Avx2Rows;
#define NOISE_LANES_TARGET NOISE_AVX2
#include "driver/imaging/noise_ring_lanes.inc"
#undef NOISE_LANES_TARGET
}  // namespace avx2

}  // namespace

bool NoiseFilterVectorOn() { return (GSI_feature_mask() & GSI_FEATURE_SSSE3) != 0; }

uint32_t NoiseFilterToYccSsse3(uint8_t* line, const uint8_t* s, uint16_t width, uint32_t x, uint32_t end, int r_at,
                               int b_at) {
  const bool rgb = r_at == 0 && b_at == 2;
  if (NoiseFilterAvx2On()) x = rgb ? avx2::ToYcc<0, 2>(line, s, width, x, end) : avx2::ToYcc<2, 0>(line, s, width, x, end);
  return rgb ? ssse3::ToYcc<0, 2>(line, s, width, x, end) : ssse3::ToYcc<2, 0>(line, s, width, x, end);
}

uint32_t NoiseFilterFromYccSsse3(uint8_t* line, uint32_t x, uint32_t end, int r_at, int b_at) {
  const bool rgb = r_at == 0 && b_at == 2;
  if (NoiseFilterAvx2On()) x = rgb ? avx2::FromYcc<0, 2>(line, x, end) : avx2::FromYcc<2, 0>(line, x, end);
  return rgb ? ssse3::FromYcc<0, 2>(line, x, end) : ssse3::FromYcc<2, 0>(line, x, end);
}
