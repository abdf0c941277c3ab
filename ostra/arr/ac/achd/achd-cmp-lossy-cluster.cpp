// The lossy member of an image cluster: the job's q-factor, its engine and the six
// quantisation tables stored once in the manager.
#include <cstring>

#include "ostra/arr/ac/achd/achd-cluster.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra\\arr\\ac\\achd\\achd-cmp-lossy-cluster";
constexpr const char* kRevision = "$Revision: 32687 $";

// The cast holds only while alc_Ops is the first member of ACHD_CmpLossyCluster, as callers pass
// the address of that member.
ACHD_CmpLossyCluster* lossy(ACHD_CmpCluster* c) { return reinterpret_cast<ACHD_CmpLossyCluster*>(c); }

bool set_tile(ACHD_CmpCluster* c, uint32_t tile) {
  c->acc_TileId = tile;
  return true;
}

bool set_source(ACHD_CmpCluster* c, const ACHD_SourceDesc* src) {
  ACHD_CmpLossyCluster* l = lossy(c);
  // The engine is handed a local copy, which lives only until this call returns.
  const ACHD_SourceDesc copy = *src;
  return l->alc_Engine->ace_Ops.aen_AddInput(&l->alc_Engine->ace_Ops, &copy);
}

// Fills the three hooks of the operations table for which this cluster has no work, reporting
// success.
bool yes(ACHD_CmpCluster*) { return true; }

void destroy(ACHD_CmpCluster* c) {
  ACHD_CmpLossyCluster* l = lossy(c);
  if (!l) return;
  // The engine goes first, since its pointer is stored in the cluster freed next.
  if (l->alc_Engine) l->alc_Engine->ace_Ops.aen_Delete(&l->alc_Engine->ace_Ops);
  GMM_free(TIMM_get_gmm(l->alc_Alloc), l);
}

}  // namespace

// Returns null on failure, having freed what it had built. The caller's q-factor may already have
// been replaced by then.
ACHD_CmpLossyCluster* achd_cmp_lossy_cluster_create(ACHD_Inst* achd, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                                    uint16_t* quantisation_factor, GER_Inst* err) {
  auto* alloc = static_cast<TIMM_Inst*>(ASTS_get(achd->ahi_Os, 0));
  if (!alloc) alloc = achd->ahi_Alloc;
  const GER_Diag diag{GER_location(kAchdCmpLossyClusterFileId, 117), "Couldn't allocate memory for ACHD_CmpLossyCluster",
                      "achd_cmp_lossy_cluster_create", kSourceFile, kRevision};
  auto* l = static_cast<ACHD_CmpLossyCluster*>(achd_alloc_or_raise(alloc, sizeof(ACHD_CmpLossyCluster), err, diag));
  if (!l) return nullptr;
  std::memset(l, 0, sizeof *l);
  // Remembered because destroy must free from the same allocator, which may be either of the two
  // above.
  l->alc_Alloc = alloc;
  // A copy, so the q-factor chosen below affects this cluster and not the manager's settings.
  l->alc_Settings = achd->ahi_Settings.achs_Lossy;
  // An out-of-range q-factor is replaced by the default, and the caller learns it.
  const uint16_t q = *quantisation_factor;
  if (q >= l->alc_Settings.ajs_QFactorMin && q <= l->alc_Settings.ajs_QFactorMax) {
    l->alc_Settings.ajs_QFactorDefault = q;
  } else {
    *quantisation_factor = l->alc_Settings.ajs_QFactorDefault;
  }
  l->alc_Job = job;
  // The engine receives the cluster's own settings, so the q-factor has to be settled before this
  // call.
  l->alc_Engine = ACEJ_cmp_engine_create(achd->ahi_LossyCmp, writer, job, &l->alc_Settings,
                                         achd->ahi_Settings.achs_RestartMarkers);
  if (!l->alc_Engine) {
    GER_Diag d2{GER_location(kAchdCmpLossyClusterFileId, 156), "Couldn't create an ACEJ compression engine",
                "achd_cmp_lossy_cluster_create", kSourceFile, kRevision};
    GER_raise(err, kAseuArrClass, 1, &d2);
    // No engine exists yet, so the memory is all there is to give back.
    GMM_free(TIMM_get_gmm(alloc), l);
    return nullptr;
  }
  l->alc_Ops = ACHD_CmpCluster{achd, 0, set_tile, set_source, yes, yes, yes, nullptr, destroy};
  for (uint8_t i = 0; i < kAchdQTableSlots; ++i) {
    if (!ACHD_store_qtables(achd, job, ACEJ_cmp_qtable(l->alc_Engine, i), i, err)) {
      // From here on a failure must also delete the engine, so it goes through destroy.
      destroy(&l->alc_Ops);
      return nullptr;
    }
  }
  return l;
}
