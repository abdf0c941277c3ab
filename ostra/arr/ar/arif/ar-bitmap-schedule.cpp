// The last step before a canvas goes to the serialiser: its bitmap schedule is
// written into the fills.
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

bool AR_finalise_serialised_bitmap_schedule(ARR_Canvas* canvas, GER_Inst* err) {
  AR_FaceStore* fs = canvas ? canvas->acv_FaceStore : nullptr;
  ARIM_Inst* arim = fs && fs->afs_ElementManager ? fs->afs_ElementManager->aci_Arim : nullptr;
  if (!arim || arim_fill_finalise(arim)) return true;
  GER_Diag d{GER_location(10552, 52), "Failed processing an image.", "AR_finalise_serialised_bitmap_schedule",
             "ostra/arr/ar/arif/ar-bitmap-schedule", nullptr};
  GER_raise(err, kAseuArrClass, ARR_error_number(err, nullptr) | kAseuPassedOn, &d);
  return false;
}
