#include "driver/ddi/spool_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/ddi/spool_fixture.h"

namespace {

constexpr uint32_t kJobFailed = 0x10000000;

// Printer writes made through the object, for "no call after the failure" and pacing.
std::atomic<uint32_t> g_calls{0};
std::atomic<uint32_t> g_calls_after_failure{0};
std::atomic<bool> g_failed_once{false};
std::atomic<bool> g_slow{false};
std::atomic<bool> g_stuck{false};
std::atomic<bool> g_release{false};
std::atomic<uint32_t> g_stall_ms{0};  // the next printer write blocks this long, then succeeds
std::atomic<bool> g_waits_fail{false};
std::mutex g_sizes_lock;
std::vector<DWORD> g_sizes;  // of every printer write, in order

// Writer threads that entered a stuck write, and those of them that have not yet ended: a
// thread-local mark is destroyed only once its thread has unwound, after the thread freed
// what the stop left to it.
std::atomic<int> g_stuck_entered{0};
std::atomic<int> g_stuck_writers{0};
struct StuckWriterMark {
  StuckWriterMark() { g_stuck_writers.fetch_add(1); }
  ~StuckWriterMark() { g_stuck_writers.fetch_sub(1); }
};

BOOL CountingWrite(HANDLE printer, const void* data, DWORD size, DWORD* written) {
  g_calls.fetch_add(1);
  if (g_failed_once.load()) g_calls_after_failure.fetch_add(1);
  if (g_slow.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (const uint32_t stall = g_stall_ms.exchange(0); stall != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stall));
  }
  if (g_stuck.load()) {
    thread_local StuckWriterMark mark;
    (void)mark;
    g_stuck_entered.fetch_add(1);
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *written = 0;
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lk(g_sizes_lock);
    g_sizes.push_back(size);
  }
  const BOOL ok = WritePrinter(printer, data, size, written);
  if (ok == FALSE || *written != size) g_failed_once.store(true);
  return ok;
}

std::atomic<uint32_t> g_probes{0};
void CountingProbe(HANDLE) { g_probes.fetch_add(1); }

// While set, a wait on the writer stretches each of the stop's slices until the thread ends
// (within a minute): a stop that must succeed then never gives up on a writer that merely was
// not scheduled within the short stop time a test sets, as on a loaded machine. A writer that
// really never ends still fails the stop.
std::atomic<bool> g_end_patiently{false};
DWORD PatientWait(HANDLE thread, DWORD ms) {
  return WaitForSingleObject(thread, g_end_patiently.load() && ms != 0 ? 60000 : ms);
}

