// Page-converter rows against memcpy of the destination bytes (ratio_to_memcpy) and of
// the source bytes (ratio_to_memcpy_src), timed in the same loop; read_bound is the same
// ratio for a pass that only reads every source byte once (32-byte loads, OR-ed), the
// most any converter reading its source could reach:
// strips of an A4 page at 600 dpi (4960 pixels a row), 64 rows (beyond L2) and 8 rows
// (in L2), each conversion the page's road takes, with the vector paths the machine has
// (AVX2, SSE4.1 only) and the scalar reference. Medians over five rounds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <immintrin.h>

#include "ostra/convert/pixconv.h"

namespace {

constexpr uint32_t kWidth = 4960;

struct Road {
  int src_model, src_alpha, src_depth;
  int dst_model, dst_alpha;
};

uint32_t bytes_of(int model, int alpha, int depth, uint32_t width) {
  const uint32_t channels = (model == ARR_CM_GRAY ? 1 : 3) + (alpha ? 1 : 0);
  return depth == ARR_DEPTH_1 ? (width + 7) / 8 : width * channels;
}

// Reads n bytes once, by aligned 32-byte loads 128 bytes a step into four accumulators held
// in registers (an array of them was kept in memory, each load waiting on a store), and
// answers their OR (so no load is dropped).
__attribute__((target("avx2"))) uint64_t read_once(const uint8_t* p, size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  uint64_t tail = 0;
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(p + i) & 31) != 0; ++i) tail |= p[i];
  for (; i + 128 <= n; i += 128) {
    a0 = _mm256_or_si256(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_or_si256(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_or_si256(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_or_si256(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  for (; i < n; ++i) tail |= p[i];
  const __m256i v = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, a3));
  return tail | static_cast<uint64_t>(_mm256_extract_epi64(v, 0) | _mm256_extract_epi64(v, 1) |
                                      _mm256_extract_epi64(v, 2) | _mm256_extract_epi64(v, 3));
}

void convert_vs_memcpy(benchmark::State& state, Road road, uint32_t features) {
  const uint32_t rows = uint32_t(state.range(0));
  const uint32_t saved = ARR_pixconv_set_cpu_features(features);
  ARR_PixelConverter c;
  if (!ARR_pixel_converter_select(road.src_model, uint8_t(road.src_alpha), 0, road.src_depth,
                                  kArrNativeByteOrder, road.dst_model, uint8_t(road.dst_alpha), 0,
                                  ARR_DEPTH_8, kArrNativeByteOrder, nullptr, &c)) {
    state.SkipWithError("no converter");
    return;
  }
  const int32_t stride = int32_t(bytes_of(road.src_model, road.src_alpha, road.src_depth, kWidth));
  const int32_t dst_stride = int32_t(bytes_of(road.dst_model, road.dst_alpha, ARR_DEPTH_8, kWidth));
  std::vector<uint8_t> src(size_t(stride) * rows), dst(size_t(dst_stride) * rows),
      copy_from(size_t(dst_stride) * rows), copy(size_t(dst_stride) * rows),
      src_copy(size_t(stride) * rows);
  std::mt19937 rng(1);
  for (auto& b : src) b = uint8_t(rng());
  for (auto& b : copy_from) b = uint8_t(rng());
  using Clock = std::chrono::steady_clock;
  double t_copy = 0, t_conv = 0, t_src_copy = 0, t_read = 0;
  const bool avx2 = __builtin_cpu_supports("avx2");
  uint64_t seen = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (uint32_t r = 0; r < rows; ++r)
      std::memcpy(copy.data() + size_t(r) * dst_stride, copy_from.data() + size_t(r) * dst_stride,
                  size_t(dst_stride));
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    c.convert_fn(src.data(), dst.data(), stride, dst_stride, 0, 0, int32_t(c.src_depth),
                 int32_t(c.dst_depth), c.conversion, c.alpha_mode, c.src_swap, c.dst_swap, c.option,
                 c.gray_weights, kWidth, rows);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    for (uint32_t r = 0; r < rows; ++r)
      std::memcpy(src_copy.data() + size_t(r) * stride, src.data() + size_t(r) * stride, size_t(stride));
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    t_src_copy += std::chrono::duration<double>(t3 - t2).count();
    if (avx2) {
      for (uint32_t r = 0; r < rows; ++r) seen |= read_once(src.data() + size_t(r) * stride, size_t(stride));
      benchmark::DoNotOptimize(seen);
      t_read += std::chrono::duration<double>(Clock::now() - t3).count();
    }
    const double conv = std::chrono::duration<double>(t2 - t1).count();
    t_copy += std::chrono::duration<double>(t1 - t0).count();
    t_conv += conv;
    state.SetIterationTime(conv);
  }
  state.SetBytesProcessed(int64_t(double(state.iterations()) * dst_stride * rows));
  // Destination bytes a second, over memcpy's of the same bytes.
  state.counters["ratio_to_memcpy"] = t_copy / t_conv;
  state.counters["ratio_to_memcpy_src"] = t_src_copy / t_conv;
  if (avx2) state.counters["read_bound"] = t_copy / t_read;
  ARR_pixconv_set_cpu_features(saved);
}

constexpr uint32_t kSse = ARR_CPU_SSE2 | ARR_CPU_SSE41 | ARR_CPU_SSE42;
constexpr uint32_t kAvx2 = kSse | ARR_CPU_AVX2;

constexpr Road kBgrToRgb{ARR_CM_BGR, 0, ARR_DEPTH_8, ARR_CM_RGB, 0};
constexpr Road kBgrToGray{ARR_CM_BGR, 0, ARR_DEPTH_8, ARR_CM_GRAY, 0};
constexpr Road kRgbToGray{ARR_CM_RGB, 0, ARR_DEPTH_8, ARR_CM_GRAY, 0};
constexpr Road kGrayToRgb{ARR_CM_GRAY, 0, ARR_DEPTH_8, ARR_CM_RGB, 0};
constexpr Road kBgrToRgba{ARR_CM_BGR, 0, ARR_DEPTH_8, ARR_CM_RGB, 1};
constexpr Road kRgbToRgba{ARR_CM_RGB, 0, ARR_DEPTH_8, ARR_CM_RGB, 1};
constexpr Road kGray1ToRgb{ARR_CM_GRAY, 0, ARR_DEPTH_1, ARR_CM_RGB, 0};
constexpr Road kGray8ToGray{ARR_CM_GRAY, 0, ARR_DEPTH_8, ARR_CM_GRAY, 0};

#define ROAD(name, road)                                                                             \
  BENCHMARK_CAPTURE(convert_vs_memcpy, name##_avx2, road, kAvx2)                                     \
      ->Arg(64)->Arg(8)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);                \
  BENCHMARK_CAPTURE(convert_vs_memcpy, name##_sse41, road, kSse)                                     \
      ->Arg(64)->Arg(8)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);                \
  BENCHMARK_CAPTURE(convert_vs_memcpy, name##_scalar, road, 0u)->Arg(64)->UseManualTime()->Repetitions(3) \
      ->ReportAggregatesOnly(true);

ROAD(bgr24_to_rgb24, kBgrToRgb)
ROAD(bgr24_to_gray, kBgrToGray)
ROAD(rgb24_to_gray, kRgbToGray)
ROAD(gray_to_rgb24, kGrayToRgb)
ROAD(bgr24_to_rgba32, kBgrToRgba)
ROAD(rgb24_to_rgba32, kRgbToRgba)
ROAD(gray1_to_rgb24, kGray1ToRgb)
ROAD(gray8_to_gray8, kGray8ToGray)

}  // namespace

BENCHMARK_MAIN();
