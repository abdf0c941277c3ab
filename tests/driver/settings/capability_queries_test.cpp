/*
 * Checks the queries that turn a printer's context, its stored print processor record, its model
 * data and its settings words into yes-or-no answers, values and lists. Each test arranges its
 * input, by writing printer data, swapping model lines or filling a settings structure, and then
 * asks the queries. The processor record is cached in the context, so a test that rewrites it
 * calls Renew() before asking again. Settings start zeroed, so that only the words a test sets can
 * decide the outcome.
 */
#include "driver/settings/capability_queries.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/driver/settings/context_fixture.h"

namespace {

class Queries : public ContextFixture {
 protected:
  // The size goes through unchanged, which lets a test store a record that is cut short. A failed
  // ASSERT leaves only this helper: the failure is recorded, but the calling test runs on.
  void SetCaps(const void* data, DWORD size) {
    ASSERT_EQ(SetPrinterDataW(printer_, kPrintProcCapsValue, REG_BINARY, static_cast<const BYTE*>(data), size), 0u);
  }
};

}  // namespace

TEST_F(Queries, ContextRecordAndValidity) {
  EXPECT_EQ(CreatePrinterContext(nullptr), nullptr);
  EXPECT_EQ(GetPrinterContextHandle(context_), printer_);
  // GPTR zeroes the block and the size field is then set correctly, so the wrong magic number is
  // what must get it rejected.
  PrinterContext* fake = static_cast<PrinterContext*>(GlobalAlloc(GPTR, sizeof(PrinterContext)));
  fake->pc_Size = kPrinterContextSize;
  fake->pc_Magic = 0x12345678;
  EXPECT_EQ(GetPrinterContextHandle(fake), nullptr);
  EXPECT_EQ(GetPrinterInfo2Cached(fake), nullptr);
  // Starts at 7 so that the zero expected below proves the refused call wrote the count.
  uint32_t count = 7;
  EXPECT_EQ(GetPrinterFormsCached(fake, printer_, &count), nullptr);
  EXPECT_EQ(count, 0u);
  DestroyPrinterContext(fake);  // ignored: not a context
  // The block must still belong to the test: had the destroy call freed it, this read and the
  // GlobalFree after it would touch released memory.
  EXPECT_EQ(fake->pc_Magic, 0x12345678u);
  GlobalFree(fake);

  const PRINTER_INFO_2W* info = GetPrinterInfo2Cached(context_);
  ASSERT_NE(info, nullptr);
  // The same pointer comes back because the context keeps the block, so the test does not free it.
  EXPECT_EQ(GetPrinterInfo2Cached(context_), info);
  FORM_INFO_1W* forms = GetPrinterFormsCached(context_, printer_, &count);
  ASSERT_NE(forms, nullptr);
  EXPECT_GT(count, 0u);
  // Starts at 0, while the first count was above 0, so equality shows that the cached path fills
  // in the count too.
  uint32_t again = 0;
  EXPECT_EQ(GetPrinterFormsCached(context_, printer_, &again), forms);
  EXPECT_EQ(again, count);
}

TEST_F(Queries, ProcessorCapsAreReadOnlyWhenWhole) {
  // Bit n-1 of the second field stands for n pages per sheet: 0x812B has bits 0, 1, 3, 5, 8 and 15
  // set, which gives 1, 2, 4, 6, 9 and 16. The third field reports reverse order and the last the
  // number of copies.
  PRINTPROCESSOR_CAPS_1 caps{1, 0x812B, 1, 999};
  SetCaps(&caps, sizeof caps);
  ASSERT_NE(GetPrintProcCapsCached(context_), nullptr);
  EXPECT_TRUE(ProcessorDoesCopies(context_));
  EXPECT_TRUE(ProcessorPrintsReverse(context_));
  EXPECT_TRUE(ProcessorSupportsNup(context_, nullptr));
  uint32_t values[kMaxNupValues];
  ASSERT_EQ(ListProcessorNupValues(context_, values), 6u);
  const uint32_t want[] = {1, 2, 4, 6, 9, 16};
  EXPECT_EQ(std::memcmp(values, want, sizeof want), 0);

  // A value shorter than the record, or of another level, counts as absent.
  SetCaps(&caps, 8);
  // The 8 bytes stored hold the level and the N-up mask but not the last two fields. The mask must
  // not be used on its own, so the list falls back to the single value 1.
  Renew();
  EXPECT_EQ(GetPrintProcCapsCached(context_), nullptr);
  EXPECT_FALSE(ProcessorDoesCopies(context_));
  EXPECT_FALSE(ProcessorSupportsNup(context_, nullptr));
  EXPECT_FALSE(IsLayout2Allowed(context_, nullptr, nullptr));
  ASSERT_EQ(ListProcessorNupValues(context_, values), 1u);
  EXPECT_EQ(values[0], 1u);
  // The full size is stored this time, which leaves the level as the sole reason for rejection.
  caps.dwLevel = 2;
  SetCaps(&caps, sizeof caps);
  Renew();
  EXPECT_EQ(GetPrintProcCapsCached(context_), nullptr);

  // A mask without any N-up value gives no value at all.
  PRINTPROCESSOR_CAPS_1 odd{1, 0x0004, 0, 1};
  SetCaps(&odd, sizeof odd);
  Renew();
  // 0x0004 is bit 2, which would mean 3 pages per sheet and is not an N-up value. The record
  // itself is valid, so the fallback to 1 does not apply and the list is empty.
  EXPECT_EQ(ListProcessorNupValues(context_, values), 0u);
  EXPECT_FALSE(ProcessorDoesCopies(context_));
}

