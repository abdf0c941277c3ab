// Step tables, window maps and the line feed.
#include <gtest/gtest.h>

#include <vector>

#include "driver/imaging/scaler_priv.h"
#include "platform/win_base.h"

namespace {

std::vector<uint16_t> Steps(uint32_t a, uint32_t b) {
  uint8_t* table = nullptr;
  size_t size = 0;
  const uint32_t shorter = a < b ? a : b;
  EXPECT_EQ(ScalerBuildSteps(a, b, (shorter + 1ull) * 2, &table, &size), kScalerOk);
  std::vector<uint16_t> out(reinterpret_cast<uint16_t*>(table), reinterpret_cast<uint16_t*>(table) + shorter + 1);
  GlobalFree(table);
  return out;
}

TEST(ScalerSteps, TablesDistributeTheLongerLength) {
  EXPECT_EQ(Steps(3, 8), (std::vector<uint16_t>{3, 2, 3, 0}));
  EXPECT_EQ(Steps(8, 3), (std::vector<uint16_t>{3, 2, 3, 0}));
  EXPECT_EQ(Steps(5, 5), (std::vector<uint16_t>{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(Steps(4, 10), (std::vector<uint16_t>{3, 2, 3, 2, 0}));
  // Entry i is C(i + 1) - C(i), C(j) = (j L + S / 2) / S: checked for every pair up to 300.
  for (uint32_t a = 1; a <= 300; a += (a < 40 ? 1 : 7)) {
    for (uint32_t b = 1; b <= 300; ++b) {
      const std::vector<uint16_t> t = Steps(a, b);
      const uint64_t S = a < b ? a : b, L = a < b ? b : a;
      uint64_t sum = 0;
      for (uint64_t i = 0; i < S; ++i) {
        const uint64_t expect = ((i + 1) * L + S / 2) / S - (i * L + S / 2) / S;
        ASSERT_EQ(t[i], expect) << a << "->" << b << " @" << i;
        sum += t[i];
      }
      ASSERT_EQ(sum, L);
    }
  }
}

TEST(ScalerSteps, ATableOfAnotherSizeIsRemadeNotReused) {
  uint8_t* table = nullptr;
  size_t size = 0;
  ASSERT_EQ(ScalerBuildSteps(2, 8, 6, &table, &size), kScalerOk);
  ASSERT_EQ(ScalerBuildSteps(100, 400, 202, &table, &size), kScalerOk);
  EXPECT_EQ(size, 202u);
  const auto* t = reinterpret_cast<const uint16_t*>(table);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(t[i], 4u);
  EXPECT_EQ(t[100], 0u);
  GlobalFree(table);
}

TEST(ScalerSteps, MapsGiveFirstIndexCountAndPhases) {
  const uint16_t up[] = {3, 2, 3, 0};
  struct Case {
    uint32_t start, count, first, index_count, start_phase, end_phase;
  };
  const Case kUp[] = {
      {2, 4, 0, 3, 2, 1},  // starts in pixel 0's run, ends one pixel into pixel 2's
      {0, 8, 0, 3, 0, 3},
      {3, 2, 1, 1, 0, 2},
      {4, 1, 1, 1, 1, 2},  // one pixel: from phase 1 up to 2
      {7, 1, 2, 1, 2, 3},
  };
  for (const Case& c : kUp) {
    uint32_t first, n, sp, ep;
    ScalerMapUp(up, c.start, c.count, &first, &n, &sp, &ep);
    EXPECT_EQ(first, c.first) << c.start;
    EXPECT_EQ(n, c.index_count) << c.start;
    EXPECT_EQ(sp, c.start_phase) << c.start;
    EXPECT_EQ(ep, c.end_phase) << c.start;
  }
  uint32_t first, n, sp, ep = 99;
  ScalerMapDown(up, 1, 2, &first, &n, &sp, &ep);  // 8 -> 3 reduced: pixels 1, 2
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(sp, 0u);
}

// A scaler with a window over a source of the given width, for the line-feed checks.
struct Fixture {
  Scaler* s = nullptr;
  uint32_t first = 0, below = 0, cols = 0, lines = 0;
  Fixture(uint32_t src_w, uint32_t dst_w, uint32_t x, uint32_t w, uint32_t channels, uint32_t layout) {
    EXPECT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
    EXPECT_EQ(ScalerSetGeometry(s, src_w, 16, dst_w, 32, channels, channels * 8, layout, 2), kScalerOk);
    EXPECT_EQ(ScalerSetWindow(s, x, 0, w, 32, &first, &below, &cols, &lines), kScalerOk);
  }
  ~Fixture() { ScalerDestroy(s); }
};

TEST(ScalerSteps, FeedPlacesPlanesAndCopiesTheOutermostColumns) {
  // A window at the left edge lacks 3 context columns and has all 3 on the right.
  for (uint32_t layout : {0u, 1u}) {
    Fixture f(10, 40, 0, 20, 3, layout);  // source columns 0..4, context 5, 6
    ASSERT_EQ(f.s->cols, 5u);
    EXPECT_EQ(f.first, 0u);
    EXPECT_EQ(f.cols, 8u);
    EXPECT_EQ(f.s->miss_left, 3u);
    EXPECT_EQ(f.s->miss_right, 0u);
    std::vector<uint8_t> in(64, 0);
    const uint32_t plane_in = (f.cols + 3) & ~3u;  // planes start at multiples of 4
    for (uint32_t i = 0; i < f.cols; ++i) {
      for (uint32_t p = 0; p < 3; ++p) {
        const uint8_t v = static_cast<uint8_t>(10 * (i + 1) + p);
        if (layout == 0) in[i * 3 + p] = v;
        else in[p * plane_in + i] = v;
      }
    }
    ScalerFeedLine(f.s, in.data(), 3);
    const uint8_t* line = ScalerRing(f.s, 3);
    for (uint32_t p = 0; p < 3; ++p) {
      const uint8_t* plane = line + p * f.s->ring_stride;
      for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(plane[i], 10 + p) << layout;
      for (uint32_t i = 0; i < f.cols; ++i) EXPECT_EQ(plane[3 + i], 10 * (i + 1) + p) << layout;
    }
    EXPECT_EQ(f.s->lines_placed, 1u);
  }
  // Inside the source: 3 context columns each side; the missing ones on the right copied.
  Fixture g(10, 40, 36, 4, 1, 0);
  EXPECT_EQ(g.s->first_col, 9u);
  EXPECT_EQ(g.first, 6u);
  EXPECT_EQ(g.cols, 4u);
  EXPECT_EQ(g.s->miss_right, 3u);
  const uint8_t in[4] = {1, 2, 3, 4};
  ScalerFeedLine(g.s, in, 4);
  const uint8_t* line = ScalerRing(g.s, 4);
  const uint8_t expect[] = {1, 2, 3, 4, 4, 4, 4};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(line[i], expect[i]) << i;
}

}  // namespace
