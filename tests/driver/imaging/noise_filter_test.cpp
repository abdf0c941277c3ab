// The noise filter's ring and converters, its line protocol and both methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/imaging/noise_filter.h"
#include "driver/imaging/noise_filter_priv.h"
#include "platform/testing.h"

namespace {

template <typename T>
T* Rec(const ImageBufferDesc& d) {
  return static_cast<T*>(GetImageBufferData(&d));
}

// One pixel through a converter and back.
void ToYcc(uint8_t r, uint8_t g, uint8_t b, uint8_t out[3]) {
  const uint8_t px[3] = {r, g, b};
  uint8_t line[3];
  NoiseFilterRgbToYcc(line, px, 1, 0, 3, 1, 3);
  std::memcpy(out, line, 3);
}

TEST(NoiseRing, GreyIsExactAndLimitsDoNotWrap) {
  for (int v = 0; v < 256; ++v) {
    uint8_t ycc[3];
    ToYcc(uint8_t(v), uint8_t(v), uint8_t(v), ycc);
    ASSERT_EQ(ycc[0], v);
    ASSERT_EQ(ycc[1], 128);
    ASSERT_EQ(ycc[2], 128);
    uint8_t px[3] = {ycc[0], ycc[1], ycc[2]};
    NoiseFilterYccToRgb(px, px, 1, 0, 3, 1, 3);
    ASSERT_EQ(px[0], v);
    ASSERT_EQ(px[1], v);
    ASSERT_EQ(px[2], v);
  }
  // Y 0, Cr 255, Cb 0: R 178, G -47 and B -227 limited to 0.
  uint8_t px[4] = {0, 255, 0, 0x77};
  NoiseFilterYccToRgb(px, px, 1, 0, 3, 1, 4);
  EXPECT_EQ(px[0], 178);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 0);
  EXPECT_EQ(px[3], 0x77);  // a fourth byte is kept
  uint8_t bgr[4] = {0, 255, 0, 0x33};
  NoiseFilterYccToBgr(bgr, bgr, 1, 0, 3, 1, 4);
  EXPECT_EQ(bgr[0], 0);
  EXPECT_EQ(bgr[2], 178);
  EXPECT_EQ(bgr[3], 0x33);
}

// Round trip over every colour, against the conversion's own float definition for the
// direction of its error: it rounds toward minus infinity both ways.
TEST(NoiseRing, RoundTripOverAllColours) {
  std::vector<uint8_t> row(256 * 3), ycc(256 * 3), back(256 * 3);
  double sum[3] = {0, 0, 0};
  int worst = 0;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        row[3 * b] = uint8_t(b);  // B, G, R order
        row[3 * b + 1] = uint8_t(g);
        row[3 * b + 2] = uint8_t(r);
      }
      NoiseFilterBgrToYcc(ycc.data(), row.data(), 256, 0, 3, 256, 3);
      for (int b = 0; b < 256; ++b) {
        back[3 * b] = ycc[b];
        back[3 * b + 1] = ycc[256 + b];
        back[3 * b + 2] = ycc[512 + b];
      }
      NoiseFilterYccToBgr(back.data(), back.data(), 256, 0, 3, 256, 3);
      for (int b = 0; b < 256; ++b) {
        const int d[3] = {back[3 * b + 2] - r, back[3 * b + 1] - g, back[3 * b] - b};
        for (int c = 0; c < 3; ++c) {
          sum[c] += d[c];
          worst = std::max(worst, std::abs(d[c]));
        }
      }
    }
  }
  EXPECT_LE(worst, 3);
  const double n = 256.0 * 256 * 256;
  EXPECT_NEAR(sum[0] / n, -1.69, 0.005);
  EXPECT_NEAR(sum[1] / n, -0.47, 0.005);
  EXPECT_NEAR(sum[2] / n, -1.87, 0.005);
}

