// rariva-imgproc: runs the driver's image processing over image files, for a person to
// look at what it does.
//
//   rariva-imgproc photo-stats IMAGE [--blob FILE] [--out FOLDER]
//   rariva-imgproc scale IMAGE --x N --y M [--window H] [--out FOLDER]
//   rariva-imgproc noise IMAGE --method block|filter --scale P [--out FOLDER]
//   rariva-imgproc photo IMAGE --mode table|sharpen LEVEL|smooth|tint HUE [--blob FILE] [--dpi E] [--out FOLDER]
//   rariva-imgproc pattern IMAGE --kind K --size S --step T [--landscape] [--gray] [--band N] [--out FOLDER]
//
// Reads a PNG or JPEG, samples it as the drawing hooks sample a source, analyses it and
// prints the photograph-test values, the highlight search, shadow and highlight, scene and
// curve kind and the second stage's result; writes FOLDER/<name>-corrected.png (the image
// through the correction table) and FOLDER/<name>-curves.png (tone curve in red, second
// stage in blue, identity in grey). The noise, photo and pattern commands are described in
// imgproc_noise.cpp, imgproc_photo.cpp and imgproc_pattern.cpp.
#include <cstddef>
#include <cstdio>
// The project's headers define TRUE and FALSE before libjpeg would.
#include "driver/imaging/scaler.h"
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/imaging/photo_corr.h"
#include "tools/imaging/imgproc_io.h"

// Dispatches a command and holds the image input and output that the commands share. Pixels travel
// as tightly packed R, G, B rows in an Image: a reader fills it, the scaler or the photo context
// works from it, and WritePng stores the result. Callers try ReadPng first and fall back to
// ReadJpeg, which sets size and pixels anew. The photo statistics depend on order: gather the
// image, set the options, analyse, and only then read the context's results. Commands return 0 on
// success, 1 on a failure while working and 2 on wrong usage, and main passes that on as the exit
// code.
bool ReadPng(const std::string& path, Image* out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  // Set between the two read calls: the first fills in the file's own format, and this makes the
  // second convert palette, grey or 16-bit files to 8-bit R, G, B. PNG_IMAGE_SIZE depends on it
  // too.
  img.format = PNG_FORMAT_RGB;
  out->width = img.width;
  out->height = img.height;
  out->rgb.resize(PNG_IMAGE_SIZE(img));
  const bool ok = png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}

namespace {

// mgr must stay the first member: libjpeg hands back a pointer to it, which JpegFail casts to the
// whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg's own handler ends the process. An error_exit must not return, so this one jumps back to
// the setjmp in ReadJpeg, which cleans up and reports false.
void JpegFail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

}  // namespace

bool ReadJpeg(const std::string& path, Image* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // Zeroed so that the error path may call jpeg_destroy_decompress even when creation itself
  // failed.
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // Comes after jpeg_std_error, which fills in the default handlers and would overwrite it.
  err.mgr.error_exit = JpegFail;
  // Returns 0 when first called and 1 when JpegFail jumps here. It has to be armed before the
  // first libjpeg call that can fail.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // jpeg_read_header chooses a default colour space, so the choice is made after it and before
  // decompression starts. A grey file is expanded to three channels; a conversion libjpeg lacks
  // ends in JpegFail.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
  // jpeg_read_scanlines advances output_scanline itself, which moves both the loop and the row
  // pointer.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->rgb.data() + static_cast<size_t>(cinfo.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return true;
}

// The row stride of 0 tells libpng that rows are packed, so im.rgb must hold width x height x 3
// bytes.
bool WritePng(const std::string& path, const Image& im) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = im.width;
  img.height = im.height;
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, im.rgb.data(), 0, nullptr) != 0;
}

