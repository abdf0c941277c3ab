// A stamp library for the overlay tests: a 16 x 3 stamp under the id of kind 1 variant 0 and
// a 7-pixel-wide one under kind 1 variant 1, as packed 1-bit DIBs (rows bottom-up).
#include <cstdint>
#include <cstring>

#include "platform/win_user_gdi.h"

namespace {

struct Dib {
  BITMAPINFOHEADER header;
  RGBQUAD colours[2];
  uint8_t rows[3 * 4 * 4];
};

Dib Make(LONG width, LONG height, const uint8_t (*top_down)[2]) {
  Dib d{};
  d.header.biSize = sizeof d.header;
  d.header.biWidth = width;
  d.header.biHeight = height;
  d.header.biPlanes = 1;
  d.header.biBitCount = 1;
  d.header.biCompression = BI_RGB;
  d.header.biClrUsed = 2;
  d.colours[1] = {255, 255, 255, 0};
  for (LONG y = 0; y < height; ++y) std::memcpy(d.rows + (height - 1 - y) * 4, top_down[y], 2);
  return d;
}

constexpr uint8_t kWide[3][2] = {{0x80, 0x01}, {0x40, 0x02}, {0x20, 0x04}};
constexpr uint8_t kNarrow[4][2] = {{0xFE, 0}, {0xFE, 0}, {0xFE, 0}, {0xFE, 0}};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PlatformResource* RarivaResourceTable() {
  static const Dib wide = Make(16, 3, kWide);
  static const Dib narrow = Make(7, 4, kNarrow);
  static const PlatformResource table[] = {{kResourceTypeBitmap, 29003, &wide, sizeof wide},
                                           {kResourceTypeBitmap, 29002, &narrow, sizeof narrow},
                                           {0, 0, nullptr, 0}};
  return table;
}