TEST(NoiseRing, SetupLimitsPutsAndRotation) {
  NoiseFilterRing ring{};
  EXPECT_EQ(NoiseFilterRingSetup(&ring, 21845, 4, 2, 3, 3, kNoiseOrderBgr, kNoiseConvYcc), kNoiseOk);
  EXPECT_EQ(ring.nfr_LineSize, 65535);
  NoiseFilterRingFree(&ring);
  EXPECT_TRUE(IsDescriptorEmpty(&ring.nfr_Lines));
  EXPECT_EQ(NoiseFilterRingSetup(&ring, 21846, 4, 2, 3, 3, kNoiseOrderBgr, kNoiseConvYcc), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingSetup(&ring, 0, 4, 2, 3, 3, kNoiseOrderBgr, kNoiseConvYcc), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingSetup(&ring, 8, 4, 2, 3, 3, kNoiseOrderPlain, kNoiseConvYcc), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingSetup(&ring, 8, 4, 2, 3, 3, kNoiseOrderBgr, 6), kNoiseBadArgument);
  EXPECT_TRUE(IsDescriptorEmpty(&ring.nfr_Lines));

  ASSERT_EQ(NoiseFilterRingSetup(&ring, 4, 4, 17, 3, 4, kNoiseOrderBgr, kNoiseConvDeinterleave), kNoiseOk);
  // Puts outside the width or the ring convert nothing.
  uint8_t src[16];
  for (int i = 0; i < 16; ++i) src[i] = uint8_t(i + 1);
  EXPECT_EQ(NoiseFilterRingPut(&ring, src, 1, 4, 0, kNoisePutAtIndex), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingPut(&ring, src, 0, 0, 0, kNoisePutAtIndex), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingPut(&ring, src, 0, 4, 17, kNoisePutAtIndex), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingPut(&ring, src, 0, 4, 0, 0), kNoiseBadArgument);
  for (uint16_t l = 0; l < 17; ++l) {
    const uint8_t* line = NoiseFilterRingLine(&ring, l);
    EXPECT_TRUE(std::all_of(line, line + 12, [](uint8_t v) { return v == 0; }));
  }
  EXPECT_EQ(ring.nfr_Position, 0);
  // Deinterleave: plane p of pixel i is byte p of source pixel i; the fourth byte is dropped.
  ASSERT_EQ(NoiseFilterRingPut(&ring, src, 0, 4, 0, kNoisePutAtPosition), kNoiseOk);
  const uint8_t want[12] = {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  EXPECT_EQ(std::memcmp(NoiseFilterRingLine(&ring, 0), want, 12), 0);
  EXPECT_EQ(ring.nfr_Position, 1);

  // Rotation by descriptor swaps: lines 1..16 by -1 twice.
  std::vector<uint8_t*> before(17);
  for (uint16_t l = 0; l < 17; ++l) before[l] = NoiseFilterRingLine(&ring, l);
  ASSERT_EQ(NoiseFilterRingRotate(&ring, 1, 16, -1), kNoiseOk);
  ASSERT_EQ(NoiseFilterRingRotate(&ring, 1, 16, -1), kNoiseOk);
  for (uint16_t l = 0; l < 15; ++l) EXPECT_EQ(NoiseFilterRingLine(&ring, l), before[l + 2]) << l;
  EXPECT_EQ(NoiseFilterRingLine(&ring, 15), before[0]);
  EXPECT_EQ(NoiseFilterRingLine(&ring, 16), before[1]);
  EXPECT_EQ(NoiseFilterRingRotate(&ring, 0, 16, -1), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingRotate(&ring, 1, 16, 1), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterRingRotate(&ring, 5, 17, -1), kNoiseBadArgument);
  NoiseFilterRingFree(&ring);
  NoiseFilterRingFree(nullptr);
}

// A failed allocation at any block of the set-up (the records, the line array, each ring
// line, the block tables) gives 2 and leaves nothing allocated; the next set-up works.
TEST(NoiseRing, AllocationFailureAtEachBlockLeavesNothing) {
  for (uint16_t mode : {kNoiseModeBlockYcc, kNoiseModeFilterYcc}) {
    NoiseFilterHandle* h = nullptr;
    ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
    int failures = 0;
    for (long n = 0;; ++n) {
      PlatformFailGlobalAllocAfter(n);
      const int rc = NoiseFilterSetup(h, 40, 20, 100, 100, 3, kNoiseOrderBgr, mode);
      PlatformFailGlobalAllocAfter(~0ull);
      if (rc == kNoiseOk) break;
      ++failures;
      ASSERT_EQ(rc, kNoiseNoMemory) << n;
      EXPECT_TRUE(IsDescriptorEmpty(&h->nfh_Ring)) << n;
      EXPECT_TRUE(IsDescriptorEmpty(&h->nfh_Grid)) << n;
      EXPECT_TRUE(IsDescriptorEmpty(&h->nfh_Random)) << n;
      EXPECT_TRUE(IsDescriptorEmpty(&h->nfh_Kernel)) << n;
      EXPECT_EQ(NoiseFilterProcessLine(h, nullptr, nullptr), kNoiseDone);
    }
    // Record, line array and every line; block mode adds grid, flags, random and two tables.
    EXPECT_EQ(failures, mode == kNoiseModeBlockYcc ? 2 + 24 + 5 : 2 + 17 + 1);
    NoiseFilterFinish(h);
    NoiseFilterDestroy(h);
  }
  NoiseFilterRing ring{};
  for (long n = 0; n < 17; ++n) {
    PlatformFailGlobalAllocAfter(n);
    EXPECT_EQ(NoiseFilterRingSetup(&ring, 8, 4, 16, 3, 3, kNoiseOrderBgr, kNoiseConvYcc), kNoiseNoMemory);
    PlatformFailGlobalAllocAfter(~0ull);
    EXPECT_TRUE(IsDescriptorEmpty(&ring.nfr_Lines));
    EXPECT_EQ(ring.nfr_LineCount, 0);
  }
  NoiseFilterHandle* none = nullptr;
  PlatformFailGlobalAllocAfter(0);
  EXPECT_EQ(NoiseFilterCreate(&none), kNoiseNoMemory);
  PlatformFailGlobalAllocAfter(~0ull);
  EXPECT_EQ(none, nullptr);
}

TEST(NoiseRing, OtherConverterKinds) {
  const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // two 4-byte pixels
  uint8_t line[6] = {};
  NoiseFilterCopyPixels(line, px, 2, 0, 3, 2, 4);
  const uint8_t inter[6] = {1, 2, 3, 5, 6, 7};
  EXPECT_EQ(std::memcmp(line, inter, 6), 0);
  uint8_t planar[6] = {};
  NoiseFilterDeinterleave(planar, px, 2, 0, 3, 2, 4);
  uint8_t again[6] = {};
  NoiseFilterInterleave(again, planar, 2, 0, 3, 2, 0);
  EXPECT_EQ(std::memcmp(again, inter, 6), 0);
  uint8_t copy[6] = {};
  NoiseFilterCopyPlanes(copy, planar, 2, 1, 3, 1, 0);
  EXPECT_EQ(copy[1], planar[1]);
  EXPECT_EQ(copy[3], planar[3]);
  EXPECT_EQ(copy[0], 0);
}

// ---- the line protocol ----

struct TaggedRun {
  int steps = 0;
  int first_output_step = -1;
  bool centre_ok = true;   // output y written with input y at ring line 8
  bool window_ok = true;   // every kernel row holds a line of the rectangle
  std::vector<uint8_t> out;
};

// Rectangle of height H, width W in the plain planes (no colour conversion), each input
// line filled with its index + 1; runs the whole protocol and inspects the ring as it goes.
TaggedRun RunTagged(uint16_t mode, uint32_t W, uint32_t H, uint32_t percent = 100) {
  TaggedRun run;
  NoiseFilterHandle* h = nullptr;
  EXPECT_EQ(NoiseFilterCreate(&h), kNoiseOk);
  const int rc = NoiseFilterSetup(h, W, H, int32_t(percent), int32_t(percent), 3, kNoiseOrderBgr, mode);
  EXPECT_EQ(rc, kNoiseOk);
  std::vector<uint8_t> in(size_t(W) * 3 * H);
  for (uint32_t y = 0; y < H; ++y) std::fill_n(&in[size_t(y) * W * 3], W * 3, uint8_t(y + 1));
  run.out.assign(in.size(), 0xEE);
  uint32_t yi = 0, yo = 0;
  uint16_t bits = kNoiseInputTaken;
  while (run.steps < 1000) {
    ++run.steps;
    const uint8_t* src = (bits & kNoiseInputTaken) ? &in[size_t(yi) * W * 3] : nullptr;
    bits = NoiseFilterProcessLine(h, src, yo < H ? &run.out[size_t(yo) * W * 3] : nullptr);
    if (bits & kNoiseOutputWritten) {
      if (run.first_output_step < 0) run.first_output_step = run.steps;
      const auto* ring = Rec<NoiseFilterRing>(h->nfh_Ring);
      if (NoiseFilterRingLine(ring, 8)[0] != yo + 1) run.centre_ok = false;
      if (mode & kNoiseModeFilter) {
        const auto* k = Rec<NoiseFilterKernel>(h->nfh_Kernel);
        for (int r = 0; r < 17; ++r) {
          if (k->nfk_Rows[r] == nullptr) continue;
          const int want = int(yo) + r - 8;
          if (want < 0 || want >= int(H) || k->nfk_Rows[r][0] != want + 1) run.window_ok = false;
        }
      }
      ++yo;
    }
    if (bits & kNoiseInputTaken) ++yi;
    if (bits == kNoiseDone) break;
  }
  // The last input line is taken by a step that answers only "written": nothing more to read.
  EXPECT_EQ(yi, H - 1);
  EXPECT_EQ(yo, H);
  NoiseFilterFinish(h);
  NoiseFilterDestroy(h);
  return run;
}

TEST(NoiseProtocol, TaggedLinesInBothMethods) {
  for (uint32_t H = 2; H <= 40; ++H) {
    for (uint32_t W : {2u, 9u, 24u}) {
      const TaggedRun b = RunTagged(kNoiseModeBlock, W, H);
      EXPECT_EQ(b.steps, H < 16 ? int(2 * H) : int(H + 16)) << "block H " << H;
      EXPECT_EQ(b.first_output_step, H < 16 ? int(H) : 16) << "block H " << H;
      EXPECT_TRUE(b.centre_ok) << "block H " << H;
      // Lines in a flat run of one tag a line: the luminance moves at most one step, and
      // chroma comes from lines of the rectangle only (never a zero line).
      for (size_t i = 0; i < b.out.size(); i += 3) {
        const int y = int(i / (W * 3));
        ASSERT_LE(std::abs(b.out[i] - (y + 1)), 1) << "block H " << H;
        ASSERT_GE(b.out[i + 1], 1) << "block H " << H << " line " << y;
        ASSERT_LE(b.out[i + 1], H) << "block H " << H;
      }
      const TaggedRun f = RunTagged(kNoiseModeFilter, W, H);
      EXPECT_EQ(f.steps, H <= 8 ? int(2 * H) : int(H + 9)) << "filter H " << H;
      EXPECT_EQ(f.first_output_step, H <= 8 ? int(H) : 9) << "filter H " << H;
      EXPECT_TRUE(f.centre_ok) << "filter H " << H;
      EXPECT_TRUE(f.window_ok) << "filter H " << H;
    }
  }
}

TEST(NoiseProtocol, ScaleRefusalsAndBadArguments) {
  NoiseFilterHandle* h = nullptr;
  ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
  EXPECT_EQ(h->nfh_Seed, kNoiseSeedStart);
  EXPECT_EQ(NoiseFilterCreate(nullptr), kNoiseBadArgument);
  struct Case {
    uint32_t w, h;
    int32_t x, y;
    uint16_t order, mode;
    int want;
  };
  const Case cases[] = {
      {1, 10, 100, 100, kNoiseOrderBgr, kNoiseModeBlockYcc, kNoiseScaleOutOfRange},
      {10, 1, 100, 100, kNoiseOrderBgr, kNoiseModeFilterYcc, kNoiseScaleOutOfRange},
      {10, 10, 30, 100, kNoiseOrderBgr | kNoiseOrderStrict, kNoiseModeBlockYcc, kNoiseScaleOutOfRange},
      {10, 10, 30, 100, kNoiseOrderBgr | kNoiseOrderStrict, kNoiseModeFilterYcc, kNoiseScaleOutOfRange},
      {10, 10, 30, 30, kNoiseOrderBgr, kNoiseModeBlockYcc, kNoiseOk},
      {10, 10, 25, 25, kNoiseOrderBgr, kNoiseModeFilterYcc, kNoiseOk},
      {10, 10, 24, 100, kNoiseOrderBgr, kNoiseModeFilterYcc, kNoiseScaleOutOfRange},
      {10, 10, 1300, 100, kNoiseOrderBgr, kNoiseModeBlockYcc, kNoiseScaleOutOfRange},
      {10, 10, 1200, 100, kNoiseOrderBgr, kNoiseModeBlockYcc, kNoiseOk},
      {10, 10, 401, 100, kNoiseOrderBgr | kNoiseOrderStrict, kNoiseModeBlockYcc, kNoiseScaleOutOfRange},
      {10, 10, 1300, 1300, kNoiseOrderBgr, kNoiseModeFilterYcc, kNoiseOk},
      {10, 10, 65536, 100, kNoiseOrderBgr, kNoiseModeFilterYcc, kNoiseScaleOutOfRange},
      {10, 10, -100, 100, kNoiseOrderBgr, kNoiseModeFilterYcc, kNoiseScaleOutOfRange},
      {10, 10, 100, 100, kNoiseOrderBgr, kNoiseModeYcc, kNoiseBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoiseFilterCheckScale(c.w, c.h, c.x, c.y, c.order, c.mode), c.want) << c.w << "x" << c.h << " " << c.x;
    EXPECT_EQ(NoiseFilterSetup(h, c.w, c.h, c.x, c.y, 3, c.order, c.mode), c.want) << c.w << "x" << c.h << " " << c.x;
    NoiseFilterFinish(h);
    EXPECT_TRUE(IsDescriptorEmpty(&h->nfh_Ring));
  }
  // Filter mode beyond 550 % takes the narrow distances.
  ASSERT_EQ(NoiseFilterSetup(h, 10, 10, 551, 100, 3, kNoiseOrderBgr, kNoiseModeFilterYcc), kNoiseOk);
  EXPECT_EQ(Rec<NoiseFilterKernel>(h->nfh_Kernel)->nfk_Set[0], 0u);
  ASSERT_EQ(NoiseFilterSetup(h, 10, 10, 550, 550, 3, kNoiseOrderBgr, kNoiseModeFilterYcc), kNoiseOk);
  EXPECT_EQ(Rec<NoiseFilterKernel>(h->nfh_Kernel)->nfk_Set[0], 1u);
  NoiseFilterFinish(h);
  // Argument refusals leave nothing allocated; sides beyond the 16-bit counters are refused.
  EXPECT_EQ(NoiseFilterSetup(nullptr, 10, 10, 100, 100, 3, kNoiseOrderBgr, kNoiseModeBlockYcc), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterSetup(h, 10, 10, 100, 100, 2, kNoiseOrderBgr, kNoiseModeBlockYcc), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterSetup(h, 10, 10, 100, 100, 3, 0, kNoiseModeBlockYcc), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterSetup(h, 10, 65536, 100, 100, 3, kNoiseOrderBgr, kNoiseModeFilterYcc), kNoiseBadArgument);
  EXPECT_EQ(NoiseFilterSetup(h, 21846, 10, 100, 100, 3, kNoiseOrderBgr, kNoiseModeFilterYcc), kNoiseBadArgument);
  EXPECT_TRUE(IsDescriptorEmpty(&h->nfh_Ring));
  EXPECT_EQ(NoiseFilterProcessLine(h, nullptr, nullptr), kNoiseDone);
  EXPECT_EQ(NoiseFilterProcessLine(nullptr, nullptr, nullptr), kNoiseDone);

  // A refused scale installs the pass-through: each line copied, then done for good.
  ASSERT_EQ(NoiseFilterSetup(h, 4, 1, 100, 100, 3, kNoiseOrderBgr, kNoiseModeBlockYcc), kNoiseScaleOutOfRange);
  const uint8_t line[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  uint8_t out[12] = {};
  EXPECT_EQ(NoiseFilterProcessLine(h, line, out), kNoiseInputTaken | kNoiseOutputWritten);
  EXPECT_EQ(std::memcmp(line, out, 12), 0);
  EXPECT_EQ(NoiseFilterProcessLine(h, line, out), kNoiseDone);
  EXPECT_EQ(NoiseFilterProcessLine(h, line, out), kNoiseDone);
  NoiseFilterFinish(h);
  EXPECT_EQ(NoiseFilterFinish(nullptr), kNoiseOk);
  EXPECT_EQ(NoiseFilterDestroy(h), kNoiseOk);
  EXPECT_EQ(NoiseFilterDestroy(nullptr), kNoiseOk);
}

// ---- whole rectangles through the handle ----

// Filters an interleaved image (bpp bytes a pixel) through the protocol into a copy.
std::vector<uint8_t> Filter(NoiseFilterHandle* h, const std::vector<uint8_t>& img, uint32_t W, uint32_t H,
                            uint16_t mode, uint32_t percent = 100, uint16_t bpp = 3,
                            void (*after_setup)(NoiseFilterHandle*) = nullptr) {
  std::vector<uint8_t> out(img.size(), 0);
  const size_t stride = size_t(W) * bpp;
  EXPECT_EQ(NoiseFilterSetup(h, W, H, int32_t(percent), int32_t(percent), bpp, kNoiseOrderBgr, mode), kNoiseOk);
  if (after_setup != nullptr) after_setup(h);
  uint32_t yi = 0, yo = 0;
  uint16_t bits = kNoiseInputTaken;
  do {
    bits = NoiseFilterProcessLine(h, (bits & kNoiseInputTaken) ? &img[yi * stride] : nullptr, &out[yo * stride]);
    if (bits & kNoiseInputTaken) ++yi;
    if (bits & kNoiseOutputWritten) ++yo;
  } while (bits != kNoiseDone && yo <= H);
  NoiseFilterFinish(h);
  return out;
}

std::vector<uint8_t> Noisy(uint32_t W, uint32_t H, uint32_t seed, int spread, uint16_t bpp = 3) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> img(size_t(W) * H * bpp);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = &img[(size_t(y) * W + x) * bpp];
      const int base[3] = {int(60 + x * 2), int(100 + y), 150};
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(base[c] + int(rng() % (2 * spread + 1)) - spread, 0, 255));
      if (bpp == 4) p[3] = uint8_t(rng());
    }
  }
  return img;
}

