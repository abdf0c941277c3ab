// The per-page source list of the photo correction.
#include "driver/imaging/photo_corr_sources.h"

#include <algorithm>
#include <cstring>

#include "driver/imaging/photo_corr_apply.h"
#include "platform/win_base.h"

namespace {

PhotoCorrSourceList* ListOf(const Pdev* pdev) { return static_cast<PhotoCorrSourceList*>(pdev->pd_PhotoSources); }

PhotoCorrSourceList* NewList(int32_t capacity) {
  const size_t bytes = sizeof(PhotoCorrSourceList) + static_cast<size_t>(capacity) * sizeof(PhotoCorrSourceRecord);
  auto* list = static_cast<PhotoCorrSourceList*>(GlobalAlloc(GPTR, bytes));
  if (list == nullptr) return nullptr;
  list->capacity = capacity;
  list->records = reinterpret_cast<PhotoCorrSourceRecord*>(list + 1);
  return list;
}

bool Meets(const PhotoCorrSourceRecord& r, const RECTL& q) {
  return r.left <= q.right && q.left <= r.right && r.top <= q.bottom && q.top <= r.bottom;
}

RECTL RectOf(const PhotoCorrSourceRecord& r) { return RECTL{r.left, r.top, r.right, r.bottom}; }

}  // namespace

uint16_t PhotoCorrRecordKey(uint16_t hook, uint32_t rop) {
  return static_cast<uint16_t>((((rop & 0xFF) * 16) + (rop & 0xFF00)) | hook);
}

RECTL PhotoCorrPageRect(const Pdev* pdev, const RECTL* rect) {
  RECTL r{std::min(rect->left, rect->right), std::min(rect->top, rect->bottom), std::max(rect->left, rect->right),
          std::max(rect->top, rect->bottom)};
  r.left += pdev->pd_BandOriginX;
  r.right += pdev->pd_BandOriginX;
  r.top += pdev->pd_BandOriginY;
  r.bottom += pdev->pd_BandOriginY;
  return r;
}

int PhotoCorrCreateSourceList(Pdev* pdev) {
  if (pdev->pd_PhotoSources != nullptr) return 1;
  PhotoCorrSourceList* list = NewList((pdev->pd_Options & kOpt12) != 0 ? 0 : kPhotoListStep);
  if (list == nullptr) {
    pdev->pd_StateFlags |= kStatePhotoCorrOff;
    return 0;
  }
  pdev->pd_PhotoSources = list;
  return 1;
}

int PhotoCorrAddSourceRecord(Pdev* pdev, const RECTL* page_rect, PhotoCorrContext* ctx, uint16_t shared,
                             uint16_t key) {
  PhotoCorrSourceList* list = ListOf(pdev);
  if ((pdev->pd_StateFlags & kStatePhotoCorrOff) != 0 || list == nullptr) return 0;
  if (list->count >= list->capacity && list->count >= kPhotoListCompactAt) PhotoCorrCompactSources(list);
  if (list->count >= list->capacity) {
    PhotoCorrSourceList* grown = list->capacity >= kPhotoListLimit ? nullptr : NewList(list->capacity + kPhotoListStep);
    if (grown == nullptr) {
      PhotoCorrFreeSources(pdev);
      pdev->pd_StateFlags |= kStatePhotoCorrOff;
      return 0;
    }
    grown->count = list->count;
    grown->contextCount = list->contextCount;
    grown->compactedCount = list->compactedCount;
    grown->sharedContext = list->sharedContext;
    std::memcpy(grown->records, list->records, static_cast<size_t>(list->count) * sizeof(PhotoCorrSourceRecord));
    GlobalFree(list);
    pdev->pd_PhotoSources = list = grown;
  }
  list->records[list->count++] =
      PhotoCorrSourceRecord{page_rect->left, page_rect->top, page_rect->right, page_rect->bottom, shared, key, ctx};
  return 1;
}

