// The drawing hooks on an enabled device record: every hook drawn band by band, as GDI
// plays a page, against the reference renderer drawing the whole page at once; and the
// bookkeeping rules (failed job, suppression, analysis pass, nested calls, paper fills,
// origins, self-banding clips).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "driver/ddi/draw_hooks.h"
#include "driver/ddi/draw_track.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/noise_filter.h"
#include "driver/imaging/scaler.h"
#include "tests/driver/ddi/pdev_fixture.h"
#include "tests/support/refgdi/refgdi.h"

namespace {

constexpr LONG kPageW = 160;
constexpr LONG kPageH = 150;
// Since 50 mod 8 is 2, the second band starts at pattern row 2 and the third, at page row 100, at
// row 4. A brush origin not adjusted to the band would show as a shifted pattern.
constexpr LONG kBandRows = 50;  // three bands; not a multiple of 8, so pattern phases show
constexpr ULONG kWhite = 0xFFFFFF;

// A locked 24-bit (or other) bitmap.
struct Bitmap {
  HBITMAP h = nullptr;
  SURFOBJ* so = nullptr;
  Bitmap(LONG w, LONG hgt, ULONG format = BMF_24BPP) {
    // A top-down bitmap keeps row 0 at the start of its memory. The stride argument is 0, which
    // leaves the row length to GDI, so pixel access has to go through lDelta or the refgdi
    // helpers.
    h = EngCreateBitmap({w, hgt}, 0, format, BMF_TOPDOWN, nullptr);
    so = EngLockSurface(h);
  }
  ~Bitmap() {
    // The lock is given back before the bitmap is deleted, because so belongs to the locked
    // surface and h to the bitmap behind it.
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }
  // Copying is ruled out because two objects with the same handles would both unlock and delete
  // them in their destructors.
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  void Fill(uint32_t v) {
    for (LONG y = 0; y < so->sizlBitmap.cy; ++y)
      for (LONG x = 0; x < so->sizlBitmap.cx; ++x) refgdi::Put(so, x, y, v);
  }
};

void Noise(Bitmap* b, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same seed gives the same
  // picture on every run and a reported mismatch can be reproduced.
  std::mt19937 rng(seed);
  for (LONG y = 0; y < b->so->sizlBitmap.cy; ++y)
    for (LONG x = 0; x < b->so->sizlBitmap.cx; ++x) refgdi::Put(b->so, x, y, rng());
}

// A smooth source: stretches agree within rounding whatever their filter.
void Ramp(Bitmap* b) {
  // On the 30 x 20 bitmap used here the low byte reaches 29 * 7 = 203 and the next one 19 * 5 =
  // 95, so neither wraps. From x = 37 on, 259 would wrap to 3 and put a hard edge into the ramp,
  // where different stretch filters disagree by more than rounding.
  for (LONG y = 0; y < b->so->sizlBitmap.cy; ++y)
    for (LONG x = 0; x < b->so->sizlBitmap.cx; ++x)
      refgdi::Put(b->so, x, y, (uint32_t(x * 7) & 0xFF) | (uint32_t(y * 5) & 0xFF) << 8 | 0x400000);
}

// Page coordinates become band coordinates by subtracting the band's origin. With org = {0, 50}
// the page rectangle {5, 55, 45, 85} becomes {5, 5, 45, 35}; rows above the band come out
// negative.
RECTL Shift(const RECTL& r, POINTL org) { return {r.left - org.x, r.top - org.y, r.right - org.x, r.bottom - org.y}; }
RECTL Cut(const RECTL& a, const RECTL& b) {
  RECTL r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  // Rectangles that do not meet are reduced to zero extent instead of a negative one. Cutting {50,
  // 20, 86, 50} to the band {0, 50, 160, 100} gives top 50 and bottom 50, which Empty reports as
  // nothing to draw.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}
bool Empty(const RECTL& r) { return r.right <= r.left || r.bottom <= r.top; }

// One drawing of the display list: how GDI calls the hook in a band (geometry already in
// band coordinates, the clip cut to the band) and how the reference draws it on the page.
struct Op {
  std::string name;
  // The right and bottom edges are exclusive. PlayBanded skips bands this rectangle misses, so a
  // rectangle that is too small would hide part of the drawing from the hook and the reference
  // alike.
  RECTL bounds;  // page rectangle the drawing touches (also its clip)
  // The hook gets the band's origin and must move its own geometry by it; the clip it receives has
  // been moved already.
  std::function<BOOL(SURFOBJ* dev, CLIPOBJ* clip, POINTL org)> hook;
  // The reference draws in page coordinates on the whole page, so it needs no origin.
  std::function<bool(SURFOBJ* page, const refgdi::Clip& clip)> reference;
  // Largest allowed difference per colour channel. Zero demands equal pixels; the stretching
  // operations allow 1 for rounding.
  int tolerance = 0;
};

class DrawHooks : public PdevFixture {
 protected:
  void SetUp() override {
    PdevFixture::SetUp();
    pdev_ = Enable(TestMode{true, DMRES_LOW, DMPAPER_A4, false});
    ASSERT_NE(pdev_, nullptr);
    surface_ = DrvEnableSurface(pdev_);
    ASSERT_NE(surface_, nullptr);
    dev_ = EngLockSurface(surface_);
    ASSERT_NE(dev_, nullptr);
    // The pixel comparisons read three 8-bit channels, and the test page must fit into the band
    // surface. These checks stop a test at once if the enabled mode gives another format or a
    // smaller band.
    ASSERT_EQ(pdev_->pd_BandSurface->iBitmapFormat, BMF_24BPP);
    ASSERT_GE(pdev_->pd_BandWidth, uint32_t(kPageW));
    ASSERT_GE(pdev_->pd_BandHeight, uint32_t(kBandRows));
    // A page being drawn: drawing is not suppressed.
    pdev_->pd_StateFlags &= ~kStateIgnoreDrawing;
    Band(0, kBandRows);
  }
  void TearDown() override {
    // Teardown runs against the order of SetUp: the lock, the surface, the device record, then the
    // base fixture. The record has to outlive the surface calls that take it.
    EngUnlockSurface(dev_);
    DrvDisableSurface(pdev_);
    DrvDisablePDEV(pdev_);
    PdevFixture::TearDown();
  }

  // The band GDI is about to draw: rows [top, top + rows), not yet erased.
  void Band(LONG top, LONG rows) {
    // Moving to a band changes the record's position and size and clears two state bits; the
    // pixels stay. Whatever the previous band left is still in the surface until a hook erases it.
    pdev_->pd_BandLeft = 0;
    pdev_->pd_BandTop = top;
    pdev_->pd_BandCx = kPageW;
    pdev_->pd_BandCy = static_cast<uint32_t>(rows);
    pdev_->pd_StateFlags &= ~(kStateBandErased | kStateColourContent);
  }
  uint32_t BandPixel(LONG x, LONG y) const { return refgdi::Get(pdev_->pd_BandSurface, x, y); }

  // GDI's band loop over the list; the bands put together into page (unerased bands are
  // paper). FALSE from a hook fails the test with its name.
  void PlayBanded(const std::vector<Op>& ops, Bitmap* page) {
    // Each band replays the complete list in order, as drawings that overlap depend on what lies
    // below them. An operation is called once per band it touches, so its hook must give matching
    // pieces when called up to three times.
    for (LONG top = 0; top < kPageH; top += kBandRows) {
      // The last band is cut at the page's end. With 150 rows and bands of 50 the division is
      // exact, and the minimum matters once the page height is not a multiple of the band height.
      const LONG rows = std::min(kBandRows, kPageH - top);
      Band(top, rows);
      const POINTL org = {0, top};
      const RECTL band = {0, top, kPageW, top + rows};
      for (const Op& op : ops) {
        // An operation outside the band is left out entirely. The hook is therefore not called
        // with an empty clip, and a band nothing touches keeps its erased bit clear.
        const RECTL part = Cut(op.bounds, band);
        if (Empty(part)) continue;
        CLIPOBJ* clip = EngCreateClip();
        clip->iDComplexity = DC_RECT;
        clip->rclBounds = Shift(part, org);
        // EXPECT rather than ASSERT lets the remaining operations and bands run after a refusal,
        // and the clip below is still deleted.
        EXPECT_TRUE(op.hook(dev_, clip, org)) << op.name << " in band " << top << ": " << RarivaGdiLastRefusal();
        EngDeleteClip(clip);
      }
      // Without the erased bit the surface still holds pixels of an earlier band, so reading it
      // would copy stale content. Such a band is written to the page as white paper.
      const bool erased = (pdev_->pd_StateFlags & kStateBandErased) != 0;
      for (LONG y = 0; y < rows; ++y)
        for (LONG x = 0; x < kPageW; ++x) refgdi::Put(page->so, x, top + y, erased ? BandPixel(x, y) : kWhite);
    }
  }

  Pdev* pdev_ = nullptr;
  HSURF surface_ = nullptr;
  SURFOBJ* dev_ = nullptr;
};

// The first pixel where a and b differ by more than tolerance in a channel; "" when none.
std::string Compare(const SURFOBJ* a, const SURFOBJ* b, int tolerance) {
  for (LONG y = 0; y < a->sizlBitmap.cy; ++y)
    for (LONG x = 0; x < a->sizlBitmap.cx; ++x) {
      // Just the low 24 bits are compared, one byte per channel; a fourth byte is ignored. The
      // size comes from a, so b must be at least as large. The pixel values in the message are
      // decimal.
      const uint32_t p = refgdi::Get(a, x, y), q = refgdi::Get(b, x, y);
      for (int c = 0; c < 3; ++c)
        if (std::abs(int((p >> (8 * c)) & 0xFF) - int((q >> (8 * c)) & 0xFF)) > tolerance)
          return "(" + std::to_string(x) + "," + std::to_string(y) + ") " + std::to_string(p) + " vs " +
                 std::to_string(q);
    }
  return "";
}

refgdi::Clip RefClip(const RECTL& r) { return refgdi::Clip{false, {r}}; }

BRUSHOBJ Solid(ULONG colour) { return BRUSHOBJ{colour, nullptr, 0}; }

// An 8x8 pattern brush in 24 bits: the origin decides where its cells fall.
struct Pattern {
  // A row is 8 pixels of 3 bytes, 24 bytes in all. That is already a multiple of 4, so no row
  // padding is needed and 24 serves as the stride below.
  std::array<uint8_t, 8 * 24> bits{};
  ENGBRUSH eng{};
  BRUSHOBJ bo{};
  Pattern() {
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // Halving x and y makes cells of 2 x 2 pixels. At (2, 0) the sum is 1 and gives the first
        // colour; at (2, 2) it is 2 and gives the second. A shift of the origin by one pixel is
        // thus visible.
        const uint32_t v = ((x / 2 + y / 2) & 1) ? 0x2060C0 : 0xE0A020;
        for (int c = 0; c < 3; ++c) bits[y * 24 + x * 3 + c] = uint8_t(v >> (8 * c));
      }
    // eng holds the address of bits and bo the address of eng. A Pattern must therefore stay where
    // it was built: the brush in a copy would still point into the first object.
    eng = {BMF_24BPP, {8, 8}, 24, bits.data()};
    bo = {kPatternBrush, &eng, 0};
  }
};

// Glyph images: a 7x9 box with a diagonal, the same for every character.
struct Glyphs {
  std::vector<uint8_t> image;  // GLYPHBITS with its rows
  GLYPHDEF def{};
  std::vector<GLYPHPOS> pos;
  std::vector<refgdi::Glyph> ref;
  explicit Glyphs(std::vector<POINTL> at) {
    // The glyph record ends in a row array of variable length, so the buffer is sized as the
    // header up to aj plus nine rows of one byte.
    image.assign(offsetof(GLYPHBITS, aj) + 9, 0);
    auto* gb = reinterpret_cast<GLYPHBITS*>(image.data());
    // The origin places the box's upper edge 9 rows above the baseline. A glyph positioned at y =
    // 80 covers rows 71 to 79, which is why the reference glyph below starts at p.y - 9.
    gb->ptlOrigin = {0, -9};
    gb->sizlBitmap = {7, 9};
    std::vector<uint8_t> rows(9);
    for (int y = 0; y < 9; ++y) {
      // The leftmost pixel is the highest bit. 0xFE sets the seven columns for the top and bottom
      // edge, and 0x82 sets columns 0 and 6 for the sides.
      uint8_t row = (y == 0 || y == 8) ? 0xFE : 0x82;
      // The diagonal moves one column right per row: y = 3 sets 0x10, column 3. At y = 6 it meets
      // the right side, and at y = 7 its bit falls in the eighth column, outside the 7-pixel
      // width.
      if (y > 0 && y < 8) row |= uint8_t(0x80 >> y);
      gb->aj[y] = rows[y] = row;
    }
    def.pgb = gb;
    for (POINTL p : at) {
      // The positions share one def, whose image pointer leads into this object's buffer. The
      // Glyphs object must therefore outlive the text calls that use its positions.
      pos.push_back({0, &def, p});
      ref.push_back({{p.x, p.y - 9}, 7, 9, rows});
    }
  }
};

// The list is played twice against the reference: once as a whole, where drawings overlap and
// order matters, and once with each operation alone on fresh pages, where its own tolerance
// applies and a mismatch carries its name.
TEST_F(DrawHooks, EveryHookDrawnBandByBandEqualsTheReferencePage) {
  Bitmap photo(40, 30), small(12, 10), bits8(20, 16, BMF_8BPP), alpha(24, 24, BMF_32BPP), ramp(30, 20);
  Noise(&photo, 1);
  Noise(&small, 2);
  Noise(&bits8, 3);
  Ramp(&ramp);
  for (LONG y = 0; y < 24; ++y)
    for (LONG x = 0; x < 24; ++x) {
      // At x = 23 alpha is 230 and the channels are 115, 76 and 57. Column 0 is fully transparent,
      // so the blend covers the range from no effect to nearly opaque.
      const uint32_t a = uint32_t(x * 10);  // premultiplied: channels not above alpha
      refgdi::Put(alpha.so, x, y, a << 24 | (a / 2) << 16 | (a / 3) << 8 | a / 4);
    }
  std::vector<ULONG> palette(256);
  // The mask keeps the entries to 24 bits. From i = 254 on the product exceeds them: 255 *
  // 0x010305 is 0x10201FB and is stored as 0x0201FB.
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = (i * 0x010305u) & 0xFFFFFF;
  XLATEOBJ* table = RarivaGdiCreateXlateTo(0, PAL_INDEXED, palette.data(), 256, PAL_BGR, nullptr, 0, TRUE);
  refgdi::Xlate ref_table{refgdi::Xlate::kIndexed, palette, PAL_BGR, {}};
  const refgdi::Xlate none{};
  XLATEOBJ* bgr = RarivaGdiCreateXlate(0, PAL_BGR, nullptr, 0, PAL_BGR, TRUE);
  refgdi::Xlate ref_bgr{refgdi::Xlate::kBgr, {}, PAL_BGR, {}};
  BRUSHOBJ red = Solid(0x0000C0), blue = Solid(0xC00000), black = Solid(0), white = Solid(kWhite);
  Pattern pat;
  Glyphs text({{20, 80}, {28, 80}, {36, 80}, {44, 80}});
  const POINTL zero{0, 0};

  // Paths in 28.4 page coordinates, shifted per band.
  const std::vector<POINTFIX> star = {{60 * 16, 40 * 16}, {90 * 16, 120 * 16}, {30 * 16, 70 * 16},
                                      {95 * 16, 70 * 16}, {35 * 16, 120 * 16}};
  // In 28.4 numbers a pixel is 16 units, so the second band moves the path up by 50 * 16 = 800.
  // The vertex at row 40 then lies at row -10, and the clip drops what is outside. The caller has
  // to release the returned path.
  auto band_path = [&](POINTL org) {
    std::vector<POINTFIX> p = star;
    for (POINTFIX& q : p) q.x -= org.x * 16, q.y -= org.y * 16;
    PATHDATA rec{PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, ULONG(p.size()), p.data()};
    return RarivaGdiCreatePath(&rec, 1);
  };
  LINEATTRS thin{};
  // A cosmetic line takes its width as an integer from the l member, so 1 means one device pixel.
  // The zeroed flags leave the line cosmetic rather than geometric.
  thin.elWidth.l = 1;

  // The order of the list is part of the test: XOR lines, the alpha blend and the white box give
  // results that depend on the operations before them.
  std::vector<Op> ops;
  ops.push_back({"BitBlt PATCOPY solid", {10, 10, 150, 140},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   // The rectangle reaches from row 10 to row 140 and so crosses all three bands.
                   // In the second it becomes {10, -40, 150, 90}, and the clip restricts it to the
                   // band.
                   RECTL r = Shift({10, 10, 150, 140}, o);
                   return DrvBitBlt(d, nullptr, nullptr, c, nullptr, &r, nullptr, nullptr, &blue, nullptr, kRopPatCopy);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::BitBlt(p, nullptr, nullptr, c, none, {10, 10, 150, 140}, zero, zero, &blue, zero,
                                         kRopPatCopy);
                 }});
  ops.push_back({"Paint pattern brush, page origin", {0, 50, 160, 100},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL) {
                   POINTL org = {3, 5};  // page coordinates: the driver moves it into the band
                   // Unlike the rectangles, the brush origin is passed in page coordinates and
                   // stays {3, 5} in each band. Shifting it here as well would move the pattern
                   // twice.
                   return DrvPaint(d, c, &pat.bo, &org, R2_COPYPEN);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) { return refgdi::Paint(p, c, &pat.bo, {3, 5}, R2_COPYPEN); }});
  ops.push_back({"BitBlt SRCCOPY 24-bit", {5, 55, 45, 85},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL r = Shift({5, 55, 45, 85}, o);
                   POINTL sp{0, 0};
                   return DrvBitBlt(d, photo.so, nullptr, c, nullptr, &r, &sp, nullptr, nullptr, nullptr, kRopSrcCopy);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::BitBlt(p, photo.so, nullptr, c, none, {5, 55, 45, 85}, zero, zero, nullptr, zero,
                                         kRopSrcCopy);
                 }});
  ops.push_back({"CopyBits 8-bit indexed", {100, 58, 120, 74},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL r = Shift({100, 58, 120, 74}, o);
                   // The source point stays at the source's corner in each band because it belongs
                   // to the shifted destination's corner, not to the visible part.
                   POINTL sp{0, 0};
                   return DrvCopyBits(d, bits8.so, c, table, &r, &sp);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::BitBlt(p, bits8.so, nullptr, c, ref_table, {100, 58, 120, 74}, zero, zero, nullptr,
                                         zero, kRopSrcCopy);
                 }});
  ops.push_back({"StretchBlt 3x halftone", {50, 20, 86, 50},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL r = Shift({50, 20, 86, 50}, o), s = {0, 0, 12, 10};
                   POINTL ht{0, 0};
                   // The hook is called with COLORONCOLOR while the reference stretches with
                   // HALFTONE. The comparison therefore holds only if the hook draws in halftone
                   // mode whatever mode the caller passes.
                   return DrvStretchBlt(d, small.so, nullptr, c, nullptr, nullptr, &ht, &r, &s, nullptr, COLORONCOLOR);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::StretchBlt(p, small.so, nullptr, c, none, zero, {50, 20, 86, 50}, {0, 0, 12, 10},
                                             zero, HALFTONE);
                 },
                 1});
  ops.push_back({"StretchBltROP SRCCOPY 2x over a band edge", {90, 50, 150, 90},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL r = Shift({90, 50, 150, 90}, o), s = {0, 0, 30, 20};
                   return DrvStretchBltROP(d, ramp.so, nullptr, c, nullptr, nullptr, nullptr, &r, &s, nullptr,
                                           HALFTONE, nullptr, kRopSrcCopy);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::StretchBlt(p, ramp.so, nullptr, c, none, zero, {90, 50, 150, 90}, {0, 0, 30, 20},
                                             zero, HALFTONE);
                 },
                 1});
  ops.push_back({"PlgBlt upright", {10, 100, 40, 120},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   // The three points are the upper left, upper right and lower left corners in
                   // 28.4 units; the fourth follows from them. They describe an upright 30 x 20
                   // rectangle equal in size to the source, so a plain stretch can serve as
                   // reference.
                   POINTFIX pts[3] = {{10 * 16, (100 - o.y) * 16}, {40 * 16, (100 - o.y) * 16}, {10 * 16, (120 - o.y) * 16}};
                   RECTL s = {0, 0, 30, 20};
                   return DrvPlgBlt(d, ramp.so, nullptr, c, nullptr, nullptr, nullptr, pts, &s, nullptr, COLORONCOLOR);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::StretchBlt(p, ramp.so, nullptr, c, none, zero, {10, 100, 40, 120}, {0, 0, 30, 20},
                                             zero, HALFTONE);
                 },
                 1});
  ops.push_back({"AlphaBlend premultiplied", {120, 100, 144, 124},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL r = Shift({120, 100, 144, 124}, o), s = {0, 0, 24, 24};
                   // The constant alpha of 200 is combined with the alpha in the source pixels.
                   // This operation has no tolerance, so the hook and the reference must round the
                   // two factors alike.
                   BLENDOBJ b{{AC_SRC_OVER, 0, 200, AC_SRC_ALPHA}};
                   return DrvAlphaBlend(d, alpha.so, c, bgr, &r, &s, &b);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::AlphaBlend(p, alpha.so, c, ref_bgr, {120, 100, 144, 124}, {0, 0, 24, 24},
                                             {AC_SRC_OVER, 0, 200, AC_SRC_ALPHA});
                 }});
  ops.push_back({"TransparentBlt", {60, 125, 100, 148},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL r = Shift({60, 125, 100, 148}, o), s = {0, 0, 40, 23};
                   // The transparent colour is read from the photo itself at (3, 3), so at least
                   // that pixel must be left out. The source part is 40 x 23, the same size as the
                   // destination, and no scaling mixes the key with its neighbours.
                   return DrvTransparentBlt(d, photo.so, c, nullptr, &r, &s, refgdi::Get(photo.so, 3, 3), 0);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::TransparentBlt(p, photo.so, c, none, {60, 125, 100, 148}, {0, 0, 40, 23},
                                                 refgdi::Get(photo.so, 3, 3));
                 }});
  // Gradient channels have 16 bits, with the 8-bit value in the upper byte: 0xFF00 stands for 255
  // and 0x2000 for 32.
  TRIVERTEX gv[2] = {{100, 5, 0xFF00, 0x2000, 0x0000, 0}, {160, 45, 0x0000, 0x8000, 0xFF00, 0}};
  ops.push_back({"GradientFill rectangle", {100, 5, 160, 45},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   // The vertices are copied before they are moved, because gv is shared with the
                   // reference and with the calls for other bands.
                   TRIVERTEX v[2] = {gv[0], gv[1]};
                   for (TRIVERTEX& t : v) t.y -= o.y;
                   GRADIENT_RECT g{0, 1};
                   RECTL b = Shift({100, 5, 160, 45}, o);
                   return DrvGradientFill(d, c, nullptr, v, 2, &g, 1, &b, nullptr, GRADIENT_FILL_RECT_H);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) { return refgdi::GradientRect(p, c, none, gv[0], gv[1], false); }});
  ops.push_back({"FillPath winding star", {30, 40, 96, 121},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   PATHOBJ* path = band_path(o);
                   POINTL org{0, 0};
                   // The star's edges cross, so its middle is enclosed twice. Winding mode fills
                   // the middle, while the alternate mode used further down leaves it open; the
                   // two operations together tell the fill rules apart.
                   BOOL ok = DrvFillPath(d, path, c, &red, &org, R2_COPYPEN, FP_WINDINGMODE);
                   RarivaGdiDeletePath(path);
                   return ok;
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::FillPolygons(p, c, {star}, true, &red, zero, R2_COPYPEN);
                 }});
  ops.push_back({"StrokePath cosmetic", {29, 39, 97, 122},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   PATHOBJ* path = band_path(o);
                   BOOL ok = DrvStrokePath(d, path, c, nullptr, &black, nullptr, &thin, R2_COPYPEN);
                   RarivaGdiDeletePath(path);
                   return ok;
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   bool ok = true;
                   // The path is closed, so the index wraps: after segment 3 to 4 comes 4 to 0.
                   // Adding 8 before the shift rounds 28.4 to the nearest pixel, for example (960
                   // + 8) >> 4 = 60.
                   for (size_t i = 0; i < star.size(); ++i) {
                     const POINTFIX a = star[i], b = star[(i + 1) % star.size()];
                     ok = ok && refgdi::Line(p, c, &black, zero, (a.x + 8) >> 4, (a.y + 8) >> 4, (b.x + 8) >> 4,
                                             (b.y + 8) >> 4, R2_COPYPEN);
                   }
                   return ok;
                 }});
  ops.push_back({"LineTo XOR", {0, 0, 160, 150},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL b = Shift({0, 0, 160, 150}, o);
                   // The full line is passed in each band, with ends outside it: in the second
                   // band it starts at y = 3 - 50 = -47. Cutting the line at the band edge instead
                   // could change which pixels it steps through.
                   return DrvLineTo(d, c, &red, 2, 3 - o.y, 157, 146 - o.y, &b, R2_XORPEN);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) { return refgdi::Line(p, c, &red, zero, 2, 3, 157, 146, R2_XORPEN); }});
  ops.push_back({"TextOut opaque", {18, 68, 60, 84},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   // The positions are shifted in a copy, because text is shared by the bands. The
                   // glyphs cover rows 71 to 79 inside the opaque rectangle, so the same call
                   // draws both background and ink.
                   std::vector<GLYPHPOS> pos = text.pos;
                   for (GLYPHPOS& g : pos) g.ptl.y -= o.y;
                   STROBJ s{ULONG(pos.size()), 0, 8, {}, pos.data(), nullptr};
                   RECTL opaque = Shift({18, 68, 60, 84}, o);
                   return DrvTextOut(d, &s, nullptr, c, nullptr, &opaque, &black, &white, nullptr, R2_COPYPEN);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   RECTL opaque = {18, 68, 60, 84};
                   return refgdi::Text(p, c, text.ref, &opaque, {}, &black, &white, zero, R2_COPYPEN);
                 }});
  ops.push_back({"White PATCOPY box over drawing", {20, 30, 60, 45},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   RECTL r = Shift({20, 30, 60, 45}, o);
                   return DrvBitBlt(d, nullptr, nullptr, c, nullptr, &r, nullptr, nullptr, &white, nullptr, kRopPatCopy);
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   return refgdi::BitBlt(p, nullptr, nullptr, c, none, {20, 30, 60, 45}, zero, zero, &white, zero,
                                         kRopPatCopy);
                 }});
  ops.push_back({"StrokeAndFillPath", {30, 40, 97, 122},
                 [&](SURFOBJ* d, CLIPOBJ* c, POINTL o) {
                   PATHOBJ* path = band_path(o);
                   // The mix belongs to the fill. The reference accordingly fills with R2_XORPEN
                   // in alternate mode and then draws the outline over it with R2_COPYPEN.
                   BOOL ok = DrvStrokeAndFillPath(d, path, c, nullptr, &black, &thin, &blue, nullptr, R2_XORPEN,
                                                  FP_ALTERNATEMODE);
                   RarivaGdiDeletePath(path);
                   return ok;
                 },
                 [&](SURFOBJ* p, const refgdi::Clip& c) {
                   bool ok = refgdi::FillPolygons(p, c, {star}, false, &blue, zero, R2_XORPEN);
                   for (size_t i = 0; i < star.size(); ++i) {
                     const POINTFIX a = star[i], b = star[(i + 1) % star.size()];
                     ok = ok && refgdi::Line(p, c, &black, zero, (a.x + 8) >> 4, (a.y + 8) >> 4, (b.x + 8) >> 4,
                                             (b.y + 8) >> 4, R2_COPYPEN);
                   }
                   return ok;
                 }});

  // The paper-fill skip is on: it must still draw the white box over earlier drawing.
  pdev_->pd_AlphaOption = 1;
  Bitmap banded(kPageW, kPageH), reference(kPageW, kPageH);
  // The banded drawing is finished before the reference starts. The two share source bitmaps and
  // brushes but draw on separate surfaces.
  PlayBanded(ops, &banded);
  reference.Fill(kWhite);
  for (const Op& op : ops) {
    // The drawings up to this one, on a page of their own, locate a mismatch.
    ASSERT_TRUE(op.reference(reference.so, RefClip(op.bounds))) << op.name;
  }
  int tolerance = 0;
  // On the combined page a rounding difference from a stretch can remain visible after later
  // operations, so the whole page is compared with the largest tolerance in the list.
  for (const Op& op : ops) tolerance = std::max(tolerance, op.tolerance);
  EXPECT_EQ(Compare(banded.so, reference.so, tolerance), "");
  // Each drawing alone, exact where its rule is exact.
  for (const Op& op : ops) {
    Bitmap one(kPageW, kPageH), ref(kPageW, kPageH);
    // PlayBanded starts each band as unerased, so nothing from the combined run gets into this
    // page. Bands the operation misses come out white, like the filled reference.
    PlayBanded({op}, &one);
    ref.Fill(kWhite);
    ASSERT_TRUE(op.reference(ref.so, RefClip(op.bounds))) << op.name;
    EXPECT_EQ(Compare(one.so, ref.so, op.tolerance), "") << op.name;
  }
  RarivaGdiDeleteXlate(table);
  RarivaGdiDeleteXlate(bgr);
}

