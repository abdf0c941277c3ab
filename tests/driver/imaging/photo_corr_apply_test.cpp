// The apply pass on plain lines: result sequences of the ring modes and of the resampling,
// working sizes, the direct rows, the chroma-smoothing filters' hand-worked cases and their
// vector interior against the scalar loop.
#include "driver/imaging/photo_corr_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "driver/imaging/photo_corr_filters.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "tests/driver/imaging/photo_context.h"

namespace {

struct Image {
  int w, h, bpp;
  std::vector<uint8_t> px;
  Image(int ww, int hh, int b) : w(ww), h(hh), bpp(b), px(static_cast<size_t>(ww) * hh * b) {}
  uint8_t* Line(int y) { return px.data() + static_cast<size_t>(y) * w * bpp; }
  void Fill(const std::vector<uint8_t>& pixel) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = pixel[i % bpp];
  }
};

struct PassRun {
  std::vector<uint16_t> results;
  int written = 0;  // destination lines advanced
  bool begun = false;
};

// Drives one pass over src into dst (which may be src) as the glue does.
PassRun Drive(PhotoCorrContext* c, Image& src, Image& dst, uint16_t scaled, int16_t dpi, uint16_t mask,
          uint16_t level = 0, int16_t hue = 0) {
  PassRun r;
  r.begun = PhotoCorrBeginApply(c, static_cast<uint16_t>(src.w), static_cast<uint16_t>(src.h), scaled, 0, dpi,
                                mask) == 0;
  if (!r.begun) return r;
  int sy = 0, dy = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    const uint16_t res = PhotoCorrProcessLine(c, src.Line(std::min(sy, src.h - 1)), dst.Line(std::min(dy, dst.h - 1)),
                                              static_cast<uint16_t>(src.w), static_cast<int16_t>(src.bpp),
                                              kPhotoPixelBGR, hue, level);
    r.results.push_back(res);
    if (res == kPhotoStepError) break;
    if (res & kPhotoStepSource) ++sy;
    if (res & kPhotoStepDest) ++dy;
    if (res & kPhotoStepDone) break;
  }
  r.written = dy;
  EXPECT_EQ(PhotoCorrEndApply(c), 0);
  return r;
}

using Seq = std::vector<uint16_t>;

TEST(PhotoCorrApply, RingResultSequences) {
  struct Case {
    int h;
    uint16_t mode;
    Seq want;
  };
  const Case kCases[] = {
      {1, kPhotoOptSharpen, {6}},
      {2, kPhotoOptSharpen, {1, 2, 6}},
      {3, kPhotoOptSharpen, {1, 1, 2, 2, 6}},
      {4, kPhotoOptSharpen, {1, 1, 3, 2, 2, 6}},
      {5, kPhotoOptSharpen, {1, 1, 3, 3, 2, 2, 6}},
      {7, kPhotoOptSharpen, {1, 1, 3, 3, 3, 3, 2, 2, 6}},
      {1, kPhotoOptChromaSmooth, {6}},
      {2, kPhotoOptChromaSmooth, {1, 2, 6}},
      {3, kPhotoOptChromaSmooth, {1, 1, 2, 2, 6}},
      {4, kPhotoOptChromaSmooth, {1, 1, 3, 2, 2, 6}},
      {5, kPhotoOptChromaSmooth, {1, 1, 3, 3, 3, 2, 6}},
      {7, kPhotoOptChromaSmooth, {1, 1, 3, 3, 3, 3, 3, 2, 6}},
  };
  for (const Case& k : kCases) {
    for (uint16_t level : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{65535}}) {
      Context c = Make();
      Image src(6, k.h, 4), dst(6, k.h, 4);
      src.Fill({120, 110, 100, 0x5A});
      dst.Fill({0, 0, 0, 0xA5});
      const PassRun r = Drive(c.get(), src, dst, 0, 600, k.mode, level);
      EXPECT_EQ(r.results, k.want) << "H " << k.h << " mode " << k.mode << " level " << level;
      EXPECT_EQ(r.written, k.h);
      // A flat colour passes either ring mode unchanged but for split and join's rounding;
      // the fourth byte of each pixel is never written.
      for (size_t i = 0; i < dst.px.size(); i += 4) {
        ASSERT_EQ(dst.px[i], 120) << k.h << " " << k.mode;
        ASSERT_EQ(dst.px[i + 1], 109);
        ASSERT_EQ(dst.px[i + 2], 100);
        ASSERT_EQ(dst.px[i + 3], 0xA5);
      }
    }
  }
}

