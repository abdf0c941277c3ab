#include "driver/imaging/pattern_print.h"

#include <algorithm>
#include <cstring>

#include "driver/ddi/draw_track.h"
#include "driver/settings/devmode.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kBalanceByte = ps_ColorMode * 4;  // 1 grey, 2 monochrome: tone settings off
constexpr uint32_t kFrameByte = ps_Borderless * 4;   // 1: cells over the margin frame
constexpr uint32_t kFrameMargin = 0, kFramePrintable = 1;
constexpr uint32_t kPixelBytes = 3;
constexpr uint32_t kOrientations = 4;
constexpr int kToneLimit = 50, kShiftALimit = 100;
constexpr uint32_t kWhite = 0xFF;

enum Margin : uint32_t { kM1 = 0, kM2 = 1, kM3 = 2, kM4 = 3 };

// v + 0.5 truncated; the cell geometry never goes below 0, a broken value gives 0.
int64_t Round(double v) {
  if (!(v > 0.0)) return 0;
  return v >= 4294967295.0 ? 4294967295 : static_cast<int64_t>(v + 0.5);
}

int Limit(int v, int limit) { return std::clamp(v, -limit, limit); }

BOOL Drop(Pdev* pdev, PatternPrintObject* object) {
  PatternPrintDelete(object, 1);
  pdev->pd_PatternPrint = nullptr;
  return FALSE;
}

// The record's printable-area margins in band coordinates (left, top, right, bottom), turned
// into m1 ... m4 of the portrait page: orientation r puts the portrait side k + r on the
// band's side k.
void PortraitMargins(const Pdev* pdev, uint32_t orientation, uint32_t m[4]) {
  const auto far_side = [](uint32_t paper, uint32_t printable, uint32_t near) {
    return paper > printable && paper - printable > near ? paper - printable - near : 0;
  };
  const uint32_t band[4] = {pdev->pd_MarginLeft, pdev->pd_MarginTop,
                            far_side(pdev->pd_PaperWidth, pdev->pd_PrintableWidth, pdev->pd_MarginLeft),
                            far_side(pdev->pd_PaperHeight, pdev->pd_PrintableHeight, pdev->pd_MarginTop)};
  for (uint32_t k = 0; k < 4; ++k) m[(k + orientation) % kOrientations] = band[k];
}

