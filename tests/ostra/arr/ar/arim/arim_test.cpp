// The decompression manager: buffer classes, block packing, the plan from tile
// tasks, confirmation with too few blocks, extents, demotion and finalising.
#include "ostra/arr/ar/arim/arim.h"

#include "ostra/arr/ar/arut/arr-mem-estimator.h"

#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

// Takes the decompression manager through its steps one at a time, where a full schedule would run
// them together. Fills are registered as extents, demoted to whole-image decoding, planned into
// slots and blocks, confirmed against the blocks granted, and finalised with the image size. The
// steps share the instance and the fill record, so the tests set fields such as ari_BlockSize by
// hand and read the results back from both. Others follow the manager when it hangs on a canvas's
// element manager, including who deletes it, and make its creation run out of memory.
struct Arim : StoresFixture {
  ARFS_Inst* fills = nullptr;
  void SetUp() override {
    StoresFixture::SetUp();
    caps.apc_FillmapTileHeight = 64;
    caps.apc_FillmapTileHeightPower = 6;
    caps.apc_NumThreads = 1;
    fills = new_fill_store();
    ASSERT_NE(fills, nullptr);
    ar.ars_FillStore = fills;
  }
  void TearDown() override {
    EXPECT_TRUE(arfs_delete(fills));
    StoresFixture::TearDown();
  }
  // The default size gives 8 x 4 tiles of 24-bit pixels, which the block figures in the tests rest
  // on.
  uint32_t flattened_fill(uint32_t width = 512, uint32_t height = 256) {
    ACDI_WriteHandle w{};
    uint32_t fill, image;
    const double m[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_TRUE(arfs_flattened_bitmap_fill_finalise(&ar, &kRgb8, 0, &fill, &image, 1, 0, &w, nullptr, nullptr,
                                                    nullptr, width, height, m, err.get()));
    return fill;
  }
  ARIM_Inst* make(uint32_t rows = 4, uint32_t first_row = 0) {
    return ARIM_new(&alloc, fills, fills->afs_Images, receptor.get(), 2, 0, rows, first_row, 512, nullptr, 1);
  }
};

TEST(ArimClasses, ClassOfEachDepth) {
  struct Case {
    uint8_t bits;
    uint32_t cls;
  };
  // The depths probe the edges of the classes: 48 and 64 bits share class 5, 72 and 128 share
  // class 6, and 136 falls into the next one.
  for (const Case& c : {Case{8, 0}, Case{16, 1}, Case{24, 2}, Case{32, 3}, Case{40, 4}, Case{48, 5}, Case{64, 5}, Case{72, 6},
                        Case{128, 6}, Case{136, 7}}) {
    // The cast makes a failure print the depth as a number, not as a character.
    EXPECT_EQ(arim_buffer_class(c.bits), c.cls) << int(c.bits);
  }
  // Each slot holds 64 x 64 pixels at the largest depth of its class plus 48 bytes: 4096 * 1 + 48
  // = 4144, 4096 * 3 + 48 = 12336, 4096 * 8 + 48 = 32816 and 4096 * 16 + 48 = 65584.
  EXPECT_EQ(kArimSlotBytes[0], 4144u);
  EXPECT_EQ(kArimSlotBytes[2], 12336u);
  EXPECT_EQ(kArimSlotBytes[5], 32816u);
  EXPECT_EQ(kArimSlotBytes[6], 65584u);
}

TEST(ArimClasses, BlockPacking) {
  struct Case {
    // Indexed by buffer class, so the last number in the rows below asks for class 6 slots of
    // 65584 bytes.
    uint32_t counts[kArimClasses];
    uint64_t block;
    bool ok;
    uint32_t blocks;
  };
  const Case cases[] = {
      {{3, 0, 0, 0, 0, 0, 1}, 100000, true, 1},   // 65584 + 3 * 4144 fit one block
      {{0, 0, 0, 0, 0, 0, 2}, 100000, true, 2},
      {{25, 0, 0, 0, 0, 0, 0}, 100000, true, 2},  // 24 slots of 4144 fit below 100000
      {{0, 0, 0, 0, 0, 0, 0}, 100000, true, 0},
      {{0, 0, 0, 0, 0, 0, 1}, 65584, false, 0},   // the slot is not strictly below the block
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a result that was never written cannot pass, not even
    // where 0 blocks are right.
    uint32_t blocks = 99;
    EXPECT_EQ(arim_blocks_for_slots(c.counts, c.block, &blocks), c.ok);
    if (c.ok) {
      EXPECT_EQ(blocks, c.blocks);
    }
  }
}

TEST_F(Arim, ExtentsPlanConfirmAndFinalise) {
  const uint32_t fill = flattened_fill();
  ARIM_Inst* inst = make(4, 8);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->ari_ExtentRoom, 2u);
  // A first strip of none registers nothing.
  ASSERT_TRUE(ARIM_process_extents(inst, fills, fill, kArimNone, kArimNone));
  EXPECT_EQ(inst->ari_ExtentCount, 0u);
  ASSERT_TRUE(ARIM_process_extents(inst, fills, fill, 8, 11));
  // A second call for the same fill adds no extent but widens the fill's strip range: 8..11 joined
  // with 7..9 gives 7..11.
  ASSERT_TRUE(ARIM_process_extents(inst, fills, fill, 7, 9));
  EXPECT_EQ(inst->ari_ExtentCount, 1u) << "once per instance";
  auto* f = reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(fills, fill));
  EXPECT_EQ(f->abf_Strips[0], 7u);
  EXPECT_EQ(f->abf_Strips[1], 11u);
  EXPECT_EQ(f->abf_ArimMarks, 2u);
  // Whole-image decoding: every tile from strip 8, released after strip 11.
  inst->ari_BlockSize = 100000;
  ASSERT_TRUE(arim_demote_bitmap(inst, fill, 8, 11));
  EXPECT_EQ(f->abf_Flags1 & 3, 3) << "bound";
  EXPECT_EQ(f->abf_CompositeCode, 105u);
  EXPECT_EQ(f->abf_TiledRowBytes, 24u * 8);
  ASSERT_TRUE(arim_buffer_plan(inst));
  EXPECT_EQ(inst->ari_SlotCounts[2], 8u) << "512 x 256: max(8, 4) tiles of class 2";
  EXPECT_EQ(inst->ari_BlockCount, 1u) << "8 * 12336 < 100000";
  EXPECT_EQ(inst->ari_StripBuffers, 0u);
  EXPECT_FALSE(ARIM_buffers_confirm(inst, 0));
  inst->ari_BlockSize = 50000;
  // The plan can be made again after a change of block size. The 8 slots remain, but at 4 a block
  // they now need 2 blocks.
  ASSERT_TRUE(arim_buffer_plan(inst));
  EXPECT_EQ(inst->ari_BlockCount, 2u) << "4 slots a block: 4 * 12336 = 49344";
  // Two blocks are planned. Getting both is enough, getting one is accepted but noted as short,
  // and getting none is refused.
  EXPECT_TRUE(ARIM_buffers_confirm(inst, 2));
  EXPECT_EQ(inst->ari_ShortOfBlocks, 0);
  EXPECT_TRUE(ARIM_buffers_confirm(inst, 1));
  EXPECT_EQ(inst->ari_ShortOfBlocks, 1);
  // The count stays at the planned 2 after a confirmation with only 1.
  EXPECT_EQ(arim_buffer_count(inst), 2u);
  // Finalising writes the image size into the fill.
  f->abf_Head.afl_Written = 3;
  ASSERT_TRUE(arim_fill_finalise(inst));
  EXPECT_EQ(inst->ari_Finalised, 1);
  EXPECT_EQ(f->abf_Strips[2], 512u);
  EXPECT_EQ(f->abf_Strips[3], 256u);
  EXPECT_EQ(f->abf_Head.afl_Written, 0xFFFF);
  ARR_MemEstimator est;
  ARR_mem_estimator_init(&est, 0, 0, 0, 0, 1, 0);
  // Instance (2 extents' room, 1 used) 584 + 2 * 32, 3 workers of 128, three lists of
  // 4 strips (24 bytes each) and the two tasks (16 bytes each).
  EXPECT_EQ(arim_size_estimate(inst, 0, 4, 1, &est), 584u + 2 * 32 + 3 * 128 + 3 * 4 * 24 + 2 * 16);
  ARIM_delete(inst, 1);
  // The fill belongs to the fill store, so f is still valid here. Deleting the instance has taken
  // its marks off the fill.
  EXPECT_EQ(f->abf_ArimMarks, 0u);
}

