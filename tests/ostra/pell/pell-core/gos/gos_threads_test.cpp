// GOS services with real threads: semaphores, queues, tasks, condition variables.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/gos/gos-priv.h"
#include "platform/testing.h"
#include "tests/ostra/pell/pell-core/gos/gos_test_util.h"

namespace {

constexpr uint32_t kLongMs = 20000;  // waits that must succeed: generous under sanitizers
constexpr uint32_t kShortMs = 20;    // waits whose time-out is the expected result

// ---- semaphores -----------------------------------------------------------------------

TEST(GosSemaphoreThreads, WaitTimesOutOrIsReleasedByAnotherThread) {
  ScopedGos gos;
  GOS_Semaphore* s = nullptr;
  ASSERT_EQ(GOS_semaphore_create(gos.get(), "gate", &s, 1, 0), GOS_SEM_OK);
  EXPECT_EQ(GOS_semaphore_wait(gos.get(), s, GOS_WAIT_BLOCK, kShortMs), GOS_SEM_TIMEOUT);
  std::atomic<uint32_t> got{0};
  std::thread waiter([&] { got = GOS_semaphore_wait(gos.get(), s, GOS_WAIT_BLOCK, 0); });  // 0: no limit
  GOS_sleep(gos.get(), kShortMs);
  EXPECT_EQ(GOS_semaphore_signal(gos.get(), s), GOS_SEM_OK);
  waiter.join();
  EXPECT_EQ(got.load(), GOS_SEM_OK);
  EXPECT_EQ(GOS_semaphore_wait(gos.get(), s, GOS_WAIT_TRY, 0), GOS_SEM_TIMEOUT);
}

// Waiters that time out while signals arrive must never make a unit exist twice:
// every unit taken or left over was signalled exactly once.
TEST(GosSemaphoreThreads, TimedOutWaitersNeverDuplicateUnits) {
  ScopedGos gos;
  GOS_Semaphore* s = gos_semaphore_record_create(gos.get(), 1000000, 0);
  ASSERT_NE(s, nullptr);
  constexpr int kWaiters = 4, kRounds = 400;
  std::atomic<int> taken{0}, signalled{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&] {
      while (!stop.load())
        if (gos_wait_for_semaphore(s, GOS_WAIT_BLOCK, 1) == GOS_SEM_OK) taken.fetch_add(1);
    });
  for (int i = 0; i < kRounds; ++i) {
    if (gos_signal_semaphore(s) == GOS_SEM_OK) signalled.fetch_add(1);
    if (i % 8 == 0) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : waiters) t.join();
  int left = 0;
  while (gos_wait_for_semaphore(s, GOS_WAIT_TRY, 0) == GOS_SEM_OK) ++left;
  EXPECT_EQ(taken.load() + left, signalled.load());
  EXPECT_EQ(s->gsm_Count, 0);
  EXPECT_TRUE(gos_semaphore_record_destroy(gos.get(), s));
}

// The narrow case behind the test above, forced: a waiter times out while a signal is
// already queued for the record lock. Whichever of the two takes the lock first, the
// one signalled unit can be obtained exactly once afterwards.
TEST(GosSemaphoreThreads, SignalRacingATimeOutLeavesExactlyOneUnit) {
  ScopedGos gos;
  // A round counts only when the record lock was caught while the waiter was still
  // registered; on a loaded machine the waiter may time out first, and the round is
  // simply tried again.
  int forced = 0;
  for (int round = 0; round < 200 && forced < 8; ++round) {
    GOS_Semaphore* s = gos_semaphore_record_create(gos.get(), 10, 0);
    ASSERT_NE(s, nullptr);
    std::atomic<uint32_t> waited{99};
    std::thread waiter([&] { waited = gos_wait_for_semaphore(s, GOS_WAIT_BLOCK, 20); });
    bool caught = false;
    for (;;) {  // hold the record lock once the waiter is registered
      ASSERT_TRUE(gos_record_lock(s));
      if (s->gsm_Count == -1) {
        caught = true;
        break;
      }
      ASSERT_TRUE(gos_record_unlock(s));
      if (waited.load() != 99) break;  // it timed out before the lock was caught
      std::this_thread::yield();
    }
    if (!caught) {
      waiter.join();
      EXPECT_EQ(waited.load(), GOS_SEM_TIMEOUT);
      EXPECT_TRUE(gos_semaphore_record_destroy(gos.get(), s));
      continue;
    }
    std::thread signaller([&] { EXPECT_EQ(gos_signal_semaphore(s), GOS_SEM_OK); });
    // Both queue for the lock: the waiter after its time-out, the signaller at once.
    while (s->gsm_LockCount.load() > -2) std::this_thread::yield();
    ASSERT_TRUE(gos_record_unlock(s));
    waiter.join();
    signaller.join();
    int units = waited.load() == GOS_SEM_OK ? 1 : 0;
    while (gos_wait_for_semaphore(s, GOS_WAIT_TRY, 0) == GOS_SEM_OK) ++units;
    if (gos_wait_for_semaphore(s, GOS_WAIT_BLOCK, 5) == GOS_SEM_OK) ++units;  // a stray token
    EXPECT_EQ(units, 1) << "round " << round;
    EXPECT_TRUE(gos_semaphore_record_destroy(gos.get(), s));
    ++forced;
  }
  EXPECT_GT(forced, 0);
}

