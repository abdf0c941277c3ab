// Defaults and validation of the receptor capability records.
#include "ostra/arr/ap/apcr/apcr-caps.h"

#include <initializer_list>

#include "ostra/pell/pell-core/ger/ger.h"

namespace {

// Fills the receptor's capability records with defaults, adapts the render record to the tile
// height and checks it against its serialised fillmap version. The front door's defaults write
// most of one record; the core defaults then override a few fields in a local and a render record,
// so they expect records that are already filled. Validation reads only the render record and, on
// success, copies the settings both sides must share into the local one. The routines keep no
// state of their own: everything passes through the caller's records.
constexpr uint16_t kTileSize = 64;
// The base-2 logarithm of kTileSize: 1 << 6 is 64. Change the two together.
constexpr uint8_t kTilePower = 6;
constexpr uint16_t kRenderBufferRows = 128;
constexpr uint16_t kSerFillmapVersionDefault = 301;
constexpr uint16_t kSerFillmapVersionCore = 300;
// Integer division by this gives the major version: 301 and 300 both give 3, and anything below
// 100 gives 0.
constexpr uint16_t kMajorVersionDivisor = 100;
// 48 MiB, that is 50331648 bytes.
constexpr uint64_t kCoreDecoBlockSize = 0x3000000;
constexpr int32_t kCoreReservedWordH = 2048;
constexpr int32_t kBandedFillmapSizeLimit = 307200;

}  // namespace

