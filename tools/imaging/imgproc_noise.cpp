// rariva-imgproc noise IMAGE --method block|filter --scale P [--out FOLDER]
//
// Runs the noise filter over an image as the drawing hooks would at P percent: the image as
// B, G, R rows through the line protocol, once in place and once into a copy (the two must
// agree). Writes FOLDER/<name>-noise-<method>.png and FOLDER/<name>-noise-<method>-diff.png
// (128 + 8 x the change per channel, so that grey is unchanged) and prints what changed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/imaging/noise_filter.h"
#include "tools/imaging/imgproc_io.h"

namespace {

constexpr uint32_t kTileWidth = 16384;  // within the filter's 65,535-byte planar lines
constexpr int kDiffGain = 8;

int NoiseUsage() {
  std::fprintf(stderr, "usage: rariva-imgproc noise IMAGE --method block|filter --scale P [--out FOLDER]\n");
  return 2;
}

// Filters the tile at (x0, y0) of a B, G, R image with stride bytes a row from in into out
// (the same buffer for in place). Returns the set-up's result.
int FilterTile(NoiseFilterHandle* h, const uint8_t* in, uint8_t* out, size_t stride, uint32_t x0, uint32_t y0,
               uint32_t w, uint32_t rows, int32_t percent, uint16_t mode) {
  const int rc = NoiseFilterSetup(h, w, rows, percent, percent, 3, kNoiseOrderBgr, mode);
  if (rc == kNoiseOk) {
    uint32_t yi = 0, yo = 0;
    uint16_t bits = kNoiseInputTaken;
    do {
      const uint8_t* src = (bits & kNoiseInputTaken) ? in + (y0 + yi) * stride + size_t(x0) * 3 : nullptr;
      bits = NoiseFilterProcessLine(h, src, out + (y0 + yo) * stride + size_t(x0) * 3);
      if (bits & kNoiseInputTaken) ++yi;
      if (bits & kNoiseOutputWritten) ++yo;
    } while (bits != kNoiseDone && yo <= rows);
  }
  NoiseFilterFinish(h);
  return rc;
}

// The whole image in tiles; the first refusal is returned (its tile stays unfiltered).
int FilterImage(NoiseFilterHandle* h, const uint8_t* in, uint8_t* out, uint32_t width, uint32_t height,
                int32_t percent, uint16_t mode) {
  const size_t stride = size_t(width) * 3;
  int first = kNoiseOk;
  for (uint32_t y0 = 0; y0 < height; y0 += kNoiseMaxSide) {
    for (uint32_t x0 = 0; x0 < width; x0 += kTileWidth) {
      const int rc = FilterTile(h, in, out, stride, x0, y0, std::min(kTileWidth, width - x0),
                                std::min(kNoiseMaxSide, height - y0), percent, mode);
      if (first == kNoiseOk) first = rc;
    }
  }
  return first;
}

}  // namespace

int NoiseCommand(int argc, char** argv) {
  if (argc < 1) return NoiseUsage();
  const std::string image_path = argv[0];
  std::string method, out_folder = ".";
  long percent = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--method" && i + 1 < argc) {
      method = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      char* end = nullptr;
      percent = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || percent < 1 || percent > 1000000) return NoiseUsage();
    } else if (a == "--out" && i + 1 < argc) {
      out_folder = argv[++i];
    } else {
      return NoiseUsage();
    }
  }
  if ((method != "block" && method != "filter") || percent < 0) return NoiseUsage();
  const uint16_t mode = method == "block" ? kNoiseModeBlockYcc : kNoiseModeFilterYcc;
  Image im;
  if (!ReadPng(image_path, &im) && !ReadJpeg(image_path, &im)) {
    std::fprintf(stderr, "rariva-imgproc: cannot read %s as PNG or JPEG\n", image_path.c_str());
    return 1;
  }
  std::vector<uint8_t> bgr(im.rgb.size());
  for (size_t p = 0; p < bgr.size(); p += 3) {
    bgr[p] = im.rgb[p + 2];
    bgr[p + 1] = im.rgb[p + 1];
    bgr[p + 2] = im.rgb[p];
  }
  NoiseFilterHandle* h = nullptr;
  if (NoiseFilterCreate(&h) != kNoiseOk) return 1;
  // A page's generator runs on from rectangle to rectangle: each run starts a page.
  std::vector<uint8_t> copy(bgr.size(), 0);
  const int rc_copy = FilterImage(h, bgr.data(), copy.data(), im.width, im.height, int32_t(percent), mode);
  h->nfh_Seed = kNoiseSeedStart;
  std::vector<uint8_t> inplace = bgr;
  const int rc_inplace = FilterImage(h, inplace.data(), inplace.data(), im.width, im.height, int32_t(percent), mode);
  NoiseFilterDestroy(h);
  std::printf("image          %s: %u x %u, %s at %ld %%\n", image_path.c_str(), im.width, im.height, method.c_str(),
              percent);
  std::printf("set-up         %d (in place %d)\n", rc_copy, rc_inplace);
  if (rc_copy != kNoiseOk) std::printf("refused        the image passes unfiltered\n");
  const bool same = rc_copy != kNoiseOk || copy == inplace;
  std::printf("in place       %s the copy\n", same ? "equals" : "DIFFERS FROM");
  const std::vector<uint8_t>& result = rc_copy == kNoiseOk ? copy : bgr;
  Image out{im.width, im.height, std::vector<uint8_t>(im.rgb.size())};
  Image diff{im.width, im.height, std::vector<uint8_t>(im.rgb.size())};
  uint64_t changed = 0, total_abs = 0;
  for (size_t p = 0; p < result.size(); p += 3) {
    bool any = false;
    for (int c = 0; c < 3; ++c) {
      const uint8_t v = result[p + 2 - c];  // back to R, G, B
      const int d = int(v) - int(im.rgb[p + c]);
      out.rgb[p + c] = v;
      diff.rgb[p + c] = uint8_t(std::clamp(128 + kDiffGain * d, 0, 255));
      total_abs += uint64_t(std::abs(d));
      any = any || d != 0;
    }
    changed += any ? 1 : 0;
  }
  const uint64_t pixels = uint64_t(im.width) * im.height;
  std::printf("changed        %llu of %llu pixels, mean |change| %.3f a channel\n",
              static_cast<unsigned long long>(changed), static_cast<unsigned long long>(pixels),
              pixels == 0 ? 0.0 : double(total_abs) / (3.0 * double(pixels)));
  const std::string base = out_folder + "/" + Stem(image_path) + "-noise-" + method;
  int rc = same ? 0 : 1;
  if (!WritePng(base + ".png", out) || !WritePng(base + "-diff.png", diff)) rc = 1;
  std::printf("wrote          %s.png\nwrote          %s-diff.png\n", base.c_str(), base.c_str());
  return rc;
}
