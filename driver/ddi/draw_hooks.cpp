// The drawing hooks. None draws by itself: each hands the call to GDI's engine function of
// its kind, drawing into the band bitmap, and keeps the driver's bookkeeping around it:
// the band erased before its first drawing, whether the band still holds only black and
// white, the page's drawn bounds, the image processing of blit sources, the spool poll and,
// in self-banding mode, the cut of a page-wide call into bands.
#include "driver/ddi/draw_hooks.h"

#include <algorithm>
#include <cstdlib>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/draw_track.h"
#include "driver/ddi/page_flow.h"
#include "driver/ddi/photo_gates.h"
#include "driver/ddi/photo_record.h"
#include "driver/ddi/spool_output.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/noise_filter.h"
#include "driver/imaging/photo_corr_sources.h"
#include "driver/imaging/scaler.h"
#include "driver/imaging/source_steps.h"

ROP4 RopDual(ROP4 rop) {
  const uint32_t low = rop & 0xFF;
  if (((rop >> 8) & 0xFF) != low) return rop;
  uint32_t reversed = 0;
  for (uint32_t bit = 0; bit < 8; ++bit) {
    if (low & (1u << bit)) reversed |= 0x80u >> bit;
  }
  const uint32_t dual = ~reversed & 0xFF;
  return (rop & ~0xFFFFu) | (dual << 8) | dual;
}

MIX MixDual(MIX mix) {
  // Indexed by a mix's low 4 bits (R2_WHITE, 16, is 0): black and white, mask and merge swap.
  static constexpr uint8_t kDual[16] = {1, 16, 8, 12, 4, 14, 6, 10, 2, 15, 7, 11, 3, 13, 5, 9};
  const uint32_t fore = kDual[mix & 0xF];
  const uint32_t back = kDual[(mix >> 8) & 0xF];
  return (mix & ~0xFFFFu) | (back << 8) | fore;
}

BOOL BlitCopyCompatible(SURFOBJ* target, SURFOBJ* source, XLATEOBJ* xlate) {
  const uint32_t target_bits = SurfaceBitsPerPixel(target);
  const uint32_t source_bits = SurfaceBitsPerPixel(source);
  if (target_bits == 24) {
    if (source_bits != 32) return TRUE;
    const uint32_t kind = GetXlateKind(xlate);
    return kind == PAL_RGB || kind == PAL_BGR ? TRUE : FALSE;
  }
  if (source_bits > target_bits) return FALSE;
  const bool trivial = xlate == nullptr || (xlate->flXlate & XO_TRIVIAL) != 0;
  if (source_bits == target_bits && trivial) return TRUE;
  if (xlate == nullptr || (xlate->flXlate & XO_TABLE) == 0 || xlate->pulXlate == nullptr || xlate->cEntries == 0 ||
      target_bits > 8) {
    return FALSE;
  }
  // Every source entry must land on the very colour it had.
  constexpr ULONG kMaxEntries = 256;
  ULONG src[kMaxEntries] = {}, dst[kMaxEntries] = {};
  const ULONG count = std::min<ULONG>(xlate->cEntries, kMaxEntries);
  const ULONG dst_count = 1u << target_bits;
  if (XLATEOBJ_cGetPalette(xlate, XO_SRCPALETTE, count, src) < count) return FALSE;
  if (XLATEOBJ_cGetPalette(xlate, XO_DESTPALETTE, dst_count, dst) < dst_count) return FALSE;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG index = xlate->pulXlate[i];
    if (index >= dst_count || (dst[index] & 0xFFFFFF) != (src[i] & 0xFFFFFF)) return FALSE;
  }
  return TRUE;
}

BOOL PlgBltAxisRect(const POINTFIX* points, RECTL* rect) {
  const POINTFIX& a = points[0];
  const POINTFIX& b = points[1];
  const POINTFIX& c = points[2];
  if (a.y != b.y || a.x >= b.x || a.x != c.x || a.y >= c.y) return FALSE;
  *rect = {a.x >> 4, a.y >> 4, b.x >> 4, c.y >> 4};
  return TRUE;
}

