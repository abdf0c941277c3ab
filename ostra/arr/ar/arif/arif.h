// AR store: the page-level store of one face. It holds the face's fill store and
// element manager, its colour ticket and channel names, the pixel formats, the
// colour-classification settings and the per-strip colour classes.
#pragma once

#include <atomic>
#include <cstdint>

#include "ostra/convert/arr-pixel-format.h"

struct TIMM_Inst;
struct ARR_Receptor;
struct ARCM_Inst;
struct ARFS_Inst;
struct TIME2W_MetricSet;

inline constexpr int kArStoreChannelNames = 8;

// Flat-colour classes, in rising order of what a page needs.
enum : int32_t {
  AR_CLASS_NONE = 0,
  AR_CLASS_WHITE = 1,
  AR_CLASS_BLACK = 2,
  AR_CLASS_NEAR_BLACK = 3,
  AR_CLASS_GREY = 4,
  AR_CLASS_COLOUR = 5,
};

// The record is followed by ars_StripCount strip classes (at least one).
struct AR_Store {
  TIMM_Inst* ars_Alloc;                 // the face allocator that holds the record
  void* ars_CreatorWords[2];            // the working and secondary-store allocators
  ARR_Receptor* ars_Receptor;
  ARCM_Inst* ars_ElementManager;
  void* ars_MdcsWords[2];
  const void* ars_ElementInfo;          // element-manager information interface
  ARFS_Inst* ars_FillStore;
  void* ars_CscInterface;               // the receptor's second optional context word
  void* ars_GcmInterface;               // and its first
  uint32_t ars_TicketIndex;             // 0xFFFFFFFF: no face ticket
  ARR_PixelFormat ars_SourceFormat;
  ARR_PixelFormat ars_RowFormat;
  uint32_t ars_NamedChannels;
  char* ars_ChannelNames[kArStoreChannelNames];
  std::atomic<uint32_t> ars_RefCount;   // 1 at creation, +1 per canvas
  uint32_t ars_BandHeight;
  uint32_t ars_BandCount;
  uint32_t ars_DocumentIndex;
  uint32_t ars_FaceIndex;
  uint32_t ars_Depth;                   // 0 for a face store
  uint8_t ars_Banded;
  uint8_t ars_FaceStarted;              // set by the image builder when the face starts
  TIME2W_MetricSet* ars_Metrics;
  uint16_t ars_SerFillmapVersion;
  uint16_t ars_TileWidth;
  uint16_t ars_TileHeight;
  uint8_t ars_TileWidthPower;
  uint8_t ars_TileHeightPower;
  uint8_t ars_GreyDetection;
  uint8_t ars_BiLevelDetection;
  uint16_t ars_GreyTolerance;           // additive colours, 0..65535
  uint16_t ars_GreyToleranceSub;        // subtractive colours
  uint16_t ars_BlackThresholds[3];
  uint16_t ars_WhiteThresholds[3];
  int32_t ars_FlatClass;                // AR_CLASS_*, 0 at creation
  uint32_t ars_PageClass;
  uint32_t ars_StripCount;
  uint32_t ars_StripHeight;
};

// The strip classes that follow the record.
inline uint32_t* AR_store_strip_classes(AR_Store* store) {
  return reinterpret_cast<uint32_t*>(store + 1);
}

struct ACDF_Inst;
struct ACDI_Inst;
struct AP_FaceHandle;
struct GER_Inst;
struct ARR_GcmInterface;

// What a canvas holds of the page's stores.
struct AR_FaceStore {
  ARCM_Inst* afs_ElementManager;        // canvas-level; its second word is the decompression manager
  const void* afs_CanvasInfo;
  ACDF_Inst* afs_Fillmaps;
  const void* afs_FillmapInfo;
  ACDI_Inst* afs_Images;                // the fill store's image store
  AR_Store* afs_ArStore;                // one reference
  uint32_t afs_TopRow;
  uint32_t afs_BandIndex;               // below 255 when set
  TIME2W_MetricSet* afs_Metrics;
};

