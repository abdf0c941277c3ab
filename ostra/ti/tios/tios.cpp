/*
 * Wraps the mutexes and semaphores of a GOS instance, builds condition variables and thread-local
 * keys on top, and keeps a process-wide GOS pointer. Each TIOS_Inst takes its memory from its own
 * GMM allocator; one instance mutex guards that allocator and the lists of keys and thread blocks.
 * A thread reaches its values through a block that thread_block assigns on first use and that goes
 * back on detach or at thread end. A failed lock, unlock or post ends in TIOS_fatal, which calls a
 * replaceable hook.
 */
#include "ostra/ti/tios/tios.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

constexpr uint32_t kFileInstance = 11757;
constexpr uint32_t kFileTls = 11756;
constexpr uint32_t kFileCv = 11751;
constexpr uint32_t kSemMaximum = 0x7FFFFFFF;
constexpr uint64_t kTiosBlockSize = 4096;
constexpr uint64_t kTiosAlignment = 8;
constexpr uint32_t kSemOk = GOS_SEM_OK;
constexpr uint32_t kSemTimedOut = GOS_SEM_TIMEOUT;
constexpr uint32_t kNoLimit = 0;  // GOS: mode 0 with time-out 0 waits without limit
constexpr uint32_t kNameBytes = 64;

void default_fatal(TIOS_Location where, const char* format, va_list args) {
  std::fprintf(stderr, "TIOS fatal at %s:%u [%u]: ", where.tl_File != nullptr ? where.tl_File : "?",
               where.tl_Line, where.tl_FileId);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::abort();
}

// Never null, since TIOS_fatal_hook_swap puts default_fatal in place of null; TIOS_fatal therefore
// calls it untested.
std::atomic<TIOS_FatalHook> g_fatal_hook{default_fatal};
std::atomic<GOS_Inst*> g_global_gos{nullptr};

// Live instances, where a thread that exits still attached finds its blocks.
std::mutex g_live_mutex;
// Linked through ti_LiveNext, newest first, and touched only under g_live_mutex.
TIOS_Inst* g_live = nullptr;

void lock_inst(TIOS_Inst* t, uint32_t file_id);
void unlock_inst(TIOS_Inst* t, uint32_t file_id);
void run_destructors(TIOS_Inst* t, TIOS_ThreadBlock* b);
void unlink_block(TIOS_Inst* t, TIOS_ThreadBlock* b);

// Kernel thread ids are above zero, which leaves 0 to mark a block nobody holds. An id can be
// reused once its thread has ended, so a block kept past that point could seem to belong to a
// later thread.
uint64_t this_thread_id() { return static_cast<uint64_t>(gettid()); }

// At its end, a thread that took a block gives back every block it still holds in a
// live instance. The blocks name their holder, so the thread keeps no table of its own
// and may hold blocks in any number of instances; destroyed ones are simply not found.
struct ExitDetach {
  bool ed_Armed = false;
  // Locks are taken in the order g_live_mutex, then instance. TIOS_destroy needs g_live_mutex to
  // take an instance off the list, so none can vanish during the walk. Key destructors run here
  // with both held and must not create or destroy an instance.
  ~ExitDetach() {
    if (!ed_Armed) return;
    const uint64_t me = this_thread_id();
    std::lock_guard<std::mutex> guard(g_live_mutex);
    for (TIOS_Inst* t = g_live; t != nullptr; t = t->ti_LiveNext) {
      // Walked under the instance lock: other threads take and give back blocks.
      lock_inst(t, kFileTls);
      for (TIOS_ThreadBlock* b = t->ti_InUse; b != nullptr;) {
        // unlink_block points tb_Next into the free list, so the successor is read first.
        TIOS_ThreadBlock* next = b->tb_Next;
        if (b->tb_Owner == me) {
          run_destructors(t, b);
          unlink_block(t, b);
        }
        b = next;
      }
      unlock_inst(t, kFileTls);
    }
  }
};
thread_local ExitDetach t_exit_detach;

