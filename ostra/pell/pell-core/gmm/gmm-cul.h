// CL, the Large Cyclic GMM kind: many short-lived small blocks carved in turn from a
// fixed number of region slots (each allocation steps to the next slot). A block goes
// back at once only when it is the last one carved from its region; otherwise its space
// returns when the allocator is emptied. Blocks above a threshold go to a child MU
// ("Large Cyclic <name>"). A region that cannot take a request is replaced by a new one
// and retired until the allocator is emptied. The instance record lives at the end of
// slot 0's first region. Variants: on a GAM, on a GMM and on one fixed buffer (no child).
// Used by one thread at a time; its counters may be read from another (relaxed).
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gmm/gmm.h"

inline constexpr uint64_t kGmmCulNoThreshold = UINT64_MAX;  // no child, no large blocks
inline constexpr uint64_t kGmmCulRegionHeader = 32;
inline constexpr uint64_t kGmmCulBlockHeader = 8;           // the size word of a block

struct GMM_CulConfig {
  uint64_t gcc_RegionSize;   // 0: one GAM unit, or 16384 on a GMM
  uint64_t gcc_Alignment;    // a power of two; 0 means 1
  uint16_t gcc_Slots;        // at least 1
  uint64_t gcc_Threshold;    // blocks above it go to the child
  uint8_t gcc_IgnoreFree;    // 1: gmm_Free does nothing
  const char* gcc_Name;
  void* gcc_Base;            // GAM_Inst* or GMM_Inst*
  uint32_t gcc_BaseChannel;
};

struct GMM_CulFixedConfig {
  uint64_t gcf_RegionSize;   // 0: 16384
  uint64_t gcf_Alignment;
  uint16_t gcf_Slots;
  uint8_t gcf_IgnoreFree;
  const char* gcf_Name;
  void* gcf_Buffer;
  uint64_t gcf_BufferSize;
};

// Region 0, alignment 8, 4 slots, threshold 2048, frees honoured, name "", no base,
// base channel 0.
void GMM_cul_config_defaults(GMM_CulConfig* config);
// Region 0, alignment 8, 4 slots, frees honoured, name "", no buffer.
void GMM_cul_fixed_config_defaults(GMM_CulFixedConfig* config);

// The three variants. Null for a configuration that cannot work (no base, an alignment
// that is not a power of two, 0 slots, a fixed buffer too small for its regions) or
// when a region or the child cannot be had; whatever was taken is given back then.
GMM_Inst* GMM_cul_create(const GMM_CulConfig* config);
GMM_Inst* GMM_cul_create_on_gmm(const GMM_CulConfig* config);
GMM_Inst* GMM_cul_create_on_fixed(const GMM_CulFixedConfig* config);

// Sizes the variant would use: minimum region (instance + 32), region header (32),
// block header (8; 0 for the fixed variant), region and unit. On a GAM without a base in
// the configuration, *unit on entry is taken as its block size. False when the
// configuration cannot work.
bool GMM_cul_size_query(const GMM_CulConfig* config, uint64_t* minimum_region, uint64_t* region_header,
                        uint64_t* block_header, uint64_t* region, uint64_t* unit);
bool GMM_cul_size_query_gmm(const GMM_CulConfig* config, uint64_t* minimum_region, uint64_t* region_header,
                            uint64_t* block_header, uint64_t* region, uint64_t* unit);
bool GMM_cul_size_query_fixed(const GMM_CulFixedConfig* config, uint64_t* minimum_region,
                              uint64_t* region_header, uint64_t* block_header, uint64_t* region,
                              uint64_t* unit);
// Bytes of the instance record with `slots` slots.
uint64_t GMM_cul_instance_size(uint16_t slots);
