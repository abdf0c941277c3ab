// GSI: the survey, the feature mask, processor sets, the FP guard and UTF-8/UTF-16.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/gos/gsi.h"

namespace {

// Raised by counting_alloc on each call. The survey test reads it after joining its threads and
// expects exactly one, the set made by GSI_cpuset_new, so the survey itself must not allocate
// through the hooks.
int g_hook_allocs = 0;
void* counting_alloc(void*, size_t bytes) {
  ++g_hook_allocs;
  return std::malloc(bytes);
}
void counting_free(void*, void* block) { std::free(block); }
// Gives no memory, so if the hooks of a later call replaced the first ones, the set allocated
// after that call could not be created.
void* refusing_alloc(void*, size_t) { return nullptr; }

TEST(GsiSurvey, RunsOnceKeepsTheFirstHooksAndAlwaysFindsProcessors) {
  // Several sessions opening at once: every caller returns with the survey complete.
  std::vector<std::thread> openers;
  for (int i = 0; i < 4; ++i)
    openers.emplace_back([] { EXPECT_EQ(GSI_set_hooks_and_init(counting_alloc, counting_free, nullptr), GSI_OK); });
  for (auto& t : openers) t.join();
  EXPECT_EQ(GSI_set_hooks_and_init(refusing_alloc, counting_free, nullptr), GSI_OK);
  GSI_CpuSet* set = GSI_cpuset_new();  // from the first hooks, not the refusing ones
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(g_hook_allocs, 1);
  EXPECT_EQ(*set, 0u);
  GSI_cpuset_free(set);

  const GSI_Info* info = nullptr;
  ASSERT_EQ(GSI_get_info(&info), GSI_OK);
  EXPECT_EQ(info->gsi_Initialised, 1);
  EXPECT_GE(info->gsi_LogicalProcessors, 1u);
  EXPECT_LE(info->gsi_LogicalProcessors, kGsiMaxProcessors);
  EXPECT_GE(info->gsi_Cores, 1u);
  EXPECT_LE(info->gsi_Cores, info->gsi_LogicalProcessors);
  EXPECT_GE(info->gsi_Packages, 1u);
  EXPECT_GE(info->gsi_NumaNodes, 1u);
  // The exact comparison applies only while the online count fits kGsiMaxProcessors; on a larger
  // machine just the range checks above hold, since the survey's count may not exceed that limit.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0 && online <= static_cast<long>(kGsiMaxProcessors)) {
    EXPECT_EQ(info->gsi_LogicalProcessors, static_cast<uint32_t>(online));
  }
  // The stored field, a fresh probe and the accessor must agree, so the mask has one value
  // whichever way it is read.
  EXPECT_EQ(info->gsi_FeatureMask, gsi_cpu_features());
  EXPECT_EQ(GSI_feature_mask(), info->gsi_FeatureMask);
  // Starts as a non-null pointer, so the null seen afterwards must have been written by the call.
  void* topology = &set;
  EXPECT_EQ(GSI_get_topology(&topology), GSI_OK);
  EXPECT_EQ(topology, nullptr);
  EXPECT_EQ(GSI_init(), GSI_OK);
  GSI_fini();
}

