// The pattern print's six keyed curve lists (tone, contrast, density, red, green and blue
// shift). Curves are built once per parameter value and live with the lists.
#pragma once

#include <cstdint>

#include "driver/imaging/pattern_curves.h"

enum PatternCurveKind : uint32_t {
  kCurveTone = 0,
  kCurveContrast = 1,
  kCurveDensity = 2,
  kCurveShiftRed = 3,
  kCurveShiftGreen = 4,
  kCurveShiftBlue = 5,
};
constexpr uint32_t kPatternCurveKinds = 6;

struct PatternCurveEntry {
  int32_t pce_Key;
  uint8_t* pce_Curve;  // 256 bytes, GlobalAlloc
};

struct PatternCurveList {
  PatternCurveEntry* pcl_Items;  // GlobalAlloc, grown by doubling
  uint32_t pcl_Count;
  uint32_t pcl_Capacity;
};

struct PatternPrintCurveLists {
  PatternCurveList pcls_Lists[kPatternCurveKinds];
};

// The key of a curve: p for the single-parameter kinds; for the shifts one value per pair
// (a, b) of 16-bit parameters, so no two pairs share a curve.
int32_t PatternCurveKey(uint32_t kind, int32_t a, int32_t b);
// Six empty lists (GlobalAlloc), or null.
PatternPrintCurveLists* PatternPrintAllocTables();
// The first curve of kind under key, or null (also for a kind out of range or no lists).
const uint8_t* PatternPrintFindCurve(const PatternPrintCurveLists* lists, uint32_t kind, int32_t key);
// Builds the curve of kind for (a, b) (b only for the shifts) and appends it to its list; a
// kind out of range gives an identity that is not registered (the caller frees it). Null
// when an allocation fails (nothing is left behind).
uint8_t* PatternPrintMakeCurve(PatternPrintCurveLists* lists, uint32_t kind, int32_t a, int32_t b);
// The curve of kind for (a, b), made when the list lacks it; null when that fails.
const uint8_t* PatternPrintCurveFor(PatternPrintCurveLists* lists, uint32_t kind, int32_t a, int32_t b);
// Frees every curve and empties the lists.
void PatternPrintFreeCurves(PatternPrintCurveLists* lists);
// Frees the curves, the lists' storage and the lists themselves; null is ignored.
void PatternPrintFreeTables(PatternPrintCurveLists* lists);
