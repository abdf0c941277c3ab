// Sharpening filters of the apply pass: the luminance of an output line from a window of
// one to five working lines, each window height with its own weights for the interior,
// the two outer columns on either side and lines narrower than five pixels. Every row of
// weights sums to s - 24, so a flat area keeps its level once the pass divides by s - 24.
#include "driver/imaging/photo_corr_filters.h"

#include "driver/imaging/photo_corr_lines.h"

namespace {

// A weight of 50 or more stands for s + (weight - 100).
constexpr int8_t S(int offset) { return static_cast<int8_t>(100 + offset); }
constexpr int kMaxLines = 5;
constexpr int kTaps = 5;

// Weights of one output pixel: [line role][column]; role 0 is the centre line.
struct Rows {
  int8_t w[kMaxLines][kTaps];
};

// One filter: interior (columns i - 2 .. i + 2), column 0 (columns 0..2), column 1
// (columns 0..3), and every pixel of lines one to four pixels wide; a negative mirror
// entry -1 - k says that pixel mirrors pixel k of the same width.
struct SharpFilter {
  int lines;
  Rows interior, col0, col1;
  Rows narrow[4][4];
  int8_t mirror[4][4];
};

constexpr int8_t M(int k) { return static_cast<int8_t>(-1 - k); }

constexpr SharpFilter kFilters[5] = {
    {1,
     {{{-8, -4, S(0), -4, -8}}},
     {{{S(-12), -4, -8}}},
     {{{-4, S(-8), -4, -8}}},
     {{{{{S(-24)}}}},
      {{{{S(-20), -4}}}},
      {{{{S(-12), -4, -8}}}, {{{-4, S(-16), -4}}}},
      {{{{S(-12), -4, -8, 0}}}, {{{-4, S(-8), -4, -8}}}}},
     {{0}, {0, M(0)}, {0, 1, M(0)}, {0, 1, M(1), M(0)}}},
    {2,
     {{{-4, -1, S(-3), -1, -4}, {-4, -1, -1, -1, -4}}},
     {{{S(-13), -1, -4}, {-1, -1, -4}}},
     {{{-1, S(-11), -1, -4}, {-1, -1, -1, -4}}},
     {{{{{S(-20)}, {-4}}}},
      {{{{S(-12), -4}, {-4, -4}}}},
      {{{{S(-13), -1, -4}, {-1, -1, -4}}}, {{{-1, S(-19), -1}, {-1, -1, -1}}}},
      {{{{S(-13), -1, -4, 0}, {-1, -1, -4, 0}}}, {{{-1, S(-11), -1, -4}, {-1, -1, -1, -4}}}}},
     {{0}, {0, M(0)}, {0, 1, M(0)}, {0, 1, M(1), M(0)}}},
    {3,
     {{{-1, -1, S(0), -1, -1}, {-2, -2, -2, -2, -2}, {-2, -2, -2, -2, -2}}},
     {{{S(-16), -1, -1}, {-1, -1, -1}, {-1, -1, -1}}},
     {{{-1, S(-13), -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}},
     {{{{{S(-20)}, {-4}, {0}}}},
      {{{{S(-16), -1}, {-1, -1}, {-1, -4}}}},
      {{{{S(-16), -1, 0}, {-1, -1, -2}, {-1, -1, -1}}},
       {{{-1, S(-16), -1}, {-1, -1, -1}, {-1, -1, -1}}},
       {{{-1, -1, S(-16)}, {-1, -1, -1}, {-1, -1, -1}}}},
      {{{{S(-16), -1, 0, 0}, {-1, -1, -2, 0}, {-1, -1, -1, 0}}},
       {{{-1, S(-13), -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}},
       {{{-1, -1, S(-13), -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}},
       {{{0, -1, -1, S(-16)}, {0, -1, -1, -1}, {0, -1, -1, -1}}}}},
     {{0}, {0, M(0)}, {0, 1, 2}, {0, 1, 2, 3}}},
    {4,
     {{{-1, -1, S(-5), -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}}},
     {{{S(-13), -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}},
     {{{-1, S(-9), -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}},
     {{{{{S(-12)}, {-4}, {-4}, {-4}}}},
      {{{{S(-17), -1}, {-1, -1}, {-1, -1}, {-1, -1}}}},
      {{{{S(-13), -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}},
       {{{-1, S(-13), -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}}},
      {{{{S(-13), -1, -1, 0}, {-1, -1, -1, 0}, {-1, -1, -1, 0}, {-1, -1, -1, 0}}},
       {{{-1, S(-9), -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}}}},
     {{0}, {0, M(0)}, {0, 1, M(0)}, {0, 1, M(1), M(0)}}},
    {5,
     {{{-1, -1, S(0), -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1},
       {-1, -1, -1, -1, -1}}},
     {{{S(0), -2, -2}, {-1, -2, -2}, {-1, -2, -2}, {-1, -2, -2}, {-1, -2, -2}}},
     {{{-1, S(-5), -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}},
     // Roles: centre, line 1, line 2, line 4, line 5.
     {{{{{S(0)}, {-8}, {-4}, {-4}, {-8}}}},
      {{{{S(-3), -1}, {-4, -4}, {-1, -1}, {-1, -1}, {-4, -4}}}},
      {{{{S(-10), -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}},
       {{{-1, S(-10), -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}}},
      {{{{S(-10), -1, -1, 0}, {-1, -1, -1, 0}, {-1, -1, -1, 0}, {-1, -1, -1, 0}, {-1, -1, -1, 0}}},
       {{{-1, S(-5), -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}}}}},
     {{0}, {0, M(0)}, {0, 1, M(0)}, {0, 1, M(1), M(0)}}},
};

int Weight(int8_t v, int s) { return v >= 50 ? s + (v - 100) : v; }

// Sum over columns first .. first + n - 1 of every role's line; mirrored reads the row
// from right to left. Summed in 32 bits (steep tone curves pass 16 bits).
int32_t Apply(const Rows& rows, int lines, const int16_t* const* y, int s, uint32_t first, int n, bool mirrored) {
  int32_t sum = 0;
  for (int l = 0; l < lines; ++l) {
    for (int c = 0; c < n; ++c) {
      const int8_t w = rows.w[l][mirrored ? n - 1 - c : c];
      if (w != 0) sum += Weight(w, s) * y[l][first + c];
    }
  }
  return sum;
}

// Columns 2 .. w - 3 with a window of L lines; the line count fixed at compile time lets the
// compiler keep the weights in registers and run several pixels at once.
template <int L>
void Interior(const int32_t (&k)[kMaxLines][kTaps], const int16_t* const* y, uint32_t w, int16_t* __restrict out) {
  const int16_t* __restrict r0 = y[0];
  const int16_t* __restrict r1 = y[L > 1 ? 1 : 0];
  const int16_t* __restrict r2 = y[L > 2 ? 2 : 0];
  const int16_t* __restrict r3 = y[L > 3 ? 3 : 0];
  const int16_t* __restrict r4 = y[L > 4 ? 4 : 0];
  const auto row = [&](const int16_t* p, int l) {
    return k[l][0] * p[0] + k[l][1] * p[1] + k[l][2] * p[2] + k[l][3] * p[3] + k[l][4] * p[4];
  };
  for (uint32_t i = 2; i + 2 < w; ++i) {
    int32_t sum = row(r0 + i - 2, 0);
    if constexpr (L > 1) sum += row(r1 + i - 2, 1);
    if constexpr (L > 2) sum += row(r2 + i - 2, 2);
    if constexpr (L > 3) sum += row(r3 + i - 2, 3);
    if constexpr (L > 4) sum += row(r4 + i - 2, 4);
    out[i] = PhotoCorrSat16(sum);
  }
}

void Sharpen(const SharpFilter& f, uint16_t width, uint16_t s, const int16_t* const* y, int16_t* out) {
  const uint32_t w = width;
  if (w < 5) {
    for (uint32_t i = 0; i < w; ++i) {
      const int8_t m = f.mirror[w - 1][i];
      const bool mirrored = m < 0;
      const Rows& rows = f.narrow[w - 1][mirrored ? -1 - m : m];
      out[i] = PhotoCorrSat16(Apply(rows, f.lines, y, s, 0, static_cast<int>(w), mirrored));
    }
    return;
  }
  out[0] = PhotoCorrSat16(Apply(f.col0, f.lines, y, s, 0, 3, false));
  out[1] = PhotoCorrSat16(Apply(f.col1, f.lines, y, s, 0, 4, false));
  // The interior with its weights decoded once: the bulk of every line.
  int32_t k[kMaxLines][kTaps] = {};
  for (int l = 0; l < f.lines; ++l) {
    for (int c = 0; c < kTaps; ++c) k[l][c] = Weight(f.interior.w[l][c], s);
  }
  switch (f.lines) {
    case 1: Interior<1>(k, y, w, out); break;
    case 2: Interior<2>(k, y, w, out); break;
    case 3: Interior<3>(k, y, w, out); break;
    case 4: Interior<4>(k, y, w, out); break;
    default: Interior<5>(k, y, w, out); break;
  }
  out[w - 2] = PhotoCorrSat16(Apply(f.col1, f.lines, y, s, w - 4, 4, true));
  out[w - 1] = PhotoCorrSat16(Apply(f.col0, f.lines, y, s, w - 3, 3, true));
}

}  // namespace

int16_t PhotoCorrSharpen1(uint16_t width, uint16_t s, const int16_t* c, int16_t* out) {
  const int16_t* y[] = {c};
  Sharpen(kFilters[0], width, s, y, out);
  return 0;
}

int16_t PhotoCorrSharpen2(uint16_t width, uint16_t s, const int16_t* c, const int16_t* other, int16_t* out) {
  const int16_t* y[] = {c, other};
  Sharpen(kFilters[1], width, s, y, out);
  return 0;
}

int16_t PhotoCorrSharpen3(uint16_t width, uint16_t s, const int16_t* c, const int16_t* l2, const int16_t* l3,
                          int16_t* out) {
  const int16_t* y[] = {c, l2, l3};
  Sharpen(kFilters[2], width, s, y, out);
  return 0;
}

int16_t PhotoCorrSharpen4(uint16_t width, uint16_t s, const int16_t* c, const int16_t* l2, const int16_t* l3,
                          const int16_t* l4, int16_t* out) {
  const int16_t* y[] = {c, l2, l3, l4};
  Sharpen(kFilters[3], width, s, y, out);
  return 0;
}

int16_t PhotoCorrSharpen5(uint16_t width, uint16_t s, const int16_t* l1, const int16_t* l2, const int16_t* c,
                          const int16_t* l4, const int16_t* l5, int16_t* out) {
  const int16_t* y[] = {c, l1, l2, l4, l5};
  Sharpen(kFilters[4], width, s, y, out);
  return 0;
}
