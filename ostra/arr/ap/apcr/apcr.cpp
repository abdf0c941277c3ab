// The core receptor: initialisation, teardown, handle pools, minimise callbacks.
#include <algorithm>

#include "ostra/arr/ap/apcr/apcr-metrics.h"
#include "ostra/arr/ap/apcr/apcr-priv.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/pte/pte.h"
#include "ostra/ti/time2/time2w.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

// Each failure path raises with its own location, so an error tells exactly which step failed even
// where two steps share an error code, as the mutex and both condition variables do.
constexpr uint32_t kLocTimmFailed = 1120000111;
constexpr uint32_t kLocLockFailed = 1120003035;
constexpr uint32_t kLocDocCvFailed = 1120003087;
constexpr uint32_t kLocFaceCvFailed = 1120003095;
constexpr uint32_t kLocIllegalSettings = 1120003134;
constexpr uint32_t kLocDocHandleFailed = 1120003159;
constexpr uint32_t kLocFaceHandleFailed = 1120003176;
constexpr uint32_t kLocMinimiseFirstFailed = 1120003211;
constexpr uint32_t kLocMinimiseLaterFailed = 1120003234;
// The registration call answers only yes or no, so the raised code consists of flags alone, with
// no underlying error number merged in.
constexpr uint32_t kRegisterMinimiseFailure = kAseuWrapped | kAseuAmbiguous;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Pool handles and the receptor record are allocated and freed through this one interface. It
// belongs to arc_Alloc, so nothing obtained from it may be used once that allocator is destroyed.
GMM_Inst* receptor_gmm(const ARR_Receptor* r) { return TIMM_get_gmm(r->arc_Alloc); }

// The pools hand out blocks of the record's handle size, never less than a handle.
uint64_t document_bytes(const ARR_Receptor* r) {
  // A record size of 0 still yields sizeof(AP_DocumentHandle), while a larger size leaves extra
  // bytes behind the struct.
  return std::max<uint64_t>(r->arc_LocalCaps->apc_SizeOfDocumentHandle, sizeof(AP_DocumentHandle));
}
uint64_t face_bytes(const ARR_Receptor* r) {
  return std::max<uint64_t>(r->arc_LocalCaps->apc_SizeOfFaceHandle, sizeof(AP_FaceHandle));
}

// Declared ahead because registration and deregistration both pass these functions by address; the
// definitions follow the callbacks they wrap.
uint8_t gam_minimise_drain(void* context, GAM_Inst*, uint32_t*);
uint8_t gam_minimise_poll_once(void* context, GAM_Inst*, uint32_t*);

// Also cleans up after a partial registration, since each loop stops at the first refusal. If five
// records were registered, the first loop removes five and ends on the sixth call. The upper
// bounds, one above the number registered, keep the loops finite.
void deregister_minimise(ARR_Receptor* r) {
  GAM_Inst* g = r->arc_BlockAlloc;
  // One deregistration removes one registration: repeat until none is left.
  for (int i = 0; i <= kApcrMinimiseRecords && g->gam_DeRegisterMinimise(g, gam_minimise_poll_once); ++i) {
  }
  for (int i = 0; i <= 1 && g->gam_DeRegisterMinimise(g, gam_minimise_drain); ++i) {
  }
}

// Frees only the handles that are chained in the pools at this moment. A handle still held by a
// document or face is not on a chain and is not reached, so all handles should be back before
// teardown.
void free_pools(ARR_Receptor* r) {
  GMM_Inst* gmm = receptor_gmm(r);
  while (r->arc_FacePool) {
    auto* f = static_cast<AP_FaceHandle*>(r->arc_FacePool);
    // The link is stored inside the handle itself, so the pool head has to move on before the
    // handle is freed.
    r->arc_FacePool = f->afh_Prev;
    GMM_free(gmm, f);
  }
  while (r->arc_DocPool) {
    auto* d = static_cast<AP_DocumentHandle*>(r->arc_DocPool);
    r->arc_DocPool = d->adh_Next;
    GMM_free(gmm, d);
  }
}