// Waits (on a loaded machine as long as it takes, within a minute) until the writer is
// inside its stuck printer write, so that the stop really meets a busy writer.
void WaitUntilTheWriterIsStuck() {
  for (int i = 0; i < 60000 && g_stuck_entered.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(g_stuck_entered.load(), 0) << "the writer never reached the stuck write";
}

// Releases the stuck writer and waits until its thread has ended, having freed the ring it
// was left, before the fixture and the process's leak check go on.
void ReleaseTheStuckWriterAndWaitForItsEnd() {
  g_release = true;
  for (int i = 0; i < 60000 && g_stuck_writers.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(g_stuck_writers.load(), 0) << "the released writer thread did not end";
}

// A wait on the writer thread that fails (as on a broken handle) while g_waits_fail is set.
DWORD FailingWait(HANDLE thread, DWORD ms) {
  if (g_waits_fail.load()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitForSingleObject(thread, ms);
}

class Spool : public PrinterJobFixture {
 protected:
  void SetUp() override {
    PrinterJobFixture::SetUp();
    g_calls = 0;
    g_calls_after_failure = 0;
    g_failed_once = false;
    g_slow = false;
    g_stuck = false;
    g_release = false;
    g_stuck_entered = 0;
    g_end_patiently = false;
    g_stall_ms = 0;
    g_waits_fail = false;
    std::lock_guard<std::mutex> lk(g_sizes_lock);
    g_sizes.clear();
  }
  void TearDown() override {
    if (spool_ != nullptr) SpoolObjectDestroy(&pdev_, &spool_);
    PrinterJobFixture::TearDown();
  }

  SpoolSetup Setup(SpoolMode mode, uint32_t ring_size = 0) const {
    SpoolSetup s{};
    s.printer = printer_;
    s.threaded = mode == SpoolMode::Threaded;
    s.direct_buffered = mode != SpoolMode::Unbuffered;
    s.ring_size = ring_size;
    s.write = CountingWrite;
    s.probe = CountingProbe;
    return s;
  }

  void Create(const SpoolSetup& setup) {
    pdev_.pd_StateFlags = setup.threaded ? 0x400000u : 0u;
    ASSERT_TRUE(SpoolObjectCreate(&pdev_, setup, &spool_));
  }

  bool Write(const std::string& bytes) {
    uint32_t written = 0;
    const bool ok = SpoolObjectWrite(&pdev_, spool_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    if (ok) {
      EXPECT_EQ(written, bytes.size());
    }
    return ok;
  }

  SpoolObject* spool_ = nullptr;
};

struct PathCase {
  const char* name;
  SpoolMode mode;
  uint32_t ring_size;  // threaded only
  uint32_t max_chunk;
};

// Every path writes the same bytes for the same input, whatever the chunking and the
// synchronisation points in between.
TEST_F(Spool, AllPathsWriteTheInputByteForByte) {
  constexpr uint32_t kSmallRing = 8192;
  const PathCase kCases[] = {
      {"direct", SpoolMode::Direct, 0, 3 * kSpoolDirectSize},
      {"unbuffered", SpoolMode::Unbuffered, 0, 20000},
      {"threaded small ring", SpoolMode::Threaded, kSmallRing, 3 * kSmallRing},
      {"threaded full ring", SpoolMode::Threaded, 0, 200000},
  };
  const std::string input = RandomBytes(3 << 20, 11);
  const uint32_t kPolls[] = {kSpoolPollBoundary, kSpoolPollPageStart, kSpoolPollBandEnd, kSpoolPollBandErase,
                             kSpoolPollBlit,     kSpoolPollStretch,   kSpoolPollPath,    kSpoolPollText};
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    StartJob();
    Create(Setup(c.mode, c.ring_size));
    EXPECT_EQ(SpoolObjectStatus(spool_).mode, c.mode);
    std::mt19937 rng(7);
    size_t at = 0;
    while (at < input.size()) {
      const size_t n = std::min<size_t>(input.size() - at, 1 + rng() % c.max_chunk);
      ASSERT_TRUE(Write(input.substr(at, n)));
      at += n;
      if (rng() % 8 == 0) {
        ASSERT_TRUE(SpoolObjectPoll(&pdev_, spool_, kPolls[rng() % std::size(kPolls)]));
      }
    }
    EXPECT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
    EXPECT_EQ(spool_, nullptr);
    EXPECT_EQ(pdev_.pd_StateFlags & kJobFailed, 0u);
    const std::string out = JobBytes(job_);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
  }
}

// The same chunks written with plain write(2) into a file of its own: what the job's file
// must hold.
std::string PlainWrites(const std::string& path, const std::string& input, const std::vector<size_t>& chunks) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  size_t at = 0;
  for (size_t n : chunks) {
    if (::write(fd, input.data() + at, n) != static_cast<ssize_t>(n)) break;
    at += n;
  }
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ChunkRule {
  const char* name;
  std::vector<size_t> (*sizes)(size_t ring, std::mt19937& rng);
};

const ChunkRule kChunkRules[] = {
    {"one byte", [](size_t, std::mt19937&) { return std::vector<size_t>(3000, 1); }},
    {"ring - 1", [](size_t ring, std::mt19937&) { return std::vector<size_t>(5, ring - 1); }},
    {"ring", [](size_t ring, std::mt19937&) { return std::vector<size_t>(5, ring); }},
    {"ring + 1", [](size_t ring, std::mt19937&) { return std::vector<size_t>(5, ring + 1); }},
    {"random up to four rings",
     [](size_t ring, std::mt19937& rng) {
       std::vector<size_t> v(40);
       for (size_t& n : v) n = 1 + rng() % (4 * ring);
       return v;
     }},
    {"around the spooler's cache",
     [](size_t, std::mt19937&) {
       constexpr size_t C = kRarivaSpoolerCacheBytes;
       return std::vector<size_t>{C - 1, 1, C, C + 1, 7, 2 * C + 3};
     }},
};

struct RingPath {
  const char* name;
  SpoolMode mode;
  uint32_t ring_size;  // threaded; the buffer size stands for the direct and unbuffered paths
};

const RingPath kRingPaths[] = {
    {"direct", SpoolMode::Direct, kSpoolDirectSize},
    {"unbuffered", SpoolMode::Unbuffered, kSpoolDirectSize},
    {"threaded 4 KiB ring", SpoolMode::Threaded, 4096},
    {"threaded 64 KiB ring", SpoolMode::Threaded, 65536},
};

// Whatever the path and the chunking, from one byte to several ring sizes and past the
// spooler's cache, the job's file is byte for byte what plain writes of the same chunks
// make.
TEST_F(Spool, JobFileEqualsPlainWritesOfTheSameChunks) {
  for (const RingPath& p : kRingPaths) {
    for (const ChunkRule& rule : kChunkRules) {
      SCOPED_TRACE(std::string(p.name) + " / " + rule.name);
      std::mt19937 rng(41);
      const std::vector<size_t> chunks = rule.sizes(p.ring_size, rng);
      size_t total = 0;
      for (size_t n : chunks) total += n;
      const std::string input = RandomBytes(total, 43);
      StartJob();
      Create(Setup(p.mode, p.mode == SpoolMode::Threaded ? p.ring_size : 0));
      size_t at = 0;
      for (size_t n : chunks) {
        ASSERT_TRUE(Write(input.substr(at, n)));
        at += n;
      }
      ASSERT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
      const std::string plain = PlainWrites(root_ + "/plain.bin", input, chunks);
      ASSERT_EQ(plain.size(), total);
      const std::string out = JobBytes(job_);
      ASSERT_EQ(out.size(), plain.size());
      EXPECT_TRUE(out == plain);
    }
  }
}

// A printer that refuses after a budget fails the printer write that crosses it, on every
// path, whatever the spooler caches: the writes before it were whole, none follows, and
// the file holds the budget's bytes.
TEST_F(Spool, ARefusingPrinterFailsTheWriteThatCrossesItsBudget) {
  constexpr size_t C = kRarivaSpoolerCacheBytes;
  for (const RingPath& p : kRingPaths) {
    std::mt19937 rng(47);
    std::vector<size_t> chunks(60);
    for (size_t& n : chunks) n = 1 + rng() % (4 * p.ring_size);
    chunks.push_back(2 * C);
    size_t total = 0;
    for (size_t n : chunks) total += n;
    const std::string input = RandomBytes(total, 53);
    for (const size_t budget : {size_t{1}, size_t{p.ring_size} - 1, C + 1, total / 2}) {
      SCOPED_TRACE(std::string(p.name) + " / budget " + std::to_string(budget));
      StartJob();
      {
        std::lock_guard<std::mutex> lk(g_sizes_lock);
        g_sizes.clear();
      }
      Create(Setup(p.mode, p.mode == SpoolMode::Threaded ? p.ring_size : 0));
      RarivaSpoolerFailWritesAfter(budget);
      size_t at = 0;
      bool failed = false;
      for (size_t i = 0; i < chunks.size() && !failed; ++i) {
        failed = !Write(input.substr(at, chunks[i]));
        at += chunks[i];
      }
      if (!failed) failed = !SpoolObjectPoll(&pdev_, spool_, kSpoolPollBoundary);
      EXPECT_TRUE(failed);
      EXPECT_FALSE(SpoolObjectDestroy(&pdev_, &spool_));
      RarivaSpoolerFailWritesAfter(~0ull);
      std::vector<DWORD> sizes;
      {
        std::lock_guard<std::mutex> lk(g_sizes_lock);
        sizes = g_sizes;
      }
      ASSERT_FALSE(sizes.empty());
      size_t before_last = 0;
      for (size_t i = 0; i + 1 < sizes.size(); ++i) before_last += sizes[i];
      EXPECT_LE(before_last, budget);
      EXPECT_GT(before_last + sizes.back(), budget);
      const std::string out = JobBytes(job_);
      ASSERT_EQ(out.size(), budget);
      EXPECT_TRUE(out == input.substr(0, budget));
      pdev_.pd_StateFlags = 0;
    }
  }
}

// A printer that fails part-way fails the job: later writes fail at once without a printer
// call, the writer stops, destroy still frees everything, nothing after the cut arrives.
TEST_F(Spool, PrinterFailurePartWayFailsTheJob) {
  const PathCase kCases[] = {
      {"direct", SpoolMode::Direct, 0, 40000},
      {"unbuffered", SpoolMode::Unbuffered, 0, 40000},
      {"threaded", SpoolMode::Threaded, 16384, 40000},
  };
  constexpr uint64_t kCut = 300001;
  const std::string input = RandomBytes(2 << 20, 5);
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    StartJob();
    g_failed_once = false;
    g_calls_after_failure = 0;
    Create(Setup(c.mode, c.ring_size));
    RarivaSpoolerFailWritesAfter(kCut);
    std::mt19937 rng(3);
    size_t at = 0;
    bool failed = false;
    while (at < input.size() && !failed) {
      const size_t n = std::min<size_t>(input.size() - at, 1 + rng() % c.max_chunk);
      failed = !Write(input.substr(at, n));
      at += n;
    }
    if (!failed) failed = !SpoolObjectPoll(&pdev_, spool_, kSpoolPollBoundary);
    ASSERT_TRUE(failed);
    EXPECT_NE(pdev_.pd_StateFlags & kJobFailed, 0u);
    const uint32_t calls = g_calls.load();
    EXPECT_FALSE(Write("more"));
    EXPECT_FALSE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollBoundary));
    EXPECT_FALSE(SpoolObjectDestroy(&pdev_, &spool_));
    EXPECT_EQ(spool_, nullptr);
    EXPECT_EQ(g_calls.load(), calls);
    EXPECT_EQ(g_calls_after_failure.load(), 0u);
    RarivaSpoolerFailWritesAfter(~0ull);
    const std::string out = JobBytes(job_);
    ASSERT_EQ(out.size(), kCut);
    EXPECT_TRUE(out == input.substr(0, kCut));
    pdev_.pd_StateFlags = 0;
  }
}

