// Name resolution: the URI grammar, escape normalisation, dot-segment removal, the two
// resolvers and composition. Every scan is bounded by a length and stops at a byte of
// 0x80 or more.
#include "ostra/pell/pell-core/gio/gio-uri.h"

#include <cstring>

#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "platform/win_path.h"

namespace {

// '?' and '#' are in none of the three classes, which is what makes a path scan stop at the query
// and a query scan stop at the fragment.
constexpr uint32_t kPathClasses = GIO_URI_CLASS_PATH | GIO_URI_CLASS_QUERY | GIO_URI_CLASS_FRAGMENT;
constexpr uint32_t kWorkRoom = 1024;  // GIO_resolve_name's own buffer

constexpr bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(uint8_t c) { return is_letter(c) || is_digit(c); }
constexpr bool in(uint8_t c, const char* set) {
  for (; *set != 0; ++set) {
    if (static_cast<uint8_t>(*set) == c) return true;
  }
  return false;
}

// One byte of class bits for each 7-bit character. The array sits in a struct because a constexpr
// function cannot return a bare array.
struct ClassTable {
  uint8_t bits[128];
};

// Sets the class bits from the lists below. For example '/' gets only the path, query and fragment
// bits, '~' gets those and unreserved but not authority, and a backslash gets none, so a Windows
// separator has to be translated before it is tested.
constexpr ClassTable make_class_table() {
  ClassTable t{};
  for (uint32_t c = 0; c < 128; ++c) {
    const auto b = static_cast<uint8_t>(c);
    uint8_t v = 0;
    if (is_alnum(b) || in(b, "+-.")) v |= GIO_URI_CLASS_SCHEME;
    if (is_alnum(b) || in(b, "%+-.:@[]_")) v |= GIO_URI_CLASS_AUTHORITY;
    if (is_alnum(b) || in(b, "!$%&'()+,-./:;=@[]^_`{}~")) v |= kPathClasses;
    if (is_alnum(b) || in(b, "-._~")) v |= GIO_URI_CLASS_UNRESERVED;
    t.bits[c] = v;
  }
  return t;
}

constexpr ClassTable kClassTable = make_class_table();

// The range test must come first: the table has only 128 entries. A byte of 0x80 or more belongs
// to no class.
bool has_class(uint8_t c, uint32_t mask) { return c < 0x80 && (kClassTable.bits[c] & mask) != 0; }

int32_t hex_value(uint8_t c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0 means that the kind has no separator; gio_remove_dot_segments and gio_uri_target_of_path test
// for it.
char separator_of(uint32_t kind) {
  switch (kind) {
    case GIO_NAME_WINDOWS: return '\\';
    case GIO_NAME_COLON: return ':';
    case GIO_NAME_SLASH:
    case GIO_NAME_URI: return '/';
    default: return 0;
  }
}

// Length of a name within the bound, or -1 when it is longer.
int64_t bounded_length(const char* s) {
  // strnlen looks at one byte more than the limit, so a name of exactly kGioNameMax bytes passes
  // and a longer one is told apart without being read to its end.
  const size_t n = strnlen(s, kGioNameMax + 1);
  return n > kGioNameMax ? -1 : static_cast<int64_t>(n);
}

// Absoluteness of a non-URI name: 0 with *absolute, or 38 for a colon not followed by a
// separator.
int32_t windows_absolute(const char* name, uint32_t length, uint8_t* absolute) {
  *absolute = 0;
  if (length > 0 && name[0] == '\\') {
    *absolute = 1;
    return GIO_OK;
  }
  const void* colon = std::memchr(name, ':', length);
  if (colon == nullptr) return GIO_OK;
  // The first colon decides, wherever it stands: "c:\a" has it at 1 with a backslash at 2 and is
  // absolute, while "c:" and "c:a" give 38. A name such as "/a", without a colon or leading
  // backslash, stays relative.
  const uint32_t at = static_cast<uint32_t>(static_cast<const char*>(colon) - name);
  if (at + 1 >= length || (name[at + 1] != '\\' && name[at + 1] != '/')) return GIO_ENAMETOOLONG;
  *absolute = 1;
  return GIO_OK;
}

// Bytes of the root that dot removal never climbs above (see the header).
uint32_t root_length(const char* p, uint32_t n, uint32_t kind) {
  // The separator that follows the root is not counted. "\\srv\share\x" gives 11, "c:\a" gives 2
  // and the URI path "/c:/a" gives 3; a lone leading separator gives 0 and is kept by
  // gio_remove_dot_segments itself.
  if (kind == GIO_NAME_WINDOWS) {
    if (n >= 2 && p[0] == '\\' && p[1] == '\\') {
      uint32_t i = 2;
      while (i < n && p[i] != '\\') ++i;  // server
      if (i < n) {
        ++i;
        while (i < n && p[i] != '\\') ++i;  // share
      }
      return i;
    }
    if (n >= 2 && is_letter(static_cast<uint8_t>(p[0])) && p[1] == ':') return 2;
    return 0;
  }
  if (kind == GIO_NAME_URI && n >= 3 && p[0] == '/' && is_letter(static_cast<uint8_t>(p[1])) && p[2] == ':') {
    return 3;
  }
  return 0;
}

// A bounded writer into a caller's buffer.
struct Out {
  char* buf;
  uint32_t cap;  // bytes, with the terminator
  uint32_t len;
  // One byte stays free for the terminator, so a cap of 8 takes 7 characters. The terminator
  // itself is written by whoever finishes the text.
  bool put(char c) {
    if (len + 1 >= cap) return false;
    buf[len++] = c;
    return true;
  }
  // All or nothing: when the n bytes and a terminator do not fit, nothing is written and len
  // stays. The source must not overlap the buffer, since memcpy is used.
  bool put(const char* s, uint32_t n) {
    if (n >= cap || len + n >= cap) return false;
    std::memcpy(buf + len, s, n);
    len += n;
    return true;
  }
};

// Both values are negative and the callers below test only for that, so a refused escape reaches
// them as an ordinary failure.
enum CopyResult : int32_t { kCopyBad = -1, kCopyBadDecoded = -2 };

// What decoding may not produce in a file name: separators, NUL and control characters.
bool unsafe_decoded(uint8_t b) { return b < 0x20 || b == 0x7F || b == '/' || b == '\\'; }

// The shared copy: classes, escapes, separators of `kind` written as "/" (kind 4: none).
// `strict` refuses escapes that decode into a separator or a control character.
int32_t copy_checked(const char* src, uint32_t n, uint32_t kind, Out* out, bool decode, uint32_t mask,
                     bool strict) {
  const char sep = separator_of(kind);
  // Only a path has separators to translate. A query, a fragment or an authority is copied as
  // opaque text.
  const bool path = (mask & GIO_URI_CLASS_PATH) != 0 && kind != GIO_NAME_OPAQUE;
  uint32_t open = 0;  // continuation bytes still owed by an escaped UTF-8 sequence
  uint8_t lead = 0;
  uint32_t position = 0;
  // The writer may already hold earlier parts of a URI; the result counts only what this call
  // adds.
  const uint32_t start = out->len;
  for (uint32_t i = 0; i < n;) {
    const auto c = static_cast<uint8_t>(src[i]);
    if (c != '%') {
      // A plain character cannot stand inside an escaped UTF-8 sequence: in "%C3a" the lead byte
      // still owes a continuation byte.
      if (open > 0) return kCopyBad;
      char w = static_cast<char>(c);
      // This comes before the class test because a backslash has no class and would be refused
      // there. With the colon kind, ':' becomes "/" in the same way.
      if (path && sep != '/' && c == static_cast<uint8_t>(sep)) {
        w = '/';
      } else if (!has_class(c, mask)) {
        return kCopyBad;
      }
      if (!out->put(w)) return kCopyBad;
      ++i;
      continue;
    }
    if (i + 2 >= n) return kCopyBad;  // an escape needs two more characters
    const int32_t hi = hex_value(static_cast<uint8_t>(src[i + 1]));
    const int32_t lo = hex_value(static_cast<uint8_t>(src[i + 2]));
    if (hi < 0 || lo < 0) return kCopyBad;
    const auto b = static_cast<uint8_t>(hi * 16 + lo);
    // An escaped unreserved character is written plainly even when decode is off, so "%41" becomes
    // "A". gio_uri_compose relies on it: "%2e%2e" turns into ".." before the dot segments are
    // removed. The character must also fit the mask, so "%7E" is refused in an authority.
    if (b < 0x80 && has_class(b, GIO_URI_CLASS_UNRESERVED)) {
      if (open > 0 || !has_class(b, mask)) return kCopyBad;
      if (!out->put(static_cast<char>(b))) return kCopyBad;
    } else {
      if (open > 0) {
        // The lead byte goes along with the position, counted from 1 for the first continuation
        // byte, because the range allowed for a continuation byte can depend on both.
        if (utf8_trail_value(lead, b, position) < 0) return kCopyBad;
        ++position;
        --open;
      } else if (b >= 0x80) {
        uint32_t count = 0;
        // 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 would only start overlong forms, and
        // leads above 0xF4 lie beyond U+10FFFF.
        if (b < 0xC2 || b > 0xF4 || utf8_lead_info(b, &count) < 0 || count == 0) return kCopyBad;
        open = count;
        lead = b;
        position = 1;
      }
      if (decode) {
        // With strict set, "%2F", "%5C" and "%00" fail here instead of adding a separator or an
        // early end to the name.
        if (strict && unsafe_decoded(b)) return kCopyBadDecoded;
        if (!out->put(static_cast<char>(b))) return kCopyBad;
      } else if (!out->put(src + i, 3)) {
        return kCopyBad;
      }
    }
    i += 3;
  }
  // The text ended in the middle of an escaped sequence, as "%E2%82" does.
  if (open > 0) return kCopyBad;
  // An empty source makes no put call, so the room for the terminator has to be tested here as
  // well.
  if (out->len >= out->cap) return kCopyBad;
  out->buf[out->len] = 0;
  return static_cast<int32_t>(out->len - start);
}

// Cuts what copy_checked wrote after its last "/"; false when there is none.
bool cut_after_last_slash(Out* out, uint32_t start) {
  // The slash itself stays: "/a/b" becomes "/a/". The start bound keeps the search out of text
  // written earlier, such as the "//" before an authority.
  uint32_t i = out->len;
  while (i > start && out->buf[i - 1] != '/') --i;
  if (i == start) return false;
  out->len = i;
  out->buf[i] = 0;
  return true;
}

void set_scheme_kind(GIO_UriParts* p) {
  p->gup_SchemeKind = GIO_SCHEME_OTHER;
  // The scheme points into the longer text and has no terminator of its own; the comparison ends
  // at its colon. gup_Scheme and gup_SchemeLength must therefore be set before this is called.
  if (p->gup_SchemeLength == 4 && gio_uri_scheme_equal(p->gup_Scheme, "file")) p->gup_SchemeKind = GIO_SCHEME_FILE;
  if (p->gup_SchemeLength == 4 && gio_uri_scheme_equal(p->gup_Scheme, "http")) p->gup_SchemeKind = GIO_SCHEME_HTTP;
}

// Scans bytes of `mask` from *at; the stop position.
const char* scan(const char* at, const char* end, uint32_t mask) {
  while (at < end && has_class(static_cast<uint8_t>(*at), mask)) ++at;
  // Escapes are not checked by a scan: '%' is a member of the path class, so "/%zz" parses and is
  // refused only when copy_checked copies it.
  return at;
}

// Only pointers are copied. The parsed text must stay alive and unchanged until the target has
// been composed.
void target_path(GIO_UriTarget* t, const GIO_UriParts* p) {
  t->gtg_Path = p->gup_Path;
  t->gtg_PathLength = p->gup_PathLength;
  t->gtg_PathKind = p->gup_PathKind;
}

}  // namespace

uint32_t gio_uri_class(uint8_t c) { return c < 0x80 ? kClassTable.bits[c] : 0; }

// Each text ends at its NUL or at a colon, so "FILE:" equals "file", while "file" and "files"
// differ because only one of them has ended. Only ASCII letters are folded.
bool gio_uri_scheme_equal(const char* scheme, const char* text) {
  for (uint32_t i = 0;; ++i) {
    const auto a = static_cast<uint8_t>(scheme[i]);
    const auto b = static_cast<uint8_t>(text[i]);
    const bool a_end = a == 0 || a == ':';
    const bool b_end = b == 0 || b == ':';
    if (a_end || b_end) return a_end && b_end;
    const auto la = static_cast<uint8_t>(a >= 'A' && a <= 'Z' ? a + 32 : a);
    const auto lb = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    if (la != lb) return false;
  }
}

int32_t gio_uri_parse(const char* text, GIO_UriParts* p) {
  *p = GIO_UriParts{};
  if (text == nullptr) return -1;
  const int64_t length = bounded_length(text);
  if (length < 0) return -1;
  const char* end = text + length;
  enum Next { kPath, kAuthority, kQuery, kFragment };
  Next next = kPath;
  const char* at = text;
  // An empty text skips this choice and is accepted as an empty path.
  if (length > 0) {
    const char c0 = text[0];
    if (c0 == '#') {
      next = kFragment;
      at = text + 1;
    } else if (c0 == '?') {
      next = kQuery;
      at = text + 1;
    } else if (c0 == '/' && length >= 2 && text[1] == '/') {
      next = kAuthority;
      at = text + 2;
    } else if (is_letter(static_cast<uint8_t>(c0))) {
      // The run counts as a scheme only when a colon ends it; "a/b" stops at the slash and is read
      // as a path from its start. "c:\a" does look like scheme "c", but the backslash after the
      // colon makes it fail, so a Windows path is not taken for a URI.
      const char* stop = scan(text, end, GIO_URI_CLASS_SCHEME);
      if (stop < end && *stop == ':') {
        p->gup_Scheme = text;
        p->gup_SchemeLength = static_cast<uint32_t>(stop - text);
        set_scheme_kind(p);
        const char* a = stop + 1;
        if (a == end) return -1;
        if (a[0] == '/' && a + 1 < end && a[1] == '/') {
          // "//" starts the authority, unless a third slash starts the path.
          at = a + 2;
          next = (at < end && *at == '/') ? kPath : kAuthority;
        } else if (a[0] == '/' || is_letter(static_cast<uint8_t>(a[0]))) {
          at = a;  // a single slash starts the path at that slash
        } else {
          return -1;
        }
      }
    }
  }
  // The states only move forward, from authority to path to query to fragment, so the loop ends.
  for (;;) {
    switch (next) {
      case kAuthority: {
        // An empty authority is refused, and so is one that starts with punctuation, such as "[".
        if (at >= end || !is_alnum(static_cast<uint8_t>(*at))) return -1;
        const char* stop = scan(at, end, GIO_URI_CLASS_AUTHORITY);
        p->gup_Authority = at;
        p->gup_AuthorityLength = static_cast<uint32_t>(stop - at);
        if (stop == end) goto done;
        if (*stop == '#') { next = kFragment; at = stop + 1; break; }
        if (*stop == '?') { next = kQuery; at = stop + 1; break; }
        if (*stop == '/') { next = kPath; at = stop; break; }
        return -1;
      }
      case kPath: {
        // A path that began with "//" would be read as an authority once it stood without one in
        // front, so it is refused.
        if (end - at >= 2 && at[0] == '/' && at[1] == '/') return -1;
        const char* stop = scan(at, end, GIO_URI_CLASS_PATH);
        p->gup_Path = at;
        p->gup_PathLength = static_cast<uint32_t>(stop - at);
        p->gup_PathKind = GIO_NAME_URI;
        if (stop == end) goto done;
        if (*stop == '#') { next = kFragment; at = stop + 1; break; }
        if (*stop == '?') { next = kQuery; at = stop + 1; break; }
        return -1;
      }
      case kQuery: {
        const char* stop = scan(at, end, GIO_URI_CLASS_QUERY);
        p->gup_Query = at;
        p->gup_QueryLength = static_cast<uint32_t>(stop - at);
        if (stop == end) goto done;
        if (*stop == '#') { next = kFragment; at = stop + 1; break; }
        return -1;
      }
      case kFragment: {
        const char* stop = scan(at, end, GIO_URI_CLASS_FRAGMENT);
        // The fragment has to reach the end of the text; a second '#' fails here.
        if (stop != end) return -1;
        p->gup_Fragment = at;
        p->gup_FragmentLength = static_cast<uint32_t>(stop - at);
        goto done;
      }
    }
  }
done:
  if (p->gup_PathKind == 0) p->gup_PathKind = GIO_NAME_URI;
  p->gup_AuthorityFlag = (p->gup_AuthorityLength > 0 || p->gup_SchemeKind == GIO_SCHEME_FILE) ? 1 : 0;
  p->gup_Whole = text;
  // Unlike the other lengths in the record, this one includes the terminator.
  p->gup_WholeLength = static_cast<uint32_t>(length + 1);
  return 0;
}

int32_t gio_name_parse(uint32_t kind, GIO_UriParts* parts, const char* name, uint8_t* absolute) {
  if (parts == nullptr || name == nullptr || absolute == nullptr) return GIO_EINVAL;
  *absolute = 0;
  if (kind == GIO_NAME_URI) {
    // A URI is absolute only with a scheme; "//h/x" still needs a base.
    if (gio_uri_parse(name, parts) != 0) return GIO_ENAMETOOLONG;
    *absolute = parts->gup_SchemeLength > 0 ? 1 : 0;
    return GIO_OK;
  }
  *parts = GIO_UriParts{};
  const int64_t length = bounded_length(name);
  if (length < 0) return GIO_ENAMETOOLONG;
  // Every kind other than URI goes through this one test, and the whole name then becomes the
  // path.
  const int32_t code = windows_absolute(name, static_cast<uint32_t>(length), absolute);
  if (code != GIO_OK) return code;
  parts->gup_Whole = name;
  parts->gup_WholeLength = static_cast<uint32_t>(length + 1);
  parts->gup_Path = name;
  parts->gup_PathLength = static_cast<uint32_t>(length);
  parts->gup_PathKind = kind;
  return GIO_OK;
}

// Works in place, the write position never passing the read position, so the result is never
// longer and path needs length + 1 bytes. "c:\a\.\b\..\d" has root 2 and floor 3; "a\" is kept,
// "." dropped, "b\" written and taken back by "..", and "d" added, giving "c:\a\d" and 6.
uint32_t gio_remove_dot_segments(char* path, uint32_t length, uint32_t kind) {
  const char sep = separator_of(kind);
  if (sep == 0) {
    // Without a separator the whole name is one segment, so only a name that is exactly "." or
    // ".." becomes empty.
    if ((length == 1 && path[0] == '.') || (length == 2 && path[0] == '.' && path[1] == '.')) length = 0;
    path[length] = 0;
    return length;
  }
  uint32_t out = root_length(path, length, kind);
  uint32_t i = out;
  if (i < length && path[i] == sep) {
    path[out++] = sep;
    ++i;
  }
  const uint32_t floor = out;  // nothing below this is ever removed
  // Invariant: past the floor the output is whole segments, each followed by sep.
  while (i <= length) {
    uint32_t j = i;
    while (j < length && path[j] != sep) ++j;
    const uint32_t seg = j - i;
    const bool last = j == length;
    if (seg == 1 && path[i] == '.') {
      // dropped
    } else if (seg == 2 && path[i] == '.' && path[i + 1] == '.') {
      // At the floor ".." is dropped without effect: "\..\a" gives "\a", and the relative "..\a"
      // gives "a".
      if (out > floor) {
        // The first step passes the separator that ends the last segment; the loop then goes back
        // to the one before it.
        --out;
        while (out > floor && path[out - 1] != sep) --out;
      }
    } else {
      // Source and destination lie in the same buffer and can overlap.
      std::memmove(path + out, path + i, seg);
      out += seg;
      if (!last) path[out++] = sep;
    }
    i = j + 1;
  }
  path[out] = 0;
  return out;
}

// A decode of 0 keeps escapes, 1 decodes them and 2 also refuses those that give a separator or
// control character. The result is the length without the terminator. After -1 the output may hold
// partial text without a terminator.
int32_t gio_uri_copy_component(const char* component, uint32_t length, char* out, uint32_t out_size,
                               uint8_t decode, uint32_t class_mask) {
  if (out == nullptr || out_size == 0 || (component == nullptr && length > 0)) return -1;
  Out o{out, out_size, 0};
  const int32_t n = copy_checked(component, length, GIO_NAME_OPAQUE, &o, decode != 0, class_mask, decode == 2);
  return n < 0 ? -1 : n;
}

// Separators of the given kind come out as "/". With up_to_last_separator the file part is cut
// off, and a path without any slash gives -1.
int32_t gio_uri_copy_path(const char* path, uint32_t length, uint32_t kind, char* out, uint32_t out_size,
                          uint8_t decode, uint8_t up_to_last_separator) {
  if (out == nullptr || out_size == 0 || (path == nullptr && length > 0)) return -1;
  Out o{out, out_size, 0};
  if (copy_checked(path, length, kind, &o, decode != 0, GIO_URI_CLASS_PATH, decode == 2) < 0) return -1;
  if (up_to_last_separator && !cut_after_last_slash(&o, 0)) return -1;
  return static_cast<int32_t>(o.len);
}

// *size is the room on entry; afterwards it is the bytes written with the terminator, the bytes to
// ask for with 12, or 0 with another code. Name "b\c.txt" on base "c:\a\x.txt" asks for 7 + 1 + 10
// = 18 bytes, keeps the 5 of "c:\a\" and ends with 13.
int32_t gio_path_resolve(const char* name, const char* base, char* buffer, uint32_t* size) {
  if (name == nullptr || size == nullptr) return GIO_EINVAL;
  const int64_t name_length = bounded_length(name);
  if (name_length < 0) {
    *size = 0;
    return GIO_ENAMETOOLONG;
  }
  const auto n = static_cast<uint32_t>(name_length);
  uint8_t absolute = 0;
  if (windows_absolute(name, n, &absolute) != GIO_OK) {
    *size = 0;
    return GIO_ENAMETOOLONG;
  }
  if (absolute) {
    if (n + 1 > *size || buffer == nullptr) {
      *size = n + 1;
      return GIO_ENOMEM;
    }
    // The name may already be in the buffer, hence memmove.
    std::memmove(buffer, name, n + 1);
    *size = gio_remove_dot_segments(buffer, n, GIO_NAME_WINDOWS) + 1;
    return GIO_OK;
  }
  if (base == nullptr) {
    *size = 0;
    return GIO_EINVAL;
  }
  const int64_t base_length = bounded_length(base);
  uint8_t base_absolute = 0;
  if (base_length < 0 || windows_absolute(base, static_cast<uint32_t>(base_length), &base_absolute) != GIO_OK ||
      !base_absolute) {
    *size = 0;
    return GIO_ENAMETOOLONG;
  }
  const auto b = static_cast<uint32_t>(base_length);
  // An upper bound: the whole base is counted, though only its part up to the last backslash is
  // used.
  const uint32_t needed = n + 1 + b;
  if (needed > *size || buffer == nullptr) {
    *size = needed;
    return GIO_ENOMEM;
  }
  // What follows the last backslash is taken as a file name and replaced, so "b" on base "c:\a"
  // gives "c:\b". A base written only with "/" has no backslash and gives 38.
  const char* last = static_cast<const char*>(memrchr(base, '\\', b));
  if (last == nullptr) {
    *size = 0;
    return GIO_ENAMETOOLONG;
  }
  const auto keep = static_cast<uint32_t>(last - base + 1);
  // The name may live in the caller's buffer: move it into place before the base.
  std::memmove(buffer + keep, name, n + 1);
  // If the base is the buffer itself, its first keep bytes are still intact, because the name was
  // placed after them.
  std::memmove(buffer, base, keep);
  *size = gio_remove_dot_segments(buffer, keep + n, GIO_NAME_WINDOWS) + 1;
  return GIO_OK;
}

uint8_t gio_uri_target_of_path(const GIO_UriParts* name, GIO_UriTarget* t) {
  *t = GIO_UriTarget{};
  t->gtg_Scheme = "file";
  t->gtg_SchemeLength = 4;
  t->gtg_SchemeKind = GIO_SCHEME_FILE;
  t->gtg_AuthorityFlag = 1;
  target_path(t, name);
  const char sep = separator_of(name->gup_PathKind);
  const char* p = name->gup_Path;
  const uint32_t n = name->gup_PathLength;
  if (name->gup_PathKind == GIO_NAME_WINDOWS && n >= 2 && p[0] == '\\' && p[1] == '\\') {
    // "\\server\share\x": the server becomes the authority.
    uint32_t i = 2;
    while (i < n && p[i] != '\\') ++i;
    t->gtg_Authority = p + 2;
    t->gtg_AuthorityLength = i - 2;
    t->gtg_Path = p + i;
    t->gtg_PathLength = n - i;
  } else if (n == 0 || sep == 0 || p[0] != sep) {
    t->gtg_PathLeadSlash = 1;  // "c:\a" -> "/c:/a", so that the drive is not read as a host
  }
  return t->gtg_AuthorityFlag;
}

int32_t gio_uri_merge_parts(const GIO_UriParts* r, const GIO_UriParts* b, GIO_UriTarget* t) {
  *t = GIO_UriTarget{};
  if (b == nullptr) return GIO_EINVAL;
  // The base must have a scheme and no fragment.
  if (b->gup_SchemeLength == 0 || b->gup_FragmentLength > 0) return GIO_ENAMETOOLONG;
  t->gtg_Scheme = b->gup_Scheme;
  t->gtg_SchemeLength = b->gup_SchemeLength;
  t->gtg_SchemeKind = b->gup_SchemeKind;
  if (r->gup_AuthorityLength > 0) {
    t->gtg_Authority = r->gup_Authority;
    t->gtg_AuthorityLength = r->gup_AuthorityLength;
    t->gtg_AuthorityFlag = r->gup_AuthorityFlag;
    target_path(t, r);
    t->gtg_Query = r->gup_Query;
    t->gtg_QueryLength = r->gup_QueryLength;
  } else {
    t->gtg_Authority = b->gup_Authority;
    t->gtg_AuthorityLength = b->gup_AuthorityLength;
    t->gtg_AuthorityFlag = b->gup_AuthorityFlag;
    if (r->gup_PathLength > 0) {
      if (r->gup_Path[0] == '/') {
        target_path(t, r);
      } else {
        target_path(t, b);
        // Despite the name, gtg_Prefix is written after the base path's folder part, not before
        // it.
        t->gtg_HasPrefix = 1;
        t->gtg_Prefix = r->gup_Path;
        t->gtg_PrefixLength = r->gup_PathLength;
        t->gtg_PrefixKind = r->gup_PathKind;
      }
      t->gtg_Query = r->gup_Query;
      t->gtg_QueryLength = r->gup_QueryLength;
    } else {
      target_path(t, b);
      const GIO_UriParts* q = r->gup_QueryLength > 0 ? r : b;
      t->gtg_Query = q->gup_Query;
      t->gtg_QueryLength = q->gup_QueryLength;
    }
  }
  // The fragment comes from the reference alone, also when everything else comes from the base.
  t->gtg_Fragment = r->gup_Fragment;
  t->gtg_FragmentLength = r->gup_FragmentLength;
  return GIO_OK;
}

uint64_t gio_uri_length(const GIO_UriTarget* t) {
  uint64_t n = t->gtg_SchemeLength > 0 ? t->gtg_SchemeLength + 1ull : 0;  // scheme and colon
  if (t->gtg_AuthorityFlag) n += 2;
  n += t->gtg_AuthorityLength;
  if (t->gtg_HasPrefix) {
    n += t->gtg_PrefixLength + (t->gtg_PathLength > 0 ? t->gtg_PathLength : 1ull);
  } else {
    n += t->gtg_PathLength + (t->gtg_PathLeadSlash ? 1ull : 0);
  }
  if (t->gtg_QueryLength > 0) n += t->gtg_QueryLength + 1ull;
  if (t->gtg_FragmentLength > 0) n += t->gtg_FragmentLength + 1ull;
  return n;
}

// On entry out carries the buffer in gup_Whole and its room in gup_WholeLength; on success its
// parts point into that buffer. The target's text must not lie in the buffer, because it is read
// while the output is written.
int32_t gio_uri_compose(const GIO_UriTarget* t, GIO_UriParts* out) {
  // The caller owns the buffer; the record holds it as const like every parsed text.
  Out o{const_cast<char*>(out->gup_Whole), out->gup_WholeLength, 0};
  if (o.buf == nullptr || o.cap == 0) return GIO_ENAMETOOLONG;
  const GIO_UriParts empty{};
  // The buffer and its room have to be taken before the record is cleared, as they arrive in the
  // same record.
  const char* whole = o.buf;
  *out = empty;
  out->gup_Whole = whole;
  out->gup_SchemeKind = t->gtg_SchemeKind;
  // Leaves an empty string in the buffer, but fields already set in out stay, so the code must be
  // tested before out is used.
  auto bad = [&]() {
    o.buf[0] = 0;
    return GIO_ENAMETOOLONG;
  };
  if (t->gtg_SchemeLength > 0) {
    const uint32_t at = o.len;
    if (copy_checked(t->gtg_Scheme, t->gtg_SchemeLength, GIO_NAME_OPAQUE, &o, false, GIO_URI_CLASS_SCHEME, false) <
            0 ||
        !o.put(':')) {
      return bad();
    }
    out->gup_Scheme = o.buf + at;
    // The colon is part of the text but not of the scheme's length.
    out->gup_SchemeLength = o.len - at - 1;
  }
  if (t->gtg_AuthorityFlag && !o.put("//", 2)) return bad();
  out->gup_AuthorityFlag = t->gtg_AuthorityFlag;
  if (t->gtg_AuthorityLength > 0) {
    const uint32_t at = o.len;
    if (copy_checked(t->gtg_Authority, t->gtg_AuthorityLength, GIO_NAME_OPAQUE, &o, false,
                     GIO_URI_CLASS_AUTHORITY, false) < 0) {
      return bad();
    }
    out->gup_Authority = o.buf + at;
    out->gup_AuthorityLength = o.len - at;
  }
  const uint32_t path_at = o.len;
  if (t->gtg_HasPrefix) {
    if (t->gtg_PathLength > 0) {
      if (copy_checked(t->gtg_Path, t->gtg_PathLength, t->gtg_PathKind, &o, false, GIO_URI_CLASS_PATH, false) < 0 ||
          !cut_after_last_slash(&o, path_at)) {
        return bad();
      }
    } else if (!o.put('/')) {
      return bad();
    }
    if (copy_checked(t->gtg_Prefix, t->gtg_PrefixLength, t->gtg_PrefixKind, &o, false, GIO_URI_CLASS_PATH, false) <
        0) {
      return bad();
    }
  } else {
    if (t->gtg_PathLeadSlash && !o.put('/')) return bad();
    // Nothing is escaped here: a path byte outside the class, such as a space, makes the call
    // fail.
    if (copy_checked(t->gtg_Path, t->gtg_PathLength, t->gtg_PathKind, &o, false, GIO_URI_CLASS_PATH, false) < 0) {
      return bad();
    }
  }
  // This has to follow the joining, so that ".." in the name can climb into the base path, and
  // precede the query, whose slashes and dots must stay. "/c:" counts as root: "/c:/../a" becomes
  // "/c:/a".
  o.len = path_at + gio_remove_dot_segments(o.buf + path_at, o.len - path_at, GIO_NAME_URI);
  out->gup_Path = o.buf + path_at;
  out->gup_PathLength = o.len - path_at;
  out->gup_PathKind = GIO_NAME_URI;
  if (t->gtg_QueryLength > 0) {
    if (!o.put('?')) return bad();
    const uint32_t at = o.len;
    if (copy_checked(t->gtg_Query, t->gtg_QueryLength, GIO_NAME_OPAQUE, &o, false, GIO_URI_CLASS_QUERY, false) < 0) {
      return bad();
    }
    out->gup_Query = o.buf + at;
    out->gup_QueryLength = o.len - at;
  }
  if (t->gtg_FragmentLength > 0) {
    if (!o.put('#')) return bad();
    const uint32_t at = o.len;
    if (copy_checked(t->gtg_Fragment, t->gtg_FragmentLength, GIO_NAME_OPAQUE, &o, false, GIO_URI_CLASS_FRAGMENT,
                     false) < 0) {
      return bad();
    }
    out->gup_Fragment = o.buf + at;
    out->gup_FragmentLength = o.len - at;
  }
  if (o.len >= o.cap) return bad();
  o.buf[o.len] = 0;
  out->gup_WholeLength = o.len + 1;
  return GIO_OK;
}

// Takes one of three routes to a target: an absolute URI as it is, an absolute path turned into a
// file URI, or a relative name merged with the base. All are composed the same way, so an absolute
// URI is normalised too. out brings the buffer and its room.
int32_t gio_uri_resolve(const char* name, uint32_t name_kind, const char* base, GIO_UriParts* out,
                        uint32_t* size) {
  if (name == nullptr || out == nullptr || size == nullptr) return GIO_EINVAL;
  *size = 0;
  GIO_UriParts r{};
  uint8_t absolute = 0;
  const int32_t parsed = gio_name_parse(name_kind, &r, name, &absolute);
  if (parsed != GIO_OK) return parsed;
  GIO_UriTarget t{};
  if (absolute && name_kind == GIO_NAME_URI) {
    t.gtg_Scheme = r.gup_Scheme;
    t.gtg_SchemeLength = r.gup_SchemeLength;
    t.gtg_SchemeKind = r.gup_SchemeKind;
    t.gtg_Authority = r.gup_Authority;
    t.gtg_AuthorityLength = r.gup_AuthorityLength;
    t.gtg_AuthorityFlag = r.gup_AuthorityFlag;
    target_path(&t, &r);
    t.gtg_Query = r.gup_Query;
    t.gtg_QueryLength = r.gup_QueryLength;
  } else if (absolute) {
    gio_uri_target_of_path(&r, &t);
  } else {
    if (base == nullptr) return GIO_EINVAL;
    GIO_UriParts b{};
    // The base is read as a URI whatever kind the name has; a Windows path as base gives 38.
    if (gio_uri_parse(base, &b) != 0) return GIO_ENAMETOOLONG;
    const int32_t merged = gio_uri_merge_parts(&r, &b, &t);
    if (merged != GIO_OK) return merged;
  }
  t.gtg_Fragment = r.gup_Fragment;
  t.gtg_FragmentLength = r.gup_FragmentLength;
  const uint64_t needed = gio_uri_length(&t) + 1;
  // The bound is tested, not the final length, so 12 can come back for a result that would just
  // have fitted. A retry with the size reported passes this test.
  if (needed > out->gup_WholeLength || out->gup_Whole == nullptr) {
    *size = static_cast<uint32_t>(needed);
    return GIO_ENOMEM;
  }
  if (gio_uri_compose(&t, out) != GIO_OK) return GIO_ENAMETOOLONG;
  *size = out->gup_WholeLength;
  return GIO_OK;
}

// base_kind chooses the resolver and is also the kind of the result. With an allocator the result
// is a new block that the caller must free there; without one it goes into *buffer, with its room
// in *size. A failure sets *buffer to null, so the caller must keep its own pointer to the buffer.
int32_t GIO_resolve_name(const char* name, uint32_t name_kind, const char* base, uint32_t base_kind,
                         char** buffer, uint32_t* out_kind, uint64_t* size, GMM_Inst* gmm) {
  if (buffer == nullptr || size == nullptr) return GIO_EINVAL;
  auto fail = [&](int32_t code) {
    *size = 0;
    *buffer = nullptr;
    return code;
  };
  if (name == nullptr) return fail(GIO_EINVAL);
  if (bounded_length(name) < 0 || (base != nullptr && bounded_length(base) < 0)) return fail(GIO_ENAMETOOLONG);
  // Both resolvers report through got in the same way: bytes written on success, bytes wanted with
  // 12.
  auto resolve = [&](char* into, uint32_t room, uint32_t* got) {
    *got = room;
    if (base_kind == GIO_NAME_URI) {
      GIO_UriParts o{};
      o.gup_Whole = into;
      o.gup_WholeLength = room;
      return gio_uri_resolve(name, name_kind, base, &o, got);
    }
    return gio_path_resolve(name, base, into, got);
  };
  char work[kWorkRoom];
  // A caller with more room than the work buffer gets the result straight away, so that
  // a retry with the size asked for always succeeds.
  const bool direct = gmm == nullptr && *buffer != nullptr && *size > kWorkRoom;
  char* into = direct ? *buffer : work;
  // The resolvers take 32-bit sizes, so a larger room is capped instead of losing its high bits.
  const uint32_t room = direct ? static_cast<uint32_t>(*size > UINT32_MAX ? UINT32_MAX : *size) : kWorkRoom;
  uint32_t got = 0;
  int32_t code = resolve(into, room, &got);
  // A got above 0 tells a result too long for the room from a failure that has no size to offer.
  if (code == GIO_ENOMEM && got > 0) {
    if (gmm == nullptr) {
      *size = got;
      *buffer = nullptr;
      return GIO_ENOMEM;
    }
    auto* block = static_cast<char*>(GMM_alloc(gmm, got, 0));
    if (block == nullptr) return fail(GIO_ENOMEM);
    uint32_t again = 0;
    // The name is resolved again from the start, now with the room that was asked for. The final
    // size, in again, can be smaller than the block.
    code = resolve(block, got, &again);
    if (code != GIO_OK) {
      GMM_free(gmm, block);
      return fail(code);
    }
    *buffer = block;
    *size = again;
    if (out_kind != nullptr) *out_kind = base_kind;
    return GIO_OK;
  }
  if (code != GIO_OK) return fail(code);
  if (gmm != nullptr) {
    auto* block = static_cast<char*>(GMM_alloc(gmm, got, 0));
    if (block == nullptr) return fail(GIO_ENOMEM);
    std::memcpy(block, into, got);
    *buffer = block;
  } else if (!direct) {
    // The result is complete in the work buffer here, so the size reported is the exact one and
    // not an upper bound.
    if (*buffer == nullptr || *size < got) {
      *size = got;
      *buffer = nullptr;
      return GIO_ENOMEM;
    }
    std::memcpy(*buffer, into, got);
  }
  *size = got;
  if (out_kind != nullptr) *out_kind = base_kind;
  return GIO_OK;
}

// Only a path starting with two backslashes is not local. "\a" and "c:\a" are absolute and local,
// "a" is relative and local, and "c:a" gives 38. Either output may be null.
int32_t gio_path_classify(const char* path, uint8_t* absolute, uint8_t* local) {
  if (path == nullptr) return GIO_EINVAL;
  const int64_t n = bounded_length(path);
  if (n < 0) return GIO_ENAMETOOLONG;
  uint8_t abs = 0;
  uint8_t loc = 1;
  if (path[0] == '\\') {
    abs = 1;
    loc = path[1] == '\\' ? 0 : 1;
  } else if (windows_absolute(path, static_cast<uint32_t>(n), &abs) != GIO_OK) {
    return GIO_ENAMETOOLONG;
  }
  if (absolute != nullptr) *absolute = abs;
  if (local != nullptr) *local = loc;
  return GIO_OK;
}

// The join used for a relative name in gio_path_resolve, but the base need not be absolute and
// only its kept part is counted: "b" on "c:\a\x.txt" needs 5 + 1 + 1 = 7 bytes. *length includes
// the terminator and is set only on success.
int32_t gio_path_join_dir(const char* name, const char* base, char* buffer, uint32_t buffer_size,
                          uint32_t* length) {
  if (name == nullptr || base == nullptr || buffer == nullptr || length == nullptr) return GIO_EINVAL;
  const int64_t n = bounded_length(name);
  const int64_t b = bounded_length(base);
  if (n < 0 || b < 0) return GIO_ENAMETOOLONG;
  const char* last = static_cast<const char*>(memrchr(base, '\\', static_cast<size_t>(b)));
  if (last == nullptr) return GIO_ENAMETOOLONG;
  const auto keep = static_cast<uint64_t>(last - base + 1);
  if (keep + static_cast<uint64_t>(n) + 1 > buffer_size) return GIO_ENOMEM;
  // The name moves first, as the base's kept part would otherwise overwrite a name that lies in
  // the buffer.
  std::memmove(buffer + keep, name, static_cast<size_t>(n) + 1);
  std::memmove(buffer, base, keep);
  *length = gio_remove_dot_segments(buffer, static_cast<uint32_t>(keep + n), GIO_NAME_WINDOWS) + 1;
  return GIO_OK;
}

int32_t gio_host_name(const char* name, char* out, uint32_t out_size) {
  if (name == nullptr || out == nullptr || out_size == 0) return GIO_EINVAL;
  char win[kGioHostNameMax];
  const size_t n = strnlen(name, sizeof win);
  // A name that fills the array would leave no byte for the terminator and counts as too long.
  if (n == 0 || n >= sizeof win) return n == 0 ? GIO_EINVAL : GIO_ENAMETOOLONG;
  // Dot removal splits only at backslashes for this kind, so the slashes must be turned first:
  // "a/../b" becomes "a\..\b" and then "b".
  for (size_t i = 0; i < n; ++i) win[i] = name[i] == '/' ? '\\' : name[i];
  win[n] = 0;
  const uint32_t m = gio_remove_dot_segments(win, static_cast<uint32_t>(n), GIO_NAME_WINDOWS);
  // Names such as "." or "a\.." have nothing left after dot removal and are refused.
  if (m == 0) return GIO_ENAMETOOLONG;
  const size_t written = WinPathToHostUtf8(win, out, out_size);
  return written == 0 ? GIO_ENAMETOOLONG : GIO_OK;
}
