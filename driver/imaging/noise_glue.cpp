// The noise filter in the drawing hooks and the page flow: one handle per page, the tests
// that decide whether a blit is filtered, and the rectangle loops before and after drawing.
#include <algorithm>

#include "driver/ddi/pdev.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/noise_filter.h"
#include "platform/win_base.h"

namespace {

constexpr ULONG kClipRectLimit = 1000;
constexpr ULONG kClipBufferBytes = sizeof(ULONG) + kClipRectLimit * sizeof(RECTL);  // 16004
constexpr ULONG kEligibleMaxBytes = 0xA00000;
constexpr int32_t kSideMargin = 2;  // pixels of context around a mapped source area

uint16_t MethodMode(const Pdev* pdev) {
  return pdev->pd_OptionParam3 == 1 ? kNoiseModeBlockYcc : kNoiseModeFilterYcc;
}

uint16_t Order(BOOL strict) { return strict ? (kNoiseOrderStrict | kNoiseOrderBgr) : kNoiseOrderBgr; }

// dst x 100 / src, held in 32 bits (beyond it any limit refuses).
int32_t Percent(int64_t dst, int64_t src) {
  return static_cast<int32_t>(std::clamp<int64_t>(dst * 100 / src, INT32_MIN, INT32_MAX));
}

RECTL Intersect(const RECTL& a, const RECTL& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

bool IsEmpty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }

RECTL SurfaceRect(const SURFOBJ* s) { return {0, 0, s->sizlBitmap.cx, s->sizlBitmap.cy}; }

RECTL Normalised(const RECTL* r) {
  RECTL out;
  NormaliseRect(&out, r);
  return out;
}

bool FilterableSource(const SURFOBJ* s) {
  return (s->iBitmapFormat == BMF_24BPP || s->iBitmapFormat == BMF_32BPP) && s->cjBits <= kEligibleMaxBytes;
}

uint8_t* RowAt(const SURFOBJ* s, LONG row, LONG column, uint32_t bpp) {
  return static_cast<uint8_t*>(s->pvScan0) + static_cast<ptrdiff_t>(row) * s->lDelta +
         static_cast<ptrdiff_t>(column) * bpp;
}

}  // namespace

BOOL NoiseFilterStartPage(Pdev* pdev) {
  if (pdev == nullptr || pdev->pd_NoiseFilter != nullptr) return FALSE;
  NoiseFilterHandle* handle = nullptr;
  const int rc = NoiseFilterCreate(&handle);
  pdev->pd_NoiseFilter = handle;
  return rc == kNoiseOk;
}

BOOL NoiseFilterEndPage(Pdev* pdev) {
  if (pdev == nullptr || pdev->pd_NoiseFilter == nullptr) return FALSE;
  NoiseFilterDestroy(static_cast<NoiseFilterHandle*>(pdev->pd_NoiseFilter));
  pdev->pd_NoiseFilter = nullptr;
  return TRUE;
}

BOOL NoiseFilterApplicable(const Pdev* pdev, const RECTL* dst, const RECTL* src, BOOL strict) {
  if (pdev == nullptr || dst == nullptr || src == nullptr) return FALSE;
  const RECTL d = Normalised(dst);
  const int64_t sw = static_cast<int64_t>(src->right) - src->left, sh = static_cast<int64_t>(src->bottom) - src->top;
  if (sw <= 0 || sh <= 0) return FALSE;
  const int32_t x = Percent(static_cast<int64_t>(d.right) - d.left, sw);
  const int32_t y = Percent(static_cast<int64_t>(d.bottom) - d.top, sh);
  return NoiseFilterCheckScale(static_cast<uint32_t>(std::min<int64_t>(sw, UINT32_MAX)),
                               static_cast<uint32_t>(std::min<int64_t>(sh, UINT32_MAX)), x, y, Order(strict),
                               MethodMode(pdev)) == kNoiseOk;
}

BOOL NoiseFilterSourceEligible(const Pdev*, const SURFOBJ* source, XLATEOBJ* xlate, const SURFOBJ* undecoded,
                               ULONG decoded_format) {
  const uint32_t kind = GetXlateKind(xlate);
  const bool bgr_translation = kind == 0 || kind == 8;
  if (undecoded != nullptr && (undecoded->iBitmapFormat == BMF_JPEG || undecoded->iBitmapFormat == BMF_PNG)) {
    return (decoded_format == BMF_24BPP || decoded_format == BMF_32BPP) && source != nullptr &&
           source->cjBits <= kEligibleMaxBytes && bgr_translation;
  }
  if (source == nullptr) return FALSE;
  return FilterableSource(source) && bgr_translation;
}