namespace {

constexpr uint32_t kStateSuppressed = kStateIgnoreDrawing;
constexpr uint32_t kStatePhotoPassBits = kStatePhotoPass | kStateSourcesAnalysed;
constexpr ULONG kWhite24 = 0xFFFFFF;
constexpr ULONG kRgbMask = 0xFFFFFF;
constexpr uint32_t kPercent = 100;
constexpr uint32_t kMaxReplayBands = 1000000;  // a band walk that never ends is a fault, not a page

// Hook kinds of the photo correction's records.
enum HookKind : uint16_t { kKindBitBlt = 0, kKindStretchBlt = 1, kKindStretchBltRop = 2, kKindCopyBits = 3,
                           kKindPlgBlt = 4 };

RECTL Normalised(const RECTL& r) {
  RECTL out;
  NormaliseRect(&out, &r);
  return out;
}

RECTL Intersect(const RECTL& a, const RECTL& b) {
  RECTL r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
  r.right = std::max(r.right, r.left);
  r.bottom = std::max(r.bottom, r.top);
  return r;
}

bool Empty(const RECTL& r) { return r.right <= r.left || r.bottom <= r.top; }

// GDI's clip when it says where drawing goes; a trivial clip says nothing.
bool ClipSaysBounds(const CLIPOBJ* clip) { return clip != nullptr && clip->iDComplexity != DC_TRIVIAL; }

bool SolidBlackOrWhite(BRUSHOBJ* brush) {
  if (brush == nullptr || brush->iSolidColor == kPatternBrush) return false;
  const ULONG colour = BRUSHOBJ_ulGetBrushColor(brush);
  if (colour == kPatternBrush) return false;
  return (colour & kRgbMask) == kWhite24 || (colour & kRgbMask) == 0;
}

// Where drawing goes: the record's band bitmap, or GDI's surface when there is none.
SURFOBJ* DrawTarget(Pdev* pdev, SURFOBJ* surface) {
  return pdev->pd_BandSurface != nullptr ? pdev->pd_BandSurface : surface;
}

// An origin moved into band coordinates, on a copy: GDI's own point is never written. A
// null origin stays null (the call's raster operation may use no pattern).
struct BandOrigin {
  POINTL point;
  POINTL* gdi;
  bool moved;
  POINTL* Use() { return moved ? &point : gdi; }
};
BandOrigin MoveOrigin(Pdev* pdev, POINTL* origin, uint32_t bit, uint32_t* set) {
  BandOrigin out{{0, 0}, origin, false};
  if (origin == nullptr || (pdev->pd_StateFlags & bit) != 0) return out;
  out.point = {origin->x - pdev->pd_BandLeft, origin->y - pdev->pd_BandTop};
  out.moved = true;
  pdev->pd_StateFlags |= bit;
  *set |= bit;
  return out;
}

// Brush colours are pixel values of the band: compared in its depth.
bool IsPaperColour(const Pdev* pdev, ULONG colour) {
  const uint32_t bits = pdev->pd_BitsPerPixel;
  const ULONG mask = bits >= 32 || bits == 0 ? 0xFFFFFFFFu : (1u << bits) - 1;
  return (colour & mask) == (pdev->pd_EraseColor & mask);
}

void NoteXlate(Pdev* pdev, const XLATEOBJ* xlate) {
  if (xlate != nullptr) pdev->pd_DrawKinds |= xlate->flXlate;
}

// Whether the mask-plane repeat of a drawing is due.
bool MaskPlaneDue(const Pdev* pdev) {
  return (pdev->pd_Options & kOptBandMask) != 0 && (pdev->pd_StateFlags & kStateColourContent) == 0 &&
         pdev->pd_PatternPrint == nullptr;
}

// The brush a mask-plane repeat draws with: GDI's, or its substitute on an inverted band.
// False when the repeat cannot run (the caller marks the band as colour content).
struct MaskBrush {
  BRUSHOBJ* use;
  BRUSHOBJ* made;
};
bool MaskBrushFor(const Pdev* pdev, BRUSHOBJ* brush, MaskBrush* out) {
  *out = {brush, nullptr};
  if (pdev->pd_EraseColor != 0 || brush == nullptr) return true;
  out->made = IsEraseColourBrush(pdev, brush);
  out->use = out->made;
  return out->made != nullptr;
}
void MaskBrushFree(MaskBrush* b) {
  if (b->made != nullptr) GlobalFree(b->made);
  *b = {};
}

void MarkColour(Pdev* pdev) { pdev->pd_StateFlags |= kStateColourContent; }

// Drawn-area tracking (off unless the record's option asks for it). A failed tracking call
// stops tracking for the page and never changes the hook's result.
bool Tracking(const Pdev* pdev) { return (pdev->pd_Options & kOptTrackDrawing) != 0; }

// Paints and other clip-wide drawings wipe out the image marks under the clip (the whole
// band when GDI gave no bounds).
void TrackClipArea(Pdev* pdev, CLIPOBJ* clip) {
  if (!Tracking(pdev)) return;
  const RECTL r = ClipSaysBounds(clip) ? clip->rclBounds
                                       : RECTL{0, 0, static_cast<LONG>(pdev->pd_BandCx),
                                               static_cast<LONG>(pdev->pd_BandCy)};
  DrawTrackClearRect(pdev, clip, &r);
}

// The repeat of a drawing on the band's 1-bit content mask, when due: draw(first, second)
// with the brushes the mask takes. A repeat that cannot run marks the band as colour.
template <typename Draw>
void MaskPlaneRepeat(Pdev* pdev, BRUSHOBJ* first, BRUSHOBJ* second, Draw draw) {
  if (!MaskPlaneDue(pdev)) return;
  MaskBrush a{}, b{};
  const bool brushes = MaskBrushFor(pdev, first, &a) && MaskBrushFor(pdev, second, &b);
  if (!brushes || pdev->pd_BandMask == nullptr || !draw(a.use, b.use)) MarkColour(pdev);
  MaskBrushFree(&a);
  MaskBrushFree(&b);
}

// ---- the blit frame ----

struct Blit {
  Pdev* pdev;
  SURFOBJ* target;
  uint32_t set;          // state bits this call set (cleared on the way out)
  CLIPOBJ* clip;         // the clip drawing uses: GDI's or the temporary one
  CLIPOBJ* temp_clip;
  XLATEOBJ* xlate;
  SourceSteps steps;
  SURFOBJ* copy;         // the filtered or corrected copy of the source
};

void BlitEnd(Blit* b) {
  if (b->temp_clip != nullptr) EngDeleteClip(b->temp_clip);
  b->temp_clip = nullptr;
  b->pdev->pd_StateFlags &= ~b->set;
  b->set = 0;
  NoteXlate(b->pdev, b->xlate);
  SourceStepsRelease(&b->steps);
  TempBitmapDelete(b->copy);
  b->copy = nullptr;
}

// Whether a blit's GDI source is an image for the tracker (a JPEG or PNG by its decoded format).
bool TrackedImage(const Blit& b, const SURFOBJ* gdi_source) {
  return DrawTrackIsImageSource(gdi_source, b.clip, b.steps.ss_Format);
}

// The tracking of a blit that either marks an image or wipes out its rectangle.
void TrackImageOrClear(const Blit& b, const SURFOBJ* gdi_source, const RECTL& rect) {
  if (!Tracking(b.pdev)) return;
  if (TrackedImage(b, gdi_source)) DrawTrackMarkImageRect(b.pdev, b.clip, &rect);
  else DrawTrackClearRect(b.pdev, b.clip, &rect);
}

// Steps 1 and 3 of the frame. Null: the hook's result is already decided (*result).
Pdev* BlitStart(SURFOBJ* surface, BOOL* result) {
  Pdev* pdev = PdevCheckSurface(surface);
  *result = FALSE;
  if (pdev == nullptr || (pdev->pd_StateFlags & kStateJobFailed)) return nullptr;
  return pdev;
}

// The clip bounds the source steps work in: GDI's when it gave some, else the destination.
RECTL SourceClipBounds(const CLIPOBJ* clip, const RECTL& dest) {
  return ClipSaysBounds(clip) ? clip->rclBounds : Normalised(dest);
}

// What the image processing of a blit needs to know.
struct SourceJob {
  uint16_t kind;
  uint32_t key;
  RECTL dst;        // the destination as the hook has it (a stretch's may be mirrored)
  RECTL src;        // the source rectangle
  bool stretch;     // a scaled blit (the filters widen their area)
  bool rop_copy;    // after-drawing steps allowed (SRCCOPY where the hook asks)
  bool noise_step;  // the noise filter applies to this hook at all
  bool noise;       // pending
  bool photo;       // pending
  SURFOBJ* gdi_source;
};

SURFOBJ* PassThrough(const SourceJob& job) {
  const SURFOBJ* s = job.gdi_source;
  return s != nullptr && (s->iBitmapFormat == BMF_JPEG || s->iBitmapFormat == BMF_PNG) ? job.gdi_source : nullptr;
}

bool PhotoAnalysisOn(const Pdev* pdev) { return (pdev->pd_Options & kOptPhotoAnalysis) != 0; }
bool PhotoPassClear(const Pdev* pdev) { return (pdev->pd_StateFlags & kStatePhotoPassBits) == 0; }

enum class Step { kGoOn, kDone, kFail };

// Source steps 1 to 4: decoding and deciphering, recording for the photo correction, the
// analysis pass's stop.
Step SourceFirstSteps(Blit* b, SourceJob* job, SURFOBJ* source, const CLIPOBJ* gdi_clip, const RECTL* record_rect) {
  Pdev* pdev = b->pdev;
  const RECTL bounds = SourceClipBounds(gdi_clip, job->dst);
  const RECTL dst = Normalised(job->dst);
  if (!SourceStepsRun(pdev, source, &dst, &job->src, &bounds, job->kind, job->key, &b->steps)) return Step::kFail;
  SURFOBJ* src = b->steps.ss_Source;
  if (src != nullptr && PhotoAnalysisOn(pdev) && PhotoPassClear(pdev) &&
      IsBlitSource24Or32Bit(src, PassThrough(*job), b->steps.ss_Format) && record_rect != nullptr) {
    PhotoCorrRecordSource(b->target, src, b->xlate, record_rect, nullptr, job->kind, job->key);
  }
  if (pdev->pd_StateFlags & kStateAnalysingPass) return Step::kDone;
  return Step::kGoOn;
}

// Source steps 6 and 7: what is pending, and the copy filtered or corrected before drawing.
void SourceBeforeDrawing(Blit* b, SourceJob* job) {
  Pdev* pdev = b->pdev;
  SURFOBJ* src = b->steps.ss_Source;
  if (src == nullptr) return;
  SURFOBJ* pass = PassThrough(*job);
  const uint32_t format = b->steps.ss_Format;
  const RECTL dst = job->dst;
  job->noise = job->noise_step && (pdev->pd_Options & kOptNoiseFilter) != 0 &&
               IsBlitSource24Or32Bit(src, pass, format);
  const bool noise_ready = job->noise && NoiseFilterApplicable(pdev, &dst, &job->src, FALSE) &&
                           NoiseFilterSourceEligible(pdev, src, b->xlate, pass, format);
  const bool photo_mode =
      (PhotoAnalysisOn(pdev) && (pdev->pd_StateFlags & kStatePhotoPassBits) == kStateSourcesAnalysed) ||
      (pdev->pd_Options & kOptPhotoNoAnalysis) != 0;
  job->photo = photo_mode && PhotoCorrWantedForBlit(pdev, src, pass, format);
  const bool photo_ready = job->photo && PhotoCorrSourceEligible(pdev, src, b->xlate, false, pass, format);
  if (!noise_ready && !photo_ready) return;
  if (b->copy == nullptr) {
    const LONG stride = std::abs(src->lDelta);
    b->copy = TempBitmapCreate(src->sizlBitmap, stride, src->iBitmapFormat, src->fjBitmap);
    if (b->copy == nullptr) return;  // drawn unprocessed; the after-steps may still run
  }
  const RECTL* bounds = ClipSaysBounds(b->clip) ? &b->clip->rclBounds : nullptr;
  if (noise_ready) {
    if (NoiseFilterApplyToScaledRect(pdev, b->copy, src, &dst, &job->src, bounds, job->stretch ? TRUE : FALSE)) {
      src = b->copy;
      job->noise = false;
    } else {
      job->photo = false;
    }
  }
  if (job->photo && photo_ready &&
      PhotoCorrApplyToScaledRect(pdev, b->copy, src, &dst, &job->src, bounds, job->kind, job->key,
                                 job->stretch && job->kind != kKindPlgBlt)) {
    src = b->copy;
    job->photo = false;
  }
  b->steps.ss_Source = src;
}

int32_t RatioPercent(LONG dst_extent, LONG src_extent) {
  if (src_extent == 0) return 0;
  const int64_t r = static_cast<int64_t>(std::abs(dst_extent)) * kPercent / std::abs(src_extent);
  return static_cast<int32_t>(std::min<int64_t>(r, INT32_MAX));
}

// Source step 9: what is still pending is applied to the band in place over the clip.
void SourceAfterDrawing(Blit* b, const SourceJob& job, const RECTL& photo_rect, bool photo_allowed) {
  if (!job.rop_copy) return;
  Pdev* pdev = b->pdev;
  const RECTL dst = job.dst;
  if (job.noise && job.noise_step && NoiseFilterApplicable(pdev, &dst, &job.src, TRUE)) {
    const int32_t x = job.stretch ? RatioPercent(dst.right - dst.left, job.src.right - job.src.left) : kPercent;
    const int32_t y = job.stretch ? RatioPercent(dst.bottom - dst.top, job.src.bottom - job.src.top) : kPercent;
    const RECTL area = Normalised(dst);
    NoiseFilterApplyToClipRects(b->target, b->target, b->clip, &area, x, y);
  }
  if (job.photo && photo_allowed) {
    PhotoCorrApplyToClipRects(b->target, b->target, b->clip, &photo_rect, job.kind, job.key);
  }
}

// Steps 7 of the frame: the hook's own bookkeeping begins; the temporary clip for rect when
// GDI gave none. False when the clip cannot be made.
bool BlitBegin(Blit* b, CLIPOBJ* gdi_clip, const RECTL& rect, bool colour) {
  Pdev* pdev = b->pdev;
  pdev->pd_StateFlags |= kStateBandCopyDrawing;
  b->set |= kStateBandCopyDrawing;
  if (colour) MarkColour(pdev);
  BandErase(b->target);
  b->clip = gdi_clip;
  if (!ClipSaysBounds(gdi_clip)) {
    const RECTL r = Normalised(rect);
    b->temp_clip = BandClipCreate(pdev, &r);
    b->clip = b->temp_clip;
    if (b->temp_clip == nullptr) return false;
  }
  return true;
}

// Step 9's shared tail for a drawing that succeeded: pd_DrawnRect from the clip.
void GrowDrawn(Blit* b, const RECTL& fallback) {
  const RECTL f = Normalised(fallback);
  DrawnRectAdd(b->pdev, ClipSaysBounds(b->clip) ? &b->clip->rclBounds : nullptr, &f);
}

BOOL BlitFinish(Blit* b, BOOL ok, uint32_t weight) {
  if (b->temp_clip != nullptr) EngDeleteClip(b->temp_clip);
  b->temp_clip = nullptr;
  SpoolPoll(b->pdev, weight);
  BlitEnd(b);
  return ok;
}

BOOL BlitFail(Blit* b) {
  BlitEnd(b);
  return FALSE;
}

// ---- self-banding replay ----

enum class ReplayHook { kBitBlt, kCopyBits, kStretchBlt, kStretchBltRop };

struct ReplayArgs {
  ReplayHook hook;
  SURFOBJ* target;
  SURFOBJ* source;
  SURFOBJ* mask;
  CLIPOBJ* clip;
  XLATEOBJ* xlate;
  RECTL* dest;
  POINTL* source_origin;
  POINTL* mask_origin;
  BRUSHOBJ* brush;
  POINTL* brush_origin;
  ROP4 rop;
  COLORADJUSTMENT* adjust;
  POINTL* halftone_origin;
  RECTL* source_rect;
  ULONG mode;
};

BOOL ReplayCall(const ReplayArgs& a, RECTL* dest, CLIPOBJ* clip) {
  switch (a.hook) {
    case ReplayHook::kBitBlt:
      return DrvBitBlt(a.target, a.source, a.mask, clip, a.xlate, dest, a.source_origin, a.mask_origin, a.brush,
                       a.brush_origin, a.rop);
    case ReplayHook::kCopyBits: return DrvCopyBits(a.target, a.source, clip, a.xlate, dest, a.source_origin);
    case ReplayHook::kStretchBlt:
      return DrvStretchBlt(a.target, a.source, a.mask, clip, a.xlate, a.adjust, a.halftone_origin, dest, a.source_rect,
                           a.mask_origin, a.mode);
    case ReplayHook::kStretchBltRop:
      return DrvStretchBltROP(a.target, a.source, a.mask, clip, a.xlate, a.adjust, a.halftone_origin, dest,
                              a.source_rect, a.mask_origin, a.mode, a.brush, a.rop);
  }
  return FALSE;
}

// One band's share of the call: the application's clip is kept (the band intersected with
// each of its rectangles), all moved by shift into band coordinates.
BOOL ReplayInBand(Pdev* pdev, const ReplayArgs& a, const RECTL& moved, POINTL shift) {
  const RECTL band = {0, 0, static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
  auto draw = [&](const RECTL& page_part) -> BOOL {
    const RECTL part = Intersect(band, {page_part.left - shift.x, page_part.top - shift.y,
                                        page_part.right - shift.x, page_part.bottom - shift.y});
    if (Empty(part)) return TRUE;
    CLIPOBJ* clip = BandClipCreate(pdev, &part);
    if (clip == nullptr) return FALSE;
    RECTL dest = moved;
    const BOOL ok = ReplayCall(a, &dest, clip);
    EngDeleteClip(clip);
    return ok;
  };
  if (a.clip == nullptr || a.clip->iDComplexity == DC_TRIVIAL) {
    return draw({band.left + shift.x, band.top + shift.y, band.right + shift.x, band.bottom + shift.y});
  }
  if (a.clip->iDComplexity == DC_RECT) return draw(a.clip->rclBounds);
  CLIPOBJ_cEnumStart(a.clip, FALSE, CT_RECTANGLES, CD_ANY, 0);
  struct {
    ULONG c;
    RECTL arcl[16];
  } rects;
  BOOL more = TRUE;
  while (more) {
    more = CLIPOBJ_bEnum(a.clip, sizeof rects, reinterpret_cast<ULONG*>(&rects));
    for (ULONG i = 0; i < rects.c && i < 16; ++i) {
      if (!draw(rects.arcl[i])) return FALSE;
    }
  }
  return TRUE;
}

// GDI called once for the whole page: the call is drawn band by band, each finished band
// sent on with DrvNextBand.
BOOL DrawReplayPerBand(Pdev* pdev, const ReplayArgs& a) {
  const uint32_t direction = pdev->pd_Orientation & (kOrientLandscape | kOrientTurned);
  if (direction > 1) return TRUE;
  const bool down = direction == 0;
  const RECTL r = Normalised(*a.dest);
  BOOL result = TRUE;
  for (uint32_t n = 0; n < kMaxReplayBands; ++n) {
    if (pdev->pd_BandLeft == -1 && pdev->pd_BandTop == -1) break;
    const LONG start = down ? pdev->pd_BandTop : pdev->pd_BandLeft;
    const LONG extent = static_cast<LONG>(down ? pdev->pd_BandCy : pdev->pd_BandCx);
    const LONG near_edge = down ? r.top : r.left;
    // A drawing past the page's end must not move on from the page's last band: that band
    // is GDI's to finish (DrvSendPage), and a walk past it would end the page early.
    const int64_t page_end = down ? pdev->pd_ImageHeight : pdev->pd_ImageWidth;
    const LONG far_edge = static_cast<LONG>(std::min<int64_t>(down ? r.bottom : r.right, page_end));
    if (far_edge <= start) break;
    if (near_edge < start + extent) {
      const POINTL shift = down ? POINTL{0, start} : POINTL{start, 0};
      const RECTL moved = {a.dest->left - shift.x, a.dest->top - shift.y, a.dest->right - shift.x,
                           a.dest->bottom - shift.y};
      result = ReplayInBand(pdev, a, moved, shift);
      if (!result) return FALSE;
    }
    if (far_edge <= start + extent) break;
    POINTL origin{};
    if (!DrvNextBand(a.target, &origin)) return FALSE;
  }
  return result;
}

bool SelfBandingReplayDue(const Pdev* pdev) {
  return pdev->pd_SelfBanding != 0 && (pdev->pd_StateFlags & kStateBandReplay) == 0;
}

BOOL RunReplay(Pdev* pdev, const ReplayArgs& a) {
  pdev->pd_StateFlags |= kStateBandReplay;
  const BOOL ok = DrawReplayPerBand(pdev, a);
  pdev->pd_StateFlags &= ~kStateBandReplay;
  return ok;
}

// ---- the path and text frame ----

struct PathCall {
  Pdev* pdev;
  SURFOBJ* target;
  uint32_t set;
};

// Steps 1 and 3 and the early stops. Null: *result is the hook's answer.
Pdev* PathStart(SURFOBJ* surface, BOOL* result) {
  Pdev* pdev = PdevCheckSurface(surface);
  *result = FALSE;
  if (pdev == nullptr || (pdev->pd_StateFlags & kStateJobFailed)) return nullptr;
  if (pdev->pd_StateFlags & (kStateSuppressed | kStateAnalysingPass)) {
    *result = TRUE;
    return nullptr;
  }
  return pdev;
}

void PathBegin(PathCall* c, bool black_and_white) {
  if (!black_and_white) MarkColour(c->pdev);
  BandErase(c->target);
}

MIX PathMix(const Pdev* pdev, MIX mix) { return (pdev->pd_Options & kOptInvertedBand) ? MixDual(mix) : mix; }

RECTL BandRect(const Pdev* pdev) {
  return {0, 0, static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
}

void PathDrawn(PathCall* c, CLIPOBJ* clip, const RECTL* extra) {
  const RECTL band = BandRect(c->pdev);
  DrawnRectAdd(c->pdev, ClipSaysBounds(clip) ? &clip->rclBounds : nullptr, &band);
  if (extra != nullptr) {
    const RECTL r = Normalised(*extra);
    DrawnRectAdd(c->pdev, &r, nullptr);
  }
}

BOOL PathFinish(PathCall* c, BOOL ok, uint32_t weight) {
  SpoolPoll(c->pdev, weight);
  c->pdev->pd_StateFlags &= ~c->set;
  return ok;
}

// ---- the frames ----

// A blit with a source bitmap (DrvBitBlt, DrvCopyBits, the stretches, DrvPlgBlt).
struct SourceBlit {
  SURFOBJ* source;
  CLIPOBJ* clip;         // GDI's
  XLATEOBJ* xlate;
  RECTL clip_rect;       // what a temporary clip covers (band coordinates)
  const RECTL* record;   // the rectangle recorded for the photo correction (null: none)
  const RECTL* photo;    // the rectangle corrected after drawing (null: none)
  bool colour;           // the drawing puts colour into the band
  uint32_t weight;       // SpoolPoll weight
  uint32_t origin_bit;   // kStateBrushOriginBand or kStateHalftoneOriginBand
  POINTL* origin;        // GDI's brush or halftone origin
};

// The frame of the source blits: engine(blit, source, origin) draws; after(blit, origin)
// runs the hook's additions after a drawing that succeeded.
template <typename Engine, typename After>
BOOL RunSourceBlit(Pdev* pdev, SURFOBJ* surface, const SourceBlit& spec, SourceJob* job, Engine engine,
                   After after) {
  Blit b{pdev, DrawTarget(pdev, surface), 0, spec.clip, nullptr, spec.xlate, {}, nullptr};
  if (pdev->pd_StateFlags & kStateSuppressed) {
    NoteXlate(pdev, spec.xlate);
    return TRUE;
  }
  const Step step = SourceFirstSteps(&b, job, spec.source, spec.clip, spec.record);
  if (step == Step::kFail) return BlitFail(&b);
  if (step == Step::kDone) {
    BlitEnd(&b);
    return TRUE;
  }
  BandOrigin origin = MoveOrigin(pdev, spec.origin, spec.origin_bit, &b.set);
  if (pdev->pd_StateFlags & kStateBandCopyDrawing) {
    // GDI's engine calling back into a hook while it draws on the band: draw, nothing more.
    const BOOL nested = engine(b, b.steps.ss_Source, origin.Use());
    BlitEnd(&b);
    return nested;
  }
  if (!BlitBegin(&b, spec.clip, spec.clip_rect, spec.colour)) return BlitFail(&b);
  SourceBeforeDrawing(&b, job);
  const BOOL ok = engine(b, b.steps.ss_Source, origin.Use());
  if (ok) {
    if (spec.photo != nullptr) SourceAfterDrawing(&b, *job, *spec.photo, true);
    else SourceAfterDrawing(&b, *job, job->dst, false);
    after(b, origin.Use());
    GrowDrawn(&b, spec.clip_rect);
  }
  return BlitFinish(&b, ok, spec.weight);
}

// A blit without the source steps (DrvAlphaBlend, DrvTransparentBlt, DrvGradientFill):
// decode, when given a source, once the temporary clip is made.
template <typename Engine, typename Track>
BOOL RunPlainBlit(SURFOBJ* surface, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& rect,
                  Engine engine, Track track) {
  BOOL result;
  Pdev* pdev = BlitStart(surface, &result);
  if (pdev == nullptr) return result;
  if (pdev->pd_StateFlags & (kStateSuppressed | kStateAnalysingPass)) {
    NoteXlate(pdev, xlate);
    return TRUE;
  }
  Blit b{pdev, DrawTarget(pdev, surface), 0, clip, nullptr, xlate, {}, nullptr};
  if (pdev->pd_StateFlags & kStateBandCopyDrawing) {
    if (!SourceStepsRun(pdev, source, &rect, &rect, &rect, kKindBitBlt, kRopSrcCopy, &b.steps)) return BlitFail(&b);
    const BOOL nested = engine(b, b.steps.ss_Source);
    BlitEnd(&b);
    return nested;
  }
  if (!BlitBegin(&b, clip, rect, true)) return BlitFail(&b);
  const RECTL bounds = b.clip->rclBounds;
  const RECTL r = Normalised(rect);
  if (!SourceStepsRun(pdev, source, &r, &r, &bounds, kKindBitBlt, kRopSrcCopy, &b.steps)) return BlitFail(&b);
  const BOOL ok = engine(b, b.steps.ss_Source);
  if (ok) {
    if (Tracking(pdev)) track(b, r);
    GrowDrawn(&b, rect);
  }
  return BlitFinish(&b, ok, kSpoolPollBlit);
}

// Steps 1 and 3 of a hook whose rectangles must be given. Null: *result is its answer.
Pdev* SourceHookStart(SURFOBJ* surface, const void* needed, const void* also_needed, BOOL* result) {
  Pdev* pdev = BlitStart(surface, result);
  if (pdev != nullptr && (needed == nullptr || also_needed == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return pdev;
}

// A blit's source rectangle from its source point and destination size.
RECTL SourceRectAt(const POINTL* origin, const RECTL& dest) {
  const POINTL p = origin != nullptr ? *origin : POINTL{0, 0};
  return {p.x, p.y, p.x + (dest.right - dest.left), p.y + (dest.bottom - dest.top)};
}

// A source a plain copy would discolour is halftoned onto the band instead, from a
// halftone origin at minus the band position (band coordinates: 0x2000 set around it).
BOOL HalftoneSubstitute(Pdev* pdev, Blit& b, SURFOBJ* src, SURFOBJ* mask, RECTL* dest, RECTL src_rect,
                        BRUSHOBJ* brush, const ROP4* rop) {
  const bool had = (pdev->pd_StateFlags & kStateHalftoneOriginBand) != 0;
  POINTL ht = {-pdev->pd_BandLeft, -pdev->pd_BandTop};
  pdev->pd_StateFlags |= kStateHalftoneOriginBand;
  const BOOL ok = rop != nullptr ? EngStretchBltROP(b.target, src, mask, b.clip, b.xlate, nullptr, &ht, dest,
                                                    &src_rect, nullptr, HALFTONE, brush, *rop)
                                 : EngStretchBlt(b.target, src, nullptr, b.clip, b.xlate, nullptr, &ht, dest,
                                                 &src_rect, nullptr, HALFTONE);
  if (!had) pdev->pd_StateFlags &= ~kStateHalftoneOriginBand;
  return ok;
}

}  // namespace

extern "C" {

BOOL DrvBitBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
               POINTL* source_origin, POINTL* mask_origin, BRUSHOBJ* brush, POINTL* brush_origin, ROP4 rop) {
  BOOL result;
  Pdev* pdev = SourceHookStart(target, dest, dest, &result);
  if (pdev == nullptr) return result;
  if (SelfBandingReplayDue(pdev)) {
    return RunReplay(pdev, {ReplayHook::kBitBlt, target, source, mask, clip, xlate, dest, source_origin, mask_origin,
                            brush, brush_origin, rop, nullptr, nullptr, nullptr, 0});
  }
  const ROP4 rop16 = rop & 0xFFFF;
  // A solid fill with the paper colour changes nothing while the band is still unerased;
  // once anything is drawn it covers that drawing and must be drawn.
  const bool paper_fill = source == nullptr && rop16 == kRopPatCopy && brush != nullptr &&
                          brush->iSolidColor != kPatternBrush &&
                          IsPaperColour(pdev, BRUSHOBJ_ulGetBrushColor(brush));
  if (paper_fill && pdev->pd_AlphaOption && (pdev->pd_StateFlags & (kStateBandErased | kStateSuppressed)) == 0 &&
      (clip == nullptr || clip->iDComplexity != DC_COMPLEX)) {
    NoteXlate(pdev, xlate);
    return TRUE;
  }
  const RECTL d = *dest;
  SourceJob job{kKindBitBlt, rop, d, SourceRectAt(source_origin, d), false, rop16 == kRopSrcCopy, true, false, false,
                source};
  const RECTL rect = Normalised(d);
  const bool colour = source != nullptr || !(rop16 == 0 || rop16 == 0xFFFF || SolidBlackOrWhite(brush));
  const SourceBlit spec{source, clip, xlate, rect, &rect, &rect, colour, kSpoolPollBlit, kStateBrushOriginBand,
                        brush_origin};
  const ROP4 draw_rop = (pdev->pd_Options & kOptInvertedBand) ? RopDual(rop) : rop;
  auto engine = [&](Blit& b, SURFOBJ* src, POINTL* origin) -> BOOL {
    if (src != nullptr && !BlitCopyCompatible(b.target, src, xlate)) {
      return HalftoneSubstitute(pdev, b, src, mask, dest, job.src, brush, &draw_rop);
    }
    return EngBitBlt(b.target, src, mask, b.clip, xlate, dest, source_origin, mask_origin, brush, origin, draw_rop);
  };
  auto after = [&](Blit& b, POINTL* origin) {
    MaskPlaneRepeat(pdev, brush, nullptr, [&](BRUSHOBJ* mb, BRUSHOBJ*) {
      return EngBitBlt(pdev->pd_BandMask, nullptr, mask, b.clip, nullptr, dest, nullptr, mask_origin, mb, origin, rop);
    });
    if (!Tracking(pdev)) return;
    if (TrackedImage(b, source) && rop16 != 0xB8B8) {
      DrawTrackMarkImageRect(pdev, b.clip, &rect);
    } else {
      RECTL r = rect;
      DrawTrackReplayBitBlt(pdev, b.steps.ss_Source, mask, b.clip, &r, source_origin, mask_origin, brush, origin, rop);
    }
  };
  const RECTL drawn = pdev->pd_DrawnRect;
  const BOOL ok = RunSourceBlit(pdev, target, spec, &job, engine, after);
  // A paper-coloured fill never grows the page's drawn bounds.
  if (paper_fill) pdev->pd_DrawnRect = drawn;
  return ok;
}

BOOL DrvCopyBits(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                 POINTL* source_origin) {
  BOOL result;
  Pdev* pdev = SourceHookStart(target, dest, dest, &result);
  if (pdev == nullptr) return result;
  if (SelfBandingReplayDue(pdev)) {
    return RunReplay(pdev, {ReplayHook::kCopyBits, target, source, nullptr, clip, xlate, dest, source_origin, nullptr,
                            nullptr, nullptr, kRopSrcCopy, nullptr, nullptr, nullptr, 0});
  }
  const RECTL d = *dest;
  SourceJob job{kKindCopyBits, kRopSrcCopy, d, SourceRectAt(source_origin, d), false, true, true, false, false, source};
  const RECTL rect = Normalised(d);
  const SourceBlit spec{source, clip, xlate, rect, &rect, &rect, true, kSpoolPollBlit, 0, nullptr};
  auto engine = [&](Blit& b, SURFOBJ* src, POINTL*) -> BOOL {
    if (src != nullptr && !BlitCopyCompatible(b.target, src, xlate)) {
      return HalftoneSubstitute(pdev, b, src, nullptr, dest, job.src, nullptr, nullptr);
    }
    return EngCopyBits(b.target, src, b.clip, xlate, dest, source_origin);
  };
  auto after = [&](Blit& b, POINTL*) { TrackImageOrClear(b, source, rect); };
  return RunSourceBlit(pdev, target, spec, &job, engine, after);
}

BOOL DrvStretchBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                   COLORADJUSTMENT* adjust, POINTL* halftone_origin, RECTL* dest, RECTL* source_rect,
                   POINTL* mask_origin, ULONG mode) {
  BOOL result;
  Pdev* pdev = SourceHookStart(target, dest, source_rect, &result);
  if (pdev == nullptr) return result;
  if (SelfBandingReplayDue(pdev)) {
    return RunReplay(pdev, {ReplayHook::kStretchBlt, target, source, mask, clip, xlate, dest, nullptr, mask_origin,
                            nullptr, nullptr, kRopSrcCopy, adjust, halftone_origin, source_rect, mode});
  }
  SourceJob job{kKindStretchBlt, kRopSrcCopy, *dest, *source_rect, true, true, true, false, false, source};
  const RECTL rect = Normalised(*dest);
  const SourceBlit spec{source, clip, xlate, rect, &rect, &rect, true, kSpoolPollStretch, kStateHalftoneOriginBand,
                        halftone_origin};
  auto engine = [&](Blit& b, SURFOBJ* src, POINTL* origin) -> BOOL {
    if ((pdev->pd_Options & kOptScaler) &&
        ScalerStretchBlt(b.target, src, mask, b.clip, xlate, adjust, origin, dest, source_rect, mask_origin, mode)) {
      return TRUE;
    }
    return EngStretchBlt(b.target, src, mask, b.clip, xlate, adjust, origin, dest, source_rect, mask_origin,
                         HALFTONE);
  };
  auto after = [&](Blit& b, POINTL*) { TrackImageOrClear(b, source, rect); };
  return RunSourceBlit(pdev, target, spec, &job, engine, after);
}

BOOL DrvStretchBltROP(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                      COLORADJUSTMENT* adjust, POINTL* halftone_origin, RECTL* dest, RECTL* source_rect,
                      POINTL* mask_origin, ULONG mode, BRUSHOBJ* brush, DWORD rop) {
  BOOL result;
  Pdev* pdev = SourceHookStart(target, dest, source_rect, &result);
  if (pdev == nullptr) return result;
  if (SelfBandingReplayDue(pdev)) {
    return RunReplay(pdev, {ReplayHook::kStretchBltRop, target, source, mask, clip, xlate, dest, nullptr, mask_origin,
                            brush, nullptr, rop, adjust, halftone_origin, source_rect, mode});
  }
  const bool copy = (rop & 0xFFFF) == kRopSrcCopy;
  SourceJob job{kKindStretchBltRop, rop, *dest, *source_rect, true, copy, true, false, false, source};
  const RECTL rect = Normalised(*dest);
  const SourceBlit spec{source, clip, xlate, rect, &rect, &rect, true, kSpoolPollStretch, kStateHalftoneOriginBand,
                        halftone_origin};
  const ROP4 draw_rop = (pdev->pd_Options & kOptInvertedBand) ? RopDual(rop) : rop;
  auto engine = [&](Blit& b, SURFOBJ* src, POINTL* origin) -> BOOL {
    if ((pdev->pd_Options & kOptScaler) && copy &&
        ScalerStretchBlt(b.target, src, mask, b.clip, xlate, adjust, origin, dest, source_rect, mask_origin, mode)) {
      return TRUE;
    }
    return EngStretchBltROP(b.target, src, mask, b.clip, xlate, adjust, origin, dest, source_rect, mask_origin,
                            HALFTONE, brush, draw_rop);
  };
  auto after = [&](Blit& b, POINTL* origin) {
    if (!Tracking(pdev)) return;
    if (TrackedImage(b, source)) {
      DrawTrackMarkImageRect(pdev, b.clip, &rect);
    } else {
      RECTL d = *dest, s = *source_rect;
      DrawTrackReplayStretchBltROP(pdev, b.steps.ss_Source, mask, b.clip, origin, &d, &s, mask_origin, rop);
    }
  };
  return RunSourceBlit(pdev, target, spec, &job, engine, after);
}

BOOL DrvPlgBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
               COLORADJUSTMENT* adjust, POINTL* brush_origin, POINTFIX* corners, RECTL* source_rect,
               POINTL* mask_origin, ULONG) {
  BOOL result;
  Pdev* pdev = SourceHookStart(target, corners, source_rect, &result);
  if (pdev == nullptr) return result;
  // The parallelogram's bounds (its fourth corner is b + c - a) say where it draws: the
  // temporary clip covers them, not the source rectangle's coordinates.
  const LONG xs[4] = {corners[0].x, corners[1].x, corners[2].x, corners[1].x + corners[2].x - corners[0].x};
  const LONG ys[4] = {corners[0].y, corners[1].y, corners[2].y, corners[1].y + corners[2].y - corners[0].y};
  const RECTL area = {*std::min_element(xs, xs + 4) >> 4, *std::min_element(ys, ys + 4) >> 4,
                      (*std::max_element(xs, xs + 4) + 15) >> 4, (*std::max_element(ys, ys + 4) + 15) >> 4};
  RECTL axis{};
  const bool upright = PlgBltAxisRect(corners, &axis);
  const RECTL job_dst = upright ? axis : *source_rect;
  SourceJob job{kKindPlgBlt, kRopSrcCopy, job_dst, *source_rect, true, true, false, false, false, source};
  const bool gdi_clip = ClipSaysBounds(clip);
  const RECTL clip_bounds = gdi_clip ? clip->rclBounds : area;
  const SourceBlit spec{source, clip, xlate, area, gdi_clip ? &clip_bounds : nullptr, gdi_clip ? &clip_bounds : nullptr,
                        true, kSpoolPollStretch, kStateBrushOriginBand, brush_origin};
  auto engine = [&](Blit& b, SURFOBJ* src, POINTL* origin) -> BOOL {
    if (upright) {
      RECTL r = axis;
      RECTL s = *source_rect;
      if (EngStretchBlt(b.target, src, mask, b.clip, xlate, adjust, origin, &r, &s, mask_origin, HALFTONE)) return TRUE;
    }
    return EngPlgBlt(b.target, src, mask, b.clip, xlate, adjust, origin, corners, source_rect, mask_origin, HALFTONE);
  };
  auto after = [&](Blit& b, POINTL* origin) {
    if (!Tracking(pdev)) return;
    if (TrackedImage(b, source)) DrawTrackMarkImagePlgBlt(pdev, mask, b.clip, origin, corners, mask_origin);
    else DrawTrackReplayPlgBlt(pdev, mask, b.clip, origin, corners, mask_origin);
  };
  return RunSourceBlit(pdev, target, spec, &job, engine, after);
}

BOOL DrvAlphaBlend(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest, RECTL* source_rect,
                   BLENDOBJ* blend) {
  if (dest == nullptr) {
    PdevCheckSurface(target);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto engine = [&](Blit& b, SURFOBJ* src) -> BOOL {
    return EngAlphaBlend(b.target, src, b.clip, xlate, dest, source_rect, blend);
  };
  auto track = [&](Blit& b, const RECTL& r) { TrackImageOrClear(b, source, r); };
  return RunPlainBlit(target, source, clip, xlate, *dest, engine, track);
}

BOOL DrvTransparentBlt(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                       RECTL* source_rect, ULONG transparent_colour, ULONG reserved) {
  if (dest == nullptr) {
    PdevCheckSurface(target);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto engine = [&](Blit& b, SURFOBJ* src) -> BOOL {
    return EngTransparentBlt(b.target, src, b.clip, xlate, dest, source_rect, transparent_colour, reserved);
  };
  // Only the pixels the blit drew count: marked for an image, wiped out for anything else.
  auto track = [&](Blit& b, const RECTL& r) {
    RECTL d = r;
    if (TrackedImage(b, source)) {
      DrawTrackMarkImageTransparent(b.pdev, b.steps.ss_Source, b.clip, xlate, &d, source_rect, transparent_colour,
                                    reserved);
    } else {
      DrawTrackReplayTransparentBlt(b.pdev, b.steps.ss_Source, b.clip, xlate, &d, source_rect, transparent_colour,
                                    reserved);
    }
  };
  return RunPlainBlit(target, source, clip, xlate, *dest, engine, track);
}

BOOL DrvGradientFill(SURFOBJ* target, CLIPOBJ* clip, XLATEOBJ* xlate, TRIVERTEX* vertices, ULONG vertex_count,
                     PVOID mesh, ULONG mesh_count, RECTL* bounds, POINTL* dither_origin, ULONG mode) {
  Pdev* pdev = PdevCheckSurface(target);
  if (pdev == nullptr) return FALSE;
  const RECTL rect = bounds != nullptr ? *bounds : BandRect(pdev);
  auto engine = [&](Blit& b, SURFOBJ*) -> BOOL {
    return EngGradientFill(b.target, b.clip, xlate, vertices, vertex_count, mesh, mesh_count, bounds, dither_origin,
                           mode);
  };
  auto track = [&](Blit& b, const RECTL&) {
    if (mode == GRADIENT_FILL_TRIANGLE) return;
    const RECTL r = b.clip->rclBounds;
    DrawTrackClearRect(pdev, b.clip, &r);
  };
  return RunPlainBlit(target, nullptr, clip, xlate, rect, engine, track);
}

BOOL DrvTextOut(SURFOBJ* target, STROBJ* text, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra, RECTL* opaque_rect,
                BRUSHOBJ* fore, BRUSHOBJ* opaque, POINTL* brush_origin, MIX mix) {
  BOOL result;
  Pdev* pdev = PathStart(target, &result);
  if (pdev == nullptr) return result;
  PathCall c{pdev, DrawTarget(pdev, target), 0};
  PathBegin(&c, fore != nullptr && opaque != nullptr && SolidBlackOrWhite(fore) && SolidBlackOrWhite(opaque));
  const BOOL ok = EngTextOut(c.target, text, font, clip, extra, opaque_rect, fore, opaque, brush_origin, mix);
  if (ok) {
    MaskPlaneRepeat(pdev, fore, opaque, [&](BRUSHOBJ* f, BRUSHOBJ* o) {
      return EngTextOut(pdev->pd_BandMask, text, font, clip, extra, opaque_rect, f, o, brush_origin, mix);
    });
    if (Tracking(pdev)) DrawTrackReplayTextOut(pdev, text, font, clip, extra, opaque_rect, brush_origin, mix);
    PathDrawn(&c, clip, nullptr);
  }
  return PathFinish(&c, ok, kSpoolPollText);
}

BOOL DrvStrokePath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, BRUSHOBJ* brush,
                   POINTL* brush_origin, LINEATTRS* line, MIX mix) {
  BOOL result;
  Pdev* pdev = PathStart(target, &result);
  if (pdev == nullptr) return result;
  PathCall c{pdev, DrawTarget(pdev, target), 0};
  BandOrigin origin = MoveOrigin(pdev, brush_origin, kStateBrushOriginBand, &c.set);
  const bool wide = line != nullptr && (line->fl & LA_GEOMETRIC) != 0;
  PathBegin(&c, !wide && SolidBlackOrWhite(brush));
  const BOOL ok = EngStrokePath(c.target, path, clip, xform, brush, origin.Use(), line, PathMix(pdev, mix));
  if (ok) {
    MaskPlaneRepeat(pdev, brush, nullptr, [&](BRUSHOBJ* mb, BRUSHOBJ*) {
      return EngStrokePath(pdev->pd_BandMask, path, clip, xform, mb, origin.Use(), line, mix);
    });
    if (Tracking(pdev)) DrawTrackReplayStrokePath(pdev, path, clip, xform, origin.Use(), line, mix);
    PathDrawn(&c, clip, nullptr);
  }
  return PathFinish(&c, ok, kSpoolPollPath);
}

BOOL DrvFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brush_origin, MIX mix,
                 FLONG options) {
  BOOL result;
  Pdev* pdev = PathStart(target, &result);
  if (pdev == nullptr) return result;
  PathCall c{pdev, DrawTarget(pdev, target), 0};
  BandOrigin origin = MoveOrigin(pdev, brush_origin, kStateBrushOriginBand, &c.set);
  PathBegin(&c, SolidBlackOrWhite(brush));
  const BOOL ok = EngFillPath(c.target, path, clip, brush, origin.Use(), PathMix(pdev, mix), options);
  if (ok) {
    MaskPlaneRepeat(pdev, brush, nullptr, [&](BRUSHOBJ* mb, BRUSHOBJ*) {
      return EngFillPath(pdev->pd_BandMask, path, clip, mb, origin.Use(), mix, options);
    });
    if (Tracking(pdev)) DrawTrackReplayFillPath(pdev, path, clip, origin.Use(), mix, options);
    PathDrawn(&c, clip, nullptr);
  }
  return PathFinish(&c, ok, kSpoolPollPath);
}

BOOL DrvStrokeAndFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, BRUSHOBJ* stroke,
                          LINEATTRS* line, BRUSHOBJ* fill, POINTL* brush_origin, MIX mix, FLONG options) {
  BOOL result;
  Pdev* pdev = PathStart(target, &result);
  if (pdev == nullptr) return result;
  PathCall c{pdev, DrawTarget(pdev, target), 0};
  BandOrigin origin = MoveOrigin(pdev, brush_origin, kStateBrushOriginBand, &c.set);
  const bool wide = line != nullptr && (line->fl & LA_GEOMETRIC) != 0;
  PathBegin(&c, !wide && SolidBlackOrWhite(stroke) && SolidBlackOrWhite(fill));
  const BOOL ok =
      EngStrokeAndFillPath(c.target, path, clip, xform, stroke, line, fill, origin.Use(), PathMix(pdev, mix), options);
  if (ok) {
    MaskPlaneRepeat(pdev, stroke, fill, [&](BRUSHOBJ* ms, BRUSHOBJ* mf) {
      return EngStrokeAndFillPath(pdev->pd_BandMask, path, clip, xform, ms, line, mf, origin.Use(), mix, options);
    });
    if (Tracking(pdev)) DrawTrackReplayStrokeAndFillPath(pdev, path, clip, xform, line, origin.Use(), mix, options);
    PathDrawn(&c, clip, nullptr);
  }
  return PathFinish(&c, ok, kSpoolPollPath);
}

BOOL DrvPaint(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brush_origin, MIX mix) {
  BOOL result;
  Pdev* pdev = PathStart(target, &result);
  if (pdev == nullptr) return result;
  PathCall c{pdev, DrawTarget(pdev, target), 0};
  BandOrigin origin = MoveOrigin(pdev, brush_origin, kStateBrushOriginBand, &c.set);
  PathBegin(&c, SolidBlackOrWhite(brush));
  const BOOL ok = EngPaint(c.target, clip, brush, origin.Use(), PathMix(pdev, mix));
  if (ok) {
    MaskPlaneRepeat(pdev, brush, nullptr, [&](BRUSHOBJ* mb, BRUSHOBJ*) {
      return EngPaint(pdev->pd_BandMask, clip, mb, origin.Use(), mix);
    });
    TrackClipArea(pdev, clip);
    PathDrawn(&c, clip, nullptr);
  }
  return PathFinish(&c, ok, kSpoolPollPath);
}

BOOL DrvLineTo(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* bounds,
               MIX mix) {
  BOOL result;
  Pdev* pdev = PathStart(target, &result);
  if (pdev == nullptr) return result;
  PathCall c{pdev, DrawTarget(pdev, target), 0};
  PathBegin(&c, SolidBlackOrWhite(brush));
  const BOOL ok = EngLineTo(c.target, clip, brush, x1, y1, x2, y2, bounds, PathMix(pdev, mix));
  if (ok) {
    MaskPlaneRepeat(pdev, brush, nullptr, [&](BRUSHOBJ* mb, BRUSHOBJ*) {
      return EngLineTo(pdev->pd_BandMask, clip, mb, x1, y1, x2, y2, bounds, mix);
    });
    if (Tracking(pdev)) DrawTrackReplayLineTo(pdev, clip, x1, y1, x2, y2, bounds, mix);
    PathDrawn(&c, clip, bounds);
  }
  return PathFinish(&c, ok, kSpoolPollPath);
}

}  // extern "C"
