// The input stages: colour vectors of the table and full forms, widening, chroma
// averages, block order of the subsampling codes and the job's plane index.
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
