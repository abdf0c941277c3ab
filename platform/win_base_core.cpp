// Last error, memory, the handle table, thread-local storage, clocks and system facts.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/testing.h"

namespace {

// Each thread starts at ERROR_SUCCESS and sees only codes set on itself. Most functions here leave
// the old code alone when they succeed, so read it only after a reported failure; TlsGetValue is
// the exception.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// Handles are small multiples of 4, as on Windows; 0 and -1 are never handed out.
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
  std::vector<KernelObject*> slots;  // index i is handle (i + 1) * kHandleStep
  // Slots emptied by a close, reused last in, first out: after handle 8 is closed, the next new
  // handle is 8 again.
  std::vector<size_t> free_slots;
  // Borrowed pointers: an entry here adds no reference, so KernelRelease has to erase it before
  // the object is destroyed.
  std::map<std::u16string, KernelObject*> named;
};

// The table has no lock of its own. The two close functions hold KernelLock around every access,
// and any other user of the Kernel functions below must do the same.
HandleTable& Table() {
  static HandleTable* table = new HandleTable();  // outlives every static destructor
  return *table;
}

// Handle 4 is slot 0 and handle 12 is slot 2. Null, -1 and other values that are no multiple of 4
// give SIZE_MAX, which the bounds check in KernelHandleGetAny then rejects, so callers need no
// separate test.
size_t SlotOf(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || v % kHandleStep != 0) return SIZE_MAX;
  return v / kHandleStep - 1;
}

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kQpcFrequency = 10000000;  // 100 ns ticks, as Windows reports them

// Unaffected by changes to the wall clock and by PlatformSetClock, so tick counts and the
// performance counter keep running while a set clock stands still.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// tm counts years from 1900 and months from 0, SYSTEMTIME from year 0 and month 1. Nanoseconds are
// cut, not rounded: 999999999 gives 999 ms, so the field never reaches 1000.
void FillSystemTime(const tm& t, long ns, SYSTEMTIME* out) {
  out->wYear = static_cast<WORD>(t.tm_year + 1900);
  out->wMonth = static_cast<WORD>(t.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  out->wDay = static_cast<WORD>(t.tm_mday);
  out->wHour = static_cast<WORD>(t.tm_hour);
  out->wMinute = static_cast<WORD>(t.tm_min);
  out->wSecond = static_cast<WORD>(t.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ns / 1000000);
}

// Keys handed out by TlsAlloc: pthread keys are small numbers below PTHREAD_KEYS_MAX.
std::atomic<bool> g_tls_used[PTHREAD_KEYS_MAX];

bool TlsIndexValid(DWORD index) {
  return index < PTHREAD_KEYS_MAX && g_tls_used[index].load(std::memory_order_acquire);
}

}  // namespace

// ---- handle table ----------------------------------------------------------------

std::mutex& KernelLock() {
  // Never destroyed, so threads or static destructors still running at exit find it intact. It is
  // not recursive: code that already holds it must not call CloseHandle or KernelCloseFindHandle,
  // which lock it themselves.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::condition_variable& KernelChanged() {
  static std::condition_variable* cv = new std::condition_variable();
  return *cv;
}

// The new handle owns one reference, which closing it gives back through KernelRelease. Several
// handles can therefore share one object, each counted separately.
HANDLE KernelHandleNew(KernelObject* obj) {
  HandleTable& t = Table();
  size_t slot;
  if (!t.free_slots.empty()) {
    slot = t.free_slots.back();
    t.free_slots.pop_back();
    t.slots[slot] = obj;
  } else {
    slot = t.slots.size();
    t.slots.push_back(obj);
  }
  ++obj->refs;
  return reinterpret_cast<HANDLE>((slot + 1) * kHandleStep);
}

