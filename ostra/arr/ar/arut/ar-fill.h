// Fill by element size: replicates one sample element over a run, with dedicated
// fills for 1-, 2-, 4- and 8-byte elements and a general one for any other size.
#pragma once

#include <cstdint>

// General fill: count elements of size bytes, each a copy of sample. Returns dst.
using AR_FillAnyFn = void* (*)(void* dst, const void* sample, uint32_t size, uint32_t count);
// Sized fill: count elements of the entry's size. Returns the sample value.
using AR_FillSizedFn = uint64_t (*)(void* dst, const void* sample, uint64_t count);

inline constexpr uint32_t kArFillSizes = 9;  // sized entries are indexed by size below this

// The two signatures live in two typed tables. afs_Sized[0] and the entries of sizes 3,
// 5, 6 and 7 are empty: such sizes go through afs_Any.
struct AR_FillTable {
  AR_FillAnyFn afs_Any;
  AR_FillSizedFn afs_Sized[kArFillSizes];
};

extern const AR_FillTable AR_FillBySize;

// Doubling copies from dst's filled part: about log2(count) copy calls. The sample may
// lie anywhere, also inside dst.
void* ar_fill_any(void* dst, const void* sample, uint32_t size, uint32_t count);
uint64_t ar_fill_1(void* dst, const void* sample, uint64_t count);
// The 2-, 4- and 8-byte fills accept unaligned dst and sample.
uint64_t ar_fill_2(void* dst, const void* sample, uint64_t count);
uint64_t ar_fill_4(void* dst, const void* sample, uint64_t count);
uint64_t ar_fill_8(void* dst, const void* sample, uint64_t count);

// Looks the size up in AR_FillBySize and falls back to the general entry.
void AR_fill(void* dst, const void* sample, uint32_t size, uint32_t count);
