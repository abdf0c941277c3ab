// The front door against a recording engine: strips, padding, conversion, status
// paths and the instance services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "arr_tapo/tapo-priv.h"
#include "arr_tapo/tapo.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

namespace {

// Tests the TAPO front door with its engine replaced by the functions in kRecording, which note
// each call in a Record and can be told to fail. The fixture points g_rec at its own Record,
// installs the table, opens a context and sets its parameters; a test then calls Start and
// TAPO_put_lines and compares the recorded strips with ModelStrip, or the status and the teardown
// counts with expected values. g_rec must be set while a page can still reach the fakes. The
// status, sink and instance tests at the end work without the fixture.
struct Strip {
  uint32_t rows, height;
  const uint8_t* data;
  std::vector<uint8_t> bytes;  // 64 rows of the strip row step
};

// What the recording engine saw.
struct Record {
  std::vector<Strip> strips;
  uint32_t receptors = 0, receptor_destroys = 0, face_finishes = 0, face_discards = 0;
  uint32_t doc_finishes = 0, builder_destroys = 0;
  uint32_t face_width = 0, face_height = 0, face_index = 0, components = 0;
  // Bytes in one padded row, set by rec_face and used by rec_strip to size its copy, so the face
  // must be created before a strip is stored.
  uint32_t strip_step = 0;
  bool fail_receptor = false, fail_strip = false, fail_finish = false;
  // The category sits in the upper 16 bits and the number in the lower 16.
  uint32_t fail_code = kAseuOutOfMemory << 16;
  TAPO_Context* ctx = nullptr;
};
// The engine operations are plain functions with no user argument, so they find the current test's
// Record here.
Record* g_rec = nullptr;

struct FakeReceptor {
  // Must stay the first member: fake_destroy casts the ARR_Receptor pointer back to the whole
  // FakeReceptor.
  ARR_Receptor base;
  TAPO_OutputSink* sink;
};

void fake_destroy(ARR_Receptor* r) {
  FakeReceptor* f = reinterpret_cast<FakeReceptor*>(r);
  // The receptor owns the sink from its creation on, so its destruction closes it. The free comes
  // last because the sink pointer lives in the block being freed.
  tapo_output_close(&f->sink);
  g_rec->receptor_destroys++;
  std::free(f);
}

void raise(GER_Inst* err, uint32_t code) {
  GER_Diag d{1, "injected", "test", __FILE__, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

ARR_Receptor* rec_receptor(TAPO_Context*, TAPO_OutputSink* sink, GER_Inst* err) {
  if (g_rec->fail_receptor) {
    raise(err, g_rec->fail_code);
    // Creation takes the sink over even when it fails, so it must be closed here; the caller gets
    // only null and the raised error.
    tapo_output_close(&sink);
    return nullptr;
  }
  FakeReceptor* f = static_cast<FakeReceptor*>(std::calloc(1, sizeof(FakeReceptor)));
  f->base.arc_Ops.aro_Destroy = fake_destroy;
  f->sink = sink;
  // Counted on success only, so receptors and receptor_destroys are equal once each created
  // receptor has been released.
  g_rec->receptors++;
  return &f->base;
}
// Their addresses serve as distinct non-null handles. The fakes never read through them, and
// PageOpen relies on the face handle not being null.
int g_builder, g_doc, g_face;
VUVO_ImageBuilder* rec_builder(GER_Inst*, ARR_Receptor*) {
  return reinterpret_cast<VUVO_ImageBuilder*>(&g_builder);
}
void rec_builder_destroy(VUVO_ImageBuilder*) { g_rec->builder_destroys++; }
VUVO_DocumentContext* rec_doc(VUVO_ImageBuilder*, uint32_t) {
  return reinterpret_cast<VUVO_DocumentContext*>(&g_doc);
}
void rec_doc_finish(VUVO_DocumentContext*) { g_rec->doc_finishes++; }
VUVO_FaceContext* rec_face(GER_Inst*, VUVO_DocumentContext*, uint32_t index, uint32_t w,
                           uint32_t h, uint32_t, uint32_t, const ARR_PixelFormat* src,
                           const ARR_PixelFormat* rows, bool in_bands) {
  EXPECT_TRUE(in_bands);
  // Source and strip rows have the same number of channels on the pages used here; the conversion
  // only reorders them.
  EXPECT_EQ(src->csi_NumNonalphaChans, rows->csi_NumNonalphaChans);
  EXPECT_EQ(rows->csi_BitDepth, 8u);
  g_rec->face_width = w;
  g_rec->face_height = h;
  g_rec->face_index = index;
  g_rec->components = rows->csi_NumNonalphaChans;
  // Rounds the width up to whole 64-pixel tiles: 100 grey pixels give 128 bytes, and 65 colour
  // pixels give 128 * 3 = 384.
  g_rec->strip_step = ((w + 63) & ~63u) * rows->csi_NumNonalphaChans;
  return reinterpret_cast<VUVO_FaceContext*>(&g_face);
}
bool rec_strip(GER_Inst* err, VUVO_FaceContext*, uint32_t rows, uint32_t height,
               uint8_t* data, bool empty) {
  EXPECT_TRUE(empty);
  // A strip that is made to fail is not recorded, so strips lists only those accepted.
  if (g_rec->fail_strip) {
    raise(err, g_rec->fail_code);
    return false;
  }
  Strip s{rows, height, data, {}};
  // Copies the real rows only. The second strip of a 100x100 grey page has 36 rows, so 36 * 128 =
  // 4608 bytes are kept out of the 8192 in the buffer.
  s.bytes.assign(data, data + size_t(g_rec->strip_step) * rows);
  g_rec->strips.push_back(std::move(s));
  return true;
}
bool rec_finish(GER_Inst* err, VUVO_FaceContext*) {
  // Counted before the injected failure, so a failed finish still shows as an attempt.
  g_rec->face_finishes++;
  if (g_rec->fail_finish) {
    raise(err, g_rec->fail_code);
    return false;
  }
  return true;
}
bool rec_discard(VUVO_FaceContext*) {
  g_rec->face_discards++;
  return true;
}
AP_FaceHandle* rec_face_handle(VUVO_FaceContext*) { return nullptr; }

// Filled by position, so the order must follow the members of TAPO_EngineOps. Some tests copy this
// table and replace the strip entry alone.
const TAPO_EngineOps kRecording = {rec_receptor, rec_builder, rec_builder_destroy, rec_doc,
                                   rec_doc_finish, rec_face, rec_strip, rec_finish,
                                   rec_discard, rec_face_handle};

bool drop_output(TAPO_OutputChunk*) { return true; }

TAPO_Parameters DriverParameters() {
  // Value-initialised, so the members not set below are zero.
  TAPO_Parameters p{};
  // This is 1023 tiles of 64 pixels; StartFailuresLeaveNoPage uses 65473 to go one pixel over.
  p.tp_MaxWidth = 65472;
  p.tp_MaxHeight = 0xFFFFFFFFu;
  p.tp_MemoryAlignment = 32;
  p.tp_FillmapVersion = 300;
  p.tp_ResX = 600;
  p.tp_ResY = 600;
  for (int i = 0; i < 3; ++i) p.tp_WhiteThreshold[i] = 0xFFFF;
  return p;
}

class TapoTest : public ::testing::Test {
 protected:
  Record rec;
  TAPO_Context* ctx = nullptr;
  uint8_t out[4096];
  uint32_t status = 0xDEAD;

  void SetUp() override {
    g_rec = &rec;
    tapo_set_engine_ops(&kRecording);
    ASSERT_TRUE(TAPO_open(&ctx, &status));
    // A context without parameters refuses to start a page, as ParametersMustComeFirst checks.
    TAPO_Parameters p = DriverParameters();
    ASSERT_TRUE(TAPO_set_parameters(ctx, &p, &status));
  }
  void TearDown() override {
    // Closed while the recording table and g_rec are still in place, because releasing an open
    // page calls the fakes, which write through g_rec.
    TAPO_close(ctx);
    tapo_set_engine_ops(nullptr);
    g_rec = nullptr;
  }
  // The default quality of 10 is the lowest these tests see accepted; 9 is refused. Starting over
  // an open page tears that page down first.
  bool Start(uint32_t w, uint32_t h, uint32_t step, uint32_t format, uint32_t mode,
             uint16_t quality = 10) {
    TAPO_PageDescriptor d{};
    d.tpd_Width = w;
    d.tpd_Height = h;
    d.tpd_RowStep = step;
    d.tpd_Format = format;
    TAPO_OutputOptions o{0, quality, mode, 0};
    return TAPO_start_page(ctx, &d, &o, drop_output, nullptr, out, sizeof(out), nullptr, &status);
  }
  bool PageOpen() const { return ctx->tc_Page.tps_Face != nullptr; }
};

std::vector<uint8_t> Raster(uint32_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  for (uint32_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 131u + seed * 7u) >> 2);
  return v;
}

// The padding rule, written from its description: strip k holds rows 64k.., each
// row's pixels copied, 0xFF right of the width, and rows past the height 0xFF.
std::vector<uint8_t> ModelStrip(const std::vector<uint8_t>& src, uint32_t w, uint32_t h,
                                uint32_t step, uint32_t bpp, uint32_t k) {
  uint32_t aw = (w + 63) & ~63u;
  // Filling everything with 0xFF first means that only real pixels have to be copied, and both
  // kinds of padding are simply what remains.
  std::vector<uint8_t> s(size_t(aw) * bpp * 64, 0xFF);
  // For a height of 100 and k = 1 the loop stops after 36 rows, leaving 28 rows of padding.
  for (uint32_t y = 0; y < 64 && 64 * k + y < h; ++y)
    std::memcpy(&s[size_t(y) * aw * bpp], &src[size_t(64 * k + y) * step], size_t(w) * bpp);
  return s;
}

TEST_F(TapoTest, PaddedGreyPageInOneCall) {
  ASSERT_TRUE(Start(100, 100, 100, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY)) << status;
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(rec.face_width, 100u);
  EXPECT_EQ(rec.face_index, 1u);
  std::vector<uint8_t> src = Raster(100 * 100, 1);
  ASSERT_TRUE(TAPO_put_lines(ctx, src.data(), 100, &status));
  ASSERT_EQ(rec.strips.size(), 2u);
  EXPECT_EQ(rec.strips[0].rows, 64u);
  EXPECT_EQ(rec.strips[1].rows, 36u);
  for (uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(rec.strips[k].height, 64u);
    std::vector<uint8_t> want = ModelStrip(src, 100, 100, 100, 1, k);
    // The recording keeps the strip's own rows; the rows below are checked apart.
    want.resize(size_t(rec.strips[k].rows) * 128);
    EXPECT_EQ(rec.strips[k].bytes, want) << "strip " << k;
  }
  // No call ends a page: taking in its last row finishes the face and releases the receptor and
  // the builder.
  EXPECT_EQ(rec.face_finishes, 1u);
  EXPECT_EQ(rec.receptor_destroys, 1u);
  EXPECT_EQ(rec.builder_destroys, 1u);
  EXPECT_FALSE(PageOpen());
}

// The last strip's rows below the height are in the buffer the builder reads.
TEST_F(TapoTest, ShortLastStripIsPaddedBelow) {
  Record* r = &rec;
  // Static, because a lambda used as a plain function pointer cannot capture a local variable.
  static std::vector<uint8_t> whole;
  auto keep = [](GER_Inst*, VUVO_FaceContext*, uint32_t rows, uint32_t, uint8_t* data, bool) {
    // Reads all 64 rows whatever the rows argument says, as the padding below row 36 is what is
    // being checked. Each strip replaces the one before, so the last one remains.
    whole.assign(data, data + size_t(g_rec->strip_step) * 64);
    g_rec->strips.push_back({rows, 64, data, {}});
    return true;
  };
  TAPO_EngineOps ops = kRecording;
  ops.teo_StripStore = keep;
  tapo_set_engine_ops(&ops);
  ASSERT_TRUE(Start(100, 100, 100, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY));
  std::vector<uint8_t> src = Raster(100 * 100, 2);
  ASSERT_TRUE(TAPO_put_lines(ctx, src.data(), 64, &status));
  ASSERT_TRUE(TAPO_put_lines(ctx, src.data() + 64 * 100, 36, &status));
  EXPECT_EQ(whole, ModelStrip(src, 100, 100, 100, 1, 1));
  EXPECT_EQ(r->strips.size(), 2u);
}

// The builder writes into the strips it stores (it compresses in place): an exact page
// still reaches it through the page's buffer, unchanged, and the caller's rows stay.
TEST_F(TapoTest, ExactColourPageIsCopiedNotConverted) {
  static std::vector<uint8_t> seen;
  auto scribble = [](GER_Inst*, VUVO_FaceContext*, uint32_t rows, uint32_t, uint8_t* data, bool) {
    seen.assign(data, data + size_t(g_rec->strip_step) * rows);
    // Overwrites the strip after copying it. Had the front door passed the caller's rows straight
    // through, the final comparison of src with original would fail.
    std::memset(data, 0x5A, size_t(g_rec->strip_step) * rows);
    return true;
  };
  TAPO_EngineOps ops = kRecording;
  ops.teo_StripStore = scribble;
  tapo_set_engine_ops(&ops);
  // 128 pixels of 3 bytes make a step of 384, equal to the padded strip row, so neither padding
  // nor reordering is needed and a direct hand-over would be possible.
  ASSERT_TRUE(Start(128, 64, 384, TAPO_FORMAT_RGB, TAPO_OUTPUT_COLOUR));
  EXPECT_FALSE(ctx->tc_Page.tps_ConverterInUse);
  std::vector<uint8_t> src = Raster(384 * 64, 3);
  const std::vector<uint8_t> original = src;
  ASSERT_TRUE(TAPO_put_lines(ctx, src.data(), 64, &status));
  EXPECT_EQ(seen, original);
  EXPECT_EQ(src, original);
}

TEST_F(TapoTest, ReversedRowsAreSwappedAndPaddedRowStepIsHonoured) {
  struct Case {
    uint32_t w, h, step;
  };
  // 64 wide needs no padding; 65 wide has 195 bytes of pixels in a step of 200 and a last strip of
  // 6 rows; 100x128 pads on the right with two full strips.
  for (const Case c : {Case{64, 64, 192}, Case{65, 70, 200}, Case{100, 128, 300}}) {
    // The Record is shared by the three cases, so the strips of the previous page must go.
    rec.strips.clear();
    ASSERT_TRUE(Start(c.w, c.h, c.step, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR)) << status;
    EXPECT_TRUE(ctx->tc_Page.tps_ConverterInUse);
    // The spare bytes at the row ends are filled as well, so copying them into a strip by mistake
    // would show up as a mismatch.
    std::vector<uint8_t> src = Raster(c.step * c.h, c.w);
    ASSERT_TRUE(TAPO_put_lines(ctx, src.data(), c.h, &status)) << status;
    // The same page in the engine's order.
    std::vector<uint8_t> rgb(src.size());
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x)
        for (int i = 0; i < 3; ++i) rgb[y * c.step + x * 3 + i] = src[y * c.step + x * 3 + 2 - i];
    ASSERT_EQ(rec.strips.size(), (c.h + 63) / 64);
    for (uint32_t k = 0; k < rec.strips.size(); ++k) {
      std::vector<uint8_t> want = ModelStrip(rgb, c.w, c.h, c.step, 3, k);
      want.resize(rec.strips[k].bytes.size());
      EXPECT_EQ(rec.strips[k].bytes, want) << c.w << " strip " << k;
    }
  }
}

TEST_F(TapoTest, StartFailuresLeaveNoPage) {
  struct Case {
    uint32_t w, h, step, format, mode;
    uint16_t quality;
    uint32_t status;
  };
  // Each case spoils one value of an otherwise valid start: quality just outside its range, a
  // width over the maximum, an unknown format or mode, a zero dimension, or a row step one byte
  // shorter than the row.
  const Case kCases[] = {
      {64, 64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY, 9, TAPO_STATUS_BAD_QUALITY},
      {64, 64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY, 81, TAPO_STATUS_BAD_QUALITY},
      {65473, 64, 65473, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY, 10, TAPO_STATUS_TOO_LARGE},
      {64, 64, 64, 3, TAPO_OUTPUT_GREY, 10, TAPO_STATUS_BAD_ARGUMENT},
      {64, 64, 64, TAPO_FORMAT_GREY, 2, 10, TAPO_STATUS_BAD_ARGUMENT},
      {0, 64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY, 10, TAPO_STATUS_BAD_ARGUMENT},
      {64, 0, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY, 10, TAPO_STATUS_BAD_ARGUMENT},
      {64, 64, 63, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY, 10, TAPO_STATUS_BAD_ARGUMENT},
  };
  for (const Case& c : kCases) {
    // Cleared so that a refusal that leaves status untouched cannot pass on the value of the case
    // before.
    status = 0;
    EXPECT_FALSE(Start(c.w, c.h, c.step, c.format, c.mode, c.quality));
    EXPECT_EQ(status, c.status) << c.w << "x" << c.h << " q" << c.quality;
    EXPECT_FALSE(PageOpen());
    // Holds whether the refusal came before a receptor existed or after.
    EXPECT_EQ(rec.receptors, rec.receptor_destroys);
  }
  // The instance stays usable.
  EXPECT_TRUE(Start(64, 64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY));
}

TEST_F(TapoTest, ParametersMustComeFirst) {
  TAPO_Context* fresh = nullptr;
  ASSERT_TRUE(TAPO_open(&fresh, &status));
  TAPO_PageDescriptor d{64, 64, 64, TAPO_FORMAT_GREY, {}};
  TAPO_OutputOptions o{0, 10, TAPO_OUTPUT_GREY, 0};
  EXPECT_FALSE(TAPO_start_page(fresh, &d, &o, drop_output, nullptr, out, sizeof(out), nullptr, &status));
  EXPECT_EQ(status, TAPO_STATUS_NOT_READY);
  // A null context is answered with the same status as one without parameters.
  EXPECT_FALSE(TAPO_start_page(nullptr, &d, &o, drop_output, nullptr, out, sizeof(out), nullptr, &status));
  EXPECT_EQ(status, TAPO_STATUS_NOT_READY);
  EXPECT_FALSE(TAPO_set_parameters(nullptr, nullptr, &status));
  EXPECT_EQ(status, TAPO_STATUS_NOT_READY);
  // Opening over a held context replaces it.
  TAPO_Context* old = fresh;
  ASSERT_TRUE(TAPO_open(&fresh, &status));
  EXPECT_NE(fresh, nullptr);
  (void)old;
  TAPO_close(fresh);
  TAPO_close(nullptr);
}

TEST_F(TapoTest, FeedCountsAreChecked) {
  std::vector<uint8_t> src = Raster(100 * 100, 4);
  ASSERT_TRUE(Start(100, 100, 100, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY));
  // Zero rows succeed and change nothing; the page goes on to accept its first 64 rows.
  EXPECT_TRUE(TAPO_put_lines(ctx, src.data(), 0, &status));
  EXPECT_EQ(status, 0u);
  ASSERT_TRUE(TAPO_put_lines(ctx, src.data(), 64, &status));
  // After 64 rows, 36 remain. 20 is neither a whole strip of 64 nor the rest of the page, so the
  // count is refused and the page ends.
  EXPECT_FALSE(TAPO_put_lines(ctx, src.data(), 20, &status));
  EXPECT_EQ(status, TAPO_STATUS_BAD_ROW_COUNT);
  EXPECT_FALSE(PageOpen());
  EXPECT_EQ(rec.receptor_destroys, 1u);
  // A page that ends early is discarded, not finished.
  EXPECT_EQ(rec.face_discards, 1u);
  EXPECT_FALSE(TAPO_put_lines(ctx, src.data(), 16, &status));
  EXPECT_NE(status, 0u);

  ASSERT_TRUE(Start(100, 100, 100, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY));
  // 128 rows exceed the height of 100 and also the 100 rows in src, so the count has to be
  // rejected before the rows are read.
  EXPECT_FALSE(TAPO_put_lines(ctx, src.data(), 128, &status));
  EXPECT_EQ(status, TAPO_STATUS_BAD_ARGUMENT);
  EXPECT_FALSE(PageOpen());
}

TEST_F(TapoTest, EngineFailuresGiveTheirStatusAndEndThePage) {
  struct Case {
    bool receptor, strip, finish;
    uint32_t code, status;
  };
  // A code with a category, such as 3 << 16, is mapped by its upper half; with category 0 the
  // number decides, so 2 gives the job limit and 7 the general failure.
  const Case kCases[] = {
      {true, false, false, 1u << 16, TAPO_STATUS_NO_MEMORY},
      {false, true, false, 3u << 16, TAPO_STATUS_NO_CONVERTER},
      {false, false, true, 2, TAPO_STATUS_JOB_LIMIT},
      {false, true, false, 7, TAPO_STATUS_FAILED},
      // A failed callback with no stored host error still fails.
      {false, true, false, kAseuCallbackFailure, TAPO_STATUS_FAILED},
  };
  std::vector<uint8_t> src = Raster(64 * 64, 5);
  for (const Case& c : kCases) {
    rec.fail_receptor = c.receptor;
    rec.fail_strip = c.strip;
    rec.fail_finish = c.finish;
    rec.fail_code = c.code;
    bool started = Start(64, 64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY);
    // A failed start skips the feed, so status still holds the reason given by the start.
    bool ok = started && TAPO_put_lines(ctx, src.data(), 64, &status);
    EXPECT_FALSE(ok);
    EXPECT_EQ(started, !c.receptor);
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_FALSE(PageOpen());
    EXPECT_EQ(rec.receptors, rec.receptor_destroys);
  }
}

TEST_F(TapoTest, StoredHostErrorStandsInForACallbackFailure) {
  std::vector<uint8_t> src = Raster(64 * 64, 6);
  rec.fail_strip = true;
  rec.fail_code = kAseuCallbackFailure;
  ASSERT_TRUE(Start(64, 64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY));
  GER_InstWithDiag e;
  GER_with_diag_init(&e);
  raise(&e.gid_Base, 1);  // out of memory, as the host heard it
  // Must follow the start, which clears the stored pair. The host takes the category and number
  // from the raised error and keeps them in the context.
  ctx->tc_Host->ahs_Notify(ctx->tc_Host, kApHostErrorReport, 1, 1, &e.gid_Base);
  // The strip fails with kAseuCallbackFailure, which names no cause of its own, so the stored pair
  // decides the status.
  EXPECT_FALSE(TAPO_put_lines(ctx, src.data(), 64, &status));
  EXPECT_EQ(status, TAPO_STATUS_NO_MEMORY);
  // The next page starts without the stale pair.
  ASSERT_TRUE(Start(64, 64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY));
  EXPECT_FALSE(TAPO_put_lines(ctx, src.data(), 64, &status));
  EXPECT_EQ(status, TAPO_STATUS_FAILED);
}

TEST(TapoStatus, ErrnoTable) {
  struct Case {
    int32_t code;
    uint32_t status;
  };
  // Several codes share one status. Codes with no mapping give 1, among them the negative one and
  // 1002, right after the mapped 1001.
  const Case kCases[] = {{0, 0},   {2, 13},  {12, 3},  {28, 3},  {23, 14}, {24, 14}, {27, 14},
                         {34, 14}, {9, 4},   {13, 4},  {14, 4},  {38, 4},  {108, 4}, {1001, 4},
                         {1, 1},   {-5, 1},  {1002, 1}, {22, 1}};
  for (const Case& c : kCases) EXPECT_EQ(tapo_status_from_errno(c.code), c.status) << c.code;
}

TEST_F(TapoTest, MemoryLimitAndQualityReachTheCapabilities) {
  TAPO_PageDescriptor d{64, 64, 64, TAPO_FORMAT_GREY, {}};
  TAPO_OutputOptions o{1, 42, TAPO_OUTPUT_GREY, 0};
  ASSERT_TRUE(TAPO_start_page(ctx, &d, &o, drop_output, nullptr, out, sizeof(out), nullptr, &status));
  // The first options give the largest 64-bit value, while the second start below passes 12345
  // through as it stands.
  EXPECT_EQ(ctx->tc_Caps.apc_JobMemLimit, ~0ull);
  EXPECT_EQ(ctx->tc_Caps.apc_RocCaps.acc_QFactorFlattening, 42);
  EXPECT_TRUE(ctx->tc_Caps.apc_RocCaps.acc_LosslessFlattenedFillmap);
  // Four tiles of 64 rows make the 256-row bands that the end-to-end test expects.
  EXPECT_EQ(ctx->tc_Caps.apc_BandedFillmapHeight, 4);
  EXPECT_EQ(ctx->tc_Caps.apc_BandedRocSizeLimit, -1);
  EXPECT_EQ(ctx->tc_Caps.apc_SerFillmapVersion, 300);
  o.too_JobMemLimit = 12345;
  // The first page has had no rows and is still open here, so this start has to release its
  // receptor before building a new one.
  ASSERT_TRUE(TAPO_start_page(ctx, &d, &o, drop_output, nullptr, out, sizeof(out), nullptr, &status));
  EXPECT_EQ(ctx->tc_Caps.apc_JobMemLimit, 12345u);
  EXPECT_EQ(rec.receptor_destroys, 1u);  // the first page was torn down
}

// The output sink hands each flushed buffer to the driver, who may swap buffers.
TEST(TapoSink, FlushReachesTheDriverAndMaySwapBuffers) {
  struct Seen {
    std::vector<uint8_t> bytes;
    uint8_t spare[8];
    int calls = 0;
  } seen;
  auto fn = [](TAPO_OutputChunk* c) {
    Seen* s = static_cast<Seen*>(c->toc_User);
    s->bytes.insert(s->bytes.end(), c->toc_Data, c->toc_Data + c->toc_Filled);
    // Only the first call swaps: the writer must then continue in the 8-byte spare instead of the
    // 4-byte buf.
    if (++s->calls == 1) {
      c->toc_Data = s->spare;
      c->toc_Size = sizeof(s->spare);
    }
    return true;
  };
  GMM_MaConfig mc{1, "ARR-IB-AUBU IBC"};
  GMM_Inst* gmm = GMM_ma_create(&mc);
  // Allocated from the same gmm that is stored in the sink, so the sink carries the allocator it
  // came from.
  TAPO_OutputSink* sink = static_cast<TAPO_OutputSink*>(GMM_calloc(gmm, sizeof(TAPO_OutputSink), 0));
  uint8_t buf[4];
  TAPO_OutputPair pair{fn, &seen};
  *sink = TAPO_OutputSink{gmm, tapo_output_write, &pair, buf, sizeof(buf), 1};
  GER_InstWithDiag e;
  GER_with_diag_init(&e);
  GIO_Stream* s = serialise_buffer_open(sink, 1, 1, &e.gid_Base);
  ASSERT_NE(s, nullptr);
  const char text[] = "0123456789abcdef";
  EXPECT_EQ(GIO_write(s, text, 1, 16), 16u);
  // Closing delivers what is still buffered, so the bytes are compared only afterwards.
  EXPECT_EQ(GIO_close(s), 0);
  EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), "0123456789abcdef");
  // The first delivery holds at most 4 bytes and later ones at most 8, so 16 bytes need at least
  // three: 4 + 8 + 4.
  EXPECT_GE(seen.calls, 3);
  tapo_output_close(&sink);
  EXPECT_EQ(sink, nullptr);
}

