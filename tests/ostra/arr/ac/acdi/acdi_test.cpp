// The image store: creation over the real codec manager, pool routing by bit 30,
// the record's own reference count, image memory, multi-part info, the hash table.
#include "ostra/arr/ac/acdi/acdi.h"

#include <gtest/gtest.h>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "tests/support/counting_heap.h"

namespace {

struct Acdi : ::testing::Test {
  CountingHeap heap;
  TIMM_Inst alloc{};
  ARR_ReceptorCapabilities caps{};
  GER_InstWithDiag err;
  ACDI_Inst* store = nullptr;
  void SetUp() override {
    GER_with_diag_init(&err);
    GMM_MaHeap h = heap.ma_heap();
    GMM_MaConfig cfg{1, "acdi test"};
    alloc.tim_Allocator = GMM_ma_create_on_heap(&cfg, &h);
    ASSERT_NE(alloc.tim_Allocator, nullptr);
    ARR_ReceptorCapabilities defaults{};
    apcr_default_capabilities_records(&caps, &defaults);
    ASSERT_TRUE(ACDI_new(&alloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &store, &err.gid_Base, &caps,
                         &caps, 300, 64, 64, 6, 6, 0, 0, nullptr, 0, nullptr, nullptr));
  }
  void TearDown() override {
    EXPECT_TRUE(ACDI_delete(store));
    GMM_delete(alloc.tim_Allocator);
    EXPECT_EQ(heap.live, 0);
  }
};

TEST_F(Acdi, BitThirtyRoutesToTheRawPool) {
  ACDI_ImageId c, r;
  auto* cr = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(store, kAcdiKindCompressed, &c));
  auto* rr = static_cast<ACDI_RawRecord*>(acdi_image_record_new(store, kAcdiKindRaw, &r));
  ASSERT_TRUE(cr && rr);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(r, kAcdiRawPoolBit | 0u) << "the same pool id in the other pool";
  EXPECT_EQ(acdi_get_image_by_id(store, c, true), cr);
  EXPECT_EQ(acdi_get_image_by_id(store, r, true), rr);
  EXPECT_EQ(acdi_get_image_by_id(store, kAcdiRawPoolBit | 5, true), nullptr);
  EXPECT_EQ(acdi_get_image_by_id(store, kAcdiNoImage, true), nullptr);
  ASGS_Iter it;
  EXPECT_EQ(acdi_image_iter_first(store, kAcdiKindRaw, &it), rr);
  ASGS_iter_end(&it);
  EXPECT_EQ(acdi_image_iter_first(store, kAcdiKindCompressed, &it), cr);
  ASGS_iter_end(&it);
  EXPECT_EQ(acdi_image_iter_first(store, 7, &it), nullptr);
}

TEST_F(Acdi, TheRecordsOwnCountReleasesAtZero) {
  ACDI_ImageId id, part_id;
  auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(store, kAcdiKindCompressed, &id));
  auto* part = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(store, kAcdiKindCompressed, &part_id));
  ASSERT_TRUE(rec && part);
  rec->acr_NextPart = part_id;
  rec->acr_Info.aii_Memory = 5000;
  part->acr_Info.aii_Memory = 1000;
  rec->acr_Info.aii_Format = ARR_PixelFormat{8, 0, 0, 3, GCM_CST_ADDITIVE};
  rec->acr_Info.aii_BitsPerPixel = 24;
  rec->acr_Info.aii_RowBytes = 300;
  part->acr_Info.aii_Format = ARR_PixelFormat{8, 1, 0, 0, GCM_CST_ADDITIVE};
  part->acr_Info.aii_BitsPerPixel = 8;
  part->acr_Info.aii_RowBytes = 100;
  store->adi_ImageMemory = 6000;
  ACDI_ImageInfo info{};
  ASSERT_NE(ACDI_get_image_info(store, id, &info), nullptr);
  EXPECT_EQ(info.aii_BitsPerPixel, 32);
  EXPECT_EQ(info.aii_RowBytes, 400u);
  EXPECT_EQ(info.aii_Format.csi_NumNonalphaChans, 3u);
  EXPECT_EQ(info.aii_Format.csi_HasAlpha, 1);
  EXPECT_EQ(rec->acr_RefCount, 2u);
  EXPECT_EQ(ACDI_dec_ref(store, id), 1);
  EXPECT_NE(acdi_get_image_by_id(store, id, true), nullptr) << "still alive";
  EXPECT_EQ(ACDI_dec_ref(store, id), 0);
  EXPECT_EQ(acdi_get_image_by_id(store, id, true), nullptr);
  EXPECT_EQ(acdi_get_image_by_id(store, part_id, true), nullptr) << "its part goes with it";
  EXPECT_EQ(store->adi_ImageMemory, 0u);
  EXPECT_EQ(ACDI_dec_ref(store, id), -1);
  EXPECT_EQ(store->adi_CompressedCount, 0u);
}

