// Scaler interpolation: three vertically interpolated values per source column for each
// output line, then each column's run of destination pixels.
#include <array>
#include <cstdlib>

#include "driver/imaging/scaler_priv.h"

namespace {

// d / n rounded to the nearest, halves toward zero, as (d - 1 + h) / n and (d - h + 1) / n;
// looked up for the common short runs, where a division per value and line would dominate.
constexpr int kDivRuns = 32;
// The difference of two 8-bit values lies in -255..255, so code that subtracts two bytes can index
// the table without checking d.
constexpr int kDivSpan = 255;

// Taking 1 off the magnitude before the half is added is what sends an exact half toward zero.
// With n = 4, d = 2 gives (2 - 1 + 2) / 4 = 0, d = 3 gives 4 / 4 = 1 and d = -2 gives -3 / 4 = 0.
constexpr int RoundDivPlain(int d, int n) {
  const int h = n / 2;
  return d >= 0 ? (d - 1 + h) / n : (d - h + 1) / n;
}

// Each n has a row of 511 quotients with d = 0 at index 255, so d = -3, n = 4 sits at 4 * 511 - 3
// + 255 = 2296. The loop begins at 1 because a constant expression may not divide by 0; row 0
// stays zero.
constexpr std::array<int16_t, (kDivRuns + 1) * (2 * kDivSpan + 1)> BuildRoundDiv() {
  std::array<int16_t, (kDivRuns + 1) * (2 * kDivSpan + 1)> t{};
  for (int n = 1; n <= kDivRuns; ++n) {
    for (int d = -kDivSpan; d <= kDivSpan; ++d) t[n * (2 * kDivSpan + 1) + d + kDivSpan] = static_cast<int16_t>(RoundDivPlain(d, n));
  }
  return t;
}
constexpr auto kRoundDiv = BuildRoundDiv();

inline int RoundDiv(int d, int n) {
  if (n <= kDivRuns && d >= -kDivSpan && d <= kDivSpan) return kRoundDiv[n * (2 * kDivSpan + 1) + d + kDivSpan];
  return RoundDivPlain(d, n);
}

// Order matters when lo exceeds hi: v is raised to lo first and then cut to hi.
int Clamp(int v, int lo, int hi) {
  v = v < lo ? lo : v;
  return v > hi ? hi : v;  // the upper bound wins
}

// One plane's view of the lines around the output line.
struct PlaneView {
  const uint8_t* ring[3];  // ring slots 0..2 at window column 0
  uint8_t* code[3];        // class entries 0..2 at window column 0 (column -1 at index -1)
  const uint8_t* smooth[3];
  const uint8_t* M[3];
  const uint8_t* m[3];
  const uint8_t* M5[3];
  const uint8_t* m5[3];
  uint8_t* interp[3];      // left, centre, right
  uint8_t* inc[3];
};

// Resolves the slot pointers for one plane. ScalerRotate moves those pointers between slots, so a
// view holds only until the next rotation and each step builds its own.
PlaneView View(Scaler* s, uint32_t plane) {
  PlaneView v{};
  // Ring lines carry 3 context columns on the left and the statistics lines carry 1; the offsets
  // make the same index j mean the same pixel in both.
  const size_t ring = static_cast<size_t>(plane) * s->ring_stride + 3;
  const size_t stat = static_cast<size_t>(plane) * s->stat_stride + 1;
  const size_t line = static_cast<size_t>(plane) * s->cols;
  for (uint32_t e = 0; e < 3; ++e) {
    v.ring[e] = ScalerRing(s, e) + ring;
    v.code[e] = ScalerEntry(s, kSlotClass, e) + stat;
    v.smooth[e] = ScalerEntry(s, kSlotSmooth, e) + stat;
    v.M[e] = ScalerEntry(s, kSlotMax3, e) + stat;
    v.m[e] = ScalerEntry(s, kSlotMin3, e) + stat;
    v.M5[e] = ScalerEntry(s, kSlotMax5, e) + stat;
    v.m5[e] = ScalerEntry(s, kSlotMin5, e) + stat;
    v.interp[e] = s->slots[kSlotInterp + e] + line;
    // The increment lines may be absent. ScalerVertStart and ScalerVertStep need them, while
    // ScalerVertLarge does without.
    v.inc[e] = s->slots[kSlotIncrement + e] != nullptr ? s->slots[kSlotIncrement + e] + line : nullptr;
  }
  return v;
}

int CorrectAt(const PlaneView& v, uint32_t e, int32_t j, uint32_t code, int value) {
  return ScalerCorrect(code, value, v.M[e][j], v.m[e][j], v.M5[e][j], v.m5[e][j]);
}

// Codes 1 and 8 of the output line turn into their interpolation codes by the 3x3 of codes
// around them; a column sees the codes already rewritten to its left.
void CodePrePass(Scaler* s, const PlaneView& v) {
  // The codes are rewritten in place and rotate with the line, so the next source line sees the
  // new codes above it. No 1 or 8 is left in the window columns, so running the pass again on the
  // same line changes nothing.
  uint8_t* line = v.code[1];
  for (int32_t j = 0; j < static_cast<int32_t>(s->cols); ++j) {
    const uint8_t code = line[j];
    if (code != 1 && code != 8) continue;
    // The maximum includes the pixel's own code. Because columns to the left are already
    // rewritten, an 8 that became 14 lifts the top of an 8 to its right to at least 12, and 14
    // spreads along the run.
    uint8_t top = 0;
    for (uint32_t e = 0; e < 3; ++e) {
      for (int32_t dx = -1; dx <= 1; ++dx) top = v.code[e][j + dx] > top ? v.code[e][j + dx] : top;
    }
    if (code == 1) line[j] = top >= 7 ? 4 : 5;
    else line[j] = top >= 12 ? 14 : 7;
  }
}

enum class Kind { kCopy, kLinear, kRamp };

// Start (current line) and end (far line, or the half-way value for ramps) of the left,
// centre and right values of column j.
inline Kind ColumnEnds(const PlaneView& v, int32_t j, bool lower, int A[3], int B[3]) {
  // Entry 1 is the current line; entry 2 entered the ring after it and entry 0 before it.
  const uint32_t far = lower ? 2 : 0;
  const uint8_t* cur = v.ring[1];
  const uint8_t* fr = v.ring[far];
  const uint8_t code = v.code[1][j];
  if (code == 0) {
    // Only the centre is set for a copy. The left and right ends keep what the caller put there,
    // so callers must not use them.
    A[1] = B[1] = cur[j];
    return Kind::kCopy;
  }
  if (code == 5) {
    for (int k = 0; k < 3; ++k) A[k] = cur[j + k - 1], B[k] = fr[j + k - 1];
    return Kind::kLinear;
  }
  if (code == 4) {
    const uint8_t* scur = v.smooth[1];
    const uint8_t* sfar = v.smooth[far];
    // Each mean follows the code of its own pixel: starts the current line's, ends the far line's.
    auto follow = [&](uint32_t e, int32_t col, int plain, int smoothed) {
      const uint32_t c = v.code[e][col];
      // An 8 can still turn up here, since CodePrePass rewrites only the current line's window
      // columns and not the newer line or the columns just outside. It is corrected as the 7 it
      // may become.
      if (c == 7 || c == 8) return CorrectAt(v, e, col, 7, smoothed);
      if (c == 11 || c == 12 || c == 14) return CorrectAt(v, e, col, c, smoothed);
      return plain;
    };
    // A ramp's outer values lie half a pixel out, so the side starts average two columns, the far
    // centre averages two lines, and the far corners average all four pixels around the corner.
    A[1] = follow(1, j, cur[j], scur[j]);
    A[0] = follow(1, j - 1, (cur[j - 1] + cur[j]) / 2, (scur[j - 1] + scur[j]) / 2);
    A[2] = follow(1, j + 1, (cur[j] + cur[j + 1]) / 2, (scur[j] + scur[j + 1]) / 2);
    B[1] = follow(far, j, (cur[j] + fr[j]) / 2, (scur[j] + sfar[j]) / 2);
    B[0] = follow(far, j - 1, (cur[j - 1] + cur[j] + fr[j - 1] + fr[j]) / 4,
                  (scur[j - 1] + scur[j] + sfar[j - 1] + sfar[j]) / 4);
    B[2] = follow(far, j + 1, (cur[j] + cur[j + 1] + fr[j] + fr[j + 1]) / 4,
                  (scur[j] + scur[j + 1] + sfar[j] + sfar[j + 1]) / 4);
    return Kind::kRamp;
  }
  if (code == 13) {
    const int M = v.M[1][j], m = v.m[1][j];
    // A quarter of the 3x3 range, added when the pixel is the maximum and subtracted otherwise.
    // With M = 200, m = 100 and a pixel of 200, the lower half's middle (200 + 100 + 1) / 2 = 150
    // becomes 175.
    const int off = cur[j] == M ? (M - m) >> 2 : -((M - m) >> 2);
    const int up = lower ? 1 : 0;
    A[1] = (M + m + up) / 2;
    A[0] = cur[j - 1];
    A[2] = cur[j + 1];
    B[1] = fr[j];
    B[0] = (cur[j - 1] + up + fr[j]) / 2;
    B[2] = (cur[j + 1] + up + fr[j]) / 2;
    // Values that already equal an extreme stay there; the shift would push them out of the 3x3
    // range. The others wrap to 8 bits.
    for (int k = 0; k < 3; ++k) {
      if (A[k] != M && A[k] != m) A[k] = (A[k] + off) & 0xFF;
      if (B[k] != M && B[k] != m) B[k] = (B[k] + off) & 0xFF;
    }
    return Kind::kRamp;
  }
  const uint8_t* scur = v.smooth[1];
  const uint8_t* sfar = v.smooth[far];
  for (int k = 0; k < 3; ++k) A[k] = scur[j + k - 1], B[k] = sfar[j + k - 1];
  return Kind::kLinear;
}

struct Half {
  bool lower;
  int pos;  // output lines from the half's start value to this line
  int n, h;
  int k;    // |2c + 1 - n|, for the direct means
  const int16_t* div;  // the rounded quotients by n for -255..255, or null (n above the table's)
};

Half HalfOf(const Scaler* s, uint32_t n) {
  const int nn = static_cast<int>(n);
  // Going bottom-up the counter falls from n - 1 to 0. Mirroring it makes c rise in output order
  // for both directions, so the lower half always leans on entry 2.
  const int c = s->direction > 0 ? s->v_counter : nn - 1 - s->v_counter;
  Half half{};
  half.n = nn;
  half.h = nn / 2;
  half.lower = c >= half.h;
  // For n = 4, c = 0..3 gives pos 2, 1, 1, 2; for n = 5 it gives 2, 1, 0, 1, 2, where the middle
  // line is the current line itself.
  half.pos = half.lower ? c + 1 + half.h - nn : half.h - c;
  half.k = std::abs(2 * c + 1 - nn);
  half.div = nn >= 1 && nn <= kDivRuns ? &kRoundDiv[nn * (2 * kDivSpan + 1) + kDivSpan] : nullptr;
  return half;
}

// Start value and increment of one value between a and b.
inline void StartValue(const Half& hf, Kind kind, int a, int b, uint8_t* value, uint8_t* inc) {
  // The sign is chosen so that adding the increment follows output order: toward a in the upper
  // half and away from it in the lower. n must be at least 1, as both kinds divide by it or its
  // half.
  const int d = static_cast<int16_t>(hf.lower ? b - a : a - b);
  const bool even = (hf.n & 1) == 0;
  int step;
  // A ramp reaches b after half the run, so its step is d over n / 2, written 2d / n for odd n to
  // keep the half line.
  if (kind == Kind::kRamp) step = even ? d / hf.h : (2 * d) / hf.n;
  else step = hf.div != nullptr && d >= -kDivSpan && d <= kDivSpan ? hf.div[d] : RoundDivPlain(d, hf.n);
  int out;
  if (hf.lower) {
    // Even runs have no line on the source centre, so half a step comes off. With a = 100, b =
    // 140, n = 4, the step is 10 and pos 1 and 2 give 105 and 115.
    out = a + step * hf.pos;
    if (even) out -= kind == Kind::kRamp ? step / 2 : step >> 1;
  } else {
    out = a - step * hf.pos;
    // The step has the opposite sign here, so its half is rounded up instead of down. Both halves
    // then mirror each other exactly, even for an odd step.
    if (even) out += kind == Kind::kRamp ? step / 2 : (step >> 1) + (step & 1);
  }
  *value = static_cast<uint8_t>(out);
  *inc = static_cast<uint8_t>(step);
}

uint8_t DirectValue(const Half& hf, Kind kind, int a, int b) {
  const uint32_t n = static_cast<uint32_t>(hf.n), h = static_cast<uint32_t>(hf.h), k = static_cast<uint32_t>(hf.k);
  const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  // k counts half lines from the centre, so a ramp weighs b by k / n and a linear value by k / 2n.
  // For n = 20 and k = 19, linear 100 and 140 give (21 * 100 + 19 * 140 + 20) / 40 = 119.
  if (kind == Kind::kRamp) return static_cast<uint8_t>((ua * (n - k) + ub * k + h) / n);
  if ((n & 1) == 0) return static_cast<uint8_t>((ua * (2 * n - k) + ub * k + n) / (2 * n));
  // For odd n, k is even, so halving it loses nothing.
  return static_cast<uint8_t>((ua * (n - k / 2) + ub * (k / 2) + h) / n);
}

uint32_t VEntry(const Scaler* s) {
  return static_cast<uint32_t>(static_cast<int16_t>(reinterpret_cast<const uint16_t*>(s->slots[kSlotVTable])[s->line_index]));
}

void Store(const Scaler* s, uint8_t* out, uint32_t plane, uint32_t pos, uint8_t value) {
  uint8_t* b = s->layout == 0 ? out + static_cast<size_t>(pos) * s->channels + plane
                              : out + static_cast<size_t>(plane) * ((s->win_w + 3u) & ~3u) + pos;
  // Combine 2 overwrites, 0 ORs and any other value ANDs, so the last two depend on what the
  // output already holds.
  if (s->combine == 2) *b = value;
  else if (s->combine == 0) *b = static_cast<uint8_t>(*b | value);
  else *b = static_cast<uint8_t>(*b & value);
}

// Codes that take a correction after the linear run.
bool Corrects(uint32_t code) { return code == 7 || code == 11 || code == 12 || code == 14; }

// The run of n pixels of one source column (stepped form).
void RunStepped(uint8_t* run, uint32_t n, uint32_t code, int L, int C, int R) {
  const int nn = static_cast<int>(n), h = nn / 2;
  if (code == 0) {
    for (int k = 0; k < nn; ++k) run[k] = static_cast<uint8_t>(C);
    return;
  }
  // L and R are already half-way values here, so each side covers its whole difference in half a
  // run.
  if (code == 4 || code == 13) {
    // Doubling after the division keeps e even, so e >> 1 is exact. For n = 5, L = 150, C = 100, e
    // is 20 and the left pixels are 140 and 120. The left side is measured from L and the right
    // from C, so truncation shows next to the centre on the left and at the outer end on the
    // right.
    if (nn & 1) {
      const int e = ((L - C) / nn) * 2, f = ((R - C) / nn) * 2;
      for (int k = 0; k < h; ++k) run[k] = static_cast<uint8_t>(L + (e >> 1) - (k + 1) * e);
      for (int k = h; k < nn; ++k) run[k] = static_cast<uint8_t>(C + (k - h) * f);
    } else {
      const int e = (L - C) / h, f = (R - C) / h;
      for (int k = 0; k < h; ++k) run[k] = static_cast<uint8_t>(L + (e >> 1) - (k + 1) * e);
      for (int k = 0; k < h; ++k) run[h + k] = static_cast<uint8_t>(C + (k + 1) * f - (f >> 1));
    }
    return;
  }
  // L and R are full neighbour values here, so each side walks only about half of the way to them.
  const int dl = L - C, dr = R - C;
  const int il = RoundDiv(dl, nn);
  const int ir = RoundDiv(dr, nn);
  if (nn & 1) {
    run[h] = static_cast<uint8_t>(C);
    for (int k = 1; k <= h; ++k) {
      run[h - k] = static_cast<uint8_t>(C + k * il);
      run[h + k] = static_cast<uint8_t>(C + k * ir);
    }
  } else {
    // The centre falls between two pixels, so the first on each side is about half a step out.
    // With L - C = 40 and n = 4, il is 10 and the left pixels are C + 15 and C + 5.
    for (int k = 1; k <= h; ++k) {
      run[h - k] = static_cast<uint8_t>(C - (il >> 1) + k * il);
      run[h - 1 + k] = static_cast<uint8_t>(C - (ir >> 1) + k * ir);
    }
  }
}

// The same run as rounded weighted means.
void RunDirect(uint8_t* run, uint32_t n, uint32_t code, uint32_t L, uint32_t C, uint32_t R) {
  const uint32_t h = n / 2;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t X = k < h ? L : R;
    // Distance from the run's centre in half pixels: 3, 1, 1, 3 for n = 4 and 4, 2, 0, 2, 4 for n
    // = 5.
    const uint32_t w = static_cast<uint32_t>(std::abs(static_cast<int>(2 * k + 1) - static_cast<int>(n)));
    uint32_t v;
    if (code == 0) v = C;
    else if (code == 4 || code == 13) v = (C * (n - w) + X * w + h) / n;
    else if (n & 1) {
      const uint32_t j = k < h ? h - k : k - h;
      v = (C * (n - j) + X * j + h) / n;
    } else {
      v = (C * (2 * n - w) + X * w + n) / (2 * n);
    }
    run[k] = static_cast<uint8_t>(v);
  }
}

