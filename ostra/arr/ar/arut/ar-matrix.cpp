/*
 * Works on 2D affine matrices that map x to A*x + C*y + Tx and y to B*x + D*y + Ty, in float,
 * double and fixed point. The floating entry points are thin calls into shared templates. The
 * fixed-point multiply, decomposition and rectangle transform widen 16.16 coefficients and 24.8
 * translations to 32.32, collect overflow and loss flags in one word as they go, and narrow at the
 * end; a raised flag does not stop the computation. The packed inverse divides the rearranged
 * coefficients by the determinant and encodes each quotient as a 21-bit float.
 */
#include "ostra/arr/ar/arut/ar-matrix.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>

namespace {

// ---- bounding boxes ----------------------------------------------------------------

constexpr int kBboxUlps = 12;

template <typename F> struct FloatBits;
template <> struct FloatBits<float> {
  using U = uint32_t;
  static constexpr U kSign = 0x80000000u;
};
template <> struct FloatBits<double> {
  using U = uint64_t;
  static constexpr U kSign = 0x8000000000000000ull;
};

// Moves v by steps representable values (negative: toward -inf). +0 and -0 are one
// point, so 0 moved down 12 steps is the negative denormal of pattern 12. Infinities
// and NaN stay as they are; a step past the largest finite value gives infinity.
template <typename F>
F step_ulps(F v, int steps) {
  using U = typename FloatBits<F>::U;
  constexpr U kSign = FloatBits<F>::kSign;
  if (!std::isfinite(v)) return v;
  const U bits = std::bit_cast<U>(v);
  // Signed order of the patterns: magnitude for positives, minus magnitude for negatives.
  const bool negative = (bits & kSign) != 0;
  const U magnitude = bits & ~kSign;
  U moved;
  bool moved_negative;
  if (!negative) {
    // A step that crosses zero comes out on the other side with the remaining distance: pattern 5
    // moved by -12 becomes magnitude 7 with the sign set.
    if (steps >= 0 || magnitude >= static_cast<U>(-steps)) {
      moved = magnitude + static_cast<U>(steps);
      moved_negative = false;
    } else {
      moved = static_cast<U>(-steps) - magnitude;
      moved_negative = true;
    }
  } else {
    if (steps <= 0 || magnitude >= static_cast<U>(steps)) {
      moved = magnitude - static_cast<U>(steps);
      // Landing exactly on zero from below gives +0, not -0.
      moved_negative = moved != 0;
    } else {
      moved = static_cast<U>(steps) - magnitude;
      moved_negative = false;
    }
  }
  const F out = std::bit_cast<F>(moved | (moved_negative ? kSign : U{0}));
  // One step past the largest finite value is the infinity pattern itself, but further steps are
  // NaN patterns. For float, 0x7F7FFFFF plus 12 is 0x7F80000B, which is turned back into infinity
  // here.
  if (std::isnan(out)) return moved_negative ? -std::numeric_limits<F>::infinity()
                                             : std::numeric_limits<F>::infinity();
  return out;
}

// Finds each output edge directly, without transforming four corners: the sign of a coefficient
// tells which input edge gives the minimum and which the maximum. With A = -2 and x from 1 to 3,
// the low edge takes x1 (-6) and the high edge x0 (-2). The result is then widened outward to
// cover rounding. All inputs are read before out is written, so out may be rect itself.
template <typename F, typename M, typename R>
R* transform_bbox(R* out, const M* m, const R* rect, bool by_ulps, F tolerance) {
  // An inverted rectangle is passed through untransformed. One of zero width or height is not
  // inverted and goes through the matrix.
  if (rect->arc_X0 > rect->arc_X1 || rect->arc_Y0 > rect->arc_Y1) {
    *out = *rect;
    return out;
  }
  const F x0 = rect->arc_X0, y0 = rect->arc_Y0, x1 = rect->arc_X1, y1 = rect->arc_Y1;
  // Left to right, one rounding per operation (no contraction).
  F lx = m->am_A * (m->am_A > 0 ? x0 : x1);
  lx = lx + m->am_C * (m->am_C > 0 ? y0 : y1);
  lx = lx + m->am_Tx;
  F hx = m->am_A * (m->am_A > 0 ? x1 : x0);
  hx = hx + m->am_C * (m->am_C > 0 ? y1 : y0);
  hx = hx + m->am_Tx;
  F ly = m->am_B * (m->am_B > 0 ? x0 : x1);
  ly = ly + m->am_D * (m->am_D > 0 ? y0 : y1);
  ly = ly + m->am_Ty;
  F hy = m->am_B * (m->am_B > 0 ? x1 : x0);
  hy = hy + m->am_D * (m->am_D > 0 ? y1 : y0);
  hy = hy + m->am_Ty;
  if (by_ulps) {
    out->arc_X0 = step_ulps(lx, -kBboxUlps);
    out->arc_Y0 = step_ulps(ly, -kBboxUlps);
    out->arc_X1 = step_ulps(hx, kBboxUlps);
    out->arc_Y1 = step_ulps(hy, kBboxUlps);
  } else {
    const F widen = tolerance / F(10);
    out->arc_X0 = lx - widen;
    out->arc_Y0 = ly - widen;
    out->arc_X1 = hx + widen;
    out->arc_Y1 = hy + widen;
  }
  return out;
}

// ---- classification ----------------------------------------------------------------

template <typename F>
struct Thresholds {
  // Bounds of open intervals: zero and shift are half-widths around 0 for coefficients and
  // translations, one_lo and one_hi enclose 1, and their negatives enclose -1.
  F zero, one_lo, one_hi, shift;
};

// Returns a class code, with kArMatrixTranslates added when the matrix also moves points. The
// order of the tests matters: a value near 1 also passes pos, so the unit cases must come before
// the cases that look at signs alone.
template <typename F>
uint32_t classify(F a, F b, F c, F d, F tx, F ty, const Thresholds<F>& t) {
  auto near0 = [&](F x) { return -t.zero < x && x < t.zero; };
  auto near1 = [&](F x) { return t.one_lo < x && x < t.one_hi; };
  auto near_m1 = [&](F x) { return -t.one_hi < x && x < -t.one_lo; };
  auto pos = [&](F x) { return x > t.zero; };
  auto neg = [&](F x) { return x < -t.zero; };
  // Written as a negated range test, so a NaN translation counts as translating.
  const bool translates = !(-t.shift < tx && tx < t.shift && -t.shift < ty && ty < t.shift);
  const uint32_t shift = translates ? kArMatrixTranslates : 0;
  const bool diagonal = near0(b) && near0(c);
  const bool anti = near0(a) && near0(d);
  if (diagonal && near1(a) && near1(d)) return translates ? kArMatrixTranslates : kArMatrixIdentity;
  if (anti) {
    if (near1(c) && near_m1(b)) return 96 + shift;
    if (near1(b) && near_m1(c)) return 224 + shift;
  }
  if (diagonal) {
    if (near_m1(a) && near_m1(d)) return 160 + shift;
    if (near1(a) && near_m1(d)) return 8 + shift;
    if (near_m1(a) && near1(d)) return 168 + shift;
    if (pos(a) && pos(d)) return 4 + shift;
  }
  if (anti) {
    if (near1(b) && near1(c)) return 104 + shift;
    if (near_m1(b) && near_m1(c)) return 232 + shift;
    if (neg(b) && pos(c)) return 100 + shift;
    if (pos(b) && neg(c)) return 228 + shift;
  }
  if (diagonal) {
    if (neg(a) && neg(d)) return 164 + shift;
    if (pos(a) && neg(d)) return 12 + shift;
    if (neg(a) && pos(d)) return 172 + shift;
  }
  // A coefficient exactly at the zero threshold is neither near 0 nor positive or negative, so
  // such matrices fall through the cases above and end as general.
  if (!near0(a)) return kArMatrixGeneral + shift;
  if (near0(d)) {
    if (pos(b) && pos(c)) return 108 + shift;
    if (neg(b) && neg(c)) return 236 + shift;
  }
  // Only a matrix with all four coefficients near 0 gets here with both conditions true. If it
  // translates, it is reported as general instead.
  if (diagonal && near0(d) && !translates) return kArMatrixZero;
  return kArMatrixGeneral + shift;
}

constexpr Thresholds<double> kThresholdsF64 = {0.001, 0.999, 1.001, 0.01};
constexpr Thresholds<float> kThresholdsF32 = {0.001f, 0.999f, 1.001f, 0.01f};
// The single-precision bounds widened to double. Since double(0.001f) differs from 0.001, a value
// close to a bound can get another class here than with kThresholdsF64.
constexpr Thresholds<double> kThresholdsF64Single = {double(0.001f), double(0.999f),
                                                     double(1.001f), double(0.01f)};

// ---- quarter turns -----------------------------------------------------------------

int32_t reduce_quarters(int32_t q) {
  // The remainder keeps the sign of q, so -1 gives -1 and is moved up to 3 quarter turns.
  int32_t r = q % 4;
  return r < 0 ? r + 4 : r;
}

// Negates in unsigned arithmetic, where the most negative value maps to itself instead of
// overflowing a signed type.
int32_t negate_fx(int32_t v) { return static_cast<int32_t>(0u - static_cast<uint32_t>(v)); }
float negate(float v) { return -v; }
double negate(double v) { return -v; }

// Applies the turn after the matrix: one quarter turn maps a transformed point (x, y) to (-y, x),
// so each x coefficient becomes the negated y coefficient. The copy is needed because the fields
// are exchanged while m is overwritten.
template <typename M, typename Neg>
void rotate_quadrants(M* m, int32_t q, Neg neg) {
  const M o = *m;
  switch (reduce_quarters(q)) {
    case 1: *m = {neg(o.am_B), o.am_A, neg(o.am_D), o.am_C, neg(o.am_Ty), o.am_Tx}; break;
    case 2:
      *m = {neg(o.am_A), neg(o.am_B), neg(o.am_C), neg(o.am_D), neg(o.am_Tx), neg(o.am_Ty)};
      break;
    case 3: *m = {o.am_B, neg(o.am_A), o.am_D, neg(o.am_C), o.am_Ty, neg(o.am_Tx)}; break;
    default: break;
  }
}

// ---- fixed point: 32.32 arithmetic with flags ----------------------------------------

using u128 = unsigned __int128;
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int kShift1616 = 16;
constexpr int kShift248 = 24;

// Unsigned subtraction gives the most negative value its true magnitude, 2^63, which int64_t
// cannot hold.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Whether a narrowed magnitude fits 32 bits with its sign: up to 2^31 - 1 above zero,
// 2^31 below it.
bool fits_32(uint64_t mag, bool negative) {
  constexpr uint64_t kPositiveMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return mag <= kPositiveMax + (negative ? 1 : 0);
}

int64_t with_sign(uint64_t mag, bool negative) {
  return static_cast<int64_t>(negative ? 0 - mag : mag);
}

// Multiplies instead of shifting, which keeps negative values well defined. The results stay
// within 2^47 here and 2^55 for 24.8, so neither widening can overflow.
int64_t widen_1616(int32_t v) { return static_cast<int64_t>(v) * (int64_t{1} << kShift1616); }
int64_t widen_248(int32_t v) { return static_cast<int64_t>(v) * (int64_t{1} << kShift248); }

// The product of two 32.32 magnitudes has 64 fraction bits, and dropping 32 of them rounds toward
// zero: 1.5 * 1.5 gives 2.25 * 2^32. Loss means that a nonzero product vanished entirely, not that
// some bits were dropped. On overflow the low 64 bits are kept.
int64_t fx_mul(int64_t x, int64_t y, uint32_t* flags) {
  const u128 product = static_cast<u128>(magnitude(x)) * magnitude(y);
  const u128 shifted = product >> 32;
  if (shifted > static_cast<u128>(std::numeric_limits<int64_t>::max())) *flags |= kArMatrixFlagOverflow;
  if (x != 0 && y != 0 && shifted == 0) *flags |= kArMatrixFlagLoss;
  const int64_t r = with_sign(static_cast<uint64_t>(shifted), (x < 0) != (y < 0));
  if (r == kI64Min) *flags |= kArMatrixFlagOverflow;
  return r;
}

int64_t fx_add(int64_t x, int64_t y, uint32_t* flags) {
  const int64_t r = static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
  // Operands of the same sign whose wrapped sum has the other sign have overflowed; operands of
  // different signs cannot.
  if ((x < 0) == (y < 0) && (r < 0) != (x < 0)) *flags |= kArMatrixFlagOverflow;
  // The most negative value counts as overflow even when the sum is exact, as for -2^62 plus
  // -2^62, because it has no positive counterpart.
  if (r == kI64Min) *flags |= kArMatrixFlagOverflow;
  return r;
}

int64_t fx_sub(int64_t x, int64_t y, uint32_t* flags) {
  return fx_add(x, with_sign(magnitude(y), y > 0), flags);
}

// 32.32 back to 16.16 (shift 16) or 24.8 (shift 24), rounding toward zero; the range
// test is on the narrowed value, so that it is exact on both sides.
int32_t fx_narrow(int64_t v, int shift, uint32_t* flags) {
  const uint64_t mag = magnitude(v) >> shift;
  if (!fits_32(mag, v < 0)) *flags |= kArMatrixFlagOverflow;
  // As in fx_mul, loss is reported when a nonzero value becomes 0: 0xFFFF narrowed by 16 bits
  // does, while 0x1FFFF becomes 1 without a flag.
  if (v != 0 && mag == 0) *flags |= kArMatrixFlagLoss;
  return static_cast<int32_t>(with_sign(mag, v < 0));
}

int32_t to_1616(int64_t v, uint32_t* flags) { return fx_narrow(v, kShift1616, flags); }
int32_t to_248(int64_t v, uint32_t* flags) { return fx_narrow(v, kShift248, flags); }

// (x << 32) / y in 32.32, sign from both.
int64_t fx_div(int64_t x, int64_t y, uint32_t* flags) {
  if (y == 0) {
    *flags |= kArMatrixFlagDivZero;
    return 0;
  }
  // The shifted dividend can need 96 bits, hence the 128-bit type. For 1.0 / 2.0 this is 2^64 /
  // 2^33 = 2^31, which is 0.5.
  const u128 q = (static_cast<u128>(magnitude(x)) << 32) / magnitude(y);
  if (q > static_cast<u128>(std::numeric_limits<int64_t>::max())) *flags |= kArMatrixFlagOverflow;
  if (x != 0 && q == 0) *flags |= kArMatrixFlagLoss;
  return with_sign(static_cast<uint64_t>(q), (x < 0) != (y < 0));
}

// Integer square root of a 96-bit value, two bits a step.
uint64_t isqrt_128(u128 v) {
  constexpr int kSteps = 48;
  u128 root = 0, rem = 0;
  for (int i = kSteps - 1; i >= 0; --i) {
    // Each step brings two more bits of v into the remainder and settles one bit of the root,
    // which ends rounded down. For v = 9 the last two pairs are 10 and 01: the first leaves root 1
    // and remainder 1, the second makes the remainder 5, equal to the trial 5, so the root is 3.
    // The trial must be formed before root is shifted.
    rem = (rem << 2) | ((v >> (2 * i)) & 3);
    const u128 trial = (root << 2) | 1;
    root <<= 1;
    if (rem >= trial) {
      rem -= trial;
      root |= 1;
    }
  }
  return static_cast<uint64_t>(root);
}

// a*d - b*c in 32.32.
int64_t fx_det(const AR_MatrixFx* m, uint32_t* flags) {
  // Each product is truncated on its own before the subtraction, so a very small determinant can
  // come out as 0.
  const int64_t ad = fx_mul(widen_1616(m->am_A), widen_1616(m->am_D), flags);
  const int64_t bc = fx_mul(widen_1616(m->am_B), widen_1616(m->am_C), flags);
  return fx_sub(ad, bc, flags);
}

// ---- floating decomposition ----------------------------------------------------------

template <typename F>
bool decompose_tol(const auto* m, F* sx, F* sy, F* shear, F* cs, F* sn, F* tx, F* ty, F reference,
                   F measured) {
  const F a = m->am_A, b = m->am_B, c = m->am_C, d = m->am_D;
  *tx = m->am_Tx;
  *ty = m->am_Ty;
  // Lengths below this threshold count as zero. The results satisfy (a, b) = sx * (cs, sn) and (c,
  // d) = shear * (a, b) + sy * (-sn, cs); for example a = 0, b = 2, c = -3, d = 0 gives sx 2, sy
  // 3, cs 0, sn 1 and no shear.
  const F t = (measured / reference) / F(10);
  *sx = std::hypot(a, b);
  const F det = a * d - c * b;
  // The vector (a, b) is too short to divide by, so the direction comes from (c, d) instead. If
  // that is also too short, the rotation is set to none.
  if (*sx < t) {
    *shear = 0;
    *sy = std::hypot(c, d);
    if (*sy < t) {
      *sn = 0;
      *cs = 1;
      return false;
    }
    *sn = -c / *sy;
    *cs = d / *sy;
    return std::fabs(det) > t * t;
  }
  *sy = (a * d - b * c) / *sx;
  *cs = a / *sx;
  *sn = b / *sx;
  *shear = (b * d + c * a) / (*sx * *sx);
  // A small sy alone does not make the matrix singular. With t = 0.1, sx = 100 and sy = 0.05, the
  // determinant is 5, above t * t = 0.01, and the result is true.
  return std::fabs(*sy) >= t ? true : std::fabs(det) > t * t;
}

// Inexact is left out, because ordinary rounding raises it.
constexpr int kFpFaults = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

// The exceptions are read from the status flags around the computation (the previous
// flags are put back), which catches what a trap would without a signal handler.
template <typename F>
bool decompose_exact(const auto* m, F* sx, F* sy, F* shear, F* cs, F* sn, F* tx, F* ty,
                     uint8_t* fault) {
  std::fexcept_t saved;
  std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
  // Volatile operands make the arithmetic happen at run time, between clearing the flags and
  // testing them, rather than being folded or moved. The results go to locals first so that a
  // fault can leave the outputs alone.
  volatile F a = m->am_A, b = m->am_B, c = m->am_C, d = m->am_D;
  F osx, osy, oshear, ocs, osn;
  bool result;
  osx = std::hypot(F(a), F(b));
  if (osx != 0) {
    osy = (a * d - b * c) / osx;
    ocs = a / osx;
    osn = b / osx;
    oshear = (b * d + c * a) / (osx * osx);
    result = osy != 0;
  } else {
    oshear = 0;
    osy = std::hypot(F(c), F(d));
    if (osy != 0) {
      osn = -c / osy;
      ocs = d / osy;
    } else {
      osn = 0;
      ocs = 1;
    }
    result = false;
  }
  volatile F sink = osy + ocs + osn + oshear;  // every result computed before the test
  (void)sink;
  const bool faulted = std::fetestexcept(kFpFaults) != 0;
  // Restores the caller's status flags, so exceptions raised in here do not leak out and earlier
  // ones are not lost.
  std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
  *tx = m->am_Tx;
  *ty = m->am_Ty;
  // On a fault the translation has been written, but the scales, shear, cosine and sine keep
  // whatever the caller had in them.
  if (faulted) {
    *fault = 1;
    return false;
  }
  *fault = 0;
  *sx = osx;
  *sy = osy;
  *shear = oshear;
  *cs = ocs;
  *sn = osn;
  return result;
}

// ---- packing --------------------------------------------------------------------------

constexpr uint32_t kPackedMaxPositive = 0xFFFF1;  // about 1.99997
// Both saturation codes use exponent 1, so the mantissa counts units of 2^-15: 0xFFFF1 holds 65535
// and 0x100001 holds -65536.
constexpr uint32_t kPackedMinNegative = 0x100001; // -2
constexpr uint32_t kPackedMask = 0x1FFFFF;
// Limits on the quotient with 30 fraction bits, about 1.99985 in size. After rounding, the upper
// one packs to mantissa 65531, short of the saturation code.
constexpr int64_t kNarrowMax = 0x7FFD7FFF;
constexpr int64_t kNarrowMin = -0x7FFD8000;
constexpr int kExpTop = 1;
constexpr int kExpBottom = -13;
constexpr int kExpNone = -14;
constexpr uint32_t kMantissaCarry = 0x10000;

// The exponent occupies the low 4 bits modulo 16 and the signed 17-bit mantissa the bits above.
// Exponents run from -14 to 1, exactly 16 values, so no two share a code.
uint32_t pack_fields(int e, int64_t m) {
  return ((static_cast<uint32_t>(e) & 15u) | (static_cast<uint32_t>(m) << 4)) & kPackedMask;
}

}  // namespace

