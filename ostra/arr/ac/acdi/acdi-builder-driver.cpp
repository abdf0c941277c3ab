// The image store's building side: flattened images begun part by part, their
// 64-row strips padded and compressed tile by tile, and flushed into the store's
// memory count; the sampling (transform) codes and job header bytes.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Builds compressed images from flattened pixels. Beginning an image makes one record for the
// colour channels and another for alpha, linked by id, and gives each writer a chain of handles
// with one handle per part. Writers then pad and compress strips tile by tile through those
// handles, and the flush ends the compressions, marks the records finished and adds their memory
// to the store. The other functions choose transform codes, derive format values and copy stored
// blocks into a chunk buffer.
constexpr const char* kSourceFile = "ostra/arr/ac/acdi/acdi-builder-driver";
constexpr uint32_t kFileId = 10999;
constexpr uint64_t kProgressiveFrom = 0x100000;  // bytes of a part above which it is progressive
constexpr uint32_t kTile = 64;
constexpr uint8_t kPad = 0xFF;

void raise(GER_Inst* err, uint32_t line, const char* message) {
  GER_Diag d{GER_location(kFileId, line), message, "ACDI_flattened_image_begin", kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
}

// Prefers the allocator found through adi_Os and falls back to the store's own. Handles are
// allocated and freed through this same lookup, so it must give the same answer both times.
TIMM_Inst* handle_alloc(ACDI_Inst* s) {
  TIMM_Inst* a = s->adi_Os ? static_cast<TIMM_Inst*>(ASTS_get(s->adi_Os, 0)) : nullptr;
  return a ? a : s->adi_Alloc;
}

// Frees the handles chained behind first but not first itself, which belongs to the caller's
// array. The link is read before its handle is freed.
void free_chain(ACDI_Inst* s, ACDI_WriteHandle* first) {
  for (ACDI_WriteHandle* h = first->awh_Next; h;) {
    ACDI_WriteHandle* next = h->awh_Next;
    GMM_free(TIMM_get_gmm(handle_alloc(s)), h);
    h = next;
  }
  first->awh_Next = nullptr;
}

}  // namespace

// Auto takes the 2x2 code: 4 for three channels, 13 for four. Other channel counts and unlisted
// settings give 0.
uint32_t acdi_transform_code(uint32_t setting, uint32_t channels) {
  if (channels == 3) {
    switch (setting) {
      case ARR_JPEG_SUBSAMPLE_AUTO: return 4;
      case ARR_JPEG_SUBSAMPLE_1x1: return 1;
      case ARR_JPEG_SUBSAMPLE_1x2: return 3;
      case ARR_JPEG_SUBSAMPLE_2x1: return 2;
      case ARR_JPEG_SUBSAMPLE_2x2: return 4;
      default: return 0;
    }
  }
  if (channels == 4) {
    switch (setting) {
      case ARR_JPEG_SUBSAMPLE_AUTO: return 13;
      case ARR_JPEG_SUBSAMPLE_1x1: return 12;
      case ARR_JPEG_SUBSAMPLE_1x2: return 14;
      case ARR_JPEG_SUBSAMPLE_2x1: return 15;
      case ARR_JPEG_SUBSAMPLE_2x2: return 13;
      default: return 0;
    }
  }
  return 0;
}

// Accepts a setting outside the table: from ARR_JPEG_SUBSAMPLE_N_MODES upwards it uses the 1x1
// codes, 1 for three channels and 12 for four.
uint32_t acdi_transform_code_any(uint32_t setting, uint32_t channels) {
  if (setting == ARR_JPEG_SUBSAMPLE_NONE) return 0;
  if (setting < ARR_JPEG_SUBSAMPLE_N_MODES) return acdi_transform_code(setting, channels);
  return channels == 3 ? 1 : channels == 4 ? 12 : 0;
}

