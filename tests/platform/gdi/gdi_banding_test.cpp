// A mixed list of drawings played once into a page and once band by band (band-relative
// coordinates, clips and origins, as the drawing hooks pass them) gives the same page.
#include <gtest/gtest.h>

#include <functional>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

using gdi_test::Surf;

// Plays one list of drawing calls into a whole page and again into a series of shorter band
// surfaces, then requires the reassembled bands to equal the page. Scene owns the sources, brush
// and translations, and its callables subtract the band's top from their target coordinates, so
// the same callable serves both passes with top 0 meaning the page. BandClip makes the matching
// clip for a band. The list must run in the same order in every band, because several drawings
// combine with what earlier ones left in the target.
constexpr LONG kPageW = 72, kPageH = 61;

// What one drawing gets: its target, the band's top on the page, and its clip (the band's
// or the drawing's own rectangles moved into the band; null on the page without its own).
using Drawing = std::function<BOOL(SURFOBJ* target, LONG top, CLIPOBJ* clip)>;

// Members initialise in declaration order, so rng must stay ahead of palette, which draws from it.
// pat_brush holds the address of pattern and the callables capture this, so a Scene has to stay
// where it was built and must not be copied.
struct Scene {
  std::mt19937 rng{31};
  Surf photo{23, 17, BMF_24BPP};
  Surf index{9, 7, BMF_8BPP};
  Surf mask{40, 30, BMF_1BPP};
  Surf pat_bits{5, 3, BMF_24BPP};
  Surf alpha{11, 9, BMF_32BPP};
  ENGBRUSH pattern{};
  BRUSHOBJ pat_brush{kPatternBrush, &pattern, 0};
  std::vector<ULONG> palette = gdi_test::RandomPalette(rng, 256);
  XLATEOBJ* xlate = nullptr;
  XLATEOBJ* fields = nullptr;
  std::vector<std::pair<Drawing, std::vector<RECTL>>> list;

  Scene() {
    photo.Randomize(rng);
    index.Randomize(rng);
    mask.Randomize(rng);
    pat_bits.Randomize(rng);
    alpha.Randomize(rng);
    // The brush record borrows the stride and scan pointer of pat_bits instead of holding pixels,
    // so pat_bits has to live as long as the brush is used.
    pattern = {BMF_24BPP, {5, 3}, pat_bits.so->lDelta, pat_bits.so->pvScan0};
    xlate = RarivaGdiCreateXlate(0, PAL_INDEXED, palette.data(), 256, PAL_BGR, TRUE);
    const ULONG bgr[3] = {0xFF0000, 0xFF00, 0xFF};
    fields = RarivaGdiCreateXlate(0, PAL_BITFIELDS, bgr, 3, PAL_BGR, FALSE);
    Build();
  }
  ~Scene() {
    RarivaGdiDeleteXlate(xlate);
    RarivaGdiDeleteXlate(fields);
  }

  // own_clip is in page coordinates. Leaving it empty means no clip on the page and the plain band
  // rectangle in a band.
  void Add(Drawing d, std::vector<RECTL> own_clip = {}) { list.emplace_back(std::move(d), std::move(own_clip)); }

