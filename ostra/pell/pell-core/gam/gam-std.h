// GAM-std: the standard block allocator. It serves runs of fixed-size blocks out of
// regions (from the heap at top level, or from a parent GAM in whole granules), with
// per-block reference counts, channels, transient marks, reservations and minimise
// callbacks. One recursive GOS mutex per allocator guards it.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gam/gam.h"

// Channel in which a GAM-std on a parent serves its own housekeeping allocator.
inline constexpr uint8_t kGamStdHousekeepingChannel = 238;

struct GAM_StdConfig {
  GAM_Inst* gsc_Parent;        // null for a top-level allocator
  GOS_Inst* gsc_Gos;           // lock, clock and sleeping
  uint64_t gsc_BlockSize;      // bytes, at least 80
  uint64_t gsc_Alignment;      // power of two; the first block of every region is aligned to it
  uint32_t gsc_ChannelCount;   // 0 is taken as 1
  uint32_t gsc_ParentChannel;  // channel of the parent that regions are taken in
  const char* gsc_Name;
  uint64_t gsc_Granule;        // bytes; regions grow in whole granules; 0 is taken as 1
};

// Top-level allocator over the process heap; null on failure (nothing left behind).
// The parent field is not read.
GAM_Inst* GAM_std_create(const GAM_StdConfig* config);

// Allocator on config->gsc_Parent: it lives in the first parent blocks it takes and
// passes reservations on to the parent. Null on failure.
GAM_Inst* GAM_std_create_on_gam(const GAM_StdConfig* config);

// As GAM_std_create_on_gam, but regions that become wholly free are kept.
GAM_Inst* GAM_std_create_on_gam_retaining(const GAM_StdConfig* config);