// One channel table a cell: the chain of the kind's curves composed once, so that a pixel
// costs one look-up a channel. FALSE when a curve is missing and cannot be made.
bool CellTables(PatternPrintObject* o, uint32_t cell, uint8_t out[3][kPatternCurveEntries]) {
  PatternPrintCurveLists* lists = o->ppo_Curves;
  const int8_t* s = o->ppo_Settings;
  const uint8_t* chain[3][4] = {};  // per channel (B, G, R), applied first to last
  if (o->ppo_Kind == 0) {
    const int8_t* v = o->ppo_Layout->plr_Variations + 3 * cell;  // cyan, magenta, yellow
    const uint8_t* contrast = PatternPrintCurveFor(lists, kCurveContrast, s[kPatContrast], 0);
    const uint8_t* density = PatternPrintCurveFor(lists, kCurveDensity, s[kPatDensity], 0);
    const bool off = o->ppo_BalanceOff != 0;
    const int tone[3] = {off ? 0 : Limit(s[kPatToneBlue] + v[2], kToneLimit),
                         off ? 0 : Limit(s[kPatToneGreen] + v[1], kToneLimit),
                         off ? 0 : Limit(s[kPatToneRed] + v[0], kToneLimit)};
    for (int c = 0; c < 3; ++c) {
      chain[c][0] = PatternPrintCurveFor(lists, kCurveTone, tone[c], 0);
      chain[c][1] = contrast;
      chain[c][2] = density;
    }
  } else if (o->ppo_Kind == 1) {
    const int8_t* v = o->ppo_Layout->plr_Variations + 2 * cell;
    const uint8_t* contrast = PatternPrintCurveFor(lists, kCurveContrast, Limit(s[kPatContrast] + v[1], kToneLimit), 0);
    const uint8_t* density = PatternPrintCurveFor(lists, kCurveDensity, Limit(s[kPatDensity] + v[0], kToneLimit), 0);
    const bool off = o->ppo_BalanceOff != 0;
    const int tone[3] = {off ? 0 : s[kPatToneBlue], off ? 0 : s[kPatToneGreen], off ? 0 : s[kPatToneRed]};
    for (int c = 0; c < 3; ++c) {
      chain[c][0] = PatternPrintCurveFor(lists, kCurveTone, tone[c], 0);
      chain[c][1] = contrast;
      chain[c][2] = density;
    }
  } else {
    const int8_t* v = o->ppo_Layout->plr_Variations + 2 * cell;
    const int a = Limit(s[kPatShiftA] + v[0], kShiftALimit), b = Limit(s[kPatShiftB] + v[1], kToneLimit);
    const uint8_t* contrast = PatternPrintCurveFor(lists, kCurveContrast, s[kPatContrast], 0);
    const uint8_t* density = PatternPrintCurveFor(lists, kCurveDensity, s[kPatDensity], 0);
    static constexpr uint32_t kShiftOf[3] = {kCurveShiftBlue, kCurveShiftGreen, kCurveShiftRed};
    for (int c = 0; c < 3; ++c) {
      chain[c][0] = contrast;
      chain[c][1] = density;
      chain[c][2] = o->ppo_FixedCurve;
      chain[c][3] = PatternPrintCurveFor(lists, kShiftOf[c], a, b);
    }
  }
  const int links = o->ppo_Kind == 2 ? 4 : 3;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < links; ++k)
      if (chain[c][k] == nullptr) return false;
  for (int c = 0; c < 3; ++c) {
    for (uint32_t v = 0; v < kPatternCurveEntries; ++v) {
      uint8_t x = static_cast<uint8_t>(v);
      for (int k = 0; k < links; ++k) x = chain[c][k][x];
      out[c][v] = x;
    }
  }
  return true;
}

uint8_t* BandLine(const SURFOBJ* band, uint32_t row, uint32_t x0) {
  return static_cast<uint8_t*>(band->pvScan0) + static_cast<ptrdiff_t>(row) * band->lDelta +
         static_cast<size_t>(x0) * kPixelBytes;
}

void SaveSource(const PatternPrintObject* o, const SURFOBJ* band, uint32_t x0, uint32_t x1, uint32_t row0,
                uint32_t row1, uint8_t* p) {
  const size_t step = static_cast<size_t>(o->ppo_RowLength) * kPixelBytes;
  const size_t bytes = static_cast<size_t>(x1 - x0) * kPixelBytes;
  for (uint32_t y = row0; y < row1; ++y, p += step) {
    uint8_t* line = BandLine(band, y, x0);
    if (o->ppo_GraySource) {
      for (size_t i = 0; i < bytes; i += kPixelBytes) {
        const uint8_t g = static_cast<uint8_t>((3 * line[i + 2] + 6 * line[i + 1] + line[i]) / 10);
        p[i] = p[i + 1] = p[i + 2] = g;
      }
    } else {
      std::memcpy(p, line, bytes);
      std::memset(line, kWhite, bytes);
    }
  }
}

bool ProcessRows(PatternPrintObject* o, const SURFOBJ* band, uint32_t x0, uint32_t x1, uint32_t row0, uint32_t row1,
                 const uint8_t* p, uint32_t cell) {
  if (band == nullptr || band->pvScan0 == nullptr || band->lDelta == 0 || p == nullptr) return false;
  uint8_t t[3][kPatternCurveEntries];
  if (!CellTables(o, cell, t)) return false;
  const size_t step = static_cast<size_t>(o->ppo_RowLength) * kPixelBytes;
  for (uint32_t y = row0; y < row1; ++y, p += step) {
    uint8_t* line = BandLine(band, y, x0);
    const uint8_t* q = p;
    for (uint32_t x = x0; x < x1; ++x, line += kPixelBytes, q += kPixelBytes) {
      line[0] = t[0][q[0]];
      line[1] = t[1][q[1]];
      line[2] = t[2][q[2]];
    }
  }
  return true;
}

}  // namespace

