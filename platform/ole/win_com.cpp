// COM of the stand-in: per-thread apartments, counted task memory, and the bidi objects,
// which carry a request to the port monitor model and hand its outputs back.

#include "platform/ole/win_com.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/spooler/port_monitor.h"

namespace {

// Provides apartments, task memory and two kinds of reference-counted bidi objects.
// CoCreateInstance, on an initialised thread, builds an object, attaches its function table and
// registers its public pointer; the table's functions map that pointer back to the record. A
// caller fills a request, binds a device and sends, and the port monitor's result and outputs are
// kept in the request until read out. Apartment and nesting depth belong to each thread, while the
// object maps, block set and counters share one lock.
struct BidiSplObject {
  IBidiSpl pub;
  ULONG refs = 1;
  bool bound = false;
  std::u16string device;
};

// The address of pub is both the COM pointer callers hold and the key in ComState::requests.
struct BidiRequestObject {
  IBidiRequest pub;
  ULONG refs = 1;
  std::u16string schema;
  DWORD type = BIDI_NULL;
  std::vector<BYTE> input;
  // Set by SplSendRecv; until then the result and the output count answer E_FAIL.
  bool sent = false;
  HRESULT result = S_OK;
  std::vector<MonitorOutput> outputs;
};

struct ComState {
  std::mutex lock;
  // Blocks from CoTaskMemAlloc not yet freed. Membership is what lets CoTaskMemFree tell its own
  // blocks from foreign pointers.
  std::set<void*> blocks;
  DWORD bad_frees = 0;
  DWORD unbalanced = 0;
  std::map<IBidiSpl*, BidiSplObject*> spl;
  std::map<IBidiRequest*, BidiRequestObject*> requests;
  // Holds at most one entry per class and no S_OK, both ensured by RarivaComFailCreate.
  std::vector<std::pair<GUID, HRESULT>> create_failures;
};

// Allocated once and not destroyed, so objects released or memory freed during process exit still
// find the lock and maps.
ComState& C() {
  static ComState* c = new ComState;
  return *c;
}

// Kept per thread, so no lock is needed. The apartment is kRarivaApartmentNone exactly while
// t_depth is 0.
thread_local DWORD t_apartment = kRarivaApartmentNone;
thread_local DWORD t_depth = 0;

// A null identifier matches nothing, which spares callers a separate check.
bool SameGuid(const GUID* a, const GUID& b) { return a != nullptr && std::memcmp(a, &b, sizeof b) == 0; }

// The lock covers the lookup only; afterwards it is the caller's own reference that keeps the
// record alive. A pointer that is not registered, null included, gives null, which the interface
// functions turn into E_POINTER or a count of 0.
BidiSplObject* SplOf(IBidiSpl* self) {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  auto it = c.spl.find(self);
  return it != c.spl.end() ? it->second : nullptr;
}

BidiRequestObject* RequestOf(IBidiRequest* self) {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  auto it = c.requests.find(self);
  return it != c.requests.end() ? it->second : nullptr;
}


// ---- IBidiRequest ---------------------------------------------------------------------------

HRESULT RequestQueryInterface(IBidiRequest* self, const GUID* iid, void** object);

ULONG RequestAddRef(IBidiRequest* self) {
  BidiRequestObject* o = RequestOf(self);
  return o != nullptr ? ++o->refs : 0;
}

ULONG RequestRelease(IBidiRequest* self) {
  BidiRequestObject* o = RequestOf(self);
  if (o == nullptr) return 0;
  const ULONG left = --o->refs;
  // The map entry goes before the record is deleted, so a lookup cannot return freed memory.
  if (left == 0) {
    ComState& c = C();
    {
      std::lock_guard<std::mutex> lk(c.lock);
      c.requests.erase(self);
    }
    delete o;
  }
  return left;
}

HRESULT RequestSetSchema(IBidiRequest* self, LPCWSTR schema) {
  BidiRequestObject* o = RequestOf(self);
  if (o == nullptr || schema == nullptr) return E_POINTER;
  o->schema = schema;
  return S_OK;
}

HRESULT RequestSetInputData(IBidiRequest* self, DWORD type, const BYTE* data, UINT size) {
  BidiRequestObject* o = RequestOf(self);
  // Null data with size 0 is valid and empties the input. Both checks come before any assignment,
  // so a refused call keeps the earlier type and data.
  if (o == nullptr || (data == nullptr && size != 0)) return E_POINTER;
  if (type > BIDI_BLOB) return E_INVALIDARG;
  o->type = type;
  o->input.assign(data, data + size);
  return S_OK;
}

HRESULT RequestGetResult(IBidiRequest* self, HRESULT* result) {
  BidiRequestObject* o = RequestOf(self);
  if (o == nullptr || result == nullptr) return E_POINTER;
  if (!o->sent) return E_FAIL;
  *result = o->result;
  return S_OK;
}

// Hands out copies: on success the caller owns the schema text and the data and frees each with
// CoTaskMemFree. The four results are cleared before the index is checked, so later failures leave
// null pointers and size 0. Before a send there are no outputs, so every index is refused.
HRESULT RequestGetOutputData(IBidiRequest* self, DWORD index, LPWSTR* schema, DWORD* type, BYTE** data,
                             ULONG* size) {
  BidiRequestObject* o = RequestOf(self);
  if (o == nullptr || schema == nullptr || type == nullptr || data == nullptr || size == nullptr) return E_POINTER;
  *schema = nullptr;
  *data = nullptr;
  *size = 0;
  *type = BIDI_NULL;
  if (index >= o->outputs.size()) return E_INVALIDARG;
  const MonitorOutput& out = o->outputs[index];
  // One extra character holds the terminator: a schema of 5 characters takes 12 bytes.
  auto* text = static_cast<LPWSTR>(CoTaskMemAlloc((out.schema.size() + 1) * sizeof(WCHAR)));
  if (text == nullptr) return E_OUTOFMEMORY;
  std::memcpy(text, out.schema.c_str(), (out.schema.size() + 1) * sizeof(WCHAR));
  BYTE* bytes = nullptr;
  // An output without data succeeds with a null pointer and size 0; no block is allocated for it.
  if (!out.data.empty()) {
    bytes = static_cast<BYTE*>(CoTaskMemAlloc(out.data.size()));
    if (bytes == nullptr) {
      // The text has not been handed over yet, so it must be freed here or it would leak.
      CoTaskMemFree(text);
      return E_OUTOFMEMORY;
    }
    std::memcpy(bytes, out.data.data(), out.data.size());
  }
  *schema = text;
  *type = out.type;
  *data = bytes;
  *size = static_cast<ULONG>(out.data.size());
  return S_OK;
}

HRESULT RequestGetEnumCount(IBidiRequest* self, DWORD* count) {
  BidiRequestObject* o = RequestOf(self);
  if (o == nullptr || count == nullptr) return E_POINTER;
  if (!o->sent) return E_FAIL;
  *count = static_cast<DWORD>(o->outputs.size());
  return S_OK;
}

// The entries are matched by position, so their order must follow the members of IBidiRequestVtbl.
const IBidiRequestVtbl kRequestOps = {
    RequestQueryInterface, RequestAddRef,        RequestRelease,      RequestSetSchema,
    RequestSetInputData,   RequestGetResult,     RequestGetOutputData, RequestGetEnumCount,
};

// Both accepted identifiers yield the same pointer. The reference added here belongs to the
// caller, who has to release it.
HRESULT RequestQueryInterface(IBidiRequest* self, const GUID* iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (RequestOf(self) == nullptr) return E_POINTER;
  if (!SameGuid(iid, IID_IUnknown) && !SameGuid(iid, IID_IBidiRequest)) return E_NOINTERFACE;
  RequestAddRef(self);
  *object = self;
  return S_OK;
}

// ---- IBidiSpl ---------------------------------------------------------------------------------

HRESULT SplQueryInterface(IBidiSpl* self, const GUID* iid, void** object);

ULONG SplAddRef(IBidiSpl* self) {
  BidiSplObject* o = SplOf(self);
  return o != nullptr ? ++o->refs : 0;
}

ULONG SplRelease(IBidiSpl* self) {
  BidiSplObject* o = SplOf(self);
  if (o == nullptr) return 0;
  const ULONG left = --o->refs;
  if (left == 0) {
    ComState& c = C();
    {
      std::lock_guard<std::mutex> lk(c.lock);
      c.spl.erase(self);
    }
    delete o;
  }
  return left;
}

HRESULT SplBindDevice(IBidiSpl* self, LPCWSTR device, DWORD access) {
  BidiSplObject* o = SplOf(self);
  if (o == nullptr || device == nullptr) return E_POINTER;
  // The access level is only validated; it is neither stored nor passed on to the port monitor.
  if (access != BIDI_ACCESS_USER && access != BIDI_ACCESS_ADMINISTRATOR) return E_INVALIDARG;
  // One device at a time: a bound object must be unbound before it can take another.
  if (o->bound) return E_FAIL;
  // The object changes only after the port monitor accepts, so a failed bind can be tried again.
  if (!PortMonitorBind(device, t_apartment)) return E_FAIL;
  o->bound = true;
  o->device = device;
  return S_OK;
}

HRESULT SplUnbindDevice(IBidiSpl* self) {
  BidiSplObject* o = SplOf(self);
  if (o == nullptr) return E_POINTER;
  if (!o->bound) return E_FAIL;
  PortMonitorUnbind(o->device, t_apartment);
  o->bound = false;
  return S_OK;
}

// Two outcomes come back: the return value tells how the exchange went, while the request's own
// result is stored in it for RequestGetResult. A null request is not in the map and ends in
// E_POINTER.
HRESULT SplSendRecv(IBidiSpl* self, LPCWSTR action, IBidiRequest* request) {
  BidiSplObject* o = SplOf(self);
  BidiRequestObject* r = RequestOf(request);
  if (o == nullptr || r == nullptr || action == nullptr) return E_POINTER;
  if (!o->bound) return E_FAIL;
  const HRESULT hr =
      PortMonitorSendRecv(o->device, action, r->schema, r->type, r->input, t_apartment, &r->result, &r->outputs);
  // Marked even when hr is a failure, so the request's result can be read afterwards in either
  // case.
  r->sent = true;
  return hr;
}

HRESULT SplMultiSendRecv(IBidiSpl*, LPCWSTR, void*) { return E_NOTIMPL; }

const IBidiSplVtbl kSplOps = {
    SplQueryInterface, SplAddRef, SplRelease, SplBindDevice, SplUnbindDevice, SplSendRecv, SplMultiSendRecv,
};

HRESULT SplQueryInterface(IBidiSpl* self, const GUID* iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (SplOf(self) == nullptr) return E_POINTER;
  if (!SameGuid(iid, IID_IUnknown) && !SameGuid(iid, IID_IBidiSpl)) return E_NOINTERFACE;
  SplAddRef(self);
  *object = self;
  return S_OK;
}

// S_OK means that no failure is set for the class and creation goes on.
HRESULT InjectedFailure(const GUID* clsid) {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  for (const auto& [guid, hr] : c.create_failures) {
    if (SameGuid(clsid, guid)) return hr;
  }
  return S_OK;
}

}  // namespace

