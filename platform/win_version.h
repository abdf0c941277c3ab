// The operating-system version the stand-in reports: Windows 10 (10.0), a workstation, unless
// a test sets another (PlatformSetVersion).
#pragma once

#include <cstddef>

#include "platform/win_types.h"

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;  // set by the caller: the size of this record or of OSVERSIONINFOEXW
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];    // service-pack text
};

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284 &&
              offsetof(OSVERSIONINFOEXW, wServicePackMajor) == 276);

// Fills either record (told apart by its size field). FALSE with ERROR_INSUFFICIENT_BUFFER
// for any other size, ERROR_INVALID_PARAMETER for null.
RARIVA_EXPORT BOOL GetVersionExW(OSVERSIONINFOW* info);
