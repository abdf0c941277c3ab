// Fill lookup, flat fills shared through a colour hash, serial numbers, marking,
// release of one fill with what it owns, and the memory estimates.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ar/arfs/arfs-priv.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"

namespace {

constexpr uint32_t kStopBytesEstimate = 208;
constexpr uint64_t kTicketSlotBytes = 8;
constexpr uint64_t kBitmapChunkBytes = 24064;   // 64 bitmap fills
constexpr uint32_t kBitmapsPerChunk = 64;
constexpr uint64_t kMinSmallItems = 6, kMinSmallBytes = 40;
constexpr uint64_t kMinTinyItems = 11, kMinTinyBytes = 24;
constexpr uint64_t kTransferBlockBytes = 1024;
constexpr uint32_t kHashDepth = 16;             // colours are hashed at one depth

// Folds one channel into the hash using unsigned arithmetic that may wrap. Starting from 65535
// with a channel of 0, x is 0xFFFF, t becomes 0xFF00FF and the result is 0x106F906.
uint32_t mix(uint32_t h, uint32_t v) {
  const uint32_t x = v + h;
  const uint32_t t = x ^ ((v >> 3) & 0x1FFFFFE0u) ^ (x << 8);
  return t + (t >> 5);
}

// Masking works as a modulo only while the bucket count is a power of two, which doubling
// preserves. With 256 buckets, hash 0x1234 lands in bucket 0x34.
ARFS_FlatHashEntry** bucket_of(ARFS_Inst* s, uint32_t hash) {
  return &s->afs_Buckets[hash & (s->afs_BucketCount - 1)];
}

// Doubles the table and relinks the existing entries by their stored hashes, so no fill has to be
// read. If the allocation fails, the old table stays in use untouched. Any bucket address obtained
// before a successful call is stale afterwards.
bool grow_buckets(ARFS_Inst* s) {
  const uint32_t n = s->afs_BucketCount * 2;
  auto* b = static_cast<ARFS_FlatHashEntry**>(GMM_calloc(arfs_gmm(s), uint64_t{n} * sizeof(void*), 0));
  if (!b) return false;
  for (uint32_t i = 0; i < s->afs_BucketCount; ++i) {
    for (ARFS_FlatHashEntry* e = s->afs_Buckets[i]; e;) {
      // Saved before the entry is relinked, since afh_Next is about to point into the new chain.
      ARFS_FlatHashEntry* next = e->afh_Next;
      ARFS_FlatHashEntry** head = &b[e->afh_Hash & (n - 1)];
      e->afh_Next = *head;
      *head = e;
      e = next;
    }
  }
  GMM_free(arfs_gmm(s), s->afs_Buckets);
  s->afs_Buckets = b;
  s->afs_BucketCount = n;
  return true;
}

// Common allocation for the typed functions below. The record is zeroed for the size of its kind
// and then given its head; the returned id combines the kind with the masked element number, so
// the id alone is enough to find the table again.
ARFS_Fill* fill_alloc(ARFS_Inst* s, uint32_t kind, ARFS_FillId* id) {
  ASGS_IdxInst* t = &s->afs_Tables[kind];
  uint32_t element;
  auto* f = static_cast<ARFS_Fill*>(ASGS_idx_element_alloc(t, &element));
  if (!f) return nullptr;
  std::memset(f, 0, kArfsKindBytes[kind]);
  f->afl_Kind = kind;
  f->afl_PoolId = element;
  f->afl_Written = 0xFFFF;
  // Marks the fill as unnumbered, which is what number_kind looks for.
  f->afl_SerialId = kArfsNoFill;
  *id = ARFS_fill_id_make(kind, element & t->asi_IdMask);
  // Gradient kinds are left out of this byte count.
  if (kind == ARFS_FK_PER_CHANNEL || kind == ARFS_FK_BITMAP || kind == ARFS_FK_FLAT) {
    s->afs_BytesAccounted += kArfsKindBytes[kind];
  }
  ++s->afs_FillCounts[kind];
  return f;
}

// Accepts a pointer to any stop in the list, walking back to the front before freeing forwards.
// The pool must be the one the stops came from. Null does nothing.
void stop_list_free(ASGS_PtrInst* pool, ARFS_GradientStop* stop) {
  if (!stop) return;
  while (stop->ags_Prev) stop = stop->ags_Prev;
  while (stop) {
    ARFS_GradientStop* next = stop->ags_Next;
    ASGS_ptr_element_delete(pool, stop);
    stop = next;
  }
}

// Numbers only fills that have no serial id yet, so it can be called repeatedly. With the counter
// at 5, three new fills get 5, 6 and 7, and the counter is left at 8 for the next pass.
void number_kind(ARFS_Inst* s, uint32_t kind, uint32_t* counter) {
  ASGS_IdxInst* t = &s->afs_Tables[kind];
  ASGS_Iter it;
  uint32_t id;
  for (void* e = ASGS_idx_iter_first(t, &it, __FILE__, __LINE__, &id); e; e = ASGS_idx_iter_next(&it, &id)) {
    auto* f = static_cast<ARFS_Fill*>(e);
    if (f->afl_SerialId != kArfsNoFill) continue;
    f->afl_SerialId = ARFS_fill_id_make(kind, *counter & t->asi_IdMask);
    ++*counter;
  }
  ASGS_iter_end(&it);
}

uint32_t count_matching(ARFS_Inst* s, uint32_t kind, ARFS_FillPredicate pred, void* context) {
  ASGS_Iter it;
  uint32_t id, n = 0;
  for (void* e = ASGS_idx_iter_first(&s->afs_Tables[kind], &it, __FILE__, __LINE__, &id); e;
       e = ASGS_idx_iter_next(&it, &id)) {
    if (pred(context, static_cast<const ARFS_Fill*>(e))) ++n;
  }
  ASGS_iter_end(&it);
  return n;
}

// Finds the colour control through the record's own kind. Bitmap and flat fills have none here and
// give null, so callers must check.
ARFS_FillColourCtl* ctl_of(const ARFS_Fill* f) {
  switch (f->afl_Kind) {
    case ARFS_FK_PER_CHANNEL: return reinterpret_cast<const ARFS_PerChannelFill*>(f)->apc_Ctl;
    case ARFS_FK_GRADIENT:
    case ARFS_FK_GRADIENT_EXT:
    case ARFS_FK_GRADIENT_FIXED:
    case ARFS_FK_GRADIENT_EXT_FIXED: return reinterpret_cast<const ARFS_GradientFill*>(f)->agf_Ctl;
    default: return nullptr;
  }
}

bool ctl_has_transfer(void*, const ARFS_Fill* f) {
  const ARFS_FillColourCtl* c = ctl_of(f);
  return c && c->acc_TfCallback;
}
// A bitmap fill keeps its callback in the record itself and not in a colour control.
bool bitmap_has_transfer(void*, const ARFS_Fill* f) {
  return reinterpret_cast<const ARFS_BitmapFill*>(f)->abf_TfCallback != nullptr;
}
bool always(uint32_t, void*, void*) { return true; }

// (largest stop count - 1) * 208 over the kind's fills with stops.
uint64_t stop_extra(ARFS_Inst* s, uint32_t kind) {
  ASGS_Iter it;
  uint32_t id, largest = 0;
  bool any = false;
  for (void* e = ASGS_idx_iter_first(&s->afs_Tables[kind], &it, __FILE__, __LINE__, &id); e;
       e = ASGS_idx_iter_next(&it, &id)) {
    const auto* g = static_cast<const ARFS_GradientFill*>(e);
    if (!g->agf_Stops) continue;
    any = true;
    largest = std::max(largest, g->agf_StopCount);
  }
  ASGS_iter_end(&it);
  // A largest count of 5 gives 4 * 208 = 832. The check for zero matters because the subtraction
  // is unsigned and would wrap.
  return any && largest > 0 ? uint64_t{largest - 1} * kStopBytesEstimate : 0;
}

}  // namespace

