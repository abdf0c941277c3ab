// Vector rows of the converter kernels and the processor feature mask that
// chooses them. Every row gives exactly the bytes of its scalar pipeline.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "ostra/convert/pixconv-priv.h"
#include "ostra/pell/pell-core/gos/gsi.h"

namespace pixconv {
namespace {

constexpr uint32_t kFeaturesUnset = 0xFFFFFFFFu;
constexpr uint32_t kPixelsPerBlock = 16;  // 16 pixels of 3 bytes: three vectors
constexpr int kVec = 16;
constexpr uint8_t kZeroLane = 0x80;  // pshufb: this lane becomes 0

std::atomic<uint32_t> g_features{kFeaturesUnset};

// The engine's processor survey (GSI) says what the machine has.
uint32_t detect_features() {
  GSI_init();
  const uint32_t g = GSI_feature_mask();
  uint32_t m = 0;
  if (g & GSI_FEATURE_SSE2) m |= ARR_CPU_SSE2;
  if (g & GSI_FEATURE_SSE41) m |= ARR_CPU_SSE41;
  if (g & GSI_FEATURE_SSE42) m |= ARR_CPU_SSE42;
  if (g & GSI_FEATURE_AVX2) m |= ARR_CPU_AVX2;
  return m;
}

using Mask = std::array<uint8_t, kVec>;

// Shuffle that puts into lane j of output block `out` the source byte
// `source(16 * out + j)` when it lies in source block `in`.
template <class Source>
constexpr Mask block_mask(int out, int in, Source source) {
  Mask m{};
  for (int j = 0; j < kVec; ++j) {
    const int s = source(kVec * out + j) - kVec * in;
    m[j] = (s >= 0 && s < kVec) ? static_cast<uint8_t>(s) : kZeroLane;
  }
  return m;
}

constexpr int expand3_source(int i) { return i / 3; }

// Masks [channel][in block] gathering one channel of 16 three-byte pixels.
constexpr std::array<std::array<Mask, 3>, 3> make_gather_masks() {
  std::array<std::array<Mask, 3>, 3> t{};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) {
      Mask m{};
      for (int j = 0; j < kVec; ++j) {
        const int s = 3 * j + c - kVec * i;
        m[j] = (s >= 0 && s < kVec) ? static_cast<uint8_t>(s) : kZeroLane;
      }
      t[c][i] = m;
    }
  return t;
}
constexpr auto kGather = make_gather_masks();

constexpr std::array<Mask, 3> make_expand3_masks() {
  std::array<Mask, 3> t{};
  for (int o = 0; o < 3; ++o) t[o] = block_mask(o, 0, expand3_source);
  return t;
}
constexpr auto kExpand3 = make_expand3_masks();

__attribute__((target("sse4.1"))) inline __m128i load_mask(const Mask& m) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data()));
}

__attribute__((target("sse4.1"))) inline __m128i gather3(__m128i a0, __m128i a1, __m128i a2,
                                                         const std::array<Mask, 3>& m) {
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a0, load_mask(m[0])), _mm_shuffle_epi8(a1, load_mask(m[1]))),
      _mm_shuffle_epi8(a2, load_mask(m[2])));
}

// Four gray values from four samples of each channel, in the scalar order:
// products in single, widened to double, ((p0 + 0.5) + p1) + p2, truncated.
__attribute__((target("sse4.1"))) inline __m128i gray4(__m128i first, __m128i second, __m128i third,
                                                       __m128 w0, __m128 w1, __m128 w2) {
  const __m128 p0 = _mm_mul_ps(_mm_cvtepi32_ps(first), w0);
  const __m128 p1 = _mm_mul_ps(_mm_cvtepi32_ps(second), w1);
  const __m128 p2 = _mm_mul_ps(_mm_cvtepi32_ps(third), w2);
  const __m128d half = _mm_set1_pd(0.5);
  const auto sum2 = [&](__m128 a, __m128 b, __m128 c) {
    return _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_cvtps_pd(a), half), _mm_cvtps_pd(b)),
                      _mm_cvtps_pd(c));
  };
  const __m128d lo = sum2(p0, p1, p2);
  const __m128d hi = sum2(_mm_movehl_ps(p0, p0), _mm_movehl_ps(p1, p1), _mm_movehl_ps(p2, p2));
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}

}  // namespace

bool cpu_has(uint32_t feature) { return (ARR_pixconv_cpu_features() & feature) == feature; }

