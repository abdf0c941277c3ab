// A record of the noise filter's output over fixed strips, both methods, both byte orders,
// 3- and 4-byte pixels, both distance sets and odd sizes: the digests were taken from the
// scalar converters and kernels, and the vector rows (on where the processor has SSSE3)
// must give the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "driver/imaging/noise_filter_priv.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "tests/support/byte_record.h"

namespace {

struct Case {
  uint32_t w, h;
  uint16_t bpp, order, mode;
  uint64_t digest;
  int32_t percent = 100;  // above 550 filter mode takes its narrow distance set
};

// Noisy gradients with flat and saturated patches, every line through the protocol.
uint64_t Record(const Case& c) {
  const size_t stride = static_cast<size_t>(c.w) * c.bpp;
  std::vector<uint8_t> in(stride * c.h), out(stride * c.h, 0);
  std::mt19937 rng(c.w * 7 + c.h);
  for (uint32_t y = 0; y < c.h; ++y) {
    for (uint32_t x = 0; x < c.w; ++x) {
      uint8_t* p = &in[y * stride + x * c.bpp];
      const uint32_t n = rng() % 24;
      if ((x / 13 + y / 9) % 5 == 0) {
        p[0] = p[1] = p[2] = (x + y) % 2 ? 255 : 0;  // saturated, clamps in both directions
      } else {
        p[0] = static_cast<uint8_t>(std::min<uint32_t>(255, 30 + x * 3 + n));
        p[1] = static_cast<uint8_t>(std::min<uint32_t>(255, 60 + y * 2 + n));
        p[2] = static_cast<uint8_t>(std::min<uint32_t>(255, 200 - (x + y) % 180 + n / 2));
      }
      if (c.bpp == 4) p[3] = static_cast<uint8_t>(x ^ y);
    }
  }
  NoiseFilterHandle* h = nullptr;
  EXPECT_EQ(NoiseFilterCreate(&h), kNoiseOk);
  EXPECT_EQ(NoiseFilterSetup(h, c.w, c.h, c.percent, c.percent, c.bpp, c.order, c.mode), kNoiseOk);
  ByteRecord rec;
  uint32_t yi = 0, yo = 0;
  uint16_t bits = kNoiseInputTaken;
  for (uint32_t guard = 0; guard < 4 * c.h + 64 && bits != kNoiseDone; ++guard) {
    const uint8_t* line = (bits & kNoiseInputTaken) && yi < c.h ? &in[yi * stride] : nullptr;
    bits = NoiseFilterProcessLine(h, line, &out[(yo < c.h ? yo : c.h - 1) * stride]);
    rec.Add(bits);
    if (bits & kNoiseInputTaken) ++yi;
    if (bits & kNoiseOutputWritten) ++yo;
  }
  EXPECT_EQ(yo, c.h);
  rec.Add(out.data(), out.size());
  NoiseFilterDestroy(h);
  return rec.h;
}

class NoiseRecord : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GSI_init();
    saved_ = GSI_feature_mask();
    if (GetParam() && (saved_ & GSI_FEATURE_SSSE3) == 0) GTEST_SKIP() << "no SSSE3 here";
    GSI_feature_mask_pin(GetParam() ? saved_ : saved_ & ~(GSI_FEATURE_SSSE3 | GSI_FEATURE_AVX2));
  }
  void TearDown() override { GSI_feature_mask_pin(saved_); }
  uint32_t saved_ = 0;
};