// The kind is used as an index without a range check, so the id must carry a valid one.
// arfs_fill_colour_ctl and arfs_fill_release check it before they get here.
ASGS_IdxInst* arfs_fill_table_of_id(ARFS_Inst* store, ARFS_FillId id) {
  return &store->afs_Tables[ARFS_fill_id_kind(id)];
}

ARFS_Fill* ARFS_get_fill(ARFS_Inst* store, ARFS_FillId id) {
  return static_cast<ARFS_Fill*>(ASGS_idx_element_get(arfs_fill_table_of_id(store, id), id));
}

ARFS_FillColourCtl* arfs_fill_colour_ctl(ARFS_Inst* store, ARFS_FillId id) {
  if (ARFS_fill_id_kind(id) >= kArfsFillKinds) return nullptr;
  const ARFS_Fill* f = ARFS_get_fill(store, id);
  return f ? ctl_of(f) : nullptr;
}

uint32_t arfs_flat_colour_hash(const ARR_ColourValue* colour) {
  // Equal colours of different depths (or with and without an opaque alpha) must
  // meet in one bucket: hash every colour channel at one depth.
  ARR_ColourValue c;
  ARR_colour_copy(&c, colour);
  // If the colour cannot be converted, it is hashed at its own depth from a fresh copy.
  if (!ARR_colour_set_depth(&c, kHashDepth)) ARR_colour_copy(&c, colour);
  const uint32_t colour_channels = c.cv_NumChannels - (c.cv_HasAlpha ? 1 : 0);
  // Alpha seeds the hash. A colour without alpha starts from 65535, the value of a fully opaque
  // 16-bit alpha, so both forms get the same hash.
  uint32_t h = c.cv_HasAlpha ? c.cv_Values[0] : static_cast<uint16_t>((1u << kHashDepth) - 1);
  // The second bound keeps the loop inside the value array whatever the channel count says.
  for (uint32_t k = 1; k <= colour_channels && k < kArrColourIntValues; ++k) h = mix(h, c.cv_Values[k]);
  return h;
}

