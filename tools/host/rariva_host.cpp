// rariva-host plays the print subsystem: it installs the stand-in printer (driver and the
// model's data file), loads the driver by its Windows file
// name, takes the hook table through DrvEnableDriver and plays GDI up to an enabled
// device record and banded surface, printing what it got.
// Usage: rariva-host [--out FILE] [--dpi 300|600|1200] [--landscape] [--grey]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "companions/datafile/model_library.h"
#include "platform/spooler/win_devmode.h"
#include "platform/gdi/gdi_testing.h"
#include "platform/spooler/spool_testing.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_gdi.h"
#include "platform/win_path.h"

namespace {

using EnableDriverProc = BOOL (*)(ULONG, ULONG, DRVENABLEDATA*);
using QueryDriverInfoProc = BOOL (*)(DWORD, PVOID, DWORD, DWORD*);
using DisableDriverProc = void (*)();
using EnablePdevProc = DHPDEV (*)(DEVMODEW*, LPWSTR, ULONG, HSURF*, ULONG, ULONG*, ULONG, DEVINFO*, HDEV, LPWSTR,
                                  HANDLE);
using CompletePdevProc = void (*)(DHPDEV, HDEV);
using DisablePdevProc = void (*)(DHPDEV);
using EnableSurfaceProc = HSURF (*)(DHPDEV);
using DisableSurfaceProc = void (*)(DHPDEV);

constexpr DWORD kNameBuffer = 1024;
constexpr WORD kSpecVersion = 0x401;
constexpr char16_t kPrinterName[] = u"Rariva Inkjet";
constexpr char16_t kDriverName[] = u"Rariva Inkjet Driver";
constexpr char16_t kDriverFolder[] = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\";
const HDEV kHostHdev = reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x48444556));  // GDI's device handle

int Fail(const char* what) {
  std::fprintf(stderr, "rariva-host: %s (error %u)\n", what, static_cast<unsigned>(GetLastError()));
  return 1;
}

std::string BinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

// What an application hands GDI: a public device mode; the driver merges it into the
// printer's default.
DEVMODEW ApplicationDevmode(uint16_t dpi, bool landscape, bool grey) {
  DEVMODEW dm{};
  std::memcpy(dm.dmDeviceName, kPrinterName, sizeof kPrinterName);
  dm.dmSpecVersion = kSpecVersion;
  dm.dmSize = sizeof dm;
  dm.dmFields = DM_ORIENTATION | DM_COPIES | DM_COLOR | DM_PRINTQUALITY;
  dm.dmOrientation = landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  dm.dmCopies = 1;
  dm.dmColor = grey ? DMCOLOR_MONOCHROME : DMCOLOR_COLOR;
  dm.dmPrintQuality = dpi <= 300 ? DMRES_LOW : dpi <= 600 ? DMRES_MEDIUM : DMRES_HIGH;
  return dm;
}

