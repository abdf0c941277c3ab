/*
 * Hands out runs of equal-sized blocks cut from larger regions, which come either from the heap or
 * from a parent allocator. An allocation looks in the free list, then takes a new region, then
 * runs the registered minimise callbacks, and at last waits for blocks marked transient. A free
 * finds the block's region through an address-ordered map, drops one reference and puts the block
 * back on the free list; an empty region may go back to its source. Both paths then rebalance the
 * reservation held at the parent. The counters, map and free list in the shared state change under
 * one lock.
 */
#include "ostra/pell/pell-core/gam/gam-std.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ostra/pell/pell-core/gam/gam-ut-fail.h"
#include "ostra/pell/pell-core/gam/gam-ut-freelist.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "ostra/pell/pell-core/gut/gut-map.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

constexpr const char* kKindTag = "ST";
// Zero marks a free block, so channels are stored one higher: channel 0 is stored as 1 and channel
// 7 as 8.
constexpr uint8_t kChannelFree = 0;
constexpr uint8_t kHousekeepingByte = kGamStdHousekeepingChannel + 1;
// The first record byte holds the reference count in its low seven bits and the transient mark in
// the top bit: 0x83 is a block with three references that is marked transient.
constexpr uint8_t kRefMask = 0x7F;
constexpr uint8_t kTransientBit = 0x80;
constexpr uint32_t kMaxCount = 0xFFFFFFFF;
constexpr uint64_t kRequestLimit = 0x7ffffff0;
constexpr size_t kMaNameChars = 26;
constexpr size_t kLockNameChars = 250;
constexpr uint64_t kHeaderAlign = 16;  // first blocks land 16-aligned whatever the alignment
constexpr uint32_t kWaitSleepMs = 1;
constexpr int kRegionSizeRounds = 8;
constexpr uint64_t kHousekeepingBlock = 16384;

struct GamStd;

// Header at the start of the memory a region occupies, followed by the block records, padding and
// then the blocks. The header address is therefore also the address to give back to the heap or
// the parent.
struct GamStdRegion {
  // Has to stay the first member, because map nodes are cast straight to regions.
  GUT_MapNode gsr_Node;          // key: the region itself (see region_compare)
  uint8_t* gsr_First;            // first block, aligned
  uint32_t gsr_Granules;         // 0 for the instance region, never given back alone
  uint32_t gsr_Blocks;
  uint32_t gsr_Used;             // blocks whose record is not free
  // A copy of the allocator's block size, needed because region_compare receives nothing but the
  // region.
  uint64_t gsr_BlockSize;
  uint32_t gsr_Housekeeping;     // blocks in the housekeeping channel
  // Link for the temporary lists built by collect_region. A region can be on just one such list at
  // a time, and the link has meaning only while the lock is held for that walk.
  GamStdRegion* gsr_ReleaseNext;
  // followed by two bytes per block: reference count | transient bit, channel + 1
};

