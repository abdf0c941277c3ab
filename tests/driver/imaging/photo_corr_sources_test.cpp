// The source list: keys, look-ups in 32-bit page coordinates, growth and its limit,
// compaction, merging of overlaps and freeing (leaks show under ASan).
#include "driver/imaging/photo_corr_sources.h"

#include "driver/imaging/photo_corr_apply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/gdi/gdi_testing.h"
#include "platform/testing.h"

namespace {

struct Device {
  std::unique_ptr<Pdev> p = std::make_unique<Pdev>();
  Device() { *p = Pdev{}; }
  ~Device() { PhotoCorrFreeSources(p.get()); }
  PhotoCorrSourceList* list() const { return static_cast<PhotoCorrSourceList*>(p->pd_PhotoSources); }
};

PhotoCorrContext* NewContext() {
  PhotoCorrContext* c = nullptr;
  EXPECT_EQ(PhotoCorrCreate(&c), 0);
  return c;
}

TEST(PhotoCorrSources, KeysAndLookUps) {
  EXPECT_EQ(PhotoCorrRecordKey(kPhotoHookBitBlt, 0xCCCC), 0xD8C0);
  EXPECT_EQ(PhotoCorrRecordKey(kPhotoHookCopyBits, 0xCCCC), 0xD8C3);
  Device d;
  ASSERT_EQ(PhotoCorrCreateSourceList(d.p.get()), 1);
  ASSERT_EQ(PhotoCorrCreateSourceList(d.p.get()), 1);
  const uint16_t key = 0xD8C0;
  const RECTL big{100, 40000, 900, 41000};
  const RECTL wrapped{100, 40000 - 65536, 900, 41000 - 65536};  // what 16 bits would have kept
  const RECTL small{200, 40100, 300, 40200};
  ASSERT_EQ(PhotoCorrAddSourceRecord(d.p.get(), &big, nullptr, 0, key), 1);
  ASSERT_EQ(PhotoCorrAddSourceRecord(d.p.get(), &wrapped, nullptr, 0, key), 1);
  EXPECT_EQ(PhotoCorrFindSourceRecord(d.list(), &big, key), 0);
  EXPECT_EQ(PhotoCorrFindSourceRecord(d.list(), &wrapped, key), 1);
  // Containing records are searched for among the compacted ones only (whose rectangles
  // are unions of several draws); uncompacted records match exactly.
  EXPECT_EQ(PhotoCorrFindSourceRecord(d.list(), &small, key), -1);
  d.list()->compactedCount = 2;
  EXPECT_EQ(PhotoCorrFindSourceRecord(d.list(), &small, key), 0);
  EXPECT_EQ(PhotoCorrFindSourceRecord(d.list(), &big, key), 0);
  EXPECT_EQ(PhotoCorrFindSourceRecord(d.list(), &small, key + 1), -1);
  EXPECT_EQ(PhotoCorrFindOverlappingRecord(d.list(), &small, key), 0);
  const RECTL edge{900, 41000, 950, 41050};  // touches the corner: edges count
  EXPECT_EQ(PhotoCorrFindOverlappingRecord(d.list(), &edge, key), 0);
  const RECTL apart{901, 40000, 950, 41050};
  EXPECT_EQ(PhotoCorrFindOverlappingRecord(d.list(), &apart, key), -1);
  // Band rectangles are moved by the band origin, and normalised.
  d.p->pd_BandOriginY = 40000;
  const RECTL band{300, 200, 200, 100};
  EXPECT_TRUE(PhotoCorrHasSource(d.p.get(), &band, kPhotoHookBitBlt, 0xCCCC));
  EXPECT_FALSE(PhotoCorrHasSource(d.p.get(), &band, kPhotoHookCopyBits, 0xCCCC));
  EXPECT_FALSE(PhotoCorrHasSource(d.p.get(), nullptr, kPhotoHookBitBlt, 0xCCCC));
}

TEST(PhotoCorrSources, GrowthCompactionAndLimit) {
  Device d;
  ASSERT_EQ(PhotoCorrCreateSourceList(d.p.get()), 1);
  EXPECT_EQ(d.list()->capacity, kPhotoListStep);
  // Apart rectangles: compaction finds nothing to merge, so the list grows to its limit.
  for (int i = 0; i < kPhotoListLimit; ++i) {
    const RECTL r{i * 10, 0, i * 10 + 5, 5};
    ASSERT_EQ(PhotoCorrAddSourceRecord(d.p.get(), &r, nullptr, 0, 1), 1) << i;
  }
  EXPECT_EQ(d.list()->capacity, kPhotoListLimit);
  EXPECT_EQ(d.list()->count, kPhotoListLimit);
  const RECTL more{0, 100, 5, 105};
  EXPECT_EQ(PhotoCorrAddSourceRecord(d.p.get(), &more, nullptr, 0, 1), 0);
  EXPECT_EQ(d.p->pd_PhotoSources, nullptr);
  EXPECT_NE(d.p->pd_StateFlags & kStatePhotoCorrOff, 0u);
  EXPECT_EQ(PhotoCorrCreateSourceList(d.p.get()), 1);
  EXPECT_EQ(PhotoCorrAddSourceRecord(d.p.get(), &more, nullptr, 0, 1), 0);  // switched off

  // Touching rectangles of one context compact in runs of at most eleven records once the
  // list is full at 3,000; the owner keeps owning when it is merged into a sharer.
  Device e;
  ASSERT_EQ(PhotoCorrCreateSourceList(e.p.get()), 1);
  PhotoCorrContext* c = NewContext();
  for (int i = 0; i < kPhotoListCompactAt + 1; ++i) {
    const RECTL r{i * 10, 0, i * 10 + 10, 5};
    ASSERT_EQ(PhotoCorrAddSourceRecord(e.p.get(), &r, c, i == 1 ? 0 : 1, 1), 1) << i;
  }
  EXPECT_EQ(e.list()->count, (kPhotoListCompactAt + 10) / 11 + 1);
  EXPECT_EQ(e.list()->records[0].shared, 0);
  EXPECT_EQ(e.list()->records[0].right, 110);
  EXPECT_EQ(PhotoCorrFreeSources(e.p.get()), 1);  // frees c: ASan sees no leak
}

TEST(PhotoCorrSources, OverlapsMergeIntoTheEarlierAndCancelsWin) {
  Device d;
  ASSERT_EQ(PhotoCorrCreateSourceList(d.p.get()), 1);
  PhotoCorrContext* a = NewContext();
  PhotoCorrContext* b = NewContext();
  PhotoCorrContext* x = NewContext();
  const RECTL ra{0, 0, 100, 100}, rb{50, 50, 150, 150}, rx{1000, 0, 1100, 100}, rc{1050, 50, 1060, 60};
  PhotoCorrAddSourceRecord(d.p.get(), &ra, a, 0, 1);
  PhotoCorrAddSourceRecord(d.p.get(), &rb, b, 0, 1);
  PhotoCorrAddSourceRecord(d.p.get(), &rx, x, 0, 1);
  PhotoCorrAddSourceRecord(d.p.get(), &rc, nullptr, 0, 1);  // cancels x
  d.list()->contextCount = 3;
  a->rowCount = 1;
  PhotoCorrMergeOverlaps(d.p.get());
  EXPECT_EQ(d.list()->records[1].context, a);
  EXPECT_EQ(d.list()->records[1].shared, 1);
  EXPECT_EQ(d.list()->records[2].context, nullptr);
  EXPECT_EQ(d.list()->contextCount, 1);
  EXPECT_EQ(PhotoCorrFreeSources(d.p.get()), 1);
}

}  // namespace

