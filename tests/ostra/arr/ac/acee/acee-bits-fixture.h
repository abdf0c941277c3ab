// A one-tile job whose channel 0 the edge codec's bit layer writes and reads back.
#pragma once

#include <gtest/gtest.h>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "tests/ostra/arr/ac/acej/acej-services.h"

namespace acee_test {

// Carries one tile through a write phase, then a read phase over the same store. The constructor
// opens tile 0 for writing and tests put bits through acc into w; to_reading() flushes acc, ends
// the tile and reopens the partition behind r and cache. The destructor ends whichever side is
// still open before releasing the partition.
struct BitJob {
  acej_test::Services s;
  ACHD_ImgJob job{};
  ASBD_PartitionWriter* w = nullptr;
  ASBD_PartitionWriter* r = nullptr;
  ACEE_BitAcc acc{0, 0};
  ACEE_BitCache cache{};

  explicit BitJob(uint8_t column_bits, uint16_t width) {
    job.aij_ColumnBits = job.aij_RowBits = column_bits;
    job.aij_TileWidth = job.aij_TileHeight = width;
    job.aij_TileCount = job.aij_Partition.asj_TileCount = 1;
    w = ASBD_partition_writer_create(s.store, 1 << 16, 1, 1, &job.aij_Partition, 0);
    EXPECT_NE(w, nullptr);
    EXPECT_TRUE(asbd_partition_tile_begin(w, 0));
  }
  ~BitJob() {
    if (w) ASBD_partition_writer_close(w);
    if (r) ASBD_read_job_end(r);
    achd_job_release(s.store, &job.aij_Partition);
  }
  // Goes through w, so it must be called before to_reading() clears that pointer. Bits still held
  // in acc are not counted.
  uint32_t written_bits() const { return w->apw_Channels[0].acs_TileBits; }
  // Ends the tile and opens it for reading.
  void to_reading() {
    EXPECT_TRUE(acee_flush_align(&acc, w));
    EXPECT_TRUE(asbd_partition_tile_end(w));
    ASBD_partition_writer_close(w);
    w = nullptr;
    r = ASBD_read_job_begin(s.store, &job.aij_Partition);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(asbd_partition_tile_read_begin(r, 0));
    acee_cache_init(&cache, r);
  }
};

}  // namespace acee_test
