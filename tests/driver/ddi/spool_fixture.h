// A stand-in printer with one open job, for the spool output's and the output module's
// tests: the job's bytes are read back from the spooler stand-in's file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "driver/ddi/pdev.h"
#include "platform/spooler/spool_testing.h"
#include "platform/spooler/win_spool.h"
#include "platform/testing.h"
#include "platform/win_base.h"

class PrinterJobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rariva-spool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    PlatformSetRoot(root_.c_str());
    RarivaSpoolerReset();
    RarivaPrinterSetup setup{};
    setup.printer_name = u"Spool Printer";
    setup.port_name = u"USB001";
    setup.driver_name = u"Stand-in Driver";
    setup.driver_path = u"C:\\drivers\\zorkw64.dll";
    setup.print_processor = u"winprint";
    setup.attributes = PRINTER_ATTRIBUTE_LOCAL;
    ASSERT_TRUE(RarivaSpoolerAddPrinter(&setup));
    PRINTER_DEFAULTSW use{nullptr, nullptr, PRINTER_ACCESS_USE};
    ASSERT_TRUE(OpenPrinterW(u"Spool Printer", &printer_, &use));
    pdev_.pd_Magic = kPdevMagic;
    pdev_.pd_Version = kPdevVersion;
    StartJob();
  }
  void TearDown() override {
    RarivaSpoolerFailWritesAfter(~0ull);
    if (printer_ != nullptr) ClosePrinter(printer_);
    RarivaSpoolerReset();
    PlatformSetRoot(nullptr);
    (void)std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Ends the open job (if any) and starts a new one on the same handle.
  void StartJob() {
    if (job_ != 0) EndDocPrinter(printer_);
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"Spool test"), nullptr, nullptr};
    job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    ASSERT_NE(job_, 0u);
  }

  std::string JobBytes(DWORD job) const {
    char path[1024];
    if (RarivaSpoolerJobFile(job, path, sizeof path) == 0) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
  }

  std::string root_;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
  Pdev pdev_{};
};
