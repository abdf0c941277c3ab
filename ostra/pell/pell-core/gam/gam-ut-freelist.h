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
// Serves both forms.
bool gam_ut_freelist_debug_integrity_check(GAM_FreeList* list);

// ---- external form: nodes outside the ranges they describe ----------------------------
// Each node, {size, range address, a pair of links per level}, of 32 + 16 × level bytes,
// is asked of node_alloc(context, bytes) and handed back with node_free(context, node).
// Ranges have no least size, and nothing is ever written into them.

// Empty list of the external form.
void gam_ut_freelist_init_external(GAM_FreeList* list, GAM_FreeNodeAlloc node_alloc, GAM_FreeNodeFree node_free,
                                   void* context);
// Best-fit take of exactly `bytes` from the lower end of a range: the range's address
// advances; a range taken whole hands its node back. Null when none fits or bytes is 0.
void* gam_ut_freelist_ext_take(GAM_FreeList* list, uint64_t bytes);
// Gives [address, address + bytes) back, joining free neighbours (a node absorbed by a
// join is handed back); the node that now holds the range. Null, with nothing
// changed, when a new node is needed and node_alloc refuses, or bytes is 0.
void* gam_ut_freelist_ext_insert(GAM_FreeList* list, void* address, uint64_t bytes);
// Takes exactly [address, address + bytes) out of the free range that holds it, keeping
// both leftovers whatever their size; null, with nothing changed, when no range holds
// all of it or a node for the upper leftover cannot be had.
void* gam_ut_freelist_ext_take_at(GAM_FreeList* list, uint64_t bytes, void* address);
// Hands every node back; the list is empty after.
void gam_ut_freelist_ext_clear(GAM_FreeList* list);
