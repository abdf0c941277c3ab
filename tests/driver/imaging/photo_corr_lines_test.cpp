// Line conversions of the apply pass against hand-worked values and a plain model.
#include "driver/imaging/photo_corr_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/driver/imaging/photo_context.h"

namespace {

struct Work {
  std::vector<int16_t> v;
  uint16_t n;
  explicit Work(uint16_t width) : v(3u * width), n(width) {}
  int16_t* data() { return v.data(); }
  int16_t y(int i) const { return v[i]; }
  int16_t r(int i) const { return v[n + i]; }
  int16_t b(int i) const { return v[2 * n + i]; }
  void Set(int i, int16_t yy, int16_t rr, int16_t bb) {
    v[i] = yy;
    v[n + i] = rr;
    v[2 * n + i] = bb;
  }
};

uint8_t* LutOf(PhotoCorrContext* c) { return static_cast<uint8_t*>(GetImageBufferData(&c->lut)); }

Context TableContext() {
  Context c = Make();
  EXPECT_TRUE(AllocImageBufferDesc(&c->lut, kPhotoLutBytes));
  return c;
}

int GridValue(int n) { return n == 16 ? 255 : 16 * n; }

TEST(PhotoCorrLines, SplitAndJoinHandWorked) {
  // B, G, R = 120, 110, 100 in format 0.
  const uint8_t px[3] = {120, 110, 100};
  Work w(1);
  EXPECT_EQ(PhotoCorrSplitLine(px, w.data(), 1, 3, kPhotoPixelBGR), 0);
  // Y = (5*100 + 9*110 + 2*120) >> 4 = 1730 >> 4 = 108.
  EXPECT_EQ(w.y(0), 108);
  EXPECT_EQ(w.r(0), -8);
  EXPECT_EQ(w.b(0), 12);

  struct Case {
    int16_t y, r, b;
    uint8_t R, G, B;
  };
  const Case kCases[] = {
      {108, -8, 12, 100, 109, 120},  // green loses one to the truncating division
      {200, 20, -40, 220, 198, 160},
      {300, -10, 0, 255, 255, 255},
      {-50, -10, -10, 0, 0, 0},
      // A tone curve at its 32,767 clamp plus a positive colour difference stays white.
      {32767, 5, 5, 255, 255, 255},
      {-32768, -5, -5, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    Work j(1);
    j.Set(0, c.y, c.r, c.b);
    uint8_t out[4] = {1, 2, 3, 0xEE};
    EXPECT_EQ(PhotoCorrJoinLine(j.data(), out, 1, 4, kPhotoPixelBGR), 0);
    EXPECT_EQ(out[2], c.R) << c.y << "," << c.r << "," << c.b;
    EXPECT_EQ(out[1], c.G) << c.y << "," << c.r << "," << c.b;
    EXPECT_EQ(out[0], c.B) << c.y << "," << c.r << "," << c.b;
    EXPECT_EQ(out[3], 0xEE);  // bytes past the colour are never written
    uint8_t rgb[3];
    PhotoCorrJoinLine(j.data(), rgb, 1, 3, kPhotoPixelRGB);
    EXPECT_EQ(rgb[0], c.R);
    EXPECT_EQ(rgb[2], c.B);
  }
}

TEST(PhotoCorrLines, ResamplingPicksAndRepeats) {
  uint8_t src[8 * 3];
  for (int i = 0; i < 8; ++i) src[3 * i] = src[3 * i + 1] = src[3 * i + 2] = static_cast<uint8_t>(10 * i + 5);
  Work w(2);
  PhotoCorrSplitLineResampled(src, w.data(), 8, 2, 3, kPhotoPixelRGB);
  EXPECT_EQ(w.y(0), 35);  // pixel 3
  EXPECT_EQ(w.y(1), 75);  // pixel 7
  uint8_t dst[8 * 3] = {};
  PhotoCorrJoinLineResampled(w.data(), dst, 2, 8, 3, kPhotoPixelRGB);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[3 * i], i < 4 ? 35 : 75) << i;

  // Every pair of widths: the split writes exactly W pixels, each from source pixel
  // floor-mapped as a plain model says, and the join fills every destination pixel.
  for (uint16_t sw = 1; sw <= 12; ++sw) {
    for (uint16_t ww = 1; ww <= 12; ++ww) {
      std::vector<uint8_t> s(3u * sw);
      for (int i = 0; i < sw; ++i) s[3 * i] = s[3 * i + 1] = s[3 * i + 2] = static_cast<uint8_t>(i);
      Work o(ww);
      std::fill(o.v.begin(), o.v.end(), -99);
      PhotoCorrSplitLineResampled(s.data(), o.data(), sw, ww, 3, kPhotoPixelRGB);
      for (int k = 0; k < ww; ++k) {
        int from = 0;  // the first source pixel i with (i + 1) * W / w > k
        while ((from + 1) * ww / sw <= k) ++from;
        EXPECT_EQ(o.y(k), from) << sw << "->" << ww << " at " << k;
      }
      std::vector<uint8_t> d(3u * sw, 0xAA);
      PhotoCorrJoinLineResampled(o.data(), d.data(), ww, sw, 3, kPhotoPixelRGB);
      for (int k = 0; k < sw; ++k) {
        int from = 0;
        while ((from + 1) * sw / ww <= k) ++from;
        EXPECT_EQ(d[3 * k], o.y(from)) << ww << "->" << sw << " at " << k;
      }
    }
  }
}

TEST(PhotoCorrLines, FiveBitAndFractions) {
  EXPECT_EQ(PhotoCorrReduce5(4), 1);
  EXPECT_EQ(PhotoCorrReduce5(28), 3);
  EXPECT_EQ(PhotoCorrExpand5(3), 24);
  EXPECT_EQ(PhotoCorrExpand5(31), 255);
  EXPECT_EQ(PhotoCorrReduce5(251), 31);
  for (int q = 0; q < 32; ++q) EXPECT_EQ(PhotoCorrReduce5(PhotoCorrExpand5(static_cast<uint8_t>(q))), q);
  for (int v = 0; v < 256; ++v) {  // nearest, ties up
    const int q = PhotoCorrReduce5(static_cast<uint8_t>(v));
    const int d = std::abs(PhotoCorrExpand5(static_cast<uint8_t>(q)) - v);
    if (q > 0) {
      EXPECT_LE(d, std::abs(PhotoCorrExpand5(static_cast<uint8_t>(q - 1)) - v)) << v;
    }
    if (q < 31) {
      EXPECT_LT(d, std::abs(PhotoCorrExpand5(static_cast<uint8_t>(q + 1)) - v)) << v;
    }
  }
  const int kFr[][2] = {{240, 0}, {241, 68}, {247, 478}, {255, 1024}, {17, 64}, {239, 960}};
  for (const auto& f : kFr) EXPECT_EQ(PhotoCorrCellFraction(f[0]), f[1]) << f[0];

  const int16_t* s = PhotoCorrSineTable();
  for (int d = 0; d < 360; ++d) {
    const long double x = 1024.0L * std::sin(static_cast<long double>(d) * 3.14159265358979323846264338L / 180);
    int want = static_cast<int>(std::nearbyint(x));
    if (std::fabs(x - want) > 1e-9L) want = static_cast<int>(x);
    if (d == 150) want = 511;
    if (d == 330) want = -511;
    EXPECT_EQ(s[d], want) << d;
  }
  EXPECT_EQ(s[30], 512);
  EXPECT_EQ(s[210], -512);
}

TEST(PhotoCorrLines, TableReturnsGridEntriesAndRemembersOnePixel) {
  Context c = TableContext();
  uint8_t* lut = LutOf(c.get());
  std::mt19937 rng(7);
  for (size_t i = 0; i < kPhotoLutBytes; ++i) lut[i] = static_cast<uint8_t>(rng());
  std::vector<uint8_t> src, dst;
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; j < 17; ++j) {
      for (int k = 0; k < 17; ++k) {
        src.push_back(static_cast<uint8_t>(GridValue(i)));
        src.push_back(static_cast<uint8_t>(GridValue(j)));
        src.push_back(static_cast<uint8_t>(GridValue(k)));
      }
    }
  }
  dst.resize(src.size());
  ASSERT_EQ(PhotoCorrApplyTable(c.get(), src.data(), dst.data(), nullptr, kPhotoTableFromPixels, 17 * 17 * 17, 3,
                                kPhotoPixelRGB),
            0);
  EXPECT_EQ(0, std::memcmp(dst.data(), lut, kPhotoLutBytes));

  // A new context looks its first pixel up, also black (the table maps black to 10 here).
  Context n = TableContext();
  uint8_t* nl = LutOf(n.get());
  std::memset(nl, 10, kPhotoLutBytes);
  const uint8_t black[6] = {0, 0, 0, 0, 0, 0};
  uint8_t out[6] = {};
  PhotoCorrApplyTable(n.get(), black, out, nullptr, kPhotoTableFromPixels, 2, 3, kPhotoPixelRGB);
  for (uint8_t v : out) EXPECT_EQ(v, 10);
  // The memory carries over from line to line: with the table changed behind it, the same
  // pixel still gives the remembered answer, a new one the new table.
  std::memset(nl, 20, kPhotoLutBytes);
  const uint8_t two[6] = {0, 0, 0, 1, 1, 1};
  PhotoCorrApplyTable(n.get(), two, out, nullptr, kPhotoTableFromPixels, 2, 3, kPhotoPixelRGB);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[3], 20);

  // Missing inputs: -2, the memory stored back unchanged.
  uint8_t before[7];
  std::memcpy(before, n->apply.lastIn, 4);
  std::memcpy(before + 4, n->apply.lastOut, 3);
  EXPECT_EQ(PhotoCorrApplyTable(n.get(), nullptr, out, nullptr, kPhotoTableFromPixels, 2, 3, 3), -2);
  EXPECT_EQ(PhotoCorrApplyTable(n.get(), two, out, nullptr, kPhotoTableFromWork, 2, 3, 3), -2);
  EXPECT_EQ(0, std::memcmp(before, n->apply.lastIn, 4));
  Context bare = Make();
  EXPECT_EQ(PhotoCorrApplyTable(bare.get(), two, out, nullptr, kPhotoTableFromPixels, 2, 3, 3), -2);
}

