// A page's stores on a heap that counts its areas and can be told to refuse: an AR
// store record over a receptor whose render record the test sets, its fill store
// (with the fake image store) and the store-level and canvas-level element managers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <cstring>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "tests/ostra/arr/ar/arfs/acdi-fake.h"
#include "tests/support/counting_heap.h"

// Fills an AR store record by hand, over a receptor whose two capability pointers name the same
// caps record, so a test that changes caps changes both views at once. SetUp makes the allocator
// on the counting heap and notes the areas then live. The builders pass that allocator, the record
// and err to the real constructors and hand back raw pointers, which the test must delete itself.
// TearDown then compares the heap with the noted count before it closes the allocator, so a store
// left undeleted fails the test.
struct ErrHolder {
  GER_InstWithDiag h;
  ErrHolder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
  // Category in the high half, number in the low: category 2 with number 5 gives 0x20005.
  // Comparing with a bare number therefore also demands category 0.
  uint32_t number() const { return h.gid_Base.ger_Category << 16 | h.gid_Base.ger_Number; }
  bool empty() const { return h.gid_Base.ger_Category == 0 && h.gid_Base.ger_Number == 0; }
};

inline constexpr ARR_PixelFormat kRgb8{8, 0, 0, 3, GCM_CST_ADDITIVE};

struct StoresFixture : ::testing::Test {
  CountingHeap heap;
  TIMM_Inst alloc{};
  ARR_ReceptorCapabilities caps{};
  std::unique_ptr<ARR_Receptor> receptor = std::make_unique<ARR_Receptor>();
  AR_Store ar{};
  ErrHolder err;
  int64_t baseline = 0;

  void SetUp() override {
    GMM_MaHeap h = heap.ma_heap();
    GMM_MaConfig cfg{1, "stores test"};
    alloc.tim_Allocator = GMM_ma_create_on_heap(&cfg, &h);
    ASSERT_NE(alloc.tim_Allocator, nullptr);
    // Taken once the allocator exists, so its own areas belong to the baseline and only what the
    // stores take later counts as a leak.
    baseline = heap.live;
    receptor->arc_RenderCaps = &caps;
    receptor->arc_LocalCaps = &caps;
    caps.apc_FillmapFormatType = ARR_FILLMAP_ROC;
    ar.ars_Alloc = &alloc;
    ar.ars_Receptor = receptor.get();
    ar.ars_BandCount = 1;
    // The index of a store without a colour ticket.
    ar.ars_TicketIndex = 0xFFFFFFFF;
    ar.ars_SourceFormat = kRgb8;
    ar.ars_RowFormat = kRgb8;
    // The fake's settings live outside the fixture, so a failure switched on by one test would
    // carry over into the next.
    acdi_fake_reset();
  }
  void TearDown() override {
    EXPECT_EQ(heap.live, baseline) << "every store allocation is released";
    GMM_delete(alloc.tim_Allocator);
    EXPECT_EQ(heap.live, 0);
  }

  ARFS_Inst* new_fill_store(uint8_t skip_images = 0) {
    return ARFS_new(&alloc, nullptr, nullptr, nullptr, &ar, err.get(), 0, skip_images, 16, 0, nullptr,
                    nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  }
  ARCM_Inst* new_store_level(const ARR_PixelFormat& f = kRgb8) {
    return ARCM_new(&alloc, nullptr, err.get(), &ar, nullptr, &f, &f, 0, caps.apc_BgAttributeVal, 0,
                    nullptr, 1);
  }
  ARCM_Inst* new_canvas_level(ARCM_Inst* store_level) {
    ARCM_Inst* c = ARCM_new(&alloc, nullptr, err.get(), &ar, store_level->aci_Elements,
                            &store_level->aci_First, &store_level->aci_Second, 0,
                            store_level->aci_BgAttribute, 0, nullptr, 0);
    // A manager whose MDCS 0 can't be made is deleted here, so the caller gets either a usable
    // canvas level or null with nothing left on the heap.
    if (c && !ARCM_builder_mdcs_store_create(c, 0, 0, receptor.get(), err.get())) {
      ARCM_delete(c, 0);
      return nullptr;
    }
    return c;
  }
};
