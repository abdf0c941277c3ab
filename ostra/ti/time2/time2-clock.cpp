/*
 * Reads wall time from the performance counter, and CPU time of the process and thread from cycle
 * counters or, without those, from the system's kernel and user times. TIME2_clock_init makes that
 * choice and stores the function pointers and both frequencies in process-wide atomics, which the
 * tick functions load on each call. It must run before the first tick that will be compared with a
 * later one, since it can switch the CPU clocks from 100-ns units to cycles. Failed system calls
 * on these paths go to clock_fatal.
 */
#include "ostra/ti/time2/time2-clock.h"

#include <atomic>
#include <cstdarg>

#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/tios/tios.h"
#include "platform/registry/win_reg.h"
#include "platform/win_base.h"

namespace {

using ProcessCycleFn = BOOL (*)(HANDLE process, ULONGLONG* cycles);
using ThreadCycleFn = BOOL (*)(HANDLE thread, ULONGLONG* cycles);
using IdleCycleFn = BOOL (*)(ULONG* buffer_bytes, ULONGLONG* cycles);

constexpr uint32_t kIdleProbeBytes = kTime2MaxProcessors * sizeof(uint64_t);
constexpr uint32_t kSampleMs = 1000;
constexpr uint64_t kHz = 1000000;
constexpr uint32_t kMessageBytes = 512;

// Process-wide; written by the set-up, read by every thread that measures.
std::atomic<ProcessCycleFn> g_process_cycles{nullptr};
std::atomic<ThreadCycleFn> g_thread_cycles{nullptr};
std::atomic<IdleCycleFn> g_idle_cycles{nullptr};
std::atomic<uint64_t> g_cpu_frequency{1};
std::atomic<uint64_t> g_counter_frequency{1};

// Callers pass their own __LINE__, so the report names the failing call and not this wrapper.
void clock_fatal(uint32_t line, const char* message) {
  TIOS_fatal(TIOS_Location{__FILE__, line, kTime2ClockFileId}, "TIME2 ERROR: %s", message);
}

uint64_t filetime_units(const FILETIME& f) {
  return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Kernel + user + 1, so that a CPU clock never reads 0.
uint64_t times_ticks(BOOL ok, const FILETIME& kernel, const FILETIME& user, uint32_t line,
                     const char* failure) {
  if (!ok) {
    clock_fatal(line, failure);
    // Keeps to the rule that this clock never reads 0, even after a failure.
    return 1;
  }
  return filetime_units(kernel) + filetime_units(user) + 1;
}

// Idle cycles of up to kTime2MaxProcessors processors into values; the count stored.
uint32_t read_idle(IdleCycleFn fn, uint64_t* values) {
  // Carries the buffer size in and the filled size out: 64 bytes on return mean 8 processors.
  // UINT32_MAX marks failure, which keeps it apart from a count of 0.
  ULONG bytes = kIdleProbeBytes;
  if (!fn(&bytes, reinterpret_cast<ULONGLONG*>(values))) return UINT32_MAX;
  const uint32_t n = bytes / sizeof(uint64_t);
  return n < kTime2MaxProcessors ? n : kTime2MaxProcessors;
}

bool registry_mhz(uint64_t* mhz) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ,
                    &key) != 0)
    return false;
  DWORD value = 0, type = 0, size = sizeof(value);
  const LSTATUS st = RegQueryValueExW(key, u"~MHz", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // Tested after the key is closed, so both outcomes release it. A value of another size than a
  // DWORD is refused.
  if (st != 0 || size != sizeof(value)) return false;
  *mhz = value;
  return true;
}

// The largest growth of any processor's idle count over one second.
uint64_t sampled_frequency(IdleCycleFn fn) {
  // A processor that idles through the whole second gains about one second's worth of cycles,
  // while a busy one gains less, so the largest growth is the best estimate. The caller is blocked
  // for that second.
  uint64_t before[kTime2MaxProcessors] = {}, after[kTime2MaxProcessors] = {};
  const uint32_t n0 = read_idle(fn, before);
  Sleep(kSampleMs);
  const uint32_t n1 = read_idle(fn, after);
  if (n0 == UINT32_MAX || n1 == UINT32_MAX) {
    clock_fatal(__LINE__, "Error calling QueryIdleProcessorCycleTime.");
    return 1;
  }
  uint64_t best = 0;
  // Compares the processors present in both samples and skips a count that went backwards, which
  // would wrap to a huge difference.
  for (uint32_t i = 0; i < n0 && i < n1; ++i)
    if (after[i] >= before[i] && after[i] - before[i] > best) best = after[i] - before[i];
  return best;
}

}  // namespace

