/*
 * Checks how the driver cuts a page into bands: the size of the band bitmap, the retries when
 * bitmaps fail, the walk in four directions and the switch to larger bands for the rest of a page.
 * The fixture builds the device record by hand and Page sets its geometry. DrvEnableSurface then
 * derives the bands, and BandReset, BandAdvance and BandClip walk them in that order. GDI's
 * failure switches are global, so TearDown turns them off.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/settings/devmode.h"
#include "platform/gdi/gdi_testing.h"

namespace {

// An arbitrary non-null handle that serves only as the key under which the record is bound.
const HDEV kHdev = reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x7000));

// A record with just what the band surface reads, bound to GDI's device.
class BandRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // One zeroed block holds the record and, directly behind it, its settings words. Both pointers
    // lead into the vector, so it must not be resized afterwards.
    block_.assign(kPdevBytes, 0);
    pdev_ = reinterpret_cast<Pdev*>(block_.data());
    pdev_->pd_Magic = kPdevMagic;
    pdev_->pd_Version = kPdevVersion;
    pdev_->pd_Settings = reinterpret_cast<uint32_t*>(pdev_ + 1);
    pdev_->pd_SettingsCount = kPdevSettingsWords;
    pdev_->pd_Hdev = kHdev;
    pdev_->pd_PassthroughAllowed = 1;
    pdev_->pd_Copies = 1;
    Page(4800, 7000, 24, 600);
    RarivaGdiBindDevice(kHdev, pdev_);
    live_ = RarivaGdiLiveSurfaces();
  }
  void TearDown() override {
    // Tests that have already disabled the surface pass through here again, so a second disable
    // must do nothing. The count then shows whether a surface was left behind.
    DrvDisableSurface(pdev_);
    EXPECT_EQ(RarivaGdiLiveSurfaces(), live_);
    RarivaGdiBindDevice(kHdev, nullptr);
    RarivaGdiFailBitmaps(0);
    RarivaGdiLimitBitmapBytes(0);
  }

  void Page(uint32_t width, uint32_t height, uint16_t bits, uint32_t dpi, uint32_t memory_class = 5) {
    // Image and printable area are made equal, so no margin enters the band arithmetic.
    pdev_->pd_ImageWidth = pdev_->pd_PrintableWidth = width;
    pdev_->pd_ImageHeight = pdev_->pd_PrintableHeight = height;
    pdev_->pd_BitsPerPixel = bits;
    pdev_->pd_BitmapFormat = static_cast<uint16_t>(bits == 24 ? BMF_24BPP : bits == 8 ? BMF_8BPP : BMF_1BPP);
    pdev_->pd_ColorMode = bits == 24 ? kColorBgr24 : bits == 8 ? kColorGrey8 : kColorMono1;
    pdev_->pd_ResX = pdev_->pd_ResY = dpi;
    pdev_->pd_Settings[ps_Word152] = memory_class;
  }

  std::vector<uint8_t> block_;
  Pdev* pdev_ = nullptr;
  ULONG live_ = 0;
};

TEST_F(BandRecord, BandBitmapFollowsTheMemoryBudgetFromNarrowToWidestPages) {
  // Budget by row-length class (1.5, 3, 4.5, 6 MB), stride = 3 bytes a pixel rounded to 4;
  // n = ceil(rows x stride / budget), rows a band = ceil(rows / n) rounded up to 8.
  struct Case {
    uint32_t width, height;
    uint16_t bits;
    uint32_t dpi, memory_class;
    uint8_t passthrough, self_banding;
    uint64_t budget;
    uint32_t bands, rows;
  };
  // For the 4800-pixel page: 7,000 rows of 14,400 bytes over 4,718,592 give 21.4, so 22 bands;
  // 7000 / 22 = 318.2 rows, rounded up to 320. The count stays as it was before that rounding, so
  // the last case has 171 bands of 48 rows although 171 x 48 exceeds 7,000.
  const Case kCases[] = {
      {800, 7000, 24, 600, 5, 1, 0, 1572864, 11, 640},
      {3300, 7000, 24, 600, 5, 1, 0, 3145728, 23, 312},
      {4800, 7000, 24, 600, 5, 1, 0, 4718592, 22, 320},  // 14,400-byte rows
      {5300, 7000, 24, 600, 5, 1, 0, 6291456, 18, 392},
      {5100, 6600, 24, 600, 5, 1, 0, 4718592, 22, 304},    // Letter's width, the model's widest
      {10200, 13200, 24, 1200, 5, 1, 0, 18874368, 22, 600},  // the same at 1200 dpi
      {5100, 6600, 8, 600, 5, 1, 0, 2359296, 15, 440},
      {5100, 6600, 1, 600, 5, 1, 0, 294912, 15, 440},
      {4800, 7000, 24, 600, 10, 1, 0, 31457280, 4, 1752},
      {4800, 7000, 24, 600, 15, 1, 0, 398458880, 1, 7000},
      {4800, 7000, 24, 600, 5, 0, 0, 9437184, 11, 640},  // no passthrough: doubled
      {4800, 7000, 24, 600, 15, 1, 1, 589824, 171, 48},  // self-banding: class 5, an eighth
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.bits << " bit class " << c.memory_class);
    Page(c.width, c.height, c.bits, c.dpi, c.memory_class);
    pdev_->pd_PassthroughAllowed = c.passthrough;
    pdev_->pd_SelfBanding = c.self_banding;
    EXPECT_EQ(BandBudget(pdev_), c.budget);
    HSURF surface = DrvEnableSurface(pdev_);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(pdev_->pd_BandCount, c.bands);
    EXPECT_EQ(pdev_->pd_BandWidth, c.width);
    EXPECT_EQ(pdev_->pd_BandHeight, c.rows);
    const SURFOBJ* band = pdev_->pd_BandSurface;
    ASSERT_NE(band, nullptr);
    // The rounding can lift a band above its budget: 48 rows of 14,400 bytes are 691,200 against
    // 589,824, which is still within the 8 rows allowed below.
    EXPECT_EQ(band->cjBits, static_cast<ULONG>(band->lDelta) * c.rows);
    // Each band holds at most one budget's worth plus the rounding to 8 rows.
    EXPECT_LE(band->cjBits, c.budget + 8ull * band->lDelta);
    RarivaGdiSurfaceInfo info{};
    ASSERT_TRUE(RarivaGdiQuerySurface(surface, &info));
    // One band over the whole page, or the driver's own banding: GDI need not band.
    EXPECT_EQ(info.banding, !c.self_banding && c.bands > 1 ? TRUE : FALSE);
    DrvDisableSurface(pdev_);
  }
}

TEST_F(BandRecord, FailedBitmapsCutThePageIntoMoreBands) {
  RarivaGdiFailBitmaps(3);
  ASSERT_NE(DrvEnableSurface(pdev_), nullptr);
  // Each failed bitmap adds one band to the 22 first tried: three failures give 25, and 7000 / 25
  // = 280 rows.
  EXPECT_EQ(pdev_->pd_BandCount, 25u);
  EXPECT_EQ(pdev_->pd_BandHeight, 280u);
  DrvDisableSurface(pdev_);

  // Bitmaps above 2,000,000 bytes fail: 136 rows of 14,400 bytes is the first that fits.
  RarivaGdiLimitBitmapBytes(2000000);
  ASSERT_NE(DrvEnableSurface(pdev_), nullptr);
  // With 51 bands the height would be 138 rows, rounded to 144, or 2,073,600 bytes. With 52 it is
  // 135, rounded to 136, or 1,958,400.
  EXPECT_EQ(pdev_->pd_BandCount, 52u);
  EXPECT_EQ(pdev_->pd_BandHeight, 136u);
  DrvDisableSurface(pdev_);
  RarivaGdiLimitBitmapBytes(0);

  const ULONG calls = RarivaGdiBitmapCalls();
  RarivaGdiFailBitmaps(1000);
  EXPECT_EQ(DrvEnableSurface(pdev_), nullptr);
  // More failures are queued than the driver will try: it gives up after 100 bitmaps and must
  // leave the record without handles.
  EXPECT_EQ(RarivaGdiBitmapCalls() - calls, 100u);
  EXPECT_EQ(pdev_->pd_BandBitmap, nullptr);
  EXPECT_EQ(pdev_->pd_BandSurface, nullptr);
  EXPECT_EQ(pdev_->pd_DeviceSurface, nullptr);
  EXPECT_EQ(RarivaGdiLiveSurfaces(), live_);
}

TEST_F(BandRecord, BandsCoverThePageOnceInEachDirection) {
  for (uint16_t direction = 0; direction < 4; ++direction) {
    SCOPED_TRACE(direction);
    // Odd directions cut the page along x. Swapping the sides keeps the banded length at 7,000, so
    // the same numbers hold in all four directions.
    Page(direction & 1 ? 7000 : 4800, direction & 1 ? 4800 : 7000, 24, 600);
    pdev_->pd_Orientation = direction;
    ASSERT_NE(DrvEnableSurface(pdev_), nullptr);
    const bool vertical = direction & 1;
    EXPECT_EQ(vertical ? pdev_->pd_BandWidth : pdev_->pd_BandHeight, 320u);
    std::vector<int> covered(7000, 0);
    // Directions 2 and 3 start at the far end of the page and walk back towards zero.
    BandReset(pdev_);
    if (direction == 2) {
      EXPECT_EQ(pdev_->pd_BandTop, static_cast<int32_t>(7000 - pdev_->pd_BandCy));
    }
    if (direction == 3) {
      EXPECT_EQ(pdev_->pd_BandLeft, static_cast<int32_t>(7000 - pdev_->pd_BandCx));
    }
    int bands = 0;
    for (;;) {
      const int32_t start = vertical ? pdev_->pd_BandLeft : pdev_->pd_BandTop;
      const uint32_t extent = vertical ? pdev_->pd_BandCx : pdev_->pd_BandCy;
      ASSERT_GE(start, 0);
      // at() throws if a band reaches past the page, and the counts later expose gaps and
      // overlaps.
      for (uint32_t i = 0; i < extent; ++i) ++covered.at(start + i);
      ++bands;
      // True means that no band is left. Otherwise BandClip has to follow before the extent is
      // used: 21 bands of 320 rows leave only 280 for the last.
      if (BandAdvance(pdev_)) break;
      BandClip(pdev_);
      ASSERT_LT(bands, 100);
    }
    EXPECT_EQ(bands, 22);
    EXPECT_EQ(pdev_->pd_BandLeft, -1);
    EXPECT_EQ(pdev_->pd_BandTop, -1);
    for (int row = 0; row < 7000; ++row) ASSERT_EQ(covered[row], 1) << row;
    DrvDisableSurface(pdev_);
  }
}

TEST_F(BandRecord, RectTouchesTheBandEndInTheBandDirection) {
  pdev_->pd_BandCx = 100;
  pdev_->pd_BandCy = 50;
  struct Case { uint16_t direction; RECTL rect; BOOL touches; };
  // Direction 0 compares the bottom edge with 50 and direction 1 the right edge with 100;
  // directions 2 and 3 ask whether the top or left edge is at zero.
  const Case kCases[] = {
      {0, {0, 0, 10, 49}, FALSE}, {0, {0, 0, 10, 50}, TRUE},  {1, {0, 0, 99, 10}, FALSE}, {1, {0, 0, 100, 10}, TRUE},
      {2, {0, 1, 10, 10}, FALSE}, {2, {0, 0, 10, 10}, TRUE},  {3, {1, 0, 10, 10}, FALSE}, {3, {0, 0, 10, 10}, TRUE},
  };
  for (const Case& c : kCases) {
    pdev_->pd_Orientation = c.direction;
    EXPECT_EQ(RectTouchesBandEnd(pdev_, &c.rect), c.touches) << c.direction << " " << c.rect.right << " " << c.rect.bottom;
  }
}

TEST_F(BandRecord, ShrinkTakesTheRestOfThePageInBandsOfUpToTwiceTheSize) {
  ASSERT_NE(DrvEnableSurface(pdev_), nullptr);
  BandReset(pdev_);
  ASSERT_FALSE(BandAdvance(pdev_));
  BandClip(pdev_);
  ASSERT_EQ(pdev_->pd_BandTop, 320);
  HBITMAP old_bitmap = pdev_->pd_BandBitmap;

  // A failed bitmap keeps the old band and its size.
  RarivaGdiFailBitmaps(1000);
  EXPECT_FALSE(BandShrink(pdev_));
  EXPECT_EQ(pdev_->pd_BandBitmap, old_bitmap);
  EXPECT_EQ(pdev_->pd_BandHeight, 320u);
  EXPECT_EQ(pdev_->pd_BandCount, 22u);
  RarivaGdiFailBitmaps(0);

  // 6,680 rows remain: ceil(6680 / 640) = 11 slices of 608 rows.
  ASSERT_TRUE(BandShrink(pdev_));
  // 6680 / 11 = 607.3, rounded up to a multiple of 8. The new count covers only the rows that
  // remain, not the whole page.
  EXPECT_EQ(pdev_->pd_BandHeight, 608u);
  EXPECT_EQ(pdev_->pd_BandCount, 11u);
  ASSERT_NE(pdev_->pd_BandSurface, nullptr);
  EXPECT_EQ(pdev_->pd_BandSurface->sizlBitmap.cy, 608);
  // The replacement surface must carry the device record too, since drawing calls reach the driver
  // through it.
  EXPECT_EQ(pdev_->pd_BandSurface->dhpdev, pdev_);
  RarivaGdiSurfaceInfo info{};
  EXPECT_FALSE(RarivaGdiQuerySurface(old_bitmap, &info));  // deleted

  // Nothing to do once the band holds the rest.
  pdev_->pd_BandTop = 7000 - 600;
  // 600 rows remain and the band already holds 608.
  EXPECT_FALSE(BandShrink(pdev_));
}

}  // namespace
