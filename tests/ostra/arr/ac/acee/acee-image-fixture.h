// Tiles cut into runs and coded by the edge codec's image engine, then decoded back:
// the round-trip harness of the image encoder and decoder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd-settings.h"
#include "tests/ostra/arr/ac/acej/acej-services.h"

namespace acee_test {

// A tile of w x h pixels of bpp bytes (mode 3: one byte 0 or 1 a pixel).
struct Tile {
  uint16_t w, h, bpp;
  std::vector<uint8_t> px;
  Tile(uint16_t w_, uint16_t h_, uint16_t bpp_) : w(w_), h(h_), bpp(bpp_), px(size_t{w_} * h_ * bpp_) {}
  uint8_t* at(uint32_t x, uint32_t y) { return px.data() + (size_t{y} * w + x) * bpp; }
  void set(uint32_t x, uint32_t y, uint32_t colour) {
    for (uint16_t b = 0; b < bpp; ++b) at(x, y)[b] = static_cast<uint8_t>(colour >> (8 * b));
  }
  void fill(uint32_t colour) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) set(x, y, colour);
  }
};

inline uint8_t bits_for(uint32_t n) {
  uint8_t b = 0;
  while ((1u << b) < n) ++b;
  return b;
}

// Calls fn(run record) for each run of equal pixels of row y, left to right; stops at
// the first false.
template <typename F>
bool for_each_run(Tile& t, uint32_t y, F fn) {
  for (uint32_t x = 0; x < t.w;) {
    uint32_t n = 1;
    while (x + n < t.w && std::memcmp(t.at(x, y), t.at(x + n, y), t.bpp) == 0) ++n;
    ACHD_Run run{};
    run.arn_Pixel = t.at(x, y);
    run.arn_Length = static_cast<uint16_t>(n);
    ACHD_SourceDesc d{ACHD_SRC_RUN, &run};
    if (!fn(&d)) return false;
    x += n;
  }
  return true;
}

struct Options {
  uint32_t mode = ACHD_CMP_MODE_ALL;
  bool streamed = false;
  bool hw = false;             // hardware window (streamed only)
  uint32_t budget = 32;        // short regions kept
  uint16_t metric = 1;         // edge metric
  bool had = false;
  std::vector<bool> skip_run;  // not used by default
};

struct Coded {
  bool encoded = false;
  bool two_sided = false;
  uint32_t regions = 0;
  uint32_t size_estimate = 0;
  uint32_t bits_written = 0;
  std::vector<uint8_t> dropped;  // 1 for pixels handed back to the cluster
};

struct ImageHarness {
  acej_test::Services s;
  ACHD_CodecSettings settings{};
  ACEE_CmpInst* cmp = nullptr;
  ACEE_DcmpInst* dcmp = nullptr;
  ACHD_ImgJob job{};
  Tile* tile = nullptr;
  Coded out;

  ImageHarness() {
    achd_codec_settings_load(&settings, nullptr, TIMM_get_gmm(s.alloc));
    cmp = ACEE_cmp_inst_create(s.alloc, s.tios, &settings, &s.err.gid_Base);
    dcmp = ACEE_dcmp_inst_create(s.alloc, &s.err.gid_Base);
  }
  ~ImageHarness() {
    achd_job_release(s.store, &job.aij_Partition);
    ACEE_cmp_inst_delete(cmp);
    ACEE_dcmp_inst_delete(dcmp);
  }

  static bool on_short(void* ctx, ACEE_Region* r) {
    auto* h = static_cast<ImageHarness*>(ctx);
    for (uint32_t y = r->arg_FirstRow; y <= r->arg_LastRow; ++y) {
      for (uint32_t x = r->arg_Left[y]; x <= r->arg_Right[y]; ++x) h->out.dropped[y * h->tile->w + x] = 1;
    }
    return true;
  }

  void setup_job(const Tile& t, const Options& o) {
    std::memset(&job, 0, sizeof job);
    job.aij_TileWidth = t.w;
    job.aij_TileHeight = t.h;
    job.aij_ColumnBits = bits_for(t.w);
    job.aij_RowBits = bits_for(t.h);
    job.aij_BytesPerPixel = static_cast<uint8_t>(t.bpp);
    job.aij_BitsPerPixel = static_cast<uint16_t>(o.mode == ACHD_CMP_MODE_EDGE ? 1 : t.bpp * 8);
    job.aij_BitsPerSample = 8;
    job.aij_ColourChannels = job.aij_Channels = static_cast<uint8_t>(t.bpp);
    job.aij_CmpMode = o.mode;
    job.aij_StreamImage = o.streamed ? 1 : 0;
    job.aij_TileCount = job.aij_Partition.asj_TileCount = 1;
    settings.achs_StreamImage = o.streamed ? 1 : 0;
    settings.achs_ShortEdgesImg = o.budget;
    settings.achs_ImgEdgeMetric = o.metric;
    settings.achs_HadFillmap = o.had ? 1 : 0;
  }

