/*
 * Writes small jobs whose tile bytes follow a formula, serialises them, and compares the stream
 * with bytes assembled by hand, so that a change of layout shows as a mismatch. A partition writer
 * first fills blocks in the store. Then either one channel's partition is serialised as it stands,
 * or a virtual list gathers a range of channels and tiles under new ids and is serialised from
 * there. The expected addresses depend on the order in which ids are handed out, so the order of
 * opening, writing and building matters. Jobs and lists are released by the test while the store
 * still exists.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "tests/ostra/arr/as/asbd/asbd-fixture.h"

namespace {

constexpr uint32_t kB = 4096;
// The last 4 bytes of a block hold the id of the next one in its chain, which leaves 4092 for
// data.
constexpr uint32_t kPayload = kB - 4;

// Appends x with its lowest byte first, whatever the byte order of the host: 0x01020304 becomes 04
// 03 02 01.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The tile number shifts the pattern, so a swapped tile or a wrong offset changes the bytes: byte
// 2 of tile 1 is 16 + 6 + 1 = 23. The cast wraps the value at 256, which long tiles reach.
uint8_t byte_of(uint32_t tile, uint32_t i) { return static_cast<uint8_t>(0x10 * tile + i * 3 + 1); }

struct AsbdSerialise : AsbdStore {
  std::vector<uint8_t> out = std::vector<uint8_t>(64 * 1024);
  GIO_Stream* stream = nullptr;
  void SetUp() override {
    AsbdStore::SetUp();
    open_stream(out.size());
  }
  void TearDown() override {
    // The stream was opened with the allocator of work, so it is closed before the base fixture's
    // own teardown.
    if (stream) GIO_close(stream);
    AsbdStore::TearDown();
  }
  // Replaces the current stream by one that starts again at the front of out. The size may be
  // smaller than the buffer, which is how a test gets a stream that runs full. Bytes of an earlier
  // stream stay in out behind the new position.
  void open_stream(uint64_t size) {
    if (stream) GIO_close(stream);
    ASSERT_EQ(GIO_stream_open_buffer(out.data(), size, TIMM_get_gmm(work), &stream), 0);
  }
  std::vector<uint8_t> written() {
    // The position counts the bytes written since the stream was opened, so stale bytes further on
    // in out are cut off.
    const int64_t n = stream->gs_Ops->gso_Tell64(stream->gs_Impl);
    return std::vector<uint8_t>(out.begin(), out.begin() + n);
  }
  // Writes tiles of the given byte counts on channel 0 (the other channels stay empty).
  void write_job(ASBD_Job* job, std::vector<uint32_t> sizes, uint8_t channels = 1, bool wide = false) {
    ASBD_PartitionWriter* w = open(job, static_cast<uint32_t>(sizes.size()), channels, wide);
    ASSERT_NE(w, nullptr);
    for (uint32_t t = 0; t < sizes.size(); ++t) {
      ASSERT_TRUE(asbd_partition_tile_begin(w, t));
      // Whole bytes keep the tiles back to back at byte offsets, which the hand-built addresses
      // rely on.
      for (uint32_t i = 0; i < sizes[t]; ++i) ASSERT_TRUE(ASBD_write_bits(w, 0, byte_of(t, i), 8));
      ASSERT_TRUE(asbd_partition_tile_end(w));
    }
    ASSERT_TRUE(ASBD_partition_writer_close(w));
  }
  void append_tile(std::vector<uint8_t>& v, uint32_t tile, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) v.push_back(byte_of(tile, i));
  }
};

TEST_F(AsbdSerialise, SoftwareDataPartitionAgainstHandBuiltBytes) {
  ASBD_Job job{};
  write_job(&job, {3, 2}, 2);
  ASBD_tile_mark_set(&job, 1, 0);
  ASSERT_TRUE(ASBD_serialise_software_data_partition(store, &job, 0, stream, err.get()));
  // Table block 3 (ids 1 and 2 are the two channels' first blocks), first block 1,
  // the addresses (tile 1 at offset 3, marked), then block 1 whole.
  std::vector<uint8_t> expect;
  put32(expect, 3);
  put32(expect, 1);
  put32(expect, 1);
  // The offset sits above the 17 bits of the block id and the mark in bit 31: 3 << 17 is 0x60000,
  // so the word is 0x80060001.
  put32(expect, 0x80000000u | (3u << 17) | 1u);
  append_tile(expect, 0, 3);
  append_tile(expect, 1, 2);
  // 8 bytes of header and 8 of addresses, then the 5 data bytes padded with zeros to 4092. With
  // the closing chain word the partition takes 4112 bytes.
  expect.resize(8 + 8 + kPayload, 0);
  put32(expect, kAsbdNoBlock);
  EXPECT_EQ(written(), expect);

  // Channel 1 received nothing: no table, no chain.
  open_stream(out.size());
  ASSERT_TRUE(ASBD_serialise_software_data_partition(store, &job, 1, stream, err.get()));
  // The two header words are still written, with all bits set, and no addresses follow them.
  EXPECT_EQ(written(), std::vector<uint8_t>(8, 0xFF));

  // A stream too short for the block: GIO_Error from this function.
  open_stream(100);
  EXPECT_FALSE(ASBD_serialise_software_data_partition(store, &job, 0, stream, err.get()));
  EXPECT_STREQ(err.h.gid_Base.ger_ClassKey, "GIO_Error");
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_function, ""),
               "ASBD_serialise_software_data_partition");
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
}

TEST_F(AsbdSerialise, SoftwareDataPartitionRefusesWideJobs) {
  ASBD_Job job{};
  write_job(&job, {3}, 1, true);
  EXPECT_FALSE(ASBD_serialise_software_data_partition(store, &job, 0, stream, err.get()));
  EXPECT_STREQ(err.h.gid_Base.ger_ClassKey, "ARR_ErrNum");
  EXPECT_EQ(err.h.gid_Base.ger_Number, 7u);
  // The refusal comes before the first byte goes out, so the stream is left as it was.
  EXPECT_TRUE(written().empty());
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
}

// Tile 0 fills block 1 to 6 bytes before its end; tile 1 (10 bytes) runs on into the
// next data block (id 5: ids 3 and 4 are the tables); tile 2 follows it there.
struct AsbdVirtualLists : AsbdSerialise {
  ASBD_Job job{};
  static constexpr uint32_t kNext = 5;
  void SetUp() override {
    AsbdSerialise::SetUp();
    write_job(&job, {kPayload - 6, 10, 5}, 2);
    // The expectations of the tests below rest on this layout: tile 1 puts 6 of its 10 bytes in
    // block 1 and 4 in block 5, so tile 2 begins at offset 4 there.
    ASSERT_EQ(asbd_tile_address_raw(&job, 0, 2), (4u << 17) | kNext);
    // Restarts the virtual numbering, so the first list built gets partition id 1 and first block
    // id 2.
    ASBD_virtual_ids_reset(store);
  }
  void TearDown() override {
    asbd_partition_release(store, &job, 0, nullptr, nullptr);
    AsbdSerialise::TearDown();
  }
};

TEST_F(AsbdVirtualLists, ARunAcrossASourceBlockBecomesTwoEntries) {
  // Channels 0 to 1 and tiles 1 to 2, both ends included, so tile 0 stays out.
  ASBD_VirtualJob* list =
      ASBD_serialise_build_virtual_list(store, &job, 0, 1, 1, 2, false, 0, false, nullptr, false, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->avj_TileCount, 2u);
  EXPECT_EQ(list->avj_IncludedTiles, 2u);
  EXPECT_EQ(list->avj_Partition[0], 1u);
  EXPECT_EQ(list->avj_FirstVirtual[0], 2u);
  EXPECT_EQ(list->avj_Partition[1], kAsbdNoBlock);  // nothing of channel 1 was gathered
  const ASBD_VirtualBlock* b = list->avj_Head[0];
  // Tile 1 takes two entries of 6 and 4 bytes and tile 2 one of 5, which makes the 15 bytes used.
  // Entries name source blocks by id and offset, so the job must keep its blocks until the list
  // has been serialised.
  ASSERT_EQ(b->avb_Count, 3u);
  EXPECT_EQ(b->avb_Entries[0].ave_Block, 1u);
  EXPECT_EQ(b->avb_Entries[0].ave_Offset, kPayload - 6);
  EXPECT_EQ(b->avb_Entries[0].ave_Length, 6);
  EXPECT_EQ(b->avb_Entries[1].ave_Block, kNext);
  EXPECT_EQ(b->avb_Entries[1].ave_Offset, 0);
  EXPECT_EQ(b->avb_Entries[1].ave_Length, 4);
  EXPECT_EQ(b->avb_Used, 15u);

  // The short form: addresses, the last tile size, the data.
  uint32_t last = 0;
  ASSERT_TRUE(ASBD_serialise_job(store, list, stream, 0, 1, 2, true, &last));
  std::vector<uint8_t> expect;
  // Tile 1 now starts its block, so its word is just the block id 2, and tile 2 follows at offset
  // 10.
  put32(expect, 2);
  put32(expect, (10u << 17) | 2u);
  put32(expect, 5);
  append_tile(expect, 1, 10);
  append_tile(expect, 2, 5);
  EXPECT_EQ(written(), expect);
  EXPECT_EQ(last, 5u);

  // The full form: no size inline, the block padded to B and closed.
  open_stream(out.size());
  ASSERT_TRUE(ASBD_serialise_job(store, list, stream, 0, 1, 2, false, &last));
  // Bytes 8 to 11 held the last tile size, which this form reports through the out argument alone.
  expect.erase(expect.begin() + 8, expect.begin() + 12);
  expect.resize(8 + kPayload, 0);
  put32(expect, kAsbdNoBlock);
  EXPECT_EQ(written(), expect);
  EXPECT_EQ(last, 5u);

  // The partition table of both channels, and a channel without a partition.
  open_stream(out.size());
  ASSERT_TRUE(ASBD_serialise_partition_table(nullptr, list, stream));
  // Channel 1 has no partition, so this call succeeds without writing, and the table's 8 bytes
  // remain the whole output.
  ASSERT_TRUE(ASBD_serialise_job(store, list, stream, 1, 0, 0, true, &last));
  EXPECT_EQ(last, 0u);
  expect.clear();
  put32(expect, 1);
  put32(expect, kAsbdNoBlock);
  EXPECT_EQ(written(), expect);
  EXPECT_FALSE(ASBD_serialise_job(store, nullptr, stream, 0, 0, 0, true, &last));
  EXPECT_FALSE(ASBD_serialise_job(store, list, nullptr, 0, 0, 0, true, &last));
  ASBD_virtual_list_free(store, list);
  ASBD_virtual_list_free(store, nullptr);
}

TEST_F(AsbdVirtualLists, AFullVirtualBlockIsFollowedByANewOne) {
  ASBD_VirtualJob* list =
      ASBD_serialise_build_virtual_list(store, &job, 0, 0, 0, 2, false, 0, false, nullptr, false, nullptr);
  ASSERT_NE(list, nullptr);
  const ASBD_VirtualBlock* a = list->avj_Head[0];
  // The three tiles hold 4086 + 10 + 5 = 4101 bytes, 9 more than one payload, so a second block is
  // chained on.
  ASSERT_NE(a->avb_Next, nullptr);
  EXPECT_EQ(a->avb_Used, kPayload);
  EXPECT_EQ(a->avb_Id, 2u);
  EXPECT_EQ(a->avb_Next->avb_Id, 3u);
  EXPECT_EQ(asbd_virtual_list_bytes(list, 0, 0), 2 * kB);
  uint32_t last = 0;
  ASSERT_TRUE(ASBD_serialise_job(store, list, stream, 0, 0, 2, false, &last));
  std::vector<uint8_t> expect;
  put32(expect, 2);
  // Tile 1 is addressed by where it starts, offset 4086 of block 2, although its last 4 bytes lie
  // in block 3. Tile 2 follows those at offset 4.
  put32(expect, ((kPayload - 6) << 17) | 2u);
  put32(expect, (4u << 17) | 3u);
  append_tile(expect, 0, kPayload - 6);
  append_tile(expect, 1, 6);
  put32(expect, 3);  // the second block's virtual id closes the first
  std::vector<uint8_t> tail;
  append_tile(tail, 1, 10);
  expect.insert(expect.end(), tail.begin() + 6, tail.end());
  append_tile(expect, 2, 5);
  // 12 bytes of addresses, one whole block of 4096, and the second block's 9 bytes padded to 4092.
  expect.resize(12 + kB + kPayload, 0);
  put32(expect, kAsbdNoBlock);
  EXPECT_EQ(written(), expect);
  EXPECT_EQ(last, 5u);
  ASBD_virtual_list_free(store, list);
}

TEST_F(AsbdVirtualLists, MarkedOnlyAndKeepAll) {
  ASBD_tile_mark_set(&job, 2, 1);
  ASBD_VirtualJob* list =
      ASBD_serialise_build_virtual_list(store, &job, 0, 1, 0, 2, true, 1, false, nullptr, false, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->avj_IncludedTiles, 1u);
  EXPECT_EQ(list->avj_FirstTile[0], 2u);
  // The tables keep a slot for a tile that was filtered out, with address 0. Tile 2 moves from
  // offset 4 of source block 5 to the start of virtual block 2.
  EXPECT_EQ(list->avj_Addresses[0][0], 0u);
  EXPECT_EQ(list->avj_Addresses[0][2], 2u);
  EXPECT_EQ(list->avj_Sizes[0][2], 5u);
  ASBD_virtual_list_free(store, list);

  // Channel 1 holds nothing: with keep-all it still gets a partition, zero tables and
  // an empty block, written as its table and a 0.
  list = ASBD_serialise_build_virtual_list(store, &job, 1, 1, 0, 2, false, 0, true, nullptr, false, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->avj_Partition[1], kAsbdNoBlock);
  ASSERT_NE(list->avj_Head[1], nullptr);
  EXPECT_EQ(list->avj_Head[1]->avb_Used, 0u);
  EXPECT_EQ(asbd_virtual_list_bytes(list, 0, 14), 0u);
  uint32_t last = 7;
  ASSERT_TRUE(ASBD_serialise_job(store, list, stream, 1, 0, 2, true, &last));
  // Three zero addresses make 12 bytes, and the last tile size adds 4.
  EXPECT_EQ(written(), std::vector<uint8_t>(16, 0));
  ASBD_virtual_list_free(store, list);
}

TEST_F(AsbdVirtualLists, VirtualIdsBeyondSeventeenBitsAndFailedAllocationsGiveNull) {
  const int64_t base = heap.live;
  // The partition id still fits in 17 bits but its first block's id does not, so the build fails
  // half way and has to give back what it allocated.
  store->asi_NextVirtualId = kAsbdNarrowIdLimit - 1;  // partition 0x1FFFF, block 0x20000
  EXPECT_EQ(ASBD_serialise_build_virtual_list(store, &job, 0, 0, 0, 2, false, 0, false, nullptr, false, nullptr),
            nullptr);
  EXPECT_EQ(heap.live, base);
  for (int64_t allowed = 0; allowed < 4; ++allowed) {
    // The case above left the counter at the limit. Without a reset the build would fail because
    // of its ids and not because of the refused allocation.
    ASBD_virtual_ids_reset(store);
    heap.left = allowed;
    EXPECT_EQ(ASBD_serialise_build_virtual_list(store, &job, 0, 0, 0, 2, false, 0, false, nullptr, false, nullptr),
              nullptr);
    heap.left = -1;
    EXPECT_EQ(heap.live, base) << allowed;
  }
  EXPECT_EQ(ASBD_serialise_build_virtual_list(store, &job, 0, 0, 2, 1, false, 0, false, nullptr, false, nullptr),
            nullptr);  // an empty tile range
  EXPECT_EQ(ASBD_serialise_build_virtual_list(store, &job, 0, 0, 0, 3, false, 0, false, nullptr, false, nullptr),
            nullptr);  // beyond the tiles
}

// Each channel costs its two tables (8 bytes a tile) and one block of B.
TEST_F(AsbdSerialise, EstimatesAccumulateOverChannels) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 2, 4);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 1));
  for (uint8_t c = 0; c < 4; ++c) ASSERT_TRUE(ASBD_write_bits(w, c, c + 1, 8));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  ARR_MemEstimator est;
  ARR_mem_estimator_init(&est, 0, 0, 0, 0, 0, 0);
  constexpr uint64_t kPerChannel = 8 * 2 + kB;
  uint64_t totals[4] = {};
  ASBD_VirtualJob* list = ASBD_serialise_build_virtual_list(store, &job, 0, 3, 0, 1, false, 0, false, &est, true, totals);
  ASSERT_NE(list, nullptr);
  // When accumulating, a channel's total includes those before it: 4112, 8224, 12336 and 16448.
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(totals[c], (c + 1) * kPerChannel) << c;
  ASBD_virtual_list_free(store, list);
  uint64_t whole[4] = {};
  list = ASBD_serialise_build_virtual_list(store, &job, 0, 3, 0, 1, false, 0, false, &est, false, whole);
  ASSERT_NE(list, nullptr);
  // Without accumulation the sum for the four channels, 16448, lands in the first slot, and slot 3
  // keeps its 0.
  EXPECT_EQ(whole[0], 4 * kPerChannel);
  EXPECT_EQ(whole[3], 0u);
  ASBD_virtual_list_free(store, list);
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
}

}  // namespace
