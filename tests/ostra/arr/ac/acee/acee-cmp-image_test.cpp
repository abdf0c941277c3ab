// The edge codec's image engine, tile format and decoder: exact round trips over
// generated tiles in every form, and hand-computed bit vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/ostra/arr/ac/acee/acee-image-fixture.h"
#include "ostra/arr/ac/achd/achd-palette.h"
#include "tests/ostra/arr/ac/acej/acej-fixture.h"
#include "tests/support/counting_heap.h"

namespace {

using namespace acee_test;

enum class Kind { Flat, Split, Strokes, Gradient, Noise, Stripes, Blocks, Lattice };

Tile make(Kind k, uint16_t w, uint16_t h, uint16_t bpp, uint32_t seed) {
  Tile t(w, h, bpp);
  std::mt19937 rng(seed);
  switch (k) {
    case Kind::Flat:
      t.fill(0x123456);
      break;
    case Kind::Split:
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) t.set(x, y, x < w / 2 ? 0xFFFFFF : 0x000000);
      break;
    case Kind::Strokes:
      t.fill(0xFFFFFF);
      for (int s = 0; s < 12; ++s) {
        int x = static_cast<int>(rng() % w), y0 = static_cast<int>(rng() % h);
        const int len = 3 + static_cast<int>(rng() % (h / 2));
        for (int y = y0; y < std::min<int>(h, y0 + len); ++y) {
          x = std::clamp(x + static_cast<int>(rng() % 3) - 1, 0, w - 2);
          t.set(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0);
          t.set(static_cast<uint32_t>(x + 1), static_cast<uint32_t>(y), 0);
        }
      }
      break;
    case Kind::Gradient:
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) t.set(x, y, ((x + y) / 3) * 0x010203);
      break;
    case Kind::Noise:
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) t.set(x, y, rng() % 4);
      break;
    case Kind::Stripes:  // many regions spanning every row
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) t.set(x, y, x % 2 ? 0x808080 : 0x404040 + (x / 2));
      break;
    case Kind::Lattice:  // every pixel a region of its own: 4096 in a 64 x 64 tile
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) t.set(x, y, x % 3 + 3 * (y % 3));
      break;
    case Kind::Blocks:  // regions that end on the row where others start
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) t.set(x, y, ((y / 4) * 7 + (x / 5)) % 5 * 0x111111 + (y / 4 % 2));
      break;
  }
  return t;
}

struct Form {
  const char* name;
  bool streamed, hw;
};
constexpr Form kForms[] = {{"ordinary", false, false}, {"streamed", true, false}, {"window", true, true}};

TEST(AceeImage, RoundTripsOneSided) {
  for (const Form& f : kForms) {
    for (Kind k : {Kind::Flat, Kind::Split, Kind::Strokes, Kind::Gradient, Kind::Noise, Kind::Blocks, Kind::Lattice}) {
      for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << f.name << " kind " << static_cast<int>(k) << " seed " << seed);
        ImageHarness hs;
        Tile t = make(k, 64, 64, 3, seed);
        Options o;
        o.streamed = f.streamed;
        o.hw = f.hw;
        o.budget = 4096;  // nothing handed back: one-sided
        hs.round_trip(t, o);
        EXPECT_FALSE(hs.out.two_sided);
      }
    }
  }
}

TEST(AceeImage, RoundTripsTwoSidedWithRegionsHandedBack) {
  for (const Form& f : kForms) {
    for (Kind k : {Kind::Strokes, Kind::Gradient, Kind::Noise, Kind::Blocks}) {
      SCOPED_TRACE(testing::Message() << f.name << " kind " << static_cast<int>(k));
      ImageHarness hs;
      Tile t = make(k, 64, 64, 3, 7);
      for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 12; ++x) t.set(x, y, 0xFEFEFE);  // one region that is kept
      Options o;
      o.streamed = f.streamed;
      o.hw = f.hw;
      o.budget = 2;
      o.metric = 12;
      hs.round_trip(t, o);
      EXPECT_TRUE(hs.out.two_sided);
      EXPECT_NE(std::count(hs.out.dropped.begin(), hs.out.dropped.end(), 1), 0);
    }
  }
}

