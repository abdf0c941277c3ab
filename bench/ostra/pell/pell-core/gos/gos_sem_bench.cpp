// Uncontended GOS semaphore wait and signal against a std::mutex lock and unlock in the
// same run: the record lock is an atomic counter, so no system lock is taken.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "ostra/pell/pell-core/gos/gos.h"

namespace {

void* heap_alloc(void*, size_t bytes) { return std::malloc(bytes); }
void heap_free(void*, void* block) { std::free(block); }

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_GosSemaphoreWaitSignal(benchmark::State& state) {
  GOS_Inst* gos = GOS_instance_create(nullptr, heap_alloc, heap_free, 100);
  GOS_Semaphore* s = nullptr;
  GOS_semaphore_create(gos, nullptr, &s, 1, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(gos_wait_for_semaphore(s, GOS_WAIT_BLOCK, 0));
    benchmark::DoNotOptimize(gos_signal_semaphore(s));
  }
  GOS_instance_destroy(gos);
}
BENCHMARK(BM_GosSemaphoreWaitSignal);

void BM_GosMutexLockUnlock(benchmark::State& state) {
  GOS_Inst* gos = GOS_instance_create(nullptr, heap_alloc, heap_free, 100);
  GOS_Mutex* m = nullptr;
  GOS_mutex_create(gos, nullptr, 0, &m);
  for (auto _ : state) {
    GOS_mutex_lock(m);
    GOS_mutex_unlock(m);
  }
  GOS_instance_destroy(gos);
}
BENCHMARK(BM_GosMutexLockUnlock);

}  // namespace

BENCHMARK_MAIN();