  // Cuts each row into runs of equal pixels and feeds the engine.
  bool track(ACEE_CmpEngine* e, Tile& t) {
    if (!e->aee_Ops.aen_Begin(&e->aee_Ops)) return false;
    for (uint32_t y = 0; y < t.h; ++y) {
      acee_img_row_begin(e);
      if (!for_each_run(t, y, [&](const ACHD_SourceDesc* d) { return e->aee_Ops.aen_AddInput(&e->aee_Ops, d); })) {
        return false;
      }
      if (!acee_img_row_end(e)) return false;
    }
    return acee_img_tile_end(e);
  }

  // Tracks and codes the tile; false when the engine refuses it.
  bool encode(Tile& t, const Options& o) {
    tile = &t;
    setup_job(t, o);
    out = Coded{};
    out.dropped.assign(size_t{t.w} * t.h, 0);
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 16, 1, 1, &job.aij_Partition, 0);
    EXPECT_NE(w, nullptr);
    ACEE_CmpEngine* e = ACEE_cmp_img_engine_create(cmp, w, &job, &settings, this, on_short, o.hw ? 1 : 0,
                                                   &s.err.gid_Base);
    EXPECT_NE(e, nullptr);
    bool ok = asbd_partition_tile_begin(w, 0) && track(e, t);
    out.size_estimate = e->aee_Ops.aen_Size(&e->aee_Ops);
    out.two_sided = e->aee_TwoSided;
    out.regions = acee_engine_count(e);
    ok = ok && e->aee_Ops.aen_Run(&e->aee_Ops);
    out.bits_written = w->apw_Channels[0].acs_TileBits;
    e->aee_Ops.aen_End(&e->aee_Ops);
    ok = ok && asbd_partition_tile_end(w);
    e->aee_Ops.aen_Delete(&e->aee_Ops);
    ASBD_partition_writer_close(w);
    out.encoded = ok;
    return ok;
  }

  // Decodes into rows of the tile's layout (mode 3: packed bits, filled with ones first).
  bool decode(const Options& o, std::vector<uint8_t>* rows, uint32_t* row_step, uint8_t sentinel = 0xAB) {
    const bool bits = o.mode == ACHD_CMP_MODE_EDGE;
    *row_step = bits ? (tile->w + 7) / 8 : tile->w * tile->bpp;
    rows->assign(size_t{*row_step} * tile->h, bits ? 0xFF : sentinel);
    ASBD_PartitionWriter* h = ASBD_read_job_begin(s.store, &job.aij_Partition);
    if (!h || !asbd_partition_tile_read_begin(h, 0)) {
      if (h) ASBD_read_job_end(h);
      return false;
    }
    ACEE_DcmpEngine* d = ACEE_dcmp_img_engine_create(dcmp, h, &job, &settings, 0, 0, o.hw ? 1 : 0);
    bool ok = d != nullptr;
    if (ok) {
      acee_dcmp_set_two_sided(d, out.two_sided);
      ACHD_DcmpEngine* ops = &d->aede_Ops;
      ok = ops->aden_Begin(ops) && ops->aden_ReadHeader(ops) && ops->aden_Prepare(ops) &&
           ops->aden_Decode(ops, rows->data(), *row_step);
      ops->aden_Delete(ops);
    }
    ASBD_read_job_end(h);
    return ok;
  }

  // Round trip: every pixel not handed back comes back exactly; handed-back pixels are
  // left untouched.
  void round_trip(Tile& t, const Options& o) {
    ASSERT_TRUE(encode(t, o));
    std::vector<uint8_t> rows;
    uint32_t step = 0;
    ASSERT_TRUE(decode(o, &rows, &step));
    const bool bits = o.mode == ACHD_CMP_MODE_EDGE;
    for (uint32_t y = 0; y < t.h; ++y) {
      for (uint32_t x = 0; x < t.w; ++x) {
        if (bits) {
          const uint8_t got = (rows[y * step + x / 8] >> (7 - x % 8)) & 1;
          ASSERT_EQ(got, out.dropped[y * t.w + x] ? 1 : t.at(x, y)[0]) << x << "," << y;
          continue;
        }
        const uint8_t* p = rows.data() + y * step + x * t.bpp;
        for (uint16_t b = 0; b < t.bpp; ++b) {
          ASSERT_EQ(p[b], out.dropped[y * t.w + x] ? 0xAB : t.at(x, y)[b]) << x << "," << y << " byte " << b;
        }
      }
    }
  }
};

}  // namespace acee_test
