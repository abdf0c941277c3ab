// Opening by name and URL streams over the internet client.
#include "ostra/pell/pell-core/gio/gio-url.h"

#include <cstdarg>
#include <cstring>

#include "ostra/pell/pell-core/gmm/gmm.h"
#include "platform/inet/win_inet.h"
#include "platform/win_base.h"

namespace {

// Sent as the user agent when connect opens a session.
constexpr const char* kAgent = "Mirel";
// Kept below the 32-bit DWORD limit so that the cast in url_read cannot truncate: a 3 GiB request
// becomes at least three calls.
constexpr uint64_t kReadChunk = 1u << 30;  // bytes asked of one InternetReadFile

// The record when it is a URL record with its handles; null otherwise.
GIO_UrlRecord* live(void* impl) {
  // The handle block is null once drop has run, so operations that touch the connection come
  // through here and stop, while those that need only the record use record_of.
  auto* r = static_cast<GIO_UrlRecord*>(impl);
  if (r == nullptr || r->gur_Kind != kGioUrlKind || r->gur_Handles == nullptr) return nullptr;
  return r;
}
// Checks the kind alone, so error queries, the name and close still work on a record whose
// connection was dropped.
GIO_UrlRecord* record_of(void* impl) {
  auto* r = static_cast<GIO_UrlRecord*>(impl);
  return r != nullptr && r->gur_Kind == kGioUrlKind ? r : nullptr;
}

// The code is stored in both cases, but the flag is only ever raised here. A misuse such as a bad
// argument can therefore leave url_errcode nonzero while url_error still answers 0.
void set_error(GIO_UrlRecord* r, int32_t code, bool flag) {
  r->gur_ErrorCode = static_cast<uint32_t>(code);
  if (flag) r->gur_ErrorFlag = 1;
}

// Once the error flag is up, an empty read no longer counts as the end of the data, so a stream
// that failed is not reported as having finished normally.
void at_end(GIO_UrlRecord* r) {
  if (r->gur_ErrorFlag == 0) r->gur_EndFlag = 1;
}

// The code of a refused open: the few operating-system numbers GIO passes on, else 1001.
int32_t open_failure_code() {
  const auto e = static_cast<int32_t>(GetLastError());
  // The 7 is the number of candidates that follow and must change with them, because the callee
  // cannot count its own arguments.
  return gut_int_in_list(e, 7, 2, 12, 13, 22, 23, 24, 38) ? e : GIO_ERR_OS;
}

// The code of an http status that is not a success; 0 for 200-299.
int32_t status_code(DWORD status) {
  // Only final success counts: 404 and 410 read as a missing file, 401 and 403 as refused access,
  // and anything else, 500 for instance, as the general system error.
  if (status >= 200 && status <= 299) return GIO_OK;
  if (status == 404 || status == 410) return GIO_ENOENT;
  if (status == 401 || status == 403) return GIO_EACCES;
  return GIO_ERR_OS;
}

// The URL handle goes before the session it was opened from. Nulling both makes a second call
// harmless, which drop relies on when connect has already closed them.
void close_handles(GIO_UrlHandles* h) {
  if (h->guh_Url != nullptr) InternetCloseHandle(h->guh_Url);
  if (h->guh_Session != nullptr) InternetCloseHandle(h->guh_Session);
  h->guh_Url = nullptr;
  h->guh_Session = nullptr;
}

// Opens session and URL into h; 0 or the open's code, with nothing left open on failure.
int32_t connect(GIO_UrlHandles* h, const char* url) {
  // Only the two handles in h are written. guh_Position is left alone, so url_gets can reconnect
  // and still know where to continue.
  h->guh_Session = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (h->guh_Session == nullptr) return GIO_ERR_OS;
  h->guh_Url = InternetOpenUrlA(h->guh_Session, url, nullptr, 0, 0, 0);
  if (h->guh_Url == nullptr) {
    // Taken before the handles are closed, since closing them may overwrite the thread's last
    // error.
    const int32_t code = open_failure_code();
    close_handles(h);
    return code;
  }
  // With HTTP_QUERY_FLAG_NUMBER the status arrives as a binary DWORD, not as text, so the buffer
  // is exactly this variable and its size in bytes.
  DWORD status = 0;
  DWORD length = sizeof status;
  // An error page is not the resource: the status decides before any byte is read.
  const int32_t code =
      HttpQueryInfoA(h->guh_Url, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr)
          ? status_code(status)
          : GIO_ERR_OS;
  if (code != GIO_OK) close_handles(h);
  return code;
}

// Drops the connection after a failure inside an operation: later operations answer
// their failure values instead of touching closed handles.
void drop(GIO_UrlRecord* r) {
  // Only the handle block goes. The record, its URL and its error state stay until url_close, and
  // the null pointer is what makes live refuse later calls.
  close_handles(r->gur_Handles);
  GMM_free(r->gur_Gmm, r->gur_Handles);
  r->gur_Handles = nullptr;
}

uint64_t url_read(void* data, uint64_t size, uint64_t count, void* impl) {
  GIO_UrlRecord* r = live(impl);
  if (r == nullptr) return 0;
  uint64_t total = 0;
  // The multiplication is checked because a wrapped product would ask for fewer bytes than the
  // caller expects. These misuses set the code without raising the error flag.
  if (data == nullptr || size == 0 || count == 0 || __builtin_mul_overflow(size, count, &total)) {
    set_error(r, GIO_EINVAL, false);
    return 0;
  }
  uint64_t got = 0;
  // InternetReadFile may return fewer bytes than asked before the end, so a short read just
  // continues; only a successful read of 0 bytes means the end.
  while (got < total) {
    const uint64_t want = total - got < kReadChunk ? total - got : kReadChunk;
    DWORD n = 0;
    if (!InternetReadFile(r->gur_Handles->guh_Url, static_cast<uint8_t*>(data) + got, static_cast<DWORD>(want), &n)) {
      set_error(r, GIO_ERR_OS, true);
      break;
    }
    if (n == 0) {
      at_end(r);
      break;
    }
    got += n;
  }
  // The position counts bytes, the result whole elements. With size 4 and 10 bytes left, the call
  // returns 2 but the position moves by 10, matching what was taken from the connection. Bytes
  // received before a failure count as well.
  r->gur_Handles->guh_Position += static_cast<int64_t>(got);
  return got / size;
}

uint64_t url_write(const void*, uint64_t, uint64_t, void* impl) {
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, true);
  return 0;
}

