// The element store against a std::map model: de-duplication, ids, chunks, walks,
// serial numbers and the reserved elements.
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "ostra/arr/ar/arcm/arcm-priv.h"
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

using ArcmElements = StoresFixture;

// An id packs the chunk number in its high 16 bits and the word offset inside the chunk in its low
// 16, so the lookup lands on the record's first word. The cast is right only for records of kind
// 0.
const ARCM_LevelAppearance* la(ARCM_Inst* inst, uint32_t id) {
  return reinterpret_cast<const ARCM_LevelAppearance*>(arcm_element_lookup(inst->aci_Elements, id));
}

// A level appearance with two raw operands.
bool add_raw(ARCM_Inst* inst, uint32_t first, uint32_t second, uint8_t code, uint32_t* id,
             uint8_t mask = 7) {
  return ARCM_element_add(inst, id, first, second, mask, code, 0, 0, kArcmFirstRaw | kArcmSecondRaw, 0,
                          &inst->aci_First);
}

// Collects the records in the iterator's order. The walk is not read-only: if the last chunk is
// empty, the iterator drops it and act_Current goes down, which IteratorPositionsAcrossChunks
// relies on.
std::vector<uint32_t*> walk(ARCM_ElementStore* s) {
  std::vector<uint32_t*> out;
  uint32_t pos, kind;
  uint32_t* rec;
  uint8_t valid;
  // The start call already delivers the first record, so valid has to be tested before rec is
  // used, and the next call comes at the end of the loop body.
  arcm_start_la_iter(s, &pos, &rec, &kind, &valid);
  while (valid) {
    out.push_back(rec);
    arcm_next_la_iter(s, &pos, &rec, &kind, &valid);
  }
  return out;
}

TEST_F(ArcmElements, ReservedElementsFollowTheFormat) {
  struct Case {
    ARR_PixelFormat format;
    uint16_t render;
    uint32_t kind_code;
  };
  const Case cases[] = {
      {{8, 0, 0, 3, GCM_CST_ADDITIVE}, 0, 23},
      {{16, 1, 0, 4, GCM_CST_SUBTRACTIVE}, 98, 36},
      {{8, 1, 0, 5, GCM_CST_ADDITIVE}, 6, 26},
  };
  // Set before the stores are made, because the reserved elements are written during creation; the
  // first four carry this value as their second operand.
  caps.apc_BgAttributeVal = 0x5A;
  for (const Case& c : cases) {
    ARCM_Inst* inst = new_store_level(c.format);
    ASSERT_NE(inst, nullptr);
    const ARCM_ElementStore* s = inst->aci_Elements;
    static constexpr uint16_t kFlags[10] = {8, 8, 0x48, 0x88, 0, 0, 0, 0, 0, 0};
    static constexpr uint32_t kOps[10] = {0x07000003, 0x03010003, 0x03010003, 0x03010003, 0x05040005,
                                          0x05030005, 0x07020003, 0x07020005, 0x01020003, 0x03020003};
    for (uint32_t i = 0; i < kArcmReservedElements; ++i) {
      EXPECT_EQ(s->aes_Reserved[i], i * kArcmLaWords) << "chunk 0, 13 words each";
      const ARCM_LevelAppearance* r = la(inst, s->aes_Reserved[i]);
      EXPECT_EQ(r->ala_Kind, 0);
      EXPECT_EQ(r->ala_Mark, 1);
      EXPECT_EQ(r->ala_Flags, kFlags[i]);
      uint32_t op;
      // Copying the four op bytes into one word compares them together without an aliasing cast.
      // The expected words assume a little-endian host.
      std::memcpy(&op, &r->ala_Op, 4);
      EXPECT_EQ(op, kOps[i]) << i;
      EXPECT_EQ(r->ala_Hash, kArcmNone);
      EXPECT_EQ(r->ala_Second, i < 4 ? 0x5Au : kArcmNone);
      EXPECT_EQ(r->ala_RenderCode, c.render);
      EXPECT_EQ(r->ala_FirstCode, i < 2 ? c.kind_code : 0u);
      EXPECT_EQ(r->ala_SecondCode, 2u);
      EXPECT_EQ(r->ala_First, kArcmNone);
    }
    EXPECT_EQ(s->aes_KindCounts[0], kArcmReservedElements);
    EXPECT_TRUE(ARCM_delete(inst, 1));
  }
}