// Four pixels a vector: each 16-byte load at 12-byte steps holds four whole
// pixels; the four bytes stored past them are rewritten by the next store, so
// the loop stops while a whole vector still fits in the row.
__attribute__((target("sse4.1"))) void row_swap3_sse41(const uint8_t* src, uint8_t* dst,
                                                       uint32_t width) {
  constexpr uint32_t kStep = 4;              // pixels a vector
  constexpr uint32_t kFit = (kVec + 2) / 3;  // pixels a 16-byte access touches
  const __m128i m = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  uint32_t x = 0;
  for (; x + 3 * kStep + kFit <= width; x += 4 * kStep) {
    const uint8_t* s = src + 3 * static_cast<size_t>(x);
    uint8_t* d = dst + 3 * static_cast<size_t>(x);
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24));
    const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 36));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(a0, m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12), _mm_shuffle_epi8(a1, m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm_shuffle_epi8(a2, m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 36), _mm_shuffle_epi8(a3, m));
  }
  for (; x + kFit <= width; x += kStep) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * static_cast<size_t>(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * static_cast<size_t>(x)),
                     _mm_shuffle_epi8(a, m));
  }
  for (; x < width; ++x) {
    const uint8_t* s = src + 3 * static_cast<size_t>(x);
    uint8_t* d = dst + 3 * static_cast<size_t>(x);
    const uint8_t c0 = s[0], c1 = s[1], c2 = s[2];
    d[0] = c2;
    d[1] = c1;
    d[2] = c0;
  }
}

namespace {

// Byte masks of the three-byte swap at a 32-byte store starting `phase` bytes into a
// pixel: the lanes that take the byte two ahead (a pixel's first) and two behind (its third).
constexpr std::array<uint8_t, 32> swap3_lanes(int phase, int which) {
  std::array<uint8_t, 32> m{};
  for (int i = 0; i < 32; ++i) m[i] = (phase + i) % 3 == which ? 0xFF : 0;
  return m;
}
constexpr std::array<std::array<std::array<uint8_t, 32>, 2>, 3> make_swap3_masks() {
  std::array<std::array<std::array<uint8_t, 32>, 2>, 3> t{};
  for (int p = 0; p < 3; ++p) {
    t[p][0] = swap3_lanes(p, 0);
    t[p][1] = swap3_lanes(p, 2);
  }
  return t;
}
constexpr auto kSwap3 = make_swap3_masks();

__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// One 32-byte store of the swap: every output byte is the source byte at its own place,
// two ahead or two behind, so three overlapping loads and two blends give it.
__attribute__((target("avx2"))) inline __m256i swap3_32(const uint8_t* s, __m256i ahead, __m256i behind) {
  return _mm256_blendv_epi8(_mm256_blendv_epi8(load32(s), load32(s + 2), ahead), load32(s - 2), behind);
}

// The swap masks of a store starting at byte b of the row.
__attribute__((target("avx2"))) inline __m256i masks(size_t b, int which) {
  return load32(kSwap3[b % 3][which].data());
}

// pshufb masks of a 32-byte store starting `phase` bytes into a pixel, from the 32 source
// bytes two before it (L) and from the 32 bytes 16 further on ([L's high lane, the next
// L's low lane]): output byte j of a lane takes the source byte j + 2, j or j - 2 of the
// store's place, which is byte j + 4, j + 2 or j of L's lane, or of the lane after it.
constexpr std::array<std::array<std::array<uint8_t, 32>, 2>, 3> make_swap3_roll_masks() {
  std::array<std::array<std::array<uint8_t, 32>, 2>, 3> t{};
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 32; ++i) {
      const int at = (p + i) % 3;
      const int k = i % kVec + (at == 0 ? 4 : at == 1 ? 2 : 0);
      t[p][0][i] = k < kVec ? static_cast<uint8_t>(k) : kZeroLane;
      t[p][1][i] = k < kVec ? kZeroLane : static_cast<uint8_t>(k - kVec);
    }
  return t;
}
constexpr auto kSwap3Roll = make_swap3_roll_masks();

__attribute__((target("avx2"))) inline __m256i roll_mask(size_t b, int which) {
  return load32(kSwap3Roll[b % 3][which].data());
}

// The swap of the 32 bytes two past the start of l, given the 32 bytes after l.
__attribute__((target("avx2"))) inline __m256i swap3_rolled(__m256i l, __m256i next, __m256i own,
                                                            __m256i after) {
  return _mm256_or_si256(_mm256_shuffle_epi8(l, own),
                         _mm256_shuffle_epi8(_mm256_permute2x128_si256(l, next, 0x21), after));
}

}  // namespace

