// MA: GMM over the process heap, one heap area per block, a block list per channel.
#include "ostra/pell/pell-core/gmm/gmm-ma.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ostra/pell/pell-core/gmm/gmm-priv.h"
#include "ostra/pell/pell-core/gos/gos.h"

namespace {

struct MaChannel;

// Header in front of every block handed out.
struct MaBlock {
  MaBlock* prev;
  MaBlock* next;
  MaChannel* channel;
  uint64_t size;
};
static_assert(sizeof(MaBlock) == 32);

struct MaChannel {
  MaBlock head;  // sentinels: head.next is the oldest block, tail.prev the newest
  MaBlock tail;
  uint64_t used;
  uint64_t highest;
};

struct MaInst {
  GMM_Inst gmma_Base;
  uint64_t gmma_CurrUsedBytes;  // sum of the sizes of all blocks in use
  uint64_t gmma_Peak;
  uint64_t gmma_Watermark;      // highest since the last reset
  uint32_t gmma_ChannelCount;
  uint32_t gmma_ChannelCapacity;  // channel records allocated behind the instance
  char gmma_Name[kGmmMaNameChars + 1];
  GMM_MaHeap gmma_Heap;
  GOS_Mutex* gmma_Lock;           // the locked variant's recursive mutex, else null
};

// A fixed allowance for the instance itself in the usage report, whatever its size.
constexpr uint64_t kInstanceAllowance = 504;
constexpr uint64_t kBlockHeader = sizeof(MaBlock);

MaInst* ma(GMM_Inst* gmm) { return reinterpret_cast<MaInst*>(gmm); }

MaChannel* ma_channels(MaInst* m) {
  static_assert(sizeof(MaInst) % alignof(MaChannel) == 0);
  return reinterpret_cast<MaChannel*>(m + 1);
}

MaBlock* ma_header(void* block) { return static_cast<MaBlock*>(block) - 1; }

// Holds the locked variant's mutex for one operation (recursive: operations nest).
struct MaGuard {
  GMM_Inst* mg_Gmm;
  explicit MaGuard(GMM_Inst* g) : mg_Gmm(g) { gmm_lock(g); }
  ~MaGuard() { gmm_unlock(mg_Gmm); }
  MaGuard(const MaGuard&) = delete;
  MaGuard& operator=(const MaGuard&) = delete;
};

void* heap_malloc(void*, uint64_t size) { return std::malloc(size); }
void heap_free(void*, void* area) { std::free(area); }

constexpr GMM_MaHeap kProcessHeap = {nullptr, heap_malloc, heap_free};

void ma_reset_lists(MaInst* m) {
  m->gmma_CurrUsedBytes = 0;
  m->gmma_Peak = 0;
  m->gmma_Watermark = 0;
  MaChannel* channels = ma_channels(m);
  for (uint32_t i = 0; i < m->gmma_ChannelCount; ++i) {
    MaChannel& c = channels[i];
    c.head = MaBlock{nullptr, &c.tail, &c, 0};
    c.tail = MaBlock{&c.head, nullptr, &c, 0};
    c.used = 0;
    c.highest = 0;
  }
}

void ma_free(GMM_Inst* gmm, void* block) {
  MaGuard guard(gmm);
  if (block == nullptr) return;
  MaInst* m = ma(gmm);
  MaBlock* h = ma_header(block);
  h->prev->next = h->next;
  h->next->prev = h->prev;
  h->channel->used -= h->size;
  gmm_counter_set(m->gmma_CurrUsedBytes, m->gmma_CurrUsedBytes - h->size);
  m->gmma_Heap.gmh_Free(m->gmma_Heap.gmh_Context, h);
}

void ma_free_channel(GMM_Inst* gmm, uint32_t channel) {
  MaGuard guard(gmm);
  MaInst* m = ma(gmm);
  if (channel >= m->gmma_ChannelCount) return;
  MaChannel& c = ma_channels(m)[channel];
  MaBlock* h = c.head.next;
  while (h != &c.tail) {
    MaBlock* next = h->next;
    m->gmma_Heap.gmh_Free(m->gmma_Heap.gmh_Context, h);
    h = next;
  }
  c.head.next = &c.tail;
  c.tail.prev = &c.head;
  gmm_counter_set(m->gmma_CurrUsedBytes, m->gmma_CurrUsedBytes - c.used);
  c.used = 0;
}

void ma_free_all(GMM_Inst* gmm) {
  MaGuard guard(gmm);
  for (uint32_t i = 0; i < ma(gmm)->gmma_ChannelCount; ++i) ma_free_channel(gmm, i);
}

void ma_delete(GMM_Inst* gmm) {
  MaInst* m = ma(gmm);
  ma_free_all(gmm);
  GOS_Mutex* lock = m->gmma_Lock;
  const GMM_MaHeap heap = m->gmma_Heap;
  heap.gmh_Free(heap.gmh_Context, m);
  if (lock != nullptr) GOS_mutex_destroy(lock);
}

void* ma_alloc(GMM_Inst* gmm, uint64_t size, uint32_t channel) {
  MaGuard guard(gmm);
  MaInst* m = ma(gmm);
  if (size == 0 || channel >= m->gmma_ChannelCount || size > UINT64_MAX - kBlockHeader) {
    return nullptr;
  }
  auto* h = static_cast<MaBlock*>(m->gmma_Heap.gmh_Alloc(m->gmma_Heap.gmh_Context, size + kBlockHeader));
  if (h == nullptr) return nullptr;
  MaChannel& c = ma_channels(m)[channel];
  h->prev = c.tail.prev;
  h->next = &c.tail;
  h->channel = &c;
  h->size = size;
  c.tail.prev->next = h;
  c.tail.prev = h;
  c.used += size;
  c.highest = std::max(c.highest, c.used);
  gmm_counter_set(m->gmma_CurrUsedBytes, m->gmma_CurrUsedBytes + size);
  gmm_counter_set(m->gmma_Peak, std::max(m->gmma_Peak, m->gmma_CurrUsedBytes));
  m->gmma_Watermark = std::max(m->gmma_Watermark, m->gmma_CurrUsedBytes);
  return h + 1;
}

void* ma_realloc(GMM_Inst* gmm, void* block, uint64_t new_size) {
  MaGuard guard(gmm);
  MaInst* m = ma(gmm);
  if (new_size == 0) {
    ma_free(gmm, block);
    return nullptr;
  }
  if (new_size > UINT64_MAX - kBlockHeader) return nullptr;
  if (block == nullptr) return nullptr;
  MaBlock* h = ma_header(block);
  // A block of no channel gives the channel count, so that the allocation fails.
  uint32_t channel = 0;
  MaChannel* channels = ma_channels(m);
  while (channel < m->gmma_ChannelCount && &channels[channel] != h->channel) ++channel;
  void* moved = ma_alloc(gmm, new_size, channel);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(h->size, new_size));
  ma_free(gmm, block);
  return moved;
}

