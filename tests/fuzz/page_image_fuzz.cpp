// Page images a user hands the host: PNG, JPEG and netpbm files. Whatever the file holds,
// it is refused with a reason, or it comes back as a bitmap whose rows, stride and palette
// agree with its size and depth.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "tools/host/host_pages.h"

namespace {

// Larger files are not what this target is about: the decoders' own limits are.
constexpr size_t kMaxFile = 1 << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFile) return 0;
  const std::string path = FuzzTempFolder() + "/page";
  FuzzWriteFile(path, data, size);
  PageImage image;
  std::string error;
  if (!LoadPageImage(path, &image, &error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(image.width > 0 && image.height > 0);
  FUZZ_CHECK(image.bits == 1 || image.bits == 8 || image.bits == 24);
  FUZZ_CHECK(image.stride % 4 == 0 && uint64_t{image.stride} * 8 >= uint64_t{image.width} * image.bits);
  FUZZ_CHECK(image.pixels.size() == size_t{image.stride} * image.height);
  FUZZ_CHECK(image.palette.size() == (image.bits == 24 ? 0u : 1u << image.bits));
  return 0;
}