// A lock of maximum 1 with several threads queued: releases can run ahead of the
// wake-ups, and no release may fail or leave a waiter asleep.
TEST(GosSemaphoreThreads, ContendedLockHandsOverEveryUnit) {
  ScopedGos gos(kLongMs);
  constexpr int kThreads = 6, kEach = 3000;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(GOS_unique_id(gos.get()));
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> distinct;
  for (const auto& list : ids)
    for (uint32_t id : list) {
      EXPECT_NE(id, 0u);
      distinct.insert(id);
    }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*distinct.rbegin(), kGosUniqueIdBase + kThreads * kEach);
}

// Two waiters on a semaphore of maximum 1, signalled twice before either wakes: both
// signals are within the maximum (the count is -2, then -1, then 0) and must succeed.
TEST(GosSemaphoreThreads, SignalsAheadOfWakeUpsWithinTheMaximumSucceed) {
  ScopedGos gos;
  GOS_Semaphore* s = nullptr;
  ASSERT_EQ(GOS_semaphore_create(gos.get(), nullptr, &s, 1, 0), GOS_SEM_OK);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (GOS_semaphore_wait(gos.get(), s, GOS_WAIT_BLOCK, kLongMs) == GOS_SEM_OK) woken.fetch_add(1);
    });
  for (;;) {
    ASSERT_TRUE(gos_record_lock(s));
    const bool both = s->gsm_Count == -2;
    ASSERT_TRUE(gos_record_unlock(s));
    if (both) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(GOS_semaphore_signal(gos.get(), s), GOS_SEM_OK);
  EXPECT_EQ(GOS_semaphore_signal(gos.get(), s), GOS_SEM_OK);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(GosSemaphoreThreads, ConcurrentCreatorsNeverShareAPoolRecord) {
  ScopedGos gos;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<GOS_Semaphore*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(gos_semaphore_record_create(gos.get(), 1, 0));
    });
  for (auto& t : threads) t.join();
  std::set<GOS_Semaphore*> distinct;
  for (const auto& list : made)
    for (GOS_Semaphore* s : list) {
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(distinct.insert(s).second);
    }
  for (GOS_Semaphore* s : distinct) EXPECT_TRUE(gos_semaphore_record_destroy(gos.get(), s));
}

// ---- message queues ---------------------------------------------------------------------

TEST(GosQueueThreads, ProducersAndConsumersKeepOrderAndCounts) {
  ScopedGos gos;
  GOS_MsgQueue* q = nullptr;
  ASSERT_EQ(GOS_msg_queue_create(gos.get(), "work", 3, &q), GOS_MSG_DONE);
  constexpr uint32_t kMessages = 500;
  std::vector<uint32_t> received;
  std::thread consumer([&] {
    for (uint32_t i = 0; i < kMessages; ++i) {
      uint32_t value = 0;
      uint64_t size = 0;
      ASSERT_EQ(GOS_msg_receive(gos.get(), q, GOS_WAIT_BLOCK, 0, &value, sizeof value, &size), GOS_MSG_DONE);
      ASSERT_EQ(size, sizeof value);
      received.push_back(value);
    }
  });
  for (uint32_t i = 0; i < kMessages; ++i)
    ASSERT_EQ(GOS_msg_send_wait(gos.get(), q, 0, kLongMs, &i, sizeof i), GOS_MSG_DONE);
  consumer.join();
  ASSERT_EQ(received.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) EXPECT_EQ(received[i], i);
  EXPECT_EQ(GOS_msg_receive(gos.get(), q, GOS_WAIT_TRY, 0, nullptr, 0, nullptr), GOS_MSG_EMPTY);
  EXPECT_EQ(GOS_msg_queue_destroy(gos.get(), q), GOS_MSG_DONE);
}

