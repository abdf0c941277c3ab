#include <gtest/gtest.h>

#include <cstring>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"

namespace {

TEST(DrvEnableDriver, VersionAndSizeChecksComeFirst) {
  struct Case { ULONG version, size; bool block; DWORD error; };
  const Case kCases[] = {
      {0x1FFFF, 16, false, ERROR_INVALID_LEVEL},
      {0x1FFFF, 16, true, ERROR_INVALID_LEVEL},
      {0x20000, 15, false, ERROR_INVALID_LEVEL},
      {0x20000, 16, false, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    DRVENABLEDATA data{};
    SetLastError(0);
    EXPECT_FALSE(DrvEnableDriver(c.version, c.size, c.block ? &data : nullptr)) << c.version << "/" << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.version << "/" << c.size;
    EXPECT_EQ(data.pdrvfn, nullptr);
  }
}

TEST(DrvEnableDriver, HandsOutTheHookTableInOrder) {
  const ULONG kOrder[] = {0,  7,  1,  2,  3,  4,  35, 33, 32, 34, 57, 58, 75, 13, 18, 19, 20,
                          69, 70, 71, 68, 74, 76, 23, 14, 15, 16, 17, 31, 64, 65, 66, 24};
  for (ULONG version : {0x20000u, 0x30000u}) {
    DRVENABLEDATA data{};
    ASSERT_TRUE(DrvEnableDriver(version, 64, &data));
    EXPECT_EQ(data.iDriverVersion, 0x20000u);
    ASSERT_EQ(data.c, 33u);
    for (ULONG i = 0; i < data.c; ++i) {
      EXPECT_EQ(data.pdrvfn[i].iFunc, kOrder[i]) << "entry " << i;
      EXPECT_NE(data.pdrvfn[i].pfn, nullptr);
    }
  }
  DRVENABLEDATA data{};
  ASSERT_TRUE(DrvEnableDriver(0x20000, 16, &data));
  EXPECT_EQ(data.pdrvfn[22].pfn, reinterpret_cast<PFN>(&DrvQueryDeviceSupport));
  EXPECT_EQ(data.pdrvfn[32].pfn, reinterpret_cast<PFN>(&DrvEscape));
}

TEST(DrvQueryDriverInfo, ModesAndBufferSizes) {
  unsigned char buf[8];
  std::memset(buf, 0xAB, sizeof buf);
  DWORD needed = 0;
  SetLastError(0);
  EXPECT_FALSE(DrvQueryDriverInfo(DRVQUERY_USERMODE, buf, 3, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  for (unsigned char b : buf) EXPECT_EQ(b, 0xAB);  // untouched
  EXPECT_EQ(needed, 4u);
  EXPECT_FALSE(DrvQueryDriverInfo(2, buf, 8, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DrvQueryDriverInfo(DRVQUERY_USERMODE, nullptr, 8, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DrvQueryDriverInfo(DRVQUERY_USERMODE, buf, 8, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  needed = 0;
  EXPECT_TRUE(DrvQueryDriverInfo(DRVQUERY_USERMODE, buf + 1, 4, &needed));  // an unaligned buffer is fine
  DWORD value = 0;
  std::memcpy(&value, buf + 1, 4);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(needed, 4u);
}

TEST(RecordFreeHooks, DitherAndColourTransforms) {
  ULONG result = 0x5555;
  EXPECT_EQ(DrvDitherColor(nullptr, 0, 0x00FF00, &result), DCR_HALFTONE);
  EXPECT_EQ(result, 0x5555u);
  int not_a_record = 0;
  EXPECT_EQ(DrvIcmCreateColorTransform(&not_a_record, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), &not_a_record);
  EXPECT_TRUE(DrvIcmDeleteColorTransform(nullptr, nullptr));
  EXPECT_TRUE(DrvIcmCheckBitmapBits(nullptr, nullptr, nullptr, nullptr));
}

Pdev GoodRecord() {
  Pdev p{};
  p.pd_Magic = kPdevMagic;
  p.pd_Version = kPdevVersion;
  p.pd_StateFlags = 0x20000000;
  return p;
}

TEST(DeviceRecordTest, AcceptsOnlyTheRightMagicAndVersion) {
  Pdev good = GoodRecord();
  EXPECT_EQ(PdevCheck(&good), &good);
  // 'KWMP' in memory is the bytes P M W K.
  const unsigned char bytes[4] = {'P', 'M', 'W', 'K'};
  uint32_t magic = 0;
  std::memcpy(&magic, bytes, 4);
  EXPECT_EQ(magic, kPdevMagic);

  struct Case { const char* what; uint32_t magic, version; };
  const Case kCases[] = {{"wrong magic", 0x4B574D51, kPdevVersion}, {"wrong version", kPdevMagic, 0x10001}};
  for (const Case& c : kCases) {
    Pdev bad = GoodRecord();
    bad.pd_Magic = c.magic;
    bad.pd_Version = c.version;
    SetLastError(0);
    EXPECT_EQ(PdevCheck(&bad), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(PdevCheck(nullptr), nullptr);
  EXPECT_EQ(PdevCheckSurface(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(DeviceRecordTest, HooksRefuseABadRecordWithoutTouchingIt) {
  Pdev bad = GoodRecord();
  bad.pd_Version = 0x10001;
  const Pdev before = bad;
  SURFOBJ surface{};
  surface.dhpdev = &bad;
  auto unchanged = [&] { return std::memcmp(&bad, &before, sizeof bad) == 0; };

  SetLastError(0);
  EXPECT_FALSE(DrvStartDoc(&surface, nullptr, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DrvStartPage(&surface));
  EXPECT_FALSE(DrvSendPage(&surface));
  EXPECT_FALSE(DrvEndDoc(&surface, 0));
  EXPECT_FALSE(DrvPaint(&surface, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(DrvEscape(&surface, 8, 0, nullptr, 0, nullptr), 0u);
  POINTL origin{5, 6};
  EXPECT_FALSE(DrvNextBand(&surface, &origin));
  EXPECT_EQ(origin.x, -1);
  EXPECT_EQ(origin.y, -1);
  EXPECT_EQ(DrvQueryPerBandInfo(&surface, nullptr), 0xFFFFFFFFu);
  Pdev good = GoodRecord();
  SetLastError(0);
  EXPECT_FALSE(DrvResetPDEV(&good, &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  DrvCompletePDEV(&bad, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(unchanged());
  EXPECT_FALSE(DrvStartDoc(nullptr, nullptr, 1));
}

}  // namespace
