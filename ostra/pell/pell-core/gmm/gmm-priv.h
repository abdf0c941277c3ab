// Helpers shared by the GMM kinds' sources inside this folder.
#pragma once

#include "ostra/pell/pell-core/gmm/gmm.h"

#include <atomic>

// Take and release the allocator's lock when it has one (recursive).
void gmm_lock(GMM_Inst* gmm);
void gmm_unlock(GMM_Inst* gmm);

// Prints an integrity-check failure line to GIO_std_err.
void gmm_print_fail(const char* expression, const char* file, int line, const char* function,
                    int id, const char* revision);

// A usage counter that the timing layer's memory monitor reads from its own thread while
// the allocator's owner, holding no lock, writes it: relaxed atomic stores and loads give
// that read a defined value and cost no more than plain ones on this host.
inline void gmm_counter_set(uint64_t& counter, uint64_t value) {
  std::atomic_ref<uint64_t>(counter).store(value, std::memory_order_relaxed);
}
inline uint64_t gmm_counter_get(uint64_t& counter) {
  return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
}
