// Threads, waits, events, mutexes, semaphores, critical sections and condition variables.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_path.h"

namespace {

using Clock = std::chrono::steady_clock;

DWORD CurrentTid() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// ---- events ----
struct EventObject {
  KernelObject base;
  bool manual_reset;
  bool state;
};
bool EventSignalled(const KernelObject* o, DWORD) { return reinterpret_cast<const EventObject*>(o)->state; }
void EventAcquire(KernelObject* o, DWORD) {
  auto* e = reinterpret_cast<EventObject*>(o);
  if (!e->manual_reset) e->state = false;
}
void EventDestroy(KernelObject* o) { delete reinterpret_cast<EventObject*>(o); }
constexpr KernelObjectOps kEventOps = {ObjectKind::Event, EventSignalled, EventAcquire, EventDestroy};

// ---- mutexes ----
struct MutexObject {
  KernelObject base;
  DWORD owner;     // thread id, 0 when free
  DWORD count;     // recursion depth of the owner
  int name_fd;     // lock file that makes the name visible to other processes, or -1
};
bool MutexSignalled(const KernelObject* o, DWORD tid) {
  const auto* m = reinterpret_cast<const MutexObject*>(o);
  return m->owner == 0 || m->owner == tid;
}
void MutexAcquire(KernelObject* o, DWORD tid) {
  auto* m = reinterpret_cast<MutexObject*>(o);
  m->owner = tid;
  ++m->count;
}
void MutexDestroy(KernelObject* o) {
  auto* m = reinterpret_cast<MutexObject*>(o);
  if (m->name_fd >= 0) close(m->name_fd);  // drops the shared lock: this process no longer holds the name
  delete m;
}
constexpr KernelObjectOps kMutexOps = {ObjectKind::Mutex, MutexSignalled, MutexAcquire, MutexDestroy};

// ---- semaphores ----
struct SemaphoreObject {
  KernelObject base;
  LONG count;
  LONG maximum;
};
bool SemSignalled(const KernelObject* o, DWORD) { return reinterpret_cast<const SemaphoreObject*>(o)->count > 0; }
void SemAcquire(KernelObject* o, DWORD) { --reinterpret_cast<SemaphoreObject*>(o)->count; }
void SemDestroy(KernelObject* o) { delete reinterpret_cast<SemaphoreObject*>(o); }
constexpr KernelObjectOps kSemaphoreOps = {ObjectKind::Semaphore, SemSignalled, SemAcquire, SemDestroy};

// ---- threads ----
struct ThreadObject {
  KernelObject base;
  LPTHREAD_START_ROUTINE start;
  void* param;
  DWORD tid;
  bool tid_known;
  DWORD suspend_count;
  int priority;
  DWORD exit_code;
  bool done;
};
bool ThreadSignalled(const KernelObject* o, DWORD) { return reinterpret_cast<const ThreadObject*>(o)->done; }
void ThreadAcquire(KernelObject*, DWORD) {}
void ThreadDestroy(KernelObject* o) { delete reinterpret_cast<ThreadObject*>(o); }
constexpr KernelObjectOps kThreadOps = {ObjectKind::Thread, ThreadSignalled, ThreadAcquire, ThreadDestroy};

thread_local ThreadObject* t_self = nullptr;
thread_local int t_foreign_priority = THREAD_PRIORITY_NORMAL;  // threads we did not create
thread_local DWORD t_exit_code = 0;
thread_local HMODULE t_release_module = nullptr;  // FreeLibraryAndExitThread's module

// Drops the module a thread asked to release at its end, once none of its frames remain.
void ReleaseModuleAtEnd() {
  if (HMODULE m = t_release_module) {
    t_release_module = nullptr;
    FreeLibrary(m);
  }
}

// Threads not made by CreateThread release it from their thread-exit destructors.
struct ForeignThreadRelease {
  ~ForeignThreadRelease() { ReleaseModuleAtEnd(); }
};

// The pseudo handle that GetCurrentThread returns, as on Windows.
HANDLE const kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Runs on the new thread; its destructor marks the end even when ExitThread unwinds.
struct ThreadEnd {
  ThreadObject* t;
  ~ThreadEnd() {
    // Before the end is seen: whoever waits for this thread finds the module released.
    ReleaseModuleAtEnd();
    std::lock_guard<std::mutex> lk(KernelLock());
    t->exit_code = t_exit_code;
    t->done = true;
    t_self = nullptr;  // the record may go with the reference released below
    KernelChanged().notify_all();
    KernelRelease(&t->base);
  }
};

void* ThreadTrampoline(void* arg) {
  auto* t = static_cast<ThreadObject*>(arg);
  t_self = t;
  {
    std::unique_lock<std::mutex> lk(KernelLock());
    t->tid = CurrentTid();
    t->tid_known = true;
    KernelChanged().notify_all();
    KernelChanged().wait(lk, [t] { return t->suspend_count == 0; });
  }
  ThreadEnd end{t};
  t_exit_code = t->start(t->param);
  return nullptr;
}

constexpr size_t kMinThreadStack = size_t{4} << 20;  // Windows reserves at least 1 MB; sanitizers need more

bool PriorityValid(int p) {
  return (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST) || p == THREAD_PRIORITY_TIME_CRITICAL ||
         p == THREAD_PRIORITY_IDLE;
}

// Resolves a thread handle, the pseudo handle included (null object = the calling thread
// when it is not one of ours).
bool ResolveThread(HANDLE h, ThreadObject** out) {
  if (h == kCurrentThreadPseudo) {
    *out = t_self;
    return true;
  }
  KernelObject* o = KernelHandleGet(h, ObjectKind::Thread);
  *out = reinterpret_cast<ThreadObject*>(o);
  return o != nullptr;
}

// For the create call of a named object: when the name exists, *done is set and the
// result is a new handle to the object (last error 183), or null when the name belongs
// to another kind of object (last error 6).
HANDLE OpenExistingNamed(const std::u16string& name, ObjectKind kind, bool* done) {
  *done = false;
  if (name.empty()) return nullptr;
  KernelObject* o = KernelFindNamed(name);
  if (o == nullptr) return nullptr;
  *done = true;
  if (o->ops->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE h = KernelHandleNew(o);  // an opener is never granted a mutex's initial ownership
  SetLastError(ERROR_ALREADY_EXISTS);
  return h;
}

// The name's lock file under the root: letters, digits and ".-_" kept, other bytes as %XX.
std::string NamedObjectPath(const std::u16string& name) {
  std::string utf8 = WideToUtf8(name);
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return PlatformRoot() + "/.kernel-objects/" + out;
}

// Takes the name for this process. *exists tells whether another process held it.
// Returns the lock file's descriptor, or -1 when no lock file can be made (the name
// then stays within the process).
int ClaimProcessName(const std::u16string& name, bool* exists) {
  *exists = false;
  const std::string path = NamedObjectPath(name);
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeHostDirectories(folder)) return -1;
  // The guard makes "test, then hold" one step for every process that creates the name.
  const int guard = open((path + ".guard").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (guard < 0) return -1;
  while (flock(guard, LOCK_EX) != 0 && errno == EINTR) {
  }
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) *exists = true;  // some process holds it shared
    while (flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        close(fd);
        fd = -1;
        break;
      }
    }
  }
  close(guard);
  return fd;
}

