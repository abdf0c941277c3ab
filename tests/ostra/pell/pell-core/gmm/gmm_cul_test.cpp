// The Large Cyclic allocator: its rules as hand-worked cases, random runs on every
// variant against a model of the live blocks, and bases refusing each request in turn.
#include "ostra/pell/pell-core/gmm/gmm-cul.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "ostra/pell/pell-core/gmm/gmm-ul.h"
#include "tests/ostra/pell/pell-core/gmm/gmm-base-fixture.h"

namespace {

constexpr uint64_t kBlock = 4096;

enum class Variant { kGam, kGmm, kFixed };
const char* name_of(Variant v) { return v == Variant::kGam ? "GAM" : v == Variant::kGmm ? "GMM" : "fixed"; }

uint64_t usage_of(GMM_Inst* g) {
  uint64_t u = 0;
  GMM_current_alloc_count(g, &u, nullptr);
  return u;
}
uint64_t obtained_of(GMM_Inst* g) {
  uint64_t o = 0;
  GMM_current_alloc_count(g, nullptr, &o);
  return o;
}

// One allocator and its base.
struct Cl {
  Variant variant;
  RefusingGam gam{kBlock, 2048};
  HeapBase heap;
  std::vector<uint8_t> buffer;
  GMM_Inst* cl = nullptr;
  FailCount fails;

  Cl(Variant v, uint64_t alignment, uint16_t slots, uint64_t threshold, uint8_t ignore_free, uint64_t region = 0,
     uint64_t fixed_bytes = 1 << 18)
      : variant(v) {
    if (v == Variant::kFixed) {
      buffer.assign(fixed_bytes, 0);
      GMM_CulFixedConfig c{};
      GMM_cul_fixed_config_defaults(&c);
      c.gcf_Alignment = alignment;
      c.gcf_Slots = slots;
      c.gcf_IgnoreFree = ignore_free;
      c.gcf_RegionSize = region;
      c.gcf_Name = "fixed";
      c.gcf_Buffer = buffer.data();
      c.gcf_BufferSize = buffer.size();
      cl = GMM_cul_create_on_fixed(&c);
    } else {
      GMM_CulConfig c{};
      GMM_cul_config_defaults(&c);
      c.gcc_Alignment = alignment;
      c.gcc_Slots = slots;
      c.gcc_Threshold = threshold;
      c.gcc_IgnoreFree = ignore_free;
      c.gcc_RegionSize = region;
      c.gcc_Name = "cl";
      c.gcc_Base = v == Variant::kGam ? static_cast<void*>(&gam.gam) : heap.gmm;
      cl = v == Variant::kGam ? GMM_cul_create(&c) : GMM_cul_create_on_gmm(&c);
    }
    if (cl != nullptr) GMM_register_alloc_fail(cl, FailCount::on_fail, &fails);
  }
  ~Cl() {
    if (cl != nullptr) GMM_delete(cl);
  }
  uint64_t base_bytes() {
    if (variant == Variant::kGam) return uint64_t{gam.in_use()} * kBlock;
    if (variant == Variant::kGmm) return usage_of(heap.gmm) - 504;
    return 0;
  }
  bool base_empty() { return variant != Variant::kGam ? heap.blocks() == 0 : gam.in_use() == 0; }
};

TEST(GmmCul, SlotsTurnAndTheLastBlockRollsBack) {
  Cl c(Variant::kGam, 8, 4, 2048, 0);
  ASSERT_NE(c.cl, nullptr);
  EXPECT_STREQ(c.cl->gmm_KindTag, "CL");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.cl) % 16, 0u);
  uint8_t* first[5];
  for (auto& p : first) ASSERT_NE(p = static_cast<uint8_t*>(GMM_alloc(c.cl, 24, 0)), nullptr);
  // Four regions, then the first again, right behind its first block.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_GT(first[i] > first[j] ? first[i] - first[j] : first[j] - first[i], 512);
  EXPECT_EQ(first[4], first[0] + 32);  // 24 bytes, the next size word, aligned to 8
  EXPECT_EQ(GMM_alloc_size(c.cl, first[4]), 24u);
  const uint64_t used = usage_of(c.cl);
  GMM_free(c.cl, first[1]);  // still the last block of slot 1: rolled back
  EXPECT_EQ(usage_of(c.cl), used - 32);
  GMM_free(c.cl, first[0]);  // not the last of slot 0 any more
  EXPECT_EQ(usage_of(c.cl), used - 32);
  auto* p = static_cast<uint8_t*>(GMM_alloc(c.cl, 100, 0));  // slot 1 again
  EXPECT_EQ(p, first[1]);
  // Large blocks: to the child, its size reported, given back by free.
  auto* big = static_cast<uint8_t*>(GMM_alloc(c.cl, 3000, 0));
  ASSERT_NE(big, nullptr);
  EXPECT_GE(GMM_alloc_size(c.cl, big), 3000u);
  EXPECT_TRUE(GMM_is_ptr_valid(c.cl, big));
  const uint64_t with_big = usage_of(c.cl);
  GMM_free(c.cl, big);
  EXPECT_LT(usage_of(c.cl), with_big);
  // After free all the instance stays in slot 0's region and slot 0 serves first.
  GMM_free_all(c.cl);
  EXPECT_EQ(usage_of(c.cl), 0u);
  EXPECT_EQ(GMM_alloc(c.cl, 24, 0), first[0]);
  EXPECT_TRUE(GMM_integrity_check(c.cl));
}

