// GUIDs of the Windows stand-in: CoCreateGuid from the system's random source.
#pragma once

#include "platform/win_hresult.h"
#include "platform/win_types.h"


// Fills *guid with a random (version 4, RFC 4122 variant) GUID read from getrandom.
// S_OK; E_INVALIDARG for a null pointer; E_FAIL when the random source gives nothing.
RARIVA_EXPORT HRESULT CoCreateGuid(GUID* guid);
