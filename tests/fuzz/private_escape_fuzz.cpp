// Escape blocks from applications and the driver's companion programs, through the private
// escapes with the user-interface library of the build. The first byte of an input chooses
// the escape, the next two the output's size, the fourth which buffers are absent; the
// rest is the input block. Input and output are heap blocks of exactly their sizes, so a
// read or write past one shows; the input is read only (but for the two areas the device-
// mode call lends the library), a path comes whole with its terminator, and no file or
// module is left open.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/settings/private_escapes.h"
#include "platform/testing.h"
#include "platform/win_file.h"
#include "platform/win_path.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr uint32_t kCodes[] = {kEscapeQuerySupport,   kEscapePageOption,     kEscapeDevmodeCall, kEscapeAddonPath,
                               kEscapeUsageLogFolder, kEscapeDevmodeExport,  kEscapeDataCopy,    kEscapeFilePathE,
                               kEscapeFilePathF,      kEscapeFilePathG,      kEscapeSettingsManager,
                               kEscapeMaintenance,    kEscapeCopies,         kEscapeRootQuery,   kEscapePrintFlags,
                               kEscapeSheetCounts,    0xB272CF};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
constexpr uint32_t kDevmodeAreasFrom = 24, kDevmodeAreasTo = 56 + 264;

struct Setup {
  std::u16string config;
  DRIVER_INFO_3W info{};
  HMODULE ui = nullptr;
};

Setup& Get() {
  static Setup* s = [] {
    auto* setup = new Setup();
    FuzzPrinter::Get();
    setup->config = FuzzBinFile("zorkui64.dll");
    setup->info.pName = const_cast<WCHAR*>(u"Rariva Inkjet Driver");
    setup->info.pConfigFile = setup->config.data();
    setup->ui = FuzzHoldModule(setup->config.c_str());
    return setup;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size - 4 > 1 << 16) return 0;
  Setup& s = Get();
  const uint32_t code = kCodes[data[0] % kCodeCount];
  const uint32_t out_size = (data[1] | data[2] << 8) % 2048;
  const bool no_in = (data[3] & 1) != 0, no_out = (data[3] & 2) != 0;
  const size_t in_size = size - 4;

  auto* in = static_cast<uint8_t*>(std::malloc(in_size == 0 ? 1 : in_size));
  auto* out = static_cast<uint8_t*>(std::malloc(out_size == 0 ? 1 : out_size));
  FUZZ_CHECK(in != nullptr && out != nullptr);
  if (in_size > 0) std::memcpy(in, data + 4, in_size);
  std::memset(out, 0xEE, out_size);

  uint32_t settings[256] = {};
  settings[152] = data[3] >> 4;
  uint32_t state = 0, replay = 0, job = 0, copy_number = 0, sheets[3] = {};
  uint16_t print_flags = 0;
  EscapeDevice device{};
  device.printer = FuzzPrinter::Get().printer();
  device.driver_info = &s.info;
  device.state_flags = &state;
  device.page_option_bit = 0x40;
  device.settings = settings;
  device.settings_count = 256;
  device.replay_copies = &replay;
  device.job_copies = &job;
  device.copy_number = &copy_number;
  device.print_flags = &print_flags;
  device.sheet_counts = sheets;

  const DWORD files_before = PlatformOpenFileCount();
  const DWORD refs_before = PlatformModuleRefs("zorkui64.dll");
  const uint32_t result = HandlePrivateEscape(&device, code, static_cast<uint32_t>(in_size), no_in ? nullptr : in,
                                              out_size, no_out ? nullptr : out);
  FUZZ_CHECK(PlatformOpenFileCount() == files_before);
  FUZZ_CHECK(PlatformModuleRefs("zorkui64.dll") == refs_before);

  // Read only, but for the areas the device-mode call lends the library.
  for (size_t i = 0; i < in_size; ++i) {
    const bool lent = code == kEscapeDevmodeCall && i >= kDevmodeAreasFrom && i < kDevmodeAreasTo;
    FUZZ_CHECK(lent || in[i] == data[4 + i]);
  }
  if (no_out) {
    // Nothing to write to: the results that promise written bytes cannot come.
    FUZZ_CHECK(code != kEscapeDevmodeCall && code != kEscapeDataCopy ? true : result == 0);
    FUZZ_CHECK(code != kEscapeSettingsManager && code != kEscapeMaintenance ? true : result == 0);
  }
  const bool path = code == kEscapeAddonPath || code == kEscapeFilePathE || code == kEscapeFilePathF ||
                    code == kEscapeFilePathG;
  if (path && result != 0 && result != 522) {
    // A byte count of a terminated wide path; the path itself when the output holds it.
    FUZZ_CHECK(result % 2 == 0 && result >= 4);
    if (!no_out && result <= out_size) {
      char16_t last = 1;
      std::memcpy(&last, out + result - 2, 2);
      FUZZ_CHECK(last == 0);
    }
  }
  if (code == kEscapeUsageLogFolder && result != 0) FUZZ_CHECK(!no_out && result <= out_size);
  if (code == kEscapePageOption || code == kEscapeCopies || code == kEscapePrintFlags ||
      code == kEscapeSheetCounts || code == kEscapeQuerySupport) {
    FUZZ_CHECK(result <= 1);
  }
  // The stand-in library logs every call; a long run would fill the disk.
  DeleteFileW(u"C:\\zorkui64-calls.log");
  DeleteFileW(u"C:\\zorkui64-handles.txt");
  std::free(in);
  std::free(out);
  return 0;
}
