// Whole jobs through the page hooks, with the engine's contract fake behind the feed.
#include "driver/ddi/page_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/ddi/render_feed.h"
#include "driver/ddi/spool_output.h"
#include "driver/imaging/addon.h"
#include "driver/settings/work_folders.h"
#include "platform/testing.h"
#include "platform/win_file.h"
#include "platform/win_path.h"
#include "tests/driver/ddi/flow_fixture.h"
#include "tests/driver/ddi/tapo_fake.h"

namespace {

class PageFlow : public FlowFixture {
 protected:
  void SetUp() override {
    FlowFixture::SetUp();
    FakeTapoReset();
  }
  void TearDown() override {
    EXPECT_EQ(FakeTapo().contexts_open, 0u);
    FlowFixture::TearDown();
  }

  static uint64_t DarkPixels(const FakeTapoPage& page) {
    const std::string px = FakeTapoPixels(page);
    uint64_t n = 0;
    const size_t step = page.format == TAPO_FORMAT_GREY ? 1 : 3;
    for (size_t i = 0; i + step <= px.size(); i += step) {
      bool dark = true;
      for (size_t k = 0; k < step; ++k) dark = dark && static_cast<uint8_t>(px[i + k]) < 64;
      n += dark;
    }
    return n;
  }

};

constexpr TestMode kColourA4 = {true, DMRES_LOW, DMPAPER_A4, false};

TEST_F(PageFlow, TwoPageJobAtTheOutputModule) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  const JobResult job = RunJob(pdev, 2, {{100, 200, 400, 260}});
  ASSERT_TRUE(job.ok);
  EXPECT_EQ(job.stage_bits_after, 0u);
  const std::vector<std::string> golden = {"JOBS", "DOCS", "PAGE", "DATA+", "DATL", "EPAG",
                                           "PAGE", "DATA+", "DATL", "EPAG", "EDOC", "EJOB"};
  EXPECT_EQ(job.tags, golden);
  ASSERT_EQ(FakeTapo().pages.size(), 2u);
  ASSERT_EQ(job.page_data.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const FakeTapoPage& page = FakeTapo().pages[i];
    EXPECT_TRUE(page.finished) << i;
    EXPECT_EQ(page.rows, page.height) << i;
    EXPECT_EQ(job.page_data[i], page.delivered) << i;
    EXPECT_EQ(DarkPixels(page), 300u * 60u) << i;
    // The box sits where it was drawn: row 200, columns 100 to 399.
    const std::string px = FakeTapoPixels(page);
    const size_t row = size_t{page.width} * 3;
    EXPECT_EQ(px.substr(200 * row + 100 * 3, 300 * 3), std::string(900, '\0')) << i;
    EXPECT_EQ(static_cast<uint8_t>(px[200 * row + 99 * 3]), 0xFF) << i;
  }
  // One engine context for the job.
  size_t opens = 0;
  for (const std::string& t : FakeTapo().trace) opens += t == "open";
  EXPECT_EQ(opens, 1u);
}

// Every geometry feeds exactly the page's height, and the drawing arrives whole. One test
// per geometry: a whole job each, so that under the sanitizers on a loaded machine no single
// test comes near the run's time limit.
using Geometry = std::tuple<bool, SHORT, SHORT, bool>;  // colour, quality, paper, landscape
class PageFlowGeometry : public PageFlow, public testing::WithParamInterface<Geometry> {};

TEST_P(PageFlowGeometry, RowsFedEqualThePageHeight) {
  const auto [colour, quality, paper, landscape] = GetParam();
  DEVMODEW dm = PublicDevmode({colour, quality, paper, landscape});
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  const uint32_t bits = pdev->pd_BitsPerPixel;
  const JobResult job = RunJob(pdev, 1, {{50, 70, 350, 170}});
  ASSERT_TRUE(job.ok);
  ASSERT_EQ(FakeTapo().pages.size(), 1u);
  const FakeTapoPage& page = FakeTapo().pages[0];
  EXPECT_TRUE(page.finished);
  EXPECT_EQ(page.rows, page.height);
  EXPECT_EQ(DarkPixels(page), 300u * 100u) << "bits " << bits;
  // A grey job on plain paper gets a grey page (the model answers item 335).
  EXPECT_EQ(page.format, colour ? TAPO_FORMAT_BGR : TAPO_FORMAT_GREY);
}

std::string GeometryName(const testing::TestParamInfo<Geometry>& i) {
  const auto [colour, quality, paper, landscape] = i.param;
  return std::string(colour ? "Colour" : "Grey") + (quality == DMRES_LOW ? "Low" : "Medium") +
         (paper == DMPAPER_A4 ? "A4" : "Letter") + (landscape ? "Landscape" : "Portrait");
}

