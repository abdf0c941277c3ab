// The hooks answered without further machinery: dithering, the colour transforms and
// whether GDI may hand a JPEG or PNG image to the driver undecoded.
#include <cstring>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr ULONG kPngHeaderBytes = 26;      // signature, IHDR length and tag, and IHDR up to the colour type
constexpr size_t kPngColourTypeOffset = 25;
constexpr uint8_t kPngPaletteBit = 0x1;
constexpr uint8_t kPngAlphaBit = 0x4;

constexpr ULONG kJpegMinBytes = 6;
constexpr uint8_t kJpegMarkerPrefix = 0xFF;
constexpr uint8_t kJpegSoi = 0xD8;
constexpr uint8_t kJpegEoi = 0xD9;
constexpr uint8_t kJpegSos = 0xDA;
constexpr uint8_t kJpegTem = 0x01;
constexpr uint8_t kJpegRst0 = 0xD0;
constexpr uint8_t kJpegRst7 = 0xD7;
constexpr size_t kSofComponentCountOffset = 9;  // from the marker's 0xFF
constexpr size_t kMarkerMinRemaining = 4;      // marker and segment length
constexpr uint16_t kMinSegmentLength = 2;      // the length counts its own two bytes

// Start-of-frame markers C0 to CF, except DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool IsStartOfFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Markers that stand alone, without a segment length.
bool IsStandalone(uint8_t m) { return m == kJpegTem || m == kJpegSoi || (m >= kJpegRst0 && m <= kJpegRst7); }

bool IsPaletteOrAlphaPng(const uint8_t* in, ULONG size) {
  return in != nullptr && size >= kPngHeaderBytes && std::memcmp(in, kPngSignature, sizeof kPngSignature) == 0 &&
         (in[kPngColourTypeOffset] & (kPngPaletteBit | kPngAlphaBit)) != 0;
}

// TRUE unless the JPEG's frame header names a single (grey) component: GDI decodes grey
// images itself. Anything that is no JPEG, or whose frame header cannot be reached, is
// accepted as the DDI's default.
BOOL JpegAcceptable(const uint8_t* in, ULONG size) {
  if (in == nullptr || size < kJpegMinBytes || in[0] != kJpegMarkerPrefix || in[1] != kJpegSoi) return TRUE;
  size_t pos = 2;
  while (size - pos >= kMarkerMinRemaining) {
    if (in[pos] != kJpegMarkerPrefix) return TRUE;
    const uint8_t marker = in[pos + 1];
    if (marker == kJpegMarkerPrefix) {  // a fill byte before the marker
      pos += 1;
      continue;
    }
    if (IsStandalone(marker)) {
      pos += 2;
      continue;
    }
    if (marker == kJpegSos || marker == kJpegEoi) return TRUE;
    if (IsStartOfFrame(marker)) {
      const size_t count_at = pos + kSofComponentCountOffset;
      if (count_at >= size) return TRUE;
      return in[count_at] == 1 ? FALSE : TRUE;
    }
    const uint16_t length = static_cast<uint16_t>((in[pos + 2] << 8) | in[pos + 3]);
    if (length < kMinSegmentLength) return TRUE;  // malformed: stop looking
    pos += 2 + static_cast<size_t>(length);
    if (pos > size) return TRUE;
  }
  return TRUE;
}

}  // namespace

extern "C" ULONG DrvDitherColor(DHPDEV, ULONG, ULONG, ULONG*) { return DCR_HALFTONE; }

extern "C" BOOL DrvQueryDeviceSupport(SURFOBJ* surface, XLATEOBJ* xlate, XFORMOBJ*, ULONG type, ULONG in_size,
                                      PVOID in, ULONG, PVOID) {
  if (type != QDS_CHECKJPEGFORMAT && type != QDS_CHECKPNGFORMAT) {
    SetLastError(ERROR_NOT_SUPPORTED);  // no support is claimed for a query we do not know
    return FALSE;
  }
  const Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr) return FALSE;
  if (xlate != nullptr && (xlate->flXlate & (XO_DEVICE_ICM | XO_HOST_ICM)) != 0) return FALSE;
  const auto* bytes = static_cast<const uint8_t*>(in);
  if (IsPaletteOrAlphaPng(bytes, in_size)) return FALSE;
  if (pdev->pd_ResetRotated != 0 && pdev->pd_MultiPageLayout != 0) return FALSE;
  return JpegAcceptable(bytes, in_size);
}

extern "C" HANDLE DrvIcmCreateColorTransform(DHPDEV pdev, LOGCOLORSPACEW*, PVOID, ULONG, PVOID, ULONG, PVOID, ULONG,
                                             DWORD) {
  return pdev;
}

extern "C" BOOL DrvIcmDeleteColorTransform(DHPDEV, HANDLE) { return TRUE; }

extern "C" BOOL DrvIcmCheckBitmapBits(DHPDEV, HANDLE, SURFOBJ*, PBYTE) { return TRUE; }