// The cast, like those in the two functions below, relies on the common head being the first
// member of the record.
ARFS_FlatFill* arfs_flat_fill_alloc(ARFS_Inst* store, ARFS_FillId* id) {
  return reinterpret_cast<ARFS_FlatFill*>(fill_alloc(store, ARFS_FK_FLAT, id));
}

ARFS_BitmapFill* arfs_bitmap_fill_alloc(ARFS_Inst* store, ARFS_FillId* id) {
  return reinterpret_cast<ARFS_BitmapFill*>(fill_alloc(store, ARFS_FK_BITMAP, id));
}

ARFS_PerChannelFill* arfs_per_channel_fill_alloc(ARFS_Inst* store, ARFS_FillId* id) {
  return reinterpret_cast<ARFS_PerChannelFill*>(fill_alloc(store, ARFS_FK_PER_CHANNEL, id));
}

// Returns the existing fill when an equal colour is already stored, otherwise creates one and
// links it in. The hash entry is obtained first, then room in the table, then the fill, and a
// failure in the later steps gives the entry back.
bool ARFS_add_fill(ARFS_Inst* store, const ARR_ColourValue* colour, ARFS_FillId* id,
                   const ARR_PixelFormat* format) {
  AR_Store* ar = store->afs_ArStore;
  const uint32_t h = arfs_flat_colour_hash(colour);
  for (ARFS_FlatHashEntry* e = *bucket_of(store, h); e; e = e->afh_Next) {
    // Different hashes can share a bucket, so the cheap comparison comes first and the full colour
    // comparison only confirms a match.
    if (e->afh_Hash != h) continue;
    const auto* f = reinterpret_cast<const ARFS_FlatFill*>(ARFS_get_fill(store, e->afh_FillId));
    if (!f || !ARR_colour_equal(&f->aff_Colour, colour)) continue;
    *id = e->afh_FillId;
    // A hit skips arfs_colour_class_update, so the class stored with the entry is used to raise
    // the running class. It is never lowered here.
    if (ar && e->afh_Class > ar->ars_FlatClass) ar->ars_FlatClass = e->afh_Class;
    return true;
  }
  auto* entry = static_cast<ARFS_FlatHashEntry*>(ASGS_ptr_element_alloc(&store->afs_Entries));
  if (!entry) return false;
  // Because flat fills count twice, 256 buckets with their limit of 192 hold 97 fills (a count of
  // 194) before the next new colour doubles the table.
  if (store->afs_FillCounts[ARFS_FK_FLAT] > static_cast<uint32_t>(store->afs_BucketCount * 0.75) &&
      !grow_buckets(store)) {
    ASGS_ptr_element_delete(&store->afs_Entries, entry);
    return false;
  }
  ARFS_FillId fid;
  ARFS_FlatFill* f = arfs_flat_fill_alloc(store, &fid);
  if (!f) {
    ASGS_ptr_element_delete(&store->afs_Entries, entry);
    return false;
  }
  ARR_colour_copy(&f->aff_Colour, colour);
  f->aff_Head.afl_Transparent = ARR_colour_is_opaque(colour) ? 0 : 1;
  ++store->afs_FillCounts[ARFS_FK_FLAT];  // each flat fill counts twice: the table doubles early
  // Must come before the entry is filled in, which records the class as it stands after this
  // colour.
  if (ar) arfs_colour_class_update(ar, colour, format, 0);
  entry->afh_Hash = h;
  entry->afh_FillId = fid;
  entry->afh_Class = ar ? ar->ars_FlatClass : 0;
  // Looked up again instead of reusing the bucket from the search, since the table may have been
  // replaced in between.
  ARFS_FlatHashEntry** head = bucket_of(store, h);
  entry->afh_Next = *head;
  *head = entry;
  *id = fid;
  return true;
}

