// The CryptoAPI stand-in against published vectors and an independent derivation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win_base.h"
#include "platform/win_crypt.h"

namespace {

// Writes the high half of each byte first, so 0xa9 becomes "a9", in lower case like the expected
// strings.
std::string Hex(const BYTE* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value; on failure the handle stays 0 and later calls fail visibly. No container is
// named, which goes with CRYPT_VERIFYCONTEXT.
HCRYPTPROV Acquire() {
  HCRYPTPROV prov = 0;
  EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                   PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  return prov;
}

// The first 16 bytes of the key CryptDeriveKey makes from SHA-1 over data, read back by
// enciphering the FIPS-197 plain block and comparing with a table row.
std::string DerivedKeyCipher(HCRYPTPROV prov, const std::string& data, const BYTE plain[16]) {
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  // The upper 16 bits of the flags carry the key length in bits, so 128 shifted left by 16 asks
  // for a 128 bit key.
  EXPECT_TRUE(CryptDeriveKey(prov, CALG_AES_128, hash, 128u << 16, &key));
  // A derived key starts in CBC mode. ECB has to be set before enciphering, so that one block
  // depends on the key and the plain text alone.
  const DWORD ecb = CRYPT_MODE_ECB;
  EXPECT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
  BYTE block[64] = {};
  std::memcpy(block, plain, 16);
  // On input the number of bytes to encipher. Final is FALSE, so no padding is added and 16 bytes
  // go in and come out.
  DWORD n = 16;
  EXPECT_TRUE(CryptEncrypt(key, 0, FALSE, 0, block, &n, sizeof block));
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptDestroyHash(hash));
  return Hex(block, 16);
}

TEST(CryptStandIn, Sha1OfAbc) {
  const HCRYPTPROV prov = Acquire();
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  // The message is fed in two pieces, which must give the same digest as "abc" in one call.
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("ab"), 2, 0));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("c"), 1, 0));
  BYTE digest[20];
  DWORD n = sizeof digest;
  // Reading the value finishes the hash, which is why the call after it must fail.
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &n, 0));
  EXPECT_EQ(Hex(digest, n), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A finished hash takes no more data.
  EXPECT_FALSE(CryptHashData(hash, digest, 1, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  EXPECT_TRUE(CryptDestroyHash(hash));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// Keys computed apart with Python's hashlib: sha1(bytes(d ^ 0x36 for d in sha1(data)) +
// b"\x36" * 44)[:16], then enciphering 00112233...ff with `openssl enc -aes-128-ecb -nopad`.
TEST(CryptStandIn, DerivedKeysMatchTheDocumentedExpansion) {
  struct Case {
    std::string data;
    const char* cipher;  // AES-128 of 00112233445566778899aabbccddeeff under the derived key
  };
  const Case kCases[] = {
      {"abc", "247100e55544884a9b892aba99a2e87a"},
      {std::string("\x01\x02\x03", 3), "4e2af5e50d495cd08b235d4c25301f0b"},
      {"", "cabae3465c2d758a6b5afb5e5f437931"},
  };
  const BYTE plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const HCRYPTPROV prov = Acquire();
  for (const Case& c : kCases) EXPECT_EQ(DerivedKeyCipher(prov, c.data, plain), c.cipher) << Hex(
      reinterpret_cast<const BYTE*>(c.data.data()), c.data.size());
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// Each refusal changes one thing in a call that would otherwise be served, so the failure can be
// put down to that argument.
TEST(CryptStandIn, RefusesWhatItDoesNotServe) {
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, nullptr, 1, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_BAD_PROV_TYPE);
  // Without CRYPT_VERIFYCONTEXT, with a named container or with an unknown provider name, no
  // context is given.
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, 0));
  EXPECT_FALSE(CryptAcquireContextW(&prov, u"box", nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, u"Other Provider", PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  // The older provider name with the suffix is accepted too, and this context serves the rest of
  // the test.
  EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr,
                                   u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)",
                                   PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH hash = 0;
  EXPECT_FALSE(CryptCreateHash(prov, 0x8003, 0, 0, &hash));  // MD5
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CryptDeriveKey(prov, 0x6610, hash, 0, &key));        // AES-256
  EXPECT_FALSE(CryptDeriveKey(prov, CALG_AES_128, hash, 1, &key));  // exportable
  // With no length in the flags the key takes the size that belongs to the algorithm, so 0 is as
  // good as 128 here.
  ASSERT_TRUE(CryptDeriveKey(prov, CALG_AES_128, hash, 0, &key));
  BYTE block[32] = {};
  DWORD n = 16;
  EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, block, &n, sizeof block));  // still CBC
  const DWORD ecb = CRYPT_MODE_ECB, cfb = 4;
  // CFB is refused and must leave the key as it was; the next call then switches it to ECB.
  EXPECT_FALSE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&cfb), 0));
  ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
  EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, block, &n, sizeof block));  // padding
  // Without padding the length must be a multiple of the 16 byte block, and 12 is not.
  n = 12;
  EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, block, &n, sizeof block));
  // Two whole blocks are a valid length, but the buffer is stated to hold only 16 bytes, so the
  // call must fail instead of writing past it.
  n = 32;
  EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, block, &n, 16));
  // A destroyed handle must be recognised as dead: destroying it again or enciphering with it
  // fails.
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_FALSE(CryptDestroyKey(key));
  EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, block, &n, sizeof block));
  EXPECT_TRUE(CryptDestroyHash(hash));
  EXPECT_FALSE(CryptDestroyHash(hash));
  // A hash handle, already destroyed here, is not accepted where a provider handle is expected.
  EXPECT_FALSE(CryptReleaseContext(hash, 0));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

}  // namespace
