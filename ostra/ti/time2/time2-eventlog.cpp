/*
 * Producer threads append fixed-layout records to buffers of their own without a lock, and a
 * single writer task turns those buffers into a compact byte stream. Buffers circulate: taken from
 * the free list, filled through reserve and commit, queued when full or at detach, encoded, then
 * freed again. One mutex guards the lists and the stop and finish flags, while staging and coder
 * state belong to the writer task, which encodes each block against values left by earlier ones.
 * Writers attach after creation and detach before destroy, which drains the queue and joins the
 * task.
 */
#include "ostra/ti/time2/time2-eventlog.h"

#include <cassert>
#include <cstring>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/time2/time2-clock.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"

namespace {

#define LOG_HERE TIOS_HERE(kTime2EventLogFileId)

constexpr uint32_t kTaskNameBytes = 64;
// These 5 bytes and the five 8-byte fields of put_header make 5 + 40 = 45, the value of
// kTime2LogHeaderBytes.
constexpr uint8_t kHeaderLead[5] = {1, 1, 4, 0, 3};

// Fixed record sizes: type byte, u64 time, then the fields.
constexpr uint32_t kWaitBytes = 1 + 8 + 8;
constexpr uint32_t kTextHead = 1 + 8 + 4;           // + length bytes
constexpr uint32_t kDefineHead = 1 + 8 + 4 + 1 + 1;  // + name + value
// The 4 bytes above kDefineHead are for the length word of a text value. With a 2-byte name, a
// text of 3 bytes asks for 24 and commits 24, while an 8-byte value asks for 29 and commits 25.
constexpr uint32_t kDefineAsked = 19;                // asked: + name + value size
constexpr uint32_t kPairBytes = 1 + 8 + 4 + 4;
constexpr uint32_t kIdBytes = 1 + 8 + 4;
constexpr uint32_t kValueBytes = 1 + 8 + 4 + 8;
constexpr uint32_t kValueTextHead = 1 + 8 + 4 + 4;
// A timer report fills 21 bytes but asks for 22, so with exactly 21 bytes left it moves to a new
// buffer, where a start or stop record would still fit.
constexpr uint32_t kReportAsked = 22;
constexpr uint32_t kIdleHead = 1 + 8 + 4 + 1;       // + 8 n
constexpr uint32_t kMemoryBytes = 1 + 8 + 4 + 24;
constexpr uint32_t kDefineValueBytes = 8;

// Re-encoding grows a record by at most 3 bytes in 17 (types 17 and 19), so one full
// buffer's block always fits the staging area, and so does the end record.
constexpr uint32_t kMaxBlockBytes = 3 + (kTime2EventBufferBytes * 20 + 16) / 17;
// A pair record grows from 17 bytes to at most 1 + 9 + 5 + 5 = 20. For 4096 bytes the bound is 3 +
// 81936 / 17 = 4822, which holds only if staging is empty when the block begins. A record type
// that can grow by more than 20/17 needs a new bound.
static_assert(kMaxBlockBytes <= kTime2StagingBytes);
static_assert(kTime2LogHeaderBytes + 1 + kTime2MaxTickCode <= kTime2StagingBytes);

// Callers go on to return null or false after the report, so they put the log in order first;
// attach, for example, gives up the mutex before calling this.
void log_fatal(uint32_t line, const char* message) {
  TIOS_fatal(TIOS_Location{__FILE__, line, kTime2EventLogFileId}, "TIME2 ERROR: %s", message);
}

// Fields sit at unaligned offsets, the time at byte 1 and an identifier at byte 9, so these
// helpers use memcpy rather than a cast pointer. The bytes keep the machine's own order, in the
// buffers and in the file.
void put_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof(v)); }
uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// ---- buffers -----------------------------------------------------------------------

void lock(TIME2_EventLog* log) { TIOS_mutex_lock(log->tel_Mutex, LOG_HERE); }
void unlock(TIME2_EventLog* log) { TIOS_mutex_unlock(log->tel_Mutex, LOG_HERE); }

