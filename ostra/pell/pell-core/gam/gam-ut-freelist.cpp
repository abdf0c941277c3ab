/*
 * Keeps free byte ranges in two skip lists over the same nodes, one sorted by address for joining
 * neighbours and one by size for best fit. In the first form a node's header sits at the start of
 * the free range itself; in the second, nodes come from callbacks and the memory described is not
 * touched. The state lives in the GAM_FreeList, and each call builds a light view object over it.
 * A list must be used only with the functions of the form it was initialised for, apart from the
 * integrity check. Nothing here takes a lock.
 */
#include "ostra/pell/pell-core/gam/gam-ut-freelist.h"

#include <algorithm>

#include "ostra/pell/pell-core/gam/gam-skiplist.h"
#include "ostra/pell/pell-core/gam/gam-ut-fail.h"
#include "ostra/pell/pell-core/gos/gos.h"

namespace {

using GamList = skl::List<kGamFreeNodeBase>;

// Each further level with probability 8191 / 32768.
constexpr int kLevelThreshold = 8191;
constexpr uint64_t kNodeBytes0 = GamList::node_bytes(0);
constexpr int kCheckId = 446;
constexpr const char* kCheckRevision = "$Revision: 17720 $";

// The head begins with the same size, address and link pairs as a node, so it can stand as the
// predecessor at each level.
GamList view(GAM_FreeList* list) {
  return GamList{reinterpret_cast<uint8_t*>(&list->gfl_Head), &list->gfl_TopLevel};
}

// Highest level whose links fit in a range of this size: 80 bytes give (80 - 32) / 16 = 3, while
// 1000 bytes are capped at skl::kMaxLevel.
int level_room(uint64_t bytes) {
  return bytes < kNodeBytes0 ? 0
                             : static_cast<int>(std::min<uint64_t>((bytes - kNodeBytes0) / 16, skl::kMaxLevel));
}

int choose_level(const GAM_FreeList* list, uint64_t bytes) {
  int cap = std::min(level_room(bytes), list->gfl_LevelCap);
  int level = 0;
  while (level < cap && GOS_rand() < kLevelThreshold) ++level;
  return level;
}

// Least a remainder must hold to stay listed under a header of this level: level 5 needs 32 + 5 *
// 16 = 112 bytes, level 3 or lower needs 80.
uint64_t keep_bytes(int level) { return std::max<uint64_t>(GamList::node_bytes(level), kGamFreeMinRange); }

// Moves the header of a node out of size order up by `by` bytes, shrinking it.
uint8_t* move_up(const GamList& l, uint8_t* n, uint64_t by, int level) {
  skl::Preds pa;
  l.find_addr(n, pa);
  // Read before the move, because the new header can overlap the old one when `by` is smaller than
  // the header.
  uint64_t size = GamList::size(n);
  uint8_t* moved = GamList::move_node(n, n + by, level, pa);
  GamList::set_size(moved, size - by);
  l.link_size_of(moved, level);
  return moved;
}

}  // namespace

void gam_ut_freelist_init(GAM_FreeList* list) {
  *list = GAM_FreeList{};
  list->gfl_LevelCap = skl::kMaxLevel;
}

// Affects only levels drawn later, so it belongs before the first insert. With 80 bytes the cap is
// 3, and keep_bytes is then 80 for every node.
void gam_ut_freelist_limit_nodes(GAM_FreeList* list, uint64_t bytes) {
  list->gfl_LevelCap = level_room(bytes);
}

void* gam_ut_freelist_take(GAM_FreeList* list, uint64_t bytes) {
  GamList l = view(list);
  uint64_t request = std::max(bytes, kGamFreeMinRange);
  skl::Preds ps;
  uint8_t* n = l.best_fit(request, ps);
  if (n == nullptr) return nullptr;
  int level = l.unlink_size(n, ps);
  // A request of 100 on a level 5 node leaves the upper part listed from 212 bytes on; a range of
  // 211 is handed out whole.
  if (GamList::size(n) >= request + keep_bytes(level)) {
    move_up(l, n, request, level);
  } else {
    l.unlink_addr_of(n);
  }
  return n;
}

