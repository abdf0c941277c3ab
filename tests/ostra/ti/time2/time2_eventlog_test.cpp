#include "ostra/ti/time2/time2-eventlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "ostra/ti/time2/time2-clock.h"
#include "ostra/ti/timm/timm.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"
#include "tests/ostra/ti/time2/time2_test_support.h"
#include "tests/support/time2_eventlog_reader.h"

namespace {

using time2_reader::Event;
using time2_reader::Log;

std::vector<uint8_t> hex(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// ---- coders ------------------------------------------------------------------------------

TEST(Time2Coders, IdentifierCodes) {
  struct Case {
    int64_t d;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {5, hex({0x05})},
      {-1, hex({0xFF})},
      {63, hex({0x3F})},
      {-64, hex({0xC0})},
      {64, hex({0x40, 0x00})},
      {100, hex({0x40, 0x24})},
      {-65, hex({0xBF, 0xFF})},
      {-100, hex({0xBF, 0xDC})},
      {8255, hex({0x5F, 0xFF})},
      {-8256, hex({0xA0, 0x00})},
      {8256, hex({0x60, 0x00, 0x00})},
      {-8257, hex({0x9F, 0xFF, 0xFF})},
      {1056831, hex({0x6F, 0xFF, 0xFF})},
      {1056832, hex({0x70, 0x00, 0x00, 0x00})},
      {135274559, hex({0x77, 0xFF, 0xFF, 0xFF})},
      {-135274560, hex({0x88, 0x00, 0x00, 0x00})},
      {135274560, hex({0x78, 0x08, 0x00, 0x00, 0x00})},
      {-135274561, hex({0x87, 0xF7, 0xFF, 0xFF, 0xFF})},
      {INT32_MAX, hex({0x78, 0x7F, 0xEF, 0xDF, 0xBF})},
  };
  for (const Case& c : kCases) {
    // The same difference from two different last identifiers codes the same.
    for (uint32_t last : {0u, 0x80000000u, 12345u}) {
      uint32_t state = last;
      uint8_t out[8] = {};
      const uint32_t id = last + static_cast<uint32_t>(c.d);
      const uint32_t n = time2_eventlog_put_id(&state, id, out);
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << "d=" << c.d;
      EXPECT_EQ(state, id);
    }
  }
}

TEST(Time2Coders, TickCodes) {
  struct Case {
    std::vector<int64_t> before;  // values coded first, from all-zero recent values
    int64_t t;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {{}, 1000, hex({0x3F, 0xE8, 0x03})},
      {{}, -5, hex({0x10, 0xFB})},
      {{}, INT64_MAX, hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {{}, 0, hex({0x17, 0x00})},              // exact match in the middle (mid = 7)
      {{1000}, 1001, hex({0x1F, 0x01})},       // above r[15]
      {{1000}, 500, hex({0x3E, 0xF4, 0x01})},  // between r[14] = 0 and r[15] = 1000, t <= m: lo
      {{1000}, 501, hex({0x3F, 0x0D, 0xFE})},  // t > m: hi, delta -499
      {{-1000}, -5, hex({0x11, 0xFB})},        // between r[0] and r[1], t > m: hi
  };
  for (const Case& c : kCases) {
    int64_t r[kTime2RecentTicks] = {};
    uint8_t out[16] = {};
    for (int64_t v : c.before) time2_eventlog_put_ticks(r, v, out);
    const uint32_t n = time2_eventlog_put_ticks(r, c.t, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << "t=" << c.t;
  }
}

// The choice of k keeps the recent values sorted, which the bisection relies on.
TEST(Time2Coders, RecentValuesStaySorted) {
  std::mt19937_64 rng(7);
  int64_t r[kTime2RecentTicks] = {};
  uint8_t out[16];
  for (int i = 0; i < 100000; ++i) {
    int64_t t = static_cast<int64_t>(rng());
    if (i % 3 == 0) t >>= rng() % 64;  // small values of both signs as well
    time2_eventlog_put_ticks(r, t, out);
    ASSERT_TRUE(std::is_sorted(r, r + kTime2RecentTicks)) << "after value " << i;
  }
}

// ---- the log -----------------------------------------------------------------------------

struct EventLog : ::testing::Test {
  GosInstance os;
  TIOS_Inst* tios = nullptr;
  TIMM_Inst* handle = nullptr;
  void SetUp() override {
    tios = TIOS_create(nullptr, os.gos, "time2 test");
    handle = TIMM_create(nullptr, 0, 0, "time2 log");
    ASSERT_NE(tios, nullptr);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override {
    TIMM_destroy(handle);
    TIOS_destroy(tios);
  }
};

// A memory stream of its own buffer; the written bytes once the log is gone.
struct MemoryOut {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(16u << 20);
  GIO_Stream* stream = nullptr;
  explicit MemoryOut(TIMM_Inst* handle) {
    EXPECT_EQ(GIO_stream_open_buffer(buffer.data(), buffer.size(), TIMM_get_gmm(handle), &stream), 0);
  }
  std::vector<uint8_t> take() {
    const int64_t n = stream->gs_Ops->gso_Tell64(stream->gs_Impl);
    GIO_close(stream);
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + n);
  }
};

uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

TEST_F(EventLog, CreatedAndDestroyedAtOnce) {
  MemoryOut out(handle);
  const uint64_t before = TIME2_wall_ticks();
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, out.stream);
  ASSERT_NE(log, nullptr);
  TIME2_eventlog_destroy(handle, log);
  const uint64_t after = TIME2_wall_ticks();
  const std::vector<uint8_t> b = out.take();
  ASSERT_GE(b.size(), 45u + 1 + 2);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 5), hex({1, 1, 4, 0, 3}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(le64(b, 5 + 8 * i), 1u);  // no clock set-up ran
  const uint64_t start = le64(b, 37);
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_EQ(b[45], 0x07);
  // The end's tick code: from all-zero recent values the last slot, then its bytes.
  const uint8_t h = b[46];
  EXPECT_EQ(h & 0x1F, 0x1F);
  ASSERT_EQ(b.size(), 47u + (h >> 5) + 1);
  uint64_t end = 0;
  for (size_t i = b.size(); i-- > 47;) end = end << 8 | b[i];
  EXPECT_GE(end, start);
  EXPECT_LE(end, after);
}

TEST_F(EventLog, OneReleaseRecordBlock) {
  MemoryOut out(handle);
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, out.stream);
  ASSERT_NE(log, nullptr);
  TIME2_EventWriter* w = TIME2_eventlog_attach(log);
  ASSERT_NE(w, nullptr);
  TIME2_event_metric_release(w, 5);
  TIME2_eventlog_detach(w);
  TIME2_eventlog_destroy(handle, log);
  const std::vector<uint8_t> b = out.take();
  ASSERT_GT(b.size(), 52u);
  EXPECT_EQ(b[45], 0x02);
  EXPECT_EQ(b[46], 0x00);  // thread identifier 0
  EXPECT_EQ(b[47], 0x00);
  EXPECT_EQ(b[48], 18);
  const uint8_t h = b[49];
  EXPECT_EQ(h & 0x1F, 0x1F);
  const size_t id_at = 50 + (h >> 5) + 1;
  ASSERT_LT(id_at + 1, b.size());
  EXPECT_EQ(b[id_at], 0x05);
  EXPECT_EQ(b[id_at + 1], 0x07);
  const Log log_read = time2_reader::read_log(b);
  ASSERT_TRUE(log_read.ok) << log_read.error;
  ASSERT_EQ(log_read.blocks.size(), 1u);
  ASSERT_EQ(log_read.blocks[0].events.size(), 1u);
  EXPECT_EQ(log_read.blocks[0].events[0].id, 5u);
}

// What a test wrote, to compare with what the reader gives back.
struct Written {
  Event e;
};

// Writes one random event of a random type through w and describes it.
Written write_random(TIME2_EventWriter* w, std::mt19937& rng, uint32_t* id_base) {
  Written x;
  Event& e = x.e;
  auto pick_id = [&]() {
    static const uint32_t kSpans[] = {50, 5000, 1000000, 100000000, 0xFFFFFFFF};
    const uint32_t span = kSpans[rng() % 5];
    *id_base += static_cast<uint32_t>(rng() % (span == 0xFFFFFFFF ? span : 2 * span + 1)) - span;
    return *id_base;
  };
  auto text = [&](uint32_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  const uint64_t v = (static_cast<uint64_t>(rng()) << 32 | rng()) >> (rng() % 64);
  switch (rng() % 14) {
    case 0:
      e.type = 6;
      e.bytes = text(40);
      TIME2_event_text(w, static_cast<uint32_t>(e.bytes.size()), e.bytes.data());
      break;
    case 1:
      e.type = 255;
      e.bytes = text(40);
      TIME2_event_raw(w, static_cast<uint32_t>(e.bytes.size()), e.bytes.data());
      break;
    case 2: {
      e.type = 16;
      e.id = pick_id();
      e.metric_type = static_cast<uint8_t>(rng() % 14);
      e.name = text(20);
      std::replace(e.name.begin(), e.name.end(), '\0', 'x');
      if (e.metric_type >= 1 && e.metric_type <= 4) {
        e.bytes.assign(reinterpret_cast<const char*>(&v), 8);
        TIME2_event_metric_define(w, e.id, e.metric_type, e.name.c_str(), &v, 8);
      } else if (e.metric_type == 5) {
        e.bytes = text(30);
        TIME2_event_metric_define(w, e.id, e.metric_type, e.name.c_str(), e.bytes.data(),
                                  static_cast<uint32_t>(e.bytes.size()));
      } else {
        TIME2_event_metric_define(w, e.id, e.metric_type, e.name.c_str(), nullptr, 0);
      }
      return x;
    }
    case 3:
    case 4:
      e.type = rng() % 2 ? 17 : 19;
      e.id = pick_id();
      e.id2 = pick_id();
      (e.type == 17 ? TIME2_event_metric_child : TIME2_event_metric_merge)(w, e.id, e.id2);
      break;
    case 5:
      e.type = 18;
      e.id = pick_id();
      TIME2_event_metric_release(w, e.id);
      break;
    case 6:
      e.type = 32;
      e.id = pick_id();
      e.value = v;
      TIME2_event_value_int(w, e.id, v);
      break;
    case 7: {
      e.type = 33;
      e.id = pick_id();
      const double d = static_cast<double>(v) / 3.0;
      std::memcpy(&e.value, &d, 8);
      TIME2_event_value_double(w, e.id, d);
      break;
    }
    case 8:
      e.type = 34;
      e.id = pick_id();
      e.bytes = text(40);
      TIME2_event_value_text(w, e.id, static_cast<uint32_t>(e.bytes.size()), e.bytes.data());
      break;
    case 9:
    case 10:
    case 11: {
      const uint8_t kind = static_cast<uint8_t>(rng() % 4);
      e.id = pick_id();
      e.value = v;
      const int which = static_cast<int>(rng() % 3);
      e.type = static_cast<uint8_t>((which == 0 ? 48 : which == 1 ? 52 : 56) + kind);
      (which == 0 ? TIME2_event_timer_start : which == 1 ? TIME2_event_timer_stop : TIME2_event_timer_report)(
          w, e.id, kind, v);
      break;
    }
    case 12: {
      e.type = 63;
      e.id = pick_id();
      e.values.resize(rng() % 9);
      for (uint64_t& y : e.values) y = rng();
      TIME2_event_idle(w, e.id, static_cast<uint8_t>(e.values.size()), e.values.data());
      break;
    }
    default:
      e.type = 64;
      e.id = pick_id();
      e.values = {v, v / 2, v + 7};
      TIME2_event_memory(w, e.id, v, v / 2, v + 7);
      break;
  }
  return x;
}

void expect_same(const Event& got, const Event& want, size_t index) {
  ASSERT_EQ(got.type, want.type) << "event " << index;
  EXPECT_EQ(got.id, want.id) << "event " << index;
  EXPECT_EQ(got.id2, want.id2) << "event " << index;
  EXPECT_EQ(got.value, want.value) << "event " << index;
  EXPECT_EQ(got.metric_type, want.metric_type) << "event " << index;
  EXPECT_EQ(got.name, want.name) << "event " << index;
  EXPECT_EQ(got.bytes, want.bytes) << "event " << index;
  EXPECT_EQ(got.values, want.values) << "event " << index;
}

// The space the writer asks for an event: its record's size from the record table,
// with the writer's larger asks for types 16 and 56 to 59.
uint32_t asked_space(const Event& e) {
  switch (e.type) {
    case 6:
    case 255:
      return 13 + static_cast<uint32_t>(e.bytes.size());
    case 16:
      return 19 + static_cast<uint32_t>(e.name.size() + e.bytes.size());
    case 17:
    case 19:
      return 17;
    case 18:
      return 13;
    case 34:
      return 17 + static_cast<uint32_t>(e.bytes.size());
    case 63:
      return 14 + 8 * static_cast<uint32_t>(e.values.size());
    case 64:
      return 37;
    default:
      return e.type >= 56 && e.type <= 59 ? 22 : 21;
  }
}

// Each thread's events from the blocks it wrote, wait records left out; checks that
// every block but the thread's last was full when the next event came.
std::map<uint16_t, std::vector<Event>> by_thread(const Log& log,
                                                 const std::map<uint16_t, std::vector<Written>>& written) {
  std::map<uint16_t, std::vector<Event>> out;
  std::map<uint16_t, size_t> seen_blocks;
  for (const auto& b : log.blocks) {
    std::vector<Event>& events = out[b.thread];
    uint32_t used = 0;
    for (size_t i = 0; i < b.events.size(); ++i) {
      used += b.events[i].raw_size;
      if (b.events[i].type == 5) {
        EXPECT_EQ(i, 0u) << "a wait record only begins a buffer";
        continue;
      }
      events.push_back(b.events[i]);
    }
    EXPECT_LE(used, kTime2EventBufferBytes);
    ++seen_blocks[b.thread];
    auto it = written.find(b.thread);
    if (it != written.end() && events.size() < it->second.size()) {
      EXPECT_GT(used + asked_space(it->second[events.size()].e), kTime2EventBufferBytes)
          << "block " << seen_blocks[b.thread] << " of thread " << b.thread << " queued before it was full";
    }
  }
  return out;
}

// Checks every thread's events against what it wrote, in order, with times that never
// go back and lie inside the log's life.
void expect_log_holds(const Log& log, const std::map<uint16_t, std::vector<Written>>& written) {
  const auto got = by_thread(log, written);
  for (const auto& [thread, want] : written) {
    auto it = got.find(thread);
    ASSERT_NE(it, got.end()) << "thread " << thread;
    const std::vector<Event>& events = it->second;
    ASSERT_EQ(events.size(), want.size()) << "thread " << thread;
    uint64_t last_time = log.start_tick;
    for (size_t i = 0; i < events.size(); ++i) {
      expect_same(events[i], want[i].e, i);
      EXPECT_GE(events[i].time, last_time) << "event " << i;
      last_time = events[i].time;
    }
    EXPECT_LE(last_time, log.end_tick);
  }
}

TEST_F(EventLog, FourThreadsOfRandomEventsReadBack) {
  MemoryOut out(handle);
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, out.stream);
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 4, kEvents = 10000;
  std::map<uint16_t, std::vector<Written>> written;
  std::vector<std::pair<uint16_t, std::vector<Written>>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TIME2_EventWriter* w = TIME2_eventlog_attach(log);
      ASSERT_NE(w, nullptr);
      per[t].first = static_cast<uint16_t>(w->tew_ThreadId);
      std::mt19937 rng(100 + t);
      uint32_t id_base = 1000u * t;
      for (int i = 0; i < kEvents; ++i) per[t].second.push_back(write_random(w, rng, &id_base));
      TIME2_eventlog_detach(w);
    });
  }
  for (auto& th : threads) th.join();
  TIME2_eventlog_destroy(handle, log);
  for (auto& p : per) written[p.first] = std::move(p.second);
  ASSERT_EQ(written.size(), 4u);
  const Log got = time2_reader::read_log(out.take());
  ASSERT_TRUE(got.ok) << got.error;
  expect_log_holds(got, written);
}

