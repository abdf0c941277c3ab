// The serialiser's message queue.
#include "wyn/dudu/impl/dudu-queue.h"

#include <cstring>

#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

namespace {

// Moves each slot between two linked lists, free and queued, so sending and receiving allocate
// nothing once the block is made. Send pops a free slot, copies the message in and appends it at
// the tail; receive unlinks the head, copies it out and pushes the slot back. One mutex guards
// both lists, the waiter counts and the woken flag, and each side signals the other's condition
// variable only when it has counted waiters.
#define HERE TIOS_HERE(kDuduQueueFileId)

const DUDU_QueueSyncOps kTiosSync = {TIOS_mutex_create, TIOS_cv_create, TIOS_mutex_destroy, TIOS_cv_destroy};
const DUDU_QueueSyncOps* g_sync = &kTiosSync;

void raise_create(GER_Inst* err, uint32_t line, const char* what) {
  GER_raise_printf(err, 1, 1, GER_location(kDuduQueueFileId, line), "%s%s%scafd_msg_queue_create%s", "",
                   "dudu-queue.cpp", "", what);
}

uint64_t slot_bytes(const DUDU_MsgQueue* q) { return sizeof(DUDU_QueueSlot) + q->dq_PayloadBytes; }
// The payload starts right behind the slot header, so s + 1 is its first byte.
uint8_t* payload(DUDU_QueueSlot* s) { return reinterpret_cast<uint8_t*>(s + 1); }

}  // namespace

const DUDU_QueueSyncOps* dudu_msg_queue_set_sync_ops(const DUDU_QueueSyncOps* ops) {
  const DUDU_QueueSyncOps* old = g_sync;
  g_sync = ops ? ops : &kTiosSync;
  return old;
}

DUDU_MsgQueue* dudu_msg_queue_create(TIOS_Inst* tios, GMM_Inst* alloc, uint32_t capacity, uint64_t message_size,
                                     GER_Inst* err) {
  // Sizes in 64 bits: capacity and slot size are bounded, so the block size cannot wrap.
  const uint64_t payload_bytes = (message_size + 7) & ~uint64_t{7};
  // For example, 4 slots of 13-byte messages round the payload up to 16, so 4 *
  // (sizeof(DUDU_QueueSlot) + 16) bytes follow the queue header.
  const uint64_t block = sizeof(DUDU_MsgQueue) + uint64_t{capacity} * (sizeof(DUDU_QueueSlot) + payload_bytes);
  void* mem = nullptr;
  // Refused sizes leave mem null and so share the allocation failure's error path.
  if (capacity != 0 && capacity <= 2ull * kDuduQueueMaxJobs && message_size <= 0x10000) {
    mem = GMM_alloc(alloc, block, 0);
  }
  if (!mem) {
    raise_create(err, 173, " fail to allocate memory.");
    return nullptr;
  }
  auto* q = static_cast<DUDU_MsgQueue*>(mem);
  std::memset(q, 0, sizeof(*q));
  q->dq_Tios = tios;
  q->dq_Alloc = alloc;
  q->dq_PayloadBytes = payload_bytes;
  // Kept per queue, so destroy uses the table that made its parts even if g_sync has changed
  // since.
  q->dq_Sync = g_sync;
  uint8_t* slots = reinterpret_cast<uint8_t*>(q + 1);
  // Counting down pushes slot 0 last: with 3 slots the free list reads 0, 1, 2.
  for (uint32_t i = capacity; i-- > 0;) {
    auto* s = reinterpret_cast<DUDU_QueueSlot*>(slots + i * slot_bytes(q));
    s->dqs_Next = q->dq_Free;
    s->dqs_Size = 0;
    q->dq_Free = s;
  }
  q->dq_Mutex = q->dq_Sync->dqo_MutexCreate(tios, HERE);
  if (!q->dq_Mutex) {
    raise_create(err, 223, " - fail to create access mutex lock");
    GMM_free(alloc, q);
    return nullptr;
  }
  q->dq_WaitForMsg = q->dq_Sync->dqo_CvCreate(tios, HERE);
  if (!q->dq_WaitForMsg) {
    raise_create(err, 241, " - fail to create WaitForMsg condition variable");
    q->dq_Sync->dqo_MutexDestroy(q->dq_Mutex, HERE);
    GMM_free(alloc, q);
    return nullptr;
  }
  q->dq_WaitFree = q->dq_Sync->dqo_CvCreate(tios, HERE);
  if (!q->dq_WaitFree) {
    raise_create(err, 256, " - fail to create WaitFree condition variable");
    q->dq_Sync->dqo_CvDestroy(q->dq_WaitForMsg, HERE);
    q->dq_Sync->dqo_MutexDestroy(q->dq_Mutex, HERE);
    GMM_free(alloc, q);
    return nullptr;
  }
  return q;
}

