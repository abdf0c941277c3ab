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
