// Apply-pass throughput over 64-row strips of 4,960-pixel rows of a photo-like image: the
// table pass, the sharpening pass (with and without 2x resampling) and the chroma-smoothing
// pass, each in MP/s and as over_memcpy, its rate against memcpy of the same rows timed in
// the same run. Goals: table >= 0.02, ring passes >= 0.01. Both sides are timed by the
// thread's CPU clock (the clock of Google Benchmark's CPU column), the memcpy of the strip
// in every iteration right after the pass, so a loaded machine slows both alike.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "driver/imaging/photo_corr_apply.h"

namespace {

constexpr int kWidth = 4960;
constexpr int kRows = 64;
constexpr int kBpp = 3;
constexpr size_t kLine = static_cast<size_t>(kWidth) * kBpp;

std::vector<uint8_t> Strip() {
  std::vector<uint8_t> px(kLine * kRows);
  std::mt19937 rng(5);
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = px.data() + y * kLine + x * kBpp;
      const double t = x / static_cast<double>(kWidth);
      p[0] = static_cast<uint8_t>(90 + 100 * t + rng() % 12);
      p[1] = static_cast<uint8_t>(120 + 60 * std::sin(x / 90.0) + rng() % 12);
      p[2] = static_cast<uint8_t>(60 + 40 * std::cos(y / 7.0) + 60 * t + rng() % 12);
    }
  }
  return px;
}

// The thread's CPU time in seconds.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds of kCopies memcpys of the strip.
constexpr int kCopies = 4;
double MemcpySeconds(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
  const double t0 = CpuSeconds();
  for (int i = 0; i < kCopies; ++i) {
    for (int y = 0; y < kRows; ++y) std::memcpy(dst.data() + y * kLine, src.data() + y * kLine, kLine);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return CpuSeconds() - t0;
}

PhotoCorrContext* TableContext() {
  PhotoCorrContext* c = nullptr;
  PhotoCorrCreate(&c);
  AllocImageBufferDesc(&c->lut, kPhotoLutBytes);
  auto* lut = static_cast<uint8_t*>(GetImageBufferData(&c->lut));
  for (size_t i = 0; i < kPhotoLutBytes; ++i) lut[i] = static_cast<uint8_t>((i * 37) % 251);
  c->state |= kPhotoCorrAnalysed;
  c->curveKind = kPhotoCurveAxis;
  return c;
}

void Pass(benchmark::State& state, uint16_t mask, uint16_t scaled) {
  const std::vector<uint8_t> src = Strip();
  std::vector<uint8_t> dst(src.size()), copy(src.size());
  PhotoCorrContext* c = TableContext();
  double pass_s = 0, copy_s = 0;
  for (auto _ : state) {
    const double t0 = CpuSeconds();
    if (PhotoCorrBeginApply(c, kWidth, kRows, scaled, 0, 600, mask) != 0) {
      state.SkipWithError("set-up failed");
      break;
    }
    int sy = 0, dy = 0;
    for (;;) {
      const uint16_t r = PhotoCorrProcessLine(c, src.data() + std::min(sy, kRows - 1) * kLine,
                                              dst.data() + std::min(dy, kRows - 1) * kLine, kWidth, kBpp, 0, 0, 0);
      if (r == kPhotoStepError || (r & kPhotoStepDone) != 0) break;
      sy += r & kPhotoStepSource;
      dy += (r & kPhotoStepDest) != 0;
    }
    PhotoCorrEndApply(c);
    benchmark::DoNotOptimize(dst.data());
    pass_s += CpuSeconds() - t0;
    state.PauseTiming();
    copy_s += MemcpySeconds(src, copy);
    state.ResumeTiming();
  }
  PhotoCorrDestroy(c);
  const double mp = static_cast<double>(state.iterations()) * kWidth * kRows / 1e6;
  const double pass_rate = pass_s > 0 ? mp / pass_s : 0;
  const double copy_rate = copy_s > 0 ? mp * kCopies / copy_s : 0;
  state.counters["MPps"] = pass_rate;
  state.counters["memcpy_MPps"] = copy_rate;
  state.counters["over_memcpy"] = copy_rate > 0 ? pass_rate / copy_rate : 0;
}

void BM_TablePass(benchmark::State& s) { Pass(s, kPhotoOptFirstStage, 0); }
void BM_SharpenPass(benchmark::State& s) { Pass(s, kPhotoOptSharpen, 0); }
// 600 dpi x 4,960 / 19,840 = 150 dpi: the pass works at twice the size.
void BM_SharpenPassResampled2x(benchmark::State& s) { Pass(s, kPhotoOptSharpen, 4 * kWidth); }
void BM_ChromaSmoothPass(benchmark::State& s) { Pass(s, kPhotoOptChromaSmooth, 0); }

BENCHMARK(BM_TablePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharpenPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharpenPassResampled2x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChromaSmoothPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
