// Faces and bands of the core receptor: creation with their allocators, reference
// counts, errors, canvases, cancellation and teardown.
#include <cstring>
#include <initializer_list>

#include "ostra/arr/ap/apcr/apcr-metrics.h"
#include "ostra/arr/ap/apcr/apcr-priv.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/ti/time2/time2w.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr uint32_t kLocNoHandle = 1120500202;
constexpr uint32_t kLocNoFaceAlloc = 1120500295;
constexpr uint32_t kLocNoManagedWorking = 1120500344;
constexpr uint32_t kLocNoWorking = 1120500381;
constexpr uint32_t kLocNoWorkingLocked = 1120500415;
constexpr uint32_t kLocNoFlattened = 1120500468;
constexpr uint32_t kLocNoLock = 1120500479;
constexpr uint32_t kLocAmbiguous = 1120500923;
constexpr uint32_t kManagedPurposes = 8;
constexpr uint32_t kManagedPurposeStack = 16;
constexpr size_t kAllocNameBytes = 64;
constexpr uint32_t kCurrentAllocSlot = 0;

TIOS_Location here(uint32_t line) { return apcr_loc(kApcrSiteFace, line); }

void face_raise(GER_Inst* err, uint32_t code, uint32_t location, const char* message) {
  apcr_raise(err, code, location, kApcrSiteFace, "APCR_face_create", message);
}

// What one creation made, so that a failure undoes exactly that.
struct Made {
  // Set only when the handle came from the free list. The pointers below likewise stay null for
  // whatever the caller supplied, so fail() leaves those objects alone.
  bool handle = false;
  TIMM_Inst* face = nullptr;
  TIMM_Inst* working = nullptr;
  TIMM_Inst* managed = nullptr;
  TIMM_Inst* flattened = nullptr;
  TIOS_Mutex* lock = nullptr;
  bool linked = false;
};

// Both callers hold the document's lock, which guards the list. A missing neighbour means f was at
// that end, so the head or tail moves instead.
void unlink_face(AP_DocumentHandle* d, AP_FaceHandle* f) {
  if (f->afh_Prev) f->afh_Prev->afh_Next = f->afh_Next; else d->adh_FaceHead = f->afh_Next;
  if (f->afh_Next) f->afh_Next->afh_Prev = f->afh_Prev; else d->adh_FaceTail = f->afh_Prev;
  f->afh_Prev = f->afh_Next = nullptr;
}

void destroy_if(TIMM_Inst* a) {
  if (a) TIMM_destroy(a);
}

// Compares with all four of the parent's allocators, because the same one can sit in different
// slots of the two handles. A null a would match an empty slot, so the caller tests for null
// first.
bool is_parents(const AP_FaceHandle* parent, const TIMM_Inst* a) {
  return a == parent->afh_FaceAlloc || a == parent->afh_WorkingAlloc ||
         a == parent->afh_ManagedWorkingAlloc || a == parent->afh_FlattenedAlloc;
}

