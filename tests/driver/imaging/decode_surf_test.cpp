// The decoder binding with the real decoder beside the driver, against libpng's and
// libjpeg's own decodes of the test's images.
#include "driver/imaging/decode_surf.h"
#include "driver/imaging/source_steps.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/ddi/surface_utils.h"
#include "platform/registry/win_reg.h"
#include "platform/testing.h"
#include "platform/win_path.h"
#include "platform/spooler/win_spool.h"
#include "tests/support/source_encipher.h"

namespace {

namespace fs = std::filesystem;

fs::path BinFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// RGB test pixels: gradients with a detail that shows a swapped channel or a shifted row.
std::vector<uint8_t> Pixels(uint32_t w, uint32_t h, uint32_t channels) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        p[(static_cast<size_t>(y) * w + x) * channels + c] = static_cast<uint8_t>(x * 9 + y * 5 + c * 70 + (x == y) * 99);
  return p;
}

std::vector<uint8_t> EncodePng(uint32_t w, uint32_t h, uint32_t format) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  const std::vector<uint8_t> px = Pixels(w, h, PNG_IMAGE_PIXEL_CHANNELS(format));
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// libpng's own decode to B, G, R rows, alpha over white.
std::vector<uint8_t> DecodePngOracle(const std::vector<uint8_t>& data, uint32_t* w, uint32_t* h) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, data.data(), data.size()));
  image.format = PNG_FORMAT_BGR;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  png_color white = {255, 255, 255};
  EXPECT_TRUE(png_image_finish_read(&image, &white, out.data(), 0, nullptr));
  *w = image.width;
  *h = image.height;
  return out;
}

std::vector<uint8_t> EncodeJpeg(uint32_t w, uint32_t h, int components, bool progressive = false) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = components;
  info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  const std::vector<uint8_t> px = Pixels(w, h, components);
  while (info.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(px.data()) + static_cast<size_t>(info.next_scanline) * w * components;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<uint8_t> out(buffer, buffer + size);
  free(buffer);
  return out;
}

// libjpeg's own decode to B, G, R rows.
std::vector<uint8_t> DecodeJpegOracle(const std::vector<uint8_t>& data) {
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), data.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  std::vector<uint8_t> out(static_cast<size_t>(info.output_width) * info.output_height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.data() + static_cast<size_t>(info.output_scanline) * info.output_width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  for (size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  return out;
}

class DecodeSurfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformSetVersion(10, 0);
    path_ = HostPathToWin((BinFolder() / RARIVA_DRIVER_FILE).string());
    info_.pDriverPath = path_.data();
    pdev_.pd_DriverInfo = &info_;
  }
  void TearDown() override {
    EXPECT_EQ(DecodeSurfUnload(&pdev_), 1);
    PlatformSetVersion(10, 0);
  }
  // Decodes data as a pass-through source of w x h pixels; the bitmap rows top first.
  bool Decode(std::vector<uint8_t>& data, ULONG format, LONG w, LONG h, std::vector<uint8_t>* rows, uint32_t* code) {
    SURFOBJ source = {};
    source.sizlBitmap = {w, h};
    source.iBitmapFormat = format;
    source.pvBits = data.data();
    source.cjBits = static_cast<ULONG>(data.size());
    const RECTL r = {0, 0, w, h};
    SURFOBJ* out = nullptr;
    if (DecodeSurfDecode(&pdev_, &out, code, &source, &r, &r, &r, static_cast<uint32_t>(data.size())) != 1)
      return false;
    EXPECT_EQ(out->iBitmapFormat, BMF_24BPP);
    EXPECT_LT(out->lDelta, 0);  // bottom-up, as the driver's bitmaps are
    rows->clear();
    for (LONG y = 0; y < h; ++y) {
      const uint8_t* row = static_cast<const uint8_t*>(out->pvScan0) + static_cast<int64_t>(y) * out->lDelta;
      rows->insert(rows->end(), row, row + 3 * w);
    }
    TempBitmapDelete(out);
    return true;
  }

  std::u16string path_;
  DRIVER_INFO_3W info_ = {};
  Pdev pdev_ = {};
};

