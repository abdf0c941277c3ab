// Semaphores, named objects, mutexes and message queues on one thread: result codes
// as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostra/pell/pell-core/gos/gos-priv.h"
#include "tests/ostra/pell/pell-core/gos/gos_test_util.h"

namespace {

// Steps a semaphore case can ask for: a wait that returns at once, a signal, and a wait that
// blocks up to a short limit.
enum Op { kTry, kSignal, kWaitTimed };

// One semaphore's life as a script. The expected codes are written as plain numbers, so
// renumbering the constants makes the table fail: 5 is success, 6 means no unit could be had, and
// 0 is a signal refused because the count is at its maximum.
struct SemCase {
  const char* what;
  uint32_t maximum, initial;
  std::vector<std::pair<Op, uint32_t>> steps;  // operation, expected result
};

TEST(GosSemaphore, ResultCodeTable) {
  // In the first row the count goes 1, 0, stays 0 on the refused take, returns to 1, stays there
  // on the refused signal, then drops to 0 again. Refused steps must leave the count alone, or the
  // later steps of a row would give other codes.
  const SemCase cases[] = {
      {"max 1 initial 1", 1, 1, {{kTry, 5}, {kTry, 6}, {kSignal, 5}, {kSignal, 0}, {kTry, 5}, {kTry, 6}}},
      {"empty, signal then take", 3, 0, {{kTry, 6}, {kSignal, 5}, {kSignal, 5}, {kTry, 5}, {kTry, 5}, {kTry, 6}}},
      {"full stays full", 2, 2, {{kSignal, 0}, {kSignal, 0}, {kTry, 5}, {kTry, 5}, {kTry, 6}}},
      // A timed-out wait gives its registration back: one signal makes exactly one unit.
      {"timed out then one unit", 1, 0, {{kWaitTimed, 6}, {kSignal, 5}, {kTry, 5}, {kTry, 6}}},
      // The largest maximum: the count reaches it without wrapping.
      {"max 2^31-1 one below", 0x7FFFFFFF, 0x7FFFFFFE, {{kSignal, 5}, {kSignal, 0}, {kTry, 5}, {kSignal, 5}}},
  };
  ScopedGos gos;
  for (const SemCase& c : cases) {
    GOS_Semaphore* s = nullptr;
    ASSERT_EQ(GOS_semaphore_create(gos.get(), nullptr, &s, c.maximum, c.initial), GOS_SEM_OK) << c.what;
    int step = 0;
    for (const auto& [op, expected] : c.steps) {
      uint32_t got = 0;
      switch (op) {
        case kTry: got = GOS_semaphore_wait(gos.get(), s, GOS_WAIT_TRY, 0); break;
        case kSignal: got = GOS_semaphore_signal(gos.get(), s); break;
        case kWaitTimed: got = GOS_semaphore_wait(gos.get(), s, GOS_WAIT_BLOCK, 5); break;
      }
      EXPECT_EQ(got, expected) << c.what << ", step " << step++;
    }
    EXPECT_EQ(GOS_semaphore_destroy(gos.get(), s), GOS_SEM_OK) << c.what;
  }
}

// Counts that can never work are refused at creation, taking nothing from the pool
// or the heap; their neighbours that can are accepted.
TEST(GosSemaphore, SizesThatCannotWorkAreRefused) {
  struct Case {
    const char* what;
    uint32_t maximum, initial;
    uint32_t result;
  };
  const Case semaphores[] = {
      {"max 0", 0, 0, GOS_SEM_FAILURE},
      {"max 2^31", 0x80000000u, 0, GOS_SEM_FAILURE},
      {"max 2^32-1", 0xFFFFFFFFu, 0, GOS_SEM_FAILURE},
      {"initial above max", 1, 5, GOS_SEM_FAILURE},
      {"initial one above max", 3, 4, GOS_SEM_FAILURE},
      {"initial 2^32-1", 0x7FFFFFFF, 0xFFFFFFFFu, GOS_SEM_FAILURE},
      {"max 2^31-1", 0x7FFFFFFF, 0, GOS_SEM_OK},
      {"initial = max", 3, 3, GOS_SEM_OK},
  };
  ScopedGos gos;
  GOS_Inst* g = gos.get();
  // Baseline for the heap: after a refused creation the number of live allocations must be back at
  // exactly this value.
  const int64_t live = gos.heap().ch_Live.load();
  for (const Case& c : semaphores) {
    GOS_Semaphore* s = nullptr;
    // The same name serves for every row. That works because a refused creation leaves no name
    // behind and an accepted semaphore is destroyed at the end of its pass; otherwise the next row
    // would fail as a duplicate.
    ASSERT_EQ(GOS_semaphore_create(g, "sized", &s, c.maximum, c.initial), c.result) << c.what;
    if (c.result != GOS_SEM_OK) {
      EXPECT_EQ(s, nullptr) << c.what;
      EXPECT_EQ(GOS_semaphore_find(g, "sized", 5, &s), GOS_SEM_BAD_NAME) << c.what;
      EXPECT_EQ(gos.heap().ch_Live.load(), live) << c.what;
      // The lower-level record creation must refuse the same counts by itself, since it can be
      // called without passing through the named table.
      EXPECT_EQ(gos_semaphore_record_create(g, c.maximum, c.initial), nullptr) << c.what;
      continue;
    }
    // A timed wait on an emptied semaphore returns: the count never wrapped.
    for (uint32_t i = 0; i < c.initial; ++i) ASSERT_EQ(GOS_semaphore_wait(g, s, GOS_WAIT_TRY, 0), GOS_SEM_OK);
    EXPECT_EQ(GOS_semaphore_wait(g, s, GOS_WAIT_BLOCK, 5), GOS_SEM_TIMEOUT) << c.what;
    EXPECT_EQ(GOS_semaphore_signal(g, s), GOS_SEM_OK) << c.what;
    EXPECT_EQ(GOS_semaphore_wait(g, s, GOS_WAIT_BLOCK, 5), GOS_SEM_OK) << c.what;
    EXPECT_EQ(GOS_semaphore_destroy(g, s), GOS_SEM_OK) << c.what;
  }
  struct QueueCase {
    uint32_t capacity;
    uint32_t result;
  };
  // Capacities have the same limits as semaphore maxima: 0 and anything from 2^31 up are refused,
  // while 1 and 2^31-1 are accepted. A refusal is reported as lack of room.
  const QueueCase queues[] = {{0, GOS_MSG_NO_ROOM},
                              {0x80000000u, GOS_MSG_NO_ROOM},
                              {0xFFFFFFFFu, GOS_MSG_NO_ROOM},
                              {0x7FFFFFFF, GOS_MSG_DONE},
                              {1, GOS_MSG_DONE}};
  for (const QueueCase& c : queues) {
    GOS_MsgQueue* q = nullptr;
    ASSERT_EQ(GOS_msg_queue_create(g, "sized", c.capacity, &q), c.result) << c.capacity;
    if (c.result != GOS_MSG_DONE) {
      EXPECT_EQ(GOS_msg_queue_find(g, "sized", 5, &q), GOS_MSG_BAD_NAME) << c.capacity;
      EXPECT_EQ(gos.heap().ch_Live.load(), live) << c.capacity;
      continue;
    }
    const char message[] = "m";
    char got[4] = {};
    uint64_t size = 0;
    EXPECT_EQ(GOS_msg_send(g, q, message, sizeof message), GOS_MSG_DONE) << c.capacity;
    EXPECT_EQ(GOS_msg_receive(g, q, 1, 0, got, sizeof got, &size), GOS_MSG_DONE) << c.capacity;
    // The size counts the terminating zero, because sizeof message is 2 for "m".
    EXPECT_EQ(size, sizeof message);
    EXPECT_EQ(GOS_msg_queue_destroy(g, q), GOS_MSG_DONE) << c.capacity;
  }
}

TEST(GosSemaphore, NamedTableRules) {
  ScopedGos gos;
  GOS_Inst* g = gos.get();
  GOS_Semaphore *a = nullptr, *b = nullptr, *found = nullptr;
  // The longest accepted name has 255 characters; one more, at kGosNameBytes, is refused.
  const std::string longest(kGosNameMax, 'n');
  const std::string too_long(kGosNameBytes, 'n');
  struct Case {
    const char* what;
    const char* name;
    uint32_t result;
  };
  ASSERT_EQ(GOS_semaphore_create(g, "alpha", &a, 1, 1), GOS_SEM_OK);
  // A null name creates an unnamed semaphore, but an empty string is a bad name. The last two rows
  // succeed and stay registered until the instance goes, and the 255-character one is looked up
  // again below.
  const Case creates[] = {{"duplicate", "alpha", 2}, {"empty", "", 2}, {"256 characters", too_long.c_str(), 2},
                          {"255 characters", longest.c_str(), 5}, {"unnamed", nullptr, 5}};
  for (const Case& c : creates) EXPECT_EQ(GOS_semaphore_create(g, c.name, &b, 1, 0), c.result) << c.what;
  // Null is refused here although creation accepts it: an unnamed semaphore can only be reached
  // through its pointer.
  const Case finds[] = {{"known", "alpha", 5},          {"255 characters", longest.c_str(), 5},
                        {"unknown", "beta", 2},          {"empty", "", 2},
                        {"null", nullptr, 2}};
  for (const Case& c : finds) EXPECT_EQ(GOS_semaphore_find(g, c.name, 100, &found), c.result) << c.what;
  ASSERT_EQ(GOS_semaphore_find(g, "alpha", 100, &found), GOS_SEM_OK);
  EXPECT_EQ(found, a);
  // A pool record that no table holds is refused and stays usable.
  GOS_Semaphore* raw = gos_semaphore_record_create(g, 1, 1);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(GOS_semaphore_destroy(g, raw), GOS_SEM_NOT_IN_TABLE);
  EXPECT_EQ(gos_wait_for_semaphore(raw, GOS_WAIT_TRY, 0), GOS_SEM_OK);
  EXPECT_TRUE(gos_semaphore_record_destroy(g, raw));
  // A record already given back is recognised and refused, so the second call returns false.
  EXPECT_FALSE(gos_semaphore_record_destroy(g, raw));
  EXPECT_EQ(GOS_semaphore_destroy(g, a), GOS_SEM_OK);
  // The pointer is stale by now. The call looks for it in the table, finds no entry and reports
  // that.
  EXPECT_EQ(GOS_semaphore_destroy(g, a), GOS_SEM_NOT_IN_TABLE);
  EXPECT_EQ(GOS_semaphore_find(g, "alpha", 100, &found), GOS_SEM_BAD_NAME);
}

TEST(GosSemaphore, TableLockTimeOutGivesSix) {
  ScopedGos gos(10);
  GosTable* t = &gos_priv(gos.get())->gp_Semaphores;
  // Held by the test's own thread, so both calls below can only run into their time limit. It is
  // released before the instance is torn down.
  ASSERT_EQ(gos_table_lock(t, 10), GOS_SEM_OK);
  GOS_Semaphore* s = nullptr;
  EXPECT_EQ(GOS_semaphore_create(gos.get(), "x", &s, 1, 0), GOS_SEM_TIMEOUT);
  EXPECT_EQ(GOS_semaphore_find(gos.get(), "x", 5, &s), GOS_SEM_TIMEOUT);
  ASSERT_EQ(gos_table_unlock(t), GOS_SEM_OK);
}

TEST(GosSemaphore, TableAndPoolLimits) {
  ScopedGos gos;
  GOS_Inst* g = gos.get();
  std::vector<GOS_Semaphore*> made;
  GOS_Semaphore* s = nullptr;
  while (GOS_semaphore_create(g, nullptr, &s, 1, 0) == GOS_SEM_OK) made.push_back(s);
  // Unnamed semaphores take up table entries like named ones, so the loop stops exactly at the
  // table's limit.
  EXPECT_EQ(made.size(), kGosMaxNamedSemaphores);
  EXPECT_EQ(GOS_semaphore_create(g, nullptr, &s, 1, 0), GOS_SEM_FAILURE);
  // Destroying them hands their records back to the pool; without this the count of free records
  // below would come out too low.
  for (GOS_Semaphore* m : made) ASSERT_EQ(GOS_semaphore_destroy(g, m), GOS_SEM_OK);
  // The pool: the instance keeps five records, the rest can be taken until none is left.
  std::vector<GOS_Semaphore*> raw;
  while (GOS_Semaphore* r = gos_semaphore_record_create(g, 1, 0)) raw.push_back(r);
  EXPECT_EQ(raw.size(), kGosSemaphorePoolSize - 5);
  GOS_MsgQueue* q = nullptr;
  // A queue needs semaphore records of its own, so an empty pool stops its creation even though
  // the queue table has room. Once the records are returned, the same call succeeds.
  EXPECT_EQ(GOS_msg_queue_create(g, nullptr, 1, &q), GOS_MSG_NO_ROOM);
  for (GOS_Semaphore* r : raw) ASSERT_TRUE(gos_semaphore_record_destroy(g, r));
  EXPECT_EQ(GOS_msg_queue_create(g, nullptr, 1, &q), GOS_MSG_DONE);
}

TEST(GosMutex, RegistryFindsTheOldestAndLocksNest) {
  ScopedGos gos;
  GOS_Inst* g = gos.get();
  GOS_Mutex *first = nullptr, *second = nullptr, *unnamed = nullptr, *found = nullptr;
  // Unlike semaphores, mutexes may share a name. A find returns the oldest one, and the second
  // becomes visible only after the first is destroyed.
  ASSERT_EQ(GOS_mutex_create(g, "m", 0, &first), GOS_MUTEX_OK);
  ASSERT_EQ(GOS_mutex_create(g, "m", GOS_MUTEX_NO_SPIN, &second), GOS_MUTEX_OK);
  ASSERT_EQ(GOS_mutex_create(g, nullptr, 0, &unnamed), GOS_MUTEX_OK);
  struct Case {
    const char* name;
    uint32_t result;
  };
  const Case cases[] = {{"m", 0}, {"other", 1}, {"", 1}, {nullptr, 1}};
  for (const Case& c : cases) EXPECT_EQ(GOS_mutex_find(g, c.name, &found), c.result);
  ASSERT_EQ(GOS_mutex_find(g, "m", &found), GOS_MUTEX_OK);
  EXPECT_EQ(found, first);
  EXPECT_EQ(GOS_mutex_create(g, "", 0, &found), GOS_MUTEX_FAILURE);
  // The same thread locks twice without blocking, so each lock needs its own unlock.
  EXPECT_EQ(GOS_mutex_lock(first), GOS_MUTEX_OK);
  EXPECT_EQ(GOS_mutex_lock(first), GOS_MUTEX_OK);
  EXPECT_EQ(GOS_mutex_unlock(first), GOS_MUTEX_OK);
  EXPECT_EQ(GOS_mutex_unlock(first), GOS_MUTEX_OK);
  GOS_mutex_destroy(first);
  ASSERT_EQ(GOS_mutex_find(g, "m", &found), GOS_MUTEX_OK);
  EXPECT_EQ(found, second);
  GOS_mutex_destroy(unnamed);
  GOS_mutex_destroy(second);
  EXPECT_EQ(GOS_mutex_find(g, "m", &found), GOS_MUTEX_FAILURE);
}

TEST(GosQueue, CapacityEmptyAndSmallBufferCodes) {
  ScopedGos gos;
  GOS_Inst* g = gos.get();
  GOS_MsgQueue* q = nullptr;
  ASSERT_EQ(GOS_msg_queue_create(g, "q", 2, &q), GOS_MSG_DONE);
  char in[8] = "abcdefg";
  char out[8] = {};
  uint64_t size = 0;
  struct Case {
    const char* what;
    uint32_t result;
    uint32_t got;
  };
  // The calls run while this array is built, in the order written, because a braced list is
  // evaluated left to right. Each row therefore depends on those before it: two sends fill the
  // capacity of 2, the next three are refused, and the receive then finds the first message.
  // Reordering rows changes the results.
  const Case cases[] = {
      {"first send", 9, GOS_msg_send(g, q, in, 4)},
      {"second send", 9, GOS_msg_send(g, q, in + 4, 3)},
      {"third send: full", 8, GOS_msg_send(g, q, in, 1)},
      {"send_wait no-wait: full", 8, GOS_msg_send_wait(g, q, 1, 0, in, 1)},
      {"send_wait timed: times out", 10, GOS_msg_send_wait(g, q, 0, 5, in, 1)},
      {"receive into 3 bytes of 4", 0, GOS_msg_receive(g, q, GOS_WAIT_TRY, 0, out, 3, &size)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.result) << c.what;
  // The receive that was refused for its small buffer still reported the needed size, 4, and left
  // the message queued, so the next receive gets it whole.
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(GOS_msg_receive(g, q, GOS_WAIT_TRY, 0, out, sizeof out, &size), GOS_MSG_DONE);
  EXPECT_EQ(size, 4u);
  // Messages carry no terminating zero, so the length has to be passed explicitly.
  EXPECT_EQ(std::string(out, 4), "abcd");
  in[4] = 'X';  // the queue holds its own copy
  ASSERT_EQ(GOS_msg_receive(g, q, GOS_WAIT_BLOCK, 100, out, sizeof out, &size), GOS_MSG_DONE);
  EXPECT_EQ(std::string(out, 3), "efg");
  EXPECT_EQ(GOS_msg_receive(g, q, GOS_WAIT_TRY, 0, out, sizeof out, &size), GOS_MSG_EMPTY);
  EXPECT_EQ(GOS_msg_receive(g, q, GOS_WAIT_BLOCK, 5, out, sizeof out, &size), GOS_MSG_LOCK_TIMEOUT);
  // The counts stayed consistent through the refusals: two places again.
  EXPECT_EQ(GOS_msg_send(g, q, in, 1), GOS_MSG_DONE);
  EXPECT_EQ(GOS_msg_send(g, q, in, 1), GOS_MSG_DONE);
  EXPECT_EQ(GOS_msg_send(g, q, in, 1), GOS_MSG_FULL);
  EXPECT_EQ(GOS_msg_queue_destroy(g, q), GOS_MSG_DONE);
  EXPECT_EQ(GOS_msg_queue_destroy(g, q), GOS_MSG_NOT_IN_TABLE);
}

TEST(GosQueue, NamesAndTableLimit) {
  ScopedGos gos;
  GOS_Inst* g = gos.get();
  GOS_MsgQueue *q = nullptr, *found = nullptr;
  const std::string too_long(kGosNameBytes, 'q');
  ASSERT_EQ(GOS_msg_queue_create(g, "named", 1, &q), GOS_MSG_DONE);
  struct Case {
    const char* what;
    const char* name;
    uint32_t create, find;
  };
  // Each row gives the code for creating and then for finding the name. "named" cannot be created
  // again but is found, since the original still exists; a null name creates a queue that no find
  // can reach.
  const Case cases[] = {{"duplicate", "named", 3, 9},
                        {"empty", "", 3, 3},
                        {"too long", too_long.c_str(), 3, 3},
                        {"null (unnamed)", nullptr, 9, 3}};
  GOS_MsgQueue* extra = nullptr;
  for (const Case& c : cases) {
    EXPECT_EQ(GOS_msg_queue_create(g, c.name, 1, &extra), c.create) << c.what;
    EXPECT_EQ(GOS_msg_queue_find(g, c.name, 100, &found), c.find) << c.what;
  }
  ASSERT_EQ(GOS_msg_queue_find(g, "named", 100, &found), GOS_MSG_DONE);
  EXPECT_EQ(found, q);
  // Two queues exist; fill the table to 128.
  std::vector<GOS_MsgQueue*> more;
  // Starts at 2 because "named" and the unnamed queue from the last row already take up entries.
  for (uint32_t i = 2; i < kGosMaxQueues; ++i) {
    ASSERT_EQ(GOS_msg_queue_create(g, nullptr, 1, &extra), GOS_MSG_DONE) << i;
    more.push_back(extra);
  }
  EXPECT_EQ(GOS_msg_queue_create(g, nullptr, 1, &extra), GOS_MSG_NO_ROOM);
  for (GOS_MsgQueue* m : more) EXPECT_EQ(GOS_msg_queue_destroy(g, m), GOS_MSG_DONE);
  GosTable* t = &gos_priv(g)->gp_Queues;
  // With the table lock held by this thread, even a name known to exist cannot be looked up, and
  // the find ends in a time-out instead of a bad name.
  ASSERT_EQ(gos_table_lock(t, 100), GOS_SEM_OK);
  EXPECT_EQ(GOS_msg_queue_find(g, "named", 5, &found), GOS_MSG_LOCK_TIMEOUT);
  ASSERT_EQ(gos_table_unlock(t), GOS_SEM_OK);
}

TEST(GosQueue, SendTimesOutOnAHeldQueueLock) {
  ScopedGos gos(10);
  GOS_MsgQueue* q = nullptr;
  ASSERT_EQ(GOS_msg_queue_create(gos.get(), nullptr, 2, &q), GOS_MSG_DONE);
  // Holds the queue's own lock, so the send gets its place in the queue but then times out on the
  // lock.
  ASSERT_EQ(gos_wait_for_semaphore(q->gmq_Lock, GOS_WAIT_TRY, 0), GOS_SEM_OK);
  EXPECT_EQ(GOS_msg_send(gos.get(), q, "a", 1), GOS_MSG_LOCK_TIMEOUT);
  ASSERT_EQ(gos_signal_semaphore(q->gmq_Lock), GOS_SEM_OK);
  // The place taken by the failed send was given back.
  EXPECT_EQ(GOS_msg_send(gos.get(), q, "a", 1), GOS_MSG_DONE);
  // If the failed send had kept its place, the capacity of 2 would be used up by now and this send
  // would already report a full queue.
  EXPECT_EQ(GOS_msg_send(gos.get(), q, "b", 1), GOS_MSG_DONE);
  EXPECT_EQ(GOS_msg_send(gos.get(), q, "c", 1), GOS_MSG_FULL);
}

}  // namespace
