// Special kernels against the generic kernels they replace, vector paths
// against scalar paths, walk direction, the 1-bit expander and depth kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ostra/convert/pixconv-kernels.h"
#include "ostra/convert/pixconv-priv.h"
#include "ostra/convert/pixconv.h"
#include "pixconv_reference.h"

namespace {

constexpr uint32_t kWidths[] = {1, 7, 63, 4961};
constexpr uint32_t kRows = 2;

// Pins the processor features for one scope.
struct Features {
  uint32_t saved;
  explicit Features(uint32_t mask) : saved(ARR_pixconv_set_cpu_features(mask)) {}
  ~Features() { ARR_pixconv_set_cpu_features(saved); }
};
constexpr uint32_t kAllFeatures = ARR_CPU_SSE2 | ARR_CPU_SSE41 | ARR_CPU_SSE42;

int bits_of(int code) { return code == 5 ? 32 : 1 << code; }

// Rows of random bytes starting at an odd address inside a padded buffer.
struct Rows {
  std::vector<uint8_t> storage;
  uint8_t* p;
  int32_t stride;
  Rows(int64_t row_bytes, uint32_t rows, std::mt19937& rng, int offset)
      : storage(size_t((row_bytes + 5) * rows + 32)),
        p(storage.data() + offset),
        stride(int32_t(row_bytes + 5)) {
    for (auto& b : storage) b = static_cast<uint8_t>(rng());
  }
};

const int kSrcChannels[28] = {1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3,
                              3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};
const int kDstChannels[28] = {1, 1, 3, 3, 4, 4, 1, 1, 1, 1, 3, 3, 4, 4,
                              4, 4, 4, 4, 4, 4, 1, 1, 1, 1, 3, 3, 4, 4};

struct Pair {
  int src_code, dst_code;
};

std::vector<Pair> codes_of(uint32_t s) {
  switch (s) {
    case 1: return {{0, 3}, {1, 3}, {2, 3}};
    case 5: return {{3, 3}};
    case 6: return {{3, 4}};
    default: return {{4, 3}};
  }
}

TEST(PixconvKernels, SpecialsAgreeWithTheGenericKernel) {
  std::mt19937 rng(11);
  const float weights[3] = {0.3f, 0.59f, 0.11f};
  for (const PixconvSpecial& sp : kPixconvSpecials) {
    for (const Pair& pc : codes_of(sp.pair)) {
      const int a = sp.alpha_mode == 3 ? 1 : 0;
      const int64_t spx = int64_t(kSrcChannels[sp.conversion] + a) * bits_of(pc.src_code);
      const int64_t dpx = int64_t(kDstChannels[sp.conversion] + a) * bits_of(pc.dst_code);
      const ARR_PixelConvertFn generic =
          sp.pair == 1 ? pixconv_generic_packed : pixconv_generic_int;
      const ARR_PixelConvertChmapFn generic2 =
          sp.pair == 1 ? pixconv_generic_packed_chmap : pixconv_generic_int_chmap;
      for (uint32_t w : kWidths) {
        for (uint32_t swaps = 0; swaps < 4; ++swaps) {
          const uint32_t ss = swaps & 1, ds = swaps >> 1;
          const int32_t bit =
              pc.src_code < 3 ? int32_t((rng() % (8 / bits_of(pc.src_code))) * bits_of(pc.src_code))
                              : 0;
          Rows src((bit + w * spx + 7) / 8, kRows, rng, 1 + int(rng() % 3));
          Rows want(w * dpx / 8, kRows, rng, 3);
          for (uint32_t features : {0u, kAllFeatures}) {
            Features pin(features);
            Rows out = want;
            out.p = out.storage.data() + 3;
            generic(src.p, want.p, src.stride, want.stride, bit, 0, pc.src_code, pc.dst_code,
                    sp.conversion, sp.alpha_mode, ss, ds, nullptr, weights, w, kRows);
            sp.fn(src.p, out.p, src.stride, out.stride, bit, 0, pc.src_code, pc.dst_code,
                  sp.conversion, sp.alpha_mode, ss, ds, nullptr, weights, w, kRows);
            ASSERT_EQ(out.storage, want.storage)
                << "S " << sp.pair << " F " << sp.alpha_mode << " D " << sp.conversion << " width "
                << w << " features " << features;
            // Channel lists: one plane per sample (step = pixel size through one row).
            std::vector<const uint8_t*> sl;
            std::vector<uint8_t*> dl, gl;
            std::vector<int32_t> sb, db;
            Rows g2 = want, o2 = want;
            g2.p = g2.storage.data() + 3;
            o2.p = o2.storage.data() + 3;
            const int nsrc = kSrcChannels[sp.conversion] + a,
                      ndst = kDstChannels[sp.conversion] + a;
            for (int i = 0; i < nsrc; ++i) {
              const int64_t p = bit + int64_t(i) * bits_of(pc.src_code);
              sl.push_back(src.p + p / 8);
              sb.push_back(int32_t(p % 8));
            }
            for (int i = 0; i < ndst; ++i) {
              dl.push_back(o2.p + i * bits_of(pc.dst_code) / 8);
              gl.push_back(g2.p + i * bits_of(pc.dst_code) / 8);
              db.push_back(0);
            }
            generic2(sl.data(), gl.data(), src.stride, g2.stride, sb.data(), db.data(),
                     int32_t(spx), int32_t(dpx), pc.src_code, pc.dst_code, sp.conversion,
                     sp.alpha_mode, ss, ds, nullptr, weights, w, kRows);
            sp.chmap_fn(sl.data(), dl.data(), src.stride, o2.stride, sb.data(), db.data(),
                        int32_t(spx), int32_t(dpx), pc.src_code, pc.dst_code, sp.conversion,
                        sp.alpha_mode, ss, ds, nullptr, weights, w, kRows);
            ASSERT_EQ(o2.storage, g2.storage) << "chmap S " << sp.pair << " D " << sp.conversion;
          }
        }
      }
    }
  }
}

// The page converter's conversions run row by row through the vector paths;
// with the features pinned off they run through the scalar pipeline.
TEST(PixconvKernels, VectorRowsMatchScalar) {
  std::mt19937 rng(12);
  struct Case {
    int sm, dm;
    float w[3];
  } const kCases[] = {
      {0, 0, {0.3f, 0.59f, 0.11f}},
      {1, 0, {0.3f, 0.59f, 0.11f}},
      {0, 2, {0.3f, 0.59f, 0.11f}},
      {1, 2, {0.3f, 0.59f, 0.11f}},
      {2, 2, {0.3f, 0.59f, 0.11f}},
      {2, 0, {0.3f, 0.59f, 0.11f}},
      // Weights that overflow the sample range and the 32-bit range.
      {0, 2, {1.7f, -0.4f, 0.9f}},
      {1, 2, {2e7f, 1.0f, -3e9f}},
  };
  for (const Case& c : kCases) {
    ARR_PixelConverter conv;
    if (c.dm == 2 && c.sm != 2) {
      ASSERT_TRUE(ARR_pixel_converter_select_gray_weights(0, 0, 3, 1, 0, 0, 3, 1, c.w, &conv));
      conv.conversion = c.sm == 1 ? 7 : 6;
    } else {
      ASSERT_TRUE(ARR_pixel_converter_select(c.sm, 0, 0, 3, 1, c.dm, 0, 0, 3, 1, nullptr, &conv));
    }
    const int ns = c.sm == 2 ? 1 : 3, nd = c.dm == 2 ? 1 : 3;
    for (uint32_t w : kWidths) {
      for (int offset = 0; offset < 4; ++offset) {
        Rows src(int64_t(w) * ns, kRows, rng, offset);
        Rows scalar(int64_t(w) * nd, kRows, rng, (offset + 1) % 4);
        Rows vector = scalar;
        vector.p = vector.storage.data() + (offset + 1) % 4;
        {
          Features pin(0);
          conv.convert_fn(src.p, scalar.p, src.stride, scalar.stride, 0, 0, 3, 3, conv.conversion,
                          0, 0, 0, nullptr, conv.gray_weights, w, kRows);
        }
        {
          Features pin(kAllFeatures);
          conv.convert_fn(src.p, vector.p, src.stride, vector.stride, 0, 0, 3, 3, conv.conversion,
                          0, 0, 0, nullptr, conv.gray_weights, w, kRows);
        }
        ASSERT_EQ(vector.storage, scalar.storage)
            << "models " << c.sm << "->" << c.dm << " D " << conv.conversion << " width " << w;
      }
    }
  }
}

// The AVX2 rows against the scalar pipeline: every width around the vector steps, every
// start offset, weights whose sums land exactly on integers (the rows' recomputed pixels)
// and weights the single-precision form cannot take (the SSE4.1 rows then serve). On a
// processor without AVX2 the pinned mask gives the SSE4.1 rows, which must agree too.
TEST(PixconvKernels, Avx2RowsMatchScalar) {
  std::mt19937 rng(21);
  struct Case {
    int sm, dm;
    float w[3];
  } const kCases[] = {
      {1, 0, {0.3f, 0.59f, 0.11f}},          {0, 2, {0.3f, 0.59f, 0.11f}},
      {1, 2, {0.3f, 0.59f, 0.11f}},          {0, 2, {0.25f, 0.5f, 0.25f}},
      {1, 2, {1.0f, 0.0f, 0.0f}},            {0, 2, {0.299f, 0.587f, 0.114f}},
      {1, 2, {0.5f, 0.5f, 0.5f}},            {0, 2, {1.7f, -0.4f, 0.9f}},
      // Below the fixed-point rows' smallest weight, and a sum reaching the top value.
      {1, 2, {1e-7f, 0.6f, 0.3999f}},        {0, 2, {0.2f, 0.3f, 0.5f}},
  };
  const uint32_t kAvx2Widths[] = {1,  7,  8,  9,  10, 11, 12, 17, 18, 19, 33,  34,  35,  36,
                                  54, 55, 56, 63, 64, 65, 66, 67, 97, 98, 129, 130, 4961};
  for (const Case& c : kCases) {
    ARR_PixelConverter conv;
    if (c.dm == 2) {
      ASSERT_TRUE(ARR_pixel_converter_select_gray_weights(0, 0, 3, 1, 0, 0, 3, 1, c.w, &conv));
      conv.conversion = c.sm == 1 ? 7 : 6;
    } else {
      ASSERT_TRUE(ARR_pixel_converter_select(c.sm, 0, 0, 3, 1, c.dm, 0, 0, 3, 1, nullptr, &conv));
    }
    const int nd = c.dm == 2 ? 1 : 3;
    for (uint32_t w : kAvx2Widths) {
      for (int offset = 0; offset < 4; ++offset) {
        Rows src(int64_t(w) * 3, kRows, rng, offset);
        // Sums on an integer: gray inputs under weights adding to one.
        for (uint32_t x = 0; x < w; x += 3) {
          uint8_t* p = src.p + 3 * x;
          p[1] = p[2] = p[0];
        }
        Rows scalar(int64_t(w) * nd, kRows, rng, (offset + 1) % 4);
        Rows vector = scalar;
        vector.p = vector.storage.data() + (offset + 1) % 4;
        {
          Features pin(0);
          conv.convert_fn(src.p, scalar.p, src.stride, scalar.stride, 0, 0, 3, 3, conv.conversion,
                          0, 0, 0, nullptr, conv.gray_weights, w, kRows);
        }
        {
          Features pin(kAllFeatures | ARR_CPU_AVX2);
          conv.convert_fn(src.p, vector.p, src.stride, vector.stride, 0, 0, 3, 3, conv.conversion,
                          0, 0, 0, nullptr, conv.gray_weights, w, kRows);
        }
        ASSERT_EQ(vector.storage, scalar.storage)
            << "models " << c.sm << "->" << c.dm << " weights " << c.w[0] << "," << c.w[1] << ","
            << c.w[2] << " width " << w << " offset " << offset;
      }
    }
  }
}

// Three-byte rows to four-byte rows with alpha added at its maximum, in both channel
// orders, through the SSE4.1 and the AVX2 rows, against the scalar pipeline.
TEST(PixconvKernels, AddAlphaRowsMatchScalar) {
  std::mt19937 rng(22);
  const uint32_t kAlphaWidths[] = {1, 5, 6, 7, 9, 10, 11, 13, 17, 63, 4961};
  for (int sm : {ARR_CM_RGB, ARR_CM_BGR}) {
    ARR_PixelConverter conv;
    ASSERT_TRUE(ARR_pixel_converter_select(sm, 0, 0, 3, 1, ARR_CM_RGB, 1, 0, 3, 1, nullptr, &conv));
    for (uint32_t features : {kAllFeatures, kAllFeatures | ARR_CPU_AVX2}) {
      for (uint32_t w : kAlphaWidths) {
        for (int offset = 0; offset < 4; ++offset) {
          Rows src(int64_t(w) * 3, kRows, rng, offset);
          Rows scalar(int64_t(w) * 4, kRows, rng, (offset + 3) % 4);
          Rows vector = scalar;
          vector.p = vector.storage.data() + (offset + 3) % 4;
          const auto run = [&](uint32_t mask, Rows& out) {
            Features pin(mask);
            conv.convert_fn(src.p, out.p, src.stride, out.stride, 0, 0, 3, 3, conv.conversion,
                            conv.alpha_mode, 0, 0, nullptr, conv.gray_weights, w, kRows);
          };
          run(0, scalar);
          run(features, vector);
          ASSERT_EQ(vector.storage, scalar.storage)
              << "model " << sm << " features " << features << " width " << w << " offset " << offset;
          EXPECT_EQ(scalar.p[3], 0xFF);
        }
      }
    }
  }
}

// 1-bit gray rows to three channels through the SSE4.1 and AVX2 rows against the scalar
// expander, at widths around the 16- and 32-pixel steps and odd starts of both rows.
TEST(PixconvKernels, OneBitVectorRowsMatchScalar) {
  std::mt19937 rng(23);
  ARR_PixelConverter conv;
  ASSERT_TRUE(ARR_pixel_converter_select(ARR_CM_GRAY, 0, 0, ARR_DEPTH_1, 1, ARR_CM_RGB, 0, 0, 3, 1, nullptr, &conv));
  const uint32_t kBitWidths[] = {1, 7, 8, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 4961};
  for (uint32_t features : {kAllFeatures, kAllFeatures | ARR_CPU_AVX2}) {
    for (uint32_t w : kBitWidths) {
      for (int offset = 0; offset < 4; ++offset) {
        Rows src((int64_t(w) + 7) / 8, kRows, rng, offset);
        Rows scalar(int64_t(w) * 3, kRows, rng, (offset + 1) % 4);
        Rows vector = scalar;
        vector.p = vector.storage.data() + (offset + 1) % 4;
        for (auto [mask, out] : {std::pair<uint32_t, Rows*>{0u, &scalar}, {features, &vector}}) {
          Features pin(mask);
          conv.convert_fn(src.p, out->p, src.stride, out->stride, 0, 0, int32_t(conv.src_depth), 3,
                          conv.conversion, conv.alpha_mode, 0, 0, nullptr, conv.gray_weights, w, kRows);
        }
        ASSERT_EQ(vector.storage, scalar.storage)
            << "features " << features << " width " << w << " offset " << offset;
      }
    }
  }
}

// 8-bit gray to three channels through the AVX2 rows (32 pixels a step) against the
// scalar special kernel.
TEST(PixconvKernels, GrayToThreeAvx2RowsMatchScalar) {
  std::mt19937 rng(24);
  ARR_PixelConverter conv;
  ASSERT_TRUE(ARR_pixel_converter_select(ARR_CM_GRAY, 0, 0, 3, 1, ARR_CM_RGB, 0, 0, 3, 1, nullptr, &conv));
  const uint32_t kGrayWidths[] = {1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 4961};
  for (uint32_t w : kGrayWidths) {
    for (int offset = 0; offset < 4; ++offset) {
      Rows src(w, kRows, rng, offset);
      Rows scalar(int64_t(w) * 3, kRows, rng, (offset + 2) % 4);
      Rows vector = scalar;
      vector.p = vector.storage.data() + (offset + 2) % 4;
      for (auto [mask, out] : {std::pair<uint32_t, Rows*>{0u, &scalar}, {kAllFeatures | ARR_CPU_AVX2, &vector}}) {
        Features pin(mask);
        conv.convert_fn(src.p, out->p, src.stride, out->stride, 0, 0, 3, 3, conv.conversion, conv.alpha_mode, 0, 0,
                        nullptr, conv.gray_weights, w, kRows);
      }
      ASSERT_EQ(vector.storage, scalar.storage) << "width " << w << " offset " << offset;
    }
  }
}

// The engine's formula: single-precision products, summed in double from the half up.
uint8_t gray_formula(uint8_t first, uint8_t second, uint8_t third, const float* w) {
  const float p0 = float(first) * w[0], p1 = float(second) * w[1], p2 = float(third) * w[2];
  return uint8_t(std::trunc(((double(p0) + 0.5) + double(p1)) + double(p2)));
}

// Weights c/d for a random even d and random c (so most take the integer rows).
void snapped_weights(std::mt19937& rng, float* w) {
  const uint32_t d = 2 * (1 + rng() % 127);
  const uint32_t c0 = rng() % (d / 2 + 1), c1 = rng() % (d - c0 + 1), c2 = rng() % (d - c0 - c1 + 1);
  w[0] = float(c0) / float(d);
  w[1] = float(c1) / float(d);
  w[2] = float(c2) / float(d);
}

// Over every triple the AVX2 gray rows give the engine's formula: weights whose sums often
// fall on an integer, the page's weights in both channel orders (one triple in a hundred
// sums to within 1e-5 of an integer: the integer rows mend those), a tenth-based set,
// weights whose products stay below one for most samples (their dropped fractions matter),
// the smallest weight the fixed-point rows take, and two random sets over a small
// denominator.
TEST(PixconvKernels, Avx2GrayOverEveryTriple) {
  struct Set {
    float w[3];
    bool reversed;
  };
  std::vector<Set> sets = {
      {{0.25f, 0.5f, 0.25f}, false},      {{0.3f, 0.59f, 0.11f}, false},
      {{0.3f, 0.59f, 0.11f}, true},       {{0.2f, 0.3f, 0.5f}, true},
      {{0.003f, 0.9f, 0.0517f}, false},   {{1.0f / (1 << 20), 0.61f, 0.3799f}, false},
  };
  std::mt19937 rng(31);
  for (int i = 0; i < 2; ++i) {
    Set s{{}, i == 1};
    snapped_weights(rng, s.w);
    sets.push_back(s);
  }
  Features pin(kAllFeatures | ARR_CPU_AVX2);
  constexpr uint32_t kRowPixels = 4096;
  std::vector<uint8_t> row(kRowPixels * 3), gray(kRowPixels);
  for (const Set& set : sets) {
    const float* w = set.w;
    ARR_PixelConverter conv;
    ASSERT_TRUE(ARR_pixel_converter_select_gray_weights(0, 0, 3, 1, 0, 0, 3, 1, w, &conv));
    conv.conversion = set.reversed ? 7 : 6;
    const int first = set.reversed ? 2 : 0, third = 2 - first;
    for (uint32_t hi = 0; hi < 4096; ++hi) {
      ref::fill_triples(row.data(), hi * kRowPixels, kRowPixels);
      conv.convert_fn(row.data(), gray.data(), 0, 0, 0, 0, 3, 3, conv.conversion, 0, 0, 0, nullptr,
                      conv.gray_weights, kRowPixels, 1);
      for (uint32_t i = 0; i < kRowPixels; ++i) {
        const uint8_t* p = &row[3 * i];
        ASSERT_EQ(gray[i], gray_formula(p[first], p[1], p[third], w))
            << "weights " << w[0] << "," << w[1] << "," << w[2] << " reversed " << set.reversed
            << " triple " << hi * kRowPixels + i;
      }
    }
  }
}

// The integer rows' constants: the page's weights are 30, 59 and 11 hundredths, dyadic and
// tenth-based sets find their own denominators; weights no even denominator up to 254
// comes within the bound of, or that the fixed-point rows refuse, find none.
TEST(PixconvKernels, GrayIntegerWeights) {
  struct Case {
    float w[3];
    bool fits;
    uint32_t d, c0, c1, c2;
  } const kCases[] = {
      {{0.3f, 0.59f, 0.11f}, true, 100, 30, 59, 11},
      {{0.25f, 0.5f, 0.25f}, true, 4, 1, 2, 1},
      {{0.2f, 0.3f, 0.5f}, true, 10, 2, 3, 5},
      {{0.0f, 1.0f, 0.0f}, true, 2, 0, 2, 0},
      {{0.299f, 0.587f, 0.114f}, false, 0, 0, 0, 0},
      {{0.3f, 0.59f, 0.1100001f}, true, 100, 30, 59, 11},  // off by 255e-7 < 1/100
      {{0.3f, 0.59f, 0.1101f}, false, 0, 0, 0, 0},         // off by 255e-4 > 1/100
      {{1.7f, -0.4f, 0.9f}, false, 0, 0, 0, 0},
      {{1e-7f, 0.6f, 0.3999f}, false, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    pixconv::GrayIntWeights k;
    ASSERT_EQ(pixconv::gray_int_weights(c.w, &k), c.fits) << c.w[0] << "," << c.w[1] << "," << c.w[2];
    if (!c.fits) continue;
    EXPECT_EQ(k.d, c.d);
    EXPECT_EQ(k.c[0], c.c0);
    EXPECT_EQ(k.c[1], c.c1);
    EXPECT_EQ(k.c[2], c.c2);
    for (uint32_t n = 0; n <= 255 * (k.c[0] + k.c[1] + k.c[2]) + k.d / 2u; ++n)
      ASSERT_EQ((n * k.magic) >> (16 + k.shift), n / k.d) << n;
  }
}

// Rows whose every pixel, or a random share of them, sums to a multiple of the denominator
// (each one mended from the exact products; a run's list fills up), and rows under random
// weights, through the AVX2 rows against the engine's formula, at odd widths and starts.
TEST(PixconvKernels, Avx2GrayRowsOnMultiplesAndRandomWeights) {
  std::mt19937 rng(32);
  std::vector<std::array<float, 3>> weights = {{0.3f, 0.59f, 0.11f}, {0.2f, 0.3f, 0.5f}};
  for (int i = 0; i < 24; ++i) {
    std::array<float, 3> w;
    if (i % 2 == 0) {
      snapped_weights(rng, w.data());
    } else {
      for (float& v : w) v = float(rng() % 1000001) / 3e6f;  // summing to at most one
    }
    weights.push_back(w);
  }
  const uint32_t kWidths[] = {33, 34, 65, 97, 2049, 4961};
  for (const auto& w : weights) {
    pixconv::GrayIntWeights k;
    const bool integer = pixconv::gray_int_weights(w.data(), &k);
    // Triples whose sum d divides, when the weights take the integer rows.
    std::vector<std::array<uint8_t, 3>> on;
    for (uint32_t v = 0; integer && on.size() < 64 && v < (1u << 24); v += 997) {
      const uint32_t a = v >> 16, b = (v >> 8) & 0xFF, c = v & 0xFF;
      if ((k.c[0] * a + k.c[1] * b + k.c[2] * c + k.d / 2u) % k.d == 0) on.push_back({uint8_t(a), uint8_t(b), uint8_t(c)});
    }
    for (const bool reversed : {false, true}) {
      ARR_PixelConverter conv;
      ASSERT_TRUE(ARR_pixel_converter_select_gray_weights(0, 0, 3, 1, 0, 0, 3, 1, w.data(), &conv));
      conv.conversion = reversed ? 7 : 6;
      const int first = reversed ? 2 : 0, third = 2 - first;
      for (uint32_t width : kWidths) {
        for (int share : {100, 30, 0}) {  // percent of pixels on a multiple
          Rows src(int64_t(width) * 3, kRows, rng, int(rng() % 4));
          for (uint32_t r = 0; r < kRows; ++r)
            for (uint32_t x = 0; x < width && !on.empty(); ++x)
              if (int(rng() % 100) < share) std::memcpy(src.p + r * src.stride + 3 * x, on[rng() % on.size()].data(), 3);
          Rows out(width, kRows, rng, int(rng() % 4));
          const std::vector<uint8_t> before = out.storage;
          {
            Features pin(kAllFeatures | ARR_CPU_AVX2);
            conv.convert_fn(src.p, out.p, src.stride, out.stride, 0, 0, 3, 3, conv.conversion, 0, 0, 0, nullptr,
                            conv.gray_weights, width, kRows);
          }
          for (size_t i = 0; i < out.storage.size(); ++i) {
            const int64_t at = int64_t(i) - (out.p - out.storage.data());
            const int64_t r = at / out.stride, x = at % out.stride;
            if (at < 0 || r >= kRows || x >= width) {
              ASSERT_EQ(out.storage[i], before[i]) << "byte outside the rows at " << i;
              continue;
            }
            const uint8_t* p = src.p + r * src.stride + 3 * x;
            ASSERT_EQ(out.storage[i], gray_formula(p[first], p[1], p[third], w.data()))
                << "weights " << w[0] << "," << w[1] << "," << w[2] << " integer " << integer << " reversed "
                << reversed << " width " << width << " share " << share << " pixel " << x;
          }
        }
      }
    }
  }
}

TEST(PixconvKernels, DepthSpecialsAndVectorsAgreeWithGeneric) {
  std::mt19937 rng(13);
  struct K {
    int pair, sc, dc;
    ARR_PixelDepthConvertFn fn;
    ARR_PixelDepthConvertChmapFn chmap;
  } const kKernels[] = {
      {1, 0, 3, pixconv_depth_packed_to_8, pixconv_depth_packed_to_8_chmap},
      {1, 1, 3, pixconv_depth_packed_to_8, pixconv_depth_packed_to_8_chmap},
      {1, 2, 3, pixconv_depth_packed_to_8, pixconv_depth_packed_to_8_chmap},
      {6, 3, 4, pixconv_depth_8_to_16, pixconv_depth_8_to_16_chmap},
      {9, 4, 3, pixconv_depth_16_to_8, pixconv_depth_16_to_8_chmap},
  };
  for (const K& k : kKernels) {
    const ARR_PixelDepthConvertFn generic =
        k.pair == 1 ? pixconv_depth_generic_packed : pixconv_depth_generic_int;
    const ARR_PixelDepthConvertChmapFn generic2 =
        k.pair == 1 ? pixconv_depth_generic_packed_chmap : pixconv_depth_generic_int_chmap;
    for (uint32_t n = 1; n <= 9; ++n) {
      for (uint32_t w : kWidths) {
        const int64_t spx = int64_t(n) * bits_of(k.sc), dpx = int64_t(n) * bits_of(k.dc);
        const int32_t bit = k.sc < 3 ? int32_t((rng() % (8 / bits_of(k.sc))) * bits_of(k.sc)) : 0;
        Rows src((bit + w * spx + 7) / 8, kRows, rng, int(rng() % 4));
        Rows want(w * dpx / 8, kRows, rng, 1);
        generic(n, src.p, want.p, src.stride, want.stride, bit, 0, k.sc, k.dc, 0, w, kRows);
        for (uint32_t features : {0u, kAllFeatures}) {
          Features pin(features);
          Rows out = want;
          out.p = out.storage.data() + 1;
          for (int64_t r = 0; r < kRows; ++r)
            std::memset(out.p + r * out.stride, 0xEE, size_t(w * dpx / 8));
          k.fn(n, src.p, out.p, src.stride, out.stride, bit, 0, k.sc, k.dc, 0, w, kRows);
          ASSERT_EQ(out.storage, want.storage) << "S " << k.pair << " n " << n << " width " << w;
        }
        // Planar lists: each sample of a pixel in its own plane.
        std::vector<Rows> planes_in, planes_a, planes_b;
        std::vector<const uint8_t*> sl;
        std::vector<uint8_t*> al, bl;
        std::vector<int32_t> sb(n, 0), db(n, 0);
        for (uint32_t i = 0; i < n; ++i) {
          planes_in.emplace_back((w * bits_of(k.sc) + 7) / 8, kRows, rng, 0);
          planes_a.emplace_back(w * bits_of(k.dc) / 8, kRows, rng, 0);
        }
        planes_b = planes_a;
        for (uint32_t i = 0; i < n; ++i) {
          planes_b[i].p = planes_b[i].storage.data();
          sl.push_back(planes_in[i].p);
          al.push_back(planes_a[i].p);
          bl.push_back(planes_b[i].p);
        }
        generic2(n, sl.data(), al.data(), planes_in[0].stride, planes_a[0].stride, sb.data(),
                 db.data(), bits_of(k.sc), bits_of(k.dc), k.sc, k.dc, 0, w, kRows);
        k.chmap(n, sl.data(), bl.data(), planes_in[0].stride, planes_b[0].stride, sb.data(),
                db.data(), bits_of(k.sc), bits_of(k.dc), k.sc, k.dc, 0, w, kRows);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(planes_a[i].storage, planes_b[i].storage);
      }
    }
  }
}

TEST(PixconvKernels, OneBitExpander) {
  const uint8_t byte = 0xA5;
  std::vector<uint8_t> out(24, 0x11);
  pixconv_1_to_8_gray_expand(&byte, out.data(), 1, 24, 0, 0, 0, 3, 2, 0, 0, 0, nullptr, nullptr, 8,
                             1);
  const bool set[8] = {1, 0, 1, 0, 0, 1, 0, 1};
  for (int x = 0; x < 8; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[3 * x + c], set[x] ? 255 : 0) << x;

  // Bit offset 3, width 10: bits 3..7 of the first byte and 0..4 of the second,
  // the same as the general packed kernel; four channels too.
  std::mt19937 rng(14);
  for (uint32_t d : {2u, 5u}) {
    for (uint32_t w : kWidths) {
      for (int32_t bit = 0; bit < 8; bit += 3) {
        Rows src((bit + w + 7) / 8, 3, rng, 1);
        const int64_t px = d == 5 ? 4 : 3;
        Rows a(w * px, 3, rng, 2);
        Rows b = a;
        b.p = b.storage.data() + 2;
        pixconv_1_to_8_gray_expand(src.p, a.p, src.stride, a.stride, bit, 0, 0, 3, d, 0, 0, 0,
                                   nullptr, nullptr, w, 3);
        pixconv_generic_packed(src.p, b.p, src.stride, b.stride, bit, 0, 0, 3, d, 0, 0, 0, nullptr,
                               nullptr, w, 3);
        ASSERT_EQ(a.storage, b.storage) << "D " << d << " width " << w << " bit " << bit;
      }
    }
  }
  // 2- and 4-bit sources are handed to the packed special.
  const uint8_t two = 0x1B;
  uint8_t o[12] = {};
  pixconv_1_to_8_gray_expand(&two, o, 1, 12, 0, 0, 1, 3, 2, 0, 0, 0, nullptr, nullptr, 4, 1);
  const uint8_t want[12] = {0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255};
  EXPECT_EQ(0, std::memcmp(o, want, 12));
}

TEST(PixconvKernels, InPlaceGrowingWalksBackwards) {
  std::mt19937 rng(15);
  const uint32_t w = 63, h = 4;
  for (const bool one_bit : {false, true}) {
    const int32_t src_stride = one_bit ? 8 : int32_t(w);
    const int32_t dst_stride = 3 * int32_t(w);
    std::vector<uint8_t> buf(size_t(dst_stride) * h);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> sep(buf.size());
    const int sc = one_bit ? 0 : 3;
    const ARR_PixelConvertFn fn = one_bit ? pixconv_1_to_8_gray_expand : pixconv_8_to_8_gray_to_3ch;
    fn(buf.data(), sep.data(), src_stride, dst_stride, 0, 0, sc, 3, 2, 0, 0, 0, nullptr, nullptr, w,
       h);
    fn(buf.data(), nullptr, src_stride, dst_stride, 0, 0, sc, 3, 2, 0, 0, 0, nullptr, nullptr, w,
       h);
    EXPECT_EQ(buf, sep) << one_bit;
  }
  // Four channels to gray in place always walks forwards.
  std::vector<uint8_t> cmyk(4 * w);
  for (auto& b : cmyk) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> gray(w);
  pixconv_8_to_8_4ch_k_to_gray(cmyk.data(), gray.data(), 0, 0, 0, 0, 3, 3, 22, 0, 0, 0, nullptr,
                               nullptr, w, 1);
  pixconv_8_to_8_4ch_k_to_gray(cmyk.data(), nullptr, 0, 0, 0, 0, 3, 3, 22, 0, 0, 0, nullptr,
                               nullptr, w, 1);
  EXPECT_EQ(0, std::memcmp(cmyk.data(), gray.data(), w));
}

// Bottom-up rows (negative strides) give the rows of the top-down conversion,
// through the generic, special and vector paths alike.
TEST(PixconvKernels, NegativeStrides) {
  std::mt19937 rng(16);
  const uint32_t w = 63, h = 5;
  struct Case {
    int sm, dm, sc, dc;
  } const kCases[] = {{1, 0, 3, 3}, {1, 2, 3, 3}, {2, 0, 3, 3},
                      {0, 2, 4, 3}, {2, 0, 1, 3}, {3, 0, 3, 5}};
  for (const Case& c : kCases) {
    for (uint32_t features : {0u, kAllFeatures}) {
      Features pin(features);
      ARR_PixelConverter conv;
      ASSERT_TRUE(
          ARR_pixel_converter_select(c.sm, 0, 0, c.sc, 1, c.dm, 0, 0, c.dc, 1, nullptr, &conv));
      const int ns = c.sm == 2 ? 1 : (c.sm < 2 ? 3 : 4), nd = c.dm == 2 ? 1 : 3;
      const int32_t ss = int32_t((w * ns * bits_of(c.sc) + 7) / 8),
                    ds = int32_t(w * nd * bits_of(c.dc) / 8);
      std::vector<uint8_t> src(size_t(ss) * h);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> down(size_t(ds) * h), up(size_t(ds) * h);
      conv.convert_fn(src.data(), down.data(), ss, ds, 0, 0, c.sc, c.dc, conv.conversion, 0, 0, 0,
                      nullptr, conv.gray_weights, w, h);
      conv.convert_fn(src.data() + size_t(ss) * (h - 1), up.data() + size_t(ds) * (h - 1), -ss, -ds,
                      0, 0, c.sc, c.dc, conv.conversion, 0, 0, 0, nullptr, conv.gray_weights, w, h);
      EXPECT_EQ(down, up) << c.sm << "->" << c.dm << " features " << features;
    }
  }
}

// Channel lists over separate planes, and over a row read right to left with a
// negative pixel step, give what the interleaved kernel gives.
TEST(PixconvKernels, ChannelListPlanesAndNegativeSteps) {
  std::mt19937 rng(17);
  const uint32_t w = 61;
  // R, G, B planes of 16-bit samples to 8-bit gray.
  std::vector<uint16_t> rgb(3 * w);
  for (auto& v : rgb) v = static_cast<uint16_t>(rng());
  std::vector<uint16_t> planes(3 * w);
  for (uint32_t x = 0; x < w; ++x)
    for (int c = 0; c < 3; ++c) planes[c * w + x] = rgb[3 * x + c];
  const float weights[3] = {0.3f, 0.59f, 0.11f};
  std::vector<uint8_t> a(w), b(w);
  pixconv_generic_int(reinterpret_cast<const uint8_t*>(rgb.data()), a.data(), 0, 0, 0, 0, 4, 3, 6,
                      0, 0, 0, nullptr, weights, w, 1);
  const uint8_t* lists[3];
  for (int c = 0; c < 3; ++c) lists[c] = reinterpret_cast<const uint8_t*>(planes.data() + c * w);
  uint8_t* out[1] = {b.data()};
  const int32_t zero[3] = {0, 0, 0};
  pixconv_generic_int_chmap(lists, out, 0, 0, zero, zero, 16, 8, 4, 3, 6, 0, 0, 0, nullptr, weights,
                            w, 1);
  EXPECT_EQ(a, b);

  // A 2-bit gray row read from its last sample backwards into 8-bit gray.
  std::vector<uint8_t> packed((w * 2 + 7) / 8 + 1);
  for (auto& v : packed) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> fwd(w), rev(w);
  pixconv_generic_packed(packed.data(), fwd.data(), 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, nullptr, nullptr,
                         w, 1);
  const int64_t last = int64_t(w - 1) * 2;
  const uint8_t* from[1] = {packed.data() + last / 8};
  const int32_t from_bit[1] = {int32_t(last % 8)};
  uint8_t* to[1] = {rev.data()};
  pixconv_generic_packed_chmap(from, to, 0, 0, from_bit, zero, -2, 8, 1, 3, 0, 0, 0, 0, nullptr,
                               nullptr, w, 1);
  for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(rev[x], fwd[w - 1 - x]) << x;
  std::vector<uint8_t> rev2(w);
  uint8_t* to2[1] = {rev2.data()};
  pixconv_pk_to_8_gray_to_gray_chmap(from, to2, 0, 0, from_bit, zero, -2, 8, 1, 3, 0, 0, 0, 0,
                                     nullptr, nullptr, w, 1);
  EXPECT_EQ(rev2, rev);
}

// Packed samples that would straddle a byte are refused: nothing is written.
TEST(PixconvKernels, MisalignedPackedSamplesAreRefused) {
  const uint8_t src[8] = {0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B};
  uint8_t dst[64];
  std::memset(dst, 0x5A, sizeof dst);
  for (int32_t bit : {-2, 1, 7, 8}) {
    pixconv_generic_packed(src, dst, 8, 8, bit, 0, 1, 3, 0, 0, 0, 0, nullptr, nullptr, 4, 1);
    pixconv_generic_packed(src, dst, 8, 8, 0, bit, 3, 1, 0, 0, 0, 0, nullptr, nullptr, 4, 1);
    pixconv_pk_to_8_gray_to_3ch(src, dst, 8, 8, bit, 0, 1, 3, 2, 0, 0, 0, nullptr, nullptr, 4, 1);
    pixconv_depth_generic_packed(1, src, dst, 8, 8, bit, 0, 1, 3, 0, 4, 1);
    const uint8_t* lists[1] = {src};
    uint8_t* out[3] = {dst, dst + 1, dst + 2};
    const int32_t bits[1] = {bit}, zero[3] = {0, 0, 0};
    pixconv_generic_packed_chmap(lists, out, 8, 8, bits, zero, 2, 24, 1, 3, 2, 0, 0, 0, nullptr,
                                 nullptr, 4, 1);
    pixconv_pk_to_8_gray_to_3ch_chmap(lists, out, 8, 8, zero, zero, 3, 24, 1, 3, 2, 0, 0, 0,
                                      nullptr, nullptr, 4, 1);  // step of 3 bits at 2-bit samples
  }
  for (uint8_t b : dst) ASSERT_EQ(b, 0x5A);
}

// In place through the depth kernels and the channel lists (null destination).
TEST(PixconvKernels, InPlaceDepthAndChannelLists) {
  std::mt19937 rng(18);
  const uint32_t w = 37, h = 3, n = 3;
  for (const bool widen : {true, false}) {
    const int sc = widen ? 3 : 4, dc = widen ? 4 : 3;
    const int32_t ss = int32_t(w * n * (widen ? 1 : 2)), ds = int32_t(w * n * (widen ? 2 : 1));
    std::vector<uint8_t> buf(size_t(std::max(ss, ds)) * h);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> sep(size_t(ds) * h);
    const auto fn = widen ? pixconv_depth_8_to_16 : pixconv_depth_16_to_8;
    fn(n, buf.data(), sep.data(), ss, ds, 0, 0, sc, dc, 0, w, h);
    fn(n, buf.data(), nullptr, ss, ds, 0, 0, sc, dc, 0, w, h);
    EXPECT_EQ(0, std::memcmp(buf.data(), sep.data(), sep.size())) << widen;
  }
  // Three 16-bit planes to 8 bits in place, each plane keeping its pointer.
  std::vector<uint16_t> planes(3 * w);
  for (auto& v : planes) v = static_cast<uint16_t>(rng());
  const std::vector<uint16_t> before = planes;
  uint8_t* lists[3];
  for (int c = 0; c < 3; ++c) lists[c] = reinterpret_cast<uint8_t*>(planes.data() + c * w);
  const int32_t zero[3] = {0, 0, 0};
  pixconv_generic_int_chmap(lists, nullptr, 0, 0, zero, zero, 16, 8, 4, 3, 10, 0, 0, 0, nullptr,
                            nullptr, w, 1);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t x = 0; x < w; ++x)
      ASSERT_EQ(lists[c][x], before[c * w + x] >> 8) << c << " " << x;
}

TEST(PixconvKernels, EmptyRectanglesWriteNothing) {
  uint8_t src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t dst[64];
  std::memset(dst, 0x5A, sizeof dst);
  for (const auto& f : pixconv_table_interleaved) {
    f(src, dst, 16, 16, 0, 0, 3, 3, 10, 0, 0, 0, nullptr, nullptr, 0, 3);
    f(src, dst, 16, 16, 0, 0, 3, 3, 10, 0, 0, 0, nullptr, nullptr, 3, 0);
  }
  pixconv_1_to_8_gray_expand(src, dst, 16, 16, 0, 0, 0, 3, 2, 0, 0, 0, nullptr, nullptr, 0, 1);
  pixconv_depth_8_to_16(2, src, dst, 16, 16, 0, 0, 3, 4, 0, 0, 1);
  for (uint8_t b : dst) ASSERT_EQ(b, 0x5A);
}

TEST(PixconvKernels, DepthEdgeValues) {
  // Alpha alone, 8 to 16 bits.
  const uint8_t a8 = 0x80;
  uint16_t a16 = 0;
  pixconv_depth_generic_int(0, &a8, reinterpret_cast<uint8_t*>(&a16), 1, 2, 0, 0, 3, 4, 3, 1, 1);
  EXPECT_EQ(a16, 0x8080);
  // Two channels with alpha, premultiplied to straight.
  const uint8_t pm[3] = {64, 255, 128};
  uint8_t st[3] = {};
  pixconv_depth_generic_int(2, pm, st, 3, 3, 0, 0, 3, 3, 7, 1, 1);
  EXPECT_EQ(st[0], 128);
  EXPECT_EQ(st[1], 255);
  EXPECT_EQ(st[2], 128);
  // 4-bit colour 15 and alpha 8 premultiplied into 8 bits.
  const uint8_t four = 0xF8;
  uint8_t eight[2] = {};
  pixconv_depth_generic_packed(1, &four, eight, 1, 2, 0, 0, 2, 3, 5, 1, 1);
  EXPECT_EQ(eight[0], 136);
  EXPECT_EQ(eight[1], 136);
  // Nine channels, 8 bits to float.
  uint8_t nine[9];
  for (int i = 0; i < 9; ++i) nine[i] = uint8_t(i * 31);
  float f[9];
  pixconv_depth_generic_float(9, nine, reinterpret_cast<uint8_t*>(f), 9, 36, 0, 0, 3, 5, 0, 1, 1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f[i], float(nine[i]) / 255.0f);
  // Float above 1.0 to 8 bits; float to float keeps it.
  const float big[2] = {1.5f, -0.5f};
  uint8_t b8[2];
  float b32[2];
  pixconv_depth_generic_float(1, reinterpret_cast<const uint8_t*>(big), b8, 8, 2, 0, 0, 5, 3, 0, 2,
                              1);
  pixconv_depth_generic_float(1, reinterpret_cast<const uint8_t*>(big),
                              reinterpret_cast<uint8_t*>(b32), 8, 8, 0, 0, 5, 5, 0, 2, 1);
  EXPECT_EQ(b8[0], 255);
  EXPECT_EQ(b8[1], 0);
  EXPECT_EQ(b32[0], 1.5f);
  EXPECT_EQ(b32[1], -0.5f);
  // Nine channels byte to word: 9 words a pixel.
  uint16_t words[18];
  const uint8_t two_px[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 250};
  pixconv_depth_8_to_16(9, two_px, reinterpret_cast<uint8_t*>(words), 18, 36, 0, 0, 3, 4, 0, 2, 1);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(words[i], two_px[i] * 257);
  // Too many channels for the alpha mode: nothing is written.
  uint8_t guard[32];
  std::memset(guard, 0x33, sizeof guard);
  pixconv_depth_generic_int(9, two_px, guard, 18, 32, 0, 0, 3, 3, 3, 1, 1);
  for (uint8_t g : guard) EXPECT_EQ(g, 0x33);
}

}  // namespace
