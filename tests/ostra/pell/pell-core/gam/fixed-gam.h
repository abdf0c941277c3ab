// A GAM over a fixed pool of blocks, for tests that need a base with a hard limit
// and a record of what was asked of it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostra/pell/pell-core/gam/gam.h"

// Hands out runs of blocks, first fit, from one array and marks them in taken. The operations find
// their way from the GAM_Inst to this object through gam_Impl, so a copy would still lead to the
// original and would free the pool twice; copying is therefore deleted.
struct FixedGam {
  GAM_Inst gam{};
  uint64_t block = 0;
  uint32_t count = 0;
  uint8_t* pool = nullptr;
  std::vector<uint32_t> used;     // per block: 0 free, else run length at its start
  std::vector<bool> taken;
  // A low value makes take fail with blocks still free, as if the pool were fragmented.
  uint32_t max_run = 0xFFFFFFFF;  // longest run handed out at once
  int64_t reserved = 0;           // blocks granted through gam_ReserveExt
  int64_t reserve_limit = INT64_MAX;
  int reserve_calls = 0;
  int requests_from_reserve = 0;

  FixedGam(uint64_t block_size, uint32_t blocks) : block(block_size), count(blocks), used(blocks), taken(blocks) {
    pool = static_cast<uint8_t*>(std::aligned_alloc(64, block * blocks));
    GAM_Ops ops{};
    ops.GetBlocksize = [](GAM_Inst* g) { return self(g)->block; };
    ops.AllocContiguous = [](GAM_Inst* g, void** out, uint32_t n, uint8_t, uint32_t) {
      *out = self(g)->take(n);
      return *out != nullptr;
    };
    // The blocks are taken as one run although they are returned one by one. Without a long enough
    // run the call fails and leaves the array as it was.
    ops.Alloc = [](GAM_Inst* g, void** array, uint32_t n, uint8_t, uint32_t) {
      auto* p = static_cast<uint8_t*>(self(g)->take(n));
      for (uint32_t i = 0; p != nullptr && i < n; ++i) array[i] = p + i * self(g)->block;
      return p != nullptr;
    };
    ops.AllocExtended = gam_ut_alloc_extended;
    ops.AllocRequest = [](GAM_Inst* g, uint32_t kind, GAM_Request* r) {
      return gam_ut_dispatch_request(g, kind, r, [](GAM_Inst* g2, GAM_Request* r2) {
        // A nonzero low byte in grq_Fourth counts the request as drawn on a reservation; the
        // blocks come from the same pool either way.
        if ((r2->grq_Fourth & 0xFF) != 0) ++self(g2)->requests_from_reserve;
        *r2->grq_Out = self(g2)->take(r2->grq_First);
        return *r2->grq_Out != nullptr;
      });
    };
    ops.FreeContiguous = [](GAM_Inst* g, void* p, uint32_t n) { self(g)->give(p, n); };
    ops.Free = [](GAM_Inst* g, void** array, uint32_t n) {
      for (uint32_t i = 0; i < n; ++i)
        if (array[i] != nullptr) self(g)->give(array[i], 1);
    };
    ops.ReserveExt = [](GAM_Inst* g, uint8_t, int32_t change, uint64_t, uint64_t, uint8_t*, uint8_t*) {
      FixedGam* f = self(g);
      ++f->reserve_calls;
      // The limit caps new reservations only: giving back is always granted.
      if (change > 0 && f->reserved + change > f->reserve_limit) return false;
      // Bookkeeping alone: a reservation sets no blocks aside, so take can still use up the pool.
      f->reserved += change;
      return true;
    };
    ops.ForwardQuery = [](GAM_Inst*, uint64_t, uint8_t) { return false; };
    ops.ForwardCall = [](GAM_Inst*, uint64_t, uint64_t, uint64_t, uint64_t) { return false; };
    ops.NegateFlag = gam_ut_negate_flag;
    ops.RegisterChild = gam_ut_register_child;
    ops.DeRegisterChild = gam_ut_deregister_child;
    gam_instance_init(&gam, "FX", "fixed", nullptr, this, &ops);
  }
  ~FixedGam() { std::free(pool); }
  FixedGam(const FixedGam&) = delete;
  FixedGam& operator=(const FixedGam&) = delete;

  static FixedGam* self(GAM_Inst* g) { return static_cast<FixedGam*>(g->gam_Impl); }

  void* take(uint32_t n) {
    if (n == 0 || n > max_run) return nullptr;
    for (uint32_t i = 0; i + n <= count; ++i) {
      uint32_t j = 0;
      while (j < n && !taken[i + j]) ++j;
      if (j == n) {
        for (uint32_t k = 0; k < n; ++k) taken[i + k] = true;
        return pool + i * block;
      }
      // The run broke at the taken block i + j, so the search resumes just after it: from i = 0
      // with block 2 taken, j is 2 and the loop's own step leads to 3.
      i += j;
    }
    return nullptr;
  }
  void give(void* p, uint32_t n) {
    // p must come from this pool. n may cover just part of a run, since blocks are marked singly.
    uint64_t i = (static_cast<uint8_t*>(p) - pool) / block;
    for (uint32_t k = 0; k < n; ++k) taken[i + k] = false;
  }
  uint32_t in_use() const {
    uint32_t c = 0;
    for (bool t : taken) c += t ? 1 : 0;
    return c;
  }
};
