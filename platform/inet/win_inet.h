// The internet client of the Windows stand-in. It reaches no network: it serves only the
// resources a test registered (see inet_testing.h); every other URL fails with 12007.
#pragma once

#include "platform/win_types.h"

using HINTERNET = void*;

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000u;

RARIVA_EXPORT HINTERNET InternetOpenA(LPCSTR agent, DWORD access_type, LPCSTR proxy, LPCSTR proxy_bypass,
                                      DWORD flags);
RARIVA_EXPORT HINTERNET InternetOpenUrlA(HINTERNET session, LPCSTR url, LPCSTR headers, DWORD headers_length,
                                         DWORD flags, DWORD_PTR context);
// Reads up to `to_read` bytes from the position on; *read 0 at the end.
RARIVA_EXPORT BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD to_read, DWORD* read);
// Moves the position (method 0 from the start, 1 from the current position, 2 from the
// end; `distance_high` must be null); the new position or INVALID_SET_FILE_POINTER.
RARIVA_EXPORT DWORD InternetSetFilePointer(HINTERNET file, LONG distance, LONG* distance_high, DWORD method,
                                           DWORD_PTR context);
// Closing a session also closes the URL handles opened in it.
RARIVA_EXPORT BOOL InternetCloseHandle(HINTERNET handle);
// Only HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER into a DWORD is answered.
RARIVA_EXPORT BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, LPVOID buffer, DWORD* buffer_length,
                                  DWORD* index);
