// DrvEscape: the record test, then the private escapes on the record behind the band surface
// when one exists.
#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"
#include "driver/settings/private_escapes.h"

extern "C" ULONG DrvEscape(SURFOBJ* surface, ULONG code, ULONG in_size, PVOID in, ULONG out_size, PVOID out) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr) return 0;
  if (pdev->pd_BandSurface != nullptr) {
    if (Pdev* band = PdevCheckSurface(pdev->pd_BandSurface)) pdev = band;
  }
  EscapeDevice device{};
  device.printer = pdev->pd_Printer;
  device.driver_info = pdev->pd_DriverInfo;
  device.state_flags = &pdev->pd_StateFlags;
  device.page_option_bit = kStatePageOption;
  device.settings = pdev->pd_Settings;
  device.settings_count = pdev->pd_Settings != nullptr ? pdev->pd_SettingsCount : 0;
  device.replay_copies = &pdev->pd_ReplayCopies;
  device.job_copies = &pdev->pd_JobCopies;
  device.copy_number = &pdev->pd_CopyNumber;
  device.print_flags = &pdev->pd_PrintFlags;
  device.sheet_counts = pdev->pd_SheetCount;
  return HandlePrivateEscape(&device, code, in_size, in, out_size, out);
}
