// The image builder: builder, document and face contexts; strip classification and
// band cutting; face and band canvases with their geometry; band shipping (fillmap,
// decompression schedule, size check, attach, submit, finish); face finish and discard.
#include "ostra/arr/ar/vuvo/vuvo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ostra/arr/ac/acdf/acdf.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/ar/vuvo/vuvo-classify-priv.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ar/vuvo/vuvo";
constexpr uint32_t kFileId = 10661;

// Locations of the raises (file id x 100000 + line of the builder's reference layout).
constexpr uint32_t kLocCanvasAlloc = 1066100599;
constexpr uint32_t kLocCanvasArcmDelete = 1066100692;
constexpr uint32_t kLocCanvasArcmDelete2 = 1066100721;
constexpr uint32_t kLocSquashFormat = 1066101143;
constexpr uint32_t kLocSquash = 1066101223;
constexpr uint32_t kLocHighQuality = 1066101238;
constexpr uint32_t kLocFaceAttach = 1066101345;
constexpr uint32_t kLocFaceSubmit = 1066101391;
constexpr uint32_t kLocArimNew = 1066101491;
constexpr uint32_t kLocExtents = 1066101512;
constexpr uint32_t kLocBuffers = 1066101548;
constexpr uint32_t kLocBandAttach = 1066101724;
constexpr uint32_t kLocShipFaceAttach = 1066101732;
constexpr uint32_t kLocBandFinish = 1066101775;
constexpr uint32_t kLocShipFaceFinish = 1066101784;
constexpr uint32_t kLocShipSubmit = 1066101791;
constexpr uint32_t kLocTimm = 1066101918;
constexpr uint32_t kLocBuilder = 1066101925;
constexpr uint32_t kLocDocument = 1066101976;
constexpr uint32_t kLocFaceContext = 1066102181;
constexpr uint32_t kLocLasMark = 1066102246;
constexpr uint32_t kLocCanvasFree = 1066102408;
constexpr uint32_t kLocStoreDestroy = 1066102417;
constexpr uint32_t kLocNotGoingAhead = 1066102431;
constexpr uint32_t kLocCancelled = 1066102880;
constexpr uint32_t kLocBandClose = 1066102919;
constexpr uint32_t kLocInsufficient = 1066102996;
constexpr uint32_t kLocFinishClose = 1066103017;
constexpr uint32_t kLocDiscarded = 1066103109;
// Raises of this builder's own checks of its input.
constexpr uint32_t kLocEmptyPage = kFileId * kAseuLocationScale + 1;
constexpr uint32_t kLocBadStrip = kFileId * kAseuLocationScale + 2;
constexpr uint32_t kLocBandHeight = kFileId * kAseuLocationScale + 3;

// Writer state for "no image open". flattened_image_close returns early on it, so a second close
// has no effect.
constexpr uint32_t kWriterClosed = 0xFFFFFFFFu;
constexpr uint32_t kNoBandIndex = 0xFFFFFFFFu;  // the face canvas tells the image store of no band
constexpr uint8_t kMarkedBand = 0;              // the band a band canvas marks its images for
constexpr uint64_t kBandBytes = 75984;          // a band's fixed working memory in the estimates
constexpr uint64_t kThreadBytesBanded = 65744;  // per rendering thread, banded face
// Equals kThreadBytesBanded + kBandBytes (65744 + 75984).
constexpr uint64_t kThreadBytesWhole = 141728;  // per rendering thread, face delivered whole
constexpr uint64_t kRocBandMargin = 40;         // bytes the banded ROC fit keeps under the limit

