// The image builder end to end over the core receptor and the real stores: canvases
// and their geometry, strip classes against a model, rows stored, failures.
#include <algorithm>
#include <cstdlib>
#include <random>

#include "tests/ostra/arr/ar/vuvo/vuvo-fixture.h"

namespace {

using vuvo_test::Harness;
using vuvo_test::Page;
using vuvo_test::Raster;

// The classification rules for 8-bit pixels with tolerance 0 and the harness's
// thresholds (black 0x40, white 0xF0).
uint32_t model_pixel_class(const uint8_t* p, uint32_t channels) {
  if (channels == 3 && (p[0] != p[1] || p[0] != p[2])) return AR_CLASS_COLOUR;
  const uint8_t v = p[0];
  if (v >= 0xF0) return AR_CLASS_WHITE;
  if (v == 0) return AR_CLASS_BLACK;
  if (v < 0x40) return AR_CLASS_NEAR_BLACK;
  return AR_CLASS_GREY;
}

std::vector<uint32_t> model_classes(const Raster& r, uint32_t channels) {
  std::vector<uint32_t> out((r.height + 7) / 8, 0);
  for (uint32_t y = 0; y < r.height; ++y) {
    for (uint32_t x = 0; x < r.width; ++x) {
      const uint8_t* p = &r.bytes[(uint64_t{y} * r.aligned + x) * channels];
      out[y / 8] = std::max(out[y / 8], model_pixel_class(p, channels));
    }
  }
  return out;
}

struct PageCase {
  uint32_t width, height;
  std::vector<uint32_t> band_heights;
};

TEST(Vuvo, BandsAndTheirGeometryForPagesOfManyHeights) {
  const PageCase kCases[] = {
      {100, 100, {100}},
      {100, 256, {256}},
      {100, 257, {256, 1}},
      {100, 1000, {256, 256, 256, 232}},
      {300, 70, {70}},
  };
  for (const PageCase& c : kCases) {
    SCOPED_TRACE(c.height);
    Harness h;
    ASSERT_NE(h.r, nullptr);
    {
      Page p(h);
      ASSERT_TRUE(p.start(c.width, c.height, 3)) << h.message();
      EXPECT_EQ(p.face->vfc_AlignedWidth, (c.width + 63) / 64 * 64);
      const Raster raster(c.width, c.height, 3, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(x + y); });
      ASSERT_TRUE(p.feed(raster, 3)) << h.message();
      EXPECT_EQ(p.face->vfc_FaceRows, c.height) << "rows in = rows stored";
      ASSERT_TRUE(p.finish()) << h.message();
    }
    // The face canvas first, over band 0, then one canvas a band.
    ASSERT_EQ(h.canvases.size(), c.band_heights.size() + 1);
    EXPECT_EQ(h.canvases[0].band_id, kApNoId);
    EXPECT_EQ(h.canvases[0].band_count, c.band_heights.size());
    EXPECT_EQ(h.canvases[0].height, c.band_heights[0]);
    EXPECT_EQ(h.canvases[0].name, "doc 7 face 3");
    uint32_t y = 0;
    for (size_t b = 0; b < c.band_heights.size(); ++b) {
      const vuvo_test::SeenCanvas& s = h.canvases[b + 1];
      const uint32_t bh = c.band_heights[b];
      EXPECT_EQ(s.band_id, b);
      EXPECT_EQ(s.band_count, 1u);
      EXPECT_EQ(s.y0, y);
      EXPECT_EQ(s.height, bh);
      // Hand-computed geometry: bands start on a tile row, one tile column per 64 pixels.
      const uint32_t cols = (c.width + 63) / 64, rows = (bh + 63) / 64;
      const uint32_t expect[kArrCanvasGeometryWords] = {0,  y,  0,  y, c.width, bh, cols * 64, rows * 64, cols,
                                                        rows, 64, 64, 6, 6,       0,  bh,        0,         c.width};
      for (int i = 0; i < kArrCanvasGeometryWords; ++i) EXPECT_EQ(s.geometry[i], expect[i]) << "word " << i;
      y += bh;
    }
    EXPECT_EQ(h.submits.size(), c.band_heights.size());
    for (uint32_t id : h.submits) EXPECT_NE(id, kAcdfNone);
    // One report, at the last band's attach.
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].after_canvases, c.band_heights.size());
    EXPECT_EQ(h.reports[0].strip_count, (c.height + 7) / 8);
  }
}