BOOL PatternPrintCreate(Pdev* pdev) {
  if (pdev == nullptr) return FALSE;
  PatternPrintDestroy(pdev->pd_PatternPrint);
  pdev->pd_PatternPrint = nullptr;
  auto* o = static_cast<PatternPrintObject*>(GlobalAlloc(GPTR, sizeof(PatternPrintObject)));
  if (o == nullptr) return FALSE;
  o->ppo_Curves = PatternPrintAllocTables();
  if (o->ppo_Curves == nullptr) {
    GlobalFree(o);
    return FALSE;
  }
  pdev->pd_PatternPrint = o;
  return TRUE;
}

void PatternPrintFreeBuffers(PatternPrintObject* o) {
  if (o == nullptr) return;
  if (o->ppo_Source != nullptr) GlobalFree(o->ppo_Source);
  if (o->ppo_Mask != nullptr) GlobalFree(o->ppo_Mask);
  o->ppo_Source = o->ppo_Mask = nullptr;
  o->ppo_SourceSize = o->ppo_MaskSize = 0;
}

BOOL PatternPrintSetupBuffers(PatternPrintObject* o) {
  if (o == nullptr || o->ppo_Layout == nullptr) return FALSE;
  // Products in single precision, as the cell fractions are stored.
  const float w = static_cast<float>(o->ppo_PageWidth), h = static_cast<float>(o->ppo_PageHeight);
  const int64_t across = Round(w * o->ppo_Layout->plr_CellWidth) + 1;
  const int64_t down = Round(h * o->ppo_Layout->plr_CellHeight) + 1;
  const int64_t rows = o->ppo_Odd ? across : down, length = o->ppo_Odd ? down : across;
  const int64_t stride = length / 8 + 1;
  const int64_t source = (rows + 1) * length * kPixelBytes, mask = (rows + 1) * stride;
  if (source >= UINT32_MAX || mask >= UINT32_MAX) return FALSE;
  o->ppo_Rows = o->ppo_MaskRows = static_cast<uint32_t>(rows);
  o->ppo_RowLength = static_cast<uint32_t>(length);
  o->ppo_MaskStride = static_cast<uint32_t>(stride);
  o->ppo_SourceSize = static_cast<uint32_t>(source);
  o->ppo_MaskSize = static_cast<uint32_t>(mask);
  o->ppo_Source = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, o->ppo_SourceSize + 1));
  if (o->ppo_Source == nullptr) return FALSE;
  std::memset(o->ppo_Source, kWhite, o->ppo_SourceSize + 1);
  o->ppo_Mask = static_cast<uint8_t*>(GlobalAlloc(GPTR, o->ppo_MaskSize + 1));
  return o->ppo_Mask != nullptr;
}

void PatternPrintCopySettings(PatternPrintObject* o, const Pdev* pdev) {
  static constexpr PatternSetting kFirst[] = {kPatToneRed, kPatToneGreen, kPatToneBlue, kPatDensity, kPatContrast};
  static constexpr PatternSetting kShift[] = {kPatFixedCurve, kPatShiftA, kPatShiftB};
  uint32_t n = 0;
  for (PatternSetting s : kFirst) o->ppo_Settings[s] = static_cast<int8_t>(pdev->pd_PatternValues[n++] & 0xFF);
  if (o->ppo_Kind != 2) return;
  for (PatternSetting s : kShift) o->ppo_Settings[s] = static_cast<int8_t>(pdev->pd_PatternValues[n++] & 0xFF);
}