int32_t PhotoCorrFindSourceRecord(const PhotoCorrSourceList* list, const RECTL* q, uint16_t key) {
  if (list == nullptr) return -1;
  int32_t i = list->count - 1;
  for (; i >= list->compactedCount; --i) {
    const PhotoCorrSourceRecord& r = list->records[i];
    if (r.key == key && r.left == q->left && r.top == q->top && r.right == q->right && r.bottom == q->bottom) return i;
  }
  for (; i >= 0; --i) {
    const PhotoCorrSourceRecord& r = list->records[i];
    if (r.key == key && r.left <= q->left && r.top <= q->top && r.right >= q->right && r.bottom >= q->bottom) return i;
  }
  return -1;
}

int32_t PhotoCorrFindOverlappingRecord(const PhotoCorrSourceList* list, const RECTL* q, uint16_t key) {
  if (list == nullptr) return -1;
  for (int32_t i = list->count - 1; i >= 0; --i) {
    if (list->records[i].key == key && Meets(list->records[i], *q)) return i;
  }
  return -1;
}

PhotoCorrContext* PhotoCorrFindContext(const Pdev* pdev, const RECTL* band_rect, uint16_t key) {
  const PhotoCorrSourceList* list = ListOf(pdev);
  const RECTL q = PhotoCorrPageRect(pdev, band_rect);
  const int32_t i = PhotoCorrFindSourceRecord(list, &q, key);
  return i < 0 ? nullptr : list->records[i].context;
}

void PhotoCorrForgetContext(PhotoCorrSourceList* list, const PhotoCorrContext* ctx) {
  for (int32_t i = 0; i < list->count; ++i) {
    if (list->records[i].context == ctx) list->records[i].context = nullptr;
  }
}

void PhotoCorrCompactSources(PhotoCorrSourceList* list) {
  constexpr int kMaxRun = 10;
  const int32_t start = list->compactedCount;
  if (list->count - start <= kMaxRun) return;
  int32_t out = start + 1;
  int run = 0;
  for (int32_t i = start + 1; i < list->count; ++i) {
    const PhotoCorrSourceRecord r = list->records[i];
    PhotoCorrSourceRecord& last = list->records[out - 1];
    if (run < kMaxRun && r.context == last.context && Meets(last, RectOf(r))) {
      last.left = std::min(last.left, r.left);
      last.top = std::min(last.top, r.top);
      last.right = std::max(last.right, r.right);
      last.bottom = std::max(last.bottom, r.bottom);
      // The owner of a context may be merged into a record that only shares it: the
      // merged record keeps the ownership, or the context would never be freed.
      last.shared = std::min(last.shared, r.shared);
      ++run;
    } else {
      list->records[out++] = r;
      run = 0;
    }
  }
  list->count = out;
  list->compactedCount = out;
}

void PhotoCorrMergeOverlaps(Pdev* pdev) {
  PhotoCorrSourceList* list = ListOf(pdev);
  if (list == nullptr) return;
  for (int32_t i = 1; i < list->count; ++i) {
    for (int32_t j = i - 1; j >= 0; --j) {
      PhotoCorrSourceRecord& ri = list->records[i];
      PhotoCorrSourceRecord& rj = list->records[j];
      if (rj.key != ri.key || rj.context == ri.context || !Meets(rj, RectOf(ri))) continue;
      --list->contextCount;
      PhotoCorrContext* gone = ri.context;
      if (ri.context != nullptr && rj.context != nullptr) {
        if (PhotoCorrMergeStats(rj.context, ri.context) < 0) {
          pdev->pd_StateFlags |= kStatePhotoCorrOff;
          return;
        }
        PhotoCorrContext* keep = rj.context;
        for (int32_t k = 0; k < list->count; ++k) {
          if (list->records[k].context == gone) {
            list->records[k].context = keep;
            list->records[k].shared = 1;
          }
        }
      } else {
        // A cancelling record wins: the other context goes.
        PhotoCorrContext* other = ri.context != nullptr ? ri.context : rj.context;
        PhotoCorrDestroy(other);
        PhotoCorrForgetContext(list, other);
      }
      j = i;  // examine record i again from i - 1
    }
  }
}

