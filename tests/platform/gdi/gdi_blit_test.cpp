// The engine's blits and fills against the reference renderer and hand-built images.
#include <gtest/gtest.h>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

using gdi_test::Clip;
using gdi_test::Diff;
using gdi_test::Surf;
using gdi_test::Xlate;
using Kind = refgdi::Xlate::Kind;

// Runs the engine's blits, fills and paints on small surfaces and checks the pixels against a
// reference renderer, a formula or written-out values. The usual scheme gives surfaces a and b the
// same starting content, draws into a with the engine and into b with refgdi using the same
// arguments, and expects an empty Diff. Random cases come from generators with constant seeds, so
// a failing iteration can be replayed as long as the order of the draws is kept. Further tests
// cover clip enumeration, refused calls, brush colours, translations and the engine's time
// counter.
constexpr ULONG kFormats[] = {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_24BPP};

// Poisoning is a switch outside the tests, so TearDown turns it off again; the framework calls
// TearDown even when an ASSERT has ended the test body early.
class GdiDraw : public ::testing::Test {
 protected:
  void SetUp() override { RarivaGdiPoisonNoZeroInit(TRUE); }
  void TearDown() override { RarivaGdiPoisonNoZeroInit(FALSE); }
};

// A pattern in the target's format, for both renderers.
struct Pattern {
  // bo points at rb and rb at the scan lines of bits, all inside or owned by this object. A copied
  // or moved Pattern would still refer to the old one, so it is built in place or held through a
  // pointer.
  Surf bits;
  ENGBRUSH rb{};
  BRUSHOBJ bo{};
  Pattern(ULONG format, LONG w, LONG h, std::mt19937& rng) : bits(w, h, format) {
    bits.Randomize(rng);
    rb = {format, {w, h}, bits.so->lDelta, bits.so->pvScan0};
    bo.iSolidColor = kPatternBrush;
    bo.pvRbrush = &rb;
  }
};

// A third of the draws take a listed code and the rest any 16-bit value, whose two bytes usually
// differ and so make the mask matter. In the list only 0xAACC and 0xCCAA depend on the mask.
uint32_t RandomRop(std::mt19937& rng) {
  static const uint32_t kListed[] = {0xCCCC, 0xF0F0, 0x0000, 0xFFFF, 0x8888, 0xEEEE, 0x6666,
                                     0x5555, 0x5A5A, 0xB8B8, 0xE2E2, 0xAACC, 0xCCAA};
  if (rng() % 3 == 0) return kListed[rng() % std::size(kListed)];
  return rng() & 0xFFFF;
}

