// What the stores take from a test: an engine allocator on a heap that counts its areas,
// and thread services whose slot 0 holds a separate working allocator (writers and read
// handles come from there).
#pragma once

#include <cstdio>

#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"
#include "tests/support/counting_heap.h"

struct SlotWorkers {
  GosInstance os;
  CountingHeap heap;
  TIMM_Inst alloc{};
  TIMM_Inst* work = nullptr;
  TIOS_Inst* tios = nullptr;

  // False where a part could not be made; Close() is still due.
  bool Open(const char* name) {
    GMM_MaHeap h = heap.ma_heap();
    GMM_MaConfig cfg{1, ""};
    std::snprintf(cfg.gmc_Name, sizeof cfg.gmc_Name, "%s", name);
    alloc.tim_Allocator = GMM_ma_create_on_heap(&cfg, &h);
    if (alloc.tim_Allocator == nullptr) return false;
    work = TIMM_create(nullptr, 0, 8, name);
    tios = TIOS_create(nullptr, os.gos, name);
    if (work == nullptr || tios == nullptr) return false;
    ASTS_slot_create(tios, 0);
    ASTS_set(tios, 0, work);
    return true;
  }
  // Whatever Open made, in reverse; the caller checks heap.live afterwards.
  void Close() {
    if (tios) {
      ASTS_slot_destroy(tios, 0);
      TIOS_destroy(tios);
    }
    if (work) TIMM_destroy(work);
    if (alloc.tim_Allocator) GMM_delete(alloc.tim_Allocator);
  }
};