// A free buffer marked with thread_id; waits for the writer when none is free, and
// then starts the buffer with a record of the wait.
TIME2_EventBuffer* take_buffer(TIME2_EventLog* log, uint16_t thread_id) {
  // The mutex is taken here, so callers come without it. Once popped, the buffer is on no list and
  // belongs to the caller alone, which is why its fields are set after the unlock.
  lock(log);
  bool waited = false;
  uint64_t wait_start = 0;
  if (log->tel_FreeBuffers == nullptr) {
    waited = true;
    wait_start = TIME2_wall_ticks();
    time2_message(1, "Ran out of log buffers.  Performance may be impacted.");
    while (log->tel_FreeBuffers == nullptr) TIOS_cv_wait(log->tel_BufferFreed, log->tel_Mutex, kTiosWaitForever, LOG_HERE);
  }
  TIME2_EventBuffer* b = log->tel_FreeBuffers;
  log->tel_FreeBuffers = b->teb_Next;
  unlock(log);
  b->teb_Next = nullptr;
  b->teb_Fill = b->teb_Events;
  b->teb_ThreadId = thread_id;
  if (waited) {
    const uint64_t waited_ticks = TIME2_wall_ticks() - wait_start;
    uint8_t* p = b->teb_Fill;
    p[0] = kTime2EvBufferWait;
    put_u64(p + 1, wait_start);
    put_u64(p + 9, waited_ticks);
    // The wait record leaves 4096 - 17 = 4079 bytes, so a caller cannot assume that a new buffer
    // is empty.
    b->teb_Fill += kWaitBytes;
  }
  return b;
}

// teb_Fill must be final before this call, because the writer task may read the buffer as soon as
// it is linked and then pass it to another thread. Adding at the tail keeps one thread's buffers
// in the order they were filled.
void queue_buffer(TIME2_EventLog* log, TIME2_EventBuffer* b) {
  b->teb_Next = nullptr;
  lock(log);
  if (log->tel_QueueTail != nullptr) {
    log->tel_QueueTail->teb_Next = b;
  } else {
    log->tel_QueueHead = b;
  }
  log->tel_QueueTail = b;
  TIOS_cv_signal(log->tel_WriterWake, LOG_HERE);
  unlock(log);
}

void next_buffer(TIME2_EventWriter* w) {
  TIME2_EventLog* log = w->tew_Log;
  w->tew_Buffer->teb_Fill = w->tew_Position;
  // The full buffer is queued before another is requested, so a producer that has to wait holds
  // none back from the writer task.
  queue_buffer(log, w->tew_Buffer);
  w->tew_Buffer = take_buffer(log, static_cast<uint16_t>(w->tew_ThreadId));
  w->tew_Position = w->tew_Buffer->teb_Fill;
}

// Room for a record of up to `asked` bytes, starting with its type and time; null
// (after the fatal report) when no buffer could hold it.
uint8_t* reserve(TIME2_EventWriter* w, uint64_t asked, uint8_t type) {
  if (w == nullptr) return nullptr;
  // Exactly 4096 bytes is accepted, so the longest text is 4096 - 13 = 4083 bytes. Anything larger
  // must stop here, since no number of fresh buffers would end the loop below.
  if (asked > kTime2EventBufferBytes) {
    log_fatal(__LINE__, "Event consumes more than a whole event buffer!");
    return nullptr;
  }
  // A fresh buffer may begin with a wait record; the next one then has room.
  while (static_cast<uint64_t>(w->tew_Buffer->teb_End - w->tew_Position) < asked) next_buffer(w);
  // The position does not move yet: without a commit, the next reserve hands out the same bytes.
  // The time is read after any wait for a buffer, so it tells when the record was written, not
  // when the event function was entered.
  uint8_t* p = w->tew_Position;
  p[0] = type;
  put_u64(p + 1, TIME2_wall_ticks());
  return p;
}

// The size is what was really written and may be below what was asked. Nothing is locked here, so
// a writer record must be used by one thread at a time.
void commit(TIME2_EventWriter* w, uint8_t* p, uint64_t size) {
  w->tew_Position = p + size;
  w->tew_Buffer->teb_Fill = w->tew_Position;
}

void event_bytes(TIME2_EventWriter* w, uint8_t type, uint32_t length, const void* bytes) {
  if (bytes == nullptr) length = 0;
  // The sum is 64 bits wide, so a length near 2^32 reaches the size check in reserve instead of
  // wrapping to a small request.
  uint8_t* p = reserve(w, static_cast<uint64_t>(kTextHead) + length, type);
  if (p == nullptr) return;
  put_u32(p + 9, length);
  if (length != 0) std::memcpy(p + kTextHead, bytes, length);
  commit(w, p, kTextHead + length);
}

void event_id_value(TIME2_EventWriter* w, uint8_t type, uint32_t id, uint64_t value, uint32_t asked) {
  uint8_t* p = reserve(w, asked, type);
  if (p == nullptr) return;
  put_u32(p + 9, id);
  put_u64(p + 13, value);
  commit(w, p, kValueBytes);
}

void event_pair(TIME2_EventWriter* w, uint8_t type, uint32_t a, uint32_t b) {
  uint8_t* p = reserve(w, kPairBytes, type);
  if (p == nullptr) return;
  put_u32(p + 9, a);
  put_u32(p + 13, b);
  commit(w, p, kPairBytes);
}

