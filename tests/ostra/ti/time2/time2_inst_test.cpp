#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/ti/time2/time2-priv.h"
#include "tests/ostra/ti/time2/time2_fixture.h"
#include "tests/ostra/ti/time2/time2_test_support.h"
#include "tests/support/counting_heap.h"
#include "tests/support/time2_eventlog_reader.h"

namespace {

constexpr uint64_t kMs = FakeClock::kMs;

uint32_t listed_contexts(TIME2_Inst* inst) {
  uint32_t n = 0;
  TIOS_mutex_lock(inst->ti2_ListLock, TIOS_HERE(1));
  for (TIME2_ThreadContext* c = inst->ti2_Contexts; c != nullptr; c = c->ttc_Next) ++n;
  TIOS_mutex_unlock(inst->ti2_ListLock, TIOS_HERE(1));
  return n;
}

struct Contexts : Time2Fixture {
  void SetUp() override { start(); }
};

TEST_F(Contexts, OneContextAThreadCountedOnce) {
  TIME2_ThreadContext* a = TIME2_thread_context_get(inst);
  const uint32_t uses = a->ttc_Uses;
  TIME2_ThreadContext* b = TIME2_thread_context_get(inst);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->ttc_Uses, uses + 1);
  EXPECT_EQ(listed_contexts(inst), 1u);
  uint32_t id = 0;
  GOS_task_self(tapo.os.gos, &id);
  EXPECT_EQ(a->ttc_ThreadId, id);
  TIME2_thread_context_release(b);
  TIME2_thread_context_release(a);
}

// A thread's context outlives the thread while a metric it allocated lives, and goes
// with the metric's record.
TEST_F(Contexts, ContextLivesAsLongAsItsMetrics) {
  TIME2_Metric* metric = nullptr;
  std::thread([&] {
    TIME2_ThreadContext* c = TIME2_thread_context_get(inst);
    metric = TIME2_metric_create(c, kTime2Counter, "Left behind", 2, 1);
    TIME2_thread_context_release(c);
  }).join();
  EXPECT_EQ(listed_contexts(inst), 1u);
  TIME2_ThreadContext* mine = TIME2_thread_context_get(inst);
  TIME2_metric_add_value(metric, mine, 3);
  EXPECT_EQ(listed_contexts(inst), 2u);
  TIME2_metric_destroy(metric, mine);
  EXPECT_EQ(listed_contexts(inst), 1u);
  TIME2_thread_context_release(mine);
}

// Contexts taken and released on many threads at once, with the memory monitor
// polling a metric of each.
TEST(ContextsTogether, ManyThreadsWithTheMonitor) {
  TapoGam tapo;
  TIME2_Inst* inst = TIME2_instance_create(tapo.gam, tapo.os.gos, nullptr, 0, 0, 1);
  ASSERT_NE(inst, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        TIME2_ThreadContext* c = TIME2_thread_context_get(inst);
        TIMM_Inst* h = TIMM_create_locked(tapo.gam, tapo.os.gos, 0, 8, "watched");
        TIME2_Metric* m = TIME2_metric_create(c, kTime2GmmMemory, "Memory", 0, 0);
        TIME2_memory_attach(m, TIMM_get_gmm(h));
        void* p = GMM_alloc(TIMM_get_gmm(h), 1000, 0);
        TIME2_memory_update(m, c);
        EXPECT_GE(TIME2_memory_usage(m), 1000u);
        GMM_free(TIMM_get_gmm(h), p);
        TIME2_metric_destroy(m, c);
        TIMM_destroy(h);
        TIME2_thread_context_release(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  TIME2_instance_destroy(inst);
  EXPECT_EQ(gam_allocated(tapo.gam), 0u);
}

TEST_F(Contexts, IdentifierBlocks) {
  TIME2_ThreadContext* a = TIME2_thread_context_get(inst);
  TIME2_ThreadContext* b = TIME2_thread_context_create_for(inst, 4242);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 256; ++i) ids.push_back(time2_metric_id_next(a));
  EXPECT_EQ(ids.front(), 0u);
  EXPECT_EQ(ids.back(), 255u);
  EXPECT_EQ(time2_metric_id_next(b), 256u);  // b took the second block at creation
  EXPECT_EQ(time2_metric_id_next(a), 512u);  // a's 257th starts a new block
  // Near the end: a block starting above 0xFFFFFEFF ends the pool, and the next is fatal.
  FatalRecorder fatal;
  inst->ti2_NextIdBlock = 0xFFFFFF10;
  a->ttc_NextId = a->ttc_IdLimit;
  EXPECT_EQ(time2_metric_id_next(a), 0xFFFFFF10u);
  EXPECT_EQ(inst->ti2_NextIdBlock, 0xFFFFFFFFu);
  EXPECT_TRUE(fatal.taken().empty());
  a->ttc_NextId = a->ttc_IdLimit;
  EXPECT_EQ(time2_metric_id_next(a), kTime2NoId);
  EXPECT_EQ(fatal.taken(), std::vector<std::string>{"TIME2 ERROR: Ran out of metric identifiers!"});
  TIME2_thread_context_release(b);
  TIME2_thread_context_release(a);
}

// With every TIOS thread block taken, a thread gets no context (and nothing leaks).
TEST_F(Contexts, NoThreadBlockNoContext) {
  std::vector<std::thread> holders;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<uint32_t> attached{0};
  for (uint32_t i = 0; i < kTiosThreadBlocks; ++i) {
    holders.emplace_back([&] {
      if (TIOS_thread_attach(inst->ti2_Tios, TIOS_HERE(1))) ++attached;
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return release; });
    });
  }
  while (attached < kTiosThreadBlocks) std::this_thread::yield();
  std::thread([&] {
    EXPECT_EQ(TIME2_thread_context_get(inst), nullptr);
    EXPECT_EQ(TIME2_thread_context_get(inst), nullptr);
  }).join();
  EXPECT_EQ(listed_contexts(inst), 0u);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  for (auto& h : holders) h.join();
}

