// A trace over a scripted clock (one counter tick = 10 us) and a GAM whose usage the test
// sets, run in a fresh temporary folder so that reports land there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/ti/pte/pte-priv.h"
#include "ostra/ti/pte/pte.h"

namespace pte_test {

inline std::atomic<int64_t> g_clock{0};
inline std::atomic<uint32_t> g_usage{0};
inline uint32_t g_peak = 0;

inline int64_t clock_now() { return g_clock.load(); }
inline void advance(int64_t units) { g_clock.fetch_add(units); }

struct FakeGam {
  GAM_Inst gam{};
  FakeGam() {
    gam.gam_GetBlocksize = [](GAM_Inst*) -> uint64_t { return 4096; };
    gam.gam_PeakMemUsuage = [](GAM_Inst*) -> uint32_t { return g_peak; };
    gam.gam_CurrentAllocCount = [](GAM_Inst*, uint32_t* allocated, uint32_t* free_blocks) {
      *allocated = g_usage.load();
      *free_blocks = 0;
      return true;
    };
  }
};

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = 1000;
    g_usage = 100;
    g_peak = 100;
    pte_reset();
    pte_set_counter(clock_now, 100000);  // 100 000 ticks a second: one tick is 10 us
    char pattern[] = "/tmp/pte_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    pte_reset();
    pte_set_counter(nullptr, 0);
    ASSERT_EQ(chdir(old_), 0);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  static void event(uint32_t kind, int32_t thread, int64_t gap, int64_t duration) {
    advance(gap);
    PTE_event_begin(kind, thread);
    advance(duration);
    PTE_event_end(kind, 0, 0, thread);
  }
  FakeGam gam_;
  std::string dir_;
  char old_[4096] = {};
};

}  // namespace pte_test