TEST(NoiseBlock, FlatGreyPassesAndRejectedNeighboursKeepThePixel) {
  NoiseFilterHandle* h = nullptr;
  ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
  for (uint32_t W : {9u, 17u, 25u, 40u}) {
    for (uint32_t H : {2u, 8u, 20u}) {
      const std::vector<uint8_t> grey(size_t(W) * H * 3, 137);
      EXPECT_EQ(Filter(h, grey, W, H, kNoiseModeBlockYcc), grey) << W << "x" << H;
      EXPECT_EQ(Filter(h, grey, W, H, kNoiseModeFilterYcc), grey) << W << "x" << H;
    }
  }
  // Plain planes: a checkerboard whose two colours lie beyond every threshold of each other;
  // any accepted neighbour has the pixel's own colour, so nothing changes.
  const uint32_t W = 33, H = 21;
  std::vector<uint8_t> board(size_t(W) * H * 3);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = &board[(size_t(y) * W + x) * 3];
      const bool odd = (x + y) % 2 != 0;
      p[0] = odd ? 100 : 140;
      p[1] = odd ? 100 : 160;
      p[2] = odd ? 160 : 100;
    }
  }
  EXPECT_EQ(Filter(h, board, W, H, kNoiseModeBlock), board);
  NoiseFilterDestroy(h);
}

