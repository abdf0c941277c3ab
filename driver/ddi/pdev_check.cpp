#include "driver/ddi/pdev.h"

Pdev* PdevCheck(DHPDEV dhpdev) {
  auto* pdev = static_cast<Pdev*>(dhpdev);
  // The version is read only once the magic shows the block is a device record.
  if (pdev != nullptr && pdev->pd_Magic == kPdevMagic && pdev->pd_Version == kPdevVersion) return pdev;
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

Pdev* PdevCheckSurface(const SURFOBJ* surface) {
  return PdevCheck(surface != nullptr ? surface->dhpdev : nullptr);
}
