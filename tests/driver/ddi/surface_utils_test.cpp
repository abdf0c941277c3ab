/*
 * Exercises the surface helpers: rectangle arithmetic, unit conversion, pixel depths, temporary
 * bitmaps, colour translation, row reading, event waits and the turned or padded copy of a band.
 * The pixel tests share one path: a locked bitmap is made, filled with bytes that identify each
 * pixel, passed to the helper, and the result is compared byte by byte at the place where each
 * pixel should land. Tests that need a device record lay a Pdev over a zeroed byte vector and fill
 * in the fields they use. Surface counts and the code page belong to the whole process, so tests
 * compare with a starting count or put the setting back.
 */
#include "driver/ddi/surface_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gdi/gdi_testing.h"
#include "platform/win_base.h"

namespace {

TEST(Rectangles, NormaliseUnionAndDrawnArea) {
  RECTL r;
  const RECTL in = {10, 20, 5, 2};
  // Both axes arrive reversed (10 > 5 and 20 > 2), so each pair of edges has to be swapped on its
  // own.
  NormaliseRect(&r, &in);
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.top, 2);
  EXPECT_EQ(r.right, 10);
  EXPECT_EQ(r.bottom, 20);
  // Page rectangles beyond 16 bits (A3 at 2400 dpi is 39,685 rows high) do not wrap.
  const RECTL a = {0, 0, 100, 100}, b = {50, 30000, 200, 39685};
  // As a signed 16-bit value the bottom edge 39685 would become -25851 and lose the comparison
  // with 100.
  UnionRect16(&r, &a, &b);
  EXPECT_EQ(r.bottom, 39685);
  EXPECT_EQ(r.right, 200);

  // The vector is zero-filled, so a field that the test leaves alone reads as 0.
  std::vector<uint8_t> block(kPdevBytes);
  auto* pdev = reinterpret_cast<Pdev*>(block.data());
  pdev->pd_BandLeft = 0;
  pdev->pd_BandTop = 640;
  pdev->pd_BandOriginX = 5;
  SetRect4(&pdev->pd_DrawnRect, 10, 700, 20, 710);
  // The drawn rectangle is relative to the band and is moved onto the page before it is merged:
  // left 0 + 5 = 5, top 0 + 640 = 640, bottom 4 + 640 = 644. Merged with (10, 700, 20, 710), left
  // and top come from the new rectangle, while bottom stays 710.
  const RECTL drawn = {0, 0, 4, 4};
  EXPECT_TRUE(DrawnRectAdd(pdev, &drawn, nullptr));
  EXPECT_EQ(pdev->pd_DrawnRect.left, 5);
  EXPECT_EQ(pdev->pd_DrawnRect.top, 640);
  EXPECT_EQ(pdev->pd_DrawnRect.bottom, 710);
  EXPECT_FALSE(DrawnRectAdd(pdev, nullptr, nullptr));
}

TEST(LengthToPixels, TruncatesAndStaysExactForLargeProducts) {
  // Lengths are in hundredths of a millimetre and scales in hundredths of a dpi, so the result is
  // length * scale / 254000, rounded down: 21000 * 60000 / 254000 is 4960.6 and gives 4960.
  struct Case { uint32_t length, scale, pixels; };
  const Case kCases[] = {
      {2540, 60000, 600},           // an inch at 600 dpi
      {21000, 60000, 4960},         // A4's width
      {100000, 120000, 47244},      // the product passes 32 bits
      {4000000000u, 240000, 3779527559u},  // and 64-bit intermediate keeps it exact
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},  // saturates rather than wraps
  };
  for (const Case& c : kCases) EXPECT_EQ(LengthToPixels(c.length, c.scale), c.pixels) << c.length << "@" << c.scale;
}

