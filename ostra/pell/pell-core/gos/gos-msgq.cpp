// Bounded message queues: a list of copied messages under a lock semaphore, with an
// items semaphore that receivers wait on and a space semaphore that senders wait on.
#include <cstring>
#include <new>

#include "ostra/pell/pell-core/gos/gos-priv.h"

namespace {

// Counts the calling thread as inside the queue while it lives.
struct QueueVisit {
  GOS_MsgQueue* qv_Queue;
  // The count rises before the first semaphore wait and falls on whichever return ends the call,
  // so GOS_msg_queue_destroy can see threads that are still blocked. Two waiting receivers and one
  // waiting sender read as 3. Copies are forbidden because a copy would subtract twice for a
  // single add.
  explicit QueueVisit(GOS_MsgQueue* q) : qv_Queue(q) { q->gmq_Waiters.fetch_add(1, std::memory_order_acq_rel); }
  ~QueueVisit() { qv_Queue->gmq_Waiters.fetch_sub(1, std::memory_order_acq_rel); }
  QueueVisit(const QueueVisit&) = delete;
  QueueVisit& operator=(const QueueVisit&) = delete;
};

// Callers must have dealt with GOS_SEM_OK already, since anything but a time-out, success
// included, comes out as GOS_MSG_FAILURE.
uint32_t lock_failure_code(uint32_t sem_result) {
  return sem_result == GOS_SEM_TIMEOUT ? GOS_MSG_LOCK_TIMEOUT : GOS_MSG_FAILURE;
}

// With capacity 4, items starts at 0 and space at 4; a completed send moves one unit from space to
// items and a completed receive moves one back. A capacity of 0 or above 0x7FFFFFFF is refused by
// gos_semaphore_record_create, so it also ends in nullptr.
GOS_MsgQueue* queue_new(GOS_Inst* gos, uint32_t capacity) {
  auto* q = static_cast<GOS_MsgQueue*>(gos_alloc(gos, sizeof(GOS_MsgQueue)));
  if (q == nullptr) return nullptr;
  // Zeroing the raw block first leaves the semaphore pointers and the list null, which lets
  // gos_msg_queue_free clean up a queue that was only partly built.
  new (q) GOS_MsgQueue{};
  q->gmq_Capacity = capacity;
  q->gmq_Items = gos_semaphore_record_create(gos, capacity, 0);
  q->gmq_Lock = gos_semaphore_record_create(gos, 1, 1);
  q->gmq_Space = gos_semaphore_record_create(gos, capacity, capacity);
  if (q->gmq_Items == nullptr || q->gmq_Lock == nullptr || q->gmq_Space == nullptr) {
    gos_msg_queue_free(gos, q);
    return nullptr;
  }
  return q;
}

}  // namespace

// Takes no lock, so the queue must be out of reach of other threads: either it never entered the
// table or it was removed from it. Semaphore pointers may be null when queue_new gave up halfway.
void gos_msg_queue_free(GOS_Inst* gos, GOS_MsgQueue* q) {
  for (GosMessage* m = q->gmq_Head; m != nullptr;) {
    // The link is read before its node is freed.
    GosMessage* next = m->gmg_Next;
    gos_free(gos, m->gmg_Data);
    gos_free(gos, m);
    m = next;
  }
  if (q->gmq_Items != nullptr) gos_semaphore_record_destroy(gos, q->gmq_Items);
  if (q->gmq_Lock != nullptr) gos_semaphore_record_destroy(gos, q->gmq_Lock);
  if (q->gmq_Space != nullptr) gos_semaphore_record_destroy(gos, q->gmq_Space);
  q->~GOS_MsgQueue();
  gos_free(gos, q);
}

// The table lock is held from the name search to the insertion, so two creators cannot both find
// the same name unused. Unnamed queues skip the search and are stored with an empty name. A
// capacity the semaphores refuse is reported as GOS_MSG_NO_ROOM, and *out is written only on
// GOS_MSG_DONE.
uint32_t GOS_msg_queue_create(GOS_Inst* gos, const char* name, uint32_t capacity, GOS_MsgQueue** out) {
  if (gos == nullptr || out == nullptr) return GOS_MSG_FAILURE;
  if (name != nullptr && !gos_name_is_valid(name)) return GOS_MSG_BAD_NAME;
  GOS_InstPriv* p = gos_priv(gos);
  GosTable* t = &p->gp_Queues;
  GosTableEntry entry{};
  if (name != nullptr) std::strcpy(entry.gte_Name, name);
  const uint32_t locked = gos_table_lock(t, p->gp_TableTimeout);
  if (locked != GOS_SEM_OK) return lock_failure_code(locked);
  uint32_t result = GOS_MSG_DONE;
  GOS_MsgQueue* q = nullptr;
  if (t->gtb_Count >= kGosMaxQueues) {
    result = GOS_MSG_NO_ROOM;
  } else if (name != nullptr && gos_table_find_name(t, name) != nullptr) {
    result = GOS_MSG_BAD_NAME;
  } else if ((q = queue_new(gos, capacity)) == nullptr) {
    result = GOS_MSG_NO_ROOM;
  } else {
    entry.gte_Object = q;
    const uint32_t added = gos_table_add_entry(gos, t, &entry);
    if (added != GOS_SEM_OK) {
      // The queue never reached the table, so this function is still its owner and must free it.
      gos_msg_queue_free(gos, q);
      q = nullptr;
      result = added == GOS_SEM_NO_MEMORY ? GOS_MSG_NO_ROOM : GOS_MSG_FAILURE;
    }
  }
  if (gos_table_unlock(t) != GOS_SEM_OK) result = GOS_MSG_FAILURE;
  if (result == GOS_MSG_DONE) *out = q;
  return result;
}

