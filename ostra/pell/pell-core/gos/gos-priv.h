// Private records and helpers of GOS; included only inside this folder.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ostra/pell/pell-core/gos/gos.h"

// ---- kernel semaphore: the blocking part of a pool semaphore ------------------------

// A counting semaphore with a maximum, on a pthread mutex and a condition variable
// that runs on the monotonic clock (so wall-clock changes do not move time-outs).
struct GosKernelSem {
  pthread_mutex_t gks_Mutex;
  pthread_cond_t gks_Cond;
  int32_t gks_Count;
  int32_t gks_Maximum;
};

enum GosKernelWait { kGosKernelWoken, kGosKernelTimedOut, kGosKernelFailed };
constexpr uint32_t kGosWaitForever = 0xFFFFFFFFu;
constexpr int32_t kGosKernelUnbounded = 0x7FFFFFFF;

bool gos_ksem_init(GosKernelSem* k, int32_t maximum, int32_t initial);
void gos_ksem_fini(GosKernelSem* k);
// False when the count is already at its maximum.
bool gos_ksem_release(GosKernelSem* k);
// Waits up to `ms` (kGosWaitForever: without limit).
GosKernelWait gos_ksem_wait(GosKernelSem* k, uint32_t ms);

// A condition variable whose timed waits run on CLOCK_MONOTONIC.
bool gos_monotonic_cond_init(pthread_cond_t* cond);
// Absolute CLOCK_MONOTONIC deadline `ms` from now.
void gos_deadline_after(uint32_t ms, struct timespec* out);

// ---- pool semaphore -------------------------------------------------------------------

struct GosSemHandles {  // both kernel semaphores of a record, allocated together
  GosKernelSem gsh_Wait;
  GosKernelSem gsh_Lock;
};

struct GOS_Semaphore {
  std::atomic<uint8_t> gsm_InUse;     // claimed by atomic exchange
  int32_t gsm_Count;                  // units available; negative: registered waiters
  int32_t gsm_Pending;                // kept 0: a timed-out waiter settles under the lock
  int32_t gsm_Maximum;
  std::atomic<int32_t> gsm_LockCount; // record lock: 1 free, below 1 taken
  GosSemHandles* gsm_Handles;
  GOS_Inst* gsm_Inst;
};

// The record lock that guards a record's count (false when its handle fails).
bool gos_record_lock(GOS_Semaphore* s);
bool gos_record_unlock(GOS_Semaphore* s);

// ---- named-object tables -----------------------------------------------------------------

constexpr uint32_t kGosTableKindSemaphores = 1;
constexpr uint32_t kGosTableKindQueues = 2;
constexpr uint32_t kGosTableKindTasks = 3;
constexpr uint32_t kGosTableInitialEntries = 32;

struct GosTaskRun;

struct GosTableEntry {        // all zero when free
  void* gte_Object;           // kinds 1 and 2
  uint32_t gte_TaskId;        // kind 3
  char gte_Name[kGosNameBytes];
  GOS_TaskAttr gte_Attr;      // kind 3
  GosTaskRun* gte_Run;        // kind 3: the running task's stop state (lives on its stack)
};

struct GosTable {
  uint32_t gtb_Kind;
  GOS_Semaphore* gtb_Lock;    // null until made
  uint32_t gtb_Capacity;
  uint32_t gtb_Count;
  GosTableEntry* gtb_Entries;
};

bool gos_name_is_valid(const char* name);
bool gos_table_init(GOS_Inst* gos, GosTable* table, uint32_t kind);
void gos_table_fini(GOS_Inst* gos, GosTable* table);
// The table lock with `timeout_ms` (mode 0, 0 meaning without limit): 5, 6, 0.
uint32_t gos_table_lock(GosTable* table, uint32_t timeout_ms);
uint32_t gos_table_unlock(GosTable* table);
// Adds `entry` (the table lock held): 5, 4 no memory, 0 failure.
uint32_t gos_table_add_entry(GOS_Inst* gos, GosTable* table, const GosTableEntry* entry);
GosTableEntry* gos_table_find_name(GosTable* table, const char* name);
GosTableEntry* gos_table_find_object(GosTable* table, const void* object);
GosTableEntry* gos_table_find_task(GosTable* table, uint32_t id);
void gos_table_remove(GosTable* table, GosTableEntry* entry);

// ---- message queues -----------------------------------------------------------------------

struct GosMessage {
  GosMessage* gmg_Next;
  void* gmg_Data;
  uint64_t gmg_Size;
};

