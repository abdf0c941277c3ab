// Whole jobs through the page hooks: the real device record, banded surface, spool output
// and stand-in output module, with the engine's contract fake behind the feed. The job's
// bytes are read back from the spooler stand-in's file.
#include "driver/ddi/page_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/ddi/render_feed.h"
#include "driver/imaging/addon.h"
#include "platform/win_path.h"
#include "tests/companions/outmod/outmod_stream.h"
#include "tests/driver/ddi/pdev_fixture.h"
#include "tests/driver/ddi/tapo_fake.h"

namespace {

// A black rectangle in page coordinates.
struct Box {
  LONG left, top, right, bottom;
  uint64_t Area() const { return uint64_t(right - left) * uint64_t(bottom - top); }
};

struct JobResult {
  bool ok = true;           // every hook succeeded
  std::string bytes;        // the job's printer stream
  std::vector<std::string> tags;  // record tags, runs of DATA shown once as "DATA+"
  std::vector<std::string> page_data;  // each page's DATA/DATL payloads joined
  uint32_t stage_bits_after = 0;
};

class PageFlow : public PdevFixture {
 protected:
  void SetUp() override {
    PdevFixture::SetUp();
    FakeTapoReset();
    driver_path_ = HostPathToWin(BinFolder() + "/zorkw64.dll");
  }
  void TearDown() override {
    EXPECT_EQ(FakeTapo().contexts_open, 0u);
    PdevFixture::TearDown();
  }

  Pdev* EnableForJob(DEVMODEW* dm) {
    Pdev* pdev = Enable(dm);
    if (pdev != nullptr) pdev->pd_DriverInfo->pDriverPath = driver_path_.data();
    return pdev;
  }

  static void DrawBand(Pdev* pdev, const std::vector<Box>& boxes) {
    for (const Box& b : boxes) {
      RECTL r = {b.left - pdev->pd_BandLeft, b.top - pdev->pd_BandTop, b.right - pdev->pd_BandLeft,
                 b.bottom - pdev->pd_BandTop};
      r.left = std::max<LONG>(r.left, 0);
      r.top = std::max<LONG>(r.top, 0);
      r.right = std::min<LONG>(r.right, static_cast<LONG>(pdev->pd_BandCx));
      r.bottom = std::min<LONG>(r.bottom, static_cast<LONG>(pdev->pd_BandCy));
      if (r.left >= r.right || r.top >= r.bottom) continue;
      ASSERT_TRUE(BandErase(pdev->pd_BandSurface));
      ASSERT_TRUE(EngEraseSurface(pdev->pd_BandSurface, &r, 0));
    }
  }

  // Runs a job of pages pages over a record already enabled (its surface made here).
  // before_page runs after each DrvStartPage.
  JobResult RunJob(Pdev* pdev, int pages, const std::vector<Box>& boxes, bool end_doc = true,
                   const std::function<void(Pdev*, int)>& before_band = nullptr) {
    JobResult out;
    HSURF hsurf = DrvEnableSurface(pdev);
    EXPECT_NE(hsurf, nullptr);
    if (hsurf == nullptr) return out;
    SURFOBJ* so = EngLockSurface(hsurf);
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"Flow test"), nullptr, nullptr};
    const DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    EXPECT_NE(job, 0u);
    out.ok = DrvStartDoc(so, const_cast<LPWSTR>(u"Flow test"), job) != FALSE;
    int band_index = 0;
    for (int p = 0; p < pages && out.ok; ++p) {
      if (!DrvStartPage(so)) {
        out.ok = false;
        break;
      }
      POINTL origin{};
      if (!DrvStartBanding(so, &origin)) {
        out.ok = false;
        break;
      }
      for (int guard = 0; guard < 100000 && !(origin.x == -1 && origin.y == -1); ++guard) {
        PERBANDINFO info{};
        DrvQueryPerBandInfo(so, &info);
        if (before_band) before_band(pdev, band_index);
        ++band_index;
        DrawBand(pdev, boxes);
        if (!DrvNextBand(so, &origin)) {
          out.ok = false;
          EXPECT_EQ(origin.x, -1);
          break;
        }
      }
    }
    if (end_doc && !DrvEndDoc(so, 0)) out.ok = false;
    out.stage_bits_after = pdev->pd_StateFlags & (kStateRendererOpen | kStateJobOpen | kStateDocumentOpen);
    EngUnlockSurface(so);
    DrvDisableSurface(pdev);
    DrvDisablePDEV(pdev);
    EndDocPrinter(printer_);
    char path[1024];
    if (RarivaSpoolerJobFile(job, path, sizeof path) != 0) {
      std::ifstream in(path, std::ios::binary);
      out.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const OutModStream stream = ParseOutModStream(out.bytes);
    std::string page;
    bool in_page = false;
    for (const OutModStreamRecord& r : stream.records) {
      const bool data = r.tag == "DATA" || r.tag == "DATL";
      if (!(r.tag == "DATA" && !out.tags.empty() && out.tags.back() == "DATA+")) {
        out.tags.push_back(r.tag == "DATA" ? "DATA+" : r.tag);
      }
      if (r.tag == "PAGE") {
        in_page = true;
        page.clear();
      } else if (data && in_page) {
        page += r.payload;
      } else if (r.tag == "EPAG") {
        out.page_data.push_back(page);
        in_page = false;
      }
    }
    return out;
  }

