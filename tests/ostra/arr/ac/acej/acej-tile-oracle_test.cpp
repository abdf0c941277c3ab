// A coded 64 x 64 tile's Huffman data, wrapped in standard marker segments with the
// job's quantisation tables and the coder's Huffman tables, decoded by the system's
// libjpeg and compared with the source.
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/ostra/arr/ac/acej/acej-fixture.h"
#include "tests/ostra/arr/ac/acej/acej-jfif.h"

namespace {

using namespace acej_test;

enum Pattern { kFlatGrey, kFlatColour, kGradient, kPhoto, kEdges };
constexpr const char* kPatternNames[] = {"flat grey", "flat colour", "gradient", "photo-like", "hard edges"};

uint32_t lcg(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 24;
}

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

// Sample c (0..2) of the pattern at (x, y).
std::vector<uint8_t> make_tile(Pattern p, uint32_t channels) {
  std::vector<uint8_t> t(kTile * kTile * channels);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < kTile; ++y) {
    for (uint32_t x = 0; x < kTile; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        double v = 0;
        switch (p) {
          case kFlatGrey: v = 128; break;
          case kFlatColour: v = c == 0 ? 200 : c == 1 ? 40 : 90; break;
          case kGradient: v = c == 0 ? x * 4.0 : c == 1 ? y * 4.0 : (x + y) * 2.0; break;
          case kPhoto:
            v = 128 + 60 * std::sin(x / 7.0 + c) * std::cos(y / 9.0 - c) + (static_cast<int>(lcg(seed)) - 128) / 6.0;
            break;
          case kEdges: {
            const bool a = x >= 21, b = y >= 40;
            v = (a != b) ? (c == 1 ? 20 : 235) : (c == 2 ? 250 : 10);
            break;
          }
        }
        t[(y * kTile + x) * channels + c] = clamp8(v);
      }
    }
  }
  return t;
}

// The shared wrap with this engine's tables.
std::vector<uint8_t> wrap(const ACEJ_CmpEngine* e, const ACHD_ImgJob& job, const std::vector<uint8_t>& scan,
                          uint32_t tiles = 1, uint32_t restart_interval = 0) {
  return jfif_wrap([e](uint8_t slot) { return ACEJ_cmp_qtable(e, slot); }, job, scan, tiles, restart_interval);
}


struct Case {
  Pattern pattern;
  uint8_t channels;
  uint32_t sampling;
  uint16_t q_factor;
};

class TileOracle : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

// The bound: the DCT is orthonormal, so a component's pixel error has the RMS of
// its coefficient errors, each at most half its quantiser: RMS <= sqrt(mean(Q^2) / 4).
// Two levels more cover the coder's 2047/2040 widening (under 0.9), its integer
// DCT (under 0.2 of a level), the colour rounding and the decoder's IDCT rounding.
TEST_P(TileOracle, LibjpegDecodesTheTileWithinTheQuantisationBound) {
  const auto [c, vector] = GetParam();
  FeaturePin pin(vector);
  Services s;
  s.settings.ajs_QFactorDefault = c.q_factor;
  ACHD_ImgJob job;
  job_init(&job, c.channels, c.sampling, 1);
  const std::vector<uint8_t> tile = make_tile(c.pattern, c.channels);
  ASSERT_TRUE(code_tiles(s, &job, {tile}, kTile * c.channels, 2));
  EXPECT_EQ(job.aij_ColourTransform, c.channels == 3 ? 1 : 0);
  const std::vector<uint8_t> scan = tile_bytes(s, &job, 0, 1);
  ASSERT_FALSE(scan.empty());

  // A second engine only to read its tables (the same settings give the same tables).
  ASBD_Job scratch{};
  scratch.asj_TileCount = 1;
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 2, 1, &scratch, 0);
  ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 0);
  ASSERT_NE(e, nullptr);
  const std::vector<uint8_t> jpeg = wrap(e, job, scan);
  double bound_rms[3];
  for (uint32_t k = 0; k < c.channels; ++k) {
    double sum = 0;
    const uint16_t* q = ACEJ_cmp_qtable(e, static_cast<uint8_t>(k));
    for (uint32_t i = 0; i < 64; ++i) sum += static_cast<double>(q[i]) * q[i];
    bound_rms[k] = std::sqrt(sum / 64 / 4) + 2.0;
  }
  e->ace_Ops.aen_Delete(&e->ace_Ops);
  ASBD_partition_writer_close(w);
  asbd_partition_release(s.store, &scratch, 0, nullptr, nullptr);

  std::vector<uint8_t> decoded;
  long warnings = 0;
  ASSERT_TRUE(decode(jpeg, c.channels, &decoded, &warnings));
  EXPECT_EQ(warnings, 0) << "libjpeg found the entropy-coded data damaged";
  const std::vector<double> ref = reference(tile, c.channels, job.aij_McuWidth / 8, job.aij_McuHeight / 8);
  for (uint32_t k = 0; k < c.channels; ++k) {
    double se = 0;
    for (uint32_t i = 0; i < kTile * kTile; ++i) {
      const double d = decoded[i * c.channels + k] - ref[i * c.channels + k];
      se += d * d;
    }
    const double mse = se / (kTile * kTile);
    const double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    const double bound = 20 * std::log10(255.0 / bound_rms[k]);
    EXPECT_GE(psnr, bound) << kPatternNames[c.pattern] << " component " << k << " q " << c.q_factor;
  }
}

