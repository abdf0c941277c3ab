#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ddi/preview.h"
#include "platform/win_file.h"
#include "tests/driver/ddi/pdev_fixture.h"
#include "tests/driver/ddi/preview_support.h"

namespace {

using Table = std::array<uint8_t, 256>;
using Real = long double;
constexpr Real kPi8 = 3.14159265L;  // the curves' own value of pi

// The curve formulas evaluated in long double, the exponents in exact decimals: with
// v >= 0 the exponent 1 + v/100 has at most two decimals, below it is 1000 / (1 - v/100)
// truncated, an integer division.
Real ExpOf(int32_t v, int64_t per) {  // per: 100 for gamma, 50 for contrast
  if (v >= 0) return 1 + static_cast<Real>(v) / per;
  return static_cast<Real>((1000 * per) / (per - static_cast<int64_t>(v))) / 1000;
}
int Truncated(Real y) { return y <= 0 ? 0 : y >= 255 ? 255 : static_cast<int>(y); }

int GammaOf(int x, int32_t v) { return Truncated(255 * std::pow(x / 255.0L, ExpOf(v, 100))); }
int ContrastOf(int x, int32_t v) {
  const Real e = ExpOf(v, 50);
  return Truncated(x <= 127.5L ? 127.5L * std::pow(x / 127.5L, e) : 255 - 127.5L * std::pow((255 - x) / 127.5L, e));
}
int LiftOf(int x, int32_t v) { return Truncated(x + std::sin(x / 255.0L * kPi8) * (v / 60.0L / kPi8) * 255); }

// The balance targets (red, green, blue) by the hue sectors, in long double.
void TargetsOf(int32_t a, int32_t b, Real* t) {
  Real h = std::atan2(static_cast<Real>(b), static_cast<Real>(a)) * 180 / 3.141592653589793238462643L;
  if (h < 0) h += 360;
  const Real r = std::sqrt((a / 255.0L) * (a / 255.0L) * 0.01L + (b / 255.0L) * (b / 255.0L) * 0.01L);
  const Real lo = 0.5L - r, hi = 0.5L + r;
  if (h < 60) {
    t[0] = hi - 2 * r * h / 60, t[1] = hi, t[2] = lo;
  } else if (h < 120) {
    t[0] = lo, t[1] = hi, t[2] = lo + 2 * r * (h - 60) / 60;
  } else if (h < 180) {
    t[0] = lo, t[1] = hi - 2 * r * (h - 120) / 60, t[2] = hi;
  } else if (h < 240) {
    t[0] = lo + 2 * r * (h - 180) / 60, t[1] = lo, t[2] = hi;
  } else if (h < 300) {
    t[0] = hi, t[1] = lo, t[2] = hi - 2 * r * (h - 240) / 60;
  } else {
    t[0] = hi, t[1] = lo + 2 * r * (h - 300) / 60, t[2] = lo;
  }
}

// The arc through (0, 0), (0.5, 0.5 + d), (1, 1) as the plain formula gives it.
Real ArcOf(Real x, Real d) {
  if (std::fabs(d) < 1e-12L) return x;
  const Real u = x / 255, c = (d * d - 0.25L) / (2 * d);
  const Real root = std::sqrt(u - u * u + c * c);
  return 255 * (d > 0 ? u + c + root : u + c - root);
}

Table Ramp() {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  return t;
}
// A table that is not the identity, so that a step shows it works on entries' values.
Table Shuffled() {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
  return t;
}

}  // namespace

// The single-table steps against the formulas over a grid of settings, from two tables.
TEST(PreviewCurves, StepsFollowTheirFormulasWithinOne) {
  struct Step {
    const char* name;
    void (*apply)(uint8_t*, int32_t);
    int (*oracle)(int, int32_t);
    std::vector<int32_t> values;
  };
  const Step kSteps[] = {
      {"gamma", CurveGamma, GammaOf, {-1000, -100, -60, -37, -1, 1, 7, 25, 50, 100, 250, 100000}},
      {"contrast", CurveContrast, ContrastOf, {-1000, -100, -30, -1, 1, 3, 25, 50, 100, 400}},
      {"lift", CurveSineLift, LiftOf, {-100000, -200, -60, -1, 1, 30, 100, 500, 100000}},
  };
  for (const Step& s : kSteps) {
    for (int32_t v : s.values) {
      for (const Table& start : {Ramp(), Shuffled()}) {
        Table t = start;
        s.apply(t.data(), v);
        for (int i = 0; i < 256; ++i) {
          ASSERT_NEAR(t[i], s.oracle(start[i], v), 1) << s.name << " v " << v << " entry " << i;
        }
      }
    }
  }
}

