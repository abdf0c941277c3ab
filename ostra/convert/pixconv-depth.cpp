// Depth-and-alpha kernels: n like channels change depth and alpha mode only.
#include "ostra/convert/pixconv-kernels.h"
#include "ostra/convert/pixconv-priv.h"

namespace pixconv {
namespace {

// Changes the sample depth and alpha mode of a rectangle of pixels, channel i going to channel i.
// Pixels are either interleaved (depth_interleaved) or given as one pointer per sample
// (depth_chmap). Both routes check their arguments, settle the walking direction, then let
// depth_pixel read, convert and write one pixel at a time. Kinds other than kNone are short cuts
// for fixed depth pairings and have no alpha step. A null dst converts in place, and a rejected
// call returns with nothing written and no signal to the caller.
constexpr uint32_t kMaxChannelsNoAlpha = 9;
// Alpha takes the ninth sample, so one colour channel fewer fits.
constexpr uint32_t kMaxChannelsAlpha = 8;

// Chosen at compile time, so each kernel carries just its own branch of depth_pixel. kNone is the
// general route through a float or integer working scale.
enum class Special { kNone, kPackedTo8, kByteToWord, kWordToByte };

// The checked arguments shared by the pixels of one call. n leaves alpha out; on a side with
// alpha, alpha is sample n, right after the colours.
struct DepthCall {
  uint32_t n;
  int src_code, dst_code;
  uint32_t alpha_mode;
};

// Fills out only when it returns true, so a caller must stop on false: its DepthCall is still
// uninitialised then. An empty rectangle also gives false.
bool prepare(uint32_t n, int32_t src_depth, int32_t dst_depth, uint32_t alpha_mode, uint32_t width,
             uint32_t height, DepthCall* out) {
  if (width == 0 || height == 0 || alpha_mode >= kArrAlphaModeCount) return false;
  // The codes are signed, so both bounds matter: depth_pixel later uses the source code as a table
  // index.
  if (src_depth < 0 || src_depth >= kArrDepthCodeCount || dst_depth < 0 ||
      dst_depth >= kArrDepthCodeCount)
    return false;
  // Alpha on one side lowers the limit for both. Nine channels pass without alpha, but nine plus a
  // source alpha to be dropped would be ten samples to read.
  const bool sa = src_has_alpha(alpha_mode), da = dst_has_alpha(alpha_mode);
  // Each side holds 1 to 9 samples a pixel.
  if (n > (sa || da ? kMaxChannelsAlpha : kMaxChannelsNoAlpha)) return false;
  // No colour channels means an alpha-only pixel, which needs alpha on both sides; otherwise one
  // side would have no samples at all.
  if (n == 0 && !(sa && da)) return false;
  *out = {n, src_depth, dst_depth, alpha_mode};
  return true;
}

// s and d hide the memory layout: at(x, r, i) finds sample i of a pixel, so interleaved and
// per-channel data share this code. Only the general integer branch reads k.
template <Special Kind, class Src, class Dst>
inline void depth_pixel(const Src& s, const Dst& d, uint32_t x, uint32_t r, const DepthCall& c,
                        const IntDepths& k) {
  const int n = static_cast<int>(c.n);
  if constexpr (Kind == Special::kNone) {
    const bool sa = src_has_alpha(c.alpha_mode), da = dst_has_alpha(c.alpha_mode);
    // One float side is enough to take the whole pixel through float.
    if (c.src_code == ARR_DEPTH_FLOAT || c.dst_code == ARR_DEPTH_FLOAT) {
      float v[kMaxDepthSamples] = {};
      float a = 0;
      for (int i = 0; i < n; ++i) v[i] = read_as_float(s.at(x, r, i), c.src_code, false);
      if (sa) a = read_as_float(s.at(x, r, n), c.src_code, false);
      // Without a source alpha, a enters as 0. It is passed by address, and whatever the alpha
      // step leaves in it is what a destination with alpha receives.
      alpha_float(v, n, &a, c.alpha_mode);
      for (int i = 0; i < n; ++i) write_from_float(d.at(x, r, i), c.dst_code, false, v[i]);
      if (da) write_from_float(d.at(x, r, n), c.dst_code, false, a);
    } else {
      uint32_t v[kMaxDepthSamples] = {};
      uint32_t a = 0;
      // Samples are brought to the working scale described by k before the alpha step and return
      // to the destination depth only when written.
      for (int i = 0; i < n; ++i) v[i] = scale_up(read_int(s.at(x, r, i), c.src_code, false), k);
      if (sa) a = scale_up(read_int(s.at(x, r, n), c.src_code, false), k);
      alpha_int(v, n, &a, c.alpha_mode, k);
      for (int i = 0; i < n; ++i) write_int(d.at(x, r, i), c.dst_code, false, scale_down(v[i], k));
      if (da) write_int(d.at(x, r, n), c.dst_code, false, scale_down(a, k));
    }
  } else {
    // The whole pixel is read before any of it is written: in place, a wider
    // destination sample covers source samples of the same pixel.
    uint32_t v[kMaxDepthSamples];
    for (int i = 0; i < n; ++i) {
      const Loc in = s.at(x, r, i);
      if constexpr (Kind == Special::kPackedTo8) {
        v[i] = depth_scale_table_packed[c.src_code][ARR_DEPTH_8][read_int(in, c.src_code, false)];
      } else if constexpr (Kind == Special::kByteToWord) {
        v[i] = *in.p * kWideFactor;
      } else {
        // Keeps the high byte and drops the rest without rounding: 0x80FF gives 0x80, and 0x00FF
        // gives 0.
        v[i] = read_int(in, ARR_DEPTH_16, false) >> 8;
      }
    }
    for (int i = 0; i < n; ++i)
      write_int(d.at(x, r, i), Kind == Special::kByteToWord ? ARR_DEPTH_16 : ARR_DEPTH_8, false,
                v[i]);
  }
}

// Distance between neighbouring interleaved pixels, in bits because packed samples need not fill
// bytes. Three channels with alpha at 8 bits give 4 * 8 = 32.
int64_t depth_pixel_bits(const DepthCall& c, bool alpha, int code) {
  return static_cast<int64_t>(c.n + (alpha ? 1 : 0)) * depth_bits(code);
}

// The byte/word specials' vector rows, when the rectangles are apart.
template <Special Kind>
bool try_vector_rows(const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride,
                     const DepthCall& c, uint32_t width, uint32_t height) {
  if constexpr (Kind != Special::kByteToWord && Kind != Special::kWordToByte) {
    return false;
  } else {
    // A null dst means in place, where the regions cannot be apart. False means nothing has been
    // written, so the caller can still run the pixel walk.
    if (dst == nullptr || !cpu_has(ARR_CPU_SSE2)) return false;
    const uint64_t samples = static_cast<uint64_t>(width) * c.n;
    // Bytes in one row, without padding. Widening 100 pixels of 3 channels reads 300 bytes and
    // writes 600.
    const int64_t in_bytes = static_cast<int64_t>(samples) * (Kind == Special::kByteToWord ? 1 : 2);
    const int64_t out_bytes =
        static_cast<int64_t>(samples) * (Kind == Special::kByteToWord ? 2 : 1);
    if (!regions_apart(src, src_stride, in_bytes, dst, dst_stride, out_bytes, height)) return false;
    for (uint32_t r = 0; r < height; ++r) {
      // The cast keeps the product signed. As unsigned 32-bit arithmetic, row 1 with a stride of
      // -64 would land almost 4 GiB ahead instead of 64 bytes back.
      const uint8_t* s = src + static_cast<int64_t>(r) * src_stride;
      uint8_t* o = dst + static_cast<int64_t>(r) * dst_stride;
      if constexpr (Kind == Special::kByteToWord) {
        row_widen16_sse2(s, o, samples);
      } else {
        row_narrow8_sse2(s, o, samples);
      }
    }
    return true;
  }
}

// The special kernels serve their own depth pair only.
template <Special Kind>
bool codes_fit(int32_t src_depth, int32_t dst_depth) {
  switch (Kind) {
    case Special::kPackedTo8: return is_packed(src_depth) && dst_depth == ARR_DEPTH_8;
    case Special::kByteToWord: return src_depth == ARR_DEPTH_8 && dst_depth == ARR_DEPTH_16;
    case Special::kWordToByte: return src_depth == ARR_DEPTH_16 && dst_depth == ARR_DEPTH_8;
    // The general kind takes any pair that prepare accepted.
    default: return true;
  }
}

// All checks come before the first write. Strides, start bits and depths stay separate for the two
// sides even in place, so the caller must supply the destination's too.
template <Special Kind>
void depth_interleaved(uint32_t n, const uint8_t* src, uint8_t* dst, int32_t src_stride,
                       int32_t dst_stride, int32_t src_bit, int32_t dst_bit, int32_t src_depth,
                       int32_t dst_depth, uint32_t alpha_mode, uint32_t width, uint32_t height) {
  DepthCall c;
  if (!prepare(n, src_depth, dst_depth, alpha_mode, width, height, &c)) return;
  if (!codes_fit<Kind>(src_depth, dst_depth)) return;
  if (!packed_start_ok(src_depth, src_bit) || !packed_start_ok(dst_depth, dst_bit)) return;
  if (try_vector_rows<Kind>(src, dst, src_stride, dst_stride, c, width, height)) return;
  // The layout type is shared by reading and writing, hence the cast; the source is written
  // through it when dst is null.
  uint8_t* s_base = const_cast<uint8_t*>(src);
  uint8_t* d_base = dst != nullptr ? dst : s_base;
  const int64_t sp = depth_pixel_bits(c, src_has_alpha(alpha_mode), src_depth);
  const int64_t dp = depth_pixel_bits(c, dst_has_alpha(alpha_mode), dst_depth);
  const Interleaved s{s_base, src_stride, src_bit, src_depth, depth_bits(src_depth), sp};
  const Interleaved d{d_base, dst_stride, dst_bit, dst_depth, depth_bits(dst_depth), dp};
  // Order matters when the regions overlap. Widening one 8-bit channel to 16 bits in place, pixel
  // 0 writes bytes 0 and 1, and byte 1 is pixel 1's unread source.
  const bool back = walk_backward(s_base, d_base, sp, dp, src_stride, dst_stride, src_bit, dst_bit,
                                  width, height, true);
  // A float side has no integer depth, so ARR_DEPTH_8 fills the slot. It has no effect, because
  // depth_pixel then takes the float branch and ignores k.
  const IntDepths k = int_depths(src_depth < ARR_DEPTH_FLOAT ? src_depth : ARR_DEPTH_8,
                                 dst_depth < ARR_DEPTH_FLOAT ? dst_depth : ARR_DEPTH_8);
  walk(width, height, back, [&](uint32_t x, uint32_t r) { depth_pixel<Kind>(s, d, x, r, c, k); });
}

// As depth_interleaved, but each sample has its own pointer and start bit, pixels lie a given step
// apart, and there is no vector route.
template <Special Kind>
void depth_chmap(uint32_t n, const uint8_t* const* src, uint8_t* const* dst, int32_t src_stride,
                 int32_t dst_stride, const int32_t* src_bits, const int32_t* dst_bits,
                 int32_t src_step, int32_t dst_step, int32_t src_depth, int32_t dst_depth,
                 uint32_t alpha_mode, uint32_t width, uint32_t height) {
  DepthCall c;
  if (!prepare(n, src_depth, dst_depth, alpha_mode, width, height, &c)) return;
  if (!codes_fit<Kind>(src_depth, dst_depth)) return;
  // Held as int to be added to n: each list needs n entries, plus one at the end for alpha if that
  // side has it.
  const int sa = src_has_alpha(alpha_mode), da = dst_has_alpha(alpha_mode);
  if (!packed_lists_ok(src_depth, src_bits, int(n) + sa, src_step) ||
      !packed_lists_ok(dst_depth, dst_bits, int(n) + da, dst_step))
    return;
  uint8_t* const* s_ptrs = const_cast<uint8_t* const*>(src);
  uint8_t* const* d_ptrs = dst != nullptr ? dst : s_ptrs;
  const ChannelList s{s_ptrs, src_stride, src_bits, src_step, src_depth};
  const ChannelList d{d_ptrs, dst_stride, dst_bits, dst_step, dst_depth};
  // The direction is judged from entry 0 of each list. That entry exists even with n 0, where it
  // is alpha's. Both bit lists are read here at every depth, not just packed ones.
  const bool back = walk_backward(s_ptrs[0], d_ptrs[0], src_step, dst_step, src_stride, dst_stride,
                                  src_bits[0], dst_bits[0], width, height, true);
  const IntDepths k = int_depths(src_depth < ARR_DEPTH_FLOAT ? src_depth : ARR_DEPTH_8,
                                 dst_depth < ARR_DEPTH_FLOAT ? dst_depth : ARR_DEPTH_8);
  walk(width, height, back, [&](uint32_t x, uint32_t r) { depth_pixel<Kind>(s, d, x, r, c, k); });
}

}  // namespace
}  // namespace pixconv

