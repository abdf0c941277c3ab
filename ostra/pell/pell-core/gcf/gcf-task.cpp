// The task framework: task and continuation records, running, completion chains and the
// dotted path of a task.
#include "ostra/pell/pell-core/gcf/gcf-task.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ostra/ti/pte/pte.h"

namespace {

// Runs a tree of tasks by counting: a record starts with one pending completion for its own run, a
// child adds one to its parent, and a record finishes when both counts agree. gcf_task_run looks
// the kind up in the scheduler's run table and moves a failure from the shared error into the
// task's own; gcf_task_complete then carries errors and completions up through the parents. A task
// and its continuation are partners that can swap roles: a running task arms its follow-up with
// gcf_task_reuse_partner before it completes. Records that become ready go to the scheduler's
// gcs_Next and are not run here.
constexpr const char* kSourceFile = "gcf-task";
constexpr const char* kRevision = "$Revision: 17925 $";
constexpr uint32_t kFailLine = 603;
constexpr uint32_t kFailCode = 5;
// Holds the longest failure text: 17 fixed characters, a path of at most 30 and the terminator
// make 48.
constexpr size_t kFailText = 80;

GER_Inst* base_of(GCF_Error* e) { return e != nullptr ? &e->gce_Records[0].gid_Base : nullptr; }

// True for a missing error or one that holds an error (a null holder reads as one).
bool missing_or_failed(GCF_Error* e) { return GER_get_category(base_of(e), nullptr); }
// Unlike missing_or_failed, a null holder reads as no error here, so a true result also means the
// pointer can be used.
bool holds(GCF_Error* e) { return e != nullptr && GER_get_category(base_of(e), nullptr); }

void nothing(GCF_Task*) {}

// Whether the trace records the tasks of a kind: no kind is traced in this library.
bool traced(uint32_t) { return false; }

void set_methods(GCF_Task* t) {
  t->gct_Nothing = nothing;
  t->gct_AddPending = gcf_task_add_pending;
  t->gct_Complete = gcf_task_complete;
  t->gct_HandError = gcf_task_hand_error;
  t->gct_Failed = gcf_task_failed;
}

void hand_over(GCF_Scheduler* s, GCF_Error* error, GCF_Error* own) {
  if (s != nullptr && s->gcs_HandOver != nullptr) s->gcs_HandOver(error, s->gcs_Context1, own);
}

// Moves a held shared error into the record's own error and empties the shared one.
void take_shared_error(GCF_Task* record) {
  GCF_Error* shared = record->gct_Shared != nullptr ? &record->gct_Shared->gse_Error : nullptr;
  if (!holds(shared)) return;
  hand_over(record->gct_Scheduler, shared, record->gct_OwnError);
  GER_clear(base_of(shared));
}

// Acts only when the counts meet: a task with two children has 3 pending, so the third completion
// finishes it, whichever of the three comes last. A finished record without an armed partner
// completes its parent in turn, so one call can climb several levels. The result is an armed
// partner met on the way, or null.
GCF_Task* complete(GCF_Task* r, bool count) {
  if (count) ++r->gct_Completed;
  if (r->gct_Completed != r->gct_Pending) return nullptr;
  GCF_Task* notified = r->gct_Detached ? nullptr : r->gct_Parent;
  GCF_Scheduler* s = r->gct_Scheduler;
  // Must come before the tests of gct_OwnError below, or a failure still in the shared error would
  // not be passed on with this record.
  take_shared_error(r);
  GCF_Task* partner = r->gct_Partner;
  if (partner != nullptr && partner->gct_Kind != kGcfContinuation) {
    // This record is the continuation of a partner armed to run: count it done with the
    // notified task, pass this record's failure on, and hand the partner back to be run.
    if (notified != nullptr) {
      // The result can be dropped: gcf_task_reuse_partner has already added the partner to this
      // parent's pending count, so the parent still waits for it.
      notified->gct_Complete(notified);
    } else if (s != nullptr && s->gcs_RootFinished != nullptr) {
      s->gcs_RootFinished(s);
    }
    // The failure becomes the partner's input and is not handed to the parent; the partner's run
    // function can still turn it into a success. The partner points at this record's error, which
    // therefore stays uncleared here.
    if (missing_or_failed(r->gct_OwnError)) partner->gct_InputError = r->gct_OwnError;
    // An error left from the partner's own earlier turn would otherwise count against its coming
    // run.
    if (holds(partner->gct_OwnError)) GER_clear(base_of(partner->gct_OwnError));
    // The roles swap: this record becomes the idle continuation, with 0 of 1 completions, and the
    // partner may arm it again while it runs.
    r->gct_Number = 0;
    r->gct_Pending = 1;
    r->gct_Completed = 0;
    r->gct_Kind = kGcfContinuation;
    r->gct_InputError = nullptr;
    return partner;
  }
  if (notified != nullptr) {
    // The error goes up before the completion, since that call may finish the parent and pass the
    // parent's own error further up.
    if (missing_or_failed(r->gct_OwnError)) notified->gct_HandError(notified, r->gct_OwnError);
    r->gct_Nothing(r);
    return notified->gct_Complete(notified);
  }
  if (missing_or_failed(r->gct_OwnError) && s != nullptr && s->gcs_RootError != nullptr) {
    s->gcs_RootError(s, r->gct_OwnError);
  }
  r->gct_Nothing(r);
  if (s != nullptr && s->gcs_RootFinished != nullptr) s->gcs_RootFinished(s);
  return nullptr;
}

// Gives the ready record, and those gcs_Next returns after it, the trace byte of the finished
// task. The task is read after its completion, so its record must outlive the callbacks made
// there.
void pass_on(GCF_Task* task, GCF_Task* next) {
  GCF_Scheduler* s = task->gct_Scheduler;
  while (next != nullptr) {
    next->gct_TraceByte = task->gct_TraceByte;
    next = s != nullptr && s->gcs_Next != nullptr ? s->gcs_Next(s, next) : nullptr;
  }
}

void executor_submit(GCF_Executor* e, void* argument) {
  if (e->gce_Function != nullptr) e->gce_Function(argument, e->gce_Context1, e->gce_Context2, e);
}

void executor_nothing(GCF_Executor*) {}

}  // namespace

