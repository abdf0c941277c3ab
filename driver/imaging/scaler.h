// The enlarging scaler: resamples a source image into a larger destination one line at a
// time, steering the interpolation by a per-pixel edge class and smoothing jagged edges, so
// an enlarged image keeps smooth, sharp edges. The drawing hooks reach it through
// ScalerStretchBlt; the line protocol below is the engine itself.
#pragma once

#include <cstdint>

#include "platform/win_gdi.h"

struct Scaler;
struct Pdev;

// Set-up result codes.
constexpr int kScalerOk = 0;
constexpr int kScalerWrongState = 16;
constexpr int kScalerNoMemory = 17;
constexpr int kScalerSourceSize = 19;
constexpr int kScalerPersistentRatio = 20;
constexpr int kScalerDestSize = 21;
constexpr int kScalerBadParameter = 22;

// ScalerProcessLine / ScalerFlush results.
constexpr int kScalerNeedLine = 1;       // no output; pass the next input line
constexpr int kScalerLineOut = 2;        // an output line was written; no input needed
constexpr int kScalerLineOutNeed = 3;    // an output line was written; pass the next input line
constexpr int kScalerDone = 4;           // the window is complete

// Allocates a scaler into *holder. orientation 0: top-down, 1: bottom-up, else 22. Both hints
// non-zero make it persistent: buffers for 3 channels and (hint + 2) / 2 columns and lines
// are made now and kept across releases. 17 when memory runs out (nothing is stored).
int ScalerCreate(Scaler** holder, uint32_t width_hint, uint32_t height_hint, uint32_t orientation);
// Needs state 1. Chooses the steps and builds both step tables. channels 1, 3 or 4 with
// bits = 8 x channels; layout 0 interleaved, 1 or 2 planar; combine 0 OR, 1 AND, 2 store.
// Codes 19, 21, 22 for bad sizes or parameters, 20 for a persistent reduction below 2, 17.
int ScalerSetGeometry(Scaler* scaler, uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h,
                      uint32_t channels, uint32_t bits, uint32_t layout, uint32_t combine);
// Needs state 2 or 3. The window is a destination rectangle; gives the first source column
// to supply (context included), the source lines below the supplied range, and the columns
// and lines to supply. 22 (released) for a window outside the destination, 17 (released),
// 19 or 21 (caller releases) for lines too long.
int ScalerSetWindow(Scaler* scaler, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t* first_column,
                    uint32_t* lines_below, uint32_t* columns, uint32_t* lines);
// One protocol step: input is the next supplied source line (or null), output the buffer of
// one destination line of the window. Returns 1..4 above, 16 for a wrong state.
int ScalerProcessLine(Scaler* scaler, const uint8_t* input, uint8_t* output);
// Produces the next output line from what has been supplied (the last line repeats).
int ScalerFlush(Scaler* scaler, uint8_t* output);
// Frees the working buffers (kept when persistent); state 1.
void ScalerRelease(Scaler* scaler);
// Frees everything; the caller clears its holder. Null does nothing.
void ScalerDestroy(Scaler* scaler);
// State 1, 2 or 3; 0 for null.
int ScalerState(const Scaler* scaler);
// TRUE for colour modes 1 (24-bit), 3 and 4 (8-bit).
BOOL IsColourModeAtLeast8Bit(const Pdev* pdev);

// The stretch path of the drawing hooks: draws the blit through the scaler and returns TRUE,
// or returns FALSE having drawn nothing, for GDI to draw it. The device record behind the
// destination keeps the scaler in pd_Scaler (created here; ScalerDestroy at document end).
BOOL ScalerStretchBlt(SURFOBJ* dest, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                      COLORADJUSTMENT* ca, POINTL* halftone_origin, RECTL* dest_rect, RECTL* source_rect,
                      POINTL* mask_origin, ULONG mode);
