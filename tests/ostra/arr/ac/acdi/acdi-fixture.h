// An image store over the real codec manager on a counting heap, with thread slot 0
// holding the working allocator that writers and read handles take.
#pragma once

#include <gtest/gtest.h>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/arr/as/asts/asts-fixture.h"

namespace acdi_test {

struct Acdi : ::testing::Test, SlotWorkers {
  ARR_ReceptorCapabilities caps{};
  GER_InstWithDiag err;
  ACDI_Inst* store = nullptr;
  // Capabilities a test may change before the store is made.
  virtual void adjust(ARR_ReceptorCapabilities*) {}
  void SetUp() override {
    GER_with_diag_init(&err);
    ASSERT_TRUE(Open("acdi test"));
    ARR_ReceptorCapabilities defaults{};
    apcr_default_capabilities_records(&caps, &defaults);
    adjust(&caps);
    ASSERT_TRUE(ACDI_new(&alloc, nullptr, nullptr, nullptr, tios, nullptr, nullptr, &store, &err.gid_Base, &caps,
                         &caps, 300, 64, 64, 6, 6, 0, 0, nullptr, 0, nullptr, nullptr));
  }
  void TearDown() override {
    EXPECT_TRUE(ACDI_delete(store));
    Close();
    EXPECT_EQ(heap.live, 0);
  }
};

}  // namespace acdi_test
