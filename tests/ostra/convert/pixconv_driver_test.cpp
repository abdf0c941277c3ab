// The driver's own rows (8-bit B,G,R, R,G,B and gray) into the engine's 8-bit
// R,G,B and gray, selected and called the way the front door does it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ostra/convert/pixconv.h"
#include "pixconv_reference.h"

namespace {

constexpr uint32_t kPageWidth = 4961;
constexpr uint32_t kStripRows = 64;

struct Features {
  uint32_t saved;
  explicit Features(uint32_t mask) : saved(ARR_pixconv_set_cpu_features(mask)) {}
  ~Features() { ARR_pixconv_set_cpu_features(saved); }
};

// Gray as the engine defines it: single-precision products, summed in double.
uint8_t gray_of(uint8_t r, uint8_t g, uint8_t b) {
  const float pr = float(r) * 0.3f, pg = float(g) * 0.59f, pb = float(b) * 0.11f;
  return static_cast<uint8_t>(std::trunc(((double(pr) + 0.5) + double(pg)) + double(pb)));
}

ARR_PixelConverter page_converter(int src_model, int dst_model) {
  ARR_PixelConverter c;
  EXPECT_TRUE(ARR_pixel_converter_select(src_model, 0, 0, ARR_DEPTH_8, kArrNativeByteOrder,
                                         dst_model, 0, 0, ARR_DEPTH_8, kArrNativeByteOrder, nullptr,
                                         &c));
  return c;
}

void run(const ARR_PixelConverter& c, const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
         uint32_t w, uint32_t h) {
  c.convert_fn(src, dst, ss, ds, 0, 0, int32_t(c.src_depth), int32_t(c.dst_depth), c.conversion,
               c.alpha_mode, c.src_swap, c.dst_swap, c.option, c.gray_weights, w, h);
}

TEST(PixconvDriver, StripsOfDriverRows) {
  std::mt19937 rng(3);
  struct Case {
    int sm, dm;
  } const kCases[] = {{1, 0}, {0, 0}, {2, 0}, {1, 2}, {0, 2}, {2, 2}};
  for (uint32_t features : {0u, ARR_CPU_SSE2 | ARR_CPU_SSE41 | ARR_CPU_SSE42}) {
    Features pin(features);
    for (const Case& k : kCases) {
      const ARR_PixelConverter c = page_converter(k.sm, k.dm);
      const int ns = k.sm == 2 ? 1 : 3, nd = k.dm == 2 ? 1 : 3;
      const int32_t ss = int32_t((kPageWidth * ns + 3) & ~3u);  // DIB rows, 4-byte aligned
      const int32_t ds = int32_t(kPageWidth * nd);
      std::vector<uint8_t> src(size_t(ss) * kStripRows), dst(size_t(ds) * kStripRows);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      run(c, src.data(), ss, dst.data(), ds, kPageWidth, kStripRows);
      for (uint32_t r = 0; r < kStripRows; ++r) {
        for (uint32_t x = 0; x < kPageWidth; ++x) {
          const uint8_t* s = &src[size_t(r) * ss + x * ns];
          const uint8_t* d = &dst[size_t(r) * ds + x * nd];
          uint8_t R, G, B;
          if (k.sm == 2) {
            R = G = B = s[0];
          } else {
            R = s[k.sm == 1 ? 2 : 0];
            G = s[1];
            B = s[k.sm == 1 ? 0 : 2];
          }
          if (k.dm == 2) {
            const uint8_t want = k.sm == 2 ? s[0] : gray_of(R, G, B);
            ASSERT_EQ(d[0], want) << k.sm << "->" << k.dm << " x " << x << " features " << features;
          } else {
            ASSERT_EQ(d[0], R);
            ASSERT_EQ(d[1], G);
            ASSERT_EQ(d[2], B);
          }
        }
      }
    }
  }
}

// Over every R,G,B triple, gray follows the single-precision products; the
// other evaluations differ on as many triples as measured before the work.
TEST(PixconvDriver, GrayWeightsOverEveryTriple) {
  const ARR_PixelConverter c = page_converter(0, 2);
  constexpr uint32_t kRowPixels = 4096;
  std::vector<uint8_t> row(kRowPixels * 3), gray(kRowPixels), scalar(kRowPixels);
  int64_t differ_double_constants = 0, differ_double_products = 0;
  for (uint32_t hi = 0; hi < 4096; ++hi) {
    ref::fill_triples(row.data(), hi * kRowPixels, kRowPixels);
    run(c, row.data(), 0, gray.data(), 0, kRowPixels, 1);
    // The scalar path on every 16th row keeps the sanitizer runs short.
    const bool check_scalar = hi % 16 == 0;
    if (check_scalar) {
      Features pin(0);
      run(c, row.data(), 0, scalar.data(), 0, kRowPixels, 1);
    }
    for (uint32_t i = 0; i < kRowPixels; ++i) {
      const uint8_t r = row[3 * i], g = row[3 * i + 1], b = row[3 * i + 2];
      ASSERT_EQ(gray[i], gray_of(r, g, b)) << int(r) << "," << int(g) << "," << int(b);
      if (check_scalar) {
        ASSERT_EQ(scalar[i], gray[i]);
      }
      const double dc = ((r * 0.3 + 0.5) + g * 0.59) + b * 0.11;
      const double dp = ((double(r) * double(0.3f) + 0.5) + double(g) * double(0.59f)) +
                        double(b) * double(0.11f);
      differ_double_constants += uint8_t(std::trunc(dc)) != gray[i];
      differ_double_products += uint8_t(std::trunc(dp)) != gray[i];
    }
  }
  EXPECT_EQ(differ_double_constants, 91389);
  EXPECT_EQ(differ_double_products, 40622);
}

TEST(PixconvDriver, KnownPixels) {
  const ARR_PixelConverter bgr_gray = page_converter(1, 2);
  const uint8_t px[6] = {255, 255, 255, 255, 0, 0};  // white, then blue in B,G,R order
  uint8_t out[2];
  run(bgr_gray, px, 0, out, 0, 2, 1);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 28);
  const ARR_PixelConverter bgr_rgb = page_converter(1, 0);
  uint8_t rgb[6];
  run(bgr_rgb, px, 0, rgb, 0, 2, 1);
  const uint8_t want[6] = {255, 255, 255, 0, 0, 255};
  EXPECT_EQ(0, std::memcmp(rgb, want, 6));
}

}  // namespace
