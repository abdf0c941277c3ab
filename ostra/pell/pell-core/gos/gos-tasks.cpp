// Tasks: named threads kept in the instance's task table, their start routine, find,
// join and the cooperative terminate: a stop wakes the task's sleeps and the task
// returns from its own loop, so no frame of it is cut short with a lock held.
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "ostra/pell/pell-core/gos/gos-tasks-priv.h"

namespace {

constexpr const char* kTasksFile = "ostra/pell/pell-core/gos/gos-tasks";
constexpr const char* kTasksRevision = "$Revision: 17657 $";
constexpr uint32_t kNameInvalidLocation = 8200668;
constexpr uint32_t kLockLocation = 8200696;
constexpr uint32_t kMaxTasksLocation = 8200714;
constexpr uint32_t kDuplicateLocation = 8200734;
constexpr uint32_t kRecordLocation = 8200805;
constexpr uint32_t kAddEntryLocation = 8200880;
constexpr uint32_t kUnlockLocation = 8200902;
constexpr uint32_t kGioNoMemory = 12;
constexpr uint32_t kGioOther = 1002;
// How long a terminate waits for the task to reach its next stop point.
constexpr uint32_t kTerminateWaitMs = 5000;
constexpr size_t kThreadNameMax = 15;  // pthread names hold 15 characters

thread_local GosTaskRun* t_task_run = nullptr;

constexpr GOS_TaskAttr kDefaultAttr{kGosTaskAttrTag, 0, 0, nullptr};

uint64_t now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000L);
}

// Takes the task-table lock, retrying on time-outs: a leaving task must get its entry
// out, or destruction would wait for it for ever.
void lock_tasks_patiently(GOS_InstPriv* p) {
  while (gos_table_lock(&p->gp_Tasks, p->gp_TableTimeout) != GOS_SEM_OK) {
  }
}

// Waits until `id` has left the task table and no leaving task still touches the
// instance: true, or false after `ms` (kGosWaitForever: without limit). The table lock
// is never held while waiting.
bool wait_task_gone(GOS_Inst* gos, uint32_t id, uint32_t ms) {
  GOS_InstPriv* p = gos_priv(gos);
  const uint64_t deadline = ms == kGosWaitForever ? 0 : now_ms() + ms;
  for (;;) {
    // The end generation is read before the look-up, so that a task ending after it
    // makes the wait below return at once instead of waiting for an end to come.
    uint64_t seen = 0;
    gos_task_leaving(gos, &seen);
    lock_tasks_patiently(p);
    const bool present = gos_table_find_task(&p->gp_Tasks, id) != nullptr;
    gos_table_unlock(&p->gp_Tasks);
    // Read after the table: a task that left it before the look-up is counted as
    // leaving until its last touch of the instance.
    uint64_t now_generation = 0;
    const bool leaving = gos_task_leaving(gos, &now_generation);
    if (!present && !leaving) return true;
    uint32_t wait = kGosWaitForever;
    if (ms != kGosWaitForever) {
      const uint64_t now = now_ms();
      if (now >= deadline) return false;
      wait = static_cast<uint32_t>(deadline - now);
    }
    gos_task_end_wait(gos, seen, wait);
  }
}

// Runs when the task's entry returns: the entry leaves the table, and the thread's
// last touch of the instance is the end notice after the table lock is released.
struct TaskLeave {
  GosTaskRun* tl_Run;
  uint32_t tl_TlsIndex;
  ~TaskLeave() {
    GOS_Inst* gos = tl_Run->gtr_Inst;
    GOS_InstPriv* p = gos_priv(gos);
    GOS_tls_set(tl_TlsIndex, nullptr);
    t_task_run = nullptr;
    lock_tasks_patiently(p);
    GosTableEntry* e = gos_table_find_task(&p->gp_Tasks, tl_Run->gtr_Id);
    if (e != nullptr) gos_table_remove(&p->gp_Tasks, e);
    gos_task_leave_begin(gos);
    gos_table_unlock(&p->gp_Tasks);
    gos_task_end_notify(gos);
  }
};

void run_fini(GosTaskRun* run) {
  pthread_cond_destroy(&run->gtr_Cond);
  pthread_mutex_destroy(&run->gtr_Mutex);
}

