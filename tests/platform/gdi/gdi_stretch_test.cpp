// Stretches, parallelogram blits, alpha and transparent blits and gradients against the
// reference renderer and hand-built images.
#include <gtest/gtest.h>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

using gdi_test::Clip;
using gdi_test::Diff;
using gdi_test::Surf;
using gdi_test::Xlate;
using Kind = refgdi::Xlate::Kind;

// Every test here runs with the poison switch on. gtest calls TearDown even after a fatal ASSERT
// leaves a test early, so the switch can't stay on for later tests in the same process.
class GdiStretch : public ::testing::Test {
 protected:
  void SetUp() override { RarivaGdiPoisonNoZeroInit(TRUE); }
  void TearDown() override { RarivaGdiPoisonNoZeroInit(FALSE); }
};

// The rectangles and the origin come in by value, so the engine is handed pointers to this call's
// own copies and the caller's values can't change between calls. The mask, its origin and the
// colour adjustment are passed as null; org is the halftone origin, which matters where HALFTONE
// dithers.
BOOL Stretch(Surf& t, Surf& s, RECTL d, RECTL r, ULONG mode, CLIPOBJ* clip = nullptr, XLATEOBJ* x = nullptr,
             POINTL org = {0, 0}) {
  return EngStretchBlt(t.so, s.so, nullptr, clip, x, nullptr, &org, &d, &r, nullptr, mode);
}

// With equal rectangles each target pixel has exactly one source pixel to average, so HALFTONE has
// to give the source back unchanged. A width of 17 is awkward on purpose: one-bit rows end one
// pixel into a third byte, and 24-bit rows hold 51 bytes, which is no multiple of four.
TEST_F(GdiStretch, HalftoneOneToOneIsACopy) {
  std::mt19937 rng(2);
  for (ULONG f : {BMF_8BPP, BMF_24BPP, BMF_32BPP, BMF_1BPP}) {
    Surf s(17, 9, f), t(17, 9, f);
    s.Randomize(rng);
    t.Fill(0);
    ASSERT_TRUE(Stretch(t, s, {0, 0, 17, 9}, {0, 0, 17, 9}, HALFTONE));
    // For 32 bits the source's random top byte is masked off but the target's is not, so the
    // target has to read zero there: the stretch may not carry the fourth byte across.
    if (f == BMF_32BPP) {
      for (LONG y = 0; y < 9; ++y)
        for (LONG x = 0; x < 17; ++x) ASSERT_EQ(t.At(x, y), s.At(x, y) & 0xFFFFFF);  // colour only
    } else {
      EXPECT_EQ(Diff(t, s), "") << f;
    }
  }
}

TEST_F(GdiStretch, DoublingAndHalvingByHand) {
  Surf s(2, 2, BMF_24BPP), up(4, 4, BMF_24BPP), down(1, 1, BMF_24BPP);
  const uint32_t px[4] = {0x102030, 0x405060, 0x708090, 0xA0B0C1};
  for (int i = 0; i < 4; ++i) refgdi::Put(s.so, i % 2, i / 2, px[i]);
  for (ULONG mode : {HALFTONE, COLORONCOLOR}) {
    ASSERT_TRUE(Stretch(up, s, {0, 0, 4, 4}, {0, 0, 2, 2}, mode));
    // Target pixel (x, y) shows source pixel (x / 2, y / 2). For example (3, 1) gives index 0 * 2
    // + 1 = 1, which is 0x405060. Both modes must agree, so HALFTONE may not blend neighbours at
    // an exact doubling.
    for (LONG y = 0; y < 4; ++y)
      for (LONG x = 0; x < 4; ++x) EXPECT_EQ(up.At(x, y), px[(y / 2) * 2 + x / 2]) << mode;
  }
  ASSERT_TRUE(Stretch(down, s, {0, 0, 1, 1}, {0, 0, 2, 2}, HALFTONE));
  // Means of each channel, half rounded up: (0x10+0x40+0x70+0xA0)/4 = 0x58, ..., (0x30+0x60+0x90+0xC1)/4 = 0x78.4 -> 0x78.
  EXPECT_EQ(down.At(0, 0), 0x586878u);
  // A grey 8-bit pair of 1 and 2 averages to 1.5, rounded up.
  Surf g(2, 1, BMF_8BPP), g1(1, 1, BMF_8BPP);
  refgdi::Put(g.so, 0, 0, 1);
  refgdi::Put(g.so, 1, 0, 2);
  ASSERT_TRUE(Stretch(g1, g, {0, 0, 1, 1}, {0, 0, 2, 1}, HALFTONE));
  EXPECT_EQ(g1.At(0, 0), 2u);
}

