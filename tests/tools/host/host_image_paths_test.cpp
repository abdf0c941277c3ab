// The host's image paths end to end, judged on the raster fed to the engine: photo
// correction changes the photograph and nothing beside it; enciphered sources print what
// the plain ones print.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/host/host_run.h"
#include "tests/tools/host/host_tap.h"
#include "tools/host/host_pages.h"

namespace {

class HostImagePaths : public HostFolderTest {
 protected:
  // The sample photograph, the engine input of its page printed with extra arguments.
  std::string Photo() {
    const std::string folder = dir_ + "/sample";
    EXPECT_EQ(Host("--make-sample " + folder + " --dpi 300"), 0) << err_;
    return folder + "/photo.jpg";
  }
  bool Print(const std::string& page, const std::string& extra, const std::string& tag, TapPage* out) {
    const int rc = Host("--dpi 300 --place actual --guid-seed 4 " + extra + " --tap " + dir_ + "/" + tag + ".tap --out " +
                        dir_ + "/" + tag + ".prn " + page);
    EXPECT_EQ(rc, 0) << tag << ": " << err_;
    return rc == 0 && ReadFirstTapPage(dir_ + "/" + tag + ".tap", out);
  }
};

TEST_F(HostImagePaths, PhotoCorrectionChangesThePhotographAndNotTheTextBesideIt) {
  const std::string photo = Photo();
  PageImage image;
  std::string error;
  ASSERT_TRUE(LoadPageImage(photo, &image, &error)) << error;
  TapPage off, on;
  ASSERT_TRUE(Print(photo, "", "off", &off));
  ASSERT_TRUE(Print(photo, "--set 41=1 --set 51=1 --set 39=1", "on", &on));
  ASSERT_EQ(off.head.ttp_Width, on.head.ttp_Width);
  ASSERT_EQ(off.head.ttp_Height, on.head.ttp_Height);
  ASSERT_EQ(off.head.ttp_Format, on.head.ttp_Format);

  const TapBox diff = TapDifferences(off, on);
  ASSERT_FALSE(diff.Empty()) << "the correction changed nothing";
  // Only the photograph's rectangle (placed 1:1) may change.
  EXPECT_LE(diff.x1 - diff.x0, image.width);
  EXPECT_LE(diff.y1 - diff.y0, image.height);
  // The caption under the photograph is there, and identical.
  uint32_t ink_rows = 0;
  for (uint32_t y = diff.y1; y < off.head.ttp_Height; ++y)
    for (uint32_t x = 0; x < off.head.ttp_Width; ++x)
      if (off.Ink(x, y)) {
        ++ink_rows;
        break;
      }
  EXPECT_GT(ink_rows, 3u) << "no caption below the photograph";
}

TEST_F(HostImagePaths, EncipheredSourcesPrintWhatThePlainOnesPrint) {
  const std::string photo = Photo();
  TapPage plain, enciphered;
  ASSERT_TRUE(Print(photo, "", "plain", &plain));
  ASSERT_TRUE(Print(photo, "--encipher --check", "enciphered", &enciphered));
  ASSERT_EQ(plain.head.ttp_Width, enciphered.head.ttp_Width);
  ASSERT_EQ(plain.head.ttp_Height, enciphered.head.ttp_Height);
  EXPECT_TRUE(plain.rows == enciphered.rows);
  // The rows really went over enciphered: with the driver's deciphering switched off the
  // page is not the plain one (noise).
  TapPage undeciphered;
  const int rc = Host("--dpi 300 --place actual --guid-seed 4 --encipher --set 182=0 --tap " + dir_ +
                      "/undeciphered.tap --out " + dir_ + "/undeciphered.prn " + photo);
  EXPECT_TRUE(rc != 0 || !ReadFirstTapPage(dir_ + "/undeciphered.tap", &undeciphered) ||
              undeciphered.rows != plain.rows);
}

}  // namespace
