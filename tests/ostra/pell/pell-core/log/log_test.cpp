/*
 * Exercises a channel logger from creation to destruction on top of a fake semaphore layer, a real
 * allocator and streams that write into readable buffers. A printed line passes the level filter,
 * is formatted and goes to the channel's stream or to a writer callback, with the logger's
 * semaphore held around the work. The fixture creates a logger for each test and checks on
 * teardown that its semaphore was destroyed. Switches in the fake and a limited heap provoke
 * failures, after which the tests check what the logger still does. The last tests share one
 * logger between threads and look for lost or mixed lines.
 */
#include "ostra/pell/pell-core/log/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gos.h"

namespace {

// A GOS layer that offers the semaphore slots the logger uses, with switches that make
// each of them fail.
struct FakeSemaphore {
  // The mutex and condition variable together guard count, which stays between 0 and maximum.
  std::mutex m;
  std::condition_variable cv;
  uint32_t count = 0;
  uint32_t maximum = 0;
};

struct FakeGos {
  GOS_Inst inst{};
  bool fail_create = false, fail_wait = false, fail_signal = false, fail_destroy = false;
  // Semaphores created minus those destroyed, so a nonzero value at the end of a test means the
  // logger kept one.
  int live = 0;
  std::vector<std::unique_ptr<FakeSemaphore>> made;  // kept until the fake goes

  // Works because inst is the first member, so a pointer to it is also a pointer to the fake.
  static FakeGos* of(GOS_Inst* g) { return reinterpret_cast<FakeGos*>(g); }

  FakeGos() {
    // Points into this same object, so a copied or moved fake would still use the table of the old
    // one. Only the four slots set below are filled; the rest stay zero.
    inst.gos_Ops = &inst.gos_Table;
    inst.gos_Table.gos_SemaphoreCreate = [](GOS_Inst* g, const char* name, GOS_Semaphore** out,
                                            uint32_t maximum, uint32_t initial) -> uint32_t {
      // The logger must ask for an unnamed semaphore with a single unit that is free at the start,
      // which makes it usable as a lock.
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(maximum, 1u);
      EXPECT_EQ(initial, 1u);
      if (of(g)->fail_create) return GOS_SEM_FAILURE;
      of(g)->made.push_back(std::make_unique<FakeSemaphore>());
      FakeSemaphore* s = of(g)->made.back().get();
      s->count = initial;
      s->maximum = maximum;
      ++of(g)->live;
      *out = reinterpret_cast<GOS_Semaphore*>(s);
      return GOS_SEM_OK;
    };
    inst.gos_Table.gos_SemaphoreDestroy = [](GOS_Inst* g, GOS_Semaphore* sem) -> uint32_t {
      // Storage is not released here, only the live count drops; a refused destroy leaves the
      // count as it was.
      if (of(g)->fail_destroy) return GOS_SEM_FAILURE;
      (void)sem;
      --of(g)->live;
      return GOS_SEM_OK;
    };
    inst.gos_Table.gos_SemaphoreWait = [](GOS_Inst* g, GOS_Semaphore* sem, uint32_t mode,
                                          uint32_t timeout) -> uint32_t {
      EXPECT_EQ(mode, 0u);
      EXPECT_EQ(timeout, 0u);
      // Returns before count is touched, so a failed wait does not leave the lock taken.
      if (of(g)->fail_wait) return GOS_SEM_TIMEOUT;
      auto* s = reinterpret_cast<FakeSemaphore*>(sem);
      std::unique_lock<std::mutex> lock(s->m);
      // The wait has no time limit, so a logger that forgot to signal would hang the test at its
      // next locked call.
      s->cv.wait(lock, [s] { return s->count > 0; });
      --s->count;
      return GOS_SEM_OK;
    };
    inst.gos_Table.gos_SemaphoreSignal = [](GOS_Inst* g, GOS_Semaphore* sem) -> uint32_t {
      if (of(g)->fail_signal) return GOS_SEM_FAILURE;
      auto* s = reinterpret_cast<FakeSemaphore*>(sem);
      std::lock_guard<std::mutex> lock(s->m);
      // A signal without a matching wait would exceed the maximum and fails, which exposes a
      // double release.
      if (s->count == s->maximum) return GOS_SEM_FAILURE;
      ++s->count;
      s->cv.notify_one();
      return GOS_SEM_OK;
    };
  }
};

// Owns one allocator instance, built on the given heap or, with null, on the default one. Streams
// and loggers that use it have to be gone before its destructor runs.
struct Allocator {
  GMM_Inst* gmm;
  explicit Allocator(const GMM_MaHeap* heap = nullptr) {
    GMM_MaConfig config{};
    config.gmc_ChannelCount = 1;
    std::strcpy(config.gmc_Name, "log test");
    gmm = heap != nullptr ? GMM_ma_create_on_heap(&config, heap) : GMM_ma_create(&config);
  }
  ~Allocator() { GMM_delete(gmm); }
};

// A channel stream whose bytes the test reads back.
struct Channel {
  // Zero-filled, so text() ends at the first byte not yet written. That holds while a test writes
  // fewer than 4096 bytes.
  char bytes[4096] = {};
  GIO_Stream* stream = nullptr;
  // A smaller size makes the stream end early, which is how a short write is provoked.
  explicit Channel(GMM_Inst* gmm, uint64_t size = sizeof bytes) {
    EXPECT_EQ(GIO_stream_open_buffer(reinterpret_cast<uint8_t*>(bytes), size, gmm, &stream), 0);
  }
  ~Channel() { GIO_close(stream); }
  std::string text() const { return std::string(bytes); }
};

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LOG_create(main.stream, a.gmm, &gos.inst, 0, nullptr, 0, &log), LOG_OK);
  }
  void TearDown() override {
    // The pointer is null when creation failed in SetUp, and there is nothing to destroy then.
    if (log != nullptr) {
      EXPECT_EQ(LOG_destroy(log), LOG_OK);
    }
    EXPECT_EQ(gos.live, 0);
  }
  // Declaration order matters: main is built from a.gmm, and the reverse order of destruction
  // closes the stream before its allocator goes.
  Allocator a;
  FakeGos gos;
  Channel main{a.gmm};
  LOG_Inst* log = nullptr;
};

