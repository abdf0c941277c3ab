#include "driver/imaging/decode_surf.h"

#include <cstring>

#include "driver/ddi/surface_utils.h"
#include "platform/win_base.h"
#include "platform/win_version.h"

namespace {

constexpr size_t kNameCharToChange = 4;  // the fifth character of the file name
constexpr LONG kDecodedBitsPerPixel = 24;
constexpr FLONG kDecodedFlags = BMF_USERMEM;

bool DecoderSystem() {
  OSVERSIONINFOEXW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v))) return false;
  return (v.dwMajorVersion == 5 && v.dwMinorVersion >= 1) || v.dwMajorVersion >= 6;
}

}  // namespace

WCHAR* DecodeSurfBuildPath(const Pdev* pdev) {
  if (pdev == nullptr || pdev->pd_DriverInfo == nullptr || pdev->pd_DriverInfo->pDriverPath == nullptr)
    return nullptr;
  const WCHAR* driver = pdev->pd_DriverInfo->pDriverPath;
  auto* path = static_cast<WCHAR*>(GlobalAlloc(GPTR, kDecodePathChars * sizeof(WCHAR)));
  if (path == nullptr) return nullptr;
  size_t n = 0;
  while (n < kDecodePathChars - 1 && driver[n] != 0) path[n] = driver[n], ++n;
  size_t slash = n;
  while (slash > 0 && path[slash - 1] != u'\\') --slash;
  // The file name must reach its fifth character; a shorter one names no decoder.
  if (slash == 0 || n - slash <= kNameCharToChange) {
    GlobalFree(path);
    return nullptr;
  }
  path[slash + kNameCharToChange] = u'C';
  return path;
}

int DecodeSurfLoad(Pdev* pdev) {
  if (pdev == nullptr) return 0;
  if (pdev->pd_DecodeSurf != nullptr) return 1;
  if (!DecoderSystem()) return 0;
  WCHAR* path = DecodeSurfBuildPath(pdev);
  if (path == nullptr) return 0;
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  GlobalFree(path);
  if (module == nullptr) return 0;
  auto proc = reinterpret_cast<DecodeSurfProc>(GetProcAddress(module, "DecodeSurf"));
  auto* binding = proc != nullptr ? static_cast<DecodeSurfBinding*>(GlobalAlloc(GPTR, sizeof(DecodeSurfBinding)))
                                  : nullptr;
  if (binding == nullptr) {
    FreeLibrary(module);
    return 0;
  }
  binding->dsb_Module = module;
  binding->dsb_Decode = proc;
  pdev->pd_DecodeSurf = binding;
  return 1;
}

uint32_t DecodeSurfFormatOf(uint32_t depth_given, uint32_t depth) {
  if (depth_given == 0) return BMF_24BPP;
  switch (depth) {
    case 1: return BMF_1BPP;
    case 4: return BMF_4BPP;
    case 8: return BMF_8BPP;
    case 16: return BMF_16BPP;
    case 32: return BMF_32BPP;
    default: return BMF_24BPP;
  }
}

int DecodeSurfDecode(Pdev* pdev, SURFOBJ** decoded, uint32_t* format, const SURFOBJ* source, const RECTL* dest,
                     const RECTL* source_rect, const RECTL* clip, uint32_t encoded_bytes) {
  if (DecodeSurfLoad(pdev) == 0) return 0;
  const auto* binding = static_cast<const DecodeSurfBinding*>(pdev->pd_DecodeSurf);
  if (binding->dsb_Decode == nullptr || source == nullptr || decoded == nullptr || format == nullptr ||
      dest == nullptr || source_rect == nullptr || clip == nullptr || source->pvBits == nullptr)
    return 0;
  const SIZEL size = source->sizlBitmap;
  if (size.cx <= 0 || size.cy <= 0) return 0;
  // The decoder bounds its rows by the source rectangle, so that must lie in the bitmap.
  RECTL s;
  NormaliseRect(&s, source_rect);
  if (s.left < 0 || s.top < 0 || s.right > size.cx || s.bottom > size.cy) return 0;
  const LONG step = static_cast<LONG>((static_cast<int64_t>(size.cx) * kDecodedBitsPerPixel + 31) / 32 * 4);
  SURFOBJ* out = TempBitmapCreate(size, step, BMF_24BPP, kDecodedFlags);
  if (out == nullptr) return 0;
  uint32_t depth_given = 0, depth = 0;
  if (binding->dsb_Decode(out->pvScan0, source->pvBits, dest, source_rect, clip, encoded_bytes, out->lDelta,
                          &depth_given, &depth) == 0) {
    TempBitmapDelete(out);
    return 0;
  }
  *decoded = out;
  *format = DecodeSurfFormatOf(depth_given, depth);
  return 1;
}

int DecodeSurfUnload(Pdev* pdev) {
  if (pdev == nullptr || pdev->pd_DecodeSurf == nullptr) return 1;
  auto* binding = static_cast<DecodeSurfBinding*>(pdev->pd_DecodeSurf);
  if (binding->dsb_Module != nullptr) FreeLibrary(binding->dsb_Module);
  GlobalFree(binding);
  pdev->pd_DecodeSurf = nullptr;
  return 1;
}