BOOL PatternPrintBuildTables(PatternPrintObject* o) {
  if (o == nullptr || o->ppo_Curves == nullptr) return FALSE;
  PatternPrintCurveLists* lists = o->ppo_Curves;
  const int8_t* s = o->ppo_Settings;
  if (o->ppo_Kind == 1) {
    if (o->ppo_BalanceOff) return PatternPrintCurveFor(lists, kCurveTone, 0, 0) != nullptr;
    for (PatternSetting t : {kPatToneRed, kPatToneGreen, kPatToneBlue})
      if (PatternPrintCurveFor(lists, kCurveTone, s[t], 0) == nullptr) return FALSE;
    return TRUE;
  }
  if (PatternPrintCurveFor(lists, kCurveContrast, s[kPatContrast], 0) == nullptr ||
      PatternPrintCurveFor(lists, kCurveDensity, s[kPatDensity], 0) == nullptr)
    return FALSE;
  if (o->ppo_Kind == 2) {
    // The index comes from the device mode: one outside the four curves refuses the pattern.
    o->ppo_FixedCurve = s[kPatFixedCurve] < 0 ? nullptr : PatternFixedCurve(static_cast<uint32_t>(s[kPatFixedCurve]));
    if (o->ppo_FixedCurve == nullptr) return FALSE;
  }
  return TRUE;
}