// With a null err nothing is reported, so callers still have to return their own failure value.
void raise(GER_Inst* err, uint32_t location, uint32_t code, const char* message, const char* function) {
  if (!err) return;
  GER_Diag d{location, message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

GMM_Inst* gmm(TIMM_Inst* a) { return TIMM_get_gmm(a); }

uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

VUVO_Canvas* vuvo_of(ARR_Canvas* c) { return reinterpret_cast<VUVO_Canvas*>(c); }

// ---- information interfaces of a canvas ----

// Both interface pointers lie in the canvas's face store; each function gets the
// address of its pointer and finds the canvas from it.
template <size_t kOffset>
VUVO_Canvas* canvas_of_info(void* info) {
  // Steps back from the pointer's address by its offset in the face store and by the store's
  // offset in the canvas. kOffset must belong to the very pointer the address came from, which is
  // why the shared functions are instantiated once for each table.
  return reinterpret_cast<VUVO_Canvas*>(static_cast<uint8_t*>(info) - offsetof(VUVO_Canvas, vcv_FaceStore) -
                                        kOffset);
}
constexpr size_t kCanvasInfoAt = offsetof(AR_FaceStore, afs_CanvasInfo);
constexpr size_t kFillmapInfoAt = offsetof(AR_FaceStore, afs_FillmapInfo);

// The store's receptor goes first; the canvas's own copy covers the time before afs_ArStore is
// set. vuvo_canvas_create sets that field last, after it has handed the interface pointers to the
// element manager and the fillmap store.
ARR_Receptor* receptor_of(VUVO_Canvas* c) {
  AR_Store* ar = c->vcv_FaceStore.afs_ArStore;
  return ar ? ar->ars_Receptor : c->vcv_Receptor;
}
uintptr_t host_of(VUVO_Canvas* c) {
  ARR_Receptor* r = receptor_of(c);
  return r ? reinterpret_cast<uintptr_t>(r->arc_Host) : 0;
}
uintptr_t caps_of(VUVO_Canvas* c) {
  ARR_Receptor* r = receptor_of(c);
  return r ? reinterpret_cast<uintptr_t>(ARR_receptor_get_render_caps(r)) : 0;
}

template <size_t kAt>
uintptr_t info_document(void* i) {
  return canvas_of_info<kAt>(i)->vcv_Canvas.acv_DocumentIndex;
}
template <size_t kAt>
uintptr_t info_face(void* i) {
  return canvas_of_info<kAt>(i)->vcv_Canvas.acv_FaceIndex;
}
template <size_t kAt>
uintptr_t info_band(void* i) {
  return canvas_of_info<kAt>(i)->vcv_Canvas.acv_BandId;
}
template <size_t kAt>
uintptr_t info_host(void* i) {
  return host_of(canvas_of_info<kAt>(i));
}
template <size_t kAt>
uintptr_t info_caps(void* i) {
  return caps_of(canvas_of_info<kAt>(i));
}
uintptr_t info_zero(void*) { return 0; }
// Answers 0 while the canvas is still being built, because afs_ArStore is null until then.
uintptr_t canvas_info_depth(void* i) {
  AR_Store* ar = canvas_of_info<kCanvasInfoAt>(i)->vcv_FaceStore.afs_ArStore;
  return ar ? ar->ars_Depth : 0;
}
uintptr_t canvas_info_alloc(void* i) {
  AR_Store* ar = canvas_of_info<kCanvasInfoAt>(i)->vcv_FaceStore.afs_ArStore;
  return ar ? reinterpret_cast<uintptr_t>(ar->ars_Alloc) : 0;
}
// Geometry word 15 is the band's bottom measured from the top of its first tile row, and word 16
// its left edge measured from its first tile column; vuvo_band_geometry_init fills both.
uintptr_t fillmap_info_bottom(void* i) { return canvas_of_info<kFillmapInfoAt>(i)->vcv_Canvas.acv_Geometry[15]; }
uintptr_t fillmap_info_left(void* i) { return canvas_of_info<kFillmapInfoAt>(i)->vcv_Canvas.acv_Geometry[16]; }
uintptr_t fillmap_info_image_caps(void* i) {
  ACDI_Inst* images = canvas_of_info<kFillmapInfoAt>(i)->vcv_FaceStore.afs_Images;
  return images ? reinterpret_cast<uintptr_t>(images->adi_RenderCaps) : 0;
}

constexpr int kFillmapInfoSlots = 11;
// The position of an entry is part of the interface, and the two tables differ in it: the host is
// entry 5 here but entry 4 in the fillmap table. Entries cannot be moved or copied across by name.
const ARR_InfoFn kCanvasInfoTable[kArInfoSlots] = {
    info_document<kCanvasInfoAt>, info_face<kCanvasInfoAt>, info_band<kCanvasInfoAt>, canvas_info_depth,
    info_zero,                    info_host<kCanvasInfoAt>, canvas_info_alloc,        info_caps<kCanvasInfoAt>};
const ARR_InfoFn kFillmapInfoTable[kFillmapInfoSlots + 1] = {
    info_document<kFillmapInfoAt>, info_face<kFillmapInfoAt>, info_band<kFillmapInfoAt>, info_zero,
    info_host<kFillmapInfoAt>,     info_caps<kFillmapInfoAt>, fillmap_info_bottom,       fillmap_info_left,
    info_zero,                     info_zero,                 fillmap_info_image_caps,   nullptr};

// ---- engine thread slot 0 ----

// Releasing a face or band handle clears engine slot 0; the builder's caller keeps
// its page allocator there, so the slot is put back unless it held one of the
// allocators that go with the handle.
void release_handle(TIOS_Inst* tios, AP_FaceHandle* f) {
  if (!f) return;
  // Read before the release, which clears the slot. A handle with a parent has its slot value put
  // back without a search; one without a parent is searched for its own allocators, since
  // restoring one of those would leave the slot pointing at an allocator that has gone.
  void* kept = tios ? ASTS_get(tios, 0) : nullptr;
  bool goes = false;
  if (!f->afh_Parent) {
    for (TIMM_Inst* a : {f->afh_FaceAlloc, f->afh_WorkingAlloc, f->afh_ManagedWorkingAlloc, f->afh_FlattenedAlloc}) {
      goes = goes || (a && a == kept);
    }
  }
  AP_face_release(f);
  if (tios && kept && !goes) ASTS_set(tios, 0, kept);
}

TIOS_Inst* tios_of(VUVO_FaceContext* f) { return f->vfc_Document->vdc_Builder->vib_Tios; }
ARR_Receptor* receptor_of(VUVO_FaceContext* f) { return f->vfc_Document->vdc_Builder->vib_Receptor; }

// ---- canvases ----

VUVO_Canvas* vuvo_canvas_create(GER_Inst* err, TIMM_Inst* alloc, ARR_Receptor* r, AR_Store* store, uint32_t document,
                                uint32_t face, uint32_t band_id, uint32_t band_count, const uint32_t rect[4],
                                uint32_t res_x, uint32_t res_y) {
  constexpr const char* kFunction = "vuvo_canvas_create";
  // The canvas starts as zeroed memory, and its parts are built in order of need: the element
  // manager, the manager's store, then the fillmap store that is given the manager. A failure in
  // that chain falls through to the common exit at the end.
  auto* c = static_cast<VUVO_Canvas*>(GMM_calloc(gmm(alloc), sizeof(VUVO_Canvas), 0));
  if (!c) {
    raise(err, kLocCanvasAlloc, kAseuOutOfMemory, "VUVO: Failed to allocate memory for an ARR canvas", kFunction);
    return nullptr;
  }
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(r);
  ARR_Canvas& cv = c->vcv_Canvas;
  cv.acv_Alloc = alloc;
  cv.acv_FaceStore = &c->vcv_FaceStore;
  cv.acv_DocumentIndex = document;
  cv.acv_FaceIndex = face;
  cv.acv_BandId = band_id;
  cv.acv_BandCount = band_count;
  if (r->arc_Host && *r->arc_Host && (*r->arc_Host)->ahs_DocumentName) {
    (*r->arc_Host)->ahs_DocumentName(*r->arc_Host, document, face, cv.acv_DocumentName);
    // Ends the name whatever the host callback wrote, so a name that fills the buffer is cut
    // there.
    cv.acv_DocumentName[kArrDocumentNameBytes - 1] = '\0';
  }
  cv.acv_X0 = rect[0];
  cv.acv_Y0 = rect[1];
  // The right and bottom edges of rect are exclusive: {0, 128, 1000, 256} is 1000 wide and 128
  // high.
  cv.acv_Width = rect[2] - rect[0];
  cv.acv_Height = rect[3] - rect[1];
  std::memcpy(cv.acv_Rect, rect, sizeof cv.acv_Rect);
  cv.acv_ResX = res_x;
  cv.acv_ResY = res_y;
  cv.acv_StreamFillmap = caps->apc_RocCaps.acc_StreamFillmap ? 1 : 0;
  cv.acv_One = 1;
  cv.acv_One2 = 1;
  // The hook through which an attached canvas gets freed. After a successful attach the canvas
  // must therefore not go to canvas_drop as well.
  cv.acv_Finish = vuvo_canvas_free;
  // Until a real id replaces this one, vuvo_canvas_fillmap_release finds nothing to give back.
  cv.acv_ReleaseRecord.acr_FillmapId = kAcdfNone;
  vuvo_band_geometry_init(cv.acv_Geometry, cv.acv_X0, cv.acv_Y0, cv.acv_Width, cv.acv_Height,
                          caps->apc_FillmapTileWidth, caps->apc_FillmapTileHeight, caps->apc_FillmapTileWidthPower,
                          caps->apc_FillmapTileHeightPower);
  c->vcv_Receptor = r;
  AR_FaceStore& fs = c->vcv_FaceStore;
  // The canvases of a face share this one image store, so recompressing or emptying it affects
  // more than the canvas at hand.
  fs.afs_Images = store->ars_FillStore->afs_Images;
  fs.afs_CanvasInfo = kCanvasInfoTable;
  fs.afs_FillmapInfo = kFillmapInfoTable;
  fs.afs_TopRow = rect[1];
  // The image store keeps one band's marks at a time (it is emptied after every band),
  // so each band canvas marks and releases as band 0.
  fs.afs_BandIndex = band_id == kApNoId ? kNoBandIndex : kMarkedBand;
  fs.afs_ElementManager = ARCM_new(alloc, r->arc_Tios, err, store, store->ars_ElementManager->aci_Elements,
                                   &store->ars_SourceFormat, &store->ars_RowFormat, 0, caps->apc_BgAttributeVal, 0,
                                   &fs.afs_CanvasInfo, 0);
  bool ok = fs.afs_ElementManager && ARCM_builder_mdcs_store_create(fs.afs_ElementManager, 0, 0, r, err);
  if (ok) {
    fs.afs_Fillmaps = ACDF_new(alloc, nullptr, r->arc_Tios, fs.afs_ElementManager, err,
                               ARR_receptor_get_render_caps(r), store->ars_SerFillmapVersion,
                               caps->apc_FillmapTileWidth, caps->apc_FillmapTileHeight,
                               caps->apc_FillmapTileWidthPower, caps->apc_FillmapTileHeightPower, &fs.afs_FillmapInfo);
    ok = fs.afs_Fillmaps != nullptr;
  }
  if (ok) {
    // The store is set and kept together once the canvas is complete, so the failure exit below
    // has no keep to undo.
    fs.afs_ArStore = store;
    AR_store_keep(store);
    return c;
  }
  // The manager was given the address of a field inside the canvas, so it has to go before the
  // canvas memory does.
  if (fs.afs_ElementManager && !ARCM_delete(fs.afs_ElementManager, 0)) {
    raise(err, fs.afs_Fillmaps ? kLocCanvasArcmDelete2 : kLocCanvasArcmDelete,
          ARR_error_number(err, nullptr) | kAseuWrapped, "ARCM_delete has an error", kFunction);
  }
  GMM_free(gmm(alloc), c);
  return nullptr;
}

// Frees a canvas that no receptor holds; raises when a part would not go.
void canvas_drop(GER_Inst* err, VUVO_Canvas* c, const char* function) {
  // A null canvas is accepted. The memory is gone even when the error is raised, because
  // vuvo_canvas_free frees it whatever its parts answer; c must not be used afterwards.
  if (c && !vuvo_canvas_free(&c->vcv_Canvas)) {
    raise(err, kLocCanvasFree, ARR_error_number(err, nullptr) | kAseuWrapped, "vuvo_canvas_free has an error.",
          function);
  }
}

// ---- the flattened image of a band ----

bool flattened_image_create(GER_Inst* err, VUVO_FaceContext* f, VUVO_Canvas* c, uint32_t band_rows) {
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(receptor_of(f));
  // Identity with a vertical shift by the rows already stored, which puts the band's image at its
  // place on the page: after two bands of 128 rows the shift is 256.
  const double transform[6] = {1.0, 0.0, 0.0, 1.0, 0.0, static_cast<double>(f->vfc_FaceRows)};
  f->vfc_Writer = ACDI_WriteHandle{};
  f->vfc_Writer.awh_ImageId = kAcdiNoImage;
  // Width and height are rounded up to leave room for the padding that
  // acdi_image_tiles_pad_and_store adds. The vfc_MdcsId and vfc_FillId written here are needed
  // again when the band ships.
  const bool ok = ARCM_create_flattened_mdcs(
      f->vfc_Store, c->vcv_FaceStore.afs_ElementManager, &f->vfc_RowFormat,
      caps->apc_RocCaps.acc_LosslessFlattenedFillmap ? 1 : 0, &f->vfc_MdcsId, &f->vfc_FillId, &f->vfc_ImageId, 1, 0,
      &f->vfc_Writer, nullptr, nullptr, nullptr, align_up(f->vfc_Width, kVuvoWidthAlign),
      align_up(band_rows, kVuvoStripRows), transform, err);
  // A failed create may leave the state as it was initialised, which reads as open; marking it
  // closed keeps flattened_image_close away from it.
  if (!ok) f->vfc_Writer.awh_State = kWriterClosed;
  return ok;
}

bool writer_open(const VUVO_FaceContext* f) { return f->vfc_Writer.awh_State != kWriterClosed; }

// Answers true when nothing is open. The state becomes closed even if the close fails, so the
// clean-up in face_drop does not try a second time.
bool flattened_image_close(VUVO_FaceContext* f) {
  if (!writer_open(f)) return true;
  const bool ok = ARCM_flattened_mdcs_close(1, &f->vfc_Writer, nullptr);
  f->vfc_Writer.awh_State = kWriterClosed;
  return ok;
}

// ---- size check and decompression schedule ----

// The face's job-size estimate (with or without its images); room (when given) is
// what is left under the limit.
uint64_t face_estimate(ARR_Canvas* canvas, const ARR_ReceptorCapabilities* caps, bool banded, bool with_images,
                       bool no_block, uint64_t* room) {
  return ar_face_job_size_estimate(canvas, caps->apc_NumThreads, banded ? kThreadBytesBanded : kThreadBytesWhole,
                                   kBandBytes, with_images, no_block, caps->apc_JobMemLimit, room);
}

// A band count of 0 marks the canvas of a face delivered whole, which is measured by the face
// rules; band canvases carry a count of 1.
void estimator_for(ARR_Receptor* r, const ARR_Canvas* canvas, bool no_block, ARR_MemEstimator* est) {
  if (canvas->acv_BandCount >= 1) {
    ARR_receptor_band_mem_estimator_init(r, 0, no_block, est);
  } else {
    ARR_receptor_face_mem_estimator_init(r, 0, no_block, est);
  }
}

// Brings the face under the receptor's memory limit if it can, and answers whether it fits. Within
// the limit nothing is recompressed. Above it the fillmap format chooses the way: LMAR and ROC
// formats fit the images into the room left over, other banded faces fit them to a band budget,
// and other whole faces squeeze the images first and fit them afterwards. The canvas must already
// have its face store, since the images are reached through it.
bool vuvo_job_size_limit_check(ARR_Receptor* r, ARR_Canvas* canvas, const ARR_ReceptorCapabilities* caps, bool banded,
                               GER_Inst* err) {
  constexpr const char* kFunction = "vuvo_job_size_limit_check";
  const uint64_t limit = caps->apc_JobMemLimit;
  ARR_MemEstimator est;
  if (banded) {
    ARR_receptor_band_mem_estimator_init(r, 0, false, &est);
  } else {
    ARR_receptor_face_mem_estimator_init(r, 0, false, &est);
  }
  const uint64_t need = face_estimate(canvas, caps, banded, true, false, nullptr);
  if (need <= limit) return true;
  AR_FaceStore* fs = canvas->acv_FaceStore;
  ACDI_Inst* images = fs->afs_Images;
  const bool lmar = caps->apc_FillmapFormatType == ARR_LMAR_FILLMAP || caps->apc_FillmapFormatType == ARR_FILLMAP_ROC;
  if (lmar) {
    // The fit measures the images alone: it gets the room the rest of the face leaves
    // them, and the whole face is measured again after it. On a page of several bands it
    // measures what the face estimate counts, the images marked for this band, and so
    // builds the band's lists again after every recompression: lists left from before
    // would count (and point at) the data the recompression freed.
    uint64_t room = 0;
    // Called for room alone, so the returned estimate is dropped. With a limit of 1000 and 700
    // bytes taken by everything but the images, room is 300.
    face_estimate(canvas, caps, banded, false, false, &room);
    // The face canvas carries kNoBandIndex, which fails the last comparison, so it is measured
    // over unmarked images too; band canvases of a page with several bands pass.
    const bool marked_only = fs->afs_ArStore && fs->afs_ArStore->ars_BandCount >= 2 && fs->afs_BandIndex < kAcdiBands;
    const uint8_t band = marked_only ? static_cast<uint8_t>(fs->afs_BandIndex) : 0;
    uint8_t fitted = 0;
    // Without images there is nothing to fit and the measure below decides. A room of 0 means the
    // rest of the face already uses up the limit, so no fit could help and the check fails.
    if (room > 0 && images &&
        !acdi_fit_to_limit(images, &est, room, marked_only, false, band, false, &fitted, true, err)) {
      return false;
    }
    if (room == 0 || face_estimate(canvas, caps, banded, true, false, nullptr) > limit) {
      raise(err, kLocSquashFormat, kAseuOverBudget, "VUVO - Squash images to limit was not successful", kFunction);
      return false;
    }
    return true;
  }
  if (banded) {
    // The band's height is passed in strips: 8 tile rows of 16 lines are 128 lines, hence 128 /
    // kVuvoStripRows. A limit at or below kRocBandMargin becomes a budget of 0 instead of wrapping
    // around.
    const uint32_t band_rows = uint32_t{caps->apc_BandedFillmapHeight} * caps->apc_FillmapTileHeight;
    return images && ACDI_banded_roc_fit_to_band_size(images, &est, static_cast<uint16_t>(band_rows / kVuvoStripRows),
                                                      limit > kRocBandMargin ? limit - kRocBandMargin : 0, err);
  }
  // A high-quality fillmap is refused rather than degraded, so this test has to come before the
  // squeeze.
  if (caps->apc_HighQualityFillmap) {
    raise(err, kLocHighQuality, kAseuOverBudget, "VUVO - Cannot achieve target job size limit", kFunction);
    return false;
  }
  const bool marked_only = canvas->acv_BandCount >= 1;
  const uint8_t band = static_cast<uint8_t>(fs->afs_BandIndex & 3);
  estimator_for(r, canvas, true, &est);
  uint64_t room = 0;
  // The squeeze works from the no_block figures: room is what the rest of the face leaves the
  // images, total is the face with them. It is asked to save compressed - room, so 500 bytes of
  // images in a room of 300 ask for 200, and images that already fit ask for 0.
  face_estimate(canvas, caps, false, false, true, &room);
  const uint64_t total = face_estimate(canvas, caps, false, true, true, nullptr);
  const uint64_t compressed = images ? acdi_mem_estimate(images, marked_only, band, &est) : 0;
  uint8_t degraded = 0, satisfied = 0, fitted = 0;
  if (images && !ACDI_squeeze_images(images, &est, nullptr, nullptr, compressed > room ? compressed - room : 0, total,
                                     uint64_t{canvas->acv_Width} * canvas->acv_Height, marked_only, band, &degraded,
                                     &satisfied, err)) {
    return false;
  }
  // The squeeze was steered by no_block figures, so the face is measured again the way the first
  // check measured it. The fit is a second step for a face that is still too large.
  if (face_estimate(canvas, caps, false, true, false, nullptr) > limit && images &&
      !acdi_fit_to_limit(images, &est, limit, marked_only, false, band, false, &fitted, true, err)) {
    return false;
  }
  // A fit that reports success does not settle the matter; the whole face is measured once more
  // and that figure decides.
  if (face_estimate(canvas, caps, false, true, false, nullptr) > limit) {
    raise(err, kLocSquash, kAseuOverBudget, "VUVO - Squash images to limit was not successful", kFunction);
    return false;
  }
  return true;
}

bool vuvo_decompression_schedule_create(GER_Inst* err, TIMM_Inst* alloc, const ARR_ReceptorCapabilities* caps,
                                        bool banded, uint32_t band_index, uint32_t fill_id, uint16_t first_row,
                                        uint16_t last_row, const uint32_t geometry[kArrCanvasGeometryWords],
                                        ARR_Receptor* r, VUVO_Canvas* c) {
  constexpr const char* kFunction = "vuvo_decompression_schedule_create";
  AR_FaceStore* fs = &c->vcv_FaceStore;
  AR_Store* ar = fs->afs_ArStore;
  ARFS_Inst* fills = ar->ars_FillStore;
  (void)band_index;
  const uint8_t band = kMarkedBand;
  // geometry[9] is the band's count of tile rows. geometry[1] is its tile-aligned top, turned into
  // a tile row by the shift: a top of 128 with a height power of 4 gives row 8.
  ARIM_Inst* arim = ARIM_new(alloc, fills, fs->afs_Images, r, 2, band, geometry[9],
                             geometry[1] >> caps->apc_FillmapTileHeightPower, c->vcv_Canvas.acv_Width, geometry, 1);
  if (!arim) {
    raise(err, kLocArimNew, kAseuOutOfMemory, "VUVO: Failed to create an ARIM instance", kFunction);
    return false;
  }
  // From here the element manager points at arim. On success it stays there with the canvas; the
  // failure exit has to clear aci_Arim before deleting the instance, or the manager would keep a
  // dangling pointer.
  arim_face_attach(fs->afs_ElementManager, arim);
  bool ok = ARIM_process_extents(arim, fills, fill_id, first_row, last_row);
  if (!ok) raise(err, kLocExtents, kAseuOutOfMemory, "VUVO: Failed to process extents", kFunction);
  ok = ok && ARIM_generate_bitmap_decompression_schedule(err, arim, caps->apc_DecoBlockSize,
                                                          static_cast<uint32_t>(caps->apc_RendererPointerSize));
  if (ok) {
    // A negative apc_MaxImageDecoBlocks means no cap: with 12 buffers counted, a cap of 8 confirms
    // 8 and a cap of -1 confirms 12.
    const uint32_t have = ar_store_arim_buffer_count(fs);
    const uint32_t count =
        caps->apc_MaxImageDecoBlocks >= 0 ? std::min(static_cast<uint32_t>(caps->apc_MaxImageDecoBlocks), have) : have;
    ok = ar_store_arim_buffers_confirm(fs, count);
    if (!ok) {
      raise(err, kLocBuffers, kAseuOutOfMemory, "VUVO: Failed to confirm the decompression buffer count", kFunction);
    }
  }
  // Banded delivery finishes the schedule here; a face delivered whole skips this step. The
  // rectangle takes the band's position and size from words 2 to 5 and its height in whole tiles
  // from word 7.
  if (ok && banded) {
    ARR_MemEstimator est;
    ARR_receptor_band_mem_estimator_init(r, kBandBytes, false, &est);
    const ARIM_BandRect rect{geometry[2], geometry[3], geometry[4], geometry[5], geometry[7]};
    uint8_t prepared = 0;
    ok = ARIM_schedule_finish(arim, fs->afs_Images, &rect, band, &prepared, err);
  }
  if (!ok) {
    fs->afs_ElementManager->aci_Arim = nullptr;
    ARIM_delete(arim, 1);
  }
  return ok;
}

// ---- shipping ----

// Ships the band being built (or the face delivered whole) through `handle`. The
// canvas leaves the face context; on failure before the attach it is freed here,
// after the attach the receptor finishes (and frees) it.
bool vuvo_band_drawing_ship(GER_Inst* err, VUVO_FaceContext* f, AP_FaceHandle* handle) {
  constexpr const char* kFunction = "vuvo_band_drawing_ship";
  // The context gives the canvas up first, so face_drop cannot free it a second time, whichever
  // way the shipping below ends.
  VUVO_Canvas* c = f->vfc_Canvas;
  f->vfc_Canvas = nullptr;
  ARR_Receptor* r = receptor_of(f);
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(r);
  AR_FaceStore* fs = &c->vcv_FaceStore;
  ARR_Canvas* cv = &c->vcv_Canvas;
  uint32_t fmp = kAcdfNone;
  // The caller has closed the band's image by now. vfc_BandRows is the number of rows stored, and
  // it must stay intact until the geometry below is made from it.
  if (!acdf_update_flattened_tiles(fs->afs_Fillmaps, fs, f->vfc_MdcsId, f->vfc_Width, f->vfc_BandRows, &fmp, err)) {
    canvas_drop(err, c, kFunction);
    return false;
  }
  // Replaces the geometry made when the canvas was created: that one described the planned
  // rectangle, this one the rows that were stored.
  vuvo_band_geometry_init(cv->acv_Geometry, f->vfc_Band[0], f->vfc_Band[1], f->vfc_Width, f->vfc_BandRows,
                          caps->apc_FillmapTileWidth, caps->apc_FillmapTileHeight, caps->apc_FillmapTileWidthPower,
                          caps->apc_FillmapTileHeightPower);
  const uint32_t tile_rows = cv->acv_Geometry[9];
  const uint16_t first = f->vfc_NextTileRow;
  // Tile rows are numbered down the whole page: with 8 to a band, the first band takes 0 to 7 and
  // the second 8 to 15.
  const uint16_t last = static_cast<uint16_t>(first + tile_rows - 1);
  if (!vuvo_decompression_schedule_create(err, f->vfc_Alloc, caps, f->vfc_Banded, f->vfc_NextBand, f->vfc_FillId,
                                          first, last, cv->acv_Geometry, r, c)) {
    canvas_drop(err, c, kFunction);
    return false;
  }
  // Prepares the context for the next band: its canvas takes its id from vfc_NextBand, its tile
  // rows begin at vfc_NextTileRow, and its strips are placed from row 0.
  f->vfc_NextTileRow = static_cast<uint16_t>(first + tile_rows);
  ++f->vfc_NextBand;
  f->vfc_BandRows = 0;
  const bool banded = f->vfc_Banded != 0;
  const bool attached = banded ? AP_band_attach_canvas(handle, cv) : AP_face_attach_canvas(handle, cv);
  if (!attached) {
    raise(err, banded ? kLocBandAttach : kLocShipFaceAttach, kAseuCallbackFailure,
          banded ? "AP_band_attach_canvas returned false" : "AP_face_attach_canvas returned false", kFunction);
    canvas_drop(err, c, kFunction);
    return false;
  }
  // The record is completed before the submit hands it over. It lies inside the canvas, so it must
  // not be touched once the canvas is finished.
  cv->acv_ReleaseRecord.acr_TileRows = tile_rows;
  cv->acv_ReleaseRecord.acr_FillmapId = fmp;
  cv->acv_ReleaseRecord.acr_Alloc = f->vfc_Alloc;
  cv->acv_ReleaseRecord.acr_Release = vuvo_canvas_fillmap_release;
  cv->acv_ReleaseRecord.acr_FillmapStore = fs->afs_Fillmaps;
  if (!vuvo_job_size_limit_check(r, cv, caps, banded, err)) {
    // The handle owns the canvas now: the receptor's finish frees it.
    if (banded) {
      AP_band_finish_canvas(handle);
    } else {
      AP_face_finish_canvas(handle);
    }
    return false;
  }
  // The finish runs even when the submit failed, because the canvas is attached and would
  // otherwise stay with the handle. Both results are looked at afterwards, and a failed finish is
  // the one reported if both failed.
  const bool submitted = banded ? AP_band_data_submit(handle, &cv->acv_ReleaseRecord)
                                : AP_face_data_submit(handle, &cv->acv_ReleaseRecord);
  const bool finished = banded ? AP_band_finish_canvas(handle) : AP_face_finish_canvas(handle);
  if (!finished) {
    raise(err, banded ? kLocBandFinish : kLocShipFaceFinish, kAseuIoFailure, "AP_face_finish_canvas failed.",
          kFunction);
    return false;
  }
  if (!submitted) {
    raise(err, kLocShipSubmit, kAseuCallbackFailure,
          banded ? "AP_band_data_submit returned false" : "AP_face_data_submit returned false", kFunction);
    return false;
  }
  return true;
}

// The band's fill outlives the image store's job data, which is emptied after the
// band: its image id would name a record of a later band.
void band_images_forget(VUVO_FaceContext* f) {
  ARFS_Inst* fills = f->vfc_Store->ars_FillStore;
  if (auto* b = reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(fills, f->vfc_FillId))) {
    b->abf_ImageId = kAcdiNoImage;
  }
}

// Closes, ships and (when asked) empties the band being built.
bool band_finish(GER_Inst* err, VUVO_FaceContext* f, bool empty_after, uint32_t close_location,
                 const char* function) {
  // The order matters: the image is closed before the fillmap is built from it, and the band
  // handle takes its id from the canvas while the context still has it, since shipping clears
  // vfc_Canvas. The handle is released last, whether or not the shipping worked.
  if (!flattened_image_close(f)) {
    raise(err, close_location, kAseuIoFailure, "ARCM_flattened_mdcs_close failed.", function);
    return false;
  }
  AP_FaceHandle* band = AP_band_create(f->vfc_Face, f->vfc_Canvas->vcv_Canvas.acv_BandId, err, nullptr);
  if (!band) return false;
  bool ok = vuvo_band_drawing_ship(err, f, band);
  if (ok && empty_after) {
    band_images_forget(f);
    ok = acdi_job_store_delete(f->vfc_Store->ars_FillStore->afs_Images, err);
  }
  release_handle(tios_of(f), band);
  return ok;
}

// ---- classification ----

uint32_t bytes_per_pixel(const ARR_PixelFormat& p) {
  // The depth is rounded up to whole bytes: three colours and alpha at 16 bits give 4 * 2 = 8.
  return (p.csi_NumNonalphaChans + (p.csi_HasAlpha ? 1 : 0)) * ((p.csi_BitDepth + 7) / 8);
}

// Answers the highest class among the pixels, so a colour pixel can end the search at once.
// Thresholds and tolerance are held in 16 bits and compared by their high byte: 0xF000 becomes
// 240. The vector form takes the whole groups of sixteen and the scalar loop finishes the row by
// the same rule; a change to one must be made in both.
uint32_t classify_rgb8(const AR_Store* s, const uint8_t* rows, uint32_t width, uint32_t count, uint32_t stride) {
  const uint32_t t = s->ars_GreyTolerance >> 8;
  const uint16_t* B = s->ars_BlackThresholds;
  const uint16_t* W = s->ars_WhiteThresholds;
  uint32_t cls = AR_CLASS_NONE;
  const bool vector = vuvo_classify_vector_on();
  const VUVO_Rgb8Rule rule{t,
                           {static_cast<uint8_t>(W[0] >> 8), static_cast<uint8_t>(W[1] >> 8), static_cast<uint8_t>(W[2] >> 8)},
                           {static_cast<uint8_t>(B[0] >> 8), static_cast<uint8_t>(B[1] >> 8), static_cast<uint8_t>(B[2] >> 8)}};
  for (uint32_t y = 0; y < count; ++y) {
    const uint8_t* p = rows + uint64_t{y} * stride * 3;
    uint32_t x = 0;
    if (vector) {
      // x comes back as the number of pixels covered: a width of 100 gives 96 and leaves 4 to the
      // loop below. For a colour answer x is unspecified, so the return has to come before x is
      // used.
      const uint32_t c = vuvo_classify_rgb8_ssse3(&rule, p, width, &x);
      if (c == AR_CLASS_COLOUR) return AR_CLASS_COLOUR;
      cls = std::max(cls, c);
      p += uint64_t{x} * 3;
    }
    for (; x < width; ++x, p += 3) {
      // Signed values keep r - g from wrapping. With a tolerance of 10, (100, 108, 111) is colour
      // because 100 and 111 differ by 11.
      const int r = p[0], g = p[1], b = p[2];
      if (static_cast<uint32_t>(std::abs(r - g)) > t || static_cast<uint32_t>(std::abs(r - b)) > t ||
          static_cast<uint32_t>(std::abs(g - b)) > t) {
        return AR_CLASS_COLOUR;
      }
      uint32_t c;
      // The first test that holds decides. Pure black also passes the near-black test when the
      // thresholds are above 0, so it has to be asked for earlier.
      if (r >= (W[0] >> 8) && g >= (W[1] >> 8) && b >= (W[2] >> 8)) {
        c = AR_CLASS_WHITE;
      } else if (r == 0 && g == 0 && b == 0) {
        c = AR_CLASS_BLACK;
      } else if (r < (B[0] >> 8) && g < (B[1] >> 8) && b < (B[2] >> 8)) {
        c = AR_CLASS_NEAR_BLACK;
      } else {
        c = AR_CLASS_GREY;
      }
      cls = std::max(cls, c);
    }
  }
  return cls;
}

uint32_t classify_grey8(const AR_Store* s, const uint8_t* rows, uint32_t width, uint32_t count, uint32_t stride) {
  const uint16_t* B = s->ars_BlackThresholds;
  const uint16_t* W = s->ars_WhiteThresholds;
  // One value stands for three equal channels, so it must reach the highest white threshold or lie
  // below the lowest black one: white bounds of 240, 250 and 245 make 250 the bound.
  const uint32_t white = std::max({W[0] >> 8, W[1] >> 8, W[2] >> 8});
  const uint32_t black = std::min({B[0] >> 8, B[1] >> 8, B[2] >> 8});
  uint32_t cls = AR_CLASS_NONE;
  // Grey is the highest class this rule can give, so rows after a grey one are not read.
  for (uint32_t y = 0; y < count && cls < AR_CLASS_GREY; ++y) {
    const uint8_t* p = rows + uint64_t{y} * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = p[x];
      const uint32_t c = v >= white ? AR_CLASS_WHITE
                         : v == 0   ? AR_CLASS_BLACK
                         : v < black ? AR_CLASS_NEAR_BLACK
                                     : AR_CLASS_GREY;
      cls = std::max(cls, c);
    }
  }
  return cls;
}