// Runs the same random stretch through the engine and through refgdi::StretchBlt, starting from
// identical targets. Since b is copied from a before drawing, the comparison also catches pixels
// changed outside the target rectangle or the clip.
TEST_F(GdiStretch, RandomRatiosMatchTheReference) {
  std::mt19937 rng(9);
  for (int iter = 0; iter < 250; ++iter) {
    const ULONG tf = rng() % 3 == 0 ? BMF_8BPP : BMF_24BPP;
    const LONG sw = 1 + LONG(rng() % 23), sh = 1 + LONG(rng() % 17);
    // The surface is 3 wider and 2 higher than the source rectangle, whose offset is at most (2,
    // 1), so the rectangle stays inside and there are real neighbouring pixels that must not bleed
    // in. An 8-bit target gets an 8-bit source whichever way the draw falls.
    Surf s(sw + 3, sh + 2, rng() % 2 ? tf : BMF_8BPP), a(40, 30, tf), b(40, 30, tf);
    s.Randomize(rng);
    a.Randomize(rng);
    b.CopyFrom(a);
    std::unique_ptr<Xlate> x;
    // Equal depths copy values as they are; the one other pair, 8-bit source to 24-bit target,
    // needs a colour for each of the 256 possible indices.
    if (s.Bpp() == a.Bpp()) {
      x = std::make_unique<Xlate>(Kind::kNone, std::vector<ULONG>{});
    } else {
      x = std::make_unique<Xlate>(Kind::kIndexed, gdi_test::RandomPalette(rng, 256));
    }
    const RECTL src = {LONG(rng() % 3), LONG(rng() % 2), 0, 0};
    const RECTL sr = {src.left, src.top, src.left + sw, src.top + sh};
    RECTL d = gdi_test::RandomRect(rng, 40, 30, 4);
    // Empty targets are dropped before the swap below, so left > right afterwards can only mean a
    // mirrored stretch.
    if (d.left == d.right || d.top == d.bottom) continue;
    if (rng() % 4 == 0) std::swap(d.left, d.right);  // mirrored
    const ULONG mode = rng() % 2 ? HALFTONE : COLORONCOLOR;
    std::unique_ptr<Clip> clip;
    // The two rectangles are drawn independently and may overlap; a pixel inside both must still
    // come out as if drawn once.
    if (rng() % 2) clip = std::make_unique<Clip>(Clip::kComplex, std::vector<RECTL>{gdi_test::RandomRect(rng, 40, 30), gdi_test::RandomRect(rng, 40, 30)});
    ASSERT_TRUE(Stretch(a, s, d, sr, mode, clip ? clip->co : nullptr, x->xo)) << iter;
    ASSERT_TRUE(refgdi::StretchBlt(b.so, s.so, nullptr, clip ? clip->ref : refgdi::Clip{}, x->ref, {0, 0}, d, sr,
                                   {0, 0}, mode));
    // HALFTONE averages, so rounding may differ from the reference by one step. COLORONCOLOR only
    // picks source pixels and gets no tolerance.
    ASSERT_EQ(Diff(a, b, mode == HALFTONE ? 1 : 0), "") << "iter " << iter << " mode " << mode;
  }
}

