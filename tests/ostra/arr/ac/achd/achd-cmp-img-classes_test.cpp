// Pages of each content class coded through the image compression operations: the
// coding each tile takes and its bytes, kept as a checked record; every lossy tile
// decoded by the system's libjpeg within the lossy coder's bound.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "tests/ostra/arr/ac/acej/acej-jfif.h"
#include "tests/ostra/arr/ac/achd/achd-cmp-img-fixture.h"
#include "tests/ostra/arr/ac/achd/achd-content.h"

namespace {

using namespace achd_test;

constexpr uint32_t kTiles = 6;

// The coding a tile took, from its marker and method field (render record: 2-bit markers).
std::string coding_of(const Bytes& c0) {
  if (c0.empty()) return "none";
  // The low two bits are the marker and the next two the method, which counts just for the
  // remaining markers. Byte 0x05 is marker 1 with method 1, edge+lossy; 0x09 is marker 1 with
  // method 2, lossy.
  const uint32_t marker = c0[0] & 3;
  if (marker == 0) return "palette";
  if (marker == 2) return "raw";
  const uint32_t method = (c0[0] >> 2) & 3;
  return method == 0 ? "edge" : method == 1 ? "edge+lossy" : "lossy";
}

// The record lives beside this test in the source tree.
std::string record_path() { return std::string(ACHD_RECORD_DIR) + "/achd-cmp-img-classes.txt"; }

// Codes six tiles of each of seven content classes. Lossy tiles are decoded by libjpeg and
// measured against the source, and then a summary line per class is compared with the stored
// record. The decode check judges quality, while the record catches a change of coding or size
// that stays within the bound.
TEST(AchdCmpImageClasses, CodingHistogramAndLossyTilesAgainstLibjpeg) {
  std::ostringstream record;
  for (int k = 0; k < 7; ++k) {
    SCOPED_TRACE(achd_test::kClasses[k]);
    ImageStore st;
    st.describe(3, 8, kTiles);
    ASSERT_TRUE(st.begin(ACHD_CMP_MODE_ALL, kTiles, 30, ACHD_BMP_BASELINE, 1));
    std::vector<Bytes> sources;
    std::vector<Bytes> masks;
    for (uint32_t t = 0; t < kTiles; ++t) {
      // The seed 100 * k + t differs for each tile of each class and is fixed, so the record can
      // be repeated from run to run.
      sources.push_back(achd_test::class_tile(k, 100 * k + t));
      ASSERT_TRUE(st.tile(t, sources.back()));
      auto* c = static_cast<ACHD_CmpImgCluster*>(st.handle.ach_Cluster);
      const uint8_t* m = c->aic_LossySource.ajt_HoleMask;
      const bool all = c->aic_EdgeState == ACHD_EDGE_NONE;
      // The mask is copied now because m points into the coder's own cluster, which the next tile
      // uses as well. A nonzero entry means that the pixel counts in the comparison; without edge
      // coding, or without a mask, all 4096 pixels count.
      Bytes mask(64 * 64, 1);
      if (!all && m) mask.assign(m, m + 64 * 64);
      masks.push_back(mask);
    }
    ASSERT_TRUE(st.end());
    std::map<std::string, int> histogram;
    uint64_t bytes = 0;
    for (uint32_t t = 0; t < kTiles; ++t) {
      const Bytes c0 = st.channel(t, 0);
      Bytes c1 = st.channel(t, 1);
      const std::string coding = coding_of(c0);
      ++histogram[coding];
      // Sizes are summed before the restart marker is cut off below, so the record includes those
      // two bytes.
      bytes += c0.size() + c1.size();
      if (coding != "edge+lossy" && coding != "lossy") continue;
      // Channel 1 ends with the tile's restart marker; the wrap has no restart interval.
      ASSERT_GE(c1.size(), 2u);
      ASSERT_EQ(c1[c1.size() - 2], 0xFF);
      c1.pop_back();
      c1.pop_back();
      // The tile's scan is wrapped as a complete JPEG file. Its quantisation tables come through
      // the job's ids, so a wrong id shows up as a large decoding error.
      const std::vector<uint8_t> jpeg = acej_test::jfif_wrap(
          [&](uint8_t slot) { return ACHD_qtable_get(st.achd, &st.job, slot); }, st.job, c1);
      std::vector<uint8_t> out;
      long warnings = 0;
      ASSERT_TRUE(acej_test::decode(jpeg, 3, &out, &warnings)) << t;
      EXPECT_EQ(warnings, 0) << t;
      const std::vector<double> ref = acej_test::reference(sources[t], 3, 1, 1);
      for (uint32_t comp = 0; comp < 3; ++comp) {
        const uint16_t* q = ACHD_qtable_get(st.achd, &st.job, comp);
        double mean_q2 = 0;
        for (int i = 0; i < 64; ++i) mean_q2 += static_cast<double>(q[i]) * q[i];
        // Rounding to a step q is off by at most q / 2, and the DCT keeps the energy of an error,
        // so the RMS error over a block is at most half the RMS step. The 2.0 allows for rounding
        // elsewhere. If all steps were 16, the bound would be 8 + 2 = 10.
        const double bound = std::sqrt(mean_q2 / 64 / 4) + 2.0;
        double err2 = 0;
        uint32_t counted = 0;
        for (uint32_t p = 0; p < 64 * 64; ++p) {
          if (!masks[t][p]) continue;
          const double e = out[p * 3 + comp] - ref[p * 3 + comp];
          err2 += e * e;
          ++counted;
        }
        // A tile whose mask excludes all pixels has nothing to average, and the test avoids a
        // division by zero.
        if (counted) {
          EXPECT_LE(std::sqrt(err2 / counted), bound) << "tile " << t << " component " << comp;
        }
      }
    }
    record << achd_test::kClasses[k];
    // The names are listed in a fixed order, and indexing the map yields 0 for a coding that did
    // not occur, so each line has the same five fields.
    for (const char* c : {"palette", "edge", "edge+lossy", "lossy", "raw"}) record << ' ' << c << '=' << histogram[c];
    record << " bytes/tile=" << bytes / kTiles << '\n';
  }
  const std::string path = record_path();
  // A run that rewrites the record ends as skipped, not passed, since it has compared nothing with
  // the record.
  if (std::getenv("RARIVA_UPDATE_RECORDS")) {
    std::ofstream(path) << record.str();
    GTEST_SKIP() << "record rewritten: " << path;
  }
  // If the file cannot be opened, the kept text is empty and the comparison below fails.
  std::ifstream in(path);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(record.str(), kept.str()) << "a change of the coding must update " << path
                                      << " on purpose (RARIVA_UPDATE_RECORDS=1)";
}

TEST(AchdCmpImageOps, LevelsAndSamplingCodes) {
  struct Case {
    uint32_t mode, method;
    uint8_t bits, channels;
    int32_t sampling;
    uint32_t target, level, code;
  };
  // The target goes in as a request and comes back as the level used, which is also the channel
  // count of the partition. A request for 12 becomes 1 for lossless, 2 for 8-bit baseline, 3 for
  // 16-bit and 11 for spectral. The sampling code depends on the channels as well: sampling 4
  // gives 13 with four channels and 0 with one.
  const Case cases[] = {
      {ACHD_CMP_MODE_LOSSLESS, 0, 8, 3, 1, 12, 1, 1},  {ACHD_CMP_MODE_EDGE, 0, 8, 1, 1, 5, 1, 0},
      {ACHD_CMP_MODE_ALL, ACHD_BMP_BASELINE, 8, 3, 1, 12, 2, 1},
      {ACHD_CMP_MODE_ALL, ACHD_BMP_BASELINE, 16, 3, 1, 12, 3, 1},
      {ACHD_CMP_MODE_LOSSY, ACHD_BMP_SPECTRAL, 8, 3, 1, 12, 11, 1},
      {ACHD_CMP_MODE_ALL, ACHD_BMP_BASELINE, 8, 3, 13, 12, 2, 4},
      {ACHD_CMP_MODE_ALL, ACHD_BMP_BASELINE, 8, 4, 4, 12, 2, 13},
      {ACHD_CMP_MODE_ALL, ACHD_BMP_BASELINE, 8, 1, 4, 12, 2, 0},
  };
  for (const Case& c : cases) {
    ImageStore st;
    st.describe(c.channels, c.bits, 1);
    uint32_t target = c.target;
    uint16_t q = 30;
    ASSERT_TRUE(ACHD_cmp_image_begin(st.achd, st.s.store, &st.job, &target, 1, 1, c.mode, c.method, c.sampling, 0, &q,
                                     &st.handle, &st.s.err.gid_Base))
        << c.mode << " " << c.sampling;
    EXPECT_EQ(target, c.level) << c.mode << " " << int(c.bits);
    EXPECT_EQ(st.job.aij_Sampling, c.code) << c.sampling << " " << int(c.channels);
    EXPECT_EQ(st.job.aij_Partition.asj_ChannelCount, c.level);
    ASSERT_TRUE(st.end());
  }
}

TEST(AchdCmpImageOps, QFactorAndSharedTables) {
  struct Case {
    uint16_t asked, used;
  };
  ImageStore st;
  st.render.apc_RocCaps.acc_QFactorDefault = 30;
  st.render.apc_RocCaps.acc_QFactorMin = 10;
  st.render.apc_RocCaps.acc_QFactorMax = 80;
  st.render.apc_RocCaps.acc_UseYcc = true;
  st.make(300);
  // The limits 10 and 80 are themselves accepted. A value outside them becomes the default and not
  // the nearest limit: 5 gives 30, not 10, and 81 gives 30, not 80.
  for (const Case c : {Case{30, 30}, Case{5, 30}, Case{10, 10}, Case{80, 80}, Case{81, 30}}) {
    st.describe(3);
    uint32_t target = 2;
    uint16_t q = c.asked;
    ASSERT_TRUE(ACHD_cmp_image_begin(st.achd, st.s.store, &st.job, &target, 1, 1, ACHD_CMP_MODE_ALL, 0, 1, 0, &q,
                                     &st.handle, &st.s.err.gid_Base));
    EXPECT_EQ(q, c.used) << c.asked;
    ASSERT_TRUE(st.end());
  }
  // YCC, three channels, q 10: two distinct tables, ids {0, 1, 1, 0, 0, 0}; again at q 10: still two.
  ImageStore fresh;
  // The first store already holds tables from several q-factors. A fresh one starts its ids at 0,
  // which makes the exact ids below predictable.
  fresh.render = st.render;
  fresh.make(300);
  for (int round = 0; round < 2; ++round) {
    fresh.describe(3);
    uint32_t target = 2;
    uint16_t q = 10;
    ASSERT_TRUE(ACHD_cmp_image_begin(fresh.achd, fresh.s.store, &fresh.job, &target, 1, 1, ACHD_CMP_MODE_ALL, 0, 1, 0,
                                     &q, &fresh.handle, &fresh.s.err.gid_Base));
    EXPECT_EQ(fresh.achd->ahi_QTableCount, 2u);
    // Slot 0 has one table and slots 1 and 2 share the other. The second round finds both already
    // stored, so neither the ids nor the count change.
    const uint32_t want[6] = {0, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fresh.job.aij_QTableIds[i], want[i]) << i;
    ASSERT_TRUE(fresh.end());
  }
}

TEST(AchdCmpImageOps, TilesOfAJobAndTheirSizes) {
  ImageStore st;
  st.describe(3, 8, 5);
  ASSERT_TRUE(st.begin(ACHD_CMP_MODE_ALL, 5));
  for (uint32_t t = 0; t < 5; ++t) ASSERT_TRUE(st.tile(t, achd_test::class_tile(static_cast<int>(t % 7), t)));
  ASSERT_TRUE(st.end());
  EXPECT_TRUE(st.job.aij_Partition.asj_Closed);
  EXPECT_EQ(st.job.aij_Partition.asj_ChannelCount, 2);
  uint64_t sum = 0;
  for (uint8_t c = 0; c < 2; ++c) {
    sum += st.job.aij_Partition.asj_DataBytes[c];
  }
  for (uint32_t t = 0; t < 5; ++t) EXPECT_NE(asbd_tile_address_raw(&st.job.aij_Partition, 0, t), 0u) << t;
  // Channel -1 asks for the total over the job's channels, here the sum of the two.
  EXPECT_EQ(ACHD_get_job_data_size(&st.job, -1), sum);
}

// The k-th block allocation inside tile t fails: the tile fails and is rewound, the
// earlier tiles keep their bytes, and the next tile codes from the same place.
TEST(AchdCmpImageOps, AFailedTileIsRewound) {
  ImageStore st;
  st.describe(3, 8, 40);
  ASSERT_TRUE(st.begin(ACHD_CMP_MODE_ALL, 40));
  for (uint32_t t = 0; t < 3; ++t) ASSERT_TRUE(st.tile(t, achd_test::class_tile(6, t)));  // noise: many bytes
  std::vector<Bytes> kept;
  ASBD_PartitionWriter* w = st.handle.ach_Writer;
  // These are copies, since the writer's own state moves on while the failing tile is being coded.
  const ASBD_ChannelState before0 = w->apw_Channels[0];
  const ASBD_ChannelState before1 = w->apw_Channels[1];
  // The store's blocks come from its index pool: make the pool's allocator refuse.
  GMM_Inst* saved = st.s.store->asi_Alloc->tim_Allocator;
  CountingHeap heap;
  GMM_MaHeap mh = heap.ma_heap();
  GMM_MaConfig cfg{1, "refusing"};
  GMM_Inst* refusing = GMM_ma_create_on_heap(&cfg, &mh);
  // The budget drops to zero after the refusing allocator has been created, because creating it
  // may need memory from the same heap.
  heap.left = 0;
  st.s.store->asi_Alloc->tim_Allocator = refusing;
  EXPECT_FALSE(st.tile(3, achd_test::class_tile(6, 3)));
  // The real allocator goes back before the checks and the retry, so the retry can get its blocks.
  st.s.store->asi_Alloc->tim_Allocator = saved;
  EXPECT_EQ(w->apw_Channels[0].acs_Offset, before0.acs_Offset);
  EXPECT_EQ(w->apw_Channels[0].acs_Block, before0.acs_Block);
  EXPECT_EQ(w->apw_Channels[0].acs_Bit, before0.acs_Bit);
  EXPECT_EQ(w->apw_Channels[1].acs_Offset, before1.acs_Offset);
  EXPECT_EQ(w->apw_Channels[1].acs_Block, before1.acs_Block);
  // The same tile index with the same content now succeeds, which shows that the failed attempt
  // did not mark the tile as written.
  ASSERT_TRUE(st.tile(3, achd_test::class_tile(6, 3)));
  ASSERT_TRUE(st.end());
  // Deleted while the heap beneath it still exists, and after the store has stopped using it.
  GMM_delete(refusing);
  // The tiles decode as coded: each tile's channel-0 head is a marker of a known coding.
  for (uint32_t t = 0; t < 4; ++t) EXPECT_NE(coding_of(st.channel(t, 0)), "none") << t;
}

}  // namespace
