#include "driver/settings/page_placement.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint32_t kBookletLayout = 4;
constexpr uint32_t kBookletTurnedBit = 0x100000;  // of ps_ExternalFlags
constexpr int64_t kMillimetreHundredthsPerInch = 2540;
constexpr uint32_t kGutterTableEntries = 16;

// Gutter tables indexed by base + 4 x landscape + 8 x wide.
constexpr uint8_t kGutterTableA[kGutterTableEntries] = {2, 3, 0, 1, 3, 2, 0, 1, 0, 1, 2, 3, 0, 1, 3, 2};
constexpr uint8_t kGutterTableB[kGutterTableEntries] = {2, 3, 0, 1, 2, 3, 1, 0, 0, 1, 2, 3, 1, 0, 2, 3};
constexpr uint8_t kGutterTableC[kGutterTableEntries] = {2, 3, 0, 1, 0, 1, 2, 3, 0, 1, 2, 3, 2, 3, 0, 1};
constexpr uint8_t kGutterBase[4] = {2, 0, 3, 1};  // by binding side

// a x b / c over 64 bits, halves away from zero; 0 for a zero divisor.
int64_t RoundedMulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  const int64_t p = a * b;
  const int64_t q = (std::llabs(p) + std::llabs(c) / 2) / std::llabs(c);
  return ((p < 0) != (c < 0)) ? -q : q;
}

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

struct Grid {
  uint32_t columns, rows;
};

Grid NupGrid(uint32_t n, int64_t aw, int64_t ah) {
  const bool wide = aw > ah;  // a square area takes the taller arrangement
  switch (n) {
    case 4: return {2, 2};
    case 6: return wide ? Grid{3, 2} : Grid{2, 3};
    case 8: return wide ? Grid{4, 2} : Grid{2, 4};
    case 9: return {3, 3};
    case 16: return {4, 4};
    default: return wide ? Grid{2, 1} : Grid{1, 2};
  }
}

}  // namespace

int64_t PlacementScale(int64_t a, int64_t b, int64_t c) { return RoundedMulDiv(10 * a, b, c) / 10; }

uint32_t IsPageRotated(const PrivateSettings* settings) {
  if (settings == nullptr) return 0;
  const uint32_t* w = settings->ps_Words;
  uint32_t r;
  if (w[ps_LayoutKind] == kBookletLayout) {
    r = (w[ps_ExternalFlags] & kBookletTurnedBit) != 0 ? 1 : 0;
  } else {
    r = (w[ps_BindingSide] == 0 || w[ps_BindingSide] == 2) ? 1 : 0;
  }
  const auto sheet_width = static_cast<int32_t>(w[ps_OutputPaperWidth]);
  const auto sheet_height = static_cast<int32_t>(w[ps_OutputPaperHeight]);
  return sheet_width <= sheet_height ? (r ^ 1) : r;
}

uint32_t GetGutterSide(int32_t sheet_width, int32_t sheet_height, uint32_t landscape, uint32_t binding_side,
                       uint32_t table_c, uint32_t long_edge) {
  if (binding_side > 3) return kSideLeft;
  const uint32_t land = landscape != 0 ? 1 : 0;
  const uint8_t* table;
  uint32_t wide;
  if (table_c != 0) {
    table = kGutterTableC;
    wide = ((sheet_width < sheet_height && land) || (sheet_width > sheet_height && !land)) ? 1 : 0;
  } else {
    table = long_edge != 0 ? kGutterTableB : kGutterTableA;
    wide = sheet_width > sheet_height ? 1 : 0;
  }
  return table[kGutterBase[binding_side] + 4 * land + 8 * wide];
}

uint32_t ToGutterSide(uint32_t value) { return value <= kSideRight ? value : kSideNone; }

