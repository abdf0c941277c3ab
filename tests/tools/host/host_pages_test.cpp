// The host's page images: each decoder against an independent writer (libpng, libjpeg,
// hand-made netpbm bytes), the indexed forms of grey and bilevel pages, and refusals.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/host/host_pages.h"
#include "tests/support/sample_images.h"

namespace {

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/host_pages_" + std::to_string(getpid()) + "_" + name;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

uint8_t Bit(const PageImage& im, uint32_t x, uint32_t y) {
  return (im.pixels[size_t(y) * im.stride + x / 8] >> (7 - x % 8)) & 1;
}

TEST(HostPages, PngColourGreyAndBilevel) {
  struct Case {
    const char* name;
    uint32_t format;  // png_image format written
    uint32_t want_bits;
  };
  for (const Case& c : {Case{"rgb", PNG_FORMAT_RGB, 24}, Case{"grey", PNG_FORMAT_GRAY, 8}, Case{"bilevel", PNG_FORMAT_GRAY, 1}}) {
    const uint32_t w = 13, h = 7;
    const int ch = c.format == PNG_FORMAT_RGB ? 3 : 1;
    std::vector<uint8_t> px(size_t(w) * h * ch);
    for (size_t i = 0; i < px.size(); ++i) px[i] = c.want_bits == 1 ? ((i * 7 % 5) ? 255 : 0) : uint8_t(i * 37);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = c.format;
    const std::string path = TempPath(std::string(c.name) + ".png");
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr));
    PageImage im;
    std::string error;
    ASSERT_TRUE(LoadPageImage(path, &im, &error)) << error;
    EXPECT_EQ(im.width, w);
    EXPECT_EQ(im.height, h);
    EXPECT_EQ(im.bits, c.want_bits) << c.name;
    EXPECT_EQ(im.stride % 4, 0u);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* in = &px[(size_t(y) * w + x) * ch];
        if (c.want_bits == 24) {
          const uint8_t* p = &im.pixels[size_t(y) * im.stride + 3 * x];
          ASSERT_EQ(p[0], in[2]);  // B, G, R
          ASSERT_EQ(p[1], in[1]);
          ASSERT_EQ(p[2], in[0]);
        } else if (c.want_bits == 8) {
          ASSERT_EQ(im.palette[im.pixels[size_t(y) * im.stride + x]] & 0xFF, in[0]);
        } else {
          ASSERT_EQ(im.palette[Bit(im, x, y)] & 0xFF, in[0]);
        }
      }
    std::remove(path.c_str());
  }
}

TEST(HostPages, JpegAsLibjpegDecodesIt) {
  const auto bytes = sample_images::MakeJpeg(24, 3, JCS_RGB, false);
  const std::string path = TempPath("photo.jpg");
  WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  PageImage im;
  std::string error;
  ASSERT_TRUE(LoadPageImage(path, &im, &error)) << error;
  EXPECT_EQ(im.bits, 24u);
  EXPECT_EQ(im.width, 24u);
  // The sample is flat mid-grey: every decoded sample is near 0x80.
  for (uint32_t y = 0; y < im.height; ++y)
    for (uint32_t x = 0; x < im.width * 3; ++x) ASSERT_NEAR(im.pixels[size_t(y) * im.stride + x], 0x80, 2);
  std::remove(path.c_str());
}

