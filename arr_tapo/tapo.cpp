// The front door: instance services, page start, strip feeding and page teardown.
#include "arr_tapo/tapo.h"

#include <cstdlib>
#include <cstring>

#include "arr_tapo/tapo-priv.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/pell/pell-core/log/log.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "ostra/arr/ar/vuvo/vuvo.h"
#include "wyn/dudu/impl/dudu.h"

namespace {

// All ones stands for "no job memory limit": TAPO_start_page puts it in place of an option value
// of 0.
constexpr uint64_t kNoMemLimit = ~0ull;
constexpr uint64_t kCapsDecoBlockBytes = 0x1000000;
constexpr uint64_t kGamGranule = 40960;
constexpr uint64_t kGosValue = 100;
constexpr uint32_t kLocOpenStream = 180;
// Used when a log write comes up short while the stream reports no error code, so that failure
// still returns something other than 0.
constexpr uint32_t kLogWriteShort = 1000;
// The largest multiple of 64 that 32 bits hold, 4294967232. A side up to this value rounds up to
// at most itself, while one pixel more would round up to 2^32 and be cut to 0.
constexpr uint32_t kTapoMaxSide = 0xFFFFFFFFu & ~63u;

// Shared by all contexts of the process and read afresh by page start, row feeding and teardown.
// Change it between pages: an open page holds objects that came from the table it was started
// with.
const TAPO_EngineOps* g_engine = &kTapoEngineOps;

void* tapo_malloc_hook(void*, size_t bytes) { return std::malloc(bytes); }
void tapo_free_hook(void*, void* block) { std::free(block); }

GER_Inst* tapo_err(TAPO_Context* ctx) { return &ctx->tc_Error->gil_Base; }

// Either half is enough to count as an error, so category 0 with number 2 is one. A null holder
// counts as holding none.
bool holds_error(const GER_Inst* e) { return e && (e->ger_Category != 0 || e->ger_Number != 0); }

void tapo_raise(GER_Inst* err, uint32_t number, uint32_t location, const char* function,
                const char* message) {
  GER_Diag d{location, message, function, __FILE__, nullptr};
  GER_raise(err, kAseuArrClass, number, &d);
}

// ---- the host table ----

void host_notify(ARR_HostInterface* host, uint32_t event, uint32_t, uint32_t, GER_Inst* err) {
  // Error reports are the sole event of interest. A null holder wipes the stored pair, a holder
  // with an error replaces it, and an empty holder leaves it as it was. status_for_pair later
  // reads the number to explain a failed callback.
  if (event != kApHostErrorReport) return;
  TAPO_Context* ctx = static_cast<TAPO_Context*>(host->ahs_Context);
  if (!err) {
    ctx->tc_StoredCategory = 0;
    ctx->tc_StoredNumber = 0;
  } else if (holds_error(err)) {
    ctx->tc_StoredCategory = err->ger_Category;
    ctx->tc_StoredNumber = err->ger_Number;
  }
}

void host_document_name(ARR_HostInterface* host, uint32_t, uint32_t, char* buffer) {
  const TAPO_Context* ctx = static_cast<const TAPO_Context*>(host->ahs_Context);
  // Copies the full 256 bytes whatever the name's length, so the receiving buffer must be at least
  // that large. TAPO_start_page has put the NUL in place.
  std::memcpy(buffer, ctx->tc_DocumentName, kTapoNameBytes);
}

bool host_is_cancelled(ARR_HostInterface*, uint32_t, uint32_t) { return false; }
ARR_HostInfo* host_info(ARR_HostInterface*) { return nullptr; }
uintptr_t host_spare(ARR_HostInterface*) { return 0; }

// Here the context arrives directly, not through the host table as in the callbacks above. Without
// a driver callback the report counts as delivered, so that a null colour_classes does not fail
// the page.
bool host_colour_classes(void* context, uint32_t, uint32_t, uint32_t page_class,
                         uint32_t strip_height, uint32_t strip_count, const uint32_t* classes) {
  const TAPO_Context* ctx = static_cast<const TAPO_Context*>(context);
  if (!ctx->tc_ColourClasses) return true;
  // The classes are 0..5: the driver's signed view of the same words.
  return ctx->tc_ColourClasses(static_cast<int32_t>(page_class), strip_height,
                               static_cast<int32_t>(strip_count),
                               reinterpret_cast<const int32_t*>(classes));
}

// Writes one log line as text plus newline and returns 0 or the stream's error code. The code is
// read before GIO_clearerr, which would wipe it; clearing lets later log lines use the stream
// again.
uint32_t tapo_log_write_cb(GIO_Stream* stream, uint64_t, GOS_Inst*, int32_t, int32_t,
                           const char* text, uint64_t length) {
  if (GIO_write(stream, text, 1, length) != length) {
    int32_t code = GIO_errcode(stream);
    GIO_clearerr(stream);
    return code != 0 ? static_cast<uint32_t>(code) : kLogWriteShort;
  }
  if (GIO_write(stream, "\n", 1, 1) != 1) {
    int32_t code = GIO_errcode(stream);
    GIO_clearerr(stream);
    return static_cast<uint32_t>(code);
  }
  return 0;
}

// ---- what a page is built with until the engine's receptor and builder are linked ----

void sink_release(DUDU_OutputCallbacks* cb) {
  // Passes the address of doc_User itself, so closing the sink also nulls that field and a second
  // release does nothing.
  tapo_output_close(reinterpret_cast<TAPO_OutputSink**>(&cb->doc_User));
}

GIO_Stream* sink_open(void* user, uint32_t document_id, uint32_t face_id, GER_Inst* err) {
  return serialise_buffer_open(static_cast<TAPO_OutputSink*>(user), document_id, face_id, err);
}

ARR_Receptor* tapo_receptor_create(TAPO_Context* ctx, TAPO_OutputSink* sink, GER_Inst* err) {
  // The sink travels as the user pointer: sink_open gets it back to open the page's stream, and
  // sink_release frees it. The receptor is given the address of tc_Host and of tc_Caps, both of
  // which live in the context and so outlast the page.
  DUDU_OutputCallbacks cb{sink, sink_open, 0, nullptr, sink_release};
  return DUDU_initialise_receptor(nullptr, kTapoReceptorBlockBytes, kTapoReceptorAlignment, ctx->tc_Gam,
                                  ctx->tc_Tios, ctx->tc_Log, nullptr, nullptr, nullptr, nullptr, &ctx->tc_Host,
                                  &cb, &ctx->tc_Caps, tapo_capabilities_init_cb, err, kTapoDecoderBlockBytes, 0,
                                  false);
}

bool vuvo_strip_store(GER_Inst* err, VUVO_FaceContext* f, uint32_t rows, uint32_t strip_height,
                      uint8_t* data, bool empty_after_band) {
  return VUVO_image_strip_store(err, f, rows, strip_height, data, empty_after_band);
}

// ---- instance ----

void instance_destroy(TAPO_Context* ctx) {
  GER_destroy(tapo_err(ctx));
  LOG_destroy(ctx->tc_Log);
  ASTS_slot_destroy(ctx->tc_Tios, 0);
  GSI_fini();
  // Fetched while the TIOS instance still exists, since the GOS instance has to outlive it and the
  // allocator built on it.
  GOS_Inst* gos = TIOS_get_gos(ctx->tc_Tios);
  TIOS_destroy(ctx->tc_Tios);
  uint8_t left = 0;
  ctx->tc_Gam->gam_Delete(ctx->tc_Gam, &left);
  ARR_release_global_gos(gos);
  GOS_instance_destroy(gos);
  // The context lies inside this allocator, so the pointer is copied out before the context is
  // freed.
  GMM_Inst* gmm = ctx->tc_Gmm;
  GMM_free(gmm, ctx);
  GMM_delete(gmm);
}

void page_teardown(TAPO_Context* ctx);

// Stores the status if the caller wants one and returns false, so that an error exit fits in one
// return statement.
bool fail(uint32_t* status, uint32_t value) {
  if (status) *status = value;
  return false;
}

// Status for the holder's error; never 0 for a failed call.
uint32_t failure_status(const TAPO_Context* ctx) {
  uint32_t s = tapo_status_from_ger(ctx);
  return s == TAPO_STATUS_OK ? TAPO_STATUS_FAILED : s;
}

// ---- the page ----

void page_teardown(TAPO_Context* ctx) {
  TAPO_PageState& p = ctx->tc_Page;
  const TAPO_EngineOps* e = g_engine;
  // The receptor's band release clears slot 0; the face discard and document
  // finish below still allocate from the page.
  if (p.tps_PageAlloc) ASTS_set(ctx->tc_Tios, 0, p.tps_PageAlloc);
  // The buffer was taken from the page allocator, so it goes back before that allocator is
  // destroyed. A strip buffer implies a page allocator, because it is created second.
  if (p.tps_StripBuffer) GMM_free(TIMM_get_gmm(p.tps_PageAlloc), p.tps_StripBuffer);
  p.tps_StripBuffer = nullptr;
  if (p.tps_Face) {
    AP_FaceHandle* fh = e->teo_FaceReceptorFace(p.tps_Face);
    // The canvas is finished on the receptor's face before the builder's face around it is
    // discarded; without a receptor face there is nothing to finish.
    if (p.tps_Receptor && fh) p.tps_Receptor->arc_Ops.aro_FaceFinishCanvas(fh);
    e->teo_FaceDiscard(p.tps_Face);
  }
  if (p.tps_Document) e->teo_DocFinish(p.tps_Document);
  if (p.tps_Builder) e->teo_BuilderDestroy(p.tps_Builder);
  // Dependents go first: face, document, builder, then the receptor, which also owns the output
  // sink.
  if (p.tps_Receptor) ARR_receptor_destroy(p.tps_Receptor);
  if (p.tps_PageAlloc) {
    TIMM_destroy(p.tps_PageAlloc);
    // Slot 0 must not keep pointing at the allocator just destroyed.
    ASTS_set(ctx->tc_Tios, 0, nullptr);
  }
  // Comes last because the sink points at tps_Output in this struct. Zeroing makes a repeated
  // teardown harmless and makes TAPO_put_lines answer "not ready".
  std::memset(&p, 0, sizeof(p));
}

// How source pixels become strip pixels: component counts and colour models on both sides.
struct PixelPath {
  uint8_t source_components;
  ARR_ColourModel source_model;
  uint8_t output_components;
  ARR_ColourModel output_model;
  bool convert;  // by format alone
};

bool pixel_path(uint32_t format, uint32_t colour_mode, PixelPath* out) {
  // The range check also guards the three-entry table below, which is indexed by format.
  if (format > TAPO_FORMAT_GREY || colour_mode > TAPO_OUTPUT_GREY) return false;
  static constexpr ARR_ColourModel kSourceModel[3] = {ARR_CM_RGB, ARR_CM_BGR, ARR_CM_GRAY};
  out->source_components = format == TAPO_FORMAT_GREY ? 1 : 3;
  out->source_model = kSourceModel[format];
  bool grey = colour_mode == TAPO_OUTPUT_GREY;
  out->output_components = grey ? 1 : 3;
  out->output_model = grey ? ARR_CM_GRAY : ARR_CM_RGB;
  // RGB to colour and grey to grey need no conversion. BGR to colour, either colour format to
  // grey, and grey to colour do; the last turns one byte per pixel into three.
  out->convert = out->source_model != out->output_model;
  return true;
}

// Converts `n` rows of the page width into `dst` (rows `dst_step` apart).
void convert_rows(const TAPO_PageState& p, const uint8_t* src, uint8_t* dst, uint32_t width,
                  uint32_t n) {
  const ARR_PixelConverter& c = p.tps_Converter;
  int32_t src_step = static_cast<int32_t>(p.tps_RowStep);
  int32_t dst_step = static_cast<int32_t>(p.tps_StripRowStep);
  // The selected converter is one of two kinds with different signatures: the depth kind takes a
  // channel count, the other a conversion, component swaps and grey weights. Calling the wrong
  // pointer would misread the arguments.
  if (c.kind == ARR_CONVERTER_DEPTH) {
    c.depth_fn(c.channel_count, src, dst, src_step, dst_step, 0, 0, c.src_depth, c.dst_depth,
               c.alpha_mode, width, n);
  } else {
    c.convert_fn(src, dst, src_step, dst_step, 0, 0, c.src_depth, c.dst_depth, c.conversion,
                 c.alpha_mode, c.src_swap, c.dst_swap, c.option, c.gray_weights, width, n);
  }
}

// Puts one strip of n source rows into the strip buffer: converted or copied, the
// pixels right of the width and (on the last strip) the rows below n set to 0xFF.
void strip_pad(const TAPO_PageState& p, const uint8_t* src, uint32_t n, bool last) {
  uint8_t* buf = p.tps_StripBuffer;
  uint64_t step = p.tps_StripRowStep;
  uint64_t used = static_cast<uint64_t>(p.tps_Width) * p.tps_OutputBytesPerPixel;
  if (p.tps_ConverterInUse) {
    convert_rows(p, src, buf, p.tps_Width, n);
  } else {
    // Without a converter, source and strip have the same bytes per pixel, so `used` is right for
    // both sides; only the row steps differ.
    for (uint32_t y = 0; y < n; ++y) std::memcpy(buf + y * step, src + uint64_t(y) * p.tps_RowStep, used);
  }
  if (used < step) {
    for (uint32_t y = 0; y < n; ++y) std::memset(buf + y * step + used, 0xFF, step - used);
  }
  // Starts at row n, so converted rows stay untouched. 0xFF is full intensity, which is white in
  // the additive colour the strips are declared with.
  if (last && n < kTapoStripRows) std::memset(buf + n * step, 0xFF, (kTapoStripRows - n) * step);
}

}  // namespace

