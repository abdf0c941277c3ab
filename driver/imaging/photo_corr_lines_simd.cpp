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

// The fractions of the last cell (240..255), whose cell is 15 units wide: by v & 15.
constexpr std::array<int32_t, 16> kLastCell = [] {
  std::array<int32_t, 16> t{};
  for (int n = 0; n < 16; ++n) t[static_cast<size_t>(n)] = (n * 2048 + 15) / 30;
  return t;
}();

// pshufb masks: byte at of pixels 0-3 (low half, bytes 0..15 of the row) and 4-7 (high half,
// bytes 8..23) into the low byte of each 32-bit lane; and back, three bytes from each lane.
struct TableShuffles {
  int8_t channel[3][32];
  int8_t pack[32];
};

constexpr TableShuffles kTableShuffles = [] {
  TableShuffles t{};
  for (int at = 0; at < 3; ++at) {
    for (int b = 0; b < 32; ++b) {
      const int lane = b / 16, k = (b % 16) / 4;
      t.channel[at][b] = static_cast<int8_t>(b % 4 == 0 ? 3 * k + at + 4 * lane : -128);
    }
  }
  for (int b = 0; b < 32; ++b) {
    const int k = (b % 16) / 3;
    t.pack[b] = static_cast<int8_t>(b % 16 < 12 ? 4 * k + (b % 16) % 3 : -128);
  }
  return t;
}();

__attribute__((target("avx2"))) inline __m256i Load32(const int8_t (&m)[32]) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
}

// Fraction inside the cell, as PhotoCorrCellFraction, for 8-bit lanes v.
__attribute__((target("avx2"))) inline __m256i Fraction(__m256i v, __m256i last_lo, __m256i last_hi) {
  const __m256i n = _mm256_and_si256(v, _mm256_set1_epi32(15));
  const __m256i last = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(last_lo, n),
                                          _mm256_permutevar8x32_epi32(last_hi, n),
                                          _mm256_cmpgt_epi32(n, _mm256_set1_epi32(7)));
  return _mm256_blendv_epi8(_mm256_slli_epi32(n, 6), last, _mm256_cmpgt_epi32(v, _mm256_set1_epi32(239)));
}

// After it fa >= fb; the strides travel with their fractions; ties leave both as they are.
__attribute__((target("avx2"))) inline void Order(__m256i& fa, __m256i& oa, __m256i& fb, __m256i& ob) {
  const __m256i swap = _mm256_cmpgt_epi32(fb, fa);
  const __m256i f = _mm256_max_epi32(fa, fb), g = _mm256_min_epi32(fa, fb);
  const __m256i o = _mm256_blendv_epi8(oa, ob, swap), p = _mm256_blendv_epi8(ob, oa, swap);
  fa = f, fb = g, oa = o, ob = p;
}

__attribute__((target("avx2"))) inline __m256i Byte(__m256i v, int at) {
  return _mm256_and_si256(_mm256_srli_epi32(v, 8 * at), _mm256_set1_epi32(0xFF));
}

}  // namespace

bool PhotoCorrVectorOn() {
  GSI_init();  // once a process; the mask is 0 before it
  return (GSI_feature_mask() & GSI_FEATURE_AVX2) != 0;
}

__attribute__((target("avx2"))) uint32_t PhotoCorrTableRowAvx2(const uint8_t* lut, const uint8_t* src, uint8_t* dst,
                                                                uint32_t width, int r_at, int b_at, uint8_t last_in[3],
                                                                uint8_t last_out[3]) {
  const __m256i full = _mm256_set1_epi32(1024);
  const __m256i last_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLastCell.data()));
  const __m256i last_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLastCell.data() + 8));
  const __m256i take_r = Load32(kTableShuffles.channel[r_at]), take_g = Load32(kTableShuffles.channel[1]),
                take_b = Load32(kTableShuffles.channel[b_at]), pack = Load32(kTableShuffles.pack);
  const __m256i six = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const int* t = reinterpret_cast<const int*>(lut);
  uint32_t i = 0;
  // Exactly the eight pixels' 24 bytes are read and written.
  for (; i + kLanes <= width; i += kLanes) {
    const uint8_t* p = src + static_cast<size_t>(3) * i;
    const __m256i v = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
    const __m256i r = _mm256_shuffle_epi8(v, take_r), g = _mm256_shuffle_epi8(v, take_g),
                  b = _mm256_shuffle_epi8(v, take_b);
    __m256i f0 = Fraction(r, last_lo, last_hi), f1 = Fraction(g, last_lo, last_hi), f2 = Fraction(b, last_lo, last_hi);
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
    const __m256i k0 = _mm256_i32gather_epi32(t, base, 1), k1 = _mm256_i32gather_epi32(t, c1, 1),
                  k2 = _mm256_i32gather_epi32(t, c2, 1), k3 = _mm256_srli_epi32(_mm256_i32gather_epi32(t, c3, 1), 8);
    __m256i packed = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const __m256i sum = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(w0, Byte(k0, c)), _mm256_mullo_epi32(w1, Byte(k1, c))),
          _mm256_add_epi32(_mm256_mullo_epi32(w2, Byte(k2, c)), _mm256_mullo_epi32(w3, Byte(k3, c))));
      // Channel c (red, green, blue) goes to byte r_at, 1 or b_at of its pixel.
      const int at = c == 0 ? r_at : c == 1 ? 1 : b_at;
      packed = _mm256_or_si256(packed, _mm256_sll_epi32(_mm256_and_si256(_mm256_srai_epi32(sum, 10),
                                                                         _mm256_set1_epi32(0xFF)),
                                                        _mm_cvtsi32_si128(8 * at)));
    }
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, pack), six);
    // The last pixel's bytes, read before the stores (the row may be converted in place).
    last_in[0] = p[3 * (kLanes - 1) + r_at], last_in[1] = p[3 * (kLanes - 1) + 1], last_in[2] = p[3 * (kLanes - 1) + b_at];
    uint8_t* d = dst + static_cast<size_t>(3) * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(bytes, 1));
  }
  if (i != 0) {
    const uint8_t* d = dst + static_cast<size_t>(3) * (i - 1);
    last_out[0] = d[r_at], last_out[1] = d[1], last_out[2] = d[b_at];
  }
  return i;
}