// Unlike acdi_transform_code, the automatic setting looks at the image size. The result is 0
// unless capabilities exist, acc_UseYcc is set and the store has transforms enabled.
uint32_t acdi_transform_code_by_size(const ACDI_Inst* s, uint32_t channels, uint8_t size_class, uint64_t bytes) {
  constexpr uint64_t kSmall = 52428800;   // 50 MiB: images up to it keep full chroma
  constexpr uint64_t kLarge = 104857600;  // 100 MiB, for size class 9 and up
  constexpr uint8_t kLargeClass = 9;
  const ARR_RocCapabilities* roc = s->adi_RenderCaps ? &s->adi_RenderCaps->apc_RocCaps : nullptr;
  if (!roc || !roc->acc_UseYcc || !s->adi_TransformsEnabled) return 0;
  const auto pick = [channels](uint32_t three, uint32_t four) { return channels == 3 ? three : channels == 4 ? four : 0; };
  switch (roc->acc_JpegSubSampleSize) {
    case ARR_JPEG_SUBSAMPLE_AUTO:
      // For 60000000 bytes and three channels, class 8 is above its 52428800 limit and gets 4,
      // while class 9 is below 104857600 and gets 1. A four-channel image within the limit gets 0,
      // not 12.
      if (bytes <= (size_class < kLargeClass ? kSmall : kLarge)) return channels == 3 ? 1 : 0;
      return pick(4, 13);
    case ARR_JPEG_SUBSAMPLE_1x2: return pick(3, 14);
    case ARR_JPEG_SUBSAMPLE_2x1: return pick(2, 15);
    case ARR_JPEG_SUBSAMPLE_2x2: return pick(4, 13);
    case ARR_JPEG_SUBSAMPLE_NONE: return 0;
    default: return pick(1, 12);
  }
}

void acdi_fill_ff_pixels(uint8_t* buffer, uint32_t count, uint32_t pixel_bytes) {
  std::memset(buffer, kPad, uint64_t{count} * pixel_bytes);
}

// Writes row_bytes in each row and leaves the rest of the stride untouched, so neighbouring pixels
// in a shared buffer survive.
void acdi_fill_ff_rows(uint8_t* buffer, uint32_t rows, uint32_t row_bytes, uint32_t stride) {
  for (uint32_t r = 0; r < rows; ++r) std::memset(buffer + uint64_t{r} * stride, kPad, row_bytes);
}

// ACDI_flattened_image_begin copies these four bytes into the job. The last one stays 0 there, as
// the chosen transform goes to the compressor as a separate argument.
void acdi_job_header_bytes(const ARR_PixelFormat* f, uint8_t out[4]) {
  out[0] = f->csi_HasAlpha ? 1 : 0;
  out[1] = static_cast<uint8_t>(f->csi_NumNonalphaChans);
  out[2] = f->csi_ColorSpaceType == GCM_CST_ADDITIVE ? 1 : 0;
  out[3] = 0;
}

uint32_t acdi_bits_per_pixel(const ARR_PixelFormat* f, bool from_power, uint8_t* power) {
  (void)from_power;
  const uint32_t bpp = (f->csi_NumNonalphaChans + (f->csi_HasAlpha ? 1 : 0)) * f->csi_BitDepth;
  if (power) {
    // Finds the smallest power of two that holds a pixel: 24 bits give 5, since 16 is too small
    // and 32 is enough.
    uint8_t p = 0;
    while ((1u << p) < bpp) ++p;
    *power = p;
  }
  return bpp;
}

uint32_t acdi_part_channel_count(const void* context, const ARR_PixelFormat* f, uint8_t first_channel) {
  (void)context;  // no caller passes a context
  // Anything after the first part is alpha, one channel wide. An image of three colours and alpha
  // thus gives 3 at channel 0 and 1 at channel 3; a format without colours still gives 1.
  if (first_channel > 0) return 1;
  return f->csi_NumNonalphaChans ? f->csi_NumNonalphaChans : 1;
}