// ---- the writer ----------------------------------------------------------------------

// Appends to the staging area; the block bound above keeps every append inside it.
struct Stage {
  // The position lives in the log, not in the Stage, so the header, each block and the end record
  // can use separate Stage objects.
  TIME2_EventLog* log;
  uint8_t* at() { return log->tel_Staging + log->tel_StagingPos; }
  void bytes(const void* data, uint32_t n) {
    assert(log->tel_StagingPos + n <= kTime2StagingBytes);
    std::memcpy(at(), data, n);
    log->tel_StagingPos += n;
  }
  void byte(uint8_t b) { bytes(&b, 1); }
  // Integer values, timer readings and memory figures also pass through here and share the recent
  // values with event times. A decoder has to update its own copy in exactly the same order.
  void ticks(uint64_t t) {
    assert(log->tel_StagingPos + kTime2MaxTickCode <= kTime2StagingBytes);
    log->tel_StagingPos += time2_eventlog_put_ticks(log->tel_Recent, static_cast<int64_t>(t), at());
  }
  void id(uint32_t v) {
    assert(log->tel_StagingPos + kTime2MaxIdCode <= kTime2StagingBytes);
    log->tel_StagingPos += time2_eventlog_put_id(&log->tel_LastId, v, at());
  }
};

// Writes the staged bytes. A failed write marks the log failed, says so once on the
// standard error, and ends all further output: the print job must not end for a
// diagnostic file.
void flush_staging(TIME2_EventLog* log) {
  const uint32_t n = log->tel_StagingPos;
  // The position is reset before the failure test, so the next block starts with an empty staging
  // area even when nothing can be written any more.
  log->tel_StagingPos = 0;
  if (log->tel_Failed || n == 0) return;
  // A short write counts as a failure too.
  if (GIO_write(log->tel_Stream, log->tel_Staging, 1, n) != n) {
    log->tel_Failed = 1;
    GIO_std_streams_init();
    GIO_printf(GIO_std_err, "TIME2 ERROR: %s\n", "Couldn't write event log to disk.");
  }
}