// The run of column j written by the general path: any code, the window's cut first and
// last runs, any layout and combine mode. Returns the output position after it.
uint32_t WriteColumn(Scaler* s, const PlaneView& v, uint8_t* out, uint32_t plane, bool direct, uint32_t j, uint32_t n,
                     uint32_t pos) {
  const uint32_t code = v.code[1][j];
  const int L = v.interp[0][j], C = v.interp[1][j], R = v.interp[2][j];
  // The whole run is built even when the window cuts it, because the slopes depend on the full n.
  // The run buffer must hold n bytes.
  uint8_t* run = s->slots[kSlotRun];
  if (direct) RunDirect(run, n, code, static_cast<uint32_t>(L), static_cast<uint32_t>(C), static_cast<uint32_t>(R));
  else RunStepped(run, n, code, L, C, R);
  if (code == 13 || Corrects(code)) {
    for (uint32_t k = 0; k < n; ++k) run[k] = static_cast<uint8_t>(CorrectAt(v, 1, static_cast<int32_t>(j), code, run[k]));
  }
  // Both phases count from the start of their run, so a window inside a single column uses both on
  // the same run: phases 1 and 3 keep pixels 1 and 2.
  const uint32_t from = j == 0 ? s->h_start_phase : 0;
  uint32_t to = j + 1 == s->cols ? s->h_end_phase : n;
  // The subtractions below are unsigned, so an end before the start must be turned into an empty
  // run first.
  if (to < from) to = from;
  // Keeps pos at or below win_w, which the remaining-width tests here and in WriteRunsStored rely
  // on.
  if (to - from > s->win_w - pos) to = from + (s->win_w - pos);
  if (s->layout == 0 && s->combine == 2) {
    uint8_t* b = out + static_cast<size_t>(pos) * s->channels + plane;
    for (uint32_t k = from; k < to; ++k, b += s->channels) *b = run[k];
    return pos + (to - from);
  }
  for (uint32_t k = from; k < to; ++k) Store(s, out, plane, pos++, run[k]);
  return pos;
}