TEST(TapoInstances, EachInstanceAnswersItsOwnReceptors) {
  // Both start as null, because TAPO_open replaces a context that the pointer already holds.
  TAPO_Context* a = nullptr;
  TAPO_Context* b = nullptr;
  uint32_t status = 0;
  ASSERT_TRUE(TAPO_open(&a, &status));
  ASSERT_TRUE(TAPO_open(&b, &status));
  EXPECT_NE(a->tc_Host, b->tc_Host);
  EXPECT_EQ(a->tc_Host->ahs_Context, a);
  EXPECT_EQ(b->tc_Host->ahs_Context, b);
  GER_InstWithDiag e;
  GER_with_diag_init(&e);
  // Category 3 and number 4 packed into one code; the checks below expect them back as two
  // separate values.
  raise(&e.gid_Base, 3u << 16 | 4);
  b->tc_Host->ahs_Notify(b->tc_Host, kApHostErrorReport, 1, 1, &e.gid_Base);
  EXPECT_EQ(b->tc_StoredCategory, 3u);
  EXPECT_EQ(b->tc_StoredNumber, 4u);
  // Only b's host was notified, so a's stored number must still be zero.
  EXPECT_EQ(a->tc_StoredNumber, 0u);
  TAPO_close(a);
  TAPO_close(b);
}

}  // namespace
