// Filled paths, cosmetic lines and text against the reference renderer and hand-built images.
#include <gtest/gtest.h>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

using gdi_test::Clip;
using gdi_test::Diff;
using gdi_test::Surf;

class GdiPath : public ::testing::Test {
 protected:
  // The setting outlives a single test, so TearDown switches it off again; googletest runs
  // TearDown even after a failed ASSERT.
  void SetUp() override { RarivaGdiPoisonNoZeroInit(TRUE); }
  void TearDown() override { RarivaGdiPoisonNoZeroInit(FALSE); }
};

// A path of closed polygons (28.4 points).
struct PathOf {
  PATHOBJ* po = nullptr;
  // Each polygon becomes one record that both begins and ends its subpath, so the polygons stay
  // separate figures of one path. Without close the record lacks PD_CLOSEFIGURE, and a stroke does
  // not return to the start.
  explicit PathOf(const std::vector<refgdi::Polygon>& polys, bool close = true) {
    std::vector<PATHDATA> recs;
    for (const refgdi::Polygon& p : polys)
      recs.push_back({PD_BEGINSUBPATH | PD_ENDSUBPATH | (close ? PD_CLOSEFIGURE : 0), ULONG(p.size()),
                      const_cast<POINTFIX*>(p.data())});
    po = RarivaGdiCreatePath(recs.data(), ULONG(recs.size()));
  }
  ~PathOf() { RarivaGdiDeletePath(po); }
};

// Turns whole pixels into 28.4 fixed point: 12 becomes 192.
refgdi::Polygon Px(std::initializer_list<std::pair<int, int>> pts) {
  refgdi::Polygon p;
  for (auto [x, y] : pts) p.push_back({x * 16, y * 16});
  return p;
}

TEST_F(GdiPath, FillsMatchTheWindingRuleOnShapesAndStars) {
  std::mt19937 rng(21);
  // Points outside Px are raw 28.4 values, so {40, 24} is (2.5, 1.5). In the fourth shape the
  // inner square runs against the outer one: the windings add to 1 - 1 = 0, and the hole stays
  // open under both rules. The last shape has coordinates ending in half a pixel (8 / 16), where
  // the choice of edge pixels is decided by the tie rule.
  const std::vector<std::vector<refgdi::Polygon>> kShapes = {
      {Px({{2, 2}, {12, 2}, {12, 9}, {2, 9}})},                                   // square on whole pixels
      {{{40, 24}, {170, 40}, {90, 150}}},                                          // triangle off the grid
      {Px({{10, 1}, {13, 14}, {2, 5}, {18, 5}, {7, 14}})},                         // self-intersecting star
      {Px({{1, 1}, {19, 1}, {19, 14}, {1, 14}}), Px({{5, 4}, {5, 10}, {15, 10}, {15, 4}})},  // hole by direction
      {{{8, 8}, {8 + 16 * 7, 8}, {8 + 16 * 7, 8 + 16 * 5}}},                       // edges through centres
  };
  for (size_t i = 0; i < kShapes.size(); ++i)
    for (bool winding : {false, true})
      for (ULONG f : {BMF_1BPP, BMF_8BPP, BMF_24BPP}) {
        Surf a(21, 16, f), b(21, 16, f);
        a.Randomize(rng);
        b.CopyFrom(a);
        PathOf path(kShapes[i]);
        ASSERT_NE(path.po, nullptr);
        BRUSHOBJ brush{0xC0FFEE, nullptr, 0};
        POINTL org = {0, 0};
        // The clip leaves out columns 9 and 10 entirely and, to their right, rows 0 to 2 and 12 to
        // 15, so spans are cut at both ends and split in the middle.
        Clip clip(Clip::kComplex, {{0, 0, 9, 16}, {11, 3, 21, 12}});
        // XOR over random pixels makes the old content part of the result: a pixel painted twice
        // returns to its start value and shows up as a difference.
        ASSERT_TRUE(EngFillPath(a.so, path.po, clip.co, &brush, &org, R2_XORPEN, winding ? FP_WINDINGMODE : FP_ALTERNATEMODE));
        ASSERT_TRUE(refgdi::FillPolygons(b.so, clip.ref, kShapes[i], winding, &brush, org, R2_XORPEN));
        ASSERT_EQ(Diff(a, b), "") << "shape " << i << " winding " << winding << " format " << f;
      }
  // Random polygons.
  for (int iter = 0; iter < 200; ++iter) {
    refgdi::Polygon p;
    const int n = 3 + int(rng() % 6);
    // Points reach from two pixels left of and above the bitmap to just past its right and bottom
    // edges (x up to 447 / 16 = 27.9 on a width of 26). With no clip object, the fill has to be
    // cut to the bitmap itself.
    for (int k = 0; k < n; ++k) p.push_back({LONG(rng() % (30 * 16)) - 32, LONG(rng() % (20 * 16)) - 32});
    Surf a(26, 17, BMF_8BPP), b(26, 17, BMF_8BPP);
    a.Fill(0);
    b.Fill(0);
    PathOf path({p});
    const bool winding = rng() % 2;
    BRUSHOBJ brush{0x5A, nullptr, 0};
    ASSERT_TRUE(EngFillPath(a.so, path.po, nullptr, &brush, nullptr, R2_COPYPEN, winding ? FP_WINDINGMODE : FP_ALTERNATEMODE));
    ASSERT_TRUE(refgdi::FillPolygons(b.so, {}, {p}, winding, &brush, {0, 0}, R2_COPYPEN));
    ASSERT_EQ(Diff(a, b), "") << iter;
  }
}

