// The line protocol end to end: set-up codes, interpolation on designed images, invariants
// over every integer ratio, and band independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "platform/testing.h"
#include "tests/driver/imaging/scaler_harness.h"

namespace {

// Drives the scaler through its call sequence of create, geometry, window, lines, release and
// destroy, and checks result codes, pixels and held buffers. Small pixel functions are turned into
// interleaved source images by the maker below; most pixel tests pass these to ScaleImage, which
// runs the sequence and returns the enlarged picture. The other tests call the scaler directly, to
// provoke refusals, place windows or look at its fields. Order matters throughout: a geometry must
// be set before a window, a window before lines, and a successful geometry released before the
// next one.
ScalerImage Make(uint32_t w, uint32_t h, uint32_t ch, uint8_t (*f)(uint32_t x, uint32_t y, uint32_t p)) {
  ScalerImage im;
  im.w = w, im.h = h, im.ch = ch;
  im.px.resize(static_cast<size_t>(w) * h * ch);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t p = 0; p < ch; ++p) im.px[(static_cast<size_t>(y) * w + x) * ch + p] = f(x, y, p);
    }
  }
  return im;
}

// Planes get 90, 130 and 170, so a value that leaks from one plane into another shows up even in a
// flat image.
uint8_t Flat(uint32_t, uint32_t, uint32_t p) { return static_cast<uint8_t>(90 + 40 * p); }
// Text-like two-level art: strokes, a diagonal and a dot.
uint8_t TwoLevel(uint32_t x, uint32_t y, uint32_t p) {
  const bool ink = (x % 7 == 2) || (y % 9 == 4 && x > 3) || (x + 2 * y) % 11 == 0 || (x == 5 && y == 5);
  // Ink is 20, 30, 40 and paper 230, 225, 220 for planes 0 to 2. The range tests below repeat
  // these formulas as their bounds, so both must change together.
  return static_cast<uint8_t>(ink ? 20 + 10 * p : 230 - 5 * p);
}
// Keep images at most 11 columns wide: column 10 gives 240, but column 11 would give 260 and wrap
// to 4, turning the ramp into an edge.
uint8_t RampX(uint32_t x, uint32_t, uint32_t) { return static_cast<uint8_t>(40 + 20 * x); }
// Values stay within 100 to 106, a spread small enough for the classifier to call every
// neighbourhood flat or nearly flat.
uint8_t NearFlat(uint32_t x, uint32_t y, uint32_t) { return static_cast<uint8_t>(100 + ((x * 3 + y * 5) % 7)); }
// The largest image made from this is 40 x 30 with three planes, whose last value is 30 + 117 + 58
// + 2 = 207, so the ramp never wraps.
uint8_t SmoothRamp(uint32_t x, uint32_t y, uint32_t p) { return static_cast<uint8_t>(30 + 3 * x + 2 * y + p); }

