// Bitmap fills: finalising, the code tables, band marking against hand-computed
// boxes, and the flat-colour classes.
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

using ArfsBitmap = StoresFixture;

TEST(ArfsCodes, ImageFormatCodes) {
  struct Case {
    uint32_t image_ch;
    uint8_t image_alpha;
    uint32_t fill_ch;
    uint8_t fill_alpha;
    uint32_t image_bits, fill_bits;
    uint8_t image_add, fill_add;
    uint16_t version;
    uint32_t code;
  };
  // The low byte of an exact key is the image's channel count and the next byte the fill's, so
  // 0x1950301 is a one-channel image in a three-channel fill. With 1-bit samples the version
  // matters too: that pair gives 6 at version 100 and 58 at version 300, while 2-bit samples stay
  // at 6.
  const Case cases[] = {
      {3, 0, 3, 1, 8, 8, 1, 1, 0, 16},    // exact key 0x1950303
      {3, 0, 3, 0, 8, 8, 1, 1, 0, 46},    // general rule, equal channels, no alpha
      {1, 0, 1, 0, 8, 8, 1, 1, 0, 45},    // grey through grey: the "1" row comes first
      {1, 0, 1, 1, 8, 8, 1, 1, 0, 0},     // exact key 0x1950101
      {0, 0, 3, 0, 8, 8, 1, 1, 0, 44},
      {0, 0, 3, 1, 8, 8, 0, 0, 0, 47},
      {4, 0, 4, 0, 8, 8, 0, 0, 0, 34},
      {3, 0, 3, 0, 16, 16, 1, 1, 0, 52},
      {1, 0, 4, 1, 16, 16, 0, 0, 0, 42},
      {3, 0, 3, 0, 8, 8, 1, 0, 0, 56},    // additive image through a subtractive fill
      {2, 0, 3, 0, 8, 8, 1, 1, 0, 56},
      {1, 0, 1, 0, 8, 8, 1, 1, 0, 45},
      {1, 0, 3, 1, 8, 8, 1, 1, 0, 8},     // exact key 0x1950301
      {1, 0, 1, 1, 1, 8, 1, 1, 100, 48},  // key 0x1910101 (1-bit image) before version 200
      {1, 0, 1, 1, 1, 8, 1, 1, 300, 65},
      {1, 0, 3, 1, 1, 8, 1, 1, 300, 58},  // key 0x1910301 with 1-bit samples
      {1, 0, 3, 1, 1, 8, 1, 1, 100, 6},
      {1, 0, 3, 1, 2, 8, 1, 1, 300, 6},
  };
  for (const Case& c : cases) {
    AR_Store ar{};
    ar.ars_SerFillmapVersion = c.version;
    // No row expects 999, so a call that leaves the code unset fails the comparison.
    uint32_t code = 999;
    arfs_image_format_code(&ar, &code, c.image_ch, c.image_alpha, c.fill_ch, c.fill_alpha, c.image_bits,
                           c.fill_bits, c.image_add, c.fill_add);
    EXPECT_EQ(code, c.code) << c.image_ch << "/" << c.fill_ch;
  }
}

TEST(ArfsCodes, FillFormatCodes) {
  struct Case {
    uint32_t kind;
    uint8_t ch;
    int32_t bits;
    uint8_t alpha;
    uint32_t code;
  };
  const Case cases[] = {
      {1, 3, 16, 1, 82}, {2, 3, 8, 0, 3},  {9, 3, 8, 0, 104}, {7, 1, 8, 0, 104}, {3, 1, 8, 0, 39},
      {3, 3, 8, 1, 42},  {0, 4, 8, 0, 59}, {4, 4, 16, 1, 100}, {5, 2, 8, 0, 120}, {6, 2, 16, 1, 145},
  };
  for (const Case& c : cases) EXPECT_EQ(arfs_fill_format_code(c.kind, c.ch, c.bits, c.alpha), c.code) << c.kind;
}

