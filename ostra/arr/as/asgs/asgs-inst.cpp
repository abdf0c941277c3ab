// ASGS pool creation and deletion, chunk headers, compaction and memory estimates.
#include <algorithm>
#include <bit>

#include "ostra/arr/as/asgs/asgs-priv.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/ti/tios/tios.h"

namespace {

// Builds and tears down the pools, lays out chunk headers and slots, and estimates memory use.
// Index and pointer pools wrap one core: asgs_core_init sets the layout, asgs_add_group adds
// headers and asgs_chunk_fill gives a header its slots. The fast pointer pool is separate, with a
// growing table of chunk pointers and one free list across its chunks. Layout must be settled
// before a chunk gets memory, since slot addresses follow from the stride. The estimate functions
// feed sizes to an ARR_MemEstimator and answer the total taken from it.
constexpr const char* kSourceFile = "ostra/arr/as/asgs/asgs-inst";
constexpr uint64_t kElementAlign = 8;
// A free slot keeps its list link in the record's own bytes, so even a one-byte record gets room
// for it.
constexpr uint64_t kMinElement = 8;

// With a = 8, 13 gives 20 / 8 * 8 = 16, and 16 stays 16.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

void* asgs_mem_alloc(const ASGS_PoolCore* pool, uint64_t size) {
  return GMM_alloc(TIMM_get_gmm(pool->asp_Alloc), size, 0);
}

// The block goes back to the allocator behind the pool's asp_Alloc, so it must come from
// asgs_mem_alloc on a pool with the same one.
void asgs_mem_free(const ASGS_PoolCore* pool, void* block) {
  GMM_free(TIMM_get_gmm(pool->asp_Alloc), block);
}

void asgs_raise(GER_Inst* err, uint32_t code, uint32_t file_id, int line, const char* file,
                const char* function, const char* message) {
  GER_Diag diag{};
  // Packs file and line into one number; the line must stay below kAseuLocationScale for the two
  // to remain apart.
  diag.gd_Location = file_id * kAseuLocationScale + static_cast<uint32_t>(line);
  diag.gd_Message = message;
  diag.gd_Function = function;
  diag.gd_File = file;
  GER_raise(err, kAseuArrClass, code, &diag);
}

// Group 0 holds chunk 0, and group g holds chunks 2^(g-1) to 2^g - 1. Chunk 5 has bit width 3, so
// it is entry 5 - 4 = 1 of group 3. There is no range check: c must be below asp_ChunkCount.
ASGS_ChunkHeader* asgs_header(const ASGS_PoolCore* pool, uint32_t c) {
  if (c == 0) return &pool->asp_Groups[0][0];
  const uint32_t g = static_cast<uint32_t>(std::bit_width(c));
  return &pool->asp_Groups[g][c - (1u << (g - 1))];
}

// Allocates nothing. A slot is the hidden header followed by the record, rounded up to 8 bytes: a
// 20-byte record takes 24 plus asp_ElementOffset. Clearing the whole core also leaves it without
// mutex and recycle callback, and not marked as sorted.
void asgs_core_init(ASGS_PoolCore* pool, TIMM_Inst* alloc, uint64_t element_size,
                    ASGS_ElementFn free_fn, void* free_ctx, uint8_t ref_counting,
                    uint64_t extra_header) {
  std::memset(pool, 0, sizeof *pool);
  pool->asp_Alloc = alloc;
  pool->asp_FreeFn = free_fn;
  pool->asp_FreeCtx = free_ctx;
  pool->asp_RefCounting = ref_counting ? 1 : 0;
  pool->asp_ElementOffset = extra_header + (ref_counting ? kAsgsRefHeaderBytes : 0);
  pool->asp_Stride =
      pool->asp_ElementOffset + round_up(std::max(element_size, kMinElement), kElementAlign);
  pool->asp_SpareHead = kAsgsNone;
  pool->asp_CurrentChunk = kAsgsNone;
}

// Group sizes run 1, 1, 2, 4, 8, which is what asgs_header's arithmetic expects. The caller must
// link the new headers into the spare list. A failure leaves the pool as it was.
bool asgs_add_group(ASGS_PoolCore* pool, uint32_t* first, uint32_t* count) {
  if (pool->asp_GroupCount >= kAsgsGroupCount) return false;
  const uint32_t n = pool->asp_GroupCount == 0 ? 1 : pool->asp_ChunkCount;
  auto* headers = static_cast<ASGS_ChunkHeader*>(asgs_mem_alloc(pool, n * sizeof(ASGS_ChunkHeader)));
  if (!headers) return false;
  const uint32_t base = pool->asp_ChunkCount;
  for (uint32_t i = 0; i < n; ++i) {
    // The full free count on a header without memory lets iteration pass over it.
    headers[i] = ASGS_ChunkHeader{kAsgsNone, kAsgsSlotsPerChunk, kAsgsDeferredEmpty, 0,
                                  nullptr, pool, base + i};
  }
  pool->asp_Groups[pool->asp_GroupCount++] = headers;
  pool->asp_ChunkCount += n;
  *first = base;
  *count = n;
  return true;
}

bool asgs_core_create_headers(ASGS_PoolCore* pool) {
  uint32_t first, count;
  if (!asgs_add_group(pool, &first, &count)) return false;
  // Chunk 0 is the whole spare list: its link is already kAsgsNone.
  pool->asp_SpareHead = 0;
  return true;
}

// The caller takes the header off the spare list and counts the chunk in asp_ChunksWithFree. On
// failure ach_FreeHead is untouched, so a spare link in it survives.
bool asgs_chunk_fill(ASGS_PoolCore* pool, ASGS_ChunkHeader* h) {
  h->ach_Memory = static_cast<uint8_t*>(asgs_mem_alloc(pool, kAsgsSlotsPerChunk * pool->asp_Stride));
  if (!h->ach_Memory) return false;
  for (uint32_t s = 0; s < kAsgsSlotsPerChunk; ++s) {
    asgs_link_set(pool, h, s, s + 1 < kAsgsSlotsPerChunk ? s + 1 : kAsgsNone);
  }
  h->ach_FreeHead = 0;
  h->ach_FreeCount = kAsgsSlotsPerChunk;
  h->ach_DeferredHead = kAsgsDeferredEmpty;
  h->ach_DeferredCount = 0;
  return true;
}

// Collects the slot numbers, sorts them and rewrites the links: 7, 2, 5 becomes 2, 5, 7. Records
// do not move. The early return matters because slots[0] would be unset for an empty list.
void asgs_sort_free_list(const ASGS_PoolCore* pool, ASGS_ChunkHeader* h) {
  if (h->ach_FreeHead == kAsgsNone) return;
  uint32_t slots[kAsgsSlotsPerChunk];
  uint32_t n = 0;
  for (uint32_t s = h->ach_FreeHead; s != kAsgsNone && n < kAsgsSlotsPerChunk;
       s = asgs_link_get(pool, h, s)) {
    slots[n++] = s;
  }
  std::sort(slots, slots + n);
  for (uint32_t i = 0; i < n; ++i) {
    asgs_link_set(pool, h, slots[i], i + 1 < n ? slots[i + 1] : kAsgsNone);
  }
  h->ach_FreeHead = slots[0];
}

// Gives each slot that is not on a free list to the free callback, then frees chunk memory and
// headers. The group and chunk counts end at 0, so a second call finds nothing to do. The mutex is
// left to the caller.
void asgs_core_delete(ASGS_PoolCore* pool) {
  for (uint32_t c = 0; c < pool->asp_ChunkCount; ++c) {
    ASGS_ChunkHeader* h = asgs_header(pool, c);
    if (!h->ach_Memory) continue;
    if (pool->asp_FreeFn) {
      // In ascending order one cursor tells free slots from the others in a single pass, with no
      // list search for each slot.
      asgs_sort_free_list(pool, h);
      uint32_t cursor = h->ach_FreeHead;
      for (uint32_t s = 0; s < kAsgsSlotsPerChunk; ++s) {
        if (s == cursor) {
          cursor = asgs_link_get(pool, h, s);
          continue;
        }
        pool->asp_FreeFn(pool->asp_FreeCtx, asgs_slot_element(pool, h, s));
      }
    }
    asgs_mem_free(pool, h->ach_Memory);
    h->ach_Memory = nullptr;
  }
  for (uint32_t g = 0; g < pool->asp_GroupCount; ++g) {
    asgs_mem_free(pool, pool->asp_Groups[g]);
    pool->asp_Groups[g] = nullptr;
  }
  pool->asp_GroupCount = 0;
  pool->asp_ChunkCount = 0;
  pool->asp_ChunksWithFree = 0;
  pool->asp_SpareHead = kAsgsNone;
  pool->asp_CurrentChunk = kAsgsNone;
}

// Creates no headers: with no chunks and an empty spare list, the first allocation adds group 0
// itself.
void ASGS_inst_init(TIMM_Inst* alloc, ASGS_ElementFn free_fn, void* free_ctx,
                    uint8_t ref_counting, ASGS_PoolCore* pool) {
  asgs_core_init(pool, alloc, kMinElement, free_fn, free_ctx, ref_counting, 0);
}

bool ASGS_inst_set_recycle_callback(ASGS_PoolCore* pool, ASGS_ElementFn fn, void* context) {
  // The deferred link needs room in the slot header: changing the stride is only
  // possible while no chunk has memory.
  for (uint32_t c = 0; c < pool->asp_ChunkCount; ++c) {
    if (asgs_header(pool, c)->ach_Memory) return false;
  }
  // Reference counting, or a recycle callback set before, has already made this room, so offset
  // and stride grow only when neither is there.
  if (!pool->asp_RefCounting && !pool->asp_RecycleFn) {
    pool->asp_ElementOffset += kAsgsRefHeaderBytes;
    pool->asp_Stride += kAsgsRefHeaderBytes;
  }
  pool->asp_RecycleFn = fn;
  pool->asp_RecycleCtx = context;
  return true;
}

// ---- index pool ----

bool ASGS_idx_inst_new_ex(TIMM_Inst* alloc, GER_Inst* err, uint64_t element_size,
                          ASGS_ElementFn free_fn, void* free_ctx, uint8_t ref_counting,
                          uint32_t reserved_bits, ASGS_IdxInst* pool) {
  asgs_core_init(&pool->asi_Core, alloc, element_size, free_fn, free_ctx, ref_counting, 0);
  pool->asi_ReservedBits = reserved_bits;
  // kAsgsSlotBits plus reserved_bits must lie between 1 and 32, or the shift is out of range.
  pool->asi_ChunkMask = (1u << (32 - kAsgsSlotBits - reserved_bits)) - 1;
  // Zero reserved bits need their own case, as shifting a 32-bit value by 32 is undefined. With 4
  // reserved bits the mask is 0x0FFFFFFF.
  pool->asi_IdMask = reserved_bits == 0 ? 0xFFFFFFFFu : (1u << (32 - reserved_bits)) - 1;
  if (!asgs_core_create_headers(&pool->asi_Core)) {
    pool->asi_Core.asp_GroupCount = 0;
    asgs_raise(err, kAseuOutOfMemory, kAsgsFileInst, __LINE__, kSourceFile, "ASGS_idx_inst_new_ex",
               "ASGS: Failed to allocate memory for a new idx inst chunk headers");
    return false;
  }
  return true;
}

void ASGS_idx_inst_delete(ASGS_IdxInst* pool) { asgs_core_delete(&pool->asi_Core); }

// Moves no record and frees no memory, so ids stay valid. Afterwards each chunk hands out its
// lowest free slot first and iteration can skip sorting, until a release clears asp_Sorted.
void ASGS_idx_inst_compact(ASGS_IdxInst* pool) {
  ASGS_PoolCore* p = &pool->asi_Core;
  for (uint32_t c = 0; c < p->asp_ChunkCount; ++c) {
    ASGS_ChunkHeader* h = asgs_header(p, c);
    if (h->ach_Memory) asgs_sort_free_list(p, h);
  }
  p->asp_Sorted = 1;
}

// ---- pointer pool ----

bool ASGS_ptr_inst_new_ex(TIMM_Inst* alloc, GER_Inst* err, uint64_t element_size,
                          ASGS_ElementFn free_fn, void* free_ctx, uint8_t ref_counting,
                          TIOS_Inst* tios, ASGS_PtrInst* pool) {
  ASGS_PoolCore* p = &pool->asi_Core;
  asgs_core_init(p, alloc, element_size, free_fn, free_ctx, ref_counting, kAsgsPtrHeaderBytes);
  if (!asgs_core_create_headers(p)) {
    p->asp_GroupCount = 0;
    asgs_raise(err, kAseuOutOfMemory, kAsgsFileInst, __LINE__, kSourceFile, "ASGS_ptr_inst_new_ex",
               "ASGS: Failed to allocate memory for a new ptr inst chunk headers");
    return false;
  }
  // Without a TIOS instance the pool has no mutex, and alloc and delete run unlocked.
  if (tios) {
    p->asp_Mutex = TIOS_mutex_create(tios, TIOS_Location{kSourceFile, __LINE__, kAsgsFileInst});
    if (!p->asp_Mutex) {
      asgs_core_delete(p);  // leaves the group count at 0, so a later delete does nothing
      asgs_raise(err, kAseuIoFailure, kAsgsFileInst, __LINE__, kSourceFile,
                 "ASGS_ptr_inst_new_ex", "ASGS: Failed to create a mutex within a new ptr inst");
      return false;
    }
  }
  return true;
}

// The records go first, with the mutex not held while their free callbacks run. No other thread
// may still be using the pool.
void ASGS_ptr_inst_delete(ASGS_PtrInst* pool) {
  ASGS_PoolCore* p = &pool->asi_Core;
  asgs_core_delete(p);
  if (p->asp_Mutex) {
    TIOS_mutex_destroy(p->asp_Mutex, TIOS_Location{kSourceFile, __LINE__, kAsgsFileInst});
    p->asp_Mutex = nullptr;
  }
}

// ---- fast pointer pool ----

namespace {

// One bit for each slot the table has room for, rounded up to bytes: capacity 4 with 10 slots a
// chunk gives 47 / 8 = 5. The result follows apf_Capacity, so ptrfst_grow asks once before and
// once after changing it.
uint64_t ptrfst_bitmap_bytes(const ASGS_PtrfstInst* pool) {
  return pool->apf_Bitmap ? (uint64_t{pool->apf_Capacity} * pool->apf_PerChunk + 7) / 8 : 0;
}

GMM_Inst* ptrfst_gmm(const ASGS_PtrfstInst* pool) { return TIMM_get_gmm(pool->apf_Alloc); }

// Adds one chunk, doubling the table first when it is full. Pointers and bitmap share one block,
// so doubling also shifts where the bitmap starts. Old bitmap bits need no moving, because
// ASGS_ptrfst_inst_foreach_used rebuilds them on each run.
bool ptrfst_grow(ASGS_PtrfstInst* pool) {
  GMM_Inst* gmm = ptrfst_gmm(pool);
  if (pool->apf_ChunkCount == pool->apf_Capacity) {
    const uint32_t old_cap = pool->apf_Capacity;
    const uint64_t old_bytes = old_cap * sizeof(uint8_t*) + ptrfst_bitmap_bytes(pool);
    pool->apf_Capacity = old_cap * 2;
    const uint64_t new_bytes = pool->apf_Capacity * sizeof(uint8_t*) + ptrfst_bitmap_bytes(pool);
    void* table = GMM_realloc(gmm, pool->apf_Chunks, new_bytes);
    if (!table) {
      // The capacity must keep matching the block's real size, since the bitmap's position is
      // computed from it.
      pool->apf_Capacity = old_cap;
      return false;
    }
    std::memset(static_cast<uint8_t*>(table) + old_bytes, 0, new_bytes - old_bytes);
    pool->apf_Chunks = static_cast<uint8_t**>(table);
  }
  auto* chunk = static_cast<uint8_t*>(GMM_alloc(gmm, pool->apf_ElementSize * pool->apf_PerChunk, 0));
  if (!chunk) return false;
  pool->apf_Chunks[pool->apf_ChunkCount++] = chunk;
  pool->apf_FreeCount += pool->apf_PerChunk;
  // Chains the new slots in address order and hangs the old free list behind the last: with 3
  // slots, 0, 1, 2, then the former head.
  for (uint32_t i = 0; i < pool->apf_PerChunk; ++i) {
    void* next = i + 1 < pool->apf_PerChunk ? chunk + (i + 1) * pool->apf_ElementSize
                                            : pool->apf_FreeList;
    std::memcpy(chunk + i * pool->apf_ElementSize, &next, sizeof next);
  }
  pool->apf_FreeList = chunk;
  return true;
}

}  // namespace

// Allocates just the zeroed table; chunks come with ptrfst_grow. Capacity counts chunks and is
// rounded up to a power of two, so 5 becomes 8 and 0 becomes 1; it must not exceed 2^31.
bool ASGS_ptrfst_inst_new_ex(TIMM_Inst* alloc, GER_Inst* err, uint64_t element_size,
                             uint32_t capacity, uint32_t per_chunk, uint8_t bitmap,
                             ASGS_PtrfstInst* pool) {
  std::memset(pool, 0, sizeof *pool);
  pool->apf_Alloc = alloc;
  pool->apf_Bitmap = bitmap;
  pool->apf_ElementSize = round_up(std::max(element_size, kMinElement), kElementAlign);
  pool->apf_PerChunk = std::max(per_chunk, 1u);
  pool->apf_Capacity = std::bit_ceil(std::max(capacity, 1u));
  const uint64_t bytes = pool->apf_Capacity * sizeof(uint8_t*) + ptrfst_bitmap_bytes(pool);
  pool->apf_Chunks = static_cast<uint8_t**>(GMM_calloc(ptrfst_gmm(pool), bytes, 0));
  if (!pool->apf_Chunks) {
    asgs_raise(err, kAseuOutOfMemory, kAsgsFileInst, __LINE__, kSourceFile,
               "ASGS_ptrfst_inst_new_ex",
               "ASGS: Failed to allocate memory for a new ptr inst chunk headers");
    return false;
  }
  return true;
}

// n is the total of free slots wanted, including those already free. With 3 free, 16 a chunk and n
// = 20, two chunks are added, giving 35. Chunks added before a failure stay in the pool.
bool ASGS_ptrfst_inst_reserve(ASGS_PtrfstInst* pool, uint32_t n) {
  while (pool->apf_FreeCount < n) {
    if (!ptrfst_grow(pool)) return false;
  }
  return true;
}

// Calls nothing for records still in use; a caller that must clean them up runs
// ASGS_ptrfst_inst_foreach_used first.
void ASGS_ptrfst_inst_delete(ASGS_PtrfstInst* pool) {
  GMM_Inst* gmm = ptrfst_gmm(pool);
  for (uint32_t i = 0; i < pool->apf_ChunkCount; ++i) GMM_free(gmm, pool->apf_Chunks[i]);
  GMM_free(gmm, pool->apf_Chunks);
  pool->apf_Chunks = nullptr;
  pool->apf_ChunkCount = 0;
  pool->apf_FreeList = nullptr;
  pool->apf_FreeCount = 0;
}

// Works by exclusion: marks each slot on the free list, then calls fn for the unmarked ones. A
// pool created without a bitmap is left alone, with no call made.
void ASGS_ptrfst_inst_foreach_used(ASGS_PtrfstInst* pool, ASGS_ElementFn fn, void* context) {
  if (!pool->apf_Bitmap) return;
  const uint64_t per = pool->apf_PerChunk;
  if (pool->apf_FreeCount == pool->apf_ChunkCount * per) return;
  // The bitmap starts after apf_Capacity pointers, not after the chunks in use.
  uint8_t* bits = reinterpret_cast<uint8_t*>(pool->apf_Chunks + pool->apf_Capacity);
  std::memset(bits, 0, ptrfst_bitmap_bytes(pool));
  const uint64_t chunk_bytes = per * pool->apf_ElementSize;
  for (void* e = pool->apf_FreeList; e; std::memcpy(&e, e, sizeof e)) {
    auto* b = static_cast<uint8_t*>(e);
    // A free slot does not name its chunk, so the chunk is found by address range. Slot 2 of chunk
    // 2, with 10 a chunk, is bit 22: byte 2, bit 6.
    for (uint32_t c = pool->apf_ChunkCount; c-- > 0;) {
      uint8_t* start = pool->apf_Chunks[c];
      if (start <= b && b < start + chunk_bytes) {
        const uint64_t bit = c * per + static_cast<uint64_t>(b - start) / pool->apf_ElementSize;
        bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | 1u << (bit % 8));
        break;
      }
    }
  }
  // bits points into the table, so fn must not make the pool grow: a reallocation could move it.
  // Releasing the record just passed in does not disturb the pass, as the marks are already made.
  for (uint32_t c = 0; c < pool->apf_ChunkCount; ++c) {
    for (uint64_t i = 0; i < per; ++i) {
      const uint64_t bit = c * per + i;
      if (!(bits[bit / 8] & 1u << (bit % 8))) fn(context, pool->apf_Chunks[c] + i * pool->apf_ElementSize);
    }
  }
}

