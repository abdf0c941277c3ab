// Huffman coding into the partition channels: exact bits of hand-built blocks,
// stuffing and padding, block changes, the spectral channel layout, restart markers
// and the coding limits.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>

#include "tests/ostra/arr/ac/acej/acej-fixture.h"

namespace {

using namespace acej_test;

// One engine of a grey job writing tile 0, its channels opened as a tile coder would.
struct OneTile : JobEngine {
  explicit OneTile(uint8_t writer_channels, uint32_t method = ACHD_BMP_BASELINE)
      : JobEngine(1, 0, writer_channels, 8, 0, 0, method) {
    EXPECT_TRUE(asbd_partition_tile_begin(w, 0));
    for (uint8_t c = 1; c < writer_channels; ++c) EXPECT_TRUE(acej_channel_open(e, c, 0));
  }
  // Ends the tile and answers the bytes of every channel from 1 on.
  std::vector<std::vector<uint8_t>> finish() {
    EXPECT_TRUE(acej_cmp_flush_channels(e));
    EXPECT_TRUE(asbd_partition_tile_end(w));
    const uint8_t n = w->apw_ChannelRoom;
    close();
    std::vector<std::vector<uint8_t>> out(n);
    for (uint8_t c = 1; c < n; ++c) out[c] = tile_bytes(s, &job, 0, c);
    return out;
  }
};

using Block = std::array<int32_t, 64>;

Block zigzag_block(std::initializer_list<std::pair<int, int32_t>> entries) {
  Block b{};
  for (auto [k, v] : entries) b[kAcejZigzag[k]] = v;
  return b;
}

TEST(AcejHuffBaseline, ExactBitsOfHandBuiltBlocks) {
  struct Case {
    const char* name;
    Block block;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      // DC category 0 (00), EOB (1010), padding 11.
      {"empty block", zigzag_block({}), {0x2B}},
      // DC category 1 (010) magnitude 1, EOB, padding.
      {"DC +1", zigzag_block({{0, 1}}), {0x5A}},
      // -1 codes the low bit of -2: 0.
      {"DC -1", zigzag_block({{0, -1}}), {0x4A}},
      // 00, ZRL 11111111001, (0,1) 00 + 1, EOB 1010, padding 1111.
      {"run of 16", zigzag_block({{17, 1}}), {0x3F, 0xC9, 0xAF}},
      // DC category 11 (111111110) of 1024 (10000000000), EOB: the FF is stuffed.
      {"stuffed DC", zigzag_block({{0, 1024}}), {0xFF, 0x00, 0x40, 0x0A}},
  };
  for (const Case& c : cases) {
    OneTile t(2);
    ASSERT_TRUE(acej_huff_block_baseline(t.e, c.block.data(), 0)) << c.name;
    EXPECT_EQ(t.finish()[1], c.bytes) << c.name;
  }
}

TEST(AcejHuffBaseline, LastCoefficientSetEndsWithoutEob) {
  OneTile t(2);
  const Block b = zigzag_block({{63, 1}});
  ASSERT_TRUE(acej_huff_block_baseline(t.e, b.data(), 0));
  // 00, three ZRLs (33 bits), (14,1) = 1111111111110101 (16 bits), magnitude 1: 52
  // bits, padded to 56. An EOB would make 56 bits of content and a further byte.
  const std::vector<uint8_t> bytes = t.finish()[1];
  ASSERT_EQ(bytes.size(), 8u);  // 7 bytes and one stuffed 00 after the FF of the ZRLs
  EXPECT_EQ(bytes[0], 0x3F);
}

TEST(AcejHuffBaseline, LimitsFailTheBlock) {
  OneTile t(2);
  const Block dc = zigzag_block({{0, 2048}});
  EXPECT_FALSE(acej_huff_block_baseline(t.e, dc.data(), 0));
  // An AC size of 11 has no code in the table: the block fails instead of desynchronising.
  t.e->ace_Pred[0] = 0;
  const Block ac = zigzag_block({{4, 1024}});
  EXPECT_FALSE(acej_huff_block_baseline(t.e, ac.data(), 0));
  t.finish();
}

TEST(AcejHuffBaseline, PredictorsAreKeptPerSlot) {
  OneTile t(2);
  const Block a = zigzag_block({{0, 5}});
  ASSERT_TRUE(acej_huff_block_baseline(t.e, a.data(), 0));
  ASSERT_TRUE(acej_huff_block_baseline(t.e, a.data(), 1));
  EXPECT_EQ(t.e->ace_Pred[0], 5);
  EXPECT_EQ(t.e->ace_Pred[1], 5);
  t.finish();
}

// The AVX2 coder against the scalar one over runs of random blocks in one tile (several
// windows, so that window ends and stuffing fall at every place): sparse and dense blocks,
// long zero runs, every size up to the largest coded one, and blocks too large to code.
TEST(AcejHuffBaseline, Avx2CoderWritesTheScalarBytes) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(41);
  for (int run = 0; run < 20; ++run) {
    std::vector<Block> blocks(400);
    for (Block& b : blocks) {
      const uint32_t density = rng() % 64;
      const int32_t limit = 1 << (1 + rng() % 10);
      b = Block{};
      b[0] = static_cast<int32_t>(rng() % 2047) - 1023;
      for (uint32_t k = 1; k < 64; ++k) {
        if (rng() % 64 < density) b[kAcejZigzag[k]] = static_cast<int32_t>(rng() % (2 * limit - 1)) - (limit - 1);
      }
      // Now and then an AC of size 11, which has no code and fails the block.
      if (rng() % 300 == 0) b[kAcejZigzag[1 + rng() % 63]] = rng() % 2 ? 1024 : -1500;
    }
    OneTile scalar(2), avx2(2);
    bool ok_scalar = true, ok_avx2 = true;
    for (const Block& b : blocks) {
      ok_scalar = acej_huff_block_baseline(scalar.e, b.data(), 0);
      ok_avx2 = acej_huff_block_baseline_avx2(avx2.e, b.data(), 0);
      ASSERT_EQ(ok_avx2, ok_scalar) << "run " << run;
      if (!ok_scalar) break;
    }
    if (!ok_scalar) {
      acej_cmp_count_written(scalar.e);
      acej_cmp_count_written(avx2.e);
      continue;
    }
    const auto a = avx2.finish(), b = scalar.finish();
    EXPECT_FALSE(b[1].empty());
    EXPECT_EQ(a[1], b[1]) << "run " << run;
  }
}