TEST(SurfaceBitsPerPixel, FormatTable) {
  // Run-length formats report the depth of their decoded pixels. JPEG and the unset format 0 have
  // no fixed depth and report 0, as a null surface does.
  const ULONG kFormats[][2] = {{BMF_1BPP, 1}, {BMF_4BPP, 4}, {BMF_8BPP, 8}, {BMF_16BPP, 16}, {BMF_24BPP, 24},
                               {BMF_32BPP, 32}, {BMF_4RLE, 4}, {BMF_8RLE, 8}, {BMF_JPEG, 0}, {0, 0}};
  for (const auto& f : kFormats) {
    SURFOBJ s{};
    s.iBitmapFormat = f[0];
    EXPECT_EQ(SurfaceBitsPerPixel(&s), f[1]) << f[0];
  }
  EXPECT_EQ(SurfaceBitsPerPixel(nullptr), 0u);
}

TEST(TempBitmap, CreatesLockedBitsAndDeletesThem) {
  // Later counts are compared with this one and not with zero, so surfaces that exist before the
  // test do not matter.
  const ULONG live = RarivaGdiLiveSurfaces();
  SURFOBJ* s = TempBitmapCreate({10, 4}, 32, BMF_24BPP, BMF_TOPDOWN | BMF_USERMEM);
  ASSERT_NE(s, nullptr);
  // Ten pixels of 3 bytes need 30 bytes, which is padded to 32. Top-down rows put the first scan
  // line at the very start of the bits, hence the equal pointers below.
  EXPECT_EQ(s->lDelta, 32);
  EXPECT_EQ(s->pvScan0, s->pvBits);
  EXPECT_EQ(SurfaceBitsPerPixel(s), 24u);
  TempBitmapDelete(s);
  EXPECT_EQ(RarivaGdiLiveSurfaces(), live);
  // The next bitmap creation is made to fail, and the helper must then return null without leaving
  // a surface behind.
  RarivaGdiFailBitmaps(1);
  EXPECT_EQ(TempBitmapCreate({10, 4}, 32, BMF_24BPP, 0), nullptr);
  EXPECT_EQ(RarivaGdiLiveSurfaces(), live);
  TempBitmapDelete(nullptr);
}

TEST(CharsetFromCodePage, TableAndUnknownPages) {
  // 437 stands for a page outside the table: it falls back to 0, the same answer as 1252.
  const USHORT kPages[][2] = {{1250, 238}, {1251, 204}, {1252, 0}, {932, 128}, {949, 129}, {1361, 130}, {437, 0}};
  for (const auto& p : kPages) {
    RarivaGdiSetCodePage(p[0]);
    EXPECT_EQ(CharsetFromCodePage(), p[1]) << p[0];
  }
  // The code page setting outlives this test, so it is put back for whatever runs next.
  RarivaGdiSetCodePage(1252);
}

// Owns one translation object and deletes it once, which is why copying is disabled. The case
// table can still hold these by value, because C++17 builds each element in place from its
// temporary.
struct Xlate {
  XLATEOBJ* xo;
  explicit Xlate(XLATEOBJ* x) : xo(x) {}
  Xlate(const Xlate&) = delete;
  ~Xlate() { RarivaGdiDeleteXlate(xo); }
};

