// Photo-correction gates: a table of option words, source formats and pass-through cases.
#include "driver/ddi/photo_gates.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/gdi/gdi_testing.h"

namespace {

// Checks the photo-correction gates on bare surface headers that carry a format and a byte count
// but no pixels. One test runs a table of option words against source formats, with and without a
// pass-through image. The other takes source eligibility, band mode and 24-bit colour mode in turn
// on one record, whose fields it sets as it goes.
SURFOBJ Source(ULONG format, ULONG bytes = 1000) {
  SURFOBJ s{};
  s.iBitmapFormat = format;
  s.cjBits = bytes;
  return s;
}

TEST(PhotoGates, WantedForBlit) {
  struct Case {
    uint32_t options;
    bool has_source, pass_through;
    ULONG format;  // the source's, or the decoded one with a pass-through
    bool want;
  };
  // With kOpt31 alone an 8 bpp source is refused; adding kOpt16 admits it, as the last row shows.
  const Case kCases[] = {
      {kOpt29, true, false, BMF_24BPP, true},     {kOpt31, true, false, BMF_32BPP, true},
      {kOpt31, true, false, BMF_8BPP, false},     {kOpt31, false, true, BMF_24BPP, true},
      {kOpt31, false, true, BMF_8BPP, false},     {kOpt16, true, false, BMF_8BPP, true},
      {kOpt16, true, false, BMF_1BPP, false},     {kOpt16, true, false, BMF_4BPP, false},
      {kOpt16, true, false, 7, false},            {kOpt16, false, false, BMF_24BPP, false},
      {kOpt16, false, true, BMF_1BPP, false},     {kOpt16, false, true, 7, false},
      {kOpt16, false, true, BMF_8BPP, true},      {0, true, false, BMF_24BPP, false},
      {kOpt31 | kOpt16, true, false, BMF_8BPP, true},
  };
  for (const Case& c : kCases) {
    Pdev p{};
    p.pd_Options = c.options;
    SURFOBJ src = Source(c.pass_through ? 9 : c.format);
    SURFOBJ jpeg = Source(9);
    // The source is null only when both flags are false, so pass-through rows still hand over a
    // format 9 surface and c.format arrives as the decoded format.
    EXPECT_EQ(PhotoCorrWantedForBlit(&p, c.has_source || c.pass_through ? &src : nullptr,
                                     c.pass_through ? &jpeg : nullptr, c.format),
              c.want)
        << std::hex << c.options << " format " << c.format << " pass-through " << c.pass_through;
  }
}

TEST(PhotoGates, EligibleSourcesAndModes) {
  Pdev p{};
  // s32 sits exactly on the size limit and passes; big is one byte over in an accepted format, so
  // only its size can refuse it.
  SURFOBJ s24 = Source(BMF_24BPP), s32 = Source(BMF_32BPP, kPhotoMaxSourceBytes),
          big = Source(BMF_24BPP, kPhotoMaxSourceBytes + 1), s8 = Source(BMF_8BPP);
  EXPECT_TRUE(PhotoCorrSourceEligible(&p, &s24, nullptr, false, nullptr, 0));
  EXPECT_TRUE(PhotoCorrSourceEligible(&p, &s32, nullptr, false, nullptr, 0));
  EXPECT_FALSE(PhotoCorrSourceEligible(&p, &big, nullptr, false, nullptr, 0));
  EXPECT_FALSE(PhotoCorrSourceEligible(&p, &s8, nullptr, false, nullptr, 0));
  EXPECT_FALSE(PhotoCorrSourceEligible(&p, nullptr, nullptr, false, nullptr, 0));
  const ULONG two[2] = {0, 0xFFFFFF};
  XLATEOBJ* bgr = RarivaGdiCreateXlate(0, PAL_BGR, nullptr, 0, PAL_BGR, TRUE);
  XLATEOBJ* indexed = RarivaGdiCreateXlate(0, PAL_INDEXED, two, 2, PAL_BGR, TRUE);
  EXPECT_TRUE(PhotoCorrSourceEligible(&p, &s24, bgr, false, nullptr, 0));
  EXPECT_FALSE(PhotoCorrSourceEligible(&p, &s24, indexed, false, nullptr, 0));
  RarivaGdiDeleteXlate(bgr);
  RarivaGdiDeleteXlate(indexed);
  SURFOBJ jpeg = Source(9);
  // For a pass-through source the decoded format decides: 24 bpp passes, 8 bpp does not.
  EXPECT_TRUE(PhotoCorrSourceEligible(&p, &jpeg, nullptr, false, &jpeg, BMF_24BPP));
  EXPECT_FALSE(PhotoCorrSourceEligible(&p, &jpeg, nullptr, false, &jpeg, BMF_8BPP));

  EXPECT_FALSE(PhotoCorrBandModeEnabled(&p));
  p.pd_Options = kOptPhotoBands;
  EXPECT_TRUE(PhotoCorrBandModeEnabled(&p));
  // The colour mode is still zero here, so the band option alone does not make it 24-bit.
  EXPECT_FALSE(IsColourMode24Bit(&p));
  p.pd_ColorMode = kColorBgr24;
  EXPECT_TRUE(IsColourMode24Bit(&p));
}

}  // namespace
