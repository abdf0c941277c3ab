// The lossy instance's colour products, the q-tables of q-factors against
// hand-computed entries, the engine's tile structure, the full-precision path's
// refinement bytes, hole filling and channel inversion.
#include <cmath>
#include <memory>
#include <random>

#include "tests/ostra/arr/ac/acej/acej-fixture.h"

namespace {

using namespace acej_test;

TEST(AcejInstance, ColourProductsHaveTheirEndValues) {
  Services s;
  const auto& p = s.inst->aci_Products;
  EXPECT_EQ(p[0][255] + p[1][255] + p[2][255], 2047 * 8192);
  EXPECT_EQ(p[5][255], 2047 * 4096);
  EXPECT_EQ(p[3][255] + p[4][255] + p[5][255], 0);
  EXPECT_EQ(p[5][255] + p[6][255] + p[7][255], 0);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(p[k][0], 0);
  // 128 x 2047/255 x 8192 x 0.299 = 2516800.34, rounded.
  EXPECT_EQ(p[0][128], 2516800);
  EXPECT_EQ(s.inst->aci_MaxBlocks, 0);
}

TEST(AcejInstance, CreationFailureRaisesMemoryLacking) {
  GER_InstWithDiag err;
  GER_with_diag_init(&err);
  ACEJ_Settings settings{};
  EXPECT_EQ(ACEJ_cmp_inst_create(nullptr, &err.gid_Base, &settings), nullptr);
  uint32_t number = 0;
  ASSERT_TRUE(GER_get_number(&err.gid_Base, &number));
  EXPECT_EQ(number, 1u);
  GER_destroy(&err.gid_Base);
}

TEST(AcejQTables, EntriesOfQFactorsByHand) {
  uint16_t q[6][64];
  float r[6][64];
  acej_make_qtables(q, r, 1, 0, 50);
  // (16 x 50 + 50) / 100 = 8, (11 x 50 + 50) / 100 = 6, ...
  EXPECT_EQ(std::vector<uint16_t>(q[0], q[0] + 8), (std::vector<uint16_t>{8, 6, 5, 8, 12, 20, 26, 31}));
  EXPECT_EQ(std::vector<uint16_t>(q[1], q[1] + 8), (std::vector<uint16_t>{9, 9, 12, 24, 50, 50, 50, 50}));
  EXPECT_EQ(std::vector<uint16_t>(q[2], q[2] + 64), std::vector<uint16_t>(q[1], q[1] + 64));
  for (int s : {3, 4, 5}) EXPECT_EQ(std::vector<uint16_t>(q[s], q[s] + 64), std::vector<uint16_t>(q[0], q[0] + 64));
  EXPECT_FLOAT_EQ(r[0][0], 1.0f / 64.0f);  // w(8) = 64
  EXPECT_FLOAT_EQ(r[1][4], 1.0f / 401.0f); // w(50) = 400 | 1

  acej_make_qtables(q, r, 1, 0, 100);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(q[0][i], kAcejLumaBase[i]);
    EXPECT_EQ(q[1][i], kAcejChromaBase[i]);
  }
  acej_make_qtables(q, nullptr, 1, 0, 1000);
  EXPECT_EQ(q[0][0], 160);  // 16 x 10
  EXPECT_EQ(q[0][63], 255); // 990 clamped
  EXPECT_EQ(q[1][63], 255);
  acej_make_qtables(q, nullptr, 1, 0, 1);
  for (int s = 0; s < 6; ++s) {
    for (int i = 0; i < 64; ++i) EXPECT_EQ(q[s][i], 1);
  }
  // Without YCC every slot takes the luminance table.
  acej_make_qtables(q, nullptr, 0, 0, 30);
  EXPECT_EQ(q[1][0], 5);  // (16 x 30 + 50) / 100
  EXPECT_EQ(q[2][63], 30);  // (99 x 30 + 50) / 100
}