// The plain variants widen each edge by kBboxUlps representable values and ignore the tolerance
// argument of the template; the tol variants widen by a tenth of the given tolerance.
AR_RectF32* AR_matrix_transform_bbox_f32(AR_RectF32* out, const AR_MatrixF32* m,
                                         const AR_RectF32* rect) {
  return transform_bbox<float>(out, m, rect, true, 0.0f);
}

AR_RectF64* AR_matrix_transform_bbox_f64(AR_RectF64* out, const AR_MatrixF64* m,
                                         const AR_RectF64* rect) {
  return transform_bbox<double>(out, m, rect, true, 0.0);
}

AR_RectF32* AR_matrix_transform_bbox_tol_f32(AR_RectF32* out, const AR_MatrixF32* m,
                                             const AR_RectF32* rect, float tolerance) {
  return transform_bbox<float>(out, m, rect, false, tolerance);
}

AR_RectF64* AR_matrix_transform_bbox_tol_f64(AR_RectF64* out, const AR_MatrixF64* m,
                                             const AR_RectF64* rect, double tolerance) {
  return transform_bbox<double>(out, m, rect, false, tolerance);
}

uint32_t AR_matrix_classify_f32(const AR_MatrixF32* m) {
  return classify<float>(m->am_A, m->am_B, m->am_C, m->am_D, m->am_Tx, m->am_Ty, kThresholdsF32);
}