INSTANTIATE_TEST_SUITE_P(EveryGeometry, PageFlowGeometry,
                         testing::Combine(testing::Bool(), testing::Values<SHORT>(DMRES_LOW, DMRES_MEDIUM),
                                          testing::Values<SHORT>(DMPAPER_A4, DMPAPER_LETTER), testing::Bool()),
                         GeometryName);

// Unequal resolutions and a fitted image smaller than the page: the engine page keeps the
// image size at each axis's resolution and the difference is fed blank. One test per case, as
// each is a whole job.
struct ResolutionCase {
  uint32_t res_x, res_y;
  uint32_t shrink_w, shrink_h;  // pixels taken off the band image (fitting)
  bool landscape;
};
class PageFlowResolutions : public PageFlow, public testing::WithParamInterface<ResolutionCase> {};

TEST_P(PageFlowResolutions, UnequalResolutionsAndFittedImagesStillCompleteThePage) {
  const ResolutionCase c = GetParam();
  DEVMODEW dm = PublicDevmode({true, DMRES_LOW, DMPAPER_A4, c.landscape});
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  // The record as a device of these resolutions would have it (landscape: exchanged).
  const uint32_t rx = c.landscape ? c.res_y : c.res_x, ry = c.landscape ? c.res_x : c.res_y;
  pdev->pd_ResX = rx;
  pdev->pd_ResY = ry;
  pdev->pd_ImageWidth = static_cast<uint32_t>(uint64_t{pdev->pd_ImageSizeX} * rx / 2540) - c.shrink_w;
  pdev->pd_ImageHeight = static_cast<uint32_t>(uint64_t{pdev->pd_ImageSizeY} * ry / 2540) - c.shrink_h;
  pdev->pd_PrintableWidth = pdev->pd_ImageWidth;
  pdev->pd_PrintableHeight = pdev->pd_ImageHeight;
  PageFeed feed{};
  ASSERT_TRUE(PageFeedCompute(pdev, &feed));
  const uint32_t expect_w = static_cast<uint32_t>(
      uint64_t{c.landscape ? pdev->pd_ImageSizeY : pdev->pd_ImageSizeX} * c.res_x / 2540);
  const uint32_t expect_h = static_cast<uint32_t>(
      uint64_t{c.landscape ? pdev->pd_ImageSizeX : pdev->pd_ImageSizeY} * c.res_y / 2540);
  EXPECT_EQ(feed.pf_Width, expect_w);
  EXPECT_EQ(feed.pf_Height, expect_h);
  const JobResult job = RunJob(pdev, 1, {{10, 10, 60, 30}});
  ASSERT_TRUE(job.ok) << c.res_x << "x" << c.res_y;
  const FakeTapoPage& page = FakeTapo().pages.at(0);
  EXPECT_EQ(page.width, expect_w);
  EXPECT_EQ(page.height, expect_h);
  EXPECT_TRUE(page.finished) << c.res_x << "x" << c.res_y << " " << c.landscape;
  EXPECT_EQ(DarkPixels(page), 50u * 20u);
  EXPECT_EQ(FakeTapo().params.tp_ResX, c.res_x);
  EXPECT_EQ(FakeTapo().params.tp_ResY, c.res_y);

}

std::string ResolutionCaseName(const testing::TestParamInfo<ResolutionCase>& i) {
  const ResolutionCase& c = i.param;
  return std::to_string(c.res_x) + "x" + std::to_string(c.res_y) + "Less" + std::to_string(c.shrink_w) + "x" +
         std::to_string(c.shrink_h) + (c.landscape ? "Landscape" : "Portrait");
}

INSTANTIATE_TEST_SUITE_P(Cases, PageFlowResolutions,
                         testing::Values(ResolutionCase{300, 600, 0, 0, false}, ResolutionCase{600, 300, 0, 0, false},
                                         ResolutionCase{300, 600, 40, 30, false},
                                         ResolutionCase{300, 300, 17, 9, false}, ResolutionCase{600, 300, 0, 0, true},
                                         ResolutionCase{300, 600, 21, 13, true}),
                         ResolutionCaseName);

TEST_F(PageFlow, GeometryProductsDoNotOverflow) {
  Pdev pdev{};
  pdev.pd_ImageSizeX = 1800000;  // 18 m at 2400 dpi: beyond 32-bit products
  pdev.pd_ImageSizeY = 100000;
  pdev.pd_ResX = pdev.pd_ResY = 2400;
  pdev.pd_ImageWidth = 1000;
  pdev.pd_ImageHeight = 1000;
  PageFeed feed{};
  // Wider than the engine takes: refused rather than wrapped into a small page.
  EXPECT_FALSE(PageFeedCompute(&pdev, &feed));
  pdev.pd_ImageSizeX = 20000;
  pdev.pd_ImageSizeY = 1800000;
  ASSERT_TRUE(PageFeedCompute(&pdev, &feed));
  EXPECT_EQ(feed.pf_Height, 1800000ull * 2400 / 2540);
  EXPECT_EQ(feed.pf_BlankAfter, feed.pf_Height - 1000);
  EXPECT_EQ(feed.pf_PadRight, 20000ull * 2400 / 2540 - 1000);
  pdev.pd_Orientation = 4;
  EXPECT_FALSE(PageFeedCompute(&pdev, &feed));
}

