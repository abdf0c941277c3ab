// A page of real stores for the stream writers: an AR store with its fill and image
// stores, a canvas element manager with MDCS 0, one flattened image stored strip by
// strip, its decompression schedule and the band's background fillmap; and a stream
// that keeps what it is given and can refuse its k-th write.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ostra/arr/ac/acdf/acdf.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/arr/as/asts/asts-fixture.h"
#include "tests/support/counting_heap.h"
#include "tests/support/sw_fillmap_caps.h"

namespace arsd_test {

// Keeps every byte; refuses (returns 0) from write number `refuse_at` on.
struct VecStream {
  GIO_Stream pub;
  GIO_StreamOps ops{};
  std::vector<uint8_t> bytes;
  // Counts from 0, and a negative value refuses nothing. With 2, the first two writes are kept and
  // the third fails.
  long refuse_at = -1;
  long writes = 0;
  int32_t errcode = 28;   // reported once a write was refused
  bool failed = false;

  VecStream() {
    // The lambda captures nothing, so it can serve as a plain callback; its state arrives through
    // impl. Like fwrite it returns the number of items, not bytes. A refused write does not
    // advance the counter, so the ones after it are refused as well.
    ops.gso_Write = [](const void* data, uint64_t size, uint64_t count, void* impl) -> uint64_t {
      auto* t = static_cast<VecStream*>(impl);
      if (t->refuse_at >= 0 && t->writes >= t->refuse_at) {
        t->failed = true;
        return 0;
      }
      ++t->writes;
      const auto* b = static_cast<const uint8_t*>(data);
      t->bytes.insert(t->bytes.end(), b, b + size * count);
      return count;
    };
    ops.gso_Errcode = [](void* impl) {
      auto* t = static_cast<VecStream*>(impl);
      return t->failed ? t->errcode : 0;
    };
    // The stream points back into this object, both for its state and for its callbacks, so a
    // VecStream has to stay where it was built while pub is in use.
    pub = GIO_Stream{this, 0, &ops};
  }
};

// Sets up the error record on construction, so it can be passed on at once.
struct Holder {
  GER_InstWithDiag h;
  Holder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
  // Packs the category into the high 16 bits and the number into the low 16, so one comparison
  // covers both: category 2 with number 9 gives 0x20009.
  uint32_t code() const { return h.gid_Base.ger_Category << 16 | h.gid_Base.ger_Number; }
  std::string message() { return GER_get_string_property(get(), GER_key_message, ""); }
};

struct PageOptions {
  uint16_t version = 301;
  bool lossless = true;
  bool banded = false;      // a banded face of one band
  uint32_t size = 128;      // square page, a multiple of 64
};

// Builds the stores; `ok` says whether every step held.
struct Page : SlotWorkers {
  PageOptions o;
  // The receptor keeps pointers to both records, so they are members and live as long as the page.
  ARR_ReceptorCapabilities local{}, render{};
  std::unique_ptr<ARR_Receptor> receptor = std::make_unique<ARR_Receptor>();
  Holder err;
  AR_Store* ar = nullptr;
  ACDI_Inst* images = nullptr;
  AR_FaceStore fs{};
  ARIM_Inst* arim = nullptr;
  uint32_t mdcs = 0, fill = 0, image = 0, fmp = kAcdfNone;
  // Both canvases share the one face store and differ only in band id and band count.
  ARR_Canvas face{}, band{};
  std::vector<uint8_t> pixels;   // the rows fed in, 3 bytes a pixel
  bool ok = false;

  explicit Page(PageOptions opts) : o(opts) {
    if (!Open("arsd page")) return;
    apcr_default_capabilities_records(&local, &render);
    for (ARR_ReceptorCapabilities* c : {&local, &render}) {
      c->apc_FillmapTileWidth = c->apc_FillmapTileHeight = 64;
      c->apc_FillmapTileWidthPower = c->apc_FillmapTileHeightPower = 6;
      c->apc_MonoDetectionStripScanlines = 8;
    }
    swfm_set_capabilities(&local, &render, o.version, 0, ARCS_NOT_SUPPORTED);
    receptor->arc_RenderCaps = &render;
    receptor->arc_LocalCaps = &local;
    receptor->arc_Tios = tios;
    build();
  }

