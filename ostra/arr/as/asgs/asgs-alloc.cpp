// ASGS allocation, lookup by id and iteration.
#include "ostra/arr/as/asgs/asgs-priv.h"
#include "ostra/ti/tios/tios.h"

namespace {

// Hands out record slots from chunks, finds index-pool records by id and walks the live records of
// a pool. Both pool kinds share one core: asgs_take picks a chunk, pops the head of its free list
// and lets account_taken update the counts. A header without memory sits on the spare list, linked
// through the same ach_FreeHead that starts a filled chunk's free list, so it must leave that list
// before asgs_chunk_fill runs. Iteration relies on free lists in ascending order and sorts a chunk
// when it enters it, unless asp_Sorted says this is done.
constexpr const char* kSourceFile = "ostra/arr/as/asgs/asgs-alloc";

// Chunk with memory and free slots, lowest number first.
uint32_t lowest_with_free(const ASGS_PoolCore* p) {
  for (uint32_t c = 0; c < p->asp_ChunkCount; ++c) {
    const ASGS_ChunkHeader* h = asgs_header(p, c);
    if (h->ach_Memory && h->ach_FreeHead != kAsgsNone) return c;
  }
  return kAsgsNone;
}

// Walks by the address of each link, so removing the head and removing a middle entry are the same
// write. A chunk that is not on the list changes nothing.
void unlink_spare(ASGS_PoolCore* p, uint32_t chunk) {
  uint32_t* link = &p->asp_SpareHead;
  while (*link != kAsgsNone) {
    if (*link == chunk) {
      *link = asgs_header(p, chunk)->ach_FreeHead;
      return;
    }
    link = &asgs_header(p, *link)->ach_FreeHead;
  }
}

}  // namespace

// Prefers a chunk that already has memory, then a spare header, and adds a new group of headers
// last. Answers kAsgsNone when memory or groups run out.
uint32_t asgs_choose_chunk(ASGS_PoolCore* p) {
  if (p->asp_ChunksWithFree > 0) {
    const uint32_t c = lowest_with_free(p);
    if (c != kAsgsNone) return c;
  }
  if (p->asp_SpareHead == kAsgsNone) {
    uint32_t first, count;
    if (!asgs_add_group(p, &first, &count)) return kAsgsNone;
    // asgs_add_group leaves its headers unlinked, so they are chained here in ascending order: a
    // group of chunks 4 to 7 becomes 4, 5, 6, 7, end.
    for (uint32_t i = 0; i < count; ++i) {
      asgs_header(p, first + i)->ach_FreeHead = i + 1 < count ? first + i + 1 : kAsgsNone;
    }
    p->asp_SpareHead = first;
  }
  const uint32_t c = p->asp_SpareHead;
  ASGS_ChunkHeader* h = asgs_header(p, c);
  // Read before the fill, which overwrites ach_FreeHead with slot 0 on success.
  const uint32_t next_spare = h->ach_FreeHead;
  if (!asgs_chunk_fill(p, h)) {
    h->ach_FreeHead = next_spare;
    return kAsgsNone;
  }
  p->asp_SpareHead = next_spare;
  ++p->asp_ChunksWithFree;
  return c;
}

// Takes slot `slot` off the chunk's bookkeeping after it left the free list.
static void account_taken(ASGS_PoolCore* p, ASGS_ChunkHeader* h, uint32_t slot) {
  if (p->asp_RefCounting) *asgs_slot_ref(p, asgs_slot_element(p, h, slot)) = 1;
  // Covers both callers: a wanted id can also take the last free slot of the current chunk.
  // Dropping it as current here keeps the rule asgs_take needs, that a current chunk has a free
  // slot. Removing a slot keeps a sorted list sorted, so asp_Sorted stays as it is.
  if (--h->ach_FreeCount == 0) {
    --p->asp_ChunksWithFree;
    if (p->asp_CurrentChunk == h->ach_Chunk) p->asp_CurrentChunk = kAsgsNone;
  }
}

// On null, chunk and slot are left unset.
uint8_t* asgs_take(ASGS_PoolCore* p, uint32_t* chunk, uint32_t* slot) {
  if (p->asp_CurrentChunk == kAsgsNone) {
    p->asp_CurrentChunk = asgs_choose_chunk(p);
    if (p->asp_CurrentChunk == kAsgsNone) return nullptr;
  }
  ASGS_ChunkHeader* h = asgs_header(p, p->asp_CurrentChunk);
  const uint32_t s = h->ach_FreeHead;
  h->ach_FreeHead = asgs_link_get(p, h, s);
  *chunk = h->ach_Chunk;
  *slot = s;
  account_taken(p, h, s);
  return asgs_slot_element(p, h, s);
}

// Costs a walk of the free list; the step limit ends it even if the links form a loop.
bool asgs_slot_is_free(const ASGS_PoolCore* p, const ASGS_ChunkHeader* h, uint32_t slot) {
  uint32_t steps = 0;
  for (uint32_t s = h->ach_FreeHead; s != kAsgsNone && steps < kAsgsSlotsPerChunk;
       s = asgs_link_get(p, h, s), ++steps) {
    if (s == slot) return true;
  }
  return false;
}

