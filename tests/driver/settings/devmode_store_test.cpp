#include "driver/settings/devmode_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

class DevmodeStore : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    context_ = CreatePrinterContext(printer_);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    DestroyPrinterContext(context_);
    SettingsFixture::TearDown();
  }
  PrinterContext* context_ = nullptr;
};

}  // namespace

TEST_F(DevmodeStore, PrinterDefaultIsValidAndChecksummed) {
  auto t0 = std::chrono::steady_clock::now();
  DriverDevmode* dm = GetPrinterDefaultDevmode(context_, nullptr, 0);
  auto t1 = std::chrono::steady_clock::now();
  printf("default took %lld us\n", (long long)std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  ASSERT_NE(dm, nullptr);
  EXPECT_TRUE(IsDevmodeChecksumValid(dm));
  EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &dm->dm_Public), kDevmodeValid);
  const DevmodePrivate& p = dm->dm_Private;
  printf("paper %u x %u margins %u %u printable %u %u res %u %u out %u x %u fit %u\n", p.pv_PaperWidth,
         p.pv_PaperHeight, p.pv_MarginTop, p.pv_MarginLeft, p.pv_PrintableWidth, p.pv_PrintableHeight,
         p.pv_ResolutionX, p.pv_ResolutionY, p.pv_OutPaperWidth, p.pv_OutPaperHeight, p.pv_FitRatio);
  GlobalFree(dm);
}