  // Runs the steps in the order they depend on each other and returns at the first failure. Then
  // ok stays false and the destructor releases what was built so far.
  void build() {
    GER_Inst* e = err.get();
    const ARR_PixelFormat rgb{8, 0, 0, 3, GCM_CST_ADDITIVE};
    const uint16_t black[3] = {0x1000, 0x1000, 0x1000}, white[3] = {0xF000, 0xF000, 0xF000};
    const uint32_t page[4] = {0, 0, o.size, o.size};
    ar = AR_store_create(&alloc, nullptr, nullptr, nullptr, e, receptor.get(), &rgb, &rgb, nullptr, 0, 0, black, white,
                         page, 0, 1, o.size, 0, nullptr, 0, 0, nullptr, nullptr);
    if (!ar || !ar->ars_FillStore->afs_Images) return;
    ar->ars_SerFillmapVersion = o.version;
    ar->ars_Banded = o.banded ? 1 : 0;
    images = ar->ars_FillStore->afs_Images;
    // The image store has a banded flag of its own, which must agree with the one in the AR store.
    images->adi_Banded = o.banded ? 1 : 0;
    fs.afs_ArStore = ar;
    fs.afs_Images = images;
    fs.afs_BandIndex = 0;
    fs.afs_ElementManager =
        ARCM_new(&alloc, tios, e, ar, ar->ars_ElementManager->aci_Elements, &rgb, &rgb, 0, 0, 0, nullptr, 0);
    if (!fs.afs_ElementManager || !ARCM_builder_mdcs_store_create(fs.afs_ElementManager, 0, 0, receptor.get(), e)) {
      return;
    }
    AR_store_keep(ar);
    ACDI_WriteHandle w{};
    const double m[6] = {1, 0, 0, 1, 0, 0};
    if (!ARCM_create_flattened_mdcs(ar, fs.afs_ElementManager, &rgb, o.lossless ? 1 : 0, &mdcs, &fill, &image, 1, 0,
                                    &w, nullptr, nullptr, nullptr, o.size, o.size, m, e)) {
      return;
    }
    const uint32_t row = o.size * 3;
    pixels.resize(size_t{row} * o.size);
    // A repeatable pattern with values 0 to 250 that also shifts from row to row. On a page of 128
    // a row has 384 bytes, so byte 0 is 0 and byte 384 is (2688 + 1) % 251 = 179.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 7 + i / row) % 251);
    for (uint32_t top = 0; top < o.size; top += 64) {
      // Cuts out 64 full rows. The page size must be a multiple of 64, or the last strip would
      // reach past the end of the pixels.
      std::vector<uint8_t> strip(pixels.begin() + top * size_t{row}, pixels.begin() + (top + 64) * size_t{row});
      if (!acdi_image_tiles_pad_and_store(&w, strip.data(), top, o.size, 64, o.size, 64, e)) return;
    }
    if (!ARCM_flattened_mdcs_close(1, &w, nullptr)) return;
    const uint32_t strips = o.size / 64;
    arim = ARIM_new(&alloc, ar->ars_FillStore, images, receptor.get(), 2, 0, strips, 0, o.size, nullptr, 1);
    if (!arim) return;
    // Attached before the steps that can fail, so that destroying the face store also deletes the
    // instance after an early return.
    arim_face_attach(fs.afs_ElementManager, arim);
    if (!ARIM_process_extents(arim, ar->ars_FillStore, fill, 0, strips - 1) ||
        !ARIM_generate_bitmap_decompression_schedule(e, arim, 0x3000000, 8)) {
      return;
    }
    if (o.banded) {
      uint8_t prepared = 0;
      const ARIM_BandRect rect{0, 0, o.size, o.size, o.size};
      // Success alone is not enough here: the band's images must also be reported as prepared.
      if (!ARIM_schedule_finish(arim, images, &rect, 0, &prepared, e) || !prepared) return;
    }
    if (!arim_fill_finalise(arim)) return;
    // Counted estimates give the MDCS slot and chunk figures the canvas record carries.
    ARR_MemEstimator est;
    ARR_mem_estimator_init(&est, 0, 0, 0, 0, 1, 0);
    arcm_size_estimate(fs.afs_ElementManager->aci_Mdcs, 0, 1, &est);
    // Tile size and powers repeat the 64 and 6 set in the capabilities, and have to change
    // together with them.
    fs.afs_Fillmaps = ACDF_new(&alloc, nullptr, tios, fs.afs_ElementManager, e, &render, o.version, 64, 64, 6, 6, nullptr);
    if (!fs.afs_Fillmaps || !acdf_update_flattened_tiles(fs.afs_Fillmaps, &fs, 1, o.size, o.size, &fmp, e)) return;
    for (ARR_Canvas* c : {&face, &band}) {
      c->acv_FaceStore = &fs;
      c->acv_Width = c->acv_Height = o.size;
      for (uint32_t g = 0; g < 8; ++g) c->acv_Geometry[g] = o.size;
      // The loop has set all eight entries to the page size; the first two are then put back to 0,
      // the page's origin.
      c->acv_Geometry[0] = c->acv_Geometry[1] = 0;
      c->acv_One = 1;
      c->acv_DocumentIndex = 1;
      c->acv_FaceIndex = 2;
      c->acv_ReleaseRecord.acr_FillmapId = fmp;
    }
    // The face carries all ones in place of a band id, and its band count is 0 unless the page is
    // banded.
    face.acv_BandId = 0xFFFFFFFFu;
    face.acv_BandCount = o.banded ? 1 : 0;
    band.acv_BandId = 0;
    band.acv_BandCount = 1;
    ok = true;
  }

  // Also runs after a build that stopped half way, hence the checks. The face store goes first
  // because it refers to the AR store, and the workers both were given are closed last.
  ~Page() {
    if (fs.afs_ElementManager) AR_face_store_destroy(&fs);
    if (ar) AR_store_destroy(ar);
    Close();
  }
};

}  // namespace arsd_test