// Ends a face or band whose count has reached zero. The document and parent are still alive here,
// because the reference this handle took on one of them is given up only in the last step. They
// are copied to locals at the top, since f must not be read once it is back on the list.
void face_teardown(AP_FaceHandle* f) {
  ARR_Receptor* r = f->afh_Receptor;
  AP_DocumentHandle* d = f->afh_Document;
  AP_FaceHandle* parent = f->afh_Parent;
  TIOS_mutex_destroy(f->afh_Lock, here(__LINE__));
  f->afh_Lock = nullptr;
  TIOS_mutex_lock(d->adh_Lock, here(__LINE__));
  unlink_face(d, f);
  TIOS_mutex_unlock(d->adh_Lock, here(__LINE__));
  // Bands end silently: the host hears of whole faces only, as it does at creation. The error is
  // passed on only if its category or number is set, and it is cleared after the host has seen it.
  if (!parent) {
    GER_Inst* e = &f->afh_Error.gid_Base;
    const bool has_error = GER_get_category(e, nullptr) || GER_get_number(e, nullptr);
    apcr_host_notify(r, kApHostFaceEnded, d->adh_Id, f->afh_FaceId, has_error ? e : nullptr);
    if (has_error) GER_clear(e);
  }
  // The timer stops before the face's total is merged into the document and reported. The set also
  // watches the allocators' memory, so it is destroyed before they are.
  TIME2W_timer_stop(f->afh_Metrics, kApcrFaceEndToEnd);
  TIME2W_metric_merge(d->adh_Metrics, kApcrDocAggregatedFaceTime, f->afh_Metrics, kApcrFaceTotalTime);
  TIME2W_metric_report(f->afh_Metrics, 0, GIO_std_out);
  TIME2W_metric_set_destroy(f->afh_Metrics);
  f->afh_Metrics = nullptr;
  ASTS_clear(r->arc_Tios, kCurrentAllocSlot);
  // Only allocators that exist and that this handle owns go; a band shares its
  // parent's unless it was given its own.
  if (parent) {
    for (TIMM_Inst* a : {f->afh_WorkingAlloc, f->afh_ManagedWorkingAlloc, f->afh_FlattenedAlloc,
                         f->afh_FaceAlloc}) {
      if (a && !is_parents(parent, a)) TIMM_destroy(a);
    }
  } else {
    // On a managed face the working allocator is the face allocator itself, and this test keeps it
    // from being destroyed twice. The face allocator goes last because the others may have been
    // created on top of it.
    if (f->afh_WorkingAlloc != f->afh_FaceAlloc) destroy_if(f->afh_WorkingAlloc);
    destroy_if(f->afh_ManagedWorkingAlloc);
    destroy_if(f->afh_FlattenedAlloc);
    destroy_if(f->afh_FaceAlloc);
  }
  // The handle goes back last: everything above reads it.
  APCR_face_list_release(r, f);
  // May cascade: the last band's release can tear down its parent face, whose teardown in turn
  // releases the document. A band never releases the document directly, as it took no reference on
  // it.
  if (parent) {
    r->arc_Ops.aro_FaceRelease(parent);
  } else {
    r->arc_Ops.aro_DocumentRelease(d);
  }
}

// Passes the colour classes of the canvas's face store to the host. It does nothing if the query
// function is absent, the canvas has no store, or the host or its callback is missing. arc_Host is
// a pointer to a pointer, so both levels are tested.
void report_colour_classes(AP_FaceHandle* f, ARR_Canvas* canvas) {
  ARR_Receptor* r = f->afh_Receptor;
  if (!arif_get_colour_classes || !canvas->acv_FaceStore || !r->arc_Host || !*r->arc_Host) return;
  ARR_HostInterface* host = *r->arc_Host;
  if (!host->ahs_ColourClasses) return;
  uint32_t page_class = 0, strip_height = 0, strip_count = 0;
  uint32_t* classes = nullptr;
  arif_get_colour_classes(canvas->acv_FaceStore, &page_class, &strip_height, &strip_count, &classes);
  host->ahs_ColourClasses(host->ahs_Context, canvas->acv_DocumentIndex, canvas->acv_FaceIndex,
                          page_class, strip_height, strip_count, classes);
}

}  // namespace

