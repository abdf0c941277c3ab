// The decompression manager: creation, extents, task lists, the buffer plan and its
// confirmation, demotion to whole-image decoding, finalising into the fills, estimates.
#include "ostra/arr/ar/arim/arim.h"

#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ar/arim/arim";
constexpr uint32_t kFileId = 10520;
// Upper size in bytes of each buffer class, ascending, because arim_buffer_class takes the first
// entry that is large enough.
constexpr uint32_t kClassBytes[kArimClasses] = {1, 2, 3, 4, 5, 8, 16};
constexpr uint32_t kWholeImageTilesMax = 128;
// The size estimates count with these fixed figures instead of sizeof. kWorkerBytes is also the
// size ARIM_new really allocates for each worker block.
constexpr uint64_t kInstanceBytes = 584;
constexpr uint64_t kExtentBytes = 32;
constexpr uint64_t kWorkerBytes = 128;
constexpr uint64_t kStripTasksBytes = 24;
constexpr uint64_t kTaskBytes = 16;
constexpr uint32_t kBlockListBlocks = 16;
constexpr uint32_t kBlockListBlockBytes = 1024;
constexpr uint8_t kScheduled = 0x20 | 0x08;  // placement modes the schedule handles

GMM_Inst* gmm(TIMM_Inst* a) { return TIMM_get_gmm(a); }

// Per-band marks: one byte lane per band (bands 0..3).
uint32_t marks_of(const ARFS_BitmapFill* f, uint8_t band) { return (f->abf_ArimMarks >> (8 * band)) & 0xFF; }
// The mask keeps bits inside the band's own lane: band 2 with bits 0x04 sets 0x00040000 and leaves
// the other three bands alone.
void marks_or(ARFS_BitmapFill* f, uint8_t band, uint32_t bits) { f->abf_ArimMarks |= (bits & 0xFF) << (8 * band); }
void marks_clear(ARFS_BitmapFill* f, uint8_t band, uint32_t bits) {
  f->abf_ArimMarks &= ~((bits & 0xFF) << (8 * band));
}

// Strip words of band b (0 or 1).
uint32_t* band_strips(ARFS_BitmapFill* f, uint8_t band) { return &f->abf_Strips[2 * (band & 1)]; }

// Returns null for a fill of another kind, so the cast is made for bitmap ids alone. Callers
// either skip a null or treat it as failure.
ARFS_BitmapFill* bitmap(ARIM_Inst* inst, uint32_t fill_id) {
  if (ARFS_fill_id_kind(fill_id) != ARFS_FK_BITMAP) return nullptr;
  return reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(inst->ari_Fills, fill_id));
}

bool face_started(const ARIM_Inst* inst) { return inst->ari_ArStore && inst->ari_ArStore->ars_FaceStarted; }

// The first bytes of each block hold the pointer to the next one, so that link has to be copied
// out before the block is freed.
void workers_free(ARIM_Inst* inst) {
  for (void* w = inst->ari_Workers; w;) {
    void* next;
    std::memcpy(&next, w, sizeof next);
    GMM_free(gmm(inst->ari_Alloc), w);
    w = next;
  }
  inst->ari_Workers = nullptr;
}

}  // namespace

// Rounds the pixel up to whole bytes and picks the smallest class that holds it: 24 bits is 3
// bytes, class 2; 48 bits is 6 bytes and lands in class 5, the 8-byte one. Above 128 bits there is
// no class, and arim_buffer_plan fails on that result.
uint32_t arim_buffer_class(uint8_t bits_per_pixel) {
  const uint32_t bytes = (bits_per_pixel + 7u) / 8;
  for (uint32_t c = 0; c < kArimClasses; ++c) {
    if (bytes <= kClassBytes[c]) return c;
  }
  return kArimNoClass;
}

// Allocates the row table but no task arrays; those come with the first task of a row. A count of
// zero or less still gets one row. On failure the list has null strips and zero rows, a state that
// arim_task_add refuses and arim_task_list_free ignores.
bool arim_task_list_init(ARIM_Inst* inst, ARIM_TaskList* list, int32_t rows) {
  const uint32_t n = rows > 0 ? static_cast<uint32_t>(rows) : 1;
  list->atl_Tasks = 0;
  list->atl_RowsWithArrays = 0;
  list->atl_Strips = static_cast<ARIM_StripTasks*>(GMM_alloc(gmm(inst->ari_Alloc), uint64_t{n} * sizeof(ARIM_StripTasks), 0));
  if (!list->atl_Strips) {
    list->atl_Rows = 0;
    return false;
  }
  // The capacity is set while the array is still null: it tells arim_task_add how large the first
  // allocation should be.
  for (uint32_t i = 0; i < n; ++i) list->atl_Strips[i] = ARIM_StripTasks{nullptr, kArimTasksInitial, 0, 0, -1};
  list->atl_Rows = n;
  return true;
}

