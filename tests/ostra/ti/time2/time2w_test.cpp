/*
 * Checks that the metric and trace calls do nothing harmful when no timing layer was started. With
 * no global instance the set comes back null, and that null is handed on to each later call; the
 * trace calls run without a started trace.
 */
#include "ostra/ti/time2/time2w.h"
#include "ostra/ti/pte/pte.h"

#include <gtest/gtest.h>

namespace {

// The engine calls these whether or not metrics run; without a started timing layer
// each must return at once.
TEST(Time2w, NullSetsDoNothing) {
  EXPECT_EQ(TIME2_global_instance(), nullptr);
  // A null instance yields a null set. The assertion stops the test if a set came back, since the
  // calls below are meant for null.
  TIME2W_MetricSet* set = TIME2W_metric_set_create(TIME2_global_instance(), 23);
  ASSERT_EQ(set, nullptr);
  TIME2W_metric_create_group(set, 0, 0, "DUDU Serialisation Thread Metrics", 0);
  TIME2W_timer_create_thread(set, 0, 1, "Total Thread Time", 0);
  TIME2W_timer_create_stack(set, 0, 2, "Other (non-Serialisation) Time", 0);
  TIME2W_metric_create_text(set, 0, 3, "Name", 0, "%s", "x");
  TIME2W_metric_create_int(set, 0, 4, "Int", 1, 5);
  TIME2W_metric_set_value(set, 4, 7);
  TIME2W_metric_add_value(set, 4, 7);
  TIME2W_metric_set_text(set, 3, "%d", 1);
  TIME2W_timer_start(set, 1);
  TIME2W_metric_merge(set, 0, nullptr, 0);
  TIME2W_metric_report(set, 0, nullptr);
  TIME2W_metric_watch_gmm(set, 4, nullptr);
  EXPECT_EQ(TIME2W_metric_get(set, 0), nullptr);
  EXPECT_EQ(TIME2W_metric_set_context(set), nullptr);
  TIME2W_metric_set_rebind(set);
  TIME2W_metric_set_destroy(set);
}

// The end comes before its begin and no trace is running, so neither call may start recording; the
// flag is read before and after.
TEST(Pte, UnstartedTraceRecordsNothing) {
  EXPECT_FALSE(PTE_is_recording());
  PTE_event_end(kPteEventFaceWait, 0, 0, kPteThreadAny);
  PTE_event_begin(kPteEventFaceWait, kPteThreadAny);
  pte_event_record(kPteEventFaceWait, 0, 70000, -128);
  EXPECT_FALSE(PTE_is_recording());
}

}  // namespace
