// TIME2: the engine's timing and metrics layer. A TIME2_Inst owns the shared state (a
// named allocator, a TIOS instance, the thread contexts, the identifier pool, and
// optionally the event log and the memory monitor). Each thread works through its own
// TIME2_ThreadContext, found again through a thread-local slot; metrics are allocated
// from their context. Nothing in the library starts the timing layer.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ostra/ti/time2/time2-clock.h"
#include "ostra/ti/time2/time2-eventlog.h"
#include "ostra/ti/tios/tios.h"
#include "ostra/ti/timm/timm.h"

struct GIO_Stream;
struct TIME2_Metric;
struct TIME2_MemoryMonitor;
struct TIME2_ThreadContext;

inline constexpr uint32_t kTime2InstFileId = 11721;
inline constexpr uint32_t kTime2MetricFileId = 11722;
inline constexpr uint32_t kTime2MemMonitorFileId = 11723;
inline constexpr uint32_t kTime2TimerStackDepth = 64;
inline constexpr uint32_t kTime2IdBlock = 256;
inline constexpr uint32_t kTime2NoId = 0xFFFFFFFF;

// The clock readings the metric layer uses. Tests replace the table to give timers
// exact values; the default reads the clocks of time2-clock.h.
struct TIME2_ClockTable {
  uint64_t (*tct_Wall)();
  uint64_t (*tct_Process)();
  uint64_t (*tct_Thread)();
  uint64_t (*tct_CounterFrequency)();  // of the wall clock
  uint64_t (*tct_CpuFrequency)();      // of the process and thread clocks
};
// Installs table (null: the default) and returns the previous one.
const TIME2_ClockTable* TIME2_clock_table_swap(const TIME2_ClockTable* table);
const TIME2_ClockTable* time2_clocks();

struct TIME2_Inst {
  GAM_Inst* ti2_Base;
  TIOS_Inst* ti2_Tios;
  TIMM_Inst* ti2_Allocator;          // "ARR-TIME2 Inst %d"
  TIOS_TlsKey* ti2_ContextSlot;      // destructor: the thread's reference goes at its exit
  TIME2_ThreadContext* ti2_Contexts;
  TIOS_Mutex* ti2_ReportLock;        // held while a tree is reported
  TIME2_EventLog* ti2_EventLog;
  TIME2_MemoryMonitor* ti2_Monitor;
  TIOS_Mutex* ti2_ListLock;          // the context list and the identifier pool
  uint32_t ti2_NextIdBlock;
  uint8_t ti2_Print;                 // reports reach their stream only when set
  uint8_t ti2_ReportOnDestroy;       // an unreported metric reports itself at destroy
  uint8_t ti2_Mark;
};

struct TIME2_ThreadContext {
  TIME2_Inst* ttc_Instance;
  TIME2_ThreadContext* ttc_Next;
  TIME2_ThreadContext* ttc_Prev;
  TIMM_Inst* ttc_Allocator;          // "ARR-TIME2 TC %p.%lu"
  TIOS_Mutex* ttc_Lock;              // the use count and the allocator
  uint32_t ttc_Uses;                 // references and live allocations; 1: only the base timer
  uint32_t ttc_ThreadId;
  TIME2_Metric* ttc_Stack[kTime2TimerStackDepth];
  uint32_t ttc_Depth;                // stack entries in use; the top one runs
  TIME2_Metric* ttc_BaseTimer;       // "Base Stack Timer", entry 0
  uint8_t ttc_Accounted;
  TIME2_EventWriter* ttc_Writer;     // null without an event log
  uint32_t ttc_NextId;
  uint32_t ttc_IdLimit;
  uint8_t ttc_Linked;                // in the instance's list and its thread's slot
};

// An instance on base (its allocators) and gos. With a stream, an event log writes to
// it; with monitor, a memory monitor polls the watched memory metrics. Null on failure
// with nothing left behind.
TIME2_Inst* TIME2_instance_create(GAM_Inst* base, GOS_Inst* gos, GIO_Stream* stream, uint8_t print,
                                  uint8_t report_on_destroy, uint8_t monitor);
// Destroys the monitor, every context still listed, the log and the instance. Destroy
// every metric set first.
void TIME2_instance_destroy(TIME2_Inst* instance);
void TIME2_instance_mark(TIME2_Inst* instance);

// Registers the calling thread with the instance's TIOS (fatal on refusal) and undoes it.
void TIME2_thread_register(TIME2_Inst* instance);
void TIME2_thread_unregister(TIME2_Inst* instance);

// The calling thread's context with one more reference; a new one on first use. Null
// when the thread-local slot cannot hold a new context (all TIOS thread blocks in use):
// callers then record no timing.
TIME2_ThreadContext* TIME2_thread_context_get(TIME2_Inst* instance);
// Drops one reference; the context goes once only its base timer is left. Null: nothing.
void TIME2_thread_context_release(TIME2_ThreadContext* context);
// A context for another thread, neither listed nor in any slot.
TIME2_ThreadContext* TIME2_thread_context_create_for(TIME2_Inst* instance, uint32_t thread_id);
// Up to 1000 characters to the context's event log, when it has one.
void TIME2_thread_context_log(TIME2_ThreadContext* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Metric memory: each live block holds one reference to the context.
void* time2_tc_alloc(TIME2_ThreadContext* context, uint64_t bytes);
void time2_tc_free(TIME2_ThreadContext* context, void* block);
void* time2_tc_realloc(TIME2_ThreadContext* context, void* block, uint64_t bytes);
TIME2_Inst* time2_tc_instance(TIME2_ThreadContext* context);
void time2_tc_mark_accounted(TIME2_ThreadContext* context);
// The next metric identifier of the context, from blocks of 256.
uint32_t time2_metric_id_next(TIME2_ThreadContext* context);
// True when the calling thread is the context's thread.
bool time2_tc_is_current(TIME2_ThreadContext* context);

// The process-wide instance "ARR-TIME2 Global", started with its own MA, GOS and GAM,
// a binary event-log file when path is given, and the memory monitor. True when it runs
// (also when it already ran). Start and stop are serialised.
bool TIME2_global_start(const char* path, uint8_t print, uint8_t report_on_destroy);
// Destroy every metric set before: sets made after the stop are null.
void TIME2_global_stop();
// The process-wide instance; null while the timing layer is not started.
TIME2_Inst* TIME2_global_instance();
bool TIME2_global_thread_register();
void TIME2_global_thread_unregister();
