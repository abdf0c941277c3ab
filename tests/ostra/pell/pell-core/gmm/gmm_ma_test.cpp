#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "ostra/pell/pell-core/gmm/gmm-ma.h"

namespace {

// A heap that serves a fixed number of areas and then refuses.
struct FailingHeap {
  int budget = 0;
  int refusals = 0;
  static void* Alloc(void* ctx, uint64_t size) {
    auto* h = static_cast<FailingHeap*>(ctx);
    if (h->budget <= 0) {
      ++h->refusals;
      return nullptr;
    }
    --h->budget;
    return std::malloc(size);
  }
  static void Free(void*, void* area) { std::free(area); }
  GMM_MaHeap Heap() { return GMM_MaHeap{this, Alloc, Free}; }
};

class MaTest : public testing::Test {
 protected:
  GMM_Inst* Create(uint32_t channels, const char* name = "ma") {
    GMM_MaConfig config{};
    config.gmc_ChannelCount = channels;
    // All 31 bytes, unterminated when the name is long: at most 30 reach the allocator.
    std::memcpy(config.gmc_Name, name, std::min(std::strlen(name), sizeof config.gmc_Name));
    gmm_ = GMM_ma_create(&config);
    return gmm_;
  }
  void TearDown() override {
    if (gmm_ != nullptr) GMM_delete(gmm_);
  }
  GMM_Inst* gmm_ = nullptr;
};

uint64_t ChannelUsed(GMM_Inst* g, uint32_t channel) {
  uint64_t used = 0;
  GMM_current_channel_alloc_count(g, channel, &used, nullptr);
  return used;
}

TEST_F(MaTest, SizesChannelsAndTheNameKeptFromTheConfig) {
  GMM_Inst* g = Create(0, "a name much longer than thirty characters");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gmm_ChannelCount, 1u);
  EXPECT_STREQ(g->gmm_KindTag, "MA");
  EXPECT_STREQ(g->gmm_Name, "a name much longer than thirty");
  EXPECT_EQ(GMM_alloc(g, 0, 0), nullptr);
  EXPECT_EQ(GMM_alloc(g, 1, 1), nullptr);
  EXPECT_EQ(GMM_alloc(g, UINT64_MAX - 16, 0), nullptr);
  void* one = GMM_alloc(g, 1, 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(GMM_alloc_size(g, one), 1u);
  EXPECT_EQ(GMM_alloc_size(g, nullptr), 0u);
  uint64_t usage = 0, obtained = 0;
  GMM_current_alloc_count(g, &usage, &obtained);
  EXPECT_EQ(usage, 1u + 504u);
  EXPECT_EQ(obtained, usage);
  EXPECT_TRUE(GMM_integrity_check(g));
}

TEST_F(MaTest, PointerValidityCoversHeaderToLastByte) {
  GMM_Inst* g = Create(2);
  auto* block = static_cast<uint8_t*>(GMM_alloc(g, 8, 1));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(GMM_is_ptr_valid(g, block));
  EXPECT_TRUE(GMM_is_ptr_valid(g, block + 7));
  EXPECT_FALSE(GMM_is_ptr_valid(g, block + 8));
  EXPECT_FALSE(GMM_is_ptr_valid(g, nullptr));
  EXPECT_TRUE(GMM_is_ptr_in_channel(g, 1, block + 7));
  EXPECT_FALSE(GMM_is_ptr_in_channel(g, 0, block));
  EXPECT_FALSE(GMM_is_ptr_in_channel(g, 2, block));
}

TEST_F(MaTest, ReallocMovesKeepsPrefixAndNewSizeZeroFrees) {
  GMM_Inst* g = Create(2);
  auto* block = static_cast<uint8_t*>(GMM_alloc(g, 16, 1));
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i);
  auto* smaller = static_cast<uint8_t*>(GMM_realloc(g, block, 4));
  ASSERT_NE(smaller, nullptr);
  EXPECT_NE(smaller, block);
  EXPECT_EQ(GMM_alloc_size(g, smaller), 4u);
  EXPECT_TRUE(GMM_is_ptr_in_channel(g, 1, smaller));
  EXPECT_EQ(std::memcmp(smaller, "\x00\x01\x02\x03", 4), 0);
  EXPECT_EQ(ChannelUsed(g, 1), 4u);
  EXPECT_EQ(GMM_realloc(g, smaller, 0), nullptr);
  EXPECT_EQ(ChannelUsed(g, 1), 0u);
  EXPECT_EQ(GMM_peak_alloc_count(g), 20u);  // both blocks lived at once during the move
}

TEST_F(MaTest, SharedReallocGrowsByCopyShrinksInPlaceAndFreesAtZero) {
  GMM_Inst* g = Create(1);
  auto* block = static_cast<char*>(GMM_alloc(g, 8, 0));
  std::memcpy(block, "1234567", 8);
  auto* grown = static_cast<char*>(gmm_ut_realloc(g, block, 32));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "1234567");
  EXPECT_EQ(GMM_alloc_size(g, grown), 32u);
  EXPECT_EQ(ChannelUsed(g, 0), 32u);  // the old block went back
  EXPECT_EQ(gmm_ut_realloc(g, grown, 16), grown);  // MA does not truncate: same block
  EXPECT_EQ(gmm_ut_realloc(g, grown, 0), nullptr);
  EXPECT_EQ(ChannelUsed(g, 0), 0u);
}

