// ASGS: pools of fixed-size records in chunks of 64 slots, named by address or by
// 32-bit element id (chunk << 6 | slot). A chunk's memory goes back to the
// allocator as soon as its last record is released.
#pragma once

#include <cstdint>

struct TIMM_Inst;
struct GER_Inst;
struct TIOS_Inst;
struct TIOS_Mutex;
struct ARR_MemEstimator;

inline constexpr uint32_t kAsgsSlotsPerChunk = 64;
inline constexpr uint32_t kAsgsSlotBits = 6;
inline constexpr uint32_t kAsgsSlotMask = kAsgsSlotsPerChunk - 1;
inline constexpr uint32_t kAsgsGroupCount = 26;
inline constexpr uint32_t kAsgsNone = 0xFFFFFFFFu;         // no id, no slot, end of a list
inline constexpr int32_t kAsgsDeferredEmpty = -2;

using ASGS_ElementFn = void (*)(void* context, void* element);

// One chunk: 64 slots of stride bytes. A header without memory is spare and then
// links the spare list through ach_FreeHead.
struct ASGS_ChunkHeader {
  uint32_t ach_FreeHead;      // first free slot, or next spare chunk while spare
  uint32_t ach_FreeCount;     // 64 while spare
  int32_t ach_DeferredHead;   // kAsgsDeferredEmpty when the deferred list is empty
  uint32_t ach_DeferredCount;
  uint8_t* ach_Memory;        // null while spare
  struct ASGS_PoolCore* ach_Pool;  // owning pool (pointer pools find it from an element)
  uint32_t ach_Chunk;         // this header's chunk number
};

// Fields shared by pointer and index pools.
struct ASGS_PoolCore {
  TIMM_Inst* asp_Alloc;
  ASGS_ElementFn asp_FreeFn;
  void* asp_FreeCtx;
  ASGS_ElementFn asp_RecycleFn;
  void* asp_RecycleCtx;
  uint64_t asp_Stride;         // bytes per slot
  uint64_t asp_ElementOffset;  // slot header bytes before the element
  uint32_t asp_ChunkCount;     // chunk headers created so far
  uint32_t asp_GroupCount;
  uint32_t asp_ChunksWithFree; // chunks with memory and free slots
  uint32_t asp_ChunksWithDeferred;
  uint32_t asp_SpareHead;
  uint32_t asp_CurrentChunk;   // kAsgsNone when unset
  uint8_t asp_RefCounting;
  uint8_t asp_Sorted;          // every free list ascending
  TIOS_Mutex* asp_Mutex;       // pointer pools only, optional
  ASGS_ChunkHeader* asp_Groups[kAsgsGroupCount];
};

struct ASGS_PtrInst {
  ASGS_PoolCore asi_Core;
};

struct ASGS_IdxInst {
  ASGS_PoolCore asi_Core;
  uint32_t asi_ReservedBits;   // top id bits left to the pool's user
  uint32_t asi_ChunkMask;
  uint32_t asi_IdMask;         // clears the reserved bits
};

// Fast pointer pool: one free list over all chunks, no slot headers, no lock.
struct ASGS_PtrfstInst {
  TIMM_Inst* apf_Alloc;
  uint8_t apf_Bitmap;          // keep a scratch bitmap for the used-element walk
  uint64_t apf_ElementSize;
  uint32_t apf_PerChunk;
  uint8_t** apf_Chunks;        // capacity entries, then the bitmap
  uint32_t apf_Capacity;
  uint32_t apf_ChunkCount;
  void* apf_FreeList;          // each free element's first 8 bytes point to the next
  uint32_t apf_FreeCount;
};

struct ASGS_Iter {
  ASGS_PoolCore* ait_Pool;
  uint32_t ait_Slot;
  uint8_t* ait_Memory;
  uint32_t ait_Chunk;
  uint32_t ait_NextFree;       // cursor in the current chunk's sorted free list
};

// ---- fast pointer pool ----

// Creates a fast pointer pool. Element size is raised to 8 and rounded up to 8;
// capacity becomes the next power of two (0 gives 1). Raises ARR_ErrNum 1 on failure.
bool ASGS_ptrfst_inst_new_ex(TIMM_Inst* alloc, GER_Inst* err, uint64_t element_size,
                             uint32_t capacity, uint32_t per_chunk, uint8_t bitmap,
                             ASGS_PtrfstInst* pool);
// Adds chunks until at least n elements are free; false when memory runs out.
bool ASGS_ptrfst_inst_reserve(ASGS_PtrfstInst* pool, uint32_t n);
// Returns every chunk and the chunk table.
void ASGS_ptrfst_inst_delete(ASGS_PtrfstInst* pool);
// Calls fn for every element not on the free list (pools made with the bitmap flag).
void ASGS_ptrfst_inst_foreach_used(ASGS_PtrfstInst* pool, ASGS_ElementFn fn, void* context);
// The pool has no take or give operation: its user pops apf_FreeList (first
// reserving one element when it is empty) and decrements apf_FreeCount.

// ---- pointer pool ----

// Creates a pointer pool; with thread services the pool locks its changes with a
// mutex of its own. Raises ARR_ErrNum 1 (no memory) or 3 (no mutex) on failure.
bool ASGS_ptr_inst_new_ex(TIMM_Inst* alloc, GER_Inst* err, uint64_t element_size,
                          ASGS_ElementFn free_fn, void* free_ctx, uint8_t ref_counting,
                          TIOS_Inst* tios, ASGS_PtrInst* pool);