int64_t MsUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

// ---- waits -------------------------------------------------------------------------

RARIVA_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const DWORD tid = CurrentTid();
  KernelObject* objs[MAXIMUM_WAIT_OBJECTS];
  std::unique_lock<std::mutex> lk(KernelLock());
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = KernelHandleGetAny(handles[i]);
    if (objs[i] == nullptr || objs[i]->ops->signalled == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // Held so that a CloseHandle on another thread cannot free an object under the wait.
  for (DWORD i = 0; i < count; ++i) KernelAddRef(objs[i]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    bool done = false;
    if (wait_all) {
      bool all = true;
      for (DWORD i = 0; i < count && all; ++i) all = objs[i]->ops->signalled(objs[i], tid);
      if (all) {
        for (DWORD i = 0; i < count; ++i) objs[i]->ops->acquire(objs[i], tid);
        result = WAIT_OBJECT_0;
        done = true;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (objs[i]->ops->signalled(objs[i], tid)) {
          objs[i]->ops->acquire(objs[i], tid);
          result = WAIT_OBJECT_0 + i;
          done = true;
          break;
        }
      }
    }
    if (done) break;
    if (ms == 0 || (ms != INFINITE && MsUntil(deadline) < 0)) break;
    if (ms == INFINITE) {
      KernelChanged().wait(lk);
    } else if (KernelChanged().wait_until(lk, deadline) == std::cv_status::timeout) {
      // one more pass above decides, so a signal racing the deadline is not lost
      ms = 0;
    }
  }
  for (DWORD i = 0; i < count; ++i) KernelRelease(objs[i]);
  return result;
}

