#include <gtest/gtest.h>

#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "tests/ostra/pell/pell-core/gam/fixed-gam.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint32_t kNone = 0xFFFFFFFF;

struct MuReserve : ::testing::Test {
  FixedGam base{kBlock, 64};
  GMM_Inst* mu = nullptr;
  void make(uint32_t purposes, uint32_t capacity, uint64_t chunk = kBlock) {
    GMM_MuConfig c{};
    c.gmc_Base = &base.gam;
    c.gmc_ChannelCount = 1;
    c.gmc_BaseBlockSize = chunk;
    c.gmc_Alignment = 8;
    c.gmc_PurposeCount = purposes;
    c.gmc_StackCapacity = capacity;
    c.gmc_Name = "stats";
    mu = GMM_mu_create_stats(&c);
    ASSERT_NE(mu, nullptr);
  }
  void TearDown() override {
    if (mu != nullptr) GMM_delete(mu);
    EXPECT_EQ(base.reserved, 0);
    EXPECT_EQ(base.in_use(), 0u);
  }
};

TEST_F(MuReserve, ChannelReserveLimitsAndUnits) {
  // Chunks of four GAM blocks: the reservation is still counted in GAM blocks.
  make(0, 0, 4 * kBlock);
  EXPECT_FALSE(GMM_set_channel_reserve(mu, 0, 0x80000000ull));
  uint64_t usage = 0, spare = 0;
  GMM_current_channel_alloc_count(mu, 0, &usage, &spare);
  EXPECT_TRUE(GMM_set_channel_reserve(mu, 0, 3 * kBlock));
  // What the instance's spare area offers counts as available; the rest is asked of
  // the base in its own blocks.
  EXPECT_EQ(static_cast<uint64_t>(base.reserved), (3 * kBlock - spare + kBlock - 1) / kBlock);
  int calls = base.reserve_calls;
  EXPECT_TRUE(GMM_set_channel_reserve(mu, 0, 3 * kBlock));  // unchanged: the base is not asked
  EXPECT_EQ(base.reserve_calls, calls);
  uint64_t bytes = 0;
  EXPECT_TRUE(GMM_get_channel_reserve(mu, 0, &bytes));
  EXPECT_EQ(bytes, 3 * kBlock);
  uint64_t total = 0;
  GMM_total_reserved(mu, &total);
  EXPECT_EQ(total, 3 * kBlock);
  uint32_t index = 0;
  GMM_reserve_info(mu, 0, &index, &bytes);
  EXPECT_EQ(index, kNone);
  EXPECT_EQ(bytes, 3 * kBlock);
  // With a channel reserve, purposes are refused.
  EXPECT_FALSE(GMM_reserve_push(mu, 0, kNone));
  EXPECT_FALSE(GMM_reserve_set(mu, 0, 0, 100));
  EXPECT_TRUE(GMM_set_channel_reserve(mu, 0, 0));
}

TEST_F(MuReserve, BaseRefusalFailsTheChange) {
  make(0, 0);
  base.reserve_limit = 1;
  EXPECT_FALSE(GMM_set_channel_reserve(mu, 0, 16 * kBlock));
  uint64_t bytes = 1;
  GMM_get_channel_reserve(mu, 0, &bytes);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(MuReserve, PurposesOpenPushAndConsume) {
  make(4, 4);
  uint32_t a = 9, b = 9, c = 9;
  ASSERT_TRUE(GMM_reserve_open(mu, 0, &a));
  ASSERT_TRUE(GMM_reserve_open(mu, 0, &b));
  ASSERT_TRUE(GMM_reserve_open(mu, 0, &c));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(c, 2u);
  EXPECT_TRUE(GMM_reserve_close(mu, 0, b));  // 0 bytes: always closes
  EXPECT_FALSE(GMM_reserve_close(mu, 0, b));
  ASSERT_TRUE(GMM_reserve_set(mu, 0, a, 1000));
  EXPECT_FALSE(GMM_set_channel_reserve(mu, 0, 4096));  // purposes hold bytes
  uint32_t index = kNone;
  uint64_t bytes = 0;
  GMM_reserve_info(mu, 0, &index, &bytes);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(bytes, 1000u);
  // Capacity 4 holds three indices.
  EXPECT_TRUE(GMM_reserve_push(mu, 0, a));
  EXPECT_TRUE(GMM_reserve_push(mu, 0, kNone));
  EXPECT_TRUE(GMM_reserve_push(mu, 0, a));
  EXPECT_FALSE(GMM_reserve_push(mu, 0, a));
  EXPECT_FALSE(GMM_reserve_push(mu, 0, 3));  // not open
  // Allocations draw on the active purpose until it is used up.
  void* p = GMM_alloc(mu, 600, 0);
  index = a;
  GMM_reserve_info(mu, 0, &index, &bytes);
  EXPECT_EQ(bytes, 400u);
  void* q = GMM_alloc(mu, 600, 0);
  GMM_reserve_info(mu, 0, &index, &bytes);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(GMM_reserve_pop(mu, 0));
  EXPECT_TRUE(GMM_reserve_pop(mu, 0));
  EXPECT_TRUE(GMM_reserve_pop(mu, 0));
  EXPECT_FALSE(GMM_reserve_pop(mu, 0));
  GMM_free(mu, p);
  GMM_free(mu, q);
  EXPECT_TRUE(GMM_reserve_close(mu, 0, a));
  EXPECT_TRUE(GMM_reserve_close(mu, 0, c));
}

TEST_F(MuReserve, SmallReductionsKeepTheHeldBlocks) {
  make(2, 2);
  uint32_t a = 0;
  ASSERT_TRUE(GMM_reserve_open(mu, 0, &a));
  ASSERT_TRUE(GMM_reserve_set(mu, 0, a, 10 * kBlock));
  int64_t held = base.reserved;
  EXPECT_GT(held, 0);
  EXPECT_TRUE(GMM_reserve_shrink(mu, 0, a, 100));
  EXPECT_EQ(base.reserved, held);  // the surplus stays below two blocks
  EXPECT_TRUE(GMM_reserve_grow(mu, 0, a, 100));
  EXPECT_TRUE(GMM_reserve_close(mu, 0, a));
  EXPECT_EQ(base.reserved, 0);
}

TEST(MuReserveStubs, PlainAllocatorsRefuseReservations) {
  FixedGam base{kBlock, 8};
  GMM_MuConfig c{};
  c.gmc_Base = &base.gam;
  c.gmc_Name = "plain";
  GMM_Inst* mu = GMM_mu_create(&c);
  ASSERT_NE(mu, nullptr);
  uint32_t index = 0;
  uint64_t bytes = 7;
  EXPECT_FALSE(GMM_reserve_open(mu, 0, &index));
  EXPECT_FALSE(GMM_set_channel_reserve(mu, 0, 4096));
  GMM_total_reserved(mu, &bytes);
  EXPECT_EQ(bytes, 0u);
  GMM_reserve_info(mu, 0, &index, &bytes);
  EXPECT_EQ(index, kNone);
  GMM_delete(mu);
  EXPECT_EQ(base.in_use(), 0u);
}

}  // namespace
