/*
 * Loads test modules and built-in ones through the Win32 loader calls and checks reference counts,
 * export lookup, file names and error codes. LoadLibrary takes a reference and FreeLibrary gives
 * it back, while GetModuleHandleW only looks a module up. The module table is shared by the whole
 * process, so loads of file modules are paired with frees; checks that expect a null handle depend
 * on no reference being left over.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_path.h"

namespace {

// Finds the test modules whatever the working directory is. One test also passes the address of
// this function as an example of host code, so it has to stay in the host executable.
std::string BinaryFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

TEST(Modules, BareNameLoadsFromTheCallersFolderAndCounts) {
  // The count goes to 1 here and to 2 with the second successful load, which returns the same
  // handle. The first free brings it to 1, so detach has not run; the next one unloads the module.
  HMODULE m = LoadLibraryW(u"test_module.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  auto attaches = ProcAs<int (*)()>(GetProcAddress(m, "TestModuleAttachCount"));
  auto detaches = ProcAs<int (*)()>(GetProcAddress(m, "TestModuleDetachCount"));
  ASSERT_NE(attaches, nullptr);
  EXPECT_EQ(attaches(), 1);
  HMODULE again = LoadLibraryA("TEST_MODULE");  // ".dll" is added; the file is found as named
  EXPECT_EQ(again, nullptr);                    // names keep their case: no such file
  again = LoadLibraryA("test_module");
  EXPECT_EQ(again, m);
  EXPECT_EQ(attaches(), 1);  // attach runs once per process
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(detaches(), 0);
  EXPECT_EQ(GetModuleHandleW(u"test_module.dll"), m);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandleW(u"test_module.dll"), nullptr);
  // The module is gone, so its old handle is refused. The function pointers taken from it must not
  // be called any more either.
  EXPECT_FALSE(FreeLibrary(m));
}

TEST(Modules, AThreadHoldsItsModuleUntilItHasEnded) {
  HMODULE m = LoadLibraryW(u"test_module.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  HMODULE by_address = nullptr;
  FARPROC seven = GetProcAddress(m, "TestModuleSeven");
  // With these flags the name argument is read as an address inside the module and no reference is
  // added, so by_address needs no FreeLibrary.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(seven), &by_address));
  EXPECT_EQ(by_address, m);
  auto start = ProcAs<HANDLE (*)(HANDLE)>(GetProcAddress(m, "TestModuleStartThread"));
  ASSERT_NE(start, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread is held back by go, so it is sure to be running when the loader's reference is
  // given up.
  HANDLE thread = start(go);
  ASSERT_NE(thread, nullptr);
  // The loader's own reference goes; the running thread's keeps the module.
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandleW(u"test_module.dll"), m);
  SetEvent(go);
  // The module is looked up soon after this wait. The thread's reference therefore has to be
  // dropped before its handle becomes signalled, not some time later.
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(GetModuleHandleW(u"test_module.dll"), nullptr);
  CloseHandle(thread);
  CloseHandle(go);

  // Code of the host names the host, which is never unloaded.
  HMODULE host = nullptr;
  // Without the unchanged-count flag this lookup takes a reference, which the FreeLibrary below
  // returns.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&BinaryFolder), &host));
  EXPECT_EQ(host, GetModuleHandleW(nullptr));
  EXPECT_TRUE(FreeLibrary(host));
  // Starts non-null to show that a failed lookup overwrites the output with null.
  HMODULE none = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExW(0, u"no_such_module.dll", &none));
  EXPECT_EQ(none, nullptr);
}

TEST(Modules, ProcAddressByNameAndByOrdinal) {
  HMODULE m = LoadLibraryW(u"test_module.dll");
  ASSERT_NE(m, nullptr);
  // OrdinalName lets a number travel in the name argument. Ordinals 300 and 301 lead to functions
  // returning 7 and 11, and the first is the same address as the lookup by name.
  auto seven = ProcAs<int (*)()>(GetProcAddress(m, OrdinalName(300)));
  auto eleven = ProcAs<int (*)()>(GetProcAddress(m, OrdinalName(301)));
  ASSERT_NE(seven, nullptr);
  ASSERT_NE(eleven, nullptr);
  EXPECT_EQ(seven(), 7);
  EXPECT_EQ(eleven(), 11);
  EXPECT_EQ(ProcAs<int (*)()>(GetProcAddress(m, "TestModuleSeven")), seven);
  // Cleared so that the error checked below comes from the failed lookup.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(m, OrdinalName(302)), nullptr);  // listed, but not exported
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(m, OrdinalName(999)), nullptr);
  EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // The module links the stand-in, but exports only its own names.
  EXPECT_EQ(GetProcAddress(m, "GetLastError"), nullptr);
  FreeLibrary(m);
}

TEST(Modules, RefusedAttachFailsTheLoad) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"refusing_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  // A module that refused to attach must not stay in the table as if loaded. Its error also
  // differs from that of a file that cannot be found.
  EXPECT_EQ(GetModuleHandleW(u"refusing_module.dll"), nullptr);
  EXPECT_EQ(LoadLibraryW(u"no_such_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Modules, FileNamesHaveTheirWindowsFormBothWays) {
  HMODULE m = LoadLibraryW(u"test_module.dll");
  ASSERT_NE(m, nullptr);
  WCHAR name[512];
  const DWORD n = GetModuleFileNameW(m, name, 512);
  ASSERT_GT(n, 0u);
  // The returned length leaves out the terminator, so it is the exact length of the string.
  const std::u16string win(name, n);
  // Links are resolved first, because the name is compared as text.
  const std::string real = std::filesystem::canonical(BinaryFolder() + "/test_module.dll").string();
  // Host files appear under drive Z:, and WinPathToHost turns such a name back into the host path.
  EXPECT_EQ(win.substr(0, 3), u"Z:\\");
  EXPECT_EQ(WinPathToHost(win), real);
  // The full Windows name loads the same module.
  HMODULE same = LoadLibraryW(name);
  EXPECT_EQ(same, m);
  // Loading by full name took another reference, which is returned separately from the one held by
  // m.
  FreeLibrary(same);
  // A short buffer is filled, terminated and reported.
  WCHAR small[4];
  // When the name is cut, the result is the buffer size: 4 here, for three characters and the
  // terminator at index 3.
  EXPECT_EQ(GetModuleFileNameW(m, small, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[3], 0);
  FreeLibrary(m);
  // The host executable.
  EXPECT_GT(GetModuleFileNameW(nullptr, name, 512), 0u);
  EXPECT_EQ(WinPathToHost(name), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(Modules, BuiltinKernel32ServesConditionVariablesAndHidesOnRequest) {
  // Built-in modules are found without extension and in any case, unlike modules loaded from
  // files, whose names keep their case.
  HMODULE k32 = GetModuleHandleW(u"kernel32");
  ASSERT_NE(k32, nullptr);
  EXPECT_EQ(LoadLibraryW(u"KERNEL32.DLL"), k32);
  const char* kNames[] = {"InitializeConditionVariable", "SleepConditionVariableCS", "WakeConditionVariable",
                          "WakeAllConditionVariable"};
  for (const char* n : kNames) EXPECT_NE(GetProcAddress(k32, n), nullptr) << n;
  // Looking the function up gives the very function this program links to, so both routes work on
  // the same condition variables.
  EXPECT_EQ(GetProcAddress(k32, "SleepConditionVariableCS"), reinterpret_cast<FARPROC>(&SleepConditionVariableCS));
  EXPECT_EQ(GetProcAddress(k32, "QueryThreadCycleTime"), nullptr);  // not offered: callers fall back
  // Hiding lets a test drive callers down their fallback path. The setting outlives the call, so
  // the export is shown again before the test ends.
  EXPECT_TRUE(PlatformHideExport("kernel32.dll", "WakeConditionVariable", TRUE));
  EXPECT_EQ(GetProcAddress(k32, "WakeConditionVariable"), nullptr);
  EXPECT_TRUE(PlatformHideExport("Kernel32", "WakeConditionVariable", FALSE));
  EXPECT_NE(GetProcAddress(k32, "WakeConditionVariable"), nullptr);
  EXPECT_FALSE(PlatformHideExport("kernel32.dll", "NoSuchExport", TRUE));
  WCHAR name[260];
  ASSERT_GT(GetModuleFileNameW(k32, name, 260), 0u);
  EXPECT_EQ(std::u16string(name), u"C:\\Windows\\System32\\kernel32.dll");
  // Pairs with the LoadLibraryW above; the handle lookup took no reference.
  EXPECT_TRUE(FreeLibrary(k32));
}

// Needed for its address only.
void TestExport() {}

TEST(Modules, RegisteredBuiltinModulesAreLoadedByName) {
  // Static, so the table outlives the test. The null pair marks its end, as no length is passed.
  static const PlatformExport kTable[] = {{"Probe", &TestExport}, {nullptr, nullptr}};
  // Fails before registration, which shows that the later load is served by the table and not by a
  // file.
  EXPECT_EQ(LoadLibraryW(u"rarivatest.dll"), nullptr);
  ASSERT_TRUE(PlatformRegisterBuiltinModule("RarivaTest.dll", kTable));
  HMODULE m = LoadLibraryW(u"rarivatest.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetProcAddress(m, "Probe"), &TestExport);
  EXPECT_EQ(GetModuleHandleW(u"RARIVATEST"), m);
  // Named by its full path in the system folder, as GetSystemDirectoryW callers do.
  EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\rarivatest.dll"), m);
  EXPECT_EQ(LoadLibraryW(u"c:\\WINDOWS\\system32\\RarivaTest"), m);
  EXPECT_EQ(GetModuleHandleW(u"C:\\Windows\\System32\\rarivatest.dll"), m);
  // The full path is accepted for the system folder only; the same name one folder up is not
  // found.
  EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\rarivatest.dll"), nullptr);
}

TEST(Modules, SystemFolders) {
  WCHAR buf[64];
  const UINT n = GetSystemDirectoryW(buf, 64);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\Windows\\System32");
  // The path has 19 characters, so 20 are needed with the terminator. On success the result is the
  // length without it, as used for n above.
  EXPECT_EQ(GetSystemDirectoryW(buf, 5), 20u);  // the size needed, terminator included
  // The string constructor runs after its arguments, so buf has been filled by the call when it is
  // read.
  EXPECT_EQ(std::u16string(buf, GetSystemWindowsDirectoryW(buf, 64)), u"C:\\Windows");
}

}  // namespace