TEST_F(DecodeSurfTest, PngSourcesEqualLibpngsDecode) {
  struct Case {
    uint32_t w, h, format, depth_code;
  };
  const Case kCases[] = {
      {33, 17, PNG_FORMAT_RGB, BMF_24BPP},
      {8, 40, PNG_FORMAT_GRAY, BMF_8BPP},  // depth 8: code 3 though the bitmap is 24 bpp
      {21, 9, PNG_FORMAT_RGBA, BMF_32BPP},
      {5, 5, PNG_FORMAT_GA, BMF_16BPP},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> png = EncodePng(c.w, c.h, c.format), rows;
    uint32_t w = 0, h = 0, code = 0;
    const std::vector<uint8_t> want = DecodePngOracle(png, &w, &h);
    ASSERT_TRUE(Decode(png, BMF_PNG, static_cast<LONG>(w), static_cast<LONG>(h), &rows, &code)) << c.format;
    EXPECT_EQ(rows, want) << c.format;
    EXPECT_EQ(code, c.depth_code) << c.format;
  }
}

TEST_F(DecodeSurfTest, JpegSourcesEqualLibjpegsDecode) {
  for (int components : {3, 1}) {
    std::vector<uint8_t> jpeg = EncodeJpeg(45, 23, components), rows;
    uint32_t code = 0;
    ASSERT_TRUE(Decode(jpeg, BMF_JPEG, 45, 23, &rows, &code));
    EXPECT_EQ(rows, DecodeJpegOracle(jpeg));
    EXPECT_EQ(code, components == 3 ? BMF_24BPP : BMF_8BPP);
  }
}

TEST_F(DecodeSurfTest, RefusesBrokenDataAndLargerImagesStayInTheBitmap) {
  std::vector<uint8_t> rows, junk = {0xFF, 0xD8, 1, 2, 3, 4, 5, 6};
  uint32_t code = 0;
  EXPECT_FALSE(Decode(junk, BMF_JPEG, 4, 4, &rows, &code));
  std::vector<uint8_t> png = EncodePng(16, 16, PNG_FORMAT_RGB);
  std::vector<uint8_t> cut(png.begin(), png.begin() + png.size() / 2);
  EXPECT_FALSE(Decode(cut, BMF_PNG, 16, 16, &rows, &code));
  // An image larger than the source it came with fills only the source's bitmap (ASan
  // watches the rows past it).
  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> full = DecodePngOracle(png, &w, &h);
  ASSERT_TRUE(Decode(png, BMF_PNG, 8, 6, &rows, &code));
  for (uint32_t y = 0; y < 6; ++y)
    EXPECT_EQ(std::vector<uint8_t>(rows.begin() + y * 24, rows.begin() + y * 24 + 24),
              std::vector<uint8_t>(full.begin() + y * 48, full.begin() + y * 48 + 24));
  // A JPEG taller than its bitmap too: the decoder stops at the bitmap's last row, and the
  // rows it keeps are libjpeg's.
  std::vector<uint8_t> jpeg = EncodeJpeg(16, 16, 3);
  const std::vector<uint8_t> whole = DecodeJpegOracle(jpeg);
  ASSERT_TRUE(Decode(jpeg, BMF_JPEG, 8, 6, &rows, &code));
  for (uint32_t y = 0; y < 6; ++y)
    EXPECT_EQ(std::vector<uint8_t>(rows.begin() + y * 24, rows.begin() + y * 24 + 24),
              std::vector<uint8_t>(whole.begin() + y * 48, whole.begin() + y * 48 + 24));
  // A progressive JPEG is read whole before its first row: one whose frame header claims
  // 60000 x 60000 pixels (7.2 GB of coefficients) fails instead of taking the memory.
  std::vector<uint8_t> huge = EncodeJpeg(8, 8, 1, true);
  size_t sof = 0;
  while (sof + 9 < huge.size() && !(huge[sof] == 0xFF && huge[sof + 1] == 0xC2)) ++sof;
  ASSERT_LT(sof + 9, huge.size());
  huge[sof + 5] = huge[sof + 7] = 0xEA;  // 60000, big-endian
  huge[sof + 6] = huge[sof + 8] = 0x60;
  EXPECT_FALSE(Decode(huge, BMF_JPEG, 8, 8, &rows, &code));
  std::vector<uint8_t> progressive = EncodeJpeg(16, 16, 3, true);
  ASSERT_TRUE(Decode(progressive, BMF_JPEG, 16, 16, &rows, &code));
  EXPECT_EQ(rows, DecodeJpegOracle(progressive));
}

