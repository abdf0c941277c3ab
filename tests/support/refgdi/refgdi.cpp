/*
 * Models GDI-style drawing one pixel at a time, favouring plain arithmetic over speed. The drawing
 * calls mostly walk the whole target, skip pixels outside the shape or clip, work out a value from
 * source, brush and existing pixel, and store it through Put. Colours pass through Translate,
 * which yields a value of the target's depth or kFail. Get and Put do no bounds checks, so callers
 * must first establish that a pixel lies inside its surface. A call returns false for arguments it
 * does not support, and true when there was simply nothing to draw.
 */
#include "tests/support/refgdi/refgdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace refgdi {
namespace {

// Depth 32 is handled apart because shifting a 32-bit value by 32 is undefined. Depth 4 gives 0xF,
// and an unknown format's depth of 0 gives an empty mask.
uint32_t DepthMask(uint32_t bpp) { return bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }

// Right and bottom edges are excluded, so rectangles sharing an edge never both claim a pixel.
bool Inside(RECTL r, LONG x, LONG y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// An empty rectangle passes, so callers that later divide by its width or height must reject that
// case themselves.
bool RectInSurface(const SURFOBJ* s, RECTL r) {
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= s->sizlBitmap.cx &&
         r.bottom <= s->sizlBitmap.cy;
}

// Kept as doubles so that weighted sums lose nothing until Round8.
struct Rgb {
  double r, g, b;
};

// Extracts one masked field and scales it to 0..255. For mask 0x7C00 the shift is 10 and the width
// 5, so a field of 31 gives 255 and 16 gives 16 * 255 / 31 = 131.
uint32_t Channel(uint32_t v, uint32_t mask) {
  // Besides giving absent channels 0, this keeps the search for the lowest set bit from running
  // past the end of the mask.
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int width = 0;
  while (shift + width < 32 && ((mask >> (shift + width)) & 1)) ++width;
  const uint32_t f = (v & mask) >> shift;
  // Fields of eight bits or more keep their top eight bits and drop the rest.
  if (width >= 8) return f >> (width - 8);
  return f * 255 / ((1u << width) - 1);
}

// The reverse of Channel, rounding to the nearest step: 128 into a five-bit field is (128 * 31 +
// 127) / 255 = 16.
uint32_t Pack(uint32_t c, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int width = 0;
  while (shift + width < 32 && ((mask >> (shift + width)) & 1)) ++width;
  const uint32_t max = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  // The product is taken in 64 bits because a wide mask makes c * max overflow 32.
  return static_cast<uint32_t>((uint64_t{c} * max + 127) / 255) << shift;
}

// Palette entries hold red in the low byte. The distance is squared and unweighted, and an empty
// palette answers index 0.
uint32_t Nearest(const std::vector<ULONG>& pal, uint32_t r, uint32_t g, uint32_t b) {
  uint32_t best = 0;
  int64_t best_d = INT64_MAX;
  for (uint32_t i = 0; i < pal.size(); ++i) {
    const int64_t dr = int64_t(pal[i] & 0xFF) - r, dg = int64_t((pal[i] >> 8) & 0xFF) - g,
                  db = int64_t((pal[i] >> 16) & 0xFF) - b;
    const int64_t d = dr * dr + dg * dg + db * db;
    // The strict comparison makes the lowest index win a tie, so duplicate palette entries resolve
    // the same way each time.
    if (d < best_d) best_d = d, best = i;
  }
  return best;
}

// Lays out an eight-bit colour as the target wants it. The default puts blue in the low byte, the
// reverse of PAL_RGB.
uint32_t ToDestination(const Xlate& x, uint32_t r, uint32_t g, uint32_t b) {
  switch (x.dst_type) {
    case PAL_RGB: return r | (g << 8) | (b << 16);
    case PAL_INDEXED: return Nearest(x.dst, r, g, b);
    case PAL_BITFIELDS:
      if (x.dst.size() != 3) return kFail;
      return Pack(r, x.dst[0]) | Pack(g, x.dst[1]) | Pack(b, x.dst[2]);
    default: return (r << 16) | (g << 8) | b;
  }
}

// An empty palette counts as grey; TargetValue rules that case out through IndexedTarget before
// asking.
bool GreyPalette(const std::vector<ULONG>& pal) {
  for (ULONG e : pal)
    if ((e & 0xFF) != ((e >> 8) & 0xFF) || (e & 0xFF) != ((e >> 16) & 0xFF)) return false;
  return true;
}

// The weights add up to 16, so the shift by 4 maps white to exactly 255 and an equal-channel grey
// to itself.
uint32_t Grey(uint32_t r, uint32_t g, uint32_t b) { return (9 * g + 5 * r + 2 * b) >> 4; }

// An indexed target without entries is treated like one with no palette, and its values are then
// read as grey levels.
bool IndexedTarget(const Xlate& x) { return x.dst_type == PAL_INDEXED && !x.dst.empty(); }

// A target value as a colour, for resampling and blending.
Rgb TargetRgb(const Xlate& x, uint32_t bpp, uint32_t v) {
  if (IndexedTarget(x) && bpp <= 8) {
    // An index past the end of the palette reads as black.
    const ULONG e = v < x.dst.size() ? x.dst[v] : 0;
    return {double(e & 0xFF), double((e >> 8) & 0xFF), double((e >> 16) & 0xFF)};
  }
  switch (bpp) {
    case 1: return v ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    // Multiplying by 17 spreads 0..15 over the full range, with 15 becoming 255.
    case 4: return {double(v * 17), double(v * 17), double(v * 17)};
    case 8: return {double(v), double(v), double(v)};
    default:
      if (x.dst_type == PAL_RGB) return {double(v & 0xFF), double((v >> 8) & 0xFF), double((v >> 16) & 0xFF)};
      return {double((v >> 16) & 0xFF), double((v >> 8) & 0xFF), double(v & 0xFF)};
  }
}

// A source pixel's colour: from the source palette when the translation has one, else
// through the target value it translates to.
Rgb SourceRgb(const Xlate& x, uint32_t bpp, uint32_t raw) {
  switch (x.kind) {
    case Xlate::kIndexed: {
      const ULONG e = raw < x.src.size() ? x.src[raw] : 0;
      return {double(e & 0xFF), double((e >> 8) & 0xFF), double((e >> 16) & 0xFF)};
    }
    case Xlate::kBitFields:
      // The three masks are indexed without a size check. StretchBlt runs Snapshot first, and that
      // has already failed any bit-field translation that lacks exactly three.
      return {double(Channel(raw, x.src[0])), double(Channel(raw, x.src[1])), double(Channel(raw, x.src[2]))};
    case Xlate::kRgb: return {double(raw & 0xFF), double((raw >> 8) & 0xFF), double((raw >> 16) & 0xFF)};
    case Xlate::kBgr: return {double((raw >> 16) & 0xFF), double((raw >> 8) & 0xFF), double(raw & 0xFF)};
    // Table and absent translations carry no source colours, so the pixel is translated first and
    // the resulting target value is read as a colour.
    default: return TargetRgb(x, bpp, Translate(x, raw, bpp));
  }
}

// A colour (whole channels) as a target value on a 8-, 24- or 32-bit target.
uint32_t TargetValue(const Xlate& x, uint32_t bpp, uint32_t r, uint32_t g, uint32_t b) {
  if (bpp == 8) {
    if (!IndexedTarget(x)) return Grey(r, g, b);
    // On a grey palette the luminance is taken before the search. Pure green has luminance 143,
    // whereas a direct search would weigh the channels equally and settle near 85, much too dark.
    if (GreyPalette(x.dst)) {
      const uint32_t k = Grey(r, g, b);
      return Nearest(x.dst, k, k, k);
    }
    return Nearest(x.dst, r, g, b);
  }
  if (x.dst_type == PAL_RGB) return r | (g << 8) | (b << 16);
  return (r << 16) | (g << 8) | b;
}

// Interleaves the low three bits of x ^ y and y, lowest bits becoming most significant, so each 8
// by 8 cell holds 0..63 once: (1,0) gives 32, (0,1) gives 48 and (1,1) gives 16. Casting before
// the mask lets negative coordinates wrap, with -1 acting as 7.
uint32_t Bayer(LONG x, LONG y) {
  const uint32_t i = static_cast<uint32_t>(x) & 7, j = static_cast<uint32_t>(y) & 7;
  uint32_t v = 0;
  for (int k = 0; k < 3; ++k) v |= ((((i ^ j) >> k) & 1) << (2 * (2 - k) + 1)) | (((j >> k) & 1) << (2 * (2 - k)));
  return v;
}

// Grey ordered dither on 1- and 4-bit targets.
uint32_t Dithered(const Xlate& x, uint32_t bpp, uint32_t r, uint32_t g, uint32_t b, LONG px, LONG py) {
  // The highest level is 1 on a 1-bit target and 15 on a 4-bit one.
  const uint32_t levels = (1u << bpp) - 1;
  const uint32_t q = Grey(r, g, b) * levels;
  uint32_t level = q / 255;
  // Compares the remainder over 255 with (2 * cell + 1) / 128 in whole numbers. Grey 128 on one
  // bit leaves remainder 128, which passes for cells 0..31, so half the pixels turn white. Full
  // white leaves no remainder, so the level cannot climb past the top one.
  if ((q % 255) * 128 > (2 * Bayer(px, py) + 1) * 255) ++level;
  if (!IndexedTarget(x)) return level;
  // The chosen level becomes a grey again because the palette may hold its greys in any order.
  const uint32_t k = level * 255 / levels;
  return Nearest(x.dst, k, k, k);
}

// Rounds halves up and clamps, so slight overshoot from the blending sums cannot wrap.
uint32_t Round8(double v) { return static_cast<uint32_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }

// The source rectangle's translated values, read before anything is written.
// Without a translation only a source of the target's depth can be read.
bool Snapshot(const SURFOBJ* s, RECTL r, const Xlate& x, uint32_t bpp, std::vector<uint32_t>& out) {
  // Values are appended row by row, so callers find the pixel at (dx, dy) at dy * width + dx.
  out.clear();
  if ((x.kind == Xlate::kNone || x.kind == Xlate::kTrivial) && Bpp(s->iBitmapFormat) != bpp) return false;
  for (LONG y = r.top; y < r.bottom; ++y)
    for (LONG xx = r.left; xx < r.right; ++xx) {
      const uint32_t v = Translate(x, Get(s, xx, y), bpp);
      // One untranslatable pixel fails the whole rectangle, and since nothing has been drawn yet
      // the target stays as it was.
      if (v == kFail) return false;
      out.push_back(v);
    }
  return true;
}

// Compares the truth-table entries that differ only in the source bit, which lie two places apart.
// 0xCC differs in them and needs a source; 0xF0 does not.
bool UsesSource(uint32_t r) { return (((r >> 2) ^ r) & 0x33) != 0; }
// The same test for the pattern bit, whose entries lie four apart: the two halves of 0xF0 differ,
// those of 0xCC are equal.
bool UsesPattern(uint32_t r) { return (((r >> 4) ^ r) & 0x0F) != 0; }

}  // namespace

// The 0 for other formats is what the blits test for to refuse a surface they cannot address.
uint32_t Bpp(ULONG format) {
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

// The row offset is computed with sign, so a bottom-up surface with a negative lDelta works.
// Coordinates must already be inside the surface.
uint32_t Get(const SURFOBJ* s, LONG x, LONG y) {
  const uint8_t* row = static_cast<const uint8_t*>(s->pvScan0) + static_cast<ptrdiff_t>(y) * s->lDelta;
  const uint32_t bpp = Bpp(s->iBitmapFormat);
  // The leftmost pixel is the high bit: x = 10 is bit 5 of byte 1.
  if (bpp == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1;
  // Even columns sit in the high half of the byte.
  if (bpp == 4) return (x & 1) ? row[x >> 1] & 0xF : row[x >> 1] >> 4;
  uint32_t v = 0;
  // Multi-byte pixels are assembled low byte first, whatever the host's byte order.
  for (uint32_t i = 0; i < bpp / 8; ++i) v |= uint32_t{row[size_t(x) * (bpp / 8) + i]} << (8 * i);
  return v;
}

// Below eight bits a byte is shared by several pixels, so the neighbours' bits are read and put
// back. Deeper formats store just their own bytes, and excess high bits of v are dropped.
void Put(SURFOBJ* s, LONG x, LONG y, uint32_t v) {
  uint8_t* row = static_cast<uint8_t*>(s->pvScan0) + static_cast<ptrdiff_t>(y) * s->lDelta;
  const uint32_t bpp = Bpp(s->iBitmapFormat);
  if (bpp == 1) {
    const uint8_t bit = uint8_t(0x80 >> (x & 7));
    row[x >> 3] = (v & 1) ? (row[x >> 3] | bit) : (row[x >> 3] & ~bit);
  } else if (bpp == 4) {
    row[x >> 1] = (x & 1) ? uint8_t((row[x >> 1] & 0xF0) | (v & 0xF)) : uint8_t((row[x >> 1] & 0x0F) | ((v & 0xF) << 4));
  } else {
    for (uint32_t i = 0; i < bpp / 8; ++i) row[size_t(x) * (bpp / 8) + i] = uint8_t(v >> (8 * i));
  }
}

// The surface bounds are tested even when nothing is clipped, so a true answer also means Get and
// Put may touch the pixel. Asking once per pixel means overlapping clip rectangles do not draw it
// twice, which matters for mixes such as exclusive or.
bool InClip(const SURFOBJ* t, const Clip& clip, LONG x, LONG y) {
  if (!Inside({0, 0, t->sizlBitmap.cx, t->sizlBitmap.cy}, x, y)) return false;
  if (clip.all) return true;
  for (const RECTL& r : clip.rects)
    if (Inside(r, x, y)) return true;
  return false;
}

// The result is either kFail or a value cut to bpp bits. Palette indexes past the end and mask
// sets of the wrong size fail rather than being replaced by a default colour.
uint32_t Translate(const Xlate& x, uint32_t v, uint32_t bpp) {
  uint32_t r = 0, g = 0, b = 0;
  switch (x.kind) {
    case Xlate::kNone:
    case Xlate::kTrivial: return v & DepthMask(bpp);
    // Table entries already are target values, so they skip the colour conversion below.
    case Xlate::kTable: return v < x.src.size() ? x.src[v] & DepthMask(bpp) : kFail;
    case Xlate::kIndexed:
      if (v >= x.src.size()) return kFail;
      r = x.src[v] & 0xFF, g = (x.src[v] >> 8) & 0xFF, b = (x.src[v] >> 16) & 0xFF;
      break;
    case Xlate::kBitFields:
      if (x.src.size() != 3) return kFail;
      r = Channel(v, x.src[0]), g = Channel(v, x.src[1]), b = Channel(v, x.src[2]);
      break;
    case Xlate::kRgb: r = v & 0xFF, g = (v >> 8) & 0xFF, b = (v >> 16) & 0xFF; break;
    case Xlate::kBgr: b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF; break;
  }
  const uint32_t out = ToDestination(x, r, g, b);
  // Failure is tested before masking, since the mask could turn the marker into an ordinary pixel
  // value.
  return out == kFail ? kFail : out & DepthMask(bpp);
}

// Pattern, source and destination bits form an index from 0 to 7 into the rop byte. 0xCC has bits
// 2, 3, 6 and 7 set, exactly the indexes with the source bit on, so it copies the source.
uint32_t Rop3(uint32_t rop, uint32_t p, uint32_t s, uint32_t d) {
  uint32_t out = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t idx = (((p >> bit) & 1) << 2) | (((s >> bit) & 1) << 1) | ((d >> bit) & 1);
    out |= ((rop >> idx) & 1) << bit;
  }
  return out;
}

// Codes run from 1 to 16, and the code less one is a four-entry truth table over brush and
// destination. Code 13 gives 1100 in binary and copies the brush; code 7 gives 0110, an exclusive
// or.
uint32_t Mix(uint32_t mix, uint32_t p, uint32_t d) {
  uint32_t out = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t idx = (((p >> bit) & 1) << 1) | ((d >> bit) & 1);
    out |= (((mix - 1) >> idx) & 1) << bit;
  }
  return out;
}

// Whether this fails depends on the brush and target format alone, not on the position. Callers
// rely on that by probing at (0, 0) once before they draw.
uint32_t BrushAt(const BRUSHOBJ* b, const SURFOBJ* t, POINTL org, LONG x, LONG y) {
  if (b == nullptr) return kFail;
  const uint32_t bpp = Bpp(t->iBitmapFormat);
  if (b->iSolidColor != kPatternBrush) return b->iSolidColor & DepthMask(bpp);
  const auto* pat = static_cast<const ENGBRUSH*>(b->pvRbrush);
  // Pattern pixels are returned as stored, without translation, so the pattern must share the
  // target's format.
  if (pat == nullptr || pat->iBitmapFormat != t->iBitmapFormat || pat->sizlPattern.cx <= 0 ||
      pat->sizlPattern.cy <= 0)
    return kFail;
  const LONG w = pat->sizlPattern.cx, h = pat->sizlPattern.cy;
  // The second remainder fixes the sign for pixels left of or above the origin: an offset of -1 in
  // a pattern 8 wide gives -1, then 7.
  const LONG px = (((x - org.x) % w) + w) % w, py = (((y - org.y) % h) + h) % h;
  // Get reads only these three fields, so a bare surface is enough to view the pattern through.
  SURFOBJ view{};
  view.pvScan0 = pat->pvScan0;
  view.lDelta = pat->lDelta;
  view.iBitmapFormat = pat->iBitmapFormat;
  return Get(&view, px, py);
}

bool BitBlt(SURFOBJ* t, const SURFOBJ* s, const SURFOBJ* m, const Clip& clip, const Xlate& x, RECTL dst,
            POINTL src, POINTL mask_at, const BRUSHOBJ* b, POINTL org, ULONG rop4) {
  const uint32_t bpp = Bpp(t->iBitmapFormat);
  // The low byte applies where the mask bit is 1 and the next byte where it is 0, so 0xAACC copies
  // the source under the mask and leaves the rest alone.
  const uint32_t fore = rop4 & 0xFF, back = (rop4 >> 8) & 0xFF;
  if (bpp == 0 || dst.left > dst.right || dst.top > dst.bottom) return false;
  const LONG w = dst.right - dst.left, h = dst.bottom - dst.top;
  // Inputs are demanded only if the result depends on them. A pure pattern fill may pass a null
  // source, and equal operation bytes need no mask.
  const bool use_s = UsesSource(fore) || UsesSource(back), use_p = UsesPattern(fore) || UsesPattern(back),
             use_m = fore != back;
  std::vector<uint32_t> sv;
  // The bounds test must come before Snapshot, which reads without checks. The whole source
  // rectangle has to fit, even where clipping would hide part of it. Taking the copy up front
  // keeps a blit within one surface from reading pixels it has already written.
  if (use_s && (s == nullptr || !RectInSurface(s, {src.x, src.y, src.x + w, src.y + h}) ||
                !Snapshot(s, {src.x, src.y, src.x + w, src.y + h}, x, bpp, sv)))
    return false;
  if (use_m && (m == nullptr || m->iBitmapFormat != BMF_1BPP ||
                !RectInSurface(m, {mask_at.x, mask_at.y, mask_at.x + w, mask_at.y + h})))
    return false;
  if (use_p && BrushAt(b, t, org, 0, 0) == kFail) return false;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG xx = 0; xx < t->sizlBitmap.cx; ++xx) {
      if (!Inside(dst, xx, y) || !InClip(t, clip, xx, y)) continue;
      const LONG dx = xx - dst.left, dy = y - dst.top;
      const uint32_t sval = use_s ? sv[size_t(dy) * w + dx] : 0;
      const uint32_t pval = use_p ? BrushAt(b, t, org, xx, y) : 0;
      const bool mbit = use_m ? Get(m, mask_at.x + dx, mask_at.y + dy) != 0 : true;
      Put(t, xx, y, Rop3(mbit ? fore : back, pval, sval, Get(t, xx, y)) & DepthMask(bpp));
    }
  return true;
}

