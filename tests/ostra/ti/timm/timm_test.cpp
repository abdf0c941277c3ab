/*
 * Drives TIMM handles through creation, allocation and destruction, on a GAM and on the plain
 * heap. A handle wraps a GMM allocator that holds the handle's own record, unless an owner handle
 * is given, whose allocator then holds it. Most tests end by counting the blocks still taken from
 * the GAM, which must be zero once the handles are gone. The kind tag of the allocator shows which
 * variant was built, and captured stderr shows whether leak lines were written.
 */
#include "ostra/ti/timm/timm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gmm/gmm-cul.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

constexpr uint64_t kBlock = kTestBlock;
// Longer than a handle's name or an allocator's name can hold, so both cuts show: the handle keeps
// 31 characters and the heap allocator 30.
const char kLongName[] = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 characters

// The GAM and GOS pointers are read out of tapo, so tapo must stay declared before them: members
// are initialised in declaration order.
struct Timm : ::testing::Test {
  TapoGam tapo;
  GOS_Inst* gos = tapo.os.gos;
  GAM_Inst* gam = tapo.gam;
  void SetUp() override { ASSERT_NE(gam, nullptr); }
  // What the GAM has handed out and not yet got back. Zero after a destroy means that nothing was
  // left behind.
  uint32_t gam_blocks() { return gam_allocated(gam); }
};

// The 100 blocks are not freed one by one; destroying the handle has to return them together with
// the allocator and the handle's record.
TEST_F(Timm, HandleOnAGamReleasesEverythingAtDestroy) {
  TIMM_Inst* h = TIMM_create(gam, kBlock, 8, kLongName);
  ASSERT_NE(h, nullptr);
  // The first 31 of the 40 characters remain, which is the text up to and including the letter u.
  EXPECT_EQ(std::string(TIMM_get_name(h)), std::string(kLongName, 31));
  GMM_Inst* g = TIMM_get_gmm(h);
  EXPECT_STREQ(g->gmm_KindTag, "MU");
  EXPECT_TRUE(GMM_is_ptr_in_channel(g, 0, h));  // the record lives in its own allocator
  // 100 blocks of 3000 bytes come to 300000 bytes, enough to make the allocator fetch many blocks
  // from the GAM.
  for (int i = 0; i < 100; ++i) ASSERT_NE(GMM_alloc(g, 3000, 0), nullptr);
  EXPECT_GT(gam_blocks(), 10u);
  testing::internal::CaptureStderr();  // the blocks left behind are reported
  TIMM_destroy(h);
  // Fetching the text also ends the capture, so stderr works normally again; the report itself is
  // not checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(gam_blocks(), 0u);
}

TEST_F(Timm, WithoutAGamTheHeapServes) {
  // Without a GAM, zeros for the two size arguments are accepted and an MA allocator is built.
  TIMM_Inst* h = TIMM_create(nullptr, 0, 0, kLongName);
  ASSERT_NE(h, nullptr);
  GMM_Inst* g = TIMM_get_gmm(h);
  EXPECT_STREQ(g->gmm_KindTag, "MA");
  EXPECT_EQ(std::strlen(g->gmm_Name), 30u);
  EXPECT_EQ(std::strlen(TIMM_get_name(h)), 31u);
  ASSERT_NE(GMM_alloc(g, 100, 0), nullptr);
  TIMM_destroy(h);
}

// The record of the owned handle lies in the owner's allocator, so the owned handle must be
// destroyed first; destroying the owner first would free the record that the second call still
// needs.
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
  // Unlike TIMM_create, this way of creating a handle has no heap to fall back on and gives null
  // without a GAM.
  EXPECT_EQ(TIMM_create_with_stats(nullptr, kBlock, 8, 0, 0, nullptr, "no-gam"), nullptr);
}

// A locked handle is meant to be shared between threads: without a GOS instance it is
// refused, never built unlocked; without a GAM its heap allocator is locked as well.
TEST_F(Timm, LockedHandleNeedsAGos) {
  // Both refusals are tried, with and without a GAM, and the block count after them shows that a
  // refused creation keeps nothing.
  EXPECT_EQ(TIMM_create_locked(gam, nullptr, kBlock, 8, "no-gos"), nullptr);
  EXPECT_EQ(TIMM_create_locked(nullptr, nullptr, kBlock, 8, "no-gos"), nullptr);
  EXPECT_EQ(gam_blocks(), 0u);
  TIMM_Inst* h = TIMM_create_locked(nullptr, gos, kBlock, 8, "heap");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(TIMM_get_gmm(h)->gmm_KindTag, "MA");
  EXPECT_NE(TIMM_get_gmm(h)->gmm_Lock, nullptr);
  TIMM_destroy(h);
}