// Destroys what initialisation created, in reverse order; fields left null.
void undo_core(ARR_Receptor* r, int line_face_cv, int line_doc_cv, int line_lock) {
  // The null tests let this run after a failure at any step of initialisation. The lock goes last
  // because the condition variables are waited on together with it. The line arguments only tell
  // the lock layer where the call came from.
  free_pools(r);
  if (r->arc_FacePoolCv) TIOS_cv_destroy(r->arc_FacePoolCv, apcr_loc(kApcrSiteCore, line_face_cv));
  if (r->arc_DocPoolCv) TIOS_cv_destroy(r->arc_DocPoolCv, apcr_loc(kApcrSiteCore, line_doc_cv));
  if (r->arc_Lock) TIOS_mutex_destroy(r->arc_Lock, apcr_loc(kApcrSiteCore, line_lock));
  r->arc_FacePoolCv = nullptr;
  r->arc_DocPoolCv = nullptr;
  r->arc_Lock = nullptr;
}

// Fills both pools by pushing each new handle at the head, so with a maximum of 2 documents the
// second handle allocated is the first handed out. A failure midway leaves the handles made so far
// on their chains, where the caller's undo step finds and frees them. No lock is taken, because no
// other thread can know the receptor yet.
bool preallocate(ARR_Receptor* r, GER_Inst* err) {
  GMM_Inst* gmm = receptor_gmm(r);
  for (int32_t i = 0; i < r->arc_LocalCaps->apc_MaxSimultDocuments; ++i) {
    auto* d = static_cast<AP_DocumentHandle*>(GMM_alloc(gmm, document_bytes(r), 0));
    if (!d) {
      apcr_raise(err, kAseuOutOfMemory, kLocDocHandleFailed, kApcrSiteCore,
                 "ARR_core_receptor_initialise", "Unable to allocate memory for document handle");
      return false;
    }
    d->adh_Next = static_cast<AP_DocumentHandle*>(r->arc_DocPool);
    r->arc_DocPool = d;
  }
  for (int32_t i = 0; i < r->arc_LocalCaps->apc_MaxSimultFaces; ++i) {
    auto* f = static_cast<AP_FaceHandle*>(GMM_alloc(gmm, face_bytes(r), 0));
    if (!f) {
      apcr_raise(err, kAseuOutOfMemory, kLocFaceHandleFailed, kApcrSiteCore,
                 "ARR_core_receptor_initialise", "Unable to allocate memory for face handle");
      return false;
    }
    // Faces are chained through afh_Prev, whereas documents use adh_Next. Taking, returning and
    // freeing a face must all use this same field.
    f->afh_Prev = static_cast<AP_FaceHandle*>(r->arc_FacePool);
    r->arc_FacePool = f;
  }
  return true;
}

// Registers one drain callback with the receptor as context, then one poll callback for each
// minimise record. The records are members of the receptor, so their addresses stay valid until it
// is freed, and the callbacks have to be removed before that.
bool register_minimise(ARR_Receptor* r, GER_Inst* err) {
  GAM_Inst* g = r->arc_BlockAlloc;
  bool ok = g->gam_RegisterMinimise(g, r, gam_minimise_drain, 1);
  uint32_t location = kLocMinimiseFirstFailed;
  for (int i = 0; ok && i < kApcrMinimiseRecords; ++i) {
    ok = g->gam_RegisterMinimise(g, &r->arc_Minimise[i], gam_minimise_poll_once, 0);
    // Set once the loop has been entered, so a refused drain callback reports the first location
    // and a refused record reports the later one.
    location = kLocMinimiseLaterFailed;
  }
  if (!ok) {
    apcr_raise(err, kRegisterMinimiseFailure, location, kApcrSiteCore,
               "ARR_core_receptor_initialise", "Unable to register GAM minimise callback");
    // A refusal can come after many successes, so whatever was registered is removed here. The
    // caller's undo step does not touch callbacks.
    deregister_minimise(r);
  }
  return ok;
}

// The initialiser is positional, so the order must match the fields of ARR_ReceptorOps. Several
// slots share a function type, and swapping two of those would compile without complaint.
const ARR_ReceptorOps kCoreOps = {
    apcr_receptor_destroy,        apcr_receptor_poll,           APCR_document_start,
    APCR_document_keep,           APCR_document_release,        APCR_face_create,
    APCR_face_keep,               APCR_face_release,            APCR_face_post_error,
    APCR_face_attach_canvas,      apcr_face_data_submit,        APCR_face_finish_canvas,
    APCR_band_attach_canvas,      apcr_band_data_submit,        APCR_band_finish_canvas,
    apcr_face_mem_estimator_init, apcr_band_mem_estimator_init, apcr_receptor_slot17,
};

}  // namespace

