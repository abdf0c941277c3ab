// The drawing hooks' own services: the dual raster operations for inverted bands, the test
// whether a plain copy keeps a source's colours, and the state bits the hooks keep in
// pd_StateFlags while they run. The hooks themselves are declared in ddi_hooks.h.
#pragma once

#include <cstdint>

#include "driver/ddi/page_flow.h"
#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

// pd_StateFlags bits of the drawing hooks.
constexpr uint32_t kStateHalftoneOriginBand = 0x2000;  // the halftone origin is band-relative already
constexpr uint32_t kStateBrushOriginBand = 0x4000;     // the brush origin is band-relative already
constexpr uint32_t kStateBandReplay = 0x20000;         // the self-banding replay is running
constexpr uint32_t kStateColourContent = kStateBandMaskOff;  // the band holds colour: its 1-bit mask no longer represents it

// pd_Options bits the hooks test beside those of pdev.h.
constexpr uint32_t kOptInvertedBand = kOptMaskPalette;  // colours inverted in the band: duals of rops and mixes
constexpr uint32_t kOptPhotoNoAnalysis = kOpt16 | kOpt17 | kOptPhotoBands;
constexpr uint32_t kOptPhotoAnalysis = kOpt29 | kOpt31;

// The dual of a rop4 whose two bytes are equal (each byte bit-reversed and complemented);
// any other rop4 unchanged.
ROP4 RopDual(ROP4 rop);
// The dual of a mix: its two low bytes each through the table of two-operand duals.
MIX MixDual(MIX mix);
// Whether EngBitBlt/EngCopyBits from source to target keep the colours through xlate.
BOOL BlitCopyCompatible(SURFOBJ* target, SURFOBJ* source, XLATEOBJ* xlate);
// The rectangle (whole pixels, 28.4 shifted right by 4) when the three parallelogram points
// form an upright, unmirrored rectangle; FALSE otherwise.
BOOL PlgBltAxisRect(const POINTFIX* points, RECTL* rect);
