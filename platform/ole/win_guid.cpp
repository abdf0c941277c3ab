/*
 * Fills a GUID with 16 bytes from getrandom or, once RarivaGuidSeed has set a nonzero seed, from a
 * repeatable mix of that seed and a per-thread count, then stamps the version and variant bits
 * over them. Seeding bumps a shared generation, and a thread that sees a new one restarts its
 * count, so threads given the same seed produce the same sequence. Seed 0 returns to getrandom.
 */
#include "platform/ole/win_guid.h"

#include <atomic>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/ole/guid_testing.h"

namespace {

constexpr size_t kGuidBytes = sizeof(GUID);
constexpr uint16_t kVersionMask = 0x0FFF;
constexpr uint16_t kVersionRandom = 0x4000;  // version 4 in Data3's top nibble
constexpr uint8_t kVariantMask = 0x3F;
constexpr uint8_t kVariantRfc4122 = 0x80;    // 10xx xxxx in Data4[0]

std::atomic<uint64_t> g_seed{0};
std::atomic<uint64_t> g_generation{0};  // each seeding restarts every thread's count
thread_local uint64_t t_generation = 0;
thread_local uint64_t t_count = 0;

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

RARIVA_EXPORT void RarivaGuidSeed(ULONGLONG seed) {
  g_seed.store(seed);
  g_generation.fetch_add(1);
}

RARIVA_EXPORT HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  unsigned char bytes[kGuidBytes];
  size_t got = 0;
  if (const uint64_t seed = g_seed.load(); seed != 0) {
    const uint64_t generation = g_generation.load();
    if (t_generation != generation) t_generation = generation, t_count = 0;
    const uint64_t n = t_count++;
    // Call n mixes 2n and 2n+1, so no two halves share an input: 0 and 1 first, then 2 and 3.
    const uint64_t a = SplitMix(seed ^ SplitMix(2 * n)), b = SplitMix(seed ^ SplitMix(2 * n + 1));
    std::memcpy(bytes, &a, 8);
    std::memcpy(bytes + 8, &b, 8);
    got = kGuidBytes;
  }
  while (got < kGuidBytes) {
    const ssize_t n = getrandom(bytes + got, kGuidBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<size_t>(n);
  }
  std::memcpy(guid, bytes, kGuidBytes);
  // Data3 0xABCD becomes 0x4BCD.
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & kVersionMask) | kVersionRandom);
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & kVariantMask) | kVariantRfc4122);
  return S_OK;
}
