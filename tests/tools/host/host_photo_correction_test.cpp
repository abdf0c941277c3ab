// Photo correction on the host: the sample photograph printed 1:1 with its caption under
// it, with the correction on (words 41, 51 and 39, the model's option blob answered) and
// off. The engine input differs only inside the photograph's rectangle, and plainly there;
// the caption and the frame are the same bytes. Both pages are written as PNG beside the
// test for a person to look at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tools/host/host_run.h"
#include "tests/tools/host/host_tap.h"
#include "tools/host/host_pages.h"

namespace {

// Item 4166 (the correction's option blob) as the model answers it on photo paper,
// answered here whatever the paper.
constexpr const char* kOptionBlob =
    "--cap 4166=3a000430a002020201020101c8fa1e50ff461e5aff64ff0114023cff01ff01ff0300000000000069fefffffefc00"
    "00000000000000000000001c";

class HostPhotoCorrection : public HostFolderTest {
 protected:
  bool Print(const std::string& page, const std::string& extra, const std::string& tag, TapPage* out) {
    const int rc = Host("--dpi 300 --place actual --guid-seed 4 " + extra + " --tap " + dir_ + "/" + tag +
                        ".tap --out " + dir_ + "/" + tag + ".prn " + page);
    EXPECT_EQ(rc, 0) << tag << ": " << err_;
    return rc == 0 && ReadFirstTapPage(dir_ + "/" + tag + ".tap", out);
  }
};

TEST_F(HostPhotoCorrection, OnlyThePhotographChangesNotTheCaptionBesideIt) {
  const std::string folder = dir_ + "/sample";
  ASSERT_EQ(Host("--make-sample " + folder + " --dpi 300"), 0) << err_;
  const std::string photo = folder + "/photo.jpg";
  PageImage image;
  std::string error;
  ASSERT_TRUE(LoadPageImage(photo, &image, &error)) << error;
  TapPage off, on;
  ASSERT_TRUE(Print(photo, "", "off", &off));
  ASSERT_TRUE(Print(photo, std::string(kOptionBlob) + " --set 41=1 --set 51=1 --set 39=1", "on", &on));
  ASSERT_EQ(off.head.ttp_Width, on.head.ttp_Width);
  ASSERT_EQ(off.head.ttp_Height, on.head.ttp_Height);
  ASSERT_EQ(off.head.ttp_Format, on.head.ttp_Format);
  const std::string pngs = HostBinFolder() + "/host_photo_correction";
  mkdir(pngs.c_str(), 0755);
  EXPECT_TRUE(WriteTapPng(off, pngs + "/off.png"));
  EXPECT_TRUE(WriteTapPng(on, pngs + "/on.png"));

  // The photograph 1:1, centred at the top, inside a one-pixel frame.
  const uint32_t w = image.width, h = image.height, page_w = off.head.ttp_Width;
  ASSERT_GT(page_w, w + 2);
  ASSERT_GT(off.head.ttp_Height, h + 40);
  const uint32_t x0 = (page_w - w) / 2;
  for (uint32_t y = h / 4; y < h; y += h / 4) {
    EXPECT_TRUE(off.Ink(x0 - 1, y) && off.Ink(x0 + w, y)) << "no frame round the photograph at row " << y;
    EXPECT_FALSE(off.Ink(x0 - 3, y) || off.Ink(x0 + w + 2, y)) << "ink beside the frame at row " << y;
  }

  const TapBox diff = TapDifferences(off, on);
  ASSERT_FALSE(diff.Empty()) << "the correction changed nothing";
  EXPECT_GE(diff.x0, x0);
  EXPECT_LE(diff.x1, x0 + w);
  EXPECT_LE(diff.y1, h);
  // Plainly corrected: most of the photograph's pixels change.
  uint64_t changed = 0;
  for (uint32_t y = 1; y < h; ++y)
    for (uint32_t x = x0; x < x0 + w; ++x) changed += std::memcmp(off.At(x, y), on.At(x, y), off.Bpp()) != 0;
  EXPECT_GT(changed, uint64_t{w} * h / 2);
  // The caption under it is there, on both pages alike (the box above says so for every
  // byte outside the photograph).
  uint32_t ink_rows = 0;
  for (uint32_t y = h + 1; y < off.head.ttp_Height; ++y)
    for (uint32_t x = 0; x < page_w; ++x)
      if (off.Ink(x, y)) {
        ++ink_rows;
        break;
      }
  EXPECT_GT(ink_rows, 3u) << "no caption under the photograph";
}

}  // namespace