TEST_F(DecodeSurfTest, WithoutTheDecoderOrOnOldSystemsNothingIsDecoded) {
  std::vector<uint8_t> png = EncodePng(4, 4, PNG_FORMAT_RGB), rows;
  uint32_t code = 0;
  PlatformSetVersion(5, 0);
  EXPECT_FALSE(Decode(png, BMF_PNG, 4, 4, &rows, &code));
  PlatformSetVersion(10, 0);
  path_ = HostPathToWin((BinFolder() / "zorkw99.dll").string());  // names zorkC99.dll: absent
  info_.pDriverPath = path_.data();
  EXPECT_FALSE(Decode(png, BMF_PNG, 4, 4, &rows, &code));
  EXPECT_EQ(pdev_.pd_DecodeSurf, nullptr);
}

TEST(DecodeSurfPath, FifthCharacterOfTheFileName) {
  struct Case {
    const char16_t* driver;
    const char16_t* decoder;  // null: no path
  };
  const Case kCases[] = {
      {u"C:\\Drivers\\zorkw64.dll", u"C:\\Drivers\\zorkC64.dll"},
      {u"Z:\\a\\b\\ABCDE", u"Z:\\a\\b\\ABCDC"},
      {u"C:\\F\\abcd", nullptr},  // no fifth character
      {u"C:\\F\\", nullptr},
      {u"zorkw64.dll", nullptr},  // no folder
  };
  for (const Case& c : kCases) {
    std::u16string driver = c.driver;
    DRIVER_INFO_3W info = {};
    info.pDriverPath = driver.data();
    Pdev pdev = {};
    pdev.pd_DriverInfo = &info;
    WCHAR* path = DecodeSurfBuildPath(&pdev);
    if (c.decoder == nullptr) {
      EXPECT_EQ(path, nullptr);
    } else {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(std::u16string(path), c.decoder);
      GlobalFree(path);
    }
  }
  Pdev none = {};
  EXPECT_EQ(DecodeSurfBuildPath(&none), nullptr);
}

TEST(DecodeSurfFormat, CodesOfReportedDepths) {
  const uint32_t kDepths[][2] = {{1, 1}, {4, 2}, {8, 3}, {16, 4}, {24, 5}, {32, 6}, {2, 5}, {48, 5}};
  for (const auto& d : kDepths) EXPECT_EQ(DecodeSurfFormatOf(1, d[0]), d[1]) << d[0];
  EXPECT_EQ(DecodeSurfFormatOf(0, 8), 5u);
}

}  // namespace

namespace {

using namespace source_cipher;

const Block kValue = Bytes16({'s', 't', 'e', 'p', 's'});
const Block kCounter = Bytes16({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6});

class SourceStepsTest : public DecodeSurfTest {
 protected:
  void SetUp() override {
    DecodeSurfTest::SetUp();
    name_ = u"Source Steps Driver";
    info_.pName = name_.data();
    std::memcpy(value_, kValue.data(), 16);
    pdev_.pd_DecodeValue = value_;
  }
  void SetCounter() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\Dozor\\PrinterDriverInstaller\\Source Steps Driver",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(key, u"SourceCounter", 0, REG_BINARY, kCounter.data(), 16), 0);
    RegCloseKey(key);
  }
  std::u16string name_;
  uint8_t value_[16] = {};
};

