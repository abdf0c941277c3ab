// A control of the GUID stand-in for hosts and tests (not a Windows service): seeded,
// CoCreateGuid gives each thread the same reproducible sequence, so that a job's output
// can be compared byte for byte across runs and threads.
#pragma once

#include "platform/win_types.h"

// seed 0: back to the system's random source. Otherwise the n-th call on any thread
// (counted per thread from the seeding, or from the thread's start) gives the n-th GUID of
// the seed's sequence.
RARIVA_EXPORT void RarivaGuidSeed(ULONGLONG seed);
