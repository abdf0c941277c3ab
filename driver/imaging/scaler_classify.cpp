// Scaler edge classification and smoothing of the line in ring slot 2.
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>

#include "driver/imaging/scaler_priv.h"

namespace {

// The row pointers point inside the ring lines, so negative column offsets are valid. The extremes
// are copies, while code and smooth point at the entries to be written back.
struct Pixel {
  const uint8_t* rows[5];  // ring lines of rows -2..+2 at this plane, at the pixel's ring column
  uint8_t* code;
  uint8_t* smooth;
  uint8_t M, m, M5, m5;
};

// One plane's lines around the line being smoothed, at ring column 0 and statistics column
// -1, taken once a line: the per-pixel view below is then a few offsets.
struct PlaneLines {
  const uint8_t* rows[5];
  uint8_t* code;
  uint8_t* smooth;
  const uint8_t *M, *m, *M5, *m5;
};

PlaneLines LinesOf(Scaler* s, uint32_t plane) {
  PlaneLines l{};
  // Column -1 lies at ring column 2, which leaves two columns to its left for the 5x5 window. With
  // 100 columns, column 100 lies at 103 and its window ends at 105, the last of 106.
  const size_t ring = static_cast<size_t>(plane) * s->ring_stride + 2;
  for (uint32_t r = 0; r < 5; ++r) l.rows[r] = ScalerRing(s, r) + ring;
  const size_t stat = static_cast<size_t>(plane) * s->stat_stride;
  l.code = ScalerEntry(s, kSlotClass, 2) + stat;
  l.smooth = ScalerEntry(s, kSlotSmooth, 2) + stat;
  l.M = ScalerEntry(s, kSlotMax3, 2) + stat;
  l.m = ScalerEntry(s, kSlotMin3, 2) + stat;
  l.M5 = ScalerEntry(s, kSlotMax5, 2) + stat;
  l.m5 = ScalerEntry(s, kSlotMin5, 2) + stat;
  return l;
}

// The neighbourhood of column c (-1 .. cols) of one plane, newest statistics entries.
inline Pixel At(const PlaneLines& l, int32_t c) {
  Pixel px;
  // One is added before the cast, so column -1 becomes index 0 and not a huge unsigned value.
  const size_t at = static_cast<size_t>(c + 1);
  for (uint32_t r = 0; r < 5; ++r) px.rows[r] = l.rows[r] + at;
  px.code = l.code + at;
  px.smooth = l.smooth + at;
  px.M = l.M[at], px.m = l.m[at], px.M5 = l.M5[at], px.m5 = l.m5[at];
  return px;
}

uint8_t Centre(const Pixel& px) { return px.rows[2][0]; }

// Packs the 3x3 window into nine bits, set where a pixel reaches the midpoint of the extremes. The
// top left pixel is bit 8, the centre bit 4 and the bottom right bit 0; with extremes 200 and 100
// the threshold is 150.
uint32_t Pattern9(const Pixel& px) {
  const uint32_t t = (static_cast<uint32_t>(px.M) + px.m) / 2;
  uint32_t p = 0;
  for (int r = 1; r <= 3; ++r) {
    for (int dx = -1; dx <= 1; ++dx) p = (p << 1) | (px.rows[r][dx] >= t ? 1u : 0u);
  }
  return p;
}

uint32_t Pattern25(const Pixel& px) {
  // The threshold comes from the 3x3 extremes, not the 5x5 ones, so the inner nine cells agree
  // with Pattern9.
  const uint32_t t = (static_cast<uint32_t>(px.M) + px.m) / 2;
  uint32_t p = 0;
  for (int r = 0; r < 5; ++r) {
    for (int dx = -2; dx <= 2; ++dx) p = (p << 1) | (px.rows[r][dx] >= t ? 1u : 0u);
  }
  return p;
}

uint32_t Sum3x3(const Pixel& px) {
  uint32_t sum = 0;
  for (int r = 1; r <= 3; ++r) {
    for (int dx = -1; dx <= 1; ++dx) sum += px.rows[r][dx];
  }
  return sum;
}

// (16 x + the 8 neighbours + 12) / 24.
uint8_t WeightedMean(const Pixel& px) { return static_cast<uint8_t>((Sum3x3(px) + 15u * Centre(px) + 12u) / 24u); }

// Mixes the two extremes by table weights in 256ths. Weights 192 and 64 on 200 and 100 give 44800
// >> 8 = 175; inverted, the weights change places and give 125.
uint8_t CaseBlend(uint32_t k, uint32_t M, uint32_t m, bool inverted) {
  const uint32_t hi = inverted ? kScalerBlendWeightLow[k] : kScalerBlendWeightHigh[k];
  const uint32_t lo = inverted ? kScalerBlendWeightHigh[k] : kScalerBlendWeightLow[k];
  return static_cast<uint8_t>((M * hi + m * lo) >> 8);
}

// Moves w / 256 of the way from m to M, or from M to m when inverted. With w 64, M 200 and m 100
// that is 125, or 175 inverted. M must not be below m, as the difference is unsigned.
uint8_t WeightBlend(uint32_t w, uint32_t M, uint32_t m, bool inverted) {
  return static_cast<uint8_t>(inverted ? M - ((M - m) * w >> 8) : (256 * m + (M - m) * w) >> 8);
}

// The 3x3 and 5x5 extremes of output columns 0..count-1 (ring columns i + 2), in chunks:
// per ring column the extremes of rows -1..+1 and -2..+2, then across 3 and 5 columns. The
// byte maxima and minima run 16 columns at a time (SSE2, every x86-64).
void WindowExtremes(const uint8_t* const rows[5], uint32_t count, uint8_t* max3, uint8_t* min3, uint8_t* max5,
                    uint8_t* min5) {
  // Chunks keep the scratch arrays small and on the stack. Each chunk reads four columns beyond
  // its outputs, which the next chunk computes again.
  constexpr uint32_t kChunk = 240;
  uint8_t cmax3[kChunk + 4], cmin3[kChunk + 4], cmax5[kChunk + 4], cmin5[kChunk + 4];
  for (uint32_t i0 = 0; i0 < count; i0 += kChunk) {
    const uint32_t n = count - i0 < kChunk ? count - i0 : kChunk;
    const uint32_t span = n + 4;  // ring columns i0 .. i0 + n + 3
    uint32_t x = 0;
    for (; x + 16 <= span; x += 16) {
      const auto at = [&](uint32_t r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i0 + x)); };
      const __m128i a = at(1), b = at(2), c = at(3), d = at(0), e = at(4);
      const __m128i hi = _mm_max_epu8(_mm_max_epu8(a, b), c), lo = _mm_min_epu8(_mm_min_epu8(a, b), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cmax3 + x), hi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cmin3 + x), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cmax5 + x), _mm_max_epu8(_mm_max_epu8(hi, d), e));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cmin5 + x), _mm_min_epu8(_mm_min_epu8(lo, d), e));
    }
    // Finishes the columns that do not fill a vector, so the vector loop never stores past span.
    for (; x < span; ++x) {
      const uint32_t c = i0 + x;
      const uint8_t hi = std::max({rows[1][c], rows[2][c], rows[3][c]}), lo = std::min({rows[1][c], rows[2][c], rows[3][c]});
      cmax3[x] = hi, cmin3[x] = lo;
      cmax5[x] = std::max({hi, rows[0][c], rows[4][c]}), cmin5[x] = std::min({lo, rows[0][c], rows[4][c]});
    }
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const auto at = [&](const uint8_t* t, uint32_t k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + k));
      };
      // Output i is centred on scratch column i + 2, so the 3-wide window uses offsets 1 to 3 and
      // the 5-wide one 0 to 4.
      const __m128i M = _mm_max_epu8(_mm_max_epu8(at(cmax3, 1), at(cmax3, 2)), at(cmax3, 3));
      const __m128i m = _mm_min_epu8(_mm_min_epu8(at(cmin3, 1), at(cmin3, 2)), at(cmin3, 3));
      const __m128i M5 = _mm_max_epu8(_mm_max_epu8(_mm_max_epu8(at(cmax5, 0), at(cmax5, 1)), _mm_max_epu8(at(cmax5, 2), at(cmax5, 3))), at(cmax5, 4));
      const __m128i m5 = _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(at(cmin5, 0), at(cmin5, 1)), _mm_min_epu8(at(cmin5, 2), at(cmin5, 3))), at(cmin5, 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(max3 + i0 + i), M);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(min3 + i0 + i), m);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(max5 + i0 + i), M5);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(min5 + i0 + i), m5);
    }
    for (; i < n; ++i) {
      max3[i0 + i] = std::max({cmax3[i + 1], cmax3[i + 2], cmax3[i + 3]});
      min3[i0 + i] = std::min({cmin3[i + 1], cmin3[i + 2], cmin3[i + 3]});
      max5[i0 + i] = std::max({cmax5[i], cmax5[i + 1], cmax5[i + 2], cmax5[i + 3], cmax5[i + 4]});
      min5[i0 + i] = std::min({cmin5[i], cmin5[i + 1], cmin5[i + 2], cmin5[i + 3], cmin5[i + 4]});
    }
  }
}

}  // namespace

