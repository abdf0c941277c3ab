#pragma once
// The named converter kernels and the four dispatch tables.
#include <array>
#include <cstdint>

#include "ostra/convert/pixconv.h"

inline constexpr uint32_t kInterleavedSlots =
    2 * kArrDepthPairCount * kArrAlphaModeCount * kArrConversionCount * 2;
inline constexpr uint32_t kDepthSlots = kArrDepthPairCount * kArrAlphaModeCount;

// Slot of the interleaved and channel-list tables.
constexpr uint32_t pixconv_slot(uint32_t src_swap, uint32_t pair, uint32_t alpha_mode,
                                uint32_t conversion, uint32_t dst_swap) {
  return 2 * ((alpha_mode + (pair + 16 * src_swap) * 8) * 28 + conversion) + dst_swap;
}
constexpr uint32_t pixconv_depth_slot(uint32_t pair, uint32_t alpha_mode) {
  return alpha_mode + 8 * pair;
}

extern const std::array<ARR_PixelConvertFn, kInterleavedSlots> pixconv_table_interleaved;
extern const std::array<ARR_PixelConvertChmapFn, kInterleavedSlots> pixconv_table_chmap;
extern const std::array<ARR_PixelDepthConvertFn, kDepthSlots> pixconv_depth_table;
extern const std::array<ARR_PixelDepthConvertChmapFn, kDepthSlots> pixconv_depth_table_chmap;

// Generic kernels: any depth pair of their class, any F, D and swap flags.
ARR_PixelConvertKernel pixconv_generic_int;
ARR_PixelConvertKernel pixconv_generic_packed;
ARR_PixelConvertKernel pixconv_generic_float;
ARR_PixelConvertChmapKernel pixconv_generic_int_chmap;
ARR_PixelConvertChmapKernel pixconv_generic_packed_chmap;
ARR_PixelConvertChmapKernel pixconv_generic_float_chmap;

// Depth-and-alpha kernels.
ARR_PixelDepthConvertKernel pixconv_depth_generic_int;
ARR_PixelDepthConvertChmapKernel pixconv_depth_generic_int_chmap;
ARR_PixelDepthConvertKernel pixconv_depth_generic_packed;
ARR_PixelDepthConvertChmapKernel pixconv_depth_generic_packed_chmap;
ARR_PixelDepthConvertKernel pixconv_depth_generic_float;
ARR_PixelDepthConvertChmapKernel pixconv_depth_generic_float_chmap;
ARR_PixelDepthConvertKernel pixconv_depth_packed_to_8;
ARR_PixelDepthConvertChmapKernel pixconv_depth_packed_to_8_chmap;
ARR_PixelDepthConvertKernel pixconv_depth_8_to_16;
ARR_PixelDepthConvertChmapKernel pixconv_depth_8_to_16_chmap;
ARR_PixelDepthConvertKernel pixconv_depth_16_to_8;
ARR_PixelDepthConvertChmapKernel pixconv_depth_16_to_8_chmap;

// 1-bit gray to 8-bit three or four channels through expansion tables; 2- and
// 4-bit sources go to the packed special of the same D.
ARR_PixelConvertKernel pixconv_1_to_8_gray_expand;

