// Single colour values: copy, compare, depth changes, arithmetic and conversion.
#include "ostra/convert/arr-colour-value.h"

#include <cmath>
#include <cstring>

#include "ostra/convert/pixconv-priv.h"

using namespace pixconv;

namespace {

constexpr uint8_t kFloatBits = 32;
constexpr uint32_t kMaxIntBits = 16;
constexpr int kMaxFloatColour = kArrColourFloatValues - 1;  // values 1..5
constexpr int kMaxIntColour = kArrColourIntValues - 1;
constexpr double kFloatTolerance = 1e-9;
constexpr uint32_t kDiffMax = 65535;

bool is_float(const ARR_ColourValue* c) { return c->cv_Bits == kFloatBits; }
bool int_bits_ok(uint32_t bits) { return bits >= 1 && bits <= kMaxIntBits; }
// Largest value of a depth: 8 bits give 255. Depths past 16 are treated as 16, which keeps the
// shift in range for the float marker 32.
uint32_t int_max(uint32_t bits) { return (1u << (bits > kMaxIntBits ? kMaxIntBits : bits)) - 1; }

// Colour channels, bounded by the record's storage.
int colour_count(const ARR_ColourValue* c) {
  // Alpha is counted in cv_NumChannels but lives at index 0, so it is taken off here: 5 channels
  // with alpha give 4 colours at indices 1 to 4.
  const int n = static_cast<int>(c->cv_NumChannels) - (c->cv_HasAlpha ? 1 : 0);
  const int cap = is_float(c) ? kMaxFloatColour : kMaxIntColour;
  return n < 0 ? 0 : (n > cap ? cap : n);
}
// Loops from here to colour_count cover alpha only when the value has it.
int first_in_use(const ARR_ColourValue* c) { return c->cv_HasAlpha ? 0 : 1; }

// Moves the value to the top of the new depth and repeats its bits downwards, doubling the filled
// width each round. From 1 to 8 bits, 1 becomes 0x80, 0xC0, 0xF0, then 0xFF, so full stays full.
// Needs from >= 1 and to >= from.
uint32_t widen_bits(uint32_t v, uint32_t from, uint32_t to) {
  v <<= (to - from);
  for (uint32_t w = from; w < to; w *= 2) v |= v >> w;
  return v & int_max(to);
}

}  // namespace

void ARR_colour_copy(ARR_ColourValue* dst, const ARR_ColourValue* src) {
  std::memcpy(dst, src, sizeof *dst);
}

// Changes the depth in place. Each refusal comes before the first write, so false leaves the value
// as it was.
bool ARR_colour_set_depth(ARR_ColourValue* c, uint32_t bits) {
  const uint32_t s = c->cv_Bits;
  if (s == bits && (s == kFloatBits || int_bits_ok(s))) return true;
  const int first = first_in_use(c), last = colour_count(c);
  if (s == kFloatBits) {
    if (!int_bits_ok(bits)) return false;
    const uint32_t m = int_max(bits);
    // The integers are gathered aside and stored after the last float is read, so the result does
    // not depend on whether the two arrays share storage.
    uint16_t out[kArrColourIntValues];
    std::memset(out, 0, sizeof out);
    for (int i = first; i <= last; ++i)
      out[i] = static_cast<uint16_t>(float_to_int(c->cv_FloatValues[i], m));
    std::memcpy(c->cv_Values, out, sizeof out);
    c->cv_Bits = static_cast<uint8_t>(bits);
    return true;
  }
  if (!int_bits_ok(s)) return false;
  if (bits == kFloatBits) {
    // A float value has room for values 0..5 only.
    const int n = static_cast<int>(c->cv_NumChannels) - (c->cv_HasAlpha ? 1 : 0);
    // The raw count is tested because colour_count would clamp it and silently drop the colours
    // that do not fit.
    if (n > kMaxFloatColour) return false;
    const float m = static_cast<float>(int_max(s));
    float out[kArrColourFloatValues] = {};
    for (int i = first; i <= last; ++i) out[i] = static_cast<float>(c->cv_Values[i]) / m;
    std::memcpy(c->cv_FloatValues, out, sizeof out);
    c->cv_Bits = kFloatBits;
    return true;
  }
  if (!int_bits_ok(bits)) return false;
  for (int i = first; i <= last; ++i) {
    const uint32_t v = c->cv_Values[i];
    // Widening repeats bits and narrowing drops the low ones without rounding: 0xAB at 8 bits
    // becomes 0xA at 4. Going up and back down therefore returns the starting value.
    c->cv_Values[i] = static_cast<uint16_t>(bits > s ? widen_bits(v, s, bits) : v >> (s - bits));
  }
  c->cv_Bits = static_cast<uint8_t>(bits);
  return true;
}

