// The MU against its frozen predecessor (tests/support/frozen_mu.h, free-list levels
// pinned to 0 in both): random runs of alloc, calloc, realloc, truncate, free, free
// channel and free all over three channels, each MU on its own GAM over its own
// GAM. Every result lies at the same offset of the same chunk (or of the spare area) in
// both, and every size, counter, integrity answer and
// leak line is the same after each step, as are the GAM's block counts.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gmm/gmm-mu-priv.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"
#include "tests/support/frozen_mu.h"

namespace {

// Where a block lies: its channel's chunk (its place in the chunk list, its size and the
// block's offset in it), or channel 0's spare area (place -1).
struct Place {
  int64_t chunk;
  uint64_t chunk_size;
  int64_t offset;
  bool operator==(const Place&) const = default;
};

template <typename Mu>
Place place_in(Mu* mu, uint32_t channel, const void* block) {
  if (block == nullptr) return Place{-2, 0, 0};
  const auto* p = static_cast<const uint8_t*>(block);
  int64_t index = 0;
  const auto& ch = mu->gmu_Channels[channel];
  for (const auto* k = ch.mch_Head.mc_Next; k != &ch.mch_Tail; k = k->mc_Next, ++index) {
    const auto* start = reinterpret_cast<const uint8_t*>(k);
    if (start <= p && p < start + k->mc_Size) return Place{index, k->mc_Size, p - start};
  }
  return Place{-1, mu->gmu_SpareLength, p - mu->gmu_Spare};
}

// Each MU on its own GAM whose blocks are aligned to 64, so that chunks lie alike in
// both for every alignment tried. That GAM takes its regions from a parent GAM with one
// region: the GAM places from the lower end of its lowest region, so its regions must lie
// in the same order in both, which regions taken from the process heap in turn by the
// two sides need not.
struct Side {
  GosInstance os;
  GAM_Inst* parent = nullptr;
  GAM_Inst* gam = nullptr;
  GMM_Inst* mu = nullptr;
  Side(uint64_t alignment, bool frozen) {
    GAM_StdConfig p{nullptr, os.gos, kTestBlock, 64, 1, 0, "diff parent", uint64_t{64} << 20};
    parent = GAM_std_create(&p);
    GAM_StdConfig c = tapo_gam_config(os.gos);
    c.gsc_Parent = parent;
    c.gsc_Alignment = 64;
    gam = GAM_std_create_on_gam(&c);
    GMM_MuConfig m{};
    m.gmc_Base = gam;
    m.gmc_ChannelCount = 3;
    m.gmc_BaseBlockSize = 4 * kTestBlock;
    m.gmc_Alignment = alignment;
    m.gmc_Name = "diff";
    mu = frozen ? frozen_mu::GMM_mu_create(&m) : GMM_mu_create(&m);
  }
  // Deletes the MU; returns what it printed.
  std::string finish() {
    testing::internal::CaptureStderr();
    GMM_delete(mu);
    GIO_flush(GIO_std_err);
    std::string out = testing::internal::GetCapturedStderr();
    return out;
  }
  ~Side() {
    if (gam != nullptr) gam->gam_Delete(gam, nullptr);
    if (parent != nullptr) parent->gam_Delete(parent, nullptr);
  }
};

struct PinnedLevels {
  PinnedLevels() { gmm_freelist_pin_levels(true); }
  ~PinnedLevels() { gmm_freelist_pin_levels(false); }
};

uint64_t draw_size(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return rng() % 70000;
    case 1: return 1000 + rng() % 4000;
    default: return rng() % 600;
  }
}

class MuDifferential : public ::testing::TestWithParam<uint64_t> {};

