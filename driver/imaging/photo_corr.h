// Automatic photo correction: the context that gathers statistics of source bitmaps,
// the analysis that turns them into a tone curve, a colour matrix and a 17 x 17 x 17
// correction table, and the second-stage curve chosen by the printer model's option blob.
// Integer code on plain memory: no device record, no GDI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/imaging/image_buffer.h"

// ---- results ----------------------------------------------------------------------
inline constexpr int16_t kPhotoCorrOk = 0;
inline constexpr int16_t kPhotoCorrNoMemory = -1;
inline constexpr int16_t kPhotoCorrBadContext = -2;  // also: a malformed option blob
inline constexpr int16_t kPhotoCorrNoCorrection = -4;
inline constexpr int16_t kPhotoCorrFirstStageFailed = -5;
inline constexpr int16_t kPhotoCorrNoCurve = -7;     // second stage: nothing fits
inline constexpr int16_t kPhotoCorrBadRecord = -10;  // second stage: unusable record or histogram

// ---- record values -----------------------------------------------------------------
inline constexpr uint16_t kPhotoCorrMagic = 0x5A50;
inline constexpr uint16_t kPhotoCorrCreated = 0x0001;
inline constexpr uint16_t kPhotoCorrOptionsSet = 0x0002;
inline constexpr uint16_t kPhotoCorrAnalysed = 0x0004;

// Option word bits (the apply pass gives them their effect).
inline constexpr uint16_t kPhotoOptSharpen = 0x0001;
inline constexpr uint16_t kPhotoOptPlain = 0x0002;
inline constexpr uint16_t kPhotoOptTint = 0x0004;
inline constexpr uint16_t kPhotoOptSecondStage = 0x2000;
inline constexpr uint16_t kPhotoOptChromaSmooth = 0x4000;
inline constexpr uint16_t kPhotoOptFirstStage = 0x8000;

inline constexpr uint16_t kPhotoMaskNotPhoto = 8191;     // all but bits 13..15
inline constexpr uint16_t kPhotoMaskNoFirstStage = 16383;  // all but bits 14, 15

// Scene codes and curve kinds.
inline constexpr uint16_t kPhotoCurveNone = 5000;      // no first stage: per-channel curves
inline constexpr uint16_t kPhotoCurveAxis = 5001;      // rotate the colour axis, axis curve
inline constexpr uint16_t kPhotoCurveAxisFixed = 5002;  // as 5001, outputs through the fixed curve
inline constexpr uint16_t kPhotoCurveStretch = 5003;   // stretch levels only

inline constexpr int kPhotoToneEntries = 300;
inline constexpr int kPhotoLutGrid = 17;
inline constexpr size_t kPhotoLutBytes = 3 * kPhotoLutGrid * kPhotoLutGrid * kPhotoLutGrid;  // 14,739
inline constexpr size_t kPhotoOccupancyBytes = 32768;  // one bit per colour at 6 bits a channel
inline constexpr uint16_t kPhotoMaxRowPixels = 32767;  // longer rows gather nothing

// One level of the statistics, indexed by a level 0..255.
struct PhotoCorrLevelStats {
  uint32_t shortRunHist;      // pixels in runs of equal luminance shorter than 49, by luminance
  uint32_t lumCount;          // pixels of this luminance that entered the chroma sums
  uint32_t shortRunMeanHist;  // the same runs, by the mean level of the pixel closing the run
  uint32_t chromaHist;        // sampled pixels whose chroma magnitude is this level
  int32_t sumRY;              // sum of R - Y over the pixels in lumCount
  int32_t sumBY;              // sum of B - Y over the same pixels
};
static_assert(sizeof(PhotoCorrLevelStats) == 24);

// The apply pass's block; the apply pass itself fills and uses it.
struct PhotoCorrApplyBlock {
  ImageBufferDesc ring[5];  // working lines, ring slots 0..4
  ImageBufferDesc workOut;  // output working line
  ImageBufferDesc srcCopy;  // copy of the current source line
  ImageBufferDesc lastDst;  // copy of the last destination line written
  void* ringLines[5];       // pointers obtained at the start of every step
  void* srcCopyLine;
  void* lastDstLine;
  void* workOutLine;
  uint16_t applyWidth;
  uint16_t applyHeight;
  uint16_t workWidth;
  uint16_t workHeight;
  int16_t applyResolution;
  uint16_t options;  // the option word; the apply pass reads it as signed
  uint16_t lineStep;
  uint16_t ringPhase;
  uint16_t srcLineNo;
  int16_t srcLineCum;
  uint16_t dstLineNo;
  int16_t dstLineCum;
  int16_t repeatLeft;
  uint16_t repeatResult;
  int16_t workLinesLeft;
  uint8_t lastIn[4];  // R, G, B, spare (always 0)
  uint8_t lastOut[3];
  uint8_t tintTable[256];
};

