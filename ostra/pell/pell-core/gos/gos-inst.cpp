// The GOS instance: creation and destruction, the operation table, clocks, sleeping,
// identifiers, the current error holder, fatal reports and the runtime's rand.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ostra/pell/pell-core/gos/gos-priv.h"

namespace {

constexpr double kCounterFrequency = 1e7;    // ticks per second of the wall counter
// 100 ns per tick gives 10,000,000 ticks a second. kCounterFrequency has to stay equal to
// kTicksPerSecond, since read_clock scales by one and GOS_time_get divides wall time by the other.
constexpr int64_t kNanosPerTick = 100;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr uint32_t kRegistrySpinCount = 4000;
constexpr uint32_t kDestroyPollMs = 100;
constexpr uint32_t kSleepTopUpMs = 1;
constexpr uint32_t kSleepSecondTopUpMs = 16;
constexpr double kMillisPerSecond = 1000.0;
constexpr uint32_t kRandMultiplier = 214013;
constexpr uint32_t kRandIncrement = 2531011;
constexpr int kStampIdShift = 16;
constexpr uint64_t kStampCounterMask = 0xFFFF;

// Shared by the whole process, not held per instance, because GOS_fatal receives no instance.
std::atomic<GOS_FatalHook> g_fatal_hook{nullptr};
// Each thread starts from the same seed, so threads that do not call GOS_srand draw the same
// sequence.
thread_local uint32_t t_rand_state = kGosRandSeed;

// The instance and its private part come from one block of the caller's allocator.
struct GosInstBlock {
  // Must stay the first member: teardown casts the GOS_Inst pointer straight back to the block.
  GOS_Inst gib_Inst;
  GOS_InstPriv gib_Priv;
};

// Fractions of a tick are dropped: 2 s and 350 ns become 20,000,003 ticks. On failure *ticks is
// left as it was.
bool read_clock(clockid_t clock, int64_t* ticks) {
  struct timespec ts {};
  if (clock_gettime(clock, &ts) != 0) return false;
  *ticks = static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / kNanosPerTick;
  return true;
}

// 1500 ms becomes 1 s and 500,000,000 ns; the remainder keeps tv_nsec below one second, as
// nanosleep requires. When a signal interrupts the sleep, nanosleep stores the time left in ts, so
// the loop sleeps just the rest.
void sleep_ms(uint32_t ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// The entries are matched by position, so their order must follow the fields of GOS_Ops; two
// neighbours with the same signature could be swapped without a compile error.
constexpr GOS_Ops kGosOps = {
    GOS_instance_destroy, GOS_msg_receive,       GOS_msg_send,         GOS_msg_queue_create,
    GOS_msg_queue_destroy, GOS_msg_queue_find,   GOS_semaphore_create, GOS_semaphore_destroy,
    GOS_semaphore_find,   GOS_semaphore_signal,  GOS_semaphore_wait,   GOS_task_find,
    GOS_task_self,        GOS_task_terminate,    GOS_task_spawn,       GOS_task_attr_init,
    GOS_task_join,        GOS_task_spawn_ext,    GOS_time_get,         GOS_time_elapsed,
    GOS_time_scale,       GOS_sleep,             GOS_mutex_create,     GOS_mutex_destroy,
    GOS_mutex_find,       GOS_mutex_lock,        GOS_mutex_unlock,     GOS_tls_create,
    GOS_tls_set,          GOS_tls_get,           GOS_tls_destroy,      GOS_error_holder_current,
    GOS_fatal,            GOS_fatal_hook_swap,   GOS_unique_id,        GOS_msg_send_wait,
    GOS_timestamp_id,     gos_cv_create,         GOS_cv_destroy,       GOS_cv_wait,
    GOS_cv_timed_wait,    GOS_cv_signal,         GOS_cv_broadcast,
};

// Undoes the mutex when the condition variable fails, so gp_EndReady means that both exist and
// teardown can destroy them as a pair.
bool end_signal_init(GOS_InstPriv* p) {
  if (pthread_mutex_init(&p->gp_EndMutex, nullptr) != 0) return false;
  const bool ok = gos_monotonic_cond_init(&p->gp_EndCond);
  if (!ok) pthread_mutex_destroy(&p->gp_EndMutex);
  return ok;
}

// True when the caller is one of the instance's tasks. The lock is retried until it is
// taken: scanning without it could read a table that a spawn is replacing.
bool caller_is_own_task(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  uint32_t self = 0;
  GOS_task_self(gos, &self);
  while (gos_table_lock(&p->gp_Tasks, p->gp_TableTimeout) != GOS_SEM_OK) {
  }
  const bool own = gos_table_find_task(&p->gp_Tasks, self) != nullptr;
  gos_table_unlock(&p->gp_Tasks);
  return own;
}

bool tasks_remain(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  // A take that timed out proves nothing: count it as "tasks remain", and release only
  // what was taken.
  if (gos_table_lock(&p->gp_Tasks, p->gp_TableTimeout) != GOS_SEM_OK) return true;
  const bool remain = p->gp_Tasks.gtb_Count != 0;
  gos_table_unlock(&p->gp_Tasks);
  // A task out of the table may still be releasing its lock or sending its end notice.
  uint64_t generation = 0;
  // Asked after the table count: in the reverse order, a task that left the table between the two
  // checks could be missed. The generation value is not needed here.
  return remain || gos_task_leaving(gos, &generation);
}

void free_queue(GOS_Inst* gos, void* object) { gos_msg_queue_free(gos, static_cast<GOS_MsgQueue*>(object)); }

void close_semaphore(GOS_Inst* gos, void* object) {
  gos_semaphore_record_destroy(gos, static_cast<GOS_Semaphore*>(object));
}

// Destroys every object still registered in a table of kind 1 or 2.
void destroy_table_objects(GOS_Inst* gos, GosTable* t, void (*destroy)(GOS_Inst*, void*)) {
  // Walks the full capacity and skips empty slots, since entries in use need not be adjacent.
  for (uint32_t i = 0; i < t->gtb_Capacity; ++i) {
    if (t->gtb_Entries[i].gte_Object != nullptr) {
      destroy(gos, t->gtb_Entries[i].gte_Object);
      gos_table_remove(t, &t->gtb_Entries[i]);
    }
  }
}

// Releases every part that exists; a partial instance from a failed creation too.
void teardown(GOS_Inst* gos) {
  // Objects go before the tables that list them. The ready flags and null pointers tell how far
  // creation got, so each creation step that needs cleanup must leave such a mark.
  GOS_InstPriv* p = gos_priv(gos);
  destroy_table_objects(gos, &p->gp_Queues, free_queue);
  destroy_table_objects(gos, &p->gp_Semaphores, close_semaphore);
  gos_table_fini(gos, &p->gp_Queues);
  gos_table_fini(gos, &p->gp_Semaphores);
  gos_table_fini(gos, &p->gp_Tasks);
  if (p->gp_RegistryReady) {
    gos_mutex_registry_clear(gos);
    DeleteCriticalSection(&p->gp_RegistryMutex.gmx_Section);
    p->gp_RegistryReady = false;
  }
  if (p->gp_UniqueLock != nullptr) gos_semaphore_record_destroy(gos, p->gp_UniqueLock);
  if (p->gp_StampLock != nullptr) gos_semaphore_record_destroy(gos, p->gp_StampLock);
  if (p->gp_EndReady) {
    pthread_cond_destroy(&p->gp_EndCond);
    pthread_mutex_destroy(&p->gp_EndMutex);
  }
  // GOS_error_holder_current reads this slot, so it outlives the steps above, which could still
  // raise an error.
  if (p->gp_TlsReady) GOS_tls_destroy(p->gp_TlsIndex);
  // The hook and its context are stored inside the block, so they are copied out before the
  // destructor runs and the memory is handed back.
  GOS_FreeHook free_hook = p->op_MemFree;
  void* context = p->op_Context;
  auto* block = reinterpret_cast<GosInstBlock*>(gos);
  block->~GosInstBlock();
  free_hook(context, block);
}

}  // namespace

void* gos_alloc(GOS_Inst* gos, size_t bytes) {
  GOS_InstPriv* p = gos_priv(gos);
  return p->op_MemAllocate(p->op_Context, bytes);
}

// Callers rely on the zeroes: a new condition variable starts with null list pointers, and a new
// waiter node already marks the end of its list.
void* gos_calloc(GOS_Inst* gos, size_t bytes) {
  void* block = gos_alloc(gos, bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

// The null test keeps null away from the caller's hook, which need not accept it as the standard
// free does.
void gos_free(GOS_Inst* gos, void* block) {
  if (block == nullptr) return;
  GOS_InstPriv* p = gos_priv(gos);
  p->op_MemFree(p->op_Context, block);
}

void gos_raise(GOS_Inst* gos, const char* class_key, uint32_t code, uint32_t location, const char* message,
               const char* function, const char* file, const char* revision) {
  const GER_Diag diag{location, message, function, file, revision};
  GER_raise(GOS_error_holder_current(gos), class_key, code, &diag);
}

// Returns null on any failure, with whatever was already built released again. The alloc and free
// hooks, and what context refers to, must stay usable until GOS_instance_destroy has finished, as
// its last step calls the free hook.
GOS_Inst* GOS_instance_create(void* context, GOS_AllocHook alloc, GOS_FreeHook free,
                              uint32_t table_timeout_ms) {
  if (alloc == nullptr || free == nullptr) return nullptr;
  void* memory = alloc(context, sizeof(GosInstBlock));
  if (memory == nullptr) return nullptr;
  // Value initialisation clears the ready flags and pointers that teardown tests, whatever the
  // caller's allocator left in the memory.
  auto* block = new (memory) GosInstBlock{};
  GOS_Inst* gos = &block->gib_Inst;
  GOS_InstPriv* p = &block->gib_Priv;
  gos->gos_Ops = &gos->gos_Table;
  gos->gos_Priv = p;
  GER_with_diag_init(&p->gp_Holder);
  // The hooks must be in place before the table and semaphore setup below, which is given gos to
  // allocate through, and before teardown can run.
  p->op_MemAllocate = alloc;
  p->op_MemFree = free;
  p->op_Context = context;
  p->gp_TableTimeout = table_timeout_ms;

  if (!GOS_tls_create(gos, &p->gp_TlsIndex)) {
    block->~GosInstBlock();
    free(context, memory);
    return nullptr;
  }
  p->gp_TlsReady = true;
  p->gp_RegistryMutex.gmx_Inst = gos;
  if (!InitializeCriticalSectionAndSpinCount(&p->gp_RegistryMutex.gmx_Section, kRegistrySpinCount)) {
    teardown(gos);
    return nullptr;
  }
  p->gp_RegistryReady = true;
  p->gp_EndReady = end_signal_init(p);
  // The chain stops at the first failure and the later ok tests skip their own steps, so a single
  // teardown covers them all.
  bool ok = p->gp_EndReady && gos_table_init(gos, &p->gp_Queues, kGosTableKindQueues) &&
            gos_table_init(gos, &p->gp_Semaphores, kGosTableKindSemaphores) &&
            gos_table_init(gos, &p->gp_Tasks, kGosTableKindTasks);
  struct timespec resolution {};
  p->gp_TimeScale = 1.0;
  // Creation goes on without a usable clock; the negative frequency makes GOS_time_get report
  // failure for wall time.
  p->gp_CounterFrequency = clock_getres(CLOCK_MONOTONIC, &resolution) == 0 ? kCounterFrequency : -1.0;
  // One permit, free at the start, makes this semaphore work as a lock around gp_UniqueCounter.
  ok = ok && (p->gp_UniqueLock = gos_semaphore_record_create(gos, 1, 1)) != nullptr;
  p->gp_UniqueCounter = kGosUniqueIdBase;
  ok = ok && (p->gp_StampLock = gos_semaphore_record_create(gos, 1, 1)) != nullptr;
  if (!ok) {
    teardown(gos);
    return nullptr;
  }
  // Draws from the creating thread's own sequence, so creating an instance moves that thread's
  // GOS_rand on by one.
  p->gp_StampCounter = static_cast<uint32_t>(GOS_rand());
  gos_cv_lookup_native(gos);
  // gos_Ops already points at this table, whose entries are null until the copy; filling it last
  // means that a failed creation never exposes it.
  gos->gos_Table = kGosOps;
  return gos;
}

// Blocks until the instance's tasks are gone, polling every 100 ms, so a task that does not end
// holds the caller here. A call from one of those tasks returns with the instance intact.
void GOS_instance_destroy(GOS_Inst* gos) {
  if (gos == nullptr) return;
  // A task of this instance cannot wait for itself to leave.
  if (gos->gos_Table.gos_TaskSelf != nullptr && caller_is_own_task(gos)) return;
  if (gos_priv(gos)->gp_Tasks.gtb_Lock != nullptr) {
    while (tasks_remain(gos)) GOS_sleep(gos, kDestroyPollMs);
  }
  teardown(gos);
}

// ---- clocks and sleeping ---------------------------------------------------------------------

uint32_t GOS_time_get(GOS_Inst* gos, uint32_t kind, double* seconds) {
  int64_t ticks = 0;
  if (kind == GOS_CLOCK_WALL) {
    const double frequency = gos != nullptr ? gos_priv(gos)->gp_CounterFrequency : kCounterFrequency;
    if (frequency <= 0.0 || !read_clock(CLOCK_MONOTONIC, &ticks)) {
      *seconds = 0.0;
      return GOS_TIME_FAILURE;
    }
    *seconds = static_cast<double>(ticks) / frequency;
    return GOS_TIME_OK;
  }
  if (kind == GOS_CLOCK_PROCESS) {
    if (!read_clock(CLOCK_PROCESS_CPUTIME_ID, &ticks)) return GOS_TIME_FAILURE;
    *seconds = static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
    return GOS_TIME_OK;
  }
  *seconds = 0.0;
  return GOS_TIME_BAD_KIND;
}

// *last goes in as the previous reading and comes out as the current one, so calls can be chained:
// with 10.0 stored and the clock at 12.5, *elapsed is 2.5 and *last becomes 12.5.
uint32_t GOS_time_elapsed(GOS_Inst* gos, double* last, double* elapsed) {
  double now = 0.0;
  if (GOS_time_get(gos, GOS_CLOCK_WALL, &now) != GOS_TIME_OK) {
    *last = 0.0;
    *elapsed = 0.0;
    return GOS_TIME_FAILURE;
  }
  const double difference = now - *last;
  *last = now;
  // *last has already moved to the new reading, so the next call measures from there even after
  // this failure.
  if (difference < 0.0) {
    *elapsed = 0.0;
    return GOS_TIME_FAILURE;
  }
  double scale = 1.0;
  if (gos != nullptr) scale = gos_priv(gos)->gp_TimeScale;
  *elapsed = difference / scale;
  return GOS_TIME_OK;
}

uint32_t GOS_time_scale(GOS_Inst*, double* scale) {
  *scale = 1.0;
  return GOS_TIME_OK;
}

// Sleeps, then measures and tops up at most twice. For 100 ms, a measured 98.5 ms adds 1 ms; if
// the total then reads 99.6 ms, 16 ms more follow with no further check. sleep_ms steps in when
// gos_task_run_sleep returns false.
uint32_t GOS_sleep(GOS_Inst* gos, uint32_t ms) {
  double t0 = 0.0;
  const bool have_t0 = GOS_time_get(gos, GOS_CLOCK_WALL, &t0) == GOS_TIME_OK;
  if (!gos_task_run_sleep(ms)) sleep_ms(ms);
  // Without a start time the sleep cannot be checked, so it counts as done.
  if (!have_t0) return GOS_TIME_OK;
  // Each measurement starts from its own copy of t0: GOS_time_elapsed overwrites it.
  double from = t0;
  double elapsed = 0.0;
  if (GOS_time_elapsed(gos, &from, &elapsed) == GOS_TIME_OK && ms > elapsed * kMillisPerSecond) {
    if (!gos_task_run_sleep(kSleepTopUpMs)) sleep_ms(kSleepTopUpMs);
    from = t0;
    if (GOS_time_elapsed(gos, &from, &elapsed) == GOS_TIME_OK && ms > elapsed * kMillisPerSecond) {
      if (!gos_task_run_sleep(kSleepSecondTopUpMs)) sleep_ms(kSleepSecondTopUpMs);
    }
  }
  return GOS_TIME_OK;
}

// ---- ids ---------------------------------------------------------------------------------------

uint32_t GOS_unique_id(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  if (gos_wait_for_semaphore(p->gp_UniqueLock, GOS_WAIT_BLOCK, p->gp_TableTimeout) != GOS_SEM_OK) return 0;
  p->gp_UniqueCounter += 1;
  // Skips 0 on overflow. The increment comes first, so the first id is kGosUniqueIdBase + 1, and
  // the base itself is handed out just after a wrap.
  if (p->gp_UniqueCounter == 0) p->gp_UniqueCounter = kGosUniqueIdBase;
  // Copied while the lock is held; afterwards another thread may already have moved the counter.
  const uint32_t id = p->gp_UniqueCounter;
  gos_signal_semaphore(p->gp_UniqueLock);
  return id;
}

bool GOS_timestamp_id(GOS_Inst* gos, GOS_TimestampId* out) {
  GOS_InstPriv* p = gos_priv(gos);
  if (gos_wait_for_semaphore(p->gp_StampLock, GOS_WAIT_BLOCK, p->gp_TableTimeout) != GOS_SEM_OK) return false;
  // The number is used up even if the clock then fails, which leaves a gap but no repeat.
  const uint32_t v = p->gp_StampCounter;
  p->gp_StampCounter = v + 1;
  if (gos_signal_semaphore(p->gp_StampLock) != GOS_SEM_OK) return false;
  double seconds = 0.0;
  if (GOS_time_get(gos, GOS_CLOCK_WALL, &seconds) != GOS_TIME_OK) return false;
  const auto whole = static_cast<int64_t>(seconds);
  // Seconds fill the upper bits and the counter's low 16 bits the rest: 5 s with v = 0x12345 gives
  // 0x52345. The low part comes round after 65,536 calls, so one second has room for that many
  // different ids.
  out->gti_Id = (static_cast<uint64_t>(whole) << kStampIdShift) | (v & kStampCounterMask);
  out->gti_Inst = gos;
  return true;
}

// The unsigned product wraps modulo 2^32 by design. The result is taken from bit 16 upwards
// because the low bits of such a generator repeat quickly: state 1 becomes 2745024, which shifts
// down to 41.
int GOS_rand_r(uint32_t* state) {
  *state = *state * kRandMultiplier + kRandIncrement;
  return static_cast<int>((*state >> 16) & GOS_RAND_MAX);
}

int GOS_rand() { return GOS_rand_r(&t_rand_state); }

// Affects the calling thread alone.
void GOS_srand(uint32_t seed) { t_rand_state = seed; }

// ---- error holder and fatal reports ----------------------------------------------------------------

GER_Inst* GOS_error_holder_current(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  auto* holder = static_cast<GER_Inst*>(GOS_tls_get(p->gp_TlsIndex));
  return holder != nullptr ? holder : &p->gp_Holder.gid_Base;
}

// Ends the process whether or not a hook is set, and also when the hook returns. The hook gets a
// copy it may change, or an empty diag when diag is null.
void GOS_fatal(const GER_Diag* diag) {
  const GOS_FatalHook hook = g_fatal_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    GER_Diag copy = diag != nullptr ? *diag : GER_Diag{};
    hook(&copy);
  }
  std::abort();
}

// Returns the earlier hook so that a caller can put it back; null turns the hook off. The release
// half of the exchange pairs with the acquire load in GOS_fatal, so data prepared before
// installing a hook is visible when it runs.
GOS_FatalHook GOS_fatal_hook_swap(GOS_FatalHook hook) {
  return g_fatal_hook.exchange(hook, std::memory_order_acq_rel);
}