uint32_t AR_matrix_classify_f64(const AR_MatrixF64* m) {
  return classify<double>(m->am_A, m->am_B, m->am_C, m->am_D, m->am_Tx, m->am_Ty, kThresholdsF64);
}

uint32_t AR_matrix_classify_f64_single(const AR_MatrixF64* m) {
  return classify<double>(m->am_A, m->am_B, m->am_C, m->am_D, m->am_Tx, m->am_Ty,
                          kThresholdsF64Single);
}

// An int32_t times a power of two is exact in double, so the thresholds apply to the true values.
// A translation of 2 units is 0.0078 and does not count as moving, while 3 units are 0.0117 and
// do.
uint32_t AR_matrix_classify_fx(const AR_MatrixFx* m) {
  constexpr double kFrom1616 = 1.0 / 65536.0;
  constexpr double kFrom248 = 1.0 / 256.0;
  const AR_MatrixF64 d = {m->am_A * kFrom1616, m->am_B * kFrom1616, m->am_C * kFrom1616,
                          m->am_D * kFrom1616, m->am_Tx * kFrom248,  m->am_Ty * kFrom248};
  return AR_matrix_classify_f64(&d);
}

void AR_matrix_rotate_quadrants_f32(AR_MatrixF32* m, int32_t quarter_turns) {
  // The lambda selects one overload of negate; the bare name could not be deduced as a template
  // argument.
  rotate_quadrants(m, quarter_turns, [](float v) { return negate(v); });
}

