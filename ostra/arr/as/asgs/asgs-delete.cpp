// ASGS release of single records.
#include "ostra/arr/as/asgs/asgs-priv.h"
#include "ostra/ti/tios/tios.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/as/asgs/asgs-delete";

TIOS_Location here(int line) {
  return TIOS_Location{kSourceFile, static_cast<uint32_t>(line), kAsgsFileDelete};
}

bool idx_delete(ASGS_IdxInst* pool, uint32_t id, bool callback) {
  ASGS_PoolCore* p = &pool->asi_Core;
  const uint32_t chunk = ASGS_id_chunk(*pool, id);
  if (chunk >= p->asp_ChunkCount) return false;
  ASGS_ChunkHeader* h = asgs_header(p, chunk);
  // A second release of the same id would corrupt the free list.
  if (!h->ach_Memory || asgs_slot_is_free(p, h, ASGS_id_slot(id))) return false;
  asgs_release(p, h, ASGS_id_slot(id), callback);
  return true;
}

// The live chunk whose slots hold element, found without reading the element's hidden
// header: once its chunk has gone back, that memory is freed. Null when no chunk holds it.
ASGS_ChunkHeader* ptr_find_live(const ASGS_PoolCore* p, const void* element, uint32_t* slot) {
  const auto at = reinterpret_cast<uintptr_t>(element);
  for (uint32_t c = 0; c < p->asp_ChunkCount; ++c) {
    ASGS_ChunkHeader* h = asgs_header(p, c);
    if (!h->ach_Memory) continue;
    const uintptr_t first = reinterpret_cast<uintptr_t>(h->ach_Memory) + p->asp_ElementOffset;
    if (at < first) continue;
    const uint64_t offset = at - first;
    if (offset >= kAsgsSlotsPerChunk * p->asp_Stride || offset % p->asp_Stride != 0) continue;
    *slot = static_cast<uint32_t>(offset / p->asp_Stride);
    return h;
  }
  return nullptr;
}

bool ptr_delete(ASGS_PtrInst* pool, void* element, bool callback) {
  ASGS_PoolCore* p = &pool->asi_Core;
  if (p->asp_Mutex) TIOS_mutex_lock(p->asp_Mutex, here(__LINE__));
  uint32_t slot = 0;
  ASGS_ChunkHeader* h = ptr_find_live(p, element, &slot);
  const bool live = h != nullptr && !asgs_slot_is_free(p, h, slot);
  if (live) asgs_release(p, h, slot, callback);
  if (p->asp_Mutex) TIOS_mutex_unlock(p->asp_Mutex, here(__LINE__));
  return live;
}

}  // namespace

void asgs_release(ASGS_PoolCore* p, ASGS_ChunkHeader* h, uint32_t slot, bool callback) {
  uint8_t* e = asgs_slot_element(p, h, slot);
  if (callback && p->asp_FreeFn) p->asp_FreeFn(p->asp_FreeCtx, e);
  asgs_link_set(p, h, slot, h->ach_FreeHead);
  h->ach_FreeHead = slot;
  // A release pushes onto the head, so the lists are no longer known to be sorted.
  p->asp_Sorted = 0;
  if (++h->ach_FreeCount + h->ach_DeferredCount == kAsgsSlotsPerChunk) {
    asgs_mem_free(p, h->ach_Memory);
    h->ach_Memory = nullptr;
    h->ach_FreeCount = kAsgsSlotsPerChunk;
    h->ach_FreeHead = p->asp_SpareHead;
    p->asp_SpareHead = h->ach_Chunk;
    --p->asp_ChunksWithFree;
    if (h->ach_DeferredCount > 0) {
      --p->asp_ChunksWithDeferred;
      h->ach_DeferredCount = 0;
      h->ach_DeferredHead = kAsgsDeferredEmpty;
    }
    if (p->asp_CurrentChunk == h->ach_Chunk) p->asp_CurrentChunk = kAsgsNone;
  } else if (h->ach_FreeCount == 1) {
    ++p->asp_ChunksWithFree;
  }
}

bool ASGS_idx_element_delete(ASGS_IdxInst* pool, uint32_t id) { return idx_delete(pool, id, true); }

bool ASGS_idx_element_delete_no_callback(ASGS_IdxInst* pool, uint32_t id) {
  return idx_delete(pool, id, false);
}

bool ASGS_ptr_element_delete(ASGS_PtrInst* pool, void* element) {
  return ptr_delete(pool, element, true);
}

bool ASGS_ptr_element_delete_no_callback(ASGS_PtrInst* pool, void* element) {
  return ptr_delete(pool, element, false);
}