const TAPO_EngineOps kTapoEngineOps = {
    tapo_receptor_create,      VUVO_image_builder_init,   VUVO_image_builder_destroy,
    VUVO_rendered_doc_start,   VUVO_rendered_doc_finish,  VUVO_rendered_face_start,
    vuvo_strip_store,          VUVO_rendered_face_finish, VUVO_rendered_face_discard,
    VUVO_face_get_receptor_face,
};

const TAPO_EngineOps* tapo_set_engine_ops(const TAPO_EngineOps* ops) {
  const TAPO_EngineOps* old = g_engine;
  g_engine = ops ? ops : &kTapoEngineOps;
  return old;
}

// ---- status rules ----

namespace {
// The category decides, and the number matters only in category 0. For a failed callback the
// host's stored number is looked up as a category: a stored 1 gives NO_MEMORY. That second call
// has a non-zero category, so it cannot recurse again.
uint32_t status_for_pair(uint32_t category, uint32_t number, uint32_t stored_number) {
  switch (category) {
    case 0:
      if (number == 0) return TAPO_STATUS_OK;
      if (number == 2) return TAPO_STATUS_JOB_LIMIT;
      if (number == kAseuCallbackFailure) {
        // A failed callback stands for the host's own stored error; with none
        // stored the call still failed.
        if (stored_number == 0) return TAPO_STATUS_FAILED;
        return status_for_pair(stored_number, 0, 0);
      }
      return TAPO_STATUS_FAILED;
    case 1: return TAPO_STATUS_NO_MEMORY;
    case 2: return TAPO_STATUS_JOB_LIMIT;
    case 3: return TAPO_STATUS_NO_CONVERTER;
    default: return TAPO_STATUS_FAILED;
  }
}
}  // namespace