void run_init(GosTaskRun* run, GOS_Inst* gos) {
  run->gtr_Inst = gos;
  run->gtr_Id = static_cast<uint32_t>(gettid());
  run->gtr_Stop.store(false, std::memory_order_relaxed);
  pthread_mutex_init(&run->gtr_Mutex, nullptr);
  gos_monotonic_cond_init(&run->gtr_Cond);
}

struct RunGuard {
  GosTaskRun* rg_Run;
  ~RunGuard() { run_fini(rg_Run); }
};

void raise_spawn(GOS_Inst* gos, uint32_t result, uint32_t location, const char* message) {
  gos_raise(gos, "GIO_Error", result == GOS_TASK_NO_MEMORY ? kGioNoMemory : kGioOther, location, message,
            "gos_task_spawn_common", kTasksFile, kTasksRevision);
}

uint32_t gos_task_spawn_common(GOS_Inst* gos, uint32_t* id, GOS_TaskEntry entry, void* argument, const char* name,
                               const GOS_TaskAttr* attr) {
  const GOS_TaskAttr attributes = attr != nullptr ? *attr : kDefaultAttr;
  if (gos == nullptr || id == nullptr || entry == nullptr) return GOS_TASK_BAD_NAME;  // a bad argument
  if (name != nullptr && !gos_name_is_valid(name)) {
    raise_spawn(gos, GOS_TASK_BAD_NAME, kNameInvalidLocation, "gos_table_entry_name_is_valid");
    return GOS_TASK_BAD_NAME;
  }
  GOS_InstPriv* p = gos_priv(gos);
  GosTable* t = &p->gp_Tasks;
  const uint32_t locked = gos_table_lock(t, p->gp_TableTimeout);
  if (locked != GOS_SEM_OK) {
    raise_spawn(gos, locked, kLockLocation, "gos_wait_for_semaphore");
    return locked;
  }
  uint32_t result = GOS_TASK_OK;
  uint32_t location = 0;
  const char* message = nullptr;
  GosTaskRecord* record = nullptr;
  uint32_t tid = 0;
  GosTaskRun* run = nullptr;
  if (t->gtb_Count >= kGosMaxTasks) {
    result = GOS_TASK_FAILURE;
    location = kMaxTasksLocation;
    message = "GOS_TSK_MAX_NUMBER_OF_TASKS reached";
  } else if (name != nullptr && gos_table_find_name(t, name) != nullptr) {
    result = GOS_TASK_BAD_NAME;
    location = kDuplicateLocation;
    message = "Duplicate task name";
  } else if ((record = static_cast<GosTaskRecord*>(gos_calloc(gos, sizeof(GosTaskRecord)))) == nullptr) {
    result = GOS_TASK_NO_MEMORY;
    location = kRecordLocation;
    message = "GOS_InstPriv.op_MemAllocate";
  } else {
    record->gtk_Inst = gos;
    record->gtk_Entry = entry;
    record->gtk_Argument = argument;
    if (name != nullptr) std::strcpy(record->gtk_Name, name);
    record->gtk_Attr = attributes;
    if (attributes.gta_CpuSet != nullptr) {
      record->gtk_CpuSet = *attributes.gta_CpuSet;
      record->gtk_Attr.gta_CpuSet = &record->gtk_CpuSet;
    }
    bool handed_over = false;
    result = gos_task_spawn_platform(record, &tid, &run, &handed_over);
    if (result != GOS_TASK_OK) {
      if (!handed_over) gos_free(gos, record);
    } else {
      GosTableEntry e{};
      e.gte_TaskId = tid;
      std::strcpy(e.gte_Name, record->gtk_Name);
      e.gte_Attr = attributes;
      e.gte_Run = run;
      // Registered before the thread may run, so that it can always find its entry.
      result = gos_table_add_entry(gos, t, &e);
      if (result != GOS_TASK_OK) {
        location = kAddEntryLocation;
        message = "gos_table_add_entry";
      }
      gos_task_gate_open(record, result == GOS_TASK_OK ? kGosGateRun : kGosGateCancel);
    }
  }
  if (gos_table_unlock(t) != GOS_SEM_OK) {
    result = GOS_TASK_FAILURE;
    location = kUnlockLocation;
    message = "gos_signal_semaphore";
  }
  if (result == GOS_TASK_OK) {
    *id = tid;
    return result;
  }
  if (message != nullptr) raise_spawn(gos, result, location, message);
  return result;
}

}  // namespace

