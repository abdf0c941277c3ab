// Name resolution: hand-worked cases, the mends against climbing and malformed escapes,
// and an independent resolver written from RFC 3986 section 5.2 for random pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ostra/pell/pell-core/gio/gio-uri.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

namespace {

// Resolves with GIO_resolve_name into a caller's buffer; the code and the text.
std::pair<int32_t, std::string> Resolve(const char* name, uint32_t name_kind, const char* base,
                                        uint32_t base_kind) {
  char buffer[4096];
  char* out = buffer;
  uint64_t size = sizeof buffer;
  // A marker value, so the check below proves that the call wrote the kind.
  uint32_t kind = 99;
  // Without an allocator the result goes into the buffer offered. The size counts the terminator,
  // and the result takes the kind of the base: a Windows name against a URI comes out as a URI.
  const int32_t code = GIO_resolve_name(name, name_kind, base, base_kind, &out, &kind, &size, nullptr);
  if (code != GIO_OK) return {code, ""};
  EXPECT_EQ(kind, base_kind);
  EXPECT_EQ(size, std::strlen(out) + 1);
  return {code, out};
}

TEST(GioUriResolve, ReferencesAgainstAUriBase) {
  struct Case {
    const char* ref;
    const char* base;
    int32_t code;
    const char* want;
  };
  // A relative path goes through three steps: drop the base's last segment, append the reference,
  // remove dot segments. So "../d" against /a/b/c becomes /a/b/../d and then /a/d. The forms
  // refused here give GIO_ENAMETOOLONG whatever their length, while a null base gives GIO_EINVAL.
  const Case cases[] = {
      {"../d", "s://h/a/b/c", 0, "s://h/a/d"},
      {"./e?x", "s://h/a/b/c", 0, "s://h/a/b/e?x"},
      {"#f", "s://h/a/b/c", 0, "s://h/a/b/c#f"},
      {"g", "s://h", 0, "s://h/g"},
      {"g", "s://h/a#f", GIO_ENAMETOOLONG, ""},  // a base with a fragment
      {"?y", "s://h/a/b?q", 0, "s://h/a/b?y"},
      {"", "s://h/a/b?q", 0, "s://h/a/b?q"},
      {"//g/x/../y", "s://h/a", 0, "s://g/y"},
      {"/p/./q", "s://h/a", 0, "s://h/p/q"},
      {"%7e/%2F/%C3%A9", "s://h/", 0, "s://h/~/%2F/%C3%A9"},
      {"%2E%2E/x", "s://h/a/b", 0, "s://h/x"},  // escaped dots are dots
      {"g?a?b", "s://h/", GIO_ENAMETOOLONG, ""},  // "?" inside a query
      {"g", "mailto:abc", GIO_ENAMETOOLONG, ""},  // a base path without separator to merge onto
      {"g", "no-scheme/x", GIO_ENAMETOOLONG, ""},
      {"g", nullptr, GIO_EINVAL, ""},
      {"file:/x", "s://h/", 0, "file:///x"},  // a single slash starts the path
      {"../../../../x", "s://h/a", 0, "s://h/x"},
      {"../../../x", "file:///c:/a/b", 0, "file:///c:/x"},  // the drive is the root
  };
  for (const Case& c : cases) {
    const auto [code, text] = Resolve(c.ref, GIO_NAME_URI, c.base, GIO_NAME_URI);
    EXPECT_EQ(code, c.code) << c.ref << " against " << (c.base ? c.base : "(null)");
    if (c.code == 0) {
      EXPECT_EQ(text, c.want) << c.ref;
    }
  }
}

TEST(GioUriResolve, WindowsPathsMakeFileUrisThatNameTheSameFile) {
  // A name with a drive is absolute, so nothing of the base survives, not even its authority.
  EXPECT_EQ(Resolve("c:\\a\\b", GIO_NAME_WINDOWS, "s://h/x", GIO_NAME_URI).second, "file:///c:/a/b");
  EXPECT_EQ(Resolve("\\\\srv\\share\\x", GIO_NAME_WINDOWS, "s://h/x", GIO_NAME_URI).second, "file://srv/share/x");
  // Relative: against /a/b it becomes /a/../y.bin and so /y.bin.
  EXPECT_EQ(Resolve("..\\y.bin", GIO_NAME_WINDOWS, "s://h/a/b", GIO_NAME_URI).second, "s://h/y.bin");
  GIO_UriParts p{};
  ASSERT_EQ(gio_uri_parse("file:///c:/a/b", &p), 0);
  EXPECT_EQ(p.gup_AuthorityLength, 0u);
  // Parts come as a pointer and a length, so each is read by its length. The leading slash belongs
  // to the path even before a drive.
  EXPECT_EQ(std::string(p.gup_Path, p.gup_PathLength), "/c:/a/b");
  ASSERT_EQ(gio_uri_parse("file:/x", &p), 0);
  EXPECT_EQ(std::string(p.gup_Path, p.gup_PathLength), "/x");
}

TEST(GioUriCopy, EscapesAreNormalisedAndMalformedUtf8IsRefused) {
  struct Case {
    const char* in;
    // 0 keeps a reserved escape such as %2F and resolves a plain one such as %7e; 1 decodes %2F as
    // well; 2 decodes %41 but refuses %2F and %00, which would add a separator or end the text
    // early.
    uint8_t decode;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"%7e", 0, "~"},         {"%2F", 0, "%2F"},        {"%2F", 1, "/"},     {"%C3%A9", 0, "%C3%A9"},
      {"%C3%A9", 1, "\xC3\xA9"}, {"%C3%20", 0, nullptr}, {"%80", 0, nullptr}, {"%g0", 0, nullptr},
      {"%C3a", 0, nullptr},    {"%C3", 0, nullptr},      {"%E2%82", 0, nullptr}, {"%E2%82%AC", 1, "\xE2\x82\xAC"},
      {"%ED%A0%80", 0, nullptr},  // a surrogate
      {"%F4%90%80%80", 0, nullptr},  // above U+10FFFF
      {"%C0%80", 0, nullptr},  // overlong
      {"a b", 0, nullptr},     {"%4", 0, nullptr},       {"%2F", 2, nullptr}, {"%00", 2, nullptr},
      {"%41", 2, "A"},
  };
  for (const Case& c : cases) {
    char out[32];
    // The result is the length written, or -1 when the component is refused. Escaped bytes are
    // checked as UTF-8: %C3 opens a two-byte sequence, so %C3%20 fails on a second byte outside 80
    // to BF.
    const int32_t n = gio_uri_copy_component(c.in, static_cast<uint32_t>(std::strlen(c.in)), out, sizeof out,
                                             c.decode, GIO_URI_CLASS_PATH);
    if (c.want == nullptr) {
      EXPECT_EQ(n, -1) << c.in;
    } else {
      ASSERT_GE(n, 0) << c.in;
      EXPECT_EQ(std::string(out, n), c.want) << c.in;
    }
  }
  char tiny[3];
  // Three characters do not fit into three bytes: one more is needed beyond the text.
  EXPECT_EQ(gio_uri_copy_component("abc", 3, tiny, sizeof tiny, 0, GIO_URI_CLASS_PATH), -1);
}

