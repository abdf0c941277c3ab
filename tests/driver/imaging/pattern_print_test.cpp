// The pattern print over whole sheets made band by band on GDI stand-in surfaces, against a
// model that places every cell and maps it from the source cell directly.
#include "driver/imaging/pattern_print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "driver/ddi/surface_utils.h"
#include "driver/settings/devmode.h"
#include "platform/testing.h"

namespace {

constexpr uint8_t kWhite = 0xFF;

struct Device {
  std::vector<uint8_t> block = std::vector<uint8_t>(kPdevBytes);
  Pdev* pdev = reinterpret_cast<Pdev*>(block.data());
  // A page of width x height pixels in band coordinates (already turned for landscape).
  Device(uint32_t orientation, uint32_t width, uint32_t height) {
    pdev->pd_Magic = kPdevMagic;
    pdev->pd_Version = kPdevVersion;
    pdev->pd_Settings = reinterpret_cast<uint32_t*>(block.data() + sizeof(Pdev));
    pdev->pd_SettingsCount = kPdevSettingsWords;
    pdev->pd_Orientation = static_cast<uint16_t>(orientation);
    pdev->pd_PaperWidth = pdev->pd_PrintableWidth = pdev->pd_ImageWidth = width;
    pdev->pd_PaperHeight = pdev->pd_PrintableHeight = pdev->pd_ImageHeight = height;
  }
  ~Device() { PatternPrintDestroy(Object()); }
  PatternPrintObject* Object() const { return static_cast<PatternPrintObject*>(pdev->pd_PatternPrint); }
  void Set(uint32_t word, uint32_t value) { pdev->pd_Settings[word] = value; }
  void Pattern(uint16_t kind, uint16_t size, uint16_t step, std::initializer_list<int> values = {}) {
    pdev->pd_PatternKind = kind, pdev->pd_PatternCount = size, pdev->pd_PatternStep = step;
    uint32_t n = 0;
    for (int v : values) pdev->pd_PatternValues[n++] = static_cast<uint16_t>(v);
  }
};

struct Page {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> bgr;
  uint8_t* At(uint32_t x, uint32_t y) { return &bgr[(size_t(y) * w + x) * 3]; }
};

Page Drawn(uint32_t w, uint32_t h, uint32_t seed) {
  Page p{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = uint8_t(x * 255 / w), px[1] = uint8_t(y * 255 / h), px[2] = uint8_t(rng());
    }
  return p;
}

// The sheet made as the page flow makes it: each band gets its part of the drawn page, the
// pattern runs over it, the band goes out. Bands follow the orientation's direction. The
// result is false when a band failed (the object is then gone).
bool Sheet(Device& dev, const Page& drawn, uint32_t band_size, Page* out) {
  Pdev* pdev = dev.pdev;
  const bool vertical = (pdev->pd_Orientation & kOrientLandscape) == 0;
  const bool backwards = (pdev->pd_Orientation & kOrientTurned) != 0;
  const uint32_t extent = vertical ? drawn.h : drawn.w;
  *out = drawn;
  bool ok = true;
  EXPECT_EQ(PatternPrintResetPage(pdev) != FALSE, dev.Object() != nullptr);
  for (uint32_t done = 0; done < extent; done += band_size) {
    const uint32_t size = std::min(band_size, extent - done);
    const uint32_t origin = backwards ? extent - done - size : done;
    const LONG bw = LONG(vertical ? drawn.w : size), bh = LONG(vertical ? size : drawn.h);
    SURFOBJ* band = TempBitmapCreate({bw, bh}, 0, BMF_24BPP, BMF_TOPDOWN);
    if (band == nullptr) return false;
    pdev->pd_BandLeft = vertical ? 0 : int32_t(origin);
    pdev->pd_BandTop = vertical ? int32_t(origin) : 0;
    pdev->pd_BandCx = uint32_t(bw), pdev->pd_BandCy = uint32_t(bh);
    auto* bits = static_cast<uint8_t*>(band->pvScan0);
    for (LONG y = 0; y < bh; ++y)
      std::memcpy(bits + y * band->lDelta, &drawn.bgr[((size_t(y) + pdev->pd_BandTop) * drawn.w + pdev->pd_BandLeft) * 3],
                  size_t(bw) * 3);
    if (dev.Object() != nullptr && !PatternPrintRenderBand(band, pdev)) ok = false;
    for (LONG y = 0; y < bh; ++y)
      std::memcpy(&out->bgr[((size_t(y) + pdev->pd_BandTop) * drawn.w + pdev->pd_BandLeft) * 3], bits + y * band->lDelta,
                  size_t(bw) * 3);
    TempBitmapDelete(band);
  }
  return ok;
}

int64_t R(double v) { return static_cast<int64_t>(v + 0.5); }

struct Rect {
  int64_t x0, x1, y0, y1;
};

// Cell i's rectangle on the band-coordinate page, from its fractions of the portrait page.
Rect CellRect(const PatternPrintObject* o, uint32_t orientation, uint32_t i) {
  const PatternCellPos p = o->ppo_Layout->plr_Positions[i];
  const float w = float(o->ppo_PageWidth), h = float(o->ppo_PageHeight);
  const float cw = o->ppo_Layout->plr_CellWidth, ch = o->ppo_Layout->plr_CellHeight;
  const uint32_t* m = o->ppo_Margins;
  const int64_t top = R(p.y * h), bottom = R((p.y + ch) * h);
  switch (orientation) {
    case 0: return {R(p.x * w) + m[0], R((p.x + cw) * w) + m[0], top + m[1], bottom + m[1]};
    case 2: return {R(p.x * w) + m[2], R((p.x + cw) * w) + m[2], top + m[3], bottom + m[3]};
    case 1:
    case 3: {
      const int64_t q0 = R((1.0 - double(p.x + cw)) * w), q1 = R((1.0 - double(p.x)) * w);
      const uint32_t across = orientation == 1 ? m[2] : m[0], compared = orientation == 1 ? m[1] : m[3];
      return {top + compared, bottom + compared, q0 + across, q1 + across};
    }
  }
  return {};
}

using Chain = std::vector<std::vector<uint8_t>>;  // three tables (B, G, R) a cell

// What the sheet must be: every cell (clipped to the page) holds its chain over the source
// cell's pixel at the same offset, or over white where the source cell is smaller.
Page Model(const PatternPrintObject* o, uint32_t orientation, const Page& drawn, const std::vector<Chain>& chains) {
  Page out = drawn;
  const uint32_t n = o->ppo_CellCount;
  const uint32_t source = (orientation & kOrientTurned) ? n - 1 : 0;
  const Rect s = CellRect(o, orientation, source);
  for (uint32_t i = 0; i < n; ++i) {
    const Rect c = CellRect(o, orientation, i);
    for (int64_t y = c.y0; y < std::min<int64_t>(c.y1, drawn.h); ++y) {
      for (int64_t x = c.x0; x < std::min<int64_t>(c.x1, drawn.w); ++x) {
        const int64_t sx = s.x0 + (x - c.x0), sy = s.y0 + (y - c.y0);
        uint8_t in[3] = {kWhite, kWhite, kWhite};
        if (sx < std::min<int64_t>(s.x1, drawn.w) && sy < std::min<int64_t>(s.y1, drawn.h))
          std::memcpy(in, &drawn.bgr[(size_t(sy) * drawn.w + size_t(sx)) * 3], 3);
        uint8_t* px = out.At(uint32_t(x), uint32_t(y));
        for (int k = 0; k < 3; ++k) px[k] = chains[i][k][in[k]];
      }
    }
  }
  return out;
}

std::vector<uint8_t> Curve(void (*build)(int, uint8_t*), int p) {
  std::vector<uint8_t> c(kPatternCurveEntries);
  build(p, c.data());
  return c;
}

std::vector<uint8_t> Then(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
  std::vector<uint8_t> c(kPatternCurveEntries);
  for (uint32_t v = 0; v < kPatternCurveEntries; ++v) c[v] = second[first[v]];
  return c;
}

// Kind 0 with the given settings: tone of (setting + cell's unit x step) limited to +-50, then
// contrast, then density.
std::vector<Chain> HexChains(const PatternPrintObject* o, int tone_r, int tone_g, int tone_b, int density,
                             int contrast) {
  std::vector<Chain> chains;
  const auto tail = [&](const std::vector<uint8_t>& t) {
    return Then(Then(t, Curve(PatternCurveContrast, contrast)), Curve(PatternCurveDensity, density));
  };
  for (uint32_t i = 0; i < o->ppo_CellCount; ++i) {
    const int8_t* v = o->ppo_Layout->plr_Variations + 3 * i;
    const auto tone = [&](int s, int u) { return Curve(PatternCurveTone, std::clamp(s + u, -50, 50)); };
    chains.push_back({tail(tone(tone_b, v[2])), tail(tone(tone_g, v[1])), tail(tone(tone_r, v[0]))});
  }
  return chains;
}

size_t Differences(const Page& a, const Page& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.bgr.size(); ++i) n += a.bgr[i] != b.bgr[i];
  return n;
}