// A GAM whose block returns are recorded, wrapped around the test's GAM.
struct RecordingGam {
  // Must remain the first member: the callback receives a GAM_Inst pointer and casts it back to
  // the whole recorder.
  GAM_Inst gam;
  GAM_Inst* inner;
  std::vector<void*> returned;
  // Copies the GAM by value, so the functions not replaced here stay those of the wrapped GAM.
  explicit RecordingGam(GAM_Inst* g) : gam(*g), inner(g) {
    // The lambda captures nothing, as it has to convert to a plain function pointer, and so finds
    // its recorder through self. It notes the address first and then passes the block on with the
    // inner GAM as the instance, because the block was accounted there.
    gam.gam_FreeContiguous = [](GAM_Inst* self, void* p, uint32_t n) {
      auto* r = reinterpret_cast<RecordingGam*>(self);
      r->returned.push_back(p);
      r->inner->gam_FreeContiguous(r->inner, p, n);
    };
    // The copied list belongs to the wrapped GAM, so the copy starts with no children of its own.
    gam.gam_Children = nullptr;
  }
};
// Guards the cast in the callback: with gam at any other offset, self would not be the address of
// the recorder.
static_assert(offsetof(RecordingGam, gam) == 0);

// An intermediate handle has two layers: the UL allocator that callers use, and an inner handle
// whose allocator feeds it. Destroying the outer handle must take down both.
TEST_F(Timm, IntermediateHandleIsALinearAllocatorOnAnInnerOne) {
  // Block sizes of 127 and 0 are refused, and nothing stays taken from the GAM.
  EXPECT_EQ(TIMM_create_intermediate(gam, 127, 8, "small"), nullptr);
  EXPECT_EQ(TIMM_create_intermediate(gam, 0, 8, "small"), nullptr);
  EXPECT_EQ(gam_blocks(), 0u);
  for (bool on_gam : {true, false}) {
    // Made anew for each pass and declared before the handle, because returns are recorded until
    // the destroy has finished.
    RecordingGam rec(gam);
    TIMM_Inst* h = TIMM_create_intermediate(on_gam ? &rec.gam : nullptr, 4096, 8, "band");
    ASSERT_NE(h, nullptr);
    GMM_Inst* outer = TIMM_get_gmm(h);
    EXPECT_STREQ(outer->gmm_KindTag, "UL");
    EXPECT_STREQ(outer->gmm_Name, "GMM-UL on GMM");
    ASSERT_NE(h->tim_Inner, nullptr);
    // Kept for comparing addresses. After the destroy it points to freed memory and must not be
    // dereferenced.
    GMM_Inst* inner = TIMM_get_gmm(h->tim_Inner);
    EXPECT_STREQ(inner->gmm_KindTag, on_gam ? "MU" : "MA");
    EXPECT_STREQ(TIMM_get_name(h->tim_Inner), "band-intermediate");
    EXPECT_STREQ(TIMM_get_name(h), "band");
    // Sizes run from 1 to 897 and wrap on the way: i = 128 gives 1 + 896 = 897, and i = 129 gives
    // 1 + 903 % 900 = 4.
    for (int i = 0; i < 200; ++i) ASSERT_NE(GMM_alloc(outer, 1 + i * 7 % 900, 0), nullptr);
    testing::internal::CaptureStderr();
    TIMM_destroy(h);
    // The 200 blocks were still allocated at the destroy, yet this kind of handle must not report
    // them as leaks.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("GMM_LEAK_REPORT"), std::string::npos) << err;
    EXPECT_EQ(gam_blocks(), 0u);
    if (on_gam) {
      // The inner MU goes last: the final blocks back to the GAM are its own record's.
      ASSERT_FALSE(rec.returned.empty());
      EXPECT_EQ(rec.returned.back(), static_cast<void*>(inner));
    }
  }
}

// Releasing all is the quiet counterpart of TIMM_destroy: blocks still in use are given back
// without a leak report, whether or not the handle has an owner.
TEST_F(Timm, ReleaseAllDestroysWithoutLeakLines) {
  TIMM_Inst* owner = TIMM_create(gam, kBlock, 8, "owner");
  uint64_t owner_usage = 0;
  // The baseline is taken once the owner exists, so it already covers whatever the owner keeps in
  // its own allocator.
  GMM_current_alloc_count(TIMM_get_gmm(owner), &owner_usage, nullptr);
  struct Case {
    TIMM_Inst* owner;
  };
  for (const Case& c : {Case{nullptr}, Case{owner}}) {
    TIMM_Inst* h = TIMM_create_with_stats(gam, kBlock, 8, 2, 4, c.owner, "work");
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_NE(GMM_alloc(TIMM_get_gmm(h), 3000, 0), nullptr);
    testing::internal::CaptureStderr();
    TIMM_destroy_release_all(h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("GMM_LEAK_REPORT"), std::string::npos) << err;
    uint64_t usage = 0;
    GMM_current_alloc_count(TIMM_get_gmm(owner), &usage, nullptr);
    EXPECT_EQ(usage, owner_usage);  // the record went back to its owner
  }
  TIMM_destroy(owner);
  EXPECT_EQ(gam_blocks(), 0u);
  // A null handle is accepted and ignored.
  TIMM_destroy_release_all(nullptr);
}

