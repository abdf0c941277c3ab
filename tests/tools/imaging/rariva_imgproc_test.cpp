#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/driver/imaging/photo_blob.h"
#include "tests/support/photo_scene.h"

namespace {

std::string TempFolder() {
  char tmpl[] = "/tmp/rariva-imgproc-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

bool WritePng(const std::string& path, const PhotoScene& s) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(s.width);
  img.height = static_cast<png_uint_32>(s.height);
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, s.rgb.data(), 0, nullptr) != 0;
}

bool ReadPng(const std::string& path, png_uint_32* w, png_uint_32* h, std::vector<uint8_t>* rgb) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(img));
  *w = img.width;
  *h = img.height;
  const bool ok = png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}

std::string RunTool(const std::string& args, int* status) {
  std::string out;
  FILE* p = popen((std::string(RARIVA_IMGPROC) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  *status = pclose(p);
  return out;
}

TEST(RarivaImgproc, PhotoStatsOfAPhotoLikeScene) {
  const std::string dir = TempFolder();
  ASSERT_FALSE(dir.empty());
  const PhotoScene scene = MakePhotoScene(700, 500, 11);
  ASSERT_TRUE(WritePng(dir + "/scene.png", scene));
  const std::vector<uint8_t> blob = MakeBlob(2, 50, 150, {{255, {{255, 120, {PowerRecord(255)}}}}});
  FILE* f = std::fopen((dir + "/blob.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(blob.data(), 1, blob.size(), f);
  std::fclose(f);
  int status = -1;
  const std::string out = RunTool("photo-stats " + dir + "/scene.png --blob " + dir + "/blob.bin --out " + dir, &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* field : {"shares", "colours D", "short runs U", "Hc", "shadow", "scene", "second stage"}) {
    EXPECT_NE(out.find(field), std::string::npos) << field << "\n" << out;
  }
  png_uint_32 w = 0, h = 0;
  std::vector<uint8_t> corrected;
  ASSERT_TRUE(ReadPng(dir + "/scene-corrected.png", &w, &h, &corrected)) << out;
  EXPECT_EQ(w, 700u);
  EXPECT_EQ(h, 500u);
  std::vector<uint8_t> curves;
  ASSERT_TRUE(ReadPng(dir + "/scene-curves.png", &w, &h, &curves));
  EXPECT_EQ(w, 256u);
  // A file that is no image fails cleanly.
  EXPECT_NE(RunTool("photo-stats " + dir + "/blob.bin", &status).find("cannot read"), std::string::npos);
  EXPECT_NE(status, 0);
  EXPECT_NE(RunTool("frobnicate", &status).find("usage"), std::string::npos);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(RarivaImgproc, NoiseFiltersAPhotoBothWays) {
  const std::string dir = TempFolder();
  ASSERT_FALSE(dir.empty());
  PhotoScene scene = MakePhotoScene(120, 90, 5);
  uint32_t noise = 12345;
  for (uint8_t& v : scene.rgb) {
    noise = noise * 1103515245u + 12345u;
    v = uint8_t(std::clamp(int(v) + int((noise >> 16) % 21) - 10, 0, 255));
  }
  ASSERT_TRUE(WritePng(dir + "/noisy.png", scene));
  for (const char* method : {"block", "filter"}) {
    int status = -1;
    const std::string out = RunTool(std::string("noise ") + dir + "/noisy.png --method " + method +
                                        " --scale 100 --out " + dir, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("in place       equals the copy"), std::string::npos) << out;
    png_uint_32 w = 0, h = 0;
    std::vector<uint8_t> result, diff;
    ASSERT_TRUE(ReadPng(dir + "/noisy-noise-" + method + ".png", &w, &h, &result)) << out;
    EXPECT_EQ(w, 120u);
    EXPECT_EQ(h, 90u);
    EXPECT_NE(result, scene.rgb);
    ASSERT_TRUE(ReadPng(dir + "/noisy-noise-" + method + "-diff.png", &w, &h, &diff));
    for (size_t i = 0; i < diff.size(); ++i) {
      ASSERT_EQ(diff[i], std::clamp(128 + 8 * (int(result[i]) - int(scene.rgb[i])), 0, 255)) << i;
    }
  }
  int status = -1;
  // Block mode refuses 1300 %: reported, the image passes unfiltered.
  const std::string refused =
      RunTool("noise " + dir + "/noisy.png --method block --scale 1300 --out " + dir, &status);
  EXPECT_NE(refused.find("set-up         4"), std::string::npos) << refused;
  EXPECT_NE(RunTool("noise " + dir + "/noisy.png --method median --scale 100", &status).find("usage"),
            std::string::npos);
  EXPECT_NE(status, 0);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
