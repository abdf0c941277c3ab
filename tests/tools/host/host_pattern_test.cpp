// The pattern print on the host: a job whose own device mode asks for layout kind 8 (the
// model offering it through item 4221) prints a sheet of colour-adjusted copies of the page
// instead of the page, which the job file carries whole. The sheet is written as PNG beside
// the test for a person to look at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/host/host_job_pages.h"
#include "tests/tools/host/host_run.h"
#include "tests/tools/host/host_tap.h"

namespace {

class HostPattern : public HostFolderTest {};

// Runs of at least `least` non-white pixels along a line of the page: (start, end) pairs.
template <typename At>
std::vector<std::pair<uint32_t, uint32_t>> InkRuns(uint32_t n, uint32_t least, At ink) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t i = 0; i < n;) {
    if (!ink(i)) {
      ++i;
      continue;
    }
    uint32_t j = i;
    while (j < n && ink(j)) ++j;
    if (j - i >= least) runs.push_back({i, j});
    i = j;
  }
  return runs;
}

TEST_F(HostPattern, ALayoutEightJobPrintsASheetOfAdjustedCells) {
  const std::string folder = dir_ + "/sample";
  ASSERT_EQ(Host("--make-sample " + folder + " --dpi 300"), 0) << err_;
  const std::string photo = folder + "/photo.jpg";
  const std::string common = "--dpi 300 --place actual --guid-seed 4 --cap 4221=01000000 ";
  ASSERT_EQ(Host(common + "--tap " + dir_ + "/plain.tap --out " + dir_ + "/plain.prn " + photo), 0) << err_;
  ASSERT_EQ(Host(common + "--job-set 52=8 --tap " + dir_ + "/sheet.tap --out " + dir_ + "/sheet.prn " + photo), 0)
      << err_;
  TapPage plain, sheet;
  ASSERT_TRUE(ReadFirstTapPage(dir_ + "/plain.tap", &plain));
  ASSERT_TRUE(ReadFirstTapPage(dir_ + "/sheet.tap", &sheet));
  const std::string pngs = HostBinFolder() + "/host_pattern";
  mkdir(pngs.c_str(), 0755);
  EXPECT_TRUE(WriteTapPng(sheet, pngs + "/sheet.png"));
  ASSERT_EQ(plain.head.ttp_Width, sheet.head.ttp_Width);
  ASSERT_EQ(plain.head.ttp_Height, sheet.head.ttp_Height);
  EXPECT_FALSE(plain.rows == sheet.rows) << "no pattern on the sheet";

  // The job carries the whole sheet.
  const auto pages = PagesOf(HostSlurp(dir_ + "/sheet.prn"));
  ASSERT_EQ(pages.size(), 1u);
  uint32_t rows = 0;
  for (const fillmap_stream::Band& b : pages[0].bands) rows += b.band_height;
  EXPECT_EQ(rows, sheet.head.ttp_Height);

  // A grid of cells: several across and down, with white between them, through the middle
  // of the sheet, where the plain page has nothing but paper.
  const uint32_t w = sheet.head.ttp_Width, h = sheet.head.ttp_Height, y = h / 2, x = w / 2;
  for (uint32_t i = 0; i < w; ++i) ASSERT_FALSE(plain.Ink(i, y)) << "the plain page reaches the middle";
  const auto across = InkRuns(w, 50, [&](uint32_t i) { return sheet.Ink(i, y); });
  const auto down = InkRuns(h, 50, [&](uint32_t i) { return sheet.Ink(x, i); });
  EXPECT_GE(across.size(), 3u);
  EXPECT_GE(down.size(), 3u);
  // Each cell its own adjustment: the cells across the middle are not all one colour.
  std::set<uint32_t> colours;
  for (const auto& run : across) {
    uint64_t sum[3] = {};
    for (uint32_t i = run.first; i < run.second; ++i)
      for (uint32_t c = 0; c < 3; ++c) sum[c] += sheet.At(i, y)[c];
    const uint32_t n = run.second - run.first;
    colours.insert(uint32_t(sum[0] / n) << 16 | uint32_t(sum[1] / n) << 8 | uint32_t(sum[2] / n));
  }
  EXPECT_GE(colours.size(), 2u);
}

}  // namespace