void* gam_ut_freelist_insert(GAM_FreeList* list, void* address, uint64_t bytes) {
  return view(list).insert_joined(static_cast<uint8_t*>(address), bytes,
                                  [list](uint64_t n) { return choose_level(list, n); });
}

void gam_ut_freelist_remove(GAM_FreeList* list, void* node) {
  view(list).remove(static_cast<uint8_t*>(node));
}

void* gam_ut_freelist_take_at(GAM_FreeList* list, uint64_t bytes, void* address) {
  GamList l = view(list);
  uint8_t* a = static_cast<uint8_t*>(address);
  skl::Preds pa;
  l.find_addr(a, pa);
  uint8_t* n = pa[0];
  // pa[0] is the last node below the address. When it ends too early, only the next one, which may
  // start exactly at the address, can hold the block.
  if (n == l.head || skl::below(n + GamList::size(n), a)) n = GamList::next_a(pa[0], 0);
  if (n == nullptr || skl::below(a, n) || skl::below(n + GamList::size(n), a + bytes)) return nullptr;
  // Worked out before the leftovers go back, since inserting writes headers into the range.
  uint8_t* end = n + GamList::size(n);
  l.remove(n);
  // Taking 200 bytes at 1050 from the range 1000 to 1400 leaves 50 below, which are dropped, and
  // 150 above, which are inserted again.
  uint64_t before = static_cast<uint64_t>(a - n);
  uint64_t after = static_cast<uint64_t>(end - (a + bytes));
  if (before >= kGamFreeMinRange) gam_ut_freelist_insert(list, n, before);
  if (after >= kGamFreeMinRange) gam_ut_freelist_insert(list, a + bytes, after);
  return a;
}

// Growth draws only on the free range that starts right where the block ends, so the block never
// moves. Its size word then tells what the block really holds, which can be more than was asked.
void* gam_ut_freelist_resize(GAM_FreeList* list, void* block, uint64_t old_bytes,
                             uint64_t new_bytes) {
  GamList l = view(list);
  uint8_t* b = static_cast<uint8_t*>(block);
  new_bytes = std::max(new_bytes, kGamFreeMinRange);
  if (new_bytes > old_bytes) {
    uint64_t growth = new_bytes - old_bytes;
    skl::Preds pa;
    l.find_addr(b + old_bytes, pa);
    uint8_t* n = GamList::next_a(pa[0], 0);
    if (n != b + old_bytes || GamList::size(n) < growth) return nullptr;
    int level = l.unlink_size_of(n);
    uint64_t size = GamList::size(n);
    if (size >= growth + keep_bytes(level)) {
      move_up(l, n, growth, level);
      skl::store_u64(b, new_bytes);
    } else {
      // pa still holds, as only size-order links have changed since find_addr. The block swallows
      // the whole neighbour: growing by 100 into a level 0 range of 150 adds all 150.
      l.unlink_addr(n, pa);
      l.lower_top();
      skl::store_u64(b, old_bytes + size);
    }
    return block;
  }
  // A shrink by 80 bytes or less does nothing: 240 to 160 leaves the block and its size word as
  // they were, while 240 to 159 gives 81 bytes back.
  if (new_bytes + kGamFreeMinRange >= old_bytes) return block;
  gam_ut_freelist_insert(list, b + new_bytes, old_bytes - new_bytes);
  skl::store_u64(b, new_bytes);
  return block;
}

void gam_ut_freelist_largest(GAM_FreeList* list, uint64_t* usable, uint64_t* limit) {
  if (usable == nullptr) return;
  uint64_t size = gam_ut_freelist_largest_range(list);
  *usable = size > 8 ? (size - 8) & ~uint64_t{7} : 0;
  if (limit != nullptr) *limit = kGamFreeLargestLimit;
}

uint64_t gam_ut_freelist_largest_range(GAM_FreeList* list) {
  return GamList::size(view(list).largest());
}

// ---- external form ----------------------------------------------------------------------