TEST_F(ArcmElements, RandomAddsAgreeWithAMapModel) {
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  std::map<std::tuple<uint32_t, uint32_t, uint8_t>, uint32_t> model;
  // The fixed seed makes the run repeatable. The keys come from 3000 * 2 * 16 = 96000
  // combinations, wide enough to reach the target and narrow enough for repeats to turn up.
  std::mt19937 rng(7);
  // Enough distinct appearances for 17 chunks: the chunk table has to grow once.
  const uint32_t distinct_target = 16 * 256 + 300;
  uint32_t adds = 0;
  while (model.size() < distinct_target) {
    const uint32_t first = rng() % 3000;
    const uint32_t second = rng() % 2;
    const auto code = static_cast<uint8_t>(rng() % 16);
    uint32_t id;
    ASSERT_TRUE(add_raw(inst, first, second, code, &id));
    ++adds;
    // emplace leaves an existing entry alone, so on a repeat it->second is still the id from the
    // first add.
    auto [it, fresh] = model.emplace(std::make_tuple(first, second, code), id);
    if (!fresh) {
      ASSERT_EQ(id, it->second) << "a repeated appearance answers its first id";
      continue;
    }
    // The n-th distinct appearance lands at its place: 246 more fit chunk 0.
    const uint32_t n = static_cast<uint32_t>(model.size()) - 1 + kArcmReservedElements;
    ASSERT_EQ(id, (n / 256) << 16 | (n % 256) * kArcmLaWords);
  }
  EXPECT_GT(adds, distinct_target) << "the stream held duplicates";
  // With the reserved ones there are 4406 elements, more than the 16 * 256 = 4096 that the initial
  // table can address, so it must have doubled at least once.
  EXPECT_GE(inst->aci_Elements->aes_Chunks->act_Capacity, 32u);
  // Read back only after the table has grown, so this also shows that ids given out before the
  // growth still resolve to their records.
  for (const auto& [key, id] : model) {
    const ARCM_LevelAppearance* r = la(inst, id);
    EXPECT_EQ(r->ala_First, std::get<0>(key));
    EXPECT_EQ(r->ala_Second, std::get<1>(key));
    EXPECT_EQ(r->ala_Op.aop_Code, std::get<2>(key));
    EXPECT_EQ(r->ala_Id, id);
  }
  // The walk visits every live element once, in creation order.
  std::set<uint32_t> expected;
  for (const auto& [key, id] : model) expected.insert(id);
  for (uint32_t r : inst->aci_Elements->aes_Reserved) expected.insert(r);
  std::set<uint32_t> seen;
  uint32_t last = 0;
  bool first_record = true;
  for (uint32_t* rec : walk(inst->aci_Elements)) {
    const uint32_t id = reinterpret_cast<ARCM_LevelAppearance*>(rec)->ala_Id;
    EXPECT_TRUE(seen.insert(id).second);
    // The first record is reserved element 0 with id 0, which is not greater than the initial
    // value of last. From then on ids must rise, since the chunk number sits above the offset.
    if (!first_record) {
      EXPECT_GT(id, last);
    }
    last = id;
    first_record = false;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(inst->aci_Elements->aes_KindCounts[0], expected.size());
  EXPECT_TRUE(ARCM_delete(inst, 1));
}

TEST_F(ArcmElements, DuplicateAfterNumberingAnswersTheElementId) {
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t id;
    ASSERT_TRUE(add_raw(inst, i, 0, 3, &id));
    ids.push_back(id);
  }
  // Numbering overwrites word 1 of a record, which held the element's own id until then. A
  // duplicate add must therefore not answer from that word: the first appearance has id 130 but is
  // only the eleventh record. The 300 adds also reach into chunk 1.
  ASSERT_TRUE(ARCM_serialised_id_generate(inst));
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t id;
    ASSERT_TRUE(add_raw(inst, i, 0, 3, &id));
    EXPECT_EQ(id, ids[i]);
    EXPECT_EQ(la(inst, id)->ala_First, i);
  }
  EXPECT_TRUE(ARCM_delete(inst, 1));
}

