// The quantisation-table store (keys, hash, sharing, failures) and the codec blocks of
// the fillmap byte stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "tests/ostra/arr/ac/achd/achd-fixture.h"

namespace {

using namespace achd_test;
using Bytes = std::vector<uint8_t>;
using Table = std::array<uint16_t, 64>;

// T.81 Tables K.1 and K.2 scaled by a q-factor, as the lossy coder builds them.
Table scaled(const uint8_t* base, uint32_t q) {
  Table t;
  // The product is rounded to the nearest hundredth and held within 1 to 255, so no entry becomes
  // a zero divisor. Entry 16 at q 10 gives (160 + 50) / 100 = 2, and entry 99 at q 30 gives 30.
  for (int i = 0; i < 64; ++i) t[i] = static_cast<uint16_t>(std::clamp<uint32_t>((base[i] * q + 50) / 100, 1, 255));
  return t;
}
// Both base tables are in raster order, row by row, which is also the order a table is stored in;
// the zigzag order appears in the serialised block alone.
const uint8_t kK1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kK2[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                         99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The zigzag walk of T.81 Figure A.6, built by walking the anti-diagonals.
std::array<int, 64> zigzag_walk() {
  std::array<int, 64> z{};
  int k = 0;
  // Row plus column equals d, which runs from 0 to 14 in an 8 by 8 block. From d = 8 on, part of
  // each diagonal lies outside the block and the range test drops it. The walk starts 0, 1, 8, 16,
  // 9, 2.
  for (int d = 0; d < 15; ++d) {
    for (int i = 0; i <= d; ++i) {
      const int r = d % 2 == 0 ? d - i : i;  // even diagonals run upward
      const int c = d - r;
      if (r < 8 && c < 8) z[k++] = r * 8 + c;
    }
  }
  return z;
}

// Tables of different seeds share no value, because i stays below 100: seed 3 holds 300 to 363.
// Values above 255 also put something in the high byte, so a swapped byte order shows up in the
// stream tests.
Table numbered(uint16_t seed) {
  Table t;
  for (int i = 0; i < 64; ++i) t[i] = static_cast<uint16_t>(seed * 100 + i);
  return t;
}

// Each test gets its own instance on a counting allocator, and TearDown requires that destroying
// the instance returns everything. Memory a test takes through that allocator outside the instance
// has to be freed by the test itself.
struct Store : ::testing::Test {
  CountedAlloc a;
  Holder err;
  ACHD_Inst* inst = nullptr;
  ACHD_ImgJob job{};
  void SetUp() override { make(300); }
  // Replaces the instance, so a test can change the format version or start again with an empty
  // store. The first call passes a null instance to ACHD_destroy. The job's ids are reset because
  // ids from the old store mean nothing in the new one.
  void make(uint16_t version) {
    ACHD_destroy(inst);
    inst = ACHD_create(&a.timm, nullptr, 1, 1, nullptr, 0, 0, err.get(), nullptr, version, 0);
    ASSERT_NE(inst, nullptr);
    for (uint32_t& id : job.aij_QTableIds) id = kAchdNoQTable;
  }
  void TearDown() override {
    ACHD_destroy(inst);
    EXPECT_EQ(a.live(), 0);
  }
  // Uses EXPECT, since a gtest ASSERT cannot return from a function that yields a value. After a
  // failed store the returned id is whatever the call left in the job's slot.
  uint32_t store(const Table& t, uint32_t index = 0) {
    EXPECT_TRUE(ACHD_store_qtables(inst, &job, t.data(), index, err.get()));
    return job.aij_QTableIds[index];
  }
};

TEST_F(Store, KeysAndHomeSlots) {
  struct Case {
    const char* name;
    Table table;
    uint32_t key, home;
  };
  // The order matters: entries 2 and 3, which share home slot 3, are picked by index below. The
  // home slot is not simply the key's low bits: 0x974FA1E7 has 7 in its low five bits but belongs
  // in slot 10.
  const Case cases[] = {
      {"zero", Table{}, 0x974FA1E7, 10},
      {"q10 K.1", scaled(kK1, 10), 0x61FAEE51, 14},
      {"q10 K.2", scaled(kK2, 10), 0xAA8322AA, 3},
      {"q30 K.2", scaled(kK2, 30), 0xE25696DB, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(achd_qtable_key(c.table.data()), c.key) << c.name;
    EXPECT_EQ(achd_hash_home_slot(c.key, 32), c.home) << c.name;
  }
  // The plain CRC-32 of 128 zero bytes differs: the register starts at 0x0000FFFF.
  EXPECT_NE(achd_qtable_key(Table{}.data()), 0xC2A8FA9Du);

  // The two tables of home slot 3 take slots 3 and 4, and each is found again.
  EXPECT_EQ(store(cases[2].table), 0u);
  EXPECT_EQ(store(cases[3].table, 1), 1u);
  EXPECT_EQ(inst->ahi_HashIds[3], 0u);
  EXPECT_EQ(inst->ahi_HashKeys[3], 0xAA8322AAu);
  EXPECT_EQ(inst->ahi_HashIds[4], 1u);
  EXPECT_EQ(inst->ahi_HashKeys[4], 0xE25696DBu);
  EXPECT_EQ(achd_get_hash_entry_by_key(inst, 0xE25696DB), 4u);
  EXPECT_EQ(achd_get_internal_id_by_key(inst, 0xE25696DB), 1u);
  // The zero table was hashed above but never stored, so its key must be missing although the
  // function computes it happily.
  EXPECT_EQ(achd_get_internal_id_by_key(inst, 0x974FA1E7), kAchdHashNotFound);
  EXPECT_EQ(inst->ahi_HashFree, 30u);
  // A deleted slot is skipped, not an end of the probe.
  achd_hash_table_delete_key(inst, 0xAA8322AA);
  // The slot gets a marker of its own instead of becoming empty. The search for 0xE25696DB starts
  // at slot 3 and has to step over the marker to reach slot 4. The deleted slot still counts as
  // free, which takes the count from 30 to 31.
  EXPECT_EQ(inst->ahi_HashIds[3], kAchdHashDeleted);
  EXPECT_EQ(inst->ahi_HashFree, 31u);
  EXPECT_EQ(achd_get_internal_id_by_key(inst, 0xE25696DB), 1u);
  EXPECT_EQ(achd_get_internal_id_by_key(inst, 0xAA8322AA), kAchdHashNotFound);
}

// Ten tables fit in the 32-slot hash and the eleventh doubles it. Growth has to put the existing
// keys into new slots without changing their ids, since jobs hold ids and not slots.
TEST_F(Store, GrowthSharingAndDenseIds) {
  std::map<uint32_t, uint32_t> model;  // key -> id
  for (uint16_t i = 0; i < 11; ++i) {
    const Table t = numbered(i);
    // Eleven tables pass through the job's six slots, so later stores overwrite earlier ids in the
    // job. That does not remove the tables: the lookup by key below still finds all eleven.
    EXPECT_EQ(store(t, i % 6), i);
    model[achd_qtable_key(t.data())] = i;
    EXPECT_EQ(inst->ahi_HashCapacity, i < 10 ? 32u : 64u) << i;
  }
  EXPECT_EQ(inst->ahi_HashFree, 64u - 11u);
  EXPECT_EQ(inst->ahi_QTableCount, 11u);
  for (const auto& [key, id] : model) EXPECT_EQ(achd_get_internal_id_by_key(inst, key), id);
  // An equal table shares the stored copy.
  const Table again = numbered(4);
  EXPECT_EQ(store(again, 5), 4u);
  EXPECT_EQ(inst->ahi_QTableCount, 11u);
  const uint16_t* got = ACHD_qtable_get(inst, &job, 5);
  ASSERT_NE(got, nullptr);
  // The store keeps its own copy, so the caller's array may go away after the call.
  EXPECT_NE(got, again.data());
  EXPECT_TRUE(std::equal(again.begin(), again.end(), got));
  // Jobs built from one q-factor share their tables.
  ACHD_ImgJob other{};
  const Table luma = scaled(kK1, 30);
  ASSERT_TRUE(ACHD_store_qtables(inst, &job, luma.data(), 0, err.get()));
  ASSERT_TRUE(ACHD_store_qtables(inst, &other, luma.data(), 0, err.get()));
  EXPECT_EQ(job.aij_QTableIds[0], other.aij_QTableIds[0]);
  // The luma table is new to the store and counts once, 11 + 1 = 12, although two jobs asked for
  // it.
  EXPECT_EQ(inst->ahi_QTableCount, 12u);
}

TEST_F(Store, GetRefusesIdsThatNameNothing) {
  store(numbered(1), 0);
  // One table is stored, under id 0, so id 1 is already the first one past the end. The larger ids
  // check that the lookup compares against the count before it uses an id to find memory.
  for (uint32_t id : {kAchdNoQTable, 1u, 64u, 0x3FFFFC0u}) {
    job.aij_QTableIds[2] = id;
    EXPECT_EQ(ACHD_qtable_get(inst, &job, 2), nullptr) << id;
  }
  // A job has six table slots, 0 to 5, so index 6 is refused before any id is read from it.
  EXPECT_EQ(ACHD_qtable_get(inst, &job, 6), nullptr);
  EXPECT_NE(ACHD_qtable_get(inst, &job, 0), nullptr);
}

// Every allocation of a store fails in turn, for the first table (copy, pool chunk) and
// for the eleventh (copy, hash growth): the job keeps no id, nothing stays allocated,
// and a later store hands out the next dense id.
TEST_F(Store, FailedStoreLeavesNoIdBehind) {
  for (uint16_t before : {0, 10}) {
    make(300);
    for (uint16_t i = 0; i < before; ++i) store(numbered(i));
    const int64_t live = a.live();
    // Round n lets n allocations through and refuses the next, so each allocation of the store
    // gets its turn to fail. The loop ends with the first round that succeeds; the limit of 20
    // stops it if none does.
    for (int64_t n = 0;; ++n) {
      ASSERT_LT(n, 20);
      // With ten tables stored, 7 is the id of a real table. If a failed store left it in place,
      // the slot would quietly refer to the wrong table.
      job.aij_QTableIds[3] = 7;  // a stale id from elsewhere
      a.heap.left = n;
      Holder e;
      const bool ok = ACHD_store_qtables(inst, &job, numbered(99).data(), 3, e.get());
      a.heap.left = -1;
      if (ok) {
        // The earlier failed rounds used up no id: the new table gets 0 or 10, the count before
        // the store.
        EXPECT_EQ(job.aij_QTableIds[3], before);
        EXPECT_EQ(inst->ahi_QTableCount, before + 1u);
        break;
      }
      SCOPED_TRACE(n);
      EXPECT_EQ(job.aij_QTableIds[3], kAchdNoQTable);
      EXPECT_EQ(ACHD_qtable_get(inst, &job, 3), nullptr);
      EXPECT_EQ(inst->ahi_QTableCount, before);
      EXPECT_EQ(e.code(), 1u);
      EXPECT_EQ(a.live(), live);
      EXPECT_EQ(achd_get_internal_id_by_key(inst, achd_qtable_key(numbered(99).data())), kAchdHashNotFound);
    }
  }
}

// ---- serialised blocks ----

TEST_F(Store, TableBlockInZigzagOrderFromVersion200) {
  // The order is built here from the diagonals, independently of the coder's own, so an error
  // there cannot hide in the expected bytes. Version 200 is the lowest that uses zigzag order, and
  // 199 is tested below.
  const auto zz = zigzag_walk();
  for (uint16_t version : {300, 200}) {
    make(version);
    TestStream s;
    ASSERT_TRUE(ACHD_q_tables_serialise(inst, &s.pub, err.get()));
    EXPECT_EQ(s.bytes, (Bytes{0, 0}));  // an empty store writes its count only
    // In numbered(0) each value equals its raster position, so the bytes written show the order
    // directly.
    const Table t0 = numbered(0), t1 = scaled(kK2, 50);
    store(t0);
    store(t1, 1);
    s.bytes.clear();
    ASSERT_TRUE(ACHD_q_tables_serialise(inst, &s.pub, err.get()));
    Bytes expected = {2, 0};
    for (const Table* t : {&t0, &t1}) {
      for (int k = 0; k < 64; ++k) {
        const uint16_t v = (*t)[zz[k]];
        // Entries are 16 bits wide, low byte first, like the count in front. Two tables make 2 + 2
        // * 128 = 258 bytes.
        expected.push_back(static_cast<uint8_t>(v));
        expected.push_back(static_cast<uint8_t>(v >> 8));
      }
    }
    EXPECT_EQ(s.bytes, expected) << version;
    // Position 8 (row 1, column 0) is zigzag entry 2.
    EXPECT_EQ(s.bytes[2 + 2 * 2], 8);
  }
}

TEST_F(Store, TableBlockAsStoredBeforeVersion200) {
  make(199);
  const Table t = numbered(3);
  store(t);
  TestStream s;
  ASSERT_TRUE(ACHD_q_tables_serialise(inst, &s.pub, err.get()));
  Bytes expected = {1, 0};
  for (uint16_t v : t) {
    // The first entry is 300, or 0x012C, and goes out as 0x2C, 0x01.
    expected.push_back(static_cast<uint8_t>(v));
    expected.push_back(static_cast<uint8_t>(v >> 8));
  }
  EXPECT_EQ(s.bytes, expected);
}

TEST_F(Store, FailedWritesRaiseTheStreamCodeThenTheirOwn) {
  struct Case {
    uint16_t version;
    int accept;
    int32_t errcode;
    uint32_t code;
    const char* message;
  };
  // The error code depends on the stream's own code and on the layout. Stream code 108 gives 5 in
  // the zigzag layout but 3 in the older one, while 28 and 9 give 3. A null message means that the
  // text is not checked.
  const Case cases[] = {
      {300, 0, 108, 5, nullptr}, {300, 0, 28, 3, nullptr}, {300, 40, 108, 5, nullptr}, {300, 70, 9, 3, nullptr},
      {199, 1, 108, 3, "GIO_write - could not write byte stream"},
  };
  for (const Case& c : cases) {
    make(c.version);
    store(numbered(1));
    store(numbered(2));
    TestStream s;
    s.accept = c.accept;
    s.errcode = c.errcode;
    Holder e;
    EXPECT_FALSE(ACHD_q_tables_serialise(inst, &s.pub, e.get()));
    EXPECT_EQ(e.key(), "ARR_ErrNum");
    EXPECT_EQ(e.code(), c.code) << c.accept;
    if (c.message) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(Store, TableBlockReadsBackIntoAnEmptyStore) {
  for (uint16_t version : {300, 199}) {
    make(version);
    std::vector<Table> tables;
    // Twelve tables take the reading store past its tenth entry too, so the hash has to grow
    // during the read as well.
    for (uint16_t i = 0; i < 12; ++i) tables.push_back(numbered(i));
    for (const Table& t : tables) store(t);
    TestStream s;
    ASSERT_TRUE(ACHD_q_tables_serialise(inst, &s.pub, err.get()));
    const Bytes block = s.bytes;

    make(version);
    ASSERT_TRUE(ACHD_q_tables_deserialise(inst, &s.pub, err.get()));
    EXPECT_EQ(inst->ahi_QTableCount, 12u);
    for (uint32_t id = 0; id < 12; ++id) {
      // Writing the id straight into the job makes slot 0 a probe for any table. Ids follow the
      // order of the block, so table n comes back as id n.
      job.aij_QTableIds[0] = id;
      const uint16_t* got = ACHD_qtable_get(inst, &job, 0);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(std::equal(tables[id].begin(), tables[id].end(), got)) << id;
    }
    // Read tables are in the hash: an equal table is found, not stored twice.
    EXPECT_EQ(store(tables[7]), 7u);
    EXPECT_EQ(inst->ahi_QTableCount, 12u);

    // A block cut inside its fourth table keeps the three whole ones.
    make(version);
    TestStream cut;
    // The cut leaves 2 + 384 + 50 = 436 bytes: the count, three whole tables and 50 bytes of the
    // fourth.
    cut.bytes.assign(block.begin(), block.begin() + 2 + 3 * 128 + 50);
    Holder e;
    EXPECT_FALSE(ACHD_q_tables_deserialise(inst, &cut.pub, e.get()));
    EXPECT_EQ(e.code(), 3u);
    EXPECT_EQ(inst->ahi_QTableCount, 3u);
    // The partly read table took no id and left no hash entry, so storing it now gives the next
    // dense id, 3.
    EXPECT_EQ(store(tables[3]), 3u);
  }
}

TEST_F(Store, TableBlockReadFailsCleanlyWhenMemoryRunsOut) {
  for (uint16_t i = 0; i < 3; ++i) store(numbered(i));
  TestStream s;
  ASSERT_TRUE(ACHD_q_tables_serialise(inst, &s.pub, err.get()));
  for (int64_t n = 0;; ++n) {
    ASSERT_LT(n, 20);
    make(300);
    const int64_t live = a.live();
    // The same block is read in each round, so the stream is wound back first.
    s.read_at = 0;
    a.heap.left = n;
    Holder e;
    const bool ok = ACHD_q_tables_deserialise(inst, &s.pub, e.get());
    a.heap.left = -1;
    if (ok) break;
    EXPECT_EQ(e.code(), 1u);
    EXPECT_LE(inst->ahi_QTableCount, 2u);
    // Tables read before the failure stay in the store, so live memory may be above the starting
    // level. Destroying the instance must bring it to zero.
    EXPECT_GE(a.live(), live);
    ACHD_destroy(inst);
    // Cleared so that make() in the next round does not destroy the same instance again.
    inst = nullptr;
    EXPECT_EQ(a.live(), 0);
  }
}

TEST_F(Store, CodecHeader) {
  struct Case {
    uint8_t edge, lossy, second_lossy, fine16;
    uint32_t regions;
    Bytes bytes;
  };
  // The regions follow the edge flag, and the block limit and precision flag follow the lossy
  // flag, each group being left out when its flag is 0. Regions go out as 16 bits: 0x12345 is
  // written as 0x45, 0x23.
  const Case cases[] = {
      {0, 0, 0, 0, 7, {0, 0}},
      {1, 0, 0, 0, 0x12345, {1, 0x45, 0x23, 0}},
      {0, 1, 0, 1, 0, {0, 1, 6, 1}},
      {1, 1, 1, 1, 300, {1, 0x2C, 0x01, 1, 6, 0}},  // 16-bit at 11-bit precision: no full-precision flag
  };
  for (const Case& c : cases) {
    inst->ahi_EdgeOrPaletteUsed = c.edge;
    inst->ahi_LossyUsed = c.lossy;
    inst->ahi_EdgeCmp->aeci_MaxRegions = c.regions;
    inst->ahi_LossyCmp->aci_MaxBlocks = 6;
    inst->ahi_LossyCmp->aci_Fine16 = c.fine16;
    inst->ahi_Settings.achs_Lossy.ajs_SecondLossy = c.second_lossy;
    TestStream s;
    ASSERT_TRUE(ACHD_codec_header_serialise(inst, &s.pub, err.get()));
    EXPECT_EQ(s.bytes, c.bytes) << int(c.edge) << int(c.lossy);
    // Each limit from 0 up to two below the header size must make the write fail, for example 0 to
    // 4 for the six-byte header.
    for (int accept = 0; accept < static_cast<int>(c.bytes.size()) - 1; ++accept) {
      TestStream f;
      f.accept = accept;
      f.errcode = 108;
      Holder e;
      EXPECT_FALSE(ACHD_codec_header_serialise(inst, &f.pub, e.get()));
      EXPECT_EQ(e.code(), 5u);
    }
  }
}

TEST_F(Store, ImageJobHeaderByMode) {
  ACHD_ImgJob j{};
  j.aij_ColourChannels = 3;
  j.aij_Alpha = 1;
  j.aij_BitsPerSample = 16;
  j.aij_DescFlag = 1;
  j.aij_ColourTransform = 1;
  j.aij_BmpCmpMethod = ACHD_BMP_SPECTRAL;
  j.aij_Partition.asj_LiveChannels = 0x1B;  // only the low four bits go out
  j.aij_Sampling = 4;
  j.aij_MaxRegions = 0x01020304;
  for (uint32_t i = 0; i < 6; ++i) j.aij_QTableIds[i] = i < 3 ? i : kAchdNoQTable;
  const Bytes ids = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes regions = {4, 3, 2, 1};
  struct Case {
    uint32_t mode;
    uint8_t ycc;
    bool coding, has_regions;
  };
  // Modes 0 and 2 carry the coding byte, the sampling and the six ids; modes 0, 1 and 3 carry the
  // region limit. The sizes are 36, 10, 32 and 10 bytes.
  for (const Case c : {Case{0, 1, true, true}, Case{1, 1, false, true}, Case{2, 0, true, false}, Case{3, 1, false, true}}) {
    j.aij_CmpMode = c.mode;
    inst->ahi_Settings.achs_Lossy.ajs_UseYcc = c.ycc;
    Bytes expected = {3, 1, 16, 1, 1, static_cast<uint8_t>(c.mode)};
    if (c.coding) {
      // The YCC setting is bit 0x40 and the live channels fill the low four bits, so 0x1B leaves
      // 0x0B. The byte is 0xCB with YCC and 0x8B without.
      expected.push_back(static_cast<uint8_t>(0x80 | (c.ycc ? 0x40 : 0) | 0x0B));
      expected.push_back(4);
      expected.insert(expected.end(), ids.begin(), ids.end());
    }
    if (c.has_regions) expected.insert(expected.end(), regions.begin(), regions.end());
    TestStream s;
    ASSERT_TRUE(ACHD_image_job_serialise(inst, &j, &s.pub, err.get()));
    EXPECT_EQ(s.bytes, expected) << c.mode;
  }
  TestStream f;
  // Six common bytes, the coding byte and the sampling byte come before the first id, so the write
  // stops after 8.
  f.accept = 8;  // the first id
  Holder e;
  // The loop left mode 3 here, whose header has no ids to fail on.
  j.aij_CmpMode = 0;
  EXPECT_FALSE(ACHD_image_job_serialise(inst, &j, &f.pub, e.get()));
  EXPECT_EQ(e.code(), 3u);
  EXPECT_EQ(f.bytes.size(), 8u);
}

TEST_F(Store, JpegLsHeaderRoundTrip) {
  uint8_t bytes[5] = {9, 8, 7, 6, 5};
  ACHD_ImgJob src{};
  src.aij_JpegLs = bytes;
  src.aij_JpegLsLength = 5;
  TestStream s;
  ASSERT_TRUE(ACHD_jpegls_header_serialise(&src, &s.pub, err.get()));
  EXPECT_EQ(s.bytes, (Bytes{5, 9, 8, 7, 6, 5}));

  ACHD_ImgJob dst{};
  ASSERT_TRUE(ACHD_jpegls_header_deserialise(inst, &dst, &s.pub, err.get()));
  ASSERT_EQ(dst.aij_JpegLsLength, 5);
  EXPECT_TRUE(std::equal(bytes, bytes + 5, dst.aij_JpegLs));
  // A second header replaces the first without leaking it.
  s.read_at = 0;
  ASSERT_TRUE(ACHD_jpegls_header_deserialise(inst, &dst, &s.pub, err.get()));
  // Length 0 leaves the job as it was.
  TestStream zero;
  zero.bytes = {0};
  uint8_t* held = dst.aij_JpegLs;
  ASSERT_TRUE(ACHD_jpegls_header_deserialise(inst, &dst, &zero.pub, err.get()));
  EXPECT_EQ(dst.aij_JpegLs, held);
  // A cut header fails and keeps the job's own.
  TestStream cut;
  // The length byte promises four bytes, but two follow.
  cut.bytes = {4, 1, 2};
  Holder e;
  EXPECT_FALSE(ACHD_jpegls_header_deserialise(inst, &dst, &cut.pub, e.get()));
  EXPECT_EQ(e.code(), 3u);
  EXPECT_EQ(dst.aij_JpegLs, held);
  // The job owns the header bytes and the instance does not free them, so without this call the
  // live count in TearDown would not reach zero.
  GMM_free(TIMM_get_gmm(&a.timm), dst.aij_JpegLs);
}

}  // namespace
