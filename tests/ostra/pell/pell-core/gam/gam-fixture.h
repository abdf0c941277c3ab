// A GOS instance and the front door's kind of GAM for allocator tests, created and
// destroyed with the test.
#pragma once

#include <cstdlib>

#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gos/gos.h"

struct GosInstance {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }, 100);
  GosInstance() = default;
  ~GosInstance() { GOS_instance_destroy(gos); }
  GosInstance(const GosInstance&) = delete;
  GosInstance& operator=(const GosInstance&) = delete;
};

inline constexpr uint64_t kTestBlock = 4096;
inline constexpr uint64_t kTestGranule = 40960;

// The front door's configuration: 4096-byte blocks, alignment 4, one channel.
inline GAM_StdConfig tapo_gam_config(GOS_Inst* gos, uint32_t channels = 1) {
  return GAM_StdConfig{nullptr, gos, kTestBlock, 4, channels, 0, "TAPO-GAM", kTestGranule};
}

inline uint32_t gam_allocated(GAM_Inst* gam) {
  uint32_t allocated = 0, free_blocks = 0;
  gam->gam_CurrentAllocCount(gam, &allocated, &free_blocks);
  return allocated;
}

inline uint32_t gam_free_blocks(GAM_Inst* gam) {
  uint32_t allocated = 0, free_blocks = 0;
  gam->gam_CurrentAllocCount(gam, &allocated, &free_blocks);
  return free_blocks;
}

// A top-level GAM that must hold no user block when the test ends.
struct TapoGam {
  GosInstance os;
  GAM_Inst* gam = nullptr;
  TapoGam() {
    GAM_StdConfig c = tapo_gam_config(os.gos);
    gam = GAM_std_create(&c);
  }
  ~TapoGam() {
    if (gam != nullptr) gam->gam_Delete(gam, nullptr);
  }
  TapoGam(const TapoGam&) = delete;
  TapoGam& operator=(const TapoGam&) = delete;
};