uint8_t* records(GamStdRegion* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// On a parent this record sits at the front of blocks taken from that parent; without one it is
// allocated from the housekeeping allocator. The two cases are torn down differently in
// gam_delete.
struct GamStd {
  GAM_Inst gsa_Gam;                 // first: the GAM_Inst of this allocator
  GAM_Inst* gsa_Parent;
  GMM_Inst* gsa_Housekeeping;       // name copy and minimise registrations
  GOS_Inst* gsa_Gos;
  GOS_Mutex* gsa_Lock;
  uint64_t gsa_BlockSize;
  uint64_t gsa_Granule;             // bytes
  // Converts between granules and the parent's block counts. The paths that read it run only when
  // there is a parent.
  uint64_t gsa_ParentPerGranule;    // parent blocks per granule (on a parent)
  uint64_t gsa_Alignment;
  uint32_t gsa_ChannelCount;
  uint32_t gsa_ParentChannel;
  char* gsa_Name;
  uint32_t gsa_Peak;
  uint32_t gsa_Allocated;           // user blocks (not housekeeping)
  uint32_t gsa_Transient;           // marked blocks not yet freed
  // Free blocks over the regions in the map. It has to move together with the free list, since
  // reserve_core counts these blocks as cover for the reservation.
  uint32_t gsa_Free;
  uint32_t gsa_Reservation;
  // Reserved at the parent but not yet taken as regions. Together with gsa_Free this has to cover
  // gsa_Reservation; reserve_core restores that balance after allocations and frees.
  uint32_t gsa_PoolOwn;             // reserved from the parent, in own blocks
  uint32_t gsa_PoolParent;          // ... in parent blocks
  GUT_Map gsa_BaseBlocks;
  GAM_MinimiseRegistry gsa_Minimise;
  GAM_FreeList gsa_FreeList;
  uint8_t gsa_Release;              // give wholly free regions back at once
  uint32_t gsa_InstanceGranules;
  uint32_t gsa_Watermark;
  GamStdRegion* gsa_InstanceRegion;
  // Says whether gsa_LargestSuffices holds an answer for the current attempt. Allocating and
  // freeing clear it, as both change the free runs.
  uint8_t gsa_LargestKnown;
  uint8_t gsa_LargestSuffices;
  uint32_t gsa_LockDepth;           // times the owning thread holds gsa_Lock
};

GamStd* self_of(GAM_Inst* g) { return static_cast<GamStd*>(g->gam_Impl); }

void lock(GamStd* s) {
  // The depth is raised after the lock is taken and lowered before it is let go, so it is touched
  // only by the thread that owns the lock.
  GOS_mutex_lock(s->gsa_Lock);
  ++s->gsa_LockDepth;
}
void unlock(GamStd* s) {
  --s->gsa_LockDepth;
  GOS_mutex_unlock(s->gsa_Lock);
}

void clear_flag(uint8_t* f) {
  if (f != nullptr) *f = 0;
}
bool flag_set(const uint8_t* f) { return f != nullptr && *f != 0; }

// Works for any nonzero unit, not just powers of two: 300 rounded to 256 gives 512, and 512 stays
// 512.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }
uint64_t gcd(uint64_t a, uint64_t b) {
  // Euclid's method: for 1024 and 768 the pair becomes 768 and 256, then 256 and 0, giving 256.
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}
// Divides before multiplying to keep the intermediate value small: 1024 and 768 give 1024 / 256 *
// 768 = 3072.
uint64_t lcm(uint64_t a, uint64_t b) { return a / gcd(a, b) * b; }

// Room for a region header with b block records and the alignment of its first block.
uint64_t header_room(const GamStd* s, uint64_t b) {
  // The alignment is added on top of the rounded header because region_setup rounds the first
  // block address down. That can lose up to alignment - 1 bytes, and without the extra room the
  // first block could overlap the records.
  return round_up(sizeof(GamStdRegion) + 2 * b, kHeaderAlign) + std::max(s->gsa_Alignment, kHeaderAlign);
}

// Orders an address (or a region being inserted, by its header address) against a
// region's blocks.
int32_t region_compare(uint64_t probe, uint64_t key) {
  auto* r = reinterpret_cast<const GamStdRegion*>(key);
  uint64_t first = reinterpret_cast<uint64_t>(r->gsr_First);
  if (probe < first) return -1;
  // The range is half open. With the first block at 1000 and four blocks of 256 bytes, 1000 to
  // 2023 match and 2024 already lies above. Header addresses lie below the region's own first
  // block, so they do not match it.
  if (probe >= first + uint64_t{r->gsr_Blocks} * r->gsr_BlockSize) return 1;
  return 0;
}

GamStdRegion* find_region(GamStd* s, const void* address) {
  // The map returns a node, which is also the region because the node is its first member. Null
  // means that no region's blocks contain the address.
  GUT_MapNode* n = GUT_map_find(&s->gsa_BaseBlocks, reinterpret_cast<uint64_t>(address), region_compare);
  return reinterpret_cast<GamStdRegion*>(n);
}

uint64_t count_limit(const GamStd* s) {
  // Below this limit, multiplying a count by the block size cannot overflow 64 bits, and the count
  // itself fits the 32-bit counters.
  return std::min<uint64_t>(UINT64_MAX / s->gsa_BlockSize, kMaxCount);
}

// Builds the header of a region whose memory starts at `start` and enters its
// blocks into the free list and the region into the map.
GamStdRegion* region_setup(GamStd* s, uint8_t* start, uint64_t header_space, uint32_t granules,
                           uint32_t blocks) {
  auto* r = new (start) GamStdRegion{};
  // Rounds down to the alignment, which needs a power of two. header_room has already left space
  // for the bytes lost here.
  uint64_t first = (reinterpret_cast<uint64_t>(start) + header_space) & ~(s->gsa_Alignment - 1);
  r->gsr_Node.gmn_Key = reinterpret_cast<uint64_t>(r);
  r->gsr_First = reinterpret_cast<uint8_t*>(first);
  r->gsr_Granules = granules;
  r->gsr_Blocks = blocks;
  r->gsr_BlockSize = s->gsa_BlockSize;
  // All-zero records mean no references, no mark and no channel, so the blocks start out free, in
  // step with the free count and the range inserted below.
  std::memset(records(r), 0, 2 * uint64_t{blocks});
  s->gsa_Free += blocks;
  gam_ut_freelist_insert(&s->gsa_FreeList, r->gsr_First, uint64_t{blocks} * s->gsa_BlockSize);
  GUT_map_insert(&s->gsa_BaseBlocks, &r->gsr_Node, region_compare);
  return r;
}

// Returns only the memory. The caller has to take the region out of the map and its blocks out of
// the free list beforehand, since the map node lives in that memory. The instance region is
// skipped on a parent because it shares its blocks with the GamStd record, which gam_delete
// returns.
void region_give_back(GamStd* s, GamStdRegion* r) {
  if (s->gsa_Parent == nullptr) {
    std::free(r);
  } else if (r->gsr_Granules != 0) {
    s->gsa_Parent->gam_FreeContiguous(
        s->gsa_Parent, r, static_cast<uint32_t>(r->gsr_Granules * s->gsa_ParentPerGranule));
  }
}

// Takes a new region able to hold n blocks. On a parent, a region that would exceed
// the count limit is a final failure (the flag is set).
bool region_create(GamStd* s, uint64_t n, uint64_t limit, GAM_Shortage* shortage, uint8_t from_reserve,
                   uint8_t* flag) {
  uint64_t bs = s->gsa_BlockSize, G = s->gsa_Granule;
  if (s->gsa_Parent == nullptr) {
    // Rounds the bytes up to whole granules and then uses all blocks that fit. Three blocks of 100
    // bytes with a granule of 256 give two granules, 512 bytes, and so five blocks. The header
    // comes on top and is not counted in the granules.
    uint64_t g = (n * bs + G - 1) / G;
    uint64_t b = g * G / bs;
    if (b > kMaxCount || g > kMaxCount) return false;
    uint64_t hs = header_room(s, b);
    auto* start = static_cast<uint8_t*>(std::malloc(g * G + hs));
    if (start == nullptr) return false;
    region_setup(s, start, hs, static_cast<uint32_t>(g), static_cast<uint32_t>(b));
    return true;
  }
  // On a parent the header has to fit inside the granules, so its size is counted in units of u
  // and taken out of the block space.
  uint64_t u = std::min(bs, G);
  uint64_t h = header_room(s, n) / u + 1;
  uint64_t total = 0;
  // Header size and block count depend on each other: more granules mean more blocks, hence more
  // records. The loop repeats until the header size stops changing. With 256-byte blocks, a
  // granule of 4096, n = 10 and header room under 256, h is 1, the total rounds up from 2816 to
  // 4096, and 15 blocks remain.
  for (int round = 0;; ++round) {
    if (limit < n || limit - n < h || round == kRegionSizeRounds) {
      if (flag != nullptr) *flag = 1;
      return false;
    }
    total = round_up(h * u + n * bs, G);
    uint64_t h2 = header_room(s, total / bs) / u + 1;
    if (h2 == h) break;
    h = h2;
  }
  uint64_t hs = h * u, b = (total - hs) / bs, g = total / G;
  uint64_t taken = g * s->gsa_ParentPerGranule;
  if (taken > kMaxCount || b > kMaxCount) return false;
  void* start = nullptr;
  // The third value, zero, asks the parent not to wait. The shortage travels as an integer, and
  // alloc_from_reserve turns it back into a pointer when the parent is of this kind.
  GAM_Request req{&start, static_cast<uint32_t>(taken), s->gsa_ParentChannel, 0, from_reserve,
                  reinterpret_cast<uint64_t>(shortage), flag};
  if (!s->gsa_Parent->gam_AllocRequest(s->gsa_Parent, kGamRequestFromReserve, &req)) return false;
  // Blocks taken out of the reserve no longer count as reserved, so both pools shrink. With four
  // parent blocks per granule of 4096 and own blocks of 256, taking eight parent blocks is two
  // granules and removes up to 32 own blocks. Both drops are capped so the unsigned pools cannot
  // wrap.
  if (from_reserve != 0) {
    uint32_t parent_drop = std::min<uint64_t>(s->gsa_PoolParent, taken);
    s->gsa_PoolParent -= parent_drop;
    uint64_t own_drop = parent_drop / s->gsa_ParentPerGranule * G / bs;
    s->gsa_PoolOwn -= static_cast<uint32_t>(std::min<uint64_t>(s->gsa_PoolOwn, own_drop));
  }
  region_setup(s, static_cast<uint8_t*>(start), hs, static_cast<uint32_t>(g), static_cast<uint32_t>(b));
  return true;
}

void* take_or_create(GamStd* s, uint64_t n, uint64_t limit, GAM_Shortage* shortage, uint8_t r,
                     uint8_t* f) {
  // Existing runs are used first; a new region is taken only when none is long enough. A
  // successful region_create merely fills the free list, so the run still has to be taken from it.
  void* p = gam_ut_freelist_take(&s->gsa_FreeList, n * s->gsa_BlockSize);
  if (p == nullptr && region_create(s, n, limit, shortage, r, f))
    p = gam_ut_freelist_take(&s->gsa_FreeList, n * s->gsa_BlockSize);
  return p;
}

bool reserve_core(GamStd* s, int32_t change, uint64_t x, uint64_t y, uint8_t* abort, uint8_t* f);

// Lives on the stack of alloc_core, so the shortage that points to it is valid only during that
// call.
struct ShortageContext {
  uint64_t bytes;
  GamStd* gam;
};

// Whether the largest free run meets the request, asked once per allocation attempt.
uint64_t shortage_query(void* context) {
  auto* c = static_cast<ShortageContext*>(context);
  GamStd* s = c->gam;
  // The search of the free list is done once and its answer kept, so repeated queries during one
  // attempt agree. The result is zero when a run is long enough, otherwise the full size wanted in
  // bytes.
  if (s->gsa_LargestKnown == 0) {
    s->gsa_LargestKnown = 1;
    s->gsa_LargestSuffices = gam_ut_freelist_largest_range(&s->gsa_FreeList) >= c->bytes;
  }
  return s->gsa_LargestSuffices != 0 ? 0 : c->bytes;
}

void free_contiguous(GAM_Inst* g, void* first, uint32_t n);

void* alloc_core(GamStd* s, uint32_t n, uint8_t c, uint32_t wait, GAM_Shortage* requester,
                 uint8_t from_reserve, uint8_t* f) {
  uint64_t limit = count_limit(s);
  // Channel 255 has no channel byte (c + 1 would read as free).
  if (n >= limit || n == 0 || c == UINT8_MAX) {
    clear_flag(f);
    return nullptr;
  }
  // The multiplication cannot overflow because n is below the limit checked above.
  ShortageContext ctx{uint64_t{n} * s->gsa_BlockSize, s};
  GAM_Shortage shortage{shortage_query, &ctx, requester};
  lock(s);
  // Called with the lock already held (the housekeeping allocator growing during a
  // registration): letting go of it once would not release it, so neither callbacks
  // nor waits may run.
  const bool nested = s->gsa_LockDepth > 1;
  s->gsa_LargestKnown = 0;
  s->gsa_LargestSuffices = 0;
  void* p = gam_ut_freelist_take(&s->gsa_FreeList, ctx.bytes);
  if (p == nullptr) {
    if (region_create(s, n, limit, &shortage, from_reserve, f)) {
      p = gam_ut_freelist_take(&s->gsa_FreeList, ctx.bytes);
    } else if (flag_set(f)) {
      unlock(s);
      return nullptr;
    }
  }
  if (p == nullptr) {
    p = gam_ut_freelist_take(&s->gsa_FreeList, ctx.bytes);
    if (p == nullptr && flag_set(f)) {
      unlock(s);
      return nullptr;
    }
  }
  // Each callback may free blocks into this allocator, so the lock is let go while it runs.
  // Function and context are read beforehand, because another thread may deregister the node once
  // the lock is free. Enter and leave bracket the call so that deregister_minimise can tell when
  // it has finished.
  GAM_MinimiseNode* cursor = nullptr;
  if (p == nullptr && !nested && gam_ut_minimise_begin(&s->gsa_Minimise, &cursor)) {
    while (GAM_MinimiseNode* node = gam_ut_minimise_next(&s->gsa_Minimise, &cursor)) {
      uint32_t wanted = n;
      GAM_MinimiseFn callback = node->gmn_Callback;
      void* context = node->gmn_Context;
      gam_ut_minimise_enter(&s->gsa_Minimise, node);
      unlock(s);
      uint8_t again = callback(context, &s->gsa_Gam, &wanted);
      lock(s);
      gam_ut_minimise_leave(&s->gsa_Minimise, node);
      // Zero means the callback asks for no retry, so the next one is tried at once. Otherwise the
      // run is looked for again before any further callback is bothered.
      if (again == 0) continue;
      p = take_or_create(s, n, limit, nullptr, from_reserve, f);
      if (p != nullptr || flag_set(f)) break;
    }
    gam_ut_minimise_end(&s->gsa_Minimise);
    if (p == nullptr && flag_set(f)) {
      unlock(s);
      return nullptr;
    }
  }
  // Waiting makes sense only while transient blocks are outstanding, since those are the ones
  // expected back. When the last is freed without yielding a long enough run, the loop ends even
  // if time remains.
  if (p == nullptr && !nested && wait != 0 && s->gsa_Transient != 0) {
    double budget = wait;
    while (p == nullptr && budget > 0 && s->gsa_Transient != 0) {
      double t0 = 0, elapsed = 0;
      if (GOS_time_get(s->gsa_Gos, GOS_CLOCK_WALL, &t0) != GOS_TIME_OK) break;
      unlock(s);
      GOS_sleep(s->gsa_Gos, kWaitSleepMs);
      lock(s);
      p = take_or_create(s, n, limit, nullptr, from_reserve, f);
      if (p != nullptr) break;
      if (flag_set(f) || GOS_time_elapsed(s->gsa_Gos, &t0, &elapsed) != GOS_TIME_OK) {
        unlock(s);
        return nullptr;
      }
      // Measured time is charged, not the nominal sleep. A budget of 5 with rounds measured at 2
      // goes to 3, 1 and -1, which is three sleeps.
      budget -= elapsed;
    }
    if (p == nullptr) clear_flag(f);
  }
  if (p == nullptr) {
    unlock(s);
    return nullptr;
  }

  // The run lies in a single region, because a region's header separates its blocks from those of
  // a neighbour. One lookup and consecutive records therefore suffice.
  GamStdRegion* r = find_region(s, p);
  uint64_t i = (static_cast<uint8_t*>(p) - r->gsr_First) / s->gsa_BlockSize;
  uint8_t* rec = records(r) + 2 * i;
  // Free blocks have a zero record, so adding one gives a count of one with no transient mark.
  for (uint32_t k = 0; k < n; ++k) {
    rec[2 * k] = static_cast<uint8_t>(rec[2 * k] + 1);
    rec[2 * k + 1] = static_cast<uint8_t>(c + 1);
  }
  r->gsr_Used += n;
  if (c == kGamStdHousekeepingChannel) {
    r->gsr_Housekeeping += n;
  } else {
    s->gsa_Allocated += n;
  }
  s->gsa_Free -= n;
  // An allocation from the reserve uses up that much of the reservation, stopping at zero if more
  // is taken than was reserved.
  if (from_reserve != 0) s->gsa_Reservation -= std::min(n, s->gsa_Reservation);
  // The free count has just fallen, so the reservation may need more cover from the parent. An
  // ordinary allocation is undone when that fails, so that it cannot eat into blocks promised to
  // the reservation; one from the reserve is undone only on a final failure.
  if (!reserve_core(s, 0, 0, 0, nullptr, f) && (from_reserve == 0 || flag_set(f))) {
    unlock(s);
    free_contiguous(&s->gsa_Gam, p, n);
    return nullptr;
  }
  // Peaks are updated after the reservation check, so an allocation that was undone leaves no
  // trace in them. Housekeeping blocks do not count as usage.
  if (c != kGamStdHousekeepingChannel) {
    s->gsa_Peak = std::max(s->gsa_Peak, s->gsa_Allocated);
    s->gsa_Watermark = std::max(s->gsa_Watermark, s->gsa_Allocated);
  }
  unlock(s);
  // The run length goes into the first four bytes of the run, overwriting what was there. For n =
  // 3 the first block starts with 3, and the other two are not written.
  std::memcpy(p, &n, sizeof n);
  return p;
}

// --- Operations ----------------------------------------------------------------

bool alloc_contiguous(GAM_Inst* g, void** out, uint32_t n, uint8_t channel, uint32_t wait) {
  *out = alloc_core(self_of(g), n, channel, wait, nullptr, 0, nullptr);
  return *out != nullptr;
}

bool alloc_blocks(GAM_Inst* g, void** array, uint32_t n, uint8_t channel, uint32_t wait) {
  // The blocks come as one contiguous run, so this can fail although n scattered blocks are free.
  // Their records are separate, and each entry can later be freed on its own.
  void* first = alloc_core(self_of(g), n, channel, wait, nullptr, 0, nullptr);
  if (first == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i) array[i] = static_cast<uint8_t*>(first) + i * self_of(g)->gsa_BlockSize;
  return true;
}

bool alloc_from_reserve(GAM_Inst* g, GAM_Request* r) {
  *r->grq_Out = alloc_core(self_of(g), r->grq_First, static_cast<uint8_t>(r->grq_Second), r->grq_Third,
                           reinterpret_cast<GAM_Shortage*>(r->grq_Fifth),
                           static_cast<uint8_t>(r->grq_Fourth & 0xFF), r->grq_Flag);
  return *r->grq_Out != nullptr;
}

bool alloc_request(GAM_Inst* g, uint32_t kind, GAM_Request* r) {
  return gam_ut_dispatch_request(g, kind, r, alloc_from_reserve);
}

// Gives a wholly free region back: its one free range leaves the list first.
void region_release(GamStd* s, GamStdRegion* r) {
  // Expects the whole region to be free as one range starting at its first block. The blocks must
  // already be in gsa_Free, because the full block count is subtracted from it next.
  gam_ut_freelist_remove(&s->gsa_FreeList, r->gsr_First);
  s->gsa_Free -= r->gsr_Blocks;
  GUT_map_remove(&s->gsa_BaseBlocks, &r->gsr_Node);
  region_give_back(s, r);
}

bool releasable(const GamStd* s, const GamStdRegion* r) {
  // Allocators created as retaining keep their empty regions, and zero granules exclude the
  // instance region.
  return s->gsa_Release != 0 && r->gsr_Used == 0 && r->gsr_Granules != 0;
}

// Drops one reference from a block's record; true when the block became free.
bool drop_reference(GamStd* s, GamStdRegion* r, uint64_t i, uint32_t* user) {
  uint8_t* rec = records(r) + 2 * i;
  if ((rec[0] & kRefMask) == 0) return false;  // already free: nothing to give back
  // Subtracting one leaves the transient bit alone: 0x82 becomes 0x81 and the block stays in use,
  // then 0x80, where the count is zero and the mark is settled. The caller adjusts gsr_Used and
  // the user count afterwards.
  rec[0] = static_cast<uint8_t>(rec[0] - 1);
  if ((rec[0] & kRefMask) != 0) return false;
  if ((rec[0] & kTransientBit) != 0) --s->gsa_Transient;
  if (rec[1] == kHousekeepingByte) {
    --r->gsr_Housekeeping;
  } else {
    ++*user;
  }
  rec[0] = rec[1] = kChannelFree;
  return true;
}

void free_contiguous(GAM_Inst* g, void* first, uint32_t n) {
  if (first == nullptr) return;
  GamStd* s = self_of(g);
  lock(s);
  s->gsa_LargestKnown = 0;
  GamStdRegion* r = find_region(s, first);
  if (r == nullptr) {
    unlock(s);
    return;
  }
  // The division rounds down, so an address inside a block stands for that block. The end is cut
  // at the region's last block, which keeps the record accesses in range.
  uint64_t i0 = (static_cast<uint8_t*>(first) - r->gsr_First) / s->gsa_BlockSize;
  uint64_t end = std::min<uint64_t>(i0 + n, r->gsr_Blocks);
  uint64_t bs = s->gsa_BlockSize;
  // When every block of the run loses its last reference the run goes back whole.
  bool whole = end - i0 == n;
  // A run returned whole costs one insertion instead of n. With counts 1, 2, 1 it is not whole:
  // blocks 0 and 2 go back separately, and the middle one stays in use with one reference.
  for (uint64_t i = i0; whole && i < end; ++i) whole = (records(r)[2 * i] & kRefMask) == 1;
  uint32_t freed = 0, user = 0;
  for (uint64_t i = i0; i < end; ++i) {
    if (!drop_reference(s, r, i, &user)) continue;
    ++freed;
    if (!whole) gam_ut_freelist_insert(&s->gsa_FreeList, r->gsr_First + i * bs, bs);
  }
  r->gsr_Used -= freed;
  if (whole) gam_ut_freelist_insert(&s->gsa_FreeList, r->gsr_First + i0 * bs, uint64_t{n} * bs);
  s->gsa_Free += freed;
  // Has to follow the two updates above: releasable reads gsr_Used, and region_release subtracts
  // the freed blocks from gsa_Free again. The region's memory may be gone afterwards, so r must
  // not be used below.
  if (freed != 0 && releasable(s, r)) region_release(s, r);
  s->gsa_Allocated -= user;
  // Freed blocks may make part of the parent reservation superfluous, while a released region may
  // leave it short. This call settles both.
  reserve_core(s, 0, 0, 0, nullptr, nullptr);
  unlock(s);
}

void free_blocks(GAM_Inst* g, void** array, uint32_t n) {
  // Drops one reference per entry, so an address listed twice loses two. The lock is taken anew
  // for each block.
  for (uint32_t i = 0; i < n; ++i)
    if (array[i] != nullptr) free_contiguous(g, array[i], 1);
}

struct RegionList {
  GamStdRegion* head;
};

// Pushes each visited region on the front of the list, so a walk can change or return regions
// without disturbing the map traversal. Returning 1 continues the traversal.
uint8_t collect_region(void* arg, GUT_MapNode* node) {
  auto* list = static_cast<RegionList*>(arg);
  auto* r = reinterpret_cast<GamStdRegion*>(node);
  r->gsr_ReleaseNext = list->head;
  list->head = r;
  return 1;
}

// Frees blocks whatever their reference counts, then rebuilds the free list and counters from the
// records. On a parent, housekeeping blocks have to survive, because the name and the minimise
// registrations live in them. The caller holds the lock.
void free_all_locked(GamStd* s) {
  s->gsa_LargestKnown = 0;
  if (s->gsa_Release != 0) {
    GamStdRegion* keep = s->gsa_InstanceRegion;
    // The instance region is taken out while the map is emptied, since it cannot be given back
    // separately, and then put in again.
    if (keep != nullptr) GUT_map_remove(&s->gsa_BaseBlocks, &keep->gsr_Node);
    RegionList list{nullptr};
    GUT_map_clear(&s->gsa_BaseBlocks, collect_region, &list);
    if (keep != nullptr) GUT_map_insert(&s->gsa_BaseBlocks, &keep->gsr_Node, region_compare);
    while (GamStdRegion* r = list.head) {
      // The link is read first because the region may be returned in this round.
      list.head = r->gsr_ReleaseNext;
      if (s->gsa_Parent != nullptr && r->gsr_Housekeeping != 0) {
        GUT_map_insert(&s->gsa_BaseBlocks, &r->gsr_Node, region_compare);
      } else {
        region_give_back(s, r);
      }
    }
  }
  // Initialising the list resets the level cap that init_common derived from the block size, so it
  // is carried over.
  int32_t cap = s->gsa_FreeList.gfl_LevelCap;
  gam_ut_freelist_init(&s->gsa_FreeList);
  s->gsa_FreeList.gfl_LevelCap = cap;
  s->gsa_Allocated = 0;
  s->gsa_Free = 0;
  // Only housekeeping blocks survive, and with them their marks.
  s->gsa_Transient = 0;
  RegionList list{nullptr};
  GUT_map_in_order_traversal(&s->gsa_BaseBlocks, collect_region, &list);
  for (GamStdRegion* r = list.head; r != nullptr; r = r->gsr_ReleaseNext) {
    uint8_t* rec = records(r);
    uint32_t freed = 0;
    for (uint64_t i = 0; i < r->gsr_Blocks;) {
      if (rec[2 * i + 1] == kHousekeepingByte) {
        if ((rec[2 * i] & kTransientBit) != 0) ++s->gsa_Transient;
        ++i;
        continue;
      }
      // Gathers neighbouring non-housekeeping blocks into one range. With blocks H, used, used,
      // free, H, used (H for housekeeping), blocks 1 to 3 form one range and block 5 another; four
      // are free and gsr_Used becomes 2.
      uint64_t j = i;
      while (j < r->gsr_Blocks && rec[2 * j + 1] != kHousekeepingByte) {
        rec[2 * j] = rec[2 * j + 1] = kChannelFree;
        ++j;
      }
      gam_ut_freelist_insert(&s->gsa_FreeList, r->gsr_First + i * s->gsa_BlockSize,
                             (j - i) * s->gsa_BlockSize);
      freed += static_cast<uint32_t>(j - i);
      i = j;
    }
    r->gsr_Used = r->gsr_Blocks - freed;
    s->gsa_Free += freed;
  }
  reserve_core(s, 0, 0, 0, nullptr, nullptr);
}

void free_all(GAM_Inst* g) {
  GamStd* s = self_of(g);
  lock(s);
  free_all_locked(s);
  unlock(s);
}

void free_channel(GAM_Inst* g, uint8_t c) {
  GamStd* s = self_of(g);
  lock(s);
  s->gsa_LargestKnown = 0;
  // With a single channel, the channel number passed in does not matter: the call acts as a full
  // free.
  if (s->gsa_ChannelCount == 1) {
    free_all_locked(s);
    unlock(s);
    return;
  }
  uint8_t byte = static_cast<uint8_t>(c + 1);
  RegionList all{nullptr};
  GUT_map_in_order_traversal(&s->gsa_BaseBlocks, collect_region, &all);
  GamStdRegion* release = nullptr;
  for (GamStdRegion* r = all.head; r != nullptr;) {
    // Saved first, because a region that becomes empty is moved to the release list through the
    // same link field.
    GamStdRegion* next = r->gsr_ReleaseNext;
    uint8_t* rec = records(r);
    uint32_t freed_any = 0;
    for (uint64_t i = 0; i < r->gsr_Blocks && r->gsr_Used > 0; ++i) {
      // References are ignored: a matching block is freed even when its count is above one.
      // Channel 255 would wrap to the free byte, and the second test makes it match nothing.
      if (rec[2 * i + 1] != byte || byte == kChannelFree) continue;
      if ((rec[2 * i] & kTransientBit) != 0) --s->gsa_Transient;
      rec[2 * i] = rec[2 * i + 1] = kChannelFree;
      --r->gsr_Used;
      if (c == kGamStdHousekeepingChannel) {
        --r->gsr_Housekeeping;
      } else {
        --s->gsa_Allocated;
      }
      ++s->gsa_Free;
      gam_ut_freelist_insert(&s->gsa_FreeList, r->gsr_First + i * s->gsa_BlockSize, s->gsa_BlockSize);
      ++freed_any;
    }
    if (freed_any != 0 && releasable(s, r)) {
      r->gsr_ReleaseNext = release;
      release = r;
    }
    r = next;
  }
  // Regions are returned after the walk, when no list still leads through their memory.
  while (release != nullptr) {
    GamStdRegion* r = release;
    release = r->gsr_ReleaseNext;
    region_release(s, r);
  }
  reserve_core(s, 0, 0, 0, nullptr, nullptr);
  unlock(s);
}

// Applies `touch` to the record of each listed block (the region of the previous entry
// is reused while the address stays inside it).
template <typename Touch>
bool touch_blocks(GAM_Inst* g, void** array, uint32_t n, Touch touch) {
  if (n == 0) return true;
  GamStd* s = self_of(g);
  lock(s);
  GamStdRegion* r = nullptr;
  for (uint32_t k = 0; k < n; ++k) {
    // Null entries and addresses outside the regions are skipped and do not make the call fail. An
    // address inside a block touches that block's record.
    if (array[k] == nullptr) continue;
    if (r == nullptr || region_compare(reinterpret_cast<uint64_t>(array[k]), reinterpret_cast<uint64_t>(r)) != 0)
      r = find_region(s, array[k]);
    if (r == nullptr) continue;
    uint64_t i = (static_cast<uint8_t*>(array[k]) - r->gsr_First) / s->gsa_BlockSize;
    touch(s, records(r) + 2 * i);
  }
  unlock(s);
  return true;
}

bool mark_transient(GAM_Inst* g, void** array, uint32_t n) {
  // The count follows the marks, so a block marked twice is waited for once.
  return touch_blocks(g, array, n, [](GamStd* s, uint8_t* rec) {
    if ((rec[0] & kRefMask) == 0 || (rec[0] & kTransientBit) != 0) return;
    rec[0] |= kTransientBit;
    ++s->gsa_Transient;
  });
}

bool increment_reference(GAM_Inst* g, void** array, uint32_t n) {
  return touch_blocks(g, array, n, [](GamStd*, uint8_t* rec) {
    // Free blocks are not revived, and the count stops at 127. One more would turn 0x7F into 0x80,
    // which reads as no references with the transient mark set.
    if ((rec[0] & kRefMask) != 0 && (rec[0] & kRefMask) < kRefMask) rec[0] = static_cast<uint8_t>(rec[0] + 1);
  });
}

// --- Reservation (allocators on a parent) ------------------------------------------

bool reserve_core(GamStd* s, int32_t change, uint64_t x, uint64_t y, uint8_t* abort, uint8_t* f) {
  // Without a parent there is nothing to reserve from. With no change and no standing reservation
  // there is nothing to balance, which keeps ordinary allocations and frees cheap.
  if (s->gsa_Parent == nullptr) return true;
  if (change == 0 && s->gsa_Reservation == 0) return true;
  GAM_Inst* parent = s->gsa_Parent;
  uint8_t pc = static_cast<uint8_t>(s->gsa_ParentChannel);
  uint64_t bs = s->gsa_BlockSize, G = s->gsa_Granule, ppg = s->gsa_ParentPerGranule;
  // Signed arithmetic throughout: targets and pools are compared without wrapping.
  auto limited = [&] { return std::max<int64_t>(change, -int64_t{s->gsa_Reservation}); };
  auto have = [&] { return int64_t{s->gsa_Free} + s->gsa_PoolOwn; };
  auto commit = [&](int64_t d) {
    s->gsa_Reservation = static_cast<uint32_t>(std::max<int64_t>(int64_t{s->gsa_Reservation} + d, 0));
    return true;
  };
  int64_t d = limited();
  int64_t T = s->gsa_Reservation + d;
  int64_t last_free = -1, last_T = -1;
  for (int attempt = 1;; ++attempt) {
    if (have() >= T) {
      // Surplus: whole granules beyond the target go back to the parent.
      if (s->gsa_PoolOwn == 0) return commit(d);
      // Only the pool can be returned, and only in whole granules. With 16 blocks per granule, 10
      // free, 32 in the pool and a target of 20, the surplus is 22, so one granule goes back and
      // 26 blocks still cover the target.
      int64_t give = std::min<int64_t>(s->gsa_PoolOwn, have() - T);
      uint64_t g = static_cast<uint64_t>(give) * bs / G;
      uint64_t pb = g * ppg;
      if (pb == 0 || pb > INT32_MAX) return commit(d);
      if (!parent->gam_ReserveExt(parent, pc, -static_cast<int32_t>(pb), 0, 0, nullptr, f)) return false;
      s->gsa_PoolParent -= static_cast<uint32_t>(std::min<uint64_t>(s->gsa_PoolParent, pb));
      s->gsa_PoolOwn -= static_cast<uint32_t>(std::min<uint64_t>(s->gsa_PoolOwn, g * G / bs));
      return commit(d);
    }
    uint64_t missing = static_cast<uint64_t>(T - have());
    // A shortfall is rounded up to whole granules: ten missing blocks at 16 per granule ask for
    // one granule and add 16 to the pool. The next round may hand back whole granules that prove
    // unnecessary.
    uint64_t g = (missing * bs + G - 1) / G;
    uint64_t pb = g * ppg;
    if (pb <= INT32_MAX && parent->gam_ReserveExt(parent, pc, static_cast<int32_t>(pb), x, y, abort, f)) {
      s->gsa_PoolParent += static_cast<uint32_t>(pb);
      s->gsa_PoolOwn += static_cast<uint32_t>(g * G / bs);
    } else if (flag_set(f)) {
      return false;
    }
    if (abort != nullptr && *abort != 0) {
      clear_flag(f);
      return false;
    }
    // The target is worked out afresh after the parent call instead of relying on the values from
    // before it. A reduction is then committed at once, as it needs no more cover.
    d = limited();
    T = s->gsa_Reservation + d;
    if (d < 0) return commit(d);
    // Gives up when neither the free count nor the target has moved since the previous round, or
    // after three rounds. The starting values of -1 keep the first round from counting as stalled.
    bool stalled = s->gsa_Free == last_free && T == last_T;
    last_free = s->gsa_Free;
    last_T = T;
    if (stalled || attempt == 3) break;
  }
  if (have() >= T) return commit(d);
  clear_flag(f);
  return false;
}

bool reserve_ext(GAM_Inst* g, uint8_t, int32_t change, uint64_t x, uint64_t y, uint8_t* abort, uint8_t* f) {
  GamStd* s = self_of(g);
  lock(s);
  bool ok = reserve_core(s, change, x, y, abort, f);
  unlock(s);
  return ok;
}

bool reserve(GAM_Inst* g, uint8_t channel, int32_t change, uint8_t* f) {
  return reserve_ext(g, channel, change, 0, 0, nullptr, f);
}

// Without a parent, reservations are accepted but not recorded, so get_reservation reports zero.
bool reserve_none(GAM_Inst*, uint8_t, int32_t, uint8_t*) { return true; }
bool reserve_ext_none(GAM_Inst*, uint8_t, int32_t, uint64_t, uint64_t, uint8_t*, uint8_t*) { return true; }

// --- Queries -------------------------------------------------------------------------

uint64_t get_blocksize(GAM_Inst* g) { return self_of(g)->gsa_BlockSize; }
uint32_t peak_usage(GAM_Inst* g) { return self_of(g)->gsa_Peak; }
uint32_t watermark(GAM_Inst* g) { return self_of(g)->gsa_Watermark; }
uint32_t reset_watermark(GAM_Inst* g) {
  GamStd* s = self_of(g);
  // Starts the mark at the current usage, so later readings show the highest level since this
  // call. The overall peak is not changed.
  s->gsa_Watermark = s->gsa_Allocated;
  return s->gsa_Watermark;
}
bool get_reservation(GAM_Inst* g, uint64_t* out) {
  *out = self_of(g)->gsa_Reservation;
  return true;
}
bool current_alloc_count(GAM_Inst* g, uint32_t* allocated, uint32_t* free_blocks) {
  *allocated = self_of(g)->gsa_Allocated;
  *free_blocks = self_of(g)->gsa_Free;
  return true;
}

// The record of the block holding address (null when no region holds it), with
// *start telling whether address is the block's first byte.
const uint8_t* record_of(GamStd* s, const void* address, bool* start) {
  GamStdRegion* r = find_region(s, address);
  if (r == nullptr) return nullptr;
  uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t*>(address) - r->gsr_First);
  *start = off % s->gsa_BlockSize == 0;
  return records(r) + 2 * (off / s->gsa_BlockSize);
}

