// The tap file's reader: whole pages and repeats read back, and every damaged record
// refused with its reason before anything is allocated for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/host/host_tap_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Record(Bytes* tap, const char (&magic)[4], uint32_t w, uint32_t h, uint32_t step, uint32_t format, uint8_t fill,
            size_t row_bytes) {
  TapoTapPage head{};
  std::memcpy(head.ttp_Magic, magic, 4);
  head.ttp_Width = w, head.ttp_Height = h, head.ttp_RowStep = step, head.ttp_Format = format;
  const auto* p = reinterpret_cast<const uint8_t*>(&head);
  tap->insert(tap->end(), p, p + sizeof head);
  for (size_t i = 0; i < row_bytes; ++i) tap->push_back(uint8_t(fill + i));
}

std::string WriteTap(const Bytes& bytes) {
  const std::string path = testing::TempDir() + "/host_tap_file_" + std::to_string(getpid()) + ".tap";
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return path;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

TEST(HostTapFile, PagesAndRepeatsReadBack) {
  Bytes tap;
  Record(&tap, kTapoTapMagic, 2, 3, 8, 1, 10, 24);  // 2 BGR pixels in an 8-byte row step
  Record(&tap, kTapoTapRepeatMagic, 2, 3, 8, 1, 0, 0);
  Record(&tap, kTapoTapMagic, 5, 1, 5, 2, 50, 5);  // grey
  const std::string path = WriteTap(tap);
  EXPECT_EQ(CountTapPages(path), 3u);
  TapReader r;
  ASSERT_TRUE(OpenTap(path, &r));
  TapRecord rec;
  std::string why;
  ASSERT_EQ(ReadTapRecord(&r, &rec, true, &why), TapRead::kPage) << why;
  EXPECT_FALSE(rec.repeat);
  ASSERT_EQ(rec.rows.size(), 24u);
  EXPECT_EQ(rec.rows[0], 10);
  EXPECT_EQ(rec.rows[23], 33);
  const Bytes first = rec.rows;
  ASSERT_EQ(ReadTapRecord(&r, &rec, true, &why), TapRead::kPage) << why;
  EXPECT_TRUE(rec.repeat);
  EXPECT_EQ(rec.rows, first);  // the page before's rows
  ASSERT_EQ(ReadTapRecord(&r, &rec, true, &why), TapRead::kPage) << why;
  EXPECT_EQ(rec.Bpp(), 1u);
  EXPECT_EQ(rec.rows, (Bytes{50, 51, 52, 53, 54}));
  EXPECT_EQ(ReadTapRecord(&r, &rec, true, &why), TapRead::kEnd);
  CloseTap(&r);
  std::remove(path.c_str());
}

TEST(HostTapFile, DamagedRecordsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    Bytes tap;
    size_t pages;  // read before the damage
    const char* why;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, size_t pages, const char* why, auto build) {
    Case c{name, {}, pages, why};
    build(&c.tap);
    cases.push_back(c);
  };
  add("record cut short", 1, "a page record cut short", [](Bytes* t) {
    Record(t, kTapoTapMagic, 1, 1, 4, 1, 0, 4);
    t->insert(t->end(), {'T', 'A', 'P', 'P', 1, 0});
  });
  add("unknown record", 0, "not a page record", [](Bytes* t) { Record(t, {'T', 'A', 'P', 'X'}, 1, 1, 4, 1, 0, 4); });
  add("repeat first", 0, "a repeat with no page before it",
      [](Bytes* t) { Record(t, kTapoTapRepeatMagic, 1, 1, 4, 1, 0, 0); });
  add("repeat of another geometry", 1, "a repeat of another geometry", [](Bytes* t) {
    Record(t, kTapoTapMagic, 1, 1, 4, 1, 0, 4);
    Record(t, kTapoTapRepeatMagic, 1, 2, 4, 1, 0, 0);
  });
  add("row step short of the width", 0, "rows shorter than the width",
      [](Bytes* t) { Record(t, kTapoTapMagic, 3, 1, 8, 1, 0, 8); });
  add("width past 2^32 bytes", 0, "rows shorter than the width",
      [](Bytes* t) { Record(t, kTapoTapMagic, 0x60000000, 1, 0xFFFFFFFF, 1, 0, 8); });
  // 16 EiB of rows claimed by a 20-byte record: refused, not allocated.
  add("rows past the end", 0, "fewer rows than its height",
      [](Bytes* t) { Record(t, kTapoTapMagic, 1, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, 16); });
  add("rows cut short", 0, "fewer rows than its height", [](Bytes* t) { Record(t, kTapoTapMagic, 2, 2, 8, 1, 0, 12); });
  for (const Case& c : cases) {
    const std::string path = WriteTap(c.tap);
    EXPECT_EQ(CountTapPages(path), c.pages) << c.name;
    TapReader r;
    ASSERT_TRUE(OpenTap(path, &r)) << c.name;
    TapRecord rec;
    std::string why;
    for (size_t i = 0; i < c.pages; ++i) ASSERT_EQ(ReadTapRecord(&r, &rec, true, &why), TapRead::kPage) << c.name;
    EXPECT_EQ(ReadTapRecord(&r, &rec, true, &why), TapRead::kBroken) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_LE(rec.rows.capacity(), 64u) << c.name;
    EXPECT_EQ(ReadTapRecord(&r, &rec, true, &why), TapRead::kBroken) << c.name << ": the reader stays stopped";
    CloseTap(&r);
    std::remove(path.c_str());
  }
  TapReader missing;
  EXPECT_FALSE(OpenTap(testing::TempDir() + "/no-such-tap", &missing));
}

}  // namespace
