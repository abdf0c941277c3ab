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