TEST_F(GdiDraw, BitBltMatchesTheReferenceOnRandomRopsClipsAndSources) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 600; ++iter) {
    // The 4 here and in the source format below is the length of kFormats; a longer table needs
    // both changed or its new entries are never drawn.
    const ULONG tf = kFormats[rng() % 4];
    const LONG w = 5 + LONG(rng() % 30), h = 3 + LONG(rng() % 12);
    Surf a(w, h, tf, rng() & 1), b(w, h, tf);
    a.Randomize(rng);
    b.CopyFrom(a);
    // A source of any depth, through a translation when its depth differs.
    const ULONG sf = rng() % 2 ? tf : kFormats[rng() % 4];
    Surf src(w + 4, h + 4, sf, rng() & 1);
    src.Randomize(rng);
    const uint32_t tb = a.Bpp();
    const uint32_t sb = src.Bpp();
    std::unique_ptr<Xlate> x;
    std::vector<ULONG> dst_pal;
    // An indexed target gets a palette of 2, 16 or 256 colours to translate into. For 24 bits the
    // palette stays empty and the destination type says direct colour.
    if (tb <= 8) dst_pal = gdi_test::RandomPalette(rng, size_t{1} << tb);
    const ULONG dst_type = tb <= 8 ? PAL_INDEXED : PAL_BGR;
    // Equal formats go without a real translation about half the time. Otherwise an indexed source
    // needs a palette of its own full size, since random pixels can hold any index, and a 24-bit
    // source is translated from direct colour.
    if (sf == tf && rng() % 2) {
      x = std::make_unique<Xlate>(rng() % 2 ? Kind::kTrivial : Kind::kNone, std::vector<ULONG>{});
    } else if (sb <= 8) {
      x = std::make_unique<Xlate>(Kind::kIndexed, gdi_test::RandomPalette(rng, size_t{1} << sb), dst_type, dst_pal);
    } else {
      x = std::make_unique<Xlate>(Kind::kBgr, std::vector<ULONG>{}, dst_type, dst_pal);
    }
    Surf mask(w + 2, h + 2, BMF_1BPP);
    mask.Randomize(rng);
    std::unique_ptr<Pattern> pat;
    BRUSHOBJ solid{static_cast<ULONG>(rng()) & 0xFFFFFF, nullptr, 0};
    BRUSHOBJ* brush = &solid;
    if (rng() % 2) {
      pat = std::make_unique<Pattern>(tf, 1 + LONG(rng() % 9), 1 + LONG(rng() % 9), rng);
      brush = &pat->bo;
    }
    const RECTL dst = gdi_test::RandomRect(rng, w, h, 3);
    POINTL sp = {LONG(rng() % 5), LONG(rng() % 5)}, mp = {LONG(rng() % 3), LONG(rng() % 3)};
    // The source is only 4 pixels larger than the target each way, so a random start can push the
    // read past its edge. The start then falls back to (0,0), and the mask start below is treated
    // the same way.
    const RECTL needed = {sp.x, sp.y, sp.x + (dst.right - dst.left), sp.y + (dst.bottom - dst.top)};
    if (needed.right > src.W() || needed.bottom > src.H()) sp = {0, 0};
    if (mp.x + dst.right - dst.left > mask.W() || mp.y + dst.bottom - dst.top > mask.H()) mp = {0, 0};
    POINTL org = {LONG(rng() % 20) - 10, LONG(rng() % 20) - 10};
    // 0 means no clip at all, passed as null to the engine and as an empty clip to the reference;
    // 1 and 2 go to Clip as its kind.
    const int ck = int(rng() % 3);
    std::unique_ptr<Clip> clip;
    if (ck != 0)
      clip = std::make_unique<Clip>(ck, std::vector<RECTL>{gdi_test::RandomRect(rng, w, h, 2), gdi_test::RandomRect(rng, w, h),
                                                           gdi_test::RandomRect(rng, w, h)});
    const uint32_t rop = RandomRop(rng);
    RECTL d1 = dst;
    const BOOL ok = EngBitBlt(a.so, src.so, mask.so, clip ? clip->co : nullptr, x->xo, &d1, &sp, &mp, brush, &org, rop);
    const bool ref = refgdi::BitBlt(b.so, src.so, mask.so, clip ? clip->ref : refgdi::Clip{}, x->ref, dst, sp, mp,
                                    brush, org, rop);
    // The return values are compared and not required to be true: where the reference refuses a
    // case, the engine must refuse it too, and the pixels must still agree.
    ASSERT_EQ(ok != FALSE, ref) << "iter " << iter << " rop " << std::hex << rop;
    ASSERT_EQ(Diff(a, b), "") << "iter " << iter << " rop " << std::hex << rop << " format " << tf;
  }
}

// Every rop4 on every target depth, with source, pattern and mask all present.
TEST_F(GdiDraw, EveryRop4OnEveryDepthMatchesTheReference) {
  std::mt19937 rng(17);
  for (ULONG f : kFormats) {
    // Nine pixels span one whole byte and one bit at 1 bit a pixel, and four bytes and a half at 4
    // bits, so partial bytes at the row's end are covered in spite of the tiny size that keeps
    // 65536 codes affordable.
    Surf src(9, 2, f), mask(9, 2, BMF_1BPP), start(9, 2, f), a(9, 2, f), b(9, 2, f);
    src.Randomize(rng);
    mask.Randomize(rng);
    start.Randomize(rng);
    Pattern pat(f, 3, 2, rng);
    RECTL r = {0, 0, 9, 2};
    POINTL zero = {0, 0}, org = {1, 1};
    for (uint32_t rop = 0; rop < 0x10000; ++rop) {
      // Both targets go back to the same start before each code. Otherwise a code such as 0x0000
      // would wipe the target and the following ones would have little left to combine with.
      a.CopyFrom(start);
      b.CopyFrom(start);
      ASSERT_TRUE(EngBitBlt(a.so, src.so, mask.so, nullptr, nullptr, &r, &zero, &zero, &pat.bo, &org, rop));
      ASSERT_TRUE(refgdi::BitBlt(b.so, src.so, mask.so, {}, {}, r, zero, zero, &pat.bo, org, rop));
      ASSERT_EQ(Diff(a, b), "") << "format " << f << " rop " << std::hex << rop;
    }
  }
}

