// Paths, lines and text: filled paths by the centre rule in exact 28.4 arithmetic, cosmetic
// one-pixel lines by an integer DDA, text from the 1-bit glyph images GDI hands over. Wide,
// geometric and styled lines are refused: nothing here would draw them right.
#include <algorithm>

#include "platform/gdi/gdi_internal.h"

using gdi::Refuse;

namespace {

// Callers hold the address of po, which is also the key in Paths(). The records point into the
// inner vectors of points, so those must not change once the records are built.
struct Path {
  PATHOBJ po{};  // what callers see
  std::vector<FLONG> flags;
  std::vector<std::vector<POINTFIX>> points;
  std::vector<PATHDATA> records;  // point at points
  size_t next = 0;
};

gdi::LiveSet<Path>& Paths() {
  static gdi::LiveSet<Path> t;
  return t;
}

// The pointer serves only as a lookup key and is not dereferenced, so a PATHOBJ that
// RarivaGdiCreatePath did not make yields null.
Path* KnownPath(PATHOBJ* p) { return Paths().Find(p); }

// Béziers become 2^k chords, k the least with chords of at most 4 pixels by the control
// polygon's length (k <= 6); the points are the curve's exact values rounded to 28.4.
constexpr int64_t kChordFix = 4 * 16;
constexpr int kMaxSplit = 64;

// p0 is not written out, because the caller already has it as the figure's last point. Lengths are
// in sixteenths of a pixel: a control polygon of 200 (12.5 pixels) exceeds 64 and 128 but not 256,
// so it gets 4 chords.
void Flatten(POINTFIX p0, POINTFIX p1, POINTFIX p2, POINTFIX p3, std::vector<POINTFIX>* out) {
  auto dist = [](POINTFIX a, POINTFIX b) {
    return std::max(std::abs(int64_t(a.x) - b.x), std::abs(int64_t(a.y) - b.y));
  };
  const int64_t len = dist(p0, p1) + dist(p1, p2) + dist(p2, p3);
  int64_t n = 1;
  while (n < kMaxSplit && len > n * kChordFix) n *= 2;
  // Putting the Bernstein weights over the common denominator n^3 keeps each sum an exact integer
  // until the one rounding at the end.
  const int64_t n3 = n * n * n;
  auto at = [&](int64_t i, int64_t a, int64_t b, int64_t c, int64_t d) {
    const int64_t j = n - i;
    const int64_t num = j * j * j * a + 3 * j * j * i * b + 3 * j * i * i * c + i * i * i * d;
    // Adding half the denominator and taking the floor rounds halves up for both signs. Division
    // truncates towards zero, so the negative branch builds the floor by hand: 1.5 gives 2 and
    // -1.5 gives -1.
    const int64_t twice = 2 * num + n3;
    return LONG(twice >= 0 ? twice / (2 * n3) : -((-twice + 2 * n3 - 1) / (2 * n3)));
  };
  // At i = n only the last term is left and the result is exactly p3, so the next curve starts
  // where this one ended.
  for (int64_t i = 1; i <= n; ++i) out->push_back({at(i, p0.x, p1.x, p2.x, p3.x), at(i, p0.y, p1.y, p2.y, p3.y)});
}

struct Figure {
  std::vector<POINTFIX> pts;
  bool closed = false;
};

// The path's subpaths with Béziers flattened; FALSE for records that do not form subpaths.
bool Figures(PATHOBJ* path, std::vector<Figure>* out) {
  Path* p = KnownPath(path);
  if (p == nullptr) return false;
  out->clear();
  for (size_t i = 0; i < p->records.size(); ++i) {
    const PATHDATA& d = p->records[i];
    size_t k = 0;
    if (d.flags & PD_BEGINSUBPATH) {
      // Refusing an empty start record means every figure holds at least one point, which the
      // Bézier branch and the closing edges rely on.
      if (d.count == 0) return false;
      out->push_back({});
      out->back().pts.push_back(d.pptfx[0]);
      k = 1;
    } else if (out->empty()) {
      return false;
    }
    // A record without PD_BEGINSUBPATH continues the latest figure. The reference is taken after
    // the push_back above, which may move the figures in memory.
    Figure& f = out->back();
    if (d.flags & PD_BEZIERS) {
      // After the start point, curve points must come in threes: two control points and an end
      // point.
      if ((d.count - k) % 3 != 0) return false;
      for (; k + 2 < d.count; k += 3) Flatten(f.pts.back(), d.pptfx[k], d.pptfx[k + 1], d.pptfx[k + 2], &f.pts);
    } else {
      for (; k < d.count; ++k) f.pts.push_back(d.pptfx[k]);
    }
    // Only StrokeFigures reads closed; a fill joins the last point to the first in every figure.
    if ((d.flags & PD_ENDSUBPATH) && (d.flags & PD_CLOSEFIGURE)) f.closed = true;
  }
  return true;
}

struct SpanPaint {
  SURFOBJ* target;
  uint32_t bpp;
  const std::vector<RECTL>* rects;
  gdi::RopInput in;
};

// The callback for ScanPolygons, which knows only the clip's bounds: each span is cut here against
// every clip rectangle. The rectangles are disjoint, so no pixel is drawn twice by one span, which
// matters for mixes that read the target.
void PaintSpan(void* context, LONG y, LONG x0, LONG x1) {
  SpanPaint& s = *static_cast<SpanPaint*>(context);
  for (const RECTL& r : *s.rects)
    if (y >= r.top && y < r.bottom) gdi::RopSpan(s.target, s.bpp, y, std::max(x0, r.left), std::min(x1, r.right), s.in);
}

// What the path, line and text calls draw with: the brush through the mix, within the clip.
struct Job {
  gdi::Brush brush;
  std::vector<RECTL> rects;
  // Prepare makes this point at the rects and brush of the same Job, hence the deleted copy: a
  // copy would still point into the original.
  SpanPaint paint{};
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
};

// Null when the job can be drawn, else what stands in the way.
const char* Prepare(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* origin, MIX mix, Job* job) {
  if (!gdi::Drawable(target)) return "target";
  const uint32_t rop = gdi::MixRop3(mix);
  if (rop == gdi::kFail) return "mix";
  // A mix that ignores the pattern needs no brush, so even a null one passes then.
  const bool use_p = gdi::RopUsesPattern(rop);
  if (use_p && !gdi::MakeBrush(brush, target, origin, &job->brush)) return "brush";
  if (!gdi::ClipRects(target, clip, gdi::Bounds(target), &job->rects)) return "clip";
  job->paint.target = target;
  job->paint.bpp = gdi::FormatBits(target->iBitmapFormat);
  job->paint.rects = &job->rects;
  // There is no mask here, so both ROP3 codes carry the same mix.
  job->paint.in.fore = job->paint.in.back = rop;
  job->paint.in.brush = use_p ? &job->brush : nullptr;
  return nullptr;
}

BOOL FillFigures(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* origin, MIX mix,
                 FLONG options) {
  Job job;
  if (const char* why = Prepare(target, clip, brush, origin, mix, &job)) return Refuse(why);
  std::vector<Figure> figures;
  if (!Figures(path, &figures)) return Refuse("fill: path");
  std::vector<gdi::Edge> edges;
  // The modulo adds the edge from the last point back to the first, so open figures are filled as
  // if closed.
  for (const Figure& f : figures)
    for (size_t i = 0; i < f.pts.size(); ++i) edges.push_back({f.pts[i], f.pts[(i + 1) % f.pts.size()]});
  gdi::ScanPolygons(edges, (options & FP_WINDINGMODE) != 0, gdi::ClipBounds(job.rects), PaintSpan, &job.paint);
  return TRUE;
}

bool InRects(const std::vector<RECTL>& rects, LONG x, LONG y) {
  for (const RECTL& r : rects)
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  return false;
}

// A cosmetic line from (x0, y0) towards (x1, y1), the last pixel left out. The minor
// coordinate is minor0 + floor((2 i d + n) / (2 n)) (half rounds up), stepped by its remainder.
void DrawLine(const SpanPaint& paint, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  // 64-bit arithmetic keeps the difference of two far-apart 32-bit coordinates from overflowing.
  // Lines at exactly 45 degrees count as x-major.
  const int64_t dx = x1 - x0, dy = y1 - y0;
  const bool x_major = std::llabs(dx) >= std::llabs(dy);
  const int64_t n = x_major ? std::llabs(dx) : std::llabs(dy);
  if (n == 0) return;
  const int64_t d = x_major ? dy : dx, step = (x_major ? dx : dy) > 0 ? 1 : -1;
  const int64_t den = 2 * n;
  int64_t major = x_major ? x0 : y0, minor = x_major ? y0 : x0;
  // From (0, 0) to (4, 1), n is 4 and rem starts at 4 of 8. It goes to 6, then to 8, which wraps
  // to 0 and moves minor to 1; the pixels are (0,0), (1,0), (2,1), (3,1).
  int64_t rem = n;  // the remainder of (2 i d + n) over 2n, kept in [0, 2n)
  for (int64_t i = 0; i < n; ++i) {
    const int64_t x = x_major ? major : minor, y = x_major ? minor : major;
    // The range test must come before the narrowing to LONG. A pixel inside a rectangle lies below
    // its right edge, so x + 1 cannot overflow.
    if (x >= INT32_MIN && x <= INT32_MAX && y >= INT32_MIN && y <= INT32_MAX && InRects(*paint.rects, LONG(x), LONG(y)))
      gdi::RopSpan(paint.target, paint.bpp, LONG(y), LONG(x), LONG(x) + 1, paint.in);
    major += step;
    // d is at most n in size, so rem moves by no more than one full denominator and the loops
    // below correct it at most once a step.
    rem += 2 * d;
    while (rem >= den) rem -= den, ++minor;
    while (rem < 0) rem += den, --minor;
  }
}

// A null line means the default thin one. The geometric test comes before the width is read,
// because elWidth is a union that holds a float for geometric lines and an integer for cosmetic
// ones.
bool CosmeticThin(const LINEATTRS* line) {
  if (line == nullptr) return true;
  if (line->fl & (LA_GEOMETRIC | LA_ALTERNATE | LA_STYLED)) return false;
  if (line->cstyle != 0 || line->pstyle != nullptr) return false;
  return line->elWidth.l <= 1;
}

BOOL StrokeFigures(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* origin,
                   LINEATTRS* line, MIX mix) {
  if (!CosmeticThin(line)) return Refuse("stroke: wide, geometric or styled lines are not drawn");
  Job job;
  if (const char* why = Prepare(target, clip, brush, origin, mix, &job)) return Refuse(why);
  std::vector<Figure> figures;
  if (!Figures(path, &figures)) return Refuse("stroke: path");
  // Rounds 28.4 to the nearest pixel, halves up: 24 (1.5) gives 2 and -24 gives -1. Widening first
  // keeps the added 8 from overflowing.
  auto px = [](FIX v) { return (int64_t(v) + 8) >> 4; };
  for (const Figure& f : figures) {
    // DrawLine leaves out its last pixel, so a point shared by two segments is drawn once, by the
    // segment that starts there. The end pixel of an open figure stays undrawn.
    for (size_t i = 0; i + 1 < f.pts.size(); ++i)
      DrawLine(job.paint, px(f.pts[i].x), px(f.pts[i].y), px(f.pts[i + 1].x), px(f.pts[i + 1].y));
    if (f.closed && f.pts.size() > 1)
      DrawLine(job.paint, px(f.pts.back().x), px(f.pts.back().y), px(f.pts[0].x), px(f.pts[0].y));
  }
  return TRUE;
}

}  // namespace

