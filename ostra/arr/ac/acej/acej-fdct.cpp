// Forward DCT and quantisation: the integer path (scalar and SSE4.1 forms) and the
// full-precision path of 16-bit samples with its refinement bytes.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <immintrin.h>

#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/pell/pell-core/gos/gsi.h"

// The quantisers and their half must be evaluated in single precision as written.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must not be widened");

namespace {

constexpr int32_t kLevelShift = 1024;
constexpr int32_t kFineLevelShift = 32768;
// sqrt(2) cos(k pi / 16) x 1024 for k = 1, 2, 3, 5, 6, 7.
constexpr int32_t kC1 = 1420, kC2 = 1338, kC3 = 1204, kC5 = 805, kC6 = 554, kC7 = 283;
constexpr int kRowShift = 10;
constexpr int kColumnShift = 13;
constexpr int kColumnDcShift = 3;
constexpr uint32_t kRefinementBytes = 6;
constexpr uint8_t kRefinementBits = 8;

// Constants of the double-precision DCT.
constexpr double kD4 = 0.707106781187, kD1 = 0.980785280403, kS1 = 0.195090322016, kD3 = 0.831469612303,
                 kS3 = 0.55557023302, kD2 = 0.923879532511, kS2 = 0.382683432365;
constexpr double kFinalScale = 0.25;

// One 1-D pass over x[0], x[step], ... x[7 step]; dc_shift for X0 and X4, shift for
// the others (">>" on i32 is a floor shift in C++20).
inline void pass_scalar(int32_t* x, int step, int32_t shift_in, int dc_shift, int shift) {
  int32_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = x[i * step] - shift_in;
  const int32_t s07 = v[0] + v[7], s16 = v[1] + v[6], s25 = v[2] + v[5], s34 = v[3] + v[4];
  const int32_t d07 = v[0] - v[7], d16 = v[1] - v[6], d25 = v[2] - v[5], d34 = v[3] - v[4];
  const int32_t e0 = s07 + s34, e1 = s16 + s25, e2 = s07 - s34, e3 = s16 - s25;
  x[0] = (e0 + e1) >> dc_shift;
  x[4 * step] = (e0 - e1) >> dc_shift;
  x[2 * step] = (kC2 * e2 + kC6 * e3) >> shift;
  x[6 * step] = (kC6 * e2 - kC2 * e3) >> shift;
  x[1 * step] = (kC1 * d07 + kC3 * d16 + kC5 * d25 + kC7 * d34) >> shift;
  x[3 * step] = (kC3 * d07 - kC7 * d16 - kC1 * d25 - kC5 * d34) >> shift;
  x[5 * step] = (kC5 * d07 - kC1 * d16 + kC7 * d25 + kC3 * d34) >> shift;
  x[7 * step] = (kC7 * d07 - kC5 * d16 + kC3 * d25 - kC1 * d34) >> shift;
}

__attribute__((target("sse4.1"))) inline __m128i mul(__m128i a, int32_t c) {
  return _mm_mullo_epi32(a, _mm_set1_epi32(c));
}

// The same pass on four columns at once, 32-bit lanes throughout (the sums of the
// column pass leave the 16-bit range, so nothing is narrowed).
__attribute__((target("sse4.1"))) inline void pass_vector(int32_t* b, int32_t shift_in, int dc_shift, int shift) {
  __m128i v[8];
  const __m128i level = _mm_set1_epi32(shift_in);
  for (int i = 0; i < 8; ++i) v[i] = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i)), level);
  const __m128i s07 = _mm_add_epi32(v[0], v[7]), s16 = _mm_add_epi32(v[1], v[6]);
  const __m128i s25 = _mm_add_epi32(v[2], v[5]), s34 = _mm_add_epi32(v[3], v[4]);
  const __m128i d07 = _mm_sub_epi32(v[0], v[7]), d16 = _mm_sub_epi32(v[1], v[6]);
  const __m128i d25 = _mm_sub_epi32(v[2], v[5]), d34 = _mm_sub_epi32(v[3], v[4]);
  const __m128i e0 = _mm_add_epi32(s07, s34), e1 = _mm_add_epi32(s16, s25);
  const __m128i e2 = _mm_sub_epi32(s07, s34), e3 = _mm_sub_epi32(s16, s25);
  const __m128i dc = _mm_cvtsi32_si128(dc_shift), sh = _mm_cvtsi32_si128(shift);
  __m128i out[8];
  out[0] = _mm_sra_epi32(_mm_add_epi32(e0, e1), dc);
  out[4] = _mm_sra_epi32(_mm_sub_epi32(e0, e1), dc);
  out[2] = _mm_sra_epi32(_mm_add_epi32(mul(e2, kC2), mul(e3, kC6)), sh);
  out[6] = _mm_sra_epi32(_mm_sub_epi32(mul(e2, kC6), mul(e3, kC2)), sh);
  out[1] = _mm_sra_epi32(
      _mm_add_epi32(_mm_add_epi32(mul(d07, kC1), mul(d16, kC3)), _mm_add_epi32(mul(d25, kC5), mul(d34, kC7))), sh);
  out[3] = _mm_sra_epi32(
      _mm_sub_epi32(_mm_sub_epi32(mul(d07, kC3), mul(d16, kC7)), _mm_add_epi32(mul(d25, kC1), mul(d34, kC5))), sh);
  out[5] = _mm_sra_epi32(
      _mm_add_epi32(_mm_sub_epi32(mul(d07, kC5), mul(d16, kC1)), _mm_add_epi32(mul(d25, kC7), mul(d34, kC3))), sh);
  out[7] = _mm_sra_epi32(
      _mm_sub_epi32(_mm_add_epi32(_mm_sub_epi32(mul(d07, kC7), mul(d16, kC5)), mul(d25, kC3)), mul(d34, kC1)), sh);
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * i), out[i]);
}