// Walks one scaler through accepted and refused calls in sequence. Each step relies on the state
// the previous one left, 1 for no geometry and 2 for geometry set, so steps can't be reordered
// freely.
TEST(ScalerSetup, ResultCodesOfTheSetUpCalls) {
  Scaler* s = nullptr;
  EXPECT_EQ(ScalerCreate(&s, 0, 0, 2), kScalerBadParameter);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
  EXPECT_EQ(ScalerState(s), 1);
  struct Case {
    uint32_t sw, sh, dw, dh, ch, bits, layout, combine;
    int code;
  };
  // The last three rows pin the limit on the enlargement quotient: 40000 / 1 and 327680 / 10 =
  // 32768 are refused, while 327670 / 10 = 32767 is the largest that passes.
  const Case kCases[] = {
      {0x80000000u, 10, 20, 20, 1, 8, 0, 2, kScalerSourceSize},
      {0, 10, 20, 20, 1, 8, 0, 2, kScalerSourceSize},
      {10, 10, 0x80000000u, 20, 1, 8, 0, 2, kScalerDestSize},
      {10, 10, 20, 0, 1, 8, 0, 2, kScalerDestSize},
      {10, 10, 20, 20, 2, 16, 0, 2, kScalerBadParameter},
      {10, 10, 20, 20, 3, 8, 0, 2, kScalerBadParameter},
      {10, 10, 20, 20, 3, 24, 3, 2, kScalerBadParameter},
      {10, 10, 20, 20, 3, 24, 0, 3, kScalerBadParameter},
      {1, 10, 40000, 20, 1, 8, 0, 2, kScalerDestSize},  // an entry past 32767
      {10, 10, 327680, 20, 1, 8, 0, 2, kScalerDestSize}, // entries of 32768 would read negative
      {10, 10, 327670, 20, 1, 8, 0, 2, kScalerOk},       // 32767 each
  };
  for (const Case& c : kCases) {
    const int rc = ScalerSetGeometry(s, c.sw, c.sh, c.dw, c.dh, c.ch, c.bits, c.layout, c.combine);
    EXPECT_EQ(rc, c.code) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
    EXPECT_EQ(ScalerState(s), c.code == kScalerOk ? 2 : 1);
    // A refused geometry leaves state 1, ready for the next case; an accepted one has to be
    // released or the next case would get kScalerWrongState.
    if (rc == kScalerOk) ScalerRelease(s);
  }
  uint32_t a, b, c, d;
  EXPECT_EQ(ScalerSetWindow(s, 0, 0, 1, 1, &a, &b, &c, &d), kScalerWrongState);
  ASSERT_EQ(ScalerSetGeometry(s, 10, 10, 40, 40, 3, 24, 0, 2), kScalerOk);
  // A geometry can't be replaced in place, even by an identical one, and a line is refused until a
  // window has been set.
  EXPECT_EQ(ScalerSetGeometry(s, 10, 10, 40, 40, 3, 24, 0, 2), kScalerWrongState);
  EXPECT_EQ(ScalerProcessLine(s, nullptr, nullptr), kScalerWrongState);
  // The destination is 40 x 40. The windows start just past the right or bottom edge, end one past
  // it (30 + 11 and 39 + 2 are both 41), or have no width.
  const uint32_t kBadWindows[][4] = {{40, 0, 1, 1}, {0, 40, 1, 1}, {30, 0, 11, 1}, {0, 39, 1, 2}, {0, 0, 0, 4}};
  for (const auto& w : kBadWindows) {
    EXPECT_EQ(ScalerSetWindow(s, w[0], w[1], w[2], w[3], &a, &b, &c, &d), kScalerBadParameter);
    EXPECT_EQ(ScalerState(s), 1);  // released
    // The refused window dropped the geometry, so each pass sets it again. The last pass leaves
    // one set, which the release after the loop undoes.
    ASSERT_EQ(ScalerSetGeometry(s, 10, 10, 40, 40, 3, 24, 0, 2), kScalerOk);
  }
  // A line too long for the ring (19) or the output (21): the caller releases.
  ScalerRelease(s);
  ASSERT_EQ(ScalerSetGeometry(s, 33000, 10, 66000, 40, 1, 8, 0, 2), kScalerOk);
  // The ratio is 2, so the full width needs all 33000 source columns. This refusal, unlike that of
  // a bad window, keeps the geometry: the narrower window on the next line succeeds without
  // setting it again.
  EXPECT_EQ(ScalerSetWindow(s, 0, 0, 66000, 4, &a, &b, &c, &d), kScalerSourceSize);
  EXPECT_EQ(ScalerSetWindow(s, 0, 0, 30000, 4, &a, &b, &c, &d), kScalerOk);
  ScalerRelease(s);
  ASSERT_EQ(ScalerSetGeometry(s, 10000, 10, 30000, 40, 3, 24, 0, 2), kScalerOk);
  // At ratio 3 the window needs only about 8000 source columns, but its output line is 24000 x 3 =
  // 72000 bytes, so the destination is what fails.
  EXPECT_EQ(ScalerSetWindow(s, 0, 0, 24000, 4, &a, &b, &c, &d), kScalerDestSize);
  ScalerRelease(s);
  // After release no buffer is held; the flush before any line reports 16.
  for (uint8_t* slot : s->slots) EXPECT_EQ(slot, nullptr);
  ASSERT_EQ(ScalerSetGeometry(s, 10, 10, 40, 40, 1, 8, 0, 2), kScalerOk);
  ASSERT_EQ(ScalerSetWindow(s, 0, 0, 40, 40, &a, &b, &c, &d), kScalerOk);
  uint8_t out[40];
  EXPECT_EQ(ScalerFlush(s, out), kScalerWrongState);
  ScalerDestroy(s);
}

