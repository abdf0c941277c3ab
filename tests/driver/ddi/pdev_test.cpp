#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/ddi/outmod.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/ddi/render_feed.h"
#include "driver/ddi/spool_output.h"
#include "tests/driver/ddi/pdev_fixture.h"

namespace {

// Expected values worked out by hand from the model's pages (A4 21000 x 29700 with a
// 20400 x 29100 printable area, Letter 21590 x 27940 with 20990 x 27340, margins 300, all
// in 1/2540 inch): pixels = length x dpi / 2540, truncated; GDI's sizes in micrometres
// = -(pixels x 25400 / dpi); bands from the memory budget (see the band-surface tests).
struct ModeCase {
  const char* what;
  TestMode mode;
  bool a4;
  bool grey_band_only;  // the model offers no 1-bit band
  uint16_t dpi, colour_mode, bmf, bits;
  uint32_t paper_w, paper_h, print_w, print_h, offset;
  LONG horz_size, vert_size;
  ULONG colours, registers, ht_format, palette_mode, palette_entries;
  uint32_t band_w, band_h, bands;
};

const ModeCase kModeCases[] = {
    {"colour A4 600 portrait", {true, DMRES_MEDIUM, DMPAPER_LETTER, false}, true, false, 600, kColorBgr24, BMF_24BPP,
     24, 4960, 7015, 4818, 6874, 70, -203962, -290999, 8, 8, 6, PAL_BGR, 0, 4818, 320, 22},
    {"colour A4 600 landscape", {true, DMRES_MEDIUM, DMPAPER_LETTER, true}, true, false, 600, kColorBgr24, BMF_24BPP,
     24, 7015, 4960, 6874, 4818, 70, -290999, -203962, 8, 8, 6, PAL_BGR, 0, 320, 4818, 22},
    {"colour Letter 300 landscape", {true, DMRES_LOW, DMPAPER_LETTER, true}, false, false, 300, kColorBgr24, BMF_24BPP,
     24, 3300, 2550, 3229, 2479, 35, -273388, -209888, 8, 8, 6, PAL_BGR, 0, 208, 2479, 16},
    {"grey Letter 300 portrait", {false, DMRES_LOW, DMPAPER_LETTER, false}, false, true, 300, kColorGrey8, BMF_8BPP, 8,
     2550, 3300, 2479, 3229, 35, -209888, -273388, 8, 256, 4, PAL_INDEXED, 256, 2479, 296, 11},
    {"grey A4 600 portrait", {false, DMRES_MEDIUM, DMPAPER_LETTER, false}, true, true, 600, kColorGrey8, BMF_8BPP, 8,
     4960, 7015, 4818, 6874, 70, -203962, -290999, 8, 256, 4, PAL_INDEXED, 256, 4818, 464, 15},
    {"grey Letter 600 landscape in 1 bit", {false, DMRES_MEDIUM, DMPAPER_LETTER, true}, false, false, 600, kColorMono1,
     BMF_1BPP, 1, 6600, 5100, 6458, 4958, 70, -273388, -209888, 2, 2, 0, PAL_INDEXED, 2, 464, 4958, 14},
};

class DeviceRecord : public PdevFixture {};

TEST_F(DeviceRecord, DeviceModesGiveTheirGeometryFormatAndDeviceInformation) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.what);
    if (c.grey_band_only) {
      UseAlteredModel({{"drv 4152", "drv 4152 : u32 0x80 0x10 0 0 0 0 0 0"}});
    } else {
      use_model_(nullptr);
    }
    auto dm = DriverMode(c.mode);
    ASSERT_NE(dm, nullptr);
    if (c.a4) {
      SetSetting(dm.get(), ps_PaperSize, DMPAPER_A4);
      SetSetting(dm.get(), ps_OutputPaperSize, DMPAPER_A4);
      RefreshDevmodeChecksum(dm.get());
    }
    Pdev* pdev = Enable(dm.get());
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->pd_ResX, c.dpi);
    EXPECT_EQ(pdev->pd_ResY, c.dpi);
    EXPECT_EQ(pdev->pd_Zoom, 10000u);
    EXPECT_EQ(pdev->pd_ColorMode, c.colour_mode);
    EXPECT_EQ(pdev->pd_BitmapFormat, c.bmf);
    EXPECT_EQ(pdev->pd_BitsPerPixel, c.bits);
    EXPECT_EQ(pdev->pd_PaperWidth, c.paper_w);
    EXPECT_EQ(pdev->pd_PaperHeight, c.paper_h);
    EXPECT_EQ(pdev->pd_PrintableWidth, c.print_w);
    EXPECT_EQ(pdev->pd_PrintableHeight, c.print_h);
    EXPECT_EQ(pdev->pd_ImageWidth, c.print_w);
    EXPECT_EQ(pdev->pd_ImageHeight, c.print_h);
    EXPECT_EQ(pdev->pd_OffsetX, c.offset);
    EXPECT_EQ(pdev->pd_OffsetY, c.offset);
    EXPECT_EQ(pdev->pd_Orientation & kOrientLandscape, c.mode.landscape ? 1 : 0);

    EXPECT_EQ(gdi_.ulVersion, 0x600u);
    EXPECT_EQ(gdi_.ulTechnology, 2u);
    EXPECT_EQ(gdi_.ulLogPixelsX, c.dpi);
    EXPECT_EQ(gdi_.ulLogPixelsY, c.dpi);
    EXPECT_EQ(gdi_.ulHorzRes, c.print_w);
    EXPECT_EQ(gdi_.ulVertRes, c.print_h);
    EXPECT_EQ(static_cast<LONG>(gdi_.ulHorzSize), c.horz_size);
    EXPECT_EQ(static_cast<LONG>(gdi_.ulVertSize), c.vert_size);
    EXPECT_EQ(gdi_.ptlPhysOffset.x, static_cast<LONG>(c.offset));
    EXPECT_EQ(gdi_.ptlPhysOffset.y, static_cast<LONG>(c.offset));
    EXPECT_EQ(gdi_.szlPhysSize.cx, static_cast<LONG>(c.paper_w));
    EXPECT_EQ(gdi_.szlPhysSize.cy, static_cast<LONG>(c.paper_h));
    EXPECT_EQ(gdi_.cBitsPixel, c.bits);
    EXPECT_EQ(gdi_.cPlanes, 1u);
    EXPECT_EQ(gdi_.ulNumColors, c.colours);
    EXPECT_EQ(gdi_.ulNumPalReg, c.registers);
    EXPECT_EQ(gdi_.ulHTOutputFormat, c.ht_format);
    EXPECT_EQ(gdi_.flHTFlags, 0x202u);
    EXPECT_EQ(gdi_.denStyleStep, static_cast<LONG>(c.dpi / 50));
    EXPECT_EQ(gdi_.ulAspectXY, 51u);
    EXPECT_EQ(gdi_.ciDevice.AlignmentWhite.x, 3127);

    EXPECT_EQ(devinfo_.flGraphicsCaps, 0x30008430u);
    EXPECT_EQ(devinfo_.flGraphicsCaps2, 9u);
    EXPECT_EQ(devinfo_.iDitherFormat, c.bmf);
    EXPECT_EQ(devinfo_.cxDither, 8);
    EXPECT_EQ(devinfo_.lfDefaultFont.lfPitchAndFamily, 0x31);
    EXPECT_EQ(devinfo_.lfDefaultFont.lfCharSet, 0);  // code page 1252
    ASSERT_EQ(devinfo_.hpalDefault, pdev->pd_Palette);
    ULONG mode = 0, entries[256] = {};
    EXPECT_EQ(RarivaGdiPaletteEntries(pdev->pd_Palette, &mode, entries, 256), c.palette_entries);
    EXPECT_EQ(mode, c.palette_mode);
    if (c.palette_entries == 256) {
      EXPECT_EQ(entries[128], 0x808080u);
    }
    if (c.palette_entries == 2) {
      EXPECT_EQ(entries[1], 0xFFFFFFu);
    }

    HSURF surface = DrvEnableSurface(pdev);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(pdev->pd_BandWidth, c.band_w);
    EXPECT_EQ(pdev->pd_BandHeight, c.band_h);
    EXPECT_EQ(pdev->pd_BandCount, c.bands);
    ASSERT_NE(pdev->pd_BandSurface, nullptr);
    EXPECT_EQ(pdev->pd_BandSurface->dhpdev, pdev);
    EXPECT_EQ(pdev->pd_BandSurface->iBitmapFormat, c.bmf);
    EXPECT_EQ(pdev->pd_BandSurface->sizlBitmap.cx, static_cast<LONG>(c.band_w));
    EXPECT_GT(pdev->pd_BandSurface->lDelta, 0);  // top-down
    RarivaGdiSurfaceInfo info{};
    ASSERT_TRUE(RarivaGdiQuerySurface(surface, &info));
    EXPECT_TRUE(info.device);
    EXPECT_EQ(info.hooks, 0x3A5FFu);
    EXPECT_TRUE(info.banding);
    EXPECT_TRUE(pdev->pd_BandingMarked);
    ASSERT_TRUE(RarivaGdiQuerySurface(pdev->pd_BandBitmap, &info));
    EXPECT_EQ(info.flags, 0x0Bu);
    EXPECT_EQ(info.hooks, 0u);
    DrvDisableSurface(pdev);
    EXPECT_EQ(pdev->pd_DeviceSurface, nullptr);
    DrvDisablePDEV(pdev);
  }
}