int ComputeNupLayout(const NupLayoutInput& in, NupLayoutResult* out) {
  if (out == nullptr || in.page_width == 0 || in.page_height == 0) return 0;
  const int64_t W = in.page_width, H = in.page_height;
  const int64_t L = in.page_left, T = in.page_top, PW = in.page_printable_width, PH = in.page_printable_height;
  const int64_t SW = in.sheet_width, SH = in.sheet_height;
  const int64_t SL = in.sheet_left, ST = in.sheet_top;
  const int64_t SPW = in.sheet_printable_width, SPH = in.sheet_printable_height;
  if (W < L + PW || H < T + PH || SW < SL + SPW || SH < ST + SPH) return 0;

  const int64_t gx = PlacementScale(in.gap_x, in.resolution, kMillimetreHundredthsPerInch);
  const int64_t gy = PlacementScale(in.gap_y, in.resolution, kMillimetreHundredthsPerInch);
  const int64_t G = PlacementScale(in.binding_margin, in.resolution, kMillimetreHundredthsPerInch);

  const int64_t mx = std::max(SL, SW - SL - SPW);
  const int64_t my = std::max(ST, SH - ST - SPH);
  int64_t aw = std::min(SPW, SW - 2 * mx);
  int64_t ah = std::min(SPH, SH - 2 * my);
  int64_t x = mx, y = my;

  const Grid grid = NupGrid(in.pages_per_sheet, aw, ah);

  if (G != 0) {
    switch (ToGutterSide(GetGutterSide(in.sheet_width, in.sheet_height, in.landscape, in.binding_side, in.table_c,
                                       in.long_edge))) {
      case kSideTop: y += G; ah -= G; break;
      case kSideBottom: ah -= G; break;
      case kSideLeft: x += G; aw -= G; break;
      case kSideRight: aw -= G; break;
      default: break;
    }
  }

  const int64_t cols = grid.columns, rows = grid.rows;
  const int64_t cw = (aw - (cols - 1) * gx) / cols;
  const int64_t ch = (ah - (rows - 1) * gy) / rows;
  // Margins or gaps that leave no room: no page can be placed.
  if (cw <= 0 || ch <= 0) return 0;
  int64_t left = x + (aw - cols * cw - (cols - 1) * gx) / 2;
  int64_t top = y + (ah - rows * ch - (rows - 1) * gy) / 2;
  int64_t right = left + cw, bottom = top + ch;

  uint32_t rotation = kCellUpright;
  if (in.rotation_mode < kRotationChoose) {
    rotation = in.rotation_mode;
  } else {
    const int64_t uw = aw / cols, uh = ah / rows;
    if ((W > H && uw < uh) || (W < H && uw > uh)) {
      rotation = ((in.landscape != 0) != (in.long_edge != 0)) ? kCellQuarterCounterClockwise : kCellQuarterClockwise;
    }
  }

  int64_t gap_x = gx, gap_y = gy;
  const bool turned = rotation != kCellUpright;
  const int64_t fit_w = turned ? H : W, fit_h = turned ? W : H;
  const int64_t fw = PlacementScale(ch, fit_w, fit_h);
  if (fw < cw) {
    const int64_t d = (cw - fw) / 2;
    left += d;
    right -= d;
    gap_x = gx + 2 * d;
  } else {
    const int64_t fh = PlacementScale(cw, fit_h, fit_w);
    const int64_t d = (ch - fh) / 2;
    top += d;
    bottom -= d;
    gap_y = gy + 2 * d;
  }

  const int64_t pcw = right - left, pch = bottom - top;
  const int64_t R = W - L - PW, B = H - T - PH;
  int64_t dl, dr, dt, db;
  switch (rotation) {
    case kCellQuarterCounterClockwise:
      dl = PlacementScale(pcw, T, H); dr = PlacementScale(pcw, B, H);
      dt = PlacementScale(pch, R, W); db = PlacementScale(pch, L, W);
      break;
    case kCellQuarterClockwise:
      dl = PlacementScale(pcw, B, H); dr = PlacementScale(pcw, T, H);
      dt = PlacementScale(pch, L, W); db = PlacementScale(pch, R, W);
      break;
    default:
      dl = PlacementScale(pcw, L, W); dr = PlacementScale(pcw, R, W);
      dt = PlacementScale(pch, T, H); db = PlacementScale(pch, B, H);
      break;
  }

  if (cols == 1) gap_x = 0;
  if (rows == 1) gap_y = 0;
  out->cell = {Clamp32(left), Clamp32(top), Clamp32(right), Clamp32(bottom)};
  out->printable = {Clamp32(left + dl), Clamp32(top + dt), Clamp32(right - dr), Clamp32(bottom - db)};
  out->gap_x = static_cast<uint32_t>(std::clamp<int64_t>(gap_x, 0, UINT32_MAX));
  out->gap_y = static_cast<uint32_t>(std::clamp<int64_t>(gap_y, 0, UINT32_MAX));
  out->rows = grid.rows;
  out->columns = grid.columns;
  out->rotation = rotation;
  return 1;
}