// The first pixel by the scalar swap (the loads reach two bytes behind), one store from
// byte 3, then 96 bytes a step from the first 32-byte aligned place of the destination
// past it (stores that split no cache line): one load, one lane permute and two in-lane
// shuffles a store, each with the masks of its place in a pixel; the last pixels by the
// SSE4.1 row. Overlapping stores write the same bytes again.
__attribute__((target("avx2"))) void row_swap3_avx2(const uint8_t* src, uint8_t* dst,
                                                    uint32_t width) {
  constexpr size_t kStepBytes = 96;
  constexpr size_t kReach = 96 + 30 + 2;  // the last load of a step ends here
  const size_t bytes = 3 * static_cast<size_t>(width);
  if (bytes < 3 + 32 + kReach) {
    row_swap3_sse41(src, dst, width);
    return;
  }
  row_swap3_sse41(src, dst, 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3), swap3_32(src + 3, masks(3, 0), masks(3, 1)));
  size_t b = 3 + 32 - (reinterpret_cast<uintptr_t>(dst + 3) & 31);
  const __m256i o0 = roll_mask(b, 0), f0 = roll_mask(b, 1);
  const __m256i o1 = roll_mask(b + 32, 0), f1 = roll_mask(b + 32, 1);
  const __m256i o2 = roll_mask(b + 64, 0), f2 = roll_mask(b + 64, 1);
  __m256i l = load32(src + b - 2);
  for (; b + kReach <= bytes; b += kStepBytes) {
    const __m256i l1 = load32(src + b + 30), l2 = load32(src + b + 62), l3 = load32(src + b + 94);
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + b), swap3_rolled(l, l1, o0, f0));
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + b + 32), swap3_rolled(l1, l2, o1, f1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + b + 64), swap3_rolled(l2, l3, o2, f2));
    l = l3;
  }
  const size_t done = b / 3;
  row_swap3_sse41(src + 3 * done, dst + 3 * done, width - static_cast<uint32_t>(done));
}

__attribute__((target("sse4.1"))) void row_gray3_sse41(const uint8_t* src, uint8_t* dst,
                                                       uint32_t width, const float* weights,
                                                       bool reversed) {
  const __m128 w0 = _mm_set1_ps(weights[0]);
  const __m128 w1 = _mm_set1_ps(weights[1]);
  const __m128 w2 = _mm_set1_ps(weights[2]);
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  const int first = reversed ? 2 : 0;
  const int third = reversed ? 0 : 2;
  uint32_t x = 0;
  for (; x + kPixelsPerBlock <= width; x += kPixelsPerBlock) {
    const uint8_t* s = src + 3 * static_cast<size_t>(x);
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + kVec));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * kVec));
    const __m128i cf = gather3(a0, a1, a2, kGather[first]);
    const __m128i cs = gather3(a0, a1, a2, kGather[1]);
    const __m128i ct = gather3(a0, a1, a2, kGather[third]);
    __m128i g[4];
    g[0] = gray4(_mm_cvtepu8_epi32(cf), _mm_cvtepu8_epi32(cs), _mm_cvtepu8_epi32(ct), w0, w1, w2);
    g[1] = gray4(_mm_cvtepu8_epi32(_mm_srli_si128(cf, 4)), _mm_cvtepu8_epi32(_mm_srli_si128(cs, 4)),
                 _mm_cvtepu8_epi32(_mm_srli_si128(ct, 4)), w0, w1, w2);
    g[2] = gray4(_mm_cvtepu8_epi32(_mm_srli_si128(cf, 8)), _mm_cvtepu8_epi32(_mm_srli_si128(cs, 8)),
                 _mm_cvtepu8_epi32(_mm_srli_si128(ct, 8)), w0, w1, w2);
    g[3] =
        gray4(_mm_cvtepu8_epi32(_mm_srli_si128(cf, 12)), _mm_cvtepu8_epi32(_mm_srli_si128(cs, 12)),
              _mm_cvtepu8_epi32(_mm_srli_si128(ct, 12)), w0, w1, w2);
    // Stored by the low byte, as the scalar store does; masking keeps the packs exact.
    for (__m128i& v : g) v = _mm_and_si128(v, low_byte);
    const __m128i lo = _mm_packus_epi32(g[0], g[1]);
    const __m128i hi = _mm_packus_epi32(g[2], g[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo, hi));
  }
  for (; x < width; ++x) {
    const uint8_t* s = src + 3 * static_cast<size_t>(x);
    dst[x] = static_cast<uint8_t>(gray_from_weights(s[first], s[1], s[third], weights));
  }
}

