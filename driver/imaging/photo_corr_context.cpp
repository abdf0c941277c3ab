// Photo-correction context: creation, options, row statistics, merging, destruction, and
// the numeric helpers shared with the analysis.
#include <algorithm>
#include <bit>
#include <cstring>

#include "driver/imaging/photo_corr.h"
#include "driver/imaging/photo_corr_priv.h"
#include "platform/win_base.h"

namespace {

constexpr int kRunLimit = 49;          // runs this long or longer are flat areas, not texture
constexpr int kFlatRunPixels = 10;     // identical mid-tone pixels that make one flat run
constexpr int kChromaGrid = 81;        // chroma is sampled on about 81 x 81 points a source
constexpr int kChromaHueMin = 21;      // below this the hue is noise
constexpr int kBrightLevel = 161;      // bright pixels enter the chroma sums only when pale
constexpr int kBrightChroma2 = 20000;

// Both descriptors' blocks of a context, and the context itself.
void FreeContext(PhotoCorrContext* ctx) {
  ctx->state = 0;
  for (ImageBufferDesc& d : ctx->spare) {
    if (GetImageBufferData(&d) != nullptr) ResetImageBufferDesc(&d);
  }
  if (GetImageBufferData(&ctx->occupancy) != nullptr) ResetImageBufferDesc(&ctx->occupancy);
  ctx->occupancyBits = nullptr;
  if (!IsDescriptorEmpty(&ctx->lut)) ResetImageBufferDesc(&ctx->lut);
  // The apply pass frees its own buffers at its end; one left by an aborted pass goes here.
  PhotoCorrApplyBlock& a = ctx->apply;
  for (ImageBufferDesc& d : a.ring) ResetImageBufferDesc(&d);
  ResetImageBufferDesc(&a.workOut);
  ResetImageBufferDesc(&a.srcCopy);
  ResetImageBufferDesc(&a.lastDst);
  GlobalFree(ctx);
}

}  // namespace

bool PhotoCorrContextValid(const PhotoCorrContext* ctx) {
  return ctx != nullptr && ctx->magic == kPhotoCorrMagic && (ctx->state & kPhotoCorrCreated) != 0;
}

int16_t PhotoCorrCreate(PhotoCorrContext** out) {
  if (out == nullptr) return kPhotoCorrBadContext;
  *out = nullptr;
  auto* ctx = static_cast<PhotoCorrContext*>(GlobalAlloc(GPTR, sizeof(PhotoCorrContext)));
  if (ctx == nullptr) return kPhotoCorrNoMemory;
  // GPTR memory is zero: the level records, counters, descriptors and results start empty.
  ctx->magic = kPhotoCorrMagic;
  ctx->state = kPhotoCorrCreated;
  ctx->curveTopIndex = 255;
  if (!AllocImageBufferDesc(&ctx->occupancy, kPhotoOccupancyBytes)) {
    GlobalFree(ctx);
    return kPhotoCorrNoMemory;
  }
  ctx->occupancyBits = static_cast<uint32_t*>(GetImageBufferData(&ctx->occupancy));
  *out = ctx;
  return kPhotoCorrOk;
}

int16_t PhotoCorrSetOptions(PhotoCorrContext* ctx, uint16_t options, const uint8_t* blob,
                            uint32_t blob_size) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  ctx->apply.options = options;
  ctx->state |= kPhotoCorrOptionsSet;
  ctx->allowedMask = 0xFFFF;
  ctx->optionBlob = blob;
  ctx->optionBlobSize = blob == nullptr ? 0 : blob_size;
  return kPhotoCorrOk;
}