uint32_t tapo_status_from_ger(const TAPO_Context* ctx) {
  const GER_Inst* e = &ctx->tc_Error->gil_Base;
  // Meant to be asked after a failed call, so an empty holder still gives a failure, not OK.
  if (!holds_error(e)) return TAPO_STATUS_FAILED;
  return status_for_pair(e->ger_Category, e->ger_Number, ctx->tc_StoredNumber);
}

// Used for the result of LOG_create. A code without a case of its own, such as kLogWriteShort,
// becomes FAILED.
uint32_t tapo_status_from_errno(int32_t code) {
  switch (code) {
    case 0: return TAPO_STATUS_OK;
    case 2: return TAPO_STATUS_NOT_FOUND;
    case 12: case 28: return TAPO_STATUS_NO_MEMORY;
    case 23: case 24: case 27: case 34: return TAPO_STATUS_IO;
    case 9: case 13: case 14: case 38: case 108: case 1001: return TAPO_STATUS_NO_CONVERTER;
    default: return TAPO_STATUS_FAILED;
  }
}

// ---- output sink ----

uint8_t tapo_output_write(GIO_FlushRecord* record) {
  // serialise_buffer_open sent the pair's address through the stream as a 64-bit integer; this
  // turns it back. The pair sits in the page state, so it is valid until page teardown clears it.
  TAPO_OutputPair* pair = reinterpret_cast<TAPO_OutputPair*>(record->gfr_UserData);
  if (!pair || !pair->top_Fn) return 0;
  // Narrowing to 32 bits loses nothing: the first buffer size and any replacement the driver hands
  // back are both 32-bit values.
  TAPO_OutputChunk chunk{record->gfr_Buffer, static_cast<uint32_t>(record->gfr_Capacity),
                         static_cast<uint32_t>(record->gfr_Used), pair->top_User};
  if (!pair->top_Fn(&chunk)) return 0;
  // A callback may hand back another buffer; an empty one would stall the stream.
  if (chunk.toc_Data && chunk.toc_Size) {
    record->gfr_Buffer = chunk.toc_Data;
    record->gfr_Capacity = chunk.toc_Size;
  }
  return 1;
}

