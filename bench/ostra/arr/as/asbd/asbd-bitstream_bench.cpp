// Bit-stream writing and reading of a job against memcpy of the same bytes, timed in
// the same loop: 64 tiles of 64 x 64 RGB pixels, coded as fields of 1 to 16 bits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "ostra/arr/as/asbd/asbd.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"

namespace {

constexpr uint32_t kTiles = 64;
constexpr uint32_t kFieldsPerTile = 64 * 64 * 3 * 8 / 9;  // about one tile's bytes at 9 bits a field

void bits_vs_memcpy(benchmark::State& state) {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }, 100);
  TIMM_Inst* alloc = TIMM_create(nullptr, 0, 8, "asbd bench");
  TIOS_Inst* tios = TIOS_create(nullptr, gos, "asbd bench");
  ASTS_slot_create(tios, 0);
  ASTS_set(tios, 0, alloc);
  GER_InstWithDiag err;
  GER_with_diag_init(&err);
  ASBD_Inst* store = ASBD_create(alloc, tios, nullptr, &err.gid_Base);
  std::mt19937 rng(7);
  std::vector<uint32_t> values(kFieldsPerTile);
  std::vector<uint8_t> widths(kFieldsPerTile);
  uint64_t bits = 0;
  for (uint32_t i = 0; i < kFieldsPerTile; ++i) {
    values[i] = rng();
    widths[i] = static_cast<uint8_t>(1 + rng() % 16);
    bits += widths[i];
  }
  const size_t bytes = kTiles * ((bits + 7) / 8);
  std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
  using Clock = std::chrono::steady_clock;
  double t_copy = 0, t_bits = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    ASBD_Job job{};
    job.asj_TileCount = kTiles;
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(store, bytes, 1, 1, &job, 0);
    for (uint32_t t = 0; t < kTiles; ++t) {
      asbd_partition_tile_begin(w, t);
      for (uint32_t i = 0; i < kFieldsPerTile; ++i) ASBD_write_bits(w, 0, values[i], widths[i]);
      asbd_partition_tile_end(w);
    }
    ASBD_partition_writer_close(w);
    ASBD_PartitionWriter* r = ASBD_read_job_begin(store, &job);
    uint32_t sum = 0;
    for (uint32_t t = 0; t < kTiles; ++t) {
      asbd_partition_tile_read_begin(r, t);
      for (uint32_t i = 0; i < kFieldsPerTile; ++i) sum += ASBD_read_bits(r, 0, widths[i]);
    }
    benchmark::DoNotOptimize(sum);
    ASBD_read_job_end(r);
    asbd_partition_release(store, &job, 0, nullptr, nullptr);
    const auto t2 = Clock::now();
    t_copy += std::chrono::duration<double>(t1 - t0).count();
    t_bits += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_vs_memcpy"] = t_copy > 0 ? t_bits / t_copy : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  ASBD_delete(store);
  ASTS_slot_destroy(tios, 0);
  TIOS_destroy(tios);
  TIMM_destroy(alloc);
  GOS_instance_destroy(gos);
}
BENCHMARK(bits_vs_memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
