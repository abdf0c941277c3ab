/*
 * Derives a library path from the driver's own file name, loads that library, resolves a fixed
 * list of ordinals and calls the start entry. The process-wide g_addon holds the module handle, a
 * ready flag and the resolved addresses; a failed bind or a release resets all three together. The
 * AddOnCall functions go through CallableEntry, which turns an unbound library or an unresolved
 * ordinal into an error code instead of a call through null. Attach therefore has to succeed
 * before these calls reach the library, and after detach they fail again.
 */
#include "driver/imaging/addon.h"

#include <array>

namespace {

constexpr uint32_t kLoadDescriptorSize = 32;
constexpr size_t kMaxLibraryPath = 260;
constexpr DWORD kModuleNameBuffer = 1024;

// The constant block the start call receives; its leading bytes are 0.
constexpr uint8_t kStartConstant[16] = {};
static_assert(sizeof(kStartConstant) >= kAddOnStartConstantZeroBytes);

// A required ordinal that cannot be resolved fails the whole bind; an optional one leaves a null
// entry, which shows up only when it is called.
struct OrdinalSlot {
  WORD ordinal;
  bool required;
};

// Looked up in this order; 510 and 543 come before 511 to 540.
constexpr size_t kBoundRange = kAddOnOrdBoundLast - kAddOnOrdBoundFirst;  // 511 .. 540
// 12 head entries and the finish entry make the 13; with 510 to 540 as the bound range, 30 more
// follow, 43 in all. A change to the head list in MakeSlots must change the 13 too.
constexpr size_t kSlotCount = 13 + kBoundRange;

constexpr std::array<OrdinalSlot, kSlotCount> MakeSlots() {
  std::array<OrdinalSlot, kSlotCount> s{};
  const OrdinalSlot head[] = {
      {kAddOnOrdStart, true},      {kAddOnOrdStop, true},         {kAddOnOrdUnused302, false},
      {kAddOnOrdOpenSession, true}, {kAddOnOrdCloseSession, true}, {kAddOnOrdSetParams, false},
      {kAddOnOrdEndParams, false},  {kAddOnOrdUnused314, false},   {kAddOnOrdUnused315, false},
      {kAddOnOrdProcess, true},     {kAddOnOrdBoundFirst, true},   {kAddOnOrdUnused543, true},
  };
  size_t i = 0;
  for (const OrdinalSlot& h : head) s[i++] = h;
  // Starts one past the first bound ordinal because the head list already holds that one.
  for (WORD o = kAddOnOrdBoundFirst + 1; o <= kAddOnOrdBoundLast; ++o) s[i++] = {o, true};
  s[i++] = {kAddOnOrdFinish, true};
  return s;
}
constexpr std::array<OrdinalSlot, kSlotCount> kSlots = MakeSlots();

// Process-wide binding: written only during process attach and detach.
struct AddOnBinding {
  HMODULE module = nullptr;
  uint32_t ready = 0;
  // Runs parallel to kSlots: entries[i] is the address for kSlots[i].ordinal.
  std::array<FARPROC, kSlotCount> entries{};
};
AddOnBinding g_addon;

// Null means either that the ordinal is not in kSlots or that its address was not resolved.
FARPROC Entry(WORD ordinal) {
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (kSlots[i].ordinal == ordinal) return g_addon.entries[i];
  }
  return nullptr;
}

void ForgetLibrary() {
  // The module is freed before the reset, which overwrites the only copy of its handle. With
  // nothing loaded this is harmless, so a second call after a failed bind does no damage.
  if (g_addon.module != nullptr) FreeLibrary(g_addon.module);
  g_addon = AddOnBinding{};
}

bool StartsWithZorx(std::u16string_view name) {
  constexpr char16_t kZorx[] = u"zorx";
  if (name.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = name[i];
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kZorx[i]) return false;
  }
  return true;
}

}  // namespace

std::u16string AddOnLibraryPath(std::u16string_view driver_path) {
  const size_t slash = driver_path.rfind(u'\\');
  // The folder keeps its trailing backslash; a path without one gives an empty folder and so a
  // bare file name.
  const std::u16string_view folder = slash == std::u16string_view::npos ? std::u16string_view() : driver_path.substr(0, slash + 1);
  const std::u16string_view file = slash == std::u16string_view::npos ? driver_path : driver_path.substr(slash + 1);
  const size_t dot = file.rfind(u'.');
  // At least two characters must precede the dot. For "zorx12.dll" the dot is at 6, characters 4
  // and 5 give "12", and the result is "zorxgt12.dll".
  if (dot == std::u16string_view::npos || dot < 2) return {};
  std::u16string path(folder);
  path += StartsWithZorx(file) ? u"zorxgt" : u"zorgt";
  path += file.substr(dot - 2, 2);
  path += u".dll";
  if (path.size() > kMaxLibraryPath) return {};
  return path;
}

BOOL AddOnProcessAttach(HMODULE module) { return AddOnDllLoad(module) == 1 ? TRUE : FALSE; }

BOOL AddOnProcessDetach() {
  AddOnDllUnload();
  return TRUE;
}

int32_t AddOnDllLoad(HMODULE module) {
  WCHAR own[kModuleNameBuffer];
  const DWORD n = GetModuleFileNameW(module, own, kModuleNameBuffer);
  // GetModuleFileNameW returns the buffer size when it truncates, so a full buffer counts as
  // failure rather than yielding a cut path.
  if (n == 0 || n >= kModuleNameBuffer) return 0;
  const std::u16string path = AddOnLibraryPath(std::u16string_view(own, n));
  if (path.empty()) return 0;
  // The descriptor borrows path's buffer, so path must outlive the AddOnDllOpen call.
  const AddOnLoadDescriptor descriptor = {kLoadDescriptorSize, 1, 0, path.c_str(), 0};
  return AddOnDllOpen(0, &descriptor) == kAddOnOk ? 1 : 0;
}

