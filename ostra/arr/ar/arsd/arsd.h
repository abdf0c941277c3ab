// ARSD: the software fillmap byte stream. A finished canvas (a whole face, the
// opening part of a banded face, or one band of it) is written as a tagged,
// little-endian, unpadded record stream: the opening bytes and version block, the
// canvas record, colour tickets, the decompression schedule, the fillmap data, the
// MDCS and level-appearance records, the fills and groups, the images, and the end
// byte. Every field goes through the ASUS writers; a writer stops at its first
// failed field and nothing written is taken back.
#pragma once

#include <cstdint>

#include "ostra/convert/arr-colour-value.h"
#include "ostra/convert/arr-pixel-format.h"

struct ARR_Receptor;
struct ARR_Canvas;
struct GIO_Stream;
struct GER_Inst;
struct TIME2W_MetricSet;
struct TIMM_Inst;
struct ARFS_Inst;
struct ARFS_Fill;
struct ARFS_FillColourCtl;
struct ARFS_Converter;
struct ARFS_GradientStop;
struct ARFS_TransferCtx;
struct AR_Store;
struct ACDI_Inst;

// Record tags.
inline constexpr uint8_t kArsdTagEnd = 2;
inline constexpr uint8_t kArsdTagCanvas = 3;
inline constexpr uint8_t kArsdTagRenderSets = 4;
inline constexpr uint8_t kArsdTagFill = 5;
inline constexpr uint8_t kArsdTagGroup = 6;
inline constexpr uint8_t kArsdTagLevel = 7;
inline constexpr uint8_t kArsdTagMdcs = 8;
inline constexpr uint8_t kArsdTagImages = 9;
inline constexpr uint8_t kArsdTagSchedule = 10;
inline constexpr uint8_t kArsdTagStrip = 11;
inline constexpr uint8_t kArsdTagTaskRow = 12;
inline constexpr uint8_t kArsdTagTaskColumn = 13;
inline constexpr uint8_t kArsdTagTaskOther = 14;
inline constexpr uint8_t kArsdTagTicket = 15;
inline constexpr uint8_t kArsdTagBlock = 16;
inline constexpr uint8_t kArsdTagRocBand = 17;
inline constexpr uint8_t kArsdTagRocStart = 18;
inline constexpr uint8_t kArsdTagBandedCanvas = 19;
inline constexpr uint8_t kArsdTagBandedEnd = 20;

inline constexpr uint32_t kArsdBandFace = 0xFFFFFFFFu;       // band id of a face canvas
inline constexpr uint32_t kArsdBandEndMarker = 0xFFFFFFFEu;  // band id of the closing canvas
inline constexpr uint16_t kArsdNotWritten = 0xFFFF;           // a fill's written mark before it is written

// The host's serialisation hook (the receptor's third optional context word, kept
// only when the renderer converts colours). Word 2 writes a colour space descriptor,
// word 4 a colour ticket.
struct ARR_SerialiseHook {
  void* ash_Context;
  void* ash_Word1;
  bool (*ash_WriteDescriptor)(void* context, void* descriptor, GIO_Stream* stream);
  void* ash_Word3;
  bool (*ash_WriteTicket)(void* ticket, GIO_Stream* stream, void* unused, bool flag);
};

// ---- framing ----

// Writes the stream of one canvas (face, band or the closing band). False, with the
// closing error in err, when a record fails; a refused output ends as ARR 5, any other
// write failure as 0x20003.
bool AR_serialise_fillmap(ARR_Receptor* receptor, ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err,
                          TIME2W_MetricSet* face_metrics, uint32_t metric_index);
// The section of one band of a banded face, closed by 20 (and 2 after the last band).
bool arsd_serialise_banded_store(ARR_Receptor* receptor, ARR_Canvas* canvas, ARR_SerialiseHook* hook,
                                 uint16_t version, GIO_Stream* stream, GER_Inst* err, TIME2W_MetricSet* metrics);

// The banded ROC image section's writers: the image store's header and one-band
// writers unless others are set (null sets them back). The band writer says whether
// it wrote the last band.
struct ARSD_BandedRocWriters {
  bool (*abr_Header)(ACDI_Inst* images, GIO_Stream* stream, GER_Inst* err);
  bool (*abr_Band)(ACDI_Inst* images, GIO_Stream* stream, GER_Inst* err, bool* last);
};
void arsd_banded_roc_writers_set(const ARSD_BandedRocWriters* writers);

// ---- canvas, MDCS and level appearances ----

