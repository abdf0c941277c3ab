// Security services of the Windows stand-in: security descriptors from their string form,
// the calling thread's user name, the machine-wide folders of the shell and the version test.
#pragma once

#include "platform/win_version.h"
#include "platform/win_types.h"

// ---- security descriptors --------------------------------------------------------------
constexpr DWORD SDDL_REVISION_1 = 1;

// Accepts "D:" followed by one or more ACEs "(A;OICI;GR;;;SID)" or "(A;OICI;GA;;;SID)", SID one
// of IU SY BA BG BU PU BO RE LS WD CO, at revision 1. *descriptor receives an opaque block
// (freed with LocalFree) that keeps the string; CreateDirectoryW and CreateFileW record it.
// FALSE with ERROR_INVALID_PARAMETER for anything else, ERROR_INVALID_LEVEL for another revision.
RARIVA_EXPORT BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                        void** descriptor, ULONG* size);
// Frees a block of the security calls; null on success.
RARIVA_EXPORT HGLOBAL LocalFree(HGLOBAL block);

// ---- the calling thread's user -----------------------------------------------------------
constexpr DWORD UNLEN = 256;
// The calling thread's identity in the spooler stand-in (the user it impersonates, else the
// process's). *size: characters of buffer in, characters written with the terminator out;
// FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed for a short buffer.
RARIVA_EXPORT BOOL GetUserNameW(LPWSTR buffer, DWORD* size);

// ---- shell folders ------------------------------------------------------------------------
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kHresultPathNotFound = static_cast<HRESULT>(0x80070003);
// CSIDL_COMMON_APPDATA only: "C:\ProgramData" (MAX_PATH characters of path). With
// CSIDL_FLAG_CREATE the folder is made when missing; without, a missing folder fails.
RARIVA_EXPORT HRESULT SHGetFolderPathW(void* window, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// ---- version test -----------------------------------------------------------------------
constexpr DWORD VER_MINORVERSION = 0x1;
constexpr DWORD VER_MAJORVERSION = 0x2;
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;
// Adds the condition for one type bit (3 bits a type: minor in bits 0-2, major in 3-5).
RARIVA_EXPORT ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD type, BYTE condition);
// Compares the reported version (see PlatformSetVersion) with info's major and minor versions
// under the mask; major and minor together compare as one version, as Windows does.
// FALSE with ERROR_OLD_WIN_VERSION when the test fails, 87 for bad arguments.
RARIVA_EXPORT BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask);
