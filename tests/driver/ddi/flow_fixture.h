// Whole jobs through the page hooks: a device record enabled from a device mode, its
// banded surface, the spool output and the stand-in output module. The job's bytes are
// read back from the spooler stand-in's file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/page_flow.h"
#include "platform/win_path.h"
#include "tests/companions/outmod/outmod_stream.h"
#include "tests/driver/ddi/pdev_fixture.h"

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

class FlowFixture : public PdevFixture {
 protected:
  void SetUp() override {
    PdevFixture::SetUp();
    driver_path_ = HostPathToWin(BinFolder() + "/zorkw64.dll");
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

  std::u16string driver_path_;
  DWORD job_ = 0;
};
