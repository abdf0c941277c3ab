// The input stages: colour vectors of the table and full forms, widening, chroma
// averages, block order of the subsampling codes and the job's plane index.
#include <random>

#include "tests/ostra/arr/ac/acej/acej-fixture.h"

namespace {

using namespace acej_test;

// An engine over a job of the given layout, only to run its input stage.
struct Stage : JobEngine {
  Stage(uint8_t channels, uint32_t sampling, uint8_t bits = 8, uint8_t before = 0, uint8_t after = 0)
      : JobEngine(channels, sampling, 2, bits, before, after) {}
  uint32_t pixel() const { return (uint32_t{job.aij_Channels} + job.aij_SamplesAfter) * (job.aij_BitsPerSample / 8); }
};

TEST(AcejInput, EightBitColourVectors) {
  struct Case {
    uint8_t r, g, b;
    int32_t y, cb, cr;
  };
  const Case cases[] = {{255, 255, 255, 2047, 1024, 1024}, {0, 0, 0, 0, 1024, 1024},     {255, 0, 0, 612, 678, 2047},
                        {0, 255, 0, 1201, 345, 166},       {0, 0, 255, 233, 2047, 857}, {128, 128, 128, 1027, 1024, 1024}};
  for (const Case& c : cases) {
    Stage st(3, 1);
    ASSERT_NE(st.e, nullptr);
    EXPECT_EQ(st.job.aij_ColourTransform, 1);
    std::vector<uint8_t> mcu(8 * 8 * 3);
    for (size_t i = 0; i < mcu.size(); i += 3) {
      mcu[i] = c.r;
      mcu[i + 1] = c.g;
      mcu[i + 2] = c.b;
    }
    st.e->ace_Input(st.e, mcu.data(), 24);
    EXPECT_EQ(st.e->ace_Blocks[0][63], c.y) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    EXPECT_EQ(st.e->ace_Blocks[1][0], c.cb);
    EXPECT_EQ(st.e->ace_Blocks[2][17], c.cr);
  }
}

TEST(AcejInput, SixteenBitFullFormAndWidening) {
  for (auto [v, y] : {std::pair{0xFFFF, 65535}, std::pair{0, 0}}) {
    Stage st(3, 1, 16);
    std::vector<uint8_t> mcu(8 * 8 * 6);
    for (size_t i = 0; i < mcu.size(); i += 2) {
      mcu[i] = static_cast<uint8_t>(v);
      mcu[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    st.e->ace_Input(st.e, mcu.data(), 48);
    EXPECT_EQ(st.e->ace_Blocks[0][0], y);
    EXPECT_EQ(st.e->ace_Blocks[1][0], 32768);
    EXPECT_EQ(st.e->ace_Blocks[2][0], 32768);
  }
  // Plain 8-bit stage: w8 of 0, 1, 128, 255.
  Stage grey(1, 0);
  std::vector<uint8_t> mcu(64, 0);
  mcu[1] = 1;
  mcu[2] = 128;
  mcu[3] = 255;
  grey.e->ace_Input(grey.e, mcu.data(), 8);
  EXPECT_EQ(std::vector<int32_t>(grey.e->ace_Blocks[0], grey.e->ace_Blocks[0] + 4), (std::vector<int32_t>{0, 8, 1028, 2047}));
}

// Code 2: red is the column number; chroma comes from the rounded-up pair averages.
TEST(AcejInput, Code2AveragesPairsAndSplitsLuma) {
  Stage st(3, 2);
  Stage ref(3, 1);
  std::vector<uint8_t> mcu(16 * 8 * 3, 0), odd(8 * 8 * 3, 0);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) mcu[(y * 16 + x) * 3] = static_cast<uint8_t>(x);
    for (uint32_t x = 0; x < 8; ++x) odd[(y * 8 + x) * 3] = static_cast<uint8_t>(2 * x + 1);
  }
  st.e->ace_Input(st.e, mcu.data(), 48);
  ref.e->ace_Input(ref.e, odd.data(), 24);
  Stage luma(3, 1);
  luma.e->ace_Input(luma.e, mcu.data(), 48);  // columns 0..7 at full resolution
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(st.e->ace_Blocks[2][i], ref.e->ace_Blocks[1][i]) << "Cb " << i;
    EXPECT_EQ(st.e->ace_Blocks[3][i], ref.e->ace_Blocks[2][i]) << "Cr " << i;
    EXPECT_EQ(st.e->ace_Blocks[0][i], luma.e->ace_Blocks[0][i]);
  }
  EXPECT_GT(st.e->ace_Blocks[1][0], st.e->ace_Blocks[0][7]);  // block 1 holds columns 8..15
}