void WriteRuns(Scaler* s, uint8_t* out, uint32_t plane, bool direct) {
  const PlaneView v = View(s, plane);
  // The table covers the full width, while the line buffers begin at the window's first column.
  const uint16_t* t = reinterpret_cast<const uint16_t*>(s->slots[kSlotHTable]) + s->first_col;
  uint32_t pos = 0;
  for (uint32_t j = 0; j < s->cols; ++j) {
    pos = WriteColumn(s, v, out, plane, direct, j, static_cast<uint32_t>(static_cast<int16_t>(t[j])), pos);
  }
}

// Codes whose stepped run is plain linear interpolation between the neighbours' values.
constexpr uint32_t kNotLinear = 1u << 0 | 1u << 4 | 1u << 7 | 1u << 11 | 1u << 12 | 1u << 13 | 1u << 14;
// The range test comes first because shifting a 32-bit value by 32 or more is undefined.
inline bool Linear(uint32_t code) { return code > 31 || ((kNotLinear >> code) & 1) == 0; }

// The blit's form (interleaved, stored, stepped) with kCh channels. At the driver's ratios
// a run is a few pixels, so the cost is per source column: the scaler's fields sit in
// locals (the byte stores could alias them), copy and linear runs of interior columns go
// straight to the output, and the four-pixel run of a 4x enlargement is unrolled. Every
// other column takes the general path; the bytes are those of WriteColumn's.
template <uint32_t kCh>
void WriteRunsStored(Scaler* s, uint8_t* out, uint32_t plane) {
  const PlaneView v = View(s, plane);
  const uint16_t* t = reinterpret_cast<const uint16_t*>(s->slots[kSlotHTable]) + s->first_col;
  const uint8_t* code_line = v.code[1];
  const uint8_t* left = v.interp[0];
  const uint8_t* centre = v.interp[1];
  const uint8_t* right = v.interp[2];
  const uint32_t cols = s->cols, win_w = s->win_w;
  uint32_t pos = 0;
  for (uint32_t j = 0; j < cols; ++j) {
    const uint32_t n = static_cast<uint32_t>(static_cast<int16_t>(t[j]));
    const uint32_t code = code_line[j];
    // The first and last columns may be cut by the phases, and a run longer than the space left
    // needs trimming. Code 0 is outside Linear and is let through by name.
    if (j == 0 || j + 1 == cols || n > win_w - pos || (code != 0 && !Linear(code))) {
      pos = WriteColumn(s, v, out, plane, false, j, n, pos);
      continue;
    }
    uint8_t* b = out + static_cast<size_t>(pos) * kCh + plane;
    const int C = centre[j];
    pos += n;
    if (code == 0) {
      for (uint32_t k = 0; k < n; ++k) b[k * kCh] = static_cast<uint8_t>(C);
      continue;
    }
    const int L = left[j], R = right[j];
    // The table is read without a range test: 4 is one of its rows and the byte differences fit
    // its span.
    if (n == 4) {
      const int il = kRoundDiv[4 * (2 * kDivSpan + 1) + L - C + kDivSpan];
      const int ir = kRoundDiv[4 * (2 * kDivSpan + 1) + R - C + kDivSpan];
      const int cl = C - (il >> 1), cr = C - (ir >> 1);
      b[0] = static_cast<uint8_t>(cl + 2 * il);
      b[kCh] = static_cast<uint8_t>(cl + il);
      b[2 * kCh] = static_cast<uint8_t>(cr + ir);
      b[3 * kCh] = static_cast<uint8_t>(cr + 2 * ir);
      continue;
    }
    const int nn = static_cast<int>(n), h = nn / 2;
    const int il = RoundDiv(L - C, nn), ir = RoundDiv(R - C, nn);
    if (nn & 1) {
      for (int k = 0; k < h; ++k) b[k * kCh] = static_cast<uint8_t>(C + (h - k) * il);
      for (int k = h; k < nn; ++k) b[k * kCh] = static_cast<uint8_t>(C + (k - h) * ir);
    } else {
      const int cl = C - (il >> 1), cr = C - (ir >> 1);
      for (int k = 0; k < h; ++k) b[k * kCh] = static_cast<uint8_t>(cl + (h - k) * il);
      for (int k = h; k < nn; ++k) b[k * kCh] = static_cast<uint8_t>(cr + (k - h + 1) * ir);
    }
  }
}

}  // namespace

