// Apply pass: set-up, the per-step state machine with its five-line ring and the vertical
// resampling of the sharpening mode.
#include "driver/imaging/photo_corr_apply.h"

#include <cstring>

#include "driver/imaging/photo_corr_filters.h"
#include "driver/imaging/photo_corr_lines.h"
#include "driver/imaging/photo_corr_priv.h"

namespace {

constexpr uint16_t kRingModes = kPhotoOptSharpen | kPhotoOptChromaSmooth;
constexpr int kRingSlots = 5;
constexpr int kMaxPixelBytes = 4;  // srcCopy and lastDst hold 4 bytes a pixel
constexpr int32_t kWorkDpi = 300;

bool HasRing(uint16_t options) { return (options & kRingModes) != 0; }

void FreeApplyBuffers(PhotoCorrApplyBlock* a) {
  for (ImageBufferDesc& d : a->ring) {
    if (GetImageBufferData(&d) != nullptr) ResetImageBufferDesc(&d);
  }
  ImageBufferDesc* rest[] = {&a->srcCopy, &a->lastDst, &a->workOut};
  for (ImageBufferDesc* d : rest) {
    if (GetImageBufferData(d) != nullptr) ResetImageBufferDesc(d);
  }
}

int Gain(uint16_t level) {
  switch (level) {
    case 65535: return 1;
    case 1: return 3;
    case 2: return 4;
    case 3: return 5;
    default: return 2;
  }
}

// The working size of the sharpening mode: about 300 dpi at the source's resolution on the page.
void WorkingSize(PhotoCorrApplyBlock* a, uint16_t width, uint16_t height, uint16_t scaled_width, int16_t resolution) {
  a->workWidth = width;
  a->workHeight = height;
  if ((a->options & kPhotoOptFirstStage) != 0 || (a->options & kPhotoOptSharpen) == 0 || scaled_width == 0) return;
  const auto e = static_cast<int16_t>(static_cast<int32_t>(resolution) * width / scaled_width);
  uint16_t ww = width, wh = height;
  if (e > 700) {
    int32_t d = e / kWorkDpi;
    if (d < 2) d = 2;
    ww = static_cast<uint16_t>(width / d);
    wh = static_cast<uint16_t>(height / d);
    if (wh < 3) wh = height < 2 ? 1 : 2;
  } else if (e >= 1 && e < kWorkDpi) {
    const int32_t m = (e + 600) / (2 * e);
    ww = static_cast<uint16_t>(m * width);
    wh = static_cast<uint16_t>(m * height);
  }
  if (ww == 0) return;
  a->workWidth = ww;
  a->workHeight = wh;
}

struct Step {
  PhotoCorrContext* ctx;
  PhotoCorrApplyBlock* a;
  const uint8_t* src;
  uint8_t* dst;
  uint16_t width;
  int16_t bpp, fmt, hue;
  uint16_t level;
};

int16_t* Slot(const PhotoCorrApplyBlock* a, int line) { return static_cast<int16_t*>(a->ringLines[line % kRingSlots]); }

// Filters output line c of H working lines into workOut. 0, or a negative filter result.
int16_t FilterWindow(const Step& st, bool sharpen, int c, int h) {
  PhotoCorrApplyBlock* a = st.a;
  const uint16_t w = sharpen ? a->workWidth : a->applyWidth;
  const int lo = c - 2 < 0 ? 0 : c - 2, hi = c + 2 > h - 1 ? h - 1 : c + 2;
  const int n = hi - lo + 1;
  auto L = [&](int line) -> const int16_t* { return Slot(a, line); };
  auto* out = static_cast<int16_t*>(a->workOutLine);
  const int first = c == 0, last = c == h - 1;
  if (sharpen) {
    const auto s = static_cast<uint16_t>(24 + Gain(st.level));
    switch (n) {
      case 1: return PhotoCorrSharpen1(w, s, L(c), out);
      case 2: return PhotoCorrSharpen2(w, s, L(c), L(first ? c + 1 : c - 1), out);
      case 3:
        if (first) return PhotoCorrSharpen3(w, s, L(c), L(c + 1), L(c + 2), out);
        if (last) return PhotoCorrSharpen3(w, s, L(c), L(c - 2), L(c - 1), out);
        return PhotoCorrSharpen3(w, s, L(c), L(c + 1), L(c - 1), out);
      case 4:
        if (c == 1) return PhotoCorrSharpen4(w, s, L(c), L(c - 1), L(c + 1), L(c + 2), out);
        return PhotoCorrSharpen4(w, s, L(c), L(c - 2), L(c - 1), L(c + 1), out);
      default: return PhotoCorrSharpen5(w, s, L(c - 2), L(c - 1), L(c), L(c + 1), L(c + 2), out);
    }
  }
  const int16_t base = static_cast<int16_t>(st.ctx->curveTopIndex);
  switch (n) {
    case 1: return PhotoCorrSmoothChroma1(w, base, out, L(c));
    case 2: return PhotoCorrSmoothChroma2(w, base, out, L(c), L(first ? c + 1 : c - 1));
    case 3:
      if (first) return PhotoCorrSmoothChroma3(w, base, out, L(c), L(c + 1), L(c + 2));
      if (last) return PhotoCorrSmoothChroma3(w, base, out, L(c), L(c - 1), L(c - 2));
      return PhotoCorrSmoothChroma3(w, base, out, L(c), L(c - 1), L(c + 1));
    case 4:
      if (c == 1) return PhotoCorrSmoothChroma4(w, base, out, L(c), L(c + 1), L(c - 1), L(c + 2));
      return PhotoCorrSmoothChroma4(w, base, out, L(c), L(c - 1), L(c + 1), L(c - 2));
    default: return PhotoCorrSmoothChroma5(w, base, out, L(c), L(c - 2), L(c - 1), L(c + 1), L(c + 2));
  }
}

// One step of either ring mode: converts working line lineStep when one is left, then
// writes the output line lagging min(2, H - 1) behind.
uint16_t RingStep(const Step& st, bool sharpen) {
  PhotoCorrApplyBlock* a = st.a;
  const int h = sharpen ? a->workHeight : a->applyHeight;
  const int k = a->lineStep;
  const int lag = h - 1 < 2 ? h - 1 : 2;
  uint16_t result = 0;
  if (k < h) {
    int16_t* slot = Slot(a, k);
    int16_t rc;
    if (!sharpen) {
      rc = PhotoCorrSplitLine(st.src, slot, a->applyWidth, st.bpp, st.fmt);
    } else if ((a->options & kPhotoOptFirstStage) != 0) {
      rc = PhotoCorrSplitLineCorrected(st.ctx, st.src, slot, a->applyWidth, st.bpp, st.fmt);
    } else {
      rc = PhotoCorrSplitLineResampled(static_cast<const uint8_t*>(a->srcCopyLine), slot, a->applyWidth,
                                       a->workWidth, st.bpp, st.fmt);
    }
    if (rc < 0) return kPhotoStepError;
    // The step converting the last line keeps the source unconsumed (nothing reads it
    // again), except in the chroma-smoothing mode of five lines or more.
    if (k < h - 1 || (!sharpen && h >= 5)) result |= kPhotoStepSource;
  }
  const int c = k - lag;
  if (c > h - 1) return kPhotoStepError;  // a step after the done bit
  if (c < 0) {
    ++a->lineStep;
    return result;
  }
  if (FilterWindow(st, sharpen, c, h) < 0) return kPhotoStepError;
  auto* out = static_cast<int16_t*>(a->workOutLine);
  if (sharpen) {
    const uint16_t w = a->workWidth;
    const int g = Gain(st.level);
    PhotoCorrCarryDivide(Slot(a, c), out, w, g);
    if ((a->options & kPhotoOptTint) != 0) PhotoCorrTintPlanes(a->tintTable, out, w, st.hue);
    PhotoCorrJoinLineResampled(out, st.dst, w, a->applyWidth, static_cast<uint16_t>(st.bpp), st.fmt);
  } else if ((a->options & kPhotoOptFirstStage) != 0) {
    if (PhotoCorrApplyTable(st.ctx, st.src, st.dst, out, kPhotoTableFromWork, a->applyWidth,
                            static_cast<uint16_t>(st.bpp), st.fmt) < 0) {
      return kPhotoStepError;
    }
  } else {
    PhotoCorrJoinLine(out, st.dst, a->applyWidth, st.bpp, st.fmt);
    if ((a->options & kPhotoOptSecondStage) != 0) {
      PhotoCorrApplySecondCurve(st.ctx, st.dst, st.dst, a->applyWidth, static_cast<uint16_t>(st.bpp));
    }
  }
  result |= kPhotoStepDest;
  if (c >= h - 1) result |= kPhotoStepDone;
  ++a->lineStep;
  return result;
}

// Sharpening mode, before the step: repeats of a saved line, and source lines that make
// no working line. Returns a result to give at once, or 0 to go on.
uint16_t InputSide(const Step& st) {
  PhotoCorrApplyBlock* a = st.a;
  const size_t line_bytes = static_cast<size_t>(a->applyWidth) * st.bpp;
  if (a->repeatLeft >= 2) {
    std::memcpy(st.dst, a->lastDstLine, line_bytes);
    return --a->repeatLeft >= 2 ? kPhotoStepDest : a->repeatResult;
  }
  if (a->workLinesLeft < 1 && a->srcLineNo <= a->applyHeight) {
    const auto n = static_cast<int16_t>(static_cast<uint32_t>(a->workHeight) * a->srcLineNo / a->applyHeight);
    ++a->srcLineNo;
    a->workLinesLeft = static_cast<int16_t>(n - a->srcLineCum);
    a->srcLineCum = n;
    if (a->workLinesLeft == 0) return kPhotoStepSource;
    std::memcpy(a->srcCopyLine, st.src, line_bytes);
  }
  return 0;
}

uint16_t OutputSide(const Step& st, uint16_t result) {
  PhotoCorrApplyBlock* a = st.a;
  if ((result & kPhotoStepDest) != 0) {
    a->repeatResult = result;
    if (a->dstLineNo <= a->workHeight) {
      const auto n = static_cast<int16_t>(static_cast<uint32_t>(a->applyHeight) * a->dstLineNo / a->workHeight);
      a->repeatLeft = static_cast<int16_t>(n - a->dstLineCum);
      if (a->repeatLeft == 0) {
        result &= static_cast<uint16_t>(~kPhotoStepDest);
      } else if (a->repeatLeft > 1) {
        std::memcpy(a->lastDstLine, st.dst, static_cast<size_t>(a->applyWidth) * st.bpp);
        result = kPhotoStepDest;
      }
      ++a->dstLineNo;
      a->dstLineCum = n;
    }
  }
  --a->workLinesLeft;
  if (a->workLinesLeft >= 1) result &= static_cast<uint16_t>(~kPhotoStepSource);
  return result;
}

// Table, tint or second-stage curve straight from the source line to the destination.
uint16_t DirectStep(const Step& st) {
  PhotoCorrApplyBlock* a = st.a;
  const uint16_t o = a->options;
  const uint16_t w = a->applyWidth;
  const auto bpp = static_cast<uint16_t>(st.bpp);
  if ((o & kPhotoOptTint) != 0) {
    if ((o & kPhotoOptFirstStage) != 0) {
      auto* out = static_cast<int16_t*>(a->workOutLine);
      if (PhotoCorrSplitLineCorrected(st.ctx, st.src, out, w, st.bpp, st.fmt) < 0) return kPhotoStepError;
      PhotoCorrTintPlanes(a->tintTable, out, w, st.hue);
      PhotoCorrJoinLineResampled(out, st.dst, w, w, bpp, st.fmt);
    } else {
      PhotoCorrTintPixels(a->tintTable, st.src, st.dst, w, st.bpp, st.fmt, st.hue);
    }
  } else if ((o & kPhotoOptFirstStage) != 0) {
    if (st.ctx->curveKind == kPhotoCurveNone) {
      if ((o & kPhotoOptSecondStage) != 0) {
        PhotoCorrApplySecondCurve(st.ctx, st.src, st.dst, w, bpp);
      } else {
        PhotoCorrCopyLine(st.dst, st.src, static_cast<uint32_t>(w) * bpp);
      }
    } else if (PhotoCorrApplyTable(st.ctx, st.src, st.dst, nullptr, kPhotoTableFromPixels, w, bpp, st.fmt) < 0) {
      return kPhotoStepError;
    }
  } else if ((o & kPhotoOptSecondStage) != 0) {
    PhotoCorrApplySecondCurve(st.ctx, st.src, st.dst, w, bpp);
  } else {
    return kPhotoStepError;
  }
  if (a->lineStep + 1 >= a->applyHeight) return kPhotoStepDest | kPhotoStepDone;
  ++a->lineStep;
  return kPhotoStepSource | kPhotoStepDest;
}

}  // namespace