namespace {

// Eight three-byte pixels, four a lane (each lane's last 4 bytes belong to the next
// pixels): bytes 0-15 and 12-27.
__attribute__((target("avx2"))) inline __m256i load_eight_pixels3(const uint8_t* s) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)), 1);
}

// pshufb masks taking channel c of four three-byte pixels into four 32-bit lanes.
constexpr std::array<Mask, 3> make_channel32_masks() {
  std::array<Mask, 3> t{};
  for (int c = 0; c < 3; ++c)
    for (int j = 0; j < kVec; ++j) t[c][j] = j % 4 == 0 ? static_cast<uint8_t>(3 * (j / 4) + c) : kZeroLane;
  return t;
}
constexpr auto kChannel32 = make_channel32_masks();

// pshufb masks putting the samples of four three-byte pixels into four 32-bit lanes, first,
// second, third and a zero byte; [1] with the first and third swapped.
constexpr std::array<Mask, 2> make_pixel32_masks() {
  std::array<Mask, 2> t{};
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < kVec; ++j) {
      const int c = r == 0 ? j % 4 : 2 - j % 4;
      t[r][j] = j % 4 == 3 ? kZeroLane : static_cast<uint8_t>(3 * (j / 4) + c);
    }
  return t;
}
constexpr auto kPixel32 = make_pixel32_masks();

// Whether the fixed-point form below can stand for the scalar one: weights in [0, 1]
// whose sum keeps every gray value below 256 (so the low byte is the value), each 0 or at
// least 2^-20, so that every product is a multiple of 2^-43 and the scalar double sum of
// values below 2^9 is the exact sum.
bool gray_fixed_fits(const float* w) {
  constexpr float kSmallest = 1.0f / (1 << 20);
  for (int i = 0; i < 3; ++i)
    if (!(w[i] == 0.0f || (w[i] >= kSmallest && w[i] <= 1.0f))) return false;
  return 255.0 * (static_cast<double>(w[0]) + w[1] + w[2]) + 0.5 < 255.75;
}

// Eight pixels' scaled sums: the three truncated products plus the half.
__attribute__((target("avx2"))) inline __m256i gray_sums8(const uint8_t* s, __m256i m0, __m256i m1,
                                                          __m256i m2, __m256 w0, __m256 w1, __m256 w2,
                                                          __m256i half) {
  const __m256i a = load_eight_pixels3(s);
  const __m256i h0 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(a, m0)), w0));
  const __m256i h1 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(a, m1)), w1));
  const __m256i h2 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(a, m2)), w2));
  return _mm256_add_epi32(_mm256_add_epi32(h0, h1), _mm256_add_epi32(h2, half));
}

}  // namespace