RARIVA_EXPORT DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

// ---- threads -----------------------------------------------------------------------

RARIVA_EXPORT HANDLE CreateThread(SECURITY_ATTRIBUTES*, SIZE_T stack, LPTHREAD_START_ROUTINE start, void* param,
                                  DWORD flags, DWORD* thread_id) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* t = new ThreadObject{{&kThreadOps, 0, {}}, start, param, 0, false,
                             (flags & CREATE_SUSPENDED) != 0 ? 1u : 0u, THREAD_PRIORITY_NORMAL, STILL_ACTIVE, false};
  std::unique_lock<std::mutex> lk(KernelLock());
  HANDLE h = KernelHandleNew(&t->base);
  KernelAddRef(&t->base);  // the running thread's own reference
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack, kMinThreadStack));
  pthread_t pt;
  const int rc = pthread_create(&pt, &attr, ThreadTrampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    --t->base.refs;
    lk.unlock();
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The id is known to the creator before the thread runs its routine.
  KernelChanged().wait(lk, [t] { return t->tid_known; });
  if (thread_id != nullptr) *thread_id = t->tid;
  return h;
}

RARIVA_EXPORT DWORD ResumeThread(HANDLE thread) {
  std::lock_guard<std::mutex> lk(KernelLock());
  ThreadObject* t = nullptr;
  if (!ResolveThread(thread, &t)) return static_cast<DWORD>(-1);
  if (t == nullptr) return 0;
  const DWORD previous = t->suspend_count;
  if (t->suspend_count > 0 && --t->suspend_count == 0) KernelChanged().notify_all();
  return previous;
}

