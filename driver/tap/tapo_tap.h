// The record the TAPO tap of test builds writes for each page, followed by the page's
// height x row step bytes of rows as the driver fed them. A page whose record and rows equal
// the page before's (the copies of a job) is written as the record alone, under
// kTapoTapRepeatMagic: "the rows of the page before, again".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kTapoTapVariable[] = "RARIVA_TAPO_TAP";  // the tap file's path
inline constexpr char kTapoTapMagic[4] = {'T', 'A', 'P', 'P'};
inline constexpr char kTapoTapRepeatMagic[4] = {'T', 'A', 'P', 'R'};

struct TapoTapPage {
  char ttp_Magic[4];     // kTapoTapMagic
  uint32_t ttp_Width;    // pixels
  uint32_t ttp_Height;   // rows
  uint32_t ttp_RowStep;  // bytes a row
  uint32_t ttp_Format;   // TAPO_FORMAT_*
};
static_assert(sizeof(TapoTapPage) == 20 && offsetof(TapoTapPage, ttp_Format) == 16);

// Whether two records describe pages of one geometry (a repeat must match the page before).
inline bool TapoTapSameGeometry(const TapoTapPage& a, const TapoTapPage& b) {
  return a.ttp_Width == b.ttp_Width && a.ttp_Height == b.ttp_Height && a.ttp_RowStep == b.ttp_RowStep &&
         a.ttp_Format == b.ttp_Format;
}
