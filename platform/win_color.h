// Colour management of the Windows stand-in, as far as the driver's profile choice needs it.
#pragma once

#include "platform/win_types.h"

// The system colour directory "C:\Windows\System32\spool\drivers\color" (local machine only:
// server null). *size in bytes: a buffer smaller than the path and its terminator fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed.
RARIVA_EXPORT BOOL GetColorDirectoryW(LPCWSTR server, LPWSTR buffer, DWORD* size);

// Profiles over real files: a file of at least 128 bytes with "acsp" at byte 36 and its size
// (big-endian u32 at byte 0) at most the file's size is valid; the header's fields come back
// in this machine's byte order.
constexpr DWORD PROFILE_FILENAME = 1;
constexpr DWORD PROFILE_READ = 1;
struct PROFILE {
  DWORD dwType;  // PROFILE_FILENAME: pProfileData is a wide path
  void* pProfileData;
  DWORD cbDataSize;  // bytes of the path with its terminator
};
struct PROFILEHEADER {
  DWORD phSize;
  DWORD phCMMType;
  DWORD phVersion;  // major version in the top byte
  DWORD phClass;    // 'prtr', 'mntr', ...
  DWORD phDataColorSpace;  // 'RGB ', 'GRAY', ...
  DWORD phConnectionSpace;
  BYTE phRest[104];
};
static_assert(sizeof(PROFILEHEADER) == 128);
using HPROFILE = void*;
RARIVA_EXPORT HPROFILE OpenColorProfileW(const PROFILE* profile, DWORD access, DWORD share, DWORD creation);
RARIVA_EXPORT BOOL IsColorProfileValid(HPROFILE profile, BOOL* valid);
RARIVA_EXPORT BOOL GetColorProfileHeader(HPROFILE profile, PROFILEHEADER* header);
RARIVA_EXPORT BOOL CloseColorProfile(HPROFILE profile);
