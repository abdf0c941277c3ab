// The fillmap store: counted fillmap records, their compression, background fillmaps
// of shared tiles, the software partition and the memory estimate.
#include "ostra/arr/ac/acdf/acdf.h"

#include <cmath>
#include <cstring>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

// Background and page fillmaps live as records in an indexed pool, addressed by id, with their
// compressed tiles held in a primary or an optional secondary ASBD store. A fillmap is built
// through a handle: ACDF_start_fillmap makes the record and begins compression, tile updates go
// through the same handle, and ACDF_finish_fillmap ends compression and checks that data arrived.
// After that the id is what callers use, to change the reference count or to write the software
// partition. The compressor, the pool and both ASBD stores hang off one ACDF_Inst, and the pool's
// free callback needs the compressor, which fixes the teardown order.
#define ASUS_FILE_ID 10930
#include "ostra/arr/as/asus/asus.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ac/acdf/acdf";
constexpr uint32_t kFileId = 10930;
// Fixed sizes that acdf_mem_size enters for the store's objects; they are not derived from sizeof,
// so a change to a struct does not move them.
constexpr uint64_t kStoreBytes = 128;
constexpr uint64_t kCompressorBytes = 512;
constexpr uint64_t kAsbdBytes = 160;

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag d{GER_location(kFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

// The ASBD stores receive the address of acf_HostAdapter as their host, so stepping back by that
// field's offset yields the owning store. This works only while the field stays embedded in
// ACDF_Inst and the instance keeps its address.
ACDF_Inst* store_of_host(void* host) {
  return reinterpret_cast<ACDF_Inst*>(static_cast<uint8_t*>(host) - offsetof(ACDF_Inst, acf_HostAdapter));
}
// acf_Info is an object whose first word points to its function table; the object itself is passed
// as the argument. Without an info object the answer is 0.
uintptr_t call_info(void* host, int op) {
  const void* info = store_of_host(host)->acf_Info;
  if (!info) return 0;
  const auto* ops = *static_cast<const ACDF_HostFn* const*>(info);
  return ops[op](const_cast<void*>(info));
}
uintptr_t host0(void* h) { return call_info(h, 0); }
uintptr_t host1(void* h) { return call_info(h, 1); }
uintptr_t host2(void* h) { return call_info(h, 2); }
uintptr_t host3(void* h) { return call_info(h, 3); }
uintptr_t host4(void* h) { return call_info(h, 4); }
uintptr_t host_false(void*) { return 0; }
uintptr_t host6(void* h) { return call_info(h, 5); }
// The adapter's numbering differs from the info table's: slot 5 answers 0 without asking, so slot
// 6 forwards to info entry 5. Slots 0 to 4 map straight across.
constexpr ACDF_HostFn kHostAdapter[kAcdfHostSlots] = {host0, host1, host2, host3, host4, host_false, host6};

bool no_emit(void*, uint64_t, uint64_t, uint64_t, const void*, uint64_t*) { return false; }

// Free callback of the pool, with the store as context. adf_Compressed tells whether compression
// was ever begun for the record; one that never got that far is not handed to the compressor.
void fillmap_free(void* context, void* element) {
  auto* s = static_cast<ACDF_Inst*>(context);
  auto* f = static_cast<ACDF_Fillmap*>(element);
  if (f->adf_Compressed && s->acf_Compressor) ACHD_delete_fillmap(s->acf_Compressor, &f->adf_Fmp);
  f->adf_Compressed = 0;
}

// Rounds up, so a partly covered edge tile counts: 100 pixels with tiles of 64 give 1.5625, hence
// 2. A tile size of 0 gives 0 instead of a division by zero.
uint32_t tiles_of(uint32_t pixels, uint32_t tile) {
  return tile ? static_cast<uint32_t>(std::ceil(static_cast<float>(pixels) / static_cast<float>(tile))) : 0;
}

}  // namespace

ACDF_Inst* ACDF_new(TIMM_Inst* working, TIMM_Inst* second, TIOS_Inst* os, ARCM_Inst* elements, GER_Inst* err,
                    ARR_ReceptorCapabilities* render, uint16_t version, uint16_t tile_width, uint16_t tile_height,
                    uint8_t width_power, uint8_t height_power, const void* info) {
  // The zeroed memory matters: members not yet created stay null, which is what the failure path
  // below and the later tests of acf_Secondary rely on.
  auto* s = static_cast<ACDF_Inst*>(GMM_calloc(TIMM_get_gmm(working), sizeof(ACDF_Inst), 0));
  if (!s) {
    raise(err, 80, kAseuOutOfMemory, "ACDF: Failed to allocate memory for a new fillmap store instance", "ACDF_new");
    return nullptr;
  }
  s->acf_Alloc = working;
  s->acf_StreamFillmap = render ? render->apc_RocCaps.acc_StreamFillmap : 0;
  s->acf_TileWidth = tile_width;
  s->acf_TileHeight = tile_height;
  s->acf_TileWidthPower = width_power;
  s->acf_TileHeightPower = height_power;
  s->acf_Info = info;
  s->acf_HostAdapter = kHostAdapter;
  const bool lmar = render && ARR_fillmap_format_is_lmar(render->apc_FillmapFormatType);
  bool ok = (s->acf_Primary = ASBD_create(working, os, &s->acf_HostAdapter, err)) != nullptr;
  // For lmar formats the emit hook is replaced by one that answers false; the secondary store gets
  // the same treatment.
  if (ok && lmar) s->acf_Primary->asi_DataEmitHook = reinterpret_cast<void*>(&no_emit);
  if (ok && second) {
    ok = (s->acf_Secondary = ASBD_create(second, os, &s->acf_HostAdapter, err)) != nullptr;
    if (ok && lmar) s->acf_Secondary->asi_DataEmitHook = reinterpret_cast<void*>(&no_emit);
  }
  if (ok) {
    // The compressor is created on the primary store even when a secondary exists; a single
    // fillmap picks its store later through afr_Store.
    s->acf_Compressor = ACHD_fmp_inst_create(working, os, s->acf_Primary, elements, 1, 1, "roc.cfg", err,
                                             render ? &render->apc_RocCaps : nullptr, version);
    ok = s->acf_Compressor != nullptr;
  }
  ok = ok && ASGS_idx_inst_new_ex(working, err, sizeof(ACDF_Fillmap), fillmap_free, s, 1, 0, &s->acf_Pool);
  if (!ok) {
    // Any step above may have failed, so this undoes whatever exists, in reverse order of
    // creation.
    ASGS_idx_inst_delete(&s->acf_Pool);
    ACHD_destroy(s->acf_Compressor);
    if (s->acf_Secondary) ASBD_delete(s->acf_Secondary);
    if (s->acf_Primary) ASBD_delete(s->acf_Primary);
    GMM_free(TIMM_get_gmm(working), s);
    return nullptr;
  }
  return s;
}

// The pool goes first, because fillmap_free still needs the compressor, and the compressor goes
// before the stores it works on. A store that fails to delete turns the result false but stops
// nothing: the instance is freed either way and must not be used again.
bool ACDF_delete(ACDF_Inst* s) {
  if (!s) return true;
  ASGS_idx_inst_delete(&s->acf_Pool);
  bool ok = true;
  ACHD_destroy(s->acf_Compressor);
  if (s->acf_Secondary && !ASBD_delete(s->acf_Secondary)) ok = false;
  if (s->acf_Primary && !ASBD_delete(s->acf_Primary)) ok = false;
  GMM_free(TIMM_get_gmm(s->acf_Alloc), s);
  return ok;
}

ACDF_Fillmap* acdf_fillmap_get(ACDF_Inst* s, uint32_t fmp_id) {
  return static_cast<ACDF_Fillmap*>(ASGS_idx_element_get(&s->acf_Pool, fmp_id));
}

// Returns the address of the count itself, already raised, or null when the id is unknown.
uint32_t* ACDF_inc_ref(ACDF_Inst* s, uint32_t fmp_id) {
  ACDF_Fillmap* f = acdf_fillmap_get(s, fmp_id);
  if (!f) return nullptr;
  uint32_t* n = ASGS_idx_element_ref_count(&s->acf_Pool, f);
  if (n) ++*n;
  return n;
}

void ACDF_dec_ref(ACDF_Inst* s, uint32_t fmp_id) {
  if (acdf_fillmap_get(s, fmp_id)) ASGS_idx_element_ref_dec(&s->acf_Pool, fmp_id);
}

// On success the handle and *fmp_id name the new record. On failure *fmp_id is left untouched and
// the handle's id is kAcdfNone.
bool ACDF_start_fillmap(ACDF_Inst* s, AR_FaceStore* face_store, uint32_t width, uint32_t height,
                        uint32_t occupied_tiles, uint32_t page_id, ACDF_FillmapHandle* h, uint32_t* fmp_id,
                        bool use_secondary_store, bool spooling, bool merging, GER_Inst* err) {
  h->afh_FillmapId = kAcdfNone;
  uint32_t id;
  auto* f = static_cast<ACDF_Fillmap*>(ASGS_idx_element_alloc(&s->acf_Pool, &id));
  if (!f) {
    raise(err, 180, kAseuOutOfMemory, "ASGS: Failed to allocate memory for a new fillmap job", "ACDF_start_fillmap");
    return false;
  }
  // Also clears adf_Compressed, so deleting the record after a failed begin does not ask the
  // compressor to delete a fillmap it never started.
  std::memset(f, 0, sizeof *f);
  ACHD_ImgJob& job = f->adf_Fmp.afr_Job;
  job.aij_Alpha = 0;
  job.aij_ColourChannels = 3;
  job.aij_DescFlag = 1;
  job.aij_ColourTransform = 0;
  job.aij_BitsPerSample = 8;
  job.aij_ColumnBits = s->acf_TileWidthPower;
  job.aij_RowBits = s->acf_TileHeightPower;
  job.aij_TileWidth = s->acf_TileWidth;
  job.aij_TileHeight = s->acf_TileHeight;
  f->adf_OccupiedTiles = occupied_tiles;
  f->adf_FaceStore = face_store;
  // Asking for the secondary store when there is none quietly falls back to the primary.
  f->adf_Fmp.afr_Store = use_secondary_store && s->acf_Secondary ? s->acf_Secondary : s->acf_Primary;
  f->adf_Width = width;
  f->adf_Height = height;
  f->adf_TilesAcross = tiles_of(width, s->acf_TileWidth);
  f->adf_TilesDown = tiles_of(height, s->acf_TileHeight);
  f->adf_Spooling = spooling ? 1 : 0;
  f->adf_PageId = page_id;
  // One byte per property, lowest first: alpha 0, 3 channels and descriptor flag 1 give 0x10300.
  const uint32_t colour_mode = uint32_t{job.aij_Alpha} | uint32_t{job.aij_ColourChannels} << 8 |
                               uint32_t{job.aij_DescFlag} << 16;
  if (!ACHD_cmp_fillmap_begin(s->acf_Compressor, &f->adf_Fmp, id, page_id, colour_mode, 8, 1, occupied_tiles,
                              spooling ? 1 : 0, spooling ? 1 : 0, merging ? 1 : 0, &h->afh_Cmp, err)) {
    ASGS_idx_element_delete(&s->acf_Pool, id);
    return false;
  }
  // From here on, freeing the record also deletes its compressed fillmap.
  f->adf_Compressed = 1;
  h->afh_Store = s;
  h->afh_FillmapId = id;
  // No tile has been compressed yet, so the first flattened tile will be compressed rather than
  // duplicated.
  h->afh_LastTile = kAcdfNone;
  *fmp_id = id;
  return true;
}

// Two failures are told apart: *failed is 1 when the compressor could not end the fillmap, and
// stays 0 when it ended but holds no data. The record stays in the pool in both cases.
bool ACDF_finish_fillmap(ACDF_FillmapHandle* h, uint8_t* failed, GER_Inst* err) {
  *failed = 0;
  ACDF_Inst* s = h->afh_Store;
  if (!ACHD_cmp_fillmap_end(s->acf_Compressor, &h->afh_Cmp)) {
    *failed = 1;
    return false;
  }
  ACDF_Fillmap* f = acdf_fillmap_get(s, h->afh_FillmapId);
  if (f && !asbd_job_is_empty(&f->adf_Fmp.afr_Job.aij_Partition)) return true;
  // A fillmap without data would leave the caller with a failure and an empty holder.
  raise(err, 240, kAseuInvalidInput, "ACDF: The fillmap holds no data.", "ACDF_finish_fillmap");
  return false;
}

// A handle carries one flat value: the first tile is compressed from tile_value, and later calls
// duplicate that tile without looking at tile_value again.
bool ACDF_update_flattened_tile(void* partial_context, ACDF_FillmapHandle* h, const void* region, bool full_tile,
                                const void* partial, uint32_t tile, uint32_t tile_value, GER_Inst* err) {
  constexpr const char* kFunction = "ACDF_update_flattened_tile";
  (void)region;
  (void)partial;
  ACDF_Inst* s = h->afh_Store;
  if (!full_tile) {
    // The codecs offer no partial update of a flattened tile: refused, never half done.
    (void)partial_context;
    raise(err, 290, kAseuOutOfMemory, "ACHD_cmp_fmp_partial_flattened_tile_update failed.", kFunction);
    return false;
  }
  if (h->afh_LastTile == kAcdfNone) {
    ACEE_FmpTile value{tile_value, 0, nullptr};
    const ACHD_SourceDesc desc{0, &value};
    if (!ACHD_cmp_fillmap_tile(s->acf_Compressor, &h->afh_Cmp, tile, &desc)) {
      raise(err, 300, kAseuOutOfMemory, "ACHD_cmp_fillmap_tile failed.", kFunction);
      return false;
    }
    // Duplicates do not change this, so they share the first compressed tile as their source: for
    // tiles 0 to 3, tile 0 is compressed and 1, 2 and 3 are copied from 0.
    h->afh_LastTile = tile;
    return true;
  }
  ACDF_Fillmap* f = acdf_fillmap_get(s, h->afh_FillmapId);
  if (!f || !ASBD_tile_duplicate(&f->adf_Fmp.afr_Job.aij_Partition, tile, h->afh_LastTile)) {
    raise(err, 310, kAseuIoFailure, "ASBD_tile_duplicate failed.", kFunction);
    return false;
  }
  return true;
}

// Covers the whole area with one value. With tiles of 256, 1000 x 700 pixels make 4 x 3 = 12
// tiles, one compressed and 11 duplicated. Once the start has succeeded *fmp_id is set, even if a
// later step makes the result false.
bool acdf_update_flattened_tiles(ACDF_Inst* s, AR_FaceStore* face_store, uint32_t tile_value, uint32_t width,
                                 uint32_t height, uint32_t* fmp_id, GER_Inst* err) {
  const uint32_t n = tiles_of(height, s->acf_TileHeight) * tiles_of(width, s->acf_TileWidth);
  ACDF_FillmapHandle h{};
  if (!ACDF_start_fillmap(s, face_store, width, height, n, 0, &h, fmp_id, true, true, false, err)) return false;
  if (ACEE_FmpEngine* engine = ACHD_cmp_fmp_engine(&h.afh_Cmp)) ACEE_cmp_fmp_engine_set_partial_update(engine, 1);
  bool ok = true;
  for (uint32_t t = 0; t < n && ok; ++t) ok = ACDF_update_flattened_tile(nullptr, &h, nullptr, true, nullptr, t, tile_value, err);
  uint8_t failed = 0;
  // Called even after a failed tile, so that the compression begun above is ended; testing ok
  // first in one expression would skip it.
  const bool finished = ACDF_finish_fillmap(&h, &failed, err);
  return ok && finished;
}

// Writes four 16-bit values, tiles across, tiles down, maximum regions and pixels per tile, and
// then the data of partition 0. A reader must take them in this order.
bool ACDF_software_serialise(ACDF_Inst* s, uint32_t fmp_id, GIO_Stream* stream, GER_Inst* err) {
  ACDF_Fillmap* f = acdf_fillmap_get(s, fmp_id);
  if (!f) {
    raise(err, 360, kAseuInvalidInput, "ACDF: No such fillmap.", "ACDF_software_serialise");
    return false;
  }
  const ACHD_ImgJob& job = f->adf_Fmp.afr_Job;
  if (!ASUS_serialise_uint16(stream, static_cast<uint16_t>(f->adf_TilesAcross), err) ||
      !ASUS_serialise_uint16(stream, static_cast<uint16_t>(f->adf_TilesDown), err) ||
      !ASUS_serialise_uint16(stream, static_cast<uint16_t>(job.aij_MaxRegions), err) ||
      !ASUS_serialise_uint16(stream, static_cast<uint16_t>(f->adf_Fmp.afr_TilePixels), err)) {
    return false;
  }
  // Counts the partition's data without the four leading values, and is set before the data is
  // written, so it remains even if that write fails.
  s->acf_LastSerialisedSize = static_cast<uint32_t>(job.aij_Partition.asj_DataBytes[0]);
  return ASBD_serialise_software_data_partition(f->adf_Fmp.afr_Store, &job.aij_Partition, 0, stream, err);
}

uint64_t acdf_mem_size(ACDF_Inst* s, ARR_MemEstimator* est) {
  ARR_mem_estimator_add(est, 1, kStoreBytes);
  ARR_mem_estimator_add(est, 1, kCompressorBytes);
  ARR_mem_estimator_add(est, 1, kAsbdBytes);
  uint64_t total = ARR_mem_estimator_take_total(est);
  total += ASGS_idx_inst_mem_size(&s->acf_Primary->asi_Blocks, est);
  total += ASGS_idx_inst_mem_size(&s->acf_Pool, est);
  if (s->acf_Secondary) total += ASGS_idx_inst_mem_size(&s->acf_Secondary->asi_Blocks, est);
  ASGS_Iter it;
  uint32_t id;
  for (void* e = ASGS_idx_iter_first(&s->acf_Pool, &it, __FILE__, __LINE__, &id); e; e = ASGS_idx_iter_next(&it, &id)) {
    ACHD_estimate_job_memory(&static_cast<ACDF_Fillmap*>(e)->adf_Fmp.afr_Job, -1, est);
    total += ARR_mem_estimator_take_total(est);
  }
  ASGS_iter_end(&it);
  const uint64_t compressor = ACHD_estimate_inst_memory(s->acf_Compressor, est);
  // kCompressorBytes was already entered at the top, so only the excess is added: an estimate of
  // 700 adds 188, one of 400 adds nothing.
  return total + (compressor > kCompressorBytes ? compressor - kCompressorBytes : 0);
}

// Sums the job estimates plus 3 bytes a record: two fillmaps of 100 and 50 bytes give 156. No
// estimator is passed, so the returned sizes are used directly.
uint64_t acdf_serialised_size_estimate(ACDF_Inst* s) {
  constexpr uint64_t kPerRecord = 3;
  uint64_t total = 0;
  ASGS_Iter it;
  uint32_t id;
  for (void* e = ASGS_idx_iter_first(&s->acf_Pool, &it, __FILE__, __LINE__, &id); e; e = ASGS_idx_iter_next(&it, &id)) {
    total += ACHD_estimate_job_memory(&static_cast<ACDF_Fillmap*>(e)->adf_Fmp.afr_Job, -1, nullptr) + kPerRecord;
  }
  ASGS_iter_end(&it);
  return total;
}

// The size ACDF_software_serialise last recorded, unless it was set or cleared since; a new store
// starts at 0.
uint32_t acdf_last_serialised_size(const ACDF_Inst* s) { return s->acf_LastSerialisedSize; }
void acdf_last_serialised_size_set(ACDF_Inst* s, uint32_t bytes) { s->acf_LastSerialisedSize = bytes; }
void acdf_last_serialised_size_clear(ACDF_Inst* s) { s->acf_LastSerialisedSize = 0; }