void AR_matrix_rotate_quadrants_f64(AR_MatrixF64* m, int32_t quarter_turns) {
  rotate_quadrants(m, quarter_turns, [](double v) { return negate(v); });
}

void AR_matrix_rotate_quadrants_fx(AR_MatrixFx* m, int32_t quarter_turns) {
  rotate_quadrants(m, quarter_turns, negate_fx);
}

// The product applies first and then second to a point. Everything is read and computed in locals
// before out is written, so out may be either operand.
uint32_t AR_matrix_multiply_fx(const AR_MatrixFx* first, const AR_MatrixFx* second,
                               AR_MatrixFx* out) {
  uint32_t f = 0;
  const int64_t a1 = widen_1616(first->am_A), b1 = widen_1616(first->am_B);
  const int64_t c1 = widen_1616(first->am_C), d1 = widen_1616(first->am_D);
  const int64_t tx1 = widen_248(first->am_Tx), ty1 = widen_248(first->am_Ty);
  const int64_t a2 = widen_1616(second->am_A), b2 = widen_1616(second->am_B);
  const int64_t c2 = widen_1616(second->am_C), d2 = widen_1616(second->am_D);
  const int64_t tx2 = widen_248(second->am_Tx), ty2 = widen_248(second->am_Ty);
  const int64_t a = fx_add(fx_mul(a1, a2, &f), fx_mul(b1, c2, &f), &f);
  const int64_t b = fx_add(fx_mul(a1, b2, &f), fx_mul(b1, d2, &f), &f);
  const int64_t c = fx_add(fx_mul(c1, a2, &f), fx_mul(d1, c2, &f), &f);
  const int64_t d = fx_add(fx_mul(c1, b2, &f), fx_mul(d1, d2, &f), &f);
  const int64_t tx = fx_add(fx_add(fx_mul(tx1, a2, &f), fx_mul(ty1, c2, &f), &f), tx2, &f);
  const int64_t ty = fx_add(fx_add(fx_mul(tx1, b2, &f), fx_mul(ty1, d2, &f), &f), ty2, &f);
  *out = {to_1616(a, &f), to_1616(b, &f), to_1616(c, &f), to_1616(d, &f),
          to_248(tx, &f), to_248(ty, &f)};
  return f;
}

