// One band through the real stores: the AR store with its fill and image stores, a
// canvas, the band's flattened MDCS and image, its rows stored, the decompression
// schedule, every tile marked for the band and its lists prepared, then teardown.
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
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/arr/as/asts/asts-fixture.h"
#include "tests/support/counting_heap.h"

#include <gtest/gtest.h>

namespace {

// The stores' allocators; each test closes them once its stores are gone.
struct ArBand : ::testing::Test, SlotWorkers {};

// The steps build on one another: creating the flattened MDCS yields the fill and image numbers
// and the write handle, the rows go in through that handle before it is closed, and only then does
// the row image take the fill, plan its decompression and mark the tiles. The estimate is read
// while those marks still stand, and they are cleared before the teardown.
TEST_F(ArBand, OneBandThroughTheRealStores) {
  ASSERT_TRUE(Open("band test"));
  ARR_ReceptorCapabilities local{}, render{};
  apcr_default_capabilities_records(&local, &render);
  // Size and power must agree: 64 is 2 to the 6th.
  render.apc_FillmapTileWidth = render.apc_FillmapTileHeight = 64;
  render.apc_FillmapTileWidthPower = render.apc_FillmapTileHeightPower = 6;
  // These detection strips of 8 rows are not the strips scheduled below, which are 64 rows high,
  // four to the band.
  render.apc_MonoDetectionStripScanlines = 8;
  auto receptor = std::make_unique<ARR_Receptor>();
  receptor->arc_RenderCaps = &render;
  receptor->arc_LocalCaps = &local;
  receptor->arc_Tios = tios;
  GER_InstWithDiag e;
  GER_with_diag_init(&e);
  GER_Inst* err = &e.gid_Base;
  const ARR_PixelFormat rgb{8, 0, 0, 3, GCM_CST_ADDITIVE};
  const uint16_t black[3] = {0x1000, 0x1000, 0x1000}, white[3] = {0xF000, 0xF000, 0xF000};
  const uint32_t page[4] = {0, 0, 256, 256};
  AR_Store* ar = AR_store_create(&alloc, nullptr, nullptr, nullptr, err, receptor.get(), &rgb, &rgb, nullptr, 0, 0,
                                 black, white, page, 0, 1, 256, 0, nullptr, 0, 0, nullptr, nullptr);
  ASSERT_NE(ar, nullptr) << GER_get_string_property(err, GER_key_message, "");
  ARFS_Inst* fills = ar->ars_FillStore;
  ASSERT_NE(fills->afs_Images, nullptr) << "the real image store";
  ACDI_Inst* images = fills->afs_Images;
  images->adi_Banded = 1;
  // The canvas: its element manager with MDCS 0, one AR store reference.
  AR_FaceStore fs{};
  fs.afs_ArStore = ar;
  fs.afs_Images = images;
  fs.afs_ElementManager = ARCM_new(&alloc, tios, err, ar, ar->ars_ElementManager->aci_Elements, &rgb, &rgb, 0, 0, 0,
                                   nullptr, 0);
  ASSERT_NE(fs.afs_ElementManager, nullptr);
  ASSERT_TRUE(ARCM_builder_mdcs_store_create(fs.afs_ElementManager, 0, 0, receptor.get(), err));
  // The canvas's own reference, beside the one AR_store_create gave the builder. Both have to be
  // dropped before the store goes.
  AR_store_keep(ar);
  // The band's flattened image and its MDCS.
  ACDI_WriteHandle w{};
  uint32_t mdcs = 0, fill = 0, image = 0;
  // The identity matrix: the 256 x 256 image lands at the origin, unscaled.
  const double m[6] = {1, 0, 0, 1, 0, 0};
  ASSERT_TRUE(ARCM_create_flattened_mdcs(ar, fs.afs_ElementManager, &rgb, 1, &mdcs, &fill, &image, 1, 0, &w, nullptr,
                                         nullptr, nullptr, 256, 256, m, err))
      << GER_get_string_property(err, GER_key_message, "");
  // Number 0 went to the MDCS made with the canvas's element manager, so the first flattened one
  // is 1.
  EXPECT_EQ(mdcs, 1u);
  EXPECT_TRUE(ar_mdcs_flag_query(&fs, 1));
  // One row of tiles: 256 pixels by 64 rows by 3 bytes. Four such strips fill the band.
  std::vector<uint8_t> strip(256 * 64 * 3);
  for (uint32_t top = 0; top < 256; top += 64) {
    // The three bytes of a pixel are equal, and 251 doesn't divide the width of 256, so each row
    // starts 5 further on than the one above: pixel 0 gives 0, pixel 256 gives 5. No tile is a
    // flat colour, and adding top makes the strips differ from one another.
    for (size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<uint8_t>((i / 3 + top) % 251);
    ASSERT_TRUE(acdi_image_tiles_pad_and_store(&w, strip.data(), top, 256, 64, 256, 64, err)) << top;
  }
  // The writing ends here, before the schedule below is planned from the stored image.
  ASSERT_TRUE(ARCM_flattened_mdcs_close(1, &w, nullptr));
  // The schedule of the band: a row image over strips 0..3.
  ARIM_Inst* arim = ARIM_new(&alloc, fills, images, receptor.get(), 2, 0, 4, 0, 256, nullptr, 1);
  ASSERT_NE(arim, nullptr);
  arim_face_attach(fs.afs_ElementManager, arim);
  ASSERT_TRUE(ARIM_process_extents(arim, fills, fill, 0, 3));
  ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err, arim, 0x3000000, 8))
      << GER_get_string_property(err, GER_key_message, "");
  EXPECT_EQ(arim->ari_Lists[ARIM_LIST_STRIPS].atl_Tasks, 7u);
  uint8_t prepared = 0;
  const ARIM_BandRect band{0, 0, 256, 256, 256};
  // prepared starts at 0, so the 1 checked next can only have been written by this call.
  ASSERT_TRUE(ARIM_schedule_finish(arim, images, &band, 0, &prepared, err));
  EXPECT_EQ(prepared, 1);
  ACDI_ImageInfo info{};
  auto* rec = static_cast<ACDI_CompressedRecord*>(ACDI_get_image_info(images, image, &info));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(info.aii_State, 2u);
  EXPECT_EQ(rec->acr_RefCount, 1u) << "the fill's reference";
  // 256 / 64 gives 4 tiles across and 4 down, numbered 0 to 15; the last argument is the band, 0.
  for (uint32_t t = 0; t < 16; ++t) {
    EXPECT_TRUE(ASBD_tile_mark_test(&rec->acr_Job.aij_Partition, t, 0)) << "tile " << t;
  }
  EXPECT_NE(rec->acr_MarkedLists[0], nullptr);
  EXPECT_GT(images->adi_Bands[0].abr_Bytes, 0u);
  // The face estimate: the same on every run; no room left under a limit below it.
  receptor->arc_Ops.aro_FaceMemEstimator = [](ARR_Receptor*, uint64_t extra, bool, ARR_MemEstimator* est) {
    ARR_mem_estimator_init(est, extra, 0, 0, 0, 1, 0);
  };
  receptor->arc_Ops.aro_BandMemEstimator = receptor->arc_Ops.aro_FaceMemEstimator;
  ARR_Canvas canvas{};
  canvas.acv_FaceStore = &fs;
  canvas.acv_Height = 256;
  // Starts at 1 so that the 0 expected below proves the call wrote it.
  uint64_t room = 1;
  const uint64_t need = ar_face_job_size_estimate(&canvas, 1, 1000, 500, true, false, 100, &room);
  EXPECT_GT(need, 1000u);
  // The sizes are unsigned: 100 less the estimate would wrap to a huge room, so a limit that is
  // too small has to give 0 instead.
  EXPECT_EQ(room, 0u) << "a limit below the estimate leaves no room";
  uint64_t room2 = 0;
  // The limit changes only the room, not the estimate: need + 4096 less need leaves 4096.
  EXPECT_EQ(ar_face_job_size_estimate(&canvas, 1, 1000, 500, true, false, need + 4096, &room2), need);
  EXPECT_EQ(room2, 4096u);
  // The marks are cleared and the fills finalised while the image store and the canvas still
  // exist; the teardown below takes both away.
  EXPECT_TRUE(acdi_band_marks_clear(images, 0));
  EXPECT_TRUE(arim_fill_finalise(arim));
  // The band's background fillmap, which the canvas's teardown deletes with its store.
  fs.afs_Fillmaps = ACDF_new(&alloc, nullptr, tios, fs.afs_ElementManager, err, &render, 300, 64, 64, 6, 6, nullptr);
  ASSERT_NE(fs.afs_Fillmaps, nullptr);
  uint32_t fmp = kAcdfNone;
  // Number 1 is the flattened MDCS made above, and 256 x 256 its size in pixels.
  ASSERT_TRUE(acdf_update_flattened_tiles(fs.afs_Fillmaps, &fs, 1, 256, 256, &fmp, err));
  // Teardown: the canvas first, then the builder's reference; nothing stays.
  EXPECT_TRUE(AR_face_store_destroy(&fs));
  // The canvas has already dropped its reference, so this is the last one and frees the store with
  // its fill store, images and store-level elements.
  EXPECT_TRUE(AR_store_destroy(ar));
  // Closes the allocator too, which is why the count must come down to 0 and not merely to a
  // baseline.
  Close();
  EXPECT_EQ(heap.live, 0);
}

