// ACDI: the image store of a fill store. Every image a bitmap fill shows is a record
// in one of two pools (compressed images, raw images), named by an ACDI_ImageId.
// This header is the store's contract with the fill and element stores.
#pragma once

#include <cstdint>

#include "ostra/arr/as/asbd/asbd.h"
#include "ostra/convert/arr-pixel-format.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct GER_Inst;
struct ARR_ReceptorCapabilities;

// An image id: bit 30 set names the raw pool (pool id in the low 30 bits), clear
// the compressed pool. kAcdiNoImage names nothing.
using ACDI_ImageId = uint32_t;
inline constexpr uint32_t kAcdiRawPoolBit = 0x40000000u;
inline constexpr uint32_t kAcdiNoImage = 0xFFFFFFFFu;

// Image kinds.
inline constexpr uint32_t kAcdiKindCompressed = 4;
inline constexpr uint32_t kAcdiKindRaw = 5;
inline constexpr uint32_t kAcdiKindRawOther = 6;

struct ACDI_Inst;

// The leading part of every image record.
struct ACDI_ImageInfo {
  uint32_t aii_Width;
  uint32_t aii_Height;
  uint16_t aii_TilesAcross;       // width / 64
  uint16_t aii_TilesDown;         // height / 64
  uint64_t aii_RawBytes;          // row bytes * height
  ARR_PixelFormat aii_Format;     // of this record's part
  uint8_t aii_ComponentBits;
  uint16_t aii_BitsPerPixel;      // (channels + alpha) * component bits of this part
  uint8_t aii_Reserved;
  uint32_t aii_RowBytes;
  uint32_t aii_Kind;              // kAcdiKind*, any other value deferred
  uint64_t aii_DataBytes;
  uint64_t aii_Memory;
  uint32_t aii_State;             // 1 while being compressed or read, 2 when idle
  uint16_t aii_Flags;             // bit 1: an extra buffer counted apart
  uint8_t aii_BandMarks;          // bit b: used by marked band b (0..3)
  uint32_t aii_FormatCode;        // 3
  uint16_t aii_PartKind;          // 1 first part, 5 continuation part
  uint32_t aii_DecoColumns;
  uint32_t aii_DecoRows;
  uint8_t aii_Reserved2;
};

// One writer of a flattened image part; further parts chain through awh_Next.
struct ACDI_WriteHandle {
  ACDI_Inst* awh_Store;
  ACDI_ImageId awh_ImageId;       // kAcdiNoImage before begin and after a failed begin
  void* awh_Record;
  ACHD_CmpHandle awh_Cmp;
  ACDI_WriteHandle* awh_Next;
  uint32_t awh_State;             // 0xFFFFFFFF once the writer is closed
};

// Creates the store into *out; raises into err and answers false on failure.
bool ACDI_new(TIMM_Inst* mem_inst, TIMM_Inst* working_alloc, TIMM_Inst* secondary_alloc,
              void* store_context, TIOS_Inst* os_inst, void* mt_framework, void* gcl_inst,
              ACDI_Inst** out, GER_Inst* err, ARR_ReceptorCapabilities* receptor_capabilities,
              ARR_ReceptorCapabilities* local_capabilities, uint16_t serialised_fillmap_version,
              uint16_t fillmap_tile_width, uint16_t fillmap_tile_height,
              uint8_t fillmap_tile_width_power, uint8_t fillmap_tile_height_power,
              uint8_t is_banded_fillmaps, uint8_t option, const uint8_t* option_block,
              uint64_t option_word, void* accessor, void* extra);
// Tears the store down with every image; false when a part of it could not be deleted.
bool ACDI_delete(ACDI_Inst* store);
// Drops one reference and answers the new count; at 0 the image is released.
int32_t ACDI_dec_ref(ACDI_Inst* store, ACDI_ImageId id);
// Copies the image's info (an image with an alpha part reports both parts summed);
// answers the record, or null for an id that names no image.
void* ACDI_get_image_info(ACDI_Inst* store, ACDI_ImageId id, ACDI_ImageInfo* out);
// Creates the records of a flattened image and opens one compression per writer.
bool ACDI_flattened_image_begin(ACDI_Inst* store, ACDI_WriteHandle* handles, uint8_t n,
                                const ARR_PixelFormat* format, uint32_t width, uint32_t height,
                                bool lossless, bool use_secondary_store, GER_Inst* err);
// Closes the compressions of the writers and accounts the image memory.
bool ACDI_flattened_image_flush(ACDI_WriteHandle* handles, uint8_t n);
// Marks tiles first..last of the image as used by band b (0..3).
bool acdi_image_mark_band(ACDI_Inst* store, ACDI_ImageId id, uint32_t first_tile,
                          uint32_t last_tile, uint8_t band);
// Clears the image store's marks of band b.
bool acdi_band_marks_clear(ACDI_Inst* store, uint8_t band);
// Prepares, for marked band b, the lists of marked tiles that the serialisers write.
struct ARR_MemEstimator;
bool ACDI_marked_tiles_serialisation_prepare(ACDI_Inst* store, uint8_t band, ARR_MemEstimator* est, GER_Inst* err);