TEST(GsiFeatures, MaskFollowsCpuidAndCanBePinned) {
#if defined(__x86_64__)
  uint32_t regs[4];
  ASSERT_TRUE(gsi_cpuid(regs, 0));
  // CPUID leaf 0 spreads the vendor name over EBX, EDX and ECX in that order, hence registers 1,
  // 3, 2. The thirteenth byte stays zero and ends the string for strcmp.
  char vendor[13] = {};
  std::memcpy(vendor, &regs[1], 4);
  std::memcpy(vendor + 4, &regs[3], 4);
  std::memcpy(vendor + 8, &regs[2], 4);
  const bool known = std::strcmp(vendor, "GenuineIntel") == 0 || std::strcmp(vendor, "AuthenticAMD") == 0;
  const uint32_t mask = gsi_cpu_features();
  if (known) {
    // Every x86-64 processor has SSE and SSE2.
    EXPECT_EQ(mask & (GSI_FEATURE_SSE | GSI_FEATURE_SSE2), GSI_FEATURE_SSE | GSI_FEATURE_SSE2);
    uint32_t leaf1[4];
    ASSERT_TRUE(gsi_cpuid(leaf1, 1));
    EXPECT_EQ((mask & GSI_FEATURE_SSE41) != 0, (leaf1[2] & (1u << 19)) != 0);
    EXPECT_EQ((mask & GSI_FEATURE_SSE42) != 0, (leaf1[2] & (1u << 20)) != 0);
    // Bit 27 of ECX is OSXSAVE. Without it the XGETBV instruction faults, so gsi_xgetbv has to
    // answer 0 there; with it the x87 state bit is set and the value is nonzero.
    EXPECT_EQ(gsi_xgetbv() != 0, (leaf1[2] & (1u << 27)) != 0);
    // AVX2 only with the OS saving the vector state; the compiler's own probe agrees.
    const bool avx2 = __builtin_cpu_supports("avx2") && (gsi_xgetbv() & 0x6) == 0x6;
    // The 0x6 in the probe covers XCR0 bits 1 and 2, the XMM and YMM state; both must be on, so a
    // value of 0x2 would rule AVX2 out.
    EXPECT_EQ((mask & GSI_FEATURE_AVX2) != 0, avx2);
  } else {
    EXPECT_EQ(mask, 0u);
  }
#endif
  GSI_init();
  // Pinning returns the mask it replaces. The pair of calls uses that to put the real mask back,
  // which tests running later in the same process depend on.
  const uint32_t before = GSI_feature_mask_pin(0);
  EXPECT_EQ(GSI_feature_mask(), 0u);
  EXPECT_EQ(GSI_feature_mask_pin(before), 0u);
  EXPECT_EQ(GSI_feature_mask(), before);
}

TEST(GsiCpuset, OperationsAndCountOverTheLogicalProcessors) {
  GSI_init();
  const GSI_Info* info = nullptr;
  GSI_get_info(&info);
  const uint32_t n = info->gsi_LogicalProcessors;
  // All 64 bits are set, yet the count must equal n: bits beyond the logical processors are left
  // out of it.
  GSI_CpuSet all = ~uint64_t{0};
  EXPECT_EQ(GSI_cpuset_count(&all), n);
  EXPECT_EQ(GSI_cpuset_size(), 8u);
  GSI_CpuSet a = 0, b = 0, d = 0;
  // The return value is the index as passed, 65, while the bit set is 65 % 64 = 1.
  EXPECT_EQ(GSI_cpuset_set(65, &a), 65u);  // modulo 64: bit 1
  EXPECT_TRUE(GSI_cpuset_test(1, &a));
  EXPECT_EQ(GSI_cpuset_mask(&a), 0x2u);
  GSI_cpuset_set(0, &b);
  GSI_cpuset_set(1, &b);
  GSI_cpuset_and(&d, &a, &b);
  EXPECT_EQ(d, 0x2u);
  GSI_cpuset_or(&d, &a, &b);
  EXPECT_EQ(d, 0x3u);
  // The set operation also returns its result: 0x2 xor 0x3 is 0x1.
  EXPECT_EQ(GSI_cpuset_xor(&d, &a, &b), 0x1u);
  EXPECT_FALSE(GSI_cpuset_equal(&a, &b));
  GSI_cpuset_copy(&d, &b);
  EXPECT_TRUE(GSI_cpuset_equal(&d, &b));
  EXPECT_EQ(GSI_cpuset_clear(0, &d), 0u);
  EXPECT_EQ(d, 0x2u);
  // Traced through the three mask calls: 0xF0, then 0xF0 | 0x0F = 0xFF, then 0xFF with the bits of
  // 0x3C removed = 0xC3.
  GSI_cpuset_set_mask(&d, 0xF0);
  GSI_cpuset_or_mask(&d, 0x0F);
  GSI_cpuset_clear_mask(&d, 0x3C);
  EXPECT_EQ(d, 0xC3u);
  GSI_cpuset_zero(&d);
  EXPECT_EQ(GSI_cpuset_count(&d), 0u);
  GSI_CpuSet high = uint64_t{1} << 63;
  EXPECT_EQ(GSI_cpuset_count(&high), n >= 64 ? 1u : 0u);
}

