// Real faces: pages built by the image builder for a core receptor whose submit slots
// write each canvas into one stream, read back by the independent reader.
#include <string>

#include "ostra/arr/ar/arsd/arsd.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "tests/ostra/arr/ar/vuvo/vuvo-fixture.h"
#include "tests/support/sw_fillmap_caps.h"
#include "tests/support/sw_fillmap_stream.h"

namespace {

using vuvo_test::Harness;
using vuvo_test::Raster;

// Collects what is written through pub in bytes. pub keeps the addresses of this object and of its
// ops, so an Out must stay where it was built: a copy's pub would still write into the original.
struct Out {
  GIO_Stream pub;
  GIO_StreamOps ops{};
  std::vector<uint8_t> bytes;
  Out() {
    ops.gso_Write = [](const void* data, uint64_t size, uint64_t count, void* impl) -> uint64_t {
      auto* t = static_cast<Out*>(impl);
      const auto* b = static_cast<const uint8_t*>(data);
      t->bytes.insert(t->bytes.end(), b, b + size * count);
      // The result counts elements, not bytes: size 4 and count 3 append 12 bytes and return 3.
      return count;
    };
    ops.gso_Errcode = [](void*) { return 0; };
    pub = GIO_Stream{this, 0, &ops};
  }
};

// The slot functions set in the test capture nothing, so they reach the current stream and the
// counters through these globals.
Out* g_out = nullptr;
int g_written = 0, g_failed = 0;
uint32_t g_block_size = 0;

// True means that a canvas was there, not that it was written. A failed write is counted and
// reported as a test failure while the page goes on, so later canvases are still tried.
bool write_canvas(AP_FaceHandle* f) {
  GER_InstWithDiag e;
  GER_with_diag_init(&e);
  ARR_Canvas* c = f->afh_Canvas;
  if (!c) return false;
  // Block size of the first compressed image: side information of the reader.
  if (ACDI_Inst* images = c->acv_FaceStore->afs_Images) {
    ASGS_Iter it;
    uint32_t id;
    for (void* el = ASGS_idx_iter_first(&images->adi_Pools.ajs_Compressed, &it, __FILE__, __LINE__, &id); el;
         el = ASGS_idx_iter_next(&it, &id)) {
      g_block_size = static_cast<ACDI_CompressedRecord*>(el)->acr_Job.aij_Partition.asj_BlockSize;
    }
    ASGS_iter_end(&it);
  }
  const bool ok = AR_serialise_fillmap(f->afh_Receptor, c, &g_out->pub, &e.gid_Base, nullptr, 16);
  ++(ok ? g_written : g_failed);
  if (!ok) ADD_FAILURE() << GER_get_string_property(&e.gid_Base, GER_key_message, "");
  return true;
}

struct Row {
  uint16_t version;
  uint32_t height;
  bool in_bands;
  size_t sections;
};

TEST(ArsdVuvo, RealFacesReadBack) {
  // The banded counts fit one section per started 256 rows plus one more: 1000 rows give 4 + 1 =
  // 5, 256 rows give 1 + 1 = 2.
  const Row rows[] = {
      {301, 200, false, 1}, {301, 200, true, 2}, {250, 256, true, 2}, {0, 128, false, 1}, {301, 512, true, 3}, {301, 1000, true, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "V " << row.version << " height " << row.height << " bands " << row.in_bands);
    Out out;
    g_out = &out;
    g_written = g_failed = 0;
    {
      // The harness has its own block, so it is gone before out.bytes is parsed, while out, which
      // its slots write to, outlives it.
      Harness h;
      ASSERT_NE(h.r, nullptr) << h.message();
      // After the core initialisation, which applies its defaults.
      swfm_set_capabilities(&h.local, &h.render, row.version, 0, ARCS_NOT_SUPPORTED);
      // The canvas is written before the face is passed on; without a canvas the && stops and the
      // face is not submitted.
      h.r->arc_Ops.aro_FaceDataSubmit = [](AP_FaceHandle* f, void* data) {
        return write_canvas(f) && apcr_face_data_submit(f, data);
      };
      h.r->arc_Ops.aro_BandDataSubmit = [](AP_FaceHandle* f, void* data) {
        auto* rec = static_cast<ARR_CanvasRelease*>(data);
        // Release comes last, because the canvas must still be there while it is serialised.
        return write_canvas(f) && rec && rec->acr_Release(rec);
      };
      vuvo_test::Page p(h);
      ASSERT_TRUE(p.start(300, row.height, 3, row.in_bands)) << h.message();
      const Raster raster(300, row.height, 3, [](uint32_t x, uint32_t y, uint32_t c) {
        return static_cast<uint8_t>((x * 3 + y * 5 + c * 40) % 256);
      });
      ASSERT_TRUE(p.feed(raster, 3)) << h.message();
      ASSERT_TRUE(p.finish()) << h.message();
    }
    EXPECT_EQ(g_failed, 0);
    swfm::Side side;
    // 4096 is used when no compressed image has set a block size.
    side.block_size = g_block_size ? g_block_size : 4096;
    side.banded_images = row.in_bands;
    swfm::Stream m;
    std::string why;
    ASSERT_TRUE(swfm::parse(out.bytes, side, &m, &why)) << why;
    ASSERT_EQ(m.sections.size(), row.sections);
    EXPECT_TRUE(m.sections.back().ended);
    EXPECT_EQ(m.sections[0].banded_face, row.in_bands);
    size_t images = 0, fills = 0;
    for (const swfm::Section& s : m.sections) {
      images += s.images.roc.size() + s.images.raw.size();
      fills += s.fills.size();
      for (const swfm::Fill& f : s.fills) EXPECT_EQ(f.kind, 2u) << "only bitmap fills are made";
    }
    EXPECT_GE(images, 1u);
    EXPECT_GE(fills, 1u);
  }
  g_out = nullptr;
}

}  // namespace
