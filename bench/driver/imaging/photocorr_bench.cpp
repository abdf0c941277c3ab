// Apply-pass throughput over 64-row strips of 4,960-pixel rows of a photo-like image: the
// table pass, the sharpening pass (with and without 2x resampling) and the chroma-smoothing
// pass, each in MP/s and as over_memcpy, its rate against memcpy of the same rows timed in
// the same run. Goals: table >= 0.02, ring passes >= 0.01.
#include <benchmark/benchmark.h>

#include <chrono>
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

// MP/s of memcpy over the strip, measured here.
double MemcpyRate(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kReps = 200;
  for (int i = 0; i < kReps; ++i) {
    for (int y = 0; y < kRows; ++y) std::memcpy(dst.data() + y * kLine, src.data() + y * kLine, kLine);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kReps * static_cast<double>(kWidth) * kRows / s / 1e6;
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
  std::vector<uint8_t> dst(src.size());
  const double peer = MemcpyRate(src, dst);
  PhotoCorrContext* c = TableContext();
  for (auto _ : state) {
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
  }
  PhotoCorrDestroy(c);
  const double pixels = static_cast<double>(state.iterations()) * kWidth * kRows;
  state.counters["MPps"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
  state.counters["memcpy_MPps"] = peer;
  state.counters["over_memcpy"] =
      benchmark::Counter(pixels / 1e6 / peer, benchmark::Counter::kIsRate);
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
