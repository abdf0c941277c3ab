// ACDI: the image store of a fill store. Every image a bitmap fill shows is a record
// in one of two pools (compressed images, raw images), named by an ACDI_ImageId.
// This header is the store's contract with the fill and element stores.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-job.h"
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
// Frees the band's marked-tile lists (the release hook prepare installs).
void acdi_band_lists_release(ACDI_Inst* store, uint8_t band);
// Clears the image store's marks of band b.
bool acdi_band_marks_clear(ACDI_Inst* store, uint8_t band);
// Prepares, for marked band b, the lists of marked tiles that the serialisers write.
struct ARR_MemEstimator;
bool ACDI_marked_tiles_serialisation_prepare(ACDI_Inst* store, uint8_t band, ARR_MemEstimator* est, GER_Inst* err);

// ---- records ----

struct ACHD_Inst;
struct ACUT_Inst;

inline constexpr uint32_t kAcdiPoolIdMask = 0x3FFFFFFFu;
inline constexpr uint32_t kAcdiDeletedId = 0xFFFFFFFEu;  // a deleted hash slot
inline constexpr uint32_t kAcdiInitialRefs = 2;          // the writer's and the fill's
inline constexpr uint32_t kAcdiBands = 4;
inline constexpr uint16_t kAcdiFlagExtra = 0x0002;       // info flags: an extra buffer counted apart

// A compressed (kind 4) or deferred image record; a second part (the alpha
// channel) is a record of its own, chained by acr_NextPart.
struct ACDI_CompressedRecord {
  ACDI_ImageInfo acr_Info;
  uint32_t acr_Id;
  uint32_t acr_RefCount;         // the record's own count: kAcdiInitialRefs at creation
  uint32_t acr_HashKey;          // kAcdiNoImage: none
  uint64_t acr_ExtraBytes;
  void* acr_OwnedBuffer;
  uint64_t acr_SerialisedAddress;
  ASBD_Inst* acr_Asbd;           // the store that holds the data
  uint8_t acr_HasData;           // compression has begun
  uint8_t acr_Squeezed;
  uint8_t acr_RecompressedLossy;
  uint8_t acr_Recompressed;
  uint16_t acr_QFactor;
  ACHD_ImgJob acr_Job;
  uint32_t acr_BandEntries;
  void* acr_BandLists;
  void* acr_MarkedLists[kAcdiBands];
  uint32_t acr_NextPart;         // kAcdiNoImage: the last part
};

struct ACDI_RawRecord {
  ACDI_ImageInfo arr_Info;
  uint32_t arr_Id;
  uint32_t arr_RefCount;
  uint32_t arr_HashKey;
  uint64_t arr_ExtraBytes;
  void* arr_OwnedBuffer;
  uint8_t* arr_Data;
  uint64_t arr_DataSize;
};

struct ACDI_HashTable {
  uint32_t* aht_Ids;             // kAcdiNoImage empty, kAcdiDeletedId deleted
  uint32_t* aht_Keys;
  int32_t aht_Size;
  int32_t aht_Free;
};

struct ACDI_JobStore {
  ASGS_IdxInst ajs_Compressed;
  ASGS_IdxInst ajs_Raw;
};

struct ACDI_BandRecord {
  uint64_t abr_Bytes;
  uint32_t abr_RawMarks;
  uint32_t abr_CompressedMarks;
};

using ACDI_HostFn = uintptr_t (*)(void* host);
inline constexpr int kAcdiHostSlots = 7;
using ACDI_AccessorFn = uintptr_t (*)(void* accessor);

struct ACDI_Inst {
  ACDI_JobStore adi_Pools;
  ACDI_HashTable adi_Hash;
  TIMM_Inst* adi_Alloc;
  TIOS_Inst* adi_Os;
  ACHD_Inst* adi_Achd;
  const ACDI_HostFn* adi_HostTable;  // its address is the host table handed to the ASBD stores
  ASBD_Inst* adi_Primary;
  ASBD_Inst* adi_Secondary;
  ACUT_Inst* adi_Acut;
  uint32_t adi_MaxLevel;
  uint64_t adi_ImageMemory;          // sum of the live records' memory
  uint8_t adi_Degradable;
  uint8_t adi_RawChanged;
  uint8_t adi_CompressedChanged;
  uint32_t adi_RawCount;
  uint32_t adi_CompressedCount;
  uint32_t adi_DeferredCount;
  uint8_t adi_FlushDone;
  void* adi_OpenRead;
  uint8_t adi_OpenReadFlag;
  ACDI_BandRecord adi_Bands[kAcdiBands];
  uint8_t adi_Banded;
  uint16_t adi_TileWidth;
  uint16_t adi_TileHeight;
  uint8_t adi_TileWidthPower;
  uint8_t adi_TileHeightPower;
  uint16_t adi_LastRecompressionTile;
  uint16_t adi_BandHeight;
  uint16_t adi_BandCount;
  uint16_t adi_CurrentBand;
  uint8_t adi_TransformsEnabled;     // serialised fillmap version is not 0
  void (*adi_ReleaseHook)(ACDI_Inst* store, uint8_t band);
  ARR_ReceptorCapabilities* adi_RenderCaps;
  ARR_ReceptorCapabilities* adi_LocalCaps;
  uintptr_t adi_HostValues[2];       // the accessor's first two answers
  void* adi_Accessor;
  uint16_t adi_EdgeMetric;
  void* adi_OwnedBuffer;
  void* adi_StoreContext;            // kept, never read
  void* adi_Extra;
};

