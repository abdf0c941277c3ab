// The serialising receptor with a recording hardware writer and recording output
// callbacks: when the stream opens and closes, the release, the failure roads.
#include "wyn/dudu/impl/dudu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/support/counting_heap.h"

namespace {

struct Log {
  int opens = 0, closes = 0, releases = 0, finished = 0, failed_finishes = 0, headers = 0;
  std::vector<uint32_t> bands;       // band ids written
  std::vector<uint32_t> closed_after;  // last band id written when the stream closed
  uint32_t last = 0xFFFFFFFF;
  std::vector<uint8_t> out;
  bool fail_create = false;
  bool refuse_flush = false;
  struct Report {
    uint32_t document, face, category, number;
  };
  std::vector<Report> reports;  // host event 8
};
Log* g_log = nullptr;

uint8_t on_flush(GIO_FlushRecord* r) {
  if (g_log->refuse_flush) return 0;
  g_log->out.insert(g_log->out.end(), r->gfr_Buffer, r->gfr_Buffer + r->gfr_Used);
  return 1;
}

struct Sink {
  GMM_Inst* gmm;
  uint8_t buffer[16];
};

GIO_Stream* open_cb(void* user, uint32_t, uint32_t, GER_Inst*) {
  g_log->opens++;
  Sink* s = static_cast<Sink*>(user);
  GIO_Stream* st = nullptr;
  EXPECT_EQ(GIO_stream_open_flush_buffer(s->buffer, sizeof(s->buffer), on_flush, 0, s->gmm, 1, &st), 0);
  return st;
}
void finished_cb(DUDU_OutputCallbacks*, bool failed) {
  g_log->finished++;
  if (failed) g_log->failed_finishes++;
}
void release_cb(DUDU_OutputCallbacks* cb) {
  g_log->releases++;
  Sink* s = static_cast<Sink*>(cb->doc_User);
  GMM_Inst* gmm = s->gmm;
  GMM_free(gmm, s);
  GMM_delete(gmm);
  cb->doc_User = nullptr;
}

int g_hw;
APHR_Inst* hw_create(TIMM_Inst*, GER_Inst* err) {
  if (g_log->fail_create) {
    GER_Diag d{1, "refused", "hw_create", __FILE__, nullptr};
    GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
    return nullptr;
  }
  return reinterpret_cast<APHR_Inst*>(&g_hw);
}
void hw_destroy(APHR_Inst*) {}
bool hw_header(ARR_Receptor*, APHR_Inst*, ARR_Canvas*, GIO_Stream* s, GER_Inst*) {
  g_log->headers++;
  return GIO_write(s, "\x21\x03\x2C\x01", 1, 4) == 4;
}
bool hw_band(ARR_Receptor*, APHR_Inst*, ARR_Canvas* c, void*, AP_FaceHandle*, GIO_Stream* s, GER_Inst*) {
  g_log->bands.push_back(c->acv_BandId);
  g_log->last = c->acv_BandId;
  uint8_t b[5] = {0x22, uint8_t(c->acv_BandId), 0, 0, 0};
  return GIO_write(s, b, 1, sizeof b) == sizeof b;
}
const DUDU_HardwareOps kRecordingHw = {hw_create, hw_destroy, hw_header, hw_band};


struct Dudu : ::testing::Test {
  Log log;
  GOS_Inst* gos = nullptr;
  GAM_Inst* gam = nullptr;
  TIOS_Inst* tios = nullptr;
  ARR_HostInterface host{};
  ARR_HostInterface* host_ptr = &host;
  ARR_ReceptorCapabilities caps{};
  GER_InstWithDiag err;
  void SetUp() override {
    g_log = &log;
    dudu_set_hardware_ops(&kRecordingHw);
    GER_with_diag_init(&err);
    gos = GOS_instance_create(nullptr, [](void*, size_t n) { return std::malloc(n); },
                              [](void*, void* b) { std::free(b); }, 100);
    GAM_StdConfig cfg{nullptr, gos, 4096, 4, 1, 0, "dudu GAM", 40960};
    gam = GAM_std_create(&cfg);
    tios = TIOS_create(gam, gos, "dudu");
    ASTS_slot_create(tios, 0);
    const uint16_t black[3] = {0, 0, 0}, white[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    ARR_local_receptor_default_caps(&caps, 4096, nullptr, 0x1000000, ~0ull, 32, 0, 0, black, white);
    caps.apc_BandedFillmapHeight = 4;
  }
  void TearDown() override {
    dudu_set_hardware_ops(nullptr);
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    uint8_t left = 1;
    gam->gam_Delete(gam, &left);
    EXPECT_EQ(left, 0);
    GOS_instance_destroy(gos);
    g_log = nullptr;
  }
  DUDU_OutputCallbacks Callbacks(bool with_finished) {
    GMM_MaConfig mc{1, "sink"};
    GMM_Inst* gmm = GMM_ma_create(&mc);
    Sink* s = static_cast<Sink*>(GMM_calloc(gmm, sizeof(Sink), 0));
    s->gmm = gmm;
    return DUDU_OutputCallbacks{s, open_cb, 0, with_finished ? finished_cb : nullptr, release_cb};
  }
  ARR_Receptor* Create(DUDU_OutputCallbacks* cb, bool end_of_job = false) {
    return DUDU_initialise_receptor(nullptr, 32768, 32, gam, tios, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &host_ptr, cb, &caps, nullptr, &err.gid_Base, 0x400000, 0, end_of_job);
  }
};

// A face with `bands` band canvases, submitted and finished as the image builder does.
void ShipFace(ARR_Receptor* r, uint32_t bands, GER_Inst* err) {
  AP_DocumentHandle* doc = AP_document_start(r, 1, err);
  ASSERT_NE(doc, nullptr);
  TIMM_Inst* fa = nullptr;
  AP_FaceHandle* face = AP_face_create(doc, 1, err, &fa, nullptr, nullptr, nullptr);
  ASSERT_NE(face, nullptr);
  ARR_Canvas fc{};
  fc.acv_BandId = kApNoId;
  fc.acv_BandCount = bands;
  ASSERT_TRUE(AP_face_attach_canvas(face, &fc));
  ASSERT_TRUE(AP_face_data_submit(face, nullptr));
  ASSERT_TRUE(AP_face_finish_canvas(face));
  for (uint32_t b = 0; b < bands; ++b) {
    AP_FaceHandle* band = AP_band_create(face, b, err, nullptr);
    ASSERT_NE(band, nullptr);
    ARR_Canvas bc{};
    bc.acv_BandId = b;
    bc.acv_BandCount = 1;
    ASSERT_TRUE(AP_band_attach_canvas(band, &bc));
    ASSERT_TRUE(AP_band_data_submit(band, nullptr));
    if (g_log->closes == 0 && g_log->out.size() > 0) g_log->closed_after.push_back(b);
    ASSERT_TRUE(AP_band_finish_canvas(band));
    AP_face_release(band);
  }
  AP_face_release(face);
  AP_document_release(doc);
}

TEST_F(Dudu, StreamOpensOnceAndClosesAfterTheLastBand) {
  for (uint32_t bands : {3u, 1u}) {
    log = Log{};
    DUDU_OutputCallbacks cb = Callbacks(true);
    ARR_Receptor* r = Create(&cb);
    ASSERT_NE(r, nullptr) << GER_get_string_property(&err.gid_Base, GER_key_message, "");
    EXPECT_FALSE(ARR_receptor_poll(r)) << "inline: nothing pending";
    ShipFace(r, bands, &err.gid_Base);
    EXPECT_EQ(log.opens, 1);
    EXPECT_EQ(log.headers, 1);
    ASSERT_EQ(log.bands.size(), bands);
    // Closed after the last band: every byte delivered before the receptor goes.
    std::vector<uint8_t> want = {0x21, 0x03, 0x2C, 0x01};
    for (uint32_t b = 0; b < bands; ++b) want.insert(want.end(), {0x22, uint8_t(b), 0, 0, 0});
    EXPECT_EQ(log.out, want) << bands << " bands";
    EXPECT_EQ(log.finished, 0);
    ARR_receptor_destroy(r);
    EXPECT_EQ(log.releases, 1);
    EXPECT_EQ(log.finished, 1);
    EXPECT_EQ(log.failed_finishes, 0);
  }
}

TEST_F(Dudu, NothingWrittenMeansNoOpenAndOneRelease) {
  DUDU_OutputCallbacks cb = Callbacks(true);
  ARR_Receptor* r = Create(&cb);
  ASSERT_NE(r, nullptr);
  ARR_receptor_destroy(r);
  EXPECT_EQ(log.opens, 0);
  EXPECT_EQ(log.finished, 1);
  EXPECT_EQ(log.releases, 1);
}

TEST_F(Dudu, CreationFailureReleasesOnceAndKeepsTheCause) {
  log.fail_create = true;
  DUDU_OutputCallbacks cb = Callbacks(false);
  EXPECT_EQ(Create(&cb), nullptr);
  EXPECT_EQ(log.releases, 1);
  EXPECT_EQ(log.opens, 0);
  EXPECT_EQ(err.gid_Base.ger_Number, kAseuOutOfMemory) << "the allocation failure, not a generic code";
}

TEST_F(Dudu, DefaultsAndInlineMode) {
  ARR_ReceptorCapabilities c{};
  ASSERT_TRUE(DUDU_default_capabilities(&c, 32768, 32, nullptr, 0x400000, 0));
  uint64_t bits;
  std::memcpy(&bits, &c.apc_STBuilderMemManageMargin, 8);
  EXPECT_EQ(bits, 0x200000u) << "the bytes of the integer";
  EXPECT_NE(c.apc_STBuilderMemManageMargin, 0.0) << "without flush-to-zero the denormal is non-zero";
  EXPECT_EQ(c.apc_FillmapTileWidth, 128);
  EXPECT_EQ(c.apc_SerFillmapVersion, 301);
  EXPECT_EQ(c.apc_DecoBlockSize, 0x400000u);
  EXPECT_EQ(c.apc_RocCaps.acc_QFactorDefault, 30);
  DUDU_OutputCallbacks cb = Callbacks(false);
  ARR_Receptor* r = Create(&cb);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->arc_RenderCaps->apc_FillmapFormatType, ARR_FILLMAP_ROC);
  EXPECT_EQ(r->arc_LocalCaps->apc_MaxJobsInQueue, 0);
  EXPECT_TRUE(reinterpret_cast<DUDU_Receptor*>(r)->dr_Inline);
  ARR_receptor_destroy(r);
}

// The end of the page's output: a keep-open output is opened even when nothing was
// written and, with the end-of-job flag, ends with the end-of-job block; a failing
// close reaches the host as a report of no face (category 1, number 9).
TEST_F(Dudu, TheOutputCloseEndsAKeepOpenJob) {
  const std::vector<uint8_t> kEnd = {0x10, 0, 0, 0, 0, 0x02, 0, 0x01};
  const std::vector<uint8_t> kFace = {0x21, 0x03, 0x2C, 0x01, 0x22, 0, 0, 0, 0};
  struct Case {
    const char* what;
    bool keep_open, end_of_job, face, refuse;
    int opens;
    bool with_face_bytes, with_end, failed;
  };
  const Case kCases[] = {
      {"keep open, end of job, nothing written", true, true, false, false, 1, false, true, false},
      {"keep open, end of job, a face", true, true, true, false, 1, true, true, false},
      {"keep open, no end of job", true, false, true, false, 1, true, false, false},
      {"not kept open: the flag does nothing", false, true, false, false, 0, false, false, false},
      {"not kept open, a face", false, true, true, false, 1, true, false, false},
      {"the last flush refused", true, true, false, true, 1, false, false, true},
  };
  host.ahs_Notify = [](ARR_HostInterface*, uint32_t event, uint32_t d, uint32_t f, GER_Inst* e) {
    if (event == 8) g_log->reports.push_back({d, f, e->ger_Category, e->ger_Number});
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    log = Log{};
    DUDU_OutputCallbacks cb = Callbacks(true);
    cb.doc_KeepOpen = c.keep_open;
    ARR_Receptor* r = Create(&cb, c.end_of_job);
    ASSERT_NE(r, nullptr);
    if (c.face) ShipFace(r, 1, &err.gid_Base);
    log.refuse_flush = c.refuse;
    ARR_receptor_destroy(r);
    std::vector<uint8_t> want;
    if (c.with_face_bytes) want = kFace;
    if (c.with_end) want.insert(want.end(), kEnd.begin(), kEnd.end());
    EXPECT_EQ(log.out, want);
    EXPECT_EQ(log.opens, c.opens);
    EXPECT_EQ(log.finished, 1) << "told of the end of the page";
    EXPECT_EQ(log.failed_finishes, c.failed ? 1 : 0);
    EXPECT_EQ(log.releases, 1);
    ASSERT_EQ(log.reports.size(), c.failed ? 1u : 0u);
    if (c.failed) {
      EXPECT_EQ(log.reports[0].document, 0u);
      EXPECT_EQ(log.reports[0].face, 0u);
      EXPECT_EQ(log.reports[0].category, 1u);
      EXPECT_EQ(log.reports[0].number, 9u);
    }
  }
  host.ahs_Notify = nullptr;
}

}  // namespace

