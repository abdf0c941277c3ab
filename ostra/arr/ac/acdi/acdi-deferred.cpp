// Source-image reads of the image store: whole or cropped reads from a direct buffer
// or through the source's read callback, the finish of a read, and the timed
// decompression read of a stored image.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/time2/time2w.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Reads source images into load buffers and opens stored images for decompression. Pixels come
// either from a direct memory buffer or from the source's read callback, which delivers them in
// sequence, so the callers must ask for rows in order. Once loading is over, the release step runs
// the source's finish callback and can hand the buffer back to its owner. Reading a stored image
// is a begin and end pair, and the store allows one such read at a time.
constexpr const char* kSourceFile = "ostra/arr/ac/acdi/acdi-deferred";
constexpr uint32_t kFileId = 10955;
// A value of asd_DepthCode, not a number of bits.
constexpr uint16_t kDepth16 = 4;
constexpr const char* kReadFailed = "ACDI: GOP image read function failed or over-read data or no data is read.";

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag d{GER_location(kFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

// Swapping is needed only for 16-bit samples whose descriptor has a negative byte order; a source
// without a descriptor is left as it is.
bool swaps_samples(const ACDI_SourceImage* src) {
  const ACDI_SourceDescriptor* d = src->agi_Desc;
  return d && d->asd_DepthCode == kDepth16 && d->asd_ByteOrder < 0 && d->asd_SingleSample <= 1;
}

void swap16(uint8_t* p, uint64_t bytes) {
  // Works on whole pairs, so the last byte of an odd length stays where it is.
  for (uint64_t i = 0; i + 1 < bytes; i += 2) std::swap(p[i], p[i + 1]);
}

// Reads exactly `wanted` bytes through the callback (or fewer with single_read).
bool read_through(ACDI_SourceImage* src, uint8_t* dest, uint64_t wanted, uint32_t row_step, bool single_read,
                  uint64_t* done) {
  while (wanted > 0) {
    // Reset for each call, so a callback that reports no count is treated as having read nothing.
    uint64_t got = 0;
    if (!src->agi_Read || !src->agi_Read(src, src->agi_Context, 0, dest, wanted, row_step, &got, 0, 0, 0, 0)) {
      return false;
    }
    // Over-reading would have written past the buffer; nothing read would loop for ever.
    if (got > wanted || got == 0) return false;
    dest += got;
    wanted -= got;
    *done += got;
    // A single read may be short and still succeeds.
    if (single_read) break;
  }
  return true;
}

}  // namespace

// Loads the next wanted bytes of the source. *position is written only when the callback path
// fails, with the bytes read up to then.
bool acdi_load_image(ACDI_Inst* s, ACDI_SourceImage* src, uint32_t row_step, uint64_t wanted, uint32_t src_row_bytes,
                     uint8_t* load_buf, bool single_read, TIME2W_MetricSet* timers, uint32_t timer_index,
                     GER_Inst* err, uint64_t* position) {
  (void)s;
  TIME2W_timer_start(timers, timer_index);
  if (src->agi_Direct) {
    if (src_row_bytes == row_step) {
      std::memcpy(load_buf, src->agi_Direct, wanted);
      // Moves the source on, so the next call continues where this one stopped.
      src->agi_Direct += wanted;
    } else {
      // Row by row: the load buffer's bytes are what is wanted.
      const uint32_t copy = std::min(src_row_bytes, row_step);
      uint64_t left = wanted;
      uint8_t* d = load_buf;
      while (left > 0 && row_step > 0) {
        // With source rows of 100 bytes, a row step of 128 and 256 wanted, two rows of 100 are
        // copied and the 28 bytes after each are left alone.
        const uint64_t n = std::min<uint64_t>(copy, left);
        std::memcpy(d, src->agi_Direct, n);
        src->agi_Direct += src_row_bytes;
        d += row_step;
        // The full step is counted, gap included, and capped so that the unsigned remainder cannot
        // wrap.
        left -= std::min<uint64_t>(row_step, left);
      }
    }
    if (swaps_samples(src)) swap16(load_buf, wanted);
    TIME2W_timer_stop(timers, timer_index);
    return true;
  }
  uint64_t done = 0;
  if (read_through(src, load_buf, wanted, row_step, single_read, &done)) {
    TIME2W_timer_stop(timers, timer_index);
    return true;
  }
  TIME2W_timer_stop(timers, timer_index);
  raise(err, 90, kAseuCallbackFailure, kReadFailed, "acdi_load_image");
  if (position) *position = done;
  return false;
}

// Copies the crop's columns for the source rows from line_to_start on, stopping at the crop's
// bottom. *lines_read adds up over the calls, and the caller must keep it, because the callback
// path works out the source position from it.
bool acdi_load_cropped_image(ACDI_Inst* s, ACDI_SourceImage* src, const ACDI_CropBox* crop, uint32_t src_row_step,
                             uint32_t bpp, uint8_t* load_buf, uint32_t load_row_step, uint32_t offset_left,
                             uint32_t* lines_read, uint32_t line_to_start, uint32_t lines_to_read,
                             TIME2W_MetricSet* timers, uint32_t timer_index, GER_Inst* err, uint64_t* position) {
  const uint32_t end = std::min<uint32_t>(crop->acb_Y1, line_to_start + lines_to_read);
  // An inverted or empty box gives width 0, not a wrapped difference.
  const uint32_t width = crop->acb_X1 > crop->acb_X0 ? crop->acb_X1 - crop->acb_X0 : 0;
  const uint64_t row_bytes = (uint64_t{width} * bpp + 7) / 8;
  const uint64_t left = uint64_t{crop->acb_X0} * bpp / 8;
  // Guards both copies below. With X0 10, X1 110 and 24 bits, left is 30 and row_bytes 300, so the
  // source row must have at least 330 bytes.
  if (left + row_bytes > src_row_step) {
    raise(err, 130, kAseuInvalidInput, "ACDI: crop box beyond the source rows.", "acdi_load_cropped_image");
    return false;
  }
  uint8_t* d = load_buf + offset_left;
  TIME2W_timer_start(timers, timer_index);
  if (src->agi_Direct) {
    for (uint32_t row = line_to_start; row < end; ++row) {
      // Rows are addressed from the start of the image and agi_Direct does not move, unlike in
      // acdi_load_image.
      std::memcpy(d, src->agi_Direct + uint64_t{row} * src_row_step + left, row_bytes);
      d += load_row_step;
      ++*lines_read;
    }
    TIME2W_timer_stop(timers, timer_index);
    return true;
  }
  GMM_Inst* gmm = TIMM_get_gmm(s->adi_Alloc);
  // The callback delivers whole rows, so each passes through this one-row buffer before its
  // cropped part is copied.
  auto* line = static_cast<uint8_t*>(GMM_alloc(gmm, src_row_step ? src_row_step : 1, 0));
  if (!line) {
    TIME2W_timer_stop(timers, timer_index);
    raise(err, 150, kAseuCallbackFailure, "ACDI: failed to alloc memory for scanline during cropped image read.",
          "acdi_load_cropped_image");
    return false;
  }
  // The source is read in sequence: before the first call it stands at row 0 (the rows
  // above the crop are skipped), afterwards at the crop top plus the rows read so far.
  uint64_t done = 0;
  bool ok = true;
  // With a crop top of 50, the first call reads and drops rows 0 to 49. After 64 lines the source
  // stands at row 114, and a call starting there skips nothing.
  for (uint32_t at = *lines_read == 0 ? 0 : crop->acb_Y0 + *lines_read; ok && at < line_to_start; ++at) {
    ok = read_through(src, line, src_row_step, src_row_step, false, &done);
  }
  for (uint32_t row = line_to_start; ok && row < end; ++row) {
    ok = read_through(src, line, src_row_step, src_row_step, false, &done);
    if (!ok) break;
    std::memcpy(d, line + left, row_bytes);
    d += load_row_step;
    ++*lines_read;
  }
  GMM_free(gmm, line);
  TIME2W_timer_stop(timers, timer_index);
  if (ok) return true;
  raise(err, 180, kAseuCallbackFailure, kReadFailed, "acdi_load_image");
  if (position) *position = done;
  return false;
}

bool acdi_release_gop_image(ACDI_Inst* s, ACDI_SourceImage* src, void* buffer, uint32_t bytes, bool release_buffer,
                            TIME2W_MetricSet* timers, uint32_t timer_index, GER_Inst* err) {
  (void)s;
  // With no bytes loaded, neither the finish callback nor the buffer release runs.
  if (bytes == 0) return true;
  TIME2W_timer_start(timers, timer_index);
  // A source without a finish callback counts as finished successfully.
  const bool ok = !src->agi_Finish || src->agi_Finish(src, src->agi_Context);
  if (!ok) raise(err, 210, kAseuCallbackFailure, "ACDI: Failed to finish GOP image read callback.", "acdi_release_gop_image");
  TIME2W_timer_stop(timers, timer_index);
  // The buffer goes back even when the finish failed: nothing else would release it.
  if (release_buffer && src->agi_Owner && src->agi_Owner->abo_Ops && src->agi_Owner->abo_Ops->abo_Release) {
    src->agi_Owner->abo_Ops->abo_Release(src->agi_Owner, buffer);
  }
  return ok;
}

// Opens a compressed image that has been flushed. It refuses ids from the raw pool, unfinished
// records and a second read while one is open.
bool ACDI_read_achd_image_begin(ACDI_Inst* s, ACDI_ImageId id, ACHD_DcmpHandle* h, GER_Inst* err) {
  auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(s, id, true));
  if (!rec || (id & kAcdiRawPoolBit) || rec->acr_Info.aii_Kind != kAcdiKindCompressed || rec->acr_Info.aii_State != 2 ||
      s->adi_OpenRead) {
    raise(err, 240, kAseuInvalidInput, "ACDI: No finished image to read.", "ACDI_read_achd_image_begin");
    return false;
  }
  if (!ACHD_dcmp_image_begin(s->adi_Achd, &rec->acr_Job, rec->acr_Asbd, -1, h, err)) return false;
  // Recorded only after a successful begin, so a failure leaves the store free. The store keeps
  // the caller's pointer, so the handle must stay valid until the read is ended.
  s->adi_OpenRead = h;
  s->adi_OpenReadFlag = 1;
  return true;
}

bool ACDI_read_deferred_image_end(ACDI_Inst* s, ACDI_ImageId id, ACHD_DcmpHandle* h) {
  (void)id;
  // Only the handle that opened the read can close it.
  if (s->adi_OpenRead != h) return false;
  // Cleared before the decompressor ends, so the store can open another read even if that end
  // fails.
  s->adi_OpenRead = nullptr;
  s->adi_OpenReadFlag = 0;
  return ACHD_dcmp_image_end(s->adi_Achd, h);
}
