/*
 * Tests the two memory streams: one over a fixed buffer, where writes stop at the end, and one
 * that hands its buffer to a callback when it fills, on flush or on close. Sink is the receiving
 * callback; its address travels as the user data, and what it received plus the stream's pending
 * position is compared with what was sent. Accepted bytes stay pending through a refusal until a
 * later flush or close delivers them. Streams take memory from an Allocator, so a stream has to be
 * closed before its Allocator goes.
 */
#include "ostra/pell/pell-core/gio/gio-mem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

namespace {

struct Allocator {
  GMM_Inst* gmm;
  Allocator() {
    GMM_MaConfig config{};
    config.gmc_ChannelCount = 1;
    std::strcpy(config.gmc_Name, "gio-mem test");
    gmm = GMM_ma_create(&config);
  }
  ~Allocator() { GMM_delete(gmm); }
};

// The receiving end of a flush-buffer stream: records every chunk, and can refuse or
// hand back other buffers of other sizes.
struct Sink {
  std::vector<uint8_t> received;
  std::vector<GIO_FlushRecord> calls;
  // Numbered from 0; -1 accepts everything. With 2, calls 0 and 1 succeed and later ones are
  // refused.
  int refuse_from = -1;           // call number from which the callback refuses
  std::vector<uint64_t> next_capacities;  // buffers handed back in turn (empty: keep)
  // Keeps each buffer handed out alive, as the stream goes on writing into it. Growing the outer
  // vector moves the inner ones, which leaves their data where it is.
  std::vector<std::vector<uint8_t>> buffers;
  // All ones means unset, since 0 is itself a value to force.
  uint64_t hand_back_capacity = ~0ull;    // forced capacity, when set

  static uint8_t callback(GIO_FlushRecord* rec) {
    Sink* s = reinterpret_cast<Sink*>(rec->gfr_UserData);
    const int call = static_cast<int>(s->calls.size());
    // Logged before the record is changed and before a refusal, so calls counts refused chunks too
    // while received does not hold them.
    s->calls.push_back(*rec);
    EXPECT_LE(rec->gfr_Used, rec->gfr_Capacity);
    if (s->refuse_from >= 0 && call >= s->refuse_from) return 0;
    // The bytes must be taken before the record is pointed at another buffer below.
    s->received.insert(s->received.end(), rec->gfr_Buffer, rec->gfr_Buffer + rec->gfr_Used);
    if (!s->next_capacities.empty()) {
      const uint64_t cap = s->next_capacities[call % s->next_capacities.size()];
      s->buffers.emplace_back(cap, 0xCD);
      rec->gfr_Buffer = s->buffers.back().data();
      rec->gfr_Capacity = cap;
    }
    if (s->hand_back_capacity != ~0ull) rec->gfr_Capacity = s->hand_back_capacity;
    return 1;
  }
  uint64_t user() { return reinterpret_cast<uint64_t>(this); }
};

uint64_t write(GIO_Stream* s, const void* data, uint64_t size, uint64_t count) {
  return GIO_write(s, data, size, count);
}

GIO_MemRecord* record(GIO_Stream* s) { return static_cast<GIO_MemRecord*>(s->gs_Impl); }

// Repeatable bytes: the same seed gives the same data, and a new seed for each write makes a
// swapped or repeated chunk visible.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(GioFlushBuffer, EveryByteReachesTheCallbackOnceAndInOrder) {
  constexpr uint32_t kSize = 16;
  // The first run keeps the 16-byte buffer, the second is given buffers of 7, 23, 1 and 16 bytes
  // in turn, the third gets 64 each time. The one-byte buffer is the hard case, being full after a
  // single byte.
  const std::vector<std::vector<uint64_t>> replacements = {{}, {7, 23, 1, 16}, {64}};
  for (const auto& caps : replacements) {
    Allocator a;
    Sink sink;
    sink.next_capacities = caps;
    std::vector<uint8_t> buffer(kSize);
    GIO_Stream* s = nullptr;
    ASSERT_EQ(GIO_stream_open_flush_buffer(buffer.data(), kSize, Sink::callback, sink.user(),
                                           a.gmm, 1, &s),
              0);
    std::vector<uint8_t> sent;
    const size_t sizes[] = {1, kSize - 1, kSize, kSize + 1, 5 * kSize + 3, 2, 0, 37, kSize};
    uint32_t seed = 1;
    for (size_t n : sizes) {
      // One byte more than is sent, so that the zero-count case still passes a real address.
      const auto data = pattern(n + 1, seed++);
      if (n == 0) {
        EXPECT_EQ(write(s, data.data(), 1, 0), 0u);  // a zero count is a bad argument
        EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
        GIO_clearerr(s);
        continue;
      }
      ASSERT_EQ(write(s, data.data(), 1, n), n);
      sent.insert(sent.end(), data.begin(), data.begin() + n);
      // A buffer is handed over as soon as it is exactly full.
      EXPECT_LT(record(s)->gmr_Position, record(s)->gmr_Capacity);
      // The invariant of the stream: each accepted byte is either with the callback or pending.
      // After writes of 1 and 15 bytes into the 16-byte buffer that is 16 and 0.
      EXPECT_EQ(sink.received.size() + record(s)->gmr_Position, sent.size());
    }
    // Items of several bytes count as their bytes.
    const auto items = pattern(3 * 11, 99);
    ASSERT_EQ(write(s, items.data(), 3, 11), 11u);
    sent.insert(sent.end(), items.begin(), items.end());
    EXPECT_EQ(GIO_flush(s), 0);
    EXPECT_EQ(sink.received, sent);
    const auto tail = pattern(5, 7);
    ASSERT_EQ(write(s, tail.data(), 1, 5), 5u);
    sent.insert(sent.end(), tail.begin(), tail.end());
    EXPECT_EQ(GIO_close(s), 0);
    EXPECT_EQ(sink.received, sent);
    for (const GIO_FlushRecord& c : sink.calls) EXPECT_EQ(c.gfr_UserData, sink.user());
  }
}

