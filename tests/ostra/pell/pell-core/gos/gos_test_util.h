// Helpers of the GOS tests: allocation hooks that count live blocks and can refuse
// the Nth allocation, and an instance that is destroyed with its scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "ostra/pell/pell-core/gos/gos.h"

struct GosCountingHeap {
  std::atomic<int64_t> ch_Live{0};
  std::atomic<int64_t> ch_Calls{0};
  int64_t ch_FailAt = 0;  // 1-based call that is refused; 0: none

  static void* alloc(void* context, size_t bytes) {
    auto* h = static_cast<GosCountingHeap*>(context);
    const int64_t call = h->ch_Calls.fetch_add(1) + 1;
    if (h->ch_FailAt != 0 && call == h->ch_FailAt) return nullptr;
    void* block = std::malloc(bytes);
    if (block != nullptr) h->ch_Live.fetch_add(1);
    return block;
  }
  static void free(void* context, void* block) {
    auto* h = static_cast<GosCountingHeap*>(context);
    h->ch_Live.fetch_sub(1);
    std::free(block);
  }
};

// The default table time-out is for locks that must be had: generous, as a holder may be
// descheduled for long on a loaded machine. Tests of the time-out pass a short one.
class ScopedGos {
 public:
  explicit ScopedGos(uint32_t table_timeout_ms = 20000)
      : gos_(GOS_instance_create(&heap_, GosCountingHeap::alloc, GosCountingHeap::free, table_timeout_ms)) {}
  ~ScopedGos() { GOS_instance_destroy(gos_); }
  ScopedGos(const ScopedGos&) = delete;
  ScopedGos& operator=(const ScopedGos&) = delete;
  GOS_Inst* get() const { return gos_; }
  GosCountingHeap& heap() { return heap_; }

 private:
  GosCountingHeap heap_;
  GOS_Inst* gos_;
};
