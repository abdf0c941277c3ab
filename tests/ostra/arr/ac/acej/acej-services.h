// The engine services, job data store and lossy instance that the codec tests and
// benchmarks code tiles on.
#pragma once

#include <cstdlib>

#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/asbd/asbd.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/pell/pell-core/gos/gsi.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"

namespace acej_test {

// Pins the GSI feature mask for the life of the object.
struct FeaturePin {
  uint32_t saved;
  explicit FeaturePin(bool sse41, bool avx2 = false) {
    saved = GSI_feature_mask_pin((sse41 ? kAcejFeatureSse41 : 0) | (avx2 ? kAcejFeatureAvx2 : 0));
  }
  ~FeaturePin() { GSI_feature_mask_pin(saved); }
};

struct Services {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* b) { std::free(b); }, 100);
  TIOS_Inst* tios = nullptr;
  TIMM_Inst* alloc = nullptr;
  ASBD_Inst* store = nullptr;
  GER_InstWithDiag err;
  ACEJ_Settings settings{1, 0, 30, 10, 80, 10, 1};
  ACEJ_CmpInst* inst = nullptr;

  Services() {
    GER_with_diag_init(&err);
    tios = TIOS_create(nullptr, gos, "acej test");
    ASTS_slot_create(tios, 0);
    alloc = TIMM_create(nullptr, 0, 0, "acej test");
    ASTS_set(tios, 0, alloc);
    store = ASBD_create(alloc, tios, nullptr, &err.gid_Base);
    inst = ACEJ_cmp_inst_create(alloc, &err.gid_Base, &settings);
  }
  ~Services() {
    ACEJ_cmp_inst_destroy(inst);
    ASBD_delete(store);
    ASTS_set(tios, 0, nullptr);
    TIMM_destroy(alloc);
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    GOS_instance_destroy(gos);
  }
};

}  // namespace acej_test
