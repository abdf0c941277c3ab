// The console of the Windows stand-in: the standard handles and text attributes. The
// attribute read is always 7 (grey on black); setting one writes the matching ANSI colour
// when standard output is a terminal, and nothing otherwise.
#pragma once

#include "platform/win_types.h"

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

struct COORD {
  SHORT X;
  SHORT Y;
};
struct SMALL_RECT {
  SHORT Left;
  SHORT Top;
  SHORT Right;
  SHORT Bottom;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};
static_assert(sizeof(CONSOLE_SCREEN_BUFFER_INFO) == 22);

RARIVA_EXPORT HANDLE GetStdHandle(DWORD which);
RARIVA_EXPORT BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info);
RARIVA_EXPORT BOOL SetConsoleTextAttribute(HANDLE console, WORD attribute);
