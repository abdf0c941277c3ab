#pragma once
// Shared inner parts of the converter kernels: sample access, walk order and
// the per-pixel arithmetic of the integer and float pipelines.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ostra/convert/pixconv-tables.h"
#include "ostra/convert/pixconv.h"

namespace pixconv {

inline constexpr int kColourSlots = 4;           // colour positions the alpha step works on
inline constexpr int kMaxDepthSamples = 10;      // 9 channels, or 8 and alpha
inline constexpr uint32_t kWideFactor = 257;     // 8 -> 16 bits
inline constexpr float kToIntBias = 0.9921875f;  // M + 1 - 1/128
inline constexpr double kGrayR = 0.3, kGrayG = 0.59, kGrayB = 0.11;
inline constexpr float kDefaultWeights[3] = {0.3f, 0.59f, 0.11f};
inline constexpr double kTinyAlpha = 1e-30;  // compared in double: 1e-30f is a little larger
inline constexpr int32_t kTruncInvalid = INT32_MIN;  // what the processor answers for no value

// Colour samples per pixel (source, destination) of each conversion D.
inline constexpr uint8_t kSrcChannels[kArrConversionCount] = {
    1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};
inline constexpr uint8_t kDstChannels[kArrConversionCount] = {
    1, 1, 3, 3, 4, 4, 1, 1, 1, 1, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1, 3, 3, 4, 4};

constexpr bool src_has_alpha(uint32_t f) { return f >= 2; }
constexpr bool dst_has_alpha(uint32_t f) { return (f & 1u) != 0; }
constexpr int depth_bits(int code) { return code == ARR_DEPTH_FLOAT ? 32 : 1 << code; }
constexpr bool is_packed(int code) { return code < ARR_DEPTH_8; }
constexpr uint32_t depth_max(int code) {
  return code >= ARR_DEPTH_FLOAT ? 0xFFFFFFFFu : (1u << depth_bits(code)) - 1;
}
// 0 packed, 1 byte, 2 word, 3 float.
constexpr int depth_class(int code) { return code < ARR_DEPTH_8 ? 0 : code - 2; }
constexpr int depth_pair(int src_code, int dst_code) {
  return 4 * depth_class(src_code) + depth_class(dst_code);
}

// Truncation toward zero as the processor's conversion does it: values outside
// the 32-bit range and NaN give INT32_MIN, so no input is undefined.
inline int32_t trunc_i32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return kTruncInvalid;
  return static_cast<int32_t>(x);
}

inline uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// A sample's place: its byte and, for packed samples, its bit position from the top.
struct Loc {
  uint8_t* p;
  int bit;
};

// One buffer a side, pixels interleaved.
struct Interleaved {
  uint8_t* base;
  int64_t stride;
  int32_t bit0;
  int code;
  int64_t sample_bits;
  int64_t pixel_bits;
  Loc at(uint32_t x, uint32_t r, int i) const {
    uint8_t* row = base + static_cast<int64_t>(r) * stride;
    const int64_t off = static_cast<int64_t>(x) * pixel_bits + i * sample_bits;
    if (is_packed(code)) {
      const int64_t b = bit0 + off;
      return {row + (b >> 3), static_cast<int>(b & 7)};
    }
    return {row + (off >> 3), 0};
  }
};

// One pointer and start bit a sample of the pixel; the pixel step in bits.
struct ChannelList {
  uint8_t* const* ptrs;
  int64_t stride;
  const int32_t* bits;
  int64_t step;
  int code;
  Loc at(uint32_t x, uint32_t r, int i) const {
    uint8_t* row = ptrs[i] + static_cast<int64_t>(r) * stride;
    const int64_t off = static_cast<int64_t>(x) * step;
    if (is_packed(code)) {
      const int64_t b = bits[i] + off;  // arithmetic shift: floor, non-negative remainder
      return {row + (b >> 3), static_cast<int>(b & 7)};
    }
    return {row + (off >> 3), 0};
  }
};

