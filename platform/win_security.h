// Security services of the Windows stand-in: security descriptors from their string form,
// the calling thread's user name, the machine-wide folders of the shell and the version test.
#pragma once

#include "platform/win_hresult.h"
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

// ---- tokens (the spooler stand-in's identity model) --------------------------------------
constexpr int SecurityImpersonation = 2;
constexpr int TokenPrimary = 1;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
// A new token of the same user (closed with CloseHandle).
RARIVA_EXPORT BOOL DuplicateTokenEx(HANDLE token, DWORD access, void* attributes, int level, int type,
                                    HANDLE* duplicate);
// The calling thread takes the token's user; the token stays the caller's.
RARIVA_EXPORT BOOL ImpersonateLoggedOnUser(HANDLE token);
// Ends the thread's impersonation, whatever started it (fails while RarivaSpoolerFailRevert).
RARIVA_EXPORT BOOL RevertToSelf();
// A new token of the user the thread impersonates; FALSE with ERROR_NO_TOKEN when it
// impersonates nobody. Only the calling thread (GetCurrentThread) is supported.
RARIVA_EXPORT BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, HANDLE* token);

// ---- locale ---------------------------------------------------------------------------------
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr DWORD LOCALE_ICOUNTRY = 0x0005;
constexpr DWORD LOCALE_IMEASURE = 0x000D;
constexpr DWORD LOCALE_IPAPERSIZE = 0x100A;
// LOCALE_USER_DEFAULT only, answered for the calling thread's identity from the table tests
// set (PlatformSetUserLocale; an identity without a row answers "1", "1", "1": the United
// States). chars 0 gives the size with terminator; a short buffer fails with 122; an unknown
// type or locale with 87. Otherwise the characters written with the terminator.
RARIVA_EXPORT int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR data, int chars);
// 0x0409 unless PlatformSetSystemLcid.
RARIVA_EXPORT LCID GetSystemDefaultLCID();
