// Stand-in entry points of the image store's building side, weak so that the store's
// own (or a test's fake) replaces them. Each fails cleanly.
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {

constexpr uint32_t kSeamFileId = 10700;

void raise_missing(GER_Inst* err, uint32_t line, const char* function) {
  GER_Diag d{GER_location(kSeamFileId, line), "ACDI: no image store in this build", function,
             "ostra/arr/ac/acdi/acdi-seam", nullptr};
  GER_raise(err, kAseuArrClass, kAseuInvalidInput, &d);
}

}  // namespace

__attribute__((weak)) bool acdi_image_mark_band(ACDI_Inst*, ACDI_ImageId, uint32_t, uint32_t, uint8_t) {
  return false;
}

__attribute__((weak)) bool acdi_band_marks_clear(ACDI_Inst*, uint8_t) { return false; }

__attribute__((weak)) bool ACDI_marked_tiles_serialisation_prepare(ACDI_Inst*, uint8_t, ARR_MemEstimator*,
                                                                   GER_Inst* err) {
  raise_missing(err, __LINE__, "ACDI_marked_tiles_serialisation_prepare");
  return false;
}