bool ptr_test(GAM_Inst* g, const void* address, bool need_start, int channel) {
  GamStd* s = self_of(g);
  lock(s);
  bool start = false;
  const uint8_t* rec = record_of(s, address, &start);
  // A negative channel accepts any channel. With 256-byte blocks, an address 272 bytes past the
  // first block lies in block 1 at offset 16, so it passes as a pointer but not where a block
  // start is required.
  bool ok = rec != nullptr && (rec[0] & kRefMask) != 0 && (!need_start || start) &&
            (channel < 0 || rec[1] == channel + 1);
  unlock(s);
  return ok;
}

bool is_ptr_valid(GAM_Inst* g, const void* a) { return ptr_test(g, a, false, -1); }
bool is_blk_ptr_valid(GAM_Inst* g, const void* a) { return ptr_test(g, a, true, -1); }
bool is_ptr_in_chan(GAM_Inst* g, uint8_t c, const void* a) { return ptr_test(g, a, false, c); }
bool is_blk_ptr_in_chan(GAM_Inst* g, uint8_t c, const void* a) { return ptr_test(g, a, true, c); }

bool current_chan_alloc_count(GAM_Inst* g, uint8_t c, uint32_t* blocks, uint32_t* second) {
  GamStd* s = self_of(g);
  *blocks = 0;
  lock(s);
  RegionList all{nullptr};
  GUT_map_in_order_traversal(&s->gsa_BaseBlocks, collect_region, &all);
  uint32_t count = 0;
  // Scans the records of each region, as no per-channel totals are kept. A block with several
  // references counts once.
  for (GamStdRegion* r = all.head; r != nullptr; r = r->gsr_ReleaseNext)
    for (uint64_t i = 0; i < r->gsr_Blocks; ++i)
      if (records(r)[2 * i + 1] != kChannelFree && records(r)[2 * i + 1] - 1 == c) ++count;
  unlock(s);
  *blocks = count;
  *second = 0;
  return true;
}

