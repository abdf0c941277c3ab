// Per-line conversions and corrections of the photo-correction apply pass: pixels to and
// from working lines (Y, R - Y, B - Y as three planes of int16 values, each `width` long),
// the 17 x 17 x 17 correction table, the monochrome tint, the second-stage curve.
// Integer arithmetic on one line; no state beyond the context's one-pixel memory.
#pragma once

#include <cstdint>

#include "driver/imaging/photo_corr.h"

inline constexpr uint16_t kPhotoTableFromPixels = 0x101;
inline constexpr uint16_t kPhotoTableFromWork = 0x102;
inline constexpr int16_t kPhotoCorrNotAnalysed = -3;
inline constexpr int16_t kPhotoTintStrength = 40;  // percent, as the apply pass tints

// 1024 x sin(d degrees), d = 0..359.
const int16_t* PhotoCorrSineTable();
// 5-bit channel value to 8 bits, and 8 bits to the nearest 5-bit value (ties up).
uint8_t PhotoCorrExpand5(uint8_t v);
uint8_t PhotoCorrReduce5(uint8_t v);
// Fraction of an 8-bit value inside its table cell, out of 1024.
int PhotoCorrCellFraction(int v);
// The AVX2 row of the table pass, used when the engine's feature mask has AVX2: 3-byte
// pixels, red at byte r_at and blue at b_at (0, 2 or 2, 0), eight at a time while eight are
// left. Returns the pixels done, the last one's input and output in last_in/last_out.
bool PhotoCorrVectorOn();
uint32_t PhotoCorrTableRowAvx2(const uint8_t* lut, const uint8_t* src, uint8_t* dst, uint32_t width, int r_at,
                               int b_at, uint8_t last_in[3], uint8_t last_out[3]);

// AVX2 split and join rows of 3-byte pixels (red at byte r_at, blue at b_at), 16 at a time
// while 16 are left; each returns the pixels done. The split writes every pixel repeat (1 or
// 2) times into planes plane values apart; the join reads working pixel step j + step - 1
// (step 1 or 2) for pixel j.
uint32_t PhotoCorrSplitRowAvx2(const uint8_t* src, int16_t* work, uint32_t width, uint32_t plane, int r_at, int b_at,
                               uint32_t repeat);
uint32_t PhotoCorrJoinRowAvx2(const int16_t* work, uint8_t* dst, uint32_t width, uint32_t plane, int r_at,
                              uint32_t step);

// Splits width pixels (bpp bytes apart, format fmt) into the working line: 0.
int16_t PhotoCorrSplitLine(const uint8_t* src, int16_t* work, uint16_t width, int16_t bpp, int16_t fmt);
// Splits src_width pixels onto work_width working pixels, repeating or skipping: 0.
int16_t PhotoCorrSplitLineResampled(const uint8_t* src, int16_t* work, uint16_t src_width, uint16_t work_width,
                                    int16_t bpp, int16_t fmt);
// Splits with the analysis's first-stage correction: 0; -2 bad context; -3 not analysed
// (nothing written).
int16_t PhotoCorrSplitLineCorrected(const PhotoCorrContext* ctx, const uint8_t* src, int16_t* work, uint16_t width,
                                    int16_t bpp, int16_t fmt);
// Joins the working line into pixels: 0. Sums are formed in 32 bits and clamped.
int16_t PhotoCorrJoinLine(const int16_t* work, uint8_t* dst, uint16_t width, int16_t bpp, int16_t fmt);
int16_t PhotoCorrJoinLineResampled(const int16_t* work, uint8_t* dst, uint16_t work_width, uint16_t dst_width,
                                   uint16_t bpp, int16_t fmt);
// Runs pixels through the context's correction table, input from src (0x101) or from the
// working line (0x102; src then only gives bit 15 of format-4 pixels and may be null).
// 0, or -2 when the table or the mode's input is missing. The context's one-pixel memory
// is loaded before and stored after the line.
int16_t PhotoCorrApplyTable(PhotoCorrContext* ctx, const uint8_t* src, uint8_t* dst, const int16_t* work,
                            uint16_t mode, uint32_t width, uint16_t bpp, int16_t fmt);
// Tint strength by luminance for hue (degrees; >= 360 means 0) at strength percent; a
// negative hue builds nothing.
void PhotoCorrBuildTintTable(uint8_t table[256], int16_t hue, int16_t strength);
// Gives each pixel the hue at the table's strength for its luminance; a negative hue gives
// grey. Pure white stays white in formats 0 and 3. 0.
int16_t PhotoCorrTintPixels(const uint8_t table[256], const uint8_t* src, uint8_t* dst, uint16_t width, int16_t bpp,
                            int16_t fmt, int16_t hue);
// The same on a working line's colour planes. 0.
int16_t PhotoCorrTintPlanes(const uint8_t table[256], int16_t* work, uint16_t width, int16_t hue);
// Output colour planes = centre colour planes x factor; plane 0 untouched. 0.
int16_t PhotoCorrCarryChroma(const int16_t* centre, int16_t* out, uint16_t width, int16_t factor);
// The sharpening output's scale: the colour planes carried with factor g, then every
// plane divided by g (truncated), as CarryChroma and a division of each value; g = 1..5.
void PhotoCorrCarryDivide(const int16_t* centre, int16_t* out, uint16_t width, int g);
// Its AVX2 form for g = 1..5, 16 pixels of each plane at a time: returns the pixels done.
uint32_t PhotoCorrCarryDivideAvx2(const int16_t* centre, int16_t* out, uint32_t width, int g);
// Maps width x bpp bytes through the context's second-stage curve (src may equal dst).
void PhotoCorrApplySecondCurve(const PhotoCorrContext* ctx, const uint8_t* src, uint8_t* dst, uint16_t width,
                               uint16_t bpp);
// memcpy unless both are the same address; returns dst.
void* PhotoCorrCopyLine(void* dst, const void* src, uint32_t bytes);

// int32 to int16, saturated.
inline int16_t PhotoCorrSat16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