// ---- shared helpers ----

void apcr_raise(GER_Inst* err, uint32_t code, uint32_t location, ApcrSite site,
                const char* function, const char* message) {
  // Every raise goes out under the ARR error class. Flags already combined into the code pass
  // through unchanged.
  GER_Diag d{location, message, function, site.file, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

void apcr_host_notify(ARR_Receptor* r, uint32_t event, uint32_t document_id, uint32_t face_id,
                      GER_Inst* err) {
  // The host, its table and the slot itself may each be absent, and the event is then dropped
  // silently. The table is looked up again on each call through the double pointer.
  if (r->arc_Host && *r->arc_Host && (*r->arc_Host)->ahs_Notify) {
    (*r->arc_Host)->ahs_Notify(*r->arc_Host, event, document_id, face_id, err);
  }
}

// Decides for both pools whether handles are recycled or allocated one by one. The setting must
// not change while handles are out, or a handle taken in one mode would be given back in the
// other.
bool apcr_fixed_memory(const ARR_Receptor* r) { return r->arc_LocalCaps->apc_ReceptorFixedMemory; }

// ---- minimise callbacks ----

bool apcr_minimise_drain(ARR_Receptor* r) {
  // The first poll decides the result: false means nothing was pending. Otherwise polling goes on
  // until the slot answers false, so a slot that stayed true would keep the allocator's callback
  // from returning.
  if (!ARR_receptor_poll(r)) return false;
  while (ARR_receptor_poll(r)) {
  }
  return true;
}

// Makes a single poll per call, unlike the drain. Both go through the operation slot, so they
// reach a poll function that a specialised receptor installs after the callbacks were registered.
bool apcr_minimise_poll_once(ARR_MinimiseRecord* m) { return ARR_receptor_poll(m->amr_Receptor); }

namespace {
uint8_t gam_minimise_drain(void* context, GAM_Inst*, uint32_t*) {
  return apcr_minimise_drain(static_cast<ARR_Receptor*>(context)) ? 1 : 0;
}
uint8_t gam_minimise_poll_once(void* context, GAM_Inst*, uint32_t*) {
  return apcr_minimise_poll_once(static_cast<ARR_MinimiseRecord*>(context)) ? 1 : 0;
}
}  // namespace

// ---- creation and teardown ----

bool ARR_core_receptor_memory_allocators_init(GAM_Inst* block_alloc, uint64_t block_size,
                                              uint64_t alignment, const char* name,
                                              TIOS_Inst* tios, TIMM_Inst** out, GER_Inst* err) {
  *out = TIMM_create_locked(block_alloc, TIOS_get_gos(tios), block_size, alignment, name);
  if (!*out) {
    apcr_raise(err, kAseuOutOfMemory, kLocTimmFailed, kApcrSiteCore,
               "ARR_core_receptor_memory_allocators_init",
               "RUDO - Error occurred while creating receptor TIMM");
    return false;
  }
  return true;
}

// For a creator that has an allocator but no initialised receptor, for instance after a failed
// initialisation, which leaves the allocator alive. apcr_receptor_destroy destroys the allocator
// itself, so the two must not both be applied to it.
void ARR_core_receptor_allocators_free(TIMM_Inst* alloc) {
  if (alloc) TIMM_destroy(alloc);
}

void apcr_default_capabilities(ARR_Receptor* r) {
  apcr_default_capabilities_records(r->arc_LocalCaps, r->arc_RenderCaps);
}

// Neither the record nor its allocator is freed on failure; both stay with the caller. A metric
// set passed in also stays with the caller on failure, but after success the receptor owns it and
// destroys it at teardown.
bool ARR_core_receptor_initialise(ARR_Receptor* r, TIMM_Inst* alloc, TIME2W_MetricSet* metrics,
                                  GAM_Inst* block_alloc, void* os_word, TIOS_Inst* tios,
                                  LOG_Inst* log, void* optional0, void* optional1,
                                  void* optional2, ARR_HostInterface** host, GER_Inst* err) {
  r->arc_Tios = nullptr;
  // The undo path frees the pools through the allocator: it must be known from here on.
  r->arc_Alloc = alloc;
  // The undo step tests these fields, and the first failure can come before any of them is
  // created, so they must not hold leftover memory contents.
  r->arc_Lock = nullptr;
  r->arc_DocPoolCv = nullptr;
  r->arc_FacePoolCv = nullptr;
  r->arc_DocPool = nullptr;
  r->arc_FacePool = nullptr;
  // Metric sets exist only while the timing layer runs.
  TIME2W_MetricSet* own_metrics = nullptr;
  if (!metrics) {
    own_metrics = apcr_receptor_metrics_create(kApcrReceptorMetricCount, nullptr, alloc, block_alloc);
  }
  r->arc_Metrics = metrics ? metrics : own_metrics;
  TIME2W_timer_start(r->arc_Metrics, kApcrRecEndToEnd);
  // Shared exit for each failure below. It destroys only the metric set created here; when the
  // caller supplied one, own_metrics is null and the caller's set survives.
  auto failed = [&]() {
    undo_core(r, __LINE__, __LINE__, __LINE__);
    TIME2W_metric_set_destroy(own_metrics);
    r->arc_Metrics = nullptr;
    return false;
  };

  r->arc_Lock = TIOS_mutex_create(tios, apcr_loc(kApcrSiteCore, 3031));
  if (!r->arc_Lock) {
    apcr_raise(err, kAseuIoFailure, kLocLockFailed, kApcrSiteCore, "ARR_core_receptor_initialise",
               "Unable to create receptor lock mutex");
    return failed();
  }
  r->arc_OsWord = os_word;
  r->arc_Tios = tios;
  r->arc_Log = log;
  r->arc_Host = host;
  r->arc_BlockAlloc = block_alloc;
  r->arc_Alloc = alloc;
  r->arc_DocHead = nullptr;
  r->arc_DocTail = nullptr;
  // Overwrites the whole slot table, so a specialised receptor can install its own functions only
  // after this call has returned.
  r->arc_Ops = kCoreOps;
  for (ARR_MinimiseRecord& m : r->arc_Minimise) m.amr_Receptor = r;

  // The order matters: defaults go in first, the render record is then adjusted, and only the
  // result is read for the optional words, the validation and the pool sizes below.
  apcr_default_capabilities(r);
  apcr_adjust_render_capabilities(r->arc_RenderCaps);

  r->arc_DocPoolCv = TIOS_cv_create(tios, apcr_loc(kApcrSiteCore, 3083));
  if (!r->arc_DocPoolCv) {
    apcr_raise(err, kAseuIoFailure, kLocDocCvFailed, kApcrSiteCore, "ARR_core_receptor_initialise",
               "Unable to create document free list condition variable");
    return failed();
  }
  r->arc_FacePoolCv = TIOS_cv_create(tios, apcr_loc(kApcrSiteCore, 3091));
  if (!r->arc_FacePoolCv) {
    apcr_raise(err, kAseuIoFailure, kLocFaceCvFailed, kApcrSiteCore, "ARR_core_receptor_initialise",
               "Unable to create face free list condition variable");
    return failed();
  }
  // Without colour conversion the three words are stored as null, so ARR_receptor_get_context
  // later reports null even if the creator passed values.
  const bool keep_optional = r->arc_RenderCaps->apc_RendererCanCSC == ARCS_CONVERSION_ENABLED;
  r->arc_Optional[0] = keep_optional ? optional0 : nullptr;
  r->arc_Optional[1] = keep_optional ? optional1 : nullptr;
  r->arc_Optional[2] = keep_optional ? optional2 : nullptr;

  if (!ARR_validate_capabilities(r->arc_RenderCaps, r->arc_LocalCaps, err)) {
    // The validator's own error number is kept and marked as wrapped, so the outer error still
    // shows which check failed.
    const uint32_t n = ARR_error_number(err, nullptr);
    apcr_raise(err, n | kAseuWrapped, kLocIllegalSettings, kApcrSiteCore,
               "ARR_core_receptor_initialise",
               "Illegal settings of renderer_capabilities and fillmap version. ");
    return failed();
  }
  // Runs after validation, so handle counts and sizes are taken from accepted records.
  if (apcr_fixed_memory(r) && !preallocate(r, err)) {
    return failed();
  }
  // For these fillmap formats no minimise callbacks are registered, and initialisation is complete
  // at this point.
  if (ARR_fillmap_format_is_lmar(r->arc_RenderCaps->apc_FillmapFormatType)) return true;
  // Registration is the last step, so a callback finds the lock, the slots and the pools in place.
  if (!register_minimise(r, err)) {
    return failed();
  }
  return true;
}

void apcr_receptor_destroy(ARR_Receptor* r) {
  // Callbacks go first, so the block allocator cannot poll a receptor that is being taken apart.
  // The test repeats the one made at initialisation, so the fillmap format must not have changed
  // in between.
  if (!ARR_fillmap_format_is_lmar(r->arc_RenderCaps->apc_FillmapFormatType)) deregister_minimise(r);
  undo_core(r, 3366, 3368, 3370);
  // A last sample of both allocators, kept once they are detached, goes into the report.
  TIME2W_timer_stop(r->arc_Metrics, kApcrRecEndToEnd);
  TIME2W_metric_update(r->arc_Metrics, kApcrRecGam);
  TIME2W_metric_update(r->arc_Metrics, kApcrRecGmm);
  TIME2W_metric_watch_gam(r->arc_Metrics, kApcrRecGam, nullptr);
  TIME2W_metric_watch_gmm(r->arc_Metrics, kApcrRecGmm, nullptr);
  TIME2W_metric_report(r->arc_Metrics, 0, GIO_std_out);
  TIME2W_metric_set_destroy(r->arc_Metrics);
  // The record lives in its own allocator: read the allocator before freeing it.
  TIMM_Inst* alloc = r->arc_Alloc;
  GMM_free(TIMM_get_gmm(alloc), r);
  TIMM_destroy(alloc);
}

// ---- handle pools ----

AP_DocumentHandle* APCR_document_list_wait_free(ARR_Receptor* r) {
  // Without fixed memory this never blocks but can return null when allocation fails. With fixed
  // memory it never returns null but can block without limit. In both modes the handle's fields
  // are not set here: a recycled handle still holds values from its last use.
  if (!apcr_fixed_memory(r)) {
    return static_cast<AP_DocumentHandle*>(GMM_alloc(receptor_gmm(r), document_bytes(r), 0));
  }
  TIOS_mutex_lock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  // The condition is tested again after each wake-up, because another thread may have taken the
  // returned handle first. The wait gives up the lock meanwhile, which is what lets a release get
  // in.
  while (!r->arc_DocPool) {
    TIOS_cv_wait(r->arc_DocPoolCv, r->arc_Lock, kWaitForever, apcr_loc(kApcrSiteCore, __LINE__));
  }
  auto* d = static_cast<AP_DocumentHandle*>(r->arc_DocPool);
  r->arc_DocPool = d->adh_Next;
  TIOS_mutex_unlock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  return d;
}

void APCR_document_list_release(ARR_Receptor* r, AP_DocumentHandle* d) {
  // Must take the same branch as the call that supplied the handle: a handle from the allocator
  // goes straight back to it and wakes nobody.
  if (!apcr_fixed_memory(r)) {
    GMM_free(receptor_gmm(r), d);
    return;
  }
  TIOS_mutex_lock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  d->adh_Next = static_cast<AP_DocumentHandle*>(r->arc_DocPool);
  r->arc_DocPool = d;
  TIOS_mutex_unlock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  // One handle came back, so one waiter is woken. Signalling after the unlock means that the woken
  // thread does not run straight into a lock still held here.
  TIOS_cv_signal(r->arc_DocPoolCv, apcr_loc(kApcrSiteCore, __LINE__));
}

AP_FaceHandle* APCR_face_list_wait_free(ARR_Receptor* r) {
  if (!apcr_fixed_memory(r)) {
    return static_cast<AP_FaceHandle*>(GMM_alloc(receptor_gmm(r), face_bytes(r), 0));
  }
  TIOS_mutex_lock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  // The trace event is opened only when the pool is empty, so it measures real waiting and not
  // every call. It spans all wake-ups until a handle is obtained.
  if (!r->arc_FacePool) {
    PTE_event_begin(kPteEventFaceWait, kPteThreadAny);
    while (!r->arc_FacePool) {
      TIOS_cv_wait(r->arc_FacePoolCv, r->arc_Lock, kWaitForever, apcr_loc(kApcrSiteCore, __LINE__));
    }
    PTE_event_end(kPteEventFaceWait, 0, 0, kPteThreadAny);
  }
  auto* f = static_cast<AP_FaceHandle*>(r->arc_FacePool);
  r->arc_FacePool = f->afh_Prev;
  TIOS_mutex_unlock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  return f;
}

void APCR_face_list_release(ARR_Receptor* r, AP_FaceHandle* f) {
  if (!apcr_fixed_memory(r)) {
    GMM_free(receptor_gmm(r), f);
    return;
  }
  TIOS_mutex_lock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  // Overwrites afh_Prev, so the face must already be off its document's list, which uses the same
  // field.
  f->afh_Prev = static_cast<AP_FaceHandle*>(r->arc_FacePool);
  r->arc_FacePool = f;
  TIOS_mutex_unlock(r->arc_Lock, apcr_loc(kApcrSiteCore, __LINE__));
  TIOS_cv_signal(r->arc_FacePoolCv, apcr_loc(kApcrSiteCore, __LINE__));
}

// ---- simple slots, wrappers and accessors ----

bool apcr_receptor_poll(ARR_Receptor*) { return false; }
// The core queues no work of its own, so both queries answer false. With the core poll slot in
// place, the minimise callbacks therefore report nothing pending.
bool apcr_receptor_slot17(ARR_Receptor*) { return false; }
// Accepts the data without looking at it; a release record passed here is not run by the core.
bool apcr_face_data_submit(AP_FaceHandle*, void*) { return true; }
bool apcr_band_data_submit(AP_FaceHandle*, void*) { return true; }

namespace {
// Face and band estimates differ only in block size. The extra bytes are added to the fixed
// initial overhead, not to the cost of each block or allocation, and no_block passes a block size
// of 0.
void mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block, uint64_t block_size,
                        ARR_MemEstimator* est) {
  const ARR_ReceptorCapabilities* c = r->arc_RenderCaps;
  ARR_mem_estimator_init(est, c->apc_DeviceInitialOverhead + extra, c->apc_DeviceBlockOverhead,
                         c->apc_DeviceAllocOverhead, no_block ? 0 : block_size,
                         c->apc_MemoryAlignment, c->apc_DeviceMinAlloc);
}
}  // namespace

void apcr_face_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                  ARR_MemEstimator* est) {
  mem_estimator_init(r, extra, no_block, r->arc_RenderCaps->apc_DeviceFaceAllocatorBlockSize, est);
}