// Rows from the given count upward would lose their arrays when the table goes, so callers pass
// the list's full atl_Rows. Strips are nulled afterwards, which makes a second call do nothing.
void arim_task_list_free(TIMM_Inst* alloc, ARIM_TaskList* list, uint32_t rows) {
  if (!list->atl_Strips) return;
  for (uint32_t i = 0; i < std::min(rows, list->atl_Rows); ++i) GMM_free(gmm(alloc), list->atl_Strips[i].ast_Tasks);
  GMM_free(gmm(alloc), list->atl_Strips);
  list->atl_Strips = nullptr;
  list->atl_Rows = 0;
}

// Takes an absolute strip number and stores the task under its row relative to ari_FirstTileRow.
// False means either a strip outside the list or no memory; in both cases the tasks already stored
// stay valid.
bool arim_task_add(ARIM_Inst* inst, ARIM_TaskList* list, uint32_t strip, const ARIM_DecoTask& task) {
  // The lower bound is tested first because the subtraction is unsigned: with first row 4, strip 3
  // would wrap to a huge row number.
  if (strip < inst->ari_FirstTileRow || strip - inst->ari_FirstTileRow >= list->atl_Rows) return false;
  ARIM_StripTasks& st = list->atl_Strips[strip - inst->ari_FirstTileRow];
  if (!st.ast_Tasks || st.ast_Count == st.ast_Capacity) {
    // The first allocation uses the initial capacity as it stands; after that a full array
    // doubles.
    const uint32_t cap = st.ast_Tasks ? st.ast_Capacity * 2 : st.ast_Capacity;
    void* grown = st.ast_Tasks ? GMM_realloc(gmm(inst->ari_Alloc), st.ast_Tasks, uint64_t{cap} * sizeof(ARIM_DecoTask))
                               : GMM_alloc(gmm(inst->ari_Alloc), uint64_t{cap} * sizeof(ARIM_DecoTask), 0);
    if (!grown) return false;
    if (!st.ast_Tasks) ++list->atl_RowsWithArrays;
    st.ast_Tasks = static_cast<ARIM_DecoTask*>(grown);
    st.ast_Capacity = cap;
  }
  st.ast_Tasks[st.ast_Count++] = task;
  // End markers occupy a slot in the row's array but are left out of the list's task total.
  if (task.adt_Start != kArimEndMarker) ++list->atl_Tasks;
  return true;
}

