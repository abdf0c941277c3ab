// The cost of a timed receptor wrapper: AP_face_data_submit on a face whose metric set
// is null (timing off) against the bare slot call through the receptor's table, timed
// in alternating batches of one run; and, with no goal, one timed call with timing on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/time2/time2.h"
#include "ostra/ti/timm/timm.h"

// The page-level store's two entry points the receptor calls.
void arif_get_colour_classes(AR_FaceStore*, uint32_t* page_class, uint32_t* strip_height, uint32_t* strip_count,
                             uint32_t** strip_classes) {
  *page_class = *strip_height = *strip_count = 0;
  *strip_classes = nullptr;
}
bool AR_face_st_mem_manage_init(AP_FaceHandle*, bool, GER_Inst*) { return true; }

namespace {

constexpr uint16_t kThresholds[3] = {0, 0, 0};
constexpr int kBatch = 1000;

// A core receptor with one document and one face.
struct Receptor {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* b) { std::free(b); }, 100);
  GAM_Inst* gam = nullptr;
  TIOS_Inst* tios = nullptr;
  ARR_ReceptorCapabilities local{}, render{};
  ARR_Receptor* r = nullptr;
  AP_DocumentHandle* d = nullptr;
  AP_FaceHandle* f = nullptr;
  GER_InstWithDiag err;
  Receptor() {
    GER_with_diag_init(&err);
    GAM_StdConfig cfg{nullptr, gos, 4096, 4, 1, 0, "bench GAM", 40960};
    gam = GAM_std_create(&cfg);
    tios = TIOS_create(nullptr, gos, "bench");
    ASTS_slot_create(tios, 0);
    for (ARR_ReceptorCapabilities* c : {&local, &render})
      ARR_local_receptor_default_caps(c, 4096, nullptr, 0x1000000, ~0ull, 8, 0, 0, kThresholds, kThresholds);
    TIMM_Inst* alloc = nullptr;
    ARR_core_receptor_memory_allocators_init(gam, 4096, 8, "receptor", tios, &alloc, &err.gid_Base);
    r = static_cast<ARR_Receptor*>(GMM_calloc(TIMM_get_gmm(alloc), sizeof(ARR_Receptor), 0));
    r->arc_LocalCaps = &local;
    r->arc_RenderCaps = &render;
    ARR_core_receptor_initialise(r, alloc, nullptr, gam, nullptr, tios, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, &err.gid_Base);
    d = AP_document_start(r, 1, &err.gid_Base);
    f = AP_face_create(d, 1, &err.gid_Base, nullptr, nullptr, nullptr, nullptr);
  }
  ~Receptor() {
    AP_face_release(f);
    AP_document_release(d);
    ARR_receptor_destroy(r);
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    gam->gam_Delete(gam, nullptr);
    GOS_instance_destroy(gos);
  }
};

double batch_ns(bool wrapped, Receptor& t) {
  const auto t0 = std::chrono::steady_clock::now();
  if (wrapped) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(AP_face_data_submit(t.f, nullptr));
  } else {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(t.r->arc_Ops.aro_FaceDataSubmit(t.f, nullptr));
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kBatch;
}

// Both calls in the same run, batch by batch, so the machine's noise hits both.
void BM_WrappedAgainstBareTimingOff(benchmark::State& state) {
  Receptor t;
  double bare = 0, wrapped = 0;
  int64_t batches = 0;
  for (auto _ : state) {
    bare += batch_ns(false, t);
    wrapped += batch_ns(true, t);
    ++batches;
  }
  state.counters["bare_ns"] = bare / batches;
  state.counters["wrapped_ns"] = wrapped / batches;
  state.counters["extra_ns"] = (wrapped - bare) / batches;  // goal: at most 1
  state.counters["ratio"] = wrapped / bare;
}
BENCHMARK(BM_WrappedAgainstBareTimingOff);

// One timed call with the timing layer started (no goal).
void BM_TimedCallTimingOn(benchmark::State& state) {
  TIME2_global_start(nullptr, 0, 0);
  {
    Receptor t;
    for (auto _ : state) benchmark::DoNotOptimize(AP_face_data_submit(t.f, nullptr));
  }
  TIME2_global_stop();
}
BENCHMARK(BM_TimedCallTimingOn);

}  // namespace

BENCHMARK_MAIN();