// Calls the free callback for every live element, then returns all memory.
void ASGS_ptr_inst_delete(ASGS_PtrInst* pool);
// Takes one element (not cleared); null when memory runs out.
void* ASGS_ptr_element_alloc(ASGS_PtrInst* pool);
// Releases an element, with or without the free callback. False (and nothing
// changed) when the element is already free.
bool ASGS_ptr_element_delete(ASGS_PtrInst* pool, void* element);
bool ASGS_ptr_element_delete_no_callback(ASGS_PtrInst* pool, void* element);
// Reference counts in the slot header (pools made with reference counting); at 0
// the element is released with the free callback.
void ASGS_ptr_element_ref_inc(ASGS_PtrInst* pool, void* element);
void ASGS_ptr_element_ref_dec(ASGS_PtrInst* pool, void* element);
void ASGS_ptr_element_ref_dec_unlocked(void* element);
// Iterates the live elements in ascending position. The pool must not change meanwhile.
void* ASGS_ptr_iter_first(ASGS_PtrInst* pool, ASGS_Iter* it, const char* file, int line);
void* ASGS_ptr_iter_next(ASGS_Iter* it);

// ---- index pool ----

// Creates an index pool whose ids leave the top reserved_bits to the user.
// Raises ARR_ErrNum 1 on failure and leaves a pool that deletes as nothing.
bool ASGS_idx_inst_new_ex(TIMM_Inst* alloc, GER_Inst* err, uint64_t element_size,
                          ASGS_ElementFn free_fn, void* free_ctx, uint8_t ref_counting,
                          uint32_t reserved_bits, ASGS_IdxInst* pool);
// Calls the free callback for every live element, then returns all memory.
void ASGS_idx_inst_delete(ASGS_IdxInst* pool);
// Takes one element and reports its id; null when memory runs out.
void* ASGS_idx_element_alloc(ASGS_IdxInst* pool, uint32_t* id);
// Takes the slot of a given free id; null when memory runs out or the id is live.
void* ASGS_idx_element_alloc_having_id(ASGS_IdxInst* pool, uint32_t id);
// The element of a live id, else null. Reserved bits are ignored.
void* ASGS_idx_element_get(const ASGS_IdxInst* pool, uint32_t id);
// Releases a live id (with or without the free callback); false for an id that is not live.
bool ASGS_idx_element_delete(ASGS_IdxInst* pool, uint32_t id);
bool ASGS_idx_element_delete_no_callback(ASGS_IdxInst* pool, uint32_t id);
// Decrements a live id's reference count and releases it at 0.
void ASGS_idx_element_ref_dec(ASGS_IdxInst* pool, uint32_t id);
// The slot header's reference count of a live element (pools with reference counting).
uint32_t* ASGS_idx_element_ref_count(const ASGS_IdxInst* pool, void* element);
// Iterates the live elements in ascending id order; *id receives each id.
void* ASGS_idx_iter_first(ASGS_IdxInst* pool, ASGS_Iter* it, const char* file, int line,
                          uint32_t* id);
void* ASGS_idx_iter_next(ASGS_Iter* it, uint32_t* id);
// Sorts every free list and sets the sorted mark.
void ASGS_idx_inst_compact(ASGS_IdxInst* pool);

// ---- both kinds ----

void ASGS_iter_end(ASGS_Iter* it);
// Fills the common fields as creation does, without chunk headers.
void ASGS_inst_init(TIMM_Inst* alloc, ASGS_ElementFn free_fn, void* free_ctx,
                    uint8_t ref_counting, ASGS_PoolCore* pool);
// Sets the recycle callback; only before the pool has chunk memory.
bool ASGS_inst_set_recycle_callback(ASGS_PoolCore* pool, ASGS_ElementFn fn, void* context);

// ---- memory estimates: each adds items to the estimator and answers its total ----

uint64_t ASGS_idx_inst_mem_size(const ASGS_IdxInst* pool, ARR_MemEstimator* est);
uint64_t ASGS_idx_inst_mem_size_headers(const ASGS_IdxInst* pool, ARR_MemEstimator* est);
uint64_t ASGS_idx_inst_mem_size_for(const ASGS_IdxInst* pool, uint64_t n, ARR_MemEstimator* est);
using ASGS_IdPredicate = bool (*)(uint32_t id, void* element, void* context);
uint64_t ASGS_idx_inst_mem_size_matching(ASGS_IdxInst* pool, ASGS_IdPredicate pred,
                                         void* context, ARR_MemEstimator* est);
uint64_t ASGS_ptr_inst_mem_size_headers(const ASGS_PtrInst* pool, ARR_MemEstimator* est);
uint64_t ASGS_ptr_inst_mem_size(const ASGS_PtrInst* pool, ARR_MemEstimator* est);
uint64_t ASGS_ptr_inst_mem_size_for(const ASGS_PtrInst* pool, uint64_t n, ARR_MemEstimator* est);

// Element id helpers.
constexpr uint32_t ASGS_id_make(uint32_t chunk, uint32_t slot) {
  return chunk << kAsgsSlotBits | slot;
}
constexpr uint32_t ASGS_id_slot(uint32_t id) { return id & kAsgsSlotMask; }
constexpr uint32_t ASGS_id_chunk(const ASGS_IdxInst& pool, uint32_t id) {
  return (id >> kAsgsSlotBits) & pool.asi_ChunkMask;
}