inline uint32_t read_int(Loc l, int code, bool swap) {
  if (is_packed(code)) {
    const int b = 1 << code;
    return (*l.p & sample_mask_table[b][l.bit]) >> (8 - l.bit - b);
  }
  if (code == ARR_DEPTH_8) return *l.p;
  uint16_t v;
  std::memcpy(&v, l.p, sizeof v);
  return swap ? swap16(v) : v;
}

inline void write_int(Loc l, int code, bool swap, uint32_t v) {
  if (is_packed(code)) {
    const int b = 1 << code;
    const uint32_t m = sample_mask_table[b][l.bit];
    *l.p = static_cast<uint8_t>((*l.p & sample_clear_mask_table[b][l.bit]) |
                                (((v << (8 - l.bit - b)) & 0xFFu) & m));
    return;
  }
  if (code == ARR_DEPTH_8) {
    *l.p = static_cast<uint8_t>(v);
    return;
  }
  uint16_t w = static_cast<uint16_t>(v);
  if (swap) w = swap16(w);
  std::memcpy(l.p, &w, sizeof w);
}

inline float read_float(Loc l) {
  float f;
  std::memcpy(&f, l.p, sizeof f);
  return f;
}
inline void write_float(Loc l, float f) { std::memcpy(l.p, &f, sizeof f); }

// Float to an integer of maximum m: trunc((m + 1 - 1/128) * v), NaN and negatives 0.
inline uint32_t float_to_int(float v, uint32_t m) {
  const float t = (static_cast<float>(m) + kToIntBias) * v;
  if (!(t >= 1.0f)) return 0;
  if (t >= static_cast<float>(m)) return m;
  return static_cast<uint32_t>(t);
}

// Packed samples never straddle a byte: a row must start inside its byte at a
// multiple of the sample width, and channel lists must step by whole samples.
// Kernels given any other layout write nothing.
inline bool packed_start_ok(int code, int64_t bit) {
  if (!is_packed(code)) return true;
  return bit >= 0 && bit < 8 && bit % depth_bits(code) == 0;
}
inline bool packed_lists_ok(int code, const int32_t* bits, int count, int64_t step) {
  if (!is_packed(code)) return true;
  if (step % depth_bits(code) != 0) return false;
  for (int i = 0; i < count; ++i)
    if (!packed_start_ok(code, bits[i])) return false;
  return true;
}

// Whether the rectangle walks backwards so that no source sample is overwritten
// before it is read. With `precheck`, a pixel, stride and bit offset that do not
// grow always walk forwards. Pixel offsets round down, also for the negative
// steps of channel lists.
inline bool walk_backward(const uint8_t* src, const uint8_t* dst, int64_t src_pixel_bits,
                          int64_t dst_pixel_bits, int64_t src_stride, int64_t dst_stride,
                          int32_t src_bit, int32_t dst_bit, uint32_t width, uint32_t height,
                          bool precheck) {
  if (precheck && src_pixel_bits >= dst_pixel_bits && src_stride >= dst_stride &&
      src_bit >= dst_bit)
    return false;
  const intptr_t last_src = reinterpret_cast<intptr_t>(src) +
                            ((static_cast<int64_t>(width - 1) * src_pixel_bits) >> 3) +
                            static_cast<int64_t>(height - 1) * src_stride;
  const intptr_t last_dst = reinterpret_cast<intptr_t>(dst) +
                            ((static_cast<int64_t>(width - 1) * dst_pixel_bits) >> 3) +
                            static_cast<int64_t>(height - 1) * dst_stride;
  return !(last_src < reinterpret_cast<intptr_t>(dst) || last_src > last_dst);
}

template <class Fn>
inline void walk(uint32_t width, uint32_t height, bool backward, Fn&& fn) {
  if (!backward) {
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t x = 0; x < width; ++x) fn(x, r);
  } else {
    for (uint32_t r = height; r-- > 0;)
      for (uint32_t x = width; x-- > 0;) fn(x, r);
  }
}