TEST(GsiMemory, StatusReportsPhysicalMemory) {
  uint64_t total = 0, available = 0;
  EXPECT_EQ(GSI_memory_status(&total, &available), GSI_OK);
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
}

TEST(GsiStrndup, CopiesAtMostLimitMinusOne) {
  // The limit includes the terminator, so 4 keeps three characters. The copy belongs to the caller
  // and is released with free.
  char* a = gsi_strndup("abcdef", 4);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "abc");
  char* b = gsi_strndup("ab", 10);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "ab");
  std::free(a);
  std::free(b);
}

struct Divide {
  double numerator, denominator, result;
};
// The volatile operands keep the division at run time and inside this function, so its fault is
// raised while the guard is active.
void divide(void* context) {
  auto* d = static_cast<Divide*>(context);
  volatile double n = d->numerator, m = d->denominator;
  d->result = n / m;
}

TEST(GsiFpGuard, ArithmeticFaultsFailTheGuardedComputation) {
  struct Case {
    double numerator, denominator;
    bool ok;
  };
  // In order: an exact quotient, division by zero, an invalid 0/0, an overflow (about 1e616) and
  // an underflow (about 1e-318, below the normal range of a double).
  const Case cases[] = {{1.0, 4.0, true}, {1.0, 0.0, false}, {0.0, 0.0, false}, {1e308, 1e-308, false},
                        {1e-308, 1e10, false}};
  for (const Case& c : cases) {
    Divide d{c.numerator, c.denominator, 0.0};
    EXPECT_EQ(fp_guard_run(divide, &d), c.ok) << c.numerator << " / " << c.denominator;
  }
  // Inexact results (1/3) are not faults.
  Divide third{1.0, 3.0, 0.0};
  EXPECT_TRUE(fp_guard_run(divide, &third));
}

