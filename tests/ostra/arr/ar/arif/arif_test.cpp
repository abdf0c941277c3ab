// The AR store: strip counts, the reference count over a face and its canvases, the
// MDCS flag query, the colour ticket's channel names and failing creation.
#include <cstring>
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "ostra/arr/as/aseu/aseu-gcm-error.h"
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

// Makes whole stores through AR_store_create instead of using the record the base fills by hand.
// They come from the base's allocator, so its baseline also tells whether a store was freed.
struct ArStore : StoresFixture {
  const uint16_t black[3] = {0x1000, 0x1000, 0x1000};
  const uint16_t white[3] = {0xF000, 0xF000, 0xF000};
  void SetUp() override {
    // Must come first: it makes the allocator and ties caps to the receptor. The values below are
    // read when a store is created, so a test that wants others has to change them before calling
    // create.
    StoresFixture::SetUp();
    caps.apc_MonoDetectionStripScanlines = 8;
    caps.apc_FillmapTileWidth = 64;
    caps.apc_FillmapTileHeight = 64;
  }
  AR_Store* create(uint32_t height, uint32_t band_height = 256, uint32_t* band0 = nullptr, void* ticket = nullptr,
                   GER_Inst* e = nullptr) {
    const uint32_t page[4] = {0, 0, 512, height};
    // Rounds up: 1000 rows in bands of 256 give 1255 / 256 = 4. A band height of 0 means a single
    // band and avoids the division by zero.
    const uint32_t bands = band_height ? (height + band_height - 1) / band_height : 1;
    // The 3 and 4 near the end come back from the first two functions of the store's element
    // information. An error record passed as e takes the place of the fixture's.
    return AR_store_create(&alloc, nullptr, nullptr, nullptr, e ? e : err.get(), receptor.get(), &kRgb8, &kRgb8,
                           ticket, 0, 0, black, white, page, 0, bands, band_height, 0, nullptr, 3, 4, nullptr,
                           band0);
  }
  // A canvas's share of the store: its element manager with MDCS 0, one reference.
  AR_FaceStore canvas(AR_Store* s) {
    AR_FaceStore fs{};
    fs.afs_ArStore = s;
    fs.afs_ElementManager = ARCM_new(&alloc, nullptr, err.get(), s, s->ars_ElementManager->aci_Elements,
                                     &s->ars_SourceFormat, &s->ars_RowFormat, 0, 0, 0, nullptr, 0);
    EXPECT_NE(fs.afs_ElementManager, nullptr);
    EXPECT_TRUE(ARCM_builder_mdcs_store_create(fs.afs_ElementManager, 0, 0, receptor.get(), err.get()));
    // With this reference the store, and the elements handed to the manager above, outlive the
    // builder's own reference when that is dropped first.
    AR_store_keep(s);
    return fs;
  }
};

TEST_F(ArStore, StripCountsComeFromThePage) {
  struct Case {
    uint32_t height, strips;
    uint32_t band0_bottom;
  };
  // Strips are 8 rows and round up: 1000 gives 125, 257 gives 33 and a page of one row still gets
  // 1. The bottom of the first band is the smaller of page height and band height, hence 1 for the
  // one-row page and 256 for the rest.
  for (const Case& c : {Case{1000, 125, 256}, Case{256, 32, 256}, Case{1, 1, 1}, Case{257, 33, 256}}) {
    // Filled with 9, a value none of the checked edges has, so an edge that was not written shows
    // up.
    uint32_t band0[4] = {9, 9, 9, 9};
    AR_Store* s = create(c.height, 256, band0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ars_StripCount, c.strips);
    EXPECT_EQ(s->ars_StripHeight, 8u);
    EXPECT_EQ(band0[0], 0u);
    EXPECT_EQ(band0[2], 512u);
    EXPECT_EQ(band0[3], c.band0_bottom);
    uint32_t* classes = AR_store_strip_classes(s);
    classes[c.strips - 1] = 5;  // the last class is inside the record (ASan would say)
    EXPECT_EQ(s->ars_RefCount.load(), 1u);
    EXPECT_EQ(s->ars_TicketIndex, 0xFFFFFFFFu);
    EXPECT_NE(s->ars_FillStore, nullptr);
    EXPECT_NE(s->ars_ElementManager, nullptr);
    EXPECT_EQ(s->ars_ElementManager->aci_FillStore, s->ars_FillStore);
    // The field holds a pointer to a table of functions, and the address of the field itself is
    // the handle they take. A copy of the pointer kept elsewhere would not lead them back to this
    // store.
    void* info = &s->ars_ElementInfo;
    const auto* table = static_cast<const ARR_InfoFn*>(s->ars_ElementInfo);
    EXPECT_EQ(table[0](info), 3u);
    EXPECT_EQ(table[1](info), 4u);
    EXPECT_EQ(table[2](info), 0xFFFFFFFEu);
    EXPECT_EQ(table[6](info), reinterpret_cast<uintptr_t>(&alloc));
    EXPECT_EQ(table[7](info), reinterpret_cast<uintptr_t>(&caps));
    EXPECT_TRUE(AR_store_destroy(s));
    EXPECT_EQ(heap.live, baseline);
  }
}