// ---- estimates ----

namespace {

constexpr uint64_t kHeaderBytes = sizeof(ASGS_ChunkHeader);

uint64_t chunk_bytes(const ASGS_PoolCore* p) { return kAsgsSlotsPerChunk * p->asp_Stride; }

// Counts 2m - 1 header sizes, so 4 chunks count as 7. Zero has its own case, because 2 * 0 - 1
// would wrap to a huge number.
void add_headers(uint32_t m, ARR_MemEstimator* est) {
  ARR_mem_estimator_add(est, 1, m == 0 ? kHeaderBytes : (2ull * m - 1) * kHeaderBytes);
}

uint32_t chunks_with_memory(const ASGS_PoolCore* p) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < p->asp_ChunkCount; ++c) n += asgs_header(p, c)->ach_Memory ? 1 : 0;
  return n;
}

// Walks the spare list and subtracts its length from the chunk count; the limit ends the walk even
// if the links form a loop.
uint32_t non_spare_headers(const ASGS_PoolCore* p) {
  uint32_t spare = 0;
  for (uint32_t c = p->asp_SpareHead; c != kAsgsNone && spare < p->asp_ChunkCount;
       c = asgs_header(p, c)->ach_FreeHead) {
    ++spare;
  }
  return p->asp_ChunkCount - spare;
}

}  // namespace