void apcr_band_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                  ARR_MemEstimator* est) {
  mem_estimator_init(r, extra, no_block, r->arc_RenderCaps->apc_DeviceBandedAllocatorBlockSize, est);
}

// These wrappers always go through the slot table, so callers get a specialised receptor's
// function where one is installed. With the core destroy slot, the record itself is freed and r
// must not be used afterwards.
void ARR_receptor_destroy(ARR_Receptor* r) { r->arc_Ops.aro_Destroy(r); }
bool ARR_receptor_poll(ARR_Receptor* r) { return r->arc_Ops.aro_Poll(r); }

void ARR_receptor_face_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                          ARR_MemEstimator* est) {
  r->arc_Ops.aro_FaceMemEstimator(r, extra, no_block, est);
}

void ARR_receptor_band_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                          ARR_MemEstimator* est) {
  r->arc_Ops.aro_BandMemEstimator(r, extra, no_block, est);
}

ARR_ReceptorCapabilities* ARR_receptor_get_local_caps(ARR_Receptor* r) { return r->arc_LocalCaps; }
ARR_ReceptorCapabilities* ARR_receptor_get_render_caps(ARR_Receptor* r) { return r->arc_RenderCaps; }

ARR_HostInfo* ARR_receptor_get_host_info(ARR_Receptor* r) {
  // Null covers a missing host, table or slot, and the slot itself may also answer null, so
  // callers have to test the result.
  if (!r->arc_Host || !*r->arc_Host || !(*r->arc_Host)->ahs_HostInfo) return nullptr;
  return (*r->arc_Host)->ahs_HostInfo(*r->arc_Host);
}