// The sheet in bands of 7, 64 and 256 lines equals the model, in each orientation and both
// frames; in the turned orientations the last cell is the source and bands run from the far
// end. The margin frame's m1 ... m4 are the printable area's left, top, right and bottom
// margins of the portrait page.
TEST(PatternPrint, SheetsMatchTheModelInAnyBandingAndOrientation) {
  for (uint32_t frame = 0; frame < 2; ++frame) {
    for (uint32_t orientation = 0; orientation < 4; ++orientation) {
      const bool odd = orientation & 1;
      const uint32_t w = odd ? 594 : 700, h = odd ? 700 : 594;  // the portrait page 700 x 594
      Device dev(orientation, w, h);
      if (frame == 0) {
        dev.Set(ps_Borderless, 1);
        dev.pdev->pd_MarginLeft = 12, dev.pdev->pd_MarginTop = 9;
        dev.pdev->pd_PrintableWidth = w - 20, dev.pdev->pd_PrintableHeight = h - 16;
      }
      dev.Pattern(0, 1, 0, {5, -7, 3, 4, -6});
      ASSERT_TRUE(PatternPrintCreate(dev.pdev));
      ASSERT_TRUE(PatternPrintConfigure(dev.pdev, FALSE));
      const PatternPrintObject* o = dev.Object();
      EXPECT_EQ(o->ppo_CellCount, 19u);
      EXPECT_EQ(o->ppo_Layout, PatternLayoutGet(PatternLayoutIndex(0, 1, 0, frame)));
      if (frame == 0) {
        const uint32_t band[4] = {12, 9, 8, 7};  // left, top, right, bottom of the band page
        for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(o->ppo_Margins[(k + orientation) % 4], band[k]);
        EXPECT_EQ(o->ppo_PageWidth, odd ? h - 16 : w - 20);  // printable, along the portrait width
      }
      const Page drawn = Drawn(w, h, 11 + orientation);
      const Page want = Model(o, orientation, drawn, HexChains(o, 5, -7, 3, 4, -6));
      for (uint32_t band : {7u, 64u, 256u}) {
        SCOPED_TRACE(testing::Message() << "frame " << frame << ", orientation " << orientation << ", bands of " << band);
        Page got;
        ASSERT_TRUE(Sheet(dev, drawn, band, &got));
        EXPECT_EQ(Differences(got, want), 0u);
        EXPECT_EQ(dev.Object()->ppo_Progress, 19u);
      }
    }
  }
}

