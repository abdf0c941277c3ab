/*
 * Recognises the driver's own device modes, seals them with a checksum and copies text in and out
 * of their fixed-size fields. IsDriverDevmode is the gate: both checksum functions call it before
 * they touch the private part. RefreshDevmodeChecksum stores a cleaned copy of the public header
 * there before summing, so it has to run again after a change that the checksum should cover.
 */
#include "driver/settings/devmode.h"

#include <cstring>

#include "driver/settings/wide_text.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kAdlerModulus = 65521;
// Largest run of bytes whose sums cannot overflow 32 bits before the modulus is taken.
constexpr size_t kAdlerBlock = 5552;

}  // namespace

uint32_t DevmodePrivateWord(const DevmodePrivate* priv, size_t offset) {
  // The limit is computed by subtraction so that a huge offset cannot wrap round and pass. The
  // word is copied out because the offset need not be aligned.
  if (priv == nullptr || offset > sizeof(DevmodePrivate) - sizeof(uint32_t)) return 0;
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(priv) + offset, sizeof v);
  return v;
}

bool IsDriverDevmode(const DEVMODEW* dm) {
  if (dm == nullptr) return false;
  // All four public fields must match exactly; a larger or smaller private part is refused as
  // well.
  if (dm->dmSize != kDevmodePublicSize || dm->dmSpecVersion != kDevmodeSpecVersion ||
      dm->dmDriverVersion != kDevmodeDriverVersion || dm->dmDriverExtra != kDevmodePrivateSize) {
    return false;
  }
  // The public header vouches for the size, so the private part may be read now.
  const auto* priv = &reinterpret_cast<const DriverDevmode*>(dm)->dm_Private;
  // Later code reads the settings at fixed offsets and sizes copies by the count: a mode
  // that claims another layout is not ours.
  return std::memcmp(priv->pv_Signature, kDevmodeSignature, sizeof kDevmodeSignature) == 0 &&
         priv->pv_PrivateSize == kDevmodePrivateSize && priv->pv_SettingsOffset == kDevmodeSettingsOffset &&
         priv->pv_SettingsWords == kPrivateSettingsWords && priv->pv_SettingsCopyWords == kPrivateSettingsWords;
}

WORD DevmodeSpecVersion() { return kDevmodeSpecVersion; }

// Keeps a running sum of the bytes, starting at 1, and a sum of those sums, joined as low and high
// halves. The single byte 0x61 makes both 98 and gives 0x00620062. Null gives 1, the same as no
// bytes.
uint32_t Adler32(const void* bytes, size_t length) {
  if (bytes == nullptr) return 1;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t a = 1;
  uint32_t b = 0;
  while (length > 0) {
    size_t n = length < kAdlerBlock ? length : kAdlerBlock;
    length -= n;
    while (n-- > 0) {
      a += *p++;
      b += a;
    }
    a %= kAdlerModulus;
    b %= kAdlerModulus;
  }
  return (b << 16) | a;
}

size_t DevmodeTextLength(const WCHAR* field, size_t capacity) {
  return field != nullptr ? BoundedWideLength(field, capacity) : 0;
}

size_t DevmodeNameLength(const WCHAR* field) { return DevmodeTextLength(field, CCHDEVICENAME); }

size_t CopyDevmodeText(WCHAR* out, size_t out_chars, const WCHAR* field, size_t capacity) {
  if (out == nullptr || out_chars == 0) return 0;
  size_t n = DevmodeTextLength(field, capacity);
  // One unit is kept for the terminator: a full field of 32 units copied to a buffer of 32 gives
  // 31 units and returns 31.
  if (n > out_chars - 1) n = out_chars - 1;
  if (n > 0) std::memcpy(out, field, n * sizeof(WCHAR));
  out[n] = 0;
  return n;
}

// Clears the whole field, so capacity must not exceed its 32 units. A result above capacity tells
// the caller that the name was cut: with capacity 32, a name of 31 returns 31, while one of 40 is
// stored as 31 units and returns 41.
static size_t CopyBoundedName(WCHAR* field, const WCHAR* name, size_t capacity) {
  size_t length = 0;
  while (name != nullptr && name[length] != 0) ++length;
  std::memset(field, 0, CCHDEVICENAME * sizeof(WCHAR));
  const size_t limit = capacity > 0 ? capacity - 1 : 0;
  const size_t copied = length < limit ? length : limit;
  std::memcpy(field, name, copied * sizeof(WCHAR));
  return length > limit ? length + 1 : length;
}

size_t CopyDevmodeName(WCHAR* field, const WCHAR* name) { return CopyBoundedName(field, name, CCHDEVICENAME); }

bool RefreshDevmodeChecksum(DriverDevmode* dm) {
  if (!IsDriverDevmode(&dm->dm_Public)) return false;
  DEVMODEW& copy = dm->dm_Private.pv_PublicCopy;
  std::memcpy(&copy, &dm->dm_Public, sizeof copy);
  // Names are kept as strings: bytes after a terminator must not change the checksum.
  // An application may fill all 32 units without a terminator; keep them all.
  std::memset(copy.dmDeviceName, 0, sizeof copy.dmDeviceName);
  std::memcpy(copy.dmDeviceName, dm->dm_Public.dmDeviceName,
              DevmodeNameLength(dm->dm_Public.dmDeviceName) * sizeof(WCHAR));
  std::memset(copy.dmFormName, 0, sizeof copy.dmFormName);
  std::memcpy(copy.dmFormName, dm->dm_Public.dmFormName, DevmodeNameLength(dm->dm_Public.dmFormName) * sizeof(WCHAR));
  // Comes last so that the sum is taken over the cleaned names.
  dm->dm_Private.pv_Checksum = Adler32(&dm->dm_Private, kDevmodeChecksumSpan);
  return true;
}

bool IsDevmodeChecksumValid(const DriverDevmode* dm) {
  if (!IsDriverDevmode(&dm->dm_Public)) return false;
  // The sum starts at the private part, so public fields count only through the copy made by the
  // last refresh.
  return dm->dm_Private.pv_Checksum == Adler32(&dm->dm_Private, kDevmodeChecksumSpan);
}

size_t SetDevmodeDeviceNameFromPrinter(HANDLE printer, DEVMODEW* dm, size_t capacity) {
  if (printer == nullptr || dm == nullptr) return 0;
  DWORD needed = 0;
  // The first call has no buffer and is expected to fail with the size needed; any other outcome
  // returns 0 and leaves the device mode alone.
  if (GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed == 0) {
    return 0;
  }
  auto* info = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (info == nullptr) return 0;
  size_t result = 0;
  if (GetPrinterDriverW(printer, nullptr, 2, info, needed, &needed)) {
    const auto* di = reinterpret_cast<const DRIVER_INFO_2W*>(info);
    const size_t cap = capacity < CCHDEVICENAME ? capacity : CCHDEVICENAME;
    // The name pointer leads into the info block, so the copy must be made before that block is
    // freed.
    result = CopyBoundedName(dm->dmDeviceName, di->pName, cap);
  }
  GlobalFree(info);
  return result;
}
