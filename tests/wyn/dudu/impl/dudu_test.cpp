// The serialising receptor with a recording hardware writer and recording output
// callbacks: when the stream opens and closes, the release, the failure roads.
#include "wyn/dudu/impl/dudu.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
};
Log* g_log = nullptr;

uint8_t on_flush(GIO_FlushRecord* r) {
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
  ARR_Receptor* Create(DUDU_OutputCallbacks* cb) {
    return DUDU_initialise_receptor(nullptr, 32768, 32, gam, tios, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &host_ptr, cb, &caps, nullptr, &err.gid_Base, 0x400000, 0, false);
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

}  // namespace
