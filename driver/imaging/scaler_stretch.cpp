// The stretch path of the drawing hooks through the scaler.
#include "driver/ddi/pdev.h"
#include "driver/ddi/spool_output.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/scaler_priv.h"

namespace {

constexpr uint32_t kPollMask = 0x5F;  // poll after calls 95 and 127 of every 128
// The test needs both sides below 8: a 4 x 100 source goes on, a 7 x 7 one is refused.
constexpr LONG kMinSource = 8;        // a source below this both ways is left to GDI
// Whole-number quotient of destination by source, needed on both axes: 199 / 100 gives 1 and is
// refused, 200 / 100 gives 2 and passes.
constexpr LONG kMinQuotient = 2;

// Shrinks r in place, also when the result is empty. Right and bottom are exclusive, so rectangles
// that only touch, 0..100 and 100..200, give left == right and false.
bool Intersect(RECTL* r, const RECTL& o) {
  r->left = r->left > o.left ? r->left : o.left;
  r->top = r->top > o.top ? r->top : o.top;
  r->right = r->right < o.right ? r->right : o.right;
  r->bottom = r->bottom < o.bottom ? r->bottom : o.bottom;
  return r->left < r->right && r->top < r->bottom;
}

}  // namespace

// Accepts exactly three modes; a null pdev or any other mode value gives FALSE.
BOOL IsColourModeAtLeast8Bit(const Pdev* pdev) {
  if (pdev == nullptr) return FALSE;
  const uint16_t mode = pdev->pd_ColorMode;
  return (mode == kColorBgr24 || mode == kColorMask8 || mode == kColorGrey8) ? TRUE : FALSE;
}

