// The receptor core with the timing layer started: its reports, their order and
// figures, and the event log they leave.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "ostra/ti/time2/time2-metric.h"
#include "ostra/ti/time2/time2.h"
#include "ostra/ti/time2/time2w.h"
#include "tests/ostra/arr/ap/apcr/apcr-fixture.h"
#include "tests/support/time2_eventlog_reader.h"

namespace {

// One report: its lines, by name the value text (first occurrence of each name).
struct Report {
  std::string title;
  std::vector<std::string> lines;
  // The value of the first line named `name` (after the indentation), or ""; a
  // timer's share is skipped.
  std::string value(const std::string& name) const {
    for (const std::string& l : lines) {
      const size_t start = l.find_first_not_of(' ');
      if (start == std::string::npos || l.compare(start, name.size(), name) != 0) continue;
      std::istringstream rest(l.substr(start + name.size()));
      std::string v;
      rest >> v;
      if (!v.empty() && v[0] == '(') rest >> v;  // a share in front of the number
      return v;
    }
    return "";
  }
  uint64_t number(const std::string& name) const {
    const std::string v = value(name);
    EXPECT_FALSE(v.empty() || v.find_first_not_of("0123456789") != std::string::npos) << name << ": " << v;
    return v.empty() || v.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoull(v);
  }
};

std::vector<Report> split_reports(const std::string& out) {
  std::vector<Report> reports;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] != ' ') reports.push_back(Report{l, {}});
    if (!reports.empty()) reports.back().lines.push_back(l);
  }
  return reports;
}

// A canvas whose finish spends a little CPU time, so that the timed calls measure.
bool busy_finish(ARR_Canvas*) {
  const uint64_t t0 = TIME2_thread_ticks();
  while (TIME2_thread_ticks() - t0 < 20000) {  // 2 ms of thread time
  }
  return true;
}

