// The linear allocator on each of its bases: hand-computed placements, a shadow model of
// every block over random runs, and a base refusing each request in turn.
#include "ostra/pell/pell-core/gmm/gmm-ul.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/ostra/pell/pell-core/gmm/gmm-base-fixture.h"

namespace {

constexpr uint64_t kBlock = 4096;

enum class Base { kFixed, kGmm, kGam };
const char* name_of(Base b) { return b == Base::kFixed ? "fixed" : b == Base::kGmm ? "GMM" : "GAM"; }

// One allocator on one base, and the bytes its base holds for it.
struct Ul {
  Base kind;
  RefusingGam gam{kBlock, 1024};
  HeapBase heap;
  std::vector<uint8_t> buffer;
  GMM_Inst* ul = nullptr;
  FailCount fails;

  Ul(Base k, uint64_t chunk, uint64_t fixed_bytes = 1 << 16) : kind(k) {
    GMM_UlConfig c{k == Base::kGam ? static_cast<void*>(&gam.gam) : heap.gmm, chunk, 0};
    if (k == Base::kFixed) {
      buffer.assign(fixed_bytes, 0);
      ul = GMM_ul_create_on_fixed(buffer.data(), buffer.size());
    } else {
      ul = GMM_ul_create(&c, k == Base::kGam ? kGmmUlOnGam : kGmmUlOnGmm);
    }
    if (ul != nullptr) GMM_register_alloc_fail(ul, FailCount::on_fail, &fails);
  }
  ~Ul() {
    if (ul != nullptr) GMM_delete(ul);
  }
  uint64_t obtained() {
    uint64_t o = 0;
    GMM_current_alloc_count(ul, nullptr, &o);
    return o;
  }
  // What the base holds for the allocator, instance included, as the base counts it.
  uint64_t base_bytes() {
    if (kind == Base::kGam) return uint64_t{gam.in_use()} * kBlock;
    uint64_t usage = 0;
    GMM_current_alloc_count(heap.gmm, &usage, nullptr);
    return usage - 504;  // MA's fixed allowance for itself
  }
};

TEST(GmmUl, PlacementsAndChunksAsHandComputed) {
  {
    Ul u(Base::kGmm, 4096);
    ASSERT_NE(u.ul, nullptr);
    EXPECT_STREQ(u.ul->gmm_KindTag, "UL");
    EXPECT_STREQ(u.ul->gmm_Name, "GMM-UL on GMM");
    auto* a = static_cast<uint8_t*>(GMM_alloc(u.ul, 5, 0));
    auto* b = static_cast<uint8_t*>(GMM_alloc(u.ul, 7, 0));
    auto* c = static_cast<uint8_t*>(GMM_alloc(u.ul, 1, 0));
    EXPECT_EQ(b, a + 5);
    EXPECT_EQ(c, a + 12);
    EXPECT_EQ(u.obtained(), 4096u);
    ASSERT_NE(GMM_alloc(u.ul, 5000, 0), nullptr);  // 5024 rounded up to the chunk size
    EXPECT_EQ(u.obtained(), 4096u + 8192u);
    GMM_free(u.ul, a);  // changes nothing
    uint64_t usage = 0;
    GMM_current_alloc_count(u.ul, &usage, nullptr);
    EXPECT_EQ(usage, 5u + 7 + 1 + 5000);
    EXPECT_EQ(GMM_peak_alloc_count(u.ul), usage);
    EXPECT_EQ(GMM_alloc_size(u.ul, a), 0u);
  }
  struct GamCase {
    uint64_t chunk, request, blocks;  // blocks of the chunk taken for the request
  };
  for (const GamCase& c : {GamCase{0, 5000, 2}, GamCase{0, 100, 1}, GamCase{4096, 5000, 2}, GamCase{1, 8000, 2}}) {
    Ul u(Base::kGam, c.chunk);
    ASSERT_NE(u.ul, nullptr) << c.chunk;
    EXPECT_STREQ(u.ul->gmm_Name, "GMM-UL on GAM");
    EXPECT_TRUE(GMM_is_ptr_valid(u.ul, u.ul));  // the instance lives in its first chunk
    const uint32_t before = u.gam.in_use();
    // A request that does not fit the first chunk's rest takes a new one, of whole blocks.
    auto* p = static_cast<uint8_t*>(GMM_alloc(u.ul, c.request, 0));
    ASSERT_NE(p, nullptr);
    if (u.gam.in_use() != before) {
      EXPECT_EQ(u.gam.in_use() - before, c.blocks) << c.request;
    }
    std::memset(p, 0xAB, c.request);  // AddressSanitizer: all of it lies in the chunk
    EXPECT_EQ(u.obtained(), u.base_bytes());
  }
}

TEST(GmmUl, FixedBufferServesUntilItsBytesAreUsed) {
  std::vector<uint8_t> buffer(4096 + 32);
  for (size_t off : {size_t{0}, size_t{3}, size_t{8}}) {
    GMM_Inst* ul = GMM_ul_create_on_fixed(buffer.data() + off, 4096);
    ASSERT_NE(ul, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ul) % 16, 0u) << off;
    FailCount fails;
    GMM_register_alloc_fail(ul, FailCount::on_fail, &fails);
    uint64_t obtained = 0;
    GMM_current_alloc_count(ul, nullptr, &obtained);
    const uint64_t room = obtained - kGmmUlChunkHeader;
    EXPECT_EQ(obtained, 4096 - (reinterpret_cast<uintptr_t>(ul) - reinterpret_cast<uintptr_t>(buffer.data() + off)) -
                            GMM_ul_instance_size());
    uint64_t served = 0;
    while (GMM_alloc(ul, 100, 0) != nullptr) served += 100;
    EXPECT_EQ(served, room / 100 * 100);
    EXPECT_EQ(fails.calls, 1);
    EXPECT_NE(GMM_alloc(ul, room - served, 0), nullptr);  // the exact rest still fits
    GMM_delete(ul);  // the buffer stays the caller's
  }
  EXPECT_EQ(GMM_ul_create_on_fixed(nullptr, 4096), nullptr);
  EXPECT_EQ(GMM_ul_create_on_fixed(buffer.data() + 1, GMM_ul_instance_size() + kGmmUlChunkHeader), nullptr);
  EXPECT_EQ(GMM_ul_create_on_fixed(buffer.data(), 10), nullptr);
  EXPECT_NE(GMM_ul_create_on_fixed(buffer.data(), GMM_ul_instance_size() + kGmmUlChunkHeader), nullptr);
}

