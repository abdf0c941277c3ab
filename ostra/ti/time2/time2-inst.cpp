/*
 * Sets up and tears down timing instances, their per-thread contexts and one optional process-wide
 * instance. A context is counted: its base timer, the thread's slot, each caller and each block
 * from time2_tc_alloc hold one use, and the context is destroyed when a drop brings the count to
 * 1. ttc_Lock guards that count and the context's allocator, while ti2_ListLock guards the context
 * list and the identifier blocks. The first TIME2_thread_context_get on a thread builds, stores
 * and links its context, and later calls find it in the slot. Teardown stops the monitor task
 * first, because that task holds a context too.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/time2/time2-priv.h"

namespace {

#define INST_HERE TIOS_HERE(kTime2InstFileId)

constexpr uint64_t kInstAlignment = 8;
constexpr uint32_t kGlobalGosTimeoutMs = 10000;
constexpr uint64_t kGlobalBlockSize = 4096;
constexpr uint32_t kContextLogChars = 1000;
constexpr uint32_t kNameBytes = 32;
// A block that starts above this value is the final one: take_id_block then closes the range
// instead of adding kTime2IdBlock to the start.
constexpr uint32_t kLastIdBlockStart = 0xFFFFFEFF;

// Counts creations and is not lowered on destroy, so a later instance does not reuse the number in
// an earlier one's name.
std::atomic<int32_t> g_instance_count{0};

// Callers carry on after this call: they clean up and return null or an empty range in case the
// report comes back.
void inst_fatal(uint32_t line, const char* message) { time2_fatal(kTime2InstFileId, line, message); }

// ---- clocks ----------------------------------------------------------------------------

const TIME2_ClockTable kDefaultClocks = {TIME2_wall_ticks, TIME2_process_ticks, TIME2_thread_ticks,
                                         TIME2_counter_frequency, TIME2_cpu_frequency};
// Holds a bare pointer, so a table that is swapped in must stay alive for as long as it is
// installed.
std::atomic<const TIME2_ClockTable*> g_clocks{&kDefaultClocks};

// ---- identifiers ----------------------------------------------------------------------

void take_id_block(TIME2_ThreadContext* c) {
  // Gives the context a private range of identifiers, so that single identifiers can later be
  // taken without a lock. ti2_NextIdBlock starts zeroed: the first block runs from 0 to
  // kTime2IdBlock - 1 and the second starts at kTime2IdBlock.
  TIME2_Inst* inst = c->ttc_Instance;
  TIOS_mutex_lock(inst->ti2_ListLock, INST_HERE);
  const uint32_t start = inst->ti2_NextIdBlock;
  // A next start of kTime2NoId means the range is used up. Equal ttc_NextId and ttc_IdLimit then
  // form an empty range, which time2_metric_id_next turns into kTime2NoId for its caller.
  if (start == kTime2NoId) {
    TIOS_mutex_unlock(inst->ti2_ListLock, INST_HERE);
    inst_fatal(__LINE__, "Ran out of metric identifiers!");
    c->ttc_NextId = c->ttc_IdLimit = kTime2NoId;
    return;
  }
  inst->ti2_NextIdBlock = start > kLastIdBlockStart ? kTime2NoId : start + kTime2IdBlock;
  c->ttc_NextId = start;
  // The limit is exclusive. For the final block it is kTime2NoId, which keeps that value from
  // being handed out as an identifier.
  c->ttc_IdLimit = inst->ti2_NextIdBlock;
  TIOS_mutex_unlock(inst->ti2_ListLock, INST_HERE);
}

// ---- contexts -------------------------------------------------------------------------

void destroy_context(TIME2_ThreadContext* c);

// Drops one use; the caller holds nothing. Destroys the context when only its base
// timer is left.
void drop_use(TIME2_ThreadContext* c) {
  // The count is copied under the lock and tested after the unlock, because destroy_context
  // destroys this same lock. A count of 3 drops to 2 and the context stays; a count of 2 drops to
  // 1 and it goes.
  TIOS_mutex_lock(c->ttc_Lock, INST_HERE);
  const uint32_t left = --c->ttc_Uses;
  TIOS_mutex_unlock(c->ttc_Lock, INST_HERE);
  if (left == 1) destroy_context(c);
}

// Takes the context out of the instance's list. A context from TIME2_thread_context_create_for, or
// one whose slot could not be set, was not linked, and ttc_Linked makes the call harmless for it.
void unlink_context(TIME2_ThreadContext* c) {
  TIME2_Inst* inst = c->ttc_Instance;
  TIOS_mutex_lock(inst->ti2_ListLock, INST_HERE);
  if (c->ttc_Linked) {
    // Without a predecessor the context is the head, so the instance's own pointer has to move on.
    if (c->ttc_Prev != nullptr) {
      c->ttc_Prev->ttc_Next = c->ttc_Next;
    } else {
      inst->ti2_Contexts = c->ttc_Next;
    }
    if (c->ttc_Next != nullptr) c->ttc_Next->ttc_Prev = c->ttc_Prev;
    c->ttc_Linked = 0;
  }
  TIOS_mutex_unlock(inst->ti2_ListLock, INST_HERE);
}

// Ends a context whatever its count is, so TIME2_instance_destroy can also use it on contexts that
// are still held. The order matters: writer, base timer, list entry, lock, and last the memory
// that holds them.
void destroy_context(TIME2_ThreadContext* c) {
  // Read what the frees below need before they run.
  TIMM_Inst* handle = c->ttc_Allocator;
  TIME2_Metric* base = c->ttc_BaseTimer;
  c->ttc_Uses = 1;  // the frees below must not destroy it again
  // The field is cleared before the detach, so the timer calls below find no writer and record no
  // events.
  if (c->ttc_Writer != nullptr) {
    TIME2_EventWriter* w = c->ttc_Writer;
    c->ttc_Writer = nullptr;
    TIME2_eventlog_detach(w);
  }
  if (base != nullptr) {
    // The base timer is stopped only on the context's own thread; from another thread its elapsed
    // time is taken as it stands.
    if (time2_tc_is_current(c)) TIME2_timer_stop(base, c);
    // Contexts marked by time2_tc_mark_accounted, such as the monitor task's, leave without this
    // message.
    if (!c->ttc_Accounted) {
      const uint64_t f = TIME2_timer_frequency(base);
      const uint64_t v = TIME2_timer_elapsed(base);
      time2_message(1, "Unaccounted thread time (thread id: %llu): %llu %s",
                    static_cast<unsigned long long>(c->ttc_ThreadId),
                    static_cast<unsigned long long>(time2_ticks_shown(v, f)), f > 1 ? "ms" : "ticks");
    }
    // Freeing the base timer takes the count from 1 to 0, which does not match the test for 1 in
    // time2_tc_free. Its tm_Reported flag keeps TIME2_metric_destroy from fetching a context for a
    // report in the middle of this teardown.
    c->ttc_BaseTimer = nullptr;
    TIME2_metric_destroy(base, nullptr);
  }
  unlink_context(c);
  TIOS_mutex_destroy(c->ttc_Lock, INST_HERE);
  // The context lies inside its own allocator, so it is freed first and the allocator is reached
  // through the local copy.
  GMM_free(TIMM_get_gmm(handle), c);
  TIMM_destroy(handle);
}

// The thread's reference goes when the thread ends.
void time2_tls_release(void* value) { TIME2_thread_context_release(static_cast<TIME2_ThreadContext*>(value)); }

// A new context for thread_id with its base timer running; nothing listed yet. Null
// (after the fatal report) when a part cannot be had.
TIME2_ThreadContext* make_context(TIME2_Inst* inst, uint32_t thread_id) {
  char name[kNameBytes];
  GUT_snprintf(name, sizeof(name), "ARR-TIME2 TC %p.%lu", static_cast<void*>(inst),
               static_cast<unsigned long>(thread_id));
  // Each context gets its own allocator; time2_tc_alloc, time2_tc_realloc and time2_tc_free work
  // on it under ttc_Lock.
  TIMM_Inst* handle = TIMM_create(inst->ti2_Base, 0, kInstAlignment, name);
  if (handle == nullptr) {
    inst_fatal(__LINE__, "Could not create memory allocator for thread context!");
    return nullptr;
  }
  // Zeroed memory gives a count of 0, no links and no writer. The code below and unlink_context
  // rely on that.
  auto* c = static_cast<TIME2_ThreadContext*>(GMM_calloc(TIMM_get_gmm(handle), sizeof(TIME2_ThreadContext), 0));
  if (c == nullptr) {
    TIMM_destroy(handle);
    inst_fatal(__LINE__, "Could not allocate memory for thread context!");
    return nullptr;
  }
  c->ttc_Instance = inst;
  c->ttc_Allocator = handle;
  c->ttc_Lock = TIOS_mutex_create(inst->ti2_Tios, INST_HERE);
  if (c->ttc_Lock == nullptr) {
    GMM_free(TIMM_get_gmm(handle), c);
    TIMM_destroy(handle);
    inst_fatal(__LINE__, "Could not create lock for thread context!");
    return nullptr;
  }
  c->ttc_ThreadId = thread_id;
  // Attached before the base timer is created, so that the timer's define event can be recorded.
  if (inst->ti2_EventLog != nullptr) c->ttc_Writer = TIME2_eventlog_attach(inst->ti2_EventLog);
  take_id_block(c);
  // Allocating this record goes through time2_tc_alloc and raises the count to 1, the level that
  // means only the base timer is left.
  TIME2_Metric* base = TIME2_metric_create(c, kTime2StackTimer, "Base Stack Timer", 0, 0);
  if (base == nullptr) {
    if (c->ttc_Writer != nullptr) TIME2_eventlog_detach(c->ttc_Writer);
    TIOS_mutex_destroy(c->ttc_Lock, INST_HERE);
    GMM_free(TIMM_get_gmm(handle), c);
    TIMM_destroy(handle);
    return nullptr;
  }
  // Marked as reported so that destroying it does not print it as a forgotten metric.
  base->tm_Reported = 1;
  c->ttc_BaseTimer = base;
  // Entry 0 of the stack, running.
  auto* t = reinterpret_cast<TIME2_Timer*>(base);
  c->ttc_Stack[0] = base;
  c->ttc_Depth = 1;
  t->tt_Running = t->tt_Active = 1;
  t->tt_Thread = thread_id;
  t->tt_Start = time2_clocks()->tct_Thread();
  return c;
}

}  // namespace

// Returns the table that was in use, so a caller can put it back later; null restores the default
// clocks.
const TIME2_ClockTable* TIME2_clock_table_swap(const TIME2_ClockTable* table) {
  return g_clocks.exchange(table != nullptr ? table : &kDefaultClocks);
}

const TIME2_ClockTable* time2_clocks() { return g_clocks.load(std::memory_order_acquire); }

void time2_fatal(uint32_t file_id, uint32_t line, const char* message) {
  TIOS_fatal(TIOS_Location{__FILE__, line, file_id}, "TIME2 ERROR: %s", message);
}

// ---- instance --------------------------------------------------------------------------

TIME2_Inst* TIME2_instance_create(GAM_Inst* base, GOS_Inst* gos, GIO_Stream* stream, uint8_t print,
                                  uint8_t report_on_destroy, uint8_t monitor) {
  if (base == nullptr || gos == nullptr) return nullptr;
  GIO_std_streams_init();  // reports go to the standard output
  char name[kNameBytes];
  GUT_snprintf(name, sizeof(name), "ARR-TIME2 Inst %d", g_instance_count.fetch_add(1) + 1);
  TIMM_Inst* handle = TIMM_create(base, 0, kInstAlignment, name);
  if (handle == nullptr) return nullptr;
  auto* inst = static_cast<TIME2_Inst*>(GMM_calloc(TIMM_get_gmm(handle), sizeof(TIME2_Inst), 0));
  if (inst == nullptr) {
    TIMM_destroy(handle);
    return nullptr;
  }
  // The instance was zeroed, so a part that is not reached below stays null and the failure branch
  // can tell what exists.
  inst->ti2_Base = base;
  inst->ti2_Allocator = handle;
  inst->ti2_Print = print;
  inst->ti2_ReportOnDestroy = report_on_destroy;
  // Once a step fails, ok stays false and the later steps are skipped.
  bool ok = (inst->ti2_Tios = TIOS_create(base, gos, name)) != nullptr;
  ok = ok && (inst->ti2_ContextSlot = TIOS_tls_key_create(inst->ti2_Tios, time2_tls_release, INST_HERE)) != nullptr;
  ok = ok && (inst->ti2_ListLock = TIOS_mutex_create(inst->ti2_Tios, INST_HERE)) != nullptr;
  ok = ok && (inst->ti2_ReportLock = TIOS_mutex_create(inst->ti2_Tios, INST_HERE)) != nullptr;
  if (ok && stream != nullptr) ok = (inst->ti2_EventLog = TIME2_eventlog_create(inst->ti2_Tios, handle, stream)) != nullptr;
  // The monitor comes last because its task starts at once and uses the thread slot, the list lock
  // and the event log. It also means the failure branch has no monitor to stop.
  if (ok && monitor) ok = (inst->ti2_Monitor = TIME2_memmon_create(handle, inst)) != nullptr;
  if (!ok) {
    if (inst->ti2_EventLog != nullptr) TIME2_eventlog_destroy(handle, inst->ti2_EventLog);
    if (inst->ti2_ReportLock != nullptr) TIOS_mutex_destroy(inst->ti2_ReportLock, INST_HERE);
    if (inst->ti2_ListLock != nullptr) TIOS_mutex_destroy(inst->ti2_ListLock, INST_HERE);
    if (inst->ti2_ContextSlot != nullptr) TIOS_tls_key_delete(inst->ti2_ContextSlot, INST_HERE);
    if (inst->ti2_Tios != nullptr) TIOS_destroy(inst->ti2_Tios);
    GMM_free(TIMM_get_gmm(handle), inst);
    TIMM_destroy(handle);
    return nullptr;
  }
  return inst;
}

// Undoes TIME2_instance_create. Contexts that are still held are destroyed as well, so callers
// must be done with them before this call.
void TIME2_instance_destroy(TIME2_Inst* inst) {
  if (inst == nullptr) return;
  TIMM_Inst* handle = inst->ti2_Allocator;
  if (inst->ti2_Monitor != nullptr) {
    TIME2_memmon_destroy(handle, inst->ti2_Monitor);
    inst->ti2_Monitor = nullptr;
  }
  // Deleting the key hands every thread's reference to time2_tls_release.
  TIOS_tls_key_delete(inst->ti2_ContextSlot, INST_HERE);
  // From here on TIME2_thread_context_get returns null, so the teardown below cannot bring a new
  // context into being.
  inst->ti2_ContextSlot = nullptr;
  while (inst->ti2_Contexts != nullptr) destroy_context(inst->ti2_Contexts);
  // The log goes after the contexts, since destroying a context detaches its writer from it.
  if (inst->ti2_EventLog != nullptr) TIME2_eventlog_destroy(handle, inst->ti2_EventLog);
  TIOS_mutex_destroy(inst->ti2_ReportLock, INST_HERE);
  TIOS_mutex_destroy(inst->ti2_ListLock, INST_HERE);
  TIOS_destroy(inst->ti2_Tios);
  GMM_free(TIMM_get_gmm(handle), inst);
  TIMM_destroy(handle);
}

void TIME2_instance_mark(TIME2_Inst* inst) {
  if (inst != nullptr) inst->ti2_Mark = 1;
}

void TIME2_thread_register(TIME2_Inst* inst) {
  if (inst != nullptr && !TIOS_thread_attach(inst->ti2_Tios, INST_HERE))
    inst_fatal(__LINE__, "Failed to register temporary thread with TIME2");
}

void TIME2_thread_unregister(TIME2_Inst* inst) {
  if (inst != nullptr) TIOS_thread_detach(inst->ti2_Tios, INST_HERE);
}

// ---- contexts ----------------------------------------------------------------------------

TIME2_ThreadContext* TIME2_thread_context_get(TIME2_Inst* inst) {
  // The slot is null once the instance has begun to go down.
  if (inst == nullptr || inst->ti2_ContextSlot == nullptr) return nullptr;
  auto* c = static_cast<TIME2_ThreadContext*>(TIOS_tls_get(inst->ti2_ContextSlot, INST_HERE));
  if (c != nullptr) {
    // A repeat call adds a use for this caller, which has to be paired with
    // TIME2_thread_context_release.
    TIOS_mutex_lock(c->ttc_Lock, INST_HERE);
    ++c->ttc_Uses;
    TIOS_mutex_unlock(c->ttc_Lock, INST_HERE);
    return c;
  }
  c = make_context(inst, time2_task_id(inst->ti2_Tios));
  if (c == nullptr) return nullptr;
  TIOS_tls_set(inst->ti2_ContextSlot, c, INST_HERE);
  if (TIOS_tls_get(inst->ti2_ContextSlot, INST_HERE) != c) {
    // No thread block left: a context nobody could find again would leak.
    c->ttc_Uses = 2;
    drop_use(c);
    return nullptr;
  }
  // The new context becomes the head of the list; its ttc_Prev is still null from the zeroed
  // allocation.
  TIOS_mutex_lock(inst->ti2_ListLock, INST_HERE);
  c->ttc_Next = inst->ti2_Contexts;
  if (c->ttc_Next != nullptr) c->ttc_Next->ttc_Prev = c;
  inst->ti2_Contexts = c;
  c->ttc_Linked = 1;
  TIOS_mutex_unlock(inst->ti2_ListLock, INST_HERE);
  TIOS_mutex_lock(c->ttc_Lock, INST_HERE);
  // One use is for the slot, given back by time2_tls_release, and one for the caller. With the
  // base timer that makes 3, so after the caller's release the context lives on at 2 until the
  // thread ends.
  c->ttc_Uses += 2;
  TIOS_mutex_unlock(c->ttc_Lock, INST_HERE);
  return c;
}

void TIME2_thread_context_release(TIME2_ThreadContext* c) {
  if (c != nullptr) drop_use(c);
}

// Builds a context that is neither stored in a slot nor linked. It starts with 2 uses, so the
// caller's one release destroys it unless metrics still hold it. TIME2_instance_destroy does not
// find it, so it must be released before that.
TIME2_ThreadContext* TIME2_thread_context_create_for(TIME2_Inst* inst, uint32_t thread_id) {
  if (inst == nullptr) return nullptr;
  TIME2_ThreadContext* c = make_context(inst, thread_id);
  if (c != nullptr) c->ttc_Uses += 1;
  return c;
}

void TIME2_thread_context_log(TIME2_ThreadContext* c, const char* format, ...) {
  if (c == nullptr || c->ttc_Writer == nullptr || format == nullptr) return;
  char text[kContextLogChars + 1];
  va_list args;
  va_start(args, format);
  const int64_t n = GUT_vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // An empty text or a failed format records no event.
  if (n > 0) TIME2_event_text(c->ttc_Writer, static_cast<uint32_t>(n), text);
}

// Each block that is handed out adds a use, so a context outlives its thread while metrics made
// from it remain. A failed allocation adds none.
void* time2_tc_alloc(TIME2_ThreadContext* c, uint64_t bytes) {
  if (c == nullptr) return nullptr;
  TIOS_mutex_lock(c->ttc_Lock, INST_HERE);
  void* p = GMM_alloc(TIMM_get_gmm(c->ttc_Allocator), bytes, 0);
  if (p != nullptr) ++c->ttc_Uses;
  TIOS_mutex_unlock(c->ttc_Lock, INST_HERE);
  return p;
}

// Counterpart of time2_tc_alloc. It may destroy the context, so the caller must not touch the
// context after freeing what could be its last block. A null block leaves the count alone.
void time2_tc_free(TIME2_ThreadContext* c, void* block) {
  if (c == nullptr || block == nullptr) return;
  TIOS_mutex_lock(c->ttc_Lock, INST_HERE);
  GMM_free(TIMM_get_gmm(c->ttc_Allocator), block);
  const uint32_t left = --c->ttc_Uses;
  TIOS_mutex_unlock(c->ttc_Lock, INST_HERE);
  if (left == 1) destroy_context(c);
}

// Resizing keeps the one use the block already has; a null block goes through time2_tc_alloc so
// that it gets counted.
void* time2_tc_realloc(TIME2_ThreadContext* c, void* block, uint64_t bytes) {
  if (c == nullptr) return nullptr;
  if (block == nullptr) return time2_tc_alloc(c, bytes);
  TIOS_mutex_lock(c->ttc_Lock, INST_HERE);
  void* p = GMM_realloc(TIMM_get_gmm(c->ttc_Allocator), block, bytes);
  TIOS_mutex_unlock(c->ttc_Lock, INST_HERE);
  return p;
}

TIME2_Inst* time2_tc_instance(TIME2_ThreadContext* c) { return c != nullptr ? c->ttc_Instance : nullptr; }

void time2_tc_mark_accounted(TIME2_ThreadContext* c) {
  if (c != nullptr) c->ttc_Accounted = 1;
}

bool time2_tc_is_current(TIME2_ThreadContext* c) {
  if (c == nullptr) return false;
  // The system id of a thread never changes: ask once per thread.
  thread_local uint32_t t_id = 0;
  // 0 stands for not asked yet.
  if (t_id == 0) GOS_task_self(TIOS_get_gos(c->ttc_Instance->ti2_Tios), &t_id);
  return t_id == c->ttc_ThreadId;
}

// Takes the next identifier of the context's range and fetches a new block when the range is
// empty. It takes no context lock, so only the context's own thread may call it; time2_metric_init
// checks for that.
uint32_t time2_metric_id_next(TIME2_ThreadContext* c) {
  if (c == nullptr) return kTime2NoId;
  if (c->ttc_NextId >= c->ttc_IdLimit) {
    take_id_block(c);
    if (c->ttc_NextId >= c->ttc_IdLimit) return kTime2NoId;
  }
  return c->ttc_NextId++;
}

// ---- the process-wide instance -------------------------------------------------------------

namespace {

// Serialises start and stop. Readers of g_global do not take it.
std::mutex g_global_lock;
std::atomic<TIME2_Inst*> g_global{nullptr};
GMM_Inst* g_global_ma = nullptr;
GOS_Inst* g_global_gos = nullptr;
GAM_Inst* g_global_gam = nullptr;
GIO_Stream* g_global_stream = nullptr;

// Releases in the reverse order of creation, because the later parts were built on the earlier
// ones. It accepts a half-built set, and the nulls allow another start.
void global_release() {
  if (g_global_stream != nullptr) GIO_close(g_global_stream);
  if (g_global_gam != nullptr) g_global_gam->gam_Delete(g_global_gam, nullptr);
  if (g_global_gos != nullptr) GOS_instance_destroy(g_global_gos);
  if (g_global_ma != nullptr) GMM_delete(g_global_ma);
  g_global_stream = nullptr;
  g_global_gam = nullptr;
  g_global_gos = nullptr;
  g_global_ma = nullptr;
}

}  // namespace

TIME2_Inst* TIME2_global_instance() { return g_global.load(std::memory_order_acquire); }

bool TIME2_global_start(const char* path, uint8_t print, uint8_t report_on_destroy) {
  std::lock_guard<std::mutex> guard(g_global_lock);
  // Already running counts as success, and the arguments of this call are then ignored.
  if (g_global.load() != nullptr) return true;
  GMM_MaConfig ma{};
  ma.gmc_ChannelCount = 1;
  std::strncpy(ma.gmc_Name, "ARR-TIME2 Global", sizeof(ma.gmc_Name) - 1);
  g_global_ma = GMM_ma_create(&ma);
  // A part that fails leaves its pointer null, so the following ones are skipped and ok ends up
  // false.
  if (g_global_ma != nullptr)
    g_global_gos = GOS_instance_create(
        nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); },
        kGlobalGosTimeoutMs);
  if (g_global_gos != nullptr) {
    GAM_StdConfig c{nullptr, g_global_gos, kGlobalBlockSize, kInstAlignment, 1, 0, "TIME2 Global GAM Allocator", 1};
    g_global_gam = GAM_std_create(&c);
  }
  bool ok = g_global_gam != nullptr;
  // The log is binary: a text-mode open would change its bytes on a host that
  // translates line ends.
  if (ok && path != nullptr) ok = GIO_stream_open_file(path, GIO_MODE_WRITE, 0, g_global_ma, &g_global_stream) == 0;
  TIME2_Inst* inst = nullptr;
  // Without a path the stream is null, and the instance then has no event log.
  if (ok) inst = TIME2_instance_create(g_global_gam, g_global_gos, g_global_stream, print, report_on_destroy, 1);
  if (inst == nullptr) {
    global_release();
    return false;
  }
  // Published only when complete: a reader that loads this pointer with acquire sees a finished
  // instance.
  g_global.store(inst, std::memory_order_release);
  return true;
}

void TIME2_global_stop() {
  std::lock_guard<std::mutex> guard(g_global_lock);
  // The pointer is withdrawn before anything is destroyed. A pointer fetched earlier is not
  // protected by this, so other threads must have finished with the instance.
  TIME2_Inst* inst = g_global.exchange(nullptr);
  if (inst == nullptr) return;
  TIME2_instance_destroy(inst);
  global_release();
}

// Returns true whether or not an instance runs; a failed registration is reported through
// inst_fatal instead.
bool TIME2_global_thread_register() {
  TIME2_Inst* inst = TIME2_global_instance();
  if (inst == nullptr) return true;
  TIME2_thread_register(inst);
  return true;
}

void TIME2_global_thread_unregister() { TIME2_thread_unregister(TIME2_global_instance()); }