void* gos_task_trampoline(void* arg) {
  auto* record = static_cast<GosTaskRecord*>(arg);
  GosTaskRun run;
  run_init(&run, record->gtk_Inst);
  RunGuard run_guard{&run};
  pthread_mutex_lock(&record->gtk_GateMutex);
  record->gtk_Run = &run;
  record->gtk_Tid = run.gtr_Id;
  pthread_cond_signal(&record->gtk_GateCond);
  while (record->gtk_Gate == kGosGateClosed) pthread_cond_wait(&record->gtk_GateCond, &record->gtk_GateMutex);
  if (record->gtk_Gate != kGosGateRun) {
    // Cancelled: the spawner releases the record once this thread has let go of it.
    record->gtk_Gate = kGosGateLeft;
    pthread_cond_broadcast(&record->gtk_GateCond);
    pthread_mutex_unlock(&record->gtk_GateMutex);
    return nullptr;
  }
  pthread_mutex_unlock(&record->gtk_GateMutex);

  GOS_Inst* gos = record->gtk_Inst;
  const GOS_TaskEntry entry = record->gtk_Entry;
  void* argument = record->gtk_Argument;
  char name[kThreadNameMax + 1] = {};
  std::memcpy(name, record->gtk_Name, kThreadNameMax);  // both NUL-padded
  pthread_cond_destroy(&record->gtk_GateCond);
  pthread_mutex_destroy(&record->gtk_GateMutex);
  gos_free(gos, record);

  if (name[0] != '\0') pthread_setname_np(pthread_self(), name);
  GER_InstWithDiag holder;
  GER_with_diag_init(&holder);
  const uint32_t tls_index = gos_priv(gos)->gp_TlsIndex;
  GOS_tls_set(tls_index, &holder);
  t_task_run = &run;
  TaskLeave leave{&run, tls_index};
  entry(argument);
  return nullptr;
}

bool gos_task_run_sleep(uint32_t ms) {
  GosTaskRun* run = t_task_run;
  if (run == nullptr) return false;
  struct timespec deadline {};
  gos_deadline_after(ms, &deadline);
  pthread_mutex_lock(&run->gtr_Mutex);
  while (!run->gtr_Stop.load(std::memory_order_acquire)) {
    if (pthread_cond_timedwait(&run->gtr_Cond, &run->gtr_Mutex, &deadline) != 0) break;
  }
  pthread_mutex_unlock(&run->gtr_Mutex);
  return true;
}

bool gos_task_leaving(GOS_Inst* gos, uint64_t* generation) {
  GOS_InstPriv* p = gos_priv(gos);
  pthread_mutex_lock(&p->gp_EndMutex);
  *generation = p->gp_EndGeneration;
  const bool leaving = p->gp_Leaving != 0;
  pthread_mutex_unlock(&p->gp_EndMutex);
  return leaving;
}

bool gos_task_end_wait(GOS_Inst* gos, uint64_t seen, uint32_t ms) {
  GOS_InstPriv* p = gos_priv(gos);
  struct timespec deadline {};
  if (ms != kGosWaitForever) gos_deadline_after(ms, &deadline);
  bool moved = true;
  pthread_mutex_lock(&p->gp_EndMutex);
  while (p->gp_EndGeneration == seen) {
    const int rc = ms == kGosWaitForever ? pthread_cond_wait(&p->gp_EndCond, &p->gp_EndMutex)
                                         : pthread_cond_timedwait(&p->gp_EndCond, &p->gp_EndMutex, &deadline);
    if (rc != 0) {
      moved = p->gp_EndGeneration != seen;
      break;
    }
  }
  pthread_mutex_unlock(&p->gp_EndMutex);
  return moved;
}

void gos_task_leave_begin(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  pthread_mutex_lock(&p->gp_EndMutex);
  p->gp_Leaving += 1;
  pthread_mutex_unlock(&p->gp_EndMutex);
}

void gos_task_end_notify(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  pthread_mutex_lock(&p->gp_EndMutex);
  p->gp_Leaving -= 1;
  p->gp_EndGeneration += 1;
  pthread_cond_broadcast(&p->gp_EndCond);
  pthread_mutex_unlock(&p->gp_EndMutex);
}

