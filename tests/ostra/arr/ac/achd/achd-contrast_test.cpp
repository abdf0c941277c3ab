// Row contrasts: the vector form and the reference against a contrast worked out here, on
// random rows of every pixel shape, with the AVX2 bit of the feature mask pinned on and
// off; and whole tiles of every content class coding to the same bytes either way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ostra/arr/ac/achd/achd-contrast.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "tests/support/feature_mask_pin.h"
#include "tests/ostra/arr/ac/achd/achd-cmp-img-fixture.h"
#include "tests/ostra/arr/ac/achd/achd-content.h"

namespace {

struct Shape {
  uint8_t bits, channels, before, after;
};

// The contrast of the step from pixel a to pixel b, straight from the definition.
uint32_t oracle(const Shape& s, const uint8_t* a, const uint8_t* b, bool measured) {
  const uint32_t bps = s.bits / 8;
  uint32_t d = 0;
  if (!measured) {
    for (uint32_t i = 0; i < s.channels * bps; ++i) d |= a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return d;
  }
  for (uint32_t k = 0; k < s.channels; ++k) {
    uint32_t x = a[k * bps], y = b[k * bps];
    if (bps == 2) {
      uint16_t u, v;
      std::memcpy(&u, a + 2 * k, 2);
      std::memcpy(&v, b + 2 * k, 2);
      x = u, y = v;
    }
    d += x > y ? x - y : y - x;
  }
  return d;
}

TEST(AchdRowContrasts, VectorAndReferenceEqualTheDefinitionOnRandomRows) {
  const Shape kShapes[] = {
      {8, 1, 0, 0}, {8, 3, 0, 0}, {8, 3, 0, 1}, {8, 3, 1, 0}, {8, 4, 0, 0}, {8, 1, 1, 1},
      {8, 1, 0, 2}, {8, 2, 1, 1}, {8, 1, 2, 1}, {8, 2, 0, 1}, {16, 1, 0, 0}, {16, 3, 0, 0},
      {16, 2, 0, 0}, {16, 1, 1, 0},
  };
  const uint32_t kLengths[] = {0, 1, 2, 7, 8, 9, 10, 11, 15, 16, 17, 31, 33, 63, 64, 100, 255, 256};
  std::mt19937 rng(2718);
  for (const Shape& s : kShapes) {
    ACHD_ImgJob job{};
    job.aij_BitsPerSample = s.bits;
    job.aij_Channels = s.channels;
    job.aij_SamplesBefore = s.before;
    job.aij_SamplesAfter = s.after;
    job.aij_BytesPerPixel = static_cast<uint8_t>(s.channels * s.bits / 8);
    const uint32_t bps = s.bits / 8;
    const uint32_t step = (s.before + s.channels + s.after) * bps;
    for (const bool measured : {false, true})
      for (const uint32_t n : kLengths)
        for (const uint32_t alphabet : {2u, 5u, 256u}) {  // small alphabets give zero steps and runs
          SCOPED_TRACE(::testing::Message() << "bits " << int(s.bits) << " channels " << int(s.channels) << " before "
                                            << int(s.before) << " after " << int(s.after) << " measured " << measured
                                            << " n " << n << " alphabet " << alphabet);
          // The row ends at pixel n's last compared byte, so a read past it leaves the block.
          const uint32_t lead = rng() % 5;  // unaligned starts
          const size_t size = lead + s.before * bps + size_t{step} * n + job.aij_BytesPerPixel;
          auto* block = static_cast<uint8_t*>(std::malloc(size));
          ASSERT_NE(block, nullptr);
          for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(rng() % alphabet * (255 / (alphabet - 1)));
          // Pixels copied from their left neighbour now and then: long equal stretches.
          for (uint32_t x = 1; x <= n; ++x)
            if (rng() % 3 == 0) std::memcpy(block + lead + size_t{x} * step, block + lead + size_t{x - 1} * step,
                                            x == n ? s.before * bps + job.aij_BytesPerPixel : step);
          const uint8_t* row = block + lead + s.before * bps;
          std::vector<uint32_t> want(n), vector(n + 1, 0xDEAD), scalar(n + 1, 0xDEAD);
          for (uint32_t x = 0; x < n; ++x) want[x] = oracle(s, row + size_t{x} * step, row + size_t{x + 1} * step, measured);
          {
            FeatureMaskPin pin(GSI_FEATURE_AVX2, true);
            achd_row_contrasts(&job, row, step, measured, n, vector.data());
          }
          {
            FeatureMaskPin pin(GSI_FEATURE_AVX2, false);
            EXPECT_FALSE(achd_contrast_vector_on());
            achd_row_contrasts(&job, row, step, measured, n, scalar.data());
          }
          std::free(block);
          EXPECT_EQ(vector[n], 0xDEADu) << "wrote past the row";
          EXPECT_EQ(scalar[n], 0xDEADu) << "wrote past the row";
          vector.pop_back();
          scalar.pop_back();
          EXPECT_EQ(vector, want);
          EXPECT_EQ(scalar, want);
        }
  }
}

// Coded tiles of every content class, grey and colour, with the vector form on and off.
TEST(AchdRowContrasts, TilesCodeTheSameWithTheVectorFormOnAndOff) {
  for (const uint8_t channels : {uint8_t{1}, uint8_t{3}})
    for (int k = 0; k < achd_test::kContentClasses; ++k) {
      SCOPED_TRACE(::testing::Message() << achd_test::kClasses[k] << " channels " << int(channels));
      std::vector<achd_test::Bytes> coded[2];
      for (const bool vector : {false, true}) {
        FeatureMaskPin pin(GSI_FEATURE_AVX2, vector);
        achd_test::ImageStore st;
        st.describe(channels, 8, 4);
        ASSERT_TRUE(st.begin(ACHD_CMP_MODE_ALL, 4));
        for (uint32_t t = 0; t < 4; ++t) {
          achd_test::Bytes rgb = achd_test::class_tile(k, 40 * k + t);
          if (channels == 1) {
            achd_test::Bytes grey(64 * 64);
            for (size_t i = 0; i < grey.size(); ++i) grey[i] = rgb[3 * i + 1];
            rgb = grey;
          }
          ASSERT_TRUE(st.tile(t, rgb));
        }
        ASSERT_TRUE(st.end());
        for (uint32_t t = 0; t < 4; ++t)
          for (uint8_t c = 0; c < 2; ++c) coded[vector].push_back(st.channel(t, c));
      }
      EXPECT_EQ(coded[0], coded[1]);
    }
}

}  // namespace
