#include "ostra/pell/pell-core/gio/gio-mem.h"

#include <cerrno>
#include <cstring>

#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

// The record, or null when the operation must give its failure value: a wrong record
// is left alone, a record without a buffer gets error 9.
GIO_MemRecord* checked(void* impl) {
  auto* r = static_cast<GIO_MemRecord*>(impl);
  if (r == nullptr || r->gmr_Kind != kGioMemKind) return nullptr;
  if (r->gmr_Buffer == nullptr) {
    r->gmr_ErrorCode = GIO_EBADF;
    return nullptr;
  }
  return r;
}

bool at_end(GIO_MemRecord* r) {
  if (r->gmr_Position < r->gmr_Capacity) return false;
  r->gmr_EndFlag = 1;
  return true;
}

uint64_t fail(GIO_MemRecord* r, int32_t code) {
  r->gmr_ErrorCode = static_cast<uint32_t>(code);
  return 0;
}

// Whole items of size that fit from the position on; sets the end flag when the
// request reaches the buffer's end.
uint64_t items_that_fit(GIO_MemRecord* r, uint64_t size, uint64_t count) {
  const uint64_t room = r->gmr_Capacity - r->gmr_Position;
  uint64_t total;
  if (__builtin_mul_overflow(size, count, &total) || total >= room) {
    r->gmr_EndFlag = 1;
    return room / size;
  }
  return count;
}

uint64_t gio_mem_read(void* data, uint64_t size, uint64_t count, void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return 0;
  if (data == nullptr || size == 0 || count == 0) return fail(r, GIO_EINVAL);
  const uint64_t n = items_that_fit(r, size, count);
  std::memcpy(data, r->gmr_Buffer + r->gmr_Position, n * size);
  r->gmr_Position += n * size;
  return n;
}

uint64_t gio_mem_write(const void* data, uint64_t size, uint64_t count, void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return 0;
  if (data == nullptr || size == 0 || count == 0) return fail(r, GIO_EINVAL);
  const uint64_t n = items_that_fit(r, size, count);
  std::memcpy(r->gmr_Buffer + r->gmr_Position, data, n * size);
  r->gmr_Position += n * size;
  return n;
}

int32_t gio_mem_seek64(void* impl, int64_t offset, int32_t origin) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr) {
    errno = EBADF;
    return -1;
  }
  const uint32_t flags = r->gmr_Stream != nullptr ? r->gmr_Stream->gs_Flags : 0;
  const auto position = static_cast<int64_t>(r->gmr_Position);
  const auto capacity = static_cast<int64_t>(r->gmr_Capacity);
  if (!gio_forward_only_allows(flags, offset, origin, position)) {
    r->gmr_ErrorCode = GIO_EINVAL;
    return -1;
  }
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position; break;
    case 2: base = capacity; break;
    default: r->gmr_ErrorCode = GIO_EINVAL; return -1;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > capacity) {
    r->gmr_ErrorCode = GIO_EINVAL;
    return -1;
  }
  r->gmr_Position = static_cast<uint64_t>(target);
  return 0;
}

// Memory buffers stay below 2 GB in practice: the 32-bit seek is the 64-bit one.
int32_t gio_mem_seek(void* impl, int32_t offset, int32_t origin) {
  return gio_mem_seek64(impl, offset, origin);
}

int64_t gio_mem_tell64(void* impl) {
  GIO_MemRecord* r = checked(impl);
  return r == nullptr ? -1 : static_cast<int64_t>(r->gmr_Position);
}

int32_t gio_mem_tell(void* impl) {
  GIO_MemRecord* r = checked(impl);
  return r == nullptr ? -1 : static_cast<int32_t>(r->gmr_Position);
}

int32_t gio_mem_flush(void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r != nullptr) r->gmr_ErrorCode = GIO_ENOSYS;  // not offered by a fixed buffer
  return -1;
}

char* gio_mem_gets(char* buffer, int32_t n, void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return nullptr;
  // n of 0 would leave no room even for the terminator.
  if (buffer == nullptr || n <= 0) {
    fail(r, GIO_EINVAL);
    return nullptr;
  }
  const auto limit = static_cast<uint64_t>(n) - 1;
  uint64_t i = 0;
  bool line_end = false;
  while (i < limit && r->gmr_Position < r->gmr_Capacity) {
    const uint8_t c = r->gmr_Buffer[r->gmr_Position];
    if (c == '\n') {
      line_end = true;
      break;
    }
    buffer[i++] = static_cast<char>(c);
    ++r->gmr_Position;
  }
  if (line_end && i < limit) {
    buffer[i++] = '\n';
    ++r->gmr_Position;
  }
  buffer[i] = '\0';
  if (!line_end && i < limit) {
    r->gmr_EndFlag = 1;  // the buffer ran out before the line did
    return nullptr;
  }
  return buffer;
}