// The points are copied, so the caller's arrays may go afterwards. Records are built in a second
// pass, once points has stopped growing, so that their pointers hold for the life of the path.
PATHOBJ* RarivaGdiCreatePath(const PATHDATA* records, ULONG count) {
  if (records == nullptr && count != 0) return nullptr;
  auto* p = new Path;
  for (ULONG i = 0; i < count; ++i) {
    if (records[i].count != 0 && records[i].pptfx == nullptr) {
      delete p;
      return nullptr;
    }
    p->flags.push_back(records[i].flags);
    p->points.emplace_back(records[i].pptfx, records[i].pptfx + records[i].count);
    if (records[i].flags & PD_BEZIERS) p->po.fl |= 1;  // PO_BEZIERS
    p->po.cCurves += records[i].count;
  }
  for (ULONG i = 0; i < count; ++i)
    p->records.push_back({p->flags[i], ULONG(p->points[i].size()), p->points[i].data()});
  std::vector<Figure> check;
  // Listed before the check because Figures finds the path through Paths(). On failure
  // RarivaGdiDeletePath both unlists and frees it.
  Paths().Add(&p->po, p);
  if (!Figures(&p->po, &check)) {
    RarivaGdiDeletePath(&p->po);
    return nullptr;
  }
  return &p->po;
}