TEST_F(Acdi, JobStoreDeletionLeavesNoImageMemory) {
  for (int band = 0; band < 10; ++band) {
    for (int i = 0; i < 3; ++i) {
      ACDI_ImageId id;
      auto* r = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(store, kAcdiKindCompressed, &id));
      ASSERT_NE(r, nullptr);
      r->acr_Info.aii_Memory = 700;
      store->adi_ImageMemory += 700;
    }
    ASSERT_TRUE(acdi_job_store_delete(store, &err.gid_Base));
    EXPECT_EQ(store->adi_ImageMemory, 0u) << band;
  }
}

TEST_F(Acdi, HashTableGrowsAndShrinksToItsFloor) {
  EXPECT_EQ(store->adi_Hash.aht_Size, 128);
  for (uint32_t k = 0; k < 150; ++k) ASSERT_TRUE(acdi_hash_table_insert(store, 0x1000 + k * 7, k));
  EXPECT_EQ(store->adi_Hash.aht_Size, 256);
  for (uint32_t k = 0; k < 150; ++k) EXPECT_EQ(acdi_get_internal_id_by_key(store, 0x1000 + k * 7), k);
  uint32_t k = 0;
  while (store->adi_Hash.aht_Size == 256) acdi_hash_table_delete_key(store, 0x1000 + 7 * k++);
  EXPECT_EQ(store->adi_Hash.aht_Size, 128);
  EXPECT_GT(static_cast<float>(k), 0.5f * 256 - 150 + 0.25f * 256 - 1) << "halved only past three quarters free";
  for (uint32_t j = k; j < 150; ++j) EXPECT_EQ(acdi_get_internal_id_by_key(store, 0x1000 + j * 7), j);
  while (k < 150) acdi_hash_table_delete_key(store, 0x1000 + 7 * k++);
  EXPECT_EQ(store->adi_Hash.aht_Size, 128) << "128 never shrinks";
  EXPECT_EQ(acdi_get_internal_id_by_key(store, 0x1000), kAcdiNoImage);
  // The key hash by hand: (15*0x34 + 31*0x12 + 63*0 + 127*0) * 131 mod 128.
  EXPECT_EQ(acdi_key_hash(0x1234, 128), ((15u * 0x34 + 31u * 0x12) * 131) % 128);
}

TEST(AcdiCreate, FailsCleanlyAtEveryAllocation) {
  CountingHeap heap;
  GMM_MaHeap h = heap.ma_heap();
  GMM_MaConfig cfg{1, "acdi create"};
  TIMM_Inst alloc{};
  alloc.tim_Allocator = GMM_ma_create_on_heap(&cfg, &h);
  ASSERT_NE(alloc.tim_Allocator, nullptr);
  const int64_t base = heap.live;
  ARR_ReceptorCapabilities caps{}, other{};
  apcr_default_capabilities_records(&caps, &other);
  bool made = false;
  for (int64_t n = 0; !made && n < 400; ++n) {
    GER_InstWithDiag e;
    GER_with_diag_init(&e);
    ACDI_Inst* s = nullptr;
    heap.left = n;
    made = ACDI_new(&alloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &s, &e.gid_Base, &caps, &caps, 300,
                    64, 64, 6, 6, 0, 0, nullptr, 0, nullptr, nullptr);
    heap.left = -1;
    if (made) {
      EXPECT_TRUE(ACDI_delete(s));
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(e.gid_Base.ger_Number, 0u) << n;
    }
    EXPECT_EQ(heap.live, base) << n;
  }
  EXPECT_TRUE(made);
  GMM_delete(alloc.tim_Allocator);
}

}  // namespace