TEST(AceeImage, RoundTripsOtherGeometries) {
  struct Geo {
    uint16_t w, h, bpp;
  };
  for (const Geo g : {Geo{32, 16, 1}, Geo{48, 40, 4}, Geo{128, 32, 3}, Geo{256, 8, 2}}) {
    for (const Form& f : kForms) {
      if (f.hw && g.h > 64) continue;
      SCOPED_TRACE(testing::Message() << f.name << " " << g.w << "x" << g.h << "x" << g.bpp);
      ImageHarness hs;
      Tile t = make(Kind::Blocks, g.w, g.h, g.bpp, 3);
      Options o;
      o.streamed = f.streamed;
      o.hw = f.hw;
      o.budget = 4096;
      hs.round_trip(t, o);
    }
  }
}

// Compression mode 3: one-bit tiles, only value-0 regions coded on a background of 1.
TEST(AceeImage, RoundTripsOneBitMode3) {
  for (const Form& f : kForms) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << f.name << " seed " << seed);
      ImageHarness hs;
      Tile t(64, 64, 1);
      std::mt19937 rng(seed);
      for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) t.at(x, y)[0] = ((x / 8 + y / 5 + rng() % 2) % 3) ? 1 : 0;
      Options o;
      o.mode = ACHD_CMP_MODE_EDGE;
      o.streamed = f.streamed;
      o.hw = f.hw;
      o.budget = 4096;
      hs.round_trip(t, o);
      EXPECT_TRUE(hs.out.two_sided);
    }
  }
}

// A one-sided tile of one region: the estimate is the bits written.
TEST(AceeImage, FlatTileEstimateMatchesAndCosts) {
  ImageHarness hs;
  Tile t = make(Kind::Flat, 64, 64, 3, 0);
  Options o;
  ASSERT_TRUE(hs.encode(t, o));
  EXPECT_EQ(hs.out.regions, 1u);
  // N in 12 bits, colour mode 0 in 2 bits, 24 colour bits.
  EXPECT_EQ(hs.out.bits_written, 12u + 2u + 24u);
  EXPECT_EQ(hs.out.size_estimate, hs.out.bits_written);
}

// The bits of the coded tile as a string in stream order.
std::string stream_bits(ImageHarness& hs, uint32_t n) {
  ASBD_PartitionWriter* h = ASBD_read_job_begin(hs.s.store, &hs.job.aij_Partition);
  EXPECT_TRUE(asbd_partition_tile_read_begin(h, 0));
  std::string out;
  for (uint32_t i = 0; i < n; ++i) out += ASBD_read_bits(h, 0, 1) ? '1' : '0';
  ASBD_read_job_end(h);
  return out;
}

// Value v in n bits, least significant first.
std::string f(uint32_t v, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) out += (v >> i) & 1 ? '1' : '0';
  return out;
}

// A region whose left boundary is 0, 0, 3, 0, 0 over five rows, beside one pixel row of black.
Tile boundary_tile() {
  Tile t(8, 5, 3);
  t.fill(0xFFFFFF);
  for (uint32_t x = 0; x < 3; ++x) t.set(x, 2, 0x000000);
  return t;
}

TEST(AceeImage, OrdinaryFormBitsByHand) {
  ImageHarness hs;
  Tile t = boundary_tile();
  Options o;
  ASSERT_TRUE(hs.encode(t, o));
  const std::string expected = f(2, 6) + f(0, 1) +       // N, row-0 count - 1
                               f(1, 2) + f(2, 2) +       // heads: white (mode 1), black (mode 2)
                               f(4, 3) +                 // white: last row
                               f(1, 3) + f(7, 5) + f(23, 5) + f(1, 3) +  // run 1, +3, -3, run 1
                               f(2, 3) + f(0, 3) + f(2, 3);  // black: first row, column, last row
  EXPECT_EQ(hs.out.bits_written, expected.size());
  EXPECT_EQ(stream_bits(hs, static_cast<uint32_t>(expected.size())), expected);
  std::vector<uint8_t> rows;
  uint32_t step = 0;
  ASSERT_TRUE(hs.decode(o, &rows, &step));
  EXPECT_EQ(rows, t.px);
}