// Finds the chain by hashing the fill's colour, so the fill must still exist and its colour must
// be unchanged since it was added. Entries are matched by id, not by colour.
void arfs_flat_hash_remove(ARFS_Inst* store, ARFS_FillId id) {
  const auto* f = reinterpret_cast<const ARFS_FlatFill*>(ARFS_get_fill(store, id));
  if (!f) return;
  // Walking by the address of the link lets the first entry of a chain be removed in the same way
  // as a later one.
  for (ARFS_FlatHashEntry** link = bucket_of(store, arfs_flat_colour_hash(&f->aff_Colour)); *link;
       link = &(*link)->afh_Next) {
    if ((*link)->afh_FillId != id) continue;
    ARFS_FlatHashEntry* e = *link;
    *link = e->afh_Next;
    ASGS_ptr_element_delete(&store->afs_Entries, e);
    return;
  }
}

void arfs_fill_mark_used(ARFS_Inst* store, ARFS_FillId id) {
  if (id == kArfsNoFill) return;
  ARFS_Fill* f = ARFS_get_fill(store, id);
  if (f) f->afl_Used = 1;
}

// Numbers the ordinary kinds first, then the two fixed gradient kinds behind their counterparts.
// Fills numbered by an earlier call keep their ids.
void arfs_builder_assign_serial_ids(ARFS_Inst* store) {
  uint32_t* c = store->afs_SerialCounters;
  for (uint32_t k : {ARFS_FK_PER_CHANNEL, ARFS_FK_GRADIENT, ARFS_FK_BITMAP, ARFS_FK_FLAT, ARFS_FK_GRADIENT_EXT}) {
    number_kind(store, k, &c[k]);
  }
  // Kinds 5 and 6 are written as fill types 1 and 4: they continue those numbers,
  // and those counters move past them so that no later pass hands a number out twice.
  number_kind(store, ARFS_FK_GRADIENT_FIXED, &c[ARFS_FK_GRADIENT]);
  // If four ordinary gradients took 0 to 3 and two fixed ones 4 and 5, both counters now stand at
  // 6.
  c[ARFS_FK_GRADIENT_FIXED] = c[ARFS_FK_GRADIENT];
  number_kind(store, ARFS_FK_GRADIENT_EXT_FIXED, &c[ARFS_FK_GRADIENT_EXT]);
  c[ARFS_FK_GRADIENT_EXT_FIXED] = c[ARFS_FK_GRADIENT_EXT];
}

// Uses the same counter as the full pass, so bitmaps may be numbered early and a later full pass
// carries on after them.
void arfs_builder_assign_bitmap_serial_ids(ARFS_Inst* store) {
  number_kind(store, ARFS_FK_BITMAP, &store->afs_SerialCounters[ARFS_FK_BITMAP]);
}

