// TIOS: the thread and operating-system service the engine's higher layers use
// instead of GOS directly. Mutexes, semaphores and condition variables carry the
// caller's source location, and a failure to lock, unlock, signal or destroy one is
// fatal. A small thread-local service (two keys, 64 thread blocks) sits beside them.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gos.h"

// Where a call comes from; used only in fatal reports.
struct TIOS_Location {
  const char* tl_File;
  uint32_t tl_Line;
  uint32_t tl_FileId;
};
#define TIOS_HERE(file_id) (TIOS_Location{__FILE__, static_cast<uint32_t>(__LINE__), (file_id)})

inline constexpr uint32_t kTiosThreadBlocks = 64;
inline constexpr uint32_t kTiosKeys = 2;
inline constexpr uint32_t kTiosWaitForever = 0xFFFFFFFF;
// A condition-variable wait never lasts longer than this; callers re-check in a loop.
inline constexpr uint32_t kTiosCvSliceMs = 100;

struct TIOS_Inst;

struct TIOS_Mutex {
  TIOS_Inst* tm_Inst;
  GOS_Mutex* tm_Mutex;
};

struct TIOS_Sem {
  TIOS_Inst* ts_Inst;
  GOS_Semaphore* ts_Sem;
};

struct TIOS_Cv {
  TIOS_Inst* tc_Inst;
  TIOS_Sem* tc_Sem;      // initial count 0
  TIOS_Mutex* tc_Mutex;  // guards the waiter count
  uint32_t tc_Waiters;
};

using TIOS_Destructor = void (*)(void* value);

struct TIOS_TlsKey {
  TIOS_Inst* tk_Inst;
  TIOS_Destructor tk_Destructor;  // null: none
  TIOS_TlsKey* tk_NextFree;
  uint32_t tk_Index;              // 0 or 1
};

struct TIOS_ThreadBlock {
  TIOS_ThreadBlock* tb_Next;
  TIOS_ThreadBlock* tb_Prev;
  void* tb_Values[kTiosKeys];
  uint64_t tb_Owner;                // the holding thread's system id; 0 when free
};

struct TIOS_Inst {
  GMM_Inst* ti_Allocator;
  GOS_Inst* ti_Gos;
  TIOS_Mutex* ti_Mutex;             // guards allocation and the thread-local tables
  uint32_t ti_TlsIndex;             // GOS index of each thread's block
  TIOS_ThreadBlock* ti_InUse;       // newest first
  TIOS_ThreadBlock* ti_FreeBlocks;
  TIOS_ThreadBlock ti_Blocks[kTiosThreadBlocks];
  TIOS_TlsKey* ti_FreeKeys;
  TIOS_TlsKey ti_Keys[kTiosKeys];
  TIOS_TlsKey* ti_AstsSlot;         // ASTS slot 0
  TIOS_Inst* ti_LiveNext;           // list of live instances, for threads that exit attached
};

// An instance on an MU allocator over `gam` ("ARR-TIOS <name>"), or on MA without one
// ("TIOS <name> Allocator"). Null on failure, with nothing left behind.
TIOS_Inst* TIOS_create(GAM_Inst* gam, GOS_Inst* gos, const char* name);
// Runs the key destructors over every thread's values and releases the instance.
void TIOS_destroy(TIOS_Inst* tios);
GOS_Inst* TIOS_get_gos(TIOS_Inst* tios);
// Channel 0 of the instance's allocator, under the instance mutex.
void* TIOS_alloc(TIOS_Inst* tios, uint64_t size);
void TIOS_free(TIOS_Inst* tios, void* block);

// A recursive mutex; null on failure.
TIOS_Mutex* TIOS_mutex_create(TIOS_Inst* tios, TIOS_Location where);
void TIOS_mutex_destroy(TIOS_Mutex* mutex, TIOS_Location where);
// Fatal ("Couldn't lock mutex!" / "Couldn't unlock mutex!") on failure.
void TIOS_mutex_lock(TIOS_Mutex* mutex, TIOS_Location where);
void TIOS_mutex_unlock(TIOS_Mutex* mutex, TIOS_Location where);

// A semaphore (maximum 0x7FFFFFFF); null on failure.
TIOS_Sem* TIOS_sem_create(TIOS_Inst* tios, uint32_t initial, const char* name, TIOS_Location where);
// Waits as long as the semaphore table is busy; other failures are fatal.
void TIOS_sem_destroy(TIOS_Sem* sem, TIOS_Location where);
void TIOS_sem_post(TIOS_Sem* sem, TIOS_Location where);
// True when taken, false when timed out. Time-out 0 only tries; kTiosWaitForever
// waits without limit. Other failures are fatal.
bool TIOS_sem_wait(TIOS_Sem* sem, uint32_t timeout_ms, TIOS_Location where);

TIOS_Cv* TIOS_cv_create(TIOS_Inst* tios, TIOS_Location where);
void TIOS_cv_destroy(TIOS_Cv* cv, TIOS_Location where);
// Wakes one waiter if there is one; a signal with no waiter is lost.
void TIOS_cv_signal(TIOS_Cv* cv, TIOS_Location where);
void TIOS_cv_broadcast(TIOS_Cv* cv, TIOS_Location where);
// Releases `mutex` (which the caller must hold exactly once: a second level would stay
// held and keep the signaller out), waits for a signal for at most min(timeout, 100)
// ms, and takes the mutex again. Reports neither a wake-up nor a time-out.
void TIOS_cv_wait(TIOS_Cv* cv, TIOS_Mutex* mutex, uint32_t timeout_ms, TIOS_Location where);

// One of the two keys, or null when both are in use.
TIOS_TlsKey* TIOS_tls_key_create(TIOS_Inst* tios, TIOS_Destructor destructor, TIOS_Location where);
// Frees the key; with a destructor, every thread's non-null value is passed to it.
void TIOS_tls_key_delete(TIOS_TlsKey* key, TIOS_Location where);
// The calling thread's value (null until set). A thread with no block gets one; when
// all 64 are taken, set does nothing and get answers null.
void TIOS_tls_set(TIOS_TlsKey* key, void* value, TIOS_Location where);
void* TIOS_tls_get(TIOS_TlsKey* key, TIOS_Location where);
// Gives the calling thread its block now; false when all 64 are taken.
bool TIOS_thread_attach(TIOS_Inst* tios, TIOS_Location where);
// Ends the calling thread's use of the instance: destructors run, the block goes back.
// A thread that ends without it is detached when it exits.
void TIOS_thread_detach(TIOS_Inst* tios, TIOS_Location where);

// Process-wide fatal hook: called with the location, the format and its arguments.
// The default prints the message to stderr and aborts.
using TIOS_FatalHook = void (*)(TIOS_Location where, const char* format, va_list args);
TIOS_FatalHook TIOS_fatal_hook_swap(TIOS_FatalHook hook);
// Calls the fatal hook; with the default hook it never returns.
void TIOS_fatal(TIOS_Location where, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The engine's global GOS instance (set when the front door opens).
void ARR_set_global_gos(GOS_Inst* gos);
// Clears the global instance when it is still `gos`: a session that closes must not
// leave it pointing at its destroyed instance.
void ARR_release_global_gos(GOS_Inst* gos);
GOS_Inst* ARR_get_global_gos();
// An unnamed GOS mutex of the global instance, or null.
GOS_Mutex* ARR_global_mutex_create();