// Two properties that need no reference renderer: averaging equal colours must return that colour,
// and mirroring twice must restore the image.
TEST_F(GdiStretch, ConstantStaysConstantAndMirrorTwiceIsIdentity) {
  std::mt19937 rng(4);
  Surf flat(13, 7, BMF_24BPP), big(29, 19, BMF_24BPP);
  flat.Fill(0x8040C0);
  // 13 to 29 and 7 to 19 are not whole ratios, so target pixels can straddle source pixels.
  // Weights that did not add up to exactly one would show as a drift from 0x8040C0.
  ASSERT_TRUE(Stretch(big, flat, {0, 0, 29, 19}, {0, 0, 13, 7}, HALFTONE));
  for (LONG y = 0; y < 19; ++y)
    for (LONG x = 0; x < 29; ++x) ASSERT_EQ(big.At(x, y), 0x8040C0u);
  Surf s(11, 6, BMF_24BPP), m(11, 6, BMF_24BPP), back(11, 6, BMF_24BPP);
  s.Randomize(rng);
  for (ULONG mode : {HALFTONE, COLORONCOLOR}) {
    // A target with left > right and top > bottom is mirrored on both axes, so pixel (0, 0) must
    // come from (10, 5). That check is needed besides the round trip, because a stretch that
    // ignored the mirroring would also return the source after two passes.
    ASSERT_TRUE(Stretch(m, s, {11, 6, 0, 0}, {0, 0, 11, 6}, mode));
    EXPECT_EQ(m.At(0, 0), s.At(10, 5));
    ASSERT_TRUE(Stretch(back, m, {11, 6, 0, 0}, {0, 0, 11, 6}, mode));
    EXPECT_EQ(Diff(back, s), "") << mode;
  }
}

TEST_F(GdiStretch, OneBitHalftoneDithersFromTheHalftoneOrigin) {
  // A mid grey dithers to about half the pixels; shifting the origin by the band position
  // gives the same page pixels.
  Surf grey(4, 4, BMF_8BPP), page(16, 16, BMF_1BPP), band(16, 8, BMF_1BPP);
  grey.Fill(128);
  const ULONG bw[2] = {0x000000, 0xFFFFFF};
  const ULONG greys[256] = {};
  (void)greys;
  // Maps index i to the grey with all three channels at i, so 128 becomes 0x808080, and names
  // black and white as the two colours of the one-bit target.
  Xlate x(Kind::kIndexed, [] {
    std::vector<ULONG> g(256);
    for (ULONG i = 0; i < 256; ++i) g[i] = i * 0x010101;
    return g;
  }(), PAL_INDEXED, {bw[0], bw[1]});
  ASSERT_TRUE(Stretch(page, grey, {0, 0, 16, 16}, {0, 0, 4, 4}, HALFTONE, nullptr, x.xo, {0, 0}));
  int ones = 0;
  for (LONG y = 0; y < 16; ++y)
    for (LONG x2 = 0; x2 < 16; ++x2) ones += int(page.At(x2, y));
  // The page has 256 pixels, so mid grey should set about 128 of them; 120 to 136 are accepted.
  EXPECT_NEAR(ones, 128, 8);
  // The same 16 x 16 stretch moved up by 8, so only its lower half falls on the band. The halftone
  // origin moves by the same -8, which keeps the dither pattern fixed to the page: band row 0 must
  // equal page row 8.
  ASSERT_TRUE(Stretch(band, grey, {0, -8, 16, 8}, {0, 0, 4, 4}, HALFTONE, nullptr, x.xo, {0, -8}));
  for (LONG y = 0; y < 8; ++y)
    for (LONG x2 = 0; x2 < 16; ++x2) ASSERT_EQ(band.At(x2, y), page.At(x2, y + 8));
}

// The rop form equals a stretch into a temporary followed by a bit blit of it.
TEST_F(GdiStretch, StretchBltRopIsAStretchThenABitBlt) {
  std::mt19937 rng(6);
  // Both bytes of each code are equal, so the foreground and background operations are the same
  // and no mask is needed. In order: copy source, source xor target, a mix taking the target where
  // source bits are 1 and the brush where they are 0, source and target, brush only, and invert
  // target. The last two must work although the source has no influence.
  for (uint32_t rop : {0xCCCCu, 0x6666u, 0xB8B8u, 0x8888u, 0xF0F0u, 0x5555u}) {
    // tmp has exactly the size of the target rectangle used below: 23 - 4 = 19 by 16 - 3 = 13.
    Surf s(7, 5, BMF_24BPP), a(30, 20, BMF_24BPP), b(30, 20, BMF_24BPP), tmp(19, 13, BMF_24BPP);
    s.Randomize(rng);
    a.Randomize(rng);
    b.CopyFrom(a);
    const RECTL d = {4, 3, 23, 16}, sr = {0, 0, 7, 5};
    BRUSHOBJ brush{0x00A0B0, nullptr, 0};
    // The two rectangles leave columns 12 to 14 of the target uncovered, so the comparison also
    // shows whether either path writes into the gap.
    Clip clip(Clip::kComplex, {{0, 0, 12, 20}, {15, 5, 30, 9}});
    // The engine takes non-const pointers, so it gets copies, and the second path starts from the
    // untouched d and sr.
    RECTL d1 = d, sr1 = sr;
    POINTL org = {0, 0};
    ASSERT_TRUE(EngStretchBltROP(a.so, s.so, nullptr, clip.co, nullptr, nullptr, &org, &d1, &sr1, nullptr, HALFTONE,
                                 &brush, rop));
    ASSERT_TRUE(Stretch(tmp, s, {0, 0, 19, 13}, sr, HALFTONE));
    RECTL d2 = d;
    POINTL zero = {0, 0};
    // The bit blit reads tmp from its upper-left corner and uses the same clip, brush and brush
    // origin as the direct call, which leaves the split into two steps as the one difference.
    ASSERT_TRUE(EngBitBlt(b.so, tmp.so, nullptr, clip.co, nullptr, &d2, &zero, nullptr, &brush, &org, rop));
    EXPECT_EQ(Diff(a, b), "") << std::hex << rop;
  }
}