struct FilterCase {
  int32_t default_level;
  int32_t channel_level;  // kLogUseDefaultLevel: none of its own
  int32_t line_level;
  bool written;
};

TEST_F(Log, FiltersByChannelAndLevel) {
  // A line is written when its level is not above the channel's own level, or above the default if
  // the channel has none. In the last row the channel's 1 overrides the default 9, so level 2 is
  // dropped.
  const FilterCase kCases[] = {
      {2, kLogUseDefaultLevel, 2, true},  {2, kLogUseDefaultLevel, 3, false},
      {2, kLogUseDefaultLevel, -5, true}, {0, kLogUseDefaultLevel, 1, false},
      {0, kLogUseDefaultLevel, 0, true},  {0, 4, 4, true},
      {0, 4, 5, false},                   {9, 1, 2, false},
  };
  for (const FilterCase& c : kCases) {
    std::memset(main.bytes, 0, sizeof main.bytes);
    // Clearing the bytes is not enough: without going back to 0 the next line would land behind
    // leading zeros and text() would read as empty.
    main.stream->gs_Ops->gso_Seek(main.stream->gs_Impl, 0, 0);
    ASSERT_EQ(LOG_set_default_level(log, c.default_level), LOG_OK);
    ASSERT_EQ(LOG_set_channel_level(log, c.channel_level, 0), LOG_OK);
    // A filtered line also answers LOG_OK, so only the buffer shows whether it was written.
    EXPECT_EQ(LOG_channel_printf(log, c.line_level, 0, "line %d", c.line_level), LOG_OK);
    EXPECT_EQ(main.text(), c.written ? "line " + std::to_string(c.line_level) : "")
        << c.default_level << " " << c.channel_level << " " << c.line_level;
  }
}