int16_t PhotoCorrGatherStats(PhotoCorrContext* ctx, const uint8_t* row, uint16_t count,
                             int16_t distance, uint16_t fmt) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  ctx->occupancyBits = static_cast<uint32_t*>(GetImageBufferData(&ctx->occupancy));
  uint32_t* bits = ctx->occupancyBits;
  if (bits == nullptr) return kPhotoCorrNoMemory;
  if (count > kPhotoMaxRowPixels) return kPhotoCorrOk;
  ctx->pixelFormat = fmt;

  const int step = count / kChromaGrid + 1;
  const bool sampled_row = ctx->rowCount % step == 0;
  int r = 0, g = 0, b = 0;                // channels as last read
  int pr = 0, pg = 0, pb = 0, py = 0;     // the previous distinct pixel and its luminance
  int identical = 0;
  int run_level = 255, run = 0;
  int32_t coloured = 0, flat_runs = 0, grays = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = row + static_cast<ptrdiff_t>(i) * distance;
    if (fmt == kPhotoPixelBGR) {
      b = p[0];
      g = p[1];
      r = p[2];
    } else if (fmt == kPhotoPixelRGB) {
      r = p[0];
      g = p[1];
      b = p[2];
    } else if (fmt == kPhotoPixel555) {
      const int w = p[0] | (p[1] << 8);
      const int r5 = (w >> 10) & 31, g5 = (w >> 5) & 31, b5 = w & 31;
      r = (r5 << 3) | (r5 >> 2);
      g = (g5 << 3) | (g5 >> 2);
      b = (b5 << 3) | (b5 >> 2);
    }
    const int sum = r + g + b;
    if (sum == 0 || sum == 765) continue;
    ++coloured;
    if (r == pr && g == pg && b == pb) {
      if (py >= 30 && py <= 225 && ++identical == kFlatRunPixels) {
        ++flat_runs;
        identical = 0;
      }
    } else {
      pr = r;
      pg = g;
      pb = b;
      identical = 0;
      py = PhotoCorrLuminance(r, g, b);
    }
    const int y = py;
    if (y >= 31 && y <= 224) {
      const uint32_t k = ((static_cast<uint32_t>(b >> 2) * 64 + (g >> 2)) * 64) + (r >> 2);
      bits[k / 32] |= 1u << (k % 32);
      if (r == g && g == b) ++grays;
    }
    const int ry = r - y, by = b - y;
    const int chroma2 = ry * ry + by * by;
    PhotoCorrLevelStats* const lv = ctx->levelStats;
    if (sampled_row && i % step == 0) {
      int c = PhotoCorrIntSqrt(chroma2, 0);
      if (c > 255) c = 255;
      ++lv[c].chromaHist;
      if (c >= kChromaHueMin) ++ctx->hueHist[PhotoCorrHueAngle(ry, by)];
    }
    if (y < kBrightLevel || chroma2 < kBrightChroma2) {
      PhotoCorrAddSigned(&lv[y].sumRY, ry);
      PhotoCorrAddSigned(&lv[y].sumBY, by);
      ++lv[y].lumCount;
    }
    if (y == run_level) {
      ++run;
    } else {
      if (run < kRunLimit) {
        lv[run_level].shortRunHist += run;
        lv[sum / 3].shortRunMeanHist += run;
      }
      run_level = y;
      run = 1;
    }
  }
  if (run >= 1 && run < kRunLimit) {
    ctx->levelStats[run_level].shortRunHist += run;
    ctx->levelStats[(r + g + b) / 3].shortRunMeanHist += run;
  }
  PhotoCorrAddSigned(&ctx->sampleCount, count);
  PhotoCorrAddSigned(&ctx->colouredCount, coloured);
  PhotoCorrAddSigned(&ctx->flatRunCount, flat_runs);
  PhotoCorrAddSigned(&ctx->grayCount, grays);
  ++ctx->rowCount;
  return kPhotoCorrOk;
}