// Differences from every size class of the identifier code, both signs, read back.
TEST_F(EventLog, IdentifierClassesReadBack) {
  MemoryOut out(handle);
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, out.stream);
  ASSERT_NE(log, nullptr);
  TIME2_EventWriter* w = TIME2_eventlog_attach(log);
  const int64_t kDiffs[] = {0,        1,         -1,         63,          -64,         64,        -65,
                            8255,     -8256,     8256,       -8257,       1056831,     -1056832,  1056832,
                            -1056833, 135274559, -135274560, 135274560,   -135274561,  INT32_MAX, INT32_MIN,
                            200000000, -200000000, 1,        -1000000000, 1000000000,  7};
  // The byte count of each difference's code, from its magnitude class.
  auto length_of = [](int64_t d) {
    const int64_t n = d >= 0 ? d : -d - 1;
    return n < 64 ? 1u : n < 64 + 8192 ? 2u : n < 64 + 8192 + 0x100000 ? 3u : n < 64 + 8192 + 0x100000 + 0x8000000 ? 4u : 5u;
  };
  std::vector<uint32_t> ids, lengths;
  uint32_t id = 0;  // the coder's last identifier starts at 0
  for (int64_t d : kDiffs) {
    id += static_cast<uint32_t>(d);
    ids.push_back(id);
    lengths.push_back(length_of(d));
    TIME2_event_metric_release(w, id);
  }
  // In a child record the first identifier moves the last one before the second.
  TIME2_event_metric_child(w, id + 200000000u, id);
  TIME2_eventlog_detach(w);
  TIME2_eventlog_destroy(handle, log);
  const Log got = time2_reader::read_log(out.take());
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.blocks.size(), 1u);
  const auto& ev = got.blocks[0].events;
  ASSERT_EQ(ev.size(), ids.size() + 1);
  std::set<std::pair<uint32_t, bool>> classes;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ev[i].id, ids[i]) << "difference " << kDiffs[i];
    EXPECT_EQ(ev[i].id_code_bytes, lengths[i]) << "difference " << kDiffs[i];
    classes.insert({lengths[i], kDiffs[i] < 0});
  }
  EXPECT_EQ(classes.size(), 10u);  // five lengths, each with both signs
  EXPECT_EQ(ev.back().type, 17);
  EXPECT_EQ(ev.back().id, id + 200000000u);
  EXPECT_EQ(ev.back().id2, id);
}