GIO_Stream* serialise_buffer_open(TAPO_OutputSink* sink, uint32_t, uint32_t, GER_Inst* err) {
  GIO_Stream* s = nullptr;
  int32_t r = GIO_stream_open_flush_buffer(sink->tos_Buffer, sink->tos_BufferSize, sink->tos_Flush,
                                           reinterpret_cast<uint64_t>(sink->tos_Pair),
                                           sink->tos_Alloc, sink->tos_Flag, &s);
  // A zero result with no stream counts as a failure too, so the caller gets either a usable
  // stream or null with an error raised.
  if (r != 0 || !s) {
    tapo_raise(err, kAseuIoFailure, kLocOpenStream, "serialise_buffer_open",
               "Could not open output stream");
    return nullptr;
  }
  return s;
}

void tapo_output_close(TAPO_OutputSink** holder) {
  if (!holder || !*holder) return;
  // The sink lies inside the allocator it names, so the pointer is read out before the sink is
  // freed.
  GMM_Inst* gmm = (*holder)->tos_Alloc;
  GMM_free(gmm, *holder);
  GMM_delete(gmm);
  *holder = nullptr;
}

// ---- entries ----

bool TAPO_open(TAPO_Context** handle, uint32_t* status) {
  GIO_std_streams_init();
  if (!handle) return fail(status, TAPO_STATUS_NOT_READY);
  // The handle must hold null or a live context, because whatever it holds is closed here. It
  // stays null if creation fails further down.
  if (*handle) {
    TAPO_close(*handle);
    *handle = nullptr;
  }
  GOS_Inst* gos = GOS_instance_create(nullptr, tapo_malloc_hook, tapo_free_hook, kGosValue);
  if (!gos) return fail(status, TAPO_STATUS_NO_MEMORY);
  ARR_set_global_gos(gos);
  GMM_MaConfig mc{1, "TAPO_GMM"};
  GMM_Inst* gmm = GMM_ma_create(&mc);
  // Zeroed memory matters: page_teardown runs at the first page start and expects an empty page
  // state.
  TAPO_Context* ctx = gmm ? static_cast<TAPO_Context*>(GMM_calloc(gmm, sizeof(TAPO_Context), 0)) : nullptr;
  GAM_StdConfig gc{nullptr, gos, kTapoBlockBytes, 4, 1, 0, "TAPO-GAM", kGamGranule};
  GAM_Inst* gam = ctx ? GAM_std_create(&gc) : nullptr;
  TIOS_Inst* tios = gam ? TIOS_create(gam, gos, "ARR-IB") : nullptr;
  // End of a chain in which each step runs only if the one before succeeded. The error holder is
  // the last link, so the single test below covers every failure.
  GER_InstLegacy* err = tios ? GER_legacy_instance_create(gmm, nullptr, -1, 0, kTapoErrorBytes, "tapo: ")
                             : nullptr;
  if (!err) {
    // Undoes the links that were made, newest first; the GOS instance goes last because the others
    // were built on it.
    if (tios) TIOS_destroy(tios);
    if (gam) {
      uint8_t left = 0;
      gam->gam_Delete(gam, &left);
    }
    if (ctx) GMM_free(gmm, ctx);
    if (gmm) GMM_delete(gmm);
    ARR_release_global_gos(gos);
    GOS_instance_destroy(gos);
    return fail(status, TAPO_STATUS_NO_MEMORY);
  }
  // Slot 0 carries the allocator of the current page; page start, strip feeding and teardown set
  // it.
  ASTS_slot_create(tios, 0);
  // The fields are filled in before the log is created, since instance_destroy works from them if
  // that fails.
  ctx->tc_Gmm = gmm;
  ctx->tc_Gam = gam;
  ctx->tc_Error = err;
  ctx->tc_Tios = tios;
  ctx->tc_Gos = gos;
  ctx->tc_NextDocument = 1;
  ctx->tc_NextPage = 1;
  ctx->tc_LogLevel = 0;
  // The table carries the context's own address, and tc_Host points into the context, so the
  // context must stay where it was allocated.
  ctx->tc_HostTable = ARR_HostInterface{host_notify, host_document_name, host_is_cancelled,
                                        host_info, host_colour_classes, host_spare, ctx};
  ctx->tc_Host = &ctx->tc_HostTable;
  uint32_t r = LOG_create(GIO_std_out, gmm, gos, 0, tapo_log_write_cb, 0, &ctx->tc_Log);
  if (r != 0) {
    ctx->tc_Log = nullptr;
    instance_destroy(ctx);
    return fail(status, tapo_status_from_errno(static_cast<int32_t>(r)));
  }
  LOG_set_default_level(ctx->tc_Log, static_cast<int32_t>(ctx->tc_LogLevel));
  GSI_set_hooks_and_init(tapo_malloc_hook, tapo_free_hook, nullptr);
  ctx->tc_ResX = 0;
  *handle = ctx;
  return true;
}

