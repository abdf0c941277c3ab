/*
 * Deciphers the part of an enciphered bitmap that a blit will draw into a second bitmap of the
 * same layout. SourceDecryptRows maps the clip into the source and turns the pixels into a byte
 * span, and SourceDecryptAesCtr XORs that span, row by row, with a keystream made from the
 * counter. The caller supplies key and counter; SourceReadInitialCounter can fetch the counter
 * from the registry first. Nothing is kept between calls: each deciphering opens its own CryptoAPI
 * session and closes it on return.
 */
#include "driver/imaging/source_decrypt.h"

#include <algorithm>
#include <cstring>

#include "platform/registry/win_reg.h"
#include "platform/win_crypt.h"
#include "platform/win_version.h"

namespace {

// Ends in a backslash because the driver name is appended directly.
constexpr WCHAR kInstallerKey[] = u"SOFTWARE\\Mirel\\Dozor\\PrinterDriverInstaller\\";
constexpr WCHAR kCounterValue[] = u"SourceCounter";
// Counts the terminator, so the longest accepted name has 259 characters.
constexpr size_t kDriverNameChars = 260;
constexpr int32_t kBlockBytes = 16;
constexpr int32_t kGroupBytes = 4;
constexpr int32_t kCryptBufferBytes = 64;
constexpr int64_t kMarginPixels = 8;
// CryptDeriveKey takes the key length in bits from the upper half of its flags.
constexpr DWORD kAes128KeyFlags = 128u << 16;

// The provider the system version offers; null below 5.1.
const WCHAR* ProviderName() {
  // GetVersionExW fails unless the structure size is filled in beforehand.
  OSVERSIONINFOW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(&v)) return nullptr;
  if (v.dwMajorVersion < 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion == 0)) return nullptr;
  // The provider is registered under a different name on 5.1, so the string must match the system.
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1)
    return u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
  return u"Microsoft Enhanced RSA and AES Cryptographic Provider";
}

// A 128-bit counter as two 64-bit halves.
struct Counter {
  uint64_t high, low;
};

// Most significant byte first: p[0] ends up at the top of high and p[15] at the bottom of low.
Counter ReadCounter(const uint8_t* p) {
  Counter c = {0, 0};
  for (int i = 0; i < 8; ++i) c.high = c.high << 8 | p[i];
  for (int i = 8; i < 16; ++i) c.low = c.low << 8 | p[i];
  return c;
}

void WriteCounter(Counter c, uint8_t* p) {
  for (int i = 7; i >= 0; --i, c.high >>= 8) p[i] = static_cast<uint8_t>(c.high);
  for (int i = 15; i >= 8; --i, c.low >>= 8) p[i] = static_cast<uint8_t>(c.low);
}

// 128-bit addition: when low wraps, the sum is smaller than before and one is carried. A low of
// 2^64 - 1 advanced by 1 becomes 0 with high one greater.
Counter Advance(Counter c, uint64_t blocks) {
  const uint64_t low = c.low + blocks;
  return {c.high + (low < c.low ? 1 : 0), low};
}

// Provider, hash and key of one call, released together whatever was obtained.
struct CryptSession {
  // Zero marks a handle that was not obtained. The struct must not be copied, or both copies would
  // release the same handles.
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  ~CryptSession() {
    // Key and hash belong to the provider context, so they go before it.
    if (key != 0) CryptDestroyKey(key);
    if (hash != 0) CryptDestroyHash(hash);
    if (prov != 0) CryptReleaseContext(prov, 0);
  }
};

// On failure the handles obtained so far stay in s, and its destructor releases them.
bool OpenSession(CryptSession* s, const uint8_t* key_value) {
  const WCHAR* provider = ProviderName();
  if (provider == nullptr) return false;
  // CRYPT_VERIFYCONTEXT asks for a temporary context without a stored key container.
  if (!CryptAcquireContextW(&s->prov, nullptr, provider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return false;
  if (!CryptCreateHash(s->prov, CALG_SHA1, 0, 0, &s->hash)) return false;
  // The enciphering side hashes the value as a string: up to its first zero byte.
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(key_value, 0, kSourceKeyBytes));
  const DWORD length = end != nullptr ? static_cast<DWORD>(end - key_value) : kSourceKeyBytes;
  if (!CryptHashData(s->hash, key_value, length, 0)) return false;
  if (!CryptDeriveKey(s->prov, CALG_AES_128, s->hash, kAes128KeyFlags, &s->key)) return false;
  // The default mode is CBC, which would chain each counter block to the one before; ECB enciphers
  // each on its own, as counter mode needs.
  const DWORD ecb = CRYPT_MODE_ECB;
  return CryptSetKeyParam(s->key, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0) != 0;
}

void Xor(uint8_t* dst, const uint8_t* src, const uint8_t* keystream, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i] ^ keystream[i];
}

