// Attribute maps: the built-in one and the inverse of a lookup table.
#include "ostra/arr/ar/arif/ar-attribute-bitmapping.h"

#include "tests/ostra/arr/ar/arfs/stores-fixture.h"

namespace {

using AttrMap = StoresFixture;

// One byte stands before the codes: m[0] holds 8, and the entry of code c is m[1 + c]. Code 16
// thus reads m[17] and gives 20, while 17, no multiple of sixteen, stays as it is.
TEST(AttrMapDefault, SendsMultiplesOfSixteenUpByFour) {
  const uint8_t* m = ar_default_attr_map();
  EXPECT_EQ(m[0], 8);
  struct Case {
    uint8_t code, index;
  };
  for (const Case& c : {Case{0, 4}, Case{16, 20}, Case{17, 17}, Case{240, 244}, Case{255, 255}}) {
    EXPECT_EQ(m[1 + c.code], c.index) << int(c.code);
  }
}

TEST_F(AttrMap, InverseOfTheLookupTable) {
  uint8_t lut[256];
  // Indices 6 and 7 would both hold 3; moving 7 to 200 below leaves code 3 to index 6 alone. No
  // other index reaches 200, as the halves end at 127.
  for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(i / 2);  // every code twice
  lut[7] = 200;
  // Indices 200 and 201 hold 100, yet as the background it gets 0x84, the same entry as a code
  // that is absent from the table.
  caps.apc_BgAttributeVal = 100;  // the background code stays unmapped
  uint8_t* m = AR_create_attr_map(&ar, err.get(), lut);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1 + 0], 1) << "the larger of two indices";
  EXPECT_EQ(m[1 + 3], 6) << "index 7 now gives 200";
  EXPECT_EQ(m[1 + 200], 7);
  EXPECT_EQ(m[1 + 100], 0x84);
  EXPECT_EQ(m[1 + 201], 0x84) << "a code no index gives";
  AR_destroy_attr_map(&ar, m);

  // At 0 the heap refuses the next allocation; -1 lifts the limit again.
  heap.left = 0;
  EXPECT_EQ(AR_create_attr_map(&ar, err.get(), lut), nullptr);
  heap.left = -1;
  EXPECT_EQ(err.number(), 1u);
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""),
               "AR: Failed to create Attribute bitmapping table");
}

TEST_F(AttrMap, TheFillStoreMakesOneWhenTheCapabilitiesAskForIt) {
  uint8_t lut[256];
  // Index 255 holds code 0, so the inverse gives 255 there and the built-in map 4, which tells the
  // two maps apart.
  for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(255 - i);
  // Must not be 0: the loop reads the entry of code 0, which would stay unmapped if it were the
  // background.
  caps.apc_BgAttributeVal = 0x77;
  struct Case {
    const void* lut;
    bool outputs, intents, made;
  };
  // A map is made only for a table together with at least one of the two flags; both flags without
  // a table still give the built-in map.
  for (const Case& c : {Case{lut, true, false, true}, Case{lut, false, true, true}, Case{lut, false, false, false},
                        Case{nullptr, true, true, false}}) {
    caps.apc_AttrLUT = c.lut;
    caps.apc_HasOutputAttributes = c.outputs;
    caps.apc_UseRenderIntents = c.intents;
    ARFS_Inst* s = new_fill_store();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->afs_AttrMap != nullptr, c.made);
    EXPECT_EQ(arfs_attr_map_get(s)[1 + 0], c.made ? 255 : 4);
    EXPECT_TRUE(arfs_delete(s));
  }
}

}  // namespace
