#include <gtest/gtest.h>

#include <cstring>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"
#include "driver/settings/private_escapes.h"
#include "tests/driver/ddi/pdev_fixture.h"

namespace {

class Escape : public PdevFixture {};

constexpr SHORT kQuality = DMRES_MEDIUM;

}  // namespace

// DrvEscape reaches the record behind the surface and changes only what the escape names.
TEST_F(Escape, RecordTestThenTheEscapesOnTheRecord) {
  Pdev* pdev = Enable({true, kQuality, DMPAPER_A4, false});
  ASSERT_NE(pdev, nullptr);
  SURFOBJ surface{};
  surface.dhpdev = pdev;

  uint8_t copies[24] = {};
  const uint32_t words[] = {24, 0x10000, FourCc('Z', 'O', 'R', 'F'), 4, 6, 3};
  std::memcpy(copies, words, sizeof words);
  EXPECT_EQ(DrvEscape(&surface, kEscapeCopies, sizeof copies, copies, 0, nullptr), 1u);
  EXPECT_EQ(pdev->pd_ReplayCopies, 4u);
  EXPECT_EQ(pdev->pd_JobCopies, 6u);
  EXPECT_EQ(pdev->pd_CopyNumber, 3u);

  uint8_t page[24] = {};
  const uint32_t page_words[] = {24, 0x10000, FourCc('Z', 'O', 'R', 'P'), 2, 0};
  std::memcpy(page, page_words, sizeof page_words);
  pdev->pd_StateFlags &= ~kStatePageOption;
  EXPECT_EQ(DrvEscape(&surface, kEscapePageOption, sizeof page, page, 0, nullptr), 1u);
  EXPECT_EQ(pdev->pd_StateFlags & kStatePageOption,
            PdevSetting(pdev, 152 * 4) == 15 ? 0u : kStatePageOption);

  uint32_t query = kEscapeRootQuery, answer = 0;
  EXPECT_EQ(DrvEscape(&surface, kEscapeQuerySupport, 4, &query, 0, nullptr), 1u);
  EXPECT_EQ(DrvEscape(&surface, kEscapeRootQuery, 0, nullptr, 4, &answer), 4u);
  EXPECT_EQ(answer, 1u);
  SetLastError(0);
  EXPECT_EQ(DrvEscape(&surface, 0xB272CF, 4, &query, 4, &answer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  DrvDisablePDEV(pdev);

  // A record that fails its test: 87, nothing read.
  uint32_t bad[4] = {0x11, 0x22, 0, 0};
  SURFOBJ wrong{};
  wrong.dhpdev = bad;
  SetLastError(0);
  EXPECT_EQ(DrvEscape(&wrong, kEscapeCopies, sizeof copies, copies, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DrvEscape(nullptr, kEscapeQuerySupport, 4, &query, 0, nullptr), 0u);
}
