// The fillmap data record (tag 4): the canvas's compressed fillmap.
#define ASUS_FILE_ID 10711
#include "ostra/arr/ac/acdf/acdf.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {
// Writes the tag and lets ACDF_software_serialise write the fillmap named by the id in the
// canvas's release record; a canvas of zero geometry height succeeds without writing even the tag.
constexpr uint32_t kGeometryHeight = 5;
}

bool arsd_serialise_render_sets(ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* e) {
  if (canvas->acv_Geometry[kGeometryHeight] == 0) return true;
  if (!ASUS_serialise_uint8(s, kArsdTagRenderSets, e)) return false;
  if (ACDF_software_serialise(canvas->acv_FaceStore->afs_Fillmaps, canvas->acv_ReleaseRecord.acr_FillmapId, s, e)) {
    return true;
  }
  // Raises only if the stream itself holds an error code.
  arsd_lower_failure(s, e, 10711, __LINE__, "arsd_serialise_render_sets");
  return false;
}