void TIME2_clock_init(uint64_t cpu_frequency, uint64_t counter_frequency) {
  ProcessCycleFn process_fn = nullptr;
  ThreadCycleFn thread_fn = nullptr;
  IdleCycleFn idle_fn = nullptr;
  if (HMODULE k32 = LoadLibraryA("kernel32.dll")) {
    process_fn = ProcAs<ProcessCycleFn>(GetProcAddress(k32, "QueryProcessCycleTime"));
    thread_fn = ProcAs<ThreadCycleFn>(GetProcAddress(k32, "QueryThreadCycleTime"));
    idle_fn = ProcAs<IdleCycleFn>(GetProcAddress(k32, "QueryIdleProcessorCycleTime"));
    ULONGLONG probe = 0;
    // Finding the address is not enough: each function must also succeed once, or it is treated as
    // absent.
    if (process_fn != nullptr && !process_fn(GetCurrentProcess(), &probe)) process_fn = nullptr;
    if (thread_fn != nullptr && !thread_fn(GetCurrentThread(), &probe)) thread_fn = nullptr;
    uint64_t idle[kTime2MaxProcessors];
    if (idle_fn != nullptr && read_idle(idle_fn, idle) == UINT32_MAX) idle_fn = nullptr;
    // Gives back just the reference taken above. kernel32 stays loaded for the life of a Windows
    // process, so the stored pointers remain valid.
    FreeLibrary(k32);
  }
  // The three go together: a CPU clock in cycles needs a cycle frequency.
  if (process_fn == nullptr || thread_fn == nullptr || idle_fn == nullptr) {
    process_fn = nullptr;
    thread_fn = nullptr;
    idle_fn = nullptr;
  }
  g_process_cycles.store(process_fn, std::memory_order_relaxed);
  g_thread_cycles.store(thread_fn, std::memory_order_relaxed);
  g_idle_cycles.store(idle_fn, std::memory_order_relaxed);

  uint64_t cpu = cpu_frequency;
  if (cpu == 0) {
    uint64_t mhz = 0;
    // Without cycle functions the CPU clocks count 100-ns units, so their frequency is fixed at
    // 10,000,000 and nothing has to be measured.
    if (idle_fn == nullptr) {
      cpu = kTime2TimesFrequency;
    } else if (registry_mhz(&mhz)) {
      // The registry holds megahertz: 3,600 becomes 3,600,000,000 cycles per second.
      cpu = mhz * kHz;
    } else {
      cpu = sampled_frequency(idle_fn);
    }
  }
  // Later conversions divide by the frequency.
  if (cpu == 0) cpu = 1;
  g_cpu_frequency.store(cpu, std::memory_order_relaxed);
  g_counter_frequency.store(counter_frequency != 0 ? counter_frequency : time2_qpf(), std::memory_order_relaxed);
}

uint64_t TIME2_wall_ticks() {
  LARGE_INTEGER now{};
  if (!QueryPerformanceCounter(&now)) {
    clock_fatal(__LINE__, "QueryPerformanceCounter failed.");
    return 0;
  }
  return static_cast<uint64_t>(now.QuadPart);
}

uint64_t TIME2_process_ticks() {
  if (ProcessCycleFn fn = g_process_cycles.load(std::memory_order_relaxed)) {
    ULONGLONG cycles = 0;
    if (!fn(GetCurrentProcess(), &cycles)) clock_fatal(__LINE__, "QueryProcessCycleTime failed.");
    return cycles;
  }
  // The creation and exit times are filled because the call requires them; they play no part in
  // the clock.
  FILETIME creation{}, exit{}, kernel{}, user{};
  const BOOL ok = GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user);
  return times_ticks(ok, kernel, user, __LINE__, "GetProcessTimes failed.");
}

uint64_t TIME2_thread_ticks() {
  if (ThreadCycleFn fn = g_thread_cycles.load(std::memory_order_relaxed)) {
    ULONGLONG cycles = 0;
    if (!fn(GetCurrentThread(), &cycles)) clock_fatal(__LINE__, "QueryThreadCycleTime failed.");
    return cycles;
  }
  FILETIME creation{}, exit{}, kernel{}, user{};
  const BOOL ok = GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user);
  return times_ticks(ok, kernel, user, __LINE__, "GetThreadTimes failed.");
}

void TIME2_idle_cycles(uint32_t* count, uint64_t* values) {
  if (count == nullptr) return;
  IdleCycleFn fn = g_idle_cycles.load(std::memory_order_relaxed);
  if (fn == nullptr || values == nullptr) {
    *count = 0;
    return;
  }
  // Read into a buffer of our own, so the caller's capacity is never passed.
  uint64_t all[kTime2MaxProcessors] = {};
  const uint32_t n = read_idle(fn, all);
  if (n == UINT32_MAX) {
    clock_fatal(__LINE__, "Error calling QueryIdleProcessorCycleTime.");
    *count = 0;
    return;
  }
  // With 8 processors and a capacity of 4, the first four values are copied and *count stays 4;
  // with a capacity of 16 it becomes 8.
  const uint32_t stored = n < *count ? n : *count;
  for (uint32_t i = 0; i < stored; ++i) values[i] = all[i];
  *count = stored;
}

uint64_t TIME2_cpu_frequency() { return g_cpu_frequency.load(std::memory_order_relaxed); }
uint64_t TIME2_counter_frequency() { return g_counter_frequency.load(std::memory_order_relaxed); }

uint64_t time2_qpf() {
  LARGE_INTEGER f{};
  // Returns 1 and not 0 on failure, because the result ends up as a divisor.
  if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return 1;
  return static_cast<uint64_t>(f.QuadPart);
}

uint32_t time2_task_id(TIOS_Inst* tios) {
  uint32_t id = 0;
  // The null test comes first, so TIOS_get_gos is not called without an instance; both cases end
  // in the same fatal message.
  if (tios == nullptr || GOS_task_self(TIOS_get_gos(tios), &id) != GOS_TASK_OK)
    clock_fatal(__LINE__, "Couldn't get task ID from GOS.");
  return id;
}

void time2_message(uint32_t level, const char* format, ...) {
  // Levels of 2 and above leave before any formatting is done, so they cost next to nothing.
  if (level >= 2 || format == nullptr) return;
  char text[kMessageBytes];
  va_list args;
  va_start(args, format);
  GUT_vsnprintf(text, sizeof(text), format, args);
  va_end(args);
}
