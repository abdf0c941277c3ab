#include "ostra/pell/pell-core/gut/gut-snprintf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Case {
  uint64_t size;
  const char* text;  // formatted with "%s"
  int64_t result;
  const char* stored;
};

// Runs of the bounds: buffer of 1, one short of exact, exact fit, overflow.
constexpr Case kCases[] = {
    {1, "abcdef", 0, ""},
    {2, "abcdef", 1, "a"},
    {4, "abcdef", 3, "abc"},
    {6, "abcdef", 5, "abcde"},   // text of exactly size - 1 would need the terminator's place
    {7, "abcdef", 6, "abcdef"},  // exact fit with the terminator
    {8, "abcdef", 6, "abcdef"},
    {1, "", 0, ""},
    {5, "", 0, ""},
};

TEST(GutSnprintf, CutsAndTerminatesAtTheBounds) {
  for (const Case& c : kCases) {
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(GUT_snprintf(buf, c.size, "%s", c.text), c.result) << c.size << " " << c.text;
    EXPECT_STREQ(buf, c.stored) << c.size;
    // Nothing beyond the given size is written.
    for (size_t i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'X') << c.size;
  }
}

TEST(GutSnprintf, SizeZeroOrNoBufferTouchesNothing) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(GUT_snprintf(buf, 0, "%s", "abc"), -1);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(GUT_snprintf(nullptr, 8, "%s", "abc"), -1);
}

TEST(GutSnprintf, WideArgumentsFormatAsCast) {
  char buf[64];
  const uint64_t big = 0xFFFFFFFFFFull;
  EXPECT_EQ(GUT_snprintf(buf, sizeof buf, "%llu:%d", static_cast<unsigned long long>(big), -3),
            16);
  EXPECT_STREQ(buf, "1099511627775:-3");
  // A long text is cut, and the count is what was stored, not the would-be length.
  const std::string longer(200, 'q');
  EXPECT_EQ(GUT_snprintf(buf, sizeof buf, "%s", longer.c_str()), 63);
  EXPECT_EQ(std::strlen(buf), 63u);
}

}  // namespace