int32_t url_seek(void* impl, int32_t offset, int32_t origin) {
  GIO_UrlRecord* r = live(impl);
  if (r == nullptr || origin < 0 || origin > 2) return -1;
  // Without an owning stream to ask, the stricter forward-only rule applies.
  const uint32_t flags = r->gur_Stream != nullptr ? r->gur_Stream->gs_Flags : GIO_FLAG_FORWARD_ONLY;
  if (!gio_forward_only_allows(flags, offset, origin, r->gur_Handles->guh_Position)) {
    set_error(r, GIO_EINVAL, false);
    return -1;
  }
  // Origins 0, 1 and 2 have the same meaning here as FILE_BEGIN, FILE_CURRENT and FILE_END, so the
  // checked value passes straight through.
  const DWORD to = InternetSetFilePointer(r->gur_Handles->guh_Url, offset, nullptr, static_cast<DWORD>(origin), 0);
  if (to == INVALID_SET_FILE_POINTER) {
    set_error(r, GIO_ERR_OS, true);
    return -1;
  }
  // The position comes from the client's answer and not from offset, which may be relative to the
  // current place or the end.
  r->gur_Handles->guh_Position = to;
  return 0;
}

int32_t url_tell(void* impl) {
  GIO_UrlRecord* r = live(impl);
  if (r == nullptr) return -1;
  const int64_t p = r->gur_Handles->guh_Position;
  // The result is 32 bits wide: a position past 2147483647 is reported as an error instead of
  // being cut.
  if (p < 0 || p > INT32_MAX) {
    set_error(r, GIO_ERR_OS, true);
    return -1;
  }
  return static_cast<int32_t>(p);
}

int32_t url_seek64(void* impl, int64_t, int32_t) {
  // Needs only the record, so the code is set even after the connection was dropped; the error
  // flag stays as it was.
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, false);
  return -1;
}

