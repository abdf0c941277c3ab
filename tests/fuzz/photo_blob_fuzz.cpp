// Option blobs from the model's data file: the second stage walks one to a curve record
// over a block of exactly the blob's length. The first five bytes of an input choose the
// measurement (top level, weighted share, dark share), the rest is the blob.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/imaging/photo_corr.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size - 5 > 0xFFFFFFu) return 0;
  const size_t n = size - 5;
  auto* blob = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  FUZZ_CHECK(blob != nullptr);
  if (n > 0) std::memcpy(blob, data + 5, n);
  PhotoCorrContext* ctx = nullptr;
  FUZZ_CHECK(PhotoCorrCreate(&ctx) == 0);
  FUZZ_CHECK(PhotoCorrSetOptions(ctx, kPhotoOptSecondStage, blob, static_cast<uint32_t>(n)) == 0);
  PhotoCorrToneStats stats{};
  stats.topLevel = data[0];
  stats.weightedShare = static_cast<uint16_t>(data[1] | (data[2] << 8));
  stats.darkShare = static_cast<uint16_t>(data[3] | (data[4] << 8));
  const int16_t r = PhotoCorrSelectCurve(ctx, &stats, PhotoCorrRootTable());
  FUZZ_CHECK(r >= 0 || r == -2 || r == -7 || r == -10);
  // The whole stage over a context's own histogram, both ways of measuring it.
  for (int i = 0; i < 256; ++i) ctx->levelStats[i].shortRunHist = static_cast<uint32_t>((i * 37 + data[0]) % 101);
  ctx->shadowLevel = data[1];
  ctx->highlightLevel = data[3];
  const int16_t plain = PhotoCorrSecondStage(ctx, -5);
  FUZZ_CHECK(plain >= 0 || plain == -2 || plain == -7 || plain == -10);
  ctx->apply.options |= kPhotoOptFirstStage;
  const int16_t stretched = PhotoCorrSecondStage(ctx, 0);
  FUZZ_CHECK(stretched >= 0 || stretched == -2 || stretched == -7 || stretched == -10);
  FUZZ_CHECK(n == 0 || std::memcmp(blob, data + 5, n) == 0);  // read only
  FUZZ_CHECK(PhotoCorrDestroy(ctx) == 0);
  std::free(blob);
  return 0;
}
