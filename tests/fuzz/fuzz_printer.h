// A stand-in machine for the fuzz targets, set up once a process: a fresh stand-in root,
// an empty registry and one printer whose data file is the model library beside the
// binary, which stays loaded. The root is removed at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "companions/datafile/model_library.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/spool_testing.h"
#include "platform/testing.h"
#include "platform/win_base.h"
#include "platform/win_path.h"
#include "tests/fuzz/fuzz_check.h"

class FuzzPrinter {
 public:
  static FuzzPrinter& Get() {
    static FuzzPrinter* printer = new FuzzPrinter();  // kept to the end: the hooks use it at exit
    return *printer;
  }
  HANDLE printer() const { return printer_; }

  // The model answers under the strict rules (root item 302 set) or as shipped.
  void UseStrictRules(bool strict) {
    if (!strict) {
      use_model_(nullptr);
      return;
    }
    const std::string path = Root() + "/strict.model";
    if (!strict_written_) {
      std::FILE* in = std::fopen((FuzzBinFolder() + "/" + kModelFile).c_str(), "r");
      std::FILE* out = std::fopen(path.c_str(), "w");
      FUZZ_CHECK(in != nullptr && out != nullptr);
      char line[1024];
      while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::strncmp(line, "root 302 ", 9) != 0) std::fputs(line, out);
      }
      std::fputs("root 302 : u32 1\n", out);
      std::fclose(in);
      FUZZ_CHECK(std::fclose(out) == 0);
      strict_written_ = true;
    }
    use_model_(path.c_str());
  }

 private:
  FuzzPrinter() {
    char tmpl[] = "/tmp/rariva-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    Root() = tmpl;
    std::atexit(RemoveRoot);
    PlatformSetRoot(Root().c_str());
    RarivaSpoolerReset();
    RarivaRegistryReset();
    const std::u16string data_file = HostPathToWin(FuzzBinFolder() + "/" + kModelLibraryFile);
    RarivaPrinterSetup setup{};
    setup.printer_name = kPrinterName;
    setup.port_name = u"USB001";
    setup.driver_name = u"Rariva Inkjet Driver";
    setup.driver_path = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\zorkw64.dll";
    setup.data_file = data_file.c_str();
    setup.config_file = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\zorkui64.dll";
    setup.print_processor = u"winprint";
    setup.attributes = PRINTER_ATTRIBUTE_LOCAL;
    FUZZ_CHECK(RarivaSpoolerAddPrinter(&setup));
    // Held for the whole process: the code loads and frees the library on every query, and
    // an instrumented module must stay mapped while the fuzzer counts its coverage.
    model_ = LoadLibraryExW(data_file.c_str(), nullptr, 0);
    FUZZ_CHECK(model_ != nullptr);
    use_model_ = ProcAs<QldUseModelFileProc>(GetProcAddress(model_, "QLD_UseModelFile"));
    FUZZ_CHECK(use_model_ != nullptr);
    use_model_(nullptr);
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    FUZZ_CHECK(OpenPrinterW(kPrinterName, &printer_, &admin));
  }

  static std::string& Root() {
    static std::string root;
    return root;
  }
  static void RemoveRoot() {
    if (Root().empty()) return;
    const std::string cmd = "rm -rf '" + Root() + "'";
    (void)std::system(cmd.c_str());
  }

  static constexpr char16_t kPrinterName[] = u"Rariva Fuzz Printer";
  HANDLE printer_ = nullptr;
  HMODULE model_ = nullptr;
  QldUseModelFileProc use_model_ = nullptr;
  bool strict_written_ = false;
};
