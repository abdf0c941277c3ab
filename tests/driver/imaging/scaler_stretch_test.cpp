// ScalerStretchBlt on GDI stand-in surfaces: what it declines, what it draws, where.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/ddi/pdev.h"
#include "driver/ddi/surface_utils.h"
#include "platform/gdi/gdi_testing.h"
#include "platform/testing.h"
#include "tests/driver/imaging/scaler_harness.h"

namespace {

// Runs stretch blits between small in-memory surfaces and checks both what was drawn and what was
// left alone. Surfaces start out filled with 0x5A, so bytes a blit should not touch can be
// recognised afterwards; drawn bytes are mostly compared with ScaleImage run over the same source
// rectangle. The destination surface leads to its Device through dhpdev, and the Device holds the
// scaler that blits leave in pd_Scaler. A Device is therefore declared before the surfaces that
// point to it.
constexpr uint8_t kUntouched = 0x5A;

struct Device {
  // Zero filled, so pd_Scaler and the other fields not set below start as null or 0. It must stay
  // declared ahead of pdev, whose initialiser takes its address.
  std::vector<uint8_t> block = std::vector<uint8_t>(kPdevBytes, 0);
  Pdev* pdev = reinterpret_cast<Pdev*>(block.data());
  explicit Device(uint16_t bits) {
    pdev->pd_Magic = kPdevMagic;
    pdev->pd_Version = kPdevVersion;
    pdev->pd_BitsPerPixel = bits;
    // Any depth other than 24 is set up as 8-bit grey.
    pdev->pd_ColorMode = bits == 24 ? kColorBgr24 : kColorGrey8;
    pdev->pd_EraseColor = 0xFFFFFF;
  }
  ~Device() {
    // The scaler outlives the single blit, so it is freed with the device and not by the tests.
    ScalerDestroy(static_cast<Scaler*>(pdev->pd_Scaler));
    pdev->pd_Scaler = nullptr;
  }
  Scaler* scaler() const { return static_cast<Scaler*>(pdev->pd_Scaler); }
};

struct Surface {
  SURFOBJ* so;
  Surface(LONG w, LONG h, ULONG format, Pdev* pdev = nullptr) {
    so = TempBitmapCreate({w, h}, 0, format, BMF_TOPDOWN);
    if (so != nullptr) {
      // Right only for top-down bitmaps, where pvScan0 is the start of the buffer; in a bottom-up
      // one it is the last row and the fill would run past the end.
      std::memset(so->pvScan0, kUntouched, so->cjBits);
      so->dhpdev = reinterpret_cast<DHPDEV>(pdev);
    }
  }
  ~Surface() { TempBitmapDelete(so); }
  // Steps by lDelta and not by width times channels, as rows may be padded.
  uint8_t* row(LONG y) const { return static_cast<uint8_t*>(so->pvScan0) + y * so->lDelta; }
};

// The source as the engine sees it: BGR rows (or grey), cut to the rectangle.
ScalerImage Engine(const Surface& src, RECTL r, uint32_t ch) {
  ScalerImage im;
  im.w = static_cast<uint32_t>(r.right - r.left), im.h = static_cast<uint32_t>(r.bottom - r.top), im.ch = ch;
  for (LONG y = r.top; y < r.bottom; ++y) {
    // Rows are packed without the surface's padding: for {5, 3, 25, 23} in BGR each of the 20 rows
    // gives 60 bytes from byte 15 on.
    const uint8_t* p = src.row(y) + r.left * ch;
    im.px.insert(im.px.end(), p, p + im.w * ch);
  }
  return im;
}

// Here x counts bytes, not pixels, so neighbouring channels differ as well; sums above 255 wrap
// and give hard edges.
void FillPhoto(Surface& s, LONG w, LONG h, uint32_t ch) {
  for (LONG y = 0; y < h; ++y) {
    for (LONG x = 0; x < w * static_cast<LONG>(ch); ++x) {
      s.row(y)[x] = static_cast<uint8_t>((x * 37 + y * 11 + (x * y) % 23) & 0xFF);
    }
  }
}

// Smooth content classifies without code 8, so any window equals the same part of the whole.
void FillRamp(Surface& s, LONG w, LONG h) {
  for (LONG y = 0; y < h; ++y) {
    for (LONG x = 0; x < w; ++x) {
      // On 30 x 30 the largest value is 30 + 87 + 58 + 80 = 255, which just fits a byte. A larger
      // surface would wrap and lose the smoothness the window comparison rests on.
      for (LONG p = 0; p < 3; ++p) s.row(y)[x * 3 + p] = static_cast<uint8_t>(30 + 3 * x + 2 * y + 40 * p);
    }
  }
}

// Goes over the whole buffer, row padding included, so a write beyond the last pixel of a row is
// noticed too.
bool Untouched(const Surface& s) {
  for (ULONG i = 0; i < s.so->cjBits; ++i) {
    if (static_cast<const uint8_t*>(s.so->pvBits)[i] != kUntouched) return false;
  }
  return true;
}

TEST(ScalerStretchBlt, DeclinedBlitsDrawNothing) {
  Device dev(24);
  Surface src(40, 40, BMF_24BPP);
  FillPhoto(src, 40, 40, 3);
  Surface mask(40, 40, BMF_1BPP);
  CLIPOBJ rect_clip{};
  rect_clip.iDComplexity = DC_RECT;
  // Covers the whole 100 x 100 surface, so in the row that uses it the clip is not what excludes
  // the destination.
  rect_clip.rclBounds = {0, 0, 100, 100};
  const RECTL complex_rects[] = {{0, 0, 10, 10}, {20, 20, 30, 30}};
  CLIPOBJ* complex = RarivaGdiCreateComplexClip(complex_rects, 2);
  CLIPOBJ outside{};
  outside.iDComplexity = DC_RECT;
  outside.rclBounds = {200, 200, 300, 300};
  struct Case {
    const char* what;
    RECTL dst, src;
    CLIPOBJ* clip;
    bool use_mask;
  };
  // The 4 x 4 and 7 x 7 sources are declined, yet the next test scales one of 4 x 100, so a narrow
  // width alone is no ground for refusal.
  const Case kCases[] = {
      {"3x across, 1.5x down", {0, 0, 60, 30}, {0, 0, 20, 20}, nullptr, false},
      {"4 x 4 source", {0, 0, 64, 64}, {0, 0, 4, 4}, nullptr, false},
      {"7 x 7 source", {0, 0, 70, 70}, {0, 0, 7, 7}, nullptr, false},
      {"complex clip", {0, 0, 80, 80}, {0, 0, 20, 20}, complex, false},
      {"mask", {0, 0, 80, 80}, {0, 0, 20, 20}, nullptr, true},
      {"reduction", {0, 0, 10, 10}, {0, 0, 20, 20}, nullptr, false},
      {"mirrored destination", {80, 0, 0, 80}, {0, 0, 20, 20}, nullptr, false},
      {"source past the surface", {0, 0, 100, 100}, {30, 30, 50, 50}, nullptr, false},
      {"source left of the surface", {0, 0, 100, 100}, {-5, 0, 20, 20}, nullptr, false},
      {"clip outside the destination", {0, 0, 80, 80}, {0, 0, 20, 20}, &outside, false},
      {"destination off the surface", {120, 0, 200, 80}, {0, 0, 20, 20}, &rect_clip, false},
  };
  for (const Case& c : kCases) {
    Surface dst(100, 100, BMF_24BPP, dev.pdev);
    // The call takes pointers to non-const rectangles, so it gets copies and the table stays
    // constant.
    RECTL d = c.dst, s = c.src;
    EXPECT_FALSE(ScalerStretchBlt(dst.so, src.so, c.use_mask ? mask.so : nullptr, c.clip, nullptr, nullptr, nullptr, &d,
                                  &s, nullptr, HALFTONE))
        << c.what;
    EXPECT_TRUE(Untouched(dst)) << c.what;
  }
  // A band of another depth than the device's is left to GDI too.
  Surface grey(100, 100, BMF_8BPP, dev.pdev);
  RECTL d = {0, 0, 80, 80}, s = {0, 0, 20, 20};
  EXPECT_FALSE(ScalerStretchBlt(grey.so, src.so, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, HALFTONE));
  EXPECT_TRUE(Untouched(grey));
  // Deleted only here because a row of the table holds the pointer through the loop.
  EngDeleteClip(complex);
}

TEST(ScalerStretchBlt, ScalesTallNarrowSourcesAndEndsClean) {
  Device dev(24);
  Surface src(4, 100, BMF_24BPP);
  FillPhoto(src, 4, 100, 3);
  Surface dst(40, 1000, BMF_24BPP, dev.pdev);
  RECTL d = {0, 0, 40, 1000}, s = {0, 0, 4, 100};
  ASSERT_TRUE(ScalerStretchBlt(dst.so, src.so, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, HALFTONE));
  // ScaleImage rows have no padding, so row y starts at y * 120 for 40 BGR pixels, and at y * 600
  // for the 200 pixels further down.
  const ScalerImage expect = ScaleImage(Engine(src, s, 3), 40, 1000);
  for (LONG y = 0; y < 1000; ++y) ASSERT_EQ(std::memcmp(dst.row(y), &expect.px[y * 120], 120), 0) << y;
  // Back in state 1 with no buffer; a blit of another size starts clean.
  ASSERT_NE(dev.scaler(), nullptr);
  EXPECT_EQ(ScalerState(dev.scaler()), 1);
  for (uint8_t* slot : dev.scaler()->slots) EXPECT_EQ(slot, nullptr);
  // The same device brings along the scaler used by the first blit, now for 10x across and 3x down
  // instead of 10x both ways.
  Surface big(200, 90, BMF_24BPP, dev.pdev);
  Surface src2(20, 30, BMF_24BPP);
  FillPhoto(src2, 20, 30, 3);
  RECTL d2 = {0, 0, 200, 90}, s2 = {0, 0, 20, 30};
  ASSERT_TRUE(ScalerStretchBlt(big.so, src2.so, nullptr, nullptr, nullptr, nullptr, nullptr, &d2, &s2, nullptr, HALFTONE));
  const ScalerImage expect2 = ScaleImage(Engine(src2, s2, 3), 200, 90);
  for (LONG y = 0; y < 90; ++y) ASSERT_EQ(std::memcmp(big.row(y), &expect2.px[y * 600], 600), 0) << y;
}

TEST(ScalerStretchBlt, DrawsOnlyInsideClipDestinationAndSurface) {
  Device dev(24);
  Surface src(30, 30, BMF_24BPP);
  FillRamp(src, 30, 30);
  const RECTL s = {5, 3, 25, 23};  // 20 x 20 of the surface
  // Scaled once without any clip, 4x across and 3x down; each case must show a cut-out of this
  // picture.
  const ScalerImage whole = ScaleImage(Engine(src, s, 3), 80, 60);
  CLIPOBJ trivial{};
  trivial.iDComplexity = DC_TRIVIAL;
  trivial.rclBounds = {-1000, -1000, 5, 5};  // meaningless for a trivial clip
  CLIPOBJ rect{};
  rect.iDComplexity = DC_RECT;
  struct Case {
    const char* what;
    RECTL dst;
    CLIPOBJ* clip;
    RECTL bounds;  // for the rect clip
    RECTL drawn;   // on the surface
  };
  // The drawn rectangle is the overlap of destination, clip and surface: {10, 20, 90, 80} under
  // bounds {0, 0, 95, 70} leaves {10, 20, 90, 70}.
  const Case kCases[] = {
      {"no clip", {10, 20, 90, 80}, nullptr, {}, {10, 20, 90, 80}},
      {"trivial clip", {10, 20, 90, 80}, &trivial, {}, {10, 20, 90, 80}},
      {"rect clip", {10, 20, 90, 80}, &rect, {33, 41, 57, 66}, {33, 41, 57, 66}},
      {"clip wider than the destination", {10, 20, 90, 80}, &rect, {0, 0, 95, 70}, {10, 20, 90, 70}},
      {"destination over the surface's edges", {-15, -7, 65, 53}, nullptr, {}, {0, 0, 65, 53}},
      {"destination past the right and bottom", {40, 50, 120, 110}, &rect, {0, 0, 200, 200}, {40, 50, 100, 100}},
  };
  for (const Case& c : kCases) {
    Surface dst(100, 100, BMF_24BPP, dev.pdev);
    // The rows with a rectangular clip share one CLIPOBJ, so its bounds must be set before each
    // blit.
    rect.rclBounds = c.bounds;
    RECTL d = c.dst, sr = s;
    ASSERT_TRUE(ScalerStretchBlt(dst.so, src.so, nullptr, c.clip, nullptr, nullptr, nullptr, &d, &sr, nullptr, HALFTONE))
        << c.what;
    for (LONG y = 0; y < 100; ++y) {
      for (LONG x = 0; x < 100; ++x) {
        const bool inside = x >= c.drawn.left && x < c.drawn.right && y >= c.drawn.top && y < c.drawn.bottom;
        for (LONG p = 0; p < 3; ++p) {
          const uint8_t got = dst.row(y)[x * 3 + p];
          if (!inside) {
            ASSERT_EQ(got, kUntouched) << c.what << " " << x << "," << y;
          } else {
            // Measured from the unclipped destination corner: with left at -15, surface column 0
            // shows column 15 of the whole. Clipping must not shift or rescale the picture.
            const uint32_t wx = static_cast<uint32_t>(x - c.dst.left), wy = static_cast<uint32_t>(y - c.dst.top);
            ASSERT_EQ(got, whole.at(wx, wy, static_cast<uint32_t>(p))) << c.what << " " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(ScalerStretchBlt, GreyBandsScaleOneChannel) {
  Device dev(8);
  Surface src(16, 16, BMF_24BPP);
  for (LONG y = 0; y < 16; ++y) {
    for (LONG x = 0; x < 16; ++x) {
      uint8_t* p = src.row(y) + x * 3;
      p[0] = 40, p[1] = 120, p[2] = 200;  // one colour: one grey
    }
  }
  Surface dst(64, 64, BMF_8BPP, dev.pdev);
  RECTL d = {0, 0, 64, 64}, s = {0, 0, 16, 16};
  ASSERT_TRUE(ScalerStretchBlt(dst.so, src.so, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, HALFTONE));
  EXPECT_EQ(dev.scaler()->channels, 1u);
  // The weights add up to 16, hence the shift by 4: 1080 + 1000 + 80 = 2160 gives 135. A flat
  // colour stays flat when scaled, so all pixels must have exactly this value.
  const uint8_t grey = static_cast<uint8_t>((9 * 120 + 5 * 200 + 2 * 40) >> 4);
  for (LONG y = 0; y < 64; ++y) {
    for (LONG x = 0; x < 64; ++x) ASSERT_EQ(dst.row(y)[x], grey) << x << "," << y;
  }
}

TEST(ScalerStretchBlt, WithoutMemoryDeclinesHavingDrawnNothing) {
  Surface src(12, 12, BMF_24BPP);
  FillPhoto(src, 12, 12, 3);
  const RECTL s = {0, 0, 12, 12};
  // Made before the loop, while no allocation is forced to fail.
  const ScalerImage expect = ScaleImage(Engine(src, s, 3), 48, 36);
  // Each round lets one more allocation through and starts from a new device, so no scaler from an
  // earlier round hides a failure. The loop ends at the first blit that succeeds.
  for (unsigned long long n = 0;; ++n) {
    Device dev(24);
    Surface dst(48, 36, BMF_24BPP, dev.pdev);
    RECTL d = {0, 0, 48, 36}, sr = s;
    PlatformFailGlobalAllocAfter(n);
    const BOOL drawn = ScalerStretchBlt(dst.so, src.so, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &sr, nullptr, 4);
    // Lifted right after the blit, before the checks and the next round's setup can allocate.
    PlatformFailGlobalAllocAfter(~0ull);
    if (!drawn) {
      ASSERT_TRUE(Untouched(dst)) << n;
      // The scaler itself may be what could not be allocated; if it exists, it must be back in its
      // initial state.
      if (dev.scaler() != nullptr) {
        EXPECT_EQ(ScalerState(dev.scaler()), 1) << n;
      }
      continue;
    }
    for (LONG y = 0; y < 36; ++y) ASSERT_EQ(std::memcmp(dst.row(y), &expect.px[y * 144], 144), 0) << n;
    // Since n starts at 0 and grows only after a refusal, this demands at least 21 different
    // points of failure that drew nothing.
    EXPECT_GT(n, 20u);
    break;
  }
}

TEST(IsColourModeAtLeast8Bit, ColourModes) {
  Device dev(24);
  // Pairs of colour mode and expected answer; 0 and 6 are among the modes answered with FALSE.
  const uint16_t kModes[][2] = {{1, 1}, {2, 0}, {3, 1}, {4, 1}, {5, 0}, {0, 0}, {6, 0}};
  for (const auto& m : kModes) {
    dev.pdev->pd_ColorMode = m[0];
    EXPECT_EQ(IsColourModeAtLeast8Bit(dev.pdev), m[1] ? TRUE : FALSE) << m[0];
  }
  EXPECT_FALSE(IsColourModeAtLeast8Bit(nullptr));
}

}  // namespace