TEST_F(Log, NewChannelsBindToTheDefaultStream) {
  EXPECT_EQ(log->log_DefaultLevel, kLogDefaultLevel);
  EXPECT_EQ(LOG_channel_printf(log, 2, 5, "to five"), LOG_OK);
  // The tables grow to the highest channel plus one, 5 + 1 = 6, but only channels 0 and 5 are in
  // use; those between exist without a stream.
  EXPECT_EQ(log->log_TableSize, 6u);
  EXPECT_EQ(log->log_ChannelsInUse, 2u);
  EXPECT_EQ(log->log_Levels[5], kLogUseDefaultLevel);
  EXPECT_EQ(log->log_Channels[5].gs_Impl, main.stream->gs_Impl);
  EXPECT_EQ(log->log_Channels[3].gs_Impl, nullptr);
  EXPECT_EQ(main.text(), "to five");

  // A negative channel is the default channel, not a huge one.
  Channel other(a.gmm);
  // The last argument also makes channel 2 the default, so the line for channel -1 below goes to
  // this stream and not to main.
  ASSERT_EQ(LOG_set_channel_stream(log, other.stream, 2, 1), LOG_OK);
  EXPECT_EQ(log->log_DefaultChannel, 2);
  EXPECT_EQ(LOG_channel_printf(log, 0, -1, "to default"), LOG_OK);
  EXPECT_EQ(other.text(), "to default");
  EXPECT_EQ(log->log_TableSize, 6u);
  // An unbound channel inside the table takes the default channel's stream.
  EXPECT_EQ(LOG_channel_printf(log, 0, 3, "+3"), LOG_OK);
  EXPECT_EQ(other.text(), "to default+3");
  // In use by now are 0, 5, 2 and 3.
  EXPECT_EQ(log->log_ChannelsInUse, 4u);
}

TEST_F(Log, ArgumentChecks) {
  EXPECT_EQ(LOG_set_channel_level(log, 1, kLogMaxChannels), LOG_EINVAL);
  EXPECT_EQ(LOG_set_channel_level(log, 1, 3), LOG_EINVAL);  // beyond the tables
  EXPECT_EQ(log->log_TableSize, 1u);
  // The default channel must already lie inside the tables, which hold only channel 0 at this
  // point.
  EXPECT_EQ(LOG_set_default_channel(log, 1), LOG_EINVAL);
  EXPECT_EQ(LOG_set_default_channel(log, 0), LOG_OK);
  EXPECT_EQ(LOG_channel_printf(log, 0, kLogMaxChannels, "x"), LOG_EINVAL);
  const char* empty = "";
  EXPECT_EQ(LOG_channel_printf(log, 0, 0, empty), LOG_EINVAL);
  EXPECT_EQ(LOG_channel_printf(nullptr, 0, 0, "x"), LOG_EINVAL);
  EXPECT_EQ(LOG_set_channel_stream(log, main.stream, -2, 0), LOG_EINVAL);
  EXPECT_EQ(LOG_set_default_level(nullptr, 0), LOG_EINVAL);
  // A non-null start value shows that a failed creation clears the output pointer.
  LOG_Inst* other = reinterpret_cast<LOG_Inst*>(1);
  EXPECT_EQ(LOG_create(nullptr, a.gmm, &gos.inst, 0, nullptr, 0, &other), LOG_EINVAL);
  EXPECT_EQ(other, nullptr);
}

TEST_F(Log, LongLinesAreCutTo1023Characters) {
  const std::string longer(2000, 'w');
  EXPECT_EQ(LOG_channel_printf(log, 0, 0, "%s", longer.c_str()), LOG_OK);
  EXPECT_EQ(main.text(), std::string(kLogLineBytes - 1, 'w'));
}

TEST_F(Log, ShortWriteAnswers1000) {
  Channel tiny(a.gmm, 4);
  ASSERT_EQ(LOG_set_channel_stream(log, tiny.stream, 1, 0), LOG_OK);
  // Eight characters do not fit four bytes. The answer is the same code as for a failed lock, so a
  // caller cannot tell the two apart by it.
  EXPECT_EQ(LOG_channel_printf(log, 0, 1, "too long"), LOG_ELOCK);
  // Succeeds only if the lock was released after the short write; otherwise the fake's wait would
  // block here.
  EXPECT_EQ(LOG_channel_printf(log, 0, 0, "still usable"), LOG_OK);
  EXPECT_EQ(main.text(), "still usable");
}