namespace {

using ExtList = skl::List<kGamFreeNodeBase, true>;
// 272 is 32 + 15 * 16, which fixes the top level at 15 and matches the 16 link pairs of
// GAM_FreeHead.
static_assert(ExtList::node_bytes(0) == 32 && ExtList::node_bytes(skl::kMaxLevel) == 272);

ExtList ext_view(GAM_FreeList* list) {
  return ExtList{reinterpret_cast<uint8_t*>(&list->gfl_Head), &list->gfl_TopLevel};
}

// The external form's level: the same draws, capped only by the list's own limit.
int ext_level() {
  int level = 0;
  while (level < skl::kMaxLevel && GOS_rand() < kLevelThreshold) ++level;
  return level;
}

uint8_t* range_of(const uint8_t* n) { return const_cast<uint8_t*>(ExtList::key(n)); }
uint8_t* range_end(const uint8_t* n) { return range_of(n) + ExtList::size(n); }

// A new node of a drawn level for [a, a + bytes), linked in both orders; null when the
// callback refuses.
uint8_t* ext_new_node(GAM_FreeList* list, uint8_t* a, uint64_t bytes) {
  ExtList l = ext_view(list);
  int level = ext_level();
  skl::Preds pa, ps;
  // These predecessors are held across the node_alloc call below, so that callback must not change
  // this list.
  l.find_addr(a, pa);
  l.find_size(bytes, a, ps);
  // The level is settled before the node is asked for, so that it gets its real size.
  int granted = level > *l.top ? *l.top + 1 : level;
  // A level of 5 drawn while the top is 2 is cut to 3, so 32 + 3 * 16 = 80 bytes are asked for.
  auto* n = static_cast<uint8_t*>(list->gfl_NodeAlloc(list->gfl_Context, ExtList::node_bytes(granted)));
  if (n == nullptr) return nullptr;
  // The top level is raised only once the node is in hand, so a refusal leaves the list as it was.
  granted = l.grow_top(granted, pa, ps);
  ExtList::set_size(n, bytes);
  ExtList::set_key(n, a);
  ExtList::link_addr(n, granted, pa);
  ExtList::link_size(n, granted, ps);
  return n;
}

// Removes a node from both orders and hands it back.
void ext_drop(GAM_FreeList* list, uint8_t* n) {
  ext_view(list).remove(n);
  list->gfl_NodeFree(list->gfl_Context, n);
}

// Gives a node a new range, moving it in size order; its address-order place stays,
// which the caller guarantees by moving the range only within its own free gap.
void ext_reshape(GAM_FreeList* list, uint8_t* n, uint8_t* a, uint64_t bytes) {
  ExtList l = ext_view(list);
  // The old size and address give the node its place in size order, so it is unlinked before
  // either changes.
  int level = l.unlink_size_of(n);
  ExtList::set_key(n, a);
  ExtList::set_size(n, bytes);
  l.link_size_of(n, level);
}

}  // namespace

void gam_ut_freelist_init_external(GAM_FreeList* list, GAM_FreeNodeAlloc node_alloc, GAM_FreeNodeFree node_free,
                                   void* context) {
  // This clears the callbacks as well, so it has to come before they are set. A non-null
  // gfl_NodeAlloc is what marks the external form later.
  gam_ut_freelist_init(list);
  list->gfl_NodeAlloc = node_alloc;
  list->gfl_NodeFree = node_free;
  list->gfl_Context = context;
}

void* gam_ut_freelist_ext_take(GAM_FreeList* list, uint64_t bytes) {
  if (bytes == 0) return nullptr;
  ExtList l = ext_view(list);
  skl::Preds ps;
  uint8_t* n = l.best_fit(bytes, ps);
  if (n == nullptr) return nullptr;
  // Read now, because the node may be handed back below. Taking 100 from a range of 300 at 1000
  // returns 1000 and leaves 200 at 1100.
  uint8_t* a = range_of(n);
  if (ExtList::size(n) == bytes) {
    ext_drop(list, n);
  } else {
    ext_reshape(list, n, a + bytes, ExtList::size(n) - bytes);
  }
  return a;
}

