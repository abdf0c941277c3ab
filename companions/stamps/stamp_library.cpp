// Stamp bitmaps for form overlays, served as bitmap resources (packed 1-bit DIBs, rows
// bottom-up). Each stamp kind has three variants of growing width; every stamp is a frame
// with diagonal hatching whose period tells the kind, so a test can tell them apart.
#include <cstdint>
#include <cstring>

#include "platform/win_user_gdi.h"

namespace {

constexpr uint32_t kKinds[5] = {1, 2, 3, 4, 7};
constexpr uint32_t kFirstId[5] = {29001, 29004, 29007, 29010, 29019};  // variant 2; variant 0 is +2
constexpr uint32_t kStamps = 15;
constexpr uint32_t kMaxWidth = 64, kMaxHeight = 32;
constexpr uint32_t kMaxBytes = 40 + 8 + (kMaxWidth / 8) * kMaxHeight;

struct Stamps {
  uint8_t data[kStamps][kMaxBytes];
  PlatformResource table[kStamps + 1];
};

// Width and height of a stamp: wider with the variant, taller with the kind.
void StampSize(uint32_t kind_index, uint32_t variant, uint32_t* width, uint32_t* height) {
  *width = 32 + 16 * variant;
  *height = 12 + 4 * kind_index;
}

uint32_t Build(uint8_t* out, uint32_t kind_index, uint32_t variant) {
  uint32_t width = 0, height = 0;
  StampSize(kind_index, variant, &width, &height);
  const uint32_t stride = ((width + 31) / 32) * 4;
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = static_cast<LONG>(width);
  h.biHeight = static_cast<LONG>(height);
  h.biPlanes = 1;
  h.biBitCount = 1;
  h.biCompression = BI_RGB;
  h.biSizeImage = stride * height;
  h.biClrUsed = 2;
  std::memcpy(out, &h, sizeof h);
  const RGBQUAD colours[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  std::memcpy(out + sizeof h, colours, sizeof colours);
  uint8_t* rows = out + sizeof h + sizeof colours;
  std::memset(rows, 0, stride * height);
  const uint32_t period = kind_index + 3;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows + (height - 1 - y) * stride;  // bottom-up
    for (uint32_t x = 0; x < width; ++x) {
      const bool frame = x == 0 || y == 0 || x == width - 1 || y == height - 1;
      if (frame || (x + y) % period == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return sizeof h + sizeof colours + stride * height;
}

// Static storage, not the heap: the library is loaded and freed for every overlay.
Stamps g_stamps;

const Stamps& All() {
  static const bool built = [] {
    uint32_t n = 0;
    for (uint32_t k = 0; k < 5; ++k) {
      for (uint32_t variant = 0; variant < 3; ++variant, ++n) {
        const uint32_t size = Build(g_stamps.data[n], k, variant);
        g_stamps.table[n] = {kResourceTypeBitmap, kFirstId[k] + 2 - variant, g_stamps.data[n], size};
      }
    }
    g_stamps.table[kStamps] = {0, 0, nullptr, 0};
    return true;
  }();
  (void)built;
  return g_stamps;
}

static_assert(kKinds[4] == 7);

}  // namespace

extern "C" __attribute__((visibility("default"))) const PlatformResource* RarivaResourceTable() {
  return All().table;
}
