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
struct GIO_Stream;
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
  uint32_t acr_BandEntries;      // entries of acr_BandLists (the banded ROC output's bands)
  void** acr_BandLists;          // one ASBD_VirtualJob* a band of the banded ROC output
  void* acr_MarkedLists[kAcdiBands];
  uint32_t acr_NextPart;         // kAcdiNoImage: the last part
  // A deferred record only: its pixels come from a source image into a load buffer.
  uint8_t* acr_LoadBuffer;
  struct ACDI_SourceImage* acr_Source;
  uint32_t acr_BytesRead;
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

// An estimator with the receptor's device overheads (all 0 without capabilities).
void acdi_estimator_init(const ACDI_Inst* store, ARR_MemEstimator* est);
// Memory estimates: the pools (only chunks with images marked for the band when
// marked_only), the job data blocks and q-tables, and the images' memory.
uint64_t acdi_mem_estimate(ACDI_Inst* store, bool marked_only, uint8_t band, ARR_MemEstimator* est);
// The same, 0 for the LMAR fillmap format.
uint64_t acdi_job_mem_estimate(ACDI_Inst* store, bool marked_only, uint8_t band, ARR_MemEstimator* est);
// The store's own records and its codec manager.
uint64_t acdi_inst_mem_size(ACDI_Inst* store, ARR_MemEstimator* est);

// ---- source images (pixels read on demand) ----

struct TIME2W_MetricSet;

// What the store reads of a source image's descriptor.
struct ACDI_SourceDescriptor {
  uint16_t asd_DepthCode;        // 4: 16-bit samples
  uint16_t asd_SingleSample;     // the single-sample field: samples are swapped only when it is 0 or 1
  uint16_t asd_Reserved[3];
  int16_t asd_ByteOrder;         // sixth word; its sign bit set: 16-bit samples need their bytes swapped
};

struct ACDI_BufferOwner;
struct ACDI_BufferOwnerOps {
  void* (*abo_Get)(ACDI_BufferOwner* owner, uint64_t bytes);
  void (*abo_Release)(ACDI_BufferOwner* owner, void* buffer);
};
struct ACDI_BufferOwner {
  const ACDI_BufferOwnerOps* abo_Ops;
};

// A source (GOP) image, owned by the fill that refers to it. Its read function answers
// false on failure and the bytes it delivered in *read.
struct ACDI_SourceImage {
  const ACDI_SourceDescriptor* agi_Desc;
  const uint8_t* agi_Direct;     // null when the pixels come through the callbacks
  bool (*agi_Read)(ACDI_SourceImage* image, void* context, uint32_t flags, uint8_t* dest, uint64_t wanted,
                   uint32_t row_step, uint64_t* read, uint32_t, uint32_t, uint32_t, uint32_t);
  bool (*agi_Finish)(ACDI_SourceImage* image, void* context);
  void* agi_Context;
  ACDI_BufferOwner* agi_Owner;
};

struct ACDI_CropBox {
  uint32_t acb_X0, acb_Y0, acb_X1, acb_Y1;  // x1, y1 exclusive
};

// Reads bytes_wanted bytes of the load buffer from the source: a direct source is copied
// (row by row when the row lengths differ; bytes_wanted counts load-buffer bytes), a
// callback source is read until satisfied (once with single_read). A read that fails,
// over-reads or delivers nothing raises ARR_ErrNum 6 and stores the position reached.
bool acdi_load_image(ACDI_Inst* store, ACDI_SourceImage* source, uint32_t load_buf_row_step, uint64_t bytes_wanted,
                     uint32_t source_row_bytes, uint8_t* load_buf, bool single_read, TIME2W_MetricSet* timers,
                     uint32_t timer_index, GER_Inst* err, uint64_t* position);
// Reads source rows line_to_start .. (at most lines_to_read, not past the crop bottom) of the
// crop box into load_buf + load_buf_offset_left, one load row step apart. *lines_read counts
// the crop rows read so far (a callback source reads sequentially from the crop top).
bool acdi_load_cropped_image(ACDI_Inst* store, ACDI_SourceImage* source, const ACDI_CropBox* crop,
                             uint32_t source_row_step, uint32_t bpp, uint8_t* load_buf, uint32_t load_buf_row_step,
                             uint32_t load_buf_offset_left, uint32_t* lines_read, uint32_t line_to_start,
                             uint32_t lines_to_read, TIME2W_MetricSet* timers, uint32_t timer_index, GER_Inst* err,
                             uint64_t* position);
// Finishes a source read (nothing when bytes is 0) and, with release_buffer, hands the
// buffer back to the source's owner. False (ARR_ErrNum 6) when the finish fails.
bool acdi_release_gop_image(ACDI_Inst* store, ACDI_SourceImage* source, void* buffer, uint32_t bytes,
                            bool release_buffer, TIME2W_MetricSet* timers, uint32_t timer_index, GER_Inst* err);
// Opens a decompression of a finished compressed image (one at a time per store) and
// closes it; the records of the store keep their data while it is open.
struct ACHD_DcmpHandle;
bool ACDI_read_achd_image_begin(ACDI_Inst* store, ACDI_ImageId id, ACHD_DcmpHandle* read_handle, GER_Inst* err);
bool ACDI_read_deferred_image_end(ACDI_Inst* store, ACDI_ImageId id, ACHD_DcmpHandle* read_handle);