TEST(NoiseBlock, ClassesFromHandMadeMeans) {
  struct Case {
    int y, cr, cb, w, t0, t1, t2;
  };
  const Case cases[] = {
      {10, 130, 130, 11, 7, 20, 20},   // dark neutral: Cr < 138, |Cb - 128| < 22
      {10, 140, 120, 11, 7, 20, 20},   // dark neutral by the second test: Cb < 138, |Cr - 128| < 22
      {10, 200, 140, 17, 15, 10, 10},  // neither: Cr and Cb both too far from neutral
      {100, 160, 110, 9, 7, 7, 7},     // skin-like
      {100, 179, 96, 9, 7, 7, 7},
      {100, 180, 110, 17, 15, 10, 10},  // |Cr - 160| = 20 is not below 20
      {100, 128, 128, 17, 15, 10, 10},
  };
  for (const Case& c : cases) {
    const NoiseBlockClass k = NoiseFilterBlockClassOf(c.y, c.cr, c.cb);
    EXPECT_EQ(k.window, c.w) << c.y << " " << c.cr << " " << c.cb;
    EXPECT_EQ(k.thresholds[0], c.t0);
    EXPECT_EQ(k.thresholds[1], c.t1);
    EXPECT_EQ(k.thresholds[2], c.t2);
  }
}

