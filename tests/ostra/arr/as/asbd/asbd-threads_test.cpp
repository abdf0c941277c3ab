/*
 * Runs four threads that each write a job into one common store, read it back, compare it byte by
 * byte and release it. The main thread sets up the shared heap, the thread services and the store,
 * and touches the store again only after joining the threads. Each thread brings its own work
 * allocator and counts mismatches in its own element of a vector. A final walk over the block ids
 * shows whether the releases gave everything back.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ostra/arr/as/asbd/asbd.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

constexpr uint32_t kThreads = 4;
constexpr uint32_t kTiles = 24;
constexpr uint8_t kChannels = 2;

// The thread number enters the pattern, so a block mixed up between two jobs gives wrong bytes on
// reading.
uint8_t byte_of(uint32_t thread, uint32_t tile, uint32_t i) {
  return static_cast<uint8_t>(thread * 31 + tile * 7 + i);
}

// Sizes run from 300 to 2531 bytes, so tiles meet the block ends at varying places. Channel 0 gets
// 33972 bytes in all, which spreads over several blocks.
uint32_t tile_bytes(uint32_t tile) { return 300 + 97 * tile; }

// A heap allocator whose operations run under one lock, as a store shared by several
// compressors needs.
struct LockedHeap {
  // The replacement functions are lambdas without captures, as function pointers require, so what
  // they need must be static. Only one LockedHeap can therefore be in use at a time. The mutex is
  // recursive so that one operation may call another on the same thread without deadlock.
  static inline std::recursive_mutex lock;
  static inline GMM_AllocFn alloc;
  static inline GMM_CallocFn calloc;
  static inline GMM_FreeFn free;
  TIMM_Inst handle{};
  LockedHeap() {
    GMM_MaConfig cfg{1, "asbd shared"};
    GMM_Inst* g = GMM_ma_create(&cfg);
    handle.tim_Allocator = g;
    // The original functions are saved before the slots are overwritten; in the other order each
    // wrapper would call itself.
    alloc = g->gmm_Alloc;
    calloc = g->gmm_Calloc;
    free = g->gmm_Free;
    g->gmm_Alloc = [](GMM_Inst* a, uint64_t n, uint32_t c) {
      std::lock_guard<std::recursive_mutex> hold(lock);
      return alloc(a, n, c);
    };
    g->gmm_Calloc = [](GMM_Inst* a, uint64_t n, uint32_t c) {
      std::lock_guard<std::recursive_mutex> hold(lock);
      return calloc(a, n, c);
    };
    g->gmm_Free = [](GMM_Inst* a, void* p) {
      std::lock_guard<std::recursive_mutex> hold(lock);
      free(a, p);
    };
  }
  ~LockedHeap() { GMM_delete(handle.tim_Allocator); }
};

// Several compressors share one store, each with a job of its own: block ids are taken
// and released under the store mutex while block memory is written outside it.
TEST(AsbdThreads, CompressorsShareOneStore) {
  GosInstance os;
  LockedHeap heap;
  TIMM_Inst* shared = &heap.handle;
  TIOS_Inst* tios = TIOS_create(nullptr, os.gos, "asbd threads");
  ASSERT_NE(tios, nullptr);
  // The slot has to exist before the threads store their work allocators in it.
  ASTS_slot_create(tios, 0);
  GER_InstWithDiag err;
  GER_with_diag_init(&err);
  ASBD_Inst* store = ASBD_create(shared, tios, nullptr, &err.gid_Base);
  ASSERT_NE(store, nullptr);

  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (uint32_t n = 0; n < kThreads; ++n) {
    // n is captured by value because the loop goes on changing it. The other captures are
    // references to locals that outlive the threads, thanks to the join below.
    threads.emplace_back([&, n] {
      TIMM_Inst* work = TIMM_create(nullptr, 0, 8, "asbd thread");
      ASTS_set(tios, 0, work);
      ASBD_Job job{};
      job.asj_TileCount = kTiles;
      ASBD_PartitionWriter* w = ASBD_partition_writer_create(store, 1000, kChannels, 1, &job, 0);
      int& bad = failures[n];
      if (!w) ++bad;
      for (uint32_t t = 0; w && t < kTiles; ++t) {
        bad += !asbd_partition_tile_begin(w, t);
        for (uint8_t c = 0; c < kChannels; ++c) {
          // Channel 1 gets half as many bytes as channel 0, rounded down, so the two chains grow
          // at different rates.
          for (uint32_t i = 0; i < tile_bytes(t) / (c + 1); ++i) bad += !ASBD_write_bits(w, c, byte_of(n, t, i), 8);
        }
        bad += !asbd_partition_tile_end(w);
      }
      if (w) ASBD_partition_writer_close(w);
      ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
      for (uint32_t t = 0; r && t < kTiles; ++t) {
        bad += !asbd_partition_tile_read_begin(r, t);
        for (uint8_t c = 0; c < kChannels; ++c) {
          for (uint32_t i = 0; i < tile_bytes(t) / (c + 1); ++i) bad += ASBD_read_bits(r, c, 8) != byte_of(n, t, i);
        }
      }
      ASBD_read_job_end(r);
      asbd_partition_release(store, &job, 0, nullptr, nullptr);
      // The slot is emptied before the allocator it refers to is destroyed, and the thread
      // detaches last, when it no longer needs the services.
      ASTS_clear(tios, 0);
      TIMM_destroy(work);
      TIOS_thread_detach(tios, TIOS_HERE(0));
    });
  }
  for (std::thread& t : threads) t.join();
  for (uint32_t n = 0; n < kThreads; ++n) EXPECT_EQ(failures[n], 0) << n;
  // Only id 0 is left.
  ASGS_Iter it;
  uint32_t id = 0;
  uint32_t live = 0;
  for (void* e = ASGS_idx_iter_first(&store->asi_Blocks, &it, __FILE__, __LINE__, &id); e;
       e = ASGS_idx_iter_next(&it, &id)) {
    ++live;
  }
  // The iterator walks the store's own id table, so it is ended before the store is deleted.
  ASGS_iter_end(&it);
  EXPECT_EQ(live, 1u);
  ASBD_delete(store);
  ASTS_slot_destroy(tios, 0);
  TIOS_destroy(tios);
}

}  // namespace