TEST(GioPathResolve, WindowsPathsStayUnderTheirRoot) {
  struct Case {
    const char* name;
    const char* base;
    int32_t code;
    const char* want;
  };
  const Case cases[] = {
      {"a.txt", "c:\\base\\file.ext", 0, "c:\\base\\a.txt"},
      {"..\\a.txt", "c:\\base\\file.ext", 0, "c:\\a.txt"},
      {"..\\..\\a.txt", "c:\\base\\file.ext", 0, "c:\\a.txt"},
      {"c:\\other\\a.txt", "c:\\base\\file.ext", 0, "c:\\other\\a.txt"},
      {"c:\\other\\a.txt", nullptr, 0, "c:\\other\\a.txt"},
      {"..\\..\\..\\x", "\\\\srv\\share\\d\\f", 0, "\\\\srv\\share\\x"},
      {"c:\\a\\.\\b\\..\\..\\..\\c", nullptr, 0, "c:\\c"},
      {"a.txt", nullptr, GIO_EINVAL, ""},
      {"a.txt", "relative\\base", GIO_ENAMETOOLONG, ""},
      {"a.txt", "c:nosep", GIO_ENAMETOOLONG, ""},
      {"x:y", "c:\\b\\", GIO_ENAMETOOLONG, ""},
  };
  for (const Case& c : cases) {
    const auto [code, text] = Resolve(c.name, GIO_NAME_WINDOWS, c.base, GIO_NAME_WINDOWS);
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
  uint32_t size = 0;
  EXPECT_EQ(gio_path_resolve("a.txt", "c:\\base\\file.ext", nullptr, &size), GIO_ENOMEM);
  // The size asked for is a bound, not the exact need: 6 for the name with its terminator plus 16
  // for the whole base, though c:\base\a.txt takes only 14.
  EXPECT_EQ(size, 6u + 16u);
}

TEST(GioResolveName, BufferSizesAndAllocation) {
  const std::string base = "c:\\" + std::string(1400, 'd') + "\\f";
  // A 1500-byte result into a 2000-byte buffer goes straight there.
  std::string name(100, 'n');
  char big[2000];
  char* out = big;
  uint64_t size = sizeof big;
  uint32_t kind = 0;
  ASSERT_EQ(GIO_resolve_name(name.c_str(), 0, base.c_str(), 0, &out, &kind, &size, nullptr), 0);
  EXPECT_EQ(size, 3u + 1400u + 1u + 100u + 1u);
  EXPECT_EQ(out, big);
  // Too small: the size needed, and the retry with it succeeds.
  char small[100];
  out = small;
  size = sizeof small;
  ASSERT_EQ(GIO_resolve_name(name.c_str(), 0, base.c_str(), 0, &out, &kind, &size, nullptr), GIO_ENOMEM);
  // The pointer is nulled on this failure, so it must be set again before the retry; size now
  // holds what to allocate.
  EXPECT_EQ(out, nullptr);
  std::string room(size, 0);
  out = room.data();
  ASSERT_EQ(GIO_resolve_name(name.c_str(), 0, base.c_str(), 0, &out, &kind, &size, nullptr), 0);
  // With an allocator the result is handed out in a block of its own, long or short.
  GMM_MaConfig config = {1, "resolve"};
  GMM_Inst* gmm = GMM_ma_create(&config);
  for (const char* n : {name.c_str(), "x"}) {
    // Reset on each round, since out would otherwise still point at the block freed in the round
    // before.
    out = nullptr;
    size = 0;
    ASSERT_EQ(GIO_resolve_name(n, 0, base.c_str(), 0, &out, &kind, &size, gmm), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::strlen(out) + 1, size);
    GMM_free(gmm, out);
  }
  const std::string too_long(kGioNameMax + 1, 'a');
  out = big;
  size = sizeof big;
  EXPECT_EQ(GIO_resolve_name(too_long.c_str(), 0, base.c_str(), 0, &out, &kind, &size, gmm), GIO_ENAMETOOLONG);
  EXPECT_EQ(out, nullptr);
  GMM_delete(gmm);
}

TEST(GioDotSegments, RootsAreKept) {
  struct Case {
    const char* in;
    uint32_t kind;
    const char* want;
  };
  // A leading ".." with nothing to climb from disappears. An empty segment counts as one, so in
  // /a//../b it is the empty one that goes, giving /a/b. The drive in /c:/a and the share in
  // \\s\sh act as roots and stay.
  const Case cases[] = {
      {".", 3, ""},           {"..", 3, ""},           {"./a", 3, "a"},         {"../a", 3, "a"},
      {"/a/b/.", 3, "/a/b/"}, {"/a/b/..", 3, "/a/"},   {"/../a", 3, "/a"},      {"/a//../b", 3, "/a/b"},
      {"/c:/a/../../x", 3, "/c:/x"}, {"a/../../b", 3, "b"}, {"c:\\..\\x", 0, "c:\\x"},
      {"\\\\s\\sh\\..\\..\\e\\f", 0, "\\\\s\\sh\\e\\f"}, {"..", 4, ""}, {"a..b", 4, "a..b"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The text is edited in place, so the terminator goes inside the string and is left out of the
    // length passed.
    s.push_back(0);
    const uint32_t n = gio_remove_dot_segments(s.data(), static_cast<uint32_t>(s.size() - 1), c.kind);
    EXPECT_EQ(std::string(s.data(), n), c.want) << c.in;
  }
}

// RFC 3986 section 5.2, written from the RFC's text: the oracle for random pairs.
namespace rfc {

// The flags tell an absent part from an empty one: "?" alone is a query of no characters, and is
// written back as "?".
struct Uri {
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
  std::string scheme, authority, path, query, fragment;
};

Uri parse(const std::string& s) {  // Appendix B's regular expression, by hand
  Uri u;
  size_t i = 0;
  // The first of these four characters decides: a colon ends a scheme only if no slash, "?" or "#"
  // comes before it, so a/b:c has none.
  const size_t colon = s.find_first_of(":/?#");
  if (colon != std::string::npos && colon > 0 && s[colon] == ':') {
    u.has_scheme = true;
    u.scheme = s.substr(0, colon);
    i = colon + 1;
  }
  if (s.compare(i, 2, "//") == 0) {
    const size_t end = s.find_first_of("/?#", i + 2);
    u.has_authority = true;
    u.authority = s.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
    i = end == std::string::npos ? s.size() : end;
  }
  const size_t pend = s.find_first_of("?#", i);
  u.path = s.substr(i, pend == std::string::npos ? std::string::npos : pend - i);
  i = pend == std::string::npos ? s.size() : pend;
  if (i < s.size() && s[i] == '?') {
    const size_t qend = s.find('#', i);
    u.has_query = true;
    u.query = s.substr(i + 1, qend == std::string::npos ? std::string::npos : qend - i - 1);
    i = qend == std::string::npos ? s.size() : qend;
  }
  if (i < s.size() && s[i] == '#') {
    u.has_fragment = true;
    u.fragment = s.substr(i + 1);
  }
  return u;
}

// Moves whole segments from in to out and lets each ".." take the last one back. For /a/b/../d,
// out grows to /a/b, the ".." cuts it to /a, and /d gives /a/d.
std::string remove_dot_segments(std::string in) {  // 5.2.4
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const size_t last = out.rfind('/');
      // At the root out is empty, nothing is found and the erase does nothing, so climbing further
      // has no effect.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash is passed over in the search so that it moves together with its segment;
      // otherwise nothing would be moved and the loop would not end.
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string resolve(const std::string& ref, const std::string& base_text) {  // 5.2.2, 5.2.3, 5.3
  const Uri r = parse(ref);
  const Uri b = parse(base_text);
  Uri t;
  // The reference's parts win from the left: a scheme takes over everything, an authority all but
  // the scheme, a path all but scheme and authority.
  if (r.has_scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        // With an empty path the base's query stays unless the reference brings one of its own.
        t.has_query = r.has_query ? true : b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            const size_t last = b.path.rfind('/');
            // Everything after the base's last slash is replaced: /a/b/c and g give /a/b/g.
            merged = (last == std::string::npos ? "" : b.path.substr(0, last + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
      t.has_authority = b.has_authority;
      t.authority = b.authority;
    }
    t.has_scheme = true;
    t.scheme = b.scheme;
  }
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  std::string out;
  if (t.has_scheme) out += t.scheme + ":";
  if (t.has_authority) out += "//" + t.authority;
  out += t.path;
  if (t.has_query) out += "?" + t.query;
  if (t.has_fragment) out += "#" + t.fragment;
  return out;
}

}  // namespace rfc

TEST(GioUriResolve, AgreesWithAnRfc3986ResolverOnRandomPairs) {
  // Components from the classes, dot segments, empty paths, queries and fragments. Left
  // out on purpose, where the two differ by design: bases with a fragment (refused here),
  // "?" inside a query (refused here), empty queries and fragments (absent here), escapes
  // (normalised here), rootless base paths (a ".." there can turn a path absolute), and
  // dot segments in the base path of an empty or query-only reference (removed here,
  // where the RFC keeps the base path as it stands).
  const char* segments[] = {"a", "b", "g", ".", "..", "", "x;p=1", "~u", "@m", "c.d", "(e)", "$f", "!"};
  // A fixed seed gives the same pairs on each run, so a failure can be repeated.
  std::mt19937 rng(20261227);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Base paths use the segments from the seventh on: no dots, no empty ones.
  auto path = [&](bool absolute, int choices = 13) {
    std::string p = absolute ? "/" : "";
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) p += "/";
      p += segments[choices == 13 ? pick(13) : 6 + pick(choices)];
    }
    return p;
  };
  auto tail = [&](std::string s) {
    // About one in three gets a query such as ?q4=/, whose slash must not be taken for a path
    // separator.
    if (pick(3) == 0) s += "?q" + std::to_string(pick(9)) + "=/";
    return s;
  };
  int compared = 0;
  for (int i = 0; i < 300; ++i) {
    std::string base = tail("s://h" + std::to_string(pick(3)) + path(true, 7));
    std::string ref;
    switch (pick(6)) {
      case 0: ref = path(false); break;
      case 1: ref = path(true); break;
      case 2: ref = "//k" + path(true); break;
      case 3: ref = "../" + path(false); break;
      case 4: ref = "t:" + std::string("/") + path(false); break;
      default: ref = ""; break;
    }
    // A relative path whose first segment holds a colon would read as a scheme.
    if (!ref.empty() && ref[0] != '/' && ref.find(':') != std::string::npos && ref.compare(0, 2, "t:") != 0) continue;
    if (pick(3) == 0) ref += "?r";
    if (pick(3) == 0) ref += "#f" + std::to_string(pick(5));
    const auto [code, got] = Resolve(ref.c_str(), GIO_NAME_URI, base.c_str(), GIO_NAME_URI);
    // A path that starts with "//" (empty segments) is refused here, where the RFC reads
    // an authority or takes it.
    if (code != GIO_OK && (ref.find("//") != std::string::npos || base.find("//", 4) != std::string::npos)) continue;
    ASSERT_EQ(code, GIO_OK) << ref << " against " << base;
    EXPECT_EQ(got, rfc::resolve(ref, base)) << ref << " against " << base;
    ++compared;
  }
  // Rounds can be left out above, so this keeps the test from passing with next to nothing
  // compared: at least 201 of the 300 must get here.
  EXPECT_GT(compared, 200);
}

TEST(GioNameParse, AbsolutenessOfWindowsNames) {
  struct Case {
    const char* name;
    int32_t code;
    uint8_t absolute;
  };
  // A leading separator, or a drive followed by one, makes a name absolute. c:x has a drive and no
  // separator and is refused.
  const Case cases[] = {{"\\x", 0, 1}, {"c:\\x", 0, 1}, {"c:/x", 0, 1}, {"x", 0, 0}, {"c:x", GIO_ENAMETOOLONG, 0},
                        {"a\\b", 0, 0}};
  for (const Case& c : cases) {
    GIO_UriParts p{};
    uint8_t absolute = 9;
    EXPECT_EQ(gio_name_parse(GIO_NAME_WINDOWS, &p, c.name, &absolute), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(absolute, c.absolute) << c.name;
    }
  }
  uint8_t abs = 0, local = 0;
  ASSERT_EQ(gio_path_classify("\\\\srv\\s", &abs, &local), 0);
  EXPECT_EQ(abs, 1);
  // A path on a server is absolute but not local.
  EXPECT_EQ(local, 0);
  char joined[32];
  uint32_t length = 0;
  // The base's last component is dropped here too: b goes, ".." removes a, and c:\y is left.
  EXPECT_EQ(gio_path_join_dir("..\\y", "c:\\a\\b", joined, sizeof joined, &length), 0);
  EXPECT_STREQ(joined, "c:\\y");
  // Forty characters cannot fit in 32 bytes, and the call says so instead of cutting the name.
  EXPECT_EQ(gio_path_join_dir(std::string(40, 'n').c_str(), "c:\\a\\b", joined, sizeof joined, &length), GIO_ENOMEM);
}

}  // namespace