uint64_t ASGS_idx_inst_mem_size_headers(const ASGS_IdxInst* pool, ARR_MemEstimator* est) {
  add_headers(pool->asi_Core.asp_ChunkCount, est);
  return ARR_mem_estimator_take_total(est);
}

uint64_t ASGS_idx_inst_mem_size(const ASGS_IdxInst* pool, ARR_MemEstimator* est) {
  const ASGS_PoolCore* p = &pool->asi_Core;
  const uint32_t used = chunks_with_memory(p);
  // A pool with no filled chunk counts as a single header, however many headers it has.
  if (used == 0) {
    ARR_mem_estimator_add(est, 1, kHeaderBytes);
  } else {
    add_headers(p->asp_ChunkCount, est);
    ARR_mem_estimator_add(est, used, chunk_bytes(p));
  }
  return ARR_mem_estimator_take_total(est);
}

uint64_t ASGS_idx_inst_mem_size_for(const ASGS_IdxInst* pool, uint64_t n, ARR_MemEstimator* est) {
  const ASGS_PoolCore* p = &pool->asi_Core;
  add_headers(p->asp_ChunkCount, est);
  // Rounds up to whole chunks: one record more than a chunk holds counts as two chunks, and n = 0
  // as none. Memory already held plays no part.
  ARR_mem_estimator_add(est, (n + kAsgsSlotsPerChunk - 1) / kAsgsSlotsPerChunk, chunk_bytes(p));
  return ARR_mem_estimator_take_total(est);
}

