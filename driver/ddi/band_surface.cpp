// The banded device surface: the band bitmap sized from the memory budget, the device
// surface GDI draws into, and the band position for each of the four band directions.
#include <algorithm>
#include <iterator>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/settings/devmode.h"
#include "platform/win_base.h"

namespace {

// The setting's byte offset, four bytes to a word, for use with PdevSetting.
constexpr uint32_t kSetBandMemory = ps_Word152 * 4;  // 608: memory class 5, 10 or 15
constexpr uint32_t kClassStandard = 5;
constexpr uint32_t kClassLarge = 10;
constexpr uint32_t kClassHuge = 15;
constexpr uint64_t kHugeBudget = 398458880;
// Bytes per band, indexed by the row class BandBudget works out: 1.5, 3, 4.5 and 6 MiB here, 10 to
// 40 MiB in the large table. The tables need one entry more than kRowClassLimits, since a row past
// the last limit gets index 3.
constexpr uint64_t kStandardBudget[4] = {1572864, 3145728, 4718592, 6291456};
constexpr uint64_t kLargeBudget[4] = {10485760, 20971520, 31457280, 41943040};
constexpr uint32_t kRowClassLimits[3] = {3220, 4220, 5220};
constexpr uint32_t kHighResolution = 1200;
constexpr uint32_t kBandAttempts = 100;
constexpr uint32_t kBandStep = 8;
// BMF_NOZEROINIT leaves the new bitmap's pixels undefined until something is drawn or erased
// there.
constexpr FLONG kBandBitmapFlags = BMF_TOPDOWN | BMF_NOZEROINIT | BMF_USERMEM;
constexpr FLONG kDeviceSurfaceHooks = HOOK_BITBLT | HOOK_STRETCHBLT | HOOK_PLGBLT | HOOK_TEXTOUT | HOOK_PAINT |
                                      HOOK_STROKEPATH | HOOK_FILLPATH | HOOK_STROKEANDFILLPATH | HOOK_LINETO |
                                      HOOK_COPYBITS | HOOK_STRETCHBLTROP | HOOK_TRANSPARENTBLT | HOOK_ALPHABLEND |
                                      HOOK_GRADIENTFILL;
// Fails the build when the hook set changes, so that it cannot drift unnoticed from the hooks the
// driver implements.
static_assert(kDeviceSurfaceHooks == 0x3A5FF);
constexpr int32_t kNoBand = -1;

// The values double as orientation bits: bit 0 set means the bands move sideways, bit 1 set means
// they start from the far edge. Direction returns the masked orientation unconverted, so flags and
// enum must agree.
enum BandDirection : uint32_t { kDown = 0, kRight = 1, kUp = 2, kLeft = 3 };

uint32_t Direction(const Pdev* pdev) { return pdev->pd_Orientation & (kOrientLandscape | kOrientTurned); }
bool Vertical(const Pdev* pdev) { return (Direction(pdev) & kRight) != 0; }
bool BothHigh(const Pdev* pdev) { return pdev->pd_ResX >= kHighResolution && pdev->pd_ResY >= kHighResolution; }

// The divisor must not be zero; the callers here keep slice count and budget at 1 or more.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t RoundUp8(uint64_t v) { return CeilDiv(v, kBandStep) * kBandStep; }
// Bytes of a row: the bits rounded up, then down to a multiple of 4 as GDI lays rows out.
uint64_t RowBytes(uint64_t width, uint32_t bits) { return ((width * bits + 31) / 8) & ~uint64_t{3}; }

// A band bitmap of the given extent in the band direction (width for vertical bands, height
// otherwise); null when it cannot be made.
HBITMAP MakeBandBitmap(const Pdev* pdev, uint64_t extent, SIZEL* size) {
  const uint64_t w = Vertical(pdev) ? extent : pdev->pd_ImageWidth;
  const uint64_t h = Vertical(pdev) ? pdev->pd_ImageHeight : extent;
  const uint64_t stride = RowBytes(w, pdev->pd_BitsPerPixel);
  // The extents and stride go to GDI as signed LONGs, so anything larger is refused before the
  // casts.
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX || stride > INT32_MAX) return nullptr;
  *size = {static_cast<LONG>(w), static_cast<LONG>(h)};
  return EngCreateBitmap(*size, static_cast<LONG>(stride), pdev->pd_BitmapFormat, kBandBitmapFlags, nullptr);
}

