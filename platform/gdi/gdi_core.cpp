// The pieces every drawing service shares: surfaces and rectangles, colour models, brushes,
// the raster-operation core, the polygon scan and the time counter.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/gdi/gdi_internal.h"

namespace gdi {
namespace {

// Reduces pixels, colours and shapes to a few common forms, so that drawing code needs few cases
// of its own for each bitmap format. A colour model is made once for a target and then converts
// pixel values to RGB and back. A raster operation goes through RunRop to RopSpan, which takes a
// fast loop or evaluates the ROP3 pixel by pixel. ScanPolygons turns edges into pixel runs and
// leaves the drawing to the caller's function. Timer depth and last refusal belong to the thread;
// the time total and the general-path switch are shared by the process.
std::atomic<uint64_t> g_eng_nanoseconds{0};
// How many EngTimer objects are alive on this thread; only the one that finds 0 measures.
thread_local int t_eng_depth = 0;
thread_local const char* t_last_refusal = "";
std::atomic<bool> g_general_only{false};

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The weights add up to 16, so white stays 255: (9 + 5 + 2) * 255 >> 4 = 255.
uint32_t Grey(uint32_t r, uint32_t g, uint32_t b) { return (9 * g + 5 * r + 2 * b) >> 4; }

uint32_t NearestEntry(const std::vector<ULONG>& pal, uint32_t r, uint32_t g, uint32_t b) {
  uint32_t best = 0;
  uint64_t best_d = UINT64_MAX;
  for (size_t i = 0; i < pal.size(); ++i) {
    const int dr = int(pal[i] & 0xFF) - int(r), dg = int((pal[i] >> 8) & 0xFF) - int(g),
              db = int((pal[i] >> 16) & 0xFF) - int(b);
    const uint64_t d = uint64_t(dr * dr) + uint64_t(dg * dg) + uint64_t(db * db);
    // The strict comparison lets the lowest index win when two entries are equally near.
    if (d < best_d) best_d = d, best = static_cast<uint32_t>(i);
  }
  return best;
}

// The 8 x 8 ordered-dither threshold (0 ... 63) at (x, y).
uint32_t Threshold(LONG x, LONG y) {
  static const uint8_t kMatrix[8][8] = {
      {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
      {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
      {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
  // Masking with 7 also works for negative coordinates (-1 gives 7), so the pattern repeats
  // without a seam and stays fixed to the target's coordinates.
  return kMatrix[y & 7][x & 7];
}

}  // namespace

uint32_t FormatBits(ULONG format) {
  switch (format) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    // 0 marks an unsupported format, and Drawable refuses a surface on that answer.
    default: return 0;
  }
}

bool Drawable(const SURFOBJ* s) {
  return s != nullptr && s->pvScan0 != nullptr && FormatBits(s->iBitmapFormat) != 0 && s->sizlBitmap.cx > 0 &&
         s->sizlBitmap.cy > 0;
}

RECTL Intersect(const RECTL& a, const RECTL& b) {
  RECTL r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
  // An empty overlap becomes all zeros, so no caller sees inverted edges.
  if (Empty(r)) r = {0, 0, 0, 0};
  return r;
}

// An empty rectangle inside the surface passes, so callers that need pixels must check the size
// themselves.
bool Within(const SURFOBJ* s, const RECTL& r) {
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= s->sizlBitmap.cx &&
         r.bottom <= s->sizlBitmap.cy;
}

// Compares the address ranges of the two pixel buffers, so two surface objects over the same
// memory count as the same bits even when their pvScan0 differ.
bool SameBits(const SURFOBJ* a, const SURFOBJ* b) {
  if (a == nullptr || b == nullptr) return false;
  const uint8_t* a0 = static_cast<const uint8_t*>(a->pvScan0);
  const uint8_t* b0 = static_cast<const uint8_t*>(b->pvScan0);
  const ptrdiff_t alen = ptrdiff_t(std::abs(a->lDelta)) * a->sizlBitmap.cy;
  const ptrdiff_t blen = ptrdiff_t(std::abs(b->lDelta)) * b->sizlBitmap.cy;
  // With a negative lDelta, pvScan0 is the row at the highest address. Three rows of 4 bytes with
  // pvScan0 at 100 start at 100 - 12 + 4 = 92 and end before 104.
  const uint8_t* alo = a->lDelta < 0 ? a0 - alen + std::abs(a->lDelta) : a0;
  const uint8_t* blo = b->lDelta < 0 ? b0 - blen + std::abs(b->lDelta) : b0;
  return alo < blo + blen && blo < alo + alen;
}

RECTL ClipBounds(const std::vector<RECTL>& rects) {
  if (rects.empty()) return {0, 0, 0, 0};
  RECTL b = rects[0];
  for (const RECTL& r : rects) {
    b.left = std::min(b.left, r.left), b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right), b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

void MakeColourModel(const SURFOBJ* target, XLATEOBJ* xlate, ColourModel* m) {
  m->bpp = FormatBits(target->iBitmapFormat);
  m->palette = nullptr;
  m->dst_type = xlate != nullptr ? DestinationType(xlate, &m->palette) : PAL_BGR;
  // Above 8 bits a pixel holds its colour directly, so a palette is kept only for indexed targets.
  // After this a non-null palette has at least one entry.
  if (m->palette != nullptr && (m->palette->empty() || m->bpp > 8)) m->palette = nullptr;
  m->grey_palette = false;
  if (m->palette != nullptr) {
    m->grey_palette = std::all_of(m->palette->begin(), m->palette->end(), [](ULONG e) {
      return (e & 0xFF) == ((e >> 8) & 0xFF) && (e & 0xFF) == ((e >> 16) & 0xFF);
    });
    if (m->grey_palette) {
      // FromRgb reduces a colour to one grey level for such a palette, so 256 searches done here
      // replace a palette search for each pixel.
      m->grey_index.resize(256);
      for (uint32_t k = 0; k < 256; ++k) m->grey_index[k] = NearestEntry(*m->palette, k, k, k);
    }
  }
}

void ToRgb(const ColourModel& m, uint32_t v, uint32_t rgb[3]) {
  if (m.palette != nullptr) {
    // An index past the end of the palette reads as black.
    const ULONG e = v < m.palette->size() ? (*m.palette)[v] : 0;
    rgb[0] = e & 0xFF, rgb[1] = (e >> 8) & 0xFF, rgb[2] = (e >> 16) & 0xFF;
    return;
  }
  switch (m.bpp) {
    case 1: rgb[0] = rgb[1] = rgb[2] = v ? 255 : 0; return;
    // 17 spreads 0 ... 15 over the full range: 15 * 17 = 255.
    case 4: rgb[0] = rgb[1] = rgb[2] = v * 17; return;
    case 8: rgb[0] = rgb[1] = rgb[2] = v; return;
    default:
      if (m.dst_type == PAL_RGB) {
        rgb[0] = v & 0xFF, rgb[1] = (v >> 8) & 0xFF, rgb[2] = (v >> 16) & 0xFF;
      } else {
        rgb[0] = (v >> 16) & 0xFF, rgb[1] = (v >> 8) & 0xFF, rgb[2] = v & 0xFF;
      }
  }
}

uint32_t FromRgb(const ColourModel& m, uint32_t r, uint32_t g, uint32_t b) {
  if (m.bpp <= 8) {
    if (m.palette == nullptr) return Grey(r, g, b);
    if (m.grey_palette) return m.grey_index[Grey(r, g, b)];
    return NearestEntry(*m.palette, r, g, b);
  }
  return m.dst_type == PAL_RGB ? r | (g << 8) | (b << 16) : (r << 16) | (g << 8) | b;
}

uint32_t FromRgbDithered(const ColourModel& m, uint32_t r, uint32_t g, uint32_t b, LONG x, LONG y) {
  const uint32_t levels = (1u << m.bpp) - 1;
  // The grey level scaled to the target's levels, times 255. At 1 bpp, grey 128 gives q = 128 and
  // level 0 with remainder 128; 128 * 128 = 16384 beats (2T + 1) * 255 for T up to 31, so half of
  // each 8 x 8 tile is set. White leaves no remainder, so the level cannot pass the highest one.
  const uint32_t q = Grey(r, g, b) * levels;
  // Round the level up where the remainder beats the threshold (both scaled to 0 ... 255 * 128).
  const uint32_t level = q / 255 + ((q % 255) * 128 > (2 * Threshold(x, y) + 1) * 255 ? 1 : 0);
  if (m.palette == nullptr) return level;
  // Palette entries are matched by colour and not by level, so the level goes back to 0 ... 255
  // first.
  const uint32_t k = level * 255 / levels;
  return m.grey_palette ? m.grey_index[k] : NearestEntry(*m.palette, k, k, k);
}

bool MakeBrush(BRUSHOBJ* b, const SURFOBJ* target, const POINTL* origin, Brush* out) {
  if (b == nullptr) return false;
  out->bpp = FormatBits(target->iBitmapFormat);
  out->origin = origin != nullptr ? *origin : POINTL{0, 0};
  // Only the three public fields are read: drivers pass bare brush records.
  if (b->iSolidColor != kPatternBrush) {
    out->solid = true;
    out->colour = b->iSolidColor & DepthMask(out->bpp);
    return true;
  }
  // The pattern's pixels are used without translation, so its format must equal the target's. The
  // brush keeps only a pointer to the pattern, which must outlive it.
  const auto* p = static_cast<const ENGBRUSH*>(b->pvRbrush);
  if (p == nullptr || p->iBitmapFormat != target->iBitmapFormat || p->sizlPattern.cx <= 0 ||
      p->sizlPattern.cy <= 0 || p->pvScan0 == nullptr)
    return false;
  out->solid = false;
  out->pattern = p;
  return true;
}

uint32_t MixRop3(ULONG mix) {
  const ULONG m = mix & 0xFF;
  // A binary mix runs from 1 to 16 and its truth table is the value minus 1; anything else is
  // refused with kFail.
  if (m < 1 || m > 16) return kFail;
  // Mix bit (2P + D) becomes ROP3 bits (4P + 2S + D) for both values of S.
  uint32_t rop = 0;
  // R2_COPYPEN is 13, so the table is 12 = 1100 in binary: only the two P = 1 bits are set, which
  // gives ROP3 bits 4 to 7, or 0xF0.
  for (uint32_t p = 0; p < 2; ++p)
    for (uint32_t d = 0; d < 2; ++d)
      if (((m - 1) >> (2 * p + d)) & 1) rop |= (1u << (4 * p + d)) | (1u << (4 * p + 2 + d));
  return rop;
}

namespace {

// Bitwise ROP3 as a sum of its minterms.
inline uint32_t EvalRop3(uint32_t rop, uint32_t p, uint32_t s, uint32_t d) {
  // These cases give the same result as the loop below without its eight steps. The inverting ones
  // set bits above the pixel depth, so the caller has to mask the result.
  switch (rop) {
    case 0x00: return 0;
    case 0xFF: return 0xFFFFFFFF;
    case 0xCC: return s;
    case 0xF0: return p;
    case 0xAA: return d;
    case 0x55: return ~d;
    case 0x33: return ~s;
    case 0x0F: return ~p;
    case 0x66: return s ^ d;
    case 0x5A: return p ^ d;
    case 0x88: return s & d;
    case 0xEE: return s | d;
    default: break;
  }
  uint32_t out = 0;
  // Bit i of the ROP3 is the result for P = i bit 2, S = i bit 1 and D = i bit 0. Each set bit
  // adds the positions where the three operands have just that combination.
  for (uint32_t i = 0; i < 8; ++i)
    if ((rop >> i) & 1) out |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  return out;
}

void FillSpanFast(uint8_t* row, uint32_t bpp, LONG x0, LONG x1, uint32_t v) {
  switch (bpp) {
    case 8: std::memset(row + x0, int(v & 0xFF), size_t(x1 - x0)); return;
    case 24: {
      uint8_t* p = row + 3 * size_t(x0);
      const uint8_t c[3] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
      // Three equal bytes make the span one repeated byte, which memset can fill.
      if (c[0] == c[1] && c[1] == c[2]) {
        std::memset(p, c[0], 3 * size_t(x1 - x0));
        return;
      }
      const size_t n = size_t(x1 - x0) * 3;
      size_t done = std::min<size_t>(n, 3);
      std::memcpy(p, c, done);
      while (done < n) {  // double the filled part each time
        // The step is never longer than the filled part, so the two memcpy ranges do not overlap.
        // Five pixels are 15 bytes and fill up as 3, 6, 12, 15.
        const size_t step = std::min(done, n - done);
        std::memcpy(p + done, p, step);
        done += step;
      }
      return;
    }
    default:
      for (LONG x = x0; x < x1; ++x) PutPixel(row, bpp, x, v);
  }
}

// Source values (one a pixel, from x0 on) written over [x0, x1): SRCCOPY without a mask.
void CopySpanFast(uint8_t* row, uint32_t bpp, LONG x0, LONG x1, const uint32_t* src, uint32_t depth) {
  const size_t n = size_t(x1 - x0);
  switch (bpp) {
    case 8:
      for (size_t i = 0; i < n; ++i) row[size_t(x0) + i] = uint8_t(src[i]);
      return;
    case 24: {
      uint8_t* p = row + 3 * size_t(x0);
      for (size_t i = 0; i < n; ++i, p += 3) {
        const uint32_t v = src[i];
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
      }
      return;
    }
    case 32: std::memcpy(row + 4 * size_t(x0), src, 4 * n); return;
    default:
      // Only this path needs the depth mask; the cases above cut the value to its bytes or store
      // all 32 bits.
      for (size_t i = 0; i < n; ++i) PutPixel(row, bpp, x0 + LONG(i), src[i] & depth);
  }
}

}  // namespace

bool FastPaths() { return !g_general_only.load(std::memory_order_relaxed); }

void GetRow(const uint8_t* row, uint32_t bpp, LONG x, LONG n, uint32_t* out) {
  switch (bpp) {
    case 1:
      // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 7 - 2 = 5.
      for (LONG i = 0; i < n; ++i, ++x) out[i] = (row[x >> 3] >> (7 - (x & 7))) & 1;
      return;
    case 4:
      // An even x is the high half of its byte.
      for (LONG i = 0; i < n; ++i, ++x) out[i] = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
      return;
    case 8:
      for (LONG i = 0; i < n; ++i) out[i] = row[size_t(x) + size_t(i)];
      return;
    case 24: {
      const uint8_t* p = row + 3 * size_t(x);
      for (LONG i = 0; i < n; ++i, p += 3) out[i] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
      return;
    }
    case 32: std::memcpy(out, row + 4 * size_t(x), 4 * size_t(n)); return;
    default:
      for (LONG i = 0; i < n; ++i) out[i] = GetPixel(row, bpp, x + i);
  }
}

// Draws the pixels [x0, x1) of row y, which must lie on the target. With a source or mask they
// must also lie inside in.area, because those arrays are indexed from its upper-left corner;
// RunRop sees to that.
void RopSpan(SURFOBJ* t, uint32_t bpp, LONG y, LONG x0, LONG x1, const RopInput& in) {
  if (x0 >= x1) return;
  uint8_t* row = RowOf(t, y);
  const uint32_t depth = DepthMask(bpp);
  const bool fast = FastPaths();
  // 0xF0 is the brush alone, so the target need not be read. Without a mask the back operation is
  // never used.
  if (fast && in.mask == nullptr && in.fore == 0xF0 && in.brush != nullptr && in.brush->solid) {
    FillSpanFast(row, bpp, x0, x1, in.brush->colour);
    return;
  }
  const LONG aw = in.area.right - in.area.left;
  if (fast && in.mask == nullptr && in.fore == 0xCC && in.source != nullptr) {
    CopySpanFast(row, bpp, x0, x1, in.source + size_t(y - in.area.top) * size_t(aw) + size_t(x0 - in.area.left),
                 depth);
    return;
  }
  for (LONG x = x0; x < x1; ++x) {
    const size_t at = size_t(y - in.area.top) * size_t(aw) + size_t(x - in.area.left);
    // A non-zero mask value selects the fore operation and zero the back one.
    const uint32_t rop = (in.mask == nullptr || in.mask[at]) ? in.fore : in.back;
    // A missing source or brush counts as 0 in the operation.
    const uint32_t s = in.source != nullptr ? in.source[at] : 0;
    const uint32_t p = in.brush != nullptr ? in.brush->At(x, y) : 0;
    PutPixel(row, bpp, x, EvalRop3(rop, p, s, GetPixel(row, bpp, x)) & depth);
  }
}

// The rectangles must not overlap: with an operation such as 0x5A (P ^ D), a pixel covered twice
// would return to its old value.
void RunRop(SURFOBJ* t, const std::vector<RECTL>& rects, const RopInput& in) {
  const uint32_t bpp = FormatBits(t->iBitmapFormat);
  for (RECTL r : rects) {
    if (in.source != nullptr || in.mask != nullptr) r = Intersect(r, in.area);
    for (LONG y = r.top; y < r.bottom; ++y) RopSpan(t, bpp, y, r.left, r.right, in);
  }
}

namespace {

// Plain division rounds towards zero, which is wrong left of the origin. FloorDiv(-5, 3) is -((5 +
// 2) / 3) = -2. The divisor must be positive.
int64_t FloorDiv(int64_t n, int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }
int64_t CeilDiv(int64_t n, int64_t d) { return -FloorDiv(-n, d); }

}  // namespace

// The edges must form closed outlines, in any order; their direction matters only for the winding
// rule. Both ends of a run follow the same rounding, so shapes that share an edge neither overlap
// nor leave a gap there.
void ScanPolygons(const std::vector<Edge>& edges, bool winding, const RECTL& window, SpanFn emit, void* context) {
  if (Empty(window) || edges.empty()) return;
  int64_t ymin = INT64_MAX, ymax = INT64_MIN;
  for (const Edge& e : edges) {
    ymin = std::min<int64_t>(ymin, std::min(e.a.y, e.b.y));
    ymax = std::max<int64_t>(ymax, std::max(e.a.y, e.b.y));
  }
  // Rows whose centres 16y + 8 lie in [ymin, ymax).
  const int64_t first = std::max<int64_t>(window.top, CeilDiv(ymin - 8, 16));
  const int64_t last = std::min<int64_t>(window.bottom, CeilDiv(ymax - 8, 16));
  struct Crossing {
    int64_t x;
    int delta;
  };
  std::vector<Crossing> xs;
  for (int64_t y = first; y < last; ++y) {
    const int64_t py = 16 * y + 8;
    xs.clear();
    for (const Edge& e : edges) {
      const bool down = e.b.y > e.a.y;
      const POINTFIX& lo = down ? e.a : e.b;
      const POINTFIX& hi = down ? e.b : e.a;
      // The lower end is left out, so a vertex where one edge ends and the next goes on down
      // counts once. Horizontal edges cross no row centre.
      if (lo.y == hi.y || py < lo.y || py >= hi.y) continue;
      // The crossing X = lo.x + (py - lo.y)(hi.x - lo.x) / (hi.y - lo.y); the first pixel whose
      // centre is at or right of it is ceil((X - 8) / 16).
      const int64_t den = int64_t(hi.y) - lo.y;
      const int64_t num = int64_t(lo.x) * den + (py - lo.y) * (int64_t(hi.x) - lo.x);
      // A vertical edge at X = 24, 16 units high, gives (384 - 128) / 256 = 1: the centre of pixel
      // 1 lies on the edge, so the pixel is in when the run starts there and out when it ends
      // there.
      xs.push_back({CeilDiv(num - 8 * den, 16 * den), down ? 1 : -1});
    }
    // The order among equal x does not matter, since the run between them is empty and the sum
    // after them is the same.
    std::sort(xs.begin(), xs.end(), [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
    int w = 0;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      w += xs[i].delta;
      // Each crossing changes w by one in either direction, so its lowest bit is the even-odd
      // rule.
      const bool in = winding ? w != 0 : (w & 1) != 0;
      if (!in) continue;
      const int64_t x0 = std::max<int64_t>(xs[i].x, window.left), x1 = std::min<int64_t>(xs[i + 1].x, window.right);
      if (x0 < x1) emit(context, LONG(y), LONG(x0), LONG(x1));
    }
  }
}

// A service that calls another one nests timers on the same thread. Only the outermost adds its
// time, so the inner call is not counted twice.
EngTimer::EngTimer() : outer_(t_eng_depth++ == 0) {
  if (outer_) start_ = Now();
}

EngTimer::~EngTimer() {
  --t_eng_depth;
  if (outer_) g_eng_nanoseconds.fetch_add(Now() - start_, std::memory_order_relaxed);
}

BOOL Refuse(const char* what) {
  // Only the pointer is kept, so the text must outlive the call, as a string literal does.
  t_last_refusal = what;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace gdi

ULONGLONG RarivaGdiEngNanoseconds() { return gdi::g_eng_nanoseconds.load(std::memory_order_relaxed); }
const char* RarivaGdiLastRefusal() { return gdi::t_last_refusal; }
// Affects all threads. RopSpan asks for the setting at each span.
void RarivaGdiGeneralPathsOnly(BOOL on) { gdi::g_general_only.store(on != FALSE, std::memory_order_relaxed); }