// Hand-built 4 x 4 cases on an 8-bit target: S, P and D are fixed images.
TEST_F(GdiDraw, ListedRopsOnHandBuiltImages) {
  const uint8_t S[16] = {0x00, 0xFF, 0x0F, 0xF0, 0x33, 0xCC, 0x55, 0xAA, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
  const uint8_t D[16] = {0xFF, 0x00, 0x3C, 0xC3, 0x0F, 0xF0, 0x99, 0x66, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
  const uint8_t P = 0x5A;
  struct Case {
    ROP4 rop;
    uint8_t (*f)(uint8_t s, uint8_t p, uint8_t d, bool m);
  };
  // Each function is the rop written out for one pixel, with m the mask bit. For 0xB8B8 at pixel
  // 4, S is 0x33, D is 0x0F and P is 0x5A: (0x33 & 0x0F) | (0xCC & 0x5A) = 0x03 | 0x48 = 0x4B.
  // Codes with two equal bytes ignore m although a mask is passed; the last one takes S where it
  // is 1.
  const Case kCases[] = {
      {0xCCCC, [](uint8_t s, uint8_t, uint8_t, bool) { return s; }},
      {0xF0F0, [](uint8_t, uint8_t p, uint8_t, bool) { return p; }},
      {0x0000, [](uint8_t, uint8_t, uint8_t, bool) { return uint8_t(0); }},
      {0xFFFF, [](uint8_t, uint8_t, uint8_t, bool) { return uint8_t(0xFF); }},
      {0x8888, [](uint8_t s, uint8_t, uint8_t d, bool) { return uint8_t(s & d); }},
      {0xEEEE, [](uint8_t s, uint8_t, uint8_t d, bool) { return uint8_t(s | d); }},
      {0x6666, [](uint8_t s, uint8_t, uint8_t d, bool) { return uint8_t(s ^ d); }},
      {0x5555, [](uint8_t, uint8_t, uint8_t d, bool) { return uint8_t(~d); }},
      {0x5A5A, [](uint8_t, uint8_t p, uint8_t d, bool) { return uint8_t(p ^ d); }},
      {0xB8B8, [](uint8_t s, uint8_t p, uint8_t d, bool) { return uint8_t((s & d) | (~s & p)); }},  // S ? D : P
      {0xE2E2, [](uint8_t s, uint8_t p, uint8_t d, bool) { return uint8_t((s & p) | (~s & d)); }},  // S ? P : D
      {0xAACC, [](uint8_t s, uint8_t, uint8_t d, bool m) { return m ? s : d; }},
  };
  for (const Case& c : kCases) {
    Surf t(4, 4, BMF_8BPP), s(4, 4, BMF_8BPP), m(4, 4, BMF_1BPP);
    for (int i = 0; i < 16; ++i) {
      refgdi::Put(t.so, i % 4, i / 4, D[i]);
      refgdi::Put(s.so, i % 4, i / 4, S[i]);
      refgdi::Put(m.so, i % 4, i / 4, (i % 3) == 0);
    }
    BRUSHOBJ brush{P, nullptr, 0};
    RECTL r = {0, 0, 4, 4};
    POINTL zero = {0, 0};
    ASSERT_TRUE(EngBitBlt(t.so, s.so, m.so, nullptr, nullptr, &r, &zero, &zero, &brush, &zero, c.rop)) << c.rop;
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(t.At(i % 4, i / 4), c.f(S[i], P, D[i], (i % 3) == 0)) << std::hex << c.rop << " pixel " << i;
  }
}

// The dual of a ROP3 (bits reversed and complemented) on inverted inputs gives the
// inverted output, for every code.
TEST_F(GdiDraw, DualRopsOnInvertedInputsInvertTheOutput) {
  // Inverting pattern, source and target turns truth-table index i into 7 - i, hence the reversal;
  // inverting the result is the complement. For 0x88 (S & D) the reversal is 0x11 and the
  // complement 0xEE (S | D), which is De Morgan's law. 0xCC, the plain copy, is its own dual.
  auto dual = [](uint32_t r) {
    uint32_t out = 0;
    for (int i = 0; i < 8; ++i) out |= ((r >> i) & 1) << (7 - i);
    return ~out & 0xFF;
  };
  std::mt19937 rng(3);
  Surf s(16, 1, BMF_8BPP), si(16, 1, BMF_8BPP), d(16, 1, BMF_8BPP), di(16, 1, BMF_8BPP);
  for (uint32_t r = 0; r < 256; ++r) {
    s.Randomize(rng);
    d.Randomize(rng);
    // The inverted copies have to be taken before the first blit, because d is both an input and
    // the output and is overwritten by it.
    for (LONG x = 0; x < 16; ++x) {
      refgdi::Put(si.so, x, 0, ~s.At(x, 0));
      refgdi::Put(di.so, x, 0, ~d.At(x, 0));
    }
    const uint8_t p = uint8_t(rng());
    BRUSHOBJ b{p, nullptr, 0}, bi{uint8_t(~p), nullptr, 0};
    RECTL all = {0, 0, 16, 1};
    POINTL zero = {0, 0};
    // Repeating the code in both bytes makes the rop independent of the mask, so no mask is
    // passed.
    ASSERT_TRUE(EngBitBlt(d.so, s.so, nullptr, nullptr, nullptr, &all, &zero, nullptr, &b, &zero, r | (r << 8)));
    const uint32_t rd = dual(r);
    ASSERT_TRUE(EngBitBlt(di.so, si.so, nullptr, nullptr, nullptr, &all, &zero, nullptr, &bi, &zero, rd | (rd << 8)));
    for (LONG x = 0; x < 16; ++x) ASSERT_EQ(di.At(x, 0), uint8_t(~d.At(x, 0))) << "rop " << r;
  }
}

TEST_F(GdiDraw, CopyBitsFromEverySourceFormatIntoTwentyFourBits) {
  // 3 x 2 sources; expected target pixels as 0x00RRGGBB.
  struct Case {
    const char* name;
    ULONG format;
    std::vector<uint32_t> pixels;  // raw source values
    Kind kind;
    // Palette colours, or for bit fields the red, green and blue masks in that order. Palette
    // colours have red in the low byte while the expected pixels have it in the high one, so entry
    // 0x102030 comes out as 0x302010.
    std::vector<ULONG> entries;
    std::vector<uint32_t> expected;
  };
  const std::vector<ULONG> two = {0x000000, 0xFFFFFF};
  const std::vector<ULONG> pal16 = {0x0000FF, 0x00FF00, 0xFF0000, 0x102030};
  // Narrow channels are scaled to 255 and rounded down. For 0x8410 red and blue are 16 * 255 / 31
  // = 131 (0x83) and green is 32 * 255 / 63 = 129 (0x81); repeating the high bits would give 0x84
  // and 0x82 instead. In the 32-bit cases the top byte lies outside the three masks and is
  // dropped.
  const Case kCases[] = {
      {"1-bit", BMF_1BPP, {1, 0, 1, 0, 0, 1}, Kind::kIndexed, two,
       {0xFFFFFF, 0, 0xFFFFFF, 0, 0, 0xFFFFFF}},
      {"4-bit", BMF_4BPP, {0, 1, 2, 3, 2, 1}, Kind::kIndexed, pal16,
       {0xFF0000, 0x00FF00, 0x0000FF, 0x302010, 0x0000FF, 0x00FF00}},
      {"8-bit", BMF_8BPP, {3, 2, 1, 0, 3, 3}, Kind::kIndexed, pal16,
       {0x302010, 0x0000FF, 0x00FF00, 0xFF0000, 0x302010, 0x302010}},
      {"16-bit 565", BMF_16BPP, {0xF800, 0x07E0, 0x001F, 0xFFFF, 0, 0x8410}, Kind::kBitFields, {0xF800, 0x07E0, 0x001F},
       {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0, 0x838183}},
      {"24-bit trivial", BMF_24BPP, {0x123456, 0xABCDEF, 0, 1, 2, 3}, Kind::kTrivial, {},
       {0x123456, 0xABCDEF, 0, 1, 2, 3}},
      {"32-bit blue low (kind 8)", BMF_32BPP, {0xFF123456, 0x00ABCDEF, 0x80000001, 0, 0, 0}, Kind::kBitFields,
       {0xFF0000, 0xFF00, 0xFF}, {0x123456, 0xABCDEF, 0x000001, 0, 0, 0}},
      {"32-bit red low (kind 4)", BMF_32BPP, {0xFF123456, 0x00ABCDEF, 0x80000001, 0, 0, 0}, Kind::kBitFields,
       {0xFF, 0xFF00, 0xFF0000}, {0x563412, 0xEFCDAB, 0x010000, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    Surf src(3, 2, c.format, false), t(5, 4, BMF_24BPP), ref(5, 4, BMF_24BPP);
    for (int i = 0; i < 6; ++i) refgdi::Put(src.so, i % 3, i / 3, c.pixels[i]);
    t.Fill(0x777777);
    ref.Fill(0x777777);
    Xlate x(c.kind, c.entries);
    // The 3 x 2 target area leaves a border of one pixel on every side of the 5 x 4 surface. The
    // final Diff checks that border as well as the copied pixels.
    RECTL r = {1, 1, 4, 3};
    POINTL zero = {0, 0};
    ASSERT_TRUE(EngCopyBits(t.so, src.so, nullptr, x.xo, &r, &zero)) << c.name;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.At(1 + i % 3, 1 + i / 3), c.expected[i]) << c.name << " pixel " << i;
    EXPECT_EQ(t.At(0, 0), 0x777777u);
    ASSERT_TRUE(refgdi::BitBlt(ref.so, src.so, nullptr, {}, x.ref, r, zero, zero, nullptr, zero, 0xCCCC));
    EXPECT_EQ(Diff(t, ref), "") << c.name;
  }
}

TEST_F(GdiDraw, EraseWritesTheValueTruncatedToTheDepth) {
  struct Case {
    ULONG format;
    ULONG colour;
    uint32_t expected;
  };
  // The colour is a raw pixel value and only its low bits are kept: 2 on a 1-bit surface gives 0
  // because bit 0 is clear, and 0x3A on 4 bits gives 0xA. It is not matched to black or white.
  const Case kCases[] = {{BMF_24BPP, 0xFFFFFFFF, 0xFFFFFF}, {BMF_8BPP, 0x1FF, 0xFF}, {BMF_1BPP, 1, 1},
                         {BMF_1BPP, 2, 0},                  {BMF_4BPP, 0x3A, 0xA}, {BMF_32BPP, 0x01020304, 0x01020304}};
  for (const Case& c : kCases) {
    Surf s(13, 3, c.format);
    s.Fill(0);
    // Columns 2 to 10 begin inside the first byte of a 1-bit row and end inside the second, so
    // neighbouring bits that share a byte with the fill must survive.
    RECTL r = {2, 1, 11, 3};
    ASSERT_TRUE(EngEraseSurface(s.so, &r, c.colour));
    for (LONG y = 0; y < 3; ++y)
      for (LONG x = 0; x < 13; ++x) {
        const bool in = x >= 2 && x < 11 && y >= 1;
        ASSERT_EQ(s.At(x, y), in ? c.expected : 0u) << c.format << " at " << x << "," << y;
      }
  }
}

TEST_F(GdiDraw, PaintFillsEachRectangleOfAComplexClip) {
  std::mt19937 rng(11);
  for (ULONG f : kFormats) {
    Surf a(20, 12, f), b(20, 12, f);
    a.Randomize(rng);
    b.CopyFrom(a);
    Pattern pat(f, 3, 5, rng);
    // The first two rectangles share columns 4 to 7 of rows 3 and 4. Painting that area twice
    // would cancel itself under XOR and NOT, so these mixes show whether the overlap is counted as
    // the reference counts it.
    Clip clip(Clip::kComplex, {{1, 1, 8, 5}, {4, 3, 15, 9}, {16, 0, 20, 12}});
    POINTL org = {-3, 2};
    // The targets are not reset between mixes, so each mix starts from the result of the one
    // before; a and b are known to be equal at that point.
    for (MIX mix : {R2_COPYPEN, R2_XORPEN, R2_NOT, MIX(9)}) {
      ASSERT_TRUE(EngPaint(a.so, clip.co, &pat.bo, &org, mix));
      ASSERT_TRUE(refgdi::Paint(b.so, clip.ref, &pat.bo, org, mix));
      ASSERT_EQ(Diff(a, b), "") << f << " mix " << mix;
    }
  }
}

// For idempotent operations a complex clip of r1 and r2 equals clipping to r1, then to r2.
TEST_F(GdiDraw, ComplexClipEqualsTheUnionOfItsRectangles) {
  std::mt19937 rng(5);
  // Pixels in both rectangles are drawn twice in b, so only codes whose second use changes nothing
  // fit here: S & (S & D) is still S & D. An XOR code such as 0x6666 would undo itself in the
  // overlap and fail the comparison.
  for (uint32_t rop : {0xF0F0u, 0x8888u, 0xEEEEu, 0x0000u, 0xCCCCu}) {
    Surf a(24, 16, BMF_24BPP), b(24, 16, BMF_24BPP), src(24, 16, BMF_24BPP);
    a.Randomize(rng);
    b.CopyFrom(a);
    src.Randomize(rng);
    const RECTL r1 = {2, 2, 14, 9}, r2 = {8, 5, 22, 15};
    Clip both(Clip::kComplex, {r1, r2}), c1(Clip::kRect, {r1}), c2(Clip::kRect, {r2});
    BRUSHOBJ brush{0x336699, nullptr, 0};
    RECTL all = {0, 0, 24, 16};
    POINTL zero = {0, 0};
    ASSERT_TRUE(EngBitBlt(a.so, src.so, nullptr, both.co, nullptr, &all, &zero, nullptr, &brush, &zero, rop));
    ASSERT_TRUE(EngBitBlt(b.so, src.so, nullptr, c1.co, nullptr, &all, &zero, nullptr, &brush, &zero, rop));
    ASSERT_TRUE(EngBitBlt(b.so, src.so, nullptr, c2.co, nullptr, &all, &zero, nullptr, &brush, &zero, rop));
    EXPECT_EQ(Diff(a, b), "") << std::hex << rop;
  }
}

TEST_F(GdiDraw, ClipEnumerationGivesDisjointRectanglesInTheAskedOrder) {
  // Overlapping input rectangles come back as disjoint ones covering the same pixels.
  const RECTL in[3] = {{0, 0, 10, 10}, {5, 5, 15, 15}, {20, 0, 22, 2}};
  CLIPOBJ* clip = RarivaGdiCreateComplexClip(in, 3);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->iDComplexity, DC_COMPLEX);
  EXPECT_EQ(clip->rclBounds.right, 22);
  EXPECT_EQ(clip->rclBounds.bottom, 15);
  // With a limit of 0 the call returns the full number of rectangles, kept in n to check the
  // batches against. Three inputs with an overlap split into more than two disjoint pieces, so a
  // limit of 2 gives the too-many value.
  const ULONG n = CLIPOBJ_cEnumStart(clip, FALSE, CT_RECTANGLES, CD_ANY, 0);
  EXPECT_EQ(CLIPOBJ_cEnumStart(clip, FALSE, CT_RECTANGLES, CD_ANY, 2), kClipEnumTooMany);
  for (ULONG dir : {CD_RIGHTDOWN, CD_LEFTUP}) {
    // Starting again rewinds the enumeration and sets the direction, which is needed on each pass
    // because the previous one read to the end.
    CLIPOBJ_cEnumStart(clip, FALSE, CT_RECTANGLES, dir, 0);
    // Two rectangles a call: the batches end with FALSE.
    struct {
      ULONG c;
      RECTL r[2];
    } buf;
    std::vector<RECTL> got;
    BOOL more;
    // The call that returns FALSE still delivers the last rectangles, so they are added before the
    // loop condition is tested. Stopping as soon as FALSE came back would lose the final batch.
    do {
      more = CLIPOBJ_bEnum(clip, sizeof(buf), reinterpret_cast<ULONG*>(&buf));
      ASSERT_LE(buf.c, 2u);
      got.insert(got.end(), buf.r, buf.r + buf.c);
    } while (more);
    ASSERT_EQ(got.size(), n);
    // Counting visits, and not just marking pixels, catches overlaps: a pixel of the region must
    // be counted exactly once. Pixel (7,7) lies in two input rectangles and still has to show 1.
    int cover[16][24] = {};
    for (const RECTL& r : got)
      for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x) ++cover[y][x];
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 24; ++x) {
        bool want = false;
        for (const RECTL& r : in) want |= x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        ASSERT_EQ(cover[y][x], want ? 1 : 0) << x << "," << y;
      }
    // The comparison is strict: rows first, then columns within a row, both reversed for the
    // upward direction. Two pieces with the same corner would fail it.
    for (size_t i = 1; i < got.size(); ++i)
      if (dir == CD_RIGHTDOWN) {
        EXPECT_TRUE(got[i - 1].top < got[i].top || (got[i - 1].top == got[i].top && got[i - 1].left < got[i].left));
      } else {
        EXPECT_TRUE(got[i - 1].top > got[i].top || (got[i - 1].top == got[i].top && got[i - 1].left > got[i].left));
      }
  }
  EngDeleteClip(clip);
  // A clip the driver fills itself is read from its bounds alone.
  CLIPOBJ* rect = EngCreateClip();
  rect->iDComplexity = DC_RECT;
  rect->rclBounds = {1, 2, 3, 4};
  EXPECT_EQ(CLIPOBJ_cEnumStart(rect, FALSE, CT_RECTANGLES, CD_ANY, 0), 1u);
  ENUMRECTS one{};
  EXPECT_FALSE(CLIPOBJ_bEnum(rect, sizeof(one), reinterpret_cast<ULONG*>(&one)));
  EXPECT_EQ(one.c, 1u);
  EXPECT_EQ(one.arcl[0].bottom, 4);
  EngDeleteClip(rect);
}

