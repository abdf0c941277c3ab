// The hardware layout of flattened images: header fields computed by hand, tile tables
// checked against the job data store's own reader, q-tables in zigzag order.
#include "ostra/arr/ac/acdi/acdi-image-fillmap-roc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"
#include "tests/ostra/arr/as/asts/asts-fixture.h"
#include "tests/support/chunk_buffer_bytes.h"
#include "tests/support/counting_heap.h"

namespace {

// Flattens synthetic images into a real store, serialises them into a chunk buffer and checks the
// resulting bytes at offsets worked out by hand. The fixture opens the slot, store and buffer.
// Flatten pushes pixels through begin, store and flush, and TileBytes reads the same tiles back
// through the job data store as the reference. A test then walks the header, tile table, data and
// q-tables with one running offset. Offsets in the serialised header count from the start of the
// buffer, not from the header. Images must be released before TearDown, which expects no live
// heap.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

struct Roc : ::testing::Test, SlotWorkers {
  // SetUp calls this on the fully built fixture, so an override in a derived fixture decides how
  // the store is created. A call from a constructor would get this base version instead.
  virtual uint8_t Banded() const { return 0; }
  ARR_ReceptorCapabilities caps{};
  GER_InstWithDiag err;
  ACDI_Inst* store = nullptr;
  ACHD_ChunkBuffer* buf = nullptr;
  void SetUp() override {
    GER_with_diag_init(&err);
    ASSERT_TRUE(Open("roc test"));
    ARR_ReceptorCapabilities defaults{};
    apcr_default_capabilities_records(&caps, &defaults);
    ASSERT_TRUE(ACDI_new(&alloc, nullptr, nullptr, nullptr, tios, nullptr, nullptr, &store, &err.gid_Base, &caps,
                         &caps, 300, 64, 64, 6, 6, Banded(), 0, nullptr, 0, nullptr, nullptr));
    ASSERT_TRUE(ACHD_chunk_buf_create(&alloc, &buf, 65536));
  }
  // The buffer and the store both come from the slot's allocator, so they go before Close, and
  // only then can the live count be compared with zero.
  void TearDown() override {
    ACHD_chunk_buf_delete(buf);
    EXPECT_TRUE(ACDI_delete(store));
    Close();
    EXPECT_EQ(heap.live, 0);
  }
  // A flattened image of w x h pixels of `channels` components from `pixel`.
  ACDI_ImageId Flatten(uint32_t w, uint32_t h, uint32_t channels, bool lossless,
                       uint8_t (*pixel)(uint32_t x, uint32_t y, uint32_t c)) {
    // The flush ends the writer's share of the image. One reference stays with the caller, who
    // must drop it with ACDI_dec_ref.
    ACDI_WriteHandle wh{};
    const ARR_PixelFormat fmt{8, 0, 0, channels, GCM_CST_ADDITIVE};
    EXPECT_TRUE(ACDI_flattened_image_begin(store, &wh, 1, &fmt, w, h, lossless, false, &err.gid_Base));
    // The stride is the width rounded up to whole 64-pixel tiles: 200 becomes 256 and 130 becomes
    // 192.
    const uint32_t aw = (w + 63) & ~63u;
    std::vector<uint8_t> strip(size_t(aw) * 64 * channels);
    for (uint32_t top = 0; top < h; top += 64) {
      // The last strip may be short: a height of 150 gives strips of 64, 64 and 22 rows. The
      // vector still spans 64 rows, because the store call pads it in place to full tiles.
      uint32_t rows = std::min(64u, h - top);
      for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < aw; ++x)
          for (uint32_t c = 0; c < channels; ++c)
            strip[(size_t(y) * aw + x) * channels + c] = pixel(x, top + y, c);
      EXPECT_TRUE(acdi_image_tiles_pad_and_store(&wh, strip.data(), top, w, rows, aw, 64, &err.gid_Base));
    }
    EXPECT_TRUE(ACDI_flattened_image_flush(&wh, 1));
    return wh.awh_ImageId;
  }
  static uint32_t tiles_of_record(const ACDI_CompressedRecord* r) {
    return uint32_t{r->acr_Info.aii_TilesAcross} * r->acr_Info.aii_TilesDown;
  }
  // The cast is unchecked, so the id must be that of a compressed image. An unknown id comes back
  // as null, which callers assert on.
  ACDI_CompressedRecord* Record(ACDI_ImageId id) {
    return static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, id, true));
  }
  // Tile `t` of channel `c` as the job data store's reader gives it.
  std::vector<uint8_t> TileBytes(ACDI_CompressedRecord* r, uint8_t c, uint32_t t) {
    ASBD_Job* job = &r->acr_Job.aij_Partition;
    // Here c is a data channel of the job, 0 or 1 in these tests, not a colour component. An
    // absent channel counts as size 0, so the result is empty and no reader is opened.
    uint32_t size = job->asj_Present[c] ? asbd_tile_size(r->acr_Asbd, job, c, t) : 0;
    std::vector<uint8_t> out(size);
    if (!size) return out;
    ASBD_PartitionWriter* h = ASBD_read_job_begin(r->acr_Asbd, job);
    EXPECT_TRUE(asbd_partition_tile_read_begin(h, t));
    for (uint8_t& b : out) b = static_cast<uint8_t>(ASBD_read_bytes(h, c, 1));
    asbd_partition_tile_read_end(h);
    ASBD_read_job_end(h);
    return out;
  }
};

