// The receptor: the object that receives rendered documents, faces (page sides)
// and bands from the image builder. Every receptor is built on the core receptor,
// which owns its allocator, lock, capability records, document list, optional
// handle pools and minimise callbacks, and fills all 18 operation slots; a
// specialised receptor replaces some slots after the core initialisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/pell/pell-core/ger/ger.h"

struct GAM_Inst;
struct LOG_Inst;
struct TIMM_Inst;
struct TIOS_Inst;
struct TIOS_Mutex;
struct TIOS_Cv;
struct ARR_MemEstimator;
struct TIME2W_MetricSet;
struct AR_FaceStore;
struct AP_DocumentHandle;
struct AP_FaceHandle;
struct ARR_Receptor;

// ---- the host: the receptor's creator answers these ----

// Host events.
inline constexpr uint32_t kApHostDocumentStarted = 0;
inline constexpr uint32_t kApHostDocumentEnded = 1;
inline constexpr uint32_t kApHostFaceStarted = 2;
inline constexpr uint32_t kApHostFaceEnded = 5;
inline constexpr uint32_t kApHostErrorReport = 8;
inline constexpr uint32_t kApNoId = 0xFFFFFFFFu;  // no face id, no band id (a face)

// The host information object; its operation 13 asks for locked face allocators.
struct ARR_HostInfo;
inline constexpr int kApHostInfoOps = 14;
inline constexpr int kApHostInfoLockedAllocators = 13;
struct ARR_HostInfoOps {
  uintptr_t (*ahi_Op[kApHostInfoOps])(ARR_HostInfo* info);
};
struct ARR_HostInfo {
  const ARR_HostInfoOps* ahi_Ops;
};

// The host's table of six operations and its context word.
struct ARR_HostInterface {
  void (*ahs_Notify)(ARR_HostInterface* host, uint32_t event, uint32_t document_id,
                     uint32_t face_id, GER_Inst* err);
  void (*ahs_DocumentName)(ARR_HostInterface* host, uint32_t document_id, uint32_t face_id,
                           char* buffer);  // buffer holds 256 bytes
  bool (*ahs_IsCancelled)(ARR_HostInterface* host, uint32_t document_id, uint32_t face_id);
  ARR_HostInfo* (*ahs_HostInfo)(ARR_HostInterface* host);
  // Called with the context word, not the table.
  bool (*ahs_ColourClasses)(void* context, uint32_t document_id, uint32_t face_id,
                            uint32_t page_class, uint32_t strip_height, uint32_t strip_count,
                            const uint32_t* classes);
  uintptr_t (*ahs_Spare)(ARR_HostInterface* host);
  void* ahs_Context;
};

// ---- canvases: what the image builder hands over ----

struct ARR_Canvas;
using ARR_CanvasFinishFn = bool (*)(ARR_Canvas* canvas);
using ARR_CanvasFreeFn = bool (*)(void* release_record);

// The data word of a canvas submit: releases the band's fillmap.
struct ARR_CanvasRelease {
  uint32_t acr_Zero;
  uint32_t acr_TileRows;
  uint32_t acr_FillmapId;       // 0xFFFFFFFF until the band's fillmap exists
  TIMM_Inst* acr_Alloc;         // the face allocator
  ARR_CanvasFreeFn acr_Release;
  void* acr_FillmapStore;
};

inline constexpr int kArrCanvasGeometryWords = 18;
inline constexpr int kArrDocumentNameBytes = 256;

// A face or band canvas. The builder's record continues with the canvas's own
// stores, which acv_FaceStore points into.
struct ARR_Canvas {
  TIMM_Inst* acv_Alloc;
  AR_FaceStore* acv_FaceStore;
  uint32_t acv_X0, acv_Y0, acv_Width, acv_Height;
  uint32_t acv_Rect[4];               // x0, y0, x1, y1
  uint32_t acv_ResX, acv_ResY;
  uint32_t acv_Geometry[kArrCanvasGeometryWords];
  uint8_t acv_StreamFillmap;
  uint8_t acv_One;
  uint32_t acv_DocumentIndex;
  uint32_t acv_FaceIndex;
  uint32_t acv_BandId;                // 0xFFFFFFFF for a whole face
  uint32_t acv_BandCount;             // bands of the face; 1 for a band; 0 for a face whole
  char acv_DocumentName[kArrDocumentNameBytes];
  uint8_t acv_One2;
  ARR_CanvasFinishFn acv_Finish;
  ARR_CanvasRelease acv_ReleaseRecord;
};

// ---- the receptor ----

