// The row-at-a-time paths of the blits against the general pixel-by-pixel path, byte for byte
// over whole bitmaps (row padding included), and against the reference renderer.
#include <gtest/gtest.h>

#include <memory>

#include "tests/platform/gdi/gdi_fixture.h"

namespace {

using gdi_test::Clip;
using gdi_test::Diff;
using gdi_test::Surf;
using gdi_test::Xlate;
using Kind = refgdi::Xlate::Kind;

constexpr ULONG kAll[] = {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_16BPP, BMF_24BPP, BMF_32BPP};

bool RefSupports(ULONG f) { return f != BMF_16BPP && f != BMF_32BPP; }

bool SameBytes(const Surf& a, const Surf& b) {
  return a.so->cjBits == b.so->cjBits && std::memcmp(a.so->pvBits, b.so->pvBits, a.so->cjBits) == 0;
}

// Runs the blit on three copies of one start: row paths, general path, reference.
struct Copies {
  const Surf& start;
  Surf fast, general, ref;
  explicit Copies(const Surf& s)
      : start(s), fast(s.W(), s.H(), s.so->iBitmapFormat), general(s.W(), s.H(), s.so->iBitmapFormat),
        ref(s.W(), s.H(), s.so->iBitmapFormat) {
    std::memcpy(fast.so->pvBits, s.so->pvBits, s.so->cjBits);
    std::memcpy(general.so->pvBits, s.so->pvBits, s.so->cjBits);
    std::memcpy(ref.so->pvBits, s.so->pvBits, s.so->cjBits);
  }
};

class GdiRowPaths : public ::testing::Test {
 protected:
  void TearDown() override { RarivaGdiGeneralPathsOnly(FALSE); }
};

// Every source and target depth, the translations they take (an indexed palette shorter than
// the source's depth makes some pixels untranslatable), the copy and the rops around it,
// clips of each kind, source origins on every sub-byte phase.
TEST_F(GdiRowPaths, BitBltMatchesTheGeneralPathByteForByte) {
  std::mt19937 rng(28);
  const uint32_t kRops[] = {0xCCCC, 0x8888, 0xEEEE, 0x6666, 0x3333, 0xF0F0, 0xB8B8, 0xCCAA, 0xAACC};
  int cases = 0;
  for (ULONG tf : kAll)
    for (ULONG sf : kAll)
      for (int xk = 0; xk < 4; ++xk) {
        const LONG w = 23, h = 7;
        Surf start(w, h, tf), src(w + 9, h + 3, sf), mask(w + 2, h + 2, BMF_1BPP);
        start.Randomize(rng);
        src.Randomize(rng);
        mask.Randomize(rng);
        const uint32_t tb = start.Bpp(), sb = src.Bpp();
        std::vector<ULONG> dst_pal;
        if (tb <= 8) dst_pal = gdi_test::RandomPalette(rng, size_t{1} << tb);
        const ULONG dst_type = tb <= 8 ? PAL_INDEXED : PAL_BGR;
        std::unique_ptr<Xlate> x;
        bool short_palette = false;
        if (xk == 0 && sf == tf) {
          x = std::make_unique<Xlate>(Kind::kTrivial, std::vector<ULONG>{});
        } else if (xk == 1 && sf == tf) {
          x = std::make_unique<Xlate>(Kind::kNone, std::vector<ULONG>{});
        } else if (sb <= 8) {
          // xk 2: a full palette; 3: a short one (untranslatable pixels), or a table.
          const size_t n = xk == 3 && sb > 1 ? (size_t{1} << sb) - 1 : size_t{1} << sb;
          if (xk == 3 && sb == 8 && tb <= 8) {
            std::vector<ULONG> table(256);
            for (ULONG& e : table) e = rng() & (tb >= 32 ? 0xFFFFFFFFu : (1u << tb) - 1);
            x = std::make_unique<Xlate>(Kind::kTable, table);
          } else {
            x = std::make_unique<Xlate>(Kind::kIndexed, gdi_test::RandomPalette(rng, n), dst_type, dst_pal);
            short_palette = n < (size_t{1} << sb);
          }
        } else {
          x = std::make_unique<Xlate>(Kind::kBgr, std::vector<ULONG>{}, dst_type, dst_pal);
        }
        for (uint32_t rop : kRops)
          for (int ck = 0; ck < 3; ++ck)
            for (LONG sx : {0, 1, 3, 6}) {
              std::unique_ptr<Clip> clip;
              if (ck != 0)
                clip = std::make_unique<Clip>(ck, std::vector<RECTL>{{2, 1, 19, 6}, {0, 3, 9, 7}, {15, 0, 23, 2}});
              BRUSHOBJ brush{static_cast<ULONG>(rng()), nullptr, 0};
              RECTL d = {1 + sx % 2, 0, w - 1, h - sx % 3};
              const RECTL dref = d;
              POINTL sp = {sx, 2}, mp = {1, 1}, org = {3, 1};
              Copies r(start);
              RarivaGdiGeneralPathsOnly(FALSE);
              const BOOL ok_fast = EngBitBlt(r.fast.so, src.so, mask.so, clip ? clip->co : nullptr, x->xo, &d, &sp,
                                             &mp, &brush, &org, rop);
              RarivaGdiGeneralPathsOnly(TRUE);
              const BOOL ok_general = EngBitBlt(r.general.so, src.so, mask.so, clip ? clip->co : nullptr, x->xo,
                                                &d, &sp, &mp, &brush, &org, rop);
              RarivaGdiGeneralPathsOnly(FALSE);
              const std::string what = "target " + std::to_string(tb) + " source " + std::to_string(sb) +
                                       " xlate " + std::to_string(xk) + " rop " + std::to_string(rop) + " clip " +
                                       std::to_string(ck) + " sx " + std::to_string(sx);
              ASSERT_EQ(ok_fast, ok_general) << what;
              ASSERT_TRUE(SameBytes(r.fast, r.general)) << what;
              // The reference refuses a short palette for any pixel of the rectangle, the engine
              // only for those it reads (inside the clip): compared where nothing is refused.
              if (RefSupports(tf) && RefSupports(sf) && !short_palette) {
                const bool ok_ref = refgdi::BitBlt(r.ref.so, src.so, mask.so, clip ? clip->ref : refgdi::Clip{},
                                                   x->ref, dref, sp, mp, &brush, org, rop);
                ASSERT_EQ(ok_fast != FALSE, ok_ref) << what;
                ASSERT_EQ(Diff(r.fast, r.ref), "") << what;
              }
              ++cases;
            }
      }
  EXPECT_GT(cases, 0);
}

// Copies of 8-bit indexed sources onto 8- and 24-bit targets, one pass a row: every width
// from a single pixel up (a 24-bit pixel written as four bytes must not spill past the span
// end), random rectangles and clips of each kind, palette and table translations.
TEST_F(GdiRowPaths, IndexedCopiesOfEveryWidthMatchTheGeneralPath) {
  std::mt19937 rng(91);
  for (ULONG tf : {BMF_8BPP, BMF_24BPP})
    for (int round = 0; round < 60; ++round) {
      const LONG w = 1 + LONG(rng() % 41), h = 1 + LONG(rng() % 6);
      Surf start(w, h, tf), src(w + 5, h + 2, BMF_8BPP);
      start.Randomize(rng);
      src.Randomize(rng);
      const bool table = tf == BMF_8BPP && round % 3 == 0;
      std::vector<ULONG> entries = gdi_test::RandomPalette(rng, 256);
      if (table)
        for (ULONG& e : entries) e &= 0xFF;
      Xlate x(table ? Kind::kTable : Kind::kIndexed, entries, tf == BMF_8BPP ? PAL_INDEXED : PAL_BGR,
              tf == BMF_8BPP ? gdi_test::RandomPalette(rng, 256) : std::vector<ULONG>{});
      const int ck = round % 3;
      std::unique_ptr<Clip> clip;
      if (ck != 0)
        clip = std::make_unique<Clip>(ck, std::vector<RECTL>{gdi_test::RandomRect(rng, w, h, 2),
                                                             gdi_test::RandomRect(rng, w, h, 2)});
      RECTL d = gdi_test::RandomRect(rng, w, h);
      if (round % 4 == 0) d = {0, 0, w, h};
      POINTL sp = {LONG(rng() % 6), LONG(rng() % 3)};
      Copies r(start);
      RarivaGdiGeneralPathsOnly(FALSE);
      const BOOL ok_fast = EngCopyBits(r.fast.so, src.so, clip ? clip->co : nullptr, x.xo, &d, &sp);
      RarivaGdiGeneralPathsOnly(TRUE);
      const BOOL ok_general = EngCopyBits(r.general.so, src.so, clip ? clip->co : nullptr, x.xo, &d, &sp);
      RarivaGdiGeneralPathsOnly(FALSE);
      const std::string what = "target " + std::to_string(tf) + " round " + std::to_string(round);
      ASSERT_EQ(ok_fast, ok_general) << what;
      ASSERT_TRUE(SameBytes(r.fast, r.general)) << what;
    }
}

// Area-averaging stretches of indexed sources (palette colours looked up once a call) onto
// every target depth, growing and shrinking, mirrored, clipped, with untranslatable pixels.
TEST_F(GdiRowPaths, HalftoneStretchesOfIndexedSourcesMatchTheGeneralPath) {
  std::mt19937 rng(33);
  for (ULONG tf : kAll)
    for (ULONG sf : {BMF_1BPP, BMF_4BPP, BMF_8BPP})
      for (int pk = 0; pk < 3; ++pk) {
        Surf start(29, 13, tf), src(17, 11, sf);
        start.Randomize(rng);
        src.Randomize(rng);
        const uint32_t tb = start.Bpp(), sb = src.Bpp();
        std::vector<ULONG> dst_pal;
        if (tb <= 8) dst_pal = gdi_test::RandomPalette(rng, size_t{1} << tb);
        // pk 0: a full palette; 1: one entry short; 2: a table (no source colours).
        const size_t n = pk == 1 ? (size_t{1} << sb) - 1 : size_t{1} << sb;
        std::vector<ULONG> entries = gdi_test::RandomPalette(rng, n);
        if (pk == 2)
          for (ULONG& e : entries) e &= (tb >= 32 ? 0xFFFFFFFFu : (1u << tb) - 1);
        Xlate x(pk == 2 ? Kind::kTable : Kind::kIndexed, entries, tb <= 8 ? PAL_INDEXED : PAL_BGR, dst_pal);
        for (RECTL dest : {RECTL{1, 2, 27, 12}, RECTL{3, 1, 12, 7}, RECTL{27, 12, 1, 0}, RECTL{0, 0, 29, 13}})
          for (int ck = 0; ck < 3; ++ck) {
            std::unique_ptr<Clip> clip;
            if (ck != 0)
              clip = std::make_unique<Clip>(ck, std::vector<RECTL>{{2, 1, 19, 9}, {0, 6, 9, 13}, {15, 0, 29, 4}});
            RECTL s = {2, 1, 15, 10};
            POINTL org = {1, 2};
            Copies r(start);
            RECTL d = dest;
            const BOOL ok_fast = EngStretchBlt(r.fast.so, src.so, nullptr, clip ? clip->co : nullptr, x.xo, nullptr,
                                               &org, &d, &s, nullptr, HALFTONE);
            RarivaGdiGeneralPathsOnly(TRUE);
            const BOOL ok_general = EngStretchBlt(r.general.so, src.so, nullptr, clip ? clip->co : nullptr, x.xo,
                                                  nullptr, &org, &d, &s, nullptr, HALFTONE);
            RarivaGdiGeneralPathsOnly(FALSE);
            const std::string what = "target " + std::to_string(tb) + " source " + std::to_string(sb) + " palette " +
                                     std::to_string(pk) + " clip " + std::to_string(ck) + " dest " +
                                     std::to_string(dest.left) + "," + std::to_string(dest.top);
            ASSERT_EQ(ok_fast, ok_general) << what;
            ASSERT_TRUE(SameBytes(r.fast, r.general)) << what;
          }
      }
}

// A copy within one bitmap reads the source as it was before the first write, on both paths.
TEST_F(GdiRowPaths, OverlappingCopiesWithinOneBitmapMatch) {
  std::mt19937 rng(5);
  for (ULONG f : kAll)
    for (POINTL shift : {POINTL{3, 1}, POINTL{-3, -1}, POINTL{5, 0}, POINTL{-1, 0}}) {
      Surf start(31, 9, f);
      start.Randomize(rng);
      Copies r(start);
      std::vector<ULONG> pal = gdi_test::RandomPalette(rng, size_t{1} << std::min<uint32_t>(start.Bpp(), 8));
      Xlate x(start.Bpp() <= 8 ? Kind::kIndexed : Kind::kBgr, start.Bpp() <= 8 ? pal : std::vector<ULONG>{},
              start.Bpp() <= 8 ? PAL_INDEXED : PAL_BGR, start.Bpp() <= 8 ? pal : std::vector<ULONG>{});
      for (XLATEOBJ* xo : {static_cast<XLATEOBJ*>(nullptr), x.xo}) {
        RECTL d = {6 + shift.x, 2 + shift.y, 24 + shift.x, 7 + shift.y};
        POINTL sp = {6, 2};
        RarivaGdiGeneralPathsOnly(FALSE);
        ASSERT_TRUE(EngCopyBits(r.fast.so, r.fast.so, nullptr, xo, &d, &sp));
        RarivaGdiGeneralPathsOnly(TRUE);
        ASSERT_TRUE(EngCopyBits(r.general.so, r.general.so, nullptr, xo, &d, &sp));
        RarivaGdiGeneralPathsOnly(FALSE);
        ASSERT_TRUE(SameBytes(r.fast, r.general)) << "format " << f << " shift " << shift.x << "," << shift.y;
      }
    }
}

}  // namespace
