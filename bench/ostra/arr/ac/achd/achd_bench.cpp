// Image compression per content class: microseconds per tile through the whole
// cluster, and the share of its stages (run cutting, palette, edge tracking, lossy
// coding) measured on the same tiles, the lossy stage against libjpeg-turbo coding the
// same tiles with the same tables in the same run (ratio = ours / libjpeg-turbo).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ostra/arr/ac/achd/achd-cluster.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "tests/ostra/arr/ac/acee/acee-image-fixture.h"
#include "tests/ostra/arr/ac/achd/achd-content.h"
#include "tests/ostra/arr/ac/achd/achd-fixture.h"

#include <jpeglib.h>

namespace {

constexpr uint32_t kTiles = 32;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void job_of(ACHD_ImgJob* job, uint32_t tiles) {
  std::memset(job, 0, sizeof *job);
  job->aij_ColourChannels = job->aij_Channels = 3;
  job->aij_DescFlag = 1;
  job->aij_BitsPerSample = 8;
  job->aij_BitsPerPixel = 24;
  job->aij_BytesPerPixel = 3;
  job->aij_ColumnBits = job->aij_RowBits = 6;
  job->aij_TileWidth = job->aij_TileHeight = 64;
  job->aij_QualityScale = job->aij_SpectralScale = 1.0f;
  job->aij_TileCount = job->aij_Partition.asj_TileCount = tiles;
}

uint64_t libjpeg_tile(const Bytes& tile, const uint16_t* luma, const uint16_t* chroma) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = c.image_height = 64;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.dct_method = JDCT_ISLOW;
  for (int k = 0; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  unsigned int t[64];
  for (int i = 0; i < 64; ++i) t[i] = luma[i];
  jpeg_add_quant_table(&c, 0, t, 100, TRUE);
  for (int i = 0; i < 64; ++i) t[i] = chroma[i];
  jpeg_add_quant_table(&c, 1, t, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < 64) {
    JSAMPROW row = const_cast<uint8_t*>(tile.data()) + size_t{c.next_scanline} * 64 * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

void BM_ImageTiles(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  state.SetLabel(achd_test::kClasses[k]);
  std::vector<Bytes> tiles;
  for (uint32_t t = 0; t < kTiles; ++t) tiles.push_back(achd_test::class_tile(k, t));
  acej_test::Services s;
  ARR_ReceptorCapabilities render = achd_test::render_caps();
  ACHD_Inst* achd = ACHD_create(s.alloc, s.tios, 1, 1, nullptr, 0, 0, &s.err.gid_Base, &render.apc_RocCaps, 300, 1);
  double whole = 0, cut = 0, palette = 0, edge = 0, lossy = 0, reference = 0;
  for (auto _ : state) {
    // The whole cluster through the operations.
    ACHD_ImgJob job;
    job_of(&job, kTiles);
    ACHD_CmpHandle h{};
    uint32_t target = 2;
    uint16_t q = 30;
    ACHD_cmp_image_begin(achd, s.store, &job, &target, kTiles, 1, ACHD_CMP_MODE_ALL, 0, 1, 0, &q, &h, &s.err.gid_Base);
    auto t0 = Clock::now();
    for (uint32_t t = 0; t < kTiles; ++t) {
      Bytes copy = tiles[t];
      ACHD_cmp_image_tile(achd, &h, t, copy.data(), 64 * 3, &s.err.gid_Base);
    }
    whole += seconds(t0, Clock::now());
    ACHD_cmp_img_end(achd, &h);
    // The stages on their own.
    acee_test::ImageHarness ih;
    acee_test::Options o;
    o.budget = 32;
    o.metric = 12;
    for (uint32_t t = 0; t < kTiles; ++t) {
      acee_test::Tile tile(64, 64, 3);
      tile.px = tiles[t];
      auto a = Clock::now();
      uint32_t runs = 0;
      for (uint32_t y = 0; y < 64; ++y) acee_test::for_each_run(tile, y, [&](const ACHD_SourceDesc*) { return ++runs > 0; });
      benchmark::DoNotOptimize(runs);
      auto b = Clock::now();
      cut += seconds(a, b);
      ih.setup_job(tile, o);
      ih.tile = &tile;
      ih.out.dropped.assign(64 * 64, 0);
      ACEE_CmpEngine* e = ACEE_cmp_img_engine_create(ih.cmp, nullptr, &ih.job, &ih.settings, &ih,
                                                     acee_test::ImageHarness::on_short, 0, &ih.s.err.gid_Base);
      a = Clock::now();
      ih.track(e, tile);
      b = Clock::now();
      edge += seconds(a, b);
      e->aee_Ops.aen_Delete(&e->aee_Ops);
      ACHD_PalCmpEngine* p = achd_cmp_palette_engine_create(ih.s.alloc, nullptr, &ih.job, &ih.settings, nullptr, nullptr, 0);
      a = Clock::now();
      p->apc_Ops.aen_Begin(&p->apc_Ops);
      for (uint32_t y = 0; y < 64; ++y) {
        acee_test::for_each_run(tile, y, [&](const ACHD_SourceDesc* d) { return p->apc_Ops.aen_AddInput(&p->apc_Ops, d); });
      }
      b = Clock::now();
      palette += seconds(a, b);
      p->apc_Ops.aen_Delete(&p->apc_Ops);
    }
    // Lossy coding of every tile, ours and libjpeg-turbo's with the same tables.
    ACHD_ImgJob lj;
    job_of(&lj, kTiles);
    achd_job_sampling_layout(&lj, 1);
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 20, 2, 1, &lj.aij_Partition, 0);
    ACEJ_CmpEngine* eng = ACEJ_cmp_engine_create(achd->ahi_LossyCmp, w, &lj, &achd->ahi_Settings.achs_Lossy, 0);
    auto a = Clock::now();
    for (uint32_t t = 0; t < kTiles; ++t) {
      Bytes copy = tiles[t];
      ACEJ_TileSource src{copy.data(), 64 * 3, {0, 0}, nullptr, 0, 0, 0};
      ACHD_SourceDesc d{ACHD_SRC_LOSSY_TILE, &src};
      asbd_partition_tile_begin(w, t);
      eng->ace_Ops.aen_AddInput(&eng->ace_Ops, &d);
      asbd_partition_tile_end(w);
    }
    auto b = Clock::now();
    lossy += seconds(a, b);
    for (uint32_t t = 0; t < kTiles; ++t) libjpeg_tile(tiles[t], ACEJ_cmp_qtable(eng, 0), ACEJ_cmp_qtable(eng, 1));
    reference += seconds(b, Clock::now());
    eng->ace_Ops.aen_Delete(&eng->ace_Ops);
    ASBD_partition_writer_close(w);
    achd_job_release(s.store, &lj.aij_Partition);
    achd_job_release(s.store, &job.aij_Partition);
  }
  const double n = static_cast<double>(state.iterations()) * kTiles / 1e6;
  state.counters["us_per_tile"] = whole / n;
  state.counters["cut_us"] = cut / n;
  state.counters["palette_us"] = palette / n;
  state.counters["edge_us"] = edge / n;
  state.counters["lossy_us"] = lossy / n;
  state.counters["libjpeg_us"] = reference / n;
  state.counters["lossy_ratio"] = lossy / reference;
  ACHD_destroy(achd);
}
BENCHMARK(BM_ImageTiles)->DenseRange(0, achd_test::kContentClasses - 1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
