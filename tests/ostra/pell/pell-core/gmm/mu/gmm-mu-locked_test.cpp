// Two locked MU allocators on one GAM, used from two threads, where the GAM's
// minimise callback frees into one allocator while the other's own callback frees
// into the first. Holding an allocator's lock across the call to its base would
// close the circle; the allocators let go of it while the base works.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "tests/ostra/pell/pell-core/gam/fixed-gam.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

using namespace std::chrono_literals;

struct Crossing {
  GMM_Inst* a = nullptr;
  GMM_Inst* b = nullptr;
  void* in_a = nullptr;  // freed by thread 2 from inside b's callback
  void* in_b = nullptr;  // freed by thread 1 from inside the GAM's callback
  std::atomic<bool> first_in_callback{false};
  std::atomic<bool> second_in_callback{false};
};

bool wait_for(const std::atomic<bool>& flag) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

uint8_t gam_callback(void* context, GAM_Inst*, uint32_t*) {
  auto* x = static_cast<Crossing*>(context);
  if (x->in_b == nullptr) return 0;
  x->first_in_callback = true;
  wait_for(x->second_in_callback);
  GMM_free(x->b, x->in_b);
  x->in_b = nullptr;
  return 0;
}

uint8_t b_callback(void* context, GMM_Inst*, uint64_t*) {
  auto* x = static_cast<Crossing*>(context);
  if (x->in_a == nullptr) return 0;
  x->second_in_callback = true;
  GMM_free(x->a, x->in_a);
  x->in_a = nullptr;
  return 0;
}

// How the first thread asks allocator a for memory it cannot have: a plain allocation,
// or a reallocation that has to move (its new block is allocated with a's lock held by
// the reallocation itself).
struct FirstRequest {
  const char* name;
  bool realloc;
};
constexpr FirstRequest kFirstRequests[] = {{"allocation", false}, {"moving reallocation", true}};

void run_crossing(const FirstRequest& request) {
  SCOPED_TRACE(request.name);
  GosInstance os;
  FixedGam parent{kTestBlock, 24};
  GAM_StdConfig c{&parent.gam, os.gos, kTestBlock, 16, 1, 0, "child", kTestBlock};
  GAM_Inst* gam = GAM_std_create_on_gam(&c);
  ASSERT_NE(gam, nullptr);
  auto locked = [&](const char* name) {
    GMM_MuConfig m{};
    m.gmc_Base = gam;
    m.gmc_BaseBlockSize = kTestBlock;
    m.gmc_Alignment = 8;
    m.gmc_Name = name;
    m.gmc_Gos = os.gos;
    return GMM_mu_create_locked(&m);
  };
  Crossing x;
  x.a = locked("a");
  x.b = locked("b");
  ASSERT_NE(x.a, nullptr);
  ASSERT_NE(x.b, nullptr);
  x.in_a = GMM_alloc(x.a, 64, 0);
  x.in_b = GMM_alloc(x.b, 64, 0);
  void* grown = GMM_alloc(x.a, 64, 0);  // the block the reallocation tries to grow
  ASSERT_NE(grown, nullptr);
  std::vector<void*> held;
  for (void* p = nullptr; gam->gam_AllocContiguous(gam, &p, 1, 0, 0);) held.push_back(p);
  ASSERT_TRUE(gam->gam_RegisterMinimise(gam, &x, gam_callback, 0));
  GMM_register_minimise(x.b, b_callback, &x);

  auto first = std::async(std::launch::async, [&] {
    return request.realloc ? GMM_realloc(x.a, grown, 8 * kTestBlock) : GMM_alloc(x.a, 8 * kTestBlock, 0);
  });
  auto second = std::async(std::launch::async, [&] {
    wait_for(x.first_in_callback);
    return GMM_alloc(x.b, 8 * kTestBlock, 0);
  });
  if (first.wait_for(60s) != std::future_status::ready || second.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the two allocations deadlocked";
    std::abort();
  }
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_TRUE(x.first_in_callback);
  EXPECT_TRUE(x.second_in_callback);
  EXPECT_EQ(x.in_a, nullptr);
  EXPECT_EQ(x.in_b, nullptr);

  gam->gam_DeRegisterMinimise(gam, gam_callback);
  GMM_free(x.a, grown);  // a failed reallocation leaves the block as it was
  for (void* p : held) gam->gam_FreeContiguous(gam, p, 1);
  GMM_delete(x.a);
  GMM_delete(x.b);
  gam->gam_Delete(gam, nullptr);
  EXPECT_EQ(parent.in_use(), 0u);
}

// A GOS instance whose heap can be closed after it is made: its mutexes then fail.
struct ClosingHeap {
  std::atomic<bool> closed{false};
  static void* alloc(void* context, size_t n) {
    return static_cast<ClosingHeap*>(context)->closed.load() ? nullptr : std::malloc(n);
  }
  static void release(void*, void* p) { std::free(p); }
};

TEST(MuLocked, WithoutItsMutexTheAllocatorIsRefused) {
  ClosingHeap heap;
  GOS_Inst* gos = GOS_instance_create(&heap, ClosingHeap::alloc, ClosingHeap::release, 100);
  ASSERT_NE(gos, nullptr);
  {
    GosInstance os;
    GAM_StdConfig c = tapo_gam_config(os.gos);
    GAM_Inst* gam = GAM_std_create(&c);
    ASSERT_NE(gam, nullptr);
    GMM_MuConfig m{};
    m.gmc_Base = gam;
    m.gmc_BaseBlockSize = kTestBlock;
    m.gmc_Alignment = 8;
    m.gmc_Name = "shared";
    m.gmc_Gos = gos;
    heap.closed = true;
    EXPECT_EQ(GMM_mu_create_locked(&m), nullptr);
    EXPECT_EQ(gam_allocated(gam), 0u);  // nothing taken from the GAM either
    heap.closed = false;
    GMM_Inst* mu = GMM_mu_create_locked(&m);
    ASSERT_NE(mu, nullptr);
    GMM_delete(mu);
    m.gmc_Gos = nullptr;
    EXPECT_EQ(GMM_mu_create_locked(&m), nullptr);
    gam->gam_Delete(gam, nullptr);
  }
  GOS_instance_destroy(gos);
}

TEST(MuLocked, CallbacksFreeingAcrossAllocatorsDoNotDeadlock) {
  for (const FirstRequest& request : kFirstRequests) run_crossing(request);
}

}  // namespace
