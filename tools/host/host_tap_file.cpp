// The tap file read back: records checked before they are believed.
#include "tools/host/host_tap_file.h"

#include <cstring>

// Walks a tap file from front to back by the reader's own offset, `at`, bounded by the size
// measured at opening. Each read seeks to that offset, so skipping rows only moves a number. The
// reader keeps the last full page's head to judge repeats by, and a failure sticks until it is
// reopened or closed.
bool OpenTap(const std::string& path, TapReader* r) {
  *r = TapReader{};
  r->file = std::fopen(path.c_str(), "rb");
  if (r->file == nullptr) return false;
  // If seeking fails, size stays 0 and the first read reports the end, not a broken file.
  if (std::fseek(r->file, 0, SEEK_END) == 0) {
    const long size = std::ftell(r->file);
    r->size = size > 0 ? uint64_t(size) : 0;
  }
  std::rewind(r->file);
  return true;
}

void CloseTap(TapReader* r) {
  if (r->file != nullptr) std::fclose(r->file);
  *r = TapReader{};
}

namespace {

TapRead Broken(TapReader* r, std::string* why, const char* reason) {
  *why = reason;
  r->broken = true;
  r->have_page = false;
  return TapRead::kBroken;
}

}  // namespace

TapRead ReadTapRecord(TapReader* r, TapRecord* rec, bool rows, std::string* why) {
  // Leaves *why untouched: only the read that met the damage gives the reason.
  if (r->broken) return TapRead::kBroken;
  if (r->file == nullptr || r->at > r->size) return Broken(r, why, "no tap file");
  if (r->at == r->size) return TapRead::kEnd;
  TapoTapPage head{};
  if (r->size - r->at < sizeof head || std::fseek(r->file, long(r->at), SEEK_SET) != 0 ||
      std::fread(&head, sizeof head, 1, r->file) != 1)
    return Broken(r, why, "a page record cut short");
  r->at += sizeof head;
  const bool repeat = std::memcmp(head.ttp_Magic, kTapoTapRepeatMagic, 4) == 0;
  if (!repeat && std::memcmp(head.ttp_Magic, kTapoTapMagic, 4) != 0) return Broken(r, why, "not a page record");
  rec->head = head;
  rec->repeat = repeat;
  // A repeat is a head alone, so `at` is already at the next record; the caller must pass the same
  // rec each time to keep its rows.
  if (repeat) {
    if (!r->have_page) return Broken(r, why, "a repeat with no page before it");
    if (!TapoTapSameGeometry(head, r->last)) return Broken(r, why, "a repeat of another geometry");
    if (!rows) rec->rows.clear();
    return TapRead::kPage;
  }
  // The rows must hold the width: the check reads width x bytes a pixel of each.
  const uint64_t bytes = uint64_t(head.ttp_RowStep) * head.ttp_Height;
  // Bpp() reads rec->head, set above. At 3 bytes a pixel, width 100 needs a row step of at least
  // 300.
  if (uint64_t(head.ttp_Width) * rec->Bpp() > head.ttp_RowStep) return Broken(r, why, "rows shorter than the width");
  if (bytes > r->size - r->at) return Broken(r, why, "fewer rows than its height");
  if (rows) {
    rec->rows.resize(size_t(bytes));
    if (bytes != 0 && std::fread(rec->rows.data(), 1, size_t(bytes), r->file) != bytes)
      return Broken(r, why, "fewer rows than its height");
  } else {
    rec->rows.clear();
  }
  r->at += bytes;
  r->have_page = true;
  r->last = head;
  return TapRead::kPage;
}

size_t CountTapPages(const std::string& path) {
  TapReader r;
  if (!OpenTap(path, &r)) return 0;
  TapRecord rec;
  std::string why;
  // Repeats count as pages too.
  size_t n = 0;
  while (ReadTapRecord(&r, &rec, false, &why) == TapRead::kPage) ++n;
  CloseTap(&r);
  return n;
}
