// The serialising receptor under real faces from the image builder: threaded and
// inline runs of the same pages give the same bytes and the same host events, on the
// hardware branch and on the software stream, which the independent reader reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/vuvo/vuvo.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/support/sw_fillmap_caps.h"
#include "tests/support/sw_fillmap_stream.h"
#include "wyn/dudu/impl/dudu.h"

namespace {

// What the output and the host saw; written from the serialiser thread too.
struct Seen {
  // Guards out, events and opens while a receptor is alive. The other fields are plain settings:
  // the tests change them only between runs, when no receptor exists.
  std::mutex m;
  std::vector<uint8_t> out;
  std::vector<uint32_t> events;  // 8, 9 and 10 in order
  int opens = 0;
  uint32_t seed = 1;
  bool jitter = false;
  bool refuse = false;  // the output refuses every flush
};
// The flush callback and the host hooks get no pointer to the fixture, so they reach its Seen
// through this global. It is set first in SetUp and cleared last in TearDown.
Seen* g_seen = nullptr;

void Jitter() {
  if (!g_seen->jitter) return;
  // Each thread seeds its own generator at its first jittered call, so a later change of seed
  // affects only threads that have not yet come here. About one call in four sleeps, for 0 to 299
  // microseconds.
  thread_local std::mt19937 rng(g_seen->seed);
  if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
}

// Lives in memory taken from its own gmm, which it carries so that Release can take both down. The
// small buffer makes the stream flush often, so a page reaches OnFlush in many pieces.
struct Sink {
  GMM_Inst* gmm;
  uint8_t buffer[64];
};

uint8_t OnFlush(GIO_FlushRecord* r) {
  // Sleeps before taking the lock, so a delayed thread does not hold up the others.
  Jitter();
  // Returning 0 reports the flush as failed. It comes before the append, so a refused run leaves
  // out empty.
  if (g_seen->refuse) return 0;
  std::lock_guard<std::mutex> l(g_seen->m);
  g_seen->out.insert(g_seen->out.end(), r->gfr_Buffer, r->gfr_Buffer + r->gfr_Used);
  return 1;
}
GIO_Stream* Open(void* user, uint32_t, uint32_t, GER_Inst*) {
  {
    std::lock_guard<std::mutex> l(g_seen->m);
    ++g_seen->opens;
  }
  Sink* s = static_cast<Sink*>(user);
  GIO_Stream* st = nullptr;
  EXPECT_EQ(GIO_stream_open_flush_buffer(s->buffer, sizeof(s->buffer), OnFlush, 0, s->gmm, 1, &st), 0);
  return st;
}
void Release(DUDU_OutputCallbacks* cb) {
  Sink* s = static_cast<Sink*>(cb->doc_User);
  // Copied out first, because the next call frees the Sink that holds the pointer.
  GMM_Inst* gmm = s->gmm;
  GMM_free(gmm, s);
  GMM_delete(gmm);
}

// JobsCaps has no user argument, so Pages passes the queue length through this global and must set
// it before creating the receptor.
int32_t g_jobs = 0;
bool JobsCaps(ARR_ReceptorCapabilities* c, uint64_t block, uint64_t align, const uint8_t* attr, uint64_t deco,
              uint64_t further) {
  DUDU_default_capabilities(c, block, align, attr, deco, further);
  // Set after the defaults, which would otherwise overwrite it. The tests expect 0 to give an
  // inline receptor and a positive value a threaded one.
  c->apc_MaxJobsInQueue = g_jobs;
  return true;
}

// A copy of one run's results, since the next call of Pages clears Seen and the two runs are then
// compared.
struct Output {
  std::vector<uint8_t> out;
  std::vector<uint32_t> events;
  bool inline_mode = false;
  int opens = 0;
};

// The order of the fields matters: the case table fills them by position and leaves version at its
// default.
struct Options {
  bool software = false;
  bool banded = true;
  bool keep_open = false;
  bool end_of_job = false;
  uint32_t pages = 2;
  uint32_t height = 200;
  uint16_t version = 301;
};

// One engine, one receptor, `pages` faces of one document fed through the image builder.
struct DuduVuvo : ::testing::Test {
  Seen seen;
  GOS_Inst* gos = nullptr;
  GAM_Inst* gam = nullptr;
  TIOS_Inst* tios = nullptr;
  TIMM_Inst* page = nullptr;
  ARR_HostInterface host{};
  ARR_HostInterface* host_ptr = &host;
  ARR_ReceptorCapabilities caps{};
  GER_InstWithDiag err;
  uint32_t banded_height = 0;

