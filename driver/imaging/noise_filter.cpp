// The noise-filter handle: set-up of one rectangle, the line protocol and release.
#include "driver/imaging/noise_filter.h"

#include <cstring>

#include "driver/imaging/noise_filter_priv.h"
#include "platform/win_base.h"

namespace {

constexpr int32_t kBlockUpper = 1200, kBlockUpperStrict = 400;
constexpr int32_t kFilterUpper = 65535;
constexpr int32_t kLower = 25, kLowerStrict = 33;
constexpr int32_t kWideRingsUpTo = 550;  // percent: filter mode's wide distance set up to this

template <typename T>
T* Record(const ImageBufferDesc* desc) {
  return static_cast<T*>(GetImageBufferData(desc));
}

// The pass-through step of a rectangle out of the scale limits.
uint16_t NoiseFilterRunCopy(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output) {
  const auto* ring = Record<NoiseFilterRing>(&handle->nfh_Ring);
  if (ring == nullptr || input == nullptr || handle->nfh_LinesOut + 1 > ring->nfr_Height) return kNoiseDone;
  std::memcpy(output, input, static_cast<size_t>(ring->nfr_Width) * ring->nfr_Planes);
  ++handle->nfh_LinesIn;
  ++handle->nfh_LinesOut;
  return kNoiseInputTaken | kNoiseOutputWritten;
}

int FailSetup(NoiseFilterHandle* handle, int code) {
  NoiseFilterFinish(handle);
  return code;
}

}  // namespace

int NoiseFilterCreate(NoiseFilterHandle** out) {
  if (out == nullptr) return kNoiseBadArgument;
  *out = nullptr;
  auto* handle = static_cast<NoiseFilterHandle*>(GlobalAlloc(GPTR, sizeof(NoiseFilterHandle)));
  if (handle == nullptr) return kNoiseNoMemory;
  handle->nfh_Seed = kNoiseSeedStart;
  *out = handle;
  return kNoiseOk;
}

int NoiseFilterCheckScale(uint32_t width, uint32_t height, int32_t x, int32_t y, uint16_t order, uint16_t mode) {
  const bool strict = (order & kNoiseOrderStrict) != 0;
  int32_t upper;
  if (mode & kNoiseModeBlock) {
    upper = strict ? kBlockUpperStrict : kBlockUpper;
  } else if (mode & kNoiseModeFilter) {
    upper = kFilterUpper;
  } else {
    return kNoiseBadArgument;
  }
  const int32_t lower = strict ? kLowerStrict : kLower;
  if (width < 2 || height < 2 || x > upper || y > upper || x < lower || y < lower) return kNoiseScaleOutOfRange;
  return kNoiseOk;
}