// A GAM that refuses every allocation once `left` reaches 0 (-1: never); everything else
// is the real GAM's.
struct FailingGam {
  GAM_Inst fake;  // first: the operations receive this
  GAM_Inst* real;
  static inline std::atomic<int64_t> left{-1};  // the monitor's task allocates too
  static GAM_Inst* real_of(GAM_Inst* g) { return reinterpret_cast<FailingGam*>(g)->real; }
  static bool take() {
    int64_t v = left.load();
    while (v > 0 && !left.compare_exchange_weak(v, v - 1)) {
    }
    return v != 0;
  }
  explicit FailingGam(GAM_Inst* g) : fake(*g), real(g) {
    fake.gam_Alloc = [](GAM_Inst* f, void** a, uint32_t n, uint8_t ch, uint32_t w) {
      return take() && real_of(f)->gam_Alloc(real_of(f), a, n, ch, w);
    };
    fake.gam_AllocContiguous = [](GAM_Inst* f, void** a, uint32_t n, uint8_t ch, uint32_t w) {
      return take() && real_of(f)->gam_AllocContiguous(real_of(f), a, n, ch, w);
    };
    fake.gam_AllocRequest = [](GAM_Inst* f, uint32_t kind, GAM_Request* r) {
      return take() && real_of(f)->gam_AllocRequest(real_of(f), kind, r);
    };
  }
};

// Creation failing at each allocation in turn gives null and leaves no block behind.
TEST(InstanceCreation, EveryFailureLeavesNothing) {
  TapoGam tapo;
  FailingGam failing(tapo.gam);
  std::vector<uint8_t> log_buffer(1u << 16);
  TIMM_Inst* stream_handle = TIMM_create(nullptr, 0, 0, "stream");
  int failures = 0;
  for (int64_t n = 0;; ++n) {
    ASSERT_LT(n, 1000);
    GIO_Stream* stream = nullptr;
    ASSERT_EQ(GIO_stream_open_buffer(log_buffer.data(), log_buffer.size(), TIMM_get_gmm(stream_handle), &stream), 0);
    FatalRecorder fatal;  // the monitor's record failure is fatal; the creation then gives null
    FailingGam::left = n;
    TIME2_Inst* inst = TIME2_instance_create(&failing.fake, tapo.os.gos, stream, 0, 0, 1);
    FailingGam::left = -1;
    if (inst != nullptr) {
      TIME2_instance_destroy(inst);
      GIO_close(stream);
      break;
    }
    ++failures;
    GIO_close(stream);
    EXPECT_EQ(gam_allocated(tapo.gam), 0u) << "refused at allocation " << n;
  }
  EXPECT_GE(failures, 3);
  EXPECT_EQ(gam_allocated(tapo.gam), 0u);
  TIMM_destroy(stream_handle);
}

