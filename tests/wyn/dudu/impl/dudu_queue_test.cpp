// The serialiser's message queue on its own: order and sizes across two threads, the
// bound, and creation failures undone in reverse.
#include "wyn/dudu/impl/dudu-queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "tests/support/counting_heap.h"

namespace {

struct DuduQueue : ::testing::Test {
  GOS_Inst* gos = nullptr;
  GAM_Inst* gam = nullptr;
  TIOS_Inst* tios = nullptr;
  CountingHeap heap;
  GMM_Inst* gmm = nullptr;
  GER_InstWithDiag err;
  void SetUp() override {
    GER_with_diag_init(&err);
    gos = GOS_instance_create(nullptr, [](void*, size_t n) { return std::malloc(n); },
                              [](void*, void* b) { std::free(b); }, 100);
    GAM_StdConfig cfg{nullptr, gos, 4096, 4, 1, 0, "queue GAM", 40960};
    gam = GAM_std_create(&cfg);
    tios = TIOS_create(gam, gos, "queue");
    GMM_MaConfig mc{1, "queue"};
    GMM_MaHeap h = heap.ma_heap();
    gmm = GMM_ma_create_on_heap(&mc, &h);
  }
  void TearDown() override {
    dudu_msg_queue_set_sync_ops(nullptr);
    GMM_delete(gmm);
    EXPECT_EQ(heap.live, 0);
    TIOS_destroy(tios);
    uint8_t left = 1;
    gam->gam_Delete(gam, &left);
    EXPECT_EQ(left, 0) << "a mutex or condition variable was left behind";
    GOS_instance_destroy(gos);
  }
  std::string Message() { return GER_get_string_property(&err.gid_Base, GER_key_message, ""); }
};

void Pause(std::mt19937& rng) {
  if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
}

// Message i of a seeded sequence: its size and bytes.
uint64_t Fill(uint32_t seed, uint32_t i, uint8_t* out) {
  std::mt19937 r(seed * 7919u + i);
  const uint64_t size = 1 + r() % 24;
  for (uint64_t k = 0; k < size; ++k) out[k] = static_cast<uint8_t>(r());
  return size;
}

TEST_F(DuduQueue, MessagesLeaveInOrderWithTheirSizesAcrossTwoThreads) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const uint32_t capacity = 1 + seed % 4;
    DUDU_MsgQueue* q = dudu_msg_queue_create(tios, gmm, capacity, sizeof(DUDU_Message), &err.gid_Base);
    ASSERT_NE(q, nullptr) << Message();
    EXPECT_EQ(q->dq_PayloadBytes, sizeof(DUDU_Message));
    constexpr uint32_t kCount = 400;
    std::thread producer([&] {
      std::mt19937 rng(seed);
      uint8_t m[24];
      for (uint32_t i = 0; i < kCount; ++i) {
        const uint64_t size = Fill(seed, i, m);
        EXPECT_TRUE(dudu_msg_queue_send(q, m, size, nullptr));
        Pause(rng);
      }
    });
    std::mt19937 rng(seed + 100);
    for (uint32_t i = 0; i < kCount; ++i) {
      uint8_t want[24], got[24];
      const uint64_t want_size = Fill(seed, i, want);
      uint64_t size = 0;
      ASSERT_TRUE(dudu_msg_queue_receive(q, got, &size, nullptr));
      ASSERT_EQ(size, want_size) << "seed " << seed << " message " << i;
      ASSERT_EQ(std::memcmp(got, want, size), 0) << "seed " << seed << " message " << i;
      Pause(rng);
    }
    producer.join();
    TIOS_mutex_lock(q->dq_Mutex, TIOS_HERE(0));
    EXPECT_EQ(q->dq_FreeWaiters, 0u);
    EXPECT_EQ(q->dq_MsgWaiters, 0u);
    EXPECT_EQ(q->dq_Head, nullptr);
    TIOS_mutex_unlock(q->dq_Mutex, TIOS_HERE(0));
    dudu_msg_queue_destroy(q);
  }
}