bool TAPO_set_parameters(TAPO_Context* ctx, const TAPO_Parameters* params, uint32_t* status) {
  // Null parameters are refused in the same way as a null context.
  if (!ctx || !params) return fail(status, TAPO_STATUS_NOT_READY);
  ARR_ReceptorCapabilities* c = &ctx->tc_Caps;
  ARR_local_receptor_default_caps(c, kTapoBlockBytes, nullptr, kCapsDecoBlockBytes, kNoMemLimit,
                                  params->tp_MemoryAlignment, 0, 0, params->tp_BlackThreshold,
                                  params->tp_WhiteThreshold);
  // Set after the defaults call, so that these values have the last word.
  c->apc_BandedFillmapHeight = 4;
  c->apc_NBandsBeforePrint = 0;
  c->apc_BandedRocSizeLimit = -1;
  c->apc_SerFillmapVersion = params->tp_FillmapVersion;
  c->apc_RocCaps.acc_ReservedByteG = params->tp_Flag;
  // Doubles as the "parameters set" mark, so a resolution of 0 on this axis keeps TAPO_start_page
  // refusing with NOT_READY.
  ctx->tc_ResX = params->tp_ResX;
  ctx->tc_ResY = params->tp_ResY;
  ctx->tc_MaxWidth = params->tp_MaxWidth;
  ctx->tc_MaxHeight = params->tp_MaxHeight;
  return true;
}