int16_t PhotoCorrBeginApply(PhotoCorrContext* ctx, uint16_t width, uint16_t height, uint16_t scaled_width,
                            uint16_t /*scaled_height*/, int16_t resolution, uint16_t option_mask) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  PhotoCorrApplyBlock& a = ctx->apply;
  uint16_t options = option_mask;
  if ((ctx->state & kPhotoCorrOptionsSet) != 0) options &= ctx->allowedMask;
  // A curve the analysis did not build is all zeros and would blacken every byte.
  const bool curve_built = (ctx->state & kPhotoCorrAnalysed) != 0 && (ctx->state & kPhotoCorrOptionsSet) != 0 &&
                           (ctx->allowedMask & kPhotoOptSecondStage) != 0 && ctx->secondCurve[255] != 0;
  if (!curve_built) options &= static_cast<uint16_t>(~kPhotoOptSecondStage);
  if (options == 0 || width == 0 || height == 0) return kPhotoCorrBadContext;
  FreeApplyBuffers(&a);  // a pass that was never ended
  a.options = options;
  WorkingSize(&a, width, height, scaled_width, resolution);
  a.applyWidth = width;
  a.applyHeight = height;
  a.applyResolution = resolution;
  a.lineStep = 0;
  a.ringPhase = 1;
  a.srcLineNo = 1;
  a.srcLineCum = 0;
  a.dstLineNo = 1;
  a.dstLineCum = 0;
  a.repeatLeft = 0;
  a.workLinesLeft = 0;
  const size_t work_bytes = static_cast<size_t>(a.workWidth) * 6;
  bool ok = true;
  if (HasRing(options)) {
    for (ImageBufferDesc& d : a.ring) ok = ok && AllocImageBufferDesc(&d, work_bytes);
    ok = ok && AllocImageBufferDesc(&a.srcCopy, static_cast<size_t>(width) * kMaxPixelBytes);
    ok = ok && AllocImageBufferDesc(&a.lastDst, static_cast<size_t>(width) * kMaxPixelBytes);
    ok = ok && AllocImageBufferDesc(&a.workOut, work_bytes);
  } else {
    ok = AllocImageBufferDesc(&a.workOut, static_cast<size_t>(width) * 6);
  }
  if (!ok) {
    FreeApplyBuffers(&a);
    return kPhotoCorrNoMemory;
  }
  return 0;
}