RARIVA_EXPORT BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (!PriorityValid(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  ThreadObject* t = nullptr;
  if (!ResolveThread(thread, &t)) return FALSE;
  // Kept as a value: ordinary Linux threads have no priorities to map it onto.
  if (t != nullptr) {
    t->priority = priority;
  } else {
    t_foreign_priority = priority;
  }
  return TRUE;
}

RARIVA_EXPORT int GetThreadPriority(HANDLE thread) {
  constexpr int kPriorityError = 0x7FFFFFFF;
  std::lock_guard<std::mutex> lk(KernelLock());
  ThreadObject* t = nullptr;
  if (!ResolveThread(thread, &t)) return kPriorityError;
  return t != nullptr ? t->priority : t_foreign_priority;
}

RARIVA_EXPORT BOOL GetExitCodeThread(HANDLE thread, DWORD* code) {
  if (code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  ThreadObject* t = nullptr;
  if (!ResolveThread(thread, &t)) return FALSE;
  *code = (t == nullptr || !t->done) ? STILL_ACTIVE : t->exit_code;
  return TRUE;
}

RARIVA_EXPORT HANDLE GetCurrentThread() { return kCurrentThreadPseudo; }
RARIVA_EXPORT DWORD GetCurrentThreadId() { return CurrentTid(); }
RARIVA_EXPORT DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {

HANDLE const kCurrentProcessPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

FILETIME ToFiletime(uint64_t units) { return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)}; }

// The total is the CPU clock of the process or thread, exact to the nanosecond (the
// usage figures alone lag until the scheduler's next tick); it is split into kernel
// and user time in the proportion the usage figures give.
BOOL UsageTimes(int who, clockid_t clock, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  if (creation == nullptr || exit == nullptr || kernel == nullptr || user == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  rusage u{};
  timespec ts{};
  if (getrusage(who, &u) != 0 || clock_gettime(clock, &ts) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const uint64_t total = static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
  const uint64_t us_user = static_cast<uint64_t>(u.ru_utime.tv_sec) * 1000000u + static_cast<uint64_t>(u.ru_utime.tv_usec);
  const uint64_t us_kernel = static_cast<uint64_t>(u.ru_stime.tv_sec) * 1000000u + static_cast<uint64_t>(u.ru_stime.tv_usec);
  const uint64_t us_all = us_user + us_kernel;
  const uint64_t user_units =
      us_all == 0 ? total : static_cast<uint64_t>(static_cast<unsigned __int128>(total) * us_user / us_all);
  *creation = FILETIME{0, 0};
  *exit = FILETIME{0, 0};
  *kernel = ToFiletime(total - user_units);
  *user = ToFiletime(user_units);
  return TRUE;
}

}  // namespace

RARIVA_EXPORT HANDLE GetCurrentProcess() { return kCurrentProcessPseudo; }

RARIVA_EXPORT BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                   FILETIME* user) {
  if (process != kCurrentProcessPseudo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return UsageTimes(RUSAGE_SELF, CLOCK_PROCESS_CPUTIME_ID, creation, exit, kernel, user);
}

RARIVA_EXPORT BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                  FILETIME* user) {
  if (thread != kCurrentThreadPseudo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return UsageTimes(RUSAGE_THREAD, CLOCK_THREAD_CPUTIME_ID, creation, exit, kernel, user);
}

RARIVA_EXPORT void ExitThread(DWORD code) {
  t_exit_code = code;
  pthread_exit(nullptr);  // unwinds, so the thread's end is recorded on the way out
}

RARIVA_EXPORT void FreeLibraryAndExitThread(HMODULE module, DWORD code) {
  // The release waits until the thread's frames, which may lie in that module, are unwound.
  t_release_module = module;
  if (t_self == nullptr) {
    static thread_local ForeignThreadRelease release;
    (void)&release;
  }
  ExitThread(code);
  __builtin_unreachable();  // ExitThread does not return
}

// ---- events ------------------------------------------------------------------------

RARIVA_EXPORT HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial, LPCWSTR name) {
  std::lock_guard<std::mutex> lk(KernelLock());
  std::u16string n = name != nullptr ? std::u16string(name) : std::u16string();
  bool done = false;
  if (HANDLE h = OpenExistingNamed(n, ObjectKind::Event, &done); done) return h;
  auto* e = new EventObject{{&kEventOps, 0, n}, manual_reset != FALSE, initial != FALSE};
  if (!n.empty()) KernelAddNamed(&e->base);
  HANDLE h = KernelHandleNew(&e->base);
  SetLastError(ERROR_SUCCESS);
  return h;
}

namespace {
BOOL SetEventState(HANDLE ev, bool state) {
  std::lock_guard<std::mutex> lk(KernelLock());
  auto* e = reinterpret_cast<EventObject*>(KernelHandleGet(ev, ObjectKind::Event));
  if (e == nullptr) return FALSE;
  // Only a change to set can let a waiter go; setting a set event wakes nobody.
  const bool rises = state && !e->state;
  e->state = state;
  if (rises) KernelChanged().notify_all();
  return TRUE;
}
}  // namespace

RARIVA_EXPORT BOOL SetEvent(HANDLE ev) { return SetEventState(ev, true); }
RARIVA_EXPORT BOOL ResetEvent(HANDLE ev) { return SetEventState(ev, false); }

// ---- mutexes -----------------------------------------------------------------------

RARIVA_EXPORT HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initial_owner, LPCWSTR name) {
  std::lock_guard<std::mutex> lk(KernelLock());
  std::u16string n = name != nullptr ? std::u16string(name) : std::u16string();
  bool done = false;
  if (HANDLE h = OpenExistingNamed(n, ObjectKind::Mutex, &done); done) return h;
  bool exists = false;
  const int fd = n.empty() ? -1 : ClaimProcessName(n, &exists);
  const bool owned = initial_owner != FALSE && !exists;
  auto* m = new MutexObject{{&kMutexOps, 0, n}, owned ? CurrentTid() : 0, owned ? 1u : 0u, fd};
  if (!n.empty()) KernelAddNamed(&m->base);
  HANDLE h = KernelHandleNew(&m->base);
  SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

RARIVA_EXPORT BOOL ReleaseMutex(HANDLE mutex) {
  std::lock_guard<std::mutex> lk(KernelLock());
  auto* m = reinterpret_cast<MutexObject*>(KernelHandleGet(mutex, ObjectKind::Mutex));
  if (m == nullptr) return FALSE;
  if (m->owner != CurrentTid() || m->count == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--m->count == 0) {
    m->owner = 0;
    KernelChanged().notify_all();
  }
  return TRUE;
}

// ---- semaphores --------------------------------------------------------------------

RARIVA_EXPORT HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES*, LONG initial, LONG maximum, LPCWSTR name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  std::u16string n = name != nullptr ? std::u16string(name) : std::u16string();
  bool done = false;
  if (HANDLE h = OpenExistingNamed(n, ObjectKind::Semaphore, &done); done) return h;
  auto* s = new SemaphoreObject{{&kSemaphoreOps, 0, n}, initial, maximum};
  if (!n.empty()) KernelAddNamed(&s->base);
  HANDLE h = KernelHandleNew(&s->base);
  SetLastError(ERROR_SUCCESS);
  return h;
}