// Compares the sizes computed in advance with what a handle really takes, for two unit sizes and
// for regions both smaller and larger than the bookkeeping.
TEST_F(Timm, LargeCyclicHandlesAndTheirSizes) {
  EXPECT_EQ(TIMM_create_large_cyclic(nullptr, 4096, 8, "no-gam"), nullptr);
  for (uint64_t unit : {uint64_t{4096}, uint64_t{65536}}) {
    // Each unit size gets a GAM of its own, so the block counts below start from zero.
    GAM_StdConfig cfg{nullptr, gos, unit, 4, 1, 0, "lc", unit * 8};
    GAM_Inst* g = GAM_std_create(&cfg);
    ASSERT_NE(g, nullptr);
    for (uint64_t region : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, uint64_t{100000}}) {
      SCOPED_TRACE("unit " + std::to_string(unit) + " region " + std::to_string(region));
      uint64_t overhead = 0, region_header = 0, block_header = 0, used = 0;
      ASSERT_TRUE(TIMM_large_cyclic_sizes(unit, region, 8, &overhead, &region_header, &block_header, &used));
      EXPECT_EQ(region_header, 32u);
      EXPECT_EQ(block_header, 8u);
      // Made up of the instance with one slot, the 32 byte region header, the 8 byte block header
      // and a further 64 bytes.
      EXPECT_EQ(overhead, GMM_cul_instance_size(1) + 32 + 8 + 64);
      EXPECT_EQ(TIMM_large_cyclic_region(unit, region, 8), used);
      // The region is rounded up to whole units. For a request of 100000 that means at least 25
      // units of 4096, or 102400 bytes, and at least 2 units of 65536, or 131072 bytes.
      EXPECT_EQ(used % unit, 0u);
      // Requests of 0 and 1 byte still have to hold the instance and a region header, so the
      // result has a floor that does not depend on the request.
      EXPECT_GE(used, std::max<uint64_t>(region, GMM_cul_instance_size(1) + 32));
      TIMM_Inst* h = TIMM_create_large_cyclic(g, region, 8, "lc");
      ASSERT_NE(h, nullptr);
      // One slot and no child: its one region is all the GAM gave.
      EXPECT_EQ(gam_allocated(g) * unit, used);
      GMM_Inst* a = TIMM_get_gmm(h);
      EXPECT_STREQ(a->gmm_KindTag, "CL");
      void* p = GMM_alloc(a, 100, 0);
      ASSERT_NE(p, nullptr);
      uint64_t before = 0;
      GMM_current_alloc_count(a, &before, nullptr);
      GMM_free(a, p);  // single frees are ignored
      uint64_t after = 0;
      GMM_current_alloc_count(a, &after, nullptr);
      EXPECT_EQ(after, before);
      TIMM_destroy(h);
      EXPECT_EQ(gam_allocated(g), 0u);
    }
    // The GAM goes after its handles, as they return their region to it.
    g->gam_Delete(g, nullptr);
  }
  // A unit of zero is refused with false, and a last argument of 3 instead of 8 gives a region
  // size of 0.
  EXPECT_FALSE(TIMM_large_cyclic_sizes(0, 4096, 8, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(TIMM_large_cyclic_region(4096, 4096, 3), 0u);
}

// The parameter picks the backing: true for the GAM, false for the heap.
class TimmShared : public Timm, public ::testing::WithParamInterface<bool> {};

// Several threads allocate, fill, check and free through one locked handle, on the GAM
// and on the heap.
TEST_P(TimmShared, LockedHandleIsSharedBetweenThreads) {
  TIMM_Inst* h = TIMM_create_locked(GetParam() ? gam : nullptr, gos, kBlock, 8, "shared");
  ASSERT_NE(h, nullptr);
  GMM_Inst* g = TIMM_get_gmm(h);
  constexpr int kThreads = 4;
  // Each thread counts errors in its own element and the main thread reads them after the joins,
  // so plain ints are enough.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<uint8_t*, size_t>> mine;
      for (int i = 0; i < 2000; ++i) {
        // Sizes lie between 16 and 3015 and differ between threads: round 0 asks for 16 bytes in
        // thread 0 and for 16 + 303 = 319 in thread 3.
        size_t n = 16 + (i * 37 + t * 101) % 3000;
        auto* p = static_cast<uint8_t*>(GMM_alloc(g, n, 0));
        if (p == nullptr) {
          ++bad[t];
          continue;
        }
        // The fill value names the thread, 1 to 4, so a block handed to two threads at once shows
        // up as a wrong byte in a later check.
        std::memset(p, t + 1, n);
        mine.emplace_back(p, n);
        // Every third round checks and frees the oldest block. If all allocations succeed, 666
        // blocks go here and 1334 stay for the loop below, so allocating and freeing overlap
        // across threads.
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
  // Walks the allocator's own structures after the concurrent use, which could be damaged even
  // where the filled bytes were intact.
  EXPECT_TRUE(GMM_integrity_check(g));
  TIMM_destroy(h);
  EXPECT_EQ(gam_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OnGamAndHeap, TimmShared, ::testing::Bool());

}  // namespace