// Answers white, black or colour, with no near black or grey. A pixel that misses a white
// threshold must be at or below the black threshold in each channel, or the strip is colour at
// once. One such dark pixel turns a white strip black. The thresholds are compared in full 16
// bits, unlike in the 8-bit rules.
uint32_t classify_rgb16(const AR_Store* s, const uint8_t* rows, uint32_t width, uint32_t count, uint32_t stride) {
  const uint16_t* B = s->ars_BlackThresholds;
  const uint16_t* W = s->ars_WhiteThresholds;
  bool white = true;
  for (uint32_t y = 0; y < count; ++y) {
    const uint8_t* p = rows + uint64_t{y} * stride * 6;
    for (uint32_t x = 0; x < width; ++x, p += 6) {
      uint16_t v[3];
      // Copied out because a byte row promises no 16-bit alignment.
      std::memcpy(v, p, sizeof v);
      const bool below_white = v[0] < W[0] || v[1] < W[1] || v[2] < W[2];
      if (!below_white) continue;
      white = false;
      if (v[0] > B[0] || v[1] > B[1] || v[2] > B[2]) return AR_CLASS_COLOUR;
    }
  }
  return white ? AR_CLASS_WHITE : AR_CLASS_BLACK;
}

// Classifies the n rows of a strip, s rows at a time, into the store's strip classes.
void strip_classify(VUVO_FaceContext* f, const uint8_t* data, uint32_t rows) {
  AR_Store* s = f->vfc_Store;
  const uint32_t h = s->ars_StripHeight;
  // A strip height of 0 would make the divisions below divide by zero.
  if (h == 0) return;
  uint32_t* classes = AR_store_strip_classes(s);
  // A final partial strip only when the rows leave one: a zero-row strip would be
  // written one slot past the class table on a page whose height is a multiple of s.
  const uint32_t strips = rows / h + (rows % h != 0 ? 1 : 0);
  const uint32_t bpp = bytes_per_pixel(s->ars_RowFormat);
  for (uint32_t k = 0; k < strips; ++k) {
    // vfc_FaceRows does not include these rows yet, as VUVO_image_strip_store adds them after
    // storing. With h = 8, 16 rows done and 12 given, the two strips go to slots 2 and 3, the
    // second with n = 4.
    const uint32_t index = f->vfc_FaceRows / h + k;
    if (index >= s->ars_StripCount) break;
    const uint32_t n = std::min(h, rows - k * h);
    const uint8_t* first = data + uint64_t{k} * h * f->vfc_AlignedWidth * bpp;
    const uint32_t c = vuvo_strip_classify(s, first, f->vfc_Width, n, f->vfc_AlignedWidth);
    classes[index] = c;
    // The class can only rise here. VUVO_image_strip_store puts it back to 0 when a new band
    // opens.
    s->ars_PageClass = std::max(s->ars_PageClass, c);
  }
}