// A producer much faster than the printer: the producer sleeps on the full ring and
// every byte still arrives in order (also the ThreadSanitizer case).
TEST_F(Spool, SlowPrinterBehindAFastProducer) {
  Create(Setup(SpoolMode::Threaded, 4096));
  g_slow = true;
  const std::string input = RandomBytes(1 << 20, 9);
  std::mt19937 rng(1);
  for (size_t at = 0; at < input.size();) {
    const size_t n = std::min<size_t>(input.size() - at, 1 + rng() % 10000);
    ASSERT_TRUE(Write(input.substr(at, n)));
    at += n;
  }
  EXPECT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollBoundary));
  EXPECT_EQ(SpoolObjectStatus(spool_).held, 0u);
  EXPECT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollStop));
  EXPECT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
  EXPECT_TRUE(JobBytes(job_) == input);
}

// The first nine small writes stay in the ring with the writer asleep; the tenth (or one
// that takes the write index to 64 KiB) wakes it and waits for the empty ring.
TEST_F(Spool, RingWakesOnTheTenthWriteOrAt64KiB) {
  Create(Setup(SpoolMode::Threaded, kSpoolRingSmall));
  const std::string small = RandomBytes(100, 2);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(Write(small));
  EXPECT_EQ(SpoolObjectStatus(spool_).held, 900u);
  EXPECT_EQ(JobBytes(job_).size(), 0u);
  ASSERT_TRUE(Write(small));
  EXPECT_EQ(SpoolObjectStatus(spool_).held, 0u);
  EXPECT_EQ(JobBytes(job_).size(), 1000u);
  ASSERT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));

  StartJob();
  Create(Setup(SpoolMode::Threaded, kSpoolRingSmall));
  ASSERT_TRUE(Write(small));
  ASSERT_TRUE(Write(RandomBytes(0x10000, 4)));
  EXPECT_EQ(SpoolObjectStatus(spool_).held, 0u);
  EXPECT_EQ(JobBytes(job_).size(), 100u + 0x10000u);
}

