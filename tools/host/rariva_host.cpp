// rariva-host plays the print subsystem: it loads the driver by its Windows file name,
// takes the hook table through DrvEnableDriver and queries the driver.
// Usage: rariva-host [--out FILE]
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_gdi.h"

namespace {

using EnableDriverProc = BOOL (*)(ULONG, ULONG, DRVENABLEDATA*);
using QueryDriverInfoProc = BOOL (*)(DWORD, PVOID, DWORD, DWORD*);
using DisableDriverProc = void (*)();

constexpr DWORD kNameBuffer = 1024;

int Fail(const char* what) {
  std::fprintf(stderr, "rariva-host: %s (error %u)\n", what, static_cast<unsigned>(GetLastError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: rariva-host [--out FILE]\n");
      return 2;
    }
  }

  const std::u16string driver_name = Utf8ToWide(RARIVA_DRIVER_FILE);
  HMODULE driver = LoadLibraryW(driver_name.c_str());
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

  DWORD info = 0, needed = 0;
  if (!query(DRVQUERY_USERMODE, &info, sizeof info, &needed)) return Fail("DrvQueryDriverInfo failed");
  std::printf("user-mode driver: %u (%u bytes)\n", static_cast<unsigned>(info), static_cast<unsigned>(needed));
  if (!out_path.empty()) std::printf("job output: %s (no document printed yet)\n", out_path.c_str());

  disable();
  if (!FreeLibrary(driver)) return Fail("FreeLibrary failed");
  return 0;
}
