// Records and steps of the noise filter shared inside driver/imaging: the line ring with
// its converters, block mode and filter mode.
#pragma once

#include <cstdint>

#include "driver/imaging/noise_filter.h"

// ---- line ring ----
struct NoiseFilterRing {
  ImageBufferDesc nfr_Lines;  // array of nfr_LineCount descriptors, one line buffer each
  uint16_t nfr_LineSize;      // width x planes bytes
  uint16_t nfr_LineCount;
  uint16_t nfr_Width;
  uint16_t nfr_Height;  // lines of the rectangle
  uint16_t nfr_Planes;
  uint16_t nfr_Bpp;  // of the caller's lines
  uint16_t nfr_Order;
  uint16_t nfr_Kind;  // input converter kind 1 to 5
  NoiseFilterConvertFn nfr_Input;
  uint16_t nfr_Position;          // the line the next put at the position fills
  ImageBufferDesc* nfr_Current;  // set only while a put runs
};

inline constexpr uint16_t kNoiseRingBlockLines = 24;
inline constexpr uint16_t kNoiseRingFilterLines = 17;
inline constexpr uint16_t kNoiseCentreLine = 8;  // the output line's place in both rings
inline constexpr uint16_t kNoisePlanes = 3;

// Converter kinds.
enum : uint16_t {
  kNoiseConvCopyPixels = 1,
  kNoiseConvDeinterleave = 2,
  kNoiseConvInterleave = 3,
  kNoiseConvCopyPlanes = 4,
  kNoiseConvYcc = 5,
};

// Put and set-position selectors.
inline constexpr uint16_t kNoisePutAtPosition = 0x1;
inline constexpr uint16_t kNoisePutAtIndex = 0x2;
inline constexpr uint16_t kNoisePosFirst = 0x1;
inline constexpr uint16_t kNoisePosNext = 0x2;
inline constexpr uint16_t kNoisePosPrevious = 0x4;
inline constexpr uint16_t kNoisePosIndex = 0x8;

// BT.601 full range in 20-bit fixed point (coefficient x 2^20, rounded). Every sum fits
// 32 bits: at most 255 x 2^20 plus a chroma product of 128 x 1858077.
inline constexpr int32_t kNoiseYR = 313524, kNoiseYG = 615514, kNoiseYB = 119538;
inline constexpr int32_t kNoiseCrG = 439039, kNoiseCrB = 85249;
inline constexpr int32_t kNoiseCbR = 176895, kNoiseCbG = 347393;
inline constexpr int32_t kNoiseRCr = 1470104, kNoiseGCb = 360857, kNoiseGCr = 748830, kNoiseBCb = 1858077;

// The SSSE3 rows of the 3-byte converters (32 pixels a step first where NoiseFilterAvx2On),
// used when the engine's feature mask has SSSE3: pixels x up to the last whole 16 before
// end, r and b at bytes r_at and b_at; they return the first pixel left for the scalar row
// (r_at, b_at: 0, 2 or 2, 0).
bool NoiseFilterVectorOn();  // also chooses filter mode's eight-pixel interior (SSE2)
// Whether the mask has AVX2 and SSSE3: block mode's smooth lanes, filter mode's edge-row lanes.
bool NoiseFilterAvx2On();
uint32_t NoiseFilterToYccSsse3(uint8_t* line, const uint8_t* s, uint16_t width, uint32_t x, uint32_t end, int r_at,
                               int b_at);
uint32_t NoiseFilterFromYccSsse3(uint8_t* line, uint32_t x, uint32_t end, int r_at, int b_at);

int NoiseFilterRingSetup(NoiseFilterRing* ring, uint16_t width, uint16_t height, uint16_t lines, uint16_t planes,
                         uint16_t bpp, uint16_t order, uint16_t kind);
void NoiseFilterRingFree(NoiseFilterRing* ring);
int NoiseFilterRingPut(NoiseFilterRing* ring, const uint8_t* source, uint16_t x, uint16_t count, uint16_t index,
                       uint16_t how);
void NoiseFilterRingSetPos(NoiseFilterRing* ring, uint16_t index, uint16_t how);
int NoiseFilterRingRotate(NoiseFilterRing* ring, uint16_t first, uint16_t last, int16_t shift);
// The buffer of ring line i (no check).
uint8_t* NoiseFilterRingLine(const NoiseFilterRing* ring, uint16_t i);