uint64_t ma_alloc_size(GMM_Inst*, void* block) {
  return block == nullptr ? 0 : ma_header(block)->size;
}

uint64_t ma_watermark(GMM_Inst* gmm) {
  MaGuard guard(gmm);
  return ma(gmm)->gmma_Watermark;
}
uint64_t ma_peak(GMM_Inst* gmm) {
  MaGuard guard(gmm);
  return gmm_counter_get(ma(gmm)->gmma_Peak);
}
void ma_reset_watermark(GMM_Inst* gmm) {
  MaGuard guard(gmm);
  ma(gmm)->gmma_Watermark = ma(gmm)->gmma_CurrUsedBytes;
}

bool ma_channel_holds(const MaChannel& c, const void* address) {
  const auto* a = static_cast<const uint8_t*>(address);
  for (const MaBlock* h = c.head.next; h != &c.tail; h = h->next) {
    const auto* start = reinterpret_cast<const uint8_t*>(h);
    if (a >= start && a < start + kBlockHeader + h->size) return true;
  }
  return false;
}

bool ma_is_ptr_in_chan(GMM_Inst* gmm, uint32_t channel, const void* address) {
  MaGuard guard(gmm);
  MaInst* m = ma(gmm);
  if (address == nullptr || channel >= m->gmma_ChannelCount) return false;
  return ma_channel_holds(ma_channels(m)[channel], address);
}

bool ma_is_ptr_valid(GMM_Inst* gmm, const void* address) {
  MaGuard guard(gmm);
  for (uint32_t i = 0; i < ma(gmm)->gmma_ChannelCount; ++i) {
    if (ma_is_ptr_in_chan(gmm, i, address)) return true;
  }
  return false;
}

bool ma_integrity_check(GMM_Inst* gmm) {
  constexpr int kCheckId = 391;
  constexpr const char* kFunction = "gmm_ma_debug_integrity_check";
  constexpr const char* kRevision = "$Revision: 17861 $";
  if (!gmm_ut_debug_integrity_check_default(gmm)) {
    gmm_print_fail("gmm_ut_debug_integrity_check_default(vector)", __FILE__, 990, kFunction,
                   kCheckId, kRevision);
    return false;
  }
  MaGuard guard(gmm);
  MaInst* m = ma(gmm);
  uint64_t total_used = 0;
  for (uint32_t i = 0; i < m->gmma_ChannelCount; ++i) total_used += ma_channels(m)[i].used;
  if (total_used != m->gmma_CurrUsedBytes) {
    gmm_print_fail("total_used == allocator->gmma_CurrUsedBytes", __FILE__, 1018, kFunction,
                   kCheckId, kRevision);
    return false;
  }
  return true;
}

