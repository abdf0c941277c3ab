// The forward DCT's two forms against each other and against hand-computed values,
// each quantiser form against its own formula, and the full-precision DCT.
#include <cmath>
#include <random>

#include "tests/ostra/arr/ac/acej/acej-fixture.h"

namespace {

using namespace acej_test;

void fill(int32_t b[64], int32_t v) {
  for (int i = 0; i < 64; ++i) b[i] = v;
}

TEST(AcejFdct, VectorAndScalarFormsAgreeOnRandomAndExtremeBlocks) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> sample(0, 2047);
  for (int n = 0; n < 4000; ++n) {
    int32_t a[64], b[64];
    for (int i = 0; i < 64; ++i) {
      // Every fourth block uses only the extremes, where the column sums peak.
      a[i] = n % 4 == 0 ? (rng() & 1) * 2047 : sample(rng);
      b[i] = a[i];
    }
    acej_fdct_scalar(a);
    acej_fdct_vector(b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(a[i], b[i]) << "block " << n << " index " << i;
  }
}

// The eight-lane transform and quantiser give the SSE4.1 ones' coefficients on random and
// extreme blocks and random tables (from the unit quantiser up).
TEST(AcejFdct, Avx2TransformAndQuantiserMatchTheSse41Ones) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(13);
  std::uniform_int_distribution<int32_t> sample(0, 2047);
  for (int n = 0; n < 4000; ++n) {
    int32_t a[64], b[64];
    uint16_t q[64];
    const uint32_t style = n % 4;
    for (int i = 0; i < 64; ++i) {
      a[i] = style == 0 ? (rng() & 1) * 2047 : style == 1 ? 1000 + static_cast<int32_t>(rng() % 48) : sample(rng);
      b[i] = a[i];
      q[i] = static_cast<uint16_t>(n % 8 == 0 ? 1 : 1 + rng() % 255);
    }
    acej_fdct_vector(a);
    acej_quantise_vector(a, q);
    acej_fdct_quantise_avx2(b, q);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], a[i]) << "block " << n << " index " << i;
  }
}

// The blocks at which the eight-lane transform's 16-bit products reach their bounds: lines of
// 0 and 2047 whose sums and differences peak in the first or the second pass, across rows
// or down columns, with alternating or random samples elsewhere, against the SSE4.1 transform.
TEST(AcejFdct, Avx2TransformMatchesAtItsIntermediateBounds) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
  // Lines high and low: 0/7 against 3/4 (e2), 1/6 against 2/5 (e3), 0 against 7 and so on (the
  // differences).
  const uint8_t kHigh[][2] = {{0, 7}, {3, 4}, {1, 6}, {2, 5}, {0, 1}, {0, 2}, {0, 3}, {6, 7}};
  const uint8_t kLow[][2] = {{3, 4}, {0, 7}, {2, 5}, {1, 6}, {7, 6}, {7, 5}, {7, 4}, {1, 0}};
  std::mt19937 rng(17);
  for (uint32_t c = 0; c < std::size(kHigh); ++c) {
    for (uint32_t style = 0; style < 8; ++style) {
      const bool columns = style & 1, inverted = style & 2, noisy = style & 4;
      int32_t a[64], b[64];
      for (int i = 0; i < 64; ++i) {
        const int line = columns ? i % 8 : i / 8;
        int32_t v = noisy ? static_cast<int32_t>(rng() % 2048) : (line % 2) * 2047;
        if (line == kHigh[c][0] || line == kHigh[c][1]) v = inverted ? 0 : 2047;
        if (line == kLow[c][0] || line == kLow[c][1]) v = inverted ? 2047 : 0;
        a[i] = b[i] = v;
      }
      acej_fdct_vector(a);
      acej_fdct_avx2(b);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], a[i]) << "case " << c << " style " << style << " index " << i;
    }
  }
}