using namespace pixconv;

// Defines the two public functions of a kernel, name and name_chmap, which pass their arguments on
// unchanged. A new parameter has to be added to both signatures and both calls.
#define PIXCONV_DEPTH_KERNEL(name, kind)                                                        \
  void name(uint32_t channels, const uint8_t* src, uint8_t* dst, int32_t src_stride,            \
            int32_t dst_stride, int32_t src_bit, int32_t dst_bit, int32_t src_depth,            \
            int32_t dst_depth, uint32_t alpha_mode, uint32_t width, uint32_t height) {          \
    depth_interleaved<kind>(channels, src, dst, src_stride, dst_stride, src_bit, dst_bit,       \
                            src_depth, dst_depth, alpha_mode, width, height);                   \
  }                                                                                             \
  void name##_chmap(uint32_t channels, const uint8_t* const* src, uint8_t* const* dst,          \
                    int32_t src_stride, int32_t dst_stride, const int32_t* src_bits,            \
                    const int32_t* dst_bits, int32_t src_step, int32_t dst_step,                \
                    int32_t src_depth, int32_t dst_depth, uint32_t alpha_mode, uint32_t width,  \
                    uint32_t height) {                                                          \
    depth_chmap<kind>(channels, src, dst, src_stride, dst_stride, src_bits, dst_bits, src_step, \
                      dst_step, src_depth, dst_depth, alpha_mode, width, height);               \
  }

// The three generic kernels have identical bodies: the depth codes passed at run time, not the
// function's name, decide between float and integer work.
PIXCONV_DEPTH_KERNEL(pixconv_depth_generic_int, Special::kNone)
PIXCONV_DEPTH_KERNEL(pixconv_depth_generic_packed, Special::kNone)
PIXCONV_DEPTH_KERNEL(pixconv_depth_generic_float, Special::kNone)
PIXCONV_DEPTH_KERNEL(pixconv_depth_packed_to_8, Special::kPackedTo8)
PIXCONV_DEPTH_KERNEL(pixconv_depth_8_to_16, Special::kByteToWord)
PIXCONV_DEPTH_KERNEL(pixconv_depth_16_to_8, Special::kWordToByte)