TEST(GosQueueThreads, DestroyRefusesAQueueWithABlockedReceiver) {
  ScopedGos gos;
  GOS_MsgQueue* q = nullptr;
  ASSERT_EQ(GOS_msg_queue_create(gos.get(), "busy", 1, &q), GOS_MSG_DONE);
  std::atomic<uint32_t> got{0};
  std::thread receiver([&] {
    char c = 0;
    uint64_t size = 0;
    got = GOS_msg_receive(gos.get(), q, GOS_WAIT_BLOCK, 0, &c, 1, &size);
  });
  while (q->gmq_Waiters.load() == 0) std::this_thread::yield();
  EXPECT_EQ(GOS_msg_queue_destroy(gos.get(), q), GOS_MSG_FAILURE);
  GOS_MsgQueue* found = nullptr;
  EXPECT_EQ(GOS_msg_queue_find(gos.get(), "busy", kLongMs, &found), GOS_MSG_DONE);  // still reachable
  EXPECT_EQ(GOS_msg_send(gos.get(), q, "z", 1), GOS_MSG_DONE);
  receiver.join();
  EXPECT_EQ(got.load(), GOS_MSG_DONE);
  EXPECT_EQ(GOS_msg_queue_destroy(gos.get(), q), GOS_MSG_DONE);
}

// ---- tasks ------------------------------------------------------------------------------

struct TaskProbe {
  GOS_Inst* tp_Gos;
  std::atomic<bool> tp_Release{false};
  std::atomic<bool> tp_Started{false};
  std::atomic<bool> tp_Finished{false};
  std::atomic<uint32_t> tp_SelfId{0};
  std::atomic<GER_Inst*> tp_Holder{nullptr};
  std::atomic<uint64_t> tp_Affinity{0};
};

void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

uint32_t probe_entry(void* arg) {
  auto* p = static_cast<TaskProbe*>(arg);
  uint32_t id = 0;
  GOS_task_self(p->tp_Gos, &id);
  p->tp_SelfId = id;
  p->tp_Holder = GOS_error_holder_current(p->tp_Gos);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
      if (CPU_ISSET(i, &set)) mask |= uint64_t{1} << i;
    p->tp_Affinity = mask;
  }
  p->tp_Started = true;
  wait_for(p->tp_Release);
  p->tp_Finished = true;
  return 0;
}

// Sleeps until asked to stop, as a serialiser thread does after its loop.
uint32_t sleeper_entry(void* arg) {
  auto* p = static_cast<TaskProbe*>(arg);
  p->tp_Started = true;
  while (!GOS_task_stop_requested(p->tp_Gos)) GOS_sleep(p->tp_Gos, 10000);
  p->tp_Finished = true;
  return 0;
}

// Sleeps holding a GOS mutex inside a frame that may not unwind: a stop must let the
// frame finish and release the mutex, not end the thread inside the sleep.
struct LockedSleeper {
  TaskProbe* ls_Probe;
  GOS_Mutex* ls_Mutex;
  std::atomic<bool> ls_Released{false};
};

void sleep_holding(LockedSleeper* ls) noexcept {
  GOS_mutex_lock(ls->ls_Mutex);
  GOS_mutex_lock(ls->ls_Mutex);  // held twice, as the MU lock is in the GAM's wait loop
  ls->ls_Probe->tp_Started = true;
  while (!GOS_task_stop_requested(ls->ls_Probe->tp_Gos)) GOS_sleep(ls->ls_Probe->tp_Gos, 10000);
  GOS_mutex_unlock(ls->ls_Mutex);
  GOS_mutex_unlock(ls->ls_Mutex);
  ls->ls_Released = true;
}

uint32_t locked_sleeper_entry(void* arg) {
  sleep_holding(static_cast<LockedSleeper*>(arg));
  return 0;
}

