// The MDCS store: slots and ids, de-duplication, chunks, checked lookups, the
// size estimate, and the flattened MDCS of a bitmap fill.
#include <vector>

#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

struct ArcmMdcs : StoresFixture {
  ARCM_Inst* store_level = nullptr;
  ARCM_Inst* canvas = nullptr;
  void SetUp() override {
    StoresFixture::SetUp();
    // Has to be set before the levels are made: MDCS 0 is created along with the canvas and
    // already carries the output attributes flag.
    caps.apc_HasOutputAttributes = 1;
    store_level = new_store_level();
    ASSERT_NE(store_level, nullptr);
    canvas = new_canvas_level(store_level);
    ASSERT_NE(canvas, nullptr);
  }
  void TearDown() override {
    EXPECT_TRUE(ARCM_delete(canvas, 0));
    EXPECT_TRUE(ARCM_delete(store_level, 1));
    StoresFixture::TearDown();
  }
  ARCM_MdcsStore* mdcs() { return canvas->aci_Mdcs; }
  ARCM_Mdcs* lookup(uint32_t id) {
    ARCM_Mdcs* m = nullptr;
    // ASSERT cannot be used in a function that returns a value, so after a failed lookup this goes
    // on and returns null.
    EXPECT_TRUE(arcm_mdcs_lookup(mdcs(), id, 0, &m));
    return m;
  }
};

TEST_F(ArcmMdcs, NewStoreHoldsMdcsZero) {
  const ARCM_SlotList& l = mdcs()->ams_Slots;
  EXPECT_EQ(l.asl_Capacity, 1024u);
  // The head of the free list packs a slot number above two tag bits: slot 4 with tag 2 gives 18.
  // Slot 0 holds MDCS zero and slots 1 to 3 are kept back for flattened MDCSs.
  EXPECT_EQ(l.asl_Head, (4u << 2) | 2);
  EXPECT_EQ(l.asl_Used, 1u);
  ARCM_Mdcs* m = lookup(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->amd_Id, 0u);
  EXPECT_EQ(m->amd_State, 2);
  EXPECT_EQ(m->amd_Count, 1);
  EXPECT_EQ(m->amd_Flag, 1);
  EXPECT_EQ(m->amd_OutputAttributes, 1);
  EXPECT_EQ(m->amd_Terminated, 0);
  EXPECT_EQ(arcm_mdcs_ids(m)[0], store_level->aci_Elements->aes_Reserved[0]);
}

TEST_F(ArcmMdcs, SlotsAndIds) {
  const uint32_t ids[2] = {13, 26};
  // Reserved slots 1..3 serve flattened MDCSs; the next one fails with 1.
  for (uint32_t want = 1; want <= 3; ++want) {
    uint32_t id;
    // The last argument asks for a reserved slot. The one before it is 0, which turns
    // de-duplication off, so the same stack gets a new id each time.
    ASSERT_EQ(arcm_mdcs_acquire(mdcs(), ids, 1, &id, 1, 1, 0, 1), 0u);
    EXPECT_EQ(id, want);
    // The count is 1, so 26 is not stored; the word after the single id is the terminator.
    EXPECT_EQ(arcm_mdcs_ids(lookup(id))[1], kArcmMdcsTerminator);
    EXPECT_EQ(lookup(id)->amd_Stored, 2);
  }
  // The preset value shows that a failing acquisition leaves the caller's id alone.
  uint32_t id = 77;
  EXPECT_EQ(arcm_mdcs_acquire(mdcs(), ids, 1, &id, 1, 1, 0, 1), 1u);
  EXPECT_EQ(id, 77u);
  // Ordinary acquisitions take slots 4, 5, ... and the 1021st adds block 1.
  for (uint32_t n = 1; n <= 1021; ++n) {
    const uint32_t stack[2] = {n, n + 1};
    ASSERT_EQ(arcm_mdcs_acquire(mdcs(), stack, 2, &id, 0, 0, 0, 0), 0u);
    // n = 1 gets slot 4 and n = 1020 gets slot 1023, the last of block 0. The next stack starts
    // block 1 at 1024.
    ASSERT_EQ(id, n <= 1020 ? n + 3 : 1024u);
  }
  EXPECT_EQ(mdcs()->ams_Slots.asl_BlockCount, 2u);
  EXPECT_EQ(mdcs()->ams_Slots.asl_Capacity, 2048u);
  EXPECT_EQ(arcm_mdcs_ids(lookup(1024))[0], 1021u);
}

