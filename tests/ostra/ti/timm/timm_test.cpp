#include "ostra/ti/timm/timm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

constexpr uint64_t kBlock = kTestBlock;
const char kLongName[] = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 characters

struct Timm : ::testing::Test {
  TapoGam tapo;
  GOS_Inst* gos = tapo.os.gos;
  GAM_Inst* gam = tapo.gam;
  void SetUp() override { ASSERT_NE(gam, nullptr); }
  uint32_t gam_blocks() { return gam_allocated(gam); }
};

TEST_F(Timm, HandleOnAGamReleasesEverythingAtDestroy) {
  TIMM_Inst* h = TIMM_create(gam, kBlock, 8, kLongName);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(TIMM_get_name(h)), std::string(kLongName, 31));
  GMM_Inst* g = TIMM_get_gmm(h);
  EXPECT_STREQ(g->gmm_KindTag, "MU");
  EXPECT_TRUE(GMM_is_ptr_in_channel(g, 0, h));  // the record lives in its own allocator
  for (int i = 0; i < 100; ++i) ASSERT_NE(GMM_alloc(g, 3000, 0), nullptr);
  EXPECT_GT(gam_blocks(), 10u);
  testing::internal::CaptureStderr();  // the blocks left behind are reported
  TIMM_destroy(h);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(gam_blocks(), 0u);
}

TEST_F(Timm, WithoutAGamTheHeapServes) {
  TIMM_Inst* h = TIMM_create(nullptr, 0, 0, kLongName);
  ASSERT_NE(h, nullptr);
  GMM_Inst* g = TIMM_get_gmm(h);
  EXPECT_STREQ(g->gmm_KindTag, "MA");
  EXPECT_EQ(std::strlen(g->gmm_Name), 30u);
  EXPECT_EQ(std::strlen(TIMM_get_name(h)), 31u);
  ASSERT_NE(GMM_alloc(g, 100, 0), nullptr);
  TIMM_destroy(h);
}

TEST_F(Timm, OwnedHandleLivesInItsOwnersAllocator) {
  TIMM_Inst* owner = TIMM_create(gam, kBlock, 8, "owner");
  TIMM_Inst* face = TIMM_create_with_stats(gam, kBlock, 8, 8, 16, owner, "face");
  ASSERT_NE(face, nullptr);
  EXPECT_TRUE(GMM_is_ptr_in_channel(TIMM_get_gmm(owner), 0, face));
  GMM_Inst* g = TIMM_get_gmm(face);
  EXPECT_TRUE(GMM_set_channel_reserve(g, 0, 0x800000));  // bookkeeping on the top-level GAM
  void* p = GMM_alloc(g, 5000, 0);
  ASSERT_NE(p, nullptr);
  GMM_free(g, p);
  TIMM_destroy(face);
  TIMM_destroy(owner);
  EXPECT_EQ(gam_blocks(), 0u);
  EXPECT_EQ(TIMM_create_with_stats(nullptr, kBlock, 8, 0, 0, nullptr, "no-gam"), nullptr);
}

// A locked handle is meant to be shared between threads: without a GOS instance it is
// refused, never built unlocked; without a GAM its heap allocator is locked as well.
TEST_F(Timm, LockedHandleNeedsAGos) {
  EXPECT_EQ(TIMM_create_locked(gam, nullptr, kBlock, 8, "no-gos"), nullptr);
  EXPECT_EQ(TIMM_create_locked(nullptr, nullptr, kBlock, 8, "no-gos"), nullptr);
  EXPECT_EQ(gam_blocks(), 0u);
  TIMM_Inst* h = TIMM_create_locked(nullptr, gos, kBlock, 8, "heap");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(TIMM_get_gmm(h)->gmm_KindTag, "MA");
  EXPECT_NE(TIMM_get_gmm(h)->gmm_Lock, nullptr);
  TIMM_destroy(h);
}

class TimmShared : public Timm, public ::testing::WithParamInterface<bool> {};

// Several threads allocate, fill, check and free through one locked handle, on the GAM
// and on the heap.
TEST_P(TimmShared, LockedHandleIsSharedBetweenThreads) {
  TIMM_Inst* h = TIMM_create_locked(GetParam() ? gam : nullptr, gos, kBlock, 8, "shared");
  ASSERT_NE(h, nullptr);
  GMM_Inst* g = TIMM_get_gmm(h);
  constexpr int kThreads = 4;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<uint8_t*, size_t>> mine;
      for (int i = 0; i < 2000; ++i) {
        size_t n = 16 + (i * 37 + t * 101) % 3000;
        auto* p = static_cast<uint8_t*>(GMM_alloc(g, n, 0));
        if (p == nullptr) {
          ++bad[t];
          continue;
        }
        std::memset(p, t + 1, n);
        mine.emplace_back(p, n);
        if (i % 3 == 2) {
          auto [q, m] = mine.front();
          for (size_t k = 0; k < m; ++k) bad[t] += q[k] != t + 1;
          GMM_free(g, q);
          mine.erase(mine.begin());
        }
      }
      for (auto [q, m] : mine) {
        for (size_t k = 0; k < m; ++k) bad[t] += q[k] != t + 1;
        GMM_free(g, q);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
  uint64_t usage = 0;
  GMM_current_alloc_count(g, &usage, nullptr);
  // Only the handle's record is left: with MU's block header, or MA's fixed allowance.
  EXPECT_EQ(usage, GMM_alloc_size(g, h) + (GetParam() ? 12 : 504));
  EXPECT_TRUE(GMM_integrity_check(g));
  TIMM_destroy(h);
  EXPECT_EQ(gam_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OnGamAndHeap, TimmShared, ::testing::Bool());

}  // namespace