// ---- threaded mode ----

namespace {

int32_t g_jobs = 0;  // apc_MaxJobsInQueue of the next receptor
bool JobsCaps(ARR_ReceptorCapabilities* c, uint64_t block, uint64_t align, const uint8_t* attr, uint64_t deco,
              uint64_t further) {
  DUDU_default_capabilities(c, block, align, attr, deco, further);
  c->apc_MaxJobsInQueue = g_jobs;
  return true;
}

// Written from the serialiser thread as well: kept under a mutex.
struct ThreadLog {
  std::mutex m;
  std::vector<uint8_t> out;
  std::vector<uint32_t> events;
  int freed = 0;
  int fail_free_at = -1;   // canvas free number that fails
  int fail_band_at = -1;   // band write number that fails
  int bands = 0;
  std::atomic<bool> gate{true};
  std::atomic<bool> at_gate{false};
  bool gate_headers = false;   // the page header waits at the gate too
  int cancel_face = 0;
  struct ReportSeen {
    uint32_t document, face, category, number, location;
    std::string message;
  };
  std::vector<ReportSeen> reports;  // event 8
  uint32_t seed = 1;
};
ThreadLog* g_tl = nullptr;

// Waits until done() holds: on a loaded machine threads may take long to get there, so the
// bound (a minute) only keeps a broken build from hanging.
template <typename F>
void WaitFor(F done) {
  for (int i = 0; i < 60000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Jitter() {
  thread_local std::mt19937 rng(g_tl->seed);
  if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
}

uint8_t tl_flush(GIO_FlushRecord* r) {
  std::lock_guard<std::mutex> l(g_tl->m);
  g_tl->out.insert(g_tl->out.end(), r->gfr_Buffer, r->gfr_Buffer + r->gfr_Used);
  return 1;
}
GIO_Stream* tl_open(void* user, uint32_t, uint32_t, GER_Inst*) {
  Sink* s = static_cast<Sink*>(user);
  GIO_Stream* st = nullptr;
  EXPECT_EQ(GIO_stream_open_flush_buffer(s->buffer, sizeof(s->buffer), tl_flush, 0, s->gmm, 1, &st), 0);
  return st;
}
bool tl_header(ARR_Receptor*, APHR_Inst*, ARR_Canvas*, GIO_Stream* s, GER_Inst*) {
  if (g_tl->gate_headers) {
    g_tl->at_gate = true;
    while (!g_tl->gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Jitter();
  return GIO_write(s, "\x21\x03\x2C\x01", 1, 4) == 4;
}
bool tl_band(ARR_Receptor*, APHR_Inst*, ARR_Canvas* c, void* data, AP_FaceHandle*, GIO_Stream* s, GER_Inst* err) {
  g_tl->at_gate = true;
  while (!g_tl->gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Jitter();
  int n;
  {
    std::lock_guard<std::mutex> l(g_tl->m);
    n = g_tl->bands++;
  }
  if (n == g_tl->fail_band_at) {
    GER_Diag d{2, "refused", "tl_band", __FILE__, nullptr};
    GER_raise(err, kAseuArrClass, kAseuIoFailure, &d);
    return false;
  }
  uint8_t b[6] = {0x22, uint8_t(c->acv_BandId), uint8_t(reinterpret_cast<uintptr_t>(data)), 0, 0, 0};
  return GIO_write(s, b, 1, sizeof b) == sizeof b;
}
int Freed() {
  std::lock_guard<std::mutex> l(g_tl->m);
  return g_tl->freed;
}

const DUDU_HardwareOps kThreadHw = {hw_create, hw_destroy, tl_header, tl_band};

void tl_notify(ARR_HostInterface*, uint32_t event, uint32_t document, uint32_t face, GER_Inst* e) {
  std::lock_guard<std::mutex> l(g_tl->m);
  g_tl->events.push_back(event);
  if (event == 8 && e) {
    g_tl->reports.push_back({document, face, e->ger_Category, e->ger_Number,
                             GER_get_number_property(e, GER_key_file_id, 0) * 100000 +
                                 GER_get_number_property(e, GER_key_line, 0),
                             GER_get_string_property(e, GER_key_message, "")});
  }
}

// A canvas on the heap that its finish frees (the builder's canvases are freed so).
bool FreeCanvas(ARR_Canvas* c) {
  Jitter();
  int n;
  {
    std::lock_guard<std::mutex> l(g_tl->m);
    n = g_tl->freed++;
  }
  delete c;
  return n != g_tl->fail_free_at;
}
ARR_Canvas* NewCanvas(uint32_t band_id, uint32_t count) {
  ARR_Canvas* c = new ARR_Canvas{};
  c->acv_BandId = band_id;
  c->acv_BandCount = count;
  c->acv_Finish = FreeCanvas;
  return c;
}

// Pages of `bands` bands each (0: a whole face), submitted and finished in order; the
// results of each submit, in order.
std::vector<bool> ShipPagesFrom(ARR_Receptor* r, uint32_t first, uint32_t pages, uint32_t bands, GER_Inst* err,
                                std::vector<bool>* finishes = nullptr);
std::vector<bool> ShipPages(ARR_Receptor* r, uint32_t pages, uint32_t bands, GER_Inst* err,
                            std::vector<bool>* finishes = nullptr) {
  return ShipPagesFrom(r, 1, pages, bands, err, finishes);
}
// `finishes` gets the results of the finishes, in order.
std::vector<bool> ShipPagesFrom(ARR_Receptor* r, uint32_t first, uint32_t pages, uint32_t bands, GER_Inst* err,
                                std::vector<bool>* finishes) {
  std::vector<bool> results;
  AP_DocumentHandle* doc = AP_document_start(r, 1, err);
  EXPECT_NE(doc, nullptr);
  if (!doc) return results;
  for (uint32_t p = first - 1; p < first - 1 + pages; ++p) {
    AP_FaceHandle* face = AP_face_create(doc, p + 1, err, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(face, nullptr);
    if (!face) break;
    EXPECT_TRUE(AP_face_attach_canvas(face, NewCanvas(kApNoId, bands)));
    results.push_back(AP_face_data_submit(face, nullptr));
    const bool face_finished = AP_face_finish_canvas(face);
    if (finishes) finishes->push_back(face_finished);
    for (uint32_t b = 0; b < bands; ++b) {
      AP_FaceHandle* band = AP_band_create(face, b, err, nullptr);
      EXPECT_NE(band, nullptr);
      EXPECT_TRUE(AP_band_attach_canvas(band, NewCanvas(b, 1)));
      results.push_back(AP_band_data_submit(band, reinterpret_cast<void*>(uintptr_t(p * 16 + b))));
      const bool band_finished = AP_band_finish_canvas(band);
      if (finishes) finishes->push_back(band_finished);
      AP_face_release(band);
    }
    AP_face_release(face);
  }
  AP_document_release(doc);
  return results;
}

struct DuduThreaded : Dudu {
  ThreadLog tl;
  void SetUp() override {
    Dudu::SetUp();
    g_tl = &tl;
    dudu_set_hardware_ops(&kThreadHw);
    host.ahs_Notify = tl_notify;
    caps.apc_BandedFillmapHeight = 0;
  }
  void TearDown() override {
    dudu_set_thread_ops(nullptr);
    Dudu::TearDown();
    g_tl = nullptr;
  }
  ARR_Receptor* CreateWith(int32_t jobs, DUDU_OutputCallbacks* cb) {
    g_jobs = jobs;
    cb->doc_Open = tl_open;
    return DUDU_initialise_receptor(nullptr, 32768, 32, gam, tios, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &host_ptr, cb, &caps, JobsCaps, &err.gid_Base, 0x400000, 0, false);
  }
  struct Run {
    std::vector<uint8_t> out;
    std::vector<uint32_t> events;
    std::vector<bool> results;
    int freed;
  };
  Run RunPages(int32_t jobs, uint32_t pages, uint32_t bands, bool keep_open) {
    tl.out.clear();
    tl.events.clear();
    tl.freed = tl.bands = 0;
    DUDU_OutputCallbacks cb = Callbacks(false);
    cb.doc_KeepOpen = keep_open;
    ARR_Receptor* r = CreateWith(jobs, &cb);
    EXPECT_NE(r, nullptr) << GER_get_string_property(&err.gid_Base, GER_key_message, "");
    Run run;
    if (!r) return run;
    EXPECT_EQ(dudu_of_test(r)->dr_Inline, jobs <= 0 ? 1 : 0);
    run.results = ShipPages(r, pages, bands, &err.gid_Base);
    ARR_receptor_destroy(r);
    run.out = tl.out;
    // The caller's own events interleave with the thread's; DUDU's (9, 10) keep order.
    for (uint32_t e : tl.events) {
      if (e == kDuduEventSerialiseStart || e == kDuduEventSerialiseEnd) run.events.push_back(e);
    }
    run.freed = tl.freed;
    return run;
  }
  static DUDU_Receptor* dudu_of_test(ARR_Receptor* r) { return reinterpret_cast<DUDU_Receptor*>(r); }
};

TEST_F(DuduThreaded, OutputIsByteForByteTheInlineOutput) {
  struct Case {
    uint32_t pages, bands;
    bool keep_open;
  };
  const Case kCases[] = {{3, 0, false}, {2, 1, false}, {3, 3, false}, {2, 3, true}, {4, 2, true}};
  for (uint32_t round = 0; round < 8; ++round) {
    tl.seed = round + 1;
    for (const Case& c : kCases) {
      const Run inl = RunPages(0, c.pages, c.bands, c.keep_open);
      for (int32_t jobs : {1, 3}) {
        const Run thr = RunPages(jobs, c.pages, c.bands, c.keep_open);
        EXPECT_EQ(thr.out, inl.out) << c.pages << "x" << c.bands << " jobs " << jobs;
        EXPECT_EQ(thr.events, inl.events) << c.pages << "x" << c.bands << " jobs " << jobs;
        EXPECT_EQ(thr.results, inl.results);
        EXPECT_EQ(thr.freed, int(c.pages * (c.bands + 1))) << "every canvas finished";
      }
      EXPECT_FALSE(inl.out.empty());
    }
  }
}

// The caller's finish returns only once the thread has written and freed its canvas
// (a builder reuses what the canvas names); held in the output callback, the thread
// keeps the caller waiting only until the gate opens, never for a stop's 40 s.
TEST_F(DuduThreaded, AFinishWaitsForTheBusyThreadAndEndsSoonAfterTheGate) {
  DUDU_OutputCallbacks cb = Callbacks(false);
  tl.gate = false;
  ARR_Receptor* r = CreateWith(2, &cb);
  ASSERT_NE(r, nullptr);
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point ended;
  std::thread caller([&] {
    ShipPages(r, 1, 1, &err.gid_Base);
    ended = std::chrono::steady_clock::now();
    done = true;
  });
  WaitFor([&] { return tl.at_gate.load(); });
  ASSERT_TRUE(tl.at_gate.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load()) << "the band's finish did not wait for its canvas";
  EXPECT_EQ(Freed(), 1) << "the face canvas was finished, the band's not yet";
  const auto opened = std::chrono::steady_clock::now();
  tl.gate = true;
  caller.join();
  // Far below the stop's 40 s, with room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - opened).count(), 10000);
  EXPECT_EQ(tl.freed, 2);
  ARR_receptor_destroy(r);
  EXPECT_EQ(log.releases, 1);
  EXPECT_EQ(tl.out.size(), 4u + 6u) << "the band held at the gate was written";
}

// n = 1: the thread holds one message at the gate and the queue two more; the next
// submit waits until the thread takes one. Whole faces are not waited for at submit.
TEST_F(DuduThreaded, TheSubmitAfterTwiceTheJobsWaitsForTheThread) {
  constexpr int kFaces = 4;
  DUDU_OutputCallbacks cb = Callbacks(false);
  tl.gate = false;
  tl.gate_headers = true;
  ARR_Receptor* r = CreateWith(1, &cb);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(ARR_receptor_poll(r)) << "threaded with nothing pending: false at once";
  AP_DocumentHandle* doc = AP_document_start(r, 1, &err.gid_Base);
  ASSERT_NE(doc, nullptr);
  AP_FaceHandle* faces[kFaces] = {};
  for (int i = 0; i < kFaces; ++i) {
    faces[i] = AP_face_create(doc, i + 1, &err.gid_Base, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(faces[i], nullptr);
    ASSERT_TRUE(AP_face_attach_canvas(faces[i], NewCanvas(kApNoId, 0)));
  }
  std::atomic<int> submitted{0};
  std::thread caller([&] {
    for (AP_FaceHandle* f : faces) {
      EXPECT_TRUE(AP_face_data_submit(f, nullptr));
      ++submitted;
    }
  });
  WaitFor([&] { return tl.at_gate.load(); });
  ASSERT_TRUE(tl.at_gate.load());
  WaitFor([&] { return submitted.load() >= 3; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong fourth
  EXPECT_EQ(submitted.load(), 3) << "one taken by the thread, two queued; the fourth waits";
  tl.gate = true;
  caller.join();
  EXPECT_EQ(submitted.load(), kFaces);
  for (AP_FaceHandle* f : faces) {
    EXPECT_TRUE(AP_face_finish_canvas(f));
    AP_face_release(f);
  }
  AP_document_release(doc);
  ARR_receptor_destroy(r);
  EXPECT_EQ(tl.freed, kFaces);
  EXPECT_EQ(tl.out.size(), 4u * kFaces) << "every header, in order";
}

// Check 3 and 4: an output that refuses, and a face the host cancels. The finish that
// waits for the canvas takes the thread's record, reports it to the host (event 8,
// with the document and face ids) and returns false; the thread's holder is cleared
// before the next data message, which is written; every canvas is finished.
TEST_F(DuduThreaded, ThreadErrorsAndCancellationReachTheHost) {
  struct Case {
    const char* what;
    int fail_band;     // band write that fails
    int cancel_face;   // face id the host cancels while page 1 runs (0: none)
    uint32_t category, number, line;
    std::vector<bool> finishes;  // of page 1's face and band
    size_t reports;              // one per canvas that met the failure
    size_t out;                  // bytes written in all
  };
  const Case kCases[] = {
      {"refused write", 0, 0, 0, kAseuIoFailure, 0, {true, false}, 1, 4 + 4 + 6},
      {"cancelled face", -1, 1, 2, 3, 2188, {false, false}, 2, 4 + 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    tl.out.clear();
    tl.events.clear();
    tl.reports.clear();
    tl.freed = tl.bands = 0;
    tl.fail_band_at = c.fail_band;
    tl.cancel_face = c.cancel_face;
    host.ahs_IsCancelled = [](ARR_HostInterface*, uint32_t, uint32_t face) {
      return g_tl->cancel_face != 0 && face == uint32_t(g_tl->cancel_face);
    };
    GER_with_diag_init(&err);
    DUDU_OutputCallbacks cb = Callbacks(false);
    ARR_Receptor* r = CreateWith(2, &cb);
    ASSERT_NE(r, nullptr);
    std::vector<bool> finishes;
    const std::vector<bool> first = ShipPages(r, 1, 1, &err.gid_Base, &finishes);
    EXPECT_EQ(first, std::vector<bool>({true, true})) << "the submits came before the failure";
    EXPECT_EQ(finishes, c.finishes);
    tl.cancel_face = 0;
    finishes.clear();
    const std::vector<bool> second = ShipPagesFrom(r, 2, 1, 1, &err.gid_Base, &finishes);
    EXPECT_EQ(second, std::vector<bool>({true, true})) << "nothing left over for page 2";
    EXPECT_EQ(finishes, std::vector<bool>({true, true}));
    ASSERT_EQ(tl.reports.size(), c.reports);
    for (const ThreadLog::ReportSeen& rep : tl.reports) {
      EXPECT_EQ(rep.document, 1u);
      EXPECT_EQ(rep.face, 1u);
      EXPECT_EQ(rep.number, c.number) << rep.message;
      if (c.line) {
        EXPECT_EQ(rep.category, c.category);
        EXPECT_EQ(rep.location, GER_location(kDuduFileId, c.line));
        EXPECT_NE(rep.message.find("Cancel Requested"), std::string::npos) << rep.message;
      }
    }
    EXPECT_EQ(dudu_of_test(r)->dr_Inline, 0) << "a data failure leaves the thread running";
    ARR_receptor_destroy(r);
    EXPECT_EQ(tl.freed, 4) << "every canvas finished";
    // Page 2's band reached the output after the clear.
    ASSERT_EQ(tl.out.size(), c.out);
    EXPECT_EQ(tl.out[tl.out.size() - 6], 0x22);
    EXPECT_EQ(tl.out[tl.out.size() - 4], uint8_t(1 * 16 + 0)) << "page 2's band";
    log.releases = 0;
  }
  host.ahs_IsCancelled = nullptr;
}

TEST_F(DuduThreaded, ThreadFailuresReachTheCallerOnce) {
  struct Case {
    int fail_band, fail_free;
    uint32_t line;  // of a canvas-free failure; 0: a write failure
  };
  const Case kCases[] = {{0, -1, 0}, {-1, 1, 2137}, {-1, 0, 2102}};
  for (uint32_t round = 0; round < 3; ++round) {
    tl.seed = round + 7;
    for (const Case& c : kCases) {
      tl.out.clear();
      tl.events.clear();
      tl.freed = tl.bands = 0;
      tl.fail_band_at = c.fail_band;
      tl.fail_free_at = c.fail_free;
      GER_with_diag_init(&err);
      DUDU_OutputCallbacks cb = Callbacks(false);
      ARR_Receptor* r = CreateWith(1, &cb);
      ASSERT_NE(r, nullptr);
      std::vector<bool> finishes;
      std::vector<bool> first = ShipPages(r, 1, 2, &err.gid_Base, &finishes);
      // The thread meets the failure while a finish waits for it; that finish takes
      // the error (false, reported), a free failure ends the thread, and a page more
      // runs (inline after a thread end).
      std::vector<bool> second = ShipPages(r, 1, 2, &err.gid_Base, &finishes);
      ASSERT_EQ(second.size(), 3u);
      int refused = 0;
      for (bool ok : first) refused += !ok;
      for (bool ok : second) refused += !ok;
      for (bool ok : finishes) refused += !ok;
      EXPECT_EQ(refused, 1) << "reported once; line " << c.line << " round " << round;
      EXPECT_EQ(std::count(tl.events.begin(), tl.events.end(), 8u), 1);
      EXPECT_TRUE(second[2]);
      if (c.line) {
        EXPECT_EQ(dudu_of_test(r)->dr_Inline, 1) << "a thread that ended leaves the receptor inline";
      }
      ARR_receptor_destroy(r);
      EXPECT_EQ(tl.freed, 6) << "every canvas freed, line " << c.line;
      EXPECT_EQ(log.releases, 0 + 1);
      log.releases = 0;
    }
  }
}

int g_refuse = -1, g_calls = 0;
GER_InstLegacy* RefHolder(GMM_Inst* g, LOG_Inst* l, int32_t c, int32_t lv, uint64_t cap, const char* n) {
  return g_calls++ == g_refuse ? nullptr : GER_legacy_instance_create(g, l, c, lv, cap, n);
}
TIOS_Mutex* RefMutex(TIOS_Inst* t, TIOS_Location w) { return g_calls++ == g_refuse ? nullptr : TIOS_mutex_create(t, w); }
TIOS_Cv* RefCv(TIOS_Inst* t, TIOS_Location w) { return g_calls++ == g_refuse ? nullptr : TIOS_cv_create(t, w); }
uint32_t RefSpawn(GOS_Inst* g, uint32_t* id, GOS_TaskEntry e, const GOS_TaskAttr* a, void* arg, const char* n) {
  return g_calls++ == g_refuse ? GOS_TASK_NO_MEMORY : GOS_task_spawn_ext(g, id, e, a, arg, n);
}
const DUDU_ThreadOps kRefThread = {RefHolder, RefMutex, RefCv, RefSpawn};

TEST_F(DuduThreaded, CreationFailuresAndBoundsOfTheJobCount) {
  dudu_set_thread_ops(&kRefThread);
  // Two holders, lock, signal, spawn: each with its line and text.
  const struct {
    uint32_t line;
    const char* text;
  } kSteps[] = {{2757, "Failed to create GER instance"},
                {2780, "Failed to create GER instance"},
                {2793, "Failed to create TIOS mutex."},
                {2807, "Failed to create TIOS condition variable."},
                {2850, "Failed to create serialisation thread"}};
  for (int refuse = 0; refuse < 5; ++refuse) {
    g_calls = 0;
    g_refuse = refuse;
    log.releases = 0;
    GER_with_diag_init(&err);
    DUDU_OutputCallbacks cb = Callbacks(false);
    EXPECT_EQ(CreateWith(3, &cb), nullptr) << "step " << refuse;
    EXPECT_EQ(log.releases, 1);
    EXPECT_EQ(GER_get_number_property(&err.gid_Base, GER_key_line, 0), kSteps[refuse].line);
    EXPECT_EQ(GER_get_number_property(&err.gid_Base, GER_key_file_id, 0), kDuduFileId);
    EXPECT_NE(std::string(GER_get_string_property(&err.gid_Base, GER_key_message, "")).find(kSteps[refuse].text),
              std::string::npos)
        << GER_get_string_property(&err.gid_Base, GER_key_message, "");
  }
  g_refuse = -1;
  log.releases = 0;
  GER_with_diag_init(&err);
  DUDU_OutputCallbacks big = Callbacks(false);
  EXPECT_EQ(CreateWith(70000, &big), nullptr);
  EXPECT_NE(std::string(GER_get_string_property(&err.gid_Base, GER_key_message, ""))
                .find("cafd_msg_queue_create fail to allocate memory."),
            std::string::npos);
  EXPECT_EQ(log.releases, 1);
  for (int32_t jobs : {-1, INT_MIN, 0}) {
    DUDU_OutputCallbacks cb = Callbacks(false);
    ARR_Receptor* r = CreateWith(jobs, &cb);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(dudu_of_test(r)->dr_Inline, 1);
    EXPECT_EQ(dudu_of_test(r)->dr_Local.apc_MaxJobsInQueue, 0);
    EXPECT_FALSE(ARR_receptor_poll(r));
    ARR_receptor_destroy(r);
  }
}

}  // namespace