// Re-encodes one buffer's records into the staging area. False (after the fatal
// report) at a record of unknown type or one that runs past the buffer's fill.
bool encode_block(TIME2_EventLog* log, const TIME2_EventBuffer* b) {
  Stage s{log};
  // The head is staged before any record is looked at, so a buffer without records still yields a
  // 3-byte block.
  uint8_t head[3] = {kTime2LogBlock, 0, 0};
  put_u16(head + 1, b->teb_ThreadId);
  s.bytes(head, sizeof(head));
  const uint8_t* p = b->teb_Events;
  const uint8_t* end = b->teb_Fill;
  while (p < end) {
    const uint64_t left = static_cast<uint64_t>(end - p);
    const uint8_t type = p[0];
    uint64_t size = 0;
    bool ok = true;
    // Once false, ok stays false. A break inside the switch leaves only the switch, so ok carries
    // the failure to the test after it; p then stays on the bad record and the final comparison
    // with end finds it.
    auto fits = [&](uint64_t n) { return ok = ok && n <= left; };
    if (!fits(9)) break;
    const uint64_t time = get_u64(p + 1);
    switch (type) {
      case kTime2EvBufferWait:
        if (!fits(size = kWaitBytes)) break;
        s.byte(type);
        s.ticks(time);
        // The waited time is copied as 8 plain bytes and does not enter the recent values; only
        // the start of the wait does.
        s.bytes(p + 9, 8);
        break;
      case kTime2EvText:
      case kTime2EvRaw: {
        if (!fits(kTextHead)) break;
        const uint32_t n = get_u32(p + 9);
        // The size is checked in 64 bits before the copy, so a damaged length cannot wrap around
        // and pass. After the check, 4 + n is known to fit in 32 bits.
        if (!fits(size = kTextHead + static_cast<uint64_t>(n))) break;
        s.byte(type);
        s.ticks(time);
        s.bytes(p + 9, 4 + n);
        break;
      }
      case kTime2EvMetricDefine: {
        if (!fits(kDefineHead)) break;
        const uint8_t metric_type = p[13];
        const uint8_t name_length = p[14];
        // The size grows in steps, and each length is checked to lie within the fill before it is
        // read. For a 2-byte name and 3 bytes of text, size is 17, the length word is read at p +
        // 17, value becomes 7 and the record ends at 24.
        size = kDefineHead + name_length;
        uint64_t value = 0;
        if (metric_type >= kTime2MetricFirstValueType && metric_type <= kTime2MetricLastValueType) {
          value = kDefineValueBytes;
        } else if (metric_type == kTime2MetricTextType) {
          if (!fits(size + 4)) break;
          value = 4 + static_cast<uint64_t>(get_u32(p + size));
        }
        if (!fits(size += value)) break;
        s.byte(type);
        s.ticks(time);
        s.id(get_u32(p + 9));
        // Everything from the metric type onwards is copied unchanged in one run; only the time
        // and identifier before it are re-encoded.
        s.bytes(p + 13, static_cast<uint32_t>(size - 13));
        break;
      }
      case kTime2EvMetricChild:
      case kTime2EvMetricMerge:
        if (!fits(size = kPairBytes)) break;
        s.byte(type);
        s.ticks(time);
        s.id(get_u32(p + 9));
        // The second identifier is coded against the first, which has just become tel_LastId. The
        // pair 5, 4 therefore stores its second half as the single byte 0xFF, a difference of -1.
        s.id(get_u32(p + 13));
        break;
      case kTime2EvMetricRelease:
        if (!fits(size = kIdBytes)) break;
        s.byte(type);
        s.ticks(time);
        s.id(get_u32(p + 9));
        break;
      case kTime2EvValueDouble:
        if (!fits(size = kValueBytes)) break;
        s.byte(type);
        // Unlike the other record types, this one keeps its time as 8 plain bytes and leaves the
        // recent values untouched.
        s.bytes(p + 1, 8);
        s.id(get_u32(p + 9));
        s.bytes(p + 13, 8);
        break;
      case kTime2EvValueText: {
        if (!fits(kValueTextHead)) break;
        const uint32_t n = get_u32(p + 13);
        if (!fits(size = kValueTextHead + static_cast<uint64_t>(n))) break;
        s.byte(type);
        s.ticks(time);
        s.id(get_u32(p + 9));
        s.bytes(p + 13, 4 + n);
        break;
      }
      case kTime2EvIdle: {
        if (!fits(kIdleHead)) break;
        const uint8_t n = p[13];
        if (!fits(size = kIdleHead + 8u * n)) break;
        s.byte(type);
        s.ticks(time);
        s.id(get_u32(p + 9));
        s.bytes(p + 13, 1 + 8u * n);
        break;
      }
      case kTime2EvMemory:
        if (!fits(size = kMemoryBytes)) break;
        s.byte(type);
        s.ticks(time);
        s.id(get_u32(p + 9));
        // Each figure may take 9 bytes, so 37 bytes become at most 1 + 9 + 5 + 27 = 42, still
        // within the block bound.
        for (uint32_t i = 0; i < 3; ++i) s.ticks(get_u64(p + 13 + 8 * i));
        break;
      default:
        // The timer range covers 48 to 59: four clock kinds each for start, stop and report.
        if (type == kTime2EvValueInt || (type >= kTime2EvTimerStart && type < kTime2EvTimerReport + 4)) {
          if (!fits(size = kValueBytes)) break;
          s.byte(type);
          s.ticks(time);
          s.id(get_u32(p + 9));
          s.ticks(get_u64(p + 13));
        } else {
          ok = false;
        }
        break;
    }
    if (!ok) break;
    p += size;
  }
  if (p != end) {
    log_fatal(__LINE__, "Unexpected event log event!");
    return false;
  }
  return true;
}

void put_header(TIME2_EventLog* log) {
  Stage s{log};
  s.bytes(kHeaderLead, sizeof(kHeaderLead));
  uint8_t v[8];
  const uint64_t fields[5] = {log->tel_CounterFrequency[0], log->tel_CounterFrequency[1], log->tel_CpuFrequency[0],
                              log->tel_CpuFrequency[1], log->tel_StartTick};
  for (uint64_t f : fields) {
    put_u64(v, f);
    s.bytes(v, 8);
  }
}