uint32_t polite_entry(void* arg) {
  auto* p = static_cast<TaskProbe*>(arg);
  p->tp_Started = true;
  while (!GOS_task_stop_requested(p->tp_Gos)) std::this_thread::yield();
  p->tp_Finished = true;
  return 0;
}

TEST(GosTaskThreads, SpawnedTaskIsFoundUntilItsEntryReturns) {
  ScopedGos gos;
  TaskProbe probe{gos.get()};
  uint32_t id = 0, found = 0;
  ASSERT_EQ(GOS_task_spawn(gos.get(), &id, probe_entry, 0x10000, &probe, "Serialiser"), GOS_TASK_OK);
  wait_for(probe.tp_Started);
  EXPECT_EQ(probe.tp_SelfId.load(), id);
  uint32_t self = 0;
  EXPECT_EQ(GOS_task_self(gos.get(), &self), GOS_TASK_OK);
  EXPECT_NE(self, id);
  // Each task has its own error holder.
  EXPECT_NE(probe.tp_Holder.load(), GOS_error_holder_current(gos.get()));
  EXPECT_EQ(GOS_task_find(gos.get(), "Serialiser", kLongMs, &found), GOS_TASK_OK);
  EXPECT_EQ(found, id);
  EXPECT_EQ(GOS_task_join(gos.get(), id), GOS_TASK_NOT_JOINABLE);  // spawned not joinable
  probe.tp_Release = true;
  while (GOS_task_find(gos.get(), "Serialiser", kLongMs, &found) == GOS_TASK_OK) GOS_sleep(gos.get(), 1);
  EXPECT_EQ(GOS_task_find(gos.get(), "Serialiser", kLongMs, &found), GOS_TASK_BAD_NAME);
  EXPECT_EQ(GOS_task_join(gos.get(), id), GOS_TASK_OK);  // already gone
}

TEST(GosTaskThreads, JoinableTaskIsWaitedFor) {
  ScopedGos gos;
  TaskProbe probe{gos.get()};
  GOS_TaskAttr attr;
  EXPECT_EQ(GOS_task_attr_init(&attr), 0u);
  EXPECT_EQ(attr.gta_Tag, kGosTaskAttrTag);
  attr.gta_Joinable = 1;
  uint32_t id = 0;
  ASSERT_EQ(GOS_task_spawn_ext(gos.get(), &id, probe_entry, &attr, &probe, nullptr), GOS_TASK_OK);
  std::thread releaser([&] {
    wait_for(probe.tp_Started);
    GOS_sleep(gos.get(), kShortMs);
    probe.tp_Release = true;
  });
  EXPECT_EQ(GOS_task_join(gos.get(), id), GOS_TASK_OK);
  EXPECT_TRUE(probe.tp_Finished.load());
  releaser.join();
}

TEST(GosTaskThreads, AffinityIsSetBeforeTheTaskRuns) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = -1;
  for (int i = 0; i < 64 && cpu < 0; ++i)
    if (CPU_ISSET(i, &mine)) cpu = i;
  ASSERT_GE(cpu, 0);
  ScopedGos gos;
  TaskProbe probe{gos.get()};
  GSI_CpuSet set = 0;
  GSI_cpuset_set(static_cast<uint32_t>(cpu), &set);
  GOS_TaskAttr attr{kGosTaskAttrTag, 0, 1, &set};
  uint32_t id = 0;
  ASSERT_EQ(GOS_task_spawn_ext(gos.get(), &id, probe_entry, &attr, &probe, "pinned"), GOS_TASK_OK);
  set = 0;  // the task keeps its own copy
  wait_for(probe.tp_Started);
  EXPECT_EQ(probe.tp_Affinity.load(), uint64_t{1} << cpu);
  probe.tp_Release = true;
  EXPECT_EQ(GOS_task_join(gos.get(), id), GOS_TASK_OK);
}

