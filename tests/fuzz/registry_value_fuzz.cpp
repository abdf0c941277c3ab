// Registry and printer-data values the driver reads back: the usage-log writer's path, the
// printer's device-id cache, the colour-profile folder and the enciphered sources' initial
// counter. The first byte of an input picks the value (low two bits), its type (next three
// bits: REG_SZ, REG_BINARY, REG_DWORD, REG_EXPAND_SZ, REG_MULTI_SZ, REG_NONE and others) and
// the room a caller gives (the top bits); the rest is the value's bytes. Whatever they are,
// a text comes back terminated within its block (ASan watches the reads), a folder ends in
// a backslash, a counter is read only from 16 binary bytes, and nothing is left open.
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/imaging/source_decrypt.h"
#include "driver/settings/capability_client.h"
#include "driver/settings/usage_log.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/win_spool.h"
#include "platform/testing.h"
#include "platform/win_base.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr char16_t kDriverName[] = u"Rariva Inkjet Driver";
// Windows' REG_EXPAND_SZ, REG_MULTI_SZ and REG_QWORD by number, and one no system uses.
constexpr DWORD kTypes[8] = {REG_SZ, REG_BINARY, REG_DWORD, 2, 7, REG_NONE, 11, 0x7FFF};

size_t Length(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;  // past the block: ASan stops here
  return n;
}

// Sets HKLM\key\name.
void SetMachineValue(const char16_t* key, const char16_t* name, DWORD type, const uint8_t* data, DWORD size) {
  HKEY k = nullptr;
  FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) == ERROR_SUCCESS);
  FUZZ_CHECK(RegSetValueExW(k, name, 0, type, data, size) == ERROR_SUCCESS);
  RegCloseKey(k);
}

void DeleteMachineValue(const char16_t* key, const char16_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_WRITE, &k) != ERROR_SUCCESS) return;
  (void)RegDeleteValueW(k, name);
  RegCloseKey(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > 1 << 14) return 0;
  FuzzPrinter& fp = FuzzPrinter::Get();
  const uint8_t control = data[0];
  const DWORD type = kTypes[(control >> 2) & 7];
  const uint32_t room_pick = control >> 5;
  const uint8_t* value = data + 1;
  const DWORD value_size = static_cast<DWORD>(size - 1);
  const DWORD files_before = PlatformOpenFileCount();
  switch (control & 3) {
    case 0: {
      constexpr char16_t kKey[] = u"Software\\Mirel\\VQDWX";
      SetMachineValue(kKey, u"LIBRARY", type, value, value_size);
      if (WCHAR* path = ReadUsageLogLibraryPath(fp.printer())) {
        (void)Length(path);
        GlobalFree(path);
      }
      DeleteMachineValue(kKey, u"LIBRARY");
      break;
    }
    case 1: {
      FUZZ_CHECK(SetPrinterDataW(fp.printer(), u"ZorLM_DeviceIDCache", type, value, value_size) == ERROR_SUCCESS);
      if (WCHAR* serial = ReadPrinterSerial(fp.printer())) {
        const size_t n = Length(serial);
        FUZZ_CHECK(n > 0 && n < value_size);
        for (size_t i = 0; i < n; ++i) FUZZ_CHECK(serial[i] != u';');
        GlobalFree(serial);
      }
      (void)DeletePrinterDataExW(fp.printer(), u"PrinterDriverData", u"ZorLM_DeviceIDCache");
      break;
    }
    case 2: {
      constexpr char16_t kKey[] = u"SOFTWARE\\Mirel\\VQ";
      SetMachineValue(kKey, u"ProfilePath", type, value, value_size);
      // The caller's room: none, a probe's answer, or a few sizes around the value's.
      uint32_t needed = 0;
      const uint32_t probe = GetColorProfileFolder(nullptr, &needed);
      FUZZ_CHECK(probe == ERROR_INSUFFICIENT_BUFFER || probe == ERROR_INVALID_PARAMETER);
      constexpr uint32_t kRooms[8] = {0, 1, 2, 4, 6, 64, 1024, 40000};
      uint32_t room = room_pick == 0 ? needed : kRooms[room_pick];
      const uint32_t given = room;
      auto* buffer = static_cast<WCHAR*>(GlobalAlloc(GPTR, room + 2));
      FUZZ_CHECK(buffer != nullptr);
      const uint32_t r = GetColorProfileFolder(buffer, &room);
      if (r == ERROR_SUCCESS) {
        const size_t n = Length(buffer);
        FUZZ_CHECK(n > 0 && buffer[n - 1] == u'\\' && (n + 1) * sizeof(WCHAR) <= given);
      } else {
        FUZZ_CHECK(r == ERROR_INSUFFICIENT_BUFFER || r == ERROR_INVALID_PARAMETER);
        if (r == ERROR_INSUFFICIENT_BUFFER) FUZZ_CHECK(room > given);
      }
      GlobalFree(buffer);
      DeleteMachineValue(kKey, u"ProfilePath");
      break;
    }
    default: {
      const std::u16string key = std::u16string(u"SOFTWARE\\Mirel\\Dozor\\PrinterDriverInstaller\\") + kDriverName;
      SetMachineValue(key.c_str(), u"SourceCounter", type, value, value_size);
      uint8_t counter[kSourceCounterBytes];
      std::memset(counter, 0xA5, sizeof counter);
      if (SourceReadInitialCounter(kDriverName, counter)) {
        FUZZ_CHECK(type == REG_BINARY && value_size == kSourceCounterBytes);
        FUZZ_CHECK(std::memcmp(counter, value, kSourceCounterBytes) == 0);
      } else {
        for (uint8_t b : counter) FUZZ_CHECK(b == 0xA5);  // untouched
      }
      DeleteMachineValue(key.c_str(), u"SourceCounter");
      break;
    }
  }
  FUZZ_CHECK(PlatformOpenFileCount() == files_before);
  return 0;
}