// Sizes given at creation make the scaler persistent: its buffers are allocated then and reused,
// so later geometries and windows must fit them.
TEST(ScalerSetup, PersistentModeRefusesWhatItsBuffersCannotHold) {
  Scaler* s = nullptr;
  ASSERT_EQ(ScalerCreate(&s, 20, 20, 0), kScalerOk);  // buffers for 11 columns
  EXPECT_TRUE(s->persistent);
  EXPECT_EQ(ScalerSetGeometry(s, 30, 30, 20, 20, 1, 8, 0, 2), kScalerPersistentRatio);
  // The width doubles but the height shrinks from 10 to 8; a reduction in one direction is enough
  // to be refused.
  EXPECT_EQ(ScalerSetGeometry(s, 30, 10, 60, 8, 1, 8, 0, 2), kScalerPersistentRatio);
  ASSERT_EQ(ScalerSetGeometry(s, 30, 30, 90, 90, 1, 8, 0, 2), kScalerOk);
  uint32_t a, b, c, d;
  EXPECT_EQ(ScalerSetWindow(s, 0, 0, 90, 9, &a, &b, &c, &d), kScalerSourceSize);  // 30 columns
  EXPECT_EQ(ScalerSetWindow(s, 0, 0, 30, 9, &a, &b, &c, &d), kScalerOk);          // 10 columns
  ScalerRelease(s);
  // Release keeps the ring here, whereas a scaler created with zero sizes ends up with every slot
  // null after release.
  EXPECT_NE(s->slots[kSlotRing], nullptr);  // kept
  ScalerDestroy(s);
}

TEST(ScalerSetup, QuotientsOfTwentyBothWaysSwitchToDirectMeans) {
  struct Case {
    uint32_t qx, qy;
    bool large;
  };
  // Both quotients must reach 20. The pairs 19 x 25 and 25 x 19 show that one large direction
  // doesn't switch the steps, and 20 x 20 that the limit itself counts.
  const Case kCases[] = {{20, 20, true}, {19, 25, false}, {25, 19, false}, {24, 30, true}, {2, 2, false}};
  for (const Case& c : kCases) {
    Scaler* s = nullptr;
    ASSERT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
    ASSERT_EQ(ScalerSetGeometry(s, 10, 10, 10 * c.qx, 10 * c.qy, 1, 8, 0, 2), kScalerOk);
    EXPECT_EQ(s->steps.vert == ScalerVertLarge, c.large) << c.qx << "x" << c.qy;
    EXPECT_EQ(s->steps.write == ScalerWriteLarge, c.large) << c.qx << "x" << c.qy;
    // The smoothing step depends on the single channel here, not on the quotients, so it is the
    // same in every case.
    EXPECT_EQ(s->steps.smooth == ScalerSmoothPlanes, true);
    ScalerDestroy(s);
  }
}

TEST(ScalerInterpolate, RunsOfDesignedImages) {
  // A soft horizontal ramp (code 5, linear on the pixels): x5 puts each source value on its
  // run's middle pixel; x4 puts the two middle pixels half an increment (5) either side of 80:
  // increments -21 / 4 = -5 and 21 / 4 = 5, the left half shifted by -5 >> 1 = -3.
  const ScalerImage ramp = Make(9, 9, 1, RampX);
  const ScalerImage five = ScaleImage(ramp, 45, 45);
  // Source column x covers output columns 5x to 5x + 4, with its middle at 5x + 2: column 3, value
  // 100, must appear at 17. The two outermost columns on each side are left out because their
  // neighbourhoods include repeated edge pixels.
  for (uint32_t x = 2; x < 7; ++x) {
    for (uint32_t y = 0; y < 45; ++y) ASSERT_EQ(five.at(x * 5 + 2, y), ramp.at(x, 0)) << x << "," << y;
  }
  const ScalerImage four = ScaleImage(ramp, 36, 36);
  const uint8_t kRun[] = {73, 78, 83, 88};
  // Output columns 8 to 11 are the run of source column 2, value 80. Row 17 is merely an inner
  // row, as the ramp is the same in all of them.
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(four.at(8 + k, 17), kRun[k]) << k;
  // Nearly flat (code 0): 2 -> 4 makes copies, both ways.
  const ScalerImage near = Make(10, 10, 1, NearFlat);
  const ScalerImage two = ScaleImage(near, 20, 20);
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(two.at(x, y), near.at(x / 2, y / 2)) << x << "," << y;
  }
  // Equal widths (h = 0): every column is the source value itself.
  const ScalerImage same = ScaleImage(ramp, 9, 27);
  for (uint32_t y = 0; y < 27; ++y) {
    for (uint32_t x = 0; x < 9; ++x) ASSERT_EQ(same.at(x, y), ramp.at(x, 0)) << x << "," << y;
  }
}

