// Diagnostic dumps of the capability records (called by nothing in the driver).
#include <cinttypes>
#include <span>

#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

// Writes the two capability records to a stream as text, one aligned name and value line per
// printed field, and gives one bool that is false if a print failed. Both entry points put a Dump
// on the resolved stream and call its typed printers in a fixed order between a start and a finish
// line. The receptor dump calls the roc dump midway for the record nested in it and merges that
// result into its own. Enum values are turned into text through tables indexed by the value, so
// the tables must stay in step with the enums. The records are only read.
constexpr const char* kInvalidReceptorEnum = "*** invalid value ***";
constexpr const char* kInvalidRocEnum = "*** invalid vlue ***";

// Keeps the first failed print, so one result says whether the whole dump got out.
struct Dump {
  // Borrowed: Dump neither closes nor frees it. The printers use it without a null test, so a null
  // stream has to be resolved by stream_or_stderr first.
  GIO_Stream* s;
  // Goes from true to false at the first failed print and cannot return to true, since each
  // printer ands its own result with the old value.
  bool ok = true;

  // The print stands to the left of &&, so it still runs after an earlier failure; with the
  // operands swapped, the first failure would silence the rest of the dump. The text goes through
  // "%s", so a percent sign in it is printed as it is.
  void text(const char* t) { ok = GIO_printf(s, "%s", t) >= 0 && ok; }
  // Pads the name to 43 columns. The longest name used here,
  // apc_EnableDisplayListComplexityMeasurement, has 42 characters; a name above 43 would not be
  // cut but would push its equals sign out of line.
  void str(const char* name, const char* value) {
    ok = GIO_printf(s, "%-43s= %s\n", name, value) >= 0 && ok;
  }
  // For signed fields and unsigned ones of up to 16 bits, which survive the narrowing to int:
  // 0x7FFFFFFF prints as 2147483647 and -1 as -1. A uint32_t belongs in u and a 64-bit size in
  // u64, because large values would come out negative or cut here.
  void i(const char* name, int64_t v) {
    ok = GIO_printf(s, "%-43s= %d\n", name, static_cast<int>(v)) >= 0 && ok;
  }
  void u(const char* name, uint32_t v) { ok = GIO_printf(s, "%-43s= %u\n", name, v) >= 0 && ok; }
  // 64-bit sizes printed whole: a budget of all ones must not read as -1.
  void u64(const char* name, uint64_t v) {
    // PRIu64 supplies the length modifier that matches uint64_t on the platform; a plain %u would
    // read the argument with the wrong size.
    ok = GIO_printf(s, "%-43s= %" PRIu64 "\n", name, v) >= 0 && ok;
  }
  // Float fields widen to double on the way in. Six decimals are printed, so 0.8f shows as
  // 0.800000 and smaller differences are not visible.
  void f(const char* name, double v) { ok = GIO_printf(s, "%-43s= %f\n", name, v) >= 0 && ok; }
  void b(const char* name, bool v) { str(name, v ? "TRUE" : "FALSE"); }
  // Prints the address only and never follows it. Null gets a fixed word because the text that %p
  // gives for null depends on the printf implementation.
  void p(const char* name, const void* v) {
    if (v) {
      ok = GIO_printf(s, "%-43s= %p\n", name, v) >= 0 && ok;
    } else {
      str(name, "NULL");
    }
  }
  // Looks the value up by position. As v is unsigned, one comparison covers the whole range: with
  // the three names of kDeferredNames, 2 prints the AUTO name, while 3 or 0xFFFFFFFF prints the
  // invalid text. The span takes its size from the array, so a longer table needs no change here.
  void e(const char* name, uint32_t v, std::span<const char* const> names, const char* invalid) {
    str(name, v < names.size() ? names[v] : invalid);
  }
  // Aligns the name to the right edge of the 43 columns, which sets the members of the nested
  // colour space apart from the receptor's own fields. The caller formats the value beforehand.
  void right(const char* name, const char* fmt_value) {
    ok = GIO_printf(s, "%43s= %s\n", name, fmt_value) >= 0 && ok;
  }
};

