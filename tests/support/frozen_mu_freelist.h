// The MU free list as it stood before its speed work, frozen as the oracle of the
// differential tests: the same operations over the same GMM_FreeList, with every new
// node at level 0 (the level seam), so that its placement depends on nothing random.
// Header-only; nothing in the library uses it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ostra/pell/pell-core/gmm/gmm-mu-freelist.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Predecessor arrays are filled only up to the list's top level and read no higher
// (grow_top fills the one new level); zeroing all sixteen on every operation would
// cost more than the search itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace frozen_skl {

inline constexpr int kMaxLevel = 15;
inline constexpr int kLevels = kMaxLevel + 1;

inline uint64_t load_u64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, sizeof v); return v; }
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline uint8_t* load_ptr(const uint8_t* p) { uint8_t* v; std::memcpy(&v, p, sizeof v); return v; }
inline void store_ptr(uint8_t* p, const uint8_t* v) { std::memcpy(p, &v, sizeof v); }
inline bool below(const uint8_t* a, const uint8_t* b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

// Predecessors of a key at every level up to the list's top.
using Preds = uint8_t* [kLevels];

template <size_t LinkOff>
struct List {
  static constexpr size_t kPairBytes = 2 * sizeof(void*);

  uint8_t* head;  // node-shaped record whose size word is 0
  int32_t* top;   // highest level index in use

  static uint64_t size(const uint8_t* n) { return load_u64(n); }
  static void set_size(uint8_t* n, uint64_t s) { store_u64(n, s); }
  static uint8_t* next_a(const uint8_t* n, int l) { return load_ptr(n + LinkOff + kPairBytes * l); }
  static uint8_t* next_s(const uint8_t* n, int l) {
    return load_ptr(n + LinkOff + kPairBytes * l + sizeof(void*));
  }
  static void set_next_a(uint8_t* n, int l, const uint8_t* v) { store_ptr(n + LinkOff + kPairBytes * l, v); }
  static void set_next_s(uint8_t* n, int l, const uint8_t* v) {
    store_ptr(n + LinkOff + kPairBytes * l + sizeof(void*), v);
  }
  static constexpr size_t node_bytes(int level) { return LinkOff + kPairBytes * (level + 1); }

  // Size order: (size, address) ascending.
  static bool size_before(const uint8_t* q, uint64_t s, const uint8_t* a) {
    uint64_t qs = size(q);
    return qs < s || (qs == s && below(q, a));
  }

  // pred[l] = last node before key in address order, for every level.
  void find_addr(const uint8_t* key, Preds pred) const {
    uint8_t* p = head;
    for (int l = *top; l > 0; --l) {
      for (uint8_t* q; (q = next_a(p, l)) != nullptr && below(q, key);) p = q;
      pred[l] = p;
    }
    for (uint8_t* q; (q = next_a(p, 0)) != nullptr && below(q, key);) p = q;
    pred[0] = p;
  }
  // pred[l] = last node before (s, a) in size order, for every level.
  void find_size(uint64_t s, const uint8_t* a, Preds pred) const {
    uint8_t* p = head;
    for (int l = *top; l > 0; --l) {
      for (uint8_t* q; (q = next_s(p, l)) != nullptr && size_before(q, s, a);) p = q;
      pred[l] = p;
    }
    for (uint8_t* q; (q = next_s(p, 0)) != nullptr && size_before(q, s, a);) p = q;
    pred[0] = p;
  }

  // Unlinks n from address order; returns its level (-1 when not found).
  int unlink_addr(uint8_t* n, Preds pred) const {
    int level = -1;
    for (int l = 0; l <= *top; ++l) {
      if (next_a(pred[l], l) != n) break;
      set_next_a(pred[l], l, next_a(n, l));
      level = l;
    }
    return level;
  }
  int unlink_size(uint8_t* n, Preds pred) const {
    int level = -1;
    for (int l = 0; l <= *top; ++l) {
      if (next_s(pred[l], l) != n) break;
      set_next_s(pred[l], l, next_s(n, l));
      level = l;
    }
    return level;
  }
  static void link_addr(uint8_t* n, int level, Preds pred) {
    for (int l = 0; l <= level; ++l) {
      set_next_a(n, l, next_a(pred[l], l));
      set_next_a(pred[l], l, n);
    }
  }
  static void link_size(uint8_t* n, int level, Preds pred) {
    for (int l = 0; l <= level; ++l) {
      set_next_s(n, l, next_s(pred[l], l));
      set_next_s(pred[l], l, n);
    }
  }
  // The address order is complete at every moment a node leaves it, so the top
  // level follows its links (the size order may be mid-change).
  void lower_top() const {
    while (*top > 0 && next_a(head, *top) == nullptr) --*top;
  }

  // Size-order helpers that search for the node's own key first.
  int unlink_size_of(uint8_t* n) const {
    Preds pred;
    find_size(size(n), n, pred);
    return unlink_size(n, pred);
  }
  void link_size_of(uint8_t* n, int level) const {
    Preds pred;
    find_size(size(n), n, pred);
    link_size(n, level, pred);
  }
  // Changes the size of a node to a larger one, moving it in size order. The new
  // place lies after the old one, so the search resumes from the old predecessors.
  void grow(uint8_t* n, uint64_t new_size) const {
    Preds pred;
    find_size(size(n), n, pred);
    int level = unlink_size(n, pred);
    set_size(n, new_size);
    uint8_t* p = head;
    for (int l = *top; l >= 0; --l) {
      uint8_t* start = pred[l];
      // Take whichever of the two starting points lies further along.
      if (start == head || (p != head && size_before(start, size(p), p))) start = p;
      for (uint8_t* q; (q = next_s(start, l)) != nullptr && size_before(q, new_size, n);) start = q;
      pred[l] = start;
      p = start;
    }
    link_size(n, level, pred);
  }

  int unlink_addr_of(uint8_t* n) const {
    Preds pred;
    find_addr(n, pred);
    int level = unlink_addr(n, pred);
    lower_top();
    return level;
  }
  void remove(uint8_t* n) const {
    unlink_size_of(n);
    unlink_addr_of(n);
  }

  // Moves a node that is out of size order to `to`, repointing its address-order
  // predecessors (pred: those of the node's old place, valid for the new place).
  static uint8_t* move_node(uint8_t* n, uint8_t* to, int level, Preds pred) {
    std::memmove(to, n, node_bytes(level));
    for (int l = 0; l <= level; ++l) set_next_a(pred[l], l, to);
    return to;
  }

  // Grants a new node of `level` (already capped by the caller): a level above the
  // top becomes top + 1, and the head is its predecessor there in both orders.
  int grow_top(int level, Preds pred_a, Preds pred_s) const {
    if (level > *top) {
      level = *top + 1;
      *top = level;
      pred_a[level] = head;
      pred_s[level] = head;
    }
    return level;
  }
  // Builds a node at a with size s and the given level, linked in both orders.
  void insert_new(uint8_t* a, uint64_t s, int level) const {
    Preds pa, ps;
    find_addr(a, pa);
    find_size(s, a, ps);
    level = grow_top(level, pa, ps);
    set_size(a, s);
    link_addr(a, level, pa);
    link_size(a, level, ps);
  }

  // First node in size order with size >= request, or null; pred gets its
  // size-order predecessors.
  uint8_t* best_fit(uint64_t request, Preds pred) const {
    find_size(request, nullptr, pred);
    return next_s(pred[0], 0);
  }

  // Last node in size order (the largest), or the head when empty.
  uint8_t* largest() const {
    uint8_t* p = head;
    for (int l = *top; l >= 0; --l)
      for (uint8_t* q; (q = next_s(p, l)) != nullptr;) p = q;
    return p;
  }

  // Which invariant a check found broken.
  enum class Fault { kNone, kAddrFirstMissing, kAddrFirstEmpty, kAddrOrder, kSizeFirstMissing,
                     kSizeFirstEmpty, kSizeOrder, kTotals };

  // Walks every level of both orders: first nodes present and non-empty, each order
  // strictly ascending, and equal size sums along level 0.
  Fault check() const {
    uint64_t sums[2] = {0, 0};
    for (int order = 0; order < 2; ++order) {
      auto next = [order](const uint8_t* n, int l) { return order == 0 ? next_a(n, l) : next_s(n, l); };
      if (next(head, 0) == nullptr) continue;
      int highest = *top;
      while (highest > 0 && next(head, highest) == nullptr) --highest;
      for (int l = highest; l >= 0; --l) {
        uint8_t* p = next(head, l);
        if (p == nullptr) return order == 0 ? Fault::kAddrFirstMissing : Fault::kSizeFirstMissing;
        if (size(p) == 0) return order == 0 ? Fault::kAddrFirstEmpty : Fault::kSizeFirstEmpty;
        for (uint8_t* q; (q = next(p, l)) != nullptr; p = q) {
          bool ordered = order == 0 ? below(p, q) : size_before(p, size(q), q);
          if (!ordered) return order == 0 ? Fault::kAddrOrder : Fault::kSizeOrder;
          if (l == 0) sums[order] += size(p);
        }
        if (l == 0) sums[order] += size(p);
      }
    }
    return sums[0] == sums[1] ? Fault::kNone : Fault::kTotals;
  }

  // Sum of sizes along level 0 of address order.
  uint64_t total() const {
    uint64_t sum = 0;
    for (uint8_t* p = next_a(head, 0); p != nullptr; p = next_a(p, 0)) sum += size(p);
    return sum;
  }
};

}  // namespace frozen_skl

