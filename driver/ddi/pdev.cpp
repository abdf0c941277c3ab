// The device record's construction from the device mode, and the four device hooks.
#include <algorithm>
#include <iterator>
#include <cstring>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/draw_track.h"
#include "driver/ddi/outmod.h"
#include "driver/ddi/page_flow.h"
#include "driver/ddi/render_feed.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/ddi/preview.h"
#include "driver/ddi/spool_output.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/noise_filter.h"
#include "driver/settings/capability_pdev.h"
#include "driver/settings/capability_queries.h"
#include "driver/settings/devmode.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/job_accounting.h"
#include "driver/settings/page_placement.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "platform/win_version.h"

namespace {

// Settings bytes the construction reads (byte offset = 4 x word index).
constexpr uint32_t kSetColorMode = ps_ColorMode * 4;           // 36
// Read as a signed value, like the next word: a negative number in either one keeps
// DecideBandFormat from choosing a 1-bit band.
constexpr uint32_t kSetMonoGuardA = ps_ColorAdjust14 * 4;      // 56
constexpr uint32_t kSetMonoGuardB = ps_ColorAdjust15 * 4;      // 60
constexpr uint32_t kSetScalePercent = ps_ScalePercent * 4;     // 92
constexpr uint32_t kSetCollate = ps_Collate * 4;               // 140
constexpr uint32_t kSetFeature37 = ps_Feature37 * 4;           // 148
constexpr uint32_t kSetScaler = ps_PhotoOption38 * 4;          // 152
constexpr uint32_t kSetOption31 = ps_PhotoOption39 * 4;        // 156
constexpr uint32_t kSetOption12 = ps_PhotoOption40 * 4;        // 160
constexpr uint32_t kSetOption16 = ps_PhotoOption41 * 4;        // 164
constexpr uint32_t kSetOption17 = ps_PhotoOption42 * 4;        // 168
constexpr uint32_t kSetPhotoBands = ps_PhotoOption43 * 4;      // 172
constexpr uint32_t kSetOptionParam1 = ps_PhotoHue * 4;         // 176, a u16
constexpr uint32_t kSetOptionParam2 = ps_PhotoOption45 * 4;    // 180, a u16
constexpr uint32_t kSetItem4136Flag = ps_Item4136Flag * 4;     // 184
constexpr uint32_t kSetOption29 = ps_PhotoOption51 * 4;        // 204
constexpr uint32_t kSetLayoutKind = ps_LayoutKind * 4;         // 208
constexpr uint32_t kSetAlphaA = ps_PageOption65 * 4;           // 260
constexpr uint32_t kSetAlphaB = ps_PageOption66 * 4;           // 264
constexpr uint32_t kSetAlphaC = ps_PageOption68 * 4;           // 272
constexpr uint32_t kSetBorderless = ps_Borderless * 4;         // 324
constexpr uint32_t kSetOption27 = ps_Feature82 * 4;            // 328
constexpr uint32_t kSetSelfBanding = ps_Feature95 * 4;         // 380
constexpr uint32_t kSetNoiseFilter = ps_PhotoOption98 * 4;     // 392
constexpr uint32_t kSetNoiseParam = ps_PhotoOption99 * 4;      // 396
constexpr uint32_t kSetDuplexMethod = ps_DuplexMethod * 4;     // 448
constexpr uint32_t kSetZoomDown = ps_Feature121 * 4;           // 484
constexpr uint32_t kSetColorCorrection = ps_ColorCorrection * 4;  // 576
constexpr uint32_t kSetBandMemory = ps_Word152 * 4;            // 608
constexpr uint32_t kSetIcmByDriver = ps_IcmByDriver * 4;       // 616
constexpr uint32_t kSetForceBgr = ps_Word169 * 4;              // 676
constexpr uint32_t kSetPatternMode = ps_PatternMode * 4;       // 712
// These three offsets are written as plain bytes. The accessors divide by 4, so an offset has to
// be a multiple of 4: 720 reads word 180.
constexpr uint32_t kSetPatternCount = 720;
constexpr uint32_t kSetPatternStep = 724;
constexpr uint32_t kSetDecode = ps_Word182 * 4;                // 728
// Four consecutive words, 183 to 186, which BuildRecord copies out as one 16-byte block.
constexpr uint32_t kSetDecodeValue = ps_DecodeValue * 4;       // 732 to 747
constexpr uint32_t kSetFeature189 = ps_Feature189 * 4;         // 756
constexpr uint32_t kSetPageToTempFile = ps_Word192 * 4;        // 768
constexpr uint32_t kSetColorAdjust776 = ps_ColorAdjust194 * 4;  // 776
constexpr uint32_t kSetColorAdjust780 = ps_ColorAdjust195 * 4;  // 780
constexpr uint32_t kSetAdjustDone = 788;
constexpr uint32_t kSetAdjustA = ps_Feature148Value149 * 4;    // 596
constexpr uint32_t kSetAdjustB = ps_Feature148Value150 * 4;    // 600
constexpr uint32_t kSetAdjustC = ps_Feature148Value151 * 4;    // 604
constexpr uint32_t kSetNoCopies = 852;
constexpr uint32_t kSetCopyMode = ps_Feature226 * 4;           // 904

// Pattern-print settings that the record saves and the working copy neutralises.
constexpr uint32_t kPatternSaved[] = {44, 48, 52, 60, 588};
// Saved behind the five values above, so in pattern mode 2 they land at indexes 5, 6 and 7 of
// pd_PatternValues. Changing the length or order of either table moves those indexes.
constexpr uint32_t kPatternSavedKind2[] = {68, 776, 780};
constexpr uint32_t kPatternKind2Two = 68;
constexpr uint32_t kPatternKind2One = 592;
constexpr uint32_t kLayoutPatternPrint = 8;
constexpr uint32_t kLayoutNup = 2;
constexpr uint32_t kLayoutNupPoster3 = 3;
constexpr uint32_t kLayoutBooklet = 4;
constexpr uint32_t kLayoutPoster = 5;

// Capability items.
constexpr uint32_t kItemBandCaps = 4152;
constexpr uint32_t kItemMirroredFeed = 4136;
constexpr uint32_t kItemAdjust = 4221;
constexpr uint32_t kItemPosterRows = 4163;
constexpr uint32_t kItemPosterLength = 4147;
constexpr uint32_t kItemPosterDivisor = 4179;
// Eight words. The same size serves as QueryWord's answer buffer, so a smaller value would also
// shorten what that helper can receive.
constexpr uint32_t kBandCapsBytes = 32;

constexpr uint32_t kCapBit1Bit = 1u << 4;
constexpr uint32_t kCapBitGrey = 1u << 7;
constexpr uint32_t kCapBit4Bit = 1u << 16;

constexpr uint32_t kUnitsPerInch = 2540;
constexpr uint32_t kZoomUnit = 10000;
constexpr uint32_t kPercent = 100;
constexpr uint32_t kHighResolution = 1200;
constexpr uint32_t kMidResolution = 600;
constexpr uint32_t kMaxCopies = 999;
constexpr uint32_t kMaxPixels = 0x7FFFFFFF;  // page sides are signed 32-bit in GDI
constexpr uint16_t kMonochromeFlag = 0x2;    // pv_ExternalFlags
constexpr uint16_t kPrintableUnzoomedFlag = 0x20;
constexpr uint32_t kPosterDivisorDefault = 60;
constexpr int32_t kPosterNoRounding = -2;
constexpr uint32_t kPosterLowResolution = 180;
constexpr uint32_t kDecodeValueBytes = 16;

// Private-part offsets by name.
constexpr size_t kPvPaperWidth = offsetof(DevmodePrivate, pv_PaperWidth);        // 40
constexpr size_t kPvPaperHeight = offsetof(DevmodePrivate, pv_PaperHeight);      // 44
constexpr size_t kPvTop = offsetof(DevmodePrivate, pv_ImageTop);                 // 64
constexpr size_t kPvLeft = offsetof(DevmodePrivate, pv_ImageLeft);               // 68
constexpr size_t kPvPrintableWidth = offsetof(DevmodePrivate, pv_ImageWidth);    // 72
constexpr size_t kPvPrintableHeight = offsetof(DevmodePrivate, pv_ImageHeight);  // 76
constexpr size_t kPvOutWidth = offsetof(DevmodePrivate, pv_OutPaperWidth);       // 80
constexpr size_t kPvOutHeight = offsetof(DevmodePrivate, pv_OutPaperHeight);     // 84
constexpr size_t kPvImageWidth = offsetof(DevmodePrivate, pv_AppliedWidth);      // 144
constexpr size_t kPvImageHeight = offsetof(DevmodePrivate, pv_AppliedHeight);    // 148

// The placement words at 1372: 0 borderless zoom, 3/4 borderless margins, 5 to 8 the
// borderless extensions top, bottom, left, right, 9 the preview resolution, 10 N-up scale.
enum PlacementWord : size_t {
  kPlaceBorderlessZoom = 0,
  kPlaceMarginLeft = 3,
  kPlaceMarginTop = 4,
  kPlaceExtendTop = 5,     // 1392
  kPlaceExtendBottom = 6,  // 1396
  kPlaceExtendLeft = 7,    // 1400
  kPlaceExtendRight = 8,   // 1404
  kPlacePreview = 9,       // 1408
  kPlaceNupScale = 10,     // 1412
};

// Read-only view of the prepared device mode while a record is built. It does not free dm:
// PdevCreate does that once BuildRecord has returned, so nothing stored in the record may point
// into it.
struct Working {
  DriverDevmode* dm = nullptr;  // the driver's own copy
  const DevmodePrivate* pv() const { return &dm->dm_Private; }
  uint32_t P(size_t offset) const { return DevmodePrivateWord(pv(), offset); }
  // The word comes back unsigned, so a negative one turns into a very large number. A caller for
  // whom the sign matters casts it back, as BuildRecord does for the preview resolution.
  uint32_t Place(PlacementWord w) const { return static_cast<uint32_t>(pv()->pv_PlacementWords[w]); }
};

// An offset past the settings reads as 0, which the callers take as "not set". The two setters
// below have no such bound and need an offset inside the settings; SetPdevSetting also needs
// pd_Settings to be assigned already.
uint32_t DevSetting(const DriverDevmode* dm, uint32_t byte) {
  return byte / 4 < kPrivateSettingsWords ? dm->dm_Private.pv_Settings.ps_Words[byte / 4] : 0;
}
void SetDevSetting(DriverDevmode* dm, uint32_t byte, uint32_t value) { dm->dm_Private.pv_Settings.ps_Words[byte / 4] = value; }
void SetPdevSetting(Pdev* pdev, uint32_t byte, uint32_t value) { pdev->pd_Settings[byte / 4] = value; }

// Converts a length in 1/2540 inch to pixels, rounding down: 21000 at 600 dpi is 12600000 / 2540 =
// 4960. The 64-bit product keeps large lengths at high resolutions from overflowing before the
// division.
uint64_t Scaled(uint64_t length, uint64_t dpi) { return length * dpi / kUnitsPerInch; }

// The pattern print's settings are saved into the record and neutralised in the working
// copy only: the caller's device mode stays as it was.
void NeutralisePatternPrint(DriverDevmode* dm, Pdev* pdev) {
  // For other layouts pd_PatternValues keeps the zeros of the record's allocation and the copy is
  // left as it is.
  if (DevSetting(dm, kSetLayoutKind) != kLayoutPatternPrint) return;
  size_t n = 0;
  for (uint32_t byte : kPatternSaved) {
    // Saving comes before zeroing, and only the low 16 bits are kept. The index n runs on into the
    // mode 2 values below.
    pdev->pd_PatternValues[n++] = static_cast<uint16_t>(DevSetting(dm, byte));
    SetDevSetting(dm, byte, 0);
  }
  // All three mode 2 values are saved before the first write, because words 68, 776 and 780 are
  // then overwritten. Word 592 is set to 1 without being saved.
  if (DevSetting(dm, kSetPatternMode) == 2) {
    for (uint32_t byte : kPatternSavedKind2) pdev->pd_PatternValues[n++] = static_cast<uint16_t>(DevSetting(dm, byte));
    SetDevSetting(dm, kPatternKind2Two, 2);
    SetDevSetting(dm, kSetColorAdjust776, 0);
    SetDevSetting(dm, kSetColorAdjust780, 0);
    SetDevSetting(dm, kPatternKind2One, 1);
  }
  // Has to come after the last write, so that the checksum covers the changed settings when
  // PdevCreate passes this copy to PrepareDevmodeForPrinting.
  RefreshDevmodeChecksum(dm);
}

// An owned copy of a text field, bounded by the field and terminated; null when empty.
WCHAR* CopyText(const WCHAR* field, size_t capacity) {
  // Null stands both for an empty field and for a failed allocation. BuildRecord does not tell
  // them apart and goes on without the text in either case. The caller owns the result.
  const size_t n = DevmodeTextLength(field, capacity);
  if (n == 0) return nullptr;
  auto* out = static_cast<WCHAR*>(GlobalAlloc(GMEM_FIXED, (n + 1) * sizeof(WCHAR)));
  if (out != nullptr) CopyDevmodeText(out, n + 1, field, capacity);
  return out;
}

// A colour profile named by a "file:" URL becomes its path; a plain path has its slashes turned.
WCHAR* ProfileUrlToPath(const WCHAR* field, size_t capacity) {
  // The intermediate copy is freed before returning, so the path has to be an allocation of its
  // own and not a pointer into that copy.
  WCHAR* text = CopyText(field, capacity);
  if (text == nullptr) return nullptr;
  WCHAR* path = FileUrlToPath(text);
  GlobalFree(text);
  return path;
}

// Reads the level 3 driver information with the usual two calls: the first one, without a buffer,
// is expected to fail with ERROR_INSUFFICIENT_BUFFER and give the size. Success or a different
// error there yields null. The strings of the structure lie in the same block, so one free
// releases everything.
DRIVER_INFO_3W* ReadDriverInfo(HANDLE printer) {
  DWORD needed = 0;
  if (GetPrinterDriverW(printer, nullptr, 3, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed == 0) {
    return nullptr;
  }
  auto* info = static_cast<DRIVER_INFO_3W*>(GlobalAlloc(GPTR, needed));
  // The second call can still fail, for example when the information has grown in between. The
  // block is then released and null returned, which makes PdevCreate fail.
  if (info != nullptr && !GetPrinterDriverW(printer, nullptr, 3, reinterpret_cast<BYTE*>(info), needed, &needed)) {
    GlobalFree(info);
    info = nullptr;
  }
  return info;
}

// Built anew for each query, so that a query sees the library handle and settings as they stand at
// that moment. During construction it is of use only once BuildRecord has loaded the data-file
// library.
PdevCapabilitySource CapabilitySource(const Pdev* pdev) {
  return {pdev->pd_DataFileLibrary, pdev->pd_Printer, pdev->pd_DriverInfo, pdev->pd_Settings, pdev->pd_SettingsCount,
          pdev->pd_JobId};
}

// The first word of an item, or false when the item is not answered.
bool QueryWord(const Pdev* pdev, uint32_t item, uint32_t* value) {
  // The buffer has room for a whole 32-byte answer although just the first word is used. An answer
  // shorter than 4 bytes counts as none, and value is then left untouched, so a default the caller
  // has put there survives.
  uint32_t words[kBandCapsBytes / 4] = {};
  uint32_t returned = 0;
  if (!PdevQueryCapability(CapabilitySource(pdev), item, sizeof words, words, &returned) || returned < 4) return false;
  *value = words[0];
  return true;
}

// Gives the settings helpers the record's own words, including those BuildRecord has changed, and
// not the words of the device mode.
const PrivateSettings* SettingsOf(const Pdev* pdev) { return reinterpret_cast<const PrivateSettings*>(pdev->pd_Settings); }

// Chooses the colour mode of the band and derives bitmap format, depth and erase colour from it.
// pd_Monochrome and pd_ColourPrint must be set before the call, and DecideOptions must run after
// it because it tests the mode and depth stored here.
bool DecideBandFormat(Pdev* pdev, const DriverDevmode* dm, const uint32_t* caps) {
  const uint32_t word = caps[0];
  const bool one_bit_allowed = PdevSettingSigned(pdev, kSetMonoGuardA) >= 0 &&
                               PdevSettingSigned(pdev, kSetMonoGuardB) >= 0 &&
                               PdevSetting(pdev, kSetLayoutKind) != kLayoutPatternPrint;
  uint16_t mode;
  // Monochrome needs both the public colour field and the record's flag. This branch looks at the
  // second capability word, the others at the first: with caps[1] = 0x10 and no guard set the band
  // has 1 bit, with caps[1] = 0 it falls back to 24 bits.
  if (dm->dm_Public.dmColor == DMCOLOR_MONOCHROME && pdev->pd_Monochrome) {
    pdev->pd_StateFlags |= kStateMonochrome;
    mode = one_bit_allowed && (caps[1] & kCapBit1Bit) ? kColorMono1 : kColorBgr24;
  } else if (pdev->pd_ColourPrint) {
    mode = (word & kCapBit4Bit) ? kColorPalette4 : kColorBgr24;
  } else if (one_bit_allowed && (word & kCapBit1Bit)) {
    mode = kColorMono1;
  } else {
    mode = (word & kCapBitGrey) ? kColorGrey8 : kColorBgr24;
  }
  // Placed after the capability choice so that it overrides it. A kStateMonochrome bit set above
  // stays set, so a monochrome job can still have 24-bit bands.
  if (PdevSetting(pdev, kSetForceBgr) == 3 || PdevSetting(pdev, kSetLayoutKind) == kLayoutPatternPrint) {
    mode = kColorBgr24;
  }
  struct Format {
    uint16_t bmf, bits;
    uint32_t white;
  };
  // Indexed by the colour mode, so the order of the rows has to follow the values of the kColor
  // constants. The erase value depends on the format: all bits set for 24 bits, index 1 for 1 bit,
  // index 7 for 4 bits. The two 8-bit rows differ only in this value, 0 against 255.
  static constexpr Format kFormats[] = {
      {0, 0, 0},
      {BMF_24BPP, 24, 0xFFFFFFFF},
      {BMF_1BPP, 1, 1},
      {BMF_8BPP, 8, 0},
      {BMF_8BPP, 8, 255},
      {BMF_4BPP, 4, 7},
  };
  pdev->pd_ColorMode = mode;
  pdev->pd_BitmapFormat = kFormats[mode].bmf;
  pdev->pd_BitsPerPixel = kFormats[mode].bits;
  pdev->pd_EraseColor = kFormats[mode].white;
  if (mode == kColorMask8) pdev->pd_Options |= kOptMaskPalette;
  return true;
}

// Collects the option bits in a local, first everything the settings ask for, then the removals
// for band format and layout, and last the parameters of the options that are left. It starts from
// pd_Options so that a bit set by DecideBandFormat is kept.
void DecideOptions(Pdev* pdev) {
  struct OptionSource {
    uint32_t byte;
    uint32_t bit;
  };
  static constexpr OptionSource kOptionSources[] = {
      {kSetOption12, kOpt12}, {kSetOption16, kOpt16},   {kSetOption17, kOpt17}, {kSetOption27, kOpt27},
      {kSetOption29, kOpt29}, {kSetOption31, kOpt31},
  };
  const bool bgr = pdev->pd_ColorMode == kColorBgr24;
  uint32_t options = pdev->pd_Options;
  // Only the exact value 1 switches an option on; a setting outside the record's range reads as 0
  // and leaves it off.
  for (const OptionSource& s : kOptionSources) {
    if (PdevSetting(pdev, s.byte) == 1) options |= s.bit;
  }
  if (PdevSetting(pdev, kSetPhotoBands) == 1 && !pdev->pd_ColourPrint) options |= kOptPhotoBands;
  if (PdevSetting(pdev, kSetScaler) == 1 && (bgr || pdev->pd_BitsPerPixel == 8)) options |= kOptScaler;
  if (PdevSetting(pdev, kSetNoiseFilter) == 1 && bgr) options |= kOptNoiseFilter;
  // Runs after the bits have been gathered, since the table above sets them without looking at the
  // band format. Moved up, it would let options that need 24 bits through on other bands.
  if (!bgr) options &= ~kOptNeed24Bit;
  const uint32_t layout = PdevSetting(pdev, kSetLayoutKind);
  // The poster layout drops both options for every job. The other three conditions count only for
  // a monochrome record.
  if (layout == kLayoutPoster || (pdev->pd_Monochrome && (layout == kLayoutNupPoster3 ||
                                                          PdevSetting(pdev, kSetAlphaC) == 1 ||
                                                          PdevSetting(pdev, kSetAlphaA) == 1))) {
    options &= ~(kOpt29 | kOpt31);
  }
  // Parameters are read once the removals are done, so an option that was dropped leaves its
  // parameter at zero. The noise filter parameter has two values: a setting of 1 gives 1, anything
  // else gives 2.
  if (options & kOptPhotoBands) pdev->pd_OptionParam1 = static_cast<uint16_t>(PdevSetting(pdev, kSetOptionParam1));
  if (options & kOpt16) pdev->pd_OptionParam2 = static_cast<uint16_t>(PdevSetting(pdev, kSetOptionParam2));
  if (options & kOptNoiseFilter) pdev->pd_OptionParam3 = PdevSetting(pdev, kSetNoiseParam) != 1 ? 2 : 1;
  // Added after the removals on purpose of order: neither the band format nor the layout takes
  // this bit away. BuildRecord allocates the decode value when it is set.
  if (PdevSetting(pdev, kSetDecode) == 1) options |= kOptEncodedSources;
  pdev->pd_Options = options;
}

// Rounds rows down to a multiple of step.
uint32_t RoundDown(uint32_t rows, uint32_t step) { return rows / step * step; }

// Limits a 64-bit pixel count to the signed 32-bit range, so later casts to int32_t cannot turn
// negative.
uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, kMaxPixels)); }

