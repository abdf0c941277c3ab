// The drawing hooks through the real band loop of the page flow (DrvStartBanding,
// DrvNextBand), the engine's front door played by its contract fake: the page the driver
// feeds equals the reference renderer's page, and in self-banding mode a page-wide call is
// cut into the bands the driver walks itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/ddi/draw_hooks.h"
#include "driver/ddi/surface_utils.h"
#include "platform/win_path.h"
#include "tests/driver/ddi/pdev_fixture.h"
#include "tests/driver/ddi/tapo_fake.h"
#include "tests/support/refgdi/refgdi.h"

namespace {

std::string BinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

constexpr ULONG kWhite = 0xFFFFFF;

// One drawing in two forms. The hook draws through the driver and gets the band origin, which it
// subtracts from its page coordinates; the reference draws the same shape on a whole page. Both
// are clipped to bounds, so both forms must describe the same pixels inside it.
struct Drawing {
  const char* name;
  RECTL bounds;  // page rectangle
  std::function<BOOL(SURFOBJ* dev, CLIPOBJ* clip, POINTL org)> hook;
  std::function<bool(SURFOBJ* page, const refgdi::Clip& clip)> reference;
};

class HooksInTheBandLoop : public PdevFixture {
 protected:
  void SetUp() override {
    PdevFixture::SetUp();
    // The fake's record of pages and contexts is global, so it is cleared before each test.
    FakeTapoReset();
    driver_path_ = HostPathToWin(BinFolder() + "/zorkw64.dll");
  }
  void TearDown() override {
    // Each context that the driver opened during the job must be closed by now.
    EXPECT_EQ(FakeTapo().contexts_open, 0u);
    PdevFixture::TearDown();
  }
  Pdev* EnableForJob(bool self_banding) {
    Pdev* pdev = Enable(TestMode{true, DMRES_LOW, DMPAPER_A4, false});
    if (pdev == nullptr) return nullptr;
    // The driver info keeps a pointer into driver_path_, not a copy, so the string must stay
    // unchanged while the device is in use.
    pdev->pd_DriverInfo->pDriverPath = driver_path_.data();
    // Set before PrintPage enables the surface, because the band size and the choice of who does
    // the banding both depend on it.
    pdev->pd_SelfBanding = self_banding ? 1 : 0;
    return pdev;
  }
  // One page: banded by GDI (every drawing cut to each band it touches, in band
  // coordinates) or, self-banding, each drawing once in page coordinates.
  bool PrintPage(Pdev* pdev, const std::vector<Drawing>& drawings, uint32_t* bands) {
    HSURF hsurf = DrvEnableSurface(pdev);
    SURFOBJ* so = hsurf != nullptr ? EngLockSurface(hsurf) : nullptr;
    if (so == nullptr) return false;
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"hooks"), nullptr, nullptr};
    const DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    // From here ok carries the first failure: later steps are skipped, but the closing calls at
    // the end still run.
    bool ok = DrvStartDoc(so, doc.pDocName, job);
    EXPECT_TRUE(ok) << "DrvStartDoc " << GetLastError();
    ok = ok && DrvStartPage(so);
    EXPECT_TRUE(ok) << "DrvStartPage " << GetLastError();
    *bands = 0;
    RarivaGdiSurfaceInfo info{};
    RarivaGdiQuerySurface(hsurf, &info);
    if (ok && info.banding) {
      POINTL org{};
      ok = DrvStartBanding(so, &org);
      // An origin of -1, -1 means that the page is finished. DrvNextBand sends the band just drawn
      // and returns the next origin, so this branch needs no DrvSendPage.
      while (ok && !(org.x == -1 && org.y == -1)) {
        ++*bands;
        // The extent is read again for each band because the last one can be shorter.
        const RECTL band = {org.x, org.y, org.x + LONG(pdev->pd_BandCx), org.y + LONG(pdev->pd_BandCy)};
        for (const Drawing& d : drawings) {
          const RECTL part = {std::max(band.left, d.bounds.left), std::max(band.top, d.bounds.top),
                              std::min(band.right, d.bounds.right), std::min(band.bottom, d.bounds.bottom)};
          // A drawing that misses this band is not offered to the driver at all.
          if (part.right <= part.left || part.bottom <= part.top) continue;
          CLIPOBJ* clip = EngCreateClip();
          clip->iDComplexity = DC_RECT;
          // The clip moves into band coordinates. In a band covering rows 320 to 640, a drawing on
          // rows 350 to 550 gets a clip from 30 to 230.
          clip->rclBounds = {part.left - org.x, part.top - org.y, part.right - org.x, part.bottom - org.y};
          EXPECT_TRUE(d.hook(so, clip, org)) << d.name << ": " << RarivaGdiLastRefusal();
          EngDeleteClip(clip);
        }
        ok = DrvNextBand(so, &org);
      }
    } else if (ok) {
      for (const Drawing& d : drawings) {
        CLIPOBJ* clip = EngCreateClip();
        clip->iDComplexity = DC_RECT;
        clip->rclBounds = d.bounds;
        EXPECT_TRUE(d.hook(so, clip, {0, 0})) << d.name << ": " << RarivaGdiLastRefusal();
        EngDeleteClip(clip);
      }
      // No DrvNextBand is called in this mode: the driver moves on by itself within the drawing
      // calls, and this call sends what is left.
      ok = DrvSendPage(so);
      std::string trace;
      for (const std::string& t : FakeTapo().trace) trace += t + "; ";
      EXPECT_TRUE(ok) << "DrvSendPage, state " << std::hex << pdev->pd_StateFlags << std::dec << " band top "
                      << pdev->pd_BandTop << " cy " << pdev->pd_BandCy << " trace " << trace.substr(0, 600);
    }
    // DrvEndDoc stands first in the condition so that the document is closed even after an earlier
    // failure.
    ok = DrvEndDoc(so, 0) && ok;
    EngUnlockSurface(so);
    DrvDisableSurface(pdev);
    DrvDisablePDEV(pdev);
    EndDocPrinter(printer_);
    return ok;
  }
  // The fed page against the reference page of the drawings.
  void ExpectPageIs(const std::vector<Drawing>& drawings, LONG width, LONG height) {
    ASSERT_EQ(FakeTapo().pages.size(), 1u);
    const FakeTapoPage& page = FakeTapo().pages[0];
    ASSERT_EQ(page.format, uint32_t(TAPO_FORMAT_BGR));
    ASSERT_EQ(LONG(page.width), width);
    ASSERT_EQ(LONG(page.height), height);
    HBITMAP h = EngCreateBitmap({width, height}, 0, BMF_24BPP, BMF_TOPDOWN, nullptr);
    SURFOBJ* ref = EngLockSurface(h);
    // The reference page starts white, as paper that nothing was drawn on.
    std::memset(ref->pvBits, 0xFF, ref->cjBits);
    // The drawings are replayed in printing order, since they overlap and the later one wins.
    for (const Drawing& d : drawings) ASSERT_TRUE(d.reference(ref, refgdi::Clip{false, {d.bounds}})) << d.name;
    const std::string px = FakeTapoPixels(page);
    const size_t row_bytes = size_t(width) * 3;  // the fake emits each row's pixels without padding
    // The size is checked before the loops index into the pixels, which keeps them within the
    // string.
    ASSERT_EQ(px.size(), row_bytes * page.height);
    uint64_t differ = 0;
    std::string first;
    for (LONG y = 0; y < height; ++y)
      for (LONG x = 0; x < width; ++x) {
        const uint8_t* got = reinterpret_cast<const uint8_t*>(px.data()) + size_t(y) * row_bytes + size_t(x) * 3;
        // The first byte goes lowest, to match the value that Get returns for the reference pixel.
        const uint32_t v = uint32_t(got[0]) | uint32_t(got[1]) << 8 | uint32_t(got[2]) << 16;
        if (v != refgdi::Get(ref, x, y)) {
          // Differences are counted over the whole page but only the first position is kept, so a
          // bad page gives one message.
          if (differ++ == 0) first = std::to_string(x) + "," + std::to_string(y);
        }
      }
    EXPECT_EQ(differ, 0u) << "first at " << first;
    EngUnlockSurface(ref);
    EngDeleteSurface(h);
  }

  std::u16string driver_path_;
};

