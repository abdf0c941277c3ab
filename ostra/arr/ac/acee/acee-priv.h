// Edge codec internals shared by its coders and decoders in this folder.
#pragma once

#include <cstdint>

// Step codes of the short moves, indexed by step + 3 (as written, least significant
// bit first, and their lengths).
inline constexpr uint8_t kAceeShortStep = 3;
inline constexpr uint32_t kAceeStepCode[2 * kAceeShortStep + 1] = {23, 11, 5, 0, 1, 3, 7};
inline constexpr uint8_t kAceeStepLength[2 * kAceeShortStep + 1] = {5, 4, 3, 1, 3, 4, 5};

inline constexpr uint8_t kAceeFullColumnBits = 8;  // columns wrap in 0..255
inline constexpr uint32_t kAceeColumnWrap = 256;

// Error texts of the instances.
inline constexpr const char* kAceeCmpSource = "ostra\\arr\\ac\\acee\\acee-cmp-common";
inline constexpr const char* kAceeDcmpSource = "ostra\\arr\\ac\\acee\\acee-dcmp-common";
inline constexpr const char* kAceeCmpRevision = "$Revision: 32687 $";
inline constexpr const char* kAceeDcmpRevision = "$Revision: 32750 $";
