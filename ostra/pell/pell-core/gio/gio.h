// GIO: the engine's stream layer. A stream is a small descriptor whose third word
// points to a table of 20 operations; every operation receives the descriptor's first
// word (the kind's own record), not the descriptor. File streams live here; other
// kinds (memory, URL) add their own open functions and tables in files of their own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct GMM_Inst;

// GIO result codes: the Windows runtime's errno numbers, plus GIO's own.
enum : int32_t {
  GIO_OK = 0,
  GIO_ENOENT = 2,
  GIO_EBADF = 9,          // missing or wrong stream record
  GIO_ENOMEM = 12,        // exhausted allocator
  GIO_EACCES = 13,        // refused access
  GIO_EFAULT = 14,
  GIO_EINVAL = 22,        // bad argument
  GIO_ENFILE = 23,
  GIO_EMFILE = 24,
  GIO_EFBIG = 27,
  GIO_ENOSPC = 28,
  GIO_ERANGE = 34,
  GIO_ENAMETOOLONG = 38,  // a name that cannot be used (the runtime's number, not Linux')
  GIO_ENOSYS = 40,        // an operation the stream kind does not offer (likewise)
  GIO_ERR_LOG = 1000,     // a failed lock or write of the logger
  GIO_ERR_OS = 1001,      // a failed operating-system call that gives no errno
  GIO_ERR_OTHER = 1002,   // any other errno
};

// Stream flag bits.
enum : uint32_t {
  GIO_FLAG_FORWARD_ONLY = 2,  // seeks may not go backwards
  GIO_FLAG_MEMORY = 4,        // carried by memory streams; nothing consults it
};

// Name kinds answered by get_name.
enum GIO_NameKind : uint32_t {
  GIO_NAME_WINDOWS = 0,  // separator backslash
  GIO_NAME_COLON = 1,
  GIO_NAME_SLASH = 2,
  GIO_NAME_URI = 3,
  GIO_NAME_OPAQUE = 4,   // local name without separator (file streams)
};

// Mode indices of GIO_stream_open_file; the text flag (0 binary, 1 text) picks the variant.
enum : uint32_t {
  GIO_MODE_READ = 0,
  GIO_MODE_WRITE = 1,
  GIO_MODE_APPEND = 2,
  GIO_MODE_READ_UPDATE = 3,
  GIO_MODE_WRITE_UPDATE = 4,
  GIO_MODE_APPEND_UPDATE = 5,
  GIO_MODE_COUNT = 6,
};

// The 20 operations of a stream kind, in slot order. `impl` is the kind's record.
struct GIO_StreamOps {
  uint64_t (*gso_Read)(void* data, uint64_t size, uint64_t count, void* impl);               // 0: items read
  uint64_t (*gso_Write)(const void* data, uint64_t size, uint64_t count, void* impl);        // 1: items written; short = failure
  int32_t (*gso_Seek)(void* impl, int32_t offset, int32_t origin);                           // 2: 0 or -1 (origin 0 start, 1 current, 2 end)
  int32_t (*gso_Tell)(void* impl);                                                           // 3: position or -1
  int32_t (*gso_Seek64)(void* impl, int64_t offset, int32_t origin);                         // 4: 0 or -1
  int64_t (*gso_Tell64)(void* impl);                                                         // 5: position or -1
  int32_t (*gso_Flush)(void* impl);                                                          // 6: 0 or a failure value
  char* (*gso_Gets)(char* buffer, int32_t size, void* impl);                                 // 7: buffer or null
  int32_t (*gso_Puts)(const char* text, void* impl);                                         // 8: >= 0 or -1
  int32_t (*gso_Getc)(void* impl);                                                           // 9: byte or -1
  int32_t (*gso_Putc)(int32_t c, void* impl);                                                // 10: c or -1
  const char* (*gso_GetName)(void* impl, uint32_t* kind_out);                                // 11: name or null
  bool (*gso_Direct)(void* impl, const uint8_t** data_out, uint64_t* length_out);            // 12: unread rest in place
  int32_t (*gso_Vprintf)(void* impl, const char* format, va_list args);                      // 13: characters or -1
  void (*gso_Clearerr)(void* impl);                                                          // 14
  int32_t (*gso_Eof)(void* impl);                                                            // 15: nonzero at the end
  int32_t (*gso_Error)(void* impl);                                                          // 16: nonzero after an error
  int32_t (*gso_Errcode)(void* impl);                                                        // 17: code of the last failure
  int64_t (*gso_Size)(void* impl);                                                           // 18: bytes or -1
  int32_t (*gso_Close)(void* impl);                                                          // 19: code; the stream is released
};
static_assert(sizeof(GIO_StreamOps) == 20 * sizeof(void*));

