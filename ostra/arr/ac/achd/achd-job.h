// ACHD image compression jobs: the record of one compressed image (or one plane of
// it), its quality levels (the partition channels it keeps), its sizes and memory
// estimates, lowering its quality and deleting it.
#pragma once

#include <cstdint>

#include "ostra/arr/as/asbd/asbd.h"

struct ACHD_Inst;
struct ARR_MemEstimator;

inline constexpr uint8_t kAchdMaxQuality = 12;       // channels a job keeps at most
inline constexpr uint8_t kAchdLossyQualityFloor = 2; // markers and the lossy DC channel
inline constexpr uint32_t kAchdMaxBlocksPerMcu = 10;
inline constexpr uint32_t kAchdQTableSlots = 6;
inline constexpr uint32_t kAchdSpectralLevels = 11;  // levels 0..10
inline constexpr uint32_t kAchdBlockCoefficients = 64;
inline constexpr uint32_t kAchdLevelChannels = 15;
inline constexpr uint32_t kAchdDeletedImageId = 0xDEADBEEFu;
inline constexpr uint32_t kAchdNoQTable = 0xFFFFFFFFu;

// Compression modes: which engines a tile may use.
enum : uint32_t {
  ACHD_CMP_MODE_ALL = 0,       // raw, edge, palette, lossy
  ACHD_CMP_MODE_LOSSLESS = 1,  // raw, edge, palette
  ACHD_CMP_MODE_LOSSY = 2,     // lossy cluster only
  ACHD_CMP_MODE_EDGE = 3,      // raw, edge
};

// Bitmap compression methods of the lossy coding.
enum : uint32_t {
  ACHD_BMP_BASELINE = 0,  // all lossy codes in channel 1
  ACHD_BMP_SPECTRAL = 1,  // one channel per spectral level
};

struct ACHD_ImgJob {
  uint32_t aij_PageId;
  uint32_t aij_ImageId;
  uint32_t aij_FillmapId;
  uint8_t aij_Alpha;
  uint8_t aij_ColourChannels;
  uint8_t aij_DescFlag;          // 0 with four channels: colour samples inverted around the coding
  uint8_t aij_ColourTransform;   // set when the lossy engine applies the YCC transform
  uint8_t aij_Reserved;
  uint8_t aij_StreamImage;
  uint8_t aij_BitsPerSample;     // 8 or 16
  uint8_t aij_Channels;          // alpha + colour channels
  uint8_t aij_SamplesBefore;     // index of the job's first sample in the pixel (plane index)
  uint8_t aij_SamplesAfter;      // samples of the pixel the job does not carry
  uint16_t aij_BitsPerPixel;
  uint8_t aij_BytesPerPixel;
  uint8_t aij_ColumnBits;
  uint8_t aij_RowBits;
  uint16_t aij_TileWidth;
  uint16_t aij_TileHeight;
  uint8_t aij_McuWidth;
  uint8_t aij_McuHeight;
  uint16_t aij_McuRows;          // MCU rows per tile
  uint16_t aij_McusPerRow;
  uint16_t aij_McusPerTile;
  uint8_t aij_BlocksPerMcu;
  uint8_t aij_Components[kAchdMaxBlocksPerMcu];  // component (q-table slot) of each block
  uint32_t aij_Sampling;         // sampling code
  uint32_t aij_QTableIds[kAchdQTableSlots];
  uint8_t aij_Levels[kAchdSpectralLevels][2];    // first and last zigzag index of each level
  uint8_t aij_LevelOf[kAchdBlockCoefficients];   // spectral level of each zigzag index
  uint8_t aij_LevelChannel[kAchdLevelChannels];  // partition channel of each level
  uint8_t aij_LevelChannelEnd;   // always 14
  uint8_t aij_SplitLevel;        // 16-bit jobs: first level moved up one channel
  uint32_t aij_CmpMode;
  uint32_t aij_BmpCmpMethod;
  uint8_t aij_Quality;           // current quality level: channels kept
  ASBD_Job aij_Partition;
  uint32_t aij_MaxRegions;
  uint32_t aij_TileCount;
  float aij_QualityScale;
  float aij_SpectralScale;
  uint32_t aij_CallerValue;
  uint64_t aij_CountedBytes;
  uint32_t aij_LossyPixels;      // changed and read atomically (std::atomic_ref)
  uint8_t aij_JpegLsLength;
  uint8_t* aij_JpegLs;
  uint32_t aij_Reserved2;
};

// The quality level that `level` means for the job's quality scale factor: levels of
// 2 or less, and any level for a scale of 1.0 or less, are unchanged; else at most 12.
uint8_t ACHD_quality_level(const ACHD_ImgJob* job, int32_t level);

// Sets the job's MCU geometry and block layout from its sampling code and tile size.
// False for a code without a layout (nothing is then changed).
bool achd_job_sampling_layout(ACHD_ImgJob* job, uint32_t sampling);

// Builds the spectral level table and the level-to-channel map from the job's
// spectral scale factor and sample depth; answers the number of channels it needs.
uint8_t achd_job_levels_init(ACHD_ImgJob* job);

// Releases the channels above the job's new quality level, adding their size-table
// and data bytes to the outputs (each 0 when nothing is released). Lossy jobs never go
// below level 2, so a lossy tile keeps its data with its marker.
void ACHD_cmp_lower_quality(ACHD_Inst* achd, ACHD_ImgJob* job, ASBD_Inst* asbd, int32_t quality_level,
                            uint64_t* released_reserved, uint64_t* released_data);

// Frees the job's data and clears the record, leaving image id 0xDEADBEEF.
void ACHD_delete_img(ACHD_Inst* achd, ASBD_Inst* asbd, ACHD_ImgJob* job);

// Releases every channel of a partition record and its virtual band lists.
void achd_job_release(ASBD_Inst* asbd, ASBD_Job* partition);

// Data bytes of the channels below the level (-1: all channels of the job).
uint64_t ACHD_get_job_data_size(const ACHD_ImgJob* job, int32_t quality_level);
// The same sum; adds each counted channel's block bytes and table bytes to the estimator.
uint64_t ACHD_estimate_job_memory(const ACHD_ImgJob* job, int32_t quality_level, ARR_MemEstimator* est);
// Channel 0's bytes beyond those the edge codec counted (mode 0 only), else 0.
uint64_t ACHD_job_pending_bytes(const ACHD_ImgJob* job);
// Forecast of what the job's data will come to; 0 when not positive or for a job of no pixels.
int64_t ACHD_job_size_forecast(const ACHD_ImgJob* job, uint64_t bytes);
