#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/ole/win_guid.h"

namespace {

std::string Bytes(const GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

TEST(CoCreateGuid, RefusesNullAndMakesDistinctVersion4Guids) {
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
  std::set<std::string> seen;
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(Bytes(g));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

}  // namespace
