#include "ostra/pell/pell-core/gmm/gmm-mu-freelist.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <cstring>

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


// The tagged list: boundary tags find a freed range's neighbours, and one skip list in
// (size, address) order finds the smallest sufficient range. A node is its size word,
// the tag word, 4 bytes unused and one next pointer a level; the range's last 8 bytes
// repeat its size. Every range it holds is at least 72 bytes, room for a node of level
// 5 and its footer, so the remainder rule never depends on a level.
namespace tagged {

constexpr size_t kLinkOff = 16;
constexpr int kMaxLevel = 11;
constexpr uint64_t kFooter = 8;

uint8_t* head(GMM_FreeList* list) { return reinterpret_cast<uint8_t*>(&list->fl_Head); }
uint64_t size(const uint8_t* n) { return skl::load_u64(n); }
void set_size(uint8_t* n, uint64_t s) { skl::store_u64(n, s); }
uint8_t* next(const uint8_t* n, int l) { return skl::load_ptr(n + kLinkOff + sizeof(void*) * l); }
void set_next(uint8_t* n, int l, const uint8_t* v) { skl::store_ptr(n + kLinkOff + sizeof(void*) * l, v); }
uint32_t tag(const uint8_t* r) {
  uint32_t v;
  std::memcpy(&v, r + sizeof(uint64_t), sizeof v);
  return v;
}
void set_tag(uint8_t* r, uint32_t v) { std::memcpy(r + sizeof(uint64_t), &v, sizeof v); }
// The previous-free flag of a range that may be a used block of another owner: only the
// flag half of its tag word is touched.
void change_prev_free(uint8_t* r, bool free) {
  uint16_t half;
  std::memcpy(&half, r + kGmmFlagHalfOffset, sizeof half);
  constexpr uint16_t kBit = kGmmTagPrevFree >> 16;
  half = free ? static_cast<uint16_t>(half | kBit) : static_cast<uint16_t>(half & ~kBit);
  std::memcpy(r + kGmmFlagHalfOffset, &half, sizeof half);
}
void clear_prev_free(uint8_t* r) { change_prev_free(r, false); }
void set_prev_free(uint8_t* r) { change_prev_free(r, true); }
// Writes a free node's size, tag and footer.
void describe(uint8_t* n, uint64_t s, uint32_t last) {
  set_size(n, s);
  set_tag(n, kGmmTagFree | last);
  skl::store_u64(n + s - kFooter, s);
}

int level_cap(uint64_t s) {
  if (s < kLinkOff + sizeof(void*) + kFooter) return 0;
  return static_cast<int>(std::min<uint64_t>((s - kLinkOff - sizeof(void*) - kFooter) / sizeof(void*), kMaxLevel));
}

// Each further level with probability 1/4, from the list's own generator.
int draw(GMM_FreeList* list, uint64_t s) {
  if (g_levels_pinned.load(std::memory_order_relaxed)) return 0;
  uint32_t x = list->fl_Rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  list->fl_Rng = x;
  int level = __builtin_ctz(x | (1u << 30)) / 2;
  return std::min(level, level_cap(s));
}

bool before(const uint8_t* q, uint64_t s, const uint8_t* a) {
  uint64_t qs = size(q);
  return qs < s || (qs == s && skl::below(q, a));
}

void find(GMM_FreeList* list, uint64_t s, const uint8_t* a, skl::Preds pred) {
  uint8_t* p = head(list);
  pred[0] = p;
  for (int l = list->fl_TopLevel; l >= 0; --l) {
    for (uint8_t* q; (q = next(p, l)) != nullptr && before(q, s, a);) p = q;
    pred[l] = p;
  }
}

void link(GMM_FreeList* list, uint8_t* n, int level, skl::Preds pred) {
  if (level > list->fl_TopLevel) {
    level = ++list->fl_TopLevel;
    pred[level] = head(list);
  }
  for (int l = 0; l <= level; ++l) {
    set_next(n, l, next(pred[l], l));
    set_next(pred[l], l, n);
  }
}

// Unlinks n (pred: found for n's own key); returns its level.
int unlink(GMM_FreeList* list, uint8_t* n, skl::Preds pred) {
  int level = 0;
  for (int l = 0; l <= list->fl_TopLevel; ++l) {
    if (next(pred[l], l) != n) break;
    set_next(pred[l], l, next(n, l));
    level = l;
  }
  while (list->fl_TopLevel > 0 && next(head(list), list->fl_TopLevel) == nullptr) --list->fl_TopLevel;
  return level;
}

// The level of linked node n (pred: found for a key just before or at n's).
int level_of(GMM_FreeList* list, const uint8_t* n, skl::Preds pred) {
  int level = 0;
  while (level < list->fl_TopLevel && next(pred[level + 1], level + 1) == n) ++level;
  return level;
}

// The level of the list's first node n.
int level_of_first(GMM_FreeList* list, const uint8_t* n) {
  int level = 0;
  while (level < list->fl_TopLevel && next(head(list), level + 1) == n) ++level;
  return level;
}

int unlink_of(GMM_FreeList* list, uint8_t* n) {
  skl::Preds pred;
  find(list, size(n), n, pred);
  return unlink(list, n, pred);
}

void link_at(GMM_FreeList* list, uint8_t* n, int level) {
  skl::Preds pred;
  find(list, size(n), n, pred);
  link(list, n, std::min(level, level_cap(size(n))), pred);
}

// Gives n the larger size s; its place in size order stays while it is still below its
// successor.
void grow(GMM_FreeList* list, uint8_t* n, uint64_t s) {
  uint8_t* succ = next(n, 0);
  if (succ == nullptr || !before(succ, s, n)) {
    set_size(n, s);
    return;
  }
  int level = unlink_of(list, n);
  set_size(n, s);
  link_at(list, n, level);
}

// Bins: exact sizes 72 + 8j; within a bin the lowest address first. A bin is a pairing
// heap in address order with a list of pending nodes beside it: a give-back only pushes
// its node there, and the pending nodes are melded into the heap when a take needs the
// bin's lowest address. A heap node holds its first child, next sibling and previous
// (parent for a first child, else the left sibling) after the tag word; the root's
// sibling slot heads the pending list. A pending node holds kPending as its child, the
// next pending node as its sibling, and as previous the slot that points to it.
constexpr int kBins = kGmmFreeBins;
constexpr int kMaskBits = 64;
static_assert(kBins % kMaskBits == 0 && kBins / kMaskBits < kMaskBits);
constexpr uint64_t kBinBase = kGmmFreeMinRange;
constexpr uint64_t kBinStep = 8;
constexpr uint64_t kBinTop = kBinBase + kBinStep * (kBins - 1);
constexpr size_t kChildOff = 16, kSiblingOff = 24, kPrevOff = 32;

bool in_bin(uint64_t s) { return s >= kBinBase && s <= kBinTop && s % kBinStep == 0; }
int bin_of(uint64_t s) { return static_cast<int>((s - kBinBase) / kBinStep); }
uint8_t* child(const uint8_t* n) { return skl::load_ptr(n + kChildOff); }
uint8_t* sibling(const uint8_t* n) { return skl::load_ptr(n + kSiblingOff); }
uint8_t* prev(const uint8_t* n) { return skl::load_ptr(n + kPrevOff); }
void set_child(uint8_t* n, const uint8_t* v) { skl::store_ptr(n + kChildOff, v); }
void set_sibling(uint8_t* n, const uint8_t* v) { skl::store_ptr(n + kSiblingOff, v); }
void set_prev(uint8_t* n, const uint8_t* v) { skl::store_ptr(n + kPrevOff, v); }
const auto kPending = reinterpret_cast<const uint8_t*>(uintptr_t{1});
bool pending(const uint8_t* n) { return child(n) == kPending; }
uint8_t* bin_root(GMM_FreeList* list, int j) { return static_cast<uint8_t*>(list->fl_Bins[j]); }
void set_bin_root(GMM_FreeList* list, int j, uint8_t* r) {
  const bool was_empty = list->fl_Bins[j] == nullptr;
  list->fl_Bins[j] = r;
  if (was_empty == (r == nullptr)) return;
  const int w = j / kMaskBits;
  uint64_t& word = list->fl_BinMask[w];
  const uint64_t bit = uint64_t{1} << (j % kMaskBits);
  word = r != nullptr ? word | bit : word & ~bit;
  const uint64_t word_bit = uint64_t{1} << w;
  list->fl_BinWords = word != 0 ? list->fl_BinWords | word_bit : list->fl_BinWords & ~word_bit;
}
bool bin_marked(const GMM_FreeList* list, int j) { return ((list->fl_BinMask[j / kMaskBits] >> (j % kMaskBits)) & 1) != 0; }
// The first non-empty bin from `from` on, or -1.
int bin_from(const GMM_FreeList* list, int from) {
  const int w = from / kMaskBits;
  const uint64_t m = list->fl_BinMask[w] & (~uint64_t{0} << (from % kMaskBits));
  if (m != 0) return w * kMaskBits + __builtin_ctzll(m);
  const uint64_t above = list->fl_BinWords & (~uint64_t{0} << (w + 1));
  if (above == 0) return -1;
  const int v = __builtin_ctzll(above);
  return v * kMaskBits + __builtin_ctzll(list->fl_BinMask[v]);
}
// The last non-empty bin, or -1.
int bin_last(const GMM_FreeList* list) {
  if (list->fl_BinWords == 0) return -1;
  const int w = 63 - __builtin_clzll(list->fl_BinWords);
  return w * kMaskBits + 63 - __builtin_clzll(list->fl_BinMask[w]);
}

// Joins two heap roots (neither with siblings); the lower address stays root.
uint8_t* meld(uint8_t* a, uint8_t* b) {
  if (skl::below(b, a)) std::swap(a, b);
  uint8_t* c = child(a);
  set_sibling(b, c);
  if (c != nullptr) set_prev(c, b);
  set_prev(b, a);
  set_child(a, b);
  return a;
}

// Two-pass pairing of a sibling chain into one root.
uint8_t* merge_pairs(uint8_t* first) {
  uint8_t* pairs = nullptr;  // melded pairs, last first, chained by sibling
  for (uint8_t* x = first; x != nullptr;) {
    uint8_t* y = sibling(x);
    uint8_t* rest = y != nullptr ? sibling(y) : nullptr;
    set_sibling(x, nullptr);
    set_prev(x, nullptr);
    uint8_t* m = x;
    if (y != nullptr) {
      set_sibling(y, nullptr);
      set_prev(y, nullptr);
      m = meld(x, y);
    }
    set_sibling(m, pairs);
    pairs = m;
    x = rest;
  }
  if (pairs == nullptr) return nullptr;
  uint8_t* root = pairs;
  pairs = sibling(pairs);
  set_sibling(root, nullptr);
  while (pairs != nullptr) {
    uint8_t* nx = sibling(pairs);
    set_sibling(pairs, nullptr);
    root = meld(root, pairs);
    pairs = nx;
  }
  set_prev(root, nullptr);
  return root;
}

// Makes r the bin's root with the pending list p behind it.
void set_root_with(GMM_FreeList* list, int j, uint8_t* r, uint8_t* p) {
  set_sibling(r, p);
  if (p != nullptr) set_prev(p, r + kSiblingOff);
  set_bin_root(list, j, r);
}

void bin_insert(GMM_FreeList* list, uint8_t* n) {
  const int j = bin_of(size(n));
  uint8_t* root = bin_root(list, j);
  if (root == nullptr) {
    set_child(n, nullptr);
    set_prev(n, nullptr);
    set_root_with(list, j, n, nullptr);
    return;
  }
  uint8_t* first = sibling(root);
  set_child(n, kPending);
  set_sibling(n, first);
  set_prev(n, root + kSiblingOff);
  if (first != nullptr) set_prev(first, n + kSiblingOff);
  set_sibling(root, n);
}

void bin_remove(GMM_FreeList* list, uint8_t* n) {
  if (pending(n)) {
    uint8_t* slot = prev(n);
    uint8_t* nx = sibling(n);
    skl::store_ptr(slot, nx);
    if (nx != nullptr) set_prev(nx, slot);
    return;
  }
  const int j = bin_of(size(n));
  uint8_t* root = bin_root(list, j);
  uint8_t* waiting = sibling(root);
  if (n == root) {
    uint8_t* r = merge_pairs(child(n));
    if (r == nullptr && waiting != nullptr) {
      // The first pending node becomes the root of a heap of one.
      r = waiting;
      waiting = sibling(r);
      set_child(r, nullptr);
      set_prev(r, nullptr);
    }
    if (r == nullptr) {
      set_bin_root(list, j, nullptr);
    } else {
      set_root_with(list, j, r, waiting);
    }
    return;
  }
  uint8_t* p = prev(n);
  uint8_t* sib = sibling(n);
  if (child(p) == n) {
    set_child(p, sib);
  } else {
    set_sibling(p, sib);
  }
  if (sib != nullptr) set_prev(sib, p);
  uint8_t* sub = merge_pairs(child(n));
  if (sub == nullptr) return;
  set_sibling(root, nullptr);
  set_root_with(list, j, meld(root, sub), waiting);
}

// The bin's lowest address: its pending nodes are melded into the heap first.
uint8_t* bin_lowest(GMM_FreeList* list, int j) {
  uint8_t* root = bin_root(list, j);
  uint8_t* p = sibling(root);
  if (p == nullptr) return root;
  set_sibling(root, nullptr);
  while (p != nullptr) {
    uint8_t* nx = sibling(p);
    set_child(p, nullptr);
    set_sibling(p, nullptr);
    set_prev(p, nullptr);
    root = meld(root, p);
    p = nx;
  }
  set_bin_root(list, j, root);
  return root;
}

// Takes n out of its bin or the skip list; the skip-list level, or -1 for a bin node.
int index_remove(GMM_FreeList* list, uint8_t* n) {
  if (in_bin(size(n))) {
    bin_remove(list, n);
    return -1;
  }
  return unlink_of(list, n);
}

// Enters n by its size; a skip-list node keeps `level`, or draws one when it has none.
void index_add(GMM_FreeList* list, uint8_t* n, int level) {
  if (in_bin(size(n))) {
    bin_insert(list, n);
  } else {
    link_at(list, n, level >= 0 ? level : draw(list, size(n)));
  }
}

// Gives n the larger size s and its place by it.
void resize_node(GMM_FreeList* list, uint8_t* n, uint64_t s) {
  if (!in_bin(size(n)) && !in_bin(s)) {
    grow(list, n, s);
    return;
  }
  int level = index_remove(list, n);
  set_size(n, s);
  index_add(list, n, level);
}

[[gnu::flatten]] void* insert(GMM_FreeList* list, uint8_t* a, uint64_t bytes) {
  const uint32_t ta = tag(a);
  uint32_t last = ta & kGmmTagLast;
  uint8_t* lower = (ta & kGmmTagPrevFree) != 0 ? a - skl::load_u64(a - kFooter) : nullptr;
  uint8_t* upper = last == 0 && (tag(a + bytes) & kGmmTagFree) != 0 ? a + bytes : nullptr;
  if (lower != nullptr) {
    uint64_t grown = size(lower) + bytes;
    if (upper != nullptr) {
      grown += size(upper);
      last = tag(upper) & kGmmTagLast;
      index_remove(list, upper);
    } else if (last == 0) {
      set_prev_free(a + bytes);
    }
    resize_node(list, lower, grown);
    describe(lower, grown, last);
    return lower;
  }
  if (upper != nullptr) {
    uint64_t grown = bytes + size(upper);
    uint32_t upper_last = tag(upper) & kGmmTagLast;
    int level = index_remove(list, upper);
    describe(a, grown, upper_last);
    index_add(list, a, level);
    return a;
  }
  describe(a, bytes, last);
  if (last == 0) set_prev_free(a + bytes);
  index_add(list, a, -1);
  return a;
}

// The first range in (size, address) order that holds request, or null. A bin's node
// leaves its bin here; a skip-list node stays linked, with pred its predecessors, or with
// *first set and pred left unwritten when it is the list's first node.
uint8_t* take_best(GMM_FreeList* list, uint64_t request, skl::Preds pred, bool* from_bin, bool* first) {
  uint8_t* binned = nullptr;
  if (request <= kBinTop) {
    const int from = request <= kBinBase ? 0 : static_cast<int>((request - kBinBase + kBinStep - 1) / kBinStep);
    const int j = bin_from(list, from);
    if (j >= 0) binned = bin_lowest(list, j);
  }
  *from_bin = true;
  *first = false;
  // The skip list's smallest node decides whether it can hold anything before the bin's.
  uint8_t* smallest = next(head(list), 0);
  if (binned != nullptr && (smallest == nullptr || before(binned, size(smallest), smallest))) {
    bin_remove(list, binned);
    return binned;
  }
  uint8_t* n = smallest;
  if (smallest != nullptr && size(smallest) >= request) {
    // The usual case, one large range: the smallest node is the answer, the head its
    // predecessor at every level.
    *first = true;
  } else {
    find(list, request, nullptr, pred);
    n = next(pred[0], 0);
  }
  if (binned != nullptr && (n == nullptr || before(binned, size(n), n))) {
    bin_remove(list, binned);
    *first = false;
    return binned;
  }
  *from_bin = false;
  return n;
}

[[gnu::flatten]] void* take(GMM_FreeList* list, uint64_t request, uint64_t* taken) {
  skl::Preds pred;
  bool from_bin = false, first = false;
  uint8_t* n = take_best(list, request, pred, &from_bin, &first);
  if (n == nullptr) return nullptr;
  auto heads = [&] {
    for (int l = 0; l <= list->fl_TopLevel; ++l) pred[l] = head(list);
  };
  const uint64_t s = size(n);
  const uint32_t last = tag(n) & kGmmTagLast;
  if (last == 0) clear_prev_free(n + s);
  if (s >= request + kGmmFreeMinRange) {
    const uint64_t rest = s - request;
    if (from_bin) {
      describe(n, rest, 0);
      index_add(list, n, -1);
    } else if (!in_bin(rest) && (first || pred[0] == head(list) || before(pred[0], rest, n)) &&
               (first ? level_of_first(list, n) : level_of(list, n, pred)) <= level_cap(rest)) {
      // Still above its predecessor, with room for its links: the node keeps its place.
      describe(n, rest, 0);
    } else {
      if (first) heads();
      int level = unlink(list, n, pred);
      describe(n, rest, 0);
      index_add(list, n, level);
    }
    uint8_t* b = n + rest;
    set_size(b, request);
    set_tag(b, kGmmTagPrevFree | last);
    *taken = request;
    return b;
  }
  if (!from_bin) {
    if (first) heads();
    unlink(list, n, pred);
  }
  set_tag(n, last);
  *taken = s;
  return n;
}

void* resize(GMM_FreeList* list, uint8_t* b, uint64_t old_bytes, uint64_t new_bytes, uint64_t* result) {
  const uint32_t tb = tag(b);
  if (new_bytes > old_bytes) {
    const uint64_t growth = new_bytes - old_bytes;
    if ((tb & kGmmTagLast) != 0) return nullptr;
    uint8_t* u = b + old_bytes;
    const uint32_t tu = tag(u);
    if ((tu & kGmmTagFree) == 0 || size(u) < growth) return nullptr;
    const uint64_t us = size(u);
    int level = index_remove(list, u);
    if (us >= growth + kGmmFreeMinRange) {
      uint8_t* moved = u + growth;
      describe(moved, us - growth, tu & kGmmTagLast);
      index_add(list, moved, level);
      *result = new_bytes;
    } else {
      set_tag(b, (tb & ~kGmmTagLast) | (tu & kGmmTagLast));
      if ((tu & kGmmTagLast) == 0) clear_prev_free(u + us);
      *result = old_bytes + us;
    }
    return b;
  }
  if (new_bytes + kGmmFreeMinRange >= old_bytes) {
    *result = old_bytes;
    return b;
  }
  uint8_t* tail = b + new_bytes;
  set_tag(tail, tb & kGmmTagLast);
  set_tag(b, tb & ~kGmmTagLast);
  insert(list, tail, old_bytes - new_bytes);
  *result = new_bytes;
  return b;
}

void remove(GMM_FreeList* list, uint8_t* n) {
  index_remove(list, n);
  const uint32_t last = tag(n) & kGmmTagLast;
  set_tag(n, last);
  if (last == 0) clear_prev_free(n + size(n));
}

uint64_t largest(GMM_FreeList* list) {
  uint8_t* p = head(list);
  for (int l = list->fl_TopLevel; l >= 0; --l)
    for (uint8_t* q; (q = next(p, l)) != nullptr;) p = q;
  uint64_t best = size(p);
  const int j = bin_last(list);
  if (j >= 0) best = std::max(best, kBinBase + kBinStep * static_cast<uint64_t>(j));
  return best;
}

// Calls visit(node, bin) for every node: the skip list's level 0 (bin -1), then each
// bin's heap in preorder (climbing back through the previous links) and its pending
// list. Stops at the first false.
template <typename Visit>
bool each_node(GMM_FreeList* list, Visit visit) {
  for (uint8_t* p = next(head(list), 0); p != nullptr; p = next(p, 0))
    if (!visit(p, -1)) return false;
  for (int j = 0; j < kBins; ++j) {
    uint8_t* root = bin_root(list, j);
    if (root == nullptr) continue;
    for (uint8_t* n = root;;) {
      if (!visit(n, j)) return false;
      if (child(n) != nullptr) {
        n = child(n);
        continue;
      }
      while (n != root && sibling(n) == nullptr) {
        // Up to the parent: past the left siblings to the first child.
        uint8_t* x = n;
        uint8_t* p = prev(x);
        while (p != nullptr && child(p) != x) {
          x = p;
          p = prev(p);
        }
        n = p != nullptr ? p : root;  // a broken link ends the walk of this heap
        if (p == nullptr) break;
      }
      if (n == root) break;
      n = sibling(n);
    }
    for (uint8_t* p = sibling(root); p != nullptr; p = sibling(p))
      if (!visit(p, j)) return false;
  }
  return true;
}

uint64_t total(GMM_FreeList* list) {
  uint64_t sum = 0;
  each_node(list, [&](uint8_t* n, int) {
    sum += size(n);
    return true;
  });
  return sum;
}

bool contains(GMM_FreeList* list, const uint8_t* a) {
  return !each_node(list, [&](uint8_t* p, int) { return !(p <= a && a <= p + size(p)); });
}

// Every level of the skip list in ascending size order with non-empty nodes, each bin's
// heap in address order with its one size, and every node tagged free with its size
// repeated at its end.
skl::List<kGmmFreeNodeBase>::Fault check(GMM_FreeList* list) {
  using Fault = skl::List<kGmmFreeNodeBase>::Fault;
  uint8_t* h = head(list);
  if (next(h, 0) != nullptr) {
    int highest = list->fl_TopLevel;
    while (highest > 0 && next(h, highest) == nullptr) --highest;
    for (int l = highest; l >= 0; --l) {
      uint8_t* p = next(h, l);
      if (p == nullptr) return Fault::kSizeFirstMissing;
      if (size(p) == 0) return Fault::kSizeFirstEmpty;
      for (; p != nullptr; p = next(p, l)) {
        uint8_t* q = next(p, l);
        if (q != nullptr && !before(p, size(q), q)) return Fault::kSizeOrder;
        if (l == 0 && in_bin(size(p))) return Fault::kSizeOrder;
      }
    }
  }
  for (int j = 0; j < kBins; ++j)
    if (bin_marked(list, j) != (bin_root(list, j) != nullptr)) return Fault::kSizeFirstMissing;
  for (int w = 0; w < kBins / kMaskBits; ++w)
    if (((list->fl_BinWords >> w) & 1) != (list->fl_BinMask[w] != 0 ? 1u : 0u)) return Fault::kSizeFirstMissing;
  Fault fault = Fault::kNone;
  each_node(list, [&](uint8_t* n, int j) {
    const bool root = j >= 0 && n == bin_root(list, j);
    if (j >= 0 && (size(n) != kBinBase + kBinStep * static_cast<uint64_t>(j) ||
                   (pending(n) ? prev(n) == nullptr || skl::load_ptr(prev(n)) != n
                               : child(n) != nullptr && !skl::below(n, child(n))) ||
                   (root && prev(n) != nullptr) ||
                   (sibling(n) != nullptr &&
                    prev(sibling(n)) != (root || pending(n) ? n + kSiblingOff : n)))) {
      fault = Fault::kSizeOrder;
    } else if ((tag(n) & (kGmmTagFree | kGmmTagPrevFree)) != kGmmTagFree || size(n) < kFooter ||
               skl::load_u64(n + size(n) - kFooter) != size(n)) {
      fault = Fault::kTotals;
    }
    return fault == Fault::kNone;
  });
  return fault;
}

}  // namespace tagged

}  // namespace

