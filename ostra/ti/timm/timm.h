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

// Releases the handle's record and deletes its allocator (which gives back every
// block), then the same for each inner handle. Null is ignored.
void TIMM_destroy(TIMM_Inst* handle);
// Empties the allocator of a handle that has an owner; nothing otherwise.
void TIMM_free_all(TIMM_Inst* handle);
