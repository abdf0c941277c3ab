// Pure page-placement geometry on integers: the N-up grid of logical pages on a sheet, the
// scale that makes a page cover a larger print area, and whether a duplex back side is
// turned. Nothing here keeps state, allocates or calls the spooler.
#pragma once

#include <cstdint>

#include "driver/settings/devmode.h"

// Side codes of a sheet.
enum SheetSide : uint32_t {
  kSideTop = 0,
  kSideBottom = 1,
  kSideLeft = 2,
  kSideRight = 3,
  kSideNone = 4,
};

// Rotation of a page in its cell.
enum CellRotation : uint32_t {
  kCellUpright = 0,
  kCellQuarterCounterClockwise = 1,  // the page's top edge lies at the cell's left
  kCellQuarterClockwise = 2,         // the page's top edge lies at the cell's right
};
constexpr uint32_t kRotationChoose = 3;  // rotation modes above 2 choose by the cell's shape

constexpr int32_t kScaleUnity = 10000;  // scales are in ten-thousandths

struct PlacementRect {
  int32_t left, top, right, bottom;
};

// trunc(MulDiv(10 a, b, c) / 10): a x b / c rounded toward zero through the rounding MulDiv;
// 0 for a zero divisor.
int64_t PlacementScale(int64_t a, int64_t b, int64_t c);

// 1 when the back side's page image is turned, else 0 (never the raw flag bit).
uint32_t IsPageRotated(const PrivateSettings* settings);

// The sheet side that takes the binding margin, 0 to 3; binding sides outside 0 to 3 give left.
uint32_t GetGutterSide(int32_t sheet_width, int32_t sheet_height, uint32_t landscape, uint32_t binding_side,
                       uint32_t table_c, uint32_t long_edge);

// The value when it is a side 0 to 3, else kSideNone.
uint32_t ToGutterSide(uint32_t value);

// Inputs of ComputeNupLayout: the logical page in any unit (only ratios matter), the sheet in
// device units, gaps and binding margin in 0.01 mm.
struct NupLayoutInput {
  uint32_t pages_per_sheet;
  int32_t page_width, page_height;
  uint32_t page_top, page_left, page_printable_width, page_printable_height;
  int32_t sheet_width, sheet_height;
  uint32_t sheet_top;
  int32_t sheet_left;
  uint32_t sheet_printable_width, sheet_printable_height;
  uint32_t gap_x, gap_y;
  uint32_t resolution;  // device units per inch
  uint32_t landscape;
  uint32_t rotation_mode;  // 0, 1, 2 impose it; above 2 chooses
  uint32_t binding_side;
  uint32_t binding_margin;
  uint32_t table_c;
  uint32_t long_edge;
};

struct NupLayoutResult {
  PlacementRect cell;       // the first cell
  PlacementRect printable;  // the page's printable area within that cell
  uint32_t gap_x, gap_y;
  uint32_t rows, columns;
  uint32_t rotation;  // CellRotation
};

// Lays out pages_per_sheet pages (2, 4, 6, 8, 9, 16; others count as 2) on the sheet's
// usable area, centred with equal margins. 1, or 0 and out untouched for inconsistent input
// (a zero page, margins reaching past the page or sheet, cells of no size, out null).
int ComputeNupLayout(const NupLayoutInput& in, NupLayoutResult* out);

// The N-up cell scale in ten-thousandths of the page width: the cell's width, or its height
// when the pages are turned.
int32_t NupCellScale(const NupLayoutResult& layout, int32_t page_width);

// The scale (ten-thousandths, rounded up) at which a page covers the area, and how far the
// scaled page reaches past the area on each side. 1, or 0 with nothing written when an
// output is missing, the page has no size, or the area is narrower or lower than the page.
int ComputeFitScale(int32_t area_top, int32_t area_left, uint32_t area_width, uint32_t area_height,
                    int32_t page_width, int32_t page_height, int32_t* top, int32_t* bottom, int32_t* left,
                    int32_t* right, int32_t* scale);
