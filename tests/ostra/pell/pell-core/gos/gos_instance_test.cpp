// GOS instance, clocks, ids, rand, fatal reports and thread-local storage.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "ostra/pell/pell-core/gos/gos-priv.h"
#include "tests/ostra/pell/pell-core/gos/gos_test_util.h"

namespace {

TEST(GosInstance, CreateFillsEveryOperationSlotAndDestroyReturnsAllMemory) {
  GosCountingHeap heap;
  GOS_Inst* gos = GOS_instance_create(&heap, GosCountingHeap::alloc, GosCountingHeap::free, 100);
  ASSERT_NE(gos, nullptr);
  EXPECT_EQ(gos->gos_Ops, &gos->gos_Table);
  // Reads the operation table as a plain array of pointers, so an operation added without being
  // filled in shows up as a null slot with its index.
  const auto* slots = reinterpret_cast<void* const*>(gos->gos_Ops);
  for (size_t i = 0; i < kGosOpCount; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_EQ(reinterpret_cast<void*>(gos->gos_Ops->gos_Sleep), reinterpret_cast<void*>(&GOS_sleep));
  EXPECT_EQ(reinterpret_cast<void*>(gos->gos_Ops->gos_CvBroadcast), reinterpret_cast<void*>(&GOS_cv_broadcast));
  // Objects left registered go with the instance.
  GOS_Semaphore* sem = nullptr;
  GOS_MsgQueue* queue = nullptr;
  GOS_Mutex* mutex = nullptr;
  // The three kinds share the name "left" without clashing, and the queue still holds an unread
  // message. The live count must nevertheless reach 0 after the destroy.
  ASSERT_EQ(GOS_semaphore_create(gos, "left", &sem, 1, 0), GOS_SEM_OK);
  ASSERT_EQ(GOS_msg_queue_create(gos, "left", 4, &queue), GOS_MSG_DONE);
  ASSERT_EQ(GOS_msg_send(gos, queue, "x", 1), GOS_MSG_DONE);
  ASSERT_EQ(GOS_mutex_create(gos, "left", 0, &mutex), GOS_MUTEX_OK);
  gos->gos_Ops->gos_InstanceDestroy(gos);
  EXPECT_EQ(heap.ch_Live.load(), 0);
  GOS_instance_destroy(nullptr);
}

TEST(GosInstance, EveryRefusedAllocationDuringCreationLeavesNothingBehind) {
  GosCountingHeap probe;
  GOS_Inst* gos = GOS_instance_create(&probe, GosCountingHeap::alloc, GosCountingHeap::free, 100);
  ASSERT_NE(gos, nullptr);
  // Read before the destroy, so it covers creation alone. It then drives the loop: refusing
  // allocation 1, 2 and so on up to the last one hits each point where creation can stop halfway.
  const int64_t calls = probe.ch_Calls.load();
  GOS_instance_destroy(gos);
  // With a single allocation there would be no partly built instance to clean up, and the loop
  // would prove little.
  ASSERT_GT(calls, 1);
  for (int64_t n = 1; n <= calls; ++n) {
    GosCountingHeap heap;
    heap.ch_FailAt = n;
    EXPECT_EQ(GOS_instance_create(&heap, GosCountingHeap::alloc, GosCountingHeap::free, 100), nullptr) << n;
    EXPECT_EQ(heap.ch_Live.load(), 0) << "allocation " << n << " refused";
  }
  // A missing allocation function is refused with null as well.
  EXPECT_EQ(GOS_instance_create(nullptr, nullptr, GosCountingHeap::free, 100), nullptr);
}

TEST(GosClock, ResultCodesByKind) {
  ScopedGos gos;
  struct Case {
    uint32_t kind;
    uint32_t result;
  };
  const Case cases[] = {{GOS_CLOCK_WALL, GOS_TIME_OK}, {GOS_CLOCK_PROCESS, GOS_TIME_OK}, {2, GOS_TIME_BAD_KIND},
                        {0xFFFFFFFF, GOS_TIME_BAD_KIND}};
  for (const Case& c : cases) {
    // Starts negative, so both outcomes show that the call wrote the result: a time of at least 0
    // for a known kind, exactly 0 for an unknown one.
    double seconds = -1.0;
    EXPECT_EQ(GOS_time_get(gos.get(), c.kind, &seconds), c.result) << c.kind;
    if (c.result == GOS_TIME_OK)
      EXPECT_GE(seconds, 0.0);
    else
      EXPECT_EQ(seconds, 0.0);
  }
  double scale = 0.0;
  EXPECT_EQ(GOS_time_scale(gos.get(), &scale), GOS_TIME_OK);
  EXPECT_EQ(scale, 1.0);
}

TEST(GosClock, WallTimeIsUptimeNotTheEpoch) {
  ScopedGos gos;
  double wall = 0.0;
  ASSERT_EQ(GOS_time_get(gos.get(), GOS_CLOCK_WALL, &wall), GOS_TIME_OK);
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The fraction in tv_nsec is dropped, which alone can account for almost one second: 500.9
  // against 500 differs by 0.9. The rest of the tolerance covers the delay between the two
  // readings.
  EXPECT_NEAR(wall, static_cast<double>(ts.tv_sec), 2.0);
}

TEST(GosClock, ElapsedFromTheFutureIsZeroAndUpdatesLast) {
  ScopedGos gos;
  double now = 0.0;
  ASSERT_EQ(GOS_time_get(gos.get(), GOS_CLOCK_WALL, &now), GOS_TIME_OK);
  // A start 1000 seconds ahead would give a negative span. The call reports failure, clamps the
  // span to 0 and moves last to the current time, which the two bounds below check.
  double last = now + 1000.0;
  double elapsed = -1.0;
  EXPECT_EQ(GOS_time_elapsed(gos.get(), &last, &elapsed), GOS_TIME_FAILURE);
  EXPECT_EQ(elapsed, 0.0);
  EXPECT_LT(last, now + 1000.0);
  EXPECT_GE(last, now);
  double from = now;
  EXPECT_EQ(GOS_time_elapsed(gos.get(), &from, &elapsed), GOS_TIME_OK);
  EXPECT_GE(elapsed, 0.0);
}

TEST(GosClock, SleepLastsAtLeastItsTime) {
  ScopedGos gos;
  EXPECT_EQ(GOS_sleep(gos.get(), 0), GOS_TIME_OK);
  double t0 = 0.0, elapsed = 0.0;
  ASSERT_EQ(GOS_time_get(gos.get(), GOS_CLOCK_WALL, &t0), GOS_TIME_OK);
  EXPECT_EQ(GOS_sleep(gos.get(), 30), GOS_TIME_OK);
  ASSERT_EQ(GOS_time_elapsed(gos.get(), &t0, &elapsed), GOS_TIME_OK);
  // The argument of GOS_sleep is in milliseconds and clock values are in seconds, so 30 becomes
  // 0.030.
  EXPECT_GE(elapsed, 0.030);
}

TEST(GosIds, UniqueIdsStartAboveTheBaseAndWrapPastZero) {
  ScopedGos gos;
  EXPECT_EQ(GOS_unique_id(gos.get()), 0x80000001u);
  EXPECT_EQ(GOS_unique_id(gos.get()), 0x80000002u);
  // The counter holds the last id handed out and is advanced before use. From 0xFFFFFFFE the next
  // id is 0xFFFFFFFF, and the one after restarts at 0x80000000 instead of 0, which is the failure
  // value.
  gos_priv(gos.get())->gp_UniqueCounter = 0xFFFFFFFEu;
  EXPECT_EQ(GOS_unique_id(gos.get()), 0xFFFFFFFFu);
  EXPECT_EQ(GOS_unique_id(gos.get()), 0x80000000u);
  EXPECT_EQ(GOS_unique_id(gos.get()), 0x80000001u);
}

TEST(GosIds, UniqueIdIsZeroWhenItsLockCannotBeTaken) {
  ScopedGos gos(10);
  GOS_Semaphore* lock = gos_priv(gos.get())->gp_UniqueLock;
  // The test's own thread holds the lock, so nobody can release it during the call; GOS_unique_id
  // has to give up by itself and return 0.
  ASSERT_EQ(gos_wait_for_semaphore(lock, GOS_WAIT_TRY, 0), GOS_SEM_OK);
  EXPECT_EQ(GOS_unique_id(gos.get()), 0u);
  ASSERT_EQ(gos_signal_semaphore(lock), GOS_SEM_OK);
  EXPECT_NE(GOS_unique_id(gos.get()), 0u);
}

TEST(GosIds, TimestampIdsCarryWallSecondsAndACounter) {
  ScopedGos gos;
  GOS_TimestampId a{}, b{};
  ASSERT_TRUE(GOS_timestamp_id(gos.get(), &a));
  ASSERT_TRUE(GOS_timestamp_id(gos.get(), &b));
  EXPECT_EQ(a.gti_Inst, gos.get());
  // The low 16 bits are the counter and the bits above them the wall seconds. Masking the sum
  // keeps the comparison right when the counter passes from 0xFFFF to 0.
  EXPECT_EQ((b.gti_Id & 0xFFFF), ((a.gti_Id & 0xFFFF) + 1) & 0xFFFF);
  double wall = 0.0;
  GOS_time_get(gos.get(), GOS_CLOCK_WALL, &wall);
  EXPECT_NEAR(static_cast<double>(b.gti_Id >> 16), wall, 2.0);
}

TEST(GosRand, MatchesTheWindowsRuntimeSequence) {
  // The first values of the Windows runtime's rand after its default seed of 1.
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
  uint32_t state = kGosRandSeed;
  for (int v : expected) EXPECT_EQ(GOS_rand_r(&state), v);
  // GOS_rand draws on state kept between calls, so it must be reseeded to start from the first
  // value, whatever ran before.
  GOS_srand(1);
  for (int v : expected) EXPECT_EQ(GOS_rand(), v);
  GOS_srand(12345);
  // A caller-owned state seeded alike must stay in step with GOS_rand for all 1000 draws, which
  // shows that both use the same generator.
  uint32_t mirror = 12345;
  for (int i = 0; i < 1000; ++i) {
    const int v = GOS_rand();
    EXPECT_EQ(v, GOS_rand_r(&mirror));
    EXPECT_GE(v, 0);
    EXPECT_LE(v, GOS_RAND_MAX);
  }
}

TEST(GosErrorHolder, AThreadWithoutItsOwnHolderGetsTheInstanceHolder) {
  ScopedGos gos;
  GER_Inst* holder = GOS_error_holder_current(gos.get());
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(GER_isa(holder, &GER_class_with_diag));
  EXPECT_FALSE(GER_get_category(holder, nullptr));
  // The fallback is the holder embedded in the instance's private part, not a new object, so the
  // caller gets a pointer that belongs to the instance.
  EXPECT_EQ(holder, &gos_priv(gos.get())->gp_Holder.gid_Base);
}

// ---- fatal reports ----------------------------------------------------------------------

void print_fatal(const GER_Diag* diag) {
  std::fprintf(stderr, "hooked: %u %s %s\n", diag->gd_Location, diag->gd_Function, diag->gd_Message);
}

// This function and the three after it run only as the statement of a death test, in a child
// process. The hook they install therefore never reaches the parent, where the hook swap test
// expects to find none.
void fatal_with_hook() {
  GOS_fatal_hook_swap(print_fatal);
  const GER_Diag diag{4200017, "Couldn't do it", "test_function", "file", "$Revision: 1 $"};
  GOS_fatal(&diag);
}

void fatal_without_hook() {
  GOS_fatal_hook_swap(nullptr);
  const GER_Diag diag{1, "unseen", "f", nullptr, nullptr};
  GOS_fatal(&diag);
}

void tls_set_freed() {
  GOS_fatal_hook_swap(print_fatal);
  uint32_t index = 0;
  GOS_tls_create(nullptr, &index);
  GOS_tls_destroy(index);
  // The address of index merely serves as a non-null value; the freed index is what makes the call
  // fatal.
  GOS_tls_set(index, &index);
}

void tls_destroy_twice() {
  GOS_fatal_hook_swap(print_fatal);
  uint32_t index = 0;
  GOS_tls_create(nullptr, &index);
  GOS_tls_destroy(index);
  GOS_tls_destroy(index);
}

TEST(GosFatalDeathTest, InstalledHookSeesTheMessageThenTheProcessAborts) {
  // In this style the child starts the test program anew and runs only this test up to the fatal
  // statement, instead of continuing from a fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_with_hook(), testing::KilledBySignal(SIGABRT), "hooked: 4200017 test_function Couldn't do it");
}

TEST(GosFatalDeathTest, WithoutHookTheProcessAbortsSilently) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors demand an empty stderr, so even a stray line from the library would fail the test.
  EXPECT_EXIT(fatal_without_hook(), testing::KilledBySignal(SIGABRT), "^$");
}

TEST(GosFatal, HookSwapReturnsThePreviousHook) {
  EXPECT_EQ(GOS_fatal_hook_swap(print_fatal), nullptr);
  // Also puts the null hook back, so later tests in the process start without one.
  EXPECT_EQ(GOS_fatal_hook_swap(nullptr), print_fatal);
}

TEST(GosTlsDeathTest, SetOnAFreedIndexIsFatalWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tls_set_freed(), testing::KilledBySignal(SIGABRT),
              "hooked: 1300400228 GOS_tls_set GOS_tls_set failed - may have exhausted system memory");
  // Here the reporting function is GOS_tls_destroy while the message text speaks of GOS_tls_get;
  // both parts are matched as they stand.
  EXPECT_EXIT(tls_destroy_twice(), testing::KilledBySignal(SIGABRT),
              "hooked: 1300400189 GOS_tls_destroy GOS_tls_get failed - check key");
}

TEST(GosTls, NeverSetIsNullWhateverErrnoSays) {
  uint32_t index = 0;
  ASSERT_TRUE(GOS_tls_create(nullptr, &index));
  // A null from a slot that was never set is a normal answer. If the getter judged failure by
  // errno, these leftover values would turn it into a fatal report.
  errno = ENOENT;  // a stale errno, as a failed file probe leaves it
  EXPECT_EQ(GOS_tls_get(index), nullptr);
  errno = ENOTTY;
  EXPECT_EQ(GOS_tls_get(index), nullptr);
  int value = 7;
  // The TLS calls return nonzero on success, unlike the pthread functions, which return 0.
  EXPECT_NE(GOS_tls_set(index, &value), 0);
  EXPECT_EQ(GOS_tls_get(index), &value);
  EXPECT_NE(GOS_tls_destroy(index), 0);
}

}  // namespace
