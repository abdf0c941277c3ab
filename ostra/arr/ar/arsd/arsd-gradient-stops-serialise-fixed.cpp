// Gradient stops of fixed-point fills, each position written as a double.
#define ASUS_FILE_ID 10728
#include "ostra/arr/ar/arsd/arsd-priv.h"

bool arsd_serialise_gradient_stop_fixed(GIO_Stream* s, const ARFS_GradientStop* stop, GER_Inst* e) {
  return arsd_stop_write(s, stop, true, e);
}

bool arsd_serialise_gradient_stops_fixed(GIO_Stream* s, const ARFS_GradientStop* stop, GER_Inst* e) {
  return arsd_stops_write(s, stop, true, e);
}