// Writes a class code and the four extremes for each column of one plane. The smoothing functions
// read these, so it must run before them on the same ring position. The tests go from cheap to
// costly and the first match decides.
void ScalerClassifyPlane(Scaler* s, uint32_t plane) {
  const size_t ring = static_cast<size_t>(plane) * s->ring_stride;
  const size_t stat = static_cast<size_t>(plane) * s->stat_stride;
  const uint8_t* rows[5];
  for (uint32_t r = 0; r < 5; ++r) rows[r] = ScalerRing(s, r) + ring;
  uint8_t* code = ScalerEntry(s, kSlotClass, 2) + stat;
  uint8_t* max3 = ScalerEntry(s, kSlotMax3, 2) + stat;
  uint8_t* min3 = ScalerEntry(s, kSlotMin3, 2) + stat;
  uint8_t* max5 = ScalerEntry(s, kSlotMax5, 2) + stat;
  uint8_t* min5 = ScalerEntry(s, kSlotMin5, 2) + stat;

  // Includes one column on each side of the window, columns -1 and cols.
  const uint32_t count = s->cols + 2;
  WindowExtremes(rows, count, max3, min3, max5, min5);
  for (uint32_t i = 0; i < count; ++i) {
    // Output column i is ring column i + 2.
    const uint8_t M = max3[i], m = min3[i];
    const uint32_t R = static_cast<uint32_t>(M) - m;
    if (R == 0) {
      code[i] = 10;
      continue;
    }
    if (R < 8) {
      code[i] = 0;
      continue;
    }
    uint8_t v[9];
    uint32_t nM = 0, nm = 0, sum = 0;
    for (uint32_t rr = 0; rr < 3; ++rr) {
      for (uint32_t dx = 0; dx < 3; ++dx) {
        const uint8_t p = rows[1 + rr][i + 1 + dx];
        v[rr * 3 + dx] = p;
        nM += p == M, nm += p == m, sum += p;
      }
    }
    // Only the two extreme levels occur. M and m differ here, so no pixel is counted twice; the
    // contrast alone then picks the code.
    if (nM + nm == 9) {
      code[i] = R < 30 ? 3 : R < 60 ? 9 : 12;
      continue;
    }
    if (R < 45) {
      code[i] = 2;
      continue;
    }
    const uint32_t mid = (m + 1u + M) / 2;
    // The level split decides only codes 14 and 9; without their preconditions (the common
    // case in photographs) go straight to the deviation test.
    const bool may_split = R >= 128 || nM >= 3 || nm >= 3 || (M == 255 && nM >= 2) || (m == 0 && nm >= 2);
    // Low deviation from the mean: a soft edge (3); else busy texture (8).
    const auto by_deviation = [&] {
      const uint32_t mean = sum / 9;
      uint32_t dev = 0;
      for (uint8_t p : v) dev += p > mean ? p - mean : mean - p;
      // The limit is a sum over nine pixels, so 360 means an average distance of 40 from the mean.
      return static_cast<uint8_t>(dev <= 360 ? 3 : 8);
    };
    if (!may_split) {
      code[i] = by_deviation();
      continue;
    }
    // Branch-free over the pixels: photographs make these tests unpredictable.
    uint32_t n_low = 0, n_high = 0, low_min = 255, low_max = 0, high_min = 255, high_max = 0;
    for (uint8_t p : v) {
      const bool other = p != M && p != m;
      const bool low = other && p < mid, high = other && p >= mid;
      n_low += low, n_high += high;
      low_min = low && p < low_min ? p : low_min;
      low_max = low && p > low_max ? p : low_max;
      high_min = high && p < high_min ? p : high_min;
      high_max = high && p > high_max ? p : high_max;
    }
    // An empty group gets bounds that make its gap half the range. With M 255 and m 55, mid is
    // 155, so without high pixels M - high_max is 100.
    if (n_low == 0) low_min = mid, low_max = m;
    if (n_high == 0) high_min = M, high_max = mid;
    // A strong edge with exactly one level between the extremes, as an evenly blended outline
    // gives.
    if (R >= 128 && ((n_low == 0 && high_min == high_max) || (n_high == 0 && low_min == low_max))) {
      code[i] = 14;
      continue;
    }
    // An extreme must stand clear of the levels between. Two pixels at 255 with the next high
    // level at 210 pass by a gap of 45; at M 250 it takes three pixels and a gap of 60.
    if ((M == 255 && nM >= 2 && M - high_max >= 40) || (m == 0 && nm >= 2 && low_min - m >= 40) ||
        (nM >= 3 && M - high_max >= 60) || (nm >= 3 && low_min - m >= 60)) {
      code[i] = 9;
      continue;
    }
    code[i] = by_deviation();
  }
}