// Each block row is classed from its own lines: the last row of 8, 17 or 20 lines and the
// single row of a rectangle 8 lines high.
TEST(NoiseBlock, LastBlockRowIsClassedFromItsOwnLines) {
  struct Case {
    uint32_t H;
    uint32_t last_row_start;
  };
  for (const Case c : {Case{8, 0}, Case{17, 16}, Case{20, 16}, Case{13, 8}, Case{5, 0}, Case{24, 16}}) {
    const uint32_t W = 16;
    // Plain planes. Dark neutral rows (Y 10, Cr = Cb = 128) above a skin-like last row.
    std::vector<uint8_t> img(size_t(W) * c.H * 3);
    for (uint32_t y = 0; y < c.H; ++y) {
      const bool last = y >= c.last_row_start;
      for (uint32_t x = 0; x < W; ++x) {
        uint8_t* p = &img[(size_t(y) * W + x) * 3];
        p[0] = last ? 100 : 10;
        p[1] = last ? 160 : 128;
        p[2] = last ? 110 : 128;
      }
    }
    NoiseFilterHandle* h = nullptr;
    ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
    ASSERT_EQ(NoiseFilterSetup(h, W, c.H, 100, 100, 3, kNoiseOrderBgr, kNoiseModeBlock), kNoiseOk);
    std::vector<uint8_t> out(img.size());
    uint32_t yi = 0, yo = 0;
    uint16_t bits = kNoiseInputTaken;
    while (yi < c.H) {
      bits = NoiseFilterProcessLine(h, &img[yi * W * 3], &out[yo * W * 3]);
      if (bits & kNoiseInputTaken) ++yi;
      if (bits & kNoiseOutputWritten) ++yo;
      if (!(bits & kNoiseInputTaken)) break;
    }
    const auto* windows = Rec<const uint8_t>(Rec<NoiseFilterRandom>(h->nfh_Random)->nfd_Windows);
    EXPECT_EQ(windows[0], 9) << "H " << c.H;
    EXPECT_EQ(windows[1], 9) << "H " << c.H;
    NoiseFilterDestroy(h);
  }
}