// Makes the records part by part and starts n compressions on each. Either the whole image is set
// up, or the failure path removes every record and chained handle made so far.
bool ACDI_flattened_image_begin(ACDI_Inst* s, ACDI_WriteHandle* handles, uint8_t n, const ARR_PixelFormat* format,
                                uint32_t width, uint32_t height, bool lossless, bool use_secondary_store,
                                GER_Inst* err) {
  s->adi_EdgeMetric = 0;
  const uint32_t total = format->csi_NumNonalphaChans + (format->csi_HasAlpha ? 1 : 0);
  // Every handle is reset first, because the undo below walks all n of them even if the failure
  // came before some were used.
  for (uint8_t j = 0; j < n; ++j) handles[j] = ACDI_WriteHandle{s, kAcdiNoImage, nullptr, {}, nullptr, 0};
  // A format with no channels is not an error; it leaves the handles without an image.
  if (total == 0) return true;
  const ARR_RocCapabilities* roc = s->adi_RenderCaps ? &s->adi_RenderCaps->apc_RocCaps : nullptr;
  ACDI_CompressedRecord* prev = nullptr;
  ACDI_CompressedRecord* first_record = nullptr;
  bool ok = true;
  for (uint32_t channel = 0; channel < total && ok;) {
    const uint32_t channels = acdi_part_channel_count(nullptr, format, static_cast<uint8_t>(channel));
    ARR_PixelFormat part = *format;
    // The first part carries no alpha, even when alpha is the format's sole channel; that channel
    // is then treated as one colour channel.
    if (channel == 0) {
      part.csi_NumNonalphaChans = channels;
      part.csi_HasAlpha = 0;
    } else {
      part.csi_NumNonalphaChans = 0;
      part.csi_HasAlpha = 1;
    }
    const uint32_t bpp = acdi_bits_per_pixel(&part, false, nullptr);
    // Rounds the row up to whole bytes, with the product in 64 bits so a wide image cannot
    // overflow it.
    const uint64_t row_bytes = (uint64_t{bpp} * width + 7) / 8;
    // At 24 bits, 700 x 500 pixels take 2100 * 500 = 1050000 bytes, just above the 1048576
    // threshold, so the part is large unless acc_ForceBaseline forbids it.
    const bool large = !(roc && roc->acc_ForceBaseline) && row_bytes * height > kProgressiveFrom;
    if (large) s->adi_Degradable = 1;
    uint32_t transform = 0;
    // An alpha part has one channel, for which acdi_transform_code returns 0, so only colour parts
    // can get a transform.
    if (roc && roc->acc_UseYcc && s->adi_TransformsEnabled) {
      transform = acdi_transform_code(static_cast<uint32_t>(roc->acc_FlattenSubSampleSize), channels);
    }
    ACDI_ImageId id;
    auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_image_record_new(s, kAcdiKindCompressed, &id));
    if (!rec) {
      raise(err, 120, "ASGS_idx_element_alloc failed");
      ok = false;
      break;
    }
    // Parts are linked by id in channel order; the undo below follows the same links.
    if (prev) prev->acr_NextPart = id;
    if (!first_record) first_record = rec;
    prev = rec;
    // Asking for the secondary store is only a preference: without one the data goes to the
    // primary store.
    rec->acr_Asbd = use_secondary_store && s->adi_Secondary ? s->adi_Secondary : s->adi_Primary;
    ACDI_ImageInfo& info = rec->acr_Info;
    // A partial tile column or row is a tile too: the strips store it, padded.
    info.aii_TilesAcross = static_cast<uint16_t>((width + kTile - 1) / kTile);
    // A height of 130 gives (130 + 63) / 64 = 3 tile rows, the last holding 2 real rows.
    info.aii_TilesDown = static_cast<uint16_t>((height + kTile - 1) / kTile);
    info.aii_Width = width;
    info.aii_Height = height;
    info.aii_Format = part;
    info.aii_ComponentBits = static_cast<uint8_t>(part.csi_BitDepth);
    info.aii_BitsPerPixel = static_cast<uint16_t>(bpp);
    info.aii_RowBytes = static_cast<uint32_t>(row_bytes);
    info.aii_RawBytes = row_bytes * height;
    // State 1 means still being written. The flush sets 2, and ACDI_read_achd_image_begin accepts
    // no other value.
    info.aii_State = 1;
    info.aii_PartKind = channel == 0 ? 1 : 5;
    rec->acr_QFactor = roc ? roc->acc_QFactorFlattening : 0;
    ACHD_ImgJob& job = rec->acr_Job;
    uint8_t header[4];
    acdi_job_header_bytes(&part, header);
    job.aij_Alpha = header[0];
    job.aij_ColourChannels = header[1];
    job.aij_DescFlag = header[2];
    job.aij_ColourTransform = header[3];
    job.aij_BitsPerSample = static_cast<uint8_t>(part.csi_BitDepth);
    // Every part reads its samples out of the caller's whole interleaved pixel.
    job.aij_SamplesBefore = static_cast<uint8_t>(channel);
    // With three colours and alpha, the colour part has 0 samples before and 1 after, and the
    // alpha part 3 before and 0 after. The three counts add up to the caller's pixel, which the
    // strip code relies on for its pitch.
    job.aij_SamplesAfter = static_cast<uint8_t>(total - channel - channels);
    job.aij_Channels = static_cast<uint8_t>(channels);
    job.aij_BitsPerPixel = static_cast<uint16_t>(bpp);
    // The bit counts must agree with kTile: 1 << 6 is 64.
    job.aij_ColumnBits = job.aij_RowBits = 6;
    job.aij_TileWidth = job.aij_TileHeight = kTile;
    job.aij_TileCount = uint32_t{info.aii_TilesAcross} * info.aii_TilesDown;
    job.aij_QualityScale = job.aij_SpectralScale = 1.0f;
    job.aij_ImageId = id;
    // Lossless data has a single level, a large part gets as many as the store allows, and a small
    // one gets two.
    uint32_t levels = lossless || (roc && roc->acc_LosslessFlattenedFillmap) ? 1 : large ? s->adi_MaxLevel : 2;
    // A record whose capabilities keep no spectral level would get no channel at all.
    levels = std::max<uint32_t>(levels, 1);
    const uint32_t mode = lossless ? ACHD_CMP_MODE_LOSSLESS : ACHD_CMP_MODE_ALL;
    // All writers share the record and its job, but each has its own compressor handle, so tiles
    // of one part can come through different handles.
    for (uint8_t j = 0; j < n && ok; ++j) {
      ACDI_WriteHandle* h = &handles[j];
      // The caller's handle serves the first part. Later parts get handles of their own at the
      // tail, so each chain keeps the order of the parts.
      if (channel > 0) {
        auto* extra = static_cast<ACDI_WriteHandle*>(GMM_calloc(TIMM_get_gmm(handle_alloc(s)), sizeof(ACDI_WriteHandle), 0));
        if (!extra) {
          raise(err, 170, "ACDI: failed to create an ACDI_WriteHandle.");
          ok = false;
          break;
        }
        ACDI_WriteHandle* tail = h;
        while (tail->awh_Next) tail = tail->awh_Next;
        // Linked before the compression begins, so a failure there still finds the handle in the
        // chain and frees it.
        tail->awh_Next = extra;
        h = extra;
      }
      h->awh_Store = s;
      h->awh_ImageId = id;
      // Undo and flush take a non-null record as the sign that this handle has a compression to
      // end.
      h->awh_Record = rec;
      ok = ACHD_cmp_image_begin(s->adi_Achd, rec->acr_Asbd, &job, &levels, job.aij_TileCount, 0, mode, large,
                                static_cast<int32_t>(transform), 0, &rec->acr_QFactor, &h->awh_Cmp, err);
    }
    if (ok) rec->acr_HasData = 1;
    channel += channels;
  }
  if (ok) return true;
  // Undo: end what began, free the chained handles, drop every record made.
  for (uint8_t j = 0; j < n; ++j) {
    // The compressions are ended before the records go, because their handles refer to jobs inside
    // those records.
    for (ACDI_WriteHandle* h = &handles[j]; h; h = h->awh_Next) {
      if (h->awh_Record) ACHD_cmp_img_end(s->adi_Achd, &h->awh_Cmp);
    }
    free_chain(s, &handles[j]);
  }
  for (ACDI_CompressedRecord* r = first_record; r;) {
    // The link must be read before the record holding it is deleted.
    const uint32_t next = r->acr_NextPart;
    ASGS_idx_element_delete(&s->adi_Pools.ajs_Compressed, r->acr_Id);
    r = next == kAcdiNoImage ? nullptr : static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(s, next, true));
  }
  handles[0].awh_ImageId = kAcdiNoImage;
  // Drops the pointers to the deleted records, so a later flush skips these handles.
  for (uint8_t j = 0; j < n; ++j) handles[j].awh_Record = nullptr;
  return false;
}

