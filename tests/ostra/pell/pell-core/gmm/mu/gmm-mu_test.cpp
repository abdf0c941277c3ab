/*
 * Exercises the MU allocator on two kinds of base: a GAM supplied by a fixture, and another GMM
 * allocator. The fixture keeps the current instance in mu, and its teardown deletes whatever is
 * still set there and then demands that the GAM holds no blocks. Tests that delete the instance
 * themselves therefore clear mu straight afterwards. Fixed cases pin sizes, in-place growth,
 * callbacks and report text, while the parameterised random test compares thousands of operations
 * with a map of live blocks.
 */
#include "ostra/pell/pell-core/gmm/gmm-mu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

constexpr uint64_t kBlock = kTestBlock;

struct MuOnGam : ::testing::Test {
  TapoGam tapo;
  // Members initialise in declaration order, so tapo has to stay above this line.
  GAM_Inst* gam = tapo.gam;
  GMM_Inst* mu = nullptr;

  void SetUp() override { ASSERT_NE(gam, nullptr); }
  void TearDown() override {
    if (mu != nullptr) GMM_delete(mu);
    EXPECT_EQ(gam_allocated(gam), 0u);
  }
  // Config fields not set here stay zero. The result overwrites mu, so an earlier instance must be
  // deleted before calling again; a failed create leaves null, which the teardown skips.
  GMM_Inst* make(uint64_t alignment, uint32_t channels = 1, uint64_t block = kBlock, const char* name = "test-mu") {
    GMM_MuConfig c{};
    c.gmc_Base = gam;
    c.gmc_ChannelCount = channels;
    c.gmc_BaseBlockSize = block;
    c.gmc_Alignment = alignment;
    c.gmc_Name = name;
    mu = GMM_mu_create(&c);
    return mu;
  }
  uint32_t gam_blocks() { return gam_allocated(gam); }
};

TEST_F(MuOnGam, BlockSizesFollowTheAlignment) {
  struct Case { uint64_t align, request, usable; };
  // Usable sizes sit 4 above a multiple of the alignment: at 16, a request of 100 is exactly
  // 6*16+4, while 101 needs 7*16+4 = 116. Requests of 0 and 1 both get 60 bytes, so a zero-byte
  // request still yields a real block.
  const Case kCases[] = {{1, 1, 60}, {16, 100, 100}, {16, 101, 116}, {8, 0, 60}, {8, 4096, 4100}};
  for (const Case& c : kCases) {
    ASSERT_NE(make(c.align), nullptr);
    void* p = GMM_alloc(mu, c.request, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GMM_alloc_size(mu, p), c.usable) << c.align << " " << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
    EXPECT_TRUE(GMM_is_ptr_valid(mu, p));
    EXPECT_TRUE(GMM_is_ptr_in_channel(mu, 0, p));
    GMM_free(mu, p);
    GMM_delete(mu);
    mu = nullptr;
  }
}