// In this table and those below, an entry's position is the enum value it names, so a new
// enumerator needs its name at the same index. Value 4 here gives the HALVEN_TRANSPARENT_DEST
// name.
constexpr const char* kCompositeNames[] = {
    "GOP_ATTR_COMPOSITE_MODE_FLAG", "GOP_ATTR_COMPOSITE_MODE_VALUE",
    "GOP_ATTR_COMPOSITE_MODE_ROP_MODE1", "GOP_ATTR_COMPOSITE_MODE_HALVEN",
    "GOP_ATTR_COMPOSITE_MODE_HALVEN_TRANSPARENT_DEST"};
constexpr const char* kInterlacedNames[] = {"ARR_OUTPUT_INTERLACED_BASE",
                                            "ARR_OUTPUT_INTERLACED_ALL", "ARR_OUTPUT_PLANAR"};
constexpr const char* kCscNames[] = {"ARCS_NOT_SUPPORTED", "ARCS_CONVERSION_DISABLED",
                                     "ARCS_CONVERSION_ENABLED"};
// Assumes that the three colour space types have the values 0, 1 and 2 in this order; a higher
// value prints as invalid.
constexpr const char* kCstNames[] = {"GCM_CST_ADDITIVE", "GCM_CST_SUBTRACTIVE", "GCM_CST_OTHER"};
constexpr const char* kFormatNames[] = {"ARR_SOFTWARE_FILLMAP", "ARR_COMMONIZED_FILLMAP",
                                        "ARR_LMAR_FILLMAP", "ARR_FILLMAP_ROC"};
constexpr const char* kDeferredNames[] = {"ARR_DEFERRED_IMAGE_MODE_OFF",
                                          "ARR_DEFERRED_IMAGE_MODE_ON",
                                          "ARR_DEFERRED_IMAGE_MODE_AUTO"};
// Value 3 is an enumerator in its own right and prints its own name; the caller's invalid text
// starts at 4.
constexpr const char* kStoreMethodNames[] = {
    "ARR_IMAGE_STORE_METHOD_SELECTION_AUTO", "ARR_IMAGE_STORE_METHOD_SELECTION_FORCE_COMPRESSED",
    "ARR_IMAGE_STORE_METHOD_SELECTION_FORCE_RAW", "ARR_IMAGE_STORE_METHOD_SELECTION_INVALID"};
constexpr const char* kStreamImageNames[] = {"ARR_NON_STREAM_IMAGE", "ARR_STREAM_IMAGE_FOR_SWDEC",
                                             "ARR_STREAM_IMAGE_FOR_HWDEC"};
constexpr const char* kAcerNames[] = {"ARR_NON_USE_ACER", "ARR_USE_ACER_FOR_SWDEC",
                                      "ARR_USE_ACER_FOR_HWDEC"};
// The mode count, 6, has a name too, so a field holding it can be told from one holding garbage,
// which prints as invalid from 7 on.
constexpr const char* kSubSampleNames[] = {
    "ARR_JPEG_SUBSAMPLE_AUTO", "ARR_JPEG_SUBSAMPLE_1x1", "ARR_JPEG_SUBSAMPLE_1x2",
    "ARR_JPEG_SUBSAMPLE_2x1",  "ARR_JPEG_SUBSAMPLE_2x2", "ARR_JPEG_SUBSAMPLE_NONE",
    "ARR_JPEG_SUBSAMPLE_N_MODES"};

// Gives the caller's stream back unchanged, or the shared standard error stream for null. Neither
// becomes the dump's to close.
GIO_Stream* stream_or_stderr(GIO_Stream* s) { return s ? s : GIO_std_err; }

}  // namespace