void RarivaGdiDeletePath(PATHOBJ* path) {
  // Unlisting comes first, so no later lookup can find freed memory. An unknown path gives null,
  // and deleting that does nothing.
  delete Paths().Remove(path);
}

void PATHOBJ_vEnumStart(PATHOBJ* path) {
  if (Path* p = KnownPath(path)) p->next = 0;
}

// The result tells whether more records follow, not whether data was filled. A path of two records
// gives TRUE, then FALSE with the second record, then FALSE with a zeroed one. The points handed
// out belong to the path and last until it is deleted.
BOOL PATHOBJ_bEnum(PATHOBJ* path, PATHDATA* data) {
  if (data == nullptr) return FALSE;
  *data = {};
  Path* p = KnownPath(path);
  if (p == nullptr || p->next >= p->records.size()) return FALSE;
  *data = p->records[p->next++];
  return p->next < p->records.size() ? TRUE : FALSE;
}

// Nothing to rewind: STROBJ_bEnum keeps no position and hands out the same array each time.
void STROBJ_vEnumStart(STROBJ*) {}

BOOL STROBJ_bEnum(STROBJ* text, ULONG* count, GLYPHPOS** glyphs) {
  // GDI's string objects hand all their glyphs at once.
  if (count != nullptr) *count = text != nullptr && text->pgp != nullptr ? text->cGlyphs : 0;
  if (glyphs != nullptr) *glyphs = text != nullptr ? text->pgp : nullptr;
  return FALSE;
}