// The dual of an operation gives the inverted result when its inputs are inverted, which is what a
// band with inverted colours needs.
TEST_F(DrawHooks, RopAndMixDuals) {
  struct Case {
    ROP4 in, out;
  };
  // For a raster operation byte the dual is the bit order reversed and then complemented. 0x88,
  // source AND destination, is 10001000; reversed 00010001; complemented 11101110 = 0xEE, source
  // OR destination. 0xCC and 0xF0 map to themselves. 0x1234 is expected to come back as it was.
  for (const Case& c : {Case{0xCCCC, 0xCCCC}, Case{0xFFFF, 0x0000}, Case{0x0000, 0xFFFF}, Case{0x8888, 0xEEEE},
                        Case{0xF0F0, 0xF0F0}, Case{0x1234, 0x1234}, Case{0xAACC, 0xAACC}}) {
    EXPECT_EQ(RopDual(c.in), c.out) << std::hex << c.in;
  }
  // Every mix's dual computes the inverse function on inverted inputs.
  for (MIX m = 1; m <= 16; ++m) {
    // The low byte holds the foreground mix and the next byte the background mix, so the mask
    // isolates the half under test.
    const MIX d = MixDual(m) & 0xFF;
    // One bit of pen and one of destination cover the four possible inputs. R2_MASKPEN, for
    // example, gives 1 for (1, 1), and its dual R2_MERGEPEN gives 0 for (0, 0).
    for (uint32_t p = 0; p < 2; ++p)
      for (uint32_t dst = 0; dst < 2; ++dst)
        EXPECT_EQ(refgdi::Mix(d, p ^ 1, dst ^ 1) & 1, (refgdi::Mix(m, p, dst) & 1) ^ 1) << m;
    // Applying the dual twice must lead back to the starting mix.
    EXPECT_EQ(MixDual(MixDual(m)) & 0xFF, m);
  }
  // The two halves are converted separately. R2_COPYPEN and R2_NOP are their own duals, while
  // R2_BLACK and R2_WHITE change places in either byte.
  EXPECT_EQ(MixDual(R2_COPYPEN | (R2_NOP << 8)), R2_COPYPEN | (R2_NOP << 8));
  EXPECT_EQ(MixDual(R2_BLACK | (R2_WHITE << 8)), R2_WHITE | (R2_BLACK << 8));
}

