#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/ddi/draw_track.h"
#include "driver/ddi/surface_utils.h"
#include "platform/gdi/gdi_testing.h"

namespace {

constexpr uint32_t kW = 40, kH = 16;

// A hand-made record with tracking on and a per-pixel model of the mask.
class DrawTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    surfaces_ = RarivaGdiLiveSurfaces();
    pdev_.pd_Magic = kPdevMagic;
    pdev_.pd_Version = kPdevVersion;
    pdev_.pd_BandWidth = pdev_.pd_BandCx = kW;
    pdev_.pd_BandHeight = pdev_.pd_BandCy = kH;
    pdev_.pd_Options = kOptTrackDrawing;
    pdev_.pd_BitmapFormat = BMF_24BPP;
    model_.assign(kW * kH, 0);
  }
  void TearDown() override {
    DrawTrackDestroy(&pdev_.pd_DrawTracker);
    EXPECT_EQ(pdev_.pd_DrawTracker, nullptr);
    RarivaGdiFailBitmaps(0);
    EXPECT_EQ(RarivaGdiLiveSurfaces(), surfaces_);
  }
  void Model(const RECTL& r, uint8_t v) {
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) model_[y * kW + x] = v;
  }
  bool MaskBit(uint32_t x, uint32_t y) const {
    const SURFOBJ* m = pdev_.pd_DrawTracker->dt_Locked;
    const uint8_t* row = static_cast<const uint8_t*>(m->pvScan0) + y * m->lDelta;
    return (row[x / 8] >> (7 - x % 8)) & 1;
  }
  void ExpectModel() const {
    ASSERT_NE(pdev_.pd_DrawTracker, nullptr);
    ASSERT_NE(pdev_.pd_DrawTracker->dt_Locked, nullptr);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) ASSERT_EQ(MaskBit(x, y), model_[y * kW + x] != 0) << x << "," << y;
  }

  Pdev pdev_{};
  std::vector<uint8_t> model_;
  ULONG surfaces_ = 0;
};

