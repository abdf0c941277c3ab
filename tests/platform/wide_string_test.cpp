/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, then what malformed input and a
 * null pointer give.
 */
#include "platform/wide_string.h"

#include <gtest/gtest.h>

TEST(WideString, RoundTripsAcrossPlanes) {
  struct Case { std::string utf8; std::u16string wide; };
  // The last case lies above U+FFFF, so its four UTF-8 bytes become two UTF-16 units.
  const Case kCases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"C:\\Windows\\zorkw64.dll", u"C:\\Windows\\zorkw64.dll"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x96\xA8", u"\U0001F5A8"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
}

TEST(WideString, MalformedInputBecomesReplacement) {
  // The literal is split because the \xFF escape would otherwise take b as another hex digit.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), u"a\uFFFD" "b");
  EXPECT_EQ(Utf8ToWide("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong NUL
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideLength(u"zorkw64.dll"), 11u);
  EXPECT_EQ(WideLength(nullptr), 0u);
}
