/*
 * Exercises the TIOS threading layer: thread-local keys, semaphores, mutexes, condition variables
 * and the hook for fatal errors. An instance has a limited number of per-thread blocks, so most of
 * the tests here look at when a thread's block is given back and its values destroyed: on detach,
 * at thread end or when a key is deleted. A shared counter in the destructor callback makes those
 * moments visible. The last tests cover an instance on the heap and the ownership of the global
 * GOS pointer.
 */
#include "ostra/ti/tios/tios.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

constexpr uint32_t kTestFile = 1;

// Gives each test a fresh instance on its own GAM. os is a reference into tapo, so tapo has to be
// declared first.
struct Tios : ::testing::Test {
  TapoGam tapo;
  GosInstance& os = tapo.os;
  GAM_Inst* gam = tapo.gam;
  TIOS_Inst* tios = nullptr;
  void SetUp() override {
    ASSERT_NE(gam, nullptr);
    tios = TIOS_create(gam, os.gos, "test");
    ASSERT_NE(tios, nullptr);
  }
  // After the instance is destroyed the GAM must have every block back, which makes each test a
  // leak check too.
  void TearDown() override {
    TIOS_destroy(tios);
    EXPECT_EQ(gam_allocated(gam), 0u);
  }
};

// Atomic because destructors also run on threads that are ending. Tests reset it just before the
// step they measure.
std::atomic<int> g_destroyed{0};
void count_destroy(void*) { ++g_destroyed; }

TEST_F(Tios, KeysAndThreadBlocks) {
  EXPECT_EQ(TIOS_get_gos(tios), os.gos);
  TIOS_TlsKey* a = TIOS_tls_key_create(tios, count_destroy, TIOS_HERE(kTestFile));
  TIOS_TlsKey* b = TIOS_tls_key_create(tios, nullptr, TIOS_HERE(kTestFile));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two keys are live at this point, and a third is refused.
  EXPECT_EQ(TIOS_tls_key_create(tios, nullptr, TIOS_HERE(kTestFile)), nullptr);
  EXPECT_EQ(TIOS_tls_get(a, TIOS_HERE(kTestFile)), nullptr);
  int x = 0;
  TIOS_tls_set(a, &x, TIOS_HERE(kTestFile));
  EXPECT_EQ(TIOS_tls_get(a, TIOS_HERE(kTestFile)), &x);
  g_destroyed = 0;
  // Detaching runs the destructor for the value under a. Key b has neither a destructor nor a
  // value, so the count is one, and a reads as null afterwards.
  TIOS_thread_detach(tios, TIOS_HERE(kTestFile));
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(TIOS_tls_get(a, TIOS_HERE(kTestFile)), nullptr);
  // Deleting a key hands every thread's value to its destructor.
  g_destroyed = 0;
  TIOS_tls_set(a, &x, TIOS_HERE(kTestFile));
  // Both threads store a value under the same key, but the detach concerns the calling thread
  // alone: one destructor call, while the main thread's value stays.
  std::thread([&] {
    TIOS_tls_set(a, &x, TIOS_HERE(kTestFile));
    TIOS_thread_detach(tios, TIOS_HERE(kTestFile));
  }).join();
  EXPECT_EQ(g_destroyed, 1);
  // This thread ends without an explicit detach. The counter is reset after the join, so its value
  // does not count towards the key deletion below.
  std::thread([&] { TIOS_tls_set(a, &x, TIOS_HERE(kTestFile)); }).join();
  g_destroyed = 0;
  TIOS_tls_key_delete(a, TIOS_HERE(kTestFile));
  EXPECT_EQ(g_destroyed, 1);  // this thread's value; the other thread detached at its end
  TIOS_tls_key_delete(b, TIOS_HERE(kTestFile));
}

