// Generated 64 x 64 RGB tiles of the content classes a page holds: blank, flat blocks,
// text, anti-aliased line art, photo, gradient and pixel noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace achd_test {

inline constexpr int kContentClasses = 7;
inline const char* const kClasses[] = {"blank", "flat-blocks", "text", "line-art", "photo", "gradient", "noise"};

inline uint8_t clamp8(double v) { return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

inline std::vector<uint8_t> class_tile(int k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> t(64 * 64 * 3, 255);
  auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= 64 || y >= 64) return;
    uint8_t* p = &t[(y * 64 + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  };
  switch (k) {
    case 0: break;
    case 1:
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
          const uint32_t c = ((x / 16) + (y / 32) * 4 + seed) % 5;
          set(x, y, static_cast<uint8_t>(40 * c), static_cast<uint8_t>(200 - 30 * c), 90);
        }
      break;
    case 2:  // glyph-like strokes
      for (int s = 0; s < 10; ++s) {
        const int x0 = static_cast<int>(rng() % 60), y0 = static_cast<int>(rng() % 50), h = 6 + static_cast<int>(rng() % 10);
        for (int y = y0; y < y0 + h; ++y) set(x0, y, 0, 0, 0), set(x0 + 1, y, 0, 0, 0);
        for (int x = x0; x < x0 + 5; ++x) set(x, y0 + h / 2, 0, 0, 0);
      }
      break;
    case 3:  // anti-aliased diagonal lines
      for (int l = 0; l < 4; ++l) {
        const double a = 0.3 + 0.4 * l + (seed % 7) * 0.05, c = l * 12.0;
        for (int y = 0; y < 64; ++y)
          for (int x = 0; x < 64; ++x) {
            const double d = std::fabs(y - a * x - c);
            if (d < 2.0) {
              const uint8_t v = clamp8(255 * (d / 2.0));
              uint8_t* p = &t[(y * 64 + x) * 3];
              p[0] = std::min(p[0], v), p[1] = std::min(p[1], v), p[2] = std::min<uint8_t>(p[2], clamp8(v + 40));
            }
          }
      }
      break;
    case 4:
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
          for (int c = 0; c < 3; ++c) {
            const double v = 128 + 60 * std::sin((x + seed) / 7.0 + c) * std::cos(y / 9.0 - c) +
                             (static_cast<int>(rng() % 256) - 128) / 8.0;
            t[(y * 64 + x) * 3 + c] = clamp8(v);
          }
      break;
    case 5:
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) set(x, y, clamp8(x * 4), clamp8(y * 4), clamp8((x + y + seed) * 2));
      break;
    case 6:
      for (uint8_t& b : t) b = static_cast<uint8_t>(rng());
      break;
  }
  return t;
}

}  // namespace achd_test