void* gam_ut_freelist_ext_insert(GAM_FreeList* list, void* address, uint64_t bytes) {
  if (bytes == 0) return nullptr;
  ExtList l = ext_view(list);
  auto* a = static_cast<uint8_t*>(address);
  skl::Preds pa;
  const ExtList::Joins j = l.joins(a, bytes, pa);
  if (j.with_lower) {
    // Filling the gap between two ranges needs no new node: 256 + 128 + 64 bytes end up as 448
    // under the lower node. The upper size is added before its node is handed back.
    uint64_t grown = ExtList::size(j.lower) + bytes;
    if (j.with_upper) {
      grown += ExtList::size(j.upper);
      ext_drop(list, j.upper);
    }
    l.grow(j.lower, grown);
    return j.lower;
  }
  if (j.with_upper) {
    ext_reshape(list, j.upper, a, bytes + ExtList::size(j.upper));
    return j.upper;
  }
  return ext_new_node(list, a, bytes);
}

void* gam_ut_freelist_ext_take_at(GAM_FreeList* list, uint64_t bytes, void* address) {
  ExtList l = ext_view(list);
  auto* a = static_cast<uint8_t*>(address);
  // The second test refuses a range that wraps past the end of the address space.
  if (bytes == 0 || a + bytes < a) return nullptr;
  skl::Preds pa;
  l.find_addr(a, pa);
  uint8_t* n = pa[0];
  if (n == l.head || range_end(n) <= a) n = ExtList::next_a(pa[0], 0);
  if (n == nullptr || skl::below(a, range_of(n)) || skl::below(range_end(n), a + bytes)) return nullptr;
  uint8_t* start = range_of(n);
  uint8_t* end = range_end(n);
  uint64_t before = static_cast<uint64_t>(a - start);
  uint64_t after = static_cast<uint64_t>(end - (a + bytes));
  if (before != 0 && after != 0) {
    // The upper leftover's node first: when it cannot be had, nothing has changed. It
    // follows n in address order, whose key stays below it.
    if (ext_new_node(list, a + bytes, after) == nullptr) return nullptr;
    ext_reshape(list, n, start, before);
  } else if (before != 0) {
    ext_reshape(list, n, start, before);
  } else if (after != 0) {
    ext_reshape(list, n, a + bytes, after);
  } else {
    ext_drop(list, n);
  }
  return a;
}

void gam_ut_freelist_ext_clear(GAM_FreeList* list) {
  ExtList l = ext_view(list);
  for (uint8_t* n = ExtList::next_a(l.head, 0); n != nullptr;) {
    // Fetched first, as the node's links may not be read once it is handed back.
    uint8_t* next = ExtList::next_a(n, 0);
    list->gfl_NodeFree(list->gfl_Context, n);
    n = next;
  }
  // Callbacks, context and level cap stay, so the list can be filled again without a new init.
  list->gfl_Head = GAM_FreeHead{};
  list->gfl_TopLevel = 0;
}

bool gam_ut_freelist_debug_integrity_check(GAM_FreeList* list) {
  constexpr const char* kSizeOrder =
      "p->fn_Size < q->fn_Size || ( p->fn_Size == q->fn_Size && ( p < q ) )";
  const char* expr = nullptr;
  // Both List types come from one template, so their Fault values agree and one switch serves both
  // forms.
  const auto fault = list->gfl_NodeAlloc != nullptr ? static_cast<GamList::Fault>(ext_view(list).check())
                                                     : view(list).check();
  switch (fault) {
    case GamList::Fault::kNone: return true;
    case GamList::Fault::kAddrFirstMissing:
    case GamList::Fault::kSizeFirstMissing: expr = "p != NULL"; break;
    case GamList::Fault::kAddrFirstEmpty:
    case GamList::Fault::kSizeFirstEmpty: expr = "p->fn_Size > 0"; break;
    case GamList::Fault::kAddrOrder: expr = "p < q"; break;
    case GamList::Fault::kSizeOrder: expr = kSizeOrder; break;
    case GamList::Fault::kTotals: expr = "size_total == addr_total"; break;
  }
  gam_ut_print_fail(expr, __FILE__, __LINE__, "gam_ut_freelist_debug_integrity_check", kCheckId,
                    kCheckRevision);
  return false;
}
