// Generic converter kernels: the reference arithmetic of every depth pair,
// alpha mode and colour conversion.
#include <cstring>

#include "ostra/convert/pixconv-kernels.h"
#include "ostra/convert/pixconv-priv.h"

namespace pixconv {
namespace {

constexpr float kByteTableScale = 255.99997f;  // bit pattern 0x437FFFFE
constexpr float kWordTableScale = 65535.9921875f;
constexpr uint32_t kByteTableLast = 255;
constexpr uint32_t kWordTableLast = 65535;

// Three to four channels with black generation, integer form. o gets
// (out0, out1, out2, black); odd D exchange out0 and out2.
void black_generation_int(const uint32_t* c, int32_t* o, uint32_t d, const ARR_BlackGeneration* bg,
                          const IntDepths& k) {
  const uint32_t m = k.max;
  const float mf = static_cast<float>(m);
  int32_t r0 = 0, r1 = 0, r2 = 0, black = 0;
  switch (d) {
    case 12:
    case 13: {
      const int32_t k0 = clamp_to(trunc_i32((mf + kToIntBias) * bg->bg_Fraction), m);
      const float cc = static_cast<float>(m - c[0]);
      const float mg = static_cast<float>(m - c[1]);
      const float yy = static_cast<float>(m - c[2]);
      const float p = ((cc / mf) * (mg / mf)) * (yy / mf);
      const float rem = static_cast<float>(static_cast<int32_t>(m) - k0) * p;
      r0 = trunc_i32(cc - rem);
      r1 = trunc_i32(mg - rem);
      r2 = trunc_i32(yy - rem);
      black = trunc_i32(static_cast<double>(mf * p) + 0.5);
      break;
    }
    case 14:
    case 15:
    case 16:
    case 17: {
      uint32_t mx = c[0] > c[1] ? c[0] : c[1];
      if (c[2] > mx) mx = c[2];
      const uint32_t dark = m - mx;
      uint32_t u, b;
      if (d <= 15) {
        const uint8_t* t = bg->bg_ByteTable;
        if (k.work_bits == 8) {
          u = t[2 * dark];
          b = t[2 * dark + 1];
        } else if (k.work_bits == 16) {
          u = t[2 * (dark >> 8)] * kWideFactor;
          b = t[2 * (dark >> 8) + 1] * kWideFactor;
        } else {
          const uint32_t i = depth_scale_table_packed[k.work_code][ARR_DEPTH_8][dark];
          u = static_cast<uint32_t>(t[2 * i]) >> (8 - k.work_bits);
          b = static_cast<uint32_t>(t[2 * i + 1]) >> (8 - k.work_bits);
        }
      } else {
        const uint16_t* t = bg->bg_WordTable;
        if (k.work_bits == 16) {
          u = t[2 * dark];
          b = t[2 * dark + 1];
        } else if (k.work_bits == 8) {
          u = static_cast<uint32_t>(t[2 * (dark * kWideFactor)]) >> 8;
          b = static_cast<uint32_t>(t[2 * (dark * kWideFactor) + 1]) >> 8;
        } else {
          const uint32_t i = depth_scale_table_packed[k.work_code][ARR_DEPTH_16][dark];
          u = static_cast<uint32_t>(t[2 * i]) >> (16 - k.work_bits);
          b = static_cast<uint32_t>(t[2 * i + 1]) >> (16 - k.work_bits);
        }
      }
      const int32_t keep = static_cast<int32_t>(m) - static_cast<int32_t>(u);
      r0 = keep - static_cast<int32_t>(c[0]);
      r1 = keep - static_cast<int32_t>(c[1]);
      r2 = keep - static_cast<int32_t>(c[2]);
      black = static_cast<int32_t>(b);
      break;
    }
    default: {  // 18, 19
      uint32_t mx = c[0] > c[1] ? c[0] : c[1];
      if (c[2] > mx) mx = c[2];
      const float kn = static_cast<float>(m - mx) / mf;
      const float scale = mf + kToIntBias;
      const int32_t u = clamp_to(trunc_i32(bg->bg_Undercolour(kn) * scale), m);
      black = clamp_to(trunc_i32(bg->bg_Black(kn) * scale), m);
      const int32_t keep = static_cast<int32_t>(m) - u;
      r0 = keep - static_cast<int32_t>(c[0]);
      r1 = keep - static_cast<int32_t>(c[1]);
      r2 = keep - static_cast<int32_t>(c[2]);
      break;
    }
  }
  const bool exchange = (d & 1u) != 0;
  o[0] = exchange ? r2 : r0;
  o[1] = r1;
  o[2] = exchange ? r0 : r2;
  o[3] = black;
}

// (y * 0.59 + x * 0.3) + z * 0.11 in double, rounded to single.
float weighted_float(float x, float y, float z) {
  return static_cast<float>((static_cast<double>(y) * kGrayG + static_cast<double>(x) * kGrayR) +
                            static_cast<double>(z) * kGrayB);
}

void black_generation_float(const float* c, float* o, uint32_t d, const ARR_BlackGeneration* bg) {
  const float cc = 1.0f - c[0];
  const float mg = 1.0f - c[1];
  const float yy = 1.0f - c[2];
  float r0, r1, r2, black;
  if (d <= 13) {
    const float p = (mg * cc) * yy;
    const float rem = static_cast<float>(1.0 - static_cast<double>(bg->bg_Fraction)) * p;
    r0 = cc - rem;
    r1 = mg - rem;
    r2 = yy - rem;
    black = p;
  } else {
    float mx = c[0] > c[1] ? c[0] : c[1];
    if (c[2] > mx) mx = c[2];
    const float dark = 1.0f - mx;
    float u, b;
    if (d <= 15) {
      const int32_t t = trunc_i32(dark * kByteTableScale);
      const uint32_t i = static_cast<uint32_t>(clamp_to(t, kByteTableLast));
      u = static_cast<float>(bg->bg_ByteTable[2 * i] / 255.0);
      b = static_cast<float>(bg->bg_ByteTable[2 * i + 1] / 255.0);
    } else if (d <= 17) {
      const int32_t t = trunc_i32(dark * kWordTableScale);
      const uint32_t i = static_cast<uint32_t>(clamp_to(t, kWordTableLast));
      u = static_cast<float>(bg->bg_WordTable[2 * i] / 65535.0);
      b = static_cast<float>(bg->bg_WordTable[2 * i + 1] / 65535.0);
    } else {
      u = bg->bg_Undercolour(dark);
      b = bg->bg_Black(dark);
    }
    r0 = cc - u;
    r1 = mg - u;
    r2 = yy - u;
    black = b;
  }
  const bool exchange = (d & 1u) != 0;
  o[0] = exchange ? r2 : r0;
  o[1] = r1;
  o[2] = exchange ? r0 : r2;
  o[3] = black;
}

}  // namespace

void convert_colour_int(const uint32_t* c, int32_t* o, const ColourArgs& a, const IntDepths& k) {
  const int32_t m = static_cast<int32_t>(k.max);
  const int32_t c0 = static_cast<int32_t>(c[0]), c1 = static_cast<int32_t>(c[1]);
  const int32_t c2 = static_cast<int32_t>(c[2]), c3 = static_cast<int32_t>(c[3]);
  switch (a.conversion) {
    case 0: o[0] = c0; break;
    case 1: o[0] = m - c0; break;
    case 2: o[0] = o[1] = o[2] = c0; break;
    case 3: o[0] = o[1] = o[2] = m - c0; break;
    case 4:
      o[0] = o[1] = o[2] = 0;
      o[3] = c0;
      break;
    case 5:
      o[0] = o[1] = o[2] = 0;
      o[3] = m - c0;
      break;
    case 6: o[0] = gray_from_weights(c[0], c[1], c[2], a.weights); break;
    case 7: o[0] = gray_from_weights(c[2], c[1], c[0], a.weights); break;
    case 8: o[0] = m - weighted_round(c[0], c[1], c[2]); break;
    case 9: o[0] = m - weighted_round(c[2], c[1], c[0]); break;
    case 10:
      o[0] = c0;
      o[1] = c1;
      o[2] = c2;
      break;
    case 11:
      o[0] = c2;
      o[1] = c1;
      o[2] = c0;
      break;
    case 20:
      o[0] = clamp_to(static_cast<int64_t>(weighted_round(c[0], c[1], c[2])) + c3, k.max);
      break;
    case 21:
      o[0] = clamp_to(static_cast<int64_t>(weighted_round(c[2], c[1], c[0])) + c3, k.max);
      break;
    case 22:
      o[0] = clamp_to(static_cast<int64_t>(m) - weighted_round(c[0], c[1], c[2]) - c3, k.max);
      break;
    case 23:
      o[0] = clamp_to(static_cast<int64_t>(m) - weighted_round(c[2], c[1], c[0]) - c3, k.max);
      break;
    case 24:
      o[0] = clamp_to(m - c3 - c0, k.max);
      o[1] = clamp_to(m - c3 - c1, k.max);
      o[2] = clamp_to(m - c3 - c2, k.max);
      break;
    case 25:
      o[0] = clamp_to(m - c3 - c2, k.max);
      o[1] = clamp_to(m - c3 - c1, k.max);
      o[2] = clamp_to(m - c3 - c0, k.max);
      break;
    case 26:
      o[0] = c0;
      o[1] = c1;
      o[2] = c2;
      o[3] = c3;
      break;
    case 27:
      o[0] = c2;
      o[1] = c1;
      o[2] = c0;
      o[3] = c3;
      break;
    default: black_generation_int(c, o, a.conversion, a.option, k); break;
  }
}

void convert_colour_float(const float* c, float* o, const ColourArgs& a) {
  const float* w = a.weights;
  switch (a.conversion) {
    case 0: o[0] = c[0]; break;
    case 1: o[0] = 1.0f - c[0]; break;
    case 2: o[0] = o[1] = o[2] = c[0]; break;
    case 3: o[0] = o[1] = o[2] = 1.0f - c[0]; break;
    case 4:
      o[0] = o[1] = o[2] = 0.0f;
      o[3] = c[0];
      break;
    case 5:
      o[0] = o[1] = o[2] = 0.0f;
      o[3] = 1.0f - c[0];
      break;
    case 6: o[0] = (c[1] * w[1] + c[0] * w[0]) + c[2] * w[2]; break;
    case 7: o[0] = (c[1] * w[1] + c[2] * w[0]) + c[0] * w[2]; break;
    case 8: o[0] = 1.0f - weighted_float(c[0], c[1], c[2]); break;
    case 9: o[0] = 1.0f - weighted_float(c[2], c[1], c[0]); break;
    case 10:
      o[0] = c[0];
      o[1] = c[1];
      o[2] = c[2];
      break;
    case 11:
      o[0] = c[2];
      o[1] = c[1];
      o[2] = c[0];
      break;
    case 20: o[0] = weighted_float(c[0], c[1], c[2]) + c[3]; break;
    case 21: o[0] = weighted_float(c[2], c[1], c[0]) + c[3]; break;
    case 22: o[0] = 1.0f - (weighted_float(c[0], c[1], c[2]) + c[3]); break;
    case 23: o[0] = 1.0f - (weighted_float(c[2], c[1], c[0]) + c[3]); break;
    case 24:
      o[0] = 1.0f - (c[3] + c[0]);
      o[1] = 1.0f - (c[3] + c[1]);
      o[2] = 1.0f - (c[3] + c[2]);
      break;
    case 25:
      o[0] = 1.0f - (c[3] + c[2]);
      o[1] = 1.0f - (c[3] + c[1]);
      o[2] = 1.0f - (c[3] + c[0]);
      break;
    case 26:
      o[0] = c[0];
      o[1] = c[1];
      o[2] = c[2];
      o[3] = c[3];
      break;
    case 27:
      o[0] = c[2];
      o[1] = c[1];
      o[2] = c[0];
      o[3] = c[3];
      break;
    default: black_generation_float(c, o, a.conversion, a.option); break;
  }
}

namespace {

struct CallArgs {
  int src_code, dst_code;
  ColourArgs colour;
  bool src_swap, dst_swap;
};

// Common entry checks: false when there is nothing to do or the call cannot be served.
bool prepare(uint32_t conversion, uint32_t alpha_mode, const uint32_t* option, const float* weights,
             int32_t src_depth, int32_t dst_depth, uint32_t src_swap, uint32_t dst_swap,
             uint32_t width, uint32_t height, CallArgs* out) {
  if (width == 0 || height == 0) return false;
  if (conversion >= kArrConversionCount || alpha_mode >= kArrAlphaModeCount) return false;
  if (src_depth < 0 || src_depth >= kArrDepthCodeCount || dst_depth < 0 ||
      dst_depth >= kArrDepthCodeCount)
    return false;
  const auto* bg = reinterpret_cast<const ARR_BlackGeneration*>(option);
  if (!option_usable(conversion, bg)) return false;
  out->src_code = src_depth;
  out->dst_code = dst_depth;
  out->colour = {conversion, alpha_mode, bg, weights != nullptr ? weights : kDefaultWeights};
  out->src_swap = src_swap != 0;
  out->dst_swap = dst_swap != 0;
  return true;
}

int64_t pixel_bits(int channels, bool alpha, int code) {
  return static_cast<int64_t>(channels + (alpha ? 1 : 0)) * depth_bits(code);
}

template <bool Float, class Src, class Dst>
void run(const Src& s, const Dst& d, const CallArgs& c, uint32_t width, uint32_t height,
         bool backward) {
  if constexpr (Float) {
    walk(width, height, backward, [&](uint32_t x, uint32_t r) {
      float_pixel(s, d, x, r, c.colour, c.src_code, c.dst_code, c.src_swap, c.dst_swap);
    });
  } else {
    const IntDepths k = int_depths(c.src_code, c.dst_code);
    walk(width, height, backward, [&](uint32_t x, uint32_t r) {
      int_pixel(s, d, x, r, c.colour, k, c.src_swap, c.dst_swap);
    });
  }
}

// An integer kernel handed a float side still computes it in float.
template <bool Float, class Src, class Dst>
void run_any(const Src& s, const Dst& d, const CallArgs& c, uint32_t width, uint32_t height,
             bool backward) {
  if (Float || c.src_code == ARR_DEPTH_FLOAT || c.dst_code == ARR_DEPTH_FLOAT) {
    run<true>(s, d, c, width, height, backward);
  } else {
    run<false>(s, d, c, width, height, backward);
  }
}

template <bool Float>
void generic_interleaved(const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride,
                         int32_t src_bit, int32_t dst_bit, const CallArgs& c, uint32_t width,
                         uint32_t height) {
  if (!packed_start_ok(c.src_code, src_bit) || !packed_start_ok(c.dst_code, dst_bit)) return;
  uint8_t* s_base = const_cast<uint8_t*>(src);
  uint8_t* d_base = dst != nullptr ? dst : s_base;
  const int ns = kSrcChannels[c.colour.conversion], nd = kDstChannels[c.colour.conversion];
  const int64_t sp = pixel_bits(ns, src_has_alpha(c.colour.alpha_mode), c.src_code);
  const int64_t dp = pixel_bits(nd, dst_has_alpha(c.colour.alpha_mode), c.dst_code);
  const Interleaved s{s_base, src_stride, src_bit, c.src_code, depth_bits(c.src_code), sp};
  const Interleaved d{d_base, dst_stride, dst_bit, c.dst_code, depth_bits(c.dst_code), dp};
  const bool back = walk_backward(s_base, d_base, sp, dp, src_stride, dst_stride, src_bit, dst_bit,
                                  width, height, true);
  run_any<Float>(s, d, c, width, height, back);
}

template <bool Float>
void generic_chmap(const uint8_t* const* src, uint8_t* const* dst, int32_t src_stride,
                   int32_t dst_stride, const int32_t* src_bits, const int32_t* dst_bits,
                   int32_t src_step, int32_t dst_step, const CallArgs& c, uint32_t width,
                   uint32_t height) {
  const int ns = kSrcChannels[c.colour.conversion], nd = kDstChannels[c.colour.conversion];
  if (!packed_lists_ok(c.src_code, src_bits, ns + src_has_alpha(c.colour.alpha_mode), src_step) ||
      !packed_lists_ok(c.dst_code, dst_bits, nd + dst_has_alpha(c.colour.alpha_mode), dst_step))
    return;
  uint8_t* const* s_ptrs = const_cast<uint8_t* const*>(src);
  uint8_t* const* d_ptrs = dst != nullptr ? dst : s_ptrs;
  const ChannelList s{s_ptrs, src_stride, src_bits, src_step, c.src_code};
  const ChannelList d{d_ptrs, dst_stride, dst_bits, dst_step, c.dst_code};
  const bool back = walk_backward(s_ptrs[0], d_ptrs[0], src_step, dst_step, src_stride, dst_stride,
                                  src_bits[0], dst_bits[0], width, height, true);
  run_any<Float>(s, d, c, width, height, back);
}

// The page converter's 8-bit conversions without alpha, row by row with the
// vector paths, when the two rectangles are apart. False: not taken.
bool try_vector_rows(const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride,
                     const CallArgs& c, uint32_t width, uint32_t height) {
  constexpr uint32_t kAddAlpha = 1;  // F: no source alpha, destination alpha at its maximum
  const uint32_t d = c.colour.conversion;
  const bool add_alpha = c.colour.alpha_mode == kAddAlpha && (d == 10 || d == 11);
  if (dst == nullptr || c.src_code != ARR_DEPTH_8 || c.dst_code != ARR_DEPTH_8 ||
      (c.colour.alpha_mode != 0 && !add_alpha))
    return false;
  const bool copy = !add_alpha && (d == 0 || d == 10);
  const bool swap = d == 11;
  const bool gray = d == 6 || d == 7;
  if (copy ? !cpu_has(ARR_CPU_SSE2) : !((add_alpha || swap || gray) && cpu_has(ARR_CPU_SSE41))) return false;
  const int64_t src_row = static_cast<int64_t>(width) * kSrcChannels[d];
  const int64_t dst_row = static_cast<int64_t>(width) * (kDstChannels[d] + (add_alpha ? 1 : 0));
  if (!regions_apart(src, src_stride, src_row, dst, dst_stride, dst_row, height)) return false;
  const bool avx2 = cpu_has(ARR_CPU_AVX2);
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* s = src + static_cast<int64_t>(r) * src_stride;
    uint8_t* o = dst + static_cast<int64_t>(r) * dst_stride;
    if (copy) {
      std::memcpy(o, s, static_cast<size_t>(src_row));
    } else if (add_alpha) {
      (avx2 ? row_add_alpha3_avx2 : row_add_alpha3_sse41)(s, o, width, swap);
    } else if (swap) {
      (avx2 ? row_swap3_avx2 : row_swap3_sse41)(s, o, width);
    } else {
      (avx2 ? row_gray3_avx2 : row_gray3_sse41)(s, o, width, c.colour.weights, d == 7);
    }
  }
  return true;
}

}  // namespace
}  // namespace pixconv

