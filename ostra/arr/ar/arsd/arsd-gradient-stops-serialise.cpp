// Gradient stops and stop lists, and the two-colour block of the end stops.
#define ASUS_FILE_ID 10721
#include "ostra/arr/ar/arsd/arsd-priv.h"

// The end colour and position each precede the start ones, and the reader relies on this order.
bool arsd_stop_write(GIO_Stream* s, const ARFS_GradientStop* stop, bool fixed, GER_Inst* e) {
  return ASUS_serialise_colour_value(&stop->ags_End, s, e) && ASUS_serialise_colour_value(&stop->ags_Start, s, e) &&
         ASUS_serialise_double(s, arsd_real(stop->ags_EndPos, fixed), e) &&
         ASUS_serialise_double(s, arsd_real(stop->ags_StartPos, fixed), e);
}

bool arsd_stops_write(GIO_Stream* s, const ARFS_GradientStop* stop, bool fixed, GER_Inst* e) {
  if (!stop) return true;
  while (stop->ags_Prev) stop = stop->ags_Prev;
  // The list may be passed by any of its stops, as it has been rewound to the head by now. Each
  // stop is preceded by a byte that is 1 while another follows.
  for (; stop; stop = stop->ags_Next) {
    if (!ASUS_serialise_uint8(s, stop->ags_Next ? 1 : 0, e) || !arsd_stop_write(s, stop, fixed, e)) return false;
  }
  return true;
}

bool arsd_serialise_gradient_stop(GIO_Stream* s, const ARFS_GradientStop* stop, GER_Inst* e) {
  return arsd_stop_write(s, stop, false, e);
}

bool arsd_serialise_gradient_stops(GIO_Stream* s, const ARFS_GradientStop* stop, GER_Inst* e) {
  return arsd_stops_write(s, stop, false, e);
}

// The 16 bytes are the two positions, eight each. The sum has to match what arsd_stop_write
// produces, because it becomes the block's length.
uint32_t arsd_two_colour_size(const ARFS_GradientStop* stop) {
  return 16 + ASUS_colour_value_size(&stop->ags_End) + ASUS_colour_value_size(&stop->ags_Start);
}

// Positions are written as floating point, so fixed-point end stops must be converted by the
// caller.
bool arsd_serialise_two_colour_block(const ARFS_GradientStop* a, const ARFS_GradientStop* b, GIO_Stream* s,
                                     GER_Inst* e) {
  return arsd_block_head(s, arsd_two_colour_size(a) + arsd_two_colour_size(b), kArsdBlockTwoColour, e) &&
         arsd_serialise_gradient_stop(s, a, e) && arsd_serialise_gradient_stop(s, b, e);
}
