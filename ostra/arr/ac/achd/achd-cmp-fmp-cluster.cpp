// The fillmap compression cluster: the tile prefix (code and MDCS flag), then the
// fillmap engine's data.
#include <cstring>

#include "ostra/arr/ac/achd/achd-fmp.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Codes one fillmap tile at a time behind the common cluster operation table, leaving the coding
// itself to an engine made at creation. For a tile, set_tile clears the prefix and begins the
// engine, set_source hands it the input, and finish writes the prefix, runs the engine and ends
// it. The engine is given the addresses of the cluster's settings and MDCS flag, so the cluster
// must outlive it.
constexpr uint8_t kPrefixCodeBits = 2;
constexpr uint8_t kMdcsFlagBits = 1;

ACHD_CmpFmpCluster* fmp(ACHD_CmpCluster* c) { return reinterpret_cast<ACHD_CmpFmpCluster*>(c); }

bool set_tile(ACHD_CmpCluster* cc, uint32_t tile) {
  ACHD_CmpFmpCluster* c = fmp(cc);
  cc->acc_TileId = tile;
  c->afc_PrefixCode = 0;
  c->afc_MdcsFlag = 0;
  return c->afc_Engine->afe_Ops.aen_Begin(&c->afc_Engine->afe_Ops);
}

bool set_source(ACHD_CmpCluster* cc, const ACHD_SourceDesc* src) {
  ACHD_CmpFmpCluster* c = fmp(cc);
  if (!src) return false;
  // The engine gets the address of a local copy, which is valid only during this call.
  const ACHD_SourceDesc copy = *src;
  return c->afc_Engine->afe_Ops.aen_AddInput(&c->afc_Engine->afe_Ops, &copy);
}

bool yes(ACHD_CmpCluster*) { return true; }

bool finish(ACHD_CmpCluster* cc) {
  ACHD_CmpFmpCluster* c = fmp(cc);
  ACHD_Engine* e = &c->afc_Engine->afe_Ops;
  // The prefix goes out before the engine runs, so a flag changed during the run would come too
  // late for this tile. With fillmap compression on it takes 2 + 1 = 3 bits; otherwise the flag
  // alone is written.
  const bool ok = c->afc_Settings.achs_CompressFillmap
                      ? ASBD_put_bits(c->afc_Writer, 0, c->afc_PrefixCode, kPrefixCodeBits) &&
                            ASBD_put_bits(c->afc_Writer, 0, c->afc_MdcsFlag, kMdcsFlagBits)
                      : ASBD_write_bits_aligned(c->afc_Writer, 0, c->afc_MdcsFlag, 1);
  if (!ok || !e->aen_Run(e)) return false;
  return e->aen_End(e);
}

bool abandon(ACHD_CmpCluster* cc) {
  ACHD_CmpFmpCluster* c = fmp(cc);
  if (c && c->afc_Engine) c->afc_Engine->afe_Ops.aen_End(&c->afc_Engine->afe_Ops);
  return true;
}

void destroy(ACHD_CmpCluster* cc) {
  ACHD_CmpFmpCluster* c = fmp(cc);
  if (!c) return;
  // The engine goes before the memory it was given addresses into. The writer and the record are
  // not owned by the cluster and are left alone.
  if (c->afc_Engine) c->afc_Engine->afe_Ops.aen_Delete(&c->afc_Engine->afe_Ops);
  GMM_free(TIMM_get_gmm(c->afc_Alloc), c);
}

}  // namespace

ACHD_CmpFmpCluster* achd_cmp_fmp_cluster_create(ACHD_Inst* achd, ASBD_PartitionWriter* writer, ACHD_FmpRecord* record,
                                                uint8_t merging, GER_Inst* err) {
  auto* alloc = static_cast<TIMM_Inst*>(ASTS_get(achd->ahi_Os, 0));
  if (!alloc) alloc = achd->ahi_Alloc;
  const GER_Diag diag{GER_location(kAchdCmpFmpClusterFileId, __LINE__),
                      "ACHD: failed to allocate mem for a fillmap compression cluster.", "achd_cmp_fmp_cluster_create",
                      "ostra\\arr\\ac\\achd\\achd-cmp-fmp-cluster", nullptr};
  auto* c = static_cast<ACHD_CmpFmpCluster*>(achd_alloc_or_raise(alloc, sizeof(ACHD_CmpFmpCluster), err, diag));
  if (!c) return nullptr;
  std::memset(c, 0, sizeof *c);
  // The fillmap tile driver calls only SetTile, SetSource and Finish; the operation left null here
  // has no function behind it.
  c->afc_Ops = ACHD_CmpCluster{achd, 0, set_tile, set_source, yes, nullptr, finish, abandon, destroy};
  c->afc_Writer = writer;
  c->afc_Record = record;
  // Kept because destroy must free through the allocator chosen above, which may differ from the
  // instance's own.
  c->afc_Alloc = alloc;
  c->afc_Settings = achd->ahi_Settings;
  const uint8_t hw = c->afc_Settings.achs_StreamImageMode == ARR_STREAM_IMAGE_FOR_HWDEC ? 1 : 0;
  c->afc_Engine = ACEE_cmp_fmp_engine_create(achd->ahi_EdgeCmp, writer, &c->afc_Settings, &record->afr_Job, c,
                                             &c->afc_MdcsFlag, merging, hw, err);
  if (!c->afc_Engine) {
    GMM_free(TIMM_get_gmm(alloc), c);
    return nullptr;
  }
  return c;
}