// Threads that end without detaching give their blocks back, so more threads than
// there are blocks can use the instance one after the other.
TEST_F(Tios, EndedThreadsReturnTheirBlocks) {
  TIOS_TlsKey* k = TIOS_tls_key_create(tios, count_destroy, TIOS_HERE(kTestFile));
  g_destroyed = 0;
  int x = 0;
  bool all_attached = true;
  // Eight threads more than there are blocks. Each one is joined before the next starts, so one
  // block at a time is in use and the plain bool and x need no lock.
  for (uint32_t i = 0; i < kTiosThreadBlocks + 8; ++i) {
    std::thread([&] {
      all_attached &= TIOS_thread_attach(tios, TIOS_HERE(kTestFile));
      TIOS_tls_set(k, &x, TIOS_HERE(kTestFile));
    }).join();
  }
  EXPECT_TRUE(all_attached);
  // Each thread stored one value, and each value must be destroyed exactly once.
  EXPECT_EQ(g_destroyed, static_cast<int>(kTiosThreadBlocks + 8));
  TIOS_tls_key_delete(k, TIOS_HERE(kTestFile));
}

// A long-lived worker holds blocks in any number of instances: those destroyed by
// another thread while it lives, and those still alive when it ends, which all get
// their blocks back and their values destroyed.
TEST_F(Tios, AWorkerGivesBackBlocksOfEveryInstance) {
  constexpr int kSessions = 24;
  std::vector<TIOS_Inst*> instances(kSessions), survivors(kSessions);
  std::vector<TIOS_TlsKey*> keys(kSessions);
  // Hands the turn back and forth: at 1 the worker has attached to the first group, at 2 the main
  // thread has destroyed that group and the worker may go on.
  std::atomic<int> phase{0};
  int x = 0;
  for (TIOS_Inst*& t : instances) ASSERT_NE(t = TIOS_create(gam, os.gos, "gone"), nullptr);
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_NE(survivors[i] = TIOS_create(gam, os.gos, "kept"), nullptr);
    ASSERT_NE(keys[i] = TIOS_tls_key_create(survivors[i], count_destroy, TIOS_HERE(kTestFile)), nullptr);
  }
  // Reset after the set-up and before the worker starts, so the count covers the worker's values
  // alone.
  g_destroyed = 0;
  std::thread worker([&] {
    for (TIOS_Inst* t : instances) EXPECT_TRUE(TIOS_thread_attach(t, TIOS_HERE(kTestFile)));
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    // There is no explicit attach to these instances; storing a value is enough to take a block in
    // each of them.
    for (int i = 0; i < kSessions; ++i) TIOS_tls_set(keys[i], &x, TIOS_HERE(kTestFile));
  });
  while (phase.load() != 1) std::this_thread::yield();
  // The worker is alive and still attached here, so its exit must later pass over these instances
  // without touching their freed memory.
  for (TIOS_Inst* t : instances) TIOS_destroy(t);
  phase = 2;
  worker.join();
  // One value in each of the 24 surviving instances, all destroyed by the time the join returns.
  EXPECT_EQ(g_destroyed, kSessions);
  for (int i = 0; i < kSessions; ++i) {
    // An empty in-use list shows that the worker's block went back to the instance.
    EXPECT_EQ(survivors[i]->ti_InUse, nullptr) << i;
    TIOS_tls_key_delete(keys[i], TIOS_HERE(kTestFile));
    TIOS_destroy(survivors[i]);
  }
}