// No clip applies here, and parts of the rectangle beyond the surface are ignored because only
// existing pixels are visited.
bool Erase(SURFOBJ* t, RECTL r, ULONG colour) {
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG x = 0; x < t->sizlBitmap.cx; ++x)
      if (Inside(r, x, y)) Put(t, x, y, colour & DepthMask(Bpp(t->iBitmapFormat)));
  return true;
}

bool Paint(SURFOBJ* t, const Clip& clip, const BRUSHOBJ* b, POINTL org, ULONG mix) {
  const ULONG m = mix & 0xFF;
  // Mix is defined for codes 1 to 16 only, so this guards its table lookup; higher bytes of the
  // mix are ignored.
  if (m < 1 || m > 16 || BrushAt(b, t, org, 0, 0) == kFail) return false;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG x = 0; x < t->sizlBitmap.cx; ++x)
      if (InClip(t, clip, x, y))
        Put(t, x, y, Mix(m, BrushAt(b, t, org, x, y), Get(t, x, y)) & DepthMask(Bpp(t->iBitmapFormat)));
  return true;
}

bool StretchBlt(SURFOBJ* t, const SURFOBJ* s, const SURFOBJ* m, const Clip& clip, const Xlate& x, POINTL ht_org,
                RECTL dst, RECTL src, POINTL mask_at, ULONG mode) {
  const uint32_t bpp = Bpp(t->iBitmapFormat);
  // An empty source is refused because there would be no pixel to sample.
  if (bpp == 0 || s == nullptr || !RectInSurface(s, src) || src.left == src.right || src.top == src.bottom)
    return false;
  if (mode != COLORONCOLOR && mode != HALFTONE) return false;
  // Averaged colours can be written at 1, 4, 8, 24 and 32 bits; a 16-bit target is accepted for
  // COLORONCOLOR only.
  if (mode == HALFTONE && bpp > 8 && bpp != 24 && bpp != 32) return false;
  // Reversed destination corners ask for mirroring. They are swapped so that the inside test
  // works, and the flags later turn the offset round.
  const bool flip_x = dst.left > dst.right, flip_y = dst.top > dst.bottom;
  if (flip_x) std::swap(dst.left, dst.right);
  if (flip_y) std::swap(dst.top, dst.bottom);
  const LONG dw = dst.right - dst.left, dh = dst.bottom - dst.top;
  const LONG sw = src.right - src.left, sh = src.bottom - src.top;
  // The mask is the size of the source, not of the destination, and is sampled at the chosen
  // source pixel.
  if (m != nullptr && (m->iBitmapFormat != BMF_1BPP ||
                       !RectInSurface(m, {mask_at.x, mask_at.y, mask_at.x + sw, mask_at.y + sh})))
    return false;
  std::vector<uint32_t> sv;
  if (!Snapshot(s, src, x, bpp, sv)) return false;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG xx = 0; xx < t->sizlBitmap.cx; ++xx) {
      if (!Inside(dst, xx, y) || !InClip(t, clip, xx, y)) continue;
      LONG dx = xx - dst.left, dy = y - dst.top;
      if (flip_x) dx = dw - 1 - dx;
      if (flip_y) dy = dh - 1 - dy;
      // Samples at the centre of the destination pixel. Stretching 2 to 4 picks source columns 0,
      // 0, 1, 1; shrinking 4 to 2 picks 1 and 3.
      const LONG nx = LONG(std::floor((2.0 * dx + 1) * sw / (2.0 * dw)));
      const LONG ny = LONG(std::floor((2.0 * dy + 1) * sh / (2.0 * dh)));
      if (m != nullptr && Get(m, mask_at.x + nx, mask_at.y + ny) == 0) continue;
      if (mode == COLORONCOLOR) {
        Put(t, xx, y, sv[size_t(ny) * sw + nx]);
        continue;
      }
      // The destination pixel's footprint in source coordinates. Shrinking 3 to 2, the first pixel
      // covers 0 to 1.5, so column 0 weighs 1 and column 1 weighs 0.5.
      const double x0 = double(dx) * sw / dw, x1 = double(dx + 1) * sw / dw;
      const double y0 = double(dy) * sh / dh, y1 = double(dy + 1) * sh / dh;
      double r = 0, g = 0, bl = 0, area = 0;
      for (LONG sy = LONG(std::floor(y0)); sy < LONG(std::ceil(y1)); ++sy)
        for (LONG sx = LONG(std::floor(x0)); sx < LONG(std::ceil(x1)); ++sx) {
          const double wx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
          const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
          if (wx <= 0 || wy <= 0) continue;
          // The raw source is read again because the snapshot holds target values, and palette
          // indexes or packed fields cannot be averaged.
          const Rgb c = SourceRgb(x, bpp, Get(s, src.left + sx, src.top + sy));
          r += c.r * wx * wy, g += c.g * wx * wy, bl += c.b * wx * wy, area += wx * wy;
        }
      const uint32_t R = Round8(r / area), G = Round8(g / area), B = Round8(bl / area);
      // The dither cell is anchored at the halftone origin instead of the destination, so
      // neighbouring blits with one origin join without a seam.
      Put(t, xx, y, bpp <= 4 ? Dithered(x, bpp, R, G, B, xx - ht_org.x, y - ht_org.y) : TargetValue(x, bpp, R, G, B));
    }
  return true;
}

