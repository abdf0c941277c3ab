// Sharpening filters: flat windows, impulse responses against hand-listed kernels, mirror
// symmetry at the right edge, and the saturation of large sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "driver/imaging/photo_corr_filters.h"

namespace {

// A window of h lines of width w (plane 0 only is read; three planes are allocated so the
// output line's colour planes can be checked untouched). Line index 0 is the centre line.
struct Window {
  int h, w;
  std::vector<std::vector<int16_t>> lines;
  std::vector<int16_t> out;
  Window(int hh, int ww) : h(hh), w(ww), lines(hh, std::vector<int16_t>(3 * ww)), out(3 * ww, 555) {}
  // Runs the filter of this height with the lines in its argument order.
  void Run(uint16_t s) {
    const uint16_t n = static_cast<uint16_t>(w);
    auto L = [&](int i) { return lines[i].data(); };
    switch (h) {
      case 1: PhotoCorrSharpen1(n, s, L(0), out.data()); break;
      case 2: PhotoCorrSharpen2(n, s, L(0), L(1), out.data()); break;
      case 3: PhotoCorrSharpen3(n, s, L(0), L(1), L(2), out.data()); break;
      case 4: PhotoCorrSharpen4(n, s, L(0), L(1), L(2), L(3), out.data()); break;
      default: PhotoCorrSharpen5(n, s, L(1), L(2), L(0), L(3), L(4), out.data()); break;
    }
  }
  void Fill(int16_t v) {
    for (auto& l : lines) std::fill(l.begin(), l.begin() + w, v);
  }
};

TEST(PhotoCorrSharpen, FlatWindowsKeepTheirLevelTimesTheGain) {
  for (int h = 1; h <= 5; ++h) {
    for (int w = 1; w <= 12; ++w) {
      for (uint16_t s = 25; s <= 29; ++s) {
        Window win(h, w);
        win.Fill(100);
        win.Run(s);
        for (int i = 0; i < w; ++i) EXPECT_EQ(win.out[i], (s - 24) * 100) << h << " lines, width " << w << " px " << i;
        for (int i = w; i < 3 * w; ++i) EXPECT_EQ(win.out[i], 555);  // colour planes untouched
      }
    }
  }
}

// Weight that output pixel i gives to pixel j of line l, found with an impulse.
int Response(int h, int w, uint16_t s, int l, int j, int i) {
  Window win(h, w);
  win.Fill(0);
  win.lines[l][j] = 1;
  win.Run(s);
  return win.out[i];
}

TEST(PhotoCorrSharpen, ImpulsesGiveTheKernels) {
  const uint16_t s = 27;
  // Interior kernels, centre line then the others (five lines: the other four).
  struct Case {
    int h;
    int centre[5];
    int other[5];
    int second[5];  // three lines: the third line's row; else the same as other
  };
  const Case kInterior[] = {
      {1, {-8, -4, s, -4, -8}, {}, {}},
      {2, {-4, -1, s - 3, -1, -4}, {-4, -1, -1, -1, -4}, {-4, -1, -1, -1, -4}},
      {3, {-1, -1, s, -1, -1}, {-2, -2, -2, -2, -2}, {-2, -2, -2, -2, -2}},
      {4, {-1, -1, s - 5, -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}},
      {5, {-1, -1, s, -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}},
  };
  const int w = 10, i = 5;
  for (const Case& c : kInterior) {
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(Response(c.h, w, s, 0, i - 2 + j, i), c.centre[j]) << c.h << " col " << j;
      for (int l = 1; l < c.h; ++l) {
        EXPECT_EQ(Response(c.h, w, s, l, i - 2 + j, i), l == 2 && c.h == 3 ? c.second[j] : c.other[j]);
      }
    }
    // Nothing outside the five columns.
    for (int l = 0; l < c.h; ++l) {
      EXPECT_EQ(Response(c.h, w, s, l, i - 3, i), 0);
      EXPECT_EQ(Response(c.h, w, s, l, i + 3, i), 0);
    }
  }
  // One line, width 10, impulse at pixel 2: pixels 0..4 receive -8, -4, s, -4, -8.
  Window one(1, 10);
  one.Fill(0);
  one.lines[0][2] = 1;
  one.Run(s);
  const int want[5] = {-8, -4, s, -4, -8};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(one.out[k], want[k]);
  // Three lines, width 1: the third line weighs 0, the second -4, the centre s - 20.
  EXPECT_EQ(Response(3, 1, s, 2, 0, 0), 0);
  EXPECT_EQ(Response(3, 1, s, 1, 0, 0), -4);
  EXPECT_EQ(Response(3, 1, s, 0, 0, 0), s - 20);
  // One line of width 4: pixel 3 uses s - 12, the mirror of pixel 0.
  EXPECT_EQ(Response(1, 4, s, 0, 3, 3), s - 12);
  EXPECT_EQ(Response(1, 4, s, 0, 0, 3), 0);
  // Edge columns of a wide line: column 0 and 1 of two lines, and the right mirror.
  EXPECT_EQ(Response(2, 8, s, 0, 0, 0), s - 13);
  EXPECT_EQ(Response(2, 8, s, 1, 2, 0), -4);
  EXPECT_EQ(Response(2, 8, s, 0, 1, 1), s - 11);
  EXPECT_EQ(Response(2, 8, s, 0, 7, 7), s - 13);
  EXPECT_EQ(Response(2, 8, s, 1, 5, 7), -4);
  EXPECT_EQ(Response(5, 8, s, 0, 0, 0), s);
  EXPECT_EQ(Response(5, 8, s, 3, 2, 0), -2);
  // Five lines, one pixel: lines 1..5 weigh -8, -4, s, -4, -8 (line index 1..4 here are
  // lines 1, 2, 4, 5 of the image).
  EXPECT_EQ(Response(5, 1, s, 1, 0, 0), -8);
  EXPECT_EQ(Response(5, 1, s, 2, 0, 0), -4);
  EXPECT_EQ(Response(5, 1, s, 3, 0, 0), -4);
  EXPECT_EQ(Response(5, 1, s, 4, 0, 0), -8);
}

