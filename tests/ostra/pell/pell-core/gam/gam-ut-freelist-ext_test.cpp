// The free list's external form: nodes from a callback, ranges never touched, checked
// against a map of ranges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "ostra/pell/pell-core/gam/gam-ut-freelist.h"

namespace {

// Hands out nodes of exactly the asked size (AddressSanitizer sees any overrun), counts
// those outstanding and can refuse chosen calls.
struct NodeHeap {
  int64_t outstanding = 0;
  int64_t calls = 0;
  int64_t fail_at = 0;          // 1-based call refused; 0: none
  double fail_chance = 0.0;     // or refuse at random
  std::mt19937 rng{7};
  std::set<uint64_t> sizes;     // every size asked

  static void* alloc(void* context, uint64_t bytes) {
    auto* h = static_cast<NodeHeap*>(context);
    ++h->calls;
    h->sizes.insert(bytes);
    if (h->calls == h->fail_at) return nullptr;
    if (h->fail_chance > 0 && std::uniform_real_distribution<double>(0, 1)(h->rng) < h->fail_chance) return nullptr;
    ++h->outstanding;
    return std::malloc(bytes);
  }
  static void release(void* context, void* node) {
    --static_cast<NodeHeap*>(context)->outstanding;
    std::free(node);
  }
};

// Ranges as addresses only: the list never reads or writes them.
uint8_t* addr(uintptr_t a) { return reinterpret_cast<uint8_t*>(a); }

struct ExtList : ::testing::Test {
  NodeHeap heap;
  GAM_FreeList list{};
  void SetUp() override { gam_ut_freelist_init_external(&list, NodeHeap::alloc, NodeHeap::release, &heap); }
  void TearDown() override {
    gam_ut_freelist_ext_clear(&list);
    EXPECT_EQ(heap.outstanding, 0);
  }
  // Level 0 of the address order as {range address: size}.
  std::map<uintptr_t, uint64_t> ranges() {
    std::map<uintptr_t, uint64_t> out;
    auto* n = static_cast<uint8_t*>(list.gfl_Head.fn_Links[0][0]);
    while (n != nullptr) {
      uint64_t size;
      uintptr_t a;
      std::memcpy(&size, n, sizeof size);
      std::memcpy(&a, n + 8, sizeof a);
      out[a] = size;
      std::memcpy(&n, n + kGamFreeNodeBase, sizeof n);
    }
    return out;
  }
};

TEST_F(ExtList, JoinsTakesAndSplitsAsHandComputed) {
  ASSERT_NE(gam_ut_freelist_ext_insert(&list, addr(0x1000), 100), nullptr);
  ASSERT_NE(gam_ut_freelist_ext_insert(&list, addr(0x1064), 50), nullptr);
  EXPECT_EQ(ranges(), (std::map<uintptr_t, uint64_t>{{0x1000, 150}}));
  EXPECT_EQ(heap.outstanding, 1);
  EXPECT_EQ(gam_ut_freelist_ext_take(&list, 40), addr(0x1000));
  EXPECT_EQ(ranges(), (std::map<uintptr_t, uint64_t>{{0x1028, 110}}));
  EXPECT_EQ(gam_ut_freelist_ext_take_at(&list, 10, addr(0x1030)), addr(0x1030));
  EXPECT_EQ(ranges(), (std::map<uintptr_t, uint64_t>{{0x1028, 8}, {0x103A, 92}}));
  EXPECT_EQ(heap.outstanding, 2);
  EXPECT_TRUE(gam_ut_freelist_debug_integrity_check(&list));
  // An exact take hands its node back; a join of three hands back the absorbed one.
  EXPECT_EQ(gam_ut_freelist_ext_take(&list, 8), addr(0x1028));
  EXPECT_EQ(heap.outstanding, 1);
  ASSERT_NE(gam_ut_freelist_ext_insert(&list, addr(0x1000), 0x28), nullptr);
  ASSERT_NE(gam_ut_freelist_ext_insert(&list, addr(0x1028), 0x12), nullptr);
  EXPECT_EQ(ranges(), (std::map<uintptr_t, uint64_t>{{0x1000, 150}}));
  EXPECT_EQ(heap.outstanding, 1);
  // Refusals: nothing fits, a zero size, a range that is not wholly free.
  EXPECT_EQ(gam_ut_freelist_ext_take(&list, 151), nullptr);
  EXPECT_EQ(gam_ut_freelist_ext_take(&list, 0), nullptr);
  EXPECT_EQ(gam_ut_freelist_ext_take_at(&list, 10, addr(0x1090)), nullptr);
  EXPECT_EQ(gam_ut_freelist_ext_take_at(&list, 1, addr(0x0FFF)), nullptr);
  EXPECT_EQ(ranges(), (std::map<uintptr_t, uint64_t>{{0x1000, 150}}));
  // Every node is asked with its real size, 32 + 16 × level.
  for (uint64_t s : heap.sizes) {
    EXPECT_GE(s, 32u);
    EXPECT_LE(s, 272u);
    EXPECT_EQ((s - 32) % 16, 0u) << s;
  }
}

TEST_F(ExtList, ARefusedNodeChangesNothing) {
  ASSERT_NE(gam_ut_freelist_ext_insert(&list, addr(0x1000), 0x100), nullptr);
  ASSERT_NE(gam_ut_freelist_ext_insert(&list, addr(0x3000), 0x100), nullptr);
  const auto before = ranges();
  heap.fail_at = heap.calls + 1;
  EXPECT_EQ(gam_ut_freelist_ext_insert(&list, addr(0x2000), 0x10), nullptr);  // joins nothing
  EXPECT_EQ(ranges(), before);
  heap.fail_at = heap.calls + 1;
  EXPECT_EQ(gam_ut_freelist_ext_take_at(&list, 0x10, addr(0x1080)), nullptr);  // needs a second node
  EXPECT_EQ(ranges(), before);
  EXPECT_TRUE(gam_ut_freelist_debug_integrity_check(&list));
  EXPECT_EQ(heap.outstanding, 2);
  // A join needs no node, so a refusing callback does not stop it.
  heap.fail_chance = 1.0;
  EXPECT_NE(gam_ut_freelist_ext_insert(&list, addr(0x1100), 0x1F00), nullptr);
  EXPECT_EQ(ranges(), (std::map<uintptr_t, uint64_t>{{0x1000, 0x2100}}));
  EXPECT_EQ(heap.outstanding, 1);
}

// Random takes, inserts, takes at an address and clears, with nodes refused now and
// then, against a map of disjoint, joined ranges.
TEST_F(ExtList, AgreesWithAMapOfRanges) {
  constexpr uintptr_t kBase = 0x10000;
  constexpr uint64_t kSpace = 1 << 16;
  std::mt19937_64 rng(2024);
  std::map<uintptr_t, uint64_t> model;
  heap.fail_chance = 0.05;
  auto overlaps = [&](uintptr_t a, uint64_t n) {
    auto it = model.upper_bound(a);
    if (it != model.end() && it->first < a + n) return true;
    if (it != model.begin() && std::prev(it)->first + std::prev(it)->second > a) return true;
    return false;
  };
  auto model_insert = [&](uintptr_t a, uint64_t n) {
    auto it = model.upper_bound(a);
    if (it != model.end() && a + n == it->first) {
      n += it->second;
      it = model.erase(it);
    }
    if (it != model.begin() && std::prev(it)->first + std::prev(it)->second == a) {
      std::prev(it)->second += n;
    } else {
      model[a] = n;
    }
  };
  auto model_cut = [&](uintptr_t start, uint64_t size, uintptr_t a, uint64_t n) {
    model.erase(start);
    if (a > start) model[start] = a - start;
    if (a + n < start + size) model[a + n] = start + size - (a + n);
  };
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    const uint64_t n = 1 + rng() % (rng() % 8 == 0 ? 4096 : 64);
    if (op < 45) {
      const uintptr_t a = kBase + rng() % kSpace;
      if (overlaps(a, n)) continue;
      const bool needs_node = [&] {
        auto it = model.upper_bound(a);
        bool up = it != model.end() && a + n == it->first;
        bool low = it != model.begin() && std::prev(it)->first + std::prev(it)->second == a;
        return !up && !low;
      }();
      const int64_t calls = heap.calls;
      void* got = gam_ut_freelist_ext_insert(&list, addr(a), n);
      const bool refused = needs_node && heap.calls > calls && got == nullptr;
      if (!refused) {
        ASSERT_NE(got, nullptr) << step;
        model_insert(a, n);
      }
    } else if (op < 75) {
      auto best = model.end();
      for (auto it = model.begin(); it != model.end(); ++it)
        if (it->second >= n && (best == model.end() || it->second < best->second)) best = it;
      void* got = gam_ut_freelist_ext_take(&list, n);
      if (best == model.end()) {
        ASSERT_EQ(got, nullptr) << step;
      } else {
        ASSERT_EQ(got, addr(best->first)) << step;
        model_cut(best->first, best->second, best->first, n);
      }
    } else if (op < 99) {
      if (model.empty()) continue;
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      const uint64_t off = rng() % it->second;
      const uint64_t take = 1 + rng() % (it->second - off);
      const uintptr_t a = it->first + off;
      const bool needs_node = off != 0 && off + take != it->second;
      const int64_t calls = heap.calls;
      void* got = gam_ut_freelist_ext_take_at(&list, take, addr(a));
      if (needs_node && heap.calls > calls && got == nullptr) continue;
      ASSERT_EQ(got, addr(a)) << step;
      model_cut(it->first, it->second, a, take);
    } else {
      gam_ut_freelist_ext_clear(&list);
      model.clear();
      ASSERT_EQ(heap.outstanding, 0);
    }
    ASSERT_TRUE(gam_ut_freelist_debug_integrity_check(&list)) << step;
    ASSERT_EQ(ranges(), model) << step;
    ASSERT_EQ(heap.outstanding, static_cast<int64_t>(model.size())) << step;
  }
}

}  // namespace