int32_t gio_mem_puts(const char* text, void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return -1;
  if (text == nullptr) {
    fail(r, GIO_EINVAL);
    return -1;
  }
  const uint64_t length = std::strlen(text);
  const uint64_t room = r->gmr_Capacity - r->gmr_Position;
  const uint64_t n = length < room ? length : room;
  std::memcpy(r->gmr_Buffer + r->gmr_Position, text, n);
  r->gmr_Position += n;
  if (length >= room) {
    r->gmr_EndFlag = 1;
    return -1;
  }
  return 0;
}

int32_t gio_mem_getc(void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return -1;
  const uint8_t c = r->gmr_Buffer[r->gmr_Position++];
  if (r->gmr_Position == r->gmr_Capacity) r->gmr_EndFlag = 1;
  return c;
}

int32_t gio_mem_putc(int32_t c, void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return -1;
  r->gmr_Buffer[r->gmr_Position++] = static_cast<uint8_t>(c);
  if (r->gmr_Position == r->gmr_Capacity) r->gmr_EndFlag = 1;
  return c;
}

const char* gio_mem_get_name(void* impl, uint32_t* kind_out) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr) return nullptr;
  if (kind_out == nullptr) {
    fail(r, GIO_EINVAL);
    return nullptr;
  }
  // A memory stream has no name.
  r->gmr_ErrorCode = GIO_ENOSYS;
  r->gmr_ErrorFlag = 1;
  *kind_out = GIO_NAME_OPAQUE;
  return nullptr;
}

bool gio_mem_direct(void* impl, const uint8_t** data_out, uint64_t* length_out) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return false;
  if (data_out == nullptr || length_out == nullptr) {
    fail(r, GIO_EINVAL);
    return false;
  }
  *data_out = r->gmr_Buffer + r->gmr_Position;
  *length_out = r->gmr_Capacity - r->gmr_Position;
  return true;
}

int32_t gio_mem_vprintf(void* impl, const char* format, va_list args) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr || at_end(r)) return -1;
  if (format == nullptr) {
    fail(r, GIO_EINVAL);
    return -1;
  }
  // A stale errno from earlier work must not become the stream's code.
  errno = 0;
  const int64_t n = GUT_vsnprintf(reinterpret_cast<char*>(r->gmr_Buffer + r->gmr_Position),
                                  r->gmr_Capacity - r->gmr_Position, format, args);
  r->gmr_ErrorCode = static_cast<uint32_t>(GIO_errno_code(errno));
  if (n < 0) return -1;
  r->gmr_Position += static_cast<uint64_t>(n);
  return static_cast<int32_t>(n);
}

void gio_mem_clearerr(void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr) return;
  r->gmr_ErrorCode = 0;
  r->gmr_EndFlag = 0;
}

int32_t gio_mem_eof(void* impl) {
  GIO_MemRecord* r = checked(impl);
  return r == nullptr ? -1 : static_cast<int32_t>(r->gmr_EndFlag);
}

int32_t gio_mem_error(void* impl) {
  GIO_MemRecord* r = checked(impl);
  return r == nullptr ? -1 : static_cast<int32_t>(r->gmr_ErrorFlag);
}

int32_t gio_mem_errcode(void* impl) {
  GIO_MemRecord* r = checked(impl);
  return r == nullptr ? -1 : static_cast<int32_t>(r->gmr_ErrorCode);
}

int64_t gio_mem_size(void* impl) {
  GIO_MemRecord* r = checked(impl);
  return r == nullptr ? -1 : static_cast<int64_t>(r->gmr_Capacity);
}

int32_t release(GIO_MemRecord* r) {
  GMM_free(r->gmr_Allocator, r->gmr_Stream);
  return 0;
}

int32_t gio_mem_close(void* impl) {
  GIO_MemRecord* r = checked(impl);
  return r == nullptr ? GIO_EBADF : release(r);
}