TEST_F(GdiDraw, RefusalsLeaveTheTargetUntouched) {
  Surf t(8, 8, BMF_24BPP), s(4, 4, BMF_24BPP), g(4, 4, BMF_8BPP), m(4, 4, BMF_1BPP);
  t.Fill(0x123456);
  RECTL r = {0, 0, 8, 8};
  POINTL zero = {0, 0}, far = {2, 2};
  BRUSHOBJ pattern_without_bits{kPatternBrush, nullptr, 0};
  CLIPOBJ bare{};  // a complex clip the engine did not make has no region to read
  bare.iDComplexity = DC_COMPLEX;
  bare.rclBounds = r;
  RECTL inverted = {8, 0, 0, 8};
  struct Case {
    const char* name;
    BOOL ok;
  };
  // The calls run while this table is being built, one after another on the same target, so the
  // pixel check at the end covers all of them together. Each breaks one condition: a 4 x 4 source
  // or mask cannot fill 8 x 8, 0x6666 needs a source, 0x00FF needs the whole mask, and mixes start
  // at 1.
  const Case kCases[] = {
      {"source reaching outside", EngBitBlt(t.so, s.so, nullptr, nullptr, nullptr, &r, &zero, nullptr, nullptr, nullptr, 0xCCCC)},
      {"no source", EngBitBlt(t.so, nullptr, nullptr, nullptr, nullptr, &r, &zero, nullptr, nullptr, nullptr, 0x6666)},
      {"format change without translation", EngBitBlt(t.so, g.so, nullptr, nullptr, nullptr, &r, &zero, nullptr, nullptr, nullptr, 0xCCCC)},
      {"mask reaching outside", EngBitBlt(t.so, nullptr, m.so, nullptr, nullptr, &r, nullptr, &far, nullptr, nullptr, 0x00FF)},
      {"pattern without realisation", EngBitBlt(t.so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &pattern_without_bits, nullptr, 0xF0F0)},
      {"unknown complex clip", EngBitBlt(t.so, nullptr, nullptr, &bare, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0x0000)},
      {"inverted rectangle", EngBitBlt(t.so, nullptr, nullptr, nullptr, nullptr, &inverted, nullptr, nullptr, nullptr, nullptr, 0x0000)},
      {"stretch source outside", EngStretchBlt(t.so, s.so, nullptr, nullptr, nullptr, nullptr, nullptr, &r, &r, nullptr, HALFTONE)},
      {"bad mix", EngPaint(t.so, nullptr, nullptr, nullptr, 0)},
  };
  for (const Case& c : kCases) {
    EXPECT_FALSE(c.ok) << c.name;
    EXPECT_STRNE(RarivaGdiLastRefusal(), "") << c.name;
  }
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) ASSERT_EQ(t.At(x, y), 0x123456u);
}

