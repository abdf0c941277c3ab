// The library's front: process attach and detach, the exported entry points and the
// hook table.
#include <cstring>

#include "driver/ddi/ddi_hooks.h"
#include "driver/imaging/addon.h"

namespace {

constexpr ULONG kMinEngineVersion = DDI_DRIVER_VERSION_NT5;
constexpr ULONG kDriverVersion = DDI_DRIVER_VERSION_NT5;
constexpr ULONG kEnableDataSize = sizeof(DRVENABLEDATA);
constexpr DWORD kDriverInfoSize = sizeof(DWORD);
constexpr DWORD kUserModeDriver = 1;

template <typename Fn>
DRVFN Hook(ULONG index, Fn fn) {
  return {index, reinterpret_cast<PFN>(fn)};
}

}  // namespace

const DRVFN kDriverHooks[kDriverHookCount] = {
    Hook(INDEX_DrvEnablePDEV, DrvEnablePDEV),
    Hook(INDEX_DrvResetPDEV, DrvResetPDEV),
    Hook(INDEX_DrvCompletePDEV, DrvCompletePDEV),
    Hook(INDEX_DrvDisablePDEV, DrvDisablePDEV),
    Hook(INDEX_DrvEnableSurface, DrvEnableSurface),
    Hook(INDEX_DrvDisableSurface, DrvDisableSurface),
    Hook(INDEX_DrvStartDoc, DrvStartDoc),
    Hook(INDEX_DrvStartPage, DrvStartPage),
    Hook(INDEX_DrvSendPage, DrvSendPage),
    Hook(INDEX_DrvEndDoc, DrvEndDoc),
    Hook(INDEX_DrvStartBanding, DrvStartBanding),
    Hook(INDEX_DrvNextBand, DrvNextBand),
    Hook(INDEX_DrvQueryPerBandInfo, DrvQueryPerBandInfo),
    Hook(INDEX_DrvDitherColor, DrvDitherColor),
    Hook(INDEX_DrvBitBlt, DrvBitBlt),
    Hook(INDEX_DrvCopyBits, DrvCopyBits),
    Hook(INDEX_DrvStretchBlt, DrvStretchBlt),
    Hook(INDEX_DrvStretchBltROP, DrvStretchBltROP),
    Hook(INDEX_DrvPlgBlt, DrvPlgBlt),
    Hook(INDEX_DrvAlphaBlend, DrvAlphaBlend),
    Hook(INDEX_DrvGradientFill, DrvGradientFill),
    Hook(INDEX_DrvTransparentBlt, DrvTransparentBlt),
    Hook(INDEX_DrvQueryDeviceSupport, DrvQueryDeviceSupport),
    Hook(INDEX_DrvTextOut, DrvTextOut),
    Hook(INDEX_DrvStrokePath, DrvStrokePath),
    Hook(INDEX_DrvFillPath, DrvFillPath),
    Hook(INDEX_DrvStrokeAndFillPath, DrvStrokeAndFillPath),
    Hook(INDEX_DrvPaint, DrvPaint),
    Hook(INDEX_DrvLineTo, DrvLineTo),
    Hook(INDEX_DrvIcmCreateColorTransform, DrvIcmCreateColorTransform),
    Hook(INDEX_DrvIcmDeleteColorTransform, DrvIcmDeleteColorTransform),
    Hook(INDEX_DrvIcmCheckBitmapBits, DrvIcmCheckBitmapBits),
    Hook(INDEX_DrvEscape, DrvEscape),
};

RARIVA_EXPORT BOOL DllMain(HMODULE module, DWORD reason, void*) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: return AddOnProcessAttach(module);
    case DLL_PROCESS_DETACH: return AddOnProcessDetach();
    default: return TRUE;
  }
}

RARIVA_EXPORT BOOL DrvEnableDriver(ULONG engine_version, ULONG size, DRVENABLEDATA* data) {
  if (engine_version < kMinEngineVersion || size < kEnableDataSize) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  data->iDriverVersion = kDriverVersion;
  data->c = kDriverHookCount;
  data->pdrvfn = const_cast<DRVFN*>(kDriverHooks);
  return TRUE;
}

RARIVA_EXPORT BOOL DrvQueryDriverInfo(DWORD mode, PVOID buffer, DWORD size, DWORD* needed) {
  if (mode != DRVQUERY_USERMODE || buffer == nullptr || needed == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = kDriverInfoSize;  // also told when the buffer is too small, so the caller can retry
  if (size < kDriverInfoSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, &kUserModeDriver, sizeof kUserModeDriver);  // GDI's buffer may be unaligned
  return TRUE;
}

RARIVA_EXPORT void DrvDisableDriver() {}