TEST(ArfsCodes, CompositeAndBindCodes) {
  struct Case {
    uint8_t flags;
    uint8_t mask;
    ARR_PixelFormat format;
    uint16_t version;
    uint32_t code;
  };
  const ARR_PixelFormat rgba16{16, 1, 0, 3, GCM_CST_ADDITIVE};
  // Flags 9 give 107 only when the 16-bit alpha format and version 300 come together; either one
  // alone leaves 5. The mask flag turns the same flags into 10. Flags 2 give 9 at version 0 but 6
  // at version 1.
  const Case cases[] = {
      {9, 0, kRgb8, 0, 5},    {9, 0, kRgb8, 300, 5},   {9, 0, rgba16, 300, 107}, {9, 0, rgba16, 0, 5},
      {9, 1, kRgb8, 0, 10},   {8, 1, kRgb8, 0, 11},    {1, 0, kRgb8, 0, 4},      {2, 0, kRgb8, 1, 6},
      {2, 0, kRgb8, 0, 9},    {11, 0, kRgb8, 0, 9},    {133, 0, kRgb8, 0, 18},   {66, 0, rgba16, 1, 108},
      {29, 0, kRgb8, 0, 20},  {200, 0, kRgb8, 0, 104},
  };
  for (const Case& c : cases) {
    AR_Store ar{};
    ar.ars_SerFillmapVersion = c.version;
    ARFS_BitmapFill f{};
    f.abf_Flags1 = c.flags;
    f.abf_MaskFlag = c.mask;
    f.abf_Format = c.format;
    EXPECT_EQ(arfs_composite_code(&ar, &f), c.code) << int(c.flags);
  }
  struct Bind {
    uint8_t flags1, flags2, mask;
    uint32_t code;
  };
  const Bind binds[] = {{9, 0, 0, 105}, {10, 0, 0, 106}, {0x14, 0, 0, 20}, {0x14, 0x80, 0, 21},
                        {0x04, 0, 0, 18}, {0x00, 0x80, 0, 17}, {0x04, 0x80, 0, 19}, {0x0B, 0, 0, 9},
                        {9, 0, 1, 11}};
  for (const Bind& b : binds) {
    // Each row needs a fresh fill, because binding also sets both low bits of abf_Flags1 and so
    // changes its own input. Setting 0x80 in the second flags raises the code by one where the
    // table has both rows: 20 to 21 for 0x14 and 18 to 19 for 0x04.
    ARFS_BitmapFill f{};
    f.abf_Flags1 = b.flags1;
    f.abf_Flags2 = b.flags2;
    f.abf_MaskFlag = b.mask;
    arfs_bitmap_fill_bind_code(&f);
    EXPECT_EQ(f.abf_CompositeCode, b.code) << int(b.flags1);
    EXPECT_EQ(f.abf_Flags1 & 3, 3);
  }
}

TEST_F(ArfsBitmap, FinaliseMakesTheFillAndItsMask) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  ar.ars_FillStore = s;
  ACDI_WriteHandle w{}, mw{};
  uint32_t fill, image, mask_fill, mask_image;
  const double m[6] = {2, 0, 0, 4, 10, 20};
  const ARR_PixelFormat rgba{8, 1, 0, 3, GCM_CST_ADDITIVE};
  ASSERT_TRUE(arfs_flattened_bitmap_fill_finalise(&ar, &rgba, 0, &fill, &image, 1, 0, &w, &mask_fill,
                                                  &mask_image, &mw, 256, 128, m, err.get()));
  const auto* f = reinterpret_cast<const ARFS_BitmapFill*>(ARFS_get_fill(s, fill));
  ASSERT_NE(f, nullptr);
  // Flags 9 without the mask flag lead to composite code 5, as in the table test; the mask fill
  // below has the flag set and gets 10.
  EXPECT_EQ(f->abf_Flags1, 9);
  EXPECT_EQ(f->abf_ImageId, image);
  EXPECT_EQ(f->abf_MaxSample, 255);
  EXPECT_EQ(f->abf_BitsPerPixel, 32);
  EXPECT_EQ(f->abf_ImageBitsPerSample, 8);
  EXPECT_EQ(f->abf_TiledRowBytes, 4u * 32 * 8);
  EXPECT_EQ(f->abf_Strips[0], kAcdiNoImage);
  EXPECT_EQ(f->abf_Strips[2], 0u);
  EXPECT_EQ(f->abf_NoMargin, 1);
  EXPECT_EQ(f->abf_ConverterId, kArfsNoFill);
  EXPECT_EQ(f->abf_Head.afl_Transparent, 1);
  EXPECT_EQ(f->abf_Flags2 & kArfsBmpAlpha, kArfsBmpAlpha);
  EXPECT_EQ(f->abf_ImageFormatCode, 17u);  // key 0x1970303
  EXPECT_EQ(f->abf_CompositeCode, 5u);
  // Inverse of {2, 0, 0, 4, 10, 20}: (0.5, 0, 0, 0.25) and the translation -A^-1 t = (-5, -5).
  const float inv[6] = {0.5f, 0, 0, 0.25f, -5, -5};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f->abf_Inverse[i], inv[i]) << i;
    EXPECT_EQ(f->abf_Transform[i], static_cast<float>(m[i])) << i;
  }
  const auto* mf = reinterpret_cast<const ARFS_BitmapFill*>(ARFS_get_fill(s, mask_fill));
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(mf->abf_MaskFlag, 1);
  EXPECT_EQ(mf->abf_CompositeCode, 10u);
  EXPECT_EQ(mf->abf_Format.csi_NumNonalphaChans, 1u);
  EXPECT_EQ(mf->abf_Format.csi_HasAlpha, 0);
  EXPECT_EQ(mf->abf_ImageFormatCode, 45u);  // one channel through one: the general rule
  EXPECT_EQ(s->afs_Finalised, 2u);
  EXPECT_EQ(s->afs_MaxRawBitsPerPixel, 0) << "compressed images do not count";
  EXPECT_TRUE(arfs_delete(s));
}

