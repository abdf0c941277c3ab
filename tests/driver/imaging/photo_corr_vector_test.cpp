// The table pass's vector row against its scalar row: the same bytes line after line (the
// remembered last pixel carried between them), both byte orders, in place and into a copy,
// every width 1..257, runs of equal pixels and every extreme value, with AVX2 pinned off and on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "driver/imaging/photo_corr_apply.h"
#include "driver/imaging/photo_corr_filters.h"
#include "driver/imaging/photo_corr_lines.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "tests/driver/imaging/photo_context.h"

namespace {

// Every line through one context, as the apply pass runs it.
std::vector<uint8_t> TableLines(const std::vector<uint8_t>& lut, const std::vector<uint8_t>& rows, uint32_t width,
                                uint32_t lines, uint16_t fmt, bool in_place, uint32_t mask) {
  const uint32_t saved = GSI_feature_mask_pin(mask);
  Context c = Make();
  EXPECT_TRUE(AllocImageBufferDesc(&c->lut, kPhotoLutBytes));
  std::copy(lut.begin(), lut.end(), static_cast<uint8_t*>(GetImageBufferData(&c->lut)));
  std::vector<uint8_t> out = rows;
  if (!in_place) std::fill(out.begin(), out.end(), 0x5A);
  for (uint32_t y = 0; y < lines; ++y) {
    const uint8_t* src = (in_place ? out : rows).data() + size_t(y) * width * 3;
    EXPECT_EQ(PhotoCorrApplyTable(c.get(), src, out.data() + size_t(y) * width * 3, nullptr, kPhotoTableFromPixels,
                                  width, 3, static_cast<int16_t>(fmt)),
              0);
  }
  GSI_feature_mask_pin(saved);
  return out;
}

TEST(PhotoCorrVector, TableRowGivesTheScalarBytes) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  if ((all & GSI_FEATURE_AVX2) == 0) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(21);
  std::vector<uint8_t> lut(kPhotoLutBytes);
  for (uint8_t& v : lut) v = static_cast<uint8_t>(rng());
  for (uint32_t width = 1; width <= 257; ++width) {
    const uint32_t lines = 5;
    std::vector<uint8_t> rows(size_t(width) * lines * 3);
    for (size_t i = 0; i < rows.size(); i += 3) {
      const uint32_t kind = rng() % 8;
      for (size_t c = 0; c < 3; ++c) {
        if (kind == 0 && i >= 3) rows[i + c] = rows[i + c - 3];  // a run of equal pixels
        else if (kind == 1) rows[i + c] = (rng() % 2) * 255;     // the grid's corners
        else if (kind == 2) rows[i + c] = static_cast<uint8_t>(240 + rng() % 16);  // the last cell
        else rows[i + c] = static_cast<uint8_t>(rng());
      }
    }
    // A line starting with the pixel the previous line ended on keeps the remembered result.
    if (width > 1) std::copy_n(rows.begin() + std::ptrdiff_t(width * 3 - 3), 3, rows.begin() + std::ptrdiff_t(width * 3));
    for (uint16_t fmt : {kPhotoPixelBGR, kPhotoPixelRGB}) {
      for (bool in_place : {false, true}) {
        const auto scalar = TableLines(lut, rows, width, lines, fmt, in_place, all & ~GSI_FEATURE_AVX2);
        const auto vector = TableLines(lut, rows, width, lines, fmt, in_place, all);
        EXPECT_EQ(scalar, vector) << "width " << width << " format " << fmt << " in place " << in_place;
      }
    }
  }
}