TEST_F(ArStore, TheLastOfTheFaceAndItsCanvasesFreesTheStore) {
  // Has to start in ascending order: next_permutation then runs through the 24 orders and returns
  // false after the last, which ends the loop.
  std::array<int, 4> order = {0, 1, 2, 3};  // 0 is the builder's own reference
  do {
    AR_Store* s = create(700);
    ASSERT_NE(s, nullptr);
    std::array<AR_FaceStore, 4> holders{};
    // Slot 0 stays empty, since 0 stands for the builder, who holds a reference but no canvas.
    for (int i = 1; i < 4; ++i) holders[i] = canvas(s);
    EXPECT_EQ(s->ars_RefCount.load(), 4u);
    for (size_t k = 0; k < order.size(); ++k) {
      // Checked before each drop: a store freed by the third would be caught here ahead of the
      // fourth, before that one touches freed memory.
      EXPECT_NE(heap.live, baseline) << "freed before the last reference";
      const int who = order[k];
      if (who == 0) {
        EXPECT_TRUE(AR_store_destroy(s));
      } else {
        EXPECT_TRUE(AR_face_store_destroy(&holders[who]));
      }
    }
    EXPECT_EQ(heap.live, baseline);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ArStore, ReferencesDroppedOnManyThreadsFreeTheStoreOnce) {
  for (int round = 0; round < 20; ++round) {
    AR_Store* s = create(256);
    ASSERT_NE(s, nullptr);
    constexpr int kThreads = 4;
    // The references are taken before a thread starts, so the count is 5 and four drops can't
    // bring it to zero.
    for (int i = 0; i < kThreads; ++i) AR_store_keep(s);
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // The threads spin here until go is set, so that their drops overlap instead of running
        // one after another as the threads start.
        while (go.load() == 0) {
        }
        AR_store_destroy(s);
      });
    }
    go = 1;
    for (std::thread& t : threads) t.join();
    // Reading the record is still valid because the builder's reference remains; the drop after it
    // is the one that frees.
    EXPECT_EQ(s->ars_RefCount.load(), 1u);
    EXPECT_TRUE(AR_store_destroy(s));
    EXPECT_EQ(heap.live, baseline);
  }
}