BOOL PatternPrintConfigure(Pdev* pdev, BOOL gray_source) {
  if (pdev == nullptr || pdev->pd_PatternPrint == nullptr) return FALSE;
  auto* o = static_cast<PatternPrintObject*>(pdev->pd_PatternPrint);
  if (pdev->pd_Settings == nullptr) return Drop(pdev, o);
  const uint32_t orientation = pdev->pd_Orientation;
  if (orientation >= kOrientations) return Drop(pdev, o);
  const bool odd = (orientation & kOrientLandscape) != 0;
  uint32_t m[4] = {};
  uint32_t frame = kFramePrintable;
  int64_t width = odd ? pdev->pd_PrintableHeight : pdev->pd_PrintableWidth;
  int64_t height = odd ? pdev->pd_PrintableWidth : pdev->pd_PrintableHeight;
  if (PdevSetting(pdev, kFrameByte) == 1) {
    frame = kFrameMargin;
    PortraitMargins(pdev, orientation, m);
    width = int64_t{odd ? pdev->pd_PaperHeight : pdev->pd_PaperWidth} - m[kM1] - m[kM3];
    height = int64_t{odd ? pdev->pd_PaperWidth : pdev->pd_PaperHeight} - m[kM2] - m[kM4];
  }
  // Kind, size and step come from the device mode: anything past the tables refuses the pattern.
  const PatternLayoutRecord* layout =
      PatternLayoutGet(PatternLayoutIndex(pdev->pd_PatternKind, pdev->pd_PatternCount, pdev->pd_PatternStep, frame));
  if (layout == nullptr || width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return Drop(pdev, o);
  const bool changed = layout != o->ppo_Layout || width != o->ppo_PageWidth || height != o->ppo_PageHeight ||
                       odd != (o->ppo_Odd != 0) || o->ppo_Source == nullptr || o->ppo_Mask == nullptr;
  const uint32_t balance = PdevSetting(pdev, kBalanceByte);
  o->ppo_BalanceOff = balance == 1 || balance == 2;
  o->ppo_Kind = pdev->pd_PatternKind;
  o->ppo_PageWidth = static_cast<uint32_t>(width);
  o->ppo_PageHeight = static_cast<uint32_t>(height);
  o->ppo_Progress = 0;
  o->ppo_Odd = odd;
  o->ppo_GraySource = gray_source ? 1 : 0;
  o->ppo_Layout = layout;
  o->ppo_CellCount = layout->plr_Cells;
  if (changed) {
    PatternPrintFreeBuffers(o);
    if (!PatternPrintSetupBuffers(o)) return Drop(pdev, o);
  }
  std::memcpy(o->ppo_Margins, m, sizeof(m));
  PatternPrintCopySettings(o, pdev);
  if (!PatternPrintBuildTables(o)) return Drop(pdev, o);
  return TRUE;
}

BOOL PatternPrintResetPage(Pdev* pdev) {
  auto* o = pdev != nullptr ? static_cast<PatternPrintObject*>(pdev->pd_PatternPrint) : nullptr;
  if (o == nullptr) return FALSE;
  o->ppo_Progress = 0;
  return TRUE;
}

BOOL PatternPrintCellRect(const PatternPrintObject* o, uint32_t orientation, uint32_t cell, RECTL* out) {
  if (o == nullptr || o->ppo_Layout == nullptr || out == nullptr || orientation >= kOrientations ||
      cell >= o->ppo_CellCount)
    return FALSE;
  const PatternCellPos pos = o->ppo_Layout->plr_Positions[cell];
  const float w = static_cast<float>(o->ppo_PageWidth), h = static_cast<float>(o->ppo_PageHeight);
  const float cw = o->ppo_Layout->plr_CellWidth, ch = o->ppo_Layout->plr_CellHeight;
  static constexpr Margin kCompared[kOrientations] = {kM2, kM2, kM4, kM4};
  static constexpr Margin kAcross[kOrientations] = {kM1, kM3, kM3, kM1};
  const int64_t m_compared = o->ppo_Margins[kCompared[orientation]];
  const int64_t m_across = o->ppo_Margins[kAcross[orientation]];
  // Forward coordinates from single-precision products; the turned axis in double.
  const int64_t a = Round(pos.y * h) + m_compared, b = Round((pos.y + ch) * h) + m_compared;
  int64_t c0, c1;
  if ((orientation & kOrientLandscape) == 0) {
    c0 = Round(pos.x * w), c1 = Round((pos.x + cw) * w);
  } else {
    c0 = Round((1.0 - static_cast<double>(pos.x + cw)) * w), c1 = Round((1.0 - static_cast<double>(pos.x)) * w);
  }
  c0 += m_across, c1 += m_across;
  const auto l = [](int64_t v) { return static_cast<LONG>(std::min<int64_t>(v, INT32_MAX)); };
  if ((orientation & kOrientLandscape) == 0) {
    *out = {l(c0), l(a), l(c1), l(b)};
  } else {
    *out = {l(a), l(c0), l(b), l(c1)};
  }
  return TRUE;
}

BOOL PatternPrintProcessBand(PatternPrintObject* o, SURFOBJ* band, Pdev* pdev) {
  if (o == nullptr || band == nullptr || pdev == nullptr || o->ppo_Layout == nullptr || o->ppo_Source == nullptr ||
      o->ppo_Mask == nullptr)
    return FALSE;
  // The pattern works on the 24-bit B, G, R band only.
  if (band->iBitmapFormat != BMF_24BPP || band->pvScan0 == nullptr || band->lDelta == 0) return FALSE;
  const uint32_t orientation = pdev->pd_Orientation;
  if (orientation >= kOrientations) return TRUE;
  const bool vertical = (orientation & kOrientLandscape) == 0;  // bands follow each other down the page
  const bool descending = (orientation & kOrientTurned) != 0;
  const int64_t start = vertical ? pdev->pd_BandTop : pdev->pd_BandLeft;
  if (start < 0) return TRUE;  // no band left
  const int64_t end = start + (vertical ? pdev->pd_BandCy : pdev->pd_BandCx);
  // What the band surface and the source buffer hold, in band columns and rows.
  const int64_t surface_cols = std::max<LONG>(band->sizlBitmap.cx, 0);
  const int64_t surface_rows = std::max<LONG>(band->sizlBitmap.cy, 0);
  const int64_t buffer_compared = vertical ? int64_t{o->ppo_Rows} + 1 : o->ppo_RowLength;
  const int64_t buffer_across = vertical ? int64_t{o->ppo_RowLength} : int64_t{o->ppo_Rows} + 1;
  const uint32_t count = o->ppo_CellCount;
  const uint32_t source_cell = descending ? count - 1 : 0;

  for (uint32_t k = o->ppo_Progress; k < count; ++k) {
    const uint32_t cell = descending ? count - 1 - k : k;
    RECTL r;
    PatternPrintCellRect(o, orientation, cell, &r);
    const int64_t a = vertical ? r.top : r.left, b = vertical ? r.bottom : r.right;
    int64_t across0 = vertical ? r.left : r.top, across1 = vertical ? r.right : r.bottom;

    int64_t over0, over1, from;
    bool covered = false, top_inside = false;
    if (a < start && b > end) {
      over0 = 0, over1 = end - start, from = start - a, covered = true;
    } else if (start <= a && a <= end) {
      over0 = a - start, over1 = (b <= end ? b : end) - start, from = 0, top_inside = true;
    } else if (a < start && start <= b && b <= end) {
      over0 = 0, over1 = b - start, from = start - a;
    } else {
      return TRUE;  // this cell and the rest lie beyond the band
    }
    const bool finished = descending ? top_inside : (!covered && b <= end);

    // Each cell is clipped to the band surface and to what the source buffer holds.
    over1 = std::min({over1, vertical ? surface_rows : surface_cols, over0 + std::max<int64_t>(buffer_compared - from, 0)});
    across1 = std::min({across1, vertical ? surface_cols : surface_rows, across0 + buffer_across});
    over0 = std::min(over0, over1), across0 = std::min(across0, across1);
    const uint32_t x0 = static_cast<uint32_t>(vertical ? across0 : over0);
    const uint32_t x1 = static_cast<uint32_t>(vertical ? across1 : over1);
    const uint32_t y0 = static_cast<uint32_t>(vertical ? over0 : across0);
    const uint32_t y1 = static_cast<uint32_t>(vertical ? over1 : across1);
    const size_t offset = static_cast<size_t>(std::min(from, buffer_compared));
    uint8_t* source = o->ppo_Source + (vertical ? offset * o->ppo_RowLength * kPixelBytes : offset * kPixelBytes);
    uint8_t* mask = o->ppo_Mask + (vertical ? offset * o->ppo_MaskStride : offset / 8);

    if (cell == source_cell) {
      SaveSource(o, band, x0, x1, y0, y1, source);
      // An unreadable mask only loses the drawn-area marks.
      DrawTrackReadMask(pdev, int32_t(x0), int32_t(x1), int32_t(y0), int32_t(y1), mask, int32_t(o->ppo_MaskStride));
    }
    if (!ProcessRows(o, band, x0, x1, y0, y1, source, cell)) return FALSE;
    if (!DrawTrackMergeMask(pdev, int32_t(x0), int32_t(x1), int32_t(y0), int32_t(y1), mask,
                            int32_t(o->ppo_MaskStride)))
      return FALSE;
    if (finished) o->ppo_Progress = k + 1;
  }
  return TRUE;
}

BOOL PatternPrintRenderBand(SURFOBJ* band, Pdev* pdev) {
  if (pdev == nullptr || pdev->pd_PatternPrint == nullptr) return FALSE;
  auto* o = static_cast<PatternPrintObject*>(pdev->pd_PatternPrint);
  if (!PatternPrintProcessBand(o, band, pdev)) return Drop(pdev, o);
  return TRUE;
}

void PatternPrintDelete(PatternPrintObject* o, uint32_t flag) {
  if (o == nullptr) return;
  PatternPrintFreeBuffers(o);
  PatternPrintFreeTables(o->ppo_Curves);
  o->ppo_Curves = nullptr;
  if (flag & 1) GlobalFree(o);
}

void PatternPrintDestroy(void* object) { PatternPrintDelete(static_cast<PatternPrintObject*>(object), 1); }
