// Hooks whose work has not been built yet. Each runs the device-record test and then
// fails the way that test fails, so GDI sees a clean refusal instead of a crash. A hook
// leaves this file when its own file takes it over.
#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"

namespace {

// The refusal of a hook that cannot yet do its work.
BOOL NotYetBuilt() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL RefuseSurfaceHook(const SURFOBJ* surface) {
  PdevCheckSurface(surface);
  return NotYetBuilt();
}

}  // namespace

extern "C" {

BOOL DrvBitBlt(SURFOBJ* target, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*, POINTL*, BRUSHOBJ*, POINTL*,
               ROP4) {
  return RefuseSurfaceHook(target);
}
BOOL DrvCopyBits(SURFOBJ* target, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*) { return RefuseSurfaceHook(target); }
BOOL DrvStretchBlt(SURFOBJ* target, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*, RECTL*, RECTL*,
                   POINTL*, ULONG) {
  return RefuseSurfaceHook(target);
}
BOOL DrvStretchBltROP(SURFOBJ* target, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*, RECTL*,
                      RECTL*, POINTL*, ULONG, BRUSHOBJ*, DWORD) {
  return RefuseSurfaceHook(target);
}
BOOL DrvPlgBlt(SURFOBJ* target, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*, POINTFIX*, RECTL*,
               POINTL*, ULONG) {
  return RefuseSurfaceHook(target);
}
BOOL DrvAlphaBlend(SURFOBJ* target, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, RECTL*, BLENDOBJ*) {
  return RefuseSurfaceHook(target);
}
BOOL DrvGradientFill(SURFOBJ* target, CLIPOBJ*, XLATEOBJ*, TRIVERTEX*, ULONG, PVOID, ULONG, RECTL*, POINTL*, ULONG) {
  return RefuseSurfaceHook(target);
}
BOOL DrvTransparentBlt(SURFOBJ* target, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, RECTL*, ULONG, ULONG) {
  return RefuseSurfaceHook(target);
}
BOOL DrvTextOut(SURFOBJ* target, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*, POINTL*, MIX) {
  return RefuseSurfaceHook(target);
}
BOOL DrvStrokePath(SURFOBJ* target, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, POINTL*, LINEATTRS*, MIX) {
  return RefuseSurfaceHook(target);
}
BOOL DrvFillPath(SURFOBJ* target, PATHOBJ*, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX, FLONG) {
  return RefuseSurfaceHook(target);
}
BOOL DrvStrokeAndFillPath(SURFOBJ* target, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, LINEATTRS*, BRUSHOBJ*, POINTL*,
                          MIX, FLONG) {
  return RefuseSurfaceHook(target);
}
BOOL DrvPaint(SURFOBJ* target, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX) { return RefuseSurfaceHook(target); }
BOOL DrvLineTo(SURFOBJ* target, CLIPOBJ*, BRUSHOBJ*, LONG, LONG, LONG, LONG, RECTL*, MIX) {
  return RefuseSurfaceHook(target);
}

}  // extern "C"