// ---- index pool ----

void* ASGS_idx_element_alloc(ASGS_IdxInst* pool, uint32_t* id) {
  uint32_t c, s;
  uint8_t* e = asgs_take(&pool->asi_Core, &c, &s);
  if (!e) return nullptr;
  *id = ASGS_id_make(c, s);
  return e;
}

// Makes the record with exactly this id, adding headers and memory as needed. Null means no
// memory, no group left, or an id already in use.
void* ASGS_idx_element_alloc_having_id(ASGS_IdxInst* pool, uint32_t id) {
  ASGS_PoolCore* p = &pool->asi_Core;
  const uint32_t chunk = ASGS_id_chunk(*pool, id);
  const uint32_t slot = ASGS_id_slot(id);
  if (chunk >= p->asp_ChunkCount) {
    // Groups double the header count, so several may be needed. With one chunk and chunk 5 wanted,
    // the loop adds chunk 1, then 2 and 3, then 4 to 7, and the spare list starts 4, 6, 7, 2, 3,
    // 1.
    while (chunk >= p->asp_ChunkCount) {
      uint32_t first, count;
      if (!asgs_add_group(p, &first, &count)) return nullptr;
      // The group's headers, but the wanted one, go spare in ascending order ahead
      // of the spare list as it stood.
      uint32_t head = p->asp_SpareHead;
      for (uint32_t i = count; i-- > 0;) {
        if (first + i == chunk) continue;
        asgs_header(p, first + i)->ach_FreeHead = head;
        head = first + i;
      }
      p->asp_SpareHead = head;
    }
    ASGS_ChunkHeader* h = asgs_header(p, chunk);
    if (!asgs_chunk_fill(p, h)) {
      h->ach_FreeHead = p->asp_SpareHead;
      p->asp_SpareHead = chunk;
      return nullptr;
    }
    ++p->asp_ChunksWithFree;
  } else {
    ASGS_ChunkHeader* h = asgs_header(p, chunk);
    if (!h->ach_Memory) {
      // Must come before the fill, which would overwrite the link to the rest of the spare list.
      unlink_spare(p, chunk);
      if (!asgs_chunk_fill(p, h)) {
        h->ach_FreeHead = p->asp_SpareHead;  // back onto the spare list
        p->asp_SpareHead = chunk;
        return nullptr;
      }
      ++p->asp_ChunksWithFree;
    }
  }
  ASGS_ChunkHeader* h = asgs_header(p, chunk);
  // link is the place that holds the current slot number: first the header's head, then the first
  // word of a free slot. The wanted slot can so be cut out of the middle of the list.
  uint32_t* link = &h->ach_FreeHead;
  uint32_t steps = 0;
  while (*link != kAsgsNone && *link != slot && steps++ < kAsgsSlotsPerChunk) {
    link = reinterpret_cast<uint32_t*>(asgs_slot_element(p, h, *link));
  }
  if (*link != slot) return nullptr;  // the id is live already
  uint8_t* e = asgs_slot_element(p, h, slot);
  uint32_t next;
  std::memcpy(&next, e, sizeof next);
  std::memcpy(link, &next, sizeof next);
  account_taken(p, h, slot);
  return e;
}

// Null for a chunk out of range, a chunk without memory or a free slot.
void* ASGS_idx_element_get(const ASGS_IdxInst* pool, uint32_t id) {
  const ASGS_PoolCore* p = &pool->asi_Core;
  const uint32_t chunk = ASGS_id_chunk(*pool, id);
  if (chunk >= p->asp_ChunkCount) return nullptr;
  const ASGS_ChunkHeader* h = asgs_header(p, chunk);
  if (!h->ach_Memory || asgs_slot_is_free(p, h, ASGS_id_slot(id))) return nullptr;
  return asgs_slot_element(p, h, ASGS_id_slot(id));
}

uint32_t* ASGS_idx_element_ref_count(const ASGS_IdxInst* pool, void* element) {
  return asgs_slot_ref(&pool->asi_Core, static_cast<uint8_t*>(element));
}

// ---- iteration ----

