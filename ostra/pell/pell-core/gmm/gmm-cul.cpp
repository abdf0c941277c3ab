/*
 * Carves small blocks one after another from a fixed number of regions used in turn, and sends
 * sizes above a threshold to a child allocator. An allocation tries the current slot's region;
 * when that lacks room, a fresh region replaces the slot with the least room, and the replaced one
 * goes on a retired list until everything is freed. Freeing rolls back only the last block of a
 * slot's region. The allocator's own record sits at the end of its first region, so that region is
 * handed back last. The fixed-buffer variant has neither child nor size words.
 */
#include "ostra/pell/pell-core/gmm/gmm-cul.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "ostra/pell/pell-core/gmm/gmm-base.h"
#include "ostra/pell/pell-core/gmm/gmm-mu.h"
#include "ostra/pell/pell-core/gmm/gmm-priv.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

constexpr const char* kKindTag = "CL";
constexpr uint64_t kDefaultRegion = 16384;
constexpr uint64_t kDefaultAlignment = 8;
constexpr uint16_t kDefaultSlots = 4;
constexpr uint64_t kDefaultThreshold = 2048;
constexpr uint64_t kRecordAlignment = 16;
constexpr uint64_t kRegionAlignMask = 7;
// Before a large block: the previous and next large blocks, its child block and its
// size. The links let the allocator tell its large blocks from any other address without
// reading memory that may not be there.
constexpr uint64_t kLargeWords = 32;
// Distances back from the address handed out. They leave the 8 bytes nearest the block for its
// size, so size_word reads small and large blocks the same way.
constexpr uint64_t kLargePrev = 32;
constexpr uint64_t kLargeNext = 24;
constexpr uint64_t kLargeChild = 16;
constexpr size_t kNameChars = 31;
constexpr int kCheckId = 13012;
constexpr int kCheckLine = 109;
constexpr const char* kCheckRevision = "$Revision: 17805 $";

enum CulVariant : uint32_t { kCulGam = 0, kCulGmm = 1, kCulFixed = 2 };

// Header at the start of each region. Blocks lie between it and cr_End, which in the first region
// is the start of the allocator's record and not the end of the memory taken.
struct CulRegion {
  uint32_t cr_Blocks;   // GAM blocks (0 on a GMM or the fixed buffer)
  uint8_t* cr_End;
  uint8_t* cr_Cursor;   // next block; a retired region keeps its link to the next one here
  uint8_t* cr_Last;     // the last block carved, or null
};
static_assert(sizeof(CulRegion) == kGmmCulRegionHeader);

// The whole state of one allocator. Its memory is laid out for gcl_SlotCount slot pointers, so its
// true size is record_size(gcl_SlotCount) and not sizeof(GmmCul).
struct GmmCul {
  // Has to stay the first member: cul_of turns the instance pointer straight into a record
  // pointer.
  GMM_Inst gcl_Gmm;
  GmmBase gcl_Base;
  uint32_t gcl_Variant;
  uint64_t gcl_RegionSize;
  uint64_t gcl_Unit;
  std::atomic<uint64_t> gcl_AllocatedBytes;  // carved and not rolled back, words and padding included
  std::atomic<uint64_t> gcl_Obtained;        // bytes of all regions, the instance's own left out
  std::atomic<uint64_t> gcl_PeakMem;
  std::atomic<uint64_t> gcl_Watermark;
  uint64_t gcl_Align;
  uint64_t gcl_Mask;
  uint64_t gcl_InitialObtained;
  GMM_MinimiseFn gcl_Minimise;
  void* gcl_MinimiseContext;
  GMM_AllocFailFn gcl_AllocFail;
  void* gcl_AllocFailContext;
  char gcl_Name[kNameChars + 1];
  uint64_t gcl_Threshold;
  GMM_Inst* gcl_Child;
  uint8_t* gcl_FixedBuffer;
  uint64_t gcl_FixedSize;
  uint8_t* gcl_FixedCursor;
  uint64_t gcl_FixedLeft;
  CulRegion* gcl_Retired;
  uint8_t* gcl_Large;         // newest large block, linked through its words
  // This region is either in slot 0 or on the retired list. free_all_regions relies on that when
  // it puts the region back.
  CulRegion* gcl_OwnRegion;   // the region whose end the instance sits at
  // Kept apart because region_span of this region stops at the record and would come out too small
  // when the memory is returned.
  uint64_t gcl_OwnTake;       // what that region took from its base
  uint16_t gcl_SlotCount;
  uint16_t gcl_Current;
  uint8_t gcl_IgnoreFree;
  CulRegion* gcl_Slots[1];    // gcl_SlotCount entries
};

GmmCul* cul_of(GMM_Inst* g) { return reinterpret_cast<GmmCul*>(g); }

// The slot array runs past the record's declared end, one pointer a slot.
CulRegion** slots(GmmCul* c) {
  return reinterpret_cast<CulRegion**>(reinterpret_cast<uint8_t*>(c) + offsetof(GmmCul, gcl_Slots));
}

uint64_t record_size(uint16_t slots) {
  const uint64_t bytes = offsetof(GmmCul, gcl_Slots) + sizeof(CulRegion*) * slots;
  return (bytes + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
}

uint64_t load(const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); }
void store(std::atomic<uint64_t>& v, uint64_t n) { v.store(n, std::memory_order_relaxed); }

// a + b, false when it wraps.
bool add_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
// v rounded up to a multiple of m (m > 0), false when it wraps.
bool round_up_ok(uint64_t v, uint64_t m, uint64_t* out) {
  uint64_t t;
  // Adds m - 1, then cuts to a multiple: 5000 with m = 4096 becomes 9095, then 2 * 4096 = 8192.
  if (!add_ok(v, m - 1, &t)) return false;
  *out = t / m * m;
  return true;
}
uint8_t* align_ptr(uint8_t* p, uint64_t mask) {
  // The mask is the alignment minus one, which works for powers of two only; plan refuses other
  // alignments. With mask 7, 0x1003 becomes 0x1008.
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + mask) & ~uintptr_t{mask});
}

