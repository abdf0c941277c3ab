// A single colour value and its size as the stream carries it.
#define ASUS_FILE_ID 10713
#include <algorithm>
#include <cmath>

#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {
// Writes a colour as three header bytes, alpha when present, then the channels, using one byte a
// sample up to 8 bits and two bytes above that. Float colours pass through arsd_colour_sample and
// travel as 16-bit values. ASUS_colour_value_size repeats the same layout as arithmetic, so the
// two must change together.
constexpr uint32_t kFileId = 10713;
constexpr uint8_t kByteBits = 8;
constexpr uint8_t kFloatBits = 32;
constexpr float kFloatScale = 65535.0f;
}  // namespace

uint16_t arsd_colour_sample(const ARR_ColourValue* c, uint32_t i) {
  if (c->cv_Bits != kFloatBits) return c->cv_Values[i];
  // The format carries 16 bits a value: float samples lose their precision here.
  const float v = std::clamp(c->cv_FloatValues[i], 0.0f, 1.0f);
  // 0.5 gives 32767.5, which rounds to 32768; values outside 0 to 1 have already been clamped to
  // the ends.
  return static_cast<uint16_t>(std::lround(v * kFloatScale));
}

bool arsd_colour_layout_ok(uint32_t bits, uint32_t channels) {
  if (!((bits >= 1 && bits <= 16) || bits == kFloatBits)) return false;
  const uint32_t slots = bits == kFloatBits ? kArrColourFloatValues : kArrColourIntValues;
  // Value 0 is reserved even when there is no alpha, so a colour can have at most slots - 1
  // channels.
  return channels + 1 <= slots;  // alpha in value 0, channel i in value i
}

bool ASUS_serialise_colour_value(const ARR_ColourValue* c, GIO_Stream* s, GER_Inst* e) {
  const uint32_t alpha = c->cv_HasAlpha ? 1 : 0;
  // The held count includes alpha. The test keeps a count of 0 with alpha set from wrapping round
  // to a huge unsigned number.
  const uint32_t channels = c->cv_NumChannels >= alpha ? c->cv_NumChannels - alpha : 0;
  if (!arsd_colour_layout_ok(c->cv_Bits, channels)) {
    arsd_raise(e, kFileId, __LINE__, kAseuInvalidInput, "ASUS_serialise_colour_value - colour does not fit its record",
               "ASUS_serialise_colour_value", "ostra/arr/ar/arsd/arsd-colour-value-serialise");
    return false;
  }
  const bool narrow = c->cv_Bits <= kByteBits;
  if (!ASUS_serialise_uint8(s, c->cv_Bits, e) || !ASUS_serialise_uint8(s, static_cast<uint8_t>(channels), e) ||
      !ASUS_serialise_uint8(s, static_cast<uint8_t>(alpha), e)) {
    return false;
  }
  if (alpha) {
    const uint16_t a = arsd_colour_sample(c, 0);
    if (narrow ? !ASUS_serialise_uint8(s, static_cast<uint8_t>(a), e) : !ASUS_serialise_uint16(s, a, e)) return false;
  }
  if (narrow) {
    for (uint32_t i = 1; i <= channels; ++i) {
      // Float colours have 32 bits and never come here, so the integer values can be read
      // directly.
      if (!ASUS_serialise_uint8(s, static_cast<uint8_t>(c->cv_Values[i]), e)) return false;
    }
    return true;
  }
  // Wide samples go out from the last channel to the first, as the reader expects them.
  for (uint32_t i = channels; i >= 1; --i) {
    if (!ASUS_serialise_uint16(s, arsd_colour_sample(c, i), e)) return false;
  }
  return true;
}

uint32_t ASUS_colour_value_size(const ARR_ColourValue* c) {
  const uint32_t alpha = c->cv_HasAlpha ? 1 : 0;
  const uint32_t channels = c->cv_NumChannels >= alpha ? c->cv_NumChannels - alpha : 0;
  // Three 8-bit channels with alpha take 3 + 1 + 3 = 7 bytes; at 16 bits or as floats they take 3
  // + 2 + 6 = 11.
  if (c->cv_Bits <= kByteBits) return 3 + alpha + channels;
  return 3 + 2 * alpha + 2 * channels;
}