TEST(AceeImage, StreamedFormWritesTheSameCodesRowByRow) {
  ImageHarness hs;
  Tile t = boundary_tile();
  Options o;
  o.streamed = true;
  ASSERT_TRUE(hs.encode(t, o));
  const std::string expected = f(2, 6) + f(0, 1) +                    // N, row-0 count - 1
                               f(0xFFFFFF, 24) + f(4, 3) +            // white: colour, last row
                               f(0, 24) + f(2, 3) + f(0, 3) + f(2, 3) +  // black: colour, first row, column, last row
                               f(1, 3) +                              // row 0: run 1
                               f(7, 5) +                              // row 1: +3
                               f(23, 5) +                             // row 2: -3 (black ends here)
                               f(1, 3);                               // row 3: run 1; nothing on row 4
  EXPECT_EQ(hs.out.bits_written, expected.size());
  EXPECT_EQ(stream_bits(hs, static_cast<uint32_t>(expected.size())), expected);
  std::vector<uint8_t> rows;
  uint32_t step = 0;
  ASSERT_TRUE(hs.decode(o, &rows, &step));
  EXPECT_EQ(rows, t.px);
}

TEST(AceeImage, SplitTileBytesByHand) {
  ImageHarness hs;
  Tile t = make(Kind::Split, 64, 64, 3, 0);
  Options o;
  ASSERT_TRUE(hs.encode(t, o));
  const std::string bits = f(2, 12) + f(1, 1) + f(1, 2) + f(2, 2) +  // N, row-0 count - 1, white, black
                           f(63, 6) + f(63, 6) +                     // white: last row, run of 63 on column 0
                           f(32, 6) + f(63, 6) + std::string(63, '0');  // black: column, last row, 63 steps of 0
  ASSERT_EQ(bits.size(), 104u);
  std::vector<uint8_t> bytes(13, 0);
  for (size_t i = 0; i < bits.size(); ++i) bytes[i / 8] |= static_cast<uint8_t>((bits[i] == '1') << (i % 8));
  const std::vector<uint8_t> expected = {0x02, 0x30, 0xFF, 0x1F, 0xFC, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(acej_test::tile_bytes(hs.s, &hs.job, 0, 0), expected);
}

// Engine counts and hand-backs for the region rules.
struct Tracked {
  ImageHarness hs;
  int handed = 0;
  static bool count(void* ctx, ACEE_Region* r) {
    auto* t = static_cast<Tracked*>(ctx);
    ++t->handed;
    return ImageHarness::on_short(&t->hs, r);
  }
  ACEE_CmpEngine* track(Tile& t, const Options& o) {
    hs.tile = &t;
    hs.setup_job(t, o);
    hs.out.dropped.assign(size_t{t.w} * t.h, 0);
    ACEE_CmpEngine* e = ACEE_cmp_img_engine_create(hs.cmp, nullptr, &hs.job, &hs.settings, this, count, 0,
                                                   &hs.s.err.gid_Base);
    EXPECT_NE(e, nullptr);
    EXPECT_TRUE(hs.track(e, t));
    return e;
  }
};

TEST(AceeImage, RunsTouchingAtACornerJoin) {
  Tracked k;
  Tile t(64, 2, 3);
  t.fill(0x202020);
  for (uint32_t x = 0; x < 3; ++x) t.set(x, 0, 0x909090);
  for (uint32_t x = 0; x < 3; ++x) t.set(x, 1, 0x555555);
  for (uint32_t x = 3; x < 6; ++x) t.set(x, 1, 0x909090);  // starts one column right of the run above
  ACEE_CmpEngine* e = k.track(t, Options{});
  int grey = 0;
  for (ACEE_Region* r = acee_region_get(e, e->aee_First); r; r = acee_region_get(e, r->arg_Next)) {
    if (acee_region_colour(r)[0] == 0x90) {
      ++grey;
      EXPECT_EQ(r->arg_FirstRow, 0);
      EXPECT_EQ(r->arg_LastRow, 1);
    }
  }
  EXPECT_EQ(grey, 1);
  e->aee_Ops.aen_Delete(&e->aee_Ops);
}

// Small blocks (3 x 5: metric 7) along the edges of a background, under an edge metric
// of 12 (at the edges they do not split the background into further regions).
Tile blocks_tile(int count) {
  Tile t(64, 128, 3);
  t.fill(0xFFFFFF);
  for (int b = 0; b < count; ++b) {
    const uint32_t x0 = b % 2 ? 61 : 0, y0 = (b / 2) * 6;
    for (uint32_t y = y0; y < y0 + 5; ++y)
      for (uint32_t x = x0; x < x0 + 3; ++x) t.set(x, y, 0x102030 + b);
  }
  return t;
}

TEST(AceeImage, ShortRegionsAreParkedThenHandedBackAtTheBudget) {
  struct Case {
    int blocks;
    uint32_t budget;
    int handed;
    bool two_sided;
  };
  for (const Case c : {Case{31, 32, 0, false}, Case{32, 32, 32, true}, Case{1, 1, 1, true}, Case{40, 32, 40, true}}) {
    SCOPED_TRACE(c.blocks);
    Tracked k;
    Tile t = blocks_tile(c.blocks);
    Options o;
    o.metric = 12;
    o.budget = c.budget;
    ACEE_CmpEngine* e = k.track(t, o);
    EXPECT_EQ(k.handed, c.handed);
    EXPECT_EQ(e->aee_TwoSided != 0, c.two_sided);
    EXPECT_EQ(e->aee_ShortCount, c.two_sided ? 0u : static_cast<uint32_t>(c.blocks));
    EXPECT_EQ(acee_engine_count(e), static_cast<uint32_t>(1 + c.blocks - c.handed));
    e->aee_Ops.aen_Delete(&e->aee_Ops);
  }
}

TEST(AceeImage, DroppedAtMetric80UnderEdgeMetric100YetCountedAsKept) {
  Tile t(128, 16, 3);
  t.fill(0xFFFFFF);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 71; ++x) t.set(x, y, 0x445566);  // 71 wide, 10 rows: metric 80
  uint32_t kept[2] = {};
  for (int i = 0; i < 2; ++i) {
    Tracked k;
    Options o;
    o.metric = i == 0 ? 100 : 1;
    ACEE_CmpEngine* e = k.track(t, o);
    EXPECT_EQ(e->aee_ShortCount, i == 0 ? 1u : 0u);
    kept[i] = e->aee_KeptLeft;
    e->aee_Ops.aen_Delete(&e->aee_Ops);
  }
  EXPECT_EQ(kept[0], kept[1]);
}

