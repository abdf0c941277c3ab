// The image store: creation over the real codec manager, pool routing by bit 30,
// the record's own reference count, image memory, multi-part info, the hash table.
#include "ostra/arr/ac/acdi/acdi.h"

#include <gtest/gtest.h>

#include <vector>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"
#include "tests/support/counting_heap.h"
#include "tests/ostra/arr/ac/acdi/acdi-fixture.h"

using acdi_test::Acdi;

namespace {

// Exercises the image store from single records up to emitted payload bytes. Some tests make bare
// records and fill in sizes and links by hand; others go through begin, pad-and-store and flush as
// a real writer would. Both kinds then check the state that the store and its records share:
// reference counts, the image memory total, the pool counts and the band marks. A flattened image
// must be flushed before its data is read or emitted, and a band must be marked before its lists
// are prepared. The last test compares emitted bytes with those of the job data store's own
// reader.
TEST_F(Acdi, BitThirtyRoutesToTheRawPool) {
  ACDI_ImageId c, r;
  auto* cr = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(store, kAcdiKindCompressed, &c));
  auto* rr = static_cast<ACDI_RawRecord*>(acdi_image_record_new(store, kAcdiKindRaw, &r));
  ASSERT_TRUE(cr && rr);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(r, kAcdiRawPoolBit | 0u) << "the same pool id in the other pool";
  EXPECT_EQ(acdi_get_image_by_id(store, c, true), cr);
  EXPECT_EQ(acdi_get_image_by_id(store, r, true), rr);
  // Pool id 5 was not handed out in the raw pool, so setting the bit alone finds nothing.
  EXPECT_EQ(acdi_get_image_by_id(store, kAcdiRawPoolBit | 5, true), nullptr);
  EXPECT_EQ(acdi_get_image_by_id(store, kAcdiNoImage, true), nullptr);
  ASGS_Iter it;
  // Each successful start of an iteration is closed with ASGS_iter_end before the iterator is used
  // again.
  EXPECT_EQ(acdi_image_iter_first(store, kAcdiKindRaw, &it), rr);
  ASGS_iter_end(&it);
  EXPECT_EQ(acdi_image_iter_first(store, kAcdiKindCompressed, &it), cr);
  ASGS_iter_end(&it);
  // An unknown kind yields null rather than falling back to one of the two pools.
  EXPECT_EQ(acdi_image_iter_first(store, 7, &it), nullptr);
}

TEST_F(Acdi, TheRecordsOwnCountReleasesAtZero) {
  ACDI_ImageId id, part_id;
  auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(store, kAcdiKindCompressed, &id));
  auto* part = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(store, kAcdiKindCompressed, &part_id));
  ASSERT_TRUE(rec && part);
  // The link ties the second record's lifetime to the first: releasing the first must release
  // both, though nobody drops a reference on the part itself.
  rec->acr_NextPart = part_id;
  rec->acr_Info.aii_Memory = 5000;
  part->acr_Info.aii_Memory = 1000;
  rec->acr_Info.aii_Format = ARR_PixelFormat{8, 0, 0, 3, GCM_CST_ADDITIVE};
  rec->acr_Info.aii_BitsPerPixel = 24;
  rec->acr_Info.aii_RowBytes = 300;
  part->acr_Info.aii_Format = ARR_PixelFormat{8, 1, 0, 0, GCM_CST_ADDITIVE};
  part->acr_Info.aii_BitsPerPixel = 8;
  part->acr_Info.aii_RowBytes = 100;
  // The records were made directly, so the store's total is set by hand to 5000 + 1000. Release
  // subtracts each part's share and has to end at exactly 0.
  store->adi_ImageMemory = 6000;
  ACDI_ImageInfo info{};
  ASSERT_NE(ACDI_get_image_info(store, id, &info), nullptr);
  // The info is the sum over the chain: 24 + 8 = 32 bits, 300 + 100 = 400 row bytes, three colour
  // channels from the first record and the alpha flag from its part.
  EXPECT_EQ(info.aii_BitsPerPixel, 32);
  EXPECT_EQ(info.aii_RowBytes, 400u);
  EXPECT_EQ(info.aii_Format.csi_NumNonalphaChans, 3u);
  EXPECT_EQ(info.aii_Format.csi_HasAlpha, 1);
  // The count stands at 2 after the info call, so two releases are needed: the first returns 1 and
  // keeps the record, the second returns 0 and frees it.
  EXPECT_EQ(rec->acr_RefCount, 2u);
  EXPECT_EQ(ACDI_dec_ref(store, id), 1);
  EXPECT_NE(acdi_get_image_by_id(store, id, true), nullptr) << "still alive";
  EXPECT_EQ(ACDI_dec_ref(store, id), 0);
  EXPECT_EQ(acdi_get_image_by_id(store, id, true), nullptr);
  EXPECT_EQ(acdi_get_image_by_id(store, part_id, true), nullptr) << "its part goes with it";
  EXPECT_EQ(store->adi_ImageMemory, 0u);
  // The id is dead by now. The call reports -1 and leaves the counts alone.
  EXPECT_EQ(ACDI_dec_ref(store, id), -1);
  EXPECT_EQ(store->adi_CompressedCount, 0u);
}

