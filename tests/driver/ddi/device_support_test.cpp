// DrvQueryDeviceSupport on real image headers written by libjpeg and libpng.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"
#include "tests/support/sample_images.h"  // after our headers: it brings libjpeg

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kSide = 16;

Bytes MakeJpeg(int components, J_COLOR_SPACE space, bool progressive) {
  return sample_images::MakeJpeg(kSide, components, space, progressive);
}
Bytes MakePng(int colour_type) { return sample_images::MakePng(kSide, colour_type); }

class DeviceSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    pdev_.pd_Magic = kPdevMagic;
    pdev_.pd_Version = kPdevVersion;
    surface_.dhpdev = &pdev_;
  }
  BOOL Ask(const Bytes& in, ULONG type = QDS_CHECKJPEGFORMAT, XLATEOBJ* xlate = nullptr) {
    return DrvQueryDeviceSupport(&surface_, xlate, nullptr, type, static_cast<ULONG>(in.size()),
                                 const_cast<unsigned char*>(in.data()), 0, nullptr);
  }
  Pdev pdev_{};
  SURFOBJ surface_{};
};

TEST_F(DeviceSupport, JpegHeaders) {
  struct Case { const char* what; Bytes jpeg; BOOL want; };
  const Case kCases[] = {
      {"grey baseline", MakeJpeg(1, JCS_GRAYSCALE, false), FALSE},
      {"colour baseline", MakeJpeg(3, JCS_RGB, false), TRUE},
      {"CMYK baseline", MakeJpeg(4, JCS_CMYK, false), TRUE},
      {"colour progressive", MakeJpeg(3, JCS_RGB, true), TRUE},
      // Every frame type is tested for a single component, not only baseline.
      {"grey progressive", MakeJpeg(1, JCS_GRAYSCALE, true), FALSE},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Ask(c.jpeg), c.want) << c.what;
    EXPECT_EQ(Ask(c.jpeg, QDS_CHECKPNGFORMAT), c.want) << c.what << " (asked as PNG)";
  }
}

TEST_F(DeviceSupport, JpegMarkerWalkStepsOverFillAndStandaloneMarkers) {
  // SOI, fill bytes, a restart marker and TEM (no length), a comment, then a grey frame.
  const Bytes grey = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i',
                      0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00};
  EXPECT_FALSE(Ask(grey));
  Bytes colour = grey;
  colour[23] = 3;
  EXPECT_TRUE(Ask(colour));
  // The component count lies past the end of what was given.
  const Bytes cut(grey.begin(), grey.begin() + 23);
  EXPECT_TRUE(Ask(cut));
  // A segment length under 2 ends the walk instead of looping.
  const Bytes bad_length = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01};
  EXPECT_TRUE(Ask(bad_length));
  // Not a JPEG, or too short to be one.
  EXPECT_TRUE(Ask(Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
  EXPECT_TRUE(Ask(Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00}));
  EXPECT_TRUE(DrvQueryDeviceSupport(&surface_, nullptr, nullptr, 0, 0, nullptr, 0, nullptr));
}

TEST_F(DeviceSupport, PngColourTypes) {
  struct Case { const char* what; int type; BOOL want; };
  const Case kCases[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, TRUE},
      {"RGB", PNG_COLOR_TYPE_RGB, TRUE},
      {"palette", PNG_COLOR_TYPE_PALETTE, FALSE},
      {"RGB with alpha", PNG_COLOR_TYPE_RGBA, FALSE},
      {"grey with alpha", PNG_COLOR_TYPE_GRAY_ALPHA, FALSE},
  };
  for (const Case& c : kCases) {
    const Bytes png = MakePng(c.type);
    ASSERT_GE(png.size(), 26u);
    EXPECT_EQ(png[25], c.type);
    EXPECT_EQ(Ask(png, QDS_CHECKPNGFORMAT), c.want) << c.what;
  }
  // Too short to hold the colour type: not refused for it.
  const Bytes palette = MakePng(PNG_COLOR_TYPE_PALETTE);
  EXPECT_TRUE(Ask(Bytes(palette.begin(), palette.begin() + 25), QDS_CHECKPNGFORMAT));
}

TEST_F(DeviceSupport, ColourManagementAndPassthroughFlagsRefuse) {
  const Bytes colour = MakeJpeg(3, JCS_RGB, false);
  for (FLONG flags : {XO_DEVICE_ICM, XO_HOST_ICM}) {
    XLATEOBJ xlate{};
    xlate.flXlate = flags | XO_TRIVIAL;
    EXPECT_FALSE(Ask(colour, QDS_CHECKJPEGFORMAT, &xlate)) << flags;
  }
  XLATEOBJ plain{};
  plain.flXlate = XO_TABLE;
  EXPECT_TRUE(Ask(colour, QDS_CHECKJPEGFORMAT, &plain));
  pdev_.pd_ResetRotated = 1;
  EXPECT_TRUE(Ask(colour));
  pdev_.pd_MultiPageLayout = 1;
  EXPECT_FALSE(Ask(colour));
  EXPECT_FALSE(Ask(MakePng(PNG_COLOR_TYPE_RGB), QDS_CHECKPNGFORMAT));
}

TEST_F(DeviceSupport, UnknownQueriesAndBadRecordsClaimNothing) {
  const Bytes colour = MakeJpeg(3, JCS_RGB, false);
  EXPECT_FALSE(Ask(colour, 2));
  pdev_.pd_Version = 0x10001;
  SetLastError(0);
  EXPECT_FALSE(Ask(colour));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  surface_.dhpdev = nullptr;
  EXPECT_FALSE(Ask(colour));
  EXPECT_FALSE(DrvQueryDeviceSupport(nullptr, nullptr, nullptr, 0, static_cast<ULONG>(colour.size()),
                                     const_cast<unsigned char*>(colour.data()), 0, nullptr));
}

}  // namespace