uint8_t* region_start(CulRegion* r) { return reinterpret_cast<uint8_t*>(r); }
uint64_t room(const CulRegion* r) {
  // The cursor may stand past the end, because after a block it is rounded up and leaves space for
  // the next size word. Without this test the subtraction would turn into a huge room.
  return r->cr_Cursor > r->cr_End ? 0 : static_cast<uint64_t>(r->cr_End - r->cr_Cursor);
}
uint64_t region_span(CulRegion* r) { return static_cast<uint64_t>(r->cr_End - region_start(r)); }
CulRegion* retired_next(CulRegion* r) { return reinterpret_cast<CulRegion*>(r->cr_Cursor); }

bool fixed_variant(const GmmCul* c) { return c->gcl_Variant == kCulFixed; }

uint8_t* first_cursor(const GmmCul* c, CulRegion* r) {
  // Outside the fixed variant the first block leaves space for its size word. For a region at
  // 0x1000 with 8-byte alignment the cursor starts at 0x1028, or at 0x1020 in a fixed buffer.
  const uint64_t header = fixed_variant(c) ? kGmmCulRegionHeader : kGmmCulRegionHeader + kGmmCulBlockHeader;
  return align_ptr(region_start(r) + header, c->gcl_Mask);
}

void reset_region(const GmmCul* c, CulRegion* r) {
  r->cr_Cursor = first_cursor(c, r);
  r->cr_Last = nullptr;
}

uint64_t size_word(const uint8_t* block) {
  uint64_t v;
  // Copied with memcpy because an alignment below 8 can put this word at an address unfit for a
  // direct 64-bit read.
  std::memcpy(&v, block - kGmmCulBlockHeader, sizeof v);
  return v;
}
void set_size_word(uint8_t* block, uint64_t v) { std::memcpy(block - kGmmCulBlockHeader, &v, sizeof v); }
uint8_t* word_ptr(const uint8_t* block, uint64_t back) {
  uint8_t* p;
  std::memcpy(&p, block - back, sizeof p);
  return p;
}
void set_word_ptr(uint8_t* block, uint64_t back, const uint8_t* v) { std::memcpy(block - back, &v, sizeof v); }
uint8_t* child_address(const uint8_t* block) { return word_ptr(block, kLargeChild); }

void link_large(GmmCul* c, uint8_t* block) {
  set_word_ptr(block, kLargePrev, nullptr);
  set_word_ptr(block, kLargeNext, c->gcl_Large);
  if (c->gcl_Large != nullptr) set_word_ptr(c->gcl_Large, kLargePrev, block);
  c->gcl_Large = block;
}
void unlink_large(GmmCul* c, uint8_t* block) {
  uint8_t* prev = word_ptr(block, kLargePrev);
  uint8_t* next = word_ptr(block, kLargeNext);
  // Without a previous block this one is the list head, so the head moves on to the next.
  if (prev != nullptr) {
    set_word_ptr(prev, kLargeNext, next);
  } else {
    c->gcl_Large = next;
  }
  if (next != nullptr) set_word_ptr(next, kLargePrev, prev);
}
// Walks the list and compares start addresses, so an address inside a large block does not match.
// The cost grows with the number of live large blocks.
bool is_large(const GmmCul* c, const uint8_t* block) {
  for (const uint8_t* b = c->gcl_Large; b != nullptr; b = word_ptr(b, kLargeNext))
    if (b == block) return true;
  return false;
}
// Writes the large-block words into a child block, links it and returns the address
// handed out.
uint8_t* large_block(GmmCul* c, uint8_t* child, uint64_t size) {
  // The caller must have asked the child for size + 32 + mask bytes, which covers the words and
  // the worst rounding. A child block at 0x1000 gives 0x1020 with 8-byte alignment and 0x1040 with
  // 64.
  uint8_t* block = align_ptr(child + kLargeWords, c->gcl_Mask);
  set_word_ptr(block, kLargeChild, child);
  set_size_word(block, size);
  link_large(c, block);
  return block;
}

// The region (of a slot or retired) that holds p, between its header and its end.
CulRegion* region_of(GmmCul* c, const uint8_t* p) {
  // Accepts any address past the header, including the middle of a block and space not yet carved.
  // It needs cr_End, which stays valid when a region is retired, unlike its cursor.
  auto holds = [p](CulRegion* r) { return region_start(r) + kGmmCulRegionHeader <= p && p < r->cr_End; };
  for (uint16_t i = 0; i < c->gcl_SlotCount; ++i)
    if (holds(slots(c)[i])) return slots(c)[i];
  for (CulRegion* r = c->gcl_Retired; r != nullptr; r = retired_next(r))
    if (holds(r)) return r;
  return nullptr;
}

// The slot whose region's last block is `block`, or -1.
int last_of_slot(GmmCul* c, const uint8_t* block) {
  // Looks at slots alone, so a block in a retired region is not found. That matters because a
  // retired region's cursor holds a list link and must not be moved.
  for (uint16_t i = 0; i < c->gcl_SlotCount; ++i)
    if (slots(c)[i]->cr_Last == block) return i;
  return -1;
}

enum class Kind { kSmall, kLarge, kForeign };
// Asked of the regions and the child, never of the bytes before the address: a block
// no one holds is told apart without reading memory that may not be there.
Kind kind_of(GmmCul* c, const uint8_t* block) {
  if (region_of(c, block) != nullptr) return Kind::kSmall;
  if (is_large(c, block)) return Kind::kLarge;
  return Kind::kForeign;
}

void note_growth(GmmCul* c) {
  // The counters are updated by a load followed by a store, not by one atomic addition, so two
  // threads changing them at once would lose counts.
  const uint64_t used = load(c->gcl_AllocatedBytes);
  if (used > load(c->gcl_PeakMem)) store(c->gcl_PeakMem, used);
  if (used > load(c->gcl_Watermark)) store(c->gcl_Watermark, used);
}

// Moves a region's cursor, the allocated bytes following it.
void move_cursor(GmmCul* c, CulRegion* r, uint8_t* to) {
  const uint64_t used = load(c->gcl_AllocatedBytes);
  if (to >= r->cr_Cursor) {
    store(c->gcl_AllocatedBytes, used + static_cast<uint64_t>(to - r->cr_Cursor));
    r->cr_Cursor = to;
    note_growth(c);
  } else {
    store(c->gcl_AllocatedBytes, used - static_cast<uint64_t>(r->cr_Cursor - to));
    // Moving back lowers the allocated bytes but leaves peak and watermark where they were.
    r->cr_Cursor = to;
  }
}

