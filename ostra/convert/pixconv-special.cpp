// Special converter kernels: dedicated loops for fixed (depth pair, F, D).
#include <array>
#include <cstring>

#include "ostra/convert/pixconv-kernels.h"
#include "ostra/convert/pixconv-priv.h"

namespace pixconv {
namespace {

constexpr int kPairPackedToByte = 1;
constexpr int kPairByteToByte = 5;
constexpr int kPairByteToWord = 6;
constexpr int kPairWordToByte = 9;
constexpr uint32_t kMax8 = 255;
constexpr int kBitsPerByte = 8;

constexpr int src_sample_bits(int pair, int src_code) {
  return pair == kPairPackedToByte ? depth_bits(src_code) : (pair == kPairWordToByte ? 16 : 8);
}
constexpr int dst_sample_bits(int pair) { return pair == kPairByteToWord ? 16 : 8; }

// A source sample at the 8-bit scale: e(v) for packed, h(v) for words.
template <int Pair>
inline uint32_t load8(Loc l, int src_code, bool src_swap) {
  if constexpr (Pair == kPairPackedToByte) {
    return depth_scale_table_packed[src_code][ARR_DEPTH_8][read_int(l, src_code, false)];
  } else if constexpr (Pair == kPairWordToByte) {
    return read_int(l, ARR_DEPTH_16, src_swap) >> 8;
  } else {
    return *l.p;
  }
}

template <int Pair>
inline void store8(Loc l, uint32_t v, bool dst_swap) {
  if constexpr (Pair == kPairByteToWord) {
    write_int(l, ARR_DEPTH_16, dst_swap, v * kWideFactor);
  } else {
    *l.p = static_cast<uint8_t>(v);
  }
}

// 255 - trunc(((0.3 C + 0.5) + 0.59 M) + 0.11 Y) - K, bounded to 0..255.
inline uint32_t gray_from_cmyk8(uint32_t c, uint32_t m, uint32_t y, uint32_t k) {
  const int64_t g = static_cast<int64_t>(kMax8) - weighted_round(c, m, y) - k;
  return static_cast<uint32_t>(clamp_to(g, kMax8));
}

template <int Pair, int F, int D, class Src, class Dst>
inline void special_pixel(const Src& s, const Dst& d, uint32_t x, uint32_t r, int src_code,
                          bool src_swap, bool dst_swap) {
  constexpr int ns = kSrcChannels[D];
  constexpr int nd = kDstChannels[D];
  constexpr bool alpha = F == 3;
  uint32_t v[ns + 1];
  for (int i = 0; i < ns + (alpha ? 1 : 0); ++i)
    v[i] = load8<Pair>(s.at(x, r, i), src_code, src_swap);
  uint32_t o[nd];
  if constexpr (D == 2) {
    o[0] = o[1] = o[2] = v[0];
  } else if constexpr (D == 5) {
    o[0] = o[1] = o[2] = 0;
    o[3] = kMax8 - v[0];
  } else if constexpr (D == 22) {
    o[0] = gray_from_cmyk8(v[0], v[1], v[2], v[3]);
  } else {  // 0, 10, 26: every sample as it is
    for (int i = 0; i < nd; ++i) o[i] = v[i];
  }
  for (int i = 0; i < nd; ++i) store8<Pair>(d.at(x, r, i), o[i], dst_swap);
  if constexpr (alpha) store8<Pair>(d.at(x, r, nd), v[ns], dst_swap);
}

template <int Pair>
constexpr int src_code_of(int src_depth) {
  return Pair == kPairPackedToByte ? src_depth
                                   : (Pair == kPairWordToByte ? ARR_DEPTH_16 : ARR_DEPTH_8);
}

template <int Pair, int F, int D>
constexpr bool narrows() {
  if (Pair == kPairPackedToByte) return false;
  const int a = F == 3 ? 1 : 0;
  return (kDstChannels[D] + a) * dst_sample_bits(Pair) <=
         (kSrcChannels[D] + a) * src_sample_bits(Pair, ARR_DEPTH_8);
}

template <int Pair, int F, int D>
void special_interleaved(const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride,
                         int32_t src_bit, int32_t dst_bit, int32_t src_depth, uint32_t src_swap,
                         uint32_t dst_swap, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  if (Pair == kPairPackedToByte && !(src_depth >= ARR_DEPTH_1 && src_depth <= ARR_DEPTH_4)) return;
  if (!packed_start_ok(src_code_of<Pair>(src_depth), src_bit)) return;
  uint8_t* s_base = const_cast<uint8_t*>(src);
  uint8_t* d_base = dst != nullptr ? dst : s_base;
  constexpr int a = F == 3 ? 1 : 0;
  const int sbits = src_sample_bits(Pair, src_depth);
  constexpr int dbits = dst_sample_bits(Pair);
  const int64_t sp = static_cast<int64_t>(kSrcChannels[D] + a) * sbits;
  constexpr int64_t dp = static_cast<int64_t>(kDstChannels[D] + a) * dbits;
  if constexpr (Pair == kPairByteToByte && F == 0 && D == 2) {
    if (dst != nullptr && cpu_has(ARR_CPU_SSE41) &&
        regions_apart(src, src_stride, width, dst, dst_stride, 3 * static_cast<int64_t>(width),
                      height)) {
      const auto row = cpu_has(ARR_CPU_AVX2) ? row_expand3_avx2 : row_expand3_sse41;
      for (uint32_t r = 0; r < height; ++r)
        row(src + static_cast<int64_t>(r) * src_stride, dst + static_cast<int64_t>(r) * dst_stride, width);
      return;
    }
  }
  const int src_code = Pair == kPairPackedToByte ? src_depth : ARR_DEPTH_8;
  const Interleaved s{s_base, src_stride, src_bit, src_code, sbits, sp};
  const Interleaved d{d_base, dst_stride, dst_bit, ARR_DEPTH_8, dbits, dp};
  bool back = false;
  if constexpr (!narrows<Pair, F, D>())
    back = walk_backward(s_base, d_base, sp, dp, src_stride, dst_stride, src_bit, dst_bit, width,
                         height, false);
  walk(width, height, back, [&](uint32_t x, uint32_t r) {
    special_pixel<Pair, F, D>(s, d, x, r, src_code, src_swap != 0, dst_swap != 0);
  });
}

template <int Pair, int F, int D>
void special_chmap(const uint8_t* const* src, uint8_t* const* dst, int32_t src_stride,
                   int32_t dst_stride, const int32_t* src_bits, const int32_t* dst_bits,
                   int32_t src_step, int32_t dst_step, int32_t src_depth, uint32_t src_swap,
                   uint32_t dst_swap, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  if (Pair == kPairPackedToByte && !(src_depth >= ARR_DEPTH_1 && src_depth <= ARR_DEPTH_4)) return;
  constexpr int kSamples = kSrcChannels[D] + (F == 3 ? 1 : 0);
  if (!packed_lists_ok(src_code_of<Pair>(src_depth), src_bits, kSamples, src_step)) return;
  uint8_t* const* s_ptrs = const_cast<uint8_t* const*>(src);
  uint8_t* const* d_ptrs = dst != nullptr ? dst : s_ptrs;
  const int src_code = Pair == kPairPackedToByte ? src_depth : ARR_DEPTH_8;
  const ChannelList s{s_ptrs, src_stride, src_bits, src_step, src_code};
  const ChannelList d{d_ptrs, dst_stride, dst_bits, dst_step, ARR_DEPTH_8};
  const bool back = walk_backward(s_ptrs[0], d_ptrs[0], src_step, dst_step, src_stride, dst_stride,
                                  src_bits[0], dst_bits[0], width, height, true);
  walk(width, height, back, [&](uint32_t x, uint32_t r) {
    special_pixel<Pair, F, D>(s, d, x, r, src_code, src_swap != 0, dst_swap != 0);
  });
}

// Eight pixels of each byte value, most significant bit first, already expanded.
template <int PixelBytes>
constexpr std::array<uint8_t, 256 * 8 * PixelBytes> make_expand_table() {
  std::array<uint8_t, 256 * 8 * PixelBytes> t{};
  for (int v = 0; v < 256; ++v) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool set = ((v >> (7 - bit)) & 1) != 0;
      uint8_t* px = &t[(v * 8 + bit) * PixelBytes];
      for (int i = 0; i < PixelBytes; ++i) px[i] = PixelBytes == 3 ? (set ? 0xFF : 0) : 0;
      if (PixelBytes == 4) px[3] = set ? 0 : 0xFF;  // gray white is no black
    }
  }
  return t;
}
constexpr auto kExpand3 = make_expand_table<3>();
constexpr auto kExpand4 = make_expand_table<4>();

}  // namespace
}  // namespace pixconv