uint32_t writer_task(void* argument) {
  auto* log = static_cast<TIME2_EventLog*>(argument);
  // The header needs no lock: its fields were set before the task was spawned, and only this task
  // uses the staging area.
  put_header(log);
  flush_staging(log);
  lock(log);
  for (;;) {
    // A stop request alone does not end the loop. It takes effect when the queue is empty, so
    // buffers queued before it are still handled.
    while (log->tel_QueueHead == nullptr && log->tel_Stop == 0)
      TIOS_cv_wait(log->tel_WriterWake, log->tel_Mutex, kTiosWaitForever, LOG_HERE);
    TIME2_EventBuffer* b = log->tel_QueueHead;
    if (b == nullptr) break;  // stop asked and nothing left: leave holding the mutex
    log->tel_QueueHead = b->teb_Next;
    // queue_buffer tells an empty queue by its tail, so the tail must be cleared along with the
    // last element, or the next buffer would be linked behind one already taken.
    if (log->tel_QueueHead == nullptr) log->tel_QueueTail = nullptr;
    // Encoding and stream output run without the mutex, so producers can go on queueing and taking
    // buffers meanwhile. The buffer is on no list during this time.
    unlock(log);
    // After a failed write, buffers are still taken and freed, only without being encoded;
    // otherwise producers would end up waiting for a free buffer that never comes.
    if (!log->tel_Failed) {
      if (encode_block(log, b)) {
        flush_staging(log);
      } else {
        log->tel_StagingPos = 0;
      }
    }
    b->teb_Fill = b->teb_Events;
    lock(log);
    b->teb_Next = log->tel_FreeBuffers;
    log->tel_FreeBuffers = b;
    TIOS_cv_signal(log->tel_BufferFreed, LOG_HERE);
  }
  Stage s{log};
  s.byte(kTime2LogEnd);
  s.ticks(TIME2_wall_ticks());
  flush_staging(log);
  if (!log->tel_Failed) GIO_flush(log->tel_Stream);
  // The flag is set under the mutex after the last output, so destroy cannot see it before the end
  // record has been dealt with.
  log->tel_Finished = 1;
  TIOS_cv_signal(log->tel_WriterFinished, LOG_HERE);
  unlock(log);
  return 0;
}

// Parts may be null because create calls this after a partial failure. The writer task must not be
// running, or must have been joined.
void release_parts(TIME2_EventLog* log) {
  if (log->tel_WriterFinished != nullptr) TIOS_cv_destroy(log->tel_WriterFinished, LOG_HERE);
  if (log->tel_WriterWake != nullptr) TIOS_cv_destroy(log->tel_WriterWake, LOG_HERE);
  if (log->tel_BufferFreed != nullptr) TIOS_cv_destroy(log->tel_BufferFreed, LOG_HERE);
  if (log->tel_Mutex != nullptr) TIOS_mutex_destroy(log->tel_Mutex, LOG_HERE);
}

}  // namespace

// ---- coders ----------------------------------------------------------------------------

uint32_t time2_eventlog_put_id(uint32_t* last_id, uint32_t id, uint8_t* out) {
  // The difference is taken modulo 2^32 and read as signed, so going from 0xFFFFFFFF to 0 counts
  // as +1.
  const int64_t d = static_cast<int32_t>(id - *last_id);
  *last_id = id;
  const int64_t s = d < 0 ? 1 : 0;
  // Negative differences are folded onto 0 and up, -1 to 0 and -64 to 63, so one limit serves both
  // signs: a single byte holds -64 to 63.
  const int64_t n = d >= 0 ? d : -d - 1;
  constexpr int64_t kOne = 64, kTwo = kOne + 8192, kThree = kTwo + 0x100000, kFour = kThree + 0x8000000;
  if (n < kOne) {
    out[0] = static_cast<uint8_t>(d);
    return 1;
  }
  // Values held by shorter forms are taken off, so each form starts at 0 or -1. A difference of
  // 100 gives v = 36 and the bytes 0x40 0x24; -65 gives v = -1 and 0xBF 0xFF. The XOR keeps lead
  // bytes apart: 0x40-0x5F and 0xA0-0xBF for two bytes, 0x60-0x6F and 0x90-0x9F for three,
  // 0x70-0x77 and 0x88-0x8F for four.
  int64_t v = d - 64 + 128 * s;
  if (n < kTwo) {
    out[0] = static_cast<uint8_t>((v >> 8) ^ 0x40);
    out[1] = static_cast<uint8_t>(v);
    return 2;
  }
  v = v - 8192 + 16384 * s;
  if (n < kThree) {
    out[0] = static_cast<uint8_t>((v >> 16) ^ 0x60);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
    return 3;
  }
  v = v - 0x100000 + 0x200000 * s;
  uint32_t k = 0;
  if (n < kFour) {
    out[k++] = static_cast<uint8_t>((v >> 24) ^ 0x70);
  } else {
    // 0x78 and 0x87 lead no shorter form, so the five-byte form reads back.
    out[k++] = s != 0 ? 0x87 : 0x78;
    // Only the ranges of the one- to three-byte forms have been taken off v here; the four-byte
    // range is not, and a decoder must add back accordingly.
    out[k++] = static_cast<uint8_t>(v >> 24);
  }
  out[k++] = static_cast<uint8_t>(v >> 16);
  out[k++] = static_cast<uint8_t>(v >> 8);
  out[k++] = static_cast<uint8_t>(v);
  return k;
}