// The three points are where the source's top-left, top-right and bottom-left corners land; the
// fourth follows from them. They are 28.4 fixed point, hence the divisions by 16.
bool PlgBlt(SURFOBJ* t, const SURFOBJ* s, const Clip& clip, const Xlate& x, const POINTFIX pts[3], RECTL src) {
  const uint32_t bpp = Bpp(t->iBitmapFormat);
  if (bpp == 0 || s == nullptr || !RectInSurface(s, src) || src.left == src.right || src.top == src.bottom)
    return false;
  const double ox = pts[0].x / 16.0, oy = pts[0].y / 16.0;
  const double ux = (pts[1].x - pts[0].x) / 16.0, uy = (pts[1].y - pts[0].y) / 16.0;
  const double vx = (pts[2].x - pts[0].x) / 16.0, vy = (pts[2].y - pts[0].y) / 16.0;
  const double det = ux * vy - uy * vx;
  // A parallelogram without area covers no pixel, so this succeeds, and it keeps the division by
  // det below defined.
  if (det == 0) return true;
  const LONG sw = src.right - src.left, sh = src.bottom - src.top;
  std::vector<uint32_t> sv;
  if (!Snapshot(s, src, x, bpp, sv)) return false;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG xx = 0; xx < t->sizlBitmap.cx; ++xx) {
      if (!InClip(t, clip, xx, y)) continue;
      const double qx = xx + 0.5 - ox, qy = y + 0.5 - oy;
      // Solves centre = origin + a * u + c * v. With u = (4, 0), v = (0, 2) and an offset of (1.5,
      // 0.5), det is 8, a is 0.375 and c is 0.25.
      const double a = (qx * vy - qy * vx) / det, c = (ux * qy - uy * qx) / det;
      if (a < 0 || c < 0 || a >= 1 || c >= 1) continue;
      // With a just under 1 the product can round up to sw itself, so the index is held to the
      // last column or row.
      const LONG sx = std::min(LONG(std::floor(a * sw)), sw - 1), sy = std::min(LONG(std::floor(c * sh)), sh - 1);
      Put(t, xx, y, sv[size_t(sy) * sw + sx]);
    }
  return true;
}

