// Runs the scaler's line protocol over an image held in memory, window by window as the
// band loop calls the blit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/imaging/scaler_priv.h"

struct ScalerImage {
  uint32_t w = 0, h = 0, ch = 1;
  std::vector<uint8_t> px;  // interleaved rows
  uint8_t at(uint32_t x, uint32_t y, uint32_t p = 0) const { return px[(static_cast<size_t>(y) * w + x) * ch + p]; }
};

// dw x dh of the source in windows of window_lines lines (0: one window). Fails the test
// on any protocol error.
inline ScalerImage ScaleImage(const ScalerImage& src, uint32_t dw, uint32_t dh, uint32_t window_lines = 0,
                              Scaler** keep = nullptr) {
  ScalerImage out;
  out.w = dw, out.h = dh, out.ch = src.ch;
  out.px.assign(static_cast<size_t>(dw) * dh * src.ch, 0);
  Scaler* s = nullptr;
  EXPECT_EQ(ScalerCreate(&s, 0, 0, 0), kScalerOk);
  if (s == nullptr) return out;
  if (window_lines == 0) window_lines = dh;
  for (uint32_t y0 = 0; y0 < dh; y0 += window_lines) {
    const uint32_t wh = dh - y0 < window_lines ? dh - y0 : window_lines;
    EXPECT_EQ(ScalerSetGeometry(s, src.w, src.h, dw, dh, src.ch, src.ch * 8, 0, 2), kScalerOk);
    uint32_t first = 0, below = 0, cols = 0, lines = 0;
    EXPECT_EQ(ScalerSetWindow(s, 0, y0, dw, wh, &first, &below, &cols, &lines), kScalerOk);
    uint32_t sy = src.h - below - lines;
    const uint32_t end = sy + lines;
    const uint8_t* line = &src.px[(static_cast<size_t>(sy) * src.w + first) * src.ch];
    uint32_t oy = y0;
    for (uint32_t guard = 0; guard < 4 * (dh + src.h) + 64; ++guard) {
      const int r = ScalerProcessLine(s, line, &out.px[static_cast<size_t>(oy < dh ? oy : dh - 1) * dw * src.ch]);
      if (r == kScalerDone) break;
      EXPECT_TRUE(r >= 1 && r <= 3) << r;
      if (r < 1 || r > 3) break;
      line = nullptr;
      if (r & 1) {
        ++sy;
        EXPECT_LT(sy, end) << "asked past the supplied lines";
        if (sy >= end) break;
        line = &src.px[(static_cast<size_t>(sy) * src.w + first) * src.ch];
      }
      if (r & 2) ++oy;
    }
    EXPECT_EQ(oy, y0 + wh);
    ScalerRelease(s);
  }
  if (keep != nullptr) *keep = s;
  else ScalerDestroy(s);
  return out;
}