// Builds the instance and its extent array in one zeroed allocation, then the task lists and the
// worker chain. Returns null if the instance or a task list can't be allocated. The result is
// released with ARIM_delete.
ARIM_Inst* ARIM_new(TIMM_Inst* alloc, ARFS_Inst* fills, ACDI_Inst* images, ARR_Receptor* receptor,
                    uint32_t mode, uint8_t band, uint32_t tile_rows, uint32_t first_tile_row,
                    uint32_t canvas_width, const void* geometry, uint8_t flag) {
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(receptor);
  const bool attributes = caps->apc_AttrLUT && (caps->apc_HasOutputAttributes || caps->apc_UseRenderIntents);
  // One extent for each finalised fill plus one spare, or two when output attributes are in play.
  // The array never grows; ARIM_process_extents fails when the room is used up.
  const uint32_t room = fills->afs_Finalised + (attributes ? 2 : 1);
  auto* inst = static_cast<ARIM_Inst*>(
      GMM_calloc(gmm(alloc), sizeof(ARIM_Inst) + uint64_t{room} * sizeof(ARIM_Extent), 0));
  if (!inst) return nullptr;
  inst->ari_Mode = mode;
  inst->ari_Alloc = alloc;
  inst->ari_ThreadAlloc = receptor->arc_Tios ? static_cast<TIMM_Inst*>(ASTS_get(receptor->arc_Tios, 0)) : nullptr;
  if (!inst->ari_ThreadAlloc) inst->ari_ThreadAlloc = alloc;
  inst->ari_ArStore = fills->afs_ArStore;
  inst->ari_Images = images;
  inst->ari_Fills = fills;
  inst->ari_Receptor = receptor;
  inst->ari_TileRows = tile_rows;
  inst->ari_FirstTileRow = first_tile_row;
  inst->ari_Flag = flag;
  inst->ari_Band = band;
  inst->ari_TileHeight = caps->apc_FillmapTileHeight;
  inst->ari_TileHeightPower = caps->apc_FillmapTileHeightPower;
  inst->ari_LineHeight = (mode == 2 || mode == 4) ? caps->apc_RenderBufferHeight : caps->apc_FillmapTileHeight;
  inst->ari_CanvasWidth = canvas_width;
  inst->ari_Geometry = geometry;
  inst->ari_ExtentRoom = room;
  // The extents lie directly behind the instance, so they have no free of their own and live
  // exactly as long as it does.
  inst->ari_Extents = reinterpret_cast<ARIM_Extent*>(inst + 1);
  bool ok = true;
  // After one failure the remaining lists are not initialised. They are still zero from the
  // calloc, so ARIM_delete can pass over them.
  for (ARIM_TaskList& l : inst->ari_Lists) ok = ok && arim_task_list_init(inst, &l, static_cast<int32_t>(tile_rows));
  if (!ok) {
    ARIM_delete(inst, 0);
    return nullptr;
  }
  // A worker block that cannot be had only shortens the chain.
  for (uint32_t i = 0; i < caps->apc_NumThreads + 2; ++i) {
    void* w = GMM_calloc(gmm(alloc), kWorkerBytes, 0);
    if (!w) break;
    // Pushes the block at the head of the chain: its first bytes take the old head, which is null
    // for the first block.
    std::memcpy(w, &inst->ari_Workers, sizeof(void*));
    inst->ari_Workers = w;
  }
  return inst;
}

// With clear_marks set, the fills are reached through the extents, so the fill store must still be
// alive. It takes back this instance's mode bits in its own band and leaves those of other modes
// and bands.
void ARIM_delete(ARIM_Inst* inst, uint8_t clear_marks) {
  if (!inst) return;
  if (clear_marks) {
    for (uint32_t i = 0; i < inst->ari_ExtentCount; ++i) {
      ARFS_BitmapFill* f = bitmap(inst, inst->ari_Extents[i].aex_Fill);
      if (!f) continue;
      marks_clear(f, inst->ari_Band, inst->ari_Mode);
      f->abf_ArimInUse = 0;
    }
  }
  for (ARIM_TaskList& l : inst->ari_Lists) arim_task_list_free(inst->ari_Alloc, &l, l.atl_Rows);
  // This memory came from ari_ThreadAlloc, unlike the rest, and must go back to the same
  // allocator. It is one allocation, however many blocks are linked inside it.
  GMM_free(gmm(inst->ari_ThreadAlloc), inst->ari_BlockMemory);
  GMM_free(gmm(inst->ari_Alloc), inst->ari_CscBuffer);
  workers_free(inst);
  GMM_free(gmm(inst->ari_Alloc), inst);
}

void arim_face_attach(ARCM_Inst* arcm, ARIM_Inst* inst) { arcm->aci_Arim = inst; }

