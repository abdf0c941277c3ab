/*
 * Follows the receptor capability records from their first defaults through the core's changes,
 * the render adjustment and the validation to the printed dump. Every test starts from
 * front_door_defaults(), which fills a record with a known byte pattern before the defaults go in,
 * so a field that was set can be told from one left alone. The tests then change a few fields,
 * call one function and compare the result. Expected values mostly stand in tables walked by a
 * loop, so a new field or rule usually means a new row. No test leaves state behind for another.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"

namespace {

using Caps = ARR_ReceptorCapabilities;

// A field the defaults skip shows this byte repeated: 0x0101 in 16 bits, 0x01010101 in 32 bits,
// true in a bool. Those values are expected at the end of the table below.
constexpr uint8_t kPrefill = 0x01;  // also a valid bool
// The three channels differ, and black differs from white, so a swapped element or array would
// show.
constexpr uint16_t kBlack[3] = {11, 12, 13};
constexpr uint16_t kWhite[3] = {0xFF01, 0xFF02, 0xFF03};
// Only its address matters: it stands for the lookup table pointer, which is compared and not
// read.
const int kLut = 0;

// The arguments are chosen to be found again in the table: 7 and 9 become the two AvoidROC
// thresholds, 32 the memory alignment, and 32768 all three allocator block sizes.
Caps front_door_defaults() {
  Caps c;
  // Has to come before the defaults call, or it would wipe what that call sets.
  std::memset(&c, kPrefill, sizeof c);
  ARR_local_receptor_default_caps(&c, 32768, &kLut, 0x1000000, 0xFFFFFFFFFFFFFFFFull, 32, 7, 9,
                                  kBlack, kWhite);
  return c;
}

struct FieldCase {
  const char* name;
  // One type for all fields keeps the table simple. Where long double has a 64-bit mantissa it
  // holds a full 64-bit integer exactly, which apc_JobMemLimit needs, as well as any float.
  long double (*get)(const Caps&);
  long double expected;
};

// Each row carries the field's own text as its name and a lambda without captures, which converts
// to the plain function pointer in FieldCase. The sign of the field counts: -1 in an unsigned
// 32-bit field would read as 4294967295 and not match.
#define FIELD(f, v) {#f, [](const Caps& c) { return static_cast<long double>(c.f); }, (v)}
#define ROC(f, v) {#f, [](const Caps& c) { return static_cast<long double>(c.apc_RocCaps.f); }, (v)}

// Values are compared exactly, so a float field needs a float literal: 0.8f widened equals the
// stored value, while 0.8 would not.
const FieldCase kFrontDoorDefaults[] = {
    FIELD(apc_FillmapTileWidth, 64), FIELD(apc_FillmapTileHeight, 64),
    FIELD(apc_FillmapTileWidthPower, 6), FIELD(apc_FillmapTileHeightPower, 6),
    FIELD(apc_FullCompositing, 0), FIELD(apc_EnableKnockout, 1),
    FIELD(apc_EnableMemoryFlattening, 1), FIELD(apc_EnableNonIsoGroups, 1),
    FIELD(apc_EnableDisplayListComplexityMeasurement, 1), FIELD(apc_MaxMDCS, 0x7FFFFFFF),
    FIELD(apc_MaxLevels, 0x7FFF), FIELD(apc_OptimisedRendering, 0), FIELD(apc_MaxStackPush, 4),
    FIELD(apc_MaxZLevelsLimit, 5000), FIELD(apc_TiledGroupAsImageLowerThreshold, 2500),
    FIELD(apc_TiledGroupAsImageUpperThreshold, 5000),
    FIELD(apc_MaxLevelsEndGroupModifier, 0.8f), FIELD(apc_JobMemLimit, 0xFFFFFFFFFFFFFFFFull),
    FIELD(apc_RenderBufferHeight, 128), FIELD(apc_AttrCompositingMode, 4),
    FIELD(apc_BgAttributeVal, 0), FIELD(apc_HasOutputAttributes, 0),
    FIELD(apc_InterlacedOutputBuffer, 0), FIELD(apc_UseRenderIntents, 1),
    FIELD(apc_DecoBlockSize, 0x1000000), FIELD(apc_MaxImageDecoBlocks, -1),
    FIELD(apc_RendererCanCSC, 0), FIELD(apc_RendererPointerSize, 4),
    FIELD(apc_UDICallbackAvailable, 0), FIELD(apc_LimitOutputColourSpace, 0),
    ROC(acc_MaxNumSpectralPartitions, 12), ROC(acc_UseYcc, 1), ROC(acc_UseTranscoding, 1),
    ROC(acc_ACDIStorageCapability, 0), ROC(acc_LosslessFlattenedFillmap, 0),
    ROC(acc_ForceBaseline, 1), ROC(acc_StreamImageMode, 1), ROC(acc_StreamFillmap, 1),
    ROC(acc_CompressFillmap, 1), ROC(acc_Enable1BPPCompression, 0),
    ROC(acc_Enable1BPPStitchedCompression, 0), ROC(acc_EnableIndexedCompression, 0),
    ROC(acc_UseAcerMode, 2), ROC(acc_ReservedLossy, 1), ROC(acc_JpegSubSampleSize, 5),
    ROC(acc_FlattenSubSampleSize, 5), ROC(acc_Img2PgScaleThresholdForDownscaling, 1.0f),
    ROC(acc_Img2PgScaleThresholdForTranscoding, 1.0f), ROC(acc_LmarCompatible, 1),
    ROC(acc_LargeJobs, 1), ROC(acc_QFactorMin, 10), ROC(acc_QFactorMax, 80),
    ROC(acc_QFactorDefault, 30), ROC(acc_QFactorFlattening, 10), ROC(acc_EnableJpegLs, 0),
    ROC(acc_AvoidROCThresholdWidth, 7), ROC(acc_AvoidROCThresholdHeight, 9),
    ROC(acc_ReservedByteI, 0), ROC(acc_ReservedWordH, -1), ROC(acc_ReservedByteG, 0),
    ROC(acc_ReservedByteF, 1), FIELD(apc_MaxJobsInQueue, 0), FIELD(apc_NBandsBeforePrint, 0),
    FIELD(apc_BandedRocSizeLimit, 0), FIELD(apc_HighQualityFillmap, 0),
    FIELD(apc_HighQualityImage, 0), FIELD(apc_FlattenedSizeLimit, -1),
    FIELD(apc_BandedRocHeight, 0), FIELD(apc_BandedFillmapHeight, 4),
    FIELD(apc_BandedFillmapSizeLimit, 307200), FIELD(apc_BandedOutput, 0),
    FIELD(apc_DeviceBandedAllocatorBlockSize, 32768), FIELD(apc_DeviceFaceAllocatorBlockSize, 32768),
    FIELD(apc_AllocatorBlockSize, 32768), FIELD(apc_MemoryAlignment, 32),
    FIELD(apc_DeviceInitialOverhead, 512), FIELD(apc_DeviceAllocOverhead, 32),
    FIELD(apc_DeviceMinAlloc, 0), FIELD(apc_DeviceBlockOverhead, 32),
    FIELD(apc_IsGreyDetectEnabled, 1), FIELD(apc_IsBiLevelDetectEnabled, 1),
    FIELD(apc_BlackDetectThresholdRGB[0], 11), FIELD(apc_BlackDetectThresholdRGB[2], 13),
    FIELD(apc_WhiteDetectThresholdRGB[0], 0xFF01), FIELD(apc_WhiteDetectThresholdRGB[2], 0xFF03),
    FIELD(apc_MonoDetectionStripScanlines, 8), FIELD(apc_SerFillmapVersion, 301),
    FIELD(apc_IsFpuEnabled, 0), FIELD(apc_IsDeferredCSC, 0), FIELD(apc_IsFastInterpEnabled, 0),
    FIELD(apc_FillmapDumpLevel, 0), FIELD(apc_FillmapFormatType, 3),
    FIELD(apc_ReceptorFixedMemory, 0), FIELD(apc_SizeOfDocumentHandle, 64),
    FIELD(apc_SizeOfFaceHandle, 760), FIELD(apc_MaxSimultDocuments, 16),
    FIELD(apc_MaxSimultFaces, 16), FIELD(apc_MaxBufferWidth, 0x7FFFFFFF),
    FIELD(apc_ForceBandedFillmapFlattening, 0), FIELD(apc_NumThreads, 1),
    FIELD(apc_MaxShippingFaces, 1), FIELD(apc_MaxShippingBandsPerFace, 1),
    FIELD(apc_ReservedTail, 0x1E00000),
    // Fields the defaults do not name keep what the record held.
    FIELD(apc_MaxMDCSLevels, 0x01010101), FIELD(apc_ImageMgmtStrips, 0x01010101),
    FIELD(apc_HasOutputTextMask, 1), FIELD(apc_BandedDisplaylistHeight, 0x0101),
    FIELD(apc_MaxNumTasksPerStrip, 0x01010101), FIELD(apc_DebugStackXpixel, 0x01010101),
    FIELD(apc_EnableObjectOptimisations, 1), FIELD(apc_BandedRocDegradeEnabled, 1),
    ROC(acc_UseDeferredImages, 0x01010101), ROC(acc_UseGppDct, 1),
    ROC(acc_CropImagesToPage, 1), ROC(acc_EnableAchdPixelRunSSE, 1),
    FIELD(apc_SupportedOutputColourSpace.csi_BitDepth, 0x01010101),
};

TEST(ApcrCaps, FrontDoorDefaultsFieldByField) {
  const Caps c = front_door_defaults();
  for (const FieldCase& f : kFrontDoorDefaults) {
    EXPECT_EQ(f.get(c), f.expected) << f.name;
  }
  // A pointer cannot be cast to long double, so this field is checked outside the table.
  EXPECT_EQ(c.apc_AttrLUT, &kLut);
}

// The two records start out different in some fields, to show which values are forced on both,
// which are taken over from the render record and which change in one record only.
TEST(ApcrCaps, CoreDefaultsApplyToBothRecords) {
  Caps local = front_door_defaults();
  Caps render = front_door_defaults();
  // Set in the render record alone but expected in both afterwards, so it has to be carried over
  // to the local one. The banded fillmap height of 2 goes the same way and replaces the local 4.
  render.apc_RocCaps.acc_ReservedByteG = 1;  // the front door's parameter flag
  render.apc_BandedFillmapHeight = 2;
  // Unlike the two fields above, this one is not carried over: both records end with
  // ARR_FILLMAP_ROC.
  render.apc_FillmapFormatType = ARR_SOFTWARE_FILLMAP;
  // Switched off beforehand, so that finding it on again in the local record proves that it was
  // written.
  local.apc_RocCaps.acc_LargeJobs = false;
  apcr_default_capabilities_records(&local, &render);
  for (const Caps* c : {&local, &render}) {
    EXPECT_EQ(c->apc_FillmapFormatType, ARR_FILLMAP_ROC);
    EXPECT_EQ(c->apc_FlattenedSizeLimit, 0);
    EXPECT_TRUE(c->apc_ForceBandedFillmapFlattening);
    // The front door had left 301 here; the core lowers it to 300 in both records.
    EXPECT_EQ(c->apc_SerFillmapVersion, 300);
    EXPECT_EQ(c->apc_RocCaps.acc_ReservedByteI, 1);
    EXPECT_EQ(c->apc_RocCaps.acc_ReservedWordH, 2048);
    EXPECT_EQ(c->apc_RocCaps.acc_ReservedByteG, 1);
    EXPECT_EQ(c->apc_RocCaps.acc_ReservedByteF, 0);
    EXPECT_EQ(c->apc_RocCaps.acc_UseAcerMode, ARR_USE_ACER_FOR_HWDEC);
    EXPECT_EQ(c->apc_RocCaps.acc_StreamImageMode, ARR_STREAM_IMAGE_FOR_HWDEC);
    EXPECT_EQ(c->apc_BandedFillmapHeight, 2);
    EXPECT_TRUE(c->apc_RocCaps.acc_LargeJobs);
  }
  // Only the render record gets the larger block, three times the front door's 0x1000000.
  EXPECT_EQ(render.apc_DecoBlockSize, 0x3000000u);
  EXPECT_EQ(local.apc_DecoBlockSize, 0x1000000u);
}

// The buffer height is kept when it divides the tile height, and otherwise becomes the tile
// height. In these rows fillmap streaming ends up on just where the tile is higher than the
// resulting buffer: 128 over 64 gives two parts, 64 over 64 only one.
TEST(ApcrCaps, RenderAdjustmentFromTileHeight) {
  // The _before values go into the record, the _after values are what the adjustment must leave.
  struct Case {
    uint16_t tile_height, buffer_height;
    bool stream_before;
    uint16_t buffer_after;
    bool stream_after;
  };
  const Case cases[] = {
      {64, 128, false, 64, false},  // 64 is not a multiple of 128
      {64, 0, false, 64, false},    // no buffer height: take the tile height, no division
      {128, 64, false, 64, true},
      {128, 64, true, 64, true},
      {64, 64, false, 64, false},
      {64, 32, false, 32, true},
  };
  for (const Case& k : cases) {
    Caps c = front_door_defaults();
    c.apc_FillmapTileHeight = k.tile_height;
    c.apc_RenderBufferHeight = k.buffer_height;
    c.apc_RocCaps.acc_StreamFillmap = k.stream_before;
    // The defaults leave this off, so it is switched on first; otherwise the check that it gets
    // cleared would prove nothing.
    c.apc_RocCaps.acc_EnableJpegLs = true;
    apcr_adjust_render_capabilities(&c);
    EXPECT_EQ(c.apc_RenderBufferHeight, k.buffer_after) << k.tile_height << "/" << k.buffer_height;
    EXPECT_EQ(c.apc_RocCaps.acc_StreamFillmap, k.stream_after) << k.tile_height;
    EXPECT_FALSE(c.apc_RocCaps.acc_EnableJpegLs);
  }
}

// The rules go by the hundreds of the version: 99 counts as 0, 150 as 1 and 300 as 3. The software
// decoder rule is finer, since 300 is refused and 301 passes.
TEST(ApcrCaps, ValidationAgainstFillmapVersion) {
  struct Case {
    uint16_t version;
    ARR_StreamImageMode stream;
    uint16_t roc_height, fillmap_height;
    ARR_JpegSubSample subsample;
    uint32_t location;  // 0: passes
    const char* message;
  };
  // Each failing row breaks one rule only, so the expected location does not depend on the order
  // of the checks. That is why the rows with version 99 set the fillmap height to 0: the default
  // of 4 would break the band fillmap rule as well.
  const Case cases[] = {
      {300, ARR_STREAM_IMAGE_FOR_SWDEC, 0, 4, ARR_JPEG_SUBSAMPLE_NONE, 1120002839,
       "StreamImage for sw decoder can't be used when the fillmap version is 0, 3"},
      {300, ARR_STREAM_IMAGE_FOR_HWDEC, 0, 4, ARR_JPEG_SUBSAMPLE_NONE, 0, nullptr},
      {301, ARR_STREAM_IMAGE_FOR_SWDEC, 0, 4, ARR_JPEG_SUBSAMPLE_NONE, 0, nullptr},
      {99, ARR_STREAM_IMAGE_FOR_HWDEC, 2, 0, ARR_JPEG_SUBSAMPLE_NONE, 1120002857,
       "BandROC can't be used when the fillmap version is 0."},
      {150, ARR_STREAM_IMAGE_FOR_HWDEC, 0, 4, ARR_JPEG_SUBSAMPLE_NONE, 1120002874,
       "BandFillmap can't be used when the fillmap version < 2."},
      {99, ARR_STREAM_IMAGE_FOR_HWDEC, 0, 0, ARR_JPEG_SUBSAMPLE_2x2, 1120002895,
       "JpegSubSampling can't be used when the fillmap version is 0."},
      {99, ARR_STREAM_IMAGE_FOR_HWDEC, 0, 0, ARR_JPEG_SUBSAMPLE_NONE, 0, nullptr},
      {99, ARR_STREAM_IMAGE_FOR_SWDEC, 0, 0, ARR_JPEG_SUBSAMPLE_NONE, 1120002839,
       "StreamImage for sw decoder can't be used when the fillmap version is 0, 3"},
  };
  for (const Case& k : cases) {
    Caps render = front_door_defaults();
    Caps local = front_door_defaults();
    render.apc_SerFillmapVersion = k.version;
    render.apc_RocCaps.acc_StreamImageMode = k.stream;
    render.apc_BandedRocHeight = k.roc_height;
    render.apc_BandedFillmapHeight = k.fillmap_height;
    render.apc_RocCaps.acc_JpegSubSampleSize = k.subsample;
    // Differs from the default of 307200, so finding it in the local record shows that it was
    // copied.
    render.apc_BandedFillmapSizeLimit = 1234;
    // A marker that no row uses as its version: it must be replaced on success and still be there
    // on failure.
    local.apc_SerFillmapVersion = 1;
    GER_InstWithDiag err;
    GER_with_diag_init(&err);
    const bool ok = ARR_validate_capabilities(&render, &local, &err.gid_Base);
    SCOPED_TRACE(k.version);
    if (k.location == 0) {
      EXPECT_TRUE(ok);
      // A category of 0 means that no error was raised.
      EXPECT_FALSE(GER_get_category(&err.gid_Base, nullptr));
      EXPECT_EQ(local.apc_SerFillmapVersion, k.version);
      EXPECT_EQ(local.apc_BandedFillmapSizeLimit, 1234);
      EXPECT_EQ(local.apc_RocCaps.acc_StreamImageMode, k.stream);
      EXPECT_EQ(local.apc_BandedFillmapHeight, k.fillmap_height);
    } else {
      EXPECT_FALSE(ok);
      // These errors carry category 1 and no class key, so the number 7 has to be read together
      // with the category.
      EXPECT_EQ(err.gid_Base.ger_Category, 1u);
      EXPECT_EQ(err.gid_Base.ger_Number, 7u);
      EXPECT_EQ(err.gid_Base.ger_ClassKey, nullptr);
      EXPECT_EQ(err.gid_Base.ger_Location, k.location);
      EXPECT_STREQ(GER_get_string_property(&err.gid_Base, GER_key_message, ""), k.message);
      EXPECT_EQ(local.apc_SerFillmapVersion, 1);  // nothing copied on failure
    }
  }
}

// A stream that keeps what is printed into it.
struct TextStream {
  GIO_Stream pub;
  GIO_StreamOps ops{};
  std::string text;
  TextStream() {
    // Text beyond 511 characters is cut, while the returned n is the full length before the cut.
    // The lambda captures nothing, so it finds its object through impl.
    ops.gso_Vprintf = [](void* impl, const char* format, va_list args) -> int32_t {
      char buf[512];
      const int n = vsnprintf(buf, sizeof buf, format, args);
      static_cast<TextStream*>(impl)->text.append(buf);
      return n;
    };
    // Holds pointers to this object and its ops, so a copy of a TextStream would still print into
    // the original.
    pub = GIO_Stream{this, 0, &ops};
  }
  // Only the end of the line is tied down by the line break; the start is not, so a longer line
  // that ends in the same text matches too.
  bool has_line(const std::string& line) const {
    return text.find(line + "\n") != std::string::npos;
  }
};

// One or two fields stand for each way of printing: numbers, booleans, pointers, floats, enums and
// the nested colour space.
TEST(ApcrCaps, DumpPrintsEveryFieldByItsKind) {
  Caps c = front_door_defaults();
  c.apc_AttrLUT = nullptr;
  // Neither 7 here nor 9 below is a named value of its enum, which leads the dump to its fallback
  // text.
  c.apc_InterlacedOutputBuffer = static_cast<ARR_InterlacedOutput>(7);
  c.apc_RocCaps.acc_UseAcerMode = static_cast<ARR_AcerMode>(9);
  TextStream s;
  ASSERT_TRUE(ARR_dump_receptor_capabilities(&s.pub, &c));
  auto line = [](const char* name, const char* value) {
    std::string l = name;
    // Names are padded to 43 columns: apc_FillmapTileWidth has 20 letters and gets 23 spaces
    // before the equals sign.
    l.resize(43, ' ');
    return l + "= " + value;
  };
  // Searching backwards from position 0 can match only at the very start, so nothing may be
  // printed before this heading.
  EXPECT_EQ(s.text.rfind("---- dump receptor capabilities start -------------------------\n", 0), 0u);
  EXPECT_TRUE(s.has_line(line("apc_FillmapTileWidth", "64")));
  EXPECT_TRUE(s.has_line(line("apc_JobMemLimit", "18446744073709551615")));  // the whole u64
  EXPECT_TRUE(s.has_line(line("apc_EnableKnockout", "TRUE")));
  EXPECT_TRUE(s.has_line(line("apc_AttrLUT", "NULL")));
  EXPECT_TRUE(s.has_line(line("apc_MaxLevelsEndGroupModifier", "0.800000")));
  EXPECT_TRUE(s.has_line(line("apc_AttrCompositingMode", "GOP_ATTR_COMPOSITE_MODE_HALVEN_TRANSPARENT_DEST")));
  // The fallback text belongs to the enum kind and is matched letter by letter, so the two texts
  // cannot be exchanged.
  EXPECT_TRUE(s.has_line(line("apc_InterlacedOutputBuffer", "*** invalid value ***")));
  EXPECT_TRUE(s.has_line(line("acc_UseAcerMode", "*** invalid vlue ***")));
  EXPECT_TRUE(s.has_line(line("apc_FillmapFormatType", "ARR_FILLMAP_ROC")));
  EXPECT_TRUE(s.has_line("apc_SupportedOutputColourSpace."));
  // Members of the colour space are set flush right instead: 31 spaces and the 12 letters of the
  // name make up the 43 columns. The value is the fill pattern 0x01010101 in decimal, as the
  // defaults do not set this field.
  EXPECT_TRUE(s.has_line(std::string(43 - 12, ' ') + "csi_BitDepth= 16843009"));
  EXPECT_TRUE(s.has_line("---- dump roc capabilities finish -----------------------------"));
  // This field and those with Reserved in their names are set in the record but must not appear in
  // the dump.
  EXPECT_EQ(s.text.find("acc_FlattenSubSampleSize"), std::string::npos);
  EXPECT_EQ(s.text.find("Reserved"), std::string::npos);
  // The roc section is printed in the middle of the receptor's own fields: after the colour space
  // and before apc_LASupported.
  EXPECT_LT(s.text.find("csi_ColorSpaceType"), s.text.find("dump roc capabilities start"));
  EXPECT_LT(s.text.find("dump roc capabilities finish"), s.text.find("apc_LASupported"));
}

}  // namespace
