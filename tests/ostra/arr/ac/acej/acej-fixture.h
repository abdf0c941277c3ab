// The engine services, job data store and lossy instance that the codec tests code
// tiles on, and helpers to build jobs and read back a tile's channel bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/asbd/asbd.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"

namespace acej_test {

inline constexpr uint32_t kTile = 64;

// Pins the GSI feature mask for the life of the object.
struct FeaturePin {
  uint32_t saved;
  explicit FeaturePin(bool sse41) { saved = GSI_feature_mask_pin(sse41 ? kAcejFeatureSse41 : 0); }
  ~FeaturePin() { GSI_feature_mask_pin(saved); }
};

struct Services {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* b) { std::free(b); }, 100);
  TIOS_Inst* tios = nullptr;
  TIMM_Inst* alloc = nullptr;
  ASBD_Inst* store = nullptr;
  GER_InstWithDiag err;
  ACEJ_Settings settings{1, 0, 30, 10, 80, 10, 1};
  ACEJ_CmpInst* inst = nullptr;

  Services() {
    GER_with_diag_init(&err);
    tios = TIOS_create(nullptr, gos, "acej test");
    ASTS_slot_create(tios, 0);
    alloc = TIMM_create(nullptr, 0, 0, "acej test");
    ASTS_set(tios, 0, alloc);
    store = ASBD_create(alloc, tios, nullptr, &err.gid_Base);
    inst = ACEJ_cmp_inst_create(alloc, &err.gid_Base, &settings);
  }
  ~Services() {
    ACEJ_cmp_inst_destroy(inst);
    ASBD_delete(store);
    ASTS_set(tios, 0, nullptr);
    TIMM_destroy(alloc);
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    GOS_instance_destroy(gos);
  }
};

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

}  // namespace acej_test
