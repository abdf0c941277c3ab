// TIME2 event log: every thread that records metrics writes fixed-layout event records
// into a 4 KB buffer of its own; full buffers go to a writer task that re-encodes them
// compactly (identifiers and times as small differences) and appends them to a stream.
// The log's memory is fixed at creation: 128 writer records, 256 buffers and 8 KB of
// staging. A producer that finds no free buffer waits for the writer.
//
// File: a 45-byte header (01 01 04 00 03, counter frequency twice, CPU frequency twice,
// start tick, u64 each), then one block per queued buffer (02, u16 thread identifier,
// the re-encoded events), then 07 and the tick code of the end.
#pragma once

#include <cstddef>
#include <cstdint>

struct GIO_Stream;
struct TIMM_Inst;
struct TIOS_Inst;
struct TIOS_Cv;
struct TIOS_Mutex;

inline constexpr uint32_t kTime2EventLogFileId = 11720;
inline constexpr uint32_t kTime2EventBufferBytes = 4096;
inline constexpr uint32_t kTime2EventBuffers = 256;
inline constexpr uint32_t kTime2EventWriters = 128;
inline constexpr uint32_t kTime2StagingBytes = 8192;
inline constexpr uint32_t kTime2RecentTicks = 16;
inline constexpr uint32_t kTime2MaxThreadIds = 65535;
inline constexpr uint32_t kTime2MaxNameBytes = 255;
inline constexpr uint32_t kTime2LogHeaderBytes = 45;

// Event record types (the first byte of every record and of its re-encoding).
enum : uint8_t {
  kTime2EvBufferWait = 5,
  kTime2EvText = 6,
  kTime2EvMetricDefine = 16,
  kTime2EvMetricChild = 17,
  kTime2EvMetricRelease = 18,
  kTime2EvMetricMerge = 19,
  kTime2EvValueInt = 32,
  kTime2EvValueDouble = 33,
  kTime2EvValueText = 34,
  kTime2EvTimerStart = 48,   // + clock kind 0..3
  kTime2EvTimerStop = 52,    // + clock kind
  kTime2EvTimerReport = 56,  // + clock kind
  kTime2EvIdle = 63,
  kTime2EvMemory = 64,
  kTime2EvRaw = 255,
};
// Block markers of the file.
inline constexpr uint8_t kTime2LogBlock = 2;
inline constexpr uint8_t kTime2LogEnd = 7;
// Metric event types of a define record that carry an 8-byte value, and the text type.
inline constexpr uint8_t kTime2MetricFirstValueType = 1;
inline constexpr uint8_t kTime2MetricLastValueType = 4;
inline constexpr uint8_t kTime2MetricTextType = 5;

struct TIME2_EventLog;

struct TIME2_EventBuffer {
  TIME2_EventBuffer* teb_Next;
  uint8_t* teb_Fill;       // end of the records written so far
  uint8_t* teb_End;        // teb_Events + 4096
  uint16_t teb_ThreadId;
  uint8_t teb_Events[kTime2EventBufferBytes];
};

struct TIME2_EventWriter {
  TIME2_EventWriter* tew_NextFree;
  TIME2_EventLog* tew_Log;
  uint32_t tew_ThreadId;
  TIME2_EventBuffer* tew_Buffer;  // the buffer this thread fills
  uint8_t* tew_Position;          // where its next record goes
};

struct TIME2_EventLog {
  GIO_Stream* tel_Stream;
  TIME2_EventWriter* tel_FreeWriters;
  TIME2_EventBuffer* tel_FreeBuffers;
  TIME2_EventBuffer* tel_QueueHead;   // full buffers waiting for the writer, oldest first
  TIME2_EventBuffer* tel_QueueTail;
  TIOS_Cv* tel_WriterWake;
  TIOS_Cv* tel_BufferFreed;
  TIOS_Cv* tel_WriterFinished;
  TIOS_Mutex* tel_Mutex;              // guards the free lists, the queue and the flags
  uint32_t tel_TaskId;
  uint16_t tel_NextThreadId;
  uint8_t tel_Stop;
  uint8_t tel_Finished;
  uint64_t tel_StartTick;
  uint64_t tel_CounterFrequency[2];
  uint64_t tel_CpuFrequency[2];
  int64_t tel_Recent[kTime2RecentTicks];  // tick coder state: the writer's alone
  uint32_t tel_LastId;                    // identifier coder state: the writer's alone
  TIME2_EventWriter tel_Writers[kTime2EventWriters];
  TIME2_EventBuffer tel_Buffers[kTime2EventBuffers];
  uint8_t tel_Staging[kTime2StagingBytes];
  uint32_t tel_StagingPos;
  TIOS_Inst* tel_Tios;
  uint32_t tel_Attached;   // writers attached now
  uint8_t tel_Failed;      // a write of the stream failed: nothing more is written
};