TEST_F(DrawTracking, ImagesMarkOnesAndOtherDrawingsWipeThemOut) {
  // Before any image the band has nothing to wipe out: no mask is made.
  const RECTL early = {0, 0, 10, 10};
  EXPECT_TRUE(DrawTrackClearRect(&pdev_, nullptr, &early));
  ASSERT_NE(pdev_.pd_DrawTracker, nullptr);
  EXPECT_EQ(pdev_.pd_DrawTracker->dt_Locked, nullptr);

  const RECTL image = {20, 9, 2, 1};  // not normalised
  ASSERT_TRUE(DrawTrackMarkImageRect(&pdev_, nullptr, &image));
  Model({2, 1, 20, 9}, 1);
  ExpectModel();
  const RECTL text = {10, 3, 30, 5};
  ASSERT_TRUE(DrawTrackClearRect(&pdev_, nullptr, &text));
  Model(text, 0);
  ExpectModel();
  RECTL blit = {0, 6, 8, 8};
  ASSERT_TRUE(DrawTrackReplayBitBlt(&pdev_, nullptr, nullptr, nullptr, &blit, nullptr, nullptr, nullptr, nullptr, 0x5A5A));
  ExpectModel();  // PATINVERT paints nothing
  ASSERT_TRUE(DrawTrackReplayBitBlt(&pdev_, nullptr, nullptr, nullptr, &blit, nullptr, nullptr, nullptr, nullptr, 0xF0F0));
  Model(blit, 0);
  ExpectModel();

  // A new band: the mask is unlocked, reads give nothing and touch nothing.
  DrawTrackResetBand(pdev_.pd_DrawTracker);
  EXPECT_EQ(pdev_.pd_DrawTracker->dt_Locked, nullptr);
  uint8_t canary[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  EXPECT_TRUE(DrawTrackReadMask(&pdev_, 0, 16, 0, 2, canary, 2));
  EXPECT_EQ(canary[0], 0xA5);
  EXPECT_EQ(canary[3], 0xA5);
}

TEST_F(DrawTracking, ReadCoversExactlyItsColumns) {
  // A pattern of marks: columns 3, 8 to 12 and 39 of row 2.
  for (RECTL r : {RECTL{3, 2, 4, 3}, RECTL{8, 2, 13, 3}, RECTL{39, 2, 40, 3}}) {
    ASSERT_TRUE(DrawTrackMarkImageRect(&pdev_, nullptr, &r));
    Model(r, 1);
  }
  struct Case {
    int32_t x0, x1;
    int32_t bytes;
  };
  const Case cases[] = {{0, 7, 1}, {0, 8, 1}, {0, 15, 2}, {0, 16, 2}, {0, 17, 3}, {3, 19, 2}, {3, 40, 5}, {33, 40, 1}};
  for (const Case& c : cases) {
    uint8_t out[8];
    std::memset(out, 0xA5, sizeof out);
    ASSERT_TRUE(DrawTrackReadMask(&pdev_, c.x0, c.x1, 2, 3, out, 8)) << c.x0 << "-" << c.x1;
    for (int32_t j = 0; j < 8; ++j) {
      if (j >= c.bytes) {
        EXPECT_EQ(out[j], 0xA5) << c.x0 << "-" << c.x1 << " byte " << j;  // nothing past n
        continue;
      }
      uint8_t expect = 0;
      for (int32_t b = 0; b < 8; ++b) {
        const int32_t x = c.x0 + 8 * j + b;
        if (x < c.x1 && model_[2 * kW + x]) expect |= static_cast<uint8_t>(0x80 >> b);
      }
      EXPECT_EQ(out[j], expect) << c.x0 << "-" << c.x1 << " byte " << j;
    }
  }
}

TEST_F(DrawTracking, MergeSetsExactlyItsColumns) {
  const uint8_t twelve[2] = {0xFF, 0xF0};
  ASSERT_TRUE(DrawTrackCreate(&pdev_.pd_DrawTracker));
  ASSERT_TRUE(DrawTrackMergeMask(&pdev_, 5, 17, 4, 5, twelve, 2));
  const SURFOBJ* m = pdev_.pd_DrawTracker->dt_Locked;
  ASSERT_NE(m, nullptr);
  const uint8_t* row = static_cast<const uint8_t*>(m->pvScan0) + 4 * m->lDelta;
  EXPECT_EQ(row[0], 0x07);
  EXPECT_EQ(row[1], 0xFF);
  EXPECT_EQ(row[2], 0x80);
  EXPECT_EQ(row[3], 0x00);
  Model({5, 4, 17, 5}, 1);
  ExpectModel();

  // After a tracking failure nothing is merged or read.
  pdev_.pd_StateFlags |= kStateTrackingFailed;
  const uint8_t ones[2] = {0xFF, 0xFF};
  EXPECT_FALSE(DrawTrackMergeMask(&pdev_, 0, 16, 0, 1, ones, 2));
  uint8_t out[2] = {0xA5, 0xA5};
  EXPECT_FALSE(DrawTrackReadMask(&pdev_, 0, 16, 0, 1, out, 2));
  EXPECT_EQ(out[0], 0xA5);
  const RECTL all = {0, 0, 40, 16};
  EXPECT_FALSE(DrawTrackMarkImageRect(&pdev_, nullptr, &all));
  pdev_.pd_StateFlags &= ~kStateTrackingFailed;
  ExpectModel();
}

TEST_F(DrawTracking, CoordinatesOutsideTheBandTouchNothing) {
  const RECTL all = {0, 0, 40, 16};
  ASSERT_TRUE(DrawTrackMarkImageRect(&pdev_, nullptr, &all));
  Model(all, 1);
  struct Case {
    int32_t x0, x1, y0, y1;
  };
  const Case cases[] = {{-1, 8, 0, 1}, {8, 4, 0, 1}, {0, 41, 0, 1}, {0, 8, -1, 1}, {0, 8, 3, 2}, {0, 8, 0, 17}};
  const uint8_t zeros[8] = {};
  for (const Case& c : cases) {
    uint8_t out[8];
    std::memset(out, 0xA5, sizeof out);
    EXPECT_FALSE(DrawTrackReadMask(&pdev_, c.x0, c.x1, c.y0, c.y1, out, 8));
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_FALSE(DrawTrackMergeMask(&pdev_, c.x0, c.x1, c.y0, c.y1, zeros, 1));
  }
  EXPECT_FALSE(DrawTrackReadMask(nullptr, 0, 8, 0, 1, nullptr, 1));
  ExpectModel();
  // Without a tracker the pattern print's calls succeed and do nothing.
  Pdev none{};
  none.pd_BandCx = kW;
  none.pd_BandCy = kH;
  uint8_t out[1] = {0xA5};
  EXPECT_TRUE(DrawTrackReadMask(&none, 0, 8, 0, 1, out, 1));
  EXPECT_TRUE(DrawTrackMergeMask(&none, 0, 8, 0, 1, zeros, 1));
  // Also for a cell reaching past a short last band: the pattern goes on.
  EXPECT_TRUE(DrawTrackReadMask(&none, 0, 8, 0, kH + 5, out, 1));
  EXPECT_TRUE(DrawTrackMergeMask(&none, 0, 8, 0, kH + 5, zeros, 1));
  EXPECT_EQ(out[0], 0xA5);
  EXPECT_EQ(none.pd_DrawTracker, nullptr);
}

TEST_F(DrawTracking, AMaskThatCannotBeMadeSkipsTheMarkOnly) {
  RarivaGdiFailBitmaps(1);
  const RECTL r = {0, 0, 8, 8};
  EXPECT_TRUE(DrawTrackMarkImageRect(&pdev_, nullptr, &r));
  EXPECT_FALSE(pdev_.pd_StateFlags & kStateTrackingFailed);
  EXPECT_EQ(pdev_.pd_DrawTracker->dt_Locked, nullptr);
  RarivaGdiFailBitmaps(0);
  EXPECT_TRUE(DrawTrackMarkImageRect(&pdev_, nullptr, &r));
  Model(r, 1);
  ExpectModel();
}

TEST_F(DrawTracking, TwoToneStaysInsideTheCopy) {
  SURFOBJ* copy = TempBitmapCreate({4, 3}, 0, BMF_24BPP, BMF_TOPDOWN);
  ASSERT_NE(copy, nullptr);
  auto* bits = static_cast<uint8_t*>(copy->pvScan0);
  for (LONG y = 0; y < 3; ++y) {
    for (LONG x = 0; x < 4; ++x) {
      uint8_t* p = bits + y * copy->lDelta + x * 3;
      const bool key = (x + y) % 2 == 0;
      p[0] = key ? 0x11 : 1;
      p[1] = key ? 0x22 : 2;
      p[2] = key ? 0x33 : 3;
    }
  }
  const RECTL huge = {-5, -5, 100, 100};
  for (BOOL invert : {FALSE, TRUE}) {
    // Reset the keyed pixels for the second pass.
    if (invert) {
      for (LONG y = 0; y < 3; ++y)
        for (LONG x = 0; x < 4; ++x) {
          uint8_t* p = bits + y * copy->lDelta + x * 3;
          if ((x + y) % 2 == 0) p[0] = 0x11, p[1] = 0x22, p[2] = 0x33;
        }
    }
    EXPECT_TRUE(DrawTrackTwoTone(&pdev_, copy, &huge, 0x332211, invert));
    for (LONG y = 0; y < 3; ++y) {
      for (LONG x = 0; x < 4; ++x) {
        const uint8_t* p = bits + y * copy->lDelta + x * 3;
        const bool key = (x + y) % 2 == 0;
        const uint8_t v = (key != static_cast<bool>(invert)) ? 255 : 0;
        EXPECT_EQ(p[0], v);
        EXPECT_EQ(p[2], v);
      }
    }
  }
  TempBitmapDelete(copy);
}

TEST_F(DrawTracking, ImageSourcesAreThoseOfEightBitsOrMore) {
  struct Case {
    ULONG format, decoded;
    bool clip, image;
  };
  const Case cases[] = {{BMF_24BPP, 0, true, true},  {BMF_8BPP, 0, true, true},    {BMF_1BPP, 0, true, false},
                        {BMF_4BPP, 0, true, false},  {BMF_4RLE, 0, true, false},   {BMF_24BPP, 0, false, false},
                        {BMF_JPEG, 5, true, true},   {BMF_PNG, 1, true, false},    {BMF_PNG, 7, true, false}};
  CLIPOBJ clip{};
  for (const Case& c : cases) {
    SURFOBJ s{};
    s.iBitmapFormat = c.format;
    EXPECT_EQ(DrawTrackIsImageSource(&s, c.clip ? &clip : nullptr, c.decoded), c.image) << c.format;
  }
  EXPECT_FALSE(DrawTrackIsImageSource(nullptr, &clip, 5));
}

// Parallelograms, stretches, paths and lines repeated on the mask, against the model.
TEST_F(DrawTracking, ParallelogramsStretchesPathsAndLines) {
  auto fix = [](LONG x, LONG y) { return POINTFIX{x * 16, y * 16}; };
  // An image drawn as an axis-aligned parallelogram: upper-left, upper-right, lower-left.
  POINTFIX image[3] = {fix(4, 2), fix(24, 2), fix(4, 12)};
  ASSERT_TRUE(DrawTrackMarkImagePlgBlt(&pdev_, nullptr, nullptr, nullptr, image, nullptr));
  Model({4, 2, 24, 12}, 1);
  ExpectModel();
  // A low-depth parallelogram over it wipes its part.
  POINTFIX other[3] = {fix(20, 4), fix(30, 4), fix(20, 6)};
  ASSERT_TRUE(DrawTrackReplayPlgBlt(&pdev_, nullptr, nullptr, nullptr, other, nullptr));
  Model({20, 4, 30, 6}, 0);
  ExpectModel();
  // A stretch with a plain rop4 clears its destination.
  RECTL dest = {6, 9, 9, 11}, src = {0, 0, 1, 1};
  ASSERT_TRUE(DrawTrackReplayStretchBltROP(&pdev_, nullptr, nullptr, nullptr, nullptr, &dest, &src, nullptr, 0xCCCC));
  Model(dest, 0);
  ExpectModel();
  // A filled rectangle path and a horizontal line paint 0.
  POINTFIX box[4] = {fix(10, 3), fix(14, 3), fix(14, 5), fix(10, 5)};
  PATHDATA record = {PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, 4, box};
  PATHOBJ* path = RarivaGdiCreatePath(&record, 1);
  ASSERT_NE(path, nullptr);
  ASSERT_TRUE(DrawTrackReplayFillPath(&pdev_, path, nullptr, nullptr, R2_COPYPEN | (R2_COPYPEN << 8), FP_ALTERNATEMODE));
  Model({10, 3, 14, 5}, 0);
  ExpectModel();
  // A geometric wide line paints nothing.
  LINEATTRS wide{};
  wide.fl = LA_GEOMETRIC;
  ASSERT_TRUE(DrawTrackReplayStrokePath(&pdev_, path, nullptr, nullptr, nullptr, &wide, R2_COPYPEN));
  ExpectModel();
  RarivaGdiDeletePath(path);
  ASSERT_TRUE(DrawTrackReplayLineTo(&pdev_, nullptr, 5, 7, 15, 7, nullptr, R2_COPYPEN));
  Model({5, 7, 15, 8}, 0);  // the last pixel is not drawn
  ExpectModel();
}

// A source of w x h pixels with value(x, y) in its own format.
template <typename Value>
SURFOBJ* Source(LONG w, LONG h, ULONG format, Value value) {
  SURFOBJ* s = TempBitmapCreate({w, h}, 0, format, BMF_TOPDOWN);
  if (s == nullptr) return nullptr;
  for (LONG y = 0; y < h; ++y) {
    uint8_t* row = static_cast<uint8_t*>(s->pvScan0) + y * s->lDelta;
    for (LONG x = 0; x < w; ++x) {
      const uint32_t v = value(x, y);
      if (format == BMF_24BPP) {
        row[3 * x] = static_cast<uint8_t>(v), row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
        row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
      } else {
        row[x] = static_cast<uint8_t>(v);
      }
    }
  }
  return s;
}

// Transparent blits count only the pixels they draw, on a 24-bit band: an image marks them,
// anything else wipes them out; a stretch follows the engine's sampling. On another band,
// or without a two-tone copy, the whole destination counts.
TEST_F(DrawTracking, TransparentBlitsCountOnlyTheirDrawnPixels) {
  constexpr ULONG kKey = 0x00FF00;
  // A 12 x 6 photo, keyed where (x + y) % 3 == 0.
  auto keyed = [](LONG x, LONG y) { return (x + y) % 3 == 0; };
  SURFOBJ* photo = Source(12, 6, BMF_24BPP, [&](LONG x, LONG y) { return keyed(x, y) ? kKey : 0x102030u + x; });
  ASSERT_NE(photo, nullptr);
  RECTL dest = {2, 1, 14, 7}, src = {0, 0, 12, 6};
  ASSERT_TRUE(DrawTrackMarkImageTransparent(&pdev_, photo, nullptr, nullptr, &dest, &src, kKey, 0));
  for (LONG y = 0; y < 6; ++y)
    for (LONG x = 0; x < 12; ++x) model_[(y + 1) * kW + x + 2] = keyed(x, y) ? 0 : 1;
  ExpectModel();

  // An indexed source through a translation: index 2 is transparent, so only its pixels
  // keep what lay below; a stretch to twice the size samples each source pixel twice.
  const ULONG palette[4] = {0x000000, 0x0000FF, 0x00FF00, 0xFF0000};
  XLATEOBJ* xlate = RarivaGdiCreateXlateTo(XO_TABLE, PAL_INDEXED, palette, 4, PAL_BGR, nullptr, 0, TRUE);
  ASSERT_NE(xlate, nullptr);
  SURFOBJ* logo = Source(4, 2, BMF_8BPP, [](LONG x, LONG) { return static_cast<uint32_t>(x); });
  ASSERT_NE(logo, nullptr);
  RECTL wide = {0, 4, 8, 8}, logo_rect = {0, 0, 4, 2};
  ASSERT_TRUE(DrawTrackReplayTransparentBlt(&pdev_, logo, nullptr, xlate, &wide, &logo_rect, 2, 0));
  for (LONG y = 4; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x)
      if (x / 2 != 2) model_[y * kW + x] = 0;
  ExpectModel();

  // A two-tone copy that cannot be made (the bitmap or the colour's translation) counts the
  // whole destination, as does a band that is not 24 bits.
  RECTL a = {20, 0, 24, 2}, b = {24, 0, 28, 2}, c = {28, 8, 36, 12};
  RarivaGdiFailBitmaps(1);
  ASSERT_TRUE(DrawTrackMarkImageTransparent(&pdev_, photo, nullptr, nullptr, &a, &logo_rect, kKey, 0));
  RarivaGdiFailBitmaps(0);
  Model(a, 1);
  ASSERT_TRUE(DrawTrackMarkImageTransparent(&pdev_, logo, nullptr, xlate, &b, &logo_rect, 9, 0));  // no entry 9
  Model(b, 1);
  pdev_.pd_BitmapFormat = BMF_8BPP;
  ASSERT_TRUE(DrawTrackMarkImageTransparent(&pdev_, photo, nullptr, nullptr, &c, &logo_rect, kKey, 0));
  Model(c, 1);
  RECTL c2 = {30, 9, 34, 11};
  ASSERT_TRUE(DrawTrackReplayTransparentBlt(&pdev_, logo, nullptr, xlate, &c2, &logo_rect, 2, 0));
  Model(c2, 0);
  ExpectModel();
  EXPECT_EQ(pdev_.pd_StateFlags & kStateTrackingFailed, 0u);

  // A failing blit onto the mask (a source rectangle outside the source) stops tracking.
  pdev_.pd_BitmapFormat = BMF_24BPP;
  RECTL outside = {0, 0, 20, 20};
  EXPECT_FALSE(DrawTrackMarkImageTransparent(&pdev_, photo, nullptr, nullptr, &dest, &outside, kKey, 0));
  EXPECT_NE(pdev_.pd_StateFlags & kStateTrackingFailed, 0u);
  EXPECT_FALSE(DrawTrackReplayTransparentBlt(&pdev_, photo, nullptr, nullptr, &dest, &src, kKey, 0));
  pdev_.pd_StateFlags &= ~kStateTrackingFailed;
  ExpectModel();
  RarivaGdiDeleteXlate(xlate);
  TempBitmapDelete(logo);
  TempBitmapDelete(photo);
}

TEST_F(DrawTracking, ATransparentBlitBeforeAnyImagePaintsNothing) {
  SURFOBJ* photo = Source(4, 4, BMF_24BPP, [](LONG x, LONG) { return x == 0 ? 0u : 0x808080u; });
  ASSERT_NE(photo, nullptr);
  RECTL dest = {0, 0, 4, 4}, src = {0, 0, 4, 4};
  EXPECT_TRUE(DrawTrackReplayTransparentBlt(&pdev_, photo, nullptr, nullptr, &dest, &src, 0, 0));
  ASSERT_NE(pdev_.pd_DrawTracker, nullptr);
  EXPECT_EQ(pdev_.pd_DrawTracker->dt_Locked, nullptr);
  TempBitmapDelete(photo);
}

// A colour source repeated on the mask with SRCAND or 0xB8B8 and a black brush: the engine
// reads white as 1 and every other colour as 0, so only its white pixels keep the marks.
TEST_F(DrawTracking, AndBlitsOfColourSourcesKeepMarksUnderWhiteOnly) {
  const RECTL all = {0, 0, 40, 16};
  SURFOBJ* art = Source(8, 2, BMF_24BPP, [](LONG x, LONG) { return x % 2 == 0 ? 0xFFFFFFu : 0xFFFFFEu; });
  ASSERT_NE(art, nullptr);
  for (ROP4 rop : {ROP4{0x8888}, ROP4{0xB8B8}}) {
    ASSERT_TRUE(DrawTrackMarkImageRect(&pdev_, nullptr, &all));
    Model(all, 1);
    RECTL r = {3, 5, 11, 7};
    POINTL at = {0, 0};
    ASSERT_TRUE(DrawTrackReplayBitBlt(&pdev_, art, nullptr, nullptr, &r, &at, nullptr, nullptr, nullptr, rop)) << rop;
    for (LONG y = 5; y < 7; ++y)
      for (LONG x = 3; x < 11; ++x) model_[y * kW + x] = (x - 3) % 2 == 0 ? 1 : 0;
    ExpectModel();
  }
  TempBitmapDelete(art);
}

}  // namespace
