// GDI's device information (GDIINFO) and device information with the band palette
// (DEVINFO) for the record's band format.
#include <algorithm>
#include <iterator>
#include <cstring>

#include "driver/ddi/pdev_internal.h"
#include "driver/ddi/surface_utils.h"
#include "driver/settings/devmode.h"
#include "platform/win_base.h"

namespace {

// Equal pixel sides with their diagonal: the root of 36² + 36² is about 50.9, rounded to 51.
constexpr ULONG kAspect = 36;
constexpr ULONG kAspectXY = 51;
constexpr uint64_t kMicronsPerInch = 25400;
// Zoom is in hundredths of a percent, so 10000 leaves the resolution unchanged.
constexpr uint64_t kZoomUnit = 10000;
constexpr LONG kStyleStepsPerInch = 50;
constexpr FLONG kHtFlagDeviceColourXform = 0x200;
constexpr FLONG kHtFlagsMaskPalette = HT_FLAG_USE_8BPP_BITMASK | HT_FLAG_8BPP_CMY332_MASK;
constexpr LONG kGammaFull = 65535;
constexpr LONG kCyanY = 65534;

constexpr FLONG kGraphicsCaps = 0x30008430;
constexpr FLONG kCapsNoJournal = 0x2000;
constexpr FLONG kCapsIcm = 0x2000000;
constexpr FLONG kCaps2EncodedSources = 0x9;  // JPEG and PNG passed through
constexpr BYTE kPitchAndFamily = 0x31;
constexpr USHORT kDitherSize = 8;
constexpr USHORT kMaskGamma = 10000;

constexpr uint32_t kSettingIcmByDriver = ps_IcmByDriver * 4;
constexpr uint32_t kSettingWord188 = ps_Word188 * 4;

// GDIINFO's colour figures per band format.
struct ModeColours {
  ULONG colours;
  ULONG registers;
  ULONG ht_format;
};

// A mode not listed is treated as 24-bit. Mask and grey share the same figures; FillGdiInfo tells
// them apart with the mask palette flags.
ModeColours ColoursOf(uint16_t mode) {
  switch (mode) {
    case kColorMono1: return {2, 2, HT_FORMAT_1BPP};
    case kColorMask8: return {8, 256, HT_FORMAT_8BPP};
    case kColorGrey8: return {8, 256, HT_FORMAT_8BPP};
    case kColorPalette4: return {8, 8, HT_FORMAT_4BPP};
    default: return {8, 8, HT_FORMAT_24BPP};
  }
}

// Hands GDI what fits its buffer and clears anything beyond the record.
void CopyToGdi(const void* block, size_t block_size, ULONG size, void* buffer) {
  const size_t n = std::min<size_t>(size, block_size);
  std::memcpy(buffer, block, n);
  if (size > n) std::memset(static_cast<uint8_t*>(buffer) + n, 0, size - n);
}

constexpr ULONG kGreyEntries = 256;
constexpr ULONG kGreyStep = 0x010101;
constexpr ULONG kMonoEntries[] = {0x000000, 0xFFFFFF};
// Red is the low byte and blue the high one, so the index bits stand for red, green and blue:
// index 1 is red, 4 is blue and 7 is white.
constexpr ULONG kFourBitEntries[] = {0x000000, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
constexpr uint32_t kMaskPaletteWhite = 255;

HPALETTE IndexedPalette(const ULONG* entries, ULONG count) {
  return EngCreatePalette(PAL_INDEXED, count, const_cast<ULONG*>(entries), 0, 0, 0);
}

// The returned palette belongs to the caller. For the mask format this also updates the record's
// options and erase colour, so it is more than a lookup.
HPALETTE CreateBandPalette(Pdev* pdev) {
  switch (pdev->pd_ColorMode) {
    case kColorMono1:
      return IndexedPalette(kMonoEntries, std::size(kMonoEntries));
    case kColorPalette4:
      return IndexedPalette(kFourBitEntries, std::size(kFourBitEntries));
    case kColorGrey8: {
      ULONG grey[kGreyEntries];
      // The multiplication repeats the level in all three channels: 128 becomes 0x808080.
      for (ULONG i = 0; i < kGreyEntries; ++i) grey[i] = i * kGreyStep;
      return IndexedPalette(grey, kGreyEntries);
    }
    case kColorMask8: {
      PALETTEENTRY entries[kGreyEntries] = {};
      // The tag must be in the first entry before the call, because HT_Get8BPPMaskPalette reads it
      // as a request for the palette order with black at index 0.
      std::memcpy(&entries[0], "RGB0", sizeof entries[0]);
      HT_Get8BPPMaskPalette(entries, TRUE, 0, kMaskGamma, kMaskGamma, kMaskGamma);
      ULONG colours[kGreyEntries];
      for (ULONG i = 0; i < kGreyEntries; ++i) {
        colours[i] = entries[i].peRed | (entries[i].peGreen << 8) | (entries[i].peBlue << 16);
      }
      ULONG first;
      std::memcpy(&first, &entries[0], sizeof first);
      // A zero first entry shows that index 0 is now black, so white is index 255 and erasing has
      // to use that. Otherwise options and erase colour stay as they were.
      if (first == 0) {
        pdev->pd_Options &= ~kOptMaskPalette;
        pdev->pd_EraseColor = kMaskPaletteWhite;
      }
      return IndexedPalette(colours, kGreyEntries);
    }
    default:
      // A direct-colour palette has no entries, as each pixel holds its own blue, green and red.
      return EngCreatePalette(PAL_BGR, 0, nullptr, 0, 0, 0);
  }
}

}  // namespace

// Describes the page at the zoomed resolution: 600 dots an inch with a zoom of 5000 is reported as
// 300. The record is only read.
BOOL FillGdiInfo(Pdev* pdev, ULONG size, void* buffer) {
  if (buffer == nullptr) return FALSE;
  const uint64_t logical_x = static_cast<uint64_t>(pdev->pd_ResX) * pdev->pd_Zoom / kZoomUnit;
  const uint64_t logical_y = static_cast<uint64_t>(pdev->pd_ResY) * pdev->pd_Zoom / kZoomUnit;
  // Both values are divisors below and are later cast to LONG, so zero and oversized results are
  // refused first.
  if (logical_x == 0 || logical_y == 0 || logical_x > INT32_MAX || logical_y > INT32_MAX) return FALSE;

  GDIINFO info{};
  info.ulVersion = GDI_DRIVER_VERSION;
  info.ulTechnology = DT_RASPRINTER;
  info.cPlanes = 1;
  info.ulAspectX = kAspect;
  info.ulAspectY = kAspect;
  info.ulAspectXY = kAspectXY;
  info.xStyleStep = 1;
  info.yStyleStep = 1;
  // Chromaticities are in ten-thousandths: red is x 0.64, y 0.33, and the white point is that of
  // D65.
  info.ciDevice.Red = {6400, 3300, 0};
  info.ciDevice.Green = {3000, 6000, 0};
  info.ciDevice.Blue = {1500, 600, 0};
  info.ciDevice.Cyan = {0, 0, kCyanY};
  info.ciDevice.AlignmentWhite = {3127, 3290, 10000};
  info.ciDevice.RedGamma = info.ciDevice.GreenGamma = info.ciDevice.BlueGamma = kGammaFull;
  info.ulPrimaryOrder = PRIMARY_ORDER_CBA;
  info.ulHTPatternSize = HT_PATSIZE_8x8_M;
  info.flHTFlags = HT_FLAG_HAS_BLACK_DYE;

  info.ulLogPixelsX = static_cast<ULONG>(logical_x);
  info.ulLogPixelsY = static_cast<ULONG>(logical_y);
  info.ulHorzRes = pdev->pd_PrintableWidth;
  info.ulVertRes = pdev->pd_PrintableHeight;
  // A negative size tells GDI that the unit is micrometres instead of millimetres. 4960 pixels at
  // 600 an inch give -209973.
  info.ulHorzSize = static_cast<ULONG>(-static_cast<int64_t>(pdev->pd_PrintableWidth * kMicronsPerInch / logical_x));
  info.ulVertSize = static_cast<ULONG>(-static_cast<int64_t>(pdev->pd_PrintableHeight * kMicronsPerInch / logical_y));
  info.ptlPhysOffset = {static_cast<LONG>(pdev->pd_OffsetX), static_cast<LONG>(pdev->pd_OffsetY)};
  info.szlPhysSize = {static_cast<LONG>(pdev->pd_PaperWidth), static_cast<LONG>(pdev->pd_PaperHeight)};
  info.cBitsPixel = pdev->pd_BitsPerPixel;
  // Style steps of dashed lines are kept at 50 an inch whatever the resolution: at 600 the
  // denominator is 12.
  info.denStyleStep = static_cast<LONG>(logical_x) / kStyleStepsPerInch;
  // The flag is left out in one case only: kOptScaler set while kOpt16 is clear.
  if (!((pdev->pd_Options & kOptScaler) && !(pdev->pd_Options & kOpt16))) info.flHTFlags |= kHtFlagDeviceColourXform;

  const ModeColours c = ColoursOf(pdev->pd_ColorMode);
  info.ulNumColors = c.colours;
  info.ulNumPalReg = c.registers;
  info.ulHTOutputFormat = c.ht_format;
  if (pdev->pd_ColorMode == kColorMask8) info.flHTFlags |= kHtFlagsMaskPalette;

  CopyToGdi(&info, sizeof info, size, buffer);
  return TRUE;
}

// Fills DEVINFO and gives the record a new default palette. A null buffer or a refused format
// returns before anything in the record changes.
BOOL FillDevInfo(Pdev* pdev, ULONG size, void* buffer) {
  if (buffer == nullptr) return FALSE;
  const uint16_t mode = pdev->pd_ColorMode;
  // The two 8-bit formats are not accepted for a record with pd_ColourPrint set.
  if ((mode == kColorMask8 || mode == kColorGrey8) && pdev->pd_ColourPrint) return FALSE;

  DEVINFO info{};
  info.flGraphicsCaps = kGraphicsCaps;
  if (pdev->pd_SelfBanding || !pdev->pd_JournalAllowed) info.flGraphicsCaps |= kCapsNoJournal;
  if (pdev->pd_PassthroughAllowed && PdevSetting(pdev, kSettingIcmByDriver) == 1) info.flGraphicsCaps |= kCapsIcm;
  // Encoded images are offered only if all three conditions hold; the setting works in reverse,
  // with zero allowing them.
  if (PdevSetting(pdev, kSettingWord188) == 0 && pdev->pd_PassthroughAllowed && IsOsLaterThanWin2000(false)) {
    info.flGraphicsCaps2 |= kCaps2EncodedSources;
  }
  info.lfDefaultFont.lfCharSet = CharsetFromCodePage();
  info.lfDefaultFont.lfPitchAndFamily = kPitchAndFamily;
  // Same format as the band bitmap, so dithered brushes match the surface they are drawn on.
  info.iDitherFormat = pdev->pd_BitmapFormat;
  info.cxDither = kDitherSize;
  info.cyDither = kDitherSize;

  // The new palette is made before the old one is deleted, so a failure leaves the record with a
  // valid handle. On a repeated call the previous palette is released here.
  HPALETTE palette = CreateBandPalette(pdev);
  if (palette == nullptr) return FALSE;
  if (pdev->pd_Palette != nullptr) EngDeletePalette(pdev->pd_Palette);
  pdev->pd_Palette = palette;
  // GDI gets the handle, while the record keeps it in pd_Palette for later deletion.
  info.hpalDefault = palette;

  CopyToGdi(&info, sizeof info, size, buffer);
  return TRUE;
}
