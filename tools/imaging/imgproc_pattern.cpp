// rariva-imgproc pattern IMAGE --kind K --size S --step T [--landscape] [--gray] [--band N] [--out FOLDER]
//
// Puts the image (fitted, centred on white) into the source cell of an A4 page at 600 dpi,
// runs the colour-adjustment pattern print over the sheet band by band as the page flow does
// and writes FOLDER/<name>-pattern-k<K>s<S>t<T>[-landscape].png for a person to look at. In
// landscape the sheet is written as the bands hold it (landscape).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ddi/surface_utils.h"
#include "driver/imaging/pattern_print.h"
#include "tools/imaging/imgproc_io.h"

namespace {

// The image goes through four stages: it is read as R, G, B, placed as B, G, R into one cell of a
// white page, rendered band by band in a shared bitmap, and turned back to R, G, B for the PNG.
// The page buffer carries the data from stage to stage: each band is copied out of it, changed in
// place and copied back. The pattern object hangs on a device record built by hand, so the record
// is filled before the object is created and configured, and the object's page state is reset
// before the first band.
constexpr uint32_t kA4Width = 4960, kA4Height = 7016;  // 210 x 297 mm at 600 dpi
constexpr uint32_t kDefaultBand = 256;

int PatternUsage() {
  std::fprintf(stderr,
               "usage: rariva-imgproc pattern IMAGE --kind K --size S --step T [--landscape] [--gray] [--band N]"
               " [--out FOLDER]\n");
  return 2;
}

// The image fitted into r of the page (B, G, R rows), keeping its shape, nearest pixel.
void PlaceImage(const Image& im, const RECTL& r, uint32_t page_w, std::vector<uint8_t>* page) {
  const double cw = r.right - r.left, ch = r.bottom - r.top;
  // The smaller ratio lets both sides fit. A 400 x 200 image in a 1000 x 800 cell gives min(2.5,
  // 4) = 2.5, so it covers 1000 x 500 and starts 150 rows below the cell's top.
  const double scale = std::min(cw / im.width, ch / im.height);
  // A very long, thin image could shrink to 0 on its short side; it keeps at least one pixel.
  const LONG w = std::max<LONG>(1, LONG(im.width * scale)), h = std::max<LONG>(1, LONG(im.height * scale));
  const LONG x0 = r.left + LONG((cw - w) / 2), y0 = r.top + LONG((ch - h) / 2);
  for (LONG y = 0; y < h; ++y) {
    // Maps back by dividing: at scale 2.5 the rows 0, 1, 2 take source row 0 and row 3 takes row
    // 1. The limit stops rounding from reaching past the last row.
    const uint32_t sy = std::min<uint32_t>(im.height - 1, uint32_t(y / scale));
    for (LONG x = 0; x < w; ++x) {
      const uint32_t sx = std::min<uint32_t>(im.width - 1, uint32_t(x / scale));
      const uint8_t* in = &im.rgb[(size_t(sy) * im.width + sx) * 3];
      uint8_t* out = &(*page)[(size_t(y0 + y) * page_w + size_t(x0 + x)) * 3];
      out[0] = in[2], out[1] = in[1], out[2] = in[0];
    }
  }
}

}  // namespace