// A normal threaded end succeeds: the stop flush sees the writer end with an empty ring.
TEST_F(Spool, ThreadedStopSucceedsAndDestroyReportsIt) {
  Create(Setup(SpoolMode::Threaded, 65536));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(Write(RandomBytes(5000, i)));
  EXPECT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollStop));
  EXPECT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
  EXPECT_EQ(JobBytes(job_).size(), 60000u);
}

// A writer stuck in a printer write: the stop waits its bounded time, fails the job, and
// leaves the ring to the thread, which frees it once the write returns.
TEST_F(Spool, StuckWriterIsLeftToFreeItsOwnRing) {
  SpoolSetup setup = Setup(SpoolMode::Threaded, 65536);
  setup.stop_slices = 5;
  Create(setup);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Write("x"));
  g_stuck = true;
  ASSERT_TRUE(Write("stuck"));
  WaitUntilTheWriterIsStuck();
  EXPECT_FALSE(SpoolObjectDestroy(&pdev_, &spool_));
  EXPECT_EQ(spool_, nullptr);
  EXPECT_NE(pdev_.pd_StateFlags & kJobFailed, 0u);
  ReleaseTheStuckWriterAndWaitForItsEnd();  // the thread ends on its own
}

// A printer that stalls one write for longer than the stop time (head cleaning, paper out
// until reloaded, a paused port) delays the job, on both paths, and fails nothing.
TEST_F(Spool, APrinterStallLongerThanTheStopTimeIsWaitedFor) {
  constexpr uint32_t kStopSlices = 5;  // 50 ms of no progress would end the stop
  constexpr uint32_t kStallMs = 300;
  for (const SpoolMode mode : {SpoolMode::Threaded, SpoolMode::Direct}) {
    SCOPED_TRACE(mode == SpoolMode::Threaded ? "threaded" : "direct");
    StartJob();
    SpoolSetup setup = Setup(mode, 65536);
    setup.stop_slices = kStopSlices;
    setup.wait = PatientWait;
    Create(setup);
    std::string sent;
    for (int page = 0; page < 3; ++page) {
      const std::string bytes = RandomBytes(10003, page);
      if (page == 1) g_stall_ms = kStallMs;
      // The stalled write starts after this, and the boundary waits for it to end.
      const auto start = std::chrono::steady_clock::now();
      for (size_t at = 0; at < bytes.size(); at += 1000) ASSERT_TRUE(Write(bytes.substr(at, 1000)));
      sent += bytes;
      ASSERT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollBoundary)) << "page " << page;
      if (page == 1 && mode == SpoolMode::Threaded) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStallMs));
      }
    }
    EXPECT_EQ(pdev_.pd_StateFlags & kJobFailed, 0u);
    g_end_patiently = true;  // the ring is empty: the writer only has to end
    ASSERT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
    g_end_patiently = false;
    EXPECT_EQ(JobBytes(job_), sent);
  }
}

