// Pool semaphores (an atomic record lock over two kernel semaphores) and the named
// semaphores of the instance's semaphore table.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ostra/pell/pell-core/gos/gos-priv.h"

namespace {

constexpr long kNanosPerSecond = 1000000000L;
constexpr long kNanosPerMilli = 1000000L;
constexpr uint32_t kMillisPerSecond = 1000;

}  // namespace

// ---- kernel semaphore -------------------------------------------------------------------

void gos_deadline_after(uint32_t ms, struct timespec* out) {
  // Must be the same clock that gos_monotonic_cond_init selects, or the absolute deadline would
  // mean nothing to the timed wait.
  clock_gettime(CLOCK_MONOTONIC, out);
  out->tv_sec += ms / kMillisPerSecond;
  out->tv_nsec += static_cast<long>(ms % kMillisPerSecond) * kNanosPerMilli;
  // One carry is enough, as both parts are below a second. Adding 1500 ms at 10 s and 700000000 ns
  // gives 11 s and 1200000000 ns, which becomes 12 s and 200000000 ns. A timed wait rejects
  // nanoseconds of a full second or more.
  if (out->tv_nsec >= kNanosPerSecond) {
    out->tv_sec += 1;
    out->tv_nsec -= kNanosPerSecond;
  }
}

bool gos_monotonic_cond_init(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

bool gos_ksem_init(GosKernelSem* k, int32_t maximum, int32_t initial) {
  if (pthread_mutex_init(&k->gks_Mutex, nullptr) != 0) return false;
  if (!gos_monotonic_cond_init(&k->gks_Cond)) {
    pthread_mutex_destroy(&k->gks_Mutex);
    return false;
  }
  k->gks_Count = initial;
  k->gks_Maximum = maximum;
  return true;
}

void gos_ksem_fini(GosKernelSem* k) {
  pthread_cond_destroy(&k->gks_Cond);
  pthread_mutex_destroy(&k->gks_Mutex);
}

// The count is raised under the mutex before one waiter is signalled, so a release that comes
// before the wait is kept in the count and not lost.
bool gos_ksem_release(GosKernelSem* k) {
  pthread_mutex_lock(&k->gks_Mutex);
  bool ok = k->gks_Count < k->gks_Maximum;
  if (ok) {
    k->gks_Count += 1;
    pthread_cond_signal(&k->gks_Cond);
  }
  pthread_mutex_unlock(&k->gks_Mutex);
  return ok;
}

GosKernelWait gos_ksem_wait(GosKernelSem* k, uint32_t ms) {
  struct timespec deadline {};
  // Fixed once, before the mutex is taken, so neither spurious wake-ups nor time spent getting the
  // mutex extend the wait. With 0 ms the deadline is already due and an empty semaphore times out
  // at once.
  if (ms != kGosWaitForever) gos_deadline_after(ms, &deadline);
  GosKernelWait result = kGosKernelWoken;
  pthread_mutex_lock(&k->gks_Mutex);
  while (k->gks_Count == 0) {
    int rc = ms == kGosWaitForever ? pthread_cond_wait(&k->gks_Cond, &k->gks_Mutex)
                                   : pthread_cond_timedwait(&k->gks_Cond, &k->gks_Mutex, &deadline);
    // A release may have raised the count just as the time ran out. That token is left in place,
    // and gos_wait_for_semaphore decides whether it must be collected.
    if (rc == ETIMEDOUT) {
      result = kGosKernelTimedOut;
      break;
    }
    if (rc != 0) {
      result = kGosKernelFailed;
      break;
    }
  }
  if (result == kGosKernelWoken) k->gks_Count -= 1;
  pthread_mutex_unlock(&k->gks_Mutex);
  return result;
}

// ---- pool records ---------------------------------------------------------------------------

// The record lock: an atomic count, blocking on the lock handle only when contended.
bool gos_record_lock(GOS_Semaphore* s) {
  // The old value tells the outcome. The first thread sees 1 and owns the lock; a second sees 0,
  // takes the count to -1 and sleeps on the handle.
  if (s->gsm_LockCount.fetch_sub(1, std::memory_order_acq_rel) < 1)
    return gos_ksem_wait(&s->gsm_Handles->gsh_Lock, kGosWaitForever) == kGosKernelWoken;
  return true;
}

bool gos_record_unlock(GOS_Semaphore* s) {
  // With one sleeper the count goes from -1 to 0, so a token is released to it. When that thread
  // unlocks in turn, the count goes from 0 to 1 and nobody needs waking.
  if (s->gsm_LockCount.fetch_add(1, std::memory_order_acq_rel) + 1 <= 0)
    return gos_ksem_release(&s->gsm_Handles->gsh_Lock);
  return true;
}

GOS_Semaphore* gos_semaphore_record_create(GOS_Inst* gos, uint32_t maximum, uint32_t initial) {
  // The counts are signed: a maximum of 2^31 or more would overflow at the first
  // signal, and a maximum of 0 or an initial count above the maximum can never be
  // right. The system's semaphores refuse them too.
  if (maximum == 0 || maximum > static_cast<uint32_t>(kGosKernelUnbounded) || initial > maximum) return nullptr;
  GOS_InstPriv* p = gos_priv(gos);
  GOS_Semaphore* s = nullptr;
  for (GOS_Semaphore& r : p->gp_Pool) {
    // Creators run under different locks (tables, queues, set-up): claim atomically.
    if (r.gsm_InUse.exchange(1, std::memory_order_acq_rel) == 0) {
      s = &r;
      break;
    }
  }
  if (s == nullptr) return nullptr;
  // From here on the slot is claimed, so each failure has to put gsm_InUse back to 0 or the pool
  // would lose the slot for good.
  auto* h = static_cast<GosSemHandles*>(gos_alloc(gos, sizeof(GosSemHandles)));
  const auto max = static_cast<int32_t>(maximum);
  // The record's count keeps the maximum; wake-up tokens for registered waiters may
  // outnumber it for a moment (two waiters on a semaphore of maximum 1 signalled twice
  // before the first wakes), so the wait handle itself is unbounded.
  if (h == nullptr || !gos_ksem_init(&h->gsh_Wait, kGosKernelUnbounded, 0)) {
    gos_free(gos, h);
    s->gsm_InUse.store(0, std::memory_order_release);
    return nullptr;
  }
  // Starts empty because the free state of the record lock is the 1 in gsm_LockCount; this handle
  // only carries hand-overs to sleeping threads.
  if (!gos_ksem_init(&h->gsh_Lock, 1, 0)) {
    gos_ksem_fini(&h->gsh_Wait);
    gos_free(gos, h);
    s->gsm_InUse.store(0, std::memory_order_release);
    return nullptr;
  }
  s->gsm_Count = static_cast<int32_t>(initial);
  s->gsm_Pending = 0;
  s->gsm_Maximum = max;
  s->gsm_LockCount.store(1, std::memory_order_relaxed);
  s->gsm_Handles = h;
  s->gsm_Inst = gos;
  return s;
}

// Works on an idle record: no thread may be waiting on it or holding its record lock. A record
// already destroyed returns false.
bool gos_semaphore_record_destroy(GOS_Inst* gos, GOS_Semaphore* s) {
  if (s == nullptr || s->gsm_InUse.load(std::memory_order_acquire) == 0 || s->gsm_Handles == nullptr)
    return false;
  gos_ksem_fini(&s->gsm_Handles->gsh_Wait);
  gos_ksem_fini(&s->gsm_Handles->gsh_Lock);
  gos_free(gos, s->gsm_Handles);
  s->gsm_Handles = nullptr;
  // Released last, since another creator may claim the slot at once and fill in its own handles.
  s->gsm_InUse.store(0, std::memory_order_release);
  return true;
}

// Settles the outcome under the record lock and sleeps only after letting it go. A free unit is
// taken directly; a try leaves the count unchanged; any other caller lowers it below zero as a
// registration, so a count of -2 means two waiters not yet matched by a signal.
uint32_t gos_wait_for_semaphore(GOS_Semaphore* s, uint32_t mode, uint32_t timeout_ms) {
  if (s == nullptr || s->gsm_Handles == nullptr) return GOS_SEM_FAILURE;
  if (!gos_record_lock(s)) return GOS_SEM_FAILURE;
  s->gsm_Count += s->gsm_Pending;
  s->gsm_Pending = 0;
  uint32_t result = 0;
  bool decided = true;
  if (s->gsm_Count > 0) {
    result = GOS_SEM_OK;
    s->gsm_Count -= 1;
  } else if (mode == GOS_WAIT_TRY) {
    result = GOS_SEM_TIMEOUT;
  } else {
    s->gsm_Count -= 1;  // registered as a waiter
    decided = false;
  }
  if (!gos_record_unlock(s)) return GOS_SEM_FAILURE;
  if (decided) return result;

  uint32_t wait_ms = timeout_ms;
  // Zero means no limit only for GOS_WAIT_BLOCK. A time-out of 0xFFFFFFFF equals kGosWaitForever
  // and so never expires in a blocking mode.
  if (mode == GOS_WAIT_BLOCK && timeout_ms == 0) wait_ms = kGosWaitForever;
  switch (gos_ksem_wait(&s->gsm_Handles->gsh_Wait, wait_ms)) {
    case kGosKernelWoken:
      return GOS_SEM_OK;
    case kGosKernelTimedOut:
      break;
    case kGosKernelFailed:
      return GOS_SEM_FAILURE;
  }
  // Timed out. A signal may have matched this registration after the kernel wait gave
  // up; then its token is committed and must be taken, or the unit would exist twice.
  if (!gos_record_lock(s)) return GOS_SEM_FAILURE;
  // A negative count means some waiter is still unmatched, and this one may withdraw in its place.
  // With two waiters and one signal the count is -1: the one timing out raises it to 0 and leaves
  // the token for the other.
  const bool still_registered = s->gsm_Count < 0;
  if (still_registered) s->gsm_Count += 1;
  if (!gos_record_unlock(s)) return GOS_SEM_FAILURE;
  if (still_registered) return GOS_SEM_TIMEOUT;
  // The signaller has already counted this waiter as served, but it releases the token only after
  // dropping the record lock. The token may therefore still be on its way, which is why this
  // second wait has no limit.
  return gos_ksem_wait(&s->gsm_Handles->gsh_Wait, kGosWaitForever) == kGosKernelWoken ? GOS_SEM_OK
                                                                                       : GOS_SEM_FAILURE;
}

// Adds one unit, and wakes a sleeper only if the new count is 0 or less: from -1 to 0 somebody was
// waiting, from 0 to 1 nobody was. A signal beyond the maximum leaves the count at the maximum and
// returns GOS_SEM_FAILURE, as when a semaphore of maximum 1 is signalled at 1.
uint32_t gos_signal_semaphore(GOS_Semaphore* s) {
  if (s == nullptr || s->gsm_Handles == nullptr) return GOS_SEM_FAILURE;
  if (!gos_record_lock(s)) return GOS_SEM_FAILURE;
  // Summed wide: at the largest maximum the sum passes INT32_MAX.
  int64_t count = int64_t{s->gsm_Count} + s->gsm_Pending + 1;
  s->gsm_Pending = 0;
  const bool over = count > s->gsm_Maximum;
  if (over) count = s->gsm_Maximum;
  s->gsm_Count = static_cast<int32_t>(count);
  if (!gos_record_unlock(s)) return GOS_SEM_FAILURE;
  if (!over && count <= 0 && !gos_ksem_release(&s->gsm_Handles->gsh_Wait)) return GOS_SEM_FAILURE;
  return over ? GOS_SEM_FAILURE : GOS_SEM_OK;
}

// ---- named semaphores --------------------------------------------------------------------------

uint32_t GOS_semaphore_create(GOS_Inst* gos, const char* name, GOS_Semaphore** out, uint32_t maximum,
                              uint32_t initial) {
  if (gos == nullptr || out == nullptr) return GOS_SEM_BAD_NAME;
  if (name != nullptr && !gos_name_is_valid(name)) return GOS_SEM_BAD_NAME;
  GOS_InstPriv* p = gos_priv(gos);
  GosTable* t = &p->gp_Semaphores;
  GosTableEntry entry{};
  if (name != nullptr) std::strcpy(entry.gte_Name, name);
  const uint32_t locked = gos_table_lock(t, p->gp_TableTimeout);
  // A failed table lock is returned as it stands, so callers can tell a time-out from a failure.
  uint32_t result = locked;
  GOS_Semaphore* s = nullptr;
  if (locked == GOS_SEM_OK) {
    // The limit, the name search and the insertion share one hold of the table lock, so neither
    // the count nor the name can change in between.
    if (t->gtb_Count >= kGosMaxNamedSemaphores) {
      result = GOS_SEM_FAILURE;
    } else if (name != nullptr && gos_table_find_name(t, name) != nullptr) {
      result = GOS_SEM_BAD_NAME;
    } else if ((s = gos_semaphore_record_create(gos, maximum, initial)) == nullptr) {
      result = GOS_SEM_FAILURE;
    } else {
      entry.gte_Object = s;
      result = gos_table_add_entry(gos, t, &entry);
      if (result != GOS_SEM_OK) {
        // Without a table entry nothing would lead to the record, so its pool slot is given back
        // here.
        gos_semaphore_record_destroy(gos, s);
        s = nullptr;
      }
    }
    if (gos_table_unlock(t) != GOS_SEM_OK) result = GOS_SEM_FAILURE;
  }
  if (result == GOS_SEM_OK) *out = s;
  return result;
}

uint32_t GOS_semaphore_destroy(GOS_Inst* gos, GOS_Semaphore* sem) {
  if (gos == nullptr || sem == nullptr) return GOS_SEM_NOT_IN_TABLE;
  GOS_InstPriv* p = gos_priv(gos);
  GosTable* t = &p->gp_Semaphores;
  // The table's own lock is not taken when it is the semaphore being destroyed, since it could not
  // be released again afterwards.
  const bool own_lock = sem == t->gtb_Lock;
  if (!own_lock) {
    const uint32_t locked = gos_table_lock(t, p->gp_TableTimeout);
    if (locked != GOS_SEM_OK) return locked;
  }
  uint32_t result = GOS_SEM_OK;
  // Only semaphores in this table are accepted. The ones inside a message queue are pool records
  // without an entry here, so they give GOS_SEM_NOT_IN_TABLE and stay untouched.
  GosTableEntry* e = gos_table_find_object(t, sem);
  if (e == nullptr) {
    result = GOS_SEM_NOT_IN_TABLE;
  } else if (!gos_semaphore_record_destroy(gos, sem)) {
    result = GOS_SEM_FAILURE;
  } else {
    gos_table_remove(t, e);
  }
  if (!own_lock && gos_table_unlock(t) != GOS_SEM_OK) result = GOS_SEM_FAILURE;
  return result;
}

// An unknown name gives GOS_SEM_BAD_NAME, the same as an invalid one, and *out is left alone
// unless the result is GOS_SEM_OK. The table lock is dropped before returning, so the pointer does
// not prevent a later destroy.
uint32_t GOS_semaphore_find(GOS_Inst* gos, const char* name, uint32_t timeout_ms, GOS_Semaphore** out) {
  if (gos == nullptr || out == nullptr || !gos_name_is_valid(name)) return GOS_SEM_BAD_NAME;
  GosTable* t = &gos_priv(gos)->gp_Semaphores;
  const uint32_t locked = gos_table_lock(t, timeout_ms);
  if (locked != GOS_SEM_OK) return locked;
  GosTableEntry* e = gos_table_find_name(t, name);
  GOS_Semaphore* s = e != nullptr ? static_cast<GOS_Semaphore*>(e->gte_Object) : nullptr;
  uint32_t result = s != nullptr ? GOS_SEM_OK : GOS_SEM_BAD_NAME;
  if (gos_table_unlock(t) != GOS_SEM_OK) result = GOS_SEM_FAILURE;
  if (result == GOS_SEM_OK) *out = s;
  return result;
}

// The instance is ignored, and the semaphore is not looked up in the table; a null one gives
// GOS_SEM_FAILURE.
uint32_t GOS_semaphore_signal(GOS_Inst*, GOS_Semaphore* sem) { return gos_signal_semaphore(sem); }

uint32_t GOS_semaphore_wait(GOS_Inst*, GOS_Semaphore* sem, uint32_t mode, uint32_t timeout_ms) {
  return gos_wait_for_semaphore(sem, mode, timeout_ms);
}