constexpr TestMode kColourLetter600 = {true, DMRES_MEDIUM, DMPAPER_LETTER, false};

TEST_F(DeviceRecord, PerBandReportingMakesThePageSizedDeviceSurface) {
  Pdev* pdev = Enable(kColourLetter600);
  ASSERT_NE(pdev, nullptr);
  EXPECT_TRUE(pdev->pd_Options & kOptPerBandSize);
  HSURF surface = DrvEnableSurface(pdev);
  ASSERT_NE(surface, nullptr);
  SURFOBJ* so = EngLockSurface(surface);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->sizlBitmap.cx, 4958);
  EXPECT_EQ(so->sizlBitmap.cy, 6458);
  EXPECT_EQ(so->dhsurf, pdev);
  EXPECT_EQ(so->dhpdev, pdev);
  EngUnlockSurface(so);
  DrvDisableSurface(pdev);
  DrvDisablePDEV(pdev);

  // Grey bands are not reported per band: the device surface is the band.
  UseAlteredModel({{"drv 4152", "drv 4152 : u32 0x80 0x10 0 0 0 0 0 0"}});
  pdev = Enable({false, DMRES_LOW, DMPAPER_LETTER, false});
  ASSERT_NE(pdev, nullptr);
  surface = DrvEnableSurface(pdev);
  so = EngLockSurface(surface);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->sizlBitmap.cx, 2479);
  EXPECT_EQ(so->sizlBitmap.cy, 296);
  EngUnlockSurface(so);
  DrvDisableSurface(pdev);
  DrvDisablePDEV(pdev);
}

