// MU: the engine's general-purpose GMM kind. It takes chunks from a base allocator (a
// GAM, or another GMM) and cuts them into blocks with a best-fit free list per
// channel; a chunk that becomes wholly free goes back to the base at once. Blocks
// carry a 12-byte header {u64 size, u32 channel} before the address handed out.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gmm/gmm.h"

struct GOS_Inst;

// Characters of the name an MU allocator keeps.
inline constexpr uint32_t kGmmMuNameChars = 31;

struct GMM_MuConfig {
  void* gmc_Base;              // GAM_Inst* (GAM-based constructors) or GMM_Inst* (on_gmm)
  uint32_t gmc_BaseChannel;    // channel of the base that chunks are taken in
  uint32_t gmc_ChannelCount;   // 0 means 1
  uint64_t gmc_BaseBlockSize;  // unit of chunks
  uint64_t gmc_Alignment;      // power of two; 0 means 1
  uint32_t gmc_PurposeCount;   // statistics build: reservation purposes per channel
  uint32_t gmc_StackCapacity;  // statistics build: purpose stack entries per channel
  const char* gmc_Name;        // up to 31 characters are kept
  GOS_Inst* gmc_Gos;           // GMM_mu_create_locked only
};

// On a GAM, no lock, no reservations. Null when the base refuses the instance.
GMM_Inst* GMM_mu_create(const GMM_MuConfig* config);
// On a GAM with per-channel reservations (reserve operations, channel reserve).
GMM_Inst* GMM_mu_create_stats(const GMM_MuConfig* config);
// On a GAM, every operation under a recursive GOS mutex of config->gmc_Gos: the one
// MU kind that may be shared between threads. Null when the mutex cannot be made.
GMM_Inst* GMM_mu_create_locked(const GMM_MuConfig* config);
// On a GMM base (chunks from GMM_alloc), no lock, no reservations.
GMM_Inst* GMM_mu_create_on_gmm(const GMM_MuConfig* config);

// Bytes of an instance record with these parameters.
uint64_t GMM_mu_size(uint32_t channels, uint32_t purposes, uint32_t stack_capacity, uint64_t alignment);