void NoiseFilterCopyPixels(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
void NoiseFilterDeinterleave(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
void NoiseFilterInterleave(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
void NoiseFilterCopyPlanes(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
void NoiseFilterRgbToYcc(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
void NoiseFilterBgrToYcc(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
void NoiseFilterYccToRgb(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
void NoiseFilterYccToBgr(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);

// ---- block mode ----
struct NoiseFilterGrid {
  uint16_t nfg_Enable;          // 1 after set-up
  ImageBufferDesc nfg_Flags;    // one byte per block column
  uint16_t nfg_Columns;         // (width + 7) / 8
  uint16_t nfg_BlockWidth, nfg_BlockHeight;
  uint16_t nfg_WidthRem, nfg_HeightRem;
  uint16_t nfg_FirstRowLimit;   // 8
  uint16_t nfg_BottomLimit;     // height rounded down to 8, less 8 (mod 65536)
  uint16_t nfg_RightLimit;      // width rounded down to 8, less 8 (mod 65536)
  uint16_t nfg_FullRowsLimit;   // height rounded down to 8
  uint16_t nfg_Width, nfg_Height;
};

struct NoiseFilterRandom {
  ImageBufferDesc nfd_Windows;     // a window size (9, 11 or 17) per block column
  ImageBufferDesc nfd_Thresholds;  // Y, Cr, Cb thresholds (u16) per block column
  uint16_t nfd_PosA, nfd_PosB;
  uint16_t nfd_StepA, nfd_StepB;
};

int NoiseFilterGridSetup(NoiseFilterGrid* grid, uint16_t width, uint16_t height, uint16_t bw, uint16_t bh);
void NoiseFilterGridFree(NoiseFilterGrid* grid);
int NoiseFilterRandomSetup(NoiseFilterRandom* random, uint16_t columns, uint16_t* seed);
void NoiseFilterRandomFree(NoiseFilterRandom* random, uint16_t* seed);
uint16_t NoiseFilterDrawA(NoiseFilterRandom* random, uint16_t range);
uint16_t NoiseFilterDrawB(NoiseFilterRandom* random, uint16_t range);
// Classifies the block of pixels x0..x1-1 over ring lines y0..y1-1 into column c.
void NoiseFilterClassifyBlock(const NoiseFilterRing* ring, uint16_t x0, uint16_t x1, uint16_t y0, uint16_t y1,
                              NoiseFilterRandom* random, uint16_t c);
// Class of block means: window and thresholds.
struct NoiseBlockClass {
  uint8_t window;
  uint16_t thresholds[3];
};
NoiseBlockClass NoiseFilterBlockClassOf(int32_t y, int32_t cr, int32_t cb);
uint16_t NoiseFilterRunBlock(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output);

// The smooth kernel's eight pixels x..x+7 of one block column in lanes (NoiseFilterAvx2On):
// lane k's neighbour is at nbl_Base + rows[k] + cols[k] + x + k (+ width, + 2 x width for Cr
// and Cb), rows[k] the drawn line's offset from nbl_Base, cols[k] the drawn column offset
// (dx); thresholds Y, Cr, Cb.
struct NoiseBlockLanes {
  uintptr_t nbl_Base;         // address of the lowest ring line buffer; every line ends below 2 GiB above it
  const uint8_t* nbl_Centre;  // the centre line
  uint16_t nbl_Width;
};
void NoiseFilterSmoothLanes(const NoiseBlockLanes* l, const int32_t* rows, const int32_t* cols,
                            const uint16_t* thresholds, uint16_t x, uint8_t* out, uint16_t bpp);

// ---- filter mode ----
struct NoiseFilterKernel;
using NoiseFetchFn = void (*)(NoiseFilterKernel* kernel);

struct NoiseFilterKernel {
  uint16_t nfk_Samples[51];  // 17 per plane: Y 0-16, Cr 17-33, Cb 34-50
  uint32_t nfk_Planes;
  uint32_t nfk_Width, nfk_Height;
  // Current distances: near luma h, near chroma h, near luma v, near chroma v, far luma h,
  // far chroma h, far luma v, far chroma v.
  uint32_t nfk_Cur[8];
  uint32_t nfk_Above, nfk_Below, nfk_Left, nfk_Right;
  uint32_t nfk_X, nfk_Y;
  uint32_t nfk_WindowRows;  // 17
  uint32_t nfk_Margin;      // 8
  // Distance set: near luma h, far luma h, near chroma h, far chroma h, near luma v, far
  // luma v, near chroma v, far chroma v, chroma fallback h, chroma fallback v.
  uint32_t nfk_Set[10];
  NoiseFetchFn nfk_Slots[8];
  uint32_t nfk_Parity;
  const uint8_t* nfk_Rows[17];  // ring lines 0 to 16, null outside the image
};

int NoiseFilterKernelSetup(NoiseFilterKernel* kernel, uint32_t width, uint32_t height, uint32_t set, uint32_t planes);
uint16_t NoiseFilterRunFilter(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output);
void NoiseFilterLine(NoiseFilterKernel* kernel, const NoiseFilterRing* ring, uint8_t* out, uint32_t y, uint16_t bpp);
void NoiseFilterPixel(NoiseFilterKernel* kernel, uint8_t* out);
void NoiseFilterPixelEdge(NoiseFilterKernel* kernel, uint8_t* out);
uint16_t NoiseFilterLuma(const uint16_t* samples);
uint16_t NoiseFilterMedian9(const uint16_t* samples);
