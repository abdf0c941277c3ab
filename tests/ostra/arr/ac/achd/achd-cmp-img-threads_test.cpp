// The size forecast reads the lossy-pixel counter while compressing threads add to it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ostra/arr/ac/achd/achd-job.h"

namespace {

TEST(AchdForecastThreads, ForecastsWhileTheCounterGrows) {
  ACHD_ImgJob job{};
  job.aij_TileWidth = job.aij_TileHeight = 64;
  job.aij_TileCount = 4 * 1000;
  constexpr int kThreads = 4, kAdds = 1000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&job] {
      for (int i = 0; i < kAdds; ++i) std::atomic_ref<uint32_t>(job.aij_LossyPixels).fetch_add(64 * 64);
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const int64_t f = ACHD_job_size_forecast(&job, 10000000);
    EXPECT_GE(f, 2350000 - 409600);  // within the range of r from 0 to 1
    EXPECT_LE(f, 2350000 + 1400000);
  }
  for (std::thread& w : workers) w.join();
  // Every pixel lossy: (0.14 + 0.235) x 10^7 - 409600.
  EXPECT_EQ(ACHD_job_size_forecast(&job, 10000000), 3750000 - 409600);
}

}  // namespace