namespace {

// pshufb masks gathering channel ch of 16 three-byte pixels from the 16-byte chunk at
// byte 16 x chunk of the 48: -128 where the byte lies in another chunk.
struct Shuffles {
  int8_t gather[3][3][16];   // [channel][chunk]: chunk bytes to the channel's 16 bytes
  int8_t scatter[3][3][16];  // [chunk][channel]: the channel's bytes to the chunk
};

constexpr Shuffles kShuffles = [] {
  Shuffles s{};
  for (int ch = 0; ch < 3; ++ch) {
    for (int chunk = 0; chunk < 3; ++chunk) {
      for (int k = 0; k < 16; ++k) {
        const int at = 3 * k + ch - 16 * chunk;
        s.gather[ch][chunk][k] = static_cast<int8_t>(at >= 0 && at < 16 ? at : -128);
        const int b = 16 * chunk + k;  // byte b of the 48 is channel b % 3 of pixel b / 3
        s.scatter[chunk][ch][k] = static_cast<int8_t>(b % 3 == ch ? b / 3 : -128);
      }
    }
  }
  return s;
}();

__attribute__((target("avx2"))) inline __m128i Mask(const int8_t (&m)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
}

// Byte at of each of 16 pixels (48 bytes at p).
__attribute__((target("avx2"))) inline __m128i Channel(const uint8_t* p, int at) {
  const auto* q = reinterpret_cast<const __m128i*>(p);
  const auto& g = kShuffles.gather[at];
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(q), Mask(g[0])),
                                   _mm_shuffle_epi8(_mm_loadu_si128(q + 1), Mask(g[1]))),
                      _mm_shuffle_epi8(_mm_loadu_si128(q + 2), Mask(g[2])));
}

// 16 pixels from three channel vectors (byte 0, 1 and 2 of each pixel) into 48 bytes at d.
__attribute__((target("avx2"))) inline void Interleave(uint8_t* d, __m128i c0, __m128i c1, __m128i c2) {
  auto* q = reinterpret_cast<__m128i*>(d);
  for (int chunk = 0; chunk < 3; ++chunk) {
    const auto& s = kShuffles.scatter[chunk];
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c0, Mask(s[0])), _mm_shuffle_epi8(c1, Mask(s[1]))),
                                   _mm_shuffle_epi8(c2, Mask(s[2])));
    _mm_storeu_si128(q + chunk, v);
  }
}

__attribute__((target("avx2"))) inline void Store16(int16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Clamps 16 int32 values (two vectors, pixels 0-7 and 8-15) to 0..255 bytes in order.
__attribute__((target("avx2"))) inline __m128i Clamp8(__m256i lo, __m256i hi) {
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// 8 pixels' channels from working values: (r, g, b) = (y + cr, y - (5 cr + 2 cb) / 9, y + cb).
// The quotient in single precision is exact: |5 cr + 2 cb| < 2^18, so a correctly rounded
// quotient never reaches the next integer, and truncation matches the integer division.
__attribute__((target("avx2"))) inline void ToRgb(__m256i y, __m256i cr, __m256i cb, __m256i* r, __m256i* g,
                                                   __m256i* b) {
  const __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(cr, _mm256_set1_epi32(5)), _mm256_add_epi32(cb, cb));
  const __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(9.0f)));
  *r = _mm256_add_epi32(y, cr);
  *g = _mm256_sub_epi32(y, q);
  *b = _mm256_add_epi32(y, cb);
}

// Working pixel 2j + 1 of the 32 at p, j = 0..15, as two vectors of int32 (j = 0-7, 8-15).
__attribute__((target("avx2"))) inline void Odd(const int16_t* p, __m256i* lo, __m256i* hi) {
  *lo = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 16);
  *hi = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), 16);
}

__attribute__((target("avx2"))) inline void Widen(const int16_t* p, __m256i* lo, __m256i* hi) {
  *lo = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  *hi = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
}

}  // namespace