TEST_F(DrawHooks, PlainCopiesOnlyWhereColoursSurvive) {
  Bitmap t24(4, 4), t8(4, 4, BMF_8BPP), s32(4, 4, BMF_32BPP), s8(4, 4, BMF_8BPP), s1(4, 4, BMF_1BPP), s24(4, 4);
  const ULONG grey_ramp[4] = {0x000000, 0x404040, 0x808080, 0xFFFFFF};
  XLATEOBJ* trivial = RarivaGdiCreateXlate(XO_TRIVIAL, PAL_BGR, nullptr, 0, PAL_BGR, TRUE);
  XLATEOBJ* bgr = RarivaGdiCreateXlate(0, PAL_BGR, nullptr, 0, PAL_BGR, TRUE);
  std::vector<ULONG> dst(256);
  // The target palette has the 256 greys, with index and grey level equal. A source colour
  // survives in it exactly when its three channels are the same.
  for (size_t i = 0; i < 256; ++i) dst[i] = i * 0x010101u;
  // The four source greys exist in the target palette, for example 0x404040 at index 64, so this
  // translation loses nothing.
  XLATEOBJ* same = RarivaGdiCreateXlateTo(XO_TABLE, PAL_INDEXED, grey_ramp, 4, PAL_INDEXED, dst.data(), 256, TRUE);
  const ULONG colours[2] = {0x0000FF, 0xFFFFFF};
  // Pure red has no equal among the greys. One such entry is enough to make the copy into the
  // 8-bit target unsuitable.
  XLATEOBJ* lossy = RarivaGdiCreateXlateTo(XO_TABLE, PAL_INDEXED, colours, 2, PAL_INDEXED, dst.data(), 256, TRUE);
  struct Case {
    const char* name;
    SURFOBJ *t, *s;
    XLATEOBJ* x;
    BOOL want;
  };
  // The two rows with a 32-bit source differ only in their translation object, so they show that
  // the answer depends on it and not just on the bit depths.
  const Case cases[] = {
      {"24 <- 8 with a table", t24.so, s8.so, same, TRUE},
      {"24 <- 24 none", t24.so, s24.so, nullptr, TRUE},
      {"24 <- 32 trivial", t24.so, s32.so, trivial, FALSE},
      {"24 <- 32 BGR palette", t24.so, s32.so, bgr, TRUE},
      {"8 <- 24 deeper", t8.so, s24.so, nullptr, FALSE},
      {"8 <- 8 none", t8.so, s8.so, nullptr, TRUE},
      {"8 <- 1 greys kept", t8.so, s1.so, same, TRUE},
      {"8 <- 1 red lost", t8.so, s1.so, lossy, FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(BlitCopyCompatible(c.t, c.s, c.x), c.want) << c.name;
  for (XLATEOBJ* x : {trivial, bgr, same, lossy}) RarivaGdiDeleteXlate(x);

  RECTL r{};
  // Sixteenths of a pixel are converted to whole pixels: 16, 160 and 320 become 1, 10 and 20. The
  // first two points share a y and the first and third share an x, which makes the parallelogram
  // an upright rectangle.
  POINTFIX upright[3] = {{16, 32}, {160, 32}, {16, 320}};
  EXPECT_TRUE(PlgBltAxisRect(upright, &r));
  EXPECT_EQ(r.left, 1);
  EXPECT_EQ(r.right, 10);
  EXPECT_EQ(r.bottom, 20);
  // Here the second point lies left of the first, which would mirror the picture. In the next
  // array the second point is 16 units, one pixel, lower, which tilts it. Neither can be replaced
  // by a plain rectangle.
  POINTFIX mirrored[3] = {{160, 32}, {16, 32}, {160, 320}};
  POINTFIX turned[3] = {{16, 32}, {160, 48}, {16, 320}};
  EXPECT_FALSE(PlgBltAxisRect(mirrored, &r));
  EXPECT_FALSE(PlgBltAxisRect(turned, &r));
}

TEST_F(DrawHooks, BandClipsAndEraseColourBrushes) {
  pdev_->pd_BandCx = 100;
  pdev_->pd_BandCy = 40;
  struct Case {
    bool whole;
    RECTL in, want;
  };
  // Null asks for the whole 100 x 40 band. A rectangle reaching past the edges is cut: {90, 30,
  // 300, 90} becomes {90, 30, 100, 40}. One entirely outside must still yield a clip object, with
  // an empty rectangle.
  for (const Case& c : {Case{true, {}, {0, 0, 100, 40}}, Case{false, {-5, -7, 50, 20}, {0, 0, 50, 20}},
                        Case{false, {90, 30, 300, 90}, {90, 30, 100, 40}}, Case{false, {120, 50, 130, 60}, {}}}) {
    CLIPOBJ* clip = BandClipCreate(pdev_, c.whole ? nullptr : &c.in);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->iDComplexity, DC_RECT);
    EXPECT_EQ(clip->iFComplexity, FC_RECT);
    // A right edge of 0 marks the case that expects an empty clip. There the coordinates are not
    // compared, since different rectangles can be empty.
    if (c.want.right != 0) {
      EXPECT_EQ(std::memcmp(&clip->rclBounds, &c.want, sizeof(RECTL)), 0);
    } else {
      EXPECT_TRUE(Empty(clip->rclBounds));
    }
    EngDeleteClip(clip);
  }
  BRUSHOBJ paper = Solid(kWhite), ink = Solid(0x123456);
  Pattern pat;
  BRUSHOBJ* p = IsEraseColourBrush(pdev_, &paper);
  BRUSHOBJ* i = IsEraseColourBrush(pdev_, &ink);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(i, nullptr);
  // The returned brush is a verdict in one bit: 1 for the paper colour and 0 for another solid
  // colour. Pattern and null brushes give no brush at all.
  EXPECT_EQ(p->iSolidColor, 1u);
  EXPECT_EQ(i->iSolidColor, 0u);
  EXPECT_EQ(p->pvRbrush, nullptr);
  EXPECT_EQ(IsEraseColourBrush(pdev_, &pat.bo), nullptr);
  EXPECT_EQ(IsEraseColourBrush(pdev_, nullptr), nullptr);
  // The brushes come from global memory and belong to the caller, so they are released here with
  // GlobalFree.
  GlobalFree(p);
  GlobalFree(i);
}

// One call of each hook on a small rectangle, for the rules that hold for them all.
struct AnyHook {
  const char* name;
  std::function<BOOL(SURFOBJ* dev, CLIPOBJ* clip, XLATEOBJ* xlate)> call;
  bool blit;  // runs the blit frame (ORs translation flags when suppressed)
};

// The returned functions keep the pointers src and brush, so both objects must outlive the list.
// The surface, clip and translation are passed at each call, which lets one list serve valid and
// bad records.
std::vector<AnyHook> AllHooks(Bitmap* src, BRUSHOBJ* brush) {
  // The geometry is static because the functions run after this one has returned and pass its
  // address to the hooks. It is assigned again on each call, so a new list starts from fresh
  // values; two lists would share the same storage.
  static RECTL r;
  static RECTL s;
  static POINTL zero;
  static TRIVERTEX v[2];
  static GRADIENT_RECT g;
  static POINTFIX pts[3];
  static LINEATTRS thin;
  r = {2, 2, 12, 12};
  s = {0, 0, 10, 10};
  zero = {0, 0};
  v[0] = {2, 2, 0xFF00, 0, 0, 0};
  v[1] = {12, 12, 0, 0, 0xFF00, 0};
  g = {0, 1};
  // In 28.4 units 32 is pixel 2 and 192 is pixel 12, so the parallelogram covers the same
  // rectangle as r.
  pts[0] = {32, 32};
  pts[1] = {192, 32};
  pts[2] = {32, 192};
  thin = {};
  auto path = [] {
    static POINTFIX p[3] = {{32, 32}, {160, 48}, {48, 160}};
    PATHDATA rec{PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, 3, p};
    return RarivaGdiCreatePath(&rec, 1);
  };
  return {
      {"DrvBitBlt", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) {
         return DrvBitBlt(d, src->so, nullptr, c, x, &r, &zero, nullptr, nullptr, nullptr, kRopSrcCopy); }, true},
      {"DrvCopyBits", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) { return DrvCopyBits(d, src->so, c, x, &r, &zero); },
       true},
      {"DrvStretchBlt", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) {
         return DrvStretchBlt(d, src->so, nullptr, c, x, nullptr, nullptr, &r, &s, nullptr, HALFTONE); }, true},
      {"DrvStretchBltROP", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) {
         return DrvStretchBltROP(d, src->so, nullptr, c, x, nullptr, nullptr, &r, &s, nullptr, HALFTONE, nullptr,
                                 kRopSrcCopy); }, true},
      {"DrvPlgBlt", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) {
         return DrvPlgBlt(d, src->so, nullptr, c, x, nullptr, nullptr, pts, &s, nullptr, HALFTONE); }, true},
      {"DrvAlphaBlend", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) {
         BLENDOBJ b{{AC_SRC_OVER, 0, 128, 0}};
         return DrvAlphaBlend(d, src->so, c, x, &r, &s, &b); }, true},
      {"DrvTransparentBlt", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) {
         return DrvTransparentBlt(d, src->so, c, x, &r, &s, 0x123456, 0); }, true},
      {"DrvGradientFill", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ* x) {
         return DrvGradientFill(d, c, x, v, 2, &g, 1, &r, nullptr, GRADIENT_FILL_RECT_V); }, true},
      {"DrvTextOut", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ*) {
         // The string has no glyphs, so the opaque rectangle is what this call draws. It is copied
         // because r is shared with the other hooks.
         STROBJ str{};
         RECTL opaque = r;
         return DrvTextOut(d, &str, nullptr, c, nullptr, &opaque, brush, brush, nullptr, R2_COPYPEN); }, false},
      {"DrvStrokePath", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ*) {
         // A new path is made for each call and deleted before returning, with the result kept in
         // ok in between.
         PATHOBJ* p = path();
         BOOL ok = DrvStrokePath(d, p, c, nullptr, brush, nullptr, &thin, R2_COPYPEN);
         RarivaGdiDeletePath(p);
         return ok; }, false},
      {"DrvFillPath", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ*) {
         PATHOBJ* p = path();
         BOOL ok = DrvFillPath(d, p, c, brush, nullptr, R2_COPYPEN, FP_ALTERNATEMODE);
         RarivaGdiDeletePath(p);
         return ok; }, false},
      {"DrvStrokeAndFillPath", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ*) {
         PATHOBJ* p = path();
         BOOL ok = DrvStrokeAndFillPath(d, p, c, nullptr, brush, &thin, brush, nullptr, R2_COPYPEN, FP_ALTERNATEMODE);
         RarivaGdiDeletePath(p);
         return ok; }, false},
      {"DrvPaint", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ*) { return DrvPaint(d, c, brush, nullptr, R2_COPYPEN); },
       false},
      {"DrvLineTo", [=](SURFOBJ* d, CLIPOBJ* c, XLATEOBJ*) {
         return DrvLineTo(d, c, brush, 2, 2, 12, 9, &r, R2_COPYPEN); }, false},
  };
}