using namespace pixconv;

#define PIXCONV_SPECIAL(name, pair, f, d)                                                          \
  void name(const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride,              \
            int32_t src_bit, int32_t dst_bit, int32_t src_depth, int32_t, uint32_t, uint32_t,      \
            uint32_t src_swap, uint32_t dst_swap, const uint32_t*, const float*, uint32_t width,   \
            uint32_t height) {                                                                     \
    special_interleaved<pair, f, d>(src, dst, src_stride, dst_stride, src_bit, dst_bit, src_depth, \
                                    src_swap, dst_swap, width, height);                            \
  }                                                                                                \
  void name##_chmap(const uint8_t* const* src, uint8_t* const* dst, int32_t src_stride,            \
                    int32_t dst_stride, const int32_t* src_bits, const int32_t* dst_bits,          \
                    int32_t src_step, int32_t dst_step, int32_t src_depth, int32_t, uint32_t,      \
                    uint32_t, uint32_t src_swap, uint32_t dst_swap, const uint32_t*, const float*, \
                    uint32_t width, uint32_t height) {                                             \
    special_chmap<pair, f, d>(src, dst, src_stride, dst_stride, src_bits, dst_bits, src_step,      \
                              dst_step, src_depth, src_swap, dst_swap, width, height);             \
  }

