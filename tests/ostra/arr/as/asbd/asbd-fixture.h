// A job data store on a heap that counts its areas and can be told to refuse, with
// thread services whose slot 0 holds a separate working allocator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostra/arr/as/asbd/asbd.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/arr/as/asts/asts-fixture.h"

struct ErrHolder {
  GER_InstWithDiag h;
  ErrHolder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
};

struct AsbdStore : ::testing::Test, SlotWorkers {
  ASBD_Inst* store = nullptr;
  ErrHolder err;

  void SetUp() override {
    ASSERT_TRUE(Open("asbd store"));
    store = ASBD_create(&alloc, tios, nullptr, err.get());
    ASSERT_NE(store, nullptr);
  }
  void TearDown() override {
    ASBD_delete(store);
    Close();
    EXPECT_EQ(heap.live, 0);
  }

  // Block ids the pool holds, in ascending order (id 0 is always among them).
  std::vector<uint32_t> live_ids() {
    std::vector<uint32_t> ids;
    ASGS_Iter it;
    uint32_t id;
    for (void* e = ASGS_idx_iter_first(&store->asi_Blocks, &it, __FILE__, __LINE__, &id); e;
         e = ASGS_idx_iter_next(&it, &id)) {
      ids.push_back(id);
    }
    ASGS_iter_end(&it);
    return ids;
  }

  // The memory of a live block id, or null.
  uint8_t* block(uint32_t id) {
    void* e = ASGS_idx_element_get(&store->asi_Blocks, id);
    if (!e) return nullptr;
    uint8_t* m;
    std::memcpy(&m, e, sizeof m);
    return m;
  }

  // Writes `bytes` bytes derived from `seed` on channel c.
  static bool put_bytes(ASBD_PartitionWriter* w, uint8_t c, uint32_t bytes, uint8_t seed) {
    for (uint32_t i = 0; i < bytes; ++i) {
      if (!ASBD_write_bits(w, c, static_cast<uint8_t>(seed + i * 7), 8)) return false;
    }
    return true;
  }
  // A whole tile of such bytes on channel c.
  static bool put_tile(ASBD_PartitionWriter* w, uint32_t tile, uint8_t c, uint32_t bytes, uint8_t seed) {
    return asbd_partition_tile_begin(w, tile) && put_bytes(w, c, bytes, seed) && asbd_partition_tile_end(w);
  }
  // Reads tile `tile` of channel c back through a read handle and checks the bytes.
  void expect_tile(ASBD_Job* job, uint32_t tile, uint8_t c, uint32_t bytes, uint8_t seed) {
    ASSERT_EQ(asbd_tile_size(store, job, c, tile), bytes) << tile;
    ASBD_PartitionWriter* r = ASBD_read_job_begin(store, job);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(asbd_partition_tile_read_begin(r, tile));
    for (uint32_t i = 0; i < bytes; ++i) {
      uint8_t v = 0;
      ASSERT_TRUE(ASBD_get_bits8(r, c, &v, 8));
      ASSERT_EQ(v, static_cast<uint8_t>(seed + i * 7)) << "tile " << tile << " byte " << i;
    }
    ASBD_read_job_end(r);
  }
  // Closes the writer and releases the whole job.
  void finish(ASBD_PartitionWriter* w, ASBD_Job* job) {
    EXPECT_TRUE(ASBD_partition_writer_close(w));
    asbd_partition_release(store, job, 0, nullptr, nullptr);
  }

  ASBD_PartitionWriter* open(ASBD_Job* job, uint32_t tiles, uint8_t channels, bool wide = false,
                             uint64_t expected = 1000) {
    job->asj_TileCount = tiles;
    return ASBD_partition_writer_create(store, expected, channels, 0, job, wide ? 1 : 0);
  }
};

// One field of a stream: a value of n bits.
struct Field {
  uint32_t value;
  uint8_t n;
};
