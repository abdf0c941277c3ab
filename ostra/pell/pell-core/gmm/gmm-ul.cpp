/*
 * Cuts each block off the front of the current chunk by advancing gul_Bump and lowering gul_Left,
 * and links in another chunk from the base when too few bytes remain. The create functions place
 * the GmmUl record, build its chunk list, let fill_ops install the operations and, where there is
 * a base, register with it last, because filling resets the node that registration links.
 * ul_realloc searches the chunk list to learn how far it may read, since a block's size is
 * recorded nowhere. ul_delete walks the same list to return the chunks and releases the record
 * last.
 */
#include "ostra/pell/pell-core/gmm/gmm-ul.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "ostra/pell/pell-core/gmm/gmm-base.h"

namespace {

constexpr const char* kKindTag = "UL";
constexpr const char* kNameFixed = "GMM-UL on fixed";
constexpr const char* kNameGmm = "GMM-UL on GMM";
constexpr const char* kNameGam = "GMM-UL on GAM";
constexpr uint64_t kFixedAlignment = 16;

struct UlChunk {
  UlChunk* uc_Prev;
  UlChunk* uc_Next;
  uint64_t uc_Size;  // the whole chunk, header included
};
// The address and size sums use the constant, not sizeof, so a field added to the header has to
// change both.
static_assert(sizeof(UlChunk) == kGmmUlChunkHeader);

struct GmmUl {
  // Must stay the first member: ul_of casts the GMM_Inst pointer straight to the whole record.
  GMM_Inst gul_Gmm;
  GmmBase gul_Base;                    // kind kGmmBaseNone for the fixed variant
  std::atomic<uint64_t> gul_Allocated;  // sum of all sizes handed out
  std::atomic<uint64_t> gul_Obtained;   // bytes of all chunks
  // On a GAM a nonzero value is already a multiple of gb_Unit. The fixed variant leaves it 0 and
  // never reads it.
  uint64_t gul_ChunkSize;
  uint8_t* gul_Bump;                   // next free byte of the current chunk
  uint64_t gul_Left;                   // bytes left there
  // Both ends are sentinels inside the record, so linking needs no null checks. The outermost
  // chunks point at them, so a record cannot be moved by copying its bytes.
  UlChunk gul_Head;                    // newest chunk first
  UlChunk gul_Tail;
  UlChunk* gul_OwnChunk;               // GAM variant: the chunk the instance lives in
  GMM_MinimiseFn gul_Minimise;
  void* gul_MinimiseContext;
  GMM_AllocFailFn gul_AllocFail;
  void* gul_AllocFailContext;
};

GmmUl* ul_of(GMM_Inst* g) { return reinterpret_cast<GmmUl*>(g); }

// Single writer: the counters are read from a monitor thread without a lock.
void add(std::atomic<uint64_t>& counter, uint64_t n) {
  // A separate load and store is enough for one writing thread; with a second writer an addition
  // could be lost.
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint8_t* chunk_data(UlChunk* k) { return reinterpret_cast<uint8_t*>(k) + kGmmUlChunkHeader; }

void list_init(GmmUl* ul) {
  ul->gul_Head = UlChunk{nullptr, &ul->gul_Tail, 0};
  ul->gul_Tail = UlChunk{&ul->gul_Head, nullptr, 0};
}

void push_front(GmmUl* ul, UlChunk* k) {
  k->uc_Prev = &ul->gul_Head;
  k->uc_Next = ul->gul_Head.uc_Next;
  ul->gul_Head.uc_Next->uc_Prev = k;
  ul->gul_Head.uc_Next = k;
}

void fail(GmmUl* ul) {
  if (ul->gul_AllocFail != nullptr) ul->gul_AllocFail(ul->gul_AllocFailContext, &ul->gul_Gmm);
}

// The chunk that holds `p` (the newest first), or null.
UlChunk* holder(GmmUl* ul, const uint8_t* p) {
  for (UlChunk* k = ul->gul_Head.uc_Next; k != &ul->gul_Tail; k = k->uc_Next) {
    const uint8_t* start = chunk_data(k);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(k) + k->uc_Size;
    // The range is half-open and starts behind the header, so neither a header address nor the
    // chunk's end matches.
    if (start <= p && p < end) return k;
  }
  return nullptr;
}

// The size of a new chunk for `size` bytes: the chunk size, or size + 24 rounded up to a
// multiple of it. False when that cannot be represented.
bool chunk_bytes(const GmmUl* ul, uint64_t size, uint64_t* c) {
  const uint64_t need = size + kGmmUlChunkHeader;  // the caller checked it does not wrap
  const uint64_t unit = ul->gul_ChunkSize;
  // With a unit of 4096, a size of 4072 needs 4096 and fits one unit, while 4073 needs 4097 and
  // gets 8192.
  if (need <= unit) {
    *c = unit;
    return true;
  }
  // Tested before the rounding, which would divide by zero. need is at least 24, so a unit of 0
  // always arrives here.
  if (unit == 0) {
    *c = need;
    return true;
  }
  if (need > UINT64_MAX - (unit - 1)) return false;
  *c = (need + unit - 1) / unit * unit;
  return true;
}

void* ul_alloc(GMM_Inst* g, uint64_t size, uint32_t channel) {
  GmmUl* ul = ul_of(g);
  // Rejected first, so that chunk_bytes can add the header without wrapping.
  if (size > UINT64_MAX - kGmmUlChunkHeader) {
    fail(ul);
    return nullptr;
  }
  // Size 0 is served here too: it answers the bump pointer without moving it, so the next block
  // can have the same address. On a GMM that pointer is null until a first chunk has been taken.
  if (ul->gul_Left >= size) {
    uint8_t* block = ul->gul_Bump;
    add(ul->gul_Allocated, size);
    ul->gul_Left -= size;
    ul->gul_Bump += size;
    return block;
  }
  uint64_t c = 0;
  // A fixed buffer cannot grow, so it fails at once without asking the minimise hook.
  if (ul->gul_Base.gb_Kind == kGmmBaseNone || !chunk_bytes(ul, size, &c)) {
    fail(ul);
    return nullptr;
  }
  uint64_t got = 0;
  uint32_t blocks = 0;
  auto* k = static_cast<UlChunk*>(gmm_base_take(&ul->gul_Base, c, &got, &blocks));
  if (k == nullptr) {
    if (ul->gul_Minimise != nullptr) {
      // The hook gets a copy, so whatever it writes there does not alter the retry.
      uint64_t wanted = c;
      if (ul->gul_Minimise(ul->gul_MinimiseContext, g, &wanted) != 0) {
        GMM_MinimiseFn minimise = ul->gul_Minimise;
        GMM_AllocFailFn alloc_fail = ul->gul_AllocFail;
        // With both hooks cleared, the nested call can neither minimise again nor report a
        // failure. That limits it to one retry and leaves the report to the outer call.
        ul->gul_Minimise = nullptr;
        ul->gul_AllocFail = nullptr;
        void* again = GMM_alloc(g, size, channel);
        ul->gul_Minimise = minimise;
        ul->gul_AllocFail = alloc_fail;
        if (again != nullptr) return again;
      }
    }
    fail(ul);
    return nullptr;
  }
  // A GAM gives whole blocks: the chunk is all of them, so nothing lies past its end.
  k->uc_Size = got;
  // The new chunk becomes the current one; bytes left over in the previous chunk are not handed
  // out any more.
  push_front(ul, k);
  add(ul->gul_Obtained, got);
  uint8_t* block = chunk_data(k);
  add(ul->gul_Allocated, size);
  // Relies on got being at least c, which covers header and block: 4096 bytes taken for a size of
  // 100 leave 4096 - 24 - 100 = 3972.
  ul->gul_Left = got - kGmmUlChunkHeader - size;
  ul->gul_Bump = block + size;
  return block;
}

// gmm_ut_realloc would not do here: ul_alloc_size answers 0, so it would copy nothing. This one
// takes a new block for every nonzero size, even a smaller one, and the old block's bytes stay in
// place.
void* ul_realloc(GMM_Inst* g, void* block, uint64_t new_size) {
  GmmUl* ul = ul_of(g);
  if (new_size > UINT64_MAX - kGmmUlChunkHeader) {
    fail(ul);
    return nullptr;
  }
  if (new_size == 0) return nullptr;
  if (block == nullptr) return ul_alloc(g, new_size, 0);
  auto* old = static_cast<uint8_t*>(block);
  UlChunk* k = holder(ul, old);
  if (k == nullptr) {
    // Not one of ours: nothing can be copied from it.
    fail(ul);
    return nullptr;
  }
  // An upper bound for the old block's length: everything from its start to the end of its chunk.
  const uint64_t avail = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(k) + k->uc_Size - old);
  auto* moved = static_cast<uint8_t*>(ul_alloc(g, new_size, 0));
  if (moved == nullptr) {
    fail(ul);
    return nullptr;
  }
  uint64_t n = std::min(avail, new_size);
  // Within one chunk a later block lies higher, so the old one ends at or before moved. With old
  // at offset 100, moved at 120 and a new size of 50, 20 bytes are copied.
  if (moved > old) n = std::min<uint64_t>(n, static_cast<uint64_t>(moved - old));
  std::memmove(moved, old, n);
  return moved;
}

void ul_delete(GMM_Inst* g) {
  GmmUl* ul = ul_of(g);
  // Copied out because the original disappears with the record, while the last release still needs
  // it.
  const GmmBase base = ul->gul_Base;
  // The buffer stays with the caller, and this variant was never registered anywhere.
  if (base.gb_Kind == kGmmBaseNone) return;
  gmm_base_deregister(&base, &g->gmm_OwnNode);
  UlChunk* own = ul->gul_OwnChunk;
  const uint64_t own_size = own != nullptr ? own->uc_Size : 0;
  for (UlChunk* k = ul->gul_Head.uc_Next; k != &ul->gul_Tail;) {
    // Read before the chunk is given back, since the link lies in its header.
    UlChunk* next = k->uc_Next;
    if (k != own) gmm_base_give(&base, k, k->uc_Size);
    k = next;
  }
  // The instance goes last: on a GAM it lives in its own chunk.
  if (own != nullptr) {
    gmm_base_give(&base, own, own_size);
  } else {
    GMM_free(static_cast<GMM_Inst*>(base.gb_Allocator), ul);
  }
}

bool ul_register_minimise(GMM_Inst* g, GMM_MinimiseFn fn, void* context) {
  ul_of(g)->gul_Minimise = fn;
  ul_of(g)->gul_MinimiseContext = context;
  return true;
}

bool ul_register_alloc_fail(GMM_Inst* g, GMM_AllocFailFn fn, void* context) {
  ul_of(g)->gul_AllocFail = fn;
  ul_of(g)->gul_AllocFailContext = context;
  return true;
}

bool ul_forward_query(GMM_Inst* g, uint64_t value, uint8_t flag) {
  return gmm_base_forward_query(&ul_of(g)->gul_Base, value, flag);
}
bool ul_forward_call(GMM_Inst* g, uint64_t value) { return gmm_base_forward_call(&ul_of(g)->gul_Base, value); }
void ul_free(GMM_Inst*, void*) {}
void ul_free_channel(GMM_Inst*, uint32_t) {}
void ul_free_all(GMM_Inst*) {}
void ul_truncate(GMM_Inst*, void*, uint64_t) {}
void ul_reset_watermark(GMM_Inst*) {}
uint64_t ul_alloc_size(GMM_Inst*, void*) { return 0; }
uint64_t ul_allocated(GMM_Inst* g) { return ul_of(g)->gul_Allocated.load(std::memory_order_relaxed); }

void ul_cur_alloc_cnt(GMM_Inst* g, uint64_t* usage, uint64_t* obtained) {
  if (usage != nullptr) *usage = ul_allocated(g);
  if (obtained != nullptr) *obtained = ul_of(g)->gul_Obtained.load(std::memory_order_relaxed);
}
void ul_cur_chan_alloc_cnt(GMM_Inst* g, uint32_t, uint64_t* usage, uint64_t* obtained) {
  ul_cur_alloc_cnt(g, usage, obtained);
}

void fill_ops(GmmUl* ul, const char* name) {
  GMM_Inst* g = &ul->gul_Gmm;
  // One channel and no lock. Peak and watermark both get ul_allocated, because a sum that never
  // falls is its own peak. The reservation slots refuse, and the pointer and integrity slots
  // answer true without looking.
  gmm_instance_init(g, kKindTag, name, nullptr, 1, ul, ul_delete, ul_register_minimise, ul_register_alloc_fail,
                    ul_forward_query, ul_forward_call, gmm_ut_negate_flag, ul_alloc, ul_free, ul_free_channel,
                    ul_free_all, gmm_ut_calloc, ul_realloc, ul_alloc_size, ul_truncate, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_set_info, ul_allocated, ul_allocated, ul_reset_watermark,
                    gmm_ut_true, gmm_ut_true, gmm_ut_true, ul_cur_alloc_cnt, ul_cur_chan_alloc_cnt,
                    gmm_ut_total_reserved_none, gmm_ut_reserve_info_none, gmm_RegisterChild,
                    gmm_DeRegisterChild);
}

}  // namespace