// Gives back what the fill owns and then its table element. An unset id, an unknown kind or a
// missing fill is ignored.
void arfs_fill_release(ARFS_Inst* store, ARFS_FillId id) {
  const uint32_t kind = ARFS_fill_id_kind(id);
  if (id == kArfsNoFill || kind >= kArfsFillKinds) return;
  ARFS_Fill* f = ARFS_get_fill(store, id);
  if (!f) return;
  switch (kind) {
    case ARFS_FK_BITMAP: {
      auto* b = reinterpret_cast<ARFS_BitmapFill*>(f);
      // A kept bitmap is left completely intact: its buffer, image reference, converter and
      // element all stay.
      if (b->abf_Flags2 & kArfsBmpKeep) return;
      // The buffer is freed only if the masked bits equal the ownership value exactly; any other
      // combination leaves it alone.
      if ((b->abf_Flags1 & kArfsBmpOwnMask) == kArfsBmpOwnsBuffer) {
        const int which = (b->abf_Flags2 & kArfsBmpSecondBuffer) ? 1 : 0;
        GMM_free(arfs_gmm(store), b->abf_Buffers[which]);
        b->abf_Buffers[which] = nullptr;
      }
      // Drops this fill's reference to the image. The id is cleared only when that was the last
      // reference.
      if (b->abf_ImageId != kAcdiNoImage && store->afs_Images &&
          ACDI_dec_ref(store->afs_Images, b->abf_ImageId) == 0) {
        b->abf_ImageId = kAcdiNoImage;
      }
      if (b->abf_ConverterId != kArfsNoFill) arfs_converter_delete(&store->afs_Converters[2], b->abf_ConverterId);
      break;
    }
    // The hash entry has to go while the fill can still be read, because its bucket is derived
    // from the fill's colour.
    case ARFS_FK_FLAT: arfs_flat_hash_remove(store, id); break;
    case ARFS_FK_PER_CHANNEL: {
      auto* p = reinterpret_cast<ARFS_PerChannelFill*>(f);
      if (p->apc_Ctl) ASGS_ptr_element_delete(&store->afs_ColourCtls, p->apc_Ctl);
      break;
    }
    default: {
      auto* g = reinterpret_cast<ARFS_GradientFill*>(f);
      // The remaining kinds are the four gradients. Fixed stops live in a pool of their own and
      // must be returned to it, while the colour controls share one pool.
      const bool fixed = kind == ARFS_FK_GRADIENT_FIXED || kind == ARFS_FK_GRADIENT_EXT_FIXED;
      stop_list_free(fixed ? &store->afs_FixedStops : &store->afs_Stops, g->agf_Stops);
      if (g->agf_Ctl) ASGS_ptr_element_delete(&store->afs_ColourCtls, g->agf_Ctl);
      break;
    }
  }
  // Comes last, since the cases above read the record to find what it owns.
  ASGS_idx_element_delete(&store->afs_Tables[kind], id);
}

// ---- estimates ----

uint64_t arfs_kind_mem_estimate(ARFS_Inst* store, void* context, uint32_t kind,
                                ARR_MemEstimator* est, uint64_t* extra, uint32_t* transfers) {
  if (kind >= kArfsFillKinds) return 0;
  ASGS_IdxInst* t = &store->afs_Tables[kind];
  const uint64_t headers = ASGS_idx_inst_mem_size_headers(t, est);
  uint64_t pool = 0;
  *extra = 0;
  switch (kind) {
    case ARFS_FK_PER_CHANNEL:
      pool = ASGS_idx_inst_mem_size(t, est);
      *transfers += count_matching(store, kind, ctl_has_transfer, context);
      break;
    case ARFS_FK_GRADIENT:
    case ARFS_FK_GRADIENT_EXT:
      pool = ASGS_idx_inst_mem_size_matching(t, always, context, est);
      *transfers += count_matching(store, kind, ctl_has_transfer, context);
      *extra = stop_extra(store, kind);
      break;
    case ARFS_FK_BITMAP:
      pool = ASGS_idx_inst_mem_size(t, est);
      *transfers += count_matching(store, kind, bitmap_has_transfer, context);
      break;
    case ARFS_FK_FLAT: pool = ASGS_idx_inst_mem_size(t, est); break;
    default: {
      // Fixed gradients are sized as if their live fills sat in the table of the ordinary kind
      // they are written as; only the headers come from their own table.
      const uint32_t base = kind == ARFS_FK_GRADIENT_FIXED ? ARFS_FK_GRADIENT : ARFS_FK_GRADIENT_EXT;
      const uint32_t live = count_matching(store, kind, [](void*, const ARFS_Fill*) { return true; }, nullptr);
      pool = ASGS_idx_inst_mem_size_for(&store->afs_Tables[base], live, est);
      *extra = stop_extra(store, kind);
      break;
    }
  }
  return headers + pool;
}

