// The task record handed from the spawning thread to the new one, and the start gate
// that keeps the new thread from running before its affinity is set and it is
// registered.
#pragma once

#include <pthread.h>

#include <atomic>

#include "ostra/pell/pell-core/gos/gos-priv.h"

// Stop state of a running task; lives in the task thread's start routine.
struct GosTaskRun {
  GOS_Inst* gtr_Inst;
  uint32_t gtr_Id;
  std::atomic<bool> gtr_Stop;
  pthread_mutex_t gtr_Mutex;   // with gtr_Cond wakes a sleeping task for a stop
  pthread_cond_t gtr_Cond;
};

enum GosGate : int { kGosGateClosed = 0, kGosGateRun = 1, kGosGateCancel = 2, kGosGateLeft = 3 };

struct GosTaskRecord {
  GOS_Inst* gtk_Inst;
  GOS_TaskEntry gtk_Entry;
  void* gtk_Argument;
  char gtk_Name[kGosNameBytes];
  GOS_TaskAttr gtk_Attr;       // gta_CpuSet points at gtk_CpuSet when a set was given
  GSI_CpuSet gtk_CpuSet;
  pthread_mutex_t gtk_GateMutex;
  pthread_cond_t gtk_GateCond;
  uint32_t gtk_Tid;            // published by the new thread (0 until then)
  GosTaskRun* gtk_Run;
  int gtk_Gate;
};

// Creates the thread held at its start gate with the record's stack size and affinity;
// its id in *id. 5, or 4 no memory, 0 failure (raised into the current holder). On a
// failure *handed_over says whether the record has already been released (a thread
// was made and cancelled); otherwise it is the caller's to release.
uint32_t gos_task_spawn_platform(GosTaskRecord* record, uint32_t* id, GosTaskRun** run, bool* handed_over);
// Lets the held thread run its entry (the record then belongs to the thread), or
// cancels it: the thread ends without running anything and, once it has let go of
// the record, the record is released here, so nothing of the instance is touched
// after the spawner returns.
void gos_task_gate_open(GosTaskRecord* record, GosGate gate);
// The start routine of every task thread.
void* gos_task_trampoline(void* record);
