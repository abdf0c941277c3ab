// The pattern print's 256-entry curves: the tone, contrast, density and three colour-shift
// builders and the four fixed curves. Each builder fills out from scratch.
#pragma once

#include <cstdint>

constexpr uint32_t kPatternCurveEntries = 256;
constexpr uint32_t kPatternFixedCurves = 4;

enum PatternShiftChannel : uint32_t { kShiftRed = 0, kShiftGreen = 1, kShiftBlue = 2 };

// g x 1000 truncated, divided by 1000, in double as the exponents are defined.
double PatternTrunc3(double g);
// The exponent of a tone (scale 0.01) or contrast/density (scale 0.02) setting p != 0.
double PatternExponent(int p, double scale);
// x^e x 255 with e from p (0: the identity).
void PatternCurveTone(int p, uint8_t out[kPatternCurveEntries]);
// The S-curve about 127.5 with e from p (0: the identity).
void PatternCurveContrast(int p, uint8_t out[kPatternCurveEntries]);
// Below -25 the black point rises; otherwise a power curve. Entries limited to 0...255.
void PatternCurveDensity(int p, uint8_t out[kPatternCurveEntries]);
// The circular arc through (0, 0), (0.5, t), (1, 1), t from the shift (a, b) for the channel;
// the identity for (0, 0) or t = 0.5. target, when given, receives t.
void PatternCurveShift(PatternShiftChannel channel, int a, int b, uint8_t out[kPatternCurveEntries],
                       double* target = nullptr);
// Fixed curve index (0...3); null for an index out of range.
const uint8_t* PatternFixedCurve(uint32_t index);