int64_t url_tell64(void* impl) {
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, false);
  return -1;
}

int32_t url_flush(void* impl) {
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, false);
  return -1;
}

char* url_gets(char* buffer, int32_t n, void* impl) {
  GIO_UrlRecord* r = live(impl);
  if (r == nullptr) return nullptr;
  if (buffer == nullptr || n <= 0) {
    set_error(r, GIO_EINVAL, false);
    return nullptr;
  }
  DWORD got = 0;
  // Reads a whole block instead of single bytes, which usually takes in data beyond the line; the
  // excess is given back further down by reopening the URL.
  if (!InternetReadFile(r->gur_Handles->guh_Url, buffer, static_cast<DWORD>(n), &got)) {
    set_error(r, GIO_ERR_OS, true);
    return nullptr;
  }
  if (got == 0) {
    at_end(r);
    return nullptr;
  }
  const void* lf = std::memchr(buffer, '\n', got);
  // The newline is part of the line. If it sits at index 9 of 50 bytes read, line is 10; without
  // one, the whole block is the line.
  uint32_t line = lf != nullptr ? static_cast<uint32_t>(static_cast<const char*>(lf) - buffer) + 1 : got;
  // Leaves room for the terminator. With n = 8 and 8 bytes read without a newline, line drops from
  // 8 to 7, and the eighth byte is read again by the next call.
  if (line > static_cast<uint32_t>(n) - 1) line = static_cast<uint32_t>(n) - 1;
  buffer[line] = 0;
  GIO_UrlHandles* h = r->gur_Handles;
  // Must precede the reconnection, which seeks to this position. It advances by the bytes handed
  // out, not by those read.
  h->guh_Position += line;
  if (got > line) {
    // The read went past the line: start again and move forward to just after it.
    close_handles(h);
    // Costs a new request whenever a read overshoots, so reading many short lines this way is
    // slow. The URL comes from the record's own copy.
    const int32_t code = connect(h, r->gur_Url);
    if (code != GIO_OK) {
      set_error(r, code, false);
      // connect has already closed its handles, so this mainly frees the block and makes later
      // reads fail through live.
      drop(r);
      buffer[0] = 0;
      return nullptr;
    }
    // The seek below takes a signed 32-bit distance, so a larger position cannot be reached again
    // in one move.
    if (h->guh_Position < 0 || h->guh_Position > INT32_MAX) {
      set_error(r, GIO_EINVAL, false);
      buffer[0] = 0;
      return nullptr;
    }
    if (InternetSetFilePointer(h->guh_Url, static_cast<LONG>(h->guh_Position), nullptr, 0, 0) ==
        INVALID_SET_FILE_POINTER) {
      set_error(r, GIO_ERR_OS, true);
      buffer[0] = 0;
      return nullptr;
    }
  }
  return buffer;
}

int32_t url_puts(const char*, void* impl) {
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, true);
  return -1;
}

int32_t url_getc(void* impl) {
  GIO_UrlRecord* r = live(impl);
  if (r == nullptr) return -1;
  uint8_t b = 0;
  DWORD got = 0;
  if (!InternetReadFile(r->gur_Handles->guh_Url, &b, 1, &got)) {
    set_error(r, GIO_ERR_OS, true);
    return -1;
  }
  if (got == 0) {
    at_end(r);
    return -1;
  }
  ++r->gur_Handles->guh_Position;
  // The byte is unsigned, so results run from 0 to 255 and never collide with the -1 used for end
  // and failure.
  return b;
}

int32_t url_putc(int32_t, void* impl) {
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, true);
  return -1;
}

const char* url_get_name(void* impl, uint32_t* kind_out) {
  GIO_UrlRecord* r = record_of(impl);
  if (r == nullptr) return nullptr;
  if (kind_out != nullptr) *kind_out = GIO_NAME_URI;
  // The string belongs to the record and is valid only until url_close frees it.
  return r->gur_Url;
}

bool url_direct(void* impl, const uint8_t**, uint64_t*) {
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, true);
  return false;
}

