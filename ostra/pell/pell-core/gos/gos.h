// GOS: the engine's operating-system layer. Every engine component reaches threads,
// locks, semaphores, message queues, thread-local storage, clocks and sleeping only
// through a GOS_Inst: a record whose first word points to its table of 43 operations
// (the table lives inside the instance) and whose second word points to its private
// part. Each operation is also callable directly under its own name; the table slots
// point at the same functions.
//
// Result codes differ by family (see the constants below): semaphores and tasks answer
// 5 for success; message queues 9; clocks and sleep 3; mutexes and condition variables
// 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "platform/win_base.h"

struct GOS_Inst;
struct GOS_InstPriv;
struct GOS_Semaphore;
struct GOS_MsgQueue;
struct GOS_Cv;

// ---- result codes ----------------------------------------------------------------

// Semaphores (slots 6 to 10) and tasks (slots 11 to 17).
constexpr uint32_t GOS_SEM_FAILURE = 0;       // any other failure
constexpr uint32_t GOS_SEM_NOT_IN_TABLE = 1;  // semaphore destroy: not in the table
constexpr uint32_t GOS_SEM_BAD_NAME = 2;      // invalid, duplicate or unknown name
constexpr uint32_t GOS_SEM_NO_MEMORY = 4;
constexpr uint32_t GOS_SEM_OK = 5;
constexpr uint32_t GOS_SEM_TIMEOUT = 6;       // timed out, not available, or table lock timed out
constexpr uint32_t GOS_TASK_FAILURE = 0;
constexpr uint32_t GOS_TASK_NOT_JOINABLE = 1; // join of a running task spawned not joinable
constexpr uint32_t GOS_TASK_BAD_NAME = 2;
constexpr uint32_t GOS_TASK_NO_MEMORY = 4;
constexpr uint32_t GOS_TASK_OK = 5;
constexpr uint32_t GOS_TASK_TIMEOUT = 6;

// Message queues (slots 1 to 5 and 35).
constexpr uint32_t GOS_MSG_BUFFER_SMALL = 0;  // receive: buffer smaller than the message
constexpr uint32_t GOS_MSG_FAILURE = 1;
constexpr uint32_t GOS_MSG_NOT_IN_TABLE = 2;  // queue destroy: not in the table
constexpr uint32_t GOS_MSG_BAD_NAME = 3;      // invalid, duplicate or unknown name
constexpr uint32_t GOS_MSG_NO_COPY = 5;       // send: no memory for the copy of the data
constexpr uint32_t GOS_MSG_NO_ROOM = 6;       // table full, no memory, or no record memory
constexpr uint32_t GOS_MSG_EMPTY = 7;         // receive in mode 1 on an empty queue
constexpr uint32_t GOS_MSG_FULL = 8;          // send with no-wait on a full queue
constexpr uint32_t GOS_MSG_DONE = 9;
constexpr uint32_t GOS_MSG_LOCK_TIMEOUT = 10; // timed out (lock or wait)

// Clocks (slots 18 to 21).
constexpr uint32_t GOS_TIME_FAILURE = 0;
constexpr uint32_t GOS_TIME_BAD_KIND = 2;
constexpr uint32_t GOS_TIME_OK = 3;

// Mutexes (slots 22 to 26).
constexpr uint32_t GOS_MUTEX_OK = 0;
constexpr uint32_t GOS_MUTEX_FAILURE = 1;

// Condition variables (slots 37 to 42).
constexpr uint32_t GOS_CV_OK = 0;
constexpr uint32_t GOS_CV_NO_MEMORY = 1;
constexpr uint32_t GOS_CV_MUTEX_FAILED = 3;   // create: the emulation mutex failed
constexpr uint32_t GOS_CV_FAILURE = 4;
constexpr uint32_t GOS_CV_TIMEOUT = 5;

// ---- modes, kinds, limits -------------------------------------------------------------

constexpr uint32_t GOS_WAIT_BLOCK = 0;        // wait up to the time-out; 0 means without limit
constexpr uint32_t GOS_WAIT_TRY = 1;          // never block
constexpr uint32_t GOS_CLOCK_WALL = 0;        // monotonic uptime, seconds
constexpr uint32_t GOS_CLOCK_PROCESS = 1;     // process CPU time (kernel + user), seconds
constexpr uint32_t GOS_MUTEX_NO_SPIN = 1;     // mutex flag bit 0: spin count 0 (else 4000)

