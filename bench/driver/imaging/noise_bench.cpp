// The noise filter over 256-line strips of a 4,960-pixel-wide photograph (B, G, R), in both
// methods, against memcpy of the same rows in the same run: each method reports MP/s and
// over_memcpy, the ratio of its throughput to memcpy's (goals: block 0.02, filter 0.01).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "driver/imaging/noise_filter.h"

namespace {

constexpr uint32_t kWidth = 4960, kRows = 256;
constexpr size_t kStride = size_t(kWidth) * 3;

const std::vector<uint8_t>& Strip() {
  static const std::vector<uint8_t> strip = [] {
    std::vector<uint8_t> s(kStride * kRows);
    std::mt19937 rng(7);
    for (uint32_t y = 0; y < kRows; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint8_t* p = &s[y * kStride + x * 3];
        // Smooth gradients with sensor-like noise.
        p[0] = uint8_t(std::min<uint32_t>(255, 40 + x / 30 + rng() % 12));
        p[1] = uint8_t(std::min<uint32_t>(255, 70 + y / 2 + rng() % 12));
        p[2] = uint8_t(std::min<uint32_t>(255, 120 + (x + y) / 60 + rng() % 12));
      }
    }
    return s;
  }();
  return strip;
}

double MemcpySeconds() {
  const std::vector<uint8_t>& in = Strip();
  std::vector<uint8_t> out(in.size());
  const int reps = 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    for (uint32_t y = 0; y < kRows; ++y) std::memcpy(&out[y * kStride], &in[y * kStride], kStride);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void Filter(NoiseFilterHandle* h, const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint16_t mode) {
  NoiseFilterSetup(h, kWidth, kRows, 100, 100, 3, kNoiseOrderBgr, mode);
  uint32_t yi = 0, yo = 0;
  uint16_t bits = kNoiseInputTaken;
  do {
    bits = NoiseFilterProcessLine(h, (bits & kNoiseInputTaken) ? &in[yi * kStride] : nullptr, &(*out)[yo * kStride]);
    if (bits & kNoiseInputTaken) ++yi;
    if (bits & kNoiseOutputWritten) ++yo;
  } while (bits != kNoiseDone);
  NoiseFilterFinish(h);
}

void BM_Noise(benchmark::State& state, uint16_t mode) {
  const std::vector<uint8_t>& in = Strip();
  std::vector<uint8_t> out(in.size());
  NoiseFilterHandle* h = nullptr;
  NoiseFilterCreate(&h);
  double seconds = 0;
  int64_t strips = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Filter(h, in, &out, mode);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++strips;
    benchmark::DoNotOptimize(out.data());
  }
  NoiseFilterDestroy(h);
  const double per_strip = seconds / double(strips);
  state.counters["MP/s"] = double(kWidth) * kRows / per_strip / 1e6;
  state.counters["over_memcpy"] = MemcpySeconds() / per_strip;
}

BENCHMARK_CAPTURE(BM_Noise, block, kNoiseModeBlockYcc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Noise, filter, kNoiseModeFilterYcc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
