/*
 * Checks the engine's surfaces, palettes, colour translations and one-bit turns against values
 * worked out by hand. Most tests follow an object through its life: create it, read it back,
 * delete it; surfaces are locked before their fields are read and unlocked before deletion. Live
 * counts, injected failures, the byte limit and device bindings are set through calls outside the
 * test objects and can outlast a test. So tests measure live counts from a starting value and undo
 * the settings they make.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gdi/gdi_testing.h"
#include "platform/win_base.h"

namespace {

TEST(EngCreateBitmap, RealBitsForEveryFormatAndBothRowOrders) {
  struct Case { ULONG format; LONG width; LONG stride; ULONG expected_stride; };
  // A stride of 0 asks the engine to choose one, rounded up to four bytes: 33 one-bit pixels need
  // 5 bytes and get 8, and five 24-bit pixels need 15 and get 16. The last case passes 15 itself
  // and must get it unrounded.
  const Case kCases[] = {
      {BMF_1BPP, 33, 0, 8}, {BMF_4BPP, 9, 0, 8}, {BMF_8BPP, 5, 0, 8}, {BMF_16BPP, 3, 0, 8},
      {BMF_24BPP, 5, 0, 16}, {BMF_32BPP, 2, 0, 8}, {BMF_24BPP, 5, 15, 15},
  };
  for (const Case& c : kCases) {
    const ULONG live = RarivaGdiLiveSurfaces();
    HBITMAP top = EngCreateBitmap({c.width, 3}, c.stride, c.format, BMF_TOPDOWN | BMF_NOZEROINIT | BMF_USERMEM, nullptr);
    HBITMAP bottom = EngCreateBitmap({c.width, 3}, c.stride, c.format, BMF_USERMEM, nullptr);
    ASSERT_NE(top, nullptr) << c.format;
    ASSERT_NE(bottom, nullptr) << c.format;
    SURFOBJ* t = EngLockSurface(top);
    SURFOBJ* b = EngLockSurface(bottom);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(t->hsurf, top);
    EXPECT_EQ(t->iBitmapFormat, c.format);
    EXPECT_EQ(t->cjBits, c.expected_stride * 3);
    EXPECT_EQ(t->lDelta, static_cast<LONG>(c.expected_stride));
    EXPECT_EQ(t->pvScan0, t->pvBits);
    EXPECT_EQ(t->fjBitmap, BMF_TOPDOWN | BMF_NOZEROINIT | BMF_USERMEM);
    // Without BMF_TOPDOWN the top row is stored last, so pvScan0 points at the third row and
    // lDelta steps backwards. With stride 16 the rows start at offsets 32, 16 and 0.
    EXPECT_EQ(b->lDelta, -static_cast<LONG>(c.expected_stride));
    EXPECT_EQ(b->pvScan0, static_cast<BYTE*>(b->pvBits) + 2 * c.expected_stride);
    // The bits are real memory: every byte can be written.
    std::memset(t->pvBits, 0x5A, t->cjBits);
    EngUnlockSurface(t);
    EngUnlockSurface(b);
    EXPECT_TRUE(EngDeleteSurface(top));
    EXPECT_TRUE(EngDeleteSurface(bottom));
    // A handle that was already deleted must be refused, and the live count below must be back
    // where it started.
    EXPECT_FALSE(EngDeleteSurface(top));
    EXPECT_EQ(RarivaGdiLiveSurfaces(), live);
  }
}

TEST(EngCreateBitmap, BadArgumentsAndInjectedFailures) {
  // Clears the last error, so the code read below must come from the failing call.
  SetLastError(0);
  EXPECT_EQ(EngCreateBitmap({0, 3}, 0, BMF_8BPP, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EngCreateBitmap({4, 3}, 0, BMF_JPEG, 0, nullptr), nullptr);
  EXPECT_EQ(EngCreateBitmap({100, 3}, 10, BMF_24BPP, 0, nullptr), nullptr);  // stride too short
  // Makes the next two creations fail although their arguments are valid; the third must succeed
  // again.
  RarivaGdiFailBitmaps(2);
  EXPECT_EQ(EngCreateBitmap({4, 3}, 0, BMF_8BPP, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(EngCreateBitmap({4, 3}, 0, BMF_8BPP, 0, nullptr), nullptr);
  HBITMAP ok = EngCreateBitmap({4, 3}, 0, BMF_8BPP, 0, nullptr);
  EXPECT_NE(ok, nullptr);
  EngDeleteSurface(ok);
  // The limit is inclusive: a row of 100 bytes passes, while 101 pixels need more and fail.
  RarivaGdiLimitBitmapBytes(100);
  EXPECT_EQ(EngCreateBitmap({101, 1}, 0, BMF_8BPP, 0, nullptr), nullptr);
  ok = EngCreateBitmap({100, 1}, 0, BMF_8BPP, 0, nullptr);
  EXPECT_NE(ok, nullptr);
  EngDeleteSurface(ok);
  RarivaGdiLimitBitmapBytes(0);
  // Caller's bits are used, not copied.
  uint8_t bits[64] = {};
  HBITMAP mine = EngCreateBitmap({4, 4}, 4, BMF_8BPP, BMF_TOPDOWN, bits);
  SURFOBJ* s = EngLockSurface(mine);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pvBits, bits);
  EngUnlockSurface(s);
  EngDeleteSurface(mine);
}

TEST(EngAssociateSurface, LinksTheSurfaceToTheDeviceRecord) {
  int record = 0;
  const HDEV hdev = reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x9000));
  // The handle is just a number and is never followed; binding ties it to record, which
  // association later puts into the surface.
  RarivaGdiBindDevice(hdev, &record);
  HSURF device = EngCreateDeviceSurface(&record, {100, 50}, BMF_24BPP);
  ASSERT_NE(device, nullptr);
  SURFOBJ* s = EngLockSurface(device);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dhsurf, &record);
  EXPECT_EQ(s->dhpdev, nullptr);
  EXPECT_EQ(s->iType, STYPE_DEVICE);
  EXPECT_EQ(s->pvBits, nullptr);
  EXPECT_TRUE(EngAssociateSurface(device, hdev, 0x3A5FF));
  // s was locked before the association and still sees the new value, so the lock gives access to
  // the live object and not to a snapshot.
  EXPECT_EQ(s->dhpdev, &record);
  EXPECT_EQ(s->hdev, hdev);
  EXPECT_TRUE(EngMarkBandingSurface(device));
  RarivaGdiSurfaceInfo info{};
  ASSERT_TRUE(RarivaGdiQuerySurface(device, &info));
  EXPECT_TRUE(info.device && info.associated && info.banding);
  EXPECT_EQ(info.hooks, 0x3A5FFu);
  EXPECT_EQ(info.locks, 1);
  EngUnlockSurface(s);
  ASSERT_TRUE(RarivaGdiQuerySurface(device, &info));
  EXPECT_EQ(info.locks, 0);
  EXPECT_FALSE(EngAssociateSurface(device, nullptr, 0));
  EXPECT_TRUE(EngDeleteSurface(device));
  EXPECT_EQ(EngLockSurface(device), nullptr);
  EXPECT_FALSE(EngMarkBandingSurface(device));
  // record is a local variable, so the binding must be gone before the test returns.
  RarivaGdiBindDevice(hdev, nullptr);
}

TEST(EngCreatePalette, KeepsEntriesByKind) {
  const ULONG live = RarivaGdiLivePalettes();
  ULONG colours[3] = {0x000000, 0x0000FF, 0xFFFFFF};
  HPALETTE indexed = EngCreatePalette(PAL_INDEXED, 3, colours, 0, 0, 0);
  HPALETTE bgr = EngCreatePalette(PAL_BGR, 0, nullptr, 0, 0, 0);
  HPALETTE fields = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0xF800, 0x07E0, 0x001F);
  ASSERT_NE(indexed, nullptr);
  ASSERT_NE(bgr, nullptr);
  ASSERT_NE(fields, nullptr);
  // An indexed palette without colours and an unknown mode are both refused, and neither may add
  // to the live count checked below.
  EXPECT_EQ(EngCreatePalette(PAL_INDEXED, 0, nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(EngCreatePalette(0x40, 0, nullptr, 0, 0, 0), nullptr);
  ULONG mode = 0, out[4] = {};
  // Returns how many entries the palette has, not the room offered: 3 although out holds 4. A BGR
  // palette has none, and a bit-field palette reports its three masks.
  EXPECT_EQ(RarivaGdiPaletteEntries(indexed, &mode, out, 4), 3u);
  EXPECT_EQ(mode, PAL_INDEXED);
  EXPECT_EQ(out[1], 0x0000FFu);
  EXPECT_EQ(RarivaGdiPaletteEntries(bgr, &mode, out, 4), 0u);
  EXPECT_EQ(mode, PAL_BGR);
  EXPECT_EQ(RarivaGdiPaletteEntries(fields, &mode, out, 4), 3u);
  EXPECT_EQ(out[0], 0xF800u);
  EXPECT_EQ(RarivaGdiLivePalettes(), live + 3);
  EXPECT_TRUE(EngDeletePalette(indexed));
  EXPECT_TRUE(EngDeletePalette(bgr));
  EXPECT_TRUE(EngDeletePalette(fields));
  EXPECT_FALSE(EngDeletePalette(fields));
  EXPECT_EQ(RarivaGdiLivePalettes(), live);
}

TEST(Xlate, PalettesMasksAndSinglePixels) {
  const ULONG palette[2] = {0x000000, 0x302010};
  XLATEOBJ* indexed = RarivaGdiCreateXlate(0, PAL_INDEXED, palette, 2, PAL_BGR, TRUE);
  ULONG out[4] = {};
  EXPECT_EQ(XLATEOBJ_cGetPalette(indexed, XO_SRCPALETTE, 4, out), 2u);
  EXPECT_EQ(out[1], 0x302010u);
  EXPECT_EQ(XLATEOBJ_cGetPalette(indexed, XO_SRCBITFIELDS, 3, out), 0u);
  // Palette entries have red in the low byte and PAL_BGR pixels have it in the high one, so
  // 0x302010 becomes 0x102030.
  EXPECT_EQ(XLATEOBJ_iXlate(indexed, 1), 0x102030u);
  // Index 2 is past the two-entry palette and gives all ones instead of a colour.
  EXPECT_EQ(XLATEOBJ_iXlate(indexed, 2), 0xFFFFFFFFu);
  RarivaGdiDeleteXlate(indexed);

  const ULONG rgb555[3] = {0x7C00, 0x03E0, 0x001F};
  XLATEOBJ* fields = RarivaGdiCreateXlate(0, PAL_BITFIELDS, rgb555, 3, PAL_BGR, FALSE);
  // iSrcType stays 0 for this source; its masks are obtained through XLATEOBJ_cGetPalette.
  EXPECT_EQ(fields->iSrcType, 0);
  EXPECT_EQ(XLATEOBJ_cGetPalette(fields, XO_SRCBITFIELDS, 3, out), 3u);
  EXPECT_EQ(XLATEOBJ_iXlate(fields, 0x7C00), 0xFF0000u);
  EXPECT_EQ(XLATEOBJ_iXlate(fields, 0x001F), 0x0000FFu);
  EXPECT_EQ(XLATEOBJ_iXlate(fields, 0x0200), 131u << 8);  // green 16 of 31: 16 x 255 / 31
  RarivaGdiDeleteXlate(fields);
}

TEST(HT_Get8BPPMaskPalette, FillsAllEntries) {
  PALETTEENTRY entries[256] = {};
  // Puts the letter R, 0x52, into peRed of the first entry, so the 0 expected there afterwards
  // shows that the call overwrote it.
  std::memcpy(&entries[0], "RGB0", 4);
  EXPECT_EQ(HT_Get8BPPMaskPalette(entries, TRUE, 0, 10000, 10000, 10000), 256);
  EXPECT_EQ(entries[0].peRed, 0);
  EXPECT_EQ(entries[215].peBlue, 255);
  EXPECT_EQ(HT_Get8BPPMaskPalette(nullptr, TRUE, 0, 10000, 10000, 10000), 256);
}

}  // namespace

namespace {

TEST(EngPlgBlt, OneBitHalfTurnAndRefusals) {
  HBITMAP sh = EngCreateBitmap({8, 2}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
  HBITMAP th = EngCreateBitmap({8, 2}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
  HBITMAP gh = EngCreateBitmap({8, 2}, 0, BMF_8BPP, BMF_TOPDOWN, nullptr);
  SURFOBJ* s = EngLockSurface(sh);
  SURFOBJ* t = EngLockSurface(th);
  SURFOBJ* g = EngLockSurface(gh);
  // The leftmost pixel is the highest bit of its byte. The half turn moves (0, 0) to (7, 1), the
  // lowest bit of the second row, hence 0x01 there and nothing in row 0.
  static_cast<uint8_t*>(s->pvScan0)[0] = 0x80;  // pixel (0, 0)
  RECTL all = {0, 0, 8, 2};
  // A half turn: upper-left to (8, 2), upper-right to (0, 2), lower-left to (8, 0).
  POINTFIX half[3] = {{8 * 16, 2 * 16}, {0, 2 * 16}, {8 * 16, 0}};
  ASSERT_TRUE(EngPlgBlt(t, s, nullptr, nullptr, nullptr, nullptr, nullptr, half, &all, nullptr, COLORONCOLOR));
  const uint8_t* row1 = static_cast<const uint8_t*>(t->pvScan0) + t->lDelta;
  EXPECT_EQ(static_cast<const uint8_t*>(t->pvScan0)[0], 0);
  EXPECT_EQ(row1[0], 0x01);  // pixel (7, 1)
  // One-bit source to 8-bit target without a translation is refused, and so is the source
  // rectangle below, which is 9 wide on a surface of 8.
  EXPECT_FALSE(EngPlgBlt(g, s, nullptr, nullptr, nullptr, nullptr, nullptr, half, &all, nullptr, COLORONCOLOR));
  RECTL outside = {0, 0, 9, 2};
  EXPECT_FALSE(EngPlgBlt(t, s, nullptr, nullptr, nullptr, nullptr, nullptr, half, &outside, nullptr, COLORONCOLOR));
  for (SURFOBJ* so : {s, t, g}) {
    // The handle is read before the unlock, because the SURFOBJ must not be used after it.
    HSURF h = so->hsurf;
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }
}

}  // namespace