RARIVA_EXPORT BOOL ReleaseSemaphore(HANDLE sem, LONG count, LONG* previous) {
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  auto* s = reinterpret_cast<SemaphoreObject*>(KernelHandleGet(sem, ObjectKind::Semaphore));
  if (s == nullptr) return FALSE;
  if (count > s->maximum - s->count) {  // the count stays as it was
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previous != nullptr) *previous = s->count;
  s->count += count;
  KernelChanged().notify_all();
  return TRUE;
}

// ---- critical sections ---------------------------------------------------------------

namespace {
struct CriticalSectionImpl {
  pthread_mutex_t mutex;
};
static_assert(sizeof(CriticalSectionImpl) <= sizeof(CRITICAL_SECTION));
static_assert(alignof(CriticalSectionImpl) <= alignof(CRITICAL_SECTION));

CriticalSectionImpl* CsImpl(CRITICAL_SECTION* cs) { return reinterpret_cast<CriticalSectionImpl*>(cs->opaque); }

constexpr uint32_t kCvMonotonicMark = 0x4D4F4E4F;  // 'MONO': initialised with a monotonic clock
struct ConditionImpl {
  pthread_cond_t cond;
  uint32_t clock_mark;
};
static_assert(sizeof(ConditionImpl) <= sizeof(CONDITION_VARIABLE));
static_assert(alignof(ConditionImpl) <= alignof(CONDITION_VARIABLE));

ConditionImpl* CvImpl(CONDITION_VARIABLE* cv) { return reinterpret_cast<ConditionImpl*>(cv->opaque); }
}  // namespace

RARIVA_EXPORT void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&CsImpl(cs)->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

RARIVA_EXPORT BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD) {
  InitializeCriticalSection(cs);  // spinning is left to the pthread mutex
  return TRUE;
}

RARIVA_EXPORT void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(&CsImpl(cs)->mutex); }
RARIVA_EXPORT BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_trylock(&CsImpl(cs)->mutex) == 0 ? TRUE : FALSE;
}
RARIVA_EXPORT void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&CsImpl(cs)->mutex); }
RARIVA_EXPORT void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(&CsImpl(cs)->mutex); }

// ---- condition variables -------------------------------------------------------------

RARIVA_EXPORT void InitializeConditionVariable(CONDITION_VARIABLE* cv) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&CvImpl(cv)->cond, &attr);
  pthread_condattr_destroy(&attr);
  CvImpl(cv)->clock_mark = kCvMonotonicMark;
}

RARIVA_EXPORT BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD ms) {
  ConditionImpl* c = CvImpl(cv);
  pthread_mutex_t* m = &CsImpl(cs)->mutex;
  if (ms == INFINITE) {
    pthread_cond_wait(&c->cond, m);
    return TRUE;
  }
  // A zero-filled variable (never initialised) waits on the realtime clock.
  const clockid_t clock = c->clock_mark == kCvMonotonicMark ? CLOCK_MONOTONIC : CLOCK_REALTIME;
  timespec deadline{};
  clock_gettime(clock, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  if (pthread_cond_timedwait(&c->cond, m, &deadline) == ETIMEDOUT) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

RARIVA_EXPORT void WakeConditionVariable(CONDITION_VARIABLE* cv) { pthread_cond_signal(&CvImpl(cv)->cond); }
RARIVA_EXPORT void WakeAllConditionVariable(CONDITION_VARIABLE* cv) { pthread_cond_broadcast(&CvImpl(cv)->cond); }