TEST_F(GdiDraw, BareBrushRecordsAndBrushColours) {
  // Exactly the 24 bytes of the record: reading past it would show under the sanitizers.
  auto* bare = static_cast<BRUSHOBJ*>(std::calloc(1, sizeof(BRUSHOBJ)));
  bare->iSolidColor = 1;
  Surf m(9, 2, BMF_1BPP);
  m.Fill(0);
  RECTL r = {0, 0, 9, 2};
  ASSERT_TRUE(EngBitBlt(m.so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, bare, nullptr, 0xF0F0));
  EXPECT_EQ(m.At(8, 1), 1u);
  // A 24-bit white on the mask is bit 0 of the value.
  bare->iSolidColor = 0xFFFFFF;
  ASSERT_TRUE(EngPaint(m.so, nullptr, bare, nullptr, R2_COPYPEN));
  EXPECT_EQ(m.At(0, 0), 1u);
  EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(bare), 0xFFFFFFu);
  std::free(bare);
  // A brush without a single colour, whether a pattern or null, reports all ones, a value no
  // 24-bit colour can take.
  std::mt19937 rng(1);
  Pattern pat(BMF_24BPP, 2, 2, rng);
  EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(&pat.bo), 0xFFFFFFFFu);
  EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(nullptr), 0xFFFFFFFFu);
}