// ---- flush buffer ---------------------------------------------------------------------

GIO_FlushBufRecord* flush_record(GIO_MemRecord* r) {
  return reinterpret_cast<GIO_FlushBufRecord*>(r);
}

// Hands used bytes of the buffer to the callback; on refusal stores the code that the
// engine maps to an output failure.
bool hand_over(GIO_FlushBufRecord* f, uint64_t used, GIO_FlushRecord* out) {
  *out = {f->gfb_Mem.gmr_Buffer, f->gfb_Mem.gmr_Capacity, used, f->gfb_UserData};
  if (f->gfb_Callback(out) != 0) return true;
  f->gfb_Mem.gmr_ErrorCode = kGioErrFlushRefused;
  return false;
}

// Takes the buffer the callback handed back. A buffer without room could never be
// filled (the rest of the write would go round for ever): the write fails as refused,
// and the stream is left with no room, so later writes fail and close still releases.
bool take_back(GIO_FlushBufRecord* f, const GIO_FlushRecord& rec) {
  GIO_MemRecord& r = f->gfb_Mem;
  r.gmr_Position = 0;
  if (rec.gfr_Buffer == nullptr || rec.gfr_Capacity == 0) {
    r.gmr_Capacity = 0;
    r.gmr_ErrorCode = kGioErrFlushRefused;
    return false;
  }
  r.gmr_Buffer = rec.gfr_Buffer;
  r.gmr_Capacity = rec.gfr_Capacity;
  return true;
}

// A full buffer (after a seek to its end) is handed over by the next write like any
// other: the stream never stops at its end. Only a stream left without room fails.
uint64_t gio_flushbuf_write(const void* data, uint64_t size, uint64_t count, void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr) return 0;
  if (r->gmr_Capacity == 0) return fail(r, kGioErrFlushRefused);
  if (data == nullptr || size == 0 || count == 0) return fail(r, GIO_EINVAL);
  uint64_t total;
  if (__builtin_mul_overflow(size, count, &total)) return fail(r, GIO_EINVAL);
  if (total < r->gmr_Capacity - r->gmr_Position) {
    std::memcpy(r->gmr_Buffer + r->gmr_Position, data, total);
    r->gmr_Position += total;
    return count;
  }
  GIO_FlushBufRecord* f = flush_record(r);
  const auto* src = static_cast<const uint8_t*>(data);
  const uint64_t first = r->gmr_Capacity - r->gmr_Position;
  std::memcpy(r->gmr_Buffer + r->gmr_Position, src, first);
  GIO_FlushRecord rec;
  // Refused: the bytes that were pending stay pending, the position does not move.
  if (!hand_over(f, r->gmr_Capacity, &rec)) return 0;
  if (!take_back(f, rec)) return 0;
  src += first;
  uint64_t rest = total - first;
  while (rest >= r->gmr_Capacity) {
    const uint64_t chunk = r->gmr_Capacity;
    std::memcpy(r->gmr_Buffer, src, chunk);
    if (!hand_over(f, chunk, &rec)) return 0;
    if (!take_back(f, rec)) return 0;
    src += chunk;
    rest -= chunk;
  }
  std::memcpy(r->gmr_Buffer, src, rest);
  r->gmr_Position = rest;
  return count;
}

// Text goes through the write path, so that a line reaching the buffer's end hands
// the buffer over instead of stopping there.
int32_t gio_flushbuf_puts(const char* text, void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr) return -1;
  if (text == nullptr) {
    fail(r, GIO_EINVAL);
    return -1;
  }
  const uint64_t length = std::strlen(text);
  if (length == 0) return 0;
  return gio_flushbuf_write(text, 1, length, impl) == length ? 0 : -1;
}

int32_t gio_flushbuf_putc(int32_t c, void* impl) {
  const auto byte = static_cast<uint8_t>(c);
  return gio_flushbuf_write(&byte, 1, 1, impl) == 1 ? c : -1;
}

int32_t gio_flushbuf_flush(void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr) return 1;
  GIO_FlushBufRecord* f = flush_record(r);
  if (f->gfb_FlushOnRequest == 0 || r->gmr_Position == 0) return 0;
  GIO_FlushRecord rec;
  if (!hand_over(f, r->gmr_Position, &rec)) return 1;
  r->gmr_Position = 0;
  return 0;
}