TEST(GosTaskThreads, NamesDuplicatesAndTheirRaisedErrors) {
  ScopedGos gos;
  GOS_Inst* g = gos.get();
  TaskProbe probe{g};
  const std::string longest(kGosNameMax, 't');
  const std::string too_long(kGosNameBytes, 't');
  uint32_t id = 0, found = 0;
  EXPECT_EQ(GOS_task_spawn(g, &id, probe_entry, 0, &probe, too_long.c_str()), GOS_TASK_BAD_NAME);
  EXPECT_EQ(GOS_task_spawn(g, &id, probe_entry, 0, &probe, ""), GOS_TASK_BAD_NAME);
  EXPECT_EQ(GOS_task_spawn(g, &id, nullptr, 0, &probe, "no entry"), GOS_TASK_BAD_NAME);
  EXPECT_EQ(GOS_task_spawn(g, nullptr, probe_entry, 0, &probe, "no id"), GOS_TASK_BAD_NAME);
  ASSERT_EQ(GOS_task_spawn(g, &id, probe_entry, 0, &probe, longest.c_str()), GOS_TASK_OK);
  EXPECT_EQ(GOS_task_find(g, longest.c_str(), kLongMs, &found), GOS_TASK_OK);
  EXPECT_EQ(found, id);
  GER_Inst* holder = GOS_error_holder_current(g);
  GER_clear(holder);
  uint32_t other = 0;
  EXPECT_EQ(GOS_task_spawn(g, &other, probe_entry, 0, &probe, longest.c_str()), GOS_TASK_BAD_NAME);
  uint32_t number = 0;
  ASSERT_TRUE(GER_get_number(holder, &number));
  EXPECT_EQ(number, 1002u);
  EXPECT_STREQ(holder->ger_ClassKey, "GIO_Error");
  EXPECT_STREQ(GER_get_string_property(holder, GER_key_message, ""), "Duplicate task name");
  EXPECT_EQ(GER_get_number_property(holder, GER_key_line, 0), 734u);
  EXPECT_EQ(GER_get_number_property(holder, GER_key_file_id, 0), 82u);
  probe.tp_Release = true;
}

TEST(GosTaskThreads, AnAffinityThatCannotBeSetLeavesNoTask) {
  const long processors = sysconf(_SC_NPROCESSORS_CONF);
  if (processors >= 64) GTEST_SKIP() << "every processor index exists";
  ScopedGos gos;
  TaskProbe probe{gos.get()};
  GSI_CpuSet absent = uint64_t{1} << 63;
  GOS_TaskAttr attr{kGosTaskAttrTag, 0, 1, &absent};
  uint32_t id = 0, found = 0;
  GER_Inst* holder = GOS_error_holder_current(gos.get());
  EXPECT_EQ(GOS_task_spawn_ext(gos.get(), &id, probe_entry, &attr, &probe, "nowhere"), GOS_TASK_FAILURE);
  EXPECT_FALSE(probe.tp_Started.load());
  EXPECT_EQ(GOS_task_find(gos.get(), "nowhere", kLongMs, &found), GOS_TASK_BAD_NAME);
  uint32_t number = 0;
  ASSERT_TRUE(GER_get_number(holder, &number));
  EXPECT_EQ(number, 1002u);
  EXPECT_STREQ(GER_get_string_property(holder, GER_key_message, ""), "SetThreadAffinityMask");
  EXPECT_EQ(holder->ger_Location, 7800409u);
}

TEST(GosTaskThreads, TableLockTimeOutGivesSix) {
  ScopedGos gos(kShortMs);
  TaskProbe probe{gos.get()};
  GosTable* t = &gos_priv(gos.get())->gp_Tasks;
  ASSERT_EQ(gos_table_lock(t, 100), GOS_SEM_OK);
  uint32_t id = 0;
  EXPECT_EQ(GOS_task_spawn(gos.get(), &id, probe_entry, 0, &probe, "late"), GOS_TASK_TIMEOUT);
  EXPECT_EQ(GOS_task_find(gos.get(), "late", 5, &id), GOS_TASK_TIMEOUT);
  ASSERT_EQ(gos_table_unlock(t), GOS_SEM_OK);
}

