// The element and MDCS operations that only other hosts' builders call: op
// descriptors, nodes, bare and copied records, slot-list shrinking, estimates.
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

using ArcmRare = StoresFixture;

TEST(ArcmOps, DescriptorsDeriveTheirOpRecords) {
  // Family 0: the four bits of code - 1 reversed.
  const uint8_t family0[17] = {3, 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  // Code 0 has no code - 1 to reverse and takes 3, the value code 13 also gets: 12 is 1100, which
  // reversed is 0011.
  for (uint16_t code = 0; code <= 16; ++code) {
    const ARCM_OpDescriptor d{0, code, 0, 0, 0};
    const ARCM_Op op = arcm_op_record_derive(&d, &kRgb8);
    EXPECT_EQ(op.aop_Code, family0[code]) << code;
    EXPECT_EQ(op.aop_Class, 0);
    EXPECT_EQ(op.aop_Mask, 7);
  }
  const ARR_PixelFormat grey{8, 0, 0, 1, GCM_CST_ADDITIVE};
  struct Case {
    uint32_t family;
    uint16_t code;
    const ARR_PixelFormat* format;
    ARCM_Op op;
  };
  // In these rows only family 3 narrows the mask: code 2 leaves 1, code 5 leaves 4 and code 8
  // leaves 6. Family 5 depends on the format, so code 1 gives 237 in class 5 for three channels
  // but 5 in class 0 for one grey channel.
  const Case cases[] = {
      {3, 1, &kRgb8, {5, 0, 0, 7}},    {3, 2, &kRgb8, {3, 0, 0, 1}},    {3, 5, &kRgb8, {0, 0, 0, 4}},
      {3, 8, &kRgb8, {0, 0, 0, 6}},    {3, 9, &kRgb8, {3, 0, 0, 7}},    {4, 0, &kRgb8, {3, 0, 0, 7}},
      {4, 3, &kRgb8, {16, 4, 0, 7}},   {4, 11, &kRgb8, {181, 4, 0, 7}}, {4, 12, &kRgb8, {3, 4, 0, 7}},
      {5, 1, &kRgb8, {237, 5, 0, 7}},  {5, 9, &kRgb8, {3, 5, 0, 7}},    {5, 1, &grey, {5, 0, 0, 7}},
      {5, 3, &grey, {3, 0, 0, 7}},     {6, 6, &kRgb8, {170, 6, 0, 7}},  {6, 12, &kRgb8, {3, 6, 0, 7}},
      {2, 5, &kRgb8, {3, 0, 0, 7}},
  };
  for (const Case& c : cases) {
    const ARCM_OpDescriptor d{c.family, c.code, 0, 0, 0};
    const ARCM_Op op = arcm_op_record_derive(&d, c.format);
    EXPECT_EQ(op.aop_Code, c.op.aop_Code) << c.family << "/" << c.code;
    EXPECT_EQ(op.aop_Class, c.op.aop_Class) << c.family << "/" << c.code;
    EXPECT_EQ(op.aop_Mask, c.op.aop_Mask) << c.family << "/" << c.code;
  }
  struct Copy {
    ARCM_OpDescriptor d;
    bool not_copy;
  };
  // Code 13 of family 0 is a copy with the last descriptor field at 0 and stops being one with 1
  // there. Family 7 is reported as not a copy.
  for (const Copy& c : {Copy{{0, 13, 0, 0, 0}, false}, Copy{{0, 12, 0, 0, 0}, true}, Copy{{1, 0x1CC, 0, 0, 0}, false},
                        Copy{{2, 0xCCCC, 0, 0, 0}, false}, Copy{{3, 0, 0, 0, 0}, false}, Copy{{4, 1, 0, 0, 0}, true},
                        Copy{{0, 13, 0, 0, 1}, true}, Copy{{7, 0, 0, 0, 0}, true}}) {
    EXPECT_EQ(arcm_op_is_not_copy(&c.d), c.not_copy) << c.d.aod_Family << "/" << c.d.aod_Code;
  }
}

TEST_F(ArcmRare, NodesBareRecordsAndClearFills) {
  ARFS_Inst* fills = new_fill_store();
  ASSERT_NE(fills, nullptr);
  ar.ars_FillStore = fills;
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  ARCM_ElementStore* s = inst->aci_Elements;
  EXPECT_FALSE(arcm_element_add_bare(inst, 2)) << "no size";
  ASSERT_TRUE(arcm_element_add_bare(inst, 3));
  EXPECT_EQ(s->aes_KindCounts[3], 1u);
  uint32_t node_id;
  uint32_t* node = arcm_element_alloc_node(inst, 0, &node_id);
  ASSERT_NE(node, nullptr);
  // The allocation has written the node's id into word 1. The caller then sets the kind in the low
  // byte of word 0, the child and the group, and commits the record, before the clear fill below
  // reaches the node through node_id.
  EXPECT_EQ(node[1], node_id);
  node[0] = 4;
  node[kArcmNodeChildWord] = s->aes_Reserved[6];
  node[kArcmNodeGroupWord] = 7;
  arcm_element_commit(s, kArcmNodeWords, 4);
  const ARCM_ClearFillRecord rec{node_id, {16, 0, 0, 3, GCM_CST_ADDITIVE}};
  ASSERT_TRUE(arcm_element_add_clear_fill(inst, &rec, 0));
  EXPECT_EQ(fills->afs_FillCounts[ARFS_FK_FLAT], 2u) << "a transparent black fill (counted twice)";
  EXPECT_EQ(s->aes_KindCounts[4], 2u);
  EXPECT_EQ(s->aes_KindCounts[0], 11u);
  // The new node is the last record: kind 4, same group, child the copied appearance.
  uint32_t pos, kind;
  uint32_t* r;
  uint8_t valid;
  // The iterator moves forward and overwrites r at each step, so the last valid record has to be
  // saved before stepping.
  uint32_t* last = nullptr;
  arcm_start_la_iter(s, &pos, &r, &kind, &valid);
  while (valid) {
    last = r;
    arcm_next_la_iter(s, &pos, &r, &kind, &valid);
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last[0] & 0xFF, 4u);
  EXPECT_EQ(last[kArcmNodeGroupWord], 7u);
  const auto* copy = reinterpret_cast<const ARCM_LevelAppearance*>(arcm_element_lookup(s, last[kArcmNodeChildWord]));
  EXPECT_EQ(copy->ala_Op.aop_Sub, 2);
  EXPECT_EQ(copy->ala_Flags, kArcmSecondRaw);
  EXPECT_EQ(copy->ala_Second, kArcmNone);
  EXPECT_FALSE(ARCM_element_add_reserved(inst, &node_id, 1, 2, 7, 3, 0, 0, 0, 0, &kRgb8)) << "no region";
  EXPECT_TRUE(ARCM_delete(inst, 1));
  EXPECT_TRUE(arfs_delete(fills));
}

TEST_F(ArcmRare, SlotListsMdcsResetAndEstimates) {
  ARCM_Inst* sl = new_store_level();
  ARCM_Inst* c = new_canvas_level(sl);
  ASSERT_TRUE(sl && c);
  ARCM_MdcsStore* m = c->aci_Mdcs;
  // 600 more entries in either table need it at 1024 slots: (1024 + 1) * 8 bytes each.
  EXPECT_EQ(arcm_hash_growth_estimate(c, 600), 2u * 8200);
  EXPECT_EQ(arcm_hash_growth_estimate(c, 10), 0u);
  uint32_t id;
  // Each n is its own one-id list, so no two calls share an entry. The 1100 entries outgrow one
  // block of 1024 slots and bring in a second.
  for (uint32_t n = 0; n < 1100; ++n) ASSERT_EQ(arcm_mdcs_acquire(m, &n, 1, &id, 0, 0, 0, 0), 0u);
  EXPECT_EQ(m->ams_Slots.asl_BlockCount, 2u);
  // Giving back slot 5 makes it the head, (5 << 2) | 2 = 22, and returns in link what the slot
  // must hold. The caller writes it there; without that store the slot would not lead to the rest
  // of the free list.
  uint64_t link = 0;
  uint64_t* slot5 = &m->ams_Slots.asl_Blocks[0][5];
  arcm_slot_list_give_back(&m->ams_Slots, &link, 5);
  *slot5 = link;
  EXPECT_EQ(m->ams_Slots.asl_Head, (5u << 2) | 2);
  // Cutting to 1024 slots drops the second block with its entries, so slot 1030 is not found below
  // while slot 6 in the first block is.
  arcm_slot_list_shrink(&m->ams_Slots, &c->aci_Alloc[0], 1024);
  EXPECT_EQ(m->ams_Slots.asl_BlockCount, 1u);
  EXPECT_EQ(m->ams_Slots.asl_Capacity, 1024u);
  EXPECT_EQ(m->ams_Slots.asl_Head, (5u << 2) | 2) << "the lowest free slot heads the rebuilt list";
  ARCM_Mdcs* rec = nullptr;
  ASSERT_TRUE(arcm_mdcs_lookup(m, 6, 0, &rec));
  EXPECT_FALSE(arcm_mdcs_lookup(m, 1030, 0, &rec));
  uint32_t* words = arcm_mdcs_words_reserve(m, 3);
  ASSERT_NE(words, nullptr);
  ASSERT_TRUE(arcm_mdcs_lookup(m, 0, 0, &rec));
  // The first entry is spoiled in flag, count and id, so that each check after the reset passes
  // only if the reset wrote that field.
  rec->amd_Changed = 1;
  rec->amd_Count = 3;
  arcm_mdcs_ids(rec)[0] = 99;
  EXPECT_EQ(arcm_mdcs_first_entry_reset(sl->aci_Elements, m, receptor.get()), 1u);
  EXPECT_EQ(rec->amd_Count, 1);
  EXPECT_EQ(rec->amd_Changed, 0);
  EXPECT_EQ(arcm_mdcs_ids(rec)[0], sl->aci_Elements->aes_Reserved[0]);
  // This has to follow the reset: the entry now lists only reserved element 0, so the new second
  // operand shows up in that element.
  EXPECT_TRUE(arcm_elements_set_second_operand(sl->aci_Elements, rec, 0x33));
  const auto* r0 = reinterpret_cast<const ARCM_LevelAppearance*>(
      arcm_element_lookup(sl->aci_Elements, sl->aci_Elements->aes_Reserved[0]));
  EXPECT_EQ(r0->ala_Second, 0x33u);
  EXPECT_TRUE(ARCM_delete(c, 0));
  EXPECT_TRUE(ARCM_delete(sl, 1));
}

}  // namespace
