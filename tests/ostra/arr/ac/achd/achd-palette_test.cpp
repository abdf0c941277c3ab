// The palette engines: mode choice, field layout, failure beyond the capacity, and exact
// round trips through the decoder with the estimate equal to the bits written.
#include <gtest/gtest.h>

#include <random>

#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd-palette.h"
#include "tests/ostra/arr/ac/acee/acee-image-fixture.h"

namespace {

using acee_test::Tile;

// Encoding and decoding meet in one job: encode() leaves the tile's bits in job.aij_Partition, and
// peek() and round_trip() read them back from there. Each encode() starts by releasing that
// partition, so only the latest tile can be read.
struct PalHarness {
  acej_test::Services s;
  ACHD_CodecSettings settings{};
  ACHD_ImgJob job{};
  int failures = 0;
  bool fail_result = false;
  uint32_t bits_written = 0, estimate = 0;
  // Goes to both engine constructors and has to be the same for writing and reading, because it
  // changes the stored run count: for ten runs the field holds 10 with the flag set and 9 without.
  uint8_t count_flag = 0;

  explicit PalHarness(uint8_t capacity = 16) {
    achd_codec_settings_load(&settings, nullptr, TIMM_get_gmm(s.alloc));
    // Set after the load, which fills the same settings record.
    settings.achs_PalColours = capacity;
  }
  // The partition outlives the writers and readers, so it is released here, while the store in s
  // still exists; members are destroyed after this body.
  ~PalHarness() { achd_job_release(s.store, &job.aij_Partition); }

  // The engine passes the harness back as ctx. The value returned here becomes the result of the
  // aen_AddInput call that went over the capacity.
  static bool on_fail(void* ctx, uint32_t) {
    auto* h = static_cast<PalHarness*>(ctx);
    ++h->failures;
    return h->fail_result;
  }

  void setup(const Tile& t, uint16_t bits_per_pixel) {
    // Must come before the memset, which would wipe the partition's record of what it holds. On a
    // new harness the partition is still all zero, so the release also has to accept an empty one.
    achd_job_release(s.store, &job.aij_Partition);
    std::memset(&job, 0, sizeof job);
    job.aij_TileWidth = t.w;
    job.aij_TileHeight = t.h;
    job.aij_ColumnBits = acee_test::bits_for(t.w);
    job.aij_RowBits = acee_test::bits_for(t.h);
    job.aij_BytesPerPixel = static_cast<uint8_t>(t.bpp);
    // Kept apart from the bytes per pixel: a 4-bit tile holds one byte per pixel in the Tile, but
    // its decoded rows are packed two pixels to a byte.
    job.aij_BitsPerPixel = bits_per_pixel;
    job.aij_BitsPerSample = 8;
    job.aij_TileCount = job.aij_Partition.asj_TileCount = 1;
  }

  // Feeds the tile's runs (rows cut at equal pixels); false when the engine does not code it.
  bool encode(Tile& t, uint16_t bits_per_pixel) {
    setup(t, bits_per_pixel);
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 16, 1, 1, &job.aij_Partition, 0);
    ACHD_PalCmpEngine* e = achd_cmp_palette_engine_create(s.alloc, w, &job, &settings, this, on_fail, count_flag);
    EXPECT_NE(e, nullptr);
    bool ok = asbd_partition_tile_begin(w, 0) && e->apc_Ops.aen_Begin(&e->apc_Ops);
    for (uint32_t y = 0; ok && y < t.h; ++y) {
      // Once apc_Failed is set, the feed goes on whatever AddInput answers, so ok stays true here
      // and the refusal comes from aen_Run below.
      ok = acee_test::for_each_run(
          t, y, [&](const ACHD_SourceDesc* d) { return e->apc_Ops.aen_AddInput(&e->apc_Ops, d) || e->apc_Failed; });
    }
    // Asked for before aen_Run, so it is a forecast that round_trip() can hold against the bits
    // really written.
    estimate = e->apc_Ops.aen_Size(&e->apc_Ops);
    ok = ok && e->apc_Ops.aen_Run(&e->apc_Ops);
    bits_written = w->apw_Channels[0].acs_TileBits;
    // The end call stands first so that it is made even when ok is already false.
    ok = asbd_partition_tile_end(w) && ok;
    e->apc_Ops.aen_Delete(&e->apc_Ops);
    ASBD_partition_writer_close(w);
    return ok;
  }