uint64_t ARFS_face_mem_estimate(ARFS_Inst* store, void* context, ARR_MemEstimator* est) {
  ARR_mem_estimator_add(est, 1, kArfsRecordBytes);
  ARR_mem_estimator_add(est, 1, kArfsBucketBytes);
  ARR_mem_estimator_add(est, 1, kTicketSlotBytes * store->afs_TicketCount);
  uint64_t total = ARR_mem_estimator_take_total(est);
  uint64_t largest = 0;
  uint32_t transfers = 0;
  for (uint32_t k = 0; k < kArfsFillKinds; ++k) {
    uint64_t extra = 0;
    total += arfs_kind_mem_estimate(store, context, k, est, &extra, &transfers);
    // Only the largest stop estimate is kept and added once after the loop: extras of 832 and 416
    // contribute 832, not 1248.
    largest = std::max(largest, extra);
  }
  ARR_mem_estimator_add(est, 1, largest);
  total += ARR_mem_estimator_take_total(est);
  total += ASGS_ptr_inst_mem_size_for(&store->afs_Transfers, transfers, est);
  total += ASGS_ptr_inst_mem_size(&store->afs_Stops, est);
  total += ASGS_ptr_inst_mem_size(&store->afs_FixedStops, est);
  total += ASGS_ptr_inst_mem_size(&store->afs_ColourCtls, est);
  // Counts the live transfer elements by walking them, since one block is charged for each below.
  // This is separate from the number of fills that carry a transfer callback.
  uint32_t contexts = 0;
  ASGS_Iter it;
  for (void* e = ASGS_ptr_iter_first(&store->afs_Transfers, &it, __FILE__, __LINE__); e;
       e = ASGS_ptr_iter_next(&it)) {
    ++contexts;
  }
  ASGS_iter_end(&it);
  ARR_mem_estimator_add(est, contexts, kTransferBlockBytes);
  total += ARR_mem_estimator_take_total(est);
  // Groups with a transfer of their own are charged on top of the fills counted earlier.
  uint32_t groups_with_transfer = 0;
  uint32_t gid;
  for (void* e = ASGS_idx_iter_first(&store->afs_Groups, &it, __FILE__, __LINE__, &gid); e;
       e = ASGS_idx_iter_next(&it, &gid)) {
    if (static_cast<ARFS_Group*>(e)->agr_TfUser) ++groups_with_transfer;
  }
  ASGS_iter_end(&it);
  total += ASGS_ptr_inst_mem_size_for(&store->afs_Transfers, groups_with_transfer, est);
  total += ASGS_idx_inst_mem_size(&store->afs_Groups, est);
  return total;
}

// Estimates from fixed item counts and the band count without visiting any fills. Tickets are
// charged by capacity here, whereas the full estimate charges the number in use.
uint64_t ARFS_face_mem_estimate_min(ARFS_Inst* store, ARR_MemEstimator* est) {
  const uint32_t bands = store->afs_ArStore ? store->afs_ArStore->ars_BandCount : 0;
  ARR_mem_estimator_add(est, 1, kArfsRecordBytes);
  ARR_mem_estimator_add(est, 1, kArfsBucketBytes);
  ARR_mem_estimator_add(est, 1, kTicketSlotBytes * store->afs_TicketCapacity);
  // Rounds one bitmap fill per band up to whole chunks: 65 bands need 2 chunks, or 48128 bytes,
  // and 0 bands need none. The sum is formed in 64 bits so that it cannot wrap.
  ARR_mem_estimator_add(est, (uint64_t{bands} + kBitmapsPerChunk - 1) / kBitmapsPerChunk, kBitmapChunkBytes);
  ARR_mem_estimator_add(est, kMinSmallItems, kMinSmallBytes);
  ARR_mem_estimator_add(est, kMinTinyItems, kMinTinyBytes);
  return ARR_mem_estimator_take_total(est);
}

uint32_t arfs_count_matching_fills(void* context, ARFS_Inst* store, uint32_t kind, ARFS_FillPredicate pred) {
  if (kind >= kArfsFillKinds) return 0;
  return count_matching(store, kind, pred, context);
}

// This function and the next differ only in the pool they return stops to, so a list must be
// passed to the one matching its gradient kind.
void arfs_stop_list_free(ARFS_Inst* store, ARFS_GradientStop* stop) { stop_list_free(&store->afs_Stops, stop); }

void arfs_fixed_stop_list_free(ARFS_Inst* store, ARFS_GradientStop* stop) {
  stop_list_free(&store->afs_FixedStops, stop);
}

// Reads the count from the record without walking the stops; kinds that are not gradients give 0.
uint32_t arfs_fill_stop_count(const ARFS_Fill* fill) {
  switch (fill->afl_Kind) {
    case ARFS_FK_GRADIENT:
    case ARFS_FK_GRADIENT_EXT:
    case ARFS_FK_GRADIENT_FIXED:
    case ARFS_FK_GRADIENT_EXT_FIXED: return reinterpret_cast<const ARFS_GradientFill*>(fill)->agf_StopCount;
    default: return 0;
  }
}

// Resets the head and the count together so that they agree; no node is visited or freed.
void arfs_release_list_flush(ARFS_Inst* store) {
  // Nodes: next, then the fill id; they come from the receptor's parent allocator,
  // which nothing in this system uses, so the list stays empty.
  store->afs_Deferred = nullptr;
  store->afs_DeferredCount = 0;
}
