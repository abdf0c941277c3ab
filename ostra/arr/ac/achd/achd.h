// ACHD: the compression manager, the one object through which the fillmap stores
// reach the codecs. This header holds the instance record that every codec Part
// shares; the constructors come with the manager's own module.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-settings.h"
#include "ostra/arr/as/asgs/asgs.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct ARCM_Inst;
struct ACEE_CmpInst;
struct ACEE_DcmpInst;
struct ACEJ_CmpInst;
struct ACEJ_DcmpInst;

// Source-file ids of the error locations of the codecs.
inline constexpr uint32_t kAchdFileId = 10800;
inline constexpr uint32_t kAchdCmpImgFileId = 10804;
inline constexpr uint32_t kAcejCmpMainFileId = 10884;
inline constexpr uint32_t kAchdFmpFileId = 10801;
inline constexpr uint32_t kAchdBuilderDriverFileId = 10802;
inline constexpr uint32_t kAchdCmpLossyClusterFileId = 10805;
inline constexpr uint32_t kAchdCmpImgBuilderDriverFileId = 10806;
inline constexpr uint32_t kAsusCodecsFileId = 10814;
inline constexpr uint32_t kAchdCmpFmpDriverFileId = 10817;
inline constexpr uint32_t kAchdDcmpImgFileId = 10822;
inline constexpr uint32_t kAchdCmpFmpClusterFileId = 10823;
inline constexpr uint32_t kAchdCmpImgClusterBuilderFileId = 10827;
inline constexpr uint32_t kAceeCmpCommonFileId = 10860;
inline constexpr uint32_t kAceeDcmpCommonFileId = 10861;
inline constexpr uint32_t kAceeCmpImageFileId = 10862;
inline constexpr uint32_t kAceeCmpFillmapBuilderDriverFileId = 10871;
inline constexpr uint32_t kAcejDcmpMainFileId = 10889;

// What a constructor asks of the shared initialisation, in this order.
struct ACHD_Options {
  uint8_t aop_Edge;        // edge codec wanted
  uint8_t aop_Lossy;       // lossy codec and quantisation-table store wanted
  uint8_t aop_Compress;
  uint8_t aop_Decompress;
  uint8_t aop_LogData;     // read by nothing
  uint8_t aop_LogHead;     // read by nothing
  uint8_t aop_LargeJobs;   // 64-bit tile addresses
};


struct ACHD_Inst {
  TIMM_Inst* ahi_Alloc;    // the creating store's allocator: the manager's own memory
  TIOS_Inst* ahi_Os;       // clusters and engines allocate from thread slot 0 of it
  ACHD_CodecSettings ahi_Settings;
  ASGS_IdxInst ahi_QTablePool;
  uint32_t* ahi_HashIds;
  uint32_t* ahi_HashKeys;
  uint32_t ahi_HashCapacity;
  uint32_t ahi_HashFree;
  uint32_t ahi_QTableCount;
  uint8_t ahi_MaxBytesPerPixel;
  uint8_t ahi_PersistentDcmp;
  uint8_t ahi_EdgeOrPaletteUsed;
  uint8_t ahi_LossyUsed;
  ACEE_CmpInst* ahi_EdgeCmp;
  ACEJ_CmpInst* ahi_LossyCmp;
  void* ahi_Unfilled;      // no constructor fills it
  ACEE_DcmpInst* ahi_EdgeDcmp;
  ACEJ_DcmpInst* ahi_LossyDcmp;
};

// The fillmap store's instance: the manager's record, then the face's element manager,
// which the codecs keep without using.
struct ACHD_FmpInst {
  ACHD_Inst afi_Base;
  ARCM_Inst* afi_Arcm;
};

struct GER_Inst;
struct GIO_Stream;
struct ARR_RocCapabilities;
struct ARR_MemEstimator;
struct ASBD_Inst;
struct ACHD_ImgJob;

// Quantisation-table hash: slot ids, with these two marks.
inline constexpr uint32_t kAchdHashEmpty = 65535;
inline constexpr uint32_t kAchdHashDeleted = 65534;
inline constexpr uint32_t kAchdHashNotFound = 65535;     // answer of the lookups
inline constexpr uint32_t kAchdHashInitialCapacity = 32;
inline constexpr uint32_t kAchdQTableBytes = 128;        // 64 u16 quantisers, natural order
inline constexpr uint32_t kAchdQTableEntries = 64;

// An element of the quantisation-table pool.
struct ACHD_QTableElement {
  uint16_t* aqe_Table;   // the instance's copy
  uint64_t aqe_Offset;   // 0; the hardware serialiser keeps a chunk offset here
};
static_assert(sizeof(ACHD_QTableElement) == 16);

// ---- instances ----

struct GER_Diag;
// One block of `size` bytes from the allocator's GMM (channel 0); null, with
// "ARR_ErrNum" 1 raised into err with the given diagnostic, when memory is lacking (or
// there is no allocator). The codecs' instance constructors share it.
void* achd_alloc_or_raise(TIMM_Inst* alloc, uint64_t size, GER_Inst* err, const GER_Diag& diag);

// The image store's manager: both codecs in the directions asked, the quantisation-table
// store, settings from file_name ("roc.cfg") and the capability record (may be null).
// Null on failure with the error raised into err and nothing left allocated.
ACHD_Inst* ACHD_create(TIMM_Inst* mem_inst, TIOS_Inst* os_inst, uint8_t compress, uint8_t decompress,
                       const char* file_name, uint8_t log_data, uint8_t log_head, GER_Inst* err,
                       const ARR_RocCapabilities* capabilities, uint16_t ser_fillmap_ver, uint8_t large_jobs);
