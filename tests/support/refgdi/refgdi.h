// A reference renderer for the GDI engine's drawing services: every function works pixel
// by pixel from the definitions (point-in-clip test, generic pixel access, truth-table raster
// operations, double-precision resampling) and is slow on purpose. It reads and writes
// SURFOBJ bits directly and takes clips, translations and paths as plain descriptions, so
// that it shares nothing with the engine but the record layouts.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win_gdi.h"

namespace refgdi {

// No clip (all) or the union of rects.
struct Clip {
  bool all = true;
  std::vector<RECTL> rects;
};

// A colour translation. kTable: src holds target values; kIndexed: src holds 0x00BBGGRR
// entries; kBitFields: src holds the red, green and blue masks. The destination is dst_type
// (PAL_BGR, PAL_RGB, PAL_INDEXED with dst entries 0x00BBGGRR, PAL_BITFIELDS with dst masks).
struct Xlate {
  enum Kind { kNone, kTrivial, kTable, kIndexed, kBitFields, kRgb, kBgr };
  Kind kind = kNone;
  std::vector<ULONG> src;
  ULONG dst_type = PAL_BGR;
  std::vector<ULONG> dst;
};

constexpr uint32_t kFail = 0xFFFFFFFF;

uint32_t Bpp(ULONG format);
uint32_t Get(const SURFOBJ* s, LONG x, LONG y);
void Put(SURFOBJ* s, LONG x, LONG y, uint32_t v);
bool InClip(const SURFOBJ* target, const Clip& clip, LONG x, LONG y);
// A source value in the target's format, kFail when it has none.
uint32_t Translate(const Xlate& x, uint32_t v, uint32_t target_bpp);
// ROP3 and mix truth tables, bit by bit.
uint32_t Rop3(uint32_t rop, uint32_t p, uint32_t s, uint32_t d);
uint32_t Mix(uint32_t mix, uint32_t p, uint32_t d);
// The brush's value at (x, y); kFail for no brush or an unusable one.
uint32_t BrushAt(const BRUSHOBJ* b, const SURFOBJ* target, POINTL origin, LONG x, LONG y);

bool BitBlt(SURFOBJ* t, const SURFOBJ* s, const SURFOBJ* m, const Clip& clip, const Xlate& x, RECTL dst,
            POINTL src, POINTL mask_at, const BRUSHOBJ* b, POINTL org, ULONG rop4);
bool Erase(SURFOBJ* t, RECTL r, ULONG colour);
bool Paint(SURFOBJ* t, const Clip& clip, const BRUSHOBJ* b, POINTL org, ULONG mix);
// COLORONCOLOR or HALFTONE (double precision); dst may be inverted (mirror).
bool StretchBlt(SURFOBJ* t, const SURFOBJ* s, const SURFOBJ* m, const Clip& clip, const Xlate& x, POINTL ht_org,
                RECTL dst, RECTL src, POINTL mask_at, ULONG mode);
// COLORONCOLOR sampling onto the parallelogram pts (28.4), double precision.
bool PlgBlt(SURFOBJ* t, const SURFOBJ* s, const Clip& clip, const Xlate& x, const POINTFIX pts[3], RECTL src);
bool AlphaBlend(SURFOBJ* t, const SURFOBJ* s, const Clip& clip, const Xlate& x, RECTL dst, RECTL src,
                BLENDFUNCTION f);
bool TransparentBlt(SURFOBJ* t, const SURFOBJ* s, const Clip& clip, const Xlate& x, RECTL dst, RECTL src,
                    ULONG key);
bool GradientRect(SURFOBJ* t, const Clip& clip, const Xlate& x, const TRIVERTEX& a, const TRIVERTEX& b,
                  bool vertical);
bool GradientTriangle(SURFOBJ* t, const Clip& clip, const Xlate& x, const TRIVERTEX& a, const TRIVERTEX& b,
                      const TRIVERTEX& c);
// Polygons of 28.4 points; a pixel is filled when the winding number at its centre is odd
// (alternate) or non-zero.
using Polygon = std::vector<POINTFIX>;
bool FillPolygons(SURFOBJ* t, const Clip& clip, const std::vector<Polygon>& polys, bool winding,
                  const BRUSHOBJ* b, POINTL org, ULONG mix);
// A cosmetic width-1 line of whole-pixel end points, last pixel excluded.
bool Line(SURFOBJ* t, const Clip& clip, const BRUSHOBJ* b, POINTL org, LONG x0, LONG y0, LONG x1, LONG y1,
          ULONG mix);
// Glyphs: 1-bit images at positions; opaque rectangle first, extra rectangles last.
struct Glyph {
  POINTL at;  // position + origin: the image's top-left
  LONG cx, cy;
  std::vector<uint8_t> rows;  // byte-padded rows
};
bool Text(SURFOBJ* t, const Clip& clip, const std::vector<Glyph>& glyphs, const RECTL* opaque,
          const std::vector<RECTL>& extra, const BRUSHOBJ* fore, const BRUSHOBJ* back, POINTL org, ULONG mix);

}  // namespace refgdi
