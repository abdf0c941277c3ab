// The lossy decompressor instance's shared tables.
#include <gtest/gtest.h>

#include "ostra/arr/ac/acej/acej-dcmp.h"
#include "tests/ostra/arr/ac/acej/acej-services.h"

namespace {

TEST(AcejDcmpInst, RangeTables) {
  acej_test::Services s;
  ACEJ_DcmpInst* inst = ACEJ_dcmp_inst_create(s.alloc, &s.err.gid_Base, &s.settings);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->adi_Settings, &s.settings);
  struct Case {
    int32_t v;
    uint16_t r8, r11;
  };
  const Case cases[] = {{-256, 0, 0}, {-1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {254, 254, 254}, {255, 255, 255}, {639, 255, 639}};
  for (const Case& c : cases) {
    EXPECT_EQ(acej_range8(inst, c.v), c.r8) << c.v;
    EXPECT_EQ(acej_range11(inst, c.v), c.r11) << c.v;
  }
  EXPECT_EQ(acej_range11(inst, -2048), 0);
  EXPECT_EQ(acej_range11(inst, 2046), 2046);
  EXPECT_EQ(acej_range11(inst, 2047), 2047);
  EXPECT_EQ(acej_range11(inst, 9216 - 2048 - 1), 2047);
  ACEJ_dcmp_inst_destroy(inst);
}

TEST(AcejDcmpInst, ChromaTables) {
  acej_test::Services s;
  ACEJ_DcmpInst* inst = ACEJ_dcmp_inst_create(s.alloc, &s.err.gid_Base, &s.settings);
  ASSERT_NE(inst, nullptr);
  // Hand-computed: red and blue rounded half away from zero, the green parts truncated.
  struct Case {
    uint32_t c;
    int32_t cr_r, cb_g, cr_g, cb_b;
  };
  const Case cases[] = {
      {0, -1436, 2886855, 5990640, -1815}, {1, -1434, 2884036, 5984790, -1813}, {1023, -1, 2819, 5850, -2},
      {1024, 0, 0, 0, 0},                  {1025, 1, -2819, -5850, 2},          {2047, 1434, -2884036, -5984790, 1813},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inst->adi_CrToRed[c.c], c.cr_r) << c.c;
    EXPECT_EQ(inst->adi_CbToGreen[c.c], c.cb_g) << c.c;
    EXPECT_EQ(inst->adi_CrToGreen[c.c], c.cr_g) << c.c;
    EXPECT_EQ(inst->adi_CbToBlue[c.c], c.cb_b) << c.c;
  }
  // Every table is odd around the neutral sample (up to the rounding of red and blue).
  for (int32_t x = 1; x < 1024; ++x) {
    EXPECT_EQ(inst->adi_CbToGreen[1024 + x], -inst->adi_CbToGreen[1024 - x]) << x;
    EXPECT_EQ(inst->adi_CrToRed[1024 + x], -inst->adi_CrToRed[1024 - x]) << x;
  }
  ACEJ_dcmp_inst_destroy(inst);
}

}  // namespace