// Tries up to kBandAttempts slice counts from n upwards; *n is the count that worked.
HBITMAP MakeBandBitmapFor(const Pdev* pdev, uint64_t extent_total, uint64_t* n, SIZEL* size) {
  for (uint32_t attempt = 0; attempt < kBandAttempts; ++attempt, ++*n) {
    // A larger count gives a thinner slice and so a smaller bitmap to ask for. A total of 7016 in
    // 12 slices gives 585, rounded up to 592. The extent is zero only when the total is.
    const uint64_t extent = RoundUp8(CeilDiv(extent_total, *n));
    if (extent == 0) return nullptr;
    HBITMAP bitmap = MakeBandBitmap(pdev, extent, size);
    if (bitmap != nullptr) return bitmap;
  }
  return nullptr;
}

// Even a band that covers the printable area may need banding, because of the copy count. With
// either of the two options set, banding is skipped only if one of the two state flags is set and
// there is at most one copy; otherwise two copies are enough to require it.
bool BandingNeeded(const Pdev* pdev, SIZEL band) {
  if (static_cast<uint32_t>(band.cx) < pdev->pd_PrintableWidth ||
      static_cast<uint32_t>(band.cy) < pdev->pd_PrintableHeight) {
    return true;
  }
  if (pdev->pd_Options & (kOpt29 | kOpt31)) {
    return !((pdev->pd_StateFlags & (kStatePhotoPass | kStateSourcesAnalysed)) && pdev->pd_Copies <= 1);
  }
  return pdev->pd_Copies >= 2;
}

}  // namespace

// The target size in bytes of one band. It is a guide and not a hard limit, since the slice extent
// is rounded up to 8 afterwards.
uint64_t BandBudget(const Pdev* pdev) {
  uint64_t row = Vertical(pdev) ? pdev->pd_ImageHeight : pdev->pd_ImageWidth;
  if (BothHigh(pdev)) row /= 2;
  // Limits are inclusive: a row of 3220 is already class 1, and 4960 is class 2. The loop stops at
  // 3, the last index of the budget tables.
  size_t row_class = 0;
  while (row_class < std::size(kRowClassLimits) && row >= kRowClassLimits[row_class]) ++row_class;
  const uint32_t memory_class = pdev->pd_SelfBanding ? kClassStandard : PdevSetting(pdev, kSetBandMemory);
  // The huge budget skips all the scaling below, so depth and resolution do not change it.
  if (memory_class == kClassHuge) return kHugeBudget;
  uint64_t budget = memory_class == kClassLarge ? kLargeBudget[row_class] : kStandardBudget[row_class];
  switch (pdev->pd_BitsPerPixel) {
    case 1: budget >>= 4; break;
    case 4: budget >>= 2; break;
    case 8: budget >>= 1; break;
    default: break;
  }
  // The divisor applies to both axes, so the budget falls with its square: a divisor of 2 leaves a
  // quarter.
  if (pdev->pd_ZoomDown && pdev->pd_ResDivisor > 1) {
    budget /= static_cast<uint64_t>(pdev->pd_ResDivisor) * static_cast<uint64_t>(pdev->pd_ResDivisor);
  }
  if (pdev->pd_SelfBanding) budget >>= 3;
  if (BothHigh(pdev)) budget *= 4;
  if (memory_class == kClassStandard && pdev->pd_ColorMode == kColorBgr24 && !pdev->pd_PassthroughAllowed &&
      !pdev->pd_SelfBanding) {
    budget *= 2;
  }
  return budget;
}

// Copes with a partly built set, as DrvEnableSurface leaves on failure, and with repeated calls,
// because each member is tested and then cleared. The band bitmap must be unlocked before it is
// deleted.
void BandSurfaceDelete(Pdev* pdev) {
  if (pdev->pd_BandSurface != nullptr) EngUnlockSurface(pdev->pd_BandSurface);
  pdev->pd_BandSurface = nullptr;
  if (pdev->pd_BandBitmap != nullptr) EngDeleteSurface(pdev->pd_BandBitmap);
  pdev->pd_BandBitmap = nullptr;
  if (pdev->pd_DeviceSurface != nullptr) EngDeleteSurface(pdev->pd_DeviceSurface);
  pdev->pd_DeviceSurface = nullptr;
}

