// The serialising receptor, inline form: creation, the replaced slots, writing one
// canvas and closing the output.
#include "wyn/dudu/impl/dudu.h"

#include <cstring>

#include "ostra/arr/ap/aphr/aphr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/ar/arsd/arsd.h"
#define ASUS_FILE_ID 11320  // wyn/dudu/impl/dudu
#include "ostra/arr/as/asus/asus.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/ti/time2/time2w.h"
#include "ostra/ti/timm/timm.h"
#include "wyn/dudu/impl/dudu-queue.h"

namespace {

constexpr uint64_t kMarginBits = 0x200000;  // the margin's bytes are those of this integer

const DUDU_HardwareOps kAphrOps = {APHR_create, APHR_destroy, APHR_serialise_fillmap_page_header,
                                   APHR_serialise_fillmap};
const DUDU_HardwareOps* g_hardware = &kAphrOps;

const DUDU_ThreadOps kRealThreadOps = {GER_legacy_instance_create, TIOS_mutex_create, TIOS_cv_create,
                                       GOS_task_spawn_ext};
const DUDU_ThreadOps* g_thread_ops = &kRealThreadOps;

#define HERE TIOS_HERE(kDuduFileId)
constexpr uint64_t kThreadStackBytes = 0x10000;
constexpr uint64_t kHolderMessageBytes = 256;
constexpr uint32_t kThreadTotalTime = 1;         // entries of the thread metric set
constexpr uint32_t kThreadOtherTime = 2;
constexpr uint32_t kReceptorThreadMetric = 11;   // of the receptor metric set
constexpr uint32_t kDuduFaceMetric = 16;  // the face metric set's serialisation timer

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag d{GER_location(kDuduFileId, line), message, function, __FILE__, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

bool holds_error(const GER_Inst* e) { return e && (e->ger_Category || e->ger_Number); }

DUDU_Receptor* dudu_of(ARR_Receptor* r) { return reinterpret_cast<DUDU_Receptor*>(r); }

void notify(ARR_Receptor* r, uint32_t event, uint32_t document, uint32_t face) {
  ARR_HostInterface* host = r->arc_Host ? *r->arc_Host : nullptr;
  if (host && host->ahs_Notify) host->ahs_Notify(host, event, document, face, nullptr);
}

void release_callbacks(DUDU_Receptor* d) {
  if (d->dr_Released) return;
  d->dr_Released = 1;
  if (d->dr_Output.doc_Release) d->dr_Output.doc_Release(&d->dr_Output);
}

// Closes the stream; a refused last flush is a failed page, not a quiet loss.
bool close_stream(DUDU_Receptor* d, GER_Inst* err) {
  if (!d->dr_Stream) return true;
  int32_t r = GIO_close(d->dr_Stream);
  d->dr_Stream = nullptr;
  if (r != 0) {
    raise(err, __LINE__, kAseuIoFailure, "DUDU: closing the output stream failed", "dudu_close_stream");
    return false;
  }
  return true;
}

uint32_t document_id(AP_FaceHandle* f) { return f->afh_Document ? f->afh_Document->adh_Id : kApNoId; }

// Writes one canvas: the hardware branch for format 3, else the software fillmap
// stream, which a whole or banded face opens with a value block naming the format.
bool serialise_and_send(DUDU_Receptor* d, ARR_Canvas* canvas, void* data, AP_FaceHandle* f, uint32_t doc,
                        uint32_t face, GER_Inst* err) {
  constexpr const char* kFunction = "dudu_serialise_and_send_canvas";
  ARR_Receptor* r = &d->dr_Core;
  const ARR_ReceptorCapabilities* caps = &d->dr_Render;
  const bool hardware = caps->apc_FillmapFormatType == ARR_FILLMAP_ROC;
  if (!d->dr_Stream) {
    d->dr_Stream = d->dr_Output.doc_Open ? d->dr_Output.doc_Open(d->dr_Output.doc_User, doc, face, err) : nullptr;
    if (!d->dr_Stream) {
      if (!holds_error(err)) raise(err, __LINE__, kAseuIoFailure, "DUDU: the output cannot be opened", kFunction);
      return false;
    }
  }
  notify(r, kDuduEventSerialiseStart, doc, face);
  // A face canvas, whole or banded, of any band count (one band included): only a
  // band canvas leaves the value block and the band count alone.
  if (canvas->acv_BandId == kApNoId) {
    if (!hardware && caps->apc_SerFillmapVersion >= 2 &&
        !arsd_serialise_value_block(d->dr_Stream, caps->apc_FillmapFormatType, err)) {
      notify(r, kDuduEventSerialiseEnd, doc, face);
      close_stream(d, err);
      return false;
    }
    d->dr_BandCount = hardware && canvas->acv_BandCount == 0 ? 1 : canvas->acv_BandCount;
  }
  if (hardware) {
    bool ok = d->dr_Hardware != nullptr;
    if (!ok) raise(err, __LINE__, kAseuInvalidInput, "DUDU: no hardware fillmap writer", kFunction);
    if (ok && canvas->acv_BandId == kApNoId) {
      AR_FaceStore* fs = canvas->acv_FaceStore;
      if (fs && fs->afs_ArStore && fs->afs_ElementManager) {
        ARIM_Inst* arim = ARIM_new(r->arc_Alloc, fs->afs_ArStore->ars_FillStore, fs->afs_Images, r, 2, 0,
                                   canvas->acv_Geometry[9],
                                   canvas->acv_Geometry[1] >> caps->apc_FillmapTileHeightPower, canvas->acv_Width,
                                   canvas->acv_Geometry, 1);
        if (!arim) {
          raise(err, 796, kAseuOutOfMemory, "ARFF - Error occurred while allocating the ARIM Instance", kFunction);
          return false;  // the stream stays open
        }
        arim_face_attach(fs->afs_ElementManager, arim);
      }
      ok = g_hardware->dho_PageHeader(r, d->dr_Hardware, canvas, d->dr_Stream, err);
    } else if (ok) {
      ok = g_hardware->dho_Band(r, d->dr_Hardware, canvas, data, f, d->dr_Stream, err);
    }
    if (!ok) {
      close_stream(d, err);
      return false;
    }
  } else if (!AR_serialise_fillmap(r, canvas, d->dr_Stream, err, f ? f->afh_Metrics : nullptr, kDuduFaceMetric)) {
    notify(r, kDuduEventSerialiseEnd, doc, face);
    close_stream(d, err);
    return false;
  }
  notify(r, kDuduEventSerialiseEnd, doc, face);
  const bool more = static_cast<int64_t>(static_cast<int32_t>(canvas->acv_BandId)) <
                    static_cast<int64_t>(d->dr_BandCount) - 1;
  if (d->dr_Output.doc_KeepOpen || canvas->acv_BandId == kApNoId || more) return true;
  return close_stream(d, err);
}

// The output close of the end of the page; a failure is kept for destroy to report.
void close_output(DUDU_Receptor* d) {
  if (!dudu_output_close(&d->dr_Output, &d->dr_Stream, &d->dr_CloseError.gid_Base, d->dr_EndOfJob)) {
    d->dr_CloseFailed = 1;
  }
  d->dr_OutputClosed = 1;
}

// ---- threaded mode ----

void raise_fmt(GER_Inst* err, uint32_t category, uint32_t number, uint32_t line, const char* text) {
  GER_raise_printf(err, category, number, GER_location(kDuduFileId, line), "%s%s%s%s", "", "dudu.cpp", "", text);
}

GER_Inst* thread_err(DUDU_Receptor* d) { return &d->dr_ThreadErr->gil_Base; }

void lock(DUDU_Receptor* d) { TIOS_mutex_lock(d->dr_Lock, HERE); }
void unlock(DUDU_Receptor* d) { TIOS_mutex_unlock(d->dr_Lock, HERE); }

void dudu_pending_adjust(DUDU_Receptor* d, int32_t delta) {
  if (d->dr_Inline) {
    d->dr_Pending = static_cast<uint32_t>(static_cast<int64_t>(d->dr_Pending) + delta);
    return;
  }
  lock(d);
  d->dr_Pending = static_cast<uint32_t>(static_cast<int64_t>(d->dr_Pending) + delta);
  if (delta < 0) TIOS_cv_broadcast(d->dr_Progress, HERE);
  unlock(d);
}

// Frees a finished canvas and drops the reference its finish message held. On the
// thread a face's working allocator is the current one meanwhile.
bool serve_finish(DUDU_Receptor* d, const DUDU_Message& m, GER_Inst* err) {
  TIOS_Inst* tios = d->dr_Core.arc_Tios;
  AP_FaceHandle* f = m.dm_Handle;
  const bool face = m.dm_Kind == DUDU_MSG_FACE_FINISH;
  // A face without a working allocator of its own keeps the current one.
  const bool exchange = face && f->afh_WorkingAlloc;
  void* previous = exchange ? ASTS_exchange(tios, 0, f->afh_WorkingAlloc) : nullptr;
  // The caller detached the canvas when it queued the finish (bands read their
  // parent's canvas meanwhile); the message carries it.
  ARR_Canvas* canvas = m.dm_Canvas;
  const bool freed = !canvas || !canvas->acv_Finish || canvas->acv_Finish(canvas);
  const bool finished = face ? APCR_face_finish_canvas(f) : APCR_band_finish_canvas(f);
  AP_face_release(f);
  if (exchange) ASTS_restore(tios, 0, previous);
  if (!freed) {
    raise_fmt(err, 4, 4, face ? 2102 : 2137, "ARR_CanvasFreeFn failed");
  } else if (!finished) {
    raise_fmt(err, 4, 4, face ? 2113 : 2148, face ? "APCR_face_finish_canvas failed" : "APCR_band_finish_canvas failed");
  }
  return freed && finished;
}

bool serialise_and_send(DUDU_Receptor* d, ARR_Canvas* canvas, void* data, AP_FaceHandle* f, uint32_t doc,
                        uint32_t face, GER_Inst* err);

// The thread leaves its loop: callers stop waiting for it and stop queueing to it.
void mark_ended(DUDU_Receptor* d, bool failed) {
  lock(d);
  d->dr_ThreadEnded = 1;
  if (failed) d->dr_ErrorPending = 1;
  TIOS_cv_broadcast(d->dr_Progress, HERE);
  unlock(d);
  dudu_msg_queue_wake(d->dr_Queue);
}

// The thread's metric set ends with the thread, whichever way it leaves.
void end_thread_metrics(DUDU_Receptor* d, TIME2W_MetricSet* m, bool report) {
  TIME2W_timer_stop(m, kThreadOtherTime);
  TIME2W_timer_stop(m, kThreadTotalTime);
  if (report) {
    TIME2W_metric_merge(d->dr_Core.arc_Metrics, kReceptorThreadMetric, m, kThreadOtherTime);
    TIME2W_metric_report(m, 0, GIO_std_out);
  }
  TIME2W_metric_set_destroy(m);
}

bool dudu_serialiser_thread(DUDU_Receptor* d) {
  GER_Inst* err = thread_err(d);
  // The writers take their short-lived records from the thread's current allocator.
  ASTS_set(d->dr_Core.arc_Tios, 0, d->dr_ThreadAlloc);
  TIME2W_MetricSet* metrics = dudu_thread_metrics_create(TIME2_global_instance());
  TIME2W_timer_start(metrics, kThreadTotalTime);
  TIME2W_timer_start(metrics, kThreadOtherTime);
  for (;;) {
    lock(d);
    d->dr_ThreadIdle = 1;
    unlock(d);
    DUDU_Message m{};
    uint64_t size = 0;
    const bool got = dudu_msg_queue_receive(d->dr_Queue, &m, &size, &d->dr_QueueErr->gil_Base);
    lock(d);
    const bool stop = d->dr_StopRequested != 0;
    d->dr_ThreadIdle = 0;
    unlock(d);
    if (!got) {
      if (stop) break;
      GER_clear(&d->dr_QueueErr->gil_Base);
      continue;
    }
    switch (m.dm_Kind) {
      case DUDU_MSG_FACE_DATA:
      case DUDU_MSG_BAND_DATA: {
        AP_FaceHandle* f = m.dm_Handle;
        const bool cancelled = !stop && !holds_error(err) && AP_face_is_cancelled(f);
        if (cancelled) raise_fmt(err, 2, 3, 2188, "Cancel Requested");
        if (stop || cancelled || holds_error(err)) {
          lock(d);
          if (cancelled) d->dr_ErrorPending = 1;
          ++d->dr_DataServed;
          TIOS_cv_broadcast(d->dr_Progress, HERE);
          unlock(d);
          break;
        }
        const uint32_t doc = f->afh_Document ? f->afh_Document->adh_Id : kApNoId;
        const bool written =
            serialise_and_send(d, m.dm_Canvas, reinterpret_cast<void*>(m.dm_Data), f, doc, f->afh_FaceId, err);
        lock(d);
        if (!written) d->dr_ErrorPending = 1;
        ++d->dr_DataServed;
        TIOS_cv_broadcast(d->dr_Progress, HERE);
        unlock(d);
        break;
      }
      case DUDU_MSG_FACE_FINISH:
      case DUDU_MSG_BAND_FINISH:
        if (!serve_finish(d, m, err)) {
          end_thread_metrics(d, metrics, false);
          mark_ended(d, true);
          return false;
        }
        dudu_pending_adjust(d, -1);
        break;
      case DUDU_MSG_CLEAR_ERROR:
        GER_clear(err);
        break;
      case DUDU_MSG_STOP:
        if (stop) break;  // the stopper closes the output itself
        close_output(d);
        end_thread_metrics(d, metrics, true);
        mark_ended(d, false);
        dudu_pending_adjust(d, -1);
        return true;
      default:
        break;
    }
    if (stop) break;
  }
  end_thread_metrics(d, metrics, false);
  return true;
}

uint32_t serialiser_entry(void* argument) {
  auto* d = static_cast<DUDU_Receptor*>(argument);
  dudu_serialiser_thread(d);
  ASTS_clear(d->dr_Core.arc_Tios, 0);
  return 0;
}

// Ends the thread cooperatively: asks, wakes it through the queue, joins it. Finish
// messages it left are served here, so no canvas or reference is lost; data messages
// are dropped. The receptor is inline afterwards.
void dudu_serialiser_stop(DUDU_Receptor* d) {
  if (d->dr_Inline) return;
  lock(d);
  d->dr_StopRequested = 1;
  unlock(d);
  dudu_msg_queue_wake(d->dr_Queue);
  GOS_task_join(TIOS_get_gos(d->dr_Core.arc_Tios), d->dr_ThreadId);
  GER_InstWithDiag local;
  GER_with_diag_init(&local);
  DUDU_Message m{};
  uint64_t size = 0;
  while (dudu_msg_queue_receive(d->dr_Queue, &m, &size, nullptr)) {
    if (m.dm_Kind == DUDU_MSG_FACE_FINISH || m.dm_Kind == DUDU_MSG_BAND_FINISH) {
      serve_finish(d, m, &local.gid_Base);
    }
  }
  d->dr_Inline = 1;
  d->dr_Pending = 0;
}

// Moves a thread error into `into`; true when there was one. A thread that has ended
// is stopped here, so the caller goes on inline.
bool dudu_take_serialiser_error(DUDU_Receptor* d, GER_Inst* into) {
  if (!d->dr_Lock) return false;  // never threaded
  lock(d);
  const bool pending = d->dr_ErrorPending != 0;
  const bool ended = !d->dr_Inline && d->dr_ThreadEnded != 0 && !d->dr_OutputClosed;
  d->dr_ErrorPending = 0;
  unlock(d);
  if (ended) dudu_serialiser_stop(d);
  if (!pending) return false;
  if (!holds_error(into)) GER_copy(into, thread_err(d));
  if (d->dr_Inline) {
    GER_clear(thread_err(d));  // the thread has been joined
  } else {
    const DUDU_Message clear{DUDU_MSG_CLEAR_ERROR, nullptr, 0, nullptr};
    if (!dudu_msg_queue_send(d->dr_Queue, &clear, sizeof clear, nullptr)) dudu_serialiser_stop(d);
  }
  return true;
}

void destroy_threaded_parts(DUDU_Receptor* d) {
  dudu_msg_queue_destroy(d->dr_Queue);
  if (d->dr_Progress) TIOS_cv_destroy(d->dr_Progress, HERE);
  if (d->dr_Lock) TIOS_mutex_destroy(d->dr_Lock, HERE);
  if (d->dr_ThreadErr) GER_destroy(&d->dr_ThreadErr->gil_Base);
  if (d->dr_QueueErr) GER_destroy(&d->dr_QueueErr->gil_Base);
  if (d->dr_ThreadAlloc) TIMM_destroy(d->dr_ThreadAlloc);
  d->dr_ThreadAlloc = nullptr;
  d->dr_Queue = nullptr;
  d->dr_Progress = nullptr;
  d->dr_Lock = nullptr;
  d->dr_ThreadErr = d->dr_QueueErr = nullptr;
}

// Steps 12 and 13 of creation: the holders, the lock, the signal, the queue, the thread.
bool start_serialiser(DUDU_Receptor* d, GER_Inst* err) {
  constexpr const char* kFunction = "DUDU_initialise_receptor";
  ARR_Receptor* r = &d->dr_Core;
  GMM_Inst* gmm = TIMM_get_gmm(r->arc_Alloc);
  const DUDU_ThreadOps* ops = g_thread_ops;
  d->dr_QueueErr = ops->dto_Holder(gmm, r->arc_Log, -1, 0, kHolderMessageBytes, "DUDU Serialisation Queue");
  if (!d->dr_QueueErr) {
    raise_fmt(err, 1, 1, 2757, "DUDU_initialise_receptor - Failed to create GER instance");
    return false;
  }
  d->dr_ThreadErr = ops->dto_Holder(gmm, r->arc_Log, -1, 0, kHolderMessageBytes, "DUDU Serialisation:");
  if (!d->dr_ThreadErr) {
    raise_fmt(err, 1, 1, 2780, "DUDU_initialise_receptor - Failed to create GER instance");
    return false;
  }
  d->dr_Lock = ops->dto_MutexCreate(r->arc_Tios, HERE);
  if (!d->dr_Lock) {
    raise_fmt(err, 1, 1, 2793, "DUDU_initialise_receptor - Failed to create TIOS mutex.");
    return false;
  }
  d->dr_Progress = ops->dto_CvCreate(r->arc_Tios, HERE);
  if (!d->dr_Progress) {
    raise_fmt(err, 1, 1, 2807, "DUDU_initialise_receptor - Failed to create TIOS condition variable.");
    return false;
  }
  // Twice the jobs in queue, in 64 bits; above our bound the queue refuses it.
  const uint64_t capacity = 2 * static_cast<uint64_t>(d->dr_Local.apc_MaxJobsInQueue);
  const uint32_t slots = capacity > 2ull * kDuduQueueMaxJobs ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity);
  d->dr_Queue = dudu_msg_queue_create(r->arc_Tios, gmm, slots, sizeof(DUDU_Message), err);
  if (!d->dr_Queue) return false;
  // Used by the thread alone until it has been joined, then by the caller.
  d->dr_ThreadAlloc = TIMM_create(r->arc_BlockAlloc, 0, d->dr_Local.apc_MemoryAlignment, "DUDU Serialiser");
  if (!d->dr_ThreadAlloc) {
    raise(err, __LINE__, kAseuOutOfMemory, "DUDU: the Serialiser's allocator cannot be made", kFunction);
    return false;
  }
  GOS_TaskAttr attr;
  GOS_task_attr_init(&attr);
  attr.gta_StackSize = kThreadStackBytes;
  attr.gta_Joinable = 1;
  if (ops->dto_Spawn(TIOS_get_gos(r->arc_Tios), &d->dr_ThreadId, serialiser_entry, &attr, d, "Serialiser") !=
      GOS_TASK_OK) {
    raise(err, 2850, kAseuIoFailure, "Failed to create serialisation thread", kFunction);
    return false;
  }
  return true;
}

bool ship_canvas(AP_FaceHandle* f, void* data) {
  DUDU_Receptor* d = dudu_of(f->afh_Receptor);
  GER_InstWithDiag local;
  GER_with_diag_init(&local);
  GER_Inst* err = &local.gid_Base;
  const uint32_t doc = document_id(f), face = f->afh_FaceId;
  ARR_Canvas* canvas = f->afh_Canvas;
  if (!d->dr_Inline) {
    lock(d);
    const bool stopping = d->dr_StopRequested != 0;
    unlock(d);
    if (stopping) return false;
  }
  bool ok = !dudu_take_serialiser_error(d, err);
  if (ok && !canvas) {
    raise(err, __LINE__, kAseuInvalidInput, "DUDU: no canvas attached", "dudu_ship_canvas");
    ok = false;
  }
  ok = ok && AR_finalise_serialised_bitmap_schedule(canvas, err);
  if (ok && !d->dr_Inline) {
    d->dr_LastShipped = canvas;
    const uint32_t kind = canvas->acv_BandId == kApNoId ? DUDU_MSG_FACE_DATA : DUDU_MSG_BAND_DATA;
    const DUDU_Message m{kind, f, reinterpret_cast<uint64_t>(data), canvas};
    if (dudu_msg_queue_send(d->dr_Queue, &m, sizeof m, nullptr)) {
      ++d->dr_DataSent;
      // The bands of a banded face are built on the stores its canvas names: it is
      // written before the caller goes on to build them.
      if (kind == DUDU_MSG_FACE_DATA && canvas->acv_BandCount >= 1) {
        lock(d);
        while (d->dr_DataServed != d->dr_DataSent && !d->dr_ThreadEnded) {
          TIOS_cv_wait(d->dr_Progress, d->dr_Lock, kTiosCvSliceMs, HERE);
        }
        unlock(d);
      }
      return true;
    }
    // Refused only once the thread has ended: its error, if any, is this submit's;
    // otherwise the canvas is written here.
    dudu_serialiser_stop(d);
    ok = !dudu_take_serialiser_error(d, err);
  }
  ok = ok && serialise_and_send(d, canvas, data, f, doc, face, err);
  if (!ok) {
    ARR_receptor_host_report_error(&d->dr_Core, err, doc, face);
    return false;
  }
  return true;
}

bool dudu_face_data_submit(AP_FaceHandle* f, void* data) { return ship_canvas(f, data); }
bool dudu_band_data_submit(AP_FaceHandle* f, void* data) { return ship_canvas(f, data); }
// Threaded, every finish goes through the queue behind the data it follows (finishing
// on the caller's thread could free a canvas that a queued data message still names)
// and waits for the thread to serve it; an error the thread met is reported here.
bool dudu_finish(AP_FaceHandle* f, uint32_t kind) {
  DUDU_Receptor* d = dudu_of(f->afh_Receptor);
  const bool face = kind == DUDU_MSG_FACE_FINISH;
  if (!d->dr_Inline) {
    AP_face_keep(f);
    dudu_pending_adjust(d, 1);
    const DUDU_Message m{kind, f, 0, f->afh_Canvas};
    f->afh_Canvas = nullptr;
    if (!dudu_msg_queue_send(d->dr_Queue, &m, sizeof m, nullptr)) {
      f->afh_Canvas = m.dm_Canvas;
      GER_InstWithDiag e;
      GER_with_diag_init(&e);
      raise(&e.gid_Base, 1341, 0x20009, "DUDU GOS_msg_send_wait failed", "dudu_finish");
      AP_face_post_err(f, &e.gid_Base);
      dudu_serialiser_stop(d);
      AP_face_release(f);
    } else {
      d->dr_LastShipped = nullptr;
      // Returns once the thread has written and freed the canvas: the caller may reuse
      // what the canvas names as soon as its finish returns (the image builder empties
      // the face's image store). Only the caller queues, so a count of 0 means this
      // finish has been served. A thread that ended meanwhile is stopped here and the
      // finishes it left are served on this thread; its error waits for the next submit.
      lock(d);
      while (d->dr_Pending != 0 && !d->dr_ThreadEnded) TIOS_cv_wait(d->dr_Progress, d->dr_Lock, kTiosCvSliceMs, HERE);
      const bool ended = d->dr_ThreadEnded != 0 && !d->dr_OutputClosed;
      unlock(d);
      if (ended) dudu_serialiser_stop(d);
      // A failure met on the thread is the caller's now: a face's last canvas has no
      // later submit to report it.
      GER_InstWithDiag local;
      GER_with_diag_init(&local);
      if (dudu_take_serialiser_error(d, &local.gid_Base)) {
        ARR_receptor_host_report_error(&d->dr_Core, &local.gid_Base, document_id(f), f->afh_FaceId);
        return false;
      }
      return true;
    }
  }
  d->dr_LastShipped = nullptr;
  return face ? APCR_face_finish_canvas(f) : APCR_band_finish_canvas(f);
}

bool dudu_face_finish_canvas(AP_FaceHandle* f) { return dudu_finish(f, DUDU_MSG_FACE_FINISH); }
bool dudu_band_finish_canvas(AP_FaceHandle* f) { return dudu_finish(f, DUDU_MSG_BAND_FINISH); }

// True once the pending count has changed; false inline, with nothing pending, or once
// the thread has ended (nothing would change it any more).
bool dudu_receptor_poll(ARR_Receptor* r) {
  DUDU_Receptor* d = dudu_of(r);
  if (d->dr_Inline) return false;
  lock(d);
  const uint32_t seen = d->dr_Pending;
  bool changed = false;
  if (seen != 0 && !d->dr_ThreadEnded) {
    while (d->dr_Pending == seen && !d->dr_ThreadEnded) TIOS_cv_wait(d->dr_Progress, d->dr_Lock, kTiosCvSliceMs, HERE);
    changed = true;
  }
  unlock(d);
  return changed;
}
bool dudu_receptor_slot17(ARR_Receptor* r) { return apcr_receptor_slot17(r); }
bool dudu_face_start(AP_DocumentHandle* doc, uint32_t face_id, uint32_t band_id, AP_FaceHandle* parent,
                     TIME2W_MetricSet* metrics, GER_Inst* err, TIMM_Inst** face_alloc, TIMM_Inst** working,
                     TIMM_Inst** managed_working, TIMM_Inst** flattened, AP_FaceHandle** handle) {
  return APCR_face_create(doc, face_id, band_id, parent, metrics, err, face_alloc, working, managed_working,
                          flattened, handle);
}

void dudu_receptor_destroy(ARR_Receptor* r) {
  DUDU_Receptor* d = dudu_of(r);
  GER_InstWithDiag local;
  GER_with_diag_init(&local);
  if (!d->dr_Inline) {
    lock(d);
    const bool ended = d->dr_ThreadEnded != 0;
    unlock(d);
    if (!ended) {
      dudu_pending_adjust(d, 1);
      const DUDU_Message stop{DUDU_MSG_STOP, nullptr, 0, nullptr};
      if (!dudu_msg_queue_send(d->dr_Queue, &stop, sizeof stop, nullptr)) dudu_serialiser_stop(d);
    }
    while (dudu_receptor_poll(r)) {
    }
    dudu_serialiser_stop(d);  // joins the thread before anything it uses goes
  }
  if (!d->dr_OutputClosed) close_output(d);
  release_callbacks(d);
  destroy_threaded_parts(d);
  if (d->dr_CloseFailed) {
    // The end of the page's output failed: the host learns it, as of no face.
    GER_Inst* failure = &d->dr_CloseError.gid_Base;
    const uint32_t location =
        GER_location(GER_get_number_property(failure, GER_key_file_id, kDuduFileId),
                     GER_get_number_property(failure, GER_key_line, 0));
    GER_raise_printf(&local.gid_Base, 1, 9, location, "%s",
                     GER_get_string_property(failure, GER_key_message, "DUDU: the output close failed"));
    ARR_receptor_host_report_error(r, &local.gid_Base, 0, 0);
  }
  if (d->dr_Hardware) g_hardware->dho_Destroy(d->dr_Hardware);
  d->dr_Hardware = nullptr;
  apcr_receptor_destroy(r);
}

}  // namespace