namespace {

struct Surface {
  HBITMAP h;
  SURFOBJ* so;
  Surface(LONG w, LONG hh, ULONG fmt) {
    h = EngCreateBitmap(SIZEL{w, hh}, 0, fmt, BMF_TOPDOWN, nullptr);
    so = EngLockSurface(h);
  }
  ~Surface() {
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }
  uint8_t* Px(LONG x, LONG y, int b) { return static_cast<uint8_t*>(so->pvScan0) + y * so->lDelta + x * b; }
};

TEST(PhotoCorrApplyToRect, CorrectsOnlyTheClampedRectangle) {
  Device d;
  d.p->pd_ResX = 600;
  for (ULONG fmt : {BMF_24BPP, BMF_32BPP}) {
    const int b = fmt == BMF_24BPP ? 3 : 4;
    Surface s(20, 12, fmt);
    for (LONG y = 0; y < 12; ++y) {
      for (LONG x = 0; x < 20; ++x) {
        uint8_t* p = s.Px(x, y, b);
        p[0] = 120, p[1] = 110, p[2] = 100;
        if (b == 4) p[3] = 7;
      }
    }
    PhotoCorrContext* c = NewContext();
    struct Case {
      RECTL r;
      int want;
      LONG l, t, rr, bb;  // corrected area
    };
    const Case kCases[] = {
        {{15, 9, 4, 2}, 1, 4, 2, 15, 9},     // normalised
        {{-5, -5, 3, 30}, 1, 0, 0, 3, 12},   // clamped to the surface
        {{5, 5, 5, 9}, 0, 0, 0, 0, 0},       // empty
        {{30, 0, 40, 5}, 0, 0, 0, 0, 0},     // outside
    };
    for (const Case& k : kCases) {
      for (LONG y = 0; y < 12; ++y)
        for (LONG x = 0; x < 20; ++x) s.Px(x, y, b)[1] = 110;
      EXPECT_EQ(PhotoCorrApplyToRect(d.p.get(), s.so, s.so, &k.r, c, kPhotoOptSharpen, 0, 0), k.want);
      for (LONG y = 0; y < 12; ++y) {
        for (LONG x = 0; x < 20; ++x) {
          const bool in = x >= k.l && x < k.rr && y >= k.t && y < k.bb;
          ASSERT_EQ(s.Px(x, y, b)[1], in ? 109 : 110) << x << "," << y;  // join's rounding inside only
          if (b == 4) {
            ASSERT_EQ(s.Px(x, y, b)[3], 7);
          }
        }
      }
    }
    // A pass that does not reach its end reports 0: 0x0002 alone fails its first step.
    const RECTL r{0, 0, 4, 4};
    EXPECT_EQ(PhotoCorrApplyToRect(d.p.get(), s.so, s.so, &r, c, kPhotoOptPlain, 0, 0), 0);
    PhotoCorrDestroy(c);
  }
  // Below 24 bits, or formats that differ: 0.
  Surface s8(8, 8, BMF_8BPP), s24(8, 8, BMF_24BPP), s32(8, 8, BMF_32BPP);
  PhotoCorrContext* c = NewContext();
  const RECTL r{0, 0, 4, 4};
  EXPECT_EQ(PhotoCorrApplyToRect(d.p.get(), s8.so, s8.so, &r, c, kPhotoOptSharpen, 0, 0), 0);
  EXPECT_EQ(PhotoCorrApplyToRect(d.p.get(), s24.so, s32.so, &r, c, kPhotoOptSharpen, 0, 0), 0);
  PhotoCorrDestroy(c);
}

}  // namespace