// The mask has the source's size, not the target's, so at this 2:1 stretch one mask bit decides a
// block of 2 x 2 target pixels. COLORONCOLOR makes an exact comparison possible.
TEST_F(GdiStretch, StretchWithAMaskKeepsTheTargetWhereItIsZero) {
  std::mt19937 rng(8);
  Surf s(6, 4, BMF_24BPP), m(6, 4, BMF_1BPP), a(12, 8, BMF_24BPP), b(12, 8, BMF_24BPP);
  s.Randomize(rng);
  m.Randomize(rng);
  a.Randomize(rng);
  b.CopyFrom(a);
  RECTL d = {0, 0, 12, 8}, sr = {0, 0, 6, 4};
  POINTL org = {0, 0};
  ASSERT_TRUE(EngStretchBlt(a.so, s.so, m.so, nullptr, nullptr, nullptr, &org, &d, &sr, nullptr, COLORONCOLOR));
  ASSERT_TRUE(refgdi::StretchBlt(b.so, s.so, m.so, {}, {}, org, d, sr, {0, 0}, COLORONCOLOR));
  EXPECT_EQ(Diff(a, b), "");
}

// The image of target pixel (x, y) of an n x m source under quarter turn r, mirrored or not.
POINTL TurnIndex(int r, bool mirror, LONG x, LONG y, LONG w, LONG h) {
  // Here x and y are source coordinates and the result is the target pixel. Mirroring is applied
  // before the turn. With w = 9 and h = 5, turn 1 sends (0, 0) to (4, 0) and (8, 0) to (4, 8): the
  // source's top row runs down the target's right edge.
  if (mirror) x = w - 1 - x;
  switch (r) {
    case 0: return {x, y};
    case 1: return {h - 1 - y, x};
    case 2: return {w - 1 - x, h - 1 - y};
    default: return {y, w - 1 - x};
  }
}