TEST(AcejQTables, FullPrecisionTablesAndWidening) {
  uint16_t q[6][64];
  float r[6][64] = {};
  acej_make_qtables(q, r, 1, 1, 30);
  EXPECT_EQ(q[0][3], 1280);  // (16 x 30 + 50) / 100 x 256
  for (int p : {0, 1, 2, 8, 9, 16}) EXPECT_EQ(q[5][p], 256) << p;
  EXPECT_EQ(q[0][63], 30 * 256);
  EXPECT_EQ(r[0][0], 0.0f);  // reciprocals untouched
  EXPECT_EQ(acej_widen(1), 8u);
  EXPECT_EQ(acej_widen(16), 128u);
  for (auto [qv, w] : {std::pair{31u, 248u}, std::pair{32u, 257u}, std::pair{99u, 795u}, std::pair{255u, 2047u}}) {
    EXPECT_EQ(acej_widen(qv), w);
  }
}

TEST(AcejQTables, QualityFromScale) {
  ACEJ_Settings s{1, 0, 30, 10, 80, 10, 1};
  EXPECT_EQ(ACEJ_quality_from_scale(&s, 1.0f), 30);
  EXPECT_EQ(ACEJ_quality_from_scale(&s, 0.0f), 0);
  EXPECT_EQ(ACEJ_quality_from_scale(&s, -1.0f), 0);
  EXPECT_EQ(ACEJ_quality_from_scale(&s, 1000.0f), 10);  // below the minimum
  // Non-finite scales are refused; the largest finite ones end at the minimum.
  EXPECT_EQ(ACEJ_quality_from_scale(&s, std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(ACEJ_quality_from_scale(&s, -std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(ACEJ_quality_from_scale(&s, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(ACEJ_quality_from_scale(&s, std::numeric_limits<float>::max()), 10);
  EXPECT_EQ(ACEJ_quality_from_scale(&s, 1.0e30f), 10);
}

TEST(AcejEngine, SlotsTablesAndSizeOfACode4Job) {
  Services s;
  ACHD_ImgJob job;
  job_init(&job, 3, 4, 1);
  EXPECT_EQ(job.aij_McuRows, 4);
  EXPECT_EQ(job.aij_McusPerRow, 4);
  EXPECT_EQ(job.aij_BlocksPerMcu, 6);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 2, 1, &job.aij_Partition, 0);
  ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(e->ace_Slots, e->ace_Slots + 6), (std::vector<uint8_t>{0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(s.inst->aci_MaxBlocks, 6);
  EXPECT_EQ(e->ace_McuStep, 3u * 16);
  EXPECT_EQ(e->ace_Ops.aen_Size(&e->ace_Ops), 64u * 64 * 3 / 10);
  EXPECT_EQ(ACEJ_cmp_qtable(e, 9), ACEJ_cmp_qtable(e, 5));
  EXPECT_EQ(ACEJ_cmp_qrecip(e, 9), ACEJ_cmp_qrecip(e, 5));
  EXPECT_EQ(ACEJ_cmp_qtable(e, 0)[0], 5);  // q-factor 30
  e->ace_Ops.aen_Delete(&e->ace_Ops);
  ASBD_partition_writer_close(w);
}

TEST(AcejEngine, EveryTileStartsFromZeroPredictors) {
  Services s;
  ACHD_ImgJob job;
  job_init(&job, 3, 4, 2);
  std::vector<uint8_t> tile(kTile * kTile * 3);
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 7 % 251);
  ASSERT_TRUE(code_tiles(s, &job, {tile, tile}, kTile * 3, 2));
  EXPECT_EQ(tile_bytes(s, &job, 0, 1), tile_bytes(s, &job, 1, 1));
}

TEST(AcejEngine, SixteenBitReducedJobLeavesTheRefinementChannelEmpty) {
  Services s;
  s.settings.ajs_SecondLossy = 1;
  ACHD_ImgJob job;
  job_init(&job, 3, 1, 1, 16);
  std::vector<uint8_t> tile(kTile * kTile * 6, 0x80);
  ASSERT_TRUE(code_tiles(s, &job, {tile}, kTile * 6, 3));
  EXPECT_FALSE(tile_bytes(s, &job, 0, 1).empty());
  EXPECT_EQ(asbd_tile_size(s.store, &job.aij_Partition, 2, 0), 0u);
  EXPECT_EQ(s.inst->aci_Fine16, 0);
}

TEST(AcejEngine, FullPrecisionRefinementBytes) {
  for (auto [value, dc_byte] : {std::pair{0xFFFF, 248}, std::pair{0, 0}}) {
    Services s;
    ACHD_ImgJob job;
    job_init(&job, 1, 0, 1, 16);
    std::vector<uint8_t> tile(kTile * kTile * 2);
    for (size_t i = 0; i < tile.size(); i += 2) {
      tile[i] = static_cast<uint8_t>(value);
      tile[i + 1] = static_cast<uint8_t>(value >> 8);
    }
    ASSERT_TRUE(code_tiles(s, &job, {tile}, kTile * 2, 3));
    const std::vector<uint8_t> r = tile_bytes(s, &job, 0, 2);
    ASSERT_EQ(r.size(), 64u * 6);  // six bytes per block
    for (size_t b = 0; b < 64; ++b) {
      EXPECT_EQ(r[b * 6], dc_byte);
      for (size_t i = 1; i < 6; ++i) EXPECT_EQ(r[b * 6 + i], 0);
    }
  }
}

TEST(AcejEngine, FullPrecisionDcOfFlatBlocks) {
  Services s;
  ACHD_ImgJob job;
  job_init(&job, 1, 0, 1, 16);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 2, 1, &job.aij_Partition, 0);
  ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(s.inst->aci_Fine16, 1);
  for (auto [v, dc] : {std::pair{65535, 1023}, std::pair{0, -1024}}) {
    for (int32_t& x : e->ace_Blocks[0]) x = v;
    // Channel 2 is not in this writer: quantisation only.
    ASSERT_TRUE(acej_fdct_quant_fine(e, 0, 2));
    EXPECT_EQ(e->ace_Blocks[0][0], dc);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(e->ace_Blocks[0][i], 0);
  }
  e->ace_Ops.aen_Delete(&e->ace_Ops);
  ASBD_partition_writer_close(w);
}

TEST(AcejHoles, FillFromTheNearestCarriedPixels) {
  // One byte a pixel; values are the pixel's index.
  std::vector<uint8_t> px(64), mask(64, 0);
  for (int i = 0; i < 64; ++i) px[i] = static_cast<uint8_t>(i);
  mask[2 * 8 + 3] = mask[2 * 8 + 6] = 1;
  acej_fill_holes(px.data(), 8, mask.data(), 8, 8, 8, 1, 0, 0, 0);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(px[y * 8 + x], x <= 3 ? 19 : 22) << x << "," << y;
  }
  // Nothing carried: every pixel takes pixel (0, 0); pixels of 3 bytes in 4.
  std::vector<uint8_t> wide(8 * 8 * 4);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(i);
  std::fill(mask.begin(), mask.end(), 0);
  acej_fill_holes(wide.data(), 32, mask.data(), 8, 8, 8, 3, 1, 1, 0);
  for (int p = 1; p < 64; ++p) {
    EXPECT_EQ(wide[p * 4 + 1], 1);
    EXPECT_EQ(wide[p * 4 + 3], 3);
    EXPECT_EQ(wide[p * 4], p * 4);  // the byte not carried stays
  }
}

TEST(AcejInvert, FourChannelJobsInvertTheirColourSamples) {
  ACHD_ImgJob job;
  job_init(&job, 4, 12, 1);
  std::vector<uint8_t> px(8 * 8 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> orig = px;
  ACEJ_invert_mcu_colours(&job, px.data(), 32);
  for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(px[i], i % 4 == 3 ? orig[i] : 255 - orig[i]) << i;
}

// A tile that fails part-way (as a block with an AC size of 11 does) leaves bytes in its
// channel window; the abort must clear them all, so that the next coding of the tile, here
// just its restart marker, lands on clean memory.
TEST(AcejEngine, AFailedTileIsClearedWholeByItsAbort) {
  Services s;
  ACHD_ImgJob job;
  job_init(&job, 3, 4, 1);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 2, 1, &job.aij_Partition, 0);
  ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 1);
  ASSERT_NE(e, nullptr);
  e->ace_Coder = [](ACEJ_CmpEngine* en, uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t) {
    if (!acej_channel_open(en, 1, 0)) return false;
    for (int i = 0; i < 300; ++i) {
      if (!acej_put_bits(&en->ace_Channels[1], 0xDB, 8)) return false;
    }
    return false;
  };
  std::vector<uint8_t> tile(kTile * kTile * 3, 128);
  ACEJ_TileSource src{tile.data(), kTile * 3, {0, 0}, nullptr, 0, 0, 0};
  ACHD_SourceDesc desc{ACHD_SRC_LOSSY_TILE, &src};
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  EXPECT_FALSE(e->ace_Ops.aen_AddInput(&e->ace_Ops, &desc));
  ASSERT_TRUE(ASBD_channel_clear(w, 1));  // the partition's tile abort, channel by channel
  ASSERT_TRUE(acej_write_restart_marker(e));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  e->ace_Ops.aen_Delete(&e->ace_Ops);
  ASBD_partition_writer_close(w);
  EXPECT_EQ(tile_bytes(s, &job, 0, 1), (std::vector<uint8_t>{0xFF, 0xD0}));
}

// A tile coded with hole filling codes as the same tile filled beforehand, and the
// tile buffer is filled in place.
TEST(AcejEngine, HoleFillingCodesAsThePrefilledTile) {
  FeaturePin pin(true);
  std::vector<uint8_t> tile(kTile * kTile * 3), mask(kTile * kTile, 1);
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 13 % 256);
  for (uint32_t y = 0; y < kTile; ++y) {
    for (uint32_t x = 0; x < kTile; ++x) {
      if ((x / 5 + y / 3) % 4 == 0 || (x >= 16 && x < 32 && y < 16)) mask[y * kTile + x] = 0;
    }
  }
  std::vector<uint8_t> filled = tile;
  for (uint32_t my = 0; my < kTile; my += 16) {
    for (uint32_t mx = 0; mx < kTile; mx += 16) {
      acej_fill_holes(filled.data() + (my * kTile + mx) * 3, kTile * 3, mask.data() + my * kTile + mx, kTile, 16, 16,
                      3, 0, 0, 0);
    }
  }
  auto code = [&](std::vector<uint8_t>& t, bool fill) {
    Services s;
    ACHD_ImgJob job;
    job_init(&job, 3, 4, 1);
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 2, 1, &job.aij_Partition, 0);
    ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 0);
    ACEJ_TileSource src{t.data(), kTile * 3, {0, 0}, mask.data(), kTile, 0, static_cast<uint8_t>(fill)};
    ACHD_SourceDesc desc{ACHD_SRC_LOSSY_TILE, &src};
    EXPECT_TRUE(asbd_partition_tile_begin(w, 0));
    EXPECT_TRUE(e->ace_Ops.aen_AddInput(&e->ace_Ops, &desc));
    EXPECT_TRUE(asbd_partition_tile_end(w));
    e->ace_Ops.aen_Delete(&e->ace_Ops);
    ASBD_partition_writer_close(w);
    return tile_bytes(s, &job, 0, 1);
  };
  std::vector<uint8_t> holes = tile;
  const std::vector<uint8_t> a = code(holes, true);
  const std::vector<uint8_t> b = code(filled, false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(holes, filled);
}

// A four-channel job whose description flag is 0 codes as the inverted tile.
TEST(AcejEngine, FourChannelTilesAreInvertedBeforeCoding) {
  std::vector<uint8_t> tile(kTile * kTile * 4);
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 7 % 256);
  std::vector<uint8_t> inverted = tile;
  for (size_t i = 0; i < inverted.size(); ++i) {
    if (i % 4 != 3) inverted[i] = static_cast<uint8_t>(255 - inverted[i]);
  }
  Services s1, s2;
  ACHD_ImgJob a, b;
  job_init(&a, 4, 13, 1);
  job_init(&b, 4, 13, 1);
  a.aij_DescFlag = 0;
  ASSERT_TRUE(code_tiles(s1, &a, {tile}, kTile * 4, 2));
  ASSERT_TRUE(code_tiles(s2, &b, {inverted}, kTile * 4, 2));
  EXPECT_EQ(tile_bytes(s1, &a, 0, 1), tile_bytes(s2, &b, 0, 1));
}

