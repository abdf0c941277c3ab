// A stand-in machine for the fuzz targets, set up once a process: a fresh stand-in root,
// an empty registry and one printer whose data file is the model library beside the
// binary, which stays loaded. The root is removed at exit. And the printer's context and
// default device mode, as the targets start from them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "companions/datafile/model_library.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/spool_testing.h"
#include "platform/testing.h"
#include "platform/win_base.h"
#include "platform/win_path.h"
#include "tests/fuzz/fuzz_check.h"

// The stand-in's root for the process: the fuzz target's own folder (set once).
inline const std::string& FuzzStandInRoot() {
  static const bool set = (PlatformSetRoot(FuzzTempFolder().c_str()), true);
  (void)set;
  return FuzzTempFolder();
}

// The Windows name of a file beside the binary, where the driver's modules lie.
inline std::u16string FuzzBinFile(const std::string& name) { return HostPathToWin(FuzzBinFolder() + "/" + name); }

// Loads a module for the whole process: the code under test loads and frees it again and
// again, and an instrumented module must stay mapped while the fuzzer counts its coverage.
inline HMODULE FuzzHoldModule(const WCHAR* path) {
  HMODULE module = LoadLibraryExW(path, nullptr, 0);
  FUZZ_CHECK(module != nullptr);
  return module;
}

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
    const std::string path = FuzzStandInRoot() + "/strict.model";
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
    FuzzStandInRoot();
    RarivaSpoolerReset();
    RarivaRegistryReset();
    const std::u16string data_file = FuzzBinFile(kModelLibraryFile);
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
    model_ = FuzzHoldModule(data_file.c_str());
    use_model_ = ProcAs<QldUseModelFileProc>(GetProcAddress(model_, "QLD_UseModelFile"));
    FUZZ_CHECK(use_model_ != nullptr);
    use_model_(nullptr);
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    FUZZ_CHECK(OpenPrinterW(kPrinterName, &printer_, &admin));
  }

  static constexpr char16_t kPrinterName[] = u"Rariva Fuzz Printer";
  HANDLE printer_ = nullptr;
  HMODULE model_ = nullptr;
  QldUseModelFileProc use_model_ = nullptr;
  bool strict_written_ = false;
};

// A context on the fuzz printer (the caller destroys it, or keeps it for the process).
inline PrinterContext* FuzzPrinterContext() {
  PrinterContext* context = CreatePrinterContext(FuzzPrinter::Get().printer());
  FUZZ_CHECK(context != nullptr);
  return context;
}

// The printer's default device mode, as the driver builds it, copied into *out.
inline void FuzzDefaultDevmode(PrinterContext* context, DriverDevmode* out) {
  DriverDevmode* dm = GetPrinterDefaultDevmode(context, nullptr, 0);
  FUZZ_CHECK(dm != nullptr);
  std::memcpy(out, dm, sizeof *out);
  GlobalFree(dm);
}