TEST(Vuvo, GeometryOfABandThatStartsInsideATile) {
  uint32_t g[kArrCanvasGeometryWords];
  vuvo_band_geometry_init(g, 10, 70, 100, 60, 64, 64, 6, 6);
  const uint32_t expect[kArrCanvasGeometryWords] = {0, 64, 10, 70, 100, 60, 128, 128, 2, 2, 64, 64, 6, 6, 6, 66, 10, 110};
  for (int i = 0; i < kArrCanvasGeometryWords; ++i) EXPECT_EQ(g[i], expect[i]) << "word " << i;
  uint32_t aligned = 0, strip = 0;
  EXPECT_EQ(vuvo_strip_buffer_size(100, 3, &aligned, &strip), 128u * 3 * 64);
  EXPECT_EQ(aligned, 128u);
  EXPECT_EQ(strip, 64u);
}

// Heights of a multiple of 8 (the last strip's rows leave no partial classification
// strip, whose class would land one past the table) and of a partial last one.
TEST(Vuvo, StripClassesFollowTheModelOnARandomPage) {
  struct Case {
    uint32_t channels, height;
  };
  for (const Case& cs : {Case{3, 1000}, Case{1, 1000}, Case{3, 1003}, Case{1, 1021}}) {
    const uint32_t channels = cs.channels, kH = cs.height;
    SCOPED_TRACE(testing::Message() << channels << " x " << kH);
    std::mt19937 rng(1234 + channels + kH);
    constexpr uint32_t kW = 150;
    // Background white, then strips planted with one kind of pixel each.
    Raster raster(kW, kH, channels, [](uint32_t, uint32_t, uint32_t) { return uint8_t(0xFF); });
    const uint8_t kinds[][3] = {{0, 0, 0}, {0x20, 0x20, 0x20}, {0x80, 0x80, 0x80}, {10, 11, 10}, {0xF5, 0xF5, 0xF5}};
    for (uint32_t s = 0; s < (kH + 7) / 8; ++s) {
      const uint32_t kind = rng() % 6;
      if (kind == 5) continue;
      const uint32_t y = std::min<uint32_t>(kH - 1, s * 8 + rng() % 8), x = rng() % kW;
      for (uint32_t c = 0; c < channels; ++c) {
        raster.bytes[(uint64_t{y} * raster.aligned + x) * channels + c] = kinds[kind][channels == 3 ? c : 0];
      }
    }
    // Padding right of the page never counts.
    raster.bytes[(uint64_t{5} * raster.aligned + kW) * channels] = 0;
    const std::vector<uint32_t> model = model_classes(raster, channels);
    Harness h;
    {
      Page p(h);
      ASSERT_TRUE(p.start(kW, kH, channels)) << h.message();
      ASSERT_TRUE(p.feed(raster, channels)) << h.message();
      ASSERT_TRUE(p.finish()) << h.message();
    }
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].classes, model);
    // The page class is reset at each band: the report carries the last band's.
    const uint32_t last = *std::max_element(model.begin() + (kH - 1) / 256 * 256 / 8, model.end());
    EXPECT_EQ(h.reports[0].page_class, last);
  }
}

// Each band's flattened image decoded back at its submit: exact when the flattened
// fillmap is lossless, close when lossy (a smooth page, so that JPEG error stays small).
TEST(Vuvo, BandImagesDecodeBackToTheRowsStored) {
  for (bool lossless : {true, false}) {
    SCOPED_TRACE(lossless);
    Harness h([&](ARR_ReceptorCapabilities& c) { c.apc_RocCaps.acc_LosslessFlattenedFillmap = lossless; });
    constexpr uint32_t kW = 200, kH = 300;
    const Raster raster(kW, kH, 3, [](uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x / 2 + y / 3 + c * 40); });
    h.decode = true;
    {
      Page p(h);
      h.face = &p.face;
      ASSERT_TRUE(p.start(kW, kH, 3)) << h.message();
      ASSERT_TRUE(p.feed(raster, 3)) << h.message();
      ASSERT_TRUE(p.finish()) << h.message();
    }
    EXPECT_TRUE(h.decode_ok);
    ASSERT_EQ(h.decoded.size(), 2u);
    uint32_t worst = 0;
    uint64_t top = 0;
    for (const std::vector<uint8_t>& band : h.decoded) {
      const uint64_t rows = band.size() / (uint64_t{raster.aligned} * 3);
      for (uint64_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
          for (uint32_t c = 0; c < 3; ++c) {
            const int want = raster.bytes[((top + y) * raster.aligned + x) * 3 + c];
            const int got = band[(y * raster.aligned + x) * 3 + c];
            worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(want - got)));
          }
        }
      }
      top += rows;
    }
    EXPECT_EQ(top, kH);
    if (lossless) {
      EXPECT_EQ(worst, 0u);
    } else {
      EXPECT_LE(worst, 24u);
    }
  }
}

}  // namespace
