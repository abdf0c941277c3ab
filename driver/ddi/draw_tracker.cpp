// The drawn-area tracker's mask and the operations on it.
#include <algorithm>

#include "driver/ddi/draw_track.h"
#include "driver/ddi/surface_utils.h"
#include "platform/win_base.h"

namespace {

// Keeps a 1-bit record of where images lie in the current band, by repeating each drawing on a
// mask bitmap in reduced form. The state that steers it is dt_Locked: the first image mark or
// merge of a band locks and erases the mask, and until then the replays and clears have nothing to
// do. DrawTrackResetBand unlocks it again, so the next image starts from an erased mask. Marks
// write 1 and other drawings mostly write 0, in the order they are called, so the last one wins.
// When a drawing on the mask fails, kStateTrackingFailed is set and later calls return FALSE
// without drawing.
constexpr ROP4 kRopWhiteness = 0xFFFF;
constexpr ROP4 kRopBlackness = 0x0000;
constexpr ROP4 kRopPatInvert = 0x5A5A;
constexpr ROP4 kRopSrcAnd = 0x8888;
// Per pixel this rop gives the destination where the source is 1 and the brush where it is 0. With
// a black brush that is source AND destination, the same result as SRCAND.
constexpr ROP4 kRopB8 = 0xB8B8;
constexpr FLONG kMaskFlags = BMF_TOPDOWN | BMF_USERMEM;

DrawTracker* TrackerOf(const Pdev* pdev) { return pdev->pd_DrawTracker; }
bool Failed(const Pdev* pdev) { return (pdev->pd_StateFlags & kStateTrackingFailed) != 0; }

// The tracker a tracking call works on: null once tracking failed, or when it cannot be made
// (tracking then stops for the page).
DrawTracker* TrackerFor(Pdev* pdev) {
  // The failure bit is tested before anything is made, so a failed page does not retry the
  // allocation at each drawing.
  if (pdev == nullptr || Failed(pdev)) return nullptr;
  if (pdev->pd_DrawTracker == nullptr && !DrawTrackCreate(&pdev->pd_DrawTracker)) {
    pdev->pd_StateFlags |= kStateTrackingFailed;
    return nullptr;
  }
  return pdev->pd_DrawTracker;
}

// Whiteness and blackness need neither source nor brush, so those arguments stay null. The
// rectangle is put in order first: left 30 and right 10 become 10 to 30. The mask must be locked
// already.
BOOL Paint(Pdev* pdev, SURFOBJ* mask, CLIPOBJ* clip, const RECTL* rect, ROP4 rop) {
  RECTL r = {std::min(rect->left, rect->right), std::min(rect->top, rect->bottom), std::max(rect->left, rect->right),
             std::max(rect->top, rect->bottom)};
  if (!EngBitBlt(mask, nullptr, nullptr, clip, nullptr, &r, nullptr, nullptr, nullptr, nullptr, rop)) {
    pdev->pd_StateFlags |= kStateTrackingFailed;
    return FALSE;
  }
  return TRUE;
}

// Whether the rows and columns lie within the current band and in order.
bool InBand(const Pdev* pdev, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  // x1 and y1 are exclusive, so they may equal the band's size, and an empty range passes. The
  // tests for 0 and for order come before the casts, since a negative end would turn into a large
  // unsigned number.
  return x0 >= 0 && x0 <= x1 && static_cast<uint32_t>(x1) <= pdev->pd_BandCx && y0 >= 0 && y0 <= y1 &&
         static_cast<uint32_t>(y1) <= pdev->pd_BandCy;
}

// The leftmost pixel is the high bit: x = 10 lies in byte 1 and is read by a shift of 5, the bit
// 0x20 that SetBit sets.
bool BitAt(const uint8_t* row, int64_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
void SetBit(uint8_t* row, int64_t x) { row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7))); }

}  // namespace

// GPTR zeroes the memory, so a new tracker has neither a bitmap nor a lock. Both are made later by
// DrawTrackPrepareMask.
bool DrawTrackCreate(DrawTracker** holder) {
  if (holder == nullptr) return false;
  *holder = static_cast<DrawTracker*>(GlobalAlloc(GPTR, sizeof(DrawTracker)));
  return *holder != nullptr;
}