// Gray in 2^-23 fixed point: each product is the scalar's own single-precision one (the
// weight scaled by 2^23 gives the same rounding), truncated to an integer; the sum of the
// three plus 2^22 differs from the exact scaled sum by less than 3 (the dropped fractions
// of products below one), so its top bits are the gray value unless its low 23 bits lie
// within 2 of the next whole; a step holding such a pixel (one in 16,000 under the page
// weights) takes the scalar formula. Thirty-two pixels a step, one 32-byte store.
__attribute__((target("avx2"))) void row_gray3_avx2(const uint8_t* src, uint8_t* dst,
                                                    uint32_t width, const float* weights,
                                                    bool reversed) {
  if (!gray_fixed_fits(weights)) {
    row_gray3_sse41(src, dst, width, weights, reversed);
    return;
  }
  // The integer row's constants, found once a thread for the weights it last saw.
  struct Cached {
    float w[3];
    bool fits;
    GrayIntWeights k;
  };
  thread_local Cached cached{{-1.0f, -1.0f, -1.0f}, false, {}};
  if (std::memcmp(cached.w, weights, sizeof cached.w) != 0) {
    std::memcpy(cached.w, weights, sizeof cached.w);
    cached.fits = gray_int_weights(weights, &cached.k);
  }
  if (cached.fits) {
    row_gray3_int_avx2(src, dst, width, cached.k, reversed);
    return;
  }
  constexpr uint32_t kStep = 32;     // pixels a step: four groups of eight
  constexpr uint32_t kFit = 24 + 10;  // the last group's two 16-byte loads end in pixel 33
  constexpr float kScale = 1 << 23;
  const int first = reversed ? 2 : 0;
  const int third = reversed ? 0 : 2;
  const __m256i m0 = _mm256_broadcastsi128_si256(load_mask(kChannel32[first]));
  const __m256i m1 = _mm256_broadcastsi128_si256(load_mask(kChannel32[1]));
  const __m256i m2 = _mm256_broadcastsi128_si256(load_mask(kChannel32[third]));
  const __m256 w0 = _mm256_set1_ps(weights[0] * kScale);
  const __m256 w1 = _mm256_set1_ps(weights[1] * kScale);
  const __m256 w2 = _mm256_set1_ps(weights[2] * kScale);
  const __m256i half = _mm256_set1_epi32(1 << 22);
  const __m256i low_bits = _mm256_set1_epi32((1 << 23) - 1);
  const __m256i edge = _mm256_set1_epi32((1 << 23) - 3);
  const __m256i lane_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t x = 0;
  for (; x + kFit <= width; x += kStep) {
    const uint8_t* s = src + 3 * static_cast<size_t>(x);
    const __m256i t0 = gray_sums8(s, m0, m1, m2, w0, w1, w2, half);
    const __m256i t1 = gray_sums8(s + 24, m0, m1, m2, w0, w1, w2, half);
    const __m256i t2 = gray_sums8(s + 48, m0, m1, m2, w0, w1, w2, half);
    const __m256i t3 = gray_sums8(s + 72, m0, m1, m2, w0, w1, w2, half);
    const __m256i low = _mm256_max_epu32(
        _mm256_max_epu32(_mm256_and_si256(t0, low_bits), _mm256_and_si256(t1, low_bits)),
        _mm256_max_epu32(_mm256_and_si256(t2, low_bits), _mm256_and_si256(t3, low_bits)));
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packus_epi32(_mm256_srli_epi32(t0, 23), _mm256_srli_epi32(t1, 23)),
                            _mm256_packus_epi32(_mm256_srli_epi32(t2, 23), _mm256_srli_epi32(t3, 23)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_permutevar8x32_epi32(bytes, lane_order));
    if (!_mm256_testz_si256(_mm256_cmpgt_epi32(low, edge), _mm256_cmpgt_epi32(low, edge))) {
      // Rare: some pixel of the step lies next to a whole; the scalar formula decides.
      for (uint32_t j = 0; j < kStep; ++j) {
        const uint8_t* q = s + 3 * j;
        dst[x + j] = static_cast<uint8_t>(gray_from_weights(q[first], q[1], q[third], weights));
      }
    }
  }
  row_gray3_sse41(src + 3 * static_cast<size_t>(x), dst + x, width - x, weights, reversed);
}

namespace {

// Eight pixels' integer sums c0 x + c1 y + c2 z, one a 32-bit lane: four pixels from s in the
// low lane, four from s + 48 (sixteen pixels on) in the high one, so that the packs of four
// groups leave the 32 values in pixel order.
__attribute__((target("avx2"))) inline __m256i int_sums8(const uint8_t* s, __m256i gather, __m256i c,
                                                         __m256i ones) {
  const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), 1);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, gather), c), ones);
}

}  // namespace