__attribute__((target("sse4.1"))) inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

__attribute__((target("sse4.1"))) void transpose8(int32_t* m) {
  __m128i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 4 * i));
  // r[2 row + half]: quadrant (row block, column block) transposed, off-diagonals swapped.
  transpose4(r[0], r[2], r[4], r[6]);
  transpose4(r[1], r[3], r[5], r[7]);
  transpose4(r[8], r[10], r[12], r[14]);
  transpose4(r[9], r[11], r[13], r[15]);
  for (int i = 0; i < 4; ++i) std::swap(r[2 * i + 1], r[2 * i + 8]);
  for (int i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(m + 4 * i), r[i]);
}

// Two 16-bit values in each 32-bit lane, a in the low half and b in the high one, for a
// multiply-add (both within the 16-bit range).
__attribute__((target("avx2"))) inline __m256i pair16(__m256i a, __m256i b) {
  return _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
}

__attribute__((target("avx2"))) inline __m256i constants16(int32_t a, int32_t b) {
  return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                                static_cast<uint32_t>(b) << 16));
}

// The sum of the four products of an odd output, c07 x d07 + c16 x d16 + ..., from the
// differences paired by pair16.
__attribute__((target("avx2"))) inline __m256i odd_sum(__m256i d0716, __m256i d2534, int32_t c07, int32_t c16,
                                                       int32_t c25, int32_t c34) {
  return _mm256_add_epi32(_mm256_madd_epi16(d0716, constants16(c07, c16)),
                          _mm256_madd_epi16(d2534, constants16(c25, c34)));
}

// The SSE4.1 pass on all eight lanes at once, the products as 16-bit multiply-adds, each
// the exact 32-bit sum of two products: the same results wherever every difference and sum
// multiplied fits 16 bits, which holds for 11-bit samples in both passes (magnitudes of at
// most 2047 and 4094 in the first, 16376 and 32752 in the second, whose inputs lie within
// -8192..8184).
template <int kDcShift, int kShift>
__attribute__((target("avx2"))) inline void pass_madd(__m256i v[8], int32_t shift_in) {
  const __m256i level = _mm256_set1_epi32(shift_in);
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm256_sub_epi32(v[i], level);
  const __m256i s07 = _mm256_add_epi32(v[0], v[7]), s16 = _mm256_add_epi32(v[1], v[6]);
  const __m256i s25 = _mm256_add_epi32(v[2], v[5]), s34 = _mm256_add_epi32(v[3], v[4]);
  const __m256i d07 = _mm256_sub_epi32(v[0], v[7]), d16 = _mm256_sub_epi32(v[1], v[6]);
  const __m256i d25 = _mm256_sub_epi32(v[2], v[5]), d34 = _mm256_sub_epi32(v[3], v[4]);
  const __m256i e0 = _mm256_add_epi32(s07, s34), e1 = _mm256_add_epi32(s16, s25);
  const __m256i e23 = pair16(_mm256_sub_epi32(s07, s34), _mm256_sub_epi32(s16, s25));
  const __m256i d0716 = pair16(d07, d16), d2534 = pair16(d25, d34);
  v[0] = _mm256_srai_epi32(_mm256_add_epi32(e0, e1), kDcShift);
  v[4] = _mm256_srai_epi32(_mm256_sub_epi32(e0, e1), kDcShift);
  v[2] = _mm256_srai_epi32(_mm256_madd_epi16(e23, constants16(kC2, kC6)), kShift);
  v[6] = _mm256_srai_epi32(_mm256_madd_epi16(e23, constants16(kC6, -kC2)), kShift);
  v[1] = _mm256_srai_epi32(odd_sum(d0716, d2534, kC1, kC3, kC5, kC7), kShift);
  v[3] = _mm256_srai_epi32(odd_sum(d0716, d2534, kC3, -kC7, -kC1, -kC5), kShift);
  v[5] = _mm256_srai_epi32(odd_sum(d0716, d2534, kC5, -kC1, kC7, kC3), kShift);
  v[7] = _mm256_srai_epi32(odd_sum(d0716, d2534, kC7, -kC5, kC3, -kC1), kShift);
}

