// A GOS instance for allocator tests, created and destroyed with the test.
#pragma once

#include <cstdlib>

#include "ostra/pell/pell-core/gos/gos.h"

struct GosInstance {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }, 100);
  GosInstance() = default;
  ~GosInstance() { GOS_instance_destroy(gos); }
  GosInstance(const GosInstance&) = delete;
  GosInstance& operator=(const GosInstance&) = delete;
};
