// The tree map against std::map on the GAM pattern: insert, find by key, remove.
// Read the two figures of one size as a ratio; both run in the same process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "ostra/pell/pell-core/gut/gut-map.h"

namespace {

std::vector<uint64_t> shuffled_keys(size_t n) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = i * 4096;
  std::mt19937 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

void BM_GutMap(benchmark::State& state) {
  const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
  std::vector<GUT_MapNode> nodes(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) nodes[i].gmn_Key = keys[i];
  for (auto _ : state) {
    GUT_Map map;
    GUT_map_init(&map);
    for (auto& n : nodes) GUT_map_insert(&map, &n, nullptr);
    for (uint64_t k : keys) benchmark::DoNotOptimize(GUT_map_find(&map, k, nullptr));
    for (auto& n : nodes) GUT_map_remove(&map, &n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

// Reference: the node allocation of std::map is part of what the intrusive map saves.
void BM_StdMap(benchmark::State& state) {
  const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::map<uint64_t, uint64_t> map;
    for (uint64_t k : keys) map.emplace(k, k);
    for (uint64_t k : keys) benchmark::DoNotOptimize(map.find(k));
    for (uint64_t k : keys) map.erase(k);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

BENCHMARK(BM_GutMap)->Arg(64)->Arg(4096);
BENCHMARK(BM_StdMap)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