// Rows 0, 1 and 3 pass through every sample, run from 0 to 255 and never fall; level 2 is
// the identity, levels below 1 take row 0 and above 3 row 3.
TEST(PreviewCurves, ToneLevelsPassThroughTheirSamples) {
  const int kInputs[] = {16, 32, 64, 96, 128, 160, 192, 224};
  const int kSamples[4][8] = {{55, 80, 118, 148, 174, 197, 218, 237},
                              {30, 51, 87, 119, 149, 177, 204, 231},
                              {16, 32, 64, 96, 128, 160, 192, 224},
                              {9, 20, 47, 77, 110, 144, 180, 218}};
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(CurveToneValue(level, static_cast<uint8_t>(kInputs[k])), kSamples[level][k]);
    EXPECT_EQ(CurveToneValue(level, 0), 0);
    EXPECT_EQ(CurveToneValue(level, 255), 255);
    for (int x = 1; x < 256; ++x) ASSERT_GE(CurveToneValue(level, x), CurveToneValue(level, x - 1)) << x;
    // Piecewise-linear between the samples, to the nearest value.
    const int kAll[] = {0, 16, 32, 64, 96, 128, 160, 192, 224, 255};
    for (int k = 0; k + 1 < 10; ++k) {
      const int x0 = kAll[k], x1 = kAll[k + 1];
      const int y0 = k == 0 ? 0 : kSamples[level][k - 1], y1 = k == 8 ? 255 : kSamples[level][k];
      for (int x = x0; x <= x1; ++x) {
        const double want = y0 + (y1 - y0) * double(x - x0) / (x1 - x0);
        ASSERT_NEAR(CurveToneValue(level, x), want, 0.5 + 1e-9) << x;
      }
    }
  }
  Table t = Shuffled();
  CurveToneLevel(t.data(), 2);
  EXPECT_EQ(t, Shuffled());
  for (int x = 0; x < 256; ++x) {
    ASSERT_EQ(CurveToneValue(7, x), CurveToneValue(3, x));
    ASSERT_EQ(CurveToneValue(-5, x), CurveToneValue(0, x));
  }
}

// Hand-derived targets: h = 90 (0, 100), h = 0, h = 180 and h = 270.
TEST(PreviewCurves, BalanceTargetsByHue) {
  double t[3];
  CurveBalanceTargets(0, 100, t);
  EXPECT_NEAR(t[0], 0.4607843, 1e-7);
  EXPECT_NEAR(t[1], 0.5392157, 1e-7);
  EXPECT_NEAR(t[2], 0.5, 1e-12);
  const double r = std::sqrt(2.0) * 100 / 255 * 0.1;  // (100, 100) and its turns
  struct Case {
    int32_t a, b;
    double red, green, blue;
  };
  const double r1 = 0.1 * 100 / 255.0;
  for (const Case& c : {Case{100, 0, 0.5 + r1, 0.5 + r1, 0.5 - r1}, Case{-100, 0, 0.5 - r1, 0.5 - r1, 0.5 + r1},
                        Case{0, -100, 0.5 + r1, 0.5 - r1, 0.5}, Case{-100, -100, 0.5 + 0.5 * r, 0.5 - r, 0.5 + r}}) {
    CurveBalanceTargets(c.a, c.b, t);
    EXPECT_NEAR(t[0], c.red, 1e-9) << c.a << "," << c.b;
    EXPECT_NEAR(t[1], c.green, 1e-9) << c.a << "," << c.b;
    EXPECT_NEAR(t[2], c.blue, 1e-9) << c.a << "," << c.b;
  }
}