bool status(GAM_Inst* g, uint32_t* free_blocks, uint32_t* largest, uint32_t* free_transient,
            uint32_t* request_limit, uint32_t* allocated) {
  GamStd* s = self_of(g);
  if (free_blocks != nullptr) *free_blocks = s->gsa_Free;
  // The largest run in whole blocks: the range itself, not its usable bytes.
  if (largest != nullptr)
    *largest = static_cast<uint32_t>(gam_ut_freelist_largest_range(&s->gsa_FreeList) / s->gsa_BlockSize);
  // The free count as it would be if the transient blocks came back too.
  if (free_transient != nullptr) *free_transient = s->gsa_Free + s->gsa_Transient;
  // The byte limit in whole blocks: 8388607 for a block size of 256.
  if (request_limit != nullptr) *request_limit = static_cast<uint32_t>(kRequestLimit / s->gsa_BlockSize);
  if (allocated != nullptr) *allocated = s->gsa_Allocated;
  return true;
}

uint8_t check_region(void*, GUT_MapNode* node) {
  auto* r = reinterpret_cast<GamStdRegion*>(node);
  // Returning 0 ends the traversal and makes the integrity check fail.
  return r->gsr_Used <= r->gsr_Blocks ? 1 : 0;
}

bool integrity_check(GAM_Inst* g) {
  GamStd* s = self_of(g);
  lock(s);
  const char* expr = nullptr;
  int line = 0;
  if (!gam_ut_freelist_debug_integrity_check(&s->gsa_FreeList)) {
    expr = "gam_ut_freelist_debug_integrity_check ( &ga->gsa_FreeList )";
    // Yields the line of the failed condition, two lines up. Keep that distance when editing here.
    line = __LINE__ - 2;
  } else if (!GUT_map_level_order_traversal(&s->gsa_BaseBlocks, check_region, nullptr)) {
    expr = "GUT_map_level_order_traversal ( &ga->gsa_BaseBlocks, gam_std_check_node_visitor, NULL )";
    line = __LINE__ - 2;
  }
  if (expr != nullptr)
    gam_ut_print_fail(expr, __FILE__, line, "gam_std_debug_integrity_check", 593, "$Revision: 17556 $");
  unlock(s);
  return expr == nullptr;
}