int32_t url_vprintf(void* impl, const char*, va_list) {
  if (GIO_UrlRecord* r = record_of(impl)) set_error(r, GIO_ENOSYS, true);
  return -1;
}

void url_clearerr(void* impl) {
  if (GIO_UrlRecord* r = record_of(impl)) {
    r->gur_ErrorCode = 0;
    r->gur_EndFlag = 0;
  }
}

int32_t url_eof(void* impl) {
  GIO_UrlRecord* r = record_of(impl);
  return r != nullptr ? static_cast<int32_t>(r->gur_EndFlag) : -1;
}

int32_t url_error(void* impl) {
  GIO_UrlRecord* r = record_of(impl);
  return r != nullptr ? static_cast<int32_t>(r->gur_ErrorFlag) : -1;
}

int32_t url_errcode(void* impl) {
  GIO_UrlRecord* r = record_of(impl);
  return r != nullptr ? static_cast<int32_t>(r->gur_ErrorCode) : GIO_EBADF;
}

int64_t url_size(void* impl) {
  GIO_UrlRecord* r = live(impl);
  if (r == nullptr) return -1;
  GIO_UrlHandles* h = r->gur_Handles;
  if (h->guh_Position < 0 || h->guh_Position > INT32_MAX) return -1;
  // Our own moves: the forward-only rule, which binds callers, does not apply here.
  const DWORD size = InternetSetFilePointer(h->guh_Url, 0, nullptr, 2, 0);
  if (size == INVALID_SET_FILE_POINTER ||
      InternetSetFilePointer(h->guh_Url, static_cast<LONG>(h->guh_Position), nullptr, 0, 0) ==
          INVALID_SET_FILE_POINTER) {
    set_error(r, GIO_ERR_OS, true);
    return -1;
  }
  return size;
}

int32_t url_close(void* impl) {
  GIO_UrlRecord* r = record_of(impl);
  if (r == nullptr) return GIO_EBADF;
  GMM_Inst* gmm = r->gur_Gmm;
  // Absent when an earlier failure already dropped the connection.
  if (r->gur_Handles != nullptr) drop(r);
  GMM_free(gmm, r->gur_Url);
  r->gur_Kind = 0;
  // Comes last because the record is the stream's own implementation area, allocated with it in
  // GIO_stream_open_url, and is still written just above.
  GMM_free(gmm, r->gur_Stream);
  return GIO_OK;
}

}  // namespace

// The initialisers are positional, so their order must follow the members of GIO_StreamOps.
const GIO_StreamOps GIO_url_ops = {
    url_read,  url_write,    url_seek,   url_tell,     url_seek64, url_tell64,   url_flush,
    url_gets,  url_puts,     url_getc,   url_putc,     url_get_name, url_direct, url_vprintf,
    url_clearerr, url_eof,   url_error,  url_errcode,  url_size,   url_close,
};

// The caller must pass exactly count further arguments, all of type int32_t; reading more than
// were passed is undefined.
bool gut_int_in_list(int32_t value, int32_t count, ...) {
  va_list args;
  va_start(args, count);
  bool found = false;
  for (int32_t i = 0; i < count; ++i) {
    if (va_arg(args, int32_t) == value) found = true;
  }
  va_end(args);
  return found;
}

