// Two threads recording at once: each on its own record, and both on the shared record 0
// as two receptors' face-pool waits are. Every slot read back must be well formed.
#include <gtest/gtest.h>

#include <thread>

#include "tests/ostra/ti/pte/pte-fixture.h"

namespace {

using Trace = pte_test::Trace;

void work(int32_t own, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    pte_test::advance(1);
    PTE_event_begin(2, own);
    PTE_event_begin(kPteEventFaceWait, kPteThreadAny);
    pte_test::advance(i % 50 == 0 ? 13000 : 3);
    PTE_event_end(kPteEventFaceWait, 0, 0, kPteThreadAny);
    PTE_event_end(2, 1, 0, own);
  }
}

TEST_F(Trace, TwoThreadsOnTheirOwnAndTheSharedRecord) {
  PTE_start(3, &gam_.gam);
  constexpr int kRounds = 5000;
  std::thread a(work, 0, kRounds);
  std::thread b(work, 1, kRounds);
  a.join();
  b.join();
  for (int32_t thread : {-1, 0, 1}) {
    const PTE_ThreadTrace* rec = pte_record_at(pte_record_index(thread));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ptt_Open, 0);
    struct Count {
      uint32_t events = 0;
      uint32_t slots = 0;
      uint32_t expected_kind;
      bool ok = true;
    } count{0, 0, thread == -1 ? kPteEventFaceWait : 2u, true};
    pte_for_each_event(rec, [](void* c, const PTE_Event* e) {
      auto* n = static_cast<Count*>(c);
      ++n->events;
      n->slots += e->pev_Long ? 2 : 1;
      if (e->pev_Kind != n->expected_kind) n->ok = false;
    }, &count);
    EXPECT_TRUE(count.ok) << thread;
    EXPECT_EQ(count.slots, rec->ptt_SlotCount) << thread;
    // Every end records one event; on the shared record a begin while the other thread's
    // wait is open does nothing, and its end then records one with start 0.
    const uint32_t ends = thread == -1 ? 2 * kRounds : kRounds;
    EXPECT_EQ(count.events, ends) << thread;
  }
}

}  // namespace