TEST_F(PageFlow, BlankRowsAndPadsFollowTheRotation) {
  struct Case {
    uint16_t orientation;
    uint8_t long_edge_flip, mirrored;
    bool before, pad_left;
  };
  const Case cases[] = {{0, 0, 0, false, false}, {2, 0, 0, true, true},  {1, 1, 0, true, true},
                        {3, 0, 0, true, true},   {1, 0, 0, false, false}, {3, 1, 0, false, false},
                        {0, 0, 1, false, true}};
  for (const Case& c : cases) {
    Pdev pdev{};
    pdev.pd_Orientation = c.orientation;
    pdev.pd_LongEdgeFlip = c.long_edge_flip;
    pdev.pd_MirroredFeed = c.mirrored;
    pdev.pd_ResX = pdev.pd_ResY = 254;
    pdev.pd_ImageSizeX = pdev.pd_ImageSizeY = 1000;  // 100 x 100 pixels
    pdev.pd_ImageWidth = 90;
    pdev.pd_ImageHeight = 80;
    PageFeed f{};
    ASSERT_TRUE(PageFeedCompute(&pdev, &f));
    const bool landscape = c.orientation & 1;
    const uint32_t rows = 100 - (landscape ? 90 : 80), pad = 100 - (landscape ? 80 : 90);
    EXPECT_EQ(f.pf_BlankBefore, c.before ? rows : 0) << c.orientation;
    EXPECT_EQ(f.pf_BlankAfter, c.before ? 0 : rows) << c.orientation;
    EXPECT_EQ(f.pf_PadLeft, c.pad_left ? pad : 0) << c.orientation;
    EXPECT_EQ(f.pf_PadRight, c.pad_left ? 0 : pad) << c.orientation;
  }
}

TEST_F(PageFlow, ThreeCopiesGiveThreeIdenticalPages) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  dm.dmCopies = 3;
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  ASSERT_EQ(pdev->pd_Copies, 3u);
  const JobResult job = RunJob(pdev, 1, {{20, 30, 220, 90}});
  ASSERT_TRUE(job.ok);
  ASSERT_EQ(job.page_data.size(), 3u);
  EXPECT_EQ(job.page_data[0], job.page_data[1]);
  EXPECT_EQ(job.page_data[1], job.page_data[2]);
  ASSERT_EQ(FakeTapo().pages.size(), 3u);
  for (const FakeTapoPage& p : FakeTapo().pages) {
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(DarkPixels(p), 200u * 60u);
  }
}

// With the page-file folder in place, copies 2 and 3 are replayed from the first copy's file:
// the engine renders the page once, each copy's page bytes equal the first, no file is left,
// every handle is closed again.
TEST_F(PageFlow, CopiesReplayTheFirstCopysPageFile) {
  WCHAR folder[kWorkPathChars] = {};
  ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, folder, sizeof folder, 1), kWorkFolderOk);
  const DWORD handles = PlatformOpenFileCount();
  DEVMODEW dm = PublicDevmode(kColourA4);
  dm.dmCopies = 3;
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  const JobResult job = RunJob(pdev, 2, {{20, 30, 220, 90}});
  ASSERT_TRUE(job.ok);
  ASSERT_EQ(FakeTapo().pages.size(), 2u);
  ASSERT_EQ(job.page_data.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(job.page_data[i], job.page_data[i / 3 * 3]) << i;
  EXPECT_FALSE(job.page_data[0].empty());
  // Each further copy starts with the module's own page start, then the recorded bytes.
  size_t starts = 0;
  for (const std::string& t : job.tags) starts += t == "PAGE";
  EXPECT_EQ(starts, 6u);
  WIN32_FIND_DATAW data{};
  const std::u16string pattern = std::u16string(folder) + u"\\*.tmp";
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  EXPECT_EQ(PlatformOpenFileCount(), handles);
}

