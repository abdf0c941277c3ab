// Lossy coding of every 64 x 64 tile of an A4 page at 600 dpi, against libjpeg-turbo
// compressing the same raster with the same quantisation tables and sampling in the same
// run: ratio_tiles against libjpeg-turbo coding each 64 x 64 tile as an image of its own
// (tables written once), ratio_page against it coding the page as one image. Photo-like
// and text pages, q 30 with 4:2:0 and q 10 with 4:4:4; medians over five rounds.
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

// A photo-like page: smooth shapes, fine texture and a little noise.
const std::vector<uint8_t>& photo_page() {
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

// A text page: white paper, lines of dark glyph-like strokes, a coloured heading a column.
const std::vector<uint8_t>& text_page() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(size_t{kCodedWidth} * kCodedHeight * 3, 255);
    uint32_t seed = 7;
    constexpr uint32_t kLine = 100, kGlyph = 50, kStroke = 6;
    for (uint32_t y = 0; y < kCodedHeight; ++y) {
      const uint32_t in_line = y % kLine;
      if (in_line < 20 || in_line > 80) continue;
      for (uint32_t x = 300; x + 300 < kCodedWidth; ++x) {
        const uint32_t glyph = x / kGlyph + (y / kLine) * 131;
        seed = glyph * 2654435761u;
        const uint32_t gx = x % kGlyph;
        const bool ink = gx < kGlyph - 10 && ((gx < kStroke && (seed & 1)) || ((in_line - 20) % 30 < kStroke && (seed & 2)) ||
                                            (gx > 30 && gx < 30 + kStroke && (seed & 4)));
        if (!ink) continue;
        uint8_t* px = &v[(size_t{y} * kCodedWidth + x) * 3];
        const bool heading = (y / kLine) % 25 == 0;
        px[0] = heading ? 200 : 20;
        px[1] = heading ? 30 : 20;
        px[2] = heading ? 40 : 25;
      }
    }
    return v;
  }();
  return p;
}

using Engine = acej_test::Services;

// A job of 8-bit 64 x 64 tiles with `channels` samples a pixel.
void job_init(ACHD_ImgJob* job, uint8_t channels, uint32_t sampling, uint32_t tiles) {
  std::memset(job, 0, sizeof *job);
  job->aij_ColourChannels = job->aij_Channels = channels;
  job->aij_DescFlag = 1;
  job->aij_BitsPerSample = 8;
  job->aij_BitsPerPixel = static_cast<uint16_t>(8 * channels);
  job->aij_BytesPerPixel = channels;
  job->aij_TileWidth = job->aij_TileHeight = kTile;
  job->aij_TileCount = job->aij_Partition.asj_TileCount = tiles;
  job->aij_QualityScale = job->aij_SpectralScale = 1.0f;
  achd_job_sampling_layout(job, sampling);
}

// Codes every tile of the page with the sampling code; the tables of the engine out.
uint64_t ours(Engine& e, std::vector<uint8_t>& raster, uint32_t sampling, uint16_t tables[3][64]) {
  ACHD_ImgJob job;
  job_init(&job, 3, sampling, kTilesX * kTilesY);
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

// libjpeg-turbo over the page as one image (tiles false) or tile by tile, each 64 x 64 tile
// an abbreviated image of its own after one set of tables.
uint64_t libjpeg(const std::vector<uint8_t>& raster, const uint16_t tables[3][64], bool subsampled, bool tiles) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  uint64_t total = 0;
  c.image_width = tiles ? kTile : kCodedWidth;
  c.image_height = tiles ? kTile : kCodedHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.dct_method = JDCT_ISLOW;
  const int factor = subsampled ? 2 : 1;
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = factor;
  unsigned int t[64];
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 64; ++i) t[i] = tables[k][i];
    jpeg_add_quant_table(&c, k, t, 100, TRUE);
  }
  const auto code = [&](const uint8_t* origin, uint32_t rows, bool write_tables) {
    jpeg_mem_dest(&c, &out, &size);
    jpeg_start_compress(&c, write_tables ? TRUE : FALSE);
    while (c.next_scanline < rows) {
      JSAMPROW row = const_cast<uint8_t*>(origin) + size_t{c.next_scanline} * kCodedWidth * 3;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    total += size;
  };
  if (!tiles) {
    code(raster.data(), kCodedHeight, true);
  } else {
    for (uint32_t ty = 0; ty < kTilesY; ++ty) {
      for (uint32_t tx = 0; tx < kTilesX; ++tx) {
        code(raster.data() + (size_t{ty} * kTile * kCodedWidth + size_t{tx} * kTile) * 3, kTile, ty == 0 && tx == 0);
      }
    }
  }
  jpeg_destroy_compress(&c);
  std::free(out);
  return total;
}