// Maps v's place in the 5x5 range onto the curve's index, then scales the curve's output back and
// limits it to the 3x3 range. With m5 = 100 and M5 = 200, D is 200; v = 150 gives index 128, v =
// 100 gives 1 and v = 200 gives 255.
int ScalerEdgeBlend(int v, int M, int m, int M5, int m5) {
  const int D = 2 * (M5 - m5);
  if (D <= 0) return Clamp(v, m, M);  // flat 5x5: nothing to sharpen
  const int t = Clamp((2 * v - m5 - M5) * 255 / D + 128, 0, 255);
  const int w = (kScalerEdgeCurve[static_cast<size_t>(t)] - 128) * D / 255;
  const int r = (w + m5 + M5) >> 1;
  if (r > M) return M;
  return r > m ? r : m;
}

// Codes 11 to 14 stretch v away from a middle value, by 2, 8, 4 and 4, and then limit the result.
// Codes without a case pass through, including 8, so an 8 must be rewritten before this is called.
int ScalerCorrect(uint32_t code, int v, int M, int m, int M5, int m5) {
  switch (code) {
    case 7:
      return ScalerEdgeBlend(v, M, m, M5, m5);
    case 11: {
      const int a = (M + m + M5 + m5 + 2) / 4;
      return Clamp(2 * v - a, (v + 3 * m) / 4, (v + 3 * M) / 4);
    }
    case 12:
      // With M = 200 and m = 100 the middle is 150, so v = 155 becomes 8 * 155 - 7 * 150 = 190.
      return Clamp(8 * v - 7 * ((M + m + 1) / 2), m, M);
    case 13:
      // The limits stop an eighth of the way short of the extremes: for v = 155, M = 200, m = 100
      // they are 106 and 194.
      return Clamp(4 * v - 3 * ((M + m + 1) / 2), (7 * m + v) / 8, (7 * M + v) / 8);
    case 14: {
      const int a = (M + m + M5 + m5 + 2) / 4;
      return Clamp(4 * v - 3 * a, (7 * m + v) / 8, (7 * M + v) / 8);
    }
    default:
      return v;
  }
}