TEST_F(EventLog, RecordLimitsAndDefineValues) {
  FatalRecorder fatal;
  MemoryOut out(handle);
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, out.stream);
  ASSERT_NE(log, nullptr);
  TIME2_EventWriter* w = TIME2_eventlog_attach(log);
  const std::string fits(4096 - 13, 'a'), too_long(4096 - 13 + 1, 'b');
  TIME2_event_text(w, static_cast<uint32_t>(fits.size()), fits.data());
  EXPECT_TRUE(fatal.taken().empty());
  TIME2_event_text(w, static_cast<uint32_t>(too_long.size()), too_long.data());
  EXPECT_EQ(fatal.taken(), std::vector<std::string>{"TIME2 ERROR: Event consumes more than a whole event buffer!"});
  // A 1-byte boolean is stored as 8 bytes, zero-extended; a 16-byte value is cut to 8.
  const uint8_t flag = 1;
  TIME2_event_metric_define(w, 1, 3, "Flag", &flag, 1);
  const uint8_t wide[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  TIME2_event_metric_define(w, 2, 1, "Wide", wide, 16);
  const std::string long_name(300, 'n');
  TIME2_event_metric_define(w, 3, 0, long_name.c_str(), nullptr, 0);
  TIME2_event_metric_define(w, 4, 5, "Text", "hello", 5);
  TIME2_eventlog_detach(w);
  TIME2_eventlog_destroy(handle, log);
  EXPECT_TRUE(fatal.taken().empty());
  const Log got = time2_reader::read_log(out.take());
  ASSERT_TRUE(got.ok) << got.error;
  std::vector<Event> ev;
  for (const auto& b : got.blocks) ev.insert(ev.end(), b.events.begin(), b.events.end());
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].bytes, fits);
  EXPECT_EQ(ev[1].bytes, std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(ev[2].bytes, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(ev[3].name, std::string(255, 'n'));
  EXPECT_EQ(ev[3].bytes, "");
  EXPECT_EQ(ev[4].name, "Text");
  EXPECT_EQ(ev[4].bytes, "hello");
}

TEST_F(EventLog, WritersAndThreadIdentifiersRunOut) {
  FatalRecorder fatal;
  MemoryOut out(handle);
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, out.stream);
  ASSERT_NE(log, nullptr);
  std::vector<TIME2_EventWriter*> writers;
  for (uint32_t i = 0; i < kTime2EventWriters; ++i) writers.push_back(TIME2_eventlog_attach(log));
  EXPECT_EQ(std::count(writers.begin(), writers.end(), nullptr), 0);
  EXPECT_EQ(TIME2_eventlog_attach(log), nullptr);
  EXPECT_EQ(fatal.taken(), std::vector<std::string>{"TIME2 ERROR: Ran out of log instances!"});
  for (TIME2_EventWriter* w : writers) TIME2_eventlog_detach(w);
  // Identifiers 0 to 65534 are given out once each; the next attach has none.
  for (uint32_t i = kTime2EventWriters; i < kTime2MaxThreadIds; ++i) {
    TIME2_EventWriter* w = TIME2_eventlog_attach(log);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->tew_ThreadId, i);
    TIME2_eventlog_detach(w);
  }
  EXPECT_TRUE(fatal.taken().empty());
  EXPECT_EQ(TIME2_eventlog_attach(log), nullptr);
  EXPECT_EQ(fatal.taken(), std::vector<std::string>{"TIME2 ERROR: Ran out of thread identifiers!"});
  TIME2_eventlog_destroy(handle, log);
  const Log got = time2_reader::read_log(out.take());
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.blocks.size(), kTime2MaxThreadIds);  // one (empty) block per detach
}