TEST_F(Log, LockFailuresWriteAndReleaseNothing) {
  gos.fail_wait = true;
  EXPECT_EQ(LOG_channel_printf(log, 0, 0, "x"), LOG_ELOCK);
  EXPECT_EQ(LOG_set_default_level(log, 1), LOG_ELOCK);
  // A destroy that cannot take the lock must leave the logger whole, since it is used again below
  // and destroyed in TearDown.
  EXPECT_EQ(LOG_destroy(log), LOG_ELOCK);
  EXPECT_EQ(main.text(), "");
  gos.fail_wait = false;
  EXPECT_EQ(LOG_channel_printf(log, 0, 0, "x"), LOG_OK);
}

TEST(LogLifecycle, WriterCallbackCreationFailuresAndDestroy) {
  Allocator a;
  FakeGos gos;
  Channel main(a.gmm);
  struct Seen {
    std::string text;
    int32_t level = 0, channel = 0;
  };
  // Static because the writer has to convert to a plain function pointer, which a lambda with
  // captures cannot do.
  static Seen seen;
  auto writer = [](GIO_Stream* stream, uint64_t user, GOS_Inst*, int32_t level, int32_t channel,
                   const char* text, uint64_t length) -> uint32_t {
    EXPECT_NE(stream, nullptr);
    EXPECT_EQ(user, 77u);
    seen = {std::string(text, length), level, channel};
    return 4242;
  };
  LOG_Inst* log = nullptr;
  ASSERT_EQ(LOG_create(main.stream, a.gmm, &gos.inst, 0, writer, 77, &log), LOG_OK);
  // The writer's own result comes back unchanged as the answer of the print call, and it receives
  // the resolved channel 0 in place of -1.
  EXPECT_EQ(LOG_channel_printf(log, 1, -1, "via %s", "writer"), 4242u);
  EXPECT_EQ(seen.text, "via writer");
  EXPECT_EQ(seen.level, 1);
  EXPECT_EQ(seen.channel, 0);
  EXPECT_EQ(main.text(), "");  // the logger's own write path is not used
  EXPECT_EQ(LOG_destroy(log), LOG_OK);  // ASan: nothing is read from the freed logger
  EXPECT_EQ(gos.live, 0);

  gos.fail_create = true;
  log = reinterpret_cast<LOG_Inst*>(1);
  EXPECT_EQ(LOG_create(main.stream, a.gmm, &gos.inst, 0, nullptr, 0, &log), LOG_ELOCK);
  EXPECT_EQ(log, nullptr);
  gos.fail_create = false;

  ASSERT_EQ(LOG_create(main.stream, a.gmm, &gos.inst, 0, nullptr, 0, &log), LOG_OK);
  gos.fail_signal = true;
  EXPECT_EQ(LOG_destroy(log), LOG_EUNLOCK);
  gos.fail_signal = false;
  EXPECT_EQ(gos.live, 1);  // not destroyed after the failed release
}

TEST(LogLifecycle, TableGrowthFailureKeepsTheLoggerUsable) {
  // Number of allocations still granted by the heap below; once it is used up, each further
  // request gets null.
  static int budget;
  const GMM_MaHeap heap = {
      nullptr,
      [](void*, uint64_t size) -> void* { return budget-- > 0 ? std::malloc(size) : nullptr; },
      [](void*, void* area) { std::free(area); }};
  int growth_failures = 0;  // the first table, then the second one, refused
  for (int allowed = 0; allowed < 8; ++allowed) {
    // Ample during setup and cut to the tested number just before LOG_create, so that only the
    // logger's own requests are counted.
    budget = 1000;
    Allocator a(&heap);
    ASSERT_NE(a.gmm, nullptr);
    FakeGos gos;
    Channel main(a.gmm);
    budget = allowed;
    LOG_Inst* log = nullptr;
    const uint32_t created = LOG_create(main.stream, a.gmm, &gos.inst, 0, nullptr, 0, &log);
    if (created != LOG_OK) {
      EXPECT_EQ(created, LOG_ENOMEM);
      EXPECT_EQ(log, nullptr);
      continue;
    }
    const uint32_t grown = LOG_channel_printf(log, 0, 40, "forty");
    if (grown == LOG_ENOMEM) {
      ++growth_failures;
      // A failed growth must keep the old table of one entry, which the following print to channel
      // 0 relies on.
      EXPECT_EQ(log->log_TableSize, 1u);
      EXPECT_EQ(LOG_channel_printf(log, 0, 0, "zero"), LOG_OK);
      EXPECT_EQ(main.text(), "zero");
    } else {
      EXPECT_EQ(grown, LOG_OK);
      EXPECT_EQ(main.text(), "forty");
    }
    budget = 1000;
    EXPECT_EQ(LOG_destroy(log), LOG_OK);
  }
  // Two budgets let creation pass but not growth: one refuses the first new table, the next grants
  // it and refuses the second.
  EXPECT_EQ(growth_failures, 2);
}