TEST_F(DeviceRecord, TheCallersDeviceModeIsNeverChanged) {
  auto dm = DriverMode(kColourLetter600);
  ASSERT_NE(dm, nullptr);
  SetSetting(dm.get(), ps_LayoutKind, 8);
  SetSetting(dm.get(), ps_PatternMode, 2);
  const uint32_t kSaved[] = {11, 12, 13, 15, 147, 17, 194, 195};  // bytes 44 ... 588, 68, 776, 780
  for (uint32_t i = 0; i < std::size(kSaved); ++i) SetSetting(dm.get(), kSaved[i], 40 + i);
  RefreshDevmodeChecksum(dm.get());
  const DriverDevmode before = *dm;

  Pdev* pdev = Enable(dm.get());
  ASSERT_NE(pdev, nullptr);
  EXPECT_EQ(std::memcmp(&before, dm.get(), sizeof before), 0);
  for (uint32_t i = 0; i < std::size(kSaved); ++i) EXPECT_EQ(pdev->pd_PatternValues[i], 40 + i) << i;
  DrvDisablePDEV(pdev);

  // A construction that fails leaves it as it was too.
  UseAlteredModel({{"drv 4152", ""}});
  EXPECT_EQ(Enable(dm.get()), nullptr);
  EXPECT_EQ(std::memcmp(&before, dm.get(), sizeof before), 0);
}

TEST_F(DeviceRecord, CopiesAreClampedToWhatCanBePrinted) {
  // Through the settings: a copies word outside its range takes the database's default.
  struct Case { DWORD fields; SHORT copies; uint32_t expected; };
  const Case kCases[] = {
      {DM_COPIES, 1, 1}, {DM_COPIES, 5, 5}, {DM_COPIES, 0, 1}, {DM_COPIES, -7, 1},
      {DM_COPIES, 999, 999}, {DM_COPIES, 5000, 1},
  };
  auto resolved = DriverMode(kColourLetter600);
  ASSERT_NE(resolved, nullptr);
  for (const Case& c : kCases) {
    DriverDevmode dm = *resolved;
    dm.dm_Public.dmFields = (dm.dm_Public.dmFields & ~DM_COPIES) | c.fields;
    dm.dm_Public.dmCopies = c.copies;
    SetSetting(&dm, ps_Copies, static_cast<uint32_t>(static_cast<int32_t>(c.copies)));
    RefreshDevmodeChecksum(&dm);
    Pdev* pdev = Enable(&dm);
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->pd_Copies, c.expected) << c.copies;
    // And the record's own rule on whatever device mode reaches it: 1 to 999, 1 without
    // the copies field.
    DEVMODEW pub{};
    pub.dmFields = c.fields;
    pub.dmCopies = c.copies;
    const uint32_t own = c.fields == 0 ? 1 : static_cast<uint32_t>(std::clamp<int32_t>(c.copies, 1, 999));
    EXPECT_EQ(PdevCopiesFromDevmode(pdev, pub), own) << c.copies;
    pub.dmFields = 0;
    EXPECT_EQ(PdevCopiesFromDevmode(pdev, pub), 1u);
    DrvDisablePDEV(pdev);
  }
}

TEST_F(DeviceRecord, ADriverModesChangedCopiesArePrinted) {
  // The application raised the public copies of a sealed driver mode without resealing it:
  // the record prints what a public-only mode asking the same gets.
  for (SHORT copies : {SHORT{3}, SHORT{2}, SHORT{1}}) {
    SCOPED_TRACE(copies);
    auto dm = DriverMode(kColourLetter600);
    ASSERT_NE(dm, nullptr);
    ASSERT_EQ(dm->dm_Private.pv_Settings.ps_Words[ps_Copies], 1u);
    dm->dm_Public.dmCopies = copies;
    Pdev* pdev = Enable(dm.get());
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->pd_Copies, static_cast<uint32_t>(copies));
    DrvDisablePDEV(pdev);
    DEVMODEW pub = PublicDevmode(kColourLetter600);
    pub.dmCopies = copies;
    pdev = Enable(&pub);
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->pd_Copies, static_cast<uint32_t>(copies));
    DrvDisablePDEV(pdev);
  }
}

