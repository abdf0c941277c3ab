// Internet client over registered resources. Handles are small records in one table;
// a handle value is never reused while the process lives, so a call on a closed handle
// is always recognised (and counted for the tests).
#include "platform/inet/win_inet.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inet/inet_testing.h"
#include "platform/win_base.h"

namespace {

// Serves internet calls from a map of URLs to bytes that tests fill beforehand. A session handle
// opens URL handles, which take a share of the resource's bytes and its status, and reads, seeks
// and status queries then work on that handle alone. All state sits in one process-wide record
// behind one mutex, which each exported function takes before touching it. Calls that fail set the
// thread's last error.
struct Resource {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  DWORD status = 200;
  DWORD error = 0;  // nonzero: opens fail with this last error
};

// One record type for both kinds of handle. A session has no bytes and parent 0, so functions that
// work on content must turn sessions away before using bytes.
struct Handle {
  bool session = false;
  uintptr_t parent = 0;  // the session of a URL handle
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  DWORD status = 0;
  // Stays within 0 and the size of bytes: reads are capped and seeks beyond the end are refused.
  uint64_t position = 0;
};

struct State {
  std::mutex lock;
  std::map<std::string, Resource> resources;
  std::map<uintptr_t, Handle> handles;
  // Starts above zero so that no handle is null. RarivaInetReset leaves it alone, so handles from
  // before a reset are not mistaken for new ones.
  uintptr_t next = 0x1000;
  DWORD bad_calls = 0;
  DWORD url_opens = 0;
};

// Allocated once and not destroyed, so calls made while the process shuts down still find a
// working lock.
State& state() {
  static State* s = new State();
  return *s;
}

// The live handle, or null after counting a bad call and setting last error 6.
Handle* find(State& s, HINTERNET h) {
  // The caller holds s.lock and may use the returned pointer only until the entry is erased;
  // adding other handles does not move it.
  auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.handles.end()) {
    ++s.bad_calls;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// Call with s.lock held. The first handle is 0x1000, the next 0x1010.
HINTERNET add(State& s, Handle h) {
  const uintptr_t id = s.next;
  s.next += 0x10;
  s.handles.emplace(id, std::move(h));
  return reinterpret_cast<HINTERNET>(id);
}

}  // namespace

RARIVA_EXPORT HINTERNET InternetOpenA(LPCSTR, DWORD, LPCSTR, LPCSTR, DWORD) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  Handle h;
  h.session = true;
  return add(s, std::move(h));
}

RARIVA_EXPORT HINTERNET InternetOpenUrlA(HINTERNET session, LPCSTR url, LPCSTR, DWORD, DWORD, DWORD_PTR) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  Handle* owner = find(s, session);
  if (owner == nullptr) return nullptr;
  // A URL handle passed as the session is live, so it yields a parameter error and does not count
  // as a bad call.
  if (!owner->session || url == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The URL must match the registered string byte for byte; case or a trailing slash makes a
  // difference.
  auto it = s.resources.find(url);
  if (it == s.resources.end()) {
    SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
    return nullptr;
  }
  if (it->second.error != 0) {
    SetLastError(it->second.error);
    return nullptr;
  }
  Handle h;
  h.parent = reinterpret_cast<uintptr_t>(session);
  // Sharing the bytes lets this handle keep reading the same content after the URL is registered
  // again.
  h.bytes = it->second.bytes;
  h.status = it->second.status;
  ++s.url_opens;
  return add(s, std::move(h));
}

