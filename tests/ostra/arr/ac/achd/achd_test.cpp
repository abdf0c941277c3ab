// The manager's constructors, destruction and memory estimate.
#include <gtest/gtest.h>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/ac/acej/acej-dcmp.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "tests/ostra/arr/ac/achd/achd-fixture.h"

namespace {

using namespace achd_test;

constexpr uint16_t kVersion = 300;
// A made-up address that points at nothing: the constructor may keep it but not follow it, and the
// test only asks for the same value back.
auto* const kArcm = reinterpret_cast<ARCM_Inst*>(uintptr_t{0x1234});

// Both directions are on. The caller has to destroy the instance before the CountedAlloc goes,
// since the instance's memory comes from that allocator.
ACHD_Inst* make_image(CountedAlloc& a, Holder& err, const ARR_RocCapabilities* caps, uint16_t v = kVersion) {
  return ACHD_create(&a.timm, nullptr, 1, 1, kAchdParamFileName, 0, 0, err.get(), caps, v, 1);
}

ACHD_Inst* make_fillmap(CountedAlloc& a, Holder& err, const ARR_RocCapabilities* caps, uint16_t v = kVersion) {
  return ACHD_fmp_inst_create(&a.timm, nullptr, nullptr, kArcm, 1, 1, kAchdParamFileName, err.get(), caps, v);
}

TEST(AchdInst, ImageAndFillmapInstancesFromTheRenderRecord) {
  CountedAlloc a;
  Holder err;
  const ARR_ReceptorCapabilities render = render_caps();
  // The record's version and the one passed to the constructors have to agree, or the settings
  // checked below would come from a mixed set-up.
  ASSERT_EQ(render.apc_SerFillmapVersion, kVersion);
  ACHD_Inst* img = make_image(a, err, &render.apc_RocCaps);
  ASSERT_NE(img, nullptr);
  EXPECT_NE(img->ahi_HashIds, nullptr);
  // Ids and keys share one block, 32 entries each, with the keys straight after the ids.
  EXPECT_EQ(img->ahi_HashKeys, img->ahi_HashIds + 32);
  EXPECT_EQ(img->ahi_HashCapacity, 32u);
  EXPECT_EQ(img->ahi_HashFree, 32u);
  // Runs over 64 entries, so it covers the keys as well as the ids: both halves start out as
  // empty.
  for (uint32_t s = 0; s < 64; ++s) EXPECT_EQ(img->ahi_HashIds[s], kAchdHashEmpty);
  EXPECT_EQ(img->ahi_QTableCount, 0u);
  EXPECT_NE(img->ahi_EdgeCmp, nullptr);
  EXPECT_NE(img->ahi_LossyCmp, nullptr);
  EXPECT_EQ(img->ahi_Unfilled, nullptr);
  EXPECT_NE(img->ahi_EdgeDcmp, nullptr);
  EXPECT_NE(img->ahi_LossyDcmp, nullptr);
  const ACHD_CodecSettings& s = img->ahi_Settings;
  // Follows from a version of at least 200 together with the LMAR flag, which the render record
  // has set.
  EXPECT_EQ(s.achs_HadFillmap, 1);
  EXPECT_EQ(s.achs_StreamImage, 1);
  EXPECT_EQ(s.achs_StreamImageMode, 2u);
  EXPECT_EQ(s.achs_AcerMode, 2u);
  EXPECT_EQ(s.achs_RestartMarkers, 1);
  EXPECT_EQ(s.achs_Lossy.ajs_SecondLossy, 1);
  EXPECT_EQ(s.achs_CapByteF, 0);
  EXPECT_EQ(s.achs_LargeJobs, 1);
  EXPECT_EQ(s.achs_SerFillmapVersion, kVersion);
  EXPECT_EQ(s.achs_Compress, 1);
  EXPECT_EQ(s.achs_Decompress, 1);
  // The codec instances point back at the manager's settings and allocator.
  EXPECT_EQ(img->ahi_EdgeCmp->aeci_Settings, &img->ahi_Settings);
  EXPECT_EQ(img->ahi_EdgeCmp->aeci_MaxRegions, 0u);
  EXPECT_EQ(img->ahi_LossyCmp->aci_Settings, &img->ahi_Settings.achs_Lossy);
  EXPECT_EQ(img->ahi_LossyDcmp->adi_Settings, &img->ahi_Settings.achs_Lossy);
  EXPECT_EQ(img->ahi_EdgeDcmp->aedi_Alloc, &a.timm);

  ACHD_Inst* fmp = make_fillmap(a, err, &render.apc_RocCaps);
  ASSERT_NE(fmp, nullptr);
  // A fillmap instance stores no quantisation tables and has no lossy codec, so it gets neither
  // the hash block nor the two lossy instances.
  EXPECT_EQ(fmp->ahi_HashIds, nullptr);
  EXPECT_EQ(fmp->ahi_HashCapacity, 0u);
  EXPECT_NE(fmp->ahi_EdgeCmp, nullptr);
  EXPECT_NE(fmp->ahi_EdgeDcmp, nullptr);
  EXPECT_EQ(fmp->ahi_LossyCmp, nullptr);
  EXPECT_EQ(fmp->ahi_LossyDcmp, nullptr);
  EXPECT_EQ(ACHD_fmp_inst_arcm(fmp), kArcm);
  EXPECT_EQ(fmp->ahi_Settings.achs_LargeJobs, 1);  // from the record

  ACHD_destroy(fmp);
  ACHD_destroy(img);
  // live() leaves out the allocator's own areas, so zero means that both instances gave back all
  // they took.
  EXPECT_EQ(a.live(), 0);
  EXPECT_FALSE(GER_get_category(err.get(), nullptr));
}

// Also shows that both constructors accept a null capability record, a null file name and version
// 0, and that an instance with neither direction is still valid.
TEST(AchdInst, DirectionsChooseTheCodecInstances) {
  struct Case {
    uint8_t compress, decompress;
  };
  for (const Case c : {Case{1, 0}, Case{0, 1}, Case{0, 0}}) {
    CountedAlloc a;
    Holder err;
    ACHD_Inst* img = ACHD_create(&a.timm, nullptr, c.compress, c.decompress, nullptr, 0, 0, err.get(), nullptr, 0, 0);
    // The fillmap constructor takes decompress before compress, the reverse of ACHD_create.
    // Swapped arguments would compile, and only the cases with a single direction would show it.
    ACHD_Inst* fmp = ACHD_fmp_inst_create(&a.timm, nullptr, nullptr, kArcm, c.decompress, c.compress, nullptr,
                                          err.get(), nullptr, 0);
    ASSERT_NE(img, nullptr);
    ASSERT_NE(fmp, nullptr);
    EXPECT_EQ(img->ahi_EdgeCmp != nullptr, c.compress == 1);
    EXPECT_EQ(img->ahi_LossyCmp != nullptr, c.compress == 1);
    EXPECT_EQ(img->ahi_EdgeDcmp != nullptr, c.decompress == 1);
    EXPECT_EQ(img->ahi_LossyDcmp != nullptr, c.decompress == 1);
    EXPECT_EQ(fmp->ahi_EdgeCmp != nullptr, c.compress == 1);
    EXPECT_EQ(fmp->ahi_EdgeDcmp != nullptr, c.decompress == 1);
    EXPECT_NE(img->ahi_HashIds, nullptr);  // the table store does not depend on the direction
    ACHD_destroy(img);
    ACHD_destroy(fmp);
    EXPECT_EQ(a.live(), 0);
  }
}

// An uncompressed fillmap cannot be combined with a streamed or a HAD one. HAD is not a flag of
// its own here: it comes from the LMAR flag and the version, which is why 199 passes and 200 fails
// with the same flags.
TEST(AchdInst, IncompatibleConfigurationsFailWithCode7) {
  struct Case {
    bool stream_fillmap, lmar, compress_fillmap;
    uint16_t version;
    bool fails;
  };
  const Case cases[] = {
      {true, false, false, 300, true},   // streamed fillmap, not compressed
      {false, true, false, 200, true},   // HAD fillmap (version 200 with LMAR), not compressed
      {false, true, false, 199, false},  // no HAD before version 200
      {true, true, true, 300, false},
      {false, false, false, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Built anew for each case, because the three flags are overwritten below.
    ARR_ReceptorCapabilities render = render_caps();
    ARR_RocCapabilities& caps = render.apc_RocCaps;
    caps.acc_StreamFillmap = c.stream_fillmap;
    caps.acc_LmarCompatible = c.lmar;
    caps.acc_CompressFillmap = c.compress_fillmap;
    for (bool fillmap : {false, true}) {
      CountedAlloc a;
      Holder err;
      ACHD_Inst* inst = fillmap ? make_fillmap(a, err, &caps, c.version) : make_image(a, err, &caps, c.version);
      EXPECT_EQ(inst == nullptr, c.fails);
      if (c.fails) {
        EXPECT_EQ(err.key(), "ARR_ErrNum");
        // code() puts the category above bit 16, so a plain 7 also says that the category is 0.
        EXPECT_EQ(err.code(), 7u);
        EXPECT_EQ(err.message(), "ACHD: Incompatible ACHD configuration (uncompressed Fillmap with streamed/HAD Fillmap)");
      }
      // In the failing cases inst is null, so this also requires ACHD_destroy to accept null.
      ACHD_destroy(inst);
      EXPECT_EQ(a.live(), 0);
    }
  }
}

// Every allocation of both constructors fails in turn: each failure returns null with
// an error raised and leaves nothing behind.
TEST(AchdInst, AllocationFailureAtEveryStep) {
  const ARR_ReceptorCapabilities render = render_caps();
  for (bool fillmap : {false, true}) {
    // Counts the allocations allowed before the heap refuses. It grows by one until the
    // constructor succeeds, and so ends as the number of allocations a full instance needs.
    int64_t n = 0;
    for (;; ++n) {
      CountedAlloc a;
      Holder err;
      // Set after CountedAlloc is built, so the allocator's own areas do not use up the allowance.
      a.heap.left = n;
      ACHD_Inst* inst = fillmap ? make_fillmap(a, err, &render.apc_RocCaps) : make_image(a, err, &render.apc_RocCaps);
      if (inst) {
        EXPECT_FALSE(GER_get_category(err.get(), nullptr));
        ACHD_destroy(inst);
        EXPECT_EQ(a.live(), 0);
        break;
      }
      SCOPED_TRACE(n);
      EXPECT_EQ(err.key(), "ARR_ErrNum");
      EXPECT_EQ(err.code(), 1u);
      EXPECT_EQ(a.live(), 0);
      // Ends the search if a constructor keeps failing however much it is allowed.
      ASSERT_LT(n, 100);
    }
    // Image: instance, pool chunk headers, hash block, four codec instances at least.
    EXPECT_GE(n, fillmap ? 3 : 7);
  }
}

TEST(AchdInst, CodecInstanceFailuresNameTheirCodec) {
  CountedAlloc a;
  Holder err;
  // Nothing may be allocated from here on, so each of the three constructors fails at its first
  // request.
  a.heap.left = 0;
  EXPECT_EQ(ACEE_cmp_inst_create(&a.timm, nullptr, nullptr, err.get()), nullptr);
  EXPECT_EQ(err.message(), "ACEE: Failed to allocate memory for ACEE comp instance.");
  // A location is a file id times 100000 plus a smaller part. Dividing leaves the id, so the check
  // does not depend on where in the file the error was raised.
  EXPECT_EQ(err.h.gid_Base.ger_Location / 100000, kAceeCmpCommonFileId);
  // Each call gets a new holder, so that a message left by an earlier failure cannot satisfy the
  // check.
  Holder err2;
  EXPECT_EQ(ACEE_dcmp_inst_create(&a.timm, err2.get()), nullptr);
  EXPECT_EQ(err2.message(), "ACEE: Failed to allocate memory for ACEE decomp instance.");
  EXPECT_EQ(err2.h.gid_Base.ger_Location / 100000, kAceeDcmpCommonFileId);
  Holder err3;
  EXPECT_EQ(ACEJ_dcmp_inst_create(&a.timm, err3.get(), nullptr), nullptr);
  EXPECT_EQ(err3.message(), "ACEJ: Failed to allocate memory for ACEJ decomp instance.");
  EXPECT_EQ(err3.h.gid_Base.ger_Location / 100000, kAcejDcmpMainFileId);
  EXPECT_EQ(err3.code(), 1u);
}

// Starts from a new estimator each time, so the figures of two instances never add up.
uint64_t estimate(ACHD_Inst* inst) {
  ARR_MemEstimator est;
  ARR_mem_estimator_init(&est, 0, 0, 0, 0, 1, 0);
  return ACHD_estimate_inst_memory(inst, &est);
}

TEST(AchdInst, MemoryEstimate) {
  CountedAlloc a;
  Holder err;
  const ARR_ReceptorCapabilities render = render_caps();
  ACHD_Inst* img = make_image(a, err, &render.apc_RocCaps);
  ACHD_Inst* fmp = make_fillmap(a, err, &render.apc_RocCaps);
  ASSERT_NE(img, nullptr);
  ASSERT_NE(fmp, nullptr);
  const uint64_t records = sizeof(ACEE_CmpInst) + sizeof(ACEJ_CmpInst) + sizeof(ACEE_DcmpInst) + sizeof(ACEJ_DcmpInst);
  // The 8 * 32 is the hash block: 32 slots with a 4-byte id and a 4-byte key each. It counts in
  // full although no table is stored yet.
  EXPECT_EQ(estimate(img), sizeof(ACHD_Inst) + 8 * 32 + records);
  EXPECT_EQ(estimate(fmp), sizeof(ACHD_Inst) + sizeof(ACEE_CmpInst) + sizeof(ACEE_DcmpInst));

  ACHD_ImgJob job{};
  uint16_t t[64];
  for (uint16_t v : {1, 2}) {
    // The two tables get different contents, so neither can be taken for a repeat of the other.
    for (uint16_t& x : t) x = v;
    ASSERT_TRUE(ACHD_store_qtables(img, &job, t, v - 1, err.get()));
  }
  // Two stored tables of 64 two-byte entries add 2 * 128 = 256 bytes; the hash block does not
  // grow.
  EXPECT_EQ(estimate(img), sizeof(ACHD_Inst) + 8 * 32 + records + 256);
  ACHD_destroy(fmp);
  ACHD_destroy(img);
  EXPECT_EQ(a.live(), 0);
}

}  // namespace
