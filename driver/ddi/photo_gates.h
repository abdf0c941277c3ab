// The gates the drawing hooks ask before photo correction: whether the band and a blit's
// source qualify. A JPEG or PNG source is judged by its decoded format code.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"

inline constexpr ULONG kPhotoMaxSourceBytes = 0xA00000;

bool IsColourMode24Bit(const Pdev* pdev);
// For a pass-through (JPEG/PNG) source: format is 24 or 32 bpp; else the source is.
bool IsBlitSource24Or32Bit(const SURFOBJ* source, const SURFOBJ* pass_through, ULONG format);
// Whether the blit's source is worth the photo correction's attention at all.
bool PhotoCorrWantedForBlit(const Pdev* pdev, const SURFOBJ* source, const SURFOBJ* pass_through, ULONG format);
// 24 or 32 bpp, at most 0xA00000 bytes of bits, and no translation or a BGR palette.
bool PhotoCorrSourceEligible(const Pdev* pdev, const SURFOBJ* source, XLATEOBJ* xlate, bool flag,
                             const SURFOBJ* pass_through, ULONG format);
bool PhotoCorrBandModeEnabled(const Pdev* pdev);