TEST_F(DeviceRecord, AnApplicationsPaperIsPrintedOnThatPaper) {
  // Public-only modes in the normal layout: the sheet is the application's paper at full
  // size (pixels at 300 dpi = length x 300 / 2540, truncated).
  struct Case {
    const char* what;
    SHORT paper, width, length;  // public fields, 0.1 mm
    uint32_t paper_w, paper_h;
  };
  const Case kCases[] = {
      {"Letter", DMPAPER_LETTER, 0, 0, 2550, 3300},
      {"A4", DMPAPER_A4, 0, 0, 2480, 3507},
      {"A5", 11, 0, 0, 1748, 2480},
      {"custom 150 x 200 mm", 256, 1500, 2000, 1771, 2362},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DEVMODEW dm = PublicDevmode({true, DMRES_LOW, c.paper, false});
    if (c.width != 0) {
      dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
      dm.dmPaperWidth = c.width;
      dm.dmPaperLength = c.length;
    }
    Pdev* pdev = Enable(&dm);
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->pd_Zoom, 10000u);
    EXPECT_EQ(pdev->pd_PaperWidth, c.paper_w);
    EXPECT_EQ(pdev->pd_PaperHeight, c.paper_h);
    DrvDisablePDEV(pdev);
  }
}

TEST_F(DeviceRecord, UnusableDeviceModesStillGiveASoundRecord) {
  // Values that would divide by zero, wrap the page or run past the device mode: the record
  // is built from a validated and resolved device mode (or the printer's default with the
  // caller's fields), so its page is one of the model's and its zoom and resolution hold.
  struct Case { const char* what; void (*spoil)(DriverDevmode*); };
  const Case kCases[] = {
      {"nothing", [](DriverDevmode*) {}},
      {"no resolution", [](DriverDevmode* d) { d->dm_Private.pv_ResolutionX = 0; }},
      {"no scale", [](DriverDevmode* d) { SetSetting(d, ps_ScalePercent, 0); }},
      {"printable beyond the paper", [](DriverDevmode* d) { d->dm_Private.pv_ImageWidth = 30000; }},
      {"another settings count", [](DriverDevmode* d) { d->dm_Private.pv_SettingsWords = 1u << 30; }},
      {"a broken checksum", [](DriverDevmode* d) { d->dm_Private.pv_Checksum ^= 1; }},
  };
  auto resolved = DriverMode({true, DMRES_LOW, DMPAPER_LETTER, false});
  ASSERT_NE(resolved, nullptr);
  SetSetting(resolved.get(), ps_PaperSize, DMPAPER_A4);
  SetSetting(resolved.get(), ps_OutputPaperSize, DMPAPER_A4);
  for (const Case& c : kCases) {
    DriverDevmode dm = *resolved;
    c.spoil(&dm);
    if (std::strcmp(c.what, "a broken checksum") != 0) RefreshDevmodeChecksum(&dm);
    Pdev* pdev = Enable(&dm);
    ASSERT_NE(pdev, nullptr) << c.what;
    EXPECT_EQ(pdev->pd_ResX, 300u) << c.what;
    EXPECT_GT(pdev->pd_Zoom, 0u) << c.what;  // A4 fitted to the default Letter sheet: 97 %
    EXPECT_LE(pdev->pd_Zoom, 10000u) << c.what;
    EXPECT_GE(pdev->pd_PaperWidth, 2400u) << c.what;  // A4 or Letter at 300 dpi
    EXPECT_LE(pdev->pd_PaperWidth, 2550u) << c.what;
    EXPECT_LE(pdev->pd_ImageWidth, pdev->pd_PaperWidth) << c.what;
    EXPECT_LE(pdev->pd_ImageHeight, pdev->pd_PaperHeight) << c.what;
    if (std::strcmp(c.what, "nothing") == 0) {
      EXPECT_EQ(pdev->pd_PaperWidth, 2480u);  // the caller's A4, 21000 x 300 / 2540
    }
    DrvDisablePDEV(pdev);
  }
  Pdev* pdev = Enable(static_cast<DEVMODEW*>(nullptr));
  ASSERT_NE(pdev, nullptr);
  EXPECT_EQ(pdev->pd_Copies, 1u);
  EXPECT_EQ(pdev->pd_ResX, 600u);
  DrvDisablePDEV(pdev);
}