// The recent values in r must be in ascending order, which an all-zero start satisfies. The slot
// chosen below is always next to t in that order, so overwriting it keeps the array sorted.
uint32_t time2_eventlog_put_ticks(int64_t* r, int64_t t, uint8_t* out) {
  uint32_t k = 0;
  if (t < r[0]) {
    k = 0;
  } else if (t > r[kTime2RecentTicks - 1]) {
    k = kTime2RecentTicks - 1;
  } else {
    // The search keeps r[lo] <= t <= r[hi] and ends with two neighbouring slots, unless it meets t
    // itself.
    uint32_t lo = 0, hi = kTime2RecentTicks - 1;
    bool exact = false;
    while (hi != lo + 1) {
      const uint32_t mid = (lo + hi) / 2;
      if (t < r[mid]) {
        hi = mid;
      } else if (t == r[mid]) {
        k = mid;
        exact = true;
        break;
      } else {
        lo = mid;
      }
    }
    if (!exact) {
      // The sum of two 64-bit values can overflow, hence the wider type. A value exactly at the
      // midpoint goes to the lower slot.
      const __int128 m = (static_cast<__int128>(r[lo]) + r[hi]) / 2;
      if (t > m) {
        // From a zero start, slot 15 never turns negative and slot 0 never positive, so both signs
        // keep a reference. Values of different size also settle apart: with 1000 in slot 15 and
        // zeros below, 300 lies under the midpoint 500 and takes slot 14.
        k = (hi == kTime2RecentTicks - 1 && t < 0) ? lo : hi;
      } else {
        k = (lo == 0 && t > 0) ? hi : lo;
      }
    }
  }
  const uint64_t delta = static_cast<uint64_t>(t) - static_cast<uint64_t>(r[k]);
  r[k] = t;
  uint32_t n = 1;
  // Counts the bytes needed to keep the sign: 127 and -128 take one, 128 takes two, and eight is
  // the most.
  for (int64_t x = static_cast<int64_t>(delta) >> 7; x != 0 && x != -1; x >>= 8) ++n;
  // The lead byte holds the byte count less one in its top three bits, a set bit 4 and the slot in
  // the low four. From zeros, 1000 is stored as 0x3F 0xE8 0x03, low byte first; a following 1005
  // is 0x1F 0x05.
  out[0] = static_cast<uint8_t>(((n - 1) << 5) | 0x10 | k);
  for (uint32_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(delta >> (8 * i));
  return n + 1;
}

// ---- log ---------------------------------------------------------------------------------

TIME2_EventLog* TIME2_eventlog_create(TIOS_Inst* tios, TIMM_Inst* handle, GIO_Stream* stream) {
  if (tios == nullptr || handle == nullptr || stream == nullptr) return nullptr;
  GMM_Inst* gmm = TIMM_get_gmm(handle);
  // The coder state, flags, counters and queue pointers are not set below and rely on the record
  // starting out zeroed.
  auto* log = static_cast<TIME2_EventLog*>(GMM_calloc(gmm, sizeof(TIME2_EventLog), 0));
  if (log == nullptr) return nullptr;
  log->tel_Stream = stream;
  log->tel_Tios = tios;
  for (uint32_t i = 0; i < kTime2EventWriters; ++i)
    log->tel_Writers[i].tew_NextFree = i + 1 < kTime2EventWriters ? &log->tel_Writers[i + 1] : nullptr;
  log->tel_FreeWriters = &log->tel_Writers[0];
  for (uint32_t i = 0; i < kTime2EventBuffers; ++i) {
    TIME2_EventBuffer& b = log->tel_Buffers[i];
    b.teb_Next = i + 1 < kTime2EventBuffers ? &log->tel_Buffers[i + 1] : nullptr;
    b.teb_Fill = b.teb_Events;
    b.teb_End = b.teb_Events + kTime2EventBufferBytes;
  }
  log->tel_FreeBuffers = &log->tel_Buffers[0];
  // These values must be in place before the task is spawned, since it writes them to the header
  // at once.
  log->tel_StartTick = TIME2_wall_ticks();
  log->tel_CounterFrequency[0] = log->tel_CounterFrequency[1] = TIME2_counter_frequency();
  log->tel_CpuFrequency[0] = log->tel_CpuFrequency[1] = TIME2_cpu_frequency();

  log->tel_BufferFreed = TIOS_cv_create(tios, LOG_HERE);
  log->tel_WriterWake = TIOS_cv_create(tios, LOG_HERE);
  log->tel_WriterFinished = TIOS_cv_create(tios, LOG_HERE);
  log->tel_Mutex = TIOS_mutex_create(tios, LOG_HERE);
  bool ok = log->tel_BufferFreed != nullptr && log->tel_WriterWake != nullptr &&
            log->tel_WriterFinished != nullptr && log->tel_Mutex != nullptr;
  if (ok) {
    char name[kTaskNameBytes];
    GUT_snprintf(name, sizeof(name), "TIME2 event thread 0x%016llX",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(log)));
    GOS_TaskAttr attr;
    GOS_task_attr_init(&attr);
    attr.gta_Joinable = 1;  // destroy joins it, so the mutex outlives its last unlock
    ok = GOS_task_spawn_ext(TIOS_get_gos(tios), &log->tel_TaskId, writer_task, &attr, log, name) == GOS_TASK_OK;
  }
  // No task is running on this path, so the parts can be released without a stop or a join.
  if (!ok) {
    release_parts(log);
    GMM_free(gmm, log);
    return nullptr;
  }
  return log;
}