uint32_t GOS_msg_queue_destroy(GOS_Inst* gos, GOS_MsgQueue* queue) {
  if (gos == nullptr || queue == nullptr) return GOS_MSG_NOT_IN_TABLE;
  GOS_InstPriv* p = gos_priv(gos);
  GosTable* t = &p->gp_Queues;
  const uint32_t locked = gos_table_lock(t, p->gp_TableTimeout);
  if (locked != GOS_SEM_OK) return lock_failure_code(locked);
  uint32_t result = GOS_MSG_DONE;
  // The pointer is looked up before the queue itself is read, so a pointer the table does not hold
  // yields GOS_MSG_NOT_IN_TABLE without being dereferenced.
  GosTableEntry* e = gos_table_find_object(t, queue);
  if (e == nullptr) {
    result = GOS_MSG_NOT_IN_TABLE;
  } else if (queue->gmq_Waiters.load(std::memory_order_acquire) != 0) {
    // Blocked senders or receivers would wait on semaphores about to be closed.
    result = GOS_MSG_FAILURE;
  } else {
    gos_table_remove(t, e);
  }
  const bool unlocked = gos_table_unlock(t) == GOS_SEM_OK;
  if (result != GOS_MSG_DONE) return unlocked ? result : GOS_MSG_FAILURE;
  // Out of the table, the queue is unreachable: free it whatever happens next.
  while (gos_wait_for_semaphore(queue->gmq_Lock, GOS_WAIT_BLOCK, p->gp_TableTimeout) == GOS_SEM_TIMEOUT) {
  }
  // The wait above retries on time-outs and ends on success or failure. The lock unit it takes is
  // not given back, because the lock semaphore is destroyed here along with the queue.
  gos_msg_queue_free(gos, queue);
  return unlocked ? GOS_MSG_DONE : GOS_MSG_FAILURE;
}

// Uses the caller's time-out for the table lock instead of the instance's. The returned pointer
// does not count as a visit, so holding it does not stop GOS_msg_queue_destroy.
uint32_t GOS_msg_queue_find(GOS_Inst* gos, const char* name, uint32_t timeout_ms, GOS_MsgQueue** out) {
  if (gos == nullptr || out == nullptr || !gos_name_is_valid(name)) return GOS_MSG_BAD_NAME;
  GosTable* t = &gos_priv(gos)->gp_Queues;
  const uint32_t locked = gos_table_lock(t, timeout_ms);
  if (locked != GOS_SEM_OK) return lock_failure_code(locked);
  const GosTableEntry* e = gos_table_find_name(t, name);
  auto* q = e != nullptr ? static_cast<GOS_MsgQueue*>(e->gte_Object) : nullptr;
  uint32_t result = q != nullptr ? GOS_MSG_DONE : GOS_MSG_BAD_NAME;
  if (gos_table_unlock(t) != GOS_SEM_OK) result = GOS_MSG_FAILURE;
  if (result == GOS_MSG_DONE) *out = q;
  return result;
}