constexpr uint32_t kGosNameMax = 255;         // longest valid object name
constexpr uint32_t kGosNameBytes = 256;
constexpr uint32_t kGosTaskAttrTag = 4077;
constexpr uint32_t kGosSemaphorePoolSize = 4355;
constexpr uint32_t kGosMaxTasks = 4096;
constexpr uint32_t kGosMaxQueues = 128;
constexpr uint32_t kGosMaxNamedSemaphores = 4095;
constexpr uint32_t kGosUniqueIdBase = 0x80000000u;

// ---- records -------------------------------------------------------------------------

using GOS_AllocHook = void* (*)(void* context, size_t bytes);
using GOS_FreeHook = void (*)(void* context, void* block);
// A task's entry function; its result is not used.
using GOS_TaskEntry = uint32_t (*)(void* argument);
// Called by GOS_fatal with a copy of the diagnostic record; the process aborts after.
using GOS_FatalHook = void (*)(const GER_Diag* diag);

struct GOS_TaskAttr {
  uint32_t gta_Tag;        // 4077, set by GOS_task_attr_init; not interpreted
  uint64_t gta_StackSize;  // bytes, low 32 bits used; 0 = the system's default
  uint8_t gta_Joinable;    // 0: GOS_task_join does not wait for a registered task
  GSI_CpuSet* gta_CpuSet;  // processor affinity, or null
};
static_assert(sizeof(GOS_TaskAttr) == 32);
static_assert(offsetof(GOS_TaskAttr, gta_StackSize) == 8 && offsetof(GOS_TaskAttr, gta_Joinable) == 16 &&
              offsetof(GOS_TaskAttr, gta_CpuSet) == 24);

// A recursive mutex on the platform's critical section, kept in its instance's registry.
struct GOS_Mutex {
  CRITICAL_SECTION gmx_Section;
  GOS_Inst* gmx_Inst;
  GOS_Mutex* gmx_Next;
  GOS_Mutex* gmx_Prev;
  char* gmx_Name;          // 256-byte copy, or null when unnamed
};

// Out record of GOS_timestamp_id.
struct GOS_TimestampId {
  uint64_t gti_Id;         // wall seconds << 16 | low 16 bits of the counter
  GOS_Inst* gti_Inst;
};