// Smooths one plane by its own codes. Neighbours are read from the ring and results go to a
// separate line, so a smoothed pixel never feeds the next one. The codes are rewritten in place to
// their final values.
void ScalerSmoothPlane(Scaler* s, uint32_t plane) {
  const PlaneLines lines = LinesOf(s, plane);
  const int32_t cols = static_cast<int32_t>(s->cols);
  for (int32_t c = -1; c <= cols; ++c) {
    Pixel px = At(lines, c);
    uint8_t code = *px.code;
    // After this step the classifier's codes are reduced to 0, 1, 8, 12 and 14, so the branch for
    // codes above 8 sees only 12 and 14.
    if (code == 10) code = 0;
    else if (code == 9) code = 14;
    else if (code == 2 || code == 3) code = 1;
    const uint8_t x = Centre(px);
    uint8_t out = x;
    if (code == 8) {
      // Texture touching black or white is left as it is, so clipped areas are not greyed.
      if (px.M < 255 && px.m > 0) out = WeightedMean(px);
    } else if (code > 8) {
      const uint32_t p9 = Pattern9(px);
      // The table value selects the action: 0 leaves the pixel, 4 leaves it and clears the code, 1
      // takes the midpoint, other values up to 16 use the case weights, and larger ones are
      // weights themselves.
      const uint32_t v = kScalerSmoothTable[p9];
      const bool extreme = x == px.M || x == px.m;
      if (v > 16) {
        out = WeightBlend(v, px.M, px.m, false);
      } else if (v == 4) {
        code = 0;
      } else if (v == 1) {
        // The wider 5x5 pattern can veto the change. A kept pixel that already equals an extreme
        // also loses its edge code.
        if (ScalerKeepTest(1, p9, Pattern25(px))) {
          if (extreme) code = 0;
        } else {
          // Rounds up: 100 and 201 give 151.
          out = static_cast<uint8_t>((px.M + px.m + 1u) / 2);
        }
      } else if (v != 0) {
        if (ScalerKeepTest(v, p9, Pattern25(px))) {
          if (v <= 12 && extreme) code = 0;
        } else {
          out = CaseBlend(v, px.M, px.m, false);
          if ((v == 9 || v == 10) && code == 12) code = 13;
        }
      }
    }
    *px.code = code;
    *px.smooth = out;
  }
}

