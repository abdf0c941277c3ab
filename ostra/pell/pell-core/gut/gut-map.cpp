/*
 * Keeps caller-owned nodes in a balanced search tree, ordered by a comparator that must be the
 * same for every call on one map. Insertion hangs a red leaf and repairs upward; removal first
 * moves the node to a place with at most one child, then makes up for the black it takes away.
 * Both repairs rest on two invariants: no red node has a red child, and all paths from the root to
 * a missing child cross equally many black nodes. Traversals thread their stack or queue through
 * gmn_Link, so two of them must not overlap on one map.
 */
#include "ostra/pell/pell-core/gut/gut-map.h"

#include <initializer_list>

namespace {

// Null counts as not red, so the fixups can ask about the root's missing parent or a missing uncle
// without a separate check.
bool is_red(const GUT_MapNode* n) { return n != nullptr && n->gmn_Colour == kGutMapRed; }
bool is_black(const GUT_MapNode* n) { return !is_red(n); }  // a missing node is black

// Puts child where node hung under its parent (or at the root).
void replace_in_parent(GUT_Map* map, GUT_MapNode* node, GUT_MapNode* child) {
  GUT_MapNode* p = node->gmn_Parent;
  if (p == nullptr) map->gm_Root = child;
  else if (p->gmn_Left == node) p->gmn_Left = child;
  else p->gmn_Right = child;
  if (child != nullptr) child->gmn_Parent = p;
}

// Lifts x's right child y, which must exist, into x's place. y's left subtree holds the keys
// between the two and becomes x's right, so the in-order sequence is unchanged; colours are left
// to the caller.
void gut_map_rotate_left(GUT_Map* map, GUT_MapNode* x) {
  GUT_MapNode* y = x->gmn_Right;
  x->gmn_Right = y->gmn_Left;
  if (y->gmn_Left != nullptr) y->gmn_Left->gmn_Parent = x;
  replace_in_parent(map, x, y);
  y->gmn_Left = x;
  x->gmn_Parent = y;
}

void gut_map_rotate_right(GUT_Map* map, GUT_MapNode* x) {
  GUT_MapNode* y = x->gmn_Left;
  x->gmn_Left = y->gmn_Right;
  if (y->gmn_Right != nullptr) y->gmn_Right->gmn_Parent = x;
  replace_in_parent(map, x, y);
  y->gmn_Right = x;
  x->gmn_Parent = y;
}

// x is red, and a red parent is the one breach to repair. Inserting 10, 20, 30 gives red 30 under
// red 20 with no uncle: 20 turns black, 10 red, and a left rotation at 10 leaves black 20 over red
// 10 and 30.
void gut_map_insert_fixup(GUT_Map* map, GUT_MapNode* x) {
  while (is_red(x->gmn_Parent)) {
    GUT_MapNode* p = x->gmn_Parent;
    GUT_MapNode* g = p->gmn_Parent;  // a red parent is never the root
    const bool parent_is_left = g->gmn_Left == p;
    GUT_MapNode* u = parent_is_left ? g->gmn_Right : g->gmn_Left;
    // With a red uncle, g hands its black down to both children, which keeps every path's count. g
    // is now red and may clash with its own parent, so the check moves up two levels.
    if (is_red(u)) {
      p->gmn_Colour = kGutMapBlack;
      u->gmn_Colour = kGutMapBlack;
      g->gmn_Colour = kGutMapRed;
      x = g;
      continue;
    }
    // x is the inner grandchild; rotating at p makes it the outer case, with the old parent as the
    // lower node.
    if (parent_is_left && x == p->gmn_Right) {
      gut_map_rotate_left(map, p);
      x = p;
    } else if (!parent_is_left && x == p->gmn_Left) {
      gut_map_rotate_right(map, p);
      x = p;
    }
    p = x->gmn_Parent;
    g = p->gmn_Parent;
    p->gmn_Colour = kGutMapBlack;
    g->gmn_Colour = kGutMapRed;
    if (parent_is_left) gut_map_rotate_right(map, g);
    else gut_map_rotate_left(map, g);
  }
  map->gm_Root->gmn_Colour = kGutMapBlack;
}

// x is a black node still in the tree that is about to leave it (or whose subtree
// lost one black): restores the black heights. Ends at the root, where the loop has
// no parent to work on.
void gut_map_remove_fixup(GUT_Map* map, GUT_MapNode* x) {
  while (x->gmn_Parent != nullptr && is_black(x)) {
    GUT_MapNode* p = x->gmn_Parent;
    if (x == p->gmn_Left) {
      GUT_MapNode* s = p->gmn_Right;
      // A red sibling is rotated above p, which gives x a black sibling for the cases below
      // without changing any black count. s is not null, because x's side holds a black node that
      // the other side must match.
      if (is_red(s)) {
        s->gmn_Colour = kGutMapBlack;
        p->gmn_Colour = kGutMapRed;
        gut_map_rotate_left(map, p);
        s = p->gmn_Right;
      }
      // Reddening s evens out the two sides of p but leaves p's whole subtree one black short, so
      // the shortage moves up. Removing 10 from black 20 over black 10 and 30 reddens 30 and ends
      // at the root.
      if (is_black(s->gmn_Left) && is_black(s->gmn_Right)) {
        s->gmn_Colour = kGutMapRed;
        x = p;
        continue;
      }
      // Here the red child is on the near side, so s->gmn_Left exists; the rotation brings a red
      // node to the far side, where the last step needs it.
      if (is_black(s->gmn_Right)) {
        s->gmn_Left->gmn_Colour = kGutMapBlack;
        s->gmn_Colour = kGutMapRed;
        gut_map_rotate_right(map, s);
        s = p->gmn_Right;
      }
      s->gmn_Colour = p->gmn_Colour;
      p->gmn_Colour = kGutMapBlack;
      if (s->gmn_Right != nullptr) s->gmn_Right->gmn_Colour = kGutMapBlack;
      gut_map_rotate_left(map, p);
    } else {
      GUT_MapNode* s = p->gmn_Left;
      if (is_red(s)) {
        s->gmn_Colour = kGutMapBlack;
        p->gmn_Colour = kGutMapRed;
        gut_map_rotate_right(map, p);
        s = p->gmn_Left;
      }
      if (is_black(s->gmn_Left) && is_black(s->gmn_Right)) {
        s->gmn_Colour = kGutMapRed;
        x = p;
        continue;
      }
      if (is_black(s->gmn_Left)) {
        s->gmn_Right->gmn_Colour = kGutMapBlack;
        s->gmn_Colour = kGutMapRed;
        gut_map_rotate_left(map, s);
        s = p->gmn_Left;
      }
      s->gmn_Colour = p->gmn_Colour;
      p->gmn_Colour = kGutMapBlack;
      if (s->gmn_Left != nullptr) s->gmn_Left->gmn_Colour = kGutMapBlack;
      gut_map_rotate_right(map, p);
    }
    return;  // the rotation at p settled the heights
  }
  x->gmn_Colour = kGutMapBlack;
}

// Exchanges the tree positions and colours of z and its in-order successor y (the
// leftmost node of z's right subtree), also when y is z's right child.
void swap_with_successor(GUT_Map* map, GUT_MapNode* z, GUT_MapNode* y) {
  // All links are read before the first write, because replace_in_parent overwrites y's parent
  // link.
  GUT_MapNode* zl = z->gmn_Left;
  GUT_MapNode* zr = z->gmn_Right;
  GUT_MapNode* yp = y->gmn_Parent;
  GUT_MapNode* yr = y->gmn_Right;
  const uint32_t colour = z->gmn_Colour;
  z->gmn_Colour = y->gmn_Colour;
  y->gmn_Colour = colour;

  replace_in_parent(map, z, y);
  y->gmn_Left = zl;
  zl->gmn_Parent = y;
  // When y is z's own child, the general path would make y its own right child.
  if (zr == y) {
    y->gmn_Right = z;
    z->gmn_Parent = y;
  } else {
    y->gmn_Right = zr;
    zr->gmn_Parent = y;
    yp->gmn_Left = z;
    z->gmn_Parent = yp;
  }
  z->gmn_Left = nullptr;
  z->gmn_Right = yr;
  if (yr != nullptr) yr->gmn_Parent = z;
}

// mode 0 wants an exact match, negative the floor, positive the ceiling. Each later candidate lies
// nearer the probe, so the last one wins. With 20 over 10 and 30, probe 25 goes right at 20 and
// left at 30: floor gives 20, ceiling 30.
GUT_MapNode* find_impl(const GUT_Map* map, uint64_t probe, GUT_MapCompare cmp, int mode) {
  if (cmp == nullptr) cmp = gut_map_compare_default;
  GUT_MapNode* remembered = nullptr;
  GUT_MapNode* n = map->gm_Root;
  while (n != nullptr) {
    const int32_t r = cmp(probe, n->gmn_Key);
    if (r == 0) return n;
    if (r == -1) {
      if (mode > 0) remembered = n;  // ceiling: the node orders after the probe
      n = n->gmn_Left;
    } else {
      if (mode < 0) remembered = n;  // floor: the node orders before the probe
      n = n->gmn_Right;
    }
  }
  return remembered;
}

}  // namespace

