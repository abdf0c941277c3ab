// Window filters of the apply pass's ring modes. Each reads the working lines of a window
// of one to five lines (PhotoCorrWorkLine, width pixels a plane) and writes one output
// working line.
#pragma once

#include <cstdint>

// Sharpening: plane 0 of out from plane 0 of the window, centre weight s (25..29); planes
// 1 and 2 of out untouched; out is a line of its own (it never overlaps the window). Sums
// are formed in 32 bits and stored saturated. 0.
int16_t PhotoCorrSharpen1(uint16_t width, uint16_t s, const int16_t* c, int16_t* out);
int16_t PhotoCorrSharpen2(uint16_t width, uint16_t s, const int16_t* c, const int16_t* other, int16_t* out);
int16_t PhotoCorrSharpen3(uint16_t width, uint16_t s, const int16_t* c, const int16_t* l2, const int16_t* l3,
                          int16_t* out);
int16_t PhotoCorrSharpen4(uint16_t width, uint16_t s, const int16_t* c, const int16_t* l2, const int16_t* l3,
                          const int16_t* l4, int16_t* out);
// The five lines in image order, c the third.
int16_t PhotoCorrSharpen5(uint16_t width, uint16_t s, const int16_t* l1, const int16_t* l2, const int16_t* c,
                          const int16_t* l4, const int16_t* l5, int16_t* out);

// Chroma smoothing: out gets the centre line's Y and, where the window is dark enough,
// flat in luminance and calm in colour, a weighted mean of the colour planes (edges of
// colour keep five pixels of their input). base is the threshold base (curveTopIndex); out
// is a line of its own.
// 0, or -2 for a width of 0 (nothing written).
int16_t PhotoCorrSmoothChroma1(uint16_t width, int16_t base, int16_t* out, const int16_t* c);
int16_t PhotoCorrSmoothChroma2(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* other);
int16_t PhotoCorrSmoothChroma3(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* adjacent,
                               const int16_t* far);
// a2 the neighbour on the side of the far line a4, a3 the other neighbour.
int16_t PhotoCorrSmoothChroma4(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* a2,
                               const int16_t* a3, const int16_t* a4);
int16_t PhotoCorrSmoothChroma5(uint16_t width, int16_t base, int16_t* out, const int16_t* c, const int16_t* cm2,
                               const int16_t* cm1, const int16_t* cp1, const int16_t* cp2);
// Threshold above which a centre luminance is never smoothed.
int PhotoCorrSmoothThreshold(int16_t base);
