// ASGS reference counts kept in the slot header.
#include "ostra/arr/as/asgs/asgs-priv.h"
#include "ostra/ti/tios/tios.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/as/asgs/asgs-ref-cnt";

TIOS_Location here(int line) {
  return TIOS_Location{kSourceFile, static_cast<uint32_t>(line), kAsgsFileRefCnt};
}

// The 8 bytes just before a pointer pool's element hold its chunk header's address. They are
// copied out with memcpy, so no aligned pointer object is needed there. An element of an index
// pool must not be passed.
ASGS_ChunkHeader* header_of(uint8_t* element) {
  ASGS_ChunkHeader* h;
  std::memcpy(&h, element - kAsgsPtrHeaderBytes, sizeof h);
  return h;
}

// A count already at 0 stays there and releases nothing. The slot number comes from the byte
// distance into the chunk: with stride 48 and element offset 16, an element 112 bytes in gives
// (112 - 16) / 48 = 2.
void ptr_ref_dec(ASGS_PoolCore* p, ASGS_ChunkHeader* h, uint8_t* element) {
  uint32_t* count = asgs_slot_ref(p, element);
  if (*count > 0 && --*count == 0) {
    const uint32_t slot =
        static_cast<uint32_t>(static_cast<uint64_t>(element - p->asp_ElementOffset - h->ach_Memory) /
                              p->asp_Stride);
    asgs_release(p, h, slot, true);
  }
}

}  // namespace

// Takes no lock. The count is found by way of the id lookup, so an id that is no longer live
// changes nothing.
void ASGS_idx_element_ref_dec(ASGS_IdxInst* pool, uint32_t id) {
  ASGS_PoolCore* p = &pool->asi_Core;
  if (!p->asp_RefCounting) return;
  auto* e = static_cast<uint8_t*>(ASGS_idx_element_get(pool, id));
  if (!e) return;  // not live, or its chunk has no memory
  uint32_t* count = asgs_slot_ref(p, e);
  if (*count > 0 && --*count == 0) {
    asgs_release(p, asgs_header(p, ASGS_id_chunk(*pool, id)), ASGS_id_slot(id), true);
  }
}

void ASGS_ptr_element_ref_inc(ASGS_PtrInst* pool, void* element) {
  ASGS_PoolCore* p = &pool->asi_Core;
  if (!p->asp_RefCounting) return;
  if (p->asp_Mutex) TIOS_mutex_lock(p->asp_Mutex, here(__LINE__));
  ++*asgs_slot_ref(p, static_cast<uint8_t*>(element));
  if (p->asp_Mutex) TIOS_mutex_unlock(p->asp_Mutex, here(__LINE__));
}

void ASGS_ptr_element_ref_dec(ASGS_PtrInst* pool, void* element) {
  ASGS_PoolCore* p = &pool->asi_Core;
  if (!p->asp_RefCounting) return;
  // The lock spans the decrement and the release it may cause, so the free callback runs with the
  // mutex held.
  if (p->asp_Mutex) TIOS_mutex_lock(p->asp_Mutex, here(__LINE__));
  auto* e = static_cast<uint8_t*>(element);
  ptr_ref_dec(p, header_of(e), e);
  if (p->asp_Mutex) TIOS_mutex_unlock(p->asp_Mutex, here(__LINE__));
}

// Finds the pool through the element's chunk header; the caller must keep other threads from
// changing the pool meanwhile.
void ASGS_ptr_element_ref_dec_unlocked(void* element) {
  auto* e = static_cast<uint8_t*>(element);
  ASGS_ChunkHeader* h = header_of(e);
  if (!h->ach_Pool->asp_RefCounting) return;
  ptr_ref_dec(h->ach_Pool, h, e);
}
