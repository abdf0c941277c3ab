#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"

namespace {

struct Counter {
  std::atomic<int> calls{0};
};

void Count(void* context, const GER_Inst*, GER_Formatter, const char*, GER_Pair, const GER_Diag*) {
  static_cast<Counter*>(context)->calls.fetch_add(1, std::memory_order_relaxed);
}

// Raises on many threads while the hook is swapped: every report reaches one of the
// installed hooks whole, never one hook's function with another's context.
TEST(GerHookConcurrency, RaisesWhileTheHookIsExchanged) {
  Counter a, b;
  const GER_ReportHook hook_a = {&a, Count};
  const GER_ReportHook hook_b = {&b, Count};
  GER_ReportHook old{};
  GER_report_hook_exchange(&old, &hook_a);
  constexpr int kThreads = 4;
  constexpr int kRaises = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      GER_InstWithDiag h;
      GER_with_diag_init(&h);
      for (int i = 0; i < kRaises; ++i) GER_raise(&h.gid_Base, "GIO_Error", 12, nullptr);
    });
  }
  for (int i = 0; i < 500; ++i) GER_report_hook_exchange(nullptr, i % 2 == 0 ? &hook_b : &hook_a);
  for (std::thread& t : threads) t.join();
  GER_report_hook_exchange(nullptr, &old);
  // One raise report per raise, and one replacement for every raise after the first.
  EXPECT_EQ(a.calls.load() + b.calls.load(), kThreads * (2 * kRaises - 1));
}

TEST(GioStdStreamsConcurrency, InitRunsOnceFromAnyThread) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { GIO_std_streams_init(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(GIO_std_err->gs_Ops->gso_Flush(GIO_std_err->gs_Impl), 0);
}

}  // namespace
