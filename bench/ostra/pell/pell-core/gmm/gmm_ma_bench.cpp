// MA against the process heap it wraps: the same mix of block sizes through both.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "ostra/pell/pell-core/gmm/gmm-ma.h"

namespace {

constexpr int kBlocks = 256;

// Since 37 is odd, the 256 indices give 256 distinct sizes between 16 and 1039 bytes; i = 28
// wraps, 1036 % 1024 = 12, giving 28.
uint64_t SizeOf(int i) { return 16 + static_cast<uint64_t>(i * 37 % 1024); }

void BM_Malloc(benchmark::State& state) {
  std::vector<void*> blocks(kBlocks);
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) blocks[i] = std::malloc(SizeOf(i));
    // Makes the pointers escape, so the compiler can't drop the malloc and free pairs.
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks) std::free(b);
  }
}
BENCHMARK(BM_Malloc);

void BM_MaAllocFree(benchmark::State& state) {
  // Creation and deletion stay outside the loop, so neither is timed.
  GMM_MaConfig config = {1, "bench"};
  GMM_Inst* gmm = GMM_ma_create(&config);
  std::vector<void*> blocks(kBlocks);
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) blocks[i] = GMM_alloc(gmm, SizeOf(i), 0);
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks) GMM_free(gmm, b);
  }
  GMM_delete(gmm);
}
BENCHMARK(BM_MaAllocFree);

void BM_MaFreeChannel(benchmark::State& state) {
  GMM_MaConfig config = {1, "bench"};
  GMM_Inst* gmm = GMM_ma_create(&config);
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) benchmark::DoNotOptimize(GMM_alloc(gmm, SizeOf(i), 0));
    // Takes the place of the per-block frees, so no pointers are kept; its 0 must match the
    // channel given to GMM_alloc.
    GMM_free_channel(gmm, 0);
  }
  GMM_delete(gmm);
}
BENCHMARK(BM_MaFreeChannel);

}  // namespace

BENCHMARK_MAIN();
