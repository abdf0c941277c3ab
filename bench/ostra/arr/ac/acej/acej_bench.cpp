// Lossy coding of every 64 x 64 tile of an A4 page at 600 dpi, against libjpeg-turbo
// compressing the same raster with the same quantisation tables in the same run.
// The figure is the ratio of the two times (ours / libjpeg-turbo's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostra/arr/ac/achd/achd-job.h"
#include "tests/ostra/arr/ac/acej/acej-services.h"

#include <jpeglib.h>

namespace {

constexpr uint32_t kWidth = 4960;   // 210 mm at 600 dpi
constexpr uint32_t kHeight = 7016;  // 297 mm
constexpr uint32_t kTile = 64;
constexpr uint32_t kTilesX = kWidth / kTile;
constexpr uint32_t kTilesY = kHeight / kTile;
constexpr uint32_t kCodedWidth = kTilesX * kTile;  // whole tiles only, for both coders
constexpr uint32_t kCodedHeight = kTilesY * kTile;
constexpr uint16_t kQFactor = 30;

// A photo-like page: smooth shapes, fine texture and a little noise.
const std::vector<uint8_t>& page() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(size_t{kCodedWidth} * kCodedHeight * 3);
    uint32_t seed = 1;
    for (uint32_t y = 0; y < kCodedHeight; ++y) {
      for (uint32_t x = 0; x < kCodedWidth; ++x) {
        for (uint32_t c = 0; c < 3; ++c) {
          seed = seed * 1664525u + 1013904223u;
          const double s = 128 + 70 * std::sin(x / (40.0 + 10 * c)) * std::cos(y / 55.0) +
                           20 * std::sin((x + y) / 3.0) + ((seed >> 24) - 128) / 16.0;
          v[(size_t{y} * kCodedWidth + x) * 3 + c] = static_cast<uint8_t>(std::fmin(255, std::fmax(0, s)));
        }
      }
    }
    return v;
  }();
  return p;
}

using Engine = acej_test::Services;

// Codes every tile of the page with sampling code 4; the tables of the engine out.
uint64_t ours(Engine& e, std::vector<uint8_t>& raster, uint16_t tables[3][64]) {
  ACHD_ImgJob job;
  std::memset(&job, 0, sizeof job);
  job.aij_ColourChannels = job.aij_Channels = 3;
  job.aij_DescFlag = 1;
  job.aij_BitsPerSample = 8;
  job.aij_BitsPerPixel = 24;
  job.aij_BytesPerPixel = 3;
  job.aij_TileWidth = job.aij_TileHeight = kTile;
  job.aij_TileCount = job.aij_Partition.asj_TileCount = kTilesX * kTilesY;
  job.aij_QualityScale = job.aij_SpectralScale = 1.0f;
  achd_job_sampling_layout(&job, 4);
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(e.store, 64u << 20, 2, 1, &job.aij_Partition, 0);
  ACEJ_CmpEngine* eng = ACEJ_cmp_engine_create(e.inst, w, &job, &e.settings, 0);
  for (uint32_t k = 0; k < 3; ++k) std::memcpy(tables[k], ACEJ_cmp_qtable(eng, static_cast<uint8_t>(k)), 128);
  const uint32_t row_step = kCodedWidth * 3;
  for (uint32_t ty = 0; ty < kTilesY; ++ty) {
    for (uint32_t tx = 0; tx < kTilesX; ++tx) {
      ACEJ_TileSource src{raster.data() + size_t{ty} * kTile * row_step + size_t{tx} * kTile * 3, row_step, {0, 0},
                          nullptr, 0, 0, 0};
      ACHD_SourceDesc desc{ACHD_SRC_LOSSY_TILE, &src};
      asbd_partition_tile_begin(w, ty * kTilesX + tx);
      eng->ace_Ops.aen_AddInput(&eng->ace_Ops, &desc);
      asbd_partition_tile_end(w);
    }
  }
  eng->ace_Ops.aen_Delete(&eng->ace_Ops);
  ASBD_partition_writer_close(w);
  const uint64_t bytes = job.aij_Partition.asj_DataBytes[1];
  asbd_partition_release(e.store, &job.aij_Partition, 0, nullptr, nullptr);
  return bytes;
}

uint64_t libjpeg(const std::vector<uint8_t>& raster, const uint16_t tables[3][64]) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kCodedWidth;
  c.image_height = kCodedHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.dct_method = JDCT_ISLOW;
  unsigned int t[64];
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 64; ++i) t[i] = tables[k][i];
    jpeg_add_quant_table(&c, k, t, 100, TRUE);
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(raster.data()) + size_t{c.next_scanline} * kCodedWidth * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

void BM_LossyA4Page(benchmark::State& state) {
  GSI_init();  // the feature mask, as a renderer session fills it
  Engine e;
  e.settings.ajs_QFactorDefault = kQFactor;
  const std::vector<uint8_t>& src = page();
  std::vector<uint8_t> raster(src.size());
  uint16_t tables[3][64];
  double ours_s = 0, theirs_s = 0;
  uint64_t ours_bytes = 0, theirs_bytes = 0;
  for (auto _ : state) {
    raster = src;  // the coder may change its tile buffer in place
    const auto t0 = std::chrono::steady_clock::now();
    ours_bytes = ours(e, raster, tables);
    const auto t1 = std::chrono::steady_clock::now();
    theirs_bytes = libjpeg(src, tables);
    const auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    theirs_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours_s / theirs_s;
  state.counters["ours_ms"] = 1000 * ours_s / static_cast<double>(state.iterations());
  state.counters["libjpeg_ms"] = 1000 * theirs_s / static_cast<double>(state.iterations());
  state.counters["ours_bytes"] = static_cast<double>(ours_bytes);
  state.counters["libjpeg_bytes"] = static_cast<double>(theirs_bytes);
}
BENCHMARK(BM_LossyA4Page)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