TEST(GmmUl, SizesThatWouldWrapFailAtOnce) {
  for (Base b : {Base::kFixed, Base::kGmm, Base::kGam}) {
    Ul u(b, 4096);
    ASSERT_NE(u.ul, nullptr) << name_of(b);
    const uint64_t before = u.base_bytes();
    for (uint64_t size : {UINT64_MAX, UINT64_MAX - 23, UINT64_MAX - 4095}) {
      const int calls = u.fails.calls;
      EXPECT_EQ(GMM_alloc(u.ul, size, 0), nullptr) << name_of(b) << " " << size;
      EXPECT_EQ(u.fails.calls, calls + 1) << name_of(b) << " " << size;
      EXPECT_EQ(GMM_realloc(u.ul, nullptr, size), nullptr);
    }
    EXPECT_EQ(u.base_bytes(), before) << name_of(b);
    // After the refusals the allocator still serves.
    EXPECT_NE(GMM_alloc(u.ul, 10, 0), nullptr) << name_of(b);
  }
  // Bases that cannot work.
  RefusingGam gam(kBlock, 4);
  GMM_UlConfig bad_channel{&gam.gam, 0, 255};
  EXPECT_EQ(GMM_ul_create_on_gam(&bad_channel), nullptr);
  GMM_UlConfig no_base{nullptr, 0, 0};
  EXPECT_EQ(GMM_ul_create_on_gmm(&no_base), nullptr);
  EXPECT_EQ(GMM_ul_create_on_gam(nullptr), nullptr);
  EXPECT_EQ(gam.in_use(), 0u);
}

TEST(GmmUl, ReallocCopiesWhatItCanAndRefusesForeignBlocks) {
  Ul u(Base::kGmm, 256);
  auto* a = static_cast<uint8_t*>(GMM_alloc(u.ul, 10, 0));
  std::memcpy(a, "0123456789", 10);
  auto* b = static_cast<uint8_t*>(GMM_realloc(u.ul, a, 20));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, a + 10);
  EXPECT_EQ(std::memcmp(b, "0123456789", 10), 0);  // the gap bounds the copy
  auto* c = static_cast<uint8_t*>(GMM_realloc(u.ul, nullptr, 8));  // null: an allocation
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, b + 20);
  uint8_t foreign[16] = {};
  const int calls = u.fails.calls;
  EXPECT_EQ(GMM_realloc(u.ul, foreign, 8), nullptr);
  EXPECT_EQ(u.fails.calls, calls + 1);
  EXPECT_EQ(GMM_realloc(u.ul, a, 0), nullptr);
}