// Runs each turn, mirrored and not, in both modes. The result is compared with the reference, and
// for the unmirrored turns also with TurnIndex, which works on pixel indices and so does not
// depend on the corner arithmetic both renderers are given.
TEST_F(GdiStretch, QuarterTurnsAreExactPermutations) {
  std::mt19937 rng(10);
  const LONG w = 9, h = 5;
  Surf s(w, h, BMF_24BPP);
  s.Randomize(rng);
  for (int r = 0; r < 4; ++r)
    for (bool mirror : {false, true})
      for (ULONG mode : {COLORONCOLOR, HALFTONE}) {
        // Odd turns exchange the sides: the 9 x 5 source fills a target 5 wide and 9 high.
        const bool swap = r % 2;
        Surf t(swap ? h : w, swap ? w : h, BMF_24BPP);
        t.Fill(0);
        // Target corners of the source's upper-left, upper-right and lower-left.
        const LONG tw = t.W(), th = t.H();
        POINTL ul, ur, ll;
        // Corners are pixel edges, not pixel centres, so they run up to tw and th themselves. For
        // r = 1 the top edge goes from (5, 0) to (5, 9), in line with TurnIndex.
        switch (r) {
          case 0: ul = {0, 0}, ur = {tw, 0}, ll = {0, th}; break;
          case 1: ul = {tw, 0}, ur = {tw, th}, ll = {0, 0}; break;
          case 2: ul = {tw, th}, ur = {0, th}, ll = {tw, 0}; break;
          default: ul = {0, th}, ur = {0, 0}, ll = {tw, th}; break;
        }
        // POINTFIX holds 28.4 fixed point, so whole pixels are multiplied by 16: 9 becomes 144.
        POINTFIX pts[3] = {{ul.x * 16, ul.y * 16}, {ur.x * 16, ur.y * 16}, {ll.x * 16, ll.y * 16}};
        if (mirror) {
          // The upper corners' images exchange; the lower-left moves with the upper-left.
          const POINTFIX p0 = pts[0], p1 = pts[1];
          pts[0] = p1, pts[1] = p0;
          // Adds the old top edge to the lower-left corner. For r = 0 the corners (0, 0), (9, 0),
          // (0, 5) become (9, 0), (0, 0), (9, 5), which covers the same target area.
          pts[2] = {pts[2].x + (p1.x - p0.x), pts[2].y + (p1.y - p0.y)};
        }
        RECTL sr = {0, 0, w, h};
        ASSERT_TRUE(EngPlgBlt(t.so, s.so, nullptr, nullptr, nullptr, nullptr, nullptr, pts, &sr, nullptr, mode));
        refgdi::Clip all;
        Surf ref(tw, th, BMF_24BPP);
        ref.Fill(0);
        ASSERT_TRUE(refgdi::PlgBlt(ref.so, s.so, all, {}, pts, sr));
        // No tolerance even for HALFTONE: at one source pixel per target pixel there is nothing to
        // average.
        EXPECT_EQ(Diff(t, ref), "") << "r " << r << " mirror " << mirror << " mode " << mode;
        if (!mirror) {
          for (LONG y = 0; y < th; ++y)
            for (LONG x = 0; x < tw; ++x) {
              // Find the source pixel that lands here by the index formula.
              bool found = false;
              for (LONG sy = 0; sy < h && !found; ++sy)
                for (LONG sx = 0; sx < w && !found; ++sx) {
                  const POINTL p = TurnIndex(r, false, sx, sy, w, h);
                  if (p.x == x && p.y == y) {
                    ASSERT_EQ(t.At(x, y), s.At(sx, sy)) << "r " << r << " at " << x << "," << y;
                    found = true;
                  }
                }
              // Each target pixel must be hit by some source pixel. Together with the equal pixel
              // counts this makes the turn a permutation, with no gaps and no doubles.
              ASSERT_TRUE(found);
            }
        }
      }
}

TEST_F(GdiStretch, FourQuarterTurnsAreIdentity) {
  std::mt19937 rng(12);
  Surf a(8, 8, BMF_8BPP), b(8, 8, BMF_8BPP), start(8, 8, BMF_8BPP);
  a.Randomize(rng);
  // The turns reuse a as a target, so the starting image has to be kept separately.
  start.CopyFrom(a);
  // A quarter turn of a square: upper-left to (8, 0), upper-right to (8, 8), lower-left to (0, 0).
  POINTFIX turn[3] = {{8 * 16, 0}, {8 * 16, 8 * 16}, {0, 0}};
  RECTL sr = {0, 0, 8, 8};
  Surf* from = &a;
  Surf* to = &b;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(EngPlgBlt(to->so, from->so, nullptr, nullptr, nullptr, nullptr, nullptr, turn, &sr, nullptr, COLORONCOLOR));
    // After the swap, from points at the surface just written. Four passes write b, a, b, a, so
    // the final image is in a and from points to it.
    std::swap(from, to);
  }
  EXPECT_EQ(Diff(*from, start), "");
}

