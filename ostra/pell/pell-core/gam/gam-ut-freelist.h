// The free list of the standard GAM: the free byte ranges of all its regions in two
// skip lists over the same in-place nodes (address order; size, then address).
// Taking is best fit from the lower end of the range; giving back joins neighbours.
#pragma once

#include <cstdint>

// Smallest range the list handles: a request below it is served as this much.
inline constexpr uint64_t kGamFreeMinRange = 80;
// Node bytes before the links: size and the external form's range address.
inline constexpr uint64_t kGamFreeNodeBase = 16;
// Largest usable size reported by gam_ut_freelist_largest's limit.
inline constexpr uint64_t kGamFreeLargestLimit = 0x7ffffff0;

struct GAM_FreeHead {
  uint64_t fn_Size;        // always 0
  uint64_t fn_Address;     // always 0
  void* fn_Links[16][2];   // per level: first node in address order, in size order
};

using GAM_FreeNodeAlloc = void* (*)(void* context, uint64_t bytes);
using GAM_FreeNodeFree = void (*)(void* context, void* node);

struct GAM_FreeList {
  int32_t gfl_TopLevel;            // highest level index in use, 0 when empty
  GAM_FreeNodeAlloc gfl_NodeAlloc; // null for in-place nodes
  GAM_FreeNodeFree gfl_NodeFree;
  void* gfl_Context;
  GAM_FreeHead gfl_Head;
  // Highest level a new node may take. Callers that always take whole blocks set
  // it with gam_ut_freelist_limit_nodes so a remainder of one block can always hold
  // its node; otherwise a cut would hand out more than was asked for.
  int32_t gfl_LevelCap;
};

// Empty list with in-place nodes.
void gam_ut_freelist_init(GAM_FreeList* list);

// Limits new nodes to at most `bytes` of header (at least level 0).
void gam_ut_freelist_limit_nodes(GAM_FreeList* list, uint64_t bytes);

// Best-fit take of max(bytes, 80) from the lower end of a range; null when none fits.
// The whole range is taken when the remainder could not hold its node or 80 bytes.
void* gam_ut_freelist_take(GAM_FreeList* list, uint64_t bytes);

// Gives [address, address + bytes) back, joining free neighbours; returns the node
// that now holds the range.
void* gam_ut_freelist_insert(GAM_FreeList* list, void* address, uint64_t bytes);

// Unlinks a node from both orders.
void gam_ut_freelist_remove(GAM_FreeList* list, void* node);

// Takes exactly [address, address + bytes) out of the free range that holds it;
// null when no free range holds all of it. Leftovers under 80 bytes are dropped.
void* gam_ut_freelist_take_at(GAM_FreeList* list, uint64_t bytes, void* address);

// Grows or shrinks in place a block whose first u64 holds its size; null when a
// growth cannot be met.
void* gam_ut_freelist_resize(GAM_FreeList* list, void* block, uint64_t old_bytes,
                             uint64_t new_bytes);

// *usable = largest range less 8 bytes, rounded down to 8 (0 when empty);
// *limit (optional) = 0x7ffffff0. Nothing is written when usable is null.
void gam_ut_freelist_largest(GAM_FreeList* list, uint64_t* usable, uint64_t* limit);

// Bytes of the largest free range (0 when empty).
uint64_t gam_ut_freelist_largest_range(GAM_FreeList* list);

// Checks both orders and their sums; prints the first failure and returns false.
bool gam_ut_freelist_debug_integrity_check(GAM_FreeList* list);