int16_t PhotoCorrGatherImage(PhotoCorrContext* ctx, const uint8_t* rows, uint32_t width, uint32_t height,
                             ptrdiff_t stride, uint16_t fmt) {
  constexpr uint32_t kSampleColumns = 640;
  constexpr uint32_t kSampleRows = 400;
  const uint32_t bytes = fmt == kPhotoPixel555 ? 2 : 3;
  const uint32_t col_step = (width + kSampleColumns - 1) / kSampleColumns;
  const uint32_t row_step = std::max<uint32_t>(1, (height + kSampleRows - 1) / kSampleRows);
  if (width == 0 || col_step * bytes > 32767) return PhotoCorrContextValid(ctx) ? kPhotoCorrOk : kPhotoCorrBadContext;
  const auto count = static_cast<uint16_t>((width + col_step - 1) / col_step);
  for (uint32_t y = 0; y < height; y += row_step) {
    const int16_t r = PhotoCorrGatherStats(ctx, rows + static_cast<ptrdiff_t>(y) * stride, count,
                                           static_cast<int16_t>(col_step * bytes), fmt);
    if (r != kPhotoCorrOk) return r;
  }
  return kPhotoCorrOk;
}

int16_t PhotoCorrMergeStats(PhotoCorrContext* dst, PhotoCorrContext* src) {
  if (!PhotoCorrContextValid(dst) || !PhotoCorrContextValid(src) || dst == src) {
    return kPhotoCorrBadContext;
  }
  // Both bitmaps first: a refused merge leaves both contexts as they were.
  auto* dst_bits = static_cast<uint32_t*>(GetImageBufferData(&dst->occupancy));
  auto* src_bits = static_cast<uint32_t*>(GetImageBufferData(&src->occupancy));
  if (dst_bits == nullptr || src_bits == nullptr) return kPhotoCorrNoMemory;
  for (int i = 0; i < 256; ++i) {
    PhotoCorrLevelStats& d = dst->levelStats[i];
    const PhotoCorrLevelStats& s = src->levelStats[i];
    d.shortRunHist += s.shortRunHist;
    d.lumCount += s.lumCount;
    d.shortRunMeanHist += s.shortRunMeanHist;
    d.chromaHist += s.chromaHist;
    PhotoCorrAddSigned(&d.sumRY, s.sumRY);
    PhotoCorrAddSigned(&d.sumBY, s.sumBY);
  }
  for (int i = 0; i < 360; ++i) dst->hueHist[i] += src->hueHist[i];
  PhotoCorrAddSigned(&dst->flatRunCount, src->flatRunCount);
  PhotoCorrAddSigned(&dst->grayCount, src->grayCount);
  PhotoCorrAddSigned(&dst->colouredCount, src->colouredCount);
  PhotoCorrAddSigned(&dst->sampleCount, src->sampleCount);
  for (size_t w = 0; w < kPhotoOccupancyBytes / 4; ++w) dst_bits[w] |= src_bits[w];
  dst->occupancyBits = dst_bits;
  FreeContext(src);
  return kPhotoCorrOk;
}

int16_t PhotoCorrDestroy(PhotoCorrContext* ctx) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  FreeContext(ctx);
  return kPhotoCorrOk;
}

namespace {

// floor(atan(ratio) in degrees) for the ratios the hue index stands for: n / 64 below 64,
// then ever coarser steps up to a ratio of 9. Hard-coded so that 45 and 83 are exact.
constexpr uint8_t kArcTan[134] = {
    0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  8,  9,  10, 11, 12, 13, 14, 14, 15, 16,
    17, 18, 18, 19, 20, 21, 22, 22, 23, 24, 25, 25, 26, 27, 27, 28, 29, 30, 30, 31,
    32, 32, 33, 33, 34, 35, 35, 36, 36, 37, 37, 38, 39, 39, 40, 40, 41, 41, 42, 42,
    43, 43, 44, 44, 45, 45, 46, 47, 48, 49, 49, 50, 51, 52, 52, 53, 53, 54, 55, 55,
    56, 56, 57, 57, 58, 58, 59, 59, 60, 60, 61, 61, 61, 62, 62, 63, 63, 64, 64, 65,
    66, 66, 67, 67, 68, 68, 69, 69, 70, 70, 70, 71, 71, 72, 72, 73, 74, 74, 75, 75,
    75, 76, 77, 78, 78, 79, 79, 80, 80, 81, 81, 82, 82, 83,
};
static_assert(kArcTan[64] == 45 && kArcTan[133] == 83);

// Ratios from 9 up: the angle in whole degrees by the integer ratio.
struct SteepStep {
  int64_t min_ratio;
  int16_t angle;
};
constexpr SteepStep kSteep[] = {{120, 90}, {39, 89}, {23, 88}, {17, 87}, {13, 86}, {11, 85}, {9, 84}};

// Table index of the segment q = 0..8: base index and the multiplier of the remainder.
struct IndexStep {
  int64_t base;
  int64_t scale;
};
constexpr IndexStep kIndexStep[9] = {{0, 64},   {64, 32},  {96, 16},  {112, 8}, {120, 4},
                                     {124, 4}, {128, 2}, {130, 2}, {132, 2}};

}  // namespace