void ScalerVertStart(Scaler* s, uint32_t n, uint32_t plane) {
  const PlaneView v = View(s, plane);
  // Must come before the codes are read below, since it turns the 1s and 8s into the codes that
  // choose the source lines.
  CodePrePass(s, v);
  const Half hf = HalfOf(s, n);
  // The copy and plain linear columns (most of a photograph) are done here with the lines in
  // locals, which the byte stores cannot make stale; the rest take ColumnEnds.
  const uint32_t far = hf.lower ? 2 : 0;
  const uint8_t* code = v.code[1];
  const uint8_t* cur = v.ring[1];
  const uint8_t* ring_far = v.ring[far];
  const uint8_t* smooth_cur = v.smooth[1];
  const uint8_t* smooth_far = v.smooth[far];
  uint8_t* const value[3] = {v.interp[0], v.interp[1], v.interp[2]};
  uint8_t* const inc[3] = {v.inc[0], v.inc[1], v.inc[2]};
  const int32_t cols = static_cast<int32_t>(s->cols);
  for (int32_t j = 0; j < cols; ++j) {
    const uint8_t c = code[j];
    if (c == 0) {
      value[1][j] = cur[j];
      // Zero increments let ScalerVertStep add to every column without looking at its code.
      inc[0][j] = inc[1][j] = inc[2][j] = 0;
      continue;
    }
    if (c != 4 && c != 13) {
      const uint8_t* a = c == 5 ? cur : smooth_cur;
      const uint8_t* b = c == 5 ? ring_far : smooth_far;
      for (int k = 0; k < 3; ++k) StartValue(hf, Kind::kLinear, a[j + k - 1], b[j + k - 1], &value[k][j], &inc[k][j]);
      continue;
    }
    int A[3] = {}, B[3] = {};
    const Kind kind = ColumnEnds(v, j, hf.lower, A, B);
    for (int k = 0; k < 3; ++k) StartValue(hf, kind, A[k], B[k], &value[k][j], &inc[k][j]);
  }
}