TEST_F(Queries, BorrowedModuleStaysLoaded) {
  // Loading a library that is already loaded only raises its reference count, so this handle
  // carries a reference of its own.
  HMODULE mine = LoadLibraryExW(data_file_.c_str(), nullptr, 0);
  ASSERT_NE(mine, nullptr);
  PrivateSettings s{};
  // Repeated so that one wrong release per call would add up and use up both this reference and
  // the fixture's.
  for (int i = 0; i < 3; ++i) QuerySettingsFlags4208Or4873(printer_, mine, &s);
  // Had the query freed the borrowed module, these two releases would unload the library
  // under the fixture's own reference.
  EXPECT_TRUE(FreeLibrary(mine));
  WCHAR name[kMaxPath];
  EXPECT_GT(GetModuleFileNameW(model_, name, kMaxPath), 0u);
  EXPECT_NE(GetProcAddress(model_, "QLD_Access2DrvDataBase"), nullptr);
}

TEST_F(Queries, Item4198RuleAndDuplexPaper) {
  // Root item 297 names a file beside the data file: the model file itself.
  PrivateSettings s{};
  UseAlteredModel({{"root 297", "root 297 : wstr zorqld64.model"}, {"drv 4198", "drv 4198 : u32 0"}});
  // While the named file is found, a lone 0 is not enough; the answer 0 2 below is.
  EXPECT_FALSE(Uses4198Rule(context_, nullptr, &s));
  UseAlteredModel({{"root 297", "root 297 : wstr zorqld64.model"}, {"drv 4198", "drv 4198 : u32 0 2"}});
  EXPECT_TRUE(Uses4198Rule(context_, nullptr, &s));
  s.ps_Words[ps_Word111] = 2;
  EXPECT_TRUE(UsesAltDuplexRule(context_, nullptr, &s));
  // Each altered model starts again from the unaltered one, so leaving out root item 297 is what
  // takes the file away.
  UseAlteredModel({{"drv 4198", "drv 4198 : u32 0"}});  // no file: any answer counts
  EXPECT_TRUE(Uses4198Rule(context_, nullptr, &s));

  // Automatic two-sided printing on the papers item 4872 lists; a custom size only when a
  // listed paper has exactly that size.
  UseAlteredModel({{"drv 4171", "drv 4171 : u32 1"}, {"drv 4872", "drv 4872 : u32 9 1"}});
  PrivateSettings d{};
  d.ps_Words[ps_OutputPaperSize] = 9;
  EXPECT_TRUE(IsAutoDuplexAllowed(context_, nullptr, &d, false));
  d.ps_Words[ps_OutputPaperSize] = 11;
  EXPECT_FALSE(IsAutoDuplexAllowed(context_, nullptr, &d, false));
  // 256 makes the custom width and height count. 21000 x 29700 is exactly the size of listed paper
  // 9, while one unit more in height matches no listed paper.
  d.ps_Words[ps_OutputPaperSize] = 256;
  d.ps_Words[ps_OutputCustomWidth] = 21000;
  d.ps_Words[ps_OutputCustomHeight] = 29700;
  EXPECT_TRUE(IsAutoDuplexAllowed(context_, nullptr, &d, false));
  d.ps_Words[ps_OutputCustomHeight] = 29701;
  EXPECT_FALSE(IsAutoDuplexAllowed(context_, nullptr, &d, false));
  // Back to a listed paper, so that the layout kind alone causes the refusal; the last argument
  // set to true lifts it.
  d.ps_Words[ps_OutputPaperSize] = 9;
  d.ps_Words[ps_LayoutKind] = 4;
  EXPECT_FALSE(IsAutoDuplexAllowed(context_, nullptr, &d, false));
  EXPECT_TRUE(IsAutoDuplexAllowed(context_, nullptr, &d, true));
}