using ARR_ReceptorDestroyFn = void (*)(ARR_Receptor* r);
using ARR_ReceptorQueryFn = bool (*)(ARR_Receptor* r);
using ARR_DocumentStartFn = bool (*)(ARR_Receptor* r, uint32_t document_id,
                                     TIME2W_MetricSet* metrics, GER_Inst* err,
                                     AP_DocumentHandle** handle);
using ARR_DocumentFn = void (*)(AP_DocumentHandle* d);
using ARR_FaceCreateFn = bool (*)(AP_DocumentHandle* d, uint32_t face_id, uint32_t band_id,
                                  AP_FaceHandle* parent, TIME2W_MetricSet* metrics,
                                  GER_Inst* err, TIMM_Inst** face_alloc, TIMM_Inst** working,
                                  TIMM_Inst** managed_working, TIMM_Inst** flattened_output,
                                  AP_FaceHandle** handle);
using ARR_FaceFn = void (*)(AP_FaceHandle* f);
using ARR_FacePostErrorFn = void (*)(AP_FaceHandle* f, GER_Inst* err);
using ARR_FaceAttachFn = bool (*)(AP_FaceHandle* f, ARR_Canvas* canvas);
using ARR_FaceSubmitFn = bool (*)(AP_FaceHandle* f, void* data);
using ARR_FaceFinishFn = bool (*)(AP_FaceHandle* f);
using ARR_MemEstimatorInitFn = void (*)(ARR_Receptor* r, uint64_t extra, bool no_block,
                                        ARR_MemEstimator* est);

// The 18 operation slots, in slot order.
struct ARR_ReceptorOps {
  ARR_ReceptorDestroyFn aro_Destroy;            // 0
  ARR_ReceptorQueryFn aro_Poll;                 // 1: true while work is pending
  ARR_DocumentStartFn aro_DocumentStart;        // 2
  ARR_DocumentFn aro_DocumentKeep;              // 3
  ARR_DocumentFn aro_DocumentRelease;           // 4
  ARR_FaceCreateFn aro_FaceCreate;              // 5: a band is a face with a band id
  ARR_FaceFn aro_FaceKeep;                      // 6
  ARR_FaceFn aro_FaceRelease;                   // 7
  ARR_FacePostErrorFn aro_FacePostError;        // 8
  ARR_FaceAttachFn aro_FaceAttachCanvas;        // 9
  ARR_FaceSubmitFn aro_FaceDataSubmit;          // 10
  ARR_FaceFinishFn aro_FaceFinishCanvas;        // 11
  ARR_FaceAttachFn aro_BandAttachCanvas;        // 12
  ARR_FaceSubmitFn aro_BandDataSubmit;          // 13
  ARR_FaceFinishFn aro_BandFinishCanvas;        // 14
  ARR_MemEstimatorInitFn aro_FaceMemEstimator;  // 15
  ARR_MemEstimatorInitFn aro_BandMemEstimator;  // 16
  ARR_ReceptorQueryFn aro_Slot17;               // 17: nothing calls it
};
static_assert(sizeof(ARR_ReceptorOps) == 18 * sizeof(void*));

inline constexpr int kApcrMinimiseRecords = 200;

// What the block allocator's minimise callbacks get: the receptor to poll.
struct ARR_MinimiseRecord {
  ARR_Receptor* amr_Receptor;
};

struct ARR_Receptor {
  ARR_ReceptorOps arc_Ops;           // first: a specialisation replaces some slots
  void* arc_OsWord;                  // opaque word of the creator
  TIOS_Inst* arc_Tios;
  LOG_Inst* arc_Log;
  GAM_Inst* arc_BlockAlloc;
  TIMM_Inst* arc_Alloc;              // the receptor record and its handles come from it
  void* arc_Optional[3];             // kept only when the renderer converts colours
  TIOS_Mutex* arc_Lock;              // guards the document list and the handle pools
  AP_DocumentHandle* arc_DocHead;
  AP_DocumentHandle* arc_DocTail;
  ARR_HostInterface** arc_Host;
  ARR_ReceptorCapabilities* arc_LocalCaps;   // set by the creator before initialisation
  ARR_ReceptorCapabilities* arc_RenderCaps;
  TIME2W_MetricSet* arc_Metrics;
  ARR_MinimiseRecord arc_Minimise[kApcrMinimiseRecords];
  void* arc_DocPool;                 // free pre-allocated document handles
  void* arc_FacePool;                // free pre-allocated face handles
  TIOS_Cv* arc_DocPoolCv;
  TIOS_Cv* arc_FacePoolCv;
};

// ---- documents and faces ----

