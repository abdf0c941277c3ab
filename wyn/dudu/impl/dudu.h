// DUDU: the serialising receptor. A core receptor whose face and band submits write
// the canvas to an output stream that the creator's callbacks open, in the hardware
// fillmap form (the only form the core defaults leave). Inline, everything happens on
// the submitting thread; threaded (a local record with apc_MaxJobsInQueue above 0 and
// a renderer record with apc_BandedFillmapHeight 0), a "Serialiser" thread writes and
// finishes the canvases in the order they were handed over.
#pragma once

#include <cstdint>

#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/tios/tios.h"

struct APHR_Inst;
struct DUDU_MsgQueue;
struct GER_InstLegacy;
struct TIOS_Cv;
struct TIOS_Mutex;
struct GAM_Inst;
struct GMM_Inst;
struct GER_Inst;
struct GIO_Stream;
struct LOG_Inst;
struct TIOS_Inst;
struct TIME2_Inst;
struct TIME2W_MetricSet;

inline constexpr uint32_t kDuduFileId = 11320;
inline constexpr uint32_t kDuduEventSerialiseStart = 9;
inline constexpr uint32_t kDuduEventSerialiseEnd = 10;

// What the creator supplies to open and release the output (copied by the receptor).
struct DUDU_OutputCallbacks {
  void* doc_User;  // first argument of open
  GIO_Stream* (*doc_Open)(void* user, uint32_t document_id, uint32_t face_id, GER_Inst* err);
  uint64_t doc_KeepOpen;  // non-zero: one stream for every face, closed at the end
  void (*doc_Finished)(DUDU_OutputCallbacks* cb, bool failed);  // may be null
  void (*doc_Release)(DUDU_OutputCallbacks* cb);                // may be null; called once
};
static_assert(sizeof(DUDU_OutputCallbacks) == 5 * sizeof(void*));

// The creator's capability callback, applied to the receptor's local record.
using DUDU_CapabilitiesFn = bool (*)(ARR_ReceptorCapabilities* caps, uint64_t block_size, uint64_t alignment,
                                     const uint8_t* attr_table, uint64_t decoder_block_size, uint64_t further);

struct DUDU_Receptor {
  ARR_Receptor dr_Core;                 // first: the slots
  ARR_ReceptorCapabilities dr_Local;
  ARR_ReceptorCapabilities dr_Render;
  DUDU_OutputCallbacks dr_Output;
  GIO_Stream* dr_Stream;                // open stream, or null
  uint8_t dr_Inline;                    // no serialiser thread
  uint8_t dr_Released;                  // the release callback has run
  uint32_t dr_BandCount;                // bands of the face being written
  uint8_t dr_EndOfJob;
  APHR_Inst* dr_Hardware;               // the hardware fillmap writer
  // Threaded mode. The lock guards the flags and the pending count; the stream, band
  // count and callbacks belong to the thread until it has been joined.
  DUDU_MsgQueue* dr_Queue;
  TIOS_Mutex* dr_Lock;
  TIOS_Cv* dr_Progress;                 // signalled when the pending count drops or the thread ends
  GER_InstLegacy* dr_ThreadErr;         // written by the thread; read after error pending was seen
  GER_InstLegacy* dr_QueueErr;
  TIMM_Inst* dr_ThreadAlloc;            // the thread's current allocator
  ARR_Canvas* dr_LastShipped;           // caller's thread only
  uint32_t dr_ThreadId;
  uint32_t dr_Pending;                  // finish and stop messages not yet served
  uint64_t dr_DataSent;                 // data messages queued (caller's thread only)
  uint64_t dr_DataServed;               // ... and served by the thread, written or skipped
  uint8_t dr_ErrorPending;
  uint8_t dr_StopRequested;
  uint8_t dr_ThreadIdle;
  uint8_t dr_ThreadEnded;               // the thread has left its loop (stop message or failure)
  uint8_t dr_OutputClosed;              // the end-of-page output close has run
  uint8_t dr_CloseFailed;               // ... and failed, as dr_CloseError says
  GER_InstWithDiag dr_CloseError;       // written by whoever closed; read by destroy after the join
};

// DUDU's defaults for a receptor's local record.
bool DUDU_default_capabilities(ARR_ReceptorCapabilities* caps, uint64_t block_size, uint64_t alignment,
                               const uint8_t* attr_table, uint64_t decoder_block_size, uint64_t further);

// Creates the receptor. The callbacks are the receptor's from the call on: on failure
// their release has run once and null comes back with the error in err.
ARR_Receptor* DUDU_initialise_receptor(void* os_word, uint64_t block_size, uint64_t alignment, GAM_Inst* gam,
                                       TIOS_Inst* tios, LOG_Inst* log, void* optional0, void* optional1,
                                       void* optional2, const uint8_t* attr_table, ARR_HostInterface** host,
                                       const DUDU_OutputCallbacks* callbacks, const ARR_ReceptorCapabilities* caps,
                                       DUDU_CapabilitiesFn caps_fn, GER_Inst* err, uint64_t decoder_block_size,
                                       uint64_t further, bool end_of_job);

// The hardware writer's entry points, behind a seam so that the receptor can be
// tested without it.
struct DUDU_HardwareOps {
  APHR_Inst* (*dho_Create)(TIMM_Inst* alloc, GER_Inst* err);
  void (*dho_Destroy)(APHR_Inst* inst);
  bool (*dho_PageHeader)(ARR_Receptor* r, APHR_Inst* inst, ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* err);
  bool (*dho_Band)(ARR_Receptor* r, APHR_Inst* inst, ARR_Canvas* canvas, void* data, AP_FaceHandle* band,
                   GIO_Stream* s, GER_Inst* err);
};
// Replaces the hardware writer of receptors created from now on; null restores APHR.
const DUDU_HardwareOps* dudu_set_hardware_ops(const DUDU_HardwareOps* ops);

// Thread and signal makers behind a seam, so that tests can refuse each step of the
// threaded creation.
struct DUDU_ThreadOps {
  GER_InstLegacy* (*dto_Holder)(GMM_Inst* gmm, LOG_Inst* log, int32_t channel, int32_t level, uint64_t capacity,
                                const char* name);
  TIOS_Mutex* (*dto_MutexCreate)(TIOS_Inst* tios, TIOS_Location where);
  TIOS_Cv* (*dto_CvCreate)(TIOS_Inst* tios, TIOS_Location where);
  uint32_t (*dto_Spawn)(GOS_Inst* gos, uint32_t* id, GOS_TaskEntry entry, const GOS_TaskAttr* attr, void* argument,
                        const char* name);
};
// Replaces the makers of receptors created from now on; null restores the real ones.
const DUDU_ThreadOps* dudu_set_thread_ops(const DUDU_ThreadOps* ops);

// The serialiser thread's metric set on instance (the engine's, TIME2_global_instance,
// is null while the timing layer is not started, and so is the set): 0 the group
// "DUDU Serialisation Thread Metrics", 1 the thread-time timer "Total Thread Time",
// 2 the stack timer "Other (non-Serialisation) Time". Null when it cannot be made.
TIME2W_MetricSet* dudu_thread_metrics_create(TIME2_Inst* instance);

// Closes the output at the end of the page: a stream still open is closed (its
// buffered bytes delivered). A keep-open output is opened when nothing was written and,
// with end_of_job, ends with the end-of-job block. The creator is told the outcome.
// False when the open, the end block or the close failed (the stream is closed anyway).
bool dudu_output_close(DUDU_OutputCallbacks* cb, GIO_Stream** stream, GER_Inst* err, bool end_of_job);