// Fields without an assignment here, such as apc_MaxMDCSLevels, apc_CalcJobSize and
// acc_UseDeferredImages, keep what they held, so a caller with raw memory has to clear the record
// first. black and white must each point to three values.
void ARR_local_receptor_default_caps(ARR_ReceptorCapabilities* c, uint64_t block_size,
                                     const void* attr_lut, uint64_t deco_block_size,
                                     uint64_t job_mem_limit, uint64_t memory_alignment,
                                     uint32_t avoid_roc_width, uint32_t avoid_roc_height,
                                     const uint16_t black[3], const uint16_t white[3]) {
  c->apc_FillmapTileWidth = kTileSize;
  c->apc_FillmapTileHeight = kTileSize;
  c->apc_FillmapTileWidthPower = kTilePower;
  c->apc_FillmapTileHeightPower = kTilePower;
  c->apc_FullCompositing = false;
  c->apc_EnableKnockout = true;
  c->apc_EnableMemoryFlattening = true;
  c->apc_EnableNonIsoGroups = true;
  c->apc_EnableDisplayListComplexityMeasurement = true;
  c->apc_MaxMDCS = 0x7FFFFFFF;
  c->apc_MaxLevels = 0x7FFF;
  c->apc_OptimisedRendering = false;
  c->apc_MaxStackPush = 4;
  c->apc_MaxZLevelsLimit = 5000;
  c->apc_TiledGroupAsImageLowerThreshold = 2500;
  c->apc_TiledGroupAsImageUpperThreshold = 5000;
  c->apc_MaxLevelsEndGroupModifier = 0.8f;
  c->apc_JobMemLimit = job_mem_limit;
  // Twice the tile height. apcr_adjust_render_capabilities would bring this down to 64, because 64
  // % 128 is 64 and not 0.
  c->apc_RenderBufferHeight = kRenderBufferRows;
  // Only the pointer is stored, so the table must outlive the record's use of it.
  c->apc_AttrLUT = attr_lut;
  c->apc_AttrCompositingMode = GOP_ATTR_COMPOSITE_MODE_HALVEN_TRANSPARENT_DEST;
  c->apc_BgAttributeVal = 0;
  c->apc_HasOutputAttributes = false;
  c->apc_InterlacedOutputBuffer = ARR_OUTPUT_INTERLACED_BASE;
  c->apc_UseRenderIntents = true;
  c->apc_DecoBlockSize = deco_block_size;
  c->apc_MaxImageDecoBlocks = -1;
  c->apc_RendererCanCSC = ARCS_NOT_SUPPORTED;
  c->apc_RendererPointerSize = 4;
  c->apc_UDICallbackAvailable = false;
  c->apc_LimitOutputColourSpace = false;

  // Points into c, so these writes land in the same record.
  ARR_RocCapabilities* r = &c->apc_RocCaps;
  r->acc_MaxNumSpectralPartitions = 12;
  r->acc_UseYcc = true;
  r->acc_UseTranscoding = true;
  r->acc_ACDIStorageCapability = ARR_IMAGE_STORE_METHOD_SELECTION_AUTO;
  r->acc_LosslessFlattenedFillmap = false;
  r->acc_ForceBaseline = true;
  // Passes validation with the default version 301, but not with 300. The core defaults, which set
  // 300, therefore also switch this mode to HWDEC.
  r->acc_StreamImageMode = ARR_STREAM_IMAGE_FOR_SWDEC;
  r->acc_StreamFillmap = true;
  r->acc_CompressFillmap = true;
  r->acc_Enable1BPPCompression = false;
  r->acc_Enable1BPPStitchedCompression = false;
  r->acc_EnableIndexedCompression = false;
  r->acc_UseAcerMode = ARR_USE_ACER_FOR_HWDEC;
  r->acc_ReservedLossy = 1;
  r->acc_JpegSubSampleSize = ARR_JPEG_SUBSAMPLE_NONE;
  r->acc_FlattenSubSampleSize = ARR_JPEG_SUBSAMPLE_NONE;
  r->acc_Img2PgScaleThresholdForDownscaling = 1.0f;
  r->acc_Img2PgScaleThresholdForTranscoding = 1.0f;
  r->acc_LargeJobs = true;
  r->acc_QFactorMin = 10;
  r->acc_QFactorMax = 80;
  r->acc_QFactorDefault = 30;
  r->acc_QFactorFlattening = 10;
  r->acc_EnableJpegLs = false;
  r->acc_AvoidROCThresholdWidth = avoid_roc_width;
  r->acc_AvoidROCThresholdHeight = avoid_roc_height;
  r->acc_ReservedByteI = 0;
  r->acc_ReservedWordH = -1;
  r->acc_ReservedByteG = 0;
  r->acc_ReservedByteF = 1;

  c->apc_MaxJobsInQueue = 0;
  c->apc_NBandsBeforePrint = 0;
  c->apc_BandedRocSizeLimit = 0;
  c->apc_HighQualityFillmap = false;
  c->apc_HighQualityImage = false;
  c->apc_FlattenedSizeLimit = -1;
  c->apc_BandedRocHeight = 0;
  // Four tiles of 64 rows make bands of 256 rows. A height other than 0 needs a fillmap version of
  // at least 200 to pass validation.
  c->apc_BandedFillmapHeight = 4;
  c->apc_BandedFillmapSizeLimit = kBandedFillmapSizeLimit;
  c->apc_BandedOutput = false;
  c->apc_DeviceBandedAllocatorBlockSize = block_size;
  c->apc_DeviceFaceAllocatorBlockSize = block_size;
  c->apc_AllocatorBlockSize = block_size;
  c->apc_MemoryAlignment = memory_alignment;
  c->apc_DeviceInitialOverhead = 512;
  c->apc_DeviceAllocOverhead = 32;
  c->apc_DeviceMinAlloc = 0;
  c->apc_DeviceBlockOverhead = 32;
  c->apc_IsGreyDetectEnabled = true;
  c->apc_IsBiLevelDetectEnabled = true;
  // Copied by value, so the caller's arrays need not live on.
  for (int i = 0; i < 3; ++i) {
    c->apc_BlackDetectThresholdRGB[i] = black[i];
    c->apc_WhiteDetectThresholdRGB[i] = white[i];
  }
  c->apc_MonoDetectionStripScanlines = 8;
  c->apc_SerFillmapVersion = kSerFillmapVersionDefault;
  c->apc_IsFpuEnabled = false;
  c->apc_IsDeferredCSC = false;
  c->apc_IsFastInterpEnabled = false;
  c->apc_FillmapDumpLevel = 0;
  c->apc_FillmapFormatType = ARR_FILLMAP_ROC;
  // Derived after the format type is in place, so the front door's record gives true.
  r->acc_LmarCompatible = ARR_fillmap_format_is_lmar(c->apc_FillmapFormatType);
  c->apc_ReceptorFixedMemory = false;
  c->apc_SizeOfDocumentHandle = kApcrDocumentHandleBytes;
  c->apc_SizeOfFaceHandle = kApcrFaceHandleBytes;
  c->apc_MaxSimultDocuments = 16;
  c->apc_MaxSimultFaces = 16;
  c->apc_MaxBufferWidth = 0x7FFFFFFF;
  c->apc_ForceBandedFillmapFlattening = false;
  c->apc_NumThreads = 1;
  c->apc_MaxShippingFaces = 1;
  c->apc_MaxShippingBandsPerFace = 1;
  c->apc_ReservedTail = 0x1E00000;
}

// Neither pointer may be null. The first loop gives both records the same values; the assignments
// after it treat them differently, and some pass a render value on to the local record.
void apcr_default_capabilities_records(ARR_ReceptorCapabilities* local,
                                       ARR_ReceptorCapabilities* render) {
  for (ARR_ReceptorCapabilities* c : {local, render}) {
    c->apc_FillmapFormatType = ARR_FILLMAP_ROC;
    c->apc_FlattenedSizeLimit = 0;
    c->apc_ForceBandedFillmapFlattening = true;
    c->apc_SerFillmapVersion = kSerFillmapVersionCore;
    c->apc_RocCaps.acc_ReservedByteI = 1;
    c->apc_RocCaps.acc_ReservedByteF = 0;
    c->apc_RocCaps.acc_UseAcerMode = ARR_USE_ACER_FOR_HWDEC;
    c->apc_RocCaps.acc_ReservedWordH = kCoreReservedWordH;
    c->apc_RocCaps.acc_StreamImageMode = ARR_STREAM_IMAGE_FOR_HWDEC;
  }
  // The loop does not set this byte, so the render record must already hold the wanted value.
  local->apc_RocCaps.acc_ReservedByteG = render->apc_RocCaps.acc_ReservedByteG;
  render->apc_RocCaps.acc_LargeJobs = true;
  render->apc_RocCaps.acc_EnableJpegLs = false;
  // Only the render record gets this block size; the local one keeps its own.
  render->apc_DecoBlockSize = kCoreDecoBlockSize;
  local->apc_BandedFillmapHeight = render->apc_BandedFillmapHeight;
  // Has to follow the assignment of the render flag above, so that both records end up with true.
  local->apc_RocCaps.acc_LargeJobs = render->apc_RocCaps.acc_LargeJobs;
}