// The node is taken under the lock: the housekeeping allocator has no lock of its own,
// and deregistrations and the end of an iteration free into it under this one. On a
// parent it may grow from this very GAM, which then serves it without callbacks.
bool register_minimise(GAM_Inst* g, void* context, GAM_MinimiseFn cb, uint32_t priority) {
  GamStd* s = self_of(g);
  lock(s);
  bool ok = gam_ut_minimise_register(&s->gsa_Minimise, context, cb, priority);
  unlock(s);
  return ok;
}

// Returns only once no other thread runs the callback: its owner may free the
// context as soon as this returns.
bool deregister_minimise(GAM_Inst* g, GAM_MinimiseFn cb) {
  GamStd* s = self_of(g);
  lock(s);
  bool ok = gam_ut_minimise_deregister(&s->gsa_Minimise, cb);
  // The registration is removed first so that no new call begins. The lock is then let go during
  // each sleep, because the thread running the callback needs it to report that it is done.
  while (gam_ut_minimise_running(&s->gsa_Minimise, cb)) {
    unlock(s);
    GOS_sleep(s->gsa_Gos, kWaitSleepMs);
    lock(s);
  }
  unlock(s);
  return ok;
}

bool forward_query(GAM_Inst* g, uint64_t value, uint8_t flag) {
  GAM_Inst* p = self_of(g)->gsa_Parent;
  // A nonzero flag ends the query here; otherwise it climbs to the parent with the flag cleared,
  // and it fails at an allocator without one.
  if (flag != 0 || p == nullptr) return false;
  return p->gam_ForwardQuery(p, value, 0);
}