int NoiseFilterSetup(NoiseFilterHandle* handle, uint32_t width, uint32_t height, int32_t x, int32_t y, uint16_t bpp,
                     uint16_t order, uint16_t mode) {
  if (handle == nullptr) return kNoiseBadArgument;
  if (bpp != 3 && bpp != 4) return kNoiseBadArgument;
  if ((order & (kNoiseOrderRgb | kNoiseOrderBgr | kNoiseOrderPlain)) == 0) return kNoiseBadArgument;
  if ((mode & (kNoiseModeBlock | kNoiseModeFilter)) == 0) return kNoiseBadArgument;
  // The line counters are 16-bit: a taller rectangle would end early with its copy
  // half written.
  if (width > kNoiseMaxSide || height > kNoiseMaxSide) return kNoiseBadArgument;
  // Stale buffers of a cycle that was never finished go first.
  NoiseFilterFinish(handle);
  handle->nfh_Mode = mode;
  const uint16_t w = static_cast<uint16_t>(width), h = static_cast<uint16_t>(height);
  const bool block = (mode & kNoiseModeBlock) != 0;

  if (!AllocImageBufferDesc(&handle->nfh_Ring, sizeof(NoiseFilterRing))) return FailSetup(handle, kNoiseNoMemory);
  auto* ring = Record<NoiseFilterRing>(&handle->nfh_Ring);
  const uint16_t lines = block ? kNoiseRingBlockLines : kNoiseRingFilterLines;
  const uint16_t kind = (mode & kNoiseModeYcc) ? kNoiseConvYcc : kNoiseConvDeinterleave;
  int rc = NoiseFilterRingSetup(ring, w, h, lines, kNoisePlanes, bpp, order, kind);
  if (rc != kNoiseOk) return FailSetup(handle, rc);
  NoiseFilterRingSetPos(ring, static_cast<uint16_t>(lines - 1), kNoisePosIndex);

  if (block) {
    if (!AllocImageBufferDesc(&handle->nfh_Grid, sizeof(NoiseFilterGrid))) return FailSetup(handle, kNoiseNoMemory);
    auto* grid = Record<NoiseFilterGrid>(&handle->nfh_Grid);
    rc = NoiseFilterGridSetup(grid, w, h, 8, 8);
    if (rc != kNoiseOk) return FailSetup(handle, rc);
    if (!AllocImageBufferDesc(&handle->nfh_Random, sizeof(NoiseFilterRandom))) {
      return FailSetup(handle, kNoiseNoMemory);
    }
    rc = NoiseFilterRandomSetup(Record<NoiseFilterRandom>(&handle->nfh_Random), grid->nfg_Columns, &handle->nfh_Seed);
    if (rc != kNoiseOk) return FailSetup(handle, rc);
  } else if (!AllocImageBufferDesc(&handle->nfh_Kernel, sizeof(NoiseFilterKernel))) {
    return FailSetup(handle, kNoiseNoMemory);
  }

  int result = kNoiseOk;
  if (NoiseFilterCheckScale(width, height, x, y, order, mode) == kNoiseScaleOutOfRange) {
    handle->nfh_Run = NoiseFilterRunCopy;
    result = kNoiseScaleOutOfRange;
  } else if (block) {
    handle->nfh_Run = NoiseFilterRunBlock;
    Record<NoiseFilterGrid>(&handle->nfh_Grid)->nfg_Enable = 1;
  } else {
    const uint32_t set = (x <= kWideRingsUpTo && y <= kWideRingsUpTo) ? 1 : 2;
    rc = NoiseFilterKernelSetup(Record<NoiseFilterKernel>(&handle->nfh_Kernel), w, h, set, kNoisePlanes);
    if (rc != kNoiseOk) return FailSetup(handle, rc);
    handle->nfh_Run = NoiseFilterRunFilter;
  }

  handle->nfh_Output = nullptr;
  if (mode & kNoiseModeYcc) {
    if (order & kNoiseOrderRgb) {
      handle->nfh_Output = NoiseFilterYccToRgb;
    } else if (order & kNoiseOrderBgr) {
      handle->nfh_Output = NoiseFilterYccToBgr;
    }
  }
  handle->nfh_LinesIn = 0;
  handle->nfh_LinesOut = 0;
  handle->nfh_LastResult = kNoiseInputTaken;
  return result;
}

uint16_t NoiseFilterProcessLine(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output) {
  if (handle == nullptr || handle->nfh_Run == nullptr) return kNoiseDone;
  if (handle->nfh_LastResult == kNoiseDone) return kNoiseDone;
  handle->nfh_LastResult = handle->nfh_Run(handle, input, output);
  return handle->nfh_LastResult;
}

int NoiseFilterFinish(NoiseFilterHandle* handle) {
  if (handle == nullptr) return kNoiseOk;
  if (auto* random = Record<NoiseFilterRandom>(&handle->nfh_Random)) NoiseFilterRandomFree(random, &handle->nfh_Seed);
  if (auto* grid = Record<NoiseFilterGrid>(&handle->nfh_Grid)) NoiseFilterGridFree(grid);
  NoiseFilterRingFree(Record<NoiseFilterRing>(&handle->nfh_Ring));
  ResetImageBufferDesc(&handle->nfh_Kernel);
  ResetImageBufferDesc(&handle->nfh_Random);
  ResetImageBufferDesc(&handle->nfh_Grid);
  ResetImageBufferDesc(&handle->nfh_Ring);
  // Without buffers no step may run.
  handle->nfh_Run = nullptr;
  handle->nfh_LastResult = kNoiseDone;
  return kNoiseOk;
}

int NoiseFilterDestroy(NoiseFilterHandle* handle) {
  if (handle == nullptr) return kNoiseOk;
  NoiseFilterFinish(handle);
  GlobalFree(handle);
  return kNoiseOk;
}