// Registers a fill for strips first to last. The first call for a band and mode gives a scheduled
// fill an extent, or sets up an unscheduled one to hold its strips; later calls merely widen the
// range of a scheduled fill. Fills that aren't bitmaps succeed without any work.
bool ARIM_process_extents(ARIM_Inst* inst, ARFS_Inst* fills, uint32_t fill_id, uint32_t first, uint32_t last) {
  (void)fills;
  ARFS_BitmapFill* f = bitmap(inst, fill_id);
  if (!f) return true;
  const uint8_t b = inst->ari_Band;
  const bool scheduled = (f->abf_Flags1 & kScheduled) != 0;
  // The argument, not the fill's own first strip (none until this step sets it).
  if (scheduled && first == kArimNone) return true;
  // ari_Mode serves as a bit mask here. The fill counts as new until its lane holds every bit of
  // the mode, which keeps it from getting a second extent.
  if ((marks_of(f, b) & inst->ari_Mode) != inst->ari_Mode) {
    ACDI_ImageInfo info{};
    const bool have = inst->ari_Images && ACDI_get_image_info(inst->ari_Images, f->abf_ImageId, &info);
    if (scheduled) {
      if (inst->ari_ExtentCount >= inst->ari_ExtentRoom) return false;  // never past the array
      inst->ari_Extents[inst->ari_ExtentCount++] =
          ARIM_Extent{fill_id, -1, kArimNone, kArimNone, 0, -1, kArimNone};
      // With no mark in this band the stored range means nothing yet and is overwritten. If
      // another mode has marked the fill already, its range is kept and merged below.
      if (marks_of(f, b) == 0) {
        band_strips(f, b)[0] = first;
        band_strips(f, b)[1] = last;
      }
    } else {
      f->abf_StripsHeld = 1;
      if (have) {
        f->abf_Strips[2] = info.aii_Width;
        f->abf_Strips[3] = info.aii_Height;
      }
      if (!face_started(inst)) f->abf_Head.afl_Written = 0xFFFF;
    }
  }
  if (scheduled) {
    uint32_t* s = band_strips(f, b);
    s[0] = std::min(s[0], first);
    // An unset last strip is replaced, not compared. Otherwise the range grows to cover both: 3 to
    // 5 joined with 2 to 4 gives 2 to 5.
    s[1] = s[1] == kArimNone ? last : std::max(s[1], last);
  }
  marks_or(f, b, inst->ari_Mode);
  return true;
}

// Packs the slots greedily and counts the blocks needed. Each pass over a block tries one slot per
// class, largest first, until nothing more fits. For a block of 100 with two slots of 60 and two
// of 30, each block takes one of both, giving 2. No slots gives 0, and *blocks is left unwritten
// on failure.
bool arim_blocks_for_slots(const uint32_t counts[kArimClasses], uint64_t block_size, uint32_t* blocks) {
  uint32_t left[kArimClasses];
  std::memcpy(left, counts, sizeof left);
  for (uint32_t c = 0; c < kArimClasses; ++c) {
    // A slot that no block can take would keep the packing going for ever.
    if (left[c] > 0 && kArimSlotBytes[c] >= block_size) return false;
  }
  uint32_t n = 0;
  auto any = [&] { return std::any_of(left, left + kArimClasses, [](uint32_t v) { return v > 0; }); };
  while (any()) {
    ++n;
    uint64_t free = block_size;
    for (bool took = true; took;) {
      took = false;
      for (uint32_t c = kArimClasses; c-- > 0;) {
        // The comparison is strict, so a slot never fills a block exactly: two slots of 50 need
        // two blocks of 100.
        if (left[c] > 0 && kArimSlotBytes[c] < free) {
          free -= kArimSlotBytes[c];
          --left[c];
          took = true;
        }
      }
    }
  }
  *blocks = n;
  return true;
}