// All settings 0: the centre cell is the source unchanged; a cell (60, -30, -30) takes red
// through x^1.5 (tone 50 after the limit), green and blue through tone -30.
TEST(PatternPrint, CentreCellKeepsTheSourceAndTonesAreLimited) {
  Device dev(0, 700, 594);
  dev.Pattern(0, 0, 0);
  ASSERT_TRUE(PatternPrintCreate(dev.pdev));
  ASSERT_TRUE(PatternPrintConfigure(dev.pdev, FALSE));
  const PatternPrintObject* o = dev.Object();
  ASSERT_EQ(o->ppo_CellCount, 37u);
  const int8_t* v = o->ppo_Layout->plr_Variations;
  ASSERT_EQ(v[18 * 3] | v[18 * 3 + 1] | v[18 * 3 + 2], 0);
  ASSERT_EQ(v[27 * 3], 60);
  ASSERT_EQ(v[27 * 3 + 1], -30);
  const Page drawn = Drawn(700, 594, 3);
  Page got;
  ASSERT_TRUE(Sheet(dev, drawn, 64, &got));
  const Rect s = CellRect(o, 0, 0), centre = CellRect(o, 0, 18), c27 = CellRect(o, 0, 27);
  uint8_t red[256], cut[256];
  PatternCurveTone(50, red);
  PatternCurveTone(-30, cut);
  for (int64_t dy = 0; dy < s.y1 - s.y0; ++dy) {
    for (int64_t dx = 0; dx < s.x1 - s.x0; ++dx) {
      const uint8_t* in = const_cast<Page&>(drawn).At(uint32_t(s.x0 + dx), uint32_t(s.y0 + dy));
      const uint8_t* mid = got.At(uint32_t(centre.x0 + dx), uint32_t(centre.y0 + dy));
      const uint8_t* shifted = got.At(uint32_t(c27.x0 + dx), uint32_t(c27.y0 + dy));
      ASSERT_EQ(std::memcmp(in, mid, 3), 0) << dx << "," << dy;
      ASSERT_EQ(shifted[2], red[in[2]]);
      ASSERT_EQ(shifted[1], cut[in[1]]);
      ASSERT_EQ(shifted[0], cut[in[0]]);
    }
  }
  EXPECT_EQ(red[128], static_cast<uint8_t>(std::pow(128 / 255.0, 1.5) * 255));
}