// A region that can take `need` bytes: its take in *take. Null without one.
CulRegion* take_region(GmmCul* c, uint64_t need, uint64_t* take) {
  if (fixed_variant(c)) {
    // Each region starts on an 8-byte boundary, so that its header's fields are aligned
    // whatever the buffer's address and the region size.
    const uint64_t skip = static_cast<uint64_t>(align_ptr(c->gcl_FixedCursor, kRegionAlignMask) - c->gcl_FixedCursor);
    // The padding is tested before it is subtracted, so the unsigned remainder cannot wrap.
    if (c->gcl_FixedLeft < skip || c->gcl_FixedLeft - skip < need) return nullptr;
    const uint64_t left = c->gcl_FixedLeft - skip;
    *take = std::min(std::max(c->gcl_RegionSize, need), left);
    // The size taken is at least the region size where the buffer allows, and never more than what
    // is left. With a region size of 4096, a need of 5000 and 6000 left take 5000; a need of 100
    // and 3000 left take all 3000.
    auto* r = reinterpret_cast<CulRegion*>(c->gcl_FixedCursor + skip);
    c->gcl_FixedCursor += skip + *take;
    c->gcl_FixedLeft = left - *take;
    r->cr_Blocks = 0;
    return r;
  }
  // A larger need becomes a whole number of region sizes: with 16384, a need of 20000 takes 32768.
  // The caller sets cr_End from the reported take, since only the block count is filled in here.
  if (need < c->gcl_RegionSize) {
    need = c->gcl_RegionSize;
  } else if (!round_up_ok(need, c->gcl_RegionSize, &need)) {
    return nullptr;
  }
  uint32_t blocks = 0;
  auto* r = static_cast<CulRegion*>(gmm_base_take(&c->gcl_Base, std::max(need, c->gcl_Unit), take, &blocks));
  if (r != nullptr) r->cr_Blocks = blocks;
  return r;
}

void give_region(GmmCul* c, CulRegion* r, uint64_t take) {
  if (fixed_variant(c)) return;
  // On a GAM the stored block count decides, so `take` is ignored there. On a GMM `take` is passed
  // on as given.
  const uint64_t bytes = c->gcl_Base.gb_Kind == kGmmBaseGam ? uint64_t{r->cr_Blocks} * c->gcl_Unit : take;
  gmm_base_give(&c->gcl_Base, r, bytes);
}

void* fail(GmmCul* c, uint64_t size, uint32_t channel) {
  GMM_Inst* g = &c->gcl_Gmm;
  if (c->gcl_Minimise != nullptr) {
    // The callback gets a copy of the size. Whatever it writes there, the retry asks for the
    // original size.
    uint64_t wanted = size;
    if (c->gcl_Minimise(c->gcl_MinimiseContext, g, &wanted) != 0) {
      // Both handlers are read after the callback ran, so a change it made is kept. They are
      // cleared during the retry so that a second failure neither calls minimise again nor reports
      // twice, and are put back afterwards.
      GMM_MinimiseFn minimise = c->gcl_Minimise;
      GMM_AllocFailFn alloc_fail = c->gcl_AllocFail;
      c->gcl_Minimise = nullptr;
      c->gcl_AllocFail = nullptr;
      void* again = GMM_alloc(g, size, channel);
      c->gcl_Minimise = minimise;
      c->gcl_AllocFail = alloc_fail;
      if (again != nullptr) return again;
    }
  }
  if (c->gcl_AllocFail != nullptr) c->gcl_AllocFail(c->gcl_AllocFailContext, g);
  return nullptr;
}

void* cul_alloc(GMM_Inst* g, uint64_t size, uint32_t channel) {
  GmmCul* c = cul_of(g);
  const bool fixed = fixed_variant(c);
  // A size equal to the threshold is still carved from a region: with 2048, a request for 2048
  // stays here and 2049 goes to the child.
  if (c->gcl_Child != nullptr && size > c->gcl_Threshold) {
    uint64_t bytes;
    // Space for the words and the worst alignment padding: 3000 bytes with 8-byte alignment ask
    // the child for 3000 + 32 + 7 = 3039. A sum that wraps counts as a failed allocation.
    if (!add_ok(size, kLargeWords + c->gcl_Mask, &bytes)) return fail(c, size, channel);
    auto* child = static_cast<uint8_t*>(GMM_alloc(c->gcl_Child, bytes, 0));
    if (child == nullptr) return fail(c, size, channel);
    return large_block(c, child, size);
  }
  CulRegion* r = slots(c)[c->gcl_Current];
  // Only the current slot is tried. A new region is taken even when another slot would have had
  // room.
  if (room(r) < size) {
    uint64_t need;
    const uint64_t header = fixed ? kGmmCulRegionHeader : kGmmCulRegionHeader + kGmmCulBlockHeader;
    // Enough for header, size word and worst rounding, so the block fits in the fresh region
    // without another test: 100 bytes with 8-byte alignment need 100 + 40 + 7 = 147.
    if (!add_ok(size, header + c->gcl_Mask, &need)) return fail(c, size, channel);
    uint64_t take = 0;
    CulRegion* fresh = take_region(c, need, &take);
    if (fresh == nullptr) return fail(c, size, channel);
    fresh->cr_End = region_start(fresh) + take;
    reset_region(c, fresh);
    // Picks the slot with the least room, the lowest index winning a tie. This may be a slot other
    // than the current one, which then keeps its region.
    uint16_t victim = 0;
    for (uint16_t i = 1; i < c->gcl_SlotCount; ++i)
      if (room(slots(c)[i]) < room(slots(c)[victim])) victim = i;
    CulRegion* old = slots(c)[victim];
    // The link overwrites the cursor, so nothing more can be carved from this region. Its blocks
    // stay usable until free_all_regions runs.
    old->cr_Cursor = reinterpret_cast<uint8_t*>(c->gcl_Retired);
    c->gcl_Retired = old;
    slots(c)[victim] = fresh;
    c->gcl_Current = victim;
    store(c->gcl_Obtained, load(c->gcl_Obtained) + take);
    r = fresh;
  }
  uint8_t* block = r->cr_Cursor;
  if (!fixed) set_size_word(block, size);
  // Leaves space for the next block's size word. A 100-byte block at 0x1028 with 8-byte alignment
  // ends at 0x108c and moves the cursor to 0x1098, so the next size word lies at 0x1090 and the
  // allocated bytes grow by 112.
  move_cursor(c, r, align_ptr(block + size + (fixed ? 0 : kGmmCulBlockHeader), c->gcl_Mask));
  r->cr_Last = block;
  // Moves on after every carved block, so allocations in a row go to different regions. With
  // several slots, several recent blocks can thus be the last of their region and be rolled back.
  c->gcl_Current = static_cast<uint16_t>((c->gcl_Current + 1) % c->gcl_SlotCount);
  return block;
}

