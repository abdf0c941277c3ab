// The keyed curve lists: one curve per parameter value, found again, no shared keys.
#include "driver/imaging/pattern_curve_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "platform/win_base.h"

namespace {

TEST(PatternCurveLists, ShiftPairsNeverShareACurve) {
  // (100, b) and (-100, b + 1) collide under b x 200 + a; every pair must have its own key.
  std::map<int32_t, std::pair<int, int>> seen;
  for (int b = -50; b <= 50; ++b)
    for (int a = -100; a <= 100; ++a) {
      const auto [it, fresh] = seen.emplace(PatternCurveKey(kCurveShiftRed, a, b), std::make_pair(a, b));
      EXPECT_TRUE(fresh) << a << "," << b << " shares its key with " << it->second.first << "," << it->second.second;
    }
  PatternPrintCurveLists* lists = PatternPrintAllocTables();
  ASSERT_NE(lists, nullptr);
  const uint8_t* one = PatternPrintCurveFor(lists, kCurveShiftGreen, 100, 3);
  const uint8_t* two = PatternPrintCurveFor(lists, kCurveShiftGreen, -100, 4);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  uint8_t want[256];
  PatternCurveShift(kShiftGreen, -100, 4, want);
  EXPECT_EQ(std::memcmp(two, want, 256), 0);
  PatternPrintFreeTables(lists);
}

TEST(PatternCurveLists, CurvesAreMadeOncePerValueAndFoundAgain) {
  PatternPrintCurveLists* lists = PatternPrintAllocTables();
  ASSERT_NE(lists, nullptr);
  // Many values: the lists grow past their first storage.
  const uint8_t* first[101] = {};
  for (int p = -50; p <= 50; ++p) first[p + 50] = PatternPrintCurveFor(lists, kCurveDensity, p, 0);
  for (int p = -50; p <= 50; ++p) {
    EXPECT_EQ(PatternPrintCurveFor(lists, kCurveDensity, p, 0), first[p + 50]) << p;
    uint8_t want[256];
    PatternCurveDensity(p, want);
    EXPECT_EQ(std::memcmp(first[p + 50], want, 256), 0) << p;
  }
  EXPECT_EQ(lists->pcls_Lists[kCurveDensity].pcl_Count, 101u);
  EXPECT_EQ(PatternPrintFindCurve(lists, kCurveTone, 5), nullptr);  // each kind its own list
  EXPECT_EQ(PatternPrintFindCurve(lists, 6, 5), nullptr);
  // A kind out of range gives an unregistered identity.
  uint8_t* identity = PatternPrintMakeCurve(lists, 9, 0, 0);
  ASSERT_NE(identity, nullptr);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(identity[v], v);
  GlobalFree(identity);
  PatternPrintFreeCurves(lists);
  EXPECT_EQ(PatternPrintFindCurve(lists, kCurveDensity, 0), nullptr);
  EXPECT_NE(PatternPrintCurveFor(lists, kCurveTone, 36, 0), nullptr);
  PatternPrintFreeTables(lists);
  PatternPrintFreeTables(nullptr);
}

}  // namespace