// Averages round up at halves: 3 and 4 give 4; 1, 2, 2, 2 give 2.
TEST(AcejInput, AveragesRoundAsTheCoderSays) {
  Stage two(3, 2), four(3, 4), one(3, 1);
  std::vector<uint8_t> a(16 * 8 * 3, 0), b(16 * 16 * 3, 0), c4(8 * 8 * 3, 0), c2(8 * 8 * 3, 0);
  a[0] = 3;
  a[3] = 4;
  b[0] = 1;
  b[3] = 2;
  b[16 * 3] = 2;
  b[17 * 3] = 2;
  c4[0] = 4;
  c2[0] = 2;
  two.e->ace_Input(two.e, a.data(), 48);
  four.e->ace_Input(four.e, b.data(), 48);
  one.e->ace_Input(one.e, c4.data(), 24);
  EXPECT_EQ(two.e->ace_Blocks[2][0], one.e->ace_Blocks[1][0]);
  one.e->ace_Input(one.e, c2.data(), 24);
  EXPECT_EQ(four.e->ace_Blocks[4][0], one.e->ace_Blocks[1][0]);
}

TEST(AcejInput, Code13FourthChannelAndPlaneIndex) {
  // Five-sample pixels, the job's four samples from index 1 on.
  Stage st(4, 13, 8, 1, 1);
  ASSERT_NE(st.e, nullptr);
  const uint32_t px = st.pixel();
  ASSERT_EQ(px, 5u);
  std::vector<uint8_t> mcu(16 * 16 * px, 0);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      mcu[(y * 16 + x) * px + 0] = 99;  // not the job's
      mcu[(y * 16 + x) * px + 1] = 255;  // c0 = R
      mcu[(y * 16 + x) * px + 4] = static_cast<uint8_t>(y * 16 + x);  // c3
    }
  }
  st.e->ace_Input(st.e, mcu.data(), 16 * px);
  EXPECT_EQ(st.e->ace_Blocks[0][0], 612);  // red
  // Blocks 6..9: the fourth channel by quadrant, widened.
  EXPECT_EQ(st.e->ace_Blocks[6][9], static_cast<int32_t>(((1 * 16 + 1) << 3) | ((1 * 16 + 1) >> 5)));
  EXPECT_EQ(st.e->ace_Blocks[7][0], static_cast<int32_t>((8 << 3) | (8 >> 5)));
  EXPECT_EQ(st.e->ace_Blocks[9][63], 2047);
}

TEST(AcejInput, ColourJobWithoutYccIsCodedPlain) {
  Services s;
  s.settings.ajs_UseYcc = 0;
  ACHD_ImgJob job;
  job_init(&job, 3, 0, 1);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 2, 1, &job.aij_Partition, 0);
  ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(job.aij_ColourTransform, 0);
  EXPECT_EQ(e->ace_Input, acej_in8_plain);
  e->ace_Ops.aen_Delete(&e->ace_Ops);
  ASBD_partition_writer_close(w);
}

// Reduced 16-bit, code 2: the high bytes are stored back over R, G and B and the
// chroma averages are of them; the stage then codes like the 8-bit one.
TEST(AcejInput, ReducedSixteenBitStoresTheHighBytesBack) {
  Services s;
  s.settings.ajs_SecondLossy = 1;
  ACHD_ImgJob job;
  job_init(&job, 3, 2, 1, 16);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 3, 1, &job.aij_Partition, 0);
  ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ace_Input, acej_in16_ycc_reduced);
  std::vector<uint8_t> mcu(16 * 8 * 6);
  for (size_t i = 0; i < mcu.size(); i += 2) {
    mcu[i] = 0x7F;      // low byte, dropped
    mcu[i + 1] = 0xFF;  // high byte 255: white
  }
  e->ace_Input(e, mcu.data(), 16 * 6);
  EXPECT_EQ(e->ace_Blocks[0][0], 2047);
  EXPECT_EQ(e->ace_Blocks[2][0], 1024);
  EXPECT_EQ(e->ace_Blocks[3][0], 1024);
  for (size_t i = 0; i < mcu.size(); i += 2) {
    ASSERT_EQ(mcu[i], 0xFF);
    ASSERT_EQ(mcu[i + 1], 0);
  }
  e->ace_Ops.aen_Delete(&e->ace_Ops);
  ASBD_partition_writer_close(w);
}

}  // namespace