// Compares copies brought to the deeper of the two depths, so neither argument changes. The number
// of colours must agree, but the presence of alpha need not.
bool ARR_colour_equal(const ARR_ColourValue* a, const ARR_ColourValue* b) {
  const int na = static_cast<int>(a->cv_NumChannels) - (a->cv_HasAlpha ? 1 : 0);
  const int nb = static_cast<int>(b->cv_NumChannels) - (b->cv_HasAlpha ? 1 : 0);
  if (na != nb) return false;
  ARR_ColourValue x, y;
  ARR_colour_copy(&x, a);
  ARR_colour_copy(&y, b);
  // Float counts as the deepest; its bits field (32) already says so.
  if (x.cv_Bits < y.cv_Bits) {
    // The change fails, for example, when an integer value with more than five colours meets a
    // float one; the two then count as unequal.
    if (!ARR_colour_set_depth(&x, y.cv_Bits)) return false;
  } else if (y.cv_Bits < x.cv_Bits) {
    if (!ARR_colour_set_depth(&y, x.cv_Bits)) return false;
  }
  const int n = colour_count(&x);
  if (is_float(&x)) {
    // Neighbouring floats just below 1 lie about 6e-8 apart, so there this tolerance amounts to
    // exact equality; it gives leeway only to small values. A NaN is near nothing.
    const auto near = [](float p, float q) {
      return std::fabs(static_cast<double>(p) - static_cast<double>(q)) <= kFloatTolerance;
    };
    // A value without alpha counts as opaque, so it equals the same colours with full alpha. The
    // integer branch below does likewise with the depth's maximum.
    const float ax = x.cv_HasAlpha ? x.cv_FloatValues[0] : 1.0f;
    const float ay = y.cv_HasAlpha ? y.cv_FloatValues[0] : 1.0f;
    if (!near(ax, ay)) return false;
    for (int i = 1; i <= n; ++i)
      if (!near(x.cv_FloatValues[i], y.cv_FloatValues[i])) return false;
    return true;
  }
  const uint32_t m = int_max(x.cv_Bits);
  const uint32_t ax = x.cv_HasAlpha ? x.cv_Values[0] : m;
  const uint32_t ay = y.cv_HasAlpha ? y.cv_Values[0] : m;
  if (ax != ay) return false;
  for (int i = 1; i <= n; ++i)
    if (x.cv_Values[i] != y.cv_Values[i]) return false;
  return true;
}

// Opaque means no alpha at all, or alpha at or above full, so a float alpha of 1.5 passes too.
bool ARR_colour_is_opaque(const ARR_ColourValue* c) {
  if (!c->cv_HasAlpha) return true;
  if (is_float(c)) return c->cv_FloatValues[0] >= 1.0f;
  return c->cv_Values[0] >= int_max(c->cv_Bits);
}

// Integer values take 2 bytes whatever their depth, floats 4. Four integer channels give 8 + 8 =
// 16 bytes, four float ones 24.
uint32_t ARR_colour_used_size(const ARR_ColourValue* c) {
  constexpr uint32_t kHeader = 8;
  return kHeader + (is_float(c) ? 4u : 2u) * c->cv_NumChannels;
}

