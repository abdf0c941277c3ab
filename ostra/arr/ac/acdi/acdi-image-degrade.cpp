// The image store's memory estimates, which the face estimate and the size-limit
// checks read.
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"

namespace {

constexpr uint64_t kStoreRecordBytes = 512;   // fixed, not sizeof: the same figure on every build
constexpr uint64_t kAsbdRecordBytes = 160;
constexpr uint64_t kPoolRecordBytes = 272;
constexpr uint64_t kHashEntryBytes = 8;

struct BandPredicate {
  uint8_t bit;
};

bool marked_for(uint32_t, void* element, void* context) {
  return (static_cast<const ACDI_ImageInfo*>(element)->aii_BandMarks & static_cast<BandPredicate*>(context)->bit) != 0;
}

}  // namespace

uint64_t acdi_mem_estimate(ACDI_Inst* s, bool marked_only, uint8_t band, ARR_MemEstimator* est) {
  uint64_t total = 0;
  BandPredicate pred{static_cast<uint8_t>(1u << (band & 3))};
  if (marked_only) {
    total += ASGS_idx_inst_mem_size_matching(&s->adi_Pools.ajs_Compressed, marked_for, &pred, est);
    total += ASGS_idx_inst_mem_size_matching(&s->adi_Pools.ajs_Raw, marked_for, &pred, est);
  } else {
    total += ASGS_idx_inst_mem_size(&s->adi_Pools.ajs_Compressed, est);
    total += ASGS_idx_inst_mem_size(&s->adi_Pools.ajs_Raw, est);
  }
  if (s->adi_Primary) total += ASGS_idx_inst_mem_size(&s->adi_Primary->asi_Blocks, est);
  if (s->adi_Secondary) total += ASGS_idx_inst_mem_size(&s->adi_Secondary->asi_Blocks, est);
  if (s->adi_Achd) total += ASGS_idx_inst_mem_size(&s->adi_Achd->ahi_QTablePool, est);
  ARR_mem_estimator_add(est, 1, marked_only && band < kAcdiBands ? s->adi_Bands[band].abr_Bytes : s->adi_ImageMemory);
  return total + ARR_mem_estimator_take_total(est);
}

uint64_t acdi_job_mem_estimate(ACDI_Inst* s, bool marked_only, uint8_t band, ARR_MemEstimator* est) {
  if (s->adi_RenderCaps && s->adi_RenderCaps->apc_FillmapFormatType == ARR_LMAR_FILLMAP) return 0;
  return acdi_mem_estimate(s, marked_only, band, est);
}

uint64_t acdi_inst_mem_size(ACDI_Inst* s, ARR_MemEstimator* est) {
  uint64_t total = s->adi_Achd ? ACHD_estimate_inst_memory(s->adi_Achd, est) : 0;
  ARR_mem_estimator_add(est, 1, kStoreRecordBytes);
  ARR_mem_estimator_add(est, 1, kAsbdRecordBytes);
  ARR_mem_estimator_add(est, 1, kPoolRecordBytes);
  ARR_mem_estimator_add(est, 1, kHashEntryBytes * static_cast<uint64_t>(s->adi_Hash.aht_Size > 0 ? s->adi_Hash.aht_Size : 0));
  return total + ARR_mem_estimator_take_total(est);
}