void ARR_receptor_get_context(ARR_Receptor* r, GAM_Inst** block_alloc, ARR_HostInfo** host_info,
                              void** os_word, TIOS_Inst** tios, LOG_Inst** log,
                              void* optional[3]) {
  // Outputs passed as null are skipped. The optional array, when given, needs room for three
  // words.
  if (block_alloc) *block_alloc = r->arc_BlockAlloc;
  if (host_info) *host_info = ARR_receptor_get_host_info(r);
  if (os_word) *os_word = r->arc_OsWord;
  if (tios) *tios = r->arc_Tios;
  if (log) *log = r->arc_Log;
  if (optional) {
    for (int i = 0; i < 3; ++i) optional[i] = r->arc_Optional[i];
  }
}

void ARR_receptor_host_report_error(ARR_Receptor* r, GER_Inst* err, uint32_t document_id,
                                    uint32_t face_id) {
  apcr_host_notify(r, kApHostErrorReport, document_id, face_id, err);
  // The holder is cleared even when no host took the event, so a caller that still needs the error
  // must read it beforehand.
  GER_clear(err);
}

bool ARR_receptor_host_query_13(ARR_Receptor* r) {
  ARR_HostInfo* info = ARR_receptor_get_host_info(r);
  // Without a host information object the answer is false. An object that exists must supply
  // operation 13, since the entry is called directly.
  return info && info->ahi_Ops->ahi_Op[kApHostInfoLockedAllocators](info) != 0;
}