// The two balance steps make red and green from the blue table's values and change blue last,
// each within one of its formula; (0, 0) leaves every table.
TEST(PreviewCurves, BalanceStepsFollowTheirFormulas) {
  const int32_t kValues[] = {-600, -255, -100, -40, -7, -2, -1, 0, 1, 2, 9, 60, 150, 600};
  for (int32_t a : kValues) {
    for (int32_t b : kValues) {
      Real targets[3];
      TargetsOf(a, b, targets);
      bool arc_ok = true;
      for (Real t : targets) arc_ok = arc_ok && std::fabs(t - 0.5L) < 0.5L;
      for (int arc = 0; arc < 2; ++arc) {
        if (arc == 1 && !arc_ok) continue;  // the arc's own range: targets inside (0, 1)
        SCOPED_TRACE(std::string(arc ? "arc " : "sine ") + std::to_string(a) + "," + std::to_string(b));
        const Table blue_in = Shuffled();
        Table red{}, green{}, blue = blue_in;
        red.fill(1), green.fill(2);
        (arc ? CurveBalanceArc : CurveBalanceSine)(red.data(), green.data(), blue.data(), a, b);
        if (a == 0 && b == 0) {
          EXPECT_EQ(blue, blue_in);
          EXPECT_EQ(red[7], 1);
          continue;
        }
        Table* tables[3] = {&red, &green, &blue};
        for (int t = 0; t < 3; ++t) {
          const Real d = targets[t] - 0.5L;
          for (int i = 0; i < 256; ++i) {
            const Real x = blue_in[i];
            const Real want = arc ? ArcOf(x, d) : x + std::sin(x / 255 * kPi8) * d * 255;
            ASSERT_NEAR((*tables[t])[i], Truncated(want), 1) << "table " << t << " entry " << i;
          }
        }
      }
    }
  }
  // (0, -2): the blue target is 0.5 exactly, so the blue arc is the identity, not a half-way
  // table from a cancelled difference; and so for a = 0 and every b below 0.
  for (int32_t b = -1; b >= -50; --b) {
    Table red{}, green{}, blue = Ramp();
    CurveBalanceArc(red.data(), green.data(), blue.data(), 0, b);
    for (int i = 0; i < 256; ++i) ASSERT_NEAR(blue[i], i, 1) << "b " << b << " entry " << i;
  }
}

// The split balance at the extremes stays within a byte (UBSan sees any overflowing
// conversion) and follows its formula elsewhere.
TEST(PreviewCurves, SplitBalanceClampsAndFollowsItsFormula) {
  for (int32_t s : {-100000, -1000, -250, -30, 0, 1, 40, 250, 10000, 1000000}) {
    const Table start = Shuffled();
    Table first{}, second = start;
    CurveSplitBalance(first.data(), second.data(), s);
    const Real e = s >= 0 ? 1 + s * 0.004L : 1 / (1 - s * 0.004L);
    for (int i = 0; i < 256; ++i) {
      const Real x = start[i];
      const Real y = 255 * std::pow(x / 255, e);
      ASSERT_NEAR(second[i], Truncated(y), 1) << s << " " << i;
      ASSERT_NEAR(first[i], Truncated((x - 0.1L * y) / 0.9L), 1) << s << " " << i;
    }
  }
}

namespace {

// The tables as the record builds them, with the model altered for the preview items.
class PreviewTables : public PdevFixture {
 protected:
  void TearDown() override {
    if (pdev_ != nullptr) DrvDisablePDEV(pdev_);
    PdevFixture::TearDown();
  }
  // A colour record with these model lines; the settings words then set directly.
  void Make(const std::vector<std::pair<std::string, std::string>>& edits) {
    if (pdev_ != nullptr) DrvDisablePDEV(pdev_);
    pdev_ = nullptr;
    UseAlteredModel(edits);
    pdev_ = Enable(TestMode{true, DMRES_LOW, DMPAPER_A4, false});
    ASSERT_NE(pdev_, nullptr) << GetLastError();
    for (uint32_t w : {11u, 12u, 13u, 146u, 147u, 194u, 195u, 197u, 203u}) pdev_->pd_Settings[w] = 0;
    pdev_->pd_Settings[17] = 2;
  }
  void Set(uint32_t word, int32_t value) { pdev_->pd_Settings[word] = static_cast<uint32_t>(value); }
  Table Red() const { return ToTable(pdev_->pd_PreviewLutRed); }
  Table Green() const { return ToTable(pdev_->pd_PreviewLutGreen); }
  Table Blue() const { return ToTable(pdev_->pd_PreviewLutBlue); }
  static Table ToTable(const uint8_t* p) {
    Table t{};
    std::memcpy(t.data(), p, 256);
    return t;
  }
  static Table Standard(int32_t v, int32_t c, int32_t tone) {
    Table t = Ramp();
    if (v != 0) CurveGamma(t.data(), v);
    if (c != 0) CurveContrast(t.data(), c);
    if (tone != 2) CurveToneLevel(t.data(), tone);
    return t;
  }
  static Table Enhanced(int32_t v, int32_t c, int32_t lift) {
    Table t = Ramp();
    if (c != 0) CurveContrast(t.data(), c);
    if (lift != 0) CurveSineLift(t.data(), lift);
    if (v != 0) CurveGamma(t.data(), v);
    return t;
  }

