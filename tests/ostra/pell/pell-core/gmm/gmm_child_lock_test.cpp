/*
 * Four threads push nodes onto one parent's child list and unlink half of them through the
 * parent's own hooks, then the survivors are counted once all have joined.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gos/gos.h"

namespace {

// Children of a locked parent register and leave from several threads at once; the
// parent's lock keeps the list whole.
TEST(GmmChildListConcurrency, LockedParentKeepsItsListWhole) {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); },
      100);
  ASSERT_NE(gos, nullptr);
  GOS_Mutex* lock = nullptr;
  ASSERT_EQ(GOS_mutex_create(gos, nullptr, 0, &lock), 0u);
  GMM_MaConfig config = {1, "parent"};
  GMM_Inst* parent = GMM_ma_create(&config);
  parent->gmm_Lock = lock;  // as a locked allocator carries one

  constexpr int kThreads = 4;
  constexpr int kNodes = 200;
  std::vector<std::vector<GMM_ChildNode>> nodes(kThreads, std::vector<GMM_ChildNode>(kNodes));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (GMM_ChildNode& n : nodes[t]) parent->gmm_RegisterChild(parent, &n);
      // Each thread unlinks only its own even-indexed nodes, 100 of 200, while others still insert
      // at the head. That leaves 4 * 100 = 400 nodes to count.
      for (int i = 0; i < kNodes; i += 2) parent->gmm_DeRegisterChild(parent, &nodes[t][i]);
    });
  }
  for (std::thread& t : threads) t.join();
  int count = 0;
  for (GMM_ChildNode* n = parent->gmm_ChildHead; n != nullptr; n = n->gcn_Next) ++count;
  EXPECT_EQ(count, kThreads * kNodes / 2);

  // The test owns the mutex, so it detaches it before deleting the parent and destroys it before
  // the GOS instance that made it.
  parent->gmm_Lock = nullptr;
  GMM_delete(parent);
  GOS_mutex_destroy(lock);
  GOS_instance_destroy(gos);
}

}  // namespace
