// 16-bit wide strings (UTF-16, as Windows keeps them) and their conversion to UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

// Length in units up to the terminator; 0 for null.
RARIVA_EXPORT size_t WideLength(const WCHAR* s);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view s);
// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string Utf8ToWide(std::string_view s);
