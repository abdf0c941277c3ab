/*
 * Keeps one process-wide Windows version, 10.0 until it is set, and answers version queries from
 * it. The setter packs major and minor into a single atomic value; each query loads it once and
 * unpacks both halves, so it never mixes two settings. A comparison needs its condition mask built
 * first, three bits per field, which the verifying call decodes and applies to the stored version.
 */
#include "platform/win_version.h"

#include <atomic>
#include <cstring>

#include "platform/testing.h"
#include "platform/win_base.h"
#include "platform/win_security.h"

namespace {
// The reported version, packed as major << 16 | minor, so both change together.
std::atomic<DWORD> g_version{10u << 16};

// The build follows from the version: 5.0 gives 2195, other 5.x 2600, 6.1 gives 6001, and majors
// other than 5 and 6 give 19045.
DWORD BuildOf(DWORD major, DWORD minor) {
  if (major == 5) return minor == 0 ? 2195 : 2600;
  if (major == 6) return 6000 + minor;
  return 19045;
}

// An unknown condition code fails, so a field whose bits were left at zero in the mask never
// matches.
bool Holds(BYTE condition, int order) {  // order: <0, 0, >0 for reported against wanted
  switch (condition) {
    case VER_EQUAL: return order == 0;
    case VER_GREATER: return order > 0;
    case VER_GREATER_EQUAL: return order >= 0;
    case VER_LESS: return order < 0;
    case VER_LESS_EQUAL: return order <= 0;
    default: return false;
  }
}

// Compared rather than subtracted, since an unsigned difference would wrap.
int Compare(DWORD a, DWORD b) { return a < b ? -1 : a > b ? 1 : 0; }
}  // namespace

// The minor is cut to 16 bits so it cannot spill into the major: 6 and 1 store 0x00060001.
RARIVA_EXPORT void PlatformSetVersion(DWORD major, DWORD minor) { g_version.store(major << 16 | (minor & 0xFFFF)); }

RARIVA_EXPORT BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  // The caller's size field tells which of the two structures it passed, and so how many bytes may
  // be written.
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const DWORD v = g_version.load();
  // This clears the size field too, hence the copy saved above.
  std::memset(info, 0, size);
  info->dwOSVersionInfoSize = size;
  info->dwMajorVersion = v >> 16;
  info->dwMinorVersion = v & 0xFFFF;
  info->dwBuildNumber = BuildOf(v >> 16, v & 0xFFFF);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == sizeof(OSVERSIONINFOEXW)) reinterpret_cast<OSVERSIONINFOEXW*>(info)->wProductType = VER_NT_WORKSTATION;
  return TRUE;
}

// Minor's condition sits in bits 0-2, major's in bits 3-5. Each call replaces only the fields
// named in type, so calls can be chained; VER_GREATER_EQUAL (3) for the major adds 0x18.
RARIVA_EXPORT ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD type, BYTE condition) {
  constexpr ULONGLONG kField = 0x7;
  if ((type & VER_MINORVERSION) != 0) mask = (mask & ~kField) | (condition & kField);
  if ((type & VER_MAJORVERSION) != 0) mask = (mask & ~(kField << 3)) | (ULONGLONG{condition & kField} << 3);
  return mask;
}

RARIVA_EXPORT BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask) {
  constexpr DWORD kKnownTypes = VER_MINORVERSION | VER_MAJORVERSION;
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW) || type_mask == 0 ||
      (type_mask & ~kKnownTypes) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD v = g_version.load();
  const DWORD major = v >> 16, minor = v & 0xFFFF;
  const auto minor_cond = static_cast<BYTE>(condition_mask & 0x7);
  const auto major_cond = static_cast<BYTE>((condition_mask >> 3) & 0x7);
  bool ok;
  if ((type_mask & VER_MAJORVERSION) != 0) {
    const int by_major = Compare(major, info->dwMajorVersion);
    // Major and minor asked together: the minor decides only between equal majors.
    const int order = (by_major == 0 && (type_mask & VER_MINORVERSION) != 0) ? Compare(minor, info->dwMinorVersion)
                                                                              : by_major;
    // For the pair, the major's condition alone is applied: reported 10.0 against wanted 6.1 gives
    // order 1, so VER_GREATER_EQUAL holds.
    ok = Holds(major_cond, order);
  } else {
    ok = Holds(minor_cond, Compare(minor, info->dwMinorVersion));
  }
  // This error separates a version that does not match from a malformed request.
  if (!ok) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