// A wait on the writer that fails is no sign that the thread ended: the stop leaves the
// ring to the thread, which is still inside a printer write, and the job fails. (Freeing
// the ring here would show as a use after free once the write returns.)
TEST_F(Spool, AFailedWaitIsNotTheWritersEnd) {
  SpoolSetup setup = Setup(SpoolMode::Threaded, 65536);
  setup.stop_slices = 5;
  setup.wait = FailingWait;
  Create(setup);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Write("x"));
  g_stuck = true;
  ASSERT_TRUE(Write("stuck"));
  WaitUntilTheWriterIsStuck();
  g_waits_fail = true;
  EXPECT_FALSE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollBoundary));
  EXPECT_FALSE(SpoolObjectDestroy(&pdev_, &spool_));
  EXPECT_EQ(spool_, nullptr);
  EXPECT_NE(pdev_.pd_StateFlags & kJobFailed, 0u);
  ReleaseTheStuckWriterAndWaitForItsEnd();  // the thread ends on its own and frees what it was left
}

struct DirectCase {
  const char* name;
  uint32_t first;        // bytes written first
  uint32_t poll;         // then this poll (0: none)
  uint32_t second;       // then a second write of this size (0: none)
  uint32_t held;         // held afterwards
  uint32_t calls;        // printer writes made
};

