#include <algorithm>
#include <cstring>
#include <new>

#include "ostra/pell/pell-core/gam/gam-ut-fail.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-mu-priv.h"
#include "ostra/pell/pell-core/gmm/gmm-priv.h"
#include "ostra/pell/pell-core/gos/gos.h"

namespace {

constexpr const char* kKindTag = "MU";
constexpr uint64_t kGmmDefaultChunk = 16384;
// Blocks hold engine records with pointers and u64 fields: never hand out less.
constexpr uint64_t kMinAlignment = 8;
constexpr uint32_t kChannelBits = 0xFFFF;
constexpr int kCheckId = 664;
constexpr const char* kCheckRevision = "$Revision: 17805 $";

// Block headers and free nodes sit 12 bytes before aligned addresses: every access
// goes through memcpy.
uint64_t header_size(const uint8_t* block) {
  uint64_t v;
  std::memcpy(&v, block - kMuBlockHeader, sizeof v);
  return v;
}
// Only the channel half of the word: its flag half may be changing under the lock.
uint32_t header_channel(const uint8_t* block) {
  uint16_t v;
  std::memcpy(&v, block - kMuBlockHeader + kGmmChannelHalfOffset, sizeof v);
  return v & kChannelBits;
}
// The free list's boundary tags in the channel word's upper bits stay as they are.
void set_header(uint8_t* range, uint64_t size, uint32_t channel) {
  uint32_t word;
  std::memcpy(&word, range + sizeof size, sizeof word);
  word = (word & kGmmTagBits) | channel;
  std::memcpy(range, &size, sizeof size);
  std::memcpy(range + sizeof size, &word, sizeof word);
}

// A block fresh from the list already holds its size and tags, the channel half 0.
void set_channel(uint8_t* range, uint32_t channel) {
  const auto half = static_cast<uint16_t>(channel);
  std::memcpy(range + kGmmChannelHalfOffset, &half, sizeof half);
}

void lock(GmmMu* mu) {
  if (mu->gmu_Lock == nullptr) return;
  GOS_mutex_lock(mu->gmu_Lock);
  ++mu->gmu_LockDepth;
}
void unlock(GmmMu* mu) {
  if (mu->gmu_Lock == nullptr) return;
  --mu->gmu_LockDepth;
  GOS_mutex_unlock(mu->gmu_Lock);
}

uint64_t align_up(uint64_t v, uint64_t mask) { return (v + mask) & ~mask; }

// Bytes a request of `size` occupies (header included).
uint64_t block_bytes(const GmmMu* mu, uint64_t size) {
  return align_up(std::max(size + kMuBlockHeader, kMuMinBlock), mu->gmu_Mask);
}

bool would_overflow(const GmmMu* mu, uint64_t size) {
  return size > UINT64_MAX - mu->gmu_Mask2 - kMuBlockHeader;
}

MuChannel& chan(GmmMu* mu, uint32_t c) { return mu->gmu_Channels[c]; }

// The channel's active purpose; a channel with nothing reserved (the usual case) has
// none, which one test answers without the call.
MuPurpose* active_purpose(GmmMu* mu, uint32_t channel) {
  if (chan(mu, channel).mch_Reserve.mr_Total == 0) return nullptr;
  return gmm_mu_active_purpose(mu, channel);
}

void chunk_list_init(MuChannel& ch) {
  ch.mch_Head = MuChunk{nullptr, &ch.mch_Tail, 0, nullptr};
  ch.mch_Tail = MuChunk{&ch.mch_Head, nullptr, 0, nullptr};
}

uint64_t chunk_free_part(const GmmMu* mu, const MuChunk* k) {
  return (k->mc_Size - static_cast<uint64_t>(k->mc_First - reinterpret_cast<const uint8_t*>(k))) & ~mu->gmu_Mask;
}

void base_give_back(GmmMu* mu, MuChunk* k) {
  if (mu->gmu_BaseKind == kMuBaseGam) {
    uint64_t n = k->mc_Size / mu->gmu_BaseUnit;
    if (n != 0) mu_gam(mu)->gam_FreeContiguous(mu_gam(mu), k, static_cast<uint32_t>(n));
  } else {
    GMM_free(static_cast<GMM_Inst*>(mu->gmu_BaseAllocator), k);
  }
}

MuChunk* find_chunk(MuChannel& ch, const uint8_t* p) {
  for (MuChunk* k = ch.mch_Head.mc_Next; k != &ch.mch_Tail; k = k->mc_Next) {
    auto* start = reinterpret_cast<const uint8_t*>(k);
    if (start <= p && p < start + k->mc_Size) return k;
  }
  return nullptr;
}

void chunk_unlink(MuChunk* k) {
  k->mc_Prev->mc_Next = k->mc_Next;
  k->mc_Next->mc_Prev = k->mc_Prev;
}

struct ShortageContext {
  uint64_t size;
  uint32_t channel;
  GmmMu* mu;
  uint8_t satisfied;
};

uint64_t shortage_query(void* context) {
  auto* c = static_cast<ShortageContext*>(context);
  GmmMu* mu = c->mu;
  if (mu->gmu_QueryDone != 0) return c->satisfied != 0 ? 0 : c->size;
  mu->gmu_QueryDone = 1;
  uint64_t largest = 0;
  gmm_freelist_largest(&chan(mu, c->channel).mch_List, &largest, nullptr);
  c->satisfied = largest >= block_bytes(mu, c->size) ? 1 : 0;
  return c->satisfied != 0 ? 0 : c->size;
}

void mu_free(GMM_Inst* g, void* block);

// Asks the base for a chunk of c bytes and enters it into the channel. The lock is let
// go around the base call when held once: the base may run minimise callbacks that
// free into other locked allocators, and two threads each holding its own allocator's
// lock while waiting for the other's would deadlock.
bool new_chunk(GmmMu* mu, uint32_t channel, uint64_t c, GAM_Shortage* shortage, uint8_t* flag,
               bool* refused) {
  MuChannel& ch = chan(mu, channel);
  void* mem = nullptr;
  *refused = false;
  if (mu->gmu_BaseKind == kMuBaseGmm) {
    mem = GMM_alloc(static_cast<GMM_Inst*>(mu->gmu_BaseAllocator), c, mu->gmu_BaseChannel);
    if (mem == nullptr) return false;
  } else {
    uint64_t n = c / mu->gmu_BaseUnit;
    if (n > 0xFFFFFFFF) {
      if (flag != nullptr) *flag = 0;
      *refused = true;
      return false;
    }
    MuReserve& r = ch.mch_Reserve;
    uint8_t from_reserve =
        (gmm_mu_active_purpose(mu, channel) != nullptr || (r.mr_Channel != 0 && r.mr_Held != 0)) ? 1 : 0;
    GAM_Request req{&mem, static_cast<uint32_t>(n), mu->gmu_BaseChannel, 0, from_reserve,
                    reinterpret_cast<uint64_t>(shortage), flag};
    bool release = mu->gmu_LockDepth == 1;
    if (release) unlock(mu);
    bool ok = mu_gam(mu)->gam_AllocRequest(mu_gam(mu), kGamRequestFromReserve, &req);
    if (release) lock(mu);
    if (!ok) {
      *refused = true;
      return false;
    }
    if (from_reserve != 0 && r.mr_Channel != 0) r.mr_Held -= std::min(r.mr_Held, n * mu->gmu_BaseUnit);
  }
  auto* k = static_cast<MuChunk*>(mem);
  uint64_t first = reinterpret_cast<uint64_t>(k) + kMuChunkHeader;
  if (mu->gmu_Align > 1) first = align_up(first + kMuBlockHeader, mu->gmu_Mask) - kMuBlockHeader;
  *k = MuChunk{&ch.mch_Head, ch.mch_Head.mc_Next, c, reinterpret_cast<uint8_t*>(first)};
  ch.mch_Head.mc_Next->mc_Prev = k;
  ch.mch_Head.mc_Next = k;
  gmm_counter_set(ch.mch_Obtained, ch.mch_Obtained + c);
  gmm_freelist_add_region(&ch.mch_List, k->mc_First, chunk_free_part(mu, k));
  return true;
}

void* alloc_core(GmmMu* mu, uint64_t size, uint32_t channel, GAM_Shortage* given, uint8_t* flag);

// A failed request: the failure callback runs, unless this is the minimise retry.
void* alloc_failed(GmmMu* mu, const GAM_Shortage* given) {
  if (mu->gmu_AllocFail != nullptr && given == nullptr) mu->gmu_AllocFail(mu->gmu_AllocFailContext, &mu->gmu_Gmm);
  return nullptr;
}

// Enters a block taken from the channel's list: counters, header, the purpose's and the
// reserve's share. The lock is held and is let go here.
[[gnu::always_inline]] inline void* alloc_finish(GmmMu* mu, uint8_t* b, uint64_t taken, uint64_t size, uint32_t channel, MuPurpose* purpose,
                   uint8_t* flag, bool* failed) {
  MuChannel& ch = chan(mu, channel);
  gmm_counter_set(mu->gmu_InUse, mu->gmu_InUse + taken);
  gmm_counter_set(mu->gmu_Peak, std::max(mu->gmu_Peak, mu->gmu_InUse));
  mu->gmu_Watermark = std::max(mu->gmu_Watermark, mu->gmu_InUse);
  ch.mch_InUse += taken;
  set_channel(b, channel);
  if (purpose != nullptr) gmm_mu_purpose_consume(mu, channel, purpose, size);
  if (ch.mch_Reserve.mr_Total != 0 &&
      !gmm_mu_reserve_adjust(mu, channel, kMuPurposeMode, 0, 0, flag) &&
      !(purpose != nullptr && (flag == nullptr || *flag == 0))) {
    unlock(mu);
    mu_free(&mu->gmu_Gmm, b + kMuBlockHeader);
    *failed = true;
    return nullptr;
  }
  unlock(mu);
  return b + kMuBlockHeader;
}

// The request no free range of the channel holds: a new chunk, else the minimise
// callback's one retry, else the failure callback. The lock is held and is let go here.
[[gnu::noinline]] void* alloc_slow(GmmMu* mu, uint64_t size, uint64_t bs, uint32_t channel, MuPurpose* purpose,
                                   GAM_Shortage* given, uint8_t* flag) {
  ShortageContext ctx{size, channel, mu, 0};
  GAM_Shortage own{shortage_query, &ctx, nullptr};
  GAM_Shortage* shortage = given != nullptr ? given : &own;
  auto fail = [&] { return alloc_failed(mu, given); };
  MuChannel& ch = chan(mu, channel);
  uint64_t taken = 0;
  uint8_t* b = nullptr;
  uint64_t c = bs + mu->gmu_Mask2 + kMuChunkHeader;
  bool too_big = c < bs;
  if (!too_big && c < mu->gmu_BaseBlockSize) {
    c = mu->gmu_BaseBlockSize;
  } else if (!too_big) {
    uint64_t B = mu->gmu_BaseBlockSize;
    too_big = c > UINT64_MAX - B;
    c = (c + B - 1) / B * B;
  }
  bool refused = false;
  if (too_big) {
    if (flag != nullptr) *flag = 0;
    unlock(mu);
    return fail();
  }
  if (new_chunk(mu, channel, c, shortage, flag, &refused)) {
    b = static_cast<uint8_t*>(gmm_freelist_take(&ch.mch_List, bs, &taken));
  } else if (refused) {
    if (flag != nullptr && *flag != 0) {
      unlock(mu);
      return fail();
    }
    // Blocks may have come back while the base ran its minimise callbacks.
    if (given == nullptr) b = static_cast<uint8_t*>(gmm_freelist_take(&ch.mch_List, bs, &taken));
  }
  if (b != nullptr) {
    bool failed = false;
    void* block = alloc_finish(mu, b, taken, size, channel, purpose, flag, &failed);
    return failed ? fail() : block;
  }
  if (mu->gmu_Minimise != nullptr) {
    uint64_t wanted = bs;
    if (mu->gmu_Minimise(mu->gmu_MinimiseContext, &mu->gmu_Gmm, &wanted) != 0) {
      GMM_MinimiseFn minimise = mu->gmu_Minimise;
      GMM_AllocFailFn alloc_fail = mu->gmu_AllocFail;
      mu->gmu_Minimise = nullptr;
      mu->gmu_AllocFail = nullptr;
      void* again = alloc_core(mu, size, channel, shortage, flag);
      mu->gmu_Minimise = minimise;
      mu->gmu_AllocFail = alloc_fail;
      unlock(mu);
      return again != nullptr ? again : fail();
    }
  }
  unlock(mu);
  return fail();
}

// The common case, a free range of the channel holds the block, takes one list call;
// everything else is alloc_slow's.
void* alloc_core(GmmMu* mu, uint64_t size, uint32_t channel, GAM_Shortage* given, uint8_t* flag) {
  if (channel >= mu->gmu_ChannelCount || would_overflow(mu, size)) {
    if (flag != nullptr) *flag = 0;
    return alloc_failed(mu, given);
  }
  MuPurpose* purpose = active_purpose(mu, channel);
  uint64_t bs = block_bytes(mu, size);
  lock(mu);
  mu->gmu_QueryDone = 0;
  uint64_t taken = 0;
  auto* b = static_cast<uint8_t*>(gmm_freelist_take(&chan(mu, channel).mch_List, bs, &taken));
  if (b == nullptr) return alloc_slow(mu, size, bs, channel, purpose, given, flag);
  bool failed = false;
  void* block = alloc_finish(mu, b, taken, size, channel, purpose, flag, &failed);
  return failed ? alloc_failed(mu, given) : block;
}

void* mu_alloc(GMM_Inst* g, uint64_t size, uint32_t channel) {
  return alloc_core(mu_of(g), size, channel, nullptr, nullptr);
}

void* mu_calloc(GMM_Inst* g, uint64_t size, uint32_t channel) {
  void* b = alloc_core(mu_of(g), size, channel, nullptr, nullptr);
  if (b != nullptr) std::memset(b, 0, size);
  return b;
}

bool has_reservation(const MuChannel& ch) {
  return ch.mch_Reserve.mr_Total != 0 || ch.mch_Reserve.mr_Channel != 0;
}

void mu_free(GMM_Inst* g, void* block) {
  if (block == nullptr) return;
  GmmMu* mu = mu_of(g);
  auto* b = static_cast<uint8_t*>(block);
  uint64_t size = header_size(b);
  uint32_t channel = header_channel(b);
  MuChannel& ch = chan(mu, channel);
  lock(mu);
  gmm_counter_set(mu->gmu_InUse, mu->gmu_InUse - size);
  mu->gmu_QueryDone = 0;
  ch.mch_InUse -= size;
  auto* node = static_cast<uint8_t*>(gmm_freelist_insert(&ch.mch_List, b - kMuBlockHeader, size));
  uint64_t node_size;
  std::memcpy(&node_size, node, sizeof node_size);
  if (node_size + mu->gmu_Mask2 + kMuChunkHeader >= mu->gmu_BaseBlockSize) {
    MuChunk* k = find_chunk(ch, node);
    if (k != nullptr && node_size == chunk_free_part(mu, k)) {
      gmm_freelist_remove(&ch.mch_List, node);
      chunk_unlink(k);
      gmm_counter_set(ch.mch_Obtained, ch.mch_Obtained - k->mc_Size);
      base_give_back(mu, k);
    }
  }
  unlock(mu);
  if (has_reservation(ch)) gmm_mu_reserve_rebalance(mu, channel);
}

// Empties one channel with the lock held: chunks back to the base, lists reset.
void free_channel_locked(GmmMu* mu, uint32_t channel) {
  MuChannel& ch = chan(mu, channel);
  mu->gmu_QueryDone = 0;
  gmm_counter_set(mu->gmu_InUse, mu->gmu_InUse - ch.mch_InUse);
  ch.mch_InUse = 0;
  gmm_counter_set(ch.mch_Obtained, 0);
  for (MuChunk* k = ch.mch_Head.mc_Next; k != &ch.mch_Tail;) {
    MuChunk* next = k->mc_Next;
    base_give_back(mu, k);
    k = next;
  }
  gmm_freelist_init_tagged(&ch.mch_List);
  chunk_list_init(ch);
  if (channel == 0 && mu->gmu_Spare != nullptr) {
    gmm_freelist_add_region(&ch.mch_List, mu->gmu_Spare, mu->gmu_SpareLength);
    gmm_counter_set(ch.mch_Obtained, mu->gmu_SpareLength);
  }
}

void mu_free_channel(GMM_Inst* g, uint32_t channel) {
  GmmMu* mu = mu_of(g);
  if (channel >= mu->gmu_ChannelCount) return;
  lock(mu);
  free_channel_locked(mu, channel);
  unlock(mu);
  if (has_reservation(chan(mu, channel))) gmm_mu_reserve_rebalance(mu, channel);
}

void mu_free_all(GMM_Inst* g) {
  GmmMu* mu = mu_of(g);
  lock(mu);
  for (uint32_t c = 0; c < mu->gmu_ChannelCount; ++c) free_channel_locked(mu, c);
  unlock(mu);
  for (uint32_t c = 0; c < mu->gmu_ChannelCount; ++c)
    if (has_reservation(chan(mu, c))) gmm_mu_reserve_rebalance(mu, c);
}

void* mu_realloc(GMM_Inst* g, void* block, uint64_t new_size) {
  GmmMu* mu = mu_of(g);
  if (block == nullptr) return alloc_core(mu, new_size, 0, nullptr, nullptr);
  if (new_size == 0) {
    mu_free(g, block);
    return nullptr;
  }
  if (would_overflow(mu, new_size)) {
    if (mu->gmu_AllocFail != nullptr) mu->gmu_AllocFail(mu->gmu_AllocFailContext, g);
    return nullptr;
  }
  auto* b = static_cast<uint8_t*>(block);
  uint32_t channel = header_channel(b);
  uint64_t old = header_size(b);
  MuPurpose* purpose = channel < mu->gmu_ChannelCount ? active_purpose(mu, channel) : nullptr;
  uint64_t bs = block_bytes(mu, new_size);
  if (bs == old) return block;
  MuChannel& ch = chan(mu, channel);
  lock(mu);
  uint64_t got = 0;
  if (gmm_freelist_resize(&ch.mch_List, b - kMuBlockHeader, old, bs, &got) != nullptr) {
    gmm_counter_set(mu->gmu_InUse, mu->gmu_InUse + got - old);
    ch.mch_InUse = ch.mch_InUse + got - old;
    if (purpose != nullptr && got > old) gmm_mu_purpose_consume(mu, channel, purpose, got - old);
    if (ch.mch_Reserve.mr_Total != 0 && !gmm_mu_reserve_adjust(mu, channel, kMuPurposeMode, 0, 0, nullptr) &&
        purpose == nullptr) {
      uint64_t back = 0;
      gmm_freelist_resize(&ch.mch_List, b - kMuBlockHeader, got, old, &back);
      gmm_counter_set(mu->gmu_InUse, mu->gmu_InUse - got + back);
      ch.mch_InUse = ch.mch_InUse - got + back;
      set_header(b - kMuBlockHeader, back, channel);
      gmm_mu_reserve_adjust(mu, channel, kMuPurposeMode, 0, 0, nullptr);
      unlock(mu);
      return nullptr;
    }
    // The watermark bounds the usage since its reset, growth in place included.
    gmm_counter_set(mu->gmu_Peak, std::max(mu->gmu_Peak, mu->gmu_InUse));
    mu->gmu_Watermark = std::max(mu->gmu_Watermark, mu->gmu_InUse);
    set_header(b - kMuBlockHeader, got, channel);
    unlock(mu);
    return block;
  }
  if (purpose != nullptr) gmm_mu_purpose_credit(mu, channel, purpose, old - kMuBlockHeader);
  // The new block is allocated as any other, with the lock held once: held twice, it
  // would stay held across the call to the base, whose minimise callbacks may free into
  // another locked allocator whose holder is freeing into this one.
  unlock(mu);
  void* moved = alloc_core(mu, new_size, channel, nullptr, nullptr);
  if (moved != nullptr) {
    std::memcpy(moved, block, std::min(new_size, old - kMuBlockHeader));
    mu_free(g, block);
  } else if (purpose != nullptr) {
    lock(mu);
    gmm_mu_purpose_consume(mu, channel, purpose, old - kMuBlockHeader);
    unlock(mu);
  }
  return moved;
}

uint64_t mu_alloc_size(GMM_Inst*, void* block) {
  return header_size(static_cast<uint8_t*>(block)) - kMuBlockHeader;
}

void mu_truncate(GMM_Inst* g, void* block, uint64_t new_size) {
  if (new_size == 0) {
    mu_free(g, block);
  } else {
    mu_realloc(g, block, new_size);
  }
}

bool mu_register_minimise(GMM_Inst* g, GMM_MinimiseFn fn, void* context) {
  GmmMu* mu = mu_of(g);
  lock(mu);
  mu->gmu_Minimise = fn;
  mu->gmu_MinimiseContext = context;
  unlock(mu);
  return true;
}

bool mu_register_alloc_fail(GMM_Inst* g, GMM_AllocFailFn fn, void* context) {
  GmmMu* mu = mu_of(g);
  lock(mu);
  mu->gmu_AllocFail = fn;
  mu->gmu_AllocFailContext = context;
  unlock(mu);
  return true;
}

bool mu_forward_query(GMM_Inst* g, uint64_t value, uint8_t flag) {
  GmmMu* mu = mu_of(g);
  if (flag != 0) return false;
  if (mu->gmu_BaseKind == kMuBaseGam) return mu_gam(mu)->gam_ForwardQuery(mu_gam(mu), value, 0);
  return GMM_forward_query(static_cast<GMM_Inst*>(mu->gmu_BaseAllocator), value, 0);
}

bool mu_forward_call(GMM_Inst* g, uint64_t value) {
  GmmMu* mu = mu_of(g);
  if (mu->gmu_BaseKind == kMuBaseGam) return mu_gam(mu)->gam_ForwardCall(mu_gam(mu), value, 0, 0, 0);
  return GMM_forward_call(static_cast<GMM_Inst*>(mu->gmu_BaseAllocator), value);
}

uint64_t mu_watermark(GMM_Inst* g) { return mu_of(g)->gmu_Watermark; }
uint64_t mu_peak(GMM_Inst* g) { return gmm_counter_get(mu_of(g)->gmu_Peak); }
void mu_reset_watermark(GMM_Inst* g) {
  GmmMu* mu = mu_of(g);
  lock(mu);
  mu->gmu_Watermark = mu->gmu_InUse;
  unlock(mu);
}

bool mu_is_ptr_valid(GMM_Inst* g, const void* address) {
  GmmMu* mu = mu_of(g);
  auto* a = static_cast<const uint8_t*>(address);
  uint32_t channel = header_channel(a);
  if (channel >= mu->gmu_ChannelCount) return false;
  lock(mu);
  bool valid = !gmm_freelist_contains(&chan(mu, channel).mch_List, a);
  unlock(mu);
  return valid;
}

bool mu_is_ptr_in_chan(GMM_Inst* g, uint32_t channel, const void* address) {
  GmmMu* mu = mu_of(g);
  auto* a = static_cast<const uint8_t*>(address);
  if (header_channel(a) != channel || channel >= mu->gmu_ChannelCount) return false;
  lock(mu);
  bool in = find_chunk(chan(mu, channel), a) != nullptr ||
            (channel == 0 && mu->gmu_Spare != nullptr && mu->gmu_Spare <= a &&
             a < mu->gmu_Spare + mu->gmu_SpareLength);
  unlock(mu);
  return in;
}

bool mu_integrity_check(GMM_Inst* g) {
  GmmMu* mu = mu_of(g);
  // The line numbers are the check's published identities, kept as they stand.
  auto fail = [](const char* expr, int line) {
    gam_ut_print_fail(expr, __FILE__, line, "gmm_mu_debug_integrity_check", kCheckId, kCheckRevision);
    return false;
  };
  if (mu->gmu_BaseAllocator == nullptr) return fail("NULL != mu->gmu_BaseAllocator", 144);
  if (!(mu->gmu_ChannelCount >= 1)) return fail("mu->gmu_ChannelCount >= 1", 146);
  if (!(mu->gmu_BaseBlockSize >= 1)) return fail("mu->gmu_BaseBlockSize >= 1", 148);
  lock(mu);
  bool ok = true;
  if (mu->gmu_InUse > mu->gmu_Peak) {
    ok = fail("res != FALSE", 156);
  } else {
    for (uint32_t c = 0; c < mu->gmu_ChannelCount && ok; ++c)
      if (!gmm_freelist_debug_integrity_check(&chan(mu, c).mch_List)) ok = fail("res != FALSE", 197);
  }
  unlock(mu);
  return ok;
}

void mu_cur_alloc_cnt(GMM_Inst* g, uint64_t* usage, uint64_t* obtained) {
  GmmMu* mu = mu_of(g);
  lock(mu);
  uint64_t sum = 0;
  for (uint32_t c = 0; c < mu->gmu_ChannelCount; ++c) sum += gmm_counter_get(chan(mu, c).mch_Obtained);
  if (usage != nullptr) *usage = gmm_counter_get(mu->gmu_InUse);
  if (obtained != nullptr) *obtained = sum;
  unlock(mu);
}

void mu_cur_chan_alloc_cnt(GMM_Inst* g, uint32_t channel, uint64_t* usage, uint64_t* obtained) {
  GmmMu* mu = mu_of(g);
  bool ok = channel < mu->gmu_ChannelCount;
  if (usage != nullptr) *usage = ok ? chan(mu, channel).mch_InUse : 0;
  if (obtained != nullptr) *obtained = ok ? chan(mu, channel).mch_Obtained : 0;
}

void mu_delete(GMM_Inst* g) {
  GmmMu* mu = mu_of(g);
  lock(mu);
  if (mu->gmu_BaseKind == kMuBaseGam) {
    mu_gam(mu)->gam_DeRegisterChild(mu_gam(mu), &g->gmm_OwnNode);
  } else {
    auto* base = static_cast<GMM_Inst*>(mu->gmu_BaseAllocator);
    base->gmm_DeRegisterChild(base, &g->gmm_OwnNode);
  }
  GIO_std_streams_init();
  GIO_flush(GIO_std_err);
  for (uint32_t c = 0; c < mu->gmu_ChannelCount; ++c) {
    // The line prints its counts with %d: they are cast to match.
    if (chan(mu, c).mch_InUse == 0) continue;
    int bytes = static_cast<int>(chan(mu, c).mch_InUse);
    if (mu->gmu_Name[0] != '\0') {
      GIO_printf(GIO_std_err, "GMM_LEAK_REPORT: Allocator %s: Chan %d %d bytes outstanding\n", mu->gmu_Name,
                 static_cast<int>(c), bytes);
    } else {
      GIO_printf(GIO_std_err, "GMM_LEAK_REPORT: Allocator %p: Chan %d %d bytes outstanding\n",
                 static_cast<void*>(mu), static_cast<int>(c), bytes);
    }
  }
  GIO_flush(GIO_std_err);
  gmm_mu_reserve_release_all(mu);
  mu_free_all(g);
  // The record goes back with the memory it lives in: take what is needed first.
  GOS_Mutex* mutex = mu->gmu_Lock;
  uint32_t base_kind = mu->gmu_BaseKind;
  void* base = mu->gmu_BaseAllocator;
  uint32_t record_blocks = mu->gmu_RecordBlocks;
  unlock(mu);
  if (mutex != nullptr) GOS_mutex_destroy(mutex);
  if (base_kind == kMuBaseGam) {
    auto* gam = static_cast<GAM_Inst*>(base);
    if (record_blocks != 0) gam->gam_FreeContiguous(gam, mu, record_blocks);
  } else {
    GMM_free(static_cast<GMM_Inst*>(base), mu);
  }
}

uint64_t record_size(uint32_t channels, uint32_t purposes, uint32_t capacity, uint64_t align, bool stats) {
  uint64_t size = sizeof(GmmMu) + uint64_t{channels} * sizeof(MuChannel);
  if (stats && purposes != 0) size += gmm_mu_reserve_area(channels, purposes, capacity, align);
  return size;
}

GMM_Inst* construct(const GMM_MuConfig* config, MuBaseKind kind, bool stats, GOS_Inst* gos) {
  if (config == nullptr || config->gmc_Base == nullptr) return nullptr;
  GOS_Mutex* mutex = nullptr;
  // A locked MU is shared between threads: without its mutex it is refused, never
  // built unlocked.
  if (gos != nullptr && (GOS_mutex_create(gos, nullptr, 0, &mutex) != 0 || mutex == nullptr)) return nullptr;
  uint32_t channels = std::max<uint32_t>(config->gmc_ChannelCount, 1);
  uint64_t align = std::max<uint64_t>(config->gmc_Alignment, kMinAlignment);
  if ((align & (align - 1)) != 0 || channels > kChannelBits + 1) {
    if (mutex != nullptr) GOS_mutex_destroy(mutex);
    return nullptr;
  }
  uint32_t purposes = stats ? config->gmc_PurposeCount : 0;
  uint32_t capacity = stats ? config->gmc_StackCapacity : 0;
  uint64_t size = record_size(channels, purposes, capacity, align, stats);
  void* mem = nullptr;
  uint64_t obtained = 0, n = 0, unit = 0;
  if (kind == kMuBaseGam) {
    auto* gam = static_cast<GAM_Inst*>(config->gmc_Base);
    unit = gam->gam_GetBlocksize(gam);
    n = (size - 1) / unit + 1;
    GAM_Request req{&mem, static_cast<uint32_t>(n), config->gmc_BaseChannel, 0, 0, 0, nullptr};
    if (n > 0xFFFFFFFF || !gam->gam_AllocRequest(gam, kGamRequestContiguous, &req)) mem = nullptr;
    obtained = n * unit;
  } else {
    mem = GMM_calloc(static_cast<GMM_Inst*>(config->gmc_Base), size, config->gmc_BaseChannel);
    obtained = size;
  }
  if (mem == nullptr) {
    if (mutex != nullptr) GOS_mutex_destroy(mutex);
    return nullptr;
  }
  std::memset(mem, 0, size);
  auto* mu = new (mem) GmmMu{};
  mu->gmu_BaseAllocator = config->gmc_Base;
  mu->gmu_BaseKind = kind;
  mu->gmu_BaseChannel = config->gmc_BaseChannel;
  mu->gmu_ChannelCount = channels;
  mu->gmu_RecordBlocks = kind == kMuBaseGam ? static_cast<uint32_t>(n) : 0;
  mu->gmu_Lock = mutex;
  mu->gmu_Gos = gos;
  mu->gmu_Align = align;
  mu->gmu_Mask = align - 1;
  mu->gmu_Mask2 = 2 * (align - 1);
  mu->gmu_Stats = stats ? 1 : 0;
  if (kind == kMuBaseGam) {
    uint64_t B = std::max<uint64_t>(config->gmc_BaseBlockSize, 1);
    mu->gmu_BaseBlockSize = (B + unit - 1) / unit * unit;
    mu->gmu_BaseUnit = unit;
  } else {
    mu->gmu_BaseBlockSize = config->gmc_BaseBlockSize == 0 ? kGmmDefaultChunk : config->gmc_BaseBlockSize;
    mu->gmu_BaseUnit = mu->gmu_BaseBlockSize;
  }
  if (config->gmc_Name != nullptr) {
    size_t len = std::min<size_t>(std::strlen(config->gmc_Name), kGmmMuNameChars);
    std::memcpy(mu->gmu_Name, config->gmc_Name, len);
    mu->gmu_Name[len] = '\0';
  }
  mu->gmu_Channels = reinterpret_cast<MuChannel*>(reinterpret_cast<uint8_t*>(mu) + sizeof(GmmMu));
  for (uint32_t c = 0; c < channels; ++c) {
    MuChannel* ch = new (&mu->gmu_Channels[c]) MuChannel{};
    gmm_freelist_init_tagged(&ch->mch_List);
    chunk_list_init(*ch);
  }
  gmm_mu_reserve_setup(mu, reinterpret_cast<uint8_t*>(mu->gmu_Channels + channels), purposes, capacity);
  auto* base = static_cast<uint8_t*>(mem);
  uint64_t spare = align_up(reinterpret_cast<uint64_t>(base) + size + kMuBlockHeader, mu->gmu_Mask) - kMuBlockHeader;
  uint64_t spare_off = spare - reinterpret_cast<uint64_t>(base);
  if (spare_off < obtained) {
    uint64_t len = (obtained - spare_off) & ~mu->gmu_Mask;
    if (len >= kMuMinBlock) {
      mu->gmu_Spare = base + spare_off;
      mu->gmu_SpareLength = len;
      gmm_freelist_add_region(&chan(mu, 0).mch_List, mu->gmu_Spare, len);
      gmm_counter_set(chan(mu, 0).mch_Obtained, len);
    }
  }
  GMM_Inst* g = &mu->gmu_Gmm;
  gmm_instance_init(g, kKindTag, mu->gmu_Name, mutex, channels, mu, mu_delete, mu_register_minimise,
                    mu_register_alloc_fail, mu_forward_query, mu_forward_call, gmm_ut_negate_flag, mu_alloc,
                    mu_free, mu_free_channel, mu_free_all, mu_calloc, mu_realloc, mu_alloc_size, mu_truncate,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_set_info, mu_peak, mu_watermark,
                    mu_reset_watermark, mu_is_ptr_valid, mu_is_ptr_in_chan, mu_integrity_check,
                    mu_cur_alloc_cnt, mu_cur_chan_alloc_cnt, gmm_ut_total_reserved_none,
                    gmm_ut_reserve_info_none, gmm_RegisterChild, gmm_DeRegisterChild);
  gmm_mu_reserve_install(g, stats);
  if (kind == kMuBaseGam) {
    auto* gam = static_cast<GAM_Inst*>(config->gmc_Base);
    gam->gam_RegisterChild(gam, &g->gmm_OwnNode);
  } else {
    auto* gbase = static_cast<GMM_Inst*>(config->gmc_Base);
    gbase->gmm_RegisterChild(gbase, &g->gmm_OwnNode);
  }
  return g;
}

}  // namespace

GMM_Inst* GMM_mu_create(const GMM_MuConfig* config) { return construct(config, kMuBaseGam, false, nullptr); }

GMM_Inst* GMM_mu_create_stats(const GMM_MuConfig* config) { return construct(config, kMuBaseGam, true, nullptr); }

GMM_Inst* GMM_mu_create_locked(const GMM_MuConfig* config) {
  if (config == nullptr || config->gmc_Gos == nullptr) return nullptr;
  return construct(config, kMuBaseGam, false, config->gmc_Gos);
}

GMM_Inst* GMM_mu_create_on_gmm(const GMM_MuConfig* config) { return construct(config, kMuBaseGmm, false, nullptr); }

uint64_t GMM_mu_size(uint32_t channels, uint32_t purposes, uint32_t stack_capacity, uint64_t alignment) {
  return record_size(std::max<uint32_t>(channels, 1), purposes, stack_capacity,
                     std::max<uint64_t>(alignment, kMinAlignment), true);
}