// Ten bytes through a four-byte buffer: 0 to 3 and 4 to 7 go out during the write, 8 and 9 stay
// pending, and the close makes the third call with those two.
TEST(GioFlushBuffer, FourByteBufferHandsOverFullBuffersThenTheRest) {
  Allocator a;
  Sink sink;
  uint8_t buffer[4];
  GIO_Stream* s = nullptr;
  // User data 7 is carried verbatim; the sink is found through a side table instead.
  static Sink* current = nullptr;
  current = &sink;
  auto cb = [](GIO_FlushRecord* rec) -> uint8_t {
    EXPECT_EQ(rec->gfr_UserData, 7u);
    // The sink needs its own address as user data, so it gets a copy. Anything it set there would
    // not reach the stream; this sink sets nothing.
    GIO_FlushRecord copy = *rec;
    copy.gfr_UserData = current->user();
    return Sink::callback(&copy);
  };
  ASSERT_EQ(GIO_stream_open_flush_buffer(buffer, 4, cb, 7, a.gmm, 1, &s), 0);
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(write(s, data, 1, 10), 10u);
  ASSERT_EQ(sink.calls.size(), 2u);
  for (const auto& c : sink.calls) {
    EXPECT_EQ(c.gfr_Buffer, buffer);
    EXPECT_EQ(c.gfr_Capacity, 4u);
    EXPECT_EQ(c.gfr_Used, 4u);
  }
  EXPECT_EQ(record(s)->gmr_Position, 2u);
  EXPECT_EQ(GIO_close(s), 0);
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[2].gfr_Used, 2u);
  EXPECT_EQ(sink.received, std::vector<uint8_t>(data, data + 10));
}

