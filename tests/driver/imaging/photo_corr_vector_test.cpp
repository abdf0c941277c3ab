// The table pass's vector row against its scalar row: the same bytes line after line (the
// remembered last pixel carried between them), both byte orders, in place and into a copy,
// odd widths, runs of equal pixels and every extreme value, with AVX2 pinned off and on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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
  for (uint32_t width : {1u, 8u, 9u, 16u, 17u, 31u, 100u, 257u}) {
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
// 4-byte pixels (the fourth byte left alone).
TEST(PhotoCorrVector, EqualWidthSplitAndJoinGiveThePlainBytes) {
  std::mt19937 rng(8);
  for (uint16_t width : {1, 7, 64, 301}) {
    for (int16_t bpp : {3, 4}) {
      for (int16_t fmt : {static_cast<int16_t>(kPhotoPixelBGR), static_cast<int16_t>(kPhotoPixelRGB)}) {
        std::vector<uint8_t> px(size_t(width) * bpp);
        for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
        std::vector<int16_t> plain(3u * width), fast(3u * width);
        ASSERT_EQ(PhotoCorrSplitLine(px.data(), plain.data(), width, bpp, fmt), 0);
        ASSERT_EQ(PhotoCorrSplitLineResampled(px.data(), fast.data(), width, width, bpp, fmt), 0);
        EXPECT_EQ(plain, fast) << "split, width " << width << " bpp " << bpp << " format " << fmt;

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
        ASSERT_EQ(PhotoCorrJoinLineResampled(work.data(), out.data(), width, width, static_cast<uint16_t>(bpp), fmt), 0);
        EXPECT_EQ(want, out) << "join, width " << width << " bpp " << bpp << " format " << fmt;
      }
    }
  }
}

}  // namespace