// Checks the request, then builds sink, receptor, builder, document, page allocator, converter,
// strip buffer and face in that order. Each result goes into the page state at once, so that
// page_teardown can undo a failure at any step.
bool TAPO_start_page(TAPO_Context* ctx, const TAPO_PageDescriptor* desc,
                     const TAPO_OutputOptions* options, TAPO_OutputFn output, void* output_user,
                     uint8_t* buffer, uint32_t buffer_size, TAPO_ColourClassFn colour_classes,
                     uint32_t* status) {
  if (!ctx || ctx->tc_ResX == 0) return fail(status, TAPO_STATUS_NOT_READY);
  GER_Inst* err = tapo_err(ctx);
  // failure_status reads this holder, so an error left by an earlier call must not remain.
  GER_clear(err);
  // A stale host error of an earlier page must not decide this page's status.
  ctx->tc_StoredCategory = 0;
  ctx->tc_StoredNumber = 0;
  // Tear the previous page down first: every failure below leaves no page open.
  page_teardown(ctx);
  if (!desc || !options || !buffer || buffer_size == 0 || !output) {
    return fail(status, TAPO_STATUS_BAD_ARGUMENT);
  }
  // The rows are counted in whole strips: the aligned height must fit 32 bits.
  if (desc->tpd_Width > ctx->tc_MaxWidth || desc->tpd_Height > ctx->tc_MaxHeight ||
      desc->tpd_Width > kTapoMaxSide || desc->tpd_Height > kTapoMaxSide) {
    return fail(status, TAPO_STATUS_TOO_LARGE);
  }
  // An empty page would never finish (no rows) or fail silently in the stores.
  if (desc->tpd_Width == 0 || desc->tpd_Height == 0) return fail(status, TAPO_STATUS_BAD_ARGUMENT);
  // Names longer than 255 characters are cut, leaving room for the NUL.
  size_t name_len = strnlen(desc->tpd_DocumentName, kTapoNameBytes - 1);
  std::memcpy(ctx->tc_DocumentName, desc->tpd_DocumentName, name_len);
  ctx->tc_DocumentName[name_len] = '\0';
  ctx->tc_HostTable.ahs_Context = ctx;
  ctx->tc_ColourClasses = colour_classes;
  TAPO_PageState& p = ctx->tc_Page;
  // Has to follow the teardown above, which zeroes the page state. The sink keeps a pointer to
  // this pair.
  p.tps_Output = TAPO_OutputPair{output, output_user};

  if (options->too_Quality < kTapoQualityMin || options->too_Quality > kTapoQualityMax) {
    page_teardown(ctx);
    return fail(status, TAPO_STATUS_BAD_QUALITY);
  }
  PixelPath path{};
  if (!pixel_path(desc->tpd_Format, options->too_ColourMode, &path)) {
    page_teardown(ctx);
    return fail(status, TAPO_STATUS_BAD_ARGUMENT);
  }
  // Exact, in 64 bits: a row step that only agrees modulo some power of two is a
  // different layout.
  uint64_t packed = static_cast<uint64_t>(desc->tpd_Width) * path.source_components;
  if (desc->tpd_RowStep < packed) {
    page_teardown(ctx);
    return fail(status, TAPO_STATUS_BAD_ARGUMENT);
  }
  // These three are per page and must be in tc_Caps before the receptor is created from it.
  ctx->tc_Caps.apc_JobMemLimit = options->too_JobMemLimit == 0 ? kNoMemLimit : options->too_JobMemLimit;
  ctx->tc_Caps.apc_RocCaps.acc_QFactorFlattening = options->too_Quality;
  ctx->tc_Caps.apc_RocCaps.acc_LosslessFlattenedFillmap = options->too_LosslessFlattening != 0;

  auto page_fail = [&](uint32_t s) {
    page_teardown(ctx);
    return fail(status, s);
  };

  GMM_MaConfig oc{1, "ARR-IB-AUBU IBC"};
  GMM_Inst* out_alloc = GMM_ma_create(&oc);
  TAPO_OutputSink* sink =
      out_alloc ? static_cast<TAPO_OutputSink*>(GMM_calloc(out_alloc, sizeof(TAPO_OutputSink), 0)) : nullptr;
  if (!sink) {
    // The receptor does not exist yet, so a bare allocator has to be deleted here; page_teardown
    // does not know about it.
    if (out_alloc) GMM_delete(out_alloc);
    return page_fail(TAPO_STATUS_NO_MEMORY);
  }
  *sink = TAPO_OutputSink{out_alloc, tapo_output_write, &p.tps_Output, buffer, buffer_size, 1};

  const TAPO_EngineOps* e = g_engine;
  // From here the receptor owns the sink, also when its creation fails.
  p.tps_Receptor = e->teo_ReceptorCreate(ctx, sink, err);
  if (!p.tps_Receptor) return page_fail(failure_status(ctx));
  p.tps_Builder = e->teo_BuilderInit(err, p.tps_Receptor);
  if (!p.tps_Builder) return page_fail(failure_status(ctx));
  p.tps_Document = e->teo_DocStart(p.tps_Builder, ctx->tc_NextDocument);
  if (!p.tps_Document) return page_fail(failure_status(ctx));
  // Advances only after a successful start, so a failed page does not use up a document number.
  // The page number below follows the same rule.
  ctx->tc_NextDocument++;

  char name[32];
  GUT_snprintf(name, sizeof(name), "TAPO-Working_%d", static_cast<int>(ctx->tc_NextPage));
  p.tps_PageAlloc = TIMM_create(ctx->tc_Gam, kTapoBlockBytes, ctx->tc_Caps.apc_MemoryAlignment, name);
  if (!p.tps_PageAlloc) return page_fail(TAPO_STATUS_NO_MEMORY);

  // Rows with trailing bytes go through the converter even when the formats agree, because the
  // plain copy in TAPO_put_lines treats the source rows as contiguous.
  bool convert = path.convert || desc->tpd_RowStep != packed;
  if (convert) {
    if (!ARR_pixel_converter_select(path.source_model, 0, 0, ARR_DEPTH_8, kArrNativeByteOrder,
                                    path.output_model, 0, 0, ARR_DEPTH_8, kArrNativeByteOrder,
                                    nullptr, &p.tps_Converter)) {
      return page_fail(TAPO_STATUS_NO_CONVERTER);
    }
    p.tps_ConverterInUse = 1;
  }

  uint32_t w = desc->tpd_Width, h = desc->tpd_Height;
  // Rounds up to a multiple of 64: 100 becomes 128, and 128 stays. The sum is taken in 64 bits so
  // that adding 63 cannot wrap.
  p.tps_AlignedWidth = static_cast<uint32_t>((uint64_t(w) + 63) & ~uint64_t(63));
  p.tps_AlignedHeight = static_cast<uint32_t>((uint64_t(h) + 63) & ~uint64_t(63));
  p.tps_WidthPadded = (w % kTapoStripRows) != 0;
  p.tps_HeightPadded = (h % kTapoStripRows) != 0;
  p.tps_SourceComponents = path.source_components;
  p.tps_OutputBytesPerPixel = path.output_components;
  p.tps_StripRowStep = p.tps_AlignedWidth * path.output_components;
  {
    // One strip of 64 rows, reused for the whole page. For 100 colour pixels that is 384 * 64 =
    // 24576 bytes.
    uint64_t bytes = uint64_t(p.tps_StripRowStep) * kTapoStripRows;
    p.tps_StripBuffer = static_cast<uint8_t*>(GMM_alloc(TIMM_get_gmm(p.tps_PageAlloc), bytes, 0));
    if (!p.tps_StripBuffer) return page_fail(TAPO_STATUS_NO_MEMORY);
  }
  p.tps_Width = w;
  p.tps_Height = h;
  p.tps_Format = desc->tpd_Format;
  p.tps_RowStep = desc->tpd_RowStep;
  p.tps_RowsConsumed = 0;

  // Must precede the face start, since the engine takes the page's allocator from slot 0.
  ASTS_set(ctx->tc_Tios, 0, p.tps_PageAlloc);
  // One format describes both source and rows, because the builder sees strips that are already
  // converted. The face gets the true width and height, not the aligned ones.
  ARR_PixelFormat fmt{8, 0, 0, path.output_components, GCM_CST_ADDITIVE};
  p.tps_Face = e->teo_FaceStart(err, p.tps_Document, ctx->tc_NextPage, w, h, ctx->tc_ResX,
                                ctx->tc_ResY, &fmt, &fmt, true);
  if (!p.tps_Face) return page_fail(failure_status(ctx));
  ctx->tc_NextPage++;
  if (status) *status = TAPO_STATUS_OK;
  return true;
}

