// The enlarging scaler on a 1,240 x 1,754 photograph enlarged 4x to A4 at 600 dpi
// (4,960 x 7,016, BGR) in 256-line bands, as the stretch hook draws it band by band, in
// output megapixels per second; in the same run a plain bilinear enlargement written here
// and a memcpy of the output bytes, each over the same bands. Counters: over_bilinear is
// the scaler's rate divided by the bilinear's (goal >= 0.5), over_memcpy by memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "driver/ddi/pdev.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/scaler.h"
#include "tests/support/photo_scene.h"

namespace {

constexpr LONG kSrcW = 1240, kSrcH = 1754, kDstW = 4960, kDstH = 7016, kBand = 256;

// Bilinear with pixel centres aligned, 16.16 fixed point, edge samples clamped.
void BilinearBand(const uint8_t* src, LONG src_stride, uint8_t* band, LONG band_stride, LONG top, LONG rows,
                  const std::vector<int32_t>& x0, const std::vector<int32_t>& fx) {
  for (LONG y = 0; y < rows; ++y) {
    const int64_t sy = ((static_cast<int64_t>(top + y) * 2 + 1) * kSrcH * 65536) / (2 * kDstH) - 32768;
    const int32_t y0 = sy < 0 ? 0 : static_cast<int32_t>(sy >> 16);
    const int32_t fy = sy < 0 ? 0 : static_cast<int32_t>(sy & 0xFFFF);
    const int32_t y1 = y0 + 1 < kSrcH ? y0 + 1 : y0;
    const uint8_t* r0 = src + static_cast<size_t>(y0) * src_stride;
    const uint8_t* r1 = src + static_cast<size_t>(y1) * src_stride;
    uint8_t* out = band + static_cast<size_t>(y) * band_stride;
    for (LONG x = 0; x < kDstW; ++x) {
      const int32_t a = x0[x], b = a + 1 < kSrcW ? a + 1 : a, f = fx[x];
      for (int p = 0; p < 3; ++p) {
        const int32_t top_v = r0[a * 3 + p] * (65536 - f) + r0[b * 3 + p] * f;
        const int32_t bot_v = r1[a * 3 + p] * (65536 - f) + r1[b * 3 + p] * f;
        const int64_t v = (static_cast<int64_t>(top_v >> 8) * (65536 - fy) + static_cast<int64_t>(bot_v >> 8) * fy) >> 24;
        out[x * 3 + p] = static_cast<uint8_t>(v);
      }
    }
  }
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_ScalerA4(benchmark::State& state) {
  const PhotoScene scene = MakePhotoScene(kSrcW, kSrcH, 7);
  std::vector<uint8_t> block(kPdevBytes, 0);
  auto* pdev = reinterpret_cast<Pdev*>(block.data());
  pdev->pd_Magic = kPdevMagic;
  pdev->pd_Version = kPdevVersion;
  pdev->pd_BitsPerPixel = 24;
  pdev->pd_ColorMode = kColorBgr24;
  pdev->pd_EraseColor = 0xFFFFFF;
  SURFOBJ* src = TempBitmapCreate({kSrcW, kSrcH}, 0, BMF_24BPP, BMF_TOPDOWN);
  SURFOBJ* band = TempBitmapCreate({kDstW, kBand}, 0, BMF_24BPP, BMF_TOPDOWN);
  if (src == nullptr || band == nullptr) {
    state.SkipWithError("no bitmaps");
    return;
  }
  band->dhpdev = reinterpret_cast<DHPDEV>(pdev);
  for (LONG y = 0; y < kSrcH; ++y) {
    uint8_t* row = static_cast<uint8_t*>(src->pvScan0) + y * src->lDelta;
    for (LONG x = 0; x < kSrcW; ++x) {
      const uint8_t* p = &scene.rgb[3 * (static_cast<size_t>(y) * kSrcW + x)];
      row[x * 3] = p[2], row[x * 3 + 1] = p[1], row[x * 3 + 2] = p[0];
    }
  }
  std::vector<int32_t> x0(kDstW), fx(kDstW);
  for (LONG x = 0; x < kDstW; ++x) {
    const int64_t sx = ((static_cast<int64_t>(x) * 2 + 1) * kSrcW * 65536) / (2 * kDstW) - 32768;
    x0[x] = sx < 0 ? 0 : static_cast<int32_t>(sx >> 16);
    fx[x] = sx < 0 ? 0 : static_cast<int32_t>(sx & 0xFFFF);
  }
  std::vector<uint8_t> page(static_cast<size_t>(kDstW) * 3 * kBand);
  double scaler_s = 0, bilinear_s = 0, memcpy_s = 0;
  bool ok = true;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (LONG top = 0; top < kDstH; top += kBand) {
      RECTL dst = {0, -top, kDstW, kDstH - top}, sr = {0, 0, kSrcW, kSrcH};
      CLIPOBJ clip{};
      clip.iDComplexity = DC_RECT;
      clip.rclBounds = {0, 0, kDstW, kDstH - top < kBand ? kDstH - top : kBand};
      ok = ok && ScalerStretchBlt(band, src, nullptr, &clip, nullptr, nullptr, nullptr, &dst, &sr, nullptr, 4);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (LONG top = 0; top < kDstH; top += kBand) {
      BilinearBand(static_cast<const uint8_t*>(src->pvScan0), src->lDelta, static_cast<uint8_t*>(band->pvScan0),
                   band->lDelta, top, kDstH - top < kBand ? kDstH - top : kBand, x0, fx);
    }
    auto t2 = std::chrono::steady_clock::now();
    for (LONG top = 0; top < kDstH; top += kBand) {
      const LONG rows = kDstH - top < kBand ? kDstH - top : kBand;
      std::memcpy(band->pvScan0, page.data(), static_cast<size_t>(rows) * kDstW * 3);
      benchmark::ClobberMemory();
    }
    auto t3 = std::chrono::steady_clock::now();
    scaler_s += Seconds(t0, t1), bilinear_s += Seconds(t1, t2), memcpy_s += Seconds(t2, t3);
  }
  if (!ok) state.SkipWithError("the scaler declined a band");
  const double mp = static_cast<double>(kDstW) * kDstH * static_cast<double>(state.iterations()) / 1e6;
  state.counters["scaler_MPps"] = mp / scaler_s;
  state.counters["bilinear_MPps"] = mp / bilinear_s;
  state.counters["memcpy_MPps"] = mp / memcpy_s;
  state.counters["over_bilinear"] = bilinear_s / scaler_s;
  state.counters["over_memcpy"] = memcpy_s / scaler_s;
  ScalerDestroy(static_cast<Scaler*>(pdev->pd_Scaler));
  TempBitmapDelete(band);
  TempBitmapDelete(src);
}

}  // namespace

BENCHMARK(BM_ScalerA4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
