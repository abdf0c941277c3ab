/*
 * Checks how jobs take, fill, share and return blocks of the store, with most cases ending in a
 * look at which ids are still taken. A job is opened by a writer, filled tile by tile between
 * begin and end, closed, read back, and then released. Closing settles the byte counts and returns
 * what empty or aborted channels held; releasing returns the rest. Failures are provoked by
 * limiting the heap or using up ids, after which the job must still close and release normally. Id
 * 0 stays taken throughout, so an address of 0 can mean that a tile has no data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "tests/ostra/arr/as/asbd/asbd-fixture.h"

namespace {

constexpr uint32_t kB = 4096;
constexpr uint32_t kPayload = kB - 4;

using AsbdJobs = AsbdStore;

// The steps keep the number of blocks within 17-bit ids: 2^29 bytes are 2^17 blocks of 4096, and
// 2^30 bytes are 2^17 blocks of 8192. From 2^30 on the size stays at 16384, even for 2^40.
TEST(AsbdBlocks, BlockSizeFollowsTheExpectedSize) {
  struct Case {
    uint64_t expected;
    uint32_t block;
  };
  for (const Case& c : {Case{0, 4096}, Case{(1ull << 29) - 1, 4096}, Case{1ull << 29, 8192},
                        Case{(1ull << 30) - 1, 8192}, Case{1ull << 30, 16384}, Case{1ull << 40, 16384}}) {
    EXPECT_EQ(asbd_block_size_for(c.expected), c.block) << c.expected;
  }
}

TEST_F(AsbdJobs, WriterSetsTheJobsBlockGeometry) {
  struct Case {
    uint64_t expected;
    uint32_t block;
    uint8_t bits;
  };
  // The address bits are 17 for the block id plus those for an offset in the block: 17 + 12 = 29
  // for 4096, 30 for 8192 and 31 for 16384. Even the largest leaves bit 31 of a 32-bit address
  // free for the mark.
  for (const Case& c : {Case{(1ull << 29) - 1, 4096, 29}, Case{1ull << 29, 8192, 30}, Case{1ull << 30, 16384, 31}}) {
    ASBD_Job job{};
    ASBD_PartitionWriter* w = open(&job, 3, 2, false, c.expected);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(job.asj_BlockSize, c.block);
    EXPECT_EQ(job.asj_BlockPayload, c.block - 4);
    EXPECT_EQ(job.asj_AddressBits, c.bits);
    EXPECT_EQ(job.asj_Empty, 1);
    EXPECT_EQ(job.asj_LiveChannels, 2);
    EXPECT_EQ(job.asj_Present[1], 1);
    EXPECT_EQ(job.asj_Present[2], 0);
    ASSERT_TRUE(ASBD_partition_writer_close(w));
    // Nothing written: every block and table went back.
    EXPECT_EQ(live_ids(), std::vector<uint32_t>{0});
    EXPECT_EQ(job.asj_TableBlock[0], kAsbdNoBlock);
    EXPECT_EQ(job.asj_AddressTable[0], nullptr);
    EXPECT_EQ(job.asj_FirstBlock[0], kAsbdNoBlock);
    // Closing has already handed everything back, so this release must cope with a job that holds
    // no tables or chains.
    asbd_partition_release(store, &job, 0, nullptr, nullptr);
  }
}

TEST_F(AsbdJobs, AddressPackingAndMarks) {
  // The narrow form puts the offset above the 17-bit id, here 13107205. The wide form has the
  // block id in the upper 32 bits and the offset in the lower ones.
  EXPECT_EQ(asbd_address_pack(false, kB, 5, 100), (100u << 17) | 5u);
  EXPECT_EQ(asbd_address_pack(true, kB, 5, 100), (5ull << 32) | 100u);
  uint32_t b = 0, o = 0;
  // Unpacking has to drop the mark bit; otherwise it would be read as part of the offset.
  asbd_address_unpack(false, kB, kAsbdNarrowMark | (100u << 17) | 5u, &b, &o);
  EXPECT_EQ(b, 5u);
  EXPECT_EQ(o, 100u);
  asbd_address_unpack(true, kB, (5ull << 32) | (1ull << 30) | 100u, &b, &o);
  EXPECT_EQ(b, 5u);
  EXPECT_EQ(o, 100u);

  for (bool wide : {false, true}) {
    ASBD_Job job{};
    EXPECT_FALSE(ASBD_tile_mark_test(&job, 0, 0));  // no table
    ASBD_PartitionWriter* w = open(&job, 3, 1, wide);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(put_tile(w, 0, 0, 100, 1));
    ASSERT_TRUE(put_tile(w, 1, 0, 10, 2));
    ASSERT_TRUE(ASBD_partition_writer_close(w));
    const uint64_t first = job.asj_FirstBlock[0];
    // Tile 0 takes 100 bytes, so tile 1 starts at offset 100 of the same block.
    const ASBD_TileAddress plain = wide ? first << 32 | 100u : (100u << 17) | first;
    EXPECT_EQ(asbd_tile_address_raw(&job, 0, 1), plain);
    ASBD_tile_mark_set(&job, 1, 2);
    ASBD_tile_mark_set(&job, 2, 2);  // no data: no mark
    // Level 2 is bit 30 in a wide address, while a narrow one uses bit 31.
    EXPECT_EQ(asbd_tile_address_raw(&job, 0, 1), plain | (wide ? 1ull << 30 : 1ull << 31));
    // Setting a bit here would turn the 0 of an empty tile into something that looks like an
    // address.
    EXPECT_EQ(asbd_tile_address_raw(&job, 0, 2), 0u);
    EXPECT_TRUE(ASBD_tile_mark_test(&job, 1, 2));
    EXPECT_EQ(ASBD_tile_mark_test(&job, 1, 1), !wide);  // a 32-bit address has one mark
    EXPECT_FALSE(ASBD_tile_mark_test(&job, 0, 2));
    EXPECT_FALSE(ASBD_tile_mark_test(&job, 7, 2));  // beyond the tiles
    // The marks do not disturb reading.
    expect_tile(&job, 1, 0, 10, 2);
    ASBD_tile_marks_clear(&job);
    EXPECT_EQ(asbd_tile_address_raw(&job, 0, 1), plain);
    asbd_partition_release(store, &job, 0, nullptr, nullptr);
  }
}

// The store's heap runs dry in the middle of a tile: the tile is aborted and the job
// closed; what was written before reads back and only whole tiles are counted.
TEST_F(AsbdJobs, OutOfMemoryPartWayLeavesTheJobConsistent) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 4, 2);
  ASSERT_NE(w, nullptr);
  // Together 5500 bytes, so channel 0 is already 1408 bytes into its second block when the heap
  // runs dry.
  const uint32_t sizes[2] = {3000, 2500};
  for (uint32_t t = 0; t < 2; ++t) {
    ASSERT_TRUE(asbd_partition_tile_begin(w, t));
    ASSERT_TRUE(put_bytes(w, 0, sizes[t], static_cast<uint8_t>(t)));
    ASSERT_TRUE(put_bytes(w, 1, 40, static_cast<uint8_t>(t + 50)));
    ASSERT_TRUE(asbd_partition_tile_end(w));
  }
  // From here on no allocation is granted. Beginning a tile still succeeds, because it needs none;
  // the failure comes only when the data outgrows the current block.
  heap.left = 0;
  ACHD_CmpHandle handle{nullptr, w, nullptr};
  ASSERT_TRUE(asbd_partition_tile_begin(w, 2));
  EXPECT_FALSE(put_bytes(w, 0, 3 * kB, 9));  // needs blocks the heap refuses
  // A channel that could not get its next block has no current one, so the abort has to find the
  // tile's start by other means.
  EXPECT_EQ(w->apw_Channels[0].acs_Block, kAsbdNoBlock);
  achd_partition_tile_abort(&handle);
  heap.left = -1;
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  EXPECT_EQ(job.asj_Empty, 0);
  // The bytes of tile 2 that still fitted in the second block are not counted: 3000 + 2500 = 5500.
  EXPECT_EQ(job.asj_DataBytes[0], uint64_t{sizes[0] + sizes[1]});
  EXPECT_EQ(job.asj_DataBytes[1], 80u);
  EXPECT_EQ(asbd_tile_address_raw(&job, 0, 2), 0u);
  EXPECT_EQ(asbd_tile_size(store, &job, 0, 2), 0u);
  expect_tile(&job, 0, 0, sizes[0], 0);
  expect_tile(&job, 1, 0, sizes[1], 1);
  expect_tile(&job, 1, 1, 40, 51);
  uint64_t size_bytes = 0, data_bytes = 0;
  asbd_partition_release(store, &job, 0, &size_bytes, &data_bytes);
  // Two channels with four 4-byte addresses each make 32 bytes of tables.
  EXPECT_EQ(size_bytes, 2u * 4 * 4);
  EXPECT_EQ(data_bytes, uint64_t{sizes[0] + sizes[1] + 80});
  EXPECT_EQ(live_ids(), std::vector<uint32_t>{0});
}

// Every allocation of writer creation refused in turn: no writer, nothing left taken.
TEST_F(AsbdJobs, WriterCreationFailingAtEachStepTakesNothing) {
  const int64_t base = heap.live;
  bool opened = false;
  // Grants one more allocation each round until creation succeeds, so each earlier step gets its
  // turn to fail. The 40 only stops the loop from running on; the check of opened after it shows
  // that success was reached.
  for (int64_t allowed = 0; !opened && allowed < 40; ++allowed) {
    ASBD_Job job{};
    job.asj_TileCount = 8;
    heap.left = allowed;
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(store, 1000, 3, 0, &job, 0);
    // The limit is lifted before the checks and the clean-up, so it affects nothing but the
    // creation itself.
    heap.left = -1;
    if (w) {
      opened = true;
      ASBD_partition_writer_close(w);
      asbd_partition_release(store, &job, 0, nullptr, nullptr);
    } else {
      for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(job.asj_TableBlock[c], kAsbdNoBlock);
        EXPECT_EQ(job.asj_AddressTable[c], nullptr);
      }
    }
    EXPECT_EQ(live_ids(), std::vector<uint32_t>{0}) << allowed;
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(heap.live, base);
}

// A cluster whose abandon-tile operation records that it ran.
struct FakeCluster {
  void* manager;
  uint32_t tile;
  void* ops[5];
  ASBD_ClusterAbandonFn abandon;
  void* del;
  int abandoned;
};
// The abandon operation is found by its slot, counted in pointers from the start of the cluster.
// The manager, the padded tile number and the five operations before it put it in slot 7.
static_assert(offsetof(FakeCluster, abandon) == kAsbdClusterAbandonSlot * sizeof(void*));

bool record_abandon(void* cluster) {
  ++static_cast<FakeCluster*>(cluster)->abandoned;
  return true;
}

TEST_F(AsbdJobs, TileAbortRemovesTheTileAndKeepsTheOnesBefore) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 3, 2);
  ASSERT_NE(w, nullptr);
  for (uint32_t t = 0; t < 2; ++t) {
    ASSERT_TRUE(put_tile(w, t, 0, 1500, static_cast<uint8_t>(t)));
  }
  // Tile 2 runs into a second block on channel 0 and writes channel 1 too.
  ASSERT_TRUE(asbd_partition_tile_begin(w, 2));
  // The two tiles before end at 3000, so 1092 of these bytes fill the first block and 908 go to
  // the second.
  ASSERT_TRUE(put_bytes(w, 0, 2000, 0xF0));
  // Seventeen bits end in the middle of a byte, so the abort also has to undo a tile that is not
  // byte-aligned.
  ASSERT_TRUE(ASBD_write_bits(w, 1, 0x1FFFF, 17));
  const uint64_t blocks_after_abort_write = w->apw_BlockBytes[0];
  // Counts whole blocks taken, 8192 bytes, and not the 5000 bytes of data in them.
  EXPECT_EQ(blocks_after_abort_write, 2u * kB);
  FakeCluster cluster{};
  cluster.abandon = record_abandon;
  ACHD_CmpHandle handle{nullptr, w, &cluster};
  achd_partition_tile_abort(&handle);
  EXPECT_EQ(cluster.abandoned, 1);
  for (uint8_t c = 0; c < 2; ++c) EXPECT_EQ(w->apw_Channels[c].acs_TileBits, 0u);
  // Everything after tile 1's end is zero again, in both blocks.
  const uint8_t* first = block(w->apw_FirstBlock[0]);
  const uint32_t next = asbd_peek_u32le(first, kPayload);
  // The link to the second block survives the abort: the block is emptied but stays in the chain
  // for the next attempt.
  ASSERT_TRUE(next != 0 && next != kAsbdNoBlock);
  EXPECT_TRUE(std::all_of(first + 3000, first + kPayload, [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(block(next), block(next) + kPayload, [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(block(w->apw_FirstBlock[1])[0], 0);

  // Aborted once more through a cluster without an abandon operation: the null slot is
  // skipped and the channels are cleared all the same.
  FakeCluster plain{};
  ACHD_CmpHandle again{nullptr, w, &plain};
  ASSERT_TRUE(asbd_partition_tile_begin(w, 2));
  ASSERT_TRUE(put_bytes(w, 0, 2000, 0xE1));
  achd_partition_tile_abort(&again);
  EXPECT_EQ(plain.abandoned, 0);
  EXPECT_EQ(w->apw_Channels[0].acs_TileBits, 0u);
  EXPECT_TRUE(std::all_of(first + 3000, first + kPayload, [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(block(next), block(next) + kPayload, [](uint8_t v) { return v == 0; }));
  // Written again: the kept block is reused.
  ASSERT_TRUE(put_tile(w, 2, 0, 2000, 0x33));
  // The same two blocks are enough for the same amount of data, so the count does not move.
  EXPECT_EQ(w->apw_BlockBytes[0], blocks_after_abort_write);
  // A null handle must be accepted without effect; the writer is closed normally afterwards.
  achd_partition_tile_abort(nullptr);
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  EXPECT_EQ(job.asj_DataBytes[0], 5000u);
  expect_tile(&job, 0, 0, 1500, 0);
  expect_tile(&job, 1, 0, 1500, 1);
  expect_tile(&job, 2, 0, 2000, 0x33);
  // The 17 bits written to channel 1 went with the abort, and the second attempt wrote to channel
  // 0 only.
  EXPECT_EQ(asbd_tile_size(store, &job, 1, 2), 0u);
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
  EXPECT_EQ(live_ids(), std::vector<uint32_t>{0});
}

// A channel that received nothing gives its table block back at close; releasing the
// job later must not free that id again, which another job may hold by then.
TEST_F(AsbdJobs, EmptyChannelsTableBlockIsReleasedOnce) {
  ASBD_Job a{};
  ASBD_PartitionWriter* w = open(&a, 2, 2);
  ASSERT_TRUE(put_tile(w, 0, 0, 64, 4));
  // Noted before the close, which overwrites the field with kAsbdNoBlock.
  const uint32_t freed_table = a.asj_TableBlock[1];
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  EXPECT_EQ(a.asj_TableBlock[1], kAsbdNoBlock);
  EXPECT_EQ(a.asj_AddressTable[1], nullptr);

  ASBD_Job b{};
  // Closing a freed two ids, the first block and the table of channel 1. A job with one channel
  // takes exactly two, so the old table id comes back into use here.
  ASBD_PartitionWriter* wb = open(&b, 2, 1);
  ASSERT_NE(wb, nullptr);
  const auto held = live_ids();
  EXPECT_NE(std::find(held.begin(), held.end(), freed_table), held.end());  // the id is b's now
  ASSERT_TRUE(put_tile(wb, 0, 0, 64, 8));
  ASSERT_TRUE(ASBD_partition_writer_close(wb));

  // If job a still remembered the freed id, this call would take the table away from b, and the
  // reads and id checks below would fail.
  asbd_partition_release(store, &a, 0, nullptr, nullptr);
  expect_tile(&b, 0, 0, 64, 8);
  const auto after = live_ids();
  EXPECT_NE(std::find(after.begin(), after.end(), b.asj_TableBlock[0]), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), b.asj_FirstBlock[0]), after.end());
  asbd_partition_release(store, &b, 0, nullptr, nullptr);
  EXPECT_EQ(live_ids(), std::vector<uint32_t>{0});
}

// A channel whose every tile was aborted holds data but counted none: its whole chain
// goes at close, the blocks chained after the first included.
TEST_F(AsbdJobs, AbortedChannelChainIsReleasedWhole) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 2, 2);
  ASSERT_TRUE(put_tile(w, 0, 0, 10, 1));
  ASSERT_TRUE(asbd_partition_tile_begin(w, 1));
  // 12288 bytes fill three payloads of 4092 and leave 12 bytes for a fourth block.
  ASSERT_TRUE(put_bytes(w, 1, 3 * kB, 2));  // four blocks on channel 1
  ACHD_CmpHandle handle{nullptr, w, nullptr};
  achd_partition_tile_abort(&handle);
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  EXPECT_EQ(job.asj_FirstBlock[1], kAsbdNoBlock);
  // Channel 0's block and table, channel 1's (zero) table, and id 0.
  EXPECT_EQ(live_ids().size(), 4u);
  // Unlike a channel that was never written, this one keeps its table, and its address for the
  // aborted tile reads as no data.
  EXPECT_NE(job.asj_AddressTable[1], nullptr);
  uint32_t b, o;
  EXPECT_FALSE(asbd_tile_address_get(&job, 1, 1, &b, &o));
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
  EXPECT_EQ(live_ids(), std::vector<uint32_t>{0});
}

TEST_F(AsbdJobs, ASecondWriterOnAJobWithChainsIsRefused) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 1, 1);
  ASSERT_TRUE(put_tile(w, 0, 0, 5, 1));
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  const auto held = live_ids();
  EXPECT_EQ(ASBD_partition_writer_create(store, 1000, 1, 0, &job, 0), nullptr);
  // The refusal must not leave newly taken blocks behind, and the chains the job already has must
  // not be replaced, since their ids would be lost.
  EXPECT_EQ(live_ids(), held);
  expect_tile(&job, 0, 0, 5, 1);  // the job is untouched
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
  w = ASBD_partition_writer_create(store, 1000, 1, 0, &job, 0);  // released: opens again
  ASSERT_NE(w, nullptr);
  ASBD_partition_writer_close(w);
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
  // Bad channel counts.
  EXPECT_EQ(ASBD_partition_writer_create(store, 1000, 0, 0, &job, 0), nullptr);
  EXPECT_EQ(ASBD_partition_writer_create(store, 1000, 16, 0, &job, 0), nullptr);
}

TEST_F(AsbdJobs, ReleasingUpperChannelsKeepsTheLowerOnes) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 2, 4);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  // Channel c gets 10 * (c + 1) bytes, so the totals below tell which channels were released.
  for (uint8_t c = 0; c < 4; ++c) ASSERT_TRUE(put_bytes(w, c, 10u * (c + 1), c));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  uint64_t size_bytes = 0, data_bytes = 0;
  // Releases from channel 2 upwards. The two tables have two 4-byte addresses each, 16 bytes, and
  // the data comes to 30 + 40 = 70.
  asbd_partition_release(store, &job, 2, &size_bytes, &data_bytes);
  EXPECT_EQ(job.asj_LiveChannels, 2);
  EXPECT_EQ(size_bytes, 2u * 2 * 4);
  EXPECT_EQ(data_bytes, 30u + 40u);
  EXPECT_EQ(job.asj_Present[2], 0);
  EXPECT_EQ(job.asj_Present[3], 0);
  EXPECT_EQ(job.asj_FirstBlock[3], kAsbdNoBlock);
  expect_tile(&job, 0, 1, 20, 1);
  // Channel 3 has already gone with the call above, so there is nothing left to release and the
  // result is false.
  EXPECT_FALSE(asbd_partition_release_channel(store, &job, 3, nullptr, nullptr));
  EXPECT_TRUE(asbd_partition_release_channel(store, &job, 0, &size_bytes, &data_bytes));
  // The counter is set and not added to: it held 70 before the call and now reads 10, not 80.
  EXPECT_EQ(data_bytes, 10u);
  EXPECT_EQ(job.asj_LiveChannels, 1);
  // Channel 1 is above the released channel 0: a whole release still finds it.
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
  EXPECT_EQ(job.asj_LiveChannels, 0);
  EXPECT_EQ(live_ids(), std::vector<uint32_t>{0});
}

TEST_F(AsbdJobs, DuplicatedTilesShareTheirData) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 4, 2);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  ASSERT_TRUE(put_bytes(w, 0, 12, 5));
  ASSERT_TRUE(put_bytes(w, 1, 3, 6));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  // The target comes first and the source second, and one call covers both channels. Tile 3 then
  // reads back the bytes written for tile 0, with its own empty address replaced.
  EXPECT_TRUE(ASBD_tile_duplicate(&job, 3, 0));
  // With four tiles the last index is 3, so a target of 4 is refused.
  EXPECT_FALSE(ASBD_tile_duplicate(&job, 4, 0));
  expect_tile(&job, 3, 0, 12, 5);
  expect_tile(&job, 3, 1, 3, 6);
  EXPECT_TRUE(asbd_tile_has_data(nullptr, 3) == false);
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
}

TEST_F(AsbdJobs, NarrowJobsRefuseBlockIdsBeyondSeventeenBits) {
  // Fill the pool up to just below the limit with reserved ids.
  std::vector<uint32_t> ids;
  uint32_t id = 0;
  while (true) {
    void* e = ASGS_idx_element_alloc(&store->asi_Blocks, &id);
    ASSERT_NE(e, nullptr);
    // Zeroes the pointer in the element, so that a reserved id carries no block memory.
    std::memset(e, 0, sizeof(void*));
    ids.push_back(id);
    // Stops at 0x1FFFD, which leaves 0x1FFFE and 0x1FFFF for the first block and table of the next
    // job. The test relies on ids being handed out in rising order.
    if (id == kAsbdNarrowIdLimit - 3) break;
  }
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 1, 1);  // takes the last two ids below the limit
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  // 4096 bytes exceed the payload by 4, which is enough to ask for one more block.
  EXPECT_FALSE(put_bytes(w, 0, kB, 1));  // the next block would be 0x20000
  ACHD_CmpHandle handle{nullptr, w, nullptr};
  achd_partition_tile_abort(&handle);
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
  ASBD_Job wide{};
  w = open(&wide, 1, 1, true);  // 64-bit addresses have no such limit
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  // The same write now succeeds, since the third id the job needs may lie past the limit.
  EXPECT_TRUE(put_bytes(w, 0, kB, 1));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  EXPECT_GE(wide.asj_FirstBlock[0], kAsbdNarrowIdLimit - 3);
  expect_tile(&wide, 0, 0, kB, 1);
  asbd_partition_release(store, &wide, 0, nullptr, nullptr);
  // The reserved ids were never given block memory, so they are removed without running the
  // callback.
  for (uint32_t i : ids) ASGS_idx_element_delete_no_callback(&store->asi_Blocks, i);
}

TEST_F(AsbdJobs, CreationWithoutThreadServicesOpensNothing) {
  ASBD_Inst* bare = ASBD_create(&alloc, nullptr, nullptr, err.get());
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->asi_Mutex, nullptr);
  ASBD_Job job{};
  job.asj_TileCount = 1;
  // Without thread services the store has no mutex to guard its ids, so neither a writer nor a
  // reader is opened, and both calls return null.
  EXPECT_EQ(ASBD_partition_writer_create(bare, 1000, 1, 0, &job, 0), nullptr);
  EXPECT_EQ(ASBD_read_job_begin(bare, &job), nullptr);
  ARR_MemEstimator est;
  ARR_mem_estimator_init(&est, 0, 0, 0, 0, 0, 0);
  EXPECT_GT(ASBD_mem_size(bare, &est), sizeof(ASBD_Inst));
  ASBD_delete(bare);
}

TEST_F(AsbdJobs, CreationFailuresRaise) {
  struct Case {
    int64_t allowed;
    uint32_t number;
    const char* message;
  };
  // With no allocation granted the instance itself fails; with one granted the instance succeeds
  // and its id table fails. In the second case the instance must be freed again, which the heap
  // count shows.
  for (const Case& c : {Case{0, 1, "Couldn't allocate memory for ASBD instance"},
                        Case{1, 1, "ASGS: Failed to allocate memory for a new idx inst chunk headers"}}) {
    // A new error holder each round keeps the first case's error from satisfying the checks of the
    // second.
    ErrHolder e;
    const int64_t base = heap.live;
    heap.left = c.allowed;
    EXPECT_EQ(ASBD_create(&alloc, nullptr, nullptr, e.get()), nullptr);
    heap.left = -1;
    EXPECT_EQ(e.h.gid_Base.ger_Number, c.number);
    EXPECT_STREQ(e.h.gid_Base.ger_ClassKey, "ARR_ErrNum");
    EXPECT_STREQ(GER_get_string_property(e.get(), GER_key_message, ""), c.message);
    EXPECT_EQ(heap.live, base);
  }
}

}  // namespace