TEST_F(DrawHooks, FailedJobSuppressionAndAnalysisPassDrawNothing) {
  Bitmap src(10, 10);
  Noise(&src, 9);
  BRUSHOBJ brush = Solid(0x3366AA);
  // The extra XO_HOST_ICM flag gives the blit hooks a bit that can be recognised in pd_DrawKinds
  // when they are called while drawing is suppressed.
  XLATEOBJ* x = RarivaGdiCreateXlate(XO_TRIVIAL | XO_HOST_ICM, PAL_BGR, nullptr, 0, PAL_BGR, TRUE);
  struct Mode {
    const char* name;
    uint32_t state;
    BOOL want;
  };
  // A failed job is reported back as FALSE. Suppressed drawing and the analysis pass return TRUE
  // although nothing is drawn, so the caller carries on with the page.
  for (const Mode& m : {Mode{"job failed", kStateJobFailed, FALSE}, Mode{"suppressed", kStateIgnoreDrawing, TRUE},
                        Mode{"analysis pass", kStateAnalysingPass, TRUE}}) {
    for (const AnyHook& h : AllHooks(&src, &brush)) {
      // The band is reset before each hook and the mode bit set afterwards, so flags left by one
      // hook cannot make the next one pass or fail.
      Band(0, kBandRows);
      pdev_->pd_StateFlags |= m.state;
      pdev_->pd_DrawKinds = 0;
      // The drawn bounds are saved before the call, because an early return must leave them as
      // they were, not just skip the pixels.
      const RECTL drawn = pdev_->pd_DrawnRect;
      EXPECT_EQ(h.call(dev_, nullptr, x), m.want) << m.name << " " << h.name;
      EXPECT_EQ(pdev_->pd_StateFlags & (kStateBandErased | kStateColourContent | kStateBandCopyDrawing), 0u)
          << m.name << " " << h.name;
      EXPECT_EQ(std::memcmp(&drawn, &pdev_->pd_DrawnRect, sizeof drawn), 0) << m.name << " " << h.name;
      if (m.state == kStateIgnoreDrawing && h.blit) {
        EXPECT_EQ(pdev_->pd_DrawKinds & XO_HOST_ICM, XO_HOST_ICM) << h.name;
      }
      pdev_->pd_StateFlags &= ~m.state;
    }
  }
  // A bad record: 87 from every hook.
  SURFOBJ bad = *dev_;
  // The surface is a copy of the real one with the device record pointer removed, so the missing
  // record is the difference the hooks can react to.
  bad.dhpdev = nullptr;
  for (const AnyHook& h : AllHooks(&src, &brush)) {
    // The error code is cleared first. Otherwise the 87 set by the previous hook would satisfy the
    // check for one that sets nothing.
    SetLastError(0);
    EXPECT_FALSE(h.call(&bad, nullptr, nullptr)) << h.name;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << h.name;
  }
  // Drawing normally: each hook erases the band, draws, and leaves only its content bit.
  for (const AnyHook& h : AllHooks(&src, &brush)) {
    Band(0, kBandRows);
    EXPECT_TRUE(h.call(dev_, nullptr, x)) << h.name << ": " << RarivaGdiLastRefusal();
    // These bits describe a call in progress. If one stayed set, the next call would be taken for
    // a nested one or would treat an origin as already moved into the band.
    EXPECT_EQ(pdev_->pd_StateFlags & (kStateBandCopyDrawing | kStateBrushOriginBand | kStateHalftoneOriginBand), 0u)
        << h.name;
    EXPECT_NE(pdev_->pd_StateFlags & kStateBandErased, 0u) << h.name;
    EXPECT_NE(pdev_->pd_StateFlags & kStateColourContent, 0u) << h.name;  // a colour brush or a source
  }
  RarivaGdiDeleteXlate(x);
}

