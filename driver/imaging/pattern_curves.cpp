#include "driver/imaging/pattern_curves.h"

#include <cmath>

namespace {

constexpr double kFull = 255.0;
constexpr double kHalf = 127.5;
constexpr double kPi = 3.14159265;  // as the shift angles are defined
constexpr double kDensityBlackExponent = 0.666;
constexpr int kDensityBlackBelow = -25;
constexpr double kDensityBlackScale = 2.55;
constexpr double kToneScale = 0.01;
constexpr double kContrastScale = 0.02;

uint8_t Limited(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= kFull) return 255;
  return static_cast<uint8_t>(v);  // truncates
}

void Identity(uint8_t out[kPatternCurveEntries]) {
  for (uint32_t v = 0; v < kPatternCurveEntries; ++v) out[v] = static_cast<uint8_t>(v);
}

void Power(double e, uint8_t out[kPatternCurveEntries]) {
  for (uint32_t v = 0; v < kPatternCurveEntries; ++v) out[v] = Limited(std::pow(v / kFull, e) * kFull);
}

// Entries 0, 16, ... 240 and 255 of the fixed curves; between them the curves run linearly.
constexpr uint8_t kFixedPoints[kPatternFixedCurves][17] = {
    {0, 55, 80, 101, 118, 134, 148, 161, 174, 186, 197, 208, 218, 228, 237, 247, 255},
    {0, 30, 51, 70, 87, 104, 119, 134, 149, 163, 177, 191, 204, 218, 231, 243, 255},
    {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 255},
    {0, 9, 20, 33, 47, 62, 77, 93, 110, 127, 144, 162, 180, 199, 218, 237, 255},
};

struct FixedCurves {
  uint8_t curves[kPatternFixedCurves][kPatternCurveEntries];
};

const FixedCurves& Fixed() {
  static const FixedCurves* fixed = [] {
    static FixedCurves f = {};
    for (uint32_t c = 0; c < kPatternFixedCurves; ++c)
      for (uint32_t v = 0; v < kPatternCurveEntries; ++v) {
        const uint32_t i = v / 16, x0 = i * 16, x1 = i == 15 ? 255 : x0 + 16;
        const uint32_t y0 = kFixedPoints[c][i], y1 = kFixedPoints[c][i + 1];
        // Rounded to nearest; integers keep it exact.
        f.curves[c][v] = static_cast<uint8_t>(y0 + ((y1 - y0) * (v - x0) * 2 + (x1 - x0)) / (2 * (x1 - x0)));
      }
    return &f;
  }();
  return *fixed;
}

}  // namespace

double PatternTrunc3(double g) { return std::trunc(g * 1000.0) / 1000.0; }

double PatternExponent(int p, double scale) {
  return PatternTrunc3(p > 0 ? 1.0 + scale * p : 1.0 / (1.0 - scale * p));
}

void PatternCurveTone(int p, uint8_t out[kPatternCurveEntries]) {
  if (p == 0) return Identity(out);
  Power(PatternExponent(p, kToneScale), out);
}

void PatternCurveContrast(int p, uint8_t out[kPatternCurveEntries]) {
  if (p == 0) return Identity(out);
  const double e = PatternExponent(p, kContrastScale);
  for (uint32_t v = 0; v < kPatternCurveEntries; ++v)
    out[v] = v <= kHalf ? Limited(std::pow(v / kHalf, e) * kHalf)
                        : Limited(kFull - std::pow((kFull - v) / kHalf, e) * kHalf);
}

void PatternCurveDensity(int p, uint8_t out[kPatternCurveEntries]) {
  if (p < kDensityBlackBelow) {
    const double k = PatternTrunc3((p - kDensityBlackBelow) * kDensityBlackScale);
    for (uint32_t v = 0; v < kPatternCurveEntries; ++v)
      out[v] = Limited(std::pow(v / kFull, kDensityBlackExponent) * kFull * (k + kFull) / kFull - k);
    return;
  }
  if (p == 0) return Identity(out);
  Power(PatternExponent(p, kContrastScale), out);
}

void PatternCurveShift(PatternShiftChannel channel, int a, int b, uint8_t out[kPatternCurveEntries],
                       double* target) {
  Identity(out);
  if (target != nullptr) *target = 0.5;
  if (a == 0 && b == 0) return;
  double theta = std::atan2(static_cast<double>(b), static_cast<double>(a)) * 180.0 / kPi;
  if (theta < 0) theta += 360.0;
  const double fa = a / kFull, fb = b / kFull;
  const double r = std::sqrt(0.25 * fa * fa + 0.25 * fb * fb);
  const double lo = 0.5 - r, hi = 0.5 + r;
  const int sector = theta >= 360.0 ? 5 : static_cast<int>(theta / 60.0);
  const double rise = 2 * r * (theta - sector * 60.0) / 60.0;
  // Targets of red, green and blue in the sector.
  double t[3];
  switch (sector) {
    case 0: t[0] = hi - rise, t[1] = hi, t[2] = lo; break;
    case 1: t[0] = lo, t[1] = hi, t[2] = lo + rise; break;
    case 2: t[0] = lo, t[1] = hi - rise, t[2] = hi; break;
    case 3: t[0] = lo + rise, t[1] = lo, t[2] = hi; break;
    case 4: t[0] = hi, t[1] = lo, t[2] = hi - rise; break;
    default: t[0] = hi, t[1] = lo + rise, t[2] = lo; break;
  }
  const double tc = t[channel];
  if (target != nullptr) *target = tc;
  if (tc == 0.5) return;
  const double d = tc - 0.5, k = (d * d - 0.25) / (2 * d);
  for (uint32_t v = 0; v < kPatternCurveEntries; ++v) {
    const double x = v / kFull, root = std::sqrt(x - x * x + k * k);
    out[v] = Limited((tc > 0.5 ? x + k + root : x + k - root) * kFull);
  }
}

const uint8_t* PatternFixedCurve(uint32_t index) {
  return index < kPatternFixedCurves ? Fixed().curves[index] : nullptr;
}
