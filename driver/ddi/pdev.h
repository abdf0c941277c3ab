// The driver's device record (PDEV): identity first, then the driver's per-device state.
// This header holds the identity and the fields read so far; the device hooks add the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_gdi.h"

constexpr uint32_t kPdevMagic = 0x4B574D50;  // 'KWMP' as a little-endian u32
constexpr uint32_t kPdevVersion = 0x10000;

struct Pdev {
  uint32_t pd_Magic;       // kPdevMagic
  uint32_t pd_Version;     // kPdevVersion
  uint32_t pd_StateFlags;
  // Passthrough flags read by DrvQueryDeviceSupport.
  uint8_t pd_ResetRotated;     // a reset changed the orientation
  uint8_t pd_MultiPageLayout;  // layout kind 2 or 4
};
static_assert(offsetof(Pdev, pd_Magic) == 0 && offsetof(Pdev, pd_Version) == 4);

// The device-record test that every hook runs before it touches a record: the pointer is
// not null, then its magic, then its version. Returns the record, or null with last error
// ERROR_INVALID_PARAMETER (nothing in the record is read beyond the two words).
Pdev* PdevCheck(DHPDEV dhpdev);
// The same for the record behind a surface (a null surface fails).
Pdev* PdevCheckSurface(const SURFOBJ* surface);
