// Colour management of the Windows stand-in, as far as the driver's profile choice needs it.
#pragma once

#include "platform/win_types.h"

// The system colour directory "C:\Windows\System32\spool\drivers\color" (local machine only:
// server null). *size in bytes: a buffer smaller than the path and its terminator fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed.
RARIVA_EXPORT BOOL GetColorDirectoryW(LPCWSTR server, LPWSTR buffer, DWORD* size);
