// Inside the scaler: the record, the step signatures and the constant tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "driver/imaging/scaler.h"

// Buffer slots.
enum : uint32_t {
  kSlotHTable = 0,
  kSlotVTable = 1,
  kSlotRing = 2,        // 5 input lines
  kSlotSmooth = 7,      // 3 lines each from here on
  kSlotClass = 10,
  kSlotMax3 = 13,
  kSlotMin3 = 16,
  kSlotMax5 = 19,
  kSlotMin5 = 22,
  kSlotInterp = 25,     // left, centre, right
  kSlotRun = 28,
  kSlotIncrement = 29,  // left, centre, right
  kScalerSlots = 32,
};
constexpr uint32_t kRingLines = 5;
constexpr uint32_t kContext = 3;          // context lines and columns on each side
constexpr uint32_t kLargeQuotient = 20;   // both quotients at least this: direct means
constexpr uint32_t kMaxRingLine = 32767;  // (columns + 6) x channels
constexpr uint32_t kMaxOutLine = 65535;   // channels x window width
constexpr uint32_t kPersistentRun = 32768;

using ScalerMapFn = void (*)(const uint16_t* table, uint32_t start, uint32_t count, uint32_t* first,
                             uint32_t* index_count, uint32_t* start_phase, uint32_t* end_phase);
using ScalerCopyFn = void (*)(Scaler* s, const uint8_t* input, uint8_t* ring_line);
using ScalerSmoothFn = void (*)(Scaler* s);
using ScalerVertFn = void (*)(Scaler* s, uint32_t plane);
using ScalerWriteFn = void (*)(Scaler* s, uint8_t* output, uint32_t plane);
using ScalerCountFn = int (*)(Scaler* s);

struct ScalerSteps {
  ScalerMapFn map_h;
  ScalerMapFn map_v;
  ScalerCopyFn copy;
  ScalerSmoothFn smooth;
  ScalerVertFn vert;
  ScalerWriteFn write;
  ScalerCountFn skip;
  ScalerCountFn advance;
};

struct Scaler {
  int8_t direction;   // +1 top-down, -1 bottom-up
  int8_t state;       // 1 created or released, 2 geometry set, 3 running
  uint8_t persistent;
  uint32_t width_hint, height_hint;  // (hint + 2) / 2
  uint32_t channels, bits, layout, combine;
  uint32_t src_w, src_h;
  uint32_t in_line_size, window_src_bytes, window_out_bytes;
  uint32_t dst_w, dst_h;
  uint32_t first_col_ctx, first_line_ctx, cols_ctx, lines_ctx;
  uint32_t miss_above, miss_below, miss_left, miss_right;
  uint32_t first_col, first_line;   // the window's, from the maps
  uint32_t allocated_cols;          // columns the line buffers hold; 0: none sized
  uint32_t window_lines;
  uint32_t win_x, win_y, win_w, win_h;
  uint32_t col_index, line_index, out_index;
  uint32_t lines_placed, lines_consumed, lines_out;
  uint32_t ring_stride, stat_stride, cols;
  uint32_t advanced;
  uint16_t h_start_phase;
  int16_t v_counter;
  uint16_t h_end_phase;
  uint16_t v_end_phase;
  uint8_t* slots[kScalerSlots];
  size_t slot_size[kScalerSlots];   // bytes of each block (the step tables' reuse test)
  const uint8_t* smooth_table;
  const uint8_t* rgb_edge_table;
  const uint8_t* edge_curve;
  const uint8_t* rgb_class_table;
  ScalerSteps steps;
  bool h_up, v_up;                  // enlarging (or equal) in that direction
  bool large;                       // both quotients at least 20
};

// Constant tables.
extern const std::array<uint8_t, 512> kScalerSmoothTable;   // case 1..16 or blend weight, by 3x3 pattern
extern const std::array<uint8_t, 512> kScalerRgbEdgeTable;  // by xor of two patterns: 0 alike, 1 inverted, 2 unrelated
extern const std::array<uint8_t, 512> kScalerRgbClassTable; // straight-edge class 1..8, by pattern
extern const std::array<uint8_t, 256> kScalerEdgeCurve;
extern const uint32_t kScalerBlendWeightHigh[20];
extern const uint32_t kScalerBlendWeightLow[20];