TEST_P(NoiseRecord, OutputBytesMatchTheRecord) {
  EXPECT_EQ(NoiseFilterVectorOn(), GetParam());
  constexpr uint16_t kBgr = kNoiseOrderBgr, kRgb = kNoiseOrderRgb;
  const Case kCases[] = {
      {331, 45, 3, kBgr, kNoiseModeBlockYcc, 0x2f323f1efa0c0b60ull},
      {331, 45, 3, kBgr, kNoiseModeFilterYcc, 0xb5949eff144d6442ull},
      {331, 45, 3, kRgb, kNoiseModeBlockYcc, 0x980ca3944cd61cf5ull},
      {331, 45, 3, kRgb, kNoiseModeFilterYcc, 0xad4c790973f97592ull},
      {96, 21, 3, kBgr, kNoiseModeBlockYcc, 0x85a13ec9f6e716a6ull},
      {17, 9, 3, kBgr, kNoiseModeFilterYcc, 0x97cc6db119d4fba8ull},
      {15, 30, 3, kRgb, kNoiseModeBlockYcc, 0xad496c5c10e5e986ull},
      {257, 8, 3, kBgr, kNoiseModeFilterYcc, 0x57dceda44ba48bc0ull},
      {203, 37, 4, kBgr, kNoiseModeBlockYcc, 0x47a52904c30694d9ull},
      {203, 37, 4, kRgb, kNoiseModeFilterYcc, 0xb6aaaa088916b469ull},
      {331, 45, 3, kBgr, kNoiseModeFilterYcc, 0xd5cf4c2e59617f60ull, 600},
      {203, 37, 4, kRgb, kNoiseModeFilterYcc, 0x91187f02f19f2ef9ull, 600},
  };
  for (const Case& c : kCases) {
    const uint64_t got = Record(c);
    EXPECT_EQ(got, c.digest) << c.w << "x" << c.h << " bpp " << c.bpp << " order " << c.order << " mode " << c.mode
                             << ": " << std::hex << "0x" << got << "ull";
  }
}

