// A band canvas through the generator and the consumer that writes its bytes.
#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ap/aphr/aphr-priv.h"
#include "ostra/arr/ap/aphr/aphr.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Runs one band from canvas to stream in two stages joined by a small heap record. The first stage
// has the generator write the band's leading records and keeps the chunk buffer it returns; the
// second writes those chunks behind them, flushes, and releases both buffer and record. The stream
// travels through the instance, so it must be stored there before the first stage starts.
constexpr uint32_t kZeroRun = 256;

// Writes in runs of at most 256 bytes: 600 becomes 256, 256 and 88. A count of 0 succeeds without
// touching the stream.
bool write_zeros(GIO_Stream* s, uint64_t n) {
  static const uint8_t kZeros[kZeroRun] = {};
  while (n > 0) {
    uint64_t take = n < kZeroRun ? n : kZeroRun;
    if (GIO_write(s, kZeros, 1, take) != take) return false;
    n -= take;
  }
  return true;
}

bool aphr_serialise_fn(AP_FaceHandle* band, ARR_Receptor* r, APHR_Inst* inst, ARR_Canvas* c, GER_Inst* err,
                       APHR_SerialisedFillmap** out) {
  (void)band;
  *out = nullptr;
  GMM_Inst* gmm = TIMM_get_gmm(inst->api_Alloc);
  auto* sf = static_cast<APHR_SerialisedFillmap*>(GMM_alloc(gmm, sizeof(APHR_SerialisedFillmap), 0));
  if (!sf) {
    aphr_raise(err, kAphrFileId, __LINE__, kAseuOutOfMemory, "APHR: failed to alloc mem for APHR_SerialisedFillmap",
               "aphr_serialise_fn");
    return false;
  }
  *sf = APHR_SerialisedFillmap{inst->api_Alloc, nullptr, inst->api_Stream};
  // Counted before generation, so a band that fails is included.
  inst->api_BandsGenerated++;
  // Signed: a page of one band (count 1) has its band 0 as the last.
  const bool last = static_cast<int64_t>(static_cast<int32_t>(c->acv_BandId)) >=
                    static_cast<int64_t>(inst->api_BandCount) - 1;
  // A band without images still writes its records: the last one carries the flag
  // that ends the page.
  if (!APHR_fillmap_generate(r, inst->api_Alloc, c, err, &sf->asf_Chunks, inst->api_Stream, last)) {
    GMM_free(gmm, sf);
    return false;
  }
  *out = sf;
  return true;
}

// Takes ownership of sf: the chunks and the record are released whether or not writing succeeds. A
// null sf counts as success.
bool aphr_consume_fn(APHR_SerialisedFillmap* sf, GER_Inst* err) {
  if (!sf) return true;
  bool ok = true;
  GIO_Stream* s = sf->asf_Stream;
  if (s && sf->asf_Chunks) {
    for (const ACHD_Chunk* c = sf->asf_Chunks->acb_First; ok && c; c = c->ack_Next) {
      // A zero chunk has no stored bytes to read, only a length, so its content is produced here.
      if (c->ack_Kind == ACHD_CHUNK_ZERO) {
        ok = write_zeros(s, c->ack_Used);
      } else if (c->ack_Used) {
        const uint8_t* p = c->ack_Kind == ACHD_CHUNK_EXTERNAL ? c->ack_External
                                                              : achd_chunk_data(const_cast<ACHD_Chunk*>(c));
        ok = GIO_write(s, p, 1, c->ack_Used) == c->ack_Used;
      }
      // The gap follows the chunk's data even when the data is empty; leaving it out would move
      // later chunks away from the addresses in the band header.
      ok = ok && write_zeros(s, c->ack_Gap);
    }
    ok = ok && GIO_flush(s) == 0;
  }
  if (!ok) {
    aphr_raise(err, kAphrFileId, __LINE__, kAseuIoFailure, "GIO_write - could not write", "aphr_consume_fn");
  }
  ACHD_chunk_buf_delete(sf->asf_Chunks);
  GMM_free(TIMM_get_gmm(sf->asf_Alloc), sf);
  return ok;
}

}  // namespace

bool APHR_serialise_fillmap(ARR_Receptor* r, APHR_Inst* inst, ARR_Canvas* c, void* data, AP_FaceHandle* band,
                            GIO_Stream* stream, GER_Inst* err) {
  (void)data;
  // Rejected before the instance is changed. An error number already held by err is passed on
  // rather than replaced.
  if (c->acv_BandCount == 1 && c->acv_BandId == 0xFFFFFFFEu) {
    aphr_raise(err, kAphrFileId, __LINE__, aphr_held_code(err), "APHR: Invalid Fillmap Data.",
               "APHR_serialise_fillmap");
    return false;
  }
  // The generator and the pending record both read the stream from the instance.
  inst->api_Stream = stream;
  APHR_SerialisedFillmap* sf = nullptr;
  if (!aphr_serialise_fn(band, r, inst, c, err, &sf)) return false;
  return aphr_consume_fn(sf, err);
}