void lock_inst(TIOS_Inst* t, uint32_t file_id) {
  TIOS_mutex_lock(t->ti_Mutex, TIOS_Location{__FILE__, static_cast<uint32_t>(__LINE__), file_id});
}
void unlock_inst(TIOS_Inst* t, uint32_t file_id) {
  TIOS_mutex_unlock(t->ti_Mutex, TIOS_Location{__FILE__, static_cast<uint32_t>(__LINE__), file_id});
}

// Clears every non-null value of the block that has a destructor and passes it on.
void run_destructors(TIOS_Inst* t, TIOS_ThreadBlock* b) {
  // Keys on the free list have a null destructor and are skipped. Values of keys without a
  // destructor stay in the block.
  for (TIOS_TlsKey& k : t->ti_Keys) {
    void* v = b->tb_Values[k.tk_Index];
    if (k.tk_Destructor == nullptr || v == nullptr) continue;
    // Cleared before the call, so a later pass over the block cannot hand out the same value
    // twice.
    b->tb_Values[k.tk_Index] = nullptr;
    k.tk_Destructor(v);
  }
}

// The caller holds the instance mutex. A block without a predecessor is the head of the in-use
// list, so ti_InUse itself moves on.
void unlink_block(TIOS_Inst* t, TIOS_ThreadBlock* b) {
  if (b->tb_Prev != nullptr) {
    b->tb_Prev->tb_Next = b->tb_Next;
  } else {
    t->ti_InUse = b->tb_Next;
  }
  if (b->tb_Next != nullptr) b->tb_Next->tb_Prev = b->tb_Prev;
  b->tb_Prev = nullptr;
  b->tb_Owner = 0;
  b->tb_Next = t->ti_FreeBlocks;
  t->ti_FreeBlocks = b;
}

void detach_block(TIOS_Inst* t, TIOS_ThreadBlock* b) {
  lock_inst(t, kFileTls);
  run_destructors(t, b);
  unlink_block(t, b);
  unlock_inst(t, kFileTls);
}

// The calling thread's block, taken from the free list when it has none; null when
// all are in use.
TIOS_ThreadBlock* thread_block(TIOS_Inst* t) {
  // The slot belongs to the calling thread, so the common case needs no lock.
  auto* b = static_cast<TIOS_ThreadBlock*>(GOS_tls_get(t->ti_TlsIndex));
  if (b != nullptr) return b;
  lock_inst(t, kFileTls);
  b = t->ti_FreeBlocks;
  if (b != nullptr) {
    t->ti_FreeBlocks = b->tb_Next;
    b->tb_Prev = nullptr;
    b->tb_Next = t->ti_InUse;
    if (t->ti_InUse != nullptr) t->ti_InUse->tb_Prev = b;
    t->ti_InUse = b;
    // The last holder may have left values whose keys had no destructor; a new thread must not see
    // them.
    b->tb_Values[0] = b->tb_Values[1] = nullptr;
    b->tb_Owner = this_thread_id();
  }
  unlock_inst(t, kFileTls);
  if (b != nullptr) {
    GOS_tls_set(t->ti_TlsIndex, b);
    t_exit_detach.ed_Armed = true;
  }
  return b;
}

// The instance's own mutex record is allocated before ti_Mutex exists. TIOS_alloc would try to
// lock that null mutex and end in TIOS_fatal, so the allocator is called directly; no other thread
// knows the instance yet.
void* raw_alloc(TIOS_Inst* t, uint64_t size) {
  return t->ti_Mutex != nullptr ? TIOS_alloc(t, size) : GMM_alloc(t->ti_Allocator, size, 0);
}
void raw_free(TIOS_Inst* t, void* block) {
  if (t->ti_Mutex != nullptr) {
    TIOS_free(t, block);
  } else {
    GMM_free(t->ti_Allocator, block);
  }
}

}  // namespace

// --- Instance ------------------------------------------------------------------------