bool gray_int_weights(const float* w, GrayIntWeights* out) {
  if (!gray_fixed_fits(w)) return false;
  constexpr int kFracBits = kGrayExactBits;
  constexpr int64_t kOne = int64_t{1} << kFracBits;
  for (uint32_t d = 2; d <= kGrayIntMaxDenominator; d += 2) {
    uint32_t c[3];
    double slack = 0;
    for (int i = 0; i < 3; ++i) {
      c[i] = static_cast<uint32_t>(std::lround(static_cast<double>(w[i]) * d));
      slack += std::fabs(static_cast<double>(w[i]) - static_cast<double>(c[i]) / d);
    }
    // The byte multiply-add takes weights to 127 and pair sums to 2^15; the sums stay in 16 bits.
    if (c[0] > 127 || c[1] > 127 || c[2] > 127 || c[0] + c[1] > 128) continue;
    const uint32_t n_max = 255 * (c[0] + c[1] + c[2]) + d / 2;
    if (n_max > 0xFFFF) continue;
    if (255 * slack >= 2.0 / d) continue;  // far off c/d: the exact bound below fails anyway
    // d * 2^43 * (p_i(v) - c_i v / d) over every v: the sum must stay within (-2^43, 2^43),
    // so that the gray value is floor(n / d) unless d divides n.
    int64_t lo = 0, hi = 0;
    for (int i = 0; i < 3; ++i) {
      int64_t mn = 0, mx = 0;
      for (uint32_t v = 0; v < 256; ++v) {
        const float p = static_cast<float>(v) * w[i];
        const int64_t z = static_cast<int64_t>(d) * static_cast<int64_t>(std::ldexp(static_cast<double>(p), kFracBits)) -
                          static_cast<int64_t>(c[i]) * v * kOne;
        mn = std::min(mn, z);
        mx = std::max(mx, z);
      }
      lo += mn;
      hi += mx;
    }
    if (lo < -kOne || hi >= kOne) continue;
    // floor(n / d) as (n * magic) >> (16 + shift): magic >= 2^(16+shift) / d, so the
    // quotient can only come out too large, first at n = d - 1 modulo d or at n_max.
    for (uint32_t shift = 0; shift < 16; ++shift) {
      const uint64_t magic = ((uint64_t{1} << (16 + shift)) + d - 1) / d;
      if (magic > 0xFFFF) break;
      const auto exact = [&](uint32_t n) { return ((n * magic) >> (16 + shift)) == n / d; };
      bool ok = exact(n_max);
      for (uint32_t n = d - 1; ok && n <= n_max; n += d) ok = exact(n);
      if (!ok) continue;
      for (int i = 0; i < 3; ++i) {
        out->w[i] = w[i];
        out->c[i] = static_cast<uint8_t>(c[i]);
        for (uint32_t v = 0; v < 256; ++v)
          out->exact[i][v] = static_cast<int64_t>(std::ldexp(static_cast<double>(static_cast<float>(v) * w[i]), kFracBits));
      }
      out->d = static_cast<uint16_t>(d);
      out->magic = static_cast<uint16_t>(magic);
      out->shift = static_cast<uint8_t>(shift);
      return true;
    }
  }
  return false;
}

// Gray as floor(n / d) with n = c0 x + c1 y + c2 z + d / 2 in 16-bit integers, 32 pixels a
// step: the weights' distance from c/d moves the sum by less than 1/d, so only a pixel whose
// n is a multiple of d can lie on either side of a whole (one in a hundred under the page
// weights). Eight pixels a group (pixels 4g to 4g + 3 and 4g + 16 to 4g + 19): a shuffle
// puts each pixel's three samples in a 32-bit lane, a byte multiply-add and a word one sum
// them; the lane-wise packs then leave the step's bytes in pixel order, no lane permute. The
// steps holding such pixels are listed without a branch and mended after the run of steps
// from the exact products.
__attribute__((target("avx2"))) void row_gray3_int_avx2(const uint8_t* src, uint8_t* dst, uint32_t width,
                                                        const GrayIntWeights& k, bool reversed) {
  constexpr uint32_t kStep = 32;
  constexpr uint32_t kFit = 24 + 10;  // the last group's two 16-byte loads end in pixel 33
  constexpr uint32_t kRun = 64;       // steps listed before they are mended
  const int first = reversed ? 2 : 0;
  const int third = reversed ? 0 : 2;
  const __m256i gather = _mm256_broadcastsi128_si256(load_mask(kPixel32[reversed ? 1 : 0]));
  const __m256i c = _mm256_set1_epi32(static_cast<int>(k.c[0] | k.c[1] << 8 | k.c[2] << 16));
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i half = _mm256_set1_epi16(static_cast<short>(k.d / 2));
  const __m256i magic = _mm256_set1_epi16(static_cast<short>(k.magic));
  const __m256i d = _mm256_set1_epi16(static_cast<short>(k.d));
  const __m128i shift = _mm_cvtsi32_si128(k.shift);
  uint32_t at[kRun], on[kRun];
  uint32_t x = 0;
  while (x + kFit <= width) {
    uint32_t n = 0;
    for (uint32_t r = 0; r < kRun && x + kFit <= width; ++r, x += kStep) {
      const uint8_t* s = src + 3 * static_cast<size_t>(x);
      const __m256i n01 = _mm256_add_epi16(
          _mm256_packus_epi32(int_sums8(s, gather, c, ones), int_sums8(s + 12, gather, c, ones)), half);
      const __m256i n23 = _mm256_add_epi16(
          _mm256_packus_epi32(int_sums8(s + 24, gather, c, ones), int_sums8(s + 36, gather, c, ones)), half);
      const __m256i q01 = _mm256_srl_epi16(_mm256_mulhi_epu16(n01, magic), shift);
      const __m256i q23 = _mm256_srl_epi16(_mm256_mulhi_epu16(n23, magic), shift);
      const __m256i on01 = _mm256_cmpeq_epi16(_mm256_mullo_epi16(q01, d), n01);
      const __m256i on23 = _mm256_cmpeq_epi16(_mm256_mullo_epi16(q23, d), n23);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_packus_epi16(q01, q23));
      // Byte j of the packed flags is pixel j of the step.
      at[n] = x;
      on[n] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(on01, on23)));
      n += on[n] != 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t m = on[i]; m != 0; m &= m - 1) {
        const uint32_t j = static_cast<uint32_t>(__builtin_ctz(m));
        const uint32_t px = at[i] + j;
        const uint8_t* q = src + 3 * static_cast<size_t>(px);
        dst[px] = static_cast<uint8_t>((k.exact[0][q[first]] + k.exact[1][q[1]] + k.exact[2][q[third]] +
                                        (int64_t{1} << (kGrayExactBits - 1))) >>
                                       kGrayExactBits);
      }
    }
  }
  const float w[3] = {k.w[0], k.w[1], k.w[2]};
  row_gray3_sse41(src + 3 * static_cast<size_t>(x), dst + x, width - x, w, reversed);
}