// The record must not be null. A failed print does not stop the dump: the remaining lines are
// still tried, and the result tells only that something failed, not which line. The reserved codec
// words and acc_FlattenSubSampleSize are not printed.
bool ARR_dump_roc_capabilities(GIO_Stream* stream, const ARR_RocCapabilities* c) {
  Dump d{stream_or_stderr(stream)};
  const char* bad = kInvalidRocEnum;
  d.text("---- dump roc capabilities start ------------------------------\n");
  d.i("acc_MaxNumSpectralPartitions", c->acc_MaxNumSpectralPartitions);
  d.b("acc_UseYcc", c->acc_UseYcc);
  d.b("acc_UseTranscoding", c->acc_UseTranscoding);
  d.e("acc_UseDeferredImages", c->acc_UseDeferredImages, kDeferredNames, bad);
  d.e("acc_ACDIStorageCapability", c->acc_ACDIStorageCapability, kStoreMethodNames, bad);
  d.b("acc_LosslessFlattenedFillmap", c->acc_LosslessFlattenedFillmap);
  d.b("acc_ForceBaseline", c->acc_ForceBaseline);
  d.e("acc_StreamImageMode", c->acc_StreamImageMode, kStreamImageNames, bad);
  d.b("acc_StreamFillmap", c->acc_StreamFillmap);
  d.b("acc_CompressFillmap", c->acc_CompressFillmap);
  d.b("acc_Enable1BPPCompression", c->acc_Enable1BPPCompression);
  d.b("acc_Enable1BPPStitchedCompression", c->acc_Enable1BPPStitchedCompression);
  d.b("acc_EnableIndexedCompression", c->acc_EnableIndexedCompression);
  d.e("acc_UseAcerMode", c->acc_UseAcerMode, kAcerNames, bad);
  d.e("acc_JpegSubSampleSize", c->acc_JpegSubSampleSize, kSubSampleNames, bad);
  d.f("acc_Img2PgScaleThresholdForDownscaling", c->acc_Img2PgScaleThresholdForDownscaling);
  d.f("acc_Img2PgScaleThresholdForTranscoding", c->acc_Img2PgScaleThresholdForTranscoding);
  d.b("acc_LmarCompatible", c->acc_LmarCompatible);
  d.b("acc_LargeJobs", c->acc_LargeJobs);
  d.i("acc_QFactorMin", c->acc_QFactorMin);
  d.i("acc_QFactorMax", c->acc_QFactorMax);
  d.i("acc_QFactorDefault", c->acc_QFactorDefault);
  d.i("acc_QFactorFlattening", c->acc_QFactorFlattening);
  d.b("acc_EnableJpegLs", c->acc_EnableJpegLs);
  d.b("acc_EnableAchdPixelRunSSE", c->acc_EnableAchdPixelRunSSE);
  d.b("acc_CropImagesToPage", c->acc_CropImagesToPage);
  d.b("acc_UseGppDct", c->acc_UseGppDct);
  d.u("acc_AvoidROCThresholdWidth", c->acc_AvoidROCThresholdWidth);
  d.u("acc_AvoidROCThresholdHeight", c->acc_AvoidROCThresholdHeight);
  d.text("---- dump roc capabilities finish -----------------------------\n");
  return d.ok;
}