// Works out sizes, offsets and margins in the portrait axes of the device mode, then exchanges the
// axes for landscape and computes the remaining values with the exchanged resolutions. Resolution,
// zoom, orientation, the 180-degree turn and the poster flag have to be decided before. FALSE
// leaves the record partly filled, for PdevDestroy to release.
bool DecideGeometry(Pdev* pdev, const Working& w) {
  const DevmodePrivate* pv = w.pv();
  const bool borderless = PdevSetting(pdev, kSetBorderless) == 1;
  // The scale is the resolution times 100 at full size: 600 dpi with zoom 10000 gives 60000, with
  // zoom 5000 it gives 30000. That is why the unzoomed printable area below uses the resolution
  // times kPercent. The product is 64-bit, and a scale that does not fit 32 bits is refused.
  const uint64_t sx = static_cast<uint64_t>(pdev->pd_ResX) * pdev->pd_Zoom / kPercent;
  const uint64_t sy = static_cast<uint64_t>(pdev->pd_ResY) * pdev->pd_Zoom / kPercent;
  if (sx > UINT32_MAX || sy > UINT32_MAX) return false;
  const uint32_t scale_x = static_cast<uint32_t>(sx), scale_y = static_cast<uint32_t>(sy);
  pdev->pd_PaperWidth = LengthToPixels(w.P(kPvPaperWidth), scale_x);
  pdev->pd_PaperHeight = LengthToPixels(w.P(kPvPaperHeight), scale_y);
  const bool unzoomed = (pv->pv_ExternalFlags & kPrintableUnzoomedFlag) && pdev->pd_Zoom != kZoomUnit && !borderless;
  const uint32_t print_sx = unzoomed ? pdev->pd_ResX * kPercent : scale_x;
  const uint32_t print_sy = unzoomed ? pdev->pd_ResY * kPercent : scale_y;
  pdev->pd_PrintableWidth = LengthToPixels(w.P(kPvPrintableWidth), print_sx);
  pdev->pd_PrintableHeight = LengthToPixels(w.P(kPvPrintableHeight), print_sy);
  // The image uses the plain resolution, without the zoom, unlike the paper and printable sizes
  // above.
  uint64_t image_w = Scaled(w.P(kPvImageWidth), pdev->pd_ResX);
  uint64_t image_h = Scaled(w.P(kPvImageHeight), pdev->pd_ResY);
  pdev->pd_ImageSizeX = w.P(kPvImageWidth);
  pdev->pd_ImageSizeY = w.P(kPvImageHeight);

  uint64_t target_w = pdev->pd_PrintableWidth, target_h = pdev->pd_PrintableHeight;
  if (borderless && (w.P(kPvPaperWidth) != w.P(kPvOutWidth) || w.P(kPvPaperHeight) != w.P(kPvOutHeight))) {
    // Left and right are added before scaling, so rounding happens once: 254 + 254 at 600 dpi is
    // 508 * 600 / 2540 = 120 pixels.
    const uint64_t cut_w = Scaled(static_cast<uint64_t>(w.Place(kPlaceExtendRight)) + w.Place(kPlaceExtendLeft),
                                  pdev->pd_ResX);
    const uint64_t cut_h = Scaled(static_cast<uint64_t>(w.Place(kPlaceExtendBottom)) + w.Place(kPlaceExtendTop),
                                  pdev->pd_ResY);
    // Extensions that use up the whole printable side are refused. The unsigned subtraction below
    // would otherwise wrap to a huge size or leave nothing to print.
    if (cut_w >= target_w || cut_h >= target_h) return false;
    target_w -= cut_w;
    target_h -= cut_h;
  }
  // Combines the landscape and turned bits into the rotation, which must stay within 0 to 3
  // because it indexes kOffsetOrder below.
  const uint32_t rotation = (pdev->pd_Orientation & kOrientLandscape) | (pdev->pd_Rotate180 ? kOrientTurned : 0);
  // The excess is measured here because the image size is cut to the target further down, after
  // which the difference would be gone.
  const uint64_t excess_w = image_w > target_w ? image_w - target_w : 0;
  const uint64_t excess_h = image_h > target_h ? image_h - target_h : 0;
  if (PdevSetting(pdev, kSetItem4136Flag) != 1) {
    pdev->pd_OverhangX = Clamp32(excess_w);
    pdev->pd_OverhangY = Clamp32(excess_h);
  } else {
    // With this setting at 1 the overhang is reported on one axis only and the other is zero.
    // Rotation 0 always uses X and rotation 2 always Y; for 1 and 3 the long-edge flip decides.
    const bool to_x = rotation == 0 || (rotation == 1 && !pdev->pd_LongEdgeFlip) || (rotation == 3 && pdev->pd_LongEdgeFlip);
    pdev->pd_OverhangX = to_x ? Clamp32(excess_w) : 0;
    pdev->pd_OverhangY = to_x ? 0 : Clamp32(excess_h);
  }
  // Borderless pages take exactly the target size, even when the image is smaller. Other pages
  // keep the image size and are only cut down to the target.
  if (borderless) {
    image_w = target_w;
    image_h = target_h;
  } else {
    image_w = std::min(image_w, target_w);
    image_h = std::min(image_h, target_h);
  }
  // An empty image is refused here, and so is one beyond the signed 32-bit range, before the casts
  // below could truncate it.
  if (image_w == 0 || image_h == 0 || image_w > kMaxPixels || image_h > kMaxPixels) return false;
  pdev->pd_ImageWidth = static_cast<uint32_t>(image_w);
  pdev->pd_ImageHeight = static_cast<uint32_t>(image_h);

  // The poster band height replaces all three heights. This has to precede the landscape exchange,
  // because PosterBandHeight reads pd_ResY and the heights are still the portrait ones.
  if (pdev->pd_PosterLayout) {
    const uint32_t rows = PosterBandHeight(pdev);
    if (rows == 0) return false;
    pdev->pd_ImageHeight = pdev->pd_PrintableHeight = pdev->pd_PaperHeight = rows;
  }

  // Physical offset of the printable area by the local rotation, each length on its own
  // axis (portrait horizontal lengths with the horizontal scale).
  const uint64_t left = w.P(kPvLeft), top = w.P(kPvTop);
  // A printable area that reaches past the paper has no offset on the far side.
  if (left + w.P(kPvPrintableWidth) > w.P(kPvPaperWidth) || top + w.P(kPvPrintableHeight) > w.P(kPvPaperHeight)) {
    return false;
  }
  // The check above keeps both subtractions from wrapping: a paper width of 21000, left 500 and
  // printable width 20000 leave 500 on the right. The results are no larger than the paper, so the
  // 32-bit casts lose nothing.
  const uint64_t right = w.P(kPvPaperWidth) - left - w.P(kPvPrintableWidth);
  const uint64_t bottom = w.P(kPvPaperHeight) - top - w.P(kPvPrintableHeight);
  const uint32_t lx = LengthToPixels(static_cast<uint32_t>(left), scale_x);
  const uint32_t rx = LengthToPixels(static_cast<uint32_t>(right), scale_x);
  const uint32_t ty = LengthToPixels(static_cast<uint32_t>(top), scale_y);
  const uint32_t by = LengthToPixels(static_cast<uint32_t>(bottom), scale_y);
  // Each row names the sides that become the X and Y offsets. For rotation 1 these are top and
  // right: the top was scaled with the vertical resolution, which the exchange below makes the
  // horizontal one.
  static constexpr int kOffsetOrder[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};  // left, top, right, bottom
  const uint32_t sides[4] = {lx, ty, rx, by};
  pdev->pd_OffsetX = sides[kOffsetOrder[rotation][0]];
  pdev->pd_OffsetY = sides[kOffsetOrder[rotation][1]];

  // From here on the record's sizes and resolutions are those of the page as it is drawn. The
  // offsets are not exchanged, since kOffsetOrder has already put them on their final axes.
  if (pdev->pd_Orientation & kOrientLandscape) {
    std::swap(pdev->pd_ResX, pdev->pd_ResY);
    std::swap(pdev->pd_PaperWidth, pdev->pd_PaperHeight);
    std::swap(pdev->pd_PrintableWidth, pdev->pd_PrintableHeight);
    std::swap(pdev->pd_ImageWidth, pdev->pd_ImageHeight);
    std::swap(pdev->pd_ImageSizeX, pdev->pd_ImageSizeY);
  }

  // Read after the exchange, so that each value below is scaled by the resolution of the axis it
  // ends up on.
  const uint32_t res_x = pdev->pd_ResX, res_y = pdev->pd_ResY;
  if (!borderless) {
    // Index 1 of the placement margins is the left one and index 0 the top one. Only the part
    // beyond the output margin counts: 800 against 500 leaves 300, which is 70 pixels at 600 dpi,
    // while a smaller placement margin gives 0. The 64-bit type keeps the difference signed.
    const int64_t ml = static_cast<int64_t>(pv->pv_PlaceMargins[1]) - pv->pv_OutMarginLeft;
    const int64_t mt = static_cast<int64_t>(pv->pv_PlaceMargins[0]) - pv->pv_OutMarginTop;
    pdev->pd_MarginLeft = ml > 0 ? Clamp32(Scaled(static_cast<uint64_t>(ml), res_x)) : 0;
    pdev->pd_MarginTop = mt > 0 ? Clamp32(Scaled(static_cast<uint64_t>(mt), res_y)) : 0;
  } else {
    pdev->pd_MarginLeft = Clamp32(Scaled(w.Place(kPlaceMarginLeft), res_x));
    pdev->pd_MarginTop = Clamp32(Scaled(w.Place(kPlaceMarginTop), res_y));
    // Each extension with the resolution of the axis it lies on after the exchange.
    if (rotation == 0 || rotation == 2) {
      pdev->pd_BandOriginX = static_cast<int32_t>(Clamp32(Scaled(w.Place(kPlaceExtendLeft), res_x)));
      pdev->pd_BandOriginY = static_cast<int32_t>(Clamp32(Scaled(w.Place(kPlaceExtendTop), res_y)));
    } else {
      // On a landscape page the top extension lies along X and the right one along Y, which
      // matches the sides kOffsetOrder picks for rotation 1.
      pdev->pd_BandOriginX = static_cast<int32_t>(Clamp32(Scaled(w.Place(kPlaceExtendTop), res_x)));
      pdev->pd_BandOriginY = static_cast<int32_t>(Clamp32(Scaled(w.Place(kPlaceExtendRight), res_y)));
    }
  }
  pdev->pd_PaperExtentX = Clamp32(Scaled(w.P(kPvOutWidth), res_x));
  // A poster page gets 0 here in place of a paper height.
  pdev->pd_PaperExtentY = pdev->pd_PosterLayout ? 0 : Clamp32(Scaled(w.P(kPvOutHeight), res_y));
  // Shifts can be negative. Widening to int64_t first keeps the product signed, as the resolution
  // is unsigned: -254 at 600 dpi gives -60. The division rounds toward zero.
  pdev->pd_ShiftX = static_cast<int32_t>(static_cast<int64_t>(pv->pv_AppliedMargins[1]) * res_x / kUnitsPerInch);
  pdev->pd_ShiftY = static_cast<int32_t>(static_cast<int64_t>(pv->pv_AppliedMargins[0]) * res_y / kUnitsPerInch);
  // Stored with the first two exchanged, so left comes before top, and in the units of the device
  // mode, not in pixels.
  pdev->pd_PlacementMargins[0] = static_cast<uint32_t>(pv->pv_PlaceMargins[1]);
  pdev->pd_PlacementMargins[1] = static_cast<uint32_t>(pv->pv_PlaceMargins[0]);
  pdev->pd_PlacementMargins[2] = static_cast<uint32_t>(pv->pv_PlaceMargins[2]);
  pdev->pd_PlacementMargins[3] = static_cast<uint32_t>(pv->pv_PlaceMargins[3]);
  return true;
}