TEST(GosTaskThreads, TerminateEndsSleepingAndPollingTasks) {
  ScopedGos gos;
  TaskProbe sleeper{gos.get()}, polite{gos.get()};
  uint32_t a = 0, b = 0, found = 0;
  ASSERT_EQ(GOS_task_spawn(gos.get(), &a, sleeper_entry, 0x10000, &sleeper, "sleeper"), GOS_TASK_OK);
  ASSERT_EQ(GOS_task_spawn(gos.get(), &b, polite_entry, 0, &polite, "polite"), GOS_TASK_OK);
  wait_for(sleeper.tp_Started);
  wait_for(polite.tp_Started);
  EXPECT_EQ(GOS_task_terminate(gos.get(), a), GOS_TASK_OK);
  EXPECT_TRUE(sleeper.tp_Finished.load());  // it left its own loop
  EXPECT_EQ(GOS_task_find(gos.get(), "sleeper", kLongMs, &found), GOS_TASK_BAD_NAME);
  EXPECT_EQ(GOS_task_terminate(gos.get(), a), GOS_TASK_FAILURE);  // no longer registered
  EXPECT_EQ(GOS_task_terminate(gos.get(), b), GOS_TASK_OK);
  EXPECT_TRUE(polite.tp_Finished.load());
  EXPECT_EQ(GOS_task_find(gos.get(), "polite", kLongMs, &found), GOS_TASK_BAD_NAME);
}

TEST(GosTaskThreads, TerminateLetsASleepingTaskReleaseItsLocks) {
  ScopedGos gos;
  GOS_Mutex* mutex = nullptr;
  ASSERT_EQ(GOS_mutex_create(gos.get(), nullptr, 0, &mutex), GOS_MUTEX_OK);
  TaskProbe probe{gos.get()};
  LockedSleeper ls{&probe, mutex};
  uint32_t id = 0;
  ASSERT_EQ(GOS_task_spawn(gos.get(), &id, locked_sleeper_entry, 0, &ls, "holder"), GOS_TASK_OK);
  wait_for(probe.tp_Started);
  EXPECT_EQ(GOS_task_terminate(gos.get(), id), GOS_TASK_OK);
  EXPECT_TRUE(ls.ls_Released.load());
  BOOL entered = FALSE;
  std::thread other([&] {
    entered = TryEnterCriticalSection(&mutex->gmx_Section);
    if (entered) LeaveCriticalSection(&mutex->gmx_Section);
  });
  other.join();
  EXPECT_TRUE(entered);
  // Outside a task a sleep still sleeps its time and a stop is never reported.
  EXPECT_FALSE(GOS_task_stop_requested(gos.get()));
  GOS_mutex_destroy(mutex);
}

uint32_t quick_entry(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return 0;
}

// Join, and then destroy at once: the task's thread must have let go of the instance,
// its table lock included, or the sanitizers see the freed instance touched.
TEST(GosTaskThreads, JoinAndDestroyWaitForTheThreadsRealEnd) {
  constexpr int kRounds = 40;
  std::atomic<int> ran{0};
  for (int round = 0; round < kRounds; ++round) {
    GosCountingHeap heap;
    GOS_Inst* gos = GOS_instance_create(&heap, GosCountingHeap::alloc, GosCountingHeap::free, 100);
    ASSERT_NE(gos, nullptr);
    GOS_TaskAttr attr;
    GOS_task_attr_init(&attr);
    attr.gta_Joinable = 1;
    uint32_t joined = 0, left = 0;
    ASSERT_EQ(GOS_task_spawn_ext(gos, &joined, quick_entry, &attr, &ran, nullptr), GOS_TASK_OK);
    ASSERT_EQ(GOS_task_spawn(gos, &left, quick_entry, 0, &ran, nullptr), GOS_TASK_OK);
    EXPECT_EQ(GOS_task_join(gos, joined), GOS_TASK_OK);
    GOS_instance_destroy(gos);  // waits for the second task as well
    EXPECT_EQ(heap.ch_Live.load(), 0);
  }
  EXPECT_EQ(ran.load(), 2 * kRounds);
}

TEST(GosTaskThreads, ALeavingTaskOutlastsATableLockTimeOut) {
  ScopedGos gos(kShortMs);
  TaskProbe probe{gos.get()};
  uint32_t id = 0, found = 0;
  ASSERT_EQ(GOS_task_spawn(gos.get(), &id, probe_entry, 0, &probe, "leaver"), GOS_TASK_OK);
  wait_for(probe.tp_Started);
  // The task tries to leave while the lock is held past the instance time-out: it must
  // retry, or its entry would stay for ever and destruction would never end.
  GosTable* t = &gos_priv(gos.get())->gp_Tasks;
  ASSERT_EQ(gos_table_lock(t, 100), GOS_SEM_OK);
  probe.tp_Release = true;
  wait_for(probe.tp_Finished);
  GOS_sleep(gos.get(), 5 * kShortMs);
  ASSERT_EQ(gos_table_unlock(t), GOS_SEM_OK);
  while (GOS_task_find(gos.get(), "leaver", kLongMs, &found) == GOS_TASK_OK) GOS_sleep(gos.get(), 1);
  EXPECT_EQ(GOS_task_find(gos.get(), "leaver", kLongMs, &found), GOS_TASK_BAD_NAME);
}

