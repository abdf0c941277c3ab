#include "ostra/pell/pell-core/gam/gam-ut-freelist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct GamFreeList : ::testing::Test {
  GAM_FreeList list{};
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 21);
  void SetUp() override { gam_ut_freelist_init(&list); }
  uint8_t* at(size_t off) { return bytes.data() + off; }
  // Sum of the free ranges along level 0 of the address order.
  uint64_t total() {
    uint64_t sum = 0;
    auto* p = static_cast<uint8_t*>(list.gfl_Head.fn_Links[0][0]);
    while (p != nullptr) {
      uint64_t size;
      std::memcpy(&size, p, sizeof size);
      sum += size;
      std::memcpy(&p, p + kGamFreeNodeBase, sizeof p);
    }
    return sum;
  }
};

TEST_F(GamFreeList, EmptyList) {
  EXPECT_EQ(gam_ut_freelist_take(&list, 4096), nullptr);
  uint64_t usable = 1, limit = 0;
  gam_ut_freelist_largest(&list, &usable, &limit);
  EXPECT_EQ(usable, 0u);
  EXPECT_EQ(limit, kGamFreeLargestLimit);
}

TEST_F(GamFreeList, TakesFromTheLowerEnd) {
  gam_ut_freelist_insert(&list, at(0), 12288);
  EXPECT_EQ(gam_ut_freelist_take(&list, 4096), at(0));
  EXPECT_EQ(list.gfl_Head.fn_Links[0][0], at(4096));
  EXPECT_EQ(gam_ut_freelist_largest_range(&list), 8192u);
  EXPECT_TRUE(gam_ut_freelist_debug_integrity_check(&list));
}

TEST_F(GamFreeList, SmallRequestIsServedAsTheMinimum) {
  gam_ut_freelist_insert(&list, at(0), 4096);
  EXPECT_EQ(gam_ut_freelist_take(&list, 10), at(0));
  EXPECT_EQ(total(), 4096u - 80u);
}

TEST_F(GamFreeList, JoinsAndPrefersLowerAddresses) {
  gam_ut_freelist_insert(&list, at(0), 4096);
  gam_ut_freelist_insert(&list, at(8192), 4096);
  EXPECT_EQ(gam_ut_freelist_take(&list, 4096), at(0));
  gam_ut_freelist_insert(&list, at(0), 4096);
  EXPECT_EQ(gam_ut_freelist_insert(&list, at(4096), 4096), at(0));
  EXPECT_EQ(gam_ut_freelist_largest_range(&list), 12288u);
  uint64_t usable = 0;
  gam_ut_freelist_largest(&list, &usable, nullptr);
  EXPECT_EQ(usable, 12280u);
}

TEST_F(GamFreeList, TakeAtAndResize) {
  gam_ut_freelist_insert(&list, at(0), 8192);
  EXPECT_EQ(gam_ut_freelist_take_at(&list, 1024, at(2048)), at(2048));
  EXPECT_EQ(total(), 8192u - 1024u);
  EXPECT_EQ(gam_ut_freelist_take_at(&list, 1024, at(2048)), nullptr);
  // A block [2048, 3072) with its size in its first word grows into its neighbour.
  uint64_t size = 1024;
  std::memcpy(at(2048), &size, sizeof size);
  EXPECT_EQ(gam_ut_freelist_resize(&list, at(2048), 1024, 2048), at(2048));
  std::memcpy(&size, at(2048), sizeof size);
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(total(), 8192u - 2048u);
  EXPECT_TRUE(gam_ut_freelist_debug_integrity_check(&list));
}

// Ranges of two 96-byte blocks: nodes of a high level have headers larger than one
// block, and a cut that cannot keep its node would hand out the whole range. With
// the level limited to the block size every take of one block leaves one block free.
TEST_F(GamFreeList, OneBlockTakesNeverSwallowTheRemainder) {
  constexpr uint64_t kBlock = 96;
  constexpr int kRanges = 6000;
  gam_ut_freelist_limit_nodes(&list, kBlock);
  for (int i = 0; i < kRanges; ++i) gam_ut_freelist_insert(&list, at(i * 3 * kBlock), 2 * kBlock);
  for (int i = 0; i < kRanges; ++i) ASSERT_NE(gam_ut_freelist_take(&list, kBlock), nullptr);
  EXPECT_EQ(total(), kRanges * kBlock);
  EXPECT_TRUE(gam_ut_freelist_debug_integrity_check(&list));
}

}  // namespace