// Looks at the colours only and ignores alpha. Float values answer false even at 1.0, and an
// integer value with no colours answers true.
bool ARR_colour_is_max(const ARR_ColourValue* c) {
  if (is_float(c)) return false;
  const uint32_t m = int_max(c->cv_Bits);
  for (int i = 1; i <= colour_count(c); ++i)
    if (c->cv_Values[i] != m) return false;
  return true;
}

// Adds the alpha test to ARR_colour_is_max; a value without alpha is judged by its colours alone.
bool ARR_colour_is_max_all(const ARR_ColourValue* c) {
  if (is_float(c)) return false;
  if (c->cv_HasAlpha && c->cv_Values[0] != int_max(c->cv_Bits)) return false;
  return ARR_colour_is_max(c);
}

bool ARR_colour_is_zero(const ARR_ColourValue* c) {
  if (is_float(c)) return false;
  for (int i = 1; i <= colour_count(c); ++i)
    if (c->cv_Values[i] != 0) return false;
  return true;
}

// Needs a real alpha channel at 0, so a value without alpha never qualifies, even when its colours
// are all 0.
bool ARR_colour_is_transparent_zero(const ARR_ColourValue* c) {
  if (is_float(c) || !c->cv_HasAlpha) return false;
  return c->cv_Values[0] == 0 && ARR_colour_is_zero(c);
}

namespace {

// Runs fn over the values in use of a, writing a fresh record with a's layout to out.
template <class IntFn, class FloatFn>
void combine(const ARR_ColourValue* a, ARR_ColourValue* out, IntFn int_fn, FloatFn float_fn) {
  // The result is built in r and copied out last, so out may be the same record as any operand.
  // Alpha, when a has it, goes through the same function as the colours.
  ARR_ColourValue r;
  ARR_colour_copy(&r, a);
  const int first = first_in_use(a), last = colour_count(a);
  if (is_float(a)) {
    for (int i = first; i <= last; ++i) r.cv_FloatValues[i] = float_fn(i);
  } else {
    const uint32_t m = int_max(a->cv_Bits);
    for (int i = first; i <= last; ++i) r.cv_Values[i] = static_cast<uint16_t>(int_fn(i, m));
  }
  ARR_colour_copy(out, &r);
}

}  // namespace

// b is read in a's format, so both must share depth and layout. Integer sums stop at the depth's
// maximum (200 + 100 at 8 bits gives 255); float sums are not limited.
void ARR_colour_add(const ARR_ColourValue* a, const ARR_ColourValue* b, ARR_ColourValue* out) {
  combine(
      a, out,
      [&](int i, uint32_t m) {
        const uint32_t s = static_cast<uint32_t>(a->cv_Values[i]) + b->cv_Values[i];
        return s > m ? m : s;
      },
      [&](int i) { return a->cv_FloatValues[i] + b->cv_FloatValues[i]; });
}

// Averages two values, or three when c is given. Integer results round down: 1 and 2 give 1. Three
// 16-bit values cannot overflow the 32-bit sum.
void ARR_colour_average(const ARR_ColourValue* a, const ARR_ColourValue* b,
                        const ARR_ColourValue* c, ARR_ColourValue* out) {
  combine(
      a, out,
      [&](int i, uint32_t) {
        const uint32_t s = static_cast<uint32_t>(a->cv_Values[i]) + b->cv_Values[i];
        return c != nullptr ? (s + c->cv_Values[i]) / 3 : s >> 1;
      },
      [&](int i) {
        const float s = a->cv_FloatValues[i] + b->cv_FloatValues[i];
        if (c == nullptr) return s * 0.5f;
        return static_cast<float>((s + c->cv_FloatValues[i]) / 3.0);
      });
}