TEST_F(ArfsBitmap, SingularTransformAndFailingMask) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  ar.ars_FillStore = s;
  acdi_fake().kind = kAcdiKindRaw;
  acdi_fake().fail_begin_at = 1;  // the mask's image
  ACDI_WriteHandle w{}, mw{};
  // 77 is a marker: when the mask's image cannot be begun, the caller's mask id must be left
  // alone.
  uint32_t fill, image, mask_fill = 77, mask_image;
  // The determinant is 1 * 4 - 2 * 2 = 0, so no inverse exists and abf_Inverse receives a copy of
  // the transform instead.
  const double m[6] = {1, 2, 2, 4, 5, 6};
  EXPECT_FALSE(arfs_flattened_bitmap_fill_finalise(&ar, &kRgb8, 0, &fill, &image, 1, 0, &w, &mask_fill,
                                                   &mask_image, &mw, 64, 64, m, err.get()));
  EXPECT_EQ(acdi_fake().flushes, 1) << "the first image's writers are flushed";
  const auto* f = reinterpret_cast<const ARFS_BitmapFill*>(ARFS_get_fill(s, fill));
  ASSERT_NE(f, nullptr) << "the first fill stays";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f->abf_Inverse[i], static_cast<float>(m[i]));
  // Three channels of 8 bits. The first raw image counts here although the call as a whole fails.
  EXPECT_EQ(s->afs_MaxRawBitsPerPixel, 24);
  EXPECT_EQ(mask_fill, 77u);
  EXPECT_TRUE(arfs_delete(s));
}