namespace {

struct Band {
  Device d;
  Surface s{24, 16, BMF_24BPP};
  Band() {
    s.so->dhpdev = reinterpret_cast<DHPDEV>(d.p.get());
    d.p->pd_ResX = 600;
  }
  void Fill() {
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 24; ++x) {
        uint8_t* p = s.Px(x, y, 3);
        p[0] = 120, p[1] = 110, p[2] = 100;
      }
  }
  // Corrected pixels: green leaves 110 (109 after split and join).
  bool Corrected(LONG x, LONG y) { return s.Px(x, y, 3)[1] != 110; }
};

bool InAny(LONG x, LONG y, std::initializer_list<RECTL> rs) {
  for (const RECTL& r : rs) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

TEST(PhotoCorrApplyToClipRects, WorksOnlyInsideClipAndBlit) {
  EXPECT_EQ(PhotoCorrOptionWord(0x10000), kPhotoOptSharpen);
  EXPECT_EQ(PhotoCorrOptionWord(0xA0000000u), kPhotoOptSecondStage | kPhotoOptChromaSmooth | kPhotoOptFirstStage);
  Band b;
  b.d.p->pd_Options = kOpt16;  // sharpening mode without an analysis: a temporary context
  const RECTL blit{10, 4, 2, 12};  // not normalised
  struct Case {
    std::vector<RECTL> clip;  // empty: no clip
    std::vector<RECTL> want;
  };
  const Case kCases[] = {
      {{}, {{2, 4, 10, 12}}},
      // A clip rectangle beside the blit (text next to a photo) is left alone.
      {{{4, 4, 8, 12}, {14, 0, 24, 16}}, {{4, 4, 8, 12}}},
      // A clip rectangle below 8 x 8: once over the clip bounds ∩ the blit.
      {{{3, 5, 10, 12}}, {{3, 5, 10, 12}}},
      {{{0, 0, 7, 7}, {20, 10, 24, 16}}, {{2, 4, 10, 12}}},
  };
  for (const Case& k : kCases) {
    b.Fill();
    CLIPOBJ* clip = k.clip.empty() ? nullptr
                                   : RarivaGdiCreateComplexClip(k.clip.data(), static_cast<ULONG>(k.clip.size()));
    EXPECT_EQ(PhotoCorrApplyToClipRects(b.s.so, b.s.so, clip, &blit, kPhotoHookBitBlt, 0xCCCC), 1);
    for (LONG y = 0; y < 16; ++y) {
      for (LONG x = 0; x < 24; ++x) {
        bool in = false;
        for (const RECTL& r : k.want) in = in || InAny(x, y, {r});
        ASSERT_EQ(b.Corrected(x, y), in) << x << "," << y << " clip rects " << k.clip.size();
      }
    }
    if (clip != nullptr) EngDeleteClip(clip);
  }
  // No analysed context and no mode that works without one: 0, band unchanged.
  for (uint32_t opts : {0u, kOpt17, kOpt31 | kOpt29}) {
    b.d.p->pd_Options = opts;
    b.Fill();
    EXPECT_EQ(PhotoCorrApplyToClipRects(b.s.so, b.s.so, nullptr, &blit, kPhotoHookBitBlt, 0xCCCC), 0) << opts;
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 24; ++x) ASSERT_FALSE(b.Corrected(x, y));
  }
  // A recorded, analysed-looking context is found by rectangle and key.
  b.d.p->pd_Options = kOpt31;
  ASSERT_EQ(PhotoCorrCreateSourceList(b.d.p.get()), 1);
  PhotoCorrContext* c = NewContext();
  c->state |= kPhotoCorrAnalysed;
  c->curveKind = kPhotoCurveAxis;
  // A table that darkens every colour by a quarter: the chroma-smoothing pass runs through it.
  ASSERT_TRUE(AllocImageBufferDesc(&c->lut, kPhotoLutBytes));
  auto* lut = static_cast<uint8_t*>(GetImageBufferData(&c->lut));
  for (int i = 0; i < 17 * 17 * 17; ++i) {
    const int g[3] = {i / 289, i / 17 % 17, i % 17};
    for (int ch = 0; ch < 3; ++ch) lut[3 * i + ch] = static_cast<uint8_t>((g[ch] == 16 ? 255 : 16 * g[ch]) * 3 / 4);
  }
  const RECTL page{2, 4, 10, 12};
  ASSERT_EQ(PhotoCorrAddSourceRecord(b.d.p.get(), &page, c, 0, PhotoCorrRecordKey(kPhotoHookBitBlt, 0xCCCC)), 1);
  b.Fill();
  EXPECT_EQ(PhotoCorrApplyToClipRects(b.s.so, b.s.so, nullptr, &blit, kPhotoHookCopyBits, 0xCCCC), 0);
  EXPECT_EQ(PhotoCorrApplyToClipRects(b.s.so, b.s.so, nullptr, &blit, kPhotoHookBitBlt, 0xCCCC), 1);
  EXPECT_TRUE(b.Corrected(5, 5));
  EXPECT_FALSE(b.Corrected(12, 5));
}