uint64_t GMM_ul_instance_size() { return sizeof(GmmUl); }

GMM_Inst* GMM_ul_create_on_fixed(void* buffer, uint64_t size) {
  if (buffer == nullptr) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  // Rounds up to 16: a start of 0x1009 becomes 0x1010, which makes skip 7.
  const uintptr_t at = (start + kFixedAlignment - 1) & ~uintptr_t{kFixedAlignment - 1};
  const uint64_t skip = at - start;
  // The first test keeps size - skip from wrapping. A buffer that only just passes has a chunk
  // without data bytes, which can serve nothing but size 0.
  if (size < skip || size - skip < sizeof(GmmUl) + kGmmUlChunkHeader) return nullptr;
  auto* ul = new (reinterpret_cast<void*>(at)) GmmUl{};
  ul->gul_Base = GmmBase{nullptr, kGmmBaseNone, 0, 0};
  list_init(ul);
  auto* k = reinterpret_cast<UlChunk*>(ul + 1);
  k->uc_Size = size - skip - sizeof(GmmUl);
  push_front(ul, k);
  ul->gul_Obtained.store(k->uc_Size, std::memory_order_relaxed);
  ul->gul_Bump = chunk_data(k);
  ul->gul_Left = k->uc_Size - kGmmUlChunkHeader;
  fill_ops(ul, kNameFixed);
  return &ul->gul_Gmm;
}

