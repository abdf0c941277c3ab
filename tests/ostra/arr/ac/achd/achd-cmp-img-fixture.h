// An image store's surroundings for the compression operations: engine services, a job
// data store, a manager made from the render record, and 64 x 64 jobs and tiles.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ostra/arr/ac/achd/achd-cluster.h"
#include "ostra/arr/ac/achd/achd.h"
#include "tests/ostra/arr/ac/acej/acej-fixture.h"
#include "tests/ostra/arr/ac/achd/achd-fixture.h"

namespace achd_test {

using Bytes = std::vector<uint8_t>;

struct ImageStore {
  acej_test::Services s;
  ARR_ReceptorCapabilities render = render_caps();
  ACHD_Inst* achd = nullptr;
  ACHD_ImgJob job{};
  ACHD_CmpHandle handle{};

  explicit ImageStore(uint16_t version = 300) { make(version); }
  ~ImageStore() {
    if (handle.ach_Cluster || handle.ach_Writer) ACHD_cmp_img_end(achd, &handle);
    achd_job_release(s.store, &job.aij_Partition);
    ACHD_destroy(achd);
  }
  void make(uint16_t version) {
    ACHD_destroy(achd);
    achd = ACHD_create(s.alloc, s.tios, 1, 1, nullptr, 0, 0, &s.err.gid_Base, &render.apc_RocCaps, version, 1);
    ASSERT_NE(achd, nullptr);
  }
  void describe(uint8_t channels, uint8_t bits = 8, uint32_t tiles = 1) {
    achd_job_release(s.store, &job.aij_Partition);
    std::memset(&job, 0, sizeof job);
    job.aij_ColourChannels = channels;
    job.aij_DescFlag = 1;
    job.aij_BitsPerSample = bits;
    job.aij_BitsPerPixel = static_cast<uint16_t>(channels * bits);
    job.aij_ColumnBits = job.aij_RowBits = 6;
    job.aij_TileWidth = job.aij_TileHeight = 64;
    job.aij_QualityScale = job.aij_SpectralScale = 1.0f;
    job.aij_TileCount = tiles;
  }
  bool begin(uint32_t mode, uint32_t tiles = 1, uint16_t q = 30, uint32_t method = ACHD_BMP_BASELINE,
             int32_t sampling = 1, uint32_t target = 12) {
    uint32_t t = target;
    return ACHD_cmp_image_begin(achd, s.store, &job, &t, tiles, 1, mode, method, sampling, 0, &q, &handle,
                                &s.err.gid_Base);
  }
  bool tile(uint32_t id, Bytes px) {  // a copy: the lossy coder may rewrite it
    return ACHD_cmp_image_tile(achd, &handle, id, px.data(), 64u * job.aij_BytesPerPixel, &s.err.gid_Base);
  }
  bool end() { return ACHD_cmp_img_end(achd, &handle); }
  Bytes channel(uint32_t tile, uint8_t c) { return acej_test::tile_bytes(s, &job, tile, c); }
};

// A 64 x 64 tile of bpp-byte pixels from a function of (x, y, sample).
template <typename F>
Bytes make_pixels(uint32_t bpp, F f) {
  Bytes t(64 * 64 * bpp);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      for (uint32_t c = 0; c < bpp; ++c) t[(y * 64 + x) * bpp + c] = static_cast<uint8_t>(f(x, y, c));
  return t;
}

}  // namespace achd_test
