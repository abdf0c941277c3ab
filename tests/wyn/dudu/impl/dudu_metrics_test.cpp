// The serialiser thread's metric set, made on a started timing instance.
#include <gtest/gtest.h>

#include <string>

#include "ostra/ti/time2/time2w.h"
#include "tests/ostra/ti/time2/time2_fixture.h"
#include "wyn/dudu/impl/dudu.h"

namespace {

struct DuduMetrics : Time2Fixture {
  void SetUp() override { start(); }
};

TEST_F(DuduMetrics, TheThreadSetHasItsGroupAndTwoTimers) {
  EXPECT_EQ(dudu_thread_metrics_create(nullptr), nullptr) << "no instance, no set";
  EXPECT_EQ(dudu_thread_metrics_create(TIME2_global_instance()), nullptr) << "the engine's is not started";
  TIME2W_MetricSet* s = dudu_thread_metrics_create(inst);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->tms_Count, 3u);
  const struct {
    uint32_t kind;
    const char* name;
  } kEntries[] = {{kTime2wGroup, "DUDU Serialisation Thread Metrics"},
                  {kTime2wThread, "Total Thread Time"},
                  {kTime2wStack, "Other (non-Serialisation) Time"}};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TIME2_Metric* m = TIME2W_metric_get(s, i);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(s->tms_Entries[i].tme_Kind, kEntries[i].kind);
    EXPECT_EQ(std::string(TIME2_metric_name(m)), kEntries[i].name);
    EXPECT_EQ(s->tms_Entries[i].tme_Parent, 0u) << "both timers under the group";
  }
  EXPECT_EQ(TIME2_metric_child_count(TIME2W_metric_get(s, 0)), 2u);
  // The thread's life: both timers run from its start to its stop message.
  TIME2W_timer_start(s, 1);
  TIME2W_timer_start(s, 2);
  EXPECT_TRUE(TIME2_timer_running(TIME2W_metric_get(s, 1)));
  TIME2W_timer_stop(s, 2);
  TIME2W_timer_stop(s, 1);
  EXPECT_FALSE(TIME2_timer_running(TIME2W_metric_get(s, 2)));
  TIME2W_metric_set_destroy(s);
}

}  // namespace
