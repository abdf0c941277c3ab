// Synthetic sources for the photo-correction tests: a photo-like scene (sky gradient,
// skin tones, foliage texture with noise, deep shadow, white highlight, sharp edges) and a
// graphic of flat areas. Pixels are R, G, B bytes, row after row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "driver/imaging/photo_corr.h"

struct PhotoScene {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  uint8_t* at(int x, int y) { return &rgb[3 * (static_cast<size_t>(y) * width + x)]; }
};

inline PhotoScene MakePhotoScene(int width, int height, uint32_t seed) {
  PhotoScene s{width, height, std::vector<uint8_t>(3 * static_cast<size_t>(width) * height)};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-1000, 1000);
  auto put = [&](int x, int y, double r, double g, double b, int amount) {
    uint8_t* p = s.at(x, y);
    const double v[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(v[c] + noise(rng) * amount / 1000.0, 0.0, 255.0));
  };
  for (int y = 0; y < height; ++y) {
    const double fy = static_cast<double>(y) / height;
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      const double sx = (fx - 0.3) / 0.12, sy = (fy - 0.55) / 0.18;
      const double hx = (fx - 0.8) * width, hy = (fy - 0.15) * height, hr = 0.04 * width;
      const double glow = (hx * hx + hy * hy) / (hr * hr);
      if (glow < 1) {
        put(x, y, 254 - 40 * glow, 254 - 40 * glow, 250 - 45 * glow, 2);  // white highlight, soft rim
      } else if (fx >= 0.6 && fx < 0.6 + 6.0 / width && fy >= 0.3) {
        put(x, y, 60, 50, 40, 4);  // a pole with sharp edges
      } else if (sx * sx + sy * sy < 1) {
        const double shade = 1.0 - 0.25 * (sx + sy);  // lit from the upper left
        put(x, y, 215 * shade, 170 * shade, 140 * shade, 6);  // skin
      } else if (fx >= 0.75 && fy >= 0.8) {
        put(x, y, 12, 12, 14, 5);  // deep shadow
      } else if (fy < 0.35) {
        const double t = fy / 0.35;
        put(x, y, 70 + 120 * t, 120 + 95 * t, 200 + 40 * t, 3);  // sky
      } else if (fy < 0.6) {
        put(x, y, 110 + 30 * fx, 130, 90, 12);  // hills
      } else {
        const double leaf = (x * 7 + y * 13) % 23 / 23.0;
        put(x, y, 40 + 50 * leaf, 100 + 50 * leaf, 30 + 30 * leaf, 25);  // foliage
      }
    }
  }
  return s;
}

inline PhotoScene MakeGraphicScene(int width, int height) {
  PhotoScene s{width, height, std::vector<uint8_t>(3 * static_cast<size_t>(width) * height, 255)};
  const uint8_t colours[4][3] = {{200, 40, 40}, {40, 160, 60}, {50, 80, 200}, {230, 200, 40}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = s.at(x, y);
      const int band = (x * 4) / width;
      if (y > height / 4 && y < 3 * height / 4) std::copy(colours[band], colours[band] + 3, p);
      if (y % 40 < 4 && x % 100 < 60) p[0] = p[1] = p[2] = 0;  // bars of text
    }
  }
  return s;
}

// Gathers the scene as the drawing hooks sample a source.
inline void GatherScene(PhotoCorrContext* ctx, const PhotoScene& s) {
  PhotoCorrGatherImage(ctx, s.rgb.data(), static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height),
                       static_cast<ptrdiff_t>(3) * s.width, kPhotoPixelRGB);
}
