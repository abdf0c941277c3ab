// Band marking of the image store: which images and image tiles a marked band (0..3)
// uses, the virtual block lists that the serialisers write for it, and their release.
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {

// Records which images and tiles each band uses and turns those marks into virtual block lists,
// with their byte total in the band's record. Marking comes first, then preparing the lists,
// releasing them, and clearing the marks. A release leaves marks and mark counts in place, so the
// lists can be prepared again. The counts in adi_Bands decide whether the pools are walked at all
// when releasing and clearing, so they must stay in step with the bits in aii_BandMarks.
constexpr uint32_t kFileId = 10974;

bool band_ok(uint8_t band) { return band < kAcdiBands; }

ACDI_CompressedRecord* part_after(ACDI_Inst* s, const ACDI_CompressedRecord* r) {
  return r->acr_NextPart == kAcdiNoImage
             ? nullptr
             : static_cast<ACDI_CompressedRecord*>(ASGS_idx_element_get(&s->adi_Pools.ajs_Compressed, r->acr_NextPart));
}

// fn has no way to stop the walk: a caller that fails part way sets a flag and lets the remaining
// records pass through.
template <typename Fn>
void each_compressed(ACDI_Inst* s, Fn fn) {
  ASGS_Iter it;
  uint32_t id;
  for (void* e = ASGS_idx_iter_first(&s->adi_Pools.ajs_Compressed, &it, __FILE__, __LINE__, &id); e;
       e = ASGS_idx_iter_next(&it, &id)) {
    auto* r = static_cast<ACDI_CompressedRecord*>(e);
    if (r->acr_Info.aii_Kind == kAcdiKindCompressed) fn(r);
  }
  ASGS_iter_end(&it);
}

template <typename Fn>
void each_raw(ACDI_Inst* s, Fn fn) {
  ASGS_Iter it;
  uint32_t id;
  for (void* e = ASGS_idx_iter_first(&s->adi_Pools.ajs_Raw, &it, __FILE__, __LINE__, &id); e;
       e = ASGS_idx_iter_next(&it, &id)) {
    fn(static_cast<ACDI_RawRecord*>(e));
  }
  ASGS_iter_end(&it);
}

}  // namespace

bool acdi_image_mark_band(ACDI_Inst* s, ACDI_ImageId id, uint32_t first, uint32_t last, uint8_t band) {
  // Band records and marks exist for bands 0..3 only.
  if (!band_ok(band)) return false;
  void* rec = acdi_get_image_by_id(s, id, true);
  if (!rec) return false;
  // Both record types are read through this pointer, so the image info must stay their first
  // member.
  auto* info = static_cast<ACDI_ImageInfo*>(rec);
  const uint8_t bit = static_cast<uint8_t>(1u << band);
  if (info->aii_Kind == kAcdiKindRaw || info->aii_Kind == kAcdiKindRawOther) {
    // The count goes up once per image and band; marking the same image again leaves it alone.
    if (!(info->aii_BandMarks & bit)) {
      info->aii_BandMarks |= bit;
      ++s->adi_Bands[band].abr_RawMarks;
    }
    s->adi_RawChanged = 1;
    return true;
  }
  auto* first_part = static_cast<ACDI_CompressedRecord*>(rec);
  // Read before the loop, which sets the bit on the first part itself. Testing that bit inside the
  // loop would leave the later parts unmarked and uncounted.
  const bool marked = (info->aii_BandMarks & bit) != 0;
  for (ACDI_CompressedRecord* p = first_part; p; p = part_after(s, p)) {
    if (!marked) {
      p->acr_Info.aii_BandMarks |= bit;
      ++s->adi_Bands[band].abr_CompressedMarks;
    }
    const uint32_t tiles = p->acr_Job.aij_TileCount;
    // Without this, tiles - 1 below would wrap to a huge end index.
    if (tiles == 0) continue;
    // The range is cut to each part's own tiles: with 10 tiles, first 4 and last 20 mark tiles 4
    // to 9, and first 12 marks none.
    const uint32_t end = last < tiles ? last : tiles - 1;
    for (uint32_t t = first; t <= end; ++t) ASBD_tile_mark_set(&p->acr_Job.aij_Partition, t, band);
  }
  // Set even if the image was marked before, since this call may have added tiles.
  s->adi_CompressedChanged = 1;
  return true;
}

// Frees the band's lists and zeroes its byte total, but keeps the marks and their counts. The
// pointers are nulled, so a second call frees nothing twice.
void acdi_band_lists_release(ACDI_Inst* s, uint8_t band) {
  if (!band_ok(band)) return;
  if (s->adi_Bands[band].abr_CompressedMarks) {
    each_compressed(s, [&](ACDI_CompressedRecord* r) {
      if (r->acr_MarkedLists[band]) {
        ASBD_virtual_list_free(r->acr_Asbd, static_cast<ASBD_VirtualJob*>(r->acr_MarkedLists[band]));
        r->acr_MarkedLists[band] = nullptr;
      }
    });
  }
  s->adi_Bands[band].abr_Bytes = 0;
}