TEST_F(HooksInTheBandLoop, GdiBandedPageEqualsTheReferencePage) {
  Pdev* pdev = EnableForJob(false);
  ASSERT_NE(pdev, nullptr);
  // Read now, because the device is gone once PrintPage returns.
  const LONG width = LONG(pdev->pd_ImageWidth), height = LONG(pdev->pd_ImageHeight);
  // A photo-like source and a pattern, each drawn across band boundaries.
  HBITMAP sh = EngCreateBitmap({300, 200}, 0, BMF_24BPP, BMF_TOPDOWN, nullptr);
  SURFOBJ* src = EngLockSurface(sh);
  // The multiplication wraps at 32 bits and scatters the values of neighbouring pixels, so a
  // source shifted by a row or a column shows up as a difference.
  for (LONG y = 0; y < 200; ++y)
    for (LONG x = 0; x < 300; ++x) refgdi::Put(src, x, y, uint32_t(x * 7 + y * 13) * 2654435761u >> 8);
  BRUSHOBJ red{0x0000C0, nullptr, 0};
  const POINTL zero{0, 0};
  // Path points are in sixteenths of a pixel, so 600 becomes 9600. The star's edges cross each
  // other: its centre is filled by the winding rule but would stay empty under the alternate one.
  const std::vector<POINTFIX> star = {{600 * 16, 300 * 16}, {900 * 16, 1500 * 16}, {300 * 16, 800 * 16},
                                      {950 * 16, 800 * 16}, {350 * 16, 1500 * 16}};
  std::vector<Drawing> drawings = {
      {"BitBlt PATCOPY", {100, 200, 2300, 3300},
       [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
         // The whole rectangle is shifted, not cut to the band. In a band starting at row 640 its
         // top is 200 - 640 = -440, and the clip alone limits what is drawn.
         RECTL r = {100 - o.x, 200 - o.y, 2300 - o.x, 3300 - o.y};
         return DrvBitBlt(d, nullptr, nullptr, c, nullptr, &r, nullptr, nullptr, &red, nullptr, kRopPatCopy);
       },
       [&](SURFOBJ* p, const refgdi::Clip& c) {
         return refgdi::BitBlt(p, nullptr, nullptr, c, {}, {100, 200, 2300, 3300}, zero, zero, &red, zero, kRopPatCopy);
       }},
      {"CopyBits", {1000, 350, 1300, 550},
       [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
         // The source point stays at 0, 0 even when the target starts above the band. With a band
         // top of 400 the target top is -50, so the driver must begin at source row 50.
         RECTL r = {1000 - o.x, 350 - o.y, 1300 - o.x, 550 - o.y};
         POINTL sp{0, 0};
         return DrvCopyBits(d, src, c, nullptr, &r, &sp);
       },
       [&](SURFOBJ* p, const refgdi::Clip& c) {
         return refgdi::BitBlt(p, src, nullptr, c, {}, {1000, 350, 1300, 550}, zero, zero, nullptr, zero, kRopSrcCopy);
       }},
      {"FillPath", {300, 300, 950, 1500},
       [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
         // The points are copied because the star is needed unshifted for the next band and for
         // the reference page. The origin is scaled by 16 to match their units.
         std::vector<POINTFIX> p = star;
         for (POINTFIX& q : p) q.x -= o.x * 16, q.y -= o.y * 16;
         PATHDATA rec{PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, ULONG(p.size()), p.data()};
         PATHOBJ* path = RarivaGdiCreatePath(&rec, 1);
         BRUSHOBJ black{0, nullptr, 0};
         const BOOL ok = DrvFillPath(d, path, c, &black, nullptr, R2_COPYPEN, FP_WINDINGMODE);
         RarivaGdiDeletePath(path);
         return ok;
       },
       [&](SURFOBJ* p, const refgdi::Clip& c) {
         BRUSHOBJ black{0, nullptr, 0};
         return refgdi::FillPolygons(p, c, {star}, true, &black, zero, R2_COPYPEN);
       }},
      {"LineTo", {0, 0, width, height},
       [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
         BRUSHOBJ blue{0xC00000, nullptr, 0};
         // Both ends are shifted and neither is cut, so each band steps along the same line and
         // the pieces meet at the band edges.
         return DrvLineTo(d, c, &blue, 5 - o.x, 5 - o.y, width - 7 - o.x, height - 9 - o.y, nullptr, R2_COPYPEN);
       },
       [&](SURFOBJ* p, const refgdi::Clip& c) {
         BRUSHOBJ blue{0xC00000, nullptr, 0};
         return refgdi::Line(p, c, &blue, zero, 5, 5, width - 7, height - 9, R2_COPYPEN);
       }},
  };
  uint32_t bands = 0;
  ASSERT_TRUE(PrintPage(pdev, drawings, &bands));
  // Makes sure that the page was really banded; on a single band the comparison below would prove
  // little.
  EXPECT_GT(bands, 2u);
  ExpectPageIs(drawings, width, height);
  // The source stays locked until here because the reference copy reads it as well.
  EngUnlockSurface(src);
  EngDeleteSurface(sh);
}

