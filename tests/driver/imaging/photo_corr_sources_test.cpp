// The source list: keys, look-ups in 32-bit page coordinates, growth and its limit,
// compaction, merging of overlaps and freeing (leaks show under ASan).
#include "driver/imaging/photo_corr_sources.h"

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