// Creates a face, or a band when parent is given. The allocator arguments work both ways: a
// non-null value is used as it is, a null one is filled with a new allocator, and a null address
// for working or flattened_output means none is wanted. On success the handle owns its allocators,
// apart from those a band shares with its parent, and starts with one reference for the caller. On
// failure *handle is null.
bool APCR_face_create(AP_DocumentHandle* d, uint32_t face_id, uint32_t band_id,
                      AP_FaceHandle* parent, TIME2W_MetricSet* metrics, GER_Inst* err,
                      TIMM_Inst** face_alloc, TIMM_Inst** working, TIMM_Inst** managed_working,
                      TIMM_Inst** flattened_output, AP_FaceHandle** handle) {
  ARR_Receptor* r = d->adh_Receptor;
  const ARR_ReceptorCapabilities* local = r->arc_LocalCaps;
  // The answer steers the whole creation: it selects locked allocators, rules out the managed and
  // flattened ones, and turns off the host's cancel checks.
  const bool locked = ARR_receptor_host_query_13(r);
  // The bits, not the double: the default margin is a denormal, which reads as 0.0
  // under flush-to-zero / denormals-are-zero. Either zero counts as no margin.
  uint64_t margin_bits = 0;
  std::memcpy(&margin_bits, &local->apc_STBuilderMemManageMargin, sizeof(margin_bits));
  // The shift drops the sign bit. For example, -0.0 is 0x8000000000000000 and becomes 0, while the
  // smallest denormal, 0x1, becomes 2 and counts as a margin.
  const bool margin = (margin_bits << 1) != 0;
  Made made;
  bool managed_flag = false;
  TIME2W_MetricSet* own_metrics = nullptr;

  // Undoes the creation in reverse. The metric set goes first, as it may be watching the
  // allocators, and the face allocator goes after those created on top of it. Output pointers to
  // destroyed allocators are reset, so the caller is not left with dangling ones.
  auto fail = [&]() {
    TIME2W_metric_set_destroy(own_metrics);
    if (made.lock) TIOS_mutex_destroy(made.lock, here(__LINE__));
    destroy_if(made.flattened);
    destroy_if(made.managed);
    destroy_if(made.working);
    destroy_if(made.face);
    if (made.face) *face_alloc = nullptr;
    // A managed face's working output is its face allocator, which may be gone now.
    if ((made.working || managed_flag) && working) *working = nullptr;
    if (made.managed && managed_working) *managed_working = nullptr;
    if (made.flattened && flattened_output) *flattened_output = nullptr;
    if (made.handle) APCR_face_list_release(r, *handle);
    *handle = nullptr;
    return false;
  };

  if (!*handle) {
    *handle = APCR_face_list_wait_free(r);
    if (!*handle) {
      face_raise(err, kAseuOutOfMemory, kLocNoHandle, "APCR - Can't allocate face handle memory");
      return false;
    }
    made.handle = true;
  }
  AP_FaceHandle* f = *handle;

  GAM_Inst* gam = r->arc_BlockAlloc;
  const uint64_t block = gam ? gam->gam_GetBlocksize(gam) : 0;
  const uint64_t align = local->apc_MemoryAlignment;
  GOS_Inst* gos = TIOS_get_gos(r->arc_Tios);
  // The longest names fit: "ARR-FACE-MngWorking " has 20 characters, and two ten-digit ids with a
  // dot add 21, which makes 41 plus the terminator.
  char name[kAllocNameBytes];
  if (!*face_alloc) {
    if (band_id != kApNoId) {
      GUT_snprintf(name, sizeof name, "ARR-FACE %u.%u.%u", d->adh_Id, face_id, band_id);
    } else {
      GUT_snprintf(name, sizeof name, "ARR-FACE %u.%u", d->adh_Id, face_id);
    }
    // Here the margin wins over locking, while for the working allocator below locking wins over
    // the margin. With both set, the face gets a statistics allocator and a separate locked
    // working one.
    made.face = margin   ? TIMM_create_with_stats(gam, block, align, kManagedPurposes,
                                                  kManagedPurposeStack, nullptr, name)
                : locked ? TIMM_create_locked(gam, gos, block, align, name)
                         : TIMM_create(gam, block, align, name);
    if (!made.face) {
      face_raise(err, kAseuOutOfMemory, kLocNoFaceAlloc, "APCR - Can't create face allocator.");
      return fail();
    }
    *face_alloc = made.face;
  }
  // Three outcomes. Locked: a separate locked allocator that does not build on the face allocator.
  // Margin: a managed allocator, with *working pointing at the face allocator. Neither: a plain
  // working allocator on top of the face allocator. AP_band_create passes null for working, so its
  // bands skip this step.
  if (working && !*working) {
    if (locked) {
      GUT_snprintf(name, sizeof name, "ARR-FACE-Working %u.%u", d->adh_Id, face_id);
      made.working = TIMM_create_locked(gam, gos, block, align, name);
      if (!made.working) {
        face_raise(err, kAseuOutOfMemory, kLocNoWorkingLocked, "APCR - Can't create working allocator.");
        return fail();
      }
      *working = made.working;
    } else if (margin) {
      GUT_snprintf(name, sizeof name, "ARR-FACE-MngWorking %u.%u", d->adh_Id, face_id);
      made.managed = TIMM_create_with_stats(gam, block, align, kManagedPurposes,
                                            kManagedPurposeStack, *face_alloc, name);
      if (!made.managed) {
        face_raise(err, kAseuOutOfMemory, kLocNoManagedWorking,
                   "APCR - Can't create managed working allocator.");
        return fail();
      }
      if (managed_working) *managed_working = made.managed;
      *working = *face_alloc;
      managed_flag = true;
    } else {
      GUT_snprintf(name, sizeof name, "ARR-FACE-Working %u.%u", d->adh_Id, face_id);
      made.working = TIMM_create_with_stats(gam, block, align, 0, 0, *face_alloc, name);
      if (!made.working) {
        face_raise(err, kAseuOutOfMemory, kLocNoWorking, "APCR - Can't create working allocator.");
        return fail();
      }
      *working = made.working;
    }
  }
  // Made only in the unlocked case with a margin. Otherwise the output stays null, and the
  // teardown skips it.
  if (flattened_output && !*flattened_output && !locked && margin) {
    GUT_snprintf(name, sizeof name, "ARR-FACE-FltOut %u.%u", d->adh_Id, face_id);
    made.flattened = TIMM_create_with_stats(gam, block, align, 0, 0, *face_alloc, name);
    if (!made.flattened) {
      face_raise(err, kAseuOutOfMemory, kLocNoFlattened,
                 "APCR - Can't createflattended output allocator.");
      return fail();
    }
    *flattened_output = made.flattened;
  }
  made.lock = TIOS_mutex_create(r->arc_Tios, here(__LINE__));
  if (!made.lock) {
    face_raise(err, kAseuIoFailure, kLocNoLock, "Can't create mutex for face handle lock.");
    return fail();
  }

  // Created after the last allocator and the lock, so of the failures that follow, only that of
  // the memory management setup has a set to destroy.
  if (!metrics) {
    own_metrics = apcr_face_metrics_create(kApcrFaceMetricCount, nullptr, d->adh_Id, face_id, band_id);
    metrics = own_metrics;
  }
  TIME2W_timer_start(metrics, kApcrFaceEndToEnd);
  TIME2W_metric_watch_gmm(metrics, kApcrFaceAllocMetric, TIMM_get_gmm(*face_alloc));
  // Skipped when both are the same allocator, which would otherwise be counted twice. A managed
  // face thus fills entry 11 for the face allocator and entry 13 for the managed one, and leaves
  // 12 unwatched.
  if (working && *working && *working != *face_alloc) {
    TIME2W_metric_watch_gmm(metrics, kApcrFaceAllocMetric + 1, TIMM_get_gmm(*working));
  }
  if (made.managed) TIME2W_metric_watch_gmm(metrics, kApcrFaceAllocMetric + 2, TIMM_get_gmm(made.managed));
  if (made.flattened) {
    TIME2W_metric_watch_gmm(metrics, kApcrFaceAllocMetric + 3, TIMM_get_gmm(made.flattened));
  }

  // A handle from the list may carry values from earlier use. Clearing it also nulls the links,
  // canvas and cancel flag, which are not set below, so it has to come before the assignments.
  std::memset(f, 0, sizeof *f);
  f->afh_Receptor = r;
  f->afh_Document = d;
  f->afh_FaceId = face_id;
  f->afh_BandId = band_id;
  f->afh_Parent = parent;
  f->afh_FaceAlloc = *face_alloc;
  f->afh_WorkingAlloc = working ? *working : nullptr;
  // If the caller did not ask for the managed allocator, the handle still records it; otherwise
  // the teardown could not destroy it.
  f->afh_ManagedWorkingAlloc = managed_working ? *managed_working : made.managed;
  f->afh_FlattenedAlloc = flattened_output ? *flattened_output : nullptr;
  f->afh_Lock = made.lock;
  f->afh_Metrics = metrics;
  f->afh_RefCount = 1;
  GER_with_diag_init(&f->afh_Error);
  f->afh_CancelChecks = locked ? 0 : 1;

  TIOS_mutex_lock(d->adh_Lock, here(__LINE__));
  // Inserts at the head, unlike the receptor's document list: faces started as 1, 2, 3 are listed
  // as 3, 2, 1. afh_Prev is already null from the memset.
  f->afh_Next = d->adh_FaceHead;
  if (d->adh_FaceHead) d->adh_FaceHead->afh_Prev = f; else d->adh_FaceTail = f;
  d->adh_FaceHead = f;
  made.linked = true;
  bool ok = true;
  // The function is optional, so its address is tested first. It runs under the document's lock
  // with f already in the list. Without it, just the managed flag is recorded.
  if (AR_face_st_mem_manage_init) {
    ok = AR_face_st_mem_manage_init(f, managed_flag, err);
  } else {
    f->afh_MemState.afm_Managed = managed_flag ? 1 : 0;
  }
  if (!ok) {
    // Unlinked before the lock is let go, so no one finds a half-made face.
    unlink_face(d, f);
    TIOS_mutex_unlock(d->adh_Lock, here(__LINE__));
    return fail();
  }
  TIOS_mutex_unlock(d->adh_Lock, here(__LINE__));
  if (!parent) TIME2W_metric_add_value(d->adh_Metrics, kApcrDocFacesStarted, 1);
  // The keeps take the document's or the parent's own lock, so they follow the unlock.
  if (parent) {
    // A band keeps its parent alone. The parent's own reference on the document keeps that alive
    // too.
    r->arc_Ops.aro_FaceKeep(parent);
  } else {
    r->arc_Ops.aro_DocumentKeep(d);
    apcr_host_notify(r, kApHostFaceStarted, d->adh_Id, face_id, nullptr);
  }
  return true;
}