bool AlphaBlend(SURFOBJ* t, const SURFOBJ* s, const Clip& clip, const Xlate& x, RECTL dst, RECTL src,
                BLENDFUNCTION f) {
  const uint32_t bpp = Bpp(t->iBitmapFormat);
  if ((bpp != 8 && bpp != 24 && bpp != 32) || s == nullptr || !RectInSurface(s, src) || f.BlendOp != AC_SRC_OVER)
    return false;
  const bool per_pixel = f.AlphaFormat & AC_SRC_ALPHA;
  // The pixel's own alpha is taken from the top byte of the raw source value, which only a 32-bit
  // source has.
  if (per_pixel && s->iBitmapFormat != BMF_32BPP) return false;
  if (dst.left > dst.right || dst.top > dst.bottom || src.left == src.right || src.top == src.bottom) return false;
  const LONG dw = dst.right - dst.left, dh = dst.bottom - dst.top;
  const LONG sw = src.right - src.left, sh = src.bottom - src.top;
  if ((x.kind == Xlate::kNone || x.kind == Xlate::kTrivial) && Bpp(s->iBitmapFormat) != bpp) return false;
  // An 8-bit target value is blended as a single channel; the deeper ones are blended byte by
  // byte.
  const int channels = bpp == 8 ? 1 : 3;
  const double a = f.SourceConstantAlpha;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG xx = 0; xx < t->sizlBitmap.cx; ++xx) {
      if (!Inside(dst, xx, y) || !InClip(t, clip, xx, y)) continue;
      const LONG sx = src.left + LONG(std::floor((2.0 * (xx - dst.left) + 1) * sw / (2.0 * dw)));
      const LONG sy = src.top + LONG(std::floor((2.0 * (y - dst.top) + 1) * sh / (2.0 * dh)));
      const uint32_t raw = Get(s, sx, sy);
      const uint32_t sval = Translate(x, raw, bpp);
      if (sval == kFail) return false;
      const uint32_t d = Get(t, xx, y);
      // Starting from the old pixel keeps the fourth byte of a 32-bit target, which the loop does
      // not visit.
      uint32_t out = d;
      for (int c = 0; c < channels; ++c) {
        const double sc = (sval >> (8 * c)) & 0xFF, dc = (d >> (8 * c)) & 0xFF;
        double v;
        if (per_pixel) {
          // The source colour is taken as already multiplied by its own alpha, so only the
          // constant alpha scales it. With source 100, pixel alpha 128, constant 255 and
          // destination 200, this is 100 + 200 * (1 - 0.502) = 199.6, stored as 200.
          v = sc * a / 255 + dc * (1 - double(raw >> 24) * a / 65025.0);
        } else {
          // Rounds in whole steps of 255: source 200 over 100 at alpha 128 gives (25600 + 12700 +
          // 127) / 255, which is 150 after the floor.
          v = std::floor((sc * a + dc * (255 - a) + 127) / 255);
        }
        out = (out & ~(0xFFu << (8 * c))) | (Round8(v) << (8 * c));
      }
      Put(t, xx, y, out);
    }
  return true;
}

