// A timing instance on a test GAM with an injected clock, and a memory stream to
// report into.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "ostra/ti/time2/time2-metric.h"
#include "ostra/ti/time2/time2.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

// Clock readings the test sets; 10 MHz both, so 10,000 ticks are 1 ms.
struct FakeClock {
  static inline std::atomic<uint64_t> wall{1};
  static inline std::atomic<uint64_t> process{1};
  static inline std::atomic<uint64_t> thread{1};
  static inline std::atomic<int64_t> wall_offset{0};  // added to the real counter
  static inline std::atomic<bool> real_wall{false};
  static constexpr uint64_t kMs = 10000;
  static uint64_t Wall() {
    return real_wall ? TIME2_wall_ticks() + static_cast<uint64_t>(wall_offset.load()) : wall.load();
  }
  static uint64_t Process() { return process; }
  static uint64_t Thread() { return thread; }
  static uint64_t Frequency() { return 10000000; }
  static constexpr TIME2_ClockTable kTable = {Wall, Process, Thread, Frequency, Frequency};
  static void reset() {
    wall = process = thread = 1;
    wall_offset = 0;
    real_wall = false;
  }
};

// A report line as the layout gives it: the name after the indentation, a value that
// fits ending in column 70 (else one space after the name), the unit after one space.
inline std::string line(uint32_t depth, const std::string& name, const std::string& value, const std::string& unit) {
  std::string s(depth * 3, ' ');
  s += name;
  if (!value.empty()) {
    if (s.size() + 1 + value.size() <= 70) {
      s.resize(70 - value.size(), ' ');
    } else {
      s += ' ';
    }
    s += value;
  }
  if (!unit.empty()) s += " " + unit;
  return s;
}

struct ReportOut {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1u << 20);
  TIMM_Inst* handle = TIMM_create(nullptr, 0, 0, "report");
  GIO_Stream* stream = nullptr;
  ReportOut() { GIO_stream_open_buffer(buffer.data(), buffer.size(), TIMM_get_gmm(handle), &stream); }
  ~ReportOut() {
    if (stream != nullptr) GIO_close(stream);
    TIMM_destroy(handle);
  }
  // The lines written so far; the stream starts again.
  std::vector<std::string> lines() {
    const int64_t n = stream->gs_Ops->gso_Tell64(stream->gs_Impl);
    std::vector<std::string> out;
    std::string cur;
    for (int64_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(buffer[i]);
      }
    }
    stream->gs_Ops->gso_Seek64(stream->gs_Impl, 0, 0);
    return out;
  }
};

struct Time2Fixture : ::testing::Test {
  TapoGam tapo;
  TIME2_Inst* inst = nullptr;
  const TIME2_ClockTable* previous = nullptr;
  // real_wall: the wall clock is the real counter plus the test's offset.
  void start(GIO_Stream* log = nullptr, uint8_t monitor = 0, bool real_wall = false) {
    FakeClock::reset();
    FakeClock::real_wall = real_wall;
    previous = TIME2_clock_table_swap(&FakeClock::kTable);
    inst = TIME2_instance_create(tapo.gam, tapo.os.gos, log, 1, 0, monitor);
    ASSERT_NE(inst, nullptr);
  }
  void TearDown() override {
    TIME2_instance_destroy(inst);
    if (previous != nullptr) TIME2_clock_table_swap(previous);
    EXPECT_EQ(gam_allocated(tapo.gam), 0u);
  }
};
