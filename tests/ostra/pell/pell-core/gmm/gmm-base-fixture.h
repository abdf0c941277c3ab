// Bases for the linear and Large Cyclic allocator tests: a GAM over a fixed pool and an
// MA over a counting heap, each able to refuse its k-th request, and a record of
// failure-callback calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "tests/ostra/pell/pell-core/gam/fixed-gam.h"
#include "tests/support/counting_heap.h"

// A FixedGam whose block requests can be refused from the k-th on.
struct RefusingGam {
  FixedGam fixed;
  GAM_Inst gam;
  int64_t requests = 0;
  int64_t refuse_from = 0;  // 1-based; 0: never

  RefusingGam(uint64_t block, uint32_t blocks) : fixed(block, blocks), gam(fixed.gam) {
    gam.gam_AllocContiguous = [](GAM_Inst* g, void** out, uint32_t n, uint8_t channel, uint32_t wait) {
      RefusingGam* r = of(g);
      ++r->requests;
      *out = nullptr;
      if (r->refuse_from != 0 && r->requests >= r->refuse_from) return false;
      return r->fixed.gam.gam_AllocContiguous(&r->fixed.gam, out, n, channel, wait);
    };
    gam.gam_Children = nullptr;
  }
  RefusingGam(const RefusingGam&) = delete;
  RefusingGam& operator=(const RefusingGam&) = delete;
  static RefusingGam* of(GAM_Inst* g) {
    return reinterpret_cast<RefusingGam*>(reinterpret_cast<uint8_t*>(g) - offsetof(RefusingGam, gam));
  }
  uint32_t in_use() const { return fixed.in_use(); }
};

// An MA base over a counting heap; `left` refuses every request once it reaches 0.
struct HeapBase {
  CountingHeap heap;
  GMM_Inst* gmm = nullptr;
  HeapBase() {
    GMM_MaConfig c{};
    c.gmc_ChannelCount = 1;
    std::strcpy(c.gmc_Name, "base");
    GMM_MaHeap h = heap.ma_heap();
    gmm = GMM_ma_create_on_heap(&c, &h);
  }
  ~HeapBase() { GMM_delete(gmm); }
  HeapBase(const HeapBase&) = delete;
  HeapBase& operator=(const HeapBase&) = delete;
  // Areas handed out besides the MA instance itself.
  int64_t blocks() const { return heap.live - 1; }
};

struct FailCount {
  int calls = 0;
  static void on_fail(void* context, GMM_Inst*) { ++static_cast<FailCount*>(context)->calls; }
};