int32_t gut_map_compare_default(uint64_t probe, uint64_t key) {
  return probe < key ? -1 : (probe > key ? 1 : 0);
}

void GUT_map_init(GUT_Map* map) { map->gm_Root = nullptr; }

bool GUT_map_is_empty(const GUT_Map* map) { return map->gm_Root == nullptr; }

bool GUT_map_insert(GUT_Map* map, GUT_MapNode* node, GUT_MapCompare cmp) {
  if (cmp == nullptr) cmp = gut_map_compare_default;
  node->gmn_Parent = nullptr;
  node->gmn_Left = nullptr;
  node->gmn_Right = nullptr;
  if (map->gm_Root == nullptr) {
    node->gmn_Colour = kGutMapBlack;
    map->gm_Root = node;
    return true;
  }
  GUT_MapNode* cur = map->gm_Root;
  for (;;) {
    const int32_t r = cmp(node->gmn_Key, cur->gmn_Key);
    if (r == 0) return false;
    GUT_MapNode*& next = r < 0 ? cur->gmn_Left : cur->gmn_Right;
    if (next == nullptr) {
      next = node;
      break;
    }
    cur = next;
  }
  node->gmn_Colour = kGutMapRed;
  node->gmn_Parent = cur;
  gut_map_insert_fixup(map, node);
  return true;
}