TEST(LogConcurrency, LinesFromSeveralThreadsNeverInterleave) {
  Allocator a;
  FakeGos gos;
  static std::string out;
  out.clear();
  // The writer appends without a lock of its own: the logger's lock must serialise it.
  auto writer = [](GIO_Stream*, uint64_t, GOS_Inst*, int32_t, int32_t, const char* text,
                   uint64_t length) -> uint32_t {
    out.append(text, length);
    out.push_back('\n');
    return 0;
  };
  Channel main(a.gmm);
  LOG_Inst* log = nullptr;
  ASSERT_EQ(LOG_create(main.stream, a.gmm, &gos.inst, 0, writer, 0, &log), LOG_OK);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread prints to its own channel, and 1 to 3 do not exist at the start, so the tables
    // also grow while other threads are logging.
    threads.emplace_back([log, t] {
      for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(LOG_channel_printf(log, 0, t, "thread %d line %03d %s", t, i, "xxxxxxxx"),
                  LOG_OK);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(LOG_destroy(log), LOG_OK);
  // Holds the line number expected next from each thread. Threads may alternate freely, but the
  // lines of one thread must arrive in order, with none missing or repeated.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(out.c_str() + start, "thread %d line %d", &t, &i), 2);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Comparing the whole line catches text from another thread in its middle, which sscanf alone
    // would let through.
    EXPECT_EQ(out.substr(start, end - start),
              "thread " + std::to_string(t) + " line " +
                  (i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + " xxxxxxxx");
    EXPECT_EQ(i, next[t]++);
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace

namespace {

// The same over the engine's own GOS layer, as the front door creates it.
TEST(LogConcurrency, OverTheEngineGosLayer) {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t bytes) { return std::malloc(bytes); },
      [](void*, void* block) { std::free(block); }, 100);
  ASSERT_NE(gos, nullptr);
  {
    // The inner scope closes the stream and deletes the allocator before the GOS instance is
    // destroyed.
    Allocator a;
    static std::string out;
    out.clear();
    auto writer = [](GIO_Stream*, uint64_t, GOS_Inst*, int32_t, int32_t, const char* text,
                     uint64_t length) -> uint32_t {
      out.append(text, length);
      return 0;
    };
    Channel main(a.gmm);
    LOG_Inst* log = nullptr;
    ASSERT_EQ(LOG_create(main.stream, a.gmm, gos, 0, writer, 0, &log), LOG_OK);
    // With the default at 0 the level 1 lines are filtered out, so the threads mix written and
    // dropped lines.
    ASSERT_EQ(LOG_set_default_level(log, 0), LOG_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([log] {
        for (int i = 0; i < 100; ++i) {
          EXPECT_EQ(LOG_channel_printf(log, 0, 0, "ab"), LOG_OK);
          EXPECT_EQ(LOG_channel_printf(log, 1, 0, "dropped"), LOG_OK);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(LOG_destroy(log), LOG_OK);
    // All pieces are equal, so thread order does not matter: 3 threads times 100 lines must give
    // exactly 300 copies.
    EXPECT_EQ(out, [] {
      std::string s;
      for (int i = 0; i < 300; ++i) s += "ab";
      return s;
    }());
  }
  GOS_instance_destroy(gos);
}

}  // namespace