// Item 4164 answering 1 turns page files off for the job: no list, no cleanup (a stale file
// stays), every copy rendered again.
TEST_F(PageFlow, PageFilesOffByTheDatabase) {
  UseAlteredModel({{"drv 4164", "drv 4164 : u32 1"}});
  WCHAR folder[kWorkPathChars] = {};
  ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, folder, sizeof folder, 1), kWorkFolderOk);
  const std::u16string stale = std::u16string(folder) + u"\\D64A.tmp";
  HANDLE h = CreateFileW(stale.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  DEVMODEW dm = PublicDevmode(kColourA4);
  dm.dmCopies = 2;
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  bool list_seen = false;
  const JobResult job = RunJob(pdev, 1, {{20, 30, 220, 90}}, true, [&](Pdev* p, int) {
    SpoolPageList** slot = SpoolPageListSlot(p);
    list_seen = list_seen || (slot != nullptr && *slot != nullptr);
  });
  ASSERT_TRUE(job.ok);
  EXPECT_FALSE(list_seen);
  EXPECT_EQ(FakeTapo().pages.size(), 2u);
  ASSERT_EQ(job.page_data.size(), 2u);
  EXPECT_EQ(job.page_data[0], job.page_data[1]);
  EXPECT_NE(GetFileAttributesW(stale.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A job with copies that ends abnormally (the printer stops taking bytes mid-page, or GDI
// disables the record without DrvEndDoc) leaves no page file and no open handle.
TEST_F(PageFlow, AnAbandonedJobWithCopiesLeavesNoPageFile) {
  WCHAR folder[kWorkPathChars] = {};
  ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, folder, sizeof folder, 1), kWorkFolderOk);
  const std::u16string pattern = std::u16string(folder) + u"\\*.tmp";
  const DWORD handles = PlatformOpenFileCount();
  for (const bool printer_fails : {true, false}) {
    FakeTapoReset();
    DEVMODEW dm = PublicDevmode(kColourA4);
    dm.dmCopies = 2;
    Pdev* pdev = EnableForJob(&dm);
    ASSERT_NE(pdev, nullptr);
    bool saw_file = false;
    const auto look = [&](Pdev*, int band) {
      if (band != 1) return;
      WIN32_FIND_DATAW data{};
      HANDLE find = FindFirstFileW(pattern.c_str(), &data);
      saw_file = find != INVALID_HANDLE_VALUE;
      if (find != INVALID_HANDLE_VALUE) FindClose(find);
      if (printer_fails) RarivaSpoolerFailWritesAfter(0);
    };
    const JobResult job = RunJob(pdev, 2, {{0, 0, 500, 500}}, !printer_fails, look);
    RarivaSpoolerFailWritesAfter(~0ull);
    EXPECT_TRUE(saw_file) << printer_fails;
    EXPECT_EQ(job.ok, !printer_fails) << printer_fails;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE) << printer_fails;
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    EXPECT_EQ(PlatformOpenFileCount(), handles) << printer_fails;
  }
}

// A job cancelled in the middle of a page with copies (GDI's EngCheckAbort answering so
// between copies, or the spooler deleting the job): DrvSendPage stops, and once the job ends
// no page file is left and every handle is closed.
TEST_F(PageFlow, ACancelledJobLeavesNoPageFile) {
  constexpr FLONG kAbortDoc = 1;  // GDI ends a cancelled document so
  WCHAR folder[kWorkPathChars] = {};
  ASSERT_EQ(BuildWorkFolderPathCreate(nullptr, folder, sizeof folder, 1), kWorkFolderOk);
  const std::u16string pattern = std::u16string(folder) + u"\\*.tmp";
  auto files = [&] {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int n = 1;
    while (FindNextFileW(find, &data)) ++n;
    FindClose(find);
    return n;
  };
  const DWORD handles = PlatformOpenFileCount();
  struct Case {
    const char* how;
    bool deleting;       // the spooler marks the job as being deleted before the page is sent
    ULONG checks;        // else: EngCheckAbort answers FALSE this many times first
    bool first_finished;  // the first copy reached the engine's page end
  };
  const Case cases[] = {{"abort before the second copy", false, 1, true},
                        {"abort before the first copy", false, 0, false},
                        {"job deleted", true, 0, false}};
  for (const Case& c : cases) {
    FakeTapoReset();
    DEVMODEW dm = PublicDevmode(kColourA4);
    dm.dmCopies = 3;
    Pdev* pdev = EnableForJob(&dm);
    ASSERT_NE(pdev, nullptr) << c.how;
    pdev->pd_Settings[608 / 4] = 15;  // one band holds the page: GDI sends it whole
    SURFOBJ* so = OpenJob(pdev);
    ASSERT_NE(so, nullptr) << c.how;
    DrawBand(pdev, {{10, 20, 110, 70}});
    EXPECT_EQ(files(), 1) << c.how;  // the first copy goes to its page file
    if (c.deleting) {
      RarivaGdiBindJob(kTestHdev, job_);
      ASSERT_TRUE(RarivaSpoolerSetJobStatus(job_, JOB_STATUS_DELETING));
    } else {
      RarivaGdiAbortAfter(kTestHdev, c.checks);
    }
    EXPECT_FALSE(DrvSendPage(so)) << c.how;
    DrvEndDoc(so, kAbortDoc);
    CloseJob(pdev, so);
    RarivaGdiAbortAfter(nullptr, kRarivaGdiNeverAbort);
    RarivaGdiBindJob(kTestHdev, 0);
    ASSERT_EQ(FakeTapo().pages.size(), 1u) << c.how;
    EXPECT_EQ(FakeTapo().pages[0].finished, c.first_finished) << c.how;
    EXPECT_EQ(files(), 0) << c.how;
    EXPECT_EQ(PlatformOpenFileCount(), handles) << c.how;
  }
}

// A printer that stops taking bytes in the middle of a page: the band hook fails, every
// stage still closes, and nothing more reaches the printer.
TEST_F(PageFlow, AFailedWriteClosesEveryStageAndSendsNothingMore) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  RarivaSpoolerFailWritesAfter(300000);
  const JobResult job = RunJob(pdev, 3, {{0, 0, 2000, 3000}});
  RarivaSpoolerFailWritesAfter(~0ull);
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.stage_bits_after, 0u);
  EXPECT_LE(job.bytes.size(), 300000u);
  EXPECT_LT(FakeTapo().pages.size(), 3u);
}

