// Bitmaps, translations and clips made twice over: once as the engine stand-in takes them,
// once as the reference renderer does, from one description.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/gdi/gdi_testing.h"
#include "tests/support/refgdi/refgdi.h"

namespace gdi_test {

// A locked bitmap, deleted with the fixture.
struct Surf {
  HBITMAP h = nullptr;
  SURFOBJ* so = nullptr;
  Surf(LONG w, LONG hgt, ULONG format, bool top_down = true) {
    h = EngCreateBitmap({w, hgt}, 0, format, top_down ? BMF_TOPDOWN : 0, nullptr);
    // When creation fails, so stays null as well. The destructor allows for that, but the
    // accessors and pixel loops below need a locked surface.
    so = h != nullptr ? EngLockSurface(h) : nullptr;
  }
  ~Surf() {
    // Unlocking comes first, while the bitmap still exists.
    if (so != nullptr) EngUnlockSurface(so);
    if (h != nullptr) EngDeleteSurface(h);
  }
  // A copy would hold the same handle, and both destructors would release it.
  Surf(const Surf&) = delete;
  Surf& operator=(const Surf&) = delete;
  LONG W() const { return so->sizlBitmap.cx; }
  LONG H() const { return so->sizlBitmap.cy; }
  uint32_t Bpp() const { return refgdi::Bpp(so->iBitmapFormat); }
  // Passes a full 32-bit random value for each pixel whatever the depth. The result depends on the
  // state of rng, so the order of calls in a test decides its images.
  void Randomize(std::mt19937& rng) {
    for (LONG y = 0; y < H(); ++y)
      for (LONG x = 0; x < W(); ++x) refgdi::Put(so, x, y, static_cast<uint32_t>(rng()));
  }
  void Fill(uint32_t v) {
    for (LONG y = 0; y < H(); ++y)
      for (LONG x = 0; x < W(); ++x) refgdi::Put(so, x, y, v);
  }
  // The loops run over this bitmap's size, so o must be at least as wide and as high.
  void CopyFrom(const Surf& o) {
    for (LONG y = 0; y < H(); ++y)
      for (LONG x = 0; x < W(); ++x) refgdi::Put(so, x, y, refgdi::Get(o.so, x, y));
  }
  uint32_t At(LONG x, LONG y) const { return refgdi::Get(so, x, y); }
};

// The first differing pixel as text, "" when the two are equal within tolerance per 8-bit
// channel (tolerance 0: exact values).
inline std::string Diff(const Surf& a, const Surf& b, int tolerance = 0) {
  // The size of a sets the range, so b must be at least as large; pixels of b beyond it are not
  // compared.
  for (LONG y = 0; y < a.H(); ++y)
    for (LONG x = 0; x < a.W(); ++x) {
      const uint32_t p = a.At(x, y), q = b.At(x, y);
      bool same = p == q;
      // The tolerance works byte by byte and so needs at least 8 bits a pixel; shallower formats
      // are compared exactly. With tolerance 1, 0x102030 and 0x112030 count as equal, while
      // 0x122030 does not.
      if (!same && tolerance > 0 && a.Bpp() >= 8) {
        same = true;
        for (uint32_t c = 0; c < a.Bpp() / 8; ++c)
          if (std::abs(int((p >> (8 * c)) & 0xFF) - int((q >> (8 * c)) & 0xFF)) > tolerance) same = false;
      }
      if (!same)
        return "(" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(p) + " vs " +
               std::to_string(q);
    }
  return "";
}

// One translation for both renderers.
struct Xlate {
  refgdi::Xlate ref;
  XLATEOBJ* xo = nullptr;
  Xlate() = default;
  Xlate(refgdi::Xlate::Kind kind, std::vector<ULONG> src, ULONG dst_type = PAL_BGR, std::vector<ULONG> dst = {}) {
    // The reference description is filled in before the switch because kNone returns from there,
    // leaving xo null: the engine then gets no translation object at all.
    ref.kind = kind, ref.src = src, ref.dst_type = dst_type, ref.dst = dst;
    FLONG flags = 0;
    ULONG src_type = PAL_BGR;
    switch (kind) {
      case refgdi::Xlate::kNone: return;
      case refgdi::Xlate::kTrivial: flags = XO_TRIVIAL; break;
      case refgdi::Xlate::kTable: flags = XO_TABLE; src_type = PAL_INDEXED; break;
      case refgdi::Xlate::kIndexed: src_type = PAL_INDEXED; break;
      case refgdi::Xlate::kBitFields: src_type = PAL_BITFIELDS; break;
      case refgdi::Xlate::kRgb: src_type = PAL_RGB; break;
      case refgdi::Xlate::kBgr: src_type = PAL_BGR; break;
    }
    xo = RarivaGdiCreateXlateTo(flags, src_type, src.data(), ULONG(src.size()), dst_type, dst.data(),
                                ULONG(dst.size()), TRUE);
    if (kind == refgdi::Xlate::kTable) {
      // The table holds target values already: make pulXlate say the same.
      for (size_t i = 0; i < src.size(); ++i) xo->pulXlate[i] = src[i];
    }
  }
  ~Xlate() {
    if (xo != nullptr) RarivaGdiDeleteXlate(xo);
  }
  Xlate(const Xlate&) = delete;
  Xlate& operator=(const Xlate&) = delete;
};

// One clip for both renderers: none, DC_RECT or DC_COMPLEX.
struct Clip {
  refgdi::Clip ref;
  CLIPOBJ* co = nullptr;
  Clip() = default;
  static constexpr int kRect = 1, kComplex = 2;
  // A kRect clip takes the first rectangle and ignores the rest, so the reference list is cut to
  // one as well; otherwise the two renderers would clip differently. An empty list makes at(0)
  // throw. Any other kind uses the whole list.
  Clip(int kind, std::vector<RECTL> rects) {
    ref.all = false;
    ref.rects = rects;
    if (kind == kRect) {
      co = EngCreateClip();
      co->iDComplexity = DC_RECT;
      co->rclBounds = rects.at(0);
      ref.rects.resize(1);
    } else {
      co = RarivaGdiCreateComplexClip(rects.data(), ULONG(rects.size()));
    }
  }
  ~Clip() {
    if (co != nullptr) EngDeleteClip(co);
  }
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;
};

// Coordinates are drawn from -margin to w + margin, both ends included, and then sorted. The
// result is never inverted, but it can be empty when two draws are equal. With w = 10 and margin
// 2, x lies between -2 and 12.
inline RECTL RandomRect(std::mt19937& rng, LONG w, LONG h, LONG margin = 0) {
  std::uniform_int_distribution<LONG> X(-margin, w + margin), Y(-margin, h + margin);
  LONG a = X(rng), b = X(rng), c = Y(rng), d = Y(rng);
  if (a > b) std::swap(a, b);
  if (c > d) std::swap(c, d);
  return {a, c, b, d};
}

inline std::vector<ULONG> RandomPalette(std::mt19937& rng, size_t n) {
  std::vector<ULONG> p(n);
  // The top byte is cleared, leaving three 8-bit channels.
  for (ULONG& e : p) e = rng() & 0xFFFFFF;
  return p;
}

}  // namespace gdi_test