void apcr_adjust_render_capabilities(ARR_ReceptorCapabilities* r) {
  r->apc_RocCaps.acc_EnableJpegLs = false;
  // A render buffer of 0 rows would divide by zero; it means "as high as a tile".
  if (r->apc_RenderBufferHeight == 0 ||
      r->apc_FillmapTileHeight % r->apc_RenderBufferHeight != 0) {
    // Taken when the buffer height does not divide the tile height. For tiles of 64 rows, 48
    // leaves a remainder of 16 and 128 leaves 64, so both become 64.
    r->apc_RenderBufferHeight = r->apc_FillmapTileHeight;
  } else if (r->apc_FillmapTileHeight > r->apc_RenderBufferHeight &&
             !r->apc_RocCaps.acc_StreamFillmap) {
    // Reached when several buffers make up one tile: a height of 32 divides 64 and is kept, but
    // streaming is turned on. At exactly 64 the flag stays as it was.
    r->apc_RocCaps.acc_StreamFillmap = true;
  }
}

// ---- validation ----

namespace {

constexpr const char* kApcrSourceFile = "ostra/arr/ap/apcr/apcr";
constexpr uint32_t kValidateCategory = 1;
constexpr uint32_t kValidateNumber = 7;

// One check with the error it raises. The test is a plain function pointer, so the lambdas in the
// table must not capture anything.
struct ValidationRule {
  // True means that the record is refused.
  bool (*fails)(const ARR_ReceptorCapabilities& r, uint32_t version, uint32_t major);
  uint32_t location;
  const char* message;
};

// Tried from top to bottom, and only the first failure is reported, so the order decides which
// message a record with several conflicts gets.
constexpr ValidationRule kValidationRules[] = {
    {[](const ARR_ReceptorCapabilities& r, uint32_t v, uint32_t major) {
       // Refuses versions 0 to 99 and exactly 300; 301 passes although its major version is also
       // 3.
       return r.apc_RocCaps.acc_StreamImageMode == ARR_STREAM_IMAGE_FOR_SWDEC &&
              (major == 0 || v == kSerFillmapVersionCore);
     },
     1120002839, "StreamImage for sw decoder can't be used when the fillmap version is 0, 3"},
    {[](const ARR_ReceptorCapabilities& r, uint32_t, uint32_t major) {
       return r.apc_BandedRocHeight != 0 && major == 0;
     },
     1120002857, "BandROC can't be used when the fillmap version is 0."},
    {[](const ARR_ReceptorCapabilities& r, uint32_t, uint32_t major) {
       // Versions up to 199 are refused; a height of 0 passes with any version.
       return r.apc_BandedFillmapHeight != 0 && major < 2;
     },
     1120002874, "BandFillmap can't be used when the fillmap version < 2."},
    {[](const ARR_ReceptorCapabilities& r, uint32_t, uint32_t major) {
       // Only NONE passes below version 100. AUTO is refused there too, although its value is 0.
       return r.apc_RocCaps.acc_JpegSubSampleSize != ARR_JPEG_SUBSAMPLE_NONE && major == 0;
     },
     1120002895, "JpegSubSampling can't be used when the fillmap version is 0."},
};

}  // namespace

// On failure the local record is left untouched, because the copies start only after all rules
// have passed.
bool ARR_validate_capabilities(const ARR_ReceptorCapabilities* render,
                               ARR_ReceptorCapabilities* local, GER_Inst* err) {
  const uint32_t version = render->apc_SerFillmapVersion;
  const uint32_t major = version / kMajorVersionDivisor;
  for (const ValidationRule& rule : kValidationRules) {
    if (rule.fails(*render, version, major)) {
      GER_raise_printf(err, kValidateCategory, kValidateNumber, rule.location, "%s%s%s%s",
                       GER_src_marker, kApcrSourceFile, "", rule.message);
      return false;
    }
  }
  local->apc_BandedFillmapHeight = render->apc_BandedFillmapHeight;
  local->apc_RocCaps.acc_LargeJobs = render->apc_RocCaps.acc_LargeJobs;
  local->apc_BandedFillmapSizeLimit = render->apc_BandedFillmapSizeLimit;
  // The version and the stream-image mode are copied as a pair, since the first rule ties them
  // together; taking over only one could leave the local record with a combination that the rule
  // refuses.
  local->apc_SerFillmapVersion = render->apc_SerFillmapVersion;
  local->apc_RocCaps.acc_StreamImageMode = render->apc_RocCaps.acc_StreamImageMode;
  return true;
}
