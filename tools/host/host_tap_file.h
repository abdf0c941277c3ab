// Reading back the tap file a job wrote (RARIVA_TAPO_TAP): its page records one after
// another, each checked against the file's size before anything is allocated for it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/tap/tapo_tap.h"

// One page as the tap recorded it: its record and height x row step bytes of rows. A
// repeat record's rows are the page before's, kept from the record read before.
struct TapRecord {
  TapoTapPage head{};
  bool repeat = false;
  std::vector<uint8_t> rows;
  uint32_t Bpp() const { return head.ttp_Format == 2 ? 1 : 3; }  // TAPO_FORMAT_GREY: one byte
};

enum class TapRead { kPage, kEnd, kBroken };

struct TapReader {
  std::FILE* file = nullptr;
  uint64_t size = 0, at = 0;
  bool have_page = false;  // a whole page was read: a repeat may follow
  bool broken = false;     // a damaged record was met: nothing after it is believed
  TapoTapPage last{};      // that page's record
};

// False when the file cannot be opened.
bool OpenTap(const std::string& path, TapReader* r);
void CloseTap(TapReader* r);

// The next record into *rec; with rows false its rows are passed over, not read (a repeat
// then has none either; read all records one way). kEnd at the file's end; kBroken with a reason for a record cut
// short, an unknown record, rows a row too short for the width or past the file's end, a
// repeat with no page before it or of another geometry. After kBroken every read gives
// kBroken.
TapRead ReadTapRecord(TapReader* r, TapRecord* rec, bool rows, std::string* why);

// The pages the tap file holds up to its end or its first broken record.
size_t CountTapPages(const std::string& path);