TIOS_Inst* TIOS_create(GAM_Inst* gam, GOS_Inst* gos, const char* name) {
  if (gos == nullptr) return nullptr;
  const char* n = name != nullptr ? name : "";
  GMM_Inst* a = nullptr;
  if (gam != nullptr) {
    char mu_name[kNameBytes];
    GUT_snprintf(mu_name, sizeof mu_name, "ARR-TIOS %s", n);
    GMM_MuConfig c{};
    c.gmc_Base = gam;
    c.gmc_ChannelCount = 1;
    c.gmc_BaseBlockSize = kTiosBlockSize;
    c.gmc_Alignment = kTiosAlignment;
    c.gmc_Name = mu_name;
    a = GMM_mu_create(&c);
  } else {
    GMM_MaConfig c{};
    c.gmc_ChannelCount = 1;
    GUT_snprintf(c.gmc_Name, sizeof c.gmc_Name, "TIOS %s Allocator", n);
    a = GMM_ma_create(&c);
  }
  if (a == nullptr) return nullptr;
  // Zeroed memory matters: a null ti_Mutex steers raw_alloc past the lock, ti_InUse starts empty
  // and each block starts without an owner.
  auto* t = static_cast<TIOS_Inst*>(GMM_calloc(a, sizeof(TIOS_Inst), 0));
  if (t == nullptr) {
    GMM_delete(a);
    return nullptr;
  }
  t->ti_Allocator = a;
  t->ti_Gos = gos;
  t->ti_Mutex = TIOS_mutex_create(t, TIOS_Location{__FILE__, 276, kFileInstance});
  if (t->ti_Mutex == nullptr) {
    GMM_free(a, t);
    GMM_delete(a);
    return nullptr;
  }
  if (!GOS_tls_create(gos, &t->ti_TlsIndex)) {
    TIOS_Mutex* m = t->ti_Mutex;
    t->ti_Mutex = nullptr;
    GOS_mutex_destroy(m->tm_Mutex);
    GMM_free(a, m);
    GMM_free(a, t);
    GMM_delete(a);
    return nullptr;
  }
  // Chains the blocks in index order, the last ending in null. They are part of the instance, so
  // their number is a fixed limit on threads attached at once.
  for (uint32_t i = 0; i < kTiosThreadBlocks; ++i)
    t->ti_Blocks[i].tb_Next = i + 1 < kTiosThreadBlocks ? &t->ti_Blocks[i + 1] : nullptr;
  t->ti_FreeBlocks = &t->ti_Blocks[0];
  // tk_Index stays the same from here on; it picks the key's slot in every block's tb_Values.
  for (uint32_t i = 0; i < kTiosKeys; ++i) {
    t->ti_Keys[i] = TIOS_TlsKey{t, nullptr, i + 1 < kTiosKeys ? &t->ti_Keys[i + 1] : nullptr, i};
  }
  t->ti_FreeKeys = &t->ti_Keys[0];
  // Published last, so an exiting thread that walks the list finds a finished instance.
  std::lock_guard<std::mutex> guard(g_live_mutex);
  t->ti_LiveNext = g_live;
  g_live = t;
  return t;
}

// No other thread may still be using the instance, because the teardown below does not take its
// lock.
void TIOS_destroy(TIOS_Inst* t) {
  if (t == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_live_mutex);
    for (TIOS_Inst** p = &g_live; *p != nullptr; p = &(*p)->ti_LiveNext) {
      if (*p == t) {
        *p = t->ti_LiveNext;
        break;
      }
    }
  }
  // Runs while the mutex and allocator still exist, so a destructor can call TIOS_free. The blocks
  // need no unlinking, as they go with the instance.
  for (TIOS_ThreadBlock* b = t->ti_InUse; b != nullptr; b = b->tb_Next) run_destructors(t, b);
  GOS_tls_destroy(t->ti_TlsIndex);
  // The instance mutex's record is released directly: TIOS_free would lock it.
  GMM_Inst* a = t->ti_Allocator;
  TIOS_Mutex* m = t->ti_Mutex;
  t->ti_Mutex = nullptr;
  GOS_mutex_destroy(m->tm_Mutex);
  GMM_free(a, m);
  GMM_free(a, t);
  GMM_delete(a);
}

