// The reader gate: readers look elements up through it while the writer appends
// and grows the chunk table.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

using ArcmGate = StoresFixture;

TEST_F(ArcmGate, ReadersSeeEveryPublishedElementWhileTheTableGrows) {
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  // The gate has to be on before the first reader starts, as the threads look elements up while
  // the writer may be moving the chunk table.
  inst->aci_Elements->aes_GateEnabled = 1;
  // With the reserved elements 10250 records are stored, which takes 41 chunks: more than 32, so
  // the table doubles twice.
  constexpr uint32_t kElements = 40 * 256;  // the table doubles from 16 to 64 entries
  // Sized in advance, so the vector does not reallocate under the readers. The writer fills ids[i]
  // before it stores i + 1 in published, and readers touch only indexes below the value they
  // loaded.
  std::vector<uint32_t> ids(kElements);
  std::atomic<uint32_t> published{0};
  std::atomic<bool> bad{false};
  auto reader = [&] {
    uint32_t seen = 0;
    while (seen < kElements) {
      const uint32_t n = published.load();
      for (uint32_t i = seen; i < n; ++i) {
        const auto* la = reinterpret_cast<const ARCM_LevelAppearance*>(
            arcm_element_lookup(inst->aci_Elements, ids[i]));
        // Both fields are compared so that a record published before it was completely written
        // would be noticed, not just a wrong address.
        if (la->ala_First != i || la->ala_Id != ids[i]) bad = true;
      }
      if (n > 0) {
        // Old ids keep looking up while the table moves.
        const auto* first = reinterpret_cast<const ARCM_LevelAppearance*>(
            arcm_element_lookup(inst->aci_Elements, ids[0]));
        if (first->ala_First != 0) bad = true;
      }
      seen = n;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (uint32_t i = 0; i < kElements; ++i) {
    ASSERT_TRUE(ARCM_element_add(inst, &ids[i], i, 0, 7, 3, 0, 0, kArcmFirstRaw | kArcmSecondRaw, 0, &kRgb8));
    published.store(i + 1);
  }
  // The readers must have finished before the capacity and the gate are inspected and the store is
  // deleted.
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(inst->aci_Elements->aes_Chunks->act_Capacity, 64u);
  // Back at its resting value, the gate shows that readers and writer have left it in balance.
  EXPECT_EQ(inst->aci_Elements->aes_Gate.load(), kArcmGateRest);
  EXPECT_TRUE(ARCM_delete(inst, 1));
}

TEST_F(ArcmGate, MdcsLookupsWhileBlocksAreAdded) {
  ARCM_Inst* sl = new_store_level();
  ASSERT_NE(sl, nullptr);
  ARCM_Inst* canvas = new_canvas_level(sl);
  ASSERT_NE(canvas, nullptr);
  // Ordinary stacks start at slot 4, so 6144 of them run to slot 6147 and need seven blocks of
  // 1024. Blocks are therefore added while the readers look up.
  constexpr uint32_t kStacks = 6 * 1024;
  std::vector<uint32_t> ids(kStacks);
  std::atomic<uint32_t> published{0};
  std::atomic<bool> bad{false};
  auto reader = [&] {
    uint32_t seen = 0;
    while (seen < kStacks) {
      const uint32_t n = published.load();
      for (uint32_t i = seen; i < n; ++i) {
        ARCM_Mdcs* m = nullptr;
        // The ids are read only if the lookup succeeded, since m is null otherwise. Stack i
        // consists of the single id i, which makes the check direct.
        if (!arcm_mdcs_lookup(canvas->aci_Mdcs, ids[i], 0, &m) || arcm_mdcs_ids(m)[0] != i) bad = true;
      }
      seen = n;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
  for (uint32_t i = 0; i < kStacks; ++i) {
    ASSERT_EQ(arcm_mdcs_acquire(canvas->aci_Mdcs, &i, 1, &ids[i], 0, 0, 0, 0), 0u);
    published.store(i + 1);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(bad);
  // The canvas level was built on the store level, so it goes first.
  EXPECT_TRUE(ARCM_delete(canvas, 0));
  EXPECT_TRUE(ARCM_delete(sl, 1));
}

}  // namespace