// Turns a parsed file URI into a Windows name. Authority "srv" with path "/share/x" gives
// "\\srv\share\x"; no authority with "/c:/x" gives "c:\x". Any component that fails to copy or
// does not fit answers GIO_ENAMETOOLONG.
int32_t gio_url_file_name(const GIO_UriParts* parts, char* out, uint32_t out_size) {
  if (parts == nullptr || out == nullptr || out_size < 3) return GIO_EINVAL;
  // An empty authority or "localhost" means this machine, so no server part is written.
  const bool unc = parts->gup_AuthorityLength > 0 &&
                   !(parts->gup_AuthorityLength == 9 && std::memcmp(parts->gup_Authority, "localhost", 9) == 0);
  uint32_t at = 0;
  if (unc) {
    out[0] = out[1] = '\\';
    // Decode mode 2 refuses escapes that would produce a separator, NUL or control character, so
    // an escape cannot add a segment to the name.
    const int32_t n = gio_uri_copy_component(parts->gup_Authority, parts->gup_AuthorityLength, out + 2,
                                             out_size - 2, 2, GIO_URI_CLASS_AUTHORITY);
    if (n <= 0) return GIO_ENAMETOOLONG;
    at = 2 + static_cast<uint32_t>(n);
  }
  const char* path = parts->gup_Path;
  const uint32_t length = parts->gup_PathLength;
  const int32_t n = gio_uri_copy_path(path, length, GIO_NAME_URI, out + at, out_size - at, 2, 0);
  if (n < 0) return GIO_ENAMETOOLONG;
  uint32_t end = at + static_cast<uint32_t>(n);
  if (!unc && end - at >= 3 && out[at] == '/' && out[at + 2] == ':') {
    // "/c:/x" names the drive path "c:/x".
    std::memmove(out + at, out + at + 1, end - at);
    --end;
  }
  for (uint32_t i = at; i < end; ++i) {
    // For a server path a drive colon becomes the administrative share: "/c:/x" on srv ends as
    // "\\srv\c$\x". The scan starts after the server name, which is left as copied.
    if (out[i] == '/') out[i] = '\\';
    else if (unc && out[i] == ':') out[i] = '$';
  }
  // No "." or ".." segment (server name included) may remain in a name that is opened as
  // it stands.
  for (uint32_t i = unc ? 2 : at; i < end;) {
    uint32_t j = i;
    while (j < end && out[j] != '\\') ++j;
    const uint32_t seg = j - i;
    if ((seg == 1 && out[i] == '.') || (seg == 2 && out[i] == '.' && out[i + 1] == '.')) return GIO_ENAMETOOLONG;
    i = j + 1;
  }
  out[end] = 0;
  return GIO_OK;
}

int32_t gio_url_open_file(const GIO_UriParts* parts, GIO_Stream** out, GMM_Inst* gmm) {
  if (parts == nullptr || out == nullptr || gmm == nullptr) return GIO_EINVAL;
  *out = nullptr;
  // Computed in 64 bits; covers the two leading backslashes, both components and the terminator,
  // since decoding an escape only shortens the text.
  const uint64_t room = 3ull + parts->gup_AuthorityLength + parts->gup_PathLength + 1;
  auto* name = static_cast<char*>(GMM_alloc(gmm, room, 0));
  if (name == nullptr) return GIO_ENOMEM;
  int32_t code = gio_url_file_name(parts, name, static_cast<uint32_t>(room));
  if (code == GIO_OK) {
    char host[kGioHostNameMax];
    // The Windows name is mapped to a host path first, because GIO_stream_open_file takes host
    // paths only.
    code = gio_host_name(name, host, sizeof host);
    if (code == GIO_OK) code = GIO_stream_open_file(host, GIO_MODE_READ, 0, gmm, out);
  }
  GMM_free(gmm, name);
  return code;
}

int32_t gio_url_open_remote(const GIO_UriParts* parts, GIO_UrlRecord* r, GMM_Inst* gmm) {
  if (parts == nullptr || r == nullptr || gmm == nullptr || parts->gup_Whole == nullptr) return GIO_EINVAL;
  // Includes the terminator and must be at least 1, as composition leaves it; length - 1 below
  // would wrap on 0.
  const uint32_t length = parts->gup_WholeLength;
  // The record needs its own copy: the caller frees the composed buffer after opening, while
  // url_gets and url_get_name use the URL for the stream's whole life.
  r->gur_Url = static_cast<char*>(GMM_alloc(gmm, length, 0));
  if (r->gur_Url == nullptr) return GIO_ENOMEM;
  std::memcpy(r->gur_Url, parts->gup_Whole, length - 1);
  r->gur_Url[length - 1] = 0;
  auto* h = static_cast<GIO_UrlHandles*>(GMM_calloc(gmm, sizeof(GIO_UrlHandles), 0));
  if (h == nullptr) {
    GMM_free(gmm, r->gur_Url);
    r->gur_Url = nullptr;
    return GIO_ENOMEM;
  }
  const int32_t code = connect(h, r->gur_Url);
  if (code != GIO_OK) {
    GMM_free(gmm, h);
    GMM_free(gmm, r->gur_Url);
    r->gur_Url = nullptr;
    return code;
  }
  // The record is filled in only after the connection stands, so a failed open leaves no kind that
  // live or record_of would accept. gur_Stream is set by the caller.
  r->gur_Kind = kGioUrlKind;
  // drop and url_close free through this allocator, so it must outlive the stream.
  r->gur_Gmm = gmm;
  r->gur_Handles = h;
  r->gur_ErrorCode = 0;
  r->gur_EndFlag = 0;
  r->gur_ErrorFlag = 0;
  return GIO_OK;
}

