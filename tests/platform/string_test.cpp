/*
 * Pins the platform layer's string conversions, C runtime numbers and version records to fixed
 * results. The conversion test asks for the size first, fills a buffer of that size and converts
 * the text back, reading the last error straight after each refused call. The remaining tests
 * compare single calls with constants, and the random sequence depends on the seed set just before
 * it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/win_base.h"
#include "platform/win_string.h"
#include "platform/win_version.h"

namespace {

TEST(CodePages, ProbeThenConvert) {
  const char* text = "Dru\xC3\xA7k \xE2\x82\xAC";  // "Druçk €"
  const int need = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  EXPECT_EQ(need, 8);  // 7 characters and the terminator
  WCHAR wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, need), need);
  EXPECT_EQ(std::u16string(wide), u"Dru\u00E7k \u20AC");
  // Rewrites just the three units of "Dru" with the same letters, so wide still holds the whole
  // text for the conversions back.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 3, wide, 8), 3);  // no terminator without -1
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, text, -1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(bytes, static_cast<int>(std::strlen(text)) + 1);
  char back[16];
  // Starts as TRUE so that the check below shows the call cleared it.
  BOOL used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, sizeof back, nullptr, &used), bytes);
  EXPECT_STREQ(back, text);
  EXPECT_FALSE(used);
  // The count is again 11, so CP_ACP works as UTF-8 here; a one-byte code page would give 8. It
  // accepts a default character, which CP_UTF8 refuses in the next call.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, sizeof back, "?", &used), bytes);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, sizeof back, "?", &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(WinCrt, RandFollowsTheWindowsSequence) {
  // First values of the Windows runtime's rand() after srand(1), computed by hand from
  // x = x * 214013 + 2531011, result (x >> 16) & 0x7FFF.
  WinCrtSrand(1);
  // The first step gives 1 * 214013 + 2531011 = 2745024, and 2745024 >> 16 is 41.
  const int kFirst[] = {41, 18467, 6334, 26500, 19169};
  for (int want : kFirst) EXPECT_EQ(WinCrtRand(), want);
  WinCrtSrand(1);
  EXPECT_EQ(WinCrtRand(), 41);
  for (int i = 0; i < 1000; ++i) {
    const int r = WinCrtRand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, WIN_CRT_RAND_MAX);
  }
}

TEST(WinCrt, ErrnoNumbers) {
  struct Case { int linux_errno, windows; };
  // EDEADLK is 35 on Linux but 36 here, so a number passed through unchanged would name another
  // error. The last three have no number in the mapping and give -1.
  const Case kCases[] = {{0, 0},          {ENOENT, 2},    {EBADF, 9},      {ENOMEM, 12},   {EACCES, 13},
                         {EINVAL, 22},    {ENOSPC, 28},   {ERANGE, 34},    {EDEADLK, 36},  {ENAMETOOLONG, 38},
                         {ENOSYS, 40},    {ENOTEMPTY, 41}, {EILSEQ, 42},   {ELOOP, -1},    {ENOTBLK, -1},
                         {EOPNOTSUPP, -1}};
  for (const Case& c : kCases) EXPECT_EQ(WinCrtErrnoFromLinux(c.linux_errno), c.windows) << c.linux_errno;
}

}  // namespace

namespace {

TEST(Version, ReportsWindowsTenInEitherRecord) {
  OSVERSIONINFOEXW ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 10u);
  EXPECT_EQ(ex.dwMinorVersion, 0u);
  EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  OSVERSIONINFOW plain{};
  plain.dwOSVersionInfoSize = sizeof plain;
  EXPECT_TRUE(GetVersionExW(&plain));
  EXPECT_EQ(plain.dwMajorVersion, 10u);
  // The size field tells the two records apart, and 100 is the size of neither.
  plain.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&plain));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetVersionExW(nullptr));
}

}  // namespace