// Scales the output of the matrix: sx multiplies what contributes to x (A, C, Tx), and sy what
// contributes to y (B, D, Ty).
uint32_t AR_matrix_scale_fx(AR_MatrixFx* m, int32_t sx, int32_t sy) {
  uint32_t f = 0;
  // 32-bit by 16.16: the 64-bit product shifted right 16, sign kept.
  auto scale = [&f](int32_t v, int32_t s) {
    const int64_t product = static_cast<int64_t>(v) * s;
    const uint64_t mag = magnitude(product) >> kShift1616;
    if (!fits_32(mag, product < 0)) f |= kArMatrixFlagOverflow;
    // A coefficient of 1 unit scaled by 0.5 gives 32768, which shifts to 0 and counts as loss.
    if (product != 0 && mag == 0) f |= kArMatrixFlagLoss;
    return static_cast<int32_t>(with_sign(mag, product < 0));
  };
  m->am_A = scale(m->am_A, sx);
  m->am_C = scale(m->am_C, sx);
  m->am_B = scale(m->am_B, sy);
  m->am_D = scale(m->am_D, sy);
  m->am_Tx = to_248(fx_mul(widen_248(m->am_Tx), widen_1616(sx), &f), &f);
  m->am_Ty = to_248(fx_mul(widen_248(m->am_Ty), widen_1616(sy), &f), &f);
  return f;
}