GOS_Inst* TIOS_get_gos(TIOS_Inst* t) { return t->ti_Gos; }

// The allocator comes from the unlocked create calls, so the instance mutex is what lets threads
// share it.
void* TIOS_alloc(TIOS_Inst* t, uint64_t size) {
  lock_inst(t, kFileInstance);
  void* b = GMM_alloc(t->ti_Allocator, size, 0);
  unlock_inst(t, kFileInstance);
  return b;
}

void TIOS_free(TIOS_Inst* t, void* block) {
  lock_inst(t, kFileInstance);
  GMM_free(t->ti_Allocator, block);
  unlock_inst(t, kFileInstance);
}

// --- Mutexes -------------------------------------------------------------------------

TIOS_Mutex* TIOS_mutex_create(TIOS_Inst* t, TIOS_Location) {
  auto* m = static_cast<TIOS_Mutex*>(raw_alloc(t, sizeof(TIOS_Mutex)));
  if (m == nullptr) return nullptr;
  m->tm_Inst = t;
  m->tm_Mutex = nullptr;
  if (GOS_mutex_create(t->ti_Gos, nullptr, 0, &m->tm_Mutex) != GOS_MUTEX_OK) {
    raw_free(t, m);
    return nullptr;
  }
  return m;
}

void TIOS_mutex_destroy(TIOS_Mutex* m, TIOS_Location) {
  if (m == nullptr) return;
  TIOS_Inst* t = m->tm_Inst;
  GOS_mutex_destroy(m->tm_Mutex);
  raw_free(t, m);
}

void TIOS_mutex_lock(TIOS_Mutex* m, TIOS_Location where) {
  if (m == nullptr || GOS_mutex_lock(m->tm_Mutex) != GOS_MUTEX_OK) TIOS_fatal(where, "Couldn't lock mutex!");
}

void TIOS_mutex_unlock(TIOS_Mutex* m, TIOS_Location where) {
  if (m == nullptr || GOS_mutex_unlock(m->tm_Mutex) != GOS_MUTEX_OK) TIOS_fatal(where, "Couldn't unlock mutex!");
}

// --- Semaphores ----------------------------------------------------------------------

TIOS_Sem* TIOS_sem_create(TIOS_Inst* t, uint32_t initial, const char* name, TIOS_Location) {
  auto* s = static_cast<TIOS_Sem*>(TIOS_alloc(t, sizeof(TIOS_Sem)));
  if (s == nullptr) return nullptr;
  s->ts_Inst = t;
  s->ts_Sem = nullptr;
  if (GOS_semaphore_create(t->ti_Gos, name, &s->ts_Sem, kSemMaximum, initial) != kSemOk) {
    TIOS_free(t, s);
    return nullptr;
  }
  return s;
}

void TIOS_sem_destroy(TIOS_Sem* s, TIOS_Location where) {
  if (s == nullptr) return;
  TIOS_Inst* t = s->ts_Inst;
  // The semaphore table's lock has a short time-out; a busy table is no reason to
  // end the process, so keep asking.
  uint32_t r;
  while ((r = GOS_semaphore_destroy(t->ti_Gos, s->ts_Sem)) == kSemTimedOut) {
  }
  if (r != kSemOk) TIOS_fatal(where, "Couldn't destroy semaphore.");
  TIOS_free(t, s);
}

void TIOS_sem_post(TIOS_Sem* s, TIOS_Location where) {
  if (GOS_semaphore_signal(s->ts_Inst->ti_Gos, s->ts_Sem) != kSemOk) TIOS_fatal(where, "Couldn't signal semaphore!");
}

