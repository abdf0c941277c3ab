// Reading a colour value back (nothing in the system calls it).
#define ASUS_FILE_ID 10712
#include <cstring>

#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {
// Reads three header bytes (bits, channels, alpha), checks them before they serve as loop bounds,
// gathers the samples in an integer array and builds the result in a local value. The caller's
// value is assigned only at the end, so a failed read leaves it as it was. Sample order and width
// must mirror ASUS_serialise_colour_value.
constexpr uint32_t kFileId = 10712;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-colour-value-deserialise";
constexpr const char* kFunction = "ASUS_deserialise_colour_value";
constexpr uint8_t kFloatBits = 32;

bool read8(GIO_Stream* s, uint8_t* v, GER_Inst* e, uint32_t line) {
  if (GIO_read(s, v, 1, 1) == 1) return true;
  arsd_raise(e, kFileId, line, kAseuIoFailure, "GIO_write - could not read 8 bit value", kFunction, kSourceFile);
  return false;
}

bool read16(GIO_Stream* s, uint16_t* v, GER_Inst* e, uint32_t line) {
  uint8_t b[2];
  // The low byte comes first: 0x34 then 0x12 gives 0x1234.
  if (GIO_read(s, b, 1, 2) == 2) {
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
  }
  arsd_raise(e, kFileId, line, kAseuIoFailure, "GIO_write - could not read 16 bit value", kFunction, kSourceFile);
  return false;
}
}  // namespace

bool arsd_colour_layout_ok(uint32_t bits, uint32_t channels);

bool ASUS_deserialise_colour_value(ARR_ColourValue* c, GIO_Stream* s, GER_Inst* e) {
  uint8_t bits = 0, channels = 0, alpha = 0;
  if (!read8(s, &bits, e, __LINE__) || !read8(s, &channels, e, __LINE__) || !read8(s, &alpha, e, __LINE__)) {
    return false;
  }
  // Counts come from the stream: refuse what the record cannot hold.
  if (alpha > 1 || !arsd_colour_layout_ok(bits, channels)) {
    arsd_raise(e, kFileId, __LINE__, kAseuIoFailure, "GIO_write - could not read 8 bit value", kFunction, kSourceFile);
    return false;
  }
  ARR_ColourValue v;
  std::memset(&v, 0, sizeof v);
  v.cv_Bits = bits;
  v.cv_HasAlpha = alpha;
  // The stream counts colour channels alone, while the record's count includes alpha: 3 channels
  // with alpha are held as 4.
  v.cv_NumChannels = static_cast<uint16_t>(channels + alpha);
  const bool narrow = bits <= 8;
  uint16_t raw[kArrColourIntValues] = {};
  if (alpha) {
    uint8_t a8 = 0;
    if (narrow ? !read8(s, &a8, e, __LINE__) : !read16(s, &raw[0], e, __LINE__)) return false;
    if (narrow) raw[0] = a8;
  }
  if (narrow) {
    for (uint32_t i = 1; i <= channels; ++i) {
      uint8_t b = 0;
      if (!read8(s, &b, e, __LINE__)) return false;
      raw[i] = b;
    }
  } else {
    // Wide samples arrive last channel first, the reverse of the narrow ones; reading them upwards
    // would swap the channels.
    for (uint32_t i = channels; i >= 1; --i) {
      if (!read16(s, &raw[i], e, __LINE__)) return false;
    }
  }
  if (bits == kFloatBits) {
    // The loop starts at 0 to convert alpha too. 65535 becomes 1.0, and without alpha value 0
    // stays 0.
    for (uint32_t i = 0; i <= channels; ++i) v.cv_FloatValues[i] = raw[i] / 65535.0f;
  } else {
    std::memcpy(v.cv_Values, raw, sizeof raw);
  }
  *c = v;
  return true;
}
