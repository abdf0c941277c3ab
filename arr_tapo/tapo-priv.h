// Inside the front door: the context, the page state, the output sink, the status
// rules and the seam through which a page reaches its receptor and image builder.
// Included by tapo.cpp and by its tests only.
#pragma once

#include <cstdint>

#include "arr_tapo/tapo.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/convert/arr-pixel-format.h"
#include "ostra/convert/pixconv.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"

struct GAM_Inst;
struct GER_Inst;
struct GER_InstLegacy;
struct GMM_Inst;
struct GOS_Inst;
struct LOG_Inst;
struct TIMM_Inst;
struct TIOS_Inst;
struct VUVO_ImageBuilder;
struct VUVO_DocumentContext;
struct VUVO_FaceContext;

inline constexpr uint32_t kTapoErrorBytes = 512;
inline constexpr uint64_t kTapoBlockBytes = 4096;
inline constexpr uint64_t kTapoReceptorBlockBytes = 32768;
inline constexpr uint64_t kTapoReceptorAlignment = 32;
inline constexpr uint64_t kTapoDecoderBlockBytes = 0x400000;

// The driver's output callback and its user data: what the stream's flush hands on.
struct TAPO_OutputPair {
  TAPO_OutputFn top_Fn;
  void* top_User;
};

// One per page, from its own allocator; owned by the page's receptor once created.
struct TAPO_OutputSink {
  GMM_Inst* tos_Alloc;             // the page-output allocator that holds the sink
  GIO_FlushCallback tos_Flush;     // tapo_output_write
  TAPO_OutputPair* tos_Pair;       // the page state's pair
  uint8_t* tos_Buffer;             // the driver's output buffer
  uint32_t tos_BufferSize;
  uint8_t tos_Flag;                // the stream's flush-on-request flag, always 1
};

struct TAPO_PageState {
  uint32_t tps_Width, tps_Height;
  uint32_t tps_RowStep;            // bytes between source rows
  uint32_t tps_Format;
  uint32_t tps_RowsConsumed;       // 64 per stored strip, also for a short last one
  ARR_Receptor* tps_Receptor;
  VUVO_ImageBuilder* tps_Builder;
  VUVO_DocumentContext* tps_Document;
  VUVO_FaceContext* tps_Face;
  TAPO_OutputPair tps_Output;
  TIMM_Inst* tps_PageAlloc;
  uint32_t tps_AlignedWidth, tps_AlignedHeight;
  uint8_t tps_WidthPadded, tps_HeightPadded;
  uint8_t tps_SourceComponents;
  uint8_t tps_OutputBytesPerPixel;
  uint32_t tps_StripRowStep;       // output bytes per pixel * aligned width
  uint8_t* tps_StripBuffer;        // 64 strip rows
  ARR_PixelConverter tps_Converter;
  uint8_t tps_ConverterInUse;
};

struct TAPO_Context {
  GMM_Inst* tc_Gmm;                // "TAPO_GMM": the context and the log
  GAM_Inst* tc_Gam;                // "TAPO-GAM"
  GER_InstLegacy* tc_Error;        // "tapo: "
  TIOS_Inst* tc_Tios;              // "ARR-IB"
  LOG_Inst* tc_Log;
  uint32_t tc_LogLevel;
  uint32_t tc_NextDocument;
  uint32_t tc_NextPage;
  // The host table is the instance's own, so two instances in one process never
  // answer each other's receptors.
  ARR_HostInterface tc_HostTable;
  ARR_HostInterface* tc_Host;
  ARR_ReceptorCapabilities tc_Caps;  // the render record of every page's receptor
  uint16_t tc_ResX, tc_ResY;       // tc_ResX 0: parameters not set
  uint32_t tc_MaxWidth, tc_MaxHeight;
  TAPO_PageState tc_Page;
  TAPO_ColourClassFn tc_ColourClasses;
  char tc_DocumentName[kTapoNameBytes];
  uint32_t tc_StoredCategory, tc_StoredNumber;  // from the host's last error report
  GOS_Inst* tc_Gos;
};

// The status for the holder's error (1 when it holds none); the stored host error
// stands in for a failed callback.
uint32_t tapo_status_from_ger(const TAPO_Context* ctx);
// The status for a platform errno-style code.
uint32_t tapo_status_from_errno(int32_t code);

// The flush callback of the page's output stream: hands the buffer to the driver.
uint8_t tapo_output_write(GIO_FlushRecord* record);
// Opens the page's output stream over the sink; null with ARR_ErrNum 3 raised.
GIO_Stream* serialise_buffer_open(TAPO_OutputSink* sink, uint32_t document_id, uint32_t face_id,
                                  GER_Inst* err);
// Frees the sink and its allocator and clears the holder.
void tapo_output_close(TAPO_OutputSink** holder);

// The capability callback of the page's receptor: DUDU's defaults with the front
// door's settings.
bool tapo_capabilities_init_cb(ARR_ReceptorCapabilities* caps, uint64_t block_size, uint64_t alignment,
                               const uint8_t* attr_table, uint64_t decoder_block_size, uint64_t further);

// What a page needs of the serialising receptor and the image builder. The receptor
// creation takes over the sink: on failure it has released it already.
struct TAPO_EngineOps {
  ARR_Receptor* (*teo_ReceptorCreate)(TAPO_Context* ctx, TAPO_OutputSink* sink, GER_Inst* err);
  VUVO_ImageBuilder* (*teo_BuilderInit)(GER_Inst* err, ARR_Receptor* r);
  void (*teo_BuilderDestroy)(VUVO_ImageBuilder* b);
  VUVO_DocumentContext* (*teo_DocStart)(VUVO_ImageBuilder* b, uint32_t document_index);
  void (*teo_DocFinish)(VUVO_DocumentContext* d);
  VUVO_FaceContext* (*teo_FaceStart)(GER_Inst* err, VUVO_DocumentContext* d, uint32_t face_index,
                                     uint32_t width, uint32_t height, uint32_t res_x,
                                     uint32_t res_y, const ARR_PixelFormat* source,
                                     const ARR_PixelFormat* rows, bool in_bands);
  // The strip is the page's buffer: the builder may write into it.
  bool (*teo_StripStore)(GER_Inst* err, VUVO_FaceContext* f, uint32_t rows, uint32_t strip_height,
                         uint8_t* data, bool empty_after_band);
  bool (*teo_FaceFinish)(GER_Inst* err, VUVO_FaceContext* f);
  bool (*teo_FaceDiscard)(VUVO_FaceContext* f);
  AP_FaceHandle* (*teo_FaceReceptorFace)(VUVO_FaceContext* f);
};

// The engine the front door drives.
extern const TAPO_EngineOps kTapoEngineOps;
// Replaces the engine for the pages started from now on (tests); null restores
// kTapoEngineOps. Returns the previous table.
const TAPO_EngineOps* tapo_set_engine_ops(const TAPO_EngineOps* ops);
