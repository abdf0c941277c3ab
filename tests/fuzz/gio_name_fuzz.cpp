// Names and bases from settings: GIO_resolve_name over every pair of kinds, and the file
// name a resolved "file" URI decodes into. Input: one byte of kinds, then the name, a NUL,
// the base.
#include <cstdint>
#include <cstring>
#include <string>

#include "ostra/pell/pell-core/gio/gio-url.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint32_t kRoom = 4096;

size_t count(const char* s, size_t n, char c) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) k += s[i] == c ? 1 : 0;
  return k;
}

// The decoded name of a file URI gains no separator, keeps no dot segment and holds no NUL.
void CheckFileName(const char* uri) {
  GIO_UriParts parts{};
  if (gio_uri_parse(uri, &parts) != 0 || parts.gup_SchemeKind != GIO_SCHEME_FILE) return;
  char name[kRoom * 2];
  if (gio_url_file_name(&parts, name, sizeof name) != GIO_OK) return;
  const size_t n = std::strlen(name);
  const bool unc = parts.gup_AuthorityLength > 0 &&
                   !(parts.gup_AuthorityLength == 9 && std::memcmp(parts.gup_Authority, "localhost", 9) == 0);
  const size_t slashes = count(parts.gup_Path, parts.gup_PathLength, '/');
  const size_t seps = count(name, n, '\\');
  FUZZ_CHECK(count(name, n, '/') == 0);
  FUZZ_CHECK(seps <= slashes + (unc ? 2 : 0));
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && name[j] != '\\') ++j;
    FUZZ_CHECK(!(j - i == 1 && name[i] == '.'));
    FUZZ_CHECK(!(j - i == 2 && name[i] == '.' && name[i + 1] == '.'));
    for (size_t k = i; k < j; ++k) FUZZ_CHECK(static_cast<uint8_t>(name[k]) >= 0x20 && name[k] != 0x7F);
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 3 * kRoom) return 0;
  const uint32_t name_kind = data[0] & 3 ? 3 : 0;
  const uint32_t base_kind = data[0] & 4 ? 3 : 0;
  const bool with_base = (data[0] & 8) == 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string name = rest.substr(0, nul);
  const std::string base = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  const char* base_text = with_base ? base.c_str() : nullptr;

  char buffer[kRoom];
  char* out = buffer;
  uint64_t got = sizeof buffer;
  uint32_t kind = 0;
  const int32_t code = GIO_resolve_name(name.c_str(), name_kind, base_text, base_kind, &out, &kind, &got, nullptr);
  FUZZ_CHECK(code == GIO_OK || code == GIO_ENOMEM || code == GIO_EINVAL || code == GIO_ENAMETOOLONG);
  if (code == GIO_OK) {
    FUZZ_CHECK(out == buffer);
    FUZZ_CHECK(got == std::strlen(out) + 1);
    FUZZ_CHECK(got <= name.size() + base.size() + 16);
    if (kind == GIO_NAME_URI) CheckFileName(out);
  } else {
    FUZZ_CHECK(out == nullptr);
  }
  // The allocating form agrees and gives every block back.
  GMM_MaConfig config = {1, "fuzz"};
  GMM_Inst* gmm = GMM_ma_create(&config);
  FUZZ_CHECK(gmm != nullptr);
  uint64_t before = 0;
  GMM_current_alloc_count(gmm, &before, nullptr);
  char* block = nullptr;
  uint64_t size2 = 0;
  const int32_t code2 = GIO_resolve_name(name.c_str(), name_kind, base_text, base_kind, &block, &kind, &size2, gmm);
  // A size answer comes before the components are checked, so a retry may still refuse.
  FUZZ_CHECK(code == GIO_ENOMEM ? (code2 == GIO_OK || code2 == GIO_ENAMETOOLONG) : code2 == code);
  if (code2 == GIO_OK) {
    FUZZ_CHECK(std::strlen(block) + 1 == size2);
    if (code == GIO_OK) FUZZ_CHECK(std::strcmp(block, buffer) == 0);
    GMM_free(gmm, block);
  }
  uint64_t after = 0;
  GMM_current_alloc_count(gmm, &after, nullptr);
  FUZZ_CHECK(after == before);
  GMM_delete(gmm);
  return 0;
}
