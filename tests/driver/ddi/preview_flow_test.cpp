// Preview jobs through the page hooks: the document name names the previewer's file, every
// page becomes a BMP where the previewer's header says, and no page leaves the file open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/ddi/preview.h"
#include "platform/testing.h"
#include "platform/win_file.h"
#include "tests/driver/ddi/flow_fixture.h"
#include "tests/driver/ddi/preview_support.h"
#include "tests/driver/ddi/tapo_fake.h"

namespace {

constexpr int32_t kPreviewDpi = 50;
const std::vector<Box> kBoxes = {{10, 20, 60, 45}, {100, 150, 130, 300}};

bool InBoxes(int64_t x, int64_t y) {
  for (const Box& b : kBoxes) {
    if (x >= b.left && x < b.right && y >= b.top && y < b.bottom) return true;
  }
  return false;
}

class PreviewFlow : public FlowFixture {
 protected:
  void SetUp() override {
    FlowFixture::SetUp();
    ASSERT_TRUE(CreateDirectoryW(u"C:\\pv", nullptr));
    files_before_ = PlatformOpenFileCount();
  }
  void TearDown() override {
    SetThreadToken(nullptr, nullptr);
    EXPECT_EQ(PlatformOpenFileCount(), files_before_);
    FlowFixture::TearDown();
  }

  // A record in preview mode at kPreviewDpi, and its surface.
  Pdev* EnablePreview(bool colour, bool landscape) {
    std::unique_ptr<DriverDevmode> dm = DriverMode({colour, DMRES_LOW, DMPAPER_A4, landscape});
    if (dm == nullptr) return nullptr;
    dm->dm_Private.pv_PlacementWords[9] = kPreviewDpi;
    Pdev* pdev = EnableForJob(&dm->dm_Public);
    if (pdev == nullptr) return nullptr;
    EXPECT_TRUE(pdev->pd_PreviewMode);
    HSURF hsurf = DrvEnableSurface(pdev);
    so_ = hsurf != nullptr ? EngLockSurface(hsurf) : nullptr;
    return pdev;
  }
  void Disable(Pdev* pdev) {
    EngUnlockSurface(so_);
    DrvDisableSurface(pdev);
    DrvDisablePDEV(pdev);
  }
  bool StartDoc(const Previewer& p) {
    const std::u16string name = u"ZorPV\n" + p.Path();
    return DrvStartDoc(so_, const_cast<LPWSTR>(name.c_str()), 0) != FALSE;
  }
  // The page's bands with the boxes drawn; stops after bands bands when that is not -1.
  bool RunPage(Pdev* pdev, int bands = -1) {
    if (!DrvStartPage(so_)) return false;
    POINTL origin{};
    if (!DrvStartBanding(so_, &origin)) return false;
    for (int n = 0; !(origin.x == -1 && origin.y == -1); ++n) {
      if (n == bands) return true;
      DrawBand(pdev, kBoxes);
      if (!DrvNextBand(so_, &origin)) return false;
    }
    return true;
  }
  // The BMP at image offset against the boxes turned by the page's orientation.
  static void ExpectPage(const std::string& bytes, uint32_t image, const Pdev* pdev) {
    const Bmp b = ReadBmp(bytes, image);
    ASSERT_TRUE(b.ok) << b.error;
    const bool turned = (pdev->pd_Orientation & kOrientLandscape) != 0;
    const int64_t iw = pdev->pd_ImageWidth, ih = pdev->pd_ImageHeight;
    ASSERT_EQ(b.width, turned ? ih : iw);
    ASSERT_EQ(b.height, turned ? iw : ih);
    EXPECT_EQ(b.res_x, static_cast<uint32_t>(kPreviewDpi));
    for (int r = 0; r < b.height; ++r) {
      for (int c = 0; c < b.width; ++c) {
        int64_t x = 0, y = 0;
        ExpectedPagePoint(pdev->pd_Orientation, iw, ih, c, r, &x, &y);
        ASSERT_EQ(IsDark(b.At(c, r)), InBoxes(x, y)) << "column " << c << " row " << r;
      }
    }
  }

  SURFOBJ* so_ = nullptr;
  DWORD files_before_ = 0;
};

}  // namespace