bool acdi_band_marks_clear(ACDI_Inst* s, uint8_t band) {
  if (!band_ok(band)) return false;
  ACDI_BandRecord& b = s->adi_Bands[band];
  if (b.abr_Bytes == 0 && b.abr_RawMarks == 0 && b.abr_CompressedMarks == 0) return true;
  const uint8_t bit = static_cast<uint8_t>(1u << band);
  if (b.abr_CompressedMarks) {
    each_compressed(s, [&](ACDI_CompressedRecord* r) {
      if (r->acr_Job.aij_Partition.asj_Empty == 0 && r->acr_HasData) ASBD_tile_marks_clear(&r->acr_Job.aij_Partition);
      r->acr_Info.aii_BandMarks &= static_cast<uint8_t>(~bit);
      // A list still there would be lost with its pointer: free it first.
      if (r->acr_MarkedLists[band]) {
        ASBD_virtual_list_free(r->acr_Asbd, static_cast<ASBD_VirtualJob*>(r->acr_MarkedLists[band]));
        r->acr_MarkedLists[band] = nullptr;
      }
    });
  }
  if (b.abr_RawMarks) each_raw(s, [&](ACDI_RawRecord* r) { r->arr_Info.aii_BandMarks &= static_cast<uint8_t>(~bit); });
  // Zeroes both mark counts and the byte total, to match the bits just removed; the next call then
  // returns early.
  b = ACDI_BandRecord{};
  if (s->adi_Primary) ASBD_virtual_ids_reset(s->adi_Primary);
  return true;
}

// Builds one list per marked compressed record, then adds the data of marked raw images, and
// leaves the sum in abr_Bytes. A null est is replaced by a local one without overheads.
bool ACDI_marked_tiles_serialisation_prepare(ACDI_Inst* s, uint8_t band, ARR_MemEstimator* est, GER_Inst* err) {
  if (!band_ok(band)) return false;
  ARR_MemEstimator local;
  if (!est) {
    ARR_mem_estimator_init(&local, 0, 0, 0, 0, 1, 0);
    est = &local;
  }
  // Sums the caller had gathered in est are dropped here.
  ARR_mem_estimator_reset(est);
  // Set before any list exists, so the lists can be dropped through the hook.
  s->adi_ReleaseHook = acdi_band_lists_release;
  const uint8_t bit = static_cast<uint8_t>(1u << band);
  bool ok = true;
  if (s->adi_Banded) {
    each_compressed(s, [&](ACDI_CompressedRecord* r) {
      // A record that still has a list keeps it, so changed images need a release before this
      // call. After a failure the remaining records fall through here.
      if (!ok || !(r->acr_Info.aii_BandMarks & bit) || r->acr_MarkedLists[band]) return;
      const uint8_t levels = r->acr_Job.aij_Quality;
      const uint32_t tiles = r->acr_Job.aij_TileCount;
      // Both values are used less one as the last level and last tile, and zero would wrap.
      if (levels == 0 || tiles == 0) return;
      uint64_t total = 0;
      auto* list = ASBD_serialise_build_virtual_list(r->acr_Asbd, &r->acr_Job.aij_Partition, 0,
                                                     static_cast<uint8_t>(levels - 1), 0, tiles - 1, true, band,
                                                     false, est, false, &total);
      if (!list) {
        ok = false;
        return;
      }
      r->acr_MarkedLists[band] = list;
      s->adi_Bands[band].abr_Bytes += total;
      if (r->acr_Info.aii_Flags & kAcdiFlagExtra) ARR_mem_estimator_add(est, 1, r->acr_ExtraBytes);
    });
    if (ok) {
      each_raw(s, [&](ACDI_RawRecord* r) {
        if (!(r->arr_Info.aii_BandMarks & bit)) return;
        ARR_mem_estimator_add(est, 1, r->arr_DataSize);
        if (r->arr_Info.aii_Flags & kAcdiFlagExtra) ARR_mem_estimator_add(est, 1, r->arr_ExtraBytes);
      });
    }
  }
  if (!ok) {
    // Frees every list of this band, those built before this call included, so a failure leaves no
    // half-prepared band.
    acdi_band_lists_release(s, band);
    GER_Diag d{GER_location(kFileId, 300), "ASBD failed to allocate memory to build virtual block list.",
               "ACDI_marked_tiles_serialisation_prepare", "ostra/arr/ac/acdi/acdi-fmp-flatten", nullptr};
    GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
    return false;
  }
  // List sizes were added as each list was built; this adds what the estimator gathered, raw data
  // and extra bytes included.
  s->adi_Bands[band].abr_Bytes += ARR_mem_estimator_take_total(est);
  return true;
}
