// Fixed-point gradient fills under their own kind bytes (5 and 6), each value written
// as a double. Nothing in the system calls them.
#define ASUS_FILE_ID 10730
#include "ostra/arr/ar/arsd/arsd-priv.h"

bool arsd_serialise_fill_type5(const ARFS_Fill* fill, ARFS_Inst* fills, ARR_Receptor*, GIO_Stream* s,
                               ARR_SerialiseHook* hook, GER_Inst* e) {
  return arsd_fill_type1_write(fill, fills, s, hook, ARFS_FK_GRADIENT_FIXED, true, e);
}

bool arsd_serialise_fill_type6(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* s, ARR_SerialiseHook* hook,
                               GER_Inst* e) {
  return arsd_fill_type4_write(fill, fills, s, hook, ARFS_FK_GRADIENT_EXT_FIXED, true, e);
}

bool arsd_serialise_matrix_fixed(GIO_Stream* s, const int64_t m[6], GER_Inst* e) {
  for (uint32_t i = 0; i < 6; ++i) {
    if (!ASUS_serialise_double(s, static_cast<double>(m[i]) / kArsdFixedOne, e)) return false;
  }
  return true;
}
