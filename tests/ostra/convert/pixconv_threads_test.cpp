// Converters on several threads at once: selection, the lazily read feature
// mask and the kernels share nothing but constant tables.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "ostra/convert/pixconv.h"

namespace {

// No expected image is needed: the threads convert the same pixels, and their results must equal
// those of thread 0.
TEST(PixconvThreads, ConcurrentSelectionAndConversion) {
  constexpr int kThreads = 4;
  constexpr uint32_t kWidth = 997, kRows = 16;
  std::vector<uint8_t> src(size_t(kWidth) * 3 * kRows);
  std::mt19937 rng(9);
  for (auto& b : src) b = uint8_t(rng());
  // The output buffers exist in full before a thread starts, so none is moved while being written,
  // and a thread writes to its own alone.
  std::vector<std::vector<uint8_t>> out(kThreads, std::vector<uint8_t>(size_t(kWidth) * kRows));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // A fresh converter in each round repeats the selection while other threads may be
        // selecting or converting.
        ARR_PixelConverter c;
        ARR_pixel_converter_select(ARR_CM_BGR, 0, 0, ARR_DEPTH_8, 1, ARR_CM_GRAY, 0, 0, ARR_DEPTH_8,
                                   1, nullptr, &c);
        c.convert_fn(src.data(), out[size_t(t)].data(), int32_t(kWidth * 3), int32_t(kWidth), 0, 0,
                     3, 3, c.conversion, c.alpha_mode, 0, 0, nullptr, c.gray_weights, kWidth,
                     kRows);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(out[size_t(t)], out[0]);
}

}  // namespace