bool arsd_serialise_canvas(ARR_Canvas* canvas, ARR_Receptor* receptor, GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_canvas_block(ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_banded_canvas(ARR_Canvas* canvas, ARR_Receptor* receptor, GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_mdcs(ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_level_appearances(ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err);
// Maps a fixed-point gradient operand to its floating-point kind (5 -> 1, 6 -> 4),
// moving its conversion code and storing the new serial id in the fill; any other
// operand gives the fill's serial id unchanged.
uint32_t arsd_la_operator_map(ARFS_Inst* fills, uint32_t fill_id, uint32_t* code, uint8_t* mark);

// ---- fillmap data, images, schedule, colour tickets ----

bool arsd_serialise_render_sets(ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_images(ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_record10(ARR_Canvas* canvas, GIO_Stream* stream, uint16_t version, GER_Inst* err);
bool arsd_serialise_colour_ticket(ARR_Receptor* receptor, ARR_Canvas* canvas, GIO_Stream* stream,
                                  ARR_SerialiseHook* hook, GER_Inst* err);

// The image record after its tag: raw entries, then q-tables, codec header and the
// compressed entries of band b (all images for a store that is not banded).
bool ACDI_software_serialise(ACDI_Inst* images, GIO_Stream* stream, uint8_t band, GER_Inst* err);
bool acdi_software_raw_serialise(ACDI_Inst* images, GIO_Stream* stream, uint8_t band, GER_Inst* err);
bool acdi_software_roc_serialise(ACDI_Inst* images, GIO_Stream* stream, uint8_t band, GER_Inst* err);
// Nothing calls it: lays nothing out, raises ARR 1 and answers 0.
uint32_t ACDI_hardware_banded_serialise(TIMM_Inst* mem, ACDI_Inst* images, void* unused, GER_Inst* err);

// Metric sets: null while the metric service is not started.
TIME2W_MetricSet* arsd_metrics_create(bool serialiser, uint32_t document_id, uint32_t face_id, TIMM_Inst* alloc);
TIME2W_MetricSet* arsd_banded_timing_metrics_create(uint32_t document_id, uint32_t face_id, uint32_t band_id);
TIME2W_MetricSet* arsd_banded_store_metrics_create(uint32_t document_id, uint32_t face_id, uint32_t band_id);

// ---- fills ----

bool arsd_serialise_fills(ARR_Canvas* canvas, GIO_Stream* stream, ARR_SerialiseHook* hook, uint16_t version,
                          GER_Inst* err);
bool arsd_serialise_groups(ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_fill_header(ARFS_Inst* fills, const ARFS_Fill* fill, uint32_t kind, GIO_Stream* stream,
                                GER_Inst* err);
bool arsd_serialise_fill_colour(ARFS_Inst* fills, const ARFS_FillColourCtl* ctl, GIO_Stream* stream,
                                ARR_SerialiseHook* hook, GER_Inst* err);
bool arsd_serialise_fill_block5(GIO_Stream* stream, GER_Inst* err, uint8_t value);
bool arsd_serialise_fill_block9(GIO_Stream* stream, GER_Inst* err);
bool arsd_serialise_two_colour_block(const ARFS_GradientStop* a, const ARFS_GradientStop* b, GIO_Stream* stream,
                                     GER_Inst* err);
// All fills of the kind not yet written (kinds 5 and 6 in their f64 form, then block 9).
bool arsd_serialise_fills_type1(ARR_Canvas* canvas, GIO_Stream* stream, ARR_SerialiseHook* hook, GER_Inst* err);
bool arsd_serialise_fills_type4(ARR_Canvas* canvas, GIO_Stream* stream, ARR_SerialiseHook* hook, GER_Inst* err);
bool arsd_serialise_fills_type1_fixed(ARR_Canvas* canvas, GIO_Stream* stream, ARR_SerialiseHook* hook, GER_Inst* err);
bool arsd_serialise_fills_type4_fixed(ARR_Canvas* canvas, GIO_Stream* stream, ARR_SerialiseHook* hook, GER_Inst* err);
bool arsd_serialise_fill_type1(const ARFS_Fill* fill, ARFS_Inst* fills, ARR_Receptor* receptor, GIO_Stream* stream,
                               ARR_SerialiseHook* hook, GER_Inst* err);
bool arsd_serialise_fill_type4(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* stream, ARR_SerialiseHook* hook,
                               GER_Inst* err);
// Kinds 5 and 6 under their own kind bytes; nothing in the system calls them.
bool arsd_serialise_fill_type5(const ARFS_Fill* fill, ARFS_Inst* fills, ARR_Receptor* receptor, GIO_Stream* stream,
                               ARR_SerialiseHook* hook, GER_Inst* err);
bool arsd_serialise_fill_type6(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* stream, ARR_SerialiseHook* hook,
                               GER_Inst* err);
bool arsd_serialise_matrix_double(GIO_Stream* stream, const double m[6], GER_Inst* err);
bool arsd_serialise_matrix_fixed(GIO_Stream* stream, const int64_t m[6], GER_Inst* err);
// A stop list from any of its records: each stop preceded by 1, the last by 0.
bool arsd_serialise_gradient_stops(GIO_Stream* stream, const ARFS_GradientStop* stop, GER_Inst* err);
bool arsd_serialise_gradient_stop(GIO_Stream* stream, const ARFS_GradientStop* stop, GER_Inst* err);
bool arsd_serialise_gradient_stops_fixed(GIO_Stream* stream, const ARFS_GradientStop* stop, GER_Inst* err);
bool arsd_serialise_gradient_stop_fixed(GIO_Stream* stream, const ARFS_GradientStop* stop, GER_Inst* err);
// Size of a stop as written: 16 and its two colour values.
uint32_t arsd_two_colour_size(const ARFS_GradientStop* stop);

bool ASUS_serialise_colour_value(const ARR_ColourValue* colour, GIO_Stream* stream, GER_Inst* err);
uint32_t ASUS_colour_value_size(const ARR_ColourValue* colour);
bool ARSD_serialise_pixel_format(GIO_Stream* stream, const ARR_PixelFormat* format, GER_Inst* err);
bool arsd_serialise_arfs_converter(ARR_Receptor* receptor, GIO_Stream* stream, ARR_SerialiseHook* hook,
                                   ARFS_Inst* fills, const ARFS_Converter* converter, GER_Inst* err);

// Transfer-function tables: callback(user, tables, 1, 8, 256, 4, flag) fills four
// 256-entry tables; a callback that fails leaves the identity.
using ARSD_TransferFn = bool (*)(void* user, uint8_t** tables, uint32_t one, uint32_t bits, uint32_t entries,
                                 uint32_t count, uint8_t flag);
inline constexpr uint32_t kArsdTransferTables = 4;
inline constexpr uint32_t kArsdTransferEntries = 256;
ARFS_TransferCtx* arsd_transfer_fn_context_create(AR_Store* ar_store, void* user, ARSD_TransferFn callback,
                                                  uint8_t flag);
void arsd_transfer_fn_context_update(ARFS_TransferCtx* ctx, void* user, ARSD_TransferFn callback, uint8_t flag);
bool arsd_serialise_transfer_fn_context(GIO_Stream* stream, ARFS_Inst* fills, void* user, ARSD_TransferFn callback,
                                        uint8_t flag, GER_Inst* err);
// Applies the tables in place to count samples of each channel, step bytes apart.
bool arsd_transfer_fn_apply(const ARFS_TransferCtx* ctx, uint8_t* const* channels, uint32_t step, uint32_t bits,
                            int32_t count, int32_t channel_count);

// ---- readers (nothing in the system calls them) ----

// Refuses with ARR 3 a value whose depth is not 1..16 or 32, or whose values do not
// fit the record, as for a short read.
bool ASUS_deserialise_colour_value(ARR_ColourValue* colour, GIO_Stream* stream, GER_Inst* err);
bool arsd_deserialise_gradient_stop_float(ARFS_GradientStop* stop, GIO_Stream* stream, GER_Inst* err);
// Reads a stop list into the store's scratch chain; *count receives the stop positions.
bool arsd_deserialise_gradient_stops_float(uint32_t* count, ARFS_GradientStop** list, ARFS_Inst* fills,
                                           GIO_Stream* stream, GER_Inst* err);

// A flat-colour MDCS (state 0) keeps the address of its colour record, a record of
// the MDCS store's colour pool, in its first two id words. The record holds the
// byte count of its colour, its attribute value, and the colour bytes from byte 8.
struct ARSD_MdcsColour {
  uint16_t amc_Bytes;
  uint8_t amc_Attribute;
  uint8_t amc_Spare[5];
};
static_assert(sizeof(ARSD_MdcsColour) == 8);
inline const uint8_t* arsd_mdcs_colour_bytes(const ARSD_MdcsColour* c) {
  return reinterpret_cast<const uint8_t*>(c + 1);
}