// The equal-width split and join of the ring passes against the plain split and the
// join's own formula: random pixels and working values past every clamp, both orders, 3- and
// 4-byte pixels (the fourth byte left alone), AVX2 pinned off and on.
TEST(PhotoCorrVector, EqualWidthSplitAndJoinGiveThePlainBytes) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  std::mt19937 rng(8);
  for (uint32_t mask : {all & ~GSI_FEATURE_AVX2, all}) {
    const uint32_t saved = GSI_feature_mask_pin(mask);
    for (uint16_t width : {1, 7, 16, 17, 64, 301}) {
      for (int16_t bpp : {3, 4}) {
        for (int16_t fmt : {static_cast<int16_t>(kPhotoPixelBGR), static_cast<int16_t>(kPhotoPixelRGB)}) {
          std::vector<uint8_t> px(size_t(width) * bpp);
          for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
          std::vector<int16_t> plain(3u * width), fast(3u * width), formula(3u * width);
          const int ra = fmt == kPhotoPixelBGR ? 2 : 0, ba = 2 - ra;
          for (uint32_t i = 0; i < width; ++i) {
            const uint8_t* p = &px[size_t(i) * bpp];
            const int y = (5 * p[ra] + 9 * p[1] + 2 * p[ba]) >> 4;
            formula[i] = static_cast<int16_t>(y), formula[width + i] = static_cast<int16_t>(p[ra] - y);
            formula[2u * width + i] = static_cast<int16_t>(p[ba] - y);
          }
          ASSERT_EQ(PhotoCorrSplitLine(px.data(), plain.data(), width, bpp, fmt), 0);
          ASSERT_EQ(PhotoCorrSplitLineResampled(px.data(), fast.data(), width, width, bpp, fmt), 0);
          EXPECT_EQ(plain, fast) << "split, width " << width << " bpp " << bpp << " format " << fmt;
          EXPECT_EQ(formula, fast) << "split, width " << width << " bpp " << bpp << " format " << fmt;

          std::vector<int16_t> work(3u * width);
          for (int16_t& v : work) v = static_cast<int16_t>(static_cast<int>(rng() % 801) - 400);
          std::vector<uint8_t> out(size_t(width) * bpp, 0x5A), want = out;
          for (uint32_t i = 0; i < width; ++i) {
            const int y = work[i], cr = work[width + i], cb = work[2 * width + i];
            const auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
            const uint8_t r = clamp(y + cr), g = clamp(y - (5 * cr + 2 * cb) / 9), b = clamp(y + cb);
            uint8_t* d = &want[size_t(i) * bpp];
            d[fmt == kPhotoPixelBGR ? 2 : 0] = r, d[1] = g, d[fmt == kPhotoPixelBGR ? 0 : 2] = b;
          }
          ASSERT_EQ(
              PhotoCorrJoinLineResampled(work.data(), out.data(), width, width, static_cast<uint16_t>(bpp), fmt), 0);
          EXPECT_EQ(want, out) << "join, width " << width << " bpp " << bpp << " format " << fmt;
        }
      }
    }
    GSI_feature_mask_pin(saved);
  }
}

// The whole sharpening pass as the glue drives it (src and dst may be one image), with the
// feature mask pinned.
std::vector<uint8_t> SharpenImage(const std::vector<uint8_t>& image, int width, int height, uint16_t scaled,
                                  uint16_t level, int16_t fmt, bool in_place, uint32_t mask) {
  const uint32_t saved = GSI_feature_mask_pin(mask);
  Context c = Make();
  std::vector<uint8_t> src = image, dst(image.size(), 0x5A);
  std::vector<uint8_t>& out = in_place ? src : dst;
  const size_t line = size_t(width) * 3;
  EXPECT_EQ(PhotoCorrBeginApply(c.get(), static_cast<uint16_t>(width), static_cast<uint16_t>(height), scaled, 0, 600,
                                kPhotoOptSharpen),
            0);
  int sy = 0, dy = 0;
  for (int guard = 0; guard < 100 * height; ++guard) {
    const uint16_t r = PhotoCorrProcessLine(c.get(), src.data() + std::min(sy, height - 1) * line,
                                            out.data() + std::min(dy, height - 1) * line, static_cast<uint16_t>(width),
                                            3, fmt, 0, level);
    EXPECT_NE(r, kPhotoStepError);
    if (r == kPhotoStepError || (r & kPhotoStepDone) != 0) break;
    sy += r & kPhotoStepSource;
    dy += (r & kPhotoStepDest) != 0;
  }
  EXPECT_EQ(PhotoCorrEndApply(c.get()), 0);
  GSI_feature_mask_pin(saved);
  return out;
}