TEST_F(DeviceRecord, StoredDeviceModesInPrinterDataAreCheckedBeforeTheyServe) {
  // The printer's saved mode (value 409) and stored default (408) are outside input: a bad
  // one is passed over and the records are those of a clean printer, with no device mode
  // (600 dpi Letter portrait, 1 copy) and with an application's landscape A4 x2 at 300 dpi.
  struct Record {
    uint32_t res, paper_w, paper_h, copies, pages_per_sheet, icm_intent;
    bool landscape;
    bool operator==(const Record&) const = default;
  };
  auto record_of = [&](DEVMODEW* dm, Record* r) {
    Pdev* pdev = Enable(dm);
    if (pdev == nullptr) return false;
    *r = {pdev->pd_ResX, pdev->pd_PaperWidth, pdev->pd_PaperHeight, pdev->pd_Copies,
          pdev->pd_Settings[ps_PagesPerSheet], pdev->pd_Settings[ps_IcmIntent],
          (pdev->pd_Orientation & kOrientLandscape) != 0};
    DrvDisablePDEV(pdev);
    return true;
  };
  DEVMODEW app = PublicDevmode({true, DMRES_LOW, DMPAPER_A4, true});
  app.dmCopies = 2;
  Record clean_none{}, clean_app{};
  ASSERT_TRUE(record_of(nullptr, &clean_none));
  ASSERT_TRUE(record_of(&app, &clean_app));
  EXPECT_EQ(clean_none.res, 600u);
  EXPECT_EQ(clean_none.paper_w, 5100u);
  EXPECT_EQ(clean_none.copies, 1u);
  EXPECT_EQ(clean_app.res, 300u);
  EXPECT_EQ(clean_app.paper_w, 3507u);
  EXPECT_EQ(clean_app.paper_h, 2480u);
  EXPECT_EQ(clean_app.copies, 2u);
  EXPECT_TRUE(clean_app.landscape);

  PrinterContext* context = CreatePrinterContext(printer_);
  DriverDevmode* made = GetPrinterDefaultDevmode(context, nullptr, 0);
  DestroyPrinterContext(context);
  ASSERT_NE(made, nullptr);
  const DriverDevmode base = *made;
  GlobalFree(made);

  struct Case {
    const char* what;
    void (*spoil)(DriverDevmode*);
    bool seal;
  };
  const Case kCases[] = {
      {"resolution 0", [](DriverDevmode* d) { d->dm_Private.pv_ResolutionX = 0; }, true},
      {"1000 pages per sheet", [](DriverDevmode* d) { SetSetting(d, ps_PagesPerSheet, 1000); }, true},
      {"ICM intent 9", [](DriverDevmode* d) { SetSetting(d, ps_IcmIntent, 9); }, true},
      {"borderless without borderless papers", [](DriverDevmode* d) { SetSetting(d, ps_Borderless, 1); }, true},
      {"not sealed", [](DriverDevmode* d) { SetSetting(d, ps_Copies, 5); }, false},
      {"printable area past the paper", [](DriverDevmode* d) { d->dm_Private.pv_MarginLeft = 30000; }, true},
      {"foreign signature", [](DriverDevmode* d) { d->dm_Private.pv_Signature[0] = 'X'; }, false},
  };
  for (const uint16_t value_id : {kSavedDevmodeValueId, kStoredDefaultValueId}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << "value " << value_id << ": " << c.what);
      DriverDevmode bad = base;
      c.spoil(&bad);
      if (c.seal) RefreshDevmodeChecksum(&bad);
      const char16_t* name = value_id == kSavedDevmodeValueId ? u"ZorDevmodeSaved" : u"ZorDevmodeDefault";
      ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", name, REG_BINARY,
                                  reinterpret_cast<const BYTE*>(&bad), sizeof bad),
                0u);
      Record none{}, with_app{};
      ASSERT_TRUE(record_of(nullptr, &none));
      ASSERT_TRUE(record_of(&app, &with_app));
      EXPECT_TRUE(none == clean_none);
      EXPECT_TRUE(with_app == clean_app);
      // What the printing road hands over is sealed and valid.
      context = CreatePrinterContext(printer_);
      DriverDevmode* used = PrepareDevmodeForPrinting(context, nullptr, 0);
      ASSERT_NE(used, nullptr);
      EXPECT_TRUE(IsDevmodeChecksumValid(used));
      EXPECT_EQ(ValidateDriverDevmode(context, kValidateStored, &used->dm_Public), kDevmodeValid);
      GlobalFree(used);
      DestroyPrinterContext(context);
      ASSERT_EQ(DeletePrinterDataExW(printer_, u"PrinterDriverData", name), 0u);
    }
  }

  // A sound saved mode still serves as the printer's default.
  DriverDevmode two = base;
  SetSetting(&two, ps_Copies, 2);
  two.dm_Public.dmCopies = 2;
  RefreshDevmodeChecksum(&two);
  ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", u"ZorDevmodeSaved", REG_BINARY,
                              reinterpret_cast<const BYTE*>(&two), sizeof two),
            0u);
  Record saved{};
  ASSERT_TRUE(record_of(nullptr, &saved));
  EXPECT_EQ(saved.copies, 2u);
  EXPECT_EQ(saved.res, 600u);
}