void APCR_face_keep(AP_FaceHandle* f) {
  TIOS_mutex_lock(f->afh_Lock, here(__LINE__));
  ++f->afh_RefCount;
  TIOS_mutex_unlock(f->afh_Lock, here(__LINE__));
}

void APCR_face_release(AP_FaceHandle* f) {
  // Count under the lock; tear down (which destroys the lock) after letting it go.
  TIOS_mutex_lock(f->afh_Lock, here(__LINE__));
  const uint32_t left = --f->afh_RefCount;
  TIOS_mutex_unlock(f->afh_Lock, here(__LINE__));
  if (left == 0) face_teardown(f);
}

// Combines err into the handle's stored error under the lock, so several threads can post to one
// face. For a whole face, the teardown hands the result to the host.
void APCR_face_post_error(AP_FaceHandle* f, GER_Inst* err) {
  TIOS_mutex_lock(f->afh_Lock, here(__LINE__));
  ARR_error_aggregator(err, nullptr, &f->afh_Error.gid_Base);
  TIOS_mutex_unlock(f->afh_Lock, here(__LINE__));
}

// Stores the pointer only, so the canvas must stay valid until it is finished. Attaching another
// one first replaces it without calling its acv_Finish.
bool APCR_face_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas) {
  f->afh_Canvas = canvas;
  return true;
}