// True when the byte ranges of two row rectangles cannot touch: the vector
// row paths read and write whole blocks and take only such pairs.
inline bool regions_apart(const uint8_t* a, int64_t a_stride, int64_t a_row_bytes, const uint8_t* b,
                          int64_t b_stride, int64_t b_row_bytes, uint32_t height) {
  const auto range = [height](const uint8_t* p, int64_t stride, int64_t bytes, intptr_t* lo,
                              intptr_t* hi) {
    const int64_t span = static_cast<int64_t>(height - 1) * stride;
    *lo = reinterpret_cast<intptr_t>(p) + (span < 0 ? span : 0);
    *hi = reinterpret_cast<intptr_t>(p) + (span > 0 ? span : 0) + bytes;
  };
  intptr_t alo, ahi, blo, bhi;
  range(a, a_stride, a_row_bytes, &alo, &ahi);
  range(b, b_stride, b_row_bytes, &blo, &bhi);
  return ahi <= blo || bhi <= alo;
}

// ---- integer pipeline ----

// Depths of an integer conversion: everything is computed at the working
// depth W, the deeper of the two sides.
struct IntDepths {
  int src_code, dst_code, work_code;
  int src_bits, dst_bits, work_bits;
  uint32_t max;  // of the working depth
};

inline IntDepths int_depths(int src_code, int dst_code) {
  IntDepths k;
  k.src_code = src_code;
  k.dst_code = dst_code;
  k.work_code = src_code > dst_code ? src_code : dst_code;
  k.src_bits = depth_bits(src_code);
  k.dst_bits = depth_bits(dst_code);
  k.work_bits = depth_bits(k.work_code);
  k.max = depth_max(k.work_code);
  return k;
}

inline uint32_t scale_up(uint32_t v, const IntDepths& k) {
  if (k.src_bits >= k.work_bits) return v;
  if (k.src_code == ARR_DEPTH_8) return v * kWideFactor;
  return depth_scale_table_packed[k.src_code][k.work_code][v];
}
inline uint32_t scale_down(uint32_t v, const IntDepths& k) {
  return k.src_bits > k.dst_bits ? v >> (k.src_bits - k.dst_bits) : v;
}

inline uint32_t premultiply_at(uint32_t c, uint32_t a, const IntDepths& k) {
  if (k.work_bits == 8) return pixconv_premultiply8(c, a);
  if (k.work_bits == 16) return pixconv_premultiply16(c, a);
  return premultiply_table_packed[k.work_code][a][c];
}
inline uint32_t unpremultiply_at(uint32_t c, uint32_t a, const IntDepths& k) {
  if (k.work_bits == 8) return unpremultiply_table_u8[a * 256 + c];
  if (k.work_bits == 16) return pixconv_unpremultiply16(c, a);
  return unpremultiply_table_packed[k.work_code][a][c];
}

// Alpha step on n colour samples at the working depth.
inline void alpha_int(uint32_t* c, int n, uint32_t* a, uint32_t f, const IntDepths& k) {
  switch (f) {
    case 1: *a = k.max; break;
    case 4:
    case 5:
      for (int i = 0; i < n; ++i) c[i] = premultiply_at(c[i], *a, k);
      break;
    case 6:
    case 7:
      for (int i = 0; i < n; ++i) c[i] = unpremultiply_at(c[i], *a, k);
      break;
    default: break;
  }
}

// Gray from weights: single-precision products, summed in double.
inline int32_t gray_from_weights(uint32_t first, uint32_t second, uint32_t third, const float* w) {
  const float p0 = static_cast<float>(first) * w[0];
  const float p1 = static_cast<float>(second) * w[1];
  const float p2 = static_cast<float>(third) * w[2];
  return trunc_i32(((static_cast<double>(p0) + 0.5) + static_cast<double>(p1)) +
                   static_cast<double>(p2));
}
// trunc(0.5 + 0.3 x + 0.59 y + 0.11 z) in double, in this order.
inline int32_t weighted_round(uint32_t x, uint32_t y, uint32_t z) {
  return trunc_i32(((x * kGrayR + 0.5) + y * kGrayG) + z * kGrayB);
}
inline int32_t clamp_to(int64_t v, uint32_t m) {
  return v <= 0 ? 0
                : (v > static_cast<int64_t>(m) ? static_cast<int32_t>(m) : static_cast<int32_t>(v));
}