// Compresses one row of tiles through this one handle and does not follow awh_Next, so an image
// with alpha needs a call for each handle in the chain. stride counts pixels, not bytes, and
// pixels must have room for stride * strip_height of them, since the padding is written in place.
bool acdi_image_tiles_pad_and_store(ACDI_WriteHandle* h, uint8_t* pixels, uint32_t top_row, uint32_t width,
                                    uint32_t rows, uint32_t stride, uint32_t strip_height, GER_Inst* err) {
  ACDI_Inst* s = h->awh_Store;
  auto* rec = static_cast<ACDI_CompressedRecord*>(h->awh_Record);
  // The strip holds whole pixels of every part (a part's own bits per pixel would step
  // through an image with alpha at the wrong pitch).
  const ACHD_ImgJob& job = rec->acr_Job;
  // For three 8-bit colours and alpha this is 4 for both parts: 0 + 3 + 1 and 3 + 1 + 0. At 16
  // bits it doubles to 8.
  const uint32_t B = (uint32_t{job.aij_SamplesBefore} + job.aij_Channels + job.aij_SamplesAfter) *
                     (job.aij_BitsPerSample == 16 ? 2u : 1u);
  const uint32_t across = (width + kTile - 1) / kTile;
  // Row 128 of an image 130 wide gives (128 / 64) * 3 = 6 as the first tile. The division drops
  // any remainder, so top_row should be a multiple of 64.
  const uint32_t first = (top_row / kTile) * across;
  // Fills the columns right of the image: width 130 and stride 192 leave 62 pixels in each row.
  if (stride > width && width % kTile != 0) {
    for (uint32_t r = 0; r < rows; ++r) std::memset(pixels + (uint64_t{r} * stride + width) * B, kPad, uint64_t{stride - width} * B);
  }
  // Only a strip cut short by the image's bottom edge is filled; whole rows are written, including
  // their right padding.
  if (strip_height > rows && rows % kTile != 0) {
    std::memset(pixels + uint64_t{rows} * stride * B, kPad, uint64_t{strip_height - rows} * stride * B);
  }
  // Starts false, so a width of 0, which has no tiles, is reported as failure.
  bool ok = false;
  for (uint32_t c = 0; c < across; ++c) {
    ok = ACHD_cmp_image_tile(s->adi_Achd, &h->awh_Cmp, first + c, pixels + uint64_t{c} * kTile * B, stride * B, err);
    if (!ok) break;
  }
  return ok;
}

