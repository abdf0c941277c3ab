// Window filters of the apply pass's ring modes. Each reads the working lines of a window
// of one to five lines (PhotoCorrWorkLine, width pixels a plane) and writes one output
// working line.
#pragma once

#include <cstdint>

// Sharpening: plane 0 of out from plane 0 of the window, centre weight s (25..29); planes
// 1 and 2 of out untouched. Sums are formed in 32 bits and stored saturated. 0.
int16_t PhotoCorrSharpen1(uint16_t width, uint16_t s, const int16_t* c, int16_t* out);
int16_t PhotoCorrSharpen2(uint16_t width, uint16_t s, const int16_t* c, const int16_t* other, int16_t* out);
int16_t PhotoCorrSharpen3(uint16_t width, uint16_t s, const int16_t* c, const int16_t* l2, const int16_t* l3,
                          int16_t* out);
int16_t PhotoCorrSharpen4(uint16_t width, uint16_t s, const int16_t* c, const int16_t* l2, const int16_t* l3,
                          const int16_t* l4, int16_t* out);
// The five lines in image order, c the third.
int16_t PhotoCorrSharpen5(uint16_t width, uint16_t s, const int16_t* l1, const int16_t* l2, const int16_t* c,
                          const int16_t* l4, const int16_t* l5, int16_t* out);