bool AR_matrix_decompose_f32(const AR_MatrixF32* m, float* sx, float* sy, float* shear, float* cos,
                             float* sin, float* tx, float* ty, float reference, float measured) {
  return decompose_tol<float>(m, sx, sy, shear, cos, sin, tx, ty, reference, measured);
}

bool AR_matrix_decompose_f64(const AR_MatrixF64* m, double* sx, double* sy, double* shear,
                             double* cos, double* sin, double* tx, double* ty, double reference,
                             double measured) {
  return decompose_tol<double>(m, sx, sy, shear, cos, sin, tx, ty, reference, measured);
}

bool AR_matrix_decompose_exact_f32(const AR_MatrixF32* m, float* sx, float* sy, float* shear,
                                   float* cos, float* sin, float* tx, float* ty, uint8_t* fault) {
  return decompose_exact<float>(m, sx, sy, shear, cos, sin, tx, ty, fault);
}

bool AR_matrix_decompose_exact_f64(const AR_MatrixF64* m, double* sx, double* sy, double* shear,
                                   double* cos, double* sin, double* tx, double* ty,
                                   uint8_t* fault) {
  return decompose_exact<double>(m, sx, sy, shear, cos, sin, tx, ty, fault);
}

// Unlike the floating decomposition, this one takes sy from the length of (B, D), then sx as
// determinant / sy, the shear as (A*B + C*D) / determinant and the tangent as B / D.
uint32_t AR_matrix_decompose_fx(const AR_MatrixFx* m, int32_t* sx, int32_t* sy, int32_t* shear,
                                int32_t* tangent, uint8_t* invertible) {
  uint32_t f = 0;
  const int64_t det = fx_det(m, &f);
  // With a zero determinant only invertible is written; the other outputs keep their old values.
  if (det == 0) {
    *invertible = 0;
    return f;
  }
  *invertible = 1;
  int64_t sy32;  // 32.32
  // When B or D is 0, the other one is used directly and keeps its sign, so D = -2 gives sy = -2.
  // The square root below never gives a negative sy.
  if (m->am_B == 0) {
    sy32 = widen_1616(m->am_D);
  } else if (m->am_D == 0) {
    sy32 = widen_1616(m->am_B);
  } else {
    const int64_t b = widen_1616(m->am_B), d = widen_1616(m->am_D);
    // The squares get their own flag word, so an overflow there is reported as a square root
    // overflow and not as a plain one. The zero sy that follows also makes the division for sx
    // raise the zero-divide flag. Without overflow, B = 3 and D = 4 sum to 25 and give 5.
    uint32_t sum_flags = 0;
    const int64_t sum = fx_add(fx_mul(b, b, &sum_flags), fx_mul(d, d, &sum_flags), &sum_flags);
    f |= sum_flags & ~kArMatrixFlagOverflow;
    if ((sum_flags & kArMatrixFlagOverflow) != 0 || sum < 0) {
      f |= kArMatrixFlagSqrtOverflow;
      sy32 = 0;
    } else {
      // sqrt of a 32.32 value in 32.32: sqrt(v * 2^32).
      sy32 = static_cast<int64_t>(isqrt_128(static_cast<u128>(sum) << 32));
    }
  }
  *sy = to_1616(sy32, &f);
  *sx = to_1616(fx_div(det, sy32, &f), &f);
  const int64_t a = widen_1616(m->am_A), b = widen_1616(m->am_B);
  const int64_t c = widen_1616(m->am_C), d = widen_1616(m->am_D);
  const int64_t products = fx_add(fx_mul(a, b, &f), fx_mul(c, d, &f), &f);
  const int64_t ratio = fx_div(static_cast<int64_t>(magnitude(products)),
                               static_cast<int64_t>(magnitude(det)), &f);
  // The division ran on magnitudes, so the sign is put back here. For zero products and a negative
  // determinant this is true, but negating 0 has no effect.
  const bool negative = (products < 0) != (det < 0);
  *shear = to_1616(negative ? -ratio : ratio, &f);
  // B = 1.0 and D = 2.0 give 65536 * 65536 / 131072 = 32768, which is 0.5. With D = 0 the tangent
  // is the largest value whatever the sign of B, and no flag is raised.
  if (m->am_D != 0) {
    const int64_t t = (static_cast<int64_t>(m->am_B) * 65536) / m->am_D;
    if (t > std::numeric_limits<int32_t>::max() || t < std::numeric_limits<int32_t>::min())
      f |= kArMatrixFlagOverflow;
    *tangent = static_cast<int32_t>(t);
  } else {
    *tangent = std::numeric_limits<int32_t>::max();
  }
  return f;
}