bool APCR_band_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas) {
  return APCR_face_attach_canvas(f, canvas);
}

bool APCR_face_finish_canvas(AP_FaceHandle* f) {
  ARR_Canvas* c = f->afh_Canvas;
  if (!c) return true;
  // Detached before the finish callback runs, so a second call finds no canvas and returns true
  // without finishing it again.
  f->afh_Canvas = nullptr;
  return c->acv_Finish ? c->acv_Finish(c) : true;
}

bool APCR_band_finish_canvas(AP_FaceHandle* f) { return APCR_face_finish_canvas(f); }

AP_FaceHandle* apcr_face_parent_or_self(AP_FaceHandle* f) {
  return f->afh_Parent ? f->afh_Parent : f;
}

// ---- the builder's wrappers ----

namespace {

// The timed wrappers run their slot inside the handle's "Receptor Time". With no metric
// set (timing off) each is one compare before the slot's tail call.
void receptor_time_start(AP_FaceHandle* f) { TIME2W_timer_start(f->afh_Metrics, kApcrFaceReceptorTime); }

// The slot's call is written as the result argument. C++ evaluates arguments before entering the
// function, so the timer stops after the slot has returned. f is read again at that point, so the
// caller's reference has to outlast the call.
bool receptor_time_stop(AP_FaceHandle* f, bool result) {
  TIME2W_timer_stop(f->afh_Metrics, kApcrFaceReceptorTime);
  return result;
}

}  // namespace