// Fills the record from the prepared device mode and the printer's capabilities. The order of the
// steps matters: flags come before the band format, the format before the options, the zoom and
// resolutions before the geometry. It stops at the first failure and frees nothing itself;
// PdevCreate then passes the partial record to PdevDestroy.
bool BuildRecord(Pdev* pdev, const Working& w) {
  const DevmodePrivate* pv = w.pv();
  const DEVMODEW& pub = w.dm->dm_Public;

  // Step 6: the texts, each bounded by its field.
  pdev->pd_ProfilePath = ProfileUrlToPath(pv->pv_ProfileUrl, std::size(pv->pv_ProfileUrl));
  pdev->pd_ProfileName = CopyText(pv->pv_ProfileName, std::size(pv->pv_ProfileName));
  pdev->pd_JobText1 = CopyText(pv->pv_JobText1, std::size(pv->pv_JobText1));
  pdev->pd_JobText2 = CopyText(pv->pv_JobText2, std::size(pv->pv_JobText2));
  pdev->pd_JobText3 = CopyText(pv->pv_JobText3, std::size(pv->pv_JobText3));

  // Step 7: the data-file library.
  if (!PdevLoadCapabilityDatabase(&pdev->pd_DataFileLibrary, pdev->pd_DriverInfo)) return false;

  // Step 9: band capabilities and the decisions.
  uint32_t caps[kBandCapsBytes / 4] = {};
  uint32_t returned = 0;
  // Unlike the single-word items, this answer is required. The buffer starts as zeros, so
  // capability words that a short answer leaves out read as not supported.
  if (!PdevQueryCapability(CapabilitySource(pdev), kItemBandCaps, kBandCapsBytes, caps, &returned)) return false;
  pdev->pd_CapFlags = caps[1];
  const uint32_t layout = PdevSetting(pdev, kSetLayoutKind);
  const uint32_t duplex = PdevSetting(pdev, kSetDuplexMethod);
  pdev->pd_ColourPrint = PdevSetting(pdev, kSetColorMode) == 0;
  // Values other than 1 and 2 are stored as 0, so later code can test bit 2 without meeting
  // unexpected settings.
  pdev->pd_Duplex = static_cast<uint16_t>(duplex == 1 || duplex == 2 ? duplex : 0);
  pdev->pd_LongEdgeFlip = PdevSetting(pdev, kSetFeature189) == 0;
  pdev->pd_JournalAllowed = pv->pv_Flag36 != 0;
  pdev->pd_Monochrome = (pv->pv_ExternalFlags & kMonochromeFlag) != 0;
  pdev->pd_PassthroughAllowed = PdevSetting(pdev, kSetColorCorrection) != 1;
  uint32_t mirrored = 0;
  pdev->pd_MirroredFeed = QueryWord(pdev, kItemMirroredFeed, &mirrored) && mirrored != 0;
  pdev->pd_PosterLayout = layout == kLayoutPoster;
  pdev->pd_AlphaOption = (PdevSetting(pdev, kSetAlphaA) == 1 && PdevSetting(pdev, kSetAlphaB) == 0) ||
                         PdevSetting(pdev, kSetAlphaC) == 1;
  pdev->pd_ProcessorCopies = PdevSetting(pdev, kSetCollate) == 1 || layout == kLayoutBooklet;
  const uint32_t copy_mode = PdevSetting(pdev, kSetCopyMode);
  pdev->pd_CopyMode = static_cast<uint16_t>(copy_mode == 1 || copy_mode == 2 ? copy_mode : 0);
  pdev->pd_PageToTempFile = PdevSetting(pdev, kSetPageToTempFile) == 1;
  pdev->pd_MultiPageLayout = layout == kLayoutNup || layout == kLayoutBooklet;
  // The sign is checked here, so zero and negative placement words mean no preview. Step 15 can
  // then use the word as the resolution without a further check.
  pdev->pd_PreviewMode = static_cast<int32_t>(w.Place(kPlacePreview)) > 0;
  pdev->pd_PatternKind = static_cast<uint16_t>(PdevSetting(pdev, kSetPatternMode));
  pdev->pd_PatternCount = static_cast<uint16_t>(PdevSetting(pdev, kSetPatternCount));
  pdev->pd_PatternStep = static_cast<uint16_t>(PdevSetting(pdev, kSetPatternStep));
  pdev->pd_BackRotated = IsPageRotated(SettingsOf(pdev)) != 0;

  // Step 10: the colour adjustment the model asks for once.
  uint32_t adjust = 0;
  // The setting is tested first, so a record already marked as done does not query the item. The
  // mark set below goes into the record's copy of the settings only.
  if (PdevSetting(pdev, kSetAdjustDone) == 0 && QueryWord(pdev, kItemAdjust, &adjust) && adjust == 2) {
    SetPdevSetting(pdev, kSetAdjustDone, 1);
    const int32_t a = PdevSettingSigned(pdev, kSetAdjustA), b = PdevSettingSigned(pdev, kSetAdjustB),
                  c = PdevSettingSigned(pdev, kSetAdjustC);
    int32_t value = 0;
    // Two exact combinations produce a value: -3, -3, 50 gives 30 and 50, 50, -7 gives -30. With
    // other combinations word 776 is set to 0, replacing what the job had there.
    if (a == -3 && b == -3 && c == 50) value = 30;
    if (a == 50 && b == 50 && c == -7) value = -30;
    SetPdevSetting(pdev, kSetColorAdjust776, static_cast<uint32_t>(value));
    SetPdevSetting(pdev, kSetColorAdjust780, 0);
  }

  // Step 11: the band format.
  DecideBandFormat(pdev, w.dm, caps);

  // Step 12: orientation and the turned page image.
  const bool landscape = pub.dmOrientation == DMORIENT_LANDSCAPE;
  if (landscape) pdev->pd_Orientation |= kOrientLandscape;
  // Three independent reasons to turn the page by 180 degrees are combined with exclusive or, so
  // two of them cancel out. With a query result of 0, setting 148 at 1 and a landscape page with
  // setting 756 at 0, the result is 0 ^ 1 ^ 1 = 0.
  pdev->pd_Rotate180 = static_cast<uint8_t>(
      QuerySettingsFlags4208Or4873(pdev->pd_Printer, pdev->pd_DataFileLibrary, SettingsOf(pdev)) ^ (PdevSetting(pdev, kSetFeature37) == 1) ^
                                            (landscape && PdevSetting(pdev, kSetFeature189) == 0));

  // Step 13: zoom and copies.
  const uint32_t fit = PdevSetting(pdev, kSetBorderless) == 1 ? w.Place(kPlaceBorderlessZoom) : pv->pv_FitRatio;
  // Percent times fit ratio, with 10000 as full size: 100 percent and a ratio of 10000 give 10000,
  // 50 percent and 7000 give 3500. A zero zoom is refused below because each zoomed length would
  // become zero.
  pdev->pd_Zoom = Clamp32(static_cast<uint64_t>(PdevSetting(pdev, kSetScalePercent)) * kPercent * fit / kZoomUnit);
  if (pdev->pd_Zoom == 0) return false;
  // Needs preview mode, duplex and copy mode, which step 9 has set. The copy index counts from 1.
  pdev->pd_Copies = PdevCopiesFromDevmode(pdev, pub);
  pdev->pd_CopyIndex = 1;

  // Step 14: options.
  DecideOptions(pdev);
  if (pdev->pd_Options & kOptEncodedSources) {
    // The 16 bytes become a block of their own that belongs to the record and is released by
    // PdevDestroy. Running out of memory here fails the construction.
    pdev->pd_DecodeValue = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, kDecodeValueBytes));
    if (pdev->pd_DecodeValue == nullptr) return false;
    std::memcpy(pdev->pd_DecodeValue, &pdev->pd_Settings[kSetDecodeValue / 4], kDecodeValueBytes);
  }
  // Depends on the final option bits and on the 180-degree turn, so it has to stay behind steps 12
  // and 14.
  pdev->pd_SelfBanding = PdevSetting(pdev, kSetSelfBanding) == 1 && !pdev->pd_Monochrome &&
                         !SettingsNeedNup(SettingsOf(pdev)) && !SettingsNeedProcessorCopies(SettingsOf(pdev)) && !(pdev->pd_Options & (kOpt29 | kOpt31)) &&
                         !pdev->pd_Rotate180 && !(pdev->pd_Duplex & 2);

  // Step 15: resolutions.
  pdev->pd_ResDivisor = 1;
  if (pdev->pd_PreviewMode) {
    pdev->pd_ResX = pdev->pd_ResY = w.Place(kPlacePreview);
  } else {
    // Both resolutions have to be in the record before ZoomDivisor is called, because it chooses
    // the divisor from them.
    pdev->pd_ResX = pv->pv_ResolutionX;
    pdev->pd_ResY = pv->pv_ResolutionY;
    if (PdevSetting(pdev, kSetZoomDown) != 0 && !pdev->pd_Monochrome) {
      const uint32_t divisor = ZoomDivisor(pdev, w.Place(kPlaceNupScale));
      if (divisor >= 2) {
        pdev->pd_ZoomDown = 1;
        // The divisor is kept so that PosterBandHeight can get back to the full resolution. At
        // 1200 dpi on both axes, mode 1 without N-up gives 4, and the record continues with 300
        // dpi.
        pdev->pd_ResDivisor = static_cast<int16_t>(divisor);
        pdev->pd_ResX /= divisor;
        pdev->pd_ResY /= divisor;
      }
    }
  }
  // Covers a zero in the device mode as well as a division that rounds down to zero.
  if (pdev->pd_ResX == 0 || pdev->pd_ResY == 0) return false;

  // Step 16: per-band size reporting.
  if (pdev->pd_ColorMode == kColorBgr24 && !(pdev->pd_Options & kOpt31) && !pdev->pd_PreviewMode &&
      PdevSetting(pdev, kSetBandMemory) == 5 && PdevSetting(pdev, kSetIcmByDriver) != 1 &&
      pdev->pd_PassthroughAllowed && layout != kLayoutNup && layout != kLayoutBooklet && IsOsLaterThanWin2000(true)) {
    // Every condition has to hold, among them a 24-bit band and no preview, so this step must
    // follow the band format and the options. If the system version cannot be read, the bit stays
    // off.
    pdev->pd_Options |= kOptPerBandSize;
  }

  // Steps 17 and 18: geometry.
  if (!DecideGeometry(pdev, w)) return false;

  // Step 20: the form's name and path.
  pdev->pd_FormName = CopyText(pv->pv_FormName, std::size(pv->pv_FormName));
  pdev->pd_FormPath = CopyText(pv->pv_FormPath, std::size(pv->pv_FormPath));
  return true;
}

}  // namespace