TEST_F(Tios, SemaphoresAndConditionVariables) {
  TIOS_Sem* s = TIOS_sem_create(tios, 0, nullptr, TIOS_HERE(kTestFile));
  ASSERT_NE(s, nullptr);
  // The semaphore starts at 0, so a wait of length 0 fails at once. The post below then lets
  // exactly one wait through.
  EXPECT_FALSE(TIOS_sem_wait(s, 0, TIOS_HERE(kTestFile)));
  TIOS_sem_post(s, TIOS_HERE(kTestFile));
  EXPECT_TRUE(TIOS_sem_wait(s, kTiosWaitForever, TIOS_HERE(kTestFile)));
  TIOS_sem_destroy(s, TIOS_HERE(kTestFile));

  TIOS_Mutex* m = TIOS_mutex_create(tios, TIOS_HERE(kTestFile));
  TIOS_Cv* cv = TIOS_cv_create(tios, TIOS_HERE(kTestFile));
  ASSERT_NE(cv, nullptr);
  TIOS_cv_signal(cv, TIOS_HERE(kTestFile));  // nobody waits: lost
  bool ready = false;
  std::thread producer([&] {
    TIOS_mutex_lock(m, TIOS_HERE(kTestFile));
    ready = true;
    TIOS_cv_signal(cv, TIOS_HERE(kTestFile));
    TIOS_mutex_unlock(m, TIOS_HERE(kTestFile));
  });
  // The flag is tested under the mutex before any wait. If the producer ran first, ready is
  // already true and the lost signal does no harm; the loop also covers waits that end without a
  // signal.
  TIOS_mutex_lock(m, TIOS_HERE(kTestFile));
  while (!ready) TIOS_cv_wait(cv, m, kTiosWaitForever, TIOS_HERE(kTestFile));
  TIOS_mutex_unlock(m, TIOS_HERE(kTestFile));
  // The producer still uses m and cv until it ends, so both may be destroyed only after this join.
  producer.join();
  // A wait without a signal returns after its slice.
  TIOS_mutex_lock(m, TIOS_HERE(kTestFile));
  TIOS_cv_wait(cv, m, kTiosWaitForever, TIOS_HERE(kTestFile));
  TIOS_mutex_unlock(m, TIOS_HERE(kTestFile));
  TIOS_cv_destroy(cv, TIOS_HERE(kTestFile));
  TIOS_mutex_destroy(m, TIOS_HERE(kTestFile));
}

std::string g_fatal_text;
uint32_t g_fatal_line = 0;
// Stores the bare format text and the caller's line, and leaves the arguments unread. It returns,
// so the failed call goes back to the test instead of ending the process.
void record_fatal(TIOS_Location where, const char* format, va_list) {
  g_fatal_text = format;
  g_fatal_line = where.tl_Line;
}

TEST_F(Tios, FailedLocksAreFatal) {
  // The hook is shared by the whole process, so the previous one is kept and put back at the end
  // for the tests that follow.
  TIOS_FatalHook previous = TIOS_fatal_hook_swap(record_fatal);
  // The location is written out rather than taken from TIOS_HERE, so that the line handed to the
  // hook can be compared with a fixed 42.
  TIOS_mutex_lock(nullptr, TIOS_Location{"caller.cpp", 42, kTestFile});
  EXPECT_EQ(g_fatal_text, "Couldn't lock mutex!");
  EXPECT_EQ(g_fatal_line, 42u);
  TIOS_mutex_unlock(nullptr, TIOS_HERE(kTestFile));
  EXPECT_EQ(g_fatal_text, "Couldn't unlock mutex!");
  TIOS_fatal_hook_swap(previous);
}

// Has no fixture, since the instance must work with a GOS alone. The kind and name of the
// allocator show that the heap variant was chosen.
TEST(TiosHeap, WithoutAGamTheHeapServes) {
  GosInstance os;
  TIOS_Inst* t = TIOS_create(nullptr, os.gos, "heap");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->ti_Allocator->gmm_KindTag, "MA");
  EXPECT_STREQ(t->ti_Allocator->gmm_Name, "TIOS heap Allocator");
  void* p = TIOS_alloc(t, 64);
  EXPECT_NE(p, nullptr);
  TIOS_free(t, p);
  TIOS_destroy(t);
}

// The second set replaces the first. A release clears the global pointer only if it still holds
// the instance that is passed in, so releasing a has no effect here and releasing b leaves null.
TEST(GlobalGos, ReleasedOnlyByItsOwner) {
  GosInstance a, b;
  ARR_set_global_gos(a.gos);
  ARR_set_global_gos(b.gos);
  ARR_release_global_gos(a.gos);  // an older session closing leaves the newer one
  EXPECT_EQ(ARR_get_global_gos(), b.gos);
  ARR_release_global_gos(b.gos);
  EXPECT_EQ(ARR_get_global_gos(), nullptr);
}

}  // namespace