// Two tiles of one engine with restart markers decode as one image of two restart
// intervals: the markers sit where a standard decoder expects them and every tile
// starts from zero predictors.
TEST(TileOracleRestarts, TwoTilesDecodeAsOneImageWithRestartIntervals) {
  Services s;
  ACHD_ImgJob job;
  job_init(&job, 3, 4, 2);
  const std::vector<uint8_t> a = make_tile(kPhoto, 3), b = make_tile(kGradient, 3);
  ASSERT_TRUE(code_tiles(s, &job, {a, b}, kTile * 3, 2, 1));
  std::vector<uint8_t> scan = tile_bytes(s, &job, 0, 1);
  const std::vector<uint8_t> second = tile_bytes(s, &job, 1, 1);
  ASSERT_EQ(scan[scan.size() - 2], 0xFF);
  ASSERT_EQ(scan.back(), 0xD0);
  scan.insert(scan.end(), second.begin(), second.end() - 2);  // no marker after the last interval
  JobEngine tables(3, 4, 2);
  ASSERT_NE(tables.e, nullptr);
  const std::vector<uint8_t> jpeg = wrap(tables.e, job, scan, 2, job.aij_McusPerTile);
  std::vector<uint8_t> decoded;
  long warnings = 0;
  ASSERT_TRUE(decode(jpeg, 3, &decoded, &warnings, 2));
  EXPECT_EQ(warnings, 0);
  std::vector<double> ref = reference(a, 3, 2, 2);
  const std::vector<double> ref_b = reference(b, 3, 2, 2);
  ref.insert(ref.end(), ref_b.begin(), ref_b.end());
  // Both halves decode close to their sources (30 dB is far below what q 30 gives).
  for (uint32_t half = 0; half < 2; ++half) {
    double se = 0;
    for (uint32_t i = half * kTile * kTile * 3; i < (half + 1) * kTile * kTile * 3; ++i) se += (decoded[i] - ref[i]) * (decoded[i] - ref[i]);
    EXPECT_GE(10 * std::log10(255.0 * 255.0 / (se / (kTile * kTile * 3))), 30.0) << "tile " << half;
  }
}

std::vector<Case> cases() {
  std::vector<Case> v;
  for (Pattern p : {kFlatGrey, kFlatColour, kGradient, kPhoto, kEdges}) {
    for (uint16_t q : {10, 30, 80}) {
      v.push_back({p, 3, 4, q});
      v.push_back({p, 3, 1, q});
      v.push_back({p, 1, 0, q});
    }
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Tiles, TileOracle, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const auto& info) {
                           const Case& c = std::get<0>(info.param);
                           std::string n = kPatternNames[c.pattern];
                           for (char& ch : n) ch = ch == ' ' || ch == '-' ? '_' : ch;
                           return n + "_" + std::to_string(c.channels) + "ch_code" + std::to_string(c.sampling) + "_q" +
                                  std::to_string(c.q_factor) + (std::get<1>(info.param) ? "_sse41" : "_scalar");
                         });

}  // namespace