void* cul_calloc(GMM_Inst* g, uint64_t size, uint32_t channel) {
  void* p = cul_alloc(g, size, channel);
  // Carved memory may have been used before a roll-back or a free-all, so it has to be cleared
  // here.
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

// The rolling back of a free, whatever the ignore-free flag.
void release(GmmCul* c, uint8_t* block) {
  // The fixed variant has no large blocks, so it goes straight to the last-block test.
  switch (fixed_variant(c) ? Kind::kSmall : kind_of(c, block)) {
    case Kind::kLarge:
      // Unlinked first, because the links lie inside the memory that the child is about to take
      // back.
      unlink_large(c, block);
      GMM_free(c->gcl_Child, child_address(block));
      return;
    case Kind::kSmall: {
      const int slot = last_of_slot(c, block);
      // A block that is not the last of its region stays carved, and its bytes are still counted,
      // until everything is freed.
      if (slot < 0) return;
      CulRegion* r = slots(c)[slot];
      move_cursor(c, r, block);
      // The block before this one is not known, so roll-back goes one step deep: freeing that
      // earlier block next has no effect.
      r->cr_Last = nullptr;
      return;
    }
    case Kind::kForeign:
      return;
  }
}

void cul_free(GMM_Inst* g, void* block) {
  GmmCul* c = cul_of(g);
  // The flag stops explicit frees only. A reallocation to size 0 calls release directly and still
  // rolls back.
  if (block == nullptr || c->gcl_IgnoreFree != 0) return;
  release(c, static_cast<uint8_t*>(block));
}

// Regions at their creation layout: the fixed buffer carved again from its start, or
// the retired regions given back (the instance's region returning to slot 0 first).
void free_all_regions(GmmCul* c) {
  if (fixed_variant(c)) {
    // Carved again exactly as at creation: the same regions in the same places.
    c->gcl_FixedCursor = c->gcl_FixedBuffer;
    c->gcl_FixedLeft = c->gcl_FixedSize;
    // Same sizes and same order as in construct, so each take succeeds and lands where it did
    // then. Regions added later simply turn back into unused buffer.
    for (uint16_t i = 0; i < c->gcl_SlotCount; ++i) {
      uint64_t take = 0;
      CulRegion* r = take_region(c, c->gcl_Mask + kGmmCulRegionHeader, &take);
      if (i != 0) r->cr_End = region_start(r) + take;  // region 0 ends at the instance
      slots(c)[i] = r;
    }
  } else {
    for (CulRegion* r = c->gcl_Retired; r != nullptr;) {
      // Read before the region is given back, since the link is stored in the region itself.
      CulRegion* next = retired_next(r);
      if (r == c->gcl_OwnRegion) {
        // The record lives in this region, so it cannot be given back here. The region now in slot
        // 0 goes instead, and the number of regions in slots stays the same.
        CulRegion* out = slots(c)[0];
        slots(c)[0] = r;
        give_region(c, out, region_span(out));
      } else {
        give_region(c, r, region_span(r));
      }
      r = next;
    }
  }
  c->gcl_Retired = nullptr;
  // Counted anew, since the regions in the slots may differ in size from those made at creation.
  // Region 0 counts up to the record only.
  uint64_t obtained = 0;
  for (uint16_t i = 0; i < c->gcl_SlotCount; ++i) {
    reset_region(c, slots(c)[i]);
    obtained += region_span(slots(c)[i]);
  }
  store(c->gcl_Obtained, obtained);
  c->gcl_Current = 0;
  store(c->gcl_AllocatedBytes, 0);
}

void cul_free_all(GMM_Inst* g) {
  GmmCul* c = cul_of(g);
  free_all_regions(c);
  // The list is dropped whole, without unlinking block by block, because the child frees all its
  // blocks next.
  c->gcl_Large = nullptr;
  if (c->gcl_Child != nullptr) GMM_free_all(c->gcl_Child);
}

// Channels are not told apart here: freeing one of them frees everything.
void cul_free_channel(GMM_Inst* g, uint32_t) { cul_free_all(g); }

void cul_delete(GMM_Inst* g) {
  GmmCul* c = cul_of(g);
  // Nothing was taken from a base, and the buffer belongs to the caller. The record inside it is
  // left as it is.
  if (fixed_variant(c)) return;
  gmm_base_deregister(&c->gcl_Base, &g->gmm_OwnNode);
  // Regions and the child's blocks first, then the child itself.
  cul_free_all(g);
  if (c->gcl_Child != nullptr) {
    GMM_delete(c->gcl_Child);
    c->gcl_Child = nullptr;
  }
  CulRegion* own = c->gcl_OwnRegion;
  const uint64_t own_take = c->gcl_OwnTake;
  // give_region reads base, unit and variant from a record, but the real one lies in the memory
  // being returned. This copy on the stack outlives it.
  GmmCul keep_base{};
  keep_base.gcl_Base = c->gcl_Base;
  keep_base.gcl_Unit = c->gcl_Unit;
  keep_base.gcl_Variant = c->gcl_Variant;
  // After cul_free_all the record's region is back in slot 0 and the retired list is empty, so
  // this loop reaches every other region.
  for (uint16_t i = 0; i < c->gcl_SlotCount; ++i)
    if (slots(c)[i] != own) give_region(c, slots(c)[i], region_span(slots(c)[i]));
  // The record goes with its region, last.
  give_region(&keep_base, own, own_take);
}

void cul_truncate(GMM_Inst* g, void* block, uint64_t new_size) {
  GmmCul* c = cul_of(g);
  auto* b = static_cast<uint8_t*>(block);
  if (b == nullptr) return;
  if (fixed_variant(c)) {
    const int slot = last_of_slot(c, b);
    if (slot < 0) return;
    CulRegion* r = slots(c)[slot];
    // No size is stored in a fixed buffer, so the cursor is the only bound: a new end at or past
    // it changes nothing, and a block that is not the last cannot shrink.
    uint8_t* to = align_ptr(b + new_size, c->gcl_Mask);
    if (to < r->cr_Cursor) move_cursor(c, r, to);
    return;
  }
  switch (kind_of(c, b)) {
    case Kind::kLarge: {
      // Kept large: never below threshold + 1 bytes of payload.
      const uint64_t keep = std::max(new_size, c->gcl_Threshold + 1);
      uint64_t bytes;
      if (new_size < size_word(b) && add_ok(keep, kLargeWords + c->gcl_Mask, &bytes))
        GMM_truncate(c->gcl_Child, child_address(b), bytes);
      return;
    }
    case Kind::kSmall: {
      if (new_size >= size_word(b)) return;
      const int slot = last_of_slot(c, b);
      // Only the last block of a slot's region gives bytes back. Any other block just gets a
      // smaller size word.
      if (slot >= 0) move_cursor(c, slots(c)[slot], align_ptr(b + new_size + kGmmCulBlockHeader, c->gcl_Mask));
      set_size_word(b, new_size);
      return;
    }
    case Kind::kForeign:
      return;
  }
}

// Bytes from p to the end of the region that holds it.
uint64_t rest_of_region(GmmCul* c, uint8_t* p) {
  CulRegion* r = region_of(c, p);
  return r == nullptr ? 0 : static_cast<uint64_t>(r->cr_End - p);
}

// Works without knowing the old size, since fixed buffers store none. A block that is last in its
// slot is resized in place if the region has room; otherwise a new block is carved and a bounded
// number of bytes is copied.
void* realloc_fixed(GmmCul* c, uint8_t* b, uint64_t new_size) {
  const int slot = last_of_slot(c, b);
  if (new_size == 0) {
    if (slot >= 0) {
      move_cursor(c, slots(c)[slot], b);
      slots(c)[slot]->cr_Last = nullptr;
    }
    return nullptr;
  }
  if (region_of(c, b) == nullptr) return fail(c, new_size, 0);
  if (slot >= 0) {
    CulRegion* r = slots(c)[slot];
    // Measured from the block's start, so it covers growing and shrinking alike.
    if (new_size <= static_cast<uint64_t>(r->cr_End - b)) {
      move_cursor(c, r, align_ptr(b + new_size, c->gcl_Mask));
      return b;
    }
  }
  const uint64_t rest = rest_of_region(c, b);
  auto* moved = static_cast<uint8_t*>(cul_alloc(&c->gcl_Gmm, new_size, 0));
  if (moved == nullptr) return nullptr;
  // The old size is unknown, so the copy is held to bytes that surely belong to the old region.
  uint64_t n = std::min(new_size, rest);
  // When the new block lies higher, the old one must end before it. With the old block at offset
  // 32, the new one at 96 and 200 bytes wanted, 64 are copied; more would read the new block
  // itself.
  if (moved > b) n = std::min<uint64_t>(n, static_cast<uint64_t>(moved - b));
  std::memmove(moved, b, n);
  return moved;
}

void* cul_realloc(GMM_Inst* g, void* block, uint64_t new_size) {
  GmmCul* c = cul_of(g);
  auto* b = static_cast<uint8_t*>(block);
  if (b == nullptr) return new_size == 0 ? nullptr : cul_alloc(g, new_size, 0);
  if (fixed_variant(c)) return realloc_fixed(c, b, new_size);
  const Kind kind = kind_of(c, b);
  if (kind == Kind::kForeign) return new_size == 0 ? nullptr : fail(c, new_size, 0);
  if (new_size == 0) {
    // Calls release rather than cul_free, so the ignore-free flag does not hold it back.
    release(c, b);
    return nullptr;
  }
  if (kind == Kind::kLarge) {
    uint8_t* child = child_address(b);
    if (new_size <= c->gcl_Threshold) {
      // The new block comes first and the old one is freed after the copy, so a failed allocation
      // leaves the old block as it was.
      auto* moved = static_cast<uint8_t*>(cul_alloc(g, new_size, 0));
      if (moved == nullptr) return nullptr;
      std::memcpy(moved, b, std::min(new_size, size_word(b)));
      unlink_large(c, b);
      GMM_free(c->gcl_Child, child);
      return moved;
    }
    uint64_t bytes;
    // Tested before the block leaves the list, so a size that wraps fails with the list unchanged.
    if (!add_ok(new_size, kLargeWords + c->gcl_Mask, &bytes)) return fail(c, new_size, 0);
    // Offset and size are saved now, because after the child's realloc the old address may no
    // longer be readable.
    const uint64_t old_offset = static_cast<uint64_t>(b - child);
    const uint64_t old_size = size_word(b);
    // Out of the list while the child moves it; back in (where it now is) either way.
    unlink_large(c, b);
    auto* grown = static_cast<uint8_t*>(GMM_realloc(c->gcl_Child, child, bytes));
    if (grown == nullptr) {
      // The child kept the block in place, so its words are still there. It goes back in at the
      // head of the list.
      link_large(c, b);
      return nullptr;
    }
    uint8_t* moved = align_ptr(grown + kLargeWords, c->gcl_Mask);
    // A child that keeps the alignment keeps the offset; otherwise the bytes follow.
    if (static_cast<uint64_t>(moved - grown) != old_offset)
      std::memmove(moved, grown + old_offset, std::min(old_size, new_size));
    // Has to follow the move. With 64-byte alignment, a child block going from 0x1010 to 0x2000
    // changes the offset from 0x30 to 0x40; the payload starts at 0x2030, where the new words are
    // about to be written.
    return large_block(c, grown, new_size);
  }
  const uint64_t old_size = size_word(b);
  // A small block that grows past the threshold skips this part, and cul_alloc below sends it to
  // the child. Without a child every size is handled here.
  if (new_size <= c->gcl_Threshold || c->gcl_Child == nullptr) {
    const int slot = last_of_slot(c, b);
    // Last in its slot, so the cursor can follow the new end, up to the end of the region.
    if (slot >= 0) {
      CulRegion* r = slots(c)[slot];
      if (new_size <= old_size || new_size <= static_cast<uint64_t>(r->cr_End - b)) {
        move_cursor(c, r, align_ptr(b + new_size + kGmmCulBlockHeader, c->gcl_Mask));
        set_size_word(b, new_size);
        return b;
      }
    } else if (new_size <= old_size) {
      // Later blocks or a retired region pin the space, so shrinking changes the recorded size and
      // gives no bytes back.
      set_size_word(b, new_size);
      return b;
    }
  }
  auto* moved = static_cast<uint8_t*>(cul_alloc(g, new_size, 0));
  if (moved == nullptr) return nullptr;
  // The old block is not released: it stays carved and counted until everything is freed.
  std::memcpy(moved, b, std::min(old_size, new_size));
  return moved;
}

uint64_t cul_alloc_size(GMM_Inst* g, void* block) {
  GmmCul* c = cul_of(g);
  auto* b = static_cast<uint8_t*>(block);
  // Fixed buffers hold no size words, so 0 is the only answer there.
  if (b == nullptr || fixed_variant(c)) return 0;
  switch (kind_of(c, b)) {
    case Kind::kSmall: return size_word(b);
    // Asks the child about its own block, not the size word, so the answer is the child's view of
    // it.
    case Kind::kLarge: return GMM_alloc_size(c->gcl_Child, child_address(b));
    case Kind::kForeign: return 0;
  }
  return 0;
}

uint64_t cul_peak(GMM_Inst* g) {
  GmmCul* c = cul_of(g);
  // The two peaks may have been reached at different times, so the sum can be higher than the
  // combined use ever was.
  return load(c->gcl_PeakMem) + (c->gcl_Child != nullptr ? GMM_peak_alloc_count(c->gcl_Child) : 0);
}
uint64_t cul_watermark(GMM_Inst* g) {
  GmmCul* c = cul_of(g);
  return load(c->gcl_Watermark) + (c->gcl_Child != nullptr ? GMM_watermark_alloc_count(c->gcl_Child) : 0);
}
void cul_reset_watermark(GMM_Inst* g) {
  GmmCul* c = cul_of(g);
  // Starts again from the current use, not from 0, so the watermark does not fall below what is
  // carved now.
  store(c->gcl_Watermark, load(c->gcl_AllocatedBytes));
  if (c->gcl_Child != nullptr) GMM_reset_watermark(c->gcl_Child);
}

bool cul_is_ptr_valid(GMM_Inst* g, const void* address) {
  GmmCul* c = cul_of(g);
  const auto* p = static_cast<const uint8_t*>(address);
  // A region answers for any address after its header, carved or not, while a large block is
  // recognised by its start address alone.
  return region_of(c, p) != nullptr || is_large(c, p);
}
bool cul_is_ptr_in_chan(GMM_Inst* g, uint32_t, const void* address) { return cul_is_ptr_valid(g, address); }

bool cul_integrity_check(GMM_Inst* g) {
  GmmCul* c = cul_of(g);
  // move_cursor raises the peak whenever the allocated bytes grow, so a higher allocated count
  // means the counters were damaged. Blocks and region headers are not examined.
  if (load(c->gcl_AllocatedBytes) > load(c->gcl_PeakMem)) {
    gmm_print_fail("cul->gcl_AllocatedBytes <= cul->gcl_PeakMem", __FILE__, kCheckLine,
                   "gmm_cul_debug_integrity_check", kCheckId, kCheckRevision);
    return false;
  }
  return c->gcl_Child == nullptr || GMM_integrity_check(c->gcl_Child);
}

void cul_cur_alloc_cnt(GMM_Inst* g, uint64_t* usage, uint64_t* obtained) {
  GmmCul* c = cul_of(g);
  uint64_t child_usage = 0, child_obtained = 0;
  if (c->gcl_Child != nullptr) GMM_current_alloc_count(c->gcl_Child, &child_usage, &child_obtained);
  // Either result pointer may be null. The child's counts are added, so the totals cover small and
  // large blocks together.
  if (usage != nullptr) *usage = load(c->gcl_AllocatedBytes) + child_usage;
  if (obtained != nullptr) *obtained = load(c->gcl_Obtained) + child_obtained;
}
void cul_cur_chan_alloc_cnt(GMM_Inst* g, uint32_t, uint64_t* usage, uint64_t* obtained) {
  cul_cur_alloc_cnt(g, usage, obtained);
}

bool cul_register_minimise(GMM_Inst* g, GMM_MinimiseFn fn, void* context) {
  // A null function switches the callback off, since fail tests for it before calling.
  cul_of(g)->gcl_Minimise = fn;
  cul_of(g)->gcl_MinimiseContext = context;
  return true;
}
bool cul_register_alloc_fail(GMM_Inst* g, GMM_AllocFailFn fn, void* context) {
  cul_of(g)->gcl_AllocFail = fn;
  cul_of(g)->gcl_AllocFailContext = context;
  return true;
}
bool cul_forward_query(GMM_Inst* g, uint64_t value, uint8_t flag) {
  return gmm_base_forward_query(&cul_of(g)->gcl_Base, value, flag);
}
bool cul_forward_call(GMM_Inst* g, uint64_t value) { return gmm_base_forward_call(&cul_of(g)->gcl_Base, value); }
void cul_no_free(GMM_Inst*, void*) {}

// ---- construction -----------------------------------------------------------------------

struct Plan {
  uint32_t variant;
  uint16_t slots;
  uint64_t align;
  uint64_t threshold;
  uint8_t ignore_free;
  const char* name;
  uint64_t instance;
  uint64_t minimum;
  uint64_t region;
  // For the GAM variant this is an input, the block size that regions are rounded to. plan
  // overwrites it for the other two.
  uint64_t unit;
  GmmBase base;
  uint8_t* buffer;
  uint64_t buffer_size;
};

// Region and unit as the variant computes them; false when the configuration cannot work.
bool plan(uint32_t variant, uint64_t config_region, uint64_t alignment, uint16_t slots, Plan* p) {
  p->variant = variant;
  p->slots = slots;
  p->align = alignment == 0 ? 1 : alignment;
  // A power of two shares no bit with itself minus one: 8 & 7 is 0, while 24 & 23 is 16 and is
  // refused.
  if (slots == 0 || (p->align & (p->align - 1)) != 0) return false;
  p->instance = record_size(slots);
  // The record and one region header must fit, since the first region holds both.
  p->minimum = p->instance + kGmmCulRegionHeader;
  uint64_t r = config_region;
  if (variant == kCulGam) {
    if (p->unit == 0) return false;
    if (r == 0) r = p->unit;
    // A region size that is too small grows to a multiple of itself: a setting of 200 with a
    // minimum of 500 becomes 600. It is then rounded up to whole GAM blocks.
    if (r < p->minimum && !round_up_ok(p->minimum, r, &r)) return false;
    if (!round_up_ok(r, p->unit, &r)) return false;
    p->region = std::max(r, p->minimum);
    return true;
  }
  if (r == 0) r = kDefaultRegion;
  if (r < p->minimum && !round_up_ok(p->minimum, r, &r)) return false;
  if (variant == kCulGmm) {
    p->region = r;
    p->unit = r;
    return true;
  }
  // The buffer is shared evenly, so a region may be smaller than configured: 40000 bytes in 4
  // slots allow 10000 each, even when 16384 was asked for.
  const uint64_t per_region = p->buffer_size / slots;
  if (p->minimum > per_region) return false;
  p->region = std::min(r, per_region);
  p->unit = 0;
  return true;
}

GMM_Inst* construct(Plan& p) {
  // The first region holds the record at its end.
  GmmCul probe{};
  // Stands in for the real record, which has no place until the first region is taken. It carries
  // the fields that take_region and give_region read.
  probe.gcl_Variant = p.variant;
  probe.gcl_Base = p.base;
  probe.gcl_Unit = p.unit;
  probe.gcl_RegionSize = p.region;
  probe.gcl_Align = p.align;
  probe.gcl_Mask = p.align - 1;
  probe.gcl_FixedCursor = p.buffer;
  probe.gcl_FixedLeft = p.buffer_size;
  const uint64_t header = p.variant == kCulFixed ? kGmmCulRegionHeader : kGmmCulRegionHeader + kGmmCulBlockHeader;
  uint64_t need = 0;
  if (!add_ok(p.align - 1, header, &need)) return nullptr;
  uint64_t take0 = 0;
  CulRegion* first = take_region(&probe, need, &take0);
  if (first == nullptr) return nullptr;
  // At the region's end rounded down to 16: every field of the record aligned.
  const uintptr_t end0 = reinterpret_cast<uintptr_t>(first) + take0;
  const uintptr_t at = (end0 - p.instance) & ~uintptr_t{kRecordAlignment - 1};
  // Refuses a region in which the record would not fit or would overlap the region header. The
  // record goes in only after this test.
  if (take0 < p.instance || at < reinterpret_cast<uintptr_t>(first) + kGmmCulRegionHeader) {
    give_region(&probe, first, take0);
    return nullptr;
  }
  // Clears the slot pointers past the declared end too, which the construction on the next line
  // does not reach.
  std::memset(reinterpret_cast<void*>(at), 0, p.instance);
  auto* c = new (reinterpret_cast<void*>(at)) GmmCul{};
  c->gcl_Variant = p.variant;
  c->gcl_Base = p.base;
  c->gcl_Unit = p.unit;
  c->gcl_RegionSize = p.region;
  c->gcl_Align = p.align;
  c->gcl_Mask = p.align - 1;
  c->gcl_FixedBuffer = p.buffer;
  c->gcl_FixedSize = p.buffer_size;
  // Carries on from where the probe stopped, so the next region starts after the first one.
  c->gcl_FixedCursor = probe.gcl_FixedCursor;
  c->gcl_FixedLeft = probe.gcl_FixedLeft;
  c->gcl_SlotCount = p.slots;
  c->gcl_IgnoreFree = p.ignore_free;
  c->gcl_Threshold = p.variant == kCulFixed ? kGmmCulNoThreshold : p.threshold;
  c->gcl_OwnRegion = first;
  c->gcl_OwnTake = take0;
  // Blocks end where the record begins, which keeps carving from running into it.
  first->cr_End = reinterpret_cast<uint8_t*>(at);
  reset_region(c, first);
  slots(c)[0] = first;
  const char* name = p.name != nullptr ? p.name : "";
  // Copies at most 31 characters into the record, so the configuration's string is not needed for
  // gcl_Name afterwards.
  const size_t n = std::min(std::strlen(name), kNameChars);
  std::memcpy(c->gcl_Name, name, n);
  c->gcl_Name[n] = '\0';
  // What is taken before a failure goes back: regions newest first, the record's last.
  auto undo = [&](uint16_t made) {
    if (c->gcl_Child != nullptr) GMM_delete(c->gcl_Child);
    // `made` counts the filled slots, the first included: a failure at slot 3 gives back regions 2
    // and 1 here. The first goes through the probe, because it contains `c`.
    for (uint16_t i = made; i > 1; --i) give_region(c, slots(c)[i - 1], region_span(slots(c)[i - 1]));
    give_region(&probe, first, take0);
    return nullptr;
  };
  if (p.variant != kCulFixed && p.threshold != kGmmCulNoThreshold) {
    char child_name[32];
    GUT_snprintf(child_name, sizeof child_name, "Large Cyclic %s", name);
    GMM_MuConfig m{};
    // The child draws on the same base and channel as the regions, with the region size as its own
    // block size.
    m.gmc_Base = p.base.gb_Allocator;
    m.gmc_BaseChannel = p.base.gb_Channel;
    m.gmc_ChannelCount = 1;
    m.gmc_BaseBlockSize = p.region;
    m.gmc_Alignment = p.align;
    m.gmc_Name = child_name;
    c->gcl_Child = p.variant == kCulGam ? GMM_mu_create(&m) : GMM_mu_create_on_gmm(&m);
    if (c->gcl_Child == nullptr) return undo(1);
  }
  uint64_t obtained = region_span(first);
  for (uint16_t i = 1; i < p.slots; ++i) {
    uint64_t take = 0;
    CulRegion* r = take_region(c, need, &take);
    if (r == nullptr) return undo(i);
    r->cr_End = region_start(r) + take;
    reset_region(c, r);
    slots(c)[i] = r;
    // Region 0 was counted without the record, but the others count in full.
    obtained += take;
  }
  store(c->gcl_Obtained, obtained);
  c->gcl_InitialObtained = obtained;
  GMM_Inst* g = &c->gcl_Gmm;
  gmm_instance_init(g, kKindTag, c->gcl_Name, nullptr, 1, c, cul_delete, cul_register_minimise,
                    cul_register_alloc_fail, cul_forward_query, cul_forward_call, gmm_ut_negate_flag, cul_alloc,
                    p.ignore_free != 0 ? cul_no_free : cul_free, cul_free_channel, cul_free_all, cul_calloc,
                    cul_realloc, cul_alloc_size, cul_truncate, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_set_info, cul_peak, cul_watermark, cul_reset_watermark, cul_is_ptr_valid,
                    cul_is_ptr_in_chan, cul_integrity_check, cul_cur_alloc_cnt, cul_cur_chan_alloc_cnt,
                    gmm_ut_total_reserved_none, gmm_ut_reserve_info_none, gmm_RegisterChild,
                    gmm_DeRegisterChild);
  // Comes last, when nothing can fail any more, so undo has no registration to take back.
  gmm_base_register(&c->gcl_Base, &g->gmm_OwnNode);
  return g;
}

bool plan_on_base(const GMM_CulConfig* config, uint32_t variant, Plan* p, uint64_t given_unit) {
  if (config == nullptr) return false;
  *p = Plan{};
  p->threshold = config->gcc_Threshold;
  p->ignore_free = config->gcc_IgnoreFree;
  p->name = config->gcc_Name;
  // A missing base is accepted here so that sizes can be worked out without an allocator. The
  // create functions refuse it before they get this far.
  if (config->gcc_Base != nullptr) {
    if (!gmm_base_init(&p->base, config->gcc_Base, variant == kCulGam ? kGmmBaseGam : kGmmBaseGmm,
                       config->gcc_BaseChannel))
      return false;
    p->unit = p->base.gb_Unit;
  } else {
    p->unit = given_unit;
  }
  return plan(variant, config->gcc_RegionSize, config->gcc_Alignment, config->gcc_Slots, p);
}

bool plan_fixed(const GMM_CulFixedConfig* config, Plan* p) {
  if (config == nullptr) return false;
  *p = Plan{};
  p->ignore_free = config->gcf_IgnoreFree;
  p->name = config->gcf_Name;
  p->buffer = static_cast<uint8_t*>(config->gcf_Buffer);
  p->buffer_size = config->gcf_BufferSize;
  p->base = GmmBase{nullptr, kGmmBaseNone, 0, 0};
  p->threshold = kGmmCulNoThreshold;
  // The buffer address is not needed for planning, so a size query works with a buffer size alone.
  return plan(kCulFixed, config->gcf_RegionSize, config->gcf_Alignment, config->gcf_Slots, p);
}

void report(const Plan& p, uint64_t* minimum_region, uint64_t* region_header, uint64_t* block_header,
            uint64_t* region, uint64_t* unit) {
  if (minimum_region != nullptr) *minimum_region = p.minimum;
  if (region_header != nullptr) *region_header = kGmmCulRegionHeader;
  if (block_header != nullptr) *block_header = p.variant == kCulFixed ? 0 : kGmmCulBlockHeader;
  if (region != nullptr) *region = p.region;
  if (unit != nullptr) *unit = p.unit;
}

}  // namespace

