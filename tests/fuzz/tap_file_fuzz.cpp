// The tap file the host's --check reads back: whatever a file holds (a job cut short, a
// file from another build, bytes gone bad), the reader gives pages whose rows hold their
// height and width, repeats that carry the page before's rows, or a reason, and never
// allocates more than the file holds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tools/host/host_tap_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string path = FuzzTempFolder() + "/job.tap";
  FuzzWriteFile(path, data, size);
  TapReader r;
  FUZZ_CHECK(OpenTap(path, &r));
  TapRecord rec;
  std::string why;
  std::vector<uint8_t> before;  // the last page's rows
  size_t pages = 0;
  TapRead got;
  while ((got = ReadTapRecord(&r, &rec, true, &why)) == TapRead::kPage) {
    const TapoTapPage& h = rec.head;
    FUZZ_CHECK(rec.rows.size() == uint64_t{h.ttp_RowStep} * h.ttp_Height && rec.rows.size() <= size);
    FUZZ_CHECK(uint64_t{h.ttp_Width} * rec.Bpp() <= h.ttp_RowStep);
    if (rec.repeat) {
      FUZZ_CHECK(pages > 0 && rec.rows == before);
    } else {
      before = rec.rows;
    }
    ++pages;
  }
  FUZZ_CHECK(got == TapRead::kEnd || !why.empty());
  FUZZ_CHECK(ReadTapRecord(&r, &rec, true, &why) == got);  // the end or the damage stays
  CloseTap(&r);
  FUZZ_CHECK(CountTapPages(path) == pages);
  return 0;
}
