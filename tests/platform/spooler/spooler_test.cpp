#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gdi/gdi_testing.h"
#include "platform/spooler/spool_testing.h"
#include "platform/spooler/win_spool.h"
#include "platform/testing.h"
#include "platform/win_base.h"

namespace {

constexpr char16_t kPrinter[] = u"Stand-in Printer";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t OpenFiles() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

bool InBlock(const void* p, const BYTE* block, DWORD size) {
  const auto* b = static_cast<const BYTE*>(p);
  return b >= block && b < block + size;
}

class Spooler : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rariva-spooler-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    PlatformSetRoot(root_.c_str());
    RarivaSpoolerReset();
    devmode_.dmSize = sizeof(DEVMODEW);
    devmode_.dmCopies = 2;
    RarivaPrinterSetup setup{};
    setup.printer_name = kPrinter;
    setup.port_name = u"USB001";
    setup.driver_name = u"Stand-in Driver";
    setup.driver_path = u"C:\\drivers\\zorkw64.dll";
    setup.data_file = u"C:\\drivers\\zorqld64.dll";
    setup.config_file = u"C:\\drivers\\zorkui64.dll";
    setup.dependent_files = u"a.dll\nb.dat";
    setup.print_processor = u"winprint";
    setup.attributes = PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_ENABLE_BIDI;
    setup.devmode = &devmode_;
    ASSERT_TRUE(RarivaSpoolerAddPrinter(&setup));
    PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
    ASSERT_TRUE(OpenPrinterW(kPrinter, &printer_, &all));
  }
  void TearDown() override {
    RarivaSpoolerReset();
    PlatformSetRoot(nullptr);
    (void)std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // The size probe must fail with 122 and a size; the second call then succeeds.
  template <typename Call>
  std::vector<BYTE> Probe(Call call) {
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(call(nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(needed, 0u);
    std::vector<BYTE> block(needed);
    EXPECT_FALSE(call(block.data(), needed - 1, &needed));
    DWORD again = 0;
    EXPECT_TRUE(call(block.data(), needed, &again));
    EXPECT_EQ(again, needed);
    return block;
  }

  std::string root_;
  DEVMODEW devmode_{};
  HANDLE printer_ = nullptr;
};

}  // namespace

TEST_F(Spooler, PrinterAndDriverInformationBySizeProbe) {
  auto info2 = Probe([&](BYTE* b, DWORD s, DWORD* n) { return GetPrinterW(printer_, 2, b, s, n); });
  const auto* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info2.data());
  EXPECT_EQ(std::u16string(p2->pPrinterName), kPrinter);
  EXPECT_EQ(std::u16string(p2->pPrintProcessor), u"winprint");
  EXPECT_EQ(p2->Attributes, PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_ENABLE_BIDI);
  ASSERT_NE(p2->pDevMode, nullptr);
  EXPECT_TRUE(InBlock(p2->pDevMode, info2.data(), info2.size()));  // self-contained
  EXPECT_EQ(p2->pDevMode->dmCopies, 2);

  auto info4 = Probe([&](BYTE* b, DWORD s, DWORD* n) { return GetPrinterW(printer_, 4, b, s, n); });
  EXPECT_EQ(reinterpret_cast<const PRINTER_INFO_4W*>(info4.data())->pServerName, nullptr);
  auto info5 = Probe([&](BYTE* b, DWORD s, DWORD* n) { return GetPrinterW(printer_, 5, b, s, n); });
  EXPECT_EQ(std::u16string(reinterpret_cast<const PRINTER_INFO_5W*>(info5.data())->pPortName), u"USB001");

  auto drv3 = Probe([&](BYTE* b, DWORD s, DWORD* n) { return GetPrinterDriverW(printer_, nullptr, 3, b, s, n); });
  const auto* d3 = reinterpret_cast<const DRIVER_INFO_3W*>(drv3.data());
  EXPECT_EQ(std::u16string(d3->pDataFile), u"C:\\drivers\\zorqld64.dll");
  EXPECT_EQ(std::u16string(d3->pConfigFile), u"C:\\drivers\\zorkui64.dll");
  EXPECT_EQ(std::u16string(d3->pDependentFiles), u"a.dll");
  EXPECT_EQ(std::u16string(d3->pDependentFiles + 6), u"b.dat");
  auto drv2 = Probe([&](BYTE* b, DWORD s, DWORD* n) { return GetPrinterDriverW(printer_, nullptr, 2, b, s, n); });
  EXPECT_EQ(std::u16string(reinterpret_cast<const DRIVER_INFO_2W*>(drv2.data())->pName), u"Stand-in Driver");

  DWORD needed = 0;
  EXPECT_FALSE(GetPrinterW(printer_, 3, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  EXPECT_FALSE(GetPrinterW(nullptr, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Spooler, PrinterDataProbeAndAbsence) {
  const uint32_t word = 0x01020304;
  ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", u"Word", REG_DWORD,
                              reinterpret_cast<const BYTE*>(&word), 4),
            ERROR_SUCCESS);
  DWORD type = 0, needed = 0;
  EXPECT_EQ(GetPrinterDataExW(printer_, u"PrinterDriverData", u"Word", &type, nullptr, 0, &needed), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(type, REG_DWORD);
  uint32_t back = 0;
  // Names and keys compare without case; the default key is "PrinterDriverData".
  EXPECT_EQ(GetPrinterDataW(printer_, u"WORD", &type, reinterpret_cast<BYTE*>(&back), 4, &needed), ERROR_SUCCESS);
  EXPECT_EQ(back, word);
  EXPECT_EQ(GetPrinterDataExW(printer_, u"PrinterDriverData", u"None", &type, nullptr, 0, &needed),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetPrinterDataExW(printer_, u"DsSpooler", u"Word", &type, nullptr, 0, &needed), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeletePrinterDataExW(printer_, u"printerdriverdata", u"Word"), ERROR_SUCCESS);
  EXPECT_EQ(DeletePrinterDataExW(printer_, u"PrinterDriverData", u"Word"), ERROR_FILE_NOT_FOUND);

  // Changing data needs administer access.
  HANDLE user = nullptr;
  ASSERT_TRUE(OpenPrinterW(kPrinter, &user, nullptr));
  EXPECT_EQ(SetPrinterDataExW(user, u"PrinterDriverData", u"Word", REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
            ERROR_ACCESS_DENIED);
  ClosePrinter(user);
}

TEST_F(Spooler, StandardProcessorAnswersItsCapabilities) {
  DWORD type = 0, needed = 0;
  EXPECT_EQ(GetPrinterDataW(printer_, u"PrintProcCaps_EMF", &type, nullptr, 0, &needed), ERROR_MORE_DATA);
  ASSERT_EQ(needed, sizeof(PRINTPROCESSOR_CAPS_1));
  PRINTPROCESSOR_CAPS_1 caps{};
  ASSERT_EQ(GetPrinterDataW(printer_, u"PrintProcCaps_EMF", &type, reinterpret_cast<BYTE*>(&caps), needed, &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(caps.dwNupOptions, 0x812Bu);
  EXPECT_GE(caps.dwNumberOfCopies, 2u);
}

TEST_F(Spooler, AccessCanBeRefused) {
  RarivaSpoolerRefuseAccess(PRINTER_ACCESS_ADMINISTER);
  HANDLE h = nullptr;
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  EXPECT_FALSE(OpenPrinterW(kPrinter, &h, &all));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  PRINTER_DEFAULTSW use{nullptr, nullptr, PRINTER_ACCESS_USE};
  ASSERT_TRUE(OpenPrinterW(kPrinter, &h, &use));
  ClosePrinter(h);
  EXPECT_FALSE(OpenPrinterW(u"No Such Printer", &h, nullptr));
}

// A cancelled job shows through EngCheckAbort on the device's surfaces: when the test says
// so (after a number of checks), or when the spooler marks the bound job as being deleted.
TEST_F(Spooler, EngCheckAbortReportsACancelledJob) {
  constexpr DWORD kPaused = 0x1;
  int record = 0;
  const HDEV hdev = reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x9100));
  const HDEV other = reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x9200));
  RarivaGdiBindDevice(hdev, &record);
  HSURF device = EngCreateDeviceSurface(&record, {16, 16}, BMF_24BPP);
  HSURF elsewhere = EngCreateDeviceSurface(&record, {16, 16}, BMF_24BPP);
  ASSERT_TRUE(device != nullptr && elsewhere != nullptr);
  ASSERT_TRUE(EngAssociateSurface(device, hdev, 0) && EngAssociateSurface(elsewhere, other, 0));
  SURFOBJ* s = EngLockSurface(device);
  SURFOBJ* o = EngLockSurface(elsewhere);
  EXPECT_FALSE(EngCheckAbort(s));
  EXPECT_FALSE(EngCheckAbort(nullptr));

  RarivaGdiAbortAfter(hdev, 2);
  EXPECT_FALSE(EngCheckAbort(s));
  EXPECT_FALSE(EngCheckAbort(s));
  EXPECT_TRUE(EngCheckAbort(s));
  EXPECT_TRUE(EngCheckAbort(s));  // a cancelled job stays cancelled
  EXPECT_FALSE(EngCheckAbort(o));
  RarivaGdiAbortAfter(hdev, kRarivaGdiNeverAbort);
  EXPECT_FALSE(EngCheckAbort(s));

  DOC_INFO_1W doc{const_cast<LPWSTR>(u"Cancelled"), nullptr, nullptr};
  const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
  ASSERT_NE(id, 0u);
  RarivaGdiBindJob(hdev, id);
  EXPECT_FALSE(EngCheckAbort(s));
  ASSERT_TRUE(RarivaSpoolerSetJobStatus(id, kPaused));
  EXPECT_FALSE(EngCheckAbort(s));
  ASSERT_TRUE(RarivaSpoolerSetJobStatus(id, kPaused | JOB_STATUS_DELETING));
  EXPECT_TRUE(EngCheckAbort(s));
  EXPECT_FALSE(EngCheckAbort(o));
  RarivaGdiBindDevice(hdev, nullptr);  // forgetting the device forgets its job and countdown
  EXPECT_FALSE(EngCheckAbort(s));
  EXPECT_TRUE(EndDocPrinter(printer_));

  EngUnlockSurface(s);
  EngUnlockSurface(o);
  EXPECT_TRUE(EngDeleteSurface(device));
  EXPECT_TRUE(EngDeleteSurface(elsewhere));
}

TEST_F(Spooler, JobsWriteTheirBytesToFilesOfTheirOwn) {
  DOC_INFO_1W doc{const_cast<LPWSTR>(u"Report"), nullptr, nullptr};
  const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
  ASSERT_NE(id, 0u);
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(printer_, "abc", 3, &written));
  EXPECT_EQ(written, 3u);
  ASSERT_TRUE(WritePrinter(printer_, "defg", 4, &written));
  char path[512];
  ASSERT_GT(RarivaSpoolerJobFile(id, path, sizeof path), 0u);
  EXPECT_EQ(std::string(path).rfind(root_, 0), 0u);  // under the root
  EXPECT_EQ(ReadFile(path), "abcdefg");

  auto job = Probe([&](BYTE* b, DWORD s, DWORD* n) { return GetJobW(printer_, id, 2, b, s, n); });
  const auto* j2 = reinterpret_cast<const JOB_INFO_2W*>(job.data());
  EXPECT_EQ(std::u16string(j2->pDocument), u"Report");
  EXPECT_EQ(std::u16string(j2->pUserName), u"PrintUser");
  EXPECT_NE(j2->pMachineName, nullptr);
  ASSERT_TRUE(RarivaSpoolerSetJobStatus(id, JOB_STATUS_DELETING));
  auto job1 = Probe([&](BYTE* b, DWORD s, DWORD* n) { return GetJobW(printer_, id, 1, b, s, n); });
  EXPECT_EQ(reinterpret_cast<const JOB_INFO_1W*>(job1.data())->Status, JOB_STATUS_DELETING);
  DWORD needed = 0, count = 0;
  EXPECT_FALSE(EnumJobsW(printer_, 0, 1, 1, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // A failing sink stores what fits and reports the short write.
  RarivaSpoolerFailWritesAfter(2);
  EXPECT_FALSE(WritePrinter(printer_, "hijk", 4, &written));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(ReadFile(path), "abcdefghi");
  RarivaSpoolerFailWritesAfter(~0ULL);
  ASSERT_TRUE(EndDocPrinter(printer_));
  EXPECT_FALSE(WritePrinter(printer_, "x", 1, &written));

  const DWORD next = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
  ASSERT_NE(next, id);
  char second[512];
  ASSERT_GT(RarivaSpoolerJobFile(next, second, sizeof second), 0u);
  EXPECT_NE(std::string(second), std::string(path));
  EXPECT_EQ(ReadFile(second), "");
  ASSERT_TRUE(EndDocPrinter(printer_));
}

// The job's file stays open for the job only: every byte written is in the file, in
// order, whatever the sizes, at once when asked for the file, and at the end;
// EndDocPrinter, ClosePrinter and the reset each let it go.
TEST_F(Spooler, AJobHoldsItsFileOpenFromStartToEnd) {
  enum class End { EndDoc, ClosePrinter, Reset };
  const End kEnds[] = {End::EndDoc, End::ClosePrinter, End::Reset};  // the reset last: it forgets the printer
  std::mt19937 rng(3);
  for (End end : kEnds) {
    SCOPED_TRACE(static_cast<int>(end));
    if (printer_ == nullptr) {
      ASSERT_TRUE(OpenPrinterW(kPrinter, &printer_, nullptr));
    }
    const size_t before = OpenFiles();
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"Held"), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(OpenFiles(), before + 1);
    char path[512];
    ASSERT_GT(RarivaSpoolerJobFile(id, path, sizeof path), 0u);
    std::string model;
    for (int i = 0; i < 40; ++i) {
      std::string piece(1 + rng() % (i % 4 == 0 ? 70000 : 300), '\0');
      for (char& c : piece) c = static_cast<char>(rng());
      DWORD written = 0;
      ASSERT_TRUE(WritePrinter(printer_, piece.data(), static_cast<DWORD>(piece.size()), &written));
      ASSERT_EQ(written, piece.size());
      model += piece;
      if (i % 10 == 9) {
        ASSERT_GT(RarivaSpoolerJobFile(id, path, sizeof path), 0u);
        ASSERT_TRUE(ReadFile(path) == model);
      }
    }
    EXPECT_EQ(OpenFiles(), before + 1);
    switch (end) {
      case End::EndDoc: ASSERT_TRUE(EndDocPrinter(printer_)); break;
      case End::ClosePrinter:
        ASSERT_TRUE(ClosePrinter(printer_));
        printer_ = nullptr;
        break;
      case End::Reset:
        RarivaSpoolerReset();
        printer_ = nullptr;
        break;
    }
    EXPECT_EQ(OpenFiles(), before);
    if (end != End::Reset) {
      EXPECT_TRUE(ReadFile(path) == model);
    }
  }
}

// Piece sizes of a job written through WritePrinter, by rule.
struct PieceCase {
  const char* name;
  std::vector<size_t> sizes;
};

std::vector<PieceCase> PieceCases() {
  constexpr size_t C = kRarivaSpoolerCacheBytes;
  std::mt19937 rng(17);
  auto random = [&](size_t count, size_t max) {
    std::vector<size_t> v(count);
    for (size_t& n : v) n = 1 + rng() % max;
    return v;
  };
  return {
      {"one byte", std::vector<size_t>(3000, 1)},
      {"cache - 1", std::vector<size_t>(5, C - 1)},
      {"cache", std::vector<size_t>(4, C)},
      {"cache + 1", std::vector<size_t>(4, C + 1)},
      {"around the cache", {1, C - 1, 2, C, C + 1, 7, 3 * C + 5, C - 2, 1, 1, 2 * C}},
      {"random small", random(2000, 300)},
      {"random up to three caches", random(14, 3 * C)},
  };
}

std::string Bytes(size_t n, std::mt19937& rng) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The spooler keeps a job's latest bytes in memory: whatever the piece sizes, the file is
// always the start of what was written, never more than the cache behind it, and all of
// it whenever the file is asked for, at EndDocPrinter and at ClosePrinter.
TEST_F(Spooler, CachedJobBytesReachTheFileInOrderAtEachFlushPoint) {
  enum class End { EndDoc, ClosePrinter };
  std::mt19937 rng(29);
  for (const PieceCase& c : PieceCases()) {
    for (End end : {End::EndDoc, End::ClosePrinter}) {
      SCOPED_TRACE(std::string(c.name) + (end == End::EndDoc ? " / EndDocPrinter" : " / ClosePrinter"));
      if (printer_ == nullptr) {
        ASSERT_TRUE(OpenPrinterW(kPrinter, &printer_, nullptr));
      }
      DOC_INFO_1W doc{const_cast<LPWSTR>(u"Cached"), nullptr, nullptr};
      const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
      ASSERT_NE(id, 0u);
      char path[512];
      ASSERT_GT(RarivaSpoolerJobFile(id, path, sizeof path), 0u);
      std::string model;
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        const std::string piece = Bytes(c.sizes[i], rng);
        DWORD written = 0;
        ASSERT_TRUE(WritePrinter(printer_, piece.data(), static_cast<DWORD>(piece.size()), &written));
        ASSERT_EQ(written, piece.size());
        model += piece;
        if (c.sizes.size() > 100 && i % 97 != 0) continue;  // long runs of small pieces: look now and then
        const std::string file = ReadFile(path);
        ASSERT_LE(file.size(), model.size());
        ASSERT_LT(model.size() - file.size(), kRarivaSpoolerCacheBytes);
        ASSERT_TRUE(model.compare(0, file.size(), file) == 0);
        if (i % 3 == 1) {
          ASSERT_GT(RarivaSpoolerJobFile(id, path, sizeof path), 0u);
          ASSERT_TRUE(ReadFile(path) == model);
        }
      }
      if (end == End::EndDoc) {
        ASSERT_TRUE(EndDocPrinter(printer_));
      } else {
        ASSERT_TRUE(ClosePrinter(printer_));
        printer_ = nullptr;
      }
      const std::string file = ReadFile(path);
      ASSERT_EQ(file.size(), model.size());
      EXPECT_TRUE(file == model);
      std::remove(path);
    }
  }
}

// A sink that refuses after a budget fails the very call that crosses it, as an uncached
// file would: the calls before succeed whole, the failing one reports what it took, and
// the file holds exactly the budget's bytes as soon as the failure is reported.
TEST_F(Spooler, ABudgetFailsTheCallThatCrossesItWithTheBudgetInTheFile) {
  constexpr size_t C = kRarivaSpoolerCacheBytes;
  const std::vector<PieceCase> cases = PieceCases();
  std::mt19937 rng(31);
  for (const PieceCase& c : cases) {
    size_t total = 0;
    for (size_t n : c.sizes) total += n;
    const size_t kBudgets[] = {0, 1, C - 1, C, C + 1, 2 * C + 17, total / 2, total - 1};
    for (size_t budget : kBudgets) {
      if (budget >= total) continue;
      SCOPED_TRACE(std::string(c.name) + " / budget " + std::to_string(budget));
      DOC_INFO_1W doc{const_cast<LPWSTR>(u"Refused"), nullptr, nullptr};
      const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
      ASSERT_NE(id, 0u);
      char path[512];
      ASSERT_GT(RarivaSpoolerJobFile(id, path, sizeof path), 0u);
      RarivaSpoolerFailWritesAfter(budget);
      std::string model;
      bool failed = false;
      for (size_t i = 0; i < c.sizes.size() && !failed; ++i) {
        const std::string piece = Bytes(c.sizes[i], rng);
        const bool crosses = model.size() + piece.size() > budget;  // the uncached sink's answer
        DWORD written = 12345;
        SetLastError(0);
        const BOOL ok = WritePrinter(printer_, piece.data(), static_cast<DWORD>(piece.size()), &written);
        if (!crosses) {
          ASSERT_TRUE(ok);
          ASSERT_EQ(written, piece.size());
          model += piece;
          continue;
        }
        ASSERT_FALSE(ok);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        ASSERT_EQ(written, budget - model.size());
        model += piece.substr(0, written);
        failed = true;
      }
      ASSERT_TRUE(failed);
      ASSERT_EQ(model.size(), budget);
      EXPECT_TRUE(ReadFile(path) == model);
      DWORD written = 0;
      EXPECT_FALSE(WritePrinter(printer_, "x", 1, &written));  // the budget stays spent
      EXPECT_EQ(written, 0u);
      RarivaSpoolerFailWritesAfter(~0ULL);
      ASSERT_TRUE(EndDocPrinter(printer_));
      EXPECT_TRUE(ReadFile(path) == model);
      std::remove(path);
    }
  }
}

// A disk that refuses cached bytes when they go out is never a silent success: the call
// that flushes them fails, WritePrinter or EndDocPrinter.
TEST_F(Spooler, ADiskThatRefusesCachedBytesFailsTheCallThatFlushesThem) {
  constexpr size_t C = kRarivaSpoolerCacheBytes;
  constexpr rlim_t kFileLimit = 100000;
  struct Case {
    const char* name;
    size_t pieces;  // of 1000 bytes
    bool write_fails;
  };
  const Case kCases[] = {
      {"flushed at the end", C / 2000, false},
      {"flushed when the cache fills", C / 1000 + 10, true},
  };
  struct sigaction ignore{}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);  // a write past the limit fails with EFBIG
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"Full"), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    ASSERT_NE(id, 0u);
    rlimit limit = old_limit;
    limit.rlim_cur = kFileLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string piece(1000, 'p');
    size_t failed_at = 0;
    for (size_t i = 1; i <= c.pieces && failed_at == 0; ++i) {
      DWORD written = 0;
      SetLastError(0);
      if (WritePrinter(printer_, piece.data(), static_cast<DWORD>(piece.size()), &written) == FALSE) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        failed_at = i;
      }
    }
    SetLastError(0);
    const BOOL ended = EndDocPrinter(printer_);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    if (c.write_fails) {
      EXPECT_EQ(failed_at, C / 1000 + 1);  // the write that fills the cache
    } else {
      EXPECT_EQ(failed_at, 0u);
      EXPECT_FALSE(ended);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    }
  }
  ASSERT_EQ(sigaction(SIGXFSZ, &old_action, nullptr), 0);
}