// Polygons sharing an edge cover the union exactly once: XOR-filled, no pixel is lost or doubled.
TEST_F(GdiPath, AdjacentPolygonsNeitherOverlapNorLeaveGaps) {
  // The three triangles meet along (250,30)-(100,200) and (13,7)-(100,200), and whole is their
  // common outline. The corners lie off the pixel grid.
  const std::vector<refgdi::Polygon> parts = {{{13, 7}, {250, 30}, {100, 200}}, {{250, 30}, {300, 210}, {100, 200}},
                                              {{13, 7}, {100, 200}, {0, 220}}};
  const std::vector<refgdi::Polygon> whole = {{{13, 7}, {250, 30}, {300, 210}, {100, 200}, {0, 220}}};
  Surf a(21, 15, BMF_8BPP), b(21, 15, BMF_8BPP);
  a.Fill(0);
  b.Fill(0);
  BRUSHOBJ one{1, nullptr, 0};
  for (const refgdi::Polygon& p : parts) {
    PathOf path({p});
    // Starting from 0, a pixel claimed by two triangles is flipped back to 0 and one claimed by
    // none stays 0. Either would differ from the 1 that filling the whole outline leaves there.
    ASSERT_TRUE(EngFillPath(a.so, path.po, nullptr, &one, nullptr, R2_XORPEN, FP_ALTERNATEMODE));
  }
  PathOf all(whole);
  ASSERT_TRUE(EngFillPath(b.so, all.po, nullptr, &one, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  EXPECT_EQ(Diff(a, b), "");
}

TEST_F(GdiPath, BeziersFlattenThroughTheirEndsAndAlongStraightControls) {
  // A Bézier with collinear controls lies on the line; its end point is exact.
  POINTFIX pts[4] = {{0, 8}, {16 * 4, 8}, {16 * 12, 8}, {16 * 16, 8}};
  // The first record holds just the start point; the second carries on the same subpath with two
  // controls and an end point.
  PATHDATA rec[2] = {{PD_BEGINSUBPATH, 1, pts}, {PD_BEZIERS | PD_ENDSUBPATH | PD_CLOSEFIGURE, 3, pts + 1}};
  PATHOBJ* path = RarivaGdiCreatePath(rec, 2);
  ASSERT_NE(path, nullptr);
  Surf t(20, 3, BMF_8BPP);
  t.Fill(0);
  LINEATTRS thin{};
  thin.elWidth.l = 1;
  BRUSHOBJ brush{9, nullptr, 0};
  ASSERT_TRUE(EngStrokePath(t.so, path, nullptr, nullptr, &brush, nullptr, &thin, R2_COPYPEN));
  // y = 8 is half a pixel and rounds to row 1. The stroke from 0 to 16 leaves out its last pixel,
  // 16; the closing line from 16 back to 0 starts there and draws it. So 17 pixels are set, and 17
  // to 19 stay 0.
  for (LONG x = 0; x < 20; ++x) {
    EXPECT_EQ(t.At(x, 1), x <= 16 ? 9u : 0u) << x;  // closed: back to the start
    EXPECT_EQ(t.At(x, 0), 0u);
    EXPECT_EQ(t.At(x, 2), 0u);
  }
  // Enumeration gives the records back as they were made.
  PATHOBJ_vEnumStart(path);
  PATHDATA d{};
  // The return value tells whether more records follow, not whether this one was filled in. The
  // second call therefore delivers the curve record and still returns FALSE.
  EXPECT_TRUE(PATHOBJ_bEnum(path, &d));
  EXPECT_EQ(d.count, 1u);
  EXPECT_FALSE(PATHOBJ_bEnum(path, &d));
  EXPECT_EQ(d.flags & PD_BEZIERS, PD_BEZIERS);
  RarivaGdiDeletePath(path);
  // A curve from (0,0) to (16,0) bowing down: the flattened points stay inside the hull and
  // the middle reaches 3/4 of the control height.
  POINTFIX bow[4] = {{0, 0}, {0, 16 * 8}, {16 * 16, 16 * 8}, {16 * 16, 0}};
  // Closing the figure adds the chord along y = 0, which together with the curve encloses the
  // filled area. At t = 1/2 the curve is at x = (3 * 16 + 16) / 8 = 8 and y = 3/4 * 8 = 6.
  PATHDATA brec[2] = {{PD_BEGINSUBPATH, 1, bow}, {PD_BEZIERS | PD_ENDSUBPATH | PD_CLOSEFIGURE, 3, bow + 1}};
  PATHOBJ* bp = RarivaGdiCreatePath(brec, 2);
  Surf f(18, 10, BMF_8BPP);
  f.Fill(0);
  ASSERT_TRUE(EngFillPath(f.so, bp, nullptr, &brush, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  EXPECT_EQ(f.At(8, 5), 9u);  // the curve passes y = 6 at the middle
  EXPECT_EQ(f.At(8, 6), 0u);
  EXPECT_EQ(f.At(0, 8), 0u);
  RarivaGdiDeletePath(bp);
}

TEST_F(GdiPath, LinesByHandAndAgainstTheClosedForm) {
  struct Case {
    LONG x0, y0, x1, y1;
    std::vector<POINTL> pixels;
  };
  // A line steps one pixel at a time along its longer axis and rounds the other coordinate,
  // leaving out the end point. For (0,0) to (4,1), y is 0, 0.25, 0.5, 0.75 and rounds to 0, 0, 1,
  // 1.
  const Case kCases[] = {
      {1, 1, 5, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},  // horizontal, last pixel out
      {3, 5, 3, 2, {{3, 5}, {3, 4}, {3, 3}}},          // vertical upwards
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},          // 45 degrees
      {0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},  // half rounds up at i = 2
      {4, 2, 0, 1, {{4, 2}, {3, 2}, {2, 2}, {1, 1}}},  // leftwards: 2 - 2/4 = 1.5 rounds up to 2
  };
  for (const Case& c : kCases) {
    Surf t(8, 8, BMF_8BPP);
    t.Fill(0);
    BRUSHOBJ b{7, nullptr, 0};
    ASSERT_TRUE(EngLineTo(t.so, nullptr, &b, c.x0, c.y0, c.x1, c.y1, nullptr, R2_COPYPEN));
    int count = 0;
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) count += t.At(x, y) == 7;
    // The count and the positions are both needed: together they show that the listed pixels are
    // set and no others.
    EXPECT_EQ(count, int(c.pixels.size())) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
    for (const POINTL& p : c.pixels) EXPECT_EQ(t.At(p.x, p.y), 7u) << p.x << "," << p.y;
  }
  std::mt19937 rng(22);
  Surf a(64, 48, BMF_24BPP), b(64, 48, BMF_24BPP);
  a.Fill(0);
  b.Fill(0);
  // The rectangles overlap in columns 30 to 39 and rows 20 to 29. Under XOR, a line pixel drawn
  // once for each rectangle would cancel itself there.
  Clip clip(Clip::kComplex, {{0, 0, 40, 30}, {30, 20, 64, 48}});
  for (int i = 0; i < 1000; ++i) {
    // End points fall up to 8 pixels outside the bitmap, so a line entering from outside must
    // still hit the pixels of the full, unclipped line. The thousand lines pile up in one pair of
    // bitmaps, compared once after the loop.
    const LONG x0 = LONG(rng() % 80) - 8, y0 = LONG(rng() % 60) - 6, x1 = LONG(rng() % 80) - 8, y1 = LONG(rng() % 60) - 6;
    BRUSHOBJ br{ULONG(rng() & 0xFFFFFF), nullptr, 0};
    ASSERT_TRUE(EngLineTo(a.so, clip.co, &br, x0, y0, x1, y1, nullptr, R2_XORPEN));
    ASSERT_TRUE(refgdi::Line(b.so, clip.ref, &br, {0, 0}, x0, y0, x1, y1, R2_XORPEN));
  }
  EXPECT_EQ(Diff(a, b), "");
}

TEST_F(GdiPath, StrokesRoundPointsAndCloseFigures) {
  std::mt19937 rng(23);
  for (int iter = 0; iter < 100; ++iter) {
    refgdi::Polygon p;
    const int n = 2 + int(rng() % 5);
    for (int k = 0; k < n; ++k) p.push_back({LONG(rng() % (30 * 16)), LONG(rng() % (20 * 16))});
    const bool close = rng() % 2;
    PathOf path({p}, close);
    Surf a(32, 22, BMF_8BPP), b(32, 22, BMF_8BPP);
    a.Fill(0);
    b.Fill(0);
    BRUSHOBJ br{0x33, nullptr, 0};
    ASSERT_TRUE(EngStrokePath(a.so, path.po, nullptr, nullptr, &br, nullptr, nullptr, R2_XORPEN));
    // Adding 8, half a pixel, before the shift rounds to the nearest pixel with halves going up:
    // 23 becomes 1 and 24 becomes 2.
    auto px = [](FIX v) { return (v + 8) >> 4; };
    // Each segment leaves out its last pixel and the next one starts on it, so a joint is plotted
    // once by the pair. In an open figure the final point stays unplotted; the closing segment
    // below plots it.
    for (size_t k = 0; k + 1 < p.size(); ++k)
      refgdi::Line(b.so, {}, &br, {0, 0}, px(p[k].x), px(p[k].y), px(p[k + 1].x), px(p[k + 1].y), R2_XORPEN);
    if (close) refgdi::Line(b.so, {}, &br, {0, 0}, px(p.back().x), px(p.back().y), px(p[0].x), px(p[0].y), R2_XORPEN);
    ASSERT_EQ(Diff(a, b), "") << iter;
  }
}

TEST_F(GdiPath, WideGeometricAndStyledLinesAreRefused) {
  Surf t(10, 10, BMF_8BPP);
  t.Fill(0);
  PathOf path({Px({{1, 1}, {8, 8}})}, false);
  BRUSHOBJ br{5, nullptr, 0};
  // Each of the three attributes departs from a plain thin line in one way: a geometric line, a
  // width of 3, or a dash style with two entries.
  LINEATTRS geometric{}, wide{}, styled{};
  geometric.fl = LA_GEOMETRIC;
  wide.elWidth.l = 3;
  FLOAT_LONG dashes[2] = {};
  styled.fl = LA_STYLED;
  styled.cstyle = 2;
  styled.pstyle = dashes;
  for (LINEATTRS* la : {&geometric, &wide, &styled}) {
    EXPECT_FALSE(EngStrokePath(t.so, path.po, nullptr, nullptr, &br, nullptr, la, R2_COPYPEN));
    EXPECT_FALSE(EngStrokeAndFillPath(t.so, path.po, nullptr, nullptr, &br, la, &br, nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  }
  // Both calls must refuse without having written a pixel.
  for (LONG y = 0; y < 10; ++y)
    for (LONG x = 0; x < 10; ++x) ASSERT_EQ(t.At(x, y), 0u);
}

// A checkerboard glyph at known positions, through a complex clip, with an opaque rectangle
// and an underline.
TEST_F(GdiPath, TextPlotsGlyphBitsThroughTheClip) {
  // A 10-pixel row takes two bytes, so the 7 rows need 14 of the 16 extra bytes.
  alignas(GLYPHBITS) BYTE store[sizeof(GLYPHBITS) + 16] = {};
  auto* glyph = reinterpret_cast<GLYPHBITS*>(store);
  glyph->ptlOrigin = {-1, -6};
  glyph->sizlBitmap = {10, 7};  // two bytes a row
  BYTE* bits = store + offsetof(GLYPHBITS, aj);
  // 0xAA with 0x80 sets columns 0, 2, 4, 6 and 8 on even rows; 0x55 with 0x40 sets 1, 3, 5, 7 and
  // 9 on odd rows. The checks thus run on across the byte boundary.
  for (int y = 0; y < 7; ++y) {
    bits[2 * y] = (y % 2) ? 0x55 : 0xAA;
    bits[2 * y + 1] = (y % 2) ? 0x40 : 0x80;
  }
  GLYPHDEF def{};
  def.pgb = glyph;
  GLYPHPOS pos[3] = {{0, &def, {3, 8}}, {0, &def, {14, 10}}, {0, &def, {27, 9}}};
  STROBJ text{};
  text.cGlyphs = 3;
  text.pgp = pos;
  // The engine's list of extra rectangles ends at an all-zero one, while the reference is handed
  // the single real rectangle.
  RECTL extra[2] = {{2, 11, 30, 12}, {0, 0, 0, 0}};
  RECTL opaque = {0, 1, 33, 13};
  std::vector<refgdi::Glyph> ref;
  // The reference takes the bitmap's top-left corner, so the glyph origin of (-1, -6) is added to
  // each position here.
  for (const GLYPHPOS& p : pos)
    ref.push_back({{p.ptl.x - 1, p.ptl.y - 6}, 10, 7, std::vector<uint8_t>(bits, bits + 14)});
  std::mt19937 rng(24);
  for (ULONG f : {BMF_1BPP, BMF_8BPP, BMF_24BPP}) {
    Surf a(36, 14, f), b(36, 14, f);
    a.Randomize(rng);
    b.CopyFrom(a);
    // Columns 12 to 14 are uncovered, so the second glyph, which starts at column 13, loses its
    // first two columns.
    Clip clip(Clip::kComplex, {{0, 0, 12, 14}, {15, 2, 36, 8}, {20, 8, 30, 14}});
    BRUSHOBJ fore{0x123456, nullptr, 0}, back{0xFFFFFF, nullptr, 0};
    POINTL org = {0, 0};
    ASSERT_TRUE(EngTextOut(a.so, &text, nullptr, clip.co, extra, &opaque, &fore, &back, &org, 0x0D0D));
    ASSERT_TRUE(refgdi::Text(b.so, clip.ref, ref, &opaque, {extra[0]}, &fore, &back, org, R2_COPYPEN));
    ASSERT_EQ(Diff(a, b), "") << f;
  }
  // One glyph by hand: its top-left bit lands at ptl + origin.
  Surf t(16, 16, BMF_8BPP);
  t.Fill(0);
  STROBJ one{};
  // The same position array is used again, but a count of 1 limits the text to its first glyph.
  one.cGlyphs = 1;
  one.pgp = pos;
  BRUSHOBJ fore{200, nullptr, 0};
  // Without an opaque rectangle or background brush, clear glyph bits must leave the target at 0,
  // which the checks for 0 below depend on.
  ASSERT_TRUE(EngTextOut(t.so, &one, nullptr, nullptr, nullptr, nullptr, &fore, nullptr, nullptr, R2_COPYPEN));
  EXPECT_EQ(t.At(2, 2), 200u);  // (3 - 1, 8 - 6), bit 0x80 of row 0
  EXPECT_EQ(t.At(3, 2), 0u);
  EXPECT_EQ(t.At(3, 3), 200u);
  EXPECT_EQ(t.At(11, 2), 0u);   // tenth column of row 0 is bit 0x40 of byte 1: clear
  EXPECT_EQ(t.At(10, 2), 200u);  // ninth column: bit 0x80 of byte 1
}

}  // namespace