uint32_t AR_matrix_transform_rect_fx(const AR_MatrixFx* m, int32_t x0, int32_t y0, int32_t x1,
                                     int32_t y1, int32_t* corners, int32_t* box) {
  uint32_t f = 0;
  // Corners go around the rectangle: (x0, y0), (x1, y0), (x1, y1), (x0, y1). The inputs are whole
  // numbers, the outputs 24.8.
  const int32_t xs[4] = {x0, x1, x1, x0};
  const int32_t ys[4] = {y0, y0, y1, y1};
  int32_t out[8];
  for (int i = 0; i < 4; ++i) {
    // Integer corner to 24.8, then to 32.32.
    const int64_t x = static_cast<int64_t>(xs[i]) * (int64_t{1} << 32);
    const int64_t y = static_cast<int64_t>(ys[i]) * (int64_t{1} << 32);
    // 24.8 has 24 signed integer bits, so a coordinate outside -2^23 to 2^23 - 1 is flagged,
    // although it still fits the 32.32 value used below.
    if (xs[i] >= (1 << 23) || xs[i] < -(1 << 23) || ys[i] >= (1 << 23) || ys[i] < -(1 << 23))
      f |= kArMatrixFlagOverflow;
    const int64_t px = fx_add(fx_add(fx_mul(widen_1616(m->am_A), x, &f),
                                     fx_mul(widen_1616(m->am_C), y, &f), &f),
                              widen_248(m->am_Tx), &f);
    const int64_t py = fx_add(fx_add(fx_mul(widen_1616(m->am_B), x, &f),
                                     fx_mul(widen_1616(m->am_D), y, &f), &f),
                              widen_248(m->am_Ty), &f);
    out[2 * i] = to_248(px, &f);
    out[2 * i + 1] = to_248(py, &f);
  }
  if (corners != nullptr)
    for (int i = 0; i < 8; ++i) corners[i] = out[i];
  if (box != nullptr) {
    // An affine map takes the extremes of a rectangle to its corners, so four points are enough.
    // The box is stored as minimum x, minimum y, maximum x, maximum y.
    box[0] = box[2] = out[0];
    box[1] = box[3] = out[1];
    for (int i = 1; i < 4; ++i) {
      box[0] = std::min(box[0], out[2 * i]);
      box[2] = std::max(box[2], out[2 * i]);
      box[1] = std::min(box[1], out[2 * i + 1]);
      box[3] = std::max(box[3], out[2 * i + 1]);
    }
  }
  return f;
}