int PhotoCorrFreeSources(Pdev* pdev) {
  PhotoCorrSourceList* list = ListOf(pdev);
  if (list == nullptr) return 1;
  int result = 1;
  for (int32_t i = 0; i < list->count; ++i) {
    PhotoCorrSourceRecord& r = list->records[i];
    if (r.shared == 0 && r.context != nullptr) {
      PhotoCorrContext* ctx = r.context;
      if (PhotoCorrDestroy(ctx) < 0) result = 0;
      PhotoCorrForgetContext(list, ctx);
    }
  }
  if (list->sharedContext != nullptr && PhotoCorrDestroy(list->sharedContext) < 0) result = 0;
  GlobalFree(list);
  pdev->pd_PhotoSources = nullptr;
  return result;
}

bool PhotoCorrHasSource(const Pdev* pdev, const RECTL* band_rect, uint16_t hook, uint32_t rop) {
  const PhotoCorrSourceList* list = ListOf(pdev);
  if (list == nullptr || band_rect == nullptr) return false;
  const RECTL q = PhotoCorrPageRect(pdev, band_rect);
  return PhotoCorrFindSourceRecord(list, &q, PhotoCorrRecordKey(hook, rop)) >= 0;
}

int PhotoCorrApplyToRect(const Pdev* pdev, SURFOBJ* dst, SURFOBJ* src, const RECTL* rect, PhotoCorrContext* ctx,
                         uint16_t option_mask, int32_t x_scale, int32_t y_scale) {
  constexpr int64_t kMaxSide = 65535;
  if (dst == nullptr || src == nullptr || rect == nullptr) return 0;
  const int b = dst->iBitmapFormat == BMF_24BPP ? 3 : (dst->iBitmapFormat == BMF_32BPP ? 4 : 0);
  if (b == 0 || src->iBitmapFormat != dst->iBitmapFormat) return 0;
  const LONG left = std::max<LONG>(std::min(rect->left, rect->right), 0);
  const LONG top = std::max<LONG>(std::min(rect->top, rect->bottom), 0);
  const LONG right = std::min({std::max(rect->left, rect->right), dst->sizlBitmap.cx, src->sizlBitmap.cx});
  const LONG bottom = std::min({std::max(rect->top, rect->bottom), dst->sizlBitmap.cy, src->sizlBitmap.cy});
  const int64_t w = static_cast<int64_t>(right) - left, h = static_cast<int64_t>(bottom) - top;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return 0;
  const auto xs = static_cast<uint16_t>(std::clamp<int64_t>(w * x_scale / 100, 0, kMaxSide));
  const auto ys = static_cast<uint16_t>(std::clamp<int64_t>(h * y_scale / 100, 0, kMaxSide));
  if (PhotoCorrBeginApply(ctx, static_cast<uint16_t>(w), static_cast<uint16_t>(h), xs, ys,
                          static_cast<int16_t>(pdev->pd_ResX), option_mask) < 0) {
    return 0;
  }
  auto line = [&](SURFOBJ* s, int64_t y) {
    return static_cast<uint8_t*>(s->pvScan0) + (top + y) * static_cast<int64_t>(s->lDelta) + left * b;
  };
  int64_t sy = 0, dy = 0;
  bool done = false;
  for (;;) {
    // The pass never moves past the rectangle's last line; hold the pointers there.
    const uint16_t r = PhotoCorrProcessLine(ctx, line(src, std::min(sy, h - 1)), line(dst, std::min(dy, h - 1)),
                                            static_cast<uint16_t>(w), static_cast<int16_t>(b), kPhotoPixelBGR,
                                            static_cast<int16_t>(pdev->pd_OptionParam1), pdev->pd_OptionParam2);
    if (r == kPhotoStepError) break;
    if ((r & kPhotoStepSource) != 0) ++sy;
    if ((r & kPhotoStepDest) != 0) ++dy;
    if ((r & kPhotoStepDone) != 0) {
      done = true;
      break;
    }
  }
  PhotoCorrEndApply(ctx);
  return done ? 1 : 0;
}

uint16_t PhotoCorrOptionWord(uint32_t option_dword) {
  uint16_t o = static_cast<uint16_t>((option_dword >> 16) & 0x2003);
  if ((option_dword & 0x80000000u) != 0) o |= kPhotoOptChromaSmooth | kPhotoOptFirstStage;
  return o;
}