  void SetUp() override {
    g_seen = &seen;
    GER_with_diag_init(&err);
    gos = GOS_instance_create(nullptr, [](void*, size_t n) { return std::malloc(n); },
                              [](void*, void* b) { std::free(b); }, 100);
    GAM_StdConfig cfg{nullptr, gos, 4096, 8, 1, 0, "dudu vuvo GAM", 40960};
    gam = GAM_std_create(&cfg);
    tios = TIOS_create(nullptr, gos, "dudu vuvo");
    ASTS_slot_create(tios, 0);
    page = TIMM_create(gam, 0, 8, "page");
    const uint16_t black[3] = {0x4000, 0x4000, 0x4000}, white[3] = {0xF000, 0xF000, 0xF000};
    ARR_local_receptor_default_caps(&caps, 4096, nullptr, 0x1000000, ~0ull, 8, 0, 0, black, white);
    // Kept for banded runs, which put it back once the receptor exists. The fallback of 1 keeps it
    // nonzero, so such a run still has banding switched on.
    banded_height = caps.apc_BandedFillmapHeight ? caps.apc_BandedFillmapHeight : 1;
    caps.apc_BandedFillmapHeight = 0;  // else no thread is started
    host.ahs_DocumentName = [](ARR_HostInterface*, uint32_t d, uint32_t f, char* buffer) {
      std::snprintf(buffer, kArrDocumentNameBytes, "doc %u face %u", d, f);
    };
    host.ahs_Notify = [](ARR_HostInterface*, uint32_t event, uint32_t, uint32_t, GER_Inst* e) {
      // Other events are dropped, so the lists that the tests compare hold only these three kinds.
      if (event != 8 && event != kDuduEventSerialiseStart && event != kDuduEventSerialiseEnd) return;
      if (event == 8 && !g_seen->refuse) ADD_FAILURE() << "reported: " << GER_get_string_property(e, GER_key_message, "");
      Jitter();
      std::lock_guard<std::mutex> l(g_seen->m);
      g_seen->events.push_back(event);
    };
  }
  void TearDown() override {
    TIMM_destroy(page);
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    // Starts at 1, so the check below passes only if the delete really writes 0.
    uint8_t left = 1;
    gam->gam_Delete(gam, &left);
    EXPECT_EQ(left, 0) << "blocks still in use at the end";
    GOS_instance_destroy(gos);
    g_seen = nullptr;
  }

