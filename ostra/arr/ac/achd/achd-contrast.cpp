// Row contrasts for the image cluster's run cutting: the reference one pixel at a time,
// and AVX2 forms for 8-bit pixels of 1, 3 or 4 bytes (eight or sixteen steps a round, the
// last round redoing steps so as to end at the row's end; rows too short for one round
// keep the reference).
#include "ostra/arr/ac/achd/achd-contrast.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/pell/pell-core/gos/gsi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ACHD_CONTRAST_X86 1
#endif

namespace {

uint32_t contrast(const ACHD_ImgJob* job, const uint8_t* a, const uint8_t* b, bool measured) {
  if (!measured) {
    uint32_t d = 0;
    for (uint32_t i = 0; i < job->aij_BytesPerPixel; ++i) d |= static_cast<uint32_t>(std::abs(a[i] - b[i]));
    return d;
  }
  uint32_t d = 0;
  if (job->aij_BitsPerSample == 16) {
    for (uint32_t k = 0; k < job->aij_Channels; ++k) {
      uint16_t x, y;
      std::memcpy(&x, a + 2 * k, 2);
      std::memcpy(&y, b + 2 * k, 2);
      d += static_cast<uint32_t>(std::abs(int32_t{x} - int32_t{y}));
    }
    return d;
  }
  for (uint32_t k = 0; k < job->aij_Channels; ++k) d += static_cast<uint32_t>(std::abs(a[k] - b[k]));
  return d;
}

#ifdef ACHD_CONTRAST_X86

constexpr uint8_t kZeroLane = 0x80;  // pshufb: this byte becomes 0

// One-byte pixels, sixteen steps a round; returns the steps done.
__attribute__((target("avx2"))) uint32_t bytes1_avx2(const uint8_t* row, uint32_t n, uint32_t* out) {
  if (n < 16) return 0;
  // The last round ends at step n - 1, redoing steps of the one before.
  for (uint32_t x = 0;; x = std::min(x + 16, n - 16)) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 1));
    const __m128i d = _mm_sub_epi8(_mm_max_epu8(a, b), _mm_min_epu8(a, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_cvtepu8_epi32(d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(d, 8)));
    if (x + 16 == n) return n;
  }
}

// Sixteen bytes from p in the low half; in the high half the sixteen bytes that end where
// the four pixels from four pixels on end, less `shift` bytes not compared (a load that never
// reaches past a row's last compared byte).
__attribute__((target("avx2"))) inline __m256i four_and_four(const uint8_t* p, uint32_t step, uint32_t shift) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * step - shift));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Eight contrasts from the pixels a and the pixels after them b: each pixel's compared bytes
// picked into a 32-bit lane of their absolute differences, then summed or ORed.
__attribute__((target("avx2"))) inline void contrasts8(__m256i a, __m256i b, __m256i pick, bool sum, uint32_t* out) {
  const __m256i d = _mm256_shuffle_epi8(_mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b)), pick);
  __m256i v;
  if (sum) {
    v = _mm256_madd_epi16(_mm256_maddubs_epi16(d, _mm256_set1_epi8(1)), _mm256_set1_epi16(1));
  } else {
    v = _mm256_or_si256(_mm256_or_si256(d, _mm256_srli_epi32(d, 8)),
                        _mm256_or_si256(_mm256_srli_epi32(d, 16), _mm256_srli_epi32(d, 24)));
    v = _mm256_and_si256(v, _mm256_set1_epi32(0xFF));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

// Pixels of 3 or 4 bytes whose first `bytes` are compared, eight steps a round: each half
// of a register holds four pixels, their compared bytes moved into one 32-bit lane each,
// then summed (measured) or ORed. Returns the steps done.
__attribute__((target("avx2"))) uint32_t bytes34_avx2(const uint8_t* row, uint32_t step, uint32_t bytes,
                                                      bool sum, uint32_t n, uint32_t* out) {
  // The high halves' picks move along by the shift; picks of zero lanes stay negative (0x80
  // plus a shift below 16 keeps the high bit).
  const uint32_t shift = 16 - 3 * step - bytes;
  alignas(16) uint8_t pick[2][16];
  for (uint32_t h = 0; h < 2; ++h)
    for (uint32_t k = 0; k < 4; ++k)
      for (uint32_t j = 0; j < 4; ++j)
        pick[h][4 * k + j] = static_cast<uint8_t>((j < bytes ? step * k + j : kZeroLane) + (h ? shift : 0));
  const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pick));
  if (n < 8) return 0;
  // The last round ends at step n - 1, redoing steps of the one before.
  for (uint32_t x = 0;; x = std::min(x + 8, n - 8)) {
    const uint8_t* p = row + uint64_t{x} * step;
    contrasts8(four_and_four(p, step, shift), four_and_four(p + step, step, shift), shuffle, sum, out + x);
    if (x + 8 == n) return n;
  }
}

#endif

}  // namespace

bool achd_contrast_vector_on() {
#ifdef ACHD_CONTRAST_X86
  static const bool has = __builtin_cpu_supports("avx2");
  return (GSI_feature_mask() & GSI_FEATURE_AVX2) != 0 && has;
#else
  return false;
#endif
}

void achd_row_contrasts_scalar(const ACHD_ImgJob* job, const uint8_t* row, uint32_t step, bool measured, uint32_t n,
                               uint32_t* out) {
  for (uint32_t x = 0; x < n; ++x) {
    const uint8_t* p = row + uint64_t{x} * step;
    out[x] = contrast(job, p, p + step, measured);
  }
}

void achd_row_contrasts(const ACHD_ImgJob* job, const uint8_t* row, uint32_t step, bool measured, uint32_t n,
                        uint32_t* out) {
  uint32_t done = 0;
#ifdef ACHD_CONTRAST_X86
  // Bytes compared per pixel; a measured 16-bit job keeps the reference.
  const uint32_t bytes = measured ? (job->aij_BitsPerSample == 16 ? 0 : job->aij_Channels) : job->aij_BytesPerPixel;
  if (bytes != 0 && bytes <= step && achd_contrast_vector_on()) {
    if (step == 1) {
      done = bytes1_avx2(row, n, out);
    } else if (step == 3 || step == 4) {
      done = bytes34_avx2(row, step, bytes, measured, n, out);
    }
  }
#endif
  achd_row_contrasts_scalar(job, row + uint64_t{done} * step, step, measured, n - done, out + done);
}
