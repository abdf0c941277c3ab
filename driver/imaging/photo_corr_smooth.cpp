// Chroma-smoothing filters of the apply pass: the colour planes of an output line become a
// weighted mean over a window of one to five working lines where the picture is dark
// enough, flat in luminance and calm in colour; around a pixel that fails, five pixels keep
// their input colour so that colour edges stay sharp. Weights are in sixty-fourths.
#include <cstdlib>

#include "driver/imaging/photo_corr_filters.h"
#include "driver/imaging/photo_corr_lines.h"
#include "driver/imaging/photo_corr_smooth_priv.h"

namespace {

constexpr int kMaxLines = kPhotoSmoothMaxLines;
constexpr int kFlatLimit = 75;
constexpr int kActivityLimit = 200;

// Weights by line role (0 the centre line, then the filter's arguments in order).
struct SmoothFilter {
  int lines;
  int8_t interior[kMaxLines][5];  // columns i - 2 .. i + 2
  int8_t edge0[kMaxLines][5];     // pixel 0 over columns 0, 1 (also narrow lines)
  int8_t edge1[kMaxLines][5];     // pixel 1 over columns 0, 1, 2 of a wide line
  int8_t single[kMaxLines];       // a line of one pixel
  int8_t inner[kMaxLines][5];     // inner pixels of a line of 3 or 4, centred
};

constexpr SmoothFilter kFilters[5] = {
    {1, {{12, 12, 16, 12, 12}}, {{48, 16}}, {{16, 48, 0}}, {64}, {{16, 32, 16}}},
    {2,
     {{6, 6, 14, 4, 4}, {6, 6, 6, 6, 6}},
     {{16, 16}, {16, 16}},
     {{16, 16, 0}, {16, 16, 0}},
     {32, 32},
     {{8, 24, 8}, {8, 8, 8}}},
    {3,
     {{4, 4, 12, 2, 2}, {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}},
     {{12, 12}, {12, 12}, {8, 8}},
     {{12, 12, 0}, {12, 12, 0}, {8, 8, 0}},
     {24, 24, 16},
     {{6, 6, 6}, {6, 16, 6}, {6, 6, 6}}},
    {4,
     {{2, 2, 6, 2, 2}, {6, 6, 6, 6, 6}, {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}},
     {{20, 4}, {12, 12}, {4, 4}, {4, 4}},
     {{4, 8, 4}, {8, 8, 8}, {4, 4, 4}, {4, 4, 4}},
     {40, 8, 8, 8},
     {{4, 8, 4}, {8, 8, 8}, {4, 4, 4}, {4, 4, 4}}},
    {5,
     {{3, 3, 4, 2, 2}, {3, 3, 3, 3, 3}, {3, 3, 3, 3, 3}, {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}},
     {{12, 4}, {8, 8}, {8, 8}, {4, 4}, {4, 4}},
     {{4, 8, 4}, {4, 4, 4}, {4, 4, 4}, {4, 4, 4}, {4, 4, 4}},
     {32, 8, 8, 8, 8},
     {{4, 8, 4}, {4, 4, 4}, {4, 4, 4}, {4, 4, 4}, {4, 4, 4}}},
};

struct Window {
  const SmoothFilter* f;
  uint32_t w;
  const int16_t* line[kMaxLines];  // by role
  int16_t* out;
  int t;
  const int16_t* Y(int role) const { return line[role]; }
  const int16_t* R(int role) const { return line[role] + w; }
  const int16_t* B(int role) const { return line[role] + 2 * w; }
  // The line whose colour is compared with the centre's.
  int Activity() const { return f->lines == 5 ? 2 : 1; }
};

void Copy(const Window& win, uint32_t i) {
  win.out[win.w + i] = win.R(0)[i];
  win.out[2 * win.w + i] = win.B(0)[i];
}

// Weighted mean of both colour planes at pixel i, columns first .. first + n - 1 with the
// given rows (n entries a role); reversed reads each row from right to left.
void Smooth(const Window& win, uint32_t i, const int8_t (*rows)[5], uint32_t first, int n, bool reversed) {
  int32_t sr = 0, sb = 0;
  for (int l = 0; l < win.f->lines; ++l) {
    const int8_t* row = rows[l];
    for (int c = 0; c < n; ++c) {
      const int wgt = row[reversed ? n - 1 - c : c];
      sr += wgt * win.R(l)[first + c];
      sb += wgt * win.B(l)[first + c];
    }
  }
  win.out[win.w + i] = PhotoCorrSat16(sr >> 6);  // arithmetic shift: rounds towards minus infinity
  win.out[2 * win.w + i] = PhotoCorrSat16(sb >> 6);
}

void SmoothIfDark(const Window& win, uint32_t i, const int8_t (*rows)[5], uint32_t first, int n, bool reversed) {
  if (win.Y(0)[i] > win.t) {
    Copy(win, i);
  } else {
    Smooth(win, i, rows, first, n, reversed);
  }
}

int32_t Flatness(const Window& win, uint32_t i) {
  const int16_t* c = win.Y(0);
  const int32_t h = c[i - 2] + c[i - 1] + c[i + 1] + c[i + 2];
  switch (win.f->lines) {
    case 1: return 2 * c[i] - c[i - 2] - c[i + 2];
    case 2: return 4 * c[i] + 2 * std::abs(win.Y(1)[i] - c[i]) - h;
    case 3: return 7 * c[i] - win.Y(1)[i] - 2 * win.Y(2)[i] - h;
    case 4: return 8 * c[i] - win.Y(1)[i] - win.Y(2)[i] - 2 * win.Y(3)[i] - h;
    default: return 8 * c[i] - win.Y(1)[i] - win.Y(2)[i] - win.Y(3)[i] - win.Y(4)[i] - h;
  }
}

int32_t Vertical(const Window& win, uint32_t i) {
  const int32_t c = win.Y(0)[i];
  switch (win.f->lines) {
    case 2: return 2 * std::abs(win.Y(1)[i] - c);
    case 3: return std::abs(3 * c - win.Y(1)[i] - 2 * win.Y(2)[i]);
    case 4: return std::abs(4 * c - win.Y(1)[i] - win.Y(2)[i] - 2 * win.Y(3)[i]);
    default: return std::abs(4 * c - win.Y(1)[i] - win.Y(2)[i] - win.Y(3)[i] - win.Y(4)[i]);
  }
}

// Cross differences between pixels i and j of the centre and the activity line.
int32_t Cross(const Window& win, uint32_t i, uint32_t j) {
  const int a = win.Activity();
  return std::abs(win.R(a)[j] - win.R(0)[i]) + std::abs(win.R(a)[i] - win.R(0)[j]) +
         std::abs(win.B(a)[j] - win.B(0)[i]) + std::abs(win.B(a)[i] - win.B(0)[j]);
}

int32_t ActivityAt(const Window& win, uint32_t i) {
  if (win.f->lines == 1) {
    const int16_t *r = win.R(0), *b = win.B(0);
    return std::abs(r[i + 1] - r[i]) + std::abs(b[i + 1] - b[i]) + std::abs(r[i - 1] - r[i]) +
           std::abs(b[i - 1] - b[i]);
  }
  return Cross(win, i, i + 1) + Cross(win, i, i - 1);
}

// The pair at one edge: outer pixel o (0 or w - 1) and inner pixel n (1 or w - 2).
void EdgePair(const Window& win, bool right) {
  const uint32_t w = win.w;
  const uint32_t o = right ? w - 1 : 0, n = right ? w - 2 : 1;
  bool pass = true;
  if (win.f->lines > 1) {
    pass = Vertical(win, n) <= kFlatLimit && ActivityAt(win, n) <= kActivityLimit && Vertical(win, o) <= kFlatLimit &&
           Cross(win, o, n) <= kActivityLimit;
  }
  if (!pass) {
    Copy(win, o);
    Copy(win, n);
    return;
  }
  SmoothIfDark(win, o, win.f->edge0, right ? w - 2 : 0, 2, right);
  SmoothIfDark(win, n, win.f->edge1, right ? w - 3 : 0, 3, right);
}

// The interior as the scalar loop below leaves it, found in two passes: every pixel's own
// result first (the vector rows, then the last few pixels), then the protections. The loop
// tests a pixel unless an earlier failing one skipped it (the two after each), and a failing
// pixel's protection restores its two neighbours on either side, so the failing pixels that
// are tested follow from the failures alone, in order.
void InteriorByBlocks(const Window& win) {
  const uint32_t w = win.w, n = w - 4;
  uint16_t fail[(UINT16_MAX - 4 + kPhotoSmoothBlock - 1) / kPhotoSmoothBlock];
  PhotoCorrSmoothWindow v{win.f->lines, w, {}, win.out, win.t, win.f->interior};
  for (int l = 0; l < win.f->lines; ++l) v.line[l] = win.line[l];
  const uint32_t done = PhotoCorrSmoothInteriorAvx2(v, fail);
  for (uint32_t k = done; k < n; ++k) {
    if (k % kPhotoSmoothBlock == 0) fail[k / kPhotoSmoothBlock] = 0;
    const uint32_t i = k + 2;
    if (win.Y(0)[i] > win.t) {
      Copy(win, i);
    } else if (std::abs(Flatness(win, i)) <= kFlatLimit && ActivityAt(win, i) <= kActivityLimit) {
      Smooth(win, i, win.f->interior, i - 2, 5, false);
    } else {
      fail[k / kPhotoSmoothBlock] = static_cast<uint16_t>(fail[k / kPhotoSmoothBlock] | 1u << (k % kPhotoSmoothBlock));
    }
  }
  uint32_t next = 0;  // the first interior pixel not skipped
  for (uint32_t b = 0; b * kPhotoSmoothBlock < n; ++b) {
    for (uint32_t bits = fail[b]; bits != 0; bits &= bits - 1) {
      const uint32_t k = b * kPhotoSmoothBlock + static_cast<uint32_t>(__builtin_ctz(bits));
      if (k < next) continue;
      for (uint32_t j = k; j <= k + 4; ++j) Copy(win, j);  // pixels i - 2 .. i + 2 of i = k + 2
      next = k + 3;
    }
  }
}

int16_t Run(const SmoothFilter& f, uint16_t width, int16_t base, int16_t* out, const int16_t* const* lines) {
  if (width == 0) return kPhotoCorrBadContext;
  Window win{&f, width, {}, out, PhotoCorrSmoothThreshold(base)};
  for (int l = 0; l < f.lines; ++l) win.line[l] = lines[l];
  const uint32_t w = width;
  for (uint32_t i = 0; i < w; ++i) out[i] = win.Y(0)[i];
  if (w == 1) {
    Copy(win, 0);
    if (win.Y(0)[0] <= win.t) {
      int32_t sr = 0, sb = 0;
      for (int l = 0; l < f.lines; ++l) {
        sr += f.single[l] * win.R(l)[0];
        sb += f.single[l] * win.B(l)[0];
      }
      out[1] = PhotoCorrSat16(sr >> 6);
      out[2] = PhotoCorrSat16(sb >> 6);
    }
    return 0;
  }
  if (w < 5) {
    SmoothIfDark(win, 0, f.edge0, 0, 2, false);
    SmoothIfDark(win, w - 1, f.edge0, w - 2, 2, true);
    for (uint32_t i = 1; i + 1 < w; ++i) SmoothIfDark(win, i, f.inner, i - 1, 3, false);
    return 0;
  }
  EdgePair(win, false);
  EdgePair(win, true);
  // Interior after the edges: a protected pixel near an edge restores the edge pixels too.
  if (PhotoCorrVectorOn()) {
    InteriorByBlocks(win);
    return 0;
  }
  for (uint32_t i = 2; i + 2 < w;) {
    if (win.Y(0)[i] > win.t) {
      Copy(win, i);
      ++i;
      continue;
    }
    if (std::abs(Flatness(win, i)) <= kFlatLimit && ActivityAt(win, i) <= kActivityLimit) {
      Smooth(win, i, f.interior, i - 2, 5, false);
      ++i;
      continue;
    }
    for (uint32_t k = i - 2; k <= i + 2; ++k) Copy(win, k);
    i += 3;
  }
  return 0;
}

}  // namespace

int PhotoCorrSmoothThreshold(int16_t base) { return base >= 255 || base < 121 ? 218 : base - 5; }

int16_t PhotoCorrSmoothChroma1(uint16_t width, int16_t base, int16_t* out, const int16_t* c) {
  const int16_t* l[] = {c};
  return Run(kFilters[0], width, base, out, l);
}

int16_t PhotoCorrSmoothChroma2(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* other) {
  const int16_t* l[] = {c, other};
  return Run(kFilters[1], width, base, out, l);
}

int16_t PhotoCorrSmoothChroma3(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* adjacent,
                               const int16_t* far) {
  const int16_t* l[] = {c, adjacent, far};
  return Run(kFilters[2], width, base, out, l);
}

int16_t PhotoCorrSmoothChroma4(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* a2,
                               const int16_t* a3, const int16_t* a4) {
  const int16_t* l[] = {c, a2, a3, a4};
  return Run(kFilters[3], width, base, out, l);
}

int16_t PhotoCorrSmoothChroma5(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* cm2,
                               const int16_t* cm1, const int16_t* cp1, const int16_t* cp2) {
  const int16_t* l[] = {c, cm2, cm1, cp1, cp2};
  return Run(kFilters[4], width, base, out, l);
}