TEST(ScalerInterpolate, FlatStaysFlatAndTwoLevelsStayBetweenTheirLevels) {
  for (uint32_t ch : {1u, 3u}) {
    const ScalerImage flat = Make(9, 8, ch, Flat);
    const ScalerImage art = Make(12, 10, ch, TwoLevel);
    for (uint32_t qx = 2; qx <= 24; ++qx) {
      // Every vertical quotient is tried when qx is a multiple of 3, otherwise only 2, 7, 12, 17
      // and 22, which keeps the sweep short. Both ranges pass 20, so the direct-mean steps are
      // covered too.
      for (uint32_t qy = 2; qy <= 24; qy += (qx % 3 == 0 ? 1 : 5)) {
        const ScalerImage f = ScaleImage(flat, 9 * qx, 8 * qy);
        for (size_t i = 0; i < f.px.size(); ++i) ASSERT_EQ(f.px[i], 90 + 40 * (i % ch)) << qx << "x" << qy << " @" << i;
        // The added remainders make most sizes uneven multiples: qx 4 and qy 7 give 50 x 71 from
        // 12 x 10, so some source pixels get longer runs than others.
        const ScalerImage a = ScaleImage(art, 12 * qx + qy % 5, 10 * qy + qx % 3);
        for (size_t i = 0; i < a.px.size(); ++i) {
          const uint32_t p = static_cast<uint32_t>(i % ch);
          ASSERT_GE(a.px[i], 20 + 10 * p) << ch << ":" << qx << "x" << qy << " @" << i;
          ASSERT_LE(a.px[i], 230 - 5 * p) << ch << ":" << qx << "x" << qy << " @" << i;
        }
      }
    }
  }
}

TEST(ScalerInterpolate, BandsGiveTheOneWindowOutput) {
  const ScalerImage kImages[] = {Make(40, 30, 3, TwoLevel), Make(40, 30, 1, TwoLevel), Make(40, 30, 3, SmoothRamp),
                                 Make(33, 21, 1, Flat)};
  for (const ScalerImage& im : kImages) {
    for (uint32_t q : {2u, 4u, 7u}) {
      // The extra row makes the height uneven: 30 lines at 4 give 121 rows, which bands of 7 split
      // into seventeen full windows and one of 2 rows. A band of 256 exceeds every height here and
      // so gives a single window.
      const ScalerImage whole = ScaleImage(im, im.w * q, im.h * q + 1);
      for (uint32_t band : {7u, 64u, 256u}) {
        const ScalerImage banded = ScaleImage(im, im.w * q, im.h * q + 1, band);
        ASSERT_EQ(banded.px, whole.px) << im.ch << " x" << q << " band " << band;
      }
    }
  }
}

TEST(ScalerInterpolate, WindowsInsideRunsAndAcrossTheDestination) {
  // A window anywhere equals the same part of the whole destination, also when it starts
  // and ends inside source pixels' runs.
  const ScalerImage im = Make(23, 17, 3, SmoothRamp);
  // The whole is 71 x 71, so the window at 70, 70 is its last pixel and the one at 33, 20 ends
  // exactly in the bottom right corner.
  const ScalerImage whole = ScaleImage(im, 23 * 3 + 2, 17 * 4 + 3);
  Scaler* s = nullptr;
  ASSERT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
  const uint32_t kWindows[][4] = {{0, 0, 71, 71}, {5, 7, 13, 9}, {1, 1, 1, 1}, {70, 70, 1, 1}, {33, 20, 38, 51}};
  for (const auto& w : kWindows) {
    ASSERT_EQ(ScalerSetGeometry(s, im.w, im.h, whole.w, whole.h, 3, 24, 0, 2), kScalerOk);
    uint32_t first, below, cols, lines;
    ASSERT_EQ(ScalerSetWindow(s, w[0], w[1], w[2], w[3], &first, &below, &cols, &lines), kScalerOk);
    std::vector<uint8_t> out(static_cast<size_t>(w[2]) * w[3] * 3, 0);
    // Lines are supplied from the top of the context the window asked for: below counts the source
    // lines left under it, so subtracting it and lines from the height gives the first.
    uint32_t sy = im.h - below - lines, oy = 0;
    const uint8_t* line = &im.px[(static_cast<size_t>(sy) * im.w + first) * 3];
    for (int r = 0; r != kScalerDone;) {
      // Once all rows are written another call may still be needed to report the end; the index
      // then falls back to row 0 so the pointer stays inside the buffer.
      r = ScalerProcessLine(s, line, &out[static_cast<size_t>(oy < w[3] ? oy : 0) * w[2] * 3]);
      ASSERT_TRUE(r >= 1 && r <= 4);
      // Bit 1 asks for the next source line and bit 2 says an output row was completed; 3 means
      // both. Without bit 1 the next call gets null, since no new line is due.
      line = (r & 1) ? &im.px[(static_cast<size_t>(++sy) * im.w + first) * 3] : nullptr;
      if (r != kScalerDone && (r & 2)) ++oy;
    }
    ASSERT_EQ(oy, w[3]);
    for (uint32_t y = 0; y < w[3]; ++y) {
      for (uint32_t x = 0; x < w[2] * 3; ++x) {
        ASSERT_EQ(out[y * w[2] * 3 + x], whole.px[((w[1] + y) * whole.w + w[0]) * 3 + x]) << w[0] << "," << w[1];
      }
    }
    ScalerRelease(s);
  }
  ScalerDestroy(s);
}

}  // namespace

