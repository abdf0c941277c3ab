// The serialiser's bounded message queue: fixed-size slots in one block, messages
// leaving in the order they came. Send blocks while every slot is taken, receive while
// none is queued; both wait in slices and re-check, so a lost wake costs at most one
// slice, never a hang.
#pragma once

#include <cstdint>

#include "ostra/ti/tios/tios.h"

struct AP_FaceHandle;
struct ARR_Canvas;
struct DUDU_QueueSyncOps;
struct GER_Inst;

inline constexpr uint32_t kDuduQueueFileId = 11321;
// Above this many slots a queue is refused (the capacity is twice the jobs in queue).
inline constexpr uint32_t kDuduQueueMaxJobs = 65536;

enum DUDU_MessageKind : uint32_t {
  DUDU_MSG_FACE_DATA = 0,
  DUDU_MSG_FACE_FINISH = 1,
  DUDU_MSG_BAND_DATA = 2,
  DUDU_MSG_BAND_FINISH = 3,
  DUDU_MSG_CLEAR_ERROR = 4,
  DUDU_MSG_STOP = 5,
};

struct DUDU_Message {
  uint32_t dm_Kind;          // DUDU_MessageKind
  AP_FaceHandle* dm_Handle;  // face or band; not set for kinds 4 and 5
  uint64_t dm_Data;          // the data submit's second argument
  ARR_Canvas* dm_Canvas;     // the handle's canvas when queued: the handle's field is not the thread's to read
};
static_assert(sizeof(DUDU_Message) == 32);

struct DUDU_QueueSlot {
  DUDU_QueueSlot* dqs_Next;
  uint64_t dqs_Size;  // bytes of the message it holds
  // payload follows (dq_PayloadBytes)
};

struct DUDU_MsgQueue {
  TIOS_Inst* dq_Tios;
  TIOS_Mutex* dq_Mutex;
  TIOS_Cv* dq_WaitFree;
  uint32_t dq_FreeWaiters;  // senders waiting for a slot
  TIOS_Cv* dq_WaitForMsg;
  uint32_t dq_MsgWaiters;   // receivers waiting for a message
  uint64_t dq_PayloadBytes; // message size rounded up to 8
  GMM_Inst* dq_Alloc;
  DUDU_QueueSlot* dq_Free;
  DUDU_QueueSlot* dq_Head;
  DUDU_QueueSlot* dq_Tail;
  const DUDU_QueueSyncOps* dq_Sync;  // makers and breakers of its mutex and condition variables
  uint8_t dq_Woken;         // receive returns at once when nothing is queued
  // slots follow
};

// The mutex and condition-variable makers and breakers, behind a seam so that tests
// can refuse each in turn and count what is left.
struct DUDU_QueueSyncOps {
  TIOS_Mutex* (*dqo_MutexCreate)(TIOS_Inst* tios, TIOS_Location where);
  TIOS_Cv* (*dqo_CvCreate)(TIOS_Inst* tios, TIOS_Location where);
  void (*dqo_MutexDestroy)(TIOS_Mutex* mutex, TIOS_Location where);
  void (*dqo_CvDestroy)(TIOS_Cv* cv, TIOS_Location where);
};
// Replaces the makers and breakers of queues created from now on; null restores TIOS's.
const DUDU_QueueSyncOps* dudu_msg_queue_set_sync_ops(const DUDU_QueueSyncOps* ops);

// A queue of `capacity` slots of `message_size` bytes, one block from `alloc`. Null
// (with the error in err) when capacity is 0 or above 2 * kDuduQueueMaxJobs, or a part
// cannot be made; what was made is undone in reverse.
DUDU_MsgQueue* dudu_msg_queue_create(TIOS_Inst* tios, GMM_Inst* alloc, uint32_t capacity, uint64_t message_size,
                                     GER_Inst* err);
// Frees the queue; nobody may be waiting in it. Null: nothing.
void dudu_msg_queue_destroy(DUDU_MsgQueue* q);
// Copies `size` bytes (at most the message size) into the tail slot, waiting for a free
// slot while the queue is full. False only when the queue is full and has been woken.
bool dudu_msg_queue_send(DUDU_MsgQueue* q, const void* message, uint64_t size, GER_Inst* err);
// Takes the head message, waiting while the queue is empty. False only when the queue
// is empty and has been woken (dudu_msg_queue_wake).
bool dudu_msg_queue_receive(DUDU_MsgQueue* q, void* message, uint64_t* size, GER_Inst* err);
// Wakes every receiver and sender, full queue or empty: from now on a receive on an
// empty queue and a send to a full one return false instead of waiting. Queued
// messages are still delivered.
void dudu_msg_queue_wake(DUDU_MsgQueue* q);