int32_t AddOnDllOpen(uint64_t value, const AddOnLoadDescriptor* descriptor) {
  if (descriptor == nullptr || descriptor->ald_Size != kLoadDescriptorSize || descriptor->ald_Name == nullptr) {
    return kAddOnBadDescriptor;
  }
  // Returns before anything is changed, so an existing binding stays intact.
  if (g_addon.module != nullptr) return kAddOnNotLoaded;
  g_addon.module = descriptor->ald_WideName != 0 ? LoadLibraryW(static_cast<LPCWSTR>(descriptor->ald_Name))
                                                 : LoadLibraryA(static_cast<LPCSTR>(descriptor->ald_Name));
  if (g_addon.module == nullptr) return kAddOnLoadFailed;
  g_addon.ready = 1;
  const int32_t rc = AddOnDllBindOrdinals(value);
  // A failed bind leaves nothing behind: no module and no ready flag, so no entry point
  // is ever called on a library that is gone.
  if (rc != kAddOnOk) ForgetLibrary();
  return rc;
}

int32_t AddOnDllBindOrdinals(uint64_t value) {
  if (g_addon.module == nullptr) return kAddOnNotLoaded;
  for (size_t i = 0; i < kSlotCount; ++i) {
    g_addon.entries[i] = GetProcAddress(g_addon.module, OrdinalName(kSlots[i].ordinal));
    if (g_addon.entries[i] == nullptr && kSlots[i].required) {
      ForgetLibrary();
      return kAddOnMissingOrdinal;
    }
  }
  const AddOnStartBlock start = {kAddOnStartBlockSize, kAddOnStartKind, value, kAddOnStartCode, 0, kStartConstant};
  // Start runs only after the lookup loop has passed; its ordinal is a required one, so Entry
  // cannot return null here.
  const int32_t rc = ProcAs<AddOnStartProc>(Entry(kAddOnOrdStart))(&start);
  if (rc != 0) {
    ForgetLibrary();
    return rc;
  }
  return kAddOnOk;
}

int32_t AddOnDllUnload() {
  AddOnDllRelease();
  // The release result is dropped: unloading with nothing bound also reports 1.
  return 1;
}

int32_t AddOnDllRelease() {
  FARPROC stop = Entry(kAddOnOrdStop);
  if (g_addon.module == nullptr || stop == nullptr) return kAddOnNotLoaded;
  // Stop has to run while the library is still mapped. Its result is only passed on; the library
  // is freed even when stop reports a failure.
  const int32_t rc = ProcAs<AddOnStopProc>(stop)(0);
  ForgetLibrary();
  return rc;
}

bool AddOnReady() { return g_addon.ready == 1 && g_addon.module != nullptr; }

namespace {
// The entry point for a call, or null with *rc set to the call's failure.
template <typename Proc>
Proc CallableEntry(WORD ordinal, int32_t* rc) {
  // The ready flag is tested first, so an unbound library gives kAddOnNotReady, and
  // kAddOnNotLoaded then points to an entry that was not resolved.
  if (g_addon.ready != 1) {
    *rc = kAddOnNotReady;
    return nullptr;
  }
  FARPROC p = Entry(ordinal);
  if (p == nullptr) {
    *rc = kAddOnNotLoaded;
    return nullptr;
  }
  return ProcAs<Proc>(p);
}
}  // namespace

int32_t AddOnCallOpenSession(void* area, uint64_t zero1, uint64_t zero2, uint64_t* handle) {
  int32_t rc = 0;
  auto open = CallableEntry<AddOnOpenSessionProc>(kAddOnOrdOpenSession, &rc);
  if (open == nullptr) return rc;
  if (g_addon.module == nullptr) return kAddOnNotLoaded;
  return open(area, zero1, zero2, handle);
}

int32_t AddOnCallEndParams(uint64_t handle) {
  int32_t rc = 0;
  // This ordinal is optional, as is the one for setting parameters, so kAddOnNotLoaded can come
  // back even from a library that bound successfully.
  auto end = CallableEntry<AddOnHandleProc>(kAddOnOrdEndParams, &rc);
  return end == nullptr ? rc : end(handle);
}

int32_t AddOnCallCloseSession(uint64_t handle) {
  int32_t rc = 0;
  auto close = CallableEntry<AddOnHandleProc>(kAddOnOrdCloseSession, &rc);
  return close == nullptr ? rc : close(handle);
}

int32_t AddOnCallSetParams(uint64_t handle, const AddOnParamBlock* params) {
  int32_t rc = 0;
  auto set = CallableEntry<AddOnSetParamsProc>(kAddOnOrdSetParams, &rc);
  return set == nullptr ? rc : set(handle, params);
}

int32_t AddOnCallProcess(uint64_t handle, void* image_block) {
  int32_t rc = 0;
  auto process = CallableEntry<AddOnProcessProc>(kAddOnOrdProcess, &rc);
  return process == nullptr ? rc : process(handle, image_block, 0);
}

int32_t AddOnCallFinish(uint32_t* status, void* session, uint64_t handle) {
  int32_t rc = 0;
  auto finish = CallableEntry<AddOnFinishProc>(kAddOnOrdFinish, &rc);
  return finish == nullptr ? rc : finish(status, session, handle);
}