struct PhotoCorrContext {
  uint16_t magic;  // kPhotoCorrMagic
  uint16_t state;  // kPhotoCorrCreated | kPhotoCorrOptionsSet | kPhotoCorrAnalysed
  PhotoCorrLevelStats levelStats[256];
  int16_t colourMatrix[9];  // Q10, row by row
  int16_t toneCurve[kPhotoToneEntries];
  int16_t shadowRY;  // whole units
  int16_t shadowBY;
  uint8_t shadowLevel;
  uint8_t highlightLevel;
  uint16_t sceneCode;  // 5101..5140 after an analysis
  uint16_t curveKind;  // kPhotoCurve*
  uint32_t hueHist[360];
  int16_t saturationGain;  // Q10
  uint16_t rowCount;       // rows gathered into this context
  uint8_t secondCurve[256];
  ImageBufferDesc spare[4];
  uint64_t spareWord;
  PhotoCorrApplyBlock apply;
  uint16_t curveTopIndex;    // first toneCurve index at 255 or more
  const uint8_t* optionBlob;  // owned by the caller
  uint32_t optionBlobSize;    // bytes readable at optionBlob
  uint16_t allowedMask;       // corrections the analysis leaves allowed
  int32_t flatRunCount;       // runs of ten identical mid-tones; a share per 10,000 after analysis
  int32_t grayCount;          // mid-tones with R = G = B; a share per 10,000 after analysis
  int32_t colouredCount;      // pixels neither pure black nor pure white
  int32_t sampleCount;        // pixels offered
  ImageBufferDesc occupancy;  // colour-occupancy bitmap, kPhotoOccupancyBytes
  uint32_t* occupancyBits;    // its pointer as last obtained
  uint16_t pixelFormat;       // of the last row gathered
  ImageBufferDesc lut;        // correction table, kPhotoLutBytes
};

// Pixel formats of gathered rows.
inline constexpr uint16_t kPhotoPixelBGR = 0;
inline constexpr uint16_t kPhotoPixelRGB = 3;
inline constexpr uint16_t kPhotoPixel555 = 4;  // little-endian word, R bits 10-14, B bits 0-4

// ---- context -------------------------------------------------------------------------
// Makes a context: 0, or -1 (nothing allocated) when memory is lacking.
int16_t PhotoCorrCreate(PhotoCorrContext** out);
// Stores the option word and the option blob (blob_size bytes, owned by the caller; null
// with 0 for none) and allows every correction. 0, or -2 for a bad context.
int16_t PhotoCorrSetOptions(PhotoCorrContext* ctx, uint16_t options, const uint8_t* blob,
                            uint32_t blob_size);
// Gathers one row of count pixels, distance bytes apart, in pixel format fmt. 0; -1 when
// the occupancy bitmap is gone; -2 for a bad context. A count above 32,767 gathers nothing.
int16_t PhotoCorrGatherStats(PhotoCorrContext* ctx, const uint8_t* row, uint16_t count,
                             int16_t distance, uint16_t fmt);
// Gathers a whole image the way the drawing hooks sample a source: about 400 rows, of
// each at most 640 pixels at an even spacing. rows points at the first row, stride bytes
// from one row to the next; fmt as for PhotoCorrGatherStats with 3 bytes a pixel (2 for
// format 4). Results as PhotoCorrGatherStats.
int16_t PhotoCorrGatherImage(PhotoCorrContext* ctx, const uint8_t* rows, uint32_t width, uint32_t height,
                             ptrdiff_t stride, uint16_t fmt);
// Adds src's statistics into dst and destroys src. 0; -1 when either occupancy bitmap is
// gone and -2 when either context is bad, both with nothing changed.
int16_t PhotoCorrMergeStats(PhotoCorrContext* dst, PhotoCorrContext* src);
// Frees the context and its buffers. 0, or -2 for a bad context.
int16_t PhotoCorrDestroy(PhotoCorrContext* ctx);

// ---- numeric helpers --------------------------------------------------------------------
// Hue in whole degrees 0..359 of (a = R - Y, b = B - Y), from +b towards +a; -100 for (0, 0).
int16_t PhotoCorrHueAngle(int32_t a, int32_t b);
// Decimal digit-by-digit root of x: mode 0 rounds the root, mode 1 rounds root x 1024;
// 0 for x <= 0; -1 for another mode.
int32_t PhotoCorrIntSqrt(int32_t x, uint16_t mode);
uint16_t PhotoCorrPopCount(uint32_t v);

// ---- second-stage curve ------------------------------------------------------------------
// Decimal number m x 10^e.
struct PhotoCorrDecimal {
  int32_t mantissa;
  int16_t exponent;
};