void dudu_msg_queue_destroy(DUDU_MsgQueue* q) {
  if (!q) return;
  q->dq_Sync->dqo_CvDestroy(q->dq_WaitFree, HERE);
  q->dq_Sync->dqo_CvDestroy(q->dq_WaitForMsg, HERE);
  q->dq_Sync->dqo_MutexDestroy(q->dq_Mutex, HERE);
  GMM_free(q->dq_Alloc, q);
}

bool dudu_msg_queue_send(DUDU_MsgQueue* q, const void* message, uint64_t size, GER_Inst*) {
  // Cuts an oversized message to the payload, so the copy stays inside the slot.
  if (size > q->dq_PayloadBytes) size = q->dq_PayloadBytes;
  TIOS_mutex_lock(q->dq_Mutex, HERE);
  // A waiter counts itself and uncounts itself: waits end by time as well as by signal.
  while (!q->dq_Free && !q->dq_Woken) {
    ++q->dq_FreeWaiters;
    TIOS_cv_wait(q->dq_WaitFree, q->dq_Mutex, kTiosCvSliceMs, HERE);
    --q->dq_FreeWaiters;
  }
  DUDU_QueueSlot* s = q->dq_Free;
  if (!s) {  // woken and full: nobody will take a message any more
    TIOS_mutex_unlock(q->dq_Mutex, HERE);
    return false;
  }
  q->dq_Free = s->dqs_Next;
  s->dqs_Next = nullptr;
  s->dqs_Size = size;
  std::memcpy(payload(s), message, size);
  if (q->dq_Tail) {
    q->dq_Tail->dqs_Next = s;
  } else {
    q->dq_Head = s;
  }
  q->dq_Tail = s;
  // Read under the mutex: a receiver counts itself before its wait gives the mutex up, so it is
  // seen here.
  const bool wake = q->dq_MsgWaiters > 0;
  TIOS_mutex_unlock(q->dq_Mutex, HERE);
  if (wake) TIOS_cv_signal(q->dq_WaitForMsg, HERE);
  return true;
}

bool dudu_msg_queue_receive(DUDU_MsgQueue* q, void* message, uint64_t* size, GER_Inst*) {
  TIOS_mutex_lock(q->dq_Mutex, HERE);
  // Checked again after each wait, since a slice may run out or another receiver may take the
  // message first.
  while (!q->dq_Head && !q->dq_Woken) {
    ++q->dq_MsgWaiters;
    TIOS_cv_wait(q->dq_WaitForMsg, q->dq_Mutex, kTiosCvSliceMs, HERE);
    --q->dq_MsgWaiters;
  }
  DUDU_QueueSlot* s = q->dq_Head;
  if (!s) {
    TIOS_mutex_unlock(q->dq_Mutex, HERE);
    if (size) *size = 0;
    return false;
  }
  q->dq_Head = s->dqs_Next;
  // Without this the next send would link its message behind a slot already on the free list.
  if (!q->dq_Head) q->dq_Tail = nullptr;
  // The caller's buffer must have room for the stored size; `size` is output only.
  std::memcpy(message, payload(s), s->dqs_Size);
  if (size) *size = s->dqs_Size;
  s->dqs_Next = q->dq_Free;
  q->dq_Free = s;
  const bool wake = q->dq_FreeWaiters > 0;
  TIOS_mutex_unlock(q->dq_Mutex, HERE);
  if (wake) TIOS_cv_signal(q->dq_WaitFree, HERE);
  return true;
}

void dudu_msg_queue_wake(DUDU_MsgQueue* q) {
  TIOS_mutex_lock(q->dq_Mutex, HERE);
  // Set under the mutex so no waiter can miss it between its check and its wait; nothing here
  // clears it.
  q->dq_Woken = 1;
  TIOS_mutex_unlock(q->dq_Mutex, HERE);
  TIOS_cv_broadcast(q->dq_WaitForMsg, HERE);
  TIOS_cv_broadcast(q->dq_WaitFree, HERE);
}
