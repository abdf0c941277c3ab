// CryptoAPI stand-in over libcrypto. Handles are ids into one table, so a stale or forged
// handle is refused instead of followed.
#include "platform/win_crypt.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/win_base.h"

namespace {

// Hands out numeric handles for providers, hashes and keys held in one mutex-guarded map, and runs
// SHA-1 and AES-128 over them. A caller acquires a provider, creates a hash and feeds it, then
// reads the digest or derives a key; both of these finish the hash, after which it takes no more
// data. A derived key starts in CBC mode and has to be switched to ECB before CryptEncrypt accepts
// it. The table's lock is held from lookup to return, so a pointer from Find stays valid for the
// call.
constexpr size_t kDigestBytes = 20;
constexpr size_t kAesKeyBytes = 16;
constexpr size_t kAesBlockBytes = 16;
constexpr size_t kDeriveBlockBytes = 64;
constexpr DWORD kKeyLengthShift = 16;

enum class Kind { Provider, Hash, Key };

// One struct serves the three kinds: md, finished and digest matter for hashes, key and mode for
// keys. It has no destructor, so md is released by CryptDestroyHash and not by erasing the entry.
struct CryptObject {
  Kind kind;
  EVP_MD_CTX* md = nullptr;  // hash: running SHA-1 until finished
  bool finished = false;
  BYTE digest[kDigestBytes] = {};
  BYTE key[kAesKeyBytes] = {};
  DWORD mode = CRYPT_MODE_CBC;  // CryptoAPI's default for block-cipher keys
};

struct CryptTable {
  std::mutex lock;
  std::map<ULONG_PTR, CryptObject> objects;
  // Counts up and is not reset, so the id of a destroyed object does not pass to a later one, and
  // zero stays free to mean no handle.
  ULONG_PTR next = 0x1000;
};

CryptTable& Table() {
  static CryptTable table;
  return table;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The object of a handle of the kind wanted, under the table's lock; null when unknown.
CryptObject* Find(CryptTable& t, ULONG_PTR handle, Kind kind) {
  // A handle of another kind counts as unknown: a key handle given to CryptHashData yields null
  // and so NTE_BAD_HASH.
  const auto it = t.objects.find(handle);
  return it != t.objects.end() && it->second.kind == kind ? &it->second : nullptr;
}

// The caller holds the lock. std::map does not move its nodes, so a pointer obtained from Find
// survives an Add and ends only with the erase of its own entry.
ULONG_PTR Add(CryptTable& t, CryptObject&& object) {
  const ULONG_PTR handle = t.next++;
  t.objects.emplace(handle, std::move(object));
  return handle;
}

// EVP_DigestFinal_ex may run just once per initialised context, so the digest is cached. Reading
// the hash value and then deriving a key therefore work from the same 20 bytes.
bool Finish(CryptObject* hash) {
  if (hash->finished) return true;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(hash->md, hash->digest, &n) != 1 || n != kDigestBytes) return false;
  hash->finished = true;
  return true;
}

bool Sha1(const BYTE* data, size_t length, BYTE out[kDigestBytes]) {
  unsigned int n = 0;
  return EVP_Digest(data, length, out, &n, EVP_sha1(), nullptr) == 1 && n == kDigestBytes;
}

bool KnownProvider(LPCWSTR name) {
  if (name == nullptr) return true;
  const std::u16string_view n(name);
  return n == u"Microsoft Enhanced RSA and AES Cryptographic Provider" ||
         n == u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
  if (prov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *prov = 0;
  if (type != PROV_RSA_AES) return Fail(NTE_BAD_PROV_TYPE);
  // The whole word is compared, so CRYPT_VERIFYCONTEXT combined with another flag is refused too.
  if (flags != CRYPT_VERIFYCONTEXT) return Fail(NTE_BAD_FLAGS);
  if (container != nullptr && container[0] != 0) return Fail(NTE_BAD_FLAGS);
  if (!KnownProvider(provider)) return Fail(NTE_KEYSET_NOT_DEF);
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  *prov = Add(t, CryptObject{Kind::Provider});
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  // Hashes and keys keep no link to their provider, so those made through it remain usable after
  // its release.
  if (Find(t, prov, Kind::Provider) == nullptr) return Fail(NTE_BAD_UID);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  t.objects.erase(prov);
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *hash = 0;
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  if (Find(t, prov, Kind::Provider) == nullptr) return Fail(NTE_BAD_UID);
  if (alg != CALG_SHA1) return Fail(NTE_BAD_ALGID);
  if (key != 0) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  CryptObject h{Kind::Hash};
  h.md = EVP_MD_CTX_new();
  if (h.md == nullptr || EVP_DigestInit_ex(h.md, EVP_sha1(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so a failed allocation and a failed initialisation share this
    // cleanup.
    EVP_MD_CTX_free(h.md);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  *hash = Add(t, std::move(h));
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  CryptObject* h = Find(t, hash, Kind::Hash);
  if (h == nullptr) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (h->finished) return Fail(NTE_BAD_HASH_STATE);
  // Tested before the pointer, so null data with length zero succeeds, but after the state, so a
  // finished hash refuses even that.
  if (length == 0) return TRUE;
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return EVP_DigestUpdate(h->md, data, length) == 1 ? TRUE : Fail(NTE_BAD_DATA);
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  CryptObject* h = Find(t, hash, Kind::Hash);
  if (h == nullptr) return Fail(NTE_BAD_HASH);
  if (param != HP_HASHVAL || flags != 0) return Fail(param != HP_HASHVAL ? NTE_BAD_TYPE : NTE_BAD_FLAGS);
  if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A size query (null data) and a short buffer both report 20 in *length, the first as success.
  // Neither finishes the hash, so more data can still be added.
  if (data == nullptr || *length < kDigestBytes) {
    const bool asked = data == nullptr;
    *length = kDigestBytes;
    return asked ? TRUE : Fail(ERROR_MORE_DATA);
  }
  if (!Finish(h)) return Fail(NTE_BAD_HASH);
  std::memcpy(data, h->digest, kDigestBytes);
  *length = kDigestBytes;
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  CryptObject* h = Find(t, hash, Kind::Hash);
  if (h == nullptr) return Fail(NTE_BAD_HASH);
  // The context goes first, because erasing the entry drops the only pointer to it.
  EVP_MD_CTX_free(h->md);
  t.objects.erase(hash);
  return TRUE;
}

BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  if (Find(t, prov, Kind::Provider) == nullptr) return Fail(NTE_BAD_UID);
  CryptObject* h = Find(t, hash, Kind::Hash);
  if (h == nullptr) return Fail(NTE_BAD_HASH);
  if (alg != CALG_AES_128) return Fail(NTE_BAD_ALGID);
  // For example, flags 0x00800000 give 128 bits, which equals 16 * 8; any bit in the low half is
  // refused.
  const DWORD bits = flags >> kKeyLengthShift;
  if ((flags & 0xFFFF) != 0 || (bits != 0 && bits != kAesKeyBytes * 8)) return Fail(NTE_BAD_FLAGS);
  if (!Finish(h)) return Fail(NTE_BAD_HASH);
  // The provider expands every digest for AES keys, even one longer than the key.
  BYTE block[kDeriveBlockBytes];
  // Bytes 20 to 63 keep this fill; only the first 20 are mixed with the digest.
  std::memset(block, 0x36, sizeof block);
  for (size_t i = 0; i < kDigestBytes; ++i) block[i] ^= h->digest[i];
  BYTE derived[kDigestBytes];
  if (!Sha1(block, sizeof block, derived)) return Fail(NTE_BAD_HASH);
  CryptObject k{Kind::Key};
  std::memcpy(k.key, derived, kAesKeyBytes);
  *key = Add(t, std::move(k));
  return TRUE;
}

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  CryptObject* k = Find(t, key, Kind::Key);
  if (k == nullptr) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (param != KP_MODE) return Fail(NTE_BAD_TYPE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD mode = 0;
  // Copied bytewise, since a BYTE pointer need not be aligned for a DWORD.
  std::memcpy(&mode, data, sizeof mode);
  if (mode != CRYPT_MODE_ECB && mode != CRYPT_MODE_CBC) return Fail(NTE_BAD_DATA);
  k->mode = mode;
  return TRUE;
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                  DWORD buffer_length) {
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  CryptObject* k = Find(t, key, Kind::Key);
  if (k == nullptr) return Fail(NTE_BAD_KEY);
  if (hash != 0 || flags != 0 || final) return Fail(NTE_BAD_FLAGS);
  if (k->mode != CRYPT_MODE_ECB) return Fail(NTE_BAD_ALGID);
  if (length == nullptr || (*length != 0 && data == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
  // With buffer_length 32, a length of 32 passes, while 24 (not whole blocks) and 48 (too long)
  // are refused.
  if (*length % kAesBlockBytes != 0 || *length > buffer_length) return Fail(NTE_BAD_LEN);
  if (*length == 0) return TRUE;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int out = 0;
  // Each call uses a fresh context, as ECB carries nothing from block to block. Whole blocks
  // without padding come out in full from the update, so 32 bytes in must give 32 out and no final
  // call is needed.
  bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k->key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_EncryptUpdate(c, data, &out, data, static_cast<int>(*length)) == 1 &&
            out == static_cast<int>(*length);
  EVP_CIPHER_CTX_free(c);
  return ok ? TRUE : Fail(NTE_BAD_DATA);
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  CryptTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  if (Find(t, key, Kind::Key) == nullptr) return Fail(NTE_BAD_KEY);
  t.objects.erase(key);
  return TRUE;
}