// Spectral coding spreads a tile over the level channels; dropping the top channels
// from the writer codes fewer bytes, never more, and channel 1 (the DC codes) is the
// same either way.
TEST(AcejEngine, SpectralTilesUseTheLevelChannels) {
  std::vector<uint8_t> tile(kTile * kTile * 3);
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>((i * 31) % 256);
  auto code = [&](uint8_t channels, std::vector<uint32_t>* sizes, std::vector<uint8_t>* dc) {
    Services s;
    ACHD_ImgJob job;
    job_init(&job, 3, 4, 1);
    job.aij_BmpCmpMethod = ACHD_BMP_SPECTRAL;
    EXPECT_EQ(achd_job_levels_init(&job), 11);
    ASSERT_TRUE(code_tiles(s, &job, {tile}, kTile * 3, channels));
    for (uint8_t c = 1; c < channels; ++c) sizes->push_back(asbd_tile_size(s.store, &job.aij_Partition, c, 0));
    *dc = tile_bytes(s, &job, 0, 1);
  };
  std::vector<uint32_t> all, some;
  std::vector<uint8_t> dc_all, dc_some;
  code(11, &all, &dc_all);
  code(5, &some, &dc_some);
  for (uint32_t n : all) EXPECT_GT(n, 0u);
  EXPECT_EQ(dc_all, dc_some);
  for (size_t i = 0; i + 1 < some.size(); ++i) EXPECT_EQ(some[i], all[i]) << "channel " << i + 1;
  EXPECT_LE(some.back(), all[some.size() - 1]);
}

}  // namespace

