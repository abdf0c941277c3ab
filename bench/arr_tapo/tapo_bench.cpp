// An A4 page at 600 dpi (4961 x 7016, the driver's 24-bit BGR rows) through the front
// door, office-like and photo-like, against libjpeg-turbo compressing the same raster
// in the same run: pages per second, MB/s of input, output bytes and peak memory.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arr_tapo/tapo.h"

namespace {

constexpr uint32_t kWidth = 4961, kHeight = 7016;
constexpr uint32_t kStep = (kWidth * 3 + 3) & ~3u;
constexpr uint32_t kFeed = 256;
constexpr uint32_t kBuffer = 1u << 20;

std::vector<uint8_t> page(bool photo) {
  std::vector<uint8_t> p(size_t{kStep} * kHeight, 0xFF);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = &p[size_t{y} * kStep];
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* px = row + 3 * size_t{x};
      if (photo) {
        seed = seed * 1664525u + 1013904223u;
        const int n = int(seed >> 28) - 8;
        px[0] = uint8_t(std::clamp(int((x * 255) / kWidth) + n, 0, 255));
        px[1] = uint8_t(std::clamp(int((y * 255) / kHeight) + n, 0, 255));
        px[2] = uint8_t(std::clamp(int(((x + y) * 127) / (kWidth + kHeight)) + 64 + n, 0, 255));
      } else {
        // Text lines with gaps, a grey rule now and then, one coloured logo.
        const bool text = (y / 60) % 2 == 0 && (y % 60) < 40 && (x / 24) % 5 != 4 && ((x * 7 + y * 3) % 11) < 6;
        uint8_t v = text ? 0 : 255;
        if (y % 900 == 450) v = 160;
        px[0] = px[1] = px[2] = v;
        if (y < 500 && x > 300 && x < 1200) px[0] = 40, px[1] = 90, px[2] = 200;
      }
    }
  }
  return p;
}

bool sink(TAPO_OutputChunk* c) {
  *static_cast<uint64_t*>(c->toc_User) += c->toc_Filled;
  return true;
}

uint64_t through_tapo(const std::vector<uint8_t>& raster, bool* ok) {
  TAPO_Context* ctx = nullptr;
  uint32_t status = 0;
  *ok = TAPO_open(&ctx, &status);
  TAPO_Parameters params{65472, 0xFFFFFFFFu, 32, 300, 600, 600, {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}, 0};
  *ok = *ok && TAPO_set_parameters(ctx, &params, &status);
  TAPO_PageDescriptor d{kWidth, kHeight, kStep, TAPO_FORMAT_BGR, {}};
  TAPO_OutputOptions o{0, 10, TAPO_OUTPUT_COLOUR, 0};
  std::vector<uint8_t> buffer(kBuffer);
  uint64_t bytes = 0;
  *ok = *ok && TAPO_start_page(ctx, &d, &o, sink, &bytes, buffer.data(), kBuffer, nullptr, &status);
  for (uint32_t y = 0; *ok && y < kHeight; y += kFeed) {
    *ok = TAPO_put_lines(ctx, raster.data() + size_t{y} * kStep, std::min(kFeed, kHeight - y), &status);
  }
  TAPO_close(ctx);
  return bytes;
}

uint64_t through_libjpeg(const std::vector<uint8_t>& raster) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < kHeight) {
    JSAMPROW row = const_cast<uint8_t*>(raster.data()) + size_t{c.next_scanline} * kStep;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_TapoA4Page(benchmark::State& state) {
  const bool photo = state.range(0) == 1;
  const std::vector<uint8_t> raster = page(photo);
  double ours_s = 0, jpeg_s = 0;
  uint64_t ours_bytes = 0, jpeg_bytes = 0;
  const long before = peak_kib();
  for (auto _ : state) {
    bool ok = false;
    const auto t0 = std::chrono::steady_clock::now();
    ours_bytes = through_tapo(raster, &ok);
    const auto t1 = std::chrono::steady_clock::now();
    jpeg_bytes = through_libjpeg(raster);
    const auto t2 = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("the page failed");
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    jpeg_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(raster.size()) / 1e6;
  state.counters["pages_per_s"] = n / ours_s;
  state.counters["MB_per_s"] = mb * n / ours_s;
  state.counters["libjpeg_MB_per_s"] = mb * n / jpeg_s;
  state.counters["ratio_time_vs_libjpeg"] = ours_s / jpeg_s;
  state.counters["out_bytes"] = static_cast<double>(ours_bytes);
  state.counters["libjpeg_bytes"] = static_cast<double>(jpeg_bytes);
  state.counters["peak_MiB_above_raster"] = static_cast<double>(peak_kib() - before) / 1024.0;
}
BENCHMARK(BM_TapoA4Page)
    ->ArgNames({"photo"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