TEST_F(PageFlow, DisablingWithOpenStagesClosesThemFirst) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  // The job stops after its first band: no DrvEndDoc, only DrvDisablePDEV.
  int bands = 0;
  const JobResult job = RunJob(pdev, 1, {{0, 0, 50, 50}}, false, [&](Pdev*, int) { ++bands; });
  EXPECT_TRUE(job.ok);
  ASSERT_GE(job.tags.size(), 2u);
  EXPECT_EQ(job.tags[job.tags.size() - 2], "EDOC");
  EXPECT_EQ(job.tags.back(), "EJOB");
}

TEST_F(PageFlow, DisablingMidPageDropsThePage) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  SURFOBJ* so = OpenJob(pdev);
  ASSERT_NE(so, nullptr);
  POINTL origin{};
  ASSERT_TRUE(DrvStartBanding(so, &origin));
  DrawBand(pdev, {{0, 0, 100, 100}});
  ASSERT_TRUE(DrvNextBand(so, &origin));
  ASSERT_NE(origin.y, -1);
  EngUnlockSurface(so);
  DrvDisableSurface(pdev);
  DrvDisablePDEV(pdev);  // the engine's teardown of the open page sends nothing
  EndDocPrinter(printer_);
  ASSERT_EQ(FakeTapo().pages.size(), 1u);
  EXPECT_FALSE(FakeTapo().pages[0].finished);
  EXPECT_EQ(FakeTapo().contexts_open, 0u);
}

TEST_F(PageFlow, AFailedJobRefusesEveryHookButStillCloses) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  SURFOBJ* so = OpenJob(pdev);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(pdev->pd_StateFlags & 0x7u, 0x7u);
  pdev->pd_StateFlags |= kStateJobFailed;
  POINTL origin{};
  EXPECT_FALSE(DrvStartDoc(so, nullptr, job_));
  EXPECT_FALSE(DrvStartBanding(so, &origin));
  EXPECT_FALSE(DrvNextBand(so, &origin));
  EXPECT_EQ(origin.x, -1);
  EXPECT_EQ(origin.y, -1);
  PERBANDINFO info{};
  EXPECT_EQ(DrvQueryPerBandInfo(so, &info), 0xFFFFFFFFu);
  EXPECT_FALSE(DrvSendPage(so));
  // The end of the document still closes every stage (and reports the failure).
  EXPECT_FALSE(DrvEndDoc(so, 0));
  EXPECT_EQ(pdev->pd_StateFlags & 0x7u, 0u);
  EXPECT_FALSE(DrvStartPage(so));
  EXPECT_EQ(pdev->pd_StateFlags & 0x7u, 0u);
  CloseJob(pdev, so);
  // Bad records fail with 87.
  SetLastError(0);
  EXPECT_FALSE(DrvStartPage(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DrvQueryPerBandInfo(nullptr, &info), 0xFFFFFFFFu);
  origin = {5, 5};
  EXPECT_FALSE(DrvNextBand(nullptr, &origin));
  EXPECT_EQ(origin.x, -1);
}

TEST_F(PageFlow, AJobWithoutOutputRunsItsPagesAndWritesNothing) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  pdev->pd_Settings[680 / 4] = 3;  // the overlay mode that refuses output
  int bands = 0;
  const JobResult job = RunJob(pdev, 2, {{0, 0, 10, 10}}, true, [&](Pdev*, int) { ++bands; });
  EXPECT_TRUE(job.ok);
  EXPECT_EQ(bands, 2);  // DrvNextBand reports no band at once
  EXPECT_TRUE(job.bytes.empty());
  EXPECT_TRUE(FakeTapo().pages.empty());
}

