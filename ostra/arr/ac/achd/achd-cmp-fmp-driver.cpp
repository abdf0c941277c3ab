// The fillmap compression driver: begin, one call per tile, end and delete of a
// fillmap job.
#include "ostra/arr/ac/achd/achd-fmp.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

// Carries a fillmap job from set-up to deletion by treating it as an image job embedded in the
// fillmap record. Begin derives the job's fields, opens the partition writer and then builds the
// cluster on top of it; the handle passes both on to the tile and end calls. A tile call runs the
// cluster's steps between the writer's tile begin and tile end. End and delete reuse the image
// functions, so the embedded job has to stay in the form they expect.
bool ACHD_cmp_fillmap_begin(ACHD_Inst* achd, ACHD_FmpRecord* record, uint32_t fmp_id, uint32_t page_id, uint32_t,
                            uint8_t, uint32_t target_quality, uint32_t num_tiles, uint8_t spooling, uint8_t in_order,
                            uint8_t merging, ACHD_CmpHandle* handle, GER_Inst* err) {
  handle->ach_Job = record;
  handle->ach_Writer = nullptr;
  handle->ach_Cluster = nullptr;
  ACHD_ImgJob& job = record->afr_Job;
  job.aij_PageId = page_id;
  job.aij_FillmapId = fmp_id;
  job.aij_CmpMode = ACHD_CMP_MODE_LOSSLESS;
  job.aij_BmpCmpMethod = ACHD_BMP_BASELINE;
  job.aij_Quality = static_cast<uint8_t>(target_quality);
  // The two fields are base-2 logarithms of the tile's sides: 3 column bits and 3 row bits give 1
  // << 6 = 64 pixels.
  record->afr_TilePixels = 1u << (job.aij_ColumnBits + job.aij_RowBits);
  record->afr_Spooling = spooling;
  job.aij_StreamImage = spooling && achd->ahi_Settings.achs_StreamFillmap ? 1 : 0;
  job.aij_Reserved = job.aij_StreamImage;
  job.aij_Channels = static_cast<uint8_t>(job.aij_Alpha + job.aij_ColourChannels);
  job.aij_Partition.asj_InOrder = in_order;
  // Needs aij_Channels from above. Four channels of 16 bits give 4 * 2 = 8 bytes; other depths
  // count one byte per sample.
  job.aij_BytesPerPixel = static_cast<uint8_t>(job.aij_Channels * (job.aij_BitsPerSample == 16 ? 2 : 1));
  job.aij_Partition.asj_TileCount = num_tiles;
  job.aij_TileCount = num_tiles;
  job.aij_Partition.asj_Closed = 0;
  // 64-bit: wide samples and many tiles pass 2^32 bytes.
  const uint64_t request = uint64_t{job.aij_TileHeight} * job.aij_TileWidth * job.aij_BytesPerPixel * num_tiles;
  handle->ach_Writer = ASBD_partition_writer_create(record->afr_Store, request, static_cast<uint8_t>(target_quality), 0,
                                                    &job.aij_Partition, 0);
  if (!handle->ach_Writer) {
    GER_Diag diag{GER_location(kAchdCmpFmpDriverFileId, __LINE__), "ASBD: failed to create an ASBD handle.",
                  "ACHD_cmp_fillmap_begin", "ostra\\arr\\ac\\achd\\achd-cmp-fmp-driver", nullptr};
    GER_raise(err, kAseuArrClass, 1, &diag);
    return false;
  }
  handle->ach_Cluster = achd_cmp_fmp_cluster_create(achd, handle->ach_Writer, record, merging, err);
  if (!handle->ach_Cluster) {
    // Undoes the writer step, then clears the pointer so that a later tile call on this handle is
    // refused.
    ASBD_partition_writer_close(handle->ach_Writer);
    achd_job_release(record->afr_Store, &job.aij_Partition);
    handle->ach_Writer = nullptr;
    return false;
  }
  return true;
}

bool ACHD_cmp_fillmap_tile(ACHD_Inst*, ACHD_CmpHandle* handle, uint32_t tile_id, const ACHD_SourceDesc* tile) {
  auto* c = static_cast<ACHD_CmpCluster*>(handle->ach_Cluster);
  ASBD_PartitionWriter* w = handle->ach_Writer;
  if (!c || !w) return false;
  c->acc_TileId = tile_id;
  // The chain stops at the first step that fails, and the tile is then aborted as a whole.
  const bool ok = asbd_partition_tile_begin(w, tile_id) && c->acc_SetTile(c, tile_id) && c->acc_SetSource(c, tile) &&
                  c->acc_Finish(c) && asbd_partition_tile_end(w);
  if (!ok) achd_partition_tile_abort(handle);
  return ok;
}

// The image version closes the writer and deletes the cluster through its operation table, which
// leads to the fillmap cluster's own destroy.
bool ACHD_cmp_fillmap_end(ACHD_Inst* achd, ACHD_CmpHandle* handle) { return ACHD_cmp_img_end(achd, handle); }

void ACHD_delete_fillmap(ACHD_Inst* achd, ACHD_FmpRecord* record) {
  ACHD_delete_img(achd, record->afr_Store, &record->afr_Job);
}