TEST(GetXlateKind, TranslationKinds) {
  // Masks are listed red, green, blue; 0xFF as the first mask therefore means that red sits in the
  // lowest byte.
  const ULONG red_low[3] = {0xFF, 0xFF00, 0xFF0000};
  const ULONG blue_low[3] = {0xFF0000, 0xFF00, 0xFF};
  const ULONG rgb565[3] = {0xF800, 0x07E0, 0x001F};
  const ULONG two[2] = {0, 0xFFFFFF};
  struct Case { const char* what; Xlate x; uint32_t kind; };
  // The expected kinds are 0 for nothing to translate, 1 for a palette lookup, 8 for blue in the
  // low byte, 4 for red in the low byte and 2 for other masks.
  Case cases[] = {
      {"trivial", Xlate(RarivaGdiCreateXlate(XO_TRIVIAL, PAL_BGR, nullptr, 0, PAL_BGR, TRUE)), 0},
      {"indexed", Xlate(RarivaGdiCreateXlate(0, PAL_INDEXED, two, 2, PAL_BGR, TRUE)), 1},
      {"bgr", Xlate(RarivaGdiCreateXlate(0, PAL_BGR, nullptr, 0, PAL_BGR, TRUE)), 8},
      {"table", Xlate(RarivaGdiCreateXlate(XO_TABLE, PAL_INDEXED, two, 2, PAL_BGR, FALSE)), 1},
      {"red-low masks", Xlate(RarivaGdiCreateXlate(0, PAL_BITFIELDS, red_low, 3, PAL_BGR, FALSE)), 4},
      {"blue-low masks", Xlate(RarivaGdiCreateXlate(0, PAL_BITFIELDS, blue_low, 3, PAL_BGR, FALSE)), 8},
      {"565 masks", Xlate(RarivaGdiCreateXlate(0, PAL_BITFIELDS, rgb565, 3, PAL_BGR, FALSE)), 2},
      {"no masks", Xlate(RarivaGdiCreateXlate(0, PAL_RGB, nullptr, 0, PAL_BGR, FALSE)), kXlateUnknown},
  };
  for (Case& c : cases) EXPECT_EQ(GetXlateKind(c.x.xo), c.kind) << c.what;
  EXPECT_EQ(GetXlateKind(nullptr), 0u);
}

// A locked bitmap of one row of pixels given as bytes.
struct Row {
  SURFOBJ* so;
  Row(ULONG format, LONG width, const std::vector<uint8_t>& bytes) {
    so = TempBitmapCreate({width, 1}, 0, format, BMF_TOPDOWN);
    // The copy is capped at the bitmap's size, so a longer list cannot overrun it; an empty list
    // leaves the pixels as created.
    if (so != nullptr && !bytes.empty()) std::memcpy(so->pvScan0, bytes.data(), std::min<size_t>(bytes.size(), so->cjBits));
  }
  ~Row() { TempBitmapDelete(so); }
  const uint8_t* bits() const { return static_cast<const uint8_t*>(so->pvScan0); }
};

TEST(SourceRowReader, IndexedSourcesUnpackMostSignificantFirst) {
  // Palette 0 black, 1 a colour 0x00BBGGRR = (R 0x10, G 0x20, B 0x30).
  const ULONG palette[2] = {0x000000, 0x302010};
  Xlate x(RarivaGdiCreateXlate(0, PAL_INDEXED, palette, 2, PAL_BGR, TRUE));
  Row dest(BMF_24BPP, 16, {});
  Row src(BMF_1BPP, 16, {0x10, 0x80});  // pixel 3 set, pixel 8 set
  SourceRowReader* reader = SourceRowReaderInit(dest.so, src.so, x.xo, 16);
  ASSERT_NE(reader, nullptr);
  // From x = 3 the first pixel read is bit 4 of the first byte.
  const uint8_t* out = SourceRowReaderRead(reader, src.bits(), 3, 6);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SourceRowReaderCount(reader), 6u);
  // 0x10 sets pixel 3 and 0x80 in the second byte sets pixel 8, so six pixels from x = 3 begin and
  // end with the coloured entry. Each is written blue first: 0x30, 0x20, 0x10.
  const uint8_t expected[18] = {0x30, 0x20, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x20, 0x10};
  EXPECT_EQ(std::memcmp(out, expected, sizeof expected), 0);
  SourceRowReaderFree(reader);

  // A grey destination takes (9 G + 5 R + 2 B) >> 4 of each entry.
  Row grey(BMF_8BPP, 16, {});
  reader = SourceRowReaderInit(grey.so, src.so, x.xo, 16);
  ASSERT_NE(reader, nullptr);
  out = SourceRowReaderRead(reader, src.bits(), 3, 1);
  ASSERT_NE(out, nullptr);
  // With these values the sum is 288 + 80 + 96 = 464, and 464 >> 4 = 29. The weights add up to 16,
  // so white stays 255.
  EXPECT_EQ(out[0], (9 * 0x20 + 5 * 0x10 + 2 * 0x30) >> 4);
  SourceRowReaderFree(reader);
}