void gmm_freelist_init(GMM_FreeList* list) { *list = GMM_FreeList{}; }

void gmm_freelist_init_tagged(GMM_FreeList* list) {
  *list = GMM_FreeList{};
  list->fl_Tagged = 1;
  list->fl_Rng = 0x9E3779B9u;
}

void* gmm_freelist_add_region(GMM_FreeList* list, void* address, uint64_t bytes) {
  if (list->fl_Tagged == 0) return gmm_freelist_insert(list, address, bytes);
  auto* a = static_cast<uint8_t*>(address);
  tagged::describe(a, bytes, kGmmTagLast);
  tagged::index_add(list, a, -1);
  return a;
}

bool gmm_freelist_contains(GMM_FreeList* list, const void* address) {
  auto* a = static_cast<const uint8_t*>(address);
  if (list->fl_Tagged != 0) return tagged::contains(list, a);
  for (auto* p = static_cast<const uint8_t*>(list->fl_Head.fn_Links[0][0]); p != nullptr;
       p = skl::load_ptr(p + kGmmFreeNodeBase))
    if (p <= a && a <= p + skl::load_u64(p)) return true;
  return false;
}

void gmm_freelist_pin_levels(bool pinned) { g_levels_pinned.store(pinned, std::memory_order_relaxed); }