bool TransparentBlt(SURFOBJ* t, const SURFOBJ* s, const Clip& clip, const Xlate& x, RECTL dst, RECTL src,
                    ULONG key) {
  const uint32_t bpp = Bpp(t->iBitmapFormat);
  if (bpp == 0 || s == nullptr || !RectInSurface(s, src) || src.left == src.right || src.top == src.bottom ||
      dst.left > dst.right || dst.top > dst.bottom)
    return false;
  if ((x.kind == Xlate::kNone || x.kind == Xlate::kTrivial) && Bpp(s->iBitmapFormat) != bpp) return false;
  const LONG dw = dst.right - dst.left, dh = dst.bottom - dst.top;
  const LONG sw = src.right - src.left, sh = src.bottom - src.top;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG xx = 0; xx < t->sizlBitmap.cx; ++xx) {
      if (!Inside(dst, xx, y) || !InClip(t, clip, xx, y)) continue;
      const LONG sx = src.left + LONG(std::floor((2.0 * (xx - dst.left) + 1) * sw / (2.0 * dw)));
      const LONG sy = src.top + LONG(std::floor((2.0 * (y - dst.top) + 1) * sh / (2.0 * dh)));
      const uint32_t raw = Get(s, sx, sy);
      // The key is compared with the raw source pixel, so it must be given in the source's format.
      // Skipped pixels are never translated and cannot cause a failure.
      if (raw == key) continue;
      const uint32_t v = Translate(x, raw, bpp);
      if (v == kFail) return false;
      Put(t, xx, y, v);
    }
  return true;
}