// A timeout of 0 only tries, 250 blocks for up to 250 ms, and kTiosWaitForever becomes a blocking
// wait with 0, which GOS takes as no limit. False means the time ran out; other failures are
// fatal.
bool TIOS_sem_wait(TIOS_Sem* s, uint32_t timeout_ms, TIOS_Location where) {
  uint32_t mode = timeout_ms == 0 ? GOS_WAIT_TRY : GOS_WAIT_BLOCK;
  uint32_t wait = timeout_ms == kTiosWaitForever ? kNoLimit : timeout_ms;
  uint32_t r = GOS_semaphore_wait(s->ts_Inst->ti_Gos, s->ts_Sem, mode, wait);
  if (r == kSemOk) return true;
  if (r == kSemTimedOut) return false;
  TIOS_fatal(where, "Couldn't signal semaphore!");
  return false;
}

// --- Condition variables -------------------------------------------------------------

TIOS_Cv* TIOS_cv_create(TIOS_Inst* t, TIOS_Location where) {
  auto* cv = static_cast<TIOS_Cv*>(TIOS_alloc(t, sizeof(TIOS_Cv)));
  if (cv == nullptr) return nullptr;
  *cv = TIOS_Cv{t, nullptr, nullptr, 0};
  cv->tc_Mutex = TIOS_mutex_create(t, where);
  if (cv->tc_Mutex == nullptr) {
    TIOS_free(t, cv);
    return nullptr;
  }
  cv->tc_Sem = TIOS_sem_create(t, 0, nullptr, where);
  if (cv->tc_Sem == nullptr) {
    TIOS_mutex_destroy(cv->tc_Mutex, where);
    TIOS_free(t, cv);
    return nullptr;
  }
  return cv;
}

void TIOS_cv_destroy(TIOS_Cv* cv, TIOS_Location where) {
  if (cv == nullptr) return;
  TIOS_Inst* t = cv->tc_Inst;
  TIOS_sem_destroy(cv->tc_Sem, where);
  TIOS_mutex_destroy(cv->tc_Mutex, where);
  TIOS_free(t, cv);
}

void TIOS_cv_signal(TIOS_Cv* cv, TIOS_Location where) {
  TIOS_mutex_lock(cv->tc_Mutex, where);
  // Without a waiter nothing is posted; the semaphore would keep the count and end a later wait
  // early.
  if (cv->tc_Waiters > 0) TIOS_sem_post(cv->tc_Sem, where);
  TIOS_mutex_unlock(cv->tc_Mutex, where);
}

void TIOS_cv_broadcast(TIOS_Cv* cv, TIOS_Location where) {
  TIOS_mutex_lock(cv->tc_Mutex, where);
  // One post per waiter, so three waiters get three. Holding tc_Mutex keeps the count steady
  // during the loop.
  for (uint32_t i = 0; i < cv->tc_Waiters; ++i) TIOS_sem_post(cv->tc_Sem, where);
  TIOS_mutex_unlock(cv->tc_Mutex, where);
}

// Returns with mutex held again, after a post or after at most one slice, without saying which.
// Callers therefore test their condition in a loop and keep track of longer time-outs themselves.
void TIOS_cv_wait(TIOS_Cv* cv, TIOS_Mutex* mutex, uint32_t timeout_ms, TIOS_Location where) {
  TIOS_Location here{__FILE__, static_cast<uint32_t>(__LINE__), kFileCv};
  TIOS_mutex_lock(cv->tc_Mutex, here);
  // Counted before mutex is released: a thread that then takes mutex and signals sees the waiter.
  // Its post stays in the semaphore if it arrives before the wait below begins.
  ++cv->tc_Waiters;
  TIOS_mutex_unlock(cv->tc_Mutex, here);
  TIOS_mutex_unlock(mutex, where);
  uint32_t slice = timeout_ms < kTiosCvSliceMs ? timeout_ms : kTiosCvSliceMs;
  TIOS_sem_wait(cv->tc_Sem, slice, where);
  TIOS_mutex_lock(mutex, where);
  TIOS_mutex_lock(cv->tc_Mutex, here);
  --cv->tc_Waiters;
  TIOS_mutex_unlock(cv->tc_Mutex, here);
}

