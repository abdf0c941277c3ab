// The MU free list against its frozen predecessor: with levels pinned to 0 in both,
// random takes, gives, resizes and removals over two identical arenas must place every
// range at the same offset and leave the same ranges in both orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-mu-freelist.h"
#include "tests/support/frozen_mu_freelist.h"

namespace {

constexpr uint64_t kArena = 1 << 20;
constexpr uint64_t kStep = 8;  // MU ranges are whole multiples of the alignment

struct Arena {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kArena + 64);
  uint8_t* base() { return bytes.data() + (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64; }
  uint64_t off(const void* p) { return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - base()); }
};

// (offset, size) of every node along level 0 of one order.
std::vector<std::pair<uint64_t, uint64_t>> walk(GMM_FreeList* list, Arena& arena, int order) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto* p = static_cast<uint8_t*>(list->fl_Head.fn_Links[0][order]);
  while (p != nullptr) {
    uint64_t size;
    std::memcpy(&size, p, sizeof size);
    out.emplace_back(arena.off(p), size);
    std::memcpy(&p, p + kGmmFreeNodeBase + order * sizeof(void*), sizeof p);
  }
  return out;
}

// Regions larger than the tagged list's largest bin (4160 bytes), so that its skip list
// of large ranges is exercised as well as its bins.
constexpr uint64_t kRegion = 12288;
constexpr uint64_t kRegionStep = 16384;

// The free ranges of a tagged list's arena in (size, offset) order, read from the ranges
// themselves: each region walked by the size words, a range free by its tag.
std::vector<std::pair<uint64_t, uint64_t>> walk_tagged(Arena& arena) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t at = 0; at + kRegion <= kArena; at += kRegionStep) {
    for (uint64_t r = at; r < at + kRegion;) {
      uint64_t size;
      uint32_t tag;
      std::memcpy(&size, arena.base() + r, sizeof size);
      std::memcpy(&tag, arena.base() + r + sizeof size, sizeof tag);
      if ((tag & kGmmTagFree) != 0) out.emplace_back(r, size);
      if (size == 0) break;
      r += size;
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return x.second < y.second || (x.second == y.second && x.first < y.first);
  });
  return out;
}

struct PinnedLevels {
  PinnedLevels() { gmm_freelist_pin_levels(true); }
  ~PinnedLevels() { gmm_freelist_pin_levels(false); }
};

