// Clip objects: the public CLIPOBJ in front of a region of disjoint rectangles. Only clips
// this table knows may be complex; a rectangular clip is read from rclBounds alone, so a
// clip the driver fills itself needs nothing else.
#include <algorithm>

#include "platform/gdi/gdi_internal.h"

namespace {

struct Clip {
  CLIPOBJ co{};         // what callers see
  bool region = false;  // rects hold a region (host-made complex clip)
  std::vector<RECTL> rects;  // disjoint, in bands top down, left to right
  std::vector<RECTL> order;  // the enumeration under way
  size_t next = 0;
};

gdi::LiveSet<Clip>& Table() {
  static gdi::LiveSet<Clip> t;
  return t;
}

Clip* Known(CLIPOBJ* clip) { return Table().Find(clip); }

CLIPOBJ* Register(Clip* c) {
  Table().Add(&c->co, c);
  return &c->co;
}

// The union of rects as disjoint rectangles: each band between two successive edges holds
// the merged runs of the rectangles spanning it.
std::vector<RECTL> Disjoint(const RECTL* rects, ULONG count) {
  std::vector<LONG> ys;
  for (ULONG i = 0; i < count; ++i) {
    if (gdi::Empty(rects[i])) continue;
    ys.push_back(rects[i].top);
    ys.push_back(rects[i].bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<RECTL> out;
  std::vector<std::pair<LONG, LONG>> runs;
  for (size_t b = 0; b + 1 < ys.size(); ++b) {
    runs.clear();
    for (ULONG i = 0; i < count; ++i)
      if (!gdi::Empty(rects[i]) && rects[i].top <= ys[b] && rects[i].bottom >= ys[b + 1])
        runs.emplace_back(rects[i].left, rects[i].right);
    std::sort(runs.begin(), runs.end());
    for (size_t i = 0; i < runs.size();) {
      LONG l = runs[i].first, r = runs[i].second;
      size_t j = i + 1;
      for (; j < runs.size() && runs[j].first <= r; ++j) r = std::max(r, runs[j].second);
      out.push_back({l, ys[b], r, ys[b + 1]});
      i = j;
    }
  }
  return out;
}

}  // namespace

CLIPOBJ* EngCreateClip() {
  auto* c = new Clip;
  c->co.iDComplexity = DC_TRIVIAL;
  c->co.iFComplexity = FC_RECT;
  c->co.iMode = TC_RECTANGLES;
  return Register(c);
}

CLIPOBJ* RarivaGdiCreateComplexClip(const RECTL* rects, ULONG count) {
  if (rects == nullptr && count != 0) return nullptr;
  auto* c = new Clip;
  c->rects = Disjoint(rects, count);
  c->region = true;
  c->co.iDComplexity = DC_COMPLEX;
  c->co.iFComplexity = FC_COMPLEX;
  c->co.iMode = TC_RECTANGLES;
  c->co.rclBounds = gdi::ClipBounds(c->rects);
  return Register(c);
}

void EngDeleteClip(CLIPOBJ* clip) {
  if (clip == nullptr) return;
  delete Table().Remove(clip);
}

ULONG CLIPOBJ_cEnumStart(CLIPOBJ* clip, BOOL, ULONG type, ULONG direction, ULONG limit) {
  if (clip == nullptr || type != CT_RECTANGLES) return 0;
  Clip* c = Known(clip);
  if (c == nullptr) return clip->iDComplexity == DC_COMPLEX ? 0 : 1;  // rclBounds alone
  if (clip->iDComplexity == DC_COMPLEX && c->region) {
    c->order = c->rects;
  } else if (clip->iDComplexity == DC_COMPLEX) {
    c->order.clear();  // a complex clip without a region has nothing to enumerate
  } else {
    c->order.assign(1, clip->rclBounds);
  }
  const bool up = direction == CD_RIGHTUP || direction == CD_LEFTUP;
  const bool left = direction == CD_LEFTDOWN || direction == CD_LEFTUP;
  std::sort(c->order.begin(), c->order.end(), [&](const RECTL& a, const RECTL& b) {
    if (a.top != b.top) return up ? a.top > b.top : a.top < b.top;
    return left ? a.left > b.left : a.left < b.left;
  });
  c->next = 0;
  const ULONG n = static_cast<ULONG>(c->order.size());
  return limit != 0 && n > limit ? kClipEnumTooMany : n;
}

BOOL CLIPOBJ_bEnum(CLIPOBJ* clip, ULONG bytes, ULONG* out) {
  if (clip == nullptr || out == nullptr || bytes < sizeof(ENUMRECTS)) return FALSE;
  auto* e = reinterpret_cast<ENUMRECTS*>(out);
  const size_t room = (bytes - offsetof(ENUMRECTS, arcl)) / sizeof(RECTL);
  Clip* c = Known(clip);
  if (c == nullptr) {
    e->c = clip->iDComplexity == DC_COMPLEX ? 0 : 1;
    if (e->c) e->arcl[0] = clip->rclBounds;
    return FALSE;
  }
  ULONG n = 0;
  for (; n < room && c->next < c->order.size(); ++n) e->arcl[n] = c->order[c->next++];
  e->c = n;
  return c->next < c->order.size() ? TRUE : FALSE;
}

namespace gdi {

bool ClipRects(const SURFOBJ* target, CLIPOBJ* clip, const RECTL& within, std::vector<RECTL>* out) {
  out->clear();
  const RECTL base = Intersect(Bounds(target), within);
  if (clip == nullptr || clip->iDComplexity == DC_TRIVIAL) {
    if (!Empty(base)) out->push_back(base);
    return true;
  }
  if (clip->iDComplexity == DC_RECT) {
    const RECTL r = Intersect(base, clip->rclBounds);
    if (!Empty(r)) out->push_back(r);
    return true;
  }
  if (clip->iDComplexity != DC_COMPLEX) return false;
  Clip* c = Known(clip);
  if (c == nullptr || !c->region) return false;
  for (const RECTL& r : c->rects) {
    const RECTL v = Intersect(base, r);
    if (!Empty(v)) out->push_back(v);
  }
  return true;
}

}  // namespace gdi