TEST_F(DrawHooks, BlackAndWhiteDrawingsKeepTheBandMonochrome) {
  BRUSHOBJ black = Solid(0), white = Solid(kWhite), grey = Solid(0x808080);
  RECTL r = {1, 1, 9, 9};
  struct Case {
    const char* name;
    BRUSHOBJ* brush;
    ROP4 rop;
    bool colour;
  };
  // The raster operation counts as well as the brush: BLACKNESS without a brush keeps the band
  // monochrome, while DSTINVERT, also without one, makes it count as colour.
  for (const Case& c : {Case{"black PATCOPY", &black, kRopPatCopy, false}, Case{"white PATCOPY", &white, kRopPatCopy, false},
                        Case{"grey PATCOPY", &grey, kRopPatCopy, true}, Case{"BLACKNESS", nullptr, 0x0000, false},
                        Case{"DSTINVERT", nullptr, 0x5555, true}}) {
    Band(0, kBandRows);
    pdev_->pd_StateFlags |= kStateBandErased;  // a drawn band: the paper fill is not skipped
    EXPECT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, c.brush, nullptr, c.rop))
        << c.name;
    EXPECT_EQ((pdev_->pd_StateFlags & kStateColourContent) != 0, c.colour) << c.name;
  }
}

TEST_F(DrawHooks, BlackAndWhiteDrawingsRepeatOnTheContentMask) {
  // The band erase makes the mask (all 1, paper) before the band's first drawing.
  pdev_->pd_Options |= kOptBandMask;
  BRUSHOBJ black = Solid(0), red = Solid(0x0000FF);
  Band(0, kBandRows);
  RECTL box = {4, 4, 20, 12};
  ASSERT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &box, nullptr, nullptr, &black, nullptr, kRopPatCopy));
  // The mask pointer is read after the first drawing, since the band erase belonging to that
  // drawing creates it.
  const SURFOBJ* mask = pdev_->pd_BandMask;
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(pdev_->pd_StateFlags & kStateColourContent, 0u);
  // Bit 0 means black and bit 1 paper. (10, 8) lies inside the black box and (30, 8) outside it,
  // so a mask filled as a whole would also be noticed.
  EXPECT_EQ(refgdi::Get(mask, 10, 8), 0u);  // black in the mask too
  EXPECT_EQ(refgdi::Get(mask, 30, 8), 1u);
  CLIPOBJ* clip = BandClipCreate(pdev_, nullptr);
  ASSERT_TRUE(DrvLineTo(dev_, clip, &black, 0, 20, 50, 20, nullptr, R2_COPYPEN));
  EXPECT_EQ(refgdi::Get(mask, 25, 20), 0u);
  // Colour ends the mask's use for the band: it is no longer drawn.
  ASSERT_TRUE(DrvPaint(dev_, clip, &red, nullptr, R2_COPYPEN));
  EXPECT_NE(pdev_->pd_StateFlags & kStateColourContent, 0u);
  EXPECT_EQ(refgdi::Get(mask, 60, 30), 1u);
  EngDeleteClip(clip);
  pdev_->pd_Options &= ~kOptBandMask;
}