struct AP_DocumentHandle {
  ARR_Receptor* adh_Receptor;
  AP_DocumentHandle* adh_Next;       // receptor's document list (also the pool link)
  AP_DocumentHandle* adh_Prev;
  AP_FaceHandle* adh_FaceTail;
  AP_FaceHandle* adh_FaceHead;
  TIME2W_MetricSet* adh_Metrics;
  TIOS_Mutex* adh_Lock;
  uint32_t adh_Id;
  uint32_t adh_RefCount;
};
static_assert(sizeof(AP_DocumentHandle) == kApcrDocumentHandleBytes,
              "document handles come from the pool in blocks of exactly this size");

// The face's memory management (kept by the page-level store).
struct AR_FaceMemState {
  uint8_t afm_Managed;               // the managed-working-memory flag
  uint64_t afm_LargestWorkingNeed;
  uint32_t afm_BuilderId;
  uint32_t afm_PurposeIndex;
  uint64_t afm_FillmapDataNeeds;
  uint64_t afm_UsageAtFillmapStart;
};

struct AP_FaceHandle {
  ARR_Receptor* afh_Receptor;
  AP_DocumentHandle* afh_Document;
  AP_FaceHandle* afh_Prev;           // document's face list
  AP_FaceHandle* afh_Next;           // also the pool link
  TIMM_Inst* afh_FaceAlloc;
  TIMM_Inst* afh_WorkingAlloc;
  TIMM_Inst* afh_ManagedWorkingAlloc;
  TIMM_Inst* afh_FlattenedAlloc;
  AR_FaceMemState afh_MemState;
  TIME2W_MetricSet* afh_Metrics;
  TIOS_Mutex* afh_Lock;
  uint32_t afh_RefCount;
  uint32_t afh_FaceId;
  uint32_t afh_BandId;               // kApNoId for a face
  AP_FaceHandle* afh_Parent;         // bands only
  ARR_Canvas* afh_Canvas;
  GER_InstWithDiag afh_Error;        // posted errors, aggregated
  uint8_t afh_Cancelled;             // sticky once the host said so
  uint8_t afh_CancelChecks;
};
static_assert(sizeof(AP_FaceHandle) <= kApcrFaceHandleBytes,
              "face handles come from the pool in blocks of this size");
static_assert(offsetof(AP_DocumentHandle, adh_Next) == sizeof(void*),
              "pooled document handles are chained through their second word");
static_assert(offsetof(AP_FaceHandle, afh_Prev) == 2 * sizeof(void*),
              "pooled face handles are chained through their third word");

// ---- slot wrappers and accessors ----

// Slot 0: destroys the receptor (the core teardown comes last).
void ARR_receptor_destroy(ARR_Receptor* r);
// Slot 1: true while work is pending.
bool ARR_receptor_poll(ARR_Receptor* r);
// Slots 15 and 16: start a memory estimate for a face or a band.
void ARR_receptor_face_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                          ARR_MemEstimator* est);
void ARR_receptor_band_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                          ARR_MemEstimator* est);

ARR_ReceptorCapabilities* ARR_receptor_get_local_caps(ARR_Receptor* r);
// The record that the builder and the stores render by.
ARR_ReceptorCapabilities* ARR_receptor_get_render_caps(ARR_Receptor* r);
// Each output is optional; the host information comes from host slot 3.
void ARR_receptor_get_context(ARR_Receptor* r, GAM_Inst** block_alloc, ARR_HostInfo** host_info,
                              void** os_word, TIOS_Inst** tios, LOG_Inst** log,
                              void* optional[3]);
ARR_HostInfo* ARR_receptor_get_host_info(ARR_Receptor* r);
// Reports the holder's error to the host (event 8), then clears the holder.
void ARR_receptor_host_report_error(ARR_Receptor* r, GER_Inst* err, uint32_t document_id,
                                    uint32_t face_id);
// Whether the host information object's operation 13 answers non-zero.
bool ARR_receptor_host_query_13(ARR_Receptor* r);

// ---- creation and teardown ----

// Creates the receptor's allocator, a locked TIMM handle on the block allocator.
// Raises ARR_ErrNum 1 and gives false on failure.
bool ARR_core_receptor_memory_allocators_init(GAM_Inst* block_alloc, uint64_t block_size,
                                              uint64_t alignment, const char* name,
                                              TIOS_Inst* tios, TIMM_Inst** out, GER_Inst* err);
void ARR_core_receptor_allocators_free(TIMM_Inst* alloc);

// Initialises the core of a receptor whose record (from `alloc`) already holds its
// two capability record pointers. On failure the error is in err and everything
// this call made is undone.
bool ARR_core_receptor_initialise(ARR_Receptor* r, TIMM_Inst* alloc, TIME2W_MetricSet* metrics,
                                  GAM_Inst* block_alloc, void* os_word, TIOS_Inst* tios,
                                  LOG_Inst* log, void* optional0, void* optional1,
                                  void* optional2, ARR_HostInterface** host, GER_Inst* err);