bool ARR_dump_capabilities(GIO_Stream* stream, ARR_Receptor* r) {
  GIO_Stream* s = stream ? stream : GIO_std_err;
  // In the lines below the running result stands last in each expression, so every print is still
  // attempted after an earlier one failed, and the return value tells whether all succeeded.
  bool ok = GIO_printf(s, "\n\n---- DUMP RENDER CAPABILITIES START ---------------------------\n") >= 0;
  ok = ARR_dump_receptor_capabilities(s, r->arc_RenderCaps) && ok;
  ok = GIO_printf(s, "---- DUMP RENDER CAPABILITIES FINSIH --------------------------\n") >= 0 && ok;
  ok = GIO_printf(s, "\n\n---- DUMP LOCAL CAPABILITIES START ----------------------------\n") >= 0 && ok;
  ok = ARR_dump_receptor_capabilities(s, r->arc_LocalCaps) && ok;
  ok = GIO_printf(s, "---- DUMP LOCAL CAPABILITIES FINISH ---------------------------\n") >= 0 && ok;
  ok = GIO_printf(s, "\n\n---- DUMP BASE GAM BLOCK SIZE ---------------------------------\n") >= 0 && ok;
  // A receptor without a block allocator reports a size of 0.
  const uint64_t block = r->arc_BlockAlloc ? r->arc_BlockAlloc->gam_GetBlocksize(r->arc_BlockAlloc) : 0;
  ok = GIO_printf(s, "Base block size = %d Bytes\n", static_cast<int>(block)) >= 0 && ok;
  ok = GIO_printf(s, "---------------------------------------------------------------\n") >= 0 && ok;
  return ok;
}

GIO_Stream* apcr_fillmap_dump_open(const char* prefix, const char* name, GMM_Inst* alloc,
                                   uint32_t number, int32_t dump_level) {
  // Null means either that dumping is off or that the file could not be opened; callers cannot
  // tell the two apart and no error is raised.
  if (dump_level < 1) return nullptr;
  char path[256];
  // The prefix is joined without a separator: prefix "out/", name "face" and number 3 give
  // "out/face_3.fmdump".
  GUT_snprintf(path, sizeof path, "%s%s_%d.fmdump", prefix, name, static_cast<int>(number));
  GIO_Stream* s = nullptr;
  return GIO_stream_open_file(path, GIO_MODE_WRITE, 0, alloc, &s) == 0 ? s : nullptr;
}
