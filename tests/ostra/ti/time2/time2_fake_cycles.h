// Fake cycle-time functions served by the built-in "kernel32.dll", for the timing tests
// that reach the cycle-clock branches (the stand-in's kernel32 has none of its own).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/testing.h"
#include "platform/win_base.h"

namespace {

constexpr uint64_t kFakeProcessCycles = 123456789;
constexpr uint64_t kFakeThreadCycles = 987654;
constexpr uint32_t kFakeProcessors = 8;
std::atomic<bool> g_idle_moves{false};
std::atomic<uint64_t> g_idle_step{1000};  // growth a call of processor 0 while moving
std::atomic<uint64_t> g_idle_calls{0};

BOOL FakeProcessCycles(HANDLE, ULONGLONG* cycles) {
  *cycles = kFakeProcessCycles;
  return TRUE;
}
BOOL FakeThreadCycles(HANDLE, ULONGLONG* cycles) {
  *cycles = kFakeThreadCycles;
  return TRUE;
}
// Processor i's count grows by (i + 1) * g_idle_step a call while the counts move.
BOOL FakeIdleCycles(ULONG* bytes, ULONGLONG* cycles) {
  const uint64_t call = ++g_idle_calls;
  const uint32_t n = std::min<uint32_t>(kFakeProcessors, *bytes / 8);
  for (uint32_t i = 0; i < n; ++i) cycles[i] = g_idle_moves ? call * (i + 1) * g_idle_step : 5000 + i;
  *bytes = n * 8;
  return TRUE;
}

const PlatformExport kFakes[] = {
    {"QueryProcessCycleTime", reinterpret_cast<FARPROC>(&FakeProcessCycles)},
    {"QueryThreadCycleTime", reinterpret_cast<FARPROC>(&FakeThreadCycles)},
    {"QueryIdleProcessorCycleTime", reinterpret_cast<FARPROC>(&FakeIdleCycles)},
    {nullptr, nullptr},
};
const char* const kFakeNames[] = {"QueryProcessCycleTime", "QueryThreadCycleTime", "QueryIdleProcessorCycleTime"};

void show_fakes(bool process, bool thread, bool idle) {
  static const bool registered = PlatformRegisterBuiltinModule("kernel32.dll", kFakes);
  ASSERT_TRUE(registered);
  const bool shown[3] = {process, thread, idle};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PlatformHideExport("kernel32.dll", kFakeNames[i], shown[i] ? FALSE : TRUE));
}

}  // namespace
