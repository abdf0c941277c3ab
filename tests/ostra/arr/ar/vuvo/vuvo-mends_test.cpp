// The image builder's classification rules, its refusals of bad input, the mends of
// face start and engine slot 0, cancellation, whole faces, and a page failing at
// every block request of the engine.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/ostra/arr/ar/vuvo/vuvo-fixture.h"

namespace {

using vuvo_test::Harness;
using vuvo_test::Page;
using vuvo_test::Raster;

struct RuleCase {
  const char* what;
  uint32_t channels, depth;
  uint8_t alpha;
  uint16_t tolerance, black;
  std::vector<uint16_t> samples;  // pixels, channel by channel
  uint32_t expect;
};

TEST(VuvoClasses, RulesByPixelFormat) {
  const RuleCase kCases[] = {
      {"white and black", 3, 8, 0, 0, 0x4000, {255, 255, 255, 0, 0, 0}, AR_CLASS_BLACK},
      {"dark grey, black thresholds 0", 3, 8, 0, 0, 0, {10, 10, 10}, AR_CLASS_GREY},
      {"dark grey", 3, 8, 0, 0, 0x4000, {10, 10, 10}, AR_CLASS_NEAR_BLACK},
      {"off by one, tolerance 0", 3, 8, 0, 0, 0x4000, {10, 11, 10}, AR_CLASS_COLOUR},
      {"off by one, tolerance 1", 3, 8, 0, 0x0100, 0x4000, {10, 11, 10}, AR_CLASS_NEAR_BLACK},
      {"colour stops the strip", 3, 8, 0, 0, 0x4000, {0, 200, 0, 0, 0, 0}, AR_CLASS_COLOUR},
      {"all white", 3, 8, 0, 0, 0x4000, {250, 250, 250, 255, 255, 255}, AR_CLASS_WHITE},
      {"grey white", 1, 8, 0, 0, 0x4000, {0xF0, 0xFF}, AR_CLASS_WHITE},
      {"grey black", 1, 8, 0, 0, 0x4000, {0xFF, 0}, AR_CLASS_BLACK},
      {"grey dark", 1, 8, 0, 0, 0x4000, {0x3F, 0}, AR_CLASS_NEAR_BLACK},
      {"grey mid", 1, 8, 0, 0, 0x4000, {0x40, 0xFF}, AR_CLASS_GREY},
      {"rgb16 white", 3, 16, 0, 0, 0x4000, {0xF000, 0xF000, 0xFFFF}, AR_CLASS_WHITE},
      {"rgb16 dark", 3, 16, 0, 0, 0x4000, {0x1000, 0x1000, 0x1000, 0xFFFF, 0xFFFF, 0xFFFF}, AR_CLASS_BLACK},
      {"rgb16 mid", 3, 16, 0, 0, 0x4000, {0x5000, 0x5000, 0x5000}, AR_CLASS_COLOUR},
      {"with alpha", 3, 8, 1, 0, 0x4000, {0, 200, 0, 255}, AR_CLASS_NONE},
      {"two channels", 2, 8, 0, 0, 0x4000, {0, 200}, AR_CLASS_NONE},
  };
  for (const RuleCase& c : kCases) {
    SCOPED_TRACE(c.what);
    AR_Store s{};
    s.ars_RowFormat = ARR_PixelFormat{c.depth, c.alpha, 0, c.channels, 0};
    s.ars_GreyTolerance = c.tolerance;
    for (int i = 0; i < 3; ++i) {
      s.ars_BlackThresholds[i] = c.black;
      s.ars_WhiteThresholds[i] = 0xF000;
    }
    std::vector<uint8_t> bytes(c.samples.size() * (c.depth / 8));
    for (size_t i = 0; i < c.samples.size(); ++i) {
      if (c.depth == 8) {
        bytes[i] = static_cast<uint8_t>(c.samples[i]);
      } else {
        std::memcpy(&bytes[i * 2], &c.samples[i], 2);
      }
    }
    const uint32_t per_pixel = c.channels + c.alpha;
    const uint32_t width = static_cast<uint32_t>(c.samples.size() / per_pixel);
    // One row, then the same pixels as a column of one-pixel rows.
    EXPECT_EQ(vuvo_strip_classify(&s, bytes.data(), width, 1, width), c.expect);
    EXPECT_EQ(vuvo_strip_classify(&s, bytes.data(), 1, width, 1), c.expect);
  }
}

TEST(VuvoMends, AFaceWithoutRowsOrColumnsIsRefused) {
  Harness h;
  Page p(h);
  p.builder = VUVO_image_builder_init(h.err, h.r);
  p.doc = VUVO_rendered_doc_start(p.builder, 1);
  ASSERT_TRUE(p.builder && p.doc);
  const ARR_PixelFormat fmt{8, 0, 0, 3, 0};
  const uint32_t sizes[][2] = {{0, 100}, {100, 0}, {0, 0}};
  for (const auto& sz : sizes) {
    GER_clear(h.err);
    EXPECT_EQ(VUVO_rendered_face_start(h.err, p.doc, 1, sz[0], sz[1], 600, 600, &fmt, &fmt, true), nullptr);
    EXPECT_EQ(ARR_error_number(h.err, nullptr), kAseuInvalidInput);
  }
  EXPECT_TRUE(h.canvases.empty());
}

TEST(VuvoMends, StripsThatDoNotFitTheFaceAreRefused) {
  Harness h;
  Page p(h);
  ASSERT_TRUE(p.start(100, 200, 3)) << h.message();
  std::vector<uint8_t> strip(128 * 3 * 64, 0x80);
  struct Case {
    uint32_t rows, height;
  };
  for (const Case& c : {Case{0, 64}, Case{65, 64}, Case{32, 32}, Case{64, 128}}) {
    GER_clear(h.err);
    EXPECT_FALSE(VUVO_image_strip_store(h.err, p.face, c.rows, c.height, strip.data(), true));
    EXPECT_EQ(ARR_error_number(h.err, nullptr), kAseuInvalidInput);
  }
  EXPECT_EQ(p.face->vfc_FaceRows, 0u) << "nothing was stored";
  // A short strip ends the face: nothing may follow it.
  ASSERT_TRUE(VUVO_image_strip_store(h.err, p.face, 40, 64, strip.data(), true));
  EXPECT_FALSE(VUVO_image_strip_store(h.err, p.face, 64, 64, strip.data(), true));
  EXPECT_EQ(p.face->vfc_FaceRows, 40u);
}

TEST(VuvoMends, FinishingAShortFaceFails) {
  Harness h;
  {
    Page p(h);
    ASSERT_TRUE(p.start(100, 1000, 3)) << h.message();
    const Raster raster(100, 999, 3, [](uint32_t, uint32_t, uint32_t) { return uint8_t(0x80); });
    ASSERT_TRUE(p.feed(raster, 3)) << h.message();
    EXPECT_FALSE(p.finish());
    EXPECT_EQ(h.message(), "Insufficient image data has been provided");
    EXPECT_EQ(ARR_error_number(h.err, nullptr), kAseuInvalidInput);
  }
  // The failed finish took the face down itself (its caller forgets it): three bands
  // had gone out, the face canvas was finished once, and the face ended with the error.
  EXPECT_EQ(h.submits.size(), 3u);
  EXPECT_EQ(h.finish_slot0.size(), 4u);
  uint32_t ended_with = 0;
  for (const auto& e : h.events) {
    if (e.event == kApHostFaceEnded) ended_with = e.code;
  }
  EXPECT_EQ(ended_with, kAseuInvalidInput);
}

// A face start that fails after its face canvas was attached: the canvas is the
// face handle's, finished (and freed) once through the receptor, never freed before.
TEST(VuvoMends, AFailedFaceStartFinishesItsAttachedCanvasOnce) {
  Harness h([](ARR_ReceptorCapabilities& c) { c.apc_JobMemLimit = 1; });
  {
    Page p(h);
    EXPECT_FALSE(p.start(100, 1000, 3));
    EXPECT_EQ(h.message(), "VUVO - Squash images to limit was not successful");
    EXPECT_EQ(ARR_error_number(h.err, nullptr), kAseuOverBudget);
  }
  ASSERT_EQ(h.canvases.size(), 1u);
  EXPECT_EQ(h.finish_slot0.size(), 1u) << "finished once";
  // The face ended carrying the builder's "Not going ahead" (ARR 5).
  bool ended = false;
  for (const auto& e : h.events) {
    if (e.event == kApHostFaceEnded) ended = e.code != 0;
  }
  EXPECT_TRUE(ended);
}

// Releasing a band handle clears engine slot 0; the builder puts the caller's page
// allocator back, so that every canvas finish and every strip sees it.
TEST(VuvoMends, EngineSlotZeroHoldsThePageAllocatorThroughBandsAndFinish) {
  Harness h;
  Page p(h);
  ASSERT_TRUE(p.start(100, 600, 3)) << h.message();
  const Raster raster(100, 600, 3, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x); });
  std::vector<uint8_t> strip(128 * 3 * 64);
  ASTS_set(h.tios, 0, h.page);
  for (uint32_t top = 0; top < 600; top += 64) {
    const uint32_t n = std::min(64u, 600 - top);
    std::memcpy(strip.data(), &raster.bytes[uint64_t{top} * 128 * 3], uint64_t{n} * 128 * 3);
    ASSERT_TRUE(VUVO_image_strip_store(h.err, p.face, n, 64, strip.data(), true)) << h.message();
    EXPECT_EQ(ASTS_get(h.tios, 0), h.page) << "after the strip at " << top;
  }
  ASSERT_TRUE(VUVO_rendered_face_finish(h.err, p.face)) << h.message();
  p.face = nullptr;
  EXPECT_EQ(ASTS_get(h.tios, 0), h.page);
  ASSERT_EQ(h.finish_slot0.size(), 4u) << "three bands and the face";
  for (void* v : h.finish_slot0) EXPECT_EQ(v, h.page);
}