// The first call on a thread fixes its apartment and returns S_OK; further calls for the same
// model return S_FALSE and nest. Each of these needs its own CoUninitialize: two calls give depth
// 2. A call for the other model changes nothing and so needs none.
RARIVA_EXPORT HRESULT CoInitializeEx(void* reserved, DWORD model) {
  if (reserved != nullptr) return E_INVALIDARG;
  const DWORD wanted = (model & COINIT_APARTMENTTHREADED) != 0 ? kRarivaApartmentSingle : kRarivaApartmentMulti;
  if (t_depth == 0) {
    t_apartment = wanted;
    t_depth = 1;
    return S_OK;
  }
  if (t_apartment != wanted) return RPC_E_CHANGED_MODE;
  ++t_depth;
  return S_FALSE;
}

RARIVA_EXPORT void CoUninitialize() {
  if (t_depth == 0) {
    ComState& c = C();
    std::lock_guard<std::mutex> lk(c.lock);
    // A surplus call is only counted; decrementing would wrap the unsigned depth.
    ++c.unbalanced;
    return;
  }
  // Inner calls keep the apartment; it ends with the outermost one.
  if (--t_depth == 0) t_apartment = kRarivaApartmentNone;
}

// The checks run in a fixed order, so a thread that is not initialised gets CO_E_NOTINITIALIZED
// even when a failure is set for the class. A new object starts with one reference, which is the
// caller's.
RARIVA_EXPORT HRESULT CoCreateInstance(const GUID* clsid, void* outer, DWORD context, const GUID* iid,
                                       void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid == nullptr || iid == nullptr) return E_INVALIDARG;
  if (t_depth == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  // Asked before the class is looked up, so a failure can also be set for a class that is not
  // provided here.
  if (const HRESULT injected = InjectedFailure(clsid); injected != S_OK) return injected;
  ComState& c = C();
  if (SameGuid(clsid, CLSID_BidiSpl)) {
    if (!SameGuid(iid, IID_IBidiSpl) && !SameGuid(iid, IID_IUnknown)) return E_NOINTERFACE;
    auto* o = new BidiSplObject;
    o->pub.lpVtbl = &kSplOps;
    std::lock_guard<std::mutex> lk(c.lock);
    c.spl[&o->pub] = o;
    *object = &o->pub;
    return S_OK;
  }
  if (SameGuid(clsid, CLSID_BidiRequest)) {
    if (!SameGuid(iid, IID_IBidiRequest) && !SameGuid(iid, IID_IUnknown)) return E_NOINTERFACE;
    auto* o = new BidiRequestObject;
    o->pub.lpVtbl = &kRequestOps;
    std::lock_guard<std::mutex> lk(c.lock);
    c.requests[&o->pub] = o;
    *object = &o->pub;
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

RARIVA_EXPORT void* CoTaskMemAlloc(SIZE_T size) {
  // A request for 0 bytes still gets a block of its own, so null means out of memory and nothing
  // else.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) return nullptr;
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  c.blocks.insert(block);
  return block;
}

RARIVA_EXPORT void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  ComState& c = C();
  {
    std::lock_guard<std::mutex> lk(c.lock);
    if (c.blocks.erase(block) == 0) {
      ++c.bad_frees;
      return;  // not ours: freeing it would corrupt the heap
    }
  }
  // The block leaves the set before it is freed. In the other order, another thread could be given
  // the same address in between, and its entry would be erased.
  std::free(block);
}

RARIVA_EXPORT DWORD RarivaComApartment() { return t_apartment; }
RARIVA_EXPORT DWORD RarivaComInitDepth() { return t_depth; }

RARIVA_EXPORT DWORD RarivaComUnbalanced() {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  return c.unbalanced;
}

RARIVA_EXPORT DWORD RarivaComOutstandingBlocks() {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  return static_cast<DWORD>(c.blocks.size());
}

RARIVA_EXPORT DWORD RarivaComBadFrees() {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  return c.bad_frees;
}

RARIVA_EXPORT DWORD RarivaComLiveObjects() {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  return static_cast<DWORD>(c.spl.size() + c.requests.size());
}

RARIVA_EXPORT void RarivaComFailCreate(const GUID* clsid, HRESULT hr) {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  if (clsid == nullptr) {
    c.create_failures.clear();
    return;
  }
  // Any earlier entry for the class is dropped first, so a new value replaces it and S_OK merely
  // removes it. One match is enough, and the loop must stop because erasing invalidates the
  // iterator.
  for (auto it = c.create_failures.begin(); it != c.create_failures.end(); ++it) {
    if (SameGuid(clsid, it->first)) {
      c.create_failures.erase(it);
      break;
    }
  }
  if (hr != S_OK) c.create_failures.push_back({*clsid, hr});
}

// Outstanding blocks and live objects stay registered, since callers still hold them; forgetting a
// block would make its later free count as bad. Thread apartments are not touched either.
RARIVA_EXPORT void RarivaComReset() {
  ComState& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  c.create_failures.clear();
  c.unbalanced = 0;
  c.bad_frees = 0;
}