// Call once after the last strip. It ends the compressions of all n writers and both parts, then
// gives up the builder's reference to the first part.
bool ACDI_flattened_image_flush(ACDI_WriteHandle* handles, uint8_t n) {
  if (n == 0 || !handles[0].awh_Store) return false;
  ACDI_Inst* s = handles[0].awh_Store;
  ARR_MemEstimator est;
  acdi_estimator_init(s, &est);
  uint64_t total = 0;
  for (uint8_t j = 0; j < n; ++j) {
    for (ACDI_WriteHandle* h = &handles[j]; h; h = h->awh_Next) {
      if (!h->awh_Record) continue;
      if (!ACHD_cmp_img_end(s->adi_Achd, &h->awh_Cmp)) return false;
      // Every writer's parts are finished, not only the last writer's.
      auto* rec = static_cast<ACDI_CompressedRecord*>(h->awh_Record);
      // The memory is estimated only after the compression has ended, when the job's data is
      // complete.
      rec->acr_Info.aii_DataBytes = ACHD_estimate_job_memory(&rec->acr_Job, -1, &est);
      rec->acr_Info.aii_Memory = ARR_mem_estimator_take_total(&est);
      rec->acr_Info.aii_State = 2;
      total += rec->acr_Info.aii_Memory;
      // Marks the handle as done, so a second flush does not end it twice.
      h->awh_Record = nullptr;
    }
    free_chain(s, &handles[j]);
  }
  s->adi_FlushDone = 1;
  s->adi_ImageMemory += total;
  void* first = acdi_get_image_by_id(s, handles[0].awh_ImageId, true);
  if (first) acdi_image_release_ref(s, first);
  return true;
}

// ---- emitting stored data into a chunk buffer ----

