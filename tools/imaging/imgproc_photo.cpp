// rariva-imgproc photo IMAGE --mode table|sharpen LEVEL|smooth|tint HUE [--mode ...] [--blob FILE] [--dpi E]
//                 [--out FOLDER]
//
// Analyses the image as the drawing hooks' glue does (sampled B, G, R rows, the option blob
// when given) and runs it through the real apply pass, line by line, in each mode asked for:
// the correction table (with the second stage when the blob built it), sharpening at a level
// (resampled about the device's E dpi, 600 by default, the image printed 1:1), chroma
// smoothing, or the monochrome tint at a hue. Writes FOLDER/<name>-photo-<mode>.png, by
// default beside the input, and prints what the pass did.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/imaging/photo_corr.h"
#include "driver/imaging/photo_corr_apply.h"
#include "tools/imaging/imgproc_io.h"

namespace {

constexpr uint32_t kMaxSide = 65535;  // the pass's 16-bit sizes
constexpr long kDefaultDpi = 600;

int PhotoUsage() {
  std::fprintf(stderr,
               "usage: rariva-imgproc photo IMAGE --mode table|sharpen LEVEL|smooth|tint HUE [--mode ...]"
               " [--blob FILE] [--dpi E] [--out FOLDER]\n");
  return 2;
}

struct Mode {
  std::string name;     // for the file name
  uint16_t options;     // of the pass
  int16_t hue;          // tint
  uint16_t level;       // sharpness
};

// The pass over the whole image, B, G, R in place. Returns the lines written, or -1 when the
// set-up refused and -2 on a failed step.
long RunPass(PhotoCorrContext* ctx, std::vector<uint8_t>* bgr, uint32_t w, uint32_t h, long dpi, const Mode& m) {
  if (PhotoCorrBeginApply(ctx, uint16_t(w), uint16_t(h), uint16_t(w), uint16_t(h), int16_t(dpi), m.options) < 0)
    return -1;
  const size_t stride = size_t(w) * 3;
  uint32_t sy = 0, dy = 0;
  long written = 0;
  long result = -2;
  for (;;) {
    uint8_t* src = bgr->data() + std::min(sy, h - 1) * stride;
    uint8_t* dst = bgr->data() + std::min(dy, h - 1) * stride;
    const uint16_t r = PhotoCorrProcessLine(ctx, src, dst, uint16_t(w), 3, kPhotoPixelBGR, m.hue, m.level);
    if (r == kPhotoStepError) break;
    if (r & kPhotoStepSource) ++sy;
    if (r & kPhotoStepDest) ++dy, ++written;
    if (r & kPhotoStepDone) {
      result = written;
      break;
    }
  }
  PhotoCorrEndApply(ctx);
  return result;
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int PhotoCommand(int argc, char** argv) {
  if (argc < 1) return PhotoUsage();
  const std::string image_path = argv[0];
  std::string blob_path, out_folder = Folder(image_path);
  long dpi = kDefaultDpi;
  std::vector<Mode> modes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return PhotoUsage();
    if (a == "--mode") {
      const std::string m = argv[++i];
      if (m == "table") {
        modes.push_back({"table", uint16_t(kPhotoOptFirstStage | kPhotoOptSecondStage), 0, 0});
      } else if (m == "smooth") {
        modes.push_back({"smooth", uint16_t(kPhotoOptChromaSmooth | kPhotoOptFirstStage), 0, 0});
      } else if ((m == "sharpen" || m == "tint") && i + 1 < argc) {
        const long v = std::strtol(argv[++i], nullptr, 10);
        if (m == "sharpen" && v >= 0 && v <= 65535)
          modes.push_back({"sharpen" + std::to_string(v), uint16_t(kPhotoOptSharpen | kPhotoOptFirstStage), 0,
                           uint16_t(v)});
        else if (m == "tint" && v >= -1 && v < 360)
          modes.push_back({"tint" + std::to_string(v), kPhotoOptTint, int16_t(v), 0});
        else
          return PhotoUsage();
      } else {
        return PhotoUsage();
      }
    } else if (a == "--blob") {
      blob_path = argv[++i];
    } else if (a == "--dpi") {
      dpi = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--out") {
      out_folder = argv[++i];
    } else {
      return PhotoUsage();
    }
  }
  if (modes.empty() || dpi < 1 || dpi > 32767) return PhotoUsage();
  Image im;
  if ((!ReadPng(image_path, &im) && !ReadJpeg(image_path, &im)) || im.width == 0 || im.height == 0) {
    std::fprintf(stderr, "rariva-imgproc: cannot read %s as PNG or JPEG\n", image_path.c_str());
    return 1;
  }
  if (im.width > kMaxSide || im.height > kMaxSide) {
    std::fprintf(stderr, "rariva-imgproc: %u x %u is larger than the pass takes\n", im.width, im.height);
    return 1;
  }
  std::vector<uint8_t> blob;
  if (!blob_path.empty() && !ReadBlob(blob_path, &blob)) return 1;
  std::vector<uint8_t> source(im.rgb.size());
  for (size_t i = 0; i < source.size(); i += 3)
    source[i] = im.rgb[i + 2], source[i + 1] = im.rgb[i + 1], source[i + 2] = im.rgb[i];

  // The glue's analysis: the sampled source, then the options the pass may use.
  PhotoCorrContext* ctx = nullptr;
  if (PhotoCorrCreate(&ctx) != 0) return 1;
  PhotoCorrGatherImage(ctx, source.data(), im.width, im.height, ptrdiff_t(im.width) * 3, kPhotoPixelBGR);
  uint16_t options = kPhotoOptFirstStage | kPhotoOptSharpen | kPhotoOptChromaSmooth | kPhotoOptTint;
  if (!blob.empty()) options |= kPhotoOptSecondStage;
  PhotoCorrSetOptions(ctx, options, blob.empty() ? nullptr : blob.data(), uint32_t(blob.size()));
  const int16_t analysis = PhotoCorrAnalyse(ctx);
  std::printf("image          %s: %u x %u at %ld dpi\n", image_path.c_str(), im.width, im.height, dpi);
  std::printf("analysis       %d, allowed mask 0x%04X, scene %d\n", analysis, ctx->allowedMask, ctx->sceneCode);

  int rc = 0;
  for (const Mode& m : modes) {
    std::vector<uint8_t> bgr = source;
    const long lines = RunPass(ctx, &bgr, im.width, im.height, dpi, m);
    if (lines < 0) {
      std::printf("%-14s %s\n", m.name.c_str(), lines == -1 ? "refused by the set-up (not allowed for this image)" : "failed");
      rc = 1;
      continue;
    }
    Image out{im.width, im.height, std::vector<uint8_t>(bgr.size())};
    uint64_t changed = 0;
    for (size_t i = 0; i < bgr.size(); i += 3) {
      out.rgb[i] = bgr[i + 2], out.rgb[i + 1] = bgr[i + 1], out.rgb[i + 2] = bgr[i];
      changed += std::memcmp(&bgr[i], &source[i], 3) != 0;
    }
    const std::string path = out_folder + "/" + Stem(image_path) + "-photo-" + m.name + ".png";
    if (!WritePng(path, out)) {
      std::fprintf(stderr, "rariva-imgproc: cannot write %s\n", path.c_str());
      rc = 1;
      continue;
    }
    std::printf("%-14s %ld lines, %llu of %llu pixels changed, wrote %s\n", m.name.c_str(), lines,
                static_cast<unsigned long long>(changed), static_cast<unsigned long long>(im.width) * im.height,
                path.c_str());
  }
  PhotoCorrDestroy(ctx);
  return rc;
}