RARIVA_EXPORT BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD to_read, DWORD* read) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  Handle* h = find(s, file);
  if (h == nullptr) return FALSE;
  if (h->session || read == nullptr || (buffer == nullptr && to_read > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t size = h->bytes->size();
  const uint64_t left = h->position < size ? size - h->position : 0;
  // With 10 bytes, position 8 and to_read 4, left is 2 and n is 2. The next read gets n 0 and
  // still returns TRUE, which is how the end shows.
  const DWORD n = static_cast<DWORD>(left < to_read ? left : to_read);
  // A null buffer is accepted when to_read is 0, so nothing may be copied then.
  if (n > 0) std::memcpy(buffer, h->bytes->data() + h->position, n);
  h->position += n;
  *read = n;
  return TRUE;
}

RARIVA_EXPORT DWORD InternetSetFilePointer(HINTERNET file, LONG distance, LONG* distance_high, DWORD method,
                                           DWORD_PTR) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  Handle* h = find(s, file);
  if (h == nullptr) return INVALID_SET_FILE_POINTER;
  const auto size = static_cast<int64_t>(h->bytes ? h->bytes->size() : 0);
  int64_t from = 0;
  switch (method) {
    case 0: from = 0; break;
    case 1: from = static_cast<int64_t>(h->position); break;
    case 2: from = size; break;
    // An unknown method becomes -1, which the check below refuses.
    default: from = -1; break;
  }
  // 64-bit arithmetic keeps the sum from wrapping. With 100 bytes and method 2, distance -30 gives
  // 70 and distance 1 gives 101, which is refused.
  const int64_t to = from + distance;
  // Moving exactly to the end is allowed. Positions that would equal the failure value are not,
  // and a refused move leaves the position as it was.
  if (h->session || distance_high != nullptr || from < 0 || to < 0 || to > size || to >= INVALID_SET_FILE_POINTER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  h->position = static_cast<uint64_t>(to);
  return static_cast<DWORD>(to);
}

RARIVA_EXPORT BOOL InternetCloseHandle(HINTERNET handle) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  Handle* h = find(s, handle);
  if (h == nullptr) return FALSE;
  const auto id = reinterpret_cast<uintptr_t>(handle);
  if (h->session) {
    // Only URL handles carry a parent, so neither this session nor another one is erased here.
    // Erasing yields the next iterator, which keeps the loop valid.
    for (auto it = s.handles.begin(); it != s.handles.end();) {
      it = it->second.parent == id ? s.handles.erase(it) : std::next(it);
    }
  }
  s.handles.erase(id);
  return TRUE;
}

RARIVA_EXPORT BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, LPVOID buffer, DWORD* buffer_length,
                                  DWORD*) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  Handle* h = find(s, request);
  if (h == nullptr) return FALSE;
  if (h->session || info_level != (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER) || buffer == nullptr ||
      buffer_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A buffer that is too small gets the needed size back, so the caller can retry.
  if (*buffer_length < sizeof(DWORD)) {
    *buffer_length = sizeof(DWORD);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, &h->status, sizeof(DWORD));
  *buffer_length = sizeof(DWORD);
  return TRUE;
}

RARIVA_EXPORT void RarivaInetRegister(const char* url, const void* data, DWORD size, DWORD status) {
  if (url == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  const auto* p = static_cast<const uint8_t*>(data);
  Resource r;
  // Null data registers an empty resource whatever size says.
  r.bytes = std::make_shared<const std::vector<uint8_t>>(p, p + (p != nullptr ? size : 0));
  r.status = status;
  // Replaces the whole entry, so an earlier registered failure for this URL is gone too.
  s.resources[url] = std::move(r);
}

RARIVA_EXPORT void RarivaInetRegisterFailure(const char* url, DWORD error) {
  if (url == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  Resource r;
  r.bytes = std::make_shared<const std::vector<uint8_t>>();
  // Zero would mean that opens succeed, so it is replaced by the error an unregistered URL gives.
  r.error = error != 0 ? error : ERROR_INTERNET_NAME_NOT_RESOLVED;
  s.resources[url] = std::move(r);
}

RARIVA_EXPORT void RarivaInetReset() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  s.resources.clear();
  // Handles from before the reset are unknown from here on; using one counts as a bad call in the
  // new tally.
  s.handles.clear();
  s.bad_calls = 0;
  s.url_opens = 0;
}

RARIVA_EXPORT DWORD RarivaInetOpenHandles() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  // Sessions count as well as URL handles.
  return static_cast<DWORD>(s.handles.size());
}

RARIVA_EXPORT DWORD RarivaInetBadHandleCalls() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  return s.bad_calls;
}

RARIVA_EXPORT DWORD RarivaInetUrlOpens() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.lock);
  return s.url_opens;
}
