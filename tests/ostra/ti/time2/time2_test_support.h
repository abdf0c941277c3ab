// Shared pieces of the timing tests: a recording fatal hook and streams of the test's own.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/ti/tios/tios.h"

// Records every fatal report ("TIME2 ERROR: ..." formatted) and returns, so the code
// under test must go on safely.
struct FatalRecorder {
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& messages() {
    static std::vector<std::string> v;
    return v;
  }
  static void hook(TIOS_Location, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> g(lock());
    messages().push_back(text);
  }
  TIOS_FatalHook previous;
  FatalRecorder() : previous(TIOS_fatal_hook_swap(hook)) {
    std::lock_guard<std::mutex> g(lock());
    messages().clear();
  }
  ~FatalRecorder() { TIOS_fatal_hook_swap(previous); }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(lock());
    std::vector<std::string> v;
    v.swap(messages());
    return v;
  }
};

// A write-only stream into a vector. Its write may be held on a gate, and may start
// failing after a number of calls.
struct TestStream {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = true;
  uint64_t fail_after = UINT64_MAX;  // calls that succeed
  uint64_t write_calls = 0;
  uint64_t flush_calls = 0;
  std::vector<uint8_t> bytes;
  GIO_StreamOps ops{};
  GIO_Stream stream{};

  TestStream() {
    ops.gso_Write = [](const void* data, uint64_t size, uint64_t count, void* impl) -> uint64_t {
      auto* t = static_cast<TestStream*>(impl);
      std::unique_lock<std::mutex> g(t->m);
      t->cv.wait(g, [t] { return t->gate_open; });
      if (t->write_calls++ >= t->fail_after) return 0;
      const auto* p = static_cast<const uint8_t*>(data);
      t->bytes.insert(t->bytes.end(), p, p + size * count);
      return count;
    };
    ops.gso_Flush = [](void* impl) -> int32_t {
      auto* t = static_cast<TestStream*>(impl);
      std::lock_guard<std::mutex> g(t->m);
      ++t->flush_calls;
      return 0;
    };
    stream = GIO_Stream{this, 0, &ops};
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> g(m);
      gate_open = true;
    }
    cv.notify_all();
  }
};
