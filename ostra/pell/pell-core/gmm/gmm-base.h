// The base that the linear and Large Cyclic allocators take their memory from: a GAM
// (whole blocks) or another GMM. Included only inside this folder.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gmm/gmm.h"

struct GAM_Inst;

enum GmmBaseKind : uint32_t { kGmmBaseGam = 0, kGmmBaseGmm = 1, kGmmBaseNone = 2 };

struct GmmBase {
  void* gb_Allocator;   // GAM_Inst* or GMM_Inst*; null for none
  uint32_t gb_Kind;     // GmmBaseKind
  uint32_t gb_Channel;
  uint64_t gb_Unit;     // a GAM's block size; 0 otherwise
};

// Fills a base of the given kind: false when the allocator is missing or a GAM channel
// is not a usable GAM channel (a u8 other than 255).
bool gmm_base_init(GmmBase* base, void* allocator, uint32_t kind, uint32_t channel);
// At least `bytes` from the base: a GAM gives whole blocks (ceil(bytes / unit)), a GMM
// exactly the bytes. The size obtained in *got and the GAM block count in *blocks (0 on a
// GMM). Null, with nothing taken, when the base refuses or the count cannot be asked for.
void* gmm_base_take(const GmmBase* base, uint64_t bytes, uint64_t* got, uint32_t* blocks);
// Gives back what gmm_base_take gave (`bytes` as it reported them).
void gmm_base_give(const GmmBase* base, void* memory, uint64_t bytes);
// The forwarding operations passed on to the base (false without one).
bool gmm_base_forward_query(const GmmBase* base, uint64_t value, uint8_t flag);
bool gmm_base_forward_call(const GmmBase* base, uint64_t value);
// Enters or leaves the base's child list.
void gmm_base_register(const GmmBase* base, GMM_ChildNode* node);
void gmm_base_deregister(const GmmBase* base, GMM_ChildNode* node);
