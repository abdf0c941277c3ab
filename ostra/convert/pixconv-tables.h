#pragma once
// Constant tables of the converters: removal of premultiplied alpha and the
// arithmetic of packed (1, 2 and 4-bit) samples.
#include <array>
#include <cstdint>

inline constexpr uint32_t kUnusedTableEntry = 0xFFFFFFFFu;  // index outside a sample's range
inline constexpr int kPackedDepthCodes = 3;                 // 1, 2 and 4 bits
inline constexpr int kPackedScaleTargets = 5;               // 1, 2, 4, 8 and 16 bits
inline constexpr int kPackedValues = 16;
inline constexpr int kMaskWidths = 9;  // 0..8 bits
inline constexpr int kBitPositions = 8;

// Entry a * 256 + c: 8-bit colour c divided by 8-bit alpha a, rounded, capped at 255;
// 255 for a = 0.
extern const std::array<uint8_t, 65536> unpremultiply_table_u8;
// For a = 1..65535 the 48-bit reciprocal R(a) = ceil(65535 * 2^32 / a):
// hi32[a] = R(a) >> 16, lo16[a] = R(a) & 0xFFFF. Entry 0 is 0.
extern const std::array<uint32_t, 65536> reciprocal_table_hi32;
extern const std::array<uint16_t, 65536> reciprocal_table_lo16;

// Bits [pos, pos + width) of a byte counted from its most significant bit.
using PixconvMaskTable = std::array<std::array<uint32_t, kBitPositions>, kMaskWidths>;
extern const PixconvMaskTable sample_mask_table;
extern const PixconvMaskTable sample_clear_mask_table;
// [source code 0..2][destination code 0..4][v]: bit replication up, right shift down.
using PixconvScaleTable =
    std::array<std::array<std::array<uint32_t, kPackedValues>, kPackedScaleTargets>,
               kPackedDepthCodes>;
extern const PixconvScaleTable depth_scale_table_packed;
// [code][alpha][colour]: rounded c * a / M and rounded c * M / a (M for a = 0).
using PixconvAlphaTable =
    std::array<std::array<std::array<uint32_t, kPackedValues>, kPackedValues>, kPackedDepthCodes>;
extern const PixconvAlphaTable premultiply_table_packed;
extern const PixconvAlphaTable unpremultiply_table_packed;

// 16-bit division of colour c by alpha a through the reciprocal tables:
// 0xFFFF when c >= a, else the unsigned 32-bit rule (at most one above the rounded quotient).
inline uint32_t pixconv_unpremultiply16(uint32_t c, uint32_t a) {
  if (c >= a) return 0xFFFFu;
  const uint32_t hi = reciprocal_table_hi32[a];
  const uint32_t lo = reciprocal_table_lo16[a];
  return (c * hi + 0x8000u + ((c * lo) >> 16)) >> 16;
}
// Rounded c * a / 255 and c * a / 65535.
inline uint32_t pixconv_premultiply8(uint32_t c, uint32_t a) {
  const uint32_t t = c * a + 128u;
  return ((t >> 8) + t) >> 8;
}
inline uint32_t pixconv_premultiply16(uint32_t c, uint32_t a) {
  const uint32_t t = c * a + 32768u;
  return ((t >> 16) + t) >> 16;
}