__attribute__((target("avx2"))) inline void transpose8_avx2(__m256i r[8]) {
  __m256i t[8], u[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  #pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// The eight-lane transform of a block's rows, in registers.
__attribute__((target("avx2"))) inline void fdct_avx2(__m256i v[8]) {
  transpose8_avx2(v);
  pass_madd<0, kRowShift>(v, kLevelShift);
  transpose8_avx2(v);
  pass_madd<kColumnDcShift, kColumnShift>(v, 0);
}

bool cpu_has_sse41() {
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has;
}

void pass_double(double* x, int step) {
  const double x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  const double x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
  const double a0 = (x3 + x4) + (x0 + x7), a1 = (x0 + x7) - (x3 + x4);
  const double a2 = (x2 + x5) + (x1 + x6), a3 = (x1 + x6) - (x2 + x5);
  const double m1 = ((x1 - x6) - (x2 - x5)) * kD4, m2 = ((x1 - x6) + (x2 - x5)) * kD4;
  const double b1 = m1 + (x3 - x4), b2 = (x3 - x4) - m1, b3 = (x0 - x7) - m2, b4 = m2 + (x0 - x7);
  x[0] = (a2 + a0) * kD4;
  x[4 * step] = (a0 - a2) * kD4;
  x[2 * step] = a3 * kS2 + a1 * kD2;
  x[6 * step] = a1 * kS2 - a3 * kD2;
  x[1 * step] = b1 * kS1 + b4 * kD1;
  x[7 * step] = b4 * kS1 - b1 * kD1;
  x[3 * step] = b3 * kD3 - b2 * kS3;
  x[5 * step] = b2 * kD3 + b3 * kS3;
}

}  // namespace

bool acej_use_vector() { return (GSI_feature_mask() & kAcejFeatureSse41) != 0 && cpu_has_sse41(); }

bool acej_use_avx2() {
  // The AVX2 forms use BMI1's and BMI2's bit operations as well, which every AVX2 processor
  // has in practice.
  static const bool has =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return (GSI_feature_mask() & kAcejFeatureAvx2) != 0 && has;
}

void acej_fdct_scalar(int32_t block[kAcejBlock]) {
  for (int r = 0; r < 8; ++r) pass_scalar(block + 8 * r, 1, kLevelShift, 0, kRowShift);
  for (int c = 0; c < 8; ++c) pass_scalar(block + c, 8, 0, kColumnDcShift, kColumnShift);
}

__attribute__((target("sse4.1"))) void acej_fdct_vector(int32_t block[kAcejBlock]) {
  // Rows become columns, so both passes run four lanes down the columns.
  transpose8(block);
  pass_vector(block, kLevelShift, 0, kRowShift);
  pass_vector(block + 4, kLevelShift, 0, kRowShift);
  transpose8(block);
  pass_vector(block, 0, kColumnDcShift, kColumnShift);
  pass_vector(block + 4, 0, kColumnDcShift, kColumnShift);
}

__attribute__((target("avx2"))) void acej_fdct_avx2(int32_t block[kAcejBlock]) {
  __m256i v[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * i));
  fdct_avx2(v);
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * i), v[i]);
}

__attribute__((target("avx2"))) void acej_fdct_quantise_avx2_w(int32_t block[kAcejBlock], const float w[kAcejBlock]) {
  __m256i v[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * i));
  fdct_avx2(v);
  // The vector quantiser's division, eight coefficients at a time.
  const __m256 plus = _mm256_set1_ps(0.5f), minus = _mm256_set1_ps(-0.5f);
  const __m256i zero = _mm256_setzero_si256();
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const __m256 h = _mm256_blendv_ps(plus, minus, _mm256_castsi256_ps(_mm256_cmpgt_epi32(zero, v[i])));
    const __m256 quotient = _mm256_div_ps(_mm256_cvtepi32_ps(v[i]), _mm256_loadu_ps(w + 8 * i));
    const __m256i out = _mm256_cvttps_epi32(_mm256_add_ps(quotient, h));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * i), out);
  }
}

