// VUVO: the image builder. It takes a page raster in 64-row strips, classifies the
// rows' colours, collects them band by band in a flattened image of the face's
// stores, and ships every finished band to the receptor as a canvas with its own
// element manager, fillmap store and decompression schedule.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/convert/arr-pixel-format.h"

struct GER_Inst;
struct GAM_Inst;
struct TIMM_Inst;
struct TIOS_Inst;
struct ARR_Receptor;
struct AP_DocumentHandle;
struct AP_FaceHandle;

inline constexpr uint32_t kVuvoStripRows = 64;     // rows of a strip; also the flattened image's tile
inline constexpr uint32_t kVuvoWidthAlign = 64;    // the aligned width is a multiple of this

struct VUVO_ImageBuilder {
  TIMM_Inst* vib_Alloc;          // "ARR Img Builder"; holds this record
  GAM_Inst* vib_BlockAlloc;      // the receptor's
  TIOS_Inst* vib_Tios;           // the receptor's
  ARR_Receptor* vib_Receptor;
  GER_Inst* vib_Err;
};

struct VUVO_DocumentContext {
  VUVO_ImageBuilder* vdc_Builder;
  AP_DocumentHandle* vdc_Document;
  uint32_t vdc_DocumentIndex;
  TIMM_Inst* vdc_Alloc;          // the builder's
};

// The builder's canvas: the receptor's record, then the canvas's own stores, which
// acv_FaceStore points at.
struct VUVO_Canvas {
  ARR_Canvas vcv_Canvas;
  AR_FaceStore vcv_FaceStore;
  ARR_Receptor* vcv_Receptor;
};
static_assert(offsetof(VUVO_Canvas, vcv_Canvas) == 0, "the receptor sees the canvas record");

struct VUVO_FaceContext {
  VUVO_DocumentContext* vfc_Document;
  uint32_t vfc_FaceIndex;
  uint32_t vfc_ResX, vfc_ResY;
  TIMM_Inst* vfc_Alloc;          // the face allocator; holds this record
  AR_Store* vfc_Store;
  AP_FaceHandle* vfc_Face;
  VUVO_Canvas* vfc_Canvas;       // the band being built, or null
  uint32_t vfc_Band[4];          // x0, y0, x1, y1 of the band being built (exclusive ends)
  uint32_t vfc_MdcsId;           // the flattened image's MDCS, fill and image
  uint32_t vfc_FillId;
  uint32_t vfc_ImageId;
  ACDI_WriteHandle vfc_Writer;   // awh_State 0xFFFFFFFF once closed
  uint16_t vfc_NextBand;
  uint16_t vfc_NextTileRow;      // first tile row of the next band shipped
  uint32_t vfc_Width, vfc_Height;
  uint32_t vfc_AlignedWidth;
  uint32_t vfc_BandRows;         // rows stored in the current band
  uint32_t vfc_FaceRows;         // rows stored in the face
  uint8_t vfc_Banded;
  ARR_PixelFormat vfc_RowFormat;
};

// Creates the builder's allocator on the receptor's block allocator and the builder.
// Null with the error raised on failure.
VUVO_ImageBuilder* VUVO_image_builder_init(GER_Inst* err, ARR_Receptor* receptor);
// Frees the builder and destroys its allocator. A null builder is ignored.
void VUVO_image_builder_destroy(VUVO_ImageBuilder* builder);

// Starts a document on the receptor. Null with the error raised on failure.
VUVO_DocumentContext* VUVO_rendered_doc_start(VUVO_ImageBuilder* builder, uint32_t document_index);
// Releases the document and frees the context. A null context is ignored.
void VUVO_rendered_doc_finish(VUVO_DocumentContext* doc);

// Starts a face of width x height pixels whose rows come in `row` format (the face's
// classification and images go by it). A page of width or height 0 is refused. A banded
// face (deliver_in_bands, or two bands or more) is announced with a face canvas at once.
// Null with the error raised on failure; nothing made here is left behind.
VUVO_FaceContext* VUVO_rendered_face_start(GER_Inst* err, VUVO_DocumentContext* doc, uint32_t face_index,
                                           uint32_t width, uint32_t height, uint32_t res_x, uint32_t res_y,
                                           const ARR_PixelFormat* source, const ARR_PixelFormat* row,
                                           bool deliver_in_bands);
// Stores `rows` rows (1..strip_height; fewer only for the page's last strip) held in
// a buffer of strip_height rows of aligned width pixels each, which the image store
// pads (and may change) in place.
// strip_height must be 64. A band whose last row arrives is shipped; with
// empty_after_band the image store's job data is emptied after it.
bool VUVO_image_strip_store(GER_Inst* err, VUVO_FaceContext* face, uint32_t rows, uint32_t strip_height,
                            uint8_t* data, bool empty_after_band);
// Ships what is left, finishes the face and frees the context. The context is gone
// afterwards whatever the result: a failure (a face not complete, a band that would
// not ship) raises into err, posts the error to the face and frees what the builder
// held, as a discard does.
bool VUVO_rendered_face_finish(GER_Inst* err, VUVO_FaceContext* face);
// Abandons the face: posts "Face discarded" to it and frees everything the builder
// holds (a face canvas still attached is finished through the receptor).
bool VUVO_rendered_face_discard(VUVO_FaceContext* face);
AP_FaceHandle* VUVO_face_get_receptor_face(VUVO_FaceContext* face);

// The strip buffer a caller needs for a page width: aligned width x components x 64
// bytes. Nothing in the system calls it.
uint64_t vuvo_strip_buffer_size(uint32_t width, uint32_t components, uint32_t* aligned_width,
                                uint32_t* strip_height);

// ---- pieces the tests and the receptors reach ----

// The canvas's finish function: destroys its face store and frees it.
bool vuvo_canvas_free(ARR_Canvas* canvas);
// The release record's function: drops the band's fillmap. Always true.
bool vuvo_canvas_fillmap_release(void* release_record);
// The 18 geometry words of a band at (x, y) of w x h pixels on tw x th tiles.
void vuvo_band_geometry_init(uint32_t geometry[kArrCanvasGeometryWords], uint32_t x, uint32_t y, uint32_t w,
                             uint32_t h, uint32_t tw, uint32_t th, uint32_t pw, uint32_t ph);
// The class of one classification strip of `rows` rows of `width` pixels, `stride`
// pixels apart, by the store's format, thresholds and tolerance (AR_CLASS_*).
uint32_t vuvo_strip_classify(const AR_Store* store, const uint8_t* rows, uint32_t width, uint32_t count,
                             uint32_t stride);