// The record goes back to the allocator of the handle given here, so that must be the one it was
// created from. The stream is flushed but not closed, and has to stay open until this returns.
void TIME2_eventlog_destroy(TIMM_Inst* handle, TIME2_EventLog* log) {
  if (handle == nullptr || log == nullptr) return;
  // An attached writer would keep a pointer into the freed record.
  assert(log->tel_Attached == 0);
  lock(log);
  log->tel_Stop = 1;
  TIOS_cv_signal(log->tel_WriterWake, LOG_HERE);
  while (log->tel_Finished == 0) TIOS_cv_wait(log->tel_WriterFinished, log->tel_Mutex, kTiosWaitForever, LOG_HERE);
  unlock(log);
  GOS_task_join(TIOS_get_gos(log->tel_Tios), log->tel_TaskId);
  release_parts(log);
  GMM_free(TIMM_get_gmm(handle), log);
}

TIME2_EventWriter* TIME2_eventlog_attach(TIME2_EventLog* log) {
  if (log == nullptr) return nullptr;
  lock(log);
  TIME2_EventWriter* w = log->tel_FreeWriters;
  if (w == nullptr) {
    unlock(log);
    log_fatal(__LINE__, "Ran out of log instances!");
    return nullptr;
  }
  // Identifiers are not reused after a detach, so they can run out while writer records are still
  // free. They go from 0 to 65534 and so fit the 16-bit field of a block head.
  if (log->tel_NextThreadId >= kTime2MaxThreadIds) {
    unlock(log);
    log_fatal(__LINE__, "Ran out of thread identifiers!");
    return nullptr;
  }
  log->tel_FreeWriters = w->tew_NextFree;
  w->tew_NextFree = nullptr;
  w->tew_Log = log;
  w->tew_ThreadId = log->tel_NextThreadId++;
  ++log->tel_Attached;
  unlock(log);
  w->tew_Buffer = take_buffer(log, static_cast<uint16_t>(w->tew_ThreadId));
  w->tew_Position = w->tew_Buffer->teb_Fill;
  return w;
}

void TIME2_eventlog_detach(TIME2_EventWriter* w) {
  if (w == nullptr || w->tew_Log == nullptr) return;
  TIME2_EventLog* log = w->tew_Log;
  // Log and buffer are kept in locals because the record may be handed to another thread as soon
  // as it is back on the free list.
  TIME2_EventBuffer* b = w->tew_Buffer;
  b->teb_Fill = w->tew_Position;
  w->tew_Buffer = nullptr;
  w->tew_Position = nullptr;
  lock(log);
  w->tew_NextFree = log->tel_FreeWriters;
  log->tel_FreeWriters = w;
  --log->tel_Attached;
  unlock(log);
  queue_buffer(log, b);
}

// ---- events ---------------------------------------------------------------------------------

void TIME2_event_text(TIME2_EventWriter* w, uint32_t length, const void* bytes) {
  event_bytes(w, kTime2EvText, length, bytes);
}

void TIME2_event_raw(TIME2_EventWriter* w, uint32_t length, const void* bytes) {
  event_bytes(w, kTime2EvRaw, length, bytes);
}