// Applies the core defaults to the receptor's local and render records.
void apcr_default_capabilities(ARR_Receptor* r);

// Handle pools: allocate and free when the local record asks for no fixed memory;
// otherwise wait for a free pre-allocated handle and give it back.
AP_DocumentHandle* APCR_document_list_wait_free(ARR_Receptor* r);
void APCR_document_list_release(ARR_Receptor* r, AP_DocumentHandle* d);
AP_FaceHandle* APCR_face_list_wait_free(ARR_Receptor* r);
void APCR_face_list_release(ARR_Receptor* r, AP_FaceHandle* f);

// ---- core slots (a specialisation calls them from its own) ----

void apcr_receptor_destroy(ARR_Receptor* r);
bool apcr_receptor_poll(ARR_Receptor* r);
bool apcr_receptor_slot17(ARR_Receptor* r);
bool apcr_face_data_submit(AP_FaceHandle* f, void* data);
bool apcr_band_data_submit(AP_FaceHandle* f, void* data);
void apcr_face_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                  ARR_MemEstimator* est);
void apcr_band_mem_estimator_init(ARR_Receptor* r, uint64_t extra, bool no_block,
                                  ARR_MemEstimator* est);

bool APCR_document_start(ARR_Receptor* r, uint32_t document_id, TIME2W_MetricSet* metrics,
                         GER_Inst* err, AP_DocumentHandle** handle);
void APCR_document_keep(AP_DocumentHandle* d);
void APCR_document_release(AP_DocumentHandle* d);
bool APCR_face_create(AP_DocumentHandle* d, uint32_t face_id, uint32_t band_id,
                      AP_FaceHandle* parent, TIME2W_MetricSet* metrics, GER_Inst* err,
                      TIMM_Inst** face_alloc, TIMM_Inst** working, TIMM_Inst** managed_working,
                      TIMM_Inst** flattened_output, AP_FaceHandle** handle);
void APCR_face_keep(AP_FaceHandle* f);
void APCR_face_release(AP_FaceHandle* f);
void APCR_face_post_error(AP_FaceHandle* f, GER_Inst* err);
bool APCR_face_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas);
bool APCR_face_finish_canvas(AP_FaceHandle* f);
bool APCR_band_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas);
bool APCR_band_finish_canvas(AP_FaceHandle* f);
// Merges a builder's metric entry into the face's builder time and records its
// success, under the face lock. Nothing calls it.
void apcr_face_metrics_set(AP_FaceHandle* f, bool builder_successful, TIME2W_MetricSet* set,
                           uint32_t entry);
// The parent face of a band, or the handle itself for a face.
AP_FaceHandle* apcr_face_parent_or_self(AP_FaceHandle* f);

// ---- the builder's wrappers ----

AP_DocumentHandle* AP_document_start(ARR_Receptor* r, uint32_t document_id, GER_Inst* err);
void AP_document_keep(AP_DocumentHandle* d);
void AP_document_release(AP_DocumentHandle* d);
// Clears the allocator outputs that are given, then creates a face.
AP_FaceHandle* AP_face_create(AP_DocumentHandle* d, uint32_t face_id, GER_Inst* err,
                              TIMM_Inst** face_alloc, TIMM_Inst** working,
                              TIMM_Inst** managed_working, TIMM_Inst** flattened_output);
void AP_face_keep(AP_FaceHandle* f);
void AP_face_release(AP_FaceHandle* f);
// Posts an error to the face; an error without a class key arrives as ARR_ErrNum 9.
void AP_face_post_err(AP_FaceHandle* f, GER_Inst* err);
bool AP_face_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas);
bool AP_face_data_submit(AP_FaceHandle* f, void* data);
bool AP_face_finish_canvas(AP_FaceHandle* f);
// True once the host has said the face is cancelled (asked while checks are enabled).
bool AP_face_is_cancelled(AP_FaceHandle* f);
// A band of the parent face, with its own allocator or the parent's face allocator.
AP_FaceHandle* AP_band_create(AP_FaceHandle* parent, uint32_t band_id, GER_Inst* err,
                              TIMM_Inst* alloc);
bool AP_band_attach_canvas(AP_FaceHandle* f, ARR_Canvas* canvas);
bool AP_band_data_submit(AP_FaceHandle* f, void* data);
bool AP_band_finish_canvas(AP_FaceHandle* f);

// Opens "%s%s_%d.fmdump" for writing when the dump level is 1 or more; else null.
struct GIO_Stream;
struct GMM_Inst;
GIO_Stream* apcr_fillmap_dump_open(const char* prefix, const char* name, GMM_Inst* alloc,
                                   uint32_t number, int32_t dump_level);