void ma_cur_alloc_cnt(GMM_Inst* gmm, uint64_t* usage, uint64_t* obtained) {
  MaGuard guard(gmm);
  const uint64_t bytes = gmm_counter_get(ma(gmm)->gmma_CurrUsedBytes) + kInstanceAllowance;
  if (usage != nullptr) *usage = bytes;
  if (obtained != nullptr) *obtained = bytes;
}

void ma_cur_chan_alloc_cnt(GMM_Inst* gmm, uint32_t channel, uint64_t* usage, uint64_t* obtained) {
  MaGuard guard(gmm);
  MaInst* m = ma(gmm);
  const uint64_t bytes = channel < m->gmma_ChannelCount ? ma_channels(m)[channel].used : 0;
  if (usage != nullptr) *usage = bytes;
  if (obtained != nullptr) *obtained = bytes;
}

void ma_fill(MaInst* m, uint32_t channel_count, const char* name) {
  m->gmma_ChannelCount = channel_count;
  GMM_Inst* g = &m->gmma_Base;
  gmm_instance_init(g, "MA", name, m->gmma_Lock, channel_count, g, ma_delete, gmm_ut_true, gmm_ut_true,
                    gmm_ut_false, gmm_ut_false, gmm_ut_negate_flag, ma_alloc, ma_free,
                    ma_free_channel, ma_free_all, gmm_ut_calloc, ma_realloc, ma_alloc_size,
                    gmm_ut_no_truncate, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_set_info, ma_peak, ma_watermark, ma_reset_watermark, ma_is_ptr_valid,
                    ma_is_ptr_in_chan, ma_integrity_check, ma_cur_alloc_cnt, ma_cur_chan_alloc_cnt,
                    gmm_ut_total_reserved_none, gmm_ut_reserve_info_none, gmm_RegisterChild,
                    gmm_DeRegisterChild);
  ma_reset_lists(m);
}

}  // namespace

GMM_Inst* GMM_ma_create_on_heap(const GMM_MaConfig* config, const GMM_MaHeap* heap) {
  if (config == nullptr || heap == nullptr || heap->gmh_Alloc == nullptr || heap->gmh_Free == nullptr) {
    return nullptr;
  }
  const uint32_t channels = config->gmc_ChannelCount == 0 ? 1 : config->gmc_ChannelCount;
  const uint64_t bytes = sizeof(MaInst) + uint64_t{channels} * sizeof(MaChannel);
  void* area = heap->gmh_Alloc(heap->gmh_Context, bytes);
  if (area == nullptr) return nullptr;
  auto* m = new (area) MaInst{};
  m->gmma_ChannelCapacity = channels;
  m->gmma_Heap = *heap;
  // The config's name need not be terminated: at most 30 characters are kept.
  size_t n = 0;
  while (n < kGmmMaNameChars && config->gmc_Name[n] != '\0') ++n;
  std::memcpy(m->gmma_Name, config->gmc_Name, n);
  m->gmma_Name[n] = '\0';
  MaChannel* records = ma_channels(m);
  for (uint32_t i = 0; i < channels; ++i) new (&records[i]) MaChannel{};
  ma_fill(m, channels, m->gmma_Name);
  return &m->gmma_Base;
}

GMM_Inst* GMM_ma_create(const GMM_MaConfig* config) {
  return GMM_ma_create_on_heap(config, &kProcessHeap);
}

GMM_Inst* GMM_ma_create_locked(const GMM_MaConfig* config, GOS_Inst* gos) {
  if (config == nullptr || gos == nullptr) return nullptr;
  GOS_Mutex* lock = nullptr;
  if (GOS_mutex_create(gos, nullptr, 0, &lock) != GOS_MUTEX_OK || lock == nullptr) return nullptr;
  GMM_Inst* g = GMM_ma_create(config);
  if (g == nullptr) {
    GOS_mutex_destroy(lock);
    return nullptr;
  }
  MaInst* m = ma(g);
  m->gmma_Lock = lock;
  ma_fill(m, m->gmma_ChannelCount, m->gmma_Name);
  return g;
}

bool gmm_ma_reinit(GMM_Inst* gmm, uint32_t channel_count, const char* name) {
  MaInst* m = ma(gmm);
  // The records behind the instance bound the channel count.
  if (channel_count == 0) channel_count = 1;
  ma_fill(m, std::min(channel_count, m->gmma_ChannelCapacity), name);
  return true;
}
