/*
 * Checks the arithmetic of the memory estimator, which turns item counts and sizes into byte
 * totals and whole blocks. Each test builds an estimator from six settings, adds items and
 * compares the results with figures worked out by hand. The total keeps growing across adds, while
 * the pending amount is handed out once by a take.
 */
#include "ostra/arr/ar/arut/arr-mem-estimator.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Setup {
  // Tests fill this by position, so reordering the fields would silently change what every brace
  // list means.
  uint64_t initial, header, overhead, block, align, min_alloc;
};

ARR_MemEstimator make(const Setup& s) {
  ARR_MemEstimator e;
  ARR_mem_estimator_init(&e, s.initial, s.header, s.overhead, s.block, s.align, s.min_alloc);
  return e;
}

TEST(ArrMemEstimator, ItemCostsOverheadMinimumAndAlignment) {
  ARR_MemEstimator e = make({0, 0, 16, 0, 8, 32});
  // The larger of overhead 16 and minimum 32 is charged.
  EXPECT_EQ(e.ame_PerItemOverhead, 32u);
  ARR_mem_estimator_add(&e, 3, 5);  // 5 + 32 = 37, aligned to 40
  EXPECT_EQ(e.ame_Total, 120u);
  EXPECT_EQ(e.ame_Pending, 120u);
  EXPECT_EQ(e.ame_ItemCount, 3u);
  ARR_mem_estimator_add(&e, 7, 0);  // nothing, not even the count
  EXPECT_EQ(e.ame_ItemCount, 3u);
  EXPECT_EQ(ARR_mem_estimator_take_total(&e), 120u);
  // The first take emptied the pending amount but left the running total alone.
  EXPECT_EQ(ARR_mem_estimator_take_total(&e), 0u);
  EXPECT_EQ(e.ame_Total, 120u);
  ARR_mem_estimator_reset(&e);
  EXPECT_EQ(e.ame_Total, 0u);
}

TEST(ArrMemEstimator, AllZeroSetUpGivesPlainByteSums) {
  ARR_MemEstimator e = make({0, 0, 0, 0, 0, 0});
  ARR_mem_estimator_add(&e, 3, 5);
  ARR_mem_estimator_add(&e, 1, 7);
  EXPECT_EQ(e.ame_Total, 22u);
  // With block size 0 there is nothing to round to, so the byte total comes back as it is.
  EXPECT_EQ(ARR_mem_estimator_blocks(&e), 22u);
  EXPECT_EQ(ARR_mem_estimator_take_total(&e), 22u);
}

TEST(ArrMemEstimator, BlocksAndRemaining) {
  ARR_MemEstimator e = make({5000, 24, 8, 4096, 8, 16});
  EXPECT_EQ(e.ame_UsablePerBlock, 4072u);  // 4096 + 16 - roundup(16 + 24)
  // The initial 5000 bytes exceed one block's 4072 usable bytes, so two full blocks are charged.
  EXPECT_EQ(ARR_mem_estimator_blocks(&e), 8192u);
  EXPECT_EQ(ARR_mem_estimator_remaining(&e, 4095), 0u);  // less than one block
  // The 100 bytes past the third block add nothing: 12216 - 5000 = 7216.
  EXPECT_EQ(ARR_mem_estimator_remaining(&e, 3 * 4096 + 100), 3u * 4072 - 5000);
  EXPECT_EQ(ARR_mem_estimator_remaining(&e, 4096), 0u);  // 4072 < 5000: no wrap
  ARR_mem_estimator_add(&e, 10, 100);                     // 10 x 120
  EXPECT_EQ(ARR_mem_estimator_blocks(&e), 8192u);        // 6200 bytes in 2 blocks
  EXPECT_EQ(ARR_mem_estimator_remaining(&e, 2 * 4096), 2u * 4072 - 6200);
}

TEST(ArrMemEstimator, OverheadFactor) {
  ARR_MemEstimator e = make({0, 0, 0, 0, 1, 0});
  ARR_mem_estimator_set_overhead_factor(&e, 0.5);
  ARR_mem_estimator_add(&e, 1, 1000);
  EXPECT_EQ(ARR_mem_estimator_take_total(&e), 1500u);
  EXPECT_EQ(ARR_mem_estimator_take_total(&e), 0u);

  // The end-of-block loss is min(average item, usable x factor).
  ARR_MemEstimator b = make({0, 0, 0, 1024, 1, 0});
  ARR_mem_estimator_set_overhead_factor(&b, 0.25);
  ARR_mem_estimator_add(&b, 4, 500);
  // The average item is 500 and 1024 x 0.25 is 256, so 256 is lost.
  EXPECT_EQ(arr_mem_estimator_usable_per_block(&b), 1024u - 256);
  EXPECT_EQ(ARR_mem_estimator_blocks(&b), 3u * 1024);  // 2000 / 768 -> 3 blocks
  // A factor that would eat the whole block still leaves a positive divisor.
  ARR_mem_estimator_set_overhead_factor(&b, 4.0);
  ARR_mem_estimator_add(&b, 1, 5000);
  EXPECT_GE(arr_mem_estimator_usable_per_block(&b), 1u);
}

TEST(ArrMemEstimator, HeaderLargerThanBlockAndHugeCountsDoNotWrap) {
  ARR_MemEstimator e = make({0, 8192, 8, 4096, 8, 16});
  EXPECT_EQ(e.ame_UsablePerBlock, 0u);
  ARR_mem_estimator_add(&e, 2, 8);
  // No usable space means no divisor, so blocks falls back to the byte total.
  EXPECT_EQ(ARR_mem_estimator_blocks(&e), e.ame_Total);
  EXPECT_EQ(ARR_mem_estimator_remaining(&e, 1 << 20), 0u);

  ARR_MemEstimator big = make({0, 0, 0, 0, 1, 0});
  ARR_mem_estimator_add(&big, 5000000000ull, 8);  // a u64 count
  EXPECT_EQ(big.ame_Total, 40000000000ull);
  // The item count is held at the 32-bit maximum, while the byte total still uses the full count.
  EXPECT_EQ(big.ame_ItemCount, std::numeric_limits<uint32_t>::max());
  ARR_mem_estimator_add(&big, std::numeric_limits<uint64_t>::max(), 8);
  EXPECT_EQ(big.ame_Total, std::numeric_limits<uint64_t>::max());  // saturated, not wrapped
}

}  // namespace
