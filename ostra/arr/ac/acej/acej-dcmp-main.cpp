// The lossy decompressor instance and its shared tables.
#include <cmath>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-dcmp.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ac/acej/acej-dcmp-main";
constexpr const char* kRevision = "$Revision: 32750 $";
constexpr int32_t kMax8 = 255;
constexpr int32_t kMax11 = 2047;
constexpr double kCrRed = 1.402;
constexpr double kCbGreen = -2819.19488;  // -0.34414 x 8192
constexpr double kCrGreen = -5850.23488;  // -0.71414 x 8192
constexpr double kCbBlue = 1.772;

int32_t rounded(double v, double x) { return static_cast<int32_t>(std::trunc(v + (x >= 0 ? 0.5 : -0.5))); }

void tables_fill(ACEJ_DcmpInst* inst) {
  for (uint32_t i = 0; i < kAcejRange8Entries; ++i) {
    const int32_t v = static_cast<int32_t>(i) + kAcejRange8Low;
    inst->adi_Range8[i] = static_cast<uint16_t>(v < 0 ? 0 : v > kMax8 ? kMax8 : v);
  }
  for (uint32_t i = 0; i < kAcejRange11Entries; ++i) {
    const int32_t v = static_cast<int32_t>(i) + kAcejRange11Low;
    inst->adi_Range11[i] = static_cast<uint16_t>(v < 0 ? 0 : v > kMax11 ? kMax11 : v);
  }
  for (uint32_t c = 0; c < kAcejChromaEntries; ++c) {
    const double x = static_cast<int32_t>(c) - kAcejChromaNeutral;
    inst->adi_CrToRed[c] = rounded(kCrRed * x, x);
    inst->adi_CbToGreen[c] = static_cast<int32_t>(std::trunc(kCbGreen * x));
    inst->adi_CrToGreen[c] = static_cast<int32_t>(std::trunc(kCrGreen * x));
    inst->adi_CbToBlue[c] = rounded(kCbBlue * x, x);
  }
}

}  // namespace

ACEJ_DcmpInst* ACEJ_dcmp_inst_create(TIMM_Inst* alloc, GER_Inst* err, const ACEJ_Settings* settings) {
  const GER_Diag diag{GER_location(kAcejDcmpMainFileId, __LINE__),
                      "ACEJ: Failed to allocate memory for ACEJ decomp instance.", "ACEJ_dcmp_inst_create", kSourceFile,
                      kRevision};
  auto* inst = static_cast<ACEJ_DcmpInst*>(achd_alloc_or_raise(alloc, sizeof(ACEJ_DcmpInst), err, diag));
  if (!inst) return nullptr;
  inst->adi_Alloc = alloc;
  inst->adi_Settings = settings;
  tables_fill(inst);
  return inst;
}

void ACEJ_dcmp_inst_destroy(ACEJ_DcmpInst* inst) {
  if (inst) GMM_free(TIMM_get_gmm(inst->adi_Alloc), inst);
}