uint32_t AR_matrix_packed_inverse_range_fx(const AR_MatrixFx* m, uint32_t* packed,
                                           uint8_t* invertible, uint8_t narrow_range) {
  uint32_t f = 0;
  const int64_t det = fx_det(m, &f);
  // Nothing is written to packed in this case, so callers must look at invertible first.
  if (det == 0) {
    *invertible = 0;
    return f;
  }
  *invertible = 1;
  // The inverse is these four values divided by the determinant, in the order A, B, C, D. Its
  // translation is not produced.
  const int32_t values[4] = {m->am_D, negate_fx(m->am_B), negate_fx(m->am_C), m->am_A};
  for (int i = 0; i < 4; ++i) {
    uint8_t overflow = 0;
    packed[i] = AR_pack_matrix_coefficient(values[i], det, narrow_range, &overflow);
    // One coefficient out of range does not stop the rest: its slot holds the saturation code and
    // the others are still packed.
    if (overflow != 0) f |= kArMatrixFlagOverflow;
  }
  return f;
}

uint32_t AR_matrix_packed_inverse_fx(const AR_MatrixFx* m, uint32_t* packed, uint8_t* invertible) {
  return AR_matrix_packed_inverse_range_fx(m, packed, invertible, 0);
}

uint32_t AR_pack_matrix_coefficient(int32_t value, int64_t det, uint8_t narrow_range,
                                    uint8_t* overflow) {
  constexpr int64_t kTwoTo30 = int64_t{1} << 30;
  // Brings the determinant from 32.32 to 16.16, so that dividing value * 2^30 by it leaves 30
  // fraction bits. A determinant under 2^16 in size becomes 0 here, and the next step then skips
  // the division.
  const int64_t divisor = det / 65536;
  // |value| * 2^30 stays below 2^61.
  const int64_t scaled = static_cast<int64_t>(value) * kTwoTo30;
  const int64_t q = divisor == 0 ? scaled : scaled / divisor;
  const int64_t hi = narrow_range != 0 ? kNarrowMax : std::numeric_limits<int32_t>::max();
  const int64_t lo = narrow_range != 0 ? kNarrowMin : std::numeric_limits<int32_t>::min();
  if (q > hi) {
    *overflow = 1;
    return kPackedMaxPositive;
  }
  if (q < lo) {
    *overflow = 1;
    return kPackedMinNegative;
  }
  *overflow = 0;
  const uint32_t bits = static_cast<uint32_t>(q);
  // Searches downward for the first two neighbouring bits that differ, which is where the sign
  // bits end and the number begins. For 1.0, q is 2^30: bits 31 and 30 are 0 and 1, so the
  // exponent is 1, the mantissa 2^30 >> 15 = 32768 and the code 0x80001.
  for (int e = kExpTop; e >= kExpBottom; --e) {
    const uint32_t top = (bits >> (e + 30)) & 1;
    const uint32_t next = (bits >> (e + 29)) & 1;
    const int shift = e + 14;
    if (top == 0 && next == 1) {
      const int64_t m = q >> shift;
      const bool exact = (q & ((int64_t{1} << shift) - 1)) == 0;
      if (exact) return pack_fields(e, m);
      // An inexact positive mantissa is rounded up. Reaching 65536 would set its sign bit, so it
      // is halved to 32768 under the next exponent; at the top exponent there is none, and the
      // mantissa stays rounded down.
      if (m + 1 < kMantissaCarry) return pack_fields(e, m + 1);
      return e < kExpTop ? pack_fields(e + 1, (m + 1) / 2) : pack_fields(e, m);
    }
    // The arithmetic shift rounds negative values toward minus infinity, so they also grow in size
    // when inexact. The mantissa cannot pass -65536, so no carry needs handling.
    if (top == 1 && next == 0) return pack_fields(e, q >> shift);
  }
  // No pair differed, so q already fits the 17-bit mantissa and is stored unshifted and exact.
  return pack_fields(kExpNone, q);
}

double AR_unpack_matrix_coefficient(uint32_t packed) {
  const int field = static_cast<int>(packed & 15u);
  // Fields 0 and 1 are the exponents themselves, and 2 to 15 stand for -14 to -1.
  const int e = field <= 1 ? field : field - 16;
  int32_t m = static_cast<int32_t>((packed >> 4) & 0x1FFFF);
  // Extends the sign of the 17-bit mantissa: 0x10000 becomes -65536, and with exponent 1 the
  // result is -2.
  if ((m & 0x10000) != 0) m -= 0x20000;
  return std::ldexp(static_cast<double>(m), e - 16);
}