TEST_F(Acdi, JobStoreDeletionLeavesNoImageMemory) {
  // The same store is filled and emptied ten times, which shows that it stays usable after its job
  // store is deleted. Each round adds 3 * 700 = 2100 bytes.
  for (int band = 0; band < 10; ++band) {
    for (int i = 0; i < 3; ++i) {
      // The ids are not kept, because the deletion below drops the records without a release for
      // each one.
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
  // 150 keys do not fit in 128 slots, so the table must grow on the way, and the lookups below
  // prove that entries survive the move to 256.
  for (uint32_t k = 0; k < 150; ++k) ASSERT_TRUE(acdi_hash_table_insert(store, 0x1000 + k * 7, k));
  EXPECT_EQ(store->adi_Hash.aht_Size, 256);
  for (uint32_t k = 0; k < 150; ++k) EXPECT_EQ(acdi_get_internal_id_by_key(store, 0x1000 + k * 7), k);
  uint32_t k = 0;
  while (store->adi_Hash.aht_Size == 256) acdi_hash_table_delete_key(store, 0x1000 + 7 * k++);
  EXPECT_EQ(store->adi_Hash.aht_Size, 128);
  EXPECT_GT(static_cast<float>(k), 0.5f * 256 - 150 + 0.25f * 256 - 1) << "halved only past three quarters free";
  // The post-increment leaves k at the first key not yet deleted, so keys k to 149 must still be
  // found after the table has shrunk.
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
  // Taken after the allocator exists, so its own memory belongs to the baseline and the checks
  // below see only what the store leaves behind.
  const int64_t base = heap.live;
  ARR_ReceptorCapabilities caps{}, other{};
  apcr_default_capabilities_records(&caps, &other);
  bool made = false;
  // Each round lets creation get one allocation further, until it succeeds. The cap of 400 ends
  // the loop if it does not, and the check after the loop then fails.
  for (int64_t n = 0; !made && n < 400; ++n) {
    // A fresh error record for each round, since a number left from the previous failure would
    // satisfy the check below.
    GER_InstWithDiag e;
    GER_with_diag_init(&e);
    ACDI_Inst* s = nullptr;
    heap.left = n;
    made = ACDI_new(&alloc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &s, &e.gid_Base, &caps, &caps, 300,
                    64, 64, 6, 6, 0, 0, nullptr, 0, nullptr, nullptr);
    // The limit is lifted before the store is deleted, so that only creation runs short of memory.
    heap.left = -1;
    if (made) {
      EXPECT_TRUE(ACDI_delete(s));
    } else {
      // A failed creation must leave the caller's pointer null, report an error and give back what
      // it had already allocated.
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(e.gid_Base.ger_Number, 0u) << n;
    }
    EXPECT_EQ(heap.live, base) << n;
  }
  EXPECT_TRUE(made);
  GMM_delete(alloc.tim_Allocator);
}

}  // namespace

namespace {

TEST_F(Acdi, FlattenedImagesBeginStoreAndFlush) {
  // 100 x 70 RGB: 2 x 2 tiles; the strips' pad areas become 0xFF and nothing else changes.
  ACDI_WriteHandle w{};
  const ARR_PixelFormat rgb{8, 0, 0, 3, GCM_CST_ADDITIVE};
  ASSERT_TRUE(ACDI_flattened_image_begin(store, &w, 1, &rgb, 100, 70, true, false, &err.gid_Base))
      << GER_get_string_property(&err.gid_Base, GER_key_message, "") << " " << err.gid_Base.ger_Location;
  ASSERT_NE(w.awh_ImageId, kAcdiNoImage);
  auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, w.awh_ImageId, true));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->acr_Info.aii_TilesAcross, 2);
  EXPECT_EQ(rec->acr_Info.aii_TilesDown, 2);
  // Row bytes follow the image width, 100 * 3 = 300, not the padded width of 128.
  EXPECT_EQ(rec->acr_Info.aii_RowBytes, 300u);
  EXPECT_EQ(rec->acr_Info.aii_State, 1u);
  // One reference is the caller's, the other belongs to the open writer until the flush.
  EXPECT_EQ(rec->acr_RefCount, 2u);
  EXPECT_EQ(rec->acr_Job.aij_DescFlag, 1) << "additive";
  // The stride counts pixels, not bytes: two tiles of 64 hold the 100 columns, and columns 100 to
  // 127 are padding.
  constexpr uint32_t kStride = 128;
  std::vector<uint8_t> strip(kStride * 64 * 3, 0x11);
  // Padding is done in place, so the caller's strip is changed and can be inspected afterwards.
  ASSERT_TRUE(acdi_image_tiles_pad_and_store(&w, strip.data(), 0, 100, 64, kStride, 64, &err.gid_Base));
  for (uint32_t r = 0; r < 64; ++r) {
    for (uint32_t x = 0; x < kStride; ++x) {
      ASSERT_EQ(strip[(r * kStride + x) * 3], x < 100 ? 0x11 : 0xFF) << r << "," << x;
    }
  }
  // Only 70 - 64 = 6 rows are left. The buffer still needs all 64, because rows 6 to 63 are filled
  // with 0xFF.
  std::vector<uint8_t> last(kStride * 64 * 3, 0x22);
  ASSERT_TRUE(acdi_image_tiles_pad_and_store(&w, last.data(), 64, 100, 6, kStride, 64, &err.gid_Base));
  for (uint32_t r = 0; r < 64; ++r) {
    ASSERT_EQ(last[(r * kStride + 10) * 3], r < 6 ? 0x22 : 0xFF) << r;
  }
  ASSERT_TRUE(ACDI_flattened_image_flush(&w, 1));
  // The record pointer is still good here because the caller's reference outlives the writer's.
  EXPECT_EQ(rec->acr_Info.aii_State, 2u);
  EXPECT_GT(rec->acr_Info.aii_DataBytes, 0u);
  EXPECT_EQ(rec->acr_RefCount, 1u) << "the writer's reference is dropped";
  EXPECT_EQ(store->adi_ImageMemory, rec->acr_Info.aii_Memory);
  EXPECT_EQ(ACDI_dec_ref(store, w.awh_ImageId), 0);
  EXPECT_EQ(store->adi_ImageMemory, 0u);
}