uint8_t FlatThenNoise(uint32_t x, uint32_t y, uint32_t c);
// The value is cut to a byte before the shift, so samples stay in 0..127: x = 1 with y = c = 0
// gives 0xB1 >> 1 = 0x58.
uint8_t Noise(uint32_t x, uint32_t y, uint32_t c) { return uint8_t((x * 2654435761u) ^ (y * 40503u) ^ (c * 77u)) >> 1; }
// The step at x = 64 falls on a tile boundary, so no tile mixes the two values.
uint8_t Flat(uint32_t x, uint32_t, uint32_t) { return x < 64 ? 0x10 : 0xF0; }
// Tile 0 flat (no lossy data), the rest noise.
uint8_t FlatThenNoise(uint32_t x, uint32_t y, uint32_t c) { return x < 64 && y < 64 ? 0xFF : Noise(x, y, c); }

// Every field of the header against values computed by hand, the tile tables against
// the reader, and the data bytes against the tiles (no block links in between).
TEST_F(Roc, HeaderTablesAndDataOfARealImage) {
  struct Case {
    uint32_t w, h, channels;
    bool lossless;
    uint8_t (*pixel)(uint32_t, uint32_t, uint32_t);
  };
  // The four cases give 2 x 1, 4 x 3, 4 x 2 and 3 x 2 tiles. Between them they cover exact and
  // partial edges, one and three components, lossless and lossy data, and flat content.
  for (const Case& c : {Case{128, 64, 3, true, Noise}, Case{200, 150, 1, true, Noise},
                        Case{256, 128, 3, false, Noise}, Case{130, 70, 3, true, Flat}}) {
    ACDI_ImageId id = Flatten(c.w, c.h, c.channels, c.lossless, c.pixel);
    ACDI_CompressedRecord* r = Record(id);
    ASSERT_NE(r, nullptr);
    uint32_t count = 0;
    uint64_t estimate = ACDI_get_total_serialised_image_size(store, &count);
    EXPECT_EQ(count, 1u);
    // The seed is not a multiple of 16, so the alignment check below also fails if the address is
    // left unwritten.
    uint32_t address = 0xFFFFFFFF;
    ASSERT_EQ(ACDI_hardware_serialise(buf, store, &err.gid_Base, true, &address), 1u)
        << GER_get_string_property(&err.gid_Base, GER_key_message, "");
    EXPECT_EQ(ACDI_get_serialised_image_address(store, id), address);
    std::vector<uint8_t> b = ChunkBufferBytes(buf);
    EXPECT_LE(b.size() - address, estimate + 16 * 4 + 64 * 8) << "the estimate bounds the layout";
    const uint32_t across = (c.w + 63) / 64, down = (c.h + 63) / 64, t = across * down;
    const uint32_t ch = c.channels;
    size_t h = address;
    EXPECT_EQ(address % 16, 0u);
    EXPECT_EQ(b[h], 0x23);
    EXPECT_EQ(b[h + 1], 0);
    EXPECT_EQ(U16(b, h + 2), 200);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(b[h + i], 0);
    // One word packs the tile counts and the components. For 128 x 64 with 3 components it is 1 |
    // 2 << 2 | 1 << 14 | 3 << 26 = 0x0C004009.
    EXPECT_EQ(U32(b, h + 16), 1u | across << 2 | down << 14 | ch << 26);
    EXPECT_EQ(U32(b, h + 24 + 4 * ch), 0u);
    // The fields end at 32 + 4 * ch + 8 * t + 2 * down, and 47 is that 32 plus 15 to round up to
    // 16. The first case has 32 + 12 + 16 + 2 = 62 bytes, so the header takes 64.
    const size_t header = ((down + ch * 2) * 2 + 47 + t * 8) & ~15u;
    const size_t data_start = h + header;
    size_t expect = data_start;
    std::vector<uint16_t> rows(down, 0);
    // All tiles of channel 0 come first, then all of channel 1, packed without gaps. An empty tile
    // leaves the running offset alone, so its entry equals the next one.
    for (uint8_t part = 0; part < 2; ++part) {
      for (uint32_t i = 0; i < t; ++i) {
        ASSERT_EQ(U32(b, h + 28 + 4 * ch + 4 * (part * t + i)), expect) << "channel " << int(part) << " tile " << i;
        std::vector<uint8_t> tile = TileBytes(r, part, i);
        // Keeps the comparison below from reading past the end of the bytes.
        ASSERT_LE(expect + tile.size(), b.size());
        EXPECT_TRUE(std::equal(tile.begin(), tile.end(), b.begin() + long(expect))) << "tile " << i;
        expect += tile.size();
        // The row table counts only the non-empty tiles of channel 1 in each tile row.
        if (part == 1 && !tile.empty()) rows[i / across]++;
      }
    }
    // The closing entry lets the last tile's size be found by subtraction, like that of the
    // others.
    EXPECT_EQ(U32(b, h + 28 + 4 * ch + 8 * t), expect) << "end offset";
    for (uint32_t y = 0; y < down; ++y) EXPECT_EQ(U16(b, h + 32 + 4 * ch + 8 * t + 2 * y), rows[y]) << "row " << y;
    EXPECT_EQ((b.size() - data_start) % 4, 0u) << "data padded to 4";
    for (size_t i = expect; i < b.size(); ++i) EXPECT_EQ(b[i], 0);
    // Q-tables: each referenced channel table is 64 zigzag bytes.
    for (uint32_t k = 0; k < ch; ++k) {
      uint32_t off = U32(b, h + 20 + 4 * k);
      uint32_t qid = r->acr_Job.aij_QTableIds[k];
      // A component without a table is marked by offset 0.
      if (qid == kAchdNoQTable) {
        EXPECT_EQ(off, 0u);
        continue;
      }
      const uint16_t* nat = ACHD_qtable_get(store->adi_Achd, &r->acr_Job, k);
      ASSERT_NE(nat, nullptr);
      EXPECT_EQ(off % 4, 0u);
      for (uint32_t z = 0; z < 64; ++z) ASSERT_EQ(b[off + z], uint8_t(nat[kAcejZigzag[z]])) << z;
      // These two pin the zigzag direction without using the table: the second entry is natural
      // index 1, the third is index 8, the start of the second row.
      EXPECT_EQ(b[off + 1], uint8_t(nat[1]));
      EXPECT_EQ(b[off + 2], uint8_t(nat[8]));
    }
    // The next case expects a store with one image and a buffer with nothing in it, so both are
    // reset here.
    EXPECT_EQ(ACDI_dec_ref(store, id), 0);
    ACHD_chunk_buf_delete(buf);
    ASSERT_TRUE(ACHD_chunk_buf_create(&alloc, &buf, 65536));
  }
}