int32_t GIO_stream_open_url(const char* name, uint32_t name_kind, const char* base, uint32_t base_kind,
                            GMM_Inst* gmm, GIO_Stream** out) {
  if (out == nullptr) return GIO_EINVAL;
  *out = nullptr;
  if (gmm == nullptr || name == nullptr) return GIO_EINVAL;
  GIO_UriParts parsed{};
  uint8_t absolute = 0;
  int32_t code = gio_name_parse(name_kind, &parsed, name, &absolute);
  if (code != GIO_OK) return code;
  if (base != nullptr && strnlen(base, kGioNameMax + 1) > kGioNameMax) return GIO_ENAMETOOLONG;
  // A relative name takes the kind of its base: a Windows-style "a\b" against an http base is
  // resolved as a URI. An absolute name, or one without a base, keeps its own kind.
  const uint32_t kind = (absolute || base == nullptr) ? name_kind : base_kind;
  if (kind != GIO_NAME_WINDOWS && kind != GIO_NAME_URI) return GIO_EINVAL;

  GIO_UriParts composed{};
  uint32_t size = 0;
  // First of two passes: with no buffer it only measures, so GIO_ENOMEM with a nonzero size is the
  // expected answer here and anything else ends the call.
  code = kind == GIO_NAME_URI ? gio_uri_resolve(name, name_kind, base, &composed, &size)
                              : gio_path_resolve(name, base, nullptr, &size);
  if (code != GIO_ENOMEM || size == 0) return code == GIO_OK ? GIO_EINVAL : code;
  auto* resolved = static_cast<char*>(GMM_alloc(gmm, size, 0));
  if (resolved == nullptr) return GIO_ENOMEM;
  if (kind == GIO_NAME_URI) {
    // The second pass writes into the new block, and the recorded components are used from there,
    // so the block has to live until the open below is done.
    composed.gup_Whole = resolved;
    composed.gup_WholeLength = size;
    code = gio_uri_resolve(name, name_kind, base, &composed, &size);
  } else {
    code = gio_path_resolve(name, base, resolved, &size);
  }
  if (code == GIO_OK) {
    if (kind == GIO_NAME_WINDOWS) {
      char host[kGioHostNameMax];
      code = gio_host_name(resolved, host, sizeof host);
      if (code == GIO_OK) code = GIO_stream_open_file(host, GIO_MODE_READ, 0, gmm, out);
    } else if (composed.gup_SchemeKind == GIO_SCHEME_FILE) {
      code = gio_url_open_file(&composed, out, gmm);
    } else if (composed.gup_SchemeKind == GIO_SCHEME_HTTP) {
      GIO_Stream* s = gio_stream_alloc(gmm, sizeof(GIO_UrlRecord), &GIO_url_ops, GIO_FLAG_FORWARD_ONLY);
      if (s == nullptr) {
        code = GIO_ENOMEM;
      } else {
        auto* r = static_cast<GIO_UrlRecord*>(s->gs_Impl);
        code = gio_url_open_remote(&composed, r, gmm);
        if (code == GIO_OK) {
          r->gur_Stream = s;
          *out = s;
        } else {
          // On failure gio_url_open_remote has already released the URL and handles, leaving only
          // the stream block.
          GMM_free(gmm, s);
        }
      }
    } else {
      code = GIO_EINVAL;
    }
  }
  // Reached on success and failure alike; an opened URL stream does not depend on this block,
  // having copied the URL.
  GMM_free(gmm, resolved);
  return code;
}
