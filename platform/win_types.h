// Windows base types with the widths the driver's records and the DDI rely on.
#pragma once

#include <cstddef>
#include <cstdint>

// C linkage keeps the exported name unmangled, so it can be looked up by its plain name, and it
// rules out overloads. Default visibility keeps the symbol exported even in a build that hides
// symbols by default.
#define RARIVA_EXPORT extern "C" __attribute__((visibility("default")))

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using FLONG = uint32_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using UINT = uint32_t;
using INT = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using CHAR = char;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using HRESULT = int32_t;
using LCID = uint32_t;

using HANDLE = void*;
// Left incomplete so that HMODULE is a pointer type of its own: it converts to a HANDLE
// implicitly, but a HANDLE needs a cast to become one.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;
using HGLOBAL = void*;
using FARPROC = void (*)();

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// Not constexpr, because a reinterpret_cast is not allowed in a constant expression.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

struct RECTL { LONG left, top, right, bottom; };
struct POINTL { LONG x, y; };
struct SIZEL { LONG cx, cy; };

struct LARGE_INTEGER { int64_t QuadPart; };
// Two 32-bit halves give it 4-byte alignment, so join them by shifting rather than reading through
// a 64-bit pointer.
struct FILETIME { DWORD dwLowDateTime, dwHighDateTime; };
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
struct GUID { uint32_t Data1; uint16_t Data2; uint16_t Data3; uint8_t Data4[8]; };

// A plain long is 8 bytes on 64-bit Linux, hence the fixed-width aliases.
static_assert(sizeof(BOOL) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4);
static_assert(sizeof(WCHAR) == 2 && sizeof(HANDLE) == 8 && sizeof(ULONG_PTR) == 8);
static_assert(sizeof(RECTL) == 16 && sizeof(POINTL) == 8 && sizeof(SIZEL) == 8);
static_assert(sizeof(SYSTEMTIME) == 16 && sizeof(FILETIME) == 8 && sizeof(GUID) == 16);