// Cuts the rows into strips, stores each one, and finishes and tears down the page after the last.
// The rows are used up before the call returns, so the caller may reuse its memory.
bool TAPO_put_lines(TAPO_Context* ctx, const uint8_t* rows, uint32_t count, uint32_t* status) {
  if (!ctx) return fail(status, TAPO_STATUS_NOT_READY);
  GER_Inst* err = tapo_err(ctx);
  GER_clear(err);
  TAPO_PageState& p = ctx->tc_Page;
  auto page_fail = [&](uint32_t s) {
    page_teardown(ctx);
    return fail(status, s);
  };
  // Tested before the page is, so an empty call succeeds even when no page is open.
  if (count == 0) {
    if (status) *status = TAPO_STATUS_OK;
    return true;
  }
  if (!p.tps_Face) return fail(status, TAPO_STATUS_NOT_READY);
  // While a page is open, tps_RowsConsumed is exact: only a page's last strip can be short, and
  // that one closes the page. The 64-bit sum cannot wrap.
  uint64_t end = uint64_t(p.tps_RowsConsumed) + count;
  if (end > p.tps_Height || !rows) return page_fail(TAPO_STATUS_BAD_ARGUMENT);
  // With a height of 130, calls of 64 and 66 rows are fine, as are 128 and 2. A first call of 100
  // is refused, since it is neither a multiple of 64 nor the end of the page.
  if (count % kTapoStripRows != 0 && end != p.tps_Height) return page_fail(TAPO_STATUS_BAD_ROW_COUNT);

  const TAPO_EngineOps* e = g_engine;
  const uint8_t* src = rows;
  uint32_t left = count;
  while (left > 0) {
    uint32_t n = left < kTapoStripRows ? left : kTapoStripRows;
    uint32_t r = p.tps_Height - p.tps_RowsConsumed;
    // Judged by the rows left on the page, not in this call. The count check above means that n
    // below 64 occurs only on the last strip.
    bool last = r <= kTapoStripRows;
    // The builder compresses the strip in place, so it always gets the page's own
    // buffer: the caller's rows are read, never written.
    if (!p.tps_WidthPadded && (!last || !p.tps_HeightPadded)) {
      if (p.tps_ConverterInUse) {
        convert_rows(p, src, p.tps_StripBuffer, p.tps_Width, n);
      } else {
        // One copy is enough: with no converter and a width that is a multiple of 64, source and
        // strip rows have the same step and no gaps.
        std::memcpy(p.tps_StripBuffer, src, uint64_t(p.tps_StripRowStep) * n);
      }
    } else {
      strip_pad(p, src, n, last);
    }
    uint8_t* strip = p.tps_StripBuffer;
    // Set again for each strip, because the receptor's band release clears the slot.
    ASTS_set(ctx->tc_Tios, 0, p.tps_PageAlloc);
    if (!e->teo_StripStore(err, p.tps_Face, n, kTapoStripRows, strip, true)) {
      return page_fail(failure_status(ctx));
    }
    // Counts a short strip as 64 to meet the aligned height: 130 rows give 64, 128, 192, and 192
    // finishes the page.
    p.tps_RowsConsumed += kTapoStripRows;
    left -= n;
    if (p.tps_RowsConsumed >= p.tps_AlignedHeight) {
      GER_clear(err);
      ASTS_set(ctx->tc_Tios, 0, p.tps_PageAlloc);
      bool ok = e->teo_FaceFinish(err, p.tps_Face);
      // Cleared whether or not the finish succeeded, so that teardown does not discard a face that
      // was already finished.
      p.tps_Face = nullptr;
      // The status is taken before teardown makes further engine calls.
      uint32_t s = ok ? TAPO_STATUS_OK : failure_status(ctx);
      page_teardown(ctx);
      if (!ok) return fail(status, s);
      // Teardown has zeroed the page state, so the loop must not go round again. No rows are left
      // over, as `end` was checked against the height.
      break;
    }
    src += uint64_t(kTapoStripRows) * p.tps_RowStep;
  }
  if (status) *status = TAPO_STATUS_OK;
  return true;
}

void TAPO_close(TAPO_Context* ctx) {
  if (!ctx) return;
  // The page goes first, because its teardown still uses the slot and allocators that
  // instance_destroy removes.
  page_teardown(ctx);
  instance_destroy(ctx);
}

bool tapo_capabilities_init_cb(ARR_ReceptorCapabilities* caps, uint64_t block_size, uint64_t alignment,
                               const uint8_t* attr_table, uint64_t decoder_block_size, uint64_t further) {
  // The offered decoder block size is ignored in favour of the fixed 4 MiB that
  // tapo_receptor_create also passes. The settings below follow the defaults so that they override
  // them. The banded fillmap height is 1 here, against 4 in TAPO_set_parameters.
  DUDU_default_capabilities(caps, block_size, alignment, attr_table, kTapoDecoderBlockBytes, further);
  (void)decoder_block_size;
  caps->apc_BandedRocSizeLimit = -1;
  caps->apc_SerFillmapVersion = 300;
  caps->apc_MaxJobsInQueue = 0;
  caps->apc_NBandsBeforePrint = 0;
  caps->apc_BandedFillmapHeight = 1;
  caps->apc_IsGreyDetectEnabled = true;
  caps->apc_IsBiLevelDetectEnabled = true;
  return true;
}
