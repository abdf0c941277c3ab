// The image compression operations and cluster on a real job data store: hand-computed
// channel bytes, the engine each tile takes, rewinding, levels and sampling codes.
#include <gtest/gtest.h>

#include "tests/ostra/arr/ac/achd/achd-cmp-img-fixture.h"

namespace {

using namespace achd_test;

uint32_t rgb(uint32_t x, uint32_t c, uint32_t split, const uint8_t* a, const uint8_t* b) { return x < split ? a[c] : b[c]; }

TEST(AchdCmpImage, FlatTileIsAPalette) {
  ImageStore st;
  st.describe(3);
  ASSERT_TRUE(st.begin(ACHD_CMP_MODE_ALL));
  const uint8_t c[3] = {0x12, 0x34, 0x56};
  ASSERT_TRUE(st.tile(0, make_pixels(3, [&](uint32_t, uint32_t, uint32_t k) { return c[k]; })));
  ASSERT_TRUE(st.end());
  EXPECT_EQ(st.channel(0, 0), (Bytes{0x20, 0x41, 0x63, 0x05}));
  EXPECT_TRUE(st.channel(0, 1).empty());
}

TEST(AchdCmpImage, SplitTileIsOneSidedEdge) {
  ImageStore st;
  st.describe(3);
  ASSERT_TRUE(st.begin(ACHD_CMP_MODE_ALL));
  const uint8_t a[3] = {0x11, 0x22, 0x33}, b[3] = {0x44, 0x55, 0x66};
  ASSERT_TRUE(st.tile(0, make_pixels(3, [&](uint32_t x, uint32_t, uint32_t k) { return rgb(x, k, 32, a, b); })));
  ASSERT_TRUE(st.end());
  Bytes expected = {0x21, 0x00, 0x41, 0x84, 0xc8, 0xcc, 0x4f, 0x54, 0x65, 0x06, 0xfe, 0x3f};
  expected.resize(20, 0x00);
  EXPECT_EQ(st.channel(0, 0), expected);
}

TEST(AchdCmpImage, WordHOneSendsEdgeTilesRaw) {
  ImageStore st;
  st.render.apc_RocCaps.acc_ReservedWordH = 1;
  st.make(300);
  st.describe(3);
  ASSERT_TRUE(st.begin(ACHD_CMP_MODE_ALL));
  const uint8_t a[3] = {0x11, 0x22, 0x33}, b[3] = {0x44, 0x55, 0x66};
  const Bytes px = make_pixels(3, [&](uint32_t x, uint32_t, uint32_t k) { return rgb(x, k, 32, a, b); });
  ASSERT_TRUE(st.tile(0, px));
  ASSERT_TRUE(st.end());
  Bytes expected = {0x02};
  expected.insert(expected.end(), px.begin(), px.end());
  EXPECT_EQ(st.channel(0, 0), expected);
}

TEST(AchdCmpImage, LossyOnlyModeWritesMarkerAndMethod) {
  ImageStore st;
  st.describe(3);
  ASSERT_TRUE(st.begin(ACHD_CMP_MODE_LOSSY, 1, 10));
  ASSERT_TRUE(st.tile(0, make_pixels(3, [](uint32_t, uint32_t, uint32_t) { return 0; })));
  ASSERT_TRUE(st.end());
  EXPECT_EQ(st.channel(0, 0), (Bytes{0x09}));
  const Bytes lossy = st.channel(0, 1);
  ASSERT_GE(lossy.size(), 2u);
  EXPECT_EQ(Bytes(lossy.begin(), lossy.begin() + 6), (Bytes{0xfe, 0x7f, 0xe8, 0xa2, 0x8a, 0x28}));
  EXPECT_EQ(Bytes(lossy.end() - 2, lossy.end()), (Bytes{0xff, 0xd0}));
  EXPECT_EQ(lossy.size(), 148u);
}

}  // namespace