TEST_F(PageFlow, ADuplexDocumentOfThreeSidesGetsABlankFourth) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  pdev->pd_Duplex = 2;
  const JobResult job = RunJob(pdev, 3, {{0, 0, 10, 10}});
  ASSERT_TRUE(job.ok);
  size_t pages = 0;
  for (const std::string& t : job.tags) pages += t == "PAGE";
  EXPECT_EQ(pages, 4u);
  EXPECT_EQ(job.page_data.size(), 4u);
  EXPECT_TRUE(job.page_data.back().empty());
  EXPECT_EQ(FakeTapo().pages.size(), 3u);
}

TEST_F(PageFlow, PreviewDocumentNames) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = Enable(&dm);
  ASSERT_NE(pdev, nullptr);
  HSURF hsurf = DrvEnableSurface(pdev);
  SURFOBJ* so = EngLockSurface(hsurf);
  pdev->pd_PreviewMode = 1;
  EXPECT_FALSE(DrvStartDoc(so, const_cast<LPWSTR>(u"Report"), 7));
  EXPECT_TRUE(DrvStartDoc(so, const_cast<LPWSTR>(u"ZorPV\nC:\\p\\a.zpv"), 7));
  EXPECT_EQ(std::u16string(pdev->pd_PreviewName), u"C:\\p\\a.zpv");
  EXPECT_EQ(pdev->pd_JobId, 7u);
  EXPECT_TRUE(DrvStartDoc(so, const_cast<LPWSTR>(u"Report"), 0));  // a name is already set
  EXPECT_EQ(std::u16string(pdev->pd_PreviewName), u"C:\\p\\a.zpv");
  EXPECT_EQ(pdev->pd_JobId, 7u);
  EngUnlockSurface(so);
  DrvDisableSurface(pdev);
  DrvDisablePDEV(pdev);
}

TEST_F(PageFlow, PerBandInfoReportsTheBandOnlyWhenAsked) {
  DEVMODEW dm = PublicDevmode({true, DMRES_MEDIUM, DMPAPER_LETTER, false});
  Pdev* pdev = Enable(&dm);
  ASSERT_NE(pdev, nullptr);
  HSURF hsurf = DrvEnableSurface(pdev);
  SURFOBJ* so = EngLockSurface(hsurf);
  ASSERT_TRUE(pdev->pd_Options & kOptPerBandSize);
  BandReset(pdev);
  PERBANDINFO info{};
  EXPECT_EQ(DrvQueryPerBandInfo(so, &info), 1u);
  EXPECT_EQ(static_cast<uint32_t>(info.szlBand.cx), pdev->pd_BandCx);
  EXPECT_EQ(static_cast<uint32_t>(info.szlBand.cy), pdev->pd_BandCy);
  pdev->pd_Options &= ~kOptPerBandSize;
  EXPECT_EQ(DrvQueryPerBandInfo(so, &info), 0u);
  EngUnlockSurface(so);
  DrvDisableSurface(pdev);
  DrvDisablePDEV(pdev);
}

// Without item 335 a grey job's 8-bit or 1-bit bands are fed as a 24-bit page; with it,
// as a grey page. Both feeds convert the band, never pass it raw.
TEST_F(PageFlow, GreyJobsFeedBgrOrGreyPagesByItem335) {
  struct Case {
    const char* item;
    uint32_t format;
  };
  const Case cases[] = {{"root 335 : u32 0", TAPO_FORMAT_BGR}, {"root 335 : u32 1", TAPO_FORMAT_GREY}};
  for (const Case& c : cases) {
    for (bool one_bit : {false, true}) {
      FakeTapoReset();
      UseAlteredModel({{"root 335", c.item},
                       {"drv 4152", one_bit ? "drv 4152 : u32 0x90 0x10 0 0 0 0 0 0" : "drv 4152 : u32 0x80 0 0 0 0 0 0 0"}});
      DEVMODEW dm = PublicDevmode({false, DMRES_LOW, DMPAPER_A4, false});
      Pdev* pdev = EnableForJob(&dm);
      ASSERT_NE(pdev, nullptr);
      const uint32_t bits = pdev->pd_BitsPerPixel;
      EXPECT_EQ(bits, one_bit ? 1u : 8u) << c.item;
      const JobResult job = RunJob(pdev, 1, {{33, 40, 97, 41}, {200, 300, 263, 363}});
      ASSERT_TRUE(job.ok) << c.item << " " << bits;
      const FakeTapoPage& page = FakeTapo().pages.at(0);
      EXPECT_EQ(page.format, c.format) << c.item << " " << bits;
      EXPECT_TRUE(page.finished);
      EXPECT_EQ(DarkPixels(page), 64u + 63u * 63u) << c.item << " " << bits;
      EXPECT_EQ(job.page_data.at(0), page.delivered);
    }
  }
}

