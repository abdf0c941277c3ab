// Face memory management: the working-memory reserve of a managed face and the
// reservation purpose under which its fillmap data is allocated.
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Sets up and brackets memory accounting for a face's fillmap data; on an unmanaged face it
// records the flag and does nothing else. Init must succeed first, since it stores the purpose
// index that start pushes on the face allocator. Finish pops it and reports how far the
// allocator's count has grown since start.
constexpr const char* kSourceFile = "ostra/arr/ar/arif/arif-memory-manage";
constexpr uint64_t kMinimumWorkingReserve = 0x800000;  // 8 MiB
constexpr uint32_t kLocReserve = 1067400056;
constexpr uint32_t kLocPurpose = 1067400070;
constexpr uint32_t kLocPush = 1067400369;
constexpr uint32_t kLocPop = 1067400407;

// The fixed false result lets callers raise and leave in one statement.
bool fail(GER_Inst* err, uint32_t location, uint32_t code, const char* message, const char* function) {
  GER_Diag d{location, message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
  return false;
}

}  // namespace

bool AR_face_st_mem_manage_init(AP_FaceHandle* face, bool managed, GER_Inst* err) {
  constexpr const char* kFunction = "AR_face_st_mem_manage_init";
  AR_FaceMemState& m = face->afh_MemState;
  // Written before the early return, because start and finish test this flag.
  m.afm_Managed = managed ? 1 : 0;
  if (!managed) return true;
  // The reserve is set on the working allocator, while the purpose opened below belongs to the
  // face allocator.
  if (!face->afh_ManagedWorkingAlloc ||
      !GMM_set_channel_reserve(TIMM_get_gmm(face->afh_ManagedWorkingAlloc), 0, kMinimumWorkingReserve)) {
    return fail(err, kLocReserve, kAseuOutOfMemory, "ARIF - Can't reserve minimum working memory.", kFunction);
  }
  if (!GMM_reserve_open(TIMM_get_gmm(face->afh_FaceAlloc), 0, &m.afm_PurposeIndex)) {
    return fail(err, kLocPurpose, kAseuIoFailure, "ARIF - Can't create fillmap data reserve purpose.", kFunction);
  }
  return true;
}

bool ar_mem_mng_fmap_gen_start(AP_FaceHandle* face, GER_Inst* err) {
  AR_FaceMemState& m = face->afh_MemState;
  if (!m.afm_Managed) return true;
  GMM_Inst* gmm = TIMM_get_gmm(face->afh_FaceAlloc);
  // Sampled before the push, as the baseline for the difference taken in finish.
  m.afm_UsageAtFillmapStart = GMM_current_alloc_count(gmm, nullptr, nullptr);
  if (!GMM_reserve_push(gmm, 0, m.afm_PurposeIndex)) {
    return fail(err, kLocPush, kAseuIoFailure, "ARIF - Can't push fillmap data memory use purpose.",
                "ar_mem_mng_fmap_gen_start");
  }
  return true;
}

bool ar_mem_mng_fmap_gen_finish(AP_FaceHandle* face, GER_Inst* err, uint64_t* used) {
  AR_FaceMemState& m = face->afh_MemState;
  if (!m.afm_Managed) return true;
  GMM_Inst* gmm = TIMM_get_gmm(face->afh_FaceAlloc);
  if (!GMM_reserve_pop(gmm, 0)) {
    return fail(err, kLocPop, kAseuIoFailure, "ARIF - Can't pop fillmap data memory use purpose.",
                "ar_mem_mng_fmap_gen_finish");
  }
  const uint64_t now = GMM_current_alloc_count(gmm, nullptr, nullptr);
  // The counts are unsigned, so a drop would wrap: 500 at start and 450 now must give 0, not a
  // huge number. Unmanaged and failed calls leave *used untouched.
  if (used) *used = now > m.afm_UsageAtFillmapStart ? now - m.afm_UsageAtFillmapStart : 0;
  return true;
}
