// ASUS: little-endian writers of single values into a GIO stream. Each writer hands
// one value to the stream as one element and turns a short write into an engine
// error: "GIO_Error" with the stream's code, then "ARR_ErrNum" 5 when the output
// callback refused the data (code 108) or 3 otherwise. Nothing already written is
// taken back, so a record writer stops at its first failed field.
//
// The writers are compiled into every file that writes: define ASUS_FILE_ID (the
// including file's id, used in error locations) before including this header.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"

#ifndef ASUS_FILE_ID
#error "define ASUS_FILE_ID before including asus.h"
#endif

static_assert(std::endian::native == std::endian::little,
              "the writers store host bytes as the stream's little-endian fields");

inline constexpr uint32_t kAsusRefusedByOutput = 108;  // the output callback refused the data

// Raises the pair of errors of a failed write at `line` of the including file.
void asus_write_failed(GIO_Stream* stream, GER_Inst* err, uint32_t file_id, uint32_t line,
                       const char* function);

namespace asus_detail {
template <typename T>
static inline bool put(GIO_Stream* stream, T value, GER_Inst* err, uint32_t line, const char* function) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof bytes);
  if (GIO_write(stream, bytes, sizeof bytes, 1) == 1) return true;
  asus_write_failed(stream, err, ASUS_FILE_ID, line, function);
  return false;
}
}  // namespace asus_detail

// Each writes one value; false (errors raised into err) when the stream took less.
static inline bool ASUS_serialise_uint8(GIO_Stream* s, uint8_t v, GER_Inst* err) {
  return asus_detail::put(s, v, err, 312, "ASUS_serialise_uint8");
}
static inline bool ASUS_serialise_uint16(GIO_Stream* s, uint16_t v, GER_Inst* err) {
  return asus_detail::put(s, v, err, 244, "ASUS_serialise_uint16");
}
static inline bool ASUS_serialise_uint32(GIO_Stream* s, uint32_t v, GER_Inst* err) {
  return asus_detail::put(s, v, err, 176, "ASUS_serialise_uint32");
}
static inline bool ASUS_serialise_uint64(GIO_Stream* s, uint64_t v, GER_Inst* err) {
  return asus_detail::put(s, v, err, 107, "ASUS_serialise_uint64");
}
static inline bool ASUS_serialise_float(GIO_Stream* s, float v, GER_Inst* err) {
  return asus_detail::put(s, v, err, 381, "ASUS_serialise_float");
}
static inline bool ASUS_serialise_double(GIO_Stream* s, double v, GER_Inst* err) {
  return asus_detail::put(s, v, err, 451, "ASUS_serialise_double");
}

// The block record: tag, payload size, kind, block version, payload.
inline constexpr uint8_t kArsdBlockTag = 16;
inline constexpr uint16_t kArsdBlockEndOfJob = 2;
inline constexpr uint16_t kArsdBlockValue = 11;

// Block kind 11 carrying one u32 value (12 bytes).
bool arsd_serialise_value_block(GIO_Stream* stream, uint32_t value, GER_Inst* err);
// Block kind 2, the end of a job (8 bytes).
bool arsd_serialise_end_block(GIO_Stream* stream, GER_Inst* err);
