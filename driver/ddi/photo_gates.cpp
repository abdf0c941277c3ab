// Photo-correction gates of the drawing hooks.
#include "driver/ddi/photo_gates.h"

#include "driver/ddi/surface_utils.h"

namespace {

bool Deep(ULONG format) { return format == BMF_24BPP || format == BMF_32BPP; }
// 1 and 4 bpp, and 4-bit run-length sources, carry no photograph.
constexpr ULONG kRle4 = 7;

}  // namespace

bool IsColourMode24Bit(const Pdev* pdev) { return pdev != nullptr && pdev->pd_ColorMode == kColorBgr24; }

bool IsBlitSource24Or32Bit(const SURFOBJ* source, const SURFOBJ* pass_through, ULONG format) {
  if (pass_through != nullptr) return Deep(format);
  return source != nullptr && Deep(source->iBitmapFormat);
}

bool PhotoCorrWantedForBlit(const Pdev* pdev, const SURFOBJ* source, const SURFOBJ* pass_through, ULONG format) {
  if (pdev == nullptr) return false;
  if ((pdev->pd_Options & (kOpt29 | kOpt31)) != 0 && IsBlitSource24Or32Bit(source, pass_through, format)) return true;
  if ((pdev->pd_Options & kOpt16) == 0) return false;
  const ULONG f = pass_through != nullptr ? format : (source != nullptr ? source->iBitmapFormat : 0);
  if (pass_through == nullptr && source == nullptr) return false;
  return f != BMF_1BPP && f != BMF_4BPP && f != kRle4;
}

bool PhotoCorrSourceEligible(const Pdev* /*pdev*/, const SURFOBJ* source, XLATEOBJ* xlate, bool /*flag*/,
                             const SURFOBJ* pass_through, ULONG format) {
  if (source == nullptr || !IsBlitSource24Or32Bit(source, pass_through, format)) return false;
  if (source->cjBits > kPhotoMaxSourceBytes) return false;
  const uint32_t kind = GetXlateKind(xlate);
  return kind == 0 || kind == 8;
}

bool PhotoCorrBandModeEnabled(const Pdev* pdev) { return pdev != nullptr && (pdev->pd_Options & kOptPhotoBands) != 0; }