uint32_t self_destroy_entry(void* arg) {
  auto* p = static_cast<TaskProbe*>(arg);
  GOS_instance_destroy(p->tp_Gos);  // ignored: a task cannot wait for itself
  uint32_t id = 0;
  p->tp_SelfId = GOS_task_find(p->tp_Gos, "self", kLongMs, &id) == GOS_TASK_OK ? id : 0;
  p->tp_Started = true;
  GOS_sleep(p->tp_Gos, 150);
  p->tp_Finished = true;
  return 0;
}

TEST(GosTaskThreads, DestroyWaitsForTasksAndIgnoresItsOwnTasks) {
  GosCountingHeap heap;
  GOS_Inst* gos = GOS_instance_create(&heap, GosCountingHeap::alloc, GosCountingHeap::free, 100);
  ASSERT_NE(gos, nullptr);
  TaskProbe probe{gos};
  uint32_t id = 0;
  ASSERT_EQ(GOS_task_spawn(gos, &id, self_destroy_entry, 0, &probe, "self"), GOS_TASK_OK);
  wait_for(probe.tp_Started);
  EXPECT_EQ(probe.tp_SelfId.load(), id);  // the instance survived its task's destroy
  GOS_instance_destroy(gos);
  EXPECT_TRUE(probe.tp_Finished.load());
  EXPECT_EQ(heap.ch_Live.load(), 0);
}

// ---- condition variables, native and emulated ----------------------------------------------

class GosCvThreads : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) {
      ASSERT_TRUE(PlatformHideExport("kernel32.dll", "WakeAllConditionVariable", TRUE));
    }
    gos_ = GOS_instance_create(&heap_, GosCountingHeap::alloc, GosCountingHeap::free, 100);
    ASSERT_NE(gos_, nullptr);
    ASSERT_EQ(GOS_cv_is_native(gos_), GetParam());
    ASSERT_EQ(gos_cv_create(gos_, &cv_), GOS_CV_OK);
    ASSERT_EQ(GOS_mutex_create(gos_, nullptr, 0, &mutex_), GOS_MUTEX_OK);
  }
  void TearDown() override {
    GOS_cv_destroy(cv_);
    GOS_instance_destroy(gos_);
    EXPECT_EQ(heap_.ch_Live.load(), 0);
    PlatformHideExport("kernel32.dll", "WakeAllConditionVariable", FALSE);
  }
  GosCountingHeap heap_;
  GOS_Inst* gos_ = nullptr;
  GOS_Cv* cv_ = nullptr;
  GOS_Mutex* mutex_ = nullptr;
};

TEST_P(GosCvThreads, TimedWaitsTimeOutHoldingTheMutexAgain) {
  GOS_mutex_lock(mutex_);
  EXPECT_EQ(GOS_cv_timed_wait(cv_, mutex_, 0), GOS_CV_TIMEOUT);
  EXPECT_EQ(GOS_cv_timed_wait(cv_, mutex_, kShortMs), GOS_CV_TIMEOUT);
  // The mutex is held again: another thread cannot enter it.
  BOOL entered = TRUE;
  std::thread other([&] {
    entered = TryEnterCriticalSection(&mutex_->gmx_Section);
    if (entered) LeaveCriticalSection(&mutex_->gmx_Section);
  });
  other.join();
  EXPECT_FALSE(entered);
  GOS_mutex_unlock(mutex_);
  // A signal with no waiter is not remembered.
  EXPECT_EQ(GOS_cv_signal(cv_), GOS_CV_OK);
  GOS_mutex_lock(mutex_);
  EXPECT_EQ(GOS_cv_timed_wait(cv_, mutex_, kShortMs), GOS_CV_TIMEOUT);
  GOS_mutex_unlock(mutex_);
}