using namespace pixconv;

#define PIXCONV_GENERIC(name, is_float, vector_rows)                                              \
  void name(const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride,             \
            int32_t src_bit, int32_t dst_bit, int32_t src_depth, int32_t dst_depth,               \
            uint32_t conversion, uint32_t alpha_mode, uint32_t src_swap, uint32_t dst_swap,       \
            const uint32_t* option, const float* gray_weights, uint32_t width, uint32_t height) { \
    CallArgs c;                                                                                   \
    if (!prepare(conversion, alpha_mode, option, gray_weights, src_depth, dst_depth, src_swap,    \
                 dst_swap, width, height, &c))                                                    \
      return;                                                                                     \
    if (vector_rows && try_vector_rows(src, dst, src_stride, dst_stride, c, width, height))       \
      return;                                                                                     \
    generic_interleaved<is_float>(src, dst, src_stride, dst_stride, src_bit, dst_bit, c, width,   \
                                  height);                                                        \
  }

PIXCONV_GENERIC(pixconv_generic_int, false, true)
PIXCONV_GENERIC(pixconv_generic_packed, false, false)
PIXCONV_GENERIC(pixconv_generic_float, true, false)

#define PIXCONV_GENERIC_CHMAP(name, is_float)                                                     \
  void name(const uint8_t* const* src, uint8_t* const* dst, int32_t src_stride,                   \
            int32_t dst_stride, const int32_t* src_bits, const int32_t* dst_bits,                 \
            int32_t src_step, int32_t dst_step, int32_t src_depth, int32_t dst_depth,             \
            uint32_t conversion, uint32_t alpha_mode, uint32_t src_swap, uint32_t dst_swap,       \
            const uint32_t* option, const float* gray_weights, uint32_t width, uint32_t height) { \
    CallArgs c;                                                                                   \
    if (!prepare(conversion, alpha_mode, option, gray_weights, src_depth, dst_depth, src_swap,    \
                 dst_swap, width, height, &c))                                                    \
      return;                                                                                     \
    generic_chmap<is_float>(src, dst, src_stride, dst_stride, src_bits, dst_bits, src_step,       \
                            dst_step, c, width, height);                                          \
  }

PIXCONV_GENERIC_CHMAP(pixconv_generic_int_chmap, false)
PIXCONV_GENERIC_CHMAP(pixconv_generic_packed_chmap, false)
PIXCONV_GENERIC_CHMAP(pixconv_generic_float_chmap, true)