// tagged: the MU's form, whose regions come in by gmm_freelist_add_region and whose
// neighbours are found by boundary tags; compared in size order, its only order.
void run_against_frozen(bool tagged) {
  PinnedLevels pinned;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Arena live_arena, old_arena;
    GMM_FreeList live{}, old{};
    if (tagged) {
      gmm_freelist_init_tagged(&live);
    } else {
      gmm_freelist_init(&live);
    }
    frozen_mu::frozen_freelist_init(&old);
    std::mt19937_64 rng(seed);
    std::map<uint64_t, uint64_t> used;  // offset -> bytes handed out (both sides agree)
    // The arena starts as a few free ranges with used gaps between them.
    for (uint64_t at = 0; at + kRegion <= kArena; at += kRegionStep) {
      gmm_freelist_add_region(&live, live_arena.base() + at, kRegion);
      frozen_mu::frozen_freelist_insert(&old, old_arena.base() + at, kRegion);
    }
    for (int step = 0; step < 20000; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        const uint64_t bytes = (1 + rng() % (rng() % 8 == 0 ? 600 : 40)) * kStep;
        uint64_t got_live = 0, got_old = 0;
        void* a = gmm_freelist_take(&live, bytes, &got_live);
        void* b = frozen_mu::frozen_freelist_take(&old, bytes, &got_old);
        ASSERT_EQ(a == nullptr, b == nullptr) << step;
        if (a == nullptr) continue;
        ASSERT_EQ(live_arena.off(a), old_arena.off(b)) << step;
        ASSERT_EQ(got_live, got_old) << step;
        used[live_arena.off(a)] = got_live;
      } else if (op < 8) {
        if (used.empty()) continue;
        auto it = std::next(used.begin(), static_cast<long>(rng() % used.size()));
        void* a = gmm_freelist_insert(&live, live_arena.base() + it->first, it->second);
        void* b = frozen_mu::frozen_freelist_insert(&old, old_arena.base() + it->first, it->second);
        ASSERT_EQ(live_arena.off(a), old_arena.off(b)) << step;
        used.erase(it);
      } else if (op < 10) {
        if (used.empty()) continue;
        auto it = std::next(used.begin(), static_cast<long>(rng() % used.size()));
        const uint64_t to = std::max<uint64_t>(kGmmFreeMinRange, (1 + rng() % 700) * kStep);
        uint64_t r_live = 0, r_old = 0;
        void* a = gmm_freelist_resize(&live, live_arena.base() + it->first, it->second, to, &r_live);
        void* b = frozen_mu::frozen_freelist_resize(&old, old_arena.base() + it->first, it->second, to, &r_old);
        ASSERT_EQ(a == nullptr, b == nullptr) << step;
        if (a != nullptr) {
          ASSERT_EQ(r_live, r_old) << step;
          it->second = r_live;
          // The owner records the new size in the block's header, as the MU does.
          std::memcpy(live_arena.base() + it->first, &r_live, sizeof r_live);
        }
      }
      ASSERT_TRUE(gmm_freelist_debug_integrity_check(&live)) << step;
      if (step % 16 == 0) {
        if (tagged) {
          ASSERT_EQ(walk_tagged(live_arena), walk(&old, old_arena, 1)) << step;
        } else {
          ASSERT_EQ(walk(&live, live_arena, 0), walk(&old, old_arena, 0)) << step;
          ASSERT_EQ(walk(&live, live_arena, 1), walk(&old, old_arena, 1)) << step;
        }
        uint64_t l1 = 0, l2 = 0;
        gmm_freelist_largest(&live, &l1, nullptr);
        frozen_mu::frozen_freelist_largest(&old, &l2, nullptr);
        ASSERT_EQ(l1, l2) << step;
        ASSERT_EQ(gmm_freelist_total(&live), frozen_mu::frozen_freelist_total(&old)) << step;
      }
    }
  }
}

TEST(MuFreeListDifferential, PlacesEveryRangeAsItsPredecessorDid) { run_against_frozen(false); }

TEST(MuFreeListDifferential, TaggedListPlacesEveryRangeAsItsPredecessorDid) { run_against_frozen(true); }