namespace {

// Brings a 16-bit channel down to eight bits with rounding. 0xFFFF would round to 256, hence the
// cap at 255.
uint32_t Chan8(double c16) { return static_cast<uint32_t>(std::min(255.0, std::floor(c16 / 256 + 0.5))); }

bool GradientTarget(const SURFOBJ* t) {
  const uint32_t bpp = Bpp(t->iBitmapFormat);
  return bpp == 8 || bpp == 24 || bpp == 32;
}

// Winding number of the polygons at the 28.4 point (px, py), edges half-open in y.
int Winding(const std::vector<Polygon>& polys, int64_t px, int64_t py) {
  int w = 0;
  for (const Polygon& poly : polys)
    for (size_t i = 0; i < poly.size(); ++i) {
      // The index wraps round, so an outline is closed without repeating its first point.
      const POINTFIX a = poly[i], b = poly[(i + 1) % poly.size()];
      // Skips edges that do not cross the row, horizontal ones included. Counting an end point on
      // the row as above it makes a vertex shared by two edges count properly once.
      if ((a.y <= py) == (b.y <= py)) continue;
      // Crossing at or left of the point: (py - a.y)(b.x - a.x) / (b.y - a.y) <= px - a.x.
      const int64_t lhs = (py - a.y) * int64_t(b.x - a.x), rhs = (px - a.x) * int64_t(b.y - a.y);
      // Multiplying the inequality through by b.y - a.y reverses it when the edge runs upwards.
      const bool left = b.y > a.y ? lhs <= rhs : lhs >= rhs;
      if (left) w += b.y > a.y ? 1 : -1;
    }
  return w;
}

}  // namespace

