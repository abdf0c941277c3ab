// The schedule builder: task lists derived by hand for upright and row images,
// placement on the two stacks, demotion, and the band's tile marking.
#include <algorithm>
#include <set>
#include <vector>

#include "ostra/arr/ar/arim/arim.h"
#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

// Drives the schedule builder on small fills and compares the task lists and memory figures it
// leaves in the instance with expected values. A test creates fills, makes an instance over a
// range of strips, registers the strips of its fills with ARIM_process_extents and only then
// generates the schedule. The tasks helper turns a list back into plain strip, start and end
// values in list order, so order counts unless a test sorts them. Some tests go on to
// ARIM_schedule_finish and check the tile marks the fake recorded. Instances belong to the test,
// the fill store to the fixture.
struct Task {
  uint32_t strip;
  int32_t start, end;
  // The task's kind takes no part in the comparison, so tests that care about it read adt_Kind
  // from the list.
  bool operator==(const Task& o) const { return strip == o.strip && start == o.start && end == o.end; }
};

struct ArimSchedule : StoresFixture {
  ARFS_Inst* fills = nullptr;
  void SetUp() override {
    StoresFixture::SetUp();
    // Height and power must describe the same size, 64 = 2^6. Strips are therefore 64 lines high,
    // and an image of 256 lines covers four of them.
    caps.apc_FillmapTileHeight = 64;
    caps.apc_FillmapTileHeightPower = 6;
    fills = new_fill_store();
    ASSERT_NE(fills, nullptr);
    // fill() creates through ar but looks the new fill up in fills, so both must name the same
    // store. A test that swaps one has to swap the other.
    ar.ars_FillStore = fills;
  }
  void TearDown() override {
    // EXPECT, not ASSERT, so that the base teardown still runs when the delete fails.
    EXPECT_TRUE(arfs_delete(fills));
    StoresFixture::TearDown();
  }
  // Makes an RGB image fill at scale 1, moved down by ty lines, and then forces its mode. With
  // blocks large enough, the default 9 leads to the strip list, 0x0C to the tile list and 0x61 to
  // the pattern list.
  uint32_t fill(uint32_t width, uint32_t height, double ty, uint8_t mode = 9) {
    ACDI_WriteHandle w{};
    uint32_t id, image;
    const double m[6] = {1, 0, 0, 1, 0, ty};
    EXPECT_TRUE(arfs_flattened_bitmap_fill_finalise(&ar, &kRgb8, 0, &id, &image, 1, 0, &w, nullptr, nullptr, nullptr,
                                                    width, height, m, err.get()));
    // Replaces the whole flag value set at creation, so it has to happen before the fill is given
    // to an instance.
    reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(fills, id))->abf_Flags1 = mode;
    return id;
  }
  ARIM_Inst* make(uint32_t rows, uint32_t first_row) {
    return ARIM_new(&alloc, fills, fills->afs_Images, receptor.get(), 2, 0, rows, first_row, 4096, nullptr, 1);
  }
  // Collects one fill's tasks from a list, row by row and in stored order within a row. List rows
  // count from the instance's first tile row, which is added back: with a first row of 4, list row
  // 0 is reported as strip 4.
  static std::vector<Task> tasks(const ARIM_Inst* inst, uint32_t list, uint32_t fill) {
    std::vector<Task> out;
    const ARIM_TaskList& l = inst->ari_Lists[list];
    for (uint32_t r = 0; r < l.atl_Rows; ++r) {
      for (uint32_t k = 0; k < l.atl_Strips[r].ast_Count; ++k) {
        const ARIM_DecoTask& t = l.atl_Strips[r].ast_Tasks[k];
        if (t.adt_Fill == fill) out.push_back(Task{inst->ari_FirstTileRow + r, t.adt_Start, t.adt_End});
      }
    }
    return out;
  }
};

