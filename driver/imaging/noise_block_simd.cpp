// Block mode's smooth kernel eight pixels at a time (AVX2): the drawn neighbours are fetched
// from the ring's lines by 32-bit offsets from the lowest line buffer, then tested and
// chosen lane by lane exactly as the scalar kernel does, so each byte is the scalar one.
#include <immintrin.h>

#include "driver/imaging/noise_filter_priv.h"
#include "ostra/pell/pell-core/gos/gsi.h"

namespace {

constexpr uint8_t kZeroLane = 0x80;  // pshufb: this lane becomes 0

// Three-byte pixels from [y0..y7 cr0..cr7] (a) and [cb0..cb7] (b): output bytes 0-15 and 16-23.
constexpr uint8_t Pick(int byte, bool from_b) {
  const int pixel = byte / 3, plane = byte % 3;
  if ((plane == 2) != from_b) return kZeroLane;
  return static_cast<uint8_t>(plane == 2 ? pixel : plane * 8 + pixel);
}
#define NOISE_PICKS(base, b)                                                                                      \
  {Pick(base + 0, b),  Pick(base + 1, b),  Pick(base + 2, b),  Pick(base + 3, b),  Pick(base + 4, b),             \
   Pick(base + 5, b),  Pick(base + 6, b),  Pick(base + 7, b),  Pick(base + 8, b),  Pick(base + 9, b),             \
   Pick(base + 10, b), Pick(base + 11, b), Pick(base + 12, b), Pick(base + 13, b), Pick(base + 14, b),            \
   Pick(base + 15, b)}
alignas(16) constexpr uint8_t kLowA[16] = NOISE_PICKS(0, false);
alignas(16) constexpr uint8_t kLowB[16] = NOISE_PICKS(0, true);
// Bytes 16-23; the upper eight lanes (bytes 24-31) are never stored.
constexpr uint8_t PickHigh(int j, bool from_b) { return j < 8 ? Pick(16 + j, from_b) : kZeroLane; }
#define NOISE_PICKS_HIGH(b)                                                                                       \
  {PickHigh(0, b), PickHigh(1, b), PickHigh(2, b),  PickHigh(3, b),  PickHigh(4, b),  PickHigh(5, b),             \
   PickHigh(6, b), PickHigh(7, b), PickHigh(8, b),  PickHigh(9, b),  PickHigh(10, b), PickHigh(11, b),            \
   PickHigh(12, b), PickHigh(13, b), PickHigh(14, b), PickHigh(15, b)}
alignas(16) constexpr uint8_t kHighA[16] = NOISE_PICKS_HIGH(false);
alignas(16) constexpr uint8_t kHighB[16] = NOISE_PICKS_HIGH(true);
#undef NOISE_PICKS
#undef NOISE_PICKS_HIGH

__attribute__((target("avx2"))) inline __m256i Widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Bytes of 32-bit lanes, lanes 0-7 in the low eight bytes.
__attribute__((target("avx2"))) inline __m128i Words(__m256i v) {
  return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

}  // namespace

bool NoiseFilterAvx2On() {
  constexpr uint32_t kNeeds = GSI_FEATURE_SSSE3 | GSI_FEATURE_AVX2;
  return (GSI_feature_mask() & kNeeds) == kNeeds;
}

__attribute__((target("avx2"))) void NoiseFilterSmoothLanes(const NoiseBlockLanes* l, const int32_t* rows,
                                                            const int32_t* cols, const uint16_t* thresholds,
                                                            uint16_t x, uint8_t* out, uint16_t bpp) {
  const int32_t width = l->nbl_Width;
  const __m256i at = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols))),
      _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  // The neighbours by plain byte loads packed eight to a register: here no slower than
  // three gathers, and no read past a sample.
  alignas(32) int32_t idx[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(idx), at);
  uint64_t py = 0, pcr = 0, pcb = 0;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const auto* p = reinterpret_cast<const uint8_t*>(l->nbl_Base + static_cast<uintptr_t>(idx[k]));
    py |= static_cast<uint64_t>(p[0]) << (8 * k);
    pcr |= static_cast<uint64_t>(p[width]) << (8 * k);
    pcb |= static_cast<uint64_t>(p[2 * width]) << (8 * k);
  }
  const __m256i ny = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(py)));
  const __m256i ncr = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(pcr)));
  const __m256i ncb = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(pcb)));
  const uint8_t* centre = l->nbl_Centre + x;
  const __m256i y = Widen(centre), cr = Widen(centre + width), cb = Widen(centre + 2 * width);
  const __m256i far = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_abs_epi32(_mm256_sub_epi32(y, ny)), _mm256_set1_epi32(thresholds[0])),
                      _mm256_cmpgt_epi32(_mm256_abs_epi32(_mm256_sub_epi32(cr, ncr)), _mm256_set1_epi32(thresholds[1]))),
      _mm256_cmpgt_epi32(_mm256_abs_epi32(_mm256_sub_epi32(cb, ncb)), _mm256_set1_epi32(thresholds[2])));
  // One step toward the neighbour's luminance: the masks are -1 where true.
  const __m256i toward = _mm256_sub_epi32(_mm256_cmpgt_epi32(y, ny), _mm256_cmpgt_epi32(ny, y));
  const __m256i out_y = _mm256_add_epi32(y, _mm256_andnot_si256(far, toward));
  const __m256i out_cr = _mm256_blendv_epi8(ncr, cr, far);
  const __m256i out_cb = _mm256_blendv_epi8(ncb, cb, far);
  const __m128i a = _mm_packus_epi16(Words(out_y), Words(out_cr));
  const __m128i b = _mm_packus_epi16(Words(out_cb), _mm_setzero_si128());
  if (bpp == 3) {
    const auto mask = [](const uint8_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(_mm_shuffle_epi8(a, mask(kLowA)), _mm_shuffle_epi8(b, mask(kLowB))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16),
                     _mm_or_si128(_mm_shuffle_epi8(a, mask(kHighA)), _mm_shuffle_epi8(b, mask(kHighB))));
    return;
  }
  // Wider pixels keep their other bytes.
  alignas(16) uint8_t lanes[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), a);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 16), b);
  for (int k = 0; k < 8; ++k, out += bpp) {
    out[0] = lanes[k];
    out[1] = lanes[8 + k];
    out[2] = lanes[16 + k];
  }
}