TEST(AceeImage, SkippedRunMakesTheTileTwoSidedAndCountsRightBits) {
  ImageHarness hs;
  Tile t = make(Kind::Split, 64, 64, 3, 0);
  Options o;
  hs.setup_job(t, o);
  ACEE_CmpEngine* e = ACEE_cmp_img_engine_create(hs.cmp, nullptr, &hs.job, &hs.settings, &hs, ImageHarness::on_short,
                                                 0, &hs.s.err.gid_Base);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->aee_Ops.aen_Begin(&e->aee_Ops));
  acee_img_row_begin(e);
  ACHD_Run run{};
  run.arn_Pixel = t.at(0, 0);
  run.arn_Length = 32;
  ACHD_SourceDesc d{ACHD_SRC_RUN, &run};
  ASSERT_TRUE(e->aee_Ops.aen_AddInput(&e->aee_Ops, &d));
  const uint32_t one_sided = e->aee_Ops.aen_Size(&e->aee_Ops);
  ASSERT_TRUE(acee_img_skip_run(e, &d));
  EXPECT_TRUE(e->aee_TwoSided);
  EXPECT_EQ(e->aee_Ops.aen_Size(&e->aee_Ops), e->aee_LeftBits + e->aee_RightBits);
  EXPECT_GT(e->aee_Ops.aen_Size(&e->aee_Ops), one_sided - 1);
  e->aee_Ops.aen_Delete(&e->aee_Ops);
}

