// The pattern print's curves against double-precision evaluations of their formulas.
#include "driver/imaging/pattern_curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

// Doubles are compared for exact equality, which works because a whole number of thousandths
// divided by 1000 gives the same double as the three-decimal literal.
TEST(PatternCurves, ExponentsTruncateTheirRepresentationError) {
  struct Case {
    int p;
    double scale, want;
  };
  // A negative p takes the reciprocal: -50 at 0.01 gives 1 / 1.5 = 0.6666..., cut to 0.666 where
  // rounding would give 0.667.
  const Case kCases[] = {
      {36, 0.01, 1.359},   // 1 + 0.36 is 1.3599999999999999
      {18, 0.02, 1.359},   // contrast
      {42, 0.02, 1.839},
      {-50, 0.01, 0.666},  // 1 / 1.5
      {50, 0.01, 1.5},
      {-50, 0.02, 0.5},
  };
  for (const Case& c : kCases) EXPECT_EQ(PatternExponent(c.p, c.scale), c.want) << c.p;
  // 2.55 is stored slightly low, so the product lands just inside -63.75, and cutting towards zero
  // leaves -63.749.
  EXPECT_EQ(PatternTrunc3((-50 + 25) * 2.55), -63.749);  // density -50's black point
}

// The table holds whole bytes, so a difference of up to 1 accepts either truncation or rounding.
// The reference is clamped first because a formula may leave 0..255.
void ExpectNear(const uint8_t* curve, double (*f)(double v, int p), int p, const char* what) {
  for (int v = 0; v < 256; ++v) {
    const double want = std::fmin(255.0, std::fmax(0.0, f(v, p)));
    EXPECT_LE(std::fabs(curve[v] - want), 1.0) << what << " p " << p << " v " << v;
  }
}

// The exponents as defined: three decimals, truncated.
double Exp3(double g) { return std::trunc(g * 1000) / 1000; }

double ToneAt(double v, int p) {
  const double e = Exp3(p > 0 ? 1 + 0.01 * p : 1 / (1 - 0.01 * p));
  return std::pow(v / 255, e) * 255;
}
// Two power arcs meet at 127.5, the upper one being the lower turned half round. With p 50 the
// exponent is 2: 51 gives 0.4 squared x 127.5 = 20.4, and 204 gives 255 - 20.4 = 234.6.
double ContrastAt(double v, int p) {
  const double e = Exp3(p > 0 ? 1 + 0.02 * p : 1 / (1 - 0.02 * p));
  return v <= 127.5 ? std::pow(v / 127.5, e) * 127.5 : 255 - std::pow((255 - v) / 127.5, e) * 127.5;
}
double DensityAt(double v, int p) {
  if (p < -25) {
    const double k = Exp3((p + 25) * 2.55);
    return std::pow(v / 255, 0.666) * (k + 255) - k;
  }
  if (p == 0) return v;
  const double e = Exp3(p > 0 ? 1 + 0.02 * p : 1 / (1 - 0.02 * p));
  return std::pow(v / 255, e) * 255;
}

TEST(PatternCurves, ToneContrastAndDensityFollowTheirFormulas) {
  uint8_t curve[256];
  for (int p : {-50, -37, -1, 1, 25, 36, 50}) {
    PatternCurveTone(p, curve);
    ExpectNear(curve, ToneAt, p, "tone");
    PatternCurveContrast(p, curve);
    ExpectNear(curve, ContrastAt, p, "contrast");
  }
  // -26 and -25 straddle the change of formula; at -125 k is about -255, so the curve is flat at
  // about 255.
  for (int p : {-128, -125, -50, -26, -25, -3, 0, 17, 50}) {
    PatternCurveDensity(p, curve);
    ExpectNear(curve, DensityAt, p, "density");
  }
  // Tone 0 must be the exact identity, which the tolerance of ExpectNear would not prove.
  PatternCurveTone(0, curve);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(curve[v], v);
  // Below -125 the black point passes 255; the curve stays at 255 rather than wrapping.
  PatternCurveDensity(-128, curve);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(curve[v], 255) << v;
  // Tone -50: exponent 0.666.
  PatternCurveTone(-50, curve);
  EXPECT_EQ(curve[50], static_cast<int>(std::pow(50 / 255.0, 0.666) * 255));
}

TEST(PatternCurves, ShiftArcsPassThroughTheirThreePoints) {
  struct Case {
    int a, b;
  };
  const Case kCases[] = {{100, 0}, {0, 50}, {-100, 0}, {0, -50}, {60, 30}, {-45, 45}, {-90, -20}, {30, -45}};
  for (const Case& c : kCases) {
    for (PatternShiftChannel ch : {kShiftRed, kShiftGreen, kShiftBlue}) {
      uint8_t curve[256];
      double t = 0;
      // t receives the height, as a fraction of 255, that the arc must reach at the middle of the
      // input range.
      PatternCurveShift(ch, c.a, c.b, curve, &t);
      SCOPED_TRACE(testing::Message() << "a " << c.a << " b " << c.b << " channel " << ch << " t " << t);
      EXPECT_LE(curve[0], 1);
      EXPECT_GE(curve[255], 254);
      // The midpoint 127.5 lies between two entries, so their mean is tested. Red at (100, 0) has
      // t of about 0.696, so the mean must be near 177.5.
      EXPECT_LE(std::fabs((curve[127] + curve[128]) / 2.0 - t * 255), 1.5);
      for (int v = 1; v < 256; ++v) EXPECT_GE(curve[v], curve[v - 1]) << v;
    }
  }
  // Red's target for (100, 0) is 0.5 + r, r = 0.5 x 100/255.
  double t = 0;
  uint8_t curve[256];
  PatternCurveShift(kShiftRed, 100, 0, curve, &t);
  EXPECT_NEAR(t, 0.5 + 0.5 * 100 / 255.0, 1e-12);
  PatternCurveShift(kShiftBlue, 0, 0, curve, &t);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(curve[v], v);
}

TEST(PatternCurves, FixedCurvesPassTheirListedEntriesAndNeverDecrease) {
  const uint8_t kPoints[4][17] = {
      {0, 55, 80, 101, 118, 134, 148, 161, 174, 186, 197, 208, 218, 228, 237, 247, 255},
      {0, 30, 51, 70, 87, 104, 119, 134, 149, 163, 177, 191, 204, 218, 231, 243, 255},
      {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 255},
      {0, 9, 20, 33, 47, 62, 77, 93, 110, 127, 144, 162, 180, 199, 218, 237, 255},
  };
  for (uint32_t c = 0; c < 4; ++c) {
    const uint8_t* curve = PatternFixedCurve(c);
    ASSERT_NE(curve, nullptr);
    // Points are 16 apart, but the 17th would be index 256, past the table's end, so it is read at
    // 255.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(curve[i == 16 ? 255 : i * 16], kPoints[c][i]) << c << " " << i;
    for (int v = 1; v < 256; ++v) EXPECT_GE(curve[v], curve[v - 1]) << c << " " << v;
  }
  for (int v = 0; v < 256; ++v) EXPECT_EQ(PatternFixedCurve(2)[v], v);
  EXPECT_EQ(PatternFixedCurve(4), nullptr);
}

}  // namespace
