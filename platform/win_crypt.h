// CryptoAPI stand-in: the verification-context AES provider, SHA-1 hashing, AES-128 keys
// derived from a SHA-1 hash and single-block ECB enciphering, all over OpenSSL's libcrypto.
// Anything outside that set is refused with FALSE and a CryptoAPI error in GetLastError.
#pragma once

#include "platform/win_types.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = unsigned int;

constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_AES_128 = 0x660E;
constexpr DWORD KP_MODE = 4;
constexpr DWORD CRYPT_MODE_CBC = 1;
constexpr DWORD CRYPT_MODE_ECB = 2;
constexpr DWORD HP_HASHVAL = 2;

constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_UID = 0x80090001;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;

// Provider type PROV_RSA_AES, CRYPT_VERIFYCONTEXT only, no container; provider null or
// "Microsoft Enhanced RSA and AES Cryptographic Provider", with or without " (Prototype)".
RARIVA_EXPORT BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type,
                                        DWORD flags);
RARIVA_EXPORT BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// CALG_SHA1 only, no key, no flags.
RARIVA_EXPORT BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
// Refused once the hash has been finished (by HP_HASHVAL or CryptDeriveKey).
RARIVA_EXPORT BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
// HP_HASHVAL only: the 20-byte digest; *length in bytes of data, out bytes written (or needed).
RARIVA_EXPORT BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
RARIVA_EXPORT BOOL CryptDestroyHash(HCRYPTHASH hash);
// CALG_AES_128 from a SHA-1 hash; flags carry only the key length in their high 16 bits (0 or
// 128). The key is the documented derivation: SHA-1 over 64 bytes of 0x36 XOR-ed with the
// digest, first 16 bytes (the 0x5C half is needed only for keys longer than the digest).
RARIVA_EXPORT BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
// KP_MODE with CRYPT_MODE_ECB or CRYPT_MODE_CBC (data points to a DWORD); nothing else.
RARIVA_EXPORT BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
// ECB keys, final FALSE (no padding), no hash, no flags: *length a multiple of 16 that fits
// buffer_length; the blocks are enciphered in place.
RARIVA_EXPORT BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                                DWORD buffer_length);
RARIVA_EXPORT BOOL CryptDestroyKey(HCRYPTKEY key);