// The sums wrap at 8 bits, which makes negative steps work: -10 is stored as 246, and 115 + 246
// wraps to 105. It needs the values and increments left by ScalerVertStart for the same half.
void ScalerVertStep(Scaler* s, uint32_t plane) {
  const PlaneView v = View(s, plane);
  for (uint32_t k = 0; k < 3; ++k) {
    for (uint32_t j = 0; j < s->cols; ++j) v.interp[k][j] = static_cast<uint8_t>(v.interp[k][j] + v.inc[k][j]);
  }
}

void ScalerVertUp(Scaler* s, uint32_t plane) {
  const uint32_t n = VEntry(s);
  // The counter value at which the lower half begins, in either direction. For n = 4 that is 2
  // top-down and 1 bottom-up, both the third output line.
  const int32_t h = s->direction > 0 ? static_cast<int32_t>(n / 2) : (static_cast<int32_t>(n) - 1) / 2;
  // Increments serve one half only, so a fresh start is needed on a new source line and again at
  // the middle, where the far line changes sides.
  if (!s->advanced && s->v_counter != h) ScalerVertStep(s, plane);
  else ScalerVertStart(s, n, plane);
}

// Works out every line from its ends rather than from the line before, so no rounding error builds
// up over a long run and no increments are stored.
void ScalerVertLarge(Scaler* s, uint32_t plane) {
  const PlaneView v = View(s, plane);
  CodePrePass(s, v);
  const Half hf = HalfOf(s, VEntry(s));
  for (int32_t j = 0; j < static_cast<int32_t>(s->cols); ++j) {
    int A[3] = {}, B[3] = {};
    const Kind kind = ColumnEnds(v, j, hf.lower, A, B);
    if (kind == Kind::kCopy) {
      v.interp[1][j] = static_cast<uint8_t>(A[1]);
      continue;
    }
    for (int k = 0; k < 3; ++k) v.interp[k][j] = DirectValue(hf, kind, A[k], B[k]);
  }
}