TEST_F(ArimSchedule, RowImageCoveringItsBandExactly) {
  const uint32_t s = 4;
  const uint32_t id = fill(512, 256, 64.0 * s);
  ARIM_Inst* inst = make(4, s);
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(ARIM_process_extents(inst, fills, id, s, s + 3));
  // A block of 0x3000000 bytes (48 MiB) is ample here, so the image keeps its strip buffer.
  ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err.get(), inst, 0x3000000, 8));
  const std::vector<Task> want = {{s, 0, -1},     {s, -1, 0},     {s + 1, 1, -1}, {s + 1, -1, 1},
                                  {s + 2, 2, -1}, {s + 2, -1, 2}, {s + 3, 3, -1}, {s + 3, -2, 3}};
  EXPECT_EQ(tasks(inst, ARIM_LIST_STRIPS, id), want);
  EXPECT_EQ(inst->ari_Lists[ARIM_LIST_STRIPS].atl_Tasks, 7u) << "the end marker is not counted";
  EXPECT_EQ(inst->ari_Lists[ARIM_LIST_STRIPS].atl_Strips[0].ast_Tasks[0].adt_Kind, uint32_t{ARIM_TASK_TILE_ROW});
  const ARIM_Extent& e = inst->ari_Extents[0];
  EXPECT_EQ(e.aex_Offset, 0) << "alone on the bottom stack";
  EXPECT_GT(e.aex_Size, 0u);
  // Peak 1 belongs to the bottom stack. With a single extent at offset 0 it equals that extent's
  // size.
  EXPECT_EQ(inst->ari_Peaks[1], e.aex_Size);
  EXPECT_EQ(inst->ari_StripBuffers, 1u);
  // Every tile of the band is marked for it.
  uint8_t prepared = 0;
  const ARIM_BandRect band{0, 64 * s, 512, 256, 256};
  ASSERT_TRUE(ARIM_schedule_finish(inst, fills->afs_Images, &band, 0, &prepared, err.get()));
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(acdi_fake().clears, 1);
  EXPECT_EQ(acdi_fake().prepares, 1);
  std::set<uint32_t> tiles;
  for (const AcdiFakeMark& m : acdi_fake().marks) {
    // Both ends of a mark are inclusive, and the set merges marks that overlap.
    for (uint32_t t = m.first; t <= m.last; ++t) tiles.insert(t);
  }
  // 512 / 64 = 8 columns by 256 / 64 = 4 rows give 32 tiles. Thirty-two different unsigned indices
  // with 31 as the largest can only be 0 to 31, so no tile is missed.
  EXPECT_EQ(tiles.size(), 32u);
  EXPECT_EQ(*tiles.rbegin(), 31u);
  ARIM_delete(inst, 1);
}

TEST_F(ArimSchedule, UprightImages) {
  struct Case {
    uint32_t width, height, first, last;
    bool single;
  };
  // The first two cases lie one tile apart: 32 x 16 = 512 tiles are scheduled singly, 513 x 1 as
  // one whole image. The third starts and ends in the same strip.
  for (const Case& c : {Case{32 * 64, 16 * 64, 0, 3, false}, Case{513 * 64, 64, 0, 3, true},
                        Case{4 * 64, 2 * 64, 2, 2, false}}) {
    acdi_fake_reset();
    const uint32_t id = fill(c.width, c.height, 0, 0x0C);
    ARIM_Inst* inst = make(4, 0);
    ASSERT_NE(inst, nullptr);
    ASSERT_TRUE(ARIM_process_extents(inst, fills, id, c.first, c.last));
    ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err.get(), inst, 0x3000000, 8));
    const std::vector<Task> got = tasks(inst, ARIM_LIST_TILES, id);
    const uint32_t n = (c.width / 64) * (c.height / 64);
    std::vector<Task> want;
    if (c.single) {
      // An end of -3 stands for the whole image: one task starts it in the first strip and the end
      // marker releases it in the last.
      want = {{c.first, 0, -3}, {c.last, -2, -3}};
      EXPECT_EQ(inst->ari_SingleImage, 1);
    } else if (c.first == c.last) {
      // With one strip, a tile's start and end share a single task.
      for (uint32_t t = 0; t < n; ++t) want.push_back({c.first, int32_t(t), int32_t(t)});
      want.push_back({c.last, -2, -1});
    } else {
      // Over several strips, all starts come in the first strip and all ends in the last, followed
      // by the end marker.
      for (uint32_t t = 0; t < n; ++t) want.push_back({c.first, int32_t(t), -1});
      for (uint32_t t = 0; t < n; ++t) want.push_back({c.last, -1, int32_t(t)});
      want.push_back({c.last, -2, -1});
      // Twice 512 tiles, without the end marker. The number is fixed, so another case with several
      // strips would need its own figure.
      EXPECT_EQ(inst->ari_Lists[ARIM_LIST_TILES].atl_Tasks, 1024u);
    }
    EXPECT_EQ(got, want) << n;
    EXPECT_TRUE(tasks(inst, ARIM_LIST_STRIPS, id).empty());
    ARIM_delete(inst, 1);
    arfs_fill_release(fills, id);
  }
}