// Random runs against a model of the live blocks: every block keeps its bytes, no two
// blocks overlap, and usage and obtained equal the model's sums.
TEST(GmmUl, ShadowModelOnEveryBase) {
  for (Base b : {Base::kFixed, Base::kGmm, Base::kGam}) {
    for (uint64_t chunk : {uint64_t{0}, uint64_t{1000}, uint64_t{4096}}) {
      SCOPED_TRACE(std::string(name_of(b)) + " chunk " + std::to_string(chunk));
      Ul u(b, chunk, 1 << 20);
      ASSERT_NE(u.ul, nullptr);
      std::mt19937_64 rng(chunk + static_cast<uint64_t>(b));
      struct Live {
        uint64_t size;
        uint8_t fill;
      };
      std::map<uint8_t*, Live> live;
      // On a GAM the instance is the allocator's own first block.
      uint64_t allocated = b == Base::kGam ? GMM_ul_instance_size() : 0;
      const uint64_t instance_bytes = b == Base::kGmm ? GMM_ul_instance_size() : 0;
      auto check_block = [](uint8_t* p, const Live& l) {
        for (uint64_t i = 0; i < l.size; ++i)
          if (p[i] != static_cast<uint8_t>(l.fill + i)) return false;
        return true;
      };
      for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        uint64_t size = rng() % (rng() % 16 == 0 ? 20000 : 300);
        if (op == 9) size = UINT64_MAX - rng() % 24;  // size + 24 wraps
        uint8_t* p = nullptr;
        if (op < 6 || op == 9) {
          p = static_cast<uint8_t*>(op % 2 == 0 ? GMM_alloc(u.ul, size, 0) : GMM_calloc(u.ul, size, 0));
          if (op == 9) {
            ASSERT_EQ(p, nullptr);
            continue;
          }
          if (p == nullptr) {
            ASSERT_EQ(b, Base::kFixed);  // only the fixed buffer runs out here
            continue;
          }
          if (op % 2 == 1) {
            for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
          }
          allocated += size;
        } else if (op < 8 && !live.empty()) {
          auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
          if (size == 0) size = 1;
          p = static_cast<uint8_t*>(GMM_realloc(u.ul, it->first, size));
          if (p == nullptr) {
            ASSERT_EQ(b, Base::kFixed);
            continue;
          }
          // The old block stays where it was; the new one starts with its bytes.
          const uint64_t kept = std::min(size, it->second.size);
          for (uint64_t i = 0; i < kept; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(it->second.fill + i));
          allocated += size;
        } else {
          if (!live.empty()) GMM_free(u.ul, live.begin()->first);
          continue;
        }
        const Live l{size, static_cast<uint8_t>(rng())};
        for (uint64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(l.fill + i);
        if (size != 0) {
          auto next = live.lower_bound(p);
          ASSERT_TRUE(next == live.end() || p + size <= next->first) << step;
          ASSERT_TRUE(next == live.begin() || std::prev(next)->first + std::prev(next)->second.size <= p) << step;
          live[p] = l;
        }
        uint64_t usage = 0, obtained = 0;
        GMM_current_alloc_count(u.ul, &usage, &obtained);
        ASSERT_EQ(usage, allocated) << step;
        if (b != Base::kFixed) {
          ASSERT_EQ(obtained + instance_bytes, u.base_bytes()) << step;
        }
        ASSERT_TRUE(GMM_integrity_check(u.ul));
      }
      for (auto& [p, l] : live) ASSERT_TRUE(check_block(p, l));
      GMM_delete(u.ul);
      u.ul = nullptr;
      EXPECT_EQ(u.base_bytes(), 0u);
    }
  }
}

// The base refuses its k-th request, for every k of a creation and a short run: each
// refusal gives null and one failure callback, and delete leaves the base empty.
TEST(GmmUl, ABaseRefusingEachRequestInTurn) {
  const uint64_t sizes[] = {100, 5000, 10, 9000, 4000, 1};
  for (Base b : {Base::kGmm, Base::kGam}) {
    for (int64_t k = 1; k <= 8; ++k) {
      SCOPED_TRACE(std::string(name_of(b)) + " refusing request " + std::to_string(k));
      RefusingGam gam(kBlock, 64);
      HeapBase heap;
      gam.refuse_from = k;
      heap.heap.left = k - 1;
      GMM_UlConfig c{b == Base::kGam ? static_cast<void*>(&gam.gam) : heap.gmm, 4096, 0};
      GMM_Inst* ul = GMM_ul_create(&c, b == Base::kGam ? kGmmUlOnGam : kGmmUlOnGmm);
      if (ul == nullptr) {
        EXPECT_EQ(k, 1);
        EXPECT_EQ(gam.in_use(), 0u);
        EXPECT_EQ(heap.blocks(), 0);
        continue;
      }
      FailCount fails;
      GMM_register_alloc_fail(ul, FailCount::on_fail, &fails);
      for (uint64_t size : sizes) {
        const int before = fails.calls;
        void* p = GMM_alloc(ul, size, 0);
        EXPECT_EQ(fails.calls, before + (p == nullptr ? 1 : 0));
      }
      GMM_delete(ul);
      EXPECT_EQ(gam.in_use(), 0u);
      EXPECT_EQ(heap.blocks(), 0);
    }
  }
}

}  // namespace