// Special kernels, fixed (depth pair, F, D); each has a channel-list twin.
ARR_PixelConvertKernel pixconv_8_to_8_gray_to_3ch;  // S 5 F 0 D 2
ARR_PixelConvertChmapKernel pixconv_8_to_8_gray_to_3ch_chmap;
ARR_PixelConvertKernel pixconv_8_to_8_gray_to_4ch_k;  // S 5 F 0 D 5
ARR_PixelConvertChmapKernel pixconv_8_to_8_gray_to_4ch_k_chmap;
ARR_PixelConvertKernel pixconv_8_to_8_4ch_k_to_gray;  // S 5 F 0 D 22
ARR_PixelConvertChmapKernel pixconv_8_to_8_4ch_k_to_gray_chmap;
ARR_PixelConvertKernel pixconv_8_to_8_gray_to_3ch_alpha;  // S 5 F 3 D 2
ARR_PixelConvertChmapKernel pixconv_8_to_8_gray_to_3ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_8_to_8_gray_to_4ch_k_alpha;  // S 5 F 3 D 5
ARR_PixelConvertChmapKernel pixconv_8_to_8_gray_to_4ch_k_alpha_chmap;
ARR_PixelConvertKernel pixconv_8_to_8_4ch_k_to_gray_alpha;  // S 5 F 3 D 22
ARR_PixelConvertChmapKernel pixconv_8_to_8_4ch_k_to_gray_alpha_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_gray_to_3ch;  // S 1 F 0 D 2
ARR_PixelConvertChmapKernel pixconv_pk_to_8_gray_to_3ch_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_gray_to_4ch_k;  // S 1 F 0 D 5
ARR_PixelConvertChmapKernel pixconv_pk_to_8_gray_to_4ch_k_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_gray_to_gray;  // S 1 F 0 D 0
ARR_PixelConvertChmapKernel pixconv_pk_to_8_gray_to_gray_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_3ch_to_3ch;  // S 1 F 0 D 10
ARR_PixelConvertChmapKernel pixconv_pk_to_8_3ch_to_3ch_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_4ch_to_4ch;  // S 1 F 0 D 26
ARR_PixelConvertChmapKernel pixconv_pk_to_8_4ch_to_4ch_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_gray_to_3ch_alpha;  // S 1 F 3 D 2
ARR_PixelConvertChmapKernel pixconv_pk_to_8_gray_to_3ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_gray_to_4ch_k_alpha;  // S 1 F 3 D 5
ARR_PixelConvertChmapKernel pixconv_pk_to_8_gray_to_4ch_k_alpha_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_gray_to_gray_alpha;  // S 1 F 3 D 0
ARR_PixelConvertChmapKernel pixconv_pk_to_8_gray_to_gray_alpha_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_3ch_to_3ch_alpha;  // S 1 F 3 D 10
ARR_PixelConvertChmapKernel pixconv_pk_to_8_3ch_to_3ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_pk_to_8_4ch_to_4ch_alpha;  // S 1 F 3 D 26
ARR_PixelConvertChmapKernel pixconv_pk_to_8_4ch_to_4ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_gray_to_3ch;  // S 6 F 0 D 2
ARR_PixelConvertChmapKernel pixconv_8_to_16_gray_to_3ch_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_gray_to_4ch_k;  // S 6 F 0 D 5
ARR_PixelConvertChmapKernel pixconv_8_to_16_gray_to_4ch_k_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_gray_to_gray;  // S 6 F 0 D 0
ARR_PixelConvertChmapKernel pixconv_8_to_16_gray_to_gray_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_3ch_to_3ch;  // S 6 F 0 D 10
ARR_PixelConvertChmapKernel pixconv_8_to_16_3ch_to_3ch_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_4ch_to_4ch;  // S 6 F 0 D 26
ARR_PixelConvertChmapKernel pixconv_8_to_16_4ch_to_4ch_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_gray_to_3ch_alpha;  // S 6 F 3 D 2
ARR_PixelConvertChmapKernel pixconv_8_to_16_gray_to_3ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_gray_to_4ch_k_alpha;  // S 6 F 3 D 5
ARR_PixelConvertChmapKernel pixconv_8_to_16_gray_to_4ch_k_alpha_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_gray_to_gray_alpha;  // S 6 F 3 D 0
ARR_PixelConvertChmapKernel pixconv_8_to_16_gray_to_gray_alpha_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_3ch_to_3ch_alpha;  // S 6 F 3 D 10
ARR_PixelConvertChmapKernel pixconv_8_to_16_3ch_to_3ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_8_to_16_4ch_to_4ch_alpha;  // S 6 F 3 D 26
ARR_PixelConvertChmapKernel pixconv_8_to_16_4ch_to_4ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_gray_to_3ch;  // S 9 F 0 D 2
ARR_PixelConvertChmapKernel pixconv_16_to_8_gray_to_3ch_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_gray_to_4ch_k;  // S 9 F 0 D 5
ARR_PixelConvertChmapKernel pixconv_16_to_8_gray_to_4ch_k_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_gray_to_gray;  // S 9 F 0 D 0
ARR_PixelConvertChmapKernel pixconv_16_to_8_gray_to_gray_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_3ch_to_3ch;  // S 9 F 0 D 10
ARR_PixelConvertChmapKernel pixconv_16_to_8_3ch_to_3ch_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_4ch_to_4ch;  // S 9 F 0 D 26
ARR_PixelConvertChmapKernel pixconv_16_to_8_4ch_to_4ch_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_gray_to_3ch_alpha;  // S 9 F 3 D 2
ARR_PixelConvertChmapKernel pixconv_16_to_8_gray_to_3ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_gray_to_4ch_k_alpha;  // S 9 F 3 D 5
ARR_PixelConvertChmapKernel pixconv_16_to_8_gray_to_4ch_k_alpha_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_gray_to_gray_alpha;  // S 9 F 3 D 0
ARR_PixelConvertChmapKernel pixconv_16_to_8_gray_to_gray_alpha_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_3ch_to_3ch_alpha;  // S 9 F 3 D 10
ARR_PixelConvertChmapKernel pixconv_16_to_8_3ch_to_3ch_alpha_chmap;
ARR_PixelConvertKernel pixconv_16_to_8_4ch_to_4ch_alpha;  // S 9 F 3 D 26
ARR_PixelConvertChmapKernel pixconv_16_to_8_4ch_to_4ch_alpha_chmap;

