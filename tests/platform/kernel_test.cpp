/*
 * Exercises the Win32-style kernel calls on a POSIX host: last error, memory, handles, waitable
 * objects, threads, thread-local slots, clocks and MulDiv. Tests create their own objects, then
 * check return values together with GetLastError, which has to be read before another call can
 * change it. A wait of 0 ms polls an object's state, while kLongWaitMs bounds the waits that are
 * expected to succeed. Contention comes from std::thread or CreateThread, and results are read
 * after a join or a wait on the thread handle. The named mutex test also starts a second program,
 * which is given the same root directory through the environment.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "platform/win_base.h"

// POSIX leaves this declaration to the program. RunProbe copies the entries into the environment
// of its child.
extern char** environ;

namespace {

// Generous: these waits must succeed even on a loaded machine.
constexpr DWORD kLongWaitMs = 20000;

// Owns one handle and closes it at scope exit, so an ASSERT that returns early from a test does
// not leak it. Null is skipped, so the result of a failed creation can be wrapped first and
// checked afterwards. A test that closes h by hand must set it to null, or the destructor closes
// it a second time.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at a value other than ERROR_SUCCESS, so the check below also fails if the thread never
  // stored anything.
  DWORD seen_in_thread = 1;
  std::thread t([&] {
    seen_in_thread = GetLastError();
    SetLastError(ERROR_TIMEOUT);
  });
  // After the join the thread's write can be read without a race, and its ERROR_TIMEOUT has had
  // its chance to leak into this thread.
  t.join();
  EXPECT_EQ(seen_in_thread, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(GlobalMemory, ZeroInitAndFixedBlocks) {
  auto* p = static_cast<unsigned char*>(GlobalAlloc(GPTR, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(GlobalFree(p), nullptr);
  // A request for zero bytes still yields a block with an address, so null keeps its meaning of
  // failure.
  void* empty = GlobalAlloc(GMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  GlobalFree(empty);
  // Null is the success result of GlobalFree, and freeing null counts as success.
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
  constexpr UINT kMoveable = 0x2;
  // Moveable blocks are refused rather than quietly given as fixed ones.
  EXPECT_EQ(GlobalAlloc(kMoveable, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Handles, CloseOfAnUnknownHandleFails) {
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(uintptr_t{0x7FF0})));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(nullptr));
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Keeps the raw value for use after the close. The wrapper is emptied once the handle is closed,
  // and no other object is created in between that could take over the same value.
  HANDLE h = ev.h;
  EXPECT_TRUE(CloseHandle(h));
  ev.h = nullptr;
  EXPECT_FALSE(CloseHandle(h));  // a second close of the same handle
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

TEST(Events, ManualResetReleasesEveryWaiter) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(ev.h, nullptr);
  constexpr int kWaiters = 6;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // A waiter counts itself only when its wait succeeds, so a timeout shows up as a total below
    // kWaiters.
    waiters.emplace_back([&] {
      if (WaitForSingleObject(ev.h, kLongWaitMs) == WAIT_OBJECT_0) ++released;
    });
  }
  EXPECT_EQ(WaitForSingleObject(ev.h, 0), WAIT_TIMEOUT);
  // Some waiters may not have reached their wait yet. The order does not matter, because a
  // manual-reset event stays set and lets the late ones through too.
  EXPECT_TRUE(SetEvent(ev.h));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_EQ(WaitForSingleObject(ev.h, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(ev.h));
  EXPECT_EQ(WaitForSingleObject(ev.h, 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  // Created set and auto-reset: the first poll consumes the signal and the second finds the event
  // clear.
  Handle ev(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(ev.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev.h, 0), WAIT_TIMEOUT);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(ev.h, kLongWaitMs) == WAIT_OBJECT_0) ++released;
    });
  }
  // One set lets one waiter through. The loop waits until that waiter has counted itself, because
  // an event holds no count and a second set made before the first was consumed would be lost.
  SetEvent(ev.h);
  while (released.load() == 0) Sleep(1);
  // Gives a second waiter, if wrongly released, time to raise the count before it is checked.
  Sleep(20);
  EXPECT_EQ(released.load(), 1);
  SetEvent(ev.h);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(Events, NamedEventIsSharedWithinTheProcess) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, u"rariva-test-event"));
  // Creation succeeds in both cases, so the last error is what tells a new object from an existing
  // one. It is read right after the call.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Handle b(CreateEventW(nullptr, TRUE, FALSE, u"rariva-test-event"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Setting through one handle and waiting through the other shows that both refer to a single
  // event.
  SetEvent(a.h);
  EXPECT_EQ(WaitForSingleObject(b.h, 0), WAIT_OBJECT_0);
  // Events and semaphores share one set of names, so a name held by an event cannot be used to
  // create a semaphore.
  Handle clash(CreateSemaphoreW(nullptr, 0, 1, u"rariva-test-event"));
  EXPECT_EQ(clash.h, nullptr);
}

TEST(Semaphores, CountsAndRefusesReleaseAboveMaximum) {
  // An initial count of 3 exceeds the maximum of 2, so nothing is created.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Handle s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
  LONG previous = -1;
  // The count goes from 1 to 2, and previous receives the value before the release. The next
  // release would make it 3 and is refused.
  EXPECT_TRUE(ReleaseSemaphore(s.h, 1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(s.h, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  // Two waits take the count from 2 to 0, so the third has nothing left to take.
  EXPECT_EQ(WaitForSingleObject(s.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s.h, 10), WAIT_TIMEOUT);
  // A release that does not fit is refused whole, not cut down to the maximum. The release of 2
  // that follows succeeds only because nothing was added here.
  EXPECT_FALSE(ReleaseSemaphore(s.h, 3, nullptr));  // the count stays 0
  EXPECT_TRUE(ReleaseSemaphore(s.h, 2, nullptr));
}

TEST(Mutexes, RecursiveOwnershipAndForeignRelease) {
  // Created owned, so this thread already holds one level. The wait below adds a second, and two
  // releases are needed before another thread can enter.
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // the owner enters again
  DWORD other_wait = 0;
  BOOL other_release = TRUE;
  std::thread([&] {
    // The wait times out, so this thread owns nothing and its release must fail without taking a
    // level away from the real owner.
    other_wait = WaitForSingleObject(m.h, 10);
    other_release = ReleaseMutex(m.h);
  }).join();
  EXPECT_EQ(other_wait, WAIT_TIMEOUT);
  EXPECT_FALSE(other_release);
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_TRUE(ReleaseMutex(m.h));
  // Both levels are gone by now, so even the former owner is refused.
  EXPECT_FALSE(ReleaseMutex(m.h));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // other_wait still holds WAIT_TIMEOUT from the first thread, so WAIT_OBJECT_0 can come only from
  // this wait.
  std::thread([&] { other_wait = WaitForSingleObject(m.h, kLongWaitMs); }).join();
  EXPECT_EQ(other_wait, WAIT_OBJECT_0);
}

TEST(Waits, MultipleObjectsAnyAndAll) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Both events are manual-reset, so a successful wait does not clear them and b is still set when
  // the later calls poll it.
  const HANDLE both[] = {a.h, b.h};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(b.h);
  // A wait for any object adds the index of the signalled one to WAIT_OBJECT_0; b is at index 1.
  // Waiting for all still times out, since a is not set.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(a.h);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(0, both, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Hands the number carried in the pointer back as the exit code, so 77 passed at creation comes
// back as 77.
DWORD ReturnParam(void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }
DWORD ExitEarly(void*) {
  // Does not return, so the exit code is 42 and not the 1 below.
  ExitThread(42);
  return 1;
}

TEST(Threads, SuspendedStartExitCodesAndPriority) {
  DWORD id = 0;
  // Starting suspended fixes the state: exit code and priority can be checked before the thread
  // has run any of its code.
  Handle t(CreateThread(nullptr, 0, ReturnParam, reinterpret_cast<void*>(uintptr_t{77}), CREATE_SUSPENDED, &id));
  ASSERT_NE(t.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(t.h, 20), WAIT_TIMEOUT);  // suspended: has not run
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t.h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(SetThreadPriority(t.h, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(t.h), THREAD_PRIORITY_HIGHEST);
  // A priority value that is not accepted makes the call fail.
  EXPECT_FALSE(SetThreadPriority(t.h, 7));
  // Returns the suspend count before the call. A count of 1 means that this single resume lets the
  // thread run.
  EXPECT_EQ(ResumeThread(t.h), 1u);
  EXPECT_EQ(WaitForSingleObject(t.h, kLongWaitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t.h, &code));
  EXPECT_EQ(code, 77u);

  // Also covers an explicit stack size and a null pointer for the thread id.
  Handle e(CreateThread(nullptr, 64 * 1024, ExitEarly, nullptr, 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(e.h, kLongWaitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(e.h, &code));
  EXPECT_EQ(code, 42u);
}

TEST(Threads, HandleClosedBeforeTheThreadEnds) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread blocks on go, so it is certain to be unfinished when its handle is closed. Closing
  // the handle neither ends the thread nor may pull its state from under it.
  HANDLE t = CreateThread(nullptr, 0, [](void* ev) -> DWORD { return WaitForSingleObject(ev, kLongWaitMs); }, go, 0,
                          nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CloseHandle(t));
  // A thread created right after the close has to work as an object of its own while the first one
  // still exists.
  HANDLE again = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(again, kLongWaitMs), WAIT_OBJECT_0);
  CloseHandle(again);
  // The first thread can no longer be waited for, as its handle is closed. The pause gives it time
  // to leave its wait before go is closed.
  Sleep(10);
  CloseHandle(go);
}

// Shared by all workers. The semaphore admits two of them at once, so it does not protect counter;
// lock does. The test reads counter without the lock, after every worker has ended.
struct Workers {
  HANDLE semaphore;
  CRITICAL_SECTION lock;
  int counter;
};

// Each round takes a permit, adds one under the lock and returns the permit. A failed wait ends
// the worker with exit code 1, which the test sees through GetExitCodeThread.
DWORD Worker(void* p) {
  auto* w = static_cast<Workers*>(p);
  for (int i = 0; i < 200; ++i) {
    if (WaitForSingleObject(w->semaphore, kLongWaitMs) != WAIT_OBJECT_0) return 1;
    EnterCriticalSection(&w->lock);
    ++w->counter;
    LeaveCriticalSection(&w->lock);
    // Without this the two permits would be used up after two rounds and every worker would block.
    ReleaseSemaphore(w->semaphore, 1, nullptr);
  }
  return 0;
}

TEST(Threads, ManyWorkersThroughOneSemaphoreAndAWaitForAll) {
  constexpr int kThreads = 8;
  Workers w{CreateSemaphoreW(nullptr, 2, 2, nullptr), {}, 0};
  InitializeCriticalSection(&w.lock);
  HANDLE threads[kThreads];
  for (HANDLE& t : threads) {
    t = CreateThread(nullptr, 0, Worker, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
  }
  // Must come before the cleanup: the workers use w, which lives on this stack frame.
  EXPECT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, kLongWaitMs), WAIT_OBJECT_0);
  for (HANDLE t : threads) {
    // Differs from both exit codes of Worker, so a value that was never written is noticed.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
  // 8 workers of 200 rounds make 1600. An increment lost to a race would leave the total lower.
  EXPECT_EQ(w.counter, kThreads * 200);
  DeleteCriticalSection(&w.lock);
  CloseHandle(w.semaphore);
}

TEST(CriticalSections, AreRecursiveAndExclude) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  BOOL other = TRUE;
  // The attempt has to come from another thread, because the owner would simply enter once more.
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // Two entries were matched by two leaves, so the section is free. The thread leaves it again
  // before the section is deleted.
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

TEST(ConditionVariables, TimeoutAndWake) {
  CRITICAL_SECTION cs;
  CONDITION_VARIABLE cv;
  InitializeCriticalSection(&cs);
  InitializeConditionVariable(&cv);
  EnterCriticalSection(&cs);
  SetLastError(0);
  // Nobody wakes the variable, so the sleep ends by timeout. The section is held again on return,
  // even after a timeout, and the code below relies on that.
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 10));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  bool ready = false;
  // The waker cannot enter the section until the sleep below gives it up. So ready cannot change
  // between the test of it and the sleep, and the wake is not missed.
  std::thread waker([&] {
    EnterCriticalSection(&cs);
    ready = true;
    WakeAllConditionVariable(&cv);
    LeaveCriticalSection(&cs);
  });
  // Loops on the flag because a condition variable may wake without cause, and because the waker
  // may have run first.
  while (!ready) {
    ASSERT_TRUE(SleepConditionVariableCS(&cv, &cs, kLongWaitMs));
  }
  LeaveCriticalSection(&cs);
  waker.join();
  DeleteCriticalSection(&cs);
}

TEST(ThreadLocalStorage, ValuesPerThreadAndErrorCleared) {
  const DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  int mine = 1;
  EXPECT_TRUE(TlsSetValue(index, &mine));
  // Starts non-null, so the null checked below must come from TlsGetValue in a thread that stored
  // nothing.
  void* theirs = &mine;
  DWORD their_error = 99;
  std::thread([&] {
    SetLastError(ERROR_ACCESS_DENIED);
    theirs = TlsGetValue(index);
    their_error = GetLastError();
  }).join();
  EXPECT_EQ(theirs, nullptr);
  EXPECT_EQ(their_error, ERROR_SUCCESS);  // a stored null is told from a failure
  // A leftover error is planted first to show that a successful read clears it.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(TlsGetValue(index), &mine);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(TlsFree(index));
  EXPECT_FALSE(TlsFree(index));
  // Null comes back here as well, and only the last error separates a freed index from an empty
  // slot.
  EXPECT_EQ(TlsGetValue(index), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Clocks, PerformanceCounterRunsAtTenMegahertz) {
  LARGE_INTEGER f{}, a{}, b{};
  EXPECT_TRUE(QueryPerformanceFrequency(&f));
  // One tick is 100 ns, so a millisecond is 10000 ticks and the 20 ms sleep below has to span at
  // least 200000.
  EXPECT_EQ(f.QuadPart, 10000000);
  EXPECT_TRUE(QueryPerformanceCounter(&a));
  const ULONGLONG t0 = GetTickCount64();
  Sleep(20);
  EXPECT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart - a.QuadPart, 20 * 10000);  // Sleep waits at least what it is told
  // This clock counts whole milliseconds, so one millisecond of slack is allowed.
  EXPECT_GE(GetTickCount64() - t0, 19u);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
  EXPECT_GE(st.wMonth, 1);
}

TEST(SystemInfo, RealProcessorCount) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  // Compared with what the host reports rather than with a constant, so the test holds on
  // different machines.
  EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(si.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
}

TEST(MulDiv, RoundsHalfAwayFromZero) {
  struct Case { int n, num, den, want; };
  // 5*1/2 is 2.5 and gives 3, with the sign applied after rounding: -2.5 gives -3. 7/3 rounds to 2
  // and 8/3 to 3. INT_MAX*2/2 fits although its product does not fit in 32 bits. A zero divisor or
  // a result out of range, as INT_MAX*2/1, gives -1.
  const Case kCases[] = {
      {5, 1, 2, 3},   {-5, 1, 2, -3},   {5, -1, 2, -3}, {5, 1, -2, -3}, {-5, -1, -2, -3}, {7, 1, 3, 2},
      {8, 1, 3, 3},   {300, 2540, 600, 1270},           {INT_MAX, 2, 2, INT_MAX},          {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {1, 2, 0, -1},  {INT_MAX, 2, 1, -1},              {INT_MIN, 1, 1, INT_MIN},          {0, 5, -3, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(MulDiv(c.n, c.num, c.den), c.want) << c.n << "*" << c.num << "/" << c.den;
}

// The directory of this test binary, where the probe program lies.
std::string BinaryFolder() {
  // Resolves the link to the running executable, so the result does not depend on the working
  // directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Runs the probe with the given mutex name under root and waits for it. Returns its exit code, or
// -1 when it could not be started or did not exit normally.
int RunProbe(const std::string& root, const char* name) {
  const std::string probe = BinaryFolder() + "/named_mutex_probe";
  const std::string env_root = "RARIVA_WINROOT=" + root;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited setting, so the child sees one value for the root. Matching at position 0
    // with the equals sign leaves longer variable names alone.
    if (std::string(*e).rfind("RARIVA_WINROOT=", 0) != 0) env.push_back(*e);
  }
  // The array holds plain pointers, so env_root has to live until the spawn is done.
  env.push_back(const_cast<char*>(env_root.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(name), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  // Once this returns the probe has ended, so it no longer holds the name when the next check
  // runs.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NamedMutex, ExistenceIsSeenFromASecondProcess) {
  char tmpl[] = "/tmp/rariva-mutex-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Copied after mkdtemp, which writes the final name into tmpl.
  const std::string root = tmpl;
  // Parent and probe must use the same root to see each other's names.
  PlatformSetRoot(root.c_str());
  const char* kName = "Global\\Rariva_Mutex";
  EXPECT_EQ(RunProbe(root, kName), 0);  // nobody holds it yet
  {
    Handle m(CreateMutexW(nullptr, FALSE, u"Global\\Rariva_Mutex"));
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A second handle in this process: the name must last until both are closed at the end of the
    // block.
    Handle again(CreateMutexW(nullptr, FALSE, u"Global\\Rariva_Mutex"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // 183 is the probe's exit code for a mutex that already existed.
    EXPECT_EQ(RunProbe(root, kName), 183);
    EXPECT_EQ(RunProbe(root, "Global\\Rariva_Form_Mutex"), 0);
  }
  EXPECT_EQ(RunProbe(root, kName), 0);  // the last handle closed gives the name up
  PlatformSetRoot(nullptr);
  std::filesystem::remove_all(root);
}

}  // namespace
