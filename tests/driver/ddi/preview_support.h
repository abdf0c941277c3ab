// Test side of the preview files: a previewer that makes the file and its 48-byte header,
// and a BMP reader written from the file format alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win_path.h"

// The previewer's side: it creates the file, writes the header and, between pages, moves the
// offsets where the next page goes.
class Previewer {
 public:
  explicit Previewer(std::u16string win_path) : win_(std::move(win_path)), host_(WinPathToHost(win_)) {}

  const std::u16string& Path() const { return win_; }
  const std::string& Host() const { return host_; }

  // A new file of size bytes (at least the header) with the header's offsets.
  void Create(uint32_t record, uint32_t image, uint64_t size = 0, const char* magic = "ZRPV") {
    std::string bytes(std::max<uint64_t>(size, 48), '\0');
    std::memcpy(bytes.data(), magic, 4);
    for (int i = 4; i < 20; ++i) bytes[i] = static_cast<char>(0xA0 + i);  // the previewer's own fields
    for (int i = 28; i < 48; ++i) bytes[i] = static_cast<char>(0xB0 + i);
    Put32(&bytes, 20, record);
    Put32(&bytes, 24, image);
    std::ofstream(host_, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Moves the offsets in the existing file (the rest of it stays).
  void MoveOffsets(uint32_t record, uint32_t image) {
    std::string bytes = Bytes();
    Put32(&bytes, 20, record);
    Put32(&bytes, 24, image);
    std::ofstream(host_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Bytes() const {
    std::ifstream in(host_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static void Put32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
  }
  static uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
  }
  static uint16_t Get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
  }

 private:
  std::u16string win_;
  std::string host_;
};

// A BMP as its fields say, with its pixels as (r, g, b) top row first.
struct Bmp {
  bool ok = false;
  std::string error;
  uint32_t file_size = 0, data_offset = 0, header_size = 0;
  int32_t width = 0, height = 0;
  uint16_t planes = 0, bits = 0;
  uint32_t compression = 0, image_size = 0, res_x = 0, res_y = 0, used = 0, important = 0;
  uint32_t row_bytes = 0;
  std::vector<uint32_t> palette;  // 0xRRGGBB
  std::vector<uint32_t> pixels;   // 0xRRGGBB, top-down
  std::vector<uint32_t> indexes;  // palette indexes for bits <= 8, top-down
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Reads a BMP starting at offset of bytes (bottom-up rows, uncompressed, 1/4/8/24 bits).
inline Bmp ReadBmp(const std::string& bytes, size_t offset) {
  Bmp b;
  auto fail = [&b](const char* why) {
    b.error = why;
    return b;
  };
  if (bytes.size() < offset + 54) return fail("short");
  const std::string s = bytes.substr(offset);
  if (s[0] != 'B' || s[1] != 'M') return fail("magic");
  b.file_size = Previewer::Get32(s, 2);
  if (Previewer::Get32(s, 6) != 0) return fail("reserved");
  b.data_offset = Previewer::Get32(s, 10);
  b.header_size = Previewer::Get32(s, 14);
  b.width = static_cast<int32_t>(Previewer::Get32(s, 18));
  b.height = static_cast<int32_t>(Previewer::Get32(s, 22));
  b.planes = Previewer::Get16(s, 26);
  b.bits = Previewer::Get16(s, 28);
  b.compression = Previewer::Get32(s, 30);
  b.image_size = Previewer::Get32(s, 34);
  b.res_x = Previewer::Get32(s, 38);
  b.res_y = Previewer::Get32(s, 42);
  b.used = Previewer::Get32(s, 46);
  b.important = Previewer::Get32(s, 50);
  if (b.header_size != 40 || b.planes != 1 || b.compression != 0 || b.width <= 0 || b.height <= 0) {
    return fail("info header");
  }
  const uint32_t entries = b.bits <= 8 ? (1u << b.bits) : 0;
  if (b.data_offset != 54 + 4 * entries) return fail("data offset");
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t e = 54 + 4 * i;
    b.palette.push_back(static_cast<uint8_t>(s[e + 2]) << 16 | static_cast<uint8_t>(s[e + 1]) << 8 |
                        static_cast<uint8_t>(s[e]));
  }
  b.row_bytes = ((b.bits * static_cast<uint32_t>(b.width) + 31) / 32) * 4;
  if (s.size() < b.data_offset + static_cast<uint64_t>(b.row_bytes) * b.height) return fail("rows cut short");
  for (int y = 0; y < b.height; ++y) {
    const size_t row = b.data_offset + static_cast<size_t>(b.height - 1 - y) * b.row_bytes;  // bottom-up
    for (int x = 0; x < b.width; ++x) {
      uint32_t v = 0;
      switch (b.bits) {
        case 1: v = (static_cast<uint8_t>(s[row + x / 8]) >> (7 - x % 8)) & 1; break;
        case 4: v = (static_cast<uint8_t>(s[row + x / 2]) >> (x % 2 == 0 ? 4 : 0)) & 0xF; break;
        case 8: v = static_cast<uint8_t>(s[row + x]); break;
        case 24:
          v = static_cast<uint8_t>(s[row + 3 * x + 2]) << 16 | static_cast<uint8_t>(s[row + 3 * x + 1]) << 8 |
              static_cast<uint8_t>(s[row + 3 * x]);
          break;
        default: return fail("bit count");
      }
      if (b.bits <= 8) {
        b.indexes.push_back(v);
        b.pixels.push_back(b.palette[v]);
      } else {
        b.pixels.push_back(v);
      }
    }
  }
  b.ok = true;
  return b;
}

// Where BMP pixel (column c, row r from the top) comes from on the page: the BMP rows are
// the page's rows (orientation 0) or its columns read from the bottom up (1); bit 1 reverses
// both directions.
inline void ExpectedPagePoint(uint32_t orientation, int64_t iw, int64_t ih, int64_t c, int64_t r, int64_t* x, int64_t* y) {
  int64_t w = (orientation & 1) != 0 ? ih : iw, h = (orientation & 1) != 0 ? iw : ih;
  if ((orientation & 2) != 0) {
    c = w - 1 - c;
    r = h - 1 - r;
  }
  if ((orientation & 1) == 0) {
    *x = c, *y = r;
  } else {
    *x = r, *y = ih - 1 - c;
  }
}

// Black or white by the grey of a pixel (r, g, b), at the middle.
inline bool IsDark(uint32_t rgb) {
  const uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, bl = rgb & 0xFF;
  return r + g + bl < 3 * 128;
}
