// Recording of photo sources on GDI stand-in surfaces: sampling, a second draw, sharing,
// cancelling, shared-context mode.
#include "driver/ddi/photo_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "driver/imaging/photo_corr_sources.h"
#include "platform/testing.h"

namespace {

struct Surf {
  HBITMAP h;
  SURFOBJ* so;
  Surf(LONG w, LONG hh, ULONG fmt) {
    h = EngCreateBitmap(SIZEL{w, hh}, 0, fmt, BMF_TOPDOWN, nullptr);
    so = EngLockSurface(h);
  }
  ~Surf() {
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }
};

struct Page {
  std::unique_ptr<Pdev> p = std::make_unique<Pdev>();
  Surf band{64, 32, BMF_24BPP};
  Page() {
    *p = Pdev{};
    band.so->dhpdev = reinterpret_cast<DHPDEV>(p.get());
  }
  ~Page() { PhotoCorrFreeSources(p.get()); }
  PhotoCorrSourceList* list() const { return static_cast<PhotoCorrSourceList*>(p->pd_PhotoSources); }
};

TEST(PhotoRecord, SamplesOnceSharesOverlapsAndCancels) {
  Page pg;
  pg.p->pd_Options = kOpt31;
  Surf src(1000, 10, BMF_24BPP);
  const RECTL r{0, 0, 50, 10};
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, src.so, nullptr, &r, nullptr, kPhotoHookBitBlt, 0xCCCC), 1);
  ASSERT_EQ(pg.list()->count, 1);
  PhotoCorrContext* c = pg.list()->records[0].context;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pg.list()->records[0].key, 0xD8C0);
  EXPECT_EQ(c->sampleCount, 10 * 500);  // every second column of 1,000, all ten rows
  EXPECT_NE(pg.p->pd_StateFlags & kStateAnalysingPass, 0u);
  // The same rectangle and key again: nothing added, nothing gathered.
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, src.so, nullptr, &r, nullptr, kPhotoHookBitBlt, 0xCCCC), 1);
  EXPECT_EQ(pg.list()->count, 1);
  EXPECT_EQ(c->sampleCount, 5000);
  // An overlapping draw shares the context.
  const RECTL o{40, 5, 60, 32};
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, src.so, nullptr, &o, nullptr, kPhotoHookBitBlt, 0xCCCC), 1);
  EXPECT_EQ(pg.list()->count, 2);
  EXPECT_EQ(pg.list()->records[1].context, c);
  EXPECT_EQ(pg.list()->records[1].shared, 1);
  EXPECT_EQ(pg.list()->contextCount, 1);
  EXPECT_NE(pg.p->pd_StateFlags & kStatePassMayContinue, 0u);  // reaches the band's bottom
  // A draw over 0xA00000 bytes that is not a copy cancels the correction below it.
  Surf huge(2048, 1281, BMF_32BPP);
  ASSERT_GT(huge.so->cjBits, 0xA00000u);
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, huge.so, nullptr, &r, nullptr, kPhotoHookBitBlt, 0xCCCC), 1);
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, huge.so, nullptr, &r, nullptr, kPhotoHookBitBlt, 0x8888), 1);
  // Different key (0x8888): no overlap of its own key, so the recorded photo keeps its context.
  EXPECT_EQ(pg.list()->records[0].context, c);
  EXPECT_EQ(pg.list()->records[pg.list()->count - 1].context, nullptr);
  // Over a photo drawn with the same raster operation, its context is destroyed.
  const RECTL q{0, 20, 10, 30};
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, src.so, nullptr, &q, nullptr, kPhotoHookBitBlt, 0x6666), 1);
  const int32_t n = pg.list()->count;
  ASSERT_NE(pg.list()->records[n - 1].context, nullptr);
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, huge.so, nullptr, &q, nullptr, kPhotoHookBitBlt, 0x6666), 1);
  EXPECT_EQ(pg.list()->records[n - 1].context, nullptr);
  EXPECT_EQ(pg.list()->count, n + 1);
  EXPECT_EQ(pg.list()->records[0].context, c);
}

TEST(PhotoRecord, SharedModeKeepsOneContextAndNoRecords) {
  Page pg;
  pg.p->pd_Options = kOpt31 | kOpt12;
  Surf src(100, 20, BMF_24BPP);
  const RECTL a{0, 0, 10, 10}, b{30, 0, 40, 10};
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, src.so, nullptr, &a, nullptr, kPhotoHookBitBlt, 0xCCCC), 1);
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, src.so, nullptr, &b, nullptr, kPhotoHookCopyBits, 0xCCCC), 1);
  EXPECT_EQ(pg.list()->count, 0);
  ASSERT_NE(pg.list()->sharedContext, nullptr);
  EXPECT_EQ(pg.list()->sharedContext->sampleCount, 2 * 100 * 20);
  // Switched off: nothing recorded.
  pg.p->pd_StateFlags |= kStatePhotoCorrOff;
  EXPECT_EQ(PhotoCorrRecordSource(pg.band.so, src.so, nullptr, &a, nullptr, kPhotoHookBitBlt, 0xCCCC), 0);
}

}  // namespace

