// The source list: keys, look-ups in 32-bit page coordinates, growth and its limit,
// compaction, merging of overlaps and freeing (leaks show under ASan).
#include "driver/imaging/photo_corr_sources.h"

#include "driver/imaging/photo_corr_apply.h"

#include <gtest/gtest.h>

#include <memory>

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
