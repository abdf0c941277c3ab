/*
 * Runs one background task that refreshes the watched memory metrics at a fixed pace.
 * TIME2_memmon_create starts the task, which sleeps until its due time, calls tmo_Update on each
 * watched metric with its own thread context, and moves the due time on. The task holds mon_Lock
 * except while it waits, so watch, unwatch and stop requests get in during those waits. Destroying
 * the monitor sets mon_Stop, waits for the task to clear its id, joins it and only then frees the
 * record.
 */
#include "ostra/ti/time2/time2-mem-monitor.h"

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/time2/time2-priv.h"

namespace {

#define MON_HERE TIOS_HERE(kTime2MemMonitorFileId)

constexpr uint32_t kTaskNameBytes = 64;
constexpr int64_t kMarginPerMille = 5;

void mon_fatal(uint32_t line, const char* message) {
  TIOS_fatal(TIOS_Location{"time2-mem-monitor", line, kTime2MemMonitorFileId}, "TIME2 ERROR: %s", message);
}

void lock(TIME2_MemoryMonitor* m) { TIOS_mutex_lock(m->mon_Lock, MON_HERE); }
void unlock(TIME2_MemoryMonitor* m) { TIOS_mutex_unlock(m->mon_Lock, MON_HERE); }

int64_t wall() { return static_cast<int64_t>(time2_clocks()->tct_Wall()); }

uint32_t monitor_task(void* argument) {
  auto* m = static_cast<TIME2_MemoryMonitor*>(argument);
  TIME2_Inst* inst = m->mon_Owner;
  // The thread is attached before it asks for a context.
  if (!TIOS_thread_attach(inst->ti2_Tios, MON_HERE)) mon_fatal(53, "Couldn't register memory monitor thread with TIOS.");
  TIME2_ThreadContext* c = TIME2_thread_context_get(inst);
  time2_tc_mark_accounted(c);
  const int64_t period = static_cast<int64_t>(time2_qpf());
  // Margin of 5 per mille: with a period of 10,000,000 ticks it is 50,000 ticks. The millisecond
  // wait is rounded down and may end slightly early, and the margin stops that from causing a
  // string of tiny waits.
  const int64_t margin = period * kMarginPerMille / 1000;
  int64_t due = wall() + period;
  // Blocks until TIME2_memmon_create has stored the task id and let go of the lock.
  lock(m);
  while (m->mon_Stop == 0) {
    int64_t remaining = due - wall();
    if (remaining < 0) ++m->memp_NegativeSleepIntervalCnt;
    while (remaining > 0) {
      // Leaves only the waiting loop, so one more pass over the metrics follows before the outer
      // loop sees the stop.
      if (m->mon_Stop != 0) break;
      // With 9,999,999 of 10,000,000 ticks left this gives 999 ms. The cap below keeps the
      // conversion to 32 bits from wrapping.
      const int64_t ms = remaining * 1000 / period;
      TIOS_cv_wait(m->mon_Terminate, m->mon_Lock, static_cast<uint32_t>(ms > UINT32_MAX - 1 ? UINT32_MAX - 1 : ms), MON_HERE);
      remaining = due - margin - wall();
    }
    for (uint32_t i = 0; i < m->mon_Count; ++i) {
      TIME2_Metric* metric = m->mon_Watch[i];
      metric->tm_Ops->tmo_Update(metric, c);
    }
    // Counted from the last due time and not from now, so delays do not add up. If a pass due at
    // second 1 ends at 3.5, those due at 2 and 3 run at once and are counted as late, and the next
    // one waits for second 4.
    due += period;
  }
  if (m->memp_NegativeSleepIntervalCnt != 0) {
    GIO_std_streams_init();
    GIO_printf(GIO_std_err,
               "TIME2_MemoryMonitor: memory updating was taking longer than the polling interval - "
               "memp_NegativeSleepIntervalCnt = %d\n",
               static_cast<int>(m->memp_NegativeSleepIntervalCnt));
  }
  TIME2_thread_context_release(c);
  TIOS_thread_detach(inst->ti2_Tios, MON_HERE);
  // Clearing the id, signalling and unlocking come last: the destroying thread waits for this 0.
  m->mon_TaskId = 0;
  TIOS_cv_signal(m->mon_Shutdown, MON_HERE);
  unlock(m);
  return 0;
}

// Also serves a half-built monitor, whose missing parts are still null from the zeroed allocation.
void release_parts(TIME2_MemoryMonitor* m) {
  if (m->mon_Terminate != nullptr) TIOS_cv_destroy(m->mon_Terminate, MON_HERE);
  if (m->mon_Shutdown != nullptr) TIOS_cv_destroy(m->mon_Shutdown, MON_HERE);
  if (m->mon_Lock != nullptr) TIOS_mutex_destroy(m->mon_Lock, MON_HERE);
}

}  // namespace

