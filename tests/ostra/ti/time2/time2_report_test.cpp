/*
 * Builds one tree with many kinds of metric on two threads and checks it twice: as a printed
 * report, and as events read back from a binary log held in memory. Fake clocks fix the timings,
 * and allocator figures are read just before the report. The log is parsed only after the tree,
 * both contexts and the instance are gone, so it also covers their release. Identifiers noted by
 * name before the destroy tie the log's events to the metrics.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "ostra/ti/time2/time2-priv.h"
#include "tests/ostra/ti/time2/time2_fixture.h"
#include "tests/support/time2_eventlog_reader.h"

namespace {

constexpr uint64_t kMs = FakeClock::kMs;

// Turns plain arguments into the va_list that the library call expects.
TIME2_Metric* text_metric(TIME2_ThreadContext* c, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TIME2_Metric* m = TIME2_metric_create_vtext(c, name, 0, 0, format, args);
  va_end(args);
  return m;
}

// A whole tree built on two threads, reported, and read back from the event log.
struct EndToEnd : Time2Fixture {
  std::vector<uint8_t> log_bytes = std::vector<uint8_t>(4u << 20);
  // The stream gets a memory handle that does not use the fixture's GAM, so the test can demand
  // that this GAM is empty while the stream is still open.
  TIMM_Inst* log_handle = TIMM_create(nullptr, 0, 0, "log stream");
  GIO_Stream* log_stream = nullptr;
  void SetUp() override {
    ASSERT_EQ(GIO_stream_open_buffer(log_bytes.data(), log_bytes.size(), TIMM_get_gmm(log_handle), &log_stream), 0);
    start(log_stream);
  }
  void TearDown() override {
    // The order matters: the library may write to the log until it is shut down, and the stream
    // was opened with memory from log_handle, which therefore goes last.
    Time2Fixture::TearDown();
    inst = nullptr;
    GIO_close(log_stream);
    TIMM_destroy(log_handle);
  }
};

TEST_F(EndToEnd, TreeReportAndEventLog) {
  ReportOut out;
  TIME2_ThreadContext* c = TIME2_thread_context_get(inst);
  auto add = [&](TIME2_Metric* parent, TIME2_Metric* m) {
    TIME2_metric_add_child(c, parent, m);
    return m;
  };
  TIME2_Metric* root = TIME2_metric_create(c, kTime2Heading, "Job", 0, 0);
  TIME2_Metric* pages = add(root, TIME2_metric_create_value(c, kTime2Int, "Pages", 0, 0, 3));
  // The set replaces the initial 3 and the add makes 5 + 2 = 7. The log is expected to hold the
  // two changes, 5 and 7, but not the 3.
  TIME2_metric_set_value(pages, c, 5);
  TIME2_metric_add_value(pages, c, 2);
  TIME2_Metric* bands = add(root, TIME2_metric_create_value(c, kTime2Counter, "Bands", 0, 1, 0));
  TIME2_metric_add_value(bands, c, 4);
  add(root, TIME2_metric_create_value(c, kTime2Bool, "Colour", 0, 0, 1));
  add(root, TIME2_metric_create_double(c, "Gamma", 0, 0, 2.25));
  add(root, text_metric(c, "Name", "doc %d", 1));
  TIME2_Metric* wall = add(root, TIME2_metric_create(c, kTime2WallTimer, "Wall", 0, 0));
  TIME2_Metric* stats = add(root, TIME2_metric_create(c, kTime2StatsTimer, "Stats", 0, 0));
  TIME2_Metric* process = add(root, TIME2_metric_create(c, kTime2ProcessTimer, "Process", 0, 0));
  TIME2_Metric* thread = add(root, TIME2_metric_create(c, kTime2ThreadTimer, "Thread", 0, 0));
  TIME2_Metric* stack = add(root, TIME2_metric_create(c, kTime2StackTimer, "Stack", 0, 0));
  TIME2_Metric* group = add(root, TIME2_metric_create(c, kTime2GroupTimer, "Group", 0, 0));
  TIME2_Metric* g1 = add(group, TIME2_metric_create(c, kTime2WallTimer, "G1", 0, 0));
  TIME2_Metric* g2 = add(group, TIME2_metric_create(c, kTime2WallTimer, "G2", 0, 0));
  TIMM_Inst* mu = TIMM_create(tapo.gam, 0, 8, "measured");
  void* block = GMM_alloc(TIMM_get_gmm(mu), 1000, 0);
  TIME2_Metric* gmm = add(root, TIME2_metric_create(c, kTime2GmmMemory, "Engine Memory", 0, 0));
  TIME2_memory_attach(gmm, TIMM_get_gmm(mu));
  // Only the peak of this metric is expected to differ from 0 in the report.
  TIME2_Metric* gam = add(root, TIME2_metric_create(c, kTime2GamMemory, "Block Memory", 0, 0));
  TIME2_memory_attach(gam, tapo.gam);

  FakeClock::wall = 1000;
  FakeClock::process = 1000;
  FakeClock::thread = 1000;
  for (TIME2_Metric* t : {wall, stats, process, thread, stack, g1}) TIME2_timer_start(t, c);
  // The three clocks advance by different amounts, 10, 30 and 7 ms, so a timer that read the wrong
  // one would show it in the report.
  FakeClock::wall = 1000 + 10 * kMs;
  FakeClock::process = 1000 + 30 * kMs;
  FakeClock::thread = 1000 + 7 * kMs;
  TIME2_timer_stop(stats, c);
  TIME2_timer_stop(stack, c);
  TIME2_timer_stop(thread, c);
  TIME2_timer_stop(process, c);
  // G2 runs from 10 to 20 ms while G1 runs from 0 to 30, so the group's total is 40 with shares of
  // 75% and 25%.
  TIME2_timer_start(g2, c);
  FakeClock::wall = 1000 + 20 * kMs;
  TIME2_timer_stop(wall, c);
  TIME2_timer_stop(g2, c);
  FakeClock::wall = 1000 + 30 * kMs;
  TIME2_timer_stop(g1, c);

  // A second thread hangs a subtree of its own context under the root.
  TIME2_Metric* worker = nullptr;
  std::thread([&] {
    // A context belongs to the thread that asks for it, so it is fetched and released in here. The
    // worker's metrics outlive that release and are freed later, with the root.
    TIME2_ThreadContext* c2 = TIME2_thread_context_get(inst);
    worker = TIME2_metric_create(c2, kTime2Heading, "Worker", 0, 0);
    TIME2_Metric* items = TIME2_metric_create_value(c2, kTime2Counter, "Items", 0, 0, 0);
    TIME2_metric_add_child(c2, worker, items);
    TIME2_metric_add_value(items, c2, 9);
    TIME2_metric_add_child(c2, root, worker);
    TIME2_thread_context_release(c2);
  }).join();

  // Read after the last allocation from mu and before the report, so the expected lines hold the
  // same figures that the metric samples.
  uint64_t usage = 0, consumed = 0;
  TIMM_get_gmm(mu)->gmm_CurAllocCnt(TIMM_get_gmm(mu), &usage, &consumed);
  const uint64_t mu_peak = TIMM_get_gmm(mu)->gmm_PeakAllocCnt(TIMM_get_gmm(mu));
  const uint64_t gam_peak = uint64_t{tapo.gam->gam_PeakMemUsuage(tapo.gam)} * tapo.gam->gam_GetBlocksize(tapo.gam);
  TIME2_metric_report_tree(root, c, out.stream);
  const std::vector<std::string> want = {
      line(0, "Job", "", ""),
      line(1, "Pages", "7", ""),
      line(1, "Bands", "4", ""),
      line(1, "Colour", "TRUE", ""),
      line(1, "Gamma", "2.250000", ""),
      line(1, "Name", "doc 1", ""),
      line(1, "Wall", "20", "ms"),
      line(1, "Stats", "10", "ms"),
      line(2, "Minimum", "10", "ms"),
      line(2, "Maximum", "10", "ms"),
      line(2, "Average", "10", "ms"),
      line(1, "Process", "30", "ms"),
      line(1, "Thread", "7", "ms"),
      line(1, "Stack", "7", "ms"),
      line(1, "Group", "40", "ms"),
      line(2, "G1", "(75.0%) 30", "ms"),
      line(2, "G2", "(25.0%) 10", "ms"),
      line(1, "Engine Memory", "", ""),
      line(2, "Current Memory Usage", std::to_string(usage), usage == 1 ? "byte" : "bytes"),
      line(2, "Current Memory Consumed", std::to_string(consumed), "bytes"),
      line(2, "Peak Usage", std::to_string(mu_peak), "bytes"),
      line(1, "Block Memory", "", ""),
      line(2, "Current Memory Usage", "0", "bytes"),
      line(2, "Current Memory Consumed", "0", "bytes"),
      line(2, "Peak Usage", std::to_string(gam_peak), "bytes"),
      line(1, "Worker", "", ""),
      line(2, "Items", "9", ""),
  };
  EXPECT_EQ(out.lines(), want);
  EXPECT_GE(usage, 1000u);

  // Everything goes back to the context that made it; the worker's context with it.
  std::map<std::string, uint32_t> ids;
  // Notes the identifiers while the metrics still exist. Names are the keys, so they must be
  // unique in the tree.
  std::function<void(TIME2_Metric*)> collect = [&](TIME2_Metric* m) {
    ids[m->tm_Name] = m->tm_Id;
    for (uint32_t i = 0; i < m->tm_ChildCount; ++i) collect(m->tm_Children[i]);
  };
  collect(root);
  testing::internal::CaptureStderr();
  // The metric must let go of the allocator before mu is destroyed.
  TIME2_memory_attach(gmm, nullptr);
  TIME2_metric_destroy(root, c);
  GMM_free(TIMM_get_gmm(mu), block);
  TIMM_destroy(mu);
  TIME2_thread_context_release(c);
  // Destroyed here and not in TearDown, so that the log is complete before it is read. Clearing
  // inst afterwards keeps TearDown from using it again.
  TIME2_instance_destroy(inst);
  inst = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("GMM_LEAK_REPORT"), std::string::npos);
  EXPECT_EQ(gam_allocated(tapo.gam), 0u);

  // The stream position tells how much of the 4 MiB buffer was written; the rest must not reach
  // the parser.
  const int64_t n = log_stream->gs_Ops->gso_Tell64(log_stream->gs_Impl);
  const time2_reader::Log log =
      time2_reader::read_log(std::vector<uint8_t>(log_bytes.begin(), log_bytes.begin() + n));
  ASSERT_TRUE(log.ok) << log.error;
  std::map<uint32_t, std::string> defined;
  std::multiset<std::pair<uint32_t, uint32_t>> links;
  std::vector<uint64_t> page_values;
  std::set<uint32_t> reported, released;
  std::set<uint16_t> threads;
  for (const auto& b : log.blocks) {
    threads.insert(b.thread);
    for (const auto& e : b.events) {
      // As used here, 16 defines a name, 17 links a child (id) to its parent (id2), 32 carries a
      // value, 56 to 59 are report entries and 18 is a release.
      if (e.type == 16) {
        // Both contexts hand out identifiers into one log, so none may be repeated.
        EXPECT_EQ(defined.count(e.id), 0u) << "identifier " << e.id << " defined twice";
        defined[e.id] = e.name;
      } else if (e.type == 17) {
        links.insert({e.id, e.id2});
      } else if (e.type == 32 && e.id == ids["Pages"]) {
        page_values.push_back(e.value);
      } else if (e.type >= 56 && e.type <= 59) {
        reported.insert(e.id);
      } else if (e.type == 18) {
        released.insert(e.id);
      }
    }
  }
  EXPECT_EQ(threads.size(), 2u);
  for (const auto& [name, id] : ids) {
    // Every metric of the tree needs an identifier, a definition with its own name, and a release.
    ASSERT_NE(id, kTime2NoId) << name;
    EXPECT_EQ(defined[id], name) << "identifier " << id;
    EXPECT_EQ(released.count(id), 1u) << name;
  }
  // Two contexts, each with its base timer.
  EXPECT_EQ(defined.size(), ids.size() + 2);
  EXPECT_EQ(links.count({ids["Worker"], ids["Job"]}), 1u);
  EXPECT_EQ(links.count({ids["Items"], ids["Worker"]}), 1u);
  EXPECT_EQ(links.count({ids["G2"], ids["Group"]}), 1u);
  // links is a multiset, so a link written twice would also fail here.
  EXPECT_EQ(links.size(), ids.size() - 1 - 3);  // every metric but the root and the statistics children
  // A vector keeps the order of the log: the set must come before the add.
  EXPECT_EQ(page_values, (std::vector<uint64_t>{5, 7}));
  for (const char* t : {"Job", "Wall", "Stats", "Process", "Thread", "Stack", "Group", "G1", "G2"})
    EXPECT_EQ(reported.count(ids[t]), 1u) << t;
}

}  // namespace
