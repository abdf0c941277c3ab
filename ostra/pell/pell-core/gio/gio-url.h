// Opening a read-only stream by name relative to a base: a file stream over a resolved
// Windows path or "file" URI, or a URL stream over an "http" URI through the internet
// client. URL streams read, get lines and bytes, move forward and tell their size; every
// other operation answers 40.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gio/gio-uri.h"

struct GMM_Inst;

constexpr uint32_t kGioUrlKind = 2;

// Internet handles of a URL stream.
struct GIO_UrlHandles {
  void* guh_Session;
  void* guh_Url;
  int64_t guh_Position;  // bytes from the start of the resource
};

// Implementation record of a URL stream.
struct GIO_UrlRecord {
  uint32_t gur_Kind;  // kGioUrlKind
  GMM_Inst* gur_Gmm;
  GIO_Stream* gur_Stream;
  GIO_UrlHandles* gur_Handles;  // null once the stream lost its connection
  char* gur_Url;                // the composed URI
  uint32_t gur_ErrorCode;
  uint32_t gur_EndFlag;
  uint32_t gur_ErrorFlag;
};

extern const GIO_StreamOps GIO_url_ops;

// Resolves `name` against `base` and opens it for reading. 0 with the stream in *out;
// else 12, 22 (no allocator, an unsupported kind or scheme), 38, 1001, 2/13 for an http
// status that refuses, or a file open's code; *out null and nothing allocated.
int32_t GIO_stream_open_url(const char* name, uint32_t name_kind, const char* base, uint32_t base_kind,
                            GMM_Inst* gmm, GIO_Stream** out);

// The Windows file name a "file" URI names: its path decoded (an escape may not decode
// into a separator, NUL or control character, nor leave a "." or ".." segment), a UNC
// name "\\authority\path" with ':' as '$' unless the authority is absent or "localhost".
// 0, 12 (no room) or 38. `out` holds out_size bytes with the terminator.
int32_t gio_url_file_name(const GIO_UriParts* parts, char* out, uint32_t out_size);
// Opens the file a "file" URI names as a read stream ("rb").
int32_t gio_url_open_file(const GIO_UriParts* parts, GIO_Stream** out, GMM_Inst* gmm);
// Connects `record` to the composed URI of `parts`.
int32_t gio_url_open_remote(const GIO_UriParts* parts, GIO_UrlRecord* record, GMM_Inst* gmm);

// True when one of the `count` integers after it equals `value`.
bool gut_int_in_list(int32_t value, int32_t count, ...);
