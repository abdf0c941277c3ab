// Memory footprint estimator: predicts what a set of objects will take from an
// allocator before they are allocated (item cost = size plus per-allocation overhead,
// raised to the minimum allocation and rounded to the alignment), in bytes or in whole
// allocator blocks.
#pragma once

#include <cstdint>

struct ARR_MemEstimator {
  uint64_t ame_BlockSize;        // bytes per allocator block; 1 when not estimating in blocks
  double ame_OverheadFactor;     // extra share of take_total and end-of-block loss; 0 after init
  uint64_t ame_UsablePerBlock;   // item bytes one block holds; 1 when not in blocks
  uint64_t ame_AlignMask;        // alignment - 1
  uint64_t ame_PerItemOverhead;  // max(allocation overhead, minimum allocation)
  uint64_t ame_Total;            // bytes estimated so far
  uint32_t ame_ItemCount;        // items charged (saturates)
  uint64_t ame_Pending;          // bytes added since take_total last ran
  uint64_t ame_MinItemSize;      // minimum allocation
};

// Sets the estimator up. block_size 0 estimates plain bytes; alignment 0 counts as 1.
// A block header that leaves no room in a block gives 0 usable bytes (no wrap).
void ARR_mem_estimator_init(ARR_MemEstimator* est, uint64_t initial_total, uint64_t block_header,
                            uint64_t alloc_overhead, uint64_t block_size, uint64_t alignment,
                            uint64_t min_alloc);

// Sets the overhead factor used by take_total and the usable-bytes estimate.
void ARR_mem_estimator_set_overhead_factor(ARR_MemEstimator* est, double factor);

// Charges count items of item_size bytes; a size of 0 charges nothing. Sums saturate.
void ARR_mem_estimator_add(ARR_MemEstimator* est, uint64_t count, uint64_t item_size);

// The bytes added since the last call, grown by the overhead factor; clears them.
uint64_t ARR_mem_estimator_take_total(ARR_MemEstimator* est);

// The total in whole blocks, in bytes (the total itself when not estimating in blocks).
uint64_t ARR_mem_estimator_blocks(const ARR_MemEstimator* est);

// Item bytes still available within budget bytes of whole blocks; 0 when none.
uint64_t ARR_mem_estimator_remaining(const ARR_MemEstimator* est, uint64_t budget);

// Total and pending back to 0.
void ARR_mem_estimator_reset(ARR_MemEstimator* est);

// Usable item bytes of one block less the expected end-of-block loss; at least 1 when
// a block has room for more than one byte.
uint64_t arr_mem_estimator_usable_per_block(const ARR_MemEstimator* est);