TEST(NoiseBlock, ColumnsAndTheirKernelsStayInsideTheLine) {
  // Widths around the kernel boundaries; a 4-byte pixel keeps its fourth byte.
  NoiseFilterHandle* h = nullptr;
  ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
  for (uint32_t W : {2u, 9u, 16u, 17u, 24u, 25u, 31u, 64u}) {
    for (uint32_t H : {2u, 9u, 30u}) {
      const std::vector<uint8_t> img = Noisy(W, H, W * 100 + H, 6, 4);
      const std::vector<uint8_t> out = Filter(h, img, W, H, kNoiseModeBlockYcc, 100, 4);
      for (size_t i = 0; i < img.size(); i += 4) ASSERT_EQ(out[i + 3], 0) << W;  // copy: left as it was
      // In place (output over the lines already taken) gives the copy's pixels.
      std::vector<uint8_t> inplace = img;
      h->nfh_Seed = kNoiseSeedStart;
      const std::vector<uint8_t> copy = Filter(h, img, W, H, kNoiseModeBlockYcc, 100, 4);
      h->nfh_Seed = kNoiseSeedStart;
      ASSERT_EQ(NoiseFilterSetup(h, W, H, 100, 100, 4, kNoiseOrderBgr, kNoiseModeBlockYcc), kNoiseOk);
      uint32_t yi = 0, yo = 0;
      uint16_t bits = kNoiseInputTaken;
      do {
        bits = NoiseFilterProcessLine(h, (bits & kNoiseInputTaken) ? &inplace[yi * W * 4] : nullptr,
                                      &inplace[yo * W * 4]);
        if (bits & kNoiseInputTaken) ++yi;
        if (bits & kNoiseOutputWritten) ++yo;
      } while (bits != kNoiseDone);
      NoiseFilterFinish(h);
      for (size_t i = 0; i < img.size(); i += 4) {
        ASSERT_EQ(std::memcmp(&inplace[i], &copy[i], 3), 0) << W << "x" << H << " at " << i;
        ASSERT_EQ(inplace[i + 3], img[i + 3]);
      }
    }
  }
  NoiseFilterDestroy(h);
}