// A page drawn whole, without banding: DrvSendPage hands the band on once per copy.
TEST_F(PageFlow, SendPageFeedsTheWholePageForEveryCopy) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  dm.dmCopies = 2;
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  pdev->pd_Settings[608 / 4] = 15;  // the largest band budget: one band holds the page
  SURFOBJ* so = OpenJob(pdev);
  ASSERT_NE(so, nullptr);
  ASSERT_EQ(pdev->pd_BandCy, pdev->pd_ImageHeight);
  DrawBand(pdev, {{10, 20, 110, 70}});
  EXPECT_TRUE(DrvSendPage(so));
  EXPECT_TRUE(DrvEndDoc(so, 0));
  CloseJob(pdev, so);
  ASSERT_EQ(FakeTapo().pages.size(), 2u);
  for (const FakeTapoPage& page : FakeTapo().pages) {
    EXPECT_TRUE(page.finished);
    EXPECT_EQ(DarkPixels(page), 100u * 50u);
  }
  EXPECT_EQ(FakeTapo().pages[0].delivered, FakeTapo().pages[1].delivered);
}

// The analysing pass of the photo correction: its bands are drawn for their sources only,
// then drawn again from the saved band; every row still reaches the engine once.
TEST_F(PageFlow, AnAnalysingPassRedrawsItsBandsAndFeedsThemOnce) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  std::vector<LONG> tops;
  const uint32_t width = pdev->pd_ImageWidth, height = pdev->pd_ImageHeight;
  const JobResult job = RunJob(pdev, 1, {{0, 0, 2400, 3400}}, true, [&](Pdev* p, int index) {
    tops.push_back(p->pd_BandTop);
    if (index == 1) p->pd_StateFlags |= kStateAnalysingPass | kStatePassMayContinue;  // a source was recorded
  });
  ASSERT_TRUE(job.ok);
  ASSERT_GE(tops.size(), 5u);
  // Bands 1 and 2 are drawn twice: 0, b1, b2, b1, b2, b3 ...
  EXPECT_EQ(tops[3], tops[1]);
  EXPECT_EQ(tops[4], tops[2]);
  const FakeTapoPage& page = FakeTapo().pages.at(0);
  EXPECT_TRUE(page.finished);
  EXPECT_EQ(page.rows, page.height);
  EXPECT_EQ(DarkPixels(page), uint64_t{std::min<uint32_t>(2400, width)} * std::min<uint32_t>(3400, height));
}

// A reset between pages (the application turns the page): the job, its output module and
// the engine context go on with the new record; the old record's document is ended first.
TEST_F(PageFlow, AResetBetweenPagesKeepsTheJobAndBalancesItsDocuments) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* first = EnableForJob(&dm);
  ASSERT_NE(first, nullptr);
  SURFOBJ* so = OpenJob(first);
  ASSERT_NE(so, nullptr);
  POINTL origin{};
  ASSERT_TRUE(DrvStartBanding(so, &origin));
  while (!(origin.x == -1 && origin.y == -1)) {
    DrawBand(first, {{0, 0, 30, 30}});
    ASSERT_TRUE(DrvNextBand(so, &origin));
  }
  DEVMODEW turned = PublicDevmode({true, DMRES_LOW, DMPAPER_A4, true});
  Pdev* second = EnableForJob(&turned);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(DrvResetPDEV(first, second));
  EXPECT_EQ(first->pd_RenderSession, nullptr);
  ASSERT_NE(second->pd_RenderSession, nullptr);
  EXPECT_EQ(second->pd_RenderSession->rs_Pdev, second);
  HSURF h2 = DrvEnableSurface(second);
  SURFOBJ* so2 = EngLockSurface(h2);
  ASSERT_TRUE(DrvStartPage(so2));
  ASSERT_TRUE(DrvStartBanding(so2, &origin));
  while (!(origin.x == -1 && origin.y == -1)) {
    DrawBand(second, {{0, 0, 30, 30}});
    ASSERT_TRUE(DrvNextBand(so2, &origin));
  }
  EXPECT_TRUE(DrvEndDoc(so2, 0));
  EngUnlockSurface(so2);
  DrvDisableSurface(second);
  DrvDisablePDEV(second);
  CloseJob(first, so);
  char path[1024];
  ASSERT_NE(RarivaSpoolerJobFile(job_, path, sizeof path), 0u);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> tags;
  for (const OutModStreamRecord& r : ParseOutModStream(bytes).records) {
    if (r.tag != "DATA") tags.push_back(r.tag);
  }
  const std::vector<std::string> golden = {"JOBS", "DOCS", "PAGE", "DATL", "EPAG", "EDOC",
                                           "DOCS", "PAGE", "DATL", "EPAG", "EDOC", "EJOB"};
  EXPECT_EQ(tags, golden);
  ASSERT_EQ(FakeTapo().pages.size(), 2u);
  EXPECT_TRUE(FakeTapo().pages[1].finished);
  // The second page is landscape on the same paper: the engine page keeps the paper's axes.
  EXPECT_EQ(FakeTapo().pages[0].width, FakeTapo().pages[1].width);
  EXPECT_EQ(FakeTapo().pages[0].height, FakeTapo().pages[1].height);
  EXPECT_EQ(DarkPixels(FakeTapo().pages[1]), 900u);
}

