// The noise filter's glue on GDI stand-in surfaces: page handle, tests, and the rectangle
// loops before and after drawing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "driver/ddi/pdev.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/noise_filter.h"
#include "platform/gdi/gdi_testing.h"

namespace {

struct Device {
  std::vector<uint8_t> block = std::vector<uint8_t>(kPdevBytes);
  Pdev* pdev = reinterpret_cast<Pdev*>(block.data());
  explicit Device(uint16_t method) {
    pdev->pd_Magic = kPdevMagic;
    pdev->pd_Version = kPdevVersion;
    pdev->pd_Options = kOptNoiseFilter;
    pdev->pd_OptionParam3 = method;
  }
  ~Device() { NoiseFilterEndPage(pdev); }
};

SURFOBJ* Bitmap(Pdev* pdev, LONG w, LONG h, ULONG format, uint32_t seed) {
  SURFOBJ* s = TempBitmapCreate({w, h}, 0, format, BMF_TOPDOWN);
  if (s == nullptr) return nullptr;
  s->dhpdev = reinterpret_cast<DHPDEV>(pdev);
  std::mt19937 rng(seed);
  auto* bits = static_cast<uint8_t*>(s->pvBits);
  for (ULONG i = 0; i < s->cjBits; ++i) bits[i] = uint8_t(90 + rng() % 40);
  return s;
}

std::vector<uint8_t> Bytes(const SURFOBJ* s) {
  const auto* b = static_cast<const uint8_t*>(s->pvBits);
  return {b, b + s->cjBits};
}

// The pixels of s outside r are those of before.
bool SameOutside(const SURFOBJ* s, const std::vector<uint8_t>& before, const RECTL& r) {
  const uint32_t bpp = SurfaceBitsPerPixel(s) / 8;
  const auto* b = static_cast<const uint8_t*>(s->pvBits);
  for (LONG y = 0; y < s->sizlBitmap.cy; ++y) {
    for (LONG x = 0; x < s->sizlBitmap.cx; ++x) {
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) continue;
      const size_t at = size_t(y) * s->lDelta + size_t(x) * bpp;
      if (std::memcmp(b + at, before.data() + at, bpp) != 0) return false;
    }
  }
  return true;
}

TEST(NoiseGlue, PageHandleLifecycle) {
  Device dev(1);
  EXPECT_TRUE(NoiseFilterStartPage(dev.pdev));
  void* first = dev.pdev->pd_NoiseFilter;
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(NoiseFilterStartPage(dev.pdev));
  EXPECT_EQ(dev.pdev->pd_NoiseFilter, first);
  EXPECT_TRUE(NoiseFilterEndPage(dev.pdev));
  EXPECT_EQ(dev.pdev->pd_NoiseFilter, nullptr);
  EXPECT_FALSE(NoiseFilterEndPage(dev.pdev));
  EXPECT_FALSE(NoiseFilterStartPage(nullptr));

  // Without a handle every rectangle is refused and left as it was.
  SURFOBJ* s = Bitmap(dev.pdev, 32, 32, BMF_24BPP, 1);
  const std::vector<uint8_t> before = Bytes(s);
  const RECTL r{0, 0, 32, 32};
  EXPECT_FALSE(NoiseFilterApplyToRect(dev.pdev, s, s, &r, 100, 100, FALSE));
  EXPECT_EQ(Bytes(s), before);
  TempBitmapDelete(s);
}