namespace {

// An antialiased dark disc touching the left edge, and its mirror image: the edge columns
// are extended by copies, so the left edge must come out as the mirror of the right one
// (up to the rounding of negative increments toward zero). A column or context offset at
// either edge shows as differences of tens of levels there.
uint8_t DiscCoverage(uint32_t x, uint32_t y, bool mirrored) {
  // Column 0 of the mirror samples column 23 of the disc, so the two images are exact reflections
  // before scaling.
  const double px = mirrored ? 23.0 - x : x;
  uint32_t inside = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t j = 0; j < 8; ++j) {
      // Samples sit at the centres of an 8 x 8 grid in the pixel. The disc spans 0.4 to 13.6
      // across, so it partly covers column 0.
      const double dx = px + (i + 0.5) / 8 - 7.0, dy = y + (j + 0.5) / 8 - 12.0;
      inside += dx * dx + dy * dy <= 6.6 * 6.6;
    }
  }
  // Coverage runs from 0 to 64 samples, with rounding: none gives 255, 32 give 255 - 113 = 142,
  // and all 64 give 30.
  return static_cast<uint8_t>(255 - (225 * inside + 32) / 64);
}

TEST(ScalerProtocol, LeftEdgeIsTheMirrorOfTheRightEdge) {
  for (uint32_t ch : {1u, 3u}) {
    ScalerImage im, mirror;
    im.w = mirror.w = 24, im.h = mirror.h = 24, im.ch = mirror.ch = ch;
    for (uint32_t y = 0; y < 24; ++y) {
      for (uint32_t x = 0; x < 24; ++x) {
        for (uint32_t p = 0; p < ch; ++p) {
          im.px.push_back(DiscCoverage(x, y, false));
          mirror.px.push_back(DiscCoverage(x, y, true));
        }
      }
    }
    for (uint32_t q : {4u, 5u, 12u}) {
      const ScalerImage a = ScaleImage(im, 24 * q, 24 * q), b = ScaleImage(mirror, 24 * q, 24 * q);
      int worst = 0;
      for (uint32_t y = 0; y < a.h; ++y) {
        for (uint32_t x = 0; x < a.w; ++x) {
          // Output column x is compared with its reflection; at 4 times the width is 96, so column
          // 0 meets column 95.
          for (uint32_t p = 0; p < ch; ++p) worst = std::max(worst, std::abs(a.at(x, y, p) - b.at(a.w - 1 - x, y, p)));
        }
      }
      EXPECT_LE(worst, 8) << ch << " channels x" << q;
    }
  }
}

TEST(ScalerProtocol, TopLeftWindowRepeatsTheFirstLineAndColumn) {
  const ScalerImage im = Make(12, 12, 1, SmoothRamp);
  Scaler* s = nullptr;
  ASSERT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
  ASSERT_EQ(ScalerSetGeometry(s, 12, 12, 48, 48, 1, 8, 0, 2), kScalerOk);
  uint32_t first, below, cols, lines;
  ASSERT_EQ(ScalerSetWindow(s, 0, 0, 10, 10, &first, &below, &cols, &lines), kScalerOk);
  EXPECT_EQ(s->miss_above, 3u);
  EXPECT_EQ(s->miss_left, 3u);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(lines, 3u + 3u);  // window lines 0..2 and three below
  std::vector<uint8_t> out(10);
  // One supplied line fills four ring slots: three copies for the missing lines above and the line
  // itself. Within each, bytes 0 to 2 repeat the first pixel and the real columns start at byte 3.
  EXPECT_EQ(ScalerProcessLine(s, &im.px[0], out.data()), kScalerNeedLine);
  EXPECT_EQ(s->lines_placed, 4u);
  for (uint32_t slot = 0; slot < 4; ++slot) {
    const uint8_t* line = ScalerRing(s, slot);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(line[i], im.at(0, 0)) << slot;
    for (uint32_t i = 0; i < cols; ++i) EXPECT_EQ(line[3 + i], im.at(i, 0)) << slot;
  }
  ScalerDestroy(s);
}