TEST_F(Spool, DirectBufferRules) {
  const DirectCase kCases[] = {
      {"threshold flush sends 1024 of 1500", 1500, 0, 0, 476, 1},
      {"1000 bytes wait below the threshold", 1000, 0, 0, 1000, 0},
      {"text and two blits stay under the score", 100, kSpoolPollText, 0, 100, 0},
      {"band end sends everything", 800, kSpoolPollBandEnd, 0, 0, 1},
      {"a 32767-byte chunk flushes, then goes in one write", 100, 0, kSpoolDirectSize - 1, 0, 2},
      {"a 32766-byte chunk goes through the buffer", 0, 0, kSpoolDirectSize - 2, 1022, 1},
  };
  for (const DirectCase& c : kCases) {
    SCOPED_TRACE(c.name);
    StartJob();
    Create(Setup(SpoolMode::Direct));
    g_calls = 0;
    if (c.first > 0) {
      ASSERT_TRUE(Write(std::string(c.first, 'a')));
    }
    if (c.poll == kSpoolPollText) {
      ASSERT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollText));
      ASSERT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollBlit));
      ASSERT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollBlit));
    } else if (c.poll != 0) {
      ASSERT_TRUE(SpoolObjectPoll(&pdev_, spool_, c.poll));
    }
    if (c.second > 0) {
      ASSERT_TRUE(Write(std::string(c.second, 'b')));
    }
    EXPECT_EQ(SpoolObjectStatus(spool_).held, c.held);
    EXPECT_EQ(g_calls.load(), c.calls);
    ASSERT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
    EXPECT_EQ(JobBytes(job_).size(), size_t{c.first} + c.second);
  }
}

// The job-list probe in direct mode: a boundary probes even without the probe-after-writes
// flag, a stop only with it; an empty buffer returns before any of it.
TEST_F(Spool, DirectProbesAtBoundariesAndAfterWrites) {
  struct Case {
    const char* name;
    bool probe_after_writes;
    uint32_t held;
    uint32_t flags;
    uint32_t probes;
  };
  const Case kCases[] = {
      {"boundary with bytes held", false, 100, kSpoolPollBoundary, 1},
      {"boundary on an empty buffer", false, 0, kSpoolPollBoundary, 0},
      {"stop without the flag", false, 100, kSpoolPollStop, 0},
      {"stop with the flag", true, 100, kSpoolPollStop, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartJob();
    SpoolSetup setup = Setup(SpoolMode::Direct);
    setup.probe_after_writes = c.probe_after_writes;
    Create(setup);
    if (c.held > 0) {
      ASSERT_TRUE(Write(std::string(c.held, 'p')));
    }
    g_probes = 0;
    ASSERT_TRUE(SpoolObjectPoll(&pdev_, spool_, c.flags));
    EXPECT_EQ(g_probes.load(), c.probes);
    ASSERT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
  }
}

// Item 4188 = 0 keeps a header-only object: unbuffered writes, polls that succeed.
TEST_F(Spool, UnbufferedObjectAndMissingObject) {
  Create(Setup(SpoolMode::Unbuffered));
  EXPECT_EQ(SpoolObjectStatus(spool_).mode, SpoolMode::Unbuffered);
  ASSERT_TRUE(Write("abc"));
  EXPECT_EQ(g_calls.load(), 1u);
  EXPECT_TRUE(SpoolObjectPoll(&pdev_, spool_, kSpoolPollBoundary));
  EXPECT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));
  EXPECT_TRUE(SpoolObjectDestroy(&pdev_, &spool_));  // nothing left: success
  EXPECT_TRUE(SpoolObjectPoll(&pdev_, nullptr, kSpoolPollStop));

  Pdev bad{};
  SetLastError(0);
  EXPECT_FALSE(SpoolObjectDestroy(&bad, &spool_));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  uint32_t written = 0;
  EXPECT_FALSE(SpoolObjectWrite(&pdev_, nullptr, nullptr, 1, &written));
  EXPECT_FALSE(SpoolObjectCreate(nullptr, Setup(SpoolMode::Direct), &spool_));
}

// A device-record reset hands a threaded job over: the writer goes on, the bytes follow.
TEST_F(Spool, MoveToANewRecordKeepsTheJob) {
  Create(Setup(SpoolMode::Threaded, 65536));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Write("0123456789"));
  Pdev next{};
  next.pd_Magic = kPdevMagic;
  next.pd_Version = kPdevVersion;
  ASSERT_TRUE(SpoolObjectMove(spool_, &pdev_, &next));
  uint32_t written = 0;
  ASSERT_TRUE(SpoolObjectWrite(&next, spool_, "tail", 4, &written));
  EXPECT_TRUE(SpoolObjectDestroy(&next, &spool_));
  const std::string out = JobBytes(job_);
  ASSERT_EQ(out.size(), 104u);
  EXPECT_EQ(out.substr(100), "tail");
  EXPECT_FALSE(SpoolObjectMove(nullptr, &pdev_, &next));
}

}  // namespace