TEST_F(Acdi, AlphaMakesASecondPartAndLargePartsAreProgressive) {
  ACDI_WriteHandle w{};
  const ARR_PixelFormat rgba{8, 1, 0, 3, GCM_CST_ADDITIVE};
  ASSERT_TRUE(ACDI_flattened_image_begin(store, &w, 1, &rgba, 128, 64, true, false, &err.gid_Base));
  auto* first = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, w.awh_ImageId, true));
  ASSERT_NE(first, nullptr);
  // An image with alpha becomes two records, colour first and alpha behind it, yet the handle
  // carries only the id of the first.
  ASSERT_NE(first->acr_NextPart, kAcdiNoImage);
  auto* alpha = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, first->acr_NextPart, true));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->acr_Info.aii_Format.csi_NumNonalphaChans, 0u);
  EXPECT_EQ(alpha->acr_Info.aii_Format.csi_HasAlpha, 1);
  EXPECT_EQ(alpha->acr_Info.aii_PartKind, 5);
  EXPECT_EQ(store->adi_CompressedCount, 2u);
  ASSERT_NE(w.awh_Next, nullptr) << "the alpha part's writer is chained";
  // The count of 1 covers the whole chain: flushing the first handle also finishes the alpha
  // writer and takes it off the handle.
  ASSERT_TRUE(ACDI_flattened_image_flush(&w, 1));
  EXPECT_EQ(w.awh_Next, nullptr);
  EXPECT_EQ(alpha->acr_Info.aii_State, 2u);
  // One release on the first record frees the alpha part too, so the count falls from 2 to 0.
  EXPECT_EQ(ACDI_dec_ref(store, w.awh_ImageId), 0);
  EXPECT_EQ(store->adi_CompressedCount, 0u);
  // Exactly 1 MiB a part is baseline; one row more is progressive and marks the store degradable.
  const ARR_PixelFormat grey{8, 0, 0, 1, GCM_CST_ADDITIVE};
  for (uint32_t height : {1024u, 1025u}) {  // lossy: the large one is progressive
    // Cleared on each pass so that the check sees the effect of this image alone. The sizes are
    // 1024 * 1024 = 1048576 bytes and 1024 * 1025 = 1049600.
    store->adi_Degradable = 0;
    ACDI_WriteHandle g{};
    ASSERT_TRUE(ACDI_flattened_image_begin(store, &g, 1, &grey, 1024, height, false, false, &err.gid_Base))
        << GER_get_string_property(&err.gid_Base, GER_key_message, "") << " " << err.gid_Base.ger_Location;
    EXPECT_EQ(store->adi_Degradable, height == 1025 ? 1 : 0) << height;
    ASSERT_TRUE(ACDI_flattened_image_flush(&g, 1));
    EXPECT_EQ(ACDI_dec_ref(store, g.awh_ImageId), 0);
  }
}