// The sharpening pass with AVX2 pinned on gives the bytes of the scalar pass: every width 1..257
// with heights 1..6 (every window height), every sharpness level, no resampling, twice as many
// working pixels (the vector split and join), three times and a quarter (the plain rows), both
// byte orders, in place and into a copy; random pixels with runs and extremes.
TEST(PhotoCorrVector, SharpenPassGivesTheScalarBytes) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  if ((all & GSI_FEATURE_AVX2) == 0) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(32);
  for (int width = 1; width <= 257; ++width) {
    const int height = 1 + width % 6;
    std::vector<uint8_t> image(size_t(width) * height * 3);
    for (size_t i = 0; i < image.size(); ++i) {
      const uint32_t kind = rng() % 6;
      image[i] = kind == 0 ? 0 : kind == 1 ? 255 : kind == 2 && i >= 3 ? image[i - 3] : static_cast<uint8_t>(rng());
    }
    // 600 dpi drawn at scaled pixels: 4 w -> 150 dpi (x2), 6 w -> 100 dpi (x3), w / 2 -> 1200 dpi (/4).
    const uint16_t scales[] = {0, static_cast<uint16_t>(4 * width), static_cast<uint16_t>(6 * width),
                               static_cast<uint16_t>(std::max(1, width / 2))};
    for (uint16_t scaled : scales) {
      for (uint16_t level : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{65535}}) {
        const auto fmt = static_cast<int16_t>(level % 2 == 0 ? kPhotoPixelBGR : kPhotoPixelRGB);
        for (bool in_place : {false, true}) {
          const auto scalar = SharpenImage(image, width, height, scaled, level, fmt, in_place, all & ~GSI_FEATURE_AVX2);
          const auto vector = SharpenImage(image, width, height, scaled, level, fmt, in_place, all);
          ASSERT_EQ(scalar, vector) << "width " << width << " height " << height << " scaled " << scaled << " level "
                                    << level << " in place " << in_place;
        }
      }
    }
  }
}

// The five sharpening filters on working lines anywhere in the 16-bit range, so sums pass 16
// bits and saturate: AVX2 pinned on gives the scalar values at every width 1..257, for the
// pass's centre weights 25..29 and one far larger.
TEST(PhotoCorrVector, SharpenFiltersGiveTheScalarValues) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  if ((all & GSI_FEATURE_AVX2) == 0) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(29);
  for (uint16_t width = 1; width <= 257; ++width) {
    std::vector<int16_t> lines[5];
    for (auto& l : lines) {
      l.resize(3u * width);
      const bool wide = rng() % 2 == 0;
      for (int16_t& v : l) v = static_cast<int16_t>(wide ? rng() : rng() % 600);
    }
    const int16_t *a = lines[0].data(), *b = lines[1].data(), *c = lines[2].data(), *d = lines[3].data(),
                  *e = lines[4].data();
    for (uint16_t s : {uint16_t{25}, uint16_t{26}, uint16_t{27}, uint16_t{28}, uint16_t{29}, uint16_t{2000}}) {
      using Run = std::function<void(int16_t*)>;
      const Run runs[] = {
          [&](int16_t* o) { PhotoCorrSharpen1(width, s, a, o); },
          [&](int16_t* o) { PhotoCorrSharpen2(width, s, a, b, o); },
          [&](int16_t* o) { PhotoCorrSharpen3(width, s, a, b, c, o); },
          [&](int16_t* o) { PhotoCorrSharpen4(width, s, a, b, c, d, o); },
          [&](int16_t* o) { PhotoCorrSharpen5(width, s, a, b, c, d, e, o); },
      };
      for (int n = 0; n < 5; ++n) {
        std::vector<int16_t> scalar(3u * width, 7), vector = scalar;
        uint32_t saved = GSI_feature_mask_pin(all & ~GSI_FEATURE_AVX2);
        runs[n](scalar.data());
        GSI_feature_mask_pin(all);
        runs[n](vector.data());
        GSI_feature_mask_pin(saved);
        ASSERT_EQ(scalar, vector) << "lines " << n + 1 << " width " << width << " s " << s;
      }
    }
  }
}

// The sharpening output's scale against plain integer arithmetic for every 16-bit value in
// every plane and each gain 1..5, AVX2 pinned off and on: the colour planes times g saturated,
// then each value divided by g toward zero.
TEST(PhotoCorrVector, CarryDivideGivesEveryQuotient) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  constexpr uint16_t kWidth = 65535;
  std::vector<int16_t> centre(3u * kWidth);
  for (uint32_t i = 0; i < centre.size(); ++i) centre[i] = static_cast<int16_t>(i * 40503u + 17);  // every value
  for (uint32_t mask : {all & ~GSI_FEATURE_AVX2, all}) {
    const uint32_t saved = GSI_feature_mask_pin(mask);
    for (int g = 1; g <= 5; ++g) {
      std::vector<int16_t> out = centre;
      std::rotate(out.begin(), out.begin() + 1, out.end());  // plane 0 differs from the centre's
      std::vector<int16_t> want(out.size());
      for (uint32_t i = 0; i < out.size(); ++i) {
        const int v = i < kWidth ? out[i] : std::clamp(centre[i] * g, -32768, 32767);
        want[i] = static_cast<int16_t>(v / g);
      }
      PhotoCorrCarryDivide(centre.data(), out.data(), kWidth, g);
      ASSERT_EQ(want, out) << "gain " << g << " mask " << mask;
    }
    GSI_feature_mask_pin(saved);
  }
}