void* gmm_freelist_take(GMM_FreeList* list, uint64_t bytes, uint64_t* taken) {
  uint64_t request = std::max(bytes, kGmmFreeMinRange);
  if (list->fl_Tagged != 0) return tagged::take(list, request, taken);
  MuList l = view(list);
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
  if (list->fl_Tagged != 0) return tagged::insert(list, static_cast<uint8_t*>(address), bytes);
  return view(list).insert_joined(static_cast<uint8_t*>(address), bytes, choose_level);
}

void* gmm_freelist_resize(GMM_FreeList* list, void* block, uint64_t old_bytes,
                          uint64_t new_bytes, uint64_t* result) {
  if (list->fl_Tagged != 0) return tagged::resize(list, static_cast<uint8_t*>(block), old_bytes, new_bytes, result);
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
  if (list->fl_Tagged != 0) return tagged::remove(list, static_cast<uint8_t*>(node));
  view(list).remove(static_cast<uint8_t*>(node));
}

void gmm_freelist_largest(GMM_FreeList* list, uint64_t* largest, uint64_t* limit) {
  if (largest == nullptr) return;
  *largest = list->fl_Tagged != 0 ? tagged::largest(list) : MuList::size(view(list).largest());
  if (limit != nullptr) *limit = kLargestLimit;
}

uint64_t gmm_freelist_total(GMM_FreeList* list) {
  return list->fl_Tagged != 0 ? tagged::total(list) : view(list).total();
}

bool gmm_freelist_debug_integrity_check(GMM_FreeList* list) {
  // The line numbers are the check's published identities, kept as they stand.
  struct Report { const char* expr; int line; };
  constexpr const char* kSizeOrder =
      "p->fn_Size < q->fn_Size || ( p->fn_Size == q->fn_Size && ( p < q ) )";
  Report r{};
  switch (list->fl_Tagged != 0 ? tagged::check(list) : view(list).check()) {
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
