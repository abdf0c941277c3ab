// UL: the linear GMM kind. It hands out consecutive bytes of its current chunk, takes a
// new chunk from its base when that runs short, and never gives a single block back:
// its memory returns when it is deleted. Blocks have no header and no alignment. Three
// variants: on one fixed buffer, on a GMM and on a GAM. Used by one thread at a time;
// its two counters may be read from another (relaxed).
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gmm/gmm.h"

struct GMM_UlConfig {
  void* guc_Base;            // GMM_Inst* or GAM_Inst*
  uint64_t guc_ChunkSize;    // least size of a chunk (0: each chunk as large as its request)
  uint32_t guc_BaseChannel;  // a GAM channel is a u8 other than 255
};

inline constexpr uint32_t kGmmUlOnGam = 0;
inline constexpr uint32_t kGmmUlOnGmm = 1;
// Bytes in front of each chunk's data: {previous, next, size}.
inline constexpr uint64_t kGmmUlChunkHeader = 24;

// "GMM-UL on fixed": the instance at the buffer's start rounded up to 16, the rest one
// chunk. Null for a null buffer or one too small for the instance and a chunk header.
GMM_Inst* GMM_ul_create_on_fixed(void* buffer, uint64_t size);
// "GMM-UL on GMM" (base kind 1) or "GMM-UL on GAM" (0): null when the base is missing,
// the channel unusable, or the instance cannot be had. On a GAM the instance lives in
// its first chunk.
GMM_Inst* GMM_ul_create(const GMM_UlConfig* config, uint32_t base_kind);
GMM_Inst* GMM_ul_create_on_gmm(const GMM_UlConfig* config);
GMM_Inst* GMM_ul_create_on_gam(const GMM_UlConfig* config);
// Bytes of a UL instance record.
uint64_t GMM_ul_instance_size();
