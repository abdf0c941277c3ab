// Receptor capability records: what a receptor accepts (local record) and how
// the builder and the stores must render for it (render record).
#pragma once

#include <cstdint>

#include "ostra/convert/arr-pixel-format.h"

struct GER_Inst;
struct GIO_Stream;
struct ARR_Receptor;

enum ARR_AttrCompositingMode : uint32_t {
  GOP_ATTR_COMPOSITE_MODE_FLAG = 0,
  GOP_ATTR_COMPOSITE_MODE_VALUE = 1,
  GOP_ATTR_COMPOSITE_MODE_ROP_MODE1 = 2,
  GOP_ATTR_COMPOSITE_MODE_HALVEN = 3,
  GOP_ATTR_COMPOSITE_MODE_HALVEN_TRANSPARENT_DEST = 4,
};

enum ARR_InterlacedOutput : uint32_t {
  ARR_OUTPUT_INTERLACED_BASE = 0,
  ARR_OUTPUT_INTERLACED_ALL = 1,
  ARR_OUTPUT_PLANAR = 2,
};

enum ARR_RendererCSC : uint32_t {
  ARCS_NOT_SUPPORTED = 0,
  ARCS_CONVERSION_DISABLED = 1,
  ARCS_CONVERSION_ENABLED = 2,
};

enum ARR_FillmapFormatType : uint32_t {
  ARR_SOFTWARE_FILLMAP = 0,
  ARR_COMMONIZED_FILLMAP = 1,
  ARR_LMAR_FILLMAP = 2,
  ARR_FILLMAP_ROC = 3,
};

enum ARR_DeferredImageMode : uint32_t {
  ARR_DEFERRED_IMAGE_MODE_OFF = 0,
  ARR_DEFERRED_IMAGE_MODE_ON = 1,
  ARR_DEFERRED_IMAGE_MODE_AUTO = 2,
};

enum ARR_ImageStoreMethod : uint32_t {
  ARR_IMAGE_STORE_METHOD_SELECTION_AUTO = 0,
  ARR_IMAGE_STORE_METHOD_SELECTION_FORCE_COMPRESSED = 1,
  ARR_IMAGE_STORE_METHOD_SELECTION_FORCE_RAW = 2,
  ARR_IMAGE_STORE_METHOD_SELECTION_INVALID = 3,
};

enum ARR_StreamImageMode : uint32_t {
  ARR_NON_STREAM_IMAGE = 0,
  ARR_STREAM_IMAGE_FOR_SWDEC = 1,
  ARR_STREAM_IMAGE_FOR_HWDEC = 2,
};

enum ARR_AcerMode : uint32_t {
  ARR_NON_USE_ACER = 0,
  ARR_USE_ACER_FOR_SWDEC = 1,
  ARR_USE_ACER_FOR_HWDEC = 2,
};

enum ARR_JpegSubSample : uint32_t {
  ARR_JPEG_SUBSAMPLE_AUTO = 0,
  ARR_JPEG_SUBSAMPLE_1x1 = 1,
  ARR_JPEG_SUBSAMPLE_1x2 = 2,
  ARR_JPEG_SUBSAMPLE_2x1 = 3,
  ARR_JPEG_SUBSAMPLE_2x2 = 4,
  ARR_JPEG_SUBSAMPLE_NONE = 5,
  ARR_JPEG_SUBSAMPLE_N_MODES = 6,
};

// The output colour space a receptor can take.
struct ARR_OutputColourSpace {
  int32_t csi_BitDepth;
  bool csi_HasAlpha;
  bool csi_IsPremultiplied;
  int32_t csi_NumNonalphaChans;
  GCM_ColorSpaceType csi_ColorSpaceType;
};

