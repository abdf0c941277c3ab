// Pass-through sources at the hooks' source steps: a JPEG handed to DrvCopyBits and
// DrvStretchBlt is decoded by the decoder beside the driver and drawn as libjpeg decodes it.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/ddi/draw_hooks.h"
#include "driver/imaging/decode_surf.h"
#include "platform/testing.h"
#include "platform/win_path.h"
#include "tests/driver/ddi/pdev_fixture.h"
#include "tests/support/sample_images.h"

namespace {

namespace fs = std::filesystem;

// A w x h JPEG of a colour ramp, and libjpeg's own decode of it as B, G, R rows.
std::vector<uint8_t> RampJpeg(int w, int h, std::vector<uint8_t>* bgr) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // One error manager serves the compressor here and the decompressor below. libjpeg's standard
  // handler ends the process on a fatal error, so a failure in this helper stops the test program
  // instead of returning empty data.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer itself and sets out and size to their final values when
  // compression finishes. That is why the bytes are copied only after jpeg_finish_compress, and
  // why the buffer is then released with free.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * 3);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x) {
      // The cast wraps the red ramp: x = 28 gives 252 and x = 29 gives 261, stored as 5. For the
      // 40 x 24 picture green reaches 253 and blue stays within 105 to 167, so those two do not
      // wrap.
      row[3 * x] = uint8_t(x * 9);
      row[3 * x + 1] = uint8_t(c.next_scanline * 11);
      row[3 * x + 2] = uint8_t(128 + x - int(c.next_scanline));
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  free(out);
  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  bgr->assign(size_t(w) * h * 3, 0);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = bgr->data() + size_t(d.output_scanline) * w * 3;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  // The decode was asked for in R, G, B order, while a 24-bit GDI surface stores blue first.
  // Exchanging bytes 0 and 2 of a pixel lets the expected rows be compared with the band byte by
  // byte.
  for (size_t i = 0; i + 2 < bgr->size(); i += 3) std::swap((*bgr)[i], (*bgr)[i + 2]);
  return bytes;
}

class PassThrough : public PdevFixture {
 protected:
  void SetUp() override {
    PdevFixture::SetUp();
    PlatformSetVersion(10, 0);
    pdev_ = Enable(TestMode{true, DMRES_LOW, DMPAPER_A4, false});
    ASSERT_NE(pdev_, nullptr);
    surface_ = DrvEnableSurface(pdev_);
    dev_ = EngLockSurface(surface_);
    ASSERT_NE(dev_, nullptr);
    pdev_->pd_StateFlags &= ~kStateIgnoreDrawing;
    pdev_->pd_BandCx = 200;
    pdev_->pd_BandCy = 60;
    // The decoder lies beside the driver file the record names.
    path_ = HostPathToWin((fs::read_symlink("/proc/self/exe").parent_path() / RARIVA_DRIVER_FILE).string());
    // The driver info is copied and the path replaced in the copy, so the fixture's own record
    // stays unchanged. path_ and info_ are members because the device record points at them until
    // TearDown.
    info_ = *pdev_->pd_DriverInfo;
    saved_ = pdev_->pd_DriverInfo;
    info_.pDriverPath = path_.data();
    pdev_->pd_DriverInfo = &info_;
  }
  void TearDown() override {
    // The decoder is unloaded while the record still names the substituted path. The saved driver
    // info goes back before the surface and the device are disabled.
    DecodeSurfUnload(pdev_);
    pdev_->pd_DriverInfo = saved_;
    EngUnlockSurface(dev_);
    DrvDisableSurface(pdev_);
    DrvDisablePDEV(pdev_);
    PdevFixture::TearDown();
  }
  Pdev* pdev_ = nullptr;
  HSURF surface_ = nullptr;
  SURFOBJ* dev_ = nullptr;
  std::u16string path_;
  DRIVER_INFO_3W info_{};
  DRIVER_INFO_3W* saved_ = nullptr;
};

TEST_F(PassThrough, JpegSourcesAreDrawnAsLibjpegDecodesThem) {
  std::vector<uint8_t> want;
  std::vector<uint8_t> jpeg = RampJpeg(40, 24, &want);
  SURFOBJ src{};
  src.sizlBitmap = {40, 24};
  src.iBitmapFormat = BMF_JPEG;
  src.pvBits = jpeg.data();
  src.cjBits = ULONG(jpeg.size());
  const SURFOBJ* band = pdev_->pd_BandSurface;
  auto expect_band = [&](LONG ox, LONG oy, const char* what) {
    for (LONG y = 0; y < 24; ++y)
      for (LONG x = 0; x < 40; ++x) {
        const uint8_t* got = static_cast<const uint8_t*>(band->pvScan0) + (oy + y) * band->lDelta + (ox + x) * 3;
        const uint8_t* w = &want[(size_t(y) * 40 + x) * 3];
        ASSERT_TRUE(got[0] == w[0] && got[1] == w[1] && got[2] == w[2]) << what << " at " << x << "," << y;
      }
  };
  // The rectangle is 50 - 10 = 40 wide and 29 - 5 = 24 high, the size of the JPEG, so no scaling
  // can blur the comparison.
  RECTL dest = {10, 5, 50, 29};
  POINTL zero{0, 0};
  pdev_->pd_StateFlags &= ~kStateBandErased;
  ASSERT_TRUE(DrvCopyBits(dev_, &src, nullptr, nullptr, &dest, &zero)) << RarivaGdiLastRefusal();
  expect_band(10, 5, "DrvCopyBits");
  // The same source through a 1:1 stretch.
  RECTL dest2 = {100, 20, 140, 44}, s = {0, 0, 40, 24};
  ASSERT_TRUE(DrvStretchBlt(dev_, &src, nullptr, nullptr, nullptr, nullptr, nullptr, &dest2, &s, nullptr, COLORONCOLOR));
  expect_band(100, 20, "DrvStretchBlt");
  // Broken data: the hook fails and draws nothing.
  std::vector<uint8_t> broken(jpeg.begin(), jpeg.begin() + 20);
  src.pvBits = broken.data();
  src.cjBits = ULONG(broken.size());
  RECTL dest3 = {150, 0, 190, 24};
  EXPECT_FALSE(DrvCopyBits(dev_, &src, nullptr, nullptr, &dest3, &zero));
  EXPECT_EQ(pdev_->pd_StateFlags & (kStateBandCopyDrawing | kStateHalftoneOriginBand), 0u);
}

}  // namespace
