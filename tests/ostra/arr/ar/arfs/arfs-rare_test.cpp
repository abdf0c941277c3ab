// Fill-store services only other hosts use: the descriptor digest cache, ticket
// release, groups and their walk.
#include "ostra/arr/as/aseu/aseu-gcm-error.h"
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

using ArfsRare = StoresFixture;

struct IdGcm {
  ARR_GcmInterface table{};
  GER_InstWithDiag ticket_err;
  uint32_t id = 41;
  bool fail = false;
  int releases = 0;
  // The table's entries are plain function pointers, which cannot capture an object, so they reach
  // the scripted state through this pointer. A newly built instance takes it over, which allows
  // one at a time.
  static IdGcm* self;
  IdGcm() {
    self = this;
    GER_with_diag_init(&ticket_err);
    table.agi_TicketError = [](cticket) { return &self->ticket_err.gid_Base; };
    table.agi_Keep = [](cticket) { return true; };
    table.agi_Release = [](cticket) { return ++self->releases, true; };
    table.agi_TicketId = [](cticket, uint32_t* out) {
      *out = self->id;
      return !self->fail;
    };
  }
};
IdGcm* IdGcm::self = nullptr;

TEST_F(ArfsRare, DigestCache) {
  IdGcm gcm;
  ARFS_Inst* s = ARFS_new(&alloc, nullptr, nullptr, nullptr, &ar, err.get(), 0, 0, 16, 0, nullptr, nullptr,
                          &gcm.table, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  ARFS_CsdRecord none{0, {}};
  EXPECT_TRUE(arfs_add_csd_md5_cache(err.get(), s, &none, 41));
  EXPECT_EQ(s->afs_DigestCount, 0) << "key 0 is no descriptor";
  // The cache holds 100 records: keys 101 to 105 are accepted with a true result but not kept. The
  // first digest byte repeats the key, so a hit on the wrong record would show.
  for (uint32_t k = 1; k <= 105; ++k) {
    ARFS_CsdRecord r{k, {static_cast<uint8_t>(k)}};
    ASSERT_TRUE(arfs_add_csd_md5_cache(err.get(), s, &r, 41));
  }
  EXPECT_EQ(s->afs_DigestCount, 100) << "stops growing without an error";
  EXPECT_TRUE(err.empty());
  int ticket;
  // The probe carries only its key; a hit fills in the cached digest.
  ARFS_CsdRecord probe{7, {}};
  uint32_t tid = 0;
  bool found = false;
  ASSERT_TRUE(arfs_csd_digest_lookup(err.get(), s, &ticket, &probe, &tid, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(tid, 41u);
  EXPECT_EQ(probe.acr_Digest[0], 7);
  ARFS_CsdRecord missing{103, {}};
  ASSERT_TRUE(arfs_csd_digest_lookup(err.get(), s, &ticket, &missing, &tid, &found));
  EXPECT_FALSE(found) << "the 103rd was never kept";
  // A failing ticket id with a category-1 error carries on; another category fails.
  gcm.fail = true;
  GER_Diag d{1, "soft", "id", nullptr, nullptr};
  // The upper half of the error number is the category: 1 in this raise and 2 in the next, where
  // the lookup fails and reports through err.
  GER_raise(&gcm.ticket_err.gid_Base, kAseuGcmClass, 0x00010005, &d);
  EXPECT_TRUE(arfs_csd_digest_lookup(err.get(), s, &ticket, &probe, &tid, &found));
  GER_raise(&gcm.ticket_err.gid_Base, kAseuGcmClass, 0x00020005, &d);
  EXPECT_FALSE(arfs_csd_digest_lookup(err.get(), s, &ticket, &probe, &tid, &found));
  EXPECT_FALSE(err.empty());
  // Tickets released all at once keep the table.
  uint32_t index;
  gcm.fail = false;
  ar.ars_FillStore = s;
  ASSERT_TRUE(ARFS_add_colour_ticket_to_table(s, err.get(), &ticket, &index));
  arfs_colour_tickets_release_all(&ar);
  EXPECT_EQ(gcm.releases, 1);
  EXPECT_EQ(s->afs_TicketCount, 0u);
  EXPECT_EQ(s->afs_TicketCapacity, 16u);
  EXPECT_TRUE(arfs_delete(s));
  // The count is still 1: releasing all tickets emptied the table, so the deletion finds none to
  // release again.
  EXPECT_EQ(gcm.releases, 1);
}

TEST_F(ArfsRare, GroupsWalkTheirElementsAndFindAncestors) {
  ARFS_Inst* s = new_fill_store();
  ASSERT_NE(s, nullptr);
  ar.ars_FillStore = s;
  ARCM_Inst* inst = new_store_level();
  ASSERT_NE(inst, nullptr);
  ARFS_FillId flat;
  const ARR_ColourValue c{3, 8, 0, {{0, 1, 2, 3}}};
  ASSERT_TRUE(ARFS_add_fill(s, &c, &flat, &kRgb8));
  uint32_t la;
  ASSERT_TRUE(ARCM_element_add(inst, &la, flat, kArcmNone, 7, 3, 0, 0, kArcmSecondRaw, 0, &kRgb8));
  // root <- mid <- leaf, the leaf's elements naming the level appearance.
  auto make = [&](uint32_t parent, int32_t depth) {
    uint32_t id;
    auto* g = static_cast<ARFS_Group*>(ASGS_idx_element_alloc(&s->afs_Groups, &id));
    // Clearing the record puts agr_Visited at 0, the state from which the checks after the walk
    // start.
    std::memset(g, 0, sizeof *g);
    g->agr_Id = id;
    g->agr_Parent = parent;
    g->agr_Depth = depth;
    g->agr_RefGroup = kArfsNoFill;
    g->agr_Elements[0] = la;
    g->agr_Elements[1] = kArfsNoFill;
    g->agr_Elements[2] = inst->aci_Elements->aes_Reserved[4];
    return id;
  };
  const uint32_t root = make(kArfsNoFill, 0);
  const uint32_t mid = make(root, 1);
  const uint32_t leaf = make(mid, 2);
  const uint32_t other = make(root, 1);
  const uint32_t lone = make(kArfsNoFill, 0);
  EXPECT_EQ(arfs_group_common_ancestor(s, leaf, leaf), leaf);
  // leaf lies at depth 2 under mid and other at depth 1 under root, so the two first meet at root.
  // root and lone head separate trees and share no ancestor, which gives kArfsNoFill, as does a
  // missing group.
  EXPECT_EQ(arfs_group_common_ancestor(s, leaf, other), root);
  EXPECT_EQ(arfs_group_common_ancestor(s, root, lone), kArfsNoFill);
  EXPECT_EQ(arfs_group_common_ancestor(s, kArfsNoFill, root), kArfsNoFill);
  // The walk goes from leaf up through mid to root. other hangs under root but stays unvisited,
  // because the walk does not come back down. The element la names the flat fill, and that is how
  // the fill gets marked as used.
  ASSERT_TRUE(arfs_group_walk(s, inst->aci_Elements, leaf));
  EXPECT_EQ(arfs_group_get(s, leaf)->agr_Visited, 1);
  EXPECT_EQ(arfs_group_get(s, root)->agr_Visited, 1) << "parents are walked";
  EXPECT_EQ(arfs_group_get(s, other)->agr_Visited, 0);
  EXPECT_EQ(ARFS_get_fill(s, flat)->afl_Used, 1) << "the element walk marks its fills";
  EXPECT_TRUE(ARCM_delete(inst, 1));
  EXPECT_TRUE(arfs_delete(s));
}

}  // namespace
