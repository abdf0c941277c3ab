// The registry stand-in: one process-wide tree of keys with typed values.

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/fold_case.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/spool_testing.h"
#include "platform/win_base.h"

namespace {

using U16 = std::u16string;

constexpr uint32_t kKeyMagic = 0x5245474B;  // 'REGK'

U16 Lower(U16 s) { return FoldCase(std::move(s)); }

// The map key is folded, so name is what keeps the spelling of the last write.
struct Value {
  U16 name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::map<U16, Value> values;  // by lower-case name
};

// An HKEY is the address of one of these. It holds a path, not a pointer to a Key, so each use
// looks the key up again, and several handles may name the same key.
struct OpenKey {
  uint32_t magic = kKeyMagic;
  U16 path;  // lower-case, "hklm\..." or "hkcu\..."
};

// lock guards every field. A handle is valid exactly while its address is in open.
struct Registry {
  std::mutex lock;
  std::map<U16, Key> keys;  // by lower-case full path
  std::set<OpenKey*> open;
  std::set<U16> unloaded;  // users whose hive is not loaded (lower-case)
};

// Each user has a hive "hku\<user>"; the default user's stands in for an unloaded one.
U16 HiveOf(const Registry& r, const U16& user) {
  // The caller holds r.lock, since unloaded is read here. User "Anna" gives "hku\anna", or
  // "hku\.default" while that hive is marked unloaded.
  const U16 lower = Lower(user);
  return r.unloaded.count(lower) != 0 ? U16(u"hku\\.default") : U16(u"hku\\") + lower;
}

// "hku\anna" is a root, "hku\anna\fonts" is not, and a bare "hku\" fails the length test.
bool IsRoot(const U16& path) {
  if (path == u"hklm") return true;
  constexpr size_t kHku = 4;  // "hku\"
  return path.size() > kHku && path.compare(0, kHku, u"hku\\") == 0 && path.find(u'\\', kHku) == U16::npos;
}

// The spooler stand-in's identities; its lock is never held while it calls the registry.
U16 ProcessUser() {
  WCHAR name[260] = {};
  const DWORD n = RarivaSpoolerProcessIdentity(name, 260);
  return U16(name, n);
}
U16 ThreadUser() {
  WCHAR name[260] = {};
  const DWORD n = RarivaSpoolerThreadIdentity(name, 260);
  return U16(name, n);
}

Registry& R() {
  // Never deleted, so calls made while static objects are being destroyed still find it.
  static Registry* r = new Registry;
  return *r;
}

// The full path of a key handle, or empty for an unknown handle.
U16 BasePath(Registry& r, HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return u"hklm";
  // As in a service: the process's hive, whoever the thread impersonates.
  if (key == HKEY_CURRENT_USER) return HiveOf(r, ProcessUser());
  auto* k = reinterpret_cast<OpenKey*>(key);
  // The address is looked up before it is dereferenced, so a closed or foreign handle yields an
  // empty path instead of a read through a stale pointer.
  return r.open.count(k) != 0 ? k->path : U16();
}

// base + "\" + subkey with separators normalised (no empty components).
U16 Join(const U16& base, LPCWSTR subkey) {
  // Each component is added only when a separator or the end is reached and it is not empty:
  // "hklm" with "\Software\\Fonts\" gives "hklm\software\fonts". A null or empty subkey gives base
  // itself.
  U16 out = base;
  U16 part;
  auto flush = [&] {
    if (!part.empty()) out += u'\\' + Lower(part);
    part.clear();
  };
  for (const char16_t* p = subkey; p != nullptr && *p != 0; ++p) {
    if (*p == u'\\') {
      flush();
    } else {
      part += *p;
    }
  }
  flush();
  return out;
}

// The caller holds r.lock. Each call makes a separate record, which lives until RegCloseKey or
// RarivaRegistryReset deletes it.
HKEY NewHandle(Registry& r, const U16& path) {
  auto* k = new OpenKey;
  k->path = path;
  r.open.insert(k);
  return reinterpret_cast<HKEY>(k);
}

// Null means a bad handle or a key that is gone. The pointer leads into r.keys, so use it only
// under r.lock. Adding other keys does not move it, but clearing the map ends it.
Key* Find(Registry& r, HKEY key) {
  const U16 path = BasePath(r, key);
  if (path.empty()) return nullptr;
  auto it = r.keys.find(path);
  if (it != r.keys.end()) return &it->second;
  // The roots always exist.
  if (IsRoot(path)) return &r.keys[path];
  return nullptr;
}

}  // namespace

RARIVA_EXPORT LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD, REGSAM, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  const U16 base = BasePath(r, key);
  if (base.empty()) return ERROR_INVALID_HANDLE;
  const U16 path = Join(base, subkey);
  // A root may have no map entry yet, because Find adds it on first use, so it is exempt from the
  // existence test.
  if (!IsRoot(path) && r.keys.count(path) == 0) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(r, path);
  return ERROR_SUCCESS;
}