TEST(AcdiCodes, TransformCodesAndHeaderBytes) {
  struct Case {
    uint32_t setting, channels, code;
  };
  // The automatic setting gives the same code as 2x2, for three channels and for four. The codes
  // do not run in parallel: 1x2 and 2x1 are 3 and 2 with three channels, but 14 and 15 with four.
  // A single channel gets 0.
  for (const Case& c : {Case{ARR_JPEG_SUBSAMPLE_AUTO, 3, 4}, Case{ARR_JPEG_SUBSAMPLE_1x1, 3, 1},
                        Case{ARR_JPEG_SUBSAMPLE_1x2, 3, 3}, Case{ARR_JPEG_SUBSAMPLE_2x1, 3, 2},
                        Case{ARR_JPEG_SUBSAMPLE_2x2, 3, 4}, Case{ARR_JPEG_SUBSAMPLE_NONE, 3, 0},
                        Case{ARR_JPEG_SUBSAMPLE_AUTO, 4, 13}, Case{ARR_JPEG_SUBSAMPLE_1x1, 4, 12},
                        Case{ARR_JPEG_SUBSAMPLE_1x2, 4, 14}, Case{ARR_JPEG_SUBSAMPLE_2x1, 4, 15},
                        Case{ARR_JPEG_SUBSAMPLE_2x2, 4, 13}, Case{ARR_JPEG_SUBSAMPLE_1x1, 1, 0}}) {
    EXPECT_EQ(acdi_transform_code(c.setting, c.channels), c.code) << c.setting << "/" << c.channels;
  }
  uint8_t h[4];
  const ARR_PixelFormat cmyk{8, 1, 0, 4, GCM_CST_SUBTRACTIVE};
  acdi_job_header_bytes(&cmyk, h);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[1], 4);
  EXPECT_EQ(h[2], 0);
  EXPECT_EQ(h[3], 0);
  // Alpha counts as a channel here: (4 + 1) * 8 = 40 bits.
  EXPECT_EQ(acdi_bits_per_pixel(&cmyk, false, nullptr), 40u);
  // Part 0 takes the four colour channels and part 4 the single alpha channel, so the two add up
  // to the five counted above.
  EXPECT_EQ(acdi_part_channel_count(nullptr, &cmyk, 0), 4u);
  EXPECT_EQ(acdi_part_channel_count(nullptr, &cmyk, 4), 1u);
}

}  // namespace