// ---- building side, codes nobody else needs ----

// The sampling code by image size: with YCC and transforms on, AUTO picks 1x1 (3 channels)
// up to 50 MiB (size class below 9) or 100 MiB (class 9 and up), 2x2 above.
uint32_t acdi_transform_code_by_size(const ACDI_Inst* store, uint32_t channels, uint8_t size_class, uint64_t bytes);
// As acdi_transform_code, but settings beyond the known ones give the 1x1 code.
uint32_t acdi_transform_code_any(uint32_t setting, uint32_t channels);
// Fill count pixels of pixel_bytes bytes, or rows of row_bytes, with 0xFF.
void acdi_fill_ff_pixels(uint8_t* buffer, uint32_t count, uint32_t pixel_bytes);
void acdi_fill_ff_rows(uint8_t* buffer, uint32_t rows, uint32_t row_bytes, uint32_t stride);

// ---- squeeze, fitting, banded ROC ----

// Answers the bytes still needed (0: enough).
using ACDI_NeedFn = uint64_t (*)(void* context);

// Bytes that lowering every finished image to level would free (with_recompression: plus
// what recompressing the mode-0 ones is expected to free; never negative per image).
uint64_t acdi_degradable_bytes(ACDI_Inst* store, ARR_MemEstimator* est, int32_t level, bool with_recompression,
                               bool marked_only, uint8_t band);
bool acdi_image_can_degrade(const ACDI_CompressedRecord* record);
bool acdi_set_max_level(ACDI_Inst* store, ARR_MemEstimator* est, int32_t level, bool lower_only, bool marked_only,
                        uint8_t band, GER_Inst* err);
bool acdi_degrade_images(ACDI_Inst* store, ARR_MemEstimator* est, uint64_t bytes, int32_t lowest_level,
                         bool marked_only, uint8_t band, bool lower_only, GER_Inst* err);
bool acdi_lower_level_until(ACDI_Inst* store, ARR_MemEstimator* est, ACDI_NeedFn need, void* context,
                            bool marked_only, int32_t lowest_level, uint8_t band, bool lower_only, uint8_t* changed,
                            GER_Inst* err);
// Codes a finished image again (mode, q clamped to the codec's maximum, edge metric);
// its memory is re-counted. ARR_ErrNum 7 for an image still being written.
bool acdi_recompress_image(ACDI_Inst* store, ACDI_CompressedRecord* record, ARR_MemEstimator* est, uint32_t mode,
                           uint16_t q_factor, uint16_t edge_metric, GER_Inst* err);
bool acdi_recompress_all(ACDI_Inst* store, ARR_MemEstimator* est, bool only_idle, GER_Inst* err);
bool acdi_recompress_marked(ACDI_Inst* store, ARR_MemEstimator* est, bool only_idle, bool marked_only, bool force,
                            GER_Inst* err);
// Frees memory while the page is built: degrading first, recompressing when that cannot
// free enough and the images are the bulk of the page. Not reaching the target is not an
// error: *satisfied stays 0.
bool ACDI_squeeze_images(ACDI_Inst* store, ARR_MemEstimator* est, ACDI_NeedFn need, void* context,
                         uint64_t bytes_needed, uint64_t total_mem, uint64_t total_pixel, bool marked_only,
                         uint8_t band, uint8_t* degraded, uint8_t* satisfied, GER_Inst* err);
// Brings the image store's estimate to at most limit (*ok), degrading, then recompressing.
bool acdi_fit_to_limit(ACDI_Inst* store, ARR_MemEstimator* est, uint64_t limit, bool marked_only, bool force,
                       uint8_t band, bool only_idle, uint8_t* ok, bool measure_all, GER_Inst* err);
bool acdi_fit_with_callback(ACDI_Inst* store, ARR_MemEstimator* est, ACDI_NeedFn need, void* context,
                            bool marked_only, uint8_t band, bool only_idle, GER_Inst* err);
bool acdi_job_store_compact(ACDI_JobStore* pools);
uintptr_t acdi_host_value_get(const ACDI_Inst* store);

// The banded ROC output: every band's lists built under the limit (levels dropped, then
// one lossy recompression), then a header and one call per band.
bool ACDI_banded_roc_fit_to_band_size(ACDI_Inst* store, ARR_MemEstimator* est, uint16_t band_height,
                                      uint64_t band_limit, GER_Inst* err);
bool acdi_banded_roc_header_serialise(ACDI_Inst* store, GIO_Stream* stream, GER_Inst* err);
bool acdi_banded_roc_img_metadata_serialise(ACDI_Inst* store, ACDI_CompressedRecord* record, GIO_Stream* stream,
                                            GER_Inst* err);
bool ACDI_banded_roc_serialise_one_band(ACDI_Inst* store, GIO_Stream* stream, uint8_t* last, GER_Inst* err);
// Frees every band list of the banded ROC output of a record and the list array.
void acdi_banded_roc_lists_free(ACDI_Inst* store, ACDI_CompressedRecord* record);
