// The banded ROC output of the image store: every band's virtual block lists built
// under a band size limit (upper levels dropped, then one lossy recompression), the
// header with every image's metadata, and the bands written one call at a time.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

// Splits the compressed images into bands of whole tile rows and writes them out under a byte
// limit per band. The fit step keeps one virtual block list per band in each record, and lowers
// the level or recompresses until the lists fit. The header step resets the band counter and
// writes the image metadata, which needs the list of band 0. Each later call of the band writer
// then writes one band and frees its lists, so the order is fit, header, bands.
#define ASUS_FILE_ID 10971
#include "ostra/arr/as/asus/asus.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ac/acdi/acdi-banded-roc-serialise";
constexpr uint32_t kFileId = 10971;
constexpr const char* kFit = "ACDI_banded_roc_fit_to_band_size";
constexpr uint16_t kTile = 64;
constexpr int32_t kLevelFloor = 5;          // levels dropped before any recompression
constexpr int32_t kRecompressedFloor = 2;   // after it

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag d{GER_location(kFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

// Stops at the first record for which fn returns false and passes that result on; with no records
// it returns true. The iterator is ended on both exits.
template <typename Fn>
bool each_compressed(ACDI_Inst* s, Fn fn) {
  ASGS_Iter it;
  bool go = true;
  for (void* e = acdi_image_iter_first(s, kAcdiKindCompressed, &it); e && go; e = acdi_image_iter_next(kAcdiKindCompressed, &it)) {
    go = fn(static_cast<ACDI_CompressedRecord*>(e));
  }
  ASGS_iter_end(&it);
  return go;
}

ACDI_CompressedRecord* first_compressed(ACDI_Inst* s) {
  ASGS_Iter it;
  void* e = acdi_image_iter_first(s, kAcdiKindCompressed, &it);
  ASGS_iter_end(&it);
  return static_cast<ACDI_CompressedRecord*>(e);
}

// Gives a reference to the slot itself, so assigning through it replaces the stored pointer.
// Callers check acr_BandLists and the entry count first.
ASBD_VirtualJob*& band_list(ACDI_CompressedRecord* r, uint32_t b) {
  return reinterpret_cast<ASBD_VirtualJob*&>(r->acr_BandLists[b]);
}

// kAgain means the images were recompressed in mid-pass, so the bands must be measured again from
// band 0.
enum class Pass { kFits, kAgain, kFailed };

}  // namespace

// Each list goes back to the record's own block store, the array to the image store's allocator.
// Clearing both fields makes a second call harmless and lets the next fit allocate a fresh array.
void acdi_banded_roc_lists_free(ACDI_Inst* s, ACDI_CompressedRecord* r) {
  if (!r->acr_BandLists) return;
  for (uint32_t b = 0; b < r->acr_BandEntries; ++b) {
    if (r->acr_BandLists[b]) ASBD_virtual_list_free(r->acr_Asbd, static_cast<ASBD_VirtualJob*>(r->acr_BandLists[b]));
  }
  GMM_free(TIMM_get_gmm(s->adi_Alloc), r->acr_BandLists);
  r->acr_BandLists = nullptr;
  r->acr_BandEntries = 0;
}

// Each turn of the outer loop builds the lists of all bands at one level. If a band is too big,
// the level drops or the images are recompressed, and the loop starts over. On success the lists
// stay in the records for the writer; a limit of 0 stores the band height and builds none.
bool ACDI_banded_roc_fit_to_band_size(ACDI_Inst* s, ARR_MemEstimator* given, uint16_t band_height,
                                      uint64_t limit, GER_Inst* err) {
  s->adi_BandHeight = band_height;
  if (limit == 0) return true;
  ACDI_CompressedRecord* first = first_compressed(s);
  if (!first) return true;
  if (band_height == 0) {
    raise(err, 80, kAseuInvalidInput, "ACDI_banded_roc_fit_to_band_size - band height of 0 tiles", kFit);
    return false;
  }
  ARR_MemEstimator local;
  ARR_MemEstimator* est = given;
  if (!est) {
    acdi_estimator_init(s, &local);
    est = &local;
  }
  const ARR_ReceptorCapabilities* caps = s->adi_RenderCaps;
  const bool degrade_enabled = caps && caps->apc_BandedRocDegradeEnabled;
  const bool recompress_enabled = caps && caps->apc_BandedRocRecompressEnabled;
  // Rounds up so a short last band counts: 10 tile rows at height 4 give (10 + 3) / 4 = 3 bands.
  // With 5 tiles across, per_band is 20 and the 50 tiles split at 20, 40 and 50.
  const uint32_t bands = (uint32_t{first->acr_Info.aii_TilesDown} + band_height - 1) / band_height;
  const uint32_t per_band = uint32_t{first->acr_Info.aii_TilesAcross} * band_height;
  const uint32_t tiles = first->acr_Job.aij_TileCount;
  ASBD_Inst* store = first->acr_Asbd;
  ASBD_virtual_ids_reset(store);
  bool recompressed = false;
  for (;;) {
    // A store whose capabilities keep no level still writes the level every image has.
    auto level = std::max<int32_t>(
        ACHD_quality_level(&first->acr_Job, static_cast<int32_t>(s->adi_MaxLevel)), 1);
    bool lower = false;
    Pass pass = Pass::kFits;
    uint32_t from = 0;
    for (uint32_t b = 0; b < bands && pass == Pass::kFits; ++b) {
      const uint32_t end = std::min((b + 1) * per_band, tiles);
      // A band is charged with the store's own memory as well as its list bytes, so the limit
      // covers more than the written data.
      uint64_t size = ASBD_mem_size(store, est);
      size += ARR_mem_estimator_take_total(est);
      // Starts at zero for each band and is filled by the list builds of all images, so the search
      // below weighs one band's levels over all images together.
      uint64_t totals[kAchdLevelChannels] = {};
      const bool built = each_compressed(s, [&](ACDI_CompressedRecord* r) {
        // Allocated on the first band and reused by later passes. The zeroed slots mark bands that
        // have no list yet.
        if (!r->acr_BandLists) {
          r->acr_BandLists = static_cast<void**>(GMM_calloc(TIMM_get_gmm(s->adi_Alloc), sizeof(void*) * bands, 0));
          if (!r->acr_BandLists) {
            raise(err, 130, kAseuOutOfMemory, "ACDI_banded_roc_fit_to_band_size - Could alloc VirtualJob array.", kFit);
            return false;
          }
          r->acr_BandEntries = bands;
        }
        if (b >= r->acr_BandEntries) return true;
        ASBD_virtual_list_free(r->acr_Asbd, band_list(r, b));
        // Cleared at once because the early return below, or a failed build, would otherwise leave
        // a pointer to a freed list.
        band_list(r, b) = nullptr;
        const uint32_t own_end = std::min(end, r->acr_Job.aij_TileCount);
        // An image with fewer tiles than the first one may have none in this band; its slot stays
        // null and the writer passes over it.
        if (from >= own_end) return true;
        // Both the level and the tile range are inclusive, hence level - 1 and own_end - 1.
        ASBD_VirtualJob* list = ASBD_serialise_build_virtual_list(
            r->acr_Asbd, &r->acr_Job.aij_Partition, 0, static_cast<uint8_t>(level - 1), from, own_end - 1, false, 0,
            false, est, true, totals);
        if (!list) {
          acdi_banded_roc_lists_free(s, r);
          raise(err, 150, kAseuOutOfMemory, "ACDI_banded_roc_fit_to_band_size - ASBD_serialise_build_virtual_list failed",
                kFit);
          return false;
        }
        band_list(r, b) = list;
        size += asbd_virtual_list_bytes(list, 0, kAsbdMaxChannels - 1);
        return true;
      });
      if (!built) return false;
      from = end;
      if (size <= limit) continue;
      if (!degrade_enabled) {
        raise(err, 170, kAseuOverBudget, "ACDI_banded_roc_fit_to_band_size - Failed to meet band size limit", kFit);
        return false;
      }
      while (level > 1 && totals[level - 1] == 0) --level;
      // The lowest level the search may pick. It is lower once the images have been recompressed,
      // which gives the second round more room.
      const auto floor = static_cast<int32_t>(
          ACHD_quality_level(&first->acr_Job, recompressed ? kRecompressedFloor : kLevelFloor));
      bool found = false;
      if (level >= 2 && level > floor) {
        for (int32_t j = level - 2; j >= std::max(floor - 1, 0) && !found; --j) {
          // The difference is taken as the bytes saved by keeping levels 0 to j. With level 5,
          // size 1000, limit 900 and totals of 960 at index 4 and 850 at index 3, dropping one
          // level saves 110, which covers the 100 needed, so level becomes 4.
          if (totals[level - 1] - totals[j] >= size - limit) {
            level = j + 1;
            lower = found = true;
          }
        }
      }
      // Once a band has lowered the level, the whole pass will be repeated, so a later band that
      // is still too big does not yet call for recompression.
      if (found || lower) continue;
      if (!recompress_enabled) {
        raise(err, 190, kAseuOverBudget,
              "ACDI_banded_roc_fit_to_band_size - Re-compression not enabled. Failed to achieve band size target", kFit);
        return false;
      }
      if (recompressed) {
        raise(err, 195, kAseuOverBudget, "ACDI_banded_roc_fit_to_band_size - Failed to achieve band size target", kFit);
        return false;
      }
      // caps cannot be null here, since recompress_enabled is true only with capabilities present.
      const uint16_t q = caps->apc_RocCaps.acc_QFactorDefault;
      const bool ok = each_compressed(s, [&](ACDI_CompressedRecord* r) {
        if (r->acr_Job.aij_CmpMode != ACHD_CMP_MODE_ALL) return true;
        if (acdi_recompress_image(s, r, est, ACHD_CMP_MODE_LOSSY, q, 0, err)) return true;
        acdi_banded_roc_lists_free(s, r);
        return false;
      });
      if (!ok) return false;
      // Allows a single recompression per call; the next failure to find a level ends in an error.
      recompressed = true;
      pass = Pass::kAgain;
    }
    if (pass == Pass::kAgain) continue;
    // No band asked for a lower level, so the lists just built match the images and can be kept.
    if (!lower) return true;
    // Every image drops to the level the tightest band needs; then the lists are built again.
    if (!acdi_degrade_images(s, est, 0, level, false, 0, true, err)) return false;
  }
}

bool acdi_banded_roc_img_metadata_serialise(ACDI_Inst* s, ACDI_CompressedRecord* r, GIO_Stream* stream,
                                            GER_Inst* err) {
  if (!ASUS_serialise_uint32(stream, r->acr_Id, err) || !ASUS_serialise_uint16(stream, 1, err) ||
      !ASUS_serialise_uint16(stream, 1, err) || !ASUS_serialise_uint32(stream, r->acr_Info.aii_Width, err) ||
      !ASUS_serialise_uint32(stream, r->acr_Info.aii_Height, err) ||
      !ACHD_image_job_serialise(s->adi_Achd, &r->acr_Job, stream, err)) {
    return false;
  }
  // Band 0's list supplies the partition table, so this must run after the lists are built and
  // before band 0 is written, which frees that list.
  const ASBD_VirtualJob* list = r->acr_BandLists && r->acr_BandEntries ? band_list(r, 0) : nullptr;
  if (list && ASBD_serialise_partition_table(nullptr, list, stream)) return true;
  raise(err, 260, kAseuIoFailure, "Failed to serialise MapAndPtrStorageIds in banded roc serialisation",
        "acdi_banded_roc_img_metadata_serialise");
  return false;
}

bool acdi_banded_roc_header_serialise(ACDI_Inst* s, GIO_Stream* stream, GER_Inst* err) {
  s->adi_CurrentBand = 0;
  ACDI_CompressedRecord* first = first_compressed(s);
  // Avoids a division by zero when no band height was set.
  const uint32_t height = s->adi_BandHeight ? s->adi_BandHeight : 1;
  s->adi_BandCount = first ? static_cast<uint16_t>((uint32_t{first->acr_Info.aii_TilesDown} + height - 1) / height) : 0;
  if (!ASUS_serialise_uint16(stream, static_cast<uint16_t>(s->adi_CompressedCount), err) ||
      !ASUS_serialise_uint16(stream, s->adi_BandHeight, err) || !ASUS_serialise_uint16(stream, kTile, err) ||
      !ASUS_serialise_uint16(stream, kTile, err) || !ACHD_q_tables_serialise(s->adi_Achd, stream, err) ||
      !ACHD_codec_header_serialise(s->adi_Achd, stream, err)) {
    return false;
  }
  return each_compressed(s, [&](ACDI_CompressedRecord* r) { return acdi_banded_roc_img_metadata_serialise(s, r, stream, err); });
}

// Writes the current band and steps on; *last tells the caller when to stop. With no images or no
// bands left it writes nothing and returns true with *last at 1.
bool ACDI_banded_roc_serialise_one_band(ACDI_Inst* s, GIO_Stream* stream, uint8_t* last, GER_Inst* err) {
  *last = 1;
  ACDI_CompressedRecord* first = first_compressed(s);
  if (!first || s->adi_CurrentBand >= s->adi_BandCount) return true;
  const uint32_t b = s->adi_CurrentBand;
  const uint32_t per_band = uint32_t{first->acr_Info.aii_TilesAcross} * s->adi_BandHeight;
  const uint32_t tiles = first->acr_Job.aij_TileCount;
  // The counter moves before the data is written, so a failed band is not tried again by the next
  // call.
  s->adi_CurrentBand = static_cast<uint16_t>(b + 1);
  *last = b + 1 == s->adi_BandCount ? 1 : 0;
  const uint32_t from = b * per_band;
  // The last band may be short, so it ends at the final tile: with 50 tiles and 20 per band, band
  // 2 runs from 40 to 49.
  const uint32_t to = *last ? tiles - 1 : from + per_band - 1;
  return each_compressed(s, [&](ACDI_CompressedRecord* r) {
    if (!r->acr_BandLists || b >= r->acr_BandEntries) return true;
    ASBD_VirtualJob*& list = band_list(r, b);
    bool ok = true;
    for (uint8_t c = 0; ok && list && c < kAsbdMaxChannels; ++c) {
      uint32_t last_size = 0;
      ok = ASBD_serialise_job(r->acr_Asbd, list, stream, c, from, to, true, &last_size);
    }
    // The list is spent whether or not the write worked, so writing a band again needs a new fit.
    ASBD_virtual_list_free(r->acr_Asbd, list);
    list = nullptr;
    if (!ok) {
      raise(err, 330, kAseuIoFailure, "Failed to serialise band data in banded roc serialisation",
            "ACDI_banded_roc_serialise_one_band");
    }
    return ok;
  });
}