  Pdev* pdev_ = nullptr;
};

const std::pair<std::string, std::string> kStandard = {"drv 4221", "drv 4221 : u32 1"};
const std::pair<std::string, std::string> kEnhanced = {"drv 4221", "drv 4221 : u32 2"};
// Every slot of item 4105 counts.
const std::pair<std::string, std::string> kAllFlags = {"drv 4105", "drv 4105 : u32 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"};
const std::pair<std::string, std::string> kArcPair = {"root 153", "root 153 : u32 1"};

}  // namespace

// Which settings count, which curves they choose and which tables are copies of which.
TEST_F(PreviewTables, SettingsChooseCurvesAndCopies) {
  // The shipped model answers item 4221 with 0: no tables whatever is set.
  Make({});
  Set(11, 30);
  EXPECT_FALSE(PreviewBuildAdjustLuts(pdev_, true));
  EXPECT_EQ(pdev_->pd_PreviewLutsBuilt, 0);

  // Standard colour curves: red and green equal (a copy), blue its own; slots 7 and 15 of the
  // shipped item 4105 are off, so S and L do not count.
  Make({kStandard});
  Set(11, 10), Set(12, 10), Set(13, -20), Set(147, 5), Set(17, 1), Set(146, 99), Set(203, 40);
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, true));
  EXPECT_EQ(pdev_->pd_PreviewLutsBuilt, 1);
  EXPECT_EQ(Red(), Standard(10, 5, 1));
  EXPECT_EQ(Green(), Red());
  EXPECT_EQ(Blue(), Standard(-20, 5, 1));
  // B equal to G (not R) copies green.
  Set(11, 3), Set(12, -8), Set(13, -8);
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, true));
  EXPECT_EQ(Red(), Standard(3, 5, 1));
  EXPECT_EQ(Blue(), Standard(-8, 5, 1));
  EXPECT_EQ(Green(), Blue());
  // Nothing to adjust (the uncounted S and L aside): no tables, the flag cleared.
  Set(11, 0), Set(12, 0), Set(13, 0), Set(147, 0), Set(17, 2);
  EXPECT_FALSE(PreviewBuildAdjustLuts(pdev_, true));
  EXPECT_EQ(pdev_->pd_PreviewLutsBuilt, 0);

  // Enhanced colour curves with the lift counting.
  Make({kEnhanced, kAllFlags});
  Set(11, 15), Set(12, -15), Set(13, 40), Set(147, -10), Set(203, 30);
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, true));
  EXPECT_EQ(Red(), Enhanced(15, -10, 30));
  EXPECT_EQ(Green(), Enhanced(-15, -10, 30));
  EXPECT_EQ(Blue(), Enhanced(40, -10, 30));

  // Grey, standard, word 197 = 0: the split balance of S over the base curve.
  Make({kStandard, kAllFlags});
  Set(146, 120), Set(147, 8), Set(17, 3), Set(11, 50);  // R does not make a grey table
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, false));
  Table red{}, blue = Standard(0, 8, 3);
  CurveSplitBalance(red.data(), blue.data(), 120);
  EXPECT_EQ(Blue(), blue);
  EXPECT_EQ(Red(), red);
  EXPECT_EQ(Green(), red);

  // Grey, standard, word 197 = 1, root item 153 = 1: the arc of (a, b); (0, 0) shares one table.
  Make({kStandard, kAllFlags, kArcPair});
  Set(197, 1), Set(194, 40), Set(195, -70), Set(147, 6);
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, false));
  Table r2 = Standard(0, 6, 2), g2 = r2, b2 = r2;
  CurveBalanceArc(r2.data(), g2.data(), b2.data(), 40, -70);
  EXPECT_EQ(Red(), r2);
  EXPECT_EQ(Green(), g2);
  EXPECT_EQ(Blue(), b2);
  Set(194, 0), Set(195, 0);
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, false));
  EXPECT_EQ(Red(), Standard(0, 6, 2));
  EXPECT_EQ(Green(), Red());
  EXPECT_EQ(Blue(), Red());

  // Grey, enhanced: the sine balance.
  Make({kEnhanced, kAllFlags, kArcPair});
  Set(194, -30), Set(195, 90), Set(203, -20);
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, false));
  Table r3 = Enhanced(0, 0, -20), g3 = r3, b3 = r3;
  CurveBalanceSine(r3.data(), g3.data(), b3.data(), -30, 90);
  EXPECT_EQ(Red(), r3);
  EXPECT_EQ(Green(), g3);
  EXPECT_EQ(Blue(), b3);

  // Applying and dropping the tables.
  uint8_t row[6] = {0, 128, 255, 10, 20, 30};
  ASSERT_TRUE(PreviewApplyLuts(pdev_, row, 2));
  EXPECT_EQ(row[0], b3[0]);
  EXPECT_EQ(row[1], g3[128]);
  EXPECT_EQ(row[2], r3[255]);
  EXPECT_EQ(row[5], r3[30]);
  EXPECT_TRUE(PreviewFreeLuts(pdev_));
  EXPECT_EQ(pdev_->pd_PreviewLutsBuilt, 0);
  EXPECT_FALSE(PreviewApplyLuts(pdev_, row, 2));

  // Item 4105 unreadable (the record needs it to be made, so it goes afterwards): no tables.
  Make({kStandard});
  Set(11, 10);
  ASSERT_TRUE(PreviewBuildAdjustLuts(pdev_, true));
  UseAlteredModel({kStandard, {"drv 4105", ""}});
  EXPECT_FALSE(PreviewBuildAdjustLuts(pdev_, true));
  EXPECT_EQ(pdev_->pd_PreviewLutsBuilt, 0);
}

