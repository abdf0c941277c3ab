// The codec blocks of the fillmap byte stream: the quantisation-table block, the codec
// header, the image-job header and the JPEG-LS header, with their readers.
#include <algorithm>
#include <atomic>
#include <cstring>

// Writes and reads the codec part of a fillmap stream, and runs image compression jobs from begin
// through tiles to end. The two halves meet in the instance and the job: begin and the tiles fill
// in modes, sampling, table ids and usage flags, and the serialisers later turn these into bytes.
// The blocks carry no field tags, so a reader must take the same branches on version, mode and
// flags as the writer. In a job, begin opens the writer and then the cluster, each tile passes
// through both, and end closes the writer before it deletes the cluster.
#define ASUS_FILE_ID 10814
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-cluster.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/asus/asus.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

// Stops the build if the id defined ahead of the includes and the shared constant drift apart.
static_assert(ASUS_FILE_ID == kAsusCodecsFileId);

namespace {

constexpr const char* kSourceFile = "ostra\\arr\\ac\\achd\\achd-cmp-img-builder-driver";
constexpr uint16_t kZigzagVersion = 200;  // from this version tables go out in zigzag order
// The coding byte holds the live channel count in its low four bits and two flags at the top; bits
// 0x30 stay zero.
constexpr uint8_t kCodingMethodBit = 0x80;
constexpr uint8_t kCodingYccBit = 0x40;
constexpr uint8_t kCodingChannelsMask = 0x0F;

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag diag{GER_location(kAchdCmpImgBuilderDriverFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &diag);
}

// Both table functions ask this of the instance's settings, not of the stream, so the version must
// be set before tables are read.
bool zigzag_form(const ACHD_Inst* achd) { return achd->ahi_Settings.achs_SerFillmapVersion >= kZigzagVersion; }

// Asks for one item of the full size, so a short read counts as a failure.
bool read_exact(GIO_Stream* stream, void* data, uint64_t size) { return GIO_read(stream, data, size, 1) == 1; }

// Puts the low byte first whatever the host's byte order: bytes 0x34, 0x12 give 0x1234.
bool read_u16(GIO_Stream* stream, uint16_t* v, GER_Inst* err, const char* function) {
  uint8_t b[2];
  if (!read_exact(stream, b, sizeof b)) {
    raise(err, __LINE__, 3, "GIO_write - could not read 16 bit value", function);
    return false;
  }
  *v = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

}  // namespace

bool ACHD_q_tables_serialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err) {
  // An instance without a hash still writes a count, zero, so the block is present in the stream.
  const uint32_t count = achd->ahi_HashIds ? achd->ahi_QTableCount : 0;
  if (!ASUS_serialise_uint16(stream, static_cast<uint16_t>(count), err)) return false;
  const bool zigzag = zigzag_form(achd);
  // Ids are not written: a table's position is its id. The ascending order is what keeps the ids
  // in the image-job headers valid after reading.
  for (uint32_t id = 0; id < count; ++id) {
    const auto* e = static_cast<const ACHD_QTableElement*>(ASGS_idx_element_get(&achd->ahi_QTablePool, id));
    const uint16_t* t = e ? e->aqe_Table : nullptr;
    if (!t) return false;
    if (!zigzag) {
      if (GIO_write(stream, t, kAchdQTableBytes, 1) != 1) {
        raise(err, __LINE__, 3, "GIO_write - could not write byte stream", "ACHD_q_tables_serialise");
        return false;
      }
      continue;
    }
    // Entry k of the stream is the table entry at kAcejZigzag[k]; the reader stores through the
    // same index and so restores the natural order.
    for (uint32_t k = 0; k < kAchdQTableEntries; ++k) {
      if (!ASUS_serialise_uint16(stream, t[kAcejZigzag[k]], err)) return false;
    }
  }
  return true;
}

