// The fill store: creation and deletion, tickets, flat-fill sharing, fill ids,
// serial numbers, release by kind and the minimum estimate.
#include <set>
#include <vector>

#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-gcm-error.h"
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

using Arfs = StoresFixture;

// Colours go into slots 1 to 3; slot 0 belongs to the alpha and stays 0, with the has-alpha flag
// unset.
ARR_ColourValue rgb(uint16_t r, uint16_t g, uint16_t b, uint8_t bits = 8) {
  ARR_ColourValue c{};
  c.cv_NumChannels = 3;
  c.cv_Bits = bits;
  c.cv_Values[1] = r;
  c.cv_Values[2] = g;
  c.cv_Values[3] = b;
  return c;
}

// A scripted colour-management layer: counts keeps and releases per ticket.
struct FakeGcm {
  ARR_GcmInterface table{};
  GER_InstWithDiag ticket_err;
  int keeps = 0, releases = 0;
  bool fail_keep = false;
  static FakeGcm* self;
  FakeGcm() {
    self = this;
    GER_with_diag_init(&ticket_err);
    table.agi_TicketError = [](cticket) { return &self->ticket_err.gid_Base; };
    table.agi_Keep = [](cticket) {
      // A refused keep is not counted, so keeps stays the number of references that have to be
      // released.
      if (self->fail_keep) return false;
      ++self->keeps;
      return true;
    };
    table.agi_Release = [](cticket) {
      ++self->releases;
      return true;
    };
  }
};
FakeGcm* FakeGcm::self = nullptr;

TEST_F(Arfs, ImageStoreByBandCountAndSkipFlag) {
  struct Case {
    uint8_t skip;
    uint32_t bands;
    bool images;
  };
  // The skip flag matters only from two bands on: with one band the image store is made even when
  // the flag is set.
  const Case cases[] = {{0, 1, true}, {0, 2, true}, {0, 5, true}, {1, 1, true}, {1, 2, false}, {1, 3, false}};
  ar.ars_DocumentIndex = 4;
  ar.ars_FaceIndex = 9;
  for (const Case& c : cases) {
    acdi_fake_reset();
    ar.ars_BandCount = c.bands;
    ARFS_Inst* s = new_fill_store(c.skip);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->afs_Images != nullptr, c.images);
    EXPECT_EQ(s->afs_Accessor != nullptr, c.images);
    EXPECT_EQ(acdi_fake().news, c.images ? 1 : 0);
    if (c.images) {
      // The accessor is a table of functions, and each takes the address of the store's field that
      // points to the table, not the table itself. Entries 0 and 1 return the document and face
      // index set above, and entry 4 returns the address of the receptor capabilities as an
      // integer.
      void* acc = &s->afs_Accessor;
      EXPECT_EQ(s->afs_Accessor[0](acc), 4u);
      EXPECT_EQ(s->afs_Accessor[1](acc), 9u);
      EXPECT_EQ(s->afs_Accessor[2](acc), 0u);
      EXPECT_EQ(s->afs_Accessor[4](acc), reinterpret_cast<uintptr_t>(&caps));
    }
    EXPECT_EQ(s->afs_BucketCount, 256u);
    EXPECT_EQ(s->afs_BytesAccounted, 5880u);
    EXPECT_TRUE(arfs_delete(s));
    EXPECT_EQ(acdi_fake().deletes, c.images ? 1 : 0);
    EXPECT_EQ(heap.live, baseline);
  }
}

TEST_F(Arfs, CreationFailsCleanlyAtEveryAllocation) {
  bool made = false;
  // Each round lets n allocations through and fails the next, with n growing until creation
  // succeeds, so every allocation gets its turn to fail. After each round the heap must be back at
  // its baseline, whether creation failed or the store was made and deleted. The bound of 200 only
  // stops a loop that never succeeds, which the check on made then reports.
  for (int64_t n = 0; !made && n < 200; ++n) {
    heap.left = n;
    ErrHolder e;
    ARFS_Inst* s = ARFS_new(&alloc, nullptr, nullptr, nullptr, &ar, e.get(), 0, 0, 16, 0, nullptr,
                            nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    // The limit is lifted before anything else runs, so that only the creation is subject to it.
    heap.left = -1;
    if (s) {
      made = true;
      EXPECT_TRUE(arfs_delete(s));
    } else {
      EXPECT_EQ(e.number(), kAseuOutOfMemory) << n;
    }
    EXPECT_EQ(heap.live, baseline) << n;
  }
  EXPECT_TRUE(made);
  // Here no allocation fails but the image store refuses, and what was allocated for the fill
  // store must still be returned.
  acdi_fake().fail_new = true;
  EXPECT_EQ(new_fill_store(), nullptr);
  EXPECT_EQ(heap.live, baseline);
}

TEST_F(Arfs, AFailedImageStoreDeletionFailsButFreesTheRest) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  ARFS_FillId id;
  ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(1, 2, 3), &id, &kRgb8));
  acdi_fake().fail_delete = true;
  EXPECT_FALSE(arfs_delete(s));
  // The fixture checks that every area went back.
}