// The tables reach the page: the grey palette holds (blue, green, red) of each entry and a
// 24-bit colour page's rows pass through them.
TEST_F(PreviewTables, PaletteAndRowsCarryTheTables) {
  Make({kStandard, kAllFlags});
  ASSERT_TRUE(CreateDirectoryW(u"C:\\pv", nullptr));
  Previewer p(u"C:\\pv\\tables.zpv");
  pdev_->pd_PreviewMode = 1;
  pdev_->pd_ImageWidth = 16, pdev_->pd_ImageHeight = 4, pdev_->pd_Orientation = 0;
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour);
    pdev_->pd_ColorMode = kColorBgr24, pdev_->pd_BitsPerPixel = 24, pdev_->pd_ColourPrint = colour;
    pdev_->pd_EraseColor = 0xFFFFFFFF;
    Set(146, -200), Set(11, 20), Set(12, -40), Set(13, 60);
    p.Create(48, 92);
    uint32_t record = 0, image = 0;
    HANDLE file = PreviewOpenFile(p.Path().c_str(), &record, &image, pdev_);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    pdev_->pd_PreviewOffset = image;
    ASSERT_TRUE(PreviewWriteInfo(pdev_, file, record));
    ASSERT_TRUE(PreviewWriteBmpHeader(pdev_, file));
    ASSERT_EQ(pdev_->pd_PreviewLutsBuilt, 1);
    // A band of 16 × 4 whose pixel x has (b, g, r) = (16x, 16x + 1, 16x + 2).
    std::vector<uint8_t> bits(48 * 4);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 16; ++x) {
        bits[48 * y + 3 * x] = static_cast<uint8_t>(16 * x);
        bits[48 * y + 3 * x + 1] = static_cast<uint8_t>(16 * x + 1);
        bits[48 * y + 3 * x + 2] = static_cast<uint8_t>(16 * x + 2);
      }
    }
    SURFOBJ band{};
    band.pvScan0 = bits.data();
    band.lDelta = 48;
    pdev_->pd_BandLeft = 0, pdev_->pd_BandTop = 0, pdev_->pd_BandCx = 16, pdev_->pd_BandCy = 4;
    pdev_->pd_StateFlags |= kStateBandErased;
    ASSERT_TRUE(PreviewWriteBand(&band, pdev_, file));
    pdev_->pd_StateFlags &= ~kStateBandErased;
    const Table red = Red(), green = Green(), blue = Blue();
    pdev_->pd_PreviewFile = file;
    PreviewClosePage(pdev_);
    EXPECT_EQ(pdev_->pd_PreviewLutsBuilt, 0);
    const Bmp b = ReadBmp(p.Bytes(), 92);
    ASSERT_TRUE(b.ok) << b.error;
    if (!colour) {
      ASSERT_EQ(b.bits, 8);
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(b.palette[i], uint32_t{red[i]} << 16 | uint32_t{green[i]} << 8 | blue[i]) << i;
      }
    } else {
      ASSERT_EQ(b.bits, 24);
      for (int x = 0; x < 16; ++x) {
        const uint32_t want = uint32_t{red[16 * x + 2]} << 16 | uint32_t{green[16 * x + 1]} << 8 | blue[16 * x];
        ASSERT_EQ(b.At(x, 3), want) << x;
      }
    }
  }
}
