// Image jobs: quality levels, the spectral level table and channel map, sampling
// layouts, sizes and estimates, lowering the quality, the size forecast and deletion.
#include <atomic>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "tests/ostra/arr/ac/acej/acej-fixture.h"

namespace {

using namespace acej_test;

TEST(AchdQuality, LevelsForScaleFactors) {
  ACHD_ImgJob job{};
  struct Case {
    float f;
    int32_t level;
    uint8_t expected;
  };
  const Case cases[] = {{1.0001f, 3, 4}, {2.0f, 7, 10}, {2.0f, 2, 2}, {5.0f, 1, 1}, {1.0f, 7, 7},
                        {0.5f, 9, 9},    {2.0f, 12, 12}, {100.0f, 3, 12}, {1.5f, 6, 8}};
  for (const Case& c : cases) {
    job.aij_QualityScale = c.f;
    EXPECT_EQ(ACHD_quality_level(&job, c.level), c.expected) << c.f << " " << c.level;
  }
}

TEST(AchdLevels, TableAndChannelMapOfScaleOne) {
  ACHD_ImgJob job;
  job_init(&job, 3, 4, 1);
  EXPECT_EQ(achd_job_levels_init(&job), 11);
  const uint8_t ranges[11][2] = {{0, 0}, {0, 0}, {1, 3}, {4, 7}, {8, 11}, {12, 17}, {18, 24}, {25, 34}, {35, 44}, {45, 54}, {55, 63}};
  for (int l = 1; l <= 10; ++l) {
    EXPECT_EQ(job.aij_Levels[l][0], ranges[l][0]) << l;
    EXPECT_EQ(job.aij_Levels[l][1], ranges[l][1]) << l;
  }
  EXPECT_EQ(job.aij_LevelOf[0], 1);
  EXPECT_EQ(job.aij_LevelOf[3], 2);
  EXPECT_EQ(job.aij_LevelOf[63], 10);
  for (int c = 0; c < 15; ++c) EXPECT_EQ(job.aij_LevelChannel[c], c);
  EXPECT_EQ(job.aij_LevelChannelEnd, 14);

  job.aij_BitsPerSample = 16;
  EXPECT_EQ(achd_job_levels_init(&job), 12);
  EXPECT_EQ(job.aij_SplitLevel, 9);
  EXPECT_EQ(job.aij_LevelChannel[8], 8);
  EXPECT_EQ(job.aij_LevelChannel[9], 10);
  EXPECT_EQ(job.aij_LevelChannel[13], 14);
  EXPECT_EQ(job.aij_LevelChannel[14], 14);

  // Scale 2: the widths double and the levels end earlier.
  job.aij_BitsPerSample = 8;
  job.aij_SpectralScale = 2.0f;
  EXPECT_EQ(achd_job_levels_init(&job), 8);  // 1-6, 7-14, 15-22, 23-34, 35-48, 49-63
  EXPECT_EQ(job.aij_Levels[6][1], 48);
  EXPECT_EQ(job.aij_Levels[7][0], 49);
  EXPECT_EQ(job.aij_Levels[7][1], 63);
  EXPECT_EQ(job.aij_Levels[8][0], 63);
  EXPECT_EQ(job.aij_Levels[10][1], 63);
}

TEST(AchdLayout, SamplingCodes) {
  struct Case {
    uint8_t channels;
    uint32_t code;
    uint8_t w, h, blocks;
  };
  const Case cases[] = {{3, 0, 8, 8, 3},   {1, 0, 8, 8, 1},    {3, 1, 8, 8, 3},    {3, 2, 16, 8, 4}, {3, 3, 8, 16, 4},
                        {3, 4, 16, 16, 6}, {4, 12, 8, 8, 4},   {4, 13, 16, 16, 10}, {4, 14, 8, 16, 6}, {4, 15, 16, 8, 6}};
  for (const Case& c : cases) {
    ACHD_ImgJob job;
    job_init(&job, c.channels, c.code, 1);
    EXPECT_EQ(job.aij_McuWidth, c.w);
    EXPECT_EQ(job.aij_McuHeight, c.h);
    EXPECT_EQ(job.aij_BlocksPerMcu, c.blocks);
    EXPECT_EQ(job.aij_McusPerTile, (64 / c.w) * (64 / c.h));
  }
  ACHD_ImgJob job;
  job_init(&job, 3, 1, 1);
  EXPECT_FALSE(achd_job_sampling_layout(&job, 7));
  EXPECT_EQ(job.aij_Sampling, 1u);
}

// A job of four channels holding 10, 20, 30 and 40 bytes in tile 0.
struct FilledJob {
  Services s;
  ACHD_ImgJob job;
  FilledJob() {
    job_init(&job, 3, 4, 1);
    job.aij_Quality = 4;
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(s.store, 1 << 12, 4, 1, &job.aij_Partition, 0);
    EXPECT_TRUE(asbd_partition_tile_begin(w, 0));
    for (uint8_t c = 0; c < 4; ++c) {
      for (int i = 0; i < 10 * (c + 1); ++i) EXPECT_TRUE(ASBD_write_bits(w, c, 0x5A, 8));
    }
    EXPECT_TRUE(asbd_partition_tile_end(w));
    ASBD_partition_writer_close(w);
  }
  ~FilledJob() { ACHD_delete_img(nullptr, s.store, &job); }
};

TEST(AchdSizes, DataSizesAndEstimates) {
  FilledJob f;
  EXPECT_EQ(ACHD_get_job_data_size(&f.job, -1), 100u);
  EXPECT_EQ(ACHD_get_job_data_size(&f.job, 2), 30u);
  f.job.aij_QualityScale = 2.0f;
  EXPECT_EQ(ACHD_get_job_data_size(&f.job, 3), 100u);  // level 3 means 8: every channel
  f.job.aij_QualityScale = 1.0f;
  // The estimate takes each channel up to the level: its blocks (one 4 KiB block each
  // here) and its tables, as the estimator counts allocations.
  const ASBD_Job& p = f.job.aij_Partition;
  ARR_MemEstimator est, expected, all;
  ARR_mem_estimator_init(&est, 0, 0, 0, 1 << 20, 8, 8);
  ARR_mem_estimator_init(&expected, 0, 0, 0, 1 << 20, 8, 8);
  ARR_mem_estimator_init(&all, 0, 0, 0, 1 << 20, 8, 8);
  for (uint8_t c = 0; c < 2; ++c) {
    EXPECT_EQ(p.asj_BlockBytes[c], 4096u);
    ARR_mem_estimator_add(&expected, 1, p.asj_BlockBytes[c]);
    ARR_mem_estimator_add(&expected, 1, p.asj_TableBytes[c] + p.asj_SizeTableBytes[c]);
  }
  EXPECT_EQ(ACHD_estimate_job_memory(&f.job, 2, &est), 30u);
  const uint64_t two_channels = ARR_mem_estimator_take_total(&est);
  EXPECT_EQ(two_channels, ARR_mem_estimator_take_total(&expected));
  EXPECT_GE(two_channels, 2u * 4096);
  EXPECT_EQ(ACHD_estimate_job_memory(&f.job, -1, &all), 100u);
  EXPECT_GT(ARR_mem_estimator_take_total(&all), two_channels);  // channels 2 and 3 add theirs
  f.job.aij_CmpMode = ACHD_CMP_MODE_ALL;
  f.job.aij_CountedBytes = 4;
  EXPECT_EQ(ACHD_job_pending_bytes(&f.job), 6u);
  f.job.aij_CountedBytes = 40;
  EXPECT_EQ(ACHD_job_pending_bytes(&f.job), 0u);
  f.job.aij_CmpMode = ACHD_CMP_MODE_LOSSLESS;
  f.job.aij_CountedBytes = 0;
  EXPECT_EQ(ACHD_job_pending_bytes(&f.job), 0u);
}

TEST(AchdLower, ReleasesTheChannelsAboveTheNewLevel) {
  FilledJob f;
  uint64_t reserved = 9, data = 9;
  const uint64_t size_table = f.job.aij_Partition.asj_SizeTableBytes[3];
  ASSERT_GT(size_table, 0u);
  ACHD_cmp_lower_quality(nullptr, &f.job, f.s.store, 3, &reserved, &data);
  EXPECT_EQ(f.job.aij_Quality, 3);
  EXPECT_EQ(data, 40u);
  EXPECT_EQ(reserved, size_table);  // channel 3's size table, released with its data
  EXPECT_EQ(f.job.aij_Partition.asj_SizeTableBytes[3], 0u);
  EXPECT_EQ(f.job.aij_Partition.asj_BlockBytes[3], 0u);
  EXPECT_EQ(ACHD_get_job_data_size(&f.job, -1), 60u);
}

// A lossy job never goes below level 2: channel 1 holds the lossy tiles' data.
TEST(AchdLower, LossyJobsKeepChannelOne) {
  for (uint32_t mode : {ACHD_CMP_MODE_ALL, ACHD_CMP_MODE_LOSSY}) {
    FilledJob f;
    f.job.aij_CmpMode = mode;
    uint64_t reserved = 0, data = 0;
    ACHD_cmp_lower_quality(nullptr, &f.job, f.s.store, 1, &reserved, &data);
    EXPECT_EQ(f.job.aij_Quality, 2);
    EXPECT_EQ(data, 70u);
    EXPECT_EQ(ACHD_get_job_data_size(&f.job, -1), 30u);
    // At level 2 nothing more is released.
    ACHD_cmp_lower_quality(nullptr, &f.job, f.s.store, 1, &reserved, &data);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(f.job.aij_Quality, 2);
  }
  FilledJob lossless;
  lossless.job.aij_CmpMode = ACHD_CMP_MODE_LOSSLESS;
  uint64_t reserved = 0, data = 0;
  ACHD_cmp_lower_quality(nullptr, &lossless.job, lossless.s.store, 1, &reserved, &data);
  EXPECT_EQ(lossless.job.aij_Quality, 1);
  EXPECT_EQ(data, 90u);
}

TEST(AchdForecast, PinnedArithmetic) {
  ACHD_ImgJob job{};
  job.aij_TileWidth = job.aij_TileHeight = 64;
  job.aij_TileCount = 10;
  EXPECT_EQ(ACHD_job_size_forecast(&job, 1000000), 235000);
  // Half the pixels lossy: (0.5 x 0.14 + 0.235) x 10^6 - 0.5 x 409600.
  job.aij_LossyPixels = 64 * 64 * 5;
  EXPECT_EQ(ACHD_job_size_forecast(&job, 1000000), 305000 - 204800);
  EXPECT_EQ(ACHD_job_size_forecast(&job, 100), 0);  // not positive
  // All lossy on a large job: saturates at the 32-bit range.
  job.aij_LossyPixels = 64 * 64 * 10;
  EXPECT_EQ(ACHD_job_size_forecast(&job, 1ull << 40), INT32_MAX);
  ACHD_ImgJob empty{};
  EXPECT_EQ(ACHD_job_size_forecast(&empty, 1000), 0);
  // A third of the pixels lossy: the ratio is single precision, 0.3333333433; in double
  // precision the forecast would come out one byte lower (281,530,133).
  ACHD_ImgJob third{};
  third.aij_TileWidth = third.aij_TileHeight = 64;
  third.aij_TileCount = 3;
  third.aij_LossyPixels = 64 * 64;
  EXPECT_EQ(ACHD_job_size_forecast(&third, 1000000000), 281530134);
}

TEST(AchdDelete, ClearsTheRecord) {
  FilledJob f;
  ACHD_delete_img(nullptr, f.s.store, &f.job);
  EXPECT_EQ(f.job.aij_ImageId, kAchdDeletedImageId);
  EXPECT_EQ(f.job.aij_Partition.asj_ChannelCount, 0);
  EXPECT_EQ(ACHD_get_job_data_size(&f.job, -1), 0u);
}

}  // namespace