TEST_F(PageFlow, ElapsedTimeIsMonotonicAndSaturates) {
  Pdev pdev{};
  FlowMarkBandStart(&pdev);
  pdev.pd_BandStartTick += 1000000;  // a start "in the future" (a clock that went back)
  FlowAddElapsed(&pdev);
  EXPECT_EQ(pdev.pd_RenderMs, 0u);
  pdev.pd_BandStartTick = 0;
  pdev.pd_RenderMs = UINT32_MAX - 1;
  FlowAddElapsed(&pdev);
  EXPECT_EQ(pdev.pd_RenderMs, UINT32_MAX);
}

}  // namespace

namespace {

// The add-on library stand-in bound for one test, with its settings.
class AddOnFlow : public PageFlow {
 protected:
  void SetUp() override {
    PageFlow::SetUp();
    const std::string addon = BinFolder() + "/zorgt64.dll";
    const AddOnLoadDescriptor d = {32, 0, 0, addon.c_str(), 0};
    ASSERT_EQ(AddOnDllOpen(0, &d), kAddOnOk);
    log_ = root_ + "/addon.log";
    setenv("RARIVA_ADDON_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RARIVA_ADDON_LOG");
    unsetenv("RARIVA_ADDON_INVERT");
    unsetenv("RARIVA_ADDON_FAIL_PROCESS");
    AddOnDllRelease();
    PageFlow::TearDown();
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static size_t Count(const std::vector<std::string>& calls, const std::string& what) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), what));
  }
  std::string log_;
};

TEST_F(AddOnFlow, EachDrawnBandGoesThroughTheLibraryAndComesBack) {
  setenv("RARIVA_ADDON_INVERT", "1", 1);
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  pdev->pd_Options |= kOptAddOn;
  const JobResult job = RunJob(pdev, 2, {{100, 10, 200, 20}});
  ASSERT_TRUE(job.ok);
  ASSERT_EQ(FakeTapo().pages.size(), 2u);
  for (const FakeTapoPage& page : FakeTapo().pages) {
    // The drawn band came back inverted: the box white, the rest of that band black.
    const std::string px = FakeTapoPixels(page);
    const size_t row = size_t{page.width} * 3;
    EXPECT_EQ(static_cast<uint8_t>(px[15 * row + 150 * 3]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(px[15 * row + 50 * 3]), 0x00);
    // An undrawn band is not handed over: it stays white.
    EXPECT_EQ(static_cast<uint8_t>(px[(page.height - 1) * row]), 0xFF);
  }
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(Count(calls, "open"), 1u);  // one session for the job
  EXPECT_EQ(Count(calls, "params"), 2u);  // once a page
  EXPECT_EQ(Count(calls, "end-params"), 2u);
  EXPECT_EQ(Count(calls, "process"), Count(calls, "finish"));
  EXPECT_EQ(Count(calls, "process"), 2u);  // only the drawn band of each page
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "close");
}

TEST_F(AddOnFlow, PagesThatDoNotAskAreNotHandedOver) {
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  const JobResult job = RunJob(pdev, 1, {{0, 0, 10, 10}});
  ASSERT_TRUE(job.ok);
  EXPECT_TRUE(Calls().empty());
}

// A band hook failing in the middle of a page: the job is failed, every stage closes, and
// nothing more reaches the printer (no page end, no document end).
TEST_F(AddOnFlow, AFailingBandFailsTheJobAndClosesEveryStage) {
  setenv("RARIVA_ADDON_FAIL_PROCESS", "1", 1);
  DEVMODEW dm = PublicDevmode(kColourA4);
  Pdev* pdev = EnableForJob(&dm);
  ASSERT_NE(pdev, nullptr);
  pdev->pd_Options |= kOptAddOn;
  const JobResult job = RunJob(pdev, 2, {{0, 0, 10, 10}});
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.stage_bits_after, 0u);
  for (const char* tag : {"DATL", "EPAG", "EDOC"}) {
    EXPECT_EQ(std::count(job.tags.begin(), job.tags.end(), tag), 0) << tag;
  }
  ASSERT_EQ(FakeTapo().pages.size(), 1u);
  EXPECT_FALSE(FakeTapo().pages[0].finished);
  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "close");  // the session closed with the failed job
}

}  // namespace
