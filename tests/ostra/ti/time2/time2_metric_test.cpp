/*
 * Drives the timing library's metrics under clocks that the tests set by hand, then compares
 * report lines, elapsed ticks and running states with exact figures. Metrics are created, changed,
 * reported and destroyed through the thread context that the fixture holds. A test moves a
 * FakeClock field between a start and a stop, so the durations are chosen and not measured. The
 * tests destroy the roots they make, which takes the children along, before TearDown gives the
 * context back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ostra/ti/time2/time2-priv.h"
#include "tests/ostra/ti/time2/time2_fake_cycles.h"
#include "tests/ostra/ti/time2/time2_fixture.h"
#include "tests/ostra/ti/time2/time2_test_support.h"

namespace {

constexpr uint64_t kMs = FakeClock::kMs;

struct Metrics : Time2Fixture {
  TIME2_ThreadContext* c = nullptr;
  ReportOut out;
  void SetUp() override {
    start();
    c = TIME2_thread_context_get(inst);
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    // The context belongs to inst, so it goes back before the base fixture shuts down.
    TIME2_thread_context_release(c);
    Time2Fixture::TearDown();
  }
  // A metric made without a parent is a root, and its test must destroy it. One made with a parent
  // is freed with that root and must not be destroyed on its own.
  TIME2_Metric* make(TIME2_MetricKind kind, const char* name, TIME2_Metric* parent = nullptr) {
    TIME2_Metric* m = TIME2_metric_create(c, kind, name, 0, 0);
    if (parent != nullptr) TIME2_metric_add_child(c, parent, m);
    return m;
  }
  // Several tests call this more than once and compare each result with that one report, so they
  // rely on lines() not returning the output of earlier calls.
  std::vector<std::string> report(TIME2_Metric* m) {
    TIME2_metric_report_tree(m, c, out.stream);
    return out.lines();
  }
};

TEST_F(Metrics, NamesAndLineLayout) {
  const std::string hundred(100, 'x');
  TIME2_Metric* root = make(kTime2Heading, hundred.c_str());
  // Names keep at most 63 characters: the 100 given here are cut, both in the stored name and in
  // the report.
  EXPECT_EQ(std::string(TIME2_metric_name(root)), hundred.substr(0, 63));
  TIME2_Metric* mid = make(kTime2Heading, "Mid", root);
  TIME2_Metric* shorty = make(kTime2WallTimer, "Short", mid);
  const std::string long_name(63, 'L');
  TIME2_Metric* longer = make(kTime2WallTimer, long_name.c_str(), mid);
  TIME2_Metric* value = make(kTime2Int, "Count", mid);
  TIME2_metric_set_value(value, c, 5);
  FakeClock::wall = 100;
  TIME2_timer_start(shorty, c);
  TIME2_timer_start(longer, c);
  FakeClock::wall = 100 + 5 * kMs;
  TIME2_timer_stop(shorty, c);
  TIME2_timer_stop(longer, c);
  const std::vector<std::string> lines = report(root);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], hundred.substr(0, 63));
  EXPECT_EQ(lines[1], "   Mid");
  // Level 2 is indented by six spaces, so "Short" ends after 11 characters and 58 more spaces
  // bring the value to column 69.
  EXPECT_EQ(lines[2], "      Short" + std::string(69 - 11, ' ') + "5 ms");
  EXPECT_EQ(lines[2].find('5'), 69u);
  // Six spaces and 63 letters fill all 69 columns before the value, so one space is still put in
  // and the value starts at column 70.
  EXPECT_EQ(lines[3], "      " + long_name + " 5 ms");
  EXPECT_EQ(lines[4], line(2, "Count", "5", ""));
  TIME2_metric_destroy(root, c);
}

TEST_F(Metrics, DeepTreesStayInsideTheLine) {
  TIME2_Metric* root = make(kTime2Heading, "Root");
  TIME2_Metric* parent = root;
  // Each level adds three spaces of indentation. The leaf sits at level 801 and would need 2403 of
  // them, more than the 2099 characters a line can hold.
  for (int i = 0; i < 800; ++i) parent = make(kTime2Heading, "Deep", parent);
  TIME2_Metric* leaf = make(kTime2Int, "Leaf", parent);
  TIME2_metric_set_value(leaf, c, 7);
  const std::vector<std::string> lines = report(root);
  // The root, 800 nested headings and the leaf: a line that overflows is cut, not dropped.
  ASSERT_EQ(lines.size(), 802u);
  for (const std::string& l : lines) EXPECT_LE(l.size(), 2099u);
  EXPECT_EQ(lines.back(), std::string(2099, ' '));  // indentation alone fills the line
  TIME2_metric_destroy(root, c);
}

TEST_F(Metrics, StatisticsTimer) {
  // A statistics timer brings its own Minimum, Maximum and Average lines. Until there is a sample
  // they show n/a and not 0, which could be taken for a measured time.
  TIME2_Metric* stats = make(kTime2StatsTimer, "Stats");
  EXPECT_EQ(report(stats), (std::vector<std::string>{line(0, "Stats", "0", "ms"), line(1, "Minimum", "n/a", "ms"),
                                                      line(1, "Maximum", "n/a", "ms"),
                                                      line(1, "Average", "n/a", "ms")}));
  uint64_t t = 1000;
  for (uint64_t ms : {10, 30, 20}) {
    FakeClock::wall = t;
    TIME2_timer_start(stats, c);
    // Moving t along makes each run start where the last one ended. The samples 10, 30 and 20 ms
    // give a sum of 60, a minimum of 10, a maximum of 30 and an average of 60 / 3 = 20.
    FakeClock::wall = t += ms * kMs;
    TIME2_timer_stop(stats, c);
    TIME2_timer_stop(stats, c);  // not running: no second sample
  }
  EXPECT_EQ(report(stats), (std::vector<std::string>{line(0, "Stats", "60", "ms"), line(1, "Minimum", "10", "ms"),
                                                      line(1, "Maximum", "30", "ms"),
                                                      line(1, "Average", "20", "ms")}));
  // A lap samples and restarts; a lap of a stopped timer starts it and gives 0.
  FakeClock::wall = t;
  EXPECT_EQ(TIME2_timer_lap(stats, c), 0u);
  FakeClock::wall = t + 40 * kMs;
  // The lap is returned in milliseconds: the clock moved by 40 * kMs and the result is 40.
  // TIME2_timer_elapsed, by contrast, gives ticks.
  EXPECT_EQ(TIME2_timer_lap(stats, c), 40u);
  EXPECT_TRUE(TIME2_timer_running(stats));
  TIME2_metric_destroy(stats, c);
}

TEST_F(Metrics, GroupSharesAndSums) {
  TIME2_Metric* group = make(kTime2GroupTimer, "Group");
  make(kTime2WallTimer, "A", group);
  TIME2_Metric* b = make(kTime2WallTimer, "B", group);
  FakeClock::wall = 10;
  // Starting a group starts its first child, so A runs from here while B needs a start of its own.
  TIME2_timer_start(group, c);  // child 0
  TIME2_timer_start(b, c);
  FakeClock::wall = 10 + 10 * kMs;
  TIME2_timer_stop(b, c);
  FakeClock::wall = 10 + 30 * kMs;
  // B has stopped, but the group still counts as running because A, its first child, is.
  EXPECT_TRUE(TIME2_timer_running(group));
  TIME2_timer_stop(group, c);
  EXPECT_FALSE(TIME2_timer_running(group));
  // The group shows the sum of its children, not the time that passed: A ran 30 ms and B 10 ms of
  // the same stretch, which makes 40. The shares are taken of that sum, so 30 / 40 gives 75.0%.
  EXPECT_EQ(report(group), (std::vector<std::string>{line(0, "Group", "40", "ms"), line(1, "A", "(75.0%) 30", "ms"),
                                                      line(1, "B", "(25.0%) 10", "ms")}));
  TIME2_Metric* empty = make(kTime2GroupTimer, "Empty");
  // A group without children has no clock to take a frequency from, so its total cannot be turned
  // into milliseconds and is printed in ticks.
  EXPECT_EQ(TIME2_timer_frequency(empty), 0u);
  EXPECT_EQ(report(empty), std::vector<std::string>{line(0, "Empty", "0", "ticks")});
  TIME2_metric_destroy(group, c);
  TIME2_metric_destroy(empty, c);
}

TEST_F(Metrics, StackTimersSplitTheThreadsTime) {
  TIME2_Metric* a = make(kTime2StackTimer, "A");
  TIME2_Metric* b = make(kTime2StackTimer, "B");
  // The context's base timer sits at the bottom of the stack and runs whenever no other stack
  // timer does.
  TIME2_Metric* base = c->ttc_BaseTimer;
  const uint64_t base_before = TIME2_timer_elapsed(base);
  FakeClock::thread = 1000;
  TIME2_timer_start(a, c);
  TIME2_timer_start(a, c);  // a timed call inside a timed call: nested,
  TIME2_timer_stop(a, c);   // and its stop only undoes the nesting
  EXPECT_TRUE(TIME2_timer_running(a));
  FakeClock::thread = 1100;
  TIME2_timer_start(b, c);
  FakeClock::thread = 1300;
  TIME2_timer_stop(a, c);  // not the top: nothing, nothing popped
  EXPECT_TRUE(TIME2_timer_running(b));
  // Base, A and B. The nested start of A added no entry, and the stop of A below the top removed
  // none.
  EXPECT_EQ(c->ttc_Depth, 3u);
  TIME2_timer_stop(b, c);
  FakeClock::thread = 1450;
  TIME2_timer_stop(a, c);
  TIME2_timer_stop(a, c);  // stopped already
  // A runs from 1000 to 1100, pauses while B is on top, and runs again from 1300 to 1450. B gets
  // the 200 ticks between, so no tick is counted twice.
  EXPECT_EQ(TIME2_timer_elapsed(a), 100u + 150u);
  EXPECT_EQ(TIME2_timer_elapsed(b), 200u);
  EXPECT_EQ(c->ttc_Depth, 1u);
  EXPECT_TRUE(TIME2_timer_running(base));
  // The base timer is running again, but the clock still reads 1450, so it has gained only the
  // ticks from 1 to 1000.
  EXPECT_EQ(TIME2_timer_elapsed(base), base_before + (1000 - 1));  // paused from 1000 to 1450
  // The 65th entry (the base timer is the first) is fatal.
  FatalRecorder fatal;
  std::vector<TIME2_Metric*> many;
  for (int i = 0; i < 64; ++i) many.push_back(make(kTime2StackTimer, "S"));
  // With the base timer these make 64 entries, the most the stack takes, so no fatal report may
  // have come yet.
  for (int i = 0; i < 63; ++i) TIME2_timer_start(many[i], c);
  EXPECT_TRUE(fatal.taken().empty());
  TIME2_timer_start(many[63], c);
  EXPECT_EQ(fatal.taken(), std::vector<std::string>{"TIME2 ERROR: Thread Timer Stack Exceeded!"});
  // Only the top of the stack can be stopped, hence the reverse order. It begins at 62 because the
  // start of many[63] was refused and left nothing to pop.
  for (int i = 62; i >= 0; --i) TIME2_timer_stop(many[i], c);
  EXPECT_EQ(c->ttc_Depth, 1u);
  for (TIME2_Metric* m : many) TIME2_metric_destroy(m, c);
  TIME2_metric_destroy(a, c);
  TIME2_metric_destroy(b, c);
}

// CPU-time timers read the calling thread's clock: another thread changes nothing.
TEST_F(Metrics, CpuTimersIgnoreOtherThreads) {
  TIME2_Metric* thread_timer = make(kTime2ThreadTimer, "T");
  TIME2_Metric* stack = make(kTime2StackTimer, "S");
  // The second thread is handed the main thread's context on purpose. Its starts must be ignored,
  // since readings of two different thread clocks cannot be subtracted from each other. The join
  // keeps the steps in order.
  std::thread([&] {
    TIME2_timer_start(thread_timer, c);
    TIME2_timer_start(stack, c);
  }).join();
  EXPECT_FALSE(TIME2_timer_running(thread_timer));
  EXPECT_FALSE(TIME2_timer_running(stack));
  EXPECT_EQ(c->ttc_Depth, 1u);
  FakeClock::thread = 500;
  TIME2_timer_start(thread_timer, c);
  // A stop from the wrong thread is ignored too, so the run begun at 500 goes on until this thread
  // stops it at 800, giving 300 ticks.
  std::thread([&] { TIME2_timer_stop(thread_timer, c); }).join();
  EXPECT_TRUE(TIME2_timer_running(thread_timer));
  FakeClock::thread = 800;
  TIME2_timer_stop(thread_timer, c);
  EXPECT_EQ(TIME2_timer_elapsed(thread_timer), 300u);
  TIME2_metric_destroy(thread_timer, c);
  TIME2_metric_destroy(stack, c);
}

// A merged total larger than the clock's reading keeps the timer's state right.
TEST_F(Metrics, ProcessTimerAfterAMerge) {
  TIME2_Metric* p = make(kTime2ProcessTimer, "Process");
  TIME2_Metric* other = make(kTime2WallTimer, "Other");
  FakeClock::wall = 5;
  TIME2_timer_start(other, c);
  FakeClock::wall = 5 + 2000 * kMs;
  TIME2_timer_stop(other, c);
  // The process timer now holds 2000 ms while its clock is about to read only 1500. A start point
  // kept as clock minus total would fall below zero, which unsigned ticks cannot express.
  TIME2_metric_merge(p, c, other);
  FakeClock::process = 1500 * kMs;
  TIME2_timer_start(p, c);
  EXPECT_TRUE(TIME2_timer_running(p));
  FakeClock::process = 1550 * kMs;
  // A running timer reports the time up to now, 2000 + 50 ms, and gets "(running)" after its name.
  EXPECT_EQ(report(p), std::vector<std::string>{line(0, "Process (running)", "2050", "ms")});
  // If this start began the run afresh and dropped the 50 ms so far, the final total would be 2050
  // and not 2100.
  TIME2_timer_start(p, c);  // running: nothing
  FakeClock::process = 1600 * kMs;
  TIME2_timer_stop(p, c);
  TIME2_timer_stop(p, c);  // stopped: nothing
  EXPECT_EQ(report(p), std::vector<std::string>{line(0, "Process", "2100", "ms")});
  TIME2_metric_destroy(p, c);
  TIME2_metric_destroy(other, c);
}

TEST_F(Metrics, MergeChecksShape) {
  struct Case {
    const char* what;
    TIME2_MetricKind into, from;
    uint64_t into_value, from_value, expected;
  };
  // Kinds must match for a merge to act: an integer takes the other value (1 becomes 7) and a
  // counter adds it (1 + 7 = 8). In the mismatched rows the target must keep its 1.
  const Case kCases[] = {
      {"integer copies", kTime2Int, kTime2Int, 1, 7, 7},
      {"counter adds", kTime2Counter, kTime2Counter, 1, 7, 8},
      {"boolean copies", kTime2Bool, kTime2Bool, 0, 1, 1},
      {"integer from counter: nothing", kTime2Int, kTime2Counter, 1, 7, 1},
      {"counter from integer: nothing", kTime2Counter, kTime2Int, 1, 7, 1},
      {"integer from a timer: nothing", kTime2Int, kTime2WallTimer, 1, 7, 1},
      {"integer from a heading: nothing", kTime2Int, kTime2Heading, 1, 7, 1},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TIME2_Metric* a = make(k.into, "A");
    TIME2_Metric* b = make(k.from, "B");
    TIME2_metric_set_value(a, c, k.into_value);
    TIME2_metric_set_value(b, c, k.from_value);
    TIME2_metric_merge(a, c, b);
    EXPECT_EQ(TIME2_metric_value(a), k.expected);
    TIME2_metric_destroy(a, c);
    TIME2_metric_destroy(b, c);
  }
  // A stack timer takes a group timer's total; a group with no child gives nothing.
  TIME2_Metric* stack = make(kTime2StackTimer, "Aggregated");
  TIME2_Metric* group = make(kTime2GroupTimer, "Total");
  TIME2_metric_merge(stack, c, group);
  EXPECT_EQ(TIME2_timer_elapsed(stack), 0u);
  TIME2_Metric* w = make(kTime2WallTimer, "W", group);
  FakeClock::wall = 10;
  TIME2_timer_start(w, c);
  FakeClock::wall = 10 + 3 * kMs;
  TIME2_timer_stop(w, c);
  // The same merge as before, but the group now has a child whose 3 ms make up its total.
  TIME2_metric_merge(stack, c, group);
  EXPECT_EQ(TIME2_timer_elapsed(stack), 3 * kMs);  // same frequencies
  // Headings merge the children both have, by index.
  TIME2_Metric* h1 = make(kTime2Heading, "H1");
  TIME2_Metric* h2 = make(kTime2Heading, "H2");
  TIME2_Metric* c1 = make(kTime2Counter, "C", h1);
  TIME2_Metric* c2 = make(kTime2Counter, "C", h2);
  make(kTime2Counter, "Extra", h2);
  TIME2_metric_set_value(c1, c, 2);
  TIME2_metric_set_value(c2, c, 3);
  // Only index 0 exists on both sides, so the counters give 2 + 3 = 5. "Extra" has no partner and
  // is not created under h1, whose child count stays 1.
  TIME2_metric_merge(h1, c, h2);
  EXPECT_EQ(TIME2_metric_value(c1), 5u);
  EXPECT_EQ(TIME2_metric_child_count(h1), 1u);
  for (TIME2_Metric* m : {stack, group, h1, h2}) TIME2_metric_destroy(m, c);
}

// A GMM whose counters the test sets.
struct FakeGmm {
  GMM_Inst gmm{};
  // Static because the callbacks below capture nothing and so cannot reach an instance. All
  // FakeGmm objects share these counters, and they keep their values until a test sets them again.
  static inline uint64_t usage = 0, obtained = 0, peak = 0;
  FakeGmm() {
    gmm.gmm_CurAllocCnt = [](GMM_Inst*, uint64_t* u, uint64_t* o) {
      *u = usage;
      *o = obtained;
    };
    gmm.gmm_PeakAllocCnt = [](GMM_Inst*) { return peak; };
  }
};

TEST_F(Metrics, MemoryMetrics) {
  // The GAM's peak in bytes; usage 0.
  void* blocks[3] = {};
  // Blocks are taken and given back at once, so that the peak has something to show.
  ASSERT_TRUE(tapo.gam->gam_Alloc(tapo.gam, blocks, 3, 0, 0));
  tapo.gam->gam_Free(tapo.gam, blocks, 3);
  TIME2_Metric* gam = make(kTime2GamMemory, "GAM");
  TIME2_memory_attach(gam, tapo.gam);
  // The GAM counts its peak in blocks. One factor is widened first so that the product is computed
  // in 64 bits.
  const uint64_t peak = uint64_t{tapo.gam->gam_PeakMemUsuage(tapo.gam)} * tapo.gam->gam_GetBlocksize(tapo.gam);
  EXPECT_GE(peak, 3 * 4096u);
  EXPECT_EQ(report(gam), (std::vector<std::string>{line(0, "GAM", "", ""),
                                                    line(1, "Current Memory Usage", "0", "bytes"),
                                                    line(1, "Current Memory Consumed", "0", "bytes"),
                                                    line(1, "Peak Usage", std::to_string(peak), "bytes")}));
  // A GMM's counters; "byte" for 1. Once the allocator leaves, the last sample stays.
  FakeGmm fake;
  FakeGmm::usage = 1;
  FakeGmm::obtained = 4096;
  FakeGmm::peak = 9000;
  TIME2_Metric* gmm = make(kTime2GmmMemory, "GMM");
  make(kTime2Int, "Child", gmm);
  TIME2_memory_attach(gmm, &fake.gmm);
  // Takes the sample that the report will show. It has to come before the detach, after which the
  // counters can no longer be read.
  TIME2_memory_update(gmm, c);
  TIME2_memory_attach(gmm, nullptr);
  // If the report still asked the allocator, it would print 77 in place of 1.
  FakeGmm::usage = 77;
  const std::vector<std::string> want = {line(0, "GMM", "", ""),
                                         line(1, "Current Memory Usage", "1", "byte"),
                                         line(1, "Current Memory Consumed", "4096", "bytes"),
                                         line(1, "Peak Usage", "9000", "bytes"),
                                         line(1, "Child Allocators", "", ""),
                                         line(2, "Child", "0", "")};
  EXPECT_EQ(report(gmm), want);
  TIME2_metric_destroy(gam, c);
  TIME2_metric_destroy(gmm, c);
}

TEST_F(Metrics, ValuesAndTexts) {
  TIME2_Metric* root = make(kTime2Heading, "Root");
  TIME2_Metric* i = TIME2_metric_create_value(c, kTime2Int, "Int", 0, 1, 4);
  TIME2_metric_add_child(c, root, i);
  TIME2_Metric* b = TIME2_metric_create_value(c, kTime2Bool, "Bool", 0, 0, 1);
  TIME2_metric_add_child(c, root, b);
  TIME2_Metric* d = TIME2_metric_create_double(c, "Double", 0, 0, 2.5);
  TIME2_metric_add_child(c, root, d);
  const std::string long_text(2500, 't');
  // The library call takes a va_list, so this wrapper turns plain arguments into one and ends it
  // after the call.
  auto make_text = [&](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TIME2_Metric* t = TIME2_metric_create_vtext(c, "Text", 0, 0, fmt, args);
    va_end(args);
    return t;
  };
  TIME2_Metric* t = make_text("%s", long_text.c_str());
  EXPECT_EQ(std::string(TIME2_metric_text(t)), long_text.substr(0, 1999));
  TIME2_metric_add_child(c, root, t);
  TIME2_metric_add_value(i, c, 3);
  TIME2_metric_set_value(d, c, 9);  // not an integer kind: nothing
  // Int is 4 + 3 = 7, and Double keeps its 2.5 despite the 9. The 1999 characters of text start at
  // column 69 and end at 2068, inside the 2099 limit, so the report does not cut them again.
  EXPECT_EQ(report(root), (std::vector<std::string>{line(0, "Root", "", ""), line(1, "Int", "7", ""),
                                                     line(1, "Bool", "TRUE", ""), line(1, "Double", "2.500000", ""),
                                                     line(1, "Text", long_text.substr(0, 1999), "")}));
  TIME2_metric_destroy(root, c);
}

// Per-core idle times through the fake idle-cycle function: each core's growth since the
// timer was made, with its share of the total, in the CPU-time frequency.
TEST_F(Metrics, IdleTimers) {
  TIME2_Metric* none = make(kTime2IdleTimers, "Idle");  // no idle function: no cores
  EXPECT_EQ(TIME2_metric_child_count(none), 0u);
  EXPECT_EQ(report(none), std::vector<std::string>{line(0, "Idle", "0", "ms")});
  TIME2_metric_destroy(none, c);
  show_fakes(true, true, true);
  // Run again after the fakes are switched on, and once more after they are switched off at the
  // end, so that the clock set-up matches the functions present.
  TIME2_clock_init(10000000, 0);
  g_idle_moves = true;
  g_idle_step = 1000 * kMs;  // core i idles (i + 1) s between two readings
  // Making the timer takes the first reading of the idle counters and the report takes the second,
  // so exactly one step lies between them.
  TIME2_Metric* idle = make(kTime2IdleTimers, "Idle");
  ASSERT_EQ(TIME2_metric_child_count(idle), kFakeProcessors);
  EXPECT_FALSE(TIME2_timer_running(idle));
  // The steps of 1 to 8 seconds add up to 36, so this total holds for eight cores. Core 00 then
  // shows 1000 ms and 1 / 36 = 2.8%.
  std::vector<std::string> want = {line(0, "Idle", "36000", "ms")};
  for (uint32_t i = 0; i < kFakeProcessors; ++i) {
    char share[32];
    std::snprintf(share, sizeof(share), "(%.1f%%) %u", (i + 1) * 100.0 / 36, (i + 1) * 1000);
    char name[16];
    std::snprintf(name, sizeof(name), "Core %02u", i);
    want.push_back(line(1, name, share, "ms"));
  }
  EXPECT_EQ(report(idle), want);
  TIME2_metric_destroy(idle, c);
  // The idle switch and the fakes are global, so they are put back for the tests that follow.
  g_idle_moves = false;
  show_fakes(false, false, false);
  TIME2_clock_init(0, 0);
}

}  // namespace