// The fillmap store's manager: the edge codec only; keeps arcm_inst. Note the order of
// the two flags (decompress first). asbd_inst is not kept. Null on failure as above.
ACHD_Inst* ACHD_fmp_inst_create(TIMM_Inst* mem_inst, TIOS_Inst* os_inst, ASBD_Inst* asbd_inst, ARCM_Inst* arcm_inst,
                                uint8_t decompress, uint8_t compress, const char* file_name, GER_Inst* err,
                                const ARR_RocCapabilities* capabilities, uint16_t ser_fillmap_ver);
// The shared part of both constructors; false (error raised, nothing of its own left
// allocated) on failure.
bool achd_init_inst(ACHD_Inst* inst, TIMM_Inst* mem_inst, TIOS_Inst* os_inst, const ACHD_Options* options,
                    const char* file_name, GER_Inst* err, const ARR_RocCapabilities* capabilities,
                    uint16_t ser_fillmap_ver);
// Destroys the codec instances, the table store and the instance; null is ignored.
void ACHD_destroy(ACHD_Inst* inst);
// Adds the instance, its tables, its hash and its codec instances to the estimator and
// answers the bytes estimated.
uint64_t ACHD_estimate_inst_memory(ACHD_Inst* inst, ARR_MemEstimator* est);
// The fillmap instance's element manager.
ARCM_Inst* ACHD_fmp_inst_arcm(ACHD_Inst* inst);

// ---- quantisation-table store ----

// The key of a 128-byte table: CRC-32 with the register started at 0x0000FFFF, no
// final inversion.
uint32_t achd_qtable_key(const uint16_t* table);
// Home slot of a key in a hash of `capacity` slots.
uint32_t achd_hash_home_slot(uint32_t key, uint32_t capacity);
// Stores the table (or finds its equal) and sets the job's id of slot index (0..5).
// On failure the job's id is kAchdNoQTable and nothing is left stored.
bool ACHD_store_qtables(ACHD_Inst* achd, ACHD_ImgJob* job, const uint16_t* table, uint32_t index, GER_Inst* err);
// The stored table of the job's slot index, or null (no id, no such table).
const uint16_t* ACHD_qtable_get(ACHD_Inst* achd, const ACHD_ImgJob* job, uint32_t index);
// Id of a key, or kAchdHashNotFound.
uint32_t achd_get_internal_id_by_key(const ACHD_Inst* achd, uint32_t key);
// Slot of a key, or kAchdHashNotFound.
uint32_t achd_get_hash_entry_by_key(const ACHD_Inst* achd, uint32_t key);
// Inserts key and id, growing the hash first when needed; false when it cannot grow.
bool achd_hash_table_insert(ACHD_Inst* achd, uint32_t key, uint32_t id);
bool achd_hash_table_reserve_slot(ACHD_Inst* achd);
bool achd_hash_table_grow(ACHD_Inst* achd);
void achd_hash_table_delete_key(ACHD_Inst* achd, uint32_t key);

// ---- serialised headers (little-endian; false at the first failed write, raised) ----

// u16 count, then every table in id order: from version 200 64 u16 in zigzag order,
// before it the 128 bytes as stored.
bool ACHD_q_tables_serialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err);
// Reads that block into an empty store, entering each table into the hash.
bool ACHD_q_tables_deserialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err);
bool ACHD_codec_header_serialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err);
bool ACHD_image_job_serialise(ACHD_Inst* achd, const ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err);
// u8 length n, then n bytes.
bool ACHD_jpegls_header_serialise(const ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err);
// Reads that header into the job (the bytes from the instance's allocator); n = 0
// leaves the job unchanged.
bool ACHD_jpegls_header_deserialise(ACHD_Inst* achd, ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err);

// ---- image compression ----

struct ACHD_CmpHandle;

// Sets the job up (bytes per pixel, sampling layout, level, q-table ids none), opens its
// partition writer and image cluster. target_quality and quantisation_factor return what
// is used. False with the error raised, the handle without writer and cluster.
bool ACHD_cmp_image_begin(ACHD_Inst* achd, ASBD_Inst* asbd, ACHD_ImgJob* job, uint32_t* target_quality,
                          uint32_t num_tiles, uint8_t in_order, uint32_t cmp_mode, uint32_t bmp_cmp_method,
                          int32_t sampling_method, uint16_t edge_metric, uint16_t* quantisation_factor,
                          ACHD_CmpHandle* handle, GER_Inst* err);
// Compresses one tile (pixels from buffer, row_step bytes apart; the buffer may be
// rewritten by the lossy coder). A failure is raised and the tile rewound.
bool ACHD_cmp_image_tile(ACHD_Inst* achd, ACHD_CmpHandle* handle, uint32_t tile_id, uint8_t* buffer,
                         uint32_t row_step, GER_Inst* err);
// Closes the writer and deletes the cluster. False when the close fails: the handle is
// kept, and the caller calls end again (or the cluster is never freed).
bool ACHD_cmp_img_end(ACHD_Inst* achd, ACHD_CmpHandle* handle);
// The sampling code a job uses for a requested method, channel count and YCC setting.
uint32_t achd_sampling_code(int32_t sampling_method, uint8_t channels, uint8_t use_ycc);
