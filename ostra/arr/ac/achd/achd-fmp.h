// Fillmap compression: the fillmap store's job record, its driver operations and the
// fillmap cluster (tile prefix, then the edge codec's fillmap engine).
#pragma once

#include <cstdint>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-engine.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd-settings.h"

struct ACHD_Inst;
struct ASBD_Inst;
struct GER_Inst;
struct TIMM_Inst;

// The head of every fillmap record of the fillmap store.
struct ACHD_FmpRecord {
  ACHD_ImgJob afr_Job;
  ASBD_Inst* afr_Store;       // the fillmap's data
  uint32_t afr_TilePixels;    // 2^(column bits + row bits)
  uint8_t afr_Spooling;
};

struct ACHD_CmpFmpCluster {
  ACHD_CmpCluster afc_Ops;
  ASBD_PartitionWriter* afc_Writer;
  ACHD_FmpRecord* afc_Record;
  ACEE_FmpEngine* afc_Engine;
  ACHD_CodecSettings afc_Settings;  // the engine's copy
  uint32_t afc_PrefixCode;          // always 0
  uint8_t afc_MdcsFlag;             // set by the engine
  TIMM_Inst* afc_Alloc;
};

// Opens the fillmap job: one partition writer of target_quality channels and its
// cluster. False with the error raised and the handle empty. col_mode and col_depth are
// not used.
bool ACHD_cmp_fillmap_begin(ACHD_Inst* achd, ACHD_FmpRecord* record, uint32_t fmp_id, uint32_t page_id,
                            uint32_t col_mode, uint8_t col_depth, uint32_t target_quality, uint32_t num_tiles,
                            uint8_t spooling, uint8_t in_order, uint8_t merging, ACHD_CmpHandle* handle, GER_Inst* err);
// Compresses one tile (a descriptor whose record is an ACEE_FmpTile). A failed tile is
// rewound and false returned (nothing raised).
bool ACHD_cmp_fillmap_tile(ACHD_Inst* achd, ACHD_CmpHandle* handle, uint32_t tile_id, const ACHD_SourceDesc* tile);
// Closes the writer and deletes the cluster; false keeps the handle (call again).
bool ACHD_cmp_fillmap_end(ACHD_Inst* achd, ACHD_CmpHandle* handle);
// Releases the fillmap's data and marks the job deleted.
void ACHD_delete_fillmap(ACHD_Inst* achd, ACHD_FmpRecord* record);
ACHD_CmpFmpCluster* achd_cmp_fmp_cluster_create(ACHD_Inst* achd, ASBD_PartitionWriter* writer, ACHD_FmpRecord* record,
                                                uint8_t merging, GER_Inst* err);
// The cluster's fillmap engine (for the one-edge switch of flattened backgrounds).
inline ACEE_FmpEngine* ACHD_cmp_fmp_engine(ACHD_CmpHandle* handle) {
  return handle->ach_Cluster ? static_cast<ACHD_CmpFmpCluster*>(handle->ach_Cluster)->afc_Engine : nullptr;
}