TEST_F(DeviceRecord, AFailedConstructionSaysWhy) {
  // Whatever was left in the last error before: a device mode this printer cannot print
  // gives 87; a printer that cannot be reached gives the spooler's own error.
  for (const DWORD stale : {DWORD{0}, DWORD{ERROR_INSUFFICIENT_BUFFER}}) {
    SCOPED_TRACE(stale);
    UseAlteredModel({{"drv 4152", ""}});  // no band format: nothing can be printed
    SetLastError(stale);
    EXPECT_EQ(Enable(kColourLetter600), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    SetLastError(stale);
    EXPECT_EQ(Enable(static_cast<DEVMODEW*>(nullptr)), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    use_model_(nullptr);

    // GDI's buffers too small for the record's information.
    DEVMODEW pub = PublicDevmode(kColourLetter600);
    SetLastError(stale);
    EXPECT_EQ(DrvEnablePDEV(&pub, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, kTestHdev, nullptr, printer_), nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});

    // A closed printer handle: the spooler's answer to the same handle is the oracle.
    HANDLE gone = nullptr;
    ASSERT_TRUE(OpenPrinterW(kTestPrinter, &gone, &admin_));
    ASSERT_TRUE(ClosePrinter(gone));
    DWORD needed = 0;
    ASSERT_FALSE(GetPrinterW(gone, 2, nullptr, 0, &needed));
    const DWORD spooler = GetLastError();
    ASSERT_NE(spooler, DWORD{ERROR_INSUFFICIENT_BUFFER});
    SetLastError(stale);
    EXPECT_EQ(DrvEnablePDEV(&pub, nullptr, 0, nullptr, sizeof gdi_, reinterpret_cast<ULONG*>(&gdi_), sizeof devinfo_,
                            &devinfo_, kTestHdev, nullptr, gone),
              nullptr);
    EXPECT_EQ(GetLastError(), spooler);
  }
}

TEST_F(DeviceRecord, ResetHandsTheJobToTheNewRecord) {
  auto mono = DriverMode({false, DMRES_MEDIUM, DMPAPER_LETTER, true});
  ASSERT_NE(mono, nullptr);
  mono->dm_Private.pv_ExternalFlags |= 0x2;  // the monochrome flag: state bit 7
  RefreshDevmodeChecksum(mono.get());
  Pdev* old_pdev = Enable(mono.get());
  Pdev* new_pdev = Enable(kColourLetter600);
  ASSERT_NE(old_pdev, nullptr);
  ASSERT_NE(new_pdev, nullptr);
  ASSERT_TRUE(old_pdev->pd_StateFlags & kStateMonochrome);
  ASSERT_FALSE(new_pdev->pd_StateFlags & kStateMonochrome);

  int usage = 0, writer = 0, job = 0;
  RenderSession session{};  // no engine context: the reset only repoints it
  old_pdev->pd_StateFlags |= kStateRendererOpen | kStateJobOpen | kStateDocumentOpen | kStatePageOption |
                             kStateJobFailed | kStateBandErased;
  SpoolSetup direct{};
  direct.printer = old_pdev->pd_Printer;
  direct.direct_buffered = true;
  ASSERT_TRUE(SpoolObjectCreate(old_pdev, direct, &old_pdev->pd_Spool));
  SpoolObject* const spool = old_pdev->pd_Spool;
  OutputModuleTable table{};
  table.omt_Pdev = old_pdev;
  old_pdev->pd_OutMod = &table;
  old_pdev->pd_UsageLog = &usage;
  old_pdev->pd_FormWriter = &writer;
  old_pdev->pd_OutModJob = &job;
  old_pdev->pd_RenderSession = &session;
  old_pdev->pd_AddOnPath = static_cast<WCHAR*>(GlobalAlloc(GPTR, 16));
  WCHAR* const path = old_pdev->pd_AddOnPath;
  old_pdev->pd_JobId = 42;
  old_pdev->pd_JobPageCount = 3;
  old_pdev->pd_ReplayCopies = 2;

  ASSERT_TRUE(DrvResetPDEV(old_pdev, new_pdev));
  EXPECT_EQ(new_pdev->pd_Spool, spool);
  // The output module's write callback writes through the record GDI keeps.
  EXPECT_EQ(new_pdev->pd_OutMod, &table);
  EXPECT_EQ(table.omt_Pdev, new_pdev);
  EXPECT_EQ(new_pdev->pd_UsageLog, &usage);
  EXPECT_EQ(new_pdev->pd_FormWriter, &writer);
  EXPECT_EQ(new_pdev->pd_OutModJob, &job);
  EXPECT_EQ(new_pdev->pd_RenderSession, &session);
  EXPECT_EQ(session.rs_Pdev, new_pdev);  // the engine's output now goes to the new record
  EXPECT_EQ(new_pdev->pd_AddOnPath, path);
  EXPECT_EQ(new_pdev->pd_JobId, 42u);
  EXPECT_EQ(new_pdev->pd_JobPageCount, 3u);
  EXPECT_EQ(new_pdev->pd_ReplayCopies, 2u);
  // The old record keeps nothing that it would close or free a second time.
  EXPECT_EQ(old_pdev->pd_Spool, nullptr);
  EXPECT_EQ(old_pdev->pd_AddOnPath, nullptr);
  EXPECT_EQ(old_pdev->pd_RenderSession, nullptr);
  EXPECT_EQ(old_pdev->pd_StateFlags & (kStateRendererOpen | kStateJobOpen | kStateDocumentOpen), 0u);
  // The job's bits travel; the band bit and the monochrome choice stay with their record.
  const uint32_t flags = new_pdev->pd_StateFlags;
  EXPECT_EQ(flags & (kStateRendererOpen | kStateJobOpen | kStatePageOption | kStateJobFailed),
            kStateRendererOpen | kStateJobOpen | kStatePageOption | kStateJobFailed);
  EXPECT_FALSE(flags & kStateDocumentOpen);
  EXPECT_FALSE(flags & kStateBandErased);
  EXPECT_FALSE(flags & kStateMonochrome);
  EXPECT_TRUE(flags & kStateIgnoreDrawing);
  EXPECT_TRUE(new_pdev->pd_ResetRotated);  // the orientation changed
  EXPECT_EQ(new_pdev->pd_PrevColourPrint, 0);  // the old record chose monochrome output

  new_pdev->pd_StateFlags &= ~(kStateRendererOpen | kStateJobOpen);
  EXPECT_FALSE(SpoolObjectDestroy(new_pdev, &new_pdev->pd_Spool));  // the job was marked failed
  EXPECT_EQ(new_pdev->pd_Spool, nullptr);
  new_pdev->pd_OutMod = nullptr;
  new_pdev->pd_UsageLog = new_pdev->pd_FormWriter = new_pdev->pd_OutModJob = nullptr;
  new_pdev->pd_RenderSession = nullptr;
  DrvDisablePDEV(old_pdev);
  DrvDisablePDEV(new_pdev);
}

TEST_F(DeviceRecord, DisableFreesEverything) {
  auto dm = DriverMode(kColourLetter600);
  ASSERT_NE(dm, nullptr);
  // An unterminated text stays within its field.
  for (WCHAR& c : dm->dm_Private.pv_JobText2) c = u'x';
  std::u16string url = u"file:///C:/Profiles/photo.icc";
  std::memcpy(dm->dm_Private.pv_ProfileUrl, url.c_str(), url.size() * 2);
  RefreshDevmodeChecksum(dm.get());
  Pdev* pdev = Enable(dm.get());
  ASSERT_NE(pdev, nullptr);
  ASSERT_NE(pdev->pd_JobText2, nullptr);
  EXPECT_EQ(std::u16string(pdev->pd_JobText2), u"xxxxx");
  ASSERT_NE(pdev->pd_ProfilePath, nullptr);
  EXPECT_EQ(std::u16string(pdev->pd_ProfilePath), u"C:\\Profiles\\photo.icc");
  EXPECT_EQ(pdev->pd_JobText1, nullptr);
  EXPECT_NE(pdev->pd_DataFileLibrary, nullptr);
  EXPECT_NE(pdev->pd_DriverInfo, nullptr);
  ASSERT_NE(DrvEnableSurface(pdev), nullptr);
  DrvCompletePDEV(pdev, reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x6000)));
  EXPECT_EQ(pdev->pd_Hdev, reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x6000)));
  DrvDisableSurface(pdev);
  DrvDisablePDEV(pdev);
  // Surfaces and palettes are counted by the fixture, the data file's module by the loader,
  // and every block by the leak checker.
}