TEST_F(ArfsBitmap, BandMarkingAgainstHandComputedBoxes) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  ar.ars_FillStore = s;
  acdi_fake().kind = kAcdiKindRaw;
  struct Case {
    double m[6];
    float band[4];
    uint8_t whole;
    bool marked;
    const char* why;
  };
  // A 100 x 70 image; the decompression manager has stored its size in s[2], s[3].
  const Case cases[] = {
      {{1, 0, 0, 1, 0, 0}, {0, 0, 256, 64}, 0, true, "identity, first band"},
      {{1, 0, 0, 1, 0, 0}, {0, 300, 256, 364}, 0, false, "below the image"},
      {{2, 0, 0, 2, 0, 0}, {0, 140, 256, 204}, 0, true, "y0 maps to 70, the image's last edge"},
      {{2, 0, 0, 2, 0, 0}, {0, 141, 256, 205}, 0, false, "y0 maps to 70.5, past it"},
      {{1, 0, 0, 1, 500, 500}, {0, 0, 256, 64}, 0, false, "all negative image coordinates"},
      {{0, 1, -1, 0, 70, 0}, {0, 50, 10, 60}, 0, true, "quarter turn: x in 50..60 -> image y"},
      {{1, 2, 2, 4, 0, 0}, {0, 0, 256, 64}, 0, false, "singular"},
      {{1, 0, 0, 1, 500, 500}, {0, 0, 256, 64}, 1, true, "whole image, no test"},
  };
  // The band's corners are taken back into image space and compared with the 100 x 70 image, edges
  // included: at scale 2, y0 = 140 gives 70 and still touches, 141 gives 70.5 and does not. In the
  // quarter turn page x is 70 - image y and page y is image x, so the band 0..10 by 50..60 covers
  // image x 50..60 and image y 60..70, which lies inside.
  for (const Case& c : cases) {
    acdi_fake().marks.clear();
    ACDI_WriteHandle w{};
    uint32_t fill, image;
    ASSERT_TRUE(arfs_flattened_bitmap_fill_finalise(&ar, &kRgb8, 0, &fill, &image, 1, 0, &w, nullptr,
                                                    nullptr, nullptr, 100, 70, c.m, err.get()));
    auto* f = reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(s, fill));
    // Finalising leaves Strips[2] at 0, so the test plays the decompression manager and stores the
    // size that the band's box is compared with.
    f->abf_Strips[2] = 100;
    f->abf_Strips[3] = 70;
    // With this flag the box does not decide: the last row has the transform and band of the
    // fifth, which is not marked, and is marked all the same.
    if (c.whole) f->abf_Flags1 |= kArfsBmpWholeImage;
    arfs_bitmap_fills_mark_bands(s, s->afs_Images, c.band[0], c.band[1], c.band[2], c.band[3], 1);
    ASSERT_EQ(acdi_fake().marks.size(), c.marked ? 1u : 0u) << c.why;
    if (c.marked) {
      EXPECT_EQ(acdi_fake().marks[0].id, image);
      EXPECT_EQ(acdi_fake().marks[0].band, 1);
    }
    // The marking works on the store's fills, not on one given fill, so a fill left over from an
    // earlier row could add its own mark and upset the count.
    arfs_fill_release(s, fill);
  }
  // Compressed images are marked by the tile marking, not here.
  acdi_fake().kind = kAcdiKindCompressed;
  // The fake copies its kind into an image at begin, so the kind has to change before the finalise
  // call below.
  acdi_fake().marks.clear();
  ACDI_WriteHandle w{};
  uint32_t fill, image;
  const double id[6] = {1, 0, 0, 1, 0, 0};
  ASSERT_TRUE(arfs_flattened_bitmap_fill_finalise(&ar, &kRgb8, 0, &fill, &image, 1, 0, &w, nullptr, nullptr,
                                                  nullptr, 100, 70, id, err.get()));
  arfs_bitmap_fills_mark_bands(s, s->afs_Images, 0, 0, 256, 64, 0);
  EXPECT_TRUE(acdi_fake().marks.empty());
  EXPECT_TRUE(arfs_delete(s));
}

// Slot 0 of the values is the alpha and the colours start at slot 1. The channel count includes
// the alpha: colour({0, 0, 0}, 8, 128) has 4 channels and the values 128, 0, 0, 0. A negative
// alpha means there is none.
ARR_ColourValue colour(std::initializer_list<uint16_t> v, uint8_t bits = 8, int alpha = -1) {
  ARR_ColourValue c{};
  c.cv_Bits = bits;
  int k = 1;
  for (uint16_t x : v) c.cv_Values[k++] = x;
  c.cv_NumChannels = static_cast<uint16_t>(v.size());
  if (alpha >= 0) {
    c.cv_HasAlpha = 1;
    c.cv_Values[0] = static_cast<uint16_t>(alpha);
    ++c.cv_NumChannels;
  }
  return c;
}