// Settles the strip buffers from the two peaks, then walks the tile list row by row for the most
// slots each class holds at once, and packs those into blocks. Fails if demotion fails, a pixel
// fits no class or a slot fits no block.
bool arim_buffer_plan(ARIM_Inst* inst) {
  const uint64_t bottom = inst->ari_Peaks[1], top = inst->ari_Peaks[3], block = inst->ari_BlockSize;
  if (bottom + top == 0) {
    inst->ari_StripBuffers = 0;
  } else if (bottom + top <= block) {
    inst->ari_StripBuffers = 1;
  } else if (bottom <= block && top <= block) {
    inst->ari_StripBuffers = 2;
  } else {
    // At least one peak is larger than a block, so strip decoding is given up. This comes before
    // the walk below, which then counts the tile list as demotion leaves it.
    if (!arim_demote_all(inst)) return false;
    inst->ari_StripBuffers = 0;
  }
  std::memset(inst->ari_SlotCounts, 0, sizeof inst->ari_SlotCounts);
  // Slots held at the current row, carried from row to row: t for single tiles, w for whole
  // images.
  uint32_t t[kArimClasses] = {}, w[kArimClasses] = {};
  const ARIM_TaskList& list = inst->ari_Lists[ARIM_LIST_TILES];
  for (uint32_t r = 0; r < list.atl_Rows; ++r) {
    const ARIM_StripTasks& st = list.atl_Strips[r];
    uint32_t t_rel[kArimClasses] = {}, w_rel[kArimClasses] = {};
    for (uint32_t i = 0; i < st.ast_Count; ++i) {
      const ARIM_DecoTask& k = st.ast_Tasks[i];
      if (k.adt_Start == kArimEndMarker && k.adt_End == kArimNoIndex) continue;
      ARFS_BitmapFill* f = bitmap(inst, k.adt_Fill);
      if (!f) continue;
      const uint32_t c = arim_buffer_class(f->abf_BitsPerPixel);
      if (c >= kArimClasses) return false;
      if (k.adt_End == kArimWholeImage) {
        ACDI_ImageInfo info{};
        if (inst->ari_Images) ACDI_get_image_info(inst->ari_Images, f->abf_ImageId, &info);
        // A whole image takes as many slots as its longer side has tiles, up to the cap: 5 by 9
        // tiles needs 9, and 200 across needs 128. The end entry works out the same figure, so it
        // gives back what the start took.
        const uint32_t n = std::min<uint32_t>(std::max(info.aii_TilesAcross, info.aii_TilesDown), kWholeImageTilesMax);
        if (k.adt_Start == kArimEndMarker) {
          w_rel[c] += n;
        } else {
          w[c] += n;
        }
        continue;
      }
      // One task may both open and release a slot, so these two tests are independent.
      if (k.adt_Start >= 0) ++t[c];
      if (k.adt_End != kArimNoIndex) ++t_rel[c];
    }
    for (uint32_t c = 0; c < kArimClasses; ++c) {
      // The peak is taken before this row's releases, since a slot released in a row is still in
      // use during it. If row 0 opens 2 and releases 1, its peak is 2 and 1 carries over; opening
      // 2 more in row 1 makes the peak 3.
      inst->ari_SlotCounts[c] = std::max(inst->ari_SlotCounts[c], t[c] + w[c]);
      // Capping the release at what is held keeps the unsigned count from wrapping below zero.
      t[c] -= std::min(t[c], t_rel[c]);
      w[c] -= std::min(w[c], w_rel[c]);
    }
  }
  return arim_blocks_for_slots(inst->ari_SlotCounts, block, &inst->ari_BlockCount);
}

uint32_t arim_buffer_count(const ARIM_Inst* inst) { return inst->ari_BlockCount + inst->ari_StripBuffers; }

// Turns one bitmap over to whole-image decoding for strips first to last, both included, so 3 to 5
// spans 3 rows. False means the fill is no bitmap or its tasks could not be created.
bool arim_demote_bitmap(ARIM_Inst* inst, uint32_t fill_id, uint32_t first, uint32_t last) {
  ARFS_BitmapFill* f = bitmap(inst, fill_id);
  if (!f) return false;
  // Clears 0x20 and 0x40 and sets 0x08, so 0x21 becomes 0x09. The fill remains in one of the modes
  // in kScheduled.
  if (f->abf_Flags1 & 0x20) f->abf_Flags1 = static_cast<uint8_t>((f->abf_Flags1 & 0x9F) | 0x08);
  if (!arim_create_deco_tasks(inst, fill_id, 0, 0, last - first + 1, false, first, last, true, f->abf_Transform)) {
    return false;
  }
  f->abf_TiledRowBytes = uint32_t{f->abf_BitsPerPixel} * 8;
  f->abf_StripTable = nullptr;
  f->abf_StripsHeld = 0;
  // Binding comes last, once the flags, row bytes and strip table have their new values.
  arfs_bitmap_fill_bind_code(f);
  return true;
}

// Demotes each bitmap that has an end marker in the strip list, then empties that list. A failure
// part way returns at once, with the list and peaks not yet cleared.
bool arim_demote_all(ARIM_Inst* inst) {
  ARIM_TaskList& a = inst->ari_Lists[ARIM_LIST_STRIPS];
  for (uint32_t r = 0; r < a.atl_Rows; ++r) {
    const ARIM_StripTasks& st = a.atl_Strips[r];
    for (uint32_t i = 0; i < st.ast_Count; ++i) {
      if (st.ast_Tasks[i].adt_Start != kArimEndMarker) continue;
      const uint32_t fill = st.ast_Tasks[i].adt_Fill;
      // Fallback range: from the first row to the row where the end marker sits. A matching extent
      // overrides either end that it has set.
      uint32_t first = inst->ari_FirstTileRow, last = inst->ari_FirstTileRow + r;
      for (uint32_t e = 0; e < inst->ari_ExtentCount; ++e) {
        if (inst->ari_Extents[e].aex_Fill != fill) continue;
        if (inst->ari_Extents[e].aex_First != kArimNone) first = inst->ari_Extents[e].aex_First;
        if (inst->ari_Extents[e].aex_Last != kArimNone) last = inst->ari_Extents[e].aex_Last;
      }
      if (!arim_demote_bitmap(inst, fill, first, last)) return false;
    }
  }
  // The counts drop to zero but the arrays and capacities stay, to be reused or freed with the
  // list.
  for (uint32_t r = 0; r < a.atl_Rows; ++r) a.atl_Strips[r].ast_Count = 0;
  a.atl_Tasks = 0;
  // With both peaks at zero, the next arim_buffer_plan asks for no strip buffers and does not
  // demote again.
  inst->ari_Peaks[1] = inst->ari_Peaks[3] = 0;
  return true;
}