TEST_F(Arfs, ColourTicketTable) {
  FakeGcm gcm;
  ARFS_Inst* s = ARFS_new(&alloc, nullptr, nullptr, nullptr, &ar, err.get(), 0, 0, 16, 0, nullptr,
                          nullptr, &gcm.table, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  int tickets[20];
  // The table starts with room for the 16 tickets passed to ARFS_new, so the seventeenth doubles
  // it to 32. Only the addresses of the array's elements serve as tickets.
  for (uint32_t i = 0; i < 17; ++i) {
    uint32_t index = 99;
    ASSERT_TRUE(ARFS_add_colour_ticket_to_table(s, err.get(), &tickets[i], &index));
    EXPECT_EQ(index, i);
  }
  EXPECT_EQ(s->afs_TicketCapacity, 32u);
  EXPECT_EQ(gcm.keeps, 17);
  uint32_t again = 99;
  ASSERT_TRUE(ARFS_add_colour_ticket_to_table(s, err.get(), &tickets[3], &again));
  EXPECT_EQ(again, 3u);
  EXPECT_EQ(gcm.keeps, 17) << "a ticket already held takes no second reference";
  EXPECT_EQ(arfs_colour_ticket_at(s, 16), &tickets[16]);
  EXPECT_EQ(arfs_colour_ticket_at(s, -1), nullptr);
  EXPECT_EQ(arfs_colour_ticket_at(s, 17), nullptr);
  gcm.fail_keep = true;
  // This ticket is new and needs a reference, which is refused. It must not enter the table, or
  // the deletion would release 18 tickets after 17 keeps.
  EXPECT_FALSE(ARFS_add_colour_ticket_to_table(s, err.get(), &tickets[18], &again));
  EXPECT_EQ(s->afs_TicketCount, 17u);
  EXPECT_TRUE(arfs_delete(s));
  EXPECT_EQ(gcm.releases, 17);
}

TEST_F(Arfs, FlatFillsShareEqualColours) {
  ar.ars_GreyDetection = 1;
  ar.ars_BiLevelDetection = 1;
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  ARFS_FillId black8, black16, white, red;
  ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(0, 0, 0), &black8, &kRgb8));
  EXPECT_EQ(ar.ars_FlatClass, AR_CLASS_BLACK);
  ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(255, 255, 255), &white, &kRgb8));
  EXPECT_EQ(ar.ars_FlatClass, AR_CLASS_BLACK) << "white paper keeps a black page black";
  ar.ars_FlatClass = AR_CLASS_NONE;
  // The same black at 16 bits finds the 8-bit fill and brings back its class.
  ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(0, 0, 0, 16), &black16, &kRgb8));
  EXPECT_EQ(black16, black8);
  EXPECT_EQ(ar.ars_FlatClass, AR_CLASS_BLACK);
  ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(200, 10, 10), &red, &kRgb8));
  EXPECT_EQ(ar.ars_FlatClass, AR_CLASS_COLOUR);
  EXPECT_EQ(ARFS_fill_id_kind(red), uint32_t{ARFS_FK_FLAT});
  const auto* f = reinterpret_cast<const ARFS_FlatFill*>(ARFS_get_fill(s, red));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->aff_Head.afl_Kind, uint32_t{ARFS_FK_FLAT});
  EXPECT_EQ(ARFS_fill_id_make(ARFS_FK_FLAT, f->aff_Head.afl_PoolId), red);
  EXPECT_EQ(f->aff_Head.afl_Written, 0xFFFF);
  EXPECT_EQ(f->aff_Head.afl_SerialId, kArfsNoFill);
  EXPECT_EQ(arfs_fill_table_of_id(s, red), &s->afs_Tables[ARFS_FK_FLAT]);
  // Four colours were added but only three fills made, at 64 bytes each: the 16-bit black found
  // the 8-bit one and added nothing.
  EXPECT_EQ(s->afs_BytesAccounted, 5880u + 3 * 64);
  EXPECT_TRUE(arfs_delete(s));
}

