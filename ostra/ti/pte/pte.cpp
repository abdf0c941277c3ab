#include "ostra/ti/pte/pte.h"

#include <atomic>

namespace {

// Enabled from the start of the process; started only by the trace's start-up, which
// comes with the timing layer.
struct PteState {
  std::atomic<bool> enabled{true};
  std::atomic<bool> started{false};
};

PteState g_pte;

}  // namespace

bool PTE_is_recording() {
  return g_pte.enabled.load(std::memory_order_relaxed) &&
         g_pte.started.load(std::memory_order_relaxed);
}

void PTE_event_begin(uint32_t, int32_t) {
  if (!PTE_is_recording()) return;
}

void pte_event_record(uint32_t, uint32_t, uint32_t, int32_t) {
  if (!PTE_is_recording()) return;
}

void PTE_event_end(uint32_t kind, uint32_t argument, uint32_t extra, int32_t thread) {
  pte_event_record(kind, argument, extra, thread);
}