// Compression settings, shared with the codecs (they take only this record).
struct ARR_RocCapabilities {
  uint8_t acc_MaxNumSpectralPartitions;
  bool acc_UseYcc;
  bool acc_UseTranscoding;
  ARR_DeferredImageMode acc_UseDeferredImages;
  ARR_ImageStoreMethod acc_ACDIStorageCapability;
  bool acc_LosslessFlattenedFillmap;
  bool acc_ForceBaseline;
  ARR_StreamImageMode acc_StreamImageMode;
  bool acc_StreamFillmap;
  bool acc_CompressFillmap;
  bool acc_Enable1BPPCompression;
  bool acc_Enable1BPPStitchedCompression;
  bool acc_EnableIndexedCompression;
  ARR_AcerMode acc_UseAcerMode;
  uint8_t acc_ReservedLossy;             // the codec's lossy byte, only copied here
  ARR_JpegSubSample acc_JpegSubSampleSize;
  int32_t acc_FlattenSubSampleSize;      // subsampling of flattened images (ARR_JpegSubSample values)
  float acc_Img2PgScaleThresholdForDownscaling;
  float acc_Img2PgScaleThresholdForTranscoding;
  bool acc_LmarCompatible;
  bool acc_LargeJobs;
  uint16_t acc_QFactorMin;
  uint16_t acc_QFactorMax;
  uint16_t acc_QFactorDefault;
  uint16_t acc_QFactorFlattening;        // quality of the page image the front door stores
  bool acc_EnableJpegLs;
  bool acc_EnableAchdPixelRunSSE;
  bool acc_CropImagesToPage;
  bool acc_UseGppDct;
  uint32_t acc_AvoidROCThresholdWidth;
  uint32_t acc_AvoidROCThresholdHeight;
  // Four codec words that the receptor only sets and copies; the codecs read them.
  uint8_t acc_ReservedByteI;             // restart-marker flag of the lossy codec
  int32_t acc_ReservedWordH;
  uint8_t acc_ReservedByteG;             // the front door's parameter flag
  uint8_t acc_ReservedByteF;
};

struct ARR_ReceptorCapabilities {
  uint16_t apc_FillmapTileWidth;
  uint16_t apc_FillmapTileHeight;
  uint8_t apc_FillmapTileWidthPower;
  uint8_t apc_FillmapTileHeightPower;
  bool apc_FullCompositing;
  bool apc_EnableKnockout;
  bool apc_EnableMemoryFlattening;
  bool apc_EnableNonIsoGroups;
  bool apc_EnableDisplayListComplexityMeasurement;
  int32_t apc_MaxMDCS;
  int32_t apc_MaxMDCSLevels;
  int32_t apc_MaxLevels;
  bool apc_OptimisedRendering;
  int32_t apc_MaxStackPush;
  int32_t apc_MaxZLevelsLimit;
  int32_t apc_TiledGroupAsImageLowerThreshold;
  int32_t apc_TiledGroupAsImageUpperThreshold;
  float apc_MaxLevelsEndGroupModifier;
  double apc_STBuilderMemManageMargin;
  uint64_t apc_JobMemLimit;              // the page's memory budget in bytes
  uint16_t apc_RenderBufferHeight;       // rows
  int32_t apc_ImageMgmtStrips;
  const void* apc_AttrLUT;               // attribute lookup table or null
  ARR_AttrCompositingMode apc_AttrCompositingMode;
  uint8_t apc_BgAttributeVal;
  bool apc_HasOutputAttributes;
  bool apc_HasOutputTextMask;
  ARR_InterlacedOutput apc_InterlacedOutputBuffer;
  bool apc_UseRenderIntents;
  uint64_t apc_DecoBlockSize;            // bytes of one decompression block
  int32_t apc_MaxImageDecoBlocks;
  ARR_RendererCSC apc_RendererCanCSC;
  int32_t apc_RendererPointerSize;
  bool apc_UDICallbackAvailable;
  bool apc_LimitOutputColourSpace;
  ARR_OutputColourSpace apc_SupportedOutputColourSpace;
  ARR_RocCapabilities apc_RocCaps;
  const void* apc_LASupported;
  const void* apc_CalcJobSize;           // job-size callback or null
  int32_t apc_MaxJobsInQueue;
  int32_t apc_NBandsBeforePrint;
  int32_t apc_BandedRocSizeLimit;        // bytes of one band of the banded ROC output
  bool apc_BandedRocDegradeEnabled;
  bool apc_BandedRocRecompressEnabled;
  bool apc_HighQualityFillmap;
  bool apc_HighQualityImage;
  int32_t apc_FlattenedSizeLimit;
  uint16_t apc_BandedRocHeight;
  uint16_t apc_BandedFillmapHeight;      // band height in tiles; 0: the face is one band
  int16_t apc_BandedDisplaylistHeight;
  int32_t apc_BandedFillmapSizeLimit;
  bool apc_BandedOutput;
  uint64_t apc_DeviceBandedAllocatorBlockSize;
  uint64_t apc_DeviceFaceAllocatorBlockSize;
  uint64_t apc_AllocatorBlockSize;
  uint64_t apc_MemoryAlignment;
  uint64_t apc_DeviceInitialOverhead;
  uint64_t apc_DeviceAllocOverhead;
  uint64_t apc_DeviceMinAlloc;
  uint64_t apc_DeviceBlockOverhead;
  bool apc_IsGreyDetectEnabled;
  bool apc_IsBiLevelDetectEnabled;
  uint16_t apc_BlackDetectThresholdRGB[3];
  uint16_t apc_WhiteDetectThresholdRGB[3];
  uint16_t apc_MonoDetectionStripScanlines; // rows per classification strip
  uint16_t apc_SerFillmapVersion;        // hundreds are the major version: 300 is 3
  bool apc_IsFpuEnabled;
  bool apc_IsDeferredCSC;
  bool apc_IsFastInterpEnabled;
  int32_t apc_FillmapDumpLevel;
  ARR_FillmapFormatType apc_FillmapFormatType;
  bool apc_ReceptorFixedMemory;          // pre-allocate document and face handles
  uint64_t apc_SizeOfDocumentHandle;
  uint64_t apc_SizeOfFaceHandle;
  int32_t apc_MaxSimultDocuments;
  int32_t apc_MaxSimultFaces;
  int32_t apc_MaxBufferWidth;
  bool apc_ForceBandedFillmapFlattening;
  uint32_t apc_MaxNumTasksPerStrip;
  int32_t apc_DebugStackXpixel;
  int32_t apc_DebugStackYpixel;
  bool apc_DebugStackBreakEnable;
  uint32_t apc_NumThreads;
  bool apc_EnableObjectOptimisations;
  int32_t apc_MaxShippingFaces;
  int32_t apc_MaxShippingBandsPerFace;
  int32_t apc_ReservedTail;              // set by the defaults, read by nothing
};