// The linear forms the AVX2 stage multiplies by equal every entry of the product tables;
// a table bent out of line is not taken for linear.
TEST(AcejInput, LinearProductFormsEqualTheTables) {
  Services s;
  ACEJ_CmpInst* inst = s.inst;
  ASSERT_NE(inst, nullptr);
  auto formula = [&](uint32_t k, int64_t i) {
    const ACEJ_LinearProducts& l = inst->aci_Linear;
    return i * l.alp_Whole[k] + ((i * l.alp_Frac[k] + l.alp_Bias[k]) >> kAcejLinearShift);
  };
  ASSERT_EQ(inst->aci_Linear.alp_Exact, 1);
  for (uint32_t k = 0; k < kAcejProductTables; ++k) {
    for (uint32_t i = 0; i < kAcejSampleValues; ++i) ASSERT_EQ(formula(k, i), inst->aci_Products[k][i]) << k << " " << i;
  }
  for (uint32_t bent : {1u, 128u, 255u}) {
    inst->aci_Products[3][bent] += 2;
    acej_fit_linear_products(inst);
    EXPECT_EQ(inst->aci_Linear.alp_Exact, 0) << bent;
    acej_cmp_inst_tables_init(inst);
    EXPECT_EQ(inst->aci_Linear.alp_Exact, 1);
  }
}

// The AVX2 colour stage against the scalar one on random MCUs of every layout it takes
// (pixels of 3 and 4 bytes, samples after and before the job's), each MCU ending at its
// buffer's last byte so that a read past it is caught; values near the ends of the range
// are frequent.
TEST(AcejInput, Avx2ColourStageMatchesTheScalarOne) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  struct Case {
    uint8_t channels, before, after;
    uint32_t sampling;
  };
  constexpr Case kCases[] = {{3, 0, 0, 1}, {3, 0, 0, 2}, {3, 0, 0, 3}, {3, 0, 0, 4}, {3, 0, 1, 1},
                             {3, 0, 1, 4}, {3, 1, 1, 2}, {4, 0, 0, 13}, {4, 0, 0, 12}};
  std::mt19937 rng(29);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "code " << c.sampling << ", " << int{c.channels} << " channels, before "
                                    << int{c.before} << ", after " << int{c.after});
    Stage scalar(c.channels, c.sampling, 8, c.before, c.after);
    Stage avx2(c.channels, c.sampling, 8, c.before, c.after);
    ASSERT_NE(scalar.e, nullptr);
    ASSERT_NE(avx2.e, nullptr);
    const uint32_t w = scalar.job.aij_McuWidth, h = scalar.job.aij_McuHeight, px = scalar.pixel();
    for (int n = 0; n < 200; ++n) {
      const uint32_t row_step = w * px + rng() % 7;
      std::vector<uint8_t> mcu((h - 1) * row_step + w * px);
      const uint32_t style = rng() % 3;
      for (uint8_t& b : mcu) {
        const uint32_t pick = rng() % 8;
        b = style == 0 || pick > 1 ? static_cast<uint8_t>(rng()) : pick == 0 ? 0 : 255;
      }
      {
        FeaturePin pin(true, false);
        scalar.e->ace_Input(scalar.e, mcu.data(), row_step);
      }
      {
        FeaturePin pin(true, true);
        ASSERT_TRUE(acej_use_avx2());
        avx2.e->ace_Input(avx2.e, mcu.data(), row_step);
      }
      for (uint32_t k = 0; k < scalar.job.aij_BlocksPerMcu; ++k) {
        for (uint32_t i = 0; i < kAcejBlock; ++i) {
          ASSERT_EQ(avx2.e->ace_Blocks[k][i], scalar.e->ace_Blocks[k][i]) << "block " << k << " at " << i;
        }
      }
    }
  }
}
