// Condition variables: the platform's native ones when "kernel32.dll" offers all four
// functions by name, otherwise an emulation with one semaphore per waiter, woken in
// the order the waiters started waiting.
#include "ostra/pell/pell-core/gos/gos-priv.h"

namespace {

constexpr const char* kCvFile = "ostra/pell/pell-core/gos/gos-cv";
constexpr const char* kCvRevision = "$Revision$";
// Each failure site has its own number, so a report shows which step broke even where the message
// text is shared, as with the two lock_or_fatal calls.
constexpr uint32_t kCvAllocLocation = 1304700201;
constexpr uint32_t kCvSignalUnlockLocation = 1304700851;
constexpr uint32_t kCvBroadcastUnlockLocation = 1304700951;
constexpr uint32_t kCvWaitLockTimeoutLocation = 1304700631;
constexpr uint32_t kCvWaitLockFailureLocation = 1304700674;
constexpr uint32_t kCvWaitUnlockFailureLocation = 1304700686;
constexpr uint32_t kCvWaitDestroyFailureLocation = 1304700699;
constexpr const char16_t kKernelModule[] = u"kernel32.dll";

// The diag may live on this stack frame because GOS_fatal gives the hook a copy and then aborts;
// that abort also makes the noreturn promise true.
[[noreturn]] void cv_fatal(uint32_t location, const char* message, const char* function) {
  const GER_Diag diag{location, message, function, kCvFile, kCvRevision};
  GOS_fatal(&diag);
}

// Freeing a node that is still linked would leave the list pointing at released memory, and
// unlinking needs this lock, so a failure to take it ends the process.
void lock_or_fatal(GOS_Mutex* m, uint32_t location) {
  if (GOS_mutex_lock(m) != GOS_MUTEX_OK)
    cv_fatal(location, "Failed to lock mutex before removing waiter.", "gos_cv_wait");
}

// Removes `node` from the waiter list when it is still there; true when it was.
bool unlink_waiter(GOS_Cv* cv, GosCvWaiter* node) {
  // The caller must hold gcv_Mutex. prev trails w by one node and is null at the head: with A, B,
  // C listed, removing B links A to C, while removing A moves gcv_Head to B.
  GosCvWaiter* prev = nullptr;
  for (GosCvWaiter* w = cv->gcv_Head; w != nullptr; prev = w, w = w->gcw_Next) {
    if (w != node) continue;
    if (prev != nullptr)
      prev->gcw_Next = w->gcw_Next;
    else
      cv->gcv_Head = w->gcw_Next;
    // When the sole node goes, prev is null, so head and tail become null together.
    if (cv->gcv_Tail == w) cv->gcv_Tail = prev;
    return true;
  }
  return false;
}

// The system call releases the critical section while asleep and takes it again before returning,
// so the caller must own mutex. A native wait may also end without a signal, so callers should
// test their condition in a loop.
uint32_t native_wait(GOS_Cv* cv, GOS_Mutex* mutex, bool timed, uint32_t timeout_ms) {
  GOS_InstPriv* p = gos_priv(cv->gcv_Inst);
  if (p->gp_SleepCv(&cv->gcv_Native, &mutex->gmx_Section, timed ? timeout_ms : INFINITE)) return GOS_CV_OK;
  return GetLastError() == ERROR_TIMEOUT ? GOS_CV_TIMEOUT : GOS_CV_FAILURE;
}

// Lock order is the caller's mutex first, then gcv_Mutex. Setup failures return before mutex is
// released, so the caller still holds it then.
uint32_t emulated_wait(GOS_Cv* cv, GOS_Mutex* mutex, bool timed, uint32_t timeout_ms) {
  GOS_Inst* gos = cv->gcv_Inst;
  auto* node = static_cast<GosCvWaiter*>(gos_calloc(gos, sizeof(GosCvWaiter)));
  if (node == nullptr) return GOS_CV_NO_MEMORY;
  // Starts without a permit, so the wait blocks until a signal or broadcast supplies one; a permit
  // given before the wait begins is kept by the semaphore.
  const uint32_t made = GOS_semaphore_create(gos, nullptr, &node->gcw_Sem, 1, 0);
  if (made != GOS_SEM_OK) {
    gos_free(gos, node);
    return made == GOS_SEM_NO_MEMORY ? GOS_CV_NO_MEMORY : GOS_CV_FAILURE;
  }
  // Registered before the caller's mutex is released: a later signal cannot be lost.
  GOS_mutex_lock(cv->gcv_Mutex);
  if (cv->gcv_Tail != nullptr)
    cv->gcv_Tail->gcw_Next = node;
  else
    cv->gcv_Head = node;
  cv->gcv_Tail = node;
  GOS_mutex_unlock(cv->gcv_Mutex);
  GOS_mutex_unlock(mutex);

  // An untimed wait passes GOS_WAIT_BLOCK with 0, so a timed wait of 0 needs GOS_WAIT_TRY to be
  // told apart from it.
  const uint32_t mode = timed && timeout_ms == 0 ? GOS_WAIT_TRY : GOS_WAIT_BLOCK;
  const uint32_t waited = GOS_semaphore_wait(gos, node->gcw_Sem, mode, timed ? timeout_ms : 0);
  GOS_mutex_lock(mutex);

  uint32_t result = GOS_CV_OK;
  if (waited == GOS_SEM_OK) {
    result = GOS_CV_OK;
  } else if (timed && waited == GOS_SEM_TIMEOUT) {
    lock_or_fatal(cv->gcv_Mutex, kCvWaitLockTimeoutLocation);
    // A signal that took the node after the time-out was meant for this waiter: report
    // it woken, or the signal would be used up on a waiter that says "timed out".
    const bool still_waiting = unlink_waiter(cv, node);
    GOS_mutex_unlock(cv->gcv_Mutex);
    result = still_waiting ? GOS_CV_TIMEOUT : GOS_CV_OK;
  } else {
    lock_or_fatal(cv->gcv_Mutex, kCvWaitLockFailureLocation);
    unlink_waiter(cv, node);
    if (GOS_mutex_unlock(cv->gcv_Mutex) != GOS_MUTEX_OK)
      cv_fatal(kCvWaitUnlockFailureLocation, "Failed to unlock mutex after removing waiter.", "gos_cv_wait");
    if (GOS_semaphore_destroy(gos, node->gcw_Sem) != GOS_SEM_OK)
      cv_fatal(kCvWaitDestroyFailureLocation, "Failed to destroy semaphore after removing waiter.", "gos_cv_wait");
    gos_free(gos, node);
    return GOS_CV_FAILURE;
  }
  // A failed destroy replaces the earlier result, so GOS_CV_FAILURE does not prove that no signal
  // arrived.
  if (GOS_semaphore_destroy(gos, node->gcw_Sem) != GOS_SEM_OK) result = GOS_CV_FAILURE;
  gos_free(gos, node);
  return result;
}

uint32_t cv_wait(GOS_Cv* cv, GOS_Mutex* mutex, bool timed, uint32_t timeout_ms) {
  if (cv == nullptr || mutex == nullptr) return GOS_CV_FAILURE;
  if (gos_priv(cv->gcv_Inst)->gp_NativeCv) return native_wait(cv, mutex, timed, timeout_ms);
  return emulated_wait(cv, mutex, timed, timeout_ms);
}

}  // namespace