// Tetrahedral interpolation is exact on affine maps: a table sampled from one reproduces the
// rounded map within +-1 for every colour.
TEST(PhotoCorrLines, TableIsExactOnAffineMapsForEveryColour) {
  struct Map {
    double off[3];
    double m[3][3];
  };
  const Map kMaps[] = {
      {{12.3, 4.0, 30.7}, {{0.55, 0.2, 0.05}, {0.1, 0.7, 0.12}, {0.3, -0.1, 0.5}}},
      {{255.0, 0.0, 0.0}, {{-0.4, -0.3, -0.3}, {0.25, 0.25, 0.5}, {0.0, 0.0, 1.0}}},
  };
  for (const Map& mp : kMaps) {
    Context c = TableContext();
    uint8_t* lut = LutOf(c.get());
    auto f = [&](int ch, int r, int g, int b) {
      return mp.off[ch] + mp.m[ch][0] * r + mp.m[ch][1] * g + mp.m[ch][2] * b;
    };
    for (int i = 0; i < 17; ++i)
      for (int j = 0; j < 17; ++j)
        for (int k = 0; k < 17; ++k)
          for (int ch = 0; ch < 3; ++ch) {
            const double v = f(ch, GridValue(i), GridValue(j), GridValue(k));
            ASSERT_GE(v, 0.0);
            ASSERT_LE(v, 255.0);
            lut[3 * ((i * 17 + j) * 17 + k) + ch] = static_cast<uint8_t>(std::lround(v));
          }
    std::vector<uint8_t> line(3 * 256), out(3 * 256);
    int worst = 0;
    for (int r = 0; r < 256; ++r) {
      for (int g = 0; g < 256; ++g) {
        for (int b = 0; b < 256; ++b) {
          line[3 * b] = static_cast<uint8_t>(r);
          line[3 * b + 1] = static_cast<uint8_t>(g);
          line[3 * b + 2] = static_cast<uint8_t>(b);
        }
        PhotoCorrApplyTable(c.get(), line.data(), out.data(), nullptr, kPhotoTableFromPixels, 256, 3,
                            kPhotoPixelRGB);
        for (int b = 0; b < 256; ++b) {
          for (int ch = 0; ch < 3; ++ch) {
            const int want = static_cast<int>(std::lround(f(ch, r, g, b)));
            worst = std::max(worst, std::abs(out[3 * b + ch] - want));
          }
        }
      }
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(PhotoCorrLines, FormatFourKeepsTopBitInTableAndTint) {
  Context c = TableContext();
  std::memset(LutOf(c.get()), 128, kPhotoLutBytes);
  // Red 31, green 0, blue 4 with bit 15; and the same without.
  const uint16_t words[2] = {static_cast<uint16_t>(0x8000 | (31 << 10) | 4), static_cast<uint16_t>((31 << 10) | 4)};
  uint8_t src[4], dst[4];
  std::memcpy(src, words, 4);
  PhotoCorrApplyTable(c.get(), src, dst, nullptr, kPhotoTableFromPixels, 2, 2, kPhotoPixel555);
  const uint16_t q = PhotoCorrReduce5(128);
  const uint16_t gray = static_cast<uint16_t>((q << 10) | (q << 5) | q);
  EXPECT_EQ(dst[0] | (dst[1] << 8), 0x8000 | gray);
  EXPECT_EQ(dst[2] | (dst[3] << 8), gray);
  // From the working line, bit 15 still comes from the source pixel.
  Work w(2);
  w.Set(0, 128, 0, 0);
  w.Set(1, 128, 0, 0);
  PhotoCorrApplyTable(c.get(), src, dst, w.data(), kPhotoTableFromWork, 2, 2, kPhotoPixel555);
  EXPECT_EQ(dst[0] | (dst[1] << 8), 0x8000 | gray);
  EXPECT_EQ(dst[2] | (dst[3] << 8), gray);

  uint8_t table[256] = {};
  PhotoCorrTintPixels(table, src, dst, 2, 2, kPhotoPixel555, -1);
  EXPECT_EQ(dst[1] & 0x80, 0x80);
  EXPECT_EQ(dst[3] & 0x80, 0);
}

TEST(PhotoCorrLines, TintTableAndTint) {
  struct Case {
    int16_t hue;
    int y;
    int want;
  };
  const Case kCases[] = {{0, 255, 0}, {90, 255, 0}, {270, 255, 0}, {180, 255, 1},
                         {0, 0, 1},   {30, 0, 0},   {90, 0, 0},    {270, 0, 0}};
  for (const Case& c : kCases) {
    uint8_t t[256];
    std::memset(t, 0xCC, sizeof t);
    PhotoCorrBuildTintTable(t, c.hue, kPhotoTintStrength);
    EXPECT_EQ(t[c.y], c.want) << c.hue << " at " << c.y;
    for (int y = 0; y < 256; ++y) EXPECT_LE(t[y], 119);
  }
  uint8_t t[256];
  std::memset(t, 0xCC, sizeof t);
  PhotoCorrBuildTintTable(t, -5, kPhotoTintStrength);
  EXPECT_EQ(t[10], 0xCC);  // a negative hue builds nothing

  // A negative hue gives grey of the source's luminance; white stays white.
  const uint8_t src[9] = {100, 110, 120, 255, 255, 255, 0, 0, 0};
  uint8_t dst[9];
  PhotoCorrTintPixels(t, src, dst, 3, 3, kPhotoPixelBGR, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dst[i], 111);  // (5*120 + 9*110 + 2*100) >> 4
  for (int i = 3; i < 6; ++i) EXPECT_EQ(dst[i], 255);

  // With a hue: each tinted pixel keeps its luminance within the rounding and points the
  // colour difference along the hue (R - Y against B - Y as sin against cos).
  uint8_t tab[256];
  PhotoCorrBuildTintTable(tab, 30, kPhotoTintStrength);
  const uint8_t mid[3] = {128, 128, 128};
  PhotoCorrTintPixels(tab, mid, dst, 1, 3, kPhotoPixelRGB, 390);
  const int a = tab[128];
  EXPECT_GT(a, 50);
  EXPECT_EQ(dst[0], 128 + ((512 * a) >> 10));
  EXPECT_EQ(dst[2], 128 + ((PhotoCorrSineTable()[120] * a) >> 10));

  Work w(2);
  w.Set(0, 128, 7, 7);
  w.Set(1, 400, 7, 7);
  PhotoCorrTintPlanes(tab, w.data(), 2, 30);
  EXPECT_EQ(w.r(0), (512 * a) >> 10);
  EXPECT_EQ(w.y(1), 255);
  EXPECT_EQ(w.r(1), (512 * tab[255]) >> 10);
  PhotoCorrTintPlanes(tab, w.data(), 2, -1);
  EXPECT_EQ(w.r(0), 0);
  EXPECT_EQ(w.b(1), 0);
  EXPECT_EQ(w.y(0), 128);
}

TEST(PhotoCorrLines, CorrectedSplit) {
  const uint8_t src[12] = {120, 110, 100, 0, 0, 0, 255, 255, 254, 10, 200, 30};
  Work w(4);
  std::fill(w.v.begin(), w.v.end(), 77);
  Context c = Make();
  EXPECT_EQ(PhotoCorrSplitLineCorrected(c.get(), src, w.data(), 4, 3, kPhotoPixelBGR), kPhotoCorrNotAnalysed);
  for (int16_t v : w.v) EXPECT_EQ(v, 77);
  EXPECT_EQ(PhotoCorrSplitLineCorrected(nullptr, src, w.data(), 4, 3, kPhotoPixelBGR), kPhotoCorrBadContext);

  // Identity curve and matrix: every kind gives the plain split, with the S > 763 white
  // and S = 0 black of the corrected split.
  c->state |= kPhotoCorrAnalysed;
  for (int i = 0; i < kPhotoToneEntries; ++i) c->toneCurve[i] = static_cast<int16_t>(i);
  std::memset(c->colourMatrix, 0, sizeof c->colourMatrix);
  c->colourMatrix[0] = c->colourMatrix[4] = c->colourMatrix[8] = 1024;
  c->shadowRY = c->shadowBY = 0;
  c->shadowLevel = 0;
  Work plain(4);
  PhotoCorrSplitLine(src, plain.data(), 4, 3, kPhotoPixelBGR);
  plain.Set(2, 255, 0, 0);  // S = 764
  for (uint16_t kind : {kPhotoCurveNone, kPhotoCurveAxis, kPhotoCurveStretch}) {
    c->curveKind = kind;
    ASSERT_EQ(PhotoCorrSplitLineCorrected(c.get(), src, w.data(), 4, 3, kPhotoPixelBGR), 0);
    EXPECT_EQ(w.v, plain.v) << kind;
  }
  // A shadow offset and a curve that adds 20: the colour differences shift by the
  // shadow, Y follows the curve at Y0 - shadowLevel.
  c->curveKind = kPhotoCurveAxis;
  c->shadowRY = 3;
  c->shadowBY = -2;
  c->shadowLevel = 8;
  for (int i = 0; i < kPhotoToneEntries; ++i) c->toneCurve[i] = static_cast<int16_t>(i + 20);
  PhotoCorrSplitLineCorrected(c.get(), src, w.data(), 4, 3, kPhotoPixelBGR);
  EXPECT_EQ(w.y(0), 108 - 8 + 20);
  EXPECT_EQ(w.r(0), -8 - 3);
  EXPECT_EQ(w.b(0), 12 + 2);
  EXPECT_EQ(w.y(1), 0);
  EXPECT_EQ(w.y(2), 255);
}

TEST(PhotoCorrLines, SecondCurveCarryAndCopy) {
  Context c = Make();
  for (int i = 0; i < 256; ++i) c->secondCurve[i] = static_cast<uint8_t>(255 - i);
  uint8_t line[8] = {0, 1, 2, 3, 250, 251, 252, 253};
  PhotoCorrApplySecondCurve(c.get(), line, line, 2, 4);
  const uint8_t want[8] = {255, 254, 253, 252, 5, 4, 3, 2};
  EXPECT_EQ(0, std::memcmp(line, want, 8));  // the fourth byte too

  Work centre(2), out(2);
  centre.Set(0, 50, 3, -4);
  centre.Set(1, 60, 20000, -1);
  out.Set(0, 99, 0, 0);
  out.Set(1, 98, 0, 0);
  PhotoCorrCarryChroma(centre.data(), out.data(), 2, 2);
  EXPECT_EQ(out.y(0), 99);
  EXPECT_EQ(out.r(0), 6);
  EXPECT_EQ(out.b(0), -8);
  EXPECT_EQ(out.r(1), 32767);
  EXPECT_EQ(out.b(1), -2);

  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
  EXPECT_EQ(PhotoCorrCopyLine(b, a, 4), b);
  EXPECT_EQ(0, std::memcmp(a, b, 4));
  EXPECT_EQ(PhotoCorrCopyLine(a, a, 4), a);
}

}  // namespace
