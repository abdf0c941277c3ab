// The AR store: the page-level store of a face with its fill store, element manager,
// colour ticket and channel names, its atomic reference count, the element-manager
// information interface, and the queries the codecs and the receptor make of it.
#include <algorithm>
#include <cstring>
#include <new>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ac/acdf/acdf.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/aseu/aseu-gcm-error.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Creates, shares and tears down the reference-counted store behind a face, and answers queries on
// it. Both public creators go through store_create, which allocates the record, then the fill
// store, then the element manager; release_store undoes whatever was built. The element manager is
// given the address of the store's information slot, from which the info callbacks find the store
// again. A face store refers to the shared store and drops its reference last when it is torn
// down.
constexpr const char* kSourceFile = "ostra/arr/ar/arif/arif-stack-store-builder-driver";
constexpr uint32_t kLocNoStore = 1054600686;
constexpr uint32_t kLocNoName = 1054600127;
constexpr uint32_t kLocGreyMode = 1054600128;
constexpr uint32_t kLocDestroy = 1054600852;
constexpr uint32_t kTicketCapacity = 16;
constexpr uint32_t kElementManagerBand = 0xFFFFFFFE;
constexpr double kToleranceScale = 65535.0;

void raise(GER_Inst* err, uint32_t location, uint32_t code, const char* message, const char* function) {
  GER_Diag d{location, message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

// A non-zero category or number counts as a raised error, which lets store_create keep a callee's
// own report instead of raising over it.
bool holds_error(const GER_Inst* e) { return e && (e->ger_Category || e->ger_Number); }

AR_Store* store_of_info(void* info) {
  // The information pointer is the address of ars_ElementInfo inside the store, so subtracting the
  // member's offset gives back the store. This holds for that embedded slot only; the address of a
  // copy of the table pointer would lead to a wrong store.
  return reinterpret_cast<AR_Store*>(static_cast<uint8_t*>(info) - offsetof(AR_Store, ars_ElementInfo));
}

uintptr_t info_document(void* i) { return store_of_info(i)->ars_DocumentIndex; }
uintptr_t info_face(void* i) { return store_of_info(i)->ars_FaceIndex; }
uintptr_t info_band(void*) { return kElementManagerBand; }
uintptr_t info_depth(void* i) { return store_of_info(i)->ars_Depth; }
uintptr_t info_false(void*) { return 0; }
uintptr_t info_host(void* i) { return reinterpret_cast<uintptr_t>(store_of_info(i)->ars_Receptor->arc_Host); }
uintptr_t info_alloc(void* i) { return reinterpret_cast<uintptr_t>(store_of_info(i)->ars_Alloc); }
uintptr_t info_caps(void* i) {
  return reinterpret_cast<uintptr_t>(ARR_receptor_get_render_caps(store_of_info(i)->ars_Receptor));
}

// Walks the whole array instead of the first ars_NamedChannels slots, because a failed name
// allocation leaves filled slots while that count is not yet set. Pointers and count are cleared
// so that a second call, from release_store after a failed ticket, finds no stale pointers.
void free_names(AR_Store* s) {
  for (char*& n : s->ars_ChannelNames) {
    GMM_free(TIMM_get_gmm(s->ars_Alloc), n);
    n = nullptr;
  }
  s->ars_NamedChannels = 0;
}

// The last reference: the fill store, the element manager, the names, the record.
bool release_store(AR_Store* s) {
  // A fill store that fails to delete still gives back what it can; the rest of the
  // store must not be stranded with it.
  bool ok = arfs_delete(s->ars_FillStore);
  if (s->ars_ElementManager && !ARCM_delete(s->ars_ElementManager, 1)) ok = false;
  free_names(s);
  TIMM_Inst* alloc = s->ars_Alloc;
  // The atomic was constructed by placement new in raw memory, so it is destroyed by hand before
  // the memory goes back.
  s->ars_RefCount.~atomic();
  GMM_free(TIMM_get_gmm(alloc), s);
  return ok;
}

}  // namespace

// Position selects the callback. The entries share one signature, so a reordering would compile
// and quietly answer with another value.
const ARR_InfoFn kArElementInfoTable[kArInfoSlots] = {info_document, info_face,  info_band,  info_depth,
                                                      info_false,    info_host,  info_alloc, info_caps};

// Returns the ticket's index in the fill store's table, or -1 on failure, which includes a null
// gcm. The ticket goes in first, so a later failure leaves it in the table; both callers then
// release the whole store. A ticket without a channel description still succeeds, with no names
// set. The store should have no names yet, since the slots are overwritten.
int32_t ar_face_colour_ticket_add_to_store(AR_Store* s, TIMM_Inst* alloc, GER_Inst* err, cticket ticket,
                                           const ARR_GcmInterface* gcm) {
  uint32_t index;
  if (!ARFS_add_colour_ticket_to_table(s->ars_FillStore, err, ticket, &index)) return -1;
  AR_CsdChannels* csd = nullptr;
  if (!gcm || !ASEU_cticket_get_csd_pointers(gcm, ticket, nullptr, nullptr, &csd, err)) return -1;
  if (!csd) return static_cast<int32_t>(index);
  // Channels beyond kArStoreChannelNames get no name, which bounds the loop's writes.
  const uint32_t n = std::min<uint32_t>(csd->acd_Count, kArStoreChannelNames);
  for (uint32_t i = 0; i < n; ++i) {
    // A missing name becomes an empty string, so each of the first n slots ends up with an
    // allocated string of at least one byte.
    const char* name = csd->acd_Names[i] ? csd->acd_Names[i] : "";
    const size_t len = std::strlen(name) + 1;
    // alloc must be the store's own allocator, because free_names gives the names back to
    // ars_Alloc. Both callers pass the same one.
    s->ars_ChannelNames[i] = static_cast<char*>(GMM_alloc(TIMM_get_gmm(alloc), len, 0));
    if (!s->ars_ChannelNames[i]) {
      raise(err, kLocNoName, kAseuOutOfMemory, "ARIF - No Memory error occurred while allocating a named channel",
            "ar_face_colour_ticket_add_to_store");
      free_names(s);
      return -1;
    }
    std::memcpy(s->ars_ChannelNames[i], name, len);
  }
  // Set after the last copy has succeeded, so the count does not cover a half-filled table.
  s->ars_NamedChannels = n;
  return static_cast<int32_t>(index);
}

namespace {

// Where a creation reports: its function and the locations of its two messages.
struct Creator {
  const char* function;
  uint32_t no_store;
  uint32_t destroy;
};

// Builds a store with one reference, or returns null after undoing its own work. Failures up to
// the allocation return directly; after it, the ok flag gathers the outcome and release_store
// cleans up. A null ticket skips both the grey-mode query and the ticket table, which the
// rendered-image creator relies on to add its ticket later. band0 is optional and is written on
// success only.
AR_Store* store_create(const Creator& who, TIMM_Inst* alloc, void* creator0, void* creator1, GER_Inst* err,
                       ARR_Receptor* receptor, const ARR_PixelFormat* source, const ARR_PixelFormat* row,
                       cticket ticket, uint8_t grey, uint8_t bilevel, const uint16_t black[3],
                       const uint16_t white[3], const uint32_t page[4], uint8_t fill_option, uint32_t band_count,
                       uint32_t band_height, uint8_t skip_images, void* image_extra, uint32_t document,
                       uint32_t face, uint32_t band0[4]) {
  const char* kFunction = who.function;
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(receptor);
  void* csc = receptor->arc_Optional[1];
  auto* gcm = static_cast<const ARR_GcmInterface*>(receptor->arc_Optional[0]);
  uint16_t tolerance = 0, tolerance_sub = 0;
  // Both tolerances stay 0 unless there is a ticket, grey detection is on and the receptor
  // supplies the interface.
  if (ticket && grey && gcm) {
    uint8_t mode = 0;
    float f1 = 0, f2 = 0;
    if (!ASEU_cticket_get_grayscale_detect_mode(gcm, ticket, &mode, &f1, &f2, err)) {
      if (!holds_error(err)) {
        raise(err, kLocGreyMode, kAseuColourError, "ARIF - Could not read the grey detection mode.", kFunction);
      }
      return nullptr;
    }
    // Scales a fraction to 16 bits and drops the remainder, so 0.5 becomes 32767. Clamping comes
    // before the cast because converting an out-of-range value would be undefined: 1.2 gives 65535
    // and -0.1 gives 0.
    tolerance = static_cast<uint16_t>(std::clamp(f1 * kToleranceScale, 0.0, kToleranceScale));
    tolerance_sub = static_cast<uint16_t>(std::clamp(f2 * kToleranceScale, 0.0, kToleranceScale));
  }
  // The strip count comes from the page, not from the first band.
  const uint32_t strip = caps->apc_MonoDetectionStripScanlines;
  // Rounds up so that a short last strip has its own entry: page[3] of 1000 with strips of 64
  // gives 1063 / 64 = 16. A page[3] of 0 still gets one strip, and so does a strip height of 0,
  // which must not reach the division.
  const uint32_t strips = strip ? std::max<uint32_t>(1, (page[3] + strip - 1) / strip) : 1;
  // The record and one 32-bit word per strip share a block, so a single free returns both. The
  // zeroing matters: release_store reads members that a failed creation has not yet filled.
  // Widening strips to 64 bits keeps the product from wrapping.
  auto* s = static_cast<AR_Store*>(
      GMM_calloc(TIMM_get_gmm(alloc), sizeof(AR_Store) + uint64_t{strips} * sizeof(uint32_t), 0));
  if (!s) {
    raise(err, who.no_store, kAseuOutOfMemory, "ARIF - No Memory error occurred while allocating an AR_Store",
          kFunction);
    return nullptr;
  }
  // Zeroed memory does not begin the atomic's lifetime, so it is constructed in place. The initial
  // 1 is the caller's reference.
  new (&s->ars_RefCount) std::atomic<uint32_t>(1);
  s->ars_Alloc = alloc;
  s->ars_CreatorWords[0] = creator0;
  s->ars_CreatorWords[1] = creator1;
  s->ars_Receptor = receptor;
  s->ars_ElementInfo = kArElementInfoTable;
  s->ars_CscInterface = csc;
  s->ars_GcmInterface = const_cast<ARR_GcmInterface*>(gcm);
  // Marks a store without a ticket; AR_rendered_image_store_create tests its parent for this
  // value.
  s->ars_TicketIndex = 0xFFFFFFFF;
  s->ars_SourceFormat = *source;
  s->ars_RowFormat = *row;
  s->ars_BandHeight = band_height;
  s->ars_BandCount = band_count;
  s->ars_DocumentIndex = document;
  s->ars_FaceIndex = face;
  s->ars_SerFillmapVersion = ARR_receptor_get_local_caps(receptor)->apc_SerFillmapVersion;
  s->ars_TileWidth = caps->apc_FillmapTileWidth;
  s->ars_TileHeight = caps->apc_FillmapTileHeight;
  s->ars_TileWidthPower = caps->apc_FillmapTileWidthPower;
  s->ars_TileHeightPower = caps->apc_FillmapTileHeightPower;
  s->ars_GreyDetection = grey;
  s->ars_BiLevelDetection = bilevel;
  s->ars_GreyTolerance = tolerance;
  s->ars_GreyToleranceSub = tolerance_sub;
  std::memcpy(s->ars_BlackThresholds, black, sizeof s->ars_BlackThresholds);
  std::memcpy(s->ars_WhiteThresholds, white, sizeof s->ars_WhiteThresholds);
  s->ars_StripCount = strips;
  s->ars_StripHeight = strip;
  // Called after the fields above are filled, since the fill store and the element manager are
  // both handed the store while it is being built.
  s->ars_FillStore = ARFS_new(alloc, receptor->arc_Tios, nullptr, nullptr, s, err, fill_option, skip_images,
                              kTicketCapacity, 0, nullptr, csc, const_cast<ARR_GcmInterface*>(gcm), 0, nullptr,
                              nullptr, image_extra);
  if (s->ars_FillStore) {
    // Takes the address of ars_ElementInfo, not its value, since store_of_info works back from
    // that address. The store must therefore not move while the element manager lives.
    s->ars_ElementManager = ARCM_new(alloc, receptor->arc_Tios, err, s, nullptr, source, row, 0,
                                     caps->apc_BgAttributeVal, 0, &s->ars_ElementInfo, 1);
  }
  bool ok = s->ars_FillStore && s->ars_ElementManager;
  if (ok && ticket) {
    const int32_t index = ar_face_colour_ticket_add_to_store(s, alloc, err, ticket, gcm);
    ok = index >= 0;
    if (ok) s->ars_TicketIndex = static_cast<uint32_t>(index);
  }
  if (!ok) {
    if (!release_store(s)) {
      raise(err, who.destroy, ARR_error_number(err, nullptr) | kAseuWrapped, "AR_store_destroy has an error.",
            kFunction);
    }
    return nullptr;
  }
  if (band0) {
    band0[0] = page[0];
    band0[1] = page[1];
    band0[2] = page[2];
    // The first band ends at its top plus the band height, cut at the page's end: for a page from
    // 0 to 1000, a band height of 256 gives 256 and one of 2000 gives 1000. A band height of 0
    // takes the page whole.
    band0[3] = band_height ? std::min(page[3], page[1] + band_height) : page[3];
  }
  return s;
}

}  // namespace

// Adds the function name and message locations under which store_create reports; the rest is
// passed through.
AR_Store* AR_store_create(TIMM_Inst* alloc, void* creator0, void* ignored, void* creator1, GER_Inst* err,
                          ARR_Receptor* receptor, const ARR_PixelFormat* source, const ARR_PixelFormat* row,
                          cticket ticket, uint8_t grey, uint8_t bilevel, const uint16_t black[3],
                          const uint16_t white[3], const uint32_t page[4], uint8_t fill_option,
                          uint32_t band_count, uint32_t band_height, uint8_t skip_images, void* image_extra,
                          uint32_t document, uint32_t face, AP_FaceHandle* face_handle, uint32_t band0[4]) {
  (void)ignored;
  (void)face_handle;
  return store_create(Creator{"AR_store_create", kLocNoStore, kLocDestroy}, alloc, creator0, creator1, err, receptor,
                      source, row, ticket, grey, bilevel, black, white, page, fill_option, band_count, band_height,
                      skip_images, image_extra, document, face, band0);
}

// Makes a child store for an image rendered on behalf of the parent. It is first built without a
// ticket, then takes over the parent's settings, and at last the parent's ticket is added to the
// child's own table, whose index it keeps. If that fails the child is released; the parent's
// fields are not written.
AR_Store* AR_rendered_image_store_create(TIMM_Inst* alloc, GER_Inst* err, AR_Store* parent, ARR_Receptor* receptor,
                                         const uint32_t rect[4], uint8_t grey, void* csc, uint32_t document,
                                         uint32_t face, AP_FaceHandle* face_handle) {
  (void)grey;  // a rendered image is not classified: both detections stay off
  (void)face_handle;
  constexpr uint32_t kLocChildNoStore = 1054600937;
  constexpr uint32_t kLocChildDestroy = 1054601088;
  const Creator who{"AR_rendered_image_store_create", kLocChildNoStore, kLocChildDestroy};
  // One band as tall as the image; the parent's source format serves both formats. The
  // parent's ticket is added below, once the context words are the parent's too.
  AR_Store* s = store_create(who, alloc, parent->ars_CreatorWords[0], parent->ars_CreatorWords[1], err, receptor,
                             &parent->ars_SourceFormat, &parent->ars_SourceFormat, nullptr, 0, 0,
                             parent->ars_BlackThresholds, parent->ars_WhiteThresholds, rect, 0, 1, rect[3], 0, nullptr,
                             document, face, nullptr);
  if (!s) return nullptr;
  // A store made by AR_store_create keeps the zeroed depth 0, so its child has depth 1 and a child
  // of that child depth 2. info_depth reports this value.
  s->ars_Depth = parent->ars_Depth + 1;
  s->ars_CscInterface = csc ? csc : parent->ars_CscInterface;
  s->ars_GcmInterface = parent->ars_GcmInterface;
  // Copied here because store_create, called without ticket or grey detection, left both
  // tolerances at 0.
  s->ars_GreyTolerance = parent->ars_GreyTolerance;
  s->ars_GreyToleranceSub = parent->ars_GreyToleranceSub;
  s->ars_FillStore->afs_HostWords[0] = parent->ars_FillStore->afs_HostWords[0];
  s->ars_FillStore->afs_HostWords[1] = parent->ars_FillStore->afs_HostWords[1];
  const uint32_t index = parent->ars_TicketIndex;
  // A parent without a ticket is a normal case, and the child is complete as it stands.
  if (index == 0xFFFFFFFF) return s;
  ARFS_Inst* pf = parent->ars_FillStore;
  // A missing table or an index past its count gives a null ticket and then -1, so the child is
  // released instead of living on without the ticket its parent claims to have.
  void* ticket = pf->afs_Tickets && index < pf->afs_TicketCount ? pf->afs_Tickets[index] : nullptr;
  const int32_t added = ticket ? ar_face_colour_ticket_add_to_store(
                                     s, alloc, err, ticket, static_cast<const ARR_GcmInterface*>(s->ars_GcmInterface))
                               : -1;
  if (added >= 0) {
    s->ars_TicketIndex = static_cast<uint32_t>(added);
    return s;
  }
  if (!release_store(s)) {
    raise(err, kLocChildDestroy, ARR_error_number(err, nullptr) | kAseuWrapped, "AR_store_destroy has an error.",
          who.function);
  }
  return nullptr;
}

bool AR_store_destroy(AR_Store* store) {
  if (!store) return true;
  // fetch_sub returns the count before the subtraction: with two holders, the first call sees 2
  // and returns, and the second sees 1 and releases. The choice must rest on this one result,
  // because reading the counter again could let two threads both release.
  if (store->ars_RefCount.fetch_sub(1) > 1) return true;
  return release_store(store);
}

// The caller must already hold a reference, or the store could be freed before the add. Each keep
// needs a matching AR_store_destroy.
void AR_store_keep(AR_Store* store) { store->ars_RefCount.fetch_add(1); }

// Takes down the canvas's parts and clears each pointer as its part goes, but does not free fs
// itself. The shared store comes last because earlier steps still read its band count and fill
// store. A failed delete of the fillmaps or of the canvas's own images returns at once and leaves
// the later parts in place; other failures let the teardown go on and turn the result false.
bool AR_face_store_destroy(AR_FaceStore* fs) {
  if (fs->afs_Fillmaps && !ACDF_delete(fs->afs_Fillmaps)) return false;
  fs->afs_Fillmaps = nullptr;
  bool ok = true;
  if (fs->afs_ElementManager) {
    if (ARIM_Inst* arim = fs->afs_ElementManager->aci_Arim) {
      AR_Store* ar = fs->afs_ArStore;
      if (ar && ar->ars_BandCount >= 2 && fs->afs_BandIndex < 255 && fs->afs_Images) {
        // The mask folds the band index into four slots, so band 6 uses slot 2. The job size
        // estimate picks its slot in the same way.
        acdi_release_hook_call(fs->afs_Images, static_cast<uint8_t>(fs->afs_BandIndex & 3));
      }
      ARIM_delete(arim, 1);
      // Cleared before ARCM_delete runs, so that the element manager does not carry a dangling
      // pointer into its own teardown.
      fs->afs_ElementManager->aci_Arim = nullptr;
    }
    ok = ARCM_delete(fs->afs_ElementManager, 0);
  }
  fs->afs_ElementManager = nullptr;
  // An image store of the canvas's own (not the fill store's) goes with the canvas.
  if (fs->afs_Images && fs->afs_ArStore && fs->afs_ArStore->ars_FillStore &&
      fs->afs_Images != fs->afs_ArStore->ars_FillStore->afs_Images) {
    if (!ACDI_delete(fs->afs_Images)) return false;
  }
  fs->afs_Images = nullptr;
  if (fs->afs_ArStore && !AR_store_destroy(fs->afs_ArStore)) ok = false;
  fs->afs_ArStore = nullptr;
  return ok;
}

// An absent table and an unknown id answer false just as a clear flag does, so callers cannot tell
// these cases apart.
bool ar_mdcs_flag_query(AR_FaceStore* fs, uint32_t mdcs_id) {
  if (!fs || !fs->afs_ElementManager || !fs->afs_ElementManager->aci_Mdcs) return false;
  ARCM_Mdcs* m = nullptr;
  if (!arcm_mdcs_lookup(fs->afs_ElementManager->aci_Mdcs, mdcs_id, 0, &m)) return false;
  return m->amd_Flag != 0;
}

// Unlike the queries around it, this one tests nothing: fs and its store must both exist.
void arif_get_colour_classes(AR_FaceStore* fs, uint32_t* page_class, uint32_t* strip_height,
                             uint32_t* strip_count, uint32_t** strip_classes) {
  AR_Store* s = fs->afs_ArStore;
  *page_class = s->ars_PageClass;
  *strip_height = s->ars_StripHeight;
  *strip_count = s->ars_StripCount;
  *strip_classes = AR_store_strip_classes(s);
}

bool ar_is_minus_one(int8_t v) { return v == -1; }

uint32_t ar_store_arim_buffer_count(AR_FaceStore* fs) {
  ARIM_Inst* a = fs && fs->afs_ElementManager ? fs->afs_ElementManager->aci_Arim : nullptr;
  return a ? arim_buffer_count(a) : 0;
}

bool ar_store_arim_buffers_confirm(AR_FaceStore* fs, uint32_t count) {
  ARIM_Inst* a = fs && fs->afs_ElementManager ? fs->afs_ElementManager->aci_Arim : nullptr;
  // Without an image manager there is nothing to confirm, so even a non-zero count is accepted.
  return a ? ARIM_buffers_confirm(a, count) : true;
}

namespace {

// Record sizes the estimate counts: fixed figures, so that a page's estimate is the
// same on every build.
constexpr uint64_t kCanvasRecordBytes = 1024;
constexpr uint64_t kArStoreRecordBytes = 256;

}  // namespace

// Estimates a face job's memory with two estimators: F for the face and B for a band. Without
// bands everything goes into F. With two or more, the canvas's fillmaps and images go into B, and
// F takes the smaller set of fill-store and element-manager figures. The result is F's blocks,
// plus B's when banded; remaining is optional and receives what the limit leaves. The canvas must
// have a face store with an AR store.
uint64_t ar_face_job_size_estimate(ARR_Canvas* canvas, uint32_t threads, uint64_t face_bytes, uint64_t band_bytes,
                                   bool with_images, bool no_block, uint64_t limit, uint64_t* remaining) {
  AR_FaceStore* fs = canvas->acv_FaceStore;
  AR_Store* ar = fs->afs_ArStore;
  ARR_Receptor* r = ar->ars_Receptor;
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(r);
  // Attributes are charged for only if there is a lookup table and either output attributes or
  // render intents are in use.
  const bool attr = caps->apc_AttrLUT && (caps->apc_HasOutputAttributes || caps->apc_UseRenderIntents);
  const bool banded = ar->ars_BandCount >= 2;
  ARCM_Inst* canvas_em = fs->afs_ElementManager;
  ARIM_Inst* arim = canvas_em ? canvas_em->aci_Arim : nullptr;
  // A tile height of 0 would otherwise reach the divisions below.
  const uint32_t tile_h = caps->apc_FillmapTileHeight ? caps->apc_FillmapTileHeight : 1;
  ARR_MemEstimator F, B;
  ARR_receptor_face_mem_estimator_init(r, face_bytes, no_block, &F);
  ARR_receptor_band_mem_estimator_init(r, band_bytes, no_block, &B);
  if (banded) {
    ARR_mem_estimator_add(&B, 1, kCanvasRecordBytes);
    ARR_mem_estimator_take_total(&B);
    if (fs->afs_Fillmaps) acdf_mem_size(fs->afs_Fillmaps, &B);
    if (fs->afs_Images) {
      acdi_inst_mem_size(fs->afs_Images, &B);
      if (with_images) acdi_job_mem_estimate(fs->afs_Images, true, static_cast<uint8_t>(fs->afs_BandIndex & 3), &B);
    }
    if (canvas_em && canvas_em->aci_Mdcs) arcm_size_estimate(canvas_em->aci_Mdcs, 0, 1, &B);
    // The quotient is whole tile rows in a band: height 256 with tiles of 32 gives 8, and a
    // partial row is dropped.
    arim_size_estimate(arim, attr, ar->ars_BandHeight / tile_h, threads, &B);
  }
  ARR_mem_estimator_add(&F, 1, kCanvasRecordBytes);
  // The strip words are counted apart from the fixed record figure: 16 strips give 256 + 64 = 320
  // bytes.
  ARR_mem_estimator_add(&F, 1, kArStoreRecordBytes + 4ull * ar->ars_StripCount);
  ARR_mem_estimator_take_total(&F);
  if (banded) {
    ARFS_face_mem_estimate_min(ar->ars_FillStore, &F);
    arcm_canvas_size_estimate(ar->ars_ElementManager, &F);
  } else {
    ARFS_face_mem_estimate(ar->ars_FillStore, nullptr, &F);
    arcm_store_size_estimate(ar->ars_ElementManager, &F);
  }
  if (canvas_em && canvas_em->aci_Mdcs) arcm_size_estimate(canvas_em->aci_Mdcs, 0, 1, &F);
  // With bands, the tile rows are already charged to B, so 0 is passed here; without them the full
  // canvas height counts.
  arim_size_estimate(arim, attr, banded ? 0 : canvas->acv_Height / tile_h, threads, &F);
  if (!banded) {
    if (fs->afs_Fillmaps) acdf_mem_size(fs->afs_Fillmaps, &F);
    // Without bands the images come from the fill store and not from the canvas's afs_Images, and
    // slot 0 is used.
    ACDI_Inst* images = ar->ars_FillStore->afs_Images;
    if (images) {
      acdi_inst_mem_size(images, &F);
      if (with_images) acdi_job_mem_estimate(images, false, 0, &F);
    }
  }
  const uint64_t f = ARR_mem_estimator_blocks(&F);
  if (!banded) {
    if (remaining) *remaining = ARR_mem_estimator_remaining(&F, limit);
    return f;
  }
  const uint64_t b = ARR_mem_estimator_blocks(&B);
  // The face part is spent first and the band part gets the rest: a limit of 100 with f at 70
  // leaves 30 for B. The test answers 0 once f reaches the limit, and keeps the unsigned limit - f
  // from wrapping.
  if (remaining) *remaining = f >= limit ? 0 : ARR_mem_estimator_remaining(&B, limit - f);
  return f + b;
}
