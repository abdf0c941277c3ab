// Preview files from the previewer: the header's offsets decide where the driver writes.
// The first six bytes of an input choose the page (colour mode and orientation, width,
// height); the rest is the file. An accepted header places the record and the BMP inside
// the file's rules, and a whole page then writes nothing outside those two areas.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver/ddi/pdev.h"
#include "driver/ddi/preview.h"
#include "platform/testing.h"
#include "platform/win_file.h"
#include "platform/win_path.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr char16_t kFile[] = u"C:\\preview.zpv";
constexpr size_t kMaxFile = 1 << 16;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the value little-endian, from the highest byte down: bytes 30 00 00 00 (hex) at the
// offset give 48. It checks no length, so the string must hold four bytes from that offset.
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The short-input test comes first, since size - 6 would wrap around for fewer than six bytes.
  if (size < 6 || size - 6 > kMaxFile) return 0;
  FuzzStandInRoot();
  // The three tables share one index and must stay in step. Entries 0 and 4 are the same 24-bit
  // mode; only pick 0 also sets pd_ColourPrint.
  static constexpr PdevColorMode kModes[] = {kColorBgr24, kColorMono1, kColorGrey8, kColorPalette4, kColorBgr24};
  static constexpr uint16_t kBits[] = {24, 1, 8, 4, 24};
  static constexpr uint32_t kErase[] = {0xFFFFFFFF, 1, 255, 7, 0xFFFFFFFF};
  const uint32_t pick = data[0] % 5;
  auto* pdev = static_cast<Pdev*>(std::calloc(1, sizeof(Pdev)));
  FUZZ_CHECK(pdev != nullptr);
  pdev->pd_Magic = kPdevMagic;
  pdev->pd_Version = kPdevVersion;
  pdev->pd_PreviewMode = 1;
  pdev->pd_ColorMode = kModes[pick];
  pdev->pd_BitsPerPixel = kBits[pick];
  pdev->pd_EraseColor = kErase[pick];
  pdev->pd_ColourPrint = pick == 0;
  pdev->pd_Orientation = static_cast<uint16_t>(data[1] & 3);
  // The modulo and the added 1 keep each side within 1 to 64, so no page is empty: a raw value of
  // 64 gives 1, and 63 gives 64.
  pdev->pd_ImageWidth = 1 + (data[2] | data[3] << 8) % 64;
  pdev->pd_ImageHeight = 1 + (data[4] | data[5] << 8) % 64;
  pdev->pd_ResX = pdev->pd_ResY = 300;

  const std::string host = WinPathToHost(kFile);
  const std::string file(reinterpret_cast<const char*>(data) + 6, size - 6);
  FuzzWriteFile(host, data + 6, file.size());
  const DWORD files_before = PlatformOpenFileCount();

  uint32_t record = 0, image = 0;
  HANDLE h = PreviewOpenFile(kFile, &record, &image, pdev);
  PreviewBmpLayout layout{};
  const bool placed = PreviewLayout(pdev, &layout);
  if (std::getenv("PREVIEW_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "opened %d\n", h != INVALID_HANDLE_VALUE);
  if (h == INVALID_HANDLE_VALUE) {
    // A refused file must be left byte for byte as it was.
    FUZZ_CHECK(Slurp(host) == file);
  } else {
    // What the open promises of the offsets.
    FUZZ_CHECK(placed && file.size() >= 48 && std::memcmp(file.data(), "ZRPV", 4) == 0);
    FUZZ_CHECK(record == Get32(file, 20) && image == Get32(file, 24));
    FUZZ_CHECK(record >= 48 && image >= 48 && record <= file.size());
    // The BMP may start no later than the file's end or the record's end, whichever is further, so
    // no hole opens before it.
    FUZZ_CHECK(image <= std::max<uint64_t>(file.size(), uint64_t{record} + 44));
    // The two areas may touch but not overlap: a record at 48 covers bytes 48 to 91, so a BMP
    // after it starts at 92 or later.
    FUZZ_CHECK(record + 44 <= image || image + layout.pbl_FileBytes <= record);
    // A whole page, every band drawn with the input's bytes.
    pdev->pd_PreviewFile = h;
    // The header and band writers are passed no offset, so it must be in the device record before
    // they run.
    pdev->pd_PreviewOffset = image;
    bool ok = PreviewWriteInfo(pdev, h, record) && PreviewWriteBmpHeader(pdev, h);
    const uint32_t iw = pdev->pd_ImageWidth, ih = pdev->pd_ImageHeight;
    // Rows are padded to four bytes: 33 pixels at 1 bit give (33 + 31) / 32 = 2 words, or 8 bytes.
    const uint32_t stride = ((iw * kBits[pick] + 31) / 32) * 4;
    std::string band_bits(static_cast<size_t>(stride) * ih, '\0');
    for (size_t i = 0; i < band_bits.size(); ++i) band_bits[i] = static_cast<char>(data[i % size]);
    SURFOBJ band{};
    band.pvScan0 = band_bits.data();
    band.lDelta = static_cast<LONG>(stride);
    // Bit 2 is free for this choice because the orientation uses only bits 0 and 1.
    pdev->pd_StateFlags = (data[1] & 4) != 0 ? kStateBandErased : 0;
    pdev->pd_BandLeft = pdev->pd_BandTop = 0;
    pdev->pd_BandCx = iw;
    pdev->pd_BandCy = ih;
    if (ok) ok = PreviewWriteBand(&band, pdev, h);
    FUZZ_CHECK(ok);
    PreviewClosePage(pdev);
    const std::string after = Slurp(host);
    const uint64_t bmp_end = uint64_t{image} + layout.pbl_FileBytes;
    // The file may grow only as far as the later end of the two areas, and never shrinks.
    FUZZ_CHECK(after.size() == std::max<uint64_t>(file.size(), std::max<uint64_t>(bmp_end, uint64_t{record} + 44)));
    for (size_t i = 0; i < after.size(); ++i) {
      const bool in_record = i >= record && i < uint64_t{record} + 44;
      const bool in_bmp = i >= image && i < bmp_end;
      if (in_record || in_bmp) continue;
      FUZZ_CHECK(after[i] == (i < file.size() ? file[i] : '\0'));
    }
  }
  // Holds for refused and accepted files alike.
  FUZZ_CHECK(PlatformOpenFileCount() == files_before);
  unlink(host.c_str());
  std::free(pdev);
  return 0;
}