TEST_F(MaTest, FreeChannelDropsChannelAndTotalByTheSameAmount) {
  GMM_Inst* g = Create(2);
  GMM_alloc(g, 10, 0);
  GMM_alloc(g, 20, 0);
  GMM_alloc(g, 5, 1);
  EXPECT_EQ(ChannelUsed(g, 0), 30u);
  GMM_free_channel(g, 0);
  GMM_free_channel(g, 7);  // no such channel: nothing
  EXPECT_EQ(ChannelUsed(g, 0), 0u);
  EXPECT_EQ(GMM_current_alloc_count(g, nullptr, nullptr), 5u + 504u);
  EXPECT_EQ(GMM_watermark_alloc_count(g), 35u);
  GMM_reset_watermark(g);
  EXPECT_EQ(GMM_watermark_alloc_count(g), 5u);
  EXPECT_EQ(GMM_peak_alloc_count(g), 35u);
  void* c = GMM_calloc(g, 64, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::memcmp(c, std::string(64, '\0').data(), 64), 0);
  EXPECT_TRUE(GMM_integrity_check(g));
}

TEST(MaHeapFailure, ReallocFailureKeepsOldBlockAndCallbacksAreNotCalled) {
  FailingHeap heap;
  heap.budget = 3;  // the instance and two blocks
  const GMM_MaHeap hooks = heap.Heap();
  GMM_MaConfig config = {1, "failing"};
  GMM_Inst* g = GMM_ma_create_on_heap(&config, &hooks);
  ASSERT_NE(g, nullptr);
  // MA keeps no callbacks: registering is accepted and nothing is ever called.
  struct Calls {
    int minimise = 0, failed = 0;
  } calls;
  EXPECT_TRUE(GMM_register_minimise(
      g, [](void* ctx, GMM_Inst*, uint64_t*) -> uint8_t { return ++static_cast<Calls*>(ctx)->minimise, 1; },
      &calls));
  EXPECT_TRUE(GMM_register_alloc_fail(
      g, [](void* ctx, GMM_Inst*) { ++static_cast<Calls*>(ctx)->failed; }, &calls));

  auto* a = static_cast<char*>(GMM_alloc(g, 32, 0));
  ASSERT_NE(a, nullptr);
  std::memcpy(a, "keep these bytes", 17);
  ASSERT_NE(GMM_alloc(g, 8, 0), nullptr);
  EXPECT_EQ(GMM_alloc(g, 8, 0), nullptr);
  EXPECT_EQ(GMM_calloc(g, 8, 0), nullptr);
  EXPECT_EQ(GMM_realloc(g, a, 64), nullptr);
  EXPECT_STREQ(a, "keep these bytes");
  EXPECT_TRUE(GMM_is_ptr_valid(g, a));
  EXPECT_EQ(GMM_alloc_size(g, a), 32u);
  EXPECT_EQ(ChannelUsed(g, 0), 40u);
  EXPECT_EQ(heap.refusals, 3);
  EXPECT_EQ(calls.minimise, 0);
  EXPECT_EQ(calls.failed, 0);
  EXPECT_TRUE(GMM_integrity_check(g));
  GMM_delete(g);

  FailingHeap none;
  const GMM_MaHeap refusing = none.Heap();
  EXPECT_EQ(GMM_ma_create_on_heap(&config, &refusing), nullptr);
}

// Random work over three channels against a plain model of what each block holds.
TEST_F(MaTest, RandomWorkMatchesAShadowModel) {
  GMM_Inst* g = Create(3);
  std::mt19937 rng(1234);
  struct Shadow {
    uint32_t channel;
    uint64_t size;
    uint8_t fill;
  };
  std::map<uint8_t*, Shadow> model;
  uint64_t per_channel[3] = {};
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 4);
    if (op <= 1 || model.empty()) {
      const uint32_t ch = rng() % 3;
      const uint64_t size = 1 + rng() % 300;
      auto* p = static_cast<uint8_t*>(GMM_alloc(g, size, ch));
      ASSERT_NE(p, nullptr);
      const auto fill = static_cast<uint8_t>(rng());
      std::memset(p, fill, size);
      model[p] = {ch, size, fill};
      per_channel[ch] += size;
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      uint8_t* p = it->first;
      Shadow s = it->second;
      for (uint64_t i = 0; i < s.size; ++i) ASSERT_EQ(p[i], s.fill);
      model.erase(it);
      per_channel[s.channel] -= s.size;
      if (op == 2) {
        GMM_free(g, p);
      } else {
        const uint64_t size = 1 + rng() % 300;
        auto* q = static_cast<uint8_t*>(GMM_realloc(g, p, size));
        ASSERT_NE(q, nullptr);
        for (uint64_t i = 0; i < std::min(size, s.size); ++i) ASSERT_EQ(q[i], s.fill);
        std::memset(q, s.fill, size);
        model[q] = {s.channel, size, s.fill};
        per_channel[s.channel] += size;
      }
    }
  }
  for (uint32_t ch = 0; ch < 3; ++ch) EXPECT_EQ(ChannelUsed(g, ch), per_channel[ch]) << ch;
  for (const auto& [p, s] : model) EXPECT_TRUE(GMM_is_ptr_in_channel(g, s.channel, p));
  EXPECT_TRUE(GMM_integrity_check(g));
  GMM_free_all(g);
  EXPECT_EQ(GMM_current_alloc_count(g, nullptr, nullptr), 504u);
}

}  // namespace
