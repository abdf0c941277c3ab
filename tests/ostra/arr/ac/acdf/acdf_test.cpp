// The fillmap store: a background fillmap of one compressed tile that every other tile
// shares, its software partition, reference counts and a clean teardown.
#include "ostra/arr/ac/acdf/acdf.h"

#include <gtest/gtest.h>

#include "tests/ostra/arr/ac/achd/achd-fixture.h"

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/arr/as/asts/asts-fixture.h"

namespace {

// Builds fillmaps in a real store, reads their tile addresses and sizes back, and releases them by
// reference count. The fixture opens the workers and their allocator first, since the store is
// made from them, then deletes the store before closing them, and reads the heap count last, when
// nothing may still be live. The tests go through the one-call update or through a start, tile
// updates and a finish. Both ways give an id that leads to the record and that the test releases.
// The error holder is shared by the calls of a test, so a message is read right after the failure
// it belongs to.
struct Acdf : ::testing::Test, SlotWorkers {
  ARR_ReceptorCapabilities caps{};
  GER_InstWithDiag err;
  ACDF_Inst* store = nullptr;
  void SetUp() override {
    GER_with_diag_init(&err);
    ASSERT_TRUE(Open("acdf test"));
    ARR_ReceptorCapabilities other{};
    apcr_default_capabilities_records(&caps, &other);
    store = ACDF_new(&alloc, &alloc, tios, nullptr, &err.gid_Base, &caps, 300, 64, 64, 6, 6, nullptr);
    ASSERT_NE(store, nullptr) << GER_get_string_property(&err.gid_Base, GER_key_message, "");
  }
  void TearDown() override {
    EXPECT_TRUE(ACDF_delete(store));
    Close();
    EXPECT_EQ(heap.live, 0);
  }
};

TEST_F(Acdf, BackgroundTilesShareTheFirstTilesData) {
  uint32_t id = kAcdfNone;
  ASSERT_TRUE(acdf_update_flattened_tiles(store, nullptr, 5, 300, 256, &id, &err.gid_Base))
      << GER_get_string_property(&err.gid_Base, GER_key_message, "");
  ACDF_Fillmap* f = acdf_fillmap_get(store, id);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->adf_TilesAcross, 5u) << "300 / 64 rounded up";
  // 256 / 64 is exactly 4, so the fillmap has 5 x 4 = 20 tiles, the bound of the address loop
  // below.
  EXPECT_EQ(f->adf_TilesDown, 4u);
  const ASBD_Job* job = &f->adf_Fmp.afr_Job.aij_Partition;
  EXPECT_EQ(asbd_job_is_empty(job), 0);
  uint32_t b0, o0;
  ASSERT_TRUE(asbd_tile_address_get(job, 0, 0, &b0, &o0));
  for (uint32_t t = 1; t < 20; ++t) {
    uint32_t b, o;
    ASSERT_TRUE(asbd_tile_address_get(job, 0, t, &b, &o)) << t;
    EXPECT_EQ(b, b0) << t;
    EXPECT_EQ(o, o0) << t;
  }
  const uint32_t one = asbd_tile_size(f->adf_Fmp.afr_Store, job, 0, 0);
  EXPECT_GT(one, 0u);
  // Had each of the 20 tiles stored its own copy, the band would hold twenty times this size.
  EXPECT_EQ(job->asj_DataBytes[0], one) << "one tile's bytes for the whole band";
  ARR_MemEstimator est;
  ARR_mem_estimator_init(&est, 0, 0, 0, 0, 1, 0);
  EXPECT_GT(acdf_mem_size(store, &est), 0u);
  // Two references: the second release frees the record with its data.
  ASSERT_NE(ACDF_inc_ref(store, id), nullptr);
  // The update that made the fillmap left one reference and the increment added one, so this
  // release must leave the id resolvable.
  ACDF_dec_ref(store, id);
  EXPECT_NE(acdf_fillmap_get(store, id), nullptr);
  ACDF_dec_ref(store, id);
  EXPECT_EQ(acdf_fillmap_get(store, id), nullptr);
}

