// Chunk and slot mechanics shared by the pointer and index pools.
#pragma once

#include <cstring>

#include "ostra/arr/as/asgs/asgs.h"

inline constexpr uint32_t kAsgsFileInst = 11020;
inline constexpr uint32_t kAsgsFileAlloc = 11021;
inline constexpr uint32_t kAsgsFileRefCnt = 11023;
inline constexpr uint32_t kAsgsFileDelete = 11024;
inline constexpr uint64_t kAsgsPtrHeaderBytes = 8;   // hidden chunk-header pointer
inline constexpr uint64_t kAsgsRefHeaderBytes = 8;   // reference count, padded
inline constexpr uint64_t kAsgsDeferredLinkBack = 12;

void* asgs_mem_alloc(const ASGS_PoolCore* pool, uint64_t size);
void asgs_mem_free(const ASGS_PoolCore* pool, void* block);

// Header of chunk c (which must be covered by the chunk count).
ASGS_ChunkHeader* asgs_header(const ASGS_PoolCore* pool, uint32_t c);

inline uint8_t* asgs_slot_element(const ASGS_PoolCore* pool, const ASGS_ChunkHeader* h,
                                  uint32_t slot) {
  return h->ach_Memory + slot * pool->asp_Stride + pool->asp_ElementOffset;
}
inline uint32_t asgs_link_get(const ASGS_PoolCore* pool, const ASGS_ChunkHeader* h,
                              uint32_t slot) {
  uint32_t v;
  std::memcpy(&v, asgs_slot_element(pool, h, slot), sizeof v);
  return v;
}
inline void asgs_link_set(const ASGS_PoolCore* pool, ASGS_ChunkHeader* h, uint32_t slot,
                          uint32_t next) {
  std::memcpy(asgs_slot_element(pool, h, slot), &next, sizeof next);
}
// The reference count opens the slot.
inline uint32_t* asgs_slot_ref(const ASGS_PoolCore* pool, uint8_t* element) {
  return reinterpret_cast<uint32_t*>(element - pool->asp_ElementOffset);
}

// Fills the common fields; stride from the element size and the slot header.
void asgs_core_init(ASGS_PoolCore* pool, TIMM_Inst* alloc, uint64_t element_size,
                    ASGS_ElementFn free_fn, void* free_ctx, uint8_t ref_counting,
                    uint64_t extra_header);
// Creates group 0 with chunk 0's header spare. False when memory runs out.
bool asgs_core_create_headers(ASGS_PoolCore* pool);
// Adds the next header group; its headers are returned as [first, first + count).
bool asgs_add_group(ASGS_PoolCore* pool, uint32_t* first, uint32_t* count);
// Gives the chunk memory with its slots linked 0 .. 63.
bool asgs_chunk_fill(ASGS_PoolCore* pool, ASGS_ChunkHeader* h);
// The chunk that the next allocation takes from; kAsgsNone when memory runs out.
uint32_t asgs_choose_chunk(ASGS_PoolCore* pool);
// Takes a slot of the current chunk (choosing one first). Null when memory runs out.
uint8_t* asgs_take(ASGS_PoolCore* pool, uint32_t* chunk, uint32_t* slot);
// True when slot is on the chunk's free list.
bool asgs_slot_is_free(const ASGS_PoolCore* pool, const ASGS_ChunkHeader* h, uint32_t slot);
// Releases a live slot; the free callback runs first when asked for.
void asgs_release(ASGS_PoolCore* pool, ASGS_ChunkHeader* h, uint32_t slot, bool callback);
// Sorts a chunk's free list into ascending slot order.
void asgs_sort_free_list(const ASGS_PoolCore* pool, ASGS_ChunkHeader* h);
// Calls the free callback on every live element, returns all chunk memory and headers.
void asgs_core_delete(ASGS_PoolCore* pool);
// Iteration over the live slots in ascending chunk and slot order.
uint8_t* asgs_iter_first(ASGS_PoolCore* pool, ASGS_Iter* it);
uint8_t* asgs_iter_next(ASGS_Iter* it);
// Raises ARR_ErrNum code with a message, a function and a location into err.
void asgs_raise(GER_Inst* err, uint32_t code, uint32_t file_id, int line, const char* file,
                const char* function, const char* message);