// The record must not be null. The result covers the nested roc dump as well as the lines printed
// here. apc_ReservedTail is not printed.
bool ARR_dump_receptor_capabilities(GIO_Stream* stream, const ARR_ReceptorCapabilities* c) {
  // Resolved once and kept, because the nested dump needs the same stream as the lines around it.
  GIO_Stream* s = stream_or_stderr(stream);
  Dump d{s};
  const char* bad = kInvalidReceptorEnum;
  d.text("---- dump receptor capabilities start -------------------------\n");
  d.i("apc_FillmapTileWidth", c->apc_FillmapTileWidth);
  d.i("apc_FillmapTileHeight", c->apc_FillmapTileHeight);
  d.i("apc_FillmapTileWidthPower", c->apc_FillmapTileWidthPower);
  d.i("apc_FillmapTileHeightPower", c->apc_FillmapTileHeightPower);
  d.b("apc_FullCompositing", c->apc_FullCompositing);
  d.b("apc_EnableKnockout", c->apc_EnableKnockout);
  d.b("apc_EnableMemoryFlattening", c->apc_EnableMemoryFlattening);
  d.b("apc_EnableNonIsoGroups", c->apc_EnableNonIsoGroups);
  d.b("apc_EnableDisplayListComplexityMeasurement", c->apc_EnableDisplayListComplexityMeasurement);
  d.i("apc_MaxMDCS", c->apc_MaxMDCS);
  d.i("apc_MaxMDCSLevels", c->apc_MaxMDCSLevels);
  d.i("apc_MaxLevels", c->apc_MaxLevels);
  d.b("apc_OptimisedRendering", c->apc_OptimisedRendering);
  d.i("apc_MaxStackPush", c->apc_MaxStackPush);
  d.i("apc_MaxZLevelsLimit", c->apc_MaxZLevelsLimit);
  d.i("apc_TiledGroupAsImageLowerThreshold", c->apc_TiledGroupAsImageLowerThreshold);
  d.i("apc_TiledGroupAsImageUpperThreshold", c->apc_TiledGroupAsImageUpperThreshold);
  d.f("apc_MaxLevelsEndGroupModifier", c->apc_MaxLevelsEndGroupModifier);
  d.f("apc_STBuilderMemManageMargin", c->apc_STBuilderMemManageMargin);
  d.u64("apc_JobMemLimit", c->apc_JobMemLimit);
  d.i("apc_RenderBufferHeight", c->apc_RenderBufferHeight);
  d.i("apc_ImageMgmtStrips", c->apc_ImageMgmtStrips);
  // Shows whether a table is set and where it lies; its contents are not dumped.
  d.p("apc_AttrLUT", c->apc_AttrLUT);
  d.e("apc_AttrCompositingMode", c->apc_AttrCompositingMode, kCompositeNames, bad);
  d.i("apc_BgAttributeVal", c->apc_BgAttributeVal);
  d.b("apc_HasOutputAttributes", c->apc_HasOutputAttributes);
  d.b("apc_HasOutputTextMask", c->apc_HasOutputTextMask);
  d.e("apc_InterlacedOutputBuffer", c->apc_InterlacedOutputBuffer, kInterlacedNames, bad);
  d.b("apc_UseRenderIntents", c->apc_UseRenderIntents);
  d.u64("apc_DecoBlockSize", c->apc_DecoBlockSize);
  d.i("apc_MaxImageDecoBlocks", c->apc_MaxImageDecoBlocks);
  d.e("apc_RendererCanCSC", c->apc_RendererCanCSC, kCscNames, bad);
  d.i("apc_RendererPointerSize", c->apc_RendererPointerSize);
  d.b("apc_UDICallbackAvailable", c->apc_UDICallbackAvailable);
  d.b("apc_LimitOutputColourSpace", c->apc_LimitOutputColourSpace);
  d.text("apc_SupportedOutputColourSpace.\n");
  const ARR_OutputColourSpace& cs = c->apc_SupportedOutputColourSpace;
  // Large enough for any 32-bit integer in decimal, which needs at most 11 characters and the
  // terminator.
  char v[32];
  GUT_snprintf(v, sizeof v, "%d", cs.csi_BitDepth);
  d.right("csi_BitDepth", v);
  d.right("csi_HasAlpha", cs.csi_HasAlpha ? "TRUE" : "FALSE");
  d.right("csi_IsPremultiplied", cs.csi_IsPremultiplied ? "TRUE" : "FALSE");
  // The buffer can be used again because right has already printed the bit depth from it.
  GUT_snprintf(v, sizeof v, "%d", cs.csi_NumNonalphaChans);
  d.right("csi_NumNonalphaChans", v);
  // The same range test as in e, written out here because e would align the name to the left.
  d.right("csi_ColorSpaceType",
          cs.csi_ColorSpaceType < std::size(kCstNames) ? kCstNames[cs.csi_ColorSpaceType] : bad);
  // The call comes before && so that the nested record is printed even when an earlier line
  // failed. It runs its own Dump, whose result would be lost without this merge. Its start and
  // finish lines therefore appear inside the receptor's block.
  d.ok = ARR_dump_roc_capabilities(s, &c->apc_RocCaps) && d.ok;
  d.p("apc_LASupported", c->apc_LASupported);
  d.p("apc_CalcJobSize", c->apc_CalcJobSize);
  d.i("apc_MaxJobsInQueue", c->apc_MaxJobsInQueue);
  d.i("apc_NBandsBeforePrint", c->apc_NBandsBeforePrint);
  d.i("apc_BandedRocSizeLimit", c->apc_BandedRocSizeLimit);
  d.b("apc_BandedRocDegradeEnabled", c->apc_BandedRocDegradeEnabled);
  d.b("apc_BandedRocRecompressEnabled", c->apc_BandedRocRecompressEnabled);
  d.b("apc_HighQualityFillmap", c->apc_HighQualityFillmap);
  d.b("apc_HighQualityImage", c->apc_HighQualityImage);
  d.i("apc_FlattenedSizeLimit", c->apc_FlattenedSizeLimit);
  d.i("apc_BandedRocHeight", c->apc_BandedRocHeight);
  d.i("apc_BandedFillmapHeight", c->apc_BandedFillmapHeight);
  d.i("apc_BandedDisplaylistHeight", c->apc_BandedDisplaylistHeight);
  d.i("apc_BandedFillmapSizeLimit", c->apc_BandedFillmapSizeLimit);
  d.b("apc_BandedOutput", c->apc_BandedOutput);
  d.u64("apc_DeviceBandedAllocatorBlockSize", c->apc_DeviceBandedAllocatorBlockSize);
  d.u64("apc_DeviceFaceAllocatorBlockSize", c->apc_DeviceFaceAllocatorBlockSize);
  d.u64("apc_AllocatorBlockSize", c->apc_AllocatorBlockSize);
  d.u64("apc_MemoryAlignment", c->apc_MemoryAlignment);
  d.u64("apc_DeviceInitialOverhead", c->apc_DeviceInitialOverhead);
  d.u64("apc_DeviceAllocOverhead", c->apc_DeviceAllocOverhead);
  d.u64("apc_DeviceMinAlloc", c->apc_DeviceMinAlloc);
  d.u64("apc_DeviceBlockOverhead", c->apc_DeviceBlockOverhead);
  d.b("apc_IsGreyDetectEnabled", c->apc_IsGreyDetectEnabled);
  d.b("apc_IsBiLevelDetectEnabled", c->apc_IsBiLevelDetectEnabled);
  // The printers take a finished name, so the indexed names are spelled out, one for each element
  // of the threshold arrays. Entry k must name element k.
  static constexpr const char* kBlack[] = {"apc_BlackDetectThresholdRGB[0]",
                                           "apc_BlackDetectThresholdRGB[1]",
                                           "apc_BlackDetectThresholdRGB[2]"};
  static constexpr const char* kWhite[] = {"apc_WhiteDetectThresholdRGB[0]",
                                           "apc_WhiteDetectThresholdRGB[1]",
                                           "apc_WhiteDetectThresholdRGB[2]"};
  // Prints the three black thresholds together before the white ones, not in pairs per channel.
  for (int k = 0; k < 3; ++k) d.i(kBlack[k], c->apc_BlackDetectThresholdRGB[k]);
  for (int k = 0; k < 3; ++k) d.i(kWhite[k], c->apc_WhiteDetectThresholdRGB[k]);
  d.i("apc_MonoDetectionStripScanlines", c->apc_MonoDetectionStripScanlines);
  d.i("apc_SerFillmapVersion", c->apc_SerFillmapVersion);
  d.b("apc_IsFpuEnabled", c->apc_IsFpuEnabled);
  d.b("apc_IsDeferredCSC", c->apc_IsDeferredCSC);
  d.b("apc_IsFastInterpEnabled", c->apc_IsFastInterpEnabled);
  d.i("apc_FillmapDumpLevel", c->apc_FillmapDumpLevel);
  d.e("apc_FillmapFormatType", c->apc_FillmapFormatType, kFormatNames, bad);
  d.b("apc_ReceptorFixedMemory", c->apc_ReceptorFixedMemory);
  d.u64("apc_SizeOfDocumentHandle", c->apc_SizeOfDocumentHandle);
  d.u64("apc_SizeOfFaceHandle", c->apc_SizeOfFaceHandle);
  d.i("apc_MaxSimultDocuments", c->apc_MaxSimultDocuments);
  d.i("apc_MaxSimultFaces", c->apc_MaxSimultFaces);
  d.i("apc_MaxBufferWidth", c->apc_MaxBufferWidth);
  d.b("apc_ForceBandedFillmapFlattening", c->apc_ForceBandedFillmapFlattening);
  d.u("apc_MaxNumTasksPerStrip", c->apc_MaxNumTasksPerStrip);
  d.i("apc_DebugStackXpixel", c->apc_DebugStackXpixel);
  d.i("apc_DebugStackYpixel", c->apc_DebugStackYpixel);
  d.b("apc_DebugStackBreakEnable", c->apc_DebugStackBreakEnable);
  d.u("apc_NumThreads", c->apc_NumThreads);
  d.b("apc_EnableObjectOptimisations", c->apc_EnableObjectOptimisations);
  d.i("apc_MaxShippingFaces", c->apc_MaxShippingFaces);
  d.i("apc_MaxShippingBandsPerFace", c->apc_MaxShippingBandsPerFace);
  d.text("---- dump receptor capabilities finish ------------------------\n");
  return d.ok;
}