TEST(NoiseGlue, ApplicableAndEligible) {
  Device block(1), filter(2);
  struct Case {
    RECTL dst, src;
    BOOL strict;
    bool block, filter;
  };
  const Case cases[] = {
      {{0, 0, 30, 30}, {0, 0, 100, 100}, TRUE, false, false},   // 30 %: below the strict 33
      {{0, 0, 30, 30}, {0, 0, 100, 100}, FALSE, true, true},    // at least 25
      {{0, 0, 1300, 130}, {0, 0, 100, 10}, FALSE, false, true},  // 1300 %: block refuses
      {{1300, 130, 0, 0}, {0, 0, 100, 10}, FALSE, false, true},  // a reversed destination
      {{0, 0, 100, 100}, {0, 0, 100, 100}, TRUE, true, true},
      {{0, 0, 100, 100}, {0, 0, 0, 100}, FALSE, false, false},   // empty source
      {{0, 0, 100, 1}, {0, 0, 100, 1}, FALSE, false, false},     // one line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(NoiseFilterApplicable(block.pdev, &c.dst, &c.src, c.strict)), c.block) << c.dst.right;
    EXPECT_EQ(bool(NoiseFilterApplicable(filter.pdev, &c.dst, &c.src, c.strict)), c.filter) << c.dst.right;
  }
  SURFOBJ* s24 = Bitmap(block.pdev, 8, 8, BMF_24BPP, 2);
  SURFOBJ* s8 = Bitmap(block.pdev, 8, 8, BMF_8BPP, 2);
  XLATEOBJ* rgb = RarivaGdiCreateXlate(0, PAL_RGB, nullptr, 0, PAL_BGR, TRUE);
  EXPECT_TRUE(NoiseFilterSourceEligible(block.pdev, s24, nullptr, nullptr, 0));
  EXPECT_FALSE(NoiseFilterSourceEligible(block.pdev, s8, nullptr, nullptr, 0));
  EXPECT_FALSE(NoiseFilterSourceEligible(block.pdev, s24, rgb, nullptr, 0));
  EXPECT_FALSE(NoiseFilterSourceEligible(block.pdev, nullptr, nullptr, nullptr, 0));
  SURFOBJ jpeg = *s8;
  jpeg.iBitmapFormat = BMF_JPEG;
  EXPECT_TRUE(NoiseFilterSourceEligible(block.pdev, s24, nullptr, &jpeg, BMF_32BPP));
  EXPECT_FALSE(NoiseFilterSourceEligible(block.pdev, s24, nullptr, &jpeg, BMF_8BPP));
  SURFOBJ big = *s24;
  big.cjBits = 0xA00001;
  EXPECT_FALSE(NoiseFilterSourceEligible(block.pdev, &big, nullptr, nullptr, 0));
  RarivaGdiDeleteXlate(rgb);
  TempBitmapDelete(s24);
  TempBitmapDelete(s8);
}

TEST(NoiseGlue, InPlaceEqualsCopyAndShallowFormatsAreNeverFiltered) {
  for (uint16_t method : {1, 2}) {
    for (ULONG format : {BMF_24BPP, BMF_32BPP}) {
      Device dev(method);
      ASSERT_TRUE(NoiseFilterStartPage(dev.pdev));
      SURFOBJ* src = Bitmap(dev.pdev, 50, 40, format, 3);
      SURFOBJ* copy = Bitmap(dev.pdev, 50, 40, format, 4);
      const std::vector<uint8_t> copy_before = Bytes(copy);
      const RECTL r{5, 3, 45, 37};
      ASSERT_TRUE(NoiseFilterApplyToRect(dev.pdev, copy, src, &r, 100, 100, FALSE));
      EXPECT_TRUE(SameOutside(copy, copy_before, r));
      // A new page starts block mode's generator where the first page did.
      NoiseFilterEndPage(dev.pdev);
      ASSERT_TRUE(NoiseFilterStartPage(dev.pdev));
      const std::vector<uint8_t> src_before = Bytes(src);
      ASSERT_TRUE(NoiseFilterApplyToRect(dev.pdev, src, src, &r, 100, 100, FALSE));
      EXPECT_TRUE(SameOutside(src, src_before, r));
      const uint32_t bpp = SurfaceBitsPerPixel(src) / 8;
      for (LONG y = r.top; y < r.bottom; ++y) {
        const auto* a = static_cast<const uint8_t*>(src->pvScan0) + y * src->lDelta + r.left * bpp;
        const auto* b = static_cast<const uint8_t*>(copy->pvScan0) + y * copy->lDelta + r.left * bpp;
        for (LONG x = 0; x < r.right - r.left; ++x) ASSERT_EQ(std::memcmp(a + x * bpp, b + x * bpp, 3), 0);
      }
      EXPECT_NE(Bytes(src), src_before);
      TempBitmapDelete(src);
      TempBitmapDelete(copy);
    }
    Device dev(method);
    ASSERT_TRUE(NoiseFilterStartPage(dev.pdev));
    for (ULONG format : {BMF_8BPP, BMF_16BPP}) {
      SURFOBJ* s = Bitmap(dev.pdev, 20, 20, format, 5);
      const std::vector<uint8_t> before = Bytes(s);
      const RECTL r{0, 0, 20, 20};
      EXPECT_FALSE(NoiseFilterApplyToRect(dev.pdev, s, s, &r, 100, 100, FALSE));
      CLIPOBJ* clip = EngCreateClip();
      EXPECT_FALSE(NoiseFilterApplyToClipRects(s, s, clip, &r, 100, 100));
      EngDeleteClip(clip);
      EXPECT_EQ(Bytes(s), before);
      TempBitmapDelete(s);
    }
    // One pixel wide or high: refused, untouched.
    SURFOBJ* s = Bitmap(dev.pdev, 20, 20, BMF_24BPP, 6);
    const std::vector<uint8_t> before = Bytes(s);
    for (const RECTL r : {RECTL{3, 3, 4, 15}, RECTL{3, 3, 15, 4}}) {
      EXPECT_FALSE(NoiseFilterApplyToRect(dev.pdev, s, s, &r, 100, 100, FALSE));
    }
    EXPECT_EQ(Bytes(s), before);
    TempBitmapDelete(s);
  }
}