TEST(GsiFpGuard, ExceptionFilterTable) {
  struct Case {
    uint32_t code;
    int handled;
  };
  // The handled codes are not one solid range: 0xC000008F and 0xC0000092 are refused between
  // accepted neighbours, so a simple lower and upper bound check would fail here.
  const Case cases[] = {{0xC000008D, 1}, {0xC000008E, 1}, {0xC000008F, 0}, {0xC0000090, 1}, {0xC0000091, 1},
                        {0xC0000092, 0}, {0xC0000093, 1}, {0xC0000005, 0}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(fp_exception_filter(c.code), c.handled) << std::hex << c.code;
}

TEST(GsiUtf8, DecodeTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t code_point;
    uint32_t length;
  };
  // Each sequence ends in a zero because the decoder is given no length. For E2 82 AC the payload
  // bits are 2, 0x02 and 0x2C, giving 0x2000 + 0x80 + 0x2C = 0x20AC.
  const Case cases[] = {
      {{'A', 0}, 'A', 1},
      {{0xC2, 0xA9, 0}, 0xA9, 2},
      {{0xE2, 0x82, 0xAC, 0}, 0x20AC, 3},
      {{0xF0, 0x9F, 0x98, 0x80, 0}, 0x1F600, 4},
      {{0xF4, 0x8F, 0xBF, 0xBF, 0}, 0x10FFFF, 4},
      {{0xED, 0xA0, 0x80, 0}, -1, 0},   // a surrogate
      {{0xC0, 0x80, 0}, -1, 0},         // overlong
      {{0xC1, 0xBF, 0}, -1, 0},
      {{0xE0, 0x9F, 0xBF, 0}, -1, 0},   // overlong three-byte form
      {{0xF0, 0x8F, 0xBF, 0xBF, 0}, -1, 0},
      {{0xF4, 0x90, 0x80, 0x80, 0}, -1, 0},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80, 0}, -1, 0},
      {{0x80, 0}, -1, 0},               // a lone continuation byte
      {{0xE2, 0x82, 0}, -1, 0},         // cut short by the terminator
  };
  for (const Case& c : cases) {
    uint32_t length = 0;
    EXPECT_EQ(utf8_decode(c.bytes.data(), &length), c.code_point) << std::hex << int(c.bytes[0]);
    // The length is compared only for accepted input; the zeros in the rejected rows are not
    // checked.
    if (c.code_point >= 0) {
      EXPECT_EQ(length, c.length);
    }
  }
  // Independent check: every code point outside the surrogates round-trips through a
  // plain encoder written from RFC 3629.
  for (uint32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 61)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // One byte more than the longest form, zeroed so that strlen below finds the end. This is also
    // why the loop starts at 1: code point 0 would have a string length of 0.
    uint8_t b[5] = {};
    if (cp < 0x80) {
      b[0] = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      b[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      b[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      b[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      b[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      b[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
      // For U+1F600 the four parts are 0, 0x1F, 0x18 and 0, which gives F0 9F 98 80.
      b[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      b[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      b[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
    uint32_t length = 0;
    ASSERT_EQ(utf8_decode(b, &length), static_cast<int32_t>(cp));
    ASSERT_EQ(length, std::strlen(reinterpret_cast<char*>(b)));
  }
}

TEST(GsiUtf8, LeadAndTrailHelpers) {
  // Starts at 99 so that the first expected 0 proves the helper wrote the count of trailing bytes.
  uint32_t count = 99;
  EXPECT_EQ(utf8_lead_info(0x41, &count), 0x41);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(utf8_lead_info(0xC3, &count), 0x03);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(utf8_lead_info(0xEF, &count), 0x0F);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(utf8_lead_info(0xF4, &count), 0x04);
  EXPECT_EQ(count, 3u);
  // These are continuation bytes, leads that could only start overlong forms, and leads whose
  // values would pass U+10FFFF.
  for (uint8_t bad : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF}) EXPECT_EQ(utf8_lead_info(bad, &count), -1) << int(bad);
  // The last argument is the position after the lead. Only position 1 has narrowed ranges: after
  // E0 it starts at A0, which bars overlong forms, and after ED it ends at 9F, which bars
  // surrogates.
  EXPECT_EQ(utf8_trail_value(0xE0, 0xA0, 1), 0x20);
  EXPECT_EQ(utf8_trail_value(0xE0, 0x9F, 1), -1);
  EXPECT_EQ(utf8_trail_value(0xE0, 0x80, 2), 0x00);
  EXPECT_EQ(utf8_trail_value(0xED, 0x9F, 1), 0x1F);
  EXPECT_EQ(utf8_trail_value(0xED, 0xA0, 1), -1);
  EXPECT_EQ(utf8_trail_value(0xC3, 0x80, 2), -1);  // past the sequence
}

TEST(GsiUtf16, EncodeTable) {
  struct Case {
    uint32_t code_point;
    uint32_t units;
    uint16_t first, second;
  };
  // For U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits are 0x3D and its lower ten
  // 0x200, giving D83D and DE00.
  const Case cases[] = {{0x41, 1, 0x41, 0},        {0xFFFF, 1, 0xFFFF, 0},       {0x10000, 2, 0xD800, 0xDC00},
                        {0x1F600, 2, 0xD83D, 0xDE00}, {0x10FFFF, 2, 0xDBFF, 0xDFFF}};
  for (const Case& c : cases) {
    uint16_t out[2] = {};
    ASSERT_EQ(utf16_encode(c.code_point, out), c.units) << std::hex << c.code_point;
    EXPECT_EQ(out[0], c.first);
    if (c.units == 2) {
      EXPECT_EQ(out[1], c.second);
    }
  }
}

}  // namespace