TEST(SourceRowReader, TrueColourPassesThroughOrConverts) {
  Row dest24(BMF_24BPP, 4, {});
  Row dest8(BMF_8BPP, 4, {});
  Row src24(BMF_24BPP, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Row src32(BMF_32BPP, 2, {10, 20, 30, 0, 40, 50, 60, 0});
  SourceRowReader* reader = SourceRowReaderInit(dest24.so, src24.so, nullptr, 4);
  ASSERT_NE(reader, nullptr);
  // Pixel 1 starts at byte 3. Source and destination layouts agree, so the result points into the
  // caller's own row and lives only as long as that row does.
  EXPECT_EQ(SourceRowReaderRead(reader, src24.bits(), 1, 2), src24.bits() + 3);  // no copy
  SourceRowReaderFree(reader);

  reader = SourceRowReaderInit(dest24.so, src32.so, nullptr, 4);
  ASSERT_NE(reader, nullptr);
  const uint8_t* out = SourceRowReaderRead(reader, src32.bits(), 0, 2);
  // The fourth byte of each 32-bit pixel is dropped.
  const uint8_t bgr[6] = {10, 20, 30, 40, 50, 60};
  EXPECT_EQ(std::memcmp(out, bgr, 6), 0);
  SourceRowReaderFree(reader);

  reader = SourceRowReaderInit(dest8.so, src24.so, nullptr, 4);
  ASSERT_NE(reader, nullptr);
  out = SourceRowReaderRead(reader, src24.bits(), 0, 1);
  // The first pixel is blue 1, green 2, red 3, so the sum is 18 + 15 + 2 = 35, and 35 >> 4 = 2.
  EXPECT_EQ(out[0], (9 * 2 + 5 * 3 + 2 * 1) >> 4);
  SourceRowReaderFree(reader);

  // Red-low bit fields have no converter.
  const ULONG red_low[3] = {0xFF, 0xFF00, 0xFF0000};
  Xlate x(RarivaGdiCreateXlate(0, PAL_BITFIELDS, red_low, 3, PAL_BGR, FALSE));
  EXPECT_EQ(SourceRowReaderInit(dest24.so, src32.so, x.xo, 4), nullptr);
  Row dest1(BMF_1BPP, 8, {});
  EXPECT_EQ(SourceRowReaderInit(dest1.so, src24.so, nullptr, 4), nullptr);
}

TEST(SourceRowReader, SixteenBitFieldsThroughTheTranslation) {
  const ULONG rgb565[3] = {0xF800, 0x07E0, 0x001F};
  Xlate x(RarivaGdiCreateXlate(0, PAL_BITFIELDS, rgb565, 3, PAL_BGR, TRUE));
  Row dest(BMF_24BPP, 2, {});
  Row src(BMF_16BPP, 2, {0x00, 0xF8, 0x1F, 0x00});  // pure red, pure blue
  SourceRowReader* reader = SourceRowReaderInit(dest.so, src.so, x.xo, 2);
  ASSERT_NE(reader, nullptr);
  const uint8_t* out = SourceRowReaderRead(reader, src.bits(), 0, 2);
  // The source words are little-endian: 00 F8 is 0xF800 and 1F 00 is 0x001F. A full 5-bit field
  // must widen to 255, where a plain shift by 3 would stop at 248.
  const uint8_t bgr[6] = {0, 0, 255, 255, 0, 0};
  EXPECT_EQ(std::memcmp(out, bgr, 6), 0);
  SourceRowReaderFree(reader);
}

TEST(SourceRowReader, ReadsStayInsideTheReaderAndTheSourceRow) {
  Row dest(BMF_24BPP, 8, {});
  Row src(BMF_32BPP, 8, std::vector<uint8_t>(32, 7));
  // The reader holds 4 pixels while the source row has 8, so either limit can cut a read short.
  // From x = 6 just 8 - 6 = 2 pixels remain, and x = 8 is already past the end, which gives null
  // and a count of 0.
  SourceRowReader* reader = SourceRowReaderInit(dest.so, src.so, nullptr, 4);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(SourceRowReaderRead(reader, src.bits(), 0, 1000), nullptr);
  EXPECT_EQ(SourceRowReaderCount(reader), 4u);  // the reader's capacity
  ASSERT_NE(SourceRowReaderRead(reader, src.bits(), 6, 4), nullptr);
  EXPECT_EQ(SourceRowReaderCount(reader), 2u);  // the source's width
  EXPECT_EQ(SourceRowReaderRead(reader, src.bits(), 8, 1), nullptr);
  EXPECT_EQ(SourceRowReaderCount(reader), 0u);
  SourceRowReaderFree(reader);
}

TEST(WaitDone, SignalledOnlyCountsAsDone) {
  // A manual-reset event that starts unsignalled, so the zero-length wait times out.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(WaitDone(event, 0));
  SetEvent(event);
  EXPECT_TRUE(WaitDone(event, 10000));
  CloseHandle(event);
  // A wait that fails counts as not done, just like one that times out.
  EXPECT_FALSE(WaitDone(nullptr, 0));
}

}  // namespace