namespace {

using EmitFn = bool (*)(ACHD_ChunkBuffer*, uint64_t, uint64_t, uint64_t, const uint8_t*, uint64_t*);

// The hook is kept in the store under another type and cast back here, so its real signature must
// match EmitFn. Without a hook the call fails.
bool emit(ASBD_Inst* store, ACHD_ChunkBuffer* buffer, const uint8_t* bytes, uint64_t n) {
  auto fn = reinterpret_cast<EmitFn>(store->asi_DataEmitHook);
  uint64_t offset;
  return fn && fn(buffer, n, 1, 0, bytes, &offset);
}

// n bytes of a chain from (block, offset): payload only, each block's link skipped.
bool emit_chain(ASBD_Inst* store, const ASBD_Job* job, ACHD_ChunkBuffer* buffer, uint32_t block, uint32_t offset,
                uint64_t n, uint32_t* emitted) {
  const uint32_t payload = job->asj_BlockPayload;
  while (n > 0) {
    const uint8_t* memory = ASBD_block_data(store, block);
    // An offset at or past the payload would make the subtraction below wrap round to a huge
    // length.
    if (!memory || offset >= payload) return false;
    // With a payload of 1000, offset 900 and n 1500, the loop takes 100, 1000 and 400 bytes from
    // three blocks.
    const uint64_t take = std::min<uint64_t>(n, payload - offset);
    if (!emit(store, buffer, memory + offset, take)) return false;
    *emitted += static_cast<uint32_t>(take);
    n -= take;
    offset = 0;
    // The link is followed only while bytes remain, so the chain's end is never stepped over.
    if (n > 0) block = ASBD_block_next(store, job, block);
  }
  return true;
}

}  // namespace

bool ACDI_roc_band_emit(ASBD_PartitionWriter* handle, ASBD_Inst* store, ACHD_ChunkBuffer* buffer, uint8_t channel,
                        uint32_t tile, uint32_t bytes, uint32_t* emitted) {
  *emitted = 0;
  const ASBD_Job* job = handle ? handle->apw_Job : nullptr;
  // A missing job, channel or tile address means there is nothing to emit, which returns true with
  // a count of 0.
  if (!job || channel >= kAsbdMaxChannels || !job->asj_Present[channel]) return true;
  uint32_t block, offset;
  if (!asbd_tile_address_get(job, channel, tile, &block, &offset)) return true;
  return emit_chain(store, job, buffer, block, offset, bytes, emitted);
}

bool ACDI_roc_component_emit(ASBD_PartitionWriter* handle, ACHD_ChunkBuffer* buffer, uint8_t channel, void* ignored,
                             uint32_t* emitted) {
  (void)ignored;
  *emitted = 0;
  const ASBD_Job* job = handle ? handle->apw_Job : nullptr;
  if (!job || channel >= kAsbdMaxChannels || !job->asj_Present[channel]) return true;
  // Takes the channel from its first block to its full byte count, where ACDI_roc_band_emit starts
  // at one tile's address.
  return emit_chain(handle->apw_Store, job, buffer, job->asj_FirstBlock[channel], 0, job->asj_DataBytes[channel],
                    emitted);
}

bool ACDI_roc_list_emit(ASBD_PartitionWriter* handle, ACHD_ChunkBuffer* buffer, const ASBD_VirtualJob* list,
                        uint8_t channel, uint32_t* emitted) {
  *emitted = 0;
  // Here a missing handle or list is a failure, unlike in the two functions above.
  if (!handle || !list || channel >= kAsbdMaxChannels) return false;
  for (const ASBD_VirtualBlock* vb = list->avj_Head[channel]; vb; vb = vb->avb_Next) {
    for (uint32_t i = 0; i < vb->avb_Count; ++i) {
      const ASBD_VirtualEntry& e = vb->avb_Entries[i];
      const uint8_t* memory = ASBD_block_data(handle->apw_Store, e.ave_Block);
      // The count grows after each successful entry, so on failure it tells how much had been
      // passed on.
      if (!memory || !emit(handle->apw_Store, buffer, memory + e.ave_Offset, e.ave_Length)) return false;
      *emitted += e.ave_Length;
    }
  }
  return true;
}
