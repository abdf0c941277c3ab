// Shared inside the GDI stand-in only: pixel access, clip rectangles, colour models, brushes
// and the raster-operation core every drawing service ends in.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gdi/gdi_testing.h"

namespace gdi {

constexpr uint32_t kFail = 0xFFFFFFFF;

// The objects of one kind this stand-in handed out: the public record's address to the
// record holding it. Only those have private data behind their public part.
template <typename Owner>
class LiveSet {
 public:
  void Add(const void* key, Owner* owner) {
    std::lock_guard<std::mutex> lk(lock_);
    live_[key] = owner;
  }
  Owner* Find(const void* key) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = live_.find(key);
    return it == live_.end() ? nullptr : it->second;
  }
  // The owner, no longer listed (null for an unknown key).
  Owner* Remove(const void* key) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = live_.find(key);
    if (it == live_.end()) return nullptr;
    Owner* o = it->second;
    live_.erase(it);
    return o;
  }

 private:
  std::mutex lock_;
  std::map<const void*, Owner*> live_;
};

uint32_t FormatBits(ULONG format);
inline uint32_t DepthMask(uint32_t bpp) { return bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }

inline uint8_t* RowOf(const SURFOBJ* s, LONG y) {
  return static_cast<uint8_t*>(s->pvScan0) + static_cast<ptrdiff_t>(y) * s->lDelta;
}

inline uint32_t GetPixel(const uint8_t* row, uint32_t bpp, LONG x) {
  switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    case 8: return row[x];
    case 16: return uint32_t{row[2 * x]} | (uint32_t{row[2 * x + 1]} << 8);
    case 24: return uint32_t{row[3 * x]} | (uint32_t{row[3 * x + 1]} << 8) | (uint32_t{row[3 * x + 2]} << 16);
    default: {
      uint32_t v;
      std::memcpy(&v, row + 4 * size_t(x), 4);
      return v;
    }
  }
}

inline void PutPixel(uint8_t* row, uint32_t bpp, LONG x, uint32_t v) {
  switch (bpp) {
    case 1: {
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
      row[x >> 3] = static_cast<uint8_t>((v & 1) ? row[x >> 3] | bit : row[x >> 3] & ~bit);
      break;
    }
    case 4: {
      const int shift = (x & 1) ? 0 : 4;
      row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & ~(0xF << shift)) | ((v & 0xF) << shift));
      break;
    }
    case 8: row[x] = static_cast<uint8_t>(v); break;
    case 16: row[2 * x] = uint8_t(v), row[2 * x + 1] = uint8_t(v >> 8); break;
    case 24: row[3 * x] = uint8_t(v), row[3 * x + 1] = uint8_t(v >> 8), row[3 * x + 2] = uint8_t(v >> 16); break;
    default: std::memcpy(row + 4 * size_t(x), &v, 4); break;
  }
}

inline uint32_t GetPixel(const SURFOBJ* s, uint32_t bpp, LONG x, LONG y) { return GetPixel(RowOf(s, y), bpp, x); }

// n pixels of a row from x on, one value each: what GetPixel gives, the depth's switch
// taken once a row.
void GetRow(const uint8_t* row, uint32_t bpp, LONG x, LONG n, uint32_t* out);
// Off (RarivaGdiGeneralPathsOnly): every call takes the pixel-by-pixel paths, so that tests
// can hold the row paths against them.
bool FastPaths();
inline void PutPixel(const SURFOBJ* s, uint32_t bpp, LONG x, LONG y, uint32_t v) { PutPixel(RowOf(s, y), bpp, x, v); }

// A bitmap surface that can be drawn into or read: bits, a known format, a size.
bool Drawable(const SURFOBJ* s);
inline RECTL Bounds(const SURFOBJ* s) { return {0, 0, s->sizlBitmap.cx, s->sizlBitmap.cy}; }
inline bool Empty(const RECTL& r) { return r.left >= r.right || r.top >= r.bottom; }
RECTL Intersect(const RECTL& a, const RECTL& b);
// r lies inside the surface (and is well ordered).
bool Within(const SURFOBJ* s, const RECTL& r);
// The pixels of ordered source and target rectangles overlap in one surface.
bool SameBits(const SURFOBJ* a, const SURFOBJ* b);

// The rectangles of the effective clip (target bounds and the clip) within `within`,
// disjoint. FALSE for a clip that cannot be read (unknown complex region, bad complexity).
bool ClipRects(const SURFOBJ* target, CLIPOBJ* clip, const RECTL& within, std::vector<RECTL>* out);
// The effective clip's bounds within `within` (empty when nothing is visible).
RECTL ClipBounds(const std::vector<RECTL>& rects);