void gcf_task_pair_init(GCF_Task* task, GCF_Task* cont, GCF_SharedError* shared, GCF_Scheduler* scheduler,
                        GCF_Task* parent, uint32_t number, uint8_t detached, uint8_t inherited, uint8_t task_flag,
                        uint32_t kind, uint64_t data) {
  if (shared != nullptr) {
    GCF_error_init(&shared->gse_Error);
    shared->gse_Extra = 0;
  }
  // A nonzero number leaves the parent's count alone: the caller must already have counted the
  // child with gct_AddPending, or the parent would finish one completion early.
  if (number == 0) {
    if (parent != nullptr) {
      number = parent->gct_AddPending(parent);
    } else if (scheduler != nullptr && scheduler->gcs_NumberRoot != nullptr) {
      number = scheduler->gcs_NumberRoot(scheduler);
    }
  }
  const uint8_t inherit = (inherited != 0 || (parent != nullptr && parent->gct_Inherited != 0)) ? 1 : 0;
  for (GCF_Task* r : {task, cont}) {
    std::memset(r, 0, sizeof *r);
    set_methods(r);
    r->gct_Pending = 1;
    r->gct_Parent = parent;
    r->gct_Detached = detached;
    r->gct_Inherited = inherit;
    r->gct_Scheduler = scheduler;
    r->gct_Shared = shared;
    GCF_error_init(&r->gct_Embedded);
    // Points into the record itself, so an initialised record must not be copied or moved; the
    // partner links need fixed addresses too.
    r->gct_OwnError = &r->gct_Embedded;
  }
  task->gct_Number = number;
  task->gct_Kind = kind;
  task->gct_TaskFlag = task_flag;
  task->gct_Data = data;
  task->gct_Partner = cont;
  cont->gct_Kind = kGcfContinuation;
  cont->gct_Partner = task;
}

// Pending starts at 1, so the first child gets number 1 and the second 2; 0 stays free to mean
// that no number was given.
uint32_t gcf_task_add_pending(GCF_Task* task) { return task->gct_Pending++; }

GCF_Task* gcf_task_complete(GCF_Task* record) { return complete(record, true); }

// Repeats the completion test without counting: null while completions are outstanding, otherwise
// the full finishing steps, including the notice to the parent.
GCF_Task* gcf_task_rearm(GCF_Task* record) { return complete(record, false); }

void gcf_task_hand_error(GCF_Task* record, GCF_Error* error) {
  hand_over(record->gct_Scheduler, error, record->gct_OwnError);
}

bool gcf_task_failed(GCF_Task* record) { return missing_or_failed(record->gct_OwnError); }

void gcf_task_run(GCF_Task* task) {
  GCF_Scheduler* s = task->gct_Scheduler;
  if (s != nullptr && s->gcs_TaskStarts != nullptr) s->gcs_TaskStarts(s, task);
  const bool trace = traced(task->gct_Kind);
  if (trace) PTE_event_begin(task->gct_Kind, task->gct_TraceByte);
  GCF_Error* shared = task->gct_Shared != nullptr ? &task->gct_Shared->gse_Error : nullptr;
  const GCF_RunEntry* table = s != nullptr ? s->gcs_RunTable : nullptr;
  // A kind outside the table or without a function counts as a failed run.
  const bool known = table != nullptr && task->gct_Kind < s->gcs_RunCount && table[task->gct_Kind].gre_Run != nullptr;
  const bool ok = known && table[task->gct_Kind].gre_Run(task->gct_InputError, task->gct_Data, shared, table);
  if (trace) PTE_event_end(task->gct_Kind, task->gct_TraceValue, 0, task->gct_TraceByte);
  if (s != nullptr && s->gcs_TaskEnds != nullptr) s->gcs_TaskEnds(s);
  // The input error lies in the partner's record and is valid for this one run only.
  task->gct_InputError = nullptr;
  if (ok) {
    // An error raised along the way by a run that succeeded must not be taken over at completion.
    if (holds(shared)) GER_clear(base_of(shared));
    return;
  }
  if (shared == nullptr) return;
  // An error raised by the run function is kept; the general text with the path is only for a
  // function that failed without raising one.
  if (!holds(shared)) {
    char path[kGcfPathMax + 1];
    gcf_task_path(task, path, sizeof path);
    char text[kFailText];
    std::snprintf(text, sizeof text, "GCF: Task %s failed", path);
    const GER_Diag diag{GER_location(kGcfFileId, kFailLine), text, "gcf_task_run", kSourceFile, kRevision};
    GER_raise(base_of(shared), "GCF_ErrNum", kFailCode, &diag);
  }
  // The failure is the task's own at once: a child's success, which clears the shared
  // error, must not hide it while the task waits for its children.
  take_shared_error(task);
}