int32_t gio_flushbuf_close(void* impl) {
  GIO_MemRecord* r = checked(impl);
  if (r == nullptr) return GIO_EBADF;
  if (r->gmr_Position > 0) {
    GIO_FlushRecord rec;
    // The stream stays open, bytes and all, so that nothing accepted is lost.
    if (!hand_over(flush_record(r), r->gmr_Position, &rec)) return GIO_ERR_OTHER;
    r->gmr_Position = 0;
  }
  return release(r);
}

constexpr GIO_StreamOps kFixedOps = {
    gio_mem_read,    gio_mem_write,  gio_mem_seek,     gio_mem_tell,    gio_mem_seek64,
    gio_mem_tell64,  gio_mem_flush,  gio_mem_gets,     gio_mem_puts,    gio_mem_getc,
    gio_mem_putc,    gio_mem_get_name, gio_mem_direct, gio_mem_vprintf, gio_mem_clearerr,
    gio_mem_eof,     gio_mem_error,  gio_mem_errcode,  gio_mem_size,    gio_mem_close,
};

constexpr GIO_StreamOps kFlushOps = {
    gio_mem_read,    gio_flushbuf_write, gio_mem_seek,     gio_mem_tell,    gio_mem_seek64,
    gio_mem_tell64,  gio_flushbuf_flush, gio_mem_gets,     gio_flushbuf_puts, gio_mem_getc,
    gio_flushbuf_putc, gio_mem_get_name, gio_mem_direct,   gio_mem_vprintf, gio_mem_clearerr,
    gio_mem_eof,     gio_mem_error,      gio_mem_errcode,  gio_mem_size,    gio_flushbuf_close,
};

// The common part of both opens; the record is the first part of the kind's own.
int32_t open_memory(uint8_t* buffer, uint64_t size, GMM_Inst* gmm, GIO_Stream** out,
                    uint64_t record_size, const GIO_StreamOps* ops, GIO_MemRecord** record) {
  if (out != nullptr) *out = nullptr;
  if (buffer == nullptr || gmm == nullptr || out == nullptr || size == 0) return GIO_EINVAL;
  GIO_Stream* stream = gio_stream_alloc(gmm, record_size, ops, GIO_FLAG_MEMORY);
  if (stream == nullptr) return GIO_ENOMEM;
  auto* r = static_cast<GIO_MemRecord*>(stream->gs_Impl);
  gio_mem_init(buffer, size, r, gmm);
  r->gmr_Stream = stream;
  *record = r;
  *out = stream;
  return GIO_OK;
}

}  // namespace

int32_t gio_mem_init(uint8_t* buffer, uint64_t size, GIO_MemRecord* record, GMM_Inst* gmm) {
  if (buffer == nullptr || record == nullptr || gmm == nullptr || size == 0) return GIO_EINVAL;
  record->gmr_Kind = kGioMemKind;
  record->gmr_Allocator = gmm;
  record->gmr_Buffer = buffer;
  record->gmr_Capacity = size;
  record->gmr_Position = 0;
  record->gmr_ErrorCode = 0;
  record->gmr_EndFlag = 0;
  record->gmr_ErrorFlag = 0;
  return GIO_OK;
}

int32_t GIO_stream_open_buffer(uint8_t* buffer, uint64_t size, GMM_Inst* gmm, GIO_Stream** out) {
  GIO_MemRecord* r = nullptr;
  return open_memory(buffer, size, gmm, out, sizeof(GIO_MemRecord), &kFixedOps, &r);
}

int32_t GIO_stream_open_flush_buffer(uint8_t* buffer, uint32_t size, GIO_FlushCallback callback,
                                     uint64_t user_data, GMM_Inst* gmm, uint8_t flush_on_request,
                                     GIO_Stream** out) {
  // Without a callback the first full buffer would have nowhere to go.
  if (callback == nullptr) {
    if (out != nullptr) *out = nullptr;
    return GIO_EINVAL;
  }
  GIO_MemRecord* r = nullptr;
  const int32_t code =
      open_memory(buffer, size, gmm, out, sizeof(GIO_FlushBufRecord), &kFlushOps, &r);
  if (code != GIO_OK) return code;
  GIO_FlushBufRecord* f = flush_record(r);
  f->gfb_Callback = callback;
  f->gfb_UserData = user_data;
  f->gfb_FlushOnRequest = flush_on_request;
  return GIO_OK;
}