TEST_F(SourceStepsTest, PassThroughAndEncipheredSourcesBecomePlainBitmaps) {
  SourceSteps steps = {};
  EXPECT_TRUE(SourceStepsRun(&pdev_, nullptr, nullptr, nullptr, nullptr, 0, 0, &steps));
  EXPECT_EQ(steps.ss_Source, nullptr);

  // A PNG source is decoded; the decoded bitmap replaces it.
  std::vector<uint8_t> png = EncodePng(12, 7, PNG_FORMAT_GRAY);
  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> want = DecodePngOracle(png, &w, &h);
  SURFOBJ source = {};
  source.sizlBitmap = {12, 7};
  source.iBitmapFormat = BMF_PNG;
  source.pvBits = png.data();
  source.cjBits = static_cast<ULONG>(png.size());
  const RECTL r = {0, 0, 12, 7};
  ASSERT_TRUE(SourceStepsRun(&pdev_, &source, &r, &r, &r, 0, 0, &steps));
  ASSERT_EQ(steps.ss_Source, steps.ss_Decoded);
  EXPECT_EQ(steps.ss_Format, BMF_8BPP);
  for (LONG y = 0; y < 7; ++y)
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(steps.ss_Source->pvScan0) + y * steps.ss_Source->lDelta,
                          want.data() + y * 36, 36),
              0);
  SourceStepsRelease(&steps);
  EXPECT_EQ(steps.ss_Decoded, nullptr);

  // Enciphered rows: without the installer's counter nothing is guessed.
  SURFOBJ* plain = TempBitmapCreate({20, 6}, 0, BMF_24BPP, 0);
  ASSERT_NE(plain, nullptr);
  for (LONG y = 0; y < 6; ++y)
    for (LONG x = 0; x < 60; ++x)
      static_cast<uint8_t*>(plain->pvScan0)[y * plain->lDelta + x] = static_cast<uint8_t>(x * 3 + y);
  std::vector<uint8_t> rows(static_cast<size_t>(6) * 60);
  for (LONG y = 0; y < 6; ++y)
    std::memcpy(rows.data() + y * 60, static_cast<uint8_t*>(plain->pvScan0) + y * plain->lDelta, 60);
  Encipherer(kValue, kCounter).Rows(static_cast<uint8_t*>(plain->pvScan0), plain->lDelta, 0, 60, 6);
  pdev_.pd_Options |= kOptEncodedSources;
  const RECTL d = {0, 0, 20, 6};
  EXPECT_FALSE(SourceStepsRun(&pdev_, plain, &d, &d, &d, 0, 0, &steps));
  EXPECT_EQ(steps.ss_Deciphered, nullptr);
  SetCounter();
  ASSERT_TRUE(SourceStepsRun(&pdev_, plain, &d, &d, &d, 0, 0, &steps));
  ASSERT_EQ(steps.ss_Source, steps.ss_Deciphered);
  for (LONG y = 0; y < 6; ++y)
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(steps.ss_Source->pvScan0) + y * steps.ss_Source->lDelta,
                          rows.data() + y * 60, 60),
              0)
        << y;
  SourceStepsRelease(&steps);
  // A failed decode fails the step and hands nothing out.
  std::vector<uint8_t> junk = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  source.pvBits = junk.data();
  source.cjBits = static_cast<ULONG>(junk.size());
  EXPECT_FALSE(SourceStepsRun(&pdev_, &source, &r, &r, &r, 0, 0, &steps));
  EXPECT_EQ(steps.ss_Decoded, nullptr);
  EXPECT_EQ(steps.ss_Deciphered, nullptr);
  TempBitmapDelete(plain);
}

}  // namespace
