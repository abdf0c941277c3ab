// Decompression of stored image jobs tile by tile, and recompression of a whole image
// in another mode, quality and q-factor, replacing the old data only when every tile
// succeeded.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/achd/achd-cluster.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Moves stored tiles through one handle that pairs a partition reader with a decompression
// cluster: begin opens both, each tile call decodes into the caller's pixel buffer, and end closes
// them. Recompression runs this path over all tile ids with one shared tile buffer and feeds each
// decoded tile to a compression handle that writes a second job record. The caller's record keeps
// its data until both handles have closed, and is then overwritten by the new one.
constexpr const char* kSourceFile = "ostra\\arr\\ac\\achd\\achd-dcmp-img";
constexpr uint8_t kMarks = 4;

// The line comes in as an argument because __LINE__ has to be taken at the failing call; taken
// here, all errors would report this place.
void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag diag{GER_location(kAchdDcmpImgFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &diag);
}

// A row holds whole pixels, including samples the job does not carry, so a single plane lands in
// its own place. An 8-bit plane with one sample before it and two after gives (1 + 2) * 1 + 1 = 4
// bytes, 256 for a width of 64. Pixels that do not fill whole bytes are packed and rounded up: 1
// bit at width 64 gives 8 bytes.
uint32_t tile_row_bytes(const ACHD_ImgJob* job) {
  const uint32_t bps = job->aij_BitsPerSample == 16 ? 2 : 1;
  const uint32_t pixel = (uint32_t{job->aij_SamplesBefore} + job->aij_SamplesAfter) * bps + job->aij_BytesPerPixel;
  if (job->aij_BitsPerPixel % 8 != 0) return (uint32_t{job->aij_BitsPerPixel} * job->aij_TileWidth + 7) / 8;
  return pixel * job->aij_TileWidth;
}

}  // namespace

// On failure the reader and cluster are both null, so the caller has nothing to close. A null job
// fails without raising an error.
bool ACHD_dcmp_image_begin(ACHD_Inst* achd, ACHD_ImgJob* job, ASBD_Inst* asbd, int32_t, ACHD_DcmpHandle* handle,
                           GER_Inst* err) {
  static constexpr const char* kFunction = "ACHD_dcmp_image_begin";
  handle->adh_Job = job;
  handle->adh_Reader = nullptr;
  handle->adh_Cluster = nullptr;
  if (!job) return false;  // decoding without a job (persistent mode) is not offered
  handle->adh_Reader = ASBD_read_job_begin(asbd, &job->aij_Partition);
  if (!handle->adh_Reader) {
    raise(err, __LINE__, 1, "ASBD: failed to allocate mem for an ASBD handle.", kFunction);
    return false;
  }
  handle->adh_Cluster = achd_dcmp_img_cluster_create(achd, handle->adh_Reader, job);
  if (!handle->adh_Cluster) {
    raise(err, __LINE__, 1, "ACHD: failed to allocate mem for an image decompression cluster.", kFunction);
    if (!ASBD_read_job_end(handle->adh_Reader)) {
      raise(err, __LINE__, 1, "ACHD: failed ASBD_read_job_end in ACHD_dcmp_image_begin.", kFunction);
    }
    handle->adh_Reader = nullptr;
    return false;
  }
  return true;
}

// A tile without data succeeds with has_data 0 and leaves the pixel buffer alone. A failed decode
// still sets has_data to 1, so the return value must be tested first.
bool ACHD_dcmp_image_tile(ACHD_Inst*, ACHD_DcmpHandle* handle, uint32_t tile_id, uint8_t* col, uint32_t row_step,
                          uint8_t* has_data) {
  auto* c = static_cast<ACHD_DcmpImgCluster*>(handle->adh_Cluster);
  if (!c || !handle->adh_Reader) return false;
  if (!asbd_partition_tile_read_begin(handle->adh_Reader, tile_id)) {
    *has_data = 0;
    return true;
  }
  ACHD_DcmpCluster* ops = &c->adi_Ops;
  // The steps stop at the first failure, but the tile read begun above is ended either way.
  const bool ok = ops->adc_SetTile(ops, tile_id) && ops->adc_BeginTile(ops) && ops->adc_PrepareTile(ops) &&
                  ops->adc_DecodeTile(ops, col, row_step) && ops->adc_EndTile(ops);
  asbd_partition_tile_read_end(handle->adh_Reader);
  *has_data = 1;
  return ok;
}

// The cluster goes first because it was created on the reader. If the reader fails to close, it
// stays in the handle and a further call retries just that part.
bool ACHD_dcmp_image_end(ACHD_Inst*, ACHD_DcmpHandle* handle, TIMM_Inst*, uint8_t) {
  if (auto* c = static_cast<ACHD_DcmpImgCluster*>(handle->adh_Cluster)) c->adi_Ops.adc_Delete(&c->adi_Ops);
  handle->adh_Cluster = nullptr;
  if (handle->adh_Reader && !ASBD_read_job_end(handle->adh_Reader)) return false;
  handle->adh_Reader = nullptr;
  handle->adh_Job = nullptr;
  return true;
}