TEST_F(ArimSchedule, PlacementOnTwoStacksAndDemotion) {
  const uint32_t a = fill(512, 256, 0);   // strips 0..3
  const uint32_t b = fill(512, 128, 0);   // strips 0..1
  ARIM_Inst* inst = make(4, 0);
  ASSERT_NE(inst, nullptr);
  // Extents are numbered in the order they are registered, so b is extent 0 although a was created
  // first and is placed first.
  ASSERT_TRUE(ARIM_process_extents(inst, fills, b, 0, 1));
  ASSERT_TRUE(ARIM_process_extents(inst, fills, a, 0, 3));
  ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err.get(), inst, 0x3000000, 8));
  const ARIM_Extent& eb = inst->ari_Extents[0];
  const ARIM_Extent& ea = inst->ari_Extents[1];
  EXPECT_EQ(ea.aex_Offset, 0) << "the one ending later is placed first, on the bottom";
  // Offsets on the top stack are negative: the extent takes the bytes from -size up to 0.
  EXPECT_EQ(eb.aex_Offset, -static_cast<int32_t>(eb.aex_Size)) << "then the top stack";
  EXPECT_EQ(inst->ari_Peaks[1], ea.aex_Size);
  EXPECT_EQ(inst->ari_Peaks[3], eb.aex_Size);
  ARIM_delete(inst, 1);

  // With blocks too small for either image, both are decoded whole.
  ARIM_Inst* small = make(4, 0);
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(ARIM_process_extents(small, fills, b, 0, 1));
  ASSERT_TRUE(ARIM_process_extents(small, fills, a, 0, 3));
  ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err.get(), small, 100000, 8));
  // A size of 0 is how an extent shows that it has no strip buffer.
  EXPECT_EQ(small->ari_Extents[0].aex_Size, 0u);
  EXPECT_EQ(small->ari_Extents[1].aex_Size, 0u);
  EXPECT_EQ(tasks(small, ARIM_LIST_TILES, a), (std::vector<Task>{{0, 0, -3}, {3, -2, -3}}));
  // The fill began with mode 9, and 9 | 2 = 11, so demotion has added bit 1. The mask leaves other
  // bits unchecked.
  EXPECT_EQ(reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(fills, a))->abf_Flags1 & 0x0B, 0x0B) << "mode 11";
  EXPECT_TRUE(tasks(small, ARIM_LIST_STRIPS, a).empty());
  EXPECT_EQ(small->ari_StripBuffers, 0u);
  // Whole-image decoding still needs blocks for its tile buffers, even with no strip buffer.
  EXPECT_GT(small->ari_BlockCount, 0u);
  ARIM_delete(small, 1);

  // With the tile-decode flag, what does not fit is decoded fillmap tile by fillmap tile:
  // list B has one entry per fillmap tile (4096 / 64 columns x 4 rows); each image tile
  // starts at the fillmap tile it covers, the end marker sits at the image's last one.
  ARIM_Inst* tiled = make(4, 0);
  ASSERT_NE(tiled, nullptr);
  tiled->ari_TileDecode = 1;
  const uint32_t c = fill(512, 256, 0);
  ASSERT_TRUE(ARIM_process_extents(tiled, fills, c, 0, 3));
  ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err.get(), tiled, 100000, 8))
      << GER_get_string_property(err.get(), GER_key_message, "");
  EXPECT_EQ(tiled->ari_TileLayout, 1);
  EXPECT_EQ(tiled->ari_Lists[ARIM_LIST_TILES].atl_Rows, 64u * 4);
  std::vector<Task> want;
  // The image is 8 tiles wide and the fillmap 64, so image tile 9, at row 1 and column 1, belongs
  // to entry 1 * 64 + 1 = 65.
  for (int32_t t = 0; t < 32; ++t) want.push_back(Task{static_cast<uint32_t>(t / 8 * 64 + t % 8), t, -1});
  want.push_back(Task{3 * 64 + 7, -2, -1});
  std::vector<Task> got = tasks(tiled, ARIM_LIST_TILES, c);
  std::sort(got.begin(), got.end(), [](const Task& x, const Task& y) {
    // Image tile 31 and the end marker share entry 3 * 64 + 7 = 199. Sorting starts downwards puts
    // 31 before -2, as in the expected list, whatever order the builder used.
    return x.strip != y.strip ? x.strip < y.strip : x.start > y.start;
  });
  EXPECT_EQ(got, want);
  EXPECT_EQ(tiled->ari_Extents[0].aex_Size, 0u) << "no strip buffer";
  EXPECT_TRUE(tasks(tiled, ARIM_LIST_STRIPS, c).empty());
  const uint32_t image = reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(fills, c))->abf_ImageId;
  EXPECT_EQ(acdi_fake().windows[image], (std::pair<uint32_t, uint32_t>{2, 2}));
  // Every image tile is marked for the band.
  uint8_t prepared = 0;
  const ARIM_BandRect band{0, 0, 4096, 256, 256};
  // Drops earlier marks, so that only those made by ARIM_schedule_finish are counted.
  acdi_fake().marks.clear();
  ASSERT_TRUE(ARIM_schedule_finish(tiled, fills->afs_Images, &band, 0, &prepared, err.get()));
  std::set<uint32_t> marked;
  for (const AcdiFakeMark& m : acdi_fake().marks) {
    if (m.id == image) {
      for (uint32_t t = m.first; t <= m.last; ++t) marked.insert(t);
    }
  }
  EXPECT_EQ(marked.size(), 32u);
  ARIM_delete(tiled, 1);
}

}  // namespace

