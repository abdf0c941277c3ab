// The hardware fillmap records built by hand: the page header's bytes, the name
// limits, the register list and the strip table's reservation and counts.
#include "ostra/arr/ap/aphr/aphr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"

namespace {

// The flush callback receives nothing but its record, so the bytes collect in a global. SetUp and
// the looped cases must clear it, or the output of one case would count towards the next.
std::vector<uint8_t> g_out;
uint8_t keep(GIO_FlushRecord* r) {
  // Appends rather than assigns, since the 76-byte header is larger than the 64-byte stream buffer
  // and arrives in pieces.
  g_out.insert(g_out.end(), r->gfr_Buffer, r->gfr_Buffer + r->gfr_Used);
  return 1;
}

struct Aphr : ::testing::Test {
  ARR_ReceptorCapabilities caps{};
  ARR_Receptor r{};
  ARR_Canvas canvas{};
  GMM_Inst* gmm = nullptr;
  TIMM_Inst* alloc = nullptr;
  GER_InstWithDiag err;
  uint8_t buffer[64];
  void SetUp() override {
    g_out.clear();
    GER_with_diag_init(&err);
    caps.apc_SerFillmapVersion = 300;
    caps.apc_FillmapTileWidthPower = 6;
    r.arc_RenderCaps = &caps;
    // Having no band id makes this a whole-page canvas, which the header serialiser insists on;
    // BandCanvasIsNotAPageHeader sets band 0 and is refused.
    canvas.acv_BandId = kApNoId;
    canvas.acv_BandCount = 3;
    canvas.acv_FaceIndex = 1;
    canvas.acv_Width = 100;
    canvas.acv_Height = 256;
    canvas.acv_ResX = 600;
    canvas.acv_ResY = 300;
    // Consecutive values show which geometry words reach the header: PageHeaderBytes expects 1000,
    // 1001 and 1004 to 1007, but not 1002 or 1003.
    for (int i = 0; i < kArrCanvasGeometryWords; ++i) canvas.acv_Geometry[i] = 1000 + i;
    GMM_MaConfig mc{1, "aphr test"};
    gmm = GMM_ma_create(&mc);
    alloc = TIMM_create(nullptr, 0, 8, "aphr");
  }
  void TearDown() override {
    TIMM_destroy(alloc);
    GMM_delete(gmm);
  }
  bool Header(APHR_Inst* inst) {
    GIO_Stream* s = nullptr;
    EXPECT_EQ(GIO_stream_open_flush_buffer(buffer, sizeof buffer, keep, 0, gmm, 1, &s), 0);
    bool ok = APHR_serialise_fillmap_page_header(&r, inst, &canvas, s, &err.gid_Base);
    // Closing pushes out what is still in the buffer, so g_out is complete only after this call.
    GIO_close(s);
    return ok;
  }
};

// Lays words out low byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
std::vector<uint8_t> LE(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

TEST_F(Aphr, PageHeaderBytes) {
  APHR_Inst* inst = APHR_create(alloc, &err.gid_Base);
  ASSERT_NE(inst, nullptr);
  ASSERT_TRUE(Header(inst));
  // Bytes 2 and 3 are the version, 300 = 0x012C, low byte first. The four zeros are the empty
  // document name, a terminator padded to a word. With the 17 words below this makes 8 + 68 = 76
  // bytes.
  std::vector<uint8_t> want = {0x21, 0x03, 0x2C, 0x01, 0, 0, 0, 0};
  std::vector<uint8_t> fields = LE({1, 6, 100, 256, 0, 0, 1000, 1001, 1004, 1005, 1006, 1007, 600, 300, 1, 8, 0});
  want.insert(want.end(), fields.begin(), fields.end());
  EXPECT_EQ(g_out, want);
  EXPECT_EQ(g_out.size(), 76u);
  EXPECT_EQ(inst->api_BandCount, 3u);
  APHR_destroy(inst);
}

TEST_F(Aphr, NameLimitsAndPadding) {
  struct Case {
    size_t length;
    bool ok;
    size_t bytes;
  };
  // A name takes its length plus a terminator, rounded up to a multiple of 4: 3 gives 4, 4 gives 8
  // and 255 gives 256. The 4 bytes before it and the 68 after it are fixed.
  for (const Case c : {Case{255, true, 4 + 256 + 68}, Case{3, true, 4 + 4 + 68}, Case{4, true, 4 + 8 + 68},
                       Case{256, false, 0}}) {
    g_out.clear();
    GER_with_diag_init(&err);
    // Filling the whole array first leaves no earlier zero that could cut the name short, so the
    // terminator alone sets the length.
    std::memset(canvas.acv_DocumentName, 'n', sizeof canvas.acv_DocumentName);
    if (c.length < sizeof canvas.acv_DocumentName) canvas.acv_DocumentName[c.length] = 0;
    APHR_Inst* inst = APHR_create(alloc, &err.gid_Base);
    EXPECT_EQ(Header(inst), c.ok) << c.length;
    if (c.ok) {
      EXPECT_EQ(g_out.size(), c.bytes) << c.length;
      EXPECT_EQ(g_out[4 + c.length], 0);
    } else {
      EXPECT_TRUE(g_out.empty());
      EXPECT_STREQ(GER_get_string_property(&err.gid_Base, GER_key_message, ""), "File I/O error");
      EXPECT_EQ(err.gid_Base.ger_Number, 3u);
    }
    APHR_destroy(inst);
  }
}

TEST_F(Aphr, BandCanvasIsNotAPageHeader) {
  canvas.acv_BandId = 0;
  APHR_Inst* inst = APHR_create(alloc, &err.gid_Base);
  EXPECT_FALSE(Header(inst));
  EXPECT_TRUE(g_out.empty());
  EXPECT_EQ(err.gid_Base.ger_Category, 2u) << "passed on (0x20000)";
  APHR_destroy(inst);
}

TEST(AphrWords, RegisterListAndAddressWord) {
  APHR_Registers regs{};
  regs.arg_Value[2] = 1;
  regs.arg_Enabled[2] = 1;
  uint8_t out[8 * 33];
  uint32_t n = APHR_hw_register_list(&regs, out);
  // The list is pairs of register number and value, 8 bytes a pair. The number is 16 times the
  // slot: slot 2 gives 32, and the constant slots 14 to 19 give 224 to 304 though regs does not
  // enable them.
  EXPECT_EQ(n, 8u * 7);  // slot 2 and the six constant slots
  std::vector<uint8_t> got(out, out + n);
  EXPECT_EQ(got, LE({32, 1, 224, 0x20020, 240, 0x11111111, 256, 0x03020100, 272, 0, 288, 0, 304, 0}));
  EXPECT_EQ(APHR_hw_address_word(0), 2u);
  // The word keeps the low 20 bits, moves them up by 4 and sets 2 in the low bits: 0x123456 loses
  // its leading 1 and gives 0x234560 | 2.
  EXPECT_EQ(APHR_hw_address_word(0x123456), 0x234562u);
  uint32_t v = 0xFFFFF, w = 0x100000;
  EXPECT_TRUE(aphr_fits_20_bits(&v));
  EXPECT_FALSE(aphr_fits_20_bits(&w));
}

// One strip with seven references needs 4 + 7 * 12 = 88 bytes; the count excludes the
// references that write no triple.
TEST(AphrWords, StripTableReservesWhatItWrites) {
  // The third and fifth marks suppress their triples, so images 0x300 and 0x500 are missing from
  // the output. The reservation still counts them: 88 bytes reserved, 4 + 5 * 12 = 64 written.
  const uint32_t marks[7] = {0, 0, 0xFFFFFFFE, 0, 0xFFFFFFFF, 0, 0};
  const uint32_t images[7] = {0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 0x700};
  const uint32_t none[1] = {0};
  APHR_StripRefs strips[4] = {{0, 0, none, none, 0}, {1, 9, marks, images, 7}, {2, 0, none, none, 0},
                              {3, 0, none, none, 0}};
  const uint64_t room = aphr_strip_table_bytes(strips, 4);
  EXPECT_EQ(room, 88u);
  std::vector<uint8_t> out(room + 16, 0xEE);
  int64_t used = aphr_strip_table_write(strips, 4, 4, out.data());
  ASSERT_GE(used, 0);
  EXPECT_LE(uint64_t(used), room);
  EXPECT_EQ(out[room], 0xEE) << "nothing past the reservation";
  std::vector<uint8_t> got(out.begin(), out.begin() + used);
  // The difference is negative and wraps in 16 bits: 1 - 4 becomes 0xFFFD, stored in a full word.
  const uint32_t field = uint16_t(1 - 4);
  EXPECT_EQ(got, LE({5, field, 0x110, 0, field, 0x210, 0, field, 0x410, 0, field, 0x610, 0, field, 0x710, 0}));
  // A check value beyond 20 bits fails the table.
  strips[1].asr_Value = 0xFFFFF;
  EXPECT_EQ(aphr_strip_table_write(strips, 4, 4, out.data()), -1);
}

}  // namespace
