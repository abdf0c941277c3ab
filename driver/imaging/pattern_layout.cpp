#include "driver/imaging/pattern_layout.h"

namespace {

constexpr uint32_t kMaxCells = 49;
constexpr uint32_t kSquareSide[kPatternSizes] = {7, 5, 3};
constexpr int kHexStep[kPatternSteps] = {10, 5, 3};
constexpr int kSquareStep[kPatternSteps] = {15, 10, 5};

// Unit triples of the hexagonal layouts, cell by cell; each sums to 0.
constexpr int8_t kHex37[37][3] = {
    {-3, -3, 6}, {-1, -4, 5}, {-4, -1, 5}, {1, -5, 4},  {-2, -2, 4}, {-5, 1, 4},  {3, -6, 3},  {0, -3, 3},
    {-3, 0, 3},  {-6, 3, 3},  {2, -4, 2},  {-1, -1, 2}, {-4, 2, 2},  {4, -5, 1},  {1, -2, 1},  {-2, 1, 1},
    {-5, 4, 1},  {3, -3, 0},  {0, 0, 0},   {-3, 3, 0},  {5, -4, -1}, {2, -1, -1}, {-1, 2, -1}, {-4, 5, -1},
    {4, -2, -2}, {1, 1, -2},  {-2, 4, -2}, {6, -3, -3}, {3, 0, -3},  {0, 3, -3},  {-3, 6, -3}, {5, -1, -4},
    {2, 2, -4},  {-1, 5, -4}, {4, 1, -5},  {1, 4, -5},  {3, 3, -6}};
constexpr int8_t kHex19[19][3] = {{-2, -2, 4}, {0, -3, 3}, {-3, 0, 3}, {2, -4, 2}, {-1, -1, 2}, {-4, 2, 2},
                                  {1, -2, 1},  {-2, 1, 1}, {3, -3, 0}, {0, 0, 0},  {-3, 3, 0},  {2, -1, -1},
                                  {-1, 2, -1}, {4, -2, -2}, {1, 1, -2}, {-2, 4, -2}, {3, 0, -3}, {0, 3, -3},
                                  {2, 2, -4}};
constexpr int8_t kHex7[7][3] = {{-1, -1, 2}, {1, -2, 1}, {-2, 1, 1}, {0, 0, 0}, {2, -1, -1}, {-1, 2, -1}, {1, 1, -2}};
constexpr const int8_t (*kHexUnits[kPatternSizes])[3] = {kHex37, kHex19, kHex7};

// Columns of each half-row of the hexagonal layouts, -1 ending a half-row, -2 the layout.
constexpr int8_t kHexColumns37[] = {3, -1, 2, 4, -1, 1, 3, 5, -1, 0, 2, 4, 6, -1, 1, 3, 5, -1, 0, 2, 4, 6, -1,
                                    1, 3, 5, -1, 0, 2, 4, 6, -1, 1, 3, 5, -1, 0, 2, 4, 6, -1, 1, 3, 5, -1,
                                    2, 4, -1, 3, -2};
constexpr int8_t kHexColumns19[] = {2, -1, 1, 3, -1, 0, 2, 4, -1, 1, 3, -1, 0, 2, 4, -1,
                                    1, 3, -1, 0, 2, 4, -1, 1, 3, -1, 2, -2};
constexpr int8_t kHexColumns7[] = {1, -1, 0, 2, -1, 1, -1, 0, 2, -1, 1, -2};
constexpr const int8_t* kHexColumns[kPatternSizes] = {kHexColumns37, kHexColumns19, kHexColumns7};

// The grid of each size and frame, in millimetre-like units of the frame's extent U x V.
struct Grid {
  double x0, dx, y0, dy_square, dy_hex, cw, ch;
};
constexpr Grid kGrids[kPatternSizes][kPatternFrames] = {
    {{8.5, 34.5, 7, 37, 18.5, 30, 32}, {17, 46, 10, 37, 18.5, 40, 32}},
    {{10.1875, 47.625, 7, 51, 25.5, 43.125, 46}, {19.25, 63.5, 10, 51, 25.5, 57.5, 46}},
    {{10, 79.5, 7, 85, 42.5, 75, 80}, {19, 106, 10, 85, 42.5, 100, 80}},
};
constexpr double kFrameU[kPatternFrames] = {254, 350};
constexpr double kFrameV[kPatternFrames] = {289, 297};

struct LayoutTable {
  PatternLayoutRecord records[kPatternLayouts];
  PatternCellPos positions[kPatternLayouts][kMaxCells];
  int8_t variations[kPatternLayouts][kMaxCells * 3];
};

// The fractions are computed in double and stored rounded once to single precision.
float Fraction(double v, double extent) { return static_cast<float>(v / extent); }

void BuildRecord(LayoutTable* t, uint32_t kind, uint32_t size, uint32_t step, uint32_t frame) {
  const uint32_t index = PatternLayoutIndex(kind, size, step, frame);
  const Grid& g = kGrids[size][frame];
  const double u = kFrameU[frame], v = kFrameV[frame];
  PatternCellPos* pos = t->positions[index];
  int8_t* var = t->variations[index];
  uint32_t cells = 0;
  if (kind == 0) {
    int row = 0;
    for (const int8_t* c = kHexColumns[size]; *c != -2; ++c) {
      if (*c == -1) {
        ++row;
        continue;
      }
      pos[cells] = {Fraction(g.x0 + *c * g.dx, u), Fraction(g.y0 + row * g.dy_hex, v)};
      for (int k = 0; k < 3; ++k) var[cells * 3 + k] = static_cast<int8_t>(kHexUnits[size][cells][k] * kHexStep[step]);
      ++cells;
    }
  } else {
    const int n = static_cast<int>(kSquareSide[size]), centre = (n - 1) / 2, s = kSquareStep[step];
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c, ++cells) {
        pos[cells] = {Fraction(g.x0 + c * g.dx, u), Fraction(g.y0 + r * g.dy_square, v)};
        const int down = (centre - r) * s, across = (c - centre) * s;
        var[cells * 2] = static_cast<int8_t>(kind == 1 ? down : across);
        var[cells * 2 + 1] = static_cast<int8_t>(kind == 1 ? across : down);
      }
    }
  }
  t->records[index] = {cells, Fraction(g.cw, u), Fraction(g.ch, v), pos, var};
}

const LayoutTable& Table() {
  static const LayoutTable* table = [] {
    static LayoutTable t = {};
    for (uint32_t kind = 0; kind < kPatternKinds; ++kind)
      for (uint32_t size = 0; size < kPatternSizes; ++size)
        for (uint32_t step = 0; step < kPatternSteps; ++step)
          for (uint32_t frame = 0; frame < kPatternFrames; ++frame) BuildRecord(&t, kind, size, step, frame);
    return &t;
  }();
  return *table;
}

}  // namespace

uint32_t PatternLayoutIndex(uint32_t kind, uint32_t size, uint32_t step, uint32_t frame) {
  if (kind >= kPatternKinds || size >= kPatternSizes || step >= kPatternSteps || frame >= kPatternFrames)
    return kPatternLayouts;
  return ((kind * kPatternSizes + size) * kPatternSteps + step) * kPatternFrames + frame;
}

const PatternLayoutRecord* PatternLayoutGet(uint32_t index) {
  return index < kPatternLayouts ? &Table().records[index] : nullptr;
}