namespace {

// Plain tetrahedral interpolation in the 17 x 17 x 17 table (grid 0, 16, ..., 240, 255).
void LookUp(const uint8_t* lut, const uint8_t in[3], uint8_t out[3]) {
  int idx[3];
  double f[3];
  for (int c = 0; c < 3; ++c) {
    idx[c] = std::min(in[c] / 16, 15);
    // The last cell is one step narrower, 240 to 255. Input 100 lies in cell 6 (96 to 112) at
    // fraction 4/16 = 0.25; input 255 lies in cell 15 at 15/15 = 1 and so hits the last grid point
    // exactly.
    const int lo = 16 * idx[c], hi = idx[c] == 15 ? 255 : lo + 16;
    f[c] = static_cast<double>(in[c] - lo) / (hi - lo);
  }
  auto at = [&](int dr, int dg, int db, int c) {
    // Red varies slowest and blue fastest, with three output bytes per grid point.
    return lut[3 * (((idx[0] + dr) * 17 + idx[1] + dg) * 17 + idx[2] + db) + c];
  };
  // Walk from the cell's low corner to its high corner along the largest fractions first.
  int order[3] = {0, 1, 2};
  std::sort(order, order + 3, [&](int a, int b) { return f[a] > f[b]; });
  for (int c = 0; c < 3; ++c) {
    int step[3] = {0, 0, 0};
    double prev = at(0, 0, 0, c);
    double weight_prev = 1.0;
    double sum = 0;
    for (int k = 0; k < 3; ++k) {
      step[order[k]] = 1;
      const double cur = at(step[0], step[1], step[2], c);
      // A corner weighs the difference between neighbouring fractions. With R, G, B fractions
      // 0.125, 0.75, 0.5 the walk goes green, blue, red, and the weights are 0.25 for the low
      // corner, then 0.25, 0.375 and 0.125, which add up to 1.
      const double w = weight_prev - f[order[k]];
      sum += w * prev;
      weight_prev = f[order[k]];
      prev = cur;
    }
    sum += weight_prev * prev;
    out[c] = static_cast<uint8_t>(std::clamp(sum + 0.5, 0.0, 255.0));
  }
}

}  // namespace

// An empty file succeeds with an empty vector, which PhotoStats treats like no blob at all.
bool ReadBlob(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rariva-imgproc: cannot read %s\n", path.c_str());
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The folder is cut first, so a dot in a folder name does no harm. Only the last extension goes:
// a/b.c/photo.v2.png gives photo.v2.
std::string Stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: rariva-imgproc photo-stats IMAGE [--blob FILE] [--out FOLDER]\n"
               "       rariva-imgproc scale IMAGE --x N --y M [--window H] [--out FOLDER]\n"
               "       rariva-imgproc noise IMAGE --method block|filter --scale P [--out FOLDER]\n"
               "       rariva-imgproc photo IMAGE --mode table|sharpen LEVEL|smooth|tint HUE [--mode ...]"
               " [--blob FILE] [--dpi E] [--out FOLDER]\n"
               "       rariva-imgproc pattern IMAGE --kind K --size S --step T [--landscape] [--gray] [--band N]"
               " [--out FOLDER]\n");
  return 2;
}

// The scaler's enlargement of im to w x h, in windows of window lines (0: one window) as
// the band loop calls the blit. False when a set-up call refuses.
bool ScalerEnlarge(const Image& im, uint32_t w, uint32_t h, uint32_t window, Image* out) {
  out->width = w, out->height = h;
  out->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  Scaler* s = nullptr;
  if (ScalerCreate(&s, 0, 0, 0) != kScalerOk) return false;
  if (window == 0) window = h;
  bool ok = true;
  for (uint32_t y0 = 0; ok && y0 < h; y0 += window) {
    // The last window is shorter when the height does not divide: 1000 lines in windows of 300 end
    // with one of 100.
    const uint32_t wh = std::min(window, h - y0);
    uint32_t first = 0, below = 0, cols = 0, lines = 0;
    // Geometry is set anew for each window because the scaler is released after each one.
    if (ScalerSetGeometry(s, im.width, im.height, w, h, 3, 24, 0, 2) != kScalerOk ||
        ScalerSetWindow(s, 0, y0, w, wh, &first, &below, &cols, &lines) != kScalerOk) {
      ok = false;
      break;
    }
    // The window call tells how many source lines it needs and how many lie below them, so the
    // start is counted from the bottom: height 100 with 40 below and 12 needed starts at row 48.
    uint32_t sy = im.height - below - lines, oy = y0;
    const uint8_t* line = &im.rgb[(static_cast<size_t>(sy) * im.width + first) * 3];
    for (int r = 0; r != kScalerDone;) {
      // oy can step past the last row before the scaler reports that it is done; the limit keeps
      // the output pointer inside the image.
      r = ScalerProcessLine(s, line, &out->rgb[static_cast<size_t>(std::min(oy, h - 1)) * w * 3]);
      if (r < 1 || r > 4) {
        ok = false;
        break;
      }
      // Bit 1 of the result says that the source line was taken, so the next one is offered;
      // otherwise the scaler gets a null line. Bit 2 below says that an output row was completed.
      line = (r & 1) ? &im.rgb[(static_cast<size_t>(++sy) * im.width + first) * 3] : nullptr;
      if (r != kScalerDone && (r & 2)) ++oy;
    }
    ScalerRelease(s);
  }
  ScalerDestroy(s);
  return ok;
}

