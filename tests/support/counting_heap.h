// A heap for allocation-failure tests: counts live areas and refuses every allocation
// once `left` reaches 0 (-1: never). Hand it to GMM_ma_create_on_heap.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ostra/pell/pell-core/gmm/gmm-ma.h"

struct CountingHeap {
  int64_t left = -1;
  int64_t live = 0;
  static void* alloc(void* ctx, uint64_t size) {
    auto* h = static_cast<CountingHeap*>(ctx);
    if (h->left == 0) return nullptr;
    if (h->left > 0) --h->left;
    void* p = std::malloc(size);
    if (p) ++h->live;
    return p;
  }
  static void free(void* ctx, void* area) {
    if (!area) return;
    --static_cast<CountingHeap*>(ctx)->live;
    std::free(area);
  }
  // The heap record GMM_ma_create_on_heap takes.
  GMM_MaHeap ma_heap() { return GMM_MaHeap{this, alloc, free}; }
};