TEST_F(Arim, AMissingImageFailsTheCanvas) {
  const uint32_t fill = flattened_fill();
  ARCM_Inst* sl = new_store_level();
  ARCM_Inst* canvas_arcm = new_canvas_level(sl);
  ASSERT_TRUE(sl && canvas_arcm);
  ARIM_Inst* inst = make();
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(ARIM_process_extents(inst, fills, fill, 0, 3));
  arim_face_attach(canvas_arcm, inst);
  // The finalising call is given only the canvas and gets to the instance through its face store
  // and element manager, so those links are all that is filled in.
  AR_FaceStore fs{};
  fs.afs_ElementManager = canvas_arcm;
  ARR_Canvas canvas{};
  canvas.acv_FaceStore = &fs;
  EXPECT_TRUE(AR_finalise_serialised_bitmap_schedule(&canvas, err.get()));
  // The older form walks the fill store's bitmap fills that this instance processed.
  auto* f = reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(fills, fill));
  // Undoes what the first call wrote, so that the second has to write it again.
  f->abf_Strips[2] = 0;
  f->abf_Head.afl_Written = 5;
  EXPECT_TRUE(ARIM_bind_buffers(inst, err.get()));
  EXPECT_EQ(f->abf_Strips[2], 512u);
  EXPECT_EQ(f->abf_Head.afl_Written, 0xFFFF);
  // Outside the tile-decode layout list B stays as it is; inside it is made again, empty.
  ARIM_TaskList& b = inst->ari_Lists[ARIM_LIST_TILES];
  // One task in row 1 shows whether the reset touched the list.
  ASSERT_TRUE(arim_task_add(inst, &b, 1, ARIM_DecoTask{fill, ARIM_TASK_TILE, 0, -1}));
  EXPECT_TRUE(arim_tile_list_reset(inst));
  EXPECT_EQ(b.atl_Tasks, 1u);
  inst->ari_TileDecode = 1;
  EXPECT_TRUE(arim_tile_list_reset(inst));
  EXPECT_EQ(b.atl_Tasks, 0u);
  EXPECT_EQ(b.atl_Rows, inst->ari_TileRows);
  EXPECT_EQ(b.atl_Strips[1].ast_Count, 0u);
  // Put back so that the failing calls below run outside the tile-decode layout.
  inst->ari_TileDecode = 0;
  acdi_fake().info.clear();  // the image is gone
  EXPECT_FALSE(AR_finalise_serialised_bitmap_schedule(&canvas, err.get()));
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""), "Failed processing an image.");
  EXPECT_EQ(err.number(), 9u | kAseuPassedOn);
  // Both calls fail with the same message. Without a fresh error record the second check could
  // pass on the text left by the first.
  GER_with_diag_init(&err.h);
  EXPECT_FALSE(ARIM_bind_buffers(inst, err.get()));
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""), "Failed processing an image.");
  EXPECT_EQ(err.get()->ger_Location, 10520u * 100000 + 1663);
  ARIM_delete(inst, 1);
  // The test has deleted the instance itself, so the element manager must not keep a pointer to it
  // when it is deleted next.
  canvas_arcm->aci_Arim = nullptr;
  EXPECT_TRUE(ARCM_delete(canvas_arcm, 0));
  EXPECT_TRUE(ARCM_delete(sl, 1));
}

