// The pattern print's 54 layouts: geometry checked for every record, values against
// hand-worked cells of the grid table.
#include "driver/imaging/pattern_layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Within one unit in the last place of the exact fraction.
void ExpectFraction(float stored, double num, double den, const char* what) {
  const double exact = num / den;
  // Every fraction used here is below 1, so stepping towards 2.0 gives the gap to the next larger
  // float.
  EXPECT_LE(std::fabs(stored - exact), std::nextafter(static_cast<float>(exact), 2.0f) - static_cast<float>(exact))
      << what << " " << num << "/" << den;
}

TEST(PatternLayout, EveryRecordIsAnOrderedNonOverlappingSheetInsideThePage) {
  // Hexagons of side 4, 3 and 2, and squares of side 7, 5 and 3.
  const uint32_t kHexCells[] = {37, 19, 7}, kSquareCells[] = {49, 25, 9};
  for (uint32_t kind = 0; kind < 3; ++kind)
    for (uint32_t size = 0; size < 3; ++size)
      for (uint32_t step = 0; step < 3; ++step)
        for (uint32_t frame = 0; frame < 2; ++frame) {
          const uint32_t index = PatternLayoutIndex(kind, size, step, frame);
          // Frame varies fastest and kind slowest: (0, 2, 1, 1) gives ((0 + 2) x 3 + 1) x 2 + 1 =
          // 15, and the highest index is 53.
          ASSERT_EQ(index, ((kind * 3 + size) * 3 + step) * 2 + frame);
          const PatternLayoutRecord* r = PatternLayoutGet(index);
          ASSERT_NE(r, nullptr);
          SCOPED_TRACE(testing::Message() << "record " << index);
          ASSERT_EQ(r->plr_Cells, kind == 0 ? kHexCells[size] : kSquareCells[size]);
          // Kind 0 stores three variations a cell, the other kinds two; this is the stride into
          // plr_Variations.
          const int per_cell = kind == 0 ? 3 : 2;
          int centre = -1;
          for (uint32_t i = 0; i < r->plr_Cells; ++i) {
            const PatternCellPos p = r->plr_Positions[i];
            EXPECT_GE(p.x, 0.0f);
            EXPECT_GE(p.y, 0.0f);
            EXPECT_LE(p.x + r->plr_CellWidth, 1.0f);
            EXPECT_LE(p.y + r->plr_CellHeight, 1.0f);
            // Cells are stored from top to bottom; equal y is allowed because cells can share a
            // row.
            if (i > 0) {
              EXPECT_GE(p.y, r->plr_Positions[i - 1].y) << i;
            }
            EXPECT_GE(p.y, r->plr_Positions[0].y);
            for (uint32_t j = 0; j < i; ++j) {
              const PatternCellPos q = r->plr_Positions[j];
              // Two rectangles are apart if they are separated on either axis, and touching edges
              // count as apart. Hexagon rows overlap in height, so neighbours there are separated
              // by x alone.
              const bool apart = p.x >= q.x + r->plr_CellWidth || q.x >= p.x + r->plr_CellWidth ||
                                 p.y >= q.y + r->plr_CellHeight || q.y >= p.y + r->plr_CellHeight;
              EXPECT_TRUE(apart) << "cells " << j << " and " << i;
            }
            const int8_t* v = r->plr_Variations + i * per_cell;
            int sum = 0, zero = 1;
            // zero stays 1 only while every variation of the cell is 0, which marks the unchanged
            // cell.
            for (int k = 0; k < per_cell; ++k) sum += v[k], zero &= v[k] == 0;
            if (kind == 0) {
              // The three hexagon variations balance out, as in (-5, -5, 10).
              EXPECT_EQ(sum, 0) << i;
            }
            if (zero) {
              // centre is still -1 only if no earlier cell was all zero, so a second unchanged
              // cell fails here.
              EXPECT_EQ(centre, -1);
              centre = static_cast<int>(i);
            }
          }
          // The unchanged cell is the middle one in storage order: 18 of 37, 24 of 49.
          EXPECT_EQ(centre, static_cast<int>(r->plr_Cells / 2));
        }
  // Each argument out of range yields kPatternLayouts, one past the last record, which
  // PatternLayoutGet turns into null.
  EXPECT_EQ(PatternLayoutIndex(3, 0, 0, 0), kPatternLayouts);
  EXPECT_EQ(PatternLayoutIndex(0, 3, 0, 0), kPatternLayouts);
  EXPECT_EQ(PatternLayoutIndex(0, 0, 3, 0), kPatternLayouts);
  EXPECT_EQ(PatternLayoutGet(kPatternLayouts), nullptr);
}

