/*
 * Checks an intrusive ordered map, a red-black tree whose nodes are embedded in elements the tests
 * own. The map links the addresses it is given, so an element has to stay in place and alive while
 * it is linked. After changes the tests walk the tree with check_invariants, which verifies its
 * structure and returns the node count for comparison with the expected size. Lookups and
 * traversals are compared with std::map or with fixed key lists, and visitor callbacks decide
 * through their return value whether a walk goes on.
 */
#include "ostra/pell/pell-core/gut/gut-map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Element {
  GUT_MapNode node;  // first, as the map expects
  uint64_t payload;
};

// The cast is valid only while node sits at offset zero. release_node deletes through this
// pointer, so another member placed first would hand delete a wrong address.
Element* element_of(GUT_MapNode* n) { return reinterpret_cast<Element*>(n); }

// Checks order, parent links and the red-black rules; returns the black height.
int check_subtree(const GUT_MapNode* n, const GUT_MapNode* parent, const uint64_t* lo,
                  const uint64_t* hi, size_t* count) {
  // An empty subtree counts as one black leaf, so a node with a single black child shows up as
  // unequal heights.
  if (n == nullptr) return 1;
  ++*count;
  EXPECT_EQ(n->gmn_Parent, parent);
  EXPECT_TRUE(n->gmn_Colour == kGutMapRed || n->gmn_Colour == kGutMapBlack);
  // A null bound means unlimited on that side. The comparisons are strict, so a duplicate key
  // fails as well as a misplaced one.
  if (lo != nullptr) {
    EXPECT_GT(n->gmn_Key, *lo);
  }
  if (hi != nullptr) {
    EXPECT_LT(n->gmn_Key, *hi);
  }
  if (n->gmn_Colour == kGutMapRed) {
    EXPECT_TRUE(n->gmn_Left == nullptr || n->gmn_Left->gmn_Colour == kGutMapBlack);
    EXPECT_TRUE(n->gmn_Right == nullptr || n->gmn_Right->gmn_Colour == kGutMapBlack);
  }
  // The node's own key becomes the upper bound on the left and the lower bound on the right, so
  // every key is held against all its ancestors and not just its parent.
  const int l = check_subtree(n->gmn_Left, n, lo, &n->gmn_Key, count);
  const int r = check_subtree(n->gmn_Right, n, &n->gmn_Key, hi, count);
  EXPECT_EQ(l, r);
  return l + (n->gmn_Colour == kGutMapBlack ? 1 : 0);
}

// Returns the number of reachable nodes; a node lost in a rotation leaves valid colours but a
// wrong count.
size_t check_invariants(const GUT_Map& map) {
  size_t count = 0;
  if (map.gm_Root != nullptr) {
    EXPECT_EQ(map.gm_Root->gmn_Colour, kGutMapBlack);
    EXPECT_EQ(map.gm_Root->gmn_Parent, nullptr);
  }
  check_subtree(map.gm_Root, nullptr, nullptr, nullptr, &count);
  return count;
}

int height(const GUT_MapNode* n) {
  return n == nullptr ? 0 : 1 + std::max(height(n->gmn_Left), height(n->gmn_Right));
}

// A nonzero return asks the traversal to continue.
uint8_t collect(void* arg, GUT_MapNode* n) {
  static_cast<std::vector<uint64_t>*>(arg)->push_back(n->gmn_Key);
  return 1;
}

TEST(GutMap, RandomOperationsFollowStdMap) {
  constexpr int kKeys = 400;
  constexpr int kSteps = 4000;
  // Elements are allocated one by one and kept for the whole test, because removed ones are
  // inserted again at the same address.
  std::vector<std::unique_ptr<Element>> pool(kKeys);
  for (int k = 0; k < kKeys; ++k) {
    pool[k] = std::make_unique<Element>();
    // Keys are multiples of 3, so probes also fall into gaps. Probes run from 0 to 1201 while the
    // highest key is 1197, which covers a ceiling that does not exist.
    pool[k]->node.gmn_Key = static_cast<uint64_t>(k) * 3;
    pool[k]->payload = 1000 + k;
  }
  std::map<uint64_t, Element*> model;
  GUT_Map map;
  GUT_map_init(&map);
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(12345);
  for (int step = 0; step < kSteps; ++step) {
    const int k = static_cast<int>(rng() % kKeys);
    Element* e = pool[k].get();
    const uint64_t key = e->node.gmn_Key;
    switch (rng() % 3) {
      case 0: {
        const bool fresh = model.count(key) == 0;
        if (fresh) {
          EXPECT_TRUE(GUT_map_insert(&map, &e->node, nullptr));
          model[key] = e;
        } else {
          // A second element with the same key is refused.
          Element twin{};
          // The twin lives only in this block, so a refused insertion must leave no link to it.
          twin.node.gmn_Key = key;
          EXPECT_FALSE(GUT_map_insert(&map, &twin.node, nullptr));
        }
        break;
      }
      case 1:
        if (model.count(key) != 0) {
          EXPECT_EQ(GUT_map_remove(&map, &e->node), &e->node);
          model.erase(key);
        }
        break;
      default: {
        const uint64_t probe = rng() % (kKeys * 3 + 2);
        GUT_MapNode* found = GUT_map_find(&map, probe, nullptr);
        auto it = model.find(probe);
        EXPECT_EQ(found, it == model.end() ? nullptr : &it->second->node);
        GUT_MapNode* floor = GUT_map_find_floor(&map, probe, nullptr);
        // The entry before upper_bound holds the greatest key not above the probe; if upper_bound
        // is the first entry, there is no floor.
        auto up = model.upper_bound(probe);
        EXPECT_EQ(floor, up == model.begin() ? nullptr : &std::prev(up)->second->node);
        GUT_MapNode* ceil = GUT_map_find_ceiling(&map, probe, nullptr);
        auto lo = model.lower_bound(probe);
        EXPECT_EQ(ceil, lo == model.end() ? nullptr : &lo->second->node);
        break;
      }
    }
    ASSERT_EQ(check_invariants(map), model.size()) << "step " << step;
    // The invariant checks use EXPECT and do not stop the test themselves, so this ends the run at
    // the first damaged tree.
    if (HasFailure()) break;
  }
  std::vector<uint64_t> keys;
  EXPECT_TRUE(GUT_map_in_order_traversal(&map, collect, &keys));
  std::vector<uint64_t> expected;
  for (const auto& [key, e] : model) {
    expected.push_back(key);
    EXPECT_EQ(e->payload, 1000 + key / 3);  // payloads never move between elements
  }
  EXPECT_EQ(keys, expected);
}