namespace {

// Placement against its own promise, for random bands of images: two images whose
// strip ranges meet (an equal end and start counts) never share strip-buffer bytes,
// and each lies inside its stack's peak.
TEST_F(ArimSchedule, RandomPlacementsNeverShareMemoryWhileBothAreHeld) {
  // The fixed seed makes every run produce the same rounds, so a round number in a failure message
  // is enough to find the case again.
  uint32_t state = 12345;
  auto rnd = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are shifted out. The
    // result lies in 0 to n - 1, and n must not be 0.
    return (state >> 8) % n;
  };
  uint32_t on_top = 0, demoted = 0, reused = 0;
  for (int round = 0; round < 30; ++round) {
    acdi_fake_reset();
    ARFS_Inst* local = new_fill_store();
    ASSERT_NE(local, nullptr);
    // The helpers work on the members, so the round's store takes their place. The fixture's own
    // store must be back before teardown, which deletes whatever fills points to.
    ARFS_Inst* keep = fills;
    fills = local;
    ar.ars_FillStore = local;
    constexpr uint32_t kRows = 16;
    const uint32_t images = 2 + rnd(8);
    struct Img {
      uint32_t id, first, last;
    };
    std::vector<Img> imgs;
    for (uint32_t i = 0; i < images; ++i) {
      const uint32_t first = rnd(kRows);
      // Keeps the image inside the 16 strips: a first strip of 15 leaves min(4, 1) = 1 row, a
      // first strip of 5 up to 4.
      const uint32_t rows = 1 + rnd(std::min<uint32_t>(4, kRows - first));
      // The image sits in its strips, so that its rows are held in the strip buffer.
      imgs.push_back({fill(64 * (1 + rnd(12)), 64 * rows, 64.0 * first), first, first + rows - 1});
    }
    ARIM_Inst* inst = make(kRows, 0);
    ASSERT_NE(inst, nullptr);
    for (const Img& m : imgs) ASSERT_TRUE(ARIM_process_extents(inst, local, m.id, m.first, m.last));
    // Block sizes from 100000 to 899999 bytes let some images fit while others are demoted.
    const uint64_t block = 100000 + rnd(800000);
    ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err.get(), inst, block, 8)) << round;
    const int64_t bottom_peak = static_cast<int64_t>(inst->ari_Peaks[1]);
    const int64_t top_peak = static_cast<int64_t>(inst->ari_Peaks[3]);
    for (uint32_t a = 0; a < inst->ari_ExtentCount; ++a) {
      const ARIM_Extent& x = inst->ari_Extents[a];
      if (x.aex_Size == 0) {
        ++demoted;
        continue;
      }
      if (x.aex_Offset < 0) ++on_top;
      if (x.aex_Wait != kArimNone) ++reused;
      // The range is half-open and signed, since offsets on the top stack are below 0.
      const int64_t xl = x.aex_Offset, xh = xl + static_cast<int64_t>(x.aex_Size);
      if (xl >= 0) {
        EXPECT_LE(xh, bottom_peak) << round;
      } else {
        EXPECT_GE(xl, -top_peak) << round;
        EXPECT_LE(xh, 0) << round;
      }
      EXPECT_LE(static_cast<uint64_t>(xh - xl), block);
      for (uint32_t b = a + 1; b < inst->ari_ExtentCount; ++b) {
        const ARIM_Extent& y = inst->ari_Extents[b];
        if (y.aex_Size == 0) continue;
        // Strip ranges include both ends: 0..3 and 3..5 meet in strip 3 and count as held
        // together, 0..3 and 4..5 do not.
        const bool held_together = x.aex_First <= y.aex_Last && y.aex_First <= x.aex_Last;
        if (!held_together) continue;
        const int64_t yl = y.aex_Offset, yh = yl + static_cast<int64_t>(y.aex_Size);
        // Ranges may touch but not overlap. Extents on different stacks pass by their signs alone,
        // one lying at or above 0 and the other at or below it; the peak checks bound each side.
        EXPECT_TRUE(xh <= yl || yh <= xl) << "round " << round << ": extents " << a << " and " << b;
      }
    }
    ARIM_delete(inst, 1);
    // The instance refers to this store, so it is deleted first.
    EXPECT_TRUE(arfs_delete(local));
    fills = keep;
    ar.ars_FillStore = keep;
  }
  // The rounds reach both stacks, memory reuse and demotion.
  EXPECT_GT(on_top, 0u);
  EXPECT_GT(reused, 0u);
  EXPECT_GT(demoted, 0u);
}

