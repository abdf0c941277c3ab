// Runs as "splwow64.exe", the print helper process: pattern print and the poster and page
// options are never carried into it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/settings/capability_queries.h"
#include "driver/settings/default_settings.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"
#include "tests/driver/settings/context_fixture.h"

namespace {

constexpr uint32_t kPatternLayout = 8;

class PrintHelper : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // Pattern print is allowed by the model; only the process refuses it.
    UseAlteredModel({{"drv 4221", "drv 4221 : u32 1"}});
    context_ = CreatePrinterContext(printer_);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    DestroyPrinterContext(context_);
    SettingsFixture::TearDown();
  }
  PrinterContext* context_ = nullptr;
};

void SetPatternOptions(DriverDevmode* dm) {
  uint32_t* w = dm->dm_Private.pv_Settings.ps_Words;
  w[ps_LayoutKind] = kPatternLayout;
  w[ps_PosterOption55] = w[ps_PageOption65] = w[ps_PageOption68] = 1;
  w[ps_PageOptionRequest89] = w[ps_PageOptionRequest92] = 1;
}

void ExpectClean(const DriverDevmode* dm) {
  const uint32_t* w = dm->dm_Private.pv_Settings.ps_Words;
  EXPECT_NE(w[ps_LayoutKind], kPatternLayout);
  for (uint32_t i : {ps_PosterOption55, ps_PageOption65, ps_PageOption68, ps_PageOptionRequest89,
                     ps_PageOptionRequest92}) {
    EXPECT_EQ(w[i], 0u) << "word " << i;
  }
  EXPECT_TRUE(IsDevmodeChecksumValid(dm));
}

}  // namespace

TEST_F(PrintHelper, PatternPrintIsNeverCarried) {
  ASSERT_EQ(IsSplwow64Process(), 1);
  PrivateSettings s{};
  EXPECT_FALSE(IsLayout8Allowed(context_, nullptr, &s));

  PrivateSettings defaults;
  ASSERT_EQ(BuildDefaultSettings(context_, nullptr, &defaults, kPrivateSettingsWords), 1);
  EXPECT_EQ(defaults.ps_Words[ps_PosterOption55], 0u);  // 1 in the built-in table

  DevmodePtr base(GetPrinterDefaultDevmode(context_, nullptr, 0));
  ASSERT_NE(base, nullptr);
  ExpectClean(base.get());

  // A driver device mode asking for these options is not valid here, and what is used in
  // its place carries none of them.
  DriverDevmode dm;
  std::memcpy(&dm, base.get(), sizeof dm);
  SetPatternOptions(&dm);
  RefreshDevmodeChecksum(&dm);
  EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &dm.dm_Public), kDevmodeInvalid);
  DevmodePtr used(PrepareDevmodeForPrinting(context_, &dm.dm_Public, sizeof dm));
  ASSERT_NE(used, nullptr);
  ExpectClean(used.get());

  // A stored default with them is cleaned when read.
  ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", u"ZorDevmodeDefault", REG_BINARY,
                              reinterpret_cast<const BYTE*>(&dm), sizeof dm),
            0u);
  DevmodePtr stored(ReadStoredDevmode(context_, nullptr, kStoredDefaultValueId));
  ASSERT_NE(stored, nullptr);
  ExpectClean(stored.get());
}