// ---- face start ----

struct FaceStartParts {
  // The members fill up as the start proceeds, and face_start_undo takes down the ones that are
  // set. A part therefore has to be recorded here as soon as it exists.
  AP_FaceHandle* face = nullptr;
  TIMM_Inst* alloc = nullptr;
  VUVO_FaceContext* ctx = nullptr;
  AR_Store* store = nullptr;
  VUVO_Canvas* band = nullptr;   // not attached: ours to free
  bool face_canvas = false;      // a face canvas is attached to the face
};

// Undoes a failed face start: what it made goes, the face hears why, and the face
// canvas, which the face handle owns once attached, is finished through the receptor
// (which frees it) rather than freed here as well.
void face_start_undo(GER_Inst* err, FaceStartParts& p, TIOS_Inst* tios) {
  constexpr const char* kFunction = "VUVO_rendered_face_start";
  // The canvas, store and context were made in p.alloc, which came with the face handle, so the
  // handle is released last. The "Not going ahead" error is built in a local instance, apart from
  // the cause already raised in err.
  canvas_drop(err, p.band, kFunction);
  if (p.store && !AR_store_destroy(p.store)) {
    raise(err, kLocStoreDestroy, ARR_error_number(err, nullptr) | kAseuWrapped, "AR_store_destroy has an error.",
          kFunction);
  }
  if (p.ctx) GMM_free(gmm(p.alloc), p.ctx);
  GER_InstWithDiag own;
  GER_with_diag_init(&own);
  raise(&own.gid_Base, kLocNotGoingAhead, kAseuStopped, "Not going ahead", kFunction);
  AP_face_post_err(p.face, &own.gid_Base);
  GER_clear(&own.gid_Base);
  if (p.face_canvas) AP_face_finish_canvas(p.face);
  release_handle(tios, p.face);
}

}  // namespace