namespace {

// Rewrites codes 1 and 8 without looking at neighbours. The result is stored because
// ScalerWriteDown reads the code again and would leave an 8 uncorrected.
uint8_t DownCode(uint8_t* code) {
  if (*code == 1) *code = 5;
  else if (*code == 8) *code = 7;
  return *code;
}

}  // namespace

// Samples one source column per output pixel and blends it between two lines. The results are
// indexed by output column i, while codes and source pixels are indexed by source column g.
void ScalerVertColsDown(Scaler* s, uint32_t plane) {
  const PlaneView v = View(s, plane);
  const uint16_t* t = reinterpret_cast<const uint16_t*>(s->slots[kSlotHTable]);
  const uint32_t n = VEntry(s);
  const int nn = static_cast<int>(n), h = nn / 2, c = s->v_counter;
  const uint32_t far = c >= h ? 2 : 0;
  uint32_t g = 0;
  for (uint32_t i = 0; i < s->win_w && g < s->cols; ++i) {
    const uint8_t code = DownCode(&v.code[1][g]);
    uint32_t value;
    if (code == 0) {
      value = v.ring[1][g];
    } else {
      const uint32_t cur = code >= 7 ? v.smooth[1][g] : v.ring[1][g];
      const uint32_t fv = code >= 7 ? v.smooth[far][g] : v.ring[far][g];
      // The weights truncate instead of rounding, and the far line always gets less than half: for
      // n = 4, c = 0 the value is (5 * cur + 3 * fv) / 8, and for n = 5 it is (3 * cur + 2 * fv) /
      // 5.
      if (nn & 1) {
        const uint32_t w = static_cast<uint32_t>(std::abs(c - h));
        value = ((n - w) * cur + w * fv) / n;
      } else {
        const uint32_t w = static_cast<uint32_t>(std::abs(2 * c + 1 - nn));
        value = ((2 * n - w) * cur + w * fv) / (2 * n);
      }
    }
    v.interp[1][i] = static_cast<uint8_t>(value);
    // The table holds how many source columns each output pixel covers, so this moves to the next
    // group's first column.
    g += t[s->win_x + i];
  }
}