TEST_F(ArStore, MdcsFlagQuery) {
  AR_Store* s = create(256);
  ASSERT_NE(s, nullptr);
  AR_FaceStore fs = canvas(s);
  ACDI_WriteHandle w{};
  uint32_t mdcs, fill, image;
  const double m[6] = {1, 0, 0, 1, 0, 0};
  ASSERT_TRUE(ARCM_create_flattened_mdcs(s, fs.afs_ElementManager, &kRgb8, 0, &mdcs, &fill, &image, 1, 0, &w,
                                         nullptr, nullptr, nullptr, 512, 256, m, err.get()));
  EXPECT_EQ(mdcs, 1u);
  EXPECT_TRUE(ar_mdcs_flag_query(&fs, 0));
  EXPECT_TRUE(ar_mdcs_flag_query(&fs, 1));
  // Slot 2 exists but holds no MDCS and 5000 lies past the slots; both must answer false rather
  // than fail.
  EXPECT_FALSE(ar_mdcs_flag_query(&fs, 2)) << "a free reserved slot";
  EXPECT_FALSE(ar_mdcs_flag_query(&fs, 5000)) << "beyond the slots";
  // Starts at 9 so that the expected class 0 is seen to be written.
  uint32_t page_class = 9, strip_height = 0, strip_count = 0;
  uint32_t* classes = nullptr;
  arif_get_colour_classes(&fs, &page_class, &strip_height, &strip_count, &classes);
  EXPECT_EQ(page_class, 0u);
  EXPECT_EQ(strip_height, 8u);
  EXPECT_EQ(strip_count, 32u);
  // The caller gets the store's own array, not a copy, so it is valid only as long as the store.
  EXPECT_EQ(classes, AR_store_strip_classes(s));
  EXPECT_TRUE(AR_face_store_destroy(&fs));
  EXPECT_TRUE(AR_store_destroy(s));
}

// A colour-management layer whose tickets name three channels.
struct NamingGcm {
  ARR_GcmInterface table{};
  AR_CsdChannels csd{3, {"Cyan", "Magenta", "Yellow"}};
  int keeps = 0, releases = 0;
  // The table takes plain function pointers, so its lambdas can't capture and reach the counters
  // through this pointer. The object made last owns it, so only one should be in use at a time.
  static NamingGcm* self;
  NamingGcm() {
    self = this;
    table.agi_TicketError = [](cticket) -> GER_Inst* { return nullptr; };
    table.agi_Keep = [](cticket) { return ++self->keeps, true; };
    table.agi_Release = [](cticket) { return ++self->releases, true; };
    table.agi_CsdPointers = [](cticket, void*, void*, void* out) {
      *static_cast<AR_CsdChannels**>(out) = &self->csd;
      return true;
    };
  }
};
NamingGcm* NamingGcm::self = nullptr;

TEST_F(ArStore, TicketChannelNames) {
  NamingGcm gcm;
  receptor->arc_Optional[0] = &gcm.table;
  // Left without a value because only its address is used, as an opaque ticket that the functions
  // of the table ignore.
  int ticket;
  AR_Store* s = create(256, 256, nullptr, &ticket);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ars_TicketIndex, 0u);
  EXPECT_EQ(s->ars_NamedChannels, 3u);
  EXPECT_STREQ(s->ars_ChannelNames[1], "Magenta");
  // The layer hands out a pointer into its own record, so the store must copy the names to keep
  // them beyond that record.
  EXPECT_NE(s->ars_ChannelNames[1], gcm.csd.acd_Names[1]) << "a copy";
  EXPECT_EQ(gcm.keeps, 1);
  EXPECT_TRUE(AR_store_destroy(s));
  EXPECT_EQ(gcm.releases, 1);
  EXPECT_EQ(heap.live, baseline);
  // The layer is a local of this test while the receptor lives on until the fixture is gone, so
  // the pointer is taken back.
  receptor->arc_Optional[0] = nullptr;
}

