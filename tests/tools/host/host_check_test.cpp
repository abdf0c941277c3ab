// The host's --check beyond the colour portrait page: grey jobs, which this printer model
// prints on its 1-bit band with colour and grey sources halftoned, and landscape pages,
// which reach the engine turned a quarter. The driver's halftone is held against the
// ordered dither's own counts, the turn against where a marked corner lands.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/host/host_run.h"
#include "tests/tools/host/host_tap.h"

namespace {

// A binary netpbm file: P6 with 3 bytes a pixel, P5 with 1.
void WritePnm(const std::string& path, int w, int h, int channels, const std::vector<uint8_t>& px) {
  std::ofstream f(path, std::ios::binary);
  f << (channels == 3 ? "P6\n" : "P5\n") << w << " " << h << "\n255\n";
  f.write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
}

// A photograph-like colour scene (smooth gradients and detail), w x h, 3 bytes a pixel.
std::vector<uint8_t> Scene(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 255 / (w - 1));
      p[1] = uint8_t(y * 255 / (h - 1));
      p[2] = uint8_t((x * 7 + y * 13) % 256);
    }
  return px;
}

class HostCheck : public HostFolderTest {};

// Before: every grey job DIFFERS, its reference holding the 1-bit palette's indexes 0 and 1
// as grey levels and copying colour sources to the nearest of black and white where the
// driver halftones them.
TEST_F(HostCheck, GreyJobsMatchTheirReferenceOnTheHalftonedBand) {
  const int w = 120, h = 90;
  const std::vector<uint8_t> colour = Scene(w, h);
  std::vector<uint8_t> grey(size_t(w) * h), bilevel(size_t(w) * h);
  for (size_t i = 0; i < grey.size(); ++i) {
    grey[i] = uint8_t((colour[3 * i] + colour[3 * i + 1] + colour[3 * i + 2]) / 3);
    bilevel[i] = grey[i] < 128 ? 0 : 255;
  }
  WritePnm(dir_ + "/colour.ppm", w, h, 3, colour);
  WritePnm(dir_ + "/grey.pgm", w, h, 1, grey);
  {
    std::ofstream f(dir_ + "/bilevel.pbm", std::ios::binary);
    f << "P4\n" << w << " " << h << "\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; x += 8) {
        uint8_t b = 0;
        for (int k = 0; k < 8 && x + k < w; ++k) b |= uint8_t(bilevel[size_t(y) * w + x + k] == 0) << (7 - k);
        f.put(char(b));
      }
  }
  const struct {
    const char* page;
    const char* place;
  } kCases[] = {{"colour.ppm", "actual"}, {"grey.pgm", "actual"}, {"bilevel.pbm", "actual"},
                {"colour.ppm", "fit"},    {"bilevel.pbm", "fit"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.place);
    EXPECT_EQ(Host(std::string("--dpi 300 --grey --check --place ") + c.place + " --out " + dir_ + "/job.prn " + dir_ +
                   "/" + c.page),
              0)
        << err_;
    EXPECT_NE(err_.find("check: page 1: matches"), std::string::npos) << err_;
    TapPage tap;
    ASSERT_TRUE(ReadFirstTapPage(dir_ + "/job.prn.tap", &tap));
    EXPECT_EQ(tap.Bpp(), 1u);  // a grey page
  }
  // A model whose band capabilities (item 4152) allow no 1-bit band: the grey job goes on the
  // 8-bit grey band, or, allowing neither, on the 24-bit band with the driver's grey feed.
  const std::string kBands[] = {"80000000" "10000000" + std::string(48, '0'), std::string(64, '0')};
  for (const std::string& caps : kBands)
    for (const char* page : {"colour.ppm", "grey.pgm"}) {
      SCOPED_TRACE(caps.substr(0, 2) + " " + page);
      EXPECT_EQ(Host("--dpi 300 --grey --check --place actual --cap 4152=" + caps + " --out " + dir_ + "/job.prn " +
                     dir_ + "/" + page),
                0)
          << err_;
      EXPECT_NE(err_.find("check: page 1: matches"), std::string::npos) << err_;
    }
}

