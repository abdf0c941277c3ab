// Page hooks whose work has not been built yet. Each runs the device-record test and then
// fails the way that test fails, so GDI sees a clean refusal instead of a crash. A hook
// leaves this file when its own file takes it over.
#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"

namespace {

constexpr ULONG kPerBandInfoFailed = 0xFFFFFFFF;
constexpr LONG kNoBand = -1;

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

BOOL DrvStartDoc(SURFOBJ* surface, LPWSTR, DWORD) { return RefuseSurfaceHook(surface); }
BOOL DrvStartPage(SURFOBJ* surface) { return RefuseSurfaceHook(surface); }
BOOL DrvSendPage(SURFOBJ* surface) { return RefuseSurfaceHook(surface); }
BOOL DrvEndDoc(SURFOBJ* surface, FLONG) { return RefuseSurfaceHook(surface); }
BOOL DrvStartBanding(SURFOBJ* surface, POINTL*) { return RefuseSurfaceHook(surface); }

BOOL DrvNextBand(SURFOBJ* surface, POINTL* origin) {
  if (origin != nullptr) *origin = {kNoBand, kNoBand};
  return RefuseSurfaceHook(surface);
}

ULONG DrvQueryPerBandInfo(SURFOBJ* surface, PERBANDINFO*) {
  RefuseSurfaceHook(surface);
  return kPerBandInfoFailed;
}

}  // extern "C"