void gcf_task_run_and_complete(GCF_Task* task) {
  gcf_task_run(task);
  pass_on(task, gcf_task_complete(task));
}

void gcf_complete_chain(GCF_Task* record) { pass_on(record, gcf_task_complete(record)); }

uint32_t gcf_task_path(const GCF_Task* task, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[size - 1] = 0;
  if (task == nullptr) {
    buffer[0] = 0;
    return 1;
  }
  // Numbers 1, 12 and 3 from the root down, with size 31: the start moves from 30 to 29, 26 and
  // 24, and the 7 bytes of "1.12.3" with its terminator then move to the front.
  uint32_t at = size - 1;  // the text is built backwards from the terminator
  for (const GCF_Task* t = task; t != nullptr; t = t->gct_Parent) {
    char digits[12];
    const int n = std::snprintf(digits, sizeof digits, "%u", t->gct_Number);
    const uint32_t need = static_cast<uint32_t>(n) + (t == task ? 0 : 1);
    // Stopping here drops the outermost ancestors: with size 5 the same path becomes "12.3".
    if (need > at) break;  // a number goes in with its separator, or not at all
    at -= need;
    std::memcpy(buffer + at, digits, static_cast<size_t>(n));
    if (t != task) buffer[at + static_cast<uint32_t>(n)] = '.';
  }
  const uint32_t length = size - at;  // with the terminator
  if (at > 0) std::memmove(buffer, buffer + at, length);
  return length;
}

// Arms the partner to run after this task and its children. Call it before the task completes, so
// that the parent's raised count keeps the parent open for the partner.
uint32_t gcf_task_reuse_partner(GCF_Task* task, uint32_t kind, uint64_t data, uint8_t trace_value) {
  GCF_Task* p = task->gct_Partner;
  GCF_Scheduler* s = task->gct_Scheduler;
  uint32_t number = 0;
  if (!task->gct_Detached && task->gct_Parent != nullptr) {
    number = task->gct_Parent->gct_AddPending(task->gct_Parent);
  } else if (s != nullptr && s->gcs_NumberRoot != nullptr) {
    number = s->gcs_NumberRoot(s);
  }
  p->gct_Number = number;
  p->gct_Kind = kind;
  p->gct_Data = data;
  p->gct_TraceValue = trace_value;
  return number;
}

// Within a task the answer is its inherited flag; outside one it is true when gcs_Status is absent
// or returns 0.
bool gcf_scheduler_query(GCF_Scheduler* s) {
  GCF_Task* t = s->gcs_CurrentTask != nullptr ? s->gcs_CurrentTask(s) : nullptr;
  if (t != nullptr) return t->gct_Inherited != 0;
  return !(s->gcs_Status != nullptr && s->gcs_Status(s) != 0);
}

uint32_t gcf_current_task_path(GCF_Scheduler* s, char* buffer, uint32_t size) {
  return gcf_task_path(s->gcs_CurrentTask != nullptr ? s->gcs_CurrentTask(s) : nullptr, buffer, size);
}

// Lets a running child see that its parent's run failed or that a completed sibling has handed its
// error up.
bool gcf_parent_failed(GCF_Scheduler* s) {
  GCF_Task* t = s->gcs_CurrentTask != nullptr ? s->gcs_CurrentTask(s) : nullptr;
  return t != nullptr && t->gct_Parent != nullptr && gcf_task_failed(t->gct_Parent);
}

bool gcf_current_failed(GCF_Scheduler* s) {
  GCF_Task* t = s->gcs_CurrentTask != nullptr ? s->gcs_CurrentTask(s) : nullptr;
  return t != nullptr && gcf_task_failed(t);
}

void gcf_executor_init(GCF_Executor* e, GCF_ExecFn function, void* context1, void* context2) {
  std::memset(e, 0, sizeof *e);
  e->gce_Nothing = executor_nothing;
  e->gce_Submit = executor_submit;
  e->gce_Function = function;
  e->gce_Context1 = context1;
  e->gce_Context2 = context2;
}

void gcf_marker_init(GCF_Marker* marker) {
  marker->gcm_Word = ~uint64_t{0};
  marker->gcm_Half = 0;
  marker->gcm_Byte = 0;
}