// At free angles the two renderers may choose different source pixels when a target centre lies
// almost on a border between them. So each mismatch is traced back to source coordinates and
// accepted only if it is that close to a border.
TEST_F(GdiStretch, GeneralAnglesDifferOnlyNearEdges) {
  std::mt19937 rng(13);
  Surf s(12, 9, BMF_24BPP);
  s.Randomize(rng);
  for (int iter = 0; iter < 40; ++iter) {
    Surf a(40, 40, BMF_24BPP), b(40, 40, BMF_24BPP);
    a.Fill(0);
    b.Fill(0);
    POINTFIX pts[3];
    // Corners fall anywhere in the 40 x 40 surface in steps of 1/16 pixel. The fourth corner
    // follows from the other three and may lie outside.
    for (POINTFIX& p : pts) p = {LONG(rng() % (40 * 16)), LONG(rng() % (40 * 16))};
    // The source rectangle is 11 x 8, starting at (1, 1); the factors 11 and 8 below are these
    // sizes.
    RECTL sr = {1, 1, 12, 9};
    ASSERT_TRUE(EngPlgBlt(a.so, s.so, nullptr, nullptr, nullptr, nullptr, nullptr, pts, &sr, nullptr, COLORONCOLOR));
    ASSERT_TRUE(refgdi::PlgBlt(b.so, s.so, {}, {}, pts, sr));
    // Mismatches only where the centre lies within 1/32 pixel of a source pixel edge.
    const double ux = (pts[1].x - pts[0].x) / 16.0, uy = (pts[1].y - pts[0].y) / 16.0;
    const double vx = (pts[2].x - pts[0].x) / 16.0, vy = (pts[2].y - pts[0].y) / 16.0;
    const double det = ux * vy - uy * vx;
    for (LONG y = 0; y < 40; ++y)
      for (LONG x = 0; x < 40; ++x) {
        if (a.At(x, y) == b.At(x, y)) continue;
        const double qx = x + 0.5 - pts[0].x / 16.0, qy = y + 0.5 - pts[0].y / 16.0;
        // Solves q = a * u + b * v for the pixel centre and scales a and b to source columns and
        // rows. With the first corner at (0, 0), u = (22, 0) and v = (0, 16), det is 352; pixel
        // (4, 3) has q = (4.5, 3.5), giving su = 2.25 and sv = 1.75.
        const double su = (qx * vy - qy * vx) / det * 11, sv = (ux * qy - uy * qx) / det * 8;
        // Distance to the nearest whole source coordinate. The rectangle's own outline lies on
        // whole coordinates too, so differences in coverage along it are judged by the same rule.
        const double ex = std::abs(su - std::round(su)), ey = std::abs(sv - std::round(sv));
        // Target pixels per source pixel, the larger of the two directions, turns that distance
        // into target pixels. In the example above 0.25 * 2 = 0.5, far over 1/32, so a mismatch
        // there would fail.
        const double scale = std::max({std::hypot(ux, uy) / 11, std::hypot(vx, vy) / 8, 1e-9});
        EXPECT_TRUE(std::min(ex, ey) * scale <= 1.0 / 32 + 1e-9) << iter << " at " << x << "," << y;
      }
  }
}

TEST_F(GdiStretch, AlphaBlendByHandAndAgainstTheReference) {
  std::mt19937 rng(14);
  Surf s(6, 5, BMF_24BPP), t(6, 5, BMF_24BPP), orig(6, 5, BMF_24BPP);
  s.Randomize(rng);
  t.Randomize(rng);
  orig.CopyFrom(t);
  RECTL r = {0, 0, 6, 5};
  // The third value is the constant alpha: 0 must leave the target as it was, and 255 must replace
  // it with the source.
  BLENDOBJ none{{AC_SRC_OVER, 0, 0, 0}}, full{{AC_SRC_OVER, 0, 255, 0}};
  ASSERT_TRUE(EngAlphaBlend(t.so, s.so, nullptr, nullptr, &r, &r, &none));
  EXPECT_EQ(Diff(t, orig), "");
  ASSERT_TRUE(EngAlphaBlend(t.so, s.so, nullptr, nullptr, &r, &r, &full));
  EXPECT_EQ(Diff(t, s), "");
  for (int iter = 0; iter < 120; ++iter) {
    const bool per_pixel = rng() % 2;
    const ULONG tf = rng() % 3 == 0 ? BMF_8BPP : BMF_24BPP;
    Surf src(9, 7, per_pixel ? BMF_32BPP : tf), a(20, 15, tf), b(20, 15, tf);
    src.Randomize(rng);
    if (per_pixel)  // premultiplied: no channel above its alpha
      for (LONG y = 0; y < 7; ++y)
        for (LONG x = 0; x < 9; ++x) {
          const uint32_t v = src.At(x, y), al = v >> 24;
          uint32_t o = al << 24;
          // Scales each channel by alpha / 255 and truncates, so it can't exceed alpha. With alpha
          // 128, channel 255 becomes 128 and channel 64 becomes 32.
          for (int c = 0; c < 3; ++c) o |= (((v >> (8 * c)) & 0xFF) * al / 255) << (8 * c);
          refgdi::Put(src.so, x, y, o);
        }
    a.Randomize(rng);
    b.CopyFrom(a);
    std::unique_ptr<Xlate> x;
    // Leaves 32-bit source to 24-bit target as the only per-pixel pair; 8-bit targets are tried
    // with constant alpha alone.
    if (per_pixel && tf == BMF_8BPP) continue;
    x = std::make_unique<Xlate>(per_pixel ? Kind::kBitFields : Kind::kNone,
                                per_pixel ? std::vector<ULONG>{0xFF0000, 0xFF00, 0xFF} : std::vector<ULONG>{});
    // The constant alpha is random in the per-pixel case as well, so both alphas have to be
    // combined there.
    BLENDOBJ blend{{AC_SRC_OVER, 0, BYTE(rng()), BYTE(per_pixel ? AC_SRC_ALPHA : 0)}};
    RECTL d = gdi_test::RandomRect(rng, 20, 15, 2), sr = {1, 1, 9, 7};
    if (d.left == d.right || d.top == d.bottom) continue;
    ASSERT_TRUE(EngAlphaBlend(a.so, src.so, nullptr, x->xo, &d, &sr, &blend)) << iter;
    ASSERT_TRUE(refgdi::AlphaBlend(b.so, src.so, {}, x->ref, d, sr, blend.BlendFunction));
    ASSERT_EQ(Diff(a, b, 1), "") << iter;
  }
}

