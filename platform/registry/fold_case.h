// Private to the stand-in: names of keys, values and printers compare without case.
#pragma once

#include <string>

inline std::u16string FoldCase(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return s;
}