TEST(GmmCul, AFullRegionIsReplacedWhereTheLeastRoomIs) {
  Cl c(Variant::kGmm, 8, 3, kGmmCulNoThreshold, 0, 1024);
  ASSERT_NE(c.cl, nullptr);
  // Slot 0 keeps the record: it has the least room from the start.
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(static_cast<uint8_t*>(GMM_alloc(c.cl, 16, 0)));
  const uint64_t obtained = obtained_of(c.cl);
  // Slot 0 is current and cannot take 900 bytes: a new region replaces the slot with
  // the least room, and the old one stays until free all.
  auto* big = static_cast<uint8_t*>(GMM_alloc(c.cl, 900, 0));
  ASSERT_NE(big, nullptr);
  EXPECT_GT(obtained_of(c.cl), obtained);
  for (uint8_t* b : blocks) EXPECT_TRUE(GMM_is_ptr_valid(c.cl, b));
  std::memset(big, 1, 900);
  const uint64_t before = c.base_bytes();
  GMM_free_all(c.cl);
  EXPECT_LT(c.base_bytes(), before);  // the retired region went back
  EXPECT_EQ(obtained_of(c.cl), obtained);
}

TEST(GmmCul, IgnoredFreesConfigurationsAndTheFixedRecord) {
  {
    Cl c(Variant::kGam, 8, 4, 2048, 1);
    auto* p = GMM_alloc(c.cl, 40, 0);
    const uint64_t used = usage_of(c.cl);
    GMM_free(c.cl, p);
    EXPECT_EQ(usage_of(c.cl), used);
  }
  struct Case {
    Variant v;
    uint64_t alignment;
    uint16_t slots;
    bool made;
  };
  for (const Case& k : {Case{Variant::kGam, 3, 4, false}, Case{Variant::kGmm, 3, 4, false},
                        Case{Variant::kFixed, 6, 4, false}, Case{Variant::kGam, 8, 0, false},
                        Case{Variant::kFixed, 8, 0, false}, Case{Variant::kGmm, 0, 1, true},
                        Case{Variant::kGam, 64, 2, true}}) {
    Cl c(k.v, k.alignment, k.slots, 2048, 0);
    EXPECT_EQ(c.cl != nullptr, k.made) << name_of(k.v) << " " << k.alignment << " " << k.slots;
    if (c.cl == nullptr) {
      EXPECT_TRUE(c.base_empty());
    }
  }
  // 10,000 bytes in 4 slots: regions of 2,500 bytes, the record still 16-aligned.
  for (size_t off : {size_t{0}, size_t{4}, size_t{12}}) {
    std::vector<uint8_t> buffer(10000 + 16);
    GMM_CulFixedConfig f{};
    GMM_cul_fixed_config_defaults(&f);
    f.gcf_Buffer = buffer.data() + off;
    f.gcf_BufferSize = 10000;
    GMM_Inst* g = GMM_cul_create_on_fixed(&f);
    ASSERT_NE(g, nullptr) << off;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g) % 16, 0u) << off;
    EXPECT_NE(GMM_alloc(g, 100, 0), nullptr);
    GMM_delete(g);
  }
}

