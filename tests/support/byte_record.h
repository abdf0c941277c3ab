// A 64-bit FNV-1a digest of output bytes, for record tests: a table of fixed inputs and the
// digests they gave, so that speed work on a kernel shows at once when any byte changes.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteRecord {
  uint64_t h = 14695981039346656037ull;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  void Add(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    Add(b, 4);
  }
};
