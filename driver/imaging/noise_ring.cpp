// The noise filter's line ring: planar lines recycled by swapping their descriptors, the
// input converters that fill them and the output converters back to interleaved pixels.
#include <algorithm>
#include <cstring>

#include "driver/imaging/noise_filter_priv.h"
#include "ostra/pell/pell-core/gos/gsi.h"

namespace {

constexpr int32_t kYR = kNoiseYR, kYG = kNoiseYG, kYB = kNoiseYB;
constexpr int32_t kCrG = kNoiseCrG, kCrB = kNoiseCrB;
constexpr int32_t kCbR = kNoiseCbR, kCbG = kNoiseCbG;
constexpr int32_t kRCr = kNoiseRCr, kGCb = kNoiseGCb, kGCr = kNoiseGCr, kBCb = kNoiseBCb;

inline uint8_t Limit(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Sums are signed; >> rounds toward minus infinity. The pixel size and order are template
// arguments so that the common 3- and 4-byte lines compile to straight-line code.
template <int kBpp, int kR, int kB>
void ToYccOf(uint8_t* __restrict line, const uint8_t* __restrict s, uint16_t width, uint32_t x, uint32_t end,
             int bpp) {
  uint8_t* __restrict y_plane = line;
  uint8_t* __restrict cr_plane = line + width;
  uint8_t* __restrict cb_plane = line + 2 * width;
  const size_t step = kBpp != 0 ? kBpp : bpp;
  for (uint32_t i = x; i < end; ++i) {
    const uint8_t* p = s + step * i;
    const int32_t r = p[kR], g = p[1], b = p[kB];
    y_plane[i] = Limit((r * kYR + g * kYG + b * kYB) >> 20);
    cr_plane[i] = Limit((((r << 19) - g * kCrG - b * kCrB) >> 20) + 128);
    cb_plane[i] = Limit(((-r * kCbR - g * kCbG + (b << 19)) >> 20) + 128);
  }
}

template <int kR, int kB>
void ToYcc(uint8_t* line, const uint8_t* s, uint16_t width, uint16_t x, uint16_t count, uint16_t bpp) {
  const uint32_t end = static_cast<uint32_t>(x) + count;
  if (bpp == 3) {
    const uint32_t from = NoiseFilterVectorOn() ? NoiseFilterToYccSsse3(line, s, width, x, end, kR, kB) : x;
    ToYccOf<3, kR, kB>(line, s, width, from, end, 3);
  } else if (bpp == 4) {
    ToYccOf<4, kR, kB>(line, s, width, x, end, 4);
  } else {
    ToYccOf<0, kR, kB>(line, s, width, x, end, bpp);
  }
}

template <int kBpp, int kR, int kB>
void FromYccOf(uint8_t* line, uint32_t x, uint32_t end, int bpp) {
  const size_t step = kBpp != 0 ? kBpp : bpp;
  for (uint32_t i = x; i < end; ++i) {
    uint8_t* p = line + step * i;
    const int32_t y = static_cast<int32_t>(p[0]) << 20;
    const int32_t cr = p[1] - 128, cb = p[2] - 128;
    const uint8_t r = Limit((cr * kRCr + y) >> 20);
    const uint8_t g = Limit((-cb * kGCb - cr * kGCr + y) >> 20);
    const uint8_t b = Limit((cb * kBCb + y) >> 20);
    p[kR] = r;
    p[1] = g;
    p[kB] = b;
  }
}

template <int kR, int kB>
void FromYcc(uint8_t* line, uint16_t x, uint16_t count, uint16_t bpp) {
  const uint32_t end = static_cast<uint32_t>(x) + count;
  if (bpp == 3) {
    const uint32_t from = NoiseFilterVectorOn() ? NoiseFilterFromYccSsse3(line, x, end, kR, kB) : x;
    FromYccOf<3, kR, kB>(line, from, end, 3);
  } else if (bpp == 4) {
    FromYccOf<4, kR, kB>(line, x, end, 4);
  } else {
    FromYccOf<0, kR, kB>(line, x, end, bpp);
  }
}

}  // namespace

void NoiseFilterCopyPixels(uint8_t* line, const uint8_t* s, uint16_t, uint16_t x, uint16_t planes, uint16_t count,
                           uint16_t bpp) {
  for (uint32_t i = x; i < static_cast<uint32_t>(x) + count; ++i) {
    std::memcpy(line + static_cast<size_t>(planes) * i, s + static_cast<size_t>(bpp) * i, planes);
  }
}

void NoiseFilterDeinterleave(uint8_t* line, const uint8_t* s, uint16_t width, uint16_t x, uint16_t planes,
                             uint16_t count, uint16_t bpp) {
  for (uint32_t p = 0; p < planes; ++p) {
    for (uint32_t i = x; i < static_cast<uint32_t>(x) + count; ++i) line[p * width + i] = s[bpp * i + p];
  }
}

void NoiseFilterInterleave(uint8_t* line, const uint8_t* s, uint16_t width, uint16_t x, uint16_t planes,
                           uint16_t count, uint16_t) {
  for (uint32_t p = 0; p < planes; ++p) {
    for (uint32_t i = x; i < static_cast<uint32_t>(x) + count; ++i) line[planes * i + p] = s[p * width + i];
  }
}

void NoiseFilterCopyPlanes(uint8_t* line, const uint8_t* s, uint16_t width, uint16_t x, uint16_t planes,
                           uint16_t count, uint16_t) {
  for (uint32_t p = 0; p < planes; ++p) {
    const size_t at = static_cast<size_t>(p) * width + x;
    std::memcpy(line + at, s + at, count);
  }
}

void NoiseFilterRgbToYcc(uint8_t* line, const uint8_t* s, uint16_t width, uint16_t x, uint16_t, uint16_t count,
                         uint16_t bpp) {
  ToYcc<0, 2>(line, s, width, x, count, bpp);
}

void NoiseFilterBgrToYcc(uint8_t* line, const uint8_t* s, uint16_t width, uint16_t x, uint16_t, uint16_t count,
                         uint16_t bpp) {
  ToYcc<2, 0>(line, s, width, x, count, bpp);
}

void NoiseFilterYccToRgb(uint8_t* line, const uint8_t*, uint16_t, uint16_t x, uint16_t, uint16_t count, uint16_t bpp) {
  FromYcc<0, 2>(line, x, count, bpp);
}

void NoiseFilterYccToBgr(uint8_t* line, const uint8_t*, uint16_t, uint16_t x, uint16_t, uint16_t count, uint16_t bpp) {
  FromYcc<2, 0>(line, x, count, bpp);
}

uint8_t* NoiseFilterRingLine(const NoiseFilterRing* ring, uint16_t i) {
  const auto* lines = static_cast<const ImageBufferDesc*>(GetImageBufferData(&ring->nfr_Lines));
  return static_cast<uint8_t*>(GetImageBufferData(&lines[i]));
}

void NoiseFilterRingFree(NoiseFilterRing* ring) {
  if (ring == nullptr) return;
  auto* lines = static_cast<ImageBufferDesc*>(GetImageBufferData(&ring->nfr_Lines));
  if (lines != nullptr) {
    for (uint16_t i = 0; i < ring->nfr_LineCount; ++i) ResetImageBufferDesc(&lines[i]);
  }
  ResetImageBufferDesc(&ring->nfr_Lines);
  *ring = NoiseFilterRing{};
}

int NoiseFilterRingSetup(NoiseFilterRing* ring, uint16_t width, uint16_t height, uint16_t lines, uint16_t planes,
                         uint16_t bpp, uint16_t order, uint16_t kind) {
  if (ring == nullptr) return kNoiseBadArgument;
  *ring = NoiseFilterRing{};
  if (planes == 0 || width > 65535 / planes || (width * planes) % 65536 == 0 || lines == 0) return kNoiseBadArgument;
  GSI_init();  // the feature mask that chooses the vector rows
  NoiseFilterConvertFn input = nullptr;
  switch (kind) {
    case kNoiseConvCopyPixels: input = NoiseFilterCopyPixels; break;
    case kNoiseConvDeinterleave: input = NoiseFilterDeinterleave; break;
    case kNoiseConvInterleave: input = NoiseFilterInterleave; break;
    case kNoiseConvCopyPlanes: input = NoiseFilterCopyPlanes; break;
    case kNoiseConvYcc:
      if (order & kNoiseOrderRgb) {
        input = NoiseFilterRgbToYcc;
      } else if (order & kNoiseOrderBgr) {
        input = NoiseFilterBgrToYcc;
      }
      break;
    default: break;
  }
  if (input == nullptr) return kNoiseBadArgument;
  // Every converter reads planes bytes of a pixel at most; a pixel narrower than that
  // would take bytes of the next.
  if ((kind == kNoiseConvCopyPixels || kind == kNoiseConvDeinterleave || kind == kNoiseConvYcc) &&
      bpp < std::min<uint16_t>(planes, 3)) {
    return kNoiseBadArgument;
  }
  if (!AllocImageBufferDesc(&ring->nfr_Lines, sizeof(ImageBufferDesc) * lines)) {
    *ring = NoiseFilterRing{};
    return kNoiseNoMemory;
  }
  auto* descs = static_cast<ImageBufferDesc*>(GetImageBufferData(&ring->nfr_Lines));
  const uint16_t size = static_cast<uint16_t>(width * planes);
  for (uint16_t i = 0; i < lines; ++i) {
    if (!AllocImageBufferDesc(&descs[i], size)) {
      ring->nfr_LineCount = i;
      NoiseFilterRingFree(ring);
      return kNoiseNoMemory;
    }
  }
  ring->nfr_LineCount = lines;
  ring->nfr_Height = height;
  ring->nfr_Bpp = bpp;
  ring->nfr_LineSize = size;
  ring->nfr_Width = width;
  ring->nfr_Planes = planes;
  ring->nfr_Order = order;
  ring->nfr_Kind = kind;
  ring->nfr_Input = input;
  return kNoiseOk;
}

int NoiseFilterRingPut(NoiseFilterRing* ring, const uint8_t* source, uint16_t x, uint16_t count, uint16_t index,
                       uint16_t how) {
  if (ring == nullptr || ring->nfr_Input == nullptr || source == nullptr) return kNoiseBadArgument;
  if (ring->nfr_Planes == 0 || count > 65535 / ring->nfr_Planes || count == 0) return kNoiseBadArgument;
  if (static_cast<uint32_t>(x) + count > ring->nfr_Width) return kNoiseBadArgument;
  uint16_t target;
  if (how & kNoisePutAtPosition) {
    target = ring->nfr_Position;
  } else if (how & kNoisePutAtIndex) {
    target = index;
  } else {
    return kNoiseBadArgument;
  }
  if (target >= ring->nfr_LineCount) return kNoiseBadArgument;
  if ((how & kNoisePutAtPosition) || index >= ring->nfr_Position) ring->nfr_Position = target + 1;
  auto* descs = static_cast<ImageBufferDesc*>(GetImageBufferData(&ring->nfr_Lines));
  ring->nfr_Current = &descs[target];
  ring->nfr_Input(static_cast<uint8_t*>(GetImageBufferData(ring->nfr_Current)), source, ring->nfr_Width, x,
                  ring->nfr_Planes, count, ring->nfr_Bpp);
  ring->nfr_Current = nullptr;
  return kNoiseOk;
}

void NoiseFilterRingSetPos(NoiseFilterRing* ring, uint16_t index, uint16_t how) {
  if (how & kNoisePosFirst) {
    ring->nfr_Position = 0;
  } else if (how & kNoisePosNext) {
    if (ring->nfr_Position + 1 < ring->nfr_LineCount) ++ring->nfr_Position;
  } else if (how & kNoisePosPrevious) {
    if (ring->nfr_Position > 0) --ring->nfr_Position;
  } else if (how & kNoisePosIndex) {
    ring->nfr_Position = index;
  }
}

int NoiseFilterRingRotate(NoiseFilterRing* ring, uint16_t first, uint16_t last, int16_t shift) {
  const int32_t count = ring->nfr_LineCount;
  if (first + shift < 0 || last + shift >= count || last >= count || first > last) return kNoiseBadArgument;
  auto* descs = static_cast<ImageBufferDesc*>(GetImageBufferData(&ring->nfr_Lines));
  if (shift <= 0) {
    for (int32_t i = first; i <= last; ++i) std::swap(descs[i], descs[i + shift]);
  } else {
    for (int32_t i = last; i >= first; --i) std::swap(descs[i], descs[i + shift]);
  }
  return kNoiseOk;
}
