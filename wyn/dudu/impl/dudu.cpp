// The serialising receptor, inline form: creation, the replaced slots, writing one
// canvas and closing the output.
#include "wyn/dudu/impl/dudu.h"

#include <cstring>

#include "ostra/arr/ap/aphr/aphr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr uint64_t kMarginBits = 0x200000;  // the margin's bytes are those of this integer

const DUDU_HardwareOps kAphrOps = {APHR_create, APHR_destroy, APHR_serialise_fillmap_page_header,
                                   APHR_serialise_fillmap};
const DUDU_HardwareOps* g_hardware = &kAphrOps;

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

bool serialise_and_send(DUDU_Receptor* d, ARR_Canvas* canvas, void* data, AP_FaceHandle* f, uint32_t doc,
                        uint32_t face, GER_Inst* err) {
  ARR_Receptor* r = &d->dr_Core;
  if (!d->dr_Stream) {
    d->dr_Stream = d->dr_Output.doc_Open ? d->dr_Output.doc_Open(d->dr_Output.doc_User, doc, face, err) : nullptr;
    if (!d->dr_Stream) return false;
  }
  notify(r, kDuduEventSerialiseStart, doc, face);
  // The face canvas says how many bands follow, also when it is the only one.
  if (canvas->acv_BandId == kApNoId) d->dr_BandCount = canvas->acv_BandCount ? canvas->acv_BandCount : 1;
  bool ok;
  if (canvas->acv_BandId == kApNoId) {
    AR_FaceStore* fs = canvas->acv_FaceStore;
    const ARR_ReceptorCapabilities* caps = &d->dr_Render;
    if (fs && fs->afs_ArStore && fs->afs_ElementManager) {
      ARIM_Inst* arim = ARIM_new(r->arc_Alloc, fs->afs_ArStore->ars_FillStore, fs->afs_Images, r, 2, 0,
                                 canvas->acv_Geometry[9],
                                 canvas->acv_Geometry[1] >> caps->apc_FillmapTileHeightPower, canvas->acv_Width,
                                 canvas->acv_Geometry, 1);
      if (!arim) {
        raise(err, __LINE__, kAseuOutOfMemory, "ARFF - Error occurred while allocating the ARIM Instance",
              "dudu_serialise_and_send_canvas");
        return false;
      }
      arim_face_attach(fs->afs_ElementManager, arim);
    }
    ok = g_hardware->dho_PageHeader(r, d->dr_Hardware, canvas, d->dr_Stream, err);
  } else {
    ok = g_hardware->dho_Band(r, d->dr_Hardware, canvas, data, f, d->dr_Stream, err);
  }
  if (!ok) {
    close_stream(d, err);
    return false;
  }
  notify(r, kDuduEventSerialiseEnd, doc, face);
  const bool more = static_cast<int64_t>(static_cast<int32_t>(canvas->acv_BandId)) <
                    static_cast<int64_t>(d->dr_BandCount) - 1;
  if (d->dr_Output.doc_KeepOpen || canvas->acv_BandId == kApNoId || more) return true;
  return close_stream(d, err);
}

bool ship_canvas(AP_FaceHandle* f, void* data) {
  DUDU_Receptor* d = dudu_of(f->afh_Receptor);
  GER_InstWithDiag local;
  GER_with_diag_init(&local);
  GER_Inst* err = &local.gid_Base;
  const uint32_t doc = document_id(f), face = f->afh_FaceId;
  ARR_Canvas* canvas = f->afh_Canvas;
  bool ok = canvas != nullptr;
  if (!ok) raise(err, __LINE__, kAseuInvalidInput, "DUDU: no canvas attached", "dudu_ship_canvas");
  ok = ok && AR_finalise_serialised_bitmap_schedule(canvas, err);
  ok = ok && serialise_and_send(d, canvas, data, f, doc, face, err);
  if (!ok) {
    ARR_receptor_host_report_error(&d->dr_Core, err, doc, face);
    return false;
  }
  return true;
}

bool dudu_face_data_submit(AP_FaceHandle* f, void* data) { return ship_canvas(f, data); }
bool dudu_band_data_submit(AP_FaceHandle* f, void* data) { return ship_canvas(f, data); }
bool dudu_face_finish_canvas(AP_FaceHandle* f) { return APCR_face_finish_canvas(f); }
bool dudu_band_finish_canvas(AP_FaceHandle* f) { return APCR_band_finish_canvas(f); }
bool dudu_receptor_poll(ARR_Receptor*) { return false; }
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
  dudu_output_close(&d->dr_Output, &d->dr_Stream, &local.gid_Base, d->dr_EndOfJob);
  release_callbacks(d);
  if (d->dr_Hardware) g_hardware->dho_Destroy(d->dr_Hardware);
  d->dr_Hardware = nullptr;
  apcr_receptor_destroy(r);
}

}  // namespace

const DUDU_HardwareOps* dudu_set_hardware_ops(const DUDU_HardwareOps* ops) {
  const DUDU_HardwareOps* old = g_hardware;
  g_hardware = ops ? ops : &kAphrOps;
  return old;
}

bool dudu_output_close(DUDU_OutputCallbacks* cb, GIO_Stream** stream, GER_Inst* err, bool end_of_job) {
  (void)end_of_job;  // the end-of-job block belongs to the software stream
  bool ok = true;
  if (stream && *stream) {
    // Buffered bytes reach the output only through the close.
    int32_t r = GIO_close(*stream);
    *stream = nullptr;
    if (r != 0) {
      raise(err, __LINE__, kAseuIoFailure, "DUDU: closing the output stream failed", "dudu_output_close");
      ok = false;
    }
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
    d->dr_Output = output;
    d->dr_EndOfJob = end_of_job ? 1 : 0;
    d->dr_Core.arc_LocalCaps = &d->dr_Local;
    d->dr_Core.arc_RenderCaps = &d->dr_Render;
    ok = core = ARR_core_receptor_initialise(&d->dr_Core, alloc, nullptr, gam, os_word, tios, log, optional0,
                                             optional1, optional2, host, err);
  }
  if (ok && d->dr_Render.apc_FillmapFormatType == ARR_FILLMAP_ROC) {
    // After the core defaults, which settle the format.
    d->dr_Hardware = g_hardware->dho_Create(alloc, err);
    ok = d->dr_Hardware != nullptr;
  }
  if (ok && d->dr_Render.apc_FillmapFormatType != ARR_FILLMAP_ROC) {
    raise(err, __LINE__, kAseuInvalidInput, "DUDU: only the hardware fillmap form is written", kFunction);
    ok = false;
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
    // No serialiser thread in this build: every receptor writes inline.
    d->dr_Inline = 1;
    d->dr_Local.apc_MaxJobsInQueue = 0;
    return &d->dr_Core;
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