TEST(GutMap, AscendingInsertsStayBalanced) {
  // Sized once and never grown, since a reallocation would move nodes the map still points to.
  std::vector<Element> elems(1000);
  GUT_Map map;
  GUT_map_init(&map);
  for (int i = 0; i < 1000; ++i) {
    elems[i].node.gmn_Key = i + 1;
    ASSERT_TRUE(GUT_map_insert(&map, &elems[i].node, nullptr));
  }
  EXPECT_EQ(check_invariants(map), 1000u);
  // The red-black limit comes to about 20.9 here, while an unbalanced tree fed ascending keys
  // would be 1000 high.
  EXPECT_LE(height(map.gm_Root), 2 * std::log2(1000.0) + 1);
  std::vector<uint64_t> keys;
  GUT_map_in_order_traversal(&map, collect, &keys);
  ASSERT_EQ(keys.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(keys[i], static_cast<uint64_t>(i + 1));
}

// The black-leaf removal that reaches the root with no parent left: regions 1, 2, 3,
// 4 inserted, then 4 and 1 removed.
TEST(GutMap, RemovingBlackLeavesOfAnAllBlackTree) {
  Element e[4] = {};
  GUT_Map map;
  GUT_map_init(&map);
  for (int i = 0; i < 4; ++i) {
    e[i].node.gmn_Key = i + 1;
    ASSERT_TRUE(GUT_map_insert(&map, &e[i].node, nullptr));
  }
  // Standard insertion leaves 2 above black 1 and 3, with red 4 below 3. Removing 4 costs no black
  // height and leaves three black nodes; removing 1 then creates a shortage that moves up to the
  // root.
  EXPECT_EQ(GUT_map_remove(&map, &e[3].node), &e[3].node);
  EXPECT_EQ(check_invariants(map), 3u);
  EXPECT_EQ(GUT_map_remove(&map, &e[0].node), &e[0].node);
  EXPECT_EQ(check_invariants(map), 2u);
  EXPECT_EQ(GUT_map_find(&map, 2, nullptr), &e[1].node);
  EXPECT_EQ(GUT_map_find(&map, 3, nullptr), &e[2].node);
  // Down to one node and then none.
  GUT_map_remove(&map, map.gm_Root);
  EXPECT_EQ(check_invariants(map), 1u);
  EXPECT_EQ(map.gm_Root->gmn_Parent, nullptr);
  EXPECT_EQ(map.gm_Root->gmn_Colour, kGutMapBlack);
  GUT_map_remove(&map, map.gm_Root);
  EXPECT_TRUE(GUT_map_is_empty(&map));
  EXPECT_EQ(GUT_map_remove(&map, &e[0].node), nullptr);
}

// Two children whose successor is the right child itself, and one deeper down.
TEST(GutMap, RemovingNodesWithTwoChildrenMovesNoKey) {
  for (uint64_t victim : {2u, 4u}) {
    Element e[6] = {};
    GUT_Map map;
    GUT_map_init(&map);
    // This order gives 4 over 2 and 6, with 1 and 3 below 2 and 5 below 6. The successor of 2 is
    // its right child 3; the successor of 4 is 5, the left child of 6.
    const uint64_t keys[6] = {4, 2, 6, 1, 3, 5};
    for (int i = 0; i < 6; ++i) {
      e[i].node.gmn_Key = keys[i];
      e[i].payload = keys[i] * 10;
      ASSERT_TRUE(GUT_map_insert(&map, &e[i].node, nullptr));
    }
    GUT_MapNode* z = GUT_map_find(&map, victim, nullptr);
    ASSERT_NE(z->gmn_Left, nullptr);
    ASSERT_NE(z->gmn_Right, nullptr);
    EXPECT_EQ(GUT_map_remove(&map, z), z);
    EXPECT_EQ(check_invariants(map), 5u);
    // Each survivor must still be found at its own address with its own key and payload, so
    // removal has to relink nodes and not copy contents between them.
    for (int i = 0; i < 6; ++i) {
      if (keys[i] == victim) continue;
      EXPECT_EQ(GUT_map_find(&map, keys[i], nullptr), &e[i].node);
      EXPECT_EQ(e[i].node.gmn_Key, keys[i]);
      EXPECT_EQ(e[i].payload, keys[i] * 10);
    }
  }
}

// Treats a key as the start of a range of ten. Probe 27 against key 20 gives 0 because 27 < 30,
// while 40 against key 30 gives 1 because the end is exclusive.
int32_t range_compare(uint64_t probe, uint64_t key) {
  constexpr uint64_t kLength = 10;
  if (probe < key) return -1;
  return probe < key + kLength ? 0 : 1;
}

TEST(GutMap, LookupsByRangeFloorAndCeiling) {
  Element e[3] = {};
  GUT_Map map;
  GUT_map_init(&map);
  for (int i = 0; i < 3; ++i) {
    e[i].node.gmn_Key = 10 * (i + 1);
    GUT_map_insert(&map, &e[i].node, nullptr);
  }
  EXPECT_EQ(GUT_map_find(&map, 27, range_compare), &e[1].node);
  EXPECT_EQ(GUT_map_find(&map, 9, range_compare), nullptr);
  EXPECT_EQ(GUT_map_find(&map, 40, range_compare), nullptr);
  EXPECT_EQ(GUT_map_find_floor(&map, 15, nullptr), &e[0].node);
  EXPECT_EQ(GUT_map_find_ceiling(&map, 15, nullptr), &e[1].node);
  EXPECT_EQ(GUT_map_find_floor(&map, 20, nullptr), &e[1].node);
  EXPECT_EQ(GUT_map_find_ceiling(&map, 20, nullptr), &e[1].node);
  EXPECT_EQ(GUT_map_find_floor(&map, 5, nullptr), nullptr);
  EXPECT_EQ(GUT_map_find_ceiling(&map, 31, nullptr), nullptr);
}

struct Release {
  int visited = 0;
  // The count is at least 1 when compared, so -1 never matches and the walk runs to the end.
  int stop_after = -1;
};

// The node is gone before the callback returns, so the walk must have read the links it needs
// beforehand.
uint8_t release_node(void* arg, GUT_MapNode* n) {
  auto* r = static_cast<Release*>(arg);
  delete element_of(n);
  ++r->visited;
  return r->visited != r->stop_after;
}

TEST(GutMap, ClearReleasesEveryNodeDuringTheWalk) {
  GUT_Map map;
  GUT_map_init(&map);
  for (uint64_t k = 0; k < 100; ++k) {
    auto* e = new Element{};
    // 101 is prime, so the 100 values of k give 100 distinct keys in a mixed order.
    e->node.gmn_Key = k * 7 % 101;
    ASSERT_TRUE(GUT_map_insert(&map, &e->node, nullptr));
  }
  Release r;
  GUT_map_clear(&map, release_node, &r);  // ASan catches a touch of a released node
  EXPECT_EQ(r.visited, 100);
  EXPECT_TRUE(GUT_map_is_empty(&map));
  std::vector<uint64_t> none;
  EXPECT_TRUE(GUT_map_level_order_traversal(&map, collect, &none));
  EXPECT_TRUE(none.empty());
}

TEST(GutMap, LevelOrderVisitsByLevelAndStops) {
  Element e[7] = {};
  GUT_Map map;
  GUT_map_init(&map);
  // Inserted level by level, the keys form a full tree without rotations, so the level order
  // equals the insertion order.
  const uint64_t keys[7] = {4, 2, 6, 1, 3, 5, 7};
  for (int i = 0; i < 7; ++i) {
    e[i].node.gmn_Key = keys[i];
    GUT_map_insert(&map, &e[i].node, nullptr);
  }
  std::vector<uint64_t> order;
  EXPECT_TRUE(GUT_map_level_order_traversal(&map, collect, &order));
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 2, 6, 1, 3, 5, 7}));
  auto stop_at_three = [](void* arg, GUT_MapNode* n) -> uint8_t {
    static_cast<std::vector<uint64_t>*>(arg)->push_back(n->gmn_Key);
    return n->gmn_Key != 3;
  };
  order.clear();
  // The visitor returns 0 at key 3: that key is still recorded, nothing after it is, and the
  // traversal reports the early stop as false.
  EXPECT_FALSE(GUT_map_in_order_traversal(&map, stop_at_three, &order));
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace
