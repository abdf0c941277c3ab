// GDI's parallelogram blit: a source rectangle mapped onto a parallelogram of the target
// given by three 28.4 fixed-point points (the images of the source's upper-left,
// upper-right and lower-left corners). Each target pixel whose centre falls inside the
// parallelogram takes the source pixel under it (nearest), so quarter turns and mirrors
// copy exactly. Source and target share one format; no mask, clip or translation.
#include <cmath>
#include <cstring>

#include "platform/gdi/gdi_testing.h"
#include "platform/win_base.h"

namespace {

constexpr double kFixOne = 16.0;  // 28.4 fixed point

uint32_t Bits(ULONG format) {
  switch (format) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    default: return 0;
  }
}

uint8_t* RowOf(const SURFOBJ* s, LONG y) { return static_cast<uint8_t*>(s->pvScan0) + static_cast<ptrdiff_t>(y) * s->lDelta; }

uint32_t GetPixel(const SURFOBJ* s, uint32_t bits, LONG x, LONG y) {
  const uint8_t* row = RowOf(s, y);
  switch (bits) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
    case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
    default: {
      uint32_t v = 0;
      std::memcpy(&v, row + static_cast<size_t>(x) * (bits / 8), bits / 8);
      return v;
    }
  }
}

void PutPixel(const SURFOBJ* s, uint32_t bits, LONG x, LONG y, uint32_t v) {
  uint8_t* row = RowOf(s, y);
  switch (bits) {
    case 1: {
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
      row[x / 8] = static_cast<uint8_t>(v ? row[x / 8] | bit : row[x / 8] & ~bit);
      break;
    }
    case 4: {
      const int shift = x % 2 ? 0 : 4;
      row[x / 2] = static_cast<uint8_t>((row[x / 2] & ~(0xF << shift)) | ((v & 0xF) << shift));
      break;
    }
    default:
      std::memcpy(row + static_cast<size_t>(x) * (bits / 8), &v, bits / 8);
      break;
  }
}

}  // namespace

BOOL EngPlgBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT*,
               POINTL*, POINTFIX* points, RECTL* source_rect, POINTL*, ULONG) {
  if (target == nullptr || source == nullptr || points == nullptr || source_rect == nullptr || mask != nullptr ||
      clip != nullptr || (xlate != nullptr && !(xlate->flXlate & XO_TRIVIAL)) ||
      target->iBitmapFormat != source->iBitmapFormat || target->pvScan0 == nullptr || source->pvScan0 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint32_t bits = Bits(target->iBitmapFormat);
  const RECTL r = *source_rect;
  const LONG sw = r.right - r.left, sh = r.bottom - r.top;
  if (bits == 0 || sw <= 0 || sh <= 0 || r.left < 0 || r.top < 0 || r.right > source->sizlBitmap.cx ||
      r.bottom > source->sizlBitmap.cy) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const double ax = points[0].x / kFixOne, ay = points[0].y / kFixOne;
  const double ux = (points[1].x - points[0].x) / kFixOne / sw, uy = (points[1].y - points[0].y) / kFixOne / sw;
  const double vx = (points[2].x - points[0].x) / kFixOne / sh, vy = (points[2].y - points[0].y) / kFixOne / sh;
  const double det = ux * vy - uy * vx;
  if (det == 0) return TRUE;  // a flat parallelogram covers no pixel
  for (LONG y = 0; y < target->sizlBitmap.cy; ++y) {
    for (LONG x = 0; x < target->sizlBitmap.cx; ++x) {
      const double qx = x + 0.5 - ax, qy = y + 0.5 - ay;
      const double u = (qx * vy - qy * vx) / det;
      const double v = (ux * qy - uy * qx) / det;
      if (u < 0 || v < 0 || u >= sw || v >= sh) continue;
      const LONG sx = r.left + static_cast<LONG>(std::floor(u)), sy = r.top + static_cast<LONG>(std::floor(v));
      PutPixel(target, bits, x, y, GetPixel(source, bits, sx, sy));
    }
  }
  return TRUE;
}