// The hardware window holds 64 heads: 63 regions spanning the tile leave room for the
// others, 64 do not and the engine refuses the tile.
TEST(AceeImage, WindowWithRegionsSpanningTheTile) {
  for (uint32_t spanning : {63u, 64u}) {
    SCOPED_TRACE(spanning);
    ImageHarness hs;
    Tile t(static_cast<uint16_t>(spanning + 2), 32, 3);
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < spanning; ++x) t.set(x, y, x % 2 ? 0x010101 : 0x020202 + x);
      for (uint32_t x = spanning; x < spanning + 2u; ++x) t.set(x, y, 0x800000 + y);
    }
    Options o;
    o.streamed = o.hw = true;
    o.budget = 4096;
    if (spanning == 63) {
      hs.round_trip(t, o);
      EXPECT_GT(hs.out.regions, 64u);
    } else {
      EXPECT_FALSE(hs.encode(t, o));
    }
  }
}

TEST(AceeImage, EstimateAgainstBitsWritten) {
  for (Kind k : {Kind::Strokes, Kind::Gradient, Kind::Noise, Kind::Blocks}) {
    ImageHarness hs;
    Tile t = make(k, 64, 64, 3, 11);
    Options o;
    o.budget = 4096;
    ASSERT_TRUE(hs.encode(t, o));
    const double ratio = static_cast<double>(hs.out.size_estimate) / hs.out.bits_written;
    RecordProperty("ratio_kind_" + std::to_string(static_cast<int>(k)), std::to_string(ratio));
    std::printf("estimate/written kind %d: %u / %u = %.3f\n", static_cast<int>(k), hs.out.size_estimate,
                hs.out.bits_written, ratio);
    EXPECT_GT(ratio, 0.5);
    EXPECT_LT(ratio, 2.0);
  }
}

TEST(AceeImage, DamagedHeadersFailTheTile) {
  // A count of 0 outside mode 3 claims 4096 regions; a job that recorded fewer refuses it.
  ImageHarness hs;
  Tile t = make(Kind::Split, 64, 64, 3, 0);
  Options o;
  ASSERT_TRUE(hs.encode(t, o));
  hs.job.aij_MaxRegions = 1;
  std::vector<uint8_t> rows;
  uint32_t step = 0;
  EXPECT_FALSE(hs.decode(o, &rows, &step));
  // A streamed header whose heads run past the data: the skip fails and so does the tile.
  ImageHarness h2;
  Tile flat = make(Kind::Flat, 64, 64, 3, 0);
  Options so;
  so.streamed = true;
  h2.setup_job(flat, so);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(h2.s.store, 1 << 16, 1, 1, &h2.job.aij_Partition, 0);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 4000, 12));  // 4000 regions, nothing after
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASBD_partition_writer_close(w);
  h2.tile = &flat;
  h2.out.two_sided = false;
  EXPECT_FALSE(h2.decode(so, &rows, &step));
}

