// Noise-reduction filter for photographic source bitmaps: a rectangle of 24-bit or 32-bit
// pixels streams through a line protocol (the caller offers source lines and collects
// filtered lines), so it runs in place on the band or from a source into a copy. Block mode
// smooths with random neighbours chosen per 8 x 8 block class; filter mode takes a mean or
// median over a two-ring neighbourhood. Both work on planar Y, Cr, Cb lines in a ring.
#pragma once

#include <cstdint>

#include "driver/imaging/image_buffer.h"
#include "platform/win_gdi.h"

// Results of the handle operations.
inline constexpr int kNoiseOk = 0;
inline constexpr int kNoiseNoMemory = 2;
inline constexpr int kNoiseBadArgument = 3;
inline constexpr int kNoiseScaleOutOfRange = 4;

// Mode bits.
inline constexpr uint16_t kNoiseModeBlock = 0x0001;
inline constexpr uint16_t kNoiseModeFilter = 0x0002;
inline constexpr uint16_t kNoiseModeYcc = 0x1000;  // convert to Y, Cr, Cb and back
inline constexpr uint16_t kNoiseModeBlockYcc = kNoiseModeYcc | kNoiseModeBlock;    // 4097
inline constexpr uint16_t kNoiseModeFilterYcc = kNoiseModeYcc | kNoiseModeFilter;  // 4098

// Order flags.
inline constexpr uint16_t kNoiseOrderRgb = 0x0001;
inline constexpr uint16_t kNoiseOrderBgr = 0x0002;
inline constexpr uint16_t kNoiseOrderPlain = 0x0004;  // accepted; selects no converter
inline constexpr uint16_t kNoiseOrderStrict = 0x8000;  // strict scale limits

// Result bits of a line step.
inline constexpr uint16_t kNoiseInputTaken = 0x1000;
inline constexpr uint16_t kNoiseOutputWritten = 0x2000;
inline constexpr uint16_t kNoiseDone = 0x8000;

// Largest rectangle side the 16-bit line counters hold.
inline constexpr uint32_t kNoiseMaxSide = 65535;

struct NoiseFilterHandle;
// One line step: (handle, input line or null, output line) -> result bits.
using NoiseFilterRunFn = uint16_t (*)(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output);
// A line converter: (ring line, source line, width, x, planes, count, bytes per pixel);
// converts count pixels from pixel x. Output converters work in place (both lines the same).
using NoiseFilterConvertFn = void (*)(uint8_t* line, const uint8_t* source, uint16_t width, uint16_t x,
                                      uint16_t planes, uint16_t count, uint16_t bpp);

struct NoiseFilterHandle {
  ImageBufferDesc nfh_Ring;    // NoiseFilterRing
  ImageBufferDesc nfh_Grid;    // NoiseFilterGrid (block mode)
  ImageBufferDesc nfh_Random;  // NoiseFilterRandom (block mode)
  ImageBufferDesc nfh_Kernel;  // NoiseFilterKernel (filter mode)
  uint16_t nfh_LinesIn;        // input lines taken since set-up
  uint16_t nfh_LinesOut;       // output lines written since set-up
  uint16_t nfh_LastResult;     // last run result; kNoiseInputTaken after set-up
  NoiseFilterRunFn nfh_Run;
  NoiseFilterConvertFn nfh_Output;  // back to the caller's byte order, or null
  uint16_t nfh_Mode;
  uint16_t nfh_Seed;  // block mode's generator position, carried across a page's rectangles
};

inline constexpr uint16_t kNoiseSeedStart = 154;

// Allocates a handle with empty buffers and the seed at its start into *out (null first):
// kNoiseOk, kNoiseNoMemory, or kNoiseBadArgument for a null out.
int NoiseFilterCreate(NoiseFilterHandle** out);
// Whether a rectangle of width x height drawn at x and y percent may be filtered in mode:
// kNoiseOk, kNoiseScaleOutOfRange (a side below 2 or a scale outside the mode's limits,
// strict limits with kNoiseOrderStrict), kNoiseBadArgument for a mode without a method.
int NoiseFilterCheckScale(uint32_t width, uint32_t height, int32_t x_percent, int32_t y_percent, uint16_t order,
                          uint16_t mode);
// Prepares a rectangle: kNoiseOk; kNoiseNoMemory; kNoiseBadArgument (null handle, bytes per
// pixel not 3 or 4, no order bit, no method, a side above kNoiseMaxSide, a line over 65,535
// bytes); kNoiseScaleOutOfRange with a pass-through step installed. On any other failure
// the buffers are released.
int NoiseFilterSetup(NoiseFilterHandle* handle, uint32_t width, uint32_t height, int32_t x_percent,
                     int32_t y_percent, uint16_t bpp, uint16_t order, uint16_t mode);
// One line step: the run function's result bits. kNoiseDone for a null handle and, without
// any work, once a step has answered kNoiseDone.
uint16_t NoiseFilterProcessLine(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output);
// Releases the working buffers (the seed stays). kNoiseOk; a null handle is ignored.
int NoiseFilterFinish(NoiseFilterHandle* handle);
// Releases any buffers left and frees the handle. kNoiseOk; null is ignored.
int NoiseFilterDestroy(NoiseFilterHandle* handle);

// ---- glue for the drawing hooks and the page flow ----
struct Pdev;

// Page start (option 0x20): makes the record's handle. FALSE when one is already there
// (it is kept) or the handle cannot be made.
BOOL NoiseFilterStartPage(Pdev* pdev);
// Page end: destroys the record's handle. FALSE when there is none.
BOOL NoiseFilterEndPage(Pdev* pdev);
// Whether a blit from src to dst (dst may be reversed) is within the record's method's
// scale limits; strict after drawing. FALSE for an empty source rectangle.
BOOL NoiseFilterApplicable(const Pdev* pdev, const RECTL* dst, const RECTL* src, BOOL strict);
// Whether the source (or, for an undecoded JPEG or PNG source, its decoded format) is a
// 24-bit or 32-bit bitmap of at most 10 MB with a trivial or B, G, R translation.
BOOL NoiseFilterSourceEligible(const Pdev* pdev, const SURFOBJ* source, XLATEOBJ* xlate, const SURFOBJ* undecoded,
                               ULONG decoded_format);
// Filters rect of source into the same place of destination (both of one 24-bit or 32-bit
// format; they may be the same surface). The rectangle is cut to both surfaces. FALSE,
// destination untouched, when the set-up refuses.
BOOL NoiseFilterApplyToRect(Pdev* pdev, SURFOBJ* destination, SURFOBJ* source, const RECTL* rect, int32_t x_percent,
                            int32_t y_percent, BOOL strict);
// After drawing: filters the destination in place over clip ∩ dst_rect (a trivial or missing
// clip: dst_rect; a complex clip of more than 1000 rectangles: its bounds), strict limits.
// The record is the destination's. FALSE when a rectangle fails (earlier ones stay filtered).
BOOL NoiseFilterApplyToClipRects(SURFOBJ* destination, SURFOBJ* source, CLIPOBJ* clip, const RECTL* dst_rect,
                                 int32_t x_percent, int32_t y_percent);
// Before drawing: fills destination (a bitmap like the source) with the filtered source area
// that clip_bounds (or dst_rect when null) maps to, widened by 2 pixels with margin, always
// within src_rect and the source surface.
BOOL NoiseFilterApplyToScaledRect(Pdev* pdev, SURFOBJ* destination, SURFOBJ* source, const RECTL* dst_rect,
                                  const RECTL* src_rect, const RECTL* clip_bounds, BOOL margin);