BOOL EngFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brush_origin, MIX mix,
                 FLONG options) {
  gdi::EngTimer timer;
  return FillFigures(target, path, clip, brush, brush_origin, mix, options);
}

BOOL EngStrokePath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ*, BRUSHOBJ* brush, POINTL* brush_origin,
                   LINEATTRS* line, MIX mix) {
  gdi::EngTimer timer;
  return StrokeFigures(target, path, clip, brush, brush_origin, line, mix);
}

BOOL EngStrokeAndFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ*, BRUSHOBJ* stroke,
                          LINEATTRS* line, BRUSHOBJ* fill, POINTL* brush_origin, MIX mix, FLONG options) {
  gdi::EngTimer timer;
  // Refuse before filling, so that a stroke that cannot be drawn leaves nothing half done.
  if (!CosmeticThin(line)) return Refuse("stroke: wide, geometric or styled lines are not drawn");
  if (!FillFigures(target, path, clip, fill, brush_origin, mix, options)) return FALSE;
  // The outline is drawn with the foreground mix as a plain copy of the stroke brush.
  return StrokeFigures(target, path, clip, stroke, brush_origin, line, R2_COPYPEN);
}

BOOL EngLineTo(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, LONG x1, LONG y1, LONG x2, LONG y2, RECTL*,
               MIX mix) {
  gdi::EngTimer timer;
  Job job;
  if (const char* why = Prepare(target, clip, brush, nullptr, mix, &job)) return Refuse(why);
  // The coordinates are whole pixels already, unlike the 28.4 points of a path, so they go in
  // unrounded.
  DrawLine(job.paint, x1, y1, x2, y2);
  return TRUE;
}

