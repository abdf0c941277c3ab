// Shared inside the folder: error raising and little-endian record building.
#pragma once

#include <cstdint>

#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

inline constexpr uint32_t kAphrFileId = 11240;
inline constexpr uint32_t kAphrGenerateFileId = 11242;

inline void aphr_raise(GER_Inst* err, uint32_t file_id, uint32_t line, uint32_t number,
                       const char* message, const char* function) {
  GER_Diag d{GER_location(file_id, line), message, function, __FILE__, nullptr};
  GER_raise(err, kAseuArrClass, number, &d);
}

// The held error number with the format category and the passed-on flag: the code
// that invalid data raises.
inline uint32_t aphr_held_code(const GER_Inst* err) {
  uint32_t number = err ? err->ger_Number : 0;
  return kAseuPassedOn | (number != 0 ? number : kAseuInvalidInput);
}

// A little-endian record under construction.
struct AphrRecord {
  uint8_t* ar_Bytes;
  uint32_t ar_Used;
  void u8(uint8_t v) { ar_Bytes[ar_Used++] = v; }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
};