// Only the lock goes. The old band's bits stay in the bitmap and mean nothing until
// DrawTrackPrepareMask erases them.
void DrawTrackResetBand(DrawTracker* tracker) {
  if (tracker == nullptr || tracker->dt_Locked == nullptr) return;
  EngUnlockSurface(tracker->dt_Locked);
  tracker->dt_Locked = nullptr;
}

void DrawTrackDestroy(DrawTracker** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  DrawTracker* t = *holder;
  // The lock is given back while the bitmap still exists; deleting first would leave dt_Locked
  // pointing at a surface that is gone.
  DrawTrackResetBand(t);
  if (t->dt_Mask != nullptr) EngDeleteSurface(t->dt_Mask);
  GlobalFree(t);
  *holder = nullptr;
}

bool DrawTrackPrepareMask(Pdev* pdev) {
  DrawTracker* t = pdev != nullptr ? TrackerOf(pdev) : nullptr;
  if (t == nullptr || pdev->pd_BandWidth == 0 || pdev->pd_BandHeight == 0) return false;
  const SIZEL size = {static_cast<LONG>(pdev->pd_BandWidth), static_cast<LONG>(pdev->pd_BandHeight)};
  // Rows are padded to 32 bits: a width of 100 gives 131 / 32 = 4 words, so 16 bytes. The sum is
  // done in 64 bits so that a huge width cannot wrap.
  const LONG stride = static_cast<LONG>((uint64_t{pdev->pd_BandWidth} + 31) / 32 * 4);
  // Two rounds are enough: the first may find a mask of an old size and drop it, the second makes
  // one of the current size and leaves the loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (t->dt_Mask == nullptr) t->dt_Mask = EngCreateBitmap(size, stride, BMF_1BPP, kMaskFlags, nullptr);
    if (t->dt_Mask == nullptr) return false;
    if (t->dt_Locked == nullptr) t->dt_Locked = EngLockSurface(t->dt_Mask);
    if (t->dt_Locked == nullptr) return false;
    // Without kOptPerBandSize an existing mask is kept whatever its size, which is why reading and
    // merging compare their coordinates with the mask as well as with the band.
    const bool stale = (pdev->pd_Options & kOptPerBandSize) &&
                       (t->dt_Locked->sizlBitmap.cx != size.cx || t->dt_Locked->sizlBitmap.cy != size.cy);
    if (!stale) break;
    // Bands reported per band change size: the mask follows the band bitmap.
    DrawTrackResetBand(t);
    EngDeleteSurface(t->dt_Mask);
    t->dt_Mask = nullptr;
  }
  // The bitmap outlives the band, so the previous band's bits must go before anything is marked.
  // Only the band's own area is erased, not the whole bitmap.
  RECTL band = {0, 0, static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
  return EngEraseSurface(t->dt_Locked, &band, 0) != FALSE;
}

bool DrawTrackIsImageSource(const SURFOBJ* source, const CLIPOBJ* clip, ULONG decoded_format) {
  if (source == nullptr || clip == nullptr) return false;
  ULONG format = source->iBitmapFormat;
  // The decoded format counts for compressed sources only. A JPEG decoded to 24 bits is an image,
  // and so is a plain 8-bit source.
  if (format == BMF_JPEG || format == BMF_PNG) format = decoded_format;
  return format != BMF_1BPP && format != BMF_4BPP && format != BMF_4RLE;
}

BOOL DrawTrackMarkImageRect(Pdev* pdev, CLIPOBJ* clip, const RECTL* rect) {
  DrawTracker* t = TrackerFor(pdev);
  if (t == nullptr || rect == nullptr) return FALSE;
  // A mask that cannot be had skips this mark; the next one tries again.
  if (t->dt_Locked == nullptr && !DrawTrackPrepareMask(pdev)) return TRUE;
  return Paint(pdev, t->dt_Locked, clip, rect, kRopWhiteness);
}

// Unlike a mark, this never locks the mask: an unlocked mask already stands for a band of zeros.
BOOL DrawTrackClearRect(Pdev* pdev, CLIPOBJ* clip, const RECTL* rect) {
  DrawTracker* t = TrackerFor(pdev);
  if (t == nullptr || rect == nullptr) return FALSE;
  if (t->dt_Locked == nullptr) return TRUE;  // nothing below to wipe out
  return Paint(pdev, t->dt_Locked, clip, rect, kRopBlackness);
}

