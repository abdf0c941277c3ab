// AVX2 interior of the chroma-smoothing filters, sixteen pixels a step. Each quantity is
// formed exactly for any int16 planes: the weighted means by pairwise multiply-adds into
// 32-bit sums (even and odd pixels apart, so every pair of columns is one unaligned load),
// the flatness in 32-bit lanes, the activity as saturated unsigned 16-bit sums of exact
// differences (a saturated sum is above the limit exactly when the true one is).
#include <immintrin.h>

#include "driver/imaging/photo_corr_smooth_priv.h"

namespace {

constexpr int kFlatLimit = 75;
constexpr int kActivityLimit = 200;

#define AVX2 __attribute__((target("avx2"), always_inline)) inline

AVX2 __m256i Load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
AVX2 __m256i Load8(const int16_t* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
AVX2 __m256i Pair(int lo, int hi) {
  return _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                                            static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
}

// Multiply-add weights of one role: columns (-2, -1), (-1, 0) with the first weight 0, (+1, +2).
struct Taps {
  __m256i w01, w2, w34;
};

// The colour plane at offset `plane` of pixels i .. i + 15, weighted over the window, >> 6
// and saturated as the scalar filter stores it.
template <int N>
AVX2 __m256i SmoothPlane(const PhotoCorrSmoothWindow& win, const Taps* taps, uint32_t plane, uint32_t i) {
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  for (int l = 0; l < N; ++l) {
    const int16_t* p = win.line[l] + plane + i;
    const __m256i a = Load16(p - 2), b = Load16(p - 1), c = Load16(p), d = Load16(p + 1), e = Load16(p + 2);
    // Lane m of a load at p + k holds columns i + 2m + k and i + 2m + k + 1.
    even = _mm256_add_epi32(even, _mm256_add_epi32(_mm256_madd_epi16(a, taps[l].w01),
                                                   _mm256_add_epi32(_mm256_madd_epi16(b, taps[l].w2),
                                                                    _mm256_madd_epi16(d, taps[l].w34))));
    odd = _mm256_add_epi32(odd, _mm256_add_epi32(_mm256_madd_epi16(b, taps[l].w01),
                                                 _mm256_add_epi32(_mm256_madd_epi16(c, taps[l].w2),
                                                                  _mm256_madd_epi16(e, taps[l].w34))));
  }
  const __m256i lo = _mm256_set1_epi32(-32768), hi = _mm256_set1_epi32(32767);
  even = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(even, 6), lo), hi);
  odd = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(odd, 6), lo), hi);
  return _mm256_or_si256(_mm256_and_si256(even, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(odd, 16));
}

// |F| <= 75 for pixels p .. p + 7, as 32-bit masks.
template <int N>
AVX2 __m256i FlatHalf(const PhotoCorrSmoothWindow& win, uint32_t p) {
  const int16_t* y = win.line[0] + p;
  const __m256i c = Load8(y), m2 = Load8(y - 2), p2 = Load8(y + 2);
  __m256i f;
  if constexpr (N == 1) {
    f = _mm256_sub_epi32(_mm256_slli_epi32(c, 1), _mm256_add_epi32(m2, p2));
  } else {
    const __m256i h = _mm256_add_epi32(_mm256_add_epi32(m2, p2), _mm256_add_epi32(Load8(y - 1), Load8(y + 1)));
    const __m256i y1 = Load8(win.line[1] + p);
    if constexpr (N == 2) {
      f = _mm256_add_epi32(_mm256_slli_epi32(c, 2), _mm256_slli_epi32(_mm256_abs_epi32(_mm256_sub_epi32(y1, c)), 1));
    } else if constexpr (N == 3) {
      const __m256i seven = _mm256_sub_epi32(_mm256_slli_epi32(c, 3), c);
      f = _mm256_sub_epi32(seven, _mm256_add_epi32(y1, _mm256_slli_epi32(Load8(win.line[2] + p), 1)));
    } else if constexpr (N == 4) {
      const __m256i v = _mm256_add_epi32(_mm256_add_epi32(y1, Load8(win.line[2] + p)),
                                         _mm256_slli_epi32(Load8(win.line[3] + p), 1));
      f = _mm256_sub_epi32(_mm256_slli_epi32(c, 3), v);
    } else {
      const __m256i v = _mm256_add_epi32(_mm256_add_epi32(y1, Load8(win.line[2] + p)),
                                         _mm256_add_epi32(Load8(win.line[3] + p), Load8(win.line[4] + p)));
      f = _mm256_sub_epi32(_mm256_slli_epi32(c, 3), v);
    }
    f = _mm256_sub_epi32(f, h);
  }
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(kFlatLimit + 1), _mm256_abs_epi32(f));
}

