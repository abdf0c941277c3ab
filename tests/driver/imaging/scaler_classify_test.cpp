// Classification codes and smoothing on hand-made neighbourhoods.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/imaging/scaler_priv.h"

namespace {

// A one-window scaler over a 10-column source (window columns 0..4); the ring is filled by
// hand with a 5 x 5 neighbourhood around window column 2 on a background.
struct Hood {
  Scaler* s = nullptr;
  explicit Hood(uint32_t channels) {
    EXPECT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
    EXPECT_EQ(ScalerSetGeometry(s, 10, 16, 40, 64, channels, channels * 8, 0, 2), kScalerOk);
    uint32_t a, b, c, d;
    EXPECT_EQ(ScalerSetWindow(s, 0, 0, 20, 64, &a, &b, &c, &d), kScalerOk);
  }
  ~Hood() { ScalerDestroy(s); }
  // v[r][c]: rows -2..+2, columns -2..+2 around window column 2 of plane p.
  void Put(uint32_t p, const uint8_t (&v)[5][5], uint8_t background) {
    for (uint32_t r = 0; r < 5; ++r) {
      uint8_t* line = ScalerRing(s, r) + p * s->ring_stride;
      std::memset(line, background, s->ring_stride);
      for (uint32_t c = 0; c < 5; ++c) line[3 + c] = v[r][c];  // window column 2 is ring 5
    }
  }
  uint32_t At(uint32_t p) const { return p * s->stat_stride + 3; }
  uint8_t Code(uint32_t p = 0) { return ScalerEntry(s, kSlotClass, 2)[At(p)]; }
  uint8_t Smoothed(uint32_t p = 0) { return ScalerEntry(s, kSlotSmooth, 2)[At(p)]; }
  void SetCode(uint8_t code, uint32_t p = 0) { ScalerEntry(s, kSlotClass, 2)[At(p)] = code; }
};

// A 3 x 3 given, the 5 x 5 ring around it at level `ring`.
void Grid(uint8_t (&v)[5][5], const uint8_t (&g)[3][3], uint8_t ring) {
  for (auto& row : v) {
    for (auto& x : row) x = ring;
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) v[r + 1][c + 1] = g[r][c];
  }
}

TEST(ScalerClassify, CodesOfTypicalNeighbourhoods) {
  struct Case {
    const char* what;
    uint8_t g[3][3];
    uint8_t ring;
    uint8_t code;
  };
  const Case kCases[] = {
      {"flat", {{100, 100, 100}, {100, 100, 100}, {100, 100, 100}}, 100, 10},
      {"nearly flat", {{100, 103, 100}, {100, 107, 100}, {100, 100, 100}}, 100, 0},
      {"two levels, R 29", {{129, 129, 129}, {100, 100, 100}, {100, 100, 100}}, 100, 3},
      {"two levels, R 30", {{130, 130, 130}, {100, 100, 100}, {100, 100, 100}}, 100, 9},
      {"two levels, R 59", {{159, 159, 159}, {100, 100, 100}, {100, 100, 100}}, 100, 9},
      {"two levels, R 60", {{160, 160, 160}, {100, 100, 100}, {100, 100, 100}}, 100, 12},
      {"staircase", {{0, 0, 0}, {0, 0, 0}, {0, 255, 255}}, 0, 12},
      {"soft ramp", {{100, 110, 120}, {100, 110, 120}, {100, 110, 120}}, 110, 2},
      {"three levels, R 128", {{0, 0, 0}, {200, 200, 200}, {128, 128, 128}}, 0, 14},
      {"busy texture", {{255, 0, 60}, {200, 90, 150}, {30, 220, 120}}, 120, 8},
      {"low deviation", {{100, 100, 100}, {100, 100, 145}, {100, 100, 102}}, 100, 3},
      {"one-sided bright edge", {{255, 255, 255}, {100, 110, 120}, {105, 115, 125}}, 110, 9},
  };
  for (const Case& c : kCases) {
    Hood h(1);
    uint8_t v[5][5];
    Grid(v, c.g, c.ring);
    h.Put(0, v, c.ring);
    ScalerClassifyPlane(h.s, 0);
    EXPECT_EQ(h.Code(), c.code) << c.what;
  }
}

TEST(ScalerClassify, StatisticsOfThreeAndFiveRows) {
  Hood h(1);
  uint8_t v[5][5] = {{9, 1, 1, 1, 1}, {1, 50, 60, 70, 1}, {1, 80, 90, 95, 1}, {1, 40, 30, 20, 1}, {1, 1, 1, 1, 250}};
  h.Put(0, v, 1);
  ScalerClassifyPlane(h.s, 0);
  const uint32_t at = h.At(0);
  EXPECT_EQ(ScalerEntry(h.s, kSlotMax3, 2)[at], 95);
  EXPECT_EQ(ScalerEntry(h.s, kSlotMin3, 2)[at], 20);
  EXPECT_EQ(ScalerEntry(h.s, kSlotMax5, 2)[at], 250);
  EXPECT_EQ(ScalerEntry(h.s, kSlotMin5, 2)[at], 1);
}