BOOL DrawTrackReplayBitBlt(Pdev* pdev, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, RECTL* rect, POINTL* source_at,
                           POINTL* mask_at, BRUSHOBJ*, POINTL* brush_origin, ROP4 rop) {
  DrawTracker* t = TrackerFor(pdev);
  if (t == nullptr || rect == nullptr) return FALSE;
  if (t->dt_Locked == nullptr || rop == kRopPatInvert) return TRUE;
  // These rops are taken as covering whatever lies below, so the source is not looked at and the
  // whole clipped rectangle becomes 0.
  if (rop != kRopSrcAnd && rop != kRopB8) return Paint(pdev, t->dt_Locked, clip, rect, kRopBlackness);
  // The blit again with a black brush: where the source is black the image is covered.
  BRUSHOBJ black{};
  black.iSolidColor = 0;
  // No colour translation is passed. With brush 0 both rops leave source AND mask: a mask bit of 1
  // survives under a source bit of 1 and is cleared under a 0.
  if (!EngBitBlt(t->dt_Locked, source, mask, clip, nullptr, rect, source_at, mask_at, &black, brush_origin, rop)) {
    pdev->pd_StateFlags |= kStateTrackingFailed;
    return FALSE;
  }
  return TRUE;
}

namespace {

// Draws a 1x1 bitmap of value over the parallelogram; nothing when it cannot be made.
BOOL PaintParallelogram(Pdev* pdev, SURFOBJ* target, SURFOBJ* call_mask, CLIPOBJ* clip, POINTL* brush_origin,
                        POINTFIX* points, POINTL* mask_at, ULONG value) {
  // One pixel is enough because EngPlgBlt stretches it over the whole parallelogram, which also
  // applies the clip and the call's own mask.
  SURFOBJ* dot = TempBitmapCreate({1, 1}, 0, BMF_1BPP, BMF_TOPDOWN);
  if (dot == nullptr) return TRUE;
  RECTL one = {0, 0, 1, 1};
  EngEraseSurface(dot, &one, value);
  const BOOL ok = EngPlgBlt(target, dot, call_mask, clip, nullptr, nullptr, brush_origin, points, &one, mask_at,
                            WHITEONBLACK);
  // The dot belongs to this call and is freed before the result is looked at, so a failed blit
  // does not leak it.
  TempBitmapDelete(dot);
  if (!ok) pdev->pd_StateFlags |= kStateTrackingFailed;
  return ok;
}

// The locked mask a replay paints on; null (the call then succeeds) while the band has no
// image, and for a failed tracking (the call then fails).
SURFOBJ* ReplayTarget(Pdev* pdev, BOOL* result) {
  // A null return alone does not tell the caller what to answer; it must return *result, which is
  // TRUE for a band without an image and FALSE when there is no tracker.
  DrawTracker* t = TrackerFor(pdev);
  *result = t != nullptr ? TRUE : FALSE;
  return t != nullptr ? t->dt_Locked : nullptr;
}

// Passes an engine call's result through and ends tracking on failure, since a mask that missed a
// drawing no longer matches the band.
BOOL Drawn(Pdev* pdev, BOOL ok) {
  if (!ok) pdev->pd_StateFlags |= kStateTrackingFailed;
  return ok;
}

}  // namespace

BOOL DrawTrackMarkImagePlgBlt(Pdev* pdev, SURFOBJ* call_mask, CLIPOBJ* clip, POINTL* brush_origin, POINTFIX* points,
                              POINTL* mask_at) {
  DrawTracker* t = TrackerFor(pdev);
  if (t == nullptr || points == nullptr) return FALSE;
  if (t->dt_Locked == nullptr && !DrawTrackPrepareMask(pdev)) return TRUE;
  return PaintParallelogram(pdev, t->dt_Locked, call_mask, clip, brush_origin, points, mask_at, 1);
}