// Both converters against the scalar rows over random bytes (every extreme included), odd
// widths and starts, both orders.
TEST_P(NoiseRecord, ConvertersGiveTheScalarRowsBytes) {
  std::mt19937 rng(5);
  using Fn = void (*)(uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
  const Fn kTo[] = {NoiseFilterBgrToYcc, NoiseFilterRgbToYcc};
  const Fn kFrom[] = {NoiseFilterYccToBgr, NoiseFilterYccToRgb};
  const uint32_t saved = GSI_feature_mask();
  for (uint16_t width = 1; width < 150; width += 3) {
    for (uint16_t x : {0, 1, 7}) {
      if (x >= width) continue;
      const uint16_t count = static_cast<uint16_t>(width - x);
      std::vector<uint8_t> src(3u * width);
      for (uint8_t& v : src) v = static_cast<uint8_t>(rng() % 4 == 0 ? (rng() % 2) * 255 : rng());
      for (int order = 0; order < 2; ++order) {
        // Pins: all rows, SSSE3 rows without the AVX2 ones, scalar rows (the reference).
        const uint32_t kPins[] = {saved, saved & ~GSI_FEATURE_AVX2, saved & ~GSI_FEATURE_SSSE3};
        std::vector<uint8_t> planes[3], pixels[3];
        for (int pass = 0; pass < 3; ++pass) {
          GSI_feature_mask_pin(kPins[pass]);
          planes[pass].assign(3u * width, 0x5A);
          kTo[order](planes[pass].data(), src.data(), width, x, 3, count, 3);
          pixels[pass] = src;
          kFrom[order](pixels[pass].data(), pixels[pass].data(), width, x, 3, count, 3);
        }
        GSI_feature_mask_pin(saved);
        for (int pass = 0; pass < 2; ++pass) {
          EXPECT_EQ(planes[pass], planes[2])
              << "to Y, Cr, Cb: width " << width << " x " << x << " order " << order << " pin " << pass;
          EXPECT_EQ(pixels[pass], pixels[2])
              << "from Y, Cr, Cb: width " << width << " x " << x << " order " << order << " pin " << pass;
        }
      }
    }
  }
}

// Whole strips through both methods with the feature mask pinned three ways (all vector
// paths; SSSE3 rows without the AVX2 lanes; scalar only): every output byte and result must
// agree. The strips mix flat, gently noisy and wildly noisy patches, so that neighbours fall
// both inside and outside the thresholds, and are wide enough for many block columns of
// every class.
TEST(NoiseVector, EveryPathGivesTheScalarBytesOnRandomStrips) {
  GSI_init();
  const uint32_t saved = GSI_feature_mask();
  struct Strip {
    uint32_t w, h;
    uint16_t bpp, order, mode;
    int32_t percent;
  };
  constexpr uint16_t kBgr = kNoiseOrderBgr, kRgb = kNoiseOrderRgb;
  const Strip kStrips[] = {
      {613, 40, 3, kBgr, kNoiseModeBlockYcc, 100},  {613, 40, 3, kRgb, kNoiseModeFilterYcc, 100},
      {1000, 17, 4, kRgb, kNoiseModeBlockYcc, 100}, {1000, 17, 4, kBgr, kNoiseModeFilterYcc, 100},
      {129, 64, 3, kRgb, kNoiseModeBlockYcc, 100},  {129, 64, 3, kBgr, kNoiseModeFilterYcc, 600},
      {24, 11, 3, kBgr, kNoiseModeBlockYcc, 100},   {17, 23, 3, kBgr, kNoiseModeFilterYcc, 100},
      {300, 9, 3, kBgr, kNoiseModeBlockYcc, 100},   {300, 33, 4, kRgb, kNoiseModeFilterYcc, 600},
  };
  const uint32_t kPins[] = {saved, saved & ~GSI_FEATURE_AVX2, saved & ~(GSI_FEATURE_SSSE3 | GSI_FEATURE_AVX2)};
  std::mt19937 rng(11);
  for (const Strip& c : kStrips) {
    const size_t stride = static_cast<size_t>(c.w) * c.bpp;
    std::vector<uint8_t> in(stride * c.h);
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        uint8_t* p = &in[y * stride + x * c.bpp];
        const uint32_t patch = (x / 21 + y / 7 * 3) % 4;
        for (uint32_t b = 0; b < c.bpp; ++b) {
          const uint32_t base = (b == 0 ? x : b == 1 ? y * 4 : x + y) % 256;
          const uint32_t noise = patch == 0 ? 0 : patch == 1 ? rng() % 5 : patch == 2 ? rng() % 40 : rng() % 256;
          p[b] = static_cast<uint8_t>(patch == 3 ? noise : std::min<uint32_t>(255, base + noise));
        }
      }
    }
    std::vector<uint8_t> outs[3];
    std::vector<uint16_t> results[3];
    for (int pin = 0; pin < 3; ++pin) {
      GSI_feature_mask_pin(kPins[pin]);
      outs[pin].assign(stride * c.h, 0x3C);
      NoiseFilterHandle* h = nullptr;
      ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
      ASSERT_EQ(NoiseFilterSetup(h, c.w, c.h, c.percent, c.percent, c.bpp, c.order, c.mode), kNoiseOk);
      uint32_t yi = 0, yo = 0;
      uint16_t bits = kNoiseInputTaken;
      for (uint32_t guard = 0; guard < 4 * c.h + 64 && bits != kNoiseDone; ++guard) {
        const uint8_t* line = (bits & kNoiseInputTaken) && yi < c.h ? &in[yi * stride] : nullptr;
        bits = NoiseFilterProcessLine(h, line, &outs[pin][(yo < c.h ? yo : c.h - 1) * stride]);
        results[pin].push_back(bits);
        if (bits & kNoiseInputTaken) ++yi;
        if (bits & kNoiseOutputWritten) ++yo;
      }
      EXPECT_EQ(yo, c.h);
      NoiseFilterDestroy(h);
    }
    GSI_feature_mask_pin(saved);
    for (int pin = 0; pin < 2; ++pin) {
      EXPECT_EQ(results[pin], results[2]) << c.w << "x" << c.h << " mode " << c.mode << " pin " << pin;
      EXPECT_TRUE(outs[pin] == outs[2]) << c.w << "x" << c.h << " bpp " << c.bpp << " mode " << c.mode << " pin "
                                        << pin;
    }
    // The strip was filtered at all: some byte moved.
    EXPECT_NE(outs[2], in) << c.w << "x" << c.h << " mode " << c.mode;
  }
}

INSTANTIATE_TEST_SUITE_P(VectorRows, NoiseRecord, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