// Takes a space unit, then the lock, then signals items. Space has to come before the lock: a
// sender that waited on a full queue while holding the lock would keep receivers from ever making
// room.
uint32_t GOS_msg_send_wait(GOS_Inst* gos, GOS_MsgQueue* q, uint32_t no_wait, uint32_t timeout_ms, const void* data,
                           uint64_t size) {
  if (gos == nullptr || q == nullptr || (data == nullptr && size != 0)) return GOS_MSG_FAILURE;
  QueueVisit visit(q);
  const uint32_t space = no_wait != 0 ? gos_wait_for_semaphore(q->gmq_Space, GOS_WAIT_TRY, 0)
                                      : gos_wait_for_semaphore(q->gmq_Space, GOS_WAIT_BLOCK, timeout_ms);
  if (space == GOS_SEM_FAILURE) return GOS_MSG_FAILURE;
  // For a sender that does not wait, a semaphore time-out simply means no place was free.
  if (space == GOS_SEM_TIMEOUT) return no_wait != 0 ? GOS_MSG_FULL : GOS_MSG_LOCK_TIMEOUT;

  uint32_t result = GOS_MSG_DONE;
  // This wait blocks for up to the instance's table time-out even when no_wait is set; only the
  // wait for space is skipped.
  const uint32_t locked = gos_wait_for_semaphore(q->gmq_Lock, GOS_WAIT_BLOCK, gos_priv(gos)->gp_TableTimeout);
  if (locked != GOS_SEM_OK) {
    result = lock_failure_code(locked);
  } else {
    if (q->gmq_Count >= q->gmq_Capacity && no_wait == 1) {
      result = GOS_MSG_FULL;
    } else {
      auto* m = static_cast<GosMessage*>(gos_calloc(gos, sizeof(GosMessage)));
      // An empty message still gets one byte, so a null copy can only mean that the allocation
      // failed.
      void* copy = m != nullptr ? gos_alloc(gos, size != 0 ? size : 1) : nullptr;
      if (m == nullptr) {
        result = GOS_MSG_NO_ROOM;
      } else if (copy == nullptr) {
        gos_free(gos, m);
        result = GOS_MSG_NO_COPY;
      } else {
        if (size != 0) std::memcpy(copy, data, size);
        m->gmg_Data = copy;
        m->gmg_Size = size;
        if (q->gmq_Tail != nullptr)
          q->gmq_Tail->gmg_Next = m;
        else
          q->gmq_Head = m;
        q->gmq_Tail = m;
        q->gmq_Count += 1;
      }
    }
    if (gos_signal_semaphore(q->gmq_Lock) != GOS_SEM_OK) result = GOS_MSG_FAILURE;
  }
  // Items is signalled only once the message is linked in, so a receiver that obtains a unit finds
  // a head to take.
  if (result == GOS_MSG_DONE) return gos_signal_semaphore(q->gmq_Items) == GOS_SEM_OK ? GOS_MSG_DONE : GOS_MSG_FAILURE;
  gos_signal_semaphore(q->gmq_Space);  // give back the place taken above
  return result;
}

uint32_t GOS_msg_send(GOS_Inst* gos, GOS_MsgQueue* q, const void* data, uint64_t size) {
  return GOS_msg_send_wait(gos, q, 1, 0, data, size);
}

// Mirrors the send: an items unit first, then the lock, then a space unit given back. The mode and
// time-out apply to each wait separately, so a blocking call with 100 ms may take nearly 200. In
// try mode an empty queue gives GOS_MSG_EMPTY, while a busy lock gives GOS_MSG_LOCK_TIMEOUT.
uint32_t GOS_msg_receive(GOS_Inst* gos, GOS_MsgQueue* q, uint32_t mode, uint32_t timeout_ms, void* buffer,
                         uint64_t buffer_size, uint64_t* message_size) {
  if (gos == nullptr || q == nullptr) return GOS_MSG_FAILURE;
  QueueVisit visit(q);
  const uint32_t items = gos_wait_for_semaphore(q->gmq_Items, mode, timeout_ms);
  if (items == GOS_SEM_FAILURE) return GOS_MSG_FAILURE;
  if (items == GOS_SEM_TIMEOUT) return mode == GOS_WAIT_TRY ? GOS_MSG_EMPTY : GOS_MSG_LOCK_TIMEOUT;

  uint32_t result = GOS_MSG_DONE;
  const uint32_t locked = gos_wait_for_semaphore(q->gmq_Lock, mode, timeout_ms);
  if (locked != GOS_SEM_OK) {
    result = lock_failure_code(locked);
  } else {
    GosMessage* m = q->gmq_Head;
    if (m == nullptr) {
      result = GOS_MSG_FAILURE;
    } else {
      // The size is reported before the buffer is checked, so a refused caller learns what to
      // bring: a 100-byte message and a 64-byte buffer give GOS_MSG_BUFFER_SMALL with 100 here. An
      // empty message accepts a null buffer.
      if (message_size != nullptr) *message_size = m->gmg_Size;
      if (buffer_size < m->gmg_Size || (buffer == nullptr && m->gmg_Size != 0)) {
        result = GOS_MSG_BUFFER_SMALL;
      } else {
        if (m->gmg_Size != 0) std::memcpy(buffer, m->gmg_Data, m->gmg_Size);
        q->gmq_Head = m->gmg_Next;
        // When the last message leaves, the tail must be cleared too, or the next send would link
        // onto a freed node.
        if (q->gmq_Head == nullptr) q->gmq_Tail = nullptr;
        q->gmq_Count -= 1;
        gos_free(gos, m->gmg_Data);
        gos_free(gos, m);
      }
    }
    if (gos_signal_semaphore(q->gmq_Lock) != GOS_SEM_OK) result = GOS_MSG_FAILURE;
  }
  if (result == GOS_MSG_DONE) {
    gos_signal_semaphore(q->gmq_Space);
    return GOS_MSG_DONE;
  }
  gos_signal_semaphore(q->gmq_Items);  // the message stays queued
  return result;
}