int16_t PhotoCorrHueAngle(int32_t a, int32_t b) {
  if (b == 0) {
    if (a == 0) return -100;
    return a > 0 ? 90 : 270;
  }
  if (a == 0) return b > 0 ? 0 : 180;
  // 64 bits: |a| x 64 of a merged context's level sums passes the 32-bit range.
  const int64_t aa = a < 0 ? -static_cast<int64_t>(a) : a;
  const int64_t bb = b < 0 ? -static_cast<int64_t>(b) : b;
  const int64_t q = aa / bb;
  int16_t phi = -1;
  for (const SteepStep& s : kSteep) {
    if (q >= s.min_ratio) {
      phi = s.angle;
      break;
    }
  }
  if (phi < 0) {
    const IndexStep& st = kIndexStep[q];
    const int64_t index = (aa - q * bb) * st.scale / bb + st.base;
    phi = kArcTan[index];
  }
  if (b < 0) return static_cast<int16_t>(a > 0 ? 180 - phi : 180 + phi);
  if (a < 0) return static_cast<int16_t>(phi == 0 ? 0 : 360 - phi);
  return phi;
}

int32_t PhotoCorrIntSqrt(int32_t x, uint16_t mode) {
  if (mode > 1) return -1;
  if (x <= 0) return 0;
  // Five base-100 digit pairs cover every non-negative 32-bit value.
  constexpr int kPairs = 5;
  constexpr int kDigits = 6;
  int pairs[kPairs];
  int64_t rest = x;
  for (int i = kPairs - 1; i >= 0; --i) {
    pairs[i] = static_cast<int>(rest % 100);
    rest /= 100;
  }
  int first = 0;
  while (pairs[first] == 0) ++first;
  const int int_digits = kPairs - first;
  int next = first;
  int64_t remainder = pairs[next++];
  int64_t root = 0;
  int first_fraction = 0;
  for (int n = 0; n < kDigits; ++n) {
    int d = 9;
    while ((20 * root + d) * d > remainder) --d;
    remainder -= (20 * root + d) * d;
    root = root * 10 + d;
    if (n == int_digits) first_fraction = d;
    // Once the pairs run out the missing digits are zeros: the remainder just scales.
    remainder = remainder * 100 + (next < kPairs ? pairs[next++] : 0);
  }
  if (mode == 0) {
    int64_t whole = root;
    for (int n = int_digits; n < kDigits; ++n) whole /= 10;
    if (int_digits < kDigits && first_fraction >= 5) ++whole;
    return static_cast<int32_t>(whole);
  }
  const int k = 5 - (int_digits - 1);
  int64_t pow_k = 1;
  for (int n = 0; n < k; ++n) pow_k *= 10;
  const int64_t scaled = root * 1024;
  int64_t result = scaled / pow_k;
  if ((scaled / (pow_k / 10)) % 10 >= 5) ++result;
  return static_cast<int32_t>(result);
}

uint16_t PhotoCorrPopCount(uint32_t v) { return static_cast<uint16_t>(std::popcount(v)); }

PhotoCorrScratch::PhotoCorrScratch(size_t bytes) : block(GlobalAlloc(GPTR, bytes)) {}

PhotoCorrScratch::~PhotoCorrScratch() {
  if (block != nullptr) GlobalFree(block);
}