// Information interfaces: a table of functions, each given the address of the
// interface pointer inside its owner.
using ARR_InfoFn = uintptr_t (*)(void* info);
inline constexpr int kArInfoSlots = 8;
extern const ARR_InfoFn kArElementInfoTable[kArInfoSlots];

// What the colour-management layer's descriptor pointers give the store: the
// colour space's channel count and names.
struct AR_CsdChannels {
  uint8_t acd_Count;
  const char* acd_Names[kArStoreChannelNames];
};

// Creates the store of a face with n strip classes (n from the page rectangle and
// the render record's strip height), its fill store and element manager, and band 0's
// rectangle in band0 (when given). Raises and answers null on failure.
AR_Store* AR_store_create(TIMM_Inst* alloc, void* creator0, void* ignored, void* creator1, GER_Inst* err,
                          ARR_Receptor* receptor, const ARR_PixelFormat* source, const ARR_PixelFormat* row,
                          void* ticket, uint8_t grey, uint8_t bilevel, const uint16_t black[3],
                          const uint16_t white[3], const uint32_t page[4], uint8_t fill_option,
                          uint32_t band_count, uint32_t band_height, uint8_t skip_images, void* image_extra,
                          uint32_t document, uint32_t face, AP_FaceHandle* face_handle, uint32_t band0[4]);
// A child store for a rendered image: one band of the rectangle's height, depth one
// below the parent, the parent's creator and context words, thresholds, tolerances,
// source format and colour ticket; detection off. Null (raised) on failure.
AR_Store* AR_rendered_image_store_create(TIMM_Inst* alloc, GER_Inst* err, AR_Store* parent, ARR_Receptor* receptor,
                                         const uint32_t rect[4], uint8_t grey, void* csc, uint32_t document,
                                         uint32_t face, AP_FaceHandle* face_handle);
// Drops a reference; the last one frees the store. False when a part failed to delete.
bool AR_store_destroy(AR_Store* store);
// One more reference (a canvas of the face).
void AR_store_keep(AR_Store* store);
// Deletes the canvas's decompression manager and element manager and drops its AR
// store reference.
bool AR_face_store_destroy(AR_FaceStore* face_store);
// Adds the face's ticket to the fill store and copies its channel names; -1 on failure.
int32_t ar_face_colour_ticket_add_to_store(AR_Store* store, TIMM_Inst* alloc, GER_Inst* err, void* ticket,
                                           const ARR_GcmInterface* gcm);
// The flag byte of an MDCS of the canvas; false for an id that names none.
bool ar_mdcs_flag_query(AR_FaceStore* face_store, uint32_t mdcs_id);
void arif_get_colour_classes(AR_FaceStore* face_store, uint32_t* page_class, uint32_t* strip_height,
                             uint32_t* strip_count, uint32_t** strip_classes);
bool ar_is_minus_one(int8_t v);
// The canvas decompression manager's block count (0 without one) and its confirmation.
uint32_t ar_store_arim_buffer_count(AR_FaceStore* face_store);
bool ar_store_arim_buffers_confirm(AR_FaceStore* face_store, uint32_t count);

// The memory a face (and, with two or more bands, its band) needs, in allocator blocks;
// *remaining (when given) the room left under `limit`.
struct ARR_Canvas;
uint64_t ar_face_job_size_estimate(ARR_Canvas* canvas, uint32_t threads, uint64_t face_bytes, uint64_t band_bytes,
                                   bool with_images, bool no_block, uint64_t limit, uint64_t* remaining);

// Face memory management.
bool AR_face_st_mem_manage_init(AP_FaceHandle* face, bool managed, GER_Inst* err);
bool ar_mem_mng_fmap_gen_start(AP_FaceHandle* face, GER_Inst* err);
// used receives the face allocator's growth since the start (when given).
bool ar_mem_mng_fmap_gen_finish(AP_FaceHandle* face, GER_Inst* err, uint64_t* used);