TEST_F(Roc, HeaderSizeAndCodes) {
  // By hand: (4 + 6) * 2 + 47 + 8 * 4092 = 32803, and clearing the low four bits leaves 32800.
  EXPECT_EQ(acdi_roc_header_bytes(3, 1023 * 4, 4), 32800u);
  EXPECT_EQ(acdi_roc_header_bytes(3, 1023 * 4, 4), uint32_t(((4 + 6) * 2 + 47 + 8 * 4092) & ~15));
  struct Depth {
    uint32_t bits, code;
  };
  // A depth of 12 has no code of its own and falls back to 0, the code for 8.
  for (Depth d : {Depth{1, 1}, Depth{2, 2}, Depth{4, 3}, Depth{8, 0}, Depth{16, 7}, Depth{12, 0}})
    EXPECT_EQ(acdi_roc_depth_code(d.bits), d.code);
  struct Colour {
    int32_t transform;
    uint32_t code;
  };
  // Values outside 0..4 give 0. Transforms 2 and 3 each turn one of the two lowest hex digits into
  // 2, and 4 turns both.
  for (Colour c : {Colour{-1, 0}, Colour{0, 0x11111111}, Colour{1, 0x11111111}, Colour{2, 0x11111121},
                   Colour{3, 0x11111112}, Colour{4, 0x11111122}, Colour{5, 0}})
    EXPECT_EQ(acdi_roc_colour_code(c.transform), c.code);
}