// Handle sizes that the front door's defaults give; the handle records must fit them.
inline constexpr uint64_t kApcrDocumentHandleBytes = 64;
inline constexpr uint64_t kApcrFaceHandleBytes = 760;

// True for the fillmap formats that take neither minimise callbacks nor the tagged stream.
constexpr bool ARR_fillmap_format_is_lmar(ARR_FillmapFormatType t) {
  return t == ARR_COMMONIZED_FILLMAP || t == ARR_LMAR_FILLMAP || t == ARR_FILLMAP_ROC;
}

// Writes the front door's default record into caps. Fields the defaults do not
// name keep their previous values.
void ARR_local_receptor_default_caps(ARR_ReceptorCapabilities* caps, uint64_t block_size,
                                     const void* attr_lut, uint64_t deco_block_size,
                                     uint64_t job_mem_limit, uint64_t memory_alignment,
                                     uint32_t avoid_roc_width, uint32_t avoid_roc_height,
                                     const uint16_t black[3], const uint16_t white[3]);

// Applies the core defaults to a local and a render record (the receptor's two).
void apcr_default_capabilities_records(ARR_ReceptorCapabilities* local,
                                       ARR_ReceptorCapabilities* render);

// The core's adjustment of the render record: JPEG-LS off, render buffer height and
// fillmap streaming from the tile height. A render buffer height of 0 takes the tile height.
void apcr_adjust_render_capabilities(ARR_ReceptorCapabilities* render);

// Checks the render record against its serialised fillmap version. The first rule
// that fails raises category 1 number 7 (no class key) into err and gives false.
// On success the local record takes the render record's banding, large-jobs,
// version and stream-image settings.
bool ARR_validate_capabilities(const ARR_ReceptorCapabilities* render,
                               ARR_ReceptorCapabilities* local, GER_Inst* err);

// Diagnostic dumps; a null stream means the standard error stream. Called by nothing.
bool ARR_dump_capabilities(GIO_Stream* stream, ARR_Receptor* receptor);
bool ARR_dump_receptor_capabilities(GIO_Stream* stream, const ARR_ReceptorCapabilities* caps);
bool ARR_dump_roc_capabilities(GIO_Stream* stream, const ARR_RocCapabilities* caps);