// Memory running out at each allocation of a correction after drawing (the temporary
// context, the clip rectangles, the pass's lines): the call fails or corrects as without
// the failure, never writes outside the blit within the clip's bounds, and leaks nothing.
TEST(PhotoCorrApplyToClipRects, AllocationFailuresLeaveTheRestAlone) {
  Band b;
  b.d.p->pd_Options = kOpt16;
  const RECTL blit{2, 4, 20, 12};
  const std::vector<RECTL> rects = {{4, 4, 12, 12}, {14, 2, 22, 14}};
  const RECTL bounds{4, 4, 20, 12};  // clip bounds within the blit
  b.Fill();
  CLIPOBJ* clip = RarivaGdiCreateComplexClip(rects.data(), static_cast<ULONG>(rects.size()));
  ASSERT_EQ(PhotoCorrApplyToClipRects(b.s.so, b.s.so, clip, &blit, kPhotoHookBitBlt, 0xCCCC), 1);
  const std::vector<uint8_t> want(static_cast<uint8_t*>(b.s.so->pvBits),
                                  static_cast<uint8_t*>(b.s.so->pvBits) + b.s.so->cjBits);
  bool clean = false;
  for (ULONGLONG n = 0; !clean && n < 100; ++n) {
    SCOPED_TRACE(n);
    b.Fill();
    PlatformFailGlobalAllocAfter(n);
    const int r = PhotoCorrApplyToClipRects(b.s.so, b.s.so, clip, &blit, kPhotoHookBitBlt, 0xCCCC);
    PlatformFailGlobalAllocAfter(~0ull);
    for (LONG y = 0; y < 16; ++y) {
      for (LONG x = 0; x < 24; ++x) {
        if (!InAny(x, y, {bounds})) {
          ASSERT_FALSE(b.Corrected(x, y)) << x << "," << y;
        }
      }
    }
    if (r == 1 && std::memcmp(want.data(), b.s.so->pvBits, want.size()) == 0) clean = n > 0;
  }
  EngDeleteClip(clip);
  EXPECT_TRUE(clean);
}

}  // namespace

