// GCF: units of work run as a tree of tasks. A task notifies its parent when it and all
// its children have completed; its continuation record can take over once they have;
// failures travel up as GCF_Error chains naming the task's dotted path. The scheduler
// and the run table belong to the framework's user: nothing in this library creates
// either. The counts and the shared error are plain fields: one thread at a time must
// run the tasks of one tree.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/ger/ger.h"

struct GCF_Task;
struct GCF_Scheduler;

constexpr uint32_t kGcfContinuation = 0xFFFFFFFFu;  // kind of a continuation record
constexpr uint32_t kGcfFileId = 13054;
constexpr uint32_t kGcfPathMax = 30;  // characters of a path in a failure text

// A tree's shared error, and the 64-bit word after it.
struct GCF_SharedError {
  GCF_Error gse_Error;
  uint64_t gse_Extra;
};

struct GCF_RunEntry;
// Runs a task: (input error, data, shared error, run table) -> success.
using GCF_RunFn = bool (*)(GCF_Error* input, uint64_t data, GCF_Error* shared, const GCF_RunEntry* table);
// One entry per kind; the rest of the 32 bytes is the user's.
struct GCF_RunEntry {
  GCF_RunFn gre_Run;
  uint64_t gre_User[3];
};
static_assert(sizeof(GCF_RunEntry) == 32);

// A task record or its continuation record (the two are partners).
struct GCF_Task {
  void (*gct_Nothing)(GCF_Task*);                     // method 0
  uint32_t (*gct_AddPending)(GCF_Task*);              // method 1
  GCF_Task* (*gct_Complete)(GCF_Task*);               // method 2
  void (*gct_HandError)(GCF_Task*, GCF_Error* error); // method 3
  bool (*gct_Failed)(GCF_Task*);                      // method 4
  uint32_t gct_Number;     // position among the parent's children
  uint32_t gct_Pending;    // completes when gct_Completed reaches it
  uint32_t gct_Completed;
  uint32_t gct_Kind;       // run-table index; kGcfContinuation for a continuation
  GCF_Task* gct_Parent;
  uint8_t gct_Detached;    // completion tells the scheduler instead of the parent
  uint8_t gct_Inherited;
  uint8_t gct_TaskFlag;
  uint64_t gct_Word;
  GCF_Task* gct_Partner;
  GCF_Scheduler* gct_Scheduler;
  GCF_Error* gct_InputError;  // passed back by a continuation
  GCF_Error* gct_OwnError;    // the embedded error below
  GCF_SharedError* gct_Shared;
  uint64_t gct_Data;
  uint8_t gct_TraceByte;
  uint16_t gct_TraceValue;
  GCF_Error gct_Embedded;
};

// The interface a task uses; its implementation is the user's. Unused slots are kept so
// that each operation sits at its place.
struct GCF_Scheduler {
  void* gcs_Slot0;
  uint32_t (*gcs_NumberRoot)(GCF_Scheduler*);              // 1
  void (*gcs_RootFinished)(GCF_Scheduler*);                // 2
  void (*gcs_RootError)(GCF_Scheduler*, GCF_Error* error); // 3
  void* gcs_Slot4;
  void* gcs_Slot5;
  GCF_Task* (*gcs_Next)(GCF_Scheduler*, GCF_Task* record); // 6
  void* gcs_Slot7;
  void* gcs_Slot8;
  void (*gcs_TaskStarts)(GCF_Scheduler*, GCF_Task* task);  // 9
  void (*gcs_TaskEnds)(GCF_Scheduler*);                    // 10
  GCF_Task* (*gcs_CurrentTask)(GCF_Scheduler*);            // 11
  void* gcs_Slot12;
  uint32_t (*gcs_Status)(GCF_Scheduler*);                  // 13
  void* gcs_Slot14;
  void* gcs_Slot15;
  void* gcs_Slot16;
  void* gcs_Slot17;
  void (*gcs_HandOver)(GCF_Error* error, void* context, GCF_Error* own);  // 18
  void* gcs_Context1;                                      // 19
  void* gcs_Context2;                                      // 20
  const GCF_RunEntry* gcs_RunTable;                        // the user's table of kinds
  uint32_t gcs_RunCount;
};

// An executor: a record that submits work to a function. It is not a scheduler and is
// never handed to the task functions.
using GCF_ExecFn = void (*)(void* argument, void* context1, void* context2, struct GCF_Executor* executor);
struct GCF_Executor {
  void (*gce_Nothing)(GCF_Executor*);
  void (*gce_Submit)(GCF_Executor*, void* argument);
  GCF_ExecFn gce_Function;
  void* gce_Context1;
  void* gce_Context2;
};

// Initialises a task and its continuation. A number of 0 is taken from the parent's
// add_pending, or from the scheduler without a parent.
void gcf_task_pair_init(GCF_Task* task, GCF_Task* continuation, GCF_SharedError* shared, GCF_Scheduler* scheduler,
                        GCF_Task* parent, uint32_t number, uint8_t detached, uint8_t inherited, uint8_t task_flag,
                        uint32_t kind, uint64_t data);
uint32_t gcf_task_add_pending(GCF_Task* task);     // the count before adding 1
GCF_Task* gcf_task_complete(GCF_Task* record);     // a record to run next, or null
void gcf_task_hand_error(GCF_Task* record, GCF_Error* error);
bool gcf_task_failed(GCF_Task* record);
void gcf_task_run(GCF_Task* task);
void gcf_task_run_and_complete(GCF_Task* task);
void gcf_complete_chain(GCF_Task* record);
// The dotted path, root first, cut at the front to fit; the characters written with the
// terminator (0 for a missing or empty buffer, which is left alone).
uint32_t gcf_task_path(const GCF_Task* task, char* buffer, uint32_t size);
uint32_t gcf_task_reuse_partner(GCF_Task* task, uint32_t kind, uint64_t data, uint8_t trace_value);
GCF_Task* gcf_task_rearm(GCF_Task* record);
bool gcf_scheduler_query(GCF_Scheduler* scheduler);
uint32_t gcf_current_task_path(GCF_Scheduler* scheduler, char* buffer, uint32_t size);
bool gcf_parent_failed(GCF_Scheduler* scheduler);
bool gcf_current_failed(GCF_Scheduler* scheduler);
void gcf_executor_init(GCF_Executor* executor, GCF_ExecFn function, void* context1, void* context2);

// A record of an all-ones word, a 16-bit and an 8-bit zero.
struct GCF_Marker {
  uint64_t gcm_Word;
  uint16_t gcm_Half;
  uint8_t gcm_Byte;
};
void gcf_marker_init(GCF_Marker* marker);