TEST_F(Arfs, BucketsDoubleAtTheNinetyEighthColourAndReleaseForgetsTheColour) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  std::vector<ARFS_FillId> ids;
  // 97 distinct colours fit in 256 buckets, and adding the next one, i = 97, doubles them to 512.
  for (uint16_t i = 0; i < 98; ++i) {
    ARFS_FillId id;
    ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(i, 0, 0), &id, &kRgb8));
    ids.push_back(id);
    EXPECT_EQ(s->afs_BucketCount, i < 97 ? 256u : 512u) << i;
  }
  for (uint16_t i = 0; i < 98; ++i) {
    ARFS_FillId id;
    ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(i, 0, 0), &id, &kRgb8));
    EXPECT_EQ(id, ids[i]) << "entries moved to the larger array are found";
  }
  // The release must also take the fill out of its bucket. Otherwise adding the same colour again
  // would find the old entry and return the id of a fill that is gone.
  arfs_fill_release(s, ids[5]);
  EXPECT_EQ(ARFS_get_fill(s, ids[5]), nullptr);
  const uint32_t before = s->afs_FillCounts[ARFS_FK_FLAT];
  ARFS_FillId again;
  ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(5, 0, 0), &again, &kRgb8));
  // One new flat fill raises this count by two. The count is compared rather than the id, so the
  // test makes no claim about whether a released id is used again.
  EXPECT_EQ(s->afs_FillCounts[ARFS_FK_FLAT], before + 2) << "a new fill, not the released one";
  EXPECT_NE(ARFS_get_fill(s, again), nullptr);
  EXPECT_TRUE(arfs_delete(s));
}

// Takes a record of the kind's table the way the allocation operations do.
ARFS_Fill* take(ARFS_Inst* s, uint32_t kind, ARFS_FillId* id) {
  uint32_t element;
  auto* f = static_cast<ARFS_Fill*>(ASGS_idx_element_alloc(&s->afs_Tables[kind], &element));
  std::memset(f, 0, kArfsKindBytes[kind]);
  f->afl_Kind = kind;
  f->afl_PoolId = element;
  // kArfsNoFill marks a fill without a serial number, as in a newly added flat fill. It has to be
  // set after the memset, which would leave 0, and the numbering pass gives numbers to such fills.
  f->afl_SerialId = kArfsNoFill;
  *id = ARFS_fill_id_make(kind, element);
  return f;
}

TEST_F(Arfs, SerialNumbersNeverRepeatAcrossPasses) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  ARFS_FillId g1, g2, g3, x1, x2, flat;
  take(s, ARFS_FK_GRADIENT, &g1);
  take(s, ARFS_FK_GRADIENT, &g2);
  take(s, ARFS_FK_GRADIENT_FIXED, &x1);
  ASSERT_TRUE(ARFS_add_fill(s, &(const ARR_ColourValue&)rgb(1, 2, 3), &flat, &kRgb8));
  // A serial number has the fill's kind in its top four bits and a running count below. Kinds 1
  // and 5 share one count: the two gradients take 0 and 1, and the fixed gradient takes 2. The
  // flat fill, kind 3, starts its own at 0.
  arfs_builder_assign_serial_ids(s);
  EXPECT_EQ(ARFS_get_fill(s, g1)->afl_SerialId, 1u << 28 | 0);
  EXPECT_EQ(ARFS_get_fill(s, g2)->afl_SerialId, 1u << 28 | 1);
  EXPECT_EQ(ARFS_get_fill(s, x1)->afl_SerialId, 5u << 28 | 2) << "kind 5 continues kind 1";
  EXPECT_EQ(ARFS_get_fill(s, flat)->afl_SerialId, 3u << 28 | 0);
  // The second pass continues the shared count at 3 for g3 and 4 for x2, while the fills already
  // numbered keep what they have.
  take(s, ARFS_FK_GRADIENT, &g3);
  take(s, ARFS_FK_GRADIENT_FIXED, &x2);
  arfs_builder_assign_serial_ids(s);
  EXPECT_EQ(ARFS_get_fill(s, g1)->afl_SerialId, 1u << 28 | 0) << "numbers stay";
  EXPECT_EQ(ARFS_get_fill(s, g3)->afl_SerialId, 1u << 28 | 3) << "not kind 5's 2 again";
  EXPECT_EQ(ARFS_get_fill(s, x2)->afl_SerialId, 5u << 28 | 4);
  EXPECT_TRUE(arfs_delete(s));
}