TEST_F(HooksInTheBandLoop, SelfBandingCutsPageWideCallsIntoBands) {
  Pdev* pdev = EnableForJob(true);
  ASSERT_NE(pdev, nullptr);
  const LONG width = LONG(pdev->pd_ImageWidth), height = LONG(pdev->pd_ImageHeight);
  BRUSHOBJ green{0x00A000, nullptr, 0}, grey{0x808080, nullptr, 0};
  const POINTL zero{0, 0};
  uint32_t next_bands_seen = 0;
  std::vector<Drawing> drawings = {
      // Spanning most of the page: drawn band by band, the driver moving on itself.
      {"BitBlt over many bands", {50, 100, 2000, 3000},
       [&](SURFOBJ* d, CLIPOBJ* c, POINTL) {
         RECTL r = {50, 100, 2000, 3000};
         // A band top that differs after the call shows that the driver advanced by itself. The
         // hook runs once per drawing in this mode, so the count ends at 1.
         const int32_t top = pdev->pd_BandTop;
         const BOOL ok = DrvBitBlt(d, nullptr, nullptr, c, nullptr, &r, nullptr, nullptr, &green, nullptr, kRopPatCopy);
         if (pdev->pd_BandTop != top) ++next_bands_seen;
         return ok;
       },
       [&](SURFOBJ* p, const refgdi::Clip& c) {
         return refgdi::BitBlt(p, nullptr, nullptr, c, {}, {50, 100, 2000, 3000}, zero, zero, &green, zero,
                               kRopPatCopy);
       }},
      // Clipped by the application to a narrower box: the box, not the whole rectangle. It
      // starts in the band the first drawing ended in (bands already sent cannot be drawn
      // again), and reaches past the page's end: the page's last band stays GDI's to send.
      {"BitBlt clipped", {500, 2999, 900, 3400},
       [&](SURFOBJ* d, CLIPOBJ* c, POINTL) {
         // The rectangle is larger than the clip on each side: rows 2990 to 2998 and the columns
         // outside 500 to 900 must keep what they had. Row 2999 is the last that the first drawing
         // painted, and there grey replaces green.
         RECTL r = {0, 2990, width, 3450};
         return DrvBitBlt(d, nullptr, nullptr, c, nullptr, &r, nullptr, nullptr, &grey, nullptr, kRopPatCopy);
       },
       [&](SURFOBJ* p, const refgdi::Clip& c) {
         return refgdi::BitBlt(p, nullptr, nullptr, c, {}, {0, 2990, width, 3450}, zero, zero, &grey, zero,
                               kRopPatCopy);
       }},
  };
  uint32_t bands = 0;
  ASSERT_TRUE(PrintPage(pdev, drawings, &bands));
  EXPECT_EQ(next_bands_seen, 1u);
  ExpectPageIs(drawings, width, height);
}

}  // namespace