// A source value in the target's format; kFail when it has none.
uint32_t Translate(XLATEOBJ* xlate, uint32_t v, uint32_t target_bpp);
// Whether reading the source needs no translation (none or trivial).
inline bool TrivialXlate(XLATEOBJ* x) { return x == nullptr || (x->flXlate & XO_TRIVIAL); }
// A source of source_bpp can be read for a target of target_bpp through xlate.
// Without a translation a colour source reads onto a 1-bit target as 1 where it is white
// (every colour bit set) and 0 for every other colour: the one rule for repeating a colour
// blit on a 1-bit mask.
inline bool Readable(XLATEOBJ* x, uint32_t source_bpp, uint32_t target_bpp) {
  return !TrivialXlate(x) || source_bpp == target_bpp || target_bpp == 1;
}
inline bool MonoFromColour(XLATEOBJ* x, uint32_t source_bpp, uint32_t target_bpp) {
  return TrivialXlate(x) && target_bpp == 1 && source_bpp > 1;
}
inline uint32_t WhiteOf(uint32_t source_bpp) { return source_bpp >= 24 ? 0xFFFFFFu : DepthMask(source_bpp); }
// A source pixel's colour from the translation's source palette; FALSE when it has none
// (no translation, a trivial one, or a table alone).
bool SourceRgb(XLATEOBJ* x, uint32_t v, uint32_t rgb[3]);
// The translation's destination palette kind and indexed entries (null when none).
ULONG DestinationType(XLATEOBJ* x, const std::vector<ULONG>** entries);

// Target values as colours and back, for resampling, blending and gradients: 24/32-bit
// values are BGR (RGB for an RGB destination), 8-bit values grey levels or indexes into the
// destination palette, 1/4-bit values are dithered in grey.
struct ColourModel {
  uint32_t bpp = 0;
  ULONG dst_type = PAL_BGR;
  const std::vector<ULONG>* palette = nullptr;  // indexed destination
  bool grey_palette = false;
  std::vector<uint32_t> grey_index;  // grey level -> nearest palette index
};
void MakeColourModel(const SURFOBJ* target, XLATEOBJ* xlate, ColourModel* m);
void ToRgb(const ColourModel& m, uint32_t v, uint32_t rgb[3]);
// On 8/24/32-bit targets.
uint32_t FromRgb(const ColourModel& m, uint32_t r, uint32_t g, uint32_t b);
// On 1/4-bit targets: an ordered dither with (x, y) relative to the halftone origin.
uint32_t FromRgbDithered(const ColourModel& m, uint32_t r, uint32_t g, uint32_t b, LONG x, LONG y);

struct Brush {
  bool solid = true;
  uint32_t colour = 0;
  const ENGBRUSH* pattern = nullptr;
  POINTL origin{};
  uint32_t bpp = 0;
  uint32_t At(LONG x, LONG y) const {
    if (solid) return colour;
    const LONG w = pattern->sizlPattern.cx, h = pattern->sizlPattern.cy;
    LONG px = (x - origin.x) % w, py = (y - origin.y) % h;
    if (px < 0) px += w;
    if (py < 0) py += h;
    return GetPixel(static_cast<const uint8_t*>(pattern->pvScan0) + ptrdiff_t(py) * pattern->lDelta, bpp, px);
  }
};
// FALSE for no brush or one that cannot be drawn on the target.
bool MakeBrush(BRUSHOBJ* b, const SURFOBJ* target, const POINTL* origin, Brush* out);

// A mix (ROP2 code 1..16) as the ROP3 that ignores the source; kFail for a bad code.
uint32_t MixRop3(ULONG mix);
inline bool RopUsesSource(uint32_t r) { return (((r >> 2) ^ r) & 0x33) != 0; }
inline bool RopUsesPattern(uint32_t r) { return (((r >> 4) ^ r) & 0x0F) != 0; }

// What one raster operation reads besides the target: a source prepared in the target's
// format over `area` (one value a pixel), a mask over the same area (one byte a pixel),
// a brush.
struct RopInput {
  uint32_t fore = 0xCC, back = 0xCC;  // ROP3 where the mask is 1 / 0
  const uint32_t* source = nullptr;
  const uint8_t* mask = nullptr;
  RECTL area{};
  const Brush* brush = nullptr;
};
// Applies the operation to every pixel of rects (inside area when a source or mask is given).
void RunRop(SURFOBJ* target, const std::vector<RECTL>& rects, const RopInput& in);
// The same for a run of pixels of one row.
void RopSpan(SURFOBJ* target, uint32_t bpp, LONG y, LONG x0, LONG x1, const RopInput& in);

// Filled polygons: the pixels whose centres lie inside (even-odd or non-zero) become
// spans [x0, x1) of row y handed to emit, rows top down, within window.
struct Edge {
  POINTFIX a, b;
};
using SpanFn = void (*)(void* context, LONG y, LONG x0, LONG x1);
void ScanPolygons(const std::vector<Edge>& edges, bool winding, const RECTL& window, SpanFn emit, void* context);

// Counts the time spent in the outermost Eng* call of a thread.
class EngTimer {
 public:
  EngTimer();
  ~EngTimer();
  EngTimer(const EngTimer&) = delete;
  EngTimer& operator=(const EngTimer&) = delete;

 private:
  uint64_t start_ = 0;
  bool outer_ = false;
};

// Refusal with ERROR_INVALID_PARAMETER, logged for the host's check.
BOOL Refuse(const char* what);

// Whether the spooler stand-in's job job_id has JOB_STATUS_DELETING (in spooler.cpp).
bool SpoolerJobDeleting(DWORD job_id);

}  // namespace gdi