TEST(ApcrTiming, ReportsOfADocumentWithTwoFacesAndThreeBands) {
  char path[] = "/tmp/apcr-timing-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(TIME2_global_start(path, 1, 0));
  testing::internal::CaptureStdout();
  {
    Engine e(true);
    TestReceptor t;
    Holder err;
    ASSERT_TRUE(t.create(e, err.get()));
    AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
    ASSERT_NE(d, nullptr);
    ARR_Canvas whole{};
    whole.acv_Finish = busy_finish;
    AP_FaceHandle* f1 = AP_face_create(d, 1, err.get(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(f1, nullptr);
    EXPECT_TRUE(AP_face_attach_canvas(f1, &whole));
    EXPECT_TRUE(AP_face_data_submit(f1, nullptr));
    EXPECT_TRUE(AP_face_finish_canvas(f1));
    AP_face_release(f1);

    AP_FaceHandle* f2 = AP_face_create(d, 2, err.get(), nullptr, nullptr, nullptr, nullptr);
    ARR_Canvas banded{};
    banded.acv_BandCount = 3;
    banded.acv_Finish = busy_finish;
    EXPECT_TRUE(AP_face_attach_canvas(f2, &banded));
    // A receptor allocation that the receptor's memory sample must still show.
    void* held = GMM_alloc(TIMM_get_gmm(t.r->arc_Alloc), 100 * 1024, 0);
    for (uint32_t b = 0; b < 3; ++b) {
      AP_FaceHandle* band = AP_band_create(f2, b, err.get(), nullptr);
      ASSERT_NE(band, nullptr);
      ARR_Canvas c{};
      c.acv_BandCount = 1;
      c.acv_Finish = busy_finish;
      EXPECT_TRUE(AP_band_attach_canvas(band, &c));
      EXPECT_TRUE(AP_band_data_submit(band, nullptr));
      EXPECT_TRUE(AP_band_finish_canvas(band));
      AP_face_release(band);
    }
    EXPECT_TRUE(AP_face_finish_canvas(f2));
    AP_face_release(f2);
    AP_document_release(d);
    GMM_free(TIMM_get_gmm(t.r->arc_Alloc), held);
    t.destroy();
  }
  TIME2_global_stop();
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<Report> reports = split_reports(out);
  SCOPED_TRACE(out);

  ASSERT_EQ(reports.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reports[i].title, "Receptor Face Metrics") << i;
  EXPECT_EQ(reports[5].title, "Receptor Document Metrics");
  EXPECT_EQ(reports[6].title, "Receptor Metrics");
  // Face 1, then the three bands of face 2, then face 2.
  const char* kBandIds[5] = {"4294967295", "0", "1", "2", "4294967295"};
  uint64_t total_face_time = 0;
  for (int i = 0; i < 5; ++i) {
    const Report& r = reports[i];
    EXPECT_EQ(r.value("Band ID"), kBandIds[i]);
    EXPECT_EQ(r.value("Face ID"), i == 0 ? "1" : "2");
    const uint64_t receptor = r.number("Receptor Time");
    const uint64_t end_to_end = r.number("End-to-end Time");
    EXPECT_GT(receptor, 0u) << i;
    EXPECT_LE(receptor, end_to_end) << i;
    total_face_time += r.number("Total Face Time");
    for (const std::string& l : r.lines) EXPECT_EQ(l.find("(running)"), std::string::npos) << l;
  }
  const Report& doc = reports[5];
  EXPECT_EQ(doc.number("Faces Started"), 2u);
  EXPECT_EQ(doc.number("Faces Received"), 2u);
  const uint64_t aggregated = doc.number("Aggregated Face Time");
  EXPECT_LE(aggregated, total_face_time + 5);
  EXPECT_GE(aggregated + 5, total_face_time);
  const Report& rec = reports[6];
  EXPECT_EQ(rec.number("Documents Started"), 1u);
  EXPECT_EQ(rec.number("Faces Started"), 2u);
  EXPECT_EQ(rec.number("Faces Received"), 2u);
  EXPECT_EQ(rec.value("Type"), "Core");  // "Core Receptor": the first word
  // The receptor allocator's last sample: its record at least, not zeros.
  bool seen_gmm = false;
  for (size_t i = 0; i < rec.lines.size(); ++i) {
    if (rec.lines[i].find("receptor") == std::string::npos) continue;
    seen_gmm = true;
    Report sub{"", std::vector<std::string>(rec.lines.begin() + i, rec.lines.end())};
    EXPECT_GT(sub.number("Current Memory Usage"), 0u);
    EXPECT_GE(sub.number("Peak Usage"), 100u * 1024);
  }
  EXPECT_TRUE(seen_gmm);
  for (const std::string& l : rec.lines) EXPECT_EQ(l.find("(running)"), std::string::npos) << l;

  // The log: every report's root defined once and reported once.
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path);
  const time2_reader::Log log = time2_reader::read_log(bytes);
  ASSERT_TRUE(log.ok) << log.error;
  std::map<uint32_t, std::string> names;
  std::map<std::string, int> reported;
  for (const auto& b : log.blocks)
    for (const auto& ev : b.events)
      if (ev.type == 16) names[ev.id] = ev.name;
  for (const auto& b : log.blocks)
    for (const auto& ev : b.events)
      if (ev.type == 56 && names.count(ev.id) && names[ev.id].rfind("Receptor", 0) == 0 &&
          names[ev.id].find("Metrics") != std::string::npos)
        ++reported[names[ev.id]];
  EXPECT_EQ(reported["Receptor Face Metrics"], 5);
  EXPECT_EQ(reported["Receptor Document Metrics"], 1);
  EXPECT_EQ(reported["Receptor Metrics"], 1);
}

// With fillmap format 3 (no minimise callbacks) the teardown still stops the end-to-end
// timer, samples and detaches both memory metrics, then reports and destroys the set.
TEST(ApcrTiming, ReceptorTeardownWithFormatThree) {
  ASSERT_TRUE(TIME2_global_start(nullptr, 1, 0));
  testing::internal::CaptureStdout();
  {
    Engine e(true);
    TestReceptor t;
    Holder err;
    ASSERT_TRUE(t.create(e, [](ARR_ReceptorCapabilities& c) { c.apc_FillmapFormatType = ARR_FILLMAP_ROC; },
                         err.get()));
    t.destroy();
  }
  TIME2_global_stop();
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  SCOPED_TRACE(out);
  const std::vector<Report> reports = split_reports(out);
  ASSERT_EQ(reports.size(), 1u);
  const Report& rec = reports[0];
  EXPECT_EQ(rec.title, "Receptor Metrics");
  EXPECT_NE(rec.value("End-to-end Time"), "");
  for (const std::string& l : rec.lines) EXPECT_EQ(l.find("(running)"), std::string::npos) << l;
  // The GAM's peak and the receptor allocator's last sample, taken before the detach.
  EXPECT_GT(rec.number("Peak Usage"), 0u);
  bool seen_gmm = false;
  for (size_t i = 0; i < rec.lines.size(); ++i) {
    if (rec.lines[i].find("receptor") == std::string::npos) continue;
    seen_gmm = true;
    Report sub{"", std::vector<std::string>(rec.lines.begin() + i, rec.lines.end())};
    EXPECT_GT(sub.number("Current Memory Usage"), 0u);
  }
  EXPECT_TRUE(seen_gmm);
}


// Thread-clock readings the nesting test sets; the wall clock runs.
std::atomic<uint64_t> g_thread_reading{1};
uint64_t fake_thread() { return g_thread_reading; }
const TIME2_ClockTable kNestClocks = {TIME2_wall_ticks, TIME2_process_ticks, fake_thread, TIME2_counter_frequency,
                                      TIME2_cpu_frequency};
ARR_Canvas g_inner_canvas{};

// A submit slot that re-enters another timed wrapper on the same face.
bool reentering_submit(AP_FaceHandle* f, void*) {
  g_thread_reading = 200;
  const bool ok = AP_face_attach_canvas(f, &g_inner_canvas);
  g_thread_reading = 300;
  return ok;
}

// One timed call moves "Receptor Time" on and leaves it stopped; a slot that re-enters
// a timed wrapper counts its whole span once.
TEST(ApcrTiming, TimedCallsNestWithoutDoubleCounting) {
  ASSERT_TRUE(TIME2_global_start(nullptr, 0, 0));
  const TIME2_ClockTable* previous = TIME2_clock_table_swap(&kNestClocks);
  {
    Engine e(true);
    TestReceptor t;
    Holder err;
    ASSERT_TRUE(t.create(e, err.get()));
    AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
    AP_FaceHandle* f = AP_face_create(d, 1, err.get(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(f->afh_Metrics, nullptr);
    TIME2_Metric* receptor_time = TIME2W_metric_get(f->afh_Metrics, 8);
    ASSERT_STREQ(TIME2_metric_name(receptor_time), "Receptor Time");
    g_thread_reading = 50;
    g_inner_canvas.acv_BandCount = 2;  // no colour-class report
    t.r->arc_Ops.aro_FaceDataSubmit = [](AP_FaceHandle*, void*) {
      g_thread_reading = 80;
      return true;
    };
    EXPECT_TRUE(AP_face_data_submit(f, nullptr));
    EXPECT_EQ(TIME2_timer_elapsed(receptor_time), 30u);
    EXPECT_FALSE(TIME2_timer_running(receptor_time));
    g_thread_reading = 100;
    t.r->arc_Ops.aro_FaceDataSubmit = reentering_submit;
    EXPECT_TRUE(AP_face_data_submit(f, nullptr));
    EXPECT_EQ(TIME2_timer_elapsed(receptor_time), 30u + 200u);
    EXPECT_FALSE(TIME2_timer_running(receptor_time));
    // A timed call from another thread is not timed.
    std::thread([&] {
      g_thread_reading = 1000;
      EXPECT_TRUE(AP_face_finish_canvas(f));
    }).join();
    EXPECT_EQ(TIME2_timer_elapsed(receptor_time), 230u);
    AP_face_release(f);
    AP_document_release(d);
    t.destroy();
  }
  TIME2_clock_table_swap(previous);
  TIME2_global_stop();
}

}  // namespace