namespace {

TEST_F(Acdi, BandMarksListsAndClearing) {
  store->adi_Banded = 1;
  ACDI_WriteHandle w{};
  const ARR_PixelFormat rgb{8, 0, 0, 3, GCM_CST_ADDITIVE};
  ASSERT_TRUE(ACDI_flattened_image_begin(store, &w, 1, &rgb, 128, 128, true, false, &err.gid_Base));
  std::vector<uint8_t> strip(128 * 64 * 3, 0x40);
  for (uint32_t top : {0u, 64u}) {
    ASSERT_TRUE(acdi_image_tiles_pad_and_store(&w, strip.data(), top, 128, 64, 128, 64, &err.gid_Base));
  }
  ASSERT_TRUE(ACDI_flattened_image_flush(&w, 1));
  auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, w.awh_ImageId, true));
  ASSERT_NE(rec, nullptr);
  // Nothing marked: clearing returns at once.
  EXPECT_TRUE(acdi_band_marks_clear(store, 1));
  // The range is inclusive, here tiles 1 and 2 of the 2 x 2 grid. The second call overlaps it at
  // tile 2, and neither the tile marks nor the image count may change.
  ASSERT_TRUE(acdi_image_mark_band(store, w.awh_ImageId, 1, 2, 1));
  ASSERT_TRUE(acdi_image_mark_band(store, w.awh_ImageId, 2, 2, 1));
  EXPECT_EQ(store->adi_Bands[1].abr_CompressedMarks, 1u) << "an image counts once per band";
  // One bit for each band: band 1 sets bit 1.
  EXPECT_EQ(rec->acr_Info.aii_BandMarks, 1 << 1);
  for (uint32_t t = 0; t < 4; ++t) {
    EXPECT_EQ(ASBD_tile_mark_test(&rec->acr_Job.aij_Partition, t, 1), t == 1 || t == 2) << t;
  }
  EXPECT_FALSE(acdi_image_mark_band(store, w.awh_ImageId, 0, 0, 4)) << "bands 0..3 only";
  // Turns the marks of the band into a list on the record and adds up the band's bytes, so it has
  // to follow the marking.
  ASSERT_TRUE(ACDI_marked_tiles_serialisation_prepare(store, 1, nullptr, &err.gid_Base));
  EXPECT_NE(rec->acr_MarkedLists[1], nullptr);
  EXPECT_GT(store->adi_Bands[1].abr_Bytes, 0u);
  // The hook drops the list but not the marks, which is why the next prepare can run without
  // marking again. Clearing removes the list and the marks together.
  acdi_release_hook_call(store, 1);
  EXPECT_EQ(rec->acr_MarkedLists[1], nullptr);
  ASSERT_TRUE(ACDI_marked_tiles_serialisation_prepare(store, 1, nullptr, &err.gid_Base));
  EXPECT_TRUE(acdi_band_marks_clear(store, 1)) << "frees a list still there";
  EXPECT_EQ(rec->acr_MarkedLists[1], nullptr);
  EXPECT_EQ(rec->acr_Info.aii_BandMarks, 0);
  EXPECT_FALSE(ASBD_tile_mark_test(&rec->acr_Job.aij_Partition, 1, 1));
  // A raw image counts once however often it is marked.
  ACDI_ImageId raw;
  ASSERT_NE(acdi_image_record_new(store, kAcdiKindRaw, &raw), nullptr);
  ASSERT_TRUE(acdi_image_mark_band(store, raw, 0, 0, 2));
  ASSERT_TRUE(acdi_image_mark_band(store, raw, 0, 0, 2));
  EXPECT_EQ(store->adi_Bands[2].abr_RawMarks, 1u);
  EXPECT_TRUE(acdi_band_marks_clear(store, 2));
  EXPECT_EQ(store->adi_Bands[2].abr_RawMarks, 0u);
  EXPECT_EQ(ACDI_dec_ref(store, w.awh_ImageId), 0);
}

}  // namespace

