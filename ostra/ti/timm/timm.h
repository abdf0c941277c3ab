// TIMM: named allocator handles, the engine's unit of memory ownership. A handle owns
// one GMM_Inst (MU on a GAM, or MA on the heap without one) and its record lives in
// that allocator (or, with an owner handle, in the owner's). Destroying the handle
// releases everything its allocator gave out.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

inline constexpr uint32_t kTimmNameChars = 31;

struct TIMM_Inst {
  GMM_Inst* tim_Allocator;  // the allocator the handle owns
  GAM_Inst* tim_Base;       // the GAM given at creation, or null
  TIMM_Inst* tim_Inner;     // two-level handles: the handle the allocator is built on
  TIMM_Inst* tim_Owner;     // the handle whose allocator holds this record, or null
  char tim_Name[kTimmNameChars + 1];
};

// The handle's allocator; every allocation through the handle goes to it.
GMM_Inst* TIMM_get_gmm(TIMM_Inst* handle);
// The handle's name (up to 31 characters).
const char* TIMM_get_name(TIMM_Inst* handle);

// MU on the GAM (base channel 0, one channel) or, without a GAM, MA on the heap
// (block size and alignment unused). Null when the allocator or record cannot be had.
TIMM_Inst* TIMM_create(GAM_Inst* gam, uint64_t base_block_size, uint64_t alignment, const char* name);
// As TIMM_create, the MU (or, without a GAM, the MA) locked with a mutex of `gos`: safe
// to share between threads. Null without a GOS instance, or when the mutex cannot be
// made.
TIMM_Inst* TIMM_create_locked(GAM_Inst* gam, GOS_Inst* gos, uint64_t base_block_size, uint64_t alignment,
                              const char* name);
// MU with reservations on the GAM (required). With an owner, the record comes from the
// owner's allocator; destroy such a handle before its owner.
TIMM_Inst* TIMM_create_with_stats(GAM_Inst* gam, uint64_t base_block_size, uint64_t alignment,
                                  uint32_t purpose_count, uint32_t stack_capacity, TIMM_Inst* owner,
                                  const char* name);

// Two levels: a linear "GMM-UL on GMM" allocator (chunks of size − 128) on an inner MU
// ("<name>-intermediate", base block size `size`), or on an MA without a GAM. Null when
// size is below 128 or a part cannot be had (what was made goes back). An alignment
// above 32 makes each chunk with MU's block overhead pass one base block: it then takes
// two.
TIMM_Inst* TIMM_create_intermediate(GAM_Inst* gam, uint64_t size, uint64_t alignment, const char* name);
// A Large Cyclic allocator on the GAM (required) with one region slot, no large blocks
// and single frees ignored: memory goes back only when it is emptied or destroyed.
TIMM_Inst* TIMM_create_large_cyclic(GAM_Inst* gam, uint64_t region_size, uint64_t alignment, const char* name);

// Releases the handle's record and deletes its allocator (which gives back every
// block), then the same for each inner handle. Null is ignored.
void TIMM_destroy(TIMM_Inst* handle);
// As TIMM_destroy, with the allocator emptied first (so that nothing is reported as
// left over). With an owner, the record goes back to the owner's allocator.
void TIMM_destroy_release_all(TIMM_Inst* handle);
// Empties the allocator of a handle that has an owner; nothing otherwise.
void TIMM_free_all(TIMM_Inst* handle);

// What TIMM_create_large_cyclic would use on a GAM of block size `unit`: region header
// (32), block header (8), the region, and the overhead (minimum region + 8 + 64). False,
// with nothing written, when such a handle could not be made (unit 0, alignment not a
// power of two).
bool TIMM_large_cyclic_sizes(uint64_t unit, uint64_t region_size, uint64_t alignment, uint64_t* overhead,
                             uint64_t* region_header, uint64_t* block_header, uint64_t* region);
// The region of the same; 0 when there is none.
uint64_t TIMM_large_cyclic_region(uint64_t unit, uint64_t region_size, uint64_t alignment);