TEST_F(GdiDraw, PoisonedBitmapsShowUnerasedMemory) {
  HBITMAP h = EngCreateBitmap({5, 2}, 0, BMF_24BPP, BMF_TOPDOWN | BMF_NOZEROINIT | BMF_USERMEM, nullptr);
  SURFOBJ* s = EngLockSurface(h);
  // The last byte of the buffer is checked to show that the poison reaches the end, row padding
  // included: five 24-bit pixels take 15 bytes and GDI pads rows to a multiple of 4.
  EXPECT_EQ(static_cast<uint8_t*>(s->pvBits)[s->cjBits - 1], kRarivaGdiPoison);
  EngUnlockSurface(s);
  EngDeleteSurface(h);
  // The switch is consulted when a bitmap is made, so a new one is needed after turning it off.
  // The same no-zero-init flag then yields zeroed memory.
  RarivaGdiPoisonNoZeroInit(FALSE);
  h = EngCreateBitmap({5, 2}, 0, BMF_24BPP, BMF_TOPDOWN | BMF_NOZEROINIT, nullptr);
  s = EngLockSurface(h);
  EXPECT_EQ(static_cast<uint8_t*>(s->pvBits)[0], 0);
  EngUnlockSurface(s);
  EngDeleteSurface(h);
}