// (S, F, D, kernel, twin) of every special kernel.
struct PixconvSpecial {
  uint32_t pair, alpha_mode, conversion;
  ARR_PixelConvertFn fn;
  ARR_PixelConvertChmapFn chmap_fn;
};
inline constexpr PixconvSpecial kPixconvSpecials[] = {
    {5, 0, 2, pixconv_8_to_8_gray_to_3ch, pixconv_8_to_8_gray_to_3ch_chmap},
    {5, 0, 5, pixconv_8_to_8_gray_to_4ch_k, pixconv_8_to_8_gray_to_4ch_k_chmap},
    {5, 0, 22, pixconv_8_to_8_4ch_k_to_gray, pixconv_8_to_8_4ch_k_to_gray_chmap},
    {5, 3, 2, pixconv_8_to_8_gray_to_3ch_alpha, pixconv_8_to_8_gray_to_3ch_alpha_chmap},
    {5, 3, 5, pixconv_8_to_8_gray_to_4ch_k_alpha, pixconv_8_to_8_gray_to_4ch_k_alpha_chmap},
    {5, 3, 22, pixconv_8_to_8_4ch_k_to_gray_alpha, pixconv_8_to_8_4ch_k_to_gray_alpha_chmap},
    {1, 0, 2, pixconv_pk_to_8_gray_to_3ch, pixconv_pk_to_8_gray_to_3ch_chmap},
    {1, 0, 5, pixconv_pk_to_8_gray_to_4ch_k, pixconv_pk_to_8_gray_to_4ch_k_chmap},
    {1, 0, 0, pixconv_pk_to_8_gray_to_gray, pixconv_pk_to_8_gray_to_gray_chmap},
    {1, 0, 10, pixconv_pk_to_8_3ch_to_3ch, pixconv_pk_to_8_3ch_to_3ch_chmap},
    {1, 0, 26, pixconv_pk_to_8_4ch_to_4ch, pixconv_pk_to_8_4ch_to_4ch_chmap},
    {1, 3, 2, pixconv_pk_to_8_gray_to_3ch_alpha, pixconv_pk_to_8_gray_to_3ch_alpha_chmap},
    {1, 3, 5, pixconv_pk_to_8_gray_to_4ch_k_alpha, pixconv_pk_to_8_gray_to_4ch_k_alpha_chmap},
    {1, 3, 0, pixconv_pk_to_8_gray_to_gray_alpha, pixconv_pk_to_8_gray_to_gray_alpha_chmap},
    {1, 3, 10, pixconv_pk_to_8_3ch_to_3ch_alpha, pixconv_pk_to_8_3ch_to_3ch_alpha_chmap},
    {1, 3, 26, pixconv_pk_to_8_4ch_to_4ch_alpha, pixconv_pk_to_8_4ch_to_4ch_alpha_chmap},
    {6, 0, 2, pixconv_8_to_16_gray_to_3ch, pixconv_8_to_16_gray_to_3ch_chmap},
    {6, 0, 5, pixconv_8_to_16_gray_to_4ch_k, pixconv_8_to_16_gray_to_4ch_k_chmap},
    {6, 0, 0, pixconv_8_to_16_gray_to_gray, pixconv_8_to_16_gray_to_gray_chmap},
    {6, 0, 10, pixconv_8_to_16_3ch_to_3ch, pixconv_8_to_16_3ch_to_3ch_chmap},
    {6, 0, 26, pixconv_8_to_16_4ch_to_4ch, pixconv_8_to_16_4ch_to_4ch_chmap},
    {6, 3, 2, pixconv_8_to_16_gray_to_3ch_alpha, pixconv_8_to_16_gray_to_3ch_alpha_chmap},
    {6, 3, 5, pixconv_8_to_16_gray_to_4ch_k_alpha, pixconv_8_to_16_gray_to_4ch_k_alpha_chmap},
    {6, 3, 0, pixconv_8_to_16_gray_to_gray_alpha, pixconv_8_to_16_gray_to_gray_alpha_chmap},
    {6, 3, 10, pixconv_8_to_16_3ch_to_3ch_alpha, pixconv_8_to_16_3ch_to_3ch_alpha_chmap},
    {6, 3, 26, pixconv_8_to_16_4ch_to_4ch_alpha, pixconv_8_to_16_4ch_to_4ch_alpha_chmap},
    {9, 0, 2, pixconv_16_to_8_gray_to_3ch, pixconv_16_to_8_gray_to_3ch_chmap},
    {9, 0, 5, pixconv_16_to_8_gray_to_4ch_k, pixconv_16_to_8_gray_to_4ch_k_chmap},
    {9, 0, 0, pixconv_16_to_8_gray_to_gray, pixconv_16_to_8_gray_to_gray_chmap},
    {9, 0, 10, pixconv_16_to_8_3ch_to_3ch, pixconv_16_to_8_3ch_to_3ch_chmap},
    {9, 0, 26, pixconv_16_to_8_4ch_to_4ch, pixconv_16_to_8_4ch_to_4ch_chmap},
    {9, 3, 2, pixconv_16_to_8_gray_to_3ch_alpha, pixconv_16_to_8_gray_to_3ch_alpha_chmap},
    {9, 3, 5, pixconv_16_to_8_gray_to_4ch_k_alpha, pixconv_16_to_8_gray_to_4ch_k_alpha_chmap},
    {9, 3, 0, pixconv_16_to_8_gray_to_gray_alpha, pixconv_16_to_8_gray_to_gray_alpha_chmap},
    {9, 3, 10, pixconv_16_to_8_3ch_to_3ch_alpha, pixconv_16_to_8_3ch_to_3ch_alpha_chmap},
    {9, 3, 26, pixconv_16_to_8_4ch_to_4ch_alpha, pixconv_16_to_8_4ch_to_4ch_alpha_chmap},
};