const char* FormatName(ULONG format) {
  switch (format) {
    case BMF_1BPP: return "1-bit";
    case BMF_4BPP: return "4-bit";
    case BMF_8BPP: return "8-bit";
    case BMF_24BPP: return "24-bit BGR";
    default: return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  uint16_t dpi = 600;
  bool landscape = false, grey = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out_path = argv[++i];
    } else if (std::strcmp(argv[i], "--dpi") == 0 && i + 1 < argc) {
      dpi = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--landscape") == 0) {
      landscape = true;
    } else if (std::strcmp(argv[i], "--grey") == 0) {
      grey = true;
    } else {
      std::fprintf(stderr, "usage: rariva-host [--out FILE] [--dpi 300|600|1200] [--landscape] [--grey]\n");
      return 2;
    }
  }

  // The installer's part: the printer, its driver files and its default device mode.
  const std::u16string driver_file = Utf8ToWide(RARIVA_DRIVER_FILE);
  const std::u16string driver_path = std::u16string(kDriverFolder) + driver_file;
  const std::u16string data_file = HostPathToWin(BinFolder() + "/" + kModelLibraryFile);
  RarivaSpoolerReset();
  RarivaPrinterSetup setup{};
  setup.printer_name = kPrinterName;
  setup.port_name = u"USB001";
  setup.driver_name = kDriverName;
  setup.driver_path = driver_path.c_str();
  setup.data_file = data_file.c_str();
  setup.config_file = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\zorkui64.dll";
  setup.print_processor = u"winprint";
  setup.attributes = PRINTER_ATTRIBUTE_LOCAL;
  if (!RarivaSpoolerAddPrinter(&setup)) return Fail("cannot install the printer");

  HMODULE driver = LoadLibraryW(driver_file.c_str());
  if (driver == nullptr) return Fail("cannot load " RARIVA_DRIVER_FILE);
  WCHAR path[kNameBuffer];
  const DWORD n = GetModuleFileNameW(driver, path, kNameBuffer);
  std::printf("driver: %s\n", WideToUtf8(std::u16string_view(path, n)).c_str());

  auto enable = ProcAs<EnableDriverProc>(GetProcAddress(driver, "DrvEnableDriver"));
  auto query = ProcAs<QueryDriverInfoProc>(GetProcAddress(driver, "DrvQueryDriverInfo"));
  auto disable = ProcAs<DisableDriverProc>(GetProcAddress(driver, "DrvDisableDriver"));
  if (enable == nullptr || query == nullptr || disable == nullptr) return Fail("driver lacks an entry point");

  DRVENABLEDATA data{};
  if (!enable(DDI_DRIVER_VERSION_NT5, sizeof data, &data)) return Fail("DrvEnableDriver failed");
  std::printf("driver version: 0x%X, hooks: %u\n", static_cast<unsigned>(data.iDriverVersion),
              static_cast<unsigned>(data.c));
  std::printf("hook indexes:");
  for (ULONG i = 0; i < data.c; ++i) std::printf(" %u", static_cast<unsigned>(data.pdrvfn[i].iFunc));
  std::printf("\n");
  auto hook = [&](ULONG index) -> PFN {
    for (ULONG i = 0; i < data.c; ++i) {
      if (data.pdrvfn[i].iFunc == index) return data.pdrvfn[i].pfn;
    }
    return nullptr;
  };
  auto enable_pdev = reinterpret_cast<EnablePdevProc>(hook(INDEX_DrvEnablePDEV));
  auto complete_pdev = reinterpret_cast<CompletePdevProc>(hook(INDEX_DrvCompletePDEV));
  auto disable_pdev = reinterpret_cast<DisablePdevProc>(hook(INDEX_DrvDisablePDEV));
  auto enable_surface = reinterpret_cast<EnableSurfaceProc>(hook(INDEX_DrvEnableSurface));
  auto disable_surface = reinterpret_cast<DisableSurfaceProc>(hook(INDEX_DrvDisableSurface));
  if (!enable_pdev || !complete_pdev || !disable_pdev || !enable_surface || !disable_surface) {
    return Fail("hook table lacks a device hook");
  }

  DWORD info = 0, needed = 0;
  if (!query(DRVQUERY_USERMODE, &info, sizeof info, &needed)) return Fail("DrvQueryDriverInfo failed");
  std::printf("user-mode driver: %u (%u bytes)\n", static_cast<unsigned>(info), static_cast<unsigned>(needed));

  // GDI's part: the printer's device record and its banded surface.
  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
  if (!OpenPrinterW(kPrinterName, &printer, &defaults)) return Fail("OpenPrinterW failed");
  GDIINFO gdi{};
  DEVINFO devinfo{};
  std::u16string device_name(kPrinterName);
  DEVMODEW devmode = ApplicationDevmode(dpi, landscape, grey);
  DHPDEV pdev = enable_pdev(&devmode, nullptr, 0, nullptr, sizeof gdi, reinterpret_cast<ULONG*>(&gdi), sizeof devinfo,
                            &devinfo, kHostHdev, device_name.data(), printer);
  if (pdev == nullptr) return Fail("DrvEnablePDEV failed");
  RarivaGdiBindDevice(kHostHdev, pdev);
  complete_pdev(pdev, kHostHdev);
  std::printf("resolution: %u x %u dpi\n", static_cast<unsigned>(gdi.ulLogPixelsX),
              static_cast<unsigned>(gdi.ulLogPixelsY));
  std::printf("printable: %u x %u px at (%d, %d) on a %d x %d px page\n", static_cast<unsigned>(gdi.ulHorzRes),
              static_cast<unsigned>(gdi.ulVertRes), gdi.ptlPhysOffset.x, gdi.ptlPhysOffset.y, gdi.szlPhysSize.cx,
              gdi.szlPhysSize.cy);
  std::printf("format: %s (%u bits, dither format %u)\n", FormatName(devinfo.iDitherFormat),
              static_cast<unsigned>(gdi.cBitsPixel), static_cast<unsigned>(devinfo.iDitherFormat));

  HSURF surface = enable_surface(pdev);
  if (surface == nullptr) return Fail("DrvEnableSurface failed");
  SURFOBJ* so = EngLockSurface(surface);
  RarivaGdiSurfaceInfo surface_info{};
  RarivaGdiQuerySurface(surface, &surface_info);
  if (so != nullptr) {
    std::printf("device surface: %d x %d, hooks 0x%X, banding %s\n", so->sizlBitmap.cx, so->sizlBitmap.cy,
                static_cast<unsigned>(surface_info.hooks), surface_info.banding ? "yes" : "no");
    EngUnlockSurface(so);
  }
  HSURF band_bitmap = RarivaGdiAssociatedBitmap(kHostHdev, 0);
  SURFOBJ* band = band_bitmap != nullptr ? EngLockSurface(band_bitmap) : nullptr;
  if (band != nullptr) {
    std::printf("band: %d x %d, %u bytes (%s)\n", band->sizlBitmap.cx, band->sizlBitmap.cy,
                static_cast<unsigned>(band->cjBits), FormatName(band->iBitmapFormat));
    EngUnlockSurface(band);
  }
  if (!out_path.empty()) std::printf("job output: %s (no document printed yet)\n", out_path.c_str());

  disable_surface(pdev);
  disable_pdev(pdev);
  RarivaGdiBindDevice(kHostHdev, nullptr);
  ClosePrinter(printer);
  disable();
  if (!FreeLibrary(driver)) return Fail("FreeLibrary failed");
  return 0;
}