TEST(GioFlushBuffer, RefusalSets108AndLosesNoAcceptedByte) {
  Allocator a;
  Sink sink;
  uint8_t buffer[4];
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_flush_buffer(buffer, 4, Sink::callback, sink.user(), a.gmm, 1, &s), 0);
  const uint8_t data[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  ASSERT_EQ(write(s, data, 1, 3), 3u);  // accepted, pending
  sink.refuse_from = 0;
  // Three bytes are pending, so one of these seven would fill the buffer. The refusal fails the
  // whole write: nothing of it counts, and the position is back at 3.
  EXPECT_EQ(write(s, data + 3, 1, 7), 0u);
  EXPECT_EQ(GIO_errcode(s), kGioErrFlushRefused);
  EXPECT_EQ(record(s)->gmr_Position, 3u);
  EXPECT_EQ(GIO_flush(s), 1);
  EXPECT_EQ(GIO_errcode(s), kGioErrFlushRefused);
  GIO_clearerr(s);
  EXPECT_EQ(GIO_close(s), GIO_ERR_OTHER);  // stays open with its bytes
  EXPECT_EQ(GIO_errcode(s), kGioErrFlushRefused);
  // Once the receiver accepts again, the three accepted bytes arrive, once.
  sink.refuse_from = -1;
  EXPECT_EQ(GIO_close(s), 0);
  // Byte 13, which would have filled the buffer, belongs to the failed write and must not show up.
  EXPECT_EQ(sink.received, std::vector<uint8_t>(data, data + 3));
}

TEST(GioFlushBuffer, RefusalInTheMiddleOfALongWrite) {
  Allocator a;
  Sink sink;
  sink.refuse_from = 2;
  uint8_t buffer[4];
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_flush_buffer(buffer, 4, Sink::callback, sink.user(), a.gmm, 1, &s), 0);
  const auto data = pattern(20, 3);
  EXPECT_EQ(write(s, data.data(), 1, 20), 0u);  // the caller's write has failed
  EXPECT_EQ(GIO_errcode(s), kGioErrFlushRefused);
  // Two chunks of four were taken before the refusal, so a failed write can still have delivered a
  // part; the result 0 does not say how much.
  EXPECT_EQ(sink.received, std::vector<uint8_t>(data.begin(), data.begin() + 8));
  EXPECT_EQ(GIO_close(s), 0);  // nothing pending
}

// The callback accepts the first four bytes but returns a capacity of 0. With 36 bytes left and no
// room, the write must give up after that one call, and a later one-byte write fails as well.
TEST(GioFlushBuffer, CallbackHandingBackNoRoomFailsInsteadOfLooping) {
  Allocator a;
  Sink sink;
  sink.hand_back_capacity = 0;
  uint8_t buffer[4];
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_flush_buffer(buffer, 4, Sink::callback, sink.user(), a.gmm, 1, &s), 0);
  const auto data = pattern(40, 5);
  EXPECT_EQ(write(s, data.data(), 1, 40), 0u);
  EXPECT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(GIO_errcode(s), kGioErrFlushRefused);
  EXPECT_EQ(write(s, data.data(), 1, 1), 0u);
  EXPECT_EQ(GIO_close(s), 0);
}

// However the buffer came to be full, the next write hands it over first and goes on:
// nothing is lost and no write fails with error code 0.
TEST(GioFlushBuffer, AFullBufferIsHandedOverBeforeTheNextWrite) {
  struct Case {
    const char* what;
    void (*fill)(GIO_Stream* s);  // leaves "abcd" in the four-byte buffer
    const char* expected;         // everything the callback receives, "xy" written after
  };
  const Case cases[] = {
      {"puts to the end", [](GIO_Stream* s) { EXPECT_EQ(s->gs_Ops->gso_Puts("abcd", s->gs_Impl), 0); }, "abcdxy"},
      {"putc to the end",
       [](GIO_Stream* s) {
         for (char c : std::string("abcd")) EXPECT_EQ(s->gs_Ops->gso_Putc(c, s->gs_Impl), c);
       },
       "abcdxy"},
      {"puts past the end", [](GIO_Stream* s) { EXPECT_EQ(s->gs_Ops->gso_Puts("abcdef", s->gs_Impl), 0); }, "abcdefxy"},
      {"seek to the capacity",
       [](GIO_Stream* s) {
         EXPECT_EQ(write(s, "ab", 1, 2), 2u);
         // Moves the position from 2 to 4 without writing, so the buffer counts as full and its
         // two untouched bytes are handed over as they are, the 0xCD set before the open.
         EXPECT_EQ(s->gs_Ops->gso_Seek64(s->gs_Impl, 0, 2), 0);
       },
       "ab\xCD\xCDxy"},
  };
  for (const Case& c : cases) {
    Allocator a;
    Sink sink;
    uint8_t buffer[4];
    std::memset(buffer, 0xCD, sizeof buffer);
    GIO_Stream* s = nullptr;
    ASSERT_EQ(GIO_stream_open_flush_buffer(buffer, 4, Sink::callback, sink.user(), a.gmm, 1, &s), 0);
    c.fill(s);
    EXPECT_EQ(write(s, "xy", 1, 2), 2u) << c.what;
    EXPECT_EQ(GIO_errcode(s), 0) << c.what;
    EXPECT_EQ(GIO_close(s), 0) << c.what;
    EXPECT_EQ(std::string(sink.received.begin(), sink.received.end()), std::string(c.expected)) << c.what;
  }
}