TEST(ZoomDivisor, FollowsTheLayoutScaleAndResolution) {
  struct Case { uint32_t layout, mode, scale, dpi, expected; };
  const Case kCases[] = {
      {2, 1, 3334, 600, 3},  {2, 1, 2000, 600, 5},   {2, 1, 2500, 1200, 8},  {2, 1, 2000, 1200, 10},
      {2, 1, 1667, 1200, 12}, {2, 1, 500, 600, 6},   {2, 1, 10000, 600, 2},  {2, 2, 2000, 600, 1},
      {2, 2, 2000, 1200, 5},  {2, 3, 2000, 1200, 1}, {0, 1, 0, 1200, 4},     {0, 1, 0, 600, 2},
      {0, 1, 0, 300, 1},      {0, 2, 0, 1200, 2},    {0, 2, 0, 600, 1},      {2, 1, 0, 1200, 4},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> block(kPdevBytes);
    auto* pdev = reinterpret_cast<Pdev*>(block.data());
    pdev->pd_Settings = reinterpret_cast<uint32_t*>(pdev + 1);
    pdev->pd_SettingsCount = kPdevSettingsWords;
    pdev->pd_Settings[ps_LayoutKind] = c.layout;
    pdev->pd_Settings[ps_Feature121] = c.mode;
    pdev->pd_ResX = pdev->pd_ResY = c.dpi;
    EXPECT_EQ(ZoomDivisor(pdev, c.scale), c.expected) << c.layout << "/" << c.mode << "/" << c.scale << "/" << c.dpi;
  }
}