namespace {

// The bytes a chunk buffer holds, in order (its external chunks and gaps included).
std::vector<uint8_t> chunk_bytes(const ACHD_ChunkBuffer* b) {
  std::vector<uint8_t> out;
  // Follows the chunk links from the first chunk, so the result is in buffer order however the
  // data was split.
  for (const ACHD_Chunk* c = b->acb_First; c; c = c->ack_Next) {
    // An external chunk only points at bytes held elsewhere, while the others carry their own.
    // Reading the wrong source would give bytes that were not emitted.
    const uint8_t* p = c->ack_Kind == ACHD_CHUNK_EXTERNAL ? c->ack_External
                                                          : achd_chunk_data(const_cast<ACHD_Chunk*>(c));
    out.insert(out.end(), p, p + c->ack_Used);
    // Gaps are written out as zeros, so an index into the result matches the position in the
    // buffer.
    out.insert(out.end(), c->ack_Gap, 0);
  }
  return out;
}

TEST_F(Acdi, EmitsCopyPayloadOnlyAcrossBlocks) {
  ACDI_WriteHandle w{};
  const ARR_PixelFormat rgb{8, 0, 0, 3, GCM_CST_ADDITIVE};
  ASSERT_TRUE(ACDI_flattened_image_begin(store, &w, 1, &rgb, 256, 64, true, false, &err.gid_Base));
  std::vector<uint8_t> strip(256 * 64 * 3);
  // A fixed seed keeps the noise the same on each run, and only the top byte of each state is
  // used.
  uint32_t x = 99;
  for (uint8_t& b : strip) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);  // incompressible
  ASSERT_TRUE(acdi_image_tiles_pad_and_store(&w, strip.data(), 0, 256, 64, 256, 64, &err.gid_Base));
  ASSERT_TRUE(ACDI_flattened_image_flush(&w, 1));
  auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, w.awh_ImageId, true));
  ASSERT_NE(rec, nullptr);
  ASBD_Job* job = &rec->acr_Job.aij_Partition;
  // Finds the first channel that holds data, so the test does not depend on which one the encoder
  // filled. The assertion after it keeps the index in range.
  uint8_t c = 0;
  while (c < kAsbdMaxChannels && job->asj_DataBytes[c] == 0) ++c;
  ASSERT_LT(c, kAsbdMaxChannels);
  const uint64_t total = job->asj_DataBytes[c];
  // With more than two blocks of payload the emitter must cross block boundaries, and any link
  // bytes copied along would break the comparison.
  ASSERT_GT(total, 2ull * job->asj_BlockPayload) << "the data spans several blocks";
  ASBD_PartitionWriter* h = ASBD_read_job_begin(store->adi_Primary, job);
  ASSERT_NE(h, nullptr);
  // The oracle: the job data store's own reader, byte by byte from tile 0.
  ASSERT_TRUE(asbd_partition_tile_read_begin(h, 0));
  std::vector<uint8_t> want(total);
  for (uint8_t& b : want) b = static_cast<uint8_t>(ASBD_read_bytes(h, c, 1));
  asbd_partition_tile_read_end(h);
  ACHD_ChunkBuffer* buf = nullptr;
  // With a chunk size of 256 bytes the payload is far larger than a single chunk.
  ASSERT_TRUE(ACHD_chunk_buf_create(&alloc, &buf, 256));
  uint32_t emitted = 0;
  ASSERT_TRUE(ACDI_roc_component_emit(h, buf, c, nullptr, &emitted));
  EXPECT_EQ(emitted, total);
  std::vector<uint8_t> got = chunk_bytes(buf);
  // Keeps only the last total bytes, since the bytes ahead of them were not written by the
  // emitter.
  got.erase(got.begin(), got.begin() + static_cast<long>(got.size() - total));  // the buffer's first empty chunk
  EXPECT_EQ(got, want);
  ACHD_chunk_buf_delete(buf);
  // One tile from its own address.
  const uint32_t tile = 2;
  const uint32_t size = asbd_tile_size(store->adi_Primary, job, c, tile);
  ASSERT_GT(size, 0u);
  ASSERT_TRUE(asbd_partition_tile_read_begin(h, tile));
  std::vector<uint8_t> want_tile(size);
  for (uint8_t& b : want_tile) b = static_cast<uint8_t>(ASBD_read_bytes(h, c, 1));
  asbd_partition_tile_read_end(h);
  ASSERT_TRUE(ACHD_chunk_buf_create(&alloc, &buf, 256));
  ASSERT_TRUE(ACDI_roc_band_emit(h, store->adi_Primary, buf, c, tile, size, &emitted));
  EXPECT_EQ(emitted, size);
  got = chunk_bytes(buf);
  got.erase(got.begin(), got.begin() + static_cast<long>(got.size() - size));
  EXPECT_EQ(got, want_tile);
  ACHD_chunk_buf_delete(buf);
  // The reader works on the job inside the image's record, so it is closed before the release that
  // frees that record.
  EXPECT_TRUE(ASBD_read_job_end(h));
  EXPECT_EQ(ACDI_dec_ref(store, w.awh_ImageId), 0);
}

}  // namespace