// The stream descriptor.
struct GIO_Stream {
  void* gs_Impl;               // the kind's record, passed to every operation
  uint32_t gs_Flags;           // GIO_FLAG_*
  const GIO_StreamOps* gs_Ops;
};
static_assert(offsetof(GIO_Stream, gs_Impl) == 0);
static_assert(offsetof(GIO_Stream, gs_Flags) == 8);
static_assert(offsetof(GIO_Stream, gs_Ops) == 16);
static_assert(sizeof(GIO_Stream) == 24);

// The predefined streams over the process's standard input, output and error (flags
// 2, 2 and 0). They work once GIO_std_streams_init has run; before, every operation
// answers as for a bad record (errno 9).
extern GIO_Stream* const GIO_std_in;
extern GIO_Stream* const GIO_std_out;
extern GIO_Stream* const GIO_std_err;

// Fills the three predefined stream records; runs its body once per process, from any thread.
void GIO_std_streams_init();

// The errno rule: the Windows runtime's errno numbers GIO passes on (0, 2, 9, 12, 13,
// 14, 22, 23, 24, 27, 28, 34, 38, 40) for the host's errno value; Linux' ENAMETOOLONG
// gives 38 and ENOSYS 40; every other value gives 1002.
int32_t GIO_errno_code(int host_errno);

// Opens a file stream over `path` (UTF-8) with mode index 0..5 and text flag 0/1
// ("rb", "r", "wb", "w", "ab", "a", "r+b", "r+", "w+b", "w+", "a+b", "a+"). Returns 0
// and the stream in *out (flags 0), or a code with *out null and nothing allocated:
// 22 bad argument, 12 no memory, 38 malformed UTF-8, else the errno rule's code.
int32_t GIO_stream_open_file(const char* path, uint32_t mode, uint32_t text, GMM_Inst* gmm,
                             GIO_Stream** out);

// Reopens the stream's file in place with a new mode and, when `path` is given, a new
// path. 0 on success; 22 bad argument, 9 not a file stream this layer opened, 12 no
// memory, else the reopen rule's code (errno 2 or 20 give 2; 9, 13, 22, 23, 24, 28, 38
// as they stand; anything else 1002).
int32_t GIO_stream_reopen(const char* path, uint32_t mode, uint32_t text, GIO_Stream* stream);

// Formatted output through the stream's vprintf operation; its result (-1 on failure).
int32_t GIO_printf(GIO_Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t GIO_vprintf(GIO_Stream* stream, const char* format, va_list args);

// Calls through the descriptor, as the engine names them in its messages ("GIO_write").
inline uint64_t GIO_read(GIO_Stream* s, void* data, uint64_t size, uint64_t count) {
  return s->gs_Ops->gso_Read(data, size, count, s->gs_Impl);
}
inline uint64_t GIO_write(GIO_Stream* s, const void* data, uint64_t size, uint64_t count) {
  return s->gs_Ops->gso_Write(data, size, count, s->gs_Impl);
}
inline int32_t GIO_flush(GIO_Stream* s) { return s->gs_Ops->gso_Flush(s->gs_Impl); }
inline int32_t GIO_errcode(GIO_Stream* s) { return s->gs_Ops->gso_Errcode(s->gs_Impl); }
inline void GIO_clearerr(GIO_Stream* s) { s->gs_Ops->gso_Clearerr(s->gs_Impl); }
inline int32_t GIO_close(GIO_Stream* s) { return s->gs_Ops->gso_Close(s->gs_Impl); }

// For stream kinds: one allocation from `gmm` (channel 0) holding the descriptor, then
// `impl_size` zeroed bytes of the kind's record, then a private copy of `ops`. The
// descriptor's first word points at the record, its third at the copy. Null when the
// allocator refuses. Release the whole object with GMM_free on the returned pointer.
GIO_Stream* gio_stream_alloc(GMM_Inst* gmm, size_t impl_size, const GIO_StreamOps* ops,
                             uint32_t flags);

// Forward-only positioning test shared by the kinds: false (errno set to EINVAL) when
// `flags` forbid moving from `current` to `offset` relative to `origin`.
bool gio_forward_only_allows(uint32_t flags, int64_t offset, int32_t origin, int64_t current);
