// The compression clusters: the image cluster (raw, edge, palette and lossy engines,
// tile marker and method field), the lossy cluster, and the fillmap cluster with the
// fillmap job record it codes.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-engine.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd-palette.h"
#include "ostra/arr/ac/achd/achd-settings.h"

struct ACHD_Inst;
struct TIMM_Inst;
struct GER_Inst;
struct ACEJ_CmpEngine;

// Tile markers on channel 0 (M bits: 2 from serialised fillmap version 200, else 1).
enum : uint32_t { ACHD_MARKER_PALETTE = 0, ACHD_MARKER_EDGE = 1, ACHD_MARKER_RAW = 2 };
inline constexpr uint8_t kAchdMethodBits = 2;
inline constexpr uint32_t kAchdMethodLossyOnly = 2;   // edge method field: no edge data
inline constexpr uint8_t kAchdRawPadBits = 6;         // after the raw marker
inline constexpr uint32_t kAchdPaletteOverhead = 11;  // added to the palette's estimate
inline constexpr uint32_t kAchdTwoSidedOverhead = 180;
inline constexpr uint32_t kAchdWindowSpan = 63;       // regions spanning a row the window cannot carry

enum : uint32_t { ACHD_EDGE_ONE_SIDED = 0, ACHD_EDGE_TWO_SIDED = 1, ACHD_EDGE_NONE = 2 };
enum : uint32_t { ACHD_CODING_PALETTE = 0, ACHD_CODING_EDGE = 1, ACHD_CODING_RAW = 2 };

struct ACHD_CmpLossyCluster {
  ACHD_CmpCluster alc_Ops;
  ACEJ_CmpEngine* alc_Engine;
  ACHD_ImgJob* alc_Job;
  ACEJ_Settings alc_Settings;   // its q-factor default is the job's q-factor
  uint32_t alc_Following;       // the word after the settings' lossy part; not read
  TIMM_Inst* alc_Alloc;
};

struct ACHD_RawEngine {
  ACHD_Engine are_Ops;
  void* are_Reserved;
  void* are_Cluster;
  ASBD_PartitionWriter* are_Writer;
  ACHD_ImgJob* are_Job;
  TIMM_Inst* are_Alloc;
  uint8_t are_Channel;          // always 0
  ACHD_TileSource are_Source;
};

struct ACHD_CmpImgCluster {
  ACHD_CmpCluster aic_Ops;
  ASBD_PartitionWriter* aic_Writer;
  ACHD_ImgJob* aic_Job;
  TIMM_Inst* aic_Alloc;
  ACEE_CmpEngine* aic_Edge;
  ACHD_PalCmpEngine* aic_Palette;
  ACHD_RawEngine* aic_Raw;
  ACHD_CodecSettings aic_Settings;   // the engines' copy (edge metric, palette fields)
  ACHD_CmpLossyCluster* aic_Lossy;
  ACEJ_TileSource aic_LossySource;   // with the hole mask
  uint8_t aic_HoleFill;
  uint32_t aic_EdgeState;            // ACHD_EDGE_*
  uint32_t aic_PaletteState;         // 0 may code, 2 cannot
  uint32_t aic_Coding;               // ACHD_CODING_*
  uint32_t aic_ChosenSize;
  uint8_t aic_FirstTile;
  uint32_t aic_HighThreshold;
  uint32_t aic_VeryLowThreshold;
  uint8_t* aic_Origin;
  uint32_t aic_RowStep;
  uint32_t aic_Masked;               // pixels of skipped runs in this tile
  uint8_t* aic_Unpacked;             // three pixel buffers for sub-byte pixels
};

// The image cluster of a job (its engines by compression mode). The q-factor is
// replaced by the default when out of range and written back. Null with the error
// raised on failure, nothing left allocated.
ACHD_CmpImgCluster* achd_cmp_img_cluster_create(ACHD_Inst* achd, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                                uint16_t edge_metric, uint16_t* quantisation_factor, GER_Inst* err);
ACHD_CmpLossyCluster* achd_cmp_lossy_cluster_create(ACHD_Inst* achd, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                                    uint16_t* quantisation_factor, GER_Inst* err);
ACHD_RawEngine* achd_cmp_raw_engine_create(TIMM_Inst* alloc, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                           void* cluster);
// The tile marker in the instance's marker width; the raw tile header for its ACER mode.
bool achd_write_tile_marker(const ACHD_Inst* achd, ASBD_PartitionWriter* writer, uint32_t marker);
bool achd_write_acer_mode(const ACHD_Inst* achd, ASBD_PartitionWriter* writer);
uint8_t achd_marker_bits(const ACHD_Inst* achd);
// Whether a raw tile header can stand in this job's tiles: ACER mode 1 shares its bits
// with the edge method "lossy only", which mode-0 decoders read as such, and the raw
// marker needs two marker bits.
bool achd_raw_allowed(const ACHD_Inst* achd, const ACHD_ImgJob* job);
