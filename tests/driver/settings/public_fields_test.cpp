#include "driver/settings/public_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/driver/settings/context_fixture.h"

namespace {

class PublicFields : public ContextFixture {
 protected:
  // The printer's default with a public device mode merged in.
  DevmodePtr Merged(const DEVMODEW& pub) {
    Renew();
    return DevmodePtr(GetPrinterDefaultDevmode(context_, &pub, sizeof pub));
  }
};

DEVMODEW Public(DWORD fields) {
  DEVMODEW d{};
  d.dmSize = sizeof d;
  d.dmSpecVersion = 0x401;
  d.dmFields = fields;
  return d;
}

}  // namespace

TEST(PublicFieldMath, FitPercentAndBorderlessScaling) {
  EXPECT_EQ(FitPercent(20400, 29100, 20990, 27340), 93u);  // A4 onto Letter: min(102, 93)
  EXPECT_EQ(FitPercent(10000, 10000, 100, 100), 20u);      // clamped up
  EXPECT_EQ(FitPercent(1000, 1000, 100000, 100000), 400u);  // clamped down
  EXPECT_EQ(FitPercent(0, 1000, 500, 500), 20u);            // a zero side counts as 0

  // A base entry of 3 mm overhang scaled to amount 0 covers the paper exactly, amount 3 is
  // the entry itself, and amount 1 a third of the overhang (truncated).
  const int32_t base[kBorderlessEntryWords] = {3, -300, -250, 21500, 30300, 0, 0, 0, 0};
  int32_t e[kBorderlessEntryWords];
  ASSERT_TRUE(ScaleBorderlessEntry(0, 21000, 29700, base, e));
  EXPECT_EQ(e[1], 0);
  EXPECT_EQ(e[2], 0);
  EXPECT_EQ(e[3], 21000);
  EXPECT_EQ(e[4], 29700);
  ASSERT_TRUE(ScaleBorderlessEntry(3, 21000, 29700, base, e));
  EXPECT_EQ(std::memcmp(e, base, sizeof e), 0);
  ASSERT_TRUE(ScaleBorderlessEntry(1, 21000, 29700, base, e));
  EXPECT_EQ(e[1], -100);
  EXPECT_EQ(e[2], -83);
  // width: 750 past the paper's left edge, a third is 250, from the new left edge -83.
  EXPECT_EQ(e[3], 250 + 21000 - 83);
  EXPECT_EQ(e[4], 300 + 29700 - 100);
  EXPECT_FALSE(ScaleBorderlessEntry(4, 21000, 29700, base, e));
}

TEST_F(PublicFields, PaperWidthIsRoundedToTenthsOfMillimetres) {
  for (uint32_t width : {21004u, 21005u}) {
    // A record of a size no spooler form has keeps its list number 9.
    UseAlteredModel({{"drv 4099 w28=9", "drv 4099 w28=9  : u32 " + std::to_string(width) + " 29700"}});
    DevmodePtr dm = Merged(Public(DM_PAPERSIZE));
    DEVMODEW pub = Public(DM_PAPERSIZE);
    pub.dmPaperSize = 9;
    dm = Merged(pub);
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->dm_Private.pv_PaperWidth, width);
    EXPECT_EQ(dm->dm_Public.dmPaperWidth, width == 21004 ? 2100 : 2101);
    EXPECT_EQ(dm->dm_Public.dmPaperLength, 2970);
  }
}

TEST_F(PublicFields, PrintQualitySearch) {
  struct Case {
    SHORT asked;
    const char* model;  // item 4118, or null for the shipped one
    SHORT reported;
  };
  const Case kCases[] = {
      {DMRES_HIGH, nullptr, DMRES_HIGH},
      {DMRES_LOW, nullptr, DMRES_LOW},
      {600, nullptr, DMRES_MEDIUM},                                           // positive: unchanged (the default)
      {DMRES_HIGH, "drv 4118 : u32 1 1 -2 0 0 | 2 2 -3 0 1", DMRES_MEDIUM},  // no -4: the next code up
      {DMRES_DRAFT, nullptr, DMRES_LOW},                                      // no -1: the next code down
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.asked);
    if (c.model != nullptr) {
      UseAlteredModel({{"drv 4118", c.model}});
    } else {
      use_model_(nullptr);
    }
    DEVMODEW pub = Public(DM_PRINTQUALITY);
    pub.dmPrintQuality = c.asked;
    DevmodePtr dm = Merged(pub);
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->dm_Public.dmPrintQuality, c.reported);
  }
}

TEST_F(PublicFields, BorderlessA4Geometry) {
  UseAlteredModel({{"drv 4180", "drv 4180 : u32 9 0 0 0 1"},
                   {"drv 4211", "drv 4211 : u32 3 -300 -250 21500 30300 0 0 0 0"}});
  DevmodePtr base(GetPrinterDefaultDevmode(context_, nullptr, 0));
  ASSERT_NE(base, nullptr);
  base->dm_Private.pv_Settings.ps_Words[ps_Borderless] = 1;
  RefreshDevmodeChecksum(base.get());
  // Its geometry is that of a bordered page: the mode is rebuilt from the printer's default
  // with this private part carried over and resolved.
  DevmodePtr dm(PrepareDevmodeForPrinting(context_, &base->dm_Public, kDriverDevmodeSize));
  ASSERT_NE(dm, nullptr);
  const DevmodePrivate& p = dm->dm_Private;
  ASSERT_EQ(p.pv_Settings.ps_Words[ps_Borderless], 1u);
  EXPECT_EQ(p.pv_OutPaperWidth, 21000u);
  EXPECT_EQ(p.pv_OutPrintableWidth, 21500u);
  EXPECT_EQ(p.pv_OutPrintableHeight, 30300u);
  // Hand-computed in the placement tests: scale 10239, the page reaching 54 above and 55
  // below the 30300 area.
  const int32_t want_margins[4] = {-300, -250, -250, -300};
  EXPECT_EQ(std::memcmp(p.pv_PlaceMargins, want_margins, sizeof want_margins), 0);
  EXPECT_EQ(std::memcmp(p.pv_AppliedMargins, want_margins, sizeof want_margins), 0);
  const int32_t want_place[9] = {10239, 54, 0, 0, 0, 54, 55, 0, 0};
  EXPECT_EQ(std::memcmp(p.pv_PlacementWords, want_place, sizeof want_place), 0);
  EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &dm->dm_Public), kDevmodeValid);
}

TEST_F(PublicFields, NupCellScaleOfTwoUp) {
  DevmodePtr base(GetPrinterDefaultDevmode(context_, nullptr, 0));
  ASSERT_NE(base, nullptr);
  base->dm_Private.pv_Settings.ps_Words[ps_LayoutKind] = 2;
  base->dm_Private.pv_Settings.ps_Words[ps_PagesPerSheet] = 2;
  ASSERT_TRUE(ResolveDevmodeSettings(context_, kPrivateSettingsWords, base.get()));
  // Letter 2-up in 0.01 mm: usable 20990 x 27340 from (300, 300), one column of two cells
  // 20990 x 13645 (gap 50); the portrait page turns in the wide cell and fits 27940 x 13645 /
  // 21590 = 17658 wide, so the cell narrows to 17658 x 13645. Turned, the scale is the cell's
  // height over the page width: 13645 / 21590.
  const int32_t scale = base->dm_Private.pv_PlacementWords[kNupScalePlacementWord];
  EXPECT_EQ(scale, 6320);
  EXPECT_TRUE(IsDevmodeChecksumValid(base.get()));
}
