// GUT map: an intrusive red-black tree. The map is a root pointer; each element starts
// with a GUT_MapNode. Nothing allocates or recurses; removal relinks nodes, so keys and
// payloads never move between elements.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kGutMapRed = 1;
inline constexpr uint32_t kGutMapBlack = 2;

struct GUT_MapNode {
  uint64_t gmn_Key;          // handed to the comparator: a number, or a pointer it interprets
  uint64_t gmn_Value;        // owner's word; the map neither reads nor writes it
  uint32_t gmn_Colour;       // kGutMapRed or kGutMapBlack
  GUT_MapNode* gmn_Parent;   // null at the root
  GUT_MapNode* gmn_Left;
  GUT_MapNode* gmn_Right;
  GUT_MapNode* gmn_Link;     // stack or queue link of a running traversal only
};

static_assert(offsetof(GUT_MapNode, gmn_Key) == 0 && offsetof(GUT_MapNode, gmn_Value) == 8 &&
              offsetof(GUT_MapNode, gmn_Colour) == 16 && offsetof(GUT_MapNode, gmn_Parent) == 24 &&
              offsetof(GUT_MapNode, gmn_Link) == 48 && sizeof(GUT_MapNode) == 56);

struct GUT_Map {
  GUT_MapNode* gm_Root;      // null for an empty map
};

// (probe, node key) -> exactly -1 (probe before node), 0 (match) or 1 (after).
// Lookups treat every nonzero answer other than -1 as "after": never return a - b.
using GUT_MapCompare = int32_t (*)(uint64_t probe, uint64_t key);

// (argument, node) -> nonzero to go on, zero to stop the traversal.
using GUT_MapVisitor = uint8_t (*)(void* arg, GUT_MapNode* node);

// Compares the two words as unsigned 64-bit numbers; used when a comparator is null.
int32_t gut_map_compare_default(uint64_t probe, uint64_t key);

// Makes the map empty (does not look at what it held).
void GUT_map_init(GUT_Map* map);

// True when the map holds no node.
bool GUT_map_is_empty(const GUT_Map* map);

// Inserts node ordered by cmp (null: default). False, with only the node's links
// changed, when a node with an equal key is present.
bool GUT_map_insert(GUT_Map* map, GUT_MapNode* node, GUT_MapCompare cmp);

// Removes node, which must be in the map, and returns it; null for an empty map.
// Every other node keeps its address and key; the removed node's links are stale.
GUT_MapNode* GUT_map_remove(GUT_Map* map, GUT_MapNode* node);

// The node that matches probe under cmp (null: default), or null.
GUT_MapNode* GUT_map_find(const GUT_Map* map, uint64_t probe, GUT_MapCompare cmp);

// The node with the greatest key ordering before or matching probe, or null.
GUT_MapNode* GUT_map_find_floor(const GUT_Map* map, uint64_t probe, GUT_MapCompare cmp);

// The node with the least key ordering after or matching probe, or null.
GUT_MapNode* GUT_map_find_ceiling(const GUT_Map* map, uint64_t probe, GUT_MapCompare cmp);

// Visits the nodes in ascending order; false when the visitor stopped it.
bool GUT_map_in_order_traversal(GUT_Map* map, GUT_MapVisitor visitor, void* arg);

// Visits the nodes level by level; a node's children are queued before it is visited,
// so the visitor may release it. False when the visitor stopped it; true when empty.
bool GUT_map_level_order_traversal(GUT_Map* map, GUT_MapVisitor visitor, void* arg);

// Level-order traversal with visitor (typically releasing each element), after which
// the map is empty, also when the visitor stopped early.
void GUT_map_clear(GUT_Map* map, GUT_MapVisitor visitor, void* arg);