// The operation table, in slot order.
struct GOS_Ops {
  void (*gos_InstanceDestroy)(GOS_Inst*);                                                  // 0
  uint32_t (*gos_MsgReceive)(GOS_Inst*, GOS_MsgQueue*, uint32_t mode, uint32_t timeout_ms,
                             void* buffer, uint64_t buffer_size, uint64_t* message_size);  // 1
  uint32_t (*gos_MsgSend)(GOS_Inst*, GOS_MsgQueue*, const void* data, uint64_t size);     // 2
  uint32_t (*gos_MsgQueueCreate)(GOS_Inst*, const char* name, uint32_t capacity, GOS_MsgQueue** out);  // 3
  uint32_t (*gos_MsgQueueDestroy)(GOS_Inst*, GOS_MsgQueue*);                              // 4
  uint32_t (*gos_MsgQueueFind)(GOS_Inst*, const char* name, uint32_t timeout_ms, GOS_MsgQueue** out);  // 5
  uint32_t (*gos_SemaphoreCreate)(GOS_Inst*, const char* name, GOS_Semaphore** out, uint32_t maximum,
                                  uint32_t initial);                                       // 6
  uint32_t (*gos_SemaphoreDestroy)(GOS_Inst*, GOS_Semaphore*);                            // 7
  uint32_t (*gos_SemaphoreFind)(GOS_Inst*, const char* name, uint32_t timeout_ms, GOS_Semaphore** out);  // 8
  uint32_t (*gos_SemaphoreSignal)(GOS_Inst*, GOS_Semaphore*);                             // 9
  uint32_t (*gos_SemaphoreWait)(GOS_Inst*, GOS_Semaphore*, uint32_t mode, uint32_t timeout_ms);  // 10
  uint32_t (*gos_TaskFind)(GOS_Inst*, const char* name, uint32_t timeout_ms, uint32_t* id);  // 11
  uint32_t (*gos_TaskSelf)(GOS_Inst*, uint32_t* id);                                      // 12
  uint32_t (*gos_TaskTerminate)(GOS_Inst*, uint32_t id);                                  // 13
  uint32_t (*gos_TaskSpawn)(GOS_Inst*, uint32_t* id, GOS_TaskEntry entry, uint32_t stack_size,
                            void* argument, const char* name);                            // 14
  uint32_t (*gos_TaskAttrInit)(GOS_TaskAttr*);                                            // 15
  uint32_t (*gos_TaskJoin)(GOS_Inst*, uint32_t id);                                       // 16
  uint32_t (*gos_TaskSpawnExt)(GOS_Inst*, uint32_t* id, GOS_TaskEntry entry, const GOS_TaskAttr* attr,
                               void* argument, const char* name);                         // 17
  uint32_t (*gos_TimeGet)(GOS_Inst*, uint32_t kind, double* seconds);                     // 18
  uint32_t (*gos_TimeElapsed)(GOS_Inst*, double* last, double* elapsed);                  // 19
  uint32_t (*gos_TimeScale)(GOS_Inst*, double* scale);                                    // 20
  uint32_t (*gos_Sleep)(GOS_Inst*, uint32_t ms);                                          // 21
  uint32_t (*gos_MutexCreate)(GOS_Inst*, const char* name, uint32_t flags, GOS_Mutex** out);  // 22
  void (*gos_MutexDestroy)(GOS_Mutex*);                                                   // 23
  uint32_t (*gos_MutexFind)(GOS_Inst*, const char* name, GOS_Mutex** out);                // 24
  uint32_t (*gos_MutexLock)(GOS_Mutex*);                                                  // 25
  uint32_t (*gos_MutexUnlock)(GOS_Mutex*);                                                // 26
  bool (*gos_TlsCreate)(GOS_Inst*, uint32_t* index);                                      // 27
  int (*gos_TlsSet)(uint32_t index, void* value);                                         // 28
  void* (*gos_TlsGet)(uint32_t index);                                                    // 29
  int (*gos_TlsDestroy)(uint32_t index);                                                  // 30
  GER_Inst* (*gos_ErrorHolderCurrent)(GOS_Inst*);                                         // 31
  void (*gos_Fatal)(const GER_Diag* diag);                                                // 32
  GOS_FatalHook (*gos_FatalHookSwap)(GOS_FatalHook hook);                                 // 33
  uint32_t (*gos_UniqueId)(GOS_Inst*);                                                    // 34
  uint32_t (*gos_MsgSendWait)(GOS_Inst*, GOS_MsgQueue*, uint32_t no_wait, uint32_t timeout_ms,
                              const void* data, uint64_t size);                           // 35
  bool (*gos_TimestampId)(GOS_Inst*, GOS_TimestampId* out);                               // 36
  uint32_t (*gos_CvCreate)(GOS_Inst*, GOS_Cv** out);                                      // 37
  void (*gos_CvDestroy)(GOS_Cv*);                                                         // 38
  uint32_t (*gos_CvWait)(GOS_Cv*, GOS_Mutex*);                                            // 39
  uint32_t (*gos_CvTimedWait)(GOS_Cv*, GOS_Mutex*, uint32_t timeout_ms);                  // 40
  uint32_t (*gos_CvSignal)(GOS_Cv*);                                                      // 41
  uint32_t (*gos_CvBroadcast)(GOS_Cv*);                                                   // 42
};
constexpr size_t kGosOpCount = 43;
static_assert(sizeof(GOS_Ops) == kGosOpCount * sizeof(void*));

struct GOS_Inst {
  const GOS_Ops* gos_Ops;  // points at gos_Table
  GOS_InstPriv* gos_Priv;
  GOS_Ops gos_Table;
};

// ---- instance (slots 0, 18 to 21, 31 to 34, 36) --------------------------------------------

