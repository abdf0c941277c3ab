// Pages whose images are hard to fit under the job-size limit, printed through the whole
// driver and read back from the job file: a page of pure noise at 600 dpi, and the
// photograph with photo correction under a budget small enough that its bands must be
// squeezed on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/tap/tapo_tap.h"
#include "tests/support/fillmap_stream.h"
#include "tests/tools/host/host_job_pages.h"
#include "tests/tools/host/host_run.h"

namespace {

// Item 304 with a 1 MiB output buffer (and so job-size limit): words 120, 0, 0, 0, 1 MiB, 0.
constexpr const char* kSmallBudget =
    "--cap 304=78000000" "00000000" "00000000" "00000000" "00001000" "00000000";

class HostFit : public HostFolderTest {
 protected:
  // The engine input's size (the first page of the tap file).
  bool Fed(const std::string& tap, TapoTapPage* head) {
    const std::string all = HostSlurp(tap);
    if (all.size() < sizeof *head) return false;
    std::memcpy(head, all.data(), sizeof *head);
    return std::memcmp(head->ttp_Magic, kTapoTapMagic, 4) == 0;
  }

  // Prints one page; expects one complete page of the fed size in the job, every band
  // carrying its images, and returns it.
  fillmap_stream::Stream PrintWhole(const std::string& args, const std::string& tag) {
    const std::string out = dir_ + "/" + tag + ".prn", tap = dir_ + "/" + tag + ".tap";
    EXPECT_EQ(Host(args + " --tap " + tap + " --out " + out), 0) << err_;
    const auto pages = PagesOf(HostSlurp(out));
    TapoTapPage fed{};
    EXPECT_TRUE(Fed(tap, &fed));
    EXPECT_EQ(pages.size(), 1u);
    if (pages.size() != 1) return {};
    const fillmap_stream::Stream& p = pages[0];
    EXPECT_EQ(p.page.width, fed.ttp_Width);
    EXPECT_EQ(p.page.channels, 3u);
    uint32_t rows = 0;
    for (const fillmap_stream::Band& b : p.bands) {
      rows += b.band_height;
      EXPECT_FALSE(b.images.empty()) << "band at row " << rows - b.band_height;
    }
    EXPECT_EQ(rows, fed.ttp_Height);
    return p;
  }
};

// A 2400 x 1800 photograph of pure noise (the coders can shrink it little), fitted to the
// page at 600 dpi: every band of it goes out and reads back.
TEST_F(HostFit, APageOfNoiseAt600DpiPrintsWhole) {
  constexpr uint32_t kW = 2400, kH = 1800;
  std::string ppm = "P6 " + std::to_string(kW) + " " + std::to_string(kH) + " 255\n";
  const size_t header = ppm.size();
  ppm.resize(header + size_t{kW} * kH * 3);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = header; i < ppm.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ppm[i] = static_cast<char>(x >> 56);
  }
  const std::string page = dir_ + "/noise.ppm";
  std::ofstream(page, std::ios::binary) << ppm;
  const fillmap_stream::Stream p = PrintWhole("--dpi 600 " + page, "noise");
  uint8_t largest = 0;
  for (const fillmap_stream::Band& b : p.bands)
    for (uint8_t c : b.classes) largest = std::max(largest, c);
  EXPECT_EQ(largest, 5) << "the noise is colour";
}

// The corrected photograph under a 1 MiB budget: its bands are over it as first
// compressed and fit once recompressed, so they go out smaller than under the model's
// own budget, each within the limit.
TEST_F(HostFit, ThePhotographSqueezedUnderASmallBudgetPrintsWhole) {
  const std::string folder = dir_ + "/sample";
  ASSERT_EQ(Host("--make-sample " + folder + " --dpi 300"), 0) << err_;
  const std::string args = "--dpi 300 --place actual --set 41=1 --set 51=1 --set 39=1 " + folder + "/photo.jpg";
  const fillmap_stream::Stream roomy = PrintWhole(args, "roomy");
  const fillmap_stream::Stream small = PrintWhole(std::string(kSmallBudget) + " " + args, "small");
  ASSERT_EQ(roomy.bands.size(), small.bands.size());
  uint64_t roomy_bytes = 0, small_bytes = 0;
  for (size_t i = 0; i < small.bands.size(); ++i) {
    roomy_bytes += roomy.bands[i].total;
    small_bytes += small.bands[i].total;
    EXPECT_LE(small.bands[i].total, 1048576u) << "band " << i;
  }
  EXPECT_LT(small_bytes, roomy_bytes) << "nothing was squeezed";
}

}  // namespace