// The split onto twice as many working pixels and the join from twice as many against their
// formulas, AVX2 pinned off and on: the join over every quotient 5 cr + 2 cb can take (y chosen
// so green stays inside 0..255 and shows it) and random values past every clamp; 3- and 4-byte
// pixels (the fourth byte left alone), both orders.
TEST(PhotoCorrVector, DoubleWidthSplitAndJoinGiveTheirFormulas) {
  GSI_init();
  const uint32_t all = GSI_feature_mask();
  std::mt19937 rng(64);
  const auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  for (uint32_t mask : {all & ~GSI_FEATURE_AVX2, all}) {
    const uint32_t saved = GSI_feature_mask_pin(mask);
    for (int16_t bpp : {3, 4}) {
      for (int16_t fmt : {static_cast<int16_t>(kPhotoPixelBGR), static_cast<int16_t>(kPhotoPixelRGB)}) {
        const int ra = fmt == kPhotoPixelBGR ? 2 : 0, ba = 2 - ra;
        for (uint16_t width : {1, 15, 16, 17, 33, 257}) {
          std::vector<uint8_t> px(size_t(width) * bpp);
          for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
          std::vector<int16_t> work(6u * width, 99), want(6u * width);
          for (uint32_t i = 0; i < 2u * width; ++i) {
            const uint8_t* p = &px[size_t(i / 2) * bpp];
            const int y = (5 * p[ra] + 9 * p[1] + 2 * p[ba]) >> 4;
            want[i] = static_cast<int16_t>(y), want[2u * width + i] = static_cast<int16_t>(p[ra] - y);
            want[4u * width + i] = static_cast<int16_t>(p[ba] - y);
          }
          ASSERT_EQ(PhotoCorrSplitLineResampled(px.data(), work.data(), width, 2 * width, bpp, fmt), 0);
          EXPECT_EQ(want, work) << "split, width " << width << " bpp " << bpp << " format " << fmt;
        }
        // Join: random lines, then every 5 cr + 2 cb (cr over all values, cb in -2..2).
        std::vector<std::vector<int16_t>> planes;
        for (uint16_t width : {1, 15, 16, 17, 33, 257}) {
          std::vector<int16_t> w(6u * width);
          for (int16_t& v : w) v = static_cast<int16_t>(rng() % 2 == 0 ? rng() : rng() % 801 - 400);
          planes.push_back(w);
        }
        for (int cb = -2; cb <= 2; ++cb) {
          for (int half = 0; half < 4; ++half) {
            constexpr uint32_t kHalf = 16384;  // 2 x kHalf working pixels fit 16 bits
            std::vector<int16_t> w(6u * kHalf);
            for (uint32_t j = 0; j < kHalf; ++j) {
              const int cr = static_cast<int>(half * kHalf + j) - 32768;
              const uint32_t i = 2 * j + 1;
              w[i] = static_cast<int16_t>(std::clamp((5 * cr + 2 * cb) / 9 + 128, -32768, 32767));
              w[2 * kHalf + i] = static_cast<int16_t>(cr), w[4 * kHalf + i] = static_cast<int16_t>(cb);
            }
            planes.push_back(w);
          }
        }
        for (const auto& w : planes) {
          const auto width = static_cast<uint16_t>(w.size() / 6);
          std::vector<uint8_t> out(size_t(width) * bpp, 0x5A), want = out;
          for (uint32_t j = 0; j < width; ++j) {
            const uint32_t i = 2 * j + 1;
            const int y = w[i], cr = w[2u * width + i], cb = w[4u * width + i];
            uint8_t* d = &want[size_t(j) * bpp];
            d[ra] = clamp(y + cr), d[1] = clamp(y - (5 * cr + 2 * cb) / 9), d[ba] = clamp(y + cb);
          }
          ASSERT_EQ(PhotoCorrJoinLineResampled(w.data(), out.data(), 2 * width, width, static_cast<uint16_t>(bpp), fmt),
                    0);
          ASSERT_EQ(want, out) << "join, width " << width << " bpp " << bpp << " format " << fmt << " mask " << mask;
        }
      }
    }
    GSI_feature_mask_pin(saved);
  }
}

}  // namespace