TEST(PhotoCorrApply, ResamplingSequencesAndWorkingSizes) {
  struct Case {
    int w, h;
    uint16_t scaled;
    int16_t dpi;
    uint16_t mode;
    int ww, wh;
    Seq want;  // empty: not checked
  };
  const Case kCases[] = {
      // 600 dpi x 4 / 16 = 150: twice the size.
      {4, 3, 16, 600, kPhotoOptSharpen, 8, 6, {16, 1, 16, 3, 16, 2, 16, 6}},
      {8, 8, 8, 1200, kPhotoOptSharpen, 2, 2, {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 6}},
      {6, 9, 6, 900, kPhotoOptSharpen, 2, 3, {}},
      {5, 2, 5, 2000, kPhotoOptSharpen, 5, 2, {1, 2, 6}},
      {8, 8, 8, 1200, kPhotoOptSharpen | kPhotoOptFirstStage, 8, 8, {}},
      {8, 8, 0, 1200, kPhotoOptSharpen, 8, 8, {}},
      {8, 8, 8, 500, kPhotoOptSharpen, 8, 8, {}},
      {3, 2, 3, 100, kPhotoOptSharpen, 9, 6, {}},  // m = (100 + 600) / 200 = 3
      {8, 8, 8, 1200, kPhotoOptChromaSmooth, 8, 8, {}},
  };
  for (const Case& k : kCases) {
    Context c = Make();
    // Bit 15 needs an analysed context for its conversions; the sizes do not.
    ASSERT_EQ(PhotoCorrBeginApply(c.get(), static_cast<uint16_t>(k.w), static_cast<uint16_t>(k.h), k.scaled, 0,
                                  k.dpi, k.mode),
              0);
    EXPECT_EQ(c->apply.workWidth, k.ww) << k.w << "x" << k.h << " at " << k.dpi;
    EXPECT_EQ(c->apply.workHeight, k.wh) << k.w << "x" << k.h << " at " << k.dpi;
    PhotoCorrEndApply(c.get());
    if (k.want.empty()) continue;
    Image src(k.w, k.h, 3), dst(k.w, k.h, 3);
    for (int y = 0; y < k.h; ++y) std::memset(src.Line(y), 40 + 20 * y, static_cast<size_t>(k.w) * 3);
    const PassRun r = Drive(c.get(), src, dst, k.scaled, k.dpi, k.mode);
    EXPECT_EQ(r.results, k.want) << k.w << "x" << k.h << " at " << k.dpi;
    EXPECT_EQ(r.written, k.h);
  }
  // 1200 dpi, 8 x 8: every written line is repeated to fill four destination lines.
  Context c = Make();
  Image src(8, 8, 3), dst(8, 8, 3);
  for (int y = 0; y < 8; ++y) std::memset(src.Line(y), 40 + 20 * y, 24);
  Drive(c.get(), src, dst, 8, 1200, kPhotoOptSharpen);
  for (int y = 1; y < 4; ++y) EXPECT_EQ(0, std::memcmp(dst.Line(0), dst.Line(y), 24));
  for (int y = 5; y < 8; ++y) EXPECT_EQ(0, std::memcmp(dst.Line(4), dst.Line(y), 24));
  // 150 dpi, 4 x 3: a flat source comes back flat at its own size.
  Context d = Make();
  Image s2(4, 3, 3), d2(4, 3, 3);
  s2.Fill({120, 110, 100});
  Drive(d.get(), s2, d2, 16, 600, kPhotoOptSharpen);
  for (size_t i = 0; i < d2.px.size(); i += 3) EXPECT_EQ(d2.px[i + 1], 109);
}