TEST_P(GosCvThreads, SignalAndBroadcastWakeWaiters) {
  constexpr int kWaiters = 3;
  int ready = 0;         // guarded by mutex_
  int permits = 0;       // guarded by mutex_
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      GOS_mutex_lock(mutex_);
      ready += 1;
      while (permits == 0) {
        const uint32_t r = GOS_cv_wait(cv_, mutex_);
        if (r != GOS_CV_OK) ADD_FAILURE() << "wait gave " << r;
      }
      permits -= 1;
      woken.fetch_add(1);
      GOS_mutex_unlock(mutex_);
    });
  auto all_ready = [&] {
    GOS_mutex_lock(mutex_);
    const bool r = ready == kWaiters;
    GOS_mutex_unlock(mutex_);
    return r;
  };
  while (!all_ready()) std::this_thread::yield();
  GOS_mutex_lock(mutex_);
  permits = 1;
  EXPECT_EQ(GOS_cv_signal(cv_), GOS_CV_OK);
  GOS_mutex_unlock(mutex_);
  while (woken.load() < 1) std::this_thread::yield();
  GOS_mutex_lock(mutex_);
  permits = kWaiters - 1;
  EXPECT_EQ(GOS_cv_broadcast(cv_), GOS_CV_OK);
  GOS_mutex_unlock(mutex_);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST_P(GosCvThreads, TimedWaitIsWokenBeforeItsTimeOut) {
  bool flag = false;  // guarded by mutex_
  std::atomic<uint32_t> result{99};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    GOS_mutex_lock(mutex_);
    waiting = true;
    uint32_t r = GOS_CV_OK;
    while (!flag && r == GOS_CV_OK) r = GOS_cv_timed_wait(cv_, mutex_, kLongMs);
    result = r;
    GOS_mutex_unlock(mutex_);
  });
  wait_for(waiting);
  GOS_mutex_lock(mutex_);
  flag = true;
  EXPECT_EQ(GOS_cv_signal(cv_), GOS_CV_OK);
  GOS_mutex_unlock(mutex_);
  waiter.join();
  EXPECT_EQ(result.load(), GOS_CV_OK);
}

// A signal that takes the node of a waiter whose semaphore wait has just timed out
// (the waiter is held back from its mutex) was meant for that waiter: it must report
// itself woken, or the signal is used up on a waiter that says "timed out".
class GosCvEmulatedThreads : public GosCvThreads {};

TEST_P(GosCvEmulatedThreads, SignalRacingATimeOutCountsAsAWake) {
  auto registered = [&] {
    GOS_mutex_lock(cv_->gcv_Mutex);
    const bool r = cv_->gcv_Head != nullptr;
    GOS_mutex_unlock(cv_->gcv_Mutex);
    return r;
  };
  // An attempt counts only when the waiter was seen registered before its wait ran
  // out; on a loaded machine it may time out first, and the attempt is repeated.
  bool forced = false;
  for (int attempt = 0; attempt < 50 && !forced; ++attempt) {
    std::atomic<uint32_t> result{99};
    std::thread waiter([&] {
      GOS_mutex_lock(mutex_);
      result = GOS_cv_timed_wait(cv_, mutex_, 50);
      GOS_mutex_unlock(mutex_);
    });
    while (!registered() && result.load() == 99) std::this_thread::yield();
    GOS_mutex_lock(mutex_);  // free: the waiter released it while waiting
    if (result.load() != 99 || !registered()) {
      GOS_mutex_unlock(mutex_);
      waiter.join();
      continue;
    }
    GOS_sleep(gos_, 200);  // its semaphore wait times out; it then waits for mutex_
    EXPECT_EQ(GOS_cv_signal(cv_), GOS_CV_OK);
    GOS_mutex_unlock(mutex_);
    waiter.join();
    EXPECT_EQ(result.load(), GOS_CV_OK);
    EXPECT_FALSE(registered());
    forced = true;
  }
  EXPECT_TRUE(forced);
}

INSTANTIATE_TEST_SUITE_P(NativeAndEmulated, GosCvThreads, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Native" : "Emulated"; });
INSTANTIATE_TEST_SUITE_P(Emulated, GosCvEmulatedThreads, testing::Values(false));

}  // namespace