GMM_Inst* GMM_ul_create(const GMM_UlConfig* config, uint32_t base_kind) {
  if (config == nullptr || (base_kind != kGmmUlOnGam && base_kind != kGmmUlOnGmm)) return nullptr;
  GmmBase base{};
  if (!gmm_base_init(&base, config->guc_Base, base_kind == kGmmUlOnGam ? kGmmBaseGam : kGmmBaseGmm,
                     config->guc_BaseChannel))
    return nullptr;
  uint64_t chunk = config->guc_ChunkSize;
  if (base.gb_Kind == kGmmBaseGam && chunk != 0) {
    if (chunk > UINT64_MAX - (base.gb_Unit - 1)) return nullptr;
    // With a unit of 4096, a chunk size of 5000 becomes 8192.
    chunk = (chunk + base.gb_Unit - 1) / base.gb_Unit * base.gb_Unit;
  }
  if (base.gb_Kind == kGmmBaseGmm) {
    // The record is a block of its own in the base, outside the chunks, so both counters start at
    // 0 and the first nonempty request takes the first chunk.
    void* mem = GMM_alloc(static_cast<GMM_Inst*>(base.gb_Allocator), sizeof(GmmUl), base.gb_Channel);
    if (mem == nullptr) return nullptr;
    auto* ul = new (mem) GmmUl{};
    ul->gul_Base = base;
    ul->gul_ChunkSize = chunk;
    list_init(ul);
    fill_ops(ul, kNameGmm);
    gmm_base_register(&base, &ul->gul_Gmm.gmm_OwnNode);
    return &ul->gul_Gmm;
  }
  // On a GAM the allocator serves its own instance: built here first, it takes its
  // first chunk for it, and the instance then moves in there.
  GmmUl temp{};
  temp.gul_Base = base;
  temp.gul_ChunkSize = chunk;
  list_init(&temp);
  fill_ops(&temp, kNameGam);
  void* mem = ul_alloc(&temp.gul_Gmm, sizeof(GmmUl), 0);
  if (mem == nullptr) return nullptr;
  UlChunk* own = temp.gul_Head.uc_Next;
  auto* ul = new (mem) GmmUl{};
  ul->gul_Base = base;
  ul->gul_ChunkSize = chunk;
  // The record is itself the first block, so this variant starts with sizeof(GmmUl) already
  // counted as handed out.
  ul->gul_Allocated.store(temp.gul_Allocated.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ul->gul_Obtained.store(temp.gul_Obtained.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ul->gul_Bump = temp.gul_Bump;
  ul->gul_Left = temp.gul_Left;
  list_init(ul);
  // Relinks the chunk from the sentinels of temp, which end with this call, to those of the final
  // record.
  push_front(ul, own);
  ul->gul_OwnChunk = own;
  // Needed again because the table holds the record's own address as impl, self and node owner.
  fill_ops(ul, kNameGam);
  gmm_base_register(&base, &ul->gul_Gmm.gmm_OwnNode);
  return &ul->gul_Gmm;
}

GMM_Inst* GMM_ul_create_on_gmm(const GMM_UlConfig* config) { return GMM_ul_create(config, kGmmUlOnGmm); }

GMM_Inst* GMM_ul_create_on_gam(const GMM_UlConfig* config) { return GMM_ul_create(config, kGmmUlOnGam); }