TEST_P(MuDifferential, EveryStepMatchesTheFrozenMu) {
  PinnedLevels pinned;
  const uint64_t alignment = GetParam();
  Side live(alignment, false), old(alignment, true);
  ASSERT_NE(live.mu, nullptr);
  ASSERT_NE(old.mu, nullptr);
  std::mt19937 rng(static_cast<uint32_t>(alignment) * 7 + 1);
  struct Pair {
    void* live;
    void* old;
    uint32_t channel;
  };
  std::vector<Pair> blocks;
  auto* lm = mu_of(live.mu);
  auto* om = static_cast<frozen_mu::GmmMu*>(old.mu->gmm_Impl);
  for (int step = 0; step < 6000; ++step) {
    const uint32_t op = rng() % 100;
    uint32_t channel = rng() % 3;
    void* a = nullptr;
    void* b = nullptr;
    bool produced = false;
    if (op < 40 || blocks.empty()) {
      const uint64_t n = draw_size(rng);
      const bool zeroed = rng() % 4 == 0;
      a = zeroed ? GMM_calloc(live.mu, n, channel) : GMM_alloc(live.mu, n, channel);
      b = zeroed ? GMM_calloc(old.mu, n, channel) : GMM_alloc(old.mu, n, channel);
      produced = true;
    } else if (op < 75) {
      const size_t i = rng() % blocks.size();
      GMM_free(live.mu, blocks[i].live);
      GMM_free(old.mu, blocks[i].old);
      blocks.erase(blocks.begin() + static_cast<long>(i));
    } else if (op < 90) {
      const size_t i = rng() % blocks.size();
      const uint64_t n = rng() % 16 == 0 ? 0 : draw_size(rng);
      a = GMM_realloc(live.mu, blocks[i].live, n);
      b = GMM_realloc(old.mu, blocks[i].old, n);
      channel = blocks[i].channel;
      blocks.erase(blocks.begin() + static_cast<long>(i));
      produced = n != 0;
    } else if (op < 98) {
      const size_t i = rng() % blocks.size();
      const uint64_t size = GMM_alloc_size(live.mu, blocks[i].live);
      const uint64_t n = rng() % 8 == 0 ? 0 : rng() % (size + 1);
      GMM_truncate(live.mu, blocks[i].live, n);
      GMM_truncate(old.mu, blocks[i].old, n);
      if (n == 0) blocks.erase(blocks.begin() + static_cast<long>(i));
    } else if (op < 99) {
      GMM_free_channel(live.mu, channel);
      GMM_free_channel(old.mu, channel);
      std::vector<Pair> kept;
      for (const Pair& p : blocks)
        if (p.channel != channel) kept.push_back(p);
      blocks.swap(kept);
    } else {
      GMM_free_all(live.mu);
      GMM_free_all(old.mu);
      blocks.clear();
    }
    if (produced) {
      ASSERT_EQ(a == nullptr, b == nullptr) << step;
      ASSERT_EQ(place_in(lm, channel, a), place_in(om, channel, b)) << step;
      if (a != nullptr) blocks.push_back(Pair{a, b, channel});
    }
    for (const Pair& p : blocks) ASSERT_EQ(GMM_alloc_size(live.mu, p.live), GMM_alloc_size(old.mu, p.old)) << step;
    ASSERT_EQ(gam_allocated(live.gam), gam_allocated(old.gam)) << step;
    ASSERT_EQ(gam_free_blocks(live.gam), gam_free_blocks(old.gam)) << step;
    uint64_t u1 = 0, o1 = 0, u2 = 0, o2 = 0;
    GMM_current_alloc_count(live.mu, &u1, &o1);
    GMM_current_alloc_count(old.mu, &u2, &o2);
    ASSERT_EQ(u1, u2) << step;
    ASSERT_EQ(o1, o2) << step;
    for (uint32_t c = 0; c < 3; ++c) {
      GMM_current_channel_alloc_count(live.mu, c, &u1, &o1);
      GMM_current_channel_alloc_count(old.mu, c, &u2, &o2);
      ASSERT_EQ(u1, u2) << step << " channel " << c;
      ASSERT_EQ(o1, o2) << step << " channel " << c;
    }
    ASSERT_EQ(GMM_peak_alloc_count(live.mu), GMM_peak_alloc_count(old.mu)) << step;
    ASSERT_EQ(GMM_watermark_alloc_count(live.mu), GMM_watermark_alloc_count(old.mu)) << step;
    if (step % 500 == 0) {
      GMM_reset_watermark(live.mu);
      GMM_reset_watermark(old.mu);
    }
    ASSERT_TRUE(GMM_integrity_check(live.mu)) << step;
    ASSERT_TRUE(GMM_integrity_check(old.mu)) << step;
  }
  const std::string live_lines = live.finish();
  const std::string old_lines = old.finish();
  EXPECT_EQ(live_lines, old_lines);
  EXPECT_EQ(gam_allocated(live.gam), 0u);
  EXPECT_EQ(gam_allocated(old.gam), 0u);
  EXPECT_FALSE(live_lines.empty());  // blocks were left on purpose
}

INSTANTIATE_TEST_SUITE_P(Alignments, MuDifferential, ::testing::Values(8u, 16u, 64u));

}  // namespace
