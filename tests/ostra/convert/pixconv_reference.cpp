/*
 * Converts one pixel between channel layouts, colour models and sample formats, as plain scalar
 * arithmetic. convert_pixel widens or normalises the samples, applies any alpha change, passes the
 * colours to model_int or model_float, then encodes the result and appends alpha. A float format
 * on either side selects the float path; otherwise the work is done in integers at the wider of
 * the two bit depths. The two paths round and clamp differently, and the order of floating-point
 * operations is part of the result, so regrouping a sum can change output codes.
 */
#include "pixconv_reference.h"

#include <algorithm>

namespace ref {
namespace {

// kGray and kK are both single-channel but opposite in sense: full scale is white in kGray and
// black in kK.
enum Family { kRgb, kGray, kK, kCmyk };

Family family(int model) {
  switch (model) {
    case 0:
    case 1: return kRgb;
    case 2: return kGray;
    case 5: return kK;
    default: return kCmyk;
  }
}

// Source channel index of R, G, B (or C, M, Y) for a model; K is always channel 3.
int index_of_first(int model) { return (model == 1 || model == 4) ? 2 : 0; }
int index_of_third(int model) { return (model == 1 || model == 4) ? 0 : 2; }

// Places semantic (R, G, B) or (C, M, Y, K) in the destination's channel order.
template <class T>
std::vector<T> place(int model, const std::vector<T>& sem) {
  if (model == 1 || model == 4) {
    std::vector<T> out = sem;
    std::swap(out[0], out[2]);
    return out;
  }
  return sem;
}

// ---- integer model ----

int64_t weighted_round(int64_t r, int64_t g, int64_t b) {
  // The 0.5 goes in with the first term rather than last. Floating-point addition is not
  // associative, so moving it could tip a borderline sum to the neighbouring integer.
  return trunc32(((r * 0.3 + 0.5) + g * 0.59) + b * 0.11);
}

// Derives C, M, Y, K from RGB. It works in source channel order and reorders only at the end, so
// the caller still has to apply place() for the destination.
std::vector<int64_t> black_int(const std::vector<int64_t>& src_order, int sm, const Black& bg,
                               int W, int64_t M) {
  const float mf = static_cast<float>(M);
  std::vector<int64_t> comp_out(3);  // in source channel order
  int64_t black = 0;
  if (bg.mode == 0 || bg.mode > 3) {
    // The fraction is the share of common ink left in the colours, so a larger value removes less.
    // With M = 255, fraction 0.5 and a black source, k0 is 127, p is 1 and rem is 128, leaving 127
    // in each colour with black at 255.
    const int64_t k0 = clampm(trunc32((mf + 0.9921875f) * bg.fraction), M);
    float comp[3];
    for (int i = 0; i < 3; ++i) comp[i] = static_cast<float>(M - src_order[i]);
    const float p = ((comp[0] / mf) * (comp[1] / mf)) * (comp[2] / mf);
    const float rem = static_cast<float>(M - k0) * p;
    for (int i = 0; i < 3; ++i) comp_out[i] = trunc32(comp[i] - rem);
    black = trunc32(static_cast<double>(mf * p) + 0.5);
  } else {
    const int64_t mx = std::max({src_order[0], src_order[1], src_order[2]});
    // k is the smallest of the three complements, so an undercolour amount u no larger than k
    // keeps every colour at or above zero.
    const int64_t k = M - mx;
    int64_t u = 0;
    if (bg.mode == 1) {
      // The table is indexed at 8-bit darkness.
      int64_t i;
      if (W == 8)
        i = k;
      else if (W == 16)
        i = k >> 8;
      else
        i = k * 255 / M;
      // Entries are interleaved pairs, undercolour amount first and black second. They are 8-bit:
      // multiplying by 257 maps 255 to exactly 65535, and narrower depths drop low bits, so 255
      // becomes 31 at W = 5.
      int64_t tu = bg.bytes[2 * i], tb = bg.bytes[2 * i + 1];
      if (W == 16) {
        tu *= 257;
        tb *= 257;
      }
      if (W < 8) {
        tu >>= (8 - W);
        tb >>= (8 - W);
      }
      u = tu;
      black = tb;
    } else if (bg.mode == 2) {
      int64_t i;
      if (W == 16)
        i = k;
      else
        i = k * 65535 / M;
      int64_t tu = bg.words[2 * i], tb = bg.words[2 * i + 1];
      tu >>= (16 - W);
      tb >>= (16 - W);
      u = tu;
      black = tb;
    } else {
      const float kn = static_cast<float>(k) / mf;
      // Scaling by slightly less than M + 1 gives each code a nearly equal share of 0..1, while
      // 1.0 still lands on M.
      const float scale = mf + 0.9921875f;
      u = clampm(trunc32(bg.under(kn) * scale), M);
      black = clampm(trunc32(bg.black(kn) * scale), M);
    }
    for (int i = 0; i < 3; ++i) comp_out[i] = (M - u) - src_order[i];
  }
  // Complement of source channel i is the subtractive partner of that channel.
  std::vector<int64_t> cmyk(4);
  cmyk[0] = comp_out[index_of_first(sm)];
  cmyk[1] = comp_out[1];
  cmyk[2] = comp_out[index_of_third(sm)];
  cmyk[3] = black;
  return cmyk;
}

// Takes colours already scaled to 0..M and returns them in the destination's channel order,
// without alpha.
std::vector<int64_t> model_int(int sm, int dm, const std::vector<int64_t>& c, const Black& bg,
                               const float* w, int W, int64_t M) {
  const Family sf = family(sm), df = family(dm);
  if (sf == kGray || sf == kK) {
    const int64_t v = c[0];
    const int64_t white = sf == kGray ? v : M - v;  // as gray
    switch (df) {
      case kGray: return {white};
      case kK: return {sf == kK ? v : M - v};
      case kRgb: return {white, white, white};
      default: return {0, 0, 0, M - white};
    }
  }
  if (sf == kRgb) {
    const int64_t R = c[index_of_first(sm)], G = c[1], B = c[index_of_third(sm)];
    switch (df) {
      case kGray: {
        // Gray uses the caller's weights, whereas the kK case below uses the fixed ones in
        // weighted_round. The products are rounded to float before being summed in double.
        const float p0 = static_cast<float>(R) * w[0], p1 = static_cast<float>(G) * w[1],
                    p2 = static_cast<float>(B) * w[2];
        return {trunc32(((double(p0) + 0.5) + double(p1)) + double(p2))};
      }
      case kK: return {M - weighted_round(R, G, B)};
      case kRgb: return place<int64_t>(dm, {R, G, B});
      default: return place<int64_t>(dm, black_int({c[0], c[1], c[2]}, sm, bg, W, M));
    }
  }
  const int64_t C = c[index_of_first(sm)], Mg = c[1], Y = c[index_of_third(sm)], K = c[3];
  switch (df) {
    // Ink sums can exceed M, hence the clamps: at M = 255, C = 200 with K = 100 would give R = -45
    // and becomes 0.
    case kK: return {clampm(weighted_round(C, Mg, Y) + K, M)};
    case kGray: return {clampm(M - weighted_round(C, Mg, Y) - K, M)};
    case kRgb:
      return place<int64_t>(dm,
                            {clampm(M - K - C, M), clampm(M - K - Mg, M), clampm(M - K - Y, M)});
    default: return place<int64_t>(dm, {C, Mg, Y, K});
  }
}

// ---- float model ----

float wf(float x, float y, float z) {
  // The y term is added first here, unlike in weighted_round.
  return static_cast<float>((double(y) * 0.59 + double(x) * 0.3) + double(z) * 0.11);
}

std::vector<float> black_float(const std::vector<float>& src_order, int sm, const Black& bg) {
  float comp[3];
  for (int i = 0; i < 3; ++i) comp[i] = 1.0f - src_order[i];
  std::vector<float> out(3);
  float black;
  if (bg.mode == 0 || bg.mode > 3) {
    const float p = (comp[1] * comp[0]) * comp[2];
    const float rem = static_cast<float>(1.0 - double(bg.fraction)) * p;
    for (int i = 0; i < 3; ++i) out[i] = comp[i] - rem;
    black = p;
  } else {
    const float k = 1.0f - std::max({src_order[0], src_order[1], src_order[2]});
    float u;
    if (bg.mode == 1) {
      // Float sources are not limited to 0..1, so k may fall outside it; the clamp keeps the table
      // index valid.
      const int64_t i = std::clamp<int64_t>(trunc32(k * 255.99997f), 0, 255);
      u = static_cast<float>(bg.bytes[2 * i] / 255.0);
      black = static_cast<float>(bg.bytes[2 * i + 1] / 255.0);
    } else if (bg.mode == 2) {
      const int64_t i = std::clamp<int64_t>(trunc32(k * 65535.9921875f), 0, 65535);
      u = static_cast<float>(bg.words[2 * i] / 65535.0);
      black = static_cast<float>(bg.words[2 * i + 1] / 65535.0);
    } else {
      u = bg.under(k);
      black = bg.black(k);
    }
    for (int i = 0; i < 3; ++i) out[i] = comp[i] - u;
  }
  return {out[index_of_first(sm)], out[1], out[index_of_third(sm)], black};
}

// Results are left unclamped. C = 0.7 with K = 0.5 gives R = -0.2, which a float destination keeps
// and float_to_code turns into 0 for an integer one.
std::vector<float> model_float(int sm, int dm, const std::vector<float>& c, const Black& bg,
                               const float* w) {
  const Family sf = family(sm), df = family(dm);
  if (sf == kGray || sf == kK) {
    const float v = c[0];
    if (df == kGray || df == kK) return {sf == df ? v : 1.0f - v};
    const float white = sf == kGray ? v : 1.0f - v;
    if (df == kRgb) return {white, white, white};
    return {0.0f, 0.0f, 0.0f, sf == kK ? v : 1.0f - v};
  }
  if (sf == kRgb) {
    const float R = c[index_of_first(sm)], G = c[1], B = c[index_of_third(sm)];
    switch (df) {
      case kGray: return {(G * w[1] + R * w[0]) + B * w[2]};
      case kK: return {1.0f - wf(R, G, B)};
      case kRgb: return place<float>(dm, {R, G, B});
      default: return place<float>(dm, black_float({c[0], c[1], c[2]}, sm, bg));
    }
  }
  const float C = c[index_of_first(sm)], Mg = c[1], Y = c[index_of_third(sm)], K = c[3];
  switch (df) {
    case kK: return {wf(C, Mg, Y) + K};
    case kGray: return {1.0f - (wf(C, Mg, Y) + K)};
    case kRgb: return place<float>(dm, {1.0f - (K + C), 1.0f - (K + Mg), 1.0f - (K + Y)});
    default: return place<float>(dm, {C, Mg, Y, K});
  }
}

uint32_t float_to_code(float v, int code) {
  if (code == 5) return float_bits(v);
  const uint32_t m = max_of(code);
  // For m = 255 the factor is 255.9921875, so 1.0 gives 255 and 0.5 gives 127. NaN and negatives
  // become 0, and larger values saturate at m.
  const float t = (static_cast<float>(m) + 1.0f - 0.0078125f) * v;
  if (std::isnan(t) || t < 0.0f) return 0;
  const double n = std::trunc(static_cast<double>(t));
  return n > m ? m : static_cast<uint32_t>(n);
}

}  // namespace

// The input holds the source's channels in order, followed by alpha if the format has it; the
// output is laid out the same way. A missing source alpha counts as opaque, and alpha is dropped
// when the destination has none.
std::vector<uint32_t> convert_pixel(const Format& s_in, const Format& d_in,
                                    const std::vector<uint32_t>& in, const Black& bg,
                                    const float* w) {
  Format s = s_in, d = d_in;
  if (s.model == 6) {  // an alpha plane converts as gray without alpha
    s.model = d.model = 2;
    s.alpha = d.alpha = false;
  }
  const int ns = channels_of(s.model), nd = channels_of(d.model);
  const bool premultiply = s.alpha && !s.premultiplied && d.premultiplied;
  const bool divide = s.alpha && s.premultiplied && !d.premultiplied;
  std::vector<uint32_t> out;
  if (s.code == 5 || d.code == 5) {
    std::vector<float> c(ns);
    const auto to_f = [&](uint32_t v) {
      return s.code == 5 ? as_float(v) : static_cast<float>(v) / static_cast<float>(max_of(s.code));
    };
    for (int i = 0; i < ns; ++i) c[i] = to_f(in[i]);
    float a = s.alpha ? to_f(in[ns]) : 1.0f;
    if (premultiply)
      for (float& v : c) v = v * a;
    if (divide) {
      // Zero or tiny alpha leaves no colour to recover, so every channel becomes full scale before
      // the model conversion: white for RGB, full ink for CMYK.
      if (double(a) > 1e-30)
        for (float& v : c) v = v / a;
      else
        for (float& v : c) v = 1.0f;
    }
    const std::vector<float> o = model_float(s.model, d.model, c, bg, w);
    for (int i = 0; i < nd; ++i) out.push_back(float_to_code(o[i], d.code));
    if (d.alpha) out.push_back(float_to_code(a, d.code));
    return out;
  }
  const int sb = bits_of(s.code), db = bits_of(d.code), W = std::max(sb, db);
  const int64_t M = (int64_t(1) << W) - 1;
  // Scales to 0..M, rounding down: with a source maximum of 31 and M = 255, 16 becomes 131.
  const auto up = [&](uint32_t v) { return int64_t(v) * M / int64_t(max_of(s.code)); };
  std::vector<int64_t> c(ns);
  for (int i = 0; i < ns; ++i) c[i] = up(in[i]);
  int64_t a = s.alpha ? up(in[ns]) : M;
  if (premultiply)
    for (int64_t& v : c) v = (v * a + M / 2) / M;
  if (divide) {
    for (int64_t& v : c) {
      // Besides avoiding division by zero and capping the quotient, v < a keeps the 32-bit sum in
      // the reciprocal branch from overflowing.
      if (a == 0 || v >= a) {
        v = M;
      } else if (W == 16) {
        // The reciprocal rule: R(a) = ceil(65535 * 2^32 / a) split into 32 + 16 bits.
        const uint64_t R = ((uint64_t(65535) << 32) + uint64_t(a) - 1) / uint64_t(a);
        const uint32_t hi = uint32_t(R >> 16), lo = uint32_t(R & 0xFFFF), cc = uint32_t(v);
        // For v = 16384 and a = 32768, hi is 131070 and lo is 0, which gives 32768.
        v = (cc * hi + 0x8000u + ((cc * lo) >> 16)) >> 16;
      } else {
        v = std::min<int64_t>(M, (v * M + a / 2) / a);
      }
    }
  }
  const std::vector<int64_t> o = model_int(s.model, d.model, c, bg, w, W, M);
  // Narrowing keeps the top db bits without rounding, so 0x12FF at W = 16 becomes 0x12 in 8 bits.
  const auto down = [&](int64_t v) {
    return (static_cast<uint32_t>(v) >> (W - db)) & max_of(d.code);
  };
  for (int i = 0; i < nd; ++i) out.push_back(down(o[i]));
  if (d.alpha) out.push_back(down(a));
  return out;
}

}  // namespace ref