TEST_F(Arim, TheFaceStoreDeletesItsManager) {
  const uint32_t fill = flattened_fill();
  ARCM_Inst* sl = new_store_level();
  ARCM_Inst* canvas_arcm = new_canvas_level(sl);
  ASSERT_TRUE(sl && canvas_arcm);
  ARIM_Inst* inst = make();
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(ARIM_process_extents(inst, fills, fill, 0, 3));
  // 1 << 20 = 1048576 bytes easily hold the 8 slots of 12336, so one block is planned.
  inst->ari_BlockSize = 1 << 20;
  ASSERT_TRUE(arim_demote_bitmap(inst, fill, 0, 3));
  ASSERT_TRUE(arim_buffer_plan(inst));
  arim_face_attach(canvas_arcm, inst);
  AR_FaceStore fs{};
  fs.afs_ElementManager = canvas_arcm;
  EXPECT_EQ(ar_store_arim_buffer_count(&fs), 1u);
  EXPECT_TRUE(ar_store_arim_buffers_confirm(&fs, 1));
  // This also deletes the canvas's element manager and the attached instance, so the test must not
  // delete either again. The store level remains its own to delete.
  EXPECT_TRUE(AR_face_store_destroy(&fs));  // the fixture checks that nothing stays
  const auto* f = reinterpret_cast<const ARFS_BitmapFill*>(ARFS_get_fill(fills, fill));
  EXPECT_EQ(f->abf_ArimMarks, 0u) << "the face store clears the manager's marks";
  EXPECT_TRUE(ARCM_delete(sl, 1));
}

TEST_F(Arim, CreationFailsCleanly) {
  // Taken after setup, so the fixture's own allocations are part of the balance.
  const int64_t before = heap.live;
  // Moves the point of failure through the creation step by step. A count high enough lets it
  // succeed, and then the instance has to be deleted to restore the balance.
  for (int64_t n = 0; n < 8; ++n) {
    heap.left = n;
    ARIM_Inst* inst = make();
    // Lifts the limit before anything else runs, so it applies to the creation alone.
    heap.left = -1;
    if (inst) ARIM_delete(inst, 0);
    EXPECT_EQ(heap.live, before) << n;
  }
}

}  // namespace