TEST(GmmCul, SizesThatWouldWrapFailAtOnce) {
  for (Variant v : {Variant::kGam, Variant::kGmm, Variant::kFixed}) {
    for (uint64_t threshold : {uint64_t{2048}, kGmmCulNoThreshold}) {
      Cl c(v, 64, 2, threshold, 0);
      ASSERT_NE(c.cl, nullptr);
      const uint64_t base = c.base_bytes();
      for (uint64_t size : {UINT64_MAX, UINT64_MAX - 16, UINT64_MAX - 40 - 62}) {
        const int calls = c.fails.calls;
        EXPECT_EQ(GMM_alloc(c.cl, size, 0), nullptr) << name_of(v) << " " << size;
        EXPECT_EQ(c.fails.calls, calls + 1);
      }
      auto* p = GMM_alloc(c.cl, 10, 0);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(GMM_realloc(c.cl, p, UINT64_MAX - 8), nullptr);
      EXPECT_EQ(c.base_bytes(), base) << name_of(v);
      // A block no region or child holds is refused without copying from it.
      uint8_t foreign[64] = {};
      const int calls = c.fails.calls;
      EXPECT_EQ(GMM_realloc(c.cl, foreign + 32, 16), nullptr) << name_of(v) << " " << threshold;
      EXPECT_EQ(c.fails.calls, calls + 1);
      EXPECT_NE(GMM_realloc(c.cl, nullptr, 16), nullptr);  // null: an allocation
    }
  }
}

