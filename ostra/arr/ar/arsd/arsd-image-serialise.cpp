// The image record (tag 9); a band's images are unmarked as soon as they are written.
#define ASUS_FILE_ID 10715
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

bool arsd_serialise_images(ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* e) {
  if (!ASUS_serialise_uint8(s, kArsdTagImages, e)) return false;
  ACDI_Inst* images = canvas->acv_FaceStore->afs_Images;
  const uint8_t band = arsd_band_index(canvas);
  if (!ACDI_software_serialise(images, s, band, e)) return false;
  if (static_cast<int32_t>(canvas->acv_BandCount) > 0 && images) acdi_band_marks_clear(images, band);
  return true;
}
