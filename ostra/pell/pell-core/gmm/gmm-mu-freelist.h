// The MU allocator's per-channel free list: two skip lists over the same in-place
// nodes, in address order and in size order (size, then address). Taking is best
// fit and cuts from the upper end of the chosen range so the node stays put;
// giving back joins a range with its free neighbours.
//
// A tagged list (the MU's) drops the address order: every range of its regions, free or
// used, carries boundary tags in the upper bits of the u32 after its size word, and a
// free range repeats its size in its last 8 bytes, so a freed range finds both
// neighbours without a search. Ranges of the 512 smallest sizes (72 to 4160 bytes in
// 8-byte steps) sit in one bin a size, each bin a pairing heap in address order (with
// the ranges given back since the bin's last take pending beside it) found through a
// two-level bitmap; every other range is linked in one skip list in size order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Smallest range the list handles: a request below it is served as this much.
inline constexpr uint64_t kGmmFreeMinRange = 72;
// Node bytes before the links: the u64 size.
inline constexpr uint64_t kGmmFreeNodeBase = 8;
// Bytes of a node of level L: 24 + 16 * L.
inline constexpr uint64_t kGmmFreeNodeBytes0 = 24;

// Boundary tags of a tagged list's ranges (a used MU block keeps its channel in the low
// 16 bits of the same word).
inline constexpr uint32_t kGmmTagFree = 1u << 31;      // the range is a free node
inline constexpr uint32_t kGmmTagLast = 1u << 30;      // the range ends where its region ends
inline constexpr uint32_t kGmmTagPrevFree = 1u << 29;  // the range below is free (its size ends 8 bytes before)
inline constexpr uint32_t kGmmTagBits = 0xFFFF0000;
// The tag word's two halves lie in bytes of their own: the owner of a used block reads its
// channel half without the allocator's lock while a neighbour's free or take, under the
// lock, writes only the flag half.
inline constexpr size_t kGmmTagWordOffset = 8;
inline constexpr size_t kGmmChannelHalfOffset = kGmmTagWordOffset + (std::endian::native == std::endian::little ? 0 : 2);
inline constexpr size_t kGmmFlagHalfOffset = kGmmTagWordOffset + (std::endian::native == std::endian::little ? 2 : 0);

// Exact-size bins of a tagged list: ranges of 72 to 72 + 8 * (kGmmFreeBins - 1) bytes.
inline constexpr int kGmmFreeBins = 512;

struct GMM_FreeHead {
  uint64_t fn_Size;          // always 0
  void* fn_Links[16][2];     // per level: first node in address order, in size order
};

// What every take and give-back reads comes first, on as few cache lines as it fits.
struct GMM_FreeList {
  int32_t fl_TopLevel;       // highest level index in use, 0 when empty
  uint32_t fl_Tagged;        // 1: boundary tags, size order only
  uint32_t fl_Rng;           // level source of a tagged list
  uint64_t fl_BinWords;                    // tagged: bit w set when fl_BinMask[w] is not 0
  uint64_t fl_BinMask[kGmmFreeBins / 64];  // tagged: bit j set when bin j (ranges of 72 + 8j bytes) holds one
  GMM_FreeHead fl_Head;
  void* fl_Bins[kGmmFreeBins];             // tagged: root (lowest address) of each bin's heap
};

// Empties the list.
void gmm_freelist_init(GMM_FreeList* list);
// Empties the list and makes it a tagged one: every range it is given must then come
// from gmm_freelist_add_region or from a take, with the tag bits of its header word kept.
void gmm_freelist_init_tagged(GMM_FreeList* list);

// Gives a new region [address, address + bytes) to the list; nothing of the list lies
// next to it. Returns its node.
void* gmm_freelist_add_region(GMM_FreeList* list, void* address, uint64_t bytes);

// True when address lies within a free range or at its end.
bool gmm_freelist_contains(GMM_FreeList* list, const void* address);

// Best-fit take of max(bytes, 72): returns the range's address and stores its size
// in *taken (the whole range when the remainder could not hold a node), or null.
void* gmm_freelist_take(GMM_FreeList* list, uint64_t bytes, uint64_t* taken);

// Gives [address, address + bytes) back, joining free neighbours; returns the node
// that now holds the range.
void* gmm_freelist_insert(GMM_FreeList* list, void* address, uint64_t bytes);

// Grows or shrinks the used range [block, block + old) in place against its upper
// free neighbour; *result gets the range's new size. Null (nothing changed) when a
// growth cannot be met in place.
void* gmm_freelist_resize(GMM_FreeList* list, void* block, uint64_t old_bytes,
                          uint64_t new_bytes, uint64_t* result);

// Unlinks a node from both orders.
void gmm_freelist_remove(GMM_FreeList* list, void* node);

// *largest = size of the largest range (0 when empty); *limit (optional) = 0x7fffffff.
// Nothing is written when largest is null.
void gmm_freelist_largest(GMM_FreeList* list, uint64_t* largest, uint64_t* limit);

// Sum of all range sizes.
uint64_t gmm_freelist_total(GMM_FreeList* list);

// Checks both orders and their sums; prints the first failure to GIO_std_err and
// returns false.
bool gmm_freelist_debug_integrity_check(GMM_FreeList* list);

// Test seam: while pinned, every new node of every list takes level 0, so that which
// remainders go to the caller whole depends on nothing random.
void gmm_freelist_pin_levels(bool pinned);