void TIME2_event_metric_define(TIME2_EventWriter* w, uint32_t id, uint8_t metric_type, const char* name,
                               const void* value, uint32_t value_size) {
  const size_t name_full = name != nullptr ? std::strlen(name) : 0;
  // The length is stored in one byte, hence the cut at 255; the name's terminating zero is not
  // recorded.
  const uint32_t name_length = name_full > kTime2MaxNameBytes ? kTime2MaxNameBytes : static_cast<uint32_t>(name_full);
  const bool has_value = metric_type >= kTime2MetricFirstValueType && metric_type <= kTime2MetricLastValueType;
  const bool has_text = metric_type == kTime2MetricTextType;
  if (value == nullptr) value_size = 0;
  const uint64_t value_bytes = has_value ? kDefineValueBytes : has_text ? value_size : 0;
  uint8_t* p = reserve(w, kDefineAsked + static_cast<uint64_t>(name_length) + value_bytes, kTime2EvMetricDefine);
  if (p == nullptr) return;
  put_u32(p + 9, id);
  p[13] = metric_type;
  p[14] = static_cast<uint8_t>(name_length);
  uint8_t* q = p + kDefineHead;
  if (name_length != 0) std::memcpy(q, name, name_length);
  q += name_length;
  if (has_value) {
    // A shorter value is copied to the front of eight zero bytes, so the record never reads past
    // the caller's value_size.
    uint8_t eight[kDefineValueBytes] = {};
    if (value_size != 0) std::memcpy(eight, value, value_size < kDefineValueBytes ? value_size : kDefineValueBytes);
    std::memcpy(q, eight, kDefineValueBytes);
    q += kDefineValueBytes;
  } else if (has_text) {
    put_u32(q, value_size);
    if (value_size != 0) std::memcpy(q + 4, value, value_size);
    q += 4 + value_size;
  }
  commit(w, p, static_cast<uint64_t>(q - p));
}

void TIME2_event_metric_child(TIME2_EventWriter* w, uint32_t child, uint32_t parent) {
  event_pair(w, kTime2EvMetricChild, child, parent);
}

void TIME2_event_metric_release(TIME2_EventWriter* w, uint32_t id) {
  uint8_t* p = reserve(w, kIdBytes, kTime2EvMetricRelease);
  if (p == nullptr) return;
  put_u32(p + 9, id);
  commit(w, p, kIdBytes);
}

void TIME2_event_metric_merge(TIME2_EventWriter* w, uint32_t id, uint32_t merged) {
  event_pair(w, kTime2EvMetricMerge, id, merged);
}

void TIME2_event_value_int(TIME2_EventWriter* w, uint32_t id, uint64_t value) {
  event_id_value(w, kTime2EvValueInt, id, value, kValueBytes);
}

void TIME2_event_value_double(TIME2_EventWriter* w, uint32_t id, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  event_id_value(w, kTime2EvValueDouble, id, bits, kValueBytes);
}

void TIME2_event_value_text(TIME2_EventWriter* w, uint32_t id, uint32_t length, const void* bytes) {
  if (bytes == nullptr) length = 0;
  uint8_t* p = reserve(w, static_cast<uint64_t>(kValueTextHead) + length, kTime2EvValueText);
  if (p == nullptr) return;
  put_u32(p + 9, id);
  put_u32(p + 13, length);
  if (length != 0) std::memcpy(p + kValueTextHead, bytes, length);
  commit(w, p, kValueTextHead + length);
}

void TIME2_event_timer_start(TIME2_EventWriter* w, uint32_t id, uint8_t clock_kind, uint64_t reading) {
  // The mask keeps the type within its group of four: kind 6 becomes 2 and gives type 50.
  event_id_value(w, static_cast<uint8_t>(kTime2EvTimerStart + (clock_kind & 3)), id, reading, kValueBytes);
}

void TIME2_event_timer_stop(TIME2_EventWriter* w, uint32_t id, uint8_t clock_kind, uint64_t reading) {
  event_id_value(w, static_cast<uint8_t>(kTime2EvTimerStop + (clock_kind & 3)), id, reading, kValueBytes);
}

void TIME2_event_timer_report(TIME2_EventWriter* w, uint32_t id, uint8_t clock_kind, uint64_t value) {
  event_id_value(w, static_cast<uint8_t>(kTime2EvTimerReport + (clock_kind & 3)), id, value, kReportAsked);
}

void TIME2_event_idle(TIME2_EventWriter* w, uint32_t id, uint8_t count, const uint64_t* values) {
  if (values == nullptr) count = 0;
  // Even 255 values need only 14 + 2040 = 2054 bytes, so this record cannot exceed a buffer.
  uint8_t* p = reserve(w, kIdleHead + 8u * count, kTime2EvIdle);
  if (p == nullptr) return;
  put_u32(p + 9, id);
  p[13] = count;
  for (uint32_t i = 0; i < count; ++i) put_u64(p + kIdleHead + 8 * i, values[i]);
  commit(w, p, kIdleHead + 8u * count);
}

void TIME2_event_memory(TIME2_EventWriter* w, uint32_t id, uint64_t usage, uint64_t consumed, uint64_t peak) {
  uint8_t* p = reserve(w, kMemoryBytes, kTime2EvMemory);
  if (p == nullptr) return;
  put_u32(p + 9, id);
  put_u64(p + 13, usage);
  put_u64(p + 21, consumed);
  put_u64(p + 29, peak);
  commit(w, p, kMemoryBytes);
}