void ScalerSmoothPlanes(Scaler* s) {
  for (uint32_t p = 0; p < s->channels; ++p) ScalerSmoothPlane(s, p);
}

// Smooths three planes together, so that one pixel gets matching decisions in each colour. The
// codes are first brought into agreement; soft pixels are then averaged, and edge pixels follow
// the plane with the greatest range.
void ScalerSmoothRgb(Scaler* s) {
  const PlaneLines lines[3] = {LinesOf(s, 0), LinesOf(s, 1), LinesOf(s, 2)};
  const int32_t cols = static_cast<int32_t>(s->cols);
  for (int32_t c = -1; c <= cols; ++c) {
    Pixel px[3] = {At(lines[0], c), At(lines[1], c), At(lines[2], c)};
    uint8_t code[3], x[3], out[3];
    for (uint32_t p = 0; p < 3; ++p) code[p] = *px[p].code, x[p] = Centre(px[p]), out[p] = x[p];
    // Taken before the loop changes the codes: with 9, 3 and 10 the 9 becomes 8, the 10 becomes 0,
    // and the next loop raises the 3 to 8.
    const bool any_below9 = code[0] < 9 || code[1] < 9 || code[2] < 9;
    for (uint8_t& k : code) {
      if (k == 9) k = any_below9 ? 8 : 14;
      else if (k == 10) k = 0;
    }
    // Tested again because the loop above moved 9 and 10; a flat plane now counts as below 9.
    const bool all_below9 = code[0] < 9 && code[1] < 9 && code[2] < 9;
    const bool any8 = code[0] == 8 || code[1] == 8 || code[2] == 8;
    for (uint8_t& k : code) {
      if (all_below9) {
        if (any8 && (k == 2 || k == 3)) k = 8;
        else if (!any8 && k == 3) k = 1;
      } else if (k == 8 || k == 2 || k == 3) {
        k = 14;
      }
    }
    if (code[0] <= 8 && code[1] <= 8 && code[2] <= 8) {
      if (code[0] == 2 && code[1] == 2 && code[2] == 2) {
        // All three patterns must be marked in the class table for the plain 3x3 mean; one
        // unmarked plane leaves the whole pixel unsmoothed with code 1.
        const bool straight = kScalerRgbClassTable[Pattern9(px[0])] != 0 && kScalerRgbClassTable[Pattern9(px[1])] != 0 &&
                              kScalerRgbClassTable[Pattern9(px[2])] != 0;
        for (uint32_t p = 0; p < 3; ++p) {
          code[p] = straight ? 6 : 1;
          if (straight) out[p] = static_cast<uint8_t>((Sum3x3(px[p]) + 4) / 9);
        }
      } else if ((code[0] == 8 || code[1] == 8 || code[2] == 8) &&
                 !(px[0].M == 255 && px[1].M == 255 && px[2].M == 255) &&
                 !(px[0].m == 0 && px[1].m == 0 && px[2].m == 0)) {
        // Averages every plane, even one whose own code is not 8, so the planes are softened
        // alike.
        for (uint32_t p = 0; p < 3; ++p) out[p] = WeightedMean(px[p]);
      } else {
        for (uint8_t& k : code) k = k == 2 ? 1 : k;
      }
    } else {
      uint32_t R[3], P[3];
      for (uint32_t p = 0; p < 3; ++p) R[p] = static_cast<uint32_t>(px[p].M) - px[p].m, P[p] = Pattern9(px[p]);
      // Ties go to the lower plane: ranges 60, 90 and 90 choose plane 1, leaving A as 0 and B as
      // 2.
      const uint32_t L = (R[0] >= R[1] && R[0] >= R[2]) ? 0 : (R[1] > R[0] && R[1] >= R[2]) ? 1 : 2;
      const uint32_t A = L == 0 ? 1 : 0, B = L == 2 ? 1 : 2;
      uint32_t sv[3] = {0, 0, 0};
      bool f[3] = {false, false, false};
      const auto& T = kScalerSmoothTable;
      // 511 - b flips all nine bits, so the same edge with light and dark exchanged also matches:
      // 7 and 504 are alike.
      const auto alike = [](uint32_t a, uint32_t b) { return a == b || a == 511 - b; };
      // Plane q follows plane `lead`'s value when their patterns are alike or inverted.
      const auto follow = [&](uint32_t q, uint32_t lead) {
        // The exclusive or marks the cells where the two patterns differ. An entry of 2 makes the
        // plane use its own value, and 1 takes the lead's value with the blend inverted. sv[lead]
        // must be set before the call.
        const uint32_t e = kScalerRgbEdgeTable[P[q] ^ P[lead]];
        if (e != 2) sv[q] = sv[lead], f[q] = e == 1;
        else sv[q] = T[P[q]];
      };
      bool unrelated = false;
      // Neither other plane has an edge, so their values stay 0 and their pixels pass through
      // unchanged.
      if (code[A] < 2 && code[B] < 2) {
        sv[L] = T[P[L]];
      } else if ((code[A] >= 2) != (code[B] >= 2)) {
        sv[L] = T[P[L]];
        follow(code[A] >= 2 ? A : B, L);
      } else if (alike(P[A], P[L])) {
        sv[L] = T[P[L]], sv[A] = T[P[A]];
        follow(B, L);
      } else if (alike(P[B], P[L])) {
        sv[L] = T[P[L]], sv[B] = T[P[B]];
        follow(A, L);
      } else if (!alike(P[A], P[B])) {
        // No two planes agree on an edge. The pixel keeps its colour and gets code 11 in all
        // planes, as separate blends could create a false tint.
        unrelated = true;
      } else if (R[L] == R[A] || R[L] == R[B]) {
        sv[A] = T[P[A]], sv[B] = T[P[B]];
        // The other two planes agree and one ties with L in range, so L gives up the lead and
        // follows the stronger of them, or A when they are equal.
        const uint32_t partner = R[A] < R[B] ? B : A;
        const uint32_t e = kScalerRgbEdgeTable[P[partner] ^ P[L]];
        if (e != 2) sv[L] = T[P[partner]], f[L] = e == 1;
        else sv[L] = T[P[L]];
      } else {
        unrelated = true;
      }
      if (unrelated) {
        code[0] = code[1] = code[2] = 11;
      } else {
        // The plane of greatest range decides first whether the pixel is kept.
        const uint32_t vl = sv[L];
        // Values 0 and above 16 never keep the pixel here; with 0 plane L stays unchanged, but the
        // others may still be blended by their own values.
        bool keep = vl == 4;
        if (vl >= 1 && vl <= 16 && vl != 4) keep = ScalerKeepTest(vl, P[L], Pattern25(px[L])) != 0;
        if (keep) {
          // One decision clears the code in all three planes, so they do not part in later steps.
          if (vl >= 1 && vl <= 12 && (x[L] == px[L].M || x[L] == px[L].m)) code[0] = code[1] = code[2] = 0;
        } else {
          for (uint32_t p = 0; p < 3; ++p) {
            const uint32_t v = sv[p];
            const uint32_t M = px[p].M, m = px[p].m;
            if (v > 16) out[p] = WeightBlend(v, M, m, f[p]);
            else if (v == 1) out[p] = static_cast<uint8_t>((M + 1 + m) / 2);
            else if (v == 0 || v == 4) out[p] = x[p];
            else {
              out[p] = CaseBlend(v, M, m, f[p]);
              if ((v == 9 || v == 10) && code[p] == 12) code[p] = 13;
            }
          }
        }
      }
    }
    for (uint32_t p = 0; p < 3; ++p) *px[p].code = code[p], *px[p].smooth = out[p];
  }
}