TEST(PhotoCorrApply, DirectRowsAndRefusals) {
  // 0x0002 alone: set-up succeeds, every step fails.
  Context c = Make();
  Image img(4, 3, 4);
  img.Fill({10, 20, 30, 40});
  const std::vector<uint8_t> before = img.px;
  PassRun r = Drive(c.get(), img, img, 0, 600, kPhotoOptPlain);
  EXPECT_TRUE(r.begun);
  EXPECT_EQ(r.results, Seq{kPhotoStepError});
  // Bit 15 alone with curve kind 5000, in place: lines untouched, 3, 3, 6.
  c->state |= kPhotoCorrAnalysed;
  c->curveKind = kPhotoCurveNone;
  r = Drive(c.get(), img, img, 0, 600, kPhotoOptFirstStage);
  EXPECT_EQ(r.results, (Seq{3, 3, 6}));
  EXPECT_EQ(img.px, before);
  // A curve the analysis never built is dropped: bit 13 alone leaves no option, and with
  // bit 15 the line is copied instead of turned black.
  EXPECT_EQ(PhotoCorrBeginApply(c.get(), 4, 3, 0, 0, 600, kPhotoOptSecondStage), kPhotoCorrBadContext);
  Image out(4, 3, 4);
  r = Drive(c.get(), img, out, 0, 600, kPhotoOptFirstStage | kPhotoOptSecondStage);
  EXPECT_EQ(out.px, before);
  // A built curve with options set and analysed is applied to every byte.
  Context b = Make();
  ASSERT_EQ(PhotoCorrSetOptions(b.get(), 0xFFFF, nullptr, 0), 0);
  b->state |= kPhotoCorrAnalysed;
  for (int i = 0; i < 256; ++i) b->secondCurve[i] = static_cast<uint8_t>(i / 2 + 1);
  r = Drive(b.get(), img, out, 0, 600, kPhotoOptSecondStage);
  EXPECT_EQ(r.results, (Seq{3, 3, 6}));
  EXPECT_EQ(out.px[0], 6);
  EXPECT_EQ(out.px[3], 21);
  // Bad set-ups.
  EXPECT_EQ(PhotoCorrBeginApply(nullptr, 4, 3, 0, 0, 600, 1), kPhotoCorrBadContext);
  EXPECT_EQ(PhotoCorrBeginApply(c.get(), 0, 3, 0, 0, 600, 1), kPhotoCorrBadContext);
  EXPECT_EQ(PhotoCorrBeginApply(c.get(), 4, 3, 0, 0, 600, 0), kPhotoCorrBadContext);
  EXPECT_EQ(PhotoCorrEndApply(nullptr), kPhotoCorrBadContext);
  // A step with another width than the set-up's, or 5 bytes a pixel in a ring mode, fails.
  ASSERT_EQ(PhotoCorrBeginApply(c.get(), 4, 3, 0, 0, 600, kPhotoOptSharpen), 0);
  EXPECT_EQ(PhotoCorrProcessLine(c.get(), img.Line(0), out.Line(0), 5, 4, 0, 0, 0), kPhotoStepError);
  EXPECT_EQ(PhotoCorrProcessLine(c.get(), img.Line(0), out.Line(0), 4, 5, 0, 0, 0), kPhotoStepError);
  PhotoCorrEndApply(c.get());
  // The first-stage conversion of an unanalysed context fails its step.
  Context u = Make();
  r = Drive(u.get(), img, out, 0, 600, kPhotoOptSharpen | kPhotoOptFirstStage);
  EXPECT_EQ(r.results, Seq{kPhotoStepError});
}

TEST(PhotoCorrApply, TintKeepsLuminance) {
  Context c = Make();
  Image img(5, 2, 3), out(5, 2, 3);
  img.Fill({100, 110, 120});
  const PassRun r = Drive(c.get(), img, out, 0, 600, kPhotoOptTint, 0, -1);
  EXPECT_EQ(r.results, (Seq{3, 6}));
  for (uint8_t v : out.px) EXPECT_EQ(v, 111);  // grey of the source's luminance
}

