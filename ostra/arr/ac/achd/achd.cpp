// The compression manager's image instance and the initialisation both kinds share:
// codec settings, the quantisation-table store and the codec instances.
#include <cstring>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/ac/acej/acej-dcmp.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra\\arr\\ac\\achd\\achd";
// Two 32-bit words, 8 bytes per slot, so the initial 32 slots take 256 bytes. The allocation and
// the memory estimate both use this size.
constexpr uint32_t kHashEntryBytes = 2 * sizeof(uint32_t);  // an id and a key per slot

// The line comes from the caller's __LINE__, so the location names the failing step and not this
// helper.
void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag diag{GER_location(kAchdFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &diag);
}

// Free callback of the table pool: the copy goes back to the instance allocator.
void achd_qtable_free(void* context, void* element) {
  auto* e = static_cast<ACHD_QTableElement*>(element);
  if (e->aqe_Table) GMM_free(TIMM_get_gmm(static_cast<TIMM_Inst*>(context)), e->aqe_Table);
  e->aqe_Table = nullptr;
}

// Runs on complete and on half-built instances, so some of the four pointers can be null: a
// direction was not asked for, or an earlier constructor failed.
void codec_instances_delete(ACHD_Inst* inst) {
  ACEJ_cmp_inst_destroy(inst->ahi_LossyCmp);
  ACEE_cmp_inst_delete(inst->ahi_EdgeCmp);
  ACEJ_dcmp_inst_destroy(inst->ahi_LossyDcmp);
  ACEE_dcmp_inst_delete(inst->ahi_EdgeDcmp);
  inst->ahi_LossyCmp = nullptr;
  inst->ahi_EdgeCmp = nullptr;
  inst->ahi_LossyDcmp = nullptr;
  inst->ahi_EdgeDcmp = nullptr;
}

// The ids pointer doubles as the mark that the store exists. It is set after both the pool and the
// hash block were obtained, so null means there is nothing to undo, as in an instance without the
// lossy codec. The keys lie in the same block as the ids and get no free of their own.
void table_store_delete(ACHD_Inst* inst) {
  if (!inst->ahi_HashIds) return;
  ASGS_idx_inst_delete(&inst->ahi_QTablePool);
  GMM_free(TIMM_get_gmm(inst->ahi_Alloc), inst->ahi_HashIds);
  inst->ahi_HashIds = nullptr;
  inst->ahi_HashKeys = nullptr;
  inst->ahi_HashCapacity = 0;
  inst->ahi_HashFree = 0;
}

}  // namespace

void* achd_alloc_or_raise(TIMM_Inst* alloc, uint64_t size, GER_Inst* err, const GER_Diag& diag) {
  void* p = alloc ? GMM_alloc(TIMM_get_gmm(alloc), size, 0) : nullptr;
  if (!p) GER_raise(err, kAseuArrClass, 1, &diag);
  return p;
}

// Settings are settled first, then the table store is made, then the codecs, which receive
// pointers to those settings. On failure the record itself stays with the caller, who frees it.
bool achd_init_inst(ACHD_Inst* inst, TIMM_Inst* mem_inst, TIOS_Inst* os_inst, const ACHD_Options* options,
                    const char* file_name, GER_Inst* err, const ARR_RocCapabilities* capabilities,
                    uint16_t ser_fillmap_ver) {
  inst->ahi_Alloc = mem_inst;
  inst->ahi_Os = os_inst;
  ACHD_CodecSettings* s = &inst->ahi_Settings;
  // These three fields go in before the load, which keeps them while it stores the defaults.
  s->achs_Compress = options->aop_Compress;
  s->achs_Decompress = options->aop_Decompress;
  s->achs_SerFillmapVersion = ser_fillmap_ver;
  GMM_Inst* gmm = TIMM_get_gmm(mem_inst);
  achd_codec_settings_load(s, file_name, gmm);
  if (capabilities) achd_codec_settings_apply_caps(s, capabilities, ser_fillmap_ver, options->aop_LargeJobs);
  // Set after the load, whose defaults would otherwise replace it.
  s->achs_LargeJobs = options->aop_LargeJobs;

  // Tested once the file and the capability record have both been applied, since either can
  // produce the clash. Streamed fillmaps with compression off fail here; with compression on they
  // pass. Nothing has been allocated yet, so a plain return is enough.
  if ((s->achs_StreamFillmap || s->achs_HadFillmap) && !s->achs_CompressFillmap) {
    raise(err, __LINE__, 7, "ACHD: Incompatible ACHD configuration (uncompressed Fillmap with streamed/HAD Fillmap)",
          "achd_init_inst");
    return false;
  }

  // Cleared before the first allocation, so that the cleanup helpers can tell what was really
  // created.
  inst->ahi_HashIds = nullptr;
  inst->ahi_HashKeys = nullptr;
  inst->ahi_HashCapacity = 0;
  inst->ahi_HashFree = 0;
  inst->ahi_QTableCount = 0;
  inst->ahi_EdgeCmp = nullptr;
  inst->ahi_LossyCmp = nullptr;
  inst->ahi_Unfilled = nullptr;
  inst->ahi_EdgeDcmp = nullptr;
  inst->ahi_LossyDcmp = nullptr;

  if (options->aop_Lossy) {
    if (!ASGS_idx_inst_new_ex(mem_inst, err, sizeof(ACHD_QTableElement), achd_qtable_free, mem_inst, 0, 0,
                              &inst->ahi_QTablePool)) {
      return false;
    }
    // One block holds both arrays: with 32 slots, words 0 to 31 are the ids and words 32 to 63 the
    // keys.
    const uint64_t bytes = uint64_t{kAchdHashInitialCapacity} * kHashEntryBytes;
    auto* block = static_cast<uint32_t*>(GMM_alloc(gmm, bytes, 0));
    if (!block) {
      raise(err, __LINE__, 1, "ACHD: Failed to allocate memory for qtable hashtable", "achd_init_inst");
      // The pool is deleted by hand because ahi_HashIds is still null, and table_store_delete
      // would return without touching it.
      ASGS_idx_inst_delete(&inst->ahi_QTablePool);
      return false;
    }
    for (uint32_t i = 0; i < 2 * kAchdHashInitialCapacity; ++i) block[i] = kAchdHashEmpty;
    inst->ahi_HashIds = block;
    inst->ahi_HashKeys = block + kAchdHashInitialCapacity;
    inst->ahi_HashCapacity = kAchdHashInitialCapacity;
    inst->ahi_HashFree = kAchdHashInitialCapacity;
  }

  // After the first failure the remaining constructors are skipped and control falls through to
  // the cleanup below.
  bool ok = true;
  if (options->aop_Compress) {
    if (ok && options->aop_Edge) ok = (inst->ahi_EdgeCmp = ACEE_cmp_inst_create(mem_inst, os_inst, s, err)) != nullptr;
    if (ok && options->aop_Lossy) ok = (inst->ahi_LossyCmp = ACEJ_cmp_inst_create(mem_inst, err, &s->achs_Lossy)) != nullptr;
  }
  if (options->aop_Decompress) {
    if (ok && options->aop_Edge) ok = (inst->ahi_EdgeDcmp = ACEE_dcmp_inst_create(mem_inst, err)) != nullptr;
    if (ok && options->aop_Lossy) ok = (inst->ahi_LossyDcmp = ACEJ_dcmp_inst_create(mem_inst, err, &s->achs_Lossy)) != nullptr;
  }
  if (ok) return true;
  // Every codec instance is one allocation, so its destroy operation is a plain free.
  codec_instances_delete(inst);
  table_store_delete(inst);
  return false;
}

