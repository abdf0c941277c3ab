// GIO memory streams over a caller's buffer. A fixed-buffer stream reads and writes
// inside the buffer and stops at its end. A flush-buffer stream is a write stream that
// hands its buffer to a callback every time it fills, on request, and at close; the
// callback may hand back another buffer. The buffer stays the caller's; the stream
// object (descriptor, record, its own copy of the table) comes from the allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostra/pell/pell-core/gio/gio.h"

inline constexpr uint32_t kGioMemKind = 3;
// Error code of a flush-buffer stream whose callback refused the data.
inline constexpr int32_t kGioErrFlushRefused = 108;

// What the flush callback receives. After a successful callback from a write, the
// stream continues with gfr_Buffer and gfr_Capacity as they are then.
struct GIO_FlushRecord {
  uint8_t* gfr_Buffer;
  uint64_t gfr_Capacity;
  uint64_t gfr_Used;      // valid bytes from the buffer's start
  uint64_t gfr_UserData;
};

static_assert(offsetof(GIO_FlushRecord, gfr_Capacity) == 8 && offsetof(GIO_FlushRecord, gfr_Used) == 16 &&
              offsetof(GIO_FlushRecord, gfr_UserData) == 24 && sizeof(GIO_FlushRecord) == 32);

// Nonzero: the bytes are delivered and the buffer may be filled again from its start.
using GIO_FlushCallback = uint8_t (*)(GIO_FlushRecord* record);

struct GIO_MemRecord {
  uint32_t gmr_Kind;          // always kGioMemKind; operations refuse anything else
  GMM_Inst* gmr_Allocator;    // holds the stream object
  GIO_Stream* gmr_Stream;     // back to the descriptor (its flags)
  uint8_t* gmr_Buffer;
  uint64_t gmr_Capacity;      // never 0 at open
  uint64_t gmr_Position;      // 0 to capacity
  uint32_t gmr_ErrorCode;     // errno-style GIO code
  uint32_t gmr_EndFlag;       // an operation reached the end; kept until clearerr
  uint32_t gmr_ErrorFlag;     // set only by get_name
};

struct GIO_FlushBufRecord {
  GIO_MemRecord gfb_Mem;
  GIO_FlushCallback gfb_Callback;
  uint64_t gfb_UserData;
  uint8_t gfb_FlushOnRequest;  // 0: the flush operation does nothing
};

// A fixed-buffer stream over size bytes. 0 with the stream in *out; 22 for a null
// buffer, allocator or out, or size 0; 12 when the allocator refuses. *out is cleared
// first.
int32_t GIO_stream_open_buffer(uint8_t* buffer, uint64_t size, GMM_Inst* gmm, GIO_Stream** out);

// A flush-buffer stream over size bytes with the callback and its user data. With
// flush_on_request 0 the flush operation does nothing (close still hands over the
// rest). Results as GIO_stream_open_buffer; a null callback also gives 22. Write,
// puts and putc hand a full buffer over before going on (also one filled by a seek to
// its end). When the callback refuses, write, flush and close store
// kGioErrFlushRefused.
int32_t GIO_stream_open_flush_buffer(uint8_t* buffer, uint32_t size, GIO_FlushCallback callback,
                                     uint64_t user_data, GMM_Inst* gmm, uint8_t flush_on_request,
                                     GIO_Stream** out);

// Fills a memory record: kind 3, position and flags 0. 22 when a pointer is null or
// size is 0.
int32_t gio_mem_init(uint8_t* buffer, uint64_t size, GIO_MemRecord* record, GMM_Inst* gmm);
