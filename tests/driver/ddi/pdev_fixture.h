// A printer with the model's data file, device modes built field by field, and GDI's part
// of enabling a device record and its surface.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"
#include "driver/settings/devmode.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "platform/gdi/gdi_testing.h"
#include "tests/driver/settings/settings_fixture.h"

struct TestMode {
  bool colour;
  SHORT quality;  // DMRES_LOW 300 dpi, DMRES_MEDIUM 600, DMRES_HIGH 1200 in the model
  SHORT paper;    // DMPAPER_A4 or DMPAPER_LETTER
  bool landscape;
};
constexpr SHORT DMPAPER_LETTER = 1;

// What an application hands GDI: a public device mode without a private part; the driver
// takes the printer's default and merges these fields in.
inline DEVMODEW PublicDevmode(const TestMode& m) {
  DEVMODEW dm{};
  CopyDevmodeName(dm.dmDeviceName, kTestDriver);
  dm.dmSpecVersion = kDevmodeSpecVersion;
  dm.dmDriverVersion = kDevmodeDriverVersion;
  dm.dmSize = kDevmodePublicSize;
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_COLOR | DM_PRINTQUALITY;
  dm.dmOrientation = m.landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  dm.dmPaperSize = m.paper;
  dm.dmCopies = 1;
  dm.dmColor = m.colour ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  dm.dmPrintQuality = m.quality;
  return dm;
}

inline void SetSetting(DriverDevmode* dm, uint32_t word, uint32_t value) {
  dm->dm_Private.pv_Settings.ps_Words[word] = value;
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
  Pdev* Enable(const TestMode& m) {
    DEVMODEW dm = PublicDevmode(m);
    return Enable(&dm);
  }
  // The driver's complete device mode for a mode, as the record's construction made it.
  std::unique_ptr<DriverDevmode> DriverMode(const TestMode& m) {
    PrinterContext* context = CreatePrinterContext(printer_);
    DEVMODEW pub = PublicDevmode(m);
    DriverDevmode* made = PrepareDevmodeForPrinting(context, &pub, sizeof pub);
    DestroyPrinterContext(context);
    auto out = std::make_unique<DriverDevmode>();
    if (made == nullptr) return nullptr;
    std::memcpy(out.get(), made, sizeof *out);
    GlobalFree(made);
    return out;
  }

  GDIINFO gdi_{};
  DEVINFO devinfo_{};
  ULONG surfaces_before_ = 0;
  ULONG palettes_before_ = 0;
};