TEST_F(MuOnGam, SmallBlocksComeFromTheSpareAreaAndChunksGoBack) {
  ASSERT_NE(make(8, 1, 3 * kBlock), nullptr);
  EXPECT_STREQ(mu->gmm_KindTag, "MU");
  uint32_t record = gam_blocks();
  void* small = GMM_alloc(mu, 64, 0);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(gam_blocks(), record);  // served from the instance's own memory
  uint64_t usage = 0, obtained_before = 0, obtained = 0;
  GMM_current_alloc_count(mu, &usage, &obtained_before);
  // The base block size is 3 * kBlock, so one chunk raises the GAM count by 3. It must go back as
  // soon as its only block is freed, even though small is still live.
  void* big = GMM_alloc(mu, 8000, 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(gam_blocks(), record + 3);
  GMM_current_alloc_count(mu, &usage, &obtained);
  EXPECT_EQ(obtained, obtained_before + 3 * kBlock);
  GMM_free(mu, big);
  EXPECT_EQ(gam_blocks(), record);
  GMM_current_alloc_count(mu, &usage, &obtained);
  EXPECT_EQ(obtained, obtained_before);
  GMM_free(mu, small);
  EXPECT_TRUE(GMM_integrity_check(mu));
}

TEST_F(MuOnGam, ReallocInPlaceAndMoving) {
  ASSERT_NE(make(8), nullptr);
  auto* p = static_cast<uint8_t*>(GMM_alloc(mu, 200, 0));
  std::memset(p, 0x5A, 200);
  EXPECT_EQ(GMM_realloc(mu, p, 196), p);  // same block size
  // Taking is from the upper end of a range, so the free space sits below p: move it.
  auto* q = static_cast<uint8_t*>(GMM_alloc(mu, 200, 0));
  auto* r = static_cast<uint8_t*>(GMM_realloc(mu, q, 2000));
  ASSERT_NE(r, nullptr);
  GMM_free(mu, r);
  uint8_t* grown = static_cast<uint8_t*>(GMM_realloc(mu, p, 1000));
  ASSERT_NE(grown, nullptr);
  // All 200 bytes are compared although the last size asked for was 196; this relies on that
  // shrink having kept the same block.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(grown[i], 0x5A);
  EXPECT_EQ(GMM_realloc(mu, grown, 0), nullptr);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  uint64_t usage = 1;
  GMM_current_alloc_count(mu, &usage, nullptr);
  EXPECT_EQ(usage, 0u);
}

// Growing in place raises the watermark with the peak: it bounds every usage since its
// reset.
TEST_F(MuOnGam, GrowingInPlaceRaisesPeakAndWatermark) {
  ASSERT_NE(make(8), nullptr);
  auto* a = static_cast<uint8_t*>(GMM_alloc(mu, 200, 0));
  auto* b = static_cast<uint8_t*>(GMM_alloc(mu, 200, 0));
  ASSERT_LT(b, a);  // cut from the upper end: a lies above b
  GMM_free(mu, a);
  // With a already freed, only b counts at the reset. Growing b can only raise usage, so the
  // watermark must equal the final usage, while the peak may still remember a and b together and
  // is only bounded from below.
  GMM_reset_watermark(mu);
  EXPECT_EQ(GMM_realloc(mu, b, 400), b);  // grown into a's old space
  uint64_t usage = 0;
  GMM_current_alloc_count(mu, &usage, nullptr);
  EXPECT_EQ(GMM_watermark_alloc_count(mu), usage);
  EXPECT_GE(GMM_peak_alloc_count(mu), usage);
  GMM_free(mu, b);
}

// Context for both callbacks. The counts are not reset between requests, so the expectations are
// running totals.
struct Callbacks {
  int minimise = 0, fail = 0;
  uint8_t answer = 1;
};
uint8_t on_minimise(void* c, GMM_Inst*, uint64_t*) {
  auto* cb = static_cast<Callbacks*>(c);
  ++cb->minimise;
  return cb->answer;
}
void on_fail(void* c, GMM_Inst*) { ++static_cast<Callbacks*>(c)->fail; }

TEST_F(MuOnGam, MinimiseRetriesOnceAndFailureIsReportedOnce) {
  ASSERT_NE(make(8), nullptr);
  Callbacks cb;
  GMM_register_minimise(mu, on_minimise, &cb);
  GMM_register_alloc_fail(mu, on_fail, &cb);
  EXPECT_EQ(GMM_alloc(mu, UINT64_MAX - 7, 0), nullptr);  // overflow: at once
  EXPECT_EQ(cb.minimise, 0);
  EXPECT_EQ(cb.fail, 1);
  EXPECT_EQ(GMM_alloc(mu, uint64_t{1} << 50, 0), nullptr);  // the GAM refuses
  EXPECT_EQ(cb.minimise, 1);
  EXPECT_EQ(cb.fail, 2);
  // An answer of 0 changes neither count: a refused request still costs one minimise call and one
  // failure report.
  cb.answer = 0;
  EXPECT_EQ(GMM_alloc(mu, uint64_t{1} << 50, 0), nullptr);
  EXPECT_EQ(cb.minimise, 2);
  EXPECT_EQ(cb.fail, 3);
}

TEST_F(MuOnGam, DeleteReportsOutstandingBytesPerChannel) {
  ASSERT_NE(make(8, 4, kBlock, "leaky"), nullptr);
  // Neither pointer is kept, so both blocks are outstanding at the delete. By the size pattern
  // above, 88 rounds up to 11*8+4 = 92 and 500 is already 62*8+4; the reported figures are 12
  // more, 104 and 512. Channels 0 and 1 hold nothing and get no line.
  ASSERT_NE(GMM_alloc(mu, 88, 2), nullptr);  // a 100-byte block
  ASSERT_NE(GMM_alloc(mu, 500, 3), nullptr);
  GIO_std_streams_init();
  testing::internal::CaptureStderr();
  GMM_delete(mu);
  mu = nullptr;
  // Must run before the capture ends, or text still buffered in the stream would be missing from
  // the comparison.
  GIO_flush(GIO_std_err);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "GMM_LEAK_REPORT: Allocator leaky: Chan 2 104 bytes outstanding\n"
            "GMM_LEAK_REPORT: Allocator leaky: Chan 3 512 bytes outstanding\n");
  EXPECT_EQ(gam_blocks(), 0u);
}

