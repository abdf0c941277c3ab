/*
 * Predicts how many bytes a set of allocations will take by keeping running sums instead of a list
 * of items. Init fixes the per-item overhead, the rounding mask and the room in one block; each
 * add then charges a total and a pending sum. The block queries read the total, while take_total
 * drains the pending sum and leaves the total alone. Init has to run first, since it sets the
 * values the queries divide by.
 */
#include "ostra/arr/ar/arut/arr-mem-estimator.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr double kTwoTo64 = 18446744073709551616.0;

// Needs a mask of the form 2^n - 1: 13 with mask 7 gives 20 & ~7 = 16. Near the top it answers the
// largest multiple instead of wrapping to 0.
uint64_t round_up(uint64_t x, uint64_t mask) {
  return x > kU64Max - mask ? (kU64Max & ~mask) : (x + mask) & ~mask;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > kU64Max / b ? kU64Max : a * b;
}

// Truncating conversion that is defined for every double.
uint64_t to_u64(double v) {
  // The negated test also sends NaN to 0.
  if (!(v > 0.0)) return 0;
  if (v >= kTwoTo64) return kU64Max;
  return static_cast<uint64_t>(v);
}

// Item bytes per block as blocks and remaining use it.
uint64_t per_block(const ARR_MemEstimator* est) {
  return est->ame_ItemCount == 0 ? est->ame_UsablePerBlock
                                 : arr_mem_estimator_usable_per_block(est);
}

}  // namespace

void ARR_mem_estimator_init(ARR_MemEstimator* est, uint64_t initial_total, uint64_t block_header,
                            uint64_t alloc_overhead, uint64_t block_size, uint64_t alignment,
                            uint64_t min_alloc) {
  est->ame_Total = initial_total;
  est->ame_ItemCount = 0;
  est->ame_Pending = 0;
  est->ame_OverheadFactor = 0.0;
  // An alignment of 0 would make every rounded cost 0: callers pass all zeros for
  // plain byte sums.
  est->ame_AlignMask = alignment == 0 ? 0 : alignment - 1;
  const uint64_t overhead = std::max(alloc_overhead, min_alloc);
  est->ame_PerItemOverhead = overhead;
  est->ame_MinItemSize = min_alloc;
  if (block_size == 0) {
    est->ame_BlockSize = 1;
    est->ame_UsablePerBlock = 1;
    return;
  }
  est->ame_BlockSize = block_size;
  const uint64_t room = sat_add(block_size, overhead);
  // room holds one overhead more than the block because lost charges one along with the header:
  // block 4096, overhead 16, header 32 and alignment 16 give 4112 - 48 = 4064.
  const uint64_t lost = round_up(sat_add(overhead, block_header), est->ame_AlignMask);
  est->ame_UsablePerBlock = room > lost ? room - lost : 0;
}

void ARR_mem_estimator_set_overhead_factor(ARR_MemEstimator* est, double factor) {
  est->ame_OverheadFactor = factor;
}

void ARR_mem_estimator_add(ARR_MemEstimator* est, uint64_t count, uint64_t item_size) {
  if (item_size == 0) return;
  // A 20-byte item with overhead 8 and alignment 8 costs 28 rounded to 32, so three of them add
  // 96.
  const uint64_t cost = round_up(
      std::max(sat_add(item_size, est->ame_PerItemOverhead), est->ame_MinItemSize),
      est->ame_AlignMask);
  const uint64_t bytes = sat_mul(cost, count);
  est->ame_Total = sat_add(est->ame_Total, bytes);
  est->ame_Pending = sat_add(est->ame_Pending, bytes);
  constexpr uint64_t kCountMax = std::numeric_limits<uint32_t>::max();
  est->ame_ItemCount = static_cast<uint32_t>(std::min(kCountMax, sat_add(est->ame_ItemCount, count)));
}

uint64_t ARR_mem_estimator_take_total(ARR_MemEstimator* est) {
  const uint64_t total =
      to_u64(static_cast<double>(est->ame_Pending) * (1.0 + est->ame_OverheadFactor));
  est->ame_Pending = 0;
  return total;
}

uint64_t arr_mem_estimator_usable_per_block(const ARR_MemEstimator* est) {
  const uint64_t usable = est->ame_UsablePerBlock;
  if (usable <= 1) return usable;  // not in blocks, or no room in a block
  // Usable 4000, factor 0.25 and an average item of 100 cut min(100, 1000), leaving 3900.
  const uint64_t average = est->ame_ItemCount == 0 ? 0 : est->ame_Total / est->ame_ItemCount;
  const uint64_t loss = to_u64(static_cast<double>(usable) * est->ame_OverheadFactor);
  const uint64_t cut = std::min(average, loss);
  // Blocks divide by this: keep it positive.
  return cut < usable ? usable - cut : 1;
}

uint64_t ARR_mem_estimator_blocks(const ARR_MemEstimator* est) {
  if (est->ame_UsablePerBlock <= 1) return est->ame_Total;
  const uint64_t per = per_block(est);
  // Rounds up: 9000 bytes at 4000 a block need 3 blocks.
  const uint64_t blocks = est->ame_Total / per + (est->ame_Total % per != 0 ? 1 : 0);
  return sat_mul(blocks, est->ame_BlockSize);
}

uint64_t ARR_mem_estimator_remaining(const ARR_MemEstimator* est, uint64_t budget) {
  const uint64_t per = per_block(est);
  // A block the budget covers in part counts for nothing.
  const uint64_t room = sat_mul(per, budget / est->ame_BlockSize);
  return room > est->ame_Total ? room - est->ame_Total : 0;
}

void ARR_mem_estimator_reset(ARR_MemEstimator* est) {
  est->ame_Total = 0;
  est->ame_Pending = 0;
}
