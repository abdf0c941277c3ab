// The apply pass of the photo correction: runs one rectangle of a corrected source through
// the context's corrections line by line, directly (table, tint, second-stage curve) or
// through a ring of up to five working lines (sharpening with resampling to about 300 dpi,
// or chroma smoothing). Protocol: PhotoCorrBeginApply; PhotoCorrProcessLine until a result
// has kPhotoStepDone or is kPhotoStepError, advancing the source line after kPhotoStepSource
// and the destination line after kPhotoStepDest; PhotoCorrEndApply (also after an error).
#pragma once

#include <cstdint>

#include "driver/imaging/photo_corr.h"

inline constexpr uint16_t kPhotoStepSource = 1;   // source line consumed
inline constexpr uint16_t kPhotoStepDest = 2;     // destination line written
inline constexpr uint16_t kPhotoStepDone = 4;     // the pass is done
inline constexpr uint16_t kPhotoStepAgain = 16;   // call again with the same lines
inline constexpr uint16_t kPhotoStepError = 4096;

// Sets up a pass over width x height pixels. scaled_width is the width the rectangle takes
// on the device (0: not scaled), resolution the device's dots per inch; scaled_height is
// not used. 0; -2 bad context, an empty size or no option left; -1 no memory (nothing
// left allocated). The second-stage bit survives only when the analysis built the curve.
int16_t PhotoCorrBeginApply(PhotoCorrContext* ctx, uint16_t width, uint16_t height, uint16_t scaled_width,
                            uint16_t scaled_height, int16_t resolution, uint16_t option_mask);
// One step on the current source and destination lines (which may be the same line).
// width must be the pass's width and bpp 1..4 in the ring modes; hue in degrees for the
// tint; level the sharpness (65535, 1, 2, 3, else the default).
uint16_t PhotoCorrProcessLine(PhotoCorrContext* ctx, const uint8_t* src, uint8_t* dst, uint16_t width, int16_t bpp,
                              int16_t fmt, int16_t hue, uint16_t level);
// Frees the pass's buffers: 0, or -2 for a bad context.
int16_t PhotoCorrEndApply(PhotoCorrContext* ctx);