namespace {

// A record and a band bitmap of cx x cy in format, each pixel's first byte its index.
struct RotateFixture {
  // Must stay declared before pdev: members are initialised in declaration order, and pdev points
  // into this storage.
  std::vector<uint8_t> block = std::vector<uint8_t>(kPdevBytes);
  Pdev* pdev = reinterpret_cast<Pdev*>(block.data());
  SURFOBJ* band = nullptr;
  RotateFixture(ULONG format, LONG cx, LONG cy, uint16_t orientation, uint32_t erase) {
    pdev->pd_Magic = kPdevMagic;
    pdev->pd_Version = kPdevVersion;
    pdev->pd_Orientation = orientation;
    pdev->pd_BandCx = static_cast<uint32_t>(cx);
    pdev->pd_BandCy = static_cast<uint32_t>(cy);
    pdev->pd_EraseColor = erase;
    band = TempBitmapCreate({cx, cy}, 0, format, BMF_TOPDOWN | BMF_USERMEM);
    // The copy functions are given just the surface, so this link is how they reach the record.
    band->dhpdev = pdev;
  }
  ~RotateFixture() { TempBitmapDelete(band); }
};

// Address of a pixel counted from the first scan line. On 4-bit surfaces, callers pass 1 for
// bytes, and x then counts bytes, that is pairs of pixels.
uint8_t* Pixel(SURFOBJ* s, LONG x, LONG y, uint32_t bytes) {
  return static_cast<uint8_t*>(s->pvScan0) + static_cast<ptrdiff_t>(y) * s->lDelta + x * bytes;
}

TEST(BandRotateCopy, PadsAroundAnUnturnedBandAreWhite) {
  RotateFixture f(BMF_24BPP, 10, 4, 0, 0xFFFFFFFF);
  for (LONG y = 0; y < 4; ++y) {
    // The pixel values run from 0 to 39, so none can be mistaken for the 0xFF of a pad.
    for (LONG x = 0; x < 10; ++x) std::memset(Pixel(f.band, x, y, 3), static_cast<int>(y * 10 + x), 3);
  }
  SURFOBJ* copy = BandRotateCopy(f.band, 2, 3);
  ASSERT_NE(copy, nullptr);
  // 2 pad columns + 10 band columns + 3 pad columns; band column x lands at x + 2.
  EXPECT_EQ(copy->sizlBitmap.cx, 15);
  EXPECT_EQ(copy->sizlBitmap.cy, 4);
  for (LONG y = 0; y < 4; ++y) {
    for (LONG x = 0; x < 15; ++x) {
      const int expected = x < 2 || x >= 12 ? 0xFF : y * 10 + (x - 2);
      ASSERT_EQ(*Pixel(copy, x, y, 3), expected) << x << "," << y;
    }
  }
  EXPECT_FALSE(f.pdev->pd_StateFlags & kStateBandCopyDrawing);
  TempBitmapDelete(copy);
}

TEST(BandRotateCopy, LandscapeTurnsAQuarterAndAMirroredFeedMirrors) {
  RotateFixture f(BMF_8BPP, 3, 2, kOrientLandscape, 255);
  for (LONG y = 0; y < 2; ++y) {
    // Values start at 1, so a destination pixel that was left at 0 shows up as a mismatch.
    for (LONG x = 0; x < 3; ++x) *Pixel(f.band, x, y, 1) = static_cast<uint8_t>(1 + y * 3 + x);
  }
  SURFOBJ* turned = BandRotateCopyPlain(f.band);
  ASSERT_NE(turned, nullptr);
  EXPECT_EQ(turned->sizlBitmap.cx, 2);
  EXPECT_EQ(turned->sizlBitmap.cy, 3);
  // A quarter turn clockwise: band pixel (x, y) lands at (1 - y, x).
  for (LONG y = 0; y < 2; ++y) {
    // Value 1 at (0, 0) moves to (1, 0), and value 6 at (2, 1) moves to (0, 2).
    for (LONG x = 0; x < 3; ++x) EXPECT_EQ(*Pixel(turned, 1 - y, x, 1), 1 + y * 3 + x) << x << "," << y;
  }
  TempBitmapDelete(turned);

  // Portrait with a mirrored feed: band pixel (x, y) lands at (2 - x, y).
  f.pdev->pd_Orientation = 0;
  f.pdev->pd_MirroredFeed = 1;
  SURFOBJ* mirrored = BandRotateCopyPlain(f.band);
  ASSERT_NE(mirrored, nullptr);
  for (LONG y = 0; y < 2; ++y) {
    for (LONG x = 0; x < 3; ++x) EXPECT_EQ(*Pixel(mirrored, 2 - x, y, 1), 1 + y * 3 + x) << x << "," << y;
  }
  TempBitmapDelete(mirrored);
}

TEST(BandRotateCopy, PadsTakeTheEraseColourOfTheBandFormat) {
  // 4-bit bands are white at index 7, the mask palette's white is index 0.
  RotateFixture four(BMF_4BPP, 4, 2, 0, 7);
  // 2 + 4 + 2 makes 8 pixels, two to a byte with the left one in the high half: byte 0 is the left
  // pad, bytes 1 and 2 the band, byte 3 the right pad.
  SURFOBJ* copy = BandRotateCopy(four.band, 2, 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*Pixel(copy, 0, 0, 1), 0x77);  // pixels 0 and 1: the left pad
  EXPECT_EQ(*Pixel(copy, 3, 1, 1) & 0x0F, 7);  // pixel 7: the right pad
  EXPECT_EQ(*Pixel(copy, 1, 1, 1), 0x00);  // pixels 2 and 3: the band
  TempBitmapDelete(copy);
  RotateFixture mask(BMF_8BPP, 4, 2, 0, 0);
  // The band is filled with 9 to tell it from the erase colour 0. The copy is 1 + 4 + 1 = 6 wide,
  // so columns 0 and 5 are the pads.
  std::memset(mask.band->pvBits, 9, mask.band->cjBits);
  copy = BandRotateCopy(mask.band, 1, 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*Pixel(copy, 0, 0, 1), 0);
  EXPECT_EQ(*Pixel(copy, 1, 0, 1), 9);
  EXPECT_EQ(*Pixel(copy, 5, 1, 1), 0);
  TempBitmapDelete(copy);
}

}  // namespace
