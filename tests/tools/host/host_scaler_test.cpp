// The enlarging scaler on the host: a photograph and a two-level text image stretched about
// 4x to the page width through DrvStretchBlt, with the scaler's setting (word 38, option
// 0x10) on and off, judged on the engine input; a 1.5x stretch, which the scaler declines,
// is drawn by GDI alike either way. The pages go to host_scaler_pages/ beside the test as
// PNG for a person to look at.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/photo_scene.h"
#include "tests/tools/host/host_run.h"
#include "tests/tools/host/host_tap.h"
#include "tools/host/host_pages.h"

namespace {

constexpr uint8_t kInk = 20, kPaper = 235;  // the text image's two levels

// A binary PPM of interleaved R, G, B rows.
bool WritePpm(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
  return bool(out);
}

class HostScaler : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    if (HasFatalFailure()) return;
    pages_ = HostBinFolder() + "/host_scaler_pages";
    mkdir(pages_.c_str(), 0755);
  }
  // The page printed to fit the printable width, through the stretch hook.
  bool Print(const std::string& page, const std::string& extra, const std::string& tag, TapPage* out) {
    const int rc = RunHost(dir_, "--dpi 300 --place fit --hook stretchblt --guid-seed 4 " + extra + " --tap " + dir_ +
                                     "/" + tag + ".tap --out " + dir_ + "/" + tag + ".prn " + page,
                           &err_);
    EXPECT_EQ(rc, 0) << tag << ": " << err_;
    if (rc != 0 || !ReadFirstTapPage(dir_ + "/" + tag + ".tap", out)) return false;
    EXPECT_TRUE(WriteTapPng(*out, pages_ + "/" + tag + ".png"));
    return true;
  }
  // The printable width at 300 dpi, from a page printed 1:1.
  uint32_t PageWidth() {
    const std::string probe = dir_ + "/probe.ppm";
    EXPECT_TRUE(WritePpm(probe, 8, 8, std::vector<uint8_t>(8 * 8 * 3, 128)));
    TapPage page;
    const int rc = RunHost(dir_, "--dpi 300 --place actual --tap " + dir_ + "/probe.tap --out " + dir_ + "/probe.prn " + probe,
                           &err_);
    EXPECT_EQ(rc, 0) << err_;
    return rc == 0 && ReadFirstTapPage(dir_ + "/probe.tap", &page) ? page.head.ttp_Width : 0;
  }
  std::string Photo(uint32_t w, uint32_t h) {
    const PhotoScene scene = MakePhotoScene(int(w), int(h), 3);
    const std::string path = dir_ + "/photo.ppm";
    EXPECT_TRUE(WritePpm(path, w, h, scene.rgb));
    return path;
  }
  std::string Text(uint32_t w, uint32_t h) {
    PageImage grey;
    grey.width = w, grey.height = h, grey.bits = 8, grey.stride = w;
    grey.pixels.assign(size_t(w) * h, 255);
    for (uint32_t line = 0; line * 14 + 12 < h; ++line)
      DrawTextGrey(&grey, 3, int32_t(line * 14 + 1), 11, "Rariva 4x: ABC xyz 0123456789");
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < grey.pixels.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey.pixels[i] < 128 ? kInk : kPaper;
    const std::string path = dir_ + "/text.ppm";
    EXPECT_TRUE(WritePpm(path, w, h, rgb));
    return path;
  }

  std::string pages_;
};

// Both prints of one page: same geometry, and the scaler's only where the image is.
void ExpectSameOutsideImage(const TapPage& off, const TapPage& on, uint32_t image_h) {
  ASSERT_EQ(off.head.ttp_Width, on.head.ttp_Width);
  ASSERT_EQ(off.head.ttp_Height, on.head.ttp_Height);
  ASSERT_EQ(off.head.ttp_Format, on.head.ttp_Format);
  const TapBox diff = TapDifferences(off, on);
  ASSERT_FALSE(diff.Empty()) << "the scaler's setting changed nothing";
  EXPECT_LE(diff.y1, image_h) << "a difference below the image (the caption)";
}

TEST_F(HostScaler, PhotographAndTextStretchedFourTimes) {
  const uint32_t width = PageWidth();
  ASSERT_GT(width, 400u);
  const uint32_t w = width / 4, h = w * 3 / 4;
  // The image's height on the page, as the host's fit computes it.
  const uint32_t image_h = uint32_t(uint64_t(h) * width / w);

  TapPage off, on;
  ASSERT_TRUE(Print(Photo(w, h), "", "photo-off", &off));
  ASSERT_TRUE(Print(Photo(w, h), "--set 38=1", "photo-on", &on));
  ExpectSameOutsideImage(off, on, image_h);
  // Both are enlargements of the same photograph: close on average.
  uint64_t total = 0, n = 0;
  for (uint32_t y = 0; y < image_h; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < off.Bpp(); ++c, ++n) total += uint32_t(std::abs(int(off.At(x, y)[c]) - int(on.At(x, y)[c])));
  EXPECT_LT(double(total) / double(n), 12.0);

  TapPage text_off, text_on;
  ASSERT_TRUE(Print(Text(w, h), "", "text-off", &text_off));
  ASSERT_TRUE(Print(Text(w, h), "--set 38=1", "text-on", &text_on));
  ExpectSameOutsideImage(text_off, text_on, image_h);
  // The scaler keeps a two-level image within its levels, and its edges smooth (values
  // between them), where GDI's stretch only repeats pixels.
  uint32_t outside = 0, between = 0;
  for (uint32_t y = 1; y + 1 < image_h; ++y)
    for (uint32_t x = 1; x + 1 < width; ++x)
      for (uint32_t c = 0; c < text_on.Bpp(); ++c) {
        const uint8_t v = text_on.At(x, y)[c];
        outside += v < kInk || v > kPaper;
        between += v > kInk && v < kPaper;
      }
  EXPECT_EQ(outside, 0u);
  EXPECT_GT(between, 0u);
}

TEST_F(HostScaler, DeclinedStretchIsDrawnByGdi) {
  const uint32_t width = PageWidth();
  ASSERT_GT(width, 400u);
  // 1.5x: below the scaler's least enlargement of 2. The text image keeps the bands small
  // (a noisy photograph this wide leans on the size check's image fit, not on the scaler).
  const uint32_t w = width * 2 / 3, h = w / 4;
  TapPage off, on;
  ASSERT_TRUE(Print(Text(w, h), "", "declined-off", &off));
  ASSERT_TRUE(Print(Text(w, h), "--set 38=1", "declined-on", &on));
  ASSERT_EQ(off.head.ttp_Width, on.head.ttp_Width);
  ASSERT_EQ(off.head.ttp_Height, on.head.ttp_Height);
  EXPECT_TRUE(off.rows == on.rows);
}

}  // namespace