#pragma GCC diagnostic pop

namespace frozen_mu {

namespace detail {

using MuList = frozen_skl::List<kGmmFreeNodeBase>;

constexpr uint64_t kLargestLimit = 0x7fffffff;

inline MuList view(GMM_FreeList* list) {
  return MuList{reinterpret_cast<uint8_t*>(&list->fl_Head), &list->fl_TopLevel};
}

inline uint64_t node_header(int level) { return MuList::node_bytes(level); }

inline int choose_level(uint64_t) { return 0; }  // the level seam: pinned to 0

// Changes the size of a node in place, relinking it in size order when its place
// there moves.
inline void resize_node(const MuList& l, uint8_t* n, uint64_t new_size) {
  uint8_t* succ = MuList::next_s(n, 0);
  if (succ != nullptr && new_size < MuList::size(succ)) {
    MuList::set_size(n, new_size);
    return;
  }
  l.grow(n, new_size);
}

}  // namespace detail

using namespace detail;

inline void frozen_freelist_init(GMM_FreeList* list) { *list = GMM_FreeList{}; }

inline void* frozen_freelist_take(GMM_FreeList* list, uint64_t bytes, uint64_t* taken) {
  MuList l = view(list);
  uint64_t request = std::max(bytes, kGmmFreeMinRange);
  frozen_skl::Preds ps;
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

inline void* frozen_freelist_insert(GMM_FreeList* list, void* address, uint64_t bytes) {
  MuList l = view(list);
  uint8_t* a = static_cast<uint8_t*>(address);
  frozen_skl::Preds pa;
  l.find_addr(a, pa);
  uint8_t* lower = pa[0] == l.head ? nullptr : pa[0];
  uint8_t* upper = MuList::next_a(pa[0], 0);
  bool join_lower = lower != nullptr && lower + MuList::size(lower) == a;
  bool join_upper = upper != nullptr && a + bytes == upper;

  if (join_lower) {
    uint64_t grown = MuList::size(lower) + bytes;
    if (join_upper) {
      grown += MuList::size(upper);
      l.unlink_size_of(upper);
      l.unlink_addr(upper, pa);
      l.lower_top();
    }
    resize_node(l, lower, grown);
    return lower;
  }
  if (join_upper) {
    uint64_t grown = bytes + MuList::size(upper);
    int level = l.unlink_size_of(upper);
    MuList::move_node(upper, a, level, pa);
    MuList::set_size(a, grown);
    l.link_size_of(a, level);
    return a;
  }
  l.insert_new(a, bytes, choose_level(bytes));
  return a;
}

inline void* frozen_freelist_resize(GMM_FreeList* list, void* block, uint64_t old_bytes,
                          uint64_t new_bytes, uint64_t* result) {
  MuList l = view(list);
  uint8_t* b = static_cast<uint8_t*>(block);
  if (new_bytes > old_bytes) {
    uint64_t growth = new_bytes - old_bytes;
    frozen_skl::Preds pa;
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
  frozen_freelist_insert(list, b + new_bytes, old_bytes - new_bytes);
  *result = new_bytes;
  return block;
}

inline void frozen_freelist_remove(GMM_FreeList* list, void* node) {
  view(list).remove(static_cast<uint8_t*>(node));
}

inline void frozen_freelist_largest(GMM_FreeList* list, uint64_t* largest, uint64_t* limit) {
  if (largest == nullptr) return;
  *largest = MuList::size(view(list).largest());
  if (limit != nullptr) *limit = kLargestLimit;
}

inline uint64_t frozen_freelist_total(GMM_FreeList* list) { return view(list).total(); }


}  // namespace frozen_mu
