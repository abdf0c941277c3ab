// Records and operation tables of the metric kinds; included only inside time2/.
#pragma once

#include <cstdint>

#include "ostra/ti/time2/time2-metric.h"
#include "ostra/ti/time2/time2.h"

struct GIO_Stream;

// Metric event types of the define record (the log's numbering, not the kinds').
inline constexpr uint8_t kTime2EventTypeOf[kTime2KindCount] = {0, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 12, 11, 13, 1, 1};
// Clock kinds of the timer events.
enum : uint8_t { kTime2ClockWall = 0, kTime2ClockProcess = 1, kTime2ClockThread = 2, kTime2ClockStack = 3 };

struct TIME2_MetricOps {
  TIME2_MetricKind tmo_Kind;
  // common
  void (*tmo_Destroy)(TIME2_Metric* m) = nullptr;
  void (*tmo_Merge)(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) = nullptr;
  void (*tmo_Report)(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth) = nullptr;
  int64_t (*tmo_FormatValue)(TIME2_Metric* m, char* buf, uint64_t size) = nullptr;  // 0: none
  int64_t (*tmo_FormatUnit)(TIME2_Metric* m, char* buf, uint64_t size) = nullptr;   // 0: none
  // timers (null for other kinds)
  void (*tmo_Start)(TIME2_Metric* m, TIME2_ThreadContext* c) = nullptr;
  uint64_t (*tmo_Lap)(TIME2_Metric* m, TIME2_ThreadContext* c) = nullptr;
  void (*tmo_Stop)(TIME2_Metric* m, TIME2_ThreadContext* c) = nullptr;
  void (*tmo_Transfer)(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) = nullptr;
  bool (*tmo_Running)(TIME2_Metric* m) = nullptr;
  uint64_t (*tmo_Elapsed)(TIME2_Metric* m) = nullptr;
  uint64_t (*tmo_Frequency)(TIME2_Metric* m) = nullptr;
  // memory metrics
  void (*tmo_Update)(TIME2_Metric* m, TIME2_ThreadContext* c) = nullptr;
  // statistics children
  void (*tmo_Sample)(TIME2_Metric* m, TIME2_ThreadContext* c, uint64_t ticks) = nullptr;
};

struct TIME2_Metric {
  const TIME2_MetricOps* tm_Ops;
  TIME2_ThreadContext* tm_Context;  // allocated it; its memory goes back there
  TIOS_Mutex* tm_Lock;              // null without the lock flag
  char tm_Name[kTime2NameChars + 1];
  TIME2_Metric* tm_Parent;
  TIME2_Metric** tm_Children;
  uint32_t tm_ChildCount;
  uint32_t tm_ChildCapacity;
  uint32_t tm_Id;                   // kTime2NoId without an event log
  uint8_t tm_Reported;
  uint8_t tm_Inside;                // lives inside its parent's record: never freed alone
};

struct TIME2_ValueMetric {
  TIME2_Metric tv_Base;
  uint64_t tv_Value;                // integer, counter, boolean; a double's bits
};

struct TIME2_TextMetric {
  TIME2_Metric tx_Base;
  char tx_Text[kTime2TextBytes];
};

struct TIME2_Timer {
  TIME2_Metric tt_Base;
  uint64_t tt_ShareTotal;           // a group's sum, for percentages; 0: none
  uint8_t tt_Clock;                 // kTime2Clock*
  uint8_t tt_Running;               // started and not stopped (stack: on the stack)
  uint8_t tt_Active;                // stack: on top of the stack, so its clock runs
  uint32_t tt_Nest;                 // stack: starts while running, each undone by one stop
  uint64_t tt_Accumulated;          // ticks of the runs that ended
  uint64_t tt_Start;                // reading at the current run's start
  uint32_t tt_Thread;               // thread whose CPU clock the current run reads
};

struct TIME2_StatsChild {
  TIME2_Metric ts_Base;
  uint64_t ts_Value;                // Minimum, Maximum, or the sample count of Average
  TIME2_Metric* ts_Owner;           // the statistics timer
};

struct TIME2_StatsTimer {
  TIME2_Timer st_Timer;
  TIME2_StatsChild st_Min;
  TIME2_StatsChild st_Max;
  TIME2_StatsChild st_Average;
};

struct TIME2_MemoryMetric {
  TIME2_Metric mm_Base;
  TIME2_MemoryMonitor* mm_Monitor;  // when watched
  void* mm_Allocator;               // GMM_Inst or GAM_Inst by kind; null: none
  uint64_t mm_Usage;
  uint64_t mm_Consumed;
  uint64_t mm_Peak;
};

struct TIME2_IdleCore {
  TIME2_Metric ic_Base;
  uint32_t ic_Index;
  TIME2_Metric* ic_Owner;           // the idle timers
  uint64_t ic_ShareTotal;
};

struct TIME2_IdleTimers {
  TIME2_Timer it_Timer;
  uint32_t it_Cores;
  TIME2_IdleCore it_Core[kTime2MaxCores];
  uint64_t it_Baseline[kTime2MaxCores];
  uint64_t it_Current[kTime2MaxCores];
};

// Shared helpers of the metric files.
// The event writer of the caller's context, for a metric that has an identifier.
TIME2_EventWriter* time2_writer(TIME2_Metric* m, TIME2_ThreadContext* c);
void time2_metric_lock(TIME2_Metric* m);
void time2_metric_unlock(TIME2_Metric* m);
void time2_fatal(uint32_t file_id, uint32_t line, const char* message);
// One report line: indentation, name, value and unit laid out in a 2100-byte buffer
// (value and unit may be empty).
void time2_print_line(GIO_Stream* s, uint32_t depth, const char* name, const char* value, const char* unit);
// The metric's own line.
void time2_report_line(TIME2_Metric* m, GIO_Stream* s, uint32_t depth);
// The default report: the line, then the children one level deeper.
void time2_report_plain(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth);
void time2_report_children(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth);
// Milliseconds for f > 1 (v × 1000 / f without overflow), else ticks.
uint64_t time2_ticks_shown(uint64_t v, uint64_t f);
int64_t time2_timer_unit(uint64_t frequency, char* buf, uint64_t size);
// Base set-up of a metric record in `memory` (already zeroed) of the kind.
void time2_metric_init(TIME2_Metric* m, TIME2_ThreadContext* c, const TIME2_MetricOps* ops, const char* name,
                       uint32_t capacity, uint8_t lock, const void* value, uint32_t value_size);
// Appends child without growing (the embedded children of statistics and idle timers).
void time2_metric_append(TIME2_Metric* parent, TIME2_Metric* child);

// The timer kinds' tables and set-up (time2-timer.cpp); null for other kinds.
const TIME2_MetricOps* time2_timer_ops(TIME2_MetricKind kind);
// Kind-specific set-up after the base: clock kind, embedded children, idle baselines.
void time2_timer_setup(TIME2_Metric* m, TIME2_ThreadContext* c);

#include "ostra/ti/time2/time2-mem-monitor.h"
