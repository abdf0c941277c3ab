// The two object interfaces of the codecs: engines (which code one tile of one
// method) and clusters (which drive the engines of one job), with the source
// descriptors through which a cluster hands data to its engines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostra/arr/as/asbd/asbd.h"

struct ACHD_Inst;

// Source descriptor kinds.
enum : uint32_t {
  ACHD_SRC_TILE = 2,       // ACHD_TileSource
  ACHD_SRC_LOSSY_TILE = 3, // ACEJ_TileSource
  ACHD_SRC_RUN = 5,        // ACHD_Run
};

struct ACHD_SourceDesc {
  uint32_t asd_Kind;
  void* asd_Record;
};

struct ACHD_TileSource {
  uint8_t* ats_Origin;     // the tile's top-left pixel
  uint32_t ats_RowStep;    // bytes
  uint32_t ats_Zero[2];
};

// The record of a source of kind 3: a tile with the mask of the pixels the lossy
// coding carries.
struct ACEJ_TileSource {
  uint8_t* ajt_Origin;
  uint32_t ajt_RowStep;
  uint32_t ajt_Reserved[2];
  uint8_t* ajt_HoleMask;   // one byte per pixel; 0 for pixels another engine codes
  uint32_t ajt_MaskRowStep;
  uint32_t ajt_Reserved2;
  uint8_t ajt_HoleFill;    // fill the pixels outside the mask before coding
};

// One run of equal pixels of a row (kind 5).
struct ACHD_Run {
  const uint8_t* arn_Pixel;     // the run's last pixel
  uint32_t arn_LeftContrast;    // at the step into the run (1 for a row's first run)
  uint32_t arn_Contrast;        // at the step after the pixel just examined
  uint8_t arn_Reserved;
  uint8_t arn_FirstInRow;
  uint8_t arn_HighAtStart;
  uint8_t arn_HighAtEnd;
  uint8_t arn_HighMark;
  uint8_t arn_VeryLowAtStart;
  uint8_t arn_VeryLowAtEnd;
  uint8_t arn_VeryLowMark;
  uint16_t arn_Length;
};

// A compression engine: six operations first, then the engine's own state.
struct ACHD_Engine {
  void (*aen_Delete)(ACHD_Engine* engine);
  bool (*aen_Begin)(ACHD_Engine* engine);                                 // start a tile
  bool (*aen_AddInput)(ACHD_Engine* engine, const ACHD_SourceDesc* src);  // a source or one run
  uint32_t (*aen_Size)(ACHD_Engine* engine);                              // coded size estimate, bits
  bool (*aen_Run)(ACHD_Engine* engine);                                   // code into the writer
  bool (*aen_End)(ACHD_Engine* engine);
};

// A decompression engine uses the same six positions.
struct ACHD_DcmpEngine {
  void (*aden_Delete)(ACHD_DcmpEngine* engine);
  bool (*aden_Begin)(ACHD_DcmpEngine* engine);                 // reset
  bool (*aden_ReadHeader)(ACHD_DcmpEngine* engine);            // the tile's header
  bool (*aden_Prepare)(ACHD_DcmpEngine* engine);
  bool (*aden_Decode)(ACHD_DcmpEngine* engine, uint8_t* out, uint32_t row_step);
  bool (*aden_End)(ACHD_DcmpEngine* engine);
};

// A compression cluster: the manager and the tile id, then its operations. Abandon
// may be null; delete is the last word, so it is never called by a slot number
// shared with the decompression order.
struct ACHD_CmpCluster {
  ACHD_Inst* acc_Manager;
  uint32_t acc_TileId;
  bool (*acc_SetTile)(ACHD_CmpCluster* cluster, uint32_t tile);
  bool (*acc_SetSource)(ACHD_CmpCluster* cluster, const ACHD_SourceDesc* src);
  bool (*acc_Analyse)(ACHD_CmpCluster* cluster);
  bool (*acc_Compress)(ACHD_CmpCluster* cluster);
  bool (*acc_Finish)(ACHD_CmpCluster* cluster);
  bool (*acc_Abandon)(ACHD_CmpCluster* cluster);
  void (*acc_Delete)(ACHD_CmpCluster* cluster);
};
// The job data store calls the abandon operation by its word position.
static_assert(offsetof(ACHD_CmpCluster, acc_Abandon) == kAsbdClusterAbandonSlot * sizeof(void*));
static_assert(offsetof(ACHD_CmpCluster, acc_Delete) == (kAsbdClusterAbandonSlot + 1) * sizeof(void*));

struct ACHD_DcmpCluster {
  ACHD_Inst* adc_Manager;
  uint32_t adc_TileId;
  void (*adc_Delete)(ACHD_DcmpCluster* cluster);
  bool (*adc_SetTile)(ACHD_DcmpCluster* cluster, uint32_t tile);
  bool (*adc_BeginTile)(ACHD_DcmpCluster* cluster);
  bool (*adc_PrepareTile)(ACHD_DcmpCluster* cluster);
  bool (*adc_DecodeTile)(ACHD_DcmpCluster* cluster, uint8_t* out, uint32_t row_step);
  void* adc_Spare;
  bool (*adc_EndTile)(ACHD_DcmpCluster* cluster);
};
static_assert(offsetof(ACHD_DcmpCluster, adc_Delete) == 2 * sizeof(void*));