// Dividing by the total means the weights need not add up to 1, but their sum must not be 0.
// Integers 10 and 20 with weights 1 and 3 give 70 / 4 = 17.5, stored as 17. A null c drops both
// its value and its weight.
void ARR_colour_blend(const ARR_ColourValue* a, const ARR_ColourValue* b, const ARR_ColourValue* c,
                      float wa, float wb, float wc, ARR_ColourValue* out) {
  const float total = c != nullptr ? (wa + wb) + wc : wa + wb;
  const auto mix = [&](float x, float y, float z) {
    float s = x * wa + y * wb;
    if (c != nullptr) s = s + z * wc;
    return s / total;
  };
  combine(
      a, out,
      [&](int i, uint32_t) {
        const float z = c != nullptr ? static_cast<float>(c->cv_Values[i]) : 0.0f;
        return static_cast<uint32_t>(trunc_i32(
            mix(static_cast<float>(a->cv_Values[i]), static_cast<float>(b->cv_Values[i]), z)));
      },
      [&](int i) {
        const float z = c != nullptr ? c->cv_FloatValues[i] : 0.0f;
        return mix(a->cv_FloatValues[i], b->cv_FloatValues[i], z);
      });
}

namespace {

// Largest |a - b| over the values in use of a, in the values' own units.
double largest_difference(const ARR_ColourValue* a, const ARR_ColourValue* b) {
  double d = 0;
  // Alpha takes part when a has it. b is read in a's format, so the two must already agree in
  // depth.
  for (int i = first_in_use(a); i <= colour_count(a); ++i) {
    const double x = is_float(a) ? a->cv_FloatValues[i] : a->cv_Values[i];
    const double y = is_float(a) ? b->cv_FloatValues[i] : b->cv_Values[i];
    if (std::fabs(x - y) > d) d = std::fabs(x - y);
  }
  return d;
}

}  // namespace

// Integer differences stay in units of a's depth; float ones are brought to an integer scale that
// tops out at 65535.
int32_t ARR_colour_max_difference(const ARR_ColourValue* a, const ARR_ColourValue* b) {
  const double d = largest_difference(a, b);
  if (!is_float(a)) return static_cast<int32_t>(d);
  return static_cast<int32_t>(float_to_int(static_cast<float>(d), kDiffMax));
}

// Integer differences are divided by the depth's maximum, so 51 at 8 bits gives 0.2. Float
// differences are returned as they are.
float ARR_colour_max_difference_norm(const ARR_ColourValue* a, const ARR_ColourValue* b) {
  const float d = static_cast<float>(largest_difference(a, b));
  if (is_float(a)) return d;
  return d / static_cast<float>(int_max(a->cv_Bits));
}

namespace {

// trunc(x / M + 0.5): the quotient in single precision, the half added in double.
uint16_t round_quotient(uint32_t num, uint32_t den) {
  const float q = static_cast<float>(num) / static_cast<float>(den);
  return static_cast<uint16_t>(trunc_i32(static_cast<double>(q) + 0.5));
}

}  // namespace

// Multiplies each colour by alpha as a fraction of full and leaves alpha itself alone. A value
// without alpha is unchanged.
void ARR_colour_premultiply(ARR_ColourValue* c) {
  if (!c->cv_HasAlpha) return;
  const int n = colour_count(c);
  if (is_float(c)) {
    for (int i = 1; i <= n; ++i) c->cv_FloatValues[i] = c->cv_FloatValues[i] * c->cv_FloatValues[0];
    return;
  }
  const uint32_t a = c->cv_Values[0], m = int_max(c->cv_Bits);
  for (int i = 1; i <= n; ++i) {
    const uint32_t v = c->cv_Values[i];
    uint32_t r;
    if (c->cv_Bits == 8) {
      r = pixconv_premultiply8(v, a);
    } else if (c->cv_Bits == 16) {
      r = pixconv_premultiply16(v, a);
    } else {
      // Other depths divide the product by the maximum: at 4 bits, colour 8 with alpha 7 gives 56
      // / 15 = 3.73, rounded to 4. Up to 15 bits the product fits in 32 bits.
      r = round_quotient(v * a, m);
    }
    c->cv_Values[i] = static_cast<uint16_t>(r);
  }
}

