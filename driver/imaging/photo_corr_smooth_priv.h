// The chroma-smoothing filters' vector interior, shared by the scalar filters and their
// AVX2 rows only.
#pragma once

#include <cstdint>

inline constexpr int kPhotoSmoothMaxLines = 5;
inline constexpr int kPhotoSmoothBlock = 16;  // interior pixels a vector step

// One window as the interior sees it: lines by role (0 the centre), each Y, R - Y, B - Y
// planes of w pixels; out a line of its own.
struct PhotoCorrSmoothWindow {
  int lines;
  uint32_t w;
  const int16_t* line[kPhotoSmoothMaxLines];
  int16_t* out;
  int t;                                       // threshold: a centre Y above it is never smoothed
  const int8_t (*weights)[5];                  // interior weights by role, columns i - 2 .. i + 2
};

// Interior pixels 2, 3, ... in blocks of 16 while a block ends at w - 3 or before: writes the
// colour planes of each (the smoothed value where the centre is dark enough, else its input)
// and, in fail[k / 16] bit k % 16, whether interior pixel 2 + k is dark enough but fails the
// flatness or activity test (its protection is left to the caller). Returns the pixels done,
// a multiple of 16.
uint32_t PhotoCorrSmoothInteriorAvx2(const PhotoCorrSmoothWindow& win, uint16_t* fail);