TEST_F(MuOnGam, StatisticsShowTheGamAndItsChildren) {
  ASSERT_NE(make(8, 1, kBlock, "child-mu"), nullptr);
  ASSERT_NE(GMM_alloc(mu, 100, 0), nullptr);
  GIO_std_streams_init();
  testing::internal::CaptureStdout();
  GMM_print_statistics(gam, 1);
  GIO_flush(GIO_std_out);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GAM: \"TAPO-GAM\""), std::string::npos) << out;
  EXPECT_NE(out.find("  GMM: \"child-mu\""), std::string::npos) << out;
  // Releases the 100-byte block, so the delete in the teardown has nothing outstanding to report.
  GMM_free_all(mu);
}

TEST(MuOnGmm, ChunksComeFromAndGoBackToTheBaseAllocator) {
  GMM_MaConfig ma{};
  ma.gmc_ChannelCount = 1;
  GMM_Inst* heap = GMM_ma_create(&ma);
  ASSERT_NE(heap, nullptr);
  GMM_MuConfig c{};
  c.gmc_Base = heap;
  c.gmc_Name = "on-gmm";
  GMM_Inst* mu = GMM_mu_create_on_gmm(&c);
  ASSERT_NE(mu, nullptr);
  EXPECT_EQ(heap->gmm_ChildHead, &mu->gmm_OwnNode);
  uint64_t record = 0;
  // Measured once mu exists, so the baseline includes what mu itself took from the heap.
  GMM_current_alloc_count(heap, &record, nullptr);
  void* big = GMM_alloc(mu, 20000, 0);  // beyond the default 16384-byte chunk
  ASSERT_NE(big, nullptr);
  uint64_t with_chunk = 0;
  GMM_current_alloc_count(heap, &with_chunk, nullptr);
  EXPECT_GT(with_chunk, record + 20000);
  GMM_free(mu, big);
  uint64_t after = 0;
  GMM_current_alloc_count(heap, &after, nullptr);
  EXPECT_EQ(after, record);
  // The child goes before its base, since it returns memory to the heap and unlinks itself from
  // the heap's child list.
  GMM_delete(mu);
  EXPECT_EQ(heap->gmm_ChildHead, nullptr);
  GMM_delete(heap);
}