TEST(AceeImage, FillSpanPacksSubBytePixelsMostSignificantFirst) {
  struct Case {
    uint16_t bits;
    uint32_t x0, x1;
    uint8_t colour;
    std::vector<uint8_t> before, after;
  };
  const Case cases[] = {
      {1, 3, 6, 0, {0xFF, 0xFF}, {0xE3, 0xFF}},   // mode 3: a span 3..5 clears bits 3 to 5
      {1, 6, 10, 0, {0xFF, 0xFF}, {0xFC, 0x3F}},
      {2, 1, 3, 2, {0x00, 0x00}, {0x28, 0x00}},
      {4, 1, 3, 0xA, {0x00, 0x00}, {0x0A, 0xA0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> row = c.before;
    acee_fill_span(row.data(), c.x0, c.x1, &c.colour, 1, c.bits, 1, 0);
    EXPECT_EQ(row, c.after) << c.bits << " " << c.x0;
  }
  // Byte pixels with a sample after (RGB of RGBA): four bytes a pixel, colour in the first three.
  uint8_t rgba[12];
  std::memset(rgba, 0x11, sizeof rgba);
  const uint8_t rgb[3] = {1, 2, 3};
  acee_fill_span(rgba, 1, 3, rgb, 3, 24, 4, 0);
  const uint8_t want[12] = {0x11, 0x11, 0x11, 0x11, 1, 2, 3, 0x11, 1, 2, 3, 0x11};
  EXPECT_EQ(std::memcmp(rgba, want, sizeof want), 0);
}

// Every allocation of the engines' creation fails in turn: null each time, nothing left.
TEST(AceeImage, EngineCreationFailsCleanlyAtEveryAllocation) {
  ImageHarness hs;
  Tile t = make(Kind::Split, 64, 64, 3, 0);
  Options o;
  o.streamed = true;
  hs.setup_job(t, o);
  CountingHeap heap;
  GMM_MaHeap mh = heap.ma_heap();
  GMM_MaConfig cfg{1, "engines"};
  TIMM_Inst counted{};
  counted.tim_Allocator = GMM_ma_create_on_heap(&cfg, &mh);
  const int64_t base = heap.live;
  ASTS_set(hs.s.tios, 0, &counted);
  ASBD_PartitionWriter reader{};
  reader.apw_Store = hs.s.store;
  for (int which = 0; which < 3; ++which) {
    for (int64_t n = 0;; ++n) {
      ASSERT_LT(n, 20);
      heap.left = n;
      GER_InstWithDiag err;
      GER_with_diag_init(&err);
      bool made = false;
      if (which == 0) {
        ACEE_CmpEngine* e = ACEE_cmp_img_engine_create(hs.cmp, nullptr, &hs.job, &hs.settings, &hs,
                                                       ImageHarness::on_short, 0, &err.gid_Base);
        made = e != nullptr;
        if (!made) {
          EXPECT_EQ(err.gid_Base.ger_Number, 1u);
        }
        if (e) e->aee_Ops.aen_Delete(&e->aee_Ops);
      } else if (which == 1) {
        ACEE_DcmpEngine* d = ACEE_dcmp_img_engine_create(hs.dcmp, &reader, &hs.job, &hs.settings, 0, 0, 0);
        made = d != nullptr;
        if (d) d->aede_Ops.aden_Delete(&d->aede_Ops);
      } else {
        ACHD_PalDcmpEngine* d = achd_dcmp_palette_engine_create(&reader, &hs.job, &hs.settings, 0, 0);
        made = d != nullptr;
        if (d) d->apd_Ops.aden_Delete(&d->apd_Ops);
      }
      heap.left = -1;
      EXPECT_EQ(heap.live, base) << which << " " << n;
      if (made) break;
    }
  }
  ASTS_set(hs.s.tios, 0, hs.s.alloc);
  GMM_delete(counted.tim_Allocator);
}

TEST(AceeImage, EndTwiceCountsTheTileOnce) {
  ImageHarness hs;
  Tile t = make(Kind::Strokes, 64, 64, 3, 1);
  Options o;
  hs.setup_job(t, o);
  hs.tile = &t;
  hs.out.dropped.assign(64 * 64, 0);
  ACEE_CmpEngine* e = ACEE_cmp_img_engine_create(hs.cmp, nullptr, &hs.job, &hs.settings, &hs, ImageHarness::on_short,
                                                 0, &hs.s.err.gid_Base);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(hs.track(e, t));
  ASSERT_TRUE(e->aee_Ops.aen_End(&e->aee_Ops));
  const uint64_t once = hs.job.aij_CountedBytes;
  EXPECT_GT(once, 0u);
  ASSERT_TRUE(e->aee_Ops.aen_End(&e->aee_Ops));  // abandoning after a failed finish
  EXPECT_EQ(hs.job.aij_CountedBytes, once);
  e->aee_Ops.aen_Delete(&e->aee_Ops);
  EXPECT_GT(hs.job.aij_MaxRegions, 1u);
}

}  // namespace
