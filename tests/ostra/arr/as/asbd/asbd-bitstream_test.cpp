/*
 * Checks the bit stream of the job data store: fields are written through a partition writer into
 * chained blocks, then checked in raw block memory or through a read handle. A tile is begun,
 * filled channel by channel and ended; the writer is closed before a reader opens the same job,
 * and the job is released before its store goes away. The cases gather around the end of a block's
 * payload, where writes, alignment, skips and byte windows must follow or create a link. A few
 * tests at the end cover the free helpers for CRC, little-endian access and row spans.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/ostra/arr/as/asbd/asbd-fixture.h"

namespace {

constexpr uint32_t kB = 4096;
// The last four bytes of a block hold the id of the next block, little-endian, or kAsbdNoBlock at
// the end of the chain. That leaves 4092 bytes for data, at offsets 0 to 4091.
constexpr uint32_t kPayload = kB - 4;
// A fresh store with one single-channel writer: id 0 is the store's, 1 the first data
// block, 2 the table block, 3 the next data block.
constexpr uint32_t kFirst = 1;
constexpr uint32_t kNext = 3;

using AsbdBits = AsbdStore;

TEST_F(AsbdBits, HandComputedBytesAndReadBack) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 4, 1);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0b101, 3));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0xFF, 8));
  const uint8_t* m = block(kFirst);
  // Fields fill a byte from its low bit up. 0b101 takes bits 0 to 2, the low five bits of 0xFF
  // take bits 3 to 7 (0xF8 | 0x05 = 0xFD), and the other three go to the next byte as 0x07.
  EXPECT_EQ(m[0], 0xFD);
  EXPECT_EQ(m[1], 0x07);
  EXPECT_EQ(w->apw_Channels[0].acs_Bit, 3);
  ASSERT_TRUE(ASBD_write_align(w, 0));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0x1234, 16));  // at a byte boundary: little-endian
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0b10110, 5));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0xDEADBEEF, 32));  // at bit 5: five bytes
  ASSERT_TRUE(ASBD_write_align(w, 0));
  ASSERT_TRUE(ASBD_write_bits_aligned(w, 0, 0xC0FFEE, 3));
  // 0b10110 is 0x16 and fills five bits, so the low three bits of 0xDEADBEEF share its byte: 0xE0
  // | 0x16 = 0xF6. The rest is 0xDEADBEEF >> 3 = 0x1BD5B7DD, stored low byte first. The closing
  // zero checks that nothing was written past the twelve data bytes.
  const uint8_t expect[] = {0xFD, 0x07, 0x34, 0x12, 0xF6, 0xDD, 0xB7, 0xD5, 0x1B, 0xEE, 0xFF, 0xC0, 0x00};
  EXPECT_EQ(0, std::memcmp(m, expect, sizeof expect));
  // Padding counts as tile data: the first 16 is 3 + 8 bits plus 5 of alignment, and the lone 3
  // closes the byte after 5 + 32 bits. The sum is 96 bits, hence the 12 bytes in the size table.
  EXPECT_EQ(w->apw_Channels[0].acs_TileBits, 16u + 16 + 5 + 32 + 3 + 24);
  ASSERT_TRUE(asbd_partition_tile_end(w));
  EXPECT_EQ(job.asj_SizeTable[0][0], 12u);
  ASSERT_TRUE(ASBD_partition_writer_close(w));

  ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(asbd_partition_tile_read_begin(r, 0));
  uint32_t v = 0;
  uint8_t b = 0;
  // The reader has to repeat the writer's field widths and alignments in the same order, since the
  // stream itself carries no marks between fields.
  ASSERT_TRUE(ASBD_get_bits8(r, 0, &b, 3));
  EXPECT_EQ(b, 0b101);
  ASSERT_TRUE(ASBD_get_bits32(r, 0, &v, 8));
  EXPECT_EQ(v, 0xFFu);
  ASSERT_TRUE(ASBD_read_align(r, 0));
  EXPECT_EQ(ASBD_read_bits(r, 0, 16), 0x1234u);
  EXPECT_EQ(ASBD_read_bits(r, 0, 5), 0b10110u);
  EXPECT_EQ(ASBD_read_bits(r, 0, 32), 0xDEADBEEFu);
  ASSERT_TRUE(ASBD_read_align(r, 0));
  EXPECT_EQ(ASBD_read_bytes(r, 0, 3), 0xC0FFEEu);
  EXPECT_FALSE(ASBD_get_bits32(r, 1, &v, 8));  // no such channel
  EXPECT_FALSE(asbd_partition_tile_read_begin(r, 1));  // a tile without data
  EXPECT_FALSE(ASBD_get_bits32(r, 0, &v, 8));          // ... leaves the channel closed
  ASBD_read_job_end(r);
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
}

// Random fields of 1 to 32 bits, with aligned bytes among them, over many tiles and
// blocks on two channels, read back through a read handle.
TEST_F(AsbdBits, RandomFieldsRoundTripAcrossBlocks) {
  constexpr uint32_t kTiles = 40;
  constexpr uint8_t kChannels = 2;
  // A fixed seed gives the same fields on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  struct Item {
    uint32_t value;
    uint8_t n;
    bool bytes;  // written with ASBD_write_bits_aligned after an alignment
  };
  std::vector<Item> items[kTiles][kChannels];
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, kTiles, kChannels);
  ASSERT_NE(w, nullptr);
  for (uint32_t t = 0; t < kTiles; ++t) {
    ASSERT_TRUE(asbd_partition_tile_begin(w, t));
    for (uint8_t c = 0; c < kChannels; ++c) {
      // Tiles 0, 5, 10 and so on get no data on channel 1, which the read loop later expects to
      // find closed with a tile size of 0.
      if (c == 1 && t % 5 == 0) continue;  // some tiles leave channel 1 empty
      const uint32_t count = 50 + rng() % 300;
      for (uint32_t i = 0; i < count; ++i) {
        // The value keeps all 32 random bits even when fewer are written, so the writer must drop
        // the excess high bits itself or the next field would be damaged.
        Item it{static_cast<uint32_t>(rng()), 0, rng() % 10 == 0};
        if (it.bytes) {
          it.n = static_cast<uint8_t>(1 + rng() % 4);
          ASSERT_TRUE(ASBD_write_align(w, c));
          ASSERT_TRUE(ASBD_write_bits_aligned(w, c, it.value, it.n));
        } else {
          it.n = static_cast<uint8_t>(1 + rng() % 32);
          ASSERT_TRUE(ASBD_write_bits(w, c, it.value, it.n));
        }
        items[t][c].push_back(it);
      }
    }
    ASSERT_TRUE(asbd_partition_tile_end(w));
  }
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  // Block bytes count whole blocks, so more than 4 * 4096 means that channel 0 used at least five.
  EXPECT_GT(job.asj_BlockBytes[0], 4u * kB);  // the fields crossed several blocks
  EXPECT_EQ(job.asj_Empty, 0);

  ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
  ASSERT_NE(r, nullptr);
  for (uint32_t t = 0; t < kTiles; ++t) {
    ASSERT_TRUE(asbd_partition_tile_read_begin(r, t));
    for (uint8_t c = 0; c < kChannels; ++c) {
      EXPECT_EQ(r->apw_Channels[c].acs_OpenForRead, items[t][c].empty() ? 0 : 1) << t;
      uint64_t bits = 0;
      for (const Item& it : items[t][c]) {
        uint32_t v = 0;
        if (it.bytes) {
          // Models the alignment before the bytes: after 13 bits, a 3-byte item starts at bit 16
          // and ends at bit 40.
          bits = (bits + 7) / 8 * 8 + 8 * it.n;
          ASSERT_TRUE(ASBD_read_align(r, c));
          v = ASBD_read_bytes(r, c, it.n);
          // Four bytes are compared unmasked because shifting a 32-bit value by 32 is undefined;
          // the 32-bit field below is treated the same way.
          ASSERT_EQ(v, it.n == 4 ? it.value : it.value & ((1u << (8 * it.n)) - 1)) << t;
        } else {
          bits += it.n;
          ASSERT_TRUE(ASBD_get_bits32(r, c, &v, it.n));
          ASSERT_EQ(v, it.n == 32 ? it.value : it.value & ((1u << it.n) - 1)) << t << " " << int(c);
        }
      }
      // A tile takes whole bytes, so a partly filled last byte counts in full: 13 bits give a size
      // of 2.
      EXPECT_EQ(asbd_tile_size(store, &job, c, t), (bits + 7) / 8) << t;
    }
  }
  ASBD_read_job_end(r);
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
  // With the reader ended and the job released, only the store's own block may remain; another id
  // here would be a leaked data or table block.
  EXPECT_EQ(live_ids(), std::vector<uint32_t>{0});
}

TEST_F(AsbdBits, FillingTheLastPayloadByteMovesToANewBlockAtOnce) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 2, 1);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  for (uint32_t i = 0; i < kPayload - 1; ++i) ASSERT_TRUE(ASBD_write_bits(w, 0, 0xA5, 8));
  // A reference, so the checks below see the channel state as later writes change it.
  const ASBD_ChannelState& st = w->apw_Channels[0];
  EXPECT_EQ(st.acs_Offset, kPayload - 1);
  EXPECT_EQ(st.acs_Block, kFirst);
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0x5A, 8));  // the byte at offset B - 5
  EXPECT_EQ(st.acs_Block, kNext);
  EXPECT_EQ(st.acs_Offset, 0u);
  // The full block now links to the new one, and the new one ends the chain. The link is set as
  // soon as the last payload byte fills, not at the next write.
  EXPECT_EQ(asbd_peek_u32le(block(kFirst), kPayload), kNext);
  EXPECT_EQ(asbd_peek_u32le(block(kNext), kPayload), kAsbdNoBlock);
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASSERT_TRUE(asbd_partition_tile_begin(w, 1));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 1, 1));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  EXPECT_EQ(asbd_tile_address_raw(&job, 0, 1), ASBD_TileAddress{kNext});  // offset 0 of the new block
  EXPECT_EQ(asbd_tile_address_raw(&job, 0, 0), ASBD_TileAddress{kFirst});
  // The size counts payload only: 4091 + 1 = 4092 bytes, without the four link bytes.
  EXPECT_EQ(job.asj_SizeTable[0][0], kPayload);
  ASSERT_TRUE(ASBD_partition_writer_close(w));
  // The second block counts in full although tile 1 put a single bit in it.
  EXPECT_EQ(job.asj_BlockBytes[0], 2u * kB);
  asbd_partition_release(store, &job, 0, nullptr, nullptr);
}

TEST_F(AsbdBits, AlignmentWritesOnlyTheMissingBits) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 1, 1);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  const ASBD_ChannelState& st = w->apw_Channels[0];
  // At a byte boundary there is nothing to pad, so alignment must not add a whole zero byte.
  ASSERT_TRUE(ASBD_write_align(w, 0));
  EXPECT_EQ(st.acs_TileBits, 0u);
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0x3F, 6));
  // Six bits are in the byte, so two zero bits complete it: the count goes from 6 to 8 and the
  // value stays 0x3F.
  ASSERT_TRUE(ASBD_write_align(w, 0));
  EXPECT_EQ(st.acs_TileBits, 8u);
  EXPECT_EQ(st.acs_Offset, 1u);
  EXPECT_EQ(st.acs_Bit, 0);
  EXPECT_EQ(block(kFirst)[0], 0x3F);
  // The tile has not been ended here; closing the writer is expected to succeed all the same.
  finish(w, &job);
}

// A tile across two blocks, for the readers at a block's end.
struct AsbdSpanning : AsbdStore {
  // Kept in the fixture because the tests open readers on it and TearDown must still release its
  // blocks.
  ASBD_Job job{};
  // Lays out 4091 bytes of 0xAA, then 0b101 in the low bits of the last payload byte. The
  // alignment fills that byte and so moves to the next block, where 0x5C lands at offset 0. The
  // tile is 4093 bytes long.
  void SetUp() override {
    AsbdStore::SetUp();
    ASBD_PartitionWriter* w = open(&job, 1, 1);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
    for (uint32_t i = 0; i < kPayload - 1; ++i) ASSERT_TRUE(ASBD_write_bits(w, 0, 0xAA, 8));
    ASSERT_TRUE(ASBD_write_bits(w, 0, 0b101, 3));
    ASSERT_TRUE(ASBD_write_align(w, 0));
    ASSERT_TRUE(ASBD_write_bits(w, 0, 0x5C, 8));
    ASSERT_TRUE(asbd_partition_tile_end(w));
    ASSERT_TRUE(ASBD_partition_writer_close(w));
  }
  void TearDown() override {
    // The job's blocks go back before the base class deletes the store and checks that the heap
    // holds no live areas.
    asbd_partition_release(store, &job, 0, nullptr, nullptr);
    AsbdStore::TearDown();
  }
};

TEST_F(AsbdSpanning, ReadAlignOnTheLastPayloadByteFollowsTheLink) {
  ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
  ASSERT_TRUE(asbd_partition_tile_read_begin(r, 0));
  ASBD_ChannelState* st = &r->apw_Channels[0];
  // Skips are counted in bits from the current position, here the start of the tile, and land on
  // the byte that holds 0b101.
  ASSERT_TRUE(ASBD_seek_pos(st, 0, (kPayload - 1) * 8));
  EXPECT_EQ(st->acs_Offset, kPayload - 1);
  EXPECT_EQ(ASBD_read_bits(r, 0, 3), 0b101u);
  // Five bits remain in the block's last payload byte. Skipping them must end at offset 0 of the
  // linked block, not at offset 4092, where the link bytes begin.
  ASSERT_TRUE(ASBD_read_align(r, 0));
  EXPECT_EQ(st->acs_Block, kNext);
  EXPECT_EQ(st->acs_Offset, 0u);
  EXPECT_EQ(ASBD_read_bits(r, 0, 8), 0x5Cu);
  ASBD_read_job_end(r);
}

TEST_F(AsbdSpanning, ReadingAtTheEndOfTheChainGivesZeroWithoutMoving) {
  ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
  ASSERT_TRUE(asbd_partition_tile_read_begin(r, 0));
  ASBD_ChannelState* st = &r->apw_Channels[0];
  // Block, offset and bit. An offset of kPayload is one past the last data byte, a position that
  // can be held when the chain has no further block.
  const ASBD_StreamPos end{kNext, kPayload, 0};
  ASSERT_TRUE(ASBD_stream_seek(st, 0, &end));
  EXPECT_EQ(ASBD_read_bits(r, 0, 8), 0u);
  EXPECT_EQ(ASBD_read_bytes(r, 0, 2), 0u);
  EXPECT_EQ(st->acs_Offset, kPayload);
  EXPECT_EQ(st->acs_Block, kNext);
  // A byte window of a reader never takes a block: at the chain's end it fails.
  uint8_t* p = nullptr;
  uint32_t n = 0;
  // Taken before the call so that a block allocated by the failing window would show up as an
  // extra id.
  const auto before = live_ids();
  EXPECT_FALSE(ASBD_channel_byte_window(r, 0, 0, &p, &n));
  EXPECT_EQ(live_ids(), before);
  EXPECT_EQ(asbd_peek_u32le(block(kNext), kPayload), kAsbdNoBlock);
  ASBD_read_job_end(r);
}

TEST_F(AsbdSpanning, SkipsAndReaderWindowsFollowLinks) {
  ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
  ASSERT_TRUE(asbd_partition_tile_read_begin(r, 0));
  ASBD_ChannelState* st = &r->apw_Channels[0];
  // 32003 bits lead to offset 4000, bit 3. That leaves 92 * 8 - 3 = 733 bits in the block, the
  // length of the next skip.
  ASSERT_TRUE(ASBD_seek_pos(st, 0, 4000 * 8 + 3));
  EXPECT_EQ(st->acs_Offset, 4000u);
  EXPECT_EQ(st->acs_Bit, 3);
  // Exactly the bits left in the block: offset 0, bit 0 of the next.
  ASSERT_TRUE(ASBD_seek_pos(st, 0, (kPayload - 4000) * 8 - 3));
  EXPECT_EQ(st->acs_Block, kNext);
  EXPECT_EQ(st->acs_Offset, 0u);
  EXPECT_EQ(st->acs_Bit, 0);
  EXPECT_EQ(ASBD_read_bits(r, 0, 8), 0x5Cu);
  // Past the end of the chain: false, and the position stays.
  EXPECT_FALSE(ASBD_seek_pos(st, 0, kPayload * 8));
  // The read of 0x5C left the position at offset 1. Another 4092 bytes would end at 4093, one byte
  // past the payload, and the chain has no third block.
  EXPECT_EQ(st->acs_Offset, 1u);
  // A reader's window at a block's end moves into the linked block.
  const ASBD_StreamPos at_end{kFirst, kPayload - 1, 5};
  ASSERT_TRUE(ASBD_stream_seek(st, 0, &at_end));
  uint8_t* p = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(ASBD_channel_byte_window(r, 0, 0, &p, &n));
  EXPECT_EQ(p, block(kNext));
  // The window covers the block's whole payload, though the tile has only one byte there. The
  // reader's caller must limit itself to the tile's size.
  EXPECT_EQ(n, kPayload);
  EXPECT_EQ(p[0], 0x5C);
  ASBD_read_job_end(r);
}

// The limit tested is the end of the chain's payload, not of the tile: a skip may pass the tile's
// 4093 bytes up to the last block's offset 4092, but not one bit further.
TEST_F(AsbdSpanning, ASkipToTheEndOfTheDataIsValid) {
  struct Case {
    const char* name;
    uint32_t first_skip;  // bits from the tile start before the skip under test
    uint64_t skip;
    bool ok;
  };
  // The chain holds 2 * 4092 * 8 = 65472 bits. The middle cases start at offset 1 of the second
  // block, where 4091 * 8 = 32728 bits are left: that skip fits, and 32729 does not.
  const Case cases[] = {
      {"whole chain from its start", 0, 2ull * kPayload * 8, true},
      {"rest of the last block", kPayload * 8 + 8, (kPayload - 1) * 8ull, true},
      {"one bit past the end", kPayload * 8 + 8, (kPayload - 1) * 8ull + 1, false},
      {"one block past the end", 0, 3ull * kPayload * 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so no case starts from the position another one left.
    ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
    ASSERT_TRUE(asbd_partition_tile_read_begin(r, 0));
    ASBD_ChannelState* st = &r->apw_Channels[0];
    if (c.first_skip) {
      ASSERT_TRUE(ASBD_seek_pos(st, 0, c.first_skip));
    }
    // A copy, not a reference: a failed skip must leave block, offset and bit as they were, even
    // if it would have crossed a link on the way.
    const ASBD_ChannelState before = *st;
    EXPECT_EQ(ASBD_seek_pos(st, 0, static_cast<uint32_t>(c.skip)), c.ok);
    if (c.ok) {
      EXPECT_EQ(st->acs_Block, kNext);
      EXPECT_EQ(st->acs_Offset, kPayload);
      EXPECT_EQ(st->acs_Bit, 0);
      EXPECT_EQ(ASBD_read_bits(r, 0, 8), 0u);  // nothing behind the end
    } else {
      EXPECT_EQ(st->acs_Block, before.acs_Block);
      EXPECT_EQ(st->acs_Offset, before.acs_Offset);
      EXPECT_EQ(st->acs_Bit, before.acs_Bit);
    }
    ASBD_read_job_end(r);
  }
}

TEST_F(AsbdBits, WriterWindowPadsAndTheCallerCommitsBytes) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 1, 1);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0b1, 3));
  uint8_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_FALSE(ASBD_channel_byte_window(w, 0, 1, nullptr, &n));
  ASSERT_TRUE(ASBD_channel_byte_window(w, 0, 1, &p, &n));
  // The three bits written before are padded to a full byte, so the window starts at offset 1 and
  // 4091 bytes remain.
  EXPECT_EQ(p, block(kFirst) + 1);
  EXPECT_EQ(n, kPayload - 1);
  // The caller fills the whole window and commits it.
  std::memset(p, 0x77, n);
  ASBD_ChannelState* st = &w->apw_Channels[0];
  const ASBD_StreamPos after{kFirst, kPayload, 0};
  ASSERT_TRUE(ASBD_stream_seek(st, 0, &after));
  // Seeking moves the position but does not count data, so the caller adds the bytes itself.
  // Without this the size table would miss them: 1 padded byte + 4091 + 1 for the next write gives
  // kPayload + 1.
  st->acs_TileBits += 8 * n;
  // The next write moves to a new block rather than into the link.
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0x42, 8));
  // The seek left the position at the payload's end without linking a block, so it is the
  // following write that has to take one and set the link.
  EXPECT_EQ(asbd_peek_u32le(block(kFirst), kPayload), kNext);
  EXPECT_EQ(block(kNext)[0], 0x42);
  ASSERT_TRUE(asbd_partition_tile_end(w));
  EXPECT_EQ(job.asj_SizeTable[0][0], kPayload + 1);
  finish(w, &job);
}

TEST_F(AsbdBits, ChannelClearZeroesTheTileAndKeepsTheOneBefore) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 2, 1);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0xBEEF, 16));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  ASSERT_TRUE(asbd_partition_tile_begin(w, 1));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0xFFFFF, 20));
  ASSERT_TRUE(ASBD_channel_clear(w, 0));
  const uint8_t* m = block(kFirst);
  // Tile 0 keeps EF BE. The 20 bits of tile 1 reached into offset 4, so three bytes must be zero
  // again, including the half-used last one.
  const uint8_t expect[] = {0xEF, 0xBE, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(m, expect, sizeof expect));
  const ASBD_ChannelState& st = w->apw_Channels[0];
  // The position returns to where tile 1 began, offset 2, and not to the start of the block.
  EXPECT_EQ(st.acs_Offset, 2u);
  EXPECT_EQ(st.acs_Bit, 0);
  EXPECT_EQ(st.acs_TileBits, 0u);
  finish(w, &job);
}

TEST_F(AsbdBits, OverwriteKeepsNeighboursAndTheCount) {
  ASBD_Job job{};
  ASBD_PartitionWriter* w = open(&job, 1, 1);
  ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
  ASBD_ChannelState* st = &w->apw_Channels[0];
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0xFFFFFFFF, 32));
  ASSERT_TRUE(ASBD_write_bits(w, 0, 0xF, 4));
  // Saved because the overwrite needs the position moved back into written data; it is restored
  // before the tile ends.
  ASBD_StreamPos end;
  ASSERT_TRUE(ASBD_stream_tell(st, 0, &end));
  const ASBD_StreamPos field{kFirst, 0, 4};
  ASSERT_TRUE(ASBD_stream_seek(st, 0, &field));
  ASSERT_TRUE(ASBD_overwrite_bits(w, 0x00, 8));
  // Eight zero bits from bit 4 clear the high half of byte 0 and the low half of byte 1. The other
  // halves keep their ones, and byte 4 still holds the last four bits.
  const uint8_t expect[] = {0x0F, 0xF0, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(0, std::memcmp(block(kFirst), expect, sizeof expect));
  EXPECT_EQ(st->acs_TileBits, 36u);
  ASSERT_TRUE(ASBD_stream_seek(st, 0, &end));
  ASSERT_TRUE(asbd_partition_tile_end(w));
  EXPECT_EQ(job.asj_SizeTable[0][0], 5u);
  // At the end of the chain there is no block to continue in.
  const ASBD_StreamPos last{kFirst, kPayload - 1, 4};
  ASSERT_TRUE(ASBD_stream_seek(st, 0, &last));
  // Four of the eight bits would fit in the last payload byte and four would need a next block.
  // Overwriting takes no new block, so the call fails.
  EXPECT_FALSE(ASBD_overwrite_bits(w, 0, 8));
  finish(w, &job);
}

TEST(AsbdHelpers, Crc32OfAbc) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The update neither sets the start value nor inverts the result, so the caller does both. This
  // lets a CRC run over several pieces, and an empty piece returns the value passed in.
  const uint32_t crc = asbd_crc32_update(0xFFFFFFFFu, abc, 3);
  EXPECT_EQ(crc, 0xCADBBE3Du);
  EXPECT_EQ(~crc, 0x352441C2u);
  EXPECT_EQ(asbd_crc32_update(0x12345678u, abc, 0), 0x12345678u);
}

TEST(AsbdHelpers, LittleEndianPeekAndPoke) {
  uint8_t b[8] = {};
  asbd_poke_u32le(b, 2, 0x11223344u);
  const uint8_t expect[] = {0, 0, 0x44, 0x33, 0x22, 0x11, 0, 0};
  EXPECT_EQ(0, std::memcmp(b, expect, sizeof b));
  EXPECT_EQ(asbd_peek_u32le(b, 2), 0x11223344u);
  // Offset 3, two bytes: 0x33 is the low byte and 0x22 the high one.
  EXPECT_EQ(asbd_read_le(b, 3, 2), 0x2233u);
}

TEST(AsbdHelpers, FillRowSpans) {
  uint8_t buf[4 * 8] = {};
  const uint8_t left[4] = {0, 2, 5, 7};
  const uint8_t right[4] = {9, 3, 4, 7};  // row 2 is empty
  const ASBD_RowSpans spans{1, 3, left, right};
  // Rows 1 to 3 are filled with both edges included: row 1 covers columns 2 and 3, row 2 has its
  // left edge past its right, and row 3 covers column 7 alone. The result is the number of cells
  // filled, 2 + 0 + 1 = 3.
  EXPECT_EQ(achd_fill_row_spans(&spans, buf, 8, 0, 0, 1), 3u);
  EXPECT_EQ(buf[8 + 2], 1);
  EXPECT_EQ(buf[8 + 3], 1);
  EXPECT_EQ(buf[8 + 4], 0);
  EXPECT_EQ(buf[24 + 7], 1);
  EXPECT_EQ(buf[0], 0);  // row 0 lies outside
  EXPECT_EQ(achd_fill_row_spans(nullptr, buf, 8, 0, 0, 1), 0u);
}

}  // namespace
