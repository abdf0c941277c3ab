// UTF-8 decoding of the well-formed sequences of RFC 3629, and UTF-16 encoding.
#include <array>

#include "ostra/pell/pell-core/gos/gsi.h"

namespace {

constexpr uint8_t kFirstLead = 0xC0;
constexpr uint32_t kLeadRows = 64;
constexpr uint8_t kTrailLow = 0x80, kTrailHigh = 0xBF;
constexpr int32_t kTrailValueMask = 0x3F;
constexpr uint32_t kTrailBits = 6;
constexpr uint8_t kAscii = 0x80;

struct LeadRow {
  bool lr_Valid;
  uint8_t lr_Count;       // continuation bytes
  uint8_t lr_ValueMask;   // value bits of the lead byte
  uint8_t lr_Low[3];      // allowed range of each continuation byte
  uint8_t lr_High[3];
};

constexpr LeadRow make_row(uint32_t lead) {
  LeadRow r{};
  if (lead < 0xC2 || lead > 0xF4) return r;  // 0xC0, 0xC1 and 0xF5 to 0xFF cannot lead
  r.lr_Valid = true;
  r.lr_Count = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  r.lr_ValueMask = lead < 0xE0 ? 0x1F : lead < 0xF0 ? 0x0F : 0x07;
  for (int i = 0; i < 3; ++i) {
    r.lr_Low[i] = kTrailLow;
    r.lr_High[i] = kTrailHigh;
  }
  // Overlong forms, surrogates and code points above U+10FFFF are excluded here.
  if (lead == 0xE0) r.lr_Low[0] = 0xA0;
  if (lead == 0xED) r.lr_High[0] = 0x9F;
  if (lead == 0xF0) r.lr_Low[0] = 0x90;
  if (lead == 0xF4) r.lr_High[0] = 0x8F;
  return r;
}

constexpr std::array<LeadRow, kLeadRows> make_table() {
  std::array<LeadRow, kLeadRows> t{};
  for (uint32_t i = 0; i < kLeadRows; ++i) t[i] = make_row(kFirstLead + i);
  return t;
}

constexpr std::array<LeadRow, kLeadRows> kLeadTable = make_table();

constexpr uint32_t kSurrogateBase = 0x10000;
constexpr uint16_t kHighSurrogate = 0xD800, kLowSurrogate = 0xDC00;
constexpr uint32_t kSurrogateMask = 0x3FF;
constexpr uint32_t kSurrogateShift = 10;

}  // namespace

int32_t utf8_lead_info(uint8_t byte, uint32_t* count) {
  if (byte < kAscii) {
    *count = 0;
    return byte;
  }
  if (byte < kFirstLead) return -1;
  const LeadRow& r = kLeadTable[byte - kFirstLead];
  if (!r.lr_Valid) return -1;
  *count = r.lr_Count;
  return byte & r.lr_ValueMask;
}

int32_t utf8_trail_value(uint8_t lead, uint8_t byte, uint32_t position) {
  if (lead < kFirstLead || position < 1) return -1;
  const LeadRow& r = kLeadTable[lead - kFirstLead];
  if (!r.lr_Valid || position > r.lr_Count) return -1;
  if (byte < r.lr_Low[position - 1] || byte > r.lr_High[position - 1]) return -1;
  return byte & kTrailValueMask;
}

int32_t utf8_decode(const uint8_t* bytes, uint32_t* length) {
  uint32_t count = 0;
  int32_t value = utf8_lead_info(bytes[0], &count);
  if (value < 0) return -1;
  // Each continuation is checked before the next is read, so a NUL ends the sequence.
  for (uint32_t i = 1; i <= count; ++i) {
    const int32_t bits = utf8_trail_value(bytes[0], bytes[i], i);
    if (bits < 0) return -1;
    value = (value << kTrailBits) | bits;
  }
  *length = count + 1;
  return value;
}

uint32_t utf16_encode(uint32_t code_point, uint16_t out[2]) {
  if (code_point < kSurrogateBase) {
    out[0] = static_cast<uint16_t>(code_point);
    return 1;
  }
  out[0] = static_cast<uint16_t>(kHighSurrogate + (((code_point - kSurrogateBase) >> kSurrogateShift) & kSurrogateMask));
  out[1] = static_cast<uint16_t>(kLowSurrogate + (code_point & kSurrogateMask));
  return 2;
}