// Each FALSE return comes before the first ScalerProcessLine call, the one that is handed the
// output pointer. From SourceRowReaderInit on, every exit must free the reader, and once the
// geometry is set it must release the scaler too.
BOOL ScalerStretchBlt(SURFOBJ* dest, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                      COLORADJUSTMENT*, POINTL*, RECTL* dest_rect, RECTL* source_rect, POINTL*, ULONG) {
  if (dest == nullptr || source == nullptr || dest_rect == nullptr || source_rect == nullptr) return FALSE;
  auto* pdev = static_cast<Pdev*>(dest->dhpdev);
  if (pdev == nullptr || mask != nullptr) return FALSE;
  if (clip != nullptr && clip->iDComplexity > DC_RECT) return FALSE;
  // Widened before subtracting, since the difference of two LONG coordinates can overflow 32 bits.
  const int64_t dw = static_cast<int64_t>(dest_rect->right) - dest_rect->left;
  const int64_t dh = static_cast<int64_t>(dest_rect->bottom) - dest_rect->top;
  const int64_t sw = static_cast<int64_t>(source_rect->right) - source_rect->left;
  const int64_t sh = static_cast<int64_t>(source_rect->bottom) - source_rect->top;
  // Refuses empty and mirrored rectangles, and keeps sw and sh from being zero in the divisions
  // below.
  if (dw < 1 || dh < 1 || sw < 1 || sh < 1) return FALSE;
  if (sw < kMinSource && sh < kMinSource) return FALSE;
  if (dw / sw < kMinQuotient || dh / sh < kMinQuotient) return FALSE;
  // The row reader reads the source rectangle's rows whole: it must lie in the surface.
  if (source_rect->left < 0 || source_rect->top < 0 || source_rect->right > source->sizlBitmap.cx ||
      source_rect->bottom > source->sizlBitmap.cy || source->pvScan0 == nullptr) {
    return FALSE;
  }
  // The output is written in the band's own format, which must be the device's.
  const uint32_t bits = SurfaceBitsPerPixel(dest);
  if ((bits != 8 && bits != 24) || bits != pdev->pd_BitsPerPixel || dest->pvScan0 == nullptr) return FALSE;
  const uint32_t bpp = bits / 8;

  // The window: the clip bounds (a trivial clip means none) within the destination
  // rectangle and the destination surface.
  RECTL win = *dest_rect;
  if (clip != nullptr && clip->iDComplexity == DC_RECT && !Intersect(&win, clip->rclBounds)) return FALSE;
  const RECTL surface = {0, 0, dest->sizlBitmap.cx, dest->sizlBitmap.cy};
  // From here win lies inside both dest_rect and the surface, so the offsets cast to unsigned
  // below cannot be negative and the output pointer starts inside the bitmap.
  if (!Intersect(&win, surface)) return FALSE;

  SourceRowReader* reader = SourceRowReaderInit(dest, source, xlate, static_cast<uint32_t>(dw));
  if (reader == nullptr) return FALSE;
  // The scaler is kept in the Pdev and reused by later blits; only the first one creates it.
  auto** holder = reinterpret_cast<Scaler**>(&pdev->pd_Scaler);
  if (*holder == nullptr && ScalerCreate(holder, 0, 0, 0) != kScalerOk) {
    SourceRowReaderFree(reader);
    return FALSE;
  }
  Scaler* s = *holder;
  if (s->state != 1) ScalerRelease(s);  // a blit left unfinished must not block this one
  // The geometry takes the full rectangles, not the clipped ones, so the scale stays the same
  // whatever the clip; the window then narrows the work.
  if (ScalerSetGeometry(s, static_cast<uint32_t>(sw), static_cast<uint32_t>(sh), static_cast<uint32_t>(dw),
                        static_cast<uint32_t>(dh), bpp, bits, 0, 2) != kScalerOk) {
    SourceRowReaderFree(reader);
    return FALSE;
  }
  uint32_t first_col = 0, below = 0, cols = 0, lines = 0;
  if (ScalerSetWindow(s, static_cast<uint32_t>(win.left - dest_rect->left), static_cast<uint32_t>(win.top - dest_rect->top),
                      static_cast<uint32_t>(win.right - win.left), static_cast<uint32_t>(win.bottom - win.top),
                      &first_col, &below, &cols, &lines) != kScalerOk) {
    ScalerRelease(s);
    SourceRowReaderFree(reader);
    return FALSE;
  }
  const uint32_t first_line = static_cast<uint32_t>(sh) - below - lines;
  const uint8_t* src_row = static_cast<const uint8_t*>(source->pvScan0) +
                           (static_cast<int64_t>(source_rect->top) + first_line) * source->lDelta;
  const uint32_t src_x = static_cast<uint32_t>(source_rect->left) + first_col;
  const uint8_t* line = SourceRowReaderRead(reader, src_row, src_x, cols);
  // A short row would let the scaler read past the reader's data, so the pixel count must match
  // exactly.
  if (line == nullptr || SourceRowReaderCount(reader) != cols) {
    ScalerRelease(s);
    SourceRowReaderFree(reader);
    return FALSE;
  }
  uint8_t* out = static_cast<uint8_t*>(dest->pvScan0) + static_cast<int64_t>(win.top) * dest->lDelta +
                 static_cast<int64_t>(win.left) * bpp;
  for (uint32_t call = 0;; ++call) {
    const int r = ScalerProcessLine(s, line, out);
    // The two end codes are whole values and must be tested before r is read as bits.
    if (r == kScalerDone || r == kScalerWrongState) break;
    // A source row is handed over once; unless bit 0 asks for the next, the following call gets
    // null.
    line = nullptr;
    if (r & 1) {
      src_row += source->lDelta;
      line = SourceRowReaderRead(reader, src_row, src_x, cols);
      if (line == nullptr) break;
    }
    // Bit 1 moves the output down one row. Both bits can be set in one result, so the tests are
    // independent.
    if (r & 2) out += dest->lDelta;
    if ((call & kPollMask) == kPollMask) SpoolPoll(pdev, kSpoolPollBlit);
  }
  ScalerRelease(s);
  SourceRowReaderFree(reader);
  return TRUE;
}
