#include "platform/ole/win_guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kGuidBytes = sizeof(GUID);
constexpr uint16_t kVersionMask = 0x0FFF;
constexpr uint16_t kVersionRandom = 0x4000;  // version 4 in Data3's top nibble
constexpr uint8_t kVariantMask = 0x3F;
constexpr uint8_t kVariantRfc4122 = 0x80;    // 10xx xxxx in Data4[0]

}  // namespace

RARIVA_EXPORT HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  unsigned char bytes[kGuidBytes];
  size_t got = 0;
  while (got < kGuidBytes) {
    const ssize_t n = getrandom(bytes + got, kGuidBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<size_t>(n);
  }
  std::memcpy(guid, bytes, kGuidBytes);
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & kVersionMask) | kVersionRandom);
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & kVariantMask) | kVariantRfc4122);
  return S_OK;
}
