// MU's chunk rules over random runs with the free list's levels left random: a chunk is
// taken only when no free range of the channel holds the block, and goes back exactly
// when its last block does; the counters are the sums of what is live.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "ostra/pell/pell-core/gmm/gmm-mu-priv.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

class MuChunks : public ::testing::TestWithParam<uint64_t> {};

// The chunk of `channel` that holds p, or null (channel 0's spare area is no chunk).
const MuChunk* chunk_of(GmmMu* mu, uint32_t channel, const uint8_t* p) {
  const MuChannel& ch = mu->gmu_Channels[channel];
  for (const MuChunk* k = ch.mch_Head.mc_Next; k != &ch.mch_Tail; k = k->mc_Next) {
    const auto* start = reinterpret_cast<const uint8_t*>(k);
    if (start <= p && p < start + k->mc_Size) return k;
  }
  return nullptr;
}

TEST_P(MuChunks, TakenOnlyWhenNeededAndGivenBackWithTheirLastBlock) {
  const uint64_t alignment = GetParam();
  constexpr uint32_t kChannels = 2;
  TapoGam tapo;
  GMM_MuConfig c{};
  c.gmc_Base = tapo.gam;
  c.gmc_ChannelCount = kChannels;
  c.gmc_BaseBlockSize = 4 * kTestBlock;
  c.gmc_Alignment = alignment;
  c.gmc_Name = "chunks";
  GMM_Inst* g = GMM_mu_create(&c);
  ASSERT_NE(g, nullptr);
  GmmMu* mu = mu_of(g);
  const uint64_t mask = mu->gmu_Mask;
  const uint32_t record_blocks = gam_allocated(tapo.gam);
  struct Live {
    uint32_t channel;
    const MuChunk* chunk;
  };
  std::map<uint8_t*, Live> live;
  std::map<const MuChunk*, int> per_chunk;
  std::mt19937 rng(static_cast<uint32_t>(alignment));
  for (int step = 0; step < 8000; ++step) {
    const uint32_t blocks_before = gam_allocated(tapo.gam);
    if (rng() % 10 < 5 || live.empty()) {
      const uint32_t channel = rng() % kChannels;
      const uint64_t n = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
      uint64_t largest = 0;
      gmm_freelist_largest(&mu->gmu_Channels[channel].mch_List, &largest, nullptr);
      const uint64_t needed = (std::max<uint64_t>(n + kMuBlockHeader, kMuMinBlock) + mask) & ~mask;
      auto* p = static_cast<uint8_t*>(GMM_alloc(g, n, channel));
      ASSERT_NE(p, nullptr) << step;
      ASSERT_EQ(gam_allocated(tapo.gam) > blocks_before, largest < needed) << step << " n " << n;
      const MuChunk* k = chunk_of(mu, channel, p);
      live[p] = Live{channel, k};
      if (k != nullptr) ++per_chunk[k];
    } else {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      const Live l = it->second;
      const uint64_t chunk_blocks = l.chunk != nullptr ? l.chunk->mc_Size / kTestBlock : 0;
      GMM_free(g, it->first);
      live.erase(it);
      bool last = false;
      if (l.chunk != nullptr && --per_chunk[l.chunk] == 0) {
        per_chunk.erase(l.chunk);
        last = true;
      }
      ASSERT_EQ(gam_allocated(tapo.gam), blocks_before - (last ? chunk_blocks : 0)) << step;
    }
    // Usage is the recorded sizes of the live blocks; obtained their chunks and the spare.
    uint64_t usage = 0, obtained = 0, want_usage = 0;
    for (auto& [p, l] : live) want_usage += GMM_alloc_size(g, p) + kMuBlockHeader;
    GMM_current_alloc_count(g, &usage, &obtained);
    ASSERT_EQ(usage, want_usage) << step;
    ASSERT_EQ(gam_allocated(tapo.gam) - record_blocks,
              [&] {
                uint64_t sum = 0;
                for (uint32_t ch = 0; ch < kChannels; ++ch)
                  for (const MuChunk* k = mu->gmu_Channels[ch].mch_Head.mc_Next; k != &mu->gmu_Channels[ch].mch_Tail;
                       k = k->mc_Next)
                    sum += k->mc_Size / kTestBlock;
                return static_cast<uint32_t>(sum);
              }())
        << step;
    if (step % 128 == 0) {
      ASSERT_TRUE(GMM_integrity_check(g)) << step;
    }
  }
  for (auto& [p, l] : live) GMM_free(g, p);
  EXPECT_EQ(gam_allocated(tapo.gam), record_blocks);
  GMM_delete(g);
  EXPECT_EQ(gam_allocated(tapo.gam), 0u);
}

INSTANTIATE_TEST_SUITE_P(Alignments, MuChunks, ::testing::Values(8, 16, 64));

// Blocks too large to share a chunk, freed in a shuffled order: each free gives exactly
// its own chunk back to the GAM (sizes by hand: a 64 KB block is 65552 bytes, its chunk
// 65552 + 14 + 32 rounded up to two 64 KB base blocks), and the GAM stays sound.
TEST(MuLargeChunks, EachFreeGivesItsChunkBackAndTheGamStaysSound) {
  struct Case {
    uint64_t size;
    uint32_t gam_blocks;  // GAM blocks of one chunk
  };
  for (const Case& t : {Case{65536, 32}, Case{32768, 16}, Case{40000, 16}}) {
    TapoGam tapo;
    GMM_MuConfig c{};
    c.gmc_Base = tapo.gam;
    c.gmc_BaseBlockSize = 16 * kTestBlock;
    c.gmc_Alignment = 8;
    c.gmc_Name = "large";
    GMM_Inst* g = GMM_mu_create(&c);
    ASSERT_NE(g, nullptr);
    const uint32_t record_blocks = gam_allocated(tapo.gam);
    std::vector<void*> blocks;
    for (int i = 0; i < 48; ++i) {
      blocks.push_back(GMM_alloc(g, t.size, 0));
      ASSERT_NE(blocks.back(), nullptr) << t.size;
      static_cast<char*>(blocks.back())[0] = 1;
      ASSERT_EQ(gam_allocated(tapo.gam), record_blocks + (i + 1) * t.gam_blocks) << t.size;
    }
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(static_cast<uint32_t>(t.size)));
    for (size_t i = 0; i < blocks.size(); ++i) {
      GMM_free(g, blocks[i]);
      ASSERT_EQ(gam_allocated(tapo.gam), record_blocks + (blocks.size() - i - 1) * t.gam_blocks) << t.size << " " << i;
      ASSERT_TRUE(tapo.gam->gam_IntegrityCheck(tapo.gam)) << t.size << " " << i;
      ASSERT_TRUE(GMM_integrity_check(g)) << t.size << " " << i;
    }
    GMM_delete(g);
    EXPECT_EQ(gam_allocated(tapo.gam), 0u);
  }
}

}  // namespace