// Arguments: page (0 photo, 1 text), q factor, sampling code (4: 4:2:0, 1: 4:4:4).
void BM_LossyA4Page(benchmark::State& state) {
  GSI_init();  // the feature mask, as a renderer session fills it
  Engine e;
  e.settings.ajs_QFactorDefault = static_cast<uint16_t>(state.range(1));
  const uint32_t sampling = static_cast<uint32_t>(state.range(2));
  const std::vector<uint8_t>& src = state.range(0) == 0 ? photo_page() : text_page();
  std::vector<uint8_t> raster(src.size());
  uint16_t tables[3][64];
  double ours_s = 0, page_s = 0, tiles_s = 0;
  uint64_t ours_bytes = 0, tiles_bytes = 0;
  for (auto _ : state) {
    raster = src;  // the coder may change its tile buffer in place
    const auto t0 = std::chrono::steady_clock::now();
    ours_bytes = ours(e, raster, sampling, tables);
    const auto t1 = std::chrono::steady_clock::now();
    (void)libjpeg(src, tables, sampling == 4, false);
    const auto t2 = std::chrono::steady_clock::now();
    tiles_bytes = libjpeg(src, tables, sampling == 4, true);
    const auto t3 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    page_s += std::chrono::duration<double>(t2 - t1).count();
    tiles_s += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["ratio_tiles"] = ours_s / tiles_s;
  state.counters["ratio_page"] = ours_s / page_s;
  state.counters["ours_ms"] = 1000 * ours_s / static_cast<double>(state.iterations());
  state.counters["libjpeg_tiles_ms"] = 1000 * tiles_s / static_cast<double>(state.iterations());
  state.counters["ours_bytes"] = static_cast<double>(ours_bytes);
  state.counters["libjpeg_tiles_bytes"] = static_cast<double>(tiles_bytes);
}
BENCHMARK(BM_LossyA4Page)
    ->ArgNames({"text", "q", "sampling"})
    ->Args({0, 30, 4})
    ->Args({0, 10, 1})
    ->Args({1, 30, 4})
    ->Args({1, 10, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The Huffman stage alone, for finding where the coder's time goes: the quantised luma
// blocks of a strip of the photo page (q 10), coded one after another into one tile, by
// the coder the feature mask picks (avx2 1) or the scalar one (0). No peer: the page rows
// above give the ratio.
void BM_LossyHuffmanStage(benchmark::State& state) {
  GSI_init();
  constexpr uint32_t kBlocks = 16384, kRowBlocks = kCodedWidth / 8;
  const std::vector<uint8_t>& page = photo_page();
  Engine e;
  e.settings.ajs_QFactorDefault = 10;
  ACHD_ImgJob job;
  job_init(&job, 1, 0, 1);
  std::vector<int32_t> blocks(size_t{kBlocks} * 64);
  {
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(e.store, 1 << 16, 2, 1, &job.aij_Partition, 0);
    ACEJ_CmpEngine* eng = ACEJ_cmp_engine_create(e.inst, w, &job, &e.settings, 0);
    for (uint32_t b = 0; b < kBlocks; ++b) {
      int32_t* block = &blocks[size_t{b} * 64];
      const uint32_t bx = b % kRowBlocks, by = b / kRowBlocks;
      for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t v = page[((size_t{by} * 8 + i / 8) * kCodedWidth + bx * 8 + i % 8) * 3 + 1];
        block[i] = static_cast<int32_t>(acej_widen(v));
      }
      acej_fdct(block);
      acej_quantise(block, ACEJ_cmp_qtable(eng, 0), ACEJ_cmp_qrecip(eng, 0));
    }
    eng->ace_Ops.aen_Delete(&eng->ace_Ops);
    ASBD_partition_writer_close(w);
    asbd_partition_release(e.store, &job.aij_Partition, 0, nullptr, nullptr);
  }
  const bool avx2 = state.range(0) != 0 && acej_use_avx2();
  uint64_t bytes = 0;
  for (auto _ : state) {
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(e.store, 1 << 16, 2, 1, &job.aij_Partition, 0);
    ACEJ_CmpEngine* eng = ACEJ_cmp_engine_create(e.inst, w, &job, &e.settings, 0);
    asbd_partition_tile_begin(w, 0);
    acej_channel_open(eng, 1, 0);
    for (uint32_t b = 0; b < kBlocks; ++b) {
      const int32_t* block = &blocks[size_t{b} * 64];
      if (avx2) {
        acej_huff_block_baseline_avx2(eng, block, 0);
      } else {
        acej_huff_block_baseline(eng, block, 0);
      }
    }
    acej_cmp_flush_channels(eng);
    asbd_partition_tile_end(w);
    eng->ace_Ops.aen_Delete(&eng->ace_Ops);
    ASBD_partition_writer_close(w);
    bytes = job.aij_Partition.asj_DataBytes[1];
    asbd_partition_release(e.store, &job.aij_Partition, 0, nullptr, nullptr);
  }
  state.counters["ns_per_block"] =
      benchmark::Counter(static_cast<double>(kBlocks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LossyHuffmanStage)->ArgName("avx2")->Arg(1)->Arg(0)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