// |a - b| exactly, as unsigned 16-bit lanes of inputs already biased by 0x8000.
AVX2 __m256i AbsDiff(__m256i a, __m256i b) { return _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a)); }
AVX2 __m256i Biased(const int16_t* p) { return _mm256_xor_si256(Load16(p), _mm256_set1_epi16(-32768)); }

// Activity of one colour plane at pixels i .. i + 15, saturated.
template <int N>
AVX2 __m256i ActivityPlane(const PhotoCorrSmoothWindow& win, uint32_t plane, uint32_t i) {
  const int16_t* c = win.line[0] + plane + i;
  const __m256i c0 = Biased(c), cm = Biased(c - 1), cp = Biased(c + 1);
  if constexpr (N == 1) {
    return _mm256_adds_epu16(AbsDiff(cp, c0), AbsDiff(cm, c0));
  } else {
    const int16_t* a = win.line[N == 5 ? 2 : 1] + plane + i;
    const __m256i a0 = Biased(a), am = Biased(a - 1), ap = Biased(a + 1);
    return _mm256_adds_epu16(_mm256_adds_epu16(AbsDiff(ap, c0), AbsDiff(a0, cp)),
                             _mm256_adds_epu16(AbsDiff(am, c0), AbsDiff(a0, cm)));
  }
}

template <int N>
__attribute__((target("avx2"))) uint32_t Interior(const PhotoCorrSmoothWindow& win, uint16_t* fail) {
  Taps taps[N];
  for (int l = 0; l < N; ++l) {
    const int8_t* r = win.weights[l];
    taps[l] = {Pair(r[0], r[1]), Pair(0, r[2]), Pair(r[3], r[4])};
  }
  const uint32_t w = win.w;
  const __m256i t = _mm256_set1_epi16(static_cast<int16_t>(win.t));
  const __m256i limit = _mm256_set1_epi16(kActivityLimit);
  uint32_t done = 0;
  for (uint32_t i = 2; i + kPhotoSmoothBlock + 2 <= w; i += kPhotoSmoothBlock, done += kPhotoSmoothBlock) {
    const __m256i bright = _mm256_cmpgt_epi16(Load16(win.line[0] + i), t);
    const __m256i flat = _mm256_permute4x64_epi64(_mm256_packs_epi32(FlatHalf<N>(win, i), FlatHalf<N>(win, i + 8)),
                                                  0xD8);
    const __m256i act = _mm256_adds_epu16(ActivityPlane<N>(win, w, i), ActivityPlane<N>(win, 2 * w, i));
    const __m256i calm = _mm256_cmpeq_epi16(_mm256_min_epu16(act, limit), act);
    // Dark enough (not bright) and not both flat and calm.
    const __m256i fails = _mm256_xor_si256(_mm256_or_si256(bright, _mm256_and_si256(flat, calm)), _mm256_set1_epi16(-1));
    const uint32_t bytes =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(fails, _mm256_setzero_si256())));
    fail[done / kPhotoSmoothBlock] = static_cast<uint16_t>((bytes & 0xFF) | ((bytes >> 8) & 0xFF00));
    for (uint32_t plane = w; plane <= 2 * w; plane += w) {
      const __m256i in = Load16(win.line[0] + plane + i);
      const __m256i v = _mm256_blendv_epi8(SmoothPlane<N>(win, taps, plane, i), in, bright);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(win.out + plane + i), v);
    }
  }
  return done;
}

}  // namespace

uint32_t PhotoCorrSmoothInteriorAvx2(const PhotoCorrSmoothWindow& win, uint16_t* fail) {
  switch (win.lines) {
    case 1: return Interior<1>(win, fail);
    case 2: return Interior<2>(win, fail);
    case 3: return Interior<3>(win, fail);
    case 4: return Interior<4>(win, fail);
    default: return Interior<5>(win, fail);
  }
}
