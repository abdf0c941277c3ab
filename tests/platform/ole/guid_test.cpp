/*
 * Checks that CoCreateGuid refuses null, sets the version bits and does not repeat itself, and
 * that RarivaGuidSeed switches it to a repeatable sequence and back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ole/guid_testing.h"
#include "platform/ole/win_guid.h"

namespace {

// A GUID is 16 bytes without padding, so equal bytes mean equal values.
std::string Bytes(const GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

TEST(CoCreateGuid, RefusesNullAndMakesDistinctVersion4Guids) {
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
  std::set<std::string> seen;
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4);
    // The variant is in the top two bits, which must be 10; the mask 0xC0 then leaves 0x80.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(Bytes(g));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

TEST(CoCreateGuid, ASeedGivesEveryThreadTheSameSequence) {
  auto sequence = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
      GUID g{};
      EXPECT_EQ(CoCreateGuid(&g), S_OK);
      EXPECT_EQ(g.Data3 >> 12, 4);
      EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
      out.push_back(Bytes(g));
    }
    return out;
  };
  RarivaGuidSeed(42);
  const auto first = sequence();
  std::vector<std::string> other;
  // This thread starts at the beginning although the first has already drawn five, so the position
  // is kept per thread.
  std::thread t([&] { other = sequence(); });
  t.join();
  EXPECT_EQ(first, other);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
  RarivaGuidSeed(42);
  EXPECT_EQ(sequence(), first);  // seeding again restarts the count
  RarivaGuidSeed(43);
  EXPECT_NE(sequence(), first);
  // Zero turns seeding off, which also keeps it from reaching later tests.
  RarivaGuidSeed(0);
  EXPECT_NE(sequence(), first);  // the system's random source again
}

}  // namespace