// Three-byte pixels to four-byte ones with alpha at its maximum, in the same channel
// order or with the first and third swapped: four pixels a 16-byte load (which touches
// 16 source bytes, so the loop stops while six pixels remain), eight with AVX2.
__attribute__((target("sse4.1"))) void row_add_alpha3_sse41(const uint8_t* src, uint8_t* dst,
                                                            uint32_t width, bool swap) {
  constexpr uint32_t kStep = 4;
  constexpr uint32_t kFit = 6;
  const __m128i m = swap ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                         : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t x = 0;
  for (; x + kFit <= width; x += kStep) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * static_cast<size_t>(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * static_cast<size_t>(x)),
                     _mm_or_si128(_mm_shuffle_epi8(a, m), alpha));
  }
  for (; x < width; ++x) {
    const uint8_t* s = src + 3 * static_cast<size_t>(x);
    uint8_t* d = dst + 4 * static_cast<size_t>(x);
    const uint8_t c0 = s[0], c1 = s[1], c2 = s[2];
    d[0] = swap ? c2 : c0;
    d[1] = c1;
    d[2] = swap ? c0 : c2;
    d[3] = 0xFF;
  }
}

__attribute__((target("avx2"))) void row_add_alpha3_avx2(const uint8_t* src, uint8_t* dst,
                                                         uint32_t width, bool swap) {
  constexpr uint32_t kStep = 8;
  constexpr uint32_t kFit = 10;  // the second 16-byte load ends in pixel 9
  const __m128i m128 = swap ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                            : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i m = _mm256_broadcastsi128_si256(m128);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t x = 0;
  for (; x + kFit <= width; x += kStep) {
    const uint8_t* s = src + 3 * static_cast<size_t>(x);
    const __m256i a = load_eight_pixels3(s);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * static_cast<size_t>(x)),
                        _mm256_or_si256(_mm256_shuffle_epi8(a, m), alpha));
  }
  row_add_alpha3_sse41(src + 3 * static_cast<size_t>(x), dst + 4 * static_cast<size_t>(x), width - x, swap);
}

// 1-bit gray (most significant bit first, 1 white) to three 8-bit channels: two source
// bytes give sixteen gray values (0 or 0xFF) by a bit test, then three expanding shuffles.
__attribute__((target("sse4.1"))) void row_expand1_to3_sse41(const uint8_t* src, uint8_t* dst,
                                                             uint32_t width) {
  const __m128i bit = _mm_setr_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  uint32_t x = 0;
  for (; x + kPixelsPerBlock <= width; x += kPixelsPerBlock) {
    uint16_t pair;
    std::memcpy(&pair, src + x / 8, sizeof pair);
    const __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(pair), spread);
    const __m128i g = _mm_cmpeq_epi8(_mm_and_si128(v, bit), bit);
    uint8_t* d = dst + 3 * static_cast<size_t>(x);
    for (int k = 0; k < 3; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k * kVec), _mm_shuffle_epi8(g, load_mask(kExpand3[k])));
  }
  for (; x < width; ++x) {
    const uint8_t g = ((src[x / 8] >> (7 - x % 8)) & 1) != 0 ? 0xFF : 0;
    uint8_t* d = dst + 3 * static_cast<size_t>(x);
    d[0] = d[1] = d[2] = g;
  }
}