// 64-bit, since the difference of two LONG values can overflow.
int64_t Width(const RECTL& r) { return static_cast<int64_t>(r.right) - r.left; }
int64_t Height(const RECTL& r) { return static_cast<int64_t>(r.bottom) - r.top; }

}  // namespace

bool SourceReadInitialCounter(const WCHAR* driver_name, uint8_t counter[kSourceCounterBytes]) {
  if (driver_name == nullptr || counter == nullptr) return false;
  constexpr size_t kKeyChars = sizeof kInstallerKey / sizeof(WCHAR) - 1;
  size_t n = 0;
  while (n < kDriverNameChars && driver_name[n] != 0) ++n;
  // Refuses an empty name, which would open the parent key, and a name without a terminator in the
  // first 260 characters.
  if (n == 0 || n >= kDriverNameChars) return false;
  // Zero-filled and one longer than both parts together, so the joined name is always terminated.
  WCHAR key_name[kKeyChars + kDriverNameChars + 1] = {};
  std::memcpy(key_name, kInstallerKey, kKeyChars * sizeof(WCHAR));
  std::memcpy(key_name + kKeyChars, driver_name, n * sizeof(WCHAR));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  uint8_t value[kSourceCounterBytes + 1] = {};
  DWORD type = 0, size = sizeof value;
  // type and size are meaningful only after a successful query, hence the order of the tests.
  const bool read = RegQueryValueExW(key, kCounterValue, nullptr, &type, value, &size) == ERROR_SUCCESS &&
                    type == REG_BINARY && size == kSourceCounterBytes;
  RegCloseKey(key);
  if (read) std::memcpy(counter, value, kSourceCounterBytes);
  return read;
}

int SourceDecryptAesCtr(uint8_t* dst, const uint8_t* src, const uint8_t* key, const uint8_t* counter,
                        int32_t line_step, int32_t offset, int32_t count, int32_t rows) {
  if (dst == nullptr || src == nullptr || key == nullptr || counter == nullptr) return 0;
  if (offset < 0 || count < 0 || rows < 0) return 0;
  if (count == 0 || rows == 0) return 1;
  // Keystream exists in whole blocks, so work starts at a block edge. Offset 50 with count 21
  // gives start 48, lead 2 and span 24: one block and a tail of 8. The extra bytes around the
  // requested ones are written to dst too.
  const int64_t start = offset / kBlockBytes * kBlockBytes;
  const int64_t lead = offset - start;
  const int64_t span = (count + lead + kGroupBytes - 1) / kGroupBytes * kGroupBytes;
  // The rounded span must stay inside the row, or the last group reads and writes past it.
  const int64_t step = line_step;
  // line_step is negative for bottom-up bitmaps, so its magnitude is the row length.
  if (start + span > (step < 0 ? -step : step)) return 0;
  CryptSession session;
  if (!OpenSession(&session, key)) return 0;
  // Skips the blocks left of the span: start 48 advances the counter by 3.
  const Counter first = Advance(ReadCounter(counter), static_cast<uint64_t>(start / kBlockBytes));
  const int64_t blocks = span / kBlockBytes;
  const int tail = static_cast<int>(span % kBlockBytes);
  uint8_t keystream[kCryptBufferBytes] = {};  // zeros until the first block is made
  dst += start;
  src += start;
  for (int32_t y = 0; y < rows; ++y, dst += step, src += step) {
    Counter c = first;
    for (int64_t b = 0; b < blocks; ++b, c = Advance(c, 1)) {
      WriteCounter(c, keystream);
      DWORD n = kBlockBytes;
      // Enciphers the counter in place, turning the buffer into keystream. FALSE for the final
      // flag keeps padding out, so 16 bytes stay 16. A failure here leaves the earlier rows
      // already written.
      if (!CryptEncrypt(session.key, 0, FALSE, 0, keystream, &n, sizeof keystream) || n != kBlockBytes) return 0;
      Xor(dst + b * kBlockBytes, src + b * kBlockBytes, keystream, kBlockBytes);
    }
    // The enciphering side's tail: its own choice of keystream bytes, kept for its rows.
    uint8_t* d = dst + blocks * kBlockBytes;
    const uint8_t* s = src + blocks * kBlockBytes;
    // No further counter is enciphered for the tail; it takes bytes from what the buffer still
    // holds. Span is a multiple of 4, so 4, 8 and 12 are the only non-zero tails. Bytes 4..7 for a
    // tail of 4, and 12..15 for the last group of 12, must stay as they are to match the
    // enciphered data.
    if (tail == 4) {
      Xor(d, s, keystream + 4, 4);
    } else if (tail == 8) {
      Xor(d, s, keystream, 8);
    } else if (tail == 12) {
      Xor(d, s, keystream, 8);
      Xor(d + 8, s + 8, keystream + 12, 4);
    }
  }
  return 1;
}