namespace {

using namespace acej_test;

struct RepeatsForgotten {
  RepeatsForgotten() { acej_cmp_remember_repeats(false); }
  ~RepeatsForgotten() { acej_cmp_remember_repeats(true); }
};

// Tiles built from a few near-identical 8 x 8 pieces and flat blocks and areas, so that
// pixels, blocks and whole MCUs repeat in every slot at random places.
std::vector<uint8_t> repeating_tile(std::mt19937& rng, uint32_t bytes_per_pixel) {
  constexpr uint32_t kPieces = 3;
  // Pieces 1 and 2 are piece 0 with its last or first pixel changed; grey pixels give
  // every channel of a plain job the same block.
  std::vector<uint8_t> pieces(kPieces * 64 * bytes_per_pixel);
  for (uint32_t i = 0; i < 64; ++i) {
    const uint8_t v = static_cast<uint8_t>(rng());
    for (uint32_t c = 0; c < bytes_per_pixel; ++c) pieces[i * bytes_per_pixel + c] = v;
  }
  for (uint32_t k = 1; k < kPieces; ++k) {
    std::memcpy(pieces.data() + k * 64 * bytes_per_pixel, pieces.data(), 64 * bytes_per_pixel);
    pieces[(k * 64 + (k == 1 ? 63 : 0)) * bytes_per_pixel] ^= 0x40;
  }
  std::vector<uint8_t> tile(kTile * kTile * bytes_per_pixel);
  // A quarter of the 16 x 16 areas is flat throughout, so that whole MCUs of every layout
  // are of one colour.
  std::vector<int> area_flat(16);
  for (int& a : area_flat) a = rng() % 4 == 0 ? (rng() % 2 == 0 ? 255 : 17) : -1;
  for (uint32_t by = 0; by < kTile / 8; ++by) {
    for (uint32_t bx = 0; bx < kTile / 8; ++bx) {
      const int area = area_flat[(by / 2) * 4 + bx / 2];
      const uint32_t kind = area >= 0 ? kPieces : rng() % (kPieces + 2);
      const uint8_t flat = static_cast<uint8_t>(area >= 0              ? area
                                                : kind == kPieces ? (rng() % 2 == 0 ? 255 : 17)
                                                                  : rng());
      for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
          uint8_t* p = tile.data() + ((by * 8 + y) * kTile + bx * 8 + x) * bytes_per_pixel;
          for (uint32_t c = 0; c < bytes_per_pixel; ++c)
            p[c] = kind < kPieces ? pieces[(kind * 64 + y * 8 + x) * bytes_per_pixel + c] : flat;
        }
      }
    }
  }
  return tile;
}

}  // namespace