// Divides the colours by alpha. With alpha 0 there is nothing to divide by, so the colours stay as
// they are.
void ARR_colour_unpremultiply(ARR_ColourValue* c) {
  if (!c->cv_HasAlpha) return;
  const int n = colour_count(c);
  if (is_float(c)) {
    const float a = c->cv_FloatValues[0];
    // Written as a negated test so that a NaN alpha is turned away along with zero and negative
    // ones.
    if (!(a > 0.0f)) return;
    for (int i = 1; i <= n; ++i) c->cv_FloatValues[i] = c->cv_FloatValues[i] / a;
    return;
  }
  const uint32_t a = c->cv_Values[0], m = int_max(c->cv_Bits);
  if (a == 0) return;
  for (int i = 1; i <= n; ++i) {
    const uint32_t v = c->cv_Values[i];
    uint32_t r;
    if (c->cv_Bits == 8) {
      // The table holds a row of 256 colours for each alpha: alpha 2 with colour 3 reads entry
      // 515. The masks keep the index below 65536.
      r = unpremultiply_table_u8[(a & 0xFF) * 256 + (v & 0xFF)];
    } else if (c->cv_Bits == 16) {
      r = pixconv_unpremultiply16(v, a);
    } else {
      // A colour at or above its alpha would come out at full or beyond, so it is set to full.
      // Otherwise, at 4 bits, 3 with alpha 6 gives 45 / 6 = 7.5, rounded to 8.
      r = v >= a ? m : round_quotient(v * m, a);
    }
    c->cv_Values[i] = static_cast<uint16_t>(r);
  }
}

namespace {

// C++ division truncates toward zero, so a quotient with a remainder and operands of unlike sign
// is stepped down by one: -7 / 2 gives -4, not -3.
int64_t floor_div(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d != 0 && (n < 0) != (d < 0)) ? q - 1 : q;
}

}  // namespace

// Lays the colours over a background, bg_first for value 1 and bg_rest for the others, both in
// units of the value's own depth. At 8 bits, 200 over 100 with alpha 128 gives 100 + 50 = 150.
// Alpha is kept, and float values are left alone.
void ARR_colour_composite(ARR_ColourValue* c, uint32_t bg_first, uint32_t bg_rest) {
  if (is_float(c) || !c->cv_HasAlpha || !int_bits_ok(c->cv_Bits)) return;
  // 64-bit: |c - bg| * a reaches 2^32 at 16 bits. Floor division keeps the
  // rounding to nearest for colours below the background too.
  const int64_t m = int_max(c->cv_Bits), a = c->cv_Values[0];
  for (int i = 1; i <= colour_count(c); ++i) {
    const int64_t bg = i == 1 ? bg_first : bg_rest;
    const int64_t v = c->cv_Values[i];
    c->cv_Values[i] = static_cast<uint16_t>(floor_div((v - bg) * a + m / 2, m) + bg);
  }
}

// Undoes ARR_colour_composite for the same background and alpha. At 8 bits, 150 over 100 with
// alpha 128 gives t = 12750, then 100 + 12814 / 128 = 200.
void ARR_colour_uncomposite(ARR_ColourValue* c, uint32_t bg_first, uint32_t bg_rest) {
  if (is_float(c) || !c->cv_HasAlpha || !int_bits_ok(c->cv_Bits)) return;
  const int64_t m = int_max(c->cv_Bits), a = c->cv_Values[0];
  // With alpha 0 only the background shows and the colour cannot be recovered, so the value is
  // left alone.
  if (a == 0) return;
  for (int i = 1; i <= colour_count(c); ++i) {
    const int64_t bg = i == 1 ? bg_first : bg_rest;
    const int64_t v = c->cv_Values[i];
    int64_t r;
    // Each side of the background is worked out with a difference that is not negative, so adding
    // a / 2 rounds to nearest.
    if (v > bg) {
      const int64_t t = (v - bg) * m;
      // Comparing before dividing catches results past the maximum; the branch below stops at 0 in
      // the same way.
      r = t > (m - bg) * a ? m : bg + (t + a / 2) / a;
    } else {
      const int64_t t = (bg - v) * m;
      r = t <= bg * a ? bg - (t + a / 2) / a : 0;
    }
    c->cv_Values[i] = static_cast<uint16_t>(r);
  }
}