TEST(NoiseBlock, GeneratorRepeatsPerPageAndContinuesAcrossRectangles) {
  const uint32_t W = 40, H = 24;
  const std::vector<uint8_t> img = Noisy(W, H, 5, 6);
  NoiseFilterHandle* page1 = nullptr;
  ASSERT_EQ(NoiseFilterCreate(&page1), kNoiseOk);
  const std::vector<uint8_t> first = Filter(page1, img, W, H, kNoiseModeBlockYcc);
  EXPECT_NE(page1->nfh_Seed, kNoiseSeedStart);
  const std::vector<uint8_t> second = Filter(page1, img, W, H, kNoiseModeBlockYcc);
  EXPECT_NE(first, img);
  EXPECT_NE(first, second);
  NoiseFilterDestroy(page1);
  NoiseFilterHandle* page2 = nullptr;
  ASSERT_EQ(NoiseFilterCreate(&page2), kNoiseOk);
  EXPECT_EQ(Filter(page2, img, W, H, kNoiseModeBlockYcc), first);
  NoiseFilterDestroy(page2);
}

// ---- filter mode ----

// Plain planes (byte 0 as Y, 1 as Cr, 2 as Cb), so the values below are the planes'.
std::vector<uint8_t> Flat(uint32_t W, uint32_t H, uint8_t y, uint8_t cr, uint8_t cb) {
  std::vector<uint8_t> img(size_t(W) * H * 3);
  for (size_t i = 0; i < img.size(); i += 3) {
    img[i] = y;
    img[i + 1] = cr;
    img[i + 2] = cb;
  }
  return img;
}

uint8_t* Px(std::vector<uint8_t>& img, uint32_t W, uint32_t x, uint32_t y) { return &img[(size_t(y) * W + x) * 3]; }

TEST(NoiseFilterMode, SpikeChromaStepAndNarrowRings) {
  NoiseFilterHandle* h = nullptr;
  ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
  const uint32_t W = 41, H = 41, cx = 20, cy = 20;
  // A +40 spike on a flat field: the spike becomes the background, its near neighbours + 2.
  std::vector<uint8_t> spike = Flat(W, H, 100, 128, 128);
  Px(spike, W, cx, cy)[0] = 140;
  std::vector<uint8_t> out = Filter(h, spike, W, H, kNoiseModeFilter);
  EXPECT_EQ(Px(out, W, cx, cy)[0], 100);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      EXPECT_EQ(Px(out, W, cx + dx, cy + dy)[0], 102) << dx << "," << dy;
    }
  }
  EXPECT_EQ(Px(out, W, cx + 5, cy)[0], 100);

  // A chroma step of 100 four pixels right of an even pixel: the 1-pixel near ring stands
  // in, and only far samples 11 and 13 lie across it: (14 c + 2 (c + 100)) / 16 = c + 12.
  std::vector<uint8_t> step = Flat(W, H, 100, 60, 128);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = cx + 4; x < W; ++x) Px(step, W, x, y)[1] = 160;
  }
  out = Filter(h, step, W, H, kNoiseModeFilter);
  EXPECT_EQ(Px(out, W, cx, cy)[1], 72);
  EXPECT_EQ(Px(out, W, cx, cy)[0], 100);
  EXPECT_EQ(Px(out, W, cx, cy)[2], 128);

  // Centre 100 in a field of 110: wide rings (set 1) take the median (110); at 600 % the near
  // ring is the centre nine times: (9 x 100 + 7 x 110) / 16 = 104.
  std::vector<uint8_t> dip = Flat(W, H, 110, 128, 128);
  Px(dip, W, cx, cy)[0] = 100;
  EXPECT_EQ(Px(out = Filter(h, dip, W, H, kNoiseModeFilter), W, cx, cy)[0], 110);
  EXPECT_EQ(Px(out = Filter(h, dip, W, H, kNoiseModeFilter, 600), W, cx, cy)[0], 104);
  NoiseFilterDestroy(h);
}

// Slots that only pass the call on: the line then takes the slot table for every pixel.
NoiseFetchFn g_slots[8];
template <int kSlot>
void Through(NoiseFilterKernel* k) {
  g_slots[kSlot](k);
}
void ThroughTheSlotTable(NoiseFilterHandle* h) {
  auto* k = Rec<NoiseFilterKernel>(h->nfh_Kernel);
  std::copy_n(k->nfk_Slots, 8, g_slots);
  const NoiseFetchFn through[8] = {Through<0>, Through<1>, Through<2>, Through<3>,
                                   Through<4>, Through<5>, Through<6>, Through<7>};
  std::copy_n(through, 8, k->nfk_Slots);
}