TEST_F(Roc, TooManyTilesAcrossIsInvalid) {
  ACDI_WriteHandle wh{};
  const ARR_PixelFormat fmt{8, 0, 0, 1, GCM_CST_ADDITIVE};
  // 1024 tiles across are accepted by begin and flush. The refusal comes only at serialisation,
  // and the image still has to be released afterwards.
  ASSERT_TRUE(ACDI_flattened_image_begin(store, &wh, 1, &fmt, 1024 * 64, 64, true, false, &err.gid_Base));
  ASSERT_TRUE(ACDI_flattened_image_flush(&wh, 1));
  uint32_t address = 0;
  EXPECT_EQ(ACDI_hardware_serialise(buf, store, &err.gid_Base, true, &address), 0u);
  EXPECT_STREQ(GER_get_string_property(&err.gid_Base, GER_key_message, ""), "ACDI: Invalid Fillmap Data.");
  EXPECT_EQ(err.gid_Base.ger_Number, 7u);
  EXPECT_EQ(ACDI_dec_ref(store, wh.awh_ImageId), 0);
}

TEST_F(Roc, NoImagesLayOutNothing) {
  // The nonzero seed shows that the count is really written.
  uint32_t count = 5;
  EXPECT_EQ(ACDI_get_total_serialised_image_size(store, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(acdi_roc_image_count(store), 0u);
  uint64_t before = buf->acb_Offset;
  // A result of 0 also comes from a failed layout, so the error number has to tell the two apart.
  // With nothing to lay out, a null address is accepted.
  EXPECT_EQ(ACDI_hardware_serialise(buf, store, &err.gid_Base, true, nullptr), 0u);
  EXPECT_EQ(buf->acb_Offset, before);
  EXPECT_EQ(err.gid_Base.ger_Number, 0u);
}

// A banded store lays a band's image out from its marked-tile lists: the tables and
// bytes must be those of the tiles themselves, also when a channel's first tiles are
// empty.
struct RocBanded : Roc {
  uint8_t Banded() const override { return 1; }
};

TEST_F(RocBanded, MarkedListsGiveTheSameLayout) {
  ACDI_ImageId id = Flatten(256, 128, 3, false, FlatThenNoise);
  ACDI_CompressedRecord* r = Record(id);
  ASSERT_NE(r, nullptr);
  const uint32_t t = tiles_of_record(r);
  // Marks tiles 0 to t - 1, both ends included, for band 0. The prepare call then builds the lists
  // that serialisation consumes, so it has to come between the two.
  ASSERT_TRUE(acdi_image_mark_band(store, id, 0, t - 1, 0));
  ASSERT_TRUE(ACDI_marked_tiles_serialisation_prepare(store, 0, nullptr, &err.gid_Base));
  // Guards the premise of the test: with t = 8, table entries 8 and 9 must then hold the same
  // offset.
  ASSERT_TRUE(TileBytes(r, 1, 0).empty()) << "tile 0 has no lossy data";
  uint32_t address = 0;
  ASSERT_EQ(ACDI_hardware_serialise(buf, store, &err.gid_Base, true, &address), 1u)
      << GER_get_string_property(&err.gid_Base, GER_key_message, "");
  std::vector<uint8_t> b = ChunkBufferBytes(buf);
  const size_t h = address, ch = 3;
  // For 2 rows, 3 components and 8 tiles this is (2 + 6) * 2 + 47 + 64 = 127, cut to 112.
  size_t expect = h + (((2 + ch * 2) * 2 + 47 + t * 8) & ~15u);
  for (uint8_t part = 0; part < 2; ++part) {
    for (uint32_t i = 0; i < t; ++i) {
      ASSERT_EQ(U32(b, h + 28 + 4 * ch + 4 * (part * t + i)), expect) << int(part) << " " << i;
      std::vector<uint8_t> tile = TileBytes(r, part, i);
      EXPECT_TRUE(std::equal(tile.begin(), tile.end(), b.begin() + long(expect))) << "tile " << i;
      expect += tile.size();
    }
  }
  EXPECT_EQ(U32(b, h + 28 + 4 * ch + 8 * t), expect);
  EXPECT_EQ(r->acr_MarkedLists[0], nullptr) << "the list is freed once laid out";
  EXPECT_EQ(ACDI_dec_ref(store, id), 0);
}

}  // namespace