// Random runs: every live block keeps its bytes, none overlap, every address respects
// the alignment, usage moves by exactly a block's span, and peak and watermark bound it.
TEST(GmmCul, ShadowModelOnEveryVariant) {
  struct Setup {
    Variant v;
    uint64_t threshold;
    uint8_t ignore_free;
    uint64_t alignment;
  };
  std::vector<Setup> setups;
  for (Variant v : {Variant::kGam, Variant::kGmm, Variant::kFixed})
    for (uint64_t t : {uint64_t{2048}, kGmmCulNoThreshold})
      for (uint8_t ig : {uint8_t{0}, uint8_t{1}})
        for (uint64_t a : {uint64_t{8}, uint64_t{64}}) {
          if (v == Variant::kFixed && t != kGmmCulNoThreshold) continue;
          setups.push_back({v, t, ig, a});
        }
  for (const Setup& s : setups) {
    SCOPED_TRACE(std::string(name_of(s.v)) + (s.threshold == kGmmCulNoThreshold ? " no child" : " child") +
                 (s.ignore_free ? " ignore-free" : "") + " align " + std::to_string(s.alignment));
    Cl c(s.v, s.alignment, 3, s.threshold, s.ignore_free, 2048, 1 << 20);
    ASSERT_NE(c.cl, nullptr);
    const uint64_t fixed_part = c.base_bytes() - obtained_of(c.cl);  // record and child set-up
    std::mt19937_64 rng(s.alignment * 7 + s.ignore_free + static_cast<uint64_t>(s.v) * 3 + s.threshold % 5);
    struct Live {
      uint64_t size;
      uint8_t fill;
    };
    std::map<uint8_t*, Live> live;
    uint8_t* newest = nullptr;  // the block allocated by the step before, if small
    uint64_t newest_span = 0;
    uint64_t peak = 0;
    auto fill = [](uint8_t* p, const Live& l) {
      for (uint64_t i = 0; i < l.size; ++i) p[i] = static_cast<uint8_t>(l.fill + i);
    };
    auto intact = [](uint8_t* p, const Live& l) {
      for (uint64_t i = 0; i < l.size; ++i)
        if (p[i] != static_cast<uint8_t>(l.fill + i)) return false;
      return true;
    };
    for (int step = 0; step < 4000; ++step) {
      const int op = static_cast<int>(rng() % 20);
      uint64_t size = rng() % (rng() % 8 == 0 ? 6000 : 200);
      const uint64_t before = usage_of(c.cl);
      uint8_t* was_newest = newest;
      newest = nullptr;
      if (op == 19) {
        GMM_free_all(c.cl);
        live.clear();
        ASSERT_EQ(usage_of(c.cl), 0u);
        continue;
      }
      if (op < 9) {
        auto* p = static_cast<uint8_t*>(op % 2 == 0 ? GMM_alloc(c.cl, size, 0) : GMM_calloc(c.cl, size, 0));
        if (p == nullptr) {
          ASSERT_EQ(s.v, Variant::kFixed) << step;  // only the fixed buffer runs out
          continue;
        }
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % s.alignment, 0u) << step;
        if (op % 2 == 1) {
          for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
        }
        const bool large = s.threshold != kGmmCulNoThreshold && size > s.threshold;
        if (!large) {
          newest = p;
          newest_span = usage_of(c.cl) - before;
          const uint64_t word = s.v == Variant::kFixed ? 0 : 8;
          const uint64_t end = (reinterpret_cast<uint64_t>(p) + size + word + s.alignment - 1) & ~(s.alignment - 1);
          ASSERT_EQ(newest_span, end - reinterpret_cast<uint64_t>(p)) << step;
          if (s.v != Variant::kFixed) {
            ASSERT_EQ(GMM_alloc_size(c.cl, p), size);
          }
        }
        const Live l{size, static_cast<uint8_t>(rng())};
        fill(p, l);
        if (size != 0) {
          auto next = live.lower_bound(p);
          ASSERT_TRUE(next == live.end() || p + size <= next->first)
              << step << " op " << op << " size " << size << " next at +" << (next->first - p);
          ASSERT_TRUE(next == live.begin() || std::prev(next)->first + std::prev(next)->second.size <= p) << step;
          live[p] = l;
        }
      } else if (op < 14) {
        if (live.empty()) continue;
        auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
        if (op == 13 && was_newest != nullptr && live.count(was_newest) != 0) it = live.find(was_newest);
        uint8_t* p = it->first;
        GMM_free(c.cl, p);
        const uint64_t after = usage_of(c.cl);
        if (p == was_newest) {
          ASSERT_EQ(after, s.ignore_free ? before : before - newest_span) << step;
        } else {
          ASSERT_LE(after, before) << step;
        }
        if (s.ignore_free == 0) live.erase(it);  // ignored frees leave the block in place
      } else if (op < 17) {
        if (live.empty()) continue;
        auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
        if (size == 0) size = 1;
        const Live old = it->second;
        auto* p = static_cast<uint8_t*>(GMM_realloc(c.cl, it->first, size));
        if (p == nullptr) {
          ASSERT_EQ(s.v, Variant::kFixed) << step;
          continue;
        }
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % s.alignment, 0u) << step;
        const uint64_t kept = std::min(size, old.size);
        for (uint64_t i = 0; i < kept; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(old.fill + i)) << step;
        // The old block may stay valid (CL does not free it when it moves); the model
        // drops it, as a caller must.
        live.erase(it);
        const Live l{size, static_cast<uint8_t>(rng())};
        fill(p, l);
        for (auto jt = live.begin(); jt != live.end();) {
          // A block the new one now covers (the old one grown in place) is gone.
          if (jt->first < p + size && p < jt->first + jt->second.size) {
            jt = live.erase(jt);
          } else {
            ++jt;
          }
        }
        live[p] = l;
      } else {
        if (live.empty()) continue;
        auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
        const uint64_t to = it->second.size / 2;
        GMM_truncate(c.cl, it->first, to);
        ASSERT_LE(usage_of(c.cl), before) << step;
        it->second.size = to;
        if (to == 0) live.erase(it);  // nothing of it left to overlap or keep
      }
      uint64_t usage = 0, obtained = 0;
      GMM_current_alloc_count(c.cl, &usage, &obtained);
      peak = std::max(peak, usage);
      ASSERT_LE(usage, GMM_peak_alloc_count(c.cl)) << step;
      ASSERT_LE(usage, GMM_watermark_alloc_count(c.cl)) << step;
      if (s.v != Variant::kFixed) {
        ASSERT_EQ(c.base_bytes() - obtained, fixed_part) << step;
      }
      ASSERT_TRUE(GMM_integrity_check(c.cl)) << step;
      if (step % 64 == 0) {
        for (auto& [p, l] : live) ASSERT_TRUE(intact(p, l)) << step;
      }
    }
    for (auto& [p, l] : live) ASSERT_TRUE(intact(p, l));
    GMM_delete(c.cl);
    c.cl = nullptr;
    EXPECT_TRUE(c.base_empty());
  }
}

