// A printer with the model's data file, device modes built field by field, and GDI's part
// of enabling a device record and its surface.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"
#include "driver/settings/devmode.h"
#include "platform/gdi/gdi_testing.h"
#include "tests/driver/settings/settings_fixture.h"

// A page: paper, printable area and its left and top margins, in 1/2540 inch.
struct TestPaper {
  uint32_t width, height, print_width, print_height, left, top;
};
inline constexpr TestPaper kA4 = {21000, 29700, 20300, 29100, 500, 400};
inline constexpr TestPaper kLetter = {21590, 27940, 20590, 27140, 500, 400};

struct TestMode {
  uint32_t colour_mode;  // ps_ColorMode: 0 colour, 1 grayscale
  uint16_t dpi;
  TestPaper paper;
  bool landscape;
};

inline void SetSetting(DriverDevmode* dm, uint32_t word, uint32_t value) {
  dm->dm_Private.pv_Settings.ps_Words[word] = value;
}

// A valid driver device mode for the mode; the caller may alter it and refresh the checksum.
inline std::unique_ptr<DriverDevmode> MakeDevmode(const TestMode& m) {
  auto dm = std::make_unique<DriverDevmode>();
  std::memset(dm.get(), 0, sizeof *dm);
  DEVMODEW& pub = dm->dm_Public;
  CopyDevmodeName(pub.dmDeviceName, kTestDriver);
  pub.dmSpecVersion = kDevmodeSpecVersion;
  pub.dmDriverVersion = kDevmodeDriverVersion;
  pub.dmSize = kDevmodePublicSize;
  pub.dmDriverExtra = kDevmodePrivateSize;
  pub.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_COLOR | DM_PRINTQUALITY;
  pub.dmOrientation = m.landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  pub.dmCopies = 1;
  pub.dmColor = m.colour_mode == 0 ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  DevmodePrivate& pv = dm->dm_Private;
  pv.pv_PrivateSize = kDevmodePrivateSize;
  std::memcpy(pv.pv_Signature, kDevmodeSignature, 4);
  pv.pv_PrivateVersion = kDevmodePrivateVersion;
  pv.pv_SettingsOffset = kDevmodeSettingsOffset;
  pv.pv_SettingsWords = kPrivateSettingsWords;
  pv.pv_SettingsCopyWords = kPrivateSettingsWords;
  pv.pv_Flag36 = 1;
  pv.pv_PaperWidth = m.paper.width;
  pv.pv_PaperHeight = m.paper.height;
  pv.pv_ImageTop = m.paper.top;
  pv.pv_ImageLeft = m.paper.left;
  pv.pv_ImageWidth = m.paper.print_width;
  pv.pv_ImageHeight = m.paper.print_height;
  pv.pv_OutPaperWidth = m.paper.width;
  pv.pv_OutPaperHeight = m.paper.height;
  pv.pv_AppliedWidth = m.paper.print_width;
  pv.pv_AppliedHeight = m.paper.print_height;
  pv.pv_ResolutionX = m.dpi;
  pv.pv_ResolutionY = m.dpi;
  pv.pv_FitRatio = 10000;
  pv.pv_PlacementWords[0] = 10000;
  SetSetting(dm.get(), ps_ColorMode, m.colour_mode);
  SetSetting(dm.get(), ps_ScalePercent, 100);
  SetSetting(dm.get(), ps_Word152, 5);
  RefreshDevmodeChecksum(dm.get());
  return dm;
}

inline const HDEV kTestHdev = reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x5000));

class PdevFixture : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    surfaces_before_ = RarivaGdiLiveSurfaces();
    palettes_before_ = RarivaGdiLivePalettes();
  }

  void TearDown() override {
    EXPECT_EQ(RarivaGdiLiveSurfaces(), surfaces_before_);
    EXPECT_EQ(RarivaGdiLivePalettes(), palettes_before_);
    RarivaGdiBindDevice(kTestHdev, nullptr);
    RarivaGdiFailBitmaps(0);
    RarivaGdiLimitBitmapBytes(0);
    SettingsFixture::TearDown();
  }

  // DrvEnablePDEV as GDI calls it; GDI then knows the record for kTestHdev.
  Pdev* Enable(DEVMODEW* dm) {
    std::memset(&gdi_, 0, sizeof gdi_);
    std::memset(&devinfo_, 0, sizeof devinfo_);
    auto* pdev = static_cast<Pdev*>(DrvEnablePDEV(dm, nullptr, 0, nullptr, sizeof gdi_, reinterpret_cast<ULONG*>(&gdi_),
                                                  sizeof devinfo_, &devinfo_, kTestHdev, nullptr, printer_));
    if (pdev != nullptr) RarivaGdiBindDevice(kTestHdev, pdev);
    return pdev;
  }
  Pdev* Enable(DriverDevmode* dm) { return Enable(&dm->dm_Public); }

  GDIINFO gdi_{};
  DEVINFO devinfo_{};
  ULONG surfaces_before_ = 0;
  ULONG palettes_before_ = 0;
};