bool ACHD_recompress_image(ACHD_Inst* achd, ACHD_ImgJob* job, ASBD_Inst* asbd, uint32_t cmp_mode,
                           uint32_t target_quality, uint16_t* quantisation_factor, uint16_t edge_metric,
                           int32_t sampling_method, GER_Inst* err, uint8_t keep_tile_marks) {
  static constexpr const char* kFunction = "ACHD_recompress_image";
  GMM_Inst* gmm = TIMM_get_gmm(achd->ahi_Alloc);
  const uint32_t row_step = tile_row_bytes(job);
  // One tile's buffer serves the whole loop; the product is taken in 64 bits so that it cannot
  // wrap.
  auto* buffer = static_cast<uint8_t*>(GMM_alloc(gmm, uint64_t{row_step} * job->aij_TileHeight, 0));
  if (!buffer) {
    raise(err, __LINE__, 1, "TIMM failed to allocate mem for tile buffer.", kFunction);
    return false;
  }
  ACHD_DcmpHandle dh{};
  if (!ACHD_dcmp_image_begin(achd, job, asbd, -1, &dh, err)) {
    GMM_free(gmm, buffer);
    return false;
  }
  // The new job starts as a copy without data; the old one stays whole until the end.
  ACHD_ImgJob fresh = *job;
  // With the partition copied, deleting the new job after a failure would release the old job's
  // channels.
  std::memset(&fresh.aij_Partition, 0, sizeof fresh.aij_Partition);
  // The old buffer is freed on success, so a shared pointer would dangle in the record that
  // replaces it.
  fresh.aij_JpegLs = nullptr;
  fresh.aij_JpegLsLength = 0;
  ACHD_CmpHandle ch{};
  uint32_t quality = target_quality;
  bool ok = ACHD_cmp_image_begin(achd, asbd, &fresh, &quality, job->aij_TileCount, 1, cmp_mode, job->aij_BmpCmpMethod,
                                 sampling_method, edge_metric, quantisation_factor, &ch, err);
  if (!ok) {
    ACHD_dcmp_image_end(achd, &dh);
    GMM_free(gmm, buffer);
    return false;
  }
  for (uint32_t t = 0; ok && t < job->aij_TileCount; ++t) {
    uint8_t has_data = 0;
    if (!ACHD_dcmp_image_tile(achd, &dh, t, buffer, row_step, &has_data)) {
      raise(err, __LINE__, 9, "ACHD failed to decompress image tile.", kFunction);
      ok = false;
      break;
    }
    // Tiles without data are not passed to the compressor, and their marks are not copied.
    if (!has_data) continue;
    if (!ACHD_cmp_image_tile(achd, &ch, t, buffer, row_step, err)) {
      ok = false;
      break;
    }
    if (keep_tile_marks) {
      for (uint8_t m = 0; m < kMarks; ++m) {
        if (ASBD_tile_mark_test(&job->aij_Partition, t, m)) ASBD_tile_mark_set(&fresh.aij_Partition, t, m);
      }
    }
  }
  if (ok && !ACHD_cmp_img_end(achd, &ch)) {
    raise(err, __LINE__, 3, "ACHD_dcmp_image_end failed.", kFunction);
    ok = false;
  }
  if (!ok) {
    // Whatever the new compression holds goes; the old job stays as it was.
    if (ch.ach_Writer || ch.ach_Cluster) {
      // This is a second attempt if the end call above failed, and the first after a failed tile.
      // If it fails too, the cluster is deleted directly.
      if (!ACHD_cmp_img_end(achd, &ch)) {
        if (auto* c = static_cast<ACHD_CmpCluster*>(ch.ach_Cluster)) c->acc_Delete(c);
      }
    }
    ACHD_delete_img(achd, asbd, &fresh);
    ACHD_dcmp_image_end(achd, &dh);
    GMM_free(gmm, buffer);
    return false;
  }
  // The reader was opened on the old partition, so it must close before that partition is
  // released.
  if (!ACHD_dcmp_image_end(achd, &dh)) {
    raise(err, __LINE__, 3, "ACHD_dcmp_image_end failed.", kFunction);
    ACHD_delete_img(achd, asbd, &fresh);
    GMM_free(gmm, buffer);
    return false;
  }
  GMM_free(gmm, buffer);
  // Nothing can fail from here on. The old data is released before the assignment overwrites its
  // pointers, and the assignment hands the new data to the caller's record, so the local copy must
  // not be deleted.
  achd_job_release(asbd, &job->aij_Partition);
  if (job->aij_JpegLs) GMM_free(gmm, job->aij_JpegLs);
  *job = fresh;
  return true;
}
