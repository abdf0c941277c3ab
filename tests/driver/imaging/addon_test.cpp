/*
 * Checks how the driver names, binds, starts and releases its add-on library, first through the
 * binding calls and then by loading the driver module itself. A descriptor opens the library, its
 * entry points are callable until the release, and afterwards they answer with an error code. The
 * binding is shared by the whole process, so each test has to end with nothing loaded. Environment
 * variables force a refused start or name a log file, in which the tests read the starts and
 * stops.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/imaging/addon.h"
#include "platform/wide_string.h"
#include "platform/win_path.h"

namespace fs = std::filesystem;

namespace {

// Resolves the link to the running executable, so the libraries beside it are found from any
// working directory.
fs::path BinFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::u16string WinName(const fs::path& p) { return HostPathToWin(p.string()); }

TEST(AddOnLibraryPath, DerivedFromTheDriverFileName) {
  struct Case { std::u16string driver, addon; };
  // The folder is kept, and the name becomes zorxgt or zorgt, depending on whether the driver's
  // name begins with zorx in either case, followed by the two characters before the last dot and
  // the extension. Names without an extension or with too few characters give an empty path.
  const Case kCases[] = {
      {u"C:\\F\\ZORXDRV12.DLL", u"C:\\F\\zorxgt12.dll"},
      {u"C:\\F\\zorabc34.dll", u"C:\\F\\zorgt34.dll"},
      {u"Z:\\work\\bin\\zorkw64.dll", u"Z:\\work\\bin\\zorgt64.dll"},
      {u"ZorXw1.x.dll", u"zorxgt.x.dll"},  // the two characters before the last "."
      {u"C:\\F\\a.dll", u""},
      {u"C:\\F\\noextension", u""},
      {u"C:\\" + std::u16string(250, u'd') + u"\\zorkw64.dll", u""},  // over 260 characters
  };
  for (const Case& c : kCases) EXPECT_EQ(AddOnLibraryPath(c.driver), c.addon) << WideToUtf8(c.driver);
}

TEST(AddOnBinding, OpenChecksItsDescriptor) {
  const std::u16string addon = WinName(BinFolder() / "zorgt64.dll");
  // The first field is the descriptor's own size; the second is 1 for a 16-bit name and 0 for an
  // 8-bit one.
  AddOnLoadDescriptor d = {32, 1, 0, addon.c_str(), 0};
  EXPECT_EQ(AddOnDllOpen(0, nullptr), kAddOnBadDescriptor);
  d.ald_Size = 31;
  EXPECT_EQ(AddOnDllOpen(0, &d), kAddOnBadDescriptor);
  // The size is put right before the name is broken, so each refusal has a single cause.
  d.ald_Size = 32;
  d.ald_Name = nullptr;
  EXPECT_EQ(AddOnDllOpen(0, &d), kAddOnBadDescriptor);
  const std::u16string missing = WinName(BinFolder() / "zorgt99.dll");
  d.ald_Name = missing.c_str();
  EXPECT_EQ(AddOnDllOpen(0, &d), kAddOnLoadFailed);
  EXPECT_FALSE(AddOnReady());
}

TEST(AddOnBinding, BindsStartsCallsAndReleases) {
  uint64_t handle = 0;
  EXPECT_EQ(AddOnCallOpenSession(nullptr, 0, 0, &handle), kAddOnNotReady);
  const std::string addon = (BinFolder() / "zorgt64.dll").string();  // an 8-bit name this time
  const AddOnLoadDescriptor d = {32, 0, 0, addon.c_str(), 0};
  ASSERT_EQ(AddOnDllOpen(0, &d), kAddOnOk);
  EXPECT_TRUE(AddOnReady());
  // The refused second open leaves the first binding in place, as the calls below show.
  EXPECT_EQ(AddOnDllOpen(0, &d), kAddOnNotLoaded);  // one library at a time
  unsigned char area[40] = {};
  EXPECT_EQ(AddOnCallOpenSession(area, 0, 0, &handle), 0);
  EXPECT_NE(handle, 0u);
  const AddOnParamBlock params = {24, 100, 200, 600, 600, 0};
  EXPECT_EQ(AddOnCallSetParams(handle, &params), 0);
  unsigned char image_block[192] = {};
  EXPECT_EQ(AddOnCallProcess(handle, image_block), 0);
  uint32_t status = 7;
  EXPECT_EQ(AddOnCallFinish(&status, nullptr, handle), 0);
  EXPECT_EQ(AddOnCallEndParams(handle), 0);
  EXPECT_EQ(AddOnCallCloseSession(handle), 0);
  EXPECT_EQ(AddOnDllRelease(), 0);
  EXPECT_FALSE(AddOnReady());
  // The old handle is refused here, where a stale entry point would jump into a library that is no
  // longer mapped.
  EXPECT_EQ(AddOnCallProcess(handle, image_block), kAddOnNotReady);
  EXPECT_EQ(AddOnDllRelease(), kAddOnNotLoaded);
  EXPECT_EQ(GetModuleHandleW(u"zorgt64.dll"), nullptr);  // freed
}

TEST(AddOnBinding, MissingOrdinalFreesTheLibraryAndLeavesItNotReady) {
  // test_module.dll offers ordinals 300 and 301 only.
  const std::u16string incomplete = WinName(BinFolder() / "test_module.dll");
  const AddOnLoadDescriptor d = {32, 1, 0, incomplete.c_str(), 0};
  // The library itself loads; the open fails when it looks up the ordinals, and must then undo the
  // load.
  EXPECT_EQ(AddOnDllOpen(0, &d), kAddOnMissingOrdinal);
  EXPECT_FALSE(AddOnReady());
  uint64_t handle = 0;
  EXPECT_EQ(AddOnCallOpenSession(nullptr, 0, 0, &handle), kAddOnNotReady);
  EXPECT_EQ(GetModuleHandleW(u"test_module.dll"), nullptr);
}

TEST(AddOnBinding, RefusedStartLeavesNoEntryPointCallable) {
  // Every ordinal binds before the start refuses: none of them may be called afterwards
  // (the library is gone), whichever entry is tried.
  setenv("RARIVA_ADDON_FAIL_START", "1", 1);
  const std::u16string addon = WinName(BinFolder() / "zorgt64.dll");
  const AddOnLoadDescriptor d = {32, 1, 0, addon.c_str(), 0};
  EXPECT_EQ(AddOnDllOpen(0, &d), 1);  // the start entry's own refusal
  // Cleared at once, because the variable would make later starts in this process fail as well.
  unsetenv("RARIVA_ADDON_FAIL_START");
  EXPECT_FALSE(AddOnReady());
  EXPECT_EQ(AddOnCallEndParams(1), kAddOnNotReady);
  EXPECT_EQ(AddOnCallCloseSession(1), kAddOnNotReady);
  EXPECT_EQ(AddOnDllRelease(), kAddOnNotLoaded);
  EXPECT_EQ(GetModuleHandleW(u"zorgt64.dll"), nullptr);
}

// Loads of the driver module itself, as the print subsystem does it.
class DriverLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/rariva-driverload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    log_ = folder_ / "addon.log";
    // Set before any driver is loaded, since the start is logged during the load.
    setenv("RARIVA_ADDON_LOG", log_.c_str(), 1);
  }
  // Also clears the forced refusal, so a test that sets it and stops early cannot affect the next
  // one.
  void TearDown() override {
    unsetenv("RARIVA_ADDON_LOG");
    unsetenv("RARIVA_ADDON_FAIL_START");
    fs::remove_all(folder_);
  }
  // A log that was never written reads as an empty string.
  std::string Log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path folder_;
  fs::path log_;
};

TEST_F(DriverLoad, AttachStartsTheAddOnAndDetachStopsIt) {
  const std::u16string driver = WinName(BinFolder() / RARIVA_DRIVER_FILE);
  HMODULE m = LoadLibraryW(driver.c_str());
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_NE(GetModuleHandleW(u"zorgt64.dll"), nullptr);
  EXPECT_EQ(Log(), "start\n");
  EXPECT_NE(GetProcAddress(m, "DrvEnableDriver"), nullptr);
  EXPECT_EQ(GetProcAddress(m, "AddOnProcessAttach"), nullptr);  // only the entry points are exported
  // This drops the single reference taken above, so the detach runs inside the call and the stop
  // is in the log when it returns.
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(Log(), "start\nstop\n");
  EXPECT_EQ(GetModuleHandleW(u"zorgt64.dll"), nullptr);
}

TEST_F(DriverLoad, FailsWithoutTheAddOnLibrary) {
  // The add-on is looked for in the driver's own folder. A driver copied alone into an empty
  // folder finds none, although one lies beside the test executable.
  const fs::path copy = folder_ / RARIVA_DRIVER_FILE;
  fs::copy_file(BinFolder() / RARIVA_DRIVER_FILE, copy);
  // Cleared so that the code checked below must come from this load.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(WinName(copy).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(GetModuleHandleW(WinName(copy).c_str()), nullptr);
}

TEST_F(DriverLoad, FailsWhenTheAddOnRefusesToStart) {
  setenv("RARIVA_ADDON_FAIL_START", "1", 1);
  const std::u16string driver = WinName(BinFolder() / RARIVA_DRIVER_FILE);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(driver.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(Log(), "start\n");  // asked once, never stopped: it did not start
  EXPECT_EQ(GetModuleHandleW(u"zorgt64.dll"), nullptr);
}

TEST_F(DriverLoad, FailsWhenTheAddOnLacksRequiredOrdinals) {
  fs::copy_file(BinFolder() / RARIVA_DRIVER_FILE, folder_ / RARIVA_DRIVER_FILE);
  // A library under the expected name but without the needed ordinals: it is found and loaded,
  // then the binding fails and takes the driver's load down with it.
  fs::copy_file(BinFolder() / "test_module.dll", folder_ / "zorgt64.dll");
  EXPECT_EQ(LoadLibraryW(WinName(folder_ / RARIVA_DRIVER_FILE).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
}

}  // namespace