namespace {

// A photo-like source: gradient, noise; and a flat graphic that the analysis refuses.
void PaintPhoto(SURFOBJ* s) {
  uint32_t seed = 1;
  for (LONG y = 0; y < s->sizlBitmap.cy; ++y) {
    for (LONG x = 0; x < s->sizlBitmap.cx; ++x) {
      uint8_t* p = static_cast<uint8_t*>(s->pvScan0) + y * s->lDelta + x * 3;
      seed = seed * 1103515245u + 12345u;
      const int n = static_cast<int>((seed >> 16) % 23);
      p[0] = static_cast<uint8_t>(30 + x / 2 + n);
      p[1] = static_cast<uint8_t>(40 + (x + y) / 3 + n);
      p[2] = static_cast<uint8_t>(20 + y + n);
    }
  }
}

TEST(PhotoRecord, AnalysisKeepsOrDiscardsEachContext) {
  Page pg;
  pg.p->pd_Options = kOpt31;
  Surf photo(300, 200, BMF_24BPP), flat(300, 200, BMF_24BPP);
  PaintPhoto(photo.so);
  const RECTL a{0, 0, 30, 20}, b{40, 0, 60, 20};
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, photo.so, nullptr, &a, nullptr, kPhotoHookBitBlt, 0xCCCC), 1);
  ASSERT_EQ(PhotoCorrRecordSource(pg.band.so, flat.so, nullptr, &b, nullptr, kPhotoHookBitBlt, 0xCCCC), 1);
  PhotoCorrContext* kept = pg.list()->records[0].context;
  // An independent oracle of what the analysis says of each context alone.
  PhotoCorrContext* ref_photo = nullptr;
  PhotoCorrContext* ref_flat = nullptr;
  ASSERT_EQ(PhotoCorrCreate(&ref_photo), 0);
  ASSERT_EQ(PhotoCorrCreate(&ref_flat), 0);
  PhotoCorrGatherImage(ref_photo, static_cast<const uint8_t*>(photo.so->pvScan0), 300, 200, photo.so->lDelta, 0);
  PhotoCorrGatherImage(ref_flat, static_cast<const uint8_t*>(flat.so->pvScan0), 300, 200, flat.so->lDelta, 0);
  const int16_t want_photo = PhotoCorrAnalyse(ref_photo), want_flat = PhotoCorrAnalyse(ref_flat);
  PhotoCorrDestroy(ref_photo);
  PhotoCorrDestroy(ref_flat);
  EXPECT_TRUE(PhotoCorrAnalyseSources(pg.p.get()));
  EXPECT_EQ(pg.list()->records[0].context != nullptr, want_photo >= 0);
  EXPECT_EQ(pg.list()->records[1].context != nullptr, want_flat >= 0);
  if (pg.list()->records[0].context != nullptr) {
    EXPECT_EQ(pg.list()->records[0].context, kept);
    EXPECT_NE(kept->state & kPhotoCorrAnalysed, 0);
  }
}

// Memory running out at each allocation of recording a page (the list, each context, each
// sampling reader, the growth past 200 records): a failed list or growth frees every source
// and sets bit 21; a failed context records nothing and leaves the rest as it was; the
// records left point at live contexts, counted once. With bit 21 set the photo is drawn
// uncorrected. ASan checks that nothing leaks.
TEST(PhotoRecord, AllocationFailuresLeaveTheListConsistent) {
  Surf photo(120, 40, BMF_24BPP);
  PaintPhoto(photo.so);
  constexpr int kPhotos = 3, kOverlaps = 205;  // 208 records: the list grows once
  bool clean = false;
  for (ULONGLONG n = 0; !clean && n < 2000; ++n) {
    SCOPED_TRACE(n);
    Page pg;
    pg.p->pd_Options = kOpt31;
    PaintPhoto(pg.band.so);
    PlatformFailGlobalAllocAfter(n);
    int refused = 0;
    for (int i = 0; i < kPhotos + kOverlaps; ++i) {
      // Three photos apart, then ever wider draws over the first, each a record of its own.
      const RECTL r = i < kPhotos ? RECTL{i * 20, i == 0 ? 0 : 20, i * 20 + 10, i == 0 ? 10 : 30}
                                  : RECTL{0, 0, 10 + i, 10};
      refused += PhotoCorrRecordSource(pg.band.so, photo.so, nullptr, &r, nullptr, kPhotoHookBitBlt, 0xCCCC) == 0;
    }
    PlatformFailGlobalAllocAfter(~0ull);
    const bool off = (pg.p->pd_StateFlags & kStatePhotoCorrOff) != 0;
    if (off) {
      EXPECT_EQ(pg.list(), nullptr);
    } else {
      ASSERT_NE(pg.list(), nullptr);
      std::set<const PhotoCorrContext*> live;
      for (int32_t i = 0; i < pg.list()->count; ++i) {
        const PhotoCorrContext* c = pg.list()->records[i].context;
        if (c == nullptr) continue;
        EXPECT_EQ(c->magic, kPhotoCorrMagic);
        live.insert(c);
      }
      EXPECT_EQ(static_cast<int32_t>(live.size()), pg.list()->contextCount);
      EXPECT_EQ(pg.list()->count + refused, kPhotos + kOverlaps);
    }
    if (!off && refused == 0) {
      clean = true;
      EXPECT_EQ(pg.list()->contextCount, kPhotos);
      continue;
    }
    EXPECT_TRUE(PhotoCorrAnalyseSources(pg.p.get()));
    if (off) {
      const RECTL first{0, 0, 10, 10};
      const std::vector<uint8_t> before(static_cast<uint8_t*>(pg.band.so->pvBits),
                                        static_cast<uint8_t*>(pg.band.so->pvBits) + pg.band.so->cjBits);
      EXPECT_EQ(PhotoCorrApplyToClipRects(pg.band.so, pg.band.so, nullptr, &first, kPhotoHookBitBlt, 0xCCCC), 0);
      EXPECT_EQ(std::memcmp(before.data(), pg.band.so->pvBits, before.size()), 0);
    }
  }
  EXPECT_TRUE(clean);
}

}  // namespace
