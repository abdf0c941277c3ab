/*
 * Calls the hooks of the table GDI receives with a null record, one with a wrong magic and one
 * with a wrong version, and checks that the call fails with ERROR_INVALID_PARAMETER and leaves the
 * records' bytes alone. kCalls pairs a table index with a small function that finds the hook
 * through Hook and turns its own kind of failure value into true. The test first shows that kCalls
 * and kWithoutTest together account for the table, then runs every bad record through every call.
 * g_good has to be set before the calls run, because the reset entry reads it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev.h"

namespace {

// The hook at a DDI index of the table GDI receives, as its own signature.
template <typename F>
F Hook(ULONG index) {
  // Linear search that ends at the first entry with the index. The cast is valid only if F is the
  // exact type of the stored function, which is why callers pass decltype of the hook itself. They
  // call the result without a null test, so the index they ask for must be in the table.
  for (const DRVFN& fn : kDriverHooks) {
    if (fn.iFunc == index) return reinterpret_cast<F>(fn.pfn);
  }
  return nullptr;
}

// Global because the entries of kCalls are plain function pointers and cannot capture a local. It
// points into a vector local to the test, so it is usable only while that test runs.
Pdev* g_good = nullptr;

// Each call reports whether the hook returned its failure value.
struct HookCall {
  ULONG index;
  // True means the record was refused. The entries for hooks that return void give true
  // unconditionally, so for those only the last error and the byte comparisons in the test prove
  // the refusal.
  bool (*call)(DHPDEV record);
};

// Hooks that take a surface reach the device record through dhpdev. The other fields stay zero, so
// the bad record is the only thing such a hook can find here.
SURFOBJ SurfaceOf(DHPDEV record) {
  SURFOBJ s{};
  s.dhpdev = record;
  return s;
}

// Nearly all the other arguments are null or zero, so a hook must test the record before it
// touches them; one that read a rectangle or a brush first would crash here instead of returning
// its failure value.
const HookCall kCalls[] = {
    {INDEX_DrvResetPDEV, [](DHPDEV r) { return !Hook<decltype(&DrvResetPDEV)>(INDEX_DrvResetPDEV)(r, g_good); }},
    {INDEX_DrvCompletePDEV, [](DHPDEV r) { Hook<decltype(&DrvCompletePDEV)>(INDEX_DrvCompletePDEV)(r, nullptr); return true; }},
    {INDEX_DrvDisablePDEV, [](DHPDEV r) { Hook<decltype(&DrvDisablePDEV)>(INDEX_DrvDisablePDEV)(r); return true; }},
    {INDEX_DrvEnableSurface, [](DHPDEV r) { return Hook<decltype(&DrvEnableSurface)>(INDEX_DrvEnableSurface)(r) == nullptr; }},
    {INDEX_DrvDisableSurface, [](DHPDEV r) { Hook<decltype(&DrvDisableSurface)>(INDEX_DrvDisableSurface)(r); return true; }},
    {INDEX_DrvStartDoc, [](DHPDEV r) { SURFOBJ s = SurfaceOf(r); return !Hook<decltype(&DrvStartDoc)>(INDEX_DrvStartDoc)(&s, nullptr, 1); }},
    {INDEX_DrvStartPage, [](DHPDEV r) { SURFOBJ s = SurfaceOf(r); return !Hook<decltype(&DrvStartPage)>(INDEX_DrvStartPage)(&s); }},
    {INDEX_DrvSendPage, [](DHPDEV r) { SURFOBJ s = SurfaceOf(r); return !Hook<decltype(&DrvSendPage)>(INDEX_DrvSendPage)(&s); }},
    {INDEX_DrvEndDoc, [](DHPDEV r) { SURFOBJ s = SurfaceOf(r); return !Hook<decltype(&DrvEndDoc)>(INDEX_DrvEndDoc)(&s, 0); }},
    {INDEX_DrvStartBanding, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       POINTL o{};
       return !Hook<decltype(&DrvStartBanding)>(INDEX_DrvStartBanding)(&s, &o);
     }},
    {INDEX_DrvNextBand, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       // The point starts at neither -1 nor 0, so the check below passes only if the refusing hook
       // itself writes -1 to both coordinates.
       POINTL o{3, 4};
       return !Hook<decltype(&DrvNextBand)>(INDEX_DrvNextBand)(&s, &o) && o.x == -1 && o.y == -1;
     }},
    {INDEX_DrvQueryPerBandInfo, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       // Failure is all ones here, not FALSE, so a plain negation would report a refusal as a
       // success.
       return Hook<decltype(&DrvQueryPerBandInfo)>(INDEX_DrvQueryPerBandInfo)(&s, nullptr) == 0xFFFFFFFFu;
     }},
    {INDEX_DrvBitBlt, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvBitBlt)>(INDEX_DrvBitBlt)(&s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr, 0xCCCC);
     }},
    {INDEX_DrvCopyBits, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvCopyBits)>(INDEX_DrvCopyBits)(&s, nullptr, nullptr, nullptr, nullptr, nullptr);
     }},
    {INDEX_DrvStretchBlt, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvStretchBlt)>(INDEX_DrvStretchBlt)(&s, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, nullptr, nullptr, nullptr, 4);
     }},
    {INDEX_DrvStretchBltROP, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvStretchBltROP)>(INDEX_DrvStretchBltROP)(&s, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                         nullptr, nullptr, nullptr, nullptr, 4, nullptr,
                                                                         0xCCCC);
     }},
    {INDEX_DrvPlgBlt, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvPlgBlt)>(INDEX_DrvPlgBlt)(&s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr, 3);
     }},
    {INDEX_DrvAlphaBlend, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvAlphaBlend)>(INDEX_DrvAlphaBlend)(&s, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr);
     }},
    {INDEX_DrvGradientFill, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvGradientFill)>(INDEX_DrvGradientFill)(&s, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                                                       nullptr, nullptr, 2);
     }},
    {INDEX_DrvTransparentBlt, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvTransparentBlt)>(INDEX_DrvTransparentBlt)(&s, nullptr, nullptr, nullptr, nullptr,
                                                                           nullptr, 0, 0);
     }},
    {INDEX_DrvTextOut, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvTextOut)>(INDEX_DrvTextOut)(&s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr, 0x0D0D);
     }},
    {INDEX_DrvStrokePath, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvStrokePath)>(INDEX_DrvStrokePath)(&s, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, 0x0D0D);
     }},
    {INDEX_DrvFillPath, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvFillPath)>(INDEX_DrvFillPath)(&s, nullptr, nullptr, nullptr, nullptr, 0x0D0D, 0);
     }},
    {INDEX_DrvStrokeAndFillPath, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvStrokeAndFillPath)>(INDEX_DrvStrokeAndFillPath)(&s, nullptr, nullptr, nullptr, nullptr,
                                                                                 nullptr, nullptr, nullptr, 0x0D0D, 0);
     }},
    {INDEX_DrvPaint, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvPaint)>(INDEX_DrvPaint)(&s, nullptr, nullptr, nullptr, 0x0D0D);
     }},
    {INDEX_DrvLineTo, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       return !Hook<decltype(&DrvLineTo)>(INDEX_DrvLineTo)(&s, nullptr, nullptr, 0, 0, 5, 5, nullptr, 0x0D0D);
     }},
    {INDEX_DrvEscape, [](DHPDEV r) {
       SURFOBJ s = SurfaceOf(r);
       // Zero counts as the refusal; the last-error check in the test is what ties that zero to
       // the bad record.
       return Hook<decltype(&DrvEscape)>(INDEX_DrvEscape)(&s, 8, 0, nullptr, 0, nullptr) == 0;
     }},
};

// Hooks that do not take a device record, or take it without the test.
const std::set<ULONG> kWithoutTest = {INDEX_DrvEnablePDEV,          INDEX_DrvDitherColor,
                                      INDEX_DrvQueryDeviceSupport,  INDEX_DrvIcmCreateColorTransform,
                                      INDEX_DrvIcmDeleteColorTransform, INDEX_DrvIcmCheckBitmapBits};

TEST(HookTable, EveryRecordHookRefusesABadRecordWithError87) {
  // Every hook of the table that tests a record is in the table of calls.
  std::set<ULONG> called;
  // A set, so an index listed twice in kCalls counts once and cannot make up for a missing hook in
  // the sum below.
  for (const HookCall& c : kCalls) called.insert(c.index);
  for (const DRVFN& fn : kDriverHooks) {
    EXPECT_TRUE(called.count(fn.iFunc) == 1 || kWithoutTest.count(fn.iFunc) == 1) << fn.iFunc;
  }
  // The loop above shows only that each table entry is known. With distinct indices in the table,
  // equal totals also show that the two lists do not overlap and name no hook the table lacks. A
  // new hook therefore has to be added to exactly one of them.
  EXPECT_EQ(called.size() + kWithoutTest.size(), kDriverHookCount);

  // The records lie in byte blocks of the full record size, zeroed by the vector, so that a write
  // anywhere in them shows up in a plain comparison.
  std::vector<uint8_t> good_block(kPdevBytes), bad_block(kPdevBytes);
  g_good = reinterpret_cast<Pdev*>(good_block.data());
  g_good->pd_Magic = kPdevMagic;
  g_good->pd_Version = kPdevVersion;
  g_good->pd_StateFlags = kStateInitial;
  auto* bad = reinterpret_cast<Pdev*>(bad_block.data());
  struct Record { const char* what; uint32_t magic, version; bool null; };
  // Each non-null case breaks one field and keeps the other right, so a hook that tested only the
  // magic or only the version would be caught.
  const Record kRecords[] = {
      {"null", 0, 0, true}, {"wrong magic", 0x4B574D51, kPdevVersion, false}, {"wrong version", kPdevMagic, 0x10001, false}};
  for (const Record& r : kRecords) {
    bad->pd_Magic = r.magic;
    bad->pd_Version = r.version;
    // Copied after the magic and version are written, so the copies hold exactly what the hooks
    // are given in this round.
    const std::vector<uint8_t> before = bad_block;
    const std::vector<uint8_t> good_before = good_block;
    for (const HookCall& c : kCalls) {
      // Cleared before each call; otherwise the error left by the previous hook would pass for
      // this one's.
      SetLastError(0);
      EXPECT_TRUE(c.call(r.null ? nullptr : bad)) << r.what << ", hook " << c.index;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << r.what << ", hook " << c.index;
      EXPECT_EQ(bad_block, before) << r.what << ", hook " << c.index;
      EXPECT_EQ(good_block, good_before) << r.what << ", hook " << c.index;
    }
    // The reset tests its new record as well.
    SetLastError(0);
    // In kCalls the bad record is the first argument and g_good the second. Here they change
    // places, so a reset that tested only its first record would fail this check.
    EXPECT_FALSE(DrvResetPDEV(g_good, r.null ? nullptr : bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(good_block, good_before);
  }
}

}  // namespace