// One copy is reported for previews, duplex value 2, the no-copies setting and a nonzero copy
// mode, whatever the device mode asks for. Otherwise the public field counts if DM_COPIES is set,
// limited to 1 to 999: 0 and negative numbers become 1, 5000 becomes 999. The pd_ fields tested
// here must be decided before the call.
uint32_t PdevCopiesFromDevmode(const Pdev* pdev, const DEVMODEW& dm) {
  if (pdev->pd_PreviewMode || pdev->pd_Duplex == 2 || PdevSetting(pdev, kSetNoCopies) == 1 || pdev->pd_CopyMode != 0) {
    return 1;
  }
  if (!(dm.dmFields & DM_COPIES)) return 1;
  return static_cast<uint32_t>(std::clamp<int32_t>(dm.dmCopies, 1, kMaxCopies));
}

// A missing record, missing settings or an offset beyond the count all read as 0, so callers can
// treat 0 as "not set" without testing the record first.
uint32_t PdevSetting(const Pdev* pdev, uint32_t byte) {
  if (pdev == nullptr || pdev->pd_Settings == nullptr || byte / 4 >= pdev->pd_SettingsCount) return 0;
  return pdev->pd_Settings[byte / 4];
}

bool IsOsLaterThanWin2000(bool need_service_pack) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
  constexpr DWORD kWin2000Major = 5;
  if (info.dwMajorVersion > kWin2000Major) return true;
  return info.dwMajorVersion == kWin2000Major && info.dwMinorVersion >= 1 &&
         (!need_service_pack || info.wServicePackMajor > 0);
}