namespace {

// Thirty-two gray values (values 0-15 in the low lane) to 96 bytes in three 32-byte
// stores: each lane's shuffle takes the 16 values of its half.
__attribute__((target("avx2"))) inline void expand3_store96(__m256i g, uint8_t* dst) {
  const __m256i m01 = _mm256_setr_m128i(load_mask(kExpand3[0]), load_mask(kExpand3[1]));
  const __m256i m20 = _mm256_setr_m128i(load_mask(kExpand3[2]), load_mask(kExpand3[0]));
  const __m256i m12 = _mm256_setr_m128i(load_mask(kExpand3[1]), load_mask(kExpand3[2]));
  __m256i* d = reinterpret_cast<__m256i*>(dst);
  _mm256_storeu_si256(d, _mm256_shuffle_epi8(_mm256_permute2x128_si256(g, g, 0x00), m01));
  _mm256_storeu_si256(d + 1, _mm256_shuffle_epi8(g, m20));
  _mm256_storeu_si256(d + 2, _mm256_shuffle_epi8(_mm256_permute2x128_si256(g, g, 0x11), m12));
}

}  // namespace

__attribute__((target("avx2"))) void row_expand3_avx2(const uint8_t* src, uint8_t* dst,
                                                      uint32_t width) {
  constexpr uint32_t kStep = 2 * kPixelsPerBlock;
  uint32_t x = 0;
  for (; x + kStep <= width; x += kStep)
    expand3_store96(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x)), dst + 3 * static_cast<size_t>(x));
  row_expand3_sse41(src + x, dst + 3 * static_cast<size_t>(x), width - x);
}

// 1-bit gray to three channels, 32 pixels (four source bytes) a step: a bit test gives the
// 32 values, expanded as the 8-bit rows do; the rest by the SSE4.1 row.
__attribute__((target("avx2"))) void row_expand1_to3_avx2(const uint8_t* src, uint8_t* dst,
                                                          uint32_t width) {
  constexpr uint32_t kStep = 2 * kPixelsPerBlock;
  const __m256i bit = _mm256_setr_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1,  //
                                       -128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  uint32_t x = 0;
  for (; x + kStep <= width; x += kStep) {
    int32_t quad;
    std::memcpy(&quad, src + x / 8, sizeof quad);
    const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(quad), spread);
    expand3_store96(_mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit), dst + 3 * static_cast<size_t>(x));
  }
  row_expand1_to3_sse41(src + x / 8, dst + 3 * static_cast<size_t>(x), width - x);
}

__attribute__((target("sse4.1"))) void row_expand3_sse41(const uint8_t* src, uint8_t* dst,
                                                         uint32_t width) {
  uint32_t x = 0;
  for (; x + kPixelsPerBlock <= width; x += kPixelsPerBlock) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    uint8_t* d = dst + 3 * static_cast<size_t>(x);
    for (int k = 0; k < 3; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k * kVec),
                       _mm_shuffle_epi8(g, load_mask(kExpand3[k])));
  }
  for (; x < width; ++x) {
    uint8_t* d = dst + 3 * static_cast<size_t>(x);
    d[0] = d[1] = d[2] = src[x];
  }
}

__attribute__((target("sse2"))) void row_widen16_sse2(const uint8_t* src, uint8_t* dst,
                                                      uint64_t samples) {
  uint64_t i = 0;
  for (; i + kVec <= samples; i += kVec) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + kVec), _mm_unpackhi_epi8(v, v));
  }
  for (; i < samples; ++i) {
    const uint16_t w = static_cast<uint16_t>(src[i] * kWideFactor);
    std::memcpy(dst + 2 * i, &w, sizeof w);
  }
}

__attribute__((target("sse2"))) void row_narrow8_sse2(const uint8_t* src, uint8_t* dst,
                                                      uint64_t samples) {
  uint64_t i = 0;
  for (; i + kVec <= samples; i += kVec) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + kVec));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
  for (; i < samples; ++i) {
    uint16_t w;
    std::memcpy(&w, src + 2 * i, sizeof w);
    dst[i] = static_cast<uint8_t>(w >> 8);
  }
}

}  // namespace pixconv

uint32_t ARR_pixconv_cpu_features() {
  uint32_t m = pixconv::g_features.load(std::memory_order_relaxed);
  if (m == pixconv::kFeaturesUnset) {
    m = pixconv::detect_features();
    pixconv::g_features.store(m, std::memory_order_relaxed);
  }
  return m;
}

uint32_t ARR_pixconv_set_cpu_features(uint32_t mask) {
  const uint32_t previous = ARR_pixconv_cpu_features();
  pixconv::g_features.store(mask & pixconv::detect_features(), std::memory_order_relaxed);
  return previous;
}