// ---- geometry and sizes ----

void vuvo_band_geometry_init(uint32_t g[kArrCanvasGeometryWords], uint32_t ux, uint32_t uy, uint32_t uw, uint32_t uh,
                             uint32_t utw, uint32_t uth, uint32_t pw, uint32_t ph) {
  // The rectangle is widened to whole tiles. With y = 20, h = 30 and tiles of 16 lines, y0 is 16
  // and rows is (20 + 30 + 15) / 16 - 1 = 3, which makes 48 lines. A tile size of 0 counts as 1 so
  // that the divisions are defined.
  const int32_t x = static_cast<int32_t>(ux), y = static_cast<int32_t>(uy);
  const int32_t w = static_cast<int32_t>(uw), h = static_cast<int32_t>(uh);
  const int32_t tw = utw ? static_cast<int32_t>(utw) : 1, th = uth ? static_cast<int32_t>(uth) : 1;
  const int32_t x0 = x - x % tw, y0 = y - y % th;
  const int32_t cols = (x + w + tw - 1) / tw - x0 / tw;
  const int32_t rows = (y + h + th - 1) / th - y0 / th;
  // Other functions read these words by index, so their order must hold: aligned origin, the
  // rectangle itself, size in whole tiles, tile counts, tile size and powers, then top, bottom,
  // left and right measured from the aligned origin. For y = 20, h = 30 and 16-line tiles, words
  // 14 and 15 are 4 and 34.
  const int32_t v[kArrCanvasGeometryWords] = {x0,      y0, x,  y,  w,  h,      cols * tw, rows * th, cols,
                                              rows,    tw, th, static_cast<int32_t>(pw), static_cast<int32_t>(ph),
                                              y % th, y % th + h, x % tw, x % tw + w};
  for (int i = 0; i < kArrCanvasGeometryWords; ++i) g[i] = static_cast<uint32_t>(v[i]);
}