void GMM_cul_config_defaults(GMM_CulConfig* config) {
  *config = GMM_CulConfig{0, kDefaultAlignment, kDefaultSlots, kDefaultThreshold, 0, "", nullptr, 0};
}

void GMM_cul_fixed_config_defaults(GMM_CulFixedConfig* config) {
  *config = GMM_CulFixedConfig{0, kDefaultAlignment, kDefaultSlots, 0, "", nullptr, 0};
}

uint64_t GMM_cul_instance_size(uint16_t slots) { return record_size(slots); }

GMM_Inst* GMM_cul_create(const GMM_CulConfig* config) {
  Plan p;
  if (config == nullptr || config->gcc_Base == nullptr || !plan_on_base(config, kCulGam, &p, 0)) return nullptr;
  return construct(p);
}

GMM_Inst* GMM_cul_create_on_gmm(const GMM_CulConfig* config) {
  Plan p;
  if (config == nullptr || config->gcc_Base == nullptr || !plan_on_base(config, kCulGmm, &p, 0)) return nullptr;
  return construct(p);
}

GMM_Inst* GMM_cul_create_on_fixed(const GMM_CulFixedConfig* config) {
  Plan p;
  // The null test matters here because plan looks only at the buffer's size.
  if (!plan_fixed(config, &p) || p.buffer == nullptr) return nullptr;
  return construct(p);
}