TEST(ScalerSmooth, OnePlaneRewritesCodesAndSmoothsEdges) {
  struct Case {
    const char* what;
    uint8_t v[5][5];
    uint8_t background;
    uint8_t code, value;
  };
  const Case kCases[] = {
      // Flat: 10 becomes 0, the pixel is copied.
      {"flat", {{7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}}, 7, 0, 7},
      // R 29, two levels: 3 becomes 1 and is never smoothed.
      {"R 29", {{100, 100, 100, 100, 100}, {100, 129, 129, 129, 100}, {100, 100, 100, 100, 100},
                {100, 100, 100, 100, 100}, {100, 100, 100, 100, 100}}, 100, 1, 100},
      // Pattern 3 (two bright pixels bottom middle and right), nothing bright under 0x408: kept.
      {"pattern 3 kept", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 255, 0}, {0, 0, 0, 0, 0}},
       0, 0, 0},
      // The same with the pixel two columns right bright: (255 x 26 + 0 x 230) / 256.
      {"pattern 3 blended", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 255}, {0, 0, 255, 255, 0},
                             {0, 0, 0, 0, 0}}, 0, 12, 25},
      // Code 8 beside white stays unsmoothed; away from the extremes the weighted mean.
      {"code 8 at white", {{120, 120, 120, 120, 120}, {120, 255, 0, 60, 120}, {120, 200, 90, 150, 120},
                           {120, 30, 220, 120, 120}, {120, 120, 120, 120, 120}}, 120, 8, 90},
      {"code 8", {{120, 120, 120, 120, 120}, {120, 254, 1, 60, 120}, {120, 200, 90, 150, 120},
                  {120, 30, 220, 120, 120}, {120, 120, 120, 120, 120}}, 120, 8, 103},
  };
  for (const Case& c : kCases) {
    Hood h(1);
    h.Put(0, c.v, c.background);
    ScalerClassifyPlane(h.s, 0);
    ScalerSmoothPlane(h.s, 0);
    EXPECT_EQ(h.Code(), c.code) << c.what;
    EXPECT_EQ(h.Smoothed(), c.value) << c.what;
  }
}

TEST(ScalerSmooth, CodeNineIsSmoothedAsFourteen) {
  const uint8_t v[5][5] = {{100, 100, 100, 100, 100}, {100, 130, 130, 100, 100}, {100, 130, 100, 100, 100},
                           {100, 100, 100, 100, 100}, {100, 100, 100, 100, 100}};
  Hood nine(1), fourteen(1);
  nine.Put(0, v, 100);
  fourteen.Put(0, v, 100);
  ScalerClassifyPlane(nine.s, 0);
  ScalerClassifyPlane(fourteen.s, 0);
  ASSERT_EQ(nine.Code(), 9);
  fourteen.SetCode(14);
  ScalerSmoothPlane(nine.s, 0);
  ScalerSmoothPlane(fourteen.s, 0);
  EXPECT_EQ(nine.Code(), fourteen.Code());
  EXPECT_EQ(nine.Smoothed(), fourteen.Smoothed());
}

TEST(ScalerSmooth, JointColourFollowsThePlaneOfGreatestRange) {
  // One staircase in three planes of ranges 255, 200 and 100: pattern 3 with the pixel two
  // columns right bright; each plane takes case 2's blend of its own levels.
  const uint8_t hi[3] = {255, 200, 100};
  Hood h(3);
  for (uint32_t p = 0; p < 3; ++p) {
    const uint8_t H = hi[p];
    const uint8_t v[5][5] = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, H}, {0, 0, H, H, 0}, {0, 0, 0, 0, 0}};
    h.Put(p, v, 0);
  }
  for (uint32_t p = 0; p < 3; ++p) ScalerClassifyPlane(h.s, p);
  ScalerSmoothRgb(h.s);
  for (uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(h.Code(p), 12) << p;
    EXPECT_EQ(h.Smoothed(p), (hi[p] * 26u) >> 8) << p;
  }
  // Plane patterns that are neither alike nor inverted: code 11, nothing smoothed.
  Hood d(3);
  const uint8_t a[5][5] = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 255, 0}, {0, 0, 0, 0, 0}};
  const uint8_t b[5][5] = {{0, 0, 0, 0, 0}, {0, 200, 200, 200, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  const uint8_t c[5][5] = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 150, 150, 150, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  d.Put(0, a, 0);
  d.Put(1, b, 0);
  d.Put(2, c, 0);
  for (uint32_t p = 0; p < 3; ++p) ScalerClassifyPlane(d.s, p);
  ScalerSmoothRgb(d.s);
  for (uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(d.Code(p), 11) << p;
    EXPECT_EQ(d.Smoothed(p), p == 2 ? 150 : 0) << p;
  }
}

TEST(ScalerCorrect, ClassCorrectionsStayInTheirClamps) {
  EXPECT_EQ(ScalerCorrect(12, 119, 200, 40, 200, 40), 112);
  EXPECT_EQ(ScalerCorrect(12, 125, 200, 40, 200, 40), 160);
  EXPECT_EQ(ScalerCorrect(12, 120, 200, 40, 200, 40), 120);  // the mid-level stays
  EXPECT_EQ(ScalerCorrect(12, 10, 200, 40, 200, 40), 40);
  for (int M = 0; M < 256; M += 15) {
    for (int m = 0; m <= M; m += 13) {
      for (int v = m; v <= M; v += 7) {
        const int M5 = M + (255 - M) / 2, m5 = m / 2;
        const int c11 = ScalerCorrect(11, v, M, m, M5, m5);
        EXPECT_GE(c11, (v + 3 * m) / 4);
        EXPECT_LE(c11, (v + 3 * M) / 4);
        for (uint32_t code : {13u, 14u}) {
          const int c = ScalerCorrect(code, v, M, m, M5, m5);
          EXPECT_GE(c, (7 * m + v) / 8) << code;
          EXPECT_LE(c, (7 * M + v) / 8) << code;
        }
        const int e = ScalerEdgeBlend(v, M, m, M5, m5);
        EXPECT_GE(e, m);
        EXPECT_LE(e, M);
      }
    }
  }
  // The edge blend sharpens toward the nearer extreme of the 5 x 5.
  EXPECT_LT(ScalerEdgeBlend(60, 200, 40, 200, 40), 60);
  EXPECT_GT(ScalerEdgeBlend(180, 200, 40, 200, 40), 180);
}

}  // namespace