TEST(ArfsColourClass, Cases) {
  const ARR_PixelFormat cmyk{8, 0, 0, 4, GCM_CST_SUBTRACTIVE};
  const ARR_PixelFormat sub3{8, 0, 0, 3, GCM_CST_SUBTRACTIVE};
  struct Case {
    ARR_ColourValue c;
    const ARR_PixelFormat* f;
    uint8_t grey, bilevel;
    uint16_t tolerance;
    int32_t before, after;
    const char* why;
  };
  const Case cases[] = {
      {colour({0, 0, 0}), &kRgb8, 1, 1, 0, 1, 2, "black moves white to black"},
      {colour({255, 255, 255}), &kRgb8, 1, 1, 0, 1, 1, "white keeps white"},
      {colour({255, 255, 255}), &kRgb8, 1, 1, 0, 0, 1, "white makes an unset class white"},
      {colour({255, 255, 255}), &kRgb8, 1, 1, 0, 2, 2, "white keeps black"},
      {colour({0, 0, 0}, 8, 128), &kRgb8, 1, 1, 0, 1, 4, "not opaque: grey"},
      {colour({0, 0, 0}, 8, 128), &kRgb8, 0, 1, 0, 1, 5, "not opaque, no grey detection"},
      {colour({10, 10, 200}), &kRgb8, 1, 1, 1000, 0, 5, "coloured beyond the tolerance"},
      {colour({10, 10, 200}), &kRgb8, 1, 1, 1000, 5, 5, "coloured stays coloured"},
      {colour({10, 12, 11}), &kRgb8, 1, 0, 1000, 0, 4, "grey within the tolerance"},
      {colour({0, 0, 0, 255}), &cmyk, 0, 1, 0, 0, 2, "CMYK with full K is dark"},
      {colour({1, 2, 3}), &sub3, 1, 1, 0, 0, 5, "three subtractive channels: no model"},
      {colour({0, 0, 0}), &kRgb8, 0, 0, 0, 1, 5, "no detection at all"},
      {colour({20, 20, 20}), &kRgb8, 0, 1, 0, 0, 3, "near black under the thresholds"},
  };
  for (const Case& c : cases) {
    AR_Store ar{};
    ar.ars_GreyDetection = c.grey;
    ar.ars_BiLevelDetection = c.bilevel;
    ar.ars_GreyTolerance = c.tolerance;
    ar.ars_GreyToleranceSub = c.tolerance;
    // Thresholds and tolerances are on the 16-bit scale, where an 8-bit value is multiplied by
    // 0x0101. So 20 becomes 0x1414, under the black threshold 0x2000. The spread of {10, 12, 11}
    // is 2 * 257 = 514, within the tolerance of 1000, and that of {10, 10, 200} is 190 * 257 =
    // 48830, far beyond it.
    for (uint16_t& t : ar.ars_BlackThresholds) t = 0x2000;
    for (uint16_t& t : ar.ars_WhiteThresholds) t = 0xF000;
    // The update merges a colour into the class the page already has, so the starting class is
    // part of each case: white gives 1 from 0 but leaves 2 at 2. In no row does the class go down.
    ar.ars_FlatClass = c.before;
    arfs_colour_class_update(&ar, &c.c, c.f, 0);
    EXPECT_EQ(ar.ars_FlatClass, c.after) << c.why;
  }
}

// The casts bind a temporary colour to a const reference so that its address can be taken. It
// lives until the end of the full expression, which is long enough for the call but not for a
// pointer kept afterwards.
TEST(ArfsColourClass, GreyAndNeutralTests) {
  // 8-bit difference 1 is 0x0101 on the 16-bit scale.
  EXPECT_TRUE(arfs_colour_is_grey(&(const ARR_ColourValue&)colour({10, 11, 10}), 0, 0x0101));
  EXPECT_FALSE(arfs_colour_is_grey(&(const ARR_ColourValue&)colour({10, 11, 10}), 0, 0x0100));
  // 4-bit difference 1: 0x1000 | 0x0100 | 0x0010 | 0x0001.
  EXPECT_TRUE(arfs_colour_is_grey(&(const ARR_ColourValue&)colour({3, 4, 3}, 4), 0, 0x1111));
  EXPECT_FALSE(arfs_colour_is_grey(&(const ARR_ColourValue&)colour({3, 4, 3}, 4), 0, 0x1110));
  EXPECT_TRUE(arfs_colour_is_grey(&(const ARR_ColourValue&)colour({3}), 2, 0));
  EXPECT_FALSE(arfs_colour_is_grey(&(const ARR_ColourValue&)colour({3, 3, 3}), 6, 0));
  EXPECT_TRUE(arfs_colour_is_neutral(&(const ARR_ColourValue&)colour({7, 7, 7}), 0));
  // Neutral has no tolerance: 8 against 7 already fails. In the four-channel cases below the 9 in
  // the last channel does no harm, while a single 1 among the first three does.
  EXPECT_FALSE(arfs_colour_is_neutral(&(const ARR_ColourValue&)colour({7, 7, 8}), 1));
  EXPECT_TRUE(arfs_colour_is_neutral(&(const ARR_ColourValue&)colour({0, 0, 0, 9}), 3));
  EXPECT_FALSE(arfs_colour_is_neutral(&(const ARR_ColourValue&)colour({0, 1, 0, 9}), 4));
}

}  // namespace