// A predicate clause over the 25-bit pattern: (p & mask) == value, or != when negate.
struct ScalerClause {
  uint32_t mask, value;
  bool negate;
};
constexpr uint16_t kAnyPattern = 0xFFFF;
struct ScalerKeepEntry {
  uint16_t pattern;            // kAnyPattern: every pattern
  uint8_t count;               // clauses, ORed
  ScalerClause clause[4];
};
struct ScalerKeepCase {
  const ScalerKeepEntry* entries;
  uint32_t count;
};
extern const ScalerKeepCase kScalerKeepCases[17];
// 1 to keep the centre pixel, 0 to smooth it (also for a pattern the case does not list).
int ScalerKeepTest(uint32_t smooth_case, uint32_t pattern9, uint32_t pattern25);

// Step tables and maps.
int ScalerBuildSteps(uint32_t src_len, uint32_t dst_len, uint64_t bytes, uint8_t** holder, size_t* held_size);
void ScalerMapUp(const uint16_t* table, uint32_t start, uint32_t count, uint32_t* first, uint32_t* index_count,
                 uint32_t* start_phase, uint32_t* end_phase);
void ScalerMapDown(const uint16_t* table, uint32_t start, uint32_t count, uint32_t* first, uint32_t* index_count,
                   uint32_t* start_phase, uint32_t* end_phase);

// Lines and rings.
inline uint8_t* ScalerRing(Scaler* s, uint32_t slot) { return s->slots[kSlotRing + slot]; }
inline uint8_t* ScalerEntry(Scaler* s, uint32_t ring, uint32_t entry) { return s->slots[ring + entry]; }
void ScalerFeedLine(Scaler* s, const uint8_t* input, uint32_t slot);
void ScalerCopyInterleaved(Scaler* s, const uint8_t* input, uint8_t* ring_line);
void ScalerCopyPlanar(Scaler* s, const uint8_t* input, uint8_t* ring_line);
void ScalerCopyRingLine(Scaler* s, uint32_t from, uint32_t to);
void ScalerRotate(Scaler* s);
int ScalerAdvanceUp(Scaler* s);
int ScalerAdvanceDown(Scaler* s);
int ScalerSkipDown(Scaler* s);
int ScalerSkipNone(Scaler* s);
// Classifies and smooths the line in ring slot 2 into the newest entries.
void ScalerClassifyAndSmooth(Scaler* s);

// Classification and smoothing.
void ScalerClassifyPlane(Scaler* s, uint32_t plane);
void ScalerSmoothPlane(Scaler* s, uint32_t plane);
void ScalerSmoothPlanes(Scaler* s);
void ScalerSmoothRgb(Scaler* s);

// Interpolation and output.
void ScalerVertUp(Scaler* s, uint32_t plane);
void ScalerVertStart(Scaler* s, uint32_t n, uint32_t plane);
void ScalerVertStep(Scaler* s, uint32_t plane);
void ScalerVertLarge(Scaler* s, uint32_t plane);
void ScalerVertColsDown(Scaler* s, uint32_t plane);
void ScalerPickLinesWide(Scaler* s, uint32_t plane);
void ScalerPickLinesNarrow(Scaler* s, uint32_t plane);
void ScalerWriteUp(Scaler* s, uint8_t* output, uint32_t plane);
void ScalerWriteLarge(Scaler* s, uint8_t* output, uint32_t plane);
void ScalerWriteDown(Scaler* s, uint8_t* output, uint32_t plane);
// Class corrections of one value by its pixel's statistics.
int ScalerEdgeBlend(int v, int M, int m, int M5, int m5);
int ScalerCorrect(uint32_t code, int v, int M, int m, int M5, int m5);