bool SourceDecryptRows(SURFOBJ* copy, const SURFOBJ* source, const uint8_t* key, const uint8_t* counter,
                       const RECTL* dest, const RECTL* source_rect, const RECTL* clip) {
  if (copy == nullptr || source == nullptr || dest == nullptr || source_rect == nullptr || clip == nullptr)
    return false;
  int64_t bytes_per_pixel = 0;
  if (source->iBitmapFormat == BMF_24BPP) bytes_per_pixel = 3;
  if (source->iBitmapFormat == BMF_32BPP) bytes_per_pixel = 4;
  if (bytes_per_pixel == 0) return false;
  // Equal format, size and line step let one offset and one step address both bitmaps.
  if (copy->iBitmapFormat != source->iBitmapFormat || copy->sizlBitmap.cx != source->sizlBitmap.cx ||
      copy->sizlBitmap.cy != source->sizlBitmap.cy || copy->lDelta != source->lDelta ||
      copy->pvScan0 == nullptr || source->pvScan0 == nullptr)
    return false;
  RECTL d = *dest;
  // Works on a local copy, so the caller's rectangle keeps its orientation.
  if (d.left > d.right) std::swap(d.left, d.right);
  if (d.top > d.bottom) std::swap(d.top, d.bottom);
  const RECTL& s = *source_rect;
  const RECTL& c = *clip;
  const int64_t dw = Width(d), dh = Height(d), sw = Width(s), sh = Height(s);
  // Also keeps dw and dh from being zero in the divisions below.
  if (dw == 0 || dh == 0) return true;  // nothing is drawn
  // The clip bounds mapped into the source, widened for the filters that read neighbours.
  const int64_t left = (c.left - static_cast<int64_t>(d.left)) * sw / dw - kMarginPixels;
  const int64_t top = (c.top - static_cast<int64_t>(d.top)) * sh / dh - kMarginPixels;
  // Right and bottom round up where left and top round down, so partly covered source pixels are
  // included. With dest 300 wide, source 100 and clip 30..100, left is 10 - 8 = 2 and right is 34
  // + 8 = 42.
  const int64_t right = ((c.right - static_cast<int64_t>(d.left)) * sw - 1 + dw) / dw + kMarginPixels;
  const int64_t bottom = ((c.bottom - static_cast<int64_t>(d.top)) * sh - 1 + dh) / dh + kMarginPixels;
  // The lower bound of 0 keeps the byte offset non-negative, which SourceDecryptAesCtr demands.
  const int64_t x0 = std::max({s.left + left, static_cast<int64_t>(s.left), int64_t{0}});
  const int64_t y0 = std::max({s.top + top, static_cast<int64_t>(s.top), int64_t{0}});
  const int64_t x1 = std::min({static_cast<int64_t>(s.right), s.left + right, int64_t{source->sizlBitmap.cx}});
  const int64_t y1 = std::min({static_cast<int64_t>(s.bottom), s.top + bottom, int64_t{source->sizlBitmap.cy}});
  if (x1 <= x0 || y1 <= y0) return true;
  const int64_t step = source->lDelta;
  auto* dst = static_cast<uint8_t*>(copy->pvScan0) + y0 * step;
  const auto* src = static_cast<const uint8_t*>(source->pvScan0) + y0 * step;
  // Pixels become bytes here: at 24 bits, pixels 2..42 give offset 6 and count 120, which the
  // callee widens to bytes 0..128.
  return SourceDecryptAesCtr(dst, src, key, counter, static_cast<int32_t>(step),
                             static_cast<int32_t>(x0 * bytes_per_pixel),
                             static_cast<int32_t>((x1 - x0) * bytes_per_pixel), static_cast<int32_t>(y1 - y0)) == 1;
}