const DUDU_ThreadOps* dudu_set_thread_ops(const DUDU_ThreadOps* ops) {
  const DUDU_ThreadOps* old = g_thread_ops;
  g_thread_ops = ops ? ops : &kRealThreadOps;
  return old;
}

TIME2W_MetricSet* dudu_thread_metrics_create(TIME2_Inst* instance) {
  TIME2W_MetricSet* s = TIME2W_metric_set_create(instance, 3);
  if (!s) return nullptr;
  TIME2W_metric_create_group(s, 0, 0, "DUDU Serialisation Thread Metrics", 0);
  TIME2W_timer_create_thread(s, 0, kThreadTotalTime, "Total Thread Time", 0);
  TIME2W_timer_create_stack(s, 0, kThreadOtherTime, "Other (non-Serialisation) Time", 0);
  return s;
}

const DUDU_HardwareOps* dudu_set_hardware_ops(const DUDU_HardwareOps* ops) {
  const DUDU_HardwareOps* old = g_hardware;
  g_hardware = ops ? ops : &kAphrOps;
  return old;
}

bool dudu_output_close(DUDU_OutputCallbacks* cb, GIO_Stream** stream, GER_Inst* err, bool end_of_job) {
  constexpr const char* kFunction = "dudu_output_close";
  GIO_Stream* s = stream ? *stream : nullptr;
  if (stream) *stream = nullptr;
  const bool keep_open = cb && cb->doc_KeepOpen;
  bool ok = true;
  if (keep_open && !s) {
    // A keep-open output is opened even when nothing was written: it still ends.
    s = cb->doc_Open ? cb->doc_Open(cb->doc_User, 0, 0, err) : nullptr;
    if (!s) {
      if (!holds_error(err)) raise(err, __LINE__, kAseuIoFailure, "DUDU: the output cannot be opened", kFunction);
      ok = false;
    }
  }
  if (ok && keep_open && end_of_job && !arsd_serialise_end_block(s, err)) ok = false;
  // Closed also after a failed end block: the stream is nobody else's, and its
  // buffered bytes reach the output only through the close.
  if (s && GIO_close(s) != 0) {
    if (ok) raise(err, __LINE__, kAseuIoFailure, "DUDU: closing the output stream failed", kFunction);
    ok = false;
  }
  if (cb && cb->doc_Finished) cb->doc_Finished(cb, !ok);
  return ok;
}