  void Build() {
    // This rectangle spans the whole page in every band, so it usually starts above the target and
    // ends below it: at top 16 it is rows -16 to 45. Only the clip and the surface bounds limit
    // it.
    Add([](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL r = {0, -top, kPageW, kPageH - top};
      return EngBitBlt(t, nullptr, nullptr, c, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0xFFFF);
    });
    // For the band at 16 the origin's y is 2 - 16 = -14. Band row 0 is then 14 rows below the
    // origin, as page row 16 is on the page, so both pick row 14 % 3 = 2 of the pattern.
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL r = {3, 2 - top, 60, 40 - top};
      POINTL org = {1, 2 - top};  // brush origin moved into the band
      return EngBitBlt(t, nullptr, nullptr, c, nullptr, &r, nullptr, nullptr, &pat_brush, &org, 0xF0F0);
    });
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL r = {10, 5 - top, 33, 22 - top};
      POINTL src = {0, 0};
      return EngBitBlt(t, photo.so, nullptr, c, nullptr, &r, &src, nullptr, nullptr, nullptr, 0xCCCC);
    });
    // The low rop byte applies where the mask is 1 (brush alone) and the high byte where it is 0
    // (brush XOR target). The 39 x 29 area read from mask point (1,1) ends exactly at the edge of
    // the 40 x 30 mask.
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL r = {30, 12 - top, 69, 41 - top};
      POINTL src = {0, 0}, m = {1, 1};
      BRUSHOBJ b{0x2040FF, nullptr, 0};
      POINTL org = {0, -top};
      return EngBitBlt(t, nullptr, mask.so, c, nullptr, &r, &src, &m, &b, &org, 0x5AF0);
    }, {{25, 0, 50, 30}, {40, 25, 72, 50}});
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL d = {5, 30 - top, 45, 58 - top}, s = {0, 0, 9, 7};
      POINTL ht = {0, -top};
      return EngStretchBlt(t, index.so, nullptr, c, xlate, nullptr, &ht, &d, &s, nullptr, HALFTONE);
    });
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL d = {70, 3 - top, 50, 29 - top}, s = {2, 1, 21, 16};  // mirrored, shrinking
      POINTL ht = {0, -top};
      return EngStretchBlt(t, photo.so, nullptr, c, nullptr, nullptr, &ht, &d, &s, nullptr, HALFTONE);
    });
    // 0x6C is S ^ (P & D), so source, pattern and earlier drawings all show in the result. The
    // call has no separate brush origin; ht is the only point that tells the engine where the band
    // lies.
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL d = {40, 35 - top, 71, 60 - top}, s = {0, 0, 23, 17};
      POINTL ht = {0, -top};
      return EngStretchBltROP(t, photo.so, nullptr, c, nullptr, nullptr, &ht, &d, &s, nullptr, HALFTONE, &pat_brush,
                              0x6C6C);
    });
    // The corners are in sixteenths of a pixel. Subtracting top inside the factor of 16 moves them
    // by whole pixels and keeps the fraction: at top 7 the first y goes from 131 to 19, still 3/16
    // past a pixel.
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      POINTFIX pts[3] = {{16 * 20 + 5, 16 * (8 - top) + 3}, {16 * 50 + 9, 16 * (18 - top)}, {16 * 12, 16 * (35 - top) + 7}};
      RECTL s = {0, 0, 23, 17};
      return EngPlgBlt(t, photo.so, nullptr, c, nullptr, nullptr, nullptr, pts, &s, nullptr, COLORONCOLOR);
    });
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL d = {8, 20 - top, 30, 50 - top}, s = {0, 0, 11, 9};
      BLENDOBJ b{{AC_SRC_OVER, 0, 180, AC_SRC_ALPHA}};
      return EngAlphaBlend(t, alpha.so, c, fields, &d, &s, &b);
    });
    // The transparent colour is a raw source index taken from the image itself, before
    // translation, so at least pixel (0,0) is skipped.
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      RECTL d = {45, 40 - top, 63, 55 - top}, s = {0, 0, 9, 7};
      return EngTransparentBlt(t, index.so, c, xlate, &d, &s, index.At(0, 0), 0);
    });
    // Vertices may fall outside the band (44 - 48 = -4) and are passed unclipped, since colours
    // must be interpolated over the whole triangle and not over the part that shows.
    Add([](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      TRIVERTEX v[3] = {{2, 44 - top, 0xFF00, 0x2000, 0, 0}, {30, 59 - top, 0, 0xFF00, 0x8000, 0},
                        {60, 47 - top, 0x4000, 0x4000, 0xFF00, 0}};
      GRADIENT_TRIANGLE tri{0, 1, 2};
      return EngGradientFill(t, c, nullptr, v, 3, &tri, 1, nullptr, nullptr, GRADIENT_FILL_TRIANGLE);
    });
    Add([](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      TRIVERTEX v[2] = {{50, 0 - top, 0x1000, 0xF000, 0x8000, 0}, {72, 20 - top, 0xF000, 0x1000, 0x0000, 0}};
      GRADIENT_RECT r{0, 1};
      return EngGradientFill(t, c, nullptr, v, 2, &r, 1, nullptr, nullptr, GRADIENT_FILL_RECT_V);
    });
    // With an XOR fill, a pixel painted twice or missed at a band edge shows up as a difference.
    // The result is returned after the path is deleted, so the path is released on failure too.
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      POINTFIX star[5] = {{16 * 36, 16 * (1 - top)}, {16 * 44 + 5, 16 * (33 - top)}, {16 * 20, 16 * (13 - top) + 9},
                          {16 * 54, 16 * (14 - top)}, {16 * 27 + 3, 16 * (34 - top)}};
      PATHDATA rec = {PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, 5, star};
      PATHOBJ* p = RarivaGdiCreatePath(&rec, 1);
      POINTL org = {0, -top};
      const BOOL ok = EngFillPath(t, p, c, &pat_brush, &org, R2_XORPEN, FP_WINDINGMODE);
      LINEATTRS thin{};
      BRUSHOBJ b{0x000000, nullptr, 0};
      const BOOL ok2 = EngStrokePath(t, p, c, nullptr, &b, &org, &thin, R2_COPYPEN);
      RarivaGdiDeletePath(p);
      return ok && ok2;
    });
    Add([](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      BRUSHOBJ b{0xFF00FF, nullptr, 0};
      BOOL ok = TRUE;
      for (int i = 0; i < 12; ++i)
        ok &= EngLineTo(t, c, &b, 2 + 5 * i, 1 - top, 70 - 3 * i, 60 - top - 2 * i, nullptr, R2_XORPEN);
      return ok;
    });
    // Each glyph is 8 pixels wide, one byte a row, and its origin lifts it 8 rows above its
    // position: the first, at y 28, covers rows 20 to 29. The all-zero rectangle ends the extra
    // list and therefore is not moved by top.
    Add([](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      alignas(GLYPHBITS) BYTE store[sizeof(GLYPHBITS) + 16] = {};
      auto* g = reinterpret_cast<GLYPHBITS*>(store);
      g->ptlOrigin = {0, -8};
      g->sizlBitmap = {8, 10};
      BYTE* bits = store + offsetof(GLYPHBITS, aj);
      for (int y = 0; y < 10; ++y) bits[y] = y % 2 ? 0x55 : 0xAA;
      GLYPHDEF def{};
      def.pgb = g;
      GLYPHPOS pos[4];
      for (int i = 0; i < 4; ++i) pos[i] = {0, &def, {10 + 11 * i, 28 + 3 * i - top}};
      STROBJ text{};
      text.cGlyphs = 4;
      text.pgp = pos;
      RECTL opaque = {8, 19 - top, 56, 40 - top};
      RECTL extra[2] = {{9, 38 - top, 50, 39 - top}, {0, 0, 0, 0}};
      BRUSHOBJ fore{0x0000FF, nullptr, 0}, back{0xFFFFEE, nullptr, 0};
      POINTL org = {0, 0};
      return EngTextOut(t, &text, nullptr, c, extra, &opaque, &fore, &back, &org, 0x0D0D);
    }, {{0, 0, 30, 61}, {35, 25, 72, 35}});
    Add([this](SURFOBJ* t, LONG top, CLIPOBJ* c) {
      POINTL org = {3, 1 - top};
      return EngPaint(t, c, &pat_brush, &org, R2_XORPEN);
    }, {{0, 50, 20, 61}, {60, 0, 72, 61}, {10, 10, 12, 55}});
  }
};