// The result is borrowed: no reference is added. Code that goes on using the object after giving
// up KernelLock needs KernelAddRef first, since another thread may close the last handle
// meanwhile.
KernelObject* KernelHandleGetAny(HANDLE h) {
  HandleTable& t = Table();
  const size_t slot = SlotOf(h);
  if (slot >= t.slots.size() || t.slots[slot] == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return t.slots[slot];
}

// A live handle of another kind fails just like an unknown one, with ERROR_INVALID_HANDLE.
KernelObject* KernelHandleGet(HANDLE h, ObjectKind kind) {
  KernelObject* obj = KernelHandleGetAny(h);
  if (obj != nullptr && obj->ops->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

void KernelAddRef(KernelObject* obj) { ++obj->refs; }

// The object may be gone on return, so the caller must not touch it again unless it holds another
// reference.
void KernelRelease(KernelObject* obj) {
  if (--obj->refs > 0) return;
  if (!obj->name.empty()) {
    auto it = Table().named.find(obj->name);
    // KernelAddNamed overwrites an equal name, so the entry may by now belong to a different
    // object; only this object's own entry is removed.
    if (it != Table().named.end() && it->second == obj) Table().named.erase(it);
  }
  obj->ops->destroy(obj);
}

// Returns a borrowed pointer, or null without setting the last error, as an unknown name need not
// be a failure.
KernelObject* KernelFindNamed(const std::u16string& name) {
  auto it = Table().named.find(name);
  return it == Table().named.end() ? nullptr : it->second;
}

void KernelAddNamed(KernelObject* obj) { Table().named[obj->name] = obj; }

bool SpoolerCloseToken(HANDLE token);  // spooler.cpp: tokens are no kernel objects

RARIVA_EXPORT BOOL CloseHandle(HANDLE h) {
  std::unique_lock<std::mutex> lk(KernelLock());
  KernelObject* obj = KernelHandleGetAny(h);
  if (obj == nullptr) {
    // The spooler's token lookup runs without KernelLock. If it does not know the value either,
    // the error is set again, whatever that call left behind.
    lk.unlock();
    if (SpoolerCloseToken(h)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Find handles live in the same table but are closed by KernelCloseFindHandle only; here they
  // stay open and the call fails.
  if (obj->ops->kind == ObjectKind::Find) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The slot is emptied before the reference is dropped, so the table never points at a destroyed
  // object.
  Table().slots[SlotOf(h)] = nullptr;
  Table().free_slots.push_back(SlotOf(h));
  KernelRelease(obj);
  return TRUE;
}

// Used by FindClose, whose handles CloseHandle refuses.
BOOL KernelCloseFindHandle(HANDLE h) {
  std::lock_guard<std::mutex> lk(KernelLock());
  KernelObject* obj = KernelHandleGet(h, ObjectKind::Find);
  if (obj == nullptr) return FALSE;
  Table().slots[SlotOf(h)] = nullptr;
  Table().free_slots.push_back(SlotOf(h));
  KernelRelease(obj);
  return TRUE;
}

// ---- last error ------------------------------------------------------------------

RARIVA_EXPORT DWORD GetLastError() { return t_last_error; }
RARIVA_EXPORT void SetLastError(DWORD code) { t_last_error = code; }

// ---- memory ----------------------------------------------------------------------

namespace {
// Blocks the calling thread may still take before every further GlobalAlloc fails; ~0:
// no failures. Per thread, so that a test's failures never reach another thread.
thread_local unsigned long long t_global_alloc_budget = ~0ull;
}  // namespace

// With after = 2 the next two allocations on this thread go through and the third and later ones
// fail, until this is called again; ~0 switches the failures off.
RARIVA_EXPORT void PlatformFailGlobalAllocAfter(ULONGLONG after) { t_global_alloc_budget = after; }

RARIVA_EXPORT HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~GMEM_ZEROINIT) != GMEM_FIXED) {  // movable blocks are not offered
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The budget is charged only for requests with accepted flags, and it stays at 0 once used up.
  if (t_global_alloc_budget != ~0ull) {
    if (t_global_alloc_budget == 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    --t_global_alloc_budget;
  }
  const size_t n = bytes == 0 ? 1 : bytes;  // a zero-byte block is still a block
  void* p = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(1, n) : std::malloc(n);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

RARIVA_EXPORT HGLOBAL GlobalFree(HGLOBAL block) {
  std::free(block);
  return nullptr;
}

// ---- thread-local storage ----------------------------------------------------------

RARIVA_EXPORT DWORD TlsAlloc() {
  // No destructor is registered, so values still stored when a thread ends are not freed; their
  // owner must do that.
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
  }
  if (key >= PTHREAD_KEYS_MAX) {  // cannot be tracked; give it back
    pthread_key_delete(key);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
  }
  // Marked only once the key exists. The release store pairs with the acquire load in
  // TlsIndexValid, so a thread that sees the mark can use the key.
  g_tls_used[key].store(true, std::memory_order_release);
  return static_cast<DWORD>(key);
}

RARIVA_EXPORT BOOL TlsFree(DWORD index) {
  bool expected = true;
  // The exchange lets just one of two competing calls free the index. The mark is cleared before
  // the key is deleted: in the other order, a TlsAlloc given the same key in between would lose
  // its fresh mark.
  if (index >= PTHREAD_KEYS_MAX || !g_tls_used[index].compare_exchange_strong(expected, false)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_key_delete(static_cast<pthread_key_t>(index));
  return TRUE;
}

RARIVA_EXPORT BOOL TlsSetValue(DWORD index, void* value) {
  if (!TlsIndexValid(index) || pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

RARIVA_EXPORT void* TlsGetValue(DWORD index) {
  if (!TlsIndexValid(index)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A stored null is a valid value: callers tell it from a failure by the last error.
  SetLastError(ERROR_SUCCESS);
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

// ---- clocks ----------------------------------------------------------------------

RARIVA_EXPORT ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(MonotonicNs() / 1000000); }
// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days; compare two readings by unsigned
// subtraction.
RARIVA_EXPORT DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

RARIVA_EXPORT BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // 1000000000 / 10000000 is 100 ns per tick, so 2550 ns reads as 25.
  count->QuadPart = MonotonicNs() / (kNsPerSecond / kQpcFrequency);
  return TRUE;
}

RARIVA_EXPORT BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (freq == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  freq->QuadPart = kQpcFrequency;
  return TRUE;
}

namespace {
// A clock set by PlatformSetClock: the UTC second it stands at, and the local offset.
std::mutex g_clock_mutex;
// These three are guarded by g_clock_mutex; the other two mean something only while g_clock_set is
// true.
bool g_clock_set = false;
time_t g_clock_utc = 0;
long g_clock_offset_seconds = 0;
}  // namespace

// Null returns to the host's clock. Otherwise the time stands still at the given second:
// wMilliseconds and wDayOfWeek are ignored, and the weekday is worked out again from the date when
// the time is read.
RARIVA_EXPORT void PlatformSetClock(const SYSTEMTIME* utc, LONG local_offset_minutes) {
  const std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock_set = utc != nullptr;
  if (utc == nullptr) return;
  tm t{};
  t.tm_year = utc->wYear - 1900;
  t.tm_mon = utc->wMonth - 1;
  t.tm_mday = utc->wDay;
  t.tm_hour = utc->wHour;
  t.tm_min = utc->wMinute;
  t.tm_sec = utc->wSecond;
  g_clock_utc = timegm(&t);
  g_clock_offset_seconds = static_cast<long>(local_offset_minutes) * 60;
}

RARIVA_EXPORT void GetSystemTime(SYSTEMTIME* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  {
    const std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_clock_set) ts = timespec{g_clock_utc, 0};
  }
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, out);
}

RARIVA_EXPORT void GetLocalTime(SYSTEMTIME* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  {
    const std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_clock_set) {
      // The offset is added to UTC, so 120 minutes puts local time 7200 s ahead. gmtime_r then
      // splits the shifted value without applying the host's own time zone on top.
      const time_t local = g_clock_utc + g_clock_offset_seconds;
      tm t{};
      gmtime_r(&local, &t);
      FillSystemTime(t, 0, out);
      return;
    }
  }
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, out);
}

RARIVA_EXPORT void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    // pause returns after each handled signal, hence the loop; this call never returns.
    for (;;) pause();
  }
  timespec deadline{};
  // An absolute deadline keeps the total right when signals interrupt the wait: each retry aims at
  // the same moment instead of starting the full time again.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  // tv_nsec must stay below one second or the sleep is refused. For 1500 ms from .7 s, 700000000 +
  // 500000000 carries one second and leaves 200000000.
  if (deadline.tv_nsec >= kNsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNsPerSecond;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// ---- system information ------------------------------------------------------------

RARIVA_EXPORT void GetSystemInfo(SYSTEM_INFO* info) {
  constexpr WORD kArchitectureAmd64 = 9;
  constexpr DWORD kAllocationGranularity = 65536;
  constexpr DWORD kProcessorTypeAmd64 = 8664;
  std::memset(info, 0, sizeof(*info));
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  const long page = sysconf(_SC_PAGESIZE);
  info->wProcessorArchitecture = kArchitectureAmd64;
  info->dwPageSize = static_cast<DWORD>(page > 0 ? page : 4096);
  info->lpMinimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(kAllocationGranularity));
  info->lpMaximumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FFFFFFEFFFFULL));
  info->dwNumberOfProcessors = static_cast<DWORD>(cpus);
  // 8 processors give 0xFF. From 64 on the shift would be as wide as the type, which is undefined,
  // so all bits are set instead.
  info->dwActiveProcessorMask = cpus >= 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << cpus) - 1);
  info->dwProcessorType = kProcessorTypeAmd64;
  info->dwAllocationGranularity = kAllocationGranularity;
}

// Works on unsigned magnitudes and puts the sign back last, so both signs round alike: -7 * 1 / 2
// becomes (7 + 1) / 2 = 4, then -4. A result of -1 can be a real quotient as well as an error.
RARIVA_EXPORT int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const int64_t product = static_cast<int64_t>(number) * numerator;
  const uint64_t mag_p = product < 0 ? 0 - static_cast<uint64_t>(product) : static_cast<uint64_t>(product);
  const uint64_t mag_d = denominator < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(denominator))
                                         : static_cast<uint64_t>(denominator);
  const uint64_t mag_q = (mag_p + mag_d / 2) / mag_d;  // half away from zero
  const bool negative = (product < 0) != (denominator < 0);
  // The negative side reaches one further, so a quotient of exactly INT_MIN still fits.
  if (mag_q > (negative ? uint64_t{0x80000000} : uint64_t{0x7FFFFFFF})) return -1;  // does not fit
  return negative ? static_cast<int>(-static_cast<int64_t>(mag_q)) : static_cast<int>(mag_q);
}