// A plain bilinear enlargement with pixel centres aligned, for comparison.
void Bilinear(const Image& im, uint32_t w, uint32_t h, Image* out) {
  out->width = w, out->height = h;
  out->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  for (uint32_t y = 0; y < h; ++y) {
    // Pixel centres lie at half positions. Doubling two rows to four gives -0.25, 0.25, 0.75 and
    // 1.25, limited to 0 and 1 at the ends, so the borders repeat the edge pixel.
    const double sy = std::clamp((y + 0.5) * im.height / h - 0.5, 0.0, im.height - 1.0);
    const uint32_t y0 = static_cast<uint32_t>(sy), y1 = std::min(y0 + 1, im.height - 1);
    const double fy = sy - y0;
    for (uint32_t x = 0; x < w; ++x) {
      const double sx = std::clamp((x + 0.5) * im.width / w - 0.5, 0.0, im.width - 1.0);
      const uint32_t x0 = static_cast<uint32_t>(sx), x1 = std::min(x0 + 1, im.width - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](uint32_t xx, uint32_t yy) { return im.rgb[(static_cast<size_t>(yy) * im.width + xx) * 3 + c]; };
        const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        out->rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
      }
    }
  }
}

int Scale(int argc, char** argv) {
  if (argc < 1) return Usage();
  const std::string image_path = argv[0];
  std::string out_folder = ".";
  unsigned long qx = 0, qy = 0, window = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--x") qx = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--y") qy = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--window") window = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--out") out_folder = argv[++i];
    else return Usage();
  }
  // The factors start at 0, so leaving out --x or --y is refused here. A window of 0 is allowed
  // and means the whole height at once.
  if (qx < 1 || qy < 1 || qx > 64 || qy > 64 || window > 1000000) return Usage();
  Image im;
  if (!ReadPng(image_path, &im) && !ReadJpeg(image_path, &im)) {
    std::fprintf(stderr, "rariva-imgproc: cannot read %s as PNG or JPEG\n", image_path.c_str());
    return 1;
  }
  const uint32_t w = im.width * static_cast<uint32_t>(qx), h = im.height * static_cast<uint32_t>(qy);
  Image scaled, plain;
  if (!ScalerEnlarge(im, w, h, static_cast<uint32_t>(window), &scaled)) {
    std::fprintf(stderr, "rariva-imgproc: the scaler refused %ux%u -> %ux%u\n", im.width, im.height, w, h);
    return 1;
  }
  Bilinear(im, w, h, &plain);
  if (window != 0) {
    // Bands can differ from one window where busy texture chains its codes across a band's
    // first lines: say how many pixels and where.
    Image whole;
    ScalerEnlarge(im, w, h, 0, &whole);
    uint64_t differ = 0;
    // Starts as an inverted range so that the first difference sets both ends; it is printed only
    // when something differs.
    uint32_t first_row = h, last_row = 0;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const size_t at = (static_cast<size_t>(y) * w + x) * 3;
        if (std::memcmp(&whole.rgb[at], &scaled.rgb[at], 3) != 0) {
          ++differ;
          first_row = std::min(first_row, y), last_row = std::max(last_row, y);
        }
      }
    }
    std::printf("windows of %lu lines: %llu of %llu pixels differ from one window", window,
                static_cast<unsigned long long>(differ), static_cast<unsigned long long>(w) * h);
    if (differ != 0) std::printf(" (rows %u..%u)", first_row, last_row);
    std::printf("\n");
  }
  Image side;
  // Both enlargements share one picture: each row holds w pixels from the scaler, then w bilinear
  // ones, which is why the second copy starts w pixels in.
  side.width = 2 * w, side.height = h;
  side.rgb.resize(static_cast<size_t>(side.width) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(&side.rgb[static_cast<size_t>(y) * side.width * 3], &scaled.rgb[static_cast<size_t>(y) * w * 3], w * 3);
    std::memcpy(&side.rgb[(static_cast<size_t>(y) * side.width + w) * 3], &plain.rgb[static_cast<size_t>(y) * w * 3], w * 3);
  }
  const std::string path = out_folder + "/" + Stem(image_path) + "-scale-" + std::to_string(qx) + "x" + std::to_string(qy) + ".png";
  if (!WritePng(path, side)) return 1;
  std::printf("%s: scaler left, bilinear right\n", path.c_str());
  return 0;
}