TEST_F(ArcmElements, SerialNumbers) {
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  ARCM_ElementStore* s = inst->aci_Elements;
  ASSERT_TRUE(ARCM_serialised_id_generate(inst));
  std::vector<uint32_t*> recs = walk(s);
  ASSERT_EQ(recs.size(), 10u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(recs[i][1], i);
  EXPECT_EQ(s->aes_FinalSerial, 10u);
  // SerialCount is one more than FinalSerial here and in the second store below, whether or not a
  // record has the shared flag.
  EXPECT_EQ(s->aes_SerialCount, 11u);

  // Records of kinds 0, 1 and 3 each take numbers of their own range, the shared
  // flag takes the common number, and do-not-serialise takes none.
  ARCM_Inst* b = new_store_level();
  ASSERT_NE(b, nullptr);
  ARCM_ElementStore* t = b->aci_Elements;
  // Marks the elements present at this moment, the ten reserved ones. It has to come before the
  // adds, or the new records would be left without numbers too.
  ASSERT_TRUE(ARCM_las_mark_dont_serialise(t));
  uint32_t id, ext[2], node[2];
  ASSERT_TRUE(add_raw(b, 1, 1, 3, &id));
  for (int i = 0; i < 2; ++i) {
    // Records of other kinds are built by hand in three steps: room hands out the words and the
    // id, the caller fills them, and commit makes them part of the store and counts the kind.
    uint32_t* w = arcm_element_room(t, kArcmLaExtWords, &ext[i]);
    std::memset(w, 0, kArcmLaExtWords * 4);
    // The low byte of word 0 is the kind. The walk takes a record's size from it, so it must agree
    // with the word count and kind given to commit.
    w[0] = 1;
    arcm_element_commit(t, kArcmLaExtWords, 1);
  }
  for (int i = 0; i < 2; ++i) {
    uint32_t* w = arcm_element_room(t, kArcmNodeWords, &node[i]);
    std::memset(w, 0, kArcmNodeWords * 4);
    w[0] = 3;
    arcm_element_commit(t, kArcmNodeWords, 3);
  }
  uint32_t shared;
  ASSERT_TRUE(add_raw(b, 2, 2, 3, &shared));
  auto* sh = reinterpret_cast<ARCM_LevelAppearance*>(arcm_element_lookup(t, shared));
  // A shared record leaves its kind's range and gets the common number that follows the ranges of
  // the kinds.
  sh->ala_SerialFlags |= kArcmSerShared;
  ASSERT_TRUE(ARCM_serialised_id_generate(b));
  // counts: kind 0 = 12, kind 1 = 2, kind 3 = 2.
  EXPECT_EQ(arcm_element_lookup(t, id)[1], 0u);
  // Ranges are laid out by the counts of their kinds, not by how many records take a number. Kind
  // 0 owns 0 to 11 though only one number is used, so kind 1 starts at 12, kind 3 at 12 + 2 = 14
  // and the common number is 12 + 2 + 2 = 16.
  EXPECT_EQ(arcm_element_lookup(t, ext[0])[1], 12u);
  EXPECT_EQ(arcm_element_lookup(t, ext[1])[1], 13u);
  EXPECT_EQ(arcm_element_lookup(t, node[0])[1], 14u);
  EXPECT_EQ(arcm_element_lookup(t, node[1])[1], 15u);
  EXPECT_EQ(arcm_element_lookup(t, shared)[1], 16u);
  for (uint32_t r : t->aes_Reserved) EXPECT_EQ(arcm_element_lookup(t, r)[1], r) << "not renumbered";
  // Five records took a number of their own: id, two of kind 1 and two of kind 3. The shared
  // record is not among them.
  EXPECT_EQ(t->aes_FinalSerial, 5u);
  EXPECT_EQ(t->aes_SerialCount, 6u);
  EXPECT_TRUE(ARCM_delete(b, 1));
  EXPECT_TRUE(ARCM_delete(inst, 1));
}

TEST_F(ArcmElements, IteratorPositionsAcrossChunks) {
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  uint32_t id = 0;
  for (uint32_t i = 0; i < 600; ++i) ASSERT_TRUE(add_raw(inst, i, 0, 3, &id));
  ARCM_ElementStore* s = inst->aci_Elements;
  ASSERT_EQ(s->aes_Chunks->act_Current, 2u);
  uint32_t pos, kind;
  uint32_t* rec;
  uint8_t valid;
  arcm_start_la_iter(s, &pos, &rec, &kind, &valid);
  // The high half is the last chunk, 2; the low half is 256 * 13 = 3328, the word count of a full
  // chunk, although chunk 2 holds just 610 - 512 = 98 records.
  EXPECT_EQ(pos, 2u << 16 | 256 * kArcmLaWords);
  EXPECT_EQ(walk(s).size(), 610u);
  // A duplicate add whose room-making opened a chunk leaves it empty; the walk drops it.
  for (uint32_t i = 610; i < 768; ++i) ASSERT_TRUE(add_raw(inst, i, 0, 3, &id));
  ASSERT_EQ(s->aes_Chunks->act_Current, 2u);
  // Room is made before the duplicate is recognised. With chunk 2 full, this add opens chunk 3 and
  // then puts nothing in it.
  ASSERT_TRUE(add_raw(inst, 5, 0, 3, &id));
  EXPECT_EQ(s->aes_Chunks->act_Current, 3u);
  EXPECT_EQ(walk(s).size(), 768u);
  EXPECT_EQ(s->aes_Chunks->act_Current, 2u);
  EXPECT_TRUE(ARCM_delete(inst, 1));
}

TEST_F(ArcmElements, ARecordOfNoSizeEndsItsChunkInsteadOfLoopingForever) {
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  ARCM_ElementStore* s = inst->aci_Elements;
  // Kind 2 and kinds from 8 have no size.
  for (uint8_t kind : {uint8_t{2}, uint8_t{9}}) {
    auto* r = reinterpret_cast<ARCM_LevelAppearance*>(arcm_element_lookup(s, s->aes_Reserved[4]));
    r->ala_Kind = kind;
    // The walk still delivers the sizeless record itself, so it yields reserved elements 0 to 4.
    // The five behind it cannot be reached, as there is no size to step by.
    EXPECT_EQ(walk(s).size(), 5u);
    ARCM_las_mark_dont_serialise(s);
    // Numbering goes over the same records and has to come to an end and succeed as well.
    ASSERT_TRUE(ARCM_serialised_id_generate(inst));
    // Restores a valid kind, so that the next round and the deletion meet a well-formed chunk.
    r->ala_Kind = 0;
  }
  EXPECT_TRUE(ARCM_delete(inst, 1));
}

TEST_F(ArcmElements, DerivedAttributesAndRegionCapacity) {
  struct Case {
    ARR_FillmapFormatType format;
    uint8_t code, cls, mask, sub;
    uint8_t attributes;
    uint32_t region_growth;
  };
  // For ROC, code 6 with class and sub 0 gives attributes 8 and one unit of region capacity; a
  // class or sub of 4 gives 12 and no region. For the software format the mask decides: 7 gives 0
  // and 16 gives 12.
  const Case cases[] = {
      {ARR_FILLMAP_ROC, 6, 0, 7, 0, 8, 1},     {ARR_FILLMAP_ROC, 3, 0, 7, 0, 0, 0},
      {ARR_FILLMAP_ROC, 5, 0, 5, 3, 0, 0},     {ARR_FILLMAP_ROC, 6, 0, 7, 4, 12, 0},
      {ARR_FILLMAP_ROC, 6, 4, 7, 0, 12, 0},    {ARR_SOFTWARE_FILLMAP, 6, 0, 7, 0, 0, 0},
      {ARR_SOFTWARE_FILLMAP, 6, 0, 16, 0, 12, 0},
  };
  caps.apc_SerFillmapVersion = 300;
  uint32_t n = 0;
  for (const Case& c : cases) {
    caps.apc_FillmapFormatType = c.format;
    // A new store for each case starts its region capacity at 0, so the expected growth can be
    // compared as an absolute value.
    ARCM_Inst* inst = new_store_level();
    ASSERT_NE(inst, nullptr);
    uint32_t id;
    ASSERT_TRUE(ARCM_element_add(inst, &id, n, 0, c.mask, c.code, c.cls, c.sub,
                                 kArcmFirstRaw | kArcmSecondRaw, 0, &kRgb8));
    EXPECT_EQ(la(inst, id)->ala_Attributes, c.attributes) << n;
    EXPECT_EQ(inst->aci_Elements->aes_RegionCapacity, c.region_growth) << n;
    EXPECT_EQ(la(inst, id)->ala_FirstCode, 1u);
    EXPECT_EQ(la(inst, id)->ala_SecondCode, 2u);
    // The flag is 0 when mask bits 0 and 2 are both set: masks 7 and 5 give 0, while 16 & 5 = 0
    // gives 1.
    EXPECT_EQ(la(inst, id)->ala_MaskFlag, (c.mask & 5) == 5 ? 0 : 1);
    // The same appearance again derives nothing more.
    ASSERT_TRUE(ARCM_element_add(inst, &id, n, 0, c.mask, c.code, c.cls, c.sub,
                                 kArcmFirstRaw | kArcmSecondRaw, 0, &kRgb8));
    // The capacity grows when an element is created, not when it is found again; otherwise the
    // first case would show 2 here.
    EXPECT_EQ(inst->aci_Elements->aes_RegionCapacity, c.region_growth);
    EXPECT_TRUE(ARCM_delete(inst, 1));
    ++n;
  }
}

TEST_F(ArcmElements, MdcsColourRecordSize) {
  const ARR_PixelFormat rgb16{16, 0, 0, 3, GCM_CST_ADDITIVE};
  // The two instances differ only in the second format, 8 against 16 bits deep. That alone moves
  // the colour record from 83 to 87 and clears the formats-equal flag.
  ARCM_Inst* a = ARCM_new(&alloc, nullptr, err.get(), &ar, nullptr, &kRgb8, &kRgb8, 0, 0, 0, nullptr, 1);
  ARCM_Inst* b = ARCM_new(&alloc, nullptr, err.get(), &ar, nullptr, &kRgb8, &rgb16, 0, 0, 0, nullptr, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->aci_MdcsColourSize, 83u);
  EXPECT_EQ(b->aci_MdcsColourSize, 87u);
  EXPECT_TRUE(a->aci_FormatsEqual);
  EXPECT_FALSE(b->aci_FormatsEqual);
  ARCM_delete(a, 1);
  ARCM_delete(b, 1);
}

TEST_F(ArcmElements, CreationFailsCleanlyAtEveryAllocation) {
  bool succeeded = false;
  for (int64_t n = 0; !succeeded && n < 64; ++n) {
    // heap.left is how many allocations may still succeed, with -1 for no limit. Raising it by one
    // each round makes creation fail at its first allocation, then its second and so on, until it
    // gets through; the bound of 64 ends the loop if it does not.
    heap.left = n;
    ErrHolder e;
    ARCM_Inst* inst = ARCM_new(&alloc, nullptr, e.get(), &ar, nullptr, &kRgb8, &kRgb8, 0, 0, 0, nullptr, 1);
    heap.left = -1;
    if (inst) {
      succeeded = true;
      ARCM_delete(inst, 1);
    } else {
      EXPECT_EQ(e.number(), kAseuOutOfMemory) << n;
    }
    // Checked after success and failure alike: a creation that stops halfway must release whatever
    // it had obtained.
    EXPECT_EQ(heap.live, baseline) << n;
  }
  EXPECT_TRUE(succeeded);
  ErrHolder e;
  EXPECT_EQ(ARCM_new(&alloc, nullptr, e.get(), &ar, nullptr, &kRgb8, &kRgb8, 0, 0, 1, nullptr, 1), nullptr);
  EXPECT_EQ(e.number(), kAseuIoFailure) << "the caller's mutex failure";
}

TEST_F(ArcmElements, AFailedAddLeavesTheStoreAsItWas) {
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  uint32_t id;
  // With the ten reserved elements these fill chunk 0 exactly, 256 records.
  for (uint32_t i = 0; i < 246; ++i) ASSERT_TRUE(add_raw(inst, i, 0, 3, &id));
  heap.left = 0;  // the next distinct add needs a chunk
  EXPECT_FALSE(add_raw(inst, 999, 0, 3, &id));
  heap.left = -1;
  EXPECT_EQ(inst->aci_Elements->aes_KindCounts[0], 256u);
  EXPECT_EQ(walk(inst->aci_Elements).size(), 256u);
  // The same appearance is added again to show that the failed attempt left no trace that would be
  // taken for a duplicate. It gets the first place in chunk 1.
  ASSERT_TRUE(add_raw(inst, 999, 0, 3, &id));
  EXPECT_EQ(id, 0x00010000u);
  EXPECT_TRUE(ARCM_delete(inst, 1));
}

TEST(ArcmMix, HandComputed) {
  // t = 5; u = 5 ^ 0 ^ 0x500 = 0x505; u + (u >> 5) = 0x505 + 0x28 = 0x52D.
  EXPECT_EQ(arcm_mix(0, 5), 0x52Du);
  // t = 0x101; x >> 3 = 0x20, & 0x1FFFFFE0 = 0x20; u = 0x101 ^ 0x20 ^ 0x10100 = 0x10021;
  // u + (u >> 5) = 0x10021 + 0x801 = 0x10822.
  EXPECT_EQ(arcm_mix(1, 0x100), 0x10822u);
  // Counts are rounded up to chunks of 256 elements, and a count of 0 needs none.
  EXPECT_EQ(arcm_chunks_for_count(0), 0);
  EXPECT_EQ(arcm_chunks_for_count(256), 1);
  EXPECT_EQ(arcm_chunks_for_count(257), 2);
}

}  // namespace