namespace {

// Positions the iterator on chunk c (sorting its free list unless the pool is
// sorted) and finds the first live slot at or after `from`.
uint8_t* iter_scan(ASGS_Iter* it, uint32_t from) {
  ASGS_PoolCore* p = it->ait_Pool;
  for (;;) {
    if (it->ait_Chunk == kAsgsNone) return nullptr;
    ASGS_ChunkHeader* h = asgs_header(p, it->ait_Chunk);
    // The sorted free list is a cursor: with slots 1 and 3 free, slot 0 is returned, 1 moves the
    // cursor to 3, and 2 is returned. The slot under the cursor must not be handed out between
    // calls, or its record would be read as a link.
    for (uint32_t s = from; s < kAsgsSlotsPerChunk; ++s) {
      if (s == it->ait_NextFree) {
        it->ait_NextFree = asgs_link_get(p, h, s);
        continue;
      }
      it->ait_Slot = s;
      return asgs_slot_element(p, h, s);
    }
    // Next chunk that holds a live record.
    uint32_t c = it->ait_Chunk + 1;
    while (c < p->asp_ChunkCount && asgs_header(p, c)->ach_FreeCount == kAsgsSlotsPerChunk) ++c;
    if (c >= p->asp_ChunkCount) {
      it->ait_Chunk = kAsgsNone;
      it->ait_Memory = nullptr;
      return nullptr;
    }
    ASGS_ChunkHeader* nh = asgs_header(p, c);
    if (!p->asp_Sorted) asgs_sort_free_list(p, nh);
    it->ait_Chunk = c;
    it->ait_Memory = nh->ach_Memory;
    it->ait_NextFree = nh->ach_FreeHead;
    from = 0;
  }
}

}  // namespace

uint8_t* asgs_iter_first(ASGS_PoolCore* p, ASGS_Iter* it) {
  it->ait_Pool = p;
  it->ait_Slot = 0;
  it->ait_Memory = nullptr;
  it->ait_NextFree = kAsgsNone;
  // Headers without memory carry a full free count, so this test skips them too.
  uint32_t c = 0;
  while (c < p->asp_ChunkCount && asgs_header(p, c)->ach_FreeCount == kAsgsSlotsPerChunk) ++c;
  if (c >= p->asp_ChunkCount) {
    it->ait_Chunk = kAsgsNone;
    return nullptr;
  }
  ASGS_ChunkHeader* h = asgs_header(p, c);
  if (!p->asp_Sorted) asgs_sort_free_list(p, h);
  it->ait_Chunk = c;
  it->ait_Memory = h->ach_Memory;
  it->ait_NextFree = h->ach_FreeHead;
  return iter_scan(it, 0);
}

uint8_t* asgs_iter_next(ASGS_Iter* it) {
  if (it->ait_Chunk == kAsgsNone) return nullptr;
  // After the last slot the start equals kAsgsSlotsPerChunk, and the scan goes straight to the
  // next chunk.
  return iter_scan(it, it->ait_Slot + 1);
}

void* ASGS_idx_iter_first(ASGS_IdxInst* pool, ASGS_Iter* it, const char* file, int line,
                          uint32_t* id) {
  (void)file;
  (void)line;
  uint8_t* e = asgs_iter_first(&pool->asi_Core, it);
  if (e && id) *id = ASGS_id_make(it->ait_Chunk, it->ait_Slot);
  return e;
}

void* ASGS_idx_iter_next(ASGS_Iter* it, uint32_t* id) {
  uint8_t* e = asgs_iter_next(it);
  if (e && id) *id = ASGS_id_make(it->ait_Chunk, it->ait_Slot);
  return e;
}

void ASGS_iter_end(ASGS_Iter* it) { (void)it; }

// ---- pointer pool ----

namespace {

// Holds the pool's mutex for a scope, so early returns unlock too. A null mutex means a pool
// without locking.
struct PoolLock {
  TIOS_Mutex* m;
  int line;
  PoolLock(TIOS_Mutex* mutex, int l) : m(mutex), line(l) {
    if (m) TIOS_mutex_lock(m, TIOS_Location{kSourceFile, static_cast<uint32_t>(line), kAsgsFileAlloc});
  }
  ~PoolLock() {
    if (m) TIOS_mutex_unlock(m, TIOS_Location{kSourceFile, static_cast<uint32_t>(line), kAsgsFileAlloc});
  }
};

}  // namespace

void* ASGS_ptr_element_alloc(ASGS_PtrInst* pool) {
  ASGS_PoolCore* p = &pool->asi_Core;
  PoolLock lock(p->asp_Mutex, __LINE__);
  uint32_t c, s;
  uint8_t* e = asgs_take(p, &c, &s);
  if (!e) return nullptr;
  // Stores the owning chunk's header in front of the record. Header arrays do not move when the
  // pool grows, so the pointer stays good.
  ASGS_ChunkHeader* h = asgs_header(p, c);
  std::memcpy(e - kAsgsPtrHeaderBytes, &h, sizeof h);
  if (p->asp_RecycleFn) {
    const uint32_t none = kAsgsNone;
    std::memcpy(e - kAsgsDeferredLinkBack, &none, sizeof none);
  }
  return e;
}

// Takes no lock and may relink free lists, so the caller must keep other threads out of the pool
// during the walk.
void* ASGS_ptr_iter_first(ASGS_PtrInst* pool, ASGS_Iter* it, const char* file, int line) {
  (void)file;
  (void)line;
  return asgs_iter_first(&pool->asi_Core, it);
}

void* ASGS_ptr_iter_next(ASGS_Iter* it) { return asgs_iter_next(it); }