void acej_widened_floats(const uint16_t q[kAcejBlock], float w[kAcejBlock]) {
  for (uint32_t i = 0; i < kAcejBlock; ++i) w[i] = static_cast<float>(acej_widen(q[i]));
}

void acej_fdct_quantise_avx2(int32_t block[kAcejBlock], const uint16_t q[kAcejBlock]) {
  float w[kAcejBlock];
  acej_widened_floats(q, w);
  acej_fdct_quantise_avx2_w(block, w);
}

void acej_fdct(int32_t block[kAcejBlock]) {
  if (acej_use_vector()) {
    acej_fdct_vector(block);
  } else {
    acej_fdct_scalar(block);
  }
}

void acej_quantise_scalar(int32_t block[kAcejBlock], const float r[kAcejBlock]) {
  for (uint32_t i = 0; i < kAcejBlock; ++i) {
    const int32_t c = block[i];
    const float h = c < 0 ? -0.5f : 0.5f;
    const float p = static_cast<float>(c) * r[i];
    block[i] = static_cast<int32_t>(p + h);
  }
}

__attribute__((target("sse4.1"))) void acej_quantise_vector(int32_t block[kAcejBlock], const uint16_t q[kAcejBlock]) {
  const __m128 plus = _mm_set1_ps(0.5f), minus = _mm_set1_ps(-0.5f);
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t i = 0; i < kAcejBlock; i += 8) {
    const __m128i q16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    for (uint32_t half = 0; half < 2; ++half) {
      const __m128i qi = half == 0 ? _mm_cvtepu16_epi32(q16) : _mm_cvtepu16_epi32(_mm_srli_si128(q16, 8));
      const __m128i w = _mm_or_si128(_mm_slli_epi32(qi, 3), _mm_srli_epi32(qi, 5));
      int32_t* p = block + i + 4 * half;
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128 h = _mm_blendv_ps(plus, minus, _mm_castsi128_ps(_mm_cmplt_epi32(c, zero)));
      const __m128 quotient = _mm_div_ps(_mm_cvtepi32_ps(c), _mm_cvtepi32_ps(w));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_cvttps_epi32(_mm_add_ps(quotient, h)));
    }
  }
}

void acej_quantise(int32_t block[kAcejBlock], const uint16_t q[kAcejBlock], const float r[kAcejBlock]) {
  if (acej_use_vector()) {
    acej_quantise_vector(block, q);
  } else {
    acej_quantise_scalar(block, r);
  }
}

void acej_fdct_double(double block[kAcejBlock]) {
  for (int r = 0; r < 8; ++r) pass_double(block + 8 * r, 1);
  for (int c = 0; c < 8; ++c) pass_double(block + c, 8);
  for (uint32_t i = 0; i < kAcejBlock; ++i) block[i] *= kFinalScale;
}

bool acej_fdct_quant_fine(ACEJ_CmpEngine* e, uint8_t k, uint8_t channel) {
  int32_t* block = e->ace_Blocks[k];
  const uint16_t* q = ACEJ_cmp_qtable(e, e->ace_Slots[k]);
  double f[kAcejBlock];
  for (uint32_t i = 0; i < kAcejBlock; ++i) f[i] = static_cast<double>(block[i] - kFineLevelShift);
  acej_fdct_double(f);
  for (uint32_t p = 0; p < kAcejBlock; ++p) block[p] = static_cast<int32_t>(std::trunc(f[p] / q[p]));
  ASBD_PartitionWriter* w = e->ace_Writer;
  if (channel >= w->apw_ChannelRoom || channel >= kAsbdMaxChannels || !w->apw_Job->asj_Present[channel]) return true;
  // The refined positions are those whose quantiser is the unit 256 (zigzag 0..5),
  // so each floor remainder fits its byte.
  for (uint32_t z = 0; z < kRefinementBytes; ++z) {
    const uint32_t p = kAcejZigzag[z];
    const int64_t t = static_cast<int64_t>(std::trunc(f[p]));
    const int64_t m = ((t % q[p]) + q[p]) % q[p];
    // Floor quotient with the floor remainder: quotient x q + byte gives the value back
    // whatever its sign (a truncated quotient of a negative value would be one too high).
    block[p] = static_cast<int32_t>((t - m) / q[p]);
    if (!ASBD_put_bits(w, channel, static_cast<uint32_t>(m), kRefinementBits)) return false;
  }
  return true;
}

void acej_dequantise_block(int16_t coef[kAcejBlock], const int16_t q[kAcejBlock]) {
  for (uint32_t i = 0; i < kAcejBlock; ++i) coef[i] = static_cast<int16_t>(static_cast<uint16_t>(coef[i]) * static_cast<uint16_t>(q[i]));
}