// Works because the estimators are plain sums: each item is measured alone from zero, and the call
// must return exactly those items plus the bytes passed in. An item added to the estimate, or one
// that changes size, has to be added to the sums here as well.
TEST_F(ArBand, TheEstimateOfAnEmptyBandedFaceIsTheSumOfItsItems) {
  ASSERT_TRUE(Open("estimate test"));
  ARR_ReceptorCapabilities local{}, render{};
  apcr_default_capabilities_records(&local, &render);
  render.apc_FillmapTileWidth = render.apc_FillmapTileHeight = 64;
  render.apc_FillmapTileWidthPower = render.apc_FillmapTileHeightPower = 6;
  render.apc_MonoDetectionStripScanlines = 8;
  // Without a table the fill store uses the built-in attribute map, so no map of its own enters
  // the sum.
  render.apc_AttrLUT = nullptr;
  auto receptor = std::make_unique<ARR_Receptor>();
  receptor->arc_RenderCaps = &render;
  receptor->arc_LocalCaps = &local;
  receptor->arc_Tios = tios;
  // Plain bytes: each estimator starts at its extra bytes, no overheads, no blocks.
  receptor->arc_Ops.aro_FaceMemEstimator = [](ARR_Receptor*, uint64_t extra, bool, ARR_MemEstimator* est) {
    ARR_mem_estimator_init(est, extra, 0, 0, 0, 1, 0);
  };
  receptor->arc_Ops.aro_BandMemEstimator = receptor->arc_Ops.aro_FaceMemEstimator;
  GER_InstWithDiag e;
  GER_with_diag_init(&e);
  GER_Inst* err = &e.gid_Base;
  const ARR_PixelFormat rgb{8, 0, 0, 3, GCM_CST_ADDITIVE};
  const uint16_t black[3] = {0x1000, 0x1000, 0x1000}, white[3] = {0xF000, 0xF000, 0xF000};
  const uint32_t page[4] = {0, 0, 1000, 1000};  // 125 strips of 8 rows, 4 bands of 256
  AR_Store* ar = AR_store_create(&alloc, nullptr, nullptr, nullptr, err, receptor.get(), &rgb, &rgb, nullptr, 0, 0,
                                 black, white, page, 0, 4, 256, 0, nullptr, 0, 0, nullptr, nullptr);
  ASSERT_NE(ar, nullptr) << GER_get_string_property(err, GER_key_message, "");
  ASSERT_EQ(ar->ars_StripCount, 125u);
  AR_FaceStore fs{};
  fs.afs_ArStore = ar;
  fs.afs_Images = ar->ars_FillStore->afs_Images;
  // Takes the store-level elements, as a canvas does; its MDCS store, made just below, is measured
  // on its own later.
  fs.afs_ElementManager = ARCM_new(&alloc, tios, err, ar, ar->ars_ElementManager->aci_Elements, &rgb, &rgb, 0, 0, 0,
                                   nullptr, 0);
  ASSERT_NE(fs.afs_ElementManager, nullptr);
  ASSERT_TRUE(ARCM_builder_mdcs_store_create(fs.afs_ElementManager, 0, 0, receptor.get(), err));
  AR_store_keep(ar);
  ARR_Canvas canvas{};
  canvas.acv_FaceStore = &fs;
  // The canvas is one band of 256 rows, though the store behind it covers the page's 1000 rows in
  // 4 bands.
  canvas.acv_Height = 256;
  constexpr uint32_t kThreads = 3;
  constexpr uint64_t kFaceBytes = 141728, kBandBytes = 75984;
  // The items, each measured alone; the decompression manager's by hand: no instance yet,
  // (1 + 0 extents) x 32 + 584 bytes, (3 + 2) workers of 128, and 2 x rows of 24 bytes.
  const auto alone = [](auto fn) {
    ARR_MemEstimator est;
    ARR_mem_estimator_init(&est, 0, 0, 0, 0, 1, 0);
    fn(&est);
    return ARR_mem_estimator_blocks(&est);
  };
  const uint64_t fills_min = alone([&](ARR_MemEstimator* x) { ARFS_face_mem_estimate_min(ar->ars_FillStore, x); });
  const uint64_t elements = alone([&](ARR_MemEstimator* x) { arcm_canvas_size_estimate(ar->ars_ElementManager, x); });
  const uint64_t mdcs = alone([&](ARR_MemEstimator* x) { arcm_size_estimate(fs.afs_ElementManager->aci_Mdcs, 0, 1, x); });
  const uint64_t images = alone([&](ARR_MemEstimator* x) { acdi_inst_mem_size(fs.afs_Images, x); });
  // With no image marked, the band's images still bring the store's pools.
  const uint64_t band_images = alone([&](ARR_MemEstimator* x) { acdi_job_mem_estimate(fs.afs_Images, true, 0, x); });
  // 1 x 32 + 584 is 616, and 5 workers of 128 make 640: 1256 bytes for the face.
  const uint64_t arim_face = 616 + 5 * 128;
  // The band adds 2 x 4 rows x 24, or 192 bytes: 1448.
  const uint64_t arim_band = arim_face + 2 * 4 * 24;
  // One zero factor makes the product zero. An item measured as nothing would otherwise drop out
  // of both sides and the sums would still agree.
  ASSERT_GT(fills_min * elements * mdcs * images, 0u);
  // 4 x 125 is one uint32_t class for each strip of the page, not just those of this canvas.
  const uint64_t face = kFaceBytes + 1024 + (256 + 4 * 125) + fills_min + elements + mdcs + arim_face;
  // The MDCS store counts in both parts, so its size enters the total twice.
  const uint64_t band = kBandBytes + 1024 + images + band_images + mdcs + arim_band;  // no fillmap yet
  uint64_t room = 0;
  // A limit 10 bytes above the total leaves a room of exactly 10, which shows that both parts are
  // taken off it.
  EXPECT_EQ(ar_face_job_size_estimate(&canvas, kThreads, kFaceBytes, kBandBytes, true, false, face + band + 10, &room),
            face + band);
  EXPECT_EQ(room, 10u);
  // One byte short of the face part alone. The whole total still comes back, so the band part is
  // added even when the limit is already passed, and room has to fall from the 10 of the previous
  // call to 0.
  EXPECT_EQ(ar_face_job_size_estimate(&canvas, kThreads, kFaceBytes, kBandBytes, true, false, face - 1, &room),
            face + band);
  EXPECT_EQ(room, 0u) << "a limit the face part alone passes leaves no room";
  EXPECT_TRUE(AR_face_store_destroy(&fs));
  EXPECT_TRUE(AR_store_destroy(ar));
  Close();
  EXPECT_EQ(heap.live, 0);
}

}  // namespace
