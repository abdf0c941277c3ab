// Strip classification of 8-bit RGB rows: the vector form and the scalar rule against a
// classification worked out here, on random strips of every class mix, widths across the
// sixteen-pixel rounds and random thresholds, with the SSSE3 bit of the mask pinned on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/vuvo/vuvo.h"
#include "tests/support/feature_mask_pin.h"

namespace {

// One pixel's class: colour past the tolerance, then white, black, near black, grey.
int32_t pixel_class(const AR_Store& s, const uint8_t* p) {
  const int t = s.ars_GreyTolerance >> 8;
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (std::abs(p[i] - p[j]) > t) return AR_CLASS_COLOUR;
  bool white = true, near = true;
  for (int c = 0; c < 3; ++c) {
    white = white && p[c] >= (s.ars_WhiteThresholds[c] >> 8);
    near = near && p[c] < (s.ars_BlackThresholds[c] >> 8);
  }
  if (white) return AR_CLASS_WHITE;
  if (p[0] == 0 && p[1] == 0 && p[2] == 0) return AR_CLASS_BLACK;
  return near ? AR_CLASS_NEAR_BLACK : AR_CLASS_GREY;
}

TEST(VuvoClassify, Rgb8StripsClassifyAlikeWithTheVectorFormOnAndOff) {
  std::mt19937 rng(4242);
  const uint32_t kWidths[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 100, 257};
  // Pixel kinds: white, paper-ish, black, dark, grey, a slightly tinted grey, black but
  // for one channel, colour.
  auto pixel = [&](int kind, uint8_t* p) {
    const uint8_t v = static_cast<uint8_t>(rng());
    switch (kind) {
      case 0: p[0] = p[1] = p[2] = 255; break;
      case 1: p[0] = p[1] = p[2] = static_cast<uint8_t>(230 + rng() % 26); break;
      case 2: p[0] = p[1] = p[2] = 0; break;
      case 3: p[0] = p[1] = p[2] = static_cast<uint8_t>(rng() % 40); break;
      case 4: p[0] = p[1] = p[2] = v; break;
      case 5:
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(int(v) + int(rng() % 5) - 2, 0, 255));
        break;
      case 6:
        p[0] = p[1] = p[2] = 0;
        p[rng() % 3] = static_cast<uint8_t>(1 + rng() % 3);
        break;
      default:
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(rng());
    }
  };
  for (int round = 0; round < 400; ++round) {
    AR_Store s{};
    s.ars_RowFormat = ARR_PixelFormat{8, 0, 0, 3, 0};
    s.ars_GreyTolerance = static_cast<uint16_t>(rng() % 4 == 0 ? 0 : rng() % 0x0500);
    for (int c = 0; c < 3; ++c) {
      s.ars_WhiteThresholds[c] = static_cast<uint16_t>(rng() % 8 == 0 ? rng() : 0xE000 + rng() % 0x2000);
      s.ars_BlackThresholds[c] = static_cast<uint16_t>(rng() % 8 == 0 ? 0 : rng() % 0x5000);
    }
    const uint32_t width = kWidths[rng() % std::size(kWidths)];
    const uint32_t count = 1 + rng() % 4, stride = width + rng() % 5;
    // A mix of at most three kinds, mostly the first, so that each class wins somewhere.
    const int kinds[3] = {static_cast<int>(rng() % 8), static_cast<int>(rng() % 8), static_cast<int>(rng() % 8)};
    const uint32_t rare = 1 + rng() % 200;
    std::vector<uint8_t> strip(size_t{stride} * (count - 1) * 3 + size_t{width} * 3);
    int32_t want = AR_CLASS_NONE;
    for (uint32_t y = 0; y < count; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t pick = rng() % rare;
        uint8_t* p = &strip[(size_t{y} * stride + x) * 3];
        pixel(pick == 0 ? kinds[2] : pick < 3 ? kinds[1] : kinds[0], p);
        want = std::max(want, pixel_class(s, p));
      }
    SCOPED_TRACE(::testing::Message() << "round " << round << " width " << width << " count " << count);
    for (const bool vector : {false, true}) {
      FeatureMaskPin pin(GSI_FEATURE_SSSE3, vector);
      EXPECT_EQ(vuvo_strip_classify(&s, strip.data(), width, count, stride), uint32_t(want)) << "vector " << vector;
    }
  }
}

}  // namespace