namespace {

constexpr uint16_t kPassModes = kPhotoOptSharpen | kPhotoOptTint | kPhotoOptSecondStage | kPhotoOptChromaSmooth |
                                kPhotoOptFirstStage;
constexpr ULONG kMaxClipRects = 1000;
constexpr LONG kTinyClip = 8;

bool Intersect(const RECTL& a, const RECTL& b, RECTL* out) {
  *out = RECTL{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
  return out->left < out->right && out->top < out->bottom;
}

// The context for an application and the option word to use with it; *temp when the
// caller must destroy it. Null when there is nothing to do.
PhotoCorrContext* ChooseContext(Pdev* pdev, const RECTL* norm_rect, uint16_t key, uint16_t* o, bool* temp) {
  *temp = false;
  const PhotoCorrSourceList* list = ListOf(pdev);
  if (*o >= 8192 && (pdev->pd_StateFlags & kStatePhotoCorrOff) == 0 && list != nullptr) {
    PhotoCorrContext* ctx = (pdev->pd_Options & kOpt12) != 0 ? list->sharedContext
                                                             : PhotoCorrFindContext(pdev, norm_rect, key);
    if (ctx != nullptr) return ctx;
  }
  if (*o >= 8192) *o &= 3;
  // An option word without a mode of the apply pass (bit 1 alone) starts no pass.
  if ((*o & kPassModes) == 0) return nullptr;
  PhotoCorrContext* ctx = nullptr;
  if (PhotoCorrCreate(&ctx) < 0) return nullptr;
  *temp = true;
  return ctx;
}

}  // namespace

int PhotoCorrApplyToClipRects(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, const RECTL* dst_rect, uint16_t hook,
                              uint32_t rop) {
  if (dst == nullptr || dst_rect == nullptr || dst->dhpdev == nullptr) return 0;
  if (dst->iBitmapFormat != BMF_24BPP && dst->iBitmapFormat != BMF_32BPP) return 0;
  auto* pdev = reinterpret_cast<Pdev*>(dst->dhpdev);
  const RECTL d{std::min(dst_rect->left, dst_rect->right), std::min(dst_rect->top, dst_rect->bottom),
                std::max(dst_rect->left, dst_rect->right), std::max(dst_rect->top, dst_rect->bottom)};
  uint16_t o = PhotoCorrOptionWord(pdev->pd_Options);
  bool temp = false;
  PhotoCorrContext* ctx = ChooseContext(pdev, &d, PhotoCorrRecordKey(hook, rop), &o, &temp);
  if (ctx == nullptr) return 0;
  SURFOBJ* s = src != nullptr && src->iBitmapFormat == dst->iBitmapFormat ? src : dst;
  int result = 0;
  RECTL area;
  auto apply_once = [&](const RECTL& bounds) {
    return Intersect(bounds, d, &area) ? PhotoCorrApplyToRect(pdev, dst, s, &area, ctx, o, 0, 0) : 0;
  };
  if (clip == nullptr || clip->iDComplexity == DC_TRIVIAL) {
    result = PhotoCorrApplyToRect(pdev, dst, s, &d, ctx, o, 0, 0);
  } else if (clip->iDComplexity != DC_COMPLEX) {
    result = apply_once(clip->rclBounds);
  } else {
    const size_t bytes = sizeof(ULONG) + kMaxClipRects * sizeof(RECTL);
    auto* rects = static_cast<ENUMRECTS*>(GlobalAlloc(GPTR, bytes));
    bool more = true;
    if (rects != nullptr) {
      CLIPOBJ_cEnumStart(clip, FALSE, CT_RECTANGLES, CD_ANY, kMaxClipRects);
      more = CLIPOBJ_bEnum(clip, static_cast<ULONG>(bytes), reinterpret_cast<ULONG*>(rects)) != FALSE;
    }
    bool tiny = false;
    for (ULONG i = 0; rects != nullptr && !more && i < rects->c && i < kMaxClipRects; ++i) {
      const RECTL& r = rects->arcl[i];
      tiny = tiny || (r.right - r.left < kTinyClip && r.bottom - r.top < kTinyClip);
    }
    if (rects == nullptr || more || tiny) {
      result = apply_once(clip->rclBounds);
    } else {
      result = 1;
      for (ULONG i = 0; i < rects->c && result == 1; ++i) {
        // Clip rectangles beside the blit are other drawings: never corrected.
        if (Intersect(rects->arcl[i], d, &area)) result = PhotoCorrApplyToRect(pdev, dst, s, &area, ctx, o, 0, 0);
      }
    }
    if (rects != nullptr) GlobalFree(rects);
  }
  if (temp) PhotoCorrDestroy(ctx);
  return result;
}

namespace {

RECTL Normalised(const RECTL& r) {
  return RECTL{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
               std::max(r.top, r.bottom)};
}

bool Deep(const SURFOBJ* s) { return s->iBitmapFormat == BMF_24BPP || s->iBitmapFormat == BMF_32BPP; }

}  // namespace

bool PhotoCorrApplyToScaledRect(Pdev* pdev, SURFOBJ* copy, SURFOBJ* src, const RECTL* dst_rect, const RECTL* src_rect,
                                const RECTL* clip_bounds, uint16_t hook, uint32_t rop, bool widen) {
  if (pdev == nullptr || copy == nullptr || src == nullptr || dst_rect == nullptr || src_rect == nullptr) return false;
  if (!Deep(src)) return false;
  const RECTL d = Normalised(*dst_rect), s = Normalised(*src_rect);
  const int64_t dw = d.right - d.left, dh = d.bottom - d.top, sw = s.right - s.left, sh = s.bottom - s.top;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return false;
  RECTL c = d;
  if (clip_bounds != nullptr && !Intersect(*clip_bounds, d, &c)) return false;
  const auto xs = static_cast<int32_t>(std::min<int64_t>(dw * 100 / sw, INT32_MAX));
  const auto ys = static_cast<int32_t>(std::min<int64_t>(dh * 100 / sh, INT32_MAX));
  int64_t l = (c.left - d.left) * sw / dw + s.left;
  int64_t r = s.left + ((c.right - d.left) * sw - 1 + dw) / dw;
  int64_t t = (c.top - d.top) * sh / dh + s.top;
  int64_t b = s.top + ((c.bottom - d.top) * sh - 1 + dh) / dh;
  if (widen) {
    l = std::max<int64_t>(l - 2, 0);
    t = std::max<int64_t>(t - 2, 0);
    r += 2;
    b += 2;
  }
  // Always inside the source rectangle: beyond it lie pixels the blit does not draw.
  const RECTL mapped{static_cast<LONG>(std::max<int64_t>(l, s.left)), static_cast<LONG>(std::max<int64_t>(t, s.top)),
                     static_cast<LONG>(std::min<int64_t>(r, s.right)), static_cast<LONG>(std::min<int64_t>(b, s.bottom))};
  uint16_t o = PhotoCorrOptionWord(pdev->pd_Options);
  bool temp = false;
  PhotoCorrContext* ctx = ChooseContext(pdev, &d, PhotoCorrRecordKey(hook, rop), &o, &temp);
  if (ctx == nullptr) return false;
  const int result = PhotoCorrApplyToRect(pdev, copy, src, &mapped, ctx, o, xs, ys);
  if (temp) PhotoCorrDestroy(ctx);
  return result == 1;
}

int PhotoCorrApplyToBand(SURFOBJ* band) {
  if (band == nullptr || band->dhpdev == nullptr) return 0;
  if (!Deep(band)) return 1;
  const auto* pdev = reinterpret_cast<const Pdev*>(band->dhpdev);
  PhotoCorrContext* ctx = nullptr;
  if (PhotoCorrCreate(&ctx) < 0) return 0;
  const RECTL all{0, 0, band->sizlBitmap.cx, band->sizlBitmap.cy};
  const auto mask = static_cast<uint16_t>((pdev->pd_Options >> 16) & kPhotoOptTint);
  const int result = PhotoCorrApplyToRect(pdev, band, band, &all, ctx, mask, 0, 0);
  PhotoCorrDestroy(ctx);
  return result;
}