TEST(GioFlushBuffer, FlushOnRequestFlagAndOpenChecks) {
  Allocator a;
  Sink sink;
  uint8_t buffer[8];
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_flush_buffer(buffer, 8, Sink::callback, sink.user(), a.gmm, 0, &s), 0);
  EXPECT_EQ(s->gs_Flags, static_cast<uint32_t>(GIO_FLAG_MEMORY));
  ASSERT_EQ(write(s, "abc", 1, 3), 3u);
  // Opened with the flag at 0, a flush succeeds without calling the callback; the three bytes wait
  // for the close.
  EXPECT_EQ(GIO_flush(s), 0);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(GIO_close(s), 0);  // close hands the rest over whatever the flag says
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].gfr_Used, 3u);

  ASSERT_EQ(GIO_stream_open_flush_buffer(buffer, 8, Sink::callback, sink.user(), a.gmm, 1, &s), 0);
  ASSERT_EQ(write(s, "xyz", 1, 3), 3u);
  EXPECT_EQ(GIO_flush(s), 0);
  EXPECT_EQ(sink.calls.back().gfr_Used, 3u);
  EXPECT_EQ(GIO_flush(s), 0);  // nothing pending: no call
  EXPECT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(GIO_close(s), 0);

  // Starts as a non-null value, so the null seen after a failed open was written by it.
  GIO_Stream* out = reinterpret_cast<GIO_Stream*>(1);
  EXPECT_EQ(GIO_stream_open_flush_buffer(buffer, 0, Sink::callback, 0, a.gmm, 1, &out), GIO_EINVAL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GIO_stream_open_flush_buffer(nullptr, 8, Sink::callback, 0, a.gmm, 1, &out), GIO_EINVAL);
  EXPECT_EQ(GIO_stream_open_flush_buffer(buffer, 8, nullptr, 0, a.gmm, 1, &out), GIO_EINVAL);
  EXPECT_EQ(GIO_stream_open_flush_buffer(buffer, 8, Sink::callback, 0, nullptr, 1, &out), GIO_EINVAL);
  EXPECT_EQ(GIO_stream_open_flush_buffer(buffer, 8, Sink::callback, 0, a.gmm, 1, nullptr), GIO_EINVAL);
  EXPECT_EQ(GIO_stream_open_buffer(buffer, 8, a.gmm, nullptr), GIO_EINVAL);
}

TEST(GioFlushBuffer, AllocatorRefusalGives12) {
  GMM_MaConfig config{};
  config.gmc_ChannelCount = 1;
  std::strcpy(config.gmc_Name, "refusing");
  // Static because the heap functions are plain function pointers and their lambdas cannot
  // capture.
  static int allowed;
  // Set apart from the declaration, because a static is initialised only once and a repeated run
  // of the test needs the count again.
  allowed = 1;  // the allocator instance itself only
  const GMM_MaHeap heap = {
      nullptr,
      [](void*, uint64_t size) -> void* { return allowed-- > 0 ? std::malloc(size) : nullptr; },
      [](void*, void* area) { std::free(area); }};
  GMM_Inst* gmm = GMM_ma_create_on_heap(&config, &heap);
  ASSERT_NE(gmm, nullptr);
  uint8_t buffer[8];
  GIO_Stream* s = reinterpret_cast<GIO_Stream*>(1);
  EXPECT_EQ(GIO_stream_open_flush_buffer(buffer, 8, Sink::callback, 0, gmm, 1, &s), GIO_ENOMEM);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(GIO_stream_open_buffer(buffer, 8, gmm, &s), GIO_ENOMEM);
  GMM_delete(gmm);
}