// Scales the colours but not alpha. Integer products lose their fraction and are not limited to
// the depth, so the factor must keep them in range: 101 * 1.5 is stored as 151.
void ARR_colour_scale(ARR_ColourValue* c, float factor) {
  const int n = colour_count(c);
  for (int i = 1; i <= n; ++i) {
    if (is_float(c)) {
      c->cv_FloatValues[i] = c->cv_FloatValues[i] * factor;
    } else {
      c->cv_Values[i] =
          static_cast<uint16_t>(trunc_i32(static_cast<float>(c->cv_Values[i]) * factor));
    }
  }
}

// Integer values may have up to ten colours plus alpha, and each value in use must lie within its
// depth.
bool ARR_colour_is_valid(const ARR_ColourValue* c) {
  if (c == nullptr) return false;
  const uint32_t count = c->cv_NumChannels;
  if (int_bits_ok(c->cv_Bits)) {
    if (count > (c->cv_HasAlpha ? 11u : 10u)) return false;
    const uint32_t m = int_max(c->cv_Bits);
    const int n = static_cast<int>(count) - (c->cv_HasAlpha ? 1 : 0);
    for (int i = first_in_use(c); i <= n; ++i)
      if (c->cv_Values[i] > m) return false;
    return true;
  }
  if (is_float(c)) {
    // Float values may have up to four colours. Only alpha is held to 0..1, a test that NaN fails
    // too; the colours may lie outside that range.
    if (!c->cv_HasAlpha) return count <= 4;
    const float a = c->cv_FloatValues[0];
    return count <= 5 && a >= 0.0f && a <= 1.0f;
  }
  return false;
}

