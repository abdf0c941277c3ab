// Device modes kept in printer data: the first byte chooses where the rest goes (bit 0 the
// saved mode, value 409; bit 1 the stored default, value 408; neither means both) and bit 2
// the strict rules, under which a bad saved mode is repaired and written back. A fresh
// printer context then takes its default from them. Whatever they hold, the printer's
// default, the printing road with no device mode and an application's public fields all
// give a sealed device mode with sound geometry.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr uint8_t kToSaved = 0x1, kToStored = 0x2, kStrictRules = 0x4;
constexpr char16_t kKey[] = u"PrinterDriverData";
constexpr char16_t kSavedName[] = u"ZorDevmodeSaved";
constexpr char16_t kStoredName[] = u"ZorDevmodeDefault";

bool Sound(const DriverDevmode* dm) {
  return dm != nullptr && IsDriverDevmode(&dm->dm_Public) && IsDevmodeChecksumValid(dm) &&
         IsDevmodeGeometrySound(&dm->dm_Private);
}

DEVMODEW ApplicationMode() {
  DEVMODEW dm{};
  dm.dmSpecVersion = kDevmodeSpecVersion;
  dm.dmSize = kDevmodePublicSize;
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES;
  dm.dmOrientation = DMORIENT_LANDSCAPE;
  dm.dmPaperSize = DMPAPER_A4;
  dm.dmCopies = 2;
  return dm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPrinter& fp = FuzzPrinter::Get();
  HANDLE printer = fp.printer();
  const uint8_t control = size > 0 ? data[0] : 0;
  const uint8_t* value = size > 0 ? data + 1 : data;
  const DWORD value_size = size > 0 ? static_cast<DWORD>(size - 1) : 0;
  const bool both = (control & (kToSaved | kToStored)) == 0;
  if (both || (control & kToSaved)) {
    FUZZ_CHECK(SetPrinterDataExW(printer, kKey, kSavedName, REG_BINARY, value, value_size) == ERROR_SUCCESS);
  }
  if (both || (control & kToStored)) {
    FUZZ_CHECK(SetPrinterDataExW(printer, kKey, kStoredName, REG_BINARY, value, value_size) == ERROR_SUCCESS);
  }
  fp.UseStrictRules((control & kStrictRules) != 0);

  PrinterContext* context = CreatePrinterContext(printer);
  FUZZ_CHECK(context != nullptr);
  const DriverDevmode* cached = GetDefaultDevmodeCached(context, nullptr, kDefaultSavedThenStored);
  FUZZ_CHECK(cached == nullptr || Sound(cached));
  DriverDevmode* used = PrepareDevmodeForPrinting(context, nullptr, 0);
  FUZZ_CHECK(Sound(used));
  GlobalFree(used);
  const DEVMODEW app = ApplicationMode();
  used = PrepareDevmodeForPrinting(context, &app, sizeof app);
  FUZZ_CHECK(Sound(used));
  FUZZ_CHECK(used->dm_Public.dmOrientation == DMORIENT_LANDSCAPE && used->dm_Public.dmCopies == 2);
  GlobalFree(used);
  DestroyPrinterContext(context);

  // The next input starts from a printer without either value.
  (void)DeletePrinterDataExW(printer, kKey, kSavedName);
  (void)DeletePrinterDataExW(printer, kKey, kStoredName);
  fp.UseStrictRules(false);
  return 0;
}