#define PIXCONV_SPECIAL_FAMILY(prefix, pair)                \
  PIXCONV_SPECIAL(prefix##_gray_to_3ch, pair, 0, 2)         \
  PIXCONV_SPECIAL(prefix##_gray_to_4ch_k, pair, 0, 5)       \
  PIXCONV_SPECIAL(prefix##_gray_to_gray, pair, 0, 0)        \
  PIXCONV_SPECIAL(prefix##_3ch_to_3ch, pair, 0, 10)         \
  PIXCONV_SPECIAL(prefix##_4ch_to_4ch, pair, 0, 26)         \
  PIXCONV_SPECIAL(prefix##_gray_to_3ch_alpha, pair, 3, 2)   \
  PIXCONV_SPECIAL(prefix##_gray_to_4ch_k_alpha, pair, 3, 5) \
  PIXCONV_SPECIAL(prefix##_gray_to_gray_alpha, pair, 3, 0)  \
  PIXCONV_SPECIAL(prefix##_3ch_to_3ch_alpha, pair, 3, 10)   \
  PIXCONV_SPECIAL(prefix##_4ch_to_4ch_alpha, pair, 3, 26)

PIXCONV_SPECIAL(pixconv_8_to_8_gray_to_3ch, 5, 0, 2)
PIXCONV_SPECIAL(pixconv_8_to_8_gray_to_4ch_k, 5, 0, 5)
PIXCONV_SPECIAL(pixconv_8_to_8_4ch_k_to_gray, 5, 0, 22)
PIXCONV_SPECIAL(pixconv_8_to_8_gray_to_3ch_alpha, 5, 3, 2)
PIXCONV_SPECIAL(pixconv_8_to_8_gray_to_4ch_k_alpha, 5, 3, 5)
PIXCONV_SPECIAL(pixconv_8_to_8_4ch_k_to_gray_alpha, 5, 3, 22)
PIXCONV_SPECIAL_FAMILY(pixconv_pk_to_8, 1)
PIXCONV_SPECIAL_FAMILY(pixconv_8_to_16, 6)
PIXCONV_SPECIAL_FAMILY(pixconv_16_to_8, 9)

void pixconv_1_to_8_gray_expand(const uint8_t* src, uint8_t* dst, int32_t src_stride,
                                int32_t dst_stride, int32_t src_bit, int32_t dst_bit,
                                int32_t src_depth, int32_t dst_depth, uint32_t conversion,
                                uint32_t alpha_mode, uint32_t src_swap, uint32_t dst_swap,
                                const uint32_t* option, const float* gray_weights, uint32_t width,
                                uint32_t height) {
  uint8_t* d_base = dst != nullptr ? dst : const_cast<uint8_t*>(src);
  if (src_depth != ARR_DEPTH_1) {
    if (conversion >= kArrConversionCount || alpha_mode >= kArrAlphaModeCount) return;
    pixconv_table_interleaved[pixconv_slot(0, kPairPackedToByte, alpha_mode, conversion, 0)](
        src, d_base, src_stride, dst_stride, src_bit, dst_bit, src_depth, dst_depth, conversion,
        alpha_mode, src_swap, dst_swap, option, gray_weights, width, height);
    return;
  }
  if (width == 0 || height == 0 || src_bit < 0 || src_bit >= kBitsPerByte) return;
  const bool four = conversion == 5;
  if (!four && dst != nullptr && src_bit == 0 && cpu_has(ARR_CPU_SSE41) &&
      regions_apart(src, src_stride, (static_cast<int64_t>(width) + 7) / kBitsPerByte, dst, dst_stride,
                    3 * static_cast<int64_t>(width), height)) {
    const auto row = cpu_has(ARR_CPU_AVX2) ? row_expand1_to3_avx2 : row_expand1_to3_sse41;
    for (uint32_t r = 0; r < height; ++r)
      row(src + static_cast<int64_t>(r) * src_stride, dst + static_cast<int64_t>(r) * dst_stride, width);
    return;
  }
  const int64_t pixel_bytes = four ? 4 : 3;
  const uint8_t* table = four ? kExpand4.data() : kExpand3.data();
  // Always backwards: safe in place, where every pixel grows to 3 or 4 bytes.
  for (uint32_t r = height; r-- > 0;) {
    const uint8_t* s_row = src + static_cast<int64_t>(r) * src_stride;
    uint8_t* d_row = d_base + static_cast<int64_t>(r) * dst_stride;
    int64_t x = static_cast<int64_t>(width) - 1;
    while (x >= 0) {
      const int64_t p = src_bit + x;
      const uint8_t byte = s_row[p / kBitsPerByte];
      const int64_t first = p / kBitsPerByte == 0 ? src_bit : 0;
      const int64_t count = p % kBitsPerByte - first + 1;
      uint8_t* to = d_row + (x - count + 1) * pixel_bytes;
      const uint8_t* from = table + (static_cast<int64_t>(byte) * 8 + first) * pixel_bytes;
      // A whole source byte (the common case) copies a fixed size, which compiles to a few
      // moves instead of a call; the table never overlaps the rows.
      if (count == kBitsPerByte && four) {
        std::memcpy(to, from, 4 * kBitsPerByte);
      } else if (count == kBitsPerByte) {
        std::memcpy(to, from, 3 * kBitsPerByte);
      } else {
        std::memmove(to, from, static_cast<size_t>(count * pixel_bytes));
      }
      x -= count;
    }
  }
}
