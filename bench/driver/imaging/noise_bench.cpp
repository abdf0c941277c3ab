// The noise filter over 256-line strips of a 4,960-pixel-wide photograph (B, G, R), in both
// methods, against memcpy of the same rows in the same run: each method reports MP/s and
// over_memcpy, the ratio of its throughput to memcpy's (goals: block 0.02, filter 0.01).
// Both sides are timed on this thread's CPU clock, a strip and its copies in turn within
// each iteration, so that load on a shared machine moves both alike.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/imaging/noise_filter.h"
#include "ostra/pell/pell-core/gos/gsi.h"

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

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr int kCopies = 4;  // memcpy passes an iteration: one is short beside the clock's reads

// CPU seconds of one memcpy of the strip's rows, the mean of kCopies passes after an
// untimed one, so that the copy runs from warm caches (the filter's strip gets no such help).
double MemcpySeconds(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  double t0 = 0;
  for (int r = -1; r < kCopies; ++r) {
    if (r == 0) t0 = CpuSeconds();
    for (uint32_t y = 0; y < kRows; ++y) std::memcpy(&(*out)[y * kStride], &in[y * kStride], kStride);
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  return (CpuSeconds() - t0) / kCopies;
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
  std::vector<uint8_t> out(in.size()), copy(in.size());
  NoiseFilterHandle* h = nullptr;
  NoiseFilterCreate(&h);
  double seconds = 0, copy_seconds = 0;
  int64_t strips = 0;
  for (auto _ : state) {
    const double t0 = CpuSeconds();
    Filter(h, in, &out, mode);
    seconds += CpuSeconds() - t0;
    benchmark::DoNotOptimize(out.data());
    copy_seconds += MemcpySeconds(in, &copy);
    ++strips;
  }
  NoiseFilterDestroy(h);
  const double per_strip = seconds / double(strips);
  state.counters["MP/s"] = double(kWidth) * kRows / per_strip / 1e6;
  state.counters["memcpy_MP/s"] = double(kWidth) * kRows / (copy_seconds / double(strips)) / 1e6;
  state.counters["over_memcpy"] = copy_seconds / seconds;
}

// The same with the AVX2 rows off, as on a machine without them: the SSSE3 converters and
// the filter's eight-lane SSE2 interior.
void BM_NoiseWithoutAvx2(benchmark::State& state, uint16_t mode) {
  GSI_init();  // the survey first, so that the pin stands
  const uint32_t saved = GSI_feature_mask_pin(GSI_feature_mask() & ~GSI_FEATURE_AVX2);
  BM_Noise(state, mode);
  GSI_feature_mask_pin(saved);
}

BENCHMARK_CAPTURE(BM_Noise, block, kNoiseModeBlockYcc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Noise, filter, kNoiseModeFilterYcc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NoiseWithoutAvx2, block_sse, kNoiseModeBlockYcc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NoiseWithoutAvx2, filter_sse, kNoiseModeFilterYcc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