// Thousands of mixed operations on several channels against a model of the live
// blocks: contents survive, blocks never overlap, and everything goes back.
class MuRandom : public MuOnGam, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(MuRandom, MatchesAShadowModel) {
  constexpr uint32_t kChannels = 4;
  ASSERT_NE(make(GetParam(), kChannels), nullptr);
  struct Live { uint64_t size; uint8_t seed; uint32_t channel; };
  std::map<uintptr_t, Live> live;
  std::mt19937 rng(static_cast<uint32_t>(GetParam()));
  // Gives 1 to 256 bytes in 70% of cases, 256 to 4351 in 25% and 4096 to 69631 in 5%; never 0,
  // which would make realloc free the block.
  auto size_of = [&] {
    uint32_t k = rng() % 100;
    return uint64_t{k < 70 ? 1 + rng() % 256 : k < 95 ? 256 + rng() % 4096 : 4096 + rng() % 65536};
  };
  // Byte i holds seed + 31*i modulo 256: seed 250 gives 250, 25, 56. As 31 is odd, the pattern
  // repeats only after 256 bytes, so contents shifted by less than that are noticed.
  auto fill = [](uint8_t* p, uint64_t n, uint8_t seed) {
    for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 31);
  };
  auto check = [](const uint8_t* p, uint64_t n, uint8_t seed) {
    for (uint64_t i = 0; i < n; ++i)
      if (p[i] != static_cast<uint8_t>(seed + i * 31)) return false;
    return true;
  };
  // Only the two neighbours by address need checking, because the blocks in live are already
  // disjoint. With live blocks at 1000 (100 bytes) and 1200, a new one at 1100 may have 100 bytes
  // but not 101. The block under test must not be in live yet.
  auto no_overlap = [&](uintptr_t a, uint64_t n) {
    auto next = live.upper_bound(a);
    if (next != live.end() && next->first < a + n) return false;
    if (next == live.begin()) return true;
    auto prev = std::prev(next);
    return prev->first + prev->second.size <= a;
  };
  for (int step = 0; step < 6000; ++step) {
    // Half the steps allocate, three in ten free and two in ten reallocate, so the live set grows
    // by about one block every five steps.
    uint32_t op = rng() % 10;
    if (op < 5 || live.empty()) {
      uint64_t n = size_of();
      uint32_t channel = rng() % kChannels;
      auto* p = static_cast<uint8_t*>(GMM_alloc(mu, n, channel));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % GetParam(), 0u);
      ASSERT_GE(GMM_alloc_size(mu, p), n);
      ASSERT_TRUE(no_overlap(reinterpret_cast<uintptr_t>(p), n));
      auto seed = static_cast<uint8_t>(rng());
      fill(p, n, seed);
      live[reinterpret_cast<uintptr_t>(p)] = Live{n, seed, channel};
      continue;
    }
    auto it = live.begin();
    std::advance(it, rng() % live.size());
    auto* p = reinterpret_cast<uint8_t*>(it->first);
    Live l = it->second;
    ASSERT_TRUE(check(p, l.size, l.seed));
    ASSERT_TRUE(GMM_is_ptr_in_channel(mu, l.channel, p));
    // Erased before the realloc, because a block that stays in place would otherwise overlap its
    // own old entry. The copy in l outlives the iterator.
    live.erase(it);
    if (op < 8) {
      GMM_free(mu, p);
    } else {
      uint64_t n = size_of();
      auto* q = static_cast<uint8_t*>(GMM_realloc(mu, p, n));
      ASSERT_NE(q, nullptr);
      // Realloc keeps contents only up to the smaller of both sizes. The refill below then covers
      // the whole new size, and the model keeps the old channel, which later steps check.
      ASSERT_TRUE(check(q, std::min(n, l.size), l.seed));
      ASSERT_TRUE(no_overlap(reinterpret_cast<uintptr_t>(q), n));
      fill(q, n, l.seed);
      live[reinterpret_cast<uintptr_t>(q)] = Live{n, l.seed, l.channel};
    }
    if (step % 1000 == 0) {
      ASSERT_TRUE(GMM_integrity_check(mu));
    }
  }
  for (auto& [a, l] : live) {
    ASSERT_TRUE(check(reinterpret_cast<uint8_t*>(a), l.size, l.seed));
    GMM_free(mu, reinterpret_cast<void*>(a));
  }
  uint64_t usage = 1;
  GMM_current_alloc_count(mu, &usage, nullptr);
  EXPECT_EQ(usage, 0u);
  EXPECT_TRUE(GMM_integrity_check(mu));
  GMM_delete(mu);
  mu = nullptr;
  EXPECT_EQ(gam_blocks(), 0u);
  EXPECT_TRUE(gam->gam_IntegrityCheck(gam));
}

INSTANTIATE_TEST_SUITE_P(Alignments, MuRandom, ::testing::Values(1, 8, 16, 64));

}  // namespace