// After drawing: only clip ∩ the blit's destination rectangle changes.
TEST(NoiseGlue, ClipRectsStayInsideTheDestinationRectangle) {
  Device dev(2);
  ASSERT_TRUE(NoiseFilterStartPage(dev.pdev));
  const RECTL dst{10, 8, 50, 40};
  struct Case {
    const char* name;
    BYTE complexity;
    std::vector<RECTL> rects;
    RECTL expect_bounds;  // the area that may change
  };
  std::vector<RECTL> many;
  // A checkerboard of single pixels: no two share an edge, so none merge.
  for (LONG y = 0; y < 48; ++y) {
    for (LONG x = y % 2; x < 64; x += 2) many.push_back({x, y, x + 1, y + 1});
  }
  const Case cases[] = {
      {"trivial", DC_TRIVIAL, {}, dst},
      {"rect band", DC_RECT, {{0, 0, 64, 48}}, dst},
      {"rect part", DC_RECT, {{20, 0, 64, 30}}, {20, 8, 50, 30}},
      {"complex", DC_COMPLEX, {{0, 0, 20, 20}, {30, 25, 64, 48}}, dst},
      // A sliver too thin to filter is passed over, not the end of the enumeration.
      {"sliver", DC_COMPLEX, {{0, 0, 64, 9}, {30, 25, 64, 48}}, dst},
      {"over 1000", DC_COMPLEX, many, dst},
  };
  for (const Case& c : cases) {
    SURFOBJ* band = Bitmap(dev.pdev, 64, 48, BMF_24BPP, 7);
    const std::vector<uint8_t> before = Bytes(band);
    CLIPOBJ* clip = nullptr;
    if (c.complexity == DC_COMPLEX) {
      clip = RarivaGdiCreateComplexClip(c.rects.data(), ULONG(c.rects.size()));
    } else {
      clip = EngCreateClip();
      clip->iDComplexity = c.complexity;
      if (!c.rects.empty()) clip->rclBounds = c.rects[0];
    }
    ASSERT_NE(clip, nullptr);
    EXPECT_TRUE(NoiseFilterApplyToClipRects(band, band, clip, &dst, 100, 100)) << c.name;
    EXPECT_TRUE(SameOutside(band, before, c.expect_bounds)) << c.name;
    EXPECT_NE(Bytes(band), before) << c.name;
    if (c.rects.size() > 1000) {
      // Filtered once over the bounds ∩ the destination.
      SURFOBJ* ref = Bitmap(dev.pdev, 64, 48, BMF_24BPP, 7);
      const RECTL r{std::max(clip->rclBounds.left, dst.left), std::max(clip->rclBounds.top, dst.top),
                    std::min(clip->rclBounds.right, dst.right), std::min(clip->rclBounds.bottom, dst.bottom)};
      ASSERT_TRUE(NoiseFilterApplyToRect(dev.pdev, ref, ref, &r, 100, 100, TRUE));
      EXPECT_EQ(Bytes(ref), Bytes(band));
      TempBitmapDelete(ref);
    } else if (c.complexity == DC_COMPLEX) {
      // Each clip rectangle ∩ destination on its own: outside them nothing moved.
      SURFOBJ* ref = Bitmap(dev.pdev, 64, 48, BMF_24BPP, 7);
      for (const RECTL& cr : c.rects) {
        const RECTL r{std::max(cr.left, dst.left), std::max(cr.top, dst.top), std::min(cr.right, dst.right),
                      std::min(cr.bottom, dst.bottom)};
        if (r.bottom - r.top < 2) continue;
        ASSERT_TRUE(NoiseFilterApplyToRect(dev.pdev, ref, ref, &r, 100, 100, TRUE));
      }
      EXPECT_EQ(Bytes(ref), Bytes(band));
      TempBitmapDelete(ref);
    }
    EngDeleteClip(clip);
    TempBitmapDelete(band);
  }
  // Strict limits after drawing: a 30 % blit is not filtered.
  SURFOBJ* band = Bitmap(dev.pdev, 64, 48, BMF_24BPP, 8);
  const std::vector<uint8_t> before = Bytes(band);
  EXPECT_FALSE(NoiseFilterApplyToClipRects(band, band, nullptr, &dst, 30, 30));
  EXPECT_EQ(Bytes(band), before);
  TempBitmapDelete(band);
}

