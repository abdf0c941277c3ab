/*
 * Drives a correction context through creation, options, row gathering and merging, and checks the
 * integer hue, square root and bit count helpers against independent floating-point or
 * wide-integer results. A typical test takes a fresh context from Make, builds pixels with Bgr,
 * feeds them through Gather and reads the counters straight from the context. Where a call must
 * leave a context alone, Snapshot images taken before and after are compared. A successful merge
 * frees its source while a refused one leaves both contexts with their holders, so ownership
 * differs between the merge tests. Return codes seen here are 0 for success, -1 for a missing
 * bitmap and -2 for a bad context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/imaging/image_buffer.h"
#include "driver/imaging/photo_corr.h"
#include "tests/driver/imaging/photo_context.h"
#include "platform/win_base.h"

namespace {

// Copies the struct's raw bytes, so pointers compare by address and the blocks they point to, the
// occupancy bitmap among them, are not covered.
std::vector<uint8_t> Snapshot(const PhotoCorrContext* c) {
  const auto* p = reinterpret_cast<const uint8_t*>(c);
  return std::vector<uint8_t>(p, p + sizeof *c);
}

// Rows of B, G, R pixels.
std::vector<uint8_t> Bgr(std::initializer_list<std::array<int, 3>> rgb, int repeat = 1) {
  std::vector<uint8_t> row;
  for (int n = 0; n < repeat; ++n) {
    for (const auto& p : rgb) {
      // Callers list R, G, B but the bytes go out reversed: {200, 100, 50} is stored as 50, 100,
      // 200.
      row.push_back(static_cast<uint8_t>(p[2]));
      row.push_back(static_cast<uint8_t>(p[1]));
      row.push_back(static_cast<uint8_t>(p[0]));
    }
  }
  return row;
}

// The pixel count is the byte count over 3, narrowed to 16 bits, so a row must stay within 65,535
// pixels.
int16_t Gather(PhotoCorrContext* c, const std::vector<uint8_t>& bgr) {
  return PhotoCorrGatherStats(c, bgr.data(), static_cast<uint16_t>(bgr.size() / 3), 3, kPhotoPixelBGR);
}

// Counts distinct colour cells: equal pixels set the same bit, so a row of one colour yields 1.
// The bitmap is walked as 32-bit words and must be present.
int OccupancyBits(const PhotoCorrContext* c) {
  int n = 0;
  for (size_t w = 0; w < kPhotoOccupancyBytes / 4; ++w) n += PhotoCorrPopCount(c->occupancyBits[w]);
  return n;
}

TEST(ImageBufferDesc, ResetFreesOnceAndLeavesEmpty) {
  ImageBufferDesc d{};
  ResetImageBufferDesc(&d);  // empty: frees nothing
  EXPECT_TRUE(IsDescriptorEmpty(&d));
  ASSERT_TRUE(AllocImageBufferDesc(&d, 100));
  EXPECT_FALSE(IsDescriptorEmpty(&d));
  auto* p = static_cast<uint8_t*>(GetImageBufferData(&d));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);  // zero-filled
  ResetImageBufferDesc(&d);  // ASan reports a second free of the block
  EXPECT_TRUE(IsDescriptorEmpty(&d));
  // A reset descriptor has to be a valid argument for another reset, just as the zeroed one was at
  // the start.
  ResetImageBufferDesc(&d);
  EXPECT_TRUE(IsDescriptorEmpty(&d));
}

TEST(PhotoCorrContext, CreationState) {
  Context c = Make();
  EXPECT_EQ(c->magic, 0x5A50);
  EXPECT_EQ(c->state, 1);
  EXPECT_EQ(c->curveTopIndex, 255);
  EXPECT_EQ(c->sceneCode, 0);
  EXPECT_EQ(c->curveKind, 0);
  EXPECT_EQ(c->optionBlob, nullptr);
  EXPECT_NE(c->occupancyBits, nullptr);
  EXPECT_EQ(c->occupancyBits, GetImageBufferData(&c->occupancy));
  EXPECT_TRUE(IsDescriptorEmpty(&c->lut));
  for (const ImageBufferDesc& d : c->spare) EXPECT_TRUE(IsDescriptorEmpty(&d));
  // Setting options adds 2 to the state and keeps the created bit: 1 becomes 3. With no option
  // blob, all 16 bits of the mask are allowed.
  EXPECT_EQ(PhotoCorrSetOptions(c.get(), 0xA001, nullptr, 0), 0);
  EXPECT_EQ(c->state, 3);
  EXPECT_EQ(c->allowedMask, 65535);
  EXPECT_EQ(c->apply.options, 0xA001);
}

TEST(PhotoCorrContext, BadContextIsRefusedEverywhereAndChangesNothing) {
  struct Case {
    const char* name;
    void (*spoil)(PhotoCorrContext*);
  };
  const Case cases[] = {
      {"wrong magic", [](PhotoCorrContext* c) { c->magic = 0x5A51; }},
      {"created bit clear", [](PhotoCorrContext* c) { c->state = kPhotoCorrOptionsSet; }},
  };
  const std::vector<uint8_t> row = Bgr({{10, 100, 200}}, 30);
  EXPECT_EQ(PhotoCorrSetOptions(nullptr, 0, nullptr, 0), -2);
  EXPECT_EQ(PhotoCorrGatherStats(nullptr, row.data(), 30, 3, 0), -2);
  EXPECT_EQ(PhotoCorrDestroy(nullptr), -2);
  EXPECT_EQ(PhotoCorrAnalyse(nullptr), -2);
  EXPECT_EQ(PhotoCorrSecondStage(nullptr, 0), -2);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Context good = Make();
    Context bad = Make();
    // Saved because PhotoCorrDestroy refuses a spoiled context; the fields go back at the end of
    // the loop body so that the context can be released normally.
    const uint16_t magic = bad->magic, state = bad->state;
    k.spoil(bad.get());
    const std::vector<uint8_t> before = Snapshot(bad.get());
    const std::vector<uint8_t> good_before = Snapshot(good.get());
    EXPECT_EQ(PhotoCorrSetOptions(bad.get(), 0x8000, nullptr, 0), -2);
    EXPECT_EQ(PhotoCorrGatherStats(bad.get(), row.data(), 30, 3, 0), -2);
    // Merge has to check both arguments before it touches either: the good context is tried once
    // as destination and once as source, and must come out byte for byte the same.
    EXPECT_EQ(PhotoCorrMergeStats(good.get(), bad.get()), -2);
    EXPECT_EQ(PhotoCorrMergeStats(bad.get(), good.get()), -2);
    EXPECT_EQ(PhotoCorrAnalyse(bad.get()), -2);
    EXPECT_EQ(PhotoCorrSecondStage(bad.get(), 0), -2);
    // A refused destroy must not free the block, which the next line still reads.
    EXPECT_EQ(PhotoCorrDestroy(bad.get()), -2);
    EXPECT_EQ(Snapshot(bad.get()), before);
    EXPECT_EQ(Snapshot(good.get()), good_before);
    bad->magic = magic;
    bad->state = state;
  }
}

// Counters a row may change, read as one record for comparisons.
struct Counters {
  int32_t samples, coloured, flat, gray;
  uint16_t rows;
};
Counters CountersOf(const PhotoCorrContext* c) {
  // Values are matched to members by position. Four of the members share a type, so a swapped pair
  // would compile and give wrong comparisons.
  return {c->sampleCount, c->colouredCount, c->flatRunCount, c->grayCount, c->rowCount};
}

TEST(PhotoCorrGather, BlackAndWhiteRowsChangeOnlyTheCounts) {
  const std::vector<uint8_t> rows[] = {Bgr({{0, 0, 0}}, 40), Bgr({{255, 255, 255}}, 40),
                                       Bgr({{0, 0, 0}, {255, 255, 255}}, 20)};
  for (const auto& row : rows) {
    Context c = Make();
    std::vector<uint8_t> before = Snapshot(c.get());
    ASSERT_EQ(Gather(c.get(), row), 0);
    // A black or white pixel counts as a sample and its row as a row. With these two counters
    // cleared, the rest of the struct must equal the fresh state.
    c->sampleCount = 0;
    c->rowCount = 0;
    EXPECT_EQ(Snapshot(c.get()), before);
  }
  // Format 4: 0x7FFF is white, 0x8000 black (bit 15 is ignored).
  Context c = Make();
  const uint16_t words[] = {0x7FFF, 0xFFFF, 0x8000, 0x0000};
  std::vector<uint8_t> before = Snapshot(c.get());
  ASSERT_EQ(PhotoCorrGatherStats(c.get(), reinterpret_cast<const uint8_t*>(words), 4, 2, kPhotoPixel555), 0);
  EXPECT_EQ(c->sampleCount, 4);
  EXPECT_EQ(c->rowCount, 1);
  EXPECT_EQ(c->pixelFormat, 4);
  c->sampleCount = 0;
  c->rowCount = 0;
  // Gathering records the row's format in the context. The BGR rows above needed no such reset
  // because their format is 0, the starting value.
  c->pixelFormat = 0;
  EXPECT_EQ(Snapshot(c.get()), before);
}

TEST(PhotoCorrGather, RepeatedMidGrayRow) {
  Context c = Make();
  ASSERT_EQ(Gather(c.get(), Bgr({{128, 128, 128}}, 25)), 0);
  const Counters k = CountersOf(c.get());
  EXPECT_EQ(k.samples, 25);
  EXPECT_EQ(k.coloured, 25);
  EXPECT_EQ(k.flat, 2);  // 24 identical after the first: two runs of ten
  EXPECT_EQ(k.gray, 25);
  EXPECT_EQ(k.rows, 1);
  // All 25 equal pixels form one run, which is short enough to be added with its full length. The
  // luminance weights 5, 9 and 2 sum to 16, so a grey keeps its own value as level and has zero
  // colour differences.
  EXPECT_EQ(c->levelStats[128].shortRunHist, 25u);
  EXPECT_EQ(c->levelStats[128].shortRunMeanHist, 25u);
  EXPECT_EQ(c->levelStats[128].lumCount, 25u);
  EXPECT_EQ(c->levelStats[128].sumRY, 0);
  EXPECT_EQ(OccupancyBits(c.get()), 1);
  // Colour (32, 32, 32) of the 6-bit cube: bit (32 x 64 + 32) x 64 + 32.
  const uint32_t bit = (32 * 64 + 32) * 64 + 32;
  // 128 >> 2 is 32 in each channel, so the bit number is 133,152: bit 0 of word 4,161. Together
  // with the total of one bit above, this fixes the whole bitmap.
  EXPECT_EQ(c->occupancyBits[bit / 32], 1u << (bit % 32));
  // Count 25 samples every pixel (step 1): all at chroma 0.
  EXPECT_EQ(c->levelStats[0].chromaHist, 25u);
  // A pixel with zero chroma has no hue, so it enters the chroma histogram but no hue bin.
  for (uint32_t h : c->hueHist) EXPECT_EQ(h, 0u);
}

TEST(PhotoCorrGather, RunsAndBrightChroma) {
  struct Case {
    const char* name;
    std::vector<uint8_t> row;
    int level;           // luminance of the row's pixels
    uint32_t short_run;  // expected shortRunHist[level]
    uint32_t lum;        // expected lumCount[level]
  };
  // (250, 150, 250): Y = (1250 + 1350 + 500) >> 4 = 193, 57² + 57² = 6,498 < 20,000: in.
  // (255, 160, 20): Y = (1275 + 1440 + 40) >> 4 = 172, 83² + 152² = 29,993: left out.
  const Case cases[] = {
      {"48 equal", Bgr({{100, 100, 100}}, 48), 100, 48, 48},
      {"49 equal", Bgr({{100, 100, 100}}, 49), 100, 0, 49},
      {"60 equal", Bgr({{100, 100, 100}}, 60), 100, 0, 60},
      {"bright pale", Bgr({{250, 150, 250}}, 5), 193, 5, 5},
      {"bright strong", Bgr({{255, 160, 20}}, 5), 172, 5, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Context c = Make();
    ASSERT_EQ(Gather(c.get(), k.row), 0);
    // A run of 48 still counts as short and adds its length; at 49 the whole run drops out rather
    // than being cut to 48. The luminance count does not depend on run length.
    EXPECT_EQ(c->levelStats[k.level].shortRunHist, k.short_run);
    EXPECT_EQ(c->levelStats[k.level].lumCount, k.lum);
    if (k.lum == 0) {
      EXPECT_EQ(c->levelStats[k.level].sumRY, 0);
      EXPECT_EQ(c->colouredCount, 5);  // still counted everywhere else
      // The strong colour must land at its real chroma level and not at the top of the scale.
      EXPECT_EQ(c->levelStats[255].chromaHist, 0u);
      EXPECT_EQ(c->levelStats[173].chromaHist, 5u);  // root(29,993) = 173.2, the pixel's chroma
    }
  }
  // Alternating luminances make runs of one; each closes on the next pixel, whose mean
  // level ((R + G + B) / 3) takes the mean-level count.
  Context c = Make();
  ASSERT_EQ(Gather(c.get(), Bgr({{60, 60, 60}, {90, 90, 90}}, 3)), 0);
  EXPECT_EQ(c->levelStats[60].shortRunHist, 3u);
  EXPECT_EQ(c->levelStats[90].shortRunHist, 3u);
  // In 60, 90, 60, 90, 60, 90 the three 90s each close a run of 60, and the row's end closes the
  // last run under level 90, which makes 4. The second and third 60 close the other two.
  EXPECT_EQ(c->levelStats[90].shortRunMeanHist, 4u);  // closed by the 90s, and the row's end
  EXPECT_EQ(c->levelStats[60].shortRunMeanHist, 2u);  // closed by the 60s
  EXPECT_EQ(c->levelStats[255].shortRunMeanHist, 0u);
  EXPECT_EQ(c->flatRunCount, 0);
  // The last run goes by the row's last pixel, a skipped white one included.
  Context w = Make();
  // The white pixel ends the run of two and gives it mean level 255, although white itself adds
  // nothing to the level counts.
  ASSERT_EQ(Gather(w.get(), Bgr({{60, 60, 60}, {60, 60, 60}, {255, 255, 255}})), 0);
  EXPECT_EQ(w->levelStats[60].shortRunHist, 2u);
  EXPECT_EQ(w->levelStats[255].shortRunMeanHist, 2u);
}

TEST(PhotoCorrGather, ChromaAndHueAreSampledOnAGrid) {
  Context c = Make();
  // 162 pixels: step 162 / 81 + 1 = 3; row 0 is sampled, pixels 0, 3, ... (54 of them).
  // (200, 100, 50): Y = (1000 + 900 + 100) >> 4 = 125, R - Y = 75, B - Y = -75, chroma 106,
  // hue from +b towards +a: 135 degrees.
  const std::vector<uint8_t> row = Bgr({{200, 100, 50}}, 162);
  // The chroma is the root of 75² + 75² = 11,250, about 106.07, hence level 106.
  ASSERT_EQ(Gather(c.get(), row), 0);
  EXPECT_EQ(c->levelStats[106].chromaHist, 54u);
  EXPECT_EQ(c->hueHist[135], 54u);
  // The row's place on the grid comes from the context's rowCount, so the order of these calls
  // matters: rows 0 and 3 give 54 samples each, 108 in all, while sampleCount still takes every
  // pixel of the four rows.
  ASSERT_EQ(Gather(c.get(), row), 0);  // row 1: 1 mod 3, not sampled
  ASSERT_EQ(Gather(c.get(), row), 0);
  ASSERT_EQ(Gather(c.get(), row), 0);  // row 3: sampled again
  EXPECT_EQ(c->levelStats[106].chromaHist, 108u);
  EXPECT_EQ(c->rowCount, 4);
  EXPECT_EQ(c->sampleCount, 4 * 162);
  // A count past 32,767 gathers nothing at all.
  const std::vector<uint8_t> before = Snapshot(c.get());
  // The call reports success, yet even sampleCount and rowCount stay as they were.
  EXPECT_EQ(PhotoCorrGatherStats(c.get(), row.data(), 40000, 0, 0), 0);
  EXPECT_EQ(Snapshot(c.get()), before);
}

TEST(PhotoCorrMerge, AddsCountersOrsBitmapsKeepsRowCount) {
  Context dst = Make();
  ASSERT_EQ(Gather(dst.get(), Bgr({{128, 128, 128}}, 25)), 0);
  // Held as a raw pointer because the successful merge below frees it; an owning holder would
  // release it a second time.
  PhotoCorrContext* src = nullptr;
  ASSERT_EQ(PhotoCorrCreate(&src), 0);
  ASSERT_EQ(Gather(src, Bgr({{200, 100, 50}}, 30)), 0);
  ASSERT_EQ(Gather(src, Bgr({{200, 100, 50}}, 30)), 0);
  EXPECT_EQ(PhotoCorrMergeStats(dst.get(), src), 0);  // src is gone (ASan checks)
  // The source had two rows, but the destination keeps its own count of 1 while the samples add
  // up: 25 + 2 x 30 = 85.
  EXPECT_EQ(dst->rowCount, 1);
  EXPECT_EQ(dst->sampleCount, 85);
  EXPECT_EQ(dst->colouredCount, 85);
  EXPECT_EQ(dst->levelStats[125].lumCount, 60u);
  EXPECT_EQ(dst->levelStats[125].sumRY, 60 * 75);
  EXPECT_EQ(dst->levelStats[125].sumBY, 60 * -75);
  EXPECT_EQ(dst->levelStats[128].shortRunHist, 25u);
  // The two colours fall in cells (32, 32, 32) and (50, 25, 12), so the combined bitmap has two
  // bits.
  EXPECT_EQ(OccupancyBits(dst.get()), 2);
}

TEST(PhotoCorrMerge, MissingBitmapChangesNothing) {
  for (bool missing_in_dst : {false, true}) {
    Context dst = Make();
    Context src = Make();
    ASSERT_EQ(Gather(dst.get(), Bgr({{128, 128, 128}}, 25)), 0);
    ASSERT_EQ(Gather(src.get(), Bgr({{200, 100, 50}}, 30)), 0);
    // Done before the snapshots, since emptying the descriptor itself changes the struct.
    ResetImageBufferDesc(missing_in_dst ? &dst->occupancy : &src->occupancy);
    const std::vector<uint8_t> dst_before = Snapshot(dst.get()), src_before = Snapshot(src.get());
    // A refused merge does not take the source, so both contexts can stay in owning holders here.
    EXPECT_EQ(PhotoCorrMergeStats(dst.get(), src.get()), -1);
    EXPECT_EQ(Snapshot(dst.get()), dst_before);
    EXPECT_EQ(Snapshot(src.get()), src_before);
    // The snapshot bytes merely serve as one readable pixel; the missing bitmap decides the
    // result.
    EXPECT_EQ(PhotoCorrGatherStats(missing_in_dst ? dst.get() : src.get(), dst_before.data(), 1, 3, 0), -1);
  }
}

TEST(PhotoCorrHue, EdgeCasesAndTablePoints) {
  struct Case {
    int32_t a, b;
    int16_t hue;
  };
  // The angle runs from +b towards +a, and (0, 0) gives -100 for no hue. The other quadrants
  // mirror the first: 9 to 1 gives 84, hence 180 + 84 = 264, 180 - 84 = 96 and 360 - 84 = 276. A
  // result of 360 wraps to 0, as for (-1, 200).
  const Case cases[] = {{0, 0, -100}, {1, 0, 90},    {0, 1, 0},     {0, -1, 180}, {-1, 0, 270},
                        {-1, 1, 315}, {1, -1, 135},  {1, 1, 45},    {-1, -1, 225}, {1, 200, 0},
                        {-1, 200, 0}, {120, 1, 90},  {119, 1, 89},  {39, 1, 89},  {38, 1, 88},
                        {9, 1, 84},   {-9, -1, 264}, {9, -1, 96},   {-9, 1, 276}};
  for (const Case& k : cases) EXPECT_EQ(PhotoCorrHueAngle(k.a, k.b), k.hue) << k.a << ", " << k.b;
  // Each table point: a / b equals the ratio the entry stands for, exactly.
  struct Segment {
    // Entries first to end - 1 stand for the ratios base + (n - first) / den. The steps widen from
    // 1/64 to 1/2 as the ratio grows, because the angle then changes more slowly.
    int first, end, base, den;
  };
  const Segment segs[] = {{0, 64, 0, 64},    {64, 96, 1, 32},   {96, 112, 2, 16},
                          {112, 120, 3, 8},  {120, 124, 4, 4},  {124, 128, 5, 4},
                          {128, 130, 6, 2},  {130, 132, 7, 2},  {132, 134, 8, 2}};
  for (const Segment& s : segs) {
    for (int n = s.first; n < s.end; ++n) {
      const int32_t b = s.den * 3;
      // Builds the ratio without rounding. For n = 70: b = 96 and a = 96 + 18 = 114, so a / b = 1
      // + 6/32 = 1.1875, which is 49.9 degrees and is expected as 49.
      const int32_t a = s.base * b + (n - s.first) * 3;
      const long double deg = std::atan2(static_cast<long double>(a), static_cast<long double>(b)) * 180 / M_PIl;
      // Entry 64 is the ratio 1, exactly 45 degrees; it is pinned because a floating-point result
      // a hair below would floor to 44.
      const int expected = n == 64 ? 45 : static_cast<int>(std::floor(deg));
      EXPECT_EQ(PhotoCorrHueAngle(a, b), expected) << "entry " << n;
      EXPECT_EQ(PhotoCorrHueAngle(-a, -b), a == 0 ? 180 : 180 + expected) << "entry " << n;
    }
  }
}

TEST(PhotoCorrHue, FollowsAtan2WithinTwoDegrees) {
  std::mt19937 rng(31);
  auto check = [](int32_t a, int32_t b) {
    double deg = std::atan2(static_cast<double>(a), static_cast<double>(b)) * 180 / M_PI;
    // atan2 returns -180 to 180, while the hue runs from 0 to 359.
    if (deg < 0) deg += 360;
    const int16_t h = PhotoCorrHueAngle(a, b);
    ASSERT_GE(h, 0);
    ASSERT_LE(h, 359);
    double diff = std::fabs(h - deg);
    // Measures the short way round the circle: hue 0 against 359.7 degrees is 0.3 apart, not
    // 359.7.
    if (diff > 180) diff = 360 - diff;
    EXPECT_LE(diff, 2.0) << a << ", " << b;
  };
  std::uniform_int_distribution<int32_t> small(-400, 400);
  for (int i = 0; i < 20000; ++i) {
    const int32_t a = small(rng), b = small(rng);
    // The zero vector is left out because its answer, -100, would fail the range check.
    if (a != 0 || b != 0) check(a, b);
  }
  // Level sums of merged or shared contexts: |a| x 64 passes 32 bits.
  std::uniform_int_distribution<int32_t> big(-2000000000, 2000000000);
  for (int i = 0; i < 20000; ++i) {
    const int32_t a = big(rng), b = big(rng);
    if (a != 0 || b != 0) check(a, b);
  }
  // 320,000 x 106 x 64 = 2,170,880,000, just past the signed 32-bit limit. Scaling both sides
  // alike must not change the hue, which the comparison below checks.
  check(320000 * 106, 320000 * 161);  // a purple over a shared context's bands
  EXPECT_EQ(PhotoCorrHueAngle(320000 * 106, 320000 * 161),
            PhotoCorrHueAngle(106, 161));
}

// floor(sqrt(v)) exactly.
uint64_t ExactRoot(unsigned __int128 v) {
  // The floating-point root is only an estimate; the two loops then move r until r² <= v < (r +
  // 1)² holds in integers.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(v)));
  while (static_cast<unsigned __int128>(r) * r > v) --r;
  while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= v) ++r;
  return r;
}

// The root's six significant digits as an integer, and the count of integer digits.
void SixDigits(int32_t x, uint64_t* digits, int* int_digits) {
  const uint64_t whole = ExactRoot(static_cast<uint64_t>(x));
  int n = 1;
  for (uint64_t w = whole; w >= 10; w /= 10) ++n;
  *int_digits = n;
  // Each factor of 100 adds one decimal digit to the root. For x = 2, n is 1 and five factors give
  // 2 x 10^10, whose root is 141,421. Digits past the sixth are cut, not rounded.
  unsigned __int128 scaled = static_cast<uint64_t>(x);
  for (int i = n; i < 6; ++i) scaled *= 100;
  *digits = ExactRoot(scaled);
}

TEST(PhotoCorrIntSqrt, EdgeCases) {
  struct Case {
    int32_t x;
    uint16_t mode;
    int32_t root;
  };
  // Mode 0 rounds to the nearest integer, mode 1 returns the root times 1024, and mode 2 is
  // refused with -1. Zero and negative input give 0.
  const Case cases[] = {{2, 0, 1},         {2, 1, 1448},       {99, 0, 10},          {0, 1, 0},
                        {-5, 0, 0},        {4, 1, 2048},       {10000, 1, 102400},   {1, 0, 1},
                        {1, 1, 1024},      {160729088, 0, 12678}, {2147483647, 0, 46341},
                        {99999999, 0, 10000}, {100000000, 0, 10000}, {3, 2, -1}};
  for (const Case& k : cases) EXPECT_EQ(PhotoCorrIntSqrt(k.x, k.mode), k.root) << k.x << " mode " << k.mode;
}

TEST(PhotoCorrIntSqrt, MatchesExactRootsOverTheWholeRange) {
  std::mt19937 rng(7);
  std::vector<int32_t> xs;
  for (int32_t x = 1; x < 200000; ++x) xs.push_back(x);
  for (int e = 5; e <= 9; ++e) {
    // The upper bound grows tenfold per pass, so each magnitude gets its own draws; the last pass
    // uses the 32-bit maximum because 10^10 would not fit.
    std::uniform_int_distribution<int32_t> d(1, e == 9 ? 2147483647 : static_cast<int32_t>(std::pow(10, e + 1)));
    for (int i = 0; i < 100000; ++i) xs.push_back(d(rng));
  }
  for (uint32_t r = 1; r <= 46340; r += 7) {  // squares and their neighbours, halfway points
    const int64_t sq = int64_t{r} * r;
    // (r + 1/2)² is r² + r + 1/4, so r² + r must round down to r and r² + r + 1 up to r + 1.
    for (int64_t v : {sq - 1, sq, sq + 1, sq + r, sq + r + 1}) {
      // Drops the 0 that r = 1 gives for sq - 1; the digit model here is meant for positive input.
      if (v > 0 && v <= 2147483647) xs.push_back(static_cast<int32_t>(v));
    }
  }
  for (int32_t x : xs) {
    // Mode 0: round(sqrt(x)), i.e. the floor of sqrt(x) + 1/2 = floor of sqrt(4x) + 1, halved.
    const uint64_t root = ExactRoot(static_cast<uint64_t>(x));
    // Compares 4x with (2 x root + 1)² to stay in integers: x = 6 gives 24 < 25 and stays 2, x = 7
    // gives 28 >= 25 and becomes 3.
    const uint64_t rounded = (4 * static_cast<uint64_t>(x) >= (2 * root + 1) * (2 * root + 1)) ? root + 1 : root;
    ASSERT_EQ(PhotoCorrIntSqrt(x, 0), static_cast<int32_t>(rounded)) << x;
    // Mode 1: the six significant digits times 1024, rounded at the last kept place.
    uint64_t digits = 0;
    int n = 0;
    SixDigits(x, &digits, &n);
    uint64_t pow_k = 1;
    for (int i = 0; i < 6 - n; ++i) pow_k *= 10;
    const uint64_t scaled = digits * 1024;
    // The first decimal decides the rounding. For x = 3: 173,205 x 1024 = 177,361,920, over 10^5
    // is 1773.6, so 1774 is expected.
    const uint64_t expected = scaled / pow_k + ((scaled * 10 / pow_k) % 10 >= 5 ? 1 : 0);
    ASSERT_EQ(PhotoCorrIntSqrt(x, 1), static_cast<int32_t>(expected)) << x;
    const double exact = std::sqrt(static_cast<double>(x)) * 1024;
    // Cutting after six digits loses less than 10^(n - 6) of the root, scaled here by 1024; the
    // extra 1 covers the final rounding.
    ASSERT_LE(std::fabs(PhotoCorrIntSqrt(x, 1) - exact), 1024.0 * std::pow(10.0, n - 6) + 1) << x;
  }
}

TEST(PhotoCorrPopCount, Values) {
  struct Case {
    uint32_t v;
    uint16_t n;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 32}, {0xF0F00F0Fu, 16}, {0x12345678u, 13}};
  for (const Case& k : cases) EXPECT_EQ(PhotoCorrPopCount(k.v), k.n) << k.v;
}

}  // namespace
