// JPEG and PNG pass-through sources from applications, through the decoder beside the
// driver into the driver's bitmap. The first four bytes of an input choose the bitmap's
// size and the source rectangle; the rest is the encoded file, in a heap block of exactly
// its size. A decode fails, or it hands out a bitmap of the source's size that is written
// nowhere else; the encoded bytes are read only and the decoder is freed.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/ddi/pdev.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/decode_surf.h"
#include "platform/testing.h"
#include "platform/win_base.h"
#include "platform/win_path.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

struct Setup {
  std::u16string driver_path;
  DRIVER_INFO_3W info{};
};

Setup& Get() {
  static Setup* s = [] {
    auto* setup = new Setup();
    PlatformSetVersion(10, 0);
    setup->driver_path = FuzzBinFile(RARIVA_DRIVER_FILE);
    setup->info.pDriverPath = setup->driver_path.data();
    // The decoder, found as the binding finds it beside the driver.
    Pdev probe{};
    probe.pd_DriverInfo = &setup->info;
    WCHAR* decoder = DecodeSurfBuildPath(&probe);
    FUZZ_CHECK(decoder != nullptr);
    FuzzHoldModule(decoder);
    GlobalFree(decoder);
    return setup;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size - 4 > 1 << 20) return 0;
  Setup& s = Get();
  const LONG cx = 1 + data[0] % 64, cy = 1 + data[1] % 64;
  // A source rectangle inside the bitmap, possibly empty or upside down.
  const LONG left = (data[2] & 15) % cx, top = (data[2] >> 4) % cy;
  const LONG right = cx - (data[3] & 15) % cx, bottom = cy - (data[3] >> 4) % cy;
  const RECTL source_rect = (data[3] & 0x88) == 0x88 ? RECTL{right, bottom, left, top} : RECTL{left, top, right, bottom};
  const RECTL dest = {0, 0, cx, cy};
  const size_t n = size - 4;
  auto* encoded = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  FUZZ_CHECK(encoded != nullptr);
  if (n > 0) std::memcpy(encoded, data + 4, n);

  Pdev pdev{};
  pdev.pd_DriverInfo = &s.info;
  SURFOBJ source{};
  source.sizlBitmap = {cx, cy};
  source.iBitmapFormat = n > 0 && encoded[0] == 0x89 ? BMF_PNG : BMF_JPEG;
  source.pvBits = encoded;
  source.cjBits = static_cast<ULONG>(n);
  SURFOBJ* decoded = nullptr;
  uint32_t format = 0;
  if (DecodeSurfDecode(&pdev, &decoded, &format, &source, &dest, &source_rect, &dest, static_cast<uint32_t>(n)) == 1) {
    FUZZ_CHECK(decoded != nullptr && decoded->iBitmapFormat == BMF_24BPP);
    FUZZ_CHECK(decoded->sizlBitmap.cx == cx && decoded->sizlBitmap.cy == cy);
    const LONG step = decoded->lDelta < 0 ? -decoded->lDelta : decoded->lDelta;
    FUZZ_CHECK(step >= 3 * cx);
    uint32_t sum = 0;
    for (LONG y = 0; y < cy; ++y) {
      const auto* row = static_cast<const uint8_t*>(decoded->pvScan0) + static_cast<ptrdiff_t>(y) * decoded->lDelta;
      for (LONG x = 0; x < 3 * cx; ++x) sum += row[x];  // ASan: inside the bitmap
    }
    (void)sum;
    FUZZ_CHECK(format == BMF_1BPP || format == BMF_4BPP || format == BMF_8BPP || format == BMF_16BPP ||
               format == BMF_24BPP || format == BMF_32BPP);
    TempBitmapDelete(decoded);
  } else {
    FUZZ_CHECK(decoded == nullptr);
  }
  FUZZ_CHECK(DecodeSurfUnload(&pdev) == 1 && pdev.pd_DecodeSurf == nullptr);
  FUZZ_CHECK(n == 0 || std::memcmp(encoded, data + 4, n) == 0);
  std::free(encoded);
  return 0;
}
