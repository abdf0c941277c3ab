// The preview's colour tables: the job's colour-adjustment settings as three 256-entry
// curves (blue, green, red), so that the preview shows their effect.
#include <array>
#include <cmath>
#include <cstring>

#include "driver/ddi/preview.h"
#include "driver/ddi/spool_output.h"
#include "driver/settings/capability_pdev.h"
#include "driver/settings/devmode.h"

namespace {

constexpr uint32_t kItemPreviewCurves = 4221;  // 0 no tables, 2 enhanced curves, else standard
constexpr uint32_t kItemAdjustFlags = 4105;    // 16 words: 1 where a setting counts
constexpr uint32_t kRootSplitOrArc = 153;      // 0: the grey balance is one value S, else (a, b)
constexpr uint32_t kCurvesEnhanced = 2;
constexpr uint32_t kAdjustFlagCount = 16;
constexpr uint32_t kGreyBalanceChoice = 197;  // settings word: 0 split balance, else the arc
constexpr int32_t kToneNeutral = 2;
constexpr double kPi = 3.14159265;  // the curves' own value of pi

// Item 4105's slots and the settings words they let count.
constexpr uint32_t kFlagRed = 3, kFlagGreen = 4, kFlagBlue = 5, kFlagBalance = 7, kFlagContrast = 9, kFlagTone = 10,
                   kFlagLift = 15;

struct AdjustValues {
  int32_t red, green, blue;  // R, G, B: per-channel gamma
  int32_t split;             // S
  int32_t a, b;              // the balance pair
  int32_t contrast;          // C
  int32_t tone;              // T
  int32_t lift;              // L
};

uint8_t ToByte(double v) {
  if (!(v > 0)) return 0;  // NaN as well
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

// e = 1 + v × step for v >= 0, 1 / (1 - v × step) below, truncated to three decimals. The
// small lift keeps an exponent of exactly three decimals (1.07, 0.625) from losing its last
// digit to binary rounding (1069.999...).
double RoundedExponent(int32_t v, double step) {
  const double e = v >= 0 ? 1 + v * step : 1 / (1 - v * step);
  return std::trunc(e * 1000 + 1e-7) / 1000;
}

// The tone table's rows 0, 1 and 3 as outputs 255 - row[x] at these inputs; row 2 is x.
constexpr int kToneInputs[] = {0, 16, 32, 64, 96, 128, 160, 192, 224, 255};
constexpr int kToneSamples[3][10] = {
    {0, 55, 80, 118, 148, 174, 197, 218, 237, 255},
    {0, 30, 51, 87, 119, 149, 177, 204, 231, 255},
    {0, 9, 20, 47, 77, 110, 144, 180, 218, 255},
};

// Piecewise-linear between the samples, rounded to nearest: the rows never fall.
constexpr std::array<std::array<uint8_t, 256>, 4> MakeToneRows() {
  std::array<std::array<uint8_t, 256>, 4> rows{};
  for (int r = 0; r < 4; ++r) {
    for (int x = 0; x < 256; ++x) {
      if (r == 2) {
        rows[r][x] = static_cast<uint8_t>(255 - x);
        continue;
      }
      const int* y = kToneSamples[r < 2 ? r : 2];
      int k = 0;
      while (kToneInputs[k + 1] < x) ++k;
      const int x0 = kToneInputs[k], x1 = kToneInputs[k + 1];
      const int out = y[k] + ((y[k + 1] - y[k]) * (x - x0) * 2 + (x1 - x0)) / (2 * (x1 - x0));
      rows[r][x] = static_cast<uint8_t>(255 - out);
    }
  }
  return rows;
}
constexpr std::array<std::array<uint8_t, 256>, 4> kToneRows = MakeToneRows();

void Identity(uint8_t* table) {
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
}

// The enhanced curve: contrast, lift, then the channel's gamma.
void CurveEnhanced(uint8_t* table, const AdjustValues& s, int32_t v) {
  Identity(table);
  if (s.contrast != 0) CurveContrast(table, s.contrast);
  if (s.lift != 0) CurveSineLift(table, s.lift);
  if (v != 0) CurveGamma(table, v);
}

// The standard curve: the channel's gamma, contrast, then the tone level.
void CurveStandard(uint8_t* table, const AdjustValues& s, int32_t v) {
  Identity(table);
  if (v != 0) CurveGamma(table, v);
  if (s.contrast != 0) CurveContrast(table, s.contrast);
  if (s.tone != kToneNeutral) CurveToneLevel(table, s.tone);
}

using CurveProc = void (*)(uint8_t* table, const AdjustValues& s, int32_t v);

// One curve a channel; a channel whose value equals an earlier one's takes a copy of it.
void BuildColourTables(Pdev* pdev, const AdjustValues& s, CurveProc curve) {
  curve(pdev->pd_PreviewLutRed, s, s.red);
  if (s.green == s.red) {
    std::memcpy(pdev->pd_PreviewLutGreen, pdev->pd_PreviewLutRed, 256);
  } else {
    curve(pdev->pd_PreviewLutGreen, s, s.green);
  }
  if (s.blue == s.red) {
    std::memcpy(pdev->pd_PreviewLutBlue, pdev->pd_PreviewLutRed, 256);
  } else if (s.blue == s.green) {
    std::memcpy(pdev->pd_PreviewLutBlue, pdev->pd_PreviewLutGreen, 256);
  } else {
    curve(pdev->pd_PreviewLutBlue, s, s.blue);
  }
}

void ShareBlue(Pdev* pdev) {
  std::memcpy(pdev->pd_PreviewLutRed, pdev->pd_PreviewLutBlue, 256);
  std::memcpy(pdev->pd_PreviewLutGreen, pdev->pd_PreviewLutBlue, 256);
}

bool QueryFirstWordOf(const Pdev* pdev, uint32_t item, uint32_t* value) {
  uint32_t returned = 0;
  *value = 0;
  return PdevQueryCapability(PdevSourceOf(pdev), item, sizeof *value, value, &returned) && returned >= sizeof *value;
}

int32_t Word(const Pdev* pdev, uint32_t word) { return PdevSettingSigned(pdev, word * 4); }

// The settings that count by item 4105; false when the item cannot be read.
bool ReadAdjustValues(const Pdev* pdev, AdjustValues* s) {
  uint32_t flags[kAdjustFlagCount] = {};
  uint32_t returned = 0;
  if (!PdevQueryCapability(PdevSourceOf(pdev), kItemAdjustFlags, sizeof flags, flags, &returned) || returned < sizeof flags) {
    return false;
  }
  *s = AdjustValues{};
  s->tone = kToneNeutral;
  if (flags[kFlagRed] == 1) s->red = Word(pdev, ps_ColorAdjust11);
  if (flags[kFlagGreen] == 1) s->green = Word(pdev, ps_ColorAdjust12);
  if (flags[kFlagBlue] == 1) s->blue = Word(pdev, ps_ColorAdjust13);
  if (flags[kFlagBalance] == 1) {
    uint32_t arc = 0;
    QueryFirstWordOf(pdev, kRootSplitOrArc, &arc);  // not answered: 0
    if (arc == 0) {
      s->split = Word(pdev, ps_ColorAdjust146);
    } else {
      s->a = Word(pdev, ps_ColorAdjust194);
      s->b = Word(pdev, ps_ColorAdjust195);
    }
  }
  if (flags[kFlagContrast] == 1) s->contrast = Word(pdev, ps_ColorAdjust147);
  if (flags[kFlagTone] == 1) s->tone = Word(pdev, ps_ColorAdjust17);
  if (flags[kFlagLift] == 1) s->lift = Word(pdev, ps_ColorAdjust203);
  return true;
}

using BalanceValue = double (*)(double x, double d);

double SineValue(double x, double d) { return x + std::sin(x / 255 * kPi) * d * 255; }

// The circular arc through (0, 0), (0.5, 0.5 + d) and (1, 1), written without the
// cancellation of u + c - sqrt(q + c^2) when |c| is large (d near 0).
double ArcValue(double x, double d) {
  const double u = x / 255;
  const double c = (d * d - 0.25) / (2 * d);
  const double q = u - u * u;
  const double sign = d > 0 ? 1.0 : -1.0;
  return 255 * (u + sign * q / (std::sqrt(c * c + q) + std::fabs(c)));
}

void Balance(uint8_t* red, uint8_t* green, uint8_t* blue, int32_t a, int32_t b, BalanceValue value) {
  if (a == 0 && b == 0) return;
  double targets[3];
  CurveBalanceTargets(a, b, targets);
  uint8_t* tables[3] = {red, green, blue};
  for (int t = 0; t < 3; ++t) {  // blue last: the others read its values
    const double d = targets[t] - 0.5;
    for (int i = 0; i < 256; ++i) {
      const double x = blue[i];
      tables[t][i] = d == 0 ? blue[i] : ToByte(value(x, d));
    }
  }
}

}  // namespace

void CurveGamma(uint8_t* table, int32_t v) {
  const double e = RoundedExponent(v, 0.01);
  for (int i = 0; i < 256; ++i) table[i] = ToByte(255 * std::pow(table[i] / 255.0, e));
}

void CurveContrast(uint8_t* table, int32_t v) {
  const double e = RoundedExponent(v, 0.02);
  for (int i = 0; i < 256; ++i) {
    const double x = table[i];
    table[i] = ToByte(x <= 127.5 ? 127.5 * std::pow(x / 127.5, e) : 255 - 127.5 * std::pow((255 - x) / 127.5, e));
  }
}

void CurveSineLift(uint8_t* table, int32_t v) {
  for (int i = 0; i < 256; ++i) {
    const double x = table[i];
    table[i] = ToByte(x + std::sin(x / 255 * kPi) * (v / 60.0 / kPi) * 255);
  }
}

uint8_t CurveToneValue(int32_t level, uint8_t x) {
  const int32_t row = level < 1 ? 0 : level > 3 ? 3 : level;
  return static_cast<uint8_t>(255 - kToneRows[row][x]);
}

void CurveToneLevel(uint8_t* table, int32_t level) {
  for (int i = 0; i < 256; ++i) table[i] = CurveToneValue(level, table[i]);
}

void CurveSplitBalance(uint8_t* first, uint8_t* second, int32_t s) {
  const double e = s >= 0 ? 1 + s * 0.004 : 1 / (1 - s * 0.004);
  for (int i = 0; i < 256; ++i) {
    const double x = second[i];
    const double y = 255 * std::pow(x / 255, e);
    second[i] = ToByte(y);
    first[i] = ToByte((x - 0.1 * y) / 0.9);
  }
}

void CurveBalanceTargets(int32_t a, int32_t b, double* targets) {
  double h = std::atan2(static_cast<double>(b), static_cast<double>(a)) * 180 / M_PI;
  if (h < 0) h += 360;
  const double fa = a / 255.0, fb = b / 255.0;
  const double r = std::sqrt(fa * fa * 0.01 + fb * fb * 0.01);
  double red, green, blue;
  if (h < 60) {
    red = 0.5 + r - 2 * r * h / 60, green = 0.5 + r, blue = 0.5 - r;
  } else if (h < 120) {
    red = 0.5 - r, green = 0.5 + r, blue = 0.5 - r + 2 * r * (h - 60) / 60;
  } else if (h < 180) {
    red = 0.5 - r, green = 0.5 + r - 2 * r * (h - 120) / 60, blue = 0.5 + r;
  } else if (h < 240) {
    red = 0.5 - r + 2 * r * (h - 180) / 60, green = 0.5 - r, blue = 0.5 + r;
  } else if (h < 300) {
    red = 0.5 + r, green = 0.5 - r, blue = 0.5 + r - 2 * r * (h - 240) / 60;
  } else {
    red = 0.5 + r, green = 0.5 - r + 2 * r * (h - 300) / 60, blue = 0.5 - r;
  }
  targets[0] = red, targets[1] = green, targets[2] = blue;
}

void CurveBalanceSine(uint8_t* red, uint8_t* green, uint8_t* blue, int32_t a, int32_t b) {
  Balance(red, green, blue, a, b, SineValue);
}

void CurveBalanceArc(uint8_t* red, uint8_t* green, uint8_t* blue, int32_t a, int32_t b) {
  Balance(red, green, blue, a, b, ArcValue);
}

bool PreviewBuildAdjustLuts(Pdev* pdev, bool colour) {
  pdev->pd_PreviewLutsBuilt = 0;
  uint32_t kind = 0;
  if (pdev->pd_Settings == nullptr || !QueryFirstWordOf(pdev, kItemPreviewCurves, &kind) || kind == 0) return false;
  AdjustValues s{};
  if (!ReadAdjustValues(pdev, &s)) return false;
  if (s.red == 0 && s.green == 0 && s.blue == 0 && s.contrast == 0 && s.split == 0 && s.a == 0 && s.b == 0 &&
      s.lift == 0 && s.tone == kToneNeutral) {
    return false;
  }
  const bool enhanced = kind == kCurvesEnhanced;
  const CurveProc curve = enhanced ? CurveEnhanced : CurveStandard;
  if (colour) {
    BuildColourTables(pdev, s, curve);
  } else {
    curve(pdev->pd_PreviewLutBlue, s, 0);
    if (!enhanced && Word(pdev, kGreyBalanceChoice) == 0) {
      CurveSplitBalance(pdev->pd_PreviewLutRed, pdev->pd_PreviewLutBlue, s.split);
      std::memcpy(pdev->pd_PreviewLutGreen, pdev->pd_PreviewLutRed, 256);
    } else {
      ShareBlue(pdev);
      if (enhanced) {
        CurveBalanceSine(pdev->pd_PreviewLutRed, pdev->pd_PreviewLutGreen, pdev->pd_PreviewLutBlue, s.a, s.b);
      } else {
        CurveBalanceArc(pdev->pd_PreviewLutRed, pdev->pd_PreviewLutGreen, pdev->pd_PreviewLutBlue, s.a, s.b);
      }
    }
  }
  pdev->pd_PreviewLutsBuilt = 1;
  return true;
}

bool PreviewFreeLuts(Pdev* pdev) {
  pdev->pd_PreviewLutsBuilt = 0;
  return true;
}

bool PreviewApplyLuts(const Pdev* pdev, uint8_t* row, uint32_t pixels) {
  if (!pdev->pd_PreviewLutsBuilt) return false;
  for (uint32_t i = 0; i < pixels; ++i, row += 3) {
    row[0] = pdev->pd_PreviewLutBlue[row[0]];
    row[1] = pdev->pd_PreviewLutGreen[row[1]];
    row[2] = pdev->pd_PreviewLutRed[row[2]];
  }
  return true;
}