BOOL DrawTrackReplayPlgBlt(Pdev* pdev, SURFOBJ* call_mask, CLIPOBJ* clip, POINTL* brush_origin, POINTFIX* points,
                           POINTL* mask_at) {
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  // Null points give TRUE here when a tracker exists, while DrawTrackMarkImagePlgBlt answers FALSE
  // for them.
  if (m == nullptr || points == nullptr) return result;
  return PaintParallelogram(pdev, m, call_mask, clip, brush_origin, points, mask_at, 0);
}

BOOL DrawTrackReplayStretchBltROP(Pdev* pdev, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, POINTL* halftone_origin,
                                  RECTL* dest, RECTL* source_rect, POINTL* mask_at, ROP4 rop) {
  // The other rops need no stretching, because only the destination's area matters.
  // DrawTrackClearRect makes its own tracker and lock checks.
  if (rop != kRopSrcAnd && rop != kRopB8) return DrawTrackClearRect(pdev, clip, dest);
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  if (m == nullptr) return result;
  BRUSHOBJ black{};
  // COLORONCOLOR drops surplus rows and columns instead of combining them, so each mask bit is
  // decided by a single source pixel.
  return Drawn(pdev, EngStretchBltROP(m, source, mask, clip, nullptr, nullptr, halftone_origin, dest, source_rect,
                                      mask_at, COLORONCOLOR, &black, rop));
}

BOOL DrawTrackReplayFillPath(Pdev* pdev, PATHOBJ* path, CLIPOBJ* clip, POINTL* brush_origin, MIX mix, FLONG options) {
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  if (m == nullptr) return result;
  // A zeroed brush is a solid colour 0, which is the mask's 0 bit. The caller's mix is kept: a
  // copy mix writes 0, and one that leaves the destination alone leaves the bit.
  BRUSHOBJ black{};
  return Drawn(pdev, EngFillPath(m, path, clip, &black, brush_origin, mix, options));
}

BOOL DrawTrackReplayStrokePath(Pdev* pdev, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, POINTL* brush_origin,
                               LINEATTRS* line, MIX mix) {
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  if (m == nullptr || (line != nullptr && (line->fl & LA_GEOMETRIC))) return result;
  BRUSHOBJ black{};
  return Drawn(pdev, EngStrokePath(m, path, clip, xform, &black, brush_origin, line, mix));
}

BOOL DrawTrackReplayStrokeAndFillPath(Pdev* pdev, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, LINEATTRS* line,
                                      POINTL* brush_origin, MIX mix, FLONG options) {
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  if (m == nullptr) return result;
  // Outline and interior each get their own brush of colour 0, so both wipe the image out.
  BRUSHOBJ stroke{}, fill{};
  return Drawn(pdev, EngStrokeAndFillPath(m, path, clip, xform, &stroke, line, &fill, brush_origin, mix, options));
}

BOOL DrawTrackReplayLineTo(Pdev* pdev, CLIPOBJ* clip, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* bounds, MIX mix) {
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  if (m == nullptr) return result;
  BRUSHOBJ black{};
  return Drawn(pdev, EngLineTo(m, clip, &black, x1, y1, x2, y2, bounds, mix));
}

BOOL DrawTrackReplayTextOut(Pdev* pdev, STROBJ* text, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra, RECTL* opaque_rect,
                            POINTL* brush_origin, MIX mix) {
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  if (m == nullptr) return result;
  BRUSHOBJ fore{}, opaque{};
  // The background brush goes along only with an opaque rectangle; without one just the glyphs and
  // the extra rectangles are drawn.
  return Drawn(pdev, EngTextOut(m, text, font, clip, extra, opaque_rect, &fore, opaque_rect != nullptr ? &opaque : nullptr,
                                brush_origin, mix));
}