bool forward_call(GAM_Inst* g, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  GAM_Inst* p = self_of(g)->gsa_Parent;
  return p != nullptr && p->gam_ForwardCall(p, a, b, c, d);
}

// The node lies inside the memory being returned, so it must not be touched after this visitor has
// run.
uint8_t free_region_visitor(void* arg, GUT_MapNode* node) {
  region_give_back(static_cast<GamStd*>(arg), reinterpret_cast<GamStdRegion*>(node));
  return 1;
}

void gam_delete(GAM_Inst* g, uint8_t* blocks_left) {
  GamStd* s = self_of(g);
  GAM_Inst* parent = s->gsa_Parent;
  if (parent != nullptr) parent->gam_DeRegisterChild(parent, &s->gsa_Gam.gam_Self);
  gam_ut_minimise_clear(&s->gsa_Minimise);
  if (parent != nullptr) {
    if (s->gsa_PoolParent != 0)
      parent->gam_ReserveExt(parent, static_cast<uint8_t>(s->gsa_ParentChannel),
                             -static_cast<int32_t>(s->gsa_PoolParent), 0, 0, nullptr, nullptr);
    // Cleared before the housekeeping allocator is deleted: that frees blocks into this allocator,
    // and with a zero reservation those frees no longer turn to the parent for cover.
    s->gsa_PoolParent = s->gsa_PoolOwn = s->gsa_Reservation = 0;
    GMM_Inst* hk = s->gsa_Housekeeping;
    GMM_free(hk, s->gsa_Name);
    s->gsa_Gam.gam_Name = nullptr;
    // Comes before the mutex is destroyed and the regions are returned, because the housekeeping
    // allocator takes its blocks from this allocator and still needs both.
    GMM_delete(hk);
  }
  GOS_mutex_destroy(s->gsa_Lock);
  // Reports leftover user blocks only. It has to be read before the record itself is released
  // below.
  if (blocks_left != nullptr) *blocks_left = s->gsa_Allocated != 0 ? 1 : 0;
  GUT_map_clear(&s->gsa_BaseBlocks, free_region_visitor, s);
  if (parent == nullptr) {
    // The allocator pointer is copied out because s is freed before the allocator it came from is
    // deleted.
    GMM_Inst* ma = s->gsa_Housekeeping;
    GMM_free(ma, s->gsa_Name);
    GMM_free(ma, s);
    GMM_delete(ma);
  } else {
    // Returns the blocks holding this record and, with them, the instance region that
    // region_give_back skipped.
    uint32_t own = static_cast<uint32_t>(s->gsa_InstanceGranules * s->gsa_ParentPerGranule);
    parent->gam_FreeContiguous(parent, s, own);
  }
}