// Both outputs may be null. The aligned width is the row stride, in pixels, that
// VUVO_image_strip_store expects of its data. The product is formed in 64 bits so that a wide row
// does not wrap.
uint64_t vuvo_strip_buffer_size(uint32_t width, uint32_t components, uint32_t* aligned_width, uint32_t* strip_height) {
  const uint32_t aligned = align_up(width, kVuvoWidthAlign);
  if (aligned_width) *aligned_width = aligned;
  if (strip_height) *strip_height = kVuvoStripRows;
  return uint64_t{aligned} * components * kVuvoStripRows;
}

// Chooses the rule by row format; stride counts pixels, not bytes. Rows with alpha and formats
// without a rule give AR_CLASS_NONE, the value the class maxima start from.
uint32_t vuvo_strip_classify(const AR_Store* s, const uint8_t* rows, uint32_t width, uint32_t count,
                             uint32_t stride) {
  const ARR_PixelFormat& p = s->ars_RowFormat;
  if (p.csi_HasAlpha) return AR_CLASS_NONE;
  if (p.csi_NumNonalphaChans == 3 && p.csi_BitDepth == 8) return classify_rgb8(s, rows, width, count, stride);
  if (p.csi_NumNonalphaChans == 3 && p.csi_BitDepth == 16) return classify_rgb16(s, rows, width, count, stride);
  if (p.csi_NumNonalphaChans == 1 && p.csi_BitDepth == 8) return classify_grey8(s, rows, width, count, stride);
  return AR_CLASS_NONE;
}

// ---- canvases ----

bool vuvo_canvas_free(ARR_Canvas* canvas) {
  if (!canvas) return true;
  VUVO_Canvas* c = vuvo_of(canvas);
  // The canvas memory goes even when the face store reports a failure, which is passed on. The
  // allocator is read from the canvas before that memory is freed.
  const bool ok = AR_face_store_destroy(&c->vcv_FaceStore);
  GMM_free(gmm(canvas->acv_Alloc), c);
  return ok;
}

// Gives back the fillmap reference of a shipped canvas. Clearing the id makes a second call do
// nothing, so the reference is dropped once. A record with no store or no fillmap counts as
// released.
bool vuvo_canvas_fillmap_release(void* release_record) {
  auto* rec = static_cast<ARR_CanvasRelease*>(release_record);
  if (rec && rec->acr_FillmapStore && rec->acr_FillmapId != kAcdfNone) {
    ACDF_dec_ref(static_cast<ACDF_Inst*>(rec->acr_FillmapStore), rec->acr_FillmapId);
    rec->acr_FillmapId = kAcdfNone;
  }
  return true;
}

// ---- builder and documents ----

VUVO_ImageBuilder* VUVO_image_builder_init(GER_Inst* err, ARR_Receptor* receptor) {
  constexpr const char* kFunction = "VUVO_image_builder_init";
  GAM_Inst* gam = nullptr;
  TIOS_Inst* tios = nullptr;
  ARR_receptor_get_context(receptor, &gam, nullptr, nullptr, &tios, nullptr, nullptr);
  // The builder lives in an allocator of its own, so a failure after this line has to destroy that
  // allocator as well.
  TIMM_Inst* alloc = TIMM_create(gam, 0, ARR_receptor_get_local_caps(receptor)->apc_MemoryAlignment,
                                 "ARR Img Builder");
  if (!alloc) {
    raise(err, kLocTimm, kAseuOutOfMemory, "VUVO: Could not create memory allocator for TIMM allocator.", kFunction);
    return nullptr;
  }
  auto* b = static_cast<VUVO_ImageBuilder*>(GMM_calloc(gmm(alloc), sizeof(VUVO_ImageBuilder), 0));
  if (!b) {
    raise(err, kLocBuilder, kAseuOutOfMemory, "VUVO: Could not create memory allocator for builder instance.",
          kFunction);
    TIMM_destroy(alloc);
    return nullptr;
  }
  *b = VUVO_ImageBuilder{alloc, gam, tios, receptor, err};
  return b;
}

void VUVO_image_builder_destroy(VUVO_ImageBuilder* b) {
  if (!b) return;
  // Copied out first, because the builder itself lies in the allocator being destroyed.
  TIMM_Inst* alloc = b->vib_Alloc;
  GMM_free(gmm(alloc), b);
  TIMM_destroy(alloc);
}

// The context borrows the builder's allocator, receptor and error instance, so the builder has to
// outlive it. When the document cannot be started, the context is freed again and the caller gets
// null.
VUVO_DocumentContext* VUVO_rendered_doc_start(VUVO_ImageBuilder* b, uint32_t document_index) {
  auto* d = static_cast<VUVO_DocumentContext*>(GMM_calloc(gmm(b->vib_Alloc), sizeof(VUVO_DocumentContext), 0));
  if (!d) {
    raise(b->vib_Err, kLocDocument, kAseuOutOfMemory, "VUVO: Could not create document context.",
          "VUVO_rendered_doc_start");
    return nullptr;
  }
  d->vdc_Builder = b;
  d->vdc_DocumentIndex = document_index;
  d->vdc_Alloc = b->vib_Alloc;
  d->vdc_Document = AP_document_start(b->vib_Receptor, document_index, b->vib_Err);
  if (!d->vdc_Document) {
    GMM_free(gmm(b->vib_Alloc), d);
    return nullptr;
  }
  return d;
}

// The faces of the document must be finished or discarded before this, because a face context
// reaches its receptor and engine through the document context freed here.
void VUVO_rendered_doc_finish(VUVO_DocumentContext* d) {
  if (!d) return;
  AP_document_release(d->vdc_Document);
  GMM_free(gmm(d->vdc_Alloc), d);
}