// Counts a chunk in full once pred accepts one of its records, then moves to the next chunk. pred
// is not called for free slots, and a null pool or pred gives 0.
uint64_t ASGS_idx_inst_mem_size_matching(ASGS_IdxInst* pool, ASGS_IdPredicate pred, void* context,
                                         ARR_MemEstimator* est) {
  if (!pool || !pred) return 0;
  ASGS_PoolCore* p = &pool->asi_Core;
  add_headers(p->asp_ChunkCount, est);
  for (uint32_t c = 0; c < p->asp_ChunkCount; ++c) {
    ASGS_ChunkHeader* h = asgs_header(p, c);
    if (!h->ach_Memory) continue;
    for (uint32_t s = 0; s < kAsgsSlotsPerChunk; ++s) {
      if (asgs_slot_is_free(p, h, s)) continue;
      if (pred(ASGS_id_make(c, s), asgs_slot_element(p, h, s), context)) {
        ARR_mem_estimator_add(est, 1, chunk_bytes(p));
        break;
      }
    }
  }
  return ARR_mem_estimator_take_total(est);
}

namespace {

// Unlike the index pool's estimates, this adds the pool structure itself and leaves spare headers
// out: 8 chunks with 3 spare go in as 5, which add_headers turns into 9 header sizes.
void add_ptr_headers(const ASGS_PtrInst* pool, ARR_MemEstimator* est) {
  ARR_mem_estimator_add(est, 1, sizeof *pool);
  add_headers(non_spare_headers(&pool->asi_Core), est);
}

}  // namespace

uint64_t ASGS_ptr_inst_mem_size_headers(const ASGS_PtrInst* pool, ARR_MemEstimator* est) {
  add_ptr_headers(pool, est);
  return ARR_mem_estimator_take_total(est);
}

uint64_t ASGS_ptr_inst_mem_size(const ASGS_PtrInst* pool, ARR_MemEstimator* est) {
  add_ptr_headers(pool, est);
  ARR_mem_estimator_add(est, chunks_with_memory(&pool->asi_Core), chunk_bytes(&pool->asi_Core));
  return ARR_mem_estimator_take_total(est);
}

uint64_t ASGS_ptr_inst_mem_size_for(const ASGS_PtrInst* pool, uint64_t n, ARR_MemEstimator* est) {
  add_ptr_headers(pool, est);
  ARR_mem_estimator_add(est, (n + kAsgsSlotsPerChunk - 1) / kAsgsSlotsPerChunk,
                        chunk_bytes(&pool->asi_Core));
  return ARR_mem_estimator_take_total(est);
}