TEST(GlobalInstance, RacingStartsMakeOne) {
  ASSERT_EQ(TIME2_global_instance(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (TIME2_global_start(nullptr, 0, 0)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  TIME2_Inst* inst = TIME2_global_instance();
  ASSERT_NE(inst, nullptr);
  EXPECT_NE(inst->ti2_Monitor, nullptr);
  EXPECT_TRUE(TIME2_global_start(nullptr, 0, 0));
  EXPECT_EQ(TIME2_global_instance(), inst);
  TIME2_global_stop();
  EXPECT_EQ(TIME2_global_instance(), nullptr);
  TIME2_global_stop();  // nothing left
}

// ---- the memory monitor ------------------------------------------------------------------

struct Monitor : Time2Fixture {
  void SetUp() override {
    start(nullptr, 1, true);
  }
};

TEST_F(Monitor, EmptyListStopsQuietly) {
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  TIME2_memmon_destroy(inst->ti2_Allocator, inst->ti2_Monitor);
  inst->ti2_Monitor = nullptr;
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(took, std::chrono::seconds(2));  // one wait slice and the last pass
}

TEST_F(Monitor, WatchList) {
  TIME2_MemoryMonitor* mon = inst->ti2_Monitor;
  auto* a = reinterpret_cast<TIME2_Metric*>(0x10);
  auto* b = reinterpret_cast<TIME2_Metric*>(0x20);
  auto* c = reinterpret_cast<TIME2_Metric*>(0x30);
  // Keep the polling task out of its pass while the list holds fake entries.
  TIOS_mutex_lock(mon->mon_Lock, TIOS_HERE(1));
  for (TIME2_Metric* m : {a, b, c}) TIME2_memmon_watch(mon, m);
  TIME2_memmon_unwatch(mon, a);
  EXPECT_EQ(mon->mon_Count, 2u);
  EXPECT_EQ(mon->mon_Watch[0], c);
  EXPECT_EQ(mon->mon_Watch[1], b);
  TIME2_memmon_unwatch(mon, a);  // not watched: nothing
  EXPECT_EQ(mon->mon_Count, 2u);
  TIME2_memmon_unwatch(mon, c);
  TIME2_memmon_unwatch(mon, b);
  FatalRecorder fatal;
  for (uint32_t i = 0; i < kTime2MaxWatched; ++i) TIME2_memmon_watch(mon, a);
  EXPECT_TRUE(fatal.taken().empty());
  TIME2_memmon_watch(mon, b);
  EXPECT_EQ(fatal.taken(), std::vector<std::string>{"TIME2 ERROR: Tried to monitor too many memory metrics."});
  EXPECT_EQ(mon->mon_Count, kTime2MaxWatched);
  mon->mon_Count = 0;
  TIOS_mutex_unlock(mon->mon_Lock, TIOS_HERE(1));
}

// A GMM whose usage query counts the passes and may make one pass take long.
struct SlowGmm {
  GMM_Inst gmm{};
  static inline std::atomic<int> updates{0};
  static inline std::atomic<int64_t> pass_ticks{0};  // added to the clock by the next query
  SlowGmm() {
    gmm.gmm_CurAllocCnt = [](GMM_Inst*, uint64_t* u, uint64_t* o) {
      ++updates;
      FakeClock::wall_offset += pass_ticks.exchange(0);
      *u = *o = 0;
    };
    gmm.gmm_PeakAllocCnt = [](GMM_Inst*) { return uint64_t{0}; };
  }
};

TEST_F(Monitor, ScheduleAndLateCycles) {
  SlowGmm slow;
  SlowGmm::updates = 0;
  TIME2_ThreadContext* c = TIME2_thread_context_get(inst);
  TIME2_Metric* m = TIME2_metric_create(c, kTime2GmmMemory, "Slow", 0, 0);
  TIME2_memory_attach(m, &slow.gmm);  // watched once
  TIME2_memmon_watch(inst->ti2_Monitor, m);  // and twice
  // The first pass comes one period after the start, not at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(SlowGmm::updates.load(), 0);
  // Jump to the due time (300 ms have passed): one pass, two updates, the first of
  // which takes 3.5 s. The next three cycles are due already and run late, one after
  // another; the fifth is half a second ahead and on time.
  SlowGmm::pass_ticks = 3500 * kMs;
  FakeClock::wall_offset += 700 * kMs;
  while (SlowGmm::updates < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A metric leaves the monitor before the monitor goes (the instance's order).
  TIME2_memory_attach(m, nullptr);
  TIME2_memmon_unwatch(inst->ti2_Monitor, m);
  testing::internal::CaptureStderr();
  TIME2_memmon_destroy(inst->ti2_Allocator, inst->ti2_Monitor);
  inst->ti2_Monitor = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TIME2_MemoryMonitor: memory updating was taking longer than the polling interval - "
            "memp_NegativeSleepIntervalCnt = 3\n");
  TIME2_metric_destroy(m, c);
  TIME2_thread_context_release(c);
}

// The monitor samples allocators whose owner writes their counters without a lock
// (an unlocked MU and an MA); ThreadSanitizer sees no race.
TEST_F(Monitor, PollsAllocatorsTheirOwnersWriteWithoutALock) {
  TIMM_Inst* mu = TIMM_create(tapo.gam, 0, 8, "unlocked MU");
  TIMM_Inst* ma = TIMM_create(nullptr, 0, 0, "heap MA");
  TIME2_ThreadContext* c = TIME2_thread_context_get(inst);
  TIME2_Metric* on_mu = TIME2_metric_create(c, kTime2GmmMemory, "MU", 0, 0);
  TIME2_Metric* on_ma = TIME2_metric_create(c, kTime2GmmMemory, "MA", 0, 0);
  TIME2_memory_attach(on_mu, TIMM_get_gmm(mu));
  TIME2_memory_attach(on_ma, TIMM_get_gmm(ma));
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (uint32_t i = 0; !done; ++i) {
      void* p = GMM_alloc(TIMM_get_gmm(mu), 64 + i % 4000, 0);
      void* q = GMM_alloc(TIMM_get_gmm(ma), 100 + i % 300, 0);
      GMM_free(TIMM_get_gmm(mu), p);
      GMM_free(TIMM_get_gmm(ma), q);
    }
  });
  // Each jump of one period makes a pass due at once (and counts late cycles, which the
  // monitor reports on the standard error when it stops). The monitor's thread may be
  // slow to run on a loaded machine: jump until it has counted one, within a bound.
  testing::internal::CaptureStderr();
  TIME2_MemoryMonitor* mon = inst->ti2_Monitor;
  auto late_cycles = [mon] {
    TIOS_mutex_lock(mon->mon_Lock, TIOS_HERE(1));
    const uint32_t n = mon->memp_NegativeSleepIntervalCnt;
    TIOS_mutex_unlock(mon->mon_Lock, TIOS_HERE(1));
    return n;
  };
  for (int k = 0; k < 20 || (late_cycles() == 0 && k < 2000); ++k) {
    FakeClock::wall_offset += 1000 * kMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  owner.join();
  TIME2_memory_update(on_mu, c);
  EXPECT_GT(TIME2_memory_peak(on_mu), 0u);
  for (TIME2_Metric* m : {on_mu, on_ma}) {
    TIME2_memory_attach(m, nullptr);
    TIME2_metric_destroy(m, c);
  }
  TIME2_thread_context_release(c);
  TIMM_destroy(mu);
  TIMM_destroy(ma);
  TIME2_memmon_destroy(inst->ti2_Allocator, inst->ti2_Monitor);
  inst->ti2_Monitor = nullptr;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("memp_NegativeSleepIntervalCnt"), std::string::npos);
}

TEST_F(Monitor, RecordAllocationFailureIsFatal) {
  CountingHeap heap;
  heap.left = 0;
  GMM_MaConfig config{1, "refusing"};
  const GMM_MaHeap h = heap.ma_heap();
  heap.left = 1;  // the allocator's own instance, then nothing
  GMM_Inst* gmm = GMM_ma_create_on_heap(&config, &h);
  ASSERT_NE(gmm, nullptr);
  TIMM_Inst handle{gmm, nullptr, nullptr, nullptr, "refusing"};
  FatalRecorder fatal;
  EXPECT_EQ(TIME2_memmon_create(&handle, inst), nullptr);
  EXPECT_EQ(fatal.taken(), std::vector<std::string>{"TIME2 ERROR: Could not allocate memory for memory monitor."});
  GMM_delete(gmm);
  EXPECT_EQ(heap.live, 0);
}

}  // namespace