RARIVA_EXPORT LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD, LPWSTR, DWORD, REGSAM, void*, HKEY* result,
                                      DWORD* disposition) {
  constexpr DWORD kCreatedNewKey = 1;
  constexpr DWORD kOpenedExistingKey = 2;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  const U16 base = BasePath(r, key);
  if (base.empty()) return ERROR_INVALID_HANDLE;
  const U16 path = Join(base, subkey);
  // Must be read before the insertions below, which would make every key look as if it had
  // existed. For "hklm\a\b" the loop adds "hklm" and "hklm\a", and the key itself follows; entries
  // already there keep their values.
  const bool existed = r.keys.count(path) != 0;
  // Parents come into being with the key.
  for (size_t at = path.find(u'\\'); at != U16::npos; at = path.find(u'\\', at + 1)) r.keys[path.substr(0, at)];
  r.keys[path];
  if (disposition != nullptr) *disposition = existed ? kOpenedExistingKey : kCreatedNewKey;
  *result = NewHandle(r, path);
  return ERROR_SUCCESS;
}

RARIVA_EXPORT LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  auto* k = reinterpret_cast<OpenKey*>(key);
  // Erasing first tells whether the handle was live, so a second close gets ERROR_INVALID_HANDLE
  // and nothing is deleted twice.
  if (r.open.erase(k) == 0) return ERROR_INVALID_HANDLE;
  delete k;
  return ERROR_SUCCESS;
}

RARIVA_EXPORT LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  // Without a size there would be no bound for the copy into data.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  Key* k = Find(r, key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  // A null name and an empty one select the same unnamed value.
  auto it = k->values.find(Lower(name != nullptr ? U16(name) : U16()));
  if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& v = it->second;
  // Set before the size check, so the caller learns the type even when the answer is
  // ERROR_MORE_DATA.
  if (type != nullptr) *type = v.type;
  const DWORD length = static_cast<DWORD>(v.data.size());
  if (data == nullptr) {
    if (size != nullptr) *size = length;
    return ERROR_SUCCESS;
  }
  // Nothing is copied in part: a 6-byte value with *size 4 leaves data untouched and sets *size to
  // 6, ready for a second call.
  if (*size < length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  if (length > 0) std::memcpy(data, v.data.data(), length);
  *size = length;
  return ERROR_SUCCESS;
}

RARIVA_EXPORT LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  Key* k = Find(r, key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  const U16 n = name != nullptr ? U16(name) : U16();
  // Creates the value or overwrites the one whose name differs only by case; spelling, type and
  // data are all replaced.
  Value& v = k->values[Lower(n)];
  v.name = n;
  v.type = type;
  v.data.assign(data, data + size);
  return ERROR_SUCCESS;
}

RARIVA_EXPORT LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  Key* k = Find(r, key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  return k->values.erase(Lower(name != nullptr ? U16(name) : U16())) != 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

RARIVA_EXPORT LSTATUS RegOpenCurrentUser(REGSAM, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // Taken before the registry lock, so the lock is not held during this call into the spooler.
  const U16 user = ThreadUser();
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  *result = NewHandle(r, HiveOf(r, user));
  return ERROR_SUCCESS;
}

// Only switches where HiveOf points. The hive's keys stay in the tree and are reachable again
// after loading, and handles already open keep the path they were opened with.
RARIVA_EXPORT void RarivaRegistryUnloadHive(LPCWSTR user, BOOL unloaded) {
  if (user == nullptr) return;
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  if (unloaded) {
    r.unloaded.insert(Lower(user));
  } else {
    r.unloaded.erase(Lower(user));
  }
}

RARIVA_EXPORT LSTATUS RarivaRegistryUserKey(LPCWSTR user, LPCWSTR subkey, HKEY* result) {
  if (user == nullptr || result == nullptr) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  // Goes round HiveOf on purpose of the path: the user's own hive is opened even while marked
  // unloaded, where RegOpenCurrentUser would give the default user's.
  const U16 path = Join(U16(u"hku\\") + Lower(user), subkey);
  for (size_t at = path.find(u'\\'); at != U16::npos; at = path.find(u'\\', at + 1)) r.keys[path.substr(0, at)];
  r.keys[path];
  *result = NewHandle(r, path);
  return ERROR_SUCCESS;
}

RARIVA_EXPORT void RarivaRegistryReset() {
  Registry& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  r.keys.clear();
  r.unloaded.clear();
  // Handles still held by callers are ended too; using one afterwards answers
  // ERROR_INVALID_HANDLE, as it is no longer in open.
  for (OpenKey* k : r.open) delete k;
  r.open.clear();
}