// Opens a stream over the first size bytes of a 32-byte array and closes it after each test. The
// allocator is a member, so it is still there when TearDown closes the stream.
class GioFixedBuffer : public ::testing::Test {
 protected:
  void open(const char* content, size_t size) {
    std::memset(bytes, 0, sizeof bytes);
    if (content != nullptr) std::memcpy(bytes, content, std::strlen(content));
    ASSERT_EQ(GIO_stream_open_buffer(bytes, size, a.gmm, &s), 0);
  }
  void TearDown() override {
    if (s != nullptr) {
      EXPECT_EQ(GIO_close(s), 0);
    }
  }
  const GIO_StreamOps* ops() { return s->gs_Ops; }
  void* impl() { return s->gs_Impl; }
  Allocator a;
  uint8_t bytes[32];
  GIO_Stream* s = nullptr;
};

TEST_F(GioFixedBuffer, WritesStopAtTheEnd) {
  open(nullptr, 10);
  const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(write(s, data, 4, 3), 2u);  // 0 + 12 reaches the capacity: 2 whole items
  EXPECT_EQ(ops()->gso_Tell(impl()), 8);
  // The end flag is set by the cut write although two bytes are still free, and the next write of
  // two bytes succeeds.
  EXPECT_EQ(ops()->gso_Eof(impl()), 1);
  EXPECT_EQ(write(s, data, 1, 2), 2u);
  EXPECT_EQ(write(s, data, 1, 1), 0u);
  EXPECT_EQ(std::memcmp(bytes, data, 8), 0);
  EXPECT_EQ(bytes[8], 1);

  GIO_clearerr(s);
  ASSERT_EQ(ops()->gso_Seek(impl(), 0, 0), 0);
  EXPECT_EQ(write(s, data, 5, 2), 2u);  // an exact fill gives the full count
  EXPECT_EQ(ops()->gso_Eof(impl()), 1);
  uint8_t back[10];
  ASSERT_EQ(ops()->gso_Seek64(impl(), -10, 2), 0);
  EXPECT_EQ(GIO_read(s, back, 1, 10), 10u);
  EXPECT_EQ(std::memcmp(back, data, 10), 0);
}

TEST_F(GioFixedBuffer, GetsLinesAndBounds) {
  open("ab\ncd", 5);
  char line[10];
  EXPECT_EQ(ops()->gso_Gets(line, 10, impl()), line);
  EXPECT_STREQ(line, "ab\n");
  EXPECT_EQ(ops()->gso_Tell(impl()), 3);
  // The last line has no line feed, so the end is reached and the result is null, yet "cd" has
  // been stored and the caller can still read it.
  EXPECT_EQ(ops()->gso_Gets(line, 10, impl()), nullptr);
  EXPECT_STREQ(line, "cd");
  EXPECT_EQ(ops()->gso_Eof(impl()), 1);

  GIO_clearerr(s);
  ops()->gso_Seek(impl(), 0, 0);
  char small[3] = {'X', 'X', 'X'};
  EXPECT_EQ(ops()->gso_Gets(small, 3, impl()), small);  // no room for the line feed
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(ops()->gso_Getc(impl()), '\n');  // it stayed unread
  char one[1] = {'X'};
  EXPECT_EQ(ops()->gso_Gets(one, 1, impl()), one);
  EXPECT_EQ(one[0], '\0');
  char none[1] = {'X'};
  EXPECT_EQ(ops()->gso_Gets(none, 0, impl()), nullptr);  // no room even for the terminator
  EXPECT_EQ(none[0], 'X');
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  EXPECT_EQ(ops()->gso_Gets(line, -1, impl()), nullptr);
}