// The base refuses its k-th request, for every k of a creation and of a run: a
// creation gives null with everything it took given back, a run gives null and one
// failure callback, and delete leaves the base empty.
TEST(GmmCul, ABaseRefusingEachRequestInTurn) {
  const uint64_t sizes[] = {100, 3000, 1500, 5000, 10, 9000, 700};
  for (Variant v : {Variant::kGam, Variant::kGmm}) {
    for (int64_t k = 1; k <= 14; ++k) {
      SCOPED_TRACE(std::string(name_of(v)) + " refusing request " + std::to_string(k));
      RefusingGam gam(kBlock, 256);
      HeapBase heap;
      gam.refuse_from = k;
      heap.heap.left = k - 1;
      GMM_CulConfig c{};
      GMM_cul_config_defaults(&c);
      c.gcc_RegionSize = 2048;
      c.gcc_Base = v == Variant::kGam ? static_cast<void*>(&gam.gam) : heap.gmm;
      GMM_Inst* cl = v == Variant::kGam ? GMM_cul_create(&c) : GMM_cul_create_on_gmm(&c);
      if (cl == nullptr) {
        EXPECT_EQ(gam.in_use(), 0u);
        EXPECT_EQ(heap.blocks(), 0);
        continue;
      }
      FailCount fails;
      GMM_register_alloc_fail(cl, FailCount::on_fail, &fails);
      for (uint64_t size : sizes) {
        const int before = fails.calls;
        void* p = GMM_alloc(cl, size, 0);
        EXPECT_EQ(fails.calls, before + (p == nullptr ? 1 : 0)) << size;
      }
      EXPECT_TRUE(GMM_integrity_check(cl));
      testing::internal::CaptureStderr();  // the child reports what was left in it
      GMM_delete(cl);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(gam.in_use(), 0u);
      EXPECT_EQ(heap.blocks(), 0);
    }
  }
}

}  // namespace

namespace {

// On an MU base both kinds give back every block: the MU reports nothing left at its
// delete, and the GAM under it ends empty.
TEST(GmmLinearAndCyclicOnMu, DeleteLeavesTheMuEmpty) {
  for (int kind = 0; kind < 2; ++kind) {
    RefusingGam gam(kBlock, 512);
    GMM_MuConfig m{};
    m.gmc_Base = &gam.gam;
    m.gmc_ChannelCount = 1;
    m.gmc_BaseBlockSize = 4 * kBlock;
    m.gmc_Alignment = 16;
    m.gmc_Name = "base-mu";
    GMM_Inst* mu = GMM_mu_create(&m);
    ASSERT_NE(mu, nullptr);
    GMM_Inst* a = nullptr;
    if (kind == 0) {
      GMM_UlConfig u{mu, 1000, 0};
      a = GMM_ul_create_on_gmm(&u);
    } else {
      GMM_CulConfig c{};
      GMM_cul_config_defaults(&c);
      c.gcc_Base = mu;
      c.gcc_Alignment = 16;
      a = GMM_cul_create_on_gmm(&c);
    }
    ASSERT_NE(a, nullptr) << kind;
    std::mt19937 rng(kind);
    std::vector<void*> blocks;
    for (int i = 0; i < 400; ++i) {
      void* p = GMM_alloc(a, rng() % (i % 10 == 0 ? 9000 : 300), 0);
      ASSERT_NE(p, nullptr) << kind << " " << i;
      blocks.push_back(p);
      if (i % 7 == 0) blocks.back() = GMM_realloc(a, p, 1 + rng() % 4000);
      if (i % 5 == 0) GMM_free(a, blocks[rng() % blocks.size()]);
    }
    GMM_delete(a);
    testing::internal::CaptureStderr();
    GMM_delete(mu);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("GMM_LEAK_REPORT"), std::string::npos) << kind << ": " << err;
    EXPECT_EQ(gam.in_use(), 0u) << kind;
  }
}

}  // namespace