uint32_t GOS_task_spawn(GOS_Inst* gos, uint32_t* id, GOS_TaskEntry entry, uint32_t stack_size, void* argument,
                        const char* name) {
  const GOS_TaskAttr attr{kGosTaskAttrTag, stack_size, 0, nullptr};
  return gos_task_spawn_common(gos, id, entry, argument, name, &attr);
}

uint32_t GOS_task_spawn_ext(GOS_Inst* gos, uint32_t* id, GOS_TaskEntry entry, const GOS_TaskAttr* attr,
                            void* argument, const char* name) {
  return gos_task_spawn_common(gos, id, entry, argument, name, attr);
}

uint32_t GOS_task_attr_init(GOS_TaskAttr* attr) {
  *attr = kDefaultAttr;
  return 0;
}

uint32_t GOS_task_self(GOS_Inst*, uint32_t* id) {
  *id = static_cast<uint32_t>(gettid());
  return GOS_TASK_OK;
}

uint32_t GOS_task_find(GOS_Inst* gos, const char* name, uint32_t timeout_ms, uint32_t* id) {
  if (!gos_name_is_valid(name)) return GOS_TASK_BAD_NAME;
  GosTable* t = &gos_priv(gos)->gp_Tasks;
  const uint32_t locked = gos_table_lock(t, timeout_ms);
  if (locked != GOS_SEM_OK) return locked;
  const GosTableEntry* e = gos_table_find_name(t, name);
  const uint32_t found = e != nullptr ? e->gte_TaskId : 0;
  uint32_t result = found != 0 ? GOS_TASK_OK : GOS_TASK_BAD_NAME;
  if (gos_table_unlock(t) != GOS_SEM_OK) result = GOS_TASK_FAILURE;
  if (result == GOS_TASK_OK) *id = found;
  return result;
}

bool GOS_task_stop_requested(GOS_Inst*) {
  GosTaskRun* run = t_task_run;
  return run != nullptr && run->gtr_Stop.load(std::memory_order_acquire);
}

uint32_t GOS_task_terminate(GOS_Inst* gos, uint32_t id) {
  GOS_InstPriv* p = gos_priv(gos);
  GosTable* t = &p->gp_Tasks;
  const uint32_t locked = gos_table_lock(t, p->gp_TableTimeout);
  if (locked != GOS_SEM_OK) return locked;
  GosTableEntry* e = gos_table_find_task(t, id);
  if (e != nullptr && e->gte_Run != nullptr) {
    // The run record lives until its task leaves the table, which needs this lock.
    GosTaskRun* run = e->gte_Run;
    pthread_mutex_lock(&run->gtr_Mutex);
    run->gtr_Stop.store(true, std::memory_order_release);
    pthread_cond_broadcast(&run->gtr_Cond);
    pthread_mutex_unlock(&run->gtr_Mutex);
  }
  const bool registered = e != nullptr;
  if (gos_table_unlock(t) != GOS_SEM_OK) return GOS_TASK_FAILURE;
  if (!registered) return GOS_TASK_FAILURE;
  // Waiting happens outside the table lock: the task needs it to leave.
  return wait_task_gone(gos, id, kTerminateWaitMs) ? GOS_TASK_OK : GOS_TASK_FAILURE;
}

uint32_t GOS_task_join(GOS_Inst* gos, uint32_t id) {
  GOS_InstPriv* p = gos_priv(gos);
  GosTable* t = &p->gp_Tasks;
  // Looked up under the lock: a spawn may be replacing the entry array.
  if (gos_table_lock(t, p->gp_TableTimeout) != GOS_SEM_OK) return GOS_TASK_FAILURE;
  const GosTableEntry* e = gos_table_find_task(t, id);
  const bool registered = e != nullptr;
  const bool joinable = registered && e->gte_Attr.gta_Joinable != 0;
  gos_table_unlock(t);
  if (!registered) return GOS_TASK_OK;
  if (!joinable) return GOS_TASK_NOT_JOINABLE;
  return wait_task_gone(gos, id, kGosWaitForever) ? GOS_TASK_OK : GOS_TASK_FAILURE;
}