// The AVX2 coder puts two codes at a time: blocks at the edges of that, each after 0..16
// bits put by the plain writer (so that blocks start at every count of pending bits), in
// one tile of small windows, over many offsets of the windows' ends.
TEST(AcejHuffBaseline, Avx2CoderPairsCodesAsTheScalarOne) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  auto ramp = [](uint32_t from, uint32_t to, uint32_t step, int32_t v) {
    Block b{};
    b[0] = -700;
    // Signs and magnitudes change from code to code, so that no two neighbours share bits.
    for (uint32_t k = from, i = 0; k <= to; k += step, ++i) {
      const int32_t m = std::max(1, std::abs(v) - static_cast<int32_t>(i % 3));
      b[kAcejZigzag[k]] = i % 2 ? m : -m;
    }
    return b;
  };
  const Block cases[] = {
      ramp(1, 63, 1, 1023),   // every AC of the largest size: pairs of 26-bit codes
      ramp(1, 63, 1, 1),      // 63 codes, the last one without EOB
      ramp(2, 62, 2, 300),    // DC and 31 ACs: the pairs come out even, EOB alone
      ramp(1, 59, 2, 7),      // DC and 30 ACs: EOB with the last
      ramp(16, 16, 1, 5),     // a run of 15
      ramp(17, 17, 1, 5),     // a run of 16: one ZRL
      ramp(33, 63, 30, 600),  // two ZRLs, then 14 zeros and the last
      ramp(1, 49, 48, -2),    // a code, three ZRLs, a code, EOB
      ramp(5, 5, 1, 1023),    // one code after a held DC
      zigzag_block({{0, 1023}, {1, 1023}, {2, -1023}, {63, 1}}),  // largest DC with the largest ACs
      zigzag_block({{0, -1023}}),                                 // the DC alone
      zigzag_block({{3, 1}, {40, 1024}}),                         // a size without a code fails
      // Runs of 15 and 16 zeros between later codes and before the last one; a long run of
      // trailing zeros is an EOB, no ZRL.
      zigzag_block({{5, 3}, {21, -1}, {40, 2}}),
      zigzag_block({{5, 3}, {22, -1}, {40, 2}}),
      zigzag_block({{1, 9}, {46, 2}, {63, 1}}),
      zigzag_block({{1, 9}, {47, 2}, {63, -1}}),
      zigzag_block({{2, -4}, {3, 1}}),
  };
  for (uint32_t offset = 0; offset < 32; ++offset) {
    OneTile scalar(2), avx2(2);
    for (int round = 0; round < 40; ++round) {
      for (const Block& b : cases) {
        // Bits put between blocks leave every count pending, as the other coders may.
        const uint32_t n = (offset + round) % 17;
        if (n > 0) {
          ASSERT_TRUE(acej_put_bits(&scalar.e->ace_Channels[1], 0x5A5Au & ((1u << n) - 1), n));
          ASSERT_TRUE(acej_put_bits(&avx2.e->ace_Channels[1], 0x5A5Au & ((1u << n) - 1), n));
        }
        const bool a = acej_huff_block_baseline_avx2(avx2.e, b.data(), 0);
        ASSERT_EQ(a, acej_huff_block_baseline(scalar.e, b.data(), 0)) << "offset " << offset;
        if (!a) {
          scalar.e->ace_Pred[0] = avx2.e->ace_Pred[0] = 0;
          continue;
        }
      }
    }
    const auto a = avx2.finish(), b = scalar.finish();
    EXPECT_FALSE(b[1].empty());
    EXPECT_EQ(a[1], b[1]) << "offset " << offset;
  }
}