GUT_MapNode* GUT_map_remove(GUT_Map* map, GUT_MapNode* z) {
  if (map->gm_Root == nullptr || z == nullptr) return nullptr;
  if (z->gmn_Left != nullptr && z->gmn_Right != nullptr) {
    GUT_MapNode* y = z->gmn_Right;
    while (y->gmn_Left != nullptr) y = y->gmn_Left;
    swap_with_successor(map, z, y);
  }
  GUT_MapNode* c = z->gmn_Left != nullptr ? z->gmn_Left : z->gmn_Right;
  if (c != nullptr) {
    // A node with one child is black and its child a red leaf: the child takes its
    // place and its black.
    replace_in_parent(map, z, c);
    c->gmn_Colour = kGutMapBlack;
  } else {
    // The fixup climbs through z's parent link, so z must stay attached until it ends. A red leaf
    // carries no black and needs no repair.
    if (is_black(z)) gut_map_remove_fixup(map, z);
    replace_in_parent(map, z, nullptr);
  }
  if (map->gm_Root != nullptr) map->gm_Root->gmn_Colour = kGutMapBlack;
  return z;
}

GUT_MapNode* GUT_map_find(const GUT_Map* map, uint64_t probe, GUT_MapCompare cmp) {
  return find_impl(map, probe, cmp, 0);
}

GUT_MapNode* GUT_map_find_floor(const GUT_Map* map, uint64_t probe, GUT_MapCompare cmp) {
  return find_impl(map, probe, cmp, -1);
}

GUT_MapNode* GUT_map_find_ceiling(const GUT_Map* map, uint64_t probe, GUT_MapCompare cmp) {
  return find_impl(map, probe, cmp, 1);
}

bool GUT_map_in_order_traversal(GUT_Map* map, GUT_MapVisitor visitor, void* arg) {
  GUT_MapNode* stack = nullptr;
  GUT_MapNode* n = map->gm_Root;
  while (n != nullptr || stack != nullptr) {
    if (n != nullptr) {
      n->gmn_Link = stack;
      stack = n;
      n = n->gmn_Left;
      continue;
    }
    n = stack;
    stack = stack->gmn_Link;
    // Read before the visit, so that n is not touched once the visitor has had it.
    GUT_MapNode* right = n->gmn_Right;
    if (visitor(arg, n) == 0) return false;
    n = right;
  }
  return true;
}

// Queue through the link field; children are queued before the visit so that the
// visitor may release the node.
bool GUT_map_level_order_traversal(GUT_Map* map, GUT_MapVisitor visitor, void* arg) {
  GUT_MapNode* head = map->gm_Root;
  if (head == nullptr) return true;
  GUT_MapNode* tail = head;
  head->gmn_Link = nullptr;
  while (head != nullptr) {
    GUT_MapNode* n = head;
    for (GUT_MapNode* child : {n->gmn_Left, n->gmn_Right}) {
      if (child == nullptr) continue;
      child->gmn_Link = nullptr;
      tail->gmn_Link = child;
      tail = child;
    }
    // Read only after the children are queued: when n is the last node in the queue, its own link
    // is what leads to them.
    head = n->gmn_Link;
    if (visitor(arg, n) == 0) return false;
  }
  return true;
}

void GUT_map_clear(GUT_Map* map, GUT_MapVisitor visitor, void* arg) {
  GUT_map_level_order_traversal(map, visitor, arg);
  map->gm_Root = nullptr;
}