// The grey source: the source cell's content becomes g = (3R + 6G + B) / 10 in every cell.
TEST(PatternPrint, GreySourceFeedsEveryCellGrey) {
  Device dev(0, 350, 297);
  dev.Pattern(1, 2, 2);
  ASSERT_TRUE(PatternPrintCreate(dev.pdev));
  ASSERT_TRUE(PatternPrintConfigure(dev.pdev, TRUE));
  Page drawn = Drawn(350, 297, 5), got;
  ASSERT_TRUE(Sheet(dev, drawn, 32, &got));
  const PatternPrintObject* o = dev.Object();
  const Rect s = CellRect(o, 0, 0), centre = CellRect(o, 0, 4);  // 3 x 3: cell 4 is (0, 0)
  for (int64_t dy = 0; dy < std::min(s.y1 - s.y0, centre.y1 - centre.y0); dy += 3) {
    for (int64_t dx = 0; dx < std::min(s.x1 - s.x0, centre.x1 - centre.x0); dx += 3) {
      const uint8_t* in = drawn.At(uint32_t(s.x0 + dx), uint32_t(s.y0 + dy));
      const uint8_t g = uint8_t((3 * in[2] + 6 * in[1] + in[0]) / 10);
      const uint8_t* out = got.At(uint32_t(centre.x0 + dx), uint32_t(centre.y0 + dy));
      ASSERT_EQ(out[0], g);
      ASSERT_EQ(out[1], g);
      ASSERT_EQ(out[2], g);
    }
  }
}

