#include "driver/imaging/source_steps.h"

#include "driver/ddi/surface_utils.h"
#include "driver/imaging/decode_surf.h"
#include "driver/imaging/photo_corr_sources.h"
#include "driver/imaging/source_decrypt.h"

namespace {

constexpr uint32_t kOptAnalysedPhotoCorrection = 0xA0000000;
constexpr uint32_t kStatePhotoPassBits = kStatePhotoPass | kStateSourcesAnalysed;

// Whether the recorded-source list holds a source for rect under kind (the hook) and key
// (its raster operation).
BOOL HasRecordedSource(Pdev* pdev, const RECTL* rect, uint32_t kind, uint32_t key) {
  return PhotoCorrHasSource(pdev, rect, static_cast<uint16_t>(kind), key) ? TRUE : FALSE;
}

// While the analysing pass has no record of this image yet, the whole image is decoded
// for it, not only the clipped part.
bool DecodeWhole(Pdev* pdev, const RECTL* dest, uint32_t kind, uint32_t key) {
  return (pdev->pd_Options & kOptAnalysedPhotoCorrection) != 0 && (pdev->pd_StateFlags & kStatePhotoPassBits) == 0 &&
         !HasRecordedSource(pdev, dest, kind, key);
}

}  // namespace

BOOL SourceStepsRun(Pdev* pdev, SURFOBJ* source, const RECTL* dest, const RECTL* source_rect, const RECTL* clip,
                    uint32_t kind, uint32_t key, SourceSteps* steps) {
  if (steps == nullptr) return FALSE;
  *steps = SourceSteps{source, nullptr, nullptr, source != nullptr ? source->iBitmapFormat : 0};
  if (source == nullptr) return TRUE;
  if (pdev == nullptr) return FALSE;
  if (source->iBitmapFormat == BMF_JPEG || source->iBitmapFormat == BMF_PNG) {
    const bool whole = DecodeWhole(pdev, dest, kind, key);
    if (DecodeSurfDecode(pdev, &steps->ss_Decoded, &steps->ss_Format, source, whole ? source_rect : dest,
                         source_rect, whole ? source_rect : clip, source->cjBits) != 1)
      return FALSE;
    steps->ss_Source = steps->ss_Decoded;
  }
  if ((pdev->pd_Options & kOptEncodedSources) != 0) {
    SURFOBJ* from = steps->ss_Source;
    const LONG stride = from->lDelta < 0 ? -from->lDelta : from->lDelta;
    uint8_t counter[kSourceCounterBytes];
    // Without the enciphering side's counter the rows cannot be read: fail rather than guess.
    const bool ok = pdev->pd_DriverInfo != nullptr && SourceReadInitialCounter(pdev->pd_DriverInfo->pName, counter) &&
                    (steps->ss_Deciphered = TempBitmapCreate(from->sizlBitmap, stride, from->iBitmapFormat,
                                                             from->fjBitmap)) != nullptr &&
                    SourceDecryptRows(steps->ss_Deciphered, from, pdev->pd_DecodeValue, counter, dest, source_rect, clip);
    if (!ok) {
      SourceStepsRelease(steps);
      return FALSE;
    }
    steps->ss_Source = steps->ss_Deciphered;
  }
  return TRUE;
}

void SourceStepsRelease(SourceSteps* steps) {
  if (steps == nullptr) return;
  TempBitmapDelete(steps->ss_Decoded);
  TempBitmapDelete(steps->ss_Deciphered);
  *steps = SourceSteps{};
}