TEST(VuvoMends, ACancelledFaceFailsItsStrip) {
  Harness h;
  {
    Page p(h);
    ASSERT_TRUE(p.start(100, 600, 3)) << h.message();
    h.cancel_after = 5;
    const Raster raster(100, 600, 3, [](uint32_t, uint32_t, uint32_t) { return uint8_t(0x80); });
    EXPECT_FALSE(p.feed(raster, 3));
    EXPECT_EQ(h.message(), "VUVO: The job was canceled");
    EXPECT_EQ(ARR_error_number(h.err, nullptr), kAseuStopped);
  }
}

TEST(VuvoFaces, AFaceDeliveredWholeAndOneBandOfAnUnbandedReceptor) {
  for (bool in_bands : {false, true}) {
    SCOPED_TRACE(in_bands);
    Harness h([](ARR_ReceptorCapabilities& c) { c.apc_BandedFillmapHeight = 0; });
    {
      Page p(h);
      ASSERT_TRUE(p.start(200, 300, 3, in_bands)) << h.message();
      const Raster raster(200, 300, 3, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(x ^ y); });
      ASSERT_TRUE(p.feed(raster, 3)) << h.message();
      ASSERT_TRUE(p.finish()) << h.message();
    }
    if (!in_bands) {
      ASSERT_EQ(h.canvases.size(), 1u);
      EXPECT_EQ(h.canvases[0].band_id, kApNoId);
      EXPECT_EQ(h.canvases[0].band_count, 0u);
      EXPECT_EQ(h.canvases[0].height, 300u);
      EXPECT_EQ(h.canvases[0].geometry[9], 5u);
    } else {
      ASSERT_EQ(h.canvases.size(), 2u);
      EXPECT_EQ(h.canvases[0].band_count, 1u);
      EXPECT_EQ(h.canvases[1].band_id, 0u);
      EXPECT_EQ(h.canvases[1].height, 300u);
    }
    EXPECT_EQ(h.reports.size(), 1u);
  }
}