// ---- chroma smoothing ----------------------------------------------------------------

struct Lines {
  int w;
  std::vector<std::vector<int16_t>> l;
  std::vector<int16_t> out;
  Lines(int n, int ww) : w(ww), l(n, std::vector<int16_t>(3 * ww)), out(3 * ww, 777) {}
  int16_t Smooth(int16_t base = 255) {
    const auto n = static_cast<uint16_t>(w);
    auto L = [&](int i) { return l[i].data(); };
    switch (l.size()) {
      case 1: return PhotoCorrSmoothChroma1(n, base, out.data(), L(0));
      case 2: return PhotoCorrSmoothChroma2(n, base, out.data(), L(0), L(1));
      case 3: return PhotoCorrSmoothChroma3(n, base, out.data(), L(0), L(1), L(2));
      case 4: return PhotoCorrSmoothChroma4(n, base, out.data(), L(0), L(1), L(2), L(3));
      default: return PhotoCorrSmoothChroma5(n, base, out.data(), L(0), L(1), L(2), L(3), L(4));
    }
  }
};

TEST(PhotoCorrSmooth, ThresholdsAndFlatWindows) {
  EXPECT_EQ(PhotoCorrSmoothThreshold(255), 218);
  EXPECT_EQ(PhotoCorrSmoothThreshold(150), 145);
  EXPECT_EQ(PhotoCorrSmoothThreshold(120), 218);
  std::mt19937 rng(3);
  for (int n = 1; n <= 5; ++n) {
    for (int w = 1; w <= 12; ++w) {
      Lines s(n, w);
      for (auto& line : s.l) {
        for (int i = 0; i < w; ++i) {
          line[i] = 100;
          line[w + i] = -37;
          line[2 * w + i] = 52;
        }
      }
      ASSERT_EQ(s.Smooth(), 0);
      for (int i = 0; i < w; ++i) {
        EXPECT_EQ(s.out[i], 100);
        EXPECT_EQ(s.out[w + i], -37) << n << " lines, width " << w << " px " << i;
        EXPECT_EQ(s.out[2 * w + i], 52);
      }
      // Random windows: Y is always the centre's, and above the threshold the colour too.
      Lines r(n, w);
      for (auto& line : r.l) {
        for (auto& v : line) v = static_cast<int16_t>(rng() % 300) - 20;
      }
      r.Smooth(150);
      for (int i = 0; i < w; ++i) {
        EXPECT_EQ(r.out[i], r.l[0][i]);
        if (r.l[0][i] > 145) {
          EXPECT_EQ(r.out[w + i], r.l[0][w + i]);
          EXPECT_EQ(r.out[2 * w + i], r.l[0][2 * w + i]);
        }
      }
    }
  }
  EXPECT_EQ(PhotoCorrSmoothChroma1(0, 255, nullptr, nullptr), kPhotoCorrBadContext);
}

TEST(PhotoCorrSmooth, OneLineImpulseStepAndRounding) {
  const int w = 12;
  Lines s(1, w);
  for (int i = 0; i < w; ++i) s.l[0][i] = 100;
  s.l[0][w + 5] = 64;
  s.l[0][2 * w + 5] = -1;
  s.Smooth();
  const int16_t want[5] = {12, 12, 16, 12, 12};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(s.out[w + 3 + k], want[k]);
  EXPECT_EQ(s.out[2 * w + 3], -1);  // -12/64 rounds down
  EXPECT_EQ(s.out[2 * w + 1], 0);

  // A colour step 0 -> 120 after pixel 5 is kept exactly.
  Lines e(1, w);
  for (int i = 0; i < w; ++i) {
    e.l[0][i] = 100;
    e.l[0][w + i] = e.l[0][2 * w + i] = i <= 5 ? 0 : 120;
  }
  e.Smooth();
  for (int i = 0; i < w; ++i) {
    EXPECT_EQ(e.out[w + i], i <= 5 ? 0 : 120) << i;
    EXPECT_EQ(e.out[2 * w + i], i <= 5 ? 0 : 120) << i;
  }
}