namespace {

// The single-value form of the kernels' pipelines.
bool convert_value(const ARR_ColourValue* src, ARR_ColourValue* dst, int32_t src_depth,
                   int32_t dst_depth, uint32_t d, uint32_t f, const uint32_t* option,
                   const float* weights, bool use_float) {
  // The checks all come before the first write, so false leaves both records untouched.
  if (src == nullptr || d >= kArrConversionCount || f >= kArrAlphaModeCount) return false;
  if (src_depth < 0 || src_depth >= kArrDepthCodeCount || dst_depth < 0 ||
      dst_depth >= kArrDepthCodeCount)
    return false;
  // The integer pipeline has no float side.
  if (!use_float && (src_depth == ARR_DEPTH_FLOAT || dst_depth == ARR_DEPTH_FLOAT)) return false;
  // The option words are read as black generation settings, and option_usable must accept them for
  // this conversion before they are used.
  const auto* bg = reinterpret_cast<const ARR_BlackGeneration*>(option);
  if (!option_usable(d, bg)) return false;
  const ColourArgs args{d, f, bg, weights != nullptr ? weights : kDefaultWeights};
  const int ks = kSrcChannels[d], kd = kDstChannels[d];
  const bool src_float = is_float(src);
  const bool sa = src_has_alpha(f), da = dst_has_alpha(f);
  // The integer values index the kernels' tables: each must lie within its depth.
  if (src_depth != ARR_DEPTH_FLOAT) {
    const uint32_t top = depth_max(src_depth);
    for (int i = 0; i < ks; ++i) {
      if (src->cv_Values[1 + i] > top) return false;
    }
    if (sa && src->cv_HasAlpha && src->cv_Values[0] > top) return false;
  }
  float fo[kColourSlots];
  uint32_t io[kColourSlots];
  float falpha = 0;
  uint32_t ialpha = 0;
  if (use_float) {
    // Slots the source model does not fill stay 0 for the core.
    float c[kColourSlots] = {0, 0, 0, 0};
    const float m = static_cast<float>(depth_max(src_depth));
    const auto in = [&](int i) {
      return src_depth == ARR_DEPTH_FLOAT ? src->cv_FloatValues[i]
                                          : static_cast<float>(src->cv_Values[i]) / m;
    };
    for (int i = 0; i < ks; ++i) c[i] = in(1 + i);
    // When the mode expects source alpha but the value has none, it counts as opaque. The integer
    // branch does the same with the maximum of the record's own depth.
    if (sa) falpha = src->cv_HasAlpha ? in(0) : 1.0f;
    float_core(c, &falpha, fo, args);
  } else {
    uint32_t c[kColourSlots] = {0, 0, 0, 0};
    for (int i = 0; i < ks; ++i) c[i] = src->cv_Values[1 + i];
    if (sa)
      ialpha = src->cv_HasAlpha ? src->cv_Values[0] : (src_float ? 1u : int_max(src->cv_Bits));
    const IntDepths k = int_depths(src_depth, dst_depth);
    int_core(c, &ialpha, io, args, k);
  }
  // Without a dst the result overwrites src, which must then be a writable record despite the
  // const. This works in place because the core's results are held in fo and io.
  ARR_ColourValue* out = dst != nullptr ? dst : const_cast<ARR_ColourValue*>(src);
  // A separate dst is cleared first so that values beyond the result's channels are 0. In place,
  // older values there remain.
  if (dst != nullptr && dst != src) std::memset(dst, 0, sizeof *dst);
  const uint32_t dm = depth_max(dst_depth);
  for (int i = 0; i <= kd; ++i) {
    if (i == 0 && !da) continue;
    // kColourSlots serves as the marker for alpha, which sits outside the arrays; colour i comes
    // from core slot i - 1.
    const int slot = i == 0 ? kColourSlots : i - 1;  // alpha, then colour 1..kd
    if (dst_depth == ARR_DEPTH_FLOAT) {
      out->cv_FloatValues[i] = slot == kColourSlots ? falpha : fo[slot];
    } else if (use_float) {
      out->cv_Values[i] =
          static_cast<uint16_t>(float_to_int(slot == kColourSlots ? falpha : fo[slot], dm));
    } else {
      out->cv_Values[i] = static_cast<uint16_t>(slot == kColourSlots ? ialpha : io[slot]);
    }
  }
  out->cv_HasAlpha = da ? 1 : 0;
  out->cv_Bits = static_cast<uint8_t>(depth_bits(dst_depth));
  out->cv_NumChannels = static_cast<uint16_t>(kd + (da ? 1 : 0));
  return true;
}

// Only these bit counts have a depth code. The -1 given for others is refused by convert_value.
int32_t code_of_bits(uint32_t bits) {
  switch (bits) {
    case 1: return ARR_DEPTH_1;
    case 2: return ARR_DEPTH_2;
    case 4: return ARR_DEPTH_4;
    case 8: return ARR_DEPTH_8;
    case 16: return ARR_DEPTH_16;
    case 32: return ARR_DEPTH_FLOAT;
    default: return -1;
  }
}

// Converts at 8 bits, 16 bits or float and adjusts the depth around that. A 4-bit source with
// dst_bits 5 is widened to 8, converted at 8 and then cut to 5. Without a dst all of this happens
// in src itself.
bool convert_models(ARR_ColourValue* src, ARR_ColourValue* dst, uint32_t d, uint8_t src_pm,
                    uint8_t dst_pm, uint8_t dst_alpha, int32_t dst_bits, const uint32_t* option,
                    const float* weights) {
  if (src == nullptr) return false;
  const uint32_t s = src->cv_Bits;
  if (!(int_bits_ok(s) || s == kFloatBits)) return false;
  // Checked before the depth changes, since widening masks the value and could hide one that is
  // too large.
  if (int_bits_ok(s) && !ARR_colour_is_valid(src)) return false;  // values past their depth
  if (!(dst_bits == kFloatBits || (dst_bits >= 0 && dst_bits <= static_cast<int32_t>(kMaxIntBits))))
    return false;
  if (!option_usable(d, reinterpret_cast<const ARR_BlackGeneration*>(option))) return false;
  const uint32_t f =
      ARR_alpha_mode_of(src->cv_HasAlpha != 0, src_pm != 0, dst_alpha != 0, dst_pm != 0);
  ARR_ColourValue* work = src;
  if (dst != nullptr) {
    ARR_colour_copy(dst, src);
    work = dst;
  }
  if (s < 8) {
    ARR_colour_set_depth(work, 8);
  } else if (s > 8 && s < 16) {
    ARR_colour_set_depth(work, 16);
  }
  const int32_t work_dst = dst_bits == kFloatBits ? kFloatBits : (dst_bits <= 8 ? 8 : 16);
  const int32_t sc = code_of_bits(work->cv_Bits),
                dc = code_of_bits(static_cast<uint32_t>(work_dst));
  const bool use_float = sc == ARR_DEPTH_FLOAT || dc == ARR_DEPTH_FLOAT;
  convert_value(work, work, sc, dc, d, f, option, weights, use_float);
  // Brings the result down to the depth asked for when it is not a working depth. A dst_bits of 0
  // passes the earlier check but not this one, so the result stays at 8 bits.
  if (dst_bits != work_dst && int_bits_ok(work->cv_Bits) &&
      int_bits_ok(static_cast<uint32_t>(dst_bits)))
    ARR_colour_set_depth(work, static_cast<uint32_t>(dst_bits));
  return true;
}

}  // namespace

