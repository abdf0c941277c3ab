// A clean machine for settings tests: a fresh stand-in root, an empty registry, and one
// printer whose data file is the model library beside the test binary. A test may have
// the library answer from an altered copy of its model file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "companions/datafile/model_library.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/spool_testing.h"
#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_path.h"

inline constexpr char16_t kTestPrinter[] = u"Rariva Test Printer";
inline constexpr char16_t kTestDriver[] = u"Rariva Inkjet Driver";

// The folder of the running test binary, where the build puts every module.
inline std::string BinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

// The calling thread's identity in the spooler stand-in.
inline std::u16string ThreadIdentity() {
  WCHAR buf[260] = {};
  RarivaSpoolerThreadIdentity(buf, 260);
  return buf;
}

// The thread impersonates user, as the spooler does while it calls the driver.
inline bool ImpersonateUser(const char16_t* user) {
  HANDLE token = RarivaSpoolerCreateToken(user);
  const bool ok = SetThreadToken(nullptr, token) != FALSE;
  RarivaSpoolerReleaseToken(token);
  return ok;
}

// The user-interface library the build puts beside the test binary.
inline std::u16string UiLibraryWinPath() { return HostPathToWin(BinFolder() + "/zorkui64.dll"); }

inline std::u16string DataFileWinPath() { return HostPathToWin(BinFolder() + "/" + kModelLibraryFile); }

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rariva-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    PlatformSetRoot(root_.c_str());
    RarivaSpoolerReset();
    RarivaRegistryReset();
    data_file_ = DataFileWinPath();
    InstallPrinter(kTestPrinter, u"USB001", nullptr);
    // Keep the model library loaded so that an altered model stays in force for the test.
    model_ = LoadLibraryExW(data_file_.c_str(), nullptr, 0);
    ASSERT_NE(model_, nullptr);
    use_model_ = ProcAs<QldUseModelFileProc>(GetProcAddress(model_, "QLD_UseModelFile"));
    ASSERT_NE(use_model_, nullptr);
    use_model_(nullptr);
    ASSERT_TRUE(OpenPrinterW(kTestPrinter, &printer_, &admin_));
  }

  void TearDown() override {
    if (printer_ != nullptr) ClosePrinter(printer_);
    if (use_model_ != nullptr) use_model_(nullptr);
    if (model_ != nullptr) FreeLibrary(model_);
    RarivaSpoolerReset();
    RarivaRegistryReset();
    PlatformSetRoot(nullptr);
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)std::system(cmd.c_str());
  }

  void InstallPrinter(const char16_t* name, const char16_t* port, const char16_t* server,
                      const char16_t* data_file = nullptr) {
    RarivaPrinterSetup setup{};
    setup.printer_name = name;
    setup.server_name = server;
    setup.port_name = port;
    setup.driver_name = kTestDriver;
    setup.driver_path = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\zorkw64.dll";
    setup.data_file = data_file != nullptr ? data_file : data_file_.c_str();
    const std::u16string ui = UiLibraryWinPath();
    setup.config_file = ui.c_str();
    setup.print_processor = u"winprint";
    setup.attributes = PRINTER_ATTRIBUTE_LOCAL;
    ASSERT_TRUE(RarivaSpoolerAddPrinter(&setup));
  }

  // The shipped model with every line of the given items replaced by the given lines (an
  // empty replacement removes the item); a key is "<db> <item>", e.g. "root 5".
  void UseAlteredModel(const std::vector<std::pair<std::string, std::string>>& edits) {
    std::ifstream in(BinFolder() + "/" + kModelFile);
    ASSERT_TRUE(in.good());
    std::ostringstream out;
    std::vector<bool> placed(edits.size(), false);
    std::string line;
    while (std::getline(in, line)) {
      bool replaced = false;
      for (size_t i = 0; i < edits.size(); ++i) {
        const std::string& key = edits[i].first;
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            (line[key.size()] == ' ' || line[key.size()] == ':')) {
          if (!placed[i]) out << edits[i].second << "\n";
          placed[i] = replaced = true;
        }
      }
      if (!replaced) out << line << "\n";
    }
    for (size_t i = 0; i < edits.size(); ++i) {
      if (!placed[i]) out << edits[i].second << "\n";
    }
    const std::string path = root_ + "/altered.model";
    std::ofstream(path) << out.str();
    use_model_(path.c_str());
  }

  std::string root_;
  std::u16string data_file_;
  HMODULE model_ = nullptr;
  QldUseModelFileProc use_model_ = nullptr;
  HANDLE printer_ = nullptr;
  PRINTER_DEFAULTSW admin_{nullptr, nullptr, PRINTER_ALL_ACCESS};
};
