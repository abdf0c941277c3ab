// The compression manager's fillmap instance: the edge codec only, and the face's
// element manager kept beside the manager's record.
#include <cstring>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

// Allocates a zeroed fillmap record, initialises the manager inside it and returns a pointer to
// that inner manager, from which the accessor below gets back to the whole record. Null means that
// the allocation or the initialisation failed, with nothing left allocated for the record.
ACHD_Inst* ACHD_fmp_inst_create(TIMM_Inst* mem_inst, TIOS_Inst* os_inst, ASBD_Inst*, ARCM_Inst* arcm_inst,
                                uint8_t decompress, uint8_t compress, const char* file_name, GER_Inst* err,
                                const ARR_RocCapabilities* capabilities, uint16_t ser_fillmap_ver) {
  const GER_Diag diag{GER_location(kAchdFmpFileId, __LINE__), "ACHD: Insufficient memory to satisfy ACHD instance allocation.",
                      "ACHD_fmp_inst_create", "ostra\\arr\\ac\\achd\\achd-fmp", nullptr};
  auto* fmp = static_cast<ACHD_FmpInst*>(achd_alloc_or_raise(mem_inst, sizeof(ACHD_FmpInst), err, diag));
  if (!fmp) return nullptr;
  std::memset(fmp, 0, sizeof *fmp);
  // Null capabilities count as no large jobs.
  const uint8_t large_jobs = capabilities && capabilities->acc_LargeJobs ? 1 : 0;
  const ACHD_Options options{1, 0, compress, decompress, 0, 0, large_jobs};
  if (!achd_init_inst(&fmp->afi_Base, mem_inst, os_inst, &options, file_name, err, capabilities, ser_fillmap_ver)) {
    GMM_free(TIMM_get_gmm(mem_inst), fmp);
    return nullptr;
  }
  fmp->afi_Arcm = arcm_inst;
  return &fmp->afi_Base;
}

// The cast needs the manager to sit at the start of the record, and is valid just for instances
// made by ACHD_fmp_inst_create.
ARCM_Inst* ACHD_fmp_inst_arcm(ACHD_Inst* inst) { return reinterpret_cast<ACHD_FmpInst*>(inst)->afi_Arcm; }