// Kind 2: shift A 90 with the cell pair (45, 0) is limited to 100 and filed under key 100; the
// cell's channels run contrast, density, the fixed curve, then the shift.
TEST(PatternPrint, ShiftCellsLimitTheirPairAndChainTheFixedCurve) {
  Device dev(0, 700, 594);
  // Kind 2 settings: tone r, g, b, density, contrast, fixed curve, shift A, shift B.
  dev.Pattern(2, 2, 1, {0, 0, 0, 0, 0, 3, 90, 0});
  ASSERT_TRUE(PatternPrintCreate(dev.pdev));
  ASSERT_TRUE(PatternPrintConfigure(dev.pdev, FALSE));
  const PatternPrintObject* o = dev.Object();
  const int8_t* v = o->ppo_Layout->plr_Variations;
  // 3 x 3 at step 10: cell 5 (row 1, column 2) is (10, 0); cell 2 (row 0, column 2) (10, 10).
  ASSERT_EQ(v[5 * 2], 10);
  ASSERT_EQ(v[5 * 2 + 1], 0);
  const Page drawn = Drawn(700, 594, 9);
  Page got;
  ASSERT_TRUE(Sheet(dev, drawn, 100, &got));
  EXPECT_NE(PatternPrintFindCurve(o->ppo_Curves, kCurveShiftRed, 100), nullptr);
  EXPECT_EQ(PatternPrintFindCurve(o->ppo_Curves, kCurveShiftRed, 110), nullptr);
  std::vector<Chain> chains;
  for (uint32_t i = 0; i < o->ppo_CellCount; ++i) {
    const int a = std::clamp(90 + v[2 * i], -100, 100), b = std::clamp(0 + v[2 * i + 1], -50, 50);
    const std::vector<uint8_t> fixed(PatternFixedCurve(3), PatternFixedCurve(3) + 256);
    const auto base = Then(Then(Curve(PatternCurveContrast, 0), Curve(PatternCurveDensity, 0)), fixed);
    Chain c;
    for (PatternShiftChannel ch : {kShiftBlue, kShiftGreen, kShiftRed}) {
      std::vector<uint8_t> shift(256);
      PatternCurveShift(ch, a, b, shift.data());
      c.push_back(Then(base, shift));
    }
    chains.push_back(c);
  }
  EXPECT_EQ(Differences(got, Model(o, 0, drawn, chains)), 0u);
}

// Cells of the margin frame reach 245.5 / 254 of the width past the left margin: with a
// margin over 3.35 % of the width they would run past the band's rows. Each is clipped, so
// nothing beyond the cells changes, least of all the next row's margin.
TEST(PatternPrint, CellsAreClippedToTheBand) {
  Device dev(0, 700, 594);
  dev.Set(ps_Borderless, 1);
  dev.pdev->pd_MarginLeft = 60;  // 8.6 % of the 700-pixel band
  dev.pdev->pd_PaperWidth = 760;
  dev.Pattern(1, 0, 0);
  ASSERT_TRUE(PatternPrintCreate(dev.pdev));
  ASSERT_TRUE(PatternPrintConfigure(dev.pdev, FALSE));
  const PatternPrintObject* o = dev.Object();
  EXPECT_EQ(o->ppo_Margins[0], 60u);
  EXPECT_EQ(o->ppo_PageWidth, 700u);
  ASSERT_GT(CellRect(o, 0, 6).x1, 700);  // the last column would pass the band
  const Page drawn = Drawn(700, 594, 1);
  Page got;
  ASSERT_TRUE(Sheet(dev, drawn, 50, &got));
  for (uint32_t y = 0; y < 594; ++y) ASSERT_EQ(std::memcmp(got.At(0, y), const_cast<Page&>(drawn).At(0, y), 60 * 3), 0) << y;
}

struct RefusedCase {
  const char* what;
  uint16_t kind, size, step;
  int fixed;
};