int32_t NupCellScale(const NupLayoutResult& layout, int32_t page_width) {
  const int64_t extent = layout.rotation != kCellUpright ? int64_t{layout.cell.bottom} - layout.cell.top
                                                          : int64_t{layout.cell.right} - layout.cell.left;
  return Clamp32(RoundedMulDiv(100000, extent, page_width) / 10);
}

int ComputeFitScale(int32_t area_top, int32_t area_left, uint32_t area_width, uint32_t area_height,
                    int32_t page_width, int32_t page_height, int32_t* top, int32_t* bottom, int32_t* left,
                    int32_t* right, int32_t* scale) {
  if (scale == nullptr || top == nullptr || left == nullptr || bottom == nullptr || right == nullptr) return 0;
  // A page of no size or of negative size cannot be scaled.
  if (page_width <= 0 || page_height <= 0) return 0;
  const int64_t aw = area_width, ah = area_height, pw = page_width, ph = page_height;
  if (aw < pw || ah < ph) return 0;
  const int64_t sx = (aw * kScaleUnity - 1 + pw) / pw;
  const int64_t sy = (ah * kScaleUnity - 1 + ph) / ph;
  const int64_t s = std::max(sx, sy);
  if (s > INT32_MAX) return 0;

  // Spread the excess E over two sides: the side with the smaller overhang first catches up
  // by D, the rest is halved (the near side takes the rounded-down half).
  auto spread = [](int64_t excess, int64_t near_overhang, int64_t far_overhang, int64_t* near_out,
                   int64_t* far_out) {
    const int64_t d = std::llabs(near_overhang - far_overhang);
    const bool far_smaller = near_overhang >= far_overhang;
    int64_t near_gets = 0, far_gets = 0;
    if (excess > d) {
      (far_smaller ? far_gets : near_gets) = d;
      const int64_t rest = excess - d;
      near_gets += rest / 2;
      far_gets += rest - rest / 2;
    } else {
      (far_smaller ? far_gets : near_gets) = excess;
    }
    *near_out = near_gets;
    *far_out = far_gets;
  };

  int64_t t = 0, b = 0, l = 0, r = 0;
  if (sx > sy) {
    const int64_t e = std::max<int64_t>(PlacementScale(ph, s, kScaleUnity) - ah, 0);
    spread(e, -int64_t{area_top}, ah + area_top - ph, &t, &b);
  } else {
    const int64_t e = std::max<int64_t>(PlacementScale(pw, s, kScaleUnity) - aw, 0);
    spread(e, -int64_t{area_left}, aw + area_left - pw, &l, &r);
  }
  *top = Clamp32(t);
  *bottom = Clamp32(b);
  *left = Clamp32(l);
  *right = Clamp32(r);
  *scale = static_cast<int32_t>(s);
  return 1;
}
