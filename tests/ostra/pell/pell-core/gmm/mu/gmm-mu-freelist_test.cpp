#include "ostra/pell/pell-core/gmm/gmm-mu-freelist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

// A buffer whose ranges start 12 bytes before 8-aligned addresses, as MU hands them in.
struct Arena {
  alignas(16) std::vector<uint8_t> bytes;
  explicit Arena(size_t n) : bytes(n + 64) {}
  uint8_t* at(size_t off) { return bytes.data() + 4 + off; }
};

struct MuFreeList : ::testing::Test {
  GMM_FreeList list{};
  Arena arena{1 << 20};
  void SetUp() override { gmm_freelist_init(&list); }
  uint64_t largest() {
    uint64_t v = 0;
    gmm_freelist_largest(&list, &v, nullptr);
    return v;
  }
};

TEST_F(MuFreeList, EmptyListTakesNothing) {
  uint64_t taken = 99;
  EXPECT_EQ(gmm_freelist_take(&list, 10, &taken), nullptr);
  EXPECT_EQ(taken, 99u);
  EXPECT_EQ(largest(), 0u);
  EXPECT_TRUE(gmm_freelist_debug_integrity_check(&list));
}

TEST_F(MuFreeList, SmallRequestTakesMinimum) {
  gmm_freelist_insert(&list, arena.at(0), 4096);
  uint64_t taken = 0;
  uint8_t* p = static_cast<uint8_t*>(gmm_freelist_take(&list, 10, &taken));
  EXPECT_EQ(taken, 72u);
  EXPECT_EQ(p, arena.at(4096 - 72));
}

TEST_F(MuFreeList, CutsFromTheUpperEnd) {
  gmm_freelist_insert(&list, arena.at(0), 12288);
  uint64_t taken = 0;
  EXPECT_EQ(gmm_freelist_take(&list, 4096, &taken), arena.at(8192));
  EXPECT_EQ(taken, 4096u);
  EXPECT_EQ(largest(), 8192u);
  EXPECT_EQ(gmm_freelist_total(&list), 8192u);
}

TEST_F(MuFreeList, SmallRemainderGoesWithTheBlock) {
  gmm_freelist_insert(&list, arena.at(0), 4136);
  uint64_t taken = 0;
  EXPECT_EQ(gmm_freelist_take(&list, 4096, &taken), arena.at(0));
  EXPECT_EQ(taken, 4136u);
  EXPECT_EQ(gmm_freelist_total(&list), 0u);
}

TEST_F(MuFreeList, JoinsBothNeighboursAtTheLowerOne) {
  gmm_freelist_insert(&list, arena.at(0), 1000);
  gmm_freelist_insert(&list, arena.at(2000), 1000);
  EXPECT_EQ(gmm_freelist_insert(&list, arena.at(1000), 1000), arena.at(0));
  EXPECT_EQ(largest(), 3000u);
  EXPECT_EQ(gmm_freelist_total(&list), 3000u);
  EXPECT_TRUE(gmm_freelist_debug_integrity_check(&list));
}

TEST_F(MuFreeList, EqualSizesTakeTheLowerAddress) {
  gmm_freelist_insert(&list, arena.at(4000), 800);
  gmm_freelist_insert(&list, arena.at(0), 800);
  uint64_t taken = 0;
  EXPECT_EQ(gmm_freelist_take(&list, 800, &taken), arena.at(0));
}

TEST_F(MuFreeList, ResizeInPlace) {
  // Used range [0, 1000), free neighbour [1000, 1200).
  gmm_freelist_insert(&list, arena.at(1000), 200);
  uint64_t result = 0;
  EXPECT_EQ(gmm_freelist_resize(&list, arena.at(0), 1000, 950, &result), arena.at(0));
  EXPECT_EQ(result, 1000u);
  EXPECT_EQ(gmm_freelist_resize(&list, arena.at(0), 1000, 900, &result), arena.at(0));
  EXPECT_EQ(result, 900u);
  EXPECT_EQ(gmm_freelist_total(&list), 300u);
  // The whole neighbour, exactly the growth, is taken.
  EXPECT_EQ(gmm_freelist_resize(&list, arena.at(0), 900, 1200, &result), arena.at(0));
  EXPECT_EQ(result, 1200u);
  EXPECT_EQ(gmm_freelist_total(&list), 0u);
  EXPECT_EQ(gmm_freelist_resize(&list, arena.at(0), 1200, 1300, &result), nullptr);
}

// Random takes, gives and resizes against a model of the free ranges.
TEST_F(MuFreeList, MatchesAModelUnderRandomUse) {
  constexpr uint64_t kSpace = 1 << 19;
  std::map<uint64_t, uint64_t> used;  // offset -> size
  gmm_freelist_insert(&list, arena.at(0), kSpace);
  uint64_t free_bytes = kSpace;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 3);
    if (op == 0 || used.empty()) {
      uint64_t want = 8 * (1 + rng() % 200);
      uint64_t taken = 0;
      auto* p = static_cast<uint8_t*>(gmm_freelist_take(&list, want, &taken));
      if (p == nullptr) continue;
      ASSERT_GE(taken, std::max<uint64_t>(want, 72));
      uint64_t off = static_cast<uint64_t>(p - arena.at(0));
      auto next = used.lower_bound(off);
      ASSERT_TRUE(next == used.end() || next->first >= off + taken);
      if (next != used.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second, off);
      }
      used[off] = taken;
      free_bytes -= taken;
    } else {
      auto it = used.begin();
      std::advance(it, rng() % used.size());
      if (op == 1) {
        gmm_freelist_insert(&list, arena.at(it->first), it->second);
        free_bytes += it->second;
        used.erase(it);
      } else {
        uint64_t target = 8 * (9 + rng() % 200);
        uint64_t result = 0;
        if (gmm_freelist_resize(&list, arena.at(it->first), it->second, target, &result) != nullptr) {
          free_bytes = free_bytes + it->second - result;
          it->second = result;
        }
      }
    }
    ASSERT_EQ(gmm_freelist_total(&list), free_bytes);
    if (step % 500 == 0) {
      ASSERT_TRUE(gmm_freelist_debug_integrity_check(&list));
    }
  }
  for (auto& [off, size] : used) gmm_freelist_insert(&list, arena.at(off), size);
  EXPECT_TRUE(gmm_freelist_debug_integrity_check(&list));
  EXPECT_EQ(largest(), kSpace);
}

}  // namespace
