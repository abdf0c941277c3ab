// Sharpening filters of the apply pass: the luminance of an output line from a window of
// one to five working lines, each window height with its own weights for the interior,
// the two outer columns on either side and lines narrower than five pixels. Every row of
// weights sums to s - 24, so a flat area keeps its level once the pass divides by s - 24.
#include "driver/imaging/photo_corr_filters.h"

#include <immintrin.h>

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
void Interior(const int32_t (&k)[kMaxLines][kTaps], const int16_t* const* y, uint32_t from, uint32_t w,
              int16_t* __restrict out) {
  const int16_t* __restrict r0 = y[0];
  const int16_t* __restrict r1 = y[L > 1 ? 1 : 0];
  const int16_t* __restrict r2 = y[L > 2 ? 2 : 0];
  const int16_t* __restrict r3 = y[L > 3 ? 3 : 0];
  const int16_t* __restrict r4 = y[L > 4 ? 4 : 0];
  const auto row = [&](const int16_t* p, int l) {
    return k[l][0] * p[0] + k[l][1] * p[1] + k[l][2] * p[2] + k[l][3] * p[3] + k[l][4] * p[4];
  };
  for (uint32_t i = from; i + 2 < w; ++i) {
    int32_t sum = row(r0 + i - 2, 0);
    if constexpr (L > 1) sum += row(r1 + i - 2, 1);
    if constexpr (L > 2) sum += row(r2 + i - 2, 2);
    if constexpr (L > 3) sum += row(r3 + i - 2, 3);
    if constexpr (L > 4) sum += row(r4 + i - 2, 4);
    out[i] = PhotoCorrSat16(sum);
  }
}

// The interior in AVX2, 16 pixels at a time from column 2 while their window ends inside the
// line: each pair of lines is interleaved so one multiply-add forms both products of a tap in
// a 32-bit lane, the sums stay in 32 bits and pack to 16 bits saturated, as in Interior.
// Returns the first column left. The caller keeps every weight and sum inside 16 and 32 bits.
template <int L>
__attribute__((target("avx2"))) uint32_t InteriorAvx2(const int32_t (&k)[kMaxLines][kTaps], const int16_t* const* y,
                                                      uint32_t w, int16_t* out) {
  constexpr int kPairs = (L + 1) / 2;
  __m256i pair[kPairs][kTaps];
  for (int p = 0; p < kPairs; ++p) {
    for (int t = 0; t < kTaps; ++t) {
      const int32_t hi = 2 * p + 1 < L ? k[2 * p + 1][t] : 0;
      pair[p][t] = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(hi) << 16 |
                                                          (static_cast<uint32_t>(k[2 * p][t]) & 0xFFFFu)));
    }
  }
  uint32_t i = 2;
  for (; i + 18 <= w; i += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (int p = 0; p < kPairs; ++p) {
      const int16_t* a = y[2 * p] + i - 2;
      const int16_t* b = 2 * p + 1 < L ? y[2 * p + 1] + i - 2 : nullptr;
      for (int t = 0; t < kTaps; ++t) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + t));
        const __m256i vb =
            b != nullptr ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + t)) : _mm256_setzero_si256();
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), pair[p][t]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), pair[p][t]));
      }
    }
    // The unpacks split each 128-bit half in two; the pack puts the pixels back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packs_epi32(lo, hi));
  }
  return i;
}

// The vector interior needs 16-bit weights whose sum of magnitudes keeps 32-bit sums exact.
bool VectorWeights(const int32_t (&k)[kMaxLines][kTaps], int lines) {
  if (!PhotoCorrVectorOn()) return false;
  int32_t total = 0;
  for (int l = 0; l < lines; ++l) {
    for (int c = 0; c < kTaps; ++c) total += k[l][c] < 0 ? -k[l][c] : k[l][c];
  }
  return total <= 65535;
}

template <int L>
void RunInterior(const int32_t (&k)[kMaxLines][kTaps], const int16_t* const* y, uint32_t w, int16_t* out) {
  const uint32_t from = VectorWeights(k, L) ? InteriorAvx2<L>(k, y, w, out) : 2;
  Interior<L>(k, y, from, w, out);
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
    case 1: RunInterior<1>(k, y, w, out); break;
    case 2: RunInterior<2>(k, y, w, out); break;
    case 3: RunInterior<3>(k, y, w, out); break;
    case 4: RunInterior<4>(k, y, w, out); break;
    default: RunInterior<5>(k, y, w, out); break;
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
