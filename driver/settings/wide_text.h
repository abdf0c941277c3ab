// Wide-string helpers of the settings code: every text from outside is read bounded.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

// Units before the terminator, at most limit.
inline size_t BoundedWideLength(const WCHAR* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != 0) ++n;
  return n;
}

// Equal when the texts differ only in the case of ASCII letters; null equals nothing.
inline bool WideEqualsNoCase(const WCHAR* a, const WCHAR* b) {
  if (a == nullptr || b == nullptr) return false;
  auto fold = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; };
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
  }
  return *a == *b;
}