// These sources can't supply three lines of context below the window, so the output must be
// finished without further input.
TEST(ScalerProtocol, SourcesOfOneToThreeLinesAreCompletedByTheFlush) {
  for (uint32_t h = 1; h <= 3; ++h) {
    const ScalerImage flat = Make(20, h, 3, Flat);
    const ScalerImage f = ScaleImage(flat, 60, 7 * h);
    for (size_t i = 0; i < f.px.size(); ++i) ASSERT_EQ(f.px[i], 90 + 40 * (i % 3)) << h << " @" << i;
    const ScalerImage art = Make(20, h, 1, TwoLevel);
    // Bands of 3 rows cut through the runs of 5, so windows also start in the middle of a source
    // line's run.
    const ScalerImage a = ScaleImage(art, 80, 5 * h, 3);
    for (uint8_t v : a.px) {
      ASSERT_GE(v, 20);
      ASSERT_LE(v, 230);
    }
  }
}

}  // namespace

namespace {

// Slots below from are ignored, so a caller can check just the line buffers from the ring onward.
bool NoBuffers(const Scaler* s, uint32_t from) {
  for (uint32_t i = from; i < kScalerSlots; ++i) {
    if (s->slots[i] != nullptr) return false;
  }
  return true;
}

TEST(ScalerSetup, NoMemoryAtEachAllocationLeavesNothingHeld) {
  // Persistent creation: 17 and nothing stored, for a failure at each of its allocations.
  for (unsigned long long n = 0;; ++n) {
    PlatformFailGlobalAllocAfter(n);
    Scaler* s = nullptr;
    const int rc = ScalerCreate(&s, 40, 40, 0);
    // The limit is lifted before any assertion, because a failing one returns at once and would
    // leave allocations failing for later tests.
    PlatformFailGlobalAllocAfter(~0ull);
    if (rc == kScalerOk) {
      // The loop ends at the first count that lets creation succeed. Requiring more than 20 proves
      // that counts 0 to 20 all failed first, so the sweep really covered the allocations.
      ASSERT_GT(n, 20u);
      ScalerDestroy(s);
      break;
    }
    ASSERT_EQ(rc, kScalerNoMemory) << n;
    ASSERT_EQ(s, nullptr) << n;
  }
  // Geometry, then window: 17 with no line buffer held and state 1 (after the window).
  Scaler* s = nullptr;
  ASSERT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
  for (unsigned long long n = 0;; ++n) {
    PlatformFailGlobalAllocAfter(n);
    // The same scaler is used for all passes, so each failure must leave it fit for another
    // geometry. Small counts fail in the geometry call, larger ones in the window call.
    int rc = ScalerSetGeometry(s, 10, 10, 40, 40, 3, 24, 0, 2);
    uint32_t a, b, c, d;
    if (rc == kScalerOk) rc = ScalerSetWindow(s, 0, 0, 40, 40, &a, &b, &c, &d);
    PlatformFailGlobalAllocAfter(~0ull);
    if (rc == kScalerOk) {
      ASSERT_GT(n, 20u);
      ScalerRelease(s);
      break;
    }
    ASSERT_EQ(rc, kScalerNoMemory) << n;
    EXPECT_EQ(ScalerState(s), 1) << n;
    EXPECT_TRUE(NoBuffers(s, kSlotRing)) << n;
    ScalerRelease(s);  // as the blit does after a failed geometry or window
  }
  // The scaler still works after every failure.
  const ScalerImage im = Make(10, 10, 3, TwoLevel);
  // ScaleImage creates a scaler of its own and hands it back through kept, so there are two to
  // destroy.
  Scaler* kept = nullptr;
  const ScalerImage out = ScaleImage(im, 40, 40, 0, &kept);
  ScalerDestroy(kept);
  ScalerDestroy(s);
  EXPECT_EQ(out.px.size(), 40u * 40u * 3u);
}

}  // namespace
