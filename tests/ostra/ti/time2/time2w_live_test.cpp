#include <gtest/gtest.h>

#include <thread>

#include "ostra/ti/time2/time2-priv.h"
#include "ostra/ti/time2/time2w.h"
#include "tests/ostra/ti/time2/time2_fixture.h"

namespace {

constexpr uint64_t kMs = FakeClock::kMs;

struct Sets : Time2Fixture {
  void SetUp() override { start(); }
};

// Every argument mistake changes nothing (or, for a missing parent, makes a root), and
// the set's destroy still frees every metric (the fixture checks the GAM).
TEST_F(Sets, ArgumentChecks) {
  constexpr uint32_t N = 6;
  struct Case {
    const char* what;
    void (*act)(TIME2W_MetricSet* s);
    uint32_t entry;       // entry to look at after
    uint64_t value;       // its value after (integer entries), or
    bool timer_running;   // its timer state (timer entries)
  };
  // Entries: 0 group, 1 int 7, 2 wall timer, 3 counter 4, 4 gmm memory; 5 empty.
  const Case kCases[] = {
      {"index N", [](TIME2W_MetricSet* s) { TIME2W_metric_set_value(s, N, 1); }, 1, 7, false},
      {"create at index N", [](TIME2W_MetricSet* s) { TIME2W_metric_create_int(s, 0, N, "x", 0, 1); }, 1, 7, false},
      {"parent N", [](TIME2W_MetricSet* s) { TIME2W_metric_create_int(s, N, 5, "x", 0, 1); }, 5, 0, false},
      {"value on a timer", [](TIME2W_MetricSet* s) { TIME2W_metric_set_value(s, 2, 99); }, 2, 0, false},
      {"start on a counter", [](TIME2W_MetricSet* s) { TIME2W_timer_start(s, 3); }, 3, 4, false},
      {"stop on a value", [](TIME2W_MetricSet* s) { TIME2W_timer_stop(s, 1); }, 1, 7, false},
      {"watch on a value", [](TIME2W_MetricSet* s) { TIME2W_metric_watch_gmm(s, 1, nullptr); }, 1, 7, false},
      {"GAM watch on a GMM metric",
       [](TIME2W_MetricSet* s) { TIME2W_metric_watch_gam(s, 4, reinterpret_cast<GAM_Inst*>(8)); }, 1, 7, false},
      {"create twice", [](TIME2W_MetricSet* s) { TIME2W_metric_create_int(s, 0, 1, "again", 0, 50); }, 1, 7, false},
      {"text on an integer", [](TIME2W_MetricSet* s) { TIME2W_metric_set_text(s, 1, "%d", 3); }, 1, 7, false},
      {"update on a timer", [](TIME2W_MetricSet* s) { TIME2W_metric_update(s, 2); }, 2, 0, false},
      {"empty entry", [](TIME2W_MetricSet* s) { TIME2W_metric_add_value(s, 5, 1); }, 5, 0, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TIME2W_MetricSet* s = TIME2W_metric_set_create(inst, N);
    ASSERT_NE(s, nullptr);
    TIME2W_metric_create_group(s, 0, 0, "Root", 0);
    TIME2W_metric_create_int(s, 0, 1, "Int", 0, 7);
    TIME2W_timer_create_wall(s, 0, 2, "Wall", 0);
    TIME2W_metric_create_counter(s, 0, 3, "Counter", 0, 4);
    TIME2W_metric_create_gmm_memory(s, 0, 4, "Memory", 0);
    TIME2_Metric* before = TIME2W_metric_get(s, k.entry);
    k.act(s);
    TIME2_Metric* after = TIME2W_metric_get(s, k.entry);
    EXPECT_EQ(after, before);
    EXPECT_EQ(TIME2W_metric_get(s, N), nullptr);
    if (after != nullptr) {
      EXPECT_EQ(TIME2_metric_value(after), k.value);
      EXPECT_EQ(TIME2_timer_running(after), k.timer_running);
      EXPECT_EQ(s->tms_Entries[k.entry].tme_Kind, static_cast<uint32_t>(TIME2_metric_kind(after)));
    }
    EXPECT_EQ(TIME2_metric_child_count(TIME2W_metric_get(s, 0)), 4u);
    EXPECT_EQ(TIME2_memory_usage(TIME2W_metric_get(s, 4)), 0u);
    TIME2W_metric_set_destroy(s);
  }
}

// A child of an empty entry becomes a root, and destroy frees it with the others.
TEST_F(Sets, ChildOfAnEmptyParentIsARoot) {
  TIME2W_MetricSet* s = TIME2W_metric_set_create(inst, 4);
  TIME2W_metric_create_int(s, 2, 3, "Orphan", 0, 1);  // entry 2 is empty
  EXPECT_EQ(s->tms_Entries[3].tme_Parent, 3u);
  EXPECT_EQ(TIME2_metric_parent(TIME2W_metric_get(s, 3)), nullptr);
  // Entry 3 under entry 0 goes once, with entry 0's subtree.
  TIME2W_MetricSet* t = TIME2W_metric_set_create(inst, 4);
  TIME2W_metric_create_group(t, 0, 0, "Root", 0);
  TIME2W_metric_create_counter(t, 0, 3, "Child", 0, 0);
  EXPECT_EQ(TIME2_metric_parent(TIME2W_metric_get(t, 3)), TIME2W_metric_get(t, 0));
  TIME2W_metric_set_destroy(t);
  TIME2W_metric_set_destroy(s);
}

TEST_F(Sets, TextsTimersAndMerges) {
  TIME2W_MetricSet* s = TIME2W_metric_set_create(inst, 8);
  const std::string long_text(2500, 'q');
  TIME2W_metric_create_text(s, 0, 0, "Text", 0, "%s", long_text.c_str());
  EXPECT_EQ(std::string(TIME2_metric_text(TIME2W_metric_get(s, 0))), long_text.substr(0, 1999));
  TIME2W_metric_set_text(s, 0, "page %d", 4);
  EXPECT_EQ(std::string(TIME2_metric_text(TIME2W_metric_get(s, 0))), "page 4");
  TIME2W_timer_create_group(s, 1, 1, "Total", 0);
  TIME2W_timer_create_stack(s, 1, 2, "Receptor Time", 0);
  TIME2W_timer_create_stack(s, 3, 3, "Aggregated", 1);
  FakeClock::thread = 100;
  TIME2W_timer_start(s, 2);
  FakeClock::thread = 400;
  TIME2W_timer_stop(s, 2);
  EXPECT_EQ(TIME2_timer_elapsed(TIME2W_metric_get(s, 1)), 300u);
  // A stack timer takes a group timer's total; a null other set does nothing.
  TIME2W_metric_merge(s, 3, s, 1);
  TIME2W_metric_merge(s, 3, nullptr, 1);
  EXPECT_EQ(TIME2_timer_elapsed(TIME2W_metric_get(s, 3)), 300u);
  TIME2W_timer_create_stats(s, 4, 4, "Stats", 0);
  FakeClock::wall = 10;
  TIME2W_timer_start(s, 4);
  FakeClock::wall = 10 + 5 * kMs;
  TIME2W_timer_stop(s, 4);
  EXPECT_EQ(TIME2_timer_elapsed(TIME2W_metric_get(s, 4)), 5 * kMs);
  TIME2W_metric_set_destroy(s);
}

// A set made on thread A and rebound on thread B: what A allocated goes back to A's
// context, which goes once both threads are done with it.
TEST_F(Sets, RebindKeepsEachRecordWithItsContext) {
  TIME2W_MetricSet* s = nullptr;
  TIME2_ThreadContext* a = nullptr;
  std::thread([&] {
    s = TIME2W_metric_set_create(inst, 4);
    a = TIME2W_metric_set_context(s);
    TIME2W_metric_create_group(s, 0, 0, "Root", 0);
    TIME2W_metric_create_counter(s, 0, 1, "Made on A", 0, 0);
  }).join();
  TIME2W_metric_set_rebind(s);
  TIME2_ThreadContext* b = TIME2W_metric_set_context(s);
  EXPECT_NE(a, b);
  EXPECT_EQ(s->tms_Owner, a);
  TIME2W_metric_create_counter(s, 0, 2, "Made on B", 0, 0);
  EXPECT_EQ(TIME2_metric_context(TIME2W_metric_get(s, 1)), a);
  EXPECT_EQ(TIME2_metric_context(TIME2W_metric_get(s, 2)), b);
  TIME2W_metric_add_value(s, 1, 5);
  EXPECT_EQ(TIME2_metric_value(TIME2W_metric_get(s, 1)), 5u);
  TIME2W_metric_set_destroy(s);
  // A's context went with its last record; B's is this thread's and stays listed.
  uint32_t listed = 0;
  for (TIME2_ThreadContext* c = inst->ti2_Contexts; c != nullptr; c = c->ttc_Next) {
    EXPECT_NE(c, a);
    ++listed;
  }
  EXPECT_EQ(listed, 1u);
}

}  // namespace