TEST_F(ArcmMdcs, LookupRefusesWhatIsNoRecord) {
  // Starts as a non-null value, so that finding null proves a refused lookup clears the pointer.
  ARCM_Mdcs* m = reinterpret_cast<ARCM_Mdcs*>(1);
  struct Case {
    uint32_t id;
    const char* why;
  };
  const Case cases[] = {{1, "an unused reserved slot"}, {4, "a free slot holding a link"},
                        {1023, "the last free slot"}, {1024, "beyond the capacity"},
                        {0xFFFFFFFF, "no MDCS"}};
  for (const Case& c : cases) {
    EXPECT_FALSE(arcm_mdcs_lookup(mdcs(), c.id, 0, &m)) << c.why;
    EXPECT_EQ(m, nullptr) << c.why;
  }
}

TEST_F(ArcmMdcs, DeduplicationByContents) {
  const uint32_t stack[3] = {13, 26, 39};
  uint32_t a, b, c;
  // The 1 in the second to last place turns de-duplication on, unlike in SlotsAndIds.
  ASSERT_EQ(arcm_mdcs_acquire(mdcs(), stack, 3, &a, 0, 0, 1, 0), 0u);
  const uint32_t used = arcm_chunk_entries(mdcs()->ams_Chunks)[0].ace_Used;
  ASSERT_EQ(arcm_mdcs_acquire(mdcs(), stack, 3, &b, 0, 0, 1, 0), 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(arcm_chunk_entries(mdcs()->ams_Chunks)[0].ace_Used, used) << "no words appended";
  ASSERT_EQ(arcm_mdcs_acquire(mdcs(), stack, 3, &c, 0, 1, 1, 0), 0u);
  EXPECT_NE(c, a) << "another flag is another stack";
  // Enough distinct stacks to grow the hash table; each is still found afterwards.
  std::vector<uint32_t> got;
  for (uint32_t n = 0; n < 700; ++n) {
    const uint32_t s[2] = {n, 7};
    ASSERT_EQ(arcm_mdcs_acquire(mdcs(), s, 2, &a, 0, 0, 1, 0), 0u);
    got.push_back(a);
  }
  EXPECT_EQ(mdcs()->ams_Hash.aht_Slots, 2048u);
  // Growing moves entries to new places in the table, so a second pass over the same stacks must
  // find the ids handed out in the first.
  for (uint32_t n = 0; n < 700; ++n) {
    const uint32_t s[2] = {n, 7};
    ASSERT_EQ(arcm_mdcs_acquire(mdcs(), s, 2, &a, 0, 0, 1, 0), 0u);
    EXPECT_EQ(a, got[n]);
  }
}

TEST_F(ArcmMdcs, LargeRecordTakesAChunkOfItsOwn) {
  for (uint8_t terminated : {uint8_t{0}, uint8_t{1}}) {
    std::vector<uint32_t> ids(3000, 13);
    uint32_t id;
    ASSERT_EQ(arcm_mdcs_acquire(mdcs(), ids.data(), 3000, &id, terminated, 0, 0, 0), 0u);
    const ARCM_ChunkTable* t = mdcs()->ams_Chunks;
    const ARCM_ChunkEntry& e = arcm_chunk_entries(const_cast<ARCM_ChunkTable*>(t))[t->act_Current];
    // Five header words and 3000 ids make 3005, plus one for the terminator. That exceeds the
    // ordinary 2048-word chunk, so the new chunk is made exactly as large as the record.
    EXPECT_EQ(e.ace_Size, 3005u + terminated);
    EXPECT_EQ(e.ace_Used, 3005u + terminated);
  }
}

TEST_F(ArcmMdcs, SizeEstimateByHand) {
  ARR_MemEstimator est;
  ARR_mem_estimator_init(&est, 0, 0, 0, 0, 1, 0);
  for (uint32_t min_slots : {0u, 1u}) {
    // The 8 is one slot at 8 bytes: slot 0 is in use, so asking for no slots or for one comes to
    // the same. The 8192 is one chunk of 2048 words at 4 bytes.
    EXPECT_EQ(arcm_size_estimate(mdcs(), 0, min_slots, &est), 176u + 448 + 8 + 24 + 40 + 8192);
  }
  // Here the first flag leaves the chunk's 8192 bytes out, and the minimum of 10 slots outweighs
  // the one in use: 10 * 8 = 80.
  EXPECT_EQ(arcm_size_estimate(mdcs(), 1, 10, &est), 176u + 448 + 80 + 24 + 40);
  EXPECT_EQ(mdcs()->ams_EstChunks, 1u);
  EXPECT_EQ(mdcs()->ams_EstLastSlot, 0u);
  // A 3000-id stack in slot 4 opens a second (oversized) chunk: 952 words above 2048.
  std::vector<uint32_t> ids(3000, 13);
  uint32_t id;
  ASSERT_EQ(arcm_mdcs_acquire(mdcs(), ids.data(), 3000, &id, 0, 0, 0, 0), 0u);
  // Slots 0 to 4 count, though 1 to 3 are unused, which gives 5 * 8. The second chunk adds 16 for
  // its entry, another 8192, and (3005 - 2048) * 4 = 3828 for its excess over the usual size.
  EXPECT_EQ(arcm_size_estimate(mdcs(), 0, 1, &est),
            176u + 448 + 5 * 8 + (16 + 24) + 40 + 2 * 8192 + (3005 - 2048) * 4);
}

TEST_F(ArcmMdcs, SlotListRefusesPastItsPointerRoom) {
  ARCM_SlotList list{};
  ASSERT_TRUE(arcm_slot_list_init(&alloc, &list, 1, 16, 0, 0));
  EXPECT_EQ(list.asl_BlockRoom, 1u);
  // The list was made with room for a single block pointer, which the first block already uses, so
  // the call must refuse before storing a second.
  EXPECT_EQ(arcm_slot_list_add_block(&list, &alloc), 2u);
  EXPECT_EQ(list.asl_BlockCount, 1u) << "nothing written past the one pointer";
  arcm_slot_list_free(&alloc, &list);
}

TEST_F(ArcmMdcs, FlattenedMdcs) {
  ARFS_Inst* fills = new_fill_store();
  ASSERT_NE(fills, nullptr);
  ar.ars_FillStore = fills;
  canvas->aci_FillStore = fills;
  ACDI_WriteHandle w{};
  uint32_t mdcs_id = 0, fill = 0, image = 0;
  const double m[6] = {1, 0, 0, 1, 0, 0};
  ASSERT_TRUE(ARCM_create_flattened_mdcs(&ar, canvas, &kRgb8, 0, &mdcs_id, &fill, &image, 1, 0, &w,
                                         nullptr, nullptr, nullptr, 256, 256, m, err.get()));
  EXPECT_EQ(mdcs_id, 1u);
  ARCM_Mdcs* md = lookup(1);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->amd_Terminated, 1);
  EXPECT_EQ(md->amd_Count, 1);
  EXPECT_EQ(arcm_mdcs_ids(md)[1], kArcmMdcsTerminator);
  const auto* la = reinterpret_cast<const ARCM_LevelAppearance*>(
      arcm_element_lookup(canvas->aci_Elements, arcm_mdcs_ids(md)[0]));
  EXPECT_EQ(la->ala_Flattened, 1u);
  // Only the second operand is raw: the first is the id of the bitmap fill that the same call
  // created.
  EXPECT_EQ(la->ala_Flags, kArcmSecondRaw);
  EXPECT_EQ(la->ala_Op.aop_Code, 3);
  EXPECT_EQ(la->ala_Op.aop_Class, 0);
  EXPECT_EQ(la->ala_Op.aop_Sub, 0);
  EXPECT_EQ(la->ala_Op.aop_Mask, 7);
  EXPECT_EQ(la->ala_First, fill);
  EXPECT_EQ(la->ala_FirstCode, 3u) << "bitmap fills have format code 3";
  EXPECT_EQ(la->ala_FillClass, 2);
  EXPECT_EQ(ARFS_fill_id_kind(fill), uint32_t{ARFS_FK_BITMAP});
  EXPECT_EQ(acdi_fake().flushes, 0) << "the writer stays open for the band's rows";
  // Closing is the step that flushes the image, and it sets the handle's state to kArcmNone to
  // show that no writer is open.
  EXPECT_TRUE(ARCM_flattened_mdcs_close(1, &w, nullptr));
  EXPECT_EQ(w.awh_State, kArcmNone);
  EXPECT_EQ(acdi_fake().flushes, 1);

  // Two more use the other reserved slots; a fourth fails, and leaves no writer open.
  for (uint32_t want = 2; want <= 3; ++want) {
    ASSERT_TRUE(ARCM_create_flattened_mdcs(&ar, canvas, &kRgb8, 0, &mdcs_id, &fill, &image, 1, 0, &w,
                                           nullptr, nullptr, nullptr, 256, 256, m, err.get()));
    EXPECT_EQ(mdcs_id, want);
  }
  // Reset by hand, so that the kArcmNone expected below must have been set by the failing call
  // itself.
  w.awh_State = 0;
  EXPECT_FALSE(ARCM_create_flattened_mdcs(&ar, canvas, &kRgb8, 0, &mdcs_id, &fill, &image, 1, 0, &w,
                                          nullptr, nullptr, nullptr, 256, 256, m, err.get()));
  // By now slots 1 to 3 are taken. The acquisition's refusal reaches the caller as an
  // out-of-memory error with a message of its own.
  EXPECT_EQ(err.number(), kAseuOutOfMemory);
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""),
               "ARCM - memory error occurred during MDCS acquisition.");
  EXPECT_EQ(w.awh_State, kArcmNone);
  EXPECT_TRUE(arfs_delete(fills));
}

TEST_F(ArcmMdcs, FlattenedMdcsWhoseImageCannotBeBegun) {
  ARFS_Inst* fills = new_fill_store();
  ASSERT_NE(fills, nullptr);
  ar.ars_FillStore = fills;
  // Makes the very first attempt to begin an image fail.
  acdi_fake().fail_begin_at = 0;
  ACDI_WriteHandle w{};
  // The nines are markers: mdcs_id must still be 9 after the failure.
  uint32_t mdcs_id = 9, fill = 9, image = 9;
  const double m[6] = {1, 0, 0, 1, 0, 0};
  EXPECT_FALSE(ARCM_create_flattened_mdcs(&ar, canvas, &kRgb8, 0, &mdcs_id, &fill, &image, 1, 0, &w,
                                          nullptr, nullptr, nullptr, 256, 256, m, err.get()));
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""), "ACDI: begin failed");
  EXPECT_EQ(mdcs_id, 9u);
  // No bitmap fill may be left behind in the fill store for an image that was never begun.
  EXPECT_EQ(fills->afs_FillCounts[ARFS_FK_BITMAP], 0u);
  EXPECT_TRUE(arfs_delete(fills));
}

}  // namespace