ACHD_Inst* ACHD_create(TIMM_Inst* mem_inst, TIOS_Inst* os_inst, uint8_t compress, uint8_t decompress,
                       const char* file_name, uint8_t log_data, uint8_t log_head, GER_Inst* err,
                       const ARR_RocCapabilities* capabilities, uint16_t ser_fillmap_ver, uint8_t large_jobs) {
  const GER_Diag diag{GER_location(kAchdFileId, __LINE__), "ACHD: Insufficient memory to satisfy ACHD instance allocation.",
                      "ACHD_create", kSourceFile, nullptr};
  auto* inst = static_cast<ACHD_Inst*>(achd_alloc_or_raise(mem_inst, sizeof(ACHD_Inst), err, diag));
  if (!inst) return nullptr;
  // Zeroes the fields that achd_init_inst never writes, such as ahi_MaxBytesPerPixel and
  // ahi_LossyUsed.
  std::memset(inst, 0, sizeof *inst);
  // Filled by position: the two leading ones ask for the edge and the lossy codec, and the rest
  // must follow the member order of ACHD_Options.
  const ACHD_Options options{1, 1, compress, decompress, log_data, log_head, large_jobs};
  if (!achd_init_inst(inst, mem_inst, os_inst, &options, file_name, err, capabilities, ser_fillmap_ver)) {
    // Frees just the record, as achd_init_inst has already released what it made.
    GMM_free(TIMM_get_gmm(mem_inst), inst);
    return nullptr;
  }
  return inst;
}

// The record goes last because the table store reads its allocator from it. That allocator must
// therefore outlive the manager.
void ACHD_destroy(ACHD_Inst* inst) {
  if (!inst) return;
  codec_instances_delete(inst);
  table_store_delete(inst);
  GMM_free(TIMM_get_gmm(inst->ahi_Alloc), inst);
}

// Totals are taken in two groups, first the record with its tables and hash, then the codec
// instances. Adding them relies on the estimator starting again from zero after the first take.
// With three stored tables and 32 slots, the tables add 384 bytes and the hash 256.
uint64_t ACHD_estimate_inst_memory(ACHD_Inst* inst, ARR_MemEstimator* est) {
  ARR_mem_estimator_add(est, 1, sizeof(ACHD_Inst));
  ARR_mem_estimator_add(est, 1, uint64_t{kAchdQTableBytes} * inst->ahi_QTableCount);
  ARR_mem_estimator_add(est, 1, uint64_t{kHashEntryBytes} * inst->ahi_HashCapacity);
  uint64_t total = ARR_mem_estimator_take_total(est);
  if (inst->ahi_EdgeCmp) ARR_mem_estimator_add(est, 1, sizeof(ACEE_CmpInst));
  if (inst->ahi_LossyCmp) ARR_mem_estimator_add(est, 1, sizeof(ACEJ_CmpInst));
  if (inst->ahi_EdgeDcmp) ARR_mem_estimator_add(est, 1, sizeof(ACEE_DcmpInst));
  if (inst->ahi_LossyDcmp) ARR_mem_estimator_add(est, 1, sizeof(ACEJ_DcmpInst));
  total += ARR_mem_estimator_take_total(est);
  return total;
}