struct ACUT_Inst {
  TIMM_Inst* acu_Alloc;
  ACDI_Inst* acu_Owner;
  void* acu_Reader;
};

// Takes a record of the kind (kAcdiKindCompressed, or kAcdiKindRaw / kAcdiKindRawOther)
// with its id and reference count set and everything else zero; null when memory runs out.
void* acdi_image_record_new(ACDI_Inst* store, uint32_t kind, ACDI_ImageId* id);
// The record of an id: raw pool with bit 30, else compressed; null when the slot is free.
void* acdi_get_image_by_id(ACDI_Inst* store, ACDI_ImageId id, bool check_validity);
// Walks the records of kind 4 or 9 (compressed pool) or 5 (raw pool).
void* acdi_image_iter_first(ACDI_Inst* store, uint32_t kind, ASGS_Iter* it);
void* acdi_image_iter_next(uint32_t kind, ASGS_Iter* it);
int32_t acdi_image_release_ref(ACDI_Inst* store, void* record);
void acdi_image_add_ref(void* record);
void acdi_image_set_deco_window(ACDI_Inst* store, ACDI_ImageId id, uint32_t columns, uint32_t rows);
uint32_t acdi_id_kind(const ACDI_Inst* store, ACDI_ImageId id);
bool acdi_job_store_init(ACDI_Inst* store);
// Releases every record and makes both pools again, empty.
bool acdi_job_store_delete(ACDI_Inst* store, GER_Inst* err);
void acdi_release_hook_call(ACDI_Inst* store, uint8_t band);
// The bitmap hash table.
bool acdi_hash_table_init(TIMM_Inst* alloc, ACDI_HashTable* table, GER_Inst* err);
void acdi_hash_table_free(TIMM_Inst* alloc, ACDI_HashTable* table);
uint32_t acdi_key_hash(uint32_t key, int32_t size);
bool acdi_hash_table_insert(ACDI_Inst* store, uint32_t key, ACDI_ImageId id);
ACDI_ImageId acdi_get_internal_id_by_key(const ACDI_Inst* store, uint32_t key);
void acdi_hash_table_delete_key(ACDI_Inst* store, uint32_t key);
bool acdi_hash_table_grow(ACDI_Inst* store);
bool acdi_hash_table_maybe_grow(ACDI_Inst* store);
ACUT_Inst* ACUT_new(ACDI_Inst* owner, TIMM_Inst* alloc, GER_Inst* err, void* reader);
void ACUT_delete(TIMM_Inst* alloc, ACUT_Inst* acut);

// ---- building side ----

// Sampling (colour-transform) code of a sub-sample setting for 3 or 4 channels; else 0.
uint32_t acdi_transform_code(uint32_t setting, uint32_t channels);
// {has alpha, colour channels, 1 when additive, 0}.
void acdi_job_header_bytes(const ARR_PixelFormat* format, uint8_t out[4]);
uint32_t acdi_bits_per_pixel(const ARR_PixelFormat* format, bool from_power, uint8_t* power);
uint32_t acdi_part_channel_count(const void* context, const ARR_PixelFormat* format, uint8_t first_channel);
// Pads one 64-row strip in place (0xFF right of the width and below the rows present)
// and compresses its tiles. The strip must be the caller's own buffer.
bool acdi_image_tiles_pad_and_store(ACDI_WriteHandle* handle, uint8_t* pixels, uint32_t top_row, uint32_t width,
                                    uint32_t rows, uint32_t stride, uint32_t strip_height, GER_Inst* err);

// Emit stored data into a chunk buffer through the store's data-emit hook, payload
// only (a block of B bytes carries B - 4): `bytes` of one tile of a channel, the
// channel's whole data, or every entry of the channel in a virtual list. *emitted
// receives the bytes; false when the hook fails or a chain breaks.
struct ACHD_ChunkBuffer;
bool ACDI_roc_band_emit(ASBD_PartitionWriter* handle, ASBD_Inst* store, ACHD_ChunkBuffer* buffer, uint8_t channel,
                        uint32_t tile, uint32_t bytes, uint32_t* emitted);
bool ACDI_roc_component_emit(ASBD_PartitionWriter* handle, ACHD_ChunkBuffer* buffer, uint8_t channel, void* ignored,
                             uint32_t* emitted);
bool ACDI_roc_list_emit(ASBD_PartitionWriter* handle, ACHD_ChunkBuffer* buffer, const ASBD_VirtualJob* list,
                        uint8_t channel, uint32_t* emitted);

// Memory estimates: the pools (only chunks with images marked for the band when
// marked_only), the job data blocks and q-tables, and the images' memory.
uint64_t acdi_mem_estimate(ACDI_Inst* store, bool marked_only, uint8_t band, ARR_MemEstimator* est);
// The same, 0 for the LMAR fillmap format.
uint64_t acdi_job_mem_estimate(ACDI_Inst* store, bool marked_only, uint8_t band, ARR_MemEstimator* est);
// The store's own records and its codec manager.
uint64_t acdi_inst_mem_size(ACDI_Inst* store, ARR_MemEstimator* est);
