// Thread creation for tasks: a detached pthread held at a start gate until its
// affinity is set and it is registered.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gos/gos-tasks-priv.h"

namespace {

constexpr const char* kPlatFile = "ostra/pell/pell-core/gos/gos-plat-task";
constexpr const char* kPlatRevision = "$Revision: 18036 $";
constexpr uint32_t kCreateLocation = 7800379;
constexpr uint32_t kAffinityLocation = 7800409;
// Only the low 32 bits of the requested size count: 0x100010000 becomes 65536, and 0x100000000
// becomes 0, which leaves the default stack size in place.
constexpr uint64_t kStackSizeMask = 0xFFFFFFFFu;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers grow every frame; a 64 KB stack that suffices plainly overflows there.
constexpr size_t kMinStackBytes = size_t{1} << 20;
#else
constexpr size_t kMinStackBytes = 0;
#endif

void raise_platform(GOS_Inst* gos, const char* class_key, uint32_t code, uint32_t location, const char* message) {
  gos_raise(gos, class_key, code, location, message, "gos_task_spawn_platform", kPlatFile, kPlatRevision);
}

}  // namespace

// On GOS_TASK_OK the thread is running but held at the gate, and the caller must still let it go
// with gos_task_gate_open. On failure, handed_over tells who owns the record: false leaves it with
// the caller, true means it has already been freed here.
uint32_t gos_task_spawn_platform(GosTaskRecord* record, uint32_t* id, GosTaskRun** run, bool* handed_over) {
  GOS_Inst* gos = record->gtk_Inst;
  *handed_over = false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    raise_platform(gos, "GIO_Error", GIO_ERR_OTHER, kCreateLocation, "_beginthreadex");
    return GOS_TASK_FAILURE;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const size_t requested = static_cast<size_t>(record->gtk_Attr.gta_StackSize & kStackSizeMask);
  if (requested != 0)
    pthread_attr_setstacksize(&attr, std::max({requested, static_cast<size_t>(PTHREAD_STACK_MIN), kMinStackBytes}));
  // The gate must be ready before pthread_create, because the new thread receives the record at
  // once and may run before this function continues.
  pthread_mutex_init(&record->gtk_GateMutex, nullptr);
  pthread_cond_init(&record->gtk_GateCond, nullptr);
  record->gtk_Gate = kGosGateClosed;
  pthread_t thread;
  // pthread_create reports its error as its result and leaves errno alone.
  const int rc = pthread_create(&thread, &attr, gos_task_trampoline, record);
  pthread_attr_destroy(&attr);
  // No thread exists in this case, so the gate can be torn down at once. The record is not freed,
  // and handed_over stays false.
  if (rc != 0) {
    pthread_cond_destroy(&record->gtk_GateCond);
    pthread_mutex_destroy(&record->gtk_GateMutex);
    raise_platform(gos, "GIO_Error", static_cast<uint32_t>(GIO_errno_code(rc)), kCreateLocation, "_beginthreadex");
    return rc == ENOMEM ? GOS_TASK_NO_MEMORY : GOS_TASK_FAILURE;
  }
  // Holds until the thread id is published, looping because a condition wait can wake without
  // cause. *run is filled in here, before the affinity step, and points to state on the task's own
  // stack, so it is of use only with GOS_TASK_OK.
  pthread_mutex_lock(&record->gtk_GateMutex);
  while (record->gtk_Tid == 0) pthread_cond_wait(&record->gtk_GateCond, &record->gtk_GateMutex);
  const uint32_t tid = record->gtk_Tid;
  *run = record->gtk_Run;
  pthread_mutex_unlock(&record->gtk_GateMutex);

  if (record->gtk_Attr.gta_CpuSet != nullptr) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const uint64_t mask = GSI_cpuset_mask(record->gtk_Attr.gta_CpuSet);
    // Bit i of the mask selects processor i: a mask of 5 selects processors 0 and 2.
    for (uint32_t i = 0; i < kGsiMaxProcessors; ++i)
      if ((mask >> i) & 1u) CPU_SET(i, &set);
    const int arc = pthread_setaffinity_np(thread, sizeof(set), &set);
    if (arc != 0) {
      raise_platform(gos, "Windows", static_cast<uint32_t>(arc), kAffinityLocation, "SetThreadAffinityMask");
      raise_platform(gos, "GIO_Error", GIO_ERR_OTHER, kAffinityLocation, "SetThreadAffinityMask");
      *handed_over = true;
      // Cancelling waits for the thread to leave and then frees the record, so the record must not
      // be touched after this call.
      gos_task_gate_open(record, kGosGateCancel);
      return GOS_TASK_FAILURE;
    }
  }
  *id = tid;
  return GOS_TASK_OK;
}

// For any gate value but kGosGateCancel the record is left alone once the mutex is released.
// Cancelling blocks until the gate reads kGosGateLeft, and only then destroys the gate and frees
// the record.
void gos_task_gate_open(GosTaskRecord* record, GosGate gate) {
  pthread_mutex_lock(&record->gtk_GateMutex);
  record->gtk_Gate = gate;
  pthread_cond_broadcast(&record->gtk_GateCond);
  if (gate == kGosGateCancel) {
    while (record->gtk_Gate != kGosGateLeft) pthread_cond_wait(&record->gtk_GateCond, &record->gtk_GateMutex);
  }
  pthread_mutex_unlock(&record->gtk_GateMutex);
  // Tests the argument, not the record's field, which reads kGosGateLeft by now after a cancel.
  if (gate == kGosGateCancel) {
    pthread_cond_destroy(&record->gtk_GateCond);
    pthread_mutex_destroy(&record->gtk_GateMutex);
    gos_free(record->gtk_Inst, record);
  }
}