// Drawn-area tracking on a record with the option bit: images mark 1, every other drawing
// wipes out what it covers, checked against a per-pixel model of the mask.
TEST_F(DrawHooks, TrackingMarksImagesAndWipesThemOutWithOtherDrawings) {
  pdev_->pd_Options |= kOptTrackDrawing;
  const LONG w = kPageW, h = kBandRows;
  // The model has one byte per pixel, kept by this test alone. After each drawing the expected
  // pixels are changed by hand and then compared with the driver's one-bit mask.
  std::vector<uint8_t> model(size_t(w * h), 0);
  auto set = [&](const RECTL& r, uint8_t v) {
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) model[size_t(y * w + x)] = v;
  };
  auto expect_model = [&](const char* after) {
    ASSERT_NE(pdev_->pd_DrawTracker, nullptr) << after;
    const SURFOBJ* m = pdev_->pd_DrawTracker->dt_Locked;
    ASSERT_NE(m, nullptr) << after;
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        const uint8_t* row = static_cast<const uint8_t*>(m->pvScan0) + y * m->lDelta;
        // The mask holds eight pixels per byte, the leftmost in the highest bit. For x = 10 that
        // is byte 1, shifted right by 7 - 2 = 5.
        ASSERT_EQ((row[x / 8] >> (7 - x % 8)) & 1, model[size_t(y * w + x)]) << after << " at " << x << "," << y;
      }
  };
  Band(0, kBandRows);
  Bitmap photo(40, 20);
  Noise(&photo, 7);
  BRUSHOBJ black = Solid(0), grey = Solid(0x808080);

  // A text-only start: nothing to wipe out, so no mask is locked.
  Glyphs early({{2, 12}});
  // The string has one glyph and no opaque rectangle. The tracker object is made by this call, but
  // its mask stays unlocked until an image needs marking.
  STROBJ s0{1, 0, 8, {}, early.pos.data(), nullptr};
  ASSERT_TRUE(DrvTextOut(dev_, &s0, nullptr, nullptr, nullptr, nullptr, &black, nullptr, nullptr, R2_COPYPEN));
  ASSERT_NE(pdev_->pd_DrawTracker, nullptr);
  EXPECT_EQ(pdev_->pd_DrawTracker->dt_Locked, nullptr);

  RECTL img = {10, 5, 50, 25};
  POINTL zero{0, 0};
  ASSERT_TRUE(DrvBitBlt(dev_, photo.so, nullptr, nullptr, nullptr, &img, &zero, nullptr, nullptr, nullptr, kRopSrcCopy));
  set(img, 1);
  expect_model("DrvBitBlt of a photo");
  // A glyph over the photo: its ink pixels only go back to 0.
  Glyphs text({{20, 18}});
  STROBJ s1{1, 0, 8, {}, text.pos.data(), nullptr};
  ASSERT_TRUE(DrvTextOut(dev_, &s1, nullptr, nullptr, nullptr, nullptr, &black, nullptr, nullptr, R2_COPYPEN));
  const refgdi::Glyph& g = text.ref[0];
  for (LONG y = 0; y < 9; ++y)
    for (LONG x = 0; x < 7; ++x)
      if ((g.rows[size_t(y)] >> (7 - x)) & 1) model[size_t((g.at.y + y) * w + g.at.x + x)] = 0;
  expect_model("DrvTextOut over it");
  // A fill is repeated on the mask in 0; a stretched photo and a copied one mark theirs.
  RECTL fill = {40, 10, 60, 14};
  ASSERT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &fill, nullptr, nullptr, &grey, nullptr, kRopPatCopy));
  set(fill, 0);
  expect_model("a grey fill");
  // The photo is reduced from 40 x 20 to 16 x 10. The mark covers the destination rectangle, so
  // the scale does not matter for the mask.
  RECTL stretched = {0, 30, 16, 40}, whole = {0, 0, 40, 20};
  ASSERT_TRUE(DrvStretchBlt(dev_, photo.so, nullptr, nullptr, nullptr, nullptr, nullptr, &stretched, &whole, nullptr,
                            HALFTONE));
  set(stretched, 1);
  RECTL copied = {100, 2, 130, 12};
  ASSERT_TRUE(DrvCopyBits(dev_, photo.so, nullptr, nullptr, &copied, &zero));
  set(copied, 1);
  expect_model("a stretch and a copy");
  // A paint wipes out its clip; a line its pixels.
  CLIPOBJ* clip = BandClipCreate(pdev_, nullptr);
  ASSERT_NE(clip, nullptr);
  clip->iDComplexity = DC_RECT;
  // This clip is a 4 x 4 hole within the stretched photo's 16 x 10 area, so both the cleared
  // pixels and their marked surroundings are checked.
  clip->rclBounds = {4, 32, 8, 36};
  ASSERT_TRUE(DrvPaint(dev_, clip, &grey, nullptr, R2_COPYPEN));
  set(clip->rclBounds, 0);
  EngDeleteClip(clip);
  // The line's last point is not drawn. From x = 100 to 130 it covers pixels 100 to 129, hence the
  // rectangle {100, 7, 130, 8} in the model.
  ASSERT_TRUE(DrvLineTo(dev_, nullptr, &black, 100, 7, 130, 7, nullptr, R2_COPYPEN));
  set({100, 7, 130, 8}, 0);
  expect_model("a paint and a line");
  // A transparent photo marks only the pixels it draws; a transparent 4-bit logo over it
  // wipes out only its own.
  Bitmap keyed(20, 10);
  // Every third diagonal carries the key colour. Marking the whole rectangle instead of the drawn
  // pixels would therefore fail within the first row.
  auto key = [](LONG x, LONG y) { return (x + y) % 3 == 0; };
  for (LONG y = 0; y < 10; ++y)
    for (LONG x = 0; x < 20; ++x) refgdi::Put(keyed.so, x, y, key(x, y) ? 0x00FF00 : 0x203040 + uint32_t(x));
  RECTL tdest = {60, 20, 80, 30}, tsrc = {0, 0, 20, 10};
  ASSERT_TRUE(DrvTransparentBlt(dev_, keyed.so, nullptr, nullptr, &tdest, &tsrc, 0x00FF00, 0));
  for (LONG y = 0; y < 10; ++y)
    for (LONG x = 0; x < 20; ++x)
      if (!key(x, y)) model[size_t((y + 20) * w + x + 60)] = 1;
  expect_model("a transparent photo");
  Bitmap logo(10, 4, BMF_4BPP);
  // The logo is a checkerboard of index 5 and the key index 0. Its 4-bit format makes it count as
  // a drawing that clears marks, unlike the 24-bit photo.
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 10; ++x) refgdi::Put(logo.so, x, y, (x + y) % 2 ? 5 : 0);
  ULONG palette[16] = {};
  for (ULONG i = 0; i < 16; ++i) palette[i] = i * 0x111111;
  XLATEOBJ* xl = RarivaGdiCreateXlateTo(XO_TABLE, PAL_INDEXED, palette, 16, PAL_BGR, nullptr, 0, TRUE);
  RECTL ldest = {65, 22, 75, 26}, lsrc = {0, 0, 10, 4};
  ASSERT_TRUE(DrvTransparentBlt(dev_, logo.so, nullptr, xl, &ldest, &lsrc, 0, 0));
  RarivaGdiDeleteXlate(xl);
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 10; ++x)
      if ((x + y) % 2) model[size_t((y + 22) * w + x + 65)] = 0;
  expect_model("a transparent logo over it");
  EXPECT_EQ(pdev_->pd_StateFlags & kStateTrackingFailed, 0u);

  // The next band's first drawing unlocks the mask; a failed tracker stops tracking only.
  Band(kBandRows, kBandRows);
  // A fill alone does not need the mask in the new band, so the lock held for the previous band
  // must be gone afterwards.
  ASSERT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &fill, nullptr, nullptr, &grey, nullptr, kRopPatCopy));
  EXPECT_EQ(pdev_->pd_DrawTracker->dt_Locked, nullptr);
  pdev_->pd_StateFlags |= kStateTrackingFailed;
  // The failure bit is set by hand before this copy. The hook must still succeed and draw: band
  // pixel (20, 10) comes from photo pixel (10, 5), as the image starts at (10, 5).
  EXPECT_TRUE(DrvBitBlt(dev_, photo.so, nullptr, nullptr, nullptr, &img, &zero, nullptr, nullptr, nullptr, kRopSrcCopy));
  EXPECT_EQ(pdev_->pd_DrawTracker->dt_Locked, nullptr);
  EXPECT_EQ(BandPixel(20, 10), refgdi::Get(photo.so, 10, 5));
  pdev_->pd_StateFlags &= ~kStateTrackingFailed;
  // The tracker is destroyed before the option is cleared and the last copy made. Otherwise the
  // old object would still be there and the final null check could not show that none is created.
  DrawTrackDestroy(&pdev_->pd_DrawTracker);
  pdev_->pd_Options &= ~kOptTrackDrawing;

  // Without the option no tracker is ever made.
  Band(0, kBandRows);
  ASSERT_TRUE(DrvBitBlt(dev_, photo.so, nullptr, nullptr, nullptr, &img, &zero, nullptr, nullptr, nullptr, kRopSrcCopy));
  EXPECT_EQ(pdev_->pd_DrawTracker, nullptr);
}