// Rebuilds the store from the stream, giving each table its position as id. The hash must exist
// beforehand, since each table is also entered there. A failure drops the table in hand but keeps
// those already read.
bool ACHD_q_tables_deserialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err) {
  static constexpr const char* kFunction = "ACHD_q_tables_deserialise";
  if (!achd->ahi_HashIds) return false;
  uint16_t count = 0;
  if (!read_u16(stream, &count, err, kFunction)) return false;
  GMM_Inst* gmm = TIMM_get_gmm(achd->ahi_Alloc);
  const bool zigzag = zigzag_form(achd);
  for (uint32_t id = 0; id < count; ++id) {
    auto* e = static_cast<ACHD_QTableElement*>(ASGS_idx_element_alloc_having_id(&achd->ahi_QTablePool, id));
    if (!e) {
      raise(err, __LINE__, 1, "Alloc mem failed in ASGS_idx_element_alloc_having_id", kFunction);
      return false;
    }
    auto* copy = static_cast<uint16_t*>(GMM_alloc(gmm, kAchdQTableBytes, 0));
    if (!copy) {
      // The element holds no copy yet: its free callback must not run.
      ASGS_idx_element_delete_no_callback(&achd->ahi_QTablePool, id);
      raise(err, __LINE__, 1, "ACHD: Failed to allocate memory for q-table on deserialisation", kFunction);
      return false;
    }
    *e = ACHD_QTableElement{copy, 0};
    bool ok = true;
    if (!zigzag) {
      ok = read_exact(stream, copy, kAchdQTableBytes);
      if (!ok) raise(err, __LINE__, 3, "GIO_read - could not read table", kFunction);
    } else {
      for (uint32_t k = 0; ok && k < kAchdQTableEntries; ++k) ok = read_u16(stream, &copy[kAcejZigzag[k]], err, kFunction);
    }
    // A table read in part, or one the hash cannot take, is dropped: the store keeps
    // only whole tables that a later equal table finds again.
    if (ok && !achd_hash_table_insert(achd, achd_qtable_key(copy), id)) {
      raise(err, __LINE__, 1, "ACHD: Failed to re-allocate memory for bitmap hashtable", kFunction);
      ok = false;
    }
    if (!ok) {
      // The element already owns the copy here, so the pool's callback releases it and no separate
      // free is needed.
      ASGS_idx_element_delete(&achd->ahi_QTablePool, id);
      return false;
    }
    // Moves on after each whole table: if the table with id 3 fails, the count stays 3 and ids 0
    // to 2 remain readable.
    achd->ahi_QTableCount = id + 1;
  }
  return true;
}

// Each flag decides whether its fields follow: a zero edge flag is followed directly by the lossy
// flag, and a zero lossy flag ends the header. A used codec whose instance is absent writes zeros,
// which keeps the layout intact.
bool ACHD_codec_header_serialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err) {
  const uint8_t edge = achd->ahi_EdgeOrPaletteUsed ? 1 : 0;
  if (!ASUS_serialise_uint8(stream, edge, err)) return false;
  if (edge) {
    const uint32_t regions = achd->ahi_EdgeCmp ? achd->ahi_EdgeCmp->aeci_MaxRegions : 0;
    if (!ASUS_serialise_uint16(stream, static_cast<uint16_t>(regions), err)) return false;
  }
  const uint8_t lossy = achd->ahi_LossyUsed ? 1 : 0;
  if (!ASUS_serialise_uint8(stream, lossy, err)) return false;
  if (lossy) {
    const ACEJ_CmpInst* j = achd->ahi_LossyCmp;
    const uint8_t blocks = j ? j->aci_MaxBlocks : 0;
    const uint8_t fine16 = j && j->aci_Fine16 && !achd->ahi_Settings.achs_Lossy.ajs_SecondLossy ? 1 : 0;
    if (!ASUS_serialise_uint8(stream, blocks, err) || !ASUS_serialise_uint8(stream, fine16, err)) return false;
  }
  return true;
}