TEST_F(GioFixedBuffer, PrintfPutsPutcDirectAndName) {
  open(nullptr, 10);
  ASSERT_EQ(ops()->gso_Seek(impl(), 5, 0), 0);
  errno = EIO;  // stale: must not become the stream's code
  // Five bytes are left from position 5, so four characters and the terminator fit. The result and
  // the position count the four only, and the end flag stays clear.
  EXPECT_EQ(GIO_printf(s, "%s", "abcdefgh"), 4);
  EXPECT_EQ(GIO_errcode(s), 0);
  EXPECT_EQ(ops()->gso_Tell(impl()), 9);
  EXPECT_EQ(std::memcmp(bytes + 5, "abcd", 5), 0);  // terminated in the last byte
  EXPECT_EQ(ops()->gso_Eof(impl()), 0);

  ops()->gso_Seek(impl(), 3, 0);
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  // Gives a view of the rest, 10 - 3 = 7 bytes from position 3, and does not move the position.
  EXPECT_TRUE(ops()->gso_Direct(impl(), &data, &length));
  EXPECT_EQ(data, bytes + 3);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(ops()->gso_Tell64(impl()), 3);

  EXPECT_EQ(ops()->gso_Puts("xyz", impl()), 0);
  EXPECT_EQ(ops()->gso_Puts("1234", impl()), -1);  // its last byte fills the last place
  EXPECT_EQ(ops()->gso_Eof(impl()), 1);
  EXPECT_EQ(ops()->gso_Putc('q', impl()), -1);
  GIO_clearerr(s);
  ops()->gso_Seek(impl(), -1, 2);
  // Only the low byte is stored, 0x41, while the full argument is returned.
  EXPECT_EQ(ops()->gso_Putc(0x141, impl()), 0x141);
  EXPECT_EQ(bytes[9], 0x41);
  EXPECT_EQ(ops()->gso_Eof(impl()), 1);

  uint32_t kind = 0;
  EXPECT_EQ(ops()->gso_GetName(impl(), &kind), nullptr);
  EXPECT_EQ(kind, static_cast<uint32_t>(GIO_NAME_OPAQUE));
  EXPECT_EQ(ops()->gso_Error(impl()), 1);
  EXPECT_EQ(GIO_errcode(s), GIO_ENOSYS);
  GIO_clearerr(s);
  EXPECT_EQ(ops()->gso_Error(impl()), 1);  // the error flag stays
  EXPECT_EQ(GIO_flush(s), -1);             // not offered
  EXPECT_EQ(GIO_errcode(s), GIO_ENOSYS);
  EXPECT_EQ(ops()->gso_Size(impl()), 10);
}

TEST_F(GioFixedBuffer, SeeksOutsideTheBufferAndBadRecords) {
  open(nullptr, 10);
  // Position 10, just past the last byte, is allowed; 11 is not.
  EXPECT_EQ(ops()->gso_Seek(impl(), 11, 0), -1);
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  EXPECT_EQ(ops()->gso_Seek(impl(), -1, 0), -1);
  EXPECT_EQ(ops()->gso_Seek(impl(), 0, 3), -1);
  EXPECT_EQ(ops()->gso_Seek(impl(), 10, 0), 0);
  EXPECT_EQ(ops()->gso_Seek(impl(), -4, 1), 0);
  EXPECT_EQ(ops()->gso_Tell(impl()), 6);

  // A record that is not a memory record is refused without being touched.
  uint8_t junk[sizeof(GIO_MemRecord)] = {};
  junk[0] = 1;
  uint8_t data[4] = {};
  EXPECT_EQ(ops()->gso_Write(data, 1, 4, junk), 0u);
  EXPECT_EQ(ops()->gso_Read(data, 1, 4, nullptr), 0u);
  EXPECT_EQ(ops()->gso_Tell(nullptr), -1);
  EXPECT_EQ(ops()->gso_Seek(nullptr, 0, 0), -1);
  // With no record to hold the code, errno carries it.
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ops()->gso_Close(junk), GIO_EBADF);
  // The bytes were a single 1 and zeros, so a larger value would show that a call wrote into the
  // record.
  for (uint8_t b : junk) EXPECT_LE(b, 1);
}

}  // namespace