TEST_F(DrawHooks, PaperFillsAreSkippedOnlyOnAnUnerasedBand) {
  BRUSHOBJ white = Solid(kWhite), red = Solid(0x0000FF);
  RECTL box = {4, 4, 20, 20};
  pdev_->pd_AlphaOption = 1;
  Band(0, kBandRows);
  // The bounds are saved because a skipped fill must leave them alone. Growing them would make
  // empty paper look like printed area.
  const RECTL drawn = pdev_->pd_DrawnRect;
  // Nothing drawn yet: the fill does nothing, and the band stays unerased.
  EXPECT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &box, nullptr, nullptr, &white, nullptr, kRopPatCopy));
  EXPECT_EQ(pdev_->pd_StateFlags & kStateBandErased, 0u);
  EXPECT_EQ(std::memcmp(&drawn, &pdev_->pd_DrawnRect, sizeof drawn), 0);
  // Over red, the white box is drawn, and still does not grow the drawn bounds.
  RECTL under = {0, 0, 30, 30};
  // The red fill erases the band and so ends the state in which white fills can be skipped. From
  // here on the white box has something to cover.
  ASSERT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &under, nullptr, nullptr, &red, nullptr, kRopPatCopy));
  const RECTL after_red = pdev_->pd_DrawnRect;
  EXPECT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &box, nullptr, nullptr, &white, nullptr, kRopPatCopy));
  EXPECT_EQ(BandPixel(10, 10), kWhite);
  // (2, 2) is in the red area but outside the white box, which shows that the fill kept to its own
  // rectangle.
  EXPECT_EQ(BandPixel(2, 2), 0x0000FFu);
  EXPECT_EQ(std::memcmp(&after_red, &pdev_->pd_DrawnRect, sizeof drawn), 0);
}

TEST_F(DrawHooks, OriginsMoveOnACopyAndNullOriginsAreAccepted) {
  Pattern pat;
  pdev_->pd_BandTop = 61;
  pdev_->pd_StateFlags &= ~kStateBandErased;
  POINTL origin = {3, 66};  // page coordinates
  RECTL r = {0, 0, 16, 16};
  ASSERT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &pat.bo, &origin, kRopPatCopy));
  // The hook moves the origin into the band by subtracting the band top, 66 - 61 = 5, but must do
  // so on a copy. Changing the caller's point would shift it again in the next band.
  EXPECT_EQ(origin.x, 3);
  EXPECT_EQ(origin.y, 66);
  // The pattern is anchored at (3, 5) in the band.
  Bitmap ref(16, 16);
  // The reference is drawn in band coordinates, with the origin already at (3, 5), on a surface
  // just large enough for the rectangle.
  ASSERT_TRUE(refgdi::BitBlt(ref.so, nullptr, nullptr, {}, {}, r, {0, 0}, {0, 0}, &pat.bo, {3, 5}, kRopPatCopy));
  for (LONG y = 0; y < 16; ++y)
    for (LONG x = 0; x < 16; ++x) ASSERT_EQ(BandPixel(x, y), refgdi::Get(ref.so, x, y)) << x << "," << y;
  ASSERT_TRUE(DrvPaint(dev_, nullptr, &pat.bo, &origin, R2_COPYPEN));
  EXPECT_EQ(origin.y, 66);
  // No pattern in the raster operation: no origin is needed.
  Bitmap src(16, 16);
  Noise(&src, 4);
  POINTL zero{0, 0};
  // The brush and its origin are null here. A plain source copy uses no pattern, so the hook must
  // not read either of them.
  EXPECT_TRUE(DrvBitBlt(dev_, src.so, nullptr, nullptr, nullptr, &r, &zero, nullptr, nullptr, nullptr, kRopSrcCopy));
  RECTL s = {0, 0, 16, 16};
  EXPECT_TRUE(DrvStretchBlt(dev_, src.so, nullptr, nullptr, nullptr, nullptr, nullptr, &r, &s, nullptr, HALFTONE));
  EXPECT_EQ(pdev_->pd_StateFlags & (kStateBrushOriginBand | kStateHalftoneOriginBand), 0u);
}

TEST_F(DrawHooks, NestedCallsDrawWithoutBookkeeping) {
  BRUSHOBJ red = Solid(0x0000FF);
  RECTL r = {0, 0, 8, 8};
  Band(0, kBandRows);
  // Setting this bit by hand makes the next call look as if it came from inside a running hook.
  pdev_->pd_StateFlags |= kStateBandCopyDrawing;
  EXPECT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &red, nullptr, kRopPatCopy));
  // Drawn, but neither erased nor marked, and the running hook's bit is still its own.
  EXPECT_EQ(BandPixel(3, 3), 0x0000FFu);
  EXPECT_EQ(pdev_->pd_StateFlags & (kStateBandErased | kStateColourContent), 0u);
  EXPECT_NE(pdev_->pd_StateFlags & kStateBandCopyDrawing, 0u);
  // The bit was set by the test and the nested call leaves it alone, so it has to be cleared here
  // before teardown.
  pdev_->pd_StateFlags &= ~kStateBandCopyDrawing;
}

TEST_F(DrawHooks, SelfBandingKeepsTheApplicationsClip) {
  // The driver cuts the page itself: GDI calls once in page coordinates. The band at rows
  // [64, 128) is current; a blit inside it draws through the band's clip and the
  // application's, for a rectangular and a complex clip.
  pdev_->pd_SelfBanding = 1;
  BRUSHOBJ red = Solid(0x0000FF);
  // In page coordinates the first clip rectangle leaves columns 10 to 39 in rows 70 to 99. The
  // second adds columns 60 to 89 in rows 90 to 119. With the band starting at 64, the destination
  // begins at band row 6.
  const RECTL dest = {10, 70, 90, 120};
  const RECTL app[2] = {{0, 60, 40, 100}, {60, 90, 150, 200}};
  for (int complex = 0; complex < 2; ++complex) {
    Band(64, 64);
    CLIPOBJ* clip = complex ? RarivaGdiCreateComplexClip(app, 2) : EngCreateClip();
    if (!complex) {
      clip->iDComplexity = DC_RECT;
      clip->rclBounds = app[0];
    }
    RECTL d = dest;
    ASSERT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, clip, nullptr, &d, nullptr, nullptr, &red, nullptr, kRopPatCopy));
    // The hook gets the rectangle in page coordinates and must not write the band coordinates back
    // into it, since a self-banding driver needs the page values again for other bands.
    EXPECT_EQ(std::memcmp(&d, &dest, sizeof d), 0);
    for (LONG y = 0; y < 64; ++y)
      for (LONG x = 0; x < kPageW; ++x) {
        // Band row y is page row y + 64. The point is moved back to the page so that it can be
        // tested against the destination and clip rectangles as they were passed.
        const POINTL p = {x, y + 64};
        auto in = [&](const RECTL& q) { return p.x >= q.left && p.x < q.right && p.y >= q.top && p.y < q.bottom; };
        const bool want = in(dest) && (in(app[0]) || (complex && in(app[1])));
        ASSERT_EQ(BandPixel(x, y) == 0x0000FFu, want) << "complex " << complex << " at " << x << "," << y;
      }
    EngDeleteClip(clip);
  }
  // Entirely above the current band: nothing is drawn.
  Band(64, 64);
  RECTL above = {0, 0, 50, 40};
  // The rectangle ends at row 40, above the band's first row 64. The call reports success, and
  // since nothing falls into the band it must not be erased either.
  EXPECT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &above, nullptr, nullptr, &red, nullptr, kRopPatCopy));
  EXPECT_EQ(pdev_->pd_StateFlags & kStateBandErased, 0u);
  EXPECT_EQ(pdev_->pd_StateFlags & kStateBandReplay, 0u);
  pdev_->pd_SelfBanding = 0;
}