struct ColourArgs {
  uint32_t conversion;
  uint32_t alpha_mode;
  const ARR_BlackGeneration* option;
  const float* weights;
};

void convert_colour_int(const uint32_t* c, int32_t* o, const ColourArgs& a, const IntDepths& k);
void convert_colour_float(const float* c, float* o, const ColourArgs& a);

// D 12/13 refined by the option's black-generation mode (1, 2, 3 give 14/15,
// 16/17, 18/19). False when D 12/13 has no option.
inline bool refine_conversion(uint32_t* d, const uint32_t* option) {
  if (*d != 12 && *d != 13) return true;
  if (option == nullptr) return false;
  const uint32_t mode = option[0];
  if (mode >= ARR_BG_BYTE_TABLE && mode <= ARR_BG_FUNCTIONS) *d += 2 * mode;
  return true;
}

// The option record a conversion needs, checked once a call: false when a
// black-generation conversion has no usable record (the kernel then writes nothing).
inline bool option_usable(uint32_t d, const ARR_BlackGeneration* bg) {
  if (d < 12 || d > 19) return true;
  if (bg == nullptr) return false;
  switch (d) {
    case 14:
    case 15: return bg->bg_ByteTable != nullptr;
    case 16:
    case 17: return bg->bg_WordTable != nullptr;
    case 18:
    case 19: return bg->bg_Undercolour != nullptr && bg->bg_Black != nullptr;
    default: return true;
  }
}

// The integer pipeline on one pixel's samples: colour c (four slots, unused
// ones 0) and alpha at the source depth in, o and alpha at the destination depth out.
inline void int_core(uint32_t* c, uint32_t* alpha, uint32_t* o, const ColourArgs& a,
                     const IntDepths& k) {
  for (int i = 0; i < kColourSlots; ++i) c[i] = scale_up(c[i], k);
  *alpha = scale_up(*alpha, k);
  alpha_int(c, kColourSlots, alpha, a.alpha_mode, k);
  int32_t r[kColourSlots] = {0, 0, 0, 0};
  convert_colour_int(c, r, a, k);
  for (int i = 0; i < kColourSlots; ++i) o[i] = scale_down(static_cast<uint32_t>(r[i]), k);
  *alpha = scale_down(*alpha, k);
}

// One pixel through the generic integer pipeline.
template <class Src, class Dst>
inline void int_pixel(const Src& s, const Dst& d, uint32_t x, uint32_t r, const ColourArgs& a,
                      const IntDepths& k, bool src_swap, bool dst_swap) {
  const int ns = kSrcChannels[a.conversion];
  const int nd = kDstChannels[a.conversion];
  uint32_t c[kColourSlots] = {0, 0, 0, 0};
  uint32_t alpha = 0;
  for (int i = 0; i < ns; ++i) c[i] = read_int(s.at(x, r, i), k.src_code, src_swap);
  if (src_has_alpha(a.alpha_mode)) alpha = read_int(s.at(x, r, ns), k.src_code, src_swap);
  uint32_t o[kColourSlots];
  int_core(c, &alpha, o, a, k);
  for (int i = 0; i < nd; ++i) write_int(d.at(x, r, i), k.dst_code, dst_swap, o[i]);
  if (dst_has_alpha(a.alpha_mode)) write_int(d.at(x, r, nd), k.dst_code, dst_swap, alpha);
}

// ---- float pipeline ----

inline float read_as_float(Loc l, int code, bool swap) {
  if (code == ARR_DEPTH_FLOAT) return read_float(l);
  return static_cast<float>(read_int(l, code, swap)) / static_cast<float>(depth_max(code));
}
inline void write_from_float(Loc l, int code, bool swap, float v) {
  if (code == ARR_DEPTH_FLOAT) {
    write_float(l, v);
    return;
  }
  write_int(l, code, swap, float_to_int(v, depth_max(code)));
}