// Two pages, the previewer moving the offsets between them: each page's record and BMP
// where its header said, the first page's BMP untouched by the second; nothing of the job
// reaches the engine.
TEST_F(PreviewFlow, PagesGoWhereThePreviewerSays) {
  for (bool landscape : {false, true}) {
    for (bool colour : {true, false}) {
      SCOPED_TRACE(std::string(landscape ? "landscape " : "portrait ") + (colour ? "colour" : "grey"));
      FakeTapoReset();
      Pdev* pdev = EnablePreview(colour, landscape);
      ASSERT_NE(pdev, nullptr);
      ASSERT_NE(so_, nullptr);
      PreviewBmpLayout layout{};
      ASSERT_TRUE(PreviewLayout(pdev, &layout));
      const uint32_t bmp = static_cast<uint32_t>(layout.pbl_FileBytes);
      Previewer p(u"C:\\pv\\job.zpv");
      p.Create(48, 48 + 44);
      ASSERT_TRUE(StartDoc(p));
      ASSERT_TRUE(RunPage(pdev));
      EXPECT_EQ(PlatformOpenFileCount(), files_before_);  // closed at the page's end
      // Page 2: its record after page 1's BMP, its BMP after that record.
      const uint32_t record2 = 48 + 44 + bmp, image2 = record2 + 44;
      p.MoveOffsets(record2, image2);
      ASSERT_TRUE(RunPage(pdev));
      EXPECT_TRUE(DrvEndDoc(so_, 0));
      EXPECT_EQ(pdev->pd_PreviewPages, 2u);
      const std::string bytes = p.Bytes();
      ASSERT_EQ(bytes.size(), image2 + bmp);
      EXPECT_EQ(Previewer::Get32(bytes, 48), 44u);
      EXPECT_EQ(Previewer::Get32(bytes, record2), 44u);
      EXPECT_EQ(Previewer::Get32(bytes, 48 + 4), pdev->pd_PaperExtentY);
      ExpectPage(bytes, 48 + 44, pdev);
      ExpectPage(bytes, image2, pdev);
      EXPECT_TRUE(FakeTapo().pages.empty());
      Disable(pdev);
    }
  }
}

// A page given up half-way leaves its file open no longer than the next page's start, the
// end of the document or the record.
TEST_F(PreviewFlow, AbandonedPagesCloseTheirFile) {
  Pdev* pdev = EnablePreview(true, false);
  ASSERT_NE(pdev, nullptr);
  Previewer p(u"C:\\pv\\abandon.zpv");
  p.Create(48, 92);
  ASSERT_TRUE(StartDoc(p));
  ASSERT_TRUE(RunPage(pdev, 0));
  EXPECT_EQ(PlatformOpenFileCount(), files_before_ + 1);
  ASSERT_TRUE(RunPage(pdev, 0));  // the next page opens the file again, the old handle gone
  EXPECT_EQ(PlatformOpenFileCount(), files_before_ + 1);
  EXPECT_TRUE(DrvEndDoc(so_, 0));
  EXPECT_EQ(PlatformOpenFileCount(), files_before_);
  EXPECT_EQ(pdev->pd_PreviewLutsBuilt, 0);
  // A page left open when the record goes.
  ASSERT_TRUE(StartDoc(p));
  ASSERT_TRUE(RunPage(pdev, 0));
  EXPECT_EQ(PlatformOpenFileCount(), files_before_ + 1);
  Disable(pdev);
  EXPECT_EQ(PlatformOpenFileCount(), files_before_);
}

// A refused file fails the page and writes nothing: the spooler's identity, a refused page,
// a path the previewer could not have meant.
TEST_F(PreviewFlow, RefusedFilesFailThePage) {
  Pdev* pdev = EnablePreview(true, false);
  ASSERT_NE(pdev, nullptr);
  Previewer p(u"C:\\pv\\refused.zpv");
  p.Create(48, 92);
  const std::string before = p.Bytes();
  ASSERT_TRUE(StartDoc(p));
  ASSERT_TRUE(ImpersonateUser(u"SYSTEM"));
  EXPECT_FALSE(DrvStartPage(so_));
  SetThreadToken(nullptr, nullptr);
  EXPECT_EQ(p.Bytes(), before);
  p.Create(48, 0xFFFFFFFF);
  const std::string refused = p.Bytes();
  ASSERT_TRUE(StartDoc(p));
  EXPECT_FALSE(DrvStartPage(so_));
  EXPECT_EQ(p.Bytes(), refused);
  const std::u16string dots = u"ZorPV\nC:\\pv\\..\\pv\\refused.zpv";
  EXPECT_TRUE(DrvStartDoc(so_, const_cast<LPWSTR>(dots.c_str()), 0));
  EXPECT_FALSE(DrvStartPage(so_));
  EXPECT_EQ(PlatformOpenFileCount(), files_before_);
  DrvEndDoc(so_, 0);
  Disable(pdev);
}