bool DUDU_default_capabilities(ARR_ReceptorCapabilities* c, uint64_t block_size, uint64_t alignment,
                               const uint8_t* attr_table, uint64_t decoder_block_size, uint64_t further) {
  (void)further;
  std::memset(c, 0, sizeof(*c));
  c->apc_FillmapTileWidth = c->apc_FillmapTileHeight = 128;
  c->apc_FillmapTileWidthPower = c->apc_FillmapTileHeightPower = 7;
  c->apc_EnableKnockout = c->apc_EnableMemoryFlattening = c->apc_EnableNonIsoGroups = true;
  c->apc_EnableDisplayListComplexityMeasurement = true;
  c->apc_MaxMDCS = c->apc_MaxMDCSLevels = c->apc_MaxLevels = c->apc_MaxStackPush = 0x7fffffff;
  c->apc_MaxZLevelsLimit = 5000;
  c->apc_TiledGroupAsImageLowerThreshold = 2500;
  c->apc_TiledGroupAsImageUpperThreshold = 5000;
  c->apc_MaxLevelsEndGroupModifier = 0.8f;
  // The bytes of the integer, a denormal as a double: tests of it compare bits.
  std::memcpy(&c->apc_STBuilderMemManageMargin, &kMarginBits, sizeof(kMarginBits));
  c->apc_JobMemLimit = ~0ull;
  c->apc_RenderBufferHeight = 128;
  c->apc_ImageMgmtStrips = 1;
  c->apc_AttrLUT = attr_table;
  c->apc_AttrCompositingMode = GOP_ATTR_COMPOSITE_MODE_HALVEN_TRANSPARENT_DEST;
  c->apc_UseRenderIntents = true;
  if (attr_table && (c->apc_HasOutputAttributes || c->apc_UseRenderIntents)) c->apc_BgAttributeVal = attr_table[0];
  c->apc_DecoBlockSize = decoder_block_size;
  c->apc_MaxImageDecoBlocks = static_cast<int32_t>(0xffffffffu);
  c->apc_RendererCanCSC = static_cast<ARR_RendererCSC>(1);
  c->apc_RendererPointerSize = 8;
  ARR_RocCapabilities& r = c->apc_RocCaps;
  r.acc_MaxNumSpectralPartitions = 12;
  r.acc_UseYcc = r.acc_UseTranscoding = true;
  r.acc_StreamImageMode = ARR_STREAM_IMAGE_FOR_SWDEC;
  r.acc_StreamFillmap = r.acc_Enable1BPPCompression = r.acc_Enable1BPPStitchedCompression = true;
  r.acc_EnableIndexedCompression = true;
  r.acc_UseAcerMode = ARR_USE_ACER_FOR_SWDEC;
  r.acc_QFactorMin = 10;
  r.acc_QFactorMax = 80;
  r.acc_QFactorDefault = 30;
  r.acc_QFactorFlattening = 10;
  r.acc_CropImagesToPage = true;
  r.acc_ReservedLossy = 1;
  r.acc_ReservedByteF = 1;
  c->apc_BandedRocDegradeEnabled = c->apc_BandedRocRecompressEnabled = true;
  c->apc_FlattenedSizeLimit = static_cast<int32_t>(0xffffffffu);
  c->apc_AllocatorBlockSize = block_size;
  c->apc_MemoryAlignment = alignment;
  for (int i = 0; i < 3; ++i) c->apc_WhiteDetectThresholdRGB[i] = 0xffff;
  c->apc_MonoDetectionStripScanlines = 8;
  c->apc_SerFillmapVersion = 301;
  c->apc_SizeOfDocumentHandle = kApcrDocumentHandleBytes;
  c->apc_SizeOfFaceHandle = kApcrFaceHandleBytes;
  c->apc_MaxSimultDocuments = c->apc_MaxSimultFaces = 16;
  c->apc_MaxBufferWidth = 0x7fffffff;
  c->apc_MaxNumTasksPerStrip = 0xffffffffu;
  c->apc_DebugStackXpixel = c->apc_DebugStackYpixel = -1;
  c->apc_EnableObjectOptimisations = true;
  c->apc_MaxShippingFaces = c->apc_MaxShippingBandsPerFace = 1;
  c->apc_ReservedTail = 0x1e00000;
  return true;
}

