// Code-page conversions and the Windows runtime's rand and errno numbers.
#include "platform/win_string.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/wide_string.h"
#include "platform/win_base.h"

namespace {

// Only a gate: the conversions run the same UTF-8 code whichever of the three is passed.
bool CodePageKnown(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

constexpr uint32_t kRandMultiplier = 214013;
constexpr uint32_t kRandIncrement = 2531011;
// One state per thread, so seeding or drawing in one thread leaves the sequences of others alone.
thread_local uint32_t t_rand_state = 1;

}  // namespace

RARIVA_EXPORT int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR text, int length, LPWSTR wide, int wide_size) {
  if (!CodePageKnown(code_page) || text == nullptr || length < -1 || wide_size < 0 ||
      (wide == nullptr && wide_size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted too and counted.
  const size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
  // A length of 0 is an error, not an empty result, so a return of 0 always means failure here.
  if (n == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The explicit length keeps zero bytes inside the text. With a length other than -1 no
  // terminator is added to the output.
  const std::u16string out = Utf8ToWide(std::string_view(text, n));
  // "é" with length -1 is 3 bytes with its terminator and gives 2 units.
  if (wide_size == 0) return static_cast<int>(out.size());
  // Checked before the copy, so a short buffer is left untouched.
  if (out.size() > static_cast<size_t>(wide_size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

RARIVA_EXPORT int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR wide, int length, LPSTR text, int text_size,
                                      LPCSTR default_char, BOOL* used_default) {
  if (!CodePageKnown(code_page) || wide == nullptr || length < -1 || text_size < 0 ||
      (text == nullptr && text_size != 0) || (code_page == CP_UTF8 && default_char != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t n = length == -1 ? WideLength(wide) + 1 : static_cast<size_t>(length);
  if (n == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Set before the size query returns, so the flag is valid for that call as well.
  if (used_default != nullptr) *used_default = FALSE;  // UTF-8 holds every character: no default is used
  // One unit can grow to three bytes, as "€" does, so the unit count is no size for the byte
  // buffer.
  const std::string out = WideToUtf8(std::u16string_view(wide, n));
  if (text_size == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(text_size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(text, out.data(), out.size());
  return static_cast<int>(out.size());
}

RARIVA_EXPORT int WinCrtRand() {
  // Relies on unsigned wrap at 32 bits. From the starting state 1 it gives 2745024, and 2745024 >>
  // 16 is 41, the first result.
  t_rand_state = t_rand_state * kRandMultiplier + kRandIncrement;
  return static_cast<int>((t_rand_state >> 16) & WIN_CRT_RAND_MAX);
}

// Affects the calling thread only; the same seed repeats the same sequence.
RARIVA_EXPORT void WinCrtSrand(unsigned int seed) { t_rand_state = seed; }

RARIVA_EXPORT int WinCrtErrnoFromLinux(int e) {
  // Spelled out as numbers because the errno macros here carry the Linux values.
  constexpr int kWinEdeadlk = 36, kWinEnametoolong = 38, kWinEnolck = 39, kWinEnosys = 40, kWinEnotempty = 41,
                kWinEilseq = 42;
  constexpr int kNoNumber = -1;
  // 0 and ERANGE (34) pass unchanged. A negative number skips this line and reaches the default
  // below.
  if (e >= 0 && e < EDEADLK) return (e == ENOTBLK || e == ETXTBSY) ? kNoNumber : e;
  switch (e) {
    case EDEADLK: return kWinEdeadlk;
    case ENAMETOOLONG: return kWinEnametoolong;
    case ENOLCK: return kWinEnolck;
    case ENOSYS: return kWinEnosys;
    case ENOTEMPTY: return kWinEnotempty;
    case EILSEQ: return kWinEilseq;
    default: return kNoNumber;
  }
}
