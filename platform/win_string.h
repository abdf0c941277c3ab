// Code pages and the parts of the Windows C runtime whose numbers differ from glibc's.
#pragma once

#include "platform/win_types.h"

constexpr UINT CP_ACP = 0;      // the ANSI code page: UTF-8 on this machine
constexpr UINT CP_OEMCP = 1;    // treated as CP_ACP
constexpr UINT CP_UTF8 = 65001;

// Converts length bytes (-1: up to and including the terminator) into UTF-16. With
// wide_size 0 returns the units needed; otherwise the units written, or 0 with 122 when
// they do not fit. 0 with 87 for an unknown code page or bad pointers. Malformed bytes
// become U+FFFD.
RARIVA_EXPORT int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR wide,
                                      int wide_size);
// The reverse; unpaired surrogates become U+FFFD. default_char must be null for CP_UTF8
// (as on Windows) and is never needed for CP_ACP; *used_default is set FALSE when given.
RARIVA_EXPORT int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int length, LPSTR text,
                                      int text_size, LPCSTR default_char, BOOL* used_default);

// The Windows runtime's rand: 15-bit results from its linear congruential generator
// (x = x * 214013 + 2531011, result (x >> 16) & 0x7FFF), state per thread, seeded 1.
constexpr int WIN_CRT_RAND_MAX = 32767;
RARIVA_EXPORT int WinCrtRand();
RARIVA_EXPORT void WinCrtSrand(unsigned int seed);

// The Windows runtime's errno for a Linux errno: numbers below 35 pass as they are (but 15
// and 26, which it lacks),
// EDEADLK 35 -> 36, ENAMETOOLONG 36 -> 38, ENOLCK 37 -> 39, ENOSYS 38 -> 40 (not
// supported), ENOTEMPTY 39 -> 41, EILSEQ 84 -> 42; -1 for any errno that the Windows
// runtime's classic set lacks (ELOOP 40 among them), which callers treat as unknown.
RARIVA_EXPORT int WinCrtErrnoFromLinux(int linux_errno);