TIME2_MemoryMonitor* TIME2_memmon_create(TIMM_Inst* handle, TIME2_Inst* inst) {
  GMM_Inst* gmm = TIMM_get_gmm(handle);
  auto* m = static_cast<TIME2_MemoryMonitor*>(GMM_calloc(gmm, sizeof(TIME2_MemoryMonitor), 0));
  if (m == nullptr) {
    mon_fatal(177, "Could not allocate memory for memory monitor.");
    return nullptr;
  }
  m->mon_Owner = inst;
  const char* failure = nullptr;
  uint32_t line = 0;
  if ((m->mon_Lock = TIOS_mutex_create(inst->ti2_Tios, MON_HERE)) == nullptr) {
    failure = "Could not create memory monitor lock.";
    line = 183;
  } else if ((m->mon_Shutdown = TIOS_cv_create(inst->ti2_Tios, MON_HERE)) == nullptr) {
    failure = "Could not create memory monitor is shutdown CV.";
    line = 188;
  } else if ((m->mon_Terminate = TIOS_cv_create(inst->ti2_Tios, MON_HERE)) == nullptr) {
    failure = "Could not create memory monitor terminate CV.";
    line = 193;
  } else {
    char name[kTaskNameBytes];
    GUT_snprintf(name, sizeof(name), "TIME2 memmon %p", static_cast<void*>(m));
    GOS_TaskAttr attr;
    GOS_task_attr_init(&attr);
    attr.gta_Joinable = 1;  // destroy joins it, so the lock outlives its last unlock
    // The id is stored under the lock: the task clears it under the lock when it ends.
    lock(m);
    if (GOS_task_spawn_ext(TIOS_get_gos(inst->ti2_Tios), &m->mon_TaskId, monitor_task, &attr, m, name) != GOS_TASK_OK) {
      failure = "Couldn't spawn memory monitor thread.";
      line = 225;
    }
    unlock(m);
  }
  if (failure != nullptr) {
    release_parts(m);
    GMM_free(gmm, m);
    mon_fatal(line, failure);
    return nullptr;
  }
  return m;
}

void TIME2_memmon_destroy(TIMM_Inst* handle, TIME2_MemoryMonitor* m) {
  if (m == nullptr) return;
  lock(m);
  m->mon_Stop = 1;
  // Copied now because the task sets the field to 0 as it ends, and the join needs the id.
  const uint32_t task = m->mon_TaskId;
  while (m->mon_TaskId != 0) TIOS_cv_wait(m->mon_Shutdown, m->mon_Lock, kTiosWaitForever, MON_HERE);
  unlock(m);
  GOS_task_join(TIOS_get_gos(m->mon_Owner->ti2_Tios), task);
  release_parts(m);
  GMM_free(TIMM_get_gmm(handle), m);
}

void TIME2_memmon_watch(TIME2_MemoryMonitor* m, TIME2_Metric* metric) {
  if (m == nullptr || metric == nullptr) return;
  lock(m);
  if (m->mon_Count >= kTime2MaxWatched) {
    unlock(m);
    mon_fatal(307, "Tried to monitor too many memory metrics.");
    return;
  }
  m->mon_Watch[m->mon_Count++] = metric;
  unlock(m);
}

void TIME2_memmon_unwatch(TIME2_MemoryMonitor* m, TIME2_Metric* metric) {
  if (m == nullptr) return;
  lock(m);
  for (uint32_t i = 0; i < m->mon_Count; ++i) {
    if (m->mon_Watch[i] != metric) continue;
    // With three entries, removing entry 0 moves entry 2 there and leaves a count of 2. The order
    // of the list is not kept.
    m->mon_Watch[i] = m->mon_Watch[--m->mon_Count];
    m->mon_Watch[m->mon_Count] = nullptr;
    break;
  }
  // Once this call returns, no pass is using the entry that was removed, as passes run under the
  // same lock.
  unlock(m);
}

void time2_memmon_locked(TIME2_MemoryMonitor* m, void (*f)(void*), void* arg) {
  lock(m);
  // The polling task is held up for as long as f runs, so f should be brief.
  f(arg);
  unlock(m);
}
