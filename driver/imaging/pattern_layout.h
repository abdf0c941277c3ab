// Layouts of the colour-adjustment pattern print: 54 constant records of cells (fractions of
// the page) and their colour variations, by kind, size, step and frame.
#pragma once

#include <cstdint>

struct PatternCellPos {
  float x, y;  // top-left corner, fractions of the page width and height
};

struct PatternLayoutRecord {
  uint32_t plr_Cells;
  float plr_CellWidth;   // fraction of the page width
  float plr_CellHeight;  // fraction of the page height
  const PatternCellPos* plr_Positions;
  const int8_t* plr_Variations;  // 3 a cell (hexagonal: cyan, magenta, yellow) or 2 (square: a, b)
};

constexpr uint32_t kPatternKinds = 3;  // 0 hexagonal, 1 square contrast/density, 2 square shift
constexpr uint32_t kPatternSizes = 3;
constexpr uint32_t kPatternSteps = 3;
constexpr uint32_t kPatternFrames = 2;  // 0 margin frame, 1 printable frame
constexpr uint32_t kPatternLayouts = kPatternKinds * kPatternSizes * kPatternSteps * kPatternFrames;

// ((kind × 3 + size) × 3 + step) × 2 + frame; kPatternLayouts for a setting out of range.
uint32_t PatternLayoutIndex(uint32_t kind, uint32_t size, uint32_t step, uint32_t frame);
// The record of an index, null past the table.
const PatternLayoutRecord* PatternLayoutGet(uint32_t index);