// ---- faces ----

VUVO_FaceContext* VUVO_rendered_face_start(GER_Inst* err, VUVO_DocumentContext* doc, uint32_t face_index,
                                           uint32_t width, uint32_t height, uint32_t res_x, uint32_t res_y,
                                           const ARR_PixelFormat* source, const ARR_PixelFormat* row,
                                           bool deliver_in_bands) {
  constexpr const char* kFunction = "VUVO_rendered_face_start";
  constexpr const char* kAnnounce = "vuvo_face_info_create_and_ship";
  ARR_Receptor* r = doc->vdc_Builder->vib_Receptor;
  TIOS_Inst* tios = doc->vdc_Builder->vib_Tios;
  // A face without rows or columns could never be finished.
  if (width == 0 || height == 0 || !source || !row) {
    raise(err, kLocEmptyPage, kAseuInvalidInput, "VUVO: A face needs a width, a height and pixel formats.",
          kFunction);
    return nullptr;
  }
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(r);
  // One band as high as the page, unless the receptor's band is shorter. Tiles of 16 lines and 8
  // tile rows make 128, so a page of 300 lines gives (300 + 127) / 128 = 3 bands, the last with 44
  // lines.
  uint32_t band_height = height, band_count = 1;
  if (caps->apc_BandedFillmapHeight != 0) {
    const uint32_t h = uint32_t{caps->apc_FillmapTileHeight} * caps->apc_BandedFillmapHeight;
    if (h < height) {
      band_height = h;
      band_count = (height + h - 1) / h;
    }
  }
  // Strips are whole tile rows of the band's flattened image and never cross a band.
  if (band_count > 1 && band_height % kVuvoStripRows != 0) {
    raise(err, kLocBandHeight, kAseuInvalidInput, "VUVO: The band height is not a multiple of the strip height.",
          kFunction);
    return nullptr;
  }
  FaceStartParts p;
  // Failures after this go through face_start_undo, which works from p. The call also supplies the
  // allocator that the rest of the face is built in.
  p.face = AP_face_create(doc->vdc_Document, face_index, err, &p.alloc, nullptr, nullptr, nullptr);
  if (!p.face) return nullptr;
  p.ctx = static_cast<VUVO_FaceContext*>(GMM_calloc(gmm(p.alloc), sizeof(VUVO_FaceContext), 0));
  if (!p.ctx) {
    raise(err, kLocFaceContext, kAseuOutOfMemory, "VUVO: Failed to allocator memory for a face context", kFunction);
    face_start_undo(err, p, tios);
    return nullptr;
  }
  VUVO_FaceContext* f = p.ctx;
  f->vfc_Document = doc;
  f->vfc_FaceIndex = face_index;
  f->vfc_ResX = res_x;
  f->vfc_ResY = res_y;
  f->vfc_Alloc = p.alloc;
  f->vfc_Face = p.face;
  f->vfc_Width = width;
  f->vfc_Height = height;
  f->vfc_AlignedWidth = align_up(width, kVuvoWidthAlign);
  // A zeroed state would read as an open writer, so it is marked closed until
  // flattened_image_create opens one.
  f->vfc_Writer.awh_State = kWriterClosed;
  ARR_PixelFormat src{source->csi_BitDepth, source->csi_HasAlpha, source->csi_IsPremultiplied,
                      source->csi_NumNonalphaChans, 0};
  f->vfc_RowFormat = ARR_PixelFormat{row->csi_BitDepth, row->csi_HasAlpha, row->csi_IsPremultiplied,
                                     row->csi_NumNonalphaChans, 0};
  const uint32_t page[4] = {0, 0, width, height};
  uint32_t band0[4] = {0, 0, width, height};
  p.store = AR_store_create(p.alloc, nullptr, nullptr, nullptr, err, r, &src, &f->vfc_RowFormat, nullptr,
                            caps->apc_IsGreyDetectEnabled ? 1 : 0, caps->apc_IsBiLevelDetectEnabled ? 1 : 0,
                            caps->apc_BlackDetectThresholdRGB, caps->apc_WhiteDetectThresholdRGB, page, 0, band_count,
                            band_height, 0, nullptr, doc->vdc_DocumentIndex, face_index, p.face, band0);
  if (!p.store) {
    face_start_undo(err, p, tios);
    return nullptr;
  }
  f->vfc_Store = p.store;
  p.store->ars_FaceStarted = 1;
  // A page of a single band is still delivered in bands when the caller asks for it.
  const bool whole = p.store->ars_BandCount < 2 && !deliver_in_bands;
  f->vfc_Banded = whole ? 0 : 1;
  if (whole) {
    std::memcpy(band0, page, sizeof band0);
  } else {
    p.store->ars_Banded = 1;
    if (!ARCM_las_mark_dont_serialise(p.store->ars_ElementManager->aci_Elements)) {
      raise(err, kLocLasMark, kAseuIoFailure, "ARCM_las_mark_dont_serialise", kFunction);
      face_start_undo(err, p, tios);
      return nullptr;
    }
    if (caps->apc_BandedFillmapHeight != 0) {
      band0[3] = std::min(band0[1] + uint32_t{caps->apc_FillmapTileHeight} * caps->apc_BandedFillmapHeight, height);
    }
    // Banded delivery gives the face a canvas of its own, attached and submitted before the first
    // band canvas exists. Its band id kApNoId gives it kNoBandIndex, so it marks no band in the
    // image store.
    VUVO_Canvas* fc = vuvo_canvas_create(err, p.alloc, r, p.store, doc->vdc_DocumentIndex, face_index, kApNoId,
                                         p.store->ars_BandCount, band0, res_x, res_y);
    if (!fc) {
      face_start_undo(err, p, tios);
      return nullptr;
    }
    // Until the attach succeeds the canvas is freed here; afterwards p.face_canvas tells the undo
    // to finish it through the face handle.
    if (!AP_face_attach_canvas(p.face, &fc->vcv_Canvas)) {
      raise(err, kLocFaceAttach, kAseuCallbackFailure, "AP_face_attach_canvas returned false", kAnnounce);
      canvas_drop(err, fc, kFunction);
      face_start_undo(err, p, tios);
      return nullptr;
    }
    p.face_canvas = true;
    ARR_CanvasRelease& rel = fc->vcv_Canvas.acv_ReleaseRecord;
    rel.acr_FillmapId = kAcdfNone;
    rel.acr_Alloc = p.alloc;
    rel.acr_Release = vuvo_canvas_fillmap_release;
    rel.acr_FillmapStore = fc->vcv_FaceStore.afs_Fillmaps;
    if (!vuvo_job_size_limit_check(r, &fc->vcv_Canvas, caps, true, err)) {
      face_start_undo(err, p, tios);
      return nullptr;
    }
    const bool lmar = caps->apc_FillmapFormatType == ARR_LMAR_FILLMAP || caps->apc_FillmapFormatType == ARR_FILLMAP_ROC;
    if (!AP_face_data_submit(p.face, lmar ? nullptr : &rel)) {
      raise(err, kLocFaceSubmit, kAseuCallbackFailure, "AP_face_data_submit returned false", kAnnounce);
      face_start_undo(err, p, tios);
      return nullptr;
    }
  }
  std::memcpy(f->vfc_Band, band0, sizeof band0);
  // The first drawing canvas is made here, later ones in VUVO_image_strip_store. Whole delivery
  // shows in the id kApNoId and the band count 0, which estimator_for reads to choose the face
  // rules.
  p.band = vuvo_canvas_create(err, p.alloc, r, p.store, doc->vdc_DocumentIndex, face_index, whole ? kApNoId : 0,
                              whole ? 0 : 1, band0, res_x, res_y);
  if (!p.band) {
    face_start_undo(err, p, tios);
    return nullptr;
  }
  if (!flattened_image_create(err, f, p.band, band0[3] - band0[1])) {
    face_start_undo(err, p, tios);
    return nullptr;
  }
  // Handed to the context last: before this, the undo frees the canvas through p.band; from here
  // on, shipping or face_drop takes care of it.
  f->vfc_Canvas = p.band;
  return f;
}