// A new instance whose memory comes from `alloc` and `free` (called with `context`);
// every table lock is taken with `table_timeout_ms`. Null when any part of it cannot be
// made (nothing is reported). The table time-out is 32 bits wide; 100 and 10000 fit.
GOS_Inst* GOS_instance_create(void* context, GOS_AllocHook alloc, GOS_FreeHook free,
                              uint32_t table_timeout_ms);
// Waits, polling every 100 ms, until none of the instance's tasks remains, then destroys
// its queues, named semaphores, registered mutexes and locks and releases it. Called from
// one of the instance's own tasks it does nothing. Null is ignored.
void GOS_instance_destroy(GOS_Inst* gos);

// Kind 0: monotonic uptime in seconds (10 MHz counter); kind 1: process CPU time in
// seconds (100 ns units). 3; any other kind 2 with 0.0; a failing system call 0.
uint32_t GOS_time_get(GOS_Inst* gos, uint32_t kind, double* seconds);
// *elapsed := (now - *last) / scale and *last := now; 3. A negative difference gives 0.0
// and 0; an unreadable counter sets both to 0.0 and gives 0.
uint32_t GOS_time_elapsed(GOS_Inst* gos, double* last, double* elapsed);
// Stores 1.0; always 3.
uint32_t GOS_time_scale(GOS_Inst* gos, double* scale);
// Sleeps at least `ms` milliseconds (with up to 17 ms of top-up when the system wakes
// early); always 3. On a task thread whose termination was requested it returns at
// once (GOS_task_stop_requested then says so), so that the task can leave its loop.
uint32_t GOS_sleep(GOS_Inst* gos, uint32_t ms);

// The calling thread's current error holder: the one its task stored under the
// instance's thread-local index, else the instance's own holder.
GER_Inst* GOS_error_holder_current(GOS_Inst* gos);
// Calls the process-wide fatal hook (if any) with a copy of `diag`, then aborts the
// process without output. Never returns.
[[noreturn]] void GOS_fatal(const GER_Diag* diag);
// Installs `hook` as the process-wide fatal hook (null: none) and returns the previous
// one. Safe from any thread.
GOS_FatalHook GOS_fatal_hook_swap(GOS_FatalHook hook);
// Ids 0x80000001 ... 0xFFFFFFFF, 0x80000000, 0x80000001, ...; 0 when the lock cannot be
// taken within the table time-out.
uint32_t GOS_unique_id(GOS_Inst* gos);
// out = {wall seconds << 16 | low 16 bits of a counter seeded from GOS_rand, gos}; false
// when the lock or the clock fails.
bool GOS_timestamp_id(GOS_Inst* gos, GOS_TimestampId* out);

// The Windows runtime's rand: x = x * 214013 + 2531011, result (x >> 16) & 0x7FFF.
constexpr int GOS_RAND_MAX = 0x7FFF;
constexpr uint32_t kGosRandSeed = 1;  // the runtime's initial state
// Next value of the caller's own state (any thread, no lock).
int GOS_rand_r(uint32_t* state);
// Next value of the calling thread's state, which starts at 1 on every thread as the
// runtime's does.
int GOS_rand();
// Sets the calling thread's state.
void GOS_srand(uint32_t seed);

// ---- tasks (slots 11 to 17) --------------------------------------------------------------

// Starts a thread running entry(argument), named `name` (null: unnamed), with
// attributes {4077, stack_size, not joinable, no affinity}; its id in *id. 5, or 2 bad
// or duplicate name (or a null id or entry), 4 no memory, 6 table lock time-out, 0
// other failure; failures are raised into GOS_error_holder_current.
uint32_t GOS_task_spawn(GOS_Inst* gos, uint32_t* id, GOS_TaskEntry entry, uint32_t stack_size,
                        void* argument, const char* name);
// As GOS_task_spawn with the caller's attributes (null: the defaults); the affinity is
// set before the thread first runs.
uint32_t GOS_task_spawn_ext(GOS_Inst* gos, uint32_t* id, GOS_TaskEntry entry, const GOS_TaskAttr* attr,
                            void* argument, const char* name);
