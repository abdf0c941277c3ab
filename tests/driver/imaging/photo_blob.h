// Option blobs for the second-stage tests and the fuzz seeds: classes of entries, each
// entry with its curve records, laid out with the length in front and the checksum last.
#pragma once

#include <cstdint>
#include <vector>

struct BlobEntry {
  uint8_t threshold;  // against the weighted share / 100
  uint8_t value;      // g
  std::vector<std::vector<uint8_t>> records;
};

struct BlobClass {
  uint8_t threshold;  // against the top level
  std::vector<BlobEntry> entries;
};

inline std::vector<uint8_t> PowerRecord(uint8_t threshold) { return {threshold, 1}; }
inline std::vector<uint8_t> KneeRecord(uint8_t threshold, uint8_t knee) { return {threshold, 2, knee}; }
// Six coefficients (mantissa, exponent): 24-bit mantissa high byte first, 8-bit exponent.
inline std::vector<uint8_t> PolyRecord(uint8_t threshold, const int32_t (&m)[6], const int8_t (&e)[6]) {
  std::vector<uint8_t> r = {threshold, 3};
  for (int k = 0; k < 6; ++k) {
    const uint32_t v = static_cast<uint32_t>(m[k]) & 0xFFFFFF;
    r.push_back(static_cast<uint8_t>(v >> 16));
    r.push_back(static_cast<uint8_t>(v >> 8));
    r.push_back(static_cast<uint8_t>(v));
    r.push_back(static_cast<uint8_t>(e[k]));
  }
  return r;
}

inline void SealBlob(std::vector<uint8_t>* b) {
  const size_t len = b->size() + 1;
  (*b)[0] = static_cast<uint8_t>(len);
  (*b)[1] = static_cast<uint8_t>(len >> 8);
  uint32_t sum = 0;
  for (uint8_t v : *b) sum += v;
  b->push_back(static_cast<uint8_t>(sum));
}

inline std::vector<uint8_t> MakeBlob(uint8_t dark_weight, uint8_t lo, uint8_t hi, const std::vector<BlobClass>& classes) {
  std::vector<uint8_t> b = {0, 0, dark_weight, lo, hi, static_cast<uint8_t>(classes.size())};
  for (const BlobClass& c : classes) b.push_back(static_cast<uint8_t>(c.entries.size()));
  for (const BlobClass& c : classes) {
    for (const BlobEntry& e : c.entries) b.push_back(static_cast<uint8_t>(e.records.size()));
  }
  for (const BlobClass& c : classes) b.push_back(c.threshold);
  for (const BlobClass& c : classes) {
    for (const BlobEntry& e : c.entries) {
      b.push_back(e.threshold);
      b.push_back(e.value);
    }
  }
  for (const BlobClass& c : classes) {
    for (const BlobEntry& e : c.entries) {
      for (const auto& r : e.records) b.insert(b.end(), r.begin(), r.end());
    }
  }
  SealBlob(&b);
  return b;
}
