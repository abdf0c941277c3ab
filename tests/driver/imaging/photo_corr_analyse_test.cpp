#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/imaging/photo_corr.h"
#include "tests/driver/imaging/photo_context.h"
#include "tests/driver/imaging/photo_blob.h"
#include "tests/support/photo_scene.h"

namespace {

// Statistics of a source whose shadow (level 22) and highlight (level 238) carry the same
// chroma (R - Y = 7, B - Y = 0, hue 90), with level hues spread by a pattern that repeats
// every six levels: shadow and highlight chroma coincide, d = (0, 0), and the lists end
// at scene 5101.
void FillParallelAxis(PhotoCorrContext* c) {
  c->sampleCount = 10000;
  c->colouredCount = 10000;
  for (int i = 20; i <= 240; ++i) {
    c->levelStats[i].shortRunHist = 100;
    c->levelStats[i].shortRunMeanHist = 100;
  }
  for (int i = 0; i < 256; ++i) {
    PhotoCorrLevelStats& l = c->levelStats[i];
    l.lumCount = 100;
    l.sumRY = 7 * 100;
    l.sumBY = ((i % 6) - 4) * 3 * 100;
  }
  c->levelStats[10].chromaHist = 100;  // mean chroma 10
}

TEST(PhotoCorrAnalyse, SourcesThatAreNotPhotographs) {
  struct Case {
    const char* name;
    void (*fill)(PhotoCorrContext*);
  };
  const Case cases[] = {
      {"all white",
       [](PhotoCorrContext* c) {
         std::vector<uint8_t> row(3 * 300, 255);
         for (int r = 0; r < 50; ++r) PhotoCorrGatherStats(c, row.data(), 300, 3, 0);
       }},
      {"all black",
       [](PhotoCorrContext* c) {
         std::vector<uint8_t> row(3 * 300, 0);
         for (int r = 0; r < 50; ++r) PhotoCorrGatherStats(c, row.data(), 300, 3, 0);
       }},
      {"nothing gathered", [](PhotoCorrContext*) {}},
      // Runs of eleven equal pixels in ever new colours: many colours, but flat.
      {"flat areas of many colours",
       [](PhotoCorrContext* c) {
         std::vector<uint8_t> row;
         for (int n = 0; n < 2900; ++n) {
           for (int k = 0; k < 11; ++k) {
             row.push_back(static_cast<uint8_t>(40 + (n * 7) % 180));
             row.push_back(static_cast<uint8_t>(40 + (n * 13) % 180));
             row.push_back(static_cast<uint8_t>(40 + (n * 29) % 180));
           }
         }
         for (size_t at = 0; at < row.size(); at += 3 * 11 * 290) {
           PhotoCorrGatherStats(c, row.data() + at, 11 * 290, 3, 0);
         }
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Context c = Make();
    k.fill(c.get());
    PhotoCorrSetOptions(c.get(), kPhotoOptFirstStage, nullptr, 0);
    const std::vector<int16_t> curve(c->toneCurve, c->toneCurve + kPhotoToneEntries);
    EXPECT_EQ(PhotoCorrAnalyse(c.get()), -4);
    EXPECT_EQ(c->allowedMask, 8191);
    EXPECT_TRUE(IsDescriptorEmpty(&c->lut));
    EXPECT_EQ(std::vector<int16_t>(c->toneCurve, c->toneCurve + kPhotoToneEntries), curve);
  }
}

// Sets D bits of the occupancy bitmap.
void SetColours(PhotoCorrContext* c, int d) {
  std::memset(c->occupancyBits, 0, kPhotoOccupancyBytes);
  for (int k = 0; k < d; ++k) c->occupancyBits[k / 32] |= 1u << (k % 32);
}

TEST(PhotoCorrAnalyse, PhotographTestRules) {
  struct Case {
    int32_t coloured, flat, gray;  // per 10,000 samples
    int colours;                   // D
    bool photo;
  };
  const Case cases[] = {
      {4599, 0, 0, 200000, false}, {4600, 0, 0, 200000, true},  {10000, 250, 0, 262144, false},
      {10000, 249, 0, 3801, true}, {10000, 100, 0, 3800, false}, {10000, 99, 0, 1500, false},
      {10000, 99, 0, 1501, true},  {10000, 40, 1001, 4000, false}, {10000, 40, 1000, 4000, true},
      {10000, 39, 1001, 4000, true}, {10000, 0, 1800, 10000, false}, {10000, 0, 1800, 10001, true},
      {10000, 0, 1200, 3000, false}, {10000, 0, 1200, 3001, true}, {10000, 0, 600, 1500, false},
      {10000, 0, 599, 1500, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.coloured << " " << k.flat << " " << k.gray << " " << k.colours);
    Context c = Make();
    FillParallelAxis(c.get());
    c->colouredCount = k.coloured;
    c->flatRunCount = k.flat;
    c->grayCount = k.gray;
    SetColours(c.get(), k.colours);
    const int16_t r = PhotoCorrAnalyse(c.get());
    if (k.photo) {
      EXPECT_EQ(r, -5);
      EXPECT_TRUE(IsDescriptorEmpty(&c->occupancy));  // released once the test passed
    } else {
      EXPECT_EQ(r, -4);
      EXPECT_EQ(c->allowedMask, 8191);
    }
  }
}

TEST(PhotoCorrAnalyse, SharedContextCountsPass32BitsInTheShareTest) {
  // 30 million coloured of 40 million samples: 75 %, but x 100 passes 32 bits.
  Context c = Make();
  FillParallelAxis(c.get());
  c->sampleCount = 40000000;
  c->colouredCount = 30000000;
  SetColours(c.get(), 20000);
  EXPECT_EQ(PhotoCorrAnalyse(c.get()), -5);
  EXPECT_NE(c->allowedMask, 8191);
}

TEST(PhotoCorrAnalyse, WrappedSumsOfASharedContextStayDefined) {
  // Level sums that wrapped (or were never sane) give means far past +-255; the analysis
  // holds them to that range and its products stay defined (UBSan checks).
  const int32_t extremes[] = {INT32_MIN, INT32_MAX, -123456789, 987654321};
  for (int32_t a : extremes) {
    for (int32_t b : extremes) {
      Context c = Make();
      FillParallelAxis(c.get());
      for (int i = 0; i < 256; ++i) {
        c->levelStats[i].lumCount = 10 + i % 7;
        c->levelStats[i].sumRY = (i % 2) ? a : b;
        c->levelStats[i].sumBY = (i % 3) ? b : a;
      }
      for (uint32_t& h : c->hueHist) h = 0xFFFFFFFFu;  // the hue-variance sums pass 32 bits
      PhotoCorrSetOptions(c.get(), kPhotoOptFirstStage, nullptr, 0);
      const int16_t r = PhotoCorrAnalyse(c.get());
      EXPECT_TRUE(r == 0 || r == -4 || r == -5) << r;
      EXPECT_GE(c->shadowRY, -255);
      EXPECT_LE(c->shadowRY, 255);
    }
  }
}

TEST(PhotoCorrClassify, NearLevelSaturatesWhenTheChromaAlmostCoincide) {
  // d = (40, 1) in Q10: the nearest point lies far out along the axis, and the level,
  // (nBY - sBY) x dL / d2 = -9,800 x 261,120, passes the 32-bit range.
  Context c = Make();
  c->saturationGain = 1024;
  PhotoCorrAxis axis{};
  axis.shadowRY = 250000;
  axis.highlightRY = 250040;
  axis.highlightBY = 1;
  axis.shadow = 0;
  axis.highlight = 255;
  c->highlightLevel = 255;
  PhotoCorrClassifyScene(c.get(), &axis, 1000, 1000, 30, 255);
  EXPECT_EQ(axis.nearLevel, INT32_MIN);
}

TEST(PhotoCorrAnalyse, SixteenBitSourcesSkipOnlyThePhotographTest) {
  Context c = Make();
  FillParallelAxis(c.get());
  c->colouredCount = 0;  // fails the share test of other formats
  c->grayCount = 5000;
  c->pixelFormat = kPhotoPixel555;
  EXPECT_EQ(PhotoCorrAnalyse(c.get()), -5);
  EXPECT_EQ(c->grayCount, 5000);  // not turned into a share
  struct Case {
    const char* name;
    void (*spoil)(PhotoCorrContext*);
  };
  const Case later[] = {
      {"few short runs", [](PhotoCorrContext* x) { for (auto& l : x->levelStats) l.shortRunHist = l.shortRunHist ? 1 : 0; }},
      {"thin shadow", [](PhotoCorrContext* x) { x->levelStats[22].lumCount = 9; }},
      {"thin highlight", [](PhotoCorrContext* x) { x->levelStats[238].lumCount = 4; }},
      // Short runs only at 60..110: shadow 61, highlight 108, 47 levels apart.
      {"short axis",
       [](PhotoCorrContext* x) {
         for (int i = 0; i < 256; ++i) x->levelStats[i].shortRunHist = i >= 60 && i <= 110 ? 100 : 0;
       }},
  };
  for (const Case& k : later) {
    SCOPED_TRACE(k.name);
    Context s = Make();
    FillParallelAxis(s.get());
    s->colouredCount = 0;
    s->pixelFormat = kPhotoPixel555;
    k.spoil(s.get());
    EXPECT_EQ(PhotoCorrAnalyse(s.get()), -4);
    EXPECT_EQ(s->allowedMask, 8191);
  }
}

TEST(PhotoCorrAnalyse, ParallelAxisEndsAtScene5101WithoutAFirstStage) {
  Context c = Make();
  FillParallelAxis(c.get());
  PhotoCorrSetOptions(c.get(), kPhotoOptFirstStage | kPhotoOptChromaSmooth | kPhotoOptSharpen, nullptr, 0);
  EXPECT_EQ(PhotoCorrAnalyse(c.get()), -4);  // no second stage either: no table
  EXPECT_EQ(c->sceneCode, 5101);
  EXPECT_EQ(c->curveKind, 5000);
  EXPECT_EQ(c->allowedMask, 16383 & ~0xC000);
  EXPECT_EQ(c->apply.options, kPhotoOptSharpen);
  EXPECT_EQ(c->shadowLevel, 22);
  EXPECT_EQ(c->highlightLevel, 238);
  EXPECT_EQ(c->saturationGain, 1229);  // mean chroma 10
  EXPECT_EQ(c->curveTopIndex, 255);    // the identity curve
  // Without options the table is still built from the identity first stage.
  Context bare = Make();
  FillParallelAxis(bare.get());
  EXPECT_EQ(PhotoCorrAnalyse(bare.get()), -5);
  EXPECT_FALSE(IsDescriptorEmpty(&bare->lut));
}

TEST(PhotoCorrAnalyse, ShadowAndHighlightWalks) {
  // No short runs below level 100: the shadow walk gives up after 96 levels, at 97.
  Context c = Make();
  FillParallelAxis(c.get());
  for (int i = 0; i < 100; ++i) c->levelStats[i].shortRunHist = 0;
  const int16_t r = PhotoCorrAnalyse(c.get());
  EXPECT_TRUE(r == 0 || r == -5) << r;
  EXPECT_EQ(c->shadowLevel, 97);
  // A strong highlight in the mean-level histogram starts the walk at 245, ten levels
  // below the plain start of 255, over the same short-run histogram.
  Context plain = Make(), strong = Make();
  FillParallelAxis(plain.get());
  FillParallelAxis(strong.get());
  strong->levelStats[250].shortRunMeanHist = 100000;
  PhotoCorrAnalyse(plain.get());
  PhotoCorrAnalyse(strong.get());
  EXPECT_EQ(plain->highlightLevel, 238);
  EXPECT_EQ(strong->highlightLevel, 228);
}

TEST(PhotoCorrFindHighlight, EachBranch) {
  struct Case {
    const char* name;
    std::vector<uint32_t> hist;
    int16_t result;
    uint8_t cap, start;
  };
  auto hist = [](auto fill) {
    std::vector<uint32_t> h(256, 0);
    fill(h);
    return h;
  };
  const Case cases[] = {
      {"strong highlight", hist([](std::vector<uint32_t>& h) { h[250] = 1000; }), 2, 254, 245},
      {"flat", hist([](std::vector<uint32_t>& h) { for (auto& v : h) v = 100; }), 0, 255, 255},
      // Falling edge after 150: S = 800, 600, 400, 200 at 149..152; marks 1, 1, 1, 2 reach 4
      // in the window ending at 154.
      {"falling edge", hist([](std::vector<uint32_t>& h) { for (int i = 0; i <= 150; ++i) h[i] = 1000; }), 1, 150,
       255},
      // Top between two and three times the band below it, with a fall after 243.
      {"bright shoulder",
       hist([](std::vector<uint32_t>& h) {
         h[100] = 1000000;
         for (int i = 226; i <= 240; ++i) h[i] = 100;
         for (int i = 241; i <= 243; ++i) h[i] = 3000;
       }),
       3, 255, 245},
      {"bright without a fall",
       hist([](std::vector<uint32_t>& h) {
         h[100] = 10000;
         for (int i = 226; i <= 240; ++i) h[i] = 100;
         for (int i = 241; i <= 255; ++i) h[i] = 250;
       }),
       0, 255, 245},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t total = 0;
    for (uint32_t v : k.hist) total += v;
    uint8_t cap = 0, start = 0;
    EXPECT_EQ(PhotoCorrFindHighlight(k.hist.data(), static_cast<uint32_t>(total), &cap, &start), k.result);
    EXPECT_EQ(cap, k.cap);
    EXPECT_EQ(start, k.start);
  }
}

// The unit axis carries ten fraction bits, so |u|² is off by up to a few 2^-10 and M by
// as much: rows orthonormal and det 1 to within 2^-8.
TEST(PhotoCorrRotation, IsARotationCarryingAOntoB) {
  std::mt19937 rng(102);
  std::uniform_int_distribution<int32_t> comp(-300000, 300000);
  int checked = 0;
  for (int n = 0; n < 3000; ++n) {
    int32_t a[3] = {comp(rng), comp(rng), std::abs(comp(rng)) + 1024};
    int32_t b[3] = {0, 0, 1024};
    if (n % 2 == 1) {
      b[0] = comp(rng) / 4;
      b[1] = comp(rng) / 4;
      b[2] = std::abs(comp(rng)) + 1024;
    }
    int32_t m[9];
    ASSERT_EQ(PhotoCorrRotationMatrix(a, b, m), 0);
    double md[9];
    for (int i = 0; i < 9; ++i) md[i] = m[i] / 1048576.0;
    for (int r = 0; r < 3; ++r) {
      for (int s = 0; s < 3; ++s) {
        double dot = 0;
        for (int j = 0; j < 3; ++j) dot += md[3 * r + j] * md[3 * s + j];
        ASSERT_NEAR(dot, r == s ? 1.0 : 0.0, 1.0 / 256) << n;
      }
    }
    const double det = md[0] * (md[4] * md[8] - md[5] * md[7]) - md[1] * (md[3] * md[8] - md[5] * md[6]) +
                       md[2] * (md[3] * md[7] - md[4] * md[6]);
    ASSERT_NEAR(det, 1.0, 1.0 / 256) << n;
    const double la = std::sqrt(static_cast<double>(a[0]) * a[0] + static_cast<double>(a[1]) * a[1] + static_cast<double>(a[2]) * a[2]);
    const double lb = std::sqrt(static_cast<double>(b[0]) * b[0] + static_cast<double>(b[1]) * b[1] + static_cast<double>(b[2]) * b[2]);
    for (int r = 0; r < 3; ++r) {
      const double ma = (md[3 * r] * a[0] + md[3 * r + 1] * a[1] + md[3 * r + 2] * a[2]) / la;
      ASSERT_NEAR(ma, b[r] / lb, 1.0 / 256) << n << " row " << r;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 3000);
  const int32_t a[3] = {0, 0, 5000}, b[3] = {0, 0, 1024}, z[3] = {0, 0, 0}, anti[3] = {0, 0, -77};
  int32_t m[9];
  EXPECT_EQ(PhotoCorrRotationMatrix(a, b, m), -4);  // parallel
  EXPECT_EQ(PhotoCorrRotationMatrix(a, anti, m), -4);
  EXPECT_EQ(PhotoCorrRotationMatrix(z, b, m), -4);
  EXPECT_EQ(PhotoCorrRotationMatrix(a, z, m), -4);
}

PhotoCorrAxis Axis(uint8_t sh, uint8_t hi) {
  PhotoCorrAxis a{};
  a.shadow = sh;
  a.highlight = hi;
  return a;
}

TEST(PhotoCorrCurves, AxisCurveClampsAndRefuses) {
  const int32_t identity[9] = {1 << 20, 0, 0, 0, 1 << 20, 0, 0, 0, 1 << 20};
  Context c = Make();
  c->highlightLevel = 200;
  // A rotated highlight at 1,000 (Q10) with the near point just below it: a steep line
  // through the top whose offset runs far below -32,768.
  int32_t m[9];
  std::memcpy(m, identity, sizeof m);
  m[8] = 5689;  // (200 - 20) x 1024 x 5689 >> 20 = 1,000
  PhotoCorrAxis axis = Axis(20, 200);
  axis.nearLevel = 999;
  axis.nearRotated = 999;
  ASSERT_EQ(PhotoCorrBuildAxisCurve(c.get(), &axis, m, 255), 0);
  EXPECT_EQ(c->toneCurve[0], -32767);
  EXPECT_EQ(c->toneCurve[299], 32767);
  // A plain default line: T = ((200 - 92) x 140 >> 10) + 224 = 238, black 10 at Hs = 255,
  // over a rotated highlight of (200 - 20) x 1024: curve(x) = (x g0 + 10,240) >> 10.
  axis = Axis(20, 200);
  axis.nearRotated = 200000;  // at or past the highlight, far from the near level
  ASSERT_EQ(PhotoCorrBuildAxisCurve(c.get(), &axis, identity, 255), 0);
  const int64_t g0 = (int64_t{238 - 10} << 20) / (180 * 1024);
  for (int x = 0; x < 300; ++x) ASSERT_EQ(c->toneCurve[x], (x * g0 + 10240) >> 10) << x;
  EXPECT_EQ(c->toneCurve[180], 237);  // g0 = 1,297 truncated: just below T
  // Flat rotated highlight: -2; a negative slope: -1.
  m[8] = 0;
  EXPECT_EQ(PhotoCorrBuildAxisCurve(c.get(), &axis, m, 255), -2);
  m[8] = -(1 << 20);
  EXPECT_EQ(PhotoCorrBuildAxisCurve(c.get(), &axis, m, 255), -1);
}

TEST(PhotoCorrCurves, FixedAndStretchCurves) {
  uint8_t f[256];
  ASSERT_EQ(PhotoCorrFixedCurve(f), 0);
  const std::pair<int, int> points[] = {{0, 0},     {1, 3},     {15, 36},   {16, 38},   {31, 67},  {47, 94},
                                        {88, 140},  {95, 146},  {127, 167}, {144, 176}, {191, 200}, {207, 210},
                                        {223, 223}, {224, 224}, {255, 255}};
  for (auto [in, out] : points) EXPECT_EQ(f[in], out) << in;
  for (int i = 1; i < 256; ++i) EXPECT_GE(f[i], f[i - 1]);
  for (int i = 224; i < 256; ++i) EXPECT_EQ(f[i], i);
  // Stretch 20..200 onto 10..245: g = 235 x 1024 / 180 = 1,336.
  Context c = Make();
  c->highlightLevel = 150;
  for (int i = 0; i < 300; ++i) c->toneCurve[i] = static_cast<int16_t>(i);
  PhotoCorrAxis axis = Axis(20, 200);
  ASSERT_EQ(PhotoCorrBuildStretchCurve(c.get(), &axis), 0);
  EXPECT_EQ(c->toneCurve[0], 0);
  EXPECT_EQ(c->toneCurve[20], 10);
  EXPECT_EQ(c->toneCurve[200], 244);  // (200 x 1,336 + 10,240 - 26,720) >> 10
  EXPECT_EQ(c->toneCurve[255], 255);
  EXPECT_EQ(c->toneCurve[256], 256);
  // A raw highlight above the axis one stretches to 255 from there.
  c->highlightLevel = 230;
  ASSERT_EQ(PhotoCorrBuildStretchCurve(c.get(), &axis), 0);
  EXPECT_EQ(c->toneCurve[230], 254);  // g = 245 x 1024 / 210 = 1,194
}

// A context ready for a table: lut allocated, identity curve.
Context TableContext(uint16_t kind) {
  Context c = Make();
  c->curveKind = kind;
  for (int i = 0; i < 300; ++i) c->toneCurve[i] = static_cast<int16_t>(i);
  EXPECT_TRUE(AllocImageBufferDesc(&c->lut, kPhotoLutBytes));
  return c;
}

const uint8_t* Entry(const PhotoCorrContext* c, int ir, int ig, int ib) {
  return static_cast<const uint8_t*>(GetImageBufferData(&c->lut)) + 3 * ((ir * 17 + ig) * 17 + ib);
}

int Grid(int n) { return n == 16 ? 255 : 16 * n; }

TEST(PhotoCorrLut, PerChannelKinds) {
  Context none = TableContext(5000);
  ASSERT_EQ(PhotoCorrBuildLut(none.get()), 0);
  for (int r = 0; r < 17; ++r) {
    for (int g = 0; g < 17; ++g) {
      for (int b = 0; b < 17; ++b) {
        const uint8_t* e = Entry(none.get(), r, g, b);
        ASSERT_EQ(e[0], Grid(r));
        ASSERT_EQ(e[1], Grid(g));
        ASSERT_EQ(e[2], Grid(b));
      }
    }
  }
  Context stretch = TableContext(5003);
  PhotoCorrAxis axis = Axis(30, 220);
  stretch->highlightLevel = 220;
  PhotoCorrBuildStretchCurve(stretch.get(), &axis);
  ASSERT_EQ(PhotoCorrBuildLut(stretch.get()), 0);
  for (int r = 0; r < 17; ++r) {
    for (int b = 0; b < 17; ++b) {
      const uint8_t* e = Entry(stretch.get(), r, 5, b);
      ASSERT_EQ(e[0], stretch->toneCurve[Grid(r)]);
      ASSERT_EQ(e[1], stretch->toneCurve[80]);
      ASSERT_EQ(e[2], stretch->toneCurve[Grid(b)]);
    }
  }
  // The second stage applies per channel on top.
  Context second = TableContext(5000);
  for (int i = 0; i < 256; ++i) second->secondCurve[i] = static_cast<uint8_t>(255 - i);
  second->apply.options = kPhotoOptSecondStage;
  ASSERT_EQ(PhotoCorrBuildLut(second.get()), 0);
  EXPECT_EQ(Entry(second.get(), 16, 0, 4)[0], 0);
  EXPECT_EQ(Entry(second.get(), 16, 0, 4)[1], 255);
  EXPECT_EQ(Entry(second.get(), 16, 0, 4)[2], 255 - 64);
  Context bare = Make();
  EXPECT_EQ(PhotoCorrBuildLut(bare.get()), -2);
}

TEST(PhotoCorrLut, MatrixKinds) {
  // An identity matrix (Q10) with a neutral shadow at 0 reproduces every grid colour to
  // within the truncations of the luminance split.
  Context c = TableContext(5001);
  const int16_t id[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
  std::memcpy(c->colourMatrix, id, sizeof id);
  ASSERT_EQ(PhotoCorrBuildLut(c.get()), 0);
  for (int r = 0; r < 17; ++r) {
    for (int g = 0; g < 17; ++g) {
      for (int b = 0; b < 17; ++b) {
        const uint8_t* e = Entry(c.get(), r, g, b);
        const int y = (5 * Grid(r) + 9 * Grid(g) + 2 * Grid(b)) >> 4;
        if (y == 0 && r + g + b > 0) continue;  // a tone of exactly 0 prints black
        ASSERT_NEAR(e[0], Grid(r), 2) << r << " " << g << " " << b;
        ASSERT_NEAR(e[1], Grid(g), 2) << r << " " << g << " " << b;
        ASSERT_NEAR(e[2], Grid(b), 2) << r << " " << g << " " << b;
      }
    }
  }
  const uint8_t* white = Entry(c.get(), 16, 16, 16);
  EXPECT_EQ(white[0], 255);
  EXPECT_EQ(white[1], 255);
  EXPECT_EQ(white[2], 255);
  // Tone 0 is black, tones of 300 and more white (the white corner stays white).
  for (int i = 0; i < 300; ++i) c->toneCurve[i] = 0;
  ASSERT_EQ(PhotoCorrBuildLut(c.get()), 0);
  EXPECT_EQ(Entry(c.get(), 8, 9, 10)[1], 0);
  EXPECT_EQ(Entry(c.get(), 16, 16, 16)[1], 255);
  for (int i = 0; i < 300; ++i) c->toneCurve[i] = 300;
  ASSERT_EQ(PhotoCorrBuildLut(c.get()), 0);
  EXPECT_EQ(Entry(c.get(), 8, 9, 10)[0], 255);
  EXPECT_EQ(Entry(c.get(), 1, 0, 0)[2], 255);
  // Kind 5002 passes the outputs through the fixed curve.
  Context fixed = TableContext(5002);
  std::memcpy(fixed->colourMatrix, id, sizeof id);
  ASSERT_EQ(PhotoCorrBuildLut(fixed.get()), 0);
  uint8_t f[256];
  PhotoCorrFixedCurve(f);
  const uint8_t* gray = Entry(fixed.get(), 8, 8, 8);  // (128, 128, 128) maps to itself first
  EXPECT_EQ(gray[0], f[128]);
  EXPECT_EQ(gray[1], f[128]);
  EXPECT_EQ(gray[2], f[128]);
}

TEST(PhotoCorrAnalyse, PhotoLikeSceneIsCorrectedAndAGraphicIsNot) {
  const std::vector<uint8_t> blob = MakeBlob(2, 50, 150, {{255, {{255, 120, {PowerRecord(255)}}}}});
  struct Case {
    const char* name;
    PhotoScene scene;
    bool photo;
  };
  const Case cases[] = {{"photo", MakePhotoScene(900, 600, 5), true}, {"graphic", MakeGraphicScene(900, 600), false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Context c = Make();
    GatherScene(c.get(), k.scene);
    PhotoCorrSetOptions(c.get(), kPhotoOptFirstStage | kPhotoOptSecondStage, blob.data(),
                        static_cast<uint32_t>(blob.size()));
    const int16_t r = PhotoCorrAnalyse(c.get());
    if (!k.photo) {
      EXPECT_EQ(r, -4);
      EXPECT_EQ(c->allowedMask, 8191);
      continue;
    }
    ASSERT_TRUE(r == 0 || r == -5) << r;
    EXPECT_NE(c->allowedMask, 8191);
    EXPECT_GE(c->sceneCode, 5101);
    EXPECT_LE(c->sceneCode, 5140);
    EXPECT_GE(c->curveKind, 5000);
    EXPECT_LE(c->curveKind, 5003);
    EXPECT_FALSE(IsDescriptorEmpty(&c->lut));
    EXPECT_TRUE(IsDescriptorEmpty(&c->occupancy));
    int top = 0;
    for (int i = 0; i < 300; ++i) {
      if (c->toneCurve[i] >= 255) {
        top = i;
        break;
      }
    }
    EXPECT_EQ(c->curveTopIndex, top);
    EXPECT_LT(c->shadowLevel, c->highlightLevel);
  }
}

}  // namespace
