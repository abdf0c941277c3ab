// ACDF: the fillmap store of a canvas. Each fillmap is a record in a counted pool whose
// tiles the codec manager's fillmap compressor writes into job data blocks; a
// background fillmap is one compressed tile that every other tile shares.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-fmp.h"
#include "ostra/arr/as/asbd/asbd.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct GER_Inst;
struct GIO_Stream;
struct ARCM_Inst;
struct ARR_ReceptorCapabilities;
struct ARR_MemEstimator;
struct AR_FaceStore;

inline constexpr uint32_t kAcdfNone = 0xFFFFFFFFu;

// A fillmap record; the codec's record comes first.
struct ACDF_Fillmap {
  ACHD_FmpRecord adf_Fmp;
  uint32_t adf_OccupiedTiles;
  uint32_t adf_Width;
  uint32_t adf_Height;
  uint32_t adf_TilesAcross;
  uint32_t adf_TilesDown;
  AR_FaceStore* adf_FaceStore;   // kept, not used
  uint8_t adf_Spooling;
  uint8_t adf_Reserved;
  uint8_t adf_Compressed;        // the compressor accepted the job: its data is released with the record
  uint32_t adf_PageId;
};

using ACDF_HostFn = uintptr_t (*)(void* host);
inline constexpr int kAcdfHostSlots = 7;

struct ACDF_Inst {
  TIMM_Inst* acf_Alloc;
  ACHD_Inst* acf_Compressor;
  const void* acf_Info;                 // the fillmap-store information object
  const ACDF_HostFn* acf_HostAdapter;   // its address is the ASBD stores' host interface
  ASBD_Inst* acf_Primary;
  ASBD_Inst* acf_Secondary;
  ASGS_IdxInst acf_Pool;
  uint8_t acf_StreamFillmap;
  uint8_t acf_TileWidthPower;
  uint8_t acf_TileHeightPower;
  uint16_t acf_TileWidth;
  uint16_t acf_TileHeight;
  uint32_t acf_LastSerialisedSize;
};

struct ACDF_FillmapHandle {
  ACDF_Inst* afh_Store;
  uint32_t afh_FillmapId;        // kAcdfNone while none
  ACHD_CmpHandle afh_Cmp;
  uint32_t afh_LastTile;         // kAcdfNone while none
};

// Null with the error raised on failure.
ACDF_Inst* ACDF_new(TIMM_Inst* working, TIMM_Inst* second, TIOS_Inst* os, ARCM_Inst* elements, GER_Inst* err,
                    ARR_ReceptorCapabilities* render, uint16_t version, uint16_t tile_width, uint16_t tile_height,
                    uint8_t width_power, uint8_t height_power, const void* info);
bool ACDF_delete(ACDF_Inst* store);
uint32_t* ACDF_inc_ref(ACDF_Inst* store, uint32_t fmp_id);
// At 0 the record goes, with its compressed data.
void ACDF_dec_ref(ACDF_Inst* store, uint32_t fmp_id);
ACDF_Fillmap* acdf_fillmap_get(ACDF_Inst* store, uint32_t fmp_id);
bool ACDF_start_fillmap(ACDF_Inst* store, AR_FaceStore* face_store, uint32_t width, uint32_t height,
                        uint32_t occupied_tiles, uint32_t page_id, ACDF_FillmapHandle* handle, uint32_t* fmp_id,
                        bool use_secondary_store, bool spooling, bool merging, GER_Inst* err);
// False when the compressor fails (*failed set) or no data was written (an error is raised).
bool ACDF_finish_fillmap(ACDF_FillmapHandle* handle, uint8_t* failed, GER_Inst* err);
// One tile of a flattened fillmap: the first full tile is compressed from tile_value,
// later full tiles share its data; partial tiles are refused (ARR_ErrNum 1).
bool ACDF_update_flattened_tile(void* partial_context, ACDF_FillmapHandle* handle, const void* region, bool full_tile,
                                const void* partial, uint32_t tile, uint32_t tile_value, GER_Inst* err);
// A background fillmap: every tile carries tile_value; one tile is compressed, the rest share it.
bool acdf_update_flattened_tiles(ACDF_Inst* store, AR_FaceStore* face_store, uint32_t tile_value, uint32_t width,
                                 uint32_t height, uint32_t* fmp_id, GER_Inst* err);
bool ACDF_software_serialise(ACDF_Inst* store, uint32_t fmp_id, GIO_Stream* stream, GER_Inst* err);
uint64_t acdf_mem_size(ACDF_Inst* store, ARR_MemEstimator* est);
// Sum over the records of (job data bytes + 3).
uint64_t acdf_serialised_size_estimate(ACDF_Inst* store);
// Channel 0's byte total of the fillmap last written by ACDF_software_serialise.
uint32_t acdf_last_serialised_size(const ACDF_Inst* store);
void acdf_last_serialised_size_set(ACDF_Inst* store, uint32_t bytes);
void acdf_last_serialised_size_clear(ACDF_Inst* store);