TEST(HostPages, NetpbmPlainAndBinary) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t bits;
    std::vector<uint32_t> want;  // 0x00RRGGBB of each pixel, row by row
  };
  std::vector<uint8_t> p6 = Text("P6\n# two pixels\n2 1\n255\n");
  for (uint8_t b : {10, 20, 30, 200, 100, 0}) p6.push_back(b);
  std::vector<uint8_t> p5_16 = Text("P5 2 1 65535\n");
  for (uint8_t b : {0xFF, 0xFF, 0x80, 0x00}) p5_16.push_back(b);
  std::vector<uint8_t> p4 = Text("P4\n10 2\n");
  for (uint8_t b : {0x80, 0x40, 0x00, 0xC0}) p4.push_back(b);  // 1 = black in netpbm
  const Case cases[] = {
      {"P6", p6, 24, {0x0A141E, 0xC86400}},
      {"P3 maxval 15", Text("P3 2 1 15  15 0 0   0 15 15"), 24, {0xFF0000, 0x00FFFF}},
      {"P5 16-bit", p5_16, 8, {0xFFFFFF, 0x808080}},
      {"P2 comments", Text("P2\n#c\n3 1\n#c\n4\n0 2 4\n"), 8, {0x000000, 0x808080, 0xFFFFFF}},
      {"P1 digits run together", Text("P1 3 2 010\n111"), 1, {0xFFFFFF, 0x000000, 0xFFFFFF, 0, 0, 0}},
      {"P4", p4, 1, {0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0x000000,
                     0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::string path = TempPath("page.pnm");
    WriteBytes(path, c.bytes);
    PageImage im;
    std::string error;
    ASSERT_TRUE(LoadPageImage(path, &im, &error)) << c.name << ": " << error;
    EXPECT_EQ(im.bits, c.bits) << c.name;
    ASSERT_EQ(c.want.size(), size_t(im.width) * im.height) << c.name;
    for (uint32_t y = 0; y < im.height; ++y)
      for (uint32_t x = 0; x < im.width; ++x) {
        uint32_t rgb = 0;
        if (im.bits == 24) {
          const uint8_t* p = &im.pixels[size_t(y) * im.stride + 3 * x];
          rgb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        } else {
          const uint32_t e = im.palette[im.bits == 8 ? im.pixels[size_t(y) * im.stride + x] : Bit(im, x, y)];
          rgb = (e & 0xFF) << 16 | (e & 0xFF00) | (e >> 16 & 0xFF);
        }
        EXPECT_EQ(rgb, c.want[size_t(y) * im.width + x]) << c.name << " at " << x << "," << y;
      }
    std::remove(path.c_str());
  }
}

TEST(HostPages, BrokenAndHugeFilesAreRefused) {
  std::vector<uint8_t> truncated = Text("P6 4 4 255\n");
  truncated.resize(truncated.size() + 10, 0);
  const std::vector<std::vector<uint8_t>> bad = {
      Text("P6 0 4 255\n"),           Text("P5 100000 100000 255\n"), Text("P5 20000 20000 255\n"),
      Text("P3 1 1 255 256 0 0"),     Text("P2 2 2 0 0 0 0 0"),      truncated,
      Text("P7 1 1 255\n"),           Text("GIF89a...."),            Text("P5 -3 2 255\n"),
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string path = TempPath("bad" + std::to_string(i));
    WriteBytes(path, bad[i]);
    PageImage im;
    std::string error;
    EXPECT_FALSE(LoadPageImage(path, &im, &error)) << i;
    EXPECT_FALSE(error.empty()) << i;
    std::remove(path.c_str());
  }
  PageImage im;
  std::string error;
  EXPECT_FALSE(LoadPageImage(TempPath("missing"), &im, &error));
}

// A file cut short is a broken file, whatever the format: libjpeg would fill a JPEG's
// missing rows with grey and call it a page.
TEST(HostPages, FilesCutShortAreRefused) {
  struct Case {
    const char* name;
    sample_images::Bytes whole;
    const char* error;  // null: any reason
  };
  const Case cases[] = {
      {"baseline JPEG", sample_images::MakeJpeg(64, 3, JCS_RGB, false, true), "JPEG data ends before the image"},
      {"progressive JPEG", sample_images::MakeJpeg(64, 3, JCS_RGB, true, true), "JPEG data ends before the image"},
      {"grey JPEG", sample_images::MakeJpeg(64, 1, JCS_GRAYSCALE, false, true), "JPEG data ends before the image"},
      {"PNG", sample_images::MakePng(64, PNG_COLOR_TYPE_RGB, true), nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = TempPath("cut");
    PageImage im;
    std::string error;
    WriteBytes(path, std::vector<uint8_t>(c.whole.begin(), c.whole.end()));
    EXPECT_TRUE(LoadPageImage(path, &im, &error)) << c.name << ": " << error;
    for (size_t keep : {c.whole.size() / 2, c.whole.size() * 9 / 10}) {
      WriteBytes(path, std::vector<uint8_t>(c.whole.begin(), c.whole.begin() + std::ptrdiff_t(keep)));
      EXPECT_FALSE(LoadPageImage(path, &im, &error)) << c.name << " cut to " << keep << " bytes";
      if (c.error != nullptr) {
        EXPECT_EQ(error, c.error) << c.name;
      }
      EXPECT_FALSE(error.empty()) << c.name;
    }
    std::remove(path.c_str());
  }
}

// Small files whose headers claim more than the loader may hold: each is refused with a
// reason before its image is allocated, so the process never grows by the claim (each claim
// here is 0.2 to 1.2 GB).
TEST(HostPages, ImagesPastTheMemoryBoundAreRefusedBeforeTheyAreAllocated) {
  using sample_images::Bytes;
  Bytes rgba16 = sample_images::MakePng(1, PNG_COLOR_TYPE_RGBA);
  rgba16[24] = 16;  // bit depth: the alpha and 16-bit path
  std::vector<uint8_t> short_p5 = Text("P5 15000 15000 255\n");
  short_p5.insert(short_p5.end(), {1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // 16384 x 21846 is the first height at that width whose 24-bit rows pass 1 GiB; the pixel
  // count (358 M) stays within the loader's bound on pixels.
  const Case cases[] = {
      {"PNG RGB past 1 GiB of rows", sample_images::WithPngSize(sample_images::MakePng(1, PNG_COLOR_TYPE_RGB), 16384, 21846),
       "image too large"},
      {"PNG 16-bit RGBA past 1 GiB", sample_images::WithPngSize(rgba16, 16384, 21846), "image too large"},
      {"PNG grey past the pixel bound", sample_images::WithPngSize(sample_images::MakePng(1, PNG_COLOR_TYPE_GRAY), 21000, 20000),
       "image too large"},
      {"JPEG past 1 GiB of rows", sample_images::WithJpegFrame(sample_images::MakeJpeg(16, 3, JCS_RGB, false), 16384, 21846),
       "image too large"},
      // 14000 x 14000 in 4:4:4 needs 0.55 GiB of rows but 1.1 GiB of coefficients.
      {"progressive JPEG past 1 GiB of coefficients",
       sample_images::WithJpegFrame(sample_images::MakeJpeg(16, 3, JCS_RGB, true), 14000, 14000, 0x11), "image too large"},
      {"P6 past 1 GiB of rows", Text("P6 16384 21846 255\n\1\2\3"), "image too large or empty"},
      {"P5 a few bytes short of 225 MB", short_p5, "broken netpbm file"},
  };
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    const std::string path = TempPath("bound");
    WriteBytes(path, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    PageImage im;
    std::string error;
    EXPECT_FALSE(LoadPageImage(path, &im, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(im.pixels.empty()) << c.name;
    std::remove(path.c_str());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KB of peak RSS gained";
}

TEST(HostPages, SampleDocumentIsAPhotoLineArtAndText) {
  const std::string folder = testing::TempDir();
  const auto paths = WriteSampleDocument(folder, 150);
  ASSERT_EQ(paths.size(), 3u);
  const uint32_t want_bits[3] = {24, 1, 8};
  for (size_t i = 0; i < 3; ++i) {
    PageImage im;
    std::string error;
    ASSERT_TRUE(LoadPageImage(paths[i], &im, &error)) << paths[i] << ": " << error;
    EXPECT_EQ(im.bits, want_bits[i]) << paths[i];
    std::remove(paths[i].c_str());
  }
  // Glyphs: ink inside the box, none outside the strokes of a space.
  const GlyphImage a = RenderGlyph('A', 28), space = RenderGlyph(' ', 28);
  EXPECT_GT(a.advance, a.width / 2);
  size_t ink = 0;
  for (uint8_t b : a.rows) ink += __builtin_popcount(b);
  EXPECT_GT(ink, 50u);
  for (uint8_t b : space.rows) EXPECT_EQ(b, 0);
}

}  // namespace