TEST_F(GdiDraw, TranslationsTrivialTableAndDestinationPalette) {
  const ULONG grey[4] = {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF};
  const ULONG src[2] = {0x545454, 0xFFFFFF};
  // 0x545454 is one step per channel from grey 1, and white is grey 3 exactly. Only two source
  // entries exist, so looking up index 2 returns all ones instead of reading past the table.
  XLATEOBJ* x = RarivaGdiCreateXlateTo(XO_TABLE, PAL_INDEXED, src, 2, PAL_INDEXED, grey, 4, TRUE);
  ASSERT_NE(x->pulXlate, nullptr);
  EXPECT_EQ(x->pulXlate[0], 1u);  // nearest grey
  EXPECT_EQ(XLATEOBJ_iXlate(x, 1), 3u);
  EXPECT_EQ(XLATEOBJ_iXlate(x, 2), 0xFFFFFFFFu);
  ULONG out[4] = {};
  EXPECT_EQ(XLATEOBJ_cGetPalette(x, XO_DESTPALETTE, 4, out), 4u);
  EXPECT_EQ(out[2], 0xAAAAAAu);
  RarivaGdiDeleteXlate(x);
  // Trivial: the value masked to the destination's depth.
  XLATEOBJ* t = RarivaGdiCreateXlateTo(XO_TRIVIAL, PAL_INDEXED, grey, 4, PAL_INDEXED, grey, 2, TRUE);
  // A two-colour destination is one bit deep, so 0x1FF is cut to 1. The direct-colour translation
  // below keeps 24 bits, dropping the top byte, and has no destination palette to hand out.
  EXPECT_EQ(XLATEOBJ_iXlate(t, 0x1FF), 1u);
  RarivaGdiDeleteXlate(t);
  XLATEOBJ* b = RarivaGdiCreateXlate(XO_TRIVIAL, PAL_BGR, nullptr, 0, PAL_BGR, TRUE);
  EXPECT_EQ(XLATEOBJ_iXlate(b, 0xFF123456), 0x123456u);
  EXPECT_EQ(XLATEOBJ_cGetPalette(b, XO_DESTPALETTE, 4, out), 0u);
  RarivaGdiDeleteXlate(b);
}

