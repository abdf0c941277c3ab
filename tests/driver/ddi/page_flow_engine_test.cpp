// A job through the page hooks and the real engine: the printer stream's page data is a
// fillmap stream that an independent reader takes apart.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/ddi/flow_fixture.h"
#include "tests/support/fillmap_stream.h"

namespace {

class PageFlowEngine : public FlowFixture {};

TEST_F(PageFlowEngine, PagesGoThroughTheEngineIntoTheJob) {
  for (bool colour : {true, false}) {
    DEVMODEW dm = PublicDevmode({colour, DMRES_LOW, DMPAPER_A4, false});
    Pdev* pdev = EnableForJob(&dm);
    ASSERT_NE(pdev, nullptr);
    PageFeed feed{};
    ASSERT_TRUE(PageFeedCompute(pdev, &feed));
    const JobResult job = RunJob(pdev, 2, {{100, 200, 900, 260}, {0, 3000, 2000, 3100}});
    ASSERT_TRUE(job.ok) << colour;
    const std::vector<std::string> golden = {"JOBS", "DOCS", "PAGE", "DATA+", "DATL", "EPAG",
                                             "PAGE", "DATA+", "DATL", "EPAG", "EDOC", "EJOB"};
    EXPECT_EQ(job.tags, golden);
    ASSERT_EQ(job.page_data.size(), 2u);
    for (const std::string& data : job.page_data) {
      const std::vector<uint8_t> bytes(data.begin(), data.end());
      fillmap_stream::Stream s;
      fillmap_stream::Reader reader(bytes);
      ASSERT_TRUE(reader.Parse(&s)) << reader.error();
      EXPECT_EQ(s.page.width, feed.pf_Width);
      EXPECT_EQ(s.page.res_x, 300u);
      EXPECT_EQ(s.page.channels, colour ? 3u : 1u);  // a grey job on plain paper: a grey page
      ASSERT_FALSE(s.bands.empty());
      uint32_t rows = 0;
      for (const fillmap_stream::Band& b : s.bands) rows += b.band_height;
      EXPECT_EQ(rows, feed.pf_Height);
      EXPECT_EQ(s.bands.back().last, 1u);
    }
  }
}

}  // namespace