TEST(NoiseFilterMode, InteriorShortcutGivesWhatTheSlotsGive) {
  NoiseFilterHandle* h = nullptr;
  ASSERT_EQ(NoiseFilterCreate(&h), kNoiseOk);
  for (uint32_t percent : {100u, 600u}) {
    for (int spread : {6, 60, 200}) {
      SCOPED_TRACE(::testing::Message() << percent << " % spread " << spread);
      const uint32_t W = 57, H = 37;
      const std::vector<uint8_t> img = Noisy(W, H, 11 + spread, spread);
      EXPECT_EQ(Filter(h, img, W, H, kNoiseModeFilter, percent),
                Filter(h, img, W, H, kNoiseModeFilter, percent, 3, ThroughTheSlotTable));
    }
  }
  NoiseFilterDestroy(h);
}

TEST(NoiseFilterMode, MedianOfNineMatchesSorting) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    uint16_t s[17];
    const uint32_t spread = 1 + rng() % (round % 3 == 0 ? 3 : 256);  // many ties in a third
    for (uint16_t& v : s) v = uint16_t(rng() % spread);
    uint16_t sorted[9];
    std::copy_n(s, 9, sorted);
    std::sort(sorted, sorted + 9);
    ASSERT_EQ(NoiseFilterMedian9(s), sorted[4]) << round;
  }
}

// The rows of a planar image around pixel row y, as the line step gives them to the kernel.
struct Planar {
  uint32_t W, H;
  std::vector<std::vector<uint8_t>> lines;  // each W x 3, planar
};

Planar RandomPlanar(uint32_t W, uint32_t H, std::mt19937& rng, bool extremes) {
  Planar p{W, H, {}};
  for (uint32_t y = 0; y < H; ++y) {
    std::vector<uint8_t> line(size_t(W) * 3);
    for (uint8_t& v : line) v = extremes ? uint8_t((rng() % 2) * 255) : uint8_t(rng());
    p.lines.push_back(std::move(line));
  }
  return p;
}

TEST(NoiseFilterMode, EdgePixelsStayInRangeAndInsideTheImage) {
  std::mt19937 rng(9);
  for (uint32_t H = 2; H <= 20; H += 3) {
    for (uint32_t W = 2; W <= 20; W += 3) {
      for (uint32_t set : {1u, 2u}) {
        const Planar p = RandomPlanar(W, H, rng, (W + H) % 2 == 0);
        // Each row in its own exactly sized block, so ASan sees a read outside the image.
        std::vector<std::unique_ptr<uint8_t[]>> own;
        for (const auto& l : p.lines) {
          own.emplace_back(new uint8_t[l.size()]);
          std::memcpy(own.back().get(), l.data(), l.size());
        }
        NoiseFilterKernel k{};
        ASSERT_EQ(NoiseFilterKernelSetup(&k, W, H, set, 3), kNoiseOk);
        for (uint32_t y = 0; y < H; ++y) {
          std::fill_n(k.nfk_Rows, 17, nullptr);
          for (int r = 0; r < 17; ++r) {
            const int row = int(y) + r - 8;
            if (row >= 0 && row < int(H)) k.nfk_Rows[r] = own[row].get();
          }
          k.nfk_Y = y;
          for (uint32_t x = 0; x < W; ++x) {
            k.nfk_X = x;
            k.nfk_Parity = (x + y) % 2;
            uint8_t out[3];
            NoiseFilterPixelEdge(&k, out);
            for (int i = 0; i < 51; ++i) {
              if (i % 17 == 16) continue;  // the last far sample takes no part
              ASSERT_LE(k.nfk_Samples[i], 255) << W << "x" << H << " at " << x << "," << y << " sample " << i;
            }
          }
        }
      }
    }
  }
  NoiseFilterKernel bad{};
  EXPECT_EQ(NoiseFilterKernelSetup(&bad, 4, 4, 3, 3), kNoiseBadArgument);
}

TEST(NoiseFilterMode, TopLeftCornerDerivesFromItsOwnSide) {
  // Every sample outside row >= 0, column >= 0 of the corner would read outside; a distinct
  // value right and below shows the derived far samples come from there.
  std::mt19937 rng(4);
  for (int round = 0; round < 200; ++round) {
    const uint32_t W = 12, H = 12;
    const Planar p = RandomPlanar(W, H, rng, round % 2 == 0);
    NoiseFilterKernel k{};
    ASSERT_EQ(NoiseFilterKernelSetup(&k, W, H, 1 + round % 2, 3), kNoiseOk);
    std::fill_n(k.nfk_Rows, 17, nullptr);
    for (int r = 8; r < 17; ++r) k.nfk_Rows[r] = p.lines[r - 8].data();
    k.nfk_X = 0;
    k.nfk_Y = 0;
    k.nfk_Parity = 0;
    uint8_t out[3];
    NoiseFilterPixelEdge(&k, out);
    for (int i = 0; i < 51; ++i) ASSERT_LE(k.nfk_Samples[i], 255) << i;
    // Far samples that are raw copies (even chroma 10, 12, 13, 15) come from the pixel's own
    // row or column: the centre, since both reaches are 0 there, or below and right.
    const uint32_t cr = k.nfk_Samples[17 + 10];
    EXPECT_EQ(cr, p.lines[0][W]);  // raw sample at (0, -0): the centre's Cr
  }
}

}  // namespace