// Each way a tagged node can break (its footer, its free tag, its size order) gives one
// FAIL line and false; the sound list before it gives true.
TEST(MuFreeListTagged, ABrokenNodeFailsTheCheckOnce) {
  enum Break { kFooter, kFreeTag, kOrder };
  for (Break what : {kFooter, kFreeTag, kOrder}) {
    SCOPED_TRACE(what);
    Arena arena;
    GMM_FreeList list{};
    gmm_freelist_init_tagged(&list);
    gmm_freelist_add_region(&list, arena.base(), 4096);
    uint64_t taken = 0;
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(static_cast<uint8_t*>(gmm_freelist_take(&list, 200, &taken)));
    gmm_freelist_insert(&list, blocks[1], 200);  // two lone 200-byte ranges and the rest
    gmm_freelist_insert(&list, blocks[4], 200);
    ASSERT_TRUE(gmm_freelist_debug_integrity_check(&list));
    uint8_t* lone = blocks[1];
    if (what == kFooter) {
      lone[199] ^= 1;
    } else if (what == kFreeTag) {
      lone[11] &= 0x7f;
    } else {
      uint64_t bigger = 400;  // now larger than the node that follows it
      std::memcpy(lone, &bigger, sizeof bigger);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gmm_freelist_debug_integrity_check(&list));
    GIO_flush(GIO_std_err);
    std::string out = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = out.find(">>>> FAIL"); at != std::string::npos; at = out.find(">>>> FAIL", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << out;
  }
}

// A binned range cut by a request that is no multiple of 8 leaves a remainder that fits
// no bin: the list stays sound and hands the remainder out whole.
TEST(MuFreeListTagged, ARemainderOfAnySizeStaysSoundAndFindable) {
  for (uint64_t request : {100u, 204u, 1004u}) {
    SCOPED_TRACE(request);
    Arena arena;
    GMM_FreeList list{};
    gmm_freelist_init_tagged(&list);
    gmm_freelist_add_region(&list, arena.base(), 1200);
    const uint64_t rest = 1200 - request;
    uint64_t taken = 0;
    EXPECT_EQ(gmm_freelist_take(&list, request, &taken), arena.base() + rest);
    EXPECT_EQ(taken, request);
    EXPECT_TRUE(gmm_freelist_debug_integrity_check(&list));
    EXPECT_EQ(gmm_freelist_total(&list), rest);
    EXPECT_EQ(gmm_freelist_take(&list, rest, &taken), arena.base());
    EXPECT_EQ(taken, rest);
    EXPECT_TRUE(gmm_freelist_debug_integrity_check(&list));
    EXPECT_EQ(gmm_freelist_total(&list), 0u);
  }
}

// Ranges of one size given back in any order and taken again between the give-backs: a
// take hands out the lowest of them every time, whichever were given back since the
// last take, and joins of neighbours that leave the bin keep it sound.
TEST(MuFreeListTagged, EqualRangesGoOutLowestFirstWhateverOrderTheyCameBackIn) {
  constexpr uint64_t kSize = 200;
  constexpr int kBlocks = 96;
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    Arena arena;
    GMM_FreeList list{};
    gmm_freelist_init_tagged(&list);
    gmm_freelist_add_region(&list, arena.base(), kSize * kBlocks);
    std::vector<uint8_t*> block(kBlocks);
    uint64_t taken = 0;
    for (int i = kBlocks - 1; i >= 0; --i) {
      block[i] = static_cast<uint8_t*>(gmm_freelist_take(&list, kSize, &taken));
      ASSERT_EQ(block[i], arena.base() + kSize * i);
      ASSERT_EQ(taken, kSize);
    }
    // Odd blocks come and go; the even ones stay used, so no two free ranges touch.
    std::mt19937 rng(seed);
    std::set<uint8_t*> free_odd;
    for (int step = 0; step < 3000; ++step) {
      if (rng() % 3 != 0 || free_odd.empty()) {
        uint8_t* b = block[2 * (rng() % (kBlocks / 2)) + 1];
        if (free_odd.count(b) != 0) continue;
        gmm_freelist_insert(&list, b, kSize);
        free_odd.insert(b);
      } else {
        ASSERT_EQ(gmm_freelist_take(&list, kSize, &taken), *free_odd.begin()) << step;
        free_odd.erase(free_odd.begin());
      }
      ASSERT_TRUE(gmm_freelist_debug_integrity_check(&list)) << step;
      ASSERT_EQ(gmm_freelist_total(&list), kSize * free_odd.size()) << step;
    }
    // The rest back in a shuffled order: every join takes its neighbours out of the bin.
    std::vector<uint8_t*> rest;
    for (int i = 0; i < kBlocks; ++i)
      if (i % 2 == 0 || free_odd.count(block[i]) == 0) rest.push_back(block[i]);
    std::shuffle(rest.begin(), rest.end(), rng);
    for (uint8_t* b : rest) {
      gmm_freelist_insert(&list, b, kSize);
      ASSERT_TRUE(gmm_freelist_debug_integrity_check(&list));
    }
    EXPECT_EQ(gmm_freelist_total(&list), kSize * kBlocks);
    uint64_t largest = 0;
    gmm_freelist_largest(&list, &largest, nullptr);
    EXPECT_EQ(largest, kSize * kBlocks);
  }
}

}  // namespace