TEST_F(Spooler, FormsAndPorts) {
  auto forms = Probe([&](BYTE* b, DWORD s, DWORD* n) {
    DWORD count = 0;
    return EnumFormsW(printer_, 1, b, s, n, &count);
  });
  DWORD needed = 0, count = 0;
  ASSERT_TRUE(EnumFormsW(printer_, 1, forms.data(), static_cast<DWORD>(forms.size()), &needed, &count));
  const auto* f = reinterpret_cast<const FORM_INFO_1W*>(forms.data());
  bool a4 = false;
  for (DWORD i = 0; i < count; ++i) {
    if (std::u16string(f[i].pName) == u"A4") {
      a4 = f[i].Size.cx == 210000 && f[i].Size.cy == 297000 && f[i].Flags == FORM_BUILTIN;
    }
  }
  EXPECT_TRUE(a4);

  ASSERT_TRUE(RarivaSpoolerAddPort(u"IP_10.0.0.5", u"TCPMON.DLL", u"Standard TCP/IP Port"));
  auto ports = Probe([&](BYTE* b, DWORD s, DWORD* n) {
    DWORD c = 0;
    return EnumPortsW(nullptr, 2, b, s, n, &c);
  });
  ASSERT_TRUE(EnumPortsW(nullptr, 2, ports.data(), static_cast<DWORD>(ports.size()), &needed, &count));
  const auto* p = reinterpret_cast<const PORT_INFO_2W*>(ports.data());
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(p[1].pMonitorName), u"TCPMON.DLL");
}