// Returns the number by which both resolutions are divided, with 1 meaning no reduction. It reads
// pd_ResX and pd_ResY before they are divided, so calling it again after BuildRecord has applied
// the result would give a different answer.
uint32_t ZoomDivisor(const Pdev* pdev, uint32_t nup_scale) {
  const uint32_t mode = PdevSetting(pdev, kSetZoomDown);
  // The high test needs both axes, the low test just one. A 600 by 1200 dpi job is therefore
  // neither, and mode 1 gives it 2.
  const bool both_high = pdev->pd_ResX >= kHighResolution && pdev->pd_ResY >= kHighResolution;
  const bool either_low = pdev->pd_ResX < kMidResolution || pdev->pd_ResY < kMidResolution;
  constexpr uint32_t kMinCell = 2, kMaxCell = 6;
  if (PdevSetting(pdev, kSetLayoutKind) == kLayoutNup && nup_scale > 0) {
    // Divides 10000 by the N-up scale, rounding up, and keeps the result within 2 to 6: a scale of
    // 3333 gives 13332 / 3333 = 4, 10000 gives 1 and is raised to 2, 1000 gives 10 and is lowered
    // to 6. Widening to 64 bits keeps the sum from overflowing, and the test above excludes a zero
    // scale.
    const uint32_t q = std::clamp<uint32_t>(static_cast<uint32_t>((uint64_t{nup_scale} + kZoomUnit - 1) / nup_scale),
                                            kMinCell, kMaxCell);
    if (mode == 1) return both_high ? 2 * q : q;
    if (mode == 2) return both_high ? q : 1;
    return 1;
  }
  if (mode == 1) return both_high ? 4 : (either_low ? 1 : 2);
  if (mode == 2) return both_high ? 2 : 1;
  return 1;
}

