#pragma once
// An independent model of pixel conversion for the converter tests: samples
// are read bit by bit, colour changes are worked out from what the colour
// models mean, and alpha handling from the four alpha flags.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ostra/convert/pixconv.h"

namespace ref {

// Writes the 24-bit values first, first + 1, ... as count three-byte pixels, high byte
// first: 4096 rows of 4096 cover every triple once.
inline void fill_triples(uint8_t* row, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = first + i;
    row[3 * i] = uint8_t(v >> 16);
    row[3 * i + 1] = uint8_t(v >> 8);
    row[3 * i + 2] = uint8_t(v);
  }
}

inline int bits_of(int code) { return code == 5 ? 32 : 1 << code; }
inline uint32_t max_of(int code) { return code == 5 ? 0 : (1u << bits_of(code)) - 1; }
inline bool packed(int code) { return code < 3; }

// Number of colour channels of a model.
inline int channels_of(int model) {
  switch (model) {
    case 0:
    case 1: return 3;
    case 2:
    case 5: return 1;
    default: return 4;
  }
}

// Sample of `bits` bits at absolute bit position pos of a row, most significant first.
inline uint32_t get_bits(const uint8_t* row, int64_t pos, int bits) {
  uint32_t v = 0;
  for (int j = 0; j < bits; ++j) {
    const int64_t p = pos + j;
    v = (v << 1) | ((row[p / 8] >> (7 - p % 8)) & 1u);
  }
  return v;
}
inline void put_bits(uint8_t* row, int64_t pos, int bits, uint32_t v) {
  for (int j = 0; j < bits; ++j) {
    const int64_t p = pos + j;
    const uint8_t m = static_cast<uint8_t>(1u << (7 - p % 8));
    if ((v >> (bits - 1 - j)) & 1u) {
      row[p / 8] |= m;
    } else {
      row[p / 8] &= static_cast<uint8_t>(~m);
    }
  }
}

// A raw sample at bit position pos: integer codes give the integer, float its bits.
inline uint32_t read_sample(const uint8_t* row, int64_t pos, int code, bool swap) {
  if (packed(code)) return get_bits(row, pos, bits_of(code));
  const uint8_t* p = row + pos / 8;
  if (code == 3) return p[0];
  if (code == 4) return swap ? (uint32_t(p[0]) << 8) | p[1] : (uint32_t(p[1]) << 8) | p[0];
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void write_sample(uint8_t* row, int64_t pos, int code, bool swap, uint32_t v) {
  if (packed(code)) return put_bits(row, pos, bits_of(code), v & max_of(code));
  uint8_t* p = row + pos / 8;
  if (code == 3) {
    p[0] = static_cast<uint8_t>(v);
  } else if (code == 4) {
    const uint8_t lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
    p[0] = swap ? hi : lo;
    p[1] = swap ? lo : hi;
  } else {
    std::memcpy(p, &v, 4);
  }
}
inline float as_float(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
inline uint32_t float_bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// Saturating truncation as the processor gives it (INT32_MIN when out of range).
inline int64_t trunc32(double x) {
  if (std::isnan(x) || x >= 2147483648.0 || x <= -2147483649.0) return INT32_MIN;
  return static_cast<int64_t>(std::trunc(x));
}
inline int64_t clampm(int64_t v, int64_t m) { return v < 0 ? 0 : (v > m ? m : v); }

struct Black {
  uint32_t mode = 0;  // 0 fraction, 1 byte table, 2 word table, 3 functions
  float fraction = 0.5f;
  const uint8_t* bytes = nullptr;
  const uint16_t* words = nullptr;
  float (*under)(float) = nullptr;
  float (*black)(float) = nullptr;
};

struct Format {
  int model;
  bool alpha, premultiplied;
  int code;
  bool swap;
};

// Reference conversion of one pixel's raw samples (colour in the model's order,
// alpha last when present) into the destination's raw samples.
std::vector<uint32_t> convert_pixel(const Format& s, const Format& d,
                                    const std::vector<uint32_t>& in, const Black& bg,
                                    const float* weights);

}  // namespace ref