TEST(NoiseGlue, ScaledRectFillsOnlyTheMappedSourceArea) {
  Device dev(2);
  ASSERT_TRUE(NoiseFilterStartPage(dev.pdev));
  SURFOBJ* src = Bitmap(dev.pdev, 80, 60, BMF_24BPP, 9);
  const RECTL src_rect{10, 10, 50, 40};  // 40 x 30 drawn at 200 %
  const RECTL dst_rect{100, 100, 180, 160};
  struct Case {
    RECTL clip;
    BOOL margin;
    RECTL area;
  };
  const Case cases[] = {
      {{100, 100, 180, 160}, FALSE, {10, 10, 50, 40}},
      {{0, 0, 1000, 1000}, FALSE, {10, 10, 50, 40}},   // a band-sized clip: still the source rectangle
      {{0, 0, 1000, 1000}, TRUE, {10, 10, 50, 40}},
      {{120, 110, 140, 130}, FALSE, {20, 15, 30, 25}},
      {{120, 110, 140, 130}, TRUE, {18, 13, 32, 27}},
  };
  for (const Case& c : cases) {
    SURFOBJ* tmp = Bitmap(dev.pdev, 80, 60, BMF_24BPP, 10);
    const std::vector<uint8_t> before = Bytes(tmp);
    ASSERT_TRUE(NoiseFilterApplyToScaledRect(dev.pdev, tmp, src, &dst_rect, &src_rect, &c.clip, c.margin));
    EXPECT_TRUE(SameOutside(tmp, before, c.area)) << c.clip.left << " " << c.margin;
    // Inside, the copy holds the source filtered over exactly that area.
    SURFOBJ* ref = Bitmap(dev.pdev, 80, 60, BMF_24BPP, 10);
    ASSERT_TRUE(NoiseFilterApplyToRect(dev.pdev, ref, src, &c.area, 200, 200, FALSE));
    EXPECT_EQ(Bytes(ref), Bytes(tmp));
    TempBitmapDelete(ref);
    TempBitmapDelete(tmp);
  }
  // Extreme clip bounds map without overflow and are cut to the source rectangle.
  {
    SURFOBJ* tmp = Bitmap(dev.pdev, 80, 60, BMF_24BPP, 10);
    const std::vector<uint8_t> before = Bytes(tmp);
    const RECTL huge{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    EXPECT_TRUE(NoiseFilterApplyToScaledRect(dev.pdev, tmp, src, &dst_rect, &src_rect, &huge, TRUE));
    EXPECT_TRUE(SameOutside(tmp, before, src_rect));
    TempBitmapDelete(tmp);
  }
  const RECTL empty{10, 10, 10, 40};
  EXPECT_FALSE(NoiseFilterApplyToScaledRect(dev.pdev, src, src, &dst_rect, &empty, nullptr, FALSE));
  EXPECT_FALSE(NoiseFilterApplyToScaledRect(dev.pdev, nullptr, src, &dst_rect, &src_rect, nullptr, FALSE));
  TempBitmapDelete(src);
}

TEST(NoiseGlue, RectanglesBeyondTheLineCountersAreRefused) {
  Device dev(2);
  ASSERT_TRUE(NoiseFilterStartPage(dev.pdev));
  SURFOBJ* tall = Bitmap(dev.pdev, 3, 65537, BMF_24BPP, 11);
  ASSERT_NE(tall, nullptr);
  SURFOBJ* copy = Bitmap(dev.pdev, 3, 65537, BMF_24BPP, 12);
  const std::vector<uint8_t> before = Bytes(copy);
  const RECTL r{0, 0, 3, 65537};
  EXPECT_FALSE(NoiseFilterApplyToRect(dev.pdev, copy, tall, &r, 100, 100, FALSE));
  EXPECT_EQ(Bytes(copy), before);
  TempBitmapDelete(tall);
  TempBitmapDelete(copy);
}

}  // namespace
