// Helpers shared by the GIO sources inside this folder.
#pragma once

#include <cstdint>

constexpr int32_t kGioNoWindowsErrno = -1;

// The Windows runtime's number for a host errno value, or kGioNoWindowsErrno when it
// has none that GIO knows.
int32_t gio_windows_errno(int host_errno);

// Length in bytes of the well-formed UTF-8 sequence at `p` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is malformed; `*units` receives
// its UTF-16 length.
uint32_t gio_utf8_sequence(const uint8_t* p, uint32_t* units);