uint16_t PhotoCorrProcessLine(PhotoCorrContext* ctx, const uint8_t* src, uint8_t* dst, uint16_t width, int16_t bpp,
                              int16_t fmt, int16_t hue, uint16_t level) {
  if (!PhotoCorrContextValid(ctx) || ctx->apply.options == 0) return kPhotoStepError;
  PhotoCorrApplyBlock* a = &ctx->apply;
  if (fmt == kPhotoPixel555) a->options &= static_cast<uint16_t>(~(kPhotoOptSecondStage | kPhotoOptChromaSmooth));
  // The buffers are sized for the set-up's width and at most four bytes a pixel.
  if (width != a->applyWidth || bpp < 1 || bpp > kMaxPixelBytes || src == nullptr || dst == nullptr) {
    return kPhotoStepError;
  }
  const bool ring = HasRing(a->options);
  if (ring) {
    for (int i = 0; i < kRingSlots; ++i) a->ringLines[i] = GetImageBufferData(&a->ring[i]);
    a->srcCopyLine = GetImageBufferData(&a->srcCopy);
    a->lastDstLine = GetImageBufferData(&a->lastDst);
  }
  a->workOutLine = GetImageBufferData(&a->workOut);
  if (a->workOutLine == nullptr) return kPhotoStepError;
  if (ring) {
    for (void* p : a->ringLines) {
      if (p == nullptr) return kPhotoStepError;
    }
    if (a->srcCopyLine == nullptr || a->lastDstLine == nullptr) return kPhotoStepError;
  }
  const Step st{ctx, a, src, dst, width, bpp, fmt, hue, level};
  const bool sharpen = (a->options & kPhotoOptSharpen) != 0;
  if (sharpen) {
    const uint16_t early = InputSide(st);
    if (early != 0) return early;
  }
  if ((a->options & kPhotoOptTint) != 0 && a->lineStep == 0) {
    PhotoCorrBuildTintTable(a->tintTable, hue, kPhotoTintStrength);
  }
  uint16_t result;
  if (sharpen) {
    result = RingStep(st, true);
    if (result == kPhotoStepError) return result;
    a->ringPhase = static_cast<uint16_t>(a->ringPhase % kRingSlots + 1);
    result = OutputSide(st, result);
  } else if ((a->options & kPhotoOptTint) != 0) {
    result = DirectStep(st);
  } else if ((a->options & kPhotoOptChromaSmooth) != 0) {
    result = RingStep(st, false);
  } else {
    result = DirectStep(st);
  }
  if (result == kPhotoStepError) return result;
  if ((result & (kPhotoStepSource | kPhotoStepDest | kPhotoStepDone)) == 0) result = kPhotoStepAgain;
  return result;
}

int16_t PhotoCorrEndApply(PhotoCorrContext* ctx) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  FreeApplyBuffers(&ctx->apply);
  return 0;
}
