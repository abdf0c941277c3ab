// Kernel services of the Windows stand-in: last error, memory, kernel objects,
// synchronisation, thread-local storage, clocks, files and module loading.
// Everything is exported with C linkage from the one shared object libwinplat.so.
#pragma once

#include "platform/win_types.h"

// ---- last error (per thread) ----------------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INVALID_LEVEL = 119;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
constexpr DWORD ERROR_TIMEOUT = 1460;

RARIVA_EXPORT DWORD GetLastError();
RARIVA_EXPORT void SetLastError(DWORD code);

// ---- memory ---------------------------------------------------------------------
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
RARIVA_EXPORT HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
RARIVA_EXPORT HGLOBAL GlobalFree(HGLOBAL block);  // null on success

// ---- handles, waits -------------------------------------------------------------
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

RARIVA_EXPORT BOOL CloseHandle(HANDLE h);
RARIVA_EXPORT DWORD WaitForSingleObject(HANDLE h, DWORD ms);
RARIVA_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms);

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// ---- threads ----------------------------------------------------------------------
using LPTHREAD_START_ROUTINE = DWORD (*)(void* param);
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr DWORD STILL_ACTIVE = 259;

RARIVA_EXPORT HANDLE CreateThread(SECURITY_ATTRIBUTES* attrs, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                  void* param, DWORD flags, DWORD* thread_id);
RARIVA_EXPORT DWORD ResumeThread(HANDLE thread);
RARIVA_EXPORT BOOL SetThreadPriority(HANDLE thread, int priority);
RARIVA_EXPORT int GetThreadPriority(HANDLE thread);
RARIVA_EXPORT BOOL GetExitCodeThread(HANDLE thread, DWORD* code);
RARIVA_EXPORT HANDLE GetCurrentThread();
RARIVA_EXPORT DWORD GetCurrentThreadId();
RARIVA_EXPORT DWORD GetCurrentProcessId();
// The current process's pseudo handle (-1), as on Windows.
RARIVA_EXPORT HANDLE GetCurrentProcess();
// Kernel and user time in 100-ns units of the current process or thread (their pseudo
// handles only; any other handle: FALSE, ERROR_INVALID_HANDLE): their sum is the host's
// CPU clock of it, split as the host's usage figures split it. Creation and exit times
// are reported as 0.
RARIVA_EXPORT BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                   FILETIME* user);
RARIVA_EXPORT BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                  FILETIME* user);
RARIVA_EXPORT void ExitThread(DWORD code);
RARIVA_EXPORT void Sleep(DWORD ms);

// ---- events, mutexes, semaphores ---------------------------------------------------
RARIVA_EXPORT HANDLE CreateEventW(SECURITY_ATTRIBUTES* attrs, BOOL manual_reset, BOOL initial, LPCWSTR name);
RARIVA_EXPORT BOOL SetEvent(HANDLE ev);
RARIVA_EXPORT BOOL ResetEvent(HANDLE ev);
// A named mutex is visible to every process of the machine; an existing name gives
// the existing object and last error ERROR_ALREADY_EXISTS.
RARIVA_EXPORT HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attrs, BOOL initial_owner, LPCWSTR name);
RARIVA_EXPORT BOOL ReleaseMutex(HANDLE mutex);
RARIVA_EXPORT HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* attrs, LONG initial, LONG maximum, LPCWSTR name);
RARIVA_EXPORT BOOL ReleaseSemaphore(HANDLE sem, LONG count, LONG* previous);

