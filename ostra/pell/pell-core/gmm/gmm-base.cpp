/*
 * Passes memory requests, forwarding calls and child registration on to one of two allocator
 * types, chosen by the kind stored in the base. gmm_base_init has to succeed first, since take and
 * give divide by the block size it reads from a GAM. The size that take reports must be kept by
 * the caller and handed to give, which works out the block count from it. A base of kind
 * kGmmBaseNone takes nothing, and giving or registering on it has no effect.
 */
#include "ostra/pell/pell-core/gmm/gmm-base.h"

#include "ostra/pell/pell-core/gam/gam.h"

namespace {

constexpr uint32_t kGamChannelLimit = 255;  // channel 255 is no GAM channel
constexpr uint64_t kMaxBlocks = 0xFFFFFFFF;

GAM_Inst* gam_of(const GmmBase* b) { return static_cast<GAM_Inst*>(b->gb_Allocator); }
GMM_Inst* gmm_of(const GmmBase* b) { return static_cast<GMM_Inst*>(b->gb_Allocator); }

}  // namespace

bool gmm_base_init(GmmBase* base, void* allocator, uint32_t kind, uint32_t channel) {
  *base = GmmBase{allocator, kind, channel, 0};
  // The record is already filled at this point, so a failed call leaves a base with unit 0.
  if (allocator == nullptr) return false;
  if (kind == kGmmBaseGam) {
    if (channel >= kGamChannelLimit) return false;
    base->gb_Unit = gam_of(base)->gam_GetBlocksize(gam_of(base));
    return base->gb_Unit != 0;
  }
  return kind == kGmmBaseGmm;
}

void* gmm_base_take(const GmmBase* base, uint64_t bytes, uint64_t* got, uint32_t* blocks) {
  *got = 0;
  *blocks = 0;
  if (bytes == 0) return nullptr;
  if (base->gb_Kind == kGmmBaseGmm) {
    void* p = GMM_alloc(gmm_of(base), bytes, base->gb_Channel);
    if (p != nullptr) *got = bytes;
    return p;
  }
  if (base->gb_Kind != kGmmBaseGam) return nullptr;
  const uint64_t unit = base->gb_Unit;
  // Rounds up without adding first, so a size near the 64-bit limit cannot wrap. With a unit of
  // 4096, 5000 bytes give 1 + 1 = 2 blocks and 8192 is reported.
  const uint64_t n = bytes / unit + (bytes % unit != 0 ? 1 : 0);
  if (n > kMaxBlocks || n > UINT64_MAX / unit) return nullptr;
  void* p = nullptr;
  GAM_Inst* gam = gam_of(base);
  if (!gam->gam_AllocContiguous(gam, &p, static_cast<uint32_t>(n), static_cast<uint8_t>(base->gb_Channel), 0))
    return nullptr;
  *got = n * unit;
  *blocks = static_cast<uint32_t>(n);
  return p;
}

void gmm_base_give(const GmmBase* base, void* memory, uint64_t bytes) {
  if (memory == nullptr) return;
  if (base->gb_Kind == kGmmBaseGmm) {
    GMM_free(gmm_of(base), memory);
  } else if (base->gb_Kind == kGmmBaseGam) {
    // Rounds down, hence the need for the reported size: 8192 / 4096 gives back both blocks, while
    // the 5000 first asked for would give back one.
    const uint64_t n = bytes / base->gb_Unit;
    if (n != 0) gam_of(base)->gam_FreeContiguous(gam_of(base), memory, static_cast<uint32_t>(n));
  }
}

bool gmm_base_forward_query(const GmmBase* base, uint64_t value, uint8_t flag) {
  if (flag != 0) return false;
  if (base->gb_Kind == kGmmBaseGam) return gam_of(base)->gam_ForwardQuery(gam_of(base), value, 0);
  if (base->gb_Kind == kGmmBaseGmm) return GMM_forward_query(gmm_of(base), value, 0);
  return false;
}

bool gmm_base_forward_call(const GmmBase* base, uint64_t value) {
  if (base->gb_Kind == kGmmBaseGam) return gam_of(base)->gam_ForwardCall(gam_of(base), value, 0, 0, 0);
  if (base->gb_Kind == kGmmBaseGmm) return GMM_forward_call(gmm_of(base), value);
  return false;
}

void gmm_base_register(const GmmBase* base, GMM_ChildNode* node) {
  if (base->gb_Kind == kGmmBaseGam) {
    gam_of(base)->gam_RegisterChild(gam_of(base), node);
  } else if (base->gb_Kind == kGmmBaseGmm) {
    gmm_of(base)->gmm_RegisterChild(gmm_of(base), node);
  }
}

void gmm_base_deregister(const GmmBase* base, GMM_ChildNode* node) {
  if (base->gb_Kind == kGmmBaseGam) {
    gam_of(base)->gam_DeRegisterChild(gam_of(base), node);
  } else if (base->gb_Kind == kGmmBaseGmm) {
    gmm_of(base)->gmm_DeRegisterChild(gmm_of(base), node);
  }
}