// Takes the next rows of the face, from top to bottom, and ships a band once its last row is in.
// data must hold rows lines of vfc_AlignedWidth pixels. A strip that does not fit is refused
// before anything changes. After a false answer the context still exists, so the caller has to end
// the face with a discard or a finish.
bool VUVO_image_strip_store(GER_Inst* err, VUVO_FaceContext* f, uint32_t rows, uint32_t strip_height,
                            uint8_t* data, bool empty_after_band) {
  constexpr const char* kFunction = "VUVO_image_strip_store";
  // Strips are whole tile rows; only the face's last may be short.
  if (!f || !data || strip_height != kVuvoStripRows || rows == 0 || rows > strip_height ||
      f->vfc_BandRows % kVuvoStripRows != 0 || rows > f->vfc_Height - f->vfc_FaceRows ||
      (!f->vfc_Canvas && !f->vfc_Banded) || (f->vfc_Canvas && !writer_open(f)) ||
      (f->vfc_Canvas && f->vfc_BandRows + rows > f->vfc_Canvas->vcv_Canvas.acv_Height)) {
    raise(err, kLocBadStrip, kAseuInvalidInput, "VUVO: The strip does not fit the face.", kFunction);
    return false;
  }
  ARR_Receptor* r = receptor_of(f);
  AR_Store* s = f->vfc_Store;
  if (ARR_receptor_get_local_caps(r)->apc_IsBiLevelDetectEnabled) {
    // Once the first band is shipped the page class holds the band being built.
    if (!f->vfc_Canvas) s->ars_PageClass = 0;
    strip_classify(f, data, rows);
  }
  if (!f->vfc_Canvas) {
    // The next band begins where the last one ended and has the same height, cut at the page's
    // end. With bands of 128 on 300 lines, the third runs from 256 to min(384, 300) = 300. The cut
    // height becomes the canvas height, so the short last band also ships when it is full.
    const uint32_t top = f->vfc_Band[3];
    const uint32_t rect[4] = {f->vfc_Band[0], top, f->vfc_Band[2],
                              std::min(top + (f->vfc_Band[3] - f->vfc_Band[1]), f->vfc_Height)};
    VUVO_Canvas* c = vuvo_canvas_create(err, f->vfc_Alloc, r, s, f->vfc_Document->vdc_DocumentIndex, f->vfc_FaceIndex,
                                        f->vfc_NextBand, 1, rect, f->vfc_ResX, f->vfc_ResY);
    if (!c) return false;
    if (!flattened_image_create(err, f, c, rect[3] - rect[1])) {
      canvas_drop(err, c, kFunction);
      return false;
    }
    // The rectangle and the canvas are taken over only when both parts exist. After a failure the
    // context still describes the previous band and has no canvas.
    std::memcpy(f->vfc_Band, rect, sizeof rect);
    f->vfc_Canvas = c;
  }
  if (!acdi_image_tiles_pad_and_store(&f->vfc_Writer, data, f->vfc_BandRows, f->vfc_Width, rows, f->vfc_AlignedWidth,
                                      strip_height, err)) {
    return false;
  }
  // Counted once the rows are stored: vfc_BandRows places the next strip in the band's image,
  // vfc_FaceRows places it on the page.
  f->vfc_BandRows += rows;
  f->vfc_FaceRows += rows;
  // A cancelled face keeps its open canvas in the context, where face_drop finds and frees it.
  if (AP_face_is_cancelled(f->vfc_Face)) {
    raise(err, kLocCancelled, kAseuStopped, "VUVO: The job was canceled", kFunction);
    return false;
  }
  // A face delivered whole waits for VUVO_rendered_face_finish even when its last row is in. A
  // full band ships at once, which clears vfc_Canvas and makes the next strip open a new band.
  if (!f->vfc_Banded) return true;
  if (f->vfc_BandRows < f->vfc_Canvas->vcv_Canvas.acv_Height) return true;
  return band_finish(err, f, empty_after_band, kLocBandClose, kFunction);
}

namespace {

// Frees everything the builder still holds of a face after posting `why` to it: the
// open band canvas (no receptor has it), a face canvas still attached (finished
// through the receptor, which frees it), the store, the context; then the handle.
bool face_drop(VUVO_FaceContext* f, GER_Inst* why) {
  // Closed first, while the store that holds the image still exists. The result is ignored because
  // the face is being given up.
  flattened_image_close(f);
  AP_face_post_err(f->vfc_Face, why);
  bool ok = true;
  if (VUVO_Canvas* c = f->vfc_Canvas) {
    f->vfc_Canvas = nullptr;
    ok = vuvo_canvas_free(&c->vcv_Canvas);
  }
  // A failure is noted in ok, but the remaining parts are still taken down.
  if (f->vfc_Face->afh_Canvas && !AP_face_finish_canvas(f->vfc_Face)) ok = false;
  if (f->vfc_Store && !AR_store_destroy(f->vfc_Store)) ok = false;
  f->vfc_Store = nullptr;
  // Handle and engine are copied out because the context is freed next. The context goes before
  // the handle, whose release may take the context's allocator with it.
  AP_FaceHandle* face = f->vfc_Face;
  TIOS_Inst* tios = tios_of(f);
  GMM_free(gmm(f->vfc_Alloc), f);
  release_handle(tios, face);
  return ok;
}

// Frees the context and the handle on success alone. On failure the caller passes the context to
// face_drop, so each early return has to leave it in a state that face_drop can take down.
bool face_finish(GER_Inst* err, VUVO_FaceContext* f) {
  constexpr const char* kFunction = "VUVO_rendered_face_finish";
  // Asked before anything is closed or shipped. Too many rows cannot occur, as
  // VUVO_image_strip_store refuses them.
  if (f->vfc_FaceRows < f->vfc_Height) {
    raise(err, kLocInsufficient, kAseuInvalidInput, "Insufficient image data has been provided", kFunction);
    return false;
  }
  TIOS_Inst* tios = tios_of(f);
  void* kept = ASTS_get(tios, 0);
  if (f->vfc_Canvas) {
    if (f->vfc_Banded) {
      if (!band_finish(err, f, false, kLocFinishClose, kFunction)) return false;
    } else {
      if (!flattened_image_close(f)) {
        raise(err, kLocFinishClose, kAseuIoFailure, "ARCM_flattened_mdcs_close failed.", kFunction);
        return false;
      }
      if (!vuvo_band_drawing_ship(err, f, f->vfc_Face)) return false;
    }
  }
  // Releasing the band cleared engine slot 0; the face's finish allocates through it.
  if (kept) ASTS_set(tios, 0, kept);
  // Finishes the face canvas attached at the start, after the last band has shipped. In whole
  // delivery vuvo_band_drawing_ship has already finished the face's canvas.
  if (f->vfc_Banded) AP_face_finish_canvas(f->vfc_Face);
  // The store is gone either way (a failed destroy frees what it can).
  const bool destroyed = AR_store_destroy(f->vfc_Store);
  // Cleared before the result is looked at, so that face_drop does not destroy the store a second
  // time.
  f->vfc_Store = nullptr;
  if (!destroyed) {
    raise(err, kLocStoreDestroy, ARR_error_number(err, nullptr) | kAseuWrapped, "AR_store_destroy has an error.",
          kFunction);
    return false;
  }
  AP_FaceHandle* face = f->vfc_Face;
  GMM_free(gmm(f->vfc_Alloc), f);
  release_handle(tios, face);
  return true;
}

}  // namespace

// f must not be used after this call, whether it answers true or false. A null f counts as a
// failure here, while VUVO_rendered_face_discard treats it as already done.
bool VUVO_rendered_face_finish(GER_Inst* err, VUVO_FaceContext* f) {
  if (!f) return false;
  if (face_finish(err, f)) return true;
  // The caller forgets the face once it finished, whatever the result: a failed
  // finish takes the face down itself, and the face hears why.
  GER_InstWithDiag own;
  GER_with_diag_init(&own);
  if (err) ARR_error_aggregator(err, nullptr, &own.gid_Base);
  // The finish has already failed, so the result of the clean-up adds nothing and is dropped.
  face_drop(f, &own.gid_Base);
  GER_clear(&own.gid_Base);
  return false;
}

// Gives up a face that was started but not finished, with or without an open band. The answer
// tells whether its parts could be taken down; the context is gone either way.
bool VUVO_rendered_face_discard(VUVO_FaceContext* f) {
  if (!f) return true;
  GER_InstWithDiag own;
  GER_with_diag_init(&own);
  raise(&own.gid_Base, kLocDiscarded, kAseuStopped, "Face discarded", "VUVO_rendered_face_discard");
  const bool ok = face_drop(f, &own.gid_Base);
  GER_clear(&own.gid_Base);
  return ok;
}

// The handle is borrowed: it still belongs to the face context and is released when the face is
// finished or discarded.
AP_FaceHandle* VUVO_face_get_receptor_face(VUVO_FaceContext* f) { return f ? f->vfc_Face : nullptr; }