BOOL NoiseFilterApplyToRect(Pdev* pdev, SURFOBJ* destination, SURFOBJ* source, const RECTL* rect, int32_t x,
                            int32_t y, BOOL strict) {
  auto* handle = pdev != nullptr ? static_cast<NoiseFilterHandle*>(pdev->pd_NoiseFilter) : nullptr;
  BOOL result = FALSE;
  const uint32_t bpp = destination != nullptr ? SurfaceBitsPerPixel(destination) / 8 : 0;
  // Both surfaces are walked with one pixel size, and only inside both.
  if (bpp >= 3 && source != nullptr && rect != nullptr && SurfaceBitsPerPixel(source) / 8 == bpp &&
      destination->pvScan0 != nullptr && source->pvScan0 != nullptr) {
    const RECTL r = Intersect(Intersect(*rect, SurfaceRect(destination)), SurfaceRect(source));
    if (!IsEmpty(r)) {
      const uint32_t width = static_cast<uint32_t>(r.right - r.left), height = static_cast<uint32_t>(r.bottom - r.top);
      if (pdev != nullptr &&
          NoiseFilterSetup(handle, width, height, x, y, static_cast<uint16_t>(bpp), Order(strict),
                           MethodMode(pdev)) == kNoiseOk) {
        LONG in_row = r.top, out_row = r.top;
        uint16_t bits = kNoiseInputTaken;
        do {
          const uint8_t* in = (bits & kNoiseInputTaken) ? RowAt(source, in_row, r.left, bpp) : nullptr;
          bits = NoiseFilterProcessLine(handle, in, RowAt(destination, out_row, r.left, bpp));
          if (bits & kNoiseInputTaken) ++in_row;
          if (bits & kNoiseOutputWritten) ++out_row;
          // Every line step either takes a line or writes one until the end; a step past
          // the rectangle would leave it.
          if (in_row > r.bottom || out_row > r.bottom) break;
        } while (bits != kNoiseDone);
        result = bits == kNoiseDone ? TRUE : FALSE;
      }
    }
  }
  NoiseFilterFinish(handle);
  return result;
}

BOOL NoiseFilterApplyToClipRects(SURFOBJ* destination, SURFOBJ* source, CLIPOBJ* clip, const RECTL* dst_rect,
                                 int32_t x, int32_t y) {
  if (destination == nullptr || dst_rect == nullptr || SurfaceBitsPerPixel(destination) / 8 < 3) return FALSE;
  Pdev* pdev = PdevCheckSurface(destination);
  if (pdev == nullptr) return FALSE;
  // Only what this blit drew: the hooks' clips are the band or the band and the
  // application's clip, which hold other drawings too.
  const RECTL area = Intersect(Normalised(dst_rect), SurfaceRect(destination));
  if (clip == nullptr || clip->iDComplexity == DC_TRIVIAL) {
    return NoiseFilterApplyToRect(pdev, destination, source, &area, x, y, TRUE);
  }
  if (clip->iDComplexity == DC_COMPLEX) {
    auto* buffer = static_cast<ENUMRECTS*>(GlobalAlloc(GPTR, kClipBufferBytes));
    if (buffer != nullptr) {
      const ULONG count = CLIPOBJ_cEnumStart(clip, FALSE, CT_RECTANGLES, CD_RIGHTDOWN, kClipRectLimit);
      const BOOL more = CLIPOBJ_bEnum(clip, kClipBufferBytes, reinterpret_cast<ULONG*>(buffer));
      if (count != kClipEnumTooMany && !more && buffer->c <= kClipRectLimit) {
        BOOL ok = TRUE;
        for (ULONG i = 0; i < buffer->c && ok; ++i) {
          const RECTL r = Intersect(buffer->arcl[i], area);
          // A sliver under two pixels stays as drawn, as the filter would leave it; it
          // does not end the walk over the rectangles after it.
          if (r.right - r.left >= 2 && r.bottom - r.top >= 2) ok = NoiseFilterApplyToRect(pdev, destination, source, &r, x, y, TRUE);
        }
        GlobalFree(buffer);
        return ok;
      }
      GlobalFree(buffer);
    }
  }
  const RECTL r = Intersect(clip->rclBounds, area);
  return NoiseFilterApplyToRect(pdev, destination, source, &r, x, y, TRUE);
}

BOOL NoiseFilterApplyToScaledRect(Pdev* pdev, SURFOBJ* destination, SURFOBJ* source, const RECTL* dst_rect,
                                  const RECTL* src_rect, const RECTL* clip_bounds, BOOL margin) {
  if (destination == nullptr || source == nullptr || dst_rect == nullptr || src_rect == nullptr) return FALSE;
  if (SurfaceBitsPerPixel(source) / 8 < 3) return FALSE;
  const RECTL d = Normalised(dst_rect);
  const RECTL c = clip_bounds != nullptr ? *clip_bounds : d;
  const int64_t dw = static_cast<int64_t>(d.right) - d.left, dh = static_cast<int64_t>(d.bottom) - d.top;
  const int64_t sw = static_cast<int64_t>(src_rect->right) - src_rect->left;
  const int64_t sh = static_cast<int64_t>(src_rect->bottom) - src_rect->top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return FALSE;
  const int32_t x = Percent(dw, sw), y = Percent(dh, sh);
  // The source pixels the clip bounds map to, right and bottom rounded up.
  const auto diff = [](LONG a, LONG b) { return static_cast<int64_t>(a) - b; };
  int64_t left = diff(c.left, d.left) * sw / dw + src_rect->left;
  int64_t top = diff(c.top, d.top) * sh / dh + src_rect->top;
  int64_t right = src_rect->left + (diff(c.right, d.left) * sw - 1 + dw) / dw;
  int64_t bottom = src_rect->top + (diff(c.bottom, d.top) * sh - 1 + dh) / dh;
  if (margin) {
    left -= kSideMargin;
    top -= kSideMargin;
    right += kSideMargin;
    bottom += kSideMargin;
  }
  // Never beyond the blit's own source pixels, with or without the margin.
  const RECTL bounds = Intersect(*src_rect, SurfaceRect(source));
  if (IsEmpty(bounds)) return FALSE;
  const auto cut = [](int64_t v, LONG lo, LONG hi) { return static_cast<LONG>(std::clamp<int64_t>(v, lo, hi)); };
  const RECTL area = {cut(left, bounds.left, bounds.right), cut(top, bounds.top, bounds.bottom),
                      cut(right, bounds.left, bounds.right), cut(bottom, bounds.top, bounds.bottom)};
  if (IsEmpty(area)) return FALSE;
  return NoiseFilterApplyToRect(pdev, destination, source, &area, x, y, FALSE);
}