bool GradientRect(SURFOBJ* t, const Clip& clip, const Xlate& x, const TRIVERTEX& a, const TRIVERTEX& b,
                  bool vertical) {
  if (!GradientTarget(t)) return false;
  // The corners may come in either order. Only the rectangle is normalised; the colour still runs
  // from a to b.
  const RECTL r = {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG px0 = 0; px0 < t->sizlBitmap.cx; ++px0) {
      const LONG xx = px0;
      if (!Inside(r, xx, y) || !InClip(t, clip, xx, y)) continue;
      // Takes the position of the pixel centre between the vertices. The divisor is zero only when
      // the rectangle is empty, and then no pixel gets here. Over 4 columns with red going from 0
      // to 0xFF00, the first has f = 0.125 and red 32.
      const double f = vertical ? (y + 0.5 - a.y) / double(b.y - a.y) : (xx + 0.5 - a.x) / double(b.x - a.x);
      const uint32_t R = Chan8(a.Red + (double(b.Red) - a.Red) * f);
      const uint32_t G = Chan8(a.Green + (double(b.Green) - a.Green) * f);
      const uint32_t B = Chan8(a.Blue + (double(b.Blue) - a.Blue) * f);
      Put(t, xx, y, TargetValue(x, Bpp(t->iBitmapFormat), R, G, B));
    }
  return true;
}

bool GradientTriangle(SURFOBJ* t, const Clip& clip, const Xlate& x, const TRIVERTEX& a, const TRIVERTEX& b,
                      const TRIVERTEX& c) {
  if (!GradientTarget(t)) return false;
  // Whole pixels are scaled to the 28.4 units Winding works in, where a pixel centre is 16 * x +
  // 8.
  const std::vector<Polygon> tri = {{{a.x * 16, a.y * 16}, {b.x * 16, b.y * 16}, {c.x * 16, c.y * 16}}};
  const double det = double(b.x - a.x) * (c.y - a.y) - double(c.x - a.x) * (b.y - a.y);
  if (det == 0) return true;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG px0 = 0; px0 < t->sizlBitmap.cx; ++px0) {
      const LONG xx = px0;
      // Any nonzero winding counts as inside, so the vertices may run clockwise or anticlockwise.
      if (!InClip(t, clip, xx, y) || Winding(tri, 16 * int64_t(xx) + 8, 16 * int64_t(y) + 8) == 0) continue;
      const double px = xx + 0.5, py = y + 0.5;
      // The three weights add up to 1, and each is 1 at its own vertex and 0 at the other two.
      // Dividing by the signed det makes them right for either vertex order.
      const double wb = ((px - a.x) * (c.y - a.y) - (c.x - a.x) * (py - a.y)) / det;
      const double wc = ((b.x - a.x) * (py - a.y) - (px - a.x) * (b.y - a.y)) / det;
      const double wa = 1 - wb - wc;
      const uint32_t R = Chan8(wa * a.Red + wb * b.Red + wc * c.Red);
      const uint32_t G = Chan8(wa * a.Green + wb * b.Green + wc * c.Green);
      const uint32_t B = Chan8(wa * a.Blue + wb * b.Blue + wc * c.Blue);
      Put(t, xx, y, TargetValue(x, Bpp(t->iBitmapFormat), R, G, B));
    }
  return true;
}