SURFOBJ* DrawTrackTransparencyCopy(Pdev* pdev, SURFOBJ* source, const RECTL* source_rect, XLATEOBJ* xlate,
                                   ULONG colour, BOOL invert) {
  if (pdev == nullptr || pdev->pd_BitmapFormat != BMF_24BPP || source == nullptr || source_rect == nullptr) {
    return nullptr;
  }
  // No translation: the source's values are the copy's (a copy of another format fails below).
  const ULONG key = xlate != nullptr && !(xlate->flXlate & XO_TRIVIAL) ? XLATEOBJ_iXlate(xlate, colour)
                                                                         : colour & 0xFFFFFF;
  // XLATEOBJ_iXlate returns this value when it fails. The untranslated key cannot equal it, being
  // cut to 24 bits.
  if (key == 0xFFFFFFFF) return nullptr;
  // The copy has the full source size although only source_rect is two-toned, so source_rect
  // addresses the same pixels in both.
  SURFOBJ* copy = TempBitmapCreate(source->sizlBitmap, 0, BMF_24BPP, BMF_TOPDOWN);
  if (copy == nullptr) return nullptr;
  RECTL whole = {0, 0, source->sizlBitmap.cx, source->sizlBitmap.cy};
  POINTL zero = {0, 0};
  if (!EngBitBlt(copy, source, nullptr, nullptr, xlate, &whole, &zero, nullptr, nullptr, nullptr, kRopSrcCopy)) {
    TempBitmapDelete(copy);
    return nullptr;
  }
  // The comparison runs on translated pixels, so it needs the translated key and not the caller's
  // colour.
  DrawTrackTwoTone(pdev, copy, source_rect, key, invert);
  return copy;
}

namespace {

// The copy's white pixels onto the mask as value (1 or 0), the others left alone; without a
// copy the whole destination becomes value.
BOOL PaintTransparent(Pdev* pdev, SURFOBJ* mask, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                      RECTL* source_rect, ULONG colour, ULONG reserved, bool value) {
  // The value doubles as the invert flag. For 1, transparent pixels turn black and the rest white;
  // skipping black writes 1 for the rest. For 0, transparent pixels turn white and the rest black;
  // skipping white writes 0 for the rest. Either way the mask stays as it was under transparent
  // pixels.
  SURFOBJ* copy = DrawTrackTransparencyCopy(pdev, source, source_rect, xlate, colour, value);
  if (copy == nullptr) return Paint(pdev, mask, clip, dest, value ? kRopWhiteness : kRopBlackness);
  // The copy is white or black: white reads as 1 on the mask, and the other tone is the
  // transparent one (black when marking, white when wiping out).
  RECTL d = *dest;
  const BOOL ok = EngTransparentBlt(mask, copy, clip, nullptr, &d, source_rect, value ? 0 : 0xFFFFFF, reserved);
  TempBitmapDelete(copy);
  if (!ok) pdev->pd_StateFlags |= kStateTrackingFailed;
  return ok;
}

}  // namespace

BOOL DrawTrackMarkImageTransparent(Pdev* pdev, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                                   RECTL* source_rect, ULONG colour, ULONG reserved) {
  DrawTracker* t = TrackerFor(pdev);
  if (t == nullptr || dest == nullptr) return FALSE;
  if (t->dt_Locked == nullptr && !DrawTrackPrepareMask(pdev)) return TRUE;
  return PaintTransparent(pdev, t->dt_Locked, source, clip, xlate, dest, source_rect, colour, reserved, true);
}

BOOL DrawTrackReplayTransparentBlt(Pdev* pdev, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                                   RECTL* source_rect, ULONG colour, ULONG reserved) {
  BOOL result;
  SURFOBJ* m = ReplayTarget(pdev, &result);
  // A null destination gives TRUE here once a tracker exists; the marking call returns FALSE for
  // it.
  if (m == nullptr || dest == nullptr) return result;
  return PaintTransparent(pdev, m, source, clip, xlate, dest, source_rect, colour, reserved, false);
}