// ---- critical sections and condition variables --------------------------------------
// Opaque storage large enough for a recursive pthread mutex and its bookkeeping.
struct CRITICAL_SECTION { alignas(8) unsigned char opaque[64]; };
struct CONDITION_VARIABLE { alignas(8) unsigned char opaque[64]; };
RARIVA_EXPORT void InitializeCriticalSection(CRITICAL_SECTION* cs);
RARIVA_EXPORT BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spin);
RARIVA_EXPORT void EnterCriticalSection(CRITICAL_SECTION* cs);
RARIVA_EXPORT BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
RARIVA_EXPORT void LeaveCriticalSection(CRITICAL_SECTION* cs);
RARIVA_EXPORT void DeleteCriticalSection(CRITICAL_SECTION* cs);
// Also reachable by name through the built-in "kernel32.dll" module (GetProcAddress).
RARIVA_EXPORT void InitializeConditionVariable(CONDITION_VARIABLE* cv);
// FALSE with last error ERROR_TIMEOUT when ms elapse; the section must be held once.
RARIVA_EXPORT BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD ms);
RARIVA_EXPORT void WakeConditionVariable(CONDITION_VARIABLE* cv);
RARIVA_EXPORT void WakeAllConditionVariable(CONDITION_VARIABLE* cv);

// ---- thread-local storage ----------------------------------------------------------
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
RARIVA_EXPORT DWORD TlsAlloc();
RARIVA_EXPORT BOOL TlsFree(DWORD index);
RARIVA_EXPORT BOOL TlsSetValue(DWORD index, void* value);
RARIVA_EXPORT void* TlsGetValue(DWORD index);  // sets last error ERROR_SUCCESS on success

// ---- clocks and system information ------------------------------------------------------
RARIVA_EXPORT DWORD GetTickCount();
RARIVA_EXPORT ULONGLONG GetTickCount64();
RARIVA_EXPORT BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
RARIVA_EXPORT BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);
RARIVA_EXPORT void GetSystemTime(SYSTEMTIME* t);
RARIVA_EXPORT void GetLocalTime(SYSTEMTIME* t);
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 48 && offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32);
RARIVA_EXPORT void GetSystemInfo(SYSTEM_INFO* info);
// 64-bit product divided with rounding half away from zero; -1 when denominator is 0.
RARIVA_EXPORT int MulDiv(int number, int numerator, int denominator);

// ---- module loading --------------------------------------------------------------------
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
// The entry a module exports as "DllMain"; the loader calls it at attach and detach.
using DllMainProc = BOOL (*)(HMODULE module, DWORD reason, void* reserved);
// A module may export "RarivaOrdinalTable": an array of {ordinal, name} ending with {0, null},
// which GetProcAddress uses for lookups by ordinal (MAKEINTRESOURCE-style names below 0x10000).
struct RarivaOrdinalEntry { WORD ordinal; const char* name; };

RARIVA_EXPORT HMODULE LoadLibraryW(LPCWSTR file);
RARIVA_EXPORT HMODULE LoadLibraryA(LPCSTR file);
RARIVA_EXPORT HMODULE LoadLibraryExW(LPCWSTR file, HANDLE reserved, DWORD flags);
RARIVA_EXPORT BOOL FreeLibrary(HMODULE module);
RARIVA_EXPORT FARPROC GetProcAddress(HMODULE module, LPCSTR name_or_ordinal);
RARIVA_EXPORT DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
RARIVA_EXPORT HMODULE GetModuleHandleW(LPCWSTR name);
// GetModuleHandleExW flags: name is an address inside the module; take no reference.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
// The module by name (null: the host) or by an address in it, with a reference taken
// unless asked not to. An address outside every loaded module names the host, which is
// never unloaded.
RARIVA_EXPORT BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
// Ends the calling thread and then drops one reference on module, so that a thread may
// release the module its own code lives in.
RARIVA_EXPORT __attribute__((noreturn)) void FreeLibraryAndExitThread(HMODULE module, DWORD code);
RARIVA_EXPORT UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
RARIVA_EXPORT UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);

template <typename Fn>
inline Fn ProcAs(FARPROC p) { return reinterpret_cast<Fn>(reinterpret_cast<void*>(p)); }
inline LPCSTR OrdinalName(WORD ordinal) { return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)); }