TEST(AcejChannelWriter, PaddingCanCompleteAnFfByte) {
  OneTile t(2);
  ASSERT_TRUE(acej_put_bits(&t.e->ace_Channels[1], 0x1F, 5));
  EXPECT_EQ(t.finish()[1], (std::vector<uint8_t>{0xFF, 0x00}));
}

TEST(AcejChannelWriter, ABlockFilledToItsLastByteMovesOnAtOnce) {
  OneTile t(2);
  ACEJ_ChannelWriter* w = &t.e->ace_Channels[1];
  ASSERT_TRUE(acej_put_bits(w, 0x12, 8));
  const uint32_t payload = t.job.aij_Partition.asj_BlockPayload;
  EXPECT_EQ(w->acw_WindowSize, payload);
  for (uint32_t i = 1; i < payload; ++i) ASSERT_TRUE(acej_put_bits(w, 0x12, 8));
  // The block's last byte is written: a fresh block's window is already taken.
  EXPECT_EQ(w->acw_WindowSize, payload);
  EXPECT_EQ(w->acw_Left, payload);
  EXPECT_EQ(w->acw_Pos.asp_Offset, 0u);
  ASSERT_TRUE(acej_put_bits(w, 0x34, 8));
  const std::vector<uint8_t> bytes = t.finish()[1];
  ASSERT_EQ(bytes.size(), payload + 1);
  EXPECT_EQ(bytes[payload - 1], 0x12);
  EXPECT_EQ(bytes[payload], 0x34);
}

// Levels {1: 0}, {2: 1-3}, {3: 4-7} on channels 1, 2, 3.
TEST(AcejHuffSpectral, CodesLieWhereTheirZerosBegin) {
  OneTile t(4, ACHD_BMP_SPECTRAL);
  ACHD_ImgJob& j = t.job;
  std::memset(j.aij_Levels, 63, sizeof j.aij_Levels);
  j.aij_Levels[1][0] = j.aij_Levels[1][1] = 0;
  j.aij_Levels[2][0] = 1;
  j.aij_Levels[2][1] = 3;
  j.aij_Levels[3][0] = 4;
  j.aij_Levels[3][1] = 7;
  for (int k = 0; k < 64; ++k) j.aij_LevelOf[k] = k == 0 ? 1 : k <= 3 ? 2 : k <= 7 ? 3 : 4;
  for (uint8_t c = 0; c < 15; ++c) j.aij_LevelChannel[c] = c;
  const Block b = zigzag_block({{1, 1}, {6, 1}});
  ASSERT_TRUE(acej_huff_block_spectral(t.e, b.data(), 0));
  const auto bytes = t.finish();
  // Channel 1: DC 00, padding. Channel 2: (0,1) 00 + 1, (4,1) 111011, padding (FF
  // stuffed). Channel 3: magnitude 1, EOB 1010, padding.
  EXPECT_EQ(bytes[1], (std::vector<uint8_t>{0x3F}));
  EXPECT_EQ(bytes[2], (std::vector<uint8_t>{0x3D, 0xFF, 0x00}));
  EXPECT_EQ(bytes[3], (std::vector<uint8_t>{0xD7}));
}

TEST(AcejHuffSpectral, LevelsWithoutAChannelAreNotCoded) {
  OneTile t(3, ACHD_BMP_SPECTRAL);
  t.job.aij_SpectralScale = 1.0f;
  achd_job_levels_init(&t.job);
  // Zigzag 5 (level 3, channel 3, absent) is not coded; zigzag 2's code and the EOB of
  // the zeros that follow it in level 2 are.
  const Block b = zigzag_block({{2, 1}, {5, 3}});
  ASSERT_TRUE(acej_huff_block_spectral(t.e, b.data(), 0));
  const auto bytes = t.finish();
  EXPECT_EQ(bytes[1], (std::vector<uint8_t>{0x3F}));
  // (1,1) 1100 + 1, EOB 1010, padding 111: 11001101 0111 1111.
  EXPECT_EQ(bytes[2], (std::vector<uint8_t>{0xCD, 0x7F}));
}

TEST(AcejRestart, MarkersRunD0ToD7ThenD0) {
  Services s;
  ACHD_ImgJob job;
  job_init(&job, 1, 0, 9);
  std::vector<std::vector<uint8_t>> tiles(9, std::vector<uint8_t>(kTile * kTile, 77));
  ASSERT_TRUE(code_tiles(s, &job, tiles, kTile, 2, 1));
  for (uint32_t t = 0; t < 9; ++t) {
    const std::vector<uint8_t> b = tile_bytes(s, &job, t, 1);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[b.size() - 2], 0xFF);
    EXPECT_EQ(b[b.size() - 1], 0xD0 + t % 8) << t;
  }
  Services s2;
  ACHD_ImgJob plain;
  job_init(&plain, 1, 0, 1);
  ASSERT_TRUE(code_tiles(s2, &plain, {tiles[0]}, kTile, 2, 0));
  const std::vector<uint8_t> without = tile_bytes(s2, &plain, 0, 1);
  const std::vector<uint8_t> with = tile_bytes(s, &job, 0, 1);
  EXPECT_EQ(without.size() + 2, with.size());
  EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin()));
}

}  // namespace