// Repeated pixels and flat blocks reuse their last results: the coded bytes are those of
// converting and transforming every one afresh, for each layout, depth and vector path.
TEST(AcejEngine, RepeatedPixelsAndBlocksCodeAsFreshOnes) {
  struct Case {
    uint8_t channels;
    uint32_t sampling;
    uint8_t bits;
    uint8_t ycc;
  };
  constexpr Case kCases[] = {{3, 1, 8, 1}, {3, 4, 8, 1},  {3, 2, 8, 1},  {3, 3, 8, 1}, {4, 13, 8, 1},
                             {3, 4, 16, 1}, {3, 1, 16, 1}, {1, 0, 8, 1}, {3, 1, 8, 0}};
  for (int mode = 0; mode < 3; ++mode) {
    const bool sse41 = mode >= 1, avx2 = mode == 2;
    FeaturePin pin(sse41, avx2);
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << int{c.channels} << " channels, code " << c.sampling << ", " << int{c.bits}
                                      << " bits, ycc " << int{c.ycc} << ", sse4.1 " << sse41 << ", avx2 " << avx2);
      std::mt19937 rng(c.sampling * 31 + c.bits);
      std::vector<std::vector<uint8_t>> tiles;
      const uint32_t bpp = c.channels * c.bits / 8;
      for (int t = 0; t < 3; ++t) tiles.push_back(repeating_tile(rng, bpp));
      auto code = [&](bool remember, uint32_t tile, uint8_t channel) {
        std::unique_ptr<RepeatsForgotten> forgotten;
        if (!remember) forgotten = std::make_unique<RepeatsForgotten>();
        Services s;
        s.settings.ajs_UseYcc = c.ycc;
        ACHD_ImgJob job;
        job_init(&job, c.channels, c.sampling, static_cast<uint32_t>(tiles.size()), c.bits);
        EXPECT_TRUE(code_tiles(s, &job, tiles, kTile * bpp, 3));
        return tile_bytes(s, &job, tile, channel);
      };
      for (uint32_t t = 0; t < tiles.size(); ++t) {
        for (uint8_t channel : {uint8_t{1}, uint8_t{2}}) {
          const std::vector<uint8_t> fresh = code(false, t, channel);
          EXPECT_EQ(code(true, t, channel), fresh) << "tile " << t << " channel " << int{channel};
          if (channel == 1) {
            EXPECT_FALSE(fresh.empty());
          }
        }
      }
    }
  }
}