// The key 9 is compared with the source index, not with the translated colour.
TEST_F(GdiStretch, TransparentBlitSkipsTheKeyColour) {
  const uint8_t px[16] = {1, 2, 9, 9, 9, 3, 4, 9, 5, 9, 9, 6, 9, 7, 8, 9};
  Surf s(4, 4, BMF_8BPP), t(4, 4, BMF_24BPP), ref(4, 4, BMF_24BPP);
  for (int i = 0; i < 16; ++i) refgdi::Put(s.so, i % 4, i / 4, px[i]);
  t.Fill(0xEEEEEE);
  ref.Fill(0xEEEEEE);
  std::vector<ULONG> pal(256);
  // Palette entries keep red in the low byte while target pixels have it in the high one: index 1
  // is 0x000101 here and must appear as 0x010100.
  for (ULONG i = 0; i < 256; ++i) pal[i] = i * 0x000101;  // red and green i
  Xlate x(Kind::kIndexed, pal);
  RECTL r = {0, 0, 4, 4};
  ASSERT_TRUE(EngTransparentBlt(t.so, s.so, nullptr, x.xo, &r, &r, 9, 0));
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(t.At(i % 4, i / 4), px[i] == 9 ? 0xEEEEEEu : (px[i] << 16) | (px[i] << 8)) << i;
  ASSERT_TRUE(refgdi::TransparentBlt(ref.so, s.so, {}, x.ref, r, r, 9));
  EXPECT_EQ(Diff(t, ref), "");
  // Stretched and clipped.
  std::mt19937 rng(15);
  Surf big(13, 11, BMF_24BPP), bigref(13, 11, BMF_24BPP);
  big.Randomize(rng);
  bigref.CopyFrom(big);
  Clip clip(Clip::kComplex, {{0, 0, 5, 11}, {7, 2, 13, 6}});
  // 4 x 4 source pixels go to 11 x 9, no whole ratio, and the clip leaves out columns 5 and 6. The
  // comparison is exact, so key pixels may not be blended into their neighbours.
  RECTL d = {1, 1, 12, 10};
  ASSERT_TRUE(EngTransparentBlt(big.so, s.so, clip.co, x.xo, &d, &r, 9, 0));
  ASSERT_TRUE(refgdi::TransparentBlt(bigref.so, s.so, clip.ref, x.ref, d, r, 9));
  EXPECT_EQ(Diff(big, bigref), "");
}