// Must run before the first gos_cv_create: later operations read gp_NativeCv again, and a cv made
// for native use has no gcv_Mutex for the emulation to lock.
void gos_cv_lookup_native(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  HMODULE kernel = GetModuleHandleW(kKernelModule);
  if (kernel == nullptr) kernel = LoadLibraryW(kKernelModule);
  if (kernel == nullptr) return;
  p->gp_InitCv = ProcAs<GosInitCvFn>(GetProcAddress(kernel, "InitializeConditionVariable"));
  p->gp_SleepCv = ProcAs<GosSleepCvFn>(GetProcAddress(kernel, "SleepConditionVariableCS"));
  p->gp_WakeCv = ProcAs<GosWakeCvFn>(GetProcAddress(kernel, "WakeConditionVariable"));
  p->gp_WakeAllCv = ProcAs<GosWakeCvFn>(GetProcAddress(kernel, "WakeAllConditionVariable"));
  // One missing function turns native use off altogether, because a thread in a native sleep is
  // not on the list that the emulation wakes from.
  p->gp_NativeCv = p->gp_InitCv != nullptr && p->gp_SleepCv != nullptr && p->gp_WakeCv != nullptr &&
                   p->gp_WakeAllCv != nullptr;
}

bool GOS_cv_is_native(GOS_Inst* gos) { return gos_priv(gos)->gp_NativeCv != 0; }