TEST_F(DrawHooks, InvertedBandsDrawTheDualOperations) {
  pdev_->pd_Options |= kOptInvertedBand;
  BRUSHOBJ black = Solid(0);
  RECTL r = {0, 0, 8, 8};
  Band(0, kBandRows);
  // WHITENESS on an inverted band writes what BLACKNESS writes: zero bits.
  pdev_->pd_EraseColor = 0;
  ASSERT_TRUE(DrvBitBlt(dev_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0xFFFF));
  EXPECT_EQ(BandPixel(2, 2), 0u);
  // R2_WHITE as a mix: its dual R2_BLACK.
  pdev_->pd_StateFlags |= kStateBandErased;
  // The pixel gets a value other than zero, and the band is marked as erased so that the next call
  // does not clear it through a band erase. A zero afterwards therefore comes from the mix itself.
  refgdi::Put(pdev_->pd_BandSurface, 3, 3, 0x445566);
  CLIPOBJ* clip = BandClipCreate(pdev_, &r);
  ASSERT_TRUE(DrvPaint(dev_, clip, &black, nullptr, R2_WHITE));
  EXPECT_EQ(BandPixel(3, 3), 0u);
  EngDeleteClip(clip);
  pdev_->pd_Options &= ~kOptInvertedBand;
}

}  // namespace

namespace {

// The band's first rows as bytes, for comparing two drawings of one call.
std::vector<uint8_t> BandRows(const SURFOBJ* band, LONG rows) {
  const uint8_t* p = static_cast<const uint8_t*>(band->pvScan0);
  std::vector<uint8_t> out;
  // Complete strides are copied, padding included, so both drawings must be made on the same
  // surface. The rows must also be top-down: with a negative lDelta the end of the range would lie
  // before its start.
  for (LONG y = 0; y < rows; ++y) out.insert(out.end(), p + y * band->lDelta, p + y * band->lDelta + band->lDelta);
  return out;
}

// Both stretch hooks are run with the scaler on and off. Their results are compared with direct
// calls made on the same band surface, with the same source and clip.
TEST_F(DrawHooks, StretchesGoThroughTheScalerWhenItIsOn) {
  Bitmap src(20, 16);
  Noise(&src, 11);
  RECTL s = {0, 0, 20, 16};
  CLIPOBJ* clip = BandClipCreate(pdev_, nullptr);
  struct Case {
    const char* name;
    RECTL dest;
    bool scaler_takes;  // the scaler draws it (4x), or declines (a reduction) and GDI draws it
  };
  // The first case enlarges 20 x 16 to 80 x 64; the band clip shows its first 50 rows. The second
  // halves the picture, which the scaler declines, so the hook has to fall back to GDI.
  for (const Case& c : {Case{"enlarged 4x", {0, 0, 80, 64}, true}, Case{"reduced", {0, 0, 10, 8}, false}}) {
    for (int rop_hook = 0; rop_hook < 2; ++rop_hook) {
      // The destination is copied for each call, so a hook that changed it could not affect the
      // direct call made afterwards.
      auto draw = [&] {
        RECTL d = c.dest;
        return rop_hook ? DrvStretchBltROP(dev_, src.so, nullptr, clip, nullptr, nullptr, nullptr, &d, &s, nullptr,
                                           HALFTONE, nullptr, kRopSrcCopy)
                        : DrvStretchBlt(dev_, src.so, nullptr, clip, nullptr, nullptr, nullptr, &d, &s, nullptr,
                                        COLORONCOLOR);
      };
      pdev_->pd_Options |= kOptScaler;
      Band(0, kBandRows);
      ASSERT_TRUE(draw()) << c.name;
      // The rows are saved at once, because the comparison drawing below overwrites the same band
      // surface.
      const std::vector<uint8_t> with = BandRows(pdev_->pd_BandSurface, kBandRows);
      // The oracle: the scaler itself on an erased band, or GDI's halftone stretch.
      EngEraseSurface(pdev_->pd_BandSurface, &clip->rclBounds, pdev_->pd_EraseColor);
      RECTL d = c.dest;
      if (c.scaler_takes) {
        ASSERT_TRUE(ScalerStretchBlt(pdev_->pd_BandSurface, src.so, nullptr, clip, nullptr, nullptr, nullptr, &d, &s,
                                     nullptr, HALFTONE));
      } else {
        // The scaler's refusal is asserted first. Otherwise the halftone comparison would say
        // nothing about the hook's fallback.
        ASSERT_FALSE(ScalerStretchBlt(pdev_->pd_BandSurface, src.so, nullptr, clip, nullptr, nullptr, nullptr, &d, &s,
                                      nullptr, HALFTONE));
        ASSERT_TRUE(EngStretchBlt(pdev_->pd_BandSurface, src.so, nullptr, clip, nullptr, nullptr, nullptr, &d, &s,
                                  nullptr, HALFTONE));
      }
      EXPECT_EQ(with, BandRows(pdev_->pd_BandSurface, kBandRows)) << c.name << " rop hook " << rop_hook;
      // Off: always GDI's halftone stretch.
      pdev_->pd_Options &= ~kOptScaler;
      Band(0, kBandRows);
      ASSERT_TRUE(draw());
      const std::vector<uint8_t> without = BandRows(pdev_->pd_BandSurface, kBandRows);
      EngEraseSurface(pdev_->pd_BandSurface, &clip->rclBounds, pdev_->pd_EraseColor);
      d = c.dest;
      ASSERT_TRUE(EngStretchBlt(pdev_->pd_BandSurface, src.so, nullptr, clip, nullptr, nullptr, nullptr, &d, &s,
                                nullptr, HALFTONE));
      EXPECT_EQ(without, BandRows(pdev_->pd_BandSurface, kBandRows)) << c.name;
      if (c.scaler_takes) {
        // The two results must differ for the enlargement. If they were equal, the comparisons
        // above would pass even with a hook that ignored the option.
        EXPECT_NE(with, without) << c.name;
      }
    }
  }
  EngDeleteClip(clip);
  // The scaler kept in the record is released at the end and its pointer cleared, so teardown does
  // not find a pointer to a destroyed object.
  ScalerDestroy(static_cast<Scaler*>(pdev_->pd_Scaler));
  pdev_->pd_Scaler = nullptr;
}

TEST_F(DrawHooks, CopiesOfPhotosPassTheNoiseFilter) {
  Bitmap src(64, 48);
  Noise(&src, 12);
  pdev_->pd_Options |= kOptNoiseFilter;
  // The filter's page state has to exist before the first copy; NoiseFilterEndPage below closes it
  // after the clip is deleted.
  ASSERT_TRUE(NoiseFilterStartPage(pdev_));
  CLIPOBJ* clip = BandClipCreate(pdev_, nullptr);
  // The rectangle is 64 x 48 like the source, so the copy is not scaled. It ends at row 52, two
  // rows below the band, and thus also shows filtering at a clipped edge.
  RECTL dest = {8, 4, 72, 52};
  POINTL zero{0, 0};
  Band(0, kBandRows);
  ASSERT_TRUE(DrvCopyBits(dev_, src.so, clip, nullptr, &dest, &zero));
  const std::vector<uint8_t> filtered = BandRows(pdev_->pd_BandSurface, kBandRows);
  // The oracle: GDI's copy, then the filter over the clip in place, as the hook's after-step.
  EngEraseSurface(pdev_->pd_BandSurface, &clip->rclBounds, pdev_->pd_EraseColor);
  ASSERT_TRUE(EngCopyBits(pdev_->pd_BandSurface, src.so, clip, nullptr, &dest, &zero));
  const std::vector<uint8_t> plain = BandRows(pdev_->pd_BandSurface, kBandRows);
  RECTL s = {0, 0, 64, 48};
  // The last argument asks about filtering after drawing (TRUE) or before it (FALSE). The
  // comparison follows whichever answer the filter gives, so the test does not fix the place
  // itself.
  if (NoiseFilterApplicable(pdev_, &dest, &s, TRUE)) {
    // The band is both source and target, so the photo must already have been copied into it.
    ASSERT_TRUE(NoiseFilterApplyToClipRects(pdev_->pd_BandSurface, pdev_->pd_BandSurface, clip, &dest, 100, 100));
  } else {
    // Before drawing, into a copy of the source.
    Bitmap copy(64, 48);
    ASSERT_TRUE(NoiseFilterApplicable(pdev_, &dest, &s, FALSE));
    ASSERT_TRUE(NoiseFilterApplyToScaledRect(pdev_, copy.so, src.so, &dest, &s, &clip->rclBounds, FALSE));
    // The band holds the unfiltered copy at this point. It is erased so that the filtered source
    // is drawn on the same ground as in the hook's call.
    EngEraseSurface(pdev_->pd_BandSurface, &clip->rclBounds, pdev_->pd_EraseColor);
    ASSERT_TRUE(EngCopyBits(pdev_->pd_BandSurface, copy.so, clip, nullptr, &dest, &zero));
  }
  EXPECT_EQ(filtered, BandRows(pdev_->pd_BandSurface, kBandRows));
  EXPECT_NE(filtered, plain);  // noise is what the filter changes
  EngDeleteClip(clip);
  NoiseFilterEndPage(pdev_);
  pdev_->pd_Options &= ~kOptNoiseFilter;
}

}  // namespace
