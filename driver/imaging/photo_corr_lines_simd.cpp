// AVX2 row of the table pass for 3-byte pixels: eight pixels at a time, the cell fractions
// and corners gathered, the tetrahedron chosen by the same compare-exchanges as the scalar
// look-up and each channel summed in 32-bit lanes, so the bytes are the scalar row's.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "driver/imaging/photo_corr_lines.h"
#include "driver/imaging/photo_corr_priv.h"
#include "ostra/pell/pell-core/gos/gsi.h"

namespace {

constexpr int kLanes = 8;
constexpr int kStride0 = 3 * kPhotoLutGrid * kPhotoLutGrid, kStride1 = 3 * kPhotoLutGrid, kStride2 = 3;

const std::array<int32_t, 256>& Fractions() {
  static const std::array<int32_t, 256> t = [] {
    std::array<int32_t, 256> f{};
    for (int v = 0; v < 256; ++v) f[static_cast<size_t>(v)] = PhotoCorrCellFraction(v);
    return f;
  }();
  return t;
}

// After it fa >= fb; the strides travel with their fractions; ties leave both as they are.
__attribute__((target("avx2"))) inline void Order(__m256i& fa, __m256i& oa, __m256i& fb, __m256i& ob) {
  const __m256i swap = _mm256_cmpgt_epi32(fb, fa);
  const __m256i f = _mm256_max_epi32(fa, fb), g = _mm256_min_epi32(fa, fb);
  const __m256i o = _mm256_blendv_epi8(oa, ob, swap), p = _mm256_blendv_epi8(ob, oa, swap);
  fa = f, fb = g, oa = o, ob = p;
}

__attribute__((target("avx2"))) inline __m256i Byte(__m256i v, int at) {
  return _mm256_and_si256(_mm256_srlv_epi32(v, _mm256_set1_epi32(8 * at)), _mm256_set1_epi32(0xFF));
}

}  // namespace

bool PhotoCorrVectorOn() {
  GSI_init();  // once a process; the mask is 0 before it
  return (GSI_feature_mask() & GSI_FEATURE_AVX2) != 0;
}

__attribute__((target("avx2"))) uint32_t PhotoCorrTableRowAvx2(const uint8_t* lut, const uint8_t* src, uint8_t* dst,
                                                                uint32_t width, int r_at, int b_at, uint8_t last_in[3],
                                                                uint8_t last_out[3]) {
  const int32_t* fraction = Fractions().data();
  const __m256i pixel = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256i full = _mm256_set1_epi32(1024);
  uint32_t i = 0;
  // Each pixel is loaded as 4 bytes: a ninth pixel must follow the eight.
  for (; i + kLanes < width; i += kLanes) {
    const uint8_t* p = src + static_cast<size_t>(3) * i;
    const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), pixel, 1);
    const __m256i r = Byte(v, r_at), g = Byte(v, 1), b = Byte(v, b_at);
    __m256i f0 = _mm256_i32gather_epi32(fraction, r, 4), f1 = _mm256_i32gather_epi32(fraction, g, 4),
            f2 = _mm256_i32gather_epi32(fraction, b, 4);
    __m256i o0 = _mm256_set1_epi32(kStride0), o1 = _mm256_set1_epi32(kStride1), o2 = _mm256_set1_epi32(kStride2);
    Order(f0, o0, f1, o1);
    Order(f1, o1, f2, o2);
    Order(f0, o0, f1, o1);
    const __m256i base = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(r, 4), _mm256_set1_epi32(kStride0)),
                         _mm256_mullo_epi32(_mm256_srli_epi32(g, 4), _mm256_set1_epi32(kStride1))),
        _mm256_mullo_epi32(_mm256_srli_epi32(b, 4), _mm256_set1_epi32(kStride2)));
    const __m256i w0 = _mm256_sub_epi32(full, f0), w1 = _mm256_sub_epi32(f0, f1), w2 = _mm256_sub_epi32(f1, f2),
                  w3 = f2;
    const __m256i c1 = _mm256_add_epi32(base, o0), c2 = _mm256_add_epi32(c1, o1);
    // The far corner is read from one byte before it: its 4 bytes would pass the table's end.
    const __m256i c3 = _mm256_add_epi32(base, _mm256_set1_epi32(kStride0 + kStride1 + kStride2 - 1));
    const int* t = reinterpret_cast<const int*>(lut);
    const __m256i k0 = _mm256_i32gather_epi32(t, base, 1), k1 = _mm256_i32gather_epi32(t, c1, 1),
                  k2 = _mm256_i32gather_epi32(t, c2, 1), k3 = _mm256_srli_epi32(_mm256_i32gather_epi32(t, c3, 1), 8);
    __m256i ch[3];
    for (int c = 0; c < 3; ++c) {
      const __m256i sum = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(w0, Byte(k0, c)), _mm256_mullo_epi32(w1, Byte(k1, c))),
          _mm256_add_epi32(_mm256_mullo_epi32(w2, Byte(k2, c)), _mm256_mullo_epi32(w3, Byte(k3, c))));
      ch[c] = _mm256_and_si256(_mm256_srai_epi32(sum, 10), _mm256_set1_epi32(0xFF));
    }
    alignas(32) int32_t out[3][kLanes];
    for (int c = 0; c < 3; ++c) _mm256_store_si256(reinterpret_cast<__m256i*>(out[c]), ch[c]);
    uint8_t* d = dst + static_cast<size_t>(3) * i;
    // The last pixel's bytes, read before the stores (the row may be converted in place).
    last_in[0] = p[3 * (kLanes - 1) + r_at], last_in[1] = p[3 * (kLanes - 1) + 1], last_in[2] = p[3 * (kLanes - 1) + b_at];
    for (int k = 0; k < kLanes; ++k, d += 3) {
      d[r_at] = static_cast<uint8_t>(out[0][k]);
      d[1] = static_cast<uint8_t>(out[1][k]);
      d[b_at] = static_cast<uint8_t>(out[2][k]);
    }
    for (int c = 0; c < 3; ++c) last_out[c] = static_cast<uint8_t>(out[c][kLanes - 1]);
  }
  return i;
}