// Fits the plan to the number of buffers granted. None at all fails if some are needed; too few
// leads to demotion and a new plan. If even that needs more, the call still succeeds and sets
// ari_ShortOfBlocks: needing 5 with 4 granted, a new plan of 4 is enough, while one of 5 is short.
bool ARIM_buffers_confirm(ARIM_Inst* inst, uint32_t granted) {
  inst->ari_ShortOfBlocks = 0;
  const uint32_t needed = arim_buffer_count(inst);
  if (needed > 0 && granted == 0) return false;
  if (granted < needed) {
    if (!arim_demote_all(inst) || !arim_buffer_plan(inst)) return false;
    inst->ari_ShortOfBlocks = granted < inst->ari_BlockCount ? 1 : 0;
  }
  // The block list is built once; a repeated confirmation keeps the existing one.
  if (inst->ari_BlockCount == 0 || inst->ari_BlockMemory) return true;
  auto* m = static_cast<uint8_t*>(GMM_alloc(gmm(inst->ari_ThreadAlloc), kBlockListBlocks * kBlockListBlockBytes, 0));
  if (!m) return true;  // the list stays empty: nothing uses it
  for (uint32_t i = 0; i < kBlockListBlocks; ++i) {
    void* next = i + 1 < kBlockListBlocks ? m + (i + 1) * kBlockListBlockBytes : nullptr;
    // Each block's first bytes point to the next block, and the last one holds null.
    std::memcpy(m + i * kBlockListBlockBytes, &next, sizeof next);
  }
  inst->ari_BlockMemory = m;
  inst->ari_BlockHead = m;
  return true;
}