BOOL DrawTrackTwoTone(Pdev*, SURFOBJ* bitmap, const RECTL* rect, ULONG colour, BOOL invert) {
  if (bitmap == nullptr || rect == nullptr || bitmap->iBitmapFormat != BMF_24BPP || bitmap->pvScan0 == nullptr) {
    return TRUE;
  }
  // Held inside the copy: a rectangle reaching past the source must not write past it.
  const LONG x0 = std::max<LONG>(std::min(rect->left, rect->right), 0);
  // The ends are exclusive. In a bitmap 10 wide, -5 to 20 becomes 0 to 10, and 15 to 20 becomes 15
  // to 10, for which the loop does not run.
  const LONG x1 = std::min<LONG>(std::max(rect->left, rect->right), bitmap->sizlBitmap.cx);
  const LONG y0 = std::max<LONG>(std::min(rect->top, rect->bottom), 0);
  const LONG y1 = std::min<LONG>(std::max(rect->top, rect->bottom), bitmap->sizlBitmap.cy);
  // The colour's low byte is the pixel's first byte in memory: 0x112233 is compared as 0x33, 0x22,
  // 0x11.
  const uint8_t c[3] = {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                        static_cast<uint8_t>(colour >> 16)};
  const uint8_t same = invert ? 0 : 255, other = invert ? 255 : 0;
  for (LONG y = y0; y < y1; ++y) {
    // lDelta is signed, so the offset is computed in a signed type and a bottom-up bitmap works
    // too.
    uint8_t* row = static_cast<uint8_t*>(bitmap->pvScan0) + static_cast<ptrdiff_t>(y) * bitmap->lDelta;
    for (LONG x = x0; x < x1; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 3;
      const uint8_t v = (p[0] == c[0] && p[1] == c[1] && p[2] == c[2]) ? same : other;
      // The tone is worked out before this write, because the comparison reads the same three
      // bytes.
      p[0] = p[1] = p[2] = v;
    }
  }
  return TRUE;
}

BOOL DrawTrackReadMask(Pdev* pdev, int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint8_t* out, int32_t stride) {
  if (pdev == nullptr || out == nullptr || Failed(pdev)) return FALSE;
  // Nothing tracked: nothing to read, whatever the caller's rectangle (the pattern print
  // clips its cells to the band bitmap, which can be larger than the band).
  const DrawTracker* t = TrackerOf(pdev);
  // The caller's buffer keeps its old content here although the result is TRUE, so a caller that
  // wants zeros must clear it beforehand.
  if (t == nullptr || t->dt_Locked == nullptr) return TRUE;
  if (!InBand(pdev, x0, x1, y0, y1)) return FALSE;
  if (y0 == y1) return TRUE;
  const SURFOBJ* m = t->dt_Locked;
  if (x1 > m->sizlBitmap.cx || y1 > m->sizlBitmap.cy) return FALSE;
  const int32_t width = x1 - x0;
  // A width of 10 takes 2 bytes, of which the last 6 bits are padding.
  const int32_t n = (width + 7) / 8;
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(m->pvScan0) + static_cast<ptrdiff_t>(y) * m->lDelta;
    uint8_t* dst = out + static_cast<ptrdiff_t>(y - y0) * stride;
    // SetBit can only add bits, so the row is cleared first. Bytes between n and the stride are
    // left alone.
    std::fill(dst, dst + n, 0);
    for (int32_t i = 0; i < width; ++i) {
      // Copied bit by bit because x0 need not lie on a byte boundary: with x0 = 5 the mask's bit 5
      // becomes the high bit of the first output byte.
      if (BitAt(row, int64_t{x0} + i)) SetBit(dst, i);
    }
  }
  return TRUE;
}

BOOL DrawTrackMergeMask(Pdev* pdev, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const uint8_t* bits,
                        int32_t stride) {
  if (pdev == nullptr || bits == nullptr || Failed(pdev)) return FALSE;
  DrawTracker* t = TrackerOf(pdev);
  // No tracker is made here, unlike in the marking calls.
  if (t == nullptr) return TRUE;
  // Tested before the mask is prepared, so a refused rectangle does not lock it. An empty one
  // passes and does lock it, after which the band counts as having an image.
  if (!InBand(pdev, x0, x1, y0, y1)) return FALSE;
  if (t->dt_Locked == nullptr && !DrawTrackPrepareMask(pdev)) return FALSE;
  SURFOBJ* m = t->dt_Locked;
  if (x1 > m->sizlBitmap.cx || y1 > m->sizlBitmap.cy) return FALSE;
  const int32_t width = x1 - x0;
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = static_cast<uint8_t*>(m->pvScan0) + static_cast<ptrdiff_t>(y) * m->lDelta;
    const uint8_t* src = bits + static_cast<ptrdiff_t>(y - y0) * stride;
    for (int32_t i = 0; i < width; ++i) {
      // Zero bits in the input clear nothing, and padding bits past the width are never looked at.
      if (BitAt(src, i)) SetBit(row, int64_t{x0} + i);
    }
  }
  return TRUE;
}