inline void alpha_float(float* c, int n, float* a, uint32_t f) {
  switch (f) {
    case 1: *a = 1.0f; break;
    case 4:
    case 5:
      for (int i = 0; i < n; ++i) c[i] = c[i] * *a;
      break;
    case 6:
    case 7:
      if (static_cast<double>(*a) > kTinyAlpha) {
        for (int i = 0; i < n; ++i) c[i] = c[i] / *a;
      } else {
        for (int i = 0; i < n; ++i) c[i] = 1.0f;
      }
      break;
    default: break;
  }
}

// The float pipeline on one pixel's samples (already on the 0..1 scale).
inline void float_core(float* c, float* alpha, float* o, const ColourArgs& a) {
  alpha_float(c, kColourSlots, alpha, a.alpha_mode);
  for (int i = 0; i < kColourSlots; ++i) o[i] = 0.0f;
  convert_colour_float(c, o, a);
}

template <class Src, class Dst>
inline void float_pixel(const Src& s, const Dst& d, uint32_t x, uint32_t r, const ColourArgs& a,
                        int src_code, int dst_code, bool src_swap, bool dst_swap) {
  const int ns = kSrcChannels[a.conversion];
  const int nd = kDstChannels[a.conversion];
  float c[kColourSlots] = {0, 0, 0, 0};
  float alpha = 0;
  for (int i = 0; i < ns; ++i) c[i] = read_as_float(s.at(x, r, i), src_code, src_swap);
  if (src_has_alpha(a.alpha_mode)) alpha = read_as_float(s.at(x, r, ns), src_code, src_swap);
  float o[kColourSlots];
  float_core(c, &alpha, o, a);
  for (int i = 0; i < nd; ++i) write_from_float(d.at(x, r, i), dst_code, dst_swap, o[i]);
  if (dst_has_alpha(a.alpha_mode)) write_from_float(d.at(x, r, nd), dst_code, dst_swap, alpha);
}

// ---- vector rows (pixconv-simd.cpp); each handles the whole row ----

bool cpu_has(uint32_t feature);
void row_swap3_sse41(const uint8_t* src, uint8_t* dst, uint32_t width);
void row_swap3_avx2(const uint8_t* src, uint8_t* dst, uint32_t width);
void row_gray3_sse41(const uint8_t* src, uint8_t* dst, uint32_t width, const float* weights,
                     bool reversed);
void row_expand3_sse41(const uint8_t* src, uint8_t* dst, uint32_t width);
void row_expand3_avx2(const uint8_t* src, uint8_t* dst, uint32_t width);
void row_expand1_to3_sse41(const uint8_t* src, uint8_t* dst, uint32_t width);
void row_expand1_to3_avx2(const uint8_t* src, uint8_t* dst, uint32_t width);
void row_add_alpha3_sse41(const uint8_t* src, uint8_t* dst, uint32_t width, bool swap);
void row_add_alpha3_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, bool swap);
void row_gray3_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, const float* weights,
                    bool reversed);
// Weights close enough to small integers over one even denominator that gray is
// floor((c0 x + c1 y + c2 z + d / 2) / d) for every triple whose sum d does not divide.
inline constexpr uint32_t kGrayIntMaxDenominator = 254;
inline constexpr int kGrayExactBits = 43;  // every product is a multiple of 2^-43 (weights 0 or >= 2^-20)
struct GrayIntWeights {
  float w[3];
  uint8_t c[3];    // the weights times d
  uint16_t d;      // even, at most kGrayIntMaxDenominator
  uint16_t magic;  // floor(n / d) = (n * magic) >> (16 + shift) over every sum reached
  uint8_t shift;
  int64_t exact[3][256];  // each single-precision product times 2^kGrayExactBits, exactly
};
// False when no denominator fits the weights (or the fixed-point rows cannot take them).
bool gray_int_weights(const float* weights, GrayIntWeights* out);
// The AVX2 gray row on those integers, giving the scalar formula's bytes.
void row_gray3_int_avx2(const uint8_t* src, uint8_t* dst, uint32_t width, const GrayIntWeights& k,
                        bool reversed);
void row_widen16_sse2(const uint8_t* src, uint8_t* dst, uint64_t samples);
void row_narrow8_sse2(const uint8_t* src, uint8_t* dst, uint64_t samples);

}  // namespace pixconv