  // n bits of the tile's data after the first `skip`.
  uint32_t peek(uint8_t n, uint32_t skip = 0) {
    ASBD_PartitionWriter* h = ASBD_read_job_begin(s.store, &job.aij_Partition);
    EXPECT_TRUE(asbd_partition_tile_read_begin(h, 0));
    // Reads take at most 16 bits here, so a long skip goes in pieces: 82 bits are five reads of 16
    // and one of 2. A skip of 0 ends as a read of no bits.
    for (; skip > 16; skip -= 16) ASBD_read_bits(h, 0, 16);
    ASBD_read_bits(h, 0, static_cast<uint8_t>(skip));
    const uint32_t v = ASBD_read_bits(h, 0, n);
    ASBD_read_job_end(h);
    return v;
  }

  void round_trip(Tile& t, uint16_t bits_per_pixel) {
    ASSERT_TRUE(encode(t, bits_per_pixel));
    EXPECT_EQ(estimate, bits_written);
    const bool packed = (bits_per_pixel & 7) != 0;
    // Packed rows are rounded up to whole bytes: 64 pixels of 4 bits take 32 bytes, while 64
    // pixels of 3 bytes take 192.
    const uint32_t step = packed ? (t.w * bits_per_pixel + 7) / 8 : t.w * t.bpp;
    // The non-zero fill keeps bytes the decoder never wrote from passing as pixels of colour 0.
    std::vector<uint8_t> rows(size_t{step} * t.h, 0xAB);
    ASBD_PartitionWriter* h = ASBD_read_job_begin(s.store, &job.aij_Partition);
    ASSERT_TRUE(asbd_partition_tile_read_begin(h, 0));
    ACHD_PalDcmpEngine* d = achd_dcmp_palette_engine_create(h, &job, &settings, 0, count_flag);
    ASSERT_NE(d, nullptr);
    ACHD_DcmpEngine* ops = &d->apd_Ops;
    // The four steps run in this order and stop at the first that fails. The header and tables
    // have to be read before Decode can fill the rows.
    EXPECT_TRUE(ops->aden_Begin(ops) && ops->aden_ReadHeader(ops) && ops->aden_Prepare(ops) &&
                ops->aden_Decode(ops, rows.data(), step));
    ops->aden_Delete(ops);
    ASBD_read_job_end(h);
    for (uint32_t y = 0; y < t.h; ++y) {
      for (uint32_t x = 0; x < t.w; ++x) {
        if (packed) {
          const uint32_t bit = x * bits_per_pixel;
          // The leftmost pixel sits in the highest bits. With 4 bits, x = 3 starts at bit 12,
          // which is byte 1 with a shift of 8 - 4 - 4 = 0, so the low half; x = 2 gets a shift of
          // 4, the high half.
          const uint32_t v = (rows[y * step + bit / 8] >> (8 - bits_per_pixel - bit % 8)) & ((1u << bits_per_pixel) - 1);
          ASSERT_EQ(v, t.at(x, y)[0]) << x << "," << y;
        } else {
          ASSERT_EQ(std::memcmp(rows.data() + y * step + x * t.bpp, t.at(x, y), t.bpp), 0) << x << "," << y;
        }
      }
    }
  }
};

// A tile whose pixel i (row by row) takes colour pick(i).
template <typename F>
Tile tile_of(uint16_t w, uint16_t h, uint16_t bpp, F pick) {
  Tile t(w, h, bpp);
  for (uint32_t i = 0; i < uint32_t{w} * h; ++i) t.set(i % w, i / w, pick(i));
  return t;
}

TEST(AchdPalette, OneColourIsModeZero) {
  PalHarness p;
  Tile t = tile_of(64, 64, 3, [](uint32_t) { return 0x302010u; });
  p.round_trip(t, 24);
  // Two mode bits and one 24-bit colour; no pixel data follows, whatever the tile size.
  EXPECT_EQ(p.bits_written, 26u);
  // Fields fill the word from the low end: the mode in bits 0 and 1, then the colour's bytes from
  // the lowest up.
  EXPECT_EQ(p.peek(26), 0u | 0x10u << 2 | 0x20u << 10 | 0x30u << 18);
}

