// MA: the GMM kind over the process heap. Every block is one heap area with a small
// header, linked into a list per channel so that a channel or the whole allocator can
// be emptied at once and usage counted. No base allocator, no callbacks, no
// reservations; one thread at a time, except for the locked variant.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gmm/gmm.h"

struct GOS_Inst;

constexpr uint32_t kGmmMaNameChars = 30;  // characters of the name the allocator keeps

struct GMM_MaConfig {
  uint32_t gmc_ChannelCount;  // 0 means 1
  char gmc_Name[31];          // at most 30 characters reach the allocator
};

// The heap an MA allocator takes its areas from: malloc and free unless a caller (a
// test that wants failures at chosen points) gives its own.
struct GMM_MaHeap {
  void* gmh_Context;
  void* (*gmh_Alloc)(void* context, uint64_t size);  // null on failure
  void (*gmh_Free)(void* context, void* area);
};

// Creates an MA allocator with the config's channel count and name; null when the
// heap refuses the instance. Delete it with GMM_delete.
GMM_Inst* GMM_ma_create(const GMM_MaConfig* config);
// The same over the given heap (copied); the instance itself also comes from it.
GMM_Inst* GMM_ma_create_on_heap(const GMM_MaConfig* config, const GMM_MaHeap* heap);
// On the process heap with every operation under a recursive mutex of `gos`, so that
// it may be shared between threads. Null without a GOS instance, or when the mutex or
// the instance cannot be made.
GMM_Inst* GMM_ma_create_locked(const GMM_MaConfig* config, GOS_Inst* gos);

// Fills an existing MA instance again: the MA operations, `name` (not copied), the
// channel count (at most the count it was created with), zero counters and empty
// lists. Blocks it held are forgotten, not freed. True.
bool gmm_ma_reinit(GMM_Inst* gmm, uint32_t channel_count, const char* name);