// Settings out of the tables release the object: no pattern, nothing left allocated.
TEST(PatternPrint, ConfigurationRefusesSettingsOutOfRange) {
  static constexpr RefusedCase kCases[] = {
      {"kind 3", 3, 0, 0, 0},      {"size 3", 0, 3, 0, 0},       {"step 3", 1, 0, 3, 0},
      {"step 65535", 1, 0, 0xFFFF, 0}, {"fixed curve 4", 2, 0, 0, 4}, {"fixed curve -1", 2, 0, 0, -1},
  };
  for (const RefusedCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Device dev(0, 700, 594);
    dev.Pattern(c.kind, c.size, c.step, {0, 0, 0, 0, 0, c.fixed, 0, 0});
    ASSERT_TRUE(PatternPrintCreate(dev.pdev));
    EXPECT_FALSE(PatternPrintConfigure(dev.pdev, FALSE));
    EXPECT_EQ(dev.pdev->pd_PatternPrint, nullptr);
    EXPECT_FALSE(PatternPrintRenderBand(nullptr, dev.pdev));
  }
}

// Record 15 (kind 0, size 2, step 1, printable frame): buffers of rows = R(H x 80/297) + 1 and
// rows of R(W x 100/350) + 1 pixels, turned in landscape; a second document with the same
// layout and page keeps the buffers and the curves.
TEST(PatternPrint, BuffersFollowTheLayoutAndSurviveAnUnchangedDocument) {
  Device dev(0, 4960, 7015);
  dev.Pattern(0, 2, 1);
  ASSERT_TRUE(PatternPrintCreate(dev.pdev));
  ASSERT_TRUE(PatternPrintConfigure(dev.pdev, FALSE));
  PatternPrintObject* o = dev.Object();
  EXPECT_EQ(o->ppo_Layout, PatternLayoutGet(15));
  EXPECT_EQ(o->ppo_Rows, uint32_t(R(7015 * (80 / 297.0))) + 1);
  EXPECT_EQ(o->ppo_RowLength, uint32_t(R(4960 * (100 / 350.0))) + 1);
  EXPECT_EQ(o->ppo_MaskStride, o->ppo_RowLength / 8 + 1);
  EXPECT_EQ(o->ppo_SourceSize, (o->ppo_Rows + 1) * o->ppo_RowLength * 3);
  const uint8_t* source = o->ppo_Source;
  const uint32_t curves = o->ppo_Curves->pcls_Lists[kCurveContrast].pcl_Count;
  ASSERT_TRUE(PatternPrintConfigure(dev.pdev, FALSE));
  EXPECT_EQ(o->ppo_Source, source);
  EXPECT_EQ(o->ppo_Curves->pcls_Lists[kCurveContrast].pcl_Count, curves);

  Device turned(1, 7015, 4960);
  turned.Pattern(0, 2, 1);
  ASSERT_TRUE(PatternPrintCreate(turned.pdev));
  ASSERT_TRUE(PatternPrintConfigure(turned.pdev, FALSE));
  EXPECT_EQ(turned.Object()->ppo_Rows, o->ppo_RowLength);
  EXPECT_EQ(turned.Object()->ppo_RowLength, o->ppo_Rows);
}

// A failure at each allocation of creation, configuration and the bands (curves are made as
// cells first need them): the object goes, the field is cleared, the next page prints as
// drawn, nothing leaks (ASan). Past the last allocation the sheet is the model's.
TEST(PatternPrint, AllocationFailuresDropThePatternCleanly) {
  const Page drawn = Drawn(350, 297, 4);
  bool completed = false;
  for (ULONGLONG n = 0; !completed && n < 400; ++n) {
    SCOPED_TRACE(n);
    Device dev(0, 350, 297);
    dev.Pattern(1, 1, 2, {3, 0, -2, 7, 9});
    PlatformFailGlobalAllocAfter(n);
    Page got;
    const bool ok = PatternPrintCreate(dev.pdev) && PatternPrintConfigure(dev.pdev, FALSE) && Sheet(dev, drawn, 40, &got);
    PlatformFailGlobalAllocAfter(~0ull);
    if (!ok) {
      EXPECT_EQ(dev.pdev->pd_PatternPrint, nullptr);
      ASSERT_TRUE(Sheet(dev, drawn, 40, &got));
      EXPECT_EQ(Differences(got, drawn), 0u);
      continue;
    }
    completed = true;
    ASSERT_NE(dev.Object(), nullptr);
  }
  EXPECT_TRUE(completed);
}

}  // namespace
