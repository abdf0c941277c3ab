// GIO names: Windows paths and URI references resolved against a base, as pure string
// logic. Names are Windows-form strings; they meet the host only in gio_host_name, which
// every open and file operation by name goes through. (GIO_stream_open_file keeps taking
// host paths.)
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gio/gio.h"

struct GMM_Inst;

// Longest name or base accepted, in bytes without the terminator; longer ones answer 38.
constexpr uint32_t kGioNameMax = 32767;

enum GIO_SchemeKind : uint32_t {
  GIO_SCHEME_OTHER = 0,
  GIO_SCHEME_FILE = 1,
  GIO_SCHEME_HTTP = 2,
};

// Character classes of the URI table (a byte of 0x80 or more belongs to none).
enum : uint32_t {
  GIO_URI_CLASS_SCHEME = 1,
  GIO_URI_CLASS_AUTHORITY = 2,
  GIO_URI_CLASS_PATH = 4,
  GIO_URI_CLASS_QUERY = 8,
  GIO_URI_CLASS_FRAGMENT = 16,
  GIO_URI_CLASS_UNRESERVED = 32,
};

// A parsed name: pointers into the parsed text, nothing copied. A component of length 0
// is absent. As the output of composition, gup_Whole is the caller's writable buffer and
// gup_WholeLength its capacity on input, the composed length plus one on output.
struct GIO_UriParts {
  const char* gup_Whole;
  uint32_t gup_WholeLength;  // counts the terminator
  const char* gup_Scheme;
  uint32_t gup_SchemeLength;  // without the colon
  uint32_t gup_SchemeKind;    // GIO_SchemeKind
  const char* gup_Authority;
  uint32_t gup_AuthorityLength;  // without the leading "//"
  const char* gup_Path;
  uint32_t gup_PathLength;
  uint32_t gup_PathKind;  // GIO_NameKind; 3 for URIs
  const char* gup_Query;
  uint32_t gup_QueryLength;  // without "?"
  const char* gup_Fragment;
  uint32_t gup_FragmentLength;  // without "#"
  uint8_t gup_AuthorityFlag;    // the composed form carries "//"
};

// What a resolution produces before composition: components of the reference or the
// base. With a prefix, the prefix (the reference's path) is merged onto gtg_Path (the
// base's path) up to its last separator.
struct GIO_UriTarget {
  const char* gtg_Scheme;
  uint32_t gtg_SchemeLength;
  uint32_t gtg_SchemeKind;
  const char* gtg_Authority;
  uint32_t gtg_AuthorityLength;
  const char* gtg_Path;
  uint32_t gtg_PathLength;
  uint32_t gtg_PathKind;
  uint8_t gtg_PathLeadSlash;  // a drive path made into a file URI: "/" comes before it
  uint8_t gtg_HasPrefix;
  const char* gtg_Prefix;
  uint32_t gtg_PrefixLength;
  uint32_t gtg_PrefixKind;
  const char* gtg_Query;
  uint32_t gtg_QueryLength;
  const char* gtg_Fragment;
  uint32_t gtg_FragmentLength;
  uint8_t gtg_AuthorityFlag;
};

// Fills a target from an absolute non-URI name: a file URI ("c:\a" -> file:///c:/a,
// "\\srv\share\x" -> file://srv/share/x). Answers the authority flag.
uint8_t gio_uri_target_of_path(const GIO_UriParts* name, GIO_UriTarget* target);
// A relative reference against a parsed base: 0, 22 without a base, 38 for a base without
// a scheme or with a fragment.
int32_t gio_uri_merge_parts(const GIO_UriParts* ref, const GIO_UriParts* base, GIO_UriTarget* target);
// An upper bound of the composed length of a target, without the terminator.
uint64_t gio_uri_length(const GIO_UriTarget* target);
// Writes a target into out (see GIO_UriParts): 0, or 38 when a component breaks the
// rules or the capacity is too small.
int32_t gio_uri_compose(const GIO_UriTarget* target, GIO_UriParts* out);

// The class bits of byte c.
uint32_t gio_uri_class(uint8_t c);

