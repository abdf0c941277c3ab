// The noise filter on the host: a noisy photograph printed 1:1 with the filter in each
// method (word 98 = 1, word 99 = 1 block, 2 filter) and without it, judged on the engine
// input: each method changes the photograph only, makes it smoother, and leaves the
// caption beside it as it was. The pages go to host_noise_filter_pages/ beside the test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/tools/host/host_run.h"
#include "tests/tools/host/host_tap.h"

namespace {

constexpr uint32_t kW = 480, kH = 320;

class HostNoiseFilter : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    if (HasFatalFailure()) return;
    pages_ = HostBinFolder() + "/host_noise_filter_pages";
    mkdir(pages_.c_str(), 0755);
  }
  // Smooth gradients and a soft disc under strong sensor-like noise, as a binary PPM.
  std::string Photo() {
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> noise(-18, 18);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const int dx = int(x) - 300, dy = int(y) - 150;
        const bool disc = dx * dx + dy * dy < 80 * 80;
        const int base[3] = {disc ? 200 : 60 + int(x) / 4, disc ? 150 : 90 + int(y) / 3, disc ? 120 : 170 - int(x + y) / 8};
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * kW + x) * 3 + c] = uint8_t(std::clamp(base[c] + noise(rng), 0, 255));
      }
    const std::string path = dir_ + "/noisy.ppm";
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << kW << " " << kH << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
    return path;
  }
  bool Print(const std::string& page, const std::string& extra, const std::string& tag, TapPage* out) {
    const int rc = RunHost(dir_, "--dpi 300 --place actual --guid-seed 4 " + extra + " --tap " + dir_ + "/" + tag +
                                     ".tap --out " + dir_ + "/" + tag + ".prn " + page,
                           &err_);
    EXPECT_EQ(rc, 0) << tag << ": " << err_;
    if (rc != 0 || !ReadFirstTapPage(dir_ + "/" + tag + ".tap", out)) return false;
    EXPECT_TRUE(WriteTapPng(*out, pages_ + "/" + tag + ".png"));
    return true;
  }

  std::string pages_;
};

// Mean absolute difference of horizontal neighbours inside the box: the noise left.
double Roughness(const TapPage& p, const TapBox& box) {
  uint64_t total = 0, n = 0;
  for (uint32_t y = box.y0; y < box.y1; ++y)
    for (uint32_t x = box.x0; x + 1 < box.x1; ++x)
      for (uint32_t c = 0; c < p.Bpp(); ++c, ++n) total += uint32_t(std::abs(int(p.At(x, y)[c]) - int(p.At(x + 1, y)[c])));
  return n == 0 ? 0 : double(total) / double(n);
}

TEST_F(HostNoiseFilter, EachMethodSmoothsThePhotographAndNothingElse) {
  const std::string photo = Photo();
  TapPage off;
  ASSERT_TRUE(Print(photo, "", "off", &off));
  const uint32_t x0 = (off.head.ttp_Width - kW) / 2;  // the host centres the image across
  const TapBox image{x0, 0, x0 + kW, kH};
  // The caption under the photograph: rows with ink below it.
  uint32_t caption_rows = 0;
  for (uint32_t y = kH + 2; y < off.head.ttp_Height; ++y)
    for (uint32_t x = 0; x < off.head.ttp_Width; ++x)
      if (off.Ink(x, y)) {
        ++caption_rows;
        break;
      }
  EXPECT_GT(caption_rows, 3u) << "no caption below the photograph";

  // Block mode moves luma one step toward a random near neighbour and takes its chroma: it
  // breaks up the noise's pattern without a lower roughness to speak of; filter mode's
  // means and medians lower it plainly.
  const struct {
    const char* tag;
    const char* set;
    double most;  // roughness at most this share of the unfiltered photograph's
  } kMethods[] = {{"block", "--set 98=1 --set 99=1", 1.0}, {"filter", "--set 98=1 --set 99=2", 0.5}};
  std::vector<uint8_t> first_rows;
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.tag);
    TapPage on;
    ASSERT_TRUE(Print(photo, m.set, m.tag, &on));
    ASSERT_EQ(off.head.ttp_Width, on.head.ttp_Width);
    ASSERT_EQ(off.head.ttp_Height, on.head.ttp_Height);
    ASSERT_EQ(off.head.ttp_Format, on.head.ttp_Format);
    const TapBox diff = TapDifferences(off, on);
    ASSERT_FALSE(diff.Empty()) << "the filter changed nothing";
    EXPECT_GE(diff.x0, image.x0);
    EXPECT_LE(diff.x1, image.x1);
    EXPECT_LE(diff.y1, image.y1) << "the caption changed";
    // Inside a margin (the rim has fewer neighbours) the photograph is smoother.
    const TapBox inner{image.x0 + 16, 16, image.x1 - 16, image.y1 - 16};
    EXPECT_LT(Roughness(on, inner), m.most * Roughness(off, inner));
    std::printf("%s: roughness %.2f, unfiltered %.2f\n", m.tag, Roughness(on, inner), Roughness(off, inner));
    if (first_rows.empty()) first_rows = on.rows;
    else EXPECT_NE(first_rows, on.rows) << "both methods gave the same page";
  }
}

}  // namespace
