// Helpers of the codec tests: jobs of 64 x 64 tiles, coding them, an engine over a
// job, and reading back a tile's channel bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostra/arr/ac/achd/achd-job.h"
#include "tests/ostra/arr/ac/acej/acej-services.h"

namespace acej_test {

inline constexpr uint32_t kTile = 64;

// A job of 64 x 64 tiles with `channels` 8- or 16-bit colour samples per pixel.
inline void job_init(ACHD_ImgJob* job, uint8_t channels, uint32_t sampling, uint32_t tiles, uint8_t bits = 8) {
  std::memset(job, 0, sizeof *job);
  job->aij_ColourChannels = channels;
  job->aij_Channels = channels;
  job->aij_DescFlag = 1;
  job->aij_BitsPerSample = bits;
  job->aij_BitsPerPixel = static_cast<uint16_t>(channels * bits);
  job->aij_BytesPerPixel = static_cast<uint8_t>(channels * bits / 8);
  job->aij_ColumnBits = job->aij_RowBits = 6;
  job->aij_TileWidth = job->aij_TileHeight = kTile;
  job->aij_TileCount = tiles;
  job->aij_QualityScale = job->aij_SpectralScale = 1.0f;
  job->aij_Partition.asj_TileCount = tiles;
  EXPECT_TRUE(achd_job_sampling_layout(job, sampling));
}

// Codes the source tiles of one job through one engine; true when every tile coded.
inline bool code_tiles(Services& s, ACHD_ImgJob* job, const std::vector<std::vector<uint8_t>>& tiles,
                       uint32_t row_step, uint8_t channels, uint8_t restart = 0) {
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 16, channels, 1, &job->aij_Partition, 0);
  if (!w) return false;
  ACEJ_CmpEngine* e = ACEJ_cmp_engine_create(s.inst, w, job, &s.settings, restart);
  bool ok = e != nullptr;
  for (uint32_t t = 0; ok && t < tiles.size(); ++t) {
    std::vector<uint8_t> copy = tiles[t];
    ACEJ_TileSource src{copy.data(), row_step, {0, 0}, nullptr, 0, 0, 0};
    ACHD_SourceDesc desc{ACHD_SRC_LOSSY_TILE, &src};
    ok = asbd_partition_tile_begin(w, t) && e->ace_Ops.aen_AddInput(&e->ace_Ops, &desc) && asbd_partition_tile_end(w);
  }
  if (e) e->ace_Ops.aen_Delete(&e->ace_Ops);
  ASBD_partition_writer_close(w);
  return ok;
}

// The bytes that tile `tile` holds in `channel`.
inline std::vector<uint8_t> tile_bytes(Services& s, ACHD_ImgJob* job, uint32_t tile, uint8_t channel) {
  std::vector<uint8_t> out;
  const uint32_t size = asbd_tile_size(s.store, &job->aij_Partition, channel, tile);
  ASBD_PartitionWriter* h = ASBD_read_job_begin(s.store, &job->aij_Partition);
  if (h && size > 0 && asbd_partition_tile_read_begin(h, tile)) {
    for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(ASBD_read_bytes(h, channel, 1)));
  }
  ASBD_read_job_end(h);
  return out;
}

// An engine over a job of the given layout on a writer of `writer_channels`.
struct JobEngine {
  Services s;
  ACHD_ImgJob job;
  ASBD_PartitionWriter* w = nullptr;
  ACEJ_CmpEngine* e = nullptr;
  JobEngine(uint8_t channels, uint32_t sampling, uint8_t writer_channels, uint8_t bits = 8, uint8_t before = 0,
            uint8_t after = 0, uint32_t method = ACHD_BMP_BASELINE) {
    job_init(&job, channels, sampling, 1, bits);
    job.aij_SamplesBefore = before;
    job.aij_SamplesAfter = after;
    job.aij_BmpCmpMethod = method;
    w = ASBD_partition_writer_create(s.store, 1 << 12, writer_channels, 1, &job.aij_Partition, 0);
    e = ACEJ_cmp_engine_create(s.inst, w, &job, &s.settings, 0);
  }
  // Deletes the engine and closes the writer (once).
  void close() {
    if (e) e->ace_Ops.aen_Delete(&e->ace_Ops);
    if (w) ASBD_partition_writer_close(w);
    e = nullptr;
    w = nullptr;
  }
  ~JobEngine() { close(); }
};

}  // namespace acej_test