TEST(PhotoCorrSmooth, EdgePairsAndNarrowLines) {
  // Three lines of width 3: the inner pixel weighs C [6, 6, 6], adjacent [6, 16, 6], far
  // [6, 6, 6]; a 64 in the adjacent line's middle gives 16.
  Lines s(3, 3);
  for (auto& line : s.l) std::fill(line.begin(), line.begin() + 3, 50);
  s.l[1][3 + 1] = 64;
  s.Smooth();
  EXPECT_EQ(s.out[3 + 1], 16);
  EXPECT_EQ(s.out[3 + 0], 12);  // pixel 0: adjacent [12, 12]
  // Four lines of width 8: pixel 0 weighs C [20, 4], second [12, 12]: a 64 at C[0] gives 20,
  // and the right edge mirrors it.
  Lines f(4, 8);
  for (auto& line : f.l) std::fill(line.begin(), line.begin() + 8, 50);
  f.l[0][8 + 0] = 64;
  f.l[0][8 + 7] = 64;
  f.Smooth();
  EXPECT_EQ(f.out[8 + 0], 20);
  EXPECT_EQ(f.out[8 + 7], 20);
  EXPECT_EQ(f.out[8 + 1], 4);  // pixel 1: C [4, 8, 4]
  // A vertical luminance step at the edge copies both edge pixels.
  Lines v(2, 8);
  for (auto& line : v.l) std::fill(line.begin(), line.begin() + 8, 50);
  v.l[1][0] = 90;  // V(0) = 2 x 40 = 80 > 75
  v.l[1][8 + 1] = 64;
  v.Smooth();
  EXPECT_EQ(v.out[8 + 0], 0);
  EXPECT_EQ(v.out[8 + 1], 0);
}

}  // namespace

// ---- the vector interior against the scalar loop --------------------------------------

// Lines of a window that smooth in places and fail the tests in others: a luminance level
// with small noise and spikes, colour with small noise and steps, now and then any int16.
void FillWindow(Lines& s, std::mt19937& rng, int level) {
  const int w = s.w;
  std::vector<int16_t> r(w), b(w);
  int cr = static_cast<int>(rng() % 200) - 100, cb = static_cast<int>(rng() % 200) - 100;
  for (int i = 0; i < w; ++i) {
    if (rng() % 30 == 0) cr += static_cast<int>(rng() % 201) - 100;  // a colour step
    if (rng() % 30 == 0) cb += static_cast<int>(rng() % 201) - 100;
    r[i] = static_cast<int16_t>(cr);
    b[i] = static_cast<int16_t>(cb);
  }
  auto any = [&] { return static_cast<int16_t>(rng()); };
  for (auto& line : s.l) {
    for (int i = 0; i < w; ++i) {
      int y = level + static_cast<int>(rng() % 9) - 4;
      if (rng() % 25 == 0) y += static_cast<int>(rng() % 121) - 60;  // a luminance spike
      line[i] = rng() % 97 == 0 ? any() : static_cast<int16_t>(y);
      line[w + i] = rng() % 89 == 0 ? any() : static_cast<int16_t>(r[i] + static_cast<int>(rng() % 9) - 4);
      line[2 * w + i] = rng() % 83 == 0 ? any() : static_cast<int16_t>(b[i] + static_cast<int>(rng() % 9) - 4);
    }
  }
}