// Starts with null outputs, so the creation makes new allocators instead of taking stale pointers
// for ready ones. A null face_alloc is replaced by a local, because APCR_face_create dereferences
// that argument without a test.
AP_FaceHandle* AP_face_create(AP_DocumentHandle* d, uint32_t face_id, GER_Inst* err,
                              TIMM_Inst** face_alloc, TIMM_Inst** working,
                              TIMM_Inst** managed_working, TIMM_Inst** flattened_output) {
  TIMM_Inst* own_face_alloc = nullptr;
  if (!face_alloc) face_alloc = &own_face_alloc;
  *face_alloc = nullptr;
  if (working) *working = nullptr;
  if (managed_working) *managed_working = nullptr;
  if (flattened_output) *flattened_output = nullptr;
  AP_FaceHandle* f = nullptr;
  ARR_Receptor* r = d->adh_Receptor;
  return r->arc_Ops.aro_FaceCreate(d, face_id, kApNoId, nullptr, nullptr, err, face_alloc, working,
                                   managed_working, flattened_output, &f)
             ? f
             : nullptr;
}

// The band takes the parent's face id and document. Without alloc it shares the parent's face
// allocator, which face_teardown then leaves alone. A separate alloc passes to the band and is
// destroyed with it, so the caller must not destroy it as well.
AP_FaceHandle* AP_band_create(AP_FaceHandle* parent, uint32_t band_id, GER_Inst* err,
                              TIMM_Inst* alloc) {
  TIMM_Inst* face_alloc = alloc ? alloc : parent->afh_FaceAlloc;
  AP_FaceHandle* f = nullptr;
  ARR_Receptor* r = parent->afh_Receptor;
  return r->arc_Ops.aro_FaceCreate(parent->afh_Document, parent->afh_FaceId, band_id, parent,
                                   nullptr, err, &face_alloc, nullptr, nullptr, nullptr, &f)
             ? f
             : nullptr;
}

void AP_face_keep(AP_FaceHandle* f) { f->afh_Receptor->arc_Ops.aro_FaceKeep(f); }
void AP_face_release(AP_FaceHandle* f) { f->afh_Receptor->arc_Ops.aro_FaceRelease(f); }

// An error that is null or has an empty class key is replaced by a local "ambiguous" one, so the
// face still records a failure. The local error is cleared once the slot has returned.
void AP_face_post_err(AP_FaceHandle* f, GER_Inst* err) {
  if (err && err->ger_ClassKey && *err->ger_ClassKey) {
    f->afh_Receptor->arc_Ops.aro_FacePostError(f, err);
    return;
  }
  GER_InstWithDiag own;
  GER_with_diag_init(&own);
  apcr_raise(&own.gid_Base, kAseuAmbiguous, kLocAmbiguous, kApcrSiteFace, "AP_face_post_err",
             "Ambiguous error code value");
  f->afh_Receptor->arc_Ops.aro_FacePostError(f, &own.gid_Base);
  GER_clear(&own.gid_Base);
}

bool AP_face_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas) {
  // A face with bands does not report here; its last band does so in AP_band_attach_canvas.
  if (canvas->acv_BandCount == 0) report_colour_classes(f, canvas);
  if (f->afh_Metrics != nullptr) [[unlikely]] {
    receptor_time_start(f);
    return receptor_time_stop(f, f->afh_Receptor->arc_Ops.aro_FaceAttachCanvas(f, canvas));
  }
  return f->afh_Receptor->arc_Ops.aro_FaceAttachCanvas(f, canvas);
}

bool AP_face_data_submit(AP_FaceHandle* f, void* data) {
  if (f->afh_Metrics != nullptr) [[unlikely]] {
    receptor_time_start(f);
    return receptor_time_stop(f, f->afh_Receptor->arc_Ops.aro_FaceDataSubmit(f, data));
  }
  return f->afh_Receptor->arc_Ops.aro_FaceDataSubmit(f, data);
}

