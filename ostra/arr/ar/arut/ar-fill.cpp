/*
 * Fills a run of memory with copies of one sample element. AR_fill looks the element size up in a
 * constant table: the 1-, 2-, 4- and 8-byte routines load the sample into a local first and then
 * store it count times, while any other size seeds the first element and grows the run from its
 * own filled part.
 */
#include "ostra/arr/ar/arut/ar-fill.h"

#include <cstring>

namespace {

// memcpy stores: the compiler may not assume alignment of dst or sample.
template <typename T>
uint64_t fill_sized(void* dst, const void* sample, uint64_t count) {
  T value;
  std::memcpy(&value, sample, sizeof value);
  auto* out = static_cast<unsigned char*>(dst);
  for (uint64_t i = 0; i < count; ++i) std::memcpy(out + i * sizeof value, &value, sizeof value);
  return static_cast<uint64_t>(value);
}

}  // namespace

void* ar_fill_any(void* dst, const void* sample, uint32_t size, uint32_t count) {
  if (count == 0 || size == 0) return dst;
  auto* out = static_cast<unsigned char*>(dst);
  // The sample may overlap the destination.
  std::memmove(out, sample, size);
  uint64_t filled = size;
  uint64_t rest = static_cast<uint64_t>(count) * size - size;
  // Each pass doubles the filled part, and the last copy takes at most that much, so source and
  // target never overlap. Size 3 and count 5 leave 12 bytes: copies of 3 and 6, then a tail of 3.
  while (rest > filled) {
    std::memcpy(out + filled, out, filled);
    rest -= filled;
    filled *= 2;
  }
  std::memcpy(out + filled, out, rest);
  return dst;
}

uint64_t ar_fill_1(void* dst, const void* sample, uint64_t count) {
  const unsigned char value = *static_cast<const unsigned char*>(sample);
  std::memset(dst, value, count);
  return value;
}

uint64_t ar_fill_2(void* dst, const void* sample, uint64_t count) {
  return fill_sized<uint16_t>(dst, sample, count);
}

uint64_t ar_fill_4(void* dst, const void* sample, uint64_t count) {
  return fill_sized<uint32_t>(dst, sample, count);
}

uint64_t ar_fill_8(void* dst, const void* sample, uint64_t count) {
  return fill_sized<uint64_t>(dst, sample, count);
}

const AR_FillTable AR_FillBySize = {
    ar_fill_any,
    {nullptr, ar_fill_1, ar_fill_2, nullptr, ar_fill_4, nullptr, nullptr, nullptr, ar_fill_8},
};

void AR_fill(void* dst, const void* sample, uint32_t size, uint32_t count) {
  if (size < kArFillSizes && AR_FillBySize.afs_Sized[size] != nullptr) {
    AR_FillBySize.afs_Sized[size](dst, sample, count);
    return;
  }
  AR_FillBySize.afs_Any(dst, sample, size, count);
}
