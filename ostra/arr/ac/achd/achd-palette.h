// Palette engines: a tile of few colours coded as a small palette and, per pixel, an
// index into it (one colour; two colours as alternating runs; otherwise indices whose
// width grows with the palette, level by level). Bits are packed as the edge codec
// packs them, on channel 0.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-engine.h"
#include "ostra/arr/ac/achd/achd-settings.h"

struct TIMM_Inst;
struct ACHD_ImgJob;

inline constexpr uint8_t kAchdPalModeBits = 2;
enum : uint32_t { ACHD_PAL_ONE = 0, ACHD_PAL_TWO_RUNS = 1, ACHD_PAL_LEVELS = 2 };
inline constexpr uint8_t kAchdPalMaxOffsetBits = 16;

// Called when a tile needs more colours than the palette holds; its result becomes the
// add-input result.
using ACHD_PalFailFn = bool (*)(void* cluster, uint32_t reason);

// Geometry and derived widths both palette engines share.
struct ACHD_PalGeometry {
  uint16_t apg_Width;
  uint16_t apg_Height;
  uint16_t apg_BytesPerPixel;
  uint16_t apg_BitsPerPixel;
  uint8_t apg_Capacity;     // colours at most
  uint8_t apg_L;            // bits of capacity - 1: colour-count and level-count fields
  uint8_t apg_B;            // bits of a pixel offset (X + R)
  uint16_t apg_T;           // 2^B / B - 1: most runs of the two-colour form
  uint8_t apg_P;            // bits of T
};

struct ACHD_PalCmpEngine {
  ACHD_Engine apc_Ops;
  ACHD_PalFailFn apc_Fail;
  void* apc_Cluster;
  TIMM_Inst* apc_Alloc;
  ASBD_PartitionWriter* apc_Writer;
  ACHD_ImgJob* apc_Job;
  ACHD_CodecSettings* apc_Settings;  // the cluster's copy
  ACHD_PalGeometry apc_Geo;
  uint8_t apc_Colours;
  uint8_t apc_Failed;
  uint32_t apc_Runs;
  uint32_t apc_Offset;               // pixels taken so far
  uint8_t apc_Levels;
  uint32_t* apc_RunStarts;           // W x H + 1
  uint8_t* apc_RunColours;           // W x H
  uint8_t* apc_Palette;              // capacity x bytes per pixel
  uint32_t* apc_LevelStarts;         // L + 2; level k from entry k
  ACEE_BitAcc apc_Acc;
  uint8_t apc_CountFlag;             // the run count holds N (set) or N - 1
};

struct ACHD_PalDcmpEngine {
  ACHD_DcmpEngine apd_Ops;
  TIMM_Inst* apd_Alloc;
  ASBD_PartitionWriter* apd_Reader;
  const ACHD_ImgJob* apd_Job;
  ACHD_CodecSettings* apd_Settings;
  ACHD_PalGeometry apd_Geo;
  uint8_t apd_Mode;
  uint8_t apd_Colours;
  uint8_t apd_Levels;
  uint32_t apd_Runs;
  uint32_t* apd_RunStarts;           // W x H + 1
  uint8_t* apd_Palette;
  uint32_t* apd_LevelStarts;         // L + 2
  ACEE_BitCache apd_Cache;
  uint8_t apd_CountFlag;
};

// The compression engine from alloc (one block). Null when memory is lacking or the tile
// is beyond the format (nothing raised; the cluster reports it).
ACHD_PalCmpEngine* achd_cmp_palette_engine_create(TIMM_Inst* alloc, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                                  ACHD_CodecSettings* settings, void* cluster, ACHD_PalFailFn fail,
                                                  uint8_t count_flag);
// The decompression engine from the calling thread's allocator (slot 0 of the reader's
// store). Without a job: a 64 x 64 tile of max_bytes_per_pixel bytes.
ACHD_PalDcmpEngine* achd_dcmp_palette_engine_create(ASBD_PartitionWriter* reader, const ACHD_ImgJob* job,
                                                    ACHD_CodecSettings* settings, uint16_t max_bytes_per_pixel,
                                                    uint8_t count_flag);
