// Form files named in the device mode are read for overlays. The first byte of an input
// chooses multi-page and inversion, the second the rows asked per call; the rest is the
// file. Whatever the file holds, the reader fails or hands out rows that lie inside its
// buffer, as wide as the record says, and never more pages than the header counts.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/ddi/forms.h"
#include "driver/ddi/pdev.h"
#include "platform/testing.h"
#include "platform/win_path.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr char16_t kFile[] = u"C:\\form.frm";
constexpr size_t kMaxFile = 1 << 16;
constexpr uint32_t kPages = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > kMaxFile) return 0;
  FuzzStandInRoot();
  const std::string file(reinterpret_cast<const char*>(data) + 2, size - 2);
  FuzzWriteFile(WinPathToHost(kFile), data + 2, file.size());
  auto* pdev = static_cast<Pdev*>(std::calloc(1, sizeof(Pdev)));
  FUZZ_CHECK(pdev != nullptr);
  static uint32_t settings[256];
  std::memset(settings, 0, sizeof settings);
  settings[172] = data[0] & 1;
  settings[173] = (data[0] >> 1) & 1;
  pdev->pd_Magic = kPdevMagic;
  pdev->pd_Version = kPdevVersion;
  pdev->pd_Settings = settings;
  pdev->pd_SettingsCount = 256;
  std::u16string path = kFile;
  pdev->pd_FormPath = path.data();
  const DWORD files_before = PlatformOpenFileCount();
  void* reader = nullptr;
  const uint32_t result = FormOpenOverlay(pdev, &reader);
  FUZZ_CHECK((result == 0) == (reader != nullptr));
  if (reader != nullptr) {
    FUZZ_CHECK(file.size() >= kFormHeaderBytes);
    uint32_t count = 0;
    std::memcpy(&count, file.data() + 140, 4);
    const uint32_t ask = 1 + data[1] % 64;
    for (uint32_t page = 0; page < kPages; ++page) {
      if (!FormReadPageStart(reader)) break;
      bool ok = true;
      for (int call = 0; call < 4 && ok; ++call) {
        const uint8_t* rows = nullptr;
        uint32_t width = 0;
        int32_t stride = 0;
        ok = FormReadRows(reader, ask, &rows, &width, &stride);
        if (!ok || rows == nullptr) continue;
        FUZZ_CHECK(settings[173] == 0 || page < count);
        FUZZ_CHECK(width != 0 && stride > 0 && static_cast<uint64_t>(stride) == FormStride(width));
        FUZZ_CHECK(static_cast<uint32_t>(stride) <= file.size());
        uint32_t sum = 0;
        for (uint64_t i = 0; i < uint64_t{static_cast<uint32_t>(stride)} * ask; ++i) sum += rows[i];  // ASan: inside
        (void)sum;
      }
      if (!ok || !FormReadPageEnd(reader)) break;
    }
    FUZZ_CHECK(FormOverlayClose(reader));
  }
  FUZZ_CHECK(PlatformOpenFileCount() == files_before);
  unlink(WinPathToHost(kFile).c_str());
  std::free(pdev);
  return 0;
}