bool GMM_cul_size_query(const GMM_CulConfig* config, uint64_t* minimum_region, uint64_t* region_header,
                        uint64_t* block_header, uint64_t* region, uint64_t* unit) {
  Plan p;
  // `unit` is read as well as written: without a base it supplies the block size, and a null
  // pointer or 0 makes the query fail. With a base, the base's own block size is used instead.
  if (!plan_on_base(config, kCulGam, &p, unit != nullptr ? *unit : 0)) return false;
  report(p, minimum_region, region_header, block_header, region, unit);
  return true;
}

bool GMM_cul_size_query_gmm(const GMM_CulConfig* config, uint64_t* minimum_region, uint64_t* region_header,
                            uint64_t* block_header, uint64_t* region, uint64_t* unit) {
  Plan p;
  if (!plan_on_base(config, kCulGmm, &p, 0)) return false;
  report(p, minimum_region, region_header, block_header, region, unit);
  return true;
}

bool GMM_cul_size_query_fixed(const GMM_CulFixedConfig* config, uint64_t* minimum_region,
                              uint64_t* region_header, uint64_t* block_header, uint64_t* region,
                              uint64_t* unit) {
  Plan p;
  if (!plan_fixed(config, &p)) return false;
  report(p, minimum_region, region_header, block_header, region, unit);
  return true;
}