TEST_F(Spooler, ImpersonationThroughTheSpoolersLibrary) {
  RarivaSpoolerSetClientUser(u"carol");
  HMODULE spoolss = LoadLibraryExW(u"spoolss.dll", nullptr, 0);
  ASSERT_NE(spoolss, nullptr);
  auto revert = ProcAs<HANDLE (*)()>(GetProcAddress(spoolss, "RevertToPrinterSelf"));
  auto impersonate = ProcAs<BOOL (*)(HANDLE)>(GetProcAddress(spoolss, "ImpersonatePrinterClient"));
  ASSERT_NE(revert, nullptr);
  ASSERT_NE(impersonate, nullptr);
  auto identity = [] {
    WCHAR buf[64] = {};
    RarivaSpoolerThreadIdentity(buf, 64);
    return std::u16string(buf);
  };
  HANDLE token = revert();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(identity(), u"SYSTEM");
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(kPrinter, &h, nullptr));
  WCHAR opener[64] = {};
  ASSERT_TRUE(RarivaSpoolerHandleInfo(h, nullptr, opener, 64));
  EXPECT_EQ(std::u16string(opener), u"SYSTEM");
  ClosePrinter(h);
  EXPECT_TRUE(impersonate(token));
  EXPECT_EQ(identity(), u"carol");
  EXPECT_FALSE(impersonate(token));  // released by the first call

  // Both calls can be made to fail, to show the callers' restore paths.
  RarivaSpoolerFailRevertToSelf(TRUE);
  EXPECT_EQ(revert(), nullptr);
  RarivaSpoolerFailRevertToSelf(FALSE);
  token = revert();
  RarivaSpoolerFailImpersonate(TRUE);
  EXPECT_FALSE(impersonate(token));
  EXPECT_EQ(identity(), u"SYSTEM");
  RarivaSpoolerFailImpersonate(FALSE);
  EXPECT_TRUE(impersonate(token));
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  EXPECT_EQ(identity(), u"PrintUser");
  FreeLibrary(spoolss);
}