namespace {

TEST(PhotoCorrApplyToScaledRect, MapsTheClipIntoTheSourceAndStaysInside) {
  Band b;  // 24 x 16 source
  b.d.p->pd_Options = kOpt16;
  Surface copy(24, 16, BMF_24BPP);
  struct Case {
    RECTL dst, src, clip;
    bool widen;
    bool want;
    RECTL area;  // corrected in the copy
  };
  const Case kCases[] = {
      // Twice the size on the device: clip (20..40, 10..30) of dst (0..48, 0..32) maps to 10..20, 5..15.
      {{0, 0, 48, 32}, {0, 0, 24, 16}, {20, 10, 40, 30}, false, true, {10, 5, 20, 15}},
      {{0, 0, 48, 32}, {0, 0, 24, 16}, {20, 10, 40, 30}, true, true, {8, 3, 22, 17}},
      // Widened at the source rectangle's edge: held inside it.
      {{0, 0, 48, 32}, {4, 4, 16, 12}, {0, 0, 48, 32}, true, true, {4, 4, 16, 12}},
      {{0, 0, 0, 32}, {0, 0, 24, 16}, {0, 0, 48, 32}, false, false, {0, 0, 0, 0}},
      {{0, 0, 48, 32}, {3, 0, 3, 16}, {0, 0, 48, 32}, false, false, {0, 0, 0, 0}},
  };
  for (const Case& k : kCases) {
    b.Fill();
    for (LONG y = 0; y < 16; ++y) std::memset(copy.Px(0, y, 3), 0, 24 * 3);
    EXPECT_EQ(PhotoCorrApplyToScaledRect(b.d.p.get(), copy.so, b.s.so, &k.dst, &k.src, &k.clip, kPhotoHookStretchBlt,
                                         0xCCCC, k.widen),
              k.want);
    const RECTL area{k.area.left, k.area.top, std::min<LONG>(k.area.right, 24), std::min<LONG>(k.area.bottom, 16)};
    for (LONG y = 0; y < 16; ++y) {
      for (LONG x = 0; x < 24; ++x) {
        ASSERT_EQ(copy.Px(x, y, 3)[1] != 0, InAny(x, y, {area})) << x << "," << y;
        ASSERT_FALSE(b.Corrected(x, y));  // the source itself is never written
      }
    }
  }
}

TEST(PhotoCorrApplyToBand, TintsTheWholeBand) {
  Band b;
  b.d.p->pd_Options = kOptPhotoBands;
  b.d.p->pd_OptionParam1 = static_cast<uint16_t>(-1);  // negative hue: grey of the luminance
  b.Fill();
  EXPECT_EQ(PhotoCorrApplyToBand(b.s.so), 1);
  for (LONG y = 0; y < 16; ++y)
    for (LONG x = 0; x < 24; ++x) ASSERT_EQ(b.s.Px(x, y, 3)[0], 108);  // (5*100 + 9*110 + 2*120) >> 4
  Surface s8(8, 8, BMF_8BPP);
  s8.so->dhpdev = reinterpret_cast<DHPDEV>(b.d.p.get());
  EXPECT_EQ(PhotoCorrApplyToBand(s8.so), 1);
  b.d.p->pd_Options = 0;  // no tint bit: no pass
  EXPECT_EQ(PhotoCorrApplyToBand(b.s.so), 0);
}

}  // namespace
