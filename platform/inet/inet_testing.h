// Controls of the internet stand-in for tests: these are not Windows services.
#pragma once

#include "platform/win_types.h"

// Serves `size` bytes (copied) at exactly `url` with the given HTTP status; a later
// registration of the same URL replaces it for opens that follow.
RARIVA_EXPORT void RarivaInetRegister(const char* url, const void* data, DWORD size, DWORD status);
// Makes opens of `url` fail with last error `error`.
RARIVA_EXPORT void RarivaInetRegisterFailure(const char* url, DWORD error);
// Forgets every resource, closes every handle and clears the counters.
RARIVA_EXPORT void RarivaInetReset();
// Handles open now, and calls made so far with a handle that was closed or never open.
RARIVA_EXPORT DWORD RarivaInetOpenHandles();
RARIVA_EXPORT DWORD RarivaInetBadHandleCalls();
// Successful InternetOpenUrlA calls so far.
RARIVA_EXPORT DWORD RarivaInetUrlOpens();
