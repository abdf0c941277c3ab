// An encipherer of source rows written apart from the driver over libcrypto's EVP calls:
// the enciphering side of the driver's deciphering, for its tests and for the host's
// enciphered-source option. A libcrypto failure clears ok (the rows are then wrong).
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace source_cipher {

using Block = std::array<uint8_t, 16>;

inline Block Bytes16(std::initializer_list<uint8_t> v) {
  Block b = {};
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

// The enciphering side: key = first 16 bytes of SHA-1(64 bytes of 0x36 XOR SHA-1(value up
// to its first zero)), keystream block k = AES-128-ECB(C0 + k).
struct Encipherer {
  uint8_t key[16];
  Block counter;
  mutable bool ok = true;

  Encipherer(const Block& value, const Block& c0) : counter(c0) {
    size_t n = 0;
    while (n < 16 && value[n] != 0) ++n;
    uint8_t digest[20], block[64], derived[20];
    unsigned int len = 0;
    ok = EVP_Digest(value.data(), n, digest, &len, EVP_sha1(), nullptr) == 1;
    std::memset(block, 0x36, sizeof block);
    for (int i = 0; i < 20; ++i) block[i] ^= digest[i];
    ok = EVP_Digest(block, sizeof block, derived, &len, EVP_sha1(), nullptr) == 1 && ok;
    std::memcpy(key, derived, 16);
  }

  Block Keystream(uint64_t k) const {
    Block c = counter;
    // 128-bit big-endian addition, byte by byte.
    unsigned carry = 0;
    for (int i = 15; i >= 0; --i) {
      const unsigned add = i >= 8 ? static_cast<unsigned>((k >> (8 * (15 - i))) & 0xFF) : 0;
      const unsigned sum = c[i] + add + carry;
      c[i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
    Block out = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out.data(), &n, c.data(), 16) == 1 &&
         n == 16 && ok;
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }

  // Enciphers bytes [offset, offset + count) of rows rows, line_step apart, in place: the
  // span from the 16-byte boundary below offset, in whole 4-byte groups.
  void Rows(uint8_t* row, int64_t line_step, int offset, int count, int rows) const {
    const int start = offset / 16 * 16;
    const int span = (count + offset - start + 3) / 4 * 4;
    Block last = {};
    for (int y = 0; y < rows; ++y, row += line_step) {
      uint8_t* p = row + start;
      int b = 0;
      for (; b + 16 <= span; b += 16) {
        last = Keystream(static_cast<uint64_t>((start + b) / 16));
        for (int i = 0; i < 16; ++i) p[b + i] ^= last[i];
      }
      const int tail = span - b;
      const int kFrom4[] = {4, 5, 6, 7};
      for (int i = 0; i < tail; ++i) p[b + i] ^= last[tail == 4 ? kFrom4[i] : (i < 8 ? i : i + 4)];
    }
  }
};

}  // namespace source_cipher