int PatternCommand(int argc, char** argv) {
  if (argc < 1) return PatternUsage();
  const std::string image_path = argv[0];
  std::string out_folder = ".";
  // -1 marks an option not given; the range test below then refuses it, so all three are required.
  long kind = -1, size = -1, step = -1;
  unsigned long band_size = kDefaultBand;
  bool landscape = false, gray = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The two switches take no value, so they are handled before the test that a value follows and
    // may stand last.
    if (a == "--landscape") {
      landscape = true;
      continue;
    }
    if (a == "--gray") {
      gray = true;
      continue;
    }
    if (i + 1 >= argc) return PatternUsage();
    if (a == "--kind") kind = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--size") size = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--step") step = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--band") band_size = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--out") out_folder = argv[++i];
    else return PatternUsage();
  }
  // A band size of 0 would keep the band loop from ever advancing.
  if (kind < 0 || kind > 2 || size < 0 || size > 2 || step < 0 || step > 2 || band_size < 1 || band_size > kA4Height)
    return PatternUsage();
  Image im;
  // The sizes are divisors in PlaceImage, so an empty image has to stop here.
  if ((!ReadPng(image_path, &im) && !ReadJpeg(image_path, &im)) || im.width == 0 || im.height == 0) {
    std::fprintf(stderr, "rariva-imgproc: cannot read %s as PNG or JPEG\n", image_path.c_str());
    return 1;
  }

  // A device record as the driver core makes it for an A4 job at 600 dpi without margins.
  std::vector<uint8_t> block(kPdevBytes);
  // The record is a view into block, which owns the memory and must outlive each use of pdev.
  Pdev* pdev = reinterpret_cast<Pdev*>(block.data());
  pdev->pd_Magic = kPdevMagic;
  pdev->pd_Version = kPdevVersion;
  // The settings words lie directly behind the record in the same block, zero from the vector's
  // construction.
  pdev->pd_Settings = reinterpret_cast<uint32_t*>(block.data() + sizeof(Pdev));
  pdev->pd_SettingsCount = kPdevSettingsWords;
  const uint32_t orientation = landscape ? kOrientLandscape : 0;
  const uint32_t w = landscape ? kA4Height : kA4Width, h = landscape ? kA4Width : kA4Height;
  pdev->pd_Orientation = static_cast<uint16_t>(orientation);
  pdev->pd_PaperWidth = pdev->pd_PrintableWidth = pdev->pd_ImageWidth = w;
  pdev->pd_PaperHeight = pdev->pd_PrintableHeight = pdev->pd_ImageHeight = h;
  pdev->pd_PatternKind = static_cast<uint16_t>(kind);
  // The --size value travels in pd_PatternCount.
  pdev->pd_PatternCount = static_cast<uint16_t>(size);
  pdev->pd_PatternStep = static_cast<uint16_t>(step);
  if (!PatternPrintCreate(pdev) || !PatternPrintConfigure(pdev, gray ? TRUE : FALSE)) {
    std::fprintf(stderr, "rariva-imgproc: the pattern print refused the settings\n");
    return 1;
  }
  auto* o = static_cast<PatternPrintObject*>(pdev->pd_PatternPrint);
  RECTL source{};
  // Cell 0 is where the source image belongs; its rectangle depends on the configured layout, so
  // it is asked for only after PatternPrintConfigure.
  PatternPrintCellRect(o, orientation, 0, &source);
  std::vector<uint8_t> page(size_t(w) * h * 3, 0xFF);
  PlaceImage(im, source, w, &page);

  // Bands down the page, or across it in landscape, through a band bitmap of the stand-in.
  const bool vertical = !landscape;
  const uint32_t extent = vertical ? h : w;
  // One bitmap, sized for a full band, serves all bands: 4960 x 256 in portrait and 256 x 4960 in
  // landscape by default.
  const LONG bw = LONG(vertical ? w : std::min<uint32_t>(uint32_t(band_size), w));
  const LONG bh = LONG(vertical ? std::min<uint32_t>(uint32_t(band_size), h) : h);
  SURFOBJ* band = TempBitmapCreate({bw, bh}, 0, BMF_24BPP, BMF_TOPDOWN);
  if (band == nullptr) {
    PatternPrintDestroy(o);
    return 1;
  }
  PatternPrintResetPage(pdev);
  bool ok = true;
  for (uint32_t done = 0; ok && done < extent; done += uint32_t(band_size)) {
    // The last band takes what is left: 7016 rows in bands of 256 make 27 full bands and one of
    // 104.
    const uint32_t n = std::min<uint32_t>(uint32_t(band_size), extent - done);
    pdev->pd_BandLeft = vertical ? 0 : int32_t(done);
    pdev->pd_BandTop = vertical ? int32_t(done) : 0;
    pdev->pd_BandCx = vertical ? w : n, pdev->pd_BandCy = vertical ? n : h;
    auto* bits = static_cast<uint8_t*>(band->pvScan0);
    const size_t row_bytes = size_t(pdev->pd_BandCx) * 3;
    // Rows are copied singly because the bitmap's stride can exceed the band's row: the last
    // landscape band has 104 x 3 = 312 bytes a row in a bitmap 256 pixels wide.
    for (uint32_t y = 0; y < pdev->pd_BandCy; ++y)
      std::memcpy(bits + ptrdiff_t(y) * band->lDelta,
                  &page[((size_t(y) + pdev->pd_BandTop) * w + size_t(pdev->pd_BandLeft)) * 3], row_bytes);
    ok = PatternPrintRenderBand(band, pdev) != FALSE;
    for (uint32_t y = 0; y < pdev->pd_BandCy; ++y)
      std::memcpy(&page[((size_t(y) + pdev->pd_BandTop) * w + size_t(pdev->pd_BandLeft)) * 3],
                  bits + ptrdiff_t(y) * band->lDelta, row_bytes);
  }
  TempBitmapDelete(band);
  if (!ok) {
    std::fprintf(stderr, "rariva-imgproc: a band failed; the pattern print was dropped\n");
    return 1;
  }
  // Reads the cell count from the object, so it must come before PatternPrintDestroy.
  std::printf("layout         kind %ld, size %ld, step %ld: %u cells of %ld x %ld pixels on %u x %u\n", kind, size, step,
              o->ppo_CellCount, long(source.right - source.left), long(source.bottom - source.top), w, h);
  PatternPrintDestroy(o);
  pdev->pd_PatternPrint = nullptr;

  Image sheet{w, h, std::vector<uint8_t>(page.size())};
  for (size_t i = 0; i < page.size(); i += 3) {
    sheet.rgb[i] = page[i + 2], sheet.rgb[i + 1] = page[i + 1], sheet.rgb[i + 2] = page[i];
  }
  const std::string path = out_folder + "/" + Stem(image_path) + "-pattern-k" + std::to_string(kind) + "s" +
                           std::to_string(size) + "t" + std::to_string(step) + (landscape ? "-landscape" : "") + ".png";
  if (!WritePng(path, sheet)) {
    std::fprintf(stderr, "rariva-imgproc: cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("wrote          %s\n", path.c_str());
  return 0;
}
