// The registry of the Windows stand-in: keys under HKEY_LOCAL_MACHINE and the users' hives,
// with typed values. HKEY_CURRENT_USER names the hive of the process's identity (as in a
// service, it does not follow the thread's impersonation); RegOpenCurrentUser the hive of
// the calling thread's identity. Keys are case-insensitive paths. Empty until a host or test writes it;
// RarivaRegistryReset empties it again.
#pragma once

#include "platform/win_types.h"
#include "platform/registry/win_reg_types.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Opens an existing key; ERROR_FILE_NOT_FOUND (2) when it does not exist.
RARIVA_EXPORT LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, HKEY* result);
// Opens a key, creating it and its parents when missing.
RARIVA_EXPORT LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR klass, DWORD options,
                                      REGSAM access, void* security, HKEY* result,
                                      DWORD* disposition);
RARIVA_EXPORT LSTATUS RegCloseKey(HKEY key);
// A null data pointer asks only for the type and size; a smaller buffer answers
// ERROR_MORE_DATA (234) with the size; an absent value ERROR_FILE_NOT_FOUND (2).
RARIVA_EXPORT LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                                       DWORD* size);
RARIVA_EXPORT LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                     DWORD size);
RARIVA_EXPORT LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);

// The hive of the calling thread's identity (the default user's when that hive is not
// loaded); close with RegCloseKey.
RARIVA_EXPORT LSTATUS RegOpenCurrentUser(REGSAM access, HKEY* result);

// Set-up for tests, not Windows services: leaves a user's hive unloaded (or loads it again);
// creates and opens a key in a user's hive.
RARIVA_EXPORT void RarivaRegistryUnloadHive(LPCWSTR user, BOOL unloaded);
RARIVA_EXPORT LSTATUS RarivaRegistryUserKey(LPCWSTR user, LPCWSTR subkey, HKEY* result);
// Empties the whole registry (tests start from a clean machine).
RARIVA_EXPORT void RarivaRegistryReset();