// The depths are depth codes, not bit counts. A float code on either side is refused here.
bool ARR_colour_convert_value_int(const ARR_ColourValue* src, ARR_ColourValue* dst,
                                  int32_t src_depth, int32_t dst_depth, uint32_t conversion,
                                  uint32_t alpha_mode, const uint32_t* option,
                                  const float* gray_weights) {
  return convert_value(src, dst, src_depth, dst_depth, conversion, alpha_mode, option, gray_weights,
                       false);
}

// Runs the float pipeline even when both depths are integer; values are scaled to fractions on the
// way in and back to dst_depth on the way out.
bool ARR_colour_convert_value_float(const ARR_ColourValue* src, ARR_ColourValue* dst,
                                    int32_t src_depth, int32_t dst_depth, uint32_t conversion,
                                    uint32_t alpha_mode, const uint32_t* option,
                                    const float* gray_weights) {
  return convert_value(src, dst, src_depth, dst_depth, conversion, alpha_mode, option, gray_weights,
                       true);
}

bool ARR_colour_convert(ARR_ColourValue* src, ARR_ColourValue* dst, ARR_ColourModel src_model,
                        ARR_ColourModel dst_model, uint8_t src_premultiplied,
                        uint8_t dst_premultiplied, uint8_t dst_alpha, int32_t dst_bits,
                        const uint32_t* option) {
  if (src_model < 0 || src_model >= kArrColourModelCount || dst_model < 0 ||
      dst_model >= kArrColourModelCount)
    return false;
  uint32_t d = ARR_conversion_of(src_model, dst_model);
  // The option can change which conversion is run, so d is settled here before the value is
  // touched.
  if (!refine_conversion(&d, option)) return false;
  return convert_models(src, dst, d, src_premultiplied, dst_premultiplied, dst_alpha, dst_bits,
                        option, kDefaultWeights);
}

// The conversion is fixed, so src is taken as RGB without a model argument. Missing weights are
// refused here instead of falling back to the defaults.
bool ARR_colour_convert_gray_weights(ARR_ColourValue* src, ARR_ColourValue* dst,
                                     uint8_t src_premultiplied, uint8_t dst_premultiplied,
                                     uint8_t dst_alpha, int32_t dst_bits,
                                     const float* gray_weights) {
  constexpr uint32_t kRgbToGray = 6;
  if (gray_weights == nullptr) return false;
  return convert_models(src, dst, kRgbToGray, src_premultiplied, dst_premultiplied, dst_alpha,
                        dst_bits, nullptr, gray_weights);
}