TEST(AcejFdct, FlatBlocksGiveOnlyTheExpectedDc) {
  for (bool vector : {false, true}) {
    FeaturePin pin(vector);
    for (auto [v, dc] : {std::pair{2047, 8184}, std::pair{0, -8192}}) {
      int32_t b[64];
      fill(b, v);
      acej_fdct(b);
      EXPECT_EQ(b[0], dc);
      for (int i = 1; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
    }
  }
}

// Compared with the T.81 A.3.3 formula on the 11-bit scale: within about 1.5.
TEST(AcejFdct, IntegerDctFollowsTheT81Formula) {
  std::mt19937 rng(3);
  for (int n = 0; n < 50; ++n) {
    int32_t b[64];
    double f[64];
    for (int i = 0; i < 64; ++i) b[i] = static_cast<int32_t>(rng() % 2048);
    for (int u = 0; u < 8; ++u) {
      for (int v = 0; v < 8; ++v) {
        double s = 0;
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            s += (b[y * 8 + x] - 1024) * std::cos((2 * x + 1) * v * M_PI / 16) * std::cos((2 * y + 1) * u * M_PI / 16);
          }
        }
        f[u * 8 + v] = 0.25 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * s;
      }
    }
    acej_fdct_scalar(b);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(b[i], f[i], 2.5) << i;
  }
}

TEST(AcejQuantise, HandComputedCases) {
  struct Case {
    int32_t c;
    uint16_t q;
    int32_t expected;
  };
  const Case cases[] = {{8184, 5, 205}, {-8192, 5, -205}, {20, 1, 3}, {-20, 1, -3}, {3, 1, 0}, {-4, 1, -1}, {4, 1, 1}};
  for (bool vector : {false, true}) {
    FeaturePin pin(vector);
    for (const Case& k : cases) {
      int32_t b[64] = {};
      uint16_t q[64];
      float r[64];
      for (int i = 0; i < 64; ++i) {
        q[i] = k.q;
        r[i] = 1.0f / static_cast<float>(acej_widen(k.q));
      }
      b[0] = k.c;
      acej_quantise(b, q, r);
      EXPECT_EQ(b[0], k.expected) << k.c << "/" << k.q << (vector ? " vector" : " scalar");
    }
  }
}

// Each form against its own formula: division (vector) and reciprocal product (scalar).
TEST(AcejQuantise, EachFormFollowsItsFormula) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> coef(-16384, 16384);
  for (int n = 0; n < 2000; ++n) {
    int32_t a[64], b[64];
    uint16_t q[64];
    float r[64];
    for (int i = 0; i < 64; ++i) {
      a[i] = b[i] = coef(rng);
      q[i] = static_cast<uint16_t>(1 + rng() % 255);
      r[i] = 1.0f / static_cast<float>(acej_widen(q[i]));
    }
    int32_t orig[64];
    std::copy(a, a + 64, orig);
    acej_quantise_scalar(a, r);
    acej_quantise_vector(b, q);
    for (int i = 0; i < 64; ++i) {
      const float h = orig[i] < 0 ? -0.5f : 0.5f;
      const volatile float quotient = static_cast<float>(orig[i]) / static_cast<float>(acej_widen(q[i]));
      const volatile float product = static_cast<float>(orig[i]) * r[i];
      ASSERT_EQ(b[i], static_cast<int32_t>(quotient + h));
      ASSERT_EQ(a[i], static_cast<int32_t>(product + h));
    }
  }
}

TEST(AcejFdctDouble, MatchesTheT81FormulaAndTheFlatDc) {
  std::mt19937 rng(5);
  double b[64], orig[64];
  for (int i = 0; i < 64; ++i) orig[i] = b[i] = static_cast<double>(static_cast<int32_t>(rng() % 65536) - 32768);
  acej_fdct_double(b);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) s += orig[y * 8 + x] * std::cos((2 * x + 1) * v * M_PI / 16) * std::cos((2 * y + 1) * u * M_PI / 16);
      }
      const double f = 0.25 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * s;
      EXPECT_NEAR(b[u * 8 + v], f, 1e-6 * 65536) << u << "," << v;
    }
  }
  double flat[64];
  for (double& d : flat) d = 32767;
  acej_fdct_double(flat);
  EXPECT_NEAR(flat[0], 8 * 32767, 1e-6);
}

}  // namespace