  // A job up to its first page's start, as GDI brings it there.
  SURFOBJ* OpenJob(Pdev* pdev) {
    HSURF hsurf = DrvEnableSurface(pdev);
    SURFOBJ* so = hsurf != nullptr ? EngLockSurface(hsurf) : nullptr;
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"Flow test"), nullptr, nullptr};
    job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    if (so == nullptr || !DrvStartDoc(so, nullptr, job_) || !DrvStartPage(so)) return nullptr;
    return so;
  }
  void CloseJob(Pdev* pdev, SURFOBJ* so) {
    EngUnlockSurface(so);
    DrvDisableSurface(pdev);
    DrvDisablePDEV(pdev);
    EndDocPrinter(printer_);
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

  std::u16string driver_path_;
  DWORD job_ = 0;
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

// Every geometry feeds exactly the page's height, and the drawing arrives whole.
TEST_F(PageFlow, RowsFedEqualThePageHeightInEveryGeometry) {
  for (bool colour : {true, false}) {
    for (SHORT quality : {DMRES_LOW, DMRES_MEDIUM}) {
      for (SHORT paper : {DMPAPER_A4, DMPAPER_LETTER}) {
        for (bool landscape : {false, true}) {
          FakeTapoReset();
          DEVMODEW dm = PublicDevmode({colour, quality, paper, landscape});
          Pdev* pdev = EnableForJob(&dm);
          ASSERT_NE(pdev, nullptr);
          const std::string what = std::to_string(colour) + "/" + std::to_string(quality) + "/" +
                                   std::to_string(paper) + "/" + std::to_string(landscape);
          const uint32_t bits = pdev->pd_BitsPerPixel;
          const JobResult job = RunJob(pdev, 1, {{50, 70, 350, 170}});
          ASSERT_TRUE(job.ok) << what;
          ASSERT_EQ(FakeTapo().pages.size(), 1u) << what;
          const FakeTapoPage& page = FakeTapo().pages[0];
          EXPECT_TRUE(page.finished) << what;
          EXPECT_EQ(page.rows, page.height) << what;
          EXPECT_EQ(DarkPixels(page), 300u * 100u) << what << " bits " << bits;
          // A grey job on plain paper gets a grey page (the model answers item 335).
          EXPECT_EQ(page.format, colour ? TAPO_FORMAT_BGR : TAPO_FORMAT_GREY) << what;
        }
      }
    }
  }
}

// Unequal resolutions and a fitted image smaller than the page: the engine page keeps the
// image size at each axis's resolution and the difference is fed blank.
TEST_F(PageFlow, UnequalResolutionsAndFittedImagesStillCompleteThePage) {
  struct Case {
    uint32_t res_x, res_y;
    uint32_t shrink_w, shrink_h;  // pixels taken off the band image (fitting)
    bool landscape;
  };
  const Case cases[] = {{300, 600, 0, 0, false}, {600, 300, 0, 0, false}, {300, 600, 40, 30, false},
                        {300, 300, 17, 9, false}, {600, 300, 0, 0, true}, {300, 600, 21, 13, true}};
  for (const Case& c : cases) {
    FakeTapoReset();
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
}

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
