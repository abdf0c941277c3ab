// TIME2 memory monitor: the polling task that samples every watched memory metric once
// a second (counter ticks of the wall clock) and counts the cycles that began late.
#pragma once

#include <cstdint>

struct TIME2_Inst;
struct TIME2_Metric;
struct TIMM_Inst;
struct TIOS_Mutex;
struct TIOS_Cv;

inline constexpr uint32_t kTime2MaxWatched = 1000;

struct TIME2_MemoryMonitor {
  TIME2_Inst* mon_Owner;
  TIOS_Mutex* mon_Lock;           // guards every field below
  uint32_t mon_TaskId;            // 0 once the task has ended
  TIOS_Cv* mon_Shutdown;          // signalled by the task as it ends
  uint8_t mon_Stop;
  TIOS_Cv* mon_Terminate;         // nothing signals it: the task's waits end by time-out
  TIME2_Metric* mon_Watch[kTime2MaxWatched];
  uint32_t mon_Count;
  uint32_t memp_NegativeSleepIntervalCnt;  // cycles that began after their due time
};

// A monitor of instance with its task "TIME2 memmon <address>" running; every failure
// is fatal, and the result is then null.
TIME2_MemoryMonitor* TIME2_memmon_create(TIMM_Inst* handle, TIME2_Inst* instance);
// Stops the task (after its current wait and one last pass) and releases the monitor.
void TIME2_memmon_destroy(TIMM_Inst* handle, TIME2_MemoryMonitor* monitor);
// Appends the metric (fatal beyond 1000; a metric may be watched twice).
void TIME2_memmon_watch(TIME2_MemoryMonitor* monitor, TIME2_Metric* metric);
// Removes its first entry; the last entry takes its place. Not watched: nothing.
void TIME2_memmon_unwatch(TIME2_MemoryMonitor* monitor, TIME2_Metric* metric);
// Runs f(arg) under the monitor's lock, where every update of a watched metric runs.
void time2_memmon_locked(TIME2_MemoryMonitor* monitor, void (*f)(void*), void* arg);