TEST_F(ArimSchedule, PatternBandsTakeTheRowsEachSubBandShows) {
  // Sub-bands of 32 lines (two a strip); the creator's flag leaves no margin. Rows derived by
  // hand from e = floor((Y' - y0) / p), p = k x d, k = ceil(32 x scale + 1).
  caps.apc_RenderBufferHeight = 32;
  constexpr uint32_t kMore = 0x80000000u;
  struct Case {
    double d;
    float scale;
    uint32_t height, strips, repeat;
    std::vector<Task> want;  // strip, sub-band, row (| kMore)
  };
  // The flag is bit 31, so a flagged row reads as a negative number in the signed field: row 2
  // becomes 0x80000002.
  const auto more = [&](int32_t row) { return static_cast<int32_t>(static_cast<uint32_t>(row) | kMore); };
  const Case kCases[] = {
      // An image row is 4 device lines, a pattern row 9 image rows (36 lines): one new row a sub-band.
      {4, 0.25f, 64, 4, 9, {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}, {2, 0, 4}, {2, 1, 5}, {3, 0, 6}, {3, 1, 7}}},
      // Pattern rows of 9 lines: each sub-band shows the last two rows it needs, the first flagged.
      {1, 0.25f, 128, 2, 9,
       {{0, 0, more(2)}, {0, 0, 3}, {0, 1, more(6)}, {0, 1, 7}, {1, 0, more(9)}, {1, 0, 10}, {1, 1, more(13)},
        {1, 1, 14}}},
  };
  for (const Case& c : kCases) {
    const uint32_t id = fill(64, c.height, 0, 0x61);
    auto* f = reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(fills, id));
    f->abf_Transform[3] = static_cast<float>(c.d);
    f->abf_PatternScale = c.scale;
    f->abf_PatternExtents[0] = -1;
    f->abf_PatternExtents[1] = -3;
    ARIM_Inst* inst = make(c.strips, 0);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->ari_LineHeight, 32);
    ASSERT_TRUE(ARIM_process_extents(inst, fills, id, 0, c.strips - 1));
    ASSERT_TRUE(ARIM_generate_bitmap_decompression_schedule(err.get(), inst, 0x3000000, 8));
    // Both cases have scale 0.25, so k = ceil(32 x 0.25 + 1) = 9.
    EXPECT_EQ(f->abf_PatternRepeat, c.repeat);
    EXPECT_EQ(f->abf_StripsHeld, 2);
    EXPECT_GT(inst->ari_Extents[0].aex_Size, 0u);
    std::vector<Task> got = tasks(inst, ARIM_LIST_PATTERNS, id);
    EXPECT_EQ(got, c.want) << c.d;
    // Every entry is counted here, as the pattern list carries no end marker.
    EXPECT_EQ(inst->ari_Lists[ARIM_LIST_PATTERNS].atl_Tasks, c.want.size());
    EXPECT_EQ(inst->ari_Lists[ARIM_LIST_PATTERNS].atl_Strips[0].ast_Tasks[0].adt_Kind,
              uint32_t{ARIM_TASK_PATTERN_BAND});
    EXPECT_TRUE(tasks(inst, ARIM_LIST_STRIPS, id).empty());
    ARIM_delete(inst, 1);
  }
}

}  // namespace
