// In-place skip-list machinery shared by the GAM and MU free lists.
//
// A node lives at the start of the free range it describes: a u64 size, then
// LinkOff - 8 bytes the list does not touch, then one pair of next pointers per
// level (address order, size order). Nodes may sit at any byte address (MU puts
// them 12 bytes before an aligned address), so every field goes through memcpy.
// A node's level is not stored: it is the highest level at which a search for the
// node finds it as a successor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Predecessor arrays are filled only up to the list's top level and read no higher
// (grow_top fills the one new level); zeroing all sixteen on every operation would
// cost more than the search itself.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and rejects the name under -Werror
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace skl {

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

// ExternalKey: nodes live outside the memory they describe, and the address order
// compares the range address kept in the node's second word instead of the node's own.
template <size_t LinkOff, bool ExternalKey = false>
struct List {
  static constexpr size_t kPairBytes = 2 * sizeof(void*);
  static constexpr size_t kKeyOff = sizeof(uint64_t);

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

  // The address a node stands for in address order.
  static const uint8_t* key(const uint8_t* n) {
    if constexpr (ExternalKey) {
      return load_ptr(n + kKeyOff);
    } else {
      return n;
    }
  }
  static void set_key(uint8_t* n, const uint8_t* k) { store_ptr(n + kKeyOff, k); }

  // Size order: (size, address) ascending.
  static bool size_before(const uint8_t* q, uint64_t s, const uint8_t* a) {
    uint64_t qs = size(q);
    return qs < s || (qs == s && below(key(q), a));
  }

  // pred[l] = last node before key k in address order, for every level.
  void find_addr(const uint8_t* k, Preds pred) const {
    uint8_t* p = head;
    for (int l = *top; l > 0; --l) {
      for (uint8_t* q; (q = next_a(p, l)) != nullptr && below(key(q), k);) p = q;
      pred[l] = p;
    }
    for (uint8_t* q; (q = next_a(p, 0)) != nullptr && below(key(q), k);) p = q;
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
    find_size(size(n), key(n), pred);
    return unlink_size(n, pred);
  }
  void link_size_of(uint8_t* n, int level) const {
    Preds pred;
    find_size(size(n), key(n), pred);
    link_size(n, level, pred);
  }
  // Changes the size of a node to a larger one, moving it in size order. The new
  // place lies after the old one, so the search resumes from the old predecessors.
  void grow(uint8_t* n, uint64_t new_size) const {
    // Still smaller than its successor: its place in size order stays.
    uint8_t* succ = next_s(n, 0);
    if (succ != nullptr && new_size < size(succ)) {
      set_size(n, new_size);
      return;
    }
    Preds pred;
    const uint8_t* k = key(n);
    find_size(size(n), k, pred);
    int level = unlink_size(n, pred);
    set_size(n, new_size);
    resume_size(pred, new_size, k);
    link_size(n, level, pred);
  }
  // Moves size-order predecessors forward to those of (s, k), a key that lies after the
  // one they were found for.
  void resume_size(Preds pred, uint64_t s, const uint8_t* k) const {
    uint8_t* p = head;
    for (int l = *top; l >= 0; --l) {
      uint8_t* start = pred[l];
      // Take whichever of the two starting points lies further along.
      if (start == head || (p != head && size_before(start, size(p), key(p)))) start = p;
      for (uint8_t* q; (q = next_s(start, l)) != nullptr && size_before(q, s, k);) start = q;
      pred[l] = start;
      p = start;
    }
  }

  int unlink_addr_of(uint8_t* n) const {
    Preds pred;
    find_addr(key(n), pred);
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

  // The free neighbours of [a, a + bytes) in address order, and whether the range
  // touches them; pred gets the address-order predecessors of a.
  struct Joins {
    uint8_t* lower;
    uint8_t* upper;
    bool with_lower;
    bool with_upper;
  };
  Joins joins(const uint8_t* a, uint64_t bytes, Preds pred) const {
    find_addr(a, pred);
    uint8_t* lower = pred[0] == head ? nullptr : pred[0];
    uint8_t* upper = next_a(pred[0], 0);
    return {lower, upper, lower != nullptr && key(lower) + size(lower) == a,
            upper != nullptr && a + bytes == key(upper)};
  }

  // Gives [a, a + bytes) back to a list of in-place nodes, joining both free neighbours
  // at once; the joined range is described at its lower end. draw(bytes) gives the
  // level of a node that joins nothing. Returns the node that holds the range.
  template <typename Draw>
  uint8_t* insert_joined(uint8_t* a, uint64_t bytes, Draw draw) const {
    Preds pa;
    const Joins j = joins(a, bytes, pa);
    if (j.with_lower) {
      uint64_t grown = size(j.lower) + bytes;
      if (j.with_upper) {
        // Nothing lies between a and upper: a's predecessors are upper's.
        grown += size(j.upper);
        unlink_size_of(j.upper);
        unlink_addr(j.upper, pa);
        lower_top();
      }
      grow(j.lower, grown);
      return j.lower;
    }
    if (j.with_upper) {
      // One size-order search: the grown node's key lies after its old one.
      uint64_t grown = bytes + size(j.upper);
      Preds ps;
      find_size(size(j.upper), j.upper, ps);
      int level = unlink_size(j.upper, ps);
      move_node(j.upper, a, level, pa);
      set_size(a, grown);
      resume_size(ps, grown, a);
      link_size(a, level, ps);
      return a;
    }
    // The address-order predecessors found for the joins serve the new node as well.
    Preds ps;
    find_size(bytes, a, ps);
    int level = grow_top(draw(bytes), pa, ps);
    set_size(a, bytes);
    link_addr(a, level, pa);
    link_size(a, level, ps);
    return a;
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
          bool ordered = order == 0 ? below(key(p), key(q)) : size_before(p, size(q), key(q));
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

}  // namespace skl

#pragma GCC diagnostic pop
