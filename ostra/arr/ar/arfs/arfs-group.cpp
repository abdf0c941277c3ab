// Transparency groups: the walk that marks their elements used and their ancestry.
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arfs/arfs-priv.h"

// Works on transparency groups, pool records linked to their parents by id, where a root has
// kArfsNoFill as its parent. One walk climbs from a group towards its root and marks elements
// used, and a search climbs two branches to their shared ancestor. A pass over the whole pool
// makes the ticket converters and sets the convert flags.
ARFS_Group* arfs_group_get(ARFS_Inst* store, uint32_t id) {
  return static_cast<ARFS_Group*>(ASGS_idx_element_get(&store->afs_Groups, id));
}

bool arfs_group_walk(ARFS_Inst* store, ARCM_ElementStore* elements, uint32_t id) {
  for (;;) {
    ARFS_Group* g = arfs_group_get(store, id);
    if (!g || g->agr_Visited) return true;
    // Three fixed slots come first, then the counted ones, within the array's 16: a count of 2
    // covers slots 0 to 4, and 13 or more stops at slot 15.
    const uint32_t counted = g->agr_ElementCount > 0 ? static_cast<uint32_t>(g->agr_ElementCount) : 0;
    for (uint32_t i = 0; i < 3 + counted && i < 16; ++i) {
      if (i == 1 && g->agr_Elements[i] == kArfsNoFill) continue;
      if (!arcm_element_mark_used(store, elements, g->agr_Elements[i])) return false;
    }
    // Set after the elements succeed, so a failed group is walked again. A visited group ends a
    // later climb because this walk goes on to its parents.
    g->agr_Visited = 1;
    if (g->agr_Parent == kArfsNoFill) return true;
    id = g->agr_Parent;
  }
}

uint32_t arfs_group_common_ancestor(ARFS_Inst* store, uint32_t a, uint32_t b) {
  if (a == kArfsNoFill || b == kArfsNoFill) return kArfsNoFill;
  ARFS_Group* g = arfs_group_get(store, a);
  ARFS_Group* h = arfs_group_get(store, b);
  if (!g || !h) return kArfsNoFill;
  if (g == h) return g->agr_Id;
  uint32_t p = g->agr_Parent, q = h->agr_Parent;
  while (p != q) {
    // The deeper side climbs, or the second one on a tie, which needs depth to grow from parent to
    // child. With g at depth 2 under group 1 and h being group 1, g moves up once and meets h.
    if (g->agr_Depth > h->agr_Depth) {
      if (p == kArfsNoFill || !(g = arfs_group_get(store, p))) return kArfsNoFill;
      p = g->agr_Parent;
    } else {
      if (q == kArfsNoFill || !(h = arfs_group_get(store, q))) return kArfsNoFill;
      q = h->agr_Parent;
    }
    if (g == h) return g->agr_Id;
  }
  return g == h ? g->agr_Id : p;
}

bool arfs_group_ref_flag(ARFS_Inst* store, const ARFS_Group* group) {
  if (group->agr_RefGroup == kArfsNoFill) return false;
  const ARFS_Group* r = arfs_group_get(store, group->agr_RefGroup);
  return r && r->agr_Convert;
}

bool arfs_groups_create_converters(ARFS_Inst* store, GER_Inst* err) {
  const ARR_ReceptorCapabilities* caps =
      store->afs_ArStore && store->afs_ArStore->ars_Receptor
          ? ARR_receptor_get_render_caps(store->afs_ArStore->ars_Receptor)
          : nullptr;
  void* word = caps && caps->apc_UseRenderIntents ? const_cast<uint8_t*>(arfs_attr_map_get(store)) : nullptr;
  ASGS_Iter it;
  uint32_t id;
  bool ok = true;
  for (void* e = ASGS_idx_iter_first(&store->afs_Groups, &it, __FILE__, __LINE__, &id); e && ok;
       e = ASGS_idx_iter_next(&it, &id)) {
    auto* g = static_cast<ARFS_Group*>(e);
    void* a = arfs_colour_ticket_at(store, g->agr_TicketA);
    g->agr_ConverterId = kArfsNoFill;
    if (a) {
      void* b = arfs_colour_ticket_at(store, g->agr_TicketB);
      // Comparing pointers is enough, as the ticket table holds a ticket once.
      if (b && a != b) {
        ok = ARFS_create_inrender_converter(store, &store->afs_Converters[0], err, a, b, 0, word, 0,
                                            &g->agr_ConverterId);
      }
    }
    // An identity conversion leaves no converter id, so such a group takes the flag its referenced
    // group has at this moment.
    g->agr_Convert = (a && g->agr_ConverterId != kArfsNoFill) ? 1 : arfs_group_ref_flag(store, g);
  }
  ASGS_iter_end(&it);
  return ok;
}