// The driver's halftone of flat greys, against the 8 x 8 ordered dither's definition: a
// level g (0 < g < 255) turns a pixel white where g x 128 > (2t + 1) x 255 for the pixel's
// threshold t of 0 ... 63, so every 8 x 8 square holds that many whites whatever its
// position; 0 is all black and 255 all white. The same for a colour and a grey source.
TEST_F(HostCheck, FlatGreysAreHalftonedToTheirShareOfWhite) {
  const uint8_t kLevels[] = {0, 64, 128, 192, 255};
  const int kWhitesPer64[] = {0, 16, 32, 48, 64};
  const int stripe = 64, n = 5, w = stripe * n, h = 64;
  std::vector<uint8_t> rgb(size_t(w) * h * 3), grey(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      grey[size_t(y) * w + x] = kLevels[x / stripe];
      for (int c = 0; c < 3; ++c) rgb[(size_t(y) * w + x) * 3 + c] = kLevels[x / stripe];
    }
  WritePnm(dir_ + "/flat.ppm", w, h, 3, rgb);
  WritePnm(dir_ + "/flat.pgm", w, h, 1, grey);
  for (const char* page : {"flat.ppm", "flat.pgm"}) {
    SCOPED_TRACE(page);
    ASSERT_EQ(Host("--dpi 300 --grey --place actual --tap " + dir_ + "/flat.tap --out " + dir_ + "/job.prn " + dir_ + "/" +
                   page),
              0)
        << err_;
    TapPage tap;
    ASSERT_TRUE(ReadFirstTapPage(dir_ + "/flat.tap", &tap));
    ASSERT_EQ(tap.Bpp(), 1u);
    const uint32_t left = (tap.head.ttp_Width - uint32_t(w)) / 2;  // placed centred at the top
    for (int k = 0; k < n; ++k) {
      // 48 x 48 inside the stripe, clear of the frame and the neighbours: 36 squares.
      int whites = 0, others = 0;
      for (uint32_t y = 8; y < 56; ++y)
        for (uint32_t x = left + uint32_t(k * stripe) + 8; x < left + uint32_t(k * stripe) + 56; ++x) {
          const uint8_t v = *tap.At(x, y);
          whites += v == 255;
          others += v != 0 && v != 255;
        }
      EXPECT_EQ(others, 0) << "level " << int(kLevels[k]);
      EXPECT_EQ(whites, 36 * kWhitesPer64[k]) << "level " << int(kLevels[k]);
    }
  }
}

// Before: a landscape page was fed 2479 x 3229 against a printable 3229 x 2479, and the
// check said "geometry not checked" and passed it.
TEST_F(HostCheck, LandscapePagesAreCheckedTurnedAQuarterClockwise) {
  const int w = 96, h = 48;
  std::vector<uint8_t> px = Scene(w, h);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      p[0] = 255, p[1] = 0, p[2] = 0;  // a red corner at the image's top left
    }
  WritePnm(dir_ + "/scene.ppm", w, h, 3, px);
  for (const char* place : {"actual", "fit"}) {
    SCOPED_TRACE(place);
    ASSERT_EQ(Host(std::string("--dpi 300 --landscape --check --place ") + place + " --out " + dir_ + "/job.prn " + dir_ +
                   "/scene.ppm"),
              0)
        << err_;
    EXPECT_NE(err_.find("check: page 1: matches"), std::string::npos) << err_;
  }
  // Placed pixel for pixel, centred at the top of the landscape page: the page's top edge
  // runs down the fed page's right side, its left edge along the fed page's top.
  TapPage tap;
  ASSERT_EQ(Host("--dpi 300 --landscape --place actual --tap " + dir_ + "/actual.tap --out " + dir_ + "/job.prn " + dir_ +
                 "/scene.ppm"),
            0)
      << err_;
  ASSERT_TRUE(ReadFirstTapPage(dir_ + "/actual.tap", &tap));
  ASSERT_EQ(tap.Bpp(), 3u);
  const uint32_t fed_w = tap.head.ttp_Width, fed_h = tap.head.ttp_Height;
  ASSERT_LT(fed_w, fed_h);  // the Letter page fed portrait
  const uint32_t page_x = (fed_h - uint32_t(w)) / 2 + 4, page_y = 4;  // inside the red corner
  const uint8_t* red = tap.At(fed_w - 1 - page_y, page_x);
  EXPECT_EQ(red[2], 255) << "red";  // B, G, R
  EXPECT_EQ(red[1], 0);
  EXPECT_EQ(red[0], 0);
  const uint8_t* unturned = tap.At(page_x, page_y);
  EXPECT_FALSE(unturned[2] == 255 && unturned[1] == 0 && unturned[0] == 0);
}

}  // namespace