// Sets {4077, 0, 0, null}; 0.
uint32_t GOS_task_attr_init(GOS_TaskAttr* attr);
// The calling thread's system id (gettid); always 5.
uint32_t GOS_task_self(GOS_Inst* gos, uint32_t* id);
// The id of the task registered under `name`, taking the table lock with `timeout_ms`:
// 5, 2 bad name or none, 6 lock time-out, 0 failure.
uint32_t GOS_task_find(GOS_Inst* gos, const char* name, uint32_t timeout_ms, uint32_t* id);
// Asks the task to stop and waits (outside the table lock) for it to end: its sleeps
// return at once, and the task returns from its entry when it sees
// GOS_task_stop_requested. Waits on semaphores, queues and condition variables are
// not interrupted: wake the task through them first. Nothing is killed, so no lock is
// left held. 5 ended; 6 table lock time-out; 0 not registered, or still running after
// a stop wait of 5 s (it stays registered, with its stop still requested).
uint32_t GOS_task_terminate(GOS_Inst* gos, uint32_t id);
// True on a task thread whose termination has been requested.
bool GOS_task_stop_requested(GOS_Inst* gos);
// 1 at once for a registered task that is not joinable; 5 once a joinable task has
// ended (its thread touches nothing of the instance any more), or at once when the id
// is not (or no longer) registered; 0 on failure.
uint32_t GOS_task_join(GOS_Inst* gos, uint32_t id);

// ---- message queues (slots 1 to 5, 35) ----------------------------------------------------

// A queue of at most `capacity` messages, registered under `name` (null: unnamed, not
// findable). 9, 3 bad or duplicate name, 6 128 queues already, no memory or a capacity
// of 0 or above 0x7FFFFFFF, 10 lock time-out, 1 failure.
uint32_t GOS_msg_queue_create(GOS_Inst* gos, const char* name, uint32_t capacity, GOS_MsgQueue** out);
// Removes the queue from the table and frees it with its messages: 9, 2 not in the
// table, 10 lock time-out, 1 failure or threads still wait on it (then nothing changes).
uint32_t GOS_msg_queue_destroy(GOS_Inst* gos, GOS_MsgQueue* queue);
// 9 found, 3 bad name or none, 10 lock time-out, 1 failure.
uint32_t GOS_msg_queue_find(GOS_Inst* gos, const char* name, uint32_t timeout_ms, GOS_MsgQueue** out);
// Queues a copy of `data`. no_wait 1: 8 when full; otherwise waits for room up to
// `timeout_ms` (0 without limit) and gives 10 on time-out. 9 queued, 6 no memory for the
// record, 5 none for the copy, 1 failure.
uint32_t GOS_msg_send_wait(GOS_Inst* gos, GOS_MsgQueue* queue, uint32_t no_wait, uint32_t timeout_ms,
                           const void* data, uint64_t size);
// GOS_msg_send_wait with no-wait 1.
uint32_t GOS_msg_send(GOS_Inst* gos, GOS_MsgQueue* queue, const void* data, uint64_t size);
// Takes the oldest message into `buffer`, its size in *message_size. Mode 1: 7 when
// empty; mode 0 waits up to `timeout_ms` (0 without limit): 10 on time-out. 9 received;
// 0 buffer too small (the message stays, its size is reported); 1 failure.
uint32_t GOS_msg_receive(GOS_Inst* gos, GOS_MsgQueue* queue, uint32_t mode, uint32_t timeout_ms,
                         void* buffer, uint64_t buffer_size, uint64_t* message_size);

// ---- semaphores (slots 6 to 10) -------------------------------------------------------------

// A counting semaphore entered in the named-semaphore table (under an empty name when
// `name` is null). 5, 2 bad or duplicate name, 6 lock time-out, 4 no memory for the
// entry, 0 failure (among them 4095 semaphores already, an exhausted pool, a maximum
// of 0 or above 0x7FFFFFFF, or an initial count above the maximum).
uint32_t GOS_semaphore_create(GOS_Inst* gos, const char* name, GOS_Semaphore** out, uint32_t maximum,
                              uint32_t initial);