TEST(PhotoCorrSharpen, RightEdgeMirrorsTheLeft) {
  std::mt19937 rng(11);
  for (int h = 1; h <= 5; ++h) {
    for (int w = 1; w <= 12; ++w) {
      // Three lines of width 3 and 4 list their right pixels on their own.
      if (h == 3 && (w == 3 || w == 4)) continue;
      Window a(h, w), b(h, w);
      for (int l = 0; l < h; ++l) {
        for (int j = 0; j < w; ++j) a.lines[l][j] = b.lines[l][w - 1 - j] = static_cast<int16_t>(rng() % 400) - 50;
      }
      a.Run(26);
      b.Run(26);
      for (int i = 0; i < w; ++i) EXPECT_EQ(a.out[i], b.out[w - 1 - i]) << h << " lines, width " << w;
    }
  }
  // The three-line exceptions: width 3 pixel 2 is C [-1, -1, s - 16], lines [-1, -1, -1];
  // width 4 pixel 3 is C [0, -1, -1, s - 16], lines [0, -1, -1, -1].
  EXPECT_EQ(Response(3, 3, 26, 0, 0, 2), -1);
  EXPECT_EQ(Response(3, 3, 26, 0, 2, 2), 10);
  EXPECT_EQ(Response(3, 3, 26, 1, 2, 2), -1);
  EXPECT_EQ(Response(3, 4, 26, 1, 0, 3), 0);
  EXPECT_EQ(Response(3, 4, 26, 1, 1, 3), -1);
  EXPECT_EQ(Response(3, 4, 26, 0, 3, 3), 10);
}

TEST(PhotoCorrSharpen, LargeSumsSaturateInsteadOfWrapping) {
  for (int h = 1; h <= 5; ++h) {
    Window win(h, 9);
    win.Fill(1200);  // 29 x 1200 passes 32,767
    win.lines[0][4] = 32767;
    win.Run(29);
    EXPECT_EQ(win.out[4], 32767) << h;
    EXPECT_EQ(win.out[0], 5 * 1200) << h;
    win.Fill(-32768);
    win.Run(29);
    EXPECT_EQ(win.out[4], -32768) << h;
  }
}

// Random windows, below saturation, equal the sum of their pixels' impulse responses: every
// filter is the same linear map whatever the values and wherever the pixel (the interior's
// fast loop, the edge columns and the narrow lines alike), at widths 1 to 40.
TEST(PhotoCorrSharpen, RandomWindowsAreTheSumOfImpulseResponses) {
  std::mt19937 rng(17);
  for (int h = 1; h <= 5; ++h) {
    for (int w : {1, 2, 3, 4, 5, 6, 7, 9, 12, 17, 40}) {
      const uint16_t s = static_cast<uint16_t>(25 + rng() % 5);
      // kernel[i][l][j]: weight of line l, pixel j in output pixel i.
      std::vector<int> kernel(static_cast<size_t>(w) * h * w);
      for (int l = 0; l < h; ++l)
        for (int j = 0; j < w; ++j)
          for (int i = 0; i < w; ++i) kernel[(static_cast<size_t>(i) * h + l) * w + j] = Response(h, w, s, l, j, i);
      for (int trial = 0; trial < 4; ++trial) {
        Window win(h, w);
        for (auto& line : win.lines)
          for (int j = 0; j < w; ++j) line[j] = static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
        win.Run(s);
        for (int i = 0; i < w; ++i) {
          int32_t want = 0;
          for (int l = 0; l < h; ++l)
            for (int j = 0; j < w; ++j) want += kernel[(static_cast<size_t>(i) * h + l) * w + j] * win.lines[l][j];
          ASSERT_EQ(win.out[i], std::clamp(want, -32768, 32767)) << h << " lines, width " << w << ", pixel " << i;
        }
      }
    }
  }
}

}  // namespace
