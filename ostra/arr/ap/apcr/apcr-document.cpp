// Documents of the core receptor: start, reference counts, teardown.
#include "ostra/arr/ap/apcr/apcr-metrics.h"
#include "ostra/arr/ap/apcr/apcr-priv.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/ti/time2/time2w.h"

namespace {

constexpr uint32_t kLocNoHandle = 1120300124;
constexpr uint32_t kLocNoLock = 1120300134;

TIOS_Location here(uint32_t line) { return apcr_loc(kApcrSiteDocument, line); }

// Runs once the count has reached zero, so the lock can be destroyed first. No face is left by
// then: a face holds a document reference, and a band holds its parent face.
void document_teardown(AP_DocumentHandle* d) {
  ARR_Receptor* r = d->adh_Receptor;
  const uint32_t id = d->adh_Id;
  TIOS_mutex_destroy(d->adh_Lock, here(__LINE__));
  d->adh_Lock = nullptr;
  TIME2W_timer_stop(d->adh_Metrics, kApcrDocEndToEnd);
  TIME2W_metric_report(d->adh_Metrics, 0, GIO_std_out);
  // The totals are read from the document's set, so they move into the receptor's set before the
  // document's is destroyed.
  TIME2W_metric_merge(r->arc_Metrics, kApcrRecAggregatedDocumentTime, d->adh_Metrics, kApcrDocTotalTime);
  TIME2W_metric_merge(r->arc_Metrics, kApcrRecFacesStarted, d->adh_Metrics, kApcrDocFacesStarted);
  TIME2W_metric_merge(r->arc_Metrics, kApcrRecFacesReceived, d->adh_Metrics, kApcrDocFacesReceived);
  TIME2W_metric_set_destroy(d->adh_Metrics);
  d->adh_Metrics = nullptr;
  TIOS_mutex_lock(r->arc_Lock, here(__LINE__));
  if (d->adh_Prev) d->adh_Prev->adh_Next = d->adh_Next; else r->arc_DocHead = d->adh_Next;
  if (d->adh_Next) d->adh_Next->adh_Prev = d->adh_Prev; else r->arc_DocTail = d->adh_Prev;
  TIOS_mutex_unlock(r->arc_Lock, here(__LINE__));
  // Sent after the unlock, so the host's code does not run under arc_Lock, and before the handle
  // goes back to the list.
  apcr_host_notify(r, kApHostDocumentEnded, id, kApNoId, nullptr);
  APCR_document_list_release(r, d);
}

}  // namespace

bool APCR_document_start(ARR_Receptor* r, uint32_t document_id, TIME2W_MetricSet* metrics,
                         GER_Inst* err, AP_DocumentHandle** handle) {
  // A set passed in by the caller is adopted: document_teardown destroys it like one made here. On
  // failure just own_metrics is destroyed, so the caller still owns its set.
  TIME2W_MetricSet* own_metrics =
      metrics ? nullptr : apcr_document_metrics_create(kApcrDocumentMetricCount, nullptr, document_id);
  if (!metrics) metrics = own_metrics;
  const bool own_handle = *handle == nullptr;
  if (own_handle) {
    *handle = APCR_document_list_wait_free(r);
    if (!*handle) {
      apcr_raise(err, kAseuOutOfMemory, kLocNoHandle, kApcrSiteDocument, "APCR_document_start",
                 "APCR - Can't allocate document handle memory");
      TIME2W_metric_set_destroy(own_metrics);
      return false;
    }
  }
  AP_DocumentHandle* d = *handle;
  d->adh_Lock = TIOS_mutex_create(r->arc_Tios, here(__LINE__));
  if (!d->adh_Lock) {
    apcr_raise(err, kAseuIoFailure, kLocNoLock, kApcrSiteDocument, "APCR_document_start",
               "APCR - Can't create mutex for document handle");
    // A handle brought by the caller stays in *handle and is not put on the list.
    if (own_handle) {
      APCR_document_list_release(r, d);
      *handle = nullptr;
    }
    TIME2W_metric_set_destroy(own_metrics);
    return false;
  }
  d->adh_Receptor = r;
  d->adh_Metrics = metrics;
  d->adh_Id = document_id;
  // This first reference belongs to the caller, and a new face adds one. With two faces the count
  // is 3; after the caller's release it is 2, and the teardown runs when the second face ends.
  d->adh_RefCount = 1;
  d->adh_FaceHead = nullptr;
  d->adh_FaceTail = nullptr;
  d->adh_Next = nullptr;
  TIOS_mutex_lock(r->arc_Lock, here(__LINE__));
  // Appends at the tail, so the list runs from oldest to newest. In an empty list the tail is
  // null, which makes d the head as well.
  d->adh_Prev = r->arc_DocTail;
  if (r->arc_DocTail) r->arc_DocTail->adh_Next = d; else r->arc_DocHead = d;
  r->arc_DocTail = d;
  TIME2W_metric_add_value(r->arc_Metrics, kApcrRecDocumentsStarted, 1);
  TIOS_mutex_unlock(r->arc_Lock, here(__LINE__));
  apcr_host_notify(r, kApHostDocumentStarted, document_id, kApNoId, nullptr);
  // Started after the host's callback, whose time therefore stays out of the end-to-end figure.
  TIME2W_timer_start(d->adh_Metrics, kApcrDocEndToEnd);
  return true;
}

void APCR_document_keep(AP_DocumentHandle* d) {
  TIOS_mutex_lock(d->adh_Lock, here(__LINE__));
  ++d->adh_RefCount;
  TIOS_mutex_unlock(d->adh_Lock, here(__LINE__));
}

// The caller must own a reference and must not touch d afterwards, since the handle may already be
// back on the list.
void APCR_document_release(AP_DocumentHandle* d) {
  // The count is read under the lock, the teardown (which destroys the lock) after it.
  TIOS_mutex_lock(d->adh_Lock, here(__LINE__));
  const uint32_t left = --d->adh_RefCount;
  TIOS_mutex_unlock(d->adh_Lock, here(__LINE__));
  if (left == 0) document_teardown(d);
}

AP_DocumentHandle* AP_document_start(ARR_Receptor* r, uint32_t document_id, GER_Inst* err) {
  AP_DocumentHandle* d = nullptr;
  return r->arc_Ops.aro_DocumentStart(r, document_id, nullptr, err, &d) ? d : nullptr;
}

void AP_document_keep(AP_DocumentHandle* d) { d->adh_Receptor->arc_Ops.aro_DocumentKeep(d); }
void AP_document_release(AP_DocumentHandle* d) { d->adh_Receptor->arc_Ops.aro_DocumentRelease(d); }