struct GOS_MsgQueue {
  uint32_t gmq_Count;
  uint32_t gmq_Capacity;
  GOS_Semaphore* gmq_Items;
  GOS_Semaphore* gmq_Lock;
  GOS_Semaphore* gmq_Space;
  GosMessage* gmq_Head;
  GosMessage* gmq_Tail;
  std::atomic<uint32_t> gmq_Waiters;  // threads inside a send or receive
};

// ---- condition variables ---------------------------------------------------------------------

using GosInitCvFn = void (*)(CONDITION_VARIABLE*);
using GosSleepCvFn = BOOL (*)(CONDITION_VARIABLE*, CRITICAL_SECTION*, DWORD);
using GosWakeCvFn = void (*)(CONDITION_VARIABLE*);

struct GosCvWaiter {
  GOS_Semaphore* gcw_Sem;
  GosCvWaiter* gcw_Next;
};

struct GOS_Cv {
  GOS_Inst* gcv_Inst;
  CONDITION_VARIABLE gcv_Native;  // native mode
  GOS_Mutex* gcv_Mutex;           // emulated mode: guards the waiter list
  GosCvWaiter* gcv_Head;
  GosCvWaiter* gcv_Tail;
};

// Looks the four native functions up by name in "kernel32.dll"; sets the native flag
// only when all four exist.
void gos_cv_lookup_native(GOS_Inst* gos);

// ---- the private part ------------------------------------------------------------------------

struct GOS_InstPriv {
  GOS_AllocHook op_MemAllocate;
  GOS_FreeHook op_MemFree;
  void* op_Context;
  double gp_TimeScale;
  double gp_CounterFrequency;
  uint32_t gp_TableTimeout;
  GosTable gp_Queues;
  GosTable gp_Semaphores;
  GosTable gp_Tasks;
  GOS_Mutex gp_RegistryMutex;
  bool gp_RegistryReady;
  GOS_Mutex* gp_RegistryHead;     // oldest
  GOS_Mutex* gp_RegistryTail;
  GOS_Semaphore* gp_UniqueLock;
  uint32_t gp_UniqueCounter;
  GOS_Semaphore* gp_StampLock;
  uint32_t gp_StampCounter;
  GOS_Semaphore gp_Pool[kGosSemaphorePoolSize];
  uint32_t gp_TlsIndex;
  bool gp_TlsReady;
  GER_InstWithDiag gp_Holder;
  uint8_t gp_NativeCv;
  GosInitCvFn gp_InitCv;
  GosSleepCvFn gp_SleepCv;
  GosWakeCvFn gp_WakeCv;
  GosWakeCvFn gp_WakeAllCv;
  // Tasks leaving the table bump the generation under this mutex, so that join and
  // terminate can wait for an end without holding the table lock.
  pthread_mutex_t gp_EndMutex;
  pthread_cond_t gp_EndCond;
  uint64_t gp_EndGeneration;
  uint32_t gp_Leaving;            // tasks out of the table that still touch the instance
  bool gp_EndReady;
};

inline GOS_InstPriv* gos_priv(GOS_Inst* gos) { return gos->gos_Priv; }
void* gos_alloc(GOS_Inst* gos, size_t bytes);
void* gos_calloc(GOS_Inst* gos, size_t bytes);
void gos_free(GOS_Inst* gos, void* block);

// Raises "GIO_Error" (or `class_key`) into the calling thread's current holder.
void gos_raise(GOS_Inst* gos, const char* class_key, uint32_t code, uint32_t location, const char* message,
               const char* function, const char* file, const char* revision);

// Frees a queue that is out of its table, with its messages and semaphores.
void gos_msg_queue_free(GOS_Inst* gos, GOS_MsgQueue* queue);
// Deletes every mutex still registered (destruction of the instance).
void gos_mutex_registry_clear(GOS_Inst* gos);
// On a task thread: sleeps `ms`, or less when a stop is requested (before or during
// the sleep); true. Elsewhere false, having done nothing.
bool gos_task_run_sleep(uint32_t ms);

// Whether a task that has left the table still touches the instance, with the
// generation of task ends in *generation; and a wait for the generation to move past
// `seen` (kGosWaitForever: without limit), false on time-out.
bool gos_task_leaving(GOS_Inst* gos, uint64_t* generation);
bool gos_task_end_wait(GOS_Inst* gos, uint64_t seen, uint32_t ms);
// A leaving task calls the first with the task-table lock held, as it removes its
// entry, and the second as its last touch of the instance, after releasing the lock.
void gos_task_leave_begin(GOS_Inst* gos);
void gos_task_end_notify(GOS_Inst* gos);
