/*
 * Builds named handles around GMM allocators. A create call makes the allocator first and passes
 * it to make_record, which puts the record in that allocator or in the owner's, and deletes the
 * new allocator if the record cannot be had. Without an owner the record lives inside the very
 * allocator it describes, so the teardown calls copy its fields out before releasing anything.
 * Two-level handles are linked through tim_Inner and torn down from the outside in, since the
 * outer allocator is built on the inner.
 */
#include "ostra/ti/timm/timm.h"

#include <algorithm>
#include <cstring>

#include "ostra/pell/pell-core/gmm/gmm-cul.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "ostra/pell/pell-core/gmm/gmm-ul.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

// Cuts names that are too long and turns null into an empty string. dst needs chars + 1 bytes:
// with chars 31, a 40-character name keeps its first 31 and the terminator lands in dst[31].
void copy_name(char* dst, size_t chars, const char* name) {
  size_t n = name != nullptr ? std::min(std::strlen(name), chars) : 0;
  if (n != 0) std::memcpy(dst, name, n);
  dst[n] = '\0';
}

// The config holds the name pointer itself, so name has to stay valid until the create call has
// read it. Fields not set here stay zero.
GMM_MuConfig mu_config(GAM_Inst* gam, uint64_t base_block_size, uint64_t alignment, const char* name) {
  GMM_MuConfig c{};
  c.gmc_Base = gam;
  c.gmc_BaseChannel = 0;
  c.gmc_ChannelCount = 1;
  c.gmc_BaseBlockSize = base_block_size;
  c.gmc_Alignment = alignment;
  c.gmc_Name = name;
  return c;
}

GMM_Inst* heap_allocator(const char* name) {
  GMM_MaConfig c{};
  c.gmc_ChannelCount = 1;
  copy_name(c.gmc_Name, kGmmMaNameChars, name);
  return GMM_ma_create(&c);
}

// Room an intermediate handle leaves in each inner base block for MU's block overhead.
constexpr uint64_t kIntermediateOverhead = 128;
// Added to the minimum that the size query reports: a minimum of 1000 gives an overhead of 1072.
constexpr uint64_t kLargeCyclicOverheadExtra = 8 + 64;
constexpr size_t kInnerNameBytes = 256;

// The configuration TIMM_create_large_cyclic builds.
GMM_CulConfig large_cyclic_config(GAM_Inst* gam, uint64_t region_size, uint64_t alignment, const char* name) {
  // Shared by creation and the size query, so the reported sizes belong to the same settings. The
  // query passes a null gam and supplies the block size separately.
  GMM_CulConfig c{};
  // Defaults come first; called later they could overwrite the settings below.
  GMM_cul_config_defaults(&c);
  c.gcc_Alignment = alignment;
  c.gcc_Slots = 1;
  c.gcc_RegionSize = region_size;
  c.gcc_Threshold = kGmmCulNoThreshold;
  c.gcc_IgnoreFree = 1;
  c.gcc_Name = name != nullptr ? name : "";
  c.gcc_Base = gam;
  return c;
}

// Takes the record from `from` and fills it; on failure the new allocator goes.
TIMM_Inst* make_record(GMM_Inst* allocator, GMM_Inst* from, GAM_Inst* gam, TIMM_Inst* owner, const char* name) {
  if (allocator == nullptr) return nullptr;
  auto* h = static_cast<TIMM_Inst*>(GMM_alloc(from, sizeof(TIMM_Inst), 0));
  if (h == nullptr) {
    GMM_delete(allocator);
    return nullptr;
  }
  *h = TIMM_Inst{allocator, gam, nullptr, owner, {}};
  copy_name(h->tim_Name, kTimmNameChars, name);
  return h;
}

}  // namespace

GMM_Inst* TIMM_get_gmm(TIMM_Inst* handle) { return handle->tim_Allocator; }

const char* TIMM_get_name(TIMM_Inst* handle) { return handle->tim_Name; }

TIMM_Inst* TIMM_create(GAM_Inst* gam, uint64_t base_block_size, uint64_t alignment, const char* name) {
  GMM_Inst* a = nullptr;
  if (gam != nullptr) {
    GMM_MuConfig c = mu_config(gam, base_block_size, alignment, name);
    a = GMM_mu_create(&c);
  } else {
    a = heap_allocator(name);
  }
  return make_record(a, a, gam, nullptr, name);
}

TIMM_Inst* TIMM_create_locked(GAM_Inst* gam, GOS_Inst* gos, uint64_t base_block_size, uint64_t alignment,
                              const char* name) {
  GMM_Inst* a = nullptr;
  if (gam != nullptr) {
    GMM_MuConfig c = mu_config(gam, base_block_size, alignment, name);
    c.gmc_Gos = gos;
    a = GMM_mu_create_locked(&c);
  } else {
    // Shared between threads like the MU: the heap allocator takes a lock too.
    GMM_MaConfig c{};
    c.gmc_ChannelCount = 1;
    copy_name(c.gmc_Name, kGmmMaNameChars, name);
    a = GMM_ma_create_locked(&c, gos);
  }
  return make_record(a, a, gam, nullptr, name);
}

