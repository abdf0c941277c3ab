// Standard handles are fixed small values of their own; only the output and error
// consoles take attributes.
#include "platform/win_console.h"

#include <unistd.h>

#include <cstdio>

#include "platform/win_base.h"

namespace {

// Distinct from every handle the handle table gives out (those are pointers).
HANDLE std_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x51D0 + fd)); }

// Gives 0 to 2, or -1 for a foreign handle. Callers test for below 1, which turns away standard
// input and unknown handles together.
int fd_of(HANDLE h) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (h == std_handle(fd)) return fd;
  }
  return -1;
}

constexpr WORD kDefaultAttribute = 7;
// Red and blue sit at opposite ends in terminal colour codes, where red is 1 and blue is 4, so the
// bits cannot be passed straight through.
constexpr WORD kBlue = 1, kGreen = 2, kRed = 4, kIntense = 8;

}  // namespace

RARIVA_EXPORT HANDLE GetStdHandle(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE: return std_handle(0);
    case STD_OUTPUT_HANDLE: return std_handle(1);
    case STD_ERROR_HANDLE: return std_handle(2);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
  }
}

// Always reports the same 80 by 25 screen and attribute 7, whatever the terminal's size or the
// colour last set.
RARIVA_EXPORT BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info) {
  if (fd_of(console) < 1 || info == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *info = CONSOLE_SCREEN_BUFFER_INFO{{80, 25}, {0, 0}, kDefaultAttribute, {0, 0, 79, 24}, {80, 25}};
  return TRUE;
}

RARIVA_EXPORT BOOL SetConsoleTextAttribute(HANDLE console, WORD attribute) {
  const int fd = fd_of(console);
  if (fd < 1) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Output sent to a file or pipe succeeds without writing, which keeps escape codes out of it.
  if (isatty(fd) != 1) return TRUE;
  FILE* out = fd == 1 ? stdout : stderr;
  if ((attribute & 0xF) == kDefaultAttribute) {
    std::fputs("\x1b[0m", out);
    return TRUE;
  }
  // Attribute 12 is intense red: colour 1 on base 90 sends code 91. Background bits are ignored.
  const int colour = ((attribute & kRed) ? 1 : 0) | ((attribute & kGreen) ? 2 : 0) | ((attribute & kBlue) ? 4 : 0);
  std::fprintf(out, "\x1b[%dm", ((attribute & kIntense) ? 90 : 30) + colour);
  return TRUE;
}
