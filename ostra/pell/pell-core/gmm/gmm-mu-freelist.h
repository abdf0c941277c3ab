// The MU allocator's per-channel free list: two skip lists over the same in-place
// nodes, in address order and in size order (size, then address). Taking is best
// fit and cuts from the upper end of the chosen range so the node stays put;
// giving back joins a range with its free neighbours.
#pragma once

#include <cstdint>

// Smallest range the list handles: a request below it is served as this much.
inline constexpr uint64_t kGmmFreeMinRange = 72;
// Node bytes before the links: the u64 size.
inline constexpr uint64_t kGmmFreeNodeBase = 8;
// Bytes of a node of level L: 24 + 16 * L.
inline constexpr uint64_t kGmmFreeNodeBytes0 = 24;

struct GMM_FreeHead {
  uint64_t fn_Size;          // always 0
  void* fn_Links[16][2];     // per level: first node in address order, in size order
};

struct GMM_FreeList {
  int32_t fl_TopLevel;       // highest level index in use, 0 when empty
  GMM_FreeHead fl_Head;
};

// Empties the list.
void gmm_freelist_init(GMM_FreeList* list);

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