// Puts the first band at the page edge where its direction starts. With an image height of 7016
// and a band of 592, kDown starts at 0 and kUp at 6424.
void BandReset(Pdev* pdev) {
  pdev->pd_BandCx = std::min(pdev->pd_BandWidth, pdev->pd_ImageWidth);
  pdev->pd_BandCy = std::min(pdev->pd_BandHeight, pdev->pd_ImageHeight);
  pdev->pd_BandLeft = 0;
  pdev->pd_BandTop = 0;
  if (Direction(pdev) == kUp) pdev->pd_BandTop = static_cast<int32_t>(pdev->pd_ImageHeight - pdev->pd_BandCy);
  if (Direction(pdev) == kLeft) pdev->pd_BandLeft = static_cast<int32_t>(pdev->pd_ImageWidth - pdev->pd_BandCx);
}

// Returns TRUE when no band is left, with both positions at -1. Down and right step over the band
// just finished here; up and left only test for the end, and BandClip does their move. BandClip
// therefore belongs after a FALSE result.
BOOL BandAdvance(Pdev* pdev) {
  bool end = false;
  switch (Direction(pdev)) {
    case kDown:
      pdev->pd_BandTop += static_cast<int32_t>(pdev->pd_BandCy);
      end = static_cast<int64_t>(pdev->pd_BandTop) >= pdev->pd_ImageHeight;
      break;
    case kRight:
      pdev->pd_BandLeft += static_cast<int32_t>(pdev->pd_BandCx);
      end = static_cast<int64_t>(pdev->pd_BandLeft) >= pdev->pd_ImageWidth;
      break;
    case kUp: end = pdev->pd_BandTop <= 0; break;
    default: end = pdev->pd_BandLeft <= 0; break;
  }
  if (end) pdev->pd_BandLeft = pdev->pd_BandTop = kNoBand;
  return end ? TRUE : FALSE;
}

// Fits the next band to what is left of the page. Going down at 6512 of 7016, a band of 592 is cut
// to 504, and the next BandAdvance then lands exactly on the end.
void BandClip(Pdev* pdev) {
  switch (Direction(pdev)) {
    case kDown:
      pdev->pd_BandCy = std::min<uint32_t>(pdev->pd_BandCy, pdev->pd_ImageHeight - pdev->pd_BandTop);
      break;
    case kRight:
      pdev->pd_BandCx = std::min<uint32_t>(pdev->pd_BandCx, pdev->pd_ImageWidth - pdev->pd_BandLeft);
      break;
    case kUp:
      // The last band going up takes just the rows that remain: at top 504 a height of 592 becomes
      // 504 and the top becomes 0, which BandAdvance reads as the end.
      if (pdev->pd_BandTop - static_cast<int64_t>(pdev->pd_BandCy) < 1) {
        pdev->pd_BandCy = static_cast<uint32_t>(pdev->pd_BandTop);
      }
      pdev->pd_BandTop -= static_cast<int32_t>(pdev->pd_BandCy);
      break;
    default:
      if (pdev->pd_BandLeft - static_cast<int64_t>(pdev->pd_BandCx) < 1) {
        pdev->pd_BandCx = static_cast<uint32_t>(pdev->pd_BandLeft);
      }
      pdev->pd_BandLeft -= static_cast<int32_t>(pdev->pd_BandCx);
      break;
  }
}

// Recuts the band bitmap for the rest of the page; the new band can be larger than the present
// one. FALSE leaves the old bitmap in use. The band position, pd_BandCx and pd_BandCy are not
// touched.
BOOL BandShrink(Pdev* pdev) {
  uint64_t rest;
  switch (Direction(pdev)) {
    case kDown: rest = pdev->pd_ImageHeight - static_cast<int64_t>(pdev->pd_BandTop); break;
    case kRight: rest = pdev->pd_ImageWidth - static_cast<int64_t>(pdev->pd_BandLeft); break;
    // Clamped because the position is -1 after the last band, which would turn into a huge
    // unsigned value.
    case kUp: rest = static_cast<uint64_t>(std::max(pdev->pd_BandTop, 0)); break;
    default: rest = static_cast<uint64_t>(std::max(pdev->pd_BandLeft, 0)); break;
  }
  const uint64_t extent = Vertical(pdev) ? pdev->pd_BandWidth : pdev->pd_BandHeight;
  if (extent == 0 || rest <= extent) return FALSE;
  // Slices of up to twice the present band: the rest of the page in few steps.
  uint64_t n = std::max<uint64_t>(1, CeilDiv(rest, 2 * extent));
  // With 5000 rows left and a band of 592, n starts at 5 and the new band is 1000 rows.
  SIZEL size{};
  HBITMAP bitmap = MakeBandBitmapFor(pdev, rest, &n, &size);
  if (bitmap == nullptr) return FALSE;
  if (pdev->pd_BandSurface == nullptr) {
    EngDeleteSurface(bitmap);
    return FALSE;
  }
  SURFOBJ* surface = nullptr;
  if (EngAssociateSurface(bitmap, pdev->pd_Hdev, 0)) surface = EngLockSurface(bitmap);
  if (surface == nullptr) {
    EngDeleteSurface(bitmap);
    return FALSE;
  }
  // The old surface goes only once the new one is associated and locked, so an earlier failure
  // costs nothing.
  EngUnlockSurface(pdev->pd_BandSurface);
  EngDeleteSurface(pdev->pd_BandBitmap);
  pdev->pd_BandBitmap = bitmap;
  pdev->pd_BandSurface = surface;
  pdev->pd_BandWidth = static_cast<uint32_t>(size.cx);
  pdev->pd_BandHeight = static_cast<uint32_t>(size.cy);
  // Counts the slices of the remaining part, not those of the whole page.
  pdev->pd_BandCount = static_cast<uint32_t>(n);
  return TRUE;
}