GAM_Ops ops_for(bool on_parent) {
  GAM_Ops ops{};
  ops.Delete = gam_delete;
  ops.RegisterMinimise = register_minimise;
  ops.DeRegisterMinimise = deregister_minimise;
  ops.ForwardQuery = forward_query;
  ops.ForwardCall = forward_call;
  ops.NegateFlag = gam_ut_negate_flag;
  ops.Alloc = alloc_blocks;
  ops.AllocContiguous = alloc_contiguous;
  ops.AllocExtended = gam_ut_alloc_extended;
  ops.AllocRequest = alloc_request;
  ops.Free = free_blocks;
  ops.FreeContiguous = free_contiguous;
  ops.FreeChannel = free_channel;
  ops.FreeAll = free_all;
  // The reservation pair is the one difference between the two kinds; the other operations look at
  // gsa_Parent themselves.
  ops.Reserve = on_parent ? reserve : reserve_none;
  ops.ReserveExt = on_parent ? reserve_ext : reserve_ext_none;
  ops.GetBlocksize = get_blocksize;
  ops.MarkTransient = mark_transient;
  ops.IncrementReference = increment_reference;
  ops.IntegrityCheck = integrity_check;
  ops.PeakMemUsuage = peak_usage;
  ops.IsPtrValid = is_ptr_valid;
  ops.IsPtrInChan = is_ptr_in_chan;
  ops.IsBlkPtrValid = is_blk_ptr_valid;
  ops.IsBlkPtrInChan = is_blk_ptr_in_chan;
  ops.CurrentAllocCount = current_alloc_count;
  ops.CurrentChanAllocCount = current_chan_alloc_count;
  ops.Status = status;
  ops.WatermarkAllocCount = watermark;
  ops.ResetWatermark = reset_watermark;
  ops.GetReservation = get_reservation;
  ops.RegisterChild = gam_ut_register_child;
  ops.DeRegisterChild = gam_ut_deregister_child;
  return ops;
}

// The parts of construction shared by both constructors.
void init_common(GamStd* s, const GAM_StdConfig* c) {
  s->gsa_Gos = c->gsc_Gos;
  s->gsa_BlockSize = c->gsc_BlockSize;
  // An alignment of zero becomes 1, so the address mask in region_setup changes nothing, and a
  // channel count of zero becomes 1. This has to run before any region is set up, since
  // header_room and region_setup read these fields.
  s->gsa_Alignment = std::max<uint64_t>(c->gsc_Alignment, 1);
  s->gsa_ChannelCount = std::max<uint32_t>(c->gsc_ChannelCount, 1);
  s->gsa_ParentChannel = c->gsc_ParentChannel;
  s->gsa_Release = 1;
  GUT_map_init(&s->gsa_BaseBlocks);
  gam_ut_freelist_init(&s->gsa_FreeList);
  // A remainder of one block must always hold its node.
  gam_ut_freelist_limit_nodes(&s->gsa_FreeList, s->gsa_BlockSize);
}