struct PhotoCorrToneStats {
  uint16_t curveValue;     // g of the chosen entry
  uint16_t kneeLevel;      // P of a knee record
  uint16_t topLevel;       // highest level above which more than 1 % of the pixels lie
  uint16_t lowLevel;       // blob byte 3
  uint16_t highLevel;      // blob byte 4
  uint16_t darkWeight;     // blob byte 2
  uint16_t darkShare;      // pixels at 0..lowLevel per 10,000
  uint16_t midShare;       // pixels at lowLevel + 1..highLevel per 10,000
  uint16_t weightedShare;  // saturates at 65,535
  PhotoCorrDecimal coeff[6];
};

// Entry i is 10,000 x i^(1/100), rounded (entry 0 is 0).
const uint16_t* PhotoCorrRootTable();

// Builds secondCurve from the option blob: the global index (>= 0) of the chosen curve
// record; -1 no memory; -2 bad context, bad checksum, a blob cut short or pointing past its
// end, or an unknown record type met while choosing; -7 no class, entry or record fits, or
// the entry's value cannot make a curve; -10 an unknown type met while skipping, or an
// unusable knee record.
int16_t PhotoCorrSecondStage(PhotoCorrContext* ctx, int16_t first_stage_code);
// shortRunHist between shadowLevel and highlightLevel stretched onto 0..255. 0, or -10 when
// the highlight is not above the shadow.
int16_t PhotoCorrStretchHistogram(const PhotoCorrContext* ctx, uint32_t hist[256]);
// Lowers isolated spikes among levels 230..255. 0, or -10 for an empty histogram.
int16_t PhotoCorrSuppressSpikes(const PhotoCorrContext* ctx, uint32_t hist[256]);
// The measurement of hist. 0, or -10 for an empty histogram.
int16_t PhotoCorrToneShares(const PhotoCorrContext* ctx, const uint32_t hist[256],
                            PhotoCorrToneStats* stats);
// Walks the option blob to one curve record and builds it; results as PhotoCorrSecondStage.
int16_t PhotoCorrSelectCurve(PhotoCorrContext* ctx, PhotoCorrToneStats* stats, const uint16_t* roots);
int16_t PhotoCorrPowerCurve(PhotoCorrContext* ctx, const PhotoCorrToneStats* stats, const uint16_t* roots);
// -10 when P is 0 or above 213 (the blend would pass entry 255) or the blend points coincide.
int16_t PhotoCorrKneeCurve(PhotoCorrContext* ctx, const PhotoCorrToneStats* stats, const uint16_t* roots);
int16_t PhotoCorrPolyCurve(PhotoCorrContext* ctx, const PhotoCorrToneStats* stats, const uint16_t* roots);

// Decimal arithmetic of the polynomial curve, exposed for tests.
PhotoCorrDecimal PhotoCorrDecimalNormalise(int64_t mantissa, int32_t exponent);
PhotoCorrDecimal PhotoCorrDecimalMultiply(PhotoCorrDecimal x, PhotoCorrDecimal y);

// ---- analysis -------------------------------------------------------------------------------
// Shadow-to-highlight axis of a source (Q10 unless said otherwise).
struct PhotoCorrAxis {
  int32_t shadowRY;
  int32_t shadowBY;
  int32_t highlightRY;  // 0 when too few pixels
  int32_t highlightBY;
  uint8_t shadow;     // level
  uint8_t highlight;  // level
  int32_t nearLevel;    // luminance of the axis point nearest to neutral
  int32_t nearRotated;  // its luminance relative to the shadow after the colour matrix
};

// Classifies the gathered statistics and builds the curves and the correction table:
// 0 corrected with the first stage; -5 first stage failed but a table was built; -4 no
// correction; -2 bad context; -1 no memory.
int16_t PhotoCorrAnalyse(PhotoCorrContext* ctx);
// Highlight search on a 256-bin histogram with its total: which branch decided (0..3).
int16_t PhotoCorrFindHighlight(const uint32_t hist[256], uint32_t total, uint8_t* cap, uint8_t* start);
// Scene lists, rotation and curve: 0 when a curve was built, -4 otherwise.
int16_t PhotoCorrClassifyScene(PhotoCorrContext* ctx, PhotoCorrAxis* axis, uint32_t hue_var,
                               uint32_t level_hue_var, uint32_t mean_chroma, uint8_t hs);
// Q20 rotation carrying a's direction onto b's: 0, or -4 when they are parallel or null.
int16_t PhotoCorrRotationMatrix(const int32_t a[3], const int32_t b[3], int32_t m[9]);
// 0; -1 when a slope comes out negative; -2 when the rotated highlight has luminance 0.
int16_t PhotoCorrBuildAxisCurve(PhotoCorrContext* ctx, const PhotoCorrAxis* axis, const int32_t m[9],
                                uint8_t hs);
int16_t PhotoCorrBuildStretchCurve(PhotoCorrContext* ctx, const PhotoCorrAxis* axis);
int16_t PhotoCorrFixedCurve(uint8_t out[256]);
// Fills lut from the curve kind, curves and matrix: 0, or -2 when lut has no buffer.
int16_t PhotoCorrBuildLut(PhotoCorrContext* ctx);
