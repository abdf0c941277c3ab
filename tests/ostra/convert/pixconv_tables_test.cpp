// The division tables and the tables of packed samples, against their rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ostra/convert/pixconv-tables.h"

namespace {

// Entries are ordered by alpha, then colour, so alpha 1 with colour c is entry 256 + c. Dividing
// by an alpha of 1/255 carries any colour above 0 to the end of the range, where it is held at
// 255.
TEST(PixconvTables, EightBitDivision) {
  EXPECT_EQ(unpremultiply_table_u8[1 * 256 + 0], 0);
  for (int c = 1; c < 256; ++c) EXPECT_EQ(unpremultiply_table_u8[1 * 256 + c], 255);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(unpremultiply_table_u8[255 * 256 + c], c);
    EXPECT_EQ(unpremultiply_table_u8[c], 255);  // alpha 0, colour 0 included
  }
  // 64 * 255 / 128 is 127.5, and the half rounds up.
  EXPECT_EQ(unpremultiply_table_u8[128 * 256 + 64], 128);
}

// The 16-bit rule gives the rounded quotient or one more, never less.
TEST(PixconvTables, SixteenBitDivisionAndProducts) {
  std::mt19937 rng(21);
  int above = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t a = 1 + rng() % 65535;
    // Colour stays below alpha, which keeps the rounded quotient within 16 bits.
    const uint32_t c = rng() % a;
    const uint64_t rounded = (uint64_t(c) * 65535 + a / 2) / a;
    const uint32_t got = pixconv_unpremultiply16(c, a);
    ASSERT_TRUE(got == rounded || got == rounded + 1) << c << "/" << a;
    above += got != rounded;
    const uint32_t x = rng() & 0xFFFF, y = rng() & 0xFFFF;
    ASSERT_EQ(pixconv_premultiply16(x, y), (uint64_t(x) * y + 32767) / 65535);
    ASSERT_EQ(pixconv_premultiply8(x & 0xFF, y & 0xFF), ((x & 0xFF) * (y & 0xFF) + 127) / 255);
  }
  EXPECT_LT(above, 5);  // a handful of pairs in 2^31
  EXPECT_EQ(pixconv_unpremultiply16(1, 2), 32768u);
  EXPECT_EQ(pixconv_unpremultiply16(7, 7), 0xFFFFu);
  EXPECT_EQ(pixconv_unpremultiply16(0, 0), 0xFFFFu);
}

TEST(PixconvTables, PackedSampleTables) {
  // Indexed by sample width, then by bit offset from the top of the byte: two bits at offset 2 are
  // 00110000.
  EXPECT_EQ(sample_mask_table[2][2], 0x30u);
  EXPECT_EQ(sample_mask_table[4][4], 0x0Fu);
  EXPECT_EQ(sample_mask_table[8][0], 0xFFu);
  EXPECT_EQ(sample_mask_table[4][6], 0x03u);  // clipped at the end of the byte
  EXPECT_EQ(sample_clear_mask_table[1][0], 0x7Fu);
  // Code 0..2 = 1, 2, 4 bits; targets 0..4 = 1, 2, 4, 8, 16 bits.
  EXPECT_EQ(depth_scale_table_packed[0][3][1], 0xFFu);
  // Widening scales by the ratio of the largest values: 1 of 3 becomes 85 of 255.
  EXPECT_EQ(depth_scale_table_packed[1][3][1], 0x55u);
  EXPECT_EQ(depth_scale_table_packed[2][4][0xA], 0xAAAAu);
  EXPECT_EQ(depth_scale_table_packed[2][0][0xA], 1u);  // 4 -> 1 bit: shift
  EXPECT_EQ(depth_scale_table_packed[1][3][4], kUnusedTableEntry);
  for (int code = 0; code < kPackedDepthCodes; ++code) {
    const uint32_t m = (1u << (1 << code)) - 1;
    for (uint32_t a = 0; a <= m; ++a) {
      for (uint32_t c = 0; c <= m; ++c) {
        EXPECT_EQ(premultiply_table_packed[code][a][c], (c * a + m / 2) / m);
        // For four bits, colour 5 and alpha 10, (5 * 15 + 5) / 10 gives 8. Colour above alpha is
        // clamped to m, and alpha 0 is split off before the division.
        const uint32_t want = a == 0 ? m : std::min<uint32_t>(m, (c * m + a / 2) / a);
        EXPECT_EQ(unpremultiply_table_packed[code][a][c], want);
      }
    }
    // Skipped where alpha m + 1 would lie outside the table.
    if (m + 1 < kPackedValues) {
      EXPECT_EQ(premultiply_table_packed[code][m + 1][0], kUnusedTableEntry);
    }
  }
}

}  // namespace
