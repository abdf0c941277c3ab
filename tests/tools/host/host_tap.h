// The engine input a host run wrote with --tap: its first page read back, where two pages
// differ, and the page as a PNG for a person to look at.
#pragma once

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arr_tapo/tapo.h"
#include "driver/tap/tapo_tap.h"
#include "tests/tools/host/host_run.h"

// One page of a tap file: its header and rows.
struct TapPage {
  TapoTapPage head{};
  std::vector<uint8_t> rows;
  uint32_t Bpp() const { return head.ttp_Format == TAPO_FORMAT_GREY ? 1 : 3; }
  const uint8_t* At(uint32_t x, uint32_t y) const { return &rows[size_t(y) * head.ttp_RowStep + size_t(x) * Bpp()]; }
  bool Ink(uint32_t x, uint32_t y) const {
    const uint8_t* p = At(x, y);
    for (uint32_t c = 0; c < Bpp(); ++c)
      if (p[c] != 0xFF) return true;
    return false;
  }
};

inline bool ReadFirstTapPage(const std::string& path, TapPage* out) {
  const std::string all = HostSlurp(path);
  if (all.size() < sizeof(TapoTapPage)) return false;
  std::memcpy(&out->head, all.data(), sizeof out->head);
  if (std::memcmp(out->head.ttp_Magic, kTapoTapMagic, 4) != 0) return false;
  const size_t n = size_t(out->head.ttp_RowStep) * out->head.ttp_Height;
  if (all.size() < sizeof(TapoTapPage) + n) return false;
  out->rows.assign(all.begin() + sizeof(TapoTapPage), all.begin() + std::ptrdiff_t(sizeof(TapoTapPage) + n));
  return true;
}

struct TapBox {
  uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;  // x1, y1 past the last
  bool Empty() const { return x1 == 0; }
};

// Where the two pages differ (same geometry asserted by the caller).
inline TapBox TapDifferences(const TapPage& a, const TapPage& b) {
  TapBox box;
  for (uint32_t y = 0; y < a.head.ttp_Height; ++y)
    for (uint32_t x = 0; x < a.head.ttp_Width; ++x)
      if (std::memcmp(a.At(x, y), b.At(x, y), a.Bpp()) != 0) {
        box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x + 1), box.y1 = std::max(box.y1, y + 1);
      }
  return box;
}

// The page as an 8-bit RGB or grey PNG (libpng); false when the file cannot be written.
inline bool WriteTapPng(const TapPage& page, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    const bool grey = page.Bpp() == 1;
    png_init_io(png, f);
    png_set_IHDR(png, info, page.head.ttp_Width, page.head.ttp_Height, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(page.head.ttp_Width) * page.Bpp());
    for (uint32_t y = 0; y < page.head.ttp_Height; ++y) {
      std::memcpy(row.data(), page.At(0, y), row.size());
      if (page.head.ttp_Format == TAPO_FORMAT_BGR)
        for (size_t i = 0; i + 2 < row.size(); i += 3) std::swap(row[i], row[i + 2]);
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
  return std::fclose(f) == 0 && ok;
}