bool AP_face_finish_canvas(AP_FaceHandle* f) {
  AP_DocumentHandle* d = f->afh_Document;
  // The faces of one document share this counter, so it is raised under the document's lock. A
  // face counts as received even if finishing it fails, and bands are not counted.
  TIOS_mutex_lock(d->adh_Lock, here(__LINE__));
  TIME2W_metric_add_value(d->adh_Metrics, kApcrDocFacesReceived, 1);
  TIOS_mutex_unlock(d->adh_Lock, here(__LINE__));
  if (f->afh_Metrics != nullptr) [[unlikely]] {
    receptor_time_start(f);
    return receptor_time_stop(f, f->afh_Receptor->arc_Ops.aro_FaceFinishCanvas(f));
  }
  return f->afh_Receptor->arc_Ops.aro_FaceFinishCanvas(f);
}

bool AP_band_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas) {
  const AP_FaceHandle* parent = f->afh_Parent;
  const uint32_t n = parent && parent->afh_Canvas ? parent->afh_Canvas->acv_BandCount : 0;
  const bool roc = f->afh_Receptor->arc_RenderCaps->apc_FillmapFormatType == ARR_FILLMAP_ROC;
  // Reports once per face, at its last band: with 4 bands the ids run from 0 to 3, and only band 3
  // gives 3 + 1 == 4. If the parent has no canvas or a band count of 0, the last band is unknown,
  // so with the ROC format each attached band reports.
  if (n == f->afh_BandId + 1 || (n == 0 && roc)) report_colour_classes(f, canvas);
  if (f->afh_Metrics != nullptr) [[unlikely]] {
    receptor_time_start(f);
    return receptor_time_stop(f, f->afh_Receptor->arc_Ops.aro_BandAttachCanvas(f, canvas));
  }
  return f->afh_Receptor->arc_Ops.aro_BandAttachCanvas(f, canvas);
}

bool AP_band_data_submit(AP_FaceHandle* f, void* data) {
  if (f->afh_Metrics != nullptr) [[unlikely]] {
    receptor_time_start(f);
    return receptor_time_stop(f, f->afh_Receptor->arc_Ops.aro_BandDataSubmit(f, data));
  }
  return f->afh_Receptor->arc_Ops.aro_BandDataSubmit(f, data);
}

bool AP_band_finish_canvas(AP_FaceHandle* f) {
  if (f->afh_Metrics != nullptr) [[unlikely]] {
    receptor_time_start(f);
    return receptor_time_stop(f, f->afh_Receptor->arc_Ops.aro_BandFinishCanvas(f));
  }
  return f->afh_Receptor->arc_Ops.aro_BandFinishCanvas(f);
}

// Once the host has said yes, the answer is kept in afh_Cancelled and the host is not asked again.
// A band asks with its own flag but with the face id it shares with its parent.
bool AP_face_is_cancelled(AP_FaceHandle* f) {
  if (!f->afh_CancelChecks) return false;
  if (f->afh_Cancelled) return true;
  ARR_Receptor* r = f->afh_Receptor;
  if (r->arc_Host && *r->arc_Host && (*r->arc_Host)->ahs_IsCancelled &&
      (*r->arc_Host)->ahs_IsCancelled(*r->arc_Host, f->afh_Document->adh_Id, f->afh_FaceId)) {
    f->afh_Cancelled = 1;
  }
  return f->afh_Cancelled != 0;
}

// Builder times are merged into the face's entry, while the success flag is overwritten, so the
// last call decides it. The lock keeps the two updates together.
void apcr_face_metrics_set(AP_FaceHandle* f, bool builder_successful, TIME2W_MetricSet* set,
                           uint32_t entry) {
  TIOS_mutex_lock(f->afh_Lock, here(__LINE__));
  TIME2W_metric_merge(f->afh_Metrics, kApcrFaceBuilderTime, set, entry);
  TIME2W_metric_set_value(f->afh_Metrics, kApcrFaceBuilderOk, builder_successful ? 1 : 0);
  TIOS_mutex_unlock(f->afh_Lock, here(__LINE__));
}
