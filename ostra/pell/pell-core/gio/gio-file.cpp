// File streams and the predefined standard streams.
#include "ostra/pell/pell-core/gio/gio-file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "ostra/pell/pell-core/gio/gio-priv.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gsi.h"

namespace {

// Runtime mode strings by mode index * 2 + text flag.
constexpr const char* kModeStrings[GIO_MODE_COUNT * 2] = {
    "rb", "r", "wb", "w", "ab", "a", "r+b", "r+", "w+b", "w+", "a+b", "a+",
};

// Gate for the operations that touch the runtime file. A null record, a state beyond the two known
// ones or a null file gives null with errno EBADF, so the callers just return their own failure
// value and file_errcode can still tell the reason. A null file is what a failed open, a close or
// a standard record not yet filled leaves behind.
GIO_FileRecord* usable(void* impl) {
  auto* r = static_cast<GIO_FileRecord*>(impl);
  if (r == nullptr || r->gfr_State > GIO_FILE_PREDEFINED || r->gfr_File == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  return r;
}

// Both append modes write at the end whatever the current position is, so file_write moves there
// before each write.
bool appends(const GIO_FileRecord* r) {
  return r->gfr_ModeIndex == GIO_MODE_APPEND || r->gfr_ModeIndex == GIO_MODE_APPEND_UPDATE;
}

// A record not yet tied to a stream reads as having no flags, which makes seek_common skip the
// forward-only check.
uint32_t stream_flags(const GIO_FileRecord* r) {
  return r->gfr_Stream != nullptr ? r->gfr_Stream->gs_Flags : 0;
}

// For use after a step that has already failed: an errno of 0 must not turn into a success code,
// so it becomes GIO_ERR_OTHER.
int32_t code_or_other(int host_errno) {
  return host_errno == 0 ? GIO_ERR_OTHER : GIO_errno_code(host_errno);
}

// Counts whole items as fread does, so a short count can mean end of file or an error; file_eof
// and file_error tell them apart. A zero size or count is refused with EINVAL and not treated as
// an empty read.
uint64_t file_read(void* data, uint64_t size, uint64_t count, void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return 0;
  if (data == nullptr || size == 0 || count == 0) {
    errno = EINVAL;
    return 0;
  }
  return std::fread(data, size, count, r->gfr_File);
}

uint64_t file_write(const void* data, uint64_t size, uint64_t count, void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return 0;
  if (data == nullptr || size == 0 || count == 0) {
    errno = EINVAL;
    return 0;
  }
  // In the update mode the caller may have been reading elsewhere. The seek goes to the end and
  // also provides the repositioning that C requires between a read and a following write on one
  // stream. If it fails, nothing is written.
  if (appends(r) && fseeko(r->gfr_File, 0, SEEK_END) != 0) return 0;
  return std::fwrite(data, size, count, r->gfr_File);
}

// Shared by both seek slots; the 32-bit offset is simply widened. Whatever nonzero value fseeko
// might give is reduced to -1.
int32_t seek_common(void* impl, int64_t offset, int32_t origin) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  const uint32_t flags = stream_flags(r);
  if ((flags & GIO_FLAG_FORWARD_ONLY) != 0) {
    // The current position is fetched for origin 0 (SEEK_SET) alone, where the offset is absolute
    // and has to be compared with it. The other origins pass 0.
    const int64_t current = origin == 0 ? static_cast<int64_t>(ftello(r->gfr_File)) : 0;
    if (!gio_forward_only_allows(flags, offset, origin, current)) return -1;
  }
  return fseeko(r->gfr_File, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int32_t file_seek(void* impl, int32_t offset, int32_t origin) {
  return seek_common(impl, offset, origin);
}

int32_t file_seek64(void* impl, int64_t offset, int32_t origin) {
  return seek_common(impl, offset, origin);
}

int32_t file_tell(void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  const off_t at = ftello(r->gfr_File);
  // A position of 2147483648 gives -1 here, while file_tell64 returns it unchanged.
  if (at < 0) return -1;
  // The 32-bit tell cannot name a position past 2^31 - 1.
  if (at > INT32_MAX) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int32_t>(at);
}

int64_t file_tell64(void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  return static_cast<int64_t>(ftello(r->gfr_File));
}

int32_t file_flush(void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  return std::fflush(r->gfr_File) == 0 ? 0 : -1;
}

// Reads at most size - 1 bytes through fgets and keeps the line end. In text mode a CRLF becomes a
// single '\n', even when the buffer boundary falls between the two characters. Null means end of
// file, a read error or a bad argument.
char* file_gets(char* buffer, int32_t size, void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return nullptr;
  // A size of 0 leaves no room even for the terminator.
  if (buffer == nullptr || size <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  char* line = std::fgets(buffer, size, r->gfr_File);
  if (line != nullptr && r->gfr_Text != 0) {
    // Text mode on this host keeps CRLF line ends; drop the '\r' as the Windows runtime does.
    const size_t n = std::strlen(line);
    // For "ab\r\n", n is 4: index 2 becomes '\n' and index 3 the terminator, leaving "ab\n".
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line[n - 2] = '\n';
      line[n - 1] = '\0';
    } else if (n >= 1 && line[n - 1] == '\r') {
      // The buffer ended between the '\r' and its '\n': the pair is one line end.
      const int next = std::fgetc(r->gfr_File);
      // With a size of 5 and "abc\r\n" in the file, fgets stops after the '\r'. The '\n' is
      // consumed here and takes its place, so the next call starts on the next line and does not
      // see an empty one.
      if (next == '\n') {
        line[n - 1] = '\n';
      } else if (next != EOF) {
        // A lone '\r' is data and stays in the line. The byte read ahead goes back for the next
        // read; C guarantees room for one such byte.
        std::ungetc(next, r->gfr_File);
      }
    }
  }
  return line;
}

int32_t file_puts(const char* text, void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  if (text == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return std::fputs(text, r->gfr_File) >= 0 ? 0 : -1;
}

// Bytes come back as 0 to 255, so -1 cannot be mistaken for data.
int32_t file_getc(void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  const int c = std::fgetc(r->gfr_File);
  return c == EOF ? -1 : c;
}

// fputc writes the low byte and returns it as an unsigned value: passing 0x141 writes 0x41 and
// answers 65.
int32_t file_putc(int32_t c, void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  const int written = std::fputc(c, r->gfr_File);
  return written == EOF ? -1 : written;
}

// The pointer is the record's own copy, not the caller's to free, and it dies with a close or a
// reopen under a new path. A predefined stream has no name: the result is null although the kind
// has been written.
const char* file_get_name(void* impl, uint32_t* kind_out) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return nullptr;
  if (kind_out == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  *kind_out = GIO_NAME_OPAQUE;
  return r->gfr_Name;
}

bool file_direct(void*, const uint8_t**, uint64_t*) {
  errno = ENOSYS;  // not offered by file streams; the errno rule answers 40
  return false;
}

int32_t file_vprintf(void* impl, const char* format, va_list args) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int n = std::vfprintf(r->gfr_File, format, args);
  return n < 0 ? -1 : n;
}

void file_clearerr(void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return;
  std::clearerr(r->gfr_File);
  // errno goes with the stream flags, because file_errcode reads errno and would otherwise go on
  // reporting the old failure.
  errno = 0;
}

// Three answers: -1 for an unusable record, 1 once a read has hit the end, 0 otherwise. Standing
// at the end without having tried to read still gives 0.
int32_t file_eof(void* impl) {
  GIO_FileRecord* r = usable(impl);
  return r == nullptr ? -1 : (std::feof(r->gfr_File) != 0 ? 1 : 0);
}

int32_t file_error(void* impl) {
  GIO_FileRecord* r = usable(impl);
  return r == nullptr ? -1 : (std::ferror(r->gfr_File) != 0 ? 1 : 0);
}

// The thread's errno, whatever the record: ask right after the failing call.
int32_t file_errcode(void*) { return GIO_errno_code(errno); }

// Asks the host about the open descriptor, so bytes still waiting in the runtime's buffer are not
// counted until file_flush has run.
int64_t file_size(void* impl) {
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return -1;
  struct stat st;
  if (fstat(fileno(r->gfr_File), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Releases the name copy and the stream object of an opened record.
bool release_stream(GIO_FileRecord* r) {
  // The record lives in the same block as its stream, so both pointers are copied out first and
  // the stream is freed last; r is dangling after that.
  GMM_Inst* gmm = r->gfr_Gmm;
  GIO_Stream* stream = r->gfr_Stream;
  if (gmm == nullptr || stream == nullptr) return false;
  GMM_free(gmm, r->gfr_Name);
  GMM_free(gmm, stream);
  return true;
}

// Closes an opened stream and frees its name, record and stream object, so the caller's stream
// pointer is dead afterwards. A predefined stream answers GIO_OK and stays open. errno is zeroed
// on entry because the result is read from it and not from fclose.
int32_t file_close(void* impl) {
  errno = 0;
  GIO_FileRecord* r = usable(impl);
  if (r == nullptr) return GIO_EBADF;
  if (r->gfr_State == GIO_FILE_PREDEFINED) return GIO_OK;
  std::fclose(r->gfr_File);
  // If release_stream finds no allocator or stream, the record survives; the null file makes
  // usable refuse later calls on it.
  r->gfr_File = nullptr;
  // Taken before the frees, which could change errno.
  const int closed_errno = errno;
  if (!release_stream(r)) return GIO_EBADF;
  return GIO_errno_code(closed_errno);
}

// Walks the path by whole sequences: ASCII bytes advance by one, C3 A9 by two. The first malformed
// sequence ends the scan with false. The unit count is a by-product not needed here.
bool path_is_wellformed(const char* path) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  while (*p != 0) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    uint32_t units = 0;
    const uint32_t n = gio_utf8_sequence(p, &units);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// The three predefined streams share the file table; their records are filled once.
GIO_FileRecord g_std_records[3];
// Input and output are marked forward-only, so seek_common checks their seeks; the error stream
// has no flags and goes straight to fseeko. Until GIO_std_streams_init runs, the records are all
// zero: their null file makes usable answer EBADF.
GIO_Stream g_std_streams[3] = {
    {&g_std_records[0], GIO_FLAG_FORWARD_ONLY, &GIO_file_ops},
    {&g_std_records[1], GIO_FLAG_FORWARD_ONLY, &GIO_file_ops},
    {&g_std_records[2], 0, &GIO_file_ops},
};
// Guards the filling of the records, so concurrent first callers wait until all three are
// complete.
std::once_flag g_std_once;

}  // namespace

// The initializers are positional and must follow the slot order of GIO_StreamOps. Several
// neighbours share a signature, file_eof and file_error for one, so a swap would compile
// unnoticed.
const GIO_StreamOps GIO_file_ops = {
    file_read,  file_write,    file_seek,     file_tell,   file_seek64,   file_tell64, file_flush,
    file_gets,  file_puts,     file_getc,     file_putc,   file_get_name, file_direct, file_vprintf,
    file_clearerr, file_eof,   file_error,    file_errcode, file_size,    file_close,
};

GIO_Stream* const GIO_std_in = &g_std_streams[0];
GIO_Stream* const GIO_std_out = &g_std_streams[1];
GIO_Stream* const GIO_std_err = &g_std_streams[2];

// Must run before the standard streams are used; repeated calls cost nothing more.
void GIO_std_streams_init() {
  std::call_once(g_std_once, [] {
    FILE* const files[3] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; ++i) {
      // The entries follow the order of g_std_streams. There is no allocator and no name, since
      // nothing here is ever freed. Mode index 0 keeps appends false, so writes do not try to
      // seek, and text flag 1 makes line reads drop the '\r' of a CRLF.
      g_std_records[i] = GIO_FileRecord{GIO_FILE_PREDEFINED, nullptr, &g_std_streams[i], files[i],
                                        nullptr, GIO_NAME_OPAQUE, 0, 1};
    }
  });
}

namespace {

// fopen that refuses a directory with EACCES, as the Windows runtime does: this host
// opens one for reading and says EISDIR for writing.
FILE* open_host_file(const char* path, const char* mode) {
  FILE* file = std::fopen(path, mode);
  if (file == nullptr) {
    if (errno == EISDIR) errno = EACCES;
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    // Set after fclose, which may itself change errno.
    errno = EACCES;
    return nullptr;
  }
  return file;
}

}  // namespace

// Fills a record in an order that keeps undoing simple: the name block is allocated before the
// file is opened, so running out of memory never leaves a file to close. gfr_Stream is left to the
// caller.
int32_t gio_file_open(const char* path, uint32_t mode, uint32_t text, GIO_FileRecord* record,
                      GMM_Inst* gmm) {
  // The bounds on mode and text also keep the index into kModeStrings inside its twelve entries.
  if (path == nullptr || record == nullptr || gmm == nullptr || mode >= GIO_MODE_COUNT || text >= 2) {
    return GIO_EINVAL;
  }
  record->gfr_File = nullptr;
  record->gfr_Name = nullptr;
  const size_t length = std::strlen(path);
  auto* name = static_cast<char*>(GMM_alloc(gmm, length + 1, 0));
  if (name == nullptr) return GIO_ENOMEM;
  if (!path_is_wellformed(path)) {
    GMM_free(gmm, name);
    return GIO_ENAMETOOLONG;
  }
  // This host's file names are UTF-8 bytes: a well-formed path opens as it stands,
  // whether or not it holds characters beyond ASCII.
  errno = 0;
  // Mode 4 with text 1 gives index 9, "w+".
  FILE* file = open_host_file(path, kModeStrings[mode * 2 + text]);
  if (file == nullptr) {
    const int open_errno = errno;
    GMM_free(gmm, name);
    // A failed open never answers 0: without an errno it is 1002.
    return code_or_other(open_errno);
  }
  std::memcpy(name, path, length + 1);
  record->gfr_File = file;
  record->gfr_Name = name;
  record->gfr_NameKind = GIO_NAME_OPAQUE;
  record->gfr_State = GIO_FILE_OPENED;
  record->gfr_Gmm = gmm;
  record->gfr_ModeIndex = mode;
  record->gfr_Text = text;
  // Plain append starts at the end, so a tell before the first write already gives the file's
  // length. Append with update starts at the beginning for reading, and file_write moves to the
  // end by itself. A target that cannot seek, such as a pipe, is refused here.
  if (mode == GIO_MODE_APPEND || mode == GIO_MODE_APPEND_UPDATE) {
    errno = 0;
    const int whence = mode == GIO_MODE_APPEND ? SEEK_END : SEEK_SET;
    if (fseeko(file, 0, whence) != 0) {
      const int seek_errno = errno;
      std::fclose(file);
      GMM_free(gmm, name);
      record->gfr_File = nullptr;
      record->gfr_Name = nullptr;
      return code_or_other(seek_errno);
    }
  }
  return GIO_OK;
}

// On success the caller owns *out and gives it back through the close operation. Once out is known
// to be non-null it is cleared, so every failure leaves it null.
int32_t GIO_stream_open_file(const char* path, uint32_t mode, uint32_t text, GMM_Inst* gmm,
                             GIO_Stream** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || gmm == nullptr || out == nullptr || mode >= GIO_MODE_COUNT || text >= 2) {
    return GIO_EINVAL;
  }
  GIO_Stream* stream = gio_stream_alloc(gmm, sizeof(GIO_FileRecord), &GIO_file_ops, 0);
  if (stream == nullptr) return GIO_ENOMEM;
  auto* record = static_cast<GIO_FileRecord*>(stream->gs_Impl);
  // The back pointer is needed by stream_flags and, at close, by release_stream.
  record->gfr_Stream = stream;
  const int32_t code = gio_file_open(path, mode, text, record, gmm);
  if (code != GIO_OK) {
    // gio_file_open has already freed its name copy, so the block holding stream and record is all
    // that remains.
    GMM_free(gmm, stream);
    return code;
  }
  *out = stream;
  return GIO_OK;
}

namespace {

// Reopen reports a narrower set of codes than open: a bad path component counts as not found, the
// listed codes pass through, and anything else becomes GIO_ERR_OTHER.
int32_t reopen_code(int host_errno) {
  switch (gio_windows_errno(host_errno)) {
    case GIO_ENOENT: case ENOTDIR:
      return GIO_ENOENT;
    case GIO_EBADF: case GIO_EACCES: case GIO_EINVAL: case GIO_ENFILE: case GIO_EMFILE:
    case GIO_ENOSPC: case GIO_ENAMETOOLONG:
      return gio_windows_errno(host_errno);
    default:
      return GIO_ERR_OTHER;
  }
}

}  // namespace

// Points an opened stream at another file, or with a null path at the same file in another mode.
// The stream object and its record stay where they are, so pointers to them remain valid.
// Predefined streams are refused with GIO_EBADF. On success the caller's errno is restored.
int32_t GIO_stream_reopen(const char* path, uint32_t mode, uint32_t text, GIO_Stream* stream) {
  const int saved_errno = errno;
  if (stream == nullptr || mode >= GIO_MODE_COUNT || text >= 2) return GIO_EINVAL;
  auto* r = static_cast<GIO_FileRecord*>(stream->gs_Impl);
  if (r == nullptr || r->gfr_State != GIO_FILE_OPENED || r->gfr_File == nullptr) return GIO_EBADF;
  char* new_name = nullptr;
  if (path != nullptr && r->gfr_Gmm != nullptr) {
    const size_t length = std::strlen(path);
    new_name = static_cast<char*>(GMM_alloc(r->gfr_Gmm, length + 1, 0));
    if (new_name == nullptr) return GIO_ENOMEM;
    std::memcpy(new_name, path, length + 1);
  }
  const char* use = path != nullptr ? path : r->gfr_Name;
  // Open the new file before the old one goes: a refused reopen leaves the stream as it was.
  errno = 0;
  FILE* file = use != nullptr ? open_host_file(use, kModeStrings[mode * 2 + text]) : nullptr;
  if (file == nullptr) {
    const int reopen_errno = errno;
    GMM_free(r->gfr_Gmm, new_name);
    // Also reached when there is neither a path nor a stored name, in which case no open was
    // tried.
    if (reopen_errno == 0) {
      errno = saved_errno;
      return GIO_ERR_OTHER;
    }
    return reopen_code(reopen_errno);
  }
  std::fclose(r->gfr_File);
  r->gfr_File = file;
  if (new_name != nullptr) {
    // The path may be the pointer file_get_name handed out. It has been copied and opened by now,
    // so the old name can go.
    GMM_free(r->gfr_Gmm, r->gfr_Name);
    r->gfr_Name = new_name;
  }
  errno = saved_errno;
  r->gfr_ModeIndex = mode;
  r->gfr_Text = text;
  return GIO_OK;
}

// Returns the byte length of the sequence at p, or 0 with units untouched when it is malformed.
// Units counts UTF-16 code units: U+20AC takes three bytes and one unit, U+1F600 four bytes and
// two units.
uint32_t gio_utf8_sequence(const uint8_t* p, uint32_t* units) {
  uint32_t length = 0;
  const int32_t code_point = utf8_decode(p, &length);
  if (code_point < 0) return 0;
  *units = code_point > 0xFFFF ? 2 : 1;
  return length;
}