// Six fixed bytes come first, the compression mode last among them, because the mode tells a
// reader which fields follow. The lossy fields appear for modes ALL and LOSSY, the region limit
// for modes other than LOSSY, so ALL carries both.
bool ACHD_image_job_serialise(ACHD_Inst* achd, const ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err) {
  const uint8_t head[] = {job->aij_ColourChannels, job->aij_Alpha,       job->aij_BitsPerSample,
                          job->aij_DescFlag,       job->aij_ColourTransform, static_cast<uint8_t>(job->aij_CmpMode)};
  for (uint8_t b : head) {
    if (!ASUS_serialise_uint8(stream, b, err)) return false;
  }
  const uint32_t mode = job->aij_CmpMode;
  if (mode == ACHD_CMP_MODE_ALL || mode == ACHD_CMP_MODE_LOSSY) {
    // Three live channels with the method bit and YCC set give 0x03 | 0x80 | 0x40 = 0xC3.
    uint8_t coding = static_cast<uint8_t>(job->aij_Partition.asj_LiveChannels & kCodingChannelsMask);
    if (job->aij_BmpCmpMethod & 1) coding |= kCodingMethodBit;
    if (achd->ahi_Settings.achs_Lossy.ajs_UseYcc) coding |= kCodingYccBit;
    if (!ASUS_serialise_uint8(stream, coding, err) ||
        !ASUS_serialise_uint8(stream, static_cast<uint8_t>(job->aij_Sampling), err)) {
      return false;
    }
    for (uint32_t id : job->aij_QTableIds) {
      if (!ASUS_serialise_uint32(stream, id, err)) return false;
    }
  }
  if (mode != ACHD_CMP_MODE_LOSSY && !ASUS_serialise_uint32(stream, job->aij_MaxRegions, err)) return false;
  return true;
}

bool ACHD_jpegls_header_serialise(const ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err) {
  // A missing header is written as length zero, whatever the length field says.
  const uint8_t n = job->aij_JpegLs ? job->aij_JpegLsLength : 0;
  if (!ASUS_serialise_uint8(stream, n, err)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!ASUS_serialise_uint8(stream, job->aij_JpegLs[i], err)) return false;
  }
  return true;
}

bool ACHD_jpegls_header_deserialise(ACHD_Inst* achd, ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err) {
  static constexpr const char* kFunction = "ACHD_jpegls_header_deserialise";
  uint8_t n = 0;
  if (!read_exact(stream, &n, 1)) {
    raise(err, __LINE__, 3, "GIO_write - could not read 8 bit value", kFunction);
    return false;
  }
  // No header in the stream counts as success and leaves the job's fields as they were.
  if (n == 0) return true;
  GMM_Inst* gmm = TIMM_get_gmm(achd->ahi_Alloc);
  auto* bytes = static_cast<uint8_t*>(GMM_alloc(gmm, n, 0));
  if (!bytes) {
    raise(err, __LINE__, 1, "TIMM_alloc - could not allocate memory for JPEG-LS header", kFunction);
    return false;
  }
  // The bytes are read in full before the job is touched, so a failed read keeps the header it
  // held.
  if (!read_exact(stream, bytes, n)) {
    raise(err, __LINE__, 3, "GIO_write - could not read 8 bit value", kFunction);
    GMM_free(gmm, bytes);
    return false;
  }
  // A header the job already held came from the same allocator (deleting the job frees it there).
  if (job->aij_JpegLs) GMM_free(gmm, job->aij_JpegLs);
  job->aij_JpegLs = bytes;
  job->aij_JpegLsLength = n;
  return true;
}

// ---- image compression operations ----

