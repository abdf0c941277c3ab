// GUIDs of the Windows stand-in: CoCreateGuid from the system's random source.
#pragma once

#include "platform/win_types.h"

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// Fills *guid with a random (version 4, RFC 4122 variant) GUID read from getrandom.
// S_OK; E_INVALIDARG for a null pointer; E_FAIL when the random source gives nothing.
RARIVA_EXPORT HRESULT CoCreateGuid(GUID* guid);
