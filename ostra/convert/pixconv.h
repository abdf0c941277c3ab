#pragma once
// Pixel converters: format codes, the converter record, kernel signatures and
// the operations that pick a kernel for a pair of pixel formats.
#include <cstdint>

// Colour model: channel order of a pixel; alpha, when present, follows the colour.
using ARR_ColourModel = int32_t;
enum : int32_t {
  ARR_CM_RGB = 0,
  ARR_CM_BGR = 1,
  ARR_CM_GRAY = 2,  // additive, maximum = white
  ARR_CM_CMYK = 3,
  ARR_CM_YMCK = 4,   // C, M, Y reversed; K stays last
  ARR_CM_K = 5,      // subtractive, maximum = full black
  ARR_CM_ALPHA = 6,  // alpha plane only, both sides with alpha
};
inline constexpr int32_t kArrColourModelCount = 6;  // models with a row in the D table

// Depth code: bits per sample 1, 2, 4, 8, 16 and 32 (float).
using ARR_DepthCode = int32_t;
enum : int32_t {
  ARR_DEPTH_1 = 0,
  ARR_DEPTH_2 = 1,
  ARR_DEPTH_4 = 2,
  ARR_DEPTH_8 = 3,
  ARR_DEPTH_16 = 4,
  ARR_DEPTH_FLOAT = 5,
};
inline constexpr int32_t kArrDepthCodeCount = 6;
inline constexpr int32_t kArrNativeByteOrder = 1;  // any other byte order code swaps 16-bit samples

using ARR_AlphaMode = uint32_t;         // F, 0..7
using ARR_ColourConversion = uint32_t;  // D, 0..27
inline constexpr uint32_t kArrAlphaModeCount = 8;
inline constexpr uint32_t kArrConversionCount = 28;
inline constexpr uint32_t kArrDepthPairCount = 16;

// Black generation modes read from the first field of the option record.
enum : uint32_t {
  ARR_BG_FRACTION = 0,  // any value other than 1..3
  ARR_BG_BYTE_TABLE = 1,
  ARR_BG_WORD_TABLE = 2,
  ARR_BG_FUNCTIONS = 3,
};
using ARR_BlackGenerationFn = float (*)(float darkness);

// Option record of the three-to-four-channel conversions (D 12..19).
struct ARR_BlackGeneration {
  uint32_t bg_Mode;
  union {
    float bg_Fraction;                     // undercolour fraction kept (mode 0)
    const uint8_t* bg_ByteTable;           // 256 (undercolour, black) pairs (mode 1)
    const uint16_t* bg_WordTable;          // 65536 (undercolour, black) pairs (mode 2)
    ARR_BlackGenerationFn bg_Undercolour;  // mode 3
  };
  ARR_BlackGenerationFn bg_Black;  // mode 3 only
};

// Interleaved kernel: one buffer a side. A null destination converts in place
// (the destination is the source, addressed with the destination stride and bit offset).
using ARR_PixelConvertKernel = void(const uint8_t* src, uint8_t* dst, int32_t src_stride,
                                    int32_t dst_stride, int32_t src_bit, int32_t dst_bit,
                                    int32_t src_depth, int32_t dst_depth, uint32_t conversion,
                                    uint32_t alpha_mode, uint32_t src_swap, uint32_t dst_swap,
                                    const uint32_t* option, const float* gray_weights,
                                    uint32_t width, uint32_t height);
using ARR_PixelConvertFn = ARR_PixelConvertKernel*;
// Channel-list kernel: one pointer and one start bit a sample of a pixel, a pixel step in bits.
using ARR_PixelConvertChmapKernel = void(const uint8_t* const* src, uint8_t* const* dst,
                                         int32_t src_stride, int32_t dst_stride,
                                         const int32_t* src_bits, const int32_t* dst_bits,
                                         int32_t src_step, int32_t dst_step, int32_t src_depth,
                                         int32_t dst_depth, uint32_t conversion,
                                         uint32_t alpha_mode, uint32_t src_swap, uint32_t dst_swap,
                                         const uint32_t* option, const float* gray_weights,
                                         uint32_t width, uint32_t height);
using ARR_PixelConvertChmapFn = ARR_PixelConvertChmapKernel*;
// Depth-and-alpha kernels: n like channels, no colour conversion, no byte swaps.
using ARR_PixelDepthConvertKernel = void(uint32_t channels, const uint8_t* src, uint8_t* dst,
                                         int32_t src_stride, int32_t dst_stride, int32_t src_bit,
                                         int32_t dst_bit, int32_t src_depth, int32_t dst_depth,
                                         uint32_t alpha_mode, uint32_t width, uint32_t height);