TEST_F(ArStore, ARenderedImageStoreIsAChildOfItsParent) {
  NamingGcm gcm;
  receptor->arc_Optional[0] = &gcm.table;
  int ticket;
  AR_Store* parent = create(1000, 256, nullptr, &ticket);
  ASSERT_NE(parent, nullptr);
  // Both fields are set by hand after creation, so finding them in the child shows that they were
  // taken from the parent and not worked out anew.
  parent->ars_GreyTolerance = 300;
  parent->ars_CreatorWords[0] = &gcm;
  const uint32_t rect[4] = {0, 0, 200, 100};
  AR_Store* child = AR_rendered_image_store_create(&alloc, err.get(), parent, receptor.get(), rect, 1, nullptr, 3, 4,
                                                   nullptr);
  ASSERT_NE(child, nullptr) << GER_get_string_property(err.get(), GER_key_message, "");
  EXPECT_EQ(child->ars_Depth, parent->ars_Depth + 1);
  EXPECT_EQ(child->ars_BandCount, 1u);
  EXPECT_EQ(child->ars_BandHeight, 100u);
  // 100 / 8 is 12.5, rounded up to 13. The child is a single band as high as its rectangle,
  // whatever the parent's bands are.
  EXPECT_EQ(child->ars_StripCount, 13u) << "100 rows in strips of 8";
  EXPECT_EQ(child->ars_GreyDetection, 0);
  EXPECT_EQ(child->ars_GreyTolerance, 300);
  EXPECT_EQ(child->ars_CreatorWords[0], parent->ars_CreatorWords[0]);
  EXPECT_EQ(child->ars_TicketIndex, 0u) << "the parent's ticket, added again";
  // Parent and child each keep the ticket once, so each destruction must release it once; the
  // count of 2 after both is checked below.
  EXPECT_EQ(gcm.keeps, 2);
  EXPECT_EQ(child->ars_NamedChannels, 3u);
  EXPECT_EQ(std::memcmp(child->ars_BlackThresholds, parent->ars_BlackThresholds, sizeof black), 0);
  EXPECT_TRUE(AR_store_destroy(child));
  EXPECT_TRUE(AR_store_destroy(parent));
  EXPECT_EQ(gcm.releases, 2);
  EXPECT_EQ(heap.live, baseline);
  receptor->arc_Optional[0] = nullptr;
}

// Round n allows n allocations and refuses the next, so each step of the creation fails in turn
// until one round has enough. The bound of 300 only stops a creation that never succeeds, which
// the check after the loop reports.
TEST_F(ArStore, CreationFailsCleanlyAtEveryAllocation) {
  bool made = false;
  for (int64_t n = 0; !made && n < 300; ++n) {
    heap.left = n;
    // A fresh record for each round, so the number checked belongs to this failure and not to an
    // earlier one.
    ErrHolder e;
    AR_Store* s = create(1000, 256, nullptr, nullptr, e.get());
    // The limit is lifted before anything else runs, so that neither the destruction nor the
    // checks meet a refusing heap.
    heap.left = -1;
    if (s) {
      made = true;
      EXPECT_TRUE(AR_store_destroy(s));
    } else {
      // The mask drops the category and compares the number alone.
      EXPECT_EQ(e.number() & 0xFFFF, kAseuOutOfMemory) << n;
    }
    EXPECT_EQ(heap.live, baseline) << n;
  }
  EXPECT_TRUE(made);
}

TEST_F(ArStore, AFailingFillStoreDeletionStillFreesTheStore) {
  AR_Store* s = create(256);
  ASSERT_NE(s, nullptr);
  acdi_fake().fail_delete = true;
  // False reports the failed deletion but doesn't mean that the store survived: the record is gone
  // and must not be destroyed again.
  EXPECT_FALSE(AR_store_destroy(s));
  EXPECT_EQ(heap.live, baseline) << "the element manager, names and record went all the same";
}

TEST_F(ArStore, UnmanagedFacesNeedNoReserve) {
  AP_FaceHandle face{};
  // Set beforehand so that the 0 checked below shows the call clears it; start and finish then
  // succeed on this face without a reserve.
  face.afh_MemState.afm_Managed = 1;
  EXPECT_TRUE(AR_face_st_mem_manage_init(&face, false, err.get()));
  EXPECT_EQ(face.afh_MemState.afm_Managed, 0);
  EXPECT_TRUE(ar_mem_mng_fmap_gen_start(&face, err.get()));
  EXPECT_TRUE(ar_mem_mng_fmap_gen_finish(&face, err.get(), nullptr));
  EXPECT_TRUE(err.empty());
  // The same face has no allocator set, so asking for managed memory has to fail with an error.
  // The check for an empty error must therefore come before this call.
  EXPECT_FALSE(AR_face_st_mem_manage_init(&face, true, err.get())) << "managed without a working allocator";
  EXPECT_EQ(err.number(), kAseuOutOfMemory);
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""), "ARIF - Can't reserve minimum working memory.");
}

}  // namespace