// An MCU of one colour but for a single byte anywhere in it is no MCU of one colour:
// areas of 16 x 16 pixels of one colour, most with one byte changed (first pixel, last,
// any place between), code the bytes of converting every MCU afresh, for the byte-wise
// check (vector forms on) and the sample-wise one (off), in every sampling layout.
TEST(AcejEngine, NearlyUniformMcusCodeAsFreshOnes) {
  constexpr uint32_t kBpp = 3, kArea = 16;
  std::mt19937 rng(23);
  std::vector<std::vector<uint8_t>> tiles(3, std::vector<uint8_t>(kTile * kTile * kBpp));
  for (std::vector<uint8_t>& tile : tiles) {
    for (uint32_t ay = 0; ay < kTile; ay += kArea) {
      for (uint32_t ax = 0; ax < kTile; ax += kArea) {
        const uint8_t colour[kBpp] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        for (uint32_t y = ay; y < ay + kArea; ++y) {
          for (uint32_t x = ax; x < ax + kArea; ++x) std::memcpy(&tile[(y * kTile + x) * kBpp], colour, kBpp);
        }
        const uint32_t kind = rng() % 4;  // 0: none changed, 1: first byte, 2: last, 3: anywhere
        if (kind == 0) continue;
        const uint32_t at = kind == 1 ? 0 : kind == 2 ? kArea * kArea * kBpp - 1 : rng() % (kArea * kArea * kBpp);
        const uint32_t y = ay + at / (kArea * kBpp), x = ax + at % (kArea * kBpp) / kBpp;
        tile[(y * kTile + x) * kBpp + at % kBpp] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
    }
  }
  for (uint32_t sampling : {1u, 2u, 3u, 4u}) {
    auto code = [&](bool remember, bool vector) {
      FeaturePin pin(vector, vector);
      std::unique_ptr<RepeatsForgotten> forgotten;
      if (!remember) forgotten = std::make_unique<RepeatsForgotten>();
      Services s;
      ACHD_ImgJob job;
      job_init(&job, 3, sampling, static_cast<uint32_t>(tiles.size()));
      EXPECT_TRUE(code_tiles(s, &job, tiles, kTile * kBpp, 3));
      std::vector<std::vector<uint8_t>> out;
      for (uint32_t t = 0; t < tiles.size(); ++t) out.push_back(tile_bytes(s, &job, t, 1));
      return out;
    };
    const auto fresh = code(false, false);
    EXPECT_EQ(code(true, true), fresh) << "sampling " << sampling;
    EXPECT_EQ(code(true, false), fresh) << "sampling " << sampling;
  }
}

namespace {

using namespace acej_test;

// Smooth gradients with texture and noise, sharp edges and flat areas: every run length
// and coefficient size occurs.
std::vector<uint8_t> photo_tile(std::mt19937& rng, uint32_t bytes_per_pixel) {
  std::vector<uint8_t> tile(kTile * kTile * bytes_per_pixel);
  const double fx = 3.0 + rng() % 40, fy = 3.0 + rng() % 40;
  const uint32_t noise = 1 + rng() % 64;
  for (uint32_t y = 0; y < kTile; ++y) {
    for (uint32_t x = 0; x < kTile; ++x) {
      for (uint32_t c = 0; c < bytes_per_pixel; ++c) {
        const double s = 128 + 100 * std::sin(x / fx + c) * std::cos(y / fy) + static_cast<double>(rng() % noise) -
                         noise / 2.0 + ((x / 16 + y / 16) % 5 == 0 ? 90 : 0);
        const bool edge = (x / 8 + y / 8) % 7 == 3;
        tile[(y * kTile + x) * bytes_per_pixel + c] = edge ? 255 : static_cast<uint8_t>(std::fmin(255, std::fmax(0, s)));
      }
    }
  }
  return tile;
}

}  // namespace

// The AVX2 paths (colour stage, eight-lane transform and quantiser, the coder fed its
// non-zero mask) code the bytes of the SSE4.1 paths, for each layout, q-factor and method.
TEST(AcejEngine, Avx2PathsCodeTheSse41Bytes) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  struct Case {
    uint8_t channels;
    uint32_t sampling;
    uint16_t q;
    uint32_t method;
  };
  constexpr Case kCases[] = {{3, 1, 10, ACHD_BMP_BASELINE}, {3, 4, 30, ACHD_BMP_BASELINE}, {3, 2, 80, ACHD_BMP_BASELINE},
                             {3, 3, 1, ACHD_BMP_BASELINE},  {4, 13, 50, ACHD_BMP_BASELINE}, {1, 0, 90, ACHD_BMP_BASELINE},
                             {3, 4, 30, ACHD_BMP_SPECTRAL}, {3, 1, 100, ACHD_BMP_BASELINE}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int{c.channels} << " channels, code " << c.sampling << ", q " << c.q
                                    << ", method " << c.method);
    std::mt19937 rng(c.sampling * 7 + c.q);
    std::vector<std::vector<uint8_t>> tiles;
    for (int t = 0; t < 4; ++t) tiles.push_back(photo_tile(rng, c.channels));
    const uint8_t channels = c.method == ACHD_BMP_SPECTRAL ? 11 : 2;
    auto code = [&](bool avx2) {
      FeaturePin pin(true, avx2);
      Services s;
      s.settings.ajs_QFactorDefault = c.q;
      ACHD_ImgJob job;
      job_init(&job, c.channels, c.sampling, static_cast<uint32_t>(tiles.size()));
      job.aij_BmpCmpMethod = c.method;
      if (c.method == ACHD_BMP_SPECTRAL) {
        EXPECT_EQ(achd_job_levels_init(&job), 11);
      }
      EXPECT_TRUE(code_tiles(s, &job, tiles, kTile * c.channels, channels));
      std::vector<std::vector<uint8_t>> bytes;
      for (uint32_t t = 0; t < tiles.size(); ++t) {
        for (uint8_t ch = 1; ch < channels; ++ch) bytes.push_back(tile_bytes(s, &job, t, ch));
      }
      return bytes;
    };
    const auto sse41 = code(false);
    EXPECT_FALSE(sse41[0].empty());
    EXPECT_EQ(code(true), sse41);
  }
}
