#include "ostra/pell/pell-core/gmm/gmm-mu-freelist.h"

#include <algorithm>
#include <atomic>

#include "ostra/pell/pell-core/gam/gam-skiplist.h"
#include "ostra/pell/pell-core/gam/gam-ut-fail.h"
#include "ostra/pell/pell-core/gos/gos.h"

namespace {

using MuList = skl::List<kGmmFreeNodeBase>;

constexpr uint64_t kLargestLimit = 0x7fffffff;
constexpr int kLevelThreshold = 8191;  // of GOS_rand's 32768 values
constexpr int kCheckId = 665;
constexpr const char* kCheckRevision = "$Revision: 18048 $";

MuList view(GMM_FreeList* list) {
  return MuList{reinterpret_cast<uint8_t*>(&list->fl_Head), &list->fl_TopLevel};
}

uint64_t node_header(int level) { return MuList::node_bytes(level); }

// Each further level with probability 1/4, up to what the range has room for. Small
// ranges are the many: a lower probability there left long level-0 runs of equal-sized
// nodes for every search to walk. Callers cannot see levels.
std::atomic<bool> g_levels_pinned{false};

int choose_level(uint64_t bytes) {
  if (g_levels_pinned.load(std::memory_order_relaxed)) return 0;
  int cap = static_cast<int>(std::min<uint64_t>((bytes - kGmmFreeNodeBytes0) / 16, skl::kMaxLevel));
  int level = 0;
  while (level < cap && GOS_rand() < kLevelThreshold) ++level;
  return level;
}

}  // namespace

void gmm_freelist_init(GMM_FreeList* list) { *list = GMM_FreeList{}; }

void gmm_freelist_pin_levels(bool pinned) { g_levels_pinned.store(pinned, std::memory_order_relaxed); }

void* gmm_freelist_take(GMM_FreeList* list, uint64_t bytes, uint64_t* taken) {
  MuList l = view(list);
  uint64_t request = std::max(bytes, kGmmFreeMinRange);
  skl::Preds ps;
  uint8_t* n = l.best_fit(request, ps);
  if (n == nullptr) return nullptr;
  int level = l.unlink_size(n, ps);
  uint64_t size = MuList::size(n);
  if (size >= request + std::max(node_header(level), kGmmFreeMinRange)) {
    MuList::set_size(n, size - request);
    l.link_size_of(n, level);
    *taken = request;
    return n + (size - request);
  }
  l.unlink_addr_of(n);
  *taken = size;
  return n;
}

void* gmm_freelist_insert(GMM_FreeList* list, void* address, uint64_t bytes) {
  return view(list).insert_joined(static_cast<uint8_t*>(address), bytes, choose_level);
}

void* gmm_freelist_resize(GMM_FreeList* list, void* block, uint64_t old_bytes,
                          uint64_t new_bytes, uint64_t* result) {
  MuList l = view(list);
  uint8_t* b = static_cast<uint8_t*>(block);
  if (new_bytes > old_bytes) {
    uint64_t growth = new_bytes - old_bytes;
    skl::Preds pa;
    l.find_addr(b + old_bytes, pa);
    uint8_t* n = MuList::next_a(pa[0], 0);
    if (n != b + old_bytes || MuList::size(n) < growth) return nullptr;
    int level = l.unlink_size_of(n);
    uint64_t size = MuList::size(n);
    if (size - std::max(node_header(level), kGmmFreeMinRange) >= growth &&
        size >= std::max(node_header(level), kGmmFreeMinRange)) {
      uint8_t* moved = MuList::move_node(n, n + growth, level, pa);
      MuList::set_size(moved, size - growth);
      l.link_size_of(moved, level);
      *result = new_bytes;
    } else {
      l.unlink_addr(n, pa);
      l.lower_top();
      *result = old_bytes + size;
    }
    return block;
  }
  if (new_bytes + kGmmFreeMinRange >= old_bytes) {
    *result = old_bytes;
    return block;
  }
  gmm_freelist_insert(list, b + new_bytes, old_bytes - new_bytes);
  *result = new_bytes;
  return block;
}

void gmm_freelist_remove(GMM_FreeList* list, void* node) {
  view(list).remove(static_cast<uint8_t*>(node));
}

void gmm_freelist_largest(GMM_FreeList* list, uint64_t* largest, uint64_t* limit) {
  if (largest == nullptr) return;
  *largest = MuList::size(view(list).largest());
  if (limit != nullptr) *limit = kLargestLimit;
}

uint64_t gmm_freelist_total(GMM_FreeList* list) { return view(list).total(); }

bool gmm_freelist_debug_integrity_check(GMM_FreeList* list) {
  // The line numbers are the check's published identities, kept as they stand.
  struct Report { const char* expr; int line; };
  constexpr const char* kSizeOrder =
      "p->fn_Size < q->fn_Size || ( p->fn_Size == q->fn_Size && ( p < q ) )";
  Report r{};
  switch (view(list).check()) {
    case MuList::Fault::kNone: return true;
    case MuList::Fault::kAddrFirstMissing: r = {"p != NULL", 476}; break;
    case MuList::Fault::kAddrFirstEmpty: r = {"p->fn_Size > 0", 477}; break;
    case MuList::Fault::kAddrOrder: r = {"p < q", 491}; break;
    case MuList::Fault::kSizeFirstMissing: r = {"p != NULL", 522}; break;
    case MuList::Fault::kSizeFirstEmpty:
    case MuList::Fault::kSizeOrder: r = {kSizeOrder, 549}; break;
    case MuList::Fault::kTotals: r = {"size_total == addr_total", 559}; break;
  }
  gam_ut_print_fail(r.expr, __FILE__, r.line, "gmm_freelist_debug_integrity_check", kCheckId,
                    kCheckRevision);
  return false;
}
