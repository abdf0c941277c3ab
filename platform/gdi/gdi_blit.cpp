// GDI's parallelogram blit: a source rectangle mapped onto a parallelogram of the target
// given by three 28.4 fixed-point points (the images of the source's upper-left,
// upper-right and lower-left corners). A target pixel whose centre falls inside takes the
// source pixel under it (COLORONCOLOR) or the bilinear mix around it (HALFTONE). The test is
// exact integer arithmetic, so quarter turns and mirrors with whole-pixel points are exact
// permutations.
#include <algorithm>
#include <cmath>

#include "platform/gdi/gdi_internal.h"

using gdi::Refuse;

namespace {

// Points beyond this (28.4) could overflow the exact products.
constexpr int64_t kMaxPoint = int64_t{1} << 26;

int64_t Cross(int64_t ax, int64_t ay, int64_t bx, int64_t by) { return ax * by - ay * bx; }

LONG FloorFix(int64_t v) { return LONG(v >= 0 ? v / 16 : -((-v + 15) / 16)); }

}  // namespace

BOOL EngPlgBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT*,
               POINTL*, POINTFIX* points, RECTL* source_rect, POINTL* mask_origin, ULONG mode) {
  gdi::EngTimer timer;
  if (!gdi::Drawable(target) || !gdi::Drawable(source) || points == nullptr || source_rect == nullptr)
    return Refuse("plgblt: arguments");
  const uint32_t bpp = gdi::FormatBits(target->iBitmapFormat);
  const uint32_t sbpp = gdi::FormatBits(source->iBitmapFormat);
  if (!gdi::Readable(xlate, sbpp, bpp) || (gdi::TrivialXlate(xlate) && target->iBitmapFormat != source->iBitmapFormat))
    return Refuse("plgblt: format change without translation");
  const RECTL r = *source_rect;
  const LONG sw = r.right - r.left, sh = r.bottom - r.top;
  if (!gdi::Within(source, r) || sw <= 0 || sh <= 0) return Refuse("plgblt: source rectangle outside the source");
  const POINTL mp = mask_origin != nullptr ? *mask_origin : POINTL{0, 0};
  if (mask != nullptr && (mask->iBitmapFormat != BMF_1BPP || !gdi::Drawable(mask) ||
                          !gdi::Within(mask, {mp.x, mp.y, mp.x + sw, mp.y + sh})))
    return Refuse("plgblt: mask");
  if (mode == HALFTONE && bpp != 8 && bpp != 24 && bpp != 32) mode = COLORONCOLOR;  // no bilinear on few bits
  for (int i = 0; i < 3; ++i)
    if (std::abs(int64_t(points[i].x)) > kMaxPoint || std::abs(int64_t(points[i].y)) > kMaxPoint)
      return Refuse("plgblt: points out of range");
  // In 1/32 pixel units: corners doubled, centres at 32x + 16.
  const int64_t p0x = 2 * int64_t(points[0].x), p0y = 2 * int64_t(points[0].y);
  const int64_t ux = 2 * (int64_t(points[1].x) - points[0].x), uy = 2 * (int64_t(points[1].y) - points[0].y);
  const int64_t vx = 2 * (int64_t(points[2].x) - points[0].x), vy = 2 * (int64_t(points[2].y) - points[0].y);
  int64_t det = Cross(ux, uy, vx, vy);
  if (det == 0) return TRUE;  // a flat parallelogram covers no pixel
  const int64_t sign = det < 0 ? -1 : 1;
  det *= sign;
  const int64_t xs[4] = {points[0].x, points[1].x, points[2].x, int64_t(points[1].x) + points[2].x - points[0].x};
  const int64_t ys[4] = {points[0].y, points[1].y, points[2].y, int64_t(points[1].y) + points[2].y - points[0].y};
  const RECTL box = {FloorFix(*std::min_element(xs, xs + 4)), FloorFix(*std::min_element(ys, ys + 4)),
                     FloorFix(*std::max_element(xs, xs + 4)) + 1, FloorFix(*std::max_element(ys, ys + 4)) + 1};
  std::vector<RECTL> rects;
  if (!gdi::ClipRects(target, clip, box, &rects)) return Refuse("plgblt: clip");
  gdi::ColourModel model;
  if (mode == HALFTONE) gdi::MakeColourModel(target, xlate, &model);
  // Translate the source once before writing: the target may be the source.
  std::vector<uint32_t> sv(size_t(sw) * size_t(sh));
  for (LONG y = 0; y < sh; ++y)
    for (LONG x = 0; x < sw; ++x) {
      const uint32_t v = gdi::Translate(xlate, gdi::GetPixel(source, sbpp, r.left + x, r.top + y), bpp);
      if (v == gdi::kFail) return Refuse("plgblt: source cannot be translated");
      sv[size_t(y) * sw + x] = v;
    }
  for (const RECTL& c : rects)
    for (LONG y = c.top; y < c.bottom; ++y) {
      uint8_t* row = gdi::RowOf(target, y);
      for (LONG x = c.left; x < c.right; ++x) {
        const int64_t qx = 32 * int64_t(x) + 16 - p0x, qy = 32 * int64_t(y) + 16 - p0y;
        const int64_t a = sign * Cross(qx, qy, vx, vy), b = sign * Cross(ux, uy, qx, qy);
        if (a < 0 || b < 0 || a >= det || b >= det) continue;
        const LONG sx = LONG(static_cast<__int128>(a) * sw / det), sy = LONG(static_cast<__int128>(b) * sh / det);
        if (mask != nullptr && gdi::GetPixel(mask, 1, mp.x + sx, mp.y + sy) == 0) continue;
        if (mode != HALFTONE) {
          gdi::PutPixel(row, bpp, x, sv[size_t(sy) * sw + sx]);
          continue;
        }
        // Bilinear around the source position, edges clamped to the source rectangle.
        const double fx = double(a) * sw / double(det) - 0.5, fy = double(b) * sh / double(det) - 0.5;
        const LONG x0 = LONG(std::floor(fx)), y0 = LONG(std::floor(fy));
        const double tx = fx - x0, ty = fy - y0;
        double acc[3] = {0, 0, 0};
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) {
            const LONG px = std::clamp<LONG>(x0 + i, 0, sw - 1), py = std::clamp<LONG>(y0 + j, 0, sh - 1);
            const double w = (i ? tx : 1 - tx) * (j ? ty : 1 - ty);
            uint32_t rgb[3];
            gdi::ToRgb(model, sv[size_t(py) * sw + px], rgb);
            for (int k = 0; k < 3; ++k) acc[k] += w * rgb[k];
          }
        uint32_t out[3];
        for (int k = 0; k < 3; ++k) out[k] = uint32_t(std::clamp(std::floor(acc[k] + 0.5), 0.0, 255.0));
        gdi::PutPixel(row, bpp, x, gdi::FromRgb(model, out[0], out[1], out[2]));
      }
    }
  return TRUE;
}
