// The core receptor on its engine services, with a recording host, for the receptor
// tests. Defines the page-level store's two entry points the receptor calls, so include
// it in one source file of a test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"

// The page-level store's classification results, as the report reads them.
uint32_t g_strip_classes[2] = {1, 5};
void arif_get_colour_classes(AR_FaceStore*, uint32_t* page_class, uint32_t* strip_height,
                             uint32_t* strip_count, uint32_t** strip_classes) {
  *page_class = 5;
  *strip_height = 8;
  *strip_count = 2;
  *strip_classes = g_strip_classes;
}

// The page-level store's face memory set-up, as the receptor calls it; a test can make
// it refuse.
bool g_refuse_face_memory = false;
bool AR_face_st_mem_manage_init(AP_FaceHandle* face, bool managed, GER_Inst* err) {
  if (g_refuse_face_memory) {
    GER_raise_printf(err, 1, 1, 0, "refused");
    return false;
  }
  face->afh_MemState.afm_Managed = managed ? 1 : 0;
  return true;
}

namespace {

constexpr uint16_t kThresholds[3] = {0, 0, 0};

// Records the host events the receptor sends.
struct Event {
  uint32_t event, document, face;
  uint32_t code;  // the error's code at the time of the event, 0 without one
};

struct Host {
  ARR_HostInterface table{};
  std::mutex m;
  std::vector<Event> events;
  Host() {
    table.ahs_Notify = [](ARR_HostInterface* h, uint32_t event, uint32_t d, uint32_t f, GER_Inst* e) {
      Host* self = reinterpret_cast<Host*>(h);
      std::lock_guard<std::mutex> lock(self->m);
      self->events.push_back({event, d, f, e ? (e->ger_Category << 16 | e->ger_Number) : 0});
    };
    table.ahs_IsCancelled = [](ARR_HostInterface*, uint32_t, uint32_t face) { return face == 99; };
    table.ahs_ColourClasses = [](void* ctx, uint32_t, uint32_t face, uint32_t page_class,
                                 uint32_t strip_height, uint32_t strip_count, const uint32_t* classes) {
      EXPECT_EQ(page_class, 5u);
      EXPECT_EQ(strip_height, 8u);
      EXPECT_EQ(strip_count, 2u);
      EXPECT_EQ(classes, g_strip_classes);
      static_cast<Host*>(ctx)->reports.push_back(face);
      return true;
    };
    table.ahs_Context = this;
  }
  std::vector<uint32_t> reports;  // face index of each colour-class report
  std::vector<uint32_t> kinds() {
    std::vector<uint32_t> k;
    for (const Event& e : events) k.push_back(e.event);
    return k;
  }
};
static_assert(offsetof(Host, table) == 0);

struct Holder {
  GER_InstWithDiag h;
  Holder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
};

// The engine services a receptor stands on. With `with_gam` false every allocator is
// heap-backed, so AddressSanitizer sees each freed handle.
// Failure injection for the operating-system layer: once armed with n, the GOS heap
// serves n more allocations and refuses the rest (-1: never refuses).
inline std::atomic<int64_t> g_gos_allocs_left{-1};
inline void* GosAlloc(void*, size_t n) {
  int64_t left = g_gos_allocs_left.load();
  while (left > 0 && !g_gos_allocs_left.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0 ? nullptr : std::malloc(n);
}

struct Engine {
  GOS_Inst* gos = GOS_instance_create(nullptr, GosAlloc, [](void*, void* b) { std::free(b); }, 100);
  GAM_Inst* gam = nullptr;
  TIOS_Inst* tios = nullptr;
  explicit Engine(bool with_gam) {
    if (with_gam) {
      GAM_StdConfig cfg{nullptr, gos, 4096, 4, 1, 0, "test GAM", 40960};
      gam = GAM_std_create(&cfg);
    }
    tios = TIOS_create(nullptr, gos, "apcr test");
    ASTS_slot_create(tios, 0);
  }
  ~Engine() {
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    if (gam) {
      uint8_t left = 1;
      gam->gam_Delete(gam, &left);
      EXPECT_EQ(left, 0) << "blocks still in use at the end";
    }
    GOS_instance_destroy(gos);
  }
};

struct TestReceptor {
  ARR_Receptor* r = nullptr;
  ARR_ReceptorCapabilities local{}, render{};
  Host host;
  ARR_HostInterface* host_ptr = &host.table;

  // `tune` adjusts both records before the core initialisation.
  template <typename Tune>
  bool create(Engine& e, Tune tune, GER_Inst* err) {
    for (ARR_ReceptorCapabilities* c : {&local, &render}) {
      ARR_local_receptor_default_caps(c, 4096, nullptr, 0x1000000, ~0ull, 8, 0, 0, kThresholds,
                                      kThresholds);
      tune(*c);
    }
    TIMM_Inst* alloc = nullptr;
    if (!ARR_core_receptor_memory_allocators_init(e.gam, 4096, 8, "receptor", e.tios, &alloc, err)) {
      return false;
    }
    r = static_cast<ARR_Receptor*>(GMM_calloc(TIMM_get_gmm(alloc), sizeof(ARR_Receptor), 0));
    r->arc_LocalCaps = &local;
    r->arc_RenderCaps = &render;
    if (!ARR_core_receptor_initialise(r, alloc, nullptr, e.gam, nullptr, e.tios, nullptr, nullptr,
                                      nullptr, nullptr, &host_ptr, err)) {
      GMM_free(TIMM_get_gmm(alloc), r);
      ARR_core_receptor_allocators_free(alloc);
      r = nullptr;
      return false;
    }
    return true;
  }
  bool create(Engine& e, GER_Inst* err) {
    return create(e, [](ARR_ReceptorCapabilities&) {}, err);
  }
  void destroy() {
    if (r) ARR_receptor_destroy(r);
    r = nullptr;
  }
};

}  // namespace