// Resolves `name` (of kind name_kind) against `base` (of kind base_kind; may be null for
// an absolute name) without opening anything. Without an allocator the result goes into
// *buffer of *size bytes; with one, a new block of the result's size is handed out in
// *buffer. On success *size is the result's length plus one and *out_kind the base kind.
// Codes: 0; 12 with *size the size needed (no allocator) or no memory; 22 a missing
// argument or base; 38 a name that breaks the rules or is longer than kGioNameMax. On
// failure *buffer is null and nothing stays allocated.
int32_t GIO_resolve_name(const char* name, uint32_t name_kind, const char* base, uint32_t base_kind,
                         char** buffer, uint32_t* out_kind, uint64_t* size, GMM_Inst* gmm);

// Parses `name` of kind `kind`: a URI for kind 3 (38 when it does not parse), else a
// Windows-style name whose whole and path are the name. *absolute tells whether it needs
// no base. 0, 22 or 38.
int32_t gio_name_parse(uint32_t kind, GIO_UriParts* parts, const char* name, uint8_t* absolute);

// Splits a URI reference into its components: 0, or -1 when it breaks the grammar.
int32_t gio_uri_parse(const char* text, GIO_UriParts* parts);

// True when the scheme `scheme` (ending at a colon or its end) equals `text`, ignoring case.
bool gio_uri_scheme_equal(const char* scheme, const char* text);

// Resolves a relative Windows path against an absolute base path. Sizes count the
// terminator; a null buffer with *size 0 asks for the size (12). 0, 12, 22 or 38.
int32_t gio_path_resolve(const char* name, const char* base, char* buffer, uint32_t* size);

// Resolves a reference of kind name_kind against the URI `base` into `out` (gup_Whole the
// buffer, gup_WholeLength its capacity; the components are recorded). *size receives the
// composed length plus one, or the size needed with 12, or 0 on any other failure.
int32_t gio_uri_resolve(const char* name, uint32_t name_kind, const char* base, GIO_UriParts* out,
                        uint32_t* size);

// Copies a component into out (out_size bytes with the terminator), checking its
// characters against class_mask and normalising escapes; `decode` 1 writes escaped bytes
// as bytes, 2 does so refusing escapes that decode into '/', '\\', NUL or a control
// character (for names that are opened). The written length, or -1 when a character or
// escape breaks the rules or the room is too small.
int32_t gio_uri_copy_component(const char* component, uint32_t length, char* out, uint32_t out_size,
                               uint8_t decode, uint32_t class_mask);
// As gio_uri_copy_component for a path of kind `kind`, writing its separators as "/";
// `up_to_last_separator` cuts the result after its last separator (none, or an empty
// path: -1).
int32_t gio_uri_copy_path(const char* path, uint32_t length, uint32_t kind, char* out, uint32_t out_size,
                          uint8_t decode, uint8_t up_to_last_separator);

// Removes "." and ".." segments in place (the path of `length` bytes needs room for a
// terminator after it) and returns the new length. A ".." never climbs above the root: a
// drive "X:" or a UNC "\\server\share" in kind 0, a leading "/" or "/X:" in kind 3; at
// the root it is dropped, as it is at the start of a relative path.
uint32_t gio_remove_dot_segments(char* path, uint32_t length, uint32_t kind);

// Whether a Windows path is absolute and local (not UNC): 0 or 38 (a colon that is not
// followed by a separator).
int32_t gio_path_classify(const char* path, uint8_t* absolute, uint8_t* local);
// The base up to and including its last backslash followed by `name`, dot segments
// removed, into buffer (buffer_size bytes); *length the result's length plus one.
// 0; 22 missing argument; 38 a base without backslash; 12 when it does not fit.
int32_t gio_path_join_dir(const char* name, const char* base, char* buffer, uint32_t buffer_size,
                          uint32_t* length);

// The host path of a Windows-form name: '/' read as '\', dot segments removed without
// climbing above the root (or above the start of a relative name), then the stand-in's
// drive mapping. 0; 22 missing argument; 38 too long or with no host form.
int32_t gio_host_name(const char* name, char* out, uint32_t out_size);
constexpr uint32_t kGioHostNameMax = 4096;  // bytes of a host path with its terminator
