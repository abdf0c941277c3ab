// The scaler's constant tables checked against the statements they must satisfy, so that a
// slip in one entry shows.
#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "driver/imaging/scaler_priv.h"

namespace {

const ScalerKeepEntry* Find(uint32_t c, uint32_t pattern) {
  const ScalerKeepCase& k = kScalerKeepCases[c];
  for (uint32_t i = 0; i < k.count; ++i) {
    if (k.entries[i].pattern == pattern) return &k.entries[i];
  }
  return nullptr;
}

TEST(ScalerTables, SmoothTableListsEachPatternOnceAndItsCasesPairWithComplements) {
  // 348 patterns are listed, each under one value: a pattern listed twice leaves fewer.
  uint32_t nonzero = 0;
  for (uint8_t v : kScalerSmoothTable) nonzero += v != 0;
  EXPECT_EQ(nonzero, 348u);
  // Cases 6, 8, 10, 12, 14, 16 hold the complements of 5, 7, 9, 11, 13, 15; case 3 of case 2;
  // case 1 is closed under complement.
  const uint32_t kPairs[][2] = {{5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}, {15, 16}, {2, 3}, {1, 1}};
  for (const auto& pair : kPairs) {
    uint32_t a_count = 0, b_count = 0;
    for (uint32_t p = 0; p < 512; ++p) {
      a_count += kScalerSmoothTable[p] == pair[0];
      b_count += kScalerSmoothTable[p] == pair[1];
      if (kScalerSmoothTable[p] == pair[0]) {
        EXPECT_EQ(kScalerSmoothTable[511 - p], pair[1]) << p;
      }
    }
    EXPECT_EQ(a_count, b_count) << pair[0];
  }
  // Blend weights of complementary patterns make (nearly) 256 together; 161 and 266 (105)
  // against 350 and 245 (170) are the table's own exceptions.
  const std::set<uint32_t> kOdd = {161, 266, 245, 350};
  for (uint32_t p = 0; p < 512; ++p) {
    const uint32_t w = kScalerSmoothTable[p];
    if (w <= 16) continue;
    const uint32_t c = kScalerSmoothTable[511 - p];
    ASSERT_GT(c, 16u) << p;
    if (kOdd.count(p) != 0) {
      EXPECT_EQ(w + c, 275u) << p;
    } else {
      EXPECT_TRUE(w + c >= 254 && w + c <= 256) << p << " " << w << "+" << c;
    }
  }
}

TEST(ScalerTables, PredicatesOfComplementaryCasesAreComplements) {
  // The complement of "p & k = v" is "p & k = k ^ v"; all and none trade places the same way.
  const uint32_t kPairs[][2] = {{5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}, {15, 16}, {2, 3}, {1, 1}};
  uint32_t mismatches = 0;
  for (const auto& pair : kPairs) {
    const ScalerKeepCase& a = kScalerKeepCases[pair[0]];
    ASSERT_GT(a.count, 0u);
    for (uint32_t i = 0; i < a.count; ++i) {
      const ScalerKeepEntry& e = a.entries[i];
      const uint32_t cp = e.pattern == kAnyPattern ? kAnyPattern : 511 - e.pattern;
      const ScalerKeepEntry* f = Find(pair[1], cp);
      ASSERT_NE(f, nullptr) << pair[0] << ":" << e.pattern;
      ASSERT_EQ(f->count, e.count);
      // Clauses are ORed: each needs its complement somewhere in the other entry.
      for (uint32_t k = 0; k < e.count; ++k) {
        const ScalerClause& c = e.clause[k];
        bool found = false;
        for (uint32_t j = 0; j < f->count; ++j) {
          const ScalerClause& d = f->clause[j];
          found = found || (d.mask == c.mask && d.negate == c.negate && d.value == (c.mask ^ c.value));
        }
        if (!found) {
          ++mismatches;
          // The one known break: case 6, pattern 496 has p & 0x8600 = 0x8400 where 0x8200 pairs.
          EXPECT_EQ(f->pattern, 496u) << pair[0] << ":" << e.pattern;
          EXPECT_EQ(c.mask, 0x8600u);
          EXPECT_EQ(f->clause[k].value, 0x8400u);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 1u);
  // Every case-listed pattern of cases with predicates has one; none of the others has.
  for (uint32_t p = 0; p < 512; ++p) {
    const uint32_t v = kScalerSmoothTable[p];
    if (v >= 1 && v <= 16 && v != 4 && v != 13 && v != 14) {
      EXPECT_NE(Find(v, p), nullptr) << p;
    }
  }
}

TEST(ScalerTables, KeepTestReadsMasksOfTheFiveByFivePattern) {
  struct Case {
    uint32_t smooth_case, p9, p25;
    int keep;
  };
  const Case kCases[] = {
      {2, 3, 0x1000, 1},          // pattern 3, nothing bright under 0x408
      {2, 3, 0x1008, 0},          // a bright pixel two rows down... under the mask
      {2, 3, 0x1400, 0},
      {2, 6, 0x408, 1},           // pattern 6 looks at 0x4002 only
      {2, 7, 0, 0},               // a pattern the case does not list
      {3, 508, 0x408, 1},
      {3, 508, 0x400, 0},
      {5, 15, 0x400, 1},          // first clause p & 0x8600 = 0x400
      {5, 15, 0x840C | 0x8600, 0},
      {5, 15, 0, 1},              // none 0x840C
      {13, 84, 0x4, 1},           // any pattern: not none 0x404404
      {13, 84, 0, 0},
      {14, 238, 0x404404, 0},
      {14, 238, 0x404400, 1},
      {1, 27, 0x840C, 0},         // p & 0x20860C != 0x840C
      {1, 27, 0x840D, 0},
      {1, 27, 0x8408, 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ScalerKeepTest(c.smooth_case, c.p9, c.p25), c.keep) << c.smooth_case << "/" << c.p9 << "/" << std::hex << c.p25;
  }
}

TEST(ScalerTables, ClassEdgeCurveAndBlendTables) {
  for (uint32_t p = 0; p < 512; ++p) EXPECT_EQ(kScalerRgbClassTable[p], kScalerRgbClassTable[511 - p]) << p;
  uint32_t classed = 0;
  for (uint8_t v : kScalerRgbClassTable) classed += v != 0;
  EXPECT_EQ(classed, 16u);
  EXPECT_EQ(kScalerRgbClassTable[7], 1u);
  EXPECT_EQ(kScalerRgbClassTable[292], 3u);
  for (uint32_t x = 0; x < 512; ++x) {
    const int bits = std::popcount(x);
    EXPECT_EQ(kScalerRgbEdgeTable[x], bits <= 3 ? 0u : bits <= 5 ? 2u : 1u);
  }
  EXPECT_EQ(kScalerEdgeCurve.size(), 256u);
  EXPECT_EQ(kScalerEdgeCurve[0], 0u);
  EXPECT_EQ(kScalerEdgeCurve[255], 255u);
  for (uint32_t i = 1; i < 256; ++i) EXPECT_GE(kScalerEdgeCurve[i], kScalerEdgeCurve[i - 1]) << i;
  // Fixed points of the runs at both ends and the middle.
  EXPECT_EQ(kScalerEdgeCurve[9], 0u);
  EXPECT_EQ(kScalerEdgeCurve[10], 1u);
  EXPECT_EQ(kScalerEdgeCurve[34], 7u);
  EXPECT_EQ(kScalerEdgeCurve[35], 8u);
  EXPECT_EQ(kScalerEdgeCurve[241], 252u);
  EXPECT_EQ(kScalerEdgeCurve[242], 253u);
  EXPECT_EQ(kScalerEdgeCurve[252], 255u);
  for (uint32_t k = 0; k < 20; ++k) {
    const uint32_t sum = kScalerBlendWeightHigh[k] + kScalerBlendWeightLow[k];
    const bool empty = k == 0 || k == 1 || k == 4 || k >= 17;
    EXPECT_EQ(sum, empty ? 0u : 256u) << k;
  }
}

}  // namespace