TEST_F(Queries, SettingsRules) {
  // One settings word with its value, and whether that word alone calls for N-up or for copies
  // made by the processor. The last row is the baseline with nothing set.
  struct Case {
    uint32_t word, value;
    bool nup, copies;
  };
  constexpr Case kCases[] = {
      {ps_LayoutKind, 3, true, false}, {ps_LayoutKind, 4, true, false}, {ps_LayoutKind, 8, true, false},
      {ps_LayoutKind, 2, false, true}, {ps_PageOption68, 1, true, false}, {ps_Feature85, 1, true, false},
      {ps_Feature132, 5, true, false}, {ps_ReverseOrder, 1, false, true}, {ps_Feature121, 2, false, true},
      {ps_Duplex, 1, true, false},     {ps_LayoutKind, 0, false, false},
  };
  for (const Case& c : kCases) {
    PrivateSettings s{};
    s.ps_Words[c.word] = c.value;
    EXPECT_EQ(SettingsNeedNup(&s), c.nup) << c.word << "=" << c.value;
    EXPECT_EQ(SettingsNeedProcessorCopies(&s), c.copies) << c.word << "=" << c.value;
  }
  // Needs two words at once, which the one-word table above cannot express.
  PrivateSettings collated{};
  collated.ps_Words[ps_Copies] = 2;
  collated.ps_Words[ps_Collate] = 1;
  EXPECT_TRUE(SettingsNeedProcessorCopies(&collated));

  DevmodePrivate p{};
  p.pv_OutPaperWidth = 21000;
  p.pv_OutPaperHeight = 29700;
  p.pv_OutPrintableWidth = 29000;
  p.pv_OutPrintableHeight = 20000;
  // The paper is taller than wide but its printable area is wider than tall (29000 x 20000), and
  // that mismatch gives class 2.
  EXPECT_EQ(GetOutputOrientationClass(&p), 2u);
  p.pv_OutPrintableWidth = 20000;
  EXPECT_EQ(GetOutputOrientationClass(&p), 1u);  // a square area counts as portrait
  p.pv_OutPaperWidth = p.pv_OutPaperHeight;
  EXPECT_EQ(GetOutputOrientationClass(&p), 1u);
}

TEST_F(Queries, ModelAnswers) {
  PrivateSettings s{};
  EXPECT_TRUE(HasAutoDuplexUnit(printer_, nullptr));
  EXPECT_TRUE(HasManualDuplexUnit(printer_, nullptr));
  EXPECT_TRUE(AnyDuplexUnit(printer_, nullptr));
  EXPECT_TRUE(UsesOwnPrintProcessor(context_, nullptr));
  EXPECT_TRUE(Item4105Slot1Available(printer_, nullptr, &s));
  EXPECT_FALSE(Item4105Slot13Available(printer_, nullptr, &s));
  EXPECT_EQ(QueryRootItem342(printer_, nullptr), 0u);
  EXPECT_TRUE(IsRoot144One(printer_, nullptr));
  EXPECT_FALSE(IsRoot144Zero(printer_, nullptr));
  EXPECT_FALSE(IsLayout8Allowed(context_, nullptr, &s));  // item 4221 answers 0
  int32_t range[5];
  EXPECT_FALSE(GetAdjustRange4276(printer_, nullptr, &s, range));  // root item 153 is 0
  UseAlteredModel({{"root 153", "root 153 : u32 1"}});
  // Must be fatal: the array is uninitialised, and the checks below may read it only after a
  // successful call.
  ASSERT_TRUE(GetAdjustRange4276(printer_, nullptr, &s, range));
  EXPECT_EQ(range[1], 100);
  EXPECT_EQ(range[4], -50);
  // With no buffers and zero sizes the call just reports how many words the answer has.
  uint32_t needed = QueryMaintenanceWords(printer_, nullptr, 12297, nullptr, 0, nullptr, 0);
  EXPECT_EQ(needed, 6u);
  EXPECT_FALSE(HasMaintenanceRecord16900(printer_, nullptr));  // the model's record is 16800
  // Two records of six words each. 16900 opens the second one, so the search has to step through
  // the records and not stop at the first.
  UseAlteredModel({{"mnt 12297", "mnt 12297 : u32 16800 0 0 0 0 0 16900 1 2 3 4 5"}});
  EXPECT_TRUE(HasMaintenanceRecord16900(printer_, nullptr));
  // The stand-in reports Windows 10.
  EXPECT_TRUE(IsWindowsXpOrLater());
  EXPECT_TRUE(IsWindowsVistaOrLater());
  EXPECT_TRUE(IsWindowsVistaSp1OrLater());
  uint32_t sides[4];
  EXPECT_EQ(GetBindingSideChoices(context_, nullptr, &s, sides), 2u);
  EXPECT_EQ(sides[0], 1u);
}
