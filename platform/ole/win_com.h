// COM of the Windows stand-in: a per-thread apartment, task memory, and the spooler's two
// bidi classes. Objects are records whose first field points at their operations, in the
// order Windows gives them (IUnknown's three first).
#pragma once

#include "platform/win_hresult.h"
#include "platform/win_types.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

// Bidi data types and access.
constexpr DWORD BIDI_NULL = 0;
constexpr DWORD BIDI_INT = 1;
constexpr DWORD BIDI_FLOAT = 2;
constexpr DWORD BIDI_BOOL = 3;
constexpr DWORD BIDI_STRING = 4;
constexpr DWORD BIDI_TEXT = 5;
constexpr DWORD BIDI_ENUM = 6;
constexpr DWORD BIDI_BLOB = 7;
constexpr DWORD BIDI_ACCESS_ADMINISTRATOR = 0x1;
constexpr DWORD BIDI_ACCESS_USER = 0x2;

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID CLSID_BidiSpl = {0x2A614240, 0xA4C5, 0x4C33, {0xBD, 0x87, 0x1B, 0xC7, 0x09, 0x33, 0x16, 0x39}};
inline constexpr GUID IID_IBidiSpl = {0xD580DC0E, 0xDE39, 0x4649, {0xBA, 0xA8, 0xBF, 0x0B, 0x85, 0xA0, 0x3A, 0x97}};
inline constexpr GUID CLSID_BidiRequest = {0xB9162A23, 0x45F9, 0x47CC, {0x80, 0xF5, 0xFE, 0x0F, 0xE9, 0xB9, 0xE1, 0xA2}};
inline constexpr GUID IID_IBidiRequest = {0x8F348BD7, 0x4B47, 0x4755, {0x8A, 0x9D, 0x0F, 0x42, 0x2D, 0xF3, 0xDC, 0x89}};

struct IBidiRequest;
struct IBidiSpl;

struct IBidiRequestVtbl {
  HRESULT (*QueryInterface)(IBidiRequest* self, const GUID* iid, void** object);
  ULONG (*AddRef)(IBidiRequest* self);
  ULONG (*Release)(IBidiRequest* self);
  HRESULT (*SetSchema)(IBidiRequest* self, LPCWSTR schema);
  HRESULT (*SetInputData)(IBidiRequest* self, DWORD type, const BYTE* data, UINT size);
  HRESULT (*GetResult)(IBidiRequest* self, HRESULT* result);
  // schema and data are CoTaskMemAlloc blocks the caller frees (data null for size 0).
  HRESULT (*GetOutputData)(IBidiRequest* self, DWORD index, LPWSTR* schema, DWORD* type, BYTE** data, ULONG* size);
  HRESULT (*GetEnumCount)(IBidiRequest* self, DWORD* count);
};
struct IBidiRequest {
  const IBidiRequestVtbl* lpVtbl;
};

struct IBidiSplVtbl {
  HRESULT (*QueryInterface)(IBidiSpl* self, const GUID* iid, void** object);
  ULONG (*AddRef)(IBidiSpl* self);
  ULONG (*Release)(IBidiSpl* self);
  HRESULT (*BindDevice)(IBidiSpl* self, LPCWSTR device, DWORD access);
  HRESULT (*UnbindDevice)(IBidiSpl* self);
  HRESULT (*SendRecv)(IBidiSpl* self, LPCWSTR action, IBidiRequest* request);
  HRESULT (*MultiSendRecv)(IBidiSpl* self, LPCWSTR action, void* container);  // not supported
};
struct IBidiSpl {
  const IBidiSplVtbl* lpVtbl;
};

// S_OK for the thread's first initialisation, S_FALSE when nested in the same model,
// RPC_E_CHANGED_MODE (nothing changes) when the thread already has the other model.
RARIVA_EXPORT HRESULT CoInitializeEx(void* reserved, DWORD model);
// Ends one successful CoInitializeEx; a call without one is counted as unbalanced.
RARIVA_EXPORT void CoUninitialize();
// The two bidi classes, in-process, without aggregation, on an initialised thread.
RARIVA_EXPORT HRESULT CoCreateInstance(const GUID* clsid, void* outer, DWORD context, const GUID* iid,
                                       void** object);
RARIVA_EXPORT void* CoTaskMemAlloc(SIZE_T size);
RARIVA_EXPORT void CoTaskMemFree(void* block);

// ---- for hosts and tests ----------------------------------------------------------------
constexpr DWORD kRarivaApartmentNone = 0;
constexpr DWORD kRarivaApartmentSingle = 1;
constexpr DWORD kRarivaApartmentMulti = 2;
// The calling thread's apartment and how many initialisations it holds.
RARIVA_EXPORT DWORD RarivaComApartment();
RARIVA_EXPORT DWORD RarivaComInitDepth();
// CoUninitialize calls without a matching initialisation, in any thread, so far.
RARIVA_EXPORT DWORD RarivaComUnbalanced();
// CoTaskMemAlloc blocks not yet freed, and frees of pointers that were no such block.
RARIVA_EXPORT DWORD RarivaComOutstandingBlocks();
RARIVA_EXPORT DWORD RarivaComBadFrees();
// Bidi objects whose reference count has not reached 0.
RARIVA_EXPORT DWORD RarivaComLiveObjects();
// CoCreateInstance of clsid answers hr (S_OK: works again); null clears every injection.
RARIVA_EXPORT void RarivaComFailCreate(const GUID* clsid, HRESULT hr);
// Forgets injections and counters (objects and blocks alive stay counted).
RARIVA_EXPORT void RarivaComReset();