// The 4096 pixels are cut at every 410th, which gives nine runs of 410 and a last one of 406. Nine
// offsets are enough because the first run starts at pixel 0, and 12 bits reach the last pixel,
// 4095.
TEST(AchdPalette, TwoColoursInFewRunsAlternate) {
  for (uint8_t flag : {1, 0}) {
    PalHarness p;
    p.count_flag = flag;
    // 10 runs: 2 rows of 5 alternating runs each... colours a, b alternate every 409 or so pixels.
    Tile t = tile_of(64, 64, 3, [](uint32_t i) { return (i / 410) % 2 ? 0x0000FFu : 0x00FF00u; });
    p.round_trip(t, 24);
    EXPECT_EQ(p.peek(2), ACHD_PAL_TWO_RUNS);
    // Mode, two colours, the run count in 9 bits, nine 12-bit offsets.
    EXPECT_EQ(p.bits_written, 2u + 48u + 9u + 9u * 12u);
    // Bit 50 is the first after the mode and the two colours (2 + 24 + 24).
    EXPECT_EQ(p.peek(9, 50), flag ? 10u : 9u);
  }
}

// The level count is the number of bits needed to index the colours: 1 for two colours, 2 for
// three, 3 for five and 4 for sixteen.
TEST(AchdPalette, ManyRunsOrColoursUseLevels) {
  struct Case {
    const char* name;
    uint32_t colours;
    uint32_t (*pick)(uint32_t);
    uint8_t levels;
  };
  const Case cases[] = {
      {"2 colours, 400 runs", 2, [](uint32_t i) { return (i / 10) % 2 ? 0x111111u : 0x222222u; }, 1},
      {"3 colours", 3, [](uint32_t i) { return i < 100 ? (i % 2 ? 1u : 2u) : 3u; }, 2},
      {"16 colours", 16, [](uint32_t i) { return (i * 7 / 5) % 16 + 1; }, 4},
      {"5 colours", 5, [](uint32_t i) { return (i / 3) % 5 * 0x010101u; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PalHarness p;
    Tile t = tile_of(64, 64, 3, c.pick);
    p.round_trip(t, 24);
    EXPECT_EQ(p.peek(2), ACHD_PAL_LEVELS);
    // The field holds the count less one, which lets sixteen colours fit in 4 bits.
    EXPECT_EQ(p.peek(4, 2) + 1, c.colours);
    EXPECT_EQ(p.peek(4, 6), c.levels);
  }
  // Colours a, b, c: level 2 starts at the first c (pixel 100).
  PalHarness p;
  Tile t = tile_of(64, 64, 3, [](uint32_t i) { return i < 100 ? (i % 2 ? 1u : 2u) : 3u; });
  ASSERT_TRUE(p.encode(t, 24));
  // The skip of 82 passes the mode, the colour count, the level count and three 24-bit colours.
  // Before pixel 100 only two colours occur, so one index bit tells them apart.
  EXPECT_EQ(p.peek(12, 2 + 4 + 4 + 72), 100u);
}

TEST(AchdPalette, ColoursBeyondTheCapacityFailTheTile) {
  for (bool verdict : {true, false}) {
    PalHarness p(16);
    p.fail_result = verdict;
    Tile t = tile_of(64, 64, 3, [](uint32_t i) { return i % 17; });
    // The engine is driven by hand here, not through encode(), so that the answer to each single
    // run can be checked.
    p.setup(t, 24);
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(p.s.store, 1 << 16, 1, 1, &p.job.aij_Partition, 0);
    ACHD_PalCmpEngine* e = achd_cmp_palette_engine_create(p.s.alloc, w, &p.job, &p.settings, &p, PalHarness::on_fail, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
    ASSERT_TRUE(e->apc_Ops.aen_Begin(&e->apc_Ops));
    bool result = true;
    // Each run is one pixel of a new colour: the first sixteen fill the table and the seventeenth
    // goes over it.
    for (uint32_t x = 0; x < 17; ++x) {
      ACHD_Run run{};
      run.arn_Pixel = t.at(x, 0);
      run.arn_Length = 1;
      ACHD_SourceDesc d{ACHD_SRC_RUN, &run};
      result = e->apc_Ops.aen_AddInput(&e->apc_Ops, &d);
      if (x < 16) {
        EXPECT_TRUE(result);
      }
    }
    EXPECT_EQ(result, verdict);  // the callback's answer
    EXPECT_EQ(p.failures, 1);
    ACHD_Run more{};
    // Pixel 20 has colour 20 % 17 = 3, which is already in the table, yet the run is ignored all
    // the same.
    more.arn_Pixel = t.at(20, 0);
    more.arn_Length = 1;
    ACHD_SourceDesc d{ACHD_SRC_RUN, &more};
    EXPECT_TRUE(e->apc_Ops.aen_AddInput(&e->apc_Ops, &d));  // ignored until the next tile
    EXPECT_EQ(p.failures, 1);
    // The tile stays refused even when the callback answered true.
    EXPECT_FALSE(e->apc_Ops.aen_Run(&e->apc_Ops));
    e->apc_Ops.aen_Delete(&e->apc_Ops);
    ASBD_partition_writer_close(w);
  }
}

TEST(AchdPalette, CapacityBoundsCodeAndDecode) {
  {
    PalHarness p(2);
    Tile t = tile_of(64, 64, 3, [](uint32_t i) { return (i / 3) % 2 ? 5u : 9u; });
    p.round_trip(t, 24);
    Tile three = tile_of(64, 64, 3, [](uint32_t i) { return i % 3; });
    EXPECT_FALSE(p.encode(three, 24));
    EXPECT_EQ(p.failures, 1);
  }
  {
    PalHarness p(255);
    // 31 and 255 share no factor, so the first 255 pixels are all different and the table is
    // filled exactly.
    Tile t = tile_of(64, 64, 3, [](uint32_t i) { return (i * 31) % 255; });
    p.round_trip(t, 24);
    // With this capacity the count field is 8 bits wide instead of 4, and still holds the count
    // less one, 254.
    EXPECT_EQ(p.peek(8, 2) + 1, 255u);
  }
}

TEST(AchdPalette, RandomTilesRoundTrip) {
  std::mt19937 rng(5);
  struct Geo {
    uint16_t w, h, bpp, bits;
  };
  for (const Geo g : {Geo{64, 64, 3, 24}, Geo{32, 32, 1, 8}, Geo{64, 32, 4, 32}, Geo{64, 64, 1, 4}, Geo{64, 64, 1, 1}}) {
    for (int round = 0; round < 6; ++round) {
      // Packed pixels cannot hold more colours than their bits allow: a 1-bit tile is held to 2, a
      // 4-bit one to 16.
      const uint32_t colours = std::min<uint32_t>(1 + rng() % 16, (g.bits & 7) ? 1u << g.bits : 16u);
      const uint32_t run = 1 + rng() % 40;
      std::vector<uint32_t> palette;
      // Packed tiles take the values 0, 1, 2 and so on, because a random number would not fit
      // their bits. The random entries may repeat, so a tile can hold fewer colours than the trace
      // says.
      for (uint32_t c = 0; c < colours; ++c) palette.push_back((g.bits & 7) ? c : static_cast<uint32_t>(rng()));
      std::mt19937 pick_rng(round);
      std::vector<uint32_t> px(size_t{g.w} * g.h);
      uint32_t cur = 0;
      for (uint32_t i = 0; i < px.size(); ++i) {
        // Neighbouring stretches may draw the same colour and merge, so real runs can be longer
        // than this length.
        if (i % run == 0) cur = palette[pick_rng() % colours];
        px[i] = cur;
      }
      SCOPED_TRACE(testing::Message() << g.w << "x" << g.h << " bits " << g.bits << " colours " << colours);
      PalHarness p;
      Tile t = tile_of(g.w, g.h, g.bpp, [&](uint32_t i) { return px[i]; });
      p.round_trip(t, g.bits);
    }
  }
}

TEST(AchdPalette, DamagedLevelHeaderIsRefused) {
  // Mode 2 claiming 16 colours and 15 levels: more levels than the table has.
  PalHarness p;
  Tile t = tile_of(64, 64, 3, [](uint32_t) { return 1u; });
  p.setup(t, 24);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(p.s.store, 1 << 16, 1, 1, &p.job.aij_Partition, 0);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  // Written by hand because the engine gives sixteen colours 4 levels, not 15.
  ASSERT_TRUE(ASBD_write_bits(w, 0, ACHD_PAL_LEVELS | 15u << 2 | 15u << 6, 10));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASBD_partition_writer_close(w);
  ASBD_PartitionWriter* h = ASBD_read_job_begin(p.s.store, &p.job.aij_Partition);
  ASSERT_TRUE(asbd_partition_tile_read_begin(h, 0));
  ACHD_PalDcmpEngine* d = achd_dcmp_palette_engine_create(h, &p.job, &p.settings, 0, 0);
  ASSERT_NE(d, nullptr);
  ACHD_DcmpEngine* ops = &d->apd_Ops;
  EXPECT_TRUE(ops->aden_Begin(ops));
  // The refusal has to come before Decode, so no row buffer is needed.
  EXPECT_FALSE(ops->aden_Prepare(ops));
  ops->aden_Delete(ops);
  ASBD_read_job_end(h);
}

}  // namespace