bool ARIM_csc_buffer_allocate(ARIM_Inst* inst, GER_Inst* err) {
  if (inst->ari_CscSize < 1 || inst->ari_CscBuffer) return true;
  inst->ari_CscBuffer = GMM_alloc(gmm(inst->ari_Alloc), inst->ari_CscSize, 0);
  if (inst->ari_CscBuffer) return true;
  GER_Diag d{GER_location(kFileId, 1810), "ARIM_csc_buffer_allocate - Failed to allocate CSC buffer",
             "ARIM_csc_buffer_allocate", kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
  return false;
}

namespace {

// Writes the plan of one bitmap fill (its extent, when it has one) into the fill. An
// image that is gone, or in no state a plan can use, fails it.
bool bind_fill(ARIM_Inst* inst, ARFS_BitmapFill* f, const ARIM_Extent* e) {
  ACDI_ImageInfo info{};
  const bool have = f->abf_ImageId != kAcdiNoImage && inst->ari_Images &&
                    ACDI_get_image_info(inst->ari_Images, f->abf_ImageId, &info);
  if (!have || info.aii_State == 0) {
    // For an image in state 0 the reference is given up here, although the bind fails.
    if (have) ACDI_dec_ref(inst->ari_Images, f->abf_ImageId);
    return false;
  }
  if (info.aii_State != 1 && info.aii_State != 2) return false;
  if (e && e->aex_Size != 0) f->abf_DecoAddress = static_cast<uint32_t>(e->aex_Offset);
  f->abf_Strips[2] = info.aii_Width;
  f->abf_Strips[3] = info.aii_Height;
  if (!face_started(inst)) f->abf_Head.afl_Written = 0xFFFF;
  return true;
}

}  // namespace

// Binds the fills that have an extent and stops at the first failure. Earlier fills then stay
// bound, but ari_Finalised is not set.
bool arim_fill_finalise(ARIM_Inst* inst) {
  for (uint32_t i = 0; i < inst->ari_ExtentCount; ++i) {
    const ARIM_Extent& e = inst->ari_Extents[i];
    ARFS_BitmapFill* f = bitmap(inst, e.aex_Fill);
    if (!f || !bind_fill(inst, f, &e)) return false;
  }
  inst->ari_Finalised = 1;
  return true;
}

bool ARIM_bind_buffers(ARIM_Inst* inst, GER_Inst* err) {
  // Every bitmap fill this instance processed, found through the fill store.
  ASGS_IdxInst* table = &inst->ari_Fills->afs_Tables[ARFS_FK_BITMAP];
  ASGS_Iter it;
  uint32_t id;
  bool ok = true;
  for (void* el = ASGS_idx_iter_first(table, &it, __FILE__, __LINE__, &id); el && ok; el = ASGS_idx_iter_next(&it, &id)) {
    auto* f = static_cast<ARFS_BitmapFill*>(el);
    // One shared mode bit in this band is enough. Going by marks also reaches unscheduled fills,
    // which have no extent and are bound with a null one.
    if ((marks_of(f, inst->ari_Band) & inst->ari_Mode) == 0) continue;
    const ARIM_Extent* e = nullptr;
    // Rebuilds the full fill id, kind in the top four bits and pool id below, because that is the
    // form the extents store.
    const uint32_t fill_id = uint32_t{ARFS_FK_BITMAP} << 28 | f->abf_Head.afl_PoolId;
    for (uint32_t i = 0; i < inst->ari_ExtentCount && !e; ++i) {
      if (inst->ari_Extents[i].aex_Fill == fill_id) e = &inst->ari_Extents[i];
    }
    ok = bind_fill(inst, f, e);
  }
  // The iteration is ended on success and failure alike, before the result is looked at.
  ASGS_iter_end(&it);
  if (ok) return true;
  GER_Diag d{GER_location(kFileId, 1663), "Failed processing an image.", "ARIM_bind_buffers", "ostra/arr/ar/arim/arim",
             nullptr};
  GER_raise(err, kAseuArrClass, ARR_error_number(err, nullptr) | kAseuPassedOn, &d);
  return false;
}

bool arim_tile_list_reset(ARIM_Inst* inst) {
  // Only the tile-decode layout rebuilds list B; otherwise it stays as scheduled.
  if (!inst->ari_TileDecode) return true;
  ARIM_TaskList* b = &inst->ari_Lists[ARIM_LIST_TILES];
  arim_task_list_free(inst->ari_Alloc, b, b->atl_Rows);
  return arim_task_list_init(inst, b, static_cast<int32_t>(inst->ari_TileRows));
}

// Counts a header for every row, plus 16 bytes for each task and mark in the rows that exist.
// Without a list, the headers alone are counted.
uint64_t arim_list_size_estimate(const ARIM_TaskList* list, uint32_t rows, ARR_MemEstimator* est) {
  ARR_mem_estimator_add(est, rows, kStripTasksBytes);
  if (list && list->atl_Strips) {
    for (uint32_t r = 0; r < std::min(rows, list->atl_Rows); ++r) {
      ARR_mem_estimator_add(est, 1, (uint64_t{list->atl_Strips[r].ast_Count} + list->atl_Strips[r].ast_Marks) * kTaskBytes);
    }
  }
  return ARR_mem_estimator_take_total(est);
}

// Mirrors the allocations of ARIM_new. With an instance it uses the real lists and ignores
// tile_rows; without one it assumes two empty lists of tile_rows rows each.
uint64_t arim_size_estimate(const ARIM_Inst* inst, uint8_t extra_extent, uint32_t tile_rows, uint32_t threads,
                            ARR_MemEstimator* est) {
  const uint32_t extents = inst ? inst->ari_ExtentCount : 0;
  // Three extents and an extra one give (1 + 1 + 3) * 32 + 584 = 744 bytes.
  ARR_mem_estimator_add(est, 1, (1u + (extra_extent ? 1 : 0) + extents) * kExtentBytes + kInstanceBytes);
  ARR_mem_estimator_add(est, uint64_t{threads} + 2, kWorkerBytes);
  uint64_t total = ARR_mem_estimator_take_total(est);
  if (!inst) {
    ARR_mem_estimator_add(est, 2ull * tile_rows, kStripTasksBytes);
    return total + ARR_mem_estimator_take_total(est);
  }
  for (const ARIM_TaskList& l : inst->ari_Lists) total += arim_list_size_estimate(&l, l.atl_Rows, est);
  ARR_mem_estimator_add(est, 1, inst->ari_CscSize);
  return total + ARR_mem_estimator_take_total(est);
}
