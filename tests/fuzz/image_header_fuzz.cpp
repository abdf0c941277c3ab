// Image headers from applications: DrvQueryDeviceSupport walks a JPEG's markers to its
// frame header and reads a PNG's colour type, over a block of exactly the input's length,
// through the exported hook with a valid device record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

BOOL Ask(const uint8_t* image, size_t size, ULONG type, uint8_t reset_rotated, uint8_t multi_page) {
  Pdev pdev{};
  pdev.pd_Magic = kPdevMagic;
  pdev.pd_Version = kPdevVersion;
  pdev.pd_ResetRotated = reset_rotated;
  pdev.pd_MultiPageLayout = multi_page;
  SURFOBJ surface{};
  surface.dhpdev = &pdev;
  XLATEOBJ xlate{};
  xlate.flXlate = XO_TABLE;
  return DrvQueryDeviceSupport(&surface, &xlate, nullptr, type, static_cast<ULONG>(size),
                               const_cast<uint8_t*>(image), 0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  FUZZ_CHECK(block != nullptr);
  if (size > 0) std::memcpy(block, data, size);
  const BOOL as_jpeg = Ask(block, size, QDS_CHECKJPEGFORMAT, 0, 0);
  // The header decides, not the query type it came with.
  FUZZ_CHECK(Ask(block, size, QDS_CHECKPNGFORMAT, 0, 0) == as_jpeg);
  // A record that blocks passthrough refuses whatever the image is; a reset alone does not.
  FUZZ_CHECK(Ask(block, size, QDS_CHECKJPEGFORMAT, 1, 1) == FALSE);
  FUZZ_CHECK(Ask(block, size, QDS_CHECKJPEGFORMAT, 1, 0) == as_jpeg);
  FUZZ_CHECK(size == 0 || std::memcmp(block, data, size) == 0);
  std::free(block);
  return 0;
}