// Every window height, widths 1..257, thresholds of every kind, photo-like and extreme
// planes: the AVX2 interior gives the scalar filter's every value, and the planes chosen
// both smooth and protect.
TEST(PhotoCorrSmooth, VectorInteriorGivesTheScalarPlanes) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  if ((all & GSI_FEATURE_AVX2) == 0) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(32);
  const int16_t bases[] = {255, 120, 121, 150, 254, -7};
  long smoothed = 0, kept = 0;
  for (int n = 1; n <= 5; ++n) {
    for (int w = 1; w <= 257; ++w) {
      for (int16_t base : bases) {
        Lines s(n, w);
        FillWindow(s, rng, 100 + static_cast<int>(rng() % 160));
        if (w % 7 == 0) {  // flat extremes: the largest sums and differences
          const int16_t y = w % 2 ? -32768 : 0, c = w % 3 ? 32767 : -32768;
          for (auto& line : s.l) {
            std::fill(line.begin(), line.begin() + w, y);
            std::fill(line.begin() + w, line.end(), c);
            // A step -32767, -32768 | 32767, 32766: differences of 1 and 65,535 at the two
            // pixels beside it, whose 16-bit sums would wrap to 0.
            for (int i = 0; i < w; ++i) line[w + i] = i < w / 2 ? -32767 : 32766;
            line[w + w / 2 - 1] = -32768;
            line[w + w / 2] = 32767;
          }
        }
        const uint32_t saved = GSI_feature_mask_pin(all & ~GSI_FEATURE_AVX2);
        ASSERT_EQ(s.Smooth(base), 0);
        const std::vector<int16_t> scalar = s.out;
        GSI_feature_mask_pin(all);
        std::fill(s.out.begin(), s.out.end(), 777);
        ASSERT_EQ(s.Smooth(base), 0);
        GSI_feature_mask_pin(saved);
        ASSERT_EQ(s.out, scalar) << n << " lines, width " << w << ", base " << base;
        for (int i = w; i < 3 * w; ++i) (scalar[i] == s.l[0][i] ? kept : smoothed) += 1;
      }
    }
  }
  EXPECT_GT(smoothed, kept / 4);
  EXPECT_GT(kept, smoothed / 4);
}

// Whole chroma-smoothing passes over 8-bit images, in place and into a copy, 3- and 4-byte
// pixels, every ring height up to 7, the table pass with it or not: the same bytes with
// AVX2 pinned off and on.
TEST(PhotoCorrSmooth, VectorPassGivesTheScalarBytes) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  if ((all & GSI_FEATURE_AVX2) == 0) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(33);
  std::vector<uint8_t> lut(kPhotoLutBytes);
  for (size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<uint8_t>(i * 7 % 253);
  for (int w : {1, 4, 5, 19, 20, 21, 36, 100, 257}) {
    for (int h = 1; h <= 7; ++h) {
      for (int bpp : {3, 4}) {
        Image img(w, h, bpp);
        int g = static_cast<int>(rng() % 200);
        for (size_t i = 0; i < img.px.size(); ++i) {
          if (rng() % 20 == 0) g = static_cast<int>(rng() % 200);
          img.px[i] = static_cast<uint8_t>(g + static_cast<int>(i % bpp) * 20 + static_cast<int>(rng() % 6));
        }
        for (uint16_t mask : {kPhotoOptChromaSmooth, static_cast<uint16_t>(kPhotoOptChromaSmooth | kPhotoOptFirstStage)}) {
          for (bool in_place : {false, true}) {
            std::vector<uint8_t> got[2];
            for (int vector = 0; vector < 2; ++vector) {
              Context c = Make();
              ASSERT_TRUE(AllocImageBufferDesc(&c->lut, kPhotoLutBytes));
              std::copy(lut.begin(), lut.end(), static_cast<uint8_t*>(GetImageBufferData(&c->lut)));
              c->state |= kPhotoCorrAnalysed;
              c->curveKind = kPhotoCurveAxis;
              c->curveTopIndex = static_cast<uint16_t>(w % 2 ? 255 : 150);
              Image src = img, out(w, h, bpp);
              const uint32_t saved = GSI_feature_mask_pin(vector ? all : all & ~GSI_FEATURE_AVX2);
              const PassRun r = Drive(c.get(), src, in_place ? src : out, 0, 600, mask);
              GSI_feature_mask_pin(saved);
              EXPECT_EQ(r.written, h);
              got[vector] = in_place ? src.px : out.px;
            }
            EXPECT_EQ(got[0], got[1]) << "width " << w << " height " << h << " bpp " << bpp << " mask " << mask
                                      << " in place " << in_place;
          }
        }
      }
    }
  }
}
