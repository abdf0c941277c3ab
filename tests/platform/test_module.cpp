// A module for the loader tests: counts its attach and detach calls, exports two
// functions by ordinal and refuses its attach when built with TEST_MODULE_REFUSES.
#include "platform/win_base.h"

namespace {
int g_attach = 0;
int g_detach = 0;
}  // namespace

RARIVA_EXPORT BOOL DllMain(HMODULE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) ++g_attach;
  if (reason == DLL_PROCESS_DETACH) ++g_detach;
#ifdef TEST_MODULE_REFUSES
  return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
#else
  return TRUE;
#endif
}

RARIVA_EXPORT int TestModuleAttachCount() { return g_attach; }
RARIVA_EXPORT int TestModuleDetachCount() { return g_detach; }
RARIVA_EXPORT int TestModuleSeven() { return 7; }
RARIVA_EXPORT int TestModuleEleven() { return 11; }

RARIVA_EXPORT const RarivaOrdinalEntry RarivaOrdinalTable[] = {
    {300, "TestModuleSeven"},
    {301, "TestModuleEleven"},
    {302, "TestModuleMissing"},
    {0, nullptr},
};

namespace {
HMODULE g_self = nullptr;  // the reference the thread below holds

DWORD ModuleThread(void* go) {
  WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
  FreeLibraryAndExitThread(g_self, 42);
}
}  // namespace

// Starts a thread that holds a reference on this module until its end, as a worker that may
// outlive its owner's FreeLibrary does; it waits for go, then ends with code 42.
RARIVA_EXPORT HANDLE TestModuleStartThread(HANDLE go) {
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ModuleThread), &g_self)) {
    return nullptr;
  }
  HANDLE thread = CreateThread(nullptr, 0, ModuleThread, go, 0, nullptr);
  if (thread == nullptr) FreeLibrary(g_self);
  return thread;
}