bool FillPolygons(SURFOBJ* t, const Clip& clip, const std::vector<Polygon>& polys, bool winding,
                  const BRUSHOBJ* b, POINTL org, ULONG mix) {
  const ULONG m = mix & 0xFF;
  if (m < 1 || m > 16 || BrushAt(b, t, org, 0, 0) == kFail) return false;
  for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
    for (LONG x = 0; x < t->sizlBitmap.cx; ++x) {
      if (!InClip(t, clip, x, y)) continue;
      const int w = Winding(polys, 16 * int64_t(x) + 8, 16 * int64_t(y) + 8);
      // Two nested squares drawn in the same direction give w = 2 in the middle: winding mode
      // fills it, while the other mode sees an even count and leaves a hole.
      if (winding ? w == 0 : (w & 1) == 0) continue;
      Put(t, x, y, Mix(m, BrushAt(b, t, org, x, y), Get(t, x, y)) & DepthMask(Bpp(t->iBitmapFormat)));
    }
  return true;
}

bool Line(SURFOBJ* t, const Clip& clip, const BRUSHOBJ* b, POINTL org, LONG x0, LONG y0, LONG x1, LONG y1,
          ULONG mix) {
  const ULONG m = mix & 0xFF;
  if (m < 1 || m > 16 || BrushAt(b, t, org, 0, 0) == kFail) return false;
  const int64_t dx = x1 - x0, dy = y1 - y0;
  const bool x_major = std::llabs(dx) >= std::llabs(dy);
  // There is one step per pixel of the longer axis and the end point is left out, so joined
  // segments do not draw the shared point twice. A line of zero length draws nothing and succeeds.
  const int64_t n = x_major ? std::llabs(dx) : std::llabs(dy);
  for (int64_t i = 0; i < n; ++i) {
    int64_t x, y;
    // The minor coordinate rounds half up: floor(minor0 + i * d / n + 1/2).
    auto minor = [&](int64_t start, int64_t d) {
      // From (0, 0) to (4, 2), den is 8 and num is 4, 8, 12, 16, so y runs 0, 1, 1, 2.
      const int64_t num = 2 * i * d + n, den = 2 * n;
      // Integer division truncates towards zero, so negative values need their own form to round
      // down: -4 / 8 must give -1, not 0.
      return start + (num >= 0 ? num / den : -((-num + den - 1) / den));
    };
    if (x_major) {
      x = x0 + (dx > 0 ? i : -i);
      y = minor(y0, dy);
    } else {
      y = y0 + (dy > 0 ? i : -i);
      x = minor(x0, dx);
    }
    if (!InClip(t, clip, LONG(x), LONG(y))) continue;
    Put(t, LONG(x), LONG(y),
        Mix(m, BrushAt(b, t, org, LONG(x), LONG(y)), Get(t, LONG(x), LONG(y))) & DepthMask(Bpp(t->iBitmapFormat)));
  }
  return true;
}

bool Text(SURFOBJ* t, const Clip& clip, const std::vector<Glyph>& glyphs, const RECTL* opaque,
          const std::vector<RECTL>& extra, const BRUSHOBJ* fore, const BRUSHOBJ* back, POINTL org, ULONG mix) {
  const ULONG m = mix & 0xFF;
  const uint32_t mask = DepthMask(Bpp(t->iBitmapFormat));
  if (m < 1 || m > 16 || BrushAt(fore, t, org, 0, 0) == kFail) return false;
  if (opaque != nullptr && BrushAt(back, t, org, 0, 0) == kFail) return false;
  // The background goes in before the glyphs and is stored directly, without the mix.
  if (opaque != nullptr)
    for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
      for (LONG x = 0; x < t->sizlBitmap.cx; ++x)
        if (Inside(*opaque, x, y) && InClip(t, clip, x, y)) Put(t, x, y, BrushAt(back, t, org, x, y));
  // Glyphs and extra rectangles share this path, so both use the foreground brush, the clip and
  // the mix. A pixel covered twice is mixed twice; under exclusive or it returns to its former
  // value.
  auto plot = [&](LONG x, LONG y) {
    if (InClip(t, clip, x, y)) Put(t, x, y, Mix(m, BrushAt(fore, t, org, x, y), Get(t, x, y)) & mask);
  };
  for (const Glyph& g : glyphs) {
    // Glyph rows are padded to whole bytes, so a glyph 9 wide takes 2 bytes a row.
    const LONG stride = (g.cx + 7) / 8;
    for (LONG y = 0; y < g.cy; ++y)
      for (LONG x = 0; x < g.cx; ++x)
        if ((g.rows[size_t(y) * stride + x / 8] >> (7 - x % 8)) & 1) plot(g.at.x + x, g.at.y + y);
  }
  for (const RECTL& r : extra)
    for (LONG y = 0; y < t->sizlBitmap.cy; ++y)
      for (LONG x = 0; x < t->sizlBitmap.cx; ++x)
        if (Inside(r, x, y)) plot(x, y);
  return true;
}

}  // namespace refgdi