// Waits until f() has held its value for a while; the value then.
template <typename F>
uint64_t settled(F f) {
  uint64_t v = f();
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t now = f();
    still = now == v ? still + 1 : 0;
    v = now;
  }
  return v;
}

TEST_F(EventLog, ProducerWaitsForAFreeBuffer) {
  TestStream ts;
  ts.gate_open = false;  // the writer's first write (the header) holds until opened
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, &ts.stream);
  ASSERT_NE(log, nullptr);
  constexpr uint64_t kPerBuffer = 4096 / 21;  // value records a buffer holds
  constexpr uint64_t kEvents = kTime2EventBuffers * kPerBuffer + 1000;
  std::atomic<uint64_t> done{0};
  uint16_t thread_id = 0;
  std::thread producer([&] {
    TIME2_EventWriter* w = TIME2_eventlog_attach(log);
    thread_id = static_cast<uint16_t>(w->tew_ThreadId);
    for (uint64_t i = 0; i < kEvents; ++i) {
      TIME2_event_value_int(w, 9, i);
      done.store(i + 1, std::memory_order_relaxed);
    }
    TIME2_eventlog_detach(w);
  });
  // Every buffer filled: the next record needs a 257th. The producer may be slow to get
  // there on a loaded machine; once there it must stay.
  for (int i = 0; i < 6000 && done.load() < kTime2EventBuffers * kPerBuffer; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(settled([&] { return done.load(std::memory_order_relaxed); }), kTime2EventBuffers * kPerBuffer);
  ts.open_gate();
  producer.join();
  TIME2_eventlog_destroy(handle, log);
  const Log got = time2_reader::read_log(ts.bytes);
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_GT(got.blocks.size(), kTime2EventBuffers);
  const auto& waited = got.blocks[kTime2EventBuffers];
  ASSERT_FALSE(waited.events.empty());
  EXPECT_EQ(waited.events[0].type, 5);
  EXPECT_GT(waited.events[0].value, 0u);
  std::map<uint16_t, std::vector<Written>> written;
  for (uint64_t i = 0; i < kEvents; ++i) {
    Written x;
    x.e.type = 32;
    x.e.id = 9;
    x.e.value = i;
    written[thread_id].push_back(x);
  }
  expect_log_holds(got, written);
}

TEST_F(EventLog, FailingStreamStopsOutputButNotProducers) {
  TestStream ts;
  ts.fail_after = 3;  // the header and two blocks
  TIME2_EventLog* log = TIME2_eventlog_create(tios, handle, &ts.stream);
  ASSERT_NE(log, nullptr);
  testing::internal::CaptureStderr();
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&] {
      TIME2_EventWriter* w = TIME2_eventlog_attach(log);
      for (uint64_t i = 0; i < 3 * kTime2EventBuffers * (4096 / 21); ++i) TIME2_event_value_int(w, 1, i);
      TIME2_eventlog_detach(w);
    });
  }
  for (auto& p : producers) p.join();
  TIME2_eventlog_destroy(handle, log);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "TIME2 ERROR: Couldn't write event log to disk.\n");
  EXPECT_EQ(ts.write_calls, 4u);  // the failed one was the last attempt
  EXPECT_EQ(ts.flush_calls, 0u);
}

}  // namespace