TEST_F(Arfs, ReleaseByKindReleasesWhatTheFillOwns) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  // A bitmap fill drops exactly one image reference.
  ar.ars_FillStore = s;
  ACDI_WriteHandle w{};
  ARFS_FillId bmp, kept;
  uint32_t image, kept_image;
  const double m[6] = {1, 0, 0, 1, 0, 0};
  ASSERT_TRUE(arfs_flattened_bitmap_fill_finalise(&ar, &kRgb8, 0, &bmp, &image, 1, 0, &w, nullptr, nullptr,
                                                  nullptr, 128, 64, m, err.get()));
  ASSERT_TRUE(arfs_flattened_bitmap_fill_finalise(&ar, &kRgb8, 0, &kept, &kept_image, 1, 0, &w, nullptr,
                                                  nullptr, nullptr, 128, 64, m, err.get()));
  EXPECT_EQ(acdi_fake().refs[image], 2);
  // Of the two references the release drops the fill's own; the writer's is still there, as the
  // fake's flush does not give it back.
  arfs_fill_release(s, bmp);
  EXPECT_EQ(acdi_fake().refs[image], 1);
  EXPECT_EQ(ARFS_get_fill(s, bmp), nullptr);
  auto* k = reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(s, kept));
  // With this flag the release leaves the fill alone, and its image keeps both references.
  k->abf_Flags2 |= kArfsBmpKeep;
  arfs_fill_release(s, kept);
  EXPECT_EQ(ARFS_get_fill(s, kept), &k->abf_Head) << "a kept fill survives";
  EXPECT_EQ(acdi_fake().refs[kept_image], 2);

  // A per-channel fill returns its colour-handling record, whose transfer data is released.
  struct Counter : ARFS_Releaser {
    int n = 0;
  } counter;
  // The callback receives the releaser as its base type; the cast back is valid because the object
  // is a Counter. Both pointers in the record name it, yet a single call is expected.
  counter.arl_Release = [](ARFS_Releaser* r, void*) { ++static_cast<Counter*>(r)->n; };
  ARFS_FillId pc;
  auto* p = reinterpret_cast<ARFS_PerChannelFill*>(take(s, ARFS_FK_PER_CHANNEL, &pc));
  p->apc_Ctl = static_cast<ARFS_FillColourCtl*>(ASGS_ptr_element_alloc(&s->afs_ColourCtls));
  std::memset(p->apc_Ctl, 0, sizeof *p->apc_Ctl);
  p->apc_Ctl->acc_TfUser = &counter;
  p->apc_Ctl->acc_Releaser = &counter;
  arfs_fill_release(s, pc);
  EXPECT_EQ(counter.n, 1);

  // A gradient given any record of its stop list returns the whole list.
  for (uint32_t kind : {uint32_t{ARFS_FK_GRADIENT}, uint32_t{ARFS_FK_GRADIENT_EXT_FIXED}}) {
    // The two kinds take their stops from different pools, so the release has to return a list to
    // the pool that fits the kind.
    ASGS_PtrInst* pool = kind == ARFS_FK_GRADIENT ? &s->afs_Stops : &s->afs_FixedStops;
    ARFS_FillId gid;
    auto* g = reinterpret_cast<ARFS_GradientFill*>(take(s, kind, &gid));
    ARFS_GradientStop* prev = nullptr;
    ARFS_GradientStop* middle = nullptr;
    // Three stops are linked in both directions and the fill is given the middle one, so the
    // release has to follow the links both back and forward. If it went only one way, a stop would
    // remain and the iteration below would find it.
    for (int i = 0; i < 3; ++i) {
      auto* st = static_cast<ARFS_GradientStop*>(ASGS_ptr_element_alloc(pool));
      std::memset(st, 0, sizeof *st);
      st->ags_Prev = prev;
      if (prev) prev->ags_Next = st;
      if (i == 1) middle = st;
      prev = st;
    }
    g->agf_Stops = middle;
    arfs_fill_release(s, gid);
    ASGS_Iter it;
    EXPECT_EQ(ASGS_ptr_iter_first(pool, &it, __FILE__, __LINE__), nullptr) << kind;
    ASGS_iter_end(&it);
  }
  // The id for no fill is accepted and ignored, so callers need not test for it first.
  arfs_fill_mark_used(s, kArfsNoFill);
  arfs_fill_mark_used(s, kept);
  EXPECT_EQ(k->abf_Head.afl_Used, 1);
  EXPECT_TRUE(arfs_delete(s));
}

TEST_F(Arfs, MinimumEstimateByHand) {
  // The band part is rounded up to groups of 64 bands at 24064 bytes each: 1 and 64 bands need one
  // group, 65 need two and 130 need three. For one band the sum is 5880 + 2048 + 128 + 24064 + 240
  // + 264 = 32624, and for 65 bands it is 56688.
  for (uint32_t bands : {1u, 64u, 65u, 130u}) {
    ar.ars_BandCount = bands;
    ARFS_Inst* s = new_fill_store();
    ASSERT_NE(s, nullptr);
    ARR_MemEstimator est;
    ARR_mem_estimator_init(&est, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(ARFS_face_mem_estimate_min(s, &est),
              5880u + 2048 + 8 * 16 + ((bands + 63) / 64) * 24064 + 6 * 40 + 11 * 24);
    // The full estimate is checked against a lower bound only, made of the first two terms of the
    // minimum.
    const uint64_t full = ARFS_face_mem_estimate(s, nullptr, &est);
    EXPECT_GE(full, 5880u + 2048);
    EXPECT_TRUE(arfs_delete(s));
  }
}

}  // namespace