// The rectangle is in band coordinates, as it is compared with the band's size and with zero.
// Touching the edge where the next band begins already counts.
BOOL RectTouchesBandEnd(const Pdev* pdev, const RECTL* rect) {
  switch (Direction(pdev)) {
    case kDown: return rect->bottom >= static_cast<int64_t>(pdev->pd_BandCy);
    case kRight: return rect->right >= static_cast<int64_t>(pdev->pd_BandCx);
    case kUp: return rect->top < 1;
    default: return rect->left < 1;
  }
}

extern "C" {

// Builds the band bitmap, locks it, then creates the device surface; a failure at any step
// releases everything made so far.
HSURF DrvEnableSurface(DHPDEV dhpdev) {
  Pdev* pdev = PdevCheck(dhpdev);
  if (pdev == nullptr) return nullptr;
  const uint64_t width = pdev->pd_ImageWidth, height = pdev->pd_ImageHeight;
  const uint64_t stride = RowBytes(width, pdev->pd_BitsPerPixel);
  const uint64_t budget = std::max<uint64_t>(1, BandBudget(pdev));
  // A 4960 by 7016 page at 24 bits has 14880 bytes a row, 104398080 in all; a budget of 9437184
  // gives 12 slices.
  uint64_t n = std::max<uint64_t>(1, CeilDiv(height * stride, budget));
  SIZEL band{};
  pdev->pd_BandBitmap = MakeBandBitmapFor(pdev, Vertical(pdev) ? width : height, &n, &band);
  // No hooks on the band bitmap: GDI's own engine draws into it, while calls on the device surface
  // come to the driver.
  bool ok = pdev->pd_BandBitmap != nullptr && EngAssociateSurface(pdev->pd_BandBitmap, pdev->pd_Hdev, 0);
  if (ok) {
    pdev->pd_BandCount = static_cast<uint32_t>(n);
    pdev->pd_BandSurface = EngLockSurface(pdev->pd_BandBitmap);
    ok = pdev->pd_BandSurface != nullptr;
  }
  if (ok) {
    const bool whole_page = pdev->pd_SelfBanding || (pdev->pd_Options & kOptPerBandSize);
    const SIZEL page = {static_cast<LONG>(width), static_cast<LONG>(height)};
    pdev->pd_DeviceSurface = EngCreateDeviceSurface(pdev, whole_page ? page : band, pdev->pd_BitmapFormat);
    ok = pdev->pd_DeviceSurface != nullptr &&
         EngAssociateSurface(pdev->pd_DeviceSurface, pdev->pd_Hdev, kDeviceSurfaceHooks);
  }
  // A self-banding record is never marked, so GDI does not drive the bands for it.
  if (ok && !pdev->pd_SelfBanding && BandingNeeded(pdev, band)) {
    ok = EngMarkBandingSurface(pdev->pd_DeviceSurface) != FALSE;
    pdev->pd_BandingMarked = ok;
  }
  if (!ok) {
    BandSurfaceDelete(pdev);
    return nullptr;
  }
  pdev->pd_BandWidth = static_cast<uint32_t>(band.cx);
  pdev->pd_BandHeight = static_cast<uint32_t>(band.cy);
  return pdev->pd_DeviceSurface;
}

// Frees the surfaces only; the device record itself stays.
void DrvDisableSurface(DHPDEV dhpdev) {
  Pdev* pdev = PdevCheck(dhpdev);
  if (pdev != nullptr) BandSurfaceDelete(pdev);
}

}  // extern "C"