TEST_F(GdiStretch, GradientsAgainstTheReference) {
  std::mt19937 rng(16);
  for (int iter = 0; iter < 60; ++iter) {
    const ULONG tf = rng() % 3 == 0 ? BMF_8BPP : BMF_24BPP;
    Surf a(33, 21, tf), b(33, 21, tf);
    a.Fill(0);
    b.Fill(0);
    TRIVERTEX v[3];
    // Vertices range from -4 to 35 across and -4 to 23 down, so shapes can reach over the 33 x 21
    // surface on each side. They come in no fixed order, so rectangles with exchanged corners,
    // either winding of a triangle and empty shapes can occur.
    for (TRIVERTEX& t : v)
      t = {LONG(rng() % 40) - 4, LONG(rng() % 28) - 4, COLOR16(rng()), COLOR16(rng()), COLOR16(rng()), 0};
    const ULONG mode = rng() % 3;
    std::unique_ptr<Clip> clip;
    if (rng() % 2) clip = std::make_unique<Clip>(Clip::kComplex, std::vector<RECTL>{gdi_test::RandomRect(rng, 33, 21), gdi_test::RandomRect(rng, 33, 21)});
    const refgdi::Clip rc = clip ? clip->ref : refgdi::Clip{};
    if (mode == GRADIENT_FILL_TRIANGLE) {
      GRADIENT_TRIANGLE tri{0, 1, 2};
      ASSERT_TRUE(EngGradientFill(a.so, clip ? clip->co : nullptr, nullptr, v, 3, &tri, 1, nullptr, nullptr, mode));
      ASSERT_TRUE(refgdi::GradientTriangle(b.so, rc, {}, v[0], v[1], v[2]));
      // Coverage exact, colour within one step: compare which pixels were written.
      for (LONG y = 0; y < 21; ++y)
        for (LONG x = 0; x < 33; ++x) ASSERT_EQ(a.At(x, y) != 0, b.At(x, y) != 0) << iter << " at " << x << "," << y;
    } else {
      GRADIENT_RECT rect{0, 1};
      ASSERT_TRUE(EngGradientFill(a.so, clip ? clip->co : nullptr, nullptr, v, 3, &rect, 1, nullptr, nullptr, mode));
      ASSERT_TRUE(refgdi::GradientRect(b.so, rc, {}, v[0], v[1], mode == GRADIENT_FILL_RECT_V));
    }
    ASSERT_EQ(Diff(a, b, 1), "") << iter << " mode " << mode;
  }
}

TEST_F(GdiStretch, HorizontalGradientCornersAreTheVertexColours) {
  Surf t(256, 4, BMF_24BPP);
  TRIVERTEX v[2] = {{0, 0, 0x1000, 0x8000, 0xFF00, 0}, {256, 4, 0xF000, 0x0000, 0x0000, 0}};
  GRADIENT_RECT r{0, 1};
  ASSERT_TRUE(EngGradientFill(t.so, nullptr, nullptr, v, 2, &r, 1, nullptr, nullptr, GRADIENT_FILL_RECT_H));
  // Compares channel by channel. Comparing whole numbers would treat 0xEF0100 and 0xF00000 as far
  // apart, though no channel differs by more than one.
  auto near = [](uint32_t got, uint32_t want) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(int((got >> (8 * c)) & 0xFF) - int((want >> (8 * c)) & 0xFF)) > 1) return false;
    return true;
  };
  EXPECT_TRUE(near(t.At(0, 0), 0x1080FF)) << std::hex << t.At(0, 0);
  EXPECT_TRUE(near(t.At(0, 3), 0x1080FF));
  // The second vertex is at x = 256, one past the last column. At 255 red has gone 255/256 of the
  // way, 16 + 223.1 = 239.1 against the 240 wanted, which is why a step of one is allowed.
  EXPECT_TRUE(near(t.At(255, 0), 0xF00000)) << std::hex << t.At(255, 0);
  // One-bit and four-bit targets have no gradient rule: refused, not drawn.
  Surf m(8, 8, BMF_1BPP);
  EXPECT_FALSE(EngGradientFill(m.so, nullptr, nullptr, v, 2, &r, 1, nullptr, nullptr, GRADIENT_FILL_RECT_H));
  // Index 5 points past the two vertices given, so the call has to be refused.
  GRADIENT_RECT bad{0, 5};
  EXPECT_FALSE(EngGradientFill(t.so, nullptr, nullptr, v, 2, &bad, 1, nullptr, nullptr, GRADIENT_FILL_RECT_H));
}

}  // namespace
