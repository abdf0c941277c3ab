/*
 * These tests exercise slot pools that hand out fixed-size elements from chunks of 64, addressed
 * by id or by pointer, and a simpler pool with a caller-visible free list. Elements store their
 * own id or sequence number, so lookups, walks and free callbacks can be checked by value. Chunk
 * headers come in growing groups and stay when a chunk's memory is returned, so a header without
 * memory is a normal state. Several tests fill a chunk exactly, because only then does the next
 * allocation show which freed slot or chunk is reused. Pools are deleted before the allocator and
 * callback context they use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/asgs/asgs.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"

namespace {

struct Alloc {
  TIMM_Inst* t = TIMM_create(nullptr, 0, 8, "asgs test");
  ~Alloc() { TIMM_destroy(t); }
};

struct Holder {
  GER_InstWithDiag h;
  Holder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
};

// Records the elements the free callback sees.
struct Freed {
  // The callback reads the element's first four bytes, so the element must still be intact when it
  // runs and must start with a uint32_t.
  std::vector<uint32_t> values;
  static void fn(void* ctx, void* element) {
    static_cast<Freed*>(ctx)->values.push_back(*static_cast<uint32_t*>(element));
  }
};

// The destructor body deletes the pool while the members are still alive. That order is needed
// because deletion returns memory to the allocator and may call back into freed.
struct IdxPool {
  Alloc a;
  Holder err;
  ASGS_IdxInst pool{};
  Freed freed;
  explicit IdxPool(uint8_t ref = 0, uint32_t reserved = 0, bool callback = false) {
    EXPECT_TRUE(ASGS_idx_inst_new_ex(a.t, err.get(), 12, callback ? Freed::fn : nullptr, &freed,
                                     ref, reserved, &pool));
  }
  ~IdxPool() { ASGS_idx_inst_delete(&pool); }
  // Writes the id into the element, which iterate() and the callback checks rely on. A failed
  // allocation is recorded as a test failure and yields kAsgsNone.
  uint32_t alloc() {
    uint32_t id = kAsgsNone;
    auto* e = static_cast<uint32_t*>(ASGS_idx_element_alloc(&pool, &id));
    EXPECT_NE(e, nullptr);
    if (e) *e = id;  // each element remembers its id
    return id;
  }
  // Walks the live elements and checks that each one still holds the id the iterator reports.
  // ASGS_iter_end closes the walk, also when the pool was empty and the loop body never ran.
  std::vector<uint32_t> iterate() {
    std::vector<uint32_t> ids;
    ASGS_Iter it;
    uint32_t id;
    for (void* e = ASGS_idx_iter_first(&pool, &it, __FILE__, __LINE__, &id); e;
         e = ASGS_idx_iter_next(&it, &id)) {
      EXPECT_EQ(*static_cast<uint32_t*>(e), id);
      ids.push_back(id);
    }
    ASGS_iter_end(&it);
    return ids;
  }
};

TEST(AsgsIdx, IdsOverSeveralChunksDecodeToTheirSlots) {
  IdxPool p;
  // 323 elements fill chunks 0 to 4 and three slots of chunk 5. Header groups of 1, 1, 2 and 4
  // make 8 headers, so chunks 6 and 7 have a header but no memory.
  constexpr uint32_t kCount = 5 * 64 + 3;
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(p.alloc(), i);
  EXPECT_EQ(p.pool.asi_Core.asp_ChunkCount, 8u);  // groups of 1, 1, 2, 4 headers
  EXPECT_EQ(p.pool.asi_Core.asp_GroupCount, 4u);
  std::set<void*> seen;
  for (uint32_t id = 0; id < kCount; ++id) {
    auto* e = static_cast<uint32_t*>(ASGS_idx_element_get(&p.pool, id));
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(*e, id);
    // The low six bits are the slot and the rest is the chunk: id 322 is chunk 5, slot 2.
    EXPECT_EQ(ASGS_id_chunk(p.pool, id), id >> 6);
    EXPECT_EQ(ASGS_id_slot(id), id & 63);
    EXPECT_TRUE(seen.insert(e).second);
  }
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, kCount), nullptr);        // free slot of chunk 5
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, 7 * 64 + 1), nullptr);    // chunk without memory
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, 100 * 64), nullptr);      // beyond the chunk count
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, kAsgsNone), nullptr);     // none
}

TEST(AsgsIdx, ReservedBitsDoNotDisturbLookup) {
  IdxPool p(0, 4);
  // Four reserved bits leave 28 for the id. Callers may keep their own data in the top four, and
  // lookup masks it away.
  EXPECT_EQ(p.pool.asi_IdMask, 0x0FFFFFFFu);
  for (int i = 0; i < 70; ++i) p.alloc();
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, 0xF0000000u | 69), ASGS_idx_element_get(&p.pool, 69));
  // Without this check the equality above would also hold if both lookups returned null.
  EXPECT_NE(ASGS_idx_element_get(&p.pool, 69), nullptr);
}

TEST(AsgsIdx, ReleasedSlotsComeBackMostRecentFirst) {
  IdxPool p;
  // Filling chunk 0 leaves the two released slots as its only free ones. They come back as 9, then
  // 5, and the next allocation has to open chunk 1 at id 64.
  for (int i = 0; i < 64; ++i) p.alloc();
  EXPECT_TRUE(ASGS_idx_element_delete(&p.pool, 5));
  EXPECT_TRUE(ASGS_idx_element_delete(&p.pool, 9));
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, 5), nullptr);
  EXPECT_EQ(p.alloc(), 9u);
  EXPECT_EQ(p.alloc(), 5u);
  EXPECT_EQ(p.alloc(), 64u);
}

TEST(AsgsIdx, IterationSortsTheFreeListItWalks) {
  IdxPool p;
  for (int i = 0; i < 64; ++i) p.alloc();
  ASSERT_TRUE(ASGS_idx_element_delete(&p.pool, 5));
  ASSERT_TRUE(ASGS_idx_element_delete(&p.pool, 9));
  // Walking changes the pool's state: it reorders the free list from 9, 5 to 5, 9, so later
  // allocations give different ids than they would have without the walk.
  EXPECT_EQ(p.iterate().size(), 62u);
  // The walk left the chunk's free list ascending: 5 now comes before 9.
  EXPECT_EQ(p.alloc(), 5u);
  EXPECT_EQ(p.alloc(), 9u);
}

TEST(AsgsIdx, IterationInAscendingIdOrder) {
  IdxPool p;
  EXPECT_TRUE(p.iterate().empty());
  for (int i = 0; i <= 70; ++i) p.alloc();
  // The decrement in the condition makes the body see 69 down to 0 and stops without wrapping the
  // unsigned id. Id 70 is not touched, so one element survives in chunk 1.
  for (uint32_t id = 70; id-- > 0;) {
    if (id != 1 && id != 3) {
      ASSERT_TRUE(ASGS_idx_element_delete(&p.pool, id));
    }
  }
  EXPECT_EQ(p.iterate(), (std::vector<uint32_t>{1, 3, 70}));
  for (uint32_t id : {1u, 3u, 70u}) ASSERT_TRUE(ASGS_idx_element_delete(&p.pool, id));
  EXPECT_TRUE(p.iterate().empty());
}

TEST(AsgsIdx, EmptiedChunkReturnsItsMemoryAndIsTakenAgain) {
  IdxPool p;
  for (int i = 0; i < 128; ++i) p.alloc();
  for (uint32_t id = 0; id < 64; ++id) ASSERT_TRUE(ASGS_idx_element_delete(&p.pool, id));
  EXPECT_EQ(p.pool.asi_Core.asp_Groups[0][0].ach_Memory, nullptr);
  // 0 is the index of chunk 0, now first in the spare list. An empty list would hold kAsgsNone.
  EXPECT_EQ(p.pool.asi_Core.asp_SpareHead, 0u);
  EXPECT_EQ(p.alloc(), 0u);  // chunk 1 is full: the spare chunk 0 comes back
}

TEST(AsgsIdx, DoubleReleaseIsRefused) {
  IdxPool p(0, 0, true);
  for (int i = 0; i < 64; ++i) p.alloc();
  EXPECT_TRUE(ASGS_idx_element_delete(&p.pool, 7));
  EXPECT_FALSE(ASGS_idx_element_delete(&p.pool, 7));
  EXPECT_FALSE(ASGS_idx_element_delete_no_callback(&p.pool, 7));
  // 5000 >> 6 is chunk 78, far beyond the headers of this pool, and is refused like a free slot.
  EXPECT_FALSE(ASGS_idx_element_delete(&p.pool, 5000));
  EXPECT_EQ(p.freed.values, (std::vector<uint32_t>{7}));
  // A repeated release must not link the slot twice, or two later allocations would share it. The
  // count of 1 and the ids 7 and 64 below show that it was linked once.
  EXPECT_EQ(p.pool.asi_Core.asp_Groups[0][0].ach_FreeCount, 1u);
  EXPECT_EQ(p.alloc(), 7u);
  EXPECT_EQ(p.alloc(), 64u);  // the chunk holds one free slot, not two
}

TEST(AsgsIdx, ReferenceCountsReleaseAtZero) {
  IdxPool p(1, 0, true);
  const uint32_t a = p.alloc();
  const uint32_t b = p.alloc();
  // A new element starts with a count of 1, held by whoever allocated it. After the extra share it
  // takes two decrements to release it, and the callback runs only on the second.
  uint32_t* count = ASGS_idx_element_ref_count(&p.pool, ASGS_idx_element_get(&p.pool, a));
  EXPECT_EQ(*count, 1u);
  ++*count;  // a sharer raises the count itself
  ASGS_idx_element_ref_dec(&p.pool, a);
  EXPECT_NE(ASGS_idx_element_get(&p.pool, a), nullptr);
  ASGS_idx_element_ref_dec(&p.pool, a);
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, a), nullptr);
  ASGS_idx_element_ref_dec(&p.pool, a);  // no longer live: ignored
  ASGS_idx_element_ref_dec(&p.pool, 64 * 9);  // chunk without memory: ignored
  EXPECT_EQ(p.freed.values, (std::vector<uint32_t>{a}));
  EXPECT_NE(ASGS_idx_element_get(&p.pool, b), nullptr);
}

TEST(AsgsIdx, DeletingThePoolFreesLiveElementsInAscendingOrder) {
  // Declared outside the block so that it outlives the pool, whose deletion still writes to it.
  Freed freed;
  {
    Alloc a;
    Holder err;
    ASGS_IdxInst pool;
    ASSERT_TRUE(ASGS_idx_inst_new_ex(a.t, err.get(), 4, Freed::fn, &freed, 0, 0, &pool));
    for (uint32_t i = 0; i < 70; ++i) {
      uint32_t id;
      auto* e = static_cast<uint32_t*>(ASGS_idx_element_alloc(&pool, &id));
      *e = id;
    }
    // Released without the callback, these three never reach the record, neither now nor at pool
    // deletion. That leaves 67 of the 70 values, taken from both chunks.
    for (uint32_t id : {0u, 2u, 65u}) ASGS_idx_element_delete_no_callback(&pool, id);
    ASGS_idx_inst_delete(&pool);
  }
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 70; ++i) {
    if (i != 0 && i != 2 && i != 65) expected.push_back(i);
  }
  EXPECT_EQ(freed.values, expected);
}

TEST(AsgsIdx, AllocationUnderAGivenId) {
  IdxPool p;
  // Id 200 is chunk 3, slot 8. Header groups of 1, 1 and 2 are made to reach chunk 3, and only
  // that chunk is given memory.
  auto* e = static_cast<uint32_t*>(ASGS_idx_element_alloc_having_id(&p.pool, 200));
  ASSERT_NE(e, nullptr);
  *e = 200;
  const ASGS_PoolCore& c = p.pool.asi_Core;
  EXPECT_EQ(c.asp_ChunkCount, 4u);
  EXPECT_EQ(c.asp_GroupCount, 3u);
  std::vector<uint32_t> spare;
  // Follows the spare chunks by hand. For a spare header ach_FreeHead holds the index of the next
  // spare chunk. Chunk 0 is in group 0, chunk 1 in group 1, and chunks 2 and 3 are in group 2 at
  // index s - 2, which is enough for the three groups here.
  for (uint32_t s = c.asp_SpareHead; s != kAsgsNone; s = (s == 0 ? c.asp_Groups[0][0] : s == 1 ? c.asp_Groups[1][0] : c.asp_Groups[2][s - 2]).ach_FreeHead) {
    spare.push_back(s);
  }
  EXPECT_EQ(spare, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(ASGS_idx_element_get(&p.pool, 200), e);
  // 192 is slot 0 of chunk 3: a partly used chunk is preferred to the spare ones.
  EXPECT_EQ(p.alloc(), 192u);  // the new chunk counts as having free slots
  EXPECT_EQ(ASGS_idx_element_alloc_having_id(&p.pool, 200), nullptr);  // live already
  // Id 65 is chunk 1, slot 1, so that chunk leaves the middle of the spare list and gets memory.
  auto* e65 = static_cast<uint32_t*>(ASGS_idx_element_alloc_having_id(&p.pool, 65));
  ASSERT_NE(e65, nullptr);  // from spare header 1
  *e65 = 65;
  EXPECT_EQ(p.iterate(), (std::vector<uint32_t>{65, 192, 200}));
}

// A heap that refuses every allocation after the first `left`.
struct FailingHeap {
  int left;
  static void* alloc(void* ctx, uint64_t size) {
    auto* h = static_cast<FailingHeap*>(ctx);
    // With left at 1 the first call succeeds, and later ones return null as the counter moves on
    // below zero.
    return h->left-- > 0 ? std::malloc(size) : nullptr;
  }
  static void free(void*, void* area) { std::free(area); }
};

TEST(AsgsIdx, CreationFailureRaisesAndLeavesAnEmptyPool) {
  FailingHeap heap{1};  // the allocator itself, then nothing
  GMM_MaHeap h{&heap, FailingHeap::alloc, FailingHeap::free};
  GMM_MaConfig cfg{1, "failing"};
  // Built by hand around the failing allocator, so it is taken down with GMM_delete instead of
  // TIMM_destroy.
  TIMM_Inst t{};
  t.tim_Allocator = GMM_ma_create_on_heap(&cfg, &h);
  ASSERT_NE(t.tim_Allocator, nullptr);
  Holder err;
  ASGS_IdxInst pool;
  EXPECT_FALSE(ASGS_idx_inst_new_ex(&t, err.get(), 8, nullptr, nullptr, 0, 0, &pool));
  EXPECT_EQ(err.h.gid_Base.ger_Number, 1u);
  EXPECT_STREQ(err.h.gid_Base.ger_ClassKey, "ARR_ErrNum");
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""),
               "ASGS: Failed to allocate memory for a new idx inst chunk headers");
  // The pool was not initialised before the call, so creation has to write an empty state even
  // when it fails. Otherwise the delete below would work on garbage.
  EXPECT_EQ(pool.asi_Core.asp_GroupCount, 0u);
  ASGS_idx_inst_delete(&pool);  // does nothing
  uint32_t id;
  ASGS_PtrInst ptr;
  EXPECT_FALSE(ASGS_ptr_inst_new_ex(&t, err.get(), 8, nullptr, nullptr, 0, nullptr, &ptr));
  ASGS_ptr_inst_delete(&ptr);
  (void)id;
  GMM_delete(t.tim_Allocator);
}

TEST(AsgsIdx, MemoryEstimates) {
  IdxPool p;
  ARR_MemEstimator est;
  // With these zeros the expected sizes are plain sums of headers and chunk memory.
  ARR_mem_estimator_init(&est, 0, 0, 0, 0, 0, 0);
  const uint64_t h = sizeof(ASGS_ChunkHeader);
  // 64 slots of 16 bytes make 1024 bytes per chunk.
  const uint64_t chunk = 64 * p.pool.asi_Core.asp_Stride;
  EXPECT_EQ(p.pool.asi_Core.asp_Stride, 16u);  // 12 bytes rounded up to 8
  EXPECT_EQ(ASGS_idx_inst_mem_size(&p.pool, &est), h);
  for (int i = 0; i < 65; ++i) p.alloc();
  EXPECT_EQ(ASGS_idx_inst_mem_size(&p.pool, &est), 3 * h + 2 * chunk);
  EXPECT_EQ(ASGS_idx_inst_mem_size_headers(&p.pool, &est), 3 * h);
  EXPECT_EQ(ASGS_idx_inst_mem_size_for(&p.pool, 65, &est), 3 * h + 2 * chunk);
  auto high = [](uint32_t id, void*, void*) { return id >= 64; };
  // Only id 64 matches and it lies in chunk 1, so one chunk is counted while the headers are
  // counted in full. Without a predicate the result is 0, headers included.
  EXPECT_EQ(ASGS_idx_inst_mem_size_matching(&p.pool, high, nullptr, &est), 3 * h + chunk);
  EXPECT_EQ(ASGS_idx_inst_mem_size_matching(&p.pool, nullptr, nullptr, &est), 0u);
}

// ---- pointer pools ----

struct Services {
  // Declaration order matters: tios is built on gos, so gos is initialised first and destroyed
  // last.
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* b) { std::free(b); },
      100);
  TIOS_Inst* tios = TIOS_create(nullptr, gos, "asgs");
  ~Services() {
    TIOS_destroy(tios);
    GOS_instance_destroy(gos);
  }
};

TEST(AsgsPtr, AllocReleaseIterateWithMutex) {
  Services s;
  Alloc a;
  Holder err;
  Freed freed;
  ASGS_PtrInst pool;
  // Passing thread services gives the pool its mutex. The 1 before them turns on reference counts,
  // which the calls on elements[5] need.
  ASSERT_TRUE(ASGS_ptr_inst_new_ex(a.t, err.get(), 4, Freed::fn, &freed, 1, s.tios, &pool));
  ASSERT_NE(pool.asi_Core.asp_Mutex, nullptr);
  std::vector<uint32_t*> elements;
  for (uint32_t i = 0; i < 100; ++i) {
    auto* e = static_cast<uint32_t*>(ASGS_ptr_element_alloc(&pool));
    ASSERT_NE(e, nullptr);
    *e = i;
    elements.push_back(e);
  }
  EXPECT_TRUE(ASGS_ptr_element_delete(&pool, elements[3]));
  EXPECT_FALSE(ASGS_ptr_element_delete(&pool, elements[3]));  // already free
  EXPECT_TRUE(ASGS_ptr_element_delete_no_callback(&pool, elements[70]));
  // The count goes from 1 to 2, back to 1, and to 0 in the unlocked call, which releases the
  // element and runs the callback.
  ASGS_ptr_element_ref_inc(&pool, elements[5]);
  ASGS_ptr_element_ref_dec(&pool, elements[5]);
  ASGS_ptr_element_ref_dec_unlocked(elements[5]);  // finds its pool through the chunk
  EXPECT_EQ(freed.values, (std::vector<uint32_t>{3, 5}));
  std::vector<uint32_t> seen;
  ASGS_Iter it;
  for (void* e = ASGS_ptr_iter_first(&pool, &it, __FILE__, __LINE__); e; e = ASGS_ptr_iter_next(&it)) {
    seen.push_back(*static_cast<uint32_t*>(e));
  }
  // 100 elements less 3, 5 and 70. Element 70 is missing from the callback record because it was
  // released without the callback.
  EXPECT_EQ(seen.size(), 97u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Emptied so that the comparison below sees just what pool deletion frees, which is the same
  // elements in the same order as the walk.
  freed.values.clear();
  ASGS_ptr_inst_delete(&pool);
  EXPECT_EQ(freed.values, seen);
}

TEST(AsgsPtr, ReleaseAfterTheChunkWentBackChangesNothing) {
  Alloc a;
  Holder err;
  Freed freed;
  ASGS_PtrInst pool;
  ASSERT_TRUE(ASGS_ptr_inst_new_ex(a.t, err.get(), 4, Freed::fn, &freed, 0, nullptr, &pool));
  std::vector<uint32_t*> chunk;
  for (uint32_t i = 0; i < kAsgsSlotsPerChunk; ++i) {
    chunk.push_back(static_cast<uint32_t*>(ASGS_ptr_element_alloc(&pool)));
    ASSERT_NE(chunk.back(), nullptr);
    *chunk.back() = i;
  }
  // Keeps the pool in use after the first chunk is emptied, and shows at the end that the refused
  // releases did not harm a live element.
  auto* other = static_cast<uint32_t*>(ASGS_ptr_element_alloc(&pool));  // a second chunk stays
  ASSERT_NE(other, nullptr);
  *other = 1000;
  for (uint32_t* e : chunk) ASSERT_TRUE(ASGS_ptr_element_delete(&pool, e));  // the chunk goes back
  freed.values.clear();
  // Its memory is gone: the second release must not read it (AddressSanitizer watches).
  EXPECT_FALSE(ASGS_ptr_element_delete(&pool, chunk[0]));
  EXPECT_FALSE(ASGS_ptr_element_delete_no_callback(&pool, chunk[63]));
  uint32_t local = 0;
  // A foreign address has to be refused without a callback, just like a pointer into a returned
  // chunk.
  EXPECT_FALSE(ASGS_ptr_element_delete(&pool, &local));  // never the pool's
  EXPECT_TRUE(freed.values.empty());
  EXPECT_TRUE(ASGS_ptr_element_delete(&pool, other));
  EXPECT_EQ(freed.values, (std::vector<uint32_t>{1000}));
  ASGS_ptr_inst_delete(&pool);
}

TEST(AsgsPtrfst, SizesAndGrowth) {
  Alloc a;
  Holder err;
  // Sizes round up to a multiple of 8, so 9 becomes 16. Capacities round up to a power of two with
  // a minimum of 1, so 5 becomes 8 and 0 becomes 1.
  const struct { uint64_t size; uint32_t capacity; uint64_t size_out; uint32_t capacity_out; } cases[] = {
      {1, 0, 8, 1}, {8, 1, 8, 1}, {9, 5, 16, 8}, {24, 8, 24, 8}};
  for (const auto& c : cases) {
    ASGS_PtrfstInst pool;
    ASSERT_TRUE(ASGS_ptrfst_inst_new_ex(a.t, err.get(), c.size, c.capacity, 4, 1, &pool));
    EXPECT_EQ(pool.apf_ElementSize, c.size_out);
    EXPECT_EQ(pool.apf_Capacity, c.capacity_out);
    ASGS_ptrfst_inst_delete(&pool);
  }
  ASGS_PtrfstInst pool;
  ASSERT_TRUE(ASGS_ptrfst_inst_new_ex(a.t, err.get(), 8, 1, 4, 1, &pool));
  // At 4 elements per chunk, 10 elements need 3 chunks and give 12 free ones. The chunk table
  // grows from 1 to 2 to 4 entries.
  ASSERT_TRUE(ASGS_ptrfst_inst_reserve(&pool, 10));  // three chunks: the table doubles twice
  EXPECT_EQ(pool.apf_ChunkCount, 3u);
  EXPECT_EQ(pool.apf_Capacity, 4u);
  EXPECT_EQ(pool.apf_FreeCount, 12u);
  // Take three elements the way users do: pop the head.
  std::set<void*> taken;
  for (int i = 0; i < 3; ++i) {
    void* e = pool.apf_FreeList;
    // A free element stores the pointer to the next one in its first bytes. It has to be read
    // before the element is used, and the free count has to be lowered by hand to match.
    std::memcpy(&pool.apf_FreeList, e, sizeof(void*));
    --pool.apf_FreeCount;
    taken.insert(e);
  }
  std::set<void*> used;
  // The walk has to work out what is in use from the free list, since the elements were popped
  // without calling the pool.
  ASGS_ptrfst_inst_foreach_used(&pool, [](void* ctx, void* e) {
    static_cast<std::set<void*>*>(ctx)->insert(e);
  }, &used);
  EXPECT_EQ(used, taken);
  ASGS_ptrfst_inst_delete(&pool);
}

}  // namespace