char* copy_name(GMM_Inst* gmm, const char* name) {
  size_t n = std::strlen(name);
  auto* copy = static_cast<char*>(GMM_alloc(gmm, n + 1, 0));
  if (copy != nullptr) std::memcpy(copy, name, n + 1);
  return copy;
}

bool config_usable(const GAM_StdConfig* c) {
  if (c == nullptr) return false;
  uint64_t align = c->gsc_Alignment == 0 ? 1 : c->gsc_Alignment;
  // The minimum block size lets a single free block hold its free list node. The alignment must be
  // a power of two: 64 & 63 is 0 and passes, 48 & 47 is 32 and fails.
  return c->gsc_Gos != nullptr && c->gsc_Name != nullptr && c->gsc_BlockSize >= kGamFreeMinRange &&
         (align & (align - 1)) == 0;
}

GAM_Inst* create_on_gam(const GAM_StdConfig* c, bool retaining) {
  if (!config_usable(c) || c->gsc_Parent == nullptr) return nullptr;
  GAM_Inst* parent = c->gsc_Parent;
  uint64_t bs = c->gsc_BlockSize;
  uint64_t P = parent->gam_GetBlocksize(parent);
  // A granule has to be a whole number of both parent blocks and own blocks. With parent blocks of
  // 1024, own blocks of 768 and no granule requested, it is 3072 bytes, which is three parent
  // blocks or four own blocks.
  uint64_t G = lcm(lcm(std::max<uint64_t>(c->gsc_Granule, 1), P), bs);
  uint64_t ppg = G / P;
  uint64_t k = round_up(sizeof(GamStd), G) / G;
  void* mem = nullptr;
  if (k * ppg > kMaxCount ||
      !parent->gam_AllocContiguous(parent, &mem, static_cast<uint32_t>(k * ppg),
                                   static_cast<uint8_t>(c->gsc_ParentChannel), 0))
    return nullptr;
  auto give_back = [&] { parent->gam_FreeContiguous(parent, mem, static_cast<uint32_t>(k * ppg)); };
  std::memset(mem, 0, sizeof(GamStd));
  auto* s = new (mem) GamStd{};
  s->gsa_Parent = parent;
  s->gsa_Granule = G;
  s->gsa_ParentPerGranule = ppg;
  s->gsa_InstanceGranules = static_cast<uint32_t>(k);
  init_common(s, c);
  if (GOS_mutex_create(c->gsc_Gos, c->gsc_Name, 0, &s->gsa_Lock) != 0) {
    give_back();
    return nullptr;
  }
  // The parent blocks behind the instance record make the instance region.
  uint64_t behind = round_up(sizeof(GamStd), bs);
  uint64_t N = behind < k * G ? (k * G - behind) / bs : 0;
  // The space left over after the record becomes usable blocks. For a granule of 16384, blocks of
  // 1024, a record that fits one block and header room under 1024, 15 blocks remain, one takes the
  // header and 14 are usable. If too little is left, there is no instance region.
  if (N > 1) {
    uint64_t h = header_room(s, N) / bs + 1;
    if (N > h)
      s->gsa_InstanceRegion = region_setup(s, static_cast<uint8_t*>(mem) + behind, h * bs, 0,
                                           static_cast<uint32_t>(N - h));
  }
  GAM_Ops ops = ops_for(true);
  // Has to come before the housekeeping allocator is created, since that one allocates through
  // this instance. The name and the registry's allocator are filled in later, as both depend on
  // it.
  gam_instance_init(&s->gsa_Gam, kKindTag, nullptr, s->gsa_Lock, s, &ops);
  gam_ut_minimise_init(&s->gsa_Minimise, nullptr);
  GMM_MuConfig mu{};
  mu.gmc_Base = &s->gsa_Gam;
  mu.gmc_BaseChannel = kGamStdHousekeepingChannel;
  mu.gmc_ChannelCount = 1;
  mu.gmc_BaseBlockSize = kHousekeepingBlock;
  mu.gmc_Alignment = 4;
  mu.gmc_Name = "GAM-std housekeeping";
  s->gsa_Housekeeping = GMM_mu_create(&mu);
  if (s->gsa_Housekeeping != nullptr) s->gsa_Name = copy_name(s->gsa_Housekeeping, c->gsc_Name);
  if (s->gsa_Name == nullptr) {
    if (s->gsa_Housekeeping != nullptr) GMM_delete(s->gsa_Housekeeping);
    GOS_mutex_destroy(s->gsa_Lock);
    give_back();
    return nullptr;
  }
  s->gsa_Gam.gam_Name = s->gsa_Name;
  s->gsa_Minimise.gmr_Allocator = s->gsa_Housekeeping;
  // Set after the last failure exit, so until then regions emptied by deleting the housekeeping
  // allocator still return to the parent. The child is registered last, once it is complete.
  if (retaining) s->gsa_Release = 0;
  parent->gam_RegisterChild(parent, &s->gsa_Gam.gam_Self);
  return &s->gsa_Gam;
}

}  // namespace

GAM_Inst* GAM_std_create(const GAM_StdConfig* c) {
  if (!config_usable(c)) return nullptr;
  // Without a parent, a separate allocator holds the record, the name and the minimise
  // registrations, so they do not use this allocator's own blocks. On failure, the steps taken so
  // far are undone in reverse order.
  GMM_MaConfig ma_config{};
  ma_config.gmc_ChannelCount = 1;
  size_t n = std::min(std::strlen(c->gsc_Name), kMaNameChars);
  GUT_snprintf(ma_config.gmc_Name, sizeof ma_config.gmc_Name, "%.*s_GMM", static_cast<int>(n), c->gsc_Name);
  GMM_Inst* ma = GMM_ma_create(&ma_config);
  if (ma == nullptr) return nullptr;
  auto* s = static_cast<GamStd*>(GMM_alloc(ma, sizeof(GamStd), 0));
  if (s == nullptr) {
    GMM_delete(ma);
    return nullptr;
  }
  new (s) GamStd{};
  s->gsa_Housekeeping = ma;
  init_common(s, c);
  // Room for 250 characters of the name, the four of the suffix and the terminator: 255 of 258
  // bytes.
  char lock_name[kLockNameChars + 8];
  size_t ln = std::min(std::strlen(c->gsc_Name), kLockNameChars);
  GUT_snprintf(lock_name, sizeof lock_name, "%.*s_SEM", static_cast<int>(ln), c->gsc_Name);
  if (GOS_mutex_create(c->gsc_Gos, lock_name, 0, &s->gsa_Lock) != 0) {
    GMM_free(ma, s);
    GMM_delete(ma);
    return nullptr;
  }
  s->gsa_Granule = std::max<uint64_t>(c->gsc_Granule, 1);
  s->gsa_ParentPerGranule = s->gsa_Granule;
  s->gsa_Name = copy_name(ma, c->gsc_Name);
  if (s->gsa_Name == nullptr) {
    GOS_mutex_destroy(s->gsa_Lock);
    GMM_free(ma, s);
    GMM_delete(ma);
    return nullptr;
  }
  gam_ut_minimise_init(&s->gsa_Minimise, ma);
  GAM_Ops ops = ops_for(false);
  gam_instance_init(&s->gsa_Gam, kKindTag, s->gsa_Name, s->gsa_Lock, s, &ops);
  return &s->gsa_Gam;
}

GAM_Inst* GAM_std_create_on_gam(const GAM_StdConfig* c) { return create_on_gam(c, false); }

GAM_Inst* GAM_std_create_on_gam_retaining(const GAM_StdConfig* c) { return create_on_gam(c, true); }