// Every block request of the engine refused in turn, from the builder's creation to
// its destruction: each page either completes or fails with an error, and leaves
// no block behind (the harness checks the GAM; AddressSanitizer the heap).
TEST(VuvoFailures, APageFailingAtEveryBlockRequestLeaksNothing) {
  bool completed = false;
  int failures = 0;
  for (int64_t n = 0; n < 4000 && !completed; ++n) {
    Harness h([](ARR_ReceptorCapabilities& c) { c.apc_BandedFillmapHeight = 2; });
    ASSERT_NE(h.r, nullptr);
    const Raster raster(150, 300, 3, [](uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x * 3 + y + c); });
    {
      Page p(h);
      vuvo_test::g_blocks_left = n;
      const bool ok = p.start(150, 300, 3) && p.feed(raster, 3) && p.finish();
      vuvo_test::g_blocks_left = -1;
      if (ok) {
        completed = true;
        EXPECT_EQ(h.submits.size(), 3u);
      } else {
        ++failures;
        EXPECT_NE(ARR_error_number(h.err, nullptr), 0u) << "block " << n << ": a failure says why";
      }
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 10);
  RecordProperty("failed_pages", failures);
}

}  // namespace

namespace {

// A page printed without a budget: each band's face estimate with its images and
// without them, at its attach.
struct BandNeeds {
  std::vector<uint64_t> with_images, without;
};
bool RoomyRun(const Raster& raster, BandNeeds* out) {
  Harness h;
  Page p(h);
  const bool ok = p.start(raster.width, raster.height, 3) && p.feed(raster, 3) && p.finish();
  EXPECT_TRUE(ok) << h.message();
  out->with_images = h.need_at_attach;
  out->without = h.rest_at_attach;
  return ok;
}

// A band over the page's budget in the ROC format: the fit gets the room the rest of
// the face leaves the images (not the whole limit, which it would compare with the
// images alone and pass unchanged), and the face is measured again after it.
TEST(VuvoMends, ABandOverItsBudgetIsFittedOrRefusedNeverPassedUnchanged) {
  // Wide noisy bands: progressive images of several levels that the fit can lower.
  constexpr uint32_t kW = 2048, kH = 256;
  const Raster raster(kW, kH, 3, [](uint32_t x, uint32_t y, uint32_t c) {
    return uint8_t((x * 2654435761u + y * 40503u + c * 97u) >> 13);
  });
  BandNeeds roomy;
  ASSERT_TRUE(RoomyRun(raster, &roomy));
  ASSERT_EQ(roomy.with_images.size(), 1u);
  const uint64_t need = roomy.with_images[0], rest = roomy.without[0];
  ASSERT_GT(need, rest + 100000) << "the images are a large part of the band";
  struct Case {
    uint64_t limit;
    bool fits;
  };
  for (const Case& c : {Case{rest + (need - rest) * 7 / 10, true}, Case{rest - 1, false}, Case{rest + 1, false}}) {
    SCOPED_TRACE(c.limit);
    Harness h([&](ARR_ReceptorCapabilities& caps) { caps.apc_JobMemLimit = c.limit; });
    bool ok;
    {
      Page p(h);
      ok = p.start(kW, kH, 3) && p.feed(raster, 3) && p.finish();
      EXPECT_EQ(ok, c.fits) << h.message();
      if (!ok) {
        EXPECT_EQ(h.message(), "VUVO - Squash images to limit was not successful");
      }
    }
    // Whatever went out was within the limit.
    for (uint64_t n : h.need_at_submit) EXPECT_LE(n, c.limit);
    if (c.fits) {
      EXPECT_EQ(h.need_at_submit.size(), 1u);
    }
  }
}

// A page of several bands whose images fit their band's budget only once recompressed
// lossily (baseline images, as the front door's pages have: no level to drop). The band's
// lists and byte count are built again after the recompression, so the face estimate
// sees the smaller images and the band goes out, decoding to what was stored.
TEST(VuvoMends, ABandOfABandedPageFitsOnceItsImagesAreRecompressed) {
  constexpr uint32_t kW = 1024, kH = 512;  // two bands of 256 rows
  // A photograph's grain: a gradient under strong pseudo-random noise, which the page's
  // first compression keeps almost whole and the coarse lossy one shrinks a lot.
  const Raster raster(kW, kH, 3, [](uint32_t x, uint32_t y, uint32_t c) {
    const uint32_t grain = ((x * 2654435761u) ^ (y * 40503u + c * 97u)) * 2246822519u >> 27;
    return uint8_t(64 + x / 16 + y / 8 + grain * 2);
  });
  BandNeeds roomy;
  ASSERT_TRUE(RoomyRun(raster, &roomy));
  ASSERT_EQ(roomy.with_images.size(), 2u);
  const uint64_t need = std::min(roomy.with_images[0], roomy.with_images[1]);
  const uint64_t rest = std::max(roomy.without[0], roomy.without[1]);
  ASSERT_GT(need, rest + 200000) << "the images are a large part of each band";
  const uint64_t limit = rest + (need - rest) / 2;
  Harness h([&](ARR_ReceptorCapabilities& caps) { caps.apc_JobMemLimit = limit; });
  h.decode = true;
  {
    Page p(h);
    h.face = &p.face;
    ASSERT_TRUE(p.start(kW, kH, 3)) << h.message();
    ASSERT_TRUE(p.feed(raster, 3)) << h.message();
    ASSERT_TRUE(p.finish()) << h.message();
  }
  ASSERT_EQ(h.need_at_submit.size(), 2u);
  for (uint64_t n : h.need_at_submit) EXPECT_LE(n, limit);
  EXPECT_TRUE(h.decode_ok);
  ASSERT_EQ(h.decoded.size(), 2u);
  // Lossy now, so judged on the 8x8 block means (which the coarse coder keeps): the
  // stored rows, not stale or other data. Both bands must be there.
  uint32_t worst = 0;
  uint64_t top = 0;
  for (const std::vector<uint8_t>& band : h.decoded) {
    const uint64_t rows = band.size() / (uint64_t{raster.aligned} * 3);
    for (uint64_t by = 0; by + 8 <= rows && top + by + 8 <= kH; by += 8) {
      for (uint32_t bx = 0; bx + 8 <= kW; bx += 8) {
        for (uint32_t c = 0; c < 3; ++c) {
          int want = 0, got = 0;
          for (uint64_t y = by; y < by + 8; ++y) {
            for (uint32_t x = bx; x < bx + 8; ++x) {
              want += raster.bytes[((top + y) * raster.aligned + x) * 3 + c];
              got += band[(y * raster.aligned + x) * 3 + c];
            }
          }
          worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(want - got) / 64));
        }
      }
    }
    top += rows;
  }
  EXPECT_EQ(top, kH);
  EXPECT_LE(worst, 4u);
}

}  // namespace