// Takes the three values straight from the current line with no vertical blend, leaving them by
// source column for a run writer to spread out.
void ScalerPickLinesWide(Scaler* s, uint32_t plane) {
  const PlaneView v = View(s, plane);
  for (int32_t j = 0; j < static_cast<int32_t>(s->cols); ++j) {
    const uint8_t code = DownCode(&v.code[1][j]);
    if (code == 0) {
      v.interp[1][j] = v.ring[1][j];
      continue;
    }
    for (int k = 0; k < 3; ++k) v.interp[k][j] = code >= 7 ? v.smooth[1][j + k - 1] : v.ring[1][j + k - 1];
  }
}

// Keeps only the centre value, stored by output column as ScalerWriteDown expects.
void ScalerPickLinesNarrow(Scaler* s, uint32_t plane) {
  const PlaneView v = View(s, plane);
  const uint16_t* t = reinterpret_cast<const uint16_t*>(s->slots[kSlotHTable]);
  uint32_t g = 0;
  for (uint32_t i = 0; i < s->win_w && g < s->cols; ++i) {
    const uint8_t code = DownCode(&v.code[1][g]);
    v.interp[1][i] = code >= 7 ? v.smooth[1][g] : v.ring[1][g];
    g += t[s->win_x + i];
  }
}

void ScalerWriteUp(Scaler* s, uint8_t* output, uint32_t plane) {
  if (s->layout != 0 || s->combine != 2) return WriteRuns(s, output, plane, false);
  // The channel count becomes a compile-time stride. Any count without its own case is written
  // with a stride of 4.
  switch (s->channels) {
    case 1: return WriteRunsStored<1>(s, output, plane);
    case 3: return WriteRunsStored<3>(s, output, plane);
    default: return WriteRunsStored<4>(s, output, plane);
  }
}

void ScalerWriteLarge(Scaler* s, uint8_t* output, uint32_t plane) { WriteRuns(s, output, plane, true); }

// Must walk the columns exactly as the step that filled the centre line did, so that value i meets
// the code and statistics of the source column it came from.
void ScalerWriteDown(Scaler* s, uint8_t* output, uint32_t plane) {
  const PlaneView v = View(s, plane);
  const uint16_t* t = reinterpret_cast<const uint16_t*>(s->slots[kSlotHTable]);
  uint32_t g = 0;
  for (uint32_t i = 0; i < s->win_w && g < s->cols; ++i) {
    const uint32_t code = v.code[1][g];
    const int value = CorrectAt(v, 1, static_cast<int32_t>(g), code, v.interp[1][i]);
    Store(s, output, plane, i, static_cast<uint8_t>(value));
    g += t[s->win_x + i];
  }
}
