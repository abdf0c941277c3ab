// The shared failure path of the writers, and the two stand-alone blocks.
// The blocks belong to the fillmap serialiser's source and carry its file id.
#define ASUS_FILE_ID 10700
#include "ostra/arr/as/asus/asus.h"

namespace {
constexpr const char* kSourceFile = "ostra/arr/as/asus/asus";
constexpr uint8_t kValueBlockVersion = 200;
constexpr uint8_t kEndBlockVersion = 1;
constexpr uint32_t kValuePayloadBytes = 4;
}  // namespace

// Raises two errors in order: first the stream's own code, then the engine's. The second depends
// on the first, which is read back from err.
void asus_write_failed(GIO_Stream* stream, GER_Inst* err, uint32_t file_id, uint32_t line,
                       const char* function) {
  GER_Diag diag{GER_location(file_id, line), "GIO_write failed", function, kSourceFile, nullptr};
  GER_raise(err, kAseuGioClass, static_cast<uint32_t>(GIO_errcode(stream)), &diag);
  uint32_t category = 0, number = 0;
  GER_get_category(err, &category);
  GER_get_number(err, &number);
  // Category and number are packed into one word, so only category 0 with number 108 matches.
  // Without an err the failure counts as an ordinary I/O failure.
  const bool refused = err && (category << 16 | number) == kAsusRefusedByOutput;
  GER_raise(err, kAseuArrClass, refused ? kAseuStopped : kAseuIoFailure, &diag);
}

// The size field counts the value alone, not the header: 1 + 4 + 2 + 1 header bytes and 4 of
// payload make 12. The && chain stops at the first failed field.
bool arsd_serialise_value_block(GIO_Stream* s, uint32_t value, GER_Inst* err) {
  return ASUS_serialise_uint8(s, kArsdBlockTag, err) &&
         ASUS_serialise_uint32(s, kValuePayloadBytes, err) &&
         ASUS_serialise_uint16(s, kArsdBlockValue, err) &&
         ASUS_serialise_uint8(s, kValueBlockVersion, err) && ASUS_serialise_uint32(s, value, err);
}

// The payload size is 0, so the 8 header bytes are the whole block.
bool arsd_serialise_end_block(GIO_Stream* s, GER_Inst* err) {
  return ASUS_serialise_uint8(s, kArsdBlockTag, err) && ASUS_serialise_uint32(s, 0, err) &&
         ASUS_serialise_uint16(s, kArsdBlockEndOfJob, err) &&
         ASUS_serialise_uint8(s, kEndBlockVersion, err);
}