// Without a translation a colour source lands on a 1-bit target as 1 where it is white and
// 0 for every other colour, on the row-at-a-time path and the general one alike; with
// another depth the format change is still refused.
TEST_F(GdiDraw, AColourSourceOntoOneBitReadsWhiteAsOne) {
  struct Case {
    ULONG format;
    uint32_t white, near_white;
  };
  // The near-white values differ from white in a single bit, so the whole colour has to be
  // compared. Taking the low bit alone would turn 0xFEFFFF into 1.
  const Case cases[] = {{BMF_24BPP, 0xFFFFFF, 0xFFFFFE}, {BMF_32BPP, 0xFFFFFF, 0xFEFFFF}, {BMF_8BPP, 0xFF, 0xFE}};
  for (const Case& c : cases) {
    for (const BOOL general : {FALSE, TRUE}) {
      // This switch is not part of the fixture, so it is set back by hand after the loops to keep
      // later tests on the normal paths.
      RarivaGdiGeneralPathsOnly(general);
      Surf src(12, 2, c.format), t(12, 2, BMF_1BPP);
      // Row 0 cycles through white, near-white and zero, so only every third pixel may become 1;
      // row 1 is white throughout. Twelve pixels also carry the 1-bit row into a second byte.
      for (LONG x = 0; x < 12; ++x) {
        refgdi::Put(src.so, x, 0, x % 3 == 0 ? c.white : x % 3 == 1 ? c.near_white : 0);
        refgdi::Put(src.so, x, 1, c.white);
      }
      t.Fill(0);
      RECTL r = {0, 0, 12, 2};
      POINTL zero = {0, 0};
      ASSERT_TRUE(EngBitBlt(t.so, src.so, nullptr, nullptr, nullptr, &r, &zero, nullptr, nullptr, nullptr, 0xCCCC));
      for (LONG x = 0; x < 12; ++x) {
        EXPECT_EQ(t.At(x, 0), x % 3 == 0 ? 1u : 0u) << c.format << " " << general << " " << x;
        EXPECT_EQ(t.At(x, 1), 1u);
      }
      // A transparent blit keyed on white leaves the white pixels alone.
      t.Fill(0);
      ASSERT_TRUE(EngTransparentBlt(t.so, src.so, nullptr, nullptr, &r, &r, 0, 0));
      for (LONG x = 0; x < 12; ++x) EXPECT_EQ(t.At(x, 0), x % 3 == 0 ? 1u : 0u);
    }
  }
  RarivaGdiGeneralPathsOnly(FALSE);
  Surf src(4, 4, BMF_24BPP), t(4, 4, BMF_4BPP);
  RECTL r = {0, 0, 4, 4};
  POINTL zero = {0, 0};
  EXPECT_FALSE(EngBitBlt(t.so, src.so, nullptr, nullptr, nullptr, &r, &zero, nullptr, nullptr, nullptr, 0xCCCC));
}

TEST_F(GdiDraw, TimeInTheEngineIsCounted) {
  // The counter must strictly increase, so the erase covers a surface large enough to take
  // measurable time. The year check below relies on the machine's clock being set.
  Surf t(512, 512, BMF_24BPP);
  const ULONGLONG before = RarivaGdiEngNanoseconds();
  RECTL r = {0, 0, 512, 512};
  ASSERT_TRUE(EngEraseSurface(t.so, &r, 0));
  EXPECT_GT(RarivaGdiEngNanoseconds(), before);
  ENG_TIME_FIELDS now{};
  EngQueryLocalTime(&now);
  EXPECT_GE(now.usYear, 2000);
  EXPECT_FALSE(EngCheckAbort(t.so));
}

}  // namespace