namespace {

constexpr uint8_t kMaxLevel8 = 11;
constexpr uint8_t kBaselineLevel8 = 2;
constexpr uint8_t kBaselineLevel16 = 3;

void raise_op(GER_Inst* err, uint32_t line, const char* message, const char* function) {
  GER_Diag diag{GER_location(kAchdCmpImgBuilderDriverFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, 1, &diag);
}

}  // namespace

// Turns the requested sampling method into the code for the job's channel count, alpha included.
// Without YCC, or with one channel, the code is 0. Method 4 becomes 13 with four channels and
// stays 4 with three, while method 13 with three channels becomes 4.
uint32_t achd_sampling_code(int32_t m, uint8_t channels, uint8_t use_ycc) {
  if (!use_ycc || channels == 1) return 0;
  switch (m) {
    case 1: return channels == 3 ? 1 : 0;
    case 2: return channels == 4 ? 15 : 2;
    case 3: return channels == 4 ? 14 : 3;
    case 4: return channels == 4 ? 13 : 4;
    case 13: return channels == 3 ? 4 : 13;
    default: return static_cast<uint32_t>(m);
  }
}

// Sets the job up in dependent steps: basic fields, sampling layout, quality level, writer,
// cluster. A failed step clears ok, which skips the later ones and leads to the shared clean-up at
// the end. The level is written back through target_quality even when the set-up is refused.
bool ACHD_cmp_image_begin(ACHD_Inst* achd, ASBD_Inst* asbd, ACHD_ImgJob* job, uint32_t* target_quality,
                          uint32_t num_tiles, uint8_t in_order, uint32_t cmp_mode, uint32_t bmp_cmp_method,
                          int32_t sampling_method, uint16_t edge_metric, uint16_t* quantisation_factor,
                          ACHD_CmpHandle* handle, GER_Inst* err) {
  static constexpr const char* kFunction = "ACHD_cmp_image_begin";
  handle->ach_Job = job;
  handle->ach_Writer = nullptr;
  handle->ach_Cluster = nullptr;
  ACHD_CodecSettings& s = achd->ahi_Settings;
  job->aij_Partition.asj_Closed = 0;
  // Rounds up to whole bytes: 1 bit takes 1 byte, 12 bits take 2.
  job->aij_BytesPerPixel = static_cast<uint8_t>((job->aij_BitsPerPixel + 7) / 8);
  job->aij_BmpCmpMethod = bmp_cmp_method;
  job->aij_CmpMode = cmp_mode;
  job->aij_Channels = static_cast<uint8_t>(job->aij_Alpha + job->aij_ColourChannels);
  job->aij_StreamImage = s.achs_StreamImage;
  // A running maximum over the instance's jobs, so a job with narrower pixels does not lower it.
  achd->ahi_MaxBytesPerPixel = std::max(achd->ahi_MaxBytesPerPixel, job->aij_BytesPerPixel);
  job->aij_TileCount = num_tiles;
  job->aij_Partition.asj_TileCount = num_tiles;
  job->aij_Partition.asj_InOrder = in_order;
  // Clears ids left from an earlier use of the job, which could otherwise name tables this job
  // never stored.
  for (uint32_t& id : job->aij_QTableIds) id = kAchdNoQTable;
  const uint32_t sampling = achd_sampling_code(sampling_method, job->aij_Channels, s.achs_Lossy.ajs_UseYcc);
  // Modes numbered above ACHD_CMP_MODE_EDGE are refused before a writer or cluster exists.
  bool ok = cmp_mode > ACHD_CMP_MODE_EDGE ? false : true;
  if (ok && (cmp_mode == ACHD_CMP_MODE_ALL || cmp_mode == ACHD_CMP_MODE_LOSSY)) {
    // Codes without a layout leave no MCU to code: refuse them here.
    ok = achd_job_sampling_layout(job, sampling) && job->aij_McuWidth && job->aij_McuHeight;
    if (ok) {
      // Counts whole MCUs only. A 64 x 64 tile with 16 x 16 MCUs gives 4 rows of 4, so 16 per
      // tile.
      job->aij_McuRows = static_cast<uint16_t>(job->aij_TileHeight / job->aij_McuHeight);
      job->aij_McusPerRow = static_cast<uint16_t>(job->aij_TileWidth / job->aij_McuWidth);
      job->aij_McusPerTile = static_cast<uint16_t>(job->aij_McuRows * job->aij_McusPerRow);
    }
  } else if (ok) {
    job->aij_Sampling = sampling;
  }
  if (!ok) {
    raise_op(err, __LINE__, "ACHD: Unsupported image compression set-up.", kFunction);
  }
  // Modes without lossy coding, and refused set-ups, stay at level 1.
  uint32_t level = 1;
  if (ok && (cmp_mode == ACHD_CMP_MODE_ALL || cmp_mode == ACHD_CMP_MODE_LOSSY)) {
    if (bmp_cmp_method == ACHD_BMP_SPECTRAL) {
      const uint8_t n = achd_job_levels_init(job);
      // The caller's request is limited to the levels the job has. The baseline method below
      // ignores the request and uses a fixed level by sample depth.
      level = std::min<uint32_t>(*target_quality, n);
    } else {
      level = job->aij_BitsPerSample == 16 ? kBaselineLevel16 : kBaselineLevel8;
    }
    // Samples that are not 16 bits wide get a further cap: a request of 20 with 15 levels gives 15
    // above and 11 here.
    if (job->aij_BitsPerSample != 16) level = std::min<uint32_t>(level, kMaxLevel8);
  }
  level &= 0xFF;
  *target_quality = level;
  job->aij_Quality = ACHD_quality_level(job, static_cast<int32_t>(level));
  if (ok) {
    // 64-bit: a large job of wide pixels passes 2^32 bytes.
    const uint64_t request = uint64_t{job->aij_TileWidth} * job->aij_BytesPerPixel * job->aij_TileHeight * num_tiles;
    handle->ach_Writer = ASBD_partition_writer_create(asbd, request, job->aij_Quality, in_order, &job->aij_Partition,
                                                      s.achs_LargeJobs);
    if (!handle->ach_Writer) {
      raise_op(err, __LINE__, "ASBD: failed to create an ASBD handle.", kFunction);
      ok = false;
    }
  }
  if (ok) {
    // Comes after the writer because the cluster is given it at creation.
    handle->ach_Cluster = achd_cmp_img_cluster_create(achd, handle->ach_Writer, job, edge_metric, quantisation_factor, err);
    if (!handle->ach_Cluster) {
      // Takes back the writer and its partition, leaving a handle that the tile call refuses.
      ASBD_partition_writer_close(handle->ach_Writer);
      achd_job_release(asbd, &job->aij_Partition);
      handle->ach_Writer = nullptr;
      ok = false;
    }
  }
  if (ok) {
    job->aij_CountedBytes = 0;
    // While an atomic_ref to this counter exists, other threads must also reach it through
    // atomic_ref.
    std::atomic_ref<uint32_t>(job->aij_LossyPixels).store(0);
    job->aij_JpegLsLength = 0;
    job->aij_JpegLs = nullptr;
    job->aij_Reserved2 = 0;
    return true;
  }
  // A failed begin leaves no header behind: the pointer is cleared after the free so that deleting
  // the job does not free it twice.
  if (job->aij_JpegLs) GMM_free(TIMM_get_gmm(achd->ahi_Alloc), job->aij_JpegLs);
  job->aij_JpegLs = nullptr;
  job->aij_JpegLsLength = 0;
  return false;
}

bool ACHD_cmp_image_tile(ACHD_Inst*, ACHD_CmpHandle* handle, uint32_t tile_id, uint8_t* buffer, uint32_t row_step,
                         GER_Inst* err) {
  auto* c = static_cast<ACHD_CmpCluster*>(handle->ach_Cluster);
  ASBD_PartitionWriter* w = handle->ach_Writer;
  if (!c || !w) return false;
  // Both descriptors live on the stack, which suffices because the cluster's steps for this tile
  // run before the function returns.
  ACHD_TileSource t{buffer, row_step, {0, 0}};
  const ACHD_SourceDesc d{ACHD_SRC_TILE, &t};
  bool ok = asbd_partition_tile_begin(w, tile_id);
  if (ok) {
    c->acc_SetTile(c, tile_id);
    // Analysis comes before compression, and the writer's tile is ended only after Finish has
    // succeeded. A failure in between goes to the abort below.
    ok = c->acc_SetSource(c, &d) && c->acc_Analyse(c) && c->acc_Compress(c) && c->acc_Finish(c) &&
         asbd_partition_tile_end(w);
  }
  if (ok) return true;
  raise_op(err, __LINE__, "ACHD: Failed to compress the tile.", "ACHD_cmp_image_tile");
  achd_partition_tile_abort(handle);
  return false;
}

// Closes the writer first; if that fails, the handle keeps both writer and cluster. Once closed,
// the writer pointer is cleared so that another call does not close it again. A handle with no
// writer or no cluster is accepted, and fillmap jobs end here too.
bool ACHD_cmp_img_end(ACHD_Inst*, ACHD_CmpHandle* handle) {
  if (handle->ach_Writer) {
    if (!ASBD_partition_writer_close(handle->ach_Writer)) return false;
    handle->ach_Writer = nullptr;
  }
  // The operation table picks the matching destructor, so image and fillmap clusters are both
  // handled.
  if (auto* c = static_cast<ACHD_CmpCluster*>(handle->ach_Cluster)) c->acc_Delete(c);
  handle->ach_Cluster = nullptr;
  handle->ach_Job = nullptr;
  return true;
}