TEST_F(DuduQueue, TwiceTheJobsFitAndTheNextSendWaitsForAReceive) {
  constexpr uint32_t kJobs = 3;
  DUDU_MsgQueue* q = dudu_msg_queue_create(tios, gmm, 2 * kJobs, sizeof(DUDU_Message), &err.gid_Base);
  ASSERT_NE(q, nullptr);
  DUDU_Message m{};
  for (uint32_t i = 0; i < 2 * kJobs; ++i) {
    m.dm_Data = i;
    ASSERT_TRUE(dudu_msg_queue_send(q, &m, sizeof m, nullptr));
  }
  std::atomic<bool> sent{false};
  std::thread late([&] {
    DUDU_Message last{DUDU_MSG_STOP, nullptr, 99, nullptr};
    dudu_msg_queue_send(q, &last, sizeof last, nullptr);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // over two wait slices
  EXPECT_FALSE(sent.load()) << "a seventh message found room in six slots";
  uint64_t size = 0;
  ASSERT_TRUE(dudu_msg_queue_receive(q, &m, &size, nullptr));
  EXPECT_EQ(m.dm_Data, 0u);
  late.join();
  EXPECT_TRUE(sent.load());
  for (uint64_t want : {1u, 2u, 3u, 4u, 5u, 99u}) {
    ASSERT_TRUE(dudu_msg_queue_receive(q, &m, &size, nullptr));
    EXPECT_EQ(m.dm_Data, want);
    EXPECT_EQ(size, sizeof m);
  }
  EXPECT_EQ(m.dm_Kind, DUDU_MSG_STOP);
  // A woken empty queue answers at once; queued messages still come first.
  m.dm_Data = 7;
  dudu_msg_queue_send(q, &m, sizeof m, nullptr);
  std::thread waiter([&] {
    DUDU_Message a{}, b{};
    uint64_t s = 0;
    EXPECT_TRUE(dudu_msg_queue_receive(q, &a, &s, nullptr));
    EXPECT_EQ(a.dm_Data, 7u);
    EXPECT_FALSE(dudu_msg_queue_receive(q, &b, &s, nullptr));
    EXPECT_EQ(s, 0u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dudu_msg_queue_wake(q);
  waiter.join();
  dudu_msg_queue_destroy(q);
}

int g_sync_calls = 0;
int g_refuse_at = -1;
int g_sync_live = 0;  // mutexes and condition variables made and not yet destroyed
TIOS_Mutex* RefusingMutex(TIOS_Inst* t, TIOS_Location w) {
  TIOS_Mutex* m = g_sync_calls++ == g_refuse_at ? nullptr : TIOS_mutex_create(t, w);
  g_sync_live += m != nullptr;
  return m;
}
TIOS_Cv* RefusingCv(TIOS_Inst* t, TIOS_Location w) {
  TIOS_Cv* cv = g_sync_calls++ == g_refuse_at ? nullptr : TIOS_cv_create(t, w);
  g_sync_live += cv != nullptr;
  return cv;
}
void CountedMutexDestroy(TIOS_Mutex* m, TIOS_Location w) {
  --g_sync_live;
  TIOS_mutex_destroy(m, w);
}
void CountedCvDestroy(TIOS_Cv* cv, TIOS_Location w) {
  --g_sync_live;
  TIOS_cv_destroy(cv, w);
}
const DUDU_QueueSyncOps kRefusing = {RefusingMutex, RefusingCv, CountedMutexDestroy, CountedCvDestroy};

TEST_F(DuduQueue, CreationFailuresSayWhatFailedAndLeaveNothing) {
  struct Case {
    int heap_left;     // -1: never refuses
    int refuse_at;     // sync object refused: 0 mutex, 1 WaitForMsg, 2 WaitFree
    uint32_t capacity;
    uint32_t line;
    const char* text;
  };
  const Case kCases[] = {
      {0, -1, 6, 173, "cafd_msg_queue_create fail to allocate memory."},
      {-1, -1, 0, 173, "cafd_msg_queue_create fail to allocate memory."},
      {-1, -1, 2 * kDuduQueueMaxJobs + 1, 173, "cafd_msg_queue_create fail to allocate memory."},
      {-1, -1, 0xFFFFFFFFu, 173, "cafd_msg_queue_create fail to allocate memory."},
      {-1, 0, 6, 223, "cafd_msg_queue_create - fail to create access mutex lock"},
      {-1, 1, 6, 241, "cafd_msg_queue_create - fail to create WaitForMsg condition variable"},
      {-1, 2, 6, 256, "cafd_msg_queue_create - fail to create WaitFree condition variable"},
  };
  dudu_msg_queue_set_sync_ops(&kRefusing);
  const int64_t base = heap.live;
  for (const Case& c : kCases) {
    GER_with_diag_init(&err);
    heap.left = c.heap_left;
    g_sync_calls = 0;
    g_refuse_at = c.refuse_at;
    EXPECT_EQ(dudu_msg_queue_create(tios, gmm, c.capacity, sizeof(DUDU_Message), &err.gid_Base), nullptr);
    EXPECT_EQ(err.gid_Base.ger_Category, 1u);
    EXPECT_EQ(err.gid_Base.ger_Number, 1u);
    EXPECT_EQ(err.gid_Base.ger_Location, GER_location(kDuduQueueFileId, c.line));
    EXPECT_NE(Message().find(c.text), std::string::npos) << Message();
    EXPECT_EQ(g_sync_live, 0) << "line " << c.line << ": not undone";
    EXPECT_EQ(heap.live, base) << "line " << c.line << ": block kept";
    heap.left = -1;
  }
  // The largest bound is accepted.
  g_refuse_at = -1;
  DUDU_MsgQueue* q = dudu_msg_queue_create(tios, gmm, 2 * kDuduQueueMaxJobs, sizeof(DUDU_Message), &err.gid_Base);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(g_sync_live, 3);
  dudu_msg_queue_destroy(q);
  EXPECT_EQ(g_sync_live, 0);
}

}  // namespace
