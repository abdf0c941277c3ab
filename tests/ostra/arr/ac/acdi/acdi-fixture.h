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
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"
#include "tests/support/counting_heap.h"

namespace acdi_test {

struct Acdi : ::testing::Test {
  GosInstance os;
  TIMM_Inst* work = nullptr;
  TIOS_Inst* tios = nullptr;
  CountingHeap heap;
  TIMM_Inst alloc{};
  ARR_ReceptorCapabilities caps{};
  GER_InstWithDiag err;
  ACDI_Inst* store = nullptr;
  // Capabilities a test may change before the store is made.
  virtual void adjust(ARR_ReceptorCapabilities*) {}
  void SetUp() override {
    GER_with_diag_init(&err);
    GMM_MaHeap h = heap.ma_heap();
    GMM_MaConfig cfg{1, "acdi test"};
    alloc.tim_Allocator = GMM_ma_create_on_heap(&cfg, &h);
    ASSERT_NE(alloc.tim_Allocator, nullptr);
    ARR_ReceptorCapabilities defaults{};
    apcr_default_capabilities_records(&caps, &defaults);
    adjust(&caps);
    // Writers and read handles come from thread slot 0.
    work = TIMM_create(nullptr, 0, 8, "acdi work");
    tios = TIOS_create(nullptr, os.gos, "acdi");
    ASSERT_TRUE(work && tios);
    ASTS_slot_create(tios, 0);
    ASTS_set(tios, 0, work);
    ASSERT_TRUE(ACDI_new(&alloc, nullptr, nullptr, nullptr, tios, nullptr, nullptr, &store, &err.gid_Base, &caps,
                         &caps, 300, 64, 64, 6, 6, 0, 0, nullptr, 0, nullptr, nullptr));
  }
  void TearDown() override {
    EXPECT_TRUE(ACDI_delete(store));
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    TIMM_destroy(work);
    GMM_delete(alloc.tim_Allocator);
    EXPECT_EQ(heap.live, 0);
  }
};

}  // namespace acdi_test