// A log writing to stream, its record from the handle's allocator, with a writer task
// "TIME2 event thread 0x<address>". Null when the record, a lock or the task cannot be
// had (nothing is left behind).
TIME2_EventLog* TIME2_eventlog_create(TIOS_Inst* tios, TIMM_Inst* handle, GIO_Stream* stream);
// Stops the writer once every queued buffer is written, adds the end record and flushes
// the stream, then releases the log. Detach every writer first: a buffer still held by
// an attached writer is not written.
void TIME2_eventlog_destroy(TIMM_Inst* handle, TIME2_EventLog* log);

// A writer record with a new thread identifier and a buffer for the calling thread.
// Fatal ("Ran out of log instances!" / "Ran out of thread identifiers!") when none is
// left; the result is then null.
TIME2_EventWriter* TIME2_eventlog_attach(TIME2_EventLog* log);
// Queues the writer's buffer and returns its record. Null is ignored.
void TIME2_eventlog_detach(TIME2_EventWriter* writer);

// The event functions: each reads the wall clock and appends one record to the
// writer's buffer. A null writer records nothing. A record that cannot fit an empty
// buffer is fatal ("Event consumes more than a whole event buffer!") and not written.
void TIME2_event_text(TIME2_EventWriter* w, uint32_t length, const void* bytes);
void TIME2_event_raw(TIME2_EventWriter* w, uint32_t length, const void* bytes);
// Metric event types 1 to 4 record exactly 8 bytes of value (a shorter value is
// zero-extended, a longer one cut); type 5 records value_size bytes of text; other
// types no value. A name is cut to 255 bytes.
void TIME2_event_metric_define(TIME2_EventWriter* w, uint32_t id, uint8_t metric_type, const char* name,
                               const void* value, uint32_t value_size);
void TIME2_event_metric_child(TIME2_EventWriter* w, uint32_t child, uint32_t parent);
void TIME2_event_metric_release(TIME2_EventWriter* w, uint32_t id);
void TIME2_event_metric_merge(TIME2_EventWriter* w, uint32_t id, uint32_t merged);
void TIME2_event_value_int(TIME2_EventWriter* w, uint32_t id, uint64_t value);
void TIME2_event_value_double(TIME2_EventWriter* w, uint32_t id, double value);
void TIME2_event_value_text(TIME2_EventWriter* w, uint32_t id, uint32_t length, const void* bytes);
// clock_kind 0..3 (higher kinds use their low two bits).
void TIME2_event_timer_start(TIME2_EventWriter* w, uint32_t id, uint8_t clock_kind, uint64_t reading);
void TIME2_event_timer_stop(TIME2_EventWriter* w, uint32_t id, uint8_t clock_kind, uint64_t reading);
void TIME2_event_timer_report(TIME2_EventWriter* w, uint32_t id, uint8_t clock_kind, uint64_t value);
void TIME2_event_idle(TIME2_EventWriter* w, uint32_t id, uint8_t count, const uint64_t* values);
void TIME2_event_memory(TIME2_EventWriter* w, uint32_t id, uint64_t usage, uint64_t consumed, uint64_t peak);

// The coders, on the state they update. The identifier code is 1 to 5 bytes, the tick
// code 2 to 9; both return the number of bytes stored at out.
inline constexpr uint32_t kTime2MaxIdCode = 5;
inline constexpr uint32_t kTime2MaxTickCode = 9;
uint32_t time2_eventlog_put_id(uint32_t* last_id, uint32_t id, uint8_t* out);
uint32_t time2_eventlog_put_ticks(int64_t* recent, int64_t t, uint8_t* out);
