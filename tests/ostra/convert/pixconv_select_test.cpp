// Converter selection, the dispatch tables and the validator.
#include <gtest/gtest.h>

#include <map>

#include "ostra/convert/pixconv-kernels.h"
#include "ostra/convert/pixconv.h"

namespace {

ARR_PixelConverter select(int sm, bool sa, bool sp, int sc, int so, int dm, bool da, bool dp,
                          int dc, int dorder, const uint32_t* option = nullptr) {
  ARR_PixelConverter c{};
  EXPECT_TRUE(ARR_pixel_converter_select(sm, sa, sp, sc, so, dm, da, dp, dc, dorder, option, &c));
  return c;
}

TEST(PixconvSelect, TableSlotCounts) {
  std::map<ARR_PixelConvertFn, int> t1;
  std::map<ARR_PixelConvertChmapFn, int> t2;
  for (auto f : pixconv_table_interleaved) ++t1[f];
  for (auto f : pixconv_table_chmap) ++t2[f];
  EXPECT_EQ(t1[pixconv_generic_float], 6272);
  EXPECT_EQ(t1[pixconv_generic_packed], 4440);
  EXPECT_EQ(t1[pixconv_generic_int], 3480);
  EXPECT_EQ(t2[pixconv_generic_float_chmap], 6272);
  EXPECT_EQ(t2[pixconv_generic_packed_chmap], 4440);
  EXPECT_EQ(t2[pixconv_generic_int_chmap], 3480);
  EXPECT_EQ(std::size(kPixconvSpecials), 36u);
  for (const PixconvSpecial& s : kPixconvSpecials) {
    EXPECT_EQ(t1[s.fn], 4);
    EXPECT_EQ(t2[s.chmap_fn], 4);
    for (uint32_t swaps = 0; swaps < 4; ++swaps)
      EXPECT_EQ(pixconv_table_interleaved[pixconv_slot(swaps & 1, s.pair, s.alpha_mode,
                                                       s.conversion, swaps >> 1)],
                s.fn);
  }
  EXPECT_EQ(t1.size(), 39u);
  // Depth tables: specials at F 0 of S 1, 6, 9 only.
  EXPECT_EQ(pixconv_depth_table[pixconv_depth_slot(1, 0)], pixconv_depth_packed_to_8);
  EXPECT_EQ(pixconv_depth_table[pixconv_depth_slot(6, 0)], pixconv_depth_8_to_16);
  EXPECT_EQ(pixconv_depth_table[pixconv_depth_slot(9, 0)], pixconv_depth_16_to_8);
  EXPECT_EQ(pixconv_depth_table_chmap[pixconv_depth_slot(9, 0)], pixconv_depth_16_to_8_chmap);
  EXPECT_EQ(pixconv_depth_table[pixconv_depth_slot(1, 1)], pixconv_depth_generic_packed);
  EXPECT_EQ(pixconv_depth_table[pixconv_depth_slot(6, 3)], pixconv_depth_generic_int);
  EXPECT_EQ(pixconv_depth_table[pixconv_depth_slot(13, 0)], pixconv_depth_generic_float);
  EXPECT_EQ(pixconv_depth_table_chmap[pixconv_depth_slot(0, 0)],
            pixconv_depth_generic_packed_chmap);
}

TEST(PixconvSelect, AlphaModeAndConversionTables) {
  // (src alpha, src premultiplied, dst alpha, dst premultiplied) -> F
  struct {
    bool sa, sp, da, dp;
    uint32_t f;
  } const kModes[] = {{1, 1, 1, 1, 3}, {1, 1, 1, 0, 7}, {1, 1, 0, 1, 2}, {1, 1, 0, 0, 6},
                      {1, 0, 1, 1, 5}, {1, 0, 1, 0, 3}, {1, 0, 0, 1, 4}, {1, 0, 0, 0, 2},
                      {0, 0, 1, 0, 1}, {0, 1, 1, 1, 1}, {0, 1, 0, 0, 0}, {0, 0, 0, 1, 0}};
  for (const auto& m : kModes) EXPECT_EQ(ARR_alpha_mode_of(m.sa, m.sp, m.da, m.dp), m.f);
  EXPECT_EQ(ARR_conversion_of(ARR_CM_GRAY, ARR_CM_RGB), 2u);
  EXPECT_EQ(ARR_conversion_of(ARR_CM_BGR, ARR_CM_GRAY), 7u);
  EXPECT_EQ(ARR_conversion_of(ARR_CM_YMCK, ARR_CM_RGB), 25u);
  EXPECT_EQ(ARR_conversion_of(ARR_CM_K, ARR_CM_YMCK), 4u);
}

TEST(PixconvSelect, SlotsOfKnownSelections) {
  ARR_PixelConverter c = select(2, 0, 0, 3, 1, 0, 0, 0, 3, 1);
  EXPECT_EQ(pixconv_slot(c.src_swap, 5, c.alpha_mode, c.conversion, c.dst_swap), 2244u);
  EXPECT_EQ(c.convert_fn, pixconv_8_to_8_gray_to_3ch);
  EXPECT_EQ(c.convert_chmap_fn, pixconv_8_to_8_gray_to_3ch_chmap);
  EXPECT_EQ(c.kind, ARR_CONVERTER_COLOUR);
  EXPECT_EQ(c.gray_weights[0], 0.3f);
  EXPECT_EQ(c.gray_weights[1], 0.59f);
  EXPECT_EQ(c.gray_weights[2], 0.11f);

  c = select(1, 0, 0, 3, 1, 0, 0, 0, 3, 1);
  EXPECT_EQ(c.conversion, 11u);
  EXPECT_EQ(pixconv_slot(0, 5, 0, 11, 0), 2262u);
  EXPECT_EQ(c.convert_fn, pixconv_generic_int);

  c = select(2, 0, 0, 3, 0, 0, 0, 0, 3, 1);
  EXPECT_EQ(c.src_swap, 1u);
  EXPECT_EQ(pixconv_slot(c.src_swap, 5, 0, 2, 0), 9412u);
  EXPECT_EQ(c.convert_fn, pixconv_8_to_8_gray_to_3ch);

  // The alpha plane converts as gray without alpha, whatever premultiplied says.
  c = select(6, 1, 1, 3, 1, 6, 1, 0, 4, 1);
  EXPECT_EQ(c.alpha_mode, 0u);
  EXPECT_EQ(c.conversion, 0u);

  ARR_BlackGeneration bg{};
  bg.bg_Mode = 2;
  c = select(0, 0, 0, 3, 1, 3, 0, 0, 3, 1, &bg.bg_Mode);
  EXPECT_EQ(c.conversion, 16u);
  EXPECT_EQ(c.option, &bg.bg_Mode);
  bg.bg_Mode = 7;
  c = select(0, 0, 0, 3, 1, 3, 0, 0, 3, 1, &bg.bg_Mode);
  EXPECT_EQ(c.conversion, 12u);

  EXPECT_EQ(select(0, 0, 1, 3, 1, 0, 1, 1, 3, 1).alpha_mode, 1u);
  EXPECT_EQ(select(0, 0, 0, 3, 1, 0, 1, 0, 3, 1).alpha_mode, 1u);

  c = select(2, 0, 0, 0, 1, 0, 0, 0, 3, 1);
  EXPECT_EQ(pixconv_slot(0, 1, 0, 2, 0), 452u);
  EXPECT_EQ(c.convert_fn, pixconv_1_to_8_gray_expand);
  EXPECT_EQ(c.convert_chmap_fn, pixconv_pk_to_8_gray_to_3ch_chmap);
  EXPECT_EQ(select(2, 0, 0, 1, 1, 3, 0, 0, 3, 1).convert_fn, pixconv_1_to_8_gray_expand);  // 458
  EXPECT_EQ(select(2, 0, 0, 0, 0, 0, 0, 0, 3, 1).convert_fn, pixconv_pk_to_8_gray_to_3ch);
  EXPECT_EQ(select(2, 0, 0, 0, 1, 0, 0, 0, 3, 2).convert_fn, pixconv_pk_to_8_gray_to_3ch);

  for (int sc = 0; sc < 6; ++sc)
    for (int dc = 0; dc < 6; ++dc)
      if (sc == 5 || dc == 5) {
        EXPECT_EQ(select(2, 0, 0, sc, 1, 0, 0, 0, dc, 1).convert_fn, pixconv_generic_float);
      }

  const float w[3] = {0.2f, 0.7f, 0.1f};
  ARR_PixelConverter g{};
  ASSERT_TRUE(ARR_pixel_converter_select_gray_weights(0, 0, 3, 1, 0, 0, 3, 1, w, &g));
  EXPECT_EQ(pixconv_slot(0, 5, 0, 6, 0), 2252u);
  EXPECT_EQ(g.conversion, 6u);
  EXPECT_EQ(g.convert_fn, pixconv_table_interleaved[2252]);
  EXPECT_EQ(g.gray_weights[1], 0.7f);
  EXPECT_EQ(g.option, nullptr);
  EXPECT_EQ(select(0, 0, 0, 3, 1, 2, 0, 0, 3, 1).convert_fn, pixconv_table_interleaved[2252]);

  ARR_PixelConverter d{};
  ASSERT_TRUE(ARR_pixel_converter_select_depth(3, 0, 0, 3, 0, 0, 4, &d));
  EXPECT_EQ(pixconv_depth_slot(6, d.alpha_mode), 48u);
  EXPECT_EQ(d.kind, ARR_CONVERTER_DEPTH);
  EXPECT_EQ(d.depth_fn, pixconv_depth_8_to_16);
  EXPECT_EQ(d.depth_chmap_fn, pixconv_depth_8_to_16_chmap);
}

TEST(PixconvSelect, RefusesInputsWithoutATableEntry) {
  ARR_PixelConverter c{};
  c.kind = 9;
  EXPECT_FALSE(ARR_pixel_converter_select(7, 0, 0, 3, 1, 0, 0, 0, 3, 1, nullptr, &c));
  EXPECT_FALSE(ARR_pixel_converter_select(6, 0, 0, 3, 1, 6, 0, 0, 3, 1, nullptr, &c));
  EXPECT_FALSE(ARR_pixel_converter_select(2, 0, 0, 6, 1, 0, 0, 0, 3, 1, nullptr, &c));
  EXPECT_FALSE(ARR_pixel_converter_select(2, 0, 0, 3, 1, 0, 0, 0, -1, 1, nullptr, &c));
  EXPECT_FALSE(ARR_pixel_converter_select(0, 0, 0, 3, 1, 3, 0, 0, 3, 1, nullptr, &c));  // D 12
  EXPECT_FALSE(ARR_pixel_converter_select(0, 0, 0, 3, 1, 0, 0, 0, 3, 1, nullptr, nullptr));
  EXPECT_FALSE(ARR_pixel_converter_select_gray_weights(0, 0, 3, 1, 0, 0, 3, 1, nullptr, &c));
  EXPECT_FALSE(ARR_pixel_converter_select_depth(3, 0, 0, 8, 0, 0, 3, &c));
  EXPECT_EQ(c.kind, 9);  // untouched
}

TEST(PixconvSelect, Validator) {
  ARR_PixelConverter d{};
  ASSERT_TRUE(ARR_pixel_converter_select_depth(9, 0, 0, 3, 0, 0, 4, &d));
  EXPECT_TRUE(ARR_pixel_converter_is_valid(&d));
  ASSERT_TRUE(ARR_pixel_converter_select_depth(9, 1, 0, 3, 1, 0, 4, &d));
  EXPECT_EQ(d.alpha_mode, 3u);
  EXPECT_FALSE(ARR_pixel_converter_is_valid(&d));
  ASSERT_TRUE(ARR_pixel_converter_select_depth(0, 1, 0, 3, 1, 0, 4, &d));
  EXPECT_TRUE(ARR_pixel_converter_is_valid(&d));
  ASSERT_TRUE(ARR_pixel_converter_select_depth(0, 0, 0, 3, 1, 0, 4, &d));  // F 1: no source alpha
  EXPECT_FALSE(ARR_pixel_converter_is_valid(&d));
  ASSERT_TRUE(ARR_pixel_converter_select_depth(8, 1, 0, 3, 1, 0, 4, &d));
  EXPECT_TRUE(ARR_pixel_converter_is_valid(&d));

  ARR_PixelConverter c = select(0, 0, 0, 3, 1, 0, 0, 0, 3, 1);
  EXPECT_TRUE(ARR_pixel_converter_is_valid(&c));
  EXPECT_FALSE(ARR_pixel_converter_is_valid(nullptr));
  ARR_PixelConverter bad = c;
  bad.conversion = 28;
  EXPECT_FALSE(ARR_pixel_converter_is_valid(&bad));
  bad = c;
  bad.conversion = 14;  // black generation without an option
  EXPECT_FALSE(ARR_pixel_converter_is_valid(&bad));
  bad = c;
  bad.dst_swap = 2;
  EXPECT_FALSE(ARR_pixel_converter_is_valid(&bad));
  bad = c;
  bad.convert_chmap_fn = nullptr;
  EXPECT_FALSE(ARR_pixel_converter_is_valid(&bad));
  bad = c;
  bad.alpha_mode = 8;
  EXPECT_FALSE(ARR_pixel_converter_is_valid(&bad));
}

}  // namespace