  Output Pages(int32_t jobs, const Options& o) {
    // Needs no lock, as the previous run's receptor has been destroyed and the next is not yet
    // created.
    seen.out.clear();
    seen.events.clear();
    seen.opens = 0;
    GMM_MaConfig mc{1, "sink"};
    GMM_Inst* gmm = GMM_ma_create(&mc);
    Sink* sink = static_cast<Sink*>(GMM_calloc(gmm, sizeof(Sink), 0));
    sink->gmm = gmm;
    DUDU_OutputCallbacks cb{sink, Open, o.keep_open ? 1u : 0u, nullptr, Release};
    g_jobs = jobs;
    ARR_Receptor* r = DUDU_initialise_receptor(nullptr, 32768, 32, gam, tios, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, &host_ptr, &cb, &caps, JobsCaps, &err.gid_Base, 0x400000, 0,
                                               o.end_of_job);
    Output run;
    EXPECT_NE(r, nullptr) << GER_get_string_property(&err.gid_Base, GER_key_message, "");
    if (!r) return run;
    auto* d = reinterpret_cast<DUDU_Receptor*>(r);
    run.inline_mode = d->dr_Inline != 0;
    // After creation, whose core defaults set the hardware format and the threading.
    if (o.software) swfm_set_capabilities(&d->dr_Local, &d->dr_Render, o.version, 0, ARCS_NOT_SUPPORTED);
    if (o.banded) d->dr_Render.apc_BandedFillmapHeight = banded_height;
    VUVO_ImageBuilder* builder = VUVO_image_builder_init(&err.gid_Base, r);
    EXPECT_NE(builder, nullptr);
    VUVO_DocumentContext* doc = builder ? VUVO_rendered_doc_start(builder, 7) : nullptr;
    EXPECT_NE(doc, nullptr);
    const ARR_PixelFormat fmt{8, 0, 0, 3, 0};
    for (uint32_t p = 0; doc && p < o.pages; ++p) {
      // Each page is 64 rows taller than the one before, so pages differ in size: with height 200
      // they are 200, 264 and 328 rows.
      const uint32_t w = 300, h = o.height + 64 * p;
      // Slot 0 is set again before each strip and before the finish, so no builder call depends on
      // what the one before it left there.
      ASTS_set(tios, 0, page);
      VUVO_FaceContext* face =
          VUVO_rendered_face_start(&err.gid_Base, doc, p + 1, w, h, 600, 600, &fmt, &fmt, o.banded);
      EXPECT_NE(face, nullptr) << GER_get_string_property(&err.gid_Base, GER_key_message, "");
      if (!face) break;
      // Rows are padded to a multiple of 64 pixels: 300 becomes 320, which at 3 bytes a pixel is
      // 960 bytes a row and 61440 bytes for a full strip.
      const uint32_t aligned = (w + 63) / 64 * 64;
      std::vector<uint8_t> strip(uint64_t{aligned} * 3 * 64);
      bool ok = true;
      for (uint32_t top = 0; ok && top < h; top += 64) {
        // The last strip may be short: with h = 200 the strips start at 0, 64, 128 and 192, and
        // the last holds 8 rows.
        const uint32_t n = std::min<uint32_t>(64, h - top);
        for (uint32_t y = 0; y < n; ++y) {
          for (uint32_t x = 0; x < aligned * 3; ++x) {
            // Uses the row within the page, so the pattern runs on across strips, and the page
            // number, so pages differ. For x = 10, top = 64, y = 2, p = 1 the sum is 30 + 330 + 40
            // = 400, stored as 144.
            strip[uint64_t{y} * aligned * 3 + x] = static_cast<uint8_t>((x * 3 + (top + y) * 5 + p * 40) % 256);
          }
        }
        ASTS_set(tios, 0, page);
        ok = VUVO_image_strip_store(&err.gid_Base, face, n, 64, strip.data(), true);
      }
      EXPECT_TRUE(ok) << GER_get_string_property(&err.gid_Base, GER_key_message, "");
      ASTS_set(tios, 0, page);
      if (ok) {
        const bool finished = VUVO_rendered_face_finish(&err.gid_Base, face);
        EXPECT_EQ(finished, !seen.refuse) << GER_get_string_property(&err.gid_Base, GER_key_message, "");
        // An expected failure must not stay in the shared error instance for the next page or run.
        GER_clear(&err.gid_Base);
      } else {
        // The receptor's face is reached through the builder's face, so its canvas is finished
        // before the discard.
        r->arc_Ops.aro_FaceFinishCanvas(VUVO_face_get_receptor_face(face));
        VUVO_rendered_face_discard(face);
      }
    }
    VUVO_rendered_doc_finish(doc);
    VUVO_image_builder_destroy(builder);
    ARR_receptor_destroy(r);
    // Copied only after the receptor is destroyed, so whatever its teardown writes or reports
    // belongs to the run too.
    run.out = seen.out;
    run.events = seen.events;
    run.opens = seen.opens;
    return run;
  }
};

// Gives the index of the first mismatch, or the shorter length if one input is a prefix of the
// other. {1, 2, 3} against {1, 9, 3} gives 1. Only together with equal sizes does a result equal
// to the size mean identical bytes.
size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

swfm::Stream Parsed(const std::vector<uint8_t>& bytes, bool banded) {
  swfm::Side side;
  // The reader is told from outside whether the images are banded, so this must match the options
  // of the run.
  side.banded_images = banded;
  swfm::Stream m;
  std::string why;
  EXPECT_TRUE(swfm::parse(bytes, side, &m, &why)) << why;
  return m;
}

TEST_F(DuduVuvo, ThreadedPagesAreTheInlinePagesByteForByte) {
  struct Case {
    const char* what;
    Options o;
  };
  const Case kCases[] = {
      {"hardware, banded faces", {false, true, false, false, 3, 200}},
      {"hardware, keep open", {false, true, true, false, 2, 256}},
      {"software, whole faces", {true, false, false, false, 3, 200}},
      {"software, banded faces", {true, true, false, false, 3, 200}},
      {"software, keep open with the end of the job", {true, true, true, true, 2, 256}},
      {"software, whole faces kept open with the end of the job", {true, false, true, true, 2, 128}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The inline run is the reference for four threaded runs: two queue lengths, each without and
    // with jitter.
    const Output inl = Pages(0, c.o);
    EXPECT_TRUE(inl.inline_mode);
    // Stops here on empty output, since two empty runs would compare as equal.
    ASSERT_FALSE(inl.out.empty());
    EXPECT_TRUE(std::count(inl.events.begin(), inl.events.end(), 8u) == 0) << "no error reports";
    EXPECT_EQ(std::count(inl.events.begin(), inl.events.end(), kDuduEventSerialiseStart),
              std::count(inl.events.begin(), inl.events.end(), kDuduEventSerialiseEnd));
    if (c.o.software) {
      const swfm::Stream m = Parsed(inl.out, c.o.banded);
      // A whole or banded face opens with the value block naming the format (0).
      EXPECT_EQ(m.value_blocks, std::vector<uint32_t>(c.o.pages, 0u));
      EXPECT_EQ(m.end_of_job, c.o.end_of_job);
      size_t faces = 0;
      for (const swfm::Section& s : m.sections) faces += s.face;
      EXPECT_EQ(faces, c.o.pages);
      EXPECT_TRUE(m.sections.back().ended);
    }
    if (c.o.end_of_job) {
      const std::vector<uint8_t> end = {0x10, 0, 0, 0, 0, 0x02, 0, 0x01};
      // Guards the step back of 8 bytes from the end in the next check.
      ASSERT_GE(inl.out.size(), end.size());
      EXPECT_TRUE(std::equal(end.begin(), end.end(), inl.out.end() - 8)) << "the output ends the job";
    }
    if (c.o.keep_open) {
      EXPECT_EQ(inl.opens, 1);
    }
    for (uint32_t round = 0; round < 2; ++round) {
      seen.seed = round + 1;
      // Jitter stays on after the second round, so the next case's inline run is delayed too; that
      // changes its timing, not its bytes.
      seen.jitter = round == 1;
      for (int32_t jobs : {1, 3}) {
        const Output thr = Pages(jobs, c.o);
        EXPECT_FALSE(thr.inline_mode);
        EXPECT_EQ(thr.out.size(), inl.out.size()) << "jobs " << jobs << " round " << round;
        // On failure this shows the offset where the runs part, which a plain comparison would
        // not.
        EXPECT_EQ(FirstDifference(thr.out, inl.out), thr.out.size()) << "jobs " << jobs << " round " << round;
        EXPECT_EQ(thr.events, inl.events) << "jobs " << jobs;
        EXPECT_EQ(thr.opens, inl.opens);
      }
    }
  }
}

// The software branch's opening bytes, by hand: the value block (kind 11, version
// 200, the format 0), then the stream's opening and version block at V = 300.
TEST_F(DuduVuvo, AWholeFaceOnTheSoftwareBranchOpensWithTheValueBlock) {
  const uint8_t kOpening[] = {0x10, 0x04, 0x00, 0x00, 0x00, 0x0B, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00,
                              0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x2C, 0x01};
  Options o;
  o.software = true;
  o.banded = false;
  o.pages = 1;
  o.height = 128;
  // The expected bytes are written for this version, not for the default of 301, so the two must
  // change together.
  o.version = 300;
  for (int32_t jobs : {0, 2}) {
    const Output run = Pages(jobs, o);
    ASSERT_GE(run.out.size(), sizeof kOpening) << "jobs " << jobs;
    EXPECT_EQ(std::vector<uint8_t>(run.out.begin(), run.out.begin() + sizeof kOpening),
              std::vector<uint8_t>(kOpening, kOpening + sizeof kOpening))
        << "jobs " << jobs;
  }
}

// A failure inside the software stream's writers: events 9 then 10, the stream closed,
// the face failed and reported once; nothing is left behind (the GAM is checked).
TEST_F(DuduVuvo, ARefusedSoftwareStreamEndsTheFaceCleanly) {
  Options o;
  o.software = true;
  o.banded = false;
  o.pages = 1;
  o.height = 128;
  // Set before the run: it makes OnFlush fail, lets the host accept an error report, and makes
  // Pages expect the finish to fail.
  seen.refuse = true;
  for (int32_t jobs : {0, 2}) {
    SCOPED_TRACE(jobs);
    const Output run = Pages(jobs, o);
    // The exact list also proves that the report comes after the end event, and that neither mode
    // reports twice.
    EXPECT_EQ(run.events, std::vector<uint32_t>({kDuduEventSerialiseStart, kDuduEventSerialiseEnd, 8}));
    EXPECT_EQ(run.opens, 1);
    EXPECT_TRUE(run.out.empty());
  }
  seen.refuse = false;
}

}  // namespace