TEST_F(Spooler, ResetForgetsEverything) {
  DOC_INFO_1W doc{const_cast<LPWSTR>(u"x"), nullptr, nullptr};
  const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
  char path[512];
  ASSERT_GT(RarivaSpoolerJobFile(id, path, sizeof path), 0u);
  RarivaSpoolerReset();
  EXPECT_EQ(RarivaSpoolerOpenHandles(), 0u);
  EXPECT_EQ(access(path, F_OK), -1);
  HANDLE h = nullptr;
  EXPECT_FALSE(OpenPrinterW(kPrinter, &h, nullptr));
  printer_ = nullptr;
}

TEST_F(Spooler, ConcurrentJobsKeepTheirOwnBytes) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  std::vector<DWORD> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HANDLE h = nullptr;
      if (!OpenPrinterW(kPrinter, &h, nullptr)) return;
      DOC_INFO_1W doc{const_cast<LPWSTR>(u"parallel"), nullptr, nullptr};
      ids[t] = StartDocPrinterW(h, 1, reinterpret_cast<BYTE*>(&doc));
      const char c = static_cast<char>('a' + t);
      for (int i = 0; i < kWrites; ++i) {
        DWORD written = 0;
        WritePrinter(h, &c, 1, &written);
      }
      EndDocPrinter(h);
      ClosePrinter(h);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    char path[512];
    ASSERT_GT(RarivaSpoolerJobFile(ids[t], path, sizeof path), 0u);
    EXPECT_EQ(ReadFile(path), std::string(kWrites, static_cast<char>('a' + t)));
  }
}

TEST_F(Spooler, EachRootIsAMachineOfItsOwn) {
  char tmpl[] = "/tmp/rariva-spooler-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  PlatformSetRoot(tmpl);
  HANDLE h = nullptr;
  EXPECT_FALSE(OpenPrinterW(kPrinter, &h, nullptr));  // a clean machine
  EXPECT_FALSE(ClosePrinter(printer_));                // handles belong to their machine
  PlatformSetRoot(root_.c_str());
  ASSERT_TRUE(OpenPrinterW(kPrinter, &h, nullptr));
  ClosePrinter(h);
  (void)std::system((std::string("rm -rf '") + tmpl + "'").c_str());
}