uint32_t gos_cv_create(GOS_Inst* gos, GOS_Cv** out) {
  auto* cv = static_cast<GOS_Cv*>(gos_calloc(gos, sizeof(GOS_Cv)));
  if (cv == nullptr) {
    gos_raise(gos, "GIO_Error", 12, kCvAllocLocation, "GOS_InstPriv.op_MemAllocate", "gos_cv_create", kCvFile,
              kCvRevision);
    return GOS_CV_NO_MEMORY;
  }
  cv->gcv_Inst = gos;
  GOS_InstPriv* p = gos_priv(gos);
  if (p->gp_NativeCv) {
    p->gp_InitCv(&cv->gcv_Native);
  } else if (GOS_mutex_create(gos, nullptr, 0, &cv->gcv_Mutex) != GOS_MUTEX_OK) {
    gos_free(gos, cv);
    return GOS_CV_MUTEX_FAILED;
  }
  *out = cv;
  return GOS_CV_OK;
}

// gos_calloc left gcv_Mutex null, and it stays so for a native cv, which needs no cleanup call.
// Waiters are neither woken nor waited for here, so none may be left.
void GOS_cv_destroy(GOS_Cv* cv) {
  if (cv == nullptr) return;
  if (cv->gcv_Mutex != nullptr) GOS_mutex_destroy(cv->gcv_Mutex);
  gos_free(cv->gcv_Inst, cv);
}

uint32_t GOS_cv_wait(GOS_Cv* cv, GOS_Mutex* mutex) { return cv_wait(cv, mutex, false, 0); }

uint32_t GOS_cv_timed_wait(GOS_Cv* cv, GOS_Mutex* mutex, uint32_t timeout_ms) {
  return cv_wait(cv, mutex, true, timeout_ms);
}

// With nobody waiting this still returns GOS_CV_OK and leaves nothing behind, so a wait that
// starts later does not see the signal.
uint32_t GOS_cv_signal(GOS_Cv* cv) {
  if (cv == nullptr) return GOS_CV_FAILURE;
  GOS_InstPriv* p = gos_priv(cv->gcv_Inst);
  if (p->gp_NativeCv) {
    p->gp_WakeCv(&cv->gcv_Native);
    return GOS_CV_OK;
  }
  uint32_t result = GOS_CV_OK;
  GOS_mutex_lock(cv->gcv_Mutex);
  GosCvWaiter* head = cv->gcv_Head;
  if (head != nullptr) {
    if (GOS_semaphore_signal(cv->gcv_Inst, head->gcw_Sem) == GOS_SEM_OK) {
      cv->gcv_Head = head->gcw_Next;
      // A tail left on the departed node would make the next waiter link itself behind it, out of
      // reach of gcv_Head.
      if (cv->gcv_Head == nullptr) cv->gcv_Tail = nullptr;
    } else {
      result = GOS_CV_FAILURE;
    }
  }
  if (GOS_mutex_unlock(cv->gcv_Mutex) != GOS_MUTEX_OK && result != GOS_CV_OK)
    cv_fatal(kCvSignalUnlockLocation, "Semaphore signalling failure followed by mutex unlocking failure.",
             "GOS_cv_signal");
  return result;
}

uint32_t GOS_cv_broadcast(GOS_Cv* cv) {
  if (cv == nullptr) return GOS_CV_FAILURE;
  GOS_InstPriv* p = gos_priv(cv->gcv_Inst);
  if (p->gp_NativeCv) {
    p->gp_WakeAllCv(&cv->gcv_Native);
    return GOS_CV_OK;
  }
  uint32_t result = GOS_CV_OK;
  GOS_mutex_lock(cv->gcv_Mutex);
  // If A, B, C wait and signalling B fails, A has been woken, gcv_Head is B, gcv_Tail is still C
  // and the result is GOS_CV_FAILURE.
  while (cv->gcv_Head != nullptr) {
    if (GOS_semaphore_signal(cv->gcv_Inst, cv->gcv_Head->gcw_Sem) != GOS_SEM_OK) {
      result = GOS_CV_FAILURE;  // this node and the ones after it stay listed
      break;
    }
    cv->gcv_Head = cv->gcv_Head->gcw_Next;
  }
  if (cv->gcv_Head == nullptr) cv->gcv_Tail = nullptr;
  if (GOS_mutex_unlock(cv->gcv_Mutex) != GOS_MUTEX_OK && result != GOS_CV_OK)
    cv_fatal(kCvBroadcastUnlockLocation, "Semaphore signalling failure followed by mutex unlocking failure.",
             "GOS_cv_broadcast");
  return result;
}
