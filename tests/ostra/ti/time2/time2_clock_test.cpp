#include "ostra/ti/time2/time2-clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ostra/ti/tios/tios.h"
#include "platform/registry/win_reg.h"
#include "platform/testing.h"
#include "platform/win_base.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"
#include "tests/ostra/ti/time2/time2_fake_cycles.h"

namespace {

void set_mhz(DWORD mhz) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  ASSERT_EQ(RegSetValueExW(key, u"~MHz", 0, 4 /* REG_DWORD */, reinterpret_cast<const BYTE*>(&mhz), sizeof(mhz)), 0);
  RegCloseKey(key);
}

uint64_t host_times(BOOL (*fn)(HANDLE, FILETIME*, FILETIME*, FILETIME*, FILETIME*), HANDLE h) {
  FILETIME c{}, e{}, k{}, u{};
  EXPECT_TRUE(fn(h, &c, &e, &k, &u));
  auto units = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return units(k) + units(u);
}

struct ClockSetUp : ::testing::Test {
  void TearDown() override {
    show_fakes(false, false, false);
    RarivaRegistryReset();
    TIME2_clock_init(0, 0);
  }
};

TEST_F(ClockSetUp, Branches) {
  struct Case {
    const char* what;
    bool process, thread, idle;
    DWORD mhz;  // 0: no "~MHz" value
    uint64_t cpu_given, counter_given;
    uint64_t cpu_expected, counter_expected;
    bool cycles_kept;
  };
  const Case kCases[] = {
      {"no cycle functions", false, false, false, 0, 0, 0, kTime2TimesFrequency, 10000000, false},
      {"no cycle functions, registry ignored", false, false, false, 2400, 0, 0, kTime2TimesFrequency, 10000000, false},
      {"all three with ~MHz", true, true, true, 2400, 0, 0, 2400000000ull, 10000000, true},
      {"two of three: dropped", true, true, false, 2400, 0, 0, kTime2TimesFrequency, 10000000, false},
      {"two of three: dropped (thread missing)", true, false, true, 2400, 0, 0, kTime2TimesFrequency, 10000000,
       false},
      {"given frequencies win", true, true, true, 2400, 5000, 7000, 5000, 7000, true},
      {"given frequencies win without cycles", false, false, false, 0, 5000, 7000, 5000, 7000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RarivaRegistryReset();
    if (c.mhz != 0) set_mhz(c.mhz);
    show_fakes(c.process, c.thread, c.idle);
    TIME2_clock_init(c.cpu_given, c.counter_given);
    EXPECT_EQ(TIME2_cpu_frequency(), c.cpu_expected);
    EXPECT_EQ(TIME2_counter_frequency(), c.counter_expected);
    if (c.cycles_kept) {
      EXPECT_EQ(TIME2_process_ticks(), kFakeProcessCycles);
      EXPECT_EQ(TIME2_thread_ticks(), kFakeThreadCycles);
      uint64_t idle[kFakeProcessors] = {};
      uint32_t count = kFakeProcessors;
      TIME2_idle_cycles(&count, idle);
      EXPECT_EQ(count, kFakeProcessors);
    } else {
      // Kernel + user + 1 of the host's usage.
      const uint64_t before = host_times(GetProcessTimes, GetCurrentProcess());
      const uint64_t ticks = TIME2_process_ticks();
      const uint64_t after = host_times(GetProcessTimes, GetCurrentProcess());
      EXPECT_GE(ticks, before + 1);
      EXPECT_LE(ticks, after + 1);
      const uint64_t t0 = host_times(GetThreadTimes, GetCurrentThread());
      const uint64_t tt = TIME2_thread_ticks();
      const uint64_t t1 = host_times(GetThreadTimes, GetCurrentThread());
      EXPECT_GE(tt, t0 + 1);
      EXPECT_LE(tt, t1 + 1);
      uint64_t idle[4] = {};
      uint32_t count = 4;
      TIME2_idle_cycles(&count, idle);
      EXPECT_EQ(count, 0u);
    }
  }
}

// Without "~MHz" the frequency is the largest growth of an idle count over a second;
// counts that do not move give 1, never 0.
TEST_F(ClockSetUp, SampledFrequency) {
  struct Case {
    bool moves;
    uint64_t expected;
  };
  for (const Case& c : {Case{true, kFakeProcessors * 1000}, Case{false, 1}}) {
    RarivaRegistryReset();
    g_idle_moves = c.moves;
    show_fakes(true, true, true);
    TIME2_clock_init(0, 0);
    EXPECT_EQ(TIME2_cpu_frequency(), c.expected);
  }
  g_idle_moves = false;
}

TEST_F(ClockSetUp, IdleCyclesKeepToTheCapacity) {
  show_fakes(true, true, true);
  TIME2_clock_init(1, 0);
  uint64_t values[kFakeProcessors] = {};
  for (uint64_t& v : values) v = 0xABCD;
  uint32_t count = 3;
  TIME2_idle_cycles(&count, values);
  EXPECT_EQ(count, 3u);
  for (uint32_t i = 3; i < kFakeProcessors; ++i) EXPECT_EQ(values[i], 0xABCDu) << i;
}

TEST(Clocks, WallTicksNeverDecrease) {
  std::atomic<int> backwards{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64_t last = TIME2_wall_ticks();
      for (int i = 0; i < 1000000; ++i) {
        const uint64_t now = TIME2_wall_ticks();
        if (now < last) ++backwards;
        last = now;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(time2_qpf(), 10000000u);
}

// A thread that spins gains thread time, never more than the wall time it spun for;
// one that sleeps meanwhile gains almost none, and the process clock covers both.
TEST(Clocks, ThreadTimeFollowsTheThreadsOwnWork) {
  constexpr uint64_t kMs = 10000;  // 100-ns units, and counter ticks
  uint64_t spin_gain = 0, sleep_gain = 0, spin_wall = 0;
  const uint64_t process_before = TIME2_process_ticks();
  std::thread sleeper([&] {
    const uint64_t t0 = TIME2_thread_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sleep_gain = TIME2_thread_ticks() - t0;
  });
  std::thread spinner([&] {
    const uint64_t t0 = TIME2_thread_ticks();
    const uint64_t w0 = TIME2_wall_ticks();
    // Until 50 ms of its own time, however loaded the machine (at most 5 s).
    while (TIME2_thread_ticks() - t0 < 50 * kMs && TIME2_wall_ticks() - w0 < 5000 * kMs) {
    }
    spin_wall = TIME2_wall_ticks() - w0;
    spin_gain = TIME2_thread_ticks() - t0;
  });
  sleeper.join();
  spinner.join();
  EXPECT_GE(spin_gain, 50 * kMs);
  EXPECT_LT(spin_gain, 70 * kMs);
  EXPECT_LE(spin_gain, spin_wall + 1 * kMs);
  EXPECT_LT(sleep_gain, 5 * kMs);
  EXPECT_GE(TIME2_process_ticks() - process_before, spin_gain + sleep_gain);
}

TEST(Clocks, TaskIdIsTheGosId) {
  GosInstance os;
  TIOS_Inst* tios = TIOS_create(nullptr, os.gos, "clock");
  ASSERT_NE(tios, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(GOS_task_self(os.gos, &id), GOS_TASK_OK);
  EXPECT_EQ(time2_task_id(tios), id);
  TIOS_destroy(tios);
}

}  // namespace