int PhotoStats(int argc, char** argv) {
  if (argc < 1) return Usage();
  const std::string image_path = argv[0];
  std::string blob_path, out_folder = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--blob" && i + 1 < argc) {
      blob_path = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out_folder = argv[++i];
    } else {
      return Usage();
    }
  }
  Image im;
  if (!ReadPng(image_path, &im) && !ReadJpeg(image_path, &im)) {
    std::fprintf(stderr, "rariva-imgproc: cannot read %s as PNG or JPEG\n", image_path.c_str());
    return 1;
  }
  std::vector<uint8_t> blob;
  if (!blob_path.empty() && !ReadBlob(blob_path, &blob)) return 1;

  PhotoCorrContext* ctx = nullptr;
  if (PhotoCorrCreate(&ctx) != 0) return 1;
  PhotoCorrGatherImage(ctx, im.rgb.data(), im.width, im.height, static_cast<ptrdiff_t>(im.width) * 3,
                       kPhotoPixelRGB);
  const int64_t n = ctx->sampleCount;
  int64_t colours = 0;
  // Each set bit stands for an occupied colour bin, so the bits added up over the 32-bit words
  // give the number of different bins in the image.
  for (size_t w = 0; w < kPhotoOccupancyBytes / 4; ++w) colours += PhotoCorrPopCount(ctx->occupancyBits[w]);
  uint64_t runs = 0;
  uint32_t mean_hist[256];
  uint64_t mean_total = 0;
  for (int i = 0; i < 256; ++i) {
    runs += ctx->levelStats[i].shortRunHist;
    // The histogram is spread over the per-level records, while PhotoCorrFindHighlight wants a
    // plain array of 256 counts.
    mean_hist[i] = ctx->levelStats[i].shortRunMeanHist;
    mean_total += mean_hist[i];
  }
  uint8_t hc = 0, hs = 0;
  const int16_t branch =
      PhotoCorrFindHighlight(mean_hist, static_cast<uint32_t>(std::min<uint64_t>(mean_total, UINT32_MAX)), &hc, &hs);
  std::printf("image          %s: %u x %u, %u rows sampled, %lld pixels\n", image_path.c_str(), im.width, im.height,
              ctx->rowCount, static_cast<long long>(n));
  // Guards the divisions when nothing was sampled. Multiplying first keeps the fraction: 250 grey
  // of 4,000 pixels gives 625 per 10,000.
  if (n > 0) {
    std::printf("shares         coloured %lld %%, gray %lld, flat %lld (per 10,000)\n",
                static_cast<long long>(ctx->colouredCount * 100 / n), static_cast<long long>(ctx->grayCount * 10000 / n),
                static_cast<long long>(ctx->flatRunCount * 10000 / n));
  }
  std::printf("colours D      %lld\nshort runs U   %llu\n", static_cast<long long>(colours),
              static_cast<unsigned long long>(runs));
  std::printf("highlight      Hc %d, Hs %d (branch %d)\n", hc, hs, branch);

  uint16_t options = kPhotoOptFirstStage;
  if (!blob.empty()) options |= kPhotoOptSecondStage;
  PhotoCorrSetOptions(ctx, options, blob.empty() ? nullptr : blob.data(), static_cast<uint32_t>(blob.size()));
  const int16_t result = PhotoCorrAnalyse(ctx);
  std::printf("analysis       %d, allowed mask 0x%04X\n", result, ctx->allowedMask);
  std::printf("shadow         %d (R-Y %d, B-Y %d)\nhighlight      %d\n", ctx->shadowLevel, ctx->shadowRY, ctx->shadowBY,
              ctx->highlightLevel);
  std::printf("scene          %d, curve kind %d, saturation %d/1024\n", ctx->sceneCode, ctx->curveKind,
              ctx->saturationGain);
  // Read after the analysis, so it tells whether the stage still counts as used, not merely
  // whether it was requested.
  const bool second_kept = (ctx->apply.options & kPhotoOptSecondStage) != 0;
  if (blob.empty()) {
    std::printf("second stage   no blob\n");
  } else if (ctx->allowedMask == kPhotoMaskNotPhoto) {
    std::printf("second stage   not reached\n");
  } else {
    // The stage again, with the options it ran with: the same inputs give the same curve.
    const uint16_t after = ctx->apply.options;
    // The requested options are put in for the rerun and the analysed ones put back after it, so
    // the rerun leaves apply.options unchanged.
    ctx->apply.options = options;
    const int16_t r2 = PhotoCorrSecondStage(ctx, result == 0 ? 0 : kPhotoCorrFirstStageFailed);
    ctx->apply.options = after;
    std::printf("second stage   %d, %s\n", r2, second_kept ? "in the table" : "not used");
  }

  int rc = 0;
  // The table belongs to the context, as do the curves plotted below, so PhotoCorrDestroy comes
  // last.
  const auto* lut = static_cast<const uint8_t*>(GetImageBufferData(&ctx->lut));
  if (lut != nullptr) {
    Image out = im;
    // Reads from im and writes to its copy out, pixel by pixel.
    for (size_t p = 0; p < out.rgb.size(); p += 3) LookUp(lut, &im.rgb[p], &out.rgb[p]);
    const std::string path = out_folder + "/" + Stem(image_path) + "-corrected.png";
    if (!WritePng(path, out)) rc = 1;
    std::printf("wrote          %s\n", path.c_str());
  } else {
    std::printf("no correction table\n");
  }
  Image strip{256, 256, std::vector<uint8_t>(256 * 256 * 3, 255)};
  auto plot = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    // Image rows run downwards, so the value is flipped: 0 lands on the bottom row and 200 on row
    // 55.
    y = 255 - std::clamp(y, 0, 255);
    uint8_t* px = &strip.rgb[3 * (static_cast<size_t>(y) * 256 + x)];
    px[0] = r;
    px[1] = g;
    px[2] = b;
  };
  for (int x = 0; x < 256; ++x) {
    plot(x, x, 190, 190, 190);
    if (second_kept) plot(x, ctx->secondCurve[x], 0, 0, 230);
    // Drawn last, so the tone curve covers the second stage and the grey diagonal where they meet.
    plot(x, ctx->toneCurve[x], 220, 0, 0);
  }
  const std::string curves = out_folder + "/" + Stem(image_path) + "-curves.png";
  if (!WritePng(curves, strip)) rc = 1;
  std::printf("wrote          %s\n", curves.c_str());
  PhotoCorrDestroy(ctx);
  return rc;
}

}  // namespace

// The program and command names are skipped, so a handler finds the image path in argv[0] and its
// options from argv[1] on.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::strcmp(argv[1], "photo-stats") == 0) return PhotoStats(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "scale") == 0) return Scale(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "noise") == 0) return NoiseCommand(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "photo") == 0) return PhotoCommand(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "pattern") == 0) return PatternCommand(argc - 2, argv + 2);
  return Usage();
}
