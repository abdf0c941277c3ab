// MU allocation and release of engine-typical sizes against glibc malloc, measured in
// the same run: each benchmark reports mu_over_malloc, the ratio of the two times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "ostra/pell/pell-core/gos/gos.h"

namespace {

constexpr int kBatch = 256;
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kGranule = 40960;

// How the MU is built: plain, locked, or with two channels used in turn.
enum class Kind { kPlain, kLocked, kTwoChannels };

struct Engine {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }, 100);
  GAM_Inst* gam = nullptr;
  GMM_Inst* mu = nullptr;
  explicit Engine(Kind kind = Kind::kPlain) {
    GAM_StdConfig c{nullptr, gos, kBlock, 4, 1, 0, "TAPO-GAM", kGranule};
    gam = GAM_std_create(&c);
    GMM_MuConfig m{};
    m.gmc_Base = gam;
    m.gmc_ChannelCount = kind == Kind::kTwoChannels ? 2 : 1;
    m.gmc_BaseBlockSize = 16 * kBlock;
    m.gmc_Alignment = 8;
    m.gmc_Name = "bench";
    m.gmc_Gos = gos;
    mu = kind == Kind::kLocked ? GMM_mu_create_locked(&m) : GMM_mu_create(&m);
  }
  ~Engine() {
    GMM_delete(mu);
    gam->gam_Delete(gam, nullptr);
    GOS_instance_destroy(gos);
  }
};

using Clock = std::chrono::steady_clock;

// One batch: kBatch blocks of the given sizes, freed in a shuffled order.
template <typename Alloc, typename Free>
double run_batch(const std::vector<size_t>& sizes, const std::vector<int>& order, std::vector<void*>& blocks,
                 Alloc alloc, Free release) {
  auto t0 = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    blocks[i] = alloc(sizes[i]);
    static_cast<char*>(blocks[i])[0] = 1;
  }
  for (int i : order) release(blocks[i]);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sizes drawn from [lo, hi]; blocks freed in a shuffled order, or last first.
void compare(benchmark::State& state, size_t lo, size_t hi, bool shuffled = true, Kind kind = Kind::kPlain) {
  Engine e(kind);
  const uint32_t channels = kind == Kind::kTwoChannels ? 2 : 1;
  uint32_t turn = 0;
  std::mt19937 rng(1);
  std::vector<size_t> sizes(kBatch);
  for (size_t& s : sizes) s = lo + rng() % (hi - lo + 1);
  std::vector<int> order(kBatch);
  for (int i = 0; i < kBatch; ++i) order[i] = i;
  if (shuffled) {
    std::shuffle(order.begin(), order.end(), rng);
  } else {
    std::reverse(order.begin(), order.end());
  }
  std::vector<void*> blocks(kBatch);
  double mu_time = 0, malloc_time = 0;
  for (auto _ : state) {
    double t = run_batch(sizes, order, blocks, [&](size_t n) { return GMM_alloc(e.mu, n, turn++ % channels); },
                         [&](void* p) { GMM_free(e.mu, p); });
    mu_time += t;
    malloc_time += run_batch(sizes, order, blocks, [](size_t n) { return std::malloc(n); },
                             [](void* p) { std::free(p); });
    state.SetIterationTime(t);
  }
  state.counters["mu_over_malloc"] = malloc_time > 0 ? mu_time / malloc_time : 0;
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MuAllocFree(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  compare(state, size, size);
}
BENCHMARK(BM_MuAllocFree)->RangeMultiplier(4)->Range(16, 65536)->UseManualTime();

void BM_MuAllocFreeLastFirst(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  compare(state, size, size, false);
}
BENCHMARK(BM_MuAllocFreeLastFirst)->RangeMultiplier(4)->Range(16, 65536)->UseManualTime();

void BM_MuAllocFreeMixed(benchmark::State& state) { compare(state, 16, 65536); }
BENCHMARK(BM_MuAllocFreeMixed)->UseManualTime();

void BM_MuAllocFreeSmallMixed(benchmark::State& state) { compare(state, 16, 512); }
BENCHMARK(BM_MuAllocFreeSmallMixed)->UseManualTime();

// Rows without a goal: the locked MU, and two channels used in turn (small mix).
void BM_MuLockedSmallMixed(benchmark::State& state) { compare(state, 16, 512, true, Kind::kLocked); }
BENCHMARK(BM_MuLockedSmallMixed)->UseManualTime();

void BM_MuTwoChannelsSmallMixed(benchmark::State& state) { compare(state, 16, 512, true, Kind::kTwoChannels); }
BENCHMARK(BM_MuTwoChannelsSmallMixed)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