TEST_F(DeviceRecord, ZoomDownDividesTheResolution) {
  auto dm = DriverMode({true, DMRES_HIGH, DMPAPER_LETTER, false});
  ASSERT_NE(dm, nullptr);
  SetSetting(dm.get(), ps_Feature121, 1);
  SetSetting(dm.get(), ps_Feature121Requested, 1);
  RefreshDevmodeChecksum(dm.get());
  Pdev* pdev = Enable(dm.get());
  ASSERT_NE(pdev, nullptr);
  EXPECT_TRUE(pdev->pd_ZoomDown);
  EXPECT_EQ(pdev->pd_ResDivisor, 4);
  EXPECT_EQ(pdev->pd_ResX, 300u);
  EXPECT_EQ(pdev->pd_PaperWidth, 2550u);  // 21590 x 300 / 2540
  DrvDisablePDEV(pdev);
}

TEST_F(DeviceRecord, GdiInformationFitsGdisBuffer) {
  Pdev* pdev = Enable(kColourLetter600);
  ASSERT_NE(pdev, nullptr);
  // A larger buffer than the record: the rest is cleared, nothing is read beyond the record.
  std::vector<uint8_t> big(400, 0xAA);
  ASSERT_TRUE(FillGdiInfo(pdev, static_cast<ULONG>(big.size()), big.data()));
  EXPECT_EQ(std::memcmp(big.data(), &gdi_, sizeof gdi_), 0);
  for (size_t i = sizeof(GDIINFO); i < big.size(); ++i) ASSERT_EQ(big[i], 0) << i;
  // A smaller one gets only what fits.
  std::vector<uint8_t> small(100, 0xAA);
  ASSERT_TRUE(FillGdiInfo(pdev, 64, small.data()));
  EXPECT_EQ(std::memcmp(small.data(), &gdi_, 64), 0);
  EXPECT_EQ(small[64], 0xAA);
  // A record whose logical resolution is 0 is refused, not divided by.
  pdev->pd_Zoom = 0;
  EXPECT_FALSE(FillGdiInfo(pdev, static_cast<ULONG>(big.size()), big.data()));
  DrvDisablePDEV(pdev);
}

}  // namespace

namespace {

class PosterRecord : public PdevFixture {};

TEST_F(PosterRecord, BandHeightComesFromTheModel) {
  Pdev* pdev = Enable(kColourLetter600);
  ASSERT_NE(pdev, nullptr);
  struct Case { const char* model4163; const char* model4147; uint32_t res_y, divisor, rows; };
  const Case kCases[] = {
      {"", "drv 4147 : u32 101", 600, 1, 1008},           // 101 x 600 / 60 = 1010, down to 8
      {"", "drv 4147 : u32 101", 180, 1, 300},            // at 180 dpi down to 4: 303 -> 300
      {"drv 4163 : u32 -2", "drv 4147 : u32 101", 180, 1, 296},  // -2 keeps the 8-row rounding
      {"", "drv 4147 : u32 101", 300, 2, 504},            // zoom-down: R = 600, 1008 / 2
      {"drv 4163 : u32 333", "drv 4147 : u32 101", 600, 1, 333},  // a positive 4163 is the answer
      {"drv 4163 : u32 333", "", 300, 3, 111},
  };
  for (const Case& c : kCases) {
    UseAlteredModel({{"drv 4163", c.model4163}, {"drv 4147", c.model4147}, {"drv 4179", "drv 4179 : u32 60"}});
    pdev->pd_ResY = c.res_y;
    pdev->pd_ZoomDown = c.divisor > 1;
    pdev->pd_ResDivisor = static_cast<int16_t>(c.divisor);
    EXPECT_EQ(PosterBandHeight(pdev), c.rows) << c.model4163 << " / " << c.model4147 << " at " << c.res_y;
  }
  // Without either item there is no band height.
  UseAlteredModel({{"drv 4163", ""}, {"drv 4147", ""}});
  SetLastError(0);
  EXPECT_EQ(PosterBandHeight(pdev), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DrvDisablePDEV(pdev);
}

}  // namespace

// The UI library's settings flag takes a mode through the merge, which keeps the flag: the
// record prints it in grey. Without the flag the same mode is used as it is.
TEST_F(DeviceRecord, TheUiSettingsFlagMakesAGreyRecord) {
  UseAlteredModel({{"drv 4257", "drv 4257 : u32 1"}});
  for (const uint16_t flags : {uint16_t{0x12}, uint16_t{0x10}}) {
    SCOPED_TRACE(flags);
    std::unique_ptr<DriverDevmode> dm = DriverMode({true, DMRES_MEDIUM, DMPAPER_A4, false});
    ASSERT_NE(dm, nullptr);
    dm->dm_Private.pv_ExternalFlags = flags;
    dm->dm_Private.pv_ForceGray = 1;
    SetSetting(dm.get(), ps_ExternalFlags, dm->dm_Private.pv_Settings.ps_Words[ps_ExternalFlags] | 0x80000);
    ASSERT_TRUE(RefreshDevmodeChecksum(dm.get()));
    Pdev* pdev = Enable(dm.get());
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->pd_Monochrome != 0, (flags & 0x2) != 0);
    DrvDisablePDEV(pdev);
  }
}
