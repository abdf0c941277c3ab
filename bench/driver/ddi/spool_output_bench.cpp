// Throughput of the spool output's two buffered paths writing 200 MB into a stand-in
// printer, against plain write(2)s of the same bytes to a file in the same run. Each path
// reports over_plain, the ratio of its time to plain writes of the output module's chunk
// sequence (the goal's peer); over_same_calls, the ratio to plain writes of the very
// pieces the path handed to WritePrinter (what the spooler's cache saves over writing
// each piece through); and over_blocks, the ratio to plain writes of the same bytes in
// whole 256 KiB blocks (the least the kernel asks for these bytes; what is left is the
// driver's and the stand-in's own work). Like with like: every side is timed on the same
// wall clock from the file's opening (StartDocPrinterW, open) to its closing
// (EndDocPrinter, close), opens its file with the same flags on the same file system (the
// job's folder lies under the plain file's), and the spool and the peer take turns at
// going first; ms_spool, ms_plain and ms_blocks are the times behind the ratios. Under
// load, over_plain_cpu is the same ratio in the process's CPU time (the writer thread's
// included) on both sides. Medians over five rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "driver/ddi/pdev.h"
#include "driver/ddi/spool_output.h"
#include "platform/spooler/spool_testing.h"
#include "platform/spooler/win_spool.h"
#include "platform/testing.h"
#include "platform/win_base.h"

namespace {

constexpr size_t kTotal = 200u << 20;
constexpr uint32_t kMaxChunk = 16384;  // what an output module writes back at a time

struct Input {
  std::vector<char> bytes;
  std::vector<uint32_t> chunks;
  Input() : bytes(kTotal) {
    std::mt19937 rng(1);
    for (char& c : bytes) c = static_cast<char>(rng());
    for (size_t at = 0; at < kTotal;) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kTotal - at, 1 + rng() % kMaxChunk));
      chunks.push_back(n);
      at += n;
    }
  }
};

const Input& TheInput() {
  static const Input input;
  return input;
}

struct Printer {
  std::string root;
  HANDLE handle = nullptr;
  Printer() {
    char tmpl[] = "/tmp/rariva-spool-bench-XXXXXX";
    root = mkdtemp(tmpl);
    PlatformSetRoot(root.c_str());
    RarivaSpoolerReset();
    RarivaPrinterSetup setup{};
    setup.printer_name = u"Bench Printer";
    setup.port_name = u"USB001";
    setup.driver_name = u"Stand-in Driver";
    setup.print_processor = u"winprint";
    setup.attributes = PRINTER_ATTRIBUTE_LOCAL;
    RarivaSpoolerAddPrinter(&setup);
    PRINTER_DEFAULTSW use{nullptr, nullptr, PRINTER_ACCESS_USE};
    OpenPrinterW(u"Bench Printer", &handle, &use);
  }
  ~Printer() {
    ClosePrinter(handle);
    RarivaSpoolerReset();
    PlatformSetRoot(nullptr);
    (void)std::system(("rm -rf '" + root + "'").c_str());
  }
};

// The pieces the spool object hands to the printer, recorded on the way to WritePrinter.
std::vector<uint32_t> g_pieces;

BOOL RecordingWrite(HANDLE printer, const void* data, DWORD size, DWORD* written) {
  g_pieces.push_back(size);
  return WritePrinter(printer, data, size, written);
}

// The same bytes in whole blocks, the last one short.
const std::vector<uint32_t>& Blocks() {
  static const std::vector<uint32_t> blocks = [] {
    constexpr uint32_t kBlock = 256u << 10;
    std::vector<uint32_t> b(kTotal / kBlock, kBlock);
    if (kTotal % kBlock != 0) b.push_back(kTotal % kBlock);
    return b;
  }();
  return blocks;
}

// Wall and process CPU time, read together.
struct Stamp {
  std::chrono::steady_clock::time_point wall;
  double cpu;
};

Stamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return {std::chrono::steady_clock::now(), double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9};
}

struct Span {
  double wall = 0;
  double cpu = 0;
  void Add(const Stamp& from, const Stamp& to) {
    wall += std::chrono::duration<double>(to.wall - from.wall).count();
    cpu += to.cpu - from.cpu;
  }
};

Span PlainWrite(const std::string& folder, const std::vector<uint32_t>& chunks) {
  const Input& in = TheInput();
  const std::string path = folder + "/plain.bin";
  const Stamp t0 = Now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  size_t at = 0;
  for (uint32_t n : chunks) {
    if (::write(fd, in.bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
    at += n;
  }
  ::close(fd);
  const Stamp t1 = Now();
  ::unlink(path.c_str());
  Span span;
  span.Add(t0, t1);
  return span;
}

void operator+=(Span& a, const Span& b) {
  a.wall += b.wall;
  a.cpu += b.cpu;
}

void RunPath(benchmark::State& state, bool threaded) {
  const Input& in = TheInput();
  Printer printer;
  Span spool;
  Span plain;
  Span same_calls;
  Span blocks;
  g_pieces.reserve(kTotal / 512);
  bool plain_first = true;
  for (auto _ : state) {
    if (plain_first) plain += PlainWrite(printer.root, in.chunks);
    g_pieces.clear();
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"bench"), nullptr, nullptr};
    Pdev pdev{};
    pdev.pd_Magic = kPdevMagic;
    pdev.pd_Version = kPdevVersion;
    SpoolSetup setup{};
    setup.printer = printer.handle;
    setup.threaded = threaded;
    setup.direct_buffered = true;
    setup.write = RecordingWrite;
    SpoolObject* object = nullptr;
    const Stamp t0 = Now();
    const DWORD job = StartDocPrinterW(printer.handle, 1, reinterpret_cast<BYTE*>(&doc));
    SpoolObjectCreate(&pdev, setup, &object);
    size_t at = 0;
    for (uint32_t n : in.chunks) {
      uint32_t written = 0;
      if (!SpoolObjectWrite(&pdev, object, in.bytes.data() + at, n, &written)) state.SkipWithError("write failed");
      at += n;
    }
    if (!SpoolObjectDestroy(&pdev, &object)) state.SkipWithError("job failed");
    if (!EndDocPrinter(printer.handle)) state.SkipWithError("job end failed");
    spool.Add(t0, Now());
    char path[1024];
    struct stat st{};
    if (RarivaSpoolerJobFile(job, path, sizeof path) == 0 || ::stat(path, &st) != 0 ||
        static_cast<size_t>(st.st_size) != kTotal)
      state.SkipWithError("job file incomplete");
    ::unlink(path);
    if (!plain_first) plain += PlainWrite(printer.root, in.chunks);
    plain_first = !plain_first;
    same_calls += PlainWrite(printer.root, g_pieces);
    blocks += PlainWrite(printer.root, Blocks());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  state.counters["over_plain"] = ratio(spool.wall, plain.wall);
  state.counters["over_plain_cpu"] = ratio(spool.cpu, plain.cpu);
  state.counters["over_same_calls"] = ratio(spool.wall, same_calls.wall);
  state.counters["over_blocks"] = ratio(spool.wall, blocks.wall);
  state.counters["pieces_per_chunk"] = double(g_pieces.size()) / double(in.chunks.size());
  const double n = double(state.iterations());
  state.counters["ms_spool"] = spool.wall * 1e3 / n;
  state.counters["ms_plain"] = plain.wall * 1e3 / n;
  state.counters["ms_blocks"] = blocks.wall * 1e3 / n;
}

void BM_SpoolDirect(benchmark::State& state) { RunPath(state, false); }
void BM_SpoolThreaded(benchmark::State& state) { RunPath(state, true); }

BENCHMARK(BM_SpoolDirect)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_SpoolThreaded)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