TIMM_Inst* TIMM_create_with_stats(GAM_Inst* gam, uint64_t base_block_size, uint64_t alignment,
                                  uint32_t purpose_count, uint32_t stack_capacity, TIMM_Inst* owner,
                                  const char* name) {
  if (gam == nullptr) return nullptr;
  GMM_MuConfig c = mu_config(gam, base_block_size, alignment, name);
  c.gmc_PurposeCount = purpose_count;
  c.gmc_StackCapacity = stack_capacity;
  GMM_Inst* a = GMM_mu_create_stats(&c);
  if (a == nullptr) return nullptr;
  // With an owner the record survives the emptying of this allocator, which TIMM_free_all relies
  // on.
  return make_record(a, owner != nullptr ? owner->tim_Allocator : a, gam, owner, name);
}

void TIMM_destroy(TIMM_Inst* handle) {
  while (handle != nullptr) {
    // The record may live in the allocator it names: read it before it goes.
    GMM_Inst* allocator = handle->tim_Allocator;
    TIMM_Inst* owner = handle->tim_Owner;
    TIMM_Inst* inner = handle->tim_Inner;
    // The record goes back while the allocator holding it still exists; the deletion below would
    // take an ownerless record with it.
    GMM_free(owner != nullptr ? owner->tim_Allocator : allocator, handle);
    GMM_delete(allocator);
    handle = inner;
  }
}

TIMM_Inst* TIMM_create_intermediate(GAM_Inst* gam, uint64_t size, uint64_t alignment, const char* name) {
  // Keeps the subtraction below from wrapping round: size 100 would give a huge chunk size, while
  // 4096 gives chunks of 3968.
  if (size < kIntermediateOverhead) return nullptr;
  char inner_name[kInnerNameBytes];
  // The record keeps 31 characters of this, so a 20-character name ends in "-intermedia" there.
  GUT_snprintf(inner_name, sizeof inner_name, "%s-intermediate", name != nullptr ? name : "");
  GMM_Inst* a = nullptr;
  if (gam != nullptr) {
    GMM_MuConfig c = mu_config(gam, size, alignment, inner_name);
    a = GMM_mu_create(&c);
  } else {
    a = heap_allocator(inner_name);
  }
  TIMM_Inst* inner = make_record(a, a, gam, nullptr, inner_name);
  if (inner == nullptr) return nullptr;
  GMM_UlConfig u{inner->tim_Allocator, size - kIntermediateOverhead, 0};
  GMM_Inst* outer = GMM_ul_create_on_gmm(&u);
  // Covers both failures: a null outer comes straight back as null, and an outer without room for
  // its record is deleted inside. Either way only inner is left to undo.
  TIMM_Inst* h = make_record(outer, outer, gam, nullptr, name);
  if (h == nullptr) {
    TIMM_destroy(inner);
    return nullptr;
  }
  h->tim_Inner = inner;
  return h;
}

TIMM_Inst* TIMM_create_large_cyclic(GAM_Inst* gam, uint64_t region_size, uint64_t alignment, const char* name) {
  // The GAM variant reads its unit from the GAM: without one there is nothing to build.
  if (gam == nullptr) return nullptr;
  GMM_CulConfig c = large_cyclic_config(gam, region_size, alignment, name);
  GMM_Inst* a = GMM_cul_create(&c);
  return make_record(a, a, gam, nullptr, name);
}

void TIMM_destroy_release_all(TIMM_Inst* handle) {
  if (handle == nullptr) return;
  // Without an owner the record goes with everything else: read it first.
  GMM_Inst* allocator = handle->tim_Allocator;
  TIMM_Inst* owner = handle->tim_Owner;
  TIMM_Inst* inner = handle->tim_Inner;
  // Only an owned record is freed singly; otherwise GMM_free_all takes it along with the rest.
  if (owner != nullptr) GMM_free(owner->tim_Allocator, handle);
  GMM_free_all(allocator);
  GMM_delete(allocator);
  TIMM_destroy(inner);
}

bool TIMM_large_cyclic_sizes(uint64_t unit, uint64_t region_size, uint64_t alignment, uint64_t* overhead,
                             uint64_t* region_header, uint64_t* block_header, uint64_t* region) {
  GMM_CulConfig c = large_cyclic_config(nullptr, region_size, alignment, "");
  uint64_t minimum = 0, header = 0, block = 0, r = 0, u = unit;
  // Results go to locals first, so a failed query leaves the caller's outputs untouched. u is a
  // copy because the query takes the unit by address.
  if (!GMM_cul_size_query(&c, &minimum, &header, &block, &r, &u)) return false;
  if (overhead != nullptr) *overhead = minimum + kLargeCyclicOverheadExtra;
  if (region_header != nullptr) *region_header = header;
  if (block_header != nullptr) *block_header = block;
  if (region != nullptr) *region = r;
  return true;
}

uint64_t TIMM_large_cyclic_region(uint64_t unit, uint64_t region_size, uint64_t alignment) {
  uint64_t region = 0;
  return TIMM_large_cyclic_sizes(unit, region_size, alignment, nullptr, nullptr, nullptr, &region) ? region : 0;
}

void TIMM_free_all(TIMM_Inst* handle) {
  // Without an owner the record sits in the allocator itself, and emptying it would release the
  // handle the caller still holds.
  if (handle != nullptr && handle->tim_Owner != nullptr) GMM_free_all(handle->tim_Allocator);
}