TEST_F(Acdf, AFillmapWithoutDataIsAnErrorNotASilentFailure) {
  ACDF_FillmapHandle h{};
  uint32_t id;
  ASSERT_TRUE(ACDF_start_fillmap(store, nullptr, 64, 64, 1, 0, &h, &id, false, true, false, &err.gid_Base));
  // Starting from 9 shows that the finish writes the flag even when it fails. It clears it, so the
  // failure is told by the return value and the error holder alone.
  uint8_t failed = 9;
  EXPECT_FALSE(ACDF_finish_fillmap(&h, &failed, &err.gid_Base));
  EXPECT_EQ(failed, 0);
  EXPECT_NE(err.gid_Base.ger_Number, 0u) << "the holder says why";
  ACDF_dec_ref(store, id);
}

TEST_F(Acdf, SingleTileUpdatesSizesAndTheSerialisedEstimate) {
  EXPECT_EQ(acdf_serialised_size_estimate(store), 0u);
  uint32_t a = kAcdfNone, b = kAcdfNone;
  ASSERT_TRUE(acdf_update_flattened_tiles(store, nullptr, 9, 128, 64, &a, &err.gid_Base));
  // One tile at a time: the first full tile is compressed, the next shares it, a partial
  // one is refused (the codecs have no partial update) and leaves the fillmap as it was.
  ACDF_FillmapHandle h{};
  // 192 x 64 is one row of three tiles, indexes 0 to 2, and each is given by its own call before
  // the finish.
  ASSERT_TRUE(ACDF_start_fillmap(store, nullptr, 192, 64, 3, 0, &h, &b, false, true, false, &err.gid_Base));
  ASSERT_TRUE(ACDF_update_flattened_tile(nullptr, &h, nullptr, true, nullptr, 0, 4, &err.gid_Base));
  EXPECT_EQ(h.afh_LastTile, 0u);
  ASSERT_TRUE(ACDF_update_flattened_tile(nullptr, &h, nullptr, true, nullptr, 1, 4, &err.gid_Base));
  EXPECT_FALSE(ACDF_update_flattened_tile(nullptr, &h, nullptr, false, nullptr, 2, 4, &err.gid_Base));
  EXPECT_STREQ(GER_get_string_property(&err.gid_Base, GER_key_message, ""),
               "ACHD_cmp_fmp_partial_flattened_tile_update failed.");
  // The refused tile is given again, now as a full one, through the same handle. Tile 2 then has
  // to share tile 0's address, which the comparison after the finish checks.
  ASSERT_TRUE(ACDF_update_flattened_tile(nullptr, &h, nullptr, true, nullptr, 2, 4, &err.gid_Base));
  uint8_t failed = 0;
  ASSERT_TRUE(ACDF_finish_fillmap(&h, &failed, &err.gid_Base));
  const ASBD_Job* jb = &acdf_fillmap_get(store, b)->adf_Fmp.afr_Job.aij_Partition;
  uint32_t b0, o0, b2, o2;
  ASSERT_TRUE(asbd_tile_address_get(jb, 0, 0, &b0, &o0));
  ASSERT_TRUE(asbd_tile_address_get(jb, 0, 2, &b2, &o2));
  EXPECT_EQ(b0, b2);
  EXPECT_EQ(o0, o2);
  // The estimate is each record's job bytes plus 3.
  uint64_t want = 0;
  // Both records are still held here, so both count, though neither has been serialised yet.
  for (uint32_t id : {a, b}) want += ACHD_get_job_data_size(&acdf_fillmap_get(store, id)->adf_Fmp.afr_Job, -1) + 3;
  EXPECT_EQ(acdf_serialised_size_estimate(store), want);
  // The last serialised size follows the writer and its accessors.
  achd_test::TestStream out;
  ASSERT_TRUE(ACDF_software_serialise(store, b, &out.pub, &err.gid_Base));
  // The pointer leads into b's record, so it has to be read before b is released at the end.
  EXPECT_EQ(acdf_last_serialised_size(store), jb->asj_DataBytes[0]);
  acdf_last_serialised_size_set(store, 77);
  EXPECT_EQ(acdf_last_serialised_size(store), 77u);
  acdf_last_serialised_size_clear(store);
  EXPECT_EQ(acdf_last_serialised_size(store), 0u);
  ACDF_dec_ref(store, a);
  ACDF_dec_ref(store, b);
}

}  // namespace
