// Page-converter rows against memcpy of the same rows, timed in the same loop:
// 64-row strips of an A4 page at 600 dpi (4960 pixels a row).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "ostra/convert/pixconv.h"

namespace {

constexpr uint32_t kWidth = 4960;
constexpr uint32_t kRows = 64;
constexpr uint32_t kSrcBytes = 3;  // B, G, R

void convert_vs_memcpy(benchmark::State& state, int dst_model, uint32_t features) {
  const uint32_t saved = ARR_pixconv_set_cpu_features(features);
  ARR_PixelConverter c;
  ARR_pixel_converter_select(ARR_CM_BGR, 0, 0, ARR_DEPTH_8, kArrNativeByteOrder, dst_model, 0, 0,
                             ARR_DEPTH_8, kArrNativeByteOrder, nullptr, &c);
  const int32_t stride = int32_t(kWidth * kSrcBytes);
  const int32_t dst_stride = int32_t(kWidth * (dst_model == ARR_CM_GRAY ? 1 : 3));
  std::vector<uint8_t> src(size_t(stride) * kRows), dst(size_t(stride) * kRows),
      copy(size_t(stride) * kRows);
  std::mt19937 rng(1);
  for (auto& b : src) b = uint8_t(rng());
  using Clock = std::chrono::steady_clock;
  double t_copy = 0, t_conv = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (uint32_t r = 0; r < kRows; ++r)
      std::memcpy(copy.data() + size_t(r) * stride, src.data() + size_t(r) * stride,
                  size_t(stride));
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    c.convert_fn(src.data(), dst.data(), stride, dst_stride, 0, 0, int32_t(c.src_depth),
                 int32_t(c.dst_depth), c.conversion, c.alpha_mode, c.src_swap, c.dst_swap, c.option,
                 c.gray_weights, kWidth, kRows);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double conv = std::chrono::duration<double>(t2 - t1).count();
    t_copy += std::chrono::duration<double>(t1 - t0).count();
    t_conv += conv;
    state.SetIterationTime(conv);
  }
  const double bytes = double(state.iterations()) * stride * kRows;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["memcpy_GBps"] = bytes / t_copy / 1e9;
  state.counters["ratio_to_memcpy"] = t_copy / t_conv;  // source bytes a second, over memcpy's
  ARR_pixconv_set_cpu_features(saved);
}

constexpr uint32_t kVector = ARR_CPU_SSE2 | ARR_CPU_SSE41 | ARR_CPU_SSE42;

}  // namespace

BENCHMARK_CAPTURE(convert_vs_memcpy, bgr24_to_rgb24, ARR_CM_RGB, kVector)->UseManualTime();
BENCHMARK_CAPTURE(convert_vs_memcpy, bgr24_to_gray, ARR_CM_GRAY, kVector)->UseManualTime();
BENCHMARK_CAPTURE(convert_vs_memcpy, bgr24_to_rgb24_scalar, ARR_CM_RGB, 0u)->UseManualTime();
BENCHMARK_CAPTURE(convert_vs_memcpy, bgr24_to_gray_scalar, ARR_CM_GRAY, 0u)->UseManualTime();

BENCHMARK_MAIN();