// Band height of the poster layout in rows at the record's reduced resolution, or 0 when the
// printer gives neither rows nor a length. The calculation is done at full resolution and divided
// at the end. DecideGeometry treats 0 as a failure.
uint32_t PosterBandHeight(const Pdev* pdev) {
  const uint32_t divisor = pdev->pd_ZoomDown ? static_cast<uint32_t>(pdev->pd_ResDivisor) : 1;
  // Undoes the reduction of step 15, so that the low-resolution test and the length calculation
  // see the full value.
  const uint64_t r = static_cast<uint64_t>(pdev->pd_ResY) * divisor;
  uint32_t rows = 0;
  const bool have_rows = QueryWord(pdev, kItemPosterRows, &rows);
  // A positive row count is used directly. Zero or a negative number falls through to the length,
  // and the value is looked at again for the rounding.
  if (have_rows && static_cast<int32_t>(rows) > 0) return rows / divisor;
  uint32_t length = 0, per = kPosterDivisorDefault;
  if (!QueryWord(pdev, kItemPosterLength, &length)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The default also replaces an answered 0, which would otherwise be a division by zero below.
  if (!QueryWord(pdev, kItemPosterDivisor, &per) || per == 0) per = kPosterDivisorDefault;
  // The step is 4 only at 180 dpi, and a row item of -2 changes it back to 8. With length 101 and
  // divisor 60 at 180 dpi there are 303 rows, rounded down to 300 with step 4 and to 296 with step
  // 8.
  const uint32_t step = (r == kPosterLowResolution && !(have_rows && static_cast<int32_t>(rows) == kPosterNoRounding)) ? 4 : 8;
  // Rounding comes before the division, so the height at the reduced resolution need not be a
  // multiple of the step: 300 rows with a divisor of 8 give 37.
  return RoundDown(Clamp32(length * r / per), step) / divisor;
}

namespace {

// What a failed construction tells the caller: the spooler's own error when the printer
// cannot be reached (a deleted printer, a closed handle), else 87: a device mode this printer
// cannot print.
DWORD ConstructionError(HANDLE printer) {
  if (printer == nullptr) return ERROR_INVALID_HANDLE;
  DWORD needed = 0;
  // Clears the error left by the failed construction, so that the value read below belongs to this
  // call. Without a buffer GetPrinterW is expected to fail, and ERROR_INSUFFICIENT_BUFFER then
  // shows that the printer answered.
  SetLastError(ERROR_SUCCESS);
  if (GetPrinterW(printer, 2, nullptr, 0, &needed) == FALSE) {
    const DWORD spooler = GetLastError();
    if (spooler != ERROR_SUCCESS && spooler != ERROR_INSUFFICIENT_BUFFER) return spooler;
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace

// Builds a record in three steps: a prepared copy of the device mode, the fixed fields with the
// settings, then BuildRecord. The temporary objects are released on both outcomes, and a failed
// record goes through PdevDestroy. On success the caller owns the result and ends it with
// PdevDestroy; on failure it gets null and the last error is set.
Pdev* PdevCreate(const DEVMODEW* devmode, HDEV hdev, HANDLE printer) {
  // The memory has to be zeroed: PdevDestroy may run on a record that is only partly filled and
  // relies on unset pointers being null and unset state bits being clear. The size must include
  // the settings words that follow the record.
  auto* pdev = static_cast<Pdev*>(GlobalAlloc(GPTR, kPdevBytes));
  PrinterContext* context = CreatePrinterContext(printer);
  Working w;
  bool ok = pdev != nullptr && context != nullptr;
  if (ok) {
    // The pattern print is neutralised in the driver's own copy: the caller's device mode
    // is never written.
    const DEVMODEW* source = devmode;
    size_t source_size = devmode != nullptr ? size_t{devmode->dmSize} + devmode->dmDriverExtra : 0;
    DriverDevmode* copy = nullptr;
    // Only the driver's own device mode has the full DriverDevmode size, so only that is copied
    // and searched for pattern print settings. Anything else goes to PrepareDevmodeForPrinting as
    // it was passed.
    if (IsDriverDevmode(devmode)) {
      copy = static_cast<DriverDevmode*>(GlobalAlloc(GMEM_FIXED, sizeof(DriverDevmode)));
      ok = copy != nullptr;
      if (ok) {
        std::memcpy(copy, devmode, sizeof *copy);
        NeutralisePatternPrint(copy, pdev);
        source = &copy->dm_Public;
        source_size = sizeof *copy;
      }
    }
    // Validated and resolved, or the printer's default with the caller's public fields.
    if (ok) w.dm = PrepareDevmodeForPrinting(context, source, source_size);
    // The prepared device mode is used after this point, so it must not refer to the copy.
    if (copy != nullptr) GlobalFree(copy);
    ok = w.dm != nullptr && IsDevmodeGeometrySound(w.pv());
  }
  if (ok) {
    pdev->pd_Magic = kPdevMagic;
    pdev->pd_Version = kPdevVersion;
    pdev->pd_StateFlags = kStateInitial;
    pdev->pd_Hdev = hdev;
    pdev->pd_Printer = printer;
    // The settings sit directly behind the record in the same allocation. They need no free of
    // their own, and kPdevSettingsWords has to be large enough for the PrivateSettings copied in
    // below.
    pdev->pd_Settings = reinterpret_cast<uint32_t*>(pdev + 1);
    pdev->pd_SettingsCount = kPdevSettingsWords;
    std::memcpy(pdev->pd_Settings, w.pv()->pv_Settings.ps_Words, sizeof(PrivateSettings));
    pdev->pd_DriverInfo = ReadDriverInfo(printer);
    // The driver information comes first because BuildRecord loads the data-file library with it.
    ok = pdev->pd_DriverInfo != nullptr && BuildRecord(pdev, w);
  }
  if (w.dm != nullptr) GlobalFree(w.dm);
  DestroyPrinterContext(context);
  if (!ok) {
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (printer == nullptr) {
      error = ERROR_INVALID_HANDLE;
    } else if (pdev != nullptr && context != nullptr) {
      // Has to run before PdevDestroy, and the error is set only after it, because the cleanup
      // makes calls that can change the last error.
      error = ConstructionError(printer);
    }
    if (pdev != nullptr) PdevDestroy(pdev);
    pdev = nullptr;
    SetLastError(error);
  }
  return pdev;
}

// Releases everything a record owns, finished or partly built. Objects that PdevTransfer has moved
// away are null here, so disabling the old record after a reset leaves them to the new one.
void PdevDestroy(Pdev* pdev) {
  // Whatever stage is still open closes first: their closes still ask the data-file
  // library (the usage log's flush) and the engine still writes into the output buffer.
  PdevCloseStages(pdev);
  if (pdev->pd_Options & kOptNoiseFilter) NoiseFilterEndPage(pdev);
  DrawTrackDestroy(&pdev->pd_DrawTracker);
  PdevFreeCapabilityDatabase(&pdev->pd_DataFileLibrary);
  BandSurfaceDelete(pdev);
  TempBitmapDelete(pdev->pd_BandMask);
  pdev->pd_BandMask = nullptr;
  if (pdev->pd_Palette != nullptr) EngDeletePalette(pdev->pd_Palette);
  pdev->pd_Palette = nullptr;
  MemFreeIndirect(&pdev->pd_PreviewName);
  PreviewClosePage(pdev);
  MemFreeIndirect(&pdev->pd_DriverInfo);
  MemFreeIndirect(&pdev->pd_ProfilePath);
  MemFreeIndirect(&pdev->pd_ProfileName);
  MemFreeIndirect(&pdev->pd_JobText1);
  MemFreeIndirect(&pdev->pd_JobText2);
  MemFreeIndirect(&pdev->pd_JobText3);
  MemFreeIndirect(&pdev->pd_FormName);
  MemFreeIndirect(&pdev->pd_FormPath);
  MemFreeIndirect(&pdev->pd_DecodeValue);
  MemFreeIndirect(&pdev->pd_AddOnPath);
  pdev->pd_Magic = 0;  // a stale pointer fails the device-record test
  GlobalFree(pdev);
}

namespace {

// Moves an owned pointer: the old record forgets it, so disabling it frees nothing twice.
template <typename T>
void Move(T*& to, T*& from) {
  // The target is overwritten without being freed, so it must not own anything yet. The fields
  // moved in PdevTransfer have to be still empty in the new record.
  to = from;
  from = nullptr;
}

}  // namespace

// Carries a running job over to a freshly built record: the page and copy counters first, then the
// objects of each open stage, and last the render session. Both records have to be valid.
// Afterwards the old one has no stage open and can be destroyed without disturbing the job.
void PdevTransfer(Pdev* old_pdev, Pdev* new_pdev) {
  Move(new_pdev->pd_PreviewName, old_pdev->pd_PreviewName);
  new_pdev->pd_ReplayCopies = old_pdev->pd_ReplayCopies;
  new_pdev->pd_JobCopies = old_pdev->pd_JobCopies;
  new_pdev->pd_CopyNumber = old_pdev->pd_CopyNumber;
  new_pdev->pd_PrintFlags = old_pdev->pd_PrintFlags;
  std::memcpy(new_pdev->pd_SheetCount, old_pdev->pd_SheetCount, sizeof new_pdev->pd_SheetCount);
  // Replaces the bit and does not just add it, so an option that is off in the old record is also
  // off in the new one.
  new_pdev->pd_StateFlags = (new_pdev->pd_StateFlags & ~kStatePageOption) | (old_pdev->pd_StateFlags & kStatePageOption);
  new_pdev->pd_JobId = old_pdev->pd_JobId;

  // The document stage ends with the old record: its document is ended in the output module
  // (the next page opens one on the new record), so documents stay balanced in the stream.
  if (old_pdev->pd_StateFlags & kStateDocumentOpen) StageCloseDoc(old_pdev);
  old_pdev->pd_StateFlags &= ~kStateDocumentOpen;

  // Taken after the document bit is cleared, so that bit cannot reach the new record along with
  // the job's bits.
  const uint32_t old_state = old_pdev->pd_StateFlags;
  if (old_state & kStateJobOpen) {
    // The spool object and the output module keep a pointer to their record (the writer's
    // failure target, the write callback's context): repoint them before GDI frees the old one.
    SpoolMoveToPdev(old_pdev, new_pdev);
    Move(new_pdev->pd_UsageLog, old_pdev->pd_UsageLog);
    Move(new_pdev->pd_FormWriter, old_pdev->pd_FormWriter);
    Move(new_pdev->pd_FormReader, old_pdev->pd_FormReader);
    Move(new_pdev->pd_PatternPrint, old_pdev->pd_PatternPrint);
    Move(new_pdev->pd_OutMod, old_pdev->pd_OutMod);
    if (new_pdev->pd_OutMod != nullptr) OutModMoveToPdev(new_pdev->pd_OutMod, new_pdev);
    Move(new_pdev->pd_OutModJob, old_pdev->pd_OutModJob);
  }
  if (old_state & kStateRendererOpen) {
    Move(new_pdev->pd_AddOnPath, old_pdev->pd_AddOnPath);
    Move(new_pdev->pd_Impersonation, old_pdev->pd_Impersonation);
    Move(new_pdev->pd_DecodeSurf, old_pdev->pd_DecodeSurf);
    Move(new_pdev->pd_AddOnJob, old_pdev->pd_AddOnJob);
    Move(new_pdev->pd_JobStatus, old_pdev->pd_JobStatus);
    Move(new_pdev->pd_PhotoSources, old_pdev->pd_PhotoSources);
    // Only the job's bits travel; the new record keeps what its construction decided.
    new_pdev->pd_StateFlags = (new_pdev->pd_StateFlags & ~kStateJobScoped) | (old_state & kStateJobScoped);
    // The counters go on from the old values, so page numbering does not restart when the device
    // mode changes within a job.
    new_pdev->pd_JobPageCount = old_pdev->pd_JobPageCount;
    new_pdev->pd_DocPageCount = old_pdev->pd_DocPageCount;
    new_pdev->pd_PageNumber = old_pdev->pd_PageNumber;
    new_pdev->pd_PreviewPages = old_pdev->pd_PreviewPages;
    // The side of the sheet carries over only if both records have duplex bit 2; otherwise the new
    // record starts at 0.
    new_pdev->pd_SheetSide = (old_pdev->pd_Duplex & 2) && (new_pdev->pd_Duplex & 2) ? old_pdev->pd_SheetSide : 0;
  }
  // The old record's stages now belong to the new one.
  old_pdev->pd_StateFlags &= ~(kStateJobOpen | kStateRendererOpen);
  // If the old record was monochrome, the new record's field stays as it is.
  if (!(old_state & kStateMonochrome)) new_pdev->pd_PrevColourPrint = old_pdev->pd_ColourPrint;
  // Once set, the mark is passed on through later resets: after portrait to landscape, a second
  // reset that stays in landscape still leaves it at 1.
  if (old_pdev->pd_ResetRotated ||
      (old_pdev->pd_Orientation & kOrientLandscape) != (new_pdev->pd_Orientation & kOrientLandscape)) {
    new_pdev->pd_ResetRotated = 1;
  }
  if (old_pdev->pd_MultiPageLayout) new_pdev->pd_MultiPageLayout = 1;
  // Moved whatever stages were open. The session has to be in the new record before
  // RenderResetSession is called with both.
  Move(new_pdev->pd_RenderSession, old_pdev->pd_RenderSession);
  // The engine takes the new record's resolutions, and its output goes to the new record.
  if (new_pdev->pd_RenderSession != nullptr) RenderResetSession(new_pdev, new_pdev->pd_RenderSession);
}

extern "C" {

// Creates the record and fills the two structures GDI reads its properties from. The record
// pointer itself is the handle returned, and GDI passes it back to the other hooks. If either
// structure cannot be filled, the record is destroyed before the error is set, so the cleanup
// cannot overwrite it.
DHPDEV DrvEnablePDEV(DEVMODEW* devmode, LPWSTR, ULONG pattern_count, HSURF* patterns, ULONG caps_size, ULONG* caps,
                     ULONG devinfo_size, DEVINFO* devinfo, HDEV hdev, LPWSTR, HANDLE printer) {
  Pdev* pdev = PdevCreate(devmode, hdev, printer);
  if (pdev == nullptr) return nullptr;
  if (!FillGdiInfo(pdev, caps_size, caps) || !FillDevInfo(pdev, devinfo_size, devinfo)) {
    PdevDestroy(pdev);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The driver supplies no standard patterns.
  if (pattern_count != 0 && patterns != nullptr) std::memset(patterns, 0, pattern_count * sizeof(HSURF));
  return pdev;
}

// GDI calls this once its own device is complete; the handle given here replaces the one stored by
// DrvEnablePDEV.
void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  Pdev* pdev = PdevCheck(dhpdev);
  if (pdev != nullptr) pdev->pd_Hdev = hdev;
}

// Both handles are checked before anything is moved, so a FALSE return leaves both records
// unchanged. After success GDI disables the old record separately, through DrvDisablePDEV.
BOOL DrvResetPDEV(DHPDEV old_dhpdev, DHPDEV new_dhpdev) {
  Pdev* old_pdev = PdevCheck(old_dhpdev);
  if (old_pdev == nullptr) return FALSE;
  Pdev* new_pdev = PdevCheck(new_dhpdev);
  if (new_pdev == nullptr) return FALSE;
  PdevTransfer(old_pdev, new_pdev);
  return TRUE;
}

// A handle that fails the record test is ignored.
void DrvDisablePDEV(DHPDEV dhpdev) {
  Pdev* pdev = PdevCheck(dhpdev);
  if (pdev != nullptr) PdevDestroy(pdev);
}

}  // extern "C"