BOOL EngTextOut(SURFOBJ* target, STROBJ* text, FONTOBJ*, CLIPOBJ* clip, RECTL* extra, RECTL* opaque_rect,
                BRUSHOBJ* fore, BRUSHOBJ* opaque, POINTL* brush_origin, MIX mix) {
  gdi::EngTimer timer;
  if (text == nullptr || (text->cGlyphs != 0 && text->pgp == nullptr)) return Refuse("text: glyphs");
  Job job;
  if (const char* why = Prepare(target, clip, fore, brush_origin, mix, &job)) return Refuse(why);
  gdi::Brush back;
  if (opaque_rect != nullptr && !gdi::MakeBrush(opaque, target, brush_origin, &back)) return Refuse("text: opaque brush");
  // Every glyph is checked before the background is painted, so a missing image refuses the call
  // with the target untouched.
  for (ULONG i = 0; i < text->cGlyphs; ++i)
    if (text->pgp[i].pgdf == nullptr || text->pgp[i].pgdf->pgb == nullptr) return Refuse("text: glyph image");
  if (opaque_rect != nullptr) {
    std::vector<RECTL> under;
    if (!gdi::ClipRects(target, clip, *opaque_rect, &under)) return Refuse("text: clip");
    gdi::RopInput in;
    // 0xF0 is the ROP3 that copies the pattern, so the background takes the opaque brush whatever
    // the text's mix is.
    in.fore = in.back = 0xF0;
    in.brush = &back;
    gdi::RunRop(target, under, in);
  }
  for (ULONG i = 0; i < text->cGlyphs; ++i) {
    const GLYPHPOS& g = text->pgp[i];
    const GLYPHBITS* gb = g.pgdf->pgb;
    // ptlOrigin is the offset from the glyph's position to the top left corner of its image.
    const LONG gx = g.ptl.x + gb->ptlOrigin.x, gy = g.ptl.y + gb->ptlOrigin.y;
    // Glyph rows are padded to whole bytes only, not to 32 bits as in bitmaps: a glyph 9 pixels
    // wide takes 2 bytes a row.
    const LONG stride = (gb->sizlBitmap.cx + 7) / 8;
    const RECTL box = {gx, gy, gx + gb->sizlBitmap.cx, gy + gb->sizlBitmap.cy};
    for (const RECTL& r : job.rects) {
      // Clipping to the box keeps x - gx and y - gy inside the glyph's image, so the bit lookup
      // needs no test of its own. The leftmost pixel is the top bit: column 10 is bit 5 of byte 1.
      const RECTL v = gdi::Intersect(r, box);
      for (LONG y = v.top; y < v.bottom; ++y) {
        const uint8_t* bits = gb->aj + size_t(y - gy) * size_t(stride);
        for (LONG x = v.left; x < v.right; ++x)
          if ((bits[(x - gx) >> 3] >> (7 - ((x - gx) & 7))) & 1) gdi::RopSpan(target, job.paint.bpp, y, x, x + 1, job.paint.in);
      }
    }
  }
  // Underlines and strike-outs: rectangles up to an all-zero one.
  for (const RECTL* e = extra; e != nullptr && (e->left | e->top | e->right | e->bottom) != 0; ++e) {
    std::vector<RECTL> part;
    if (!gdi::ClipRects(target, clip, *e, &part)) return Refuse("text: clip");
    // These take the text's own brush and mix, not the opaque brush.
    gdi::RunRop(target, part, job.paint.in);
  }
  return TRUE;
}