__attribute__((target("avx2"))) uint32_t PhotoCorrSplitRowAvx2(const uint8_t* src, int16_t* work, uint32_t width,
                                                                uint32_t plane, int r_at, int b_at, uint32_t repeat) {
  uint32_t i = 0;
  // 48 bytes are read for 16 pixels: whole pixels only.
  for (; i + 16 <= width; i += 16) {
    const uint8_t* p = src + static_cast<size_t>(3) * i;
    const __m256i r = _mm256_cvtepu8_epi16(Channel(p, r_at)), g = _mm256_cvtepu8_epi16(Channel(p, 1)),
                  b = _mm256_cvtepu8_epi16(Channel(p, b_at));
    const __m256i y = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(5)),
                                          _mm256_mullo_epi16(g, _mm256_set1_epi16(9))),
                         _mm256_add_epi16(b, b)),
        4);
    const __m256i v[3] = {y, _mm256_sub_epi16(r, y), _mm256_sub_epi16(b, y)};
    for (uint32_t pl = 0; pl < 3; ++pl) {
      int16_t* out = work + pl * plane + repeat * i;
      if (repeat == 1) {
        Store16(out, v[pl]);
      } else {
        const __m256i u = _mm256_permute4x64_epi64(v[pl], 0xD8);
        Store16(out, _mm256_unpacklo_epi16(u, u));
        Store16(out + 16, _mm256_unpackhi_epi16(u, u));
      }
    }
  }
  return i;
}

__attribute__((target("avx2"))) uint32_t PhotoCorrJoinRowAvx2(const int16_t* work, uint8_t* dst, uint32_t width,
                                                               uint32_t plane, int r_at, uint32_t step) {
  uint32_t j = 0;
  for (; j + 16 <= width; j += 16) {
    __m256i y[2], cr[2], cb[2];
    const int16_t* p = work + step * j;
    if (step == 1) {
      Widen(p, &y[0], &y[1]), Widen(p + plane, &cr[0], &cr[1]), Widen(p + 2 * plane, &cb[0], &cb[1]);
    } else {
      Odd(p, &y[0], &y[1]), Odd(p + plane, &cr[0], &cr[1]), Odd(p + 2 * plane, &cb[0], &cb[1]);
    }
    __m256i r[2], g[2], b[2];
    for (int h = 0; h < 2; ++h) ToRgb(y[h], cr[h], cb[h], &r[h], &g[h], &b[h]);
    const __m128i c[3] = {Clamp8(r[0], r[1]), Clamp8(g[0], g[1]), Clamp8(b[0], b[1])};
    // Byte 0 is red or blue (r_at 0 or 2), byte 2 the other.
    Interleave(dst + static_cast<size_t>(3) * j, r_at == 0 ? c[0] : c[2], c[1], r_at == 0 ? c[2] : c[0]);
  }
  return j;
}

namespace {

// x / g truncated toward zero for every int16 x, g = 2..5: |x| (32768 stays 0x8000 as an
// unsigned lane) times m >> (16 + shift) with m = ceil(2^(16 + shift) / g) below 2^16 is
// floor(|x| / g) (the error |x| (m g - 2^(16 + shift)) / g 2^(16 + shift) stays under 1 / g),
// and the sign comes back from x.
struct Divisor {
  uint16_t m;
  int shift;
};

constexpr Divisor DivisorOf(int g) {
  int shift = 0;
  while ((((1u << (17 + shift)) + g - 1) / g) <= 65535u) ++shift;
  return {static_cast<uint16_t>(((1u << (16 + shift)) + g - 1) / g), shift};
}

__attribute__((target("avx2"))) inline __m256i Divide(__m256i x, __m256i m, __m128i shift) {
  const __m256i q = _mm256_srl_epi16(_mm256_mulhi_epu16(_mm256_abs_epi16(x), m), shift);
  return _mm256_sign_epi16(q, x);
}

// Saturated x g for int16 x.
__attribute__((target("avx2"))) inline __m256i TimesSat(__m256i x, __m256i g) {
  const __m256i lo = _mm256_mullo_epi16(x, g), hi = _mm256_mulhi_epi16(x, g);
  return _mm256_packs_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
}

}  // namespace

__attribute__((target("avx2"))) uint32_t PhotoCorrCarryDivideAvx2(const int16_t* centre, int16_t* out,
                                                                   uint32_t width, int g) {
  if (g < 1 || g > 5) return 0;
  const Divisor d = g == 1 ? Divisor{0, 0} : DivisorOf(g);
  const __m256i m = _mm256_set1_epi16(static_cast<int16_t>(d.m)), gv = _mm256_set1_epi16(static_cast<int16_t>(g));
  const __m128i shift = _mm_cvtsi32_si128(d.shift);
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16) {
    __m256i v[3];
    v[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i));
    for (uint32_t pl = 1; pl < 3; ++pl) {
      v[pl] = TimesSat(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(centre + pl * width + i)), gv);
    }
    for (uint32_t pl = 0; pl < 3; ++pl) Store16(out + pl * width + i, g == 1 ? v[pl] : Divide(v[pl], m, shift));
  }
  return i;
}
