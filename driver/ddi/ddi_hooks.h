// The library's exported entry points and the 33 DDI hooks that DrvEnableDriver hands
// to GDI. Hooks return FALSE (or their failure value) with the thread's last error set.
#pragma once

#include "platform/win_gdi.h"

// ---- exported by name ----
// Process attach loads and starts the add-on image-processing library and returns
// whether that worked; process detach stops and frees it; other reasons return TRUE.
RARIVA_EXPORT BOOL DllMain(HMODULE module, DWORD reason, void* reserved);
// Fills the enable data with version 0x20000 and the hook table. FALSE with 119 for an
// engine version below 0x20000 or a block under 16 bytes, 87 for a null block.
RARIVA_EXPORT BOOL DrvEnableDriver(ULONG engine_version, ULONG size, DRVENABLEDATA* data);
// Answers the user-mode query (mode 1) with 1 in the first u32 of buffer. FALSE with 87
// for another mode or a null pointer, 122 for a buffer under 4 bytes.
RARIVA_EXPORT BOOL DrvQueryDriverInfo(DWORD mode, PVOID buffer, DWORD size, DWORD* needed);
RARIVA_EXPORT void DrvDisableDriver();

// The hook table, in the order GDI receives it.
inline constexpr ULONG kDriverHookCount = 33;
extern const DRVFN kDriverHooks[kDriverHookCount];

extern "C" {
// ---- device record ----
DHPDEV DrvEnablePDEV(DEVMODEW* devmode, LPWSTR logical_address, ULONG pattern_count, HSURF* patterns,
                     ULONG caps_size, ULONG* caps, ULONG devinfo_size, DEVINFO* devinfo, HDEV hdev,
                     LPWSTR device_name, HANDLE printer);
BOOL DrvResetPDEV(DHPDEV old_pdev, DHPDEV new_pdev);
void DrvCompletePDEV(DHPDEV pdev, HDEV hdev);
void DrvDisablePDEV(DHPDEV pdev);
HSURF DrvEnableSurface(DHPDEV pdev);
void DrvDisableSurface(DHPDEV pdev);

// ---- document, page and band ----
BOOL DrvStartDoc(SURFOBJ* surface, LPWSTR doc_name, DWORD job_id);
BOOL DrvStartPage(SURFOBJ* surface);
BOOL DrvSendPage(SURFOBJ* surface);
BOOL DrvEndDoc(SURFOBJ* surface, FLONG flags);
BOOL DrvStartBanding(SURFOBJ* surface, POINTL* origin);
BOOL DrvNextBand(SURFOBJ* surface, POINTL* origin);  // origin (-1, -1): no band left
ULONG DrvQueryPerBandInfo(SURFOBJ* surface, PERBANDINFO* info);  // 0xFFFFFFFF on failure

// ---- answered without a device record ----
// Always DCR_HALFTONE; writes nothing.
ULONG DrvDitherColor(DHPDEV pdev, ULONG mode, ULONG rgb, ULONG* result);
// Whether a JPEG (type 0) or PNG (type 1) image may come to the driver undecoded.
// FALSE for another type, a failed device-record test (87), colour management in the
// translation, a palette or alpha PNG, a passthrough-blocking record or a grey JPEG.
BOOL DrvQueryDeviceSupport(SURFOBJ* surface, XLATEOBJ* xlate, XFORMOBJ* xform, ULONG type, ULONG in_size, PVOID in,
                           ULONG out_size, PVOID out);
// Returns the record pointer it was given as the transform; creates nothing.
HANDLE DrvIcmCreateColorTransform(DHPDEV pdev, LOGCOLORSPACEW* colour_space, PVOID source_profile,
                                  ULONG source_size, PVOID dest_profile, ULONG dest_size, PVOID target_profile,
                                  ULONG target_size, DWORD reserved);
BOOL DrvIcmDeleteColorTransform(DHPDEV pdev, HANDLE transform);  // TRUE
BOOL DrvIcmCheckBitmapBits(DHPDEV pdev, HANDLE transform, SURFOBJ* surface, PBYTE results);  // TRUE

// ---- drawing ----
BOOL DrvBitBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
               POINTL* source_origin, POINTL* mask_origin, BRUSHOBJ* brush, POINTL* brush_origin, ROP4 rop);
BOOL DrvCopyBits(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest, POINTL* source_origin);
BOOL DrvStretchBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                   COLORADJUSTMENT* adjust, POINTL* halftone_origin, RECTL* dest, RECTL* source_rect,
                   POINTL* mask_origin, ULONG mode);
BOOL DrvStretchBltROP(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                      COLORADJUSTMENT* adjust, POINTL* halftone_origin, RECTL* dest, RECTL* source_rect,
                      POINTL* mask_origin, ULONG mode, BRUSHOBJ* brush, DWORD rop);
BOOL DrvPlgBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
               COLORADJUSTMENT* adjust, POINTL* brush_origin, POINTFIX* corners, RECTL* source_rect,
               POINTL* mask_origin, ULONG mode);
BOOL DrvAlphaBlend(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest, RECTL* source_rect,
                   BLENDOBJ* blend);
BOOL DrvGradientFill(SURFOBJ* target, CLIPOBJ* clip, XLATEOBJ* xlate, TRIVERTEX* vertices, ULONG vertex_count,
                     PVOID mesh, ULONG mesh_count, RECTL* bounds, POINTL* dither_origin, ULONG mode);
BOOL DrvTransparentBlt(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                       RECTL* source_rect, ULONG transparent_colour, ULONG reserved);
BOOL DrvTextOut(SURFOBJ* target, STROBJ* text, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra, RECTL* opaque_rect,
                BRUSHOBJ* fore, BRUSHOBJ* opaque, POINTL* brush_origin, MIX mix);
BOOL DrvStrokePath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, BRUSHOBJ* brush,
                   POINTL* brush_origin, LINEATTRS* line, MIX mix);
BOOL DrvFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brush_origin, MIX mix,
                 FLONG options);
BOOL DrvStrokeAndFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, BRUSHOBJ* stroke,
                          LINEATTRS* line, BRUSHOBJ* fill, POINTL* brush_origin, MIX mix, FLONG options);
BOOL DrvPaint(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brush_origin, MIX mix);
BOOL DrvLineTo(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* bounds,
               MIX mix);

// ---- private escapes ----
ULONG DrvEscape(SURFOBJ* surface, ULONG code, ULONG in_size, PVOID in, ULONG out_size, PVOID out);
}