TEST(PatternLayout, HandWorkedCells) {
  // Kind 0, size 2, step 1, printable frame: record 15.
  const PatternLayoutRecord* r = PatternLayoutGet(PatternLayoutIndex(0, 2, 1, 1));
  ASSERT_EQ(r, PatternLayoutGet(15));
  ASSERT_EQ(r->plr_Cells, 7u);
  // The printable frame is measured on a 350 x 297 page: a lone cell 100 wide is centred at (350 -
  // 100) / 2 = 125.
  ExpectFraction(r->plr_Positions[0].x, 125, 350, "x");
  ExpectFraction(r->plr_Positions[0].y, 10, 297, "y");
  ExpectFraction(r->plr_CellWidth, 100, 350, "width");
  ExpectFraction(r->plr_CellHeight, 80, 297, "height");
  // Seven cells fill half-rows 0 to 4 as 1, 2, 1, 2, 1, so cell 6 lies four half-rows of 42.5
  // down.
  ExpectFraction(r->plr_Positions[6].y, 10 + 4 * 42.5, 297, "last y");
  const int8_t kFirst[] = {-5, -5, 10}, kLast[] = {5, 5, -10};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r->plr_Variations[k], kFirst[k]);
    // Cell 6 starts at 6 x 3 = 18. It lies opposite cell 0 across the centre, so its signs are
    // reversed.
    EXPECT_EQ(r->plr_Variations[18 + k], kLast[k]);
  }
  // Kind 1 and 2, size 0, step 0.
  struct Square {
    uint32_t kind;
    int8_t top_left[2], bottom_right[2];
  };
  // The two square kinds run in opposite directions on both axes. With two values a cell, cell 48
  // starts at 96 and the centre cell 24 at 48.
  for (const Square& s : {Square{1, {45, -45}, {-45, 45}}, Square{2, {-45, 45}, {45, -45}}}) {
    const PatternLayoutRecord* q = PatternLayoutGet(PatternLayoutIndex(s.kind, 0, 0, 0));
    ASSERT_EQ(q->plr_Cells, 49u);
    EXPECT_EQ(q->plr_Variations[0], s.top_left[0]);
    EXPECT_EQ(q->plr_Variations[1], s.top_left[1]);
    EXPECT_EQ(q->plr_Variations[96], s.bottom_right[0]);
    EXPECT_EQ(q->plr_Variations[97], s.bottom_right[1]);
    EXPECT_EQ(q->plr_Variations[48], 0);
    // Margin frame: row 6, column 6 at (8.5 + 6 x 34.5) / 254, (7 + 6 x 37) / 289.
    ExpectFraction(q->plr_Positions[48].x, 8.5 + 6 * 34.5, 254, "x");
    ExpectFraction(q->plr_Positions[48].y, 7 + 6 * 37, 289, "y");
    // Columns are 34.5 apart and cells 30 wide, leaving a gap of 4.5; the last column ends at
    // 245.5 of 254.
    ExpectFraction(q->plr_CellWidth, 30, 254, "width");
  }
  // Kind 0, size 1 (19 cells), step 2, margin frame: half-row 2's first cell, column 0.
  const PatternLayoutRecord* h = PatternLayoutGet(PatternLayoutIndex(0, 1, 2, 0));
  // Half-rows 0 and 1 hold one and two cells, so half-row 2 begins at cell 3, whose variations
  // start at 3 x 3 = 9.
  ExpectFraction(h->plr_Positions[3].x, 10.1875, 254, "x");
  ExpectFraction(h->plr_Positions[3].y, 7 + 2 * 25.5, 289, "y");
  EXPECT_EQ(h->plr_Variations[9], 6);  // (2, -4, 2) x 3
  EXPECT_EQ(h->plr_Variations[10], -12);
}

}  // namespace