ARR_Receptor* DUDU_initialise_receptor(void* os_word, uint64_t block_size, uint64_t alignment, GAM_Inst* gam,
                                       TIOS_Inst* tios, LOG_Inst* log, void* optional0, void* optional1,
                                       void* optional2, const uint8_t* attr_table, ARR_HostInterface** host,
                                       const DUDU_OutputCallbacks* callbacks, const ARR_ReceptorCapabilities* caps,
                                       DUDU_CapabilitiesFn caps_fn, GER_Inst* err, uint64_t decoder_block_size,
                                       uint64_t further, bool end_of_job) {
  constexpr const char* kFunction = "DUDU_initialise_receptor";
  DUDU_OutputCallbacks output = callbacks ? *callbacks : DUDU_OutputCallbacks{};
  TIMM_Inst* alloc = nullptr;
  DUDU_Receptor* d = nullptr;
  bool core = false;
  bool ok = ARR_core_receptor_memory_allocators_init(gam, block_size, alignment, "ARR-DUDU Receptor", tios, &alloc,
                                                     err);
  if (ok) {
    d = static_cast<DUDU_Receptor*>(GMM_calloc(TIMM_get_gmm(alloc), sizeof(DUDU_Receptor), 0));
    if (!d) {
      raise(err, 2419, kAseuOutOfMemory, "Failed to initialise the receptor instance", kFunction);
      ok = false;
    }
  }
  if (ok) {
    if (caps_fn) {
      caps_fn(&d->dr_Local, block_size, alignment, attr_table, decoder_block_size, further);
    } else {
      DUDU_default_capabilities(&d->dr_Local, block_size, alignment, attr_table, decoder_block_size, further);
    }
    if (caps) d->dr_Render = *caps;
    GER_with_diag_init(&d->dr_CloseError);
    d->dr_Output = output;
    d->dr_EndOfJob = end_of_job ? 1 : 0;
    d->dr_Core.arc_LocalCaps = &d->dr_Local;
    d->dr_Core.arc_RenderCaps = &d->dr_Render;
    ok = core = ARR_core_receptor_initialise(&d->dr_Core, alloc, nullptr, gam, os_word, tios, log, optional0,
                                             optional1, optional2, host, err);
  }
  if (ok && d->dr_Render.apc_FillmapFormatType == ARR_FILLMAP_ROC) {
    // After the core defaults, which set format 3 whatever the creator asked: a
    // receptor on the hardware branch always has its writer.
    d->dr_Hardware = g_hardware->dho_Create(alloc, err);
    ok = d->dr_Hardware != nullptr;
  }
  if (ok && d->dr_Render.apc_NBandsBeforePrint != 0) {
    const ARR_ReceptorCapabilities& rc = d->dr_Render;
    const char* bad = rc.apc_BandedRocHeight == 0     ? "Invalid apc_BandedRocHeight"
                      : rc.apc_BandedRocSizeLimit == 0 ? "Invalid apc_BandedRocSizeLimit"
                      : rc.apc_JobMemLimit == 0        ? "Invalid apc_JobMemLimit"
                      : rc.apc_JobMemLimit < static_cast<uint32_t>(rc.apc_BandedRocSizeLimit * rc.apc_NBandsBeforePrint)
                          ? "JobMemLimit < apc_BandedRocSizeLimit * NBandsBeforePrint"
                          : nullptr;
    if (!bad) bad = "DUDU: the band-size fit is not built";
    raise(err, __LINE__, kAseuInvalidInput, bad, kFunction);
    ok = false;
  }
  if (ok) {
    ARR_ReceptorOps& o = d->dr_Core.arc_Ops;
    o.aro_Destroy = dudu_receptor_destroy;
    o.aro_Poll = dudu_receptor_poll;
    o.aro_FaceCreate = dudu_face_start;
    o.aro_FaceDataSubmit = dudu_face_data_submit;
    o.aro_FaceFinishCanvas = dudu_face_finish_canvas;
    o.aro_BandDataSubmit = dudu_band_data_submit;
    o.aro_BandFinishCanvas = dudu_band_finish_canvas;
    o.aro_Slot17 = dudu_receptor_slot17;
    // 0 or less jobs in queue (an i32), or a banded fillmap: inline.
    if (d->dr_Render.apc_BandedFillmapHeight > 0 || d->dr_Local.apc_MaxJobsInQueue <= 0) {
      d->dr_Inline = 1;
      d->dr_Local.apc_MaxJobsInQueue = 0;
      return &d->dr_Core;
    }
    if (start_serialiser(d, err)) return &d->dr_Core;
    // Step 13: undo, then the ordinary destroy closes the output and releases once.
    destroy_threaded_parts(d);
    d->dr_Local.apc_MaxJobsInQueue = 0;
    d->dr_Inline = 1;
    dudu_receptor_destroy(&d->dr_Core);
    return nullptr;
  }
  // The fatal road. The underlying error (often an allocation) stays: it says more
  // than a generic fatal code would.
  if (!holds_error(err)) raise(err, 2952, 4u << 16 | 4u, "DUDU_initialise_receptor has fatal error.", kFunction);
  GIO_Stream* none = nullptr;
  dudu_output_close(&output, &none, err, end_of_job);
  if (output.doc_Release) output.doc_Release(&output);
  if (d && d->dr_Hardware) g_hardware->dho_Destroy(d->dr_Hardware);
  if (core) {
    apcr_receptor_destroy(&d->dr_Core);  // frees the record and its allocator
    return nullptr;
  }
  if (d) GMM_free(TIMM_get_gmm(alloc), d);
  if (alloc) ARR_core_receptor_allocators_free(alloc);
  return nullptr;
}