// --- Thread-local storage ------------------------------------------------------------

TIOS_TlsKey* TIOS_tls_key_create(TIOS_Inst* t, TIOS_Destructor destructor, TIOS_Location) {
  lock_inst(t, kFileTls);
  TIOS_TlsKey* k = t->ti_FreeKeys;
  if (k != nullptr) {
    t->ti_FreeKeys = k->tk_NextFree;
    k->tk_NextFree = nullptr;
    k->tk_Destructor = destructor;
  }
  unlock_inst(t, kFileTls);
  return k;
}

void TIOS_tls_key_delete(TIOS_TlsKey* k, TIOS_Location) {
  if (k == nullptr) return;
  TIOS_Inst* t = k->tk_Inst;
  lock_inst(t, kFileTls);
  // Already on the free list here, but the lock keeps TIOS_tls_key_create from handing the key out
  // until its destructor is cleared.
  k->tk_NextFree = t->ti_FreeKeys;
  t->ti_FreeKeys = k;
  for (TIOS_ThreadBlock* b = t->ti_InUse; b != nullptr; b = b->tb_Next) {
    void* v = b->tb_Values[k->tk_Index];
    // Cleared even without a destructor, or the next user of this key would find the old value.
    b->tb_Values[k->tk_Index] = nullptr;
    if (v != nullptr && k->tk_Destructor != nullptr) k->tk_Destructor(v);
  }
  k->tk_Destructor = nullptr;
  unlock_inst(t, kFileTls);
}

void TIOS_tls_set(TIOS_TlsKey* k, void* value, TIOS_Location) {
  TIOS_ThreadBlock* b = thread_block(k->tk_Inst);
  if (b != nullptr) b->tb_Values[k->tk_Index] = value;
}

void* TIOS_tls_get(TIOS_TlsKey* k, TIOS_Location) {
  TIOS_ThreadBlock* b = thread_block(k->tk_Inst);
  return b != nullptr ? b->tb_Values[k->tk_Index] : nullptr;
}

bool TIOS_thread_attach(TIOS_Inst* t, TIOS_Location) { return thread_block(t) != nullptr; }

void TIOS_thread_detach(TIOS_Inst* t, TIOS_Location) {
  // Asks the slot directly, since thread_block would take a block just to return it.
  auto* b = static_cast<TIOS_ThreadBlock*>(GOS_tls_get(t->ti_TlsIndex));
  if (b == nullptr) return;
  detach_block(t, b);
  // Cleared once the block is back; a stale pointer would let this thread write into a block
  // another may have taken.
  GOS_tls_set(t->ti_TlsIndex, nullptr);
}

// --- Process-wide --------------------------------------------------------------------

TIOS_FatalHook TIOS_fatal_hook_swap(TIOS_FatalHook hook) {
  return g_fatal_hook.exchange(hook != nullptr ? hook : default_fatal);
}

void TIOS_fatal(TIOS_Location where, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_fatal_hook.load()(where, format, args);
  va_end(args);
}

void ARR_set_global_gos(GOS_Inst* gos) { g_global_gos.store(gos); }

// Clears the pointer only if it still is gos: after setting A and then B, releasing A leaves B in
// place. A failed exchange writes the current value into expected, hence the local copy.
void ARR_release_global_gos(GOS_Inst* gos) {
  GOS_Inst* expected = gos;
  g_global_gos.compare_exchange_strong(expected, nullptr);
}

GOS_Inst* ARR_get_global_gos() { return g_global_gos.load(); }

// Gives a bare GOS_Mutex with no TIOS_Inst behind it, for use with GOS calls and not
// TIOS_mutex_destroy. Null without a global GOS or when creation fails.
GOS_Mutex* ARR_global_mutex_create() {
  GOS_Inst* gos = g_global_gos.load();
  GOS_Mutex* m = nullptr;
  if (gos == nullptr || GOS_mutex_create(gos, nullptr, 0, &m) != GOS_MUTEX_OK) return nullptr;
  return m;
}
