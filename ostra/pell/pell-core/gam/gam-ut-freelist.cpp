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

GamList view(GAM_FreeList* list) {
  return GamList{reinterpret_cast<uint8_t*>(&list->gfl_Head), &list->gfl_TopLevel};
}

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

uint64_t keep_bytes(int level) { return std::max<uint64_t>(GamList::node_bytes(level), kGamFreeMinRange); }

// Moves the header of a node out of size order up by `by` bytes, shrinking it.
uint8_t* move_up(const GamList& l, uint8_t* n, uint64_t by, int level) {
  skl::Preds pa;
  l.find_addr(n, pa);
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
  if (GamList::size(n) >= request + keep_bytes(level)) {
    move_up(l, n, request, level);
  } else {
    l.unlink_addr_of(n);
  }
  return n;
}

void* gam_ut_freelist_insert(GAM_FreeList* list, void* address, uint64_t bytes) {
  GamList l = view(list);
  uint8_t* a = static_cast<uint8_t*>(address);
  skl::Preds pa;
  l.find_addr(a, pa);
  uint8_t* lower = pa[0] == l.head ? nullptr : pa[0];
  uint8_t* upper = GamList::next_a(pa[0], 0);
  bool join_lower = lower != nullptr && lower + GamList::size(lower) == a;
  bool join_upper = upper != nullptr && a + bytes == upper;

  if (join_lower) {
    uint64_t grown = GamList::size(lower) + bytes;
    if (join_upper) {
      grown += GamList::size(upper);
      l.unlink_size_of(upper);
      l.unlink_addr(upper, pa);
      l.lower_top();
    }
    l.grow(lower, grown);
    return lower;
  }
  if (join_upper) {
    uint64_t grown = bytes + GamList::size(upper);
    int level = l.unlink_size_of(upper);
    GamList::move_node(upper, a, level, pa);
    GamList::set_size(a, grown);
    l.link_size_of(a, level);
    return a;
  }
  l.insert_new(a, bytes, choose_level(list, bytes));
  return a;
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
  if (n == l.head || skl::below(n + GamList::size(n), a)) n = GamList::next_a(pa[0], 0);
  if (n == nullptr || skl::below(a, n) || skl::below(n + GamList::size(n), a + bytes)) return nullptr;
  uint8_t* end = n + GamList::size(n);
  l.remove(n);
  uint64_t before = static_cast<uint64_t>(a - n);
  uint64_t after = static_cast<uint64_t>(end - (a + bytes));
  if (before >= kGamFreeMinRange) gam_ut_freelist_insert(list, n, before);
  if (after >= kGamFreeMinRange) gam_ut_freelist_insert(list, a + bytes, after);
  return a;
}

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
      l.unlink_addr(n, pa);
      l.lower_top();
      skl::store_u64(b, old_bytes + size);
    }
    return block;
  }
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

bool gam_ut_freelist_debug_integrity_check(GAM_FreeList* list) {
  constexpr const char* kSizeOrder =
      "p->fn_Size < q->fn_Size || ( p->fn_Size == q->fn_Size && ( p < q ) )";
  const char* expr = nullptr;
  switch (view(list).check()) {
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