// 5, 1 not in the table, 6 lock time-out, 0 failure.
uint32_t GOS_semaphore_destroy(GOS_Inst* gos, GOS_Semaphore* sem);
// 5 found, 2 bad name or none, 6 lock time-out, 0 failure.
uint32_t GOS_semaphore_find(GOS_Inst* gos, const char* name, uint32_t timeout_ms, GOS_Semaphore** out);
// Adds one unit: 5; 0 when the count was already at its maximum (it stays there).
uint32_t GOS_semaphore_signal(GOS_Inst* gos, GOS_Semaphore* sem);
// Takes one unit. Mode 1 never blocks (6 when none); mode 0 waits up to `timeout_ms`,
// 0 meaning without limit. 5 taken, 6 not available or timed out, 0 failure.
uint32_t GOS_semaphore_wait(GOS_Inst* gos, GOS_Semaphore* sem, uint32_t mode, uint32_t timeout_ms);

// Pool primitives behind every semaphore and lock of the instance (not entered in any
// table). Create gives null when the pool is exhausted, a handle cannot be made, or the
// counts are refused as by GOS_semaphore_create.
GOS_Semaphore* gos_semaphore_record_create(GOS_Inst* gos, uint32_t maximum, uint32_t initial);
// True when both handles were closed; false when the record was not in use.
bool gos_semaphore_record_destroy(GOS_Inst* gos, GOS_Semaphore* sem);
uint32_t gos_wait_for_semaphore(GOS_Semaphore* sem, uint32_t mode, uint32_t timeout_ms);
uint32_t gos_signal_semaphore(GOS_Semaphore* sem);

// ---- mutexes (slots 22 to 26) -------------------------------------------------------------

// A recursive mutex, registered in the instance (flags bit 0: no spinning). 0, 1 failure
// (a given name must be valid; names may repeat).
uint32_t GOS_mutex_create(GOS_Inst* gos, const char* name, uint32_t flags, GOS_Mutex** out);
// Unregisters and deletes it.
void GOS_mutex_destroy(GOS_Mutex* mutex);
// The oldest mutex registered under `name`: 0, 1 bad name or none.
uint32_t GOS_mutex_find(GOS_Inst* gos, const char* name, GOS_Mutex** out);
// Enter and leave; both always 0. A holder may lock again and must unlock as often.
uint32_t GOS_mutex_lock(GOS_Mutex* mutex);
uint32_t GOS_mutex_unlock(GOS_Mutex* mutex);

// ---- thread-local storage (slots 27 to 30) ----------------------------------------------------

// A new thread-local index in *index; true on success.
bool GOS_tls_create(GOS_Inst* gos, uint32_t* index);
// Stores the calling thread's value; non-zero. A failure is fatal.
int GOS_tls_set(uint32_t index, void* value);
// The calling thread's value, null when never set.
void* GOS_tls_get(uint32_t index);
// Frees the index; non-zero. A failure is fatal.
int GOS_tls_destroy(uint32_t index);

// ---- condition variables (slots 37 to 42) --------------------------------------------------

// Native when the platform offers the four condition-variable functions by name, else
// emulated with one semaphore per waiter. 0, 1 no memory (raised into
// GOS_error_holder_current), 3 the emulation mutex failed.
uint32_t gos_cv_create(GOS_Inst* gos, GOS_Cv** out);
// Releases it; the creator's duty, no waiter may remain.
void GOS_cv_destroy(GOS_Cv* cv);
// Releases `mutex` (held exactly once by the caller) while waiting and holds it again
// on return, whatever the result. 0 woken, 4 failure, 1 no memory (emulation).
uint32_t GOS_cv_wait(GOS_Cv* cv, GOS_Mutex* mutex);
// As GOS_cv_wait for at most `timeout_ms`: 0 woken, 5 timed out, 4 failure, 1 no memory.
uint32_t GOS_cv_timed_wait(GOS_Cv* cv, GOS_Mutex* mutex, uint32_t timeout_ms);
// Wakes the oldest waiter (none: nothing is remembered): 0, 4 failure.
uint32_t GOS_cv_signal(GOS_Cv* cv);
// Wakes every waiter: 0, 4 failure.
uint32_t GOS_cv_broadcast(GOS_Cv* cv);
// True when the instance found the native condition variables at creation.
bool GOS_cv_is_native(GOS_Inst* gos);