using ARR_PixelDepthConvertFn = ARR_PixelDepthConvertKernel*;
using ARR_PixelDepthConvertChmapKernel = void(uint32_t channels, const uint8_t* const* src,
                                              uint8_t* const* dst, int32_t src_stride,
                                              int32_t dst_stride, const int32_t* src_bits,
                                              const int32_t* dst_bits, int32_t src_step,
                                              int32_t dst_step, int32_t src_depth,
                                              int32_t dst_depth, uint32_t alpha_mode,
                                              uint32_t width, uint32_t height);
using ARR_PixelDepthConvertChmapFn = ARR_PixelDepthConvertChmapKernel*;

enum : uint8_t {
  ARR_CONVERTER_COLOUR = 0,  // kernels from the interleaved and channel-list tables
  ARR_CONVERTER_DEPTH = 1,   // kernels from the depth tables
};

// A selected converter; the caller owns the storage. The selection writes the
// fields its kind uses and zeroes the others; nothing in it points elsewhere but
// the caller's option record.
struct ARR_PixelConverter {
  uint8_t kind;
  uint32_t src_depth;   // depth code
  uint32_t dst_depth;   // depth code
  uint32_t alpha_mode;  // F
  // kind 0
  const uint32_t* option;  // ARR_BlackGeneration, stored as given (may be null)
  float gray_weights[3];   // weights of channels 0, 1, 2 for D 6 and 7
  uint32_t src_swap;
  uint32_t conversion;  // D
  uint32_t dst_swap;
  ARR_PixelConvertFn convert_fn;
  ARR_PixelConvertChmapFn convert_chmap_fn;
  // kind 1
  uint32_t channel_count;  // colour channels, alpha not counted
  ARR_PixelDepthConvertFn depth_fn;
  ARR_PixelDepthConvertChmapFn depth_chmap_fn;
};

// Fills a colour converter (kind 0) for rows of the source format to the
// destination format. Returns false, and leaves the record untouched, for a
// model or depth code outside the tables or D 12/13 without an option.
bool ARR_pixel_converter_select(ARR_ColourModel src_model, uint8_t src_alpha,
                                uint8_t src_premultiplied, ARR_DepthCode src_depth,
                                int32_t src_byte_order, ARR_ColourModel dst_model,
                                uint8_t dst_alpha, uint8_t dst_premultiplied,
                                ARR_DepthCode dst_depth, int32_t dst_byte_order,
                                const uint32_t* option, ARR_PixelConverter* out);

// Fills a three-channels-to-gray converter (D 6) with the caller's weights.
// Returns false for a depth code outside the tables or null arguments.
bool ARR_pixel_converter_select_gray_weights(uint8_t src_alpha, uint8_t src_premultiplied,
                                             ARR_DepthCode src_depth, int32_t src_byte_order,
                                             uint8_t dst_alpha, uint8_t dst_premultiplied,
                                             ARR_DepthCode dst_depth, int32_t dst_byte_order,
                                             const float* gray_weights, ARR_PixelConverter* out);

// Fills a depth-and-alpha converter (kind 1) for pixels of `channels` like
// samples. Returns false for a depth code outside the tables.
bool ARR_pixel_converter_select_depth(uint32_t channels, uint8_t src_alpha,
                                      uint8_t src_premultiplied, ARR_DepthCode src_depth,
                                      uint8_t dst_alpha, uint8_t dst_premultiplied,
                                      ARR_DepthCode dst_depth, ARR_PixelConverter* out);

// True when every field of the record is in range and its kernels are present.
bool ARR_pixel_converter_is_valid(const ARR_PixelConverter* conv);

// F for the four alpha flags, D for a pair of models 0..5 (no option refinement).
uint32_t ARR_alpha_mode_of(bool src_alpha, bool src_premultiplied, bool dst_alpha,
                           bool dst_premultiplied);
uint32_t ARR_conversion_of(ARR_ColourModel src_model, ARR_ColourModel dst_model);

// Processor features the kernels may use for their vector paths.
enum : uint32_t {
  ARR_CPU_SSE2 = 1u << 0,
  ARR_CPU_SSE41 = 1u << 1,
  ARR_CPU_SSE42 = 1u << 2,
  ARR_CPU_AVX2 = 1u << 3,
};

// The feature mask the kernels use: what the engine's processor survey (GSI)
// found, unless pinned.
uint32_t ARR_pixconv_cpu_features();
// Pins the feature mask (limited to what the processor has); returns the previous mask.
// Tests pin 0 to force the scalar paths.
uint32_t ARR_pixconv_set_cpu_features(uint32_t mask);