// The clip a drawing gets in a band at top of height h: its own rectangles moved into the
// band (complex), or the band itself (rectangular, as the driver makes it).
CLIPOBJ* BandClip(const std::vector<RECTL>& own, LONG top, LONG h) {
  if (own.empty()) {
    CLIPOBJ* c = EngCreateClip();
    c->iDComplexity = DC_RECT;
    c->rclBounds = {0, 0, kPageW, h};
    return c;
  }
  // Rectangle {40, 25, 72, 50} in the 16-row band at 16 becomes rows 9 to 16. One wholly above or
  // below the band ends up with top >= bottom and is dropped. The list may become empty, as for
  // the masked drawing in the 7-row band at 56, and that drawing must still succeed.
  std::vector<RECTL> moved;
  for (RECTL r : own) {
    r.top = std::max(r.top - top, LONG{0});
    r.bottom = std::min(r.bottom - top, h);
    if (r.top < r.bottom) moved.push_back(r);
  }
  return RarivaGdiCreateComplexClip(moved.data(), ULONG(moved.size()));
}

TEST(GdiBanding, BandedEqualsUnbanded) {
  RarivaGdiPoisonNoZeroInit(TRUE);
  Scene scene;
  Surf page(kPageW, kPageH, BMF_24BPP);
  page.Fill(0x777777);
  for (auto& [draw, own] : scene.list) {
    CLIPOBJ* c = own.empty() ? nullptr : RarivaGdiCreateComplexClip(own.data(), ULONG(own.size()));
    ASSERT_TRUE(draw(page.so, 0, c));
    EngDeleteClip(c);
  }
  // Height 16 gives a last band of 13 rows and 7 gives one of 5, so partial bands are covered.
  // Height 61 is a single band that differs from the page pass only in having a rectangular clip
  // where the page had none.
  for (LONG band_h : {16, 7, 61}) {
    Surf result(kPageW, kPageH, BMF_24BPP);
    for (LONG top = 0; top < kPageH; top += band_h) {
      const LONG h = std::min(band_h, kPageH - top);
      // The surface keeps the full band_h rows even for a short last band. Clips and the copy back
      // use h, so the surplus rows never reach the result.
      Surf band(kPageW, band_h, BMF_24BPP);  // poisoned: every drawing must clip to the band
      RECTL all = {0, 0, kPageW, band_h};
      ASSERT_TRUE(EngEraseSurface(band.so, &all, 0x777777));
      for (auto& [draw, own] : scene.list) {
        CLIPOBJ* c = BandClip(own, top, h);
        ASSERT_TRUE(draw(band.so, top, c));
        EngDeleteClip(c);
      }
      for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < kPageW; ++x) refgdi::Put(result.so, x, top + y, band.At(x, y));
    }
    ASSERT_EQ(gdi_test::Diff(result, page), "") << "bands of " << band_h;
  }
  RarivaGdiPoisonNoZeroInit(FALSE);
}

}  // namespace
